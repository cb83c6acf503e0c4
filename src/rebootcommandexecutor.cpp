// CRebootCommandExecutor: the activation gate, the reboot options and the
// reboot request through esxcli.
#include "rebootcommandexecutor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risinterface.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kBootFormat = QStringLiteral("yyyyMMddhhmmss");

// One line of standard input, read unbuffered so nothing beyond it is taken.
QString readAnswerLine()
{
    QByteArray line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        line += c;
    return QString::fromLocal8Bit(line);
}

QString shownCommand(const QStringList& args, const QString& target)
{
    QStringList parts {QStringLiteral("esxcli")};
    for (const QString& a : args)
        parts << (a.contains(QLatin1Char(' ')) || a.isEmpty() || a.contains(QLatin1Char('"'))
                      ? QLatin1Char('"') + a + QLatin1Char('"')
                      : a);
    if (!target.isEmpty())
        parts << target;
    return parts.join(QLatin1Char(' '));
}

} // namespace

CRebootCommandExecutor::CRebootCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool check,
                                               bool keepState)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_check(check)
    , m_keepState(keepState)
{ }

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"));
    if (requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0 && m_keepState) {
        m_statusTracking = false;
        return true;
    }
    if (!m_statusTracking)
        return true;

    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString stored = mp_risInterface->getString(kOwn, QStringLiteral("LastBootUptime"));
    if (state.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) != 0) {
        printUserMessage(QStringLiteral("Current deploy status is %1. Activation cannot be performed.\n").arg(state),
                         true, true, MSG_INFO, 0);
        return false;
    }
    const QDateTime deployBoot = QDateTime::fromString(stored, kBootFormat);
    QDateTime currentBoot;
    if (!CGlobal::getLastBootTime(currentBoot)) {
        KAV_LOG_ERROR(QStringLiteral("The host's boot time is unknown; the reboot since the deployment is not checked"));
        return true;
    }
    // Without a valid stored boot time no reboot can be claimed.
    if (!deployBoot.isValid()) {
        KAV_LOG_WARN(QStringLiteral("LastBootUptime \"%1\" is not a boot time; the reboot since the deployment is "
                                    "not checked")
                         .arg(stored));
        return true;
    }
    if (deployBoot.addSecs(5) < currentBoot) {
        printUserMessage(QStringLiteral("Reboot detected. Use -verify command to move the state to activated\n"), true,
                         true, MSG_INFO, 7);
        return false;
    }
    return true;
}

RetCode CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    mp_risInterface->syncFromRIS(true, false, false, true);

    const HSharedPtr options = mp_risInterface->getHIntent(kSettings, QStringLiteral("RebootOptions"));
    bool ok = false;
    const QString action = options ? options->gs(QStringLiteral("Action"), ok) : QString();
    m_statusTracking = !m_keepState;

    const QStringList proceeding {QStringLiteral("Always"), QStringLiteral("IfNeeded"), QStringLiteral("Yes"),
                                  QStringLiteral("No")};
    if (!options || !proceeding.contains(action)) {
        printUserMessage(QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot\n"),
                         true, true, MSG_ERROR, 0);
        return RC_Failure;
    }

    if (m_check && !m_isAutoMode) {
        printUserMessage(QStringLiteral("Ready to activate\nneed to reboot the server\nproceed with reboot?[yes/no]:"),
                         true, false, MSG_INFO, 0);
        if (!readAnswerLine().contains(QLatin1String("yes"), Qt::CaseInsensitive)) {
            printUserMessage(QStringLiteral("Activate aborted\n"), true, true, MSG_ERROR, 0);
            return RC_Failure;
        }
    }

    // An absent delay is no delay; a negative one is refused before anything
    // is recorded.
    qlonglong delay = 0;
    if (options->hasMember(QStringLiteral("DelaySeconds")))
        delay = options->gll(QStringLiteral("DelaySeconds"), ok);
    if (delay < 0 || delay > 0xFFFFFFFFLL) {
        printUserMessage(QStringLiteral("Reboot delay of %1 seconds is not valid; no reboot was requested\n").arg(delay),
                         true, true, MSG_ERROR, 0);
        return RC_Failure;
    }

    if (m_statusTracking) {
        const RetCode written = setStatusAndMessageID(QStringLiteral("Activating"), RC_Success);
        if (written != RC_NoError)
            return written;
    }

    if (CGlobal::gp_logger) {
        CGlobal::gp_logger->postEventLog(QStringLiteral("KAV is requesting system reboot"), 0, QString(), false, 3, 1);
        CGlobal::gp_logger->postLogsToZEB();
    }

    const QString message = options->gs(QStringLiteral("RebootMessage"), ok);
    if (rebootServer(ok ? message : QString(), static_cast<unsigned int>(delay))) {
        printUserMessage(QStringLiteral("System is going to be rebooted in %1 seconds\n").arg(delay), true, true,
                         MSG_INFO, 0);
        return RC_Success;
    }
    if (m_statusTracking) {
        const RetCode written = setStatusAndMessageID(QStringLiteral("ActivateFailed"), RC_RebootError);
        if (written != RC_NoError)
            return written;
    }
    printUserMessage(QStringLiteral("Reboot Failed\n"), true, true, MSG_ERROR, 0);
    return RC_RebootError;
}

