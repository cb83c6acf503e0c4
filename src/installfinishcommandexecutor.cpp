#include "installfinishcommandexecutor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <utility>

#include <sys/stat.h>

#include "constants.h"
#include "global.h"
#include "importconfigcommandexecutor.h"
#include "installcommandexecutor.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "norvtoolsapplication.h"
#include "norvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const char* const kBackupSettings = "/usr/local/kav/kav_cfg_bkp.dat";
const char* const kUserSettings = "/usr/local/kav/kav_cfg.dat";
const char* const kRecoveryMarker = "/usr/local/kav/kav_recovery.dat";
const int kWaitLimitMs = 21600000;
const int kOfflineWaitLimitMs = 3600000;
const int kPollMs = 10000;
const int kQueuedMode = 85;
const int kChattrTimeoutMs = 60000;

// Notes which marker the provider was registered for: one installation
// resets the records once, however often its settings import must be tried.
const char* const kRegisteredNote = "kav_recovery_registered.dat";

bool is(const QString& word, const char* expected)
{
    return word.compare(QLatin1String(expected), Qt::CaseInsensitive) == 0;
}

QString registeredNotePath()
{
    return CSysRoot::path(QLatin1String(KavConst::EngineTmpDir)) + QLatin1Char('/') + QLatin1String(kRegisteredNote);
}

// The marker as this file: a marker written anew by another installation
// differs.
QByteArray markerIdentity(const QString& marker)
{
    struct stat st;
    if (::lstat(QFile::encodeName(marker).constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':'
        + QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec)) + ' '
        + QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_nsec)) + ' '
        + QByteArray::number(static_cast<qlonglong>(st.st_size));
}

bool registeredForMarker(const QString& marker)
{
    const QString note = registeredNotePath();
    QFile file(note);
    if (!CGlobal::isOwnPrivateFile(note) || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray identity = markerIdentity(marker);
    return !identity.isEmpty() && file.readAll().trimmed() == identity;
}

void noteRegistrationForMarker(const QString& marker)
{
    QString reason;
    if (!CGlobal::writePrivateFile(markerIdentity(marker) + '\n', registeredNotePath(), &reason))
        KAV_LOG_ERROR(QStringLiteral("Could not note the provider registration in %1 (%2); the next run registers again")
                          .arg(registeredNotePath(), reason));
}

} // namespace

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
    QSharedPointer<CCommandExecutor> reboot, QSharedPointer<CCommandExecutor> registerService,
    QSharedPointer<CCommandExecutor> verify, QSharedPointer<CCommandExecutor> registerProvider,
    QSharedPointer<CCommandExecutor> deploy, QString returnCodeText, bool installInitialization, bool deployReboot,
    bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_reboot(std::move(reboot))
    , m_registerService(std::move(registerService))
    , m_verify(std::move(verify))
    , m_registerProvider(std::move(registerProvider))
    , m_deploy(std::move(deploy))
    , m_returnCodeText(std::move(returnCodeText))
    , m_installInitialization(installInitialization)
    , m_deployReboot(deployReboot)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CInstallFinishCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    if (m_installInitialization && !performInstallInitialization())
        return RC_Failure;

    CRISInterface& records = *mp_risInterface;
    const int mode = records.checkUpdateMode();
    KAV_LOG_INFO(QStringLiteral("update mode is detected as : %1").arg(mode));
    if (mode == kQueuedMode)
        return static_cast<RetCode>(CNORVTOOLSApplication::deployFinishForTolvane(
            true, records, *mp_risAdapter, m_offlineEnvironment, m_returnCodeText));

    const QString state = records.getString(kSettings, QStringLiteral("RequestStatus"));
    if (is(state, "Installing")) {
        records.syncFromRIS(true, true, true, true);
        return waitForDAKAndFinalize();
    }
    if (is(state, "Staged") || is(state, "Scheduled")) {
        // Installers and the service's next tick read 1 here, whatever the
        // outcome.
        if (is(records.getString(kOwn, QStringLiteral("SelfUpdateStatus")), "InProgress")) {
            records.syncFromRIS(true, true, true, true);
            finalizeSelfUpdate();
            if (is(records.getString(kOwn, QStringLiteral("Mode")), "ondemand")) {
                if (m_deploy)
                    m_deploy->execute();
            } else {
                KAV_LOG_INFO(QStringLiteral("Mode is not ondemand; so exiting"));
            }
        }
        return RC_Failure;
    }
    return RC_NoError;
}

