#include "redfishlib.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegExp>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <initializer_list>
#include <vector>

#include "channellease.h"
#include "constants.h"
#include "global.h"
#include "kelo_blob.h"
#include "kelo_commands.h"
#include "knal.h"
#include "knal_mem.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "smbios.h"
#include "stagingdirectory.h"
#include "sysroot.h"

const char* const CRedfishLib::REGEX_REDFISH_KELO_VERSION = "Kelo ([45]) version ([0-9]+\\.[0-9][0-9])";

namespace {

const char* const kProviderHeader = "X-VLTP-RIS-PROVIDER-ID";
const char* const kProviderOn = "KAV-PROVIDER";
const char* const kProviderOff = "NORVKAV-PROVIDER";
const uint32_t kBlobTransportFailure = 0xFFFF;

RetCode rc(int value)
{
    return static_cast<RetCode>(value);
}

void wipe(QByteArray& b)
{
    if (!b.isEmpty())
        secure_memset(b.data(), 0, static_cast<size_t>(b.size()));
    b.clear();
}

// Text up to its first zero byte.
QByteArray untilZero(const QByteArray& b)
{
    const int z = b.indexOf('\0');
    return z < 0 ? b : b.left(z);
}

bool isSecretName(const QString& name)
{
    const QString l = name.toLower();
    return l.contains(QLatin1String("password")) || l.contains(QLatin1String("passwd"))
        || l.contains(QLatin1String("token")) || l.contains(QLatin1String("secret"))
        || l.contains(QLatin1String("credential"));
}

QJsonValue masked(const QJsonValue& v)
{
    if (v.isObject()) {
        QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            it.value() = isSecretName(it.key()) ? QJsonValue(QStringLiteral("********")) : masked(it.value());
        return o;
    }
    if (v.isArray()) {
        QJsonArray a = v.toArray();
        for (int i = 0; i < a.size(); ++i)
            a[i] = masked(a[i]);
        return a;
    }
    if (v.isString()) {
        // An image URL may carry "user:password@" before its host.
        static const QRegularExpression userInfo(QStringLiteral("([a-z][a-z0-9+.-]*://)[^/@\\s]*@"),
                                                 QRegularExpression::CaseInsensitiveOption);
        QString text = v.toString();
        text.replace(userInfo, QStringLiteral("\\1********@"));
        return text;
    }
    return v;
}

// Two whole words in a row, such as "--list" "--namespace".
bool hasWordPair(const QStringList& words, const char* first, const char* second)
{
    for (int i = 0; i + 1 < words.size(); ++i)
        if (words[i].compare(QLatin1String(first), Qt::CaseInsensitive) == 0
            && words[i + 1].compare(QLatin1String(second), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool isKeyMarker(const QString& w)
{
    return w.compare(QLatin1String("--key"), Qt::CaseInsensitive) == 0;
}

bool isNamespaceMarker(const QString& w)
{
    return w.compare(QLatin1String("--namespace"), Qt::CaseInsensitive) == 0;
}

bool isFileMarker(const QString& w)
{
    return w.compare(QLatin1String("-f"), Qt::CaseInsensitive) == 0;
}

QString blobStatusText(uint32_t status)
{
    return QString::number(status);
}

} // namespace

CRedfishLib::CRedfishLib(const QString& user, const QString& password, bool provider)
    : m_client(nullptr)
    , m_user(user)
    , m_password(password)
    , m_provider(provider)
{
    m_providerHeaders.AddHeader(kProviderHeader, provider ? kProviderOn : kProviderOff, true);
    if (login() != 0)
        KAV_LOG_ERROR(QStringLiteral("Unable to login to Kelo"));
}

CRedfishLib::~CRedfishLib()
{
    // The session is deleted here, whatever happened before; the client's
    // channel ends with it.
    if (m_client.transport())
        m_client.Logout();
    CChannelLease::giveBack();
    m_password.fill(QLatin1Char('\0'));
    m_password.clear();
}

int CRedfishLib::login()
{
    int result;
    if (!m_user.isEmpty() || !m_password.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Passing available Kelo credentials to login"));
        m_client.UseLocalServer(&CChannelLease::processChannel());
        QByteArray user = m_user.toUtf8();
        QByteArray password = m_password.toUtf8();
        result = m_client.Login(user.constData(), password.constData());
        wipe(password);
    } else {
        result = m_client.UseLocalServer(&CChannelLease::processChannel());
    }
    if (!m_provider)
        m_client.omitODataVersion = true;
    KAV_LOG_INFO(QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(result));
    return result;
}

void CRedfishLib::setKeloCredentials(const QString& user, const QString& password)
{
    if (user.isEmpty() || password.isEmpty())
        return;
    m_user = user;
    m_password.fill(QLatin1Char('\0'));
    m_password = password;
}

RetCode CRedfishLib::convertLibnorvsrvRedfishCodeToRetCode(int code)
{
    switch (code) {
    case 0: return RC_NoError;
    case redfish::RF_ACCESS_DENIED: return RC_AccessDenied;
    case redfish::RF_MISSING_DRIVER: return RC_DriverMissing;
    default: return RC_Failure;
    }
}

bool CRedfishLib::isWriteVerb(const QString& operation)
{
    for (const char* verb : {RESTPOST, RESTPATCH, RESTPUT, RESTDELETE})
        if (operation.compare(QLatin1String(verb), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

RetCode CRedfishLib::validateOutput(const QString& operation, int status, const QByteArray& body)
{
    KAV_LOG_INFO(QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2").arg(operation).arg(status));
    RetCode result;
    if (operation.compare(QLatin1String(RESTGOOEY), Qt::CaseInsensitive) == 0
        || operation.compare(QLatin1String(RESTDOWNLOADCOMP), Qt::CaseInsensitive) == 0) {
        result = RC_NoError;
    } else {
        switch (status) {
        case 200:
            result = (operation == QLatin1String(RESTGET) && !body.contains('{')) ? rc(22) : RC_NoError;
            break;
        case 201: result = RC_NoError; break;
        case 412: result = rc(16); break;
        case 500: result = rc(17); break;
        // A write answered without content has been done; only a read
        // answered so lacks what it asked for.
        case 204: result = isWriteVerb(operation) ? RC_NoError : rc(19); break;
        case 400: result = rc(20); break;
        case 401: result = rc(21); break;
        case 404: result = rc(71); break;
        case 415: result = rc(96); break;
        default: result = rc(31); break;
        }
    }
    KAV_LOG_INFO(QStringLiteral("Return value from validateOutput() is %1").arg(static_cast<int>(result)));
    return result;
}

QString CRedfishLib::redactedBody(const QString& body)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &err);
    if (err.error == QJsonParseError::NoError && (doc.isObject() || doc.isArray())) {
        const QJsonValue v = masked(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        const QJsonDocument out = v.isObject() ? QJsonDocument(v.toObject()) : QJsonDocument(v.toArray());
        return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
    }
    return QStringLiteral("<%1 bytes>").arg(body.toUtf8().size());
}

bool CRedfishLib::answeredExpectedStatus() const
{
    return m_expectedStatus != 0 && m_lastClientCode == redfish::RF_HTTP_ERROR_STATUS
        && m_response.status == m_expectedStatus;
}

RetCode CRedfishLib::executeGet(const QString& uri)
{
    const QByteArray u = uri.toUtf8();
    m_response.Reset();
    m_lastClientCode = m_client.Transaction("GET", u.constData(), nullptr, nullptr, 0, &m_response);
    if (m_lastClientCode == 0)
        return RC_NoError;
    if (answeredExpectedStatus())
        return convertLibnorvsrvRedfishCodeToRetCode(m_lastClientCode);
    KAV_LOG_ERROR(QStringLiteral("Error value from Transaction is : %1 and error name is %2")
                      .arg(m_lastClientCode)
                      .arg(QLatin1String(redfish::GetErrorMessage(m_lastClientCode))));
    if (m_client.lastResult() == redfish::RF_HTTP_ERROR_STATUS) {
        KAV_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        KAV_LOG_INFO(QStringLiteral("HTTP status output is: %1").arg(QString::fromStdString(m_response.statusText)));
    }
    return convertLibnorvsrvRedfishCodeToRetCode(m_lastClientCode);
}

RetCode CRedfishLib::executeUpdate(const QString& method, const QString& uri, const QString& body)
{
    const QByteArray m = method.toUtf8();
    const QByteArray u = uri.toUtf8();
    QByteArray b = untilZero(body.toUtf8());
    m_response.Reset();
    // An empty body is refused by the client (-2) and nothing is sent.
    m_lastClientCode = m_client.Transaction(m.constData(), u.constData(), &m_providerHeaders, b.constData(),
                                            static_cast<size_t>(b.size()), &m_response);
    wipe(b);
    if (m_lastClientCode == 0)
        return RC_NoError;
    KAV_LOG_ERROR(QStringLiteral("Error value from Transaction is : %1 and error name is is %2")
                      .arg(m_lastClientCode)
                      .arg(QLatin1String(redfish::GetErrorMessage(m_lastClientCode))));
    // The body may carry passwords or tokens: never in clear.
    KAV_LOG_INFO(QStringLiteral("Content provided for the Transaction is : %1").arg(redactedBody(body)));
    if (m_client.lastResult() == redfish::RF_HTTP_ERROR_STATUS) {
        KAV_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        KAV_LOG_INFO(QStringLiteral("HTTP status output is: %1").arg(QString::fromStdString(m_response.statusText)));
    }
    return convertLibnorvsrvRedfishCodeToRetCode(m_lastClientCode);
}

RetCode CRedfishLib::executeDelete(const QString& uri)
{
    const QByteArray u = uri.toUtf8();
    m_response.Reset();
    m_lastClientCode = m_client.Transaction("DELETE", u.constData(), &m_providerHeaders, nullptr, 0, &m_response);
    if (m_lastClientCode == 0)
        return RC_NoError;
    KAV_LOG_ERROR(QStringLiteral("Error value from Transaction is : %1 and error name is is %2")
                      .arg(m_lastClientCode)
                      .arg(QLatin1String(redfish::GetErrorMessage(m_lastClientCode))));
    if (m_client.lastResult() == redfish::RF_HTTP_ERROR_STATUS) {
        KAV_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        KAV_LOG_INFO(QStringLiteral("HTTP status output is: %1").arg(QString::fromStdString(m_response.statusText)));
    }
    return convertLibnorvsrvRedfishCodeToRetCode(m_lastClientCode);
}

bool CRedfishLib::isAllowedDestination(const QString& path, QString* reason)
{
    const auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no path"));
    const QFileInfo fi(path);
    if (!fi.isAbsolute() || fi.fileName().isEmpty() || fi.fileName() == QLatin1String(".")
        || fi.fileName() == QLatin1String(".."))
        return refuse(QStringLiteral("not an absolute file path"));
    const QString dir = QFileInfo(fi.absolutePath()).canonicalFilePath();
    if (dir.isEmpty())
        return refuse(QStringLiteral("its directory does not exist"));
    const auto inside = [&dir](const QString& base) {
        return !base.isEmpty() && (dir == base || dir.startsWith(base + QLatin1Char('/')));
    };
    // The working directory, and the staging directory in use as long as it
    // still passes its check (it may have changed since it was taken).
    bool allowed = inside(QFileInfo(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir))).canonicalFilePath());
    QString stagingProblem;
    const QString staging = CStagingDirectory::inUse();
    if (!allowed && inside(staging)) {
        allowed = CStagingDirectory::check(staging, &stagingProblem);
        if (!allowed)
            return refuse(QStringLiteral("the staging directory %1 is refused: %2").arg(staging, stagingProblem));
    }
    if (!allowed)
        return refuse(QStringLiteral("not inside the working directory or the staging directory"));
    // An existing target must be a plain file, never a link to elsewhere.
    struct stat st;
    const QByteArray target = QFile::encodeName(QDir(dir).filePath(fi.fileName()));
    if (lstat(target.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return refuse(QStringLiteral("it exists and is not a plain file"));
    return true;
}

RetCode CRedfishLib::executeDownloadComp(const QString& component, const QString& destination)
{
    KAV_LOG_INFO(QStringLiteral("Component to be downloaded is %1 and destLocation is %2").arg(component, destination));
    QString why;
    if (!isAllowedDestination(destination, &why)) {
        KAV_LOG_ERROR(QStringLiteral("Refusing the download destination %1: %2").arg(destination, why));
        KAV_LOG_ERROR(QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return RC_Failure;
    }
    const QByteArray c = component.toUtf8();
    const QByteArray d = destination.toUtf8();
    // A large file takes long over the channel: the service's stop ends the
    // transfer between two chunks rather than after the whole file.
    m_downloadStopped = false;
    m_downloadUnmended = false;
    bool failed = true;
    // A broken channel is reset where the caller lets it wait for a node, and
    // the download goes on at the offset it reached.
    onNode([&](KNAL::Channel& channel) {
        const Kelo::ResetPlace place = [this, &component, &channel](const std::function<void()>& step) {
            if (!m_resetPlace && !channel.commandsReset)
                return false;
            KAV_LOG_INFO(QStringLiteral("The controller channel failed while downloading component %1: resetting "
                                        "it to go on with the download")
                             .arg(component));
            return m_resetPlace ? m_resetPlace(step) : (step(), true);
        };
        failed = Kelo::GetFileFromRepo(
            &channel, c.constData(), d.constData(),
            [this] {
                m_downloadStopped = CNORVTOOLSApplication::serviceTerminated();
                return m_downloadStopped;
            },
            place, &m_downloadUnmended);
    });
    if (failed && m_downloadStopped) {
        KAV_LOG_INFO(QStringLiteral("The download of component %1 is stopped: the service is stopping").arg(component));
        return RC_Failure;
    }
    if (failed) {
        if (m_downloadUnmended)
            KAV_LOG_INFO(QStringLiteral("The controller channel stayed broken through the download's resets and "
                                        "repeats of one exchange"));
        KAV_LOG_ERROR(QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return RC_Failure;
    }
    return RC_NoError;
}

RetCode CRedfishLib::executeRedfishCall(const QString& operation, const QString& uri, const QString& body,
                                        QByteArray& response, int retried)
{
    const RetCode result = executeRedfishCallOnce(operation, uri, body, response);
    if (!needsRenewal(result) || !renewSession())
        return result;
    if (retried <= 0) {
        response.clear();
        return executeRedfishCall(operation, uri, body, response, 1);
    }
    return result;
}

bool CRedfishLib::needsRenewal(RetCode result) const
{
    const bool credentials = !m_user.isEmpty() && !m_password.isEmpty();
    return result == rc(21) || result == RC_DriverMissing || (result == RC_AccessDenied && credentials);
}

bool CRedfishLib::renewSession()
{
    m_client.Reset();
    if (login() != 0) {
        KAV_LOG_ERROR(QStringLiteral("Unable to login to Kelo"));
        return false;
    }
    return true;
}

void CRedfishLib::abandonSession()
{
    m_client.AbandonSession();
}

RetCode CRedfishLib::executeRedfishCallOnce(const QString& operation, const QString& uri, const QString& body,
                                            QByteArray& response)
{
    KAV_LOG_INFO(QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2").arg(operation, uri));
    RetCode result;
    bool redfishVerb = true;
    m_lastClientCode = 0;
    m_downloadStopped = false;
    m_downloadUnmended = false;
    if (operation.compare(QLatin1String(RESTGET), Qt::CaseInsensitive) == 0) {
        result = executeGet(uri);
    } else if (operation.compare(QLatin1String(RESTPOST), Qt::CaseInsensitive) == 0) {
        result = executeUpdate(QStringLiteral("POST"), uri, body);
    } else if (operation.compare(QLatin1String(RESTPATCH), Qt::CaseInsensitive) == 0) {
        result = executeUpdate(QStringLiteral("PATCH"), uri, body);
    } else if (operation.compare(QLatin1String(RESTPUT), Qt::CaseInsensitive) == 0) {
        result = executeUpdate(QStringLiteral("PUT"), uri, body);
    } else if (operation.compare(QLatin1String(RESTDELETE), Qt::CaseInsensitive) == 0) {
        result = executeDelete(uri);
    } else if (operation.compare(QLatin1String(RESTDOWNLOADCOMP), Qt::CaseInsensitive) == 0) {
        redfishVerb = false;
        result = executeDownloadComp(uri, body);
    } else if (operation.compare(QLatin1String(RESTGOOEY), Qt::CaseInsensitive) == 0) {
        redfishVerb = false;
        result = executeBlobOperation(uri, response);
    } else {
        KAV_LOG_ERROR(QStringLiteral("The provided operation does not correspond to any of the existing calls"));
        return RC_Failure;
    }
    if (!redfishVerb)
        return result;

    // Only a status that this call's reply carried is mapped; a call that
    // got no reply keeps the library's result.
    const bool freshStatus = m_lastClientCode == redfish::RF_OK || m_lastClientCode == redfish::RF_HTTP_ERROR_STATUS;
    if (freshStatus) {
        response = untilZero(QByteArray::fromStdString(m_response.body));
        result = validateOutput(operation, m_response.status, response);
    } else {
        response.clear();
    }

    return result;
}

RetCode CRedfishLib::executeUpdateGZip(const QString& uri, const char* data, int length, bool provider)
{
    norvsrv::HttpHeaders headers;
    headers.AddHeader(kProviderHeader, provider ? kProviderOn : kProviderOff, true);
    headers.AddHeader("Content-Encoding", "gzip", true);
    headers.AddHeader("Content-Type", "application/json", true);
    const QByteArray u = uri.toUtf8();
    m_response.Reset();
    m_lastClientCode = m_client.Transaction("PUT", u.constData(), &headers, data,
                                            length > 0 ? static_cast<size_t>(length) : 0, &m_response);
    if (m_lastClientCode != 0) {
        KAV_LOG_ERROR(QStringLiteral("Error value from Transaction is : %1 and error name is is %2")
                          .arg(m_lastClientCode)
                          .arg(QLatin1String(redfish::GetErrorMessage(m_lastClientCode))));
        if (m_client.lastResult() == redfish::RF_HTTP_ERROR_STATUS) {
            KAV_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
            KAV_LOG_INFO(
                QStringLiteral("HTTP status output is: %1").arg(QString::fromStdString(m_response.statusText)));
        }
        return convertLibnorvsrvRedfishCodeToRetCode(m_lastClientCode);
    }
    return validateOutput(QLatin1String(RESTPUT), m_response.status,
                          untilZero(QByteArray::fromStdString(m_response.body)));
}

template <class F> bool CRedfishLib::onNode(F&& f)
{
    CChannelLease lease;
    KNAL::Channel* channel = lease.channel();
    if (!channel)
        return false;
    f(*channel);
    lease.dropIfFailed();
    return true;
}

bool CRedfishLib::getKeloSecurityState(QString& state)
{
    int security = 0;
    onNode([&](KNAL::Channel& channel) { security = Kelo::GetSecurityState(&channel); });
    switch (security) {
    case 3:
        state = QStringLiteral("Production");
        KAV_LOG_INFO(QStringLiteral("Kelo is in Production mode"));
        break;
    case 4:
        state = QStringLiteral("High Security");
        KAV_LOG_INFO(QStringLiteral("Kelo is in High Security mode"));
        break;
    case 5:
        state = QStringLiteral("FIPS");
        KAV_LOG_INFO(QStringLiteral("Kelo is in FIPS mode"));
        break;
    case 6:
        state = QStringLiteral("CNSA");
        KAV_LOG_INFO(QStringLiteral("Kelo is in CNSA mode"));
        break;
    default:
        KAV_LOG_INFO(QStringLiteral("Security State in Kelo is unknown"));
        break;
    }
    return state.isEmpty();
}

bool CRedfishLib::getKeloFirmwareVersion(int& generation, float& version)
{
    QString text;
    onNode([&](KNAL::Channel& channel) { text = QString::fromStdString(Kelo::GetFirmwareVersionString(&channel)); });
    if (text.isEmpty())
        return true;
    QRegExp re(QLatin1String(REGEX_REDFISH_KELO_VERSION), Qt::CaseSensitive);
    if (re.indexIn(text) < 0) {
        KAV_LOG_INFO(QStringLiteral("Unable to get firmwareversion"));
        return true;
    }
    version = re.cap(2).toFloat();
    generation = re.cap(1).toInt();
    return false;
}

int CRedfishLib::getTPMState()
{
    return norvsrv::System::IsTPMEnabled() ? 0 : 1;
}

// --- BLOB-store verb ---------------------------------------------------------

bool CRedfishLib::getParameters(const QString& arguments, QString& ns, QString& key, QString& file)
{
    ns.clear();
    key.clear();
    file.clear();
    const QStringList words = arguments.split(QLatin1Char(' '));
    // Markers are whole words, so a key or file name that merely contains
    // "-f" or "-key" is never taken for one.
    for (int i = 0; i < words.size(); ++i) {
        if (isKeyMarker(words[i]) && i + 1 < words.size())
            key = words[++i];
        if (isNamespaceMarker(words[i]) && i + 1 < words.size())
            ns = words[++i];
        if (isFileMarker(words[i]) && i + 1 < words.size())
            file = words[++i];
    }
    if (ns.isEmpty())
        return false;
    if (hasWordPair(words, "--list", "--namespace"))
        return true;
    return !key.isEmpty() && (hasWordPair(words, "--delete", "--key") || !file.isEmpty());
}

RetCode CRedfishLib::executeBlobOperation(const QString& arguments, QByteArray& response)
{
    const auto run = [&](KNAL::Channel& channel) {
        const QStringList words = arguments.split(QLatin1Char(' '));
        if (KnalPing(channel.handle) != KNAL_OK) {
            KAV_LOG_ERROR(QStringLiteral("Can't communicate with Kelo."));
        } else if (hasWordPair(words, "--list", "--namespace")) {
            return executeListingBlobNamespace(channel, arguments, response) ? RC_Failure : RC_NoError;
        } else if (hasWordPair(words, "--delete", "--key")) {
            return executeDeleteBlobNamespace(channel, arguments) ? RC_Failure : RC_NoError;
        } else if (hasWordPair(words, "--read", "--key")) {
            return executeReadingFromBlob(channel, arguments) ? RC_Failure : RC_NoError;
        } else if (hasWordPair(words, "--write", "--key")) {
            return executeWritingToBlob(channel, arguments) ? RC_Failure : RC_NoError;
        } else {
            KAV_LOG_ERROR(QStringLiteral("%1 is not a valid Blob operation, could not perform.").arg(arguments));
        }
        return RC_Failure;
    };
    RetCode result = RC_Failure;
    if (!onNode([&](KNAL::Channel& channel) { result = run(channel); }))
        KAV_LOG_ERROR(QStringLiteral("Can't create channel for."));
    return result;
}

bool CRedfishLib::executeListingBlobNamespace(KNAL::Channel& channel, const QString& arguments, QByteArray& response)
{
    QString ns, key, file;
    if (!getParameters(arguments, ns, key, file))
        return true;
    std::vector<std::string> names;
    const QByteArray n = ns.toUtf8();
    const uint32_t status = Kelo::BLOB::List(&channel, n.constData(), names);
    if (status == 0) {
        for (const std::string& name : names) {
            response.append(name.data(), static_cast<int>(name.size()));
            response.append('\n');
        }
        return false;
    }
    if (status == 2) {
        KAV_LOG_ERROR(QStringLiteral("Invalid namespace: %1").arg(ns));
    } else if (status == kBlobTransportFailure) {
        KAV_LOG_ERROR(QStringLiteral("SMIF error during BLOB operation"));
    } else {
        KAV_LOG_ERROR(QStringLiteral("Can't list namespace: %1").arg(ns));
        KAV_LOG_ERROR(QStringLiteral("BLOB Store error code = %1").arg(blobStatusText(status)));
    }
    return true;
}

bool CRedfishLib::executeDeleteBlobNamespace(KNAL::Channel& channel, const QString& arguments)
{
    QString ns, key, file;
    if (!getParameters(arguments, ns, key, file))
        return true;
    const QByteArray n = ns.toUtf8();
    const QByteArray k = key.toUtf8();
    const uint32_t status = Kelo::BLOB::Delete(&channel, n.constData(), k.constData());
    if (status == 0) {
        KAV_LOG_INFO(QStringLiteral("Name %1 deleted from %2").arg(key, ns));
        return false;
    }
    if (status == 2)
        KAV_LOG_ERROR(QStringLiteral("Invalid namespace: %1").arg(ns));
    else if (status == kBlobTransportFailure)
        KAV_LOG_ERROR(QStringLiteral("SMIF error during BLOB operation"));
    else
        KAV_LOG_ERROR(QStringLiteral("BLOB Store error code = %1").arg(blobStatusText(status)));
    return true;
}

bool CRedfishLib::executeReadingFromBlob(KNAL::Channel& channel, const QString& arguments)
{
    QString ns, key, file;
    if (!getParameters(arguments, ns, key, file) || file.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return true;
    }
    QString why;
    if (!isAllowedDestination(file, &why)) {
        KAV_LOG_ERROR(QStringLiteral("Refusing to write %1: %2").arg(file, why));
        return true;
    }
    std::vector<uint8_t> data;
    const QByteArray n = ns.toUtf8();
    const QByteArray k = key.toUtf8();
    const uint32_t status = Kelo::BLOB::Read(&channel, n.constData(), k.constData(), data);
    if (status != 0) {
        KAV_LOG_ERROR(QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key, blobStatusText(status)));
        return true;
    }
    // Whole or not at all: a failed write leaves no partial file behind.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)
        || (!data.empty()
            && out.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()))
                != static_cast<qint64>(data.size()))
        || !out.commit()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to write to file"));
        return true;
    }
    return false;
}

int CRedfishLib::executeWritingToBlob(KNAL::Channel& channel, const QString& arguments)
{
    QString ns, key, file;
    if (!getParameters(arguments, ns, key, file) || file.isEmpty())
        return 1;
    // The file is read before the create, which replaces a BLOB of that key:
    // an unreadable file must neither pass for an empty one nor cost the
    // BLOB already stored under the key.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read file %1").arg(file));
        return 1;
    }
    const QByteArray data = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read file %1").arg(file));
        return 1;
    }
    in.close();
    const QByteArray n = ns.toUtf8();
    const QByteArray k = key.toUtf8();
    uint32_t status = Kelo::BLOB::Create(&channel, n.constData(), k.constData());
    if (status != 0) {
        KAV_LOG_ERROR(QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key, blobStatusText(status)));
        return 1;
    }
    status = Kelo::BLOB::Write(&channel, n.constData(), k.constData(),
                               reinterpret_cast<const uint8_t*>(data.constData()), static_cast<uint32_t>(data.size()));
    if (status != 0) {
        KAV_LOG_ERROR(QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key, blobStatusText(status)));
        return 1;
    }
    return 0;
}
