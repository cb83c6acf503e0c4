// The REST adapter: construction with its URI and file table, the
// cross-process lock and the controller transport with its retries.
#include "risadapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "constants.h"
#include "cryptointerface.h"
#include "global.h"
#include "knal.h"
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
// Another process holds the lock for one call's attempt at a time; a holder
// that keeps it far longer is stuck, and the wait ends.
const qint64 kLockBoundMs = 120000;
const qint64 kLockBoundFloorMs = 10000;
const int kLockPollMs = 10;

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

// The process that holds the flock on the file open at fd, from the kernel's
// lock table ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"); 0 when it
// cannot be told (no table, the holder in another pid namespace).
qint64 flockHolder(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(static_cast<qulonglong>(st.st_ino));
    QFile table(CSysRoot::processTable(QStringLiteral("/proc/locks")));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QStringList f = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A waiter's line carries "->" after the number.
        if (f.size() < 6 || f.at(1) != QLatin1String("FLOCK") || f.at(5).compare(file, Qt::CaseInsensitive) != 0)
            continue;
        bool ok = false;
        const qint64 pid = f.at(4).toLongLong(&ok);
        return ok && pid > 0 && pid != ::getpid() ? pid : 0;
    }
    return 0;
}

CChannelFault lockHeldBy(qint64 pid)
{
    if (pid <= 0 || !CGlobal::isProcessRunning(pid))
        return CChannelFault::lockHeld(0, CChannelFault::UnknownHolder);
    if (CGlobal::isNORVKAVServiceProcess(pid))
        return CChannelFault::lockHeld(pid, CChannelFault::ServiceHolder);
    if (CGlobal::isNORVKAVOnDemandProcess(pid))
        return CChannelFault::lockHeld(pid, CChannelFault::CommandHolder);
    return CChannelFault::lockHeld(pid, CChannelFault::OtherHolder);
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
    return takeNORVRESTLock() ? 1 : 0;
}

CChannelFault CRISAdapter::takeNORVRESTLock()
{
    if (m_lockfd == -1)
        return CChannelFault::lockUnusable();
    const qint64 bound = std::max(CSysRoot::scaledMs(kLockBoundMs), kLockBoundFloorMs);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(m_lockfd, LOCK_EX | LOCK_NB) == 0)
            return CChannelFault();
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            KAV_LOG_ERROR(
                QStringLiteral("kelorest.lock cannot be locked: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
            return CChannelFault::lockUnusable();
        }
        if (waited.elapsed() >= bound) {
            const CChannelFault held = lockHeldBy(flockHolder(m_lockfd));
            KAV_LOG_ERROR(QStringLiteral("kelorest.lock was not released by another process within %1 ms%2")
                              .arg(bound)
                              .arg(held.holderPid() ? QStringLiteral(" (held by pid %1)").arg(held.holderPid())
                                                    : QString()));
            return held;
        }
        CGlobal::sleep(kLockPollMs);
    }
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

// Logins, logouts and giving the node back take no REST lock: each works on
// the process's own node, and none may wait for a node while the lock is
// held. The lock covers the calls made on a node already held.
void CRISAdapter::dropRedfishLib()
{
    if (m_redfishlib) {
        if (m_redfishlib->client().hasSession()) {
            // Within one series of the driver's opens.
            if (!m_lease)
                m_lease.reset(new CChannelLease());
            else
                m_lease->renew();
            if (!m_lease->held()) {
                // The logout would wait the channel's whole retries for a
                // node: the controller ends the session itself.
                KAV_LOG_WARN(QStringLiteral("No controller channel node became free for the logout; the Kelo "
                                            "login session is left to expire"));
                m_redfishlib->abandonSession();
            }
        }
        m_redfishlib.reset();
    }
    m_lease.reset();
    m_redfishlibready = false;
}

void CRISAdapter::releaseChannel()
{
    if (!m_lease && !CChannelLease::nodeHeld())
        return;
    // A node a login took before any call is given back too.
    if (!m_lease)
        m_lease.reset(new CChannelLease(CChannelLease::kJoinOnly));
    m_lease.reset();
}

namespace {

// A failed exchange that a reset and verify of the channel can mend.
bool mendedByReset(int status)
{
    return status != KNAL_OK && status != KNAL_ENOEXEC && status != KNAL_EACCES && status != KNAL_ENODEV;
}

} // namespace

CRISAdapter::ResetsAfterLock::ResetsAfterLock()
{
    std::lock_guard<std::recursive_mutex> guard(CChannelLease::mutex());
    CChannelLease::processChannel().commandsReset = false;
}

CRISAdapter::ResetsAfterLock::~ResetsAfterLock()
{
    std::lock_guard<std::recursive_mutex> guard(CChannelLease::mutex());
    KNAL::Channel& channel = CChannelLease::processChannel();
    channel.commandsReset = true;
    if (channel.handle && mendedByReset(channel.lastStatus))
        channel.lastStatus = KnalResetAndVerify(channel.handle, 60);
}

