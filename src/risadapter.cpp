// The REST adapter: construction, the cross-process lock and the controller
// transport with its retries; the agent's records still live in the
// adapter's in-memory store (the records file in test and demo builds).
#include "risadapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "cryptointerface.h"
#include "global.h"
#include "logger.h"
#include "redfishlib.h"
#include "sysroot.h"

const char* const CRISAdapter::REST_PUT = KavConst::REST_PUT;
const char* const CRISAdapter::REST_PATCH = KavConst::REST_PATCH;
QString CRISAdapter::Kelomsgid;

namespace {

// The bridge dispatches on the adapter's words by text: each pair must match.
constexpr bool sameWord(const char* a, const char* b)
{
    return *a == *b && (*a == '\0' || sameWord(a + 1, b + 1));
}
static_assert(sameWord(CRedfishLib::RESTGET, KavConst::REST_GET), "GET words differ");
static_assert(sameWord(CRedfishLib::RESTPOST, KavConst::REST_POST), "POST words differ");
static_assert(sameWord(CRedfishLib::RESTPATCH, KavConst::REST_PATCH), "PATCH words differ");
static_assert(sameWord(CRedfishLib::RESTPUT, KavConst::REST_PUT), "PUT words differ");
static_assert(sameWord(CRedfishLib::RESTDELETE, KavConst::REST_DELETE), "DELETE words differ");
static_assert(sameWord(CRedfishLib::RESTDOWNLOADCOMP, KavConst::REST_DOWNLOADCOMP), "download words differ");
static_assert(sameWord(CRedfishLib::RESTGOOEY, KavConst::REST_NORVGOOEY), "BLOB-store words differ");

const RetCode kNoContent = static_cast<RetCode>(19);
const int kAttempts = 3;
const int kRetryWaitMs = 2000;

// Results after which another attempt cannot help: success, no content, a
// session the client could not renew, no driver, access denied.
bool isFinal(RetCode rc)
{
    switch (static_cast<int>(rc)) {
    case 0:
    case 19:
    case 21:
    case 121:
    case 122: return true;
    default: return false;
    }
}

// Text from the first "{" up to the first zero byte; empty when there is no "{".
QByteArray jsonPart(const QByteArray& response)
{
    const int brace = response.indexOf('{');
    if (brace < 0)
        return QByteArray();
    QByteArray text = response.mid(brace);
    const int nul = text.indexOf('\0');
    return nul < 0 ? text : text.left(nul);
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

// The provider registration that creates the initial records is not part
// of this build.
RetCode notCreated(const QString& record)
{
    KAV_LOG_ERROR(QStringLiteral("The initial %1 record is not created in this build").arg(record));
    return RC_Failure;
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
    , m_isryn10(ryn10)
    , m_manageruri(QStringLiteral("/redfish/v1/Managers/"))
    , m_datetimeuri(QStringLiteral("/redfish/v1/Managers/1/DateTime/"))
    , m_oemkey(QStringLiteral("Norve"))
    , m_offlinefeatures(offlineFeatures)
{
    QString version = QLatin1String(KavConst::DatabaseVersion);
    version.replace(QLatin1Char('.'), QLatin1Char('_'));
    m_keyfile = CGlobal::g_engineTmpDir.canonicalPath() + QLatin1Char('/') + version
        + QLatin1String(KavConst::AESKEY_FILE);
    initNORVRESTLock();
}

CRISAdapter::~CRISAdapter()
{
    // The client's destructor deletes its login session on the controller.
    dropRedfishLib();
    m_crypto.reset();
    uninitNORVRESTLock();
    CGlobal::wipeMemory(m_kelousername.data(), static_cast<std::size_t>(m_kelousername.size()) * sizeof(QChar));
    CGlobal::wipeMemory(m_kelopassword.data(), static_cast<std::size_t>(m_kelopassword.size()) * sizeof(QChar));
}

// --- cross-process lock ---

QString CRISAdapter::restLockPath()
{
    return QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir))).filePath(QLatin1String(KavConst::RestLockFile));
}

void CRISAdapter::initNORVRESTLock()
{
    // The lock lives in the private working directory, never in a
    // world-writable one where another user could plant or hold it.
    const QString path = restLockPath();
    const QString dir = QFileInfo(path).path();
    if (!CGlobal::makePrivateDir(dir)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create the tmp directory %1").arg(dir));
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(path));
        KAV_LOG_ERROR(QStringLiteral("Lock file refused: %1").arg(reason));
        return;
    }
    struct stat st;
    QString problem;
    if (::fstat(fd, &st) != 0)
        problem = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("it is owned by another user");
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        problem = QStringLiteral("it is accessible to group or others");
    if (!problem.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(path));
        KAV_LOG_ERROR(QStringLiteral("Lock file refused: %1").arg(problem));
        ::close(fd);
        return;
    }
    m_lockfd = fd;
}

void CRISAdapter::uninitNORVRESTLock()
{
    if (m_lockfd != -1) {
        ::close(m_lockfd);
        m_lockfd = -1;
    }
}