bool CRebootCommandExecutor::rebootServer(const QString& message, unsigned int delaySeconds)
{
    setGranularMessage(RC_RebootingSystem, QString(), true);
    return rebootEsxiServer(message, delaySeconds);
}

int CRebootCommandExecutor::runEsxcli(const QStringList& args, const QString& stagingDir, const QString& fileName,
                                      QString& output, QString& shown)
{
    // The output files go only into a staging directory that passes the check.
    QString reason;
    const bool toFile = CStagingDirectory::check(stagingDir, &reason);
    const QString target = toFile ? QDir(CSysRoot::path(stagingDir)).absoluteFilePath(fileName) : QString();
    if (!toFile)
        KAV_LOG_ERROR(QStringLiteral("The output of esxcli goes to the log only: the staging directory %1: %2")
                          .arg(stagingDir, reason));
    shown = shownCommand(args, target);

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (toFile)
        process.setStandardOutputFile(target, QIODevice::Truncate);
    process.start(QStringLiteral("esxcli"), args);
    if (!process.waitForStarted(30000))
        return -1;
    process.waitForFinished(-1);
    if (toFile) {
        QFile file(target);
        output = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    } else {
        output = QString::fromUtf8(process.readAll());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool CRebootCommandExecutor::rebootEsxiServer(const QString& message, unsigned int delaySeconds)
{
    const QString stagingDir = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    const QStringList args {QStringLiteral("system"), QStringLiteral("shutdown"), QStringLiteral("reboot"),
                            QStringLiteral("-d"),     QString::number(delaySeconds),
                            QStringLiteral("-r"),     message};
    QString output;
    QString shown;
    const int status = runEsxcli(args, stagingDir, QStringLiteral("kavsystemreboot.log"), output, shown);
    KAV_LOG_INFO(QStringLiteral("Rebooting the system using command (%1)").arg(shown));
    if (status == 0)
        return true;
    KAV_LOG_ERROR(QStringLiteral("Rebooting the system using command (%1) failed").arg(shown));
    KAV_LOG_INFO(QStringLiteral("Console log content for the command is : [%1]").arg(output));

    const QStringList query {QStringLiteral("system"), QStringLiteral("maintenanceMode"), QStringLiteral("get")};
    runEsxcli(query, stagingDir, QStringLiteral("kavmaintenancemode.log"), output, shown);
    KAV_LOG_INFO(QStringLiteral("Console log content for the command (%1) is : %2").arg(shown, output));
    if (output.contains(QLatin1String("Disabled"), Qt::CaseInsensitive)) {
        mp_risInterface->setString(kSettings, QStringLiteral("MessageID"),
                                   convertRetCodeToMessageID(RC_SystemNotInMaintenanceMode));
        if (mp_risInterface->syncNorvToolstoOS(true, false) != RC_NoError)
            KAV_LOG_ERROR(QStringLiteral("Failed to patch Maintenance mode information to QX"));
    }
    return false;
}