CRISAdapter::Access CRISAdapter::heldRedfishLib()
{
    m_channelFault = CChannelFault();
    Access access;
    // A client made here has already tried for its node when it logged in.
    const bool made = !m_redfishlibready;
    access.lib = redfishLib();
    if (!access.lib)
        return access;
    const qint64 wait = made && CChannelLease::standingFault() ? CChannelLease::kJoinOnly : 0;
    if (!m_lease)
        m_lease.reset(new CChannelLease(wait));
    else
        m_lease->renew(wait);
    // Without a driver, or refused by the controller, the call itself says so.
    access.fault = m_lease->fault();
    if (access.fault.kind() == CChannelFault::NoNodeFree)
        KAV_LOG_ERROR(QStringLiteral("No controller channel node became free"));
    else if (access.fault)
        KAV_LOG_ERROR(QStringLiteral("The controller channel failed (error %1)").arg(access.fault.status()));
    m_channelFault = access.fault;
    return access;
}

CRISAdapter::Access CRISAdapter::lockedRedfishLib()
{
    if (m_lockfd == -1) {
        KAV_LOG_ERROR(QStringLiteral("Unable to lock kelorest.lock"));
        Access none;
        none.fault = m_channelFault = CChannelFault::lockUnusable();
        return none;
    }
    Access access = heldRedfishLib();
    if (!access)
        return access;
    access.lock.reset(new RestLock(*this));
    if (!access.lock->held()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to lock kelorest.lock"));
        access.fault = m_channelFault = access.lock->fault();
        access.lock.reset();
        return access;
    }
    access.resets.reset(new ResetsAfterLock());
    return access;
}

RetCode CRISAdapter::runRedfishLib(const QString& verb, const QString& target, QByteArray& response,
                                   const QString& body)
{
    RetCode result = RC_Failure;
    bool noNodeForLogin = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        bool expected = false;
        bool stopped = false;
        bool unmended = false;
        bool reached = true;
        noNodeForLogin = false;
        // A rejected session is renewed once and the call repeated once,
        // within this attempt; a repeat rejected again renews the session and
        // its result stands. Each renewal runs once the lock is given back:
        // its logout and login may wait for a node.
        for (int renewals = 0;; ++renewals) {
            {
                const Access access = lockedRedfishLib();
                if (!access) {
                    reached = false;
                    break;
                }
                access.lib->expectStatus(m_expectedStatus);
                // A download's broken channel is reset with the lock given
                // back (the reset may close the node and wait for another),
                // and the download goes on under the lock taken again.
                access.lib->setResetPlace([&access](const std::function<void()>& step) {
                    return access.lock->giveBackFor([&step] {
                        std::lock_guard<std::recursive_mutex> guard(CChannelLease::mutex());
                        step();
                    });
                });
                response.clear();
                result = access.lib->executeRedfishCallOnce(verb, target, body, response);
                access.lib->setResetPlace(Kelo::ResetPlace());
                expected = access.lib->answeredExpectedStatus();
                access.lib->expectStatus(0);
                stopped = access.lib->downloadStopped();
                unmended = access.lib->downloadUnmended();
                if (!access.lock->held()) {
                    // Not taken again after a reset within its bound.
                    KAV_LOG_ERROR(QStringLiteral("Unable to lock kelorest.lock"));
                    m_channelFault = access.lock->fault();
                    reached = false;
                    break;
                }
                // The lock is given back here: a failed attempt may leave the
                // channel to be reset or made again, which waits for a node.
            }
            CRedfishLib* lib = m_redfishlib.get();
            if (stopped || !lib || !lib->needsRenewal(result))
                break;
            if (!lib->renewSession()) {
                // A login that found no node free was not refused: a later
                // attempt logs in again.
                noNodeForLogin = CChannelLease::standingFault().kind() == CChannelFault::NoNodeFree;
                break;
            }
            if (renewals > 0)
                break;
        }
        if (!reached) {
            result = RC_Failure;
            break;
        }
        // A download the service's stop ended is not tried again, nor one
        // whose exchange has had its tries (they are counted per exchange).
        if ((isFinal(result) && !noNodeForLogin) || stopped || unmended)
            break;
        // An expected answer is tried again all the same, without an error.
        if (!expected)
            KAV_LOG_ERROR(QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kRetryWaitMs)));
    }
    if (noNodeForLogin) {
        KAV_LOG_ERROR(QStringLiteral("No controller channel node became free"));
        m_channelFault = CChannelFault::noNodeFree();
        result = RC_Failure;
    }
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
    if (result == kNotFound)
        return QStringLiteral("Kelo does not hold it (HTTP status 404)");
    if (result == kNoContent)
        return QStringLiteral("Kelo holds no content for it (HTTP status 204)");
    switch (static_cast<int>(result)) {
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