int CRISAdapter::lockNORVREST()
{
    if (m_lockfd == -1)
        return 1;
    int rc;
    do {
        rc = ::flock(m_lockfd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : 1;
}

int CRISAdapter::unlockNORVREST()
{
    if (m_lockfd == -1 || ::flock(m_lockfd, LOCK_UN) != 0)
        return 1;
    return 0;
}

// --- controller transport ---

CRedfishLib* CRISAdapter::redfishLib()
{
    if (!m_redfishlibready) {
        QString user;
        QString password;
        getKeloCredentials(user, password);
        m_redfishlib.reset(new CRedfishLib(user, password, m_isryn10));
        CGlobal::wipeMemory(password.data(), static_cast<std::size_t>(password.size()) * sizeof(QChar));
        m_redfishlibready = true;
    }
    if (!m_redfishlib)
        KAV_LOG_INFO(QStringLiteral("Failed to initialize m_redfishlib object"));
    return m_redfishlib.get();
}

void CRISAdapter::dropRedfishLib()
{
    // Its logout is a controller exchange like any other: under the lock
    // when there is one.
    if (m_redfishlib) {
        const bool locked = lockNORVREST() == 0;
        m_redfishlib.reset();
        if (locked)
            unlockNORVREST();
    }
    m_redfishlibready = false;
}

RetCode CRISAdapter::runRedfishLib(const QString& verb, const QString& target, QByteArray& response,
                                   const QString& body)
{
    if (lockNORVREST() != 0) {
        KAV_LOG_ERROR(QStringLiteral("Unable to lock kelorest.lock"));
        return RC_Failure;
    }
    CRedfishLib* lib = redfishLib();
    RetCode result = RC_Failure;
    for (int attempt = 1; lib && attempt <= kAttempts; ++attempt) {
        response.clear();
        result = lib->executeRedfishCall(verb, target, body, response, 0);
        if (isFinal(result))
            break;
        KAV_LOG_ERROR(QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kRetryWaitMs)));
    }
    unlockNORVREST();
    return result;
}

QString CRISAdapter::errorMessageId(const QByteArray& response)
{
    if (response.indexOf('{') < 0)
        return QString();
    const QString text = QString::fromLatin1(jsonPart(response));
    if (text.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No error details in response"));
        return QString();
    }
    HSharedPtr parsed = CHIntent::toHIntentFromJson(text);
    bool ok = false;
    HSharedPtr error = parsed ? parsed->gh(QStringLiteral("error"), ok) : HSharedPtr();
    if (!error)
        return QString();
    const HIntentList info = error->ghl(QLatin1String(KavConst::MSG_EXTENSION_INFO), ok);
    if (!ok || info.isEmpty() || !info.first()) {
        KAV_LOG_INFO(QStringLiteral("No error details in response"));
        return QString();
    }
    const QString id = info.first()->gs(QLatin1String(KavConst::MSGID), ok);
    KAV_LOG_INFO(QStringLiteral("Kelo Error Msg ID is %1").arg(ok ? id : QString()));
    return ok ? id : QString();
}

RetCode CRISAdapter::performRIScalls(const QString& verb, const QString& target, QByteArray& response,
                                     CHIntent payload)
{
    KAV_LOG_INFO(QStringLiteral("Performing %1 onto %2").arg(verb, target));
    const RetCode result = runRedfishLib(verb, target, response, payload.toJsonFromHIntent());
    // A failed read of the manager's server settings is expected while the
    // manager has none: it leaves the last controller message id alone.
    const bool serverSettingsGet = verb == QLatin1String(KavConst::REST_GET)
        && target.contains(QLatin1String(KavConst::OS_SETTINGS_NS), Qt::CaseInsensitive);
    if (result != RC_NoError && !serverSettingsGet) {
        const QString id = errorMessageId(response);
        if (!id.isEmpty())
            Kelomsgid = id;
    }
    return result;
}

RetCode CRISAdapter::funcRISGet(const QString& uri, HSharedPtr& out, bool)
{
    QByteArray bytes;
    const RetCode result = performRIScalls(QLatin1String(KavConst::REST_GET), uri, bytes, CHIntent());
    if (result != RC_NoError)
        return result;
    const QByteArray text = jsonPart(bytes);
    if (text.isEmpty())
        return RC_Failure;
    out = CHIntent::toHIntentFromJson(QString::fromUtf8(text));
    return out ? RC_NoError : RC_Failure;
}

RetCode CRISAdapter::executeRawGetCommand(const QString& uri, HSharedPtr& out)
{
    return funcRISGet(uri, out);
}

RetCode CRISAdapter::executeRawPatchCommand(HSharedPtr record, const QString& uri, bool)
{
    if (!record)
        return RC_Failure;
    QByteArray response;
    return performRIScalls(QLatin1String(KavConst::REST_PATCH), uri, response, CHIntent(*record));
}

RetCode CRISAdapter::executeRawPutCommand(HSharedPtr record, const QString& uri, bool)
{
    if (!record)
        return RC_Failure;
    QByteArray response;
    return performRIScalls(QLatin1String(KavConst::REST_PUT), uri, response, CHIntent(*record));
}

RetCode CRISAdapter::deleteSession()
{
    // The controller client keeps its login inside; the adapter holds no
    // session location of its own.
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
    return notCreated(QStringLiteral("agent"));
}

RetCode CRISAdapter::initNorvToolsSettingsNS(CHIntent& record)
{
    Q_UNUSED(record)
    return notCreated(QStringLiteral("Settings"));
}