int CInstallFinishCommandExecutor::importSettingsFile(const QString& path, const QString& logLine)
{
    if (!QFileInfo::exists(path))
        return RC_NoError;
    KAV_LOG_INFO(logLine);
    return CNORVTOOLSApplication::importSettingsFromBackup(m_isAutoMode, *mp_risInterface, *mp_risAdapter,
                                                           m_offlineEnvironment, path, false);
}

bool CInstallFinishCommandExecutor::performInstallInitialization()
{
    KAV_LOG_INFO(QStringLiteral("Performing the initialization related to installation"));
    const QString marker = CSysRoot::path(QLatin1String(kRecoveryMarker));
    // Without the marker no installation waits for its initialisation: the
    // records and the settings files stay as they are.
    if (!QFileInfo::exists(marker)) {
        printUserMessage(QStringLiteral("Nothing to finish: %1 does not exist, no installation of KAV waits for its "
                                        "initialisation.")
                             .arg(QLatin1String(kRecoveryMarker)),
                         true, true, MSG_ERROR, 0);
        return false;
    }

    // The registration overwrites the records with their initial values; the
    // settings files then bring the settings back. A file whose import
    // failed is tried again later without resetting the records once more.
    int provider = RC_NoError;
    if (registeredForMarker(marker)) {
        KAV_LOG_INFO(QStringLiteral("KAV was registered for this installation already; the records are kept"));
    } else {
        provider = m_registerProvider ? m_registerProvider->execute() : RC_Failure;
        if (provider == RC_NoError)
            noteRegistrationForMarker(marker);
        else
            tellInitialisationFailure(QStringLiteral("The registration of KAV with Kelo failed; see the log. The next "
                                                     "command or service tick tries again."));
    }

    const QString backup = CSysRoot::path(QLatin1String(kBackupSettings));
    const QString user = CSysRoot::path(QLatin1String(kUserSettings));
    // The backup first: a value in both files ends with the user file's.
    const int backupResult = importSettingsFile(backup, QStringLiteral("Importing backup config"));
    const int userResult = importSettingsFile(user, QStringLiteral("Importing user config"));
    if (backupResult == RC_NoError && CGlobal::deleteFile(backup))
        KAV_LOG_INFO(QStringLiteral("Backup config file successfully deleted after import"));
    if (userResult == RC_NoError && CGlobal::deleteFile(user))
        KAV_LOG_INFO(QStringLiteral("User config file successfully deleted after import"));
    if (backupResult != RC_NoError)
        tellImportFailure(backup, QLatin1String(kBackupSettings));
    if (userResult != RC_NoError)
        tellImportFailure(user, QLatin1String(kUserSettings));

    if (provider == RC_NoError && backupResult == RC_NoError && userResult == RC_NoError
        && QFileInfo::exists(marker)) {
        KAV_LOG_INFO(QStringLiteral("Recovery file exists, removing it"));
        if (CGlobal::deleteFile(marker)) {
            KAV_LOG_INFO(QStringLiteral("Recovery file successfully deleted after initialisation"));
            CGlobal::deleteFile(registeredNotePath());
            return true;
        }
    }
    return false;
}

void CInstallFinishCommandExecutor::tellInitialisationFailure(const QString& text)
{
    // Shown also on the road that runs this command by itself before another
    // command: otherwise that command would end with 1 and no word of why.
    KAV_LOG_ERROR(text);
    if (!m_isSilent && !CGlobal::isAutoMode())
        CGlobal::printOnConsole(text, true);
}

