// First form of the REST adapter: records live in memory, no controller
// exchange is made, and every operation that needs one reports failure.
#include "risadapter.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <json/json.h>

#include <cstdlib>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "redfishlib.h"
#include "sysroot.h"

const char* const CRISAdapter::REST_PUT = "rawput";
const char* const CRISAdapter::REST_PATCH = "rawpatch";
QString CRISAdapter::Kelomsgid;

namespace {

const RetCode kNoContent = static_cast<RetCode>(19);

RetCode noTransport(const QString& what)
{
    KAV_LOG_ERROR(QStringLiteral("No controller transport in this build: %1").arg(what));
    return RC_Failure;
}

void wipe(QString& secret)
{
    secret.fill(QLatin1Char('\0'));
    secret.clear();
}

// The records file stands in for the controller's records in test and demo
// builds, so that separate runs (the service, a command, the test that looks
// at the result) see one set of records. Release builds never read it.
QString recordsFilePath()
{
    if (!CSysRoot::seamsCompiledIn())
        return QString();
    const char* path = std::getenv("KAV_RECORDS_FILE");
    return path && *path ? QFile::decodeName(path) : QString();
}

// The own record's store key is empty; the file names it.
QString fileKey(const QString& storeKey)
{
    return storeKey.isEmpty() ? QStringLiteral("norvkav") : storeKey;
}

QString storeKeyOf(const QString& fileKey)
{
    return fileKey == QLatin1String("norvkav") ? QString() : fileKey;
}

} // namespace

void CRISAdapter::loadRecordsFile()
{
    const QString path = recordsFilePath();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read the records file %1").arg(path));
        return;
    }
    const QByteArray text = file.readAll();
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text.constData(), text.constData() + text.size(), root, false) || !root.isObject()) {
        KAV_LOG_ERROR(QStringLiteral("The records file %1 is not a JSON object; ignored").arg(path));
        return;
    }
    m_store.clear();
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        if (!value.isObject())
            continue;
        HSharedPtr record = CHIntent::toHIntentFromJsonObject(value, QStringLiteral("anonymous"));
        if (record)
            m_store.insert(storeKeyOf(QString::fromStdString(name)), record);
    }
}

RetCode CRISAdapter::saveRecordsFile()
{
    const QString path = recordsFilePath();
    if (path.isEmpty())
        return RC_NoError;
    Json::Value root(Json::objectValue);
    for (auto it = m_store.constBegin(); it != m_store.constEnd(); ++it) {
        const QByteArray text = it.value()->toJsonFromHIntent().toUtf8();
        Json::Value value;
        Json::Reader reader;
        if (!reader.parse(text.constData(), text.constData() + text.size(), value, false))
            value = Json::Value(Json::objectValue);
        root[fileKey(it.key()).toStdString()] = value;
    }
    const std::string out = Json::StyledWriter().write(root);
    // Whole or not at all: a half-written file would lose every record.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(out.data(), static_cast<qint64>(out.size())) != static_cast<qint64>(out.size())
        || !file.commit()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to write the records file %1").arg(path));
        return RC_Failure;
    }
    return RC_NoError;
}

CRISAdapter::CRISAdapter(const QString& appDir, bool offlineFeatures, bool ryn10)
    : m_appdir(appDir)
    , m_offlinefeatures(offlineFeatures)
    , m_isryn10(ryn10)
{
}

CRISAdapter::~CRISAdapter()
{
    wipe(m_kelousername);
    wipe(m_kelopassword);
}

// --- controller transport ---

RetCode CRISAdapter::runRedfishLib(const QString& verb, const QString& target, QByteArray& response,
                                   const QString& body)
{
    Q_UNUSED(body)
    response.clear();
    return noTransport(verb + QLatin1Char(' ') + target);
}

RetCode CRISAdapter::performRIScalls(const QString& verb, const QString& target, QByteArray& response,
                                     CHIntent payload)
{
    return runRedfishLib(verb, target, response, payload.toJsonFromHIntent());
}

RetCode CRISAdapter::executeRawGetCommand(const QString& uri, HSharedPtr& out)
{
    out.reset();
    return noTransport(QStringLiteral("GET ") + uri);
}

RetCode CRISAdapter::executeRawPatchCommand(HSharedPtr record, const QString& uri, bool)
{
    Q_UNUSED(record)
    return noTransport(QStringLiteral("PATCH ") + uri);
}

RetCode CRISAdapter::executeRawPutCommand(HSharedPtr record, const QString& uri, bool)
{
    Q_UNUSED(record)
    return noTransport(QStringLiteral("PUT ") + uri);
}

