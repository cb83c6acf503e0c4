// The REST adapter: construction with its URI and file table, the
// cross-process lock and the controller transport with its retries.
#include "risadapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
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

} // namespace

CRISAdapter::CRISAdapter(const QString& appDir, bool offlineFeatures, bool ryn10)
    : m_appdir(appDir)
    , m_isryn10(ryn10)
    , m_norvkavuri(QStringLiteral("/redfish/v1/systems/1/norvkav/"))
    , m_serversettingsuri(QStringLiteral("/redfish/v1/systems/1/norvserversettings/"))
    , m_provideruri(QStringLiteral("/redfish/v1/Providers/"))
    , m_manageruri(QStringLiteral("/redfish/v1/Managers/"))
    , m_registryenuri(QStringLiteral("/redfish/v1/registrystore/registries/en/kavreg.v2_4_0.kavreg/"))
    , m_registryjpuri(QStringLiteral("/redfish/v1/registrystore/registries/jp/kavreg.v2_4_0.kavreg/"))
    , m_kavschemaenuri(QStringLiteral("/redfish/v1/schemastore/en/KAV.v2_4_0.json/"))
    , m_kavsettingsschemaenuri(QStringLiteral("/redfish/v1/schemastore/en/KAVSettings.v2_4_0.json/"))
    , m_kavtasksettingsschemaenuri(QStringLiteral("/redfish/v1/schemastore/en/KAVTaskSettings.v2_4_0.json/"))
    , m_kavinventoryschemaenuri(QStringLiteral("/redfish/v1/schemastore/en/KAVSystemInventory.v2_4_0.json/"))
    , m_kavschemajpuri(QStringLiteral("/redfish/v1/schemastore/jp/KAV.v2_4_0.json/"))
    , m_kavsettingsschemajpuri(QStringLiteral("/redfish/v1/schemastore/jp/KAVSettings.v2_4_0.json/"))
    , m_kavtasksettingsschemajpuri(QStringLiteral("/redfish/v1/schemastore/jp/KAVTaskSettings.v2_4_0.json/"))
    , m_kavinventoryschemajpuri(QStringLiteral("/redfish/v1/schemastore/jp/KAVSystemInventory.v2_4_0.json/"))
    , m_datetimeuri(QStringLiteral("/redfish/v1/Managers/1/DateTime/"))
    , m_providerfile(QStringLiteral("../schemas/KAVProvider_Ryn10.json"))
    , m_registryenfile(QStringLiteral("../schemas/KAVRegistryEN_Redfish_zipped.json.gz"))
    , m_registryjpfile(QStringLiteral("../schemas/KAVRegistryJP_Redfish_zipped.json.gz"))
    , m_kavschemafile(QStringLiteral("../schemas/KAVSchema_Redfish_zipped.json.gz"))
    , m_kavsettingsschemafile(QStringLiteral("../schemas/KAVSettingsSchema_Redfish_zipped.json.gz"))
    , m_kavtasksettingsschemafile(QStringLiteral("../schemas/KAVTasksettings_Redfish_zipped.json.gz"))
    , m_kavinventoryschemafile(QStringLiteral("../schemas/KAVSystemInventorySchema_Redfish_zipped.json.gz"))
    , m_oemkey(QStringLiteral("Norve"))
    , m_offlinefeatures(offlineFeatures)
    , m_settingsfile(QStringLiteral("../schemas/KAVSettings_Ryn10.json"))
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
    QString problem;
    const int fd = CGlobal::openPrivateLockFile(path, &problem);
    if (fd < 0) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(path));
        KAV_LOG_ERROR(QStringLiteral("Lock file refused: %1").arg(problem));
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

void CRISAdapter::releaseChannel()
{
    if (!m_redfishlib)
        return;
    // Closing the channel talks to the controller: under the lock like every
    // other exchange.
    const bool locked = lockNORVREST() == 0;
    m_redfishlib->closeChannel();
    if (locked)
        unlockNORVREST();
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
    if (lib)
        lib->expectStatus(m_expectedStatus);
    for (int attempt = 1; lib && attempt <= kAttempts; ++attempt) {
        response.clear();
        result = lib->executeRedfishCall(verb, target, body, response, 0);
        if (isFinal(result))
            break;
        // An expected answer is tried again all the same, without an error.
        if (!lib->answeredExpectedStatus())
            KAV_LOG_ERROR(QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kRetryWaitMs)));
    }
    if (lib)
        lib->expectStatus(0);
    unlockNORVREST();
    m_channelDriverMissing = result == RC_DriverMissing;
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

QString CRISAdapter::answerWithoutRecord(RetCode result) const
{
    const int status = m_redfishlib ? m_redfishlib->response().status : 0;
    switch (static_cast<int>(result)) {
    case 71: return QStringLiteral("Kelo does not hold it (HTTP status 404)");
    case 19: return QStringLiteral("Kelo holds no content for it (HTTP status 204)");
    case 22: return QStringLiteral("Kelo sent no JSON record for it");
    case 16:
    case 17:
    case 20:
    case 96: return QStringLiteral("Kelo answered HTTP status %1").arg(status);
    // Any other status but a refused access (the login's concern).
    case 31: return status == 403 ? QString() : QStringLiteral("Kelo answered HTTP status %1").arg(status);
    default: return QString();
    }
}

RetCode CRISAdapter::funcRISGet(const QString& uri, HSharedPtr& out, bool)
{
    m_lastAnswer.clear();
    QByteArray bytes;
    const RetCode result = performRIScalls(QLatin1String(KavConst::REST_GET), uri, bytes, CHIntent());
    if (result != RC_NoError) {
        m_lastAnswer = answerWithoutRecord(result);
        return result;
    }
    const QByteArray text = jsonPart(bytes);
    if (text.isEmpty())
        return RC_Failure;
    out = CHIntent::toHIntentFromJson(QString::fromUtf8(text));
    if (!out)
        m_lastAnswer = QStringLiteral("Kelo sent no JSON record for it");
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