void CInstallFinishCommandExecutor::tellImportFailure(const QString& path, const QString& shownPath)
{
    const QString why = CImportConfigCommandExecutor::refusalOf(*mp_risInterface, path);
    tellInitialisationFailure(
        QStringLiteral("The settings in %1 could not be imported%2. Fix the file or remove it; the next command or "
                       "service tick finishes the installation of KAV.")
            .arg(shownPath, why.isEmpty() ? QStringLiteral(" (see the log)") : QStringLiteral(": ") + why));
}

bool CInstallFinishCommandExecutor::isDAKProcess(qint64 pid)
{
    if (!CGlobal::isProcessRunning(pid))
        return false;
    QString program;
    if (!CGlobal::hasProcessTable()) {
        // No process table: the host's process list names the program.
        if (!CGlobal::processProgram(pid, program))
            return true; // alive and the host cannot tell: counts as running
        if (program.isEmpty())
            return false; // ended
    } else {
        QFile f(CSysRoot::processTable(QStringLiteral("/proc/%1/cmdline").arg(pid)));
        if (!f.open(QIODevice::ReadOnly))
            return true; // alive but not ours to read: counts as running
        const QByteArray args = f.readAll();
        if (args.isEmpty())
            return false; // ended, not yet reaped
        program = QFileInfo(QFile::decodeName(args.left(args.indexOf('\0')))).fileName();
    }
    if (program == QLatin1String(KavConst::NORVDAKBINARY) || program == QLatin1String(KavConst::NORVDAKBINARY_DEBRANDED))
        return true;
    for (const char* name : KavConst::DakServiceNames)
        if (program == QLatin1String(name))
            return true;
    KAV_LOG_INFO(QStringLiteral("Process %1 is %2, not the update manager").arg(pid).arg(program));
    return false;
}

RetCode CInstallFinishCommandExecutor::waitForDAKAndFinalize()
{
    CRISInterface& records = *mp_risInterface;
    const bool wasSelfUpdate = records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    const qint64 pid = records.getInteger(kOwn, QStringLiteral("NORVDAKPID"));
    const QString stagingDir = records.getString(kOwn, QStringLiteral("StagingDirectory"));
    const bool debranded = CNORVDAKAdapter::isDAKDebranded(CSysRoot::path(stagingDir));
    const qint64 limit = CSysRoot::scaledMs(m_offlineEnvironment ? kOfflineWaitLimitMs : kWaitLimitMs);

    RetCode result = RC_Failure;
    if (pid <= 0) {
        printUserMessage(QStringLiteral("Invalid DAK pid found"), true, true, MSG_ERROR, 0);
    } else {
        QElapsedTimer timer;
        timer.start();
        KAV_LOG_INFO(QStringLiteral("Check for DAK PID %1").arg(pid));
        if (isDAKProcess(pid))
            printUserMessage(QStringLiteral("Deployment in progress..."), true, false, MSG_INFO, 0);
        while (isDAKProcess(pid) && timer.elapsed() < limit) {
            KAV_LOG_INFO(QStringLiteral("Waiting for DAK to exit"));
            CNORVTOOLSApplication::timeToWait(kPollMs);
            printUserMessage(QStringLiteral("."), false, false, MSG_INFO, 0);
        }
        if (timer.elapsed() < limit) {
            KAV_LOG_INFO(QStringLiteral("DAK process finished"));
            removeStagingDirectoryLock();
            result = CInstallCommandExecutor::postDAKExecute(this, records, *mp_risAdapter, m_offlineEnvironment,
                                                             m_isAutoMode, m_deployReboot, m_registerService,
                                                             m_reboot, m_verify);
        } else {
            // The update manager is left running.
            result = CInstallCommandExecutor::updateDAKTimeOut(this, debranded);
        }
    }

    records.setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
    records.setInteger(kOwn, QStringLiteral("NORVDAKPID"), 0);
    const bool saveLogs = records.getBool(kSettings, QStringLiteral("SaveLogs"));
    const QString logsDir = records.getString(kOwn, QStringLiteral("StagingDirectory"));
    if (saveLogs && wasSelfUpdate) {
        QString archive;
        CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, true, CSysRoot::path(logsDir), archive, false,
                                    debranded);
    }
    return result;
}