RetCode CRISAdapter::deleteSession()
{
    // The adapter holds no session location of its own.
    return RC_Failure;
}

// --- whole records ---

QString CRISAdapter::storeKey(const QString& name, const QString& subName)
{
    return subName.isEmpty() ? name : name + QLatin1Char('/') + subName.toLower();
}

RetCode CRISAdapter::get(const QString& name, CHIntent& out, const QString& subName)
{
    loadRecordsFile();
    const auto found = m_store.constFind(storeKey(name, subName));
    if (found == m_store.constEnd())
        return kNoContent;
    out = *found.value();
    return RC_NoError;
}

RetCode CRISAdapter::putPatch(CHIntent* record, const QString& name, const QString& verb,
                              const QString& subName)
{
    if (!record)
        return RC_Failure;
    loadRecordsFile();
    const QString key = storeKey(name, subName);
    if (verb == QLatin1String(REST_PUT)) {
        m_store.insert(key, HSharedPtr(new CHIntent(*record)));
        return saveRecordsFile();
    }
    if (verb != QLatin1String(REST_PATCH))
        return RC_Failure;
    const auto found = m_store.constFind(key);
    if (found == m_store.constEnd())
        return kNoContent;
    // A PATCH replaces each member it carries, whatever kind it had.
    HSharedPtr body(new CHIntent(*record));
    for (const QString& member : body->getMemberList())
        found.value()->removeMember(member);
    body->membersCopy(found.value(), QStringList());
    return saveRecordsFile();
}

bool CRISAdapter::copySingleMemberFromHIntent(CHIntent& from, CHIntent& to, const QString& member,
                                              MemberType kind)
{
    bool ok = false;
    switch (kind) {
    case MT_Bool: to.amm(member, from.gb(member, ok)); break;
    case MT_Integer: to.amm(member, from.gi(member, ok)); break;
    case MT_Double: to.amm(member, from.gd(member, ok)); break;
    case MT_String: to.amm(member, from.gs(member, ok)); break;
    case MT_LongLong: to.amm(member, static_cast<long long>(from.gll(member, ok))); break;
    case MT_HIntent: {
        HSharedPtr child = from.gh(member, ok);
        if (ok)
            to.amm(member, child, true);
        break;
    }
    case MT_HIntentList: to.amm(member, from.ghl(member, ok), true); break;
    default: return false;
    }
    return ok;
}

RetCode CRISAdapter::getNorvToolsNS(CHIntent& out) { return get(QString(), out); }
RetCode CRISAdapter::getNorvToolsSettingsNS(CHIntent& out) { return get(QStringLiteral("settings"), out); }

RetCode CRISAdapter::getNorvToolsSystemInventoryNS(CHIntent& out)
{
    KAV_LOG_INFO(QStringLiteral("Reading from SystemInventory RIS"));
    return get(QStringLiteral("systeminventory"), out);
}

RetCode CRISAdapter::getOperatingSystemSettingsNS(CHIntent& out)
{
    return get(QStringLiteral("norvserversettings"), out, QStringLiteral("firmwaredriverbaselinesettings"));
}

RetCode CRISAdapter::putNorvToolsNS(CHIntent& record)
{
    if (record.getMemberList().isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Agent record is empty; not written"));
        return RC_Failure;
    }
    return putPatch(&record, QString(), QLatin1String(REST_PUT));
}

RetCode CRISAdapter::putNorvToolsSettingsNS(CHIntent& record)
{
    // Stands in for the record check before the PUT: an empty (never read)
    // record must not replace what the store holds.
    if (record.getMemberList().isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Settings record is empty; not written"));
        return RC_Failure;
    }
    return putPatch(&record, QStringLiteral("settings"), QLatin1String(REST_PUT));
}

RetCode CRISAdapter::putNorvToolsSystemInventoryNS(CHIntent& record)
{
    return putPatch(&record, QStringLiteral("systeminventory"), QLatin1String(REST_PUT));
}

RetCode CRISAdapter::patchMember(CHIntent& record, const QString& name, const QString& subName,
                                 const QString& member, MemberType kind)
{
    CHIntent body;
    if (!copySingleMemberFromHIntent(record, body, member, kind))
        return RC_Failure;
    return putPatch(&body, name, QLatin1String(REST_PATCH), subName);
}

RetCode CRISAdapter::patchNorvToolsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, QString(), QString(), member, kind);
}

