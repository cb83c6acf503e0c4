// CNORVDAKAdapter: construction, the launch of the update manager with its
// progress watcher, the argument list, the TPM handling and the three runs.
#include "norvdakadapter.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

#include "constants.h"
#include "dakgranularupdate.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter_p.h"
#include "risadapter.h"
#include "risinterface.h"
#include "securityutilitylinux.h"
#include "stagingdirectory.h"
#include "sysroot.h"

using namespace KavConst;

namespace {

const int kDeployTimeoutMs = 21600000;
const int kOfflineDeployTimeoutMs = 3600000;
const int kVerifyTimeoutMs = 3600000;
const int kWatcherPauseMs = 30000;

int scaled(int ms)
{
    return static_cast<int>(CSysRoot::scaledMs(ms));
}

int runBound(int ms)
{
    return static_cast<int>(CSysRoot::scaledRunMs(ms));
}

} // namespace

namespace dakadapter {

void trace(const char* operation)
{
    KAV_LOG_INFO(QStringLiteral("In CNORVDAKAdapter::%1():%2\n").arg(QLatin1String(operation), QString()));
}

void wipeText(QString& text)
{
    if (!text.isEmpty() && text.isDetached())
        CGlobal::wipeMemory(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

QString text(const HSharedPtr& object, const QString& member, bool* present)
{
    bool ok = false;
    const QString value = object ? object->gs(member, ok) : QString();
    if (present)
        *present = ok;
    return ok ? value : QString();
}

bool reportBool(const HSharedPtr& object, const QString& member)
{
    const QString value = text(object, member).trimmed();
    return !(value.isEmpty() || value == QLatin1String("0")
             || value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

HIntentList objects(const HSharedPtr& parent, const QString& member)
{
    if (!parent)
        return HIntentList();
    bool ok = false;
    const HIntentList list = parent->ghl(member, ok);
    if (ok)
        return list;
    const HSharedPtr single = parent->gh(member, ok);
    return ok && single ? HIntentList {single} : HIntentList();
}

} // namespace dakadapter

using dakadapter::trace;

CNORVDAKAdapter::CNORVDAKAdapter(const QString& dakDir, const QString& sourcePath, CRISInterface& recordsView,
                                 CRISAdapter& restAdapter, bool offline, bool debranded)
    : m_sourcepath(sourcePath)
    , m_dakdir(dakDir)
    , m_risinterface(recordsView)
    , m_risadapter(restAdapter)
    , m_offline(offline)
    , m_debranded(debranded)
{
    if (m_debranded) {
        m_expectedfiles << QLatin1String(KELOCFGNAME) << QLatin1String(NORVDAKBINARY_DEBRANDED)
                        << QLatin1String(KELOCFGDLLNAME) << QStringLiteral("dak_service_x64")
                        << QLatin1String(GATHERLOGS_SCRIPT) << QStringLiteral("kelorest")
                        << QStringLiteral("kelorest_knal.so") << QStringLiteral("redfish.conf");
    } else {
        m_expectedfiles << QLatin1String(KELOCFGNAME) << QLatin1String(NORVDAKBINARY)
                        << QLatin1String(KELOCFGDLLNAME) << QStringLiteral("norvdak_service_x64")
                        << QLatin1String(GATHERLOGS_SCRIPT);
    }
}

CNORVDAKAdapter::~CNORVDAKAdapter() = default;

QString CNORVDAKAdapter::programPath() const
{
    const QString folder = m_dakdir + QStringLiteral("/x64");
    return QDir(folder).absoluteFilePath(QLatin1String(m_debranded ? NORVDAKBINARY_DEBRANDED : NORVDAKBINARY));
}

bool CNORVDAKAdapter::programUsable() const
{
    QString reason;
    const QString folder = m_dakdir + QStringLiteral("/x64");
    if (!CStagingDirectory::check(m_dakdir, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("Not running the update manager: %1 (directory %2)").arg(reason, m_dakdir));
        return false;
    }
    if (!CStagingDirectory::check(folder, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("Not running the update manager: %1 (folder %2)").arg(reason, folder));
        return false;
    }
    const QString program = programPath();
    if (!CGlobal::isOwnPrivateFile(program, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("Not running the update manager: %1 (program %2)").arg(reason, program));
        return false;
    }
    return true;
}

bool CNORVDAKAdapter::filesVerified(const QString& folder)
{
    CSecurityUtilityLinux security;
    if (security.verifyNORVDAKFiles(folder) == 0)
        return true;
    KAV_LOG_ERROR(QStringLiteral("DAK is not run: its files in %1 failed their signature check").arg(folder));
    return false;
}

bool CNORVDAKAdapter::launchVerified() const
{
    if (!filesVerified(m_dakdir))
        return false;
    // The aggregated list names the newer build's programs only: an older
    // build's program beside it would run unchecked.
    if (!m_debranded && QFileInfo::exists(QDir(m_dakdir).absoluteFilePath(QStringLiteral("dak_aggr_linux64.hash")))) {
        KAV_LOG_ERROR(QStringLiteral("DAK is not run: the signed list in %1 does not cover %2").arg(m_dakdir, programPath()));
        return false;
    }
    return true;
}

int CNORVDAKAdapter::validateCommandResponse(int exitCode)
{
    trace("validateCommandResponse");
    switch (exitCode) {
    case 0: return 2;
    case 1: return 3;
    case 3: return 4;
    case 255:
    case -1: return 5;
    case 254:
    case -2: return 6;
    case 253:
    case -3: return 7;
    default: return 1;
    }
}

QString CNORVDAKAdapter::convertToRISNodeStatus(int exitCode)
{
    trace("convertToRISNodeStatus");
    switch (exitCode) {
    case 0: return QStringLiteral("Success");
    case 1: return QStringLiteral("SuccessRebootRequired");
    case 3: return QStringLiteral("UptoDate");
    case 255:
    case -1: return QStringLiteral("GeneralFailure");
    case 254:
    case -2: return QStringLiteral("BadParameter");
    case 253:
    case -3: return QStringLiteral("FailedToRunComponent");
    case 252:
    case -4: return QStringLiteral("CommandFailed");
    default: return QStringLiteral("Unknown");
    }
}

int CNORVDAKAdapter::runNORVDAK(QStringList& args, int timeoutMs, const QString& standardInput, const QString& root)
{
    return launch(args, timeoutMs, standardInput, root, false);
}

int CNORVDAKAdapter::launch(QStringList& args, int timeoutMs, const QString& standardInput, const QString& root,
                            bool deploy)
{
    trace("runNORVDAK");
    const QString folder = QDir(m_dakdir + QStringLiteral("/x64")).absolutePath();
    const QString program = programPath();
    KAV_LOG_INFO(QStringLiteral("In runNORVDAK(); programName=%1 argList=%2").arg(program, args.join(QLatin1Char(' '))));
    if (!programUsable() || !launchVerified())
        return 1;

    std::unique_ptr<CDakGranularUpdate> watcher(
        new CDakGranularUpdate(CDakGranularUpdate::executionDetailsNames(), m_risinterface));

    // The update manager may outlive this process (killed, or ended by its
    // own self-update): it is recorded while it runs, so that no later run
    // takes its install for one cut short. The records are written before
    // the watcher starts: only one thread uses them at a time.
    qint64 launched = 0;
    const auto started = [&](qint64 pid) {
        launched = pid;
        CGlobal::recordLaunchedProcess(CGlobal::UpdateManagerProgram, pid, program);
        if (deploy && m_risinterface.setInteger(QLatin1String(NORVTOOLS_NS), QStringLiteral("NORVDAKPID"), static_cast<int>(pid))
                != RC_NoError)
            KAV_LOG_ERROR(QStringLiteral("Could not record the update manager's process id %1 in NORVDAKPID").arg(pid));
        watcher->start(QThread::InheritPriority);
    };

    QByteArray input = standardInput.toUtf8();
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    const bool ended = CGlobal::runProcess(folder, program, args, input, out, err, exitCode, timeoutMs, root,
                                           m_debranded, started);
    CGlobal::wipeMemory(input.data(), static_cast<std::size_t>(input.size()));
    const int result = ended ? validateCommandResponse(exitCode) : 1;

    watcher->StopFileWatcher();
    CGlobal::sleep(scaled(kWatcherPauseMs));
    watcher->wait();
    watcher.reset();
    if (launched > 0) {
        // Ended (or killed at its time-out) under this process's eyes.
        CGlobal::forgetLaunchedProcess(CGlobal::UpdateManagerProgram, launched);
        if (deploy)
            m_risinterface.setInteger(QLatin1String(NORVTOOLS_NS), QStringLiteral("NORVDAKPID"), 0);
    }

    KAV_LOG_INFO(QStringLiteral("output = [%1] error = [%2]")
                     .arg(QString::fromUtf8(out.constData()), QString::fromUtf8(err.constData())));
    return result;
}

void CNORVDAKAdapter::getCommandArgList(QStringList& args, const QString& inputFile, const QString& runKind)
{
    if (runKind == QLatin1String("Stage"))
        args << QLatin1String(NORVDAK_OVERRIDE_DB);
    if (runKind == QLatin1String("Deploy")
        && m_risinterface.getBool(QLatin1String(NORVTOOLS_SETTINGS_NS), QStringLiteral("IgnoreWarnings")))
        args << QLatin1String(NORVDAK_IGNORE_WARN);
    args << QLatin1String(NORVDAK_INPUT_FILE_ENC) << inputFile;
}

void CNORVDAKAdapter::updateTPMFlag(QStringList& args, QString& input)
{
    if (m_risadapter.tpmCheck() != 0)
        return;
    KAV_LOG_INFO(QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK version %1 ").arg(m_dakversion), 7);
    if (m_dakversion == QLatin1String("7.4")) {
        args << QLatin1String(NORVDAK_TPMBYPASS);
        return;
    }
    if (m_dakversion == QLatin1String("7.5")) {
        args << QLatin1String(NORVDAK_IGNORETPM);
        return;
    }
    KAV_LOG_INFO(QStringLiteral("Added TPMBYPASS=YES in the inputfile"));
    input.append(QStringLiteral("TPMBYPASS=YES\n"));
}

bool CNORVDAKAdapter::writeInputFile(const QString& runKind, const QString& path, QString& input, QString& key)
{
    input.append(prepareInputFileContents(runKind));
    if (m_inputRefused) {
        dakadapter::wipeText(input);
        return false;
    }
    createEncryptedInputFile(input, path, key);
    dakadapter::wipeText(input);
    return true;
}

int CNORVDAKAdapter::install()
{
    trace("install");
    if (!programUsable())
        return 1;
    QStringList args;
    QString input;
    QString key;
    const QString file = QDir(m_dakdir).absoluteFilePath(QLatin1String(NORVDAK_INPUT_FILENAME_DEPLOY));
    CGlobal::deleteFile(file);
    const QString requestor = m_risinterface.getString(QLatin1String(NORVTOOLS_NS), QStringLiteral("OperationRequestor"));
    const bool tpmByPass = m_risinterface.getBool(QLatin1String(NORVTOOLS_SETTINGS_NS), QStringLiteral("TpmByPassFlag"));
    if (tpmByPass || requestor.compare(QLatin1String("NorvCyndra"), Qt::CaseInsensitive) == 0)
        updateTPMFlag(args, input);
    int result = 6;
    if (writeInputFile(QStringLiteral("Deploy"), file, input, key)) {
        getCommandArgList(args, file, QStringLiteral("Deploy"));
        result = launch(args, runBound(m_offline ? kOfflineDeployTimeoutMs : kDeployTimeoutMs), key, QString(), true);
    }
    dakadapter::wipeText(key);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK completed return code : %1").arg(result), 7);
    return result;
}

int CNORVDAKAdapter::stage(HIntentList& components, bool& selfUpdateFound, QString& selfUpdateFile, int timeoutMs)
{
    trace("stage");
    if (!programUsable())
        return 1;
    QStringList args;
    QString input;
    QString key;
    updateTPMFlag(args, input);
    const QString file = QDir(m_dakdir).absoluteFilePath(QLatin1String(NORVDAK_INPUT_FILENAME_STAGE));
    int result = 6;
    if (writeInputFile(QStringLiteral("Stage"), file, input, key)) {
        getCommandArgList(args, file, QStringLiteral("Stage"));
        result = runNORVDAK(args, timeoutMs, key, m_sourcepath);
    }
    dakadapter::wipeText(key);
    if (result == 2 || result == 3 || result == 4) {
        bool noComponents = false;
        if (readComponentsfromXML(components, selfUpdateFound, selfUpdateFile, noComponents, false) == 1)
            result = 5;
    }
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK return code while stage is : %1").arg(result), 7);
    return result;
}

int CNORVDAKAdapter::verify(HIntentList& components)
{
    trace("verify");
    if (!programUsable()) {
        components.clear();
        return 1;
    }
    const QString file = QDir(m_dakdir).absoluteFilePath(QLatin1String(NORVDAK_INPUT_FILENAME_VERIFY));
    if (!CGlobal::deleteFile(file))
        KAV_LOG_INFO(QStringLiteral(" Unable to remove inputfile "));
    const QFileInfoList reports = QDir(m_dakdir).entryInfoList(
        QStringList {QStringLiteral("*DAK_Combined_Report*")},
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : reports) {
        const QString name = entry.fileName();
        KAV_LOG_INFO(QStringLiteral(" combined report files : %1 ").arg(name));
        // A link is removed itself, never what it points to.
        if (entry.isSymLink() || name.contains(QLatin1String("xml"), Qt::CaseInsensitive)
            || name.contains(QLatin1String("csv"), Qt::CaseInsensitive)) {
            KAV_LOG_INFO(QFile::remove(entry.absoluteFilePath()) ? QStringLiteral("combinedreport file is removed")
                                                                  : QStringLiteral(" not able to remove combinedreport"));
        } else {
            KAV_LOG_INFO(CGlobal::removeFolder(entry.absoluteFilePath())
                             ? QStringLiteral("combinedreport folder is removed")
                             : QStringLiteral(" not able to remove combinedreport folder"));
        }
    }
    QStringList args;
    QString input;
    QString key;
    updateTPMFlag(args, input);
    int result = 6;
    if (writeInputFile(QStringLiteral("Verify"), file, input, key)) {
        getCommandArgList(args, file, QStringLiteral("Verify"));
        result = runNORVDAK(args, scaled(kVerifyTimeoutMs), key, QString());
    }
    dakadapter::wipeText(key);
    HIntentList local;
    if (result == 2 || result == 3 || result == 4) {
        bool selfUpdate = false;
        QString selfUpdateFile;
        bool noComponents = false;
        if (readComponentsfromXML(local, selfUpdate, selfUpdateFile, noComponents, true) == 1)
            result = 5;
        else
            result = noComponents ? 0 : 73;
    }
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK return code while verify is : %1").arg(result), 7);
    components = local;
    return result;
}