void CInstallFinishCommandExecutor::removeStagingDirectoryLock()
{
    const QString folder = CSysRoot::path(CStagingDirectory::legacyPath());
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink()) {
        KAV_LOG_INFO(QStringLiteral("Old staging directory is not present"));
        return;
    }
    const QString line = QStringLiteral("%1 %2").arg(QStringLiteral("chattr -R -i "), folder);
    KAV_LOG_INFO(QStringLiteral("Removing the lock created on norvkav staging directory using %1").arg(line));
    // Run without a shell; a link in its place is not followed anywhere.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    const bool ran = !info.isSymLink() && info.isDir()
        && CGlobal::runProcess(QString(), QStringLiteral("chattr"),
                               QStringList {QStringLiteral("-R"), QStringLiteral("-i"), folder}, out, err, exitCode,
                               kChattrTimeoutMs);
    if (ran && exitCode == 0)
        KAV_LOG_INFO(QStringLiteral("norvkav staging directory lock successfully removed"));
    else
        KAV_LOG_INFO(QStringLiteral("Could not remove norvkav staging directory lock"));
}

void CInstallFinishCommandExecutor::finalizeSelfUpdate()
{
    CRISInterface& records = *mp_risInterface;
    if (records.checkUpdateMode() == kQueuedMode) {
        // The queued finish closes the self-update in this mode.
        KAV_LOG_INFO(QStringLiteral("KAV is in tolvane mode, not setting self-update flag to false"));
        return;
    }
    CNorvToolsSystemInventoryNS inventory;
    if (records.getNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space"));
    } else {
        bool number = false;
        const int code = m_returnCodeText.toInt(&number, 10);
        if (number && code == 1) {
            records.setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
            records.setString(kOwn, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
            updateKAVStatus(inventory, true);
        } else {
            updateKAVStatus(inventory, false);
            KAV_LOG_INFO(QStringLiteral("KAV installation failed"));
        }
        if (records.setNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
            printUserMessage(QStringLiteral("Failed to update deploy results"), true, true, MSG_INFO, 0);
            KAV_LOG_ERROR(QStringLiteral("Failed to update the KAV deployment result in System Inventory namespace"));
        }
    }

    records.setString(kOwn, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
    records.setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
    const QString name = records.getString(kOwn, QStringLiteral("KAVCompName"));
    const QString stagingDir = records.getString(kOwn, QStringLiteral("StagingDirectory"));
    if (name.isEmpty())
        return;
    QString problem;
    if (!CGlobal::isBareFileName(name)) {
        KAV_LOG_ERROR(QStringLiteral("The agent's package name \"%1\" is not a plain file name; not deleted").arg(name));
    } else if (!CStagingDirectory::check(stagingDir, &problem)) {
        KAV_LOG_ERROR(QStringLiteral("The agent's package is not deleted: the staging directory %1: %2")
                          .arg(stagingDir, problem));
    } else {
        CGlobal::deleteFile(QDir(CSysRoot::path(stagingDir)).filePath(name));
    }
}

void CInstallFinishCommandExecutor::updateKAVStatus(CHIntent& inventory, bool success)
{
    KAV_LOG_INFO(QStringLiteral("In CInstallFinishCommandExecutor::updateKAVStatus()"));
    bool ok = false;
    HIntentList components = inventory.ghl(QStringLiteral("ComponentInventory"), ok);
    if (components.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString name = mp_risInterface->getString(kOwn, QStringLiteral("KAVCompName"));
    for (const HSharedPtr& component : components) {
        bool has = false;
        if (!component || name.isEmpty()
            || !component->gs(QStringLiteral("ComponentFileName"), has).contains(name, Qt::CaseSensitive))
            continue;
        if (success) {
            const QString installed = component->gs(QStringLiteral("InstalledVersion"), has);
            component->amm(QStringLiteral("PreviousInstalledVersion"),
                           installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
            component->amm(QStringLiteral("InstalledVersion"),
                           component->gs(QStringLiteral("VersionInBaseline"), has));
            component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
        } else {
            component->amm(QStringLiteral("InstalledVersion"), QString());
            component->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Failed"));
        }
    }
    inventory.amm(QStringLiteral("ComponentInventory"), components, true);
}