RetCode CRISAdapter::patchNorvToolsSettingsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, QStringLiteral("settings"), QString(), member, kind);
}

RetCode CRISAdapter::patchOperatingSystemSettingsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, QStringLiteral("norvserversettings"),
                       QStringLiteral("firmwaredriverbaselinesettings"), member, kind);
}

// --- controller facts, provider and credentials ---

bool CRISAdapter::isKELOAccessible()
{
    return false;
}

RetCode CRISAdapter::getKeloFirmwareVersion(int& generation, float& version)
{
    if (!m_redfishlib)
        m_redfishlib.reset(new CRedfishLib(m_kelousername, m_kelopassword, m_isryn10));
    int readGeneration = 0;
    float readVersion = 0;
    if (m_redfishlib->getKeloFirmwareVersion(readGeneration, readVersion))
        return RC_Failure;
    generation = readGeneration;
    version = readVersion;
    return RC_NoError;
}

RetCode CRISAdapter::readKeloCredentials()
{
    // Without a key file there is no stored pair: a pair loaded earlier has
    // been removed since, so it is forgotten too.
    const QString keyFile = CGlobal::g_engineTmpDir.canonicalPath() + QLatin1Char('/')
        + QLatin1String(KavConst::DatabaseFolder) + QStringLiteral("//kav_aes");
    if (!QFileInfo::exists(keyFile)) {
        wipe(m_kelousername);
        wipe(m_kelopassword);
        return RC_NoError;
    }
    return noTransport(QStringLiteral("stored credentials"));
}

void CRISAdapter::setKeloCredentials(const QString& user, const QString& password)
{
    m_kelousername = user;
    m_kelopassword = password;
}

void CRISAdapter::getKeloCredentials(QString& user, QString& password) const
{
    user = m_kelousername;
    password = m_kelopassword;
}

int CRISAdapter::tpmCheck()
{
    if (!m_redfishlib)
        m_redfishlib.reset(new CRedfishLib(m_kelousername, m_kelopassword, m_isryn10));
    return m_redfishlib->getTPMState() == 0 ? 0 : 1;
}

RetCode CRISAdapter::getSecurityStatus(QString& state)
{
    if (!m_redfishlib)
        m_redfishlib.reset(new CRedfishLib(m_kelousername, m_kelopassword, m_isryn10));
    QString read;
    if (m_redfishlib->getKeloSecurityState(read))
        return RC_Failure;
    state = read;
    return RC_NoError;
}

RetCode CRISAdapter::saveKeloCredentials(const QString& user, const QString& password)
{
    Q_UNUSED(user)
    Q_UNUSED(password)
    return noTransport(QStringLiteral("credential store"));
}

bool CRISAdapter::doesNORVKAVNameSpaceExists()
{
    return m_store.contains(QString());
}

RetCode CRISAdapter::deregisterNorvToolsNS()
{
    // The store's "providers" record stands in for the controller's Providers
    // collection: its list "Members" holds the provider entries. The agent's
    // entry is the one whose "Resources" hold an "href" ending in "/norvkav/"
    // with a "Type"; deleting it is removing it from the list.
    const auto found = m_store.constFind(QStringLiteral("providers"));
    if (found != m_store.constEnd()) {
        bool ok = false;
        HIntentList members = found.value()->ghl(QStringLiteral("Members"), ok);
        for (int i = 0; ok && i < members.size(); ++i) {
            bool listed = false;
            const HIntentList resources = members[i]->ghl(QStringLiteral("Resources"), listed);
            for (const HSharedPtr& resource : resources) {
                bool hrefOk = false;
                const QString href = resource->gs(QStringLiteral("href"), hrefOk);
                if (hrefOk && href.endsWith(QLatin1String("/norvkav/"))
                    && resource->hasMember(QStringLiteral("Type"))) {
                    members.removeAt(i);
                    CHIntent providers(*found.value());
                    providers.amm(QStringLiteral("Members"), members, true);
                    return putPatch(&providers, QStringLiteral("providers"), QLatin1String(REST_PUT));
                }
            }
        }
    }
    KAV_LOG_ERROR(QStringLiteral("The agent's provider entry was not found"));
    return RC_Failure;
}

RetCode CRISAdapter::initNorvToolsNS(CHIntent& record)
{
    Q_UNUSED(record)
    return noTransport(QStringLiteral("initial agent record"));
}

RetCode CRISAdapter::initNorvToolsSettingsNS(CHIntent& record)
{
    Q_UNUSED(record)
    return noTransport(QStringLiteral("initial Settings record"));
}
