// CInstallCommandExecutor: the gate, the road up to the update manager's run,
// the self-update hand-over and the checks of the staged files.
#include "installcommandexecutor.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

#include "commandexecutorfactory.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "risinterface.h"
#include "securityutility.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const RetCode kSelfUpdatePackageRefused = static_cast<RetCode>(32);
const RetCode kInstallDetailsNotRemovable = static_cast<RetCode>(109);

bool is(const QString& state, const char* word)
{
    return state.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

} // namespace

CInstallCommandExecutor::CInstallCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                 CRISAdapter& adapter, QSharedPointer<CCommandExecutor> stage,
                                                 QSharedPointer<CCommandExecutor> reboot,
                                                 QSharedPointer<CCommandExecutor> registerService,
                                                 QSharedPointer<CCommandExecutor> verify,
                                                 QSharedPointer<CSecurityUtility> security, bool deployReboot,
                                                 bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_stage(std::move(stage))
    , m_reboot(std::move(reboot))
    , m_registerService(std::move(registerService))
    , m_verify(std::move(verify))
    , m_security(std::move(security))
    , m_deployReboot(deployReboot)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

void CInstallCommandExecutor::printMessage(const QString& text, MsgType type)
{
    printUserMessage(text, true, true, type, 0);
}

bool CInstallCommandExecutor::isCommandAllowed()
{
    const QString mode = mp_risInterface->getString(kSettings, QStringLiteral("OperationMode"));
    if (m_offlineEnvironment) {
        if (mode != QLatin1String("Offline")) {
            printMessage(QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not "
                                        "proceed"),
                         MSG_ERROR);
            return false;
        }
        KAV_LOG_INFO(QStringLiteral("Deploy Command, Mode is recognised as Offline"));
        if (mp_risInterface->setString(kOwn, QStringLiteral("Verify"), QStringLiteral("noVerify")) == RC_NoError)
            KAV_LOG_INFO(QStringLiteral("successfully set verify field to noverify\n"));
    } else if (mode == QLatin1String("Offline")) {
        printMessage(QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not "
                                    "proceed"),
                     MSG_ERROR);
        return false;
    }

    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const bool allowed = is(state, "Pending") || is(state, "Staged") || is(state, "Scheduled")
        || (m_deployReboot && is(state, "InstalledPendingReboot"));
    if (!allowed) {
        printMessage(QStringLiteral("Current deploy status is %1. Deployment not allowed").arg(state), MSG_INFO);
        return false;
    }
    if (CGlobal::checkForRunningNORVDAKInstance()) {
        printMessage(QStringLiteral("An instance of DAK is already running. Deployment not allowed"), MSG_INFO);
        return false;
    }
    return true;
}

RetCode CInstallCommandExecutor::checkIfDAKisRunningAndUpdate()
{
    if (!CGlobal::checkForRunningNORVDAKInstance())
        return RC_NotAllowed;
    return setAdditionalMessageID({RC_DakRunningInstanceFound}) == RC_NoError ? RC_DakRunningInstanceFound
                                                                              : RC_Failure;
}

RetCode CInstallCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return checkIfDAKisRunningAndUpdate();

    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QStringList messageIds =
        CRISInterface::getAddMsgIDStrList(mp_risInterface->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")));
    const QString stagingDir = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));

    bool debranded = false;
    RetCode result = RC_Failure;
    if (is(state, "InstalledPendingReboot")) {
        result = m_reboot->execute();
    } else {
        const RetCode staged = doStagingIfNeeded(state, messageIds);
        const int s = static_cast<int>(staged);
        if (s != 2 && s != 3 && s != 4 && staged != RC_Success) {
            printMessage(QStringLiteral("Staging failed; could not proceed to deploy"), MSG_ERROR);
            // A stage that answered 0 did not stage: the deploy did not happen.
            result = staged == RC_NoError ? RC_Failure : staged;
        } else {
            const QString after = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
            result = is(after, "Staged") || is(after, "Scheduled") ? deployStaged(stagingDir, debranded) : staged;
        }
    }
    collectLogsAndWriteToBlobIfNeeded(*mp_risInterface, m_offlineEnvironment, debranded);
    return result;
}

RetCode CInstallCommandExecutor::deployStaged(const QString& stagingDir, bool& debranded)
{
    if (!m_isAutoMode && mp_risInterface->isScheduleRequest())
        printMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand "
                                    "deploy will start."),
                     MSG_INFO);

    if (mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"))) {
        const RetCode r = triggerSelfUpdate(stagingDir);
        if (r != kSelfUpdatePackageRefused)
            return r;
        const RetCode written = setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_CompSecurityVerficationFailed);
        if (written != RC_NoError)
            return written;
        printMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), MSG_ERROR);
        return RC_CompSecurityVerficationFailed;
    }

    const RetCode installing = setStatusAndMessageID(QStringLiteral("Installing"), RC_Success);
    if (installing != RC_NoError)
        return installing;
    printMessage(QStringLiteral("Deploying using baseline %1")
                     .arg(mp_risInterface->getString(kSettings, QStringLiteral("UriBaselineVersion"))),
                 MSG_INFO);

    // A directory that fails the staging check counts as missing.
    QString reason;
    if (!CStagingDirectory::use(stagingDir, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not used: %2").arg(stagingDir, reason));
        const RetCode written =
            setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_StagingDirectoryValidationFailed,
                                  {RC_StagingDirectoryValidationFailedDetail}, false, QStringList(),
                                  {QStringList {stagingDir}});
        if (written != RC_NoError)
            return written;
        printMessage(QStringLiteral("Staging directory does not exists; deploy failed"), MSG_ERROR);
        return RC_StagingDirectoryValidationFailed;
    }
    const QString staging = CStagingDirectory::inUse();
    debranded = CNORVDAKAdapter::isDAKDebranded(staging);

    CNORVDAKAdapter dak(staging, staging, *mp_risInterface, *mp_risAdapter, m_offlineEnvironment, debranded);
    if (!checkDAKAndComponentsIntegrity(dak)) {
        const RetCode written = setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_InstallFailedDueToMissingFiles);
        if (written != RC_NoError)
            return written;
        printMessage(QStringLiteral("Deployment failed due to missing DAK files/components in the staging directory"),
                     MSG_ERROR);
        return RC_InstallFailedDueToMissingFiles;
    }
    const RetCode version = dak.checkNORVDAKVersion();
    if (version != RC_NoError)
        return handleDAKCheckErrors(version);

    if (CNORVDAKAdapter::removeExecutionDetailsXMLs() == 1)
        KAV_LOG_INFO(QStringLiteral("Failed to remove DAK_Execution_Details.xml from path %1\n")
                         .arg(QStringLiteral("/var/log/dak")));
    if (CNORVDAKAdapter::removeInstallDetailsXML(debranded) != 0) {
        KAV_LOG_ERROR(QStringLiteral("Failed to remove %1\n").arg(CNORVDAKAdapter::getPathToInstallDetailsXML(debranded)));
        return setDeployFailed(this, debranded, kInstallDetailsNotRemovable, QStringList());
    }
    deleteDAKPDB(staging, dak);
    // The backup is a safety copy only: its result does not stop the deploy.
    CCommandExecutorFactory::formExportConfigCommandExecutorObject(m_isAutoMode, true,
                                                                   QLatin1String(KavConst::InstallingBackupName),
                                                                   *mp_risInterface, true)
        ->execute();
    return runDAKForDeployment(dak);
}

RetCode CInstallCommandExecutor::doStagingIfNeeded(const QString& state, const QStringList& messageIds)
{
    QString retry;
    CGlobal::getRedfishMessageID(RC_RetryStageAtScheduleTime, retry);
    const bool needed = is(state, "Pending") || (is(state, "Scheduled") && messageIds.contains(retry, Qt::CaseInsensitive));
    if (!needed)
        return RC_Success;
    setGranularMessage(RC_PendingRequestAccepted, QString(), false);
    const RetCode r = m_stage->execute();
    KAV_LOG_INFO(QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1").arg(static_cast<int>(r)));
    return r;
}

RetCode CInstallCommandExecutor::triggerSelfUpdate(const QString& stagingDir)
{
    return runSelfUpdate(stagingDir);
}

RetCode CInstallCommandExecutor::runSelfUpdate(const QString& stagingDir)
{
    const QString status = mp_risInterface->getString(kOwn, QStringLiteral("SelfUpdateStatus"));
    if (!is(status, "Pending")) {
        KAV_LOG_INFO(QStringLiteral("Self-update is in progress; doing nothing"));
        return RC_NoError;
    }
    // The package name comes from the controller: only a plain file name of
    // the staging directory is checked and handed over.
    const QString name = mp_risInterface->getString(kOwn, QStringLiteral("KAVCompName"));
    if (!CGlobal::isBareFileName(name)) {
        KAV_LOG_ERROR(QStringLiteral("The agent's package name \"%1\" is not a plain file name").arg(name));
        return kSelfUpdatePackageRefused;
    }
    const QString package = QDir(CSysRoot::path(stagingDir)).absoluteFilePath(name);
    if (!m_security || m_security->verifyComponent(package) != 0)
        return kSelfUpdatePackageRefused;
    CGlobal::resetKAVRewriteFlag();
    mp_risInterface->setString(kOwn, QStringLiteral("SelfUpdateStatus"), QStringLiteral("InProgress"));
    printMessage(QStringLiteral("Another version of KAV is about to get deployed. KAV will now exit for self-update. "
                                "Use status command after sometime to know the deployment status"),
                 MSG_INFO);
    return RC_NoError;
}

bool CInstallCommandExecutor::checkDAKAndComponentsIntegrity(CNORVDAKAdapter& dak)
{
    setGranularMessage(RC_VerifyStagedFiles, QString(), false);
    const bool filesMissing = dak.compareNORVDAKFiles() != 0;
    bool componentsMissing = false;
    if (!mp_risInterface->getBool(kSettings, QStringLiteral("DirectDeploy"))) {
        CHIntent inventory;
        if (mp_risInterface->getNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
            componentsMissing = true;
        } else {
            QStringList exclusions;
            if (is(mp_risInterface->getString(kOwn, QStringLiteral("SelfUpdateStatus")), "Completed"))
                exclusions << mp_risInterface->getString(kOwn, QStringLiteral("KAVCompName"));
            componentsMissing = dak.compareComponents(inventory, exclusions) != 0;
        }
    }
    return !filesMissing && !componentsMissing;
}

RetCode CInstallCommandExecutor::handleDAKCheckErrors(RetCode code)
{
    QString text;
    switch (code) {
    case RC_NORVDAKExecutionError:
    case RC_DAKExecutionError:
        text = QStringLiteral("Unable to execute DAK to verify DAK version; Deploy Failed");
        break;
    case RC_NORVDAKVersionMismatch:
        text = QStringLiteral("Version of DAK in the baseline ISO is lower than 7.4; Deploy Failed");
        break;
    case RC_DAKVersionMismatchInHighSecurityMode:
        text = QStringLiteral("Version of DAK in the baseline ISO is lower than 8.1.0; in higher security modes, the "
                              "minimum required version of DAK is 8.1.0; Deploy Failed");
        break;
    // The staged files are checked again right before their launch.
    case RC_DAKSecurityVerficationFailed:
        text = QStringLiteral("Signature verification of DAK files failed; Deploy Failed");
        break;
    default:
        return RC_Failure;
    }
    const RetCode written = setStatusAndMessageID(QStringLiteral("InstallFailed"), code);
    if (written != RC_NoError)
        return written;
    printMessage(text, MSG_ERROR);
    return code;
}

void CInstallCommandExecutor::deleteDAKPDB(const QString& stagingDir, CNORVDAKAdapter& dak)
{
    if (!QFileInfo::exists(QDir(stagingDir).absoluteFilePath(QStringLiteral("db/BaselineDB.pdb"))))
        return;
    QString folder;
    if (!dak.getNorvdakDirPath(false, folder) || !dak.removeDbCacheFiles(folder))
        KAV_LOG_INFO(QStringLiteral("Unable to remove .db and .shm files\n"));
}

RetCode CInstallCommandExecutor::runDAKForDeployment(CNORVDAKAdapter& dak)
{
    KAV_LOG_INFO(QStringLiteral("Calling install() in norvdak adapter\n"));
    setGranularMessage(RC_LaunchDAKInstall, QString(), false);
    const int r = dak.install();
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("install() returned retCode=%1\n").arg(r), 7);
    return postDAKExecute(this, *mp_risInterface, *mp_risAdapter, m_offlineEnvironment, m_isAutoMode, m_deployReboot,
                          m_registerService, m_reboot, m_verify);
}

void CInstallCommandExecutor::collectLogsAndWriteToBlobIfNeeded(CRISInterface& records, bool offline, bool debranded)
{
    if (offline || !records.getBool(kSettings, QStringLiteral("SaveLogs"))
        || records.getBool(kOwn, QStringLiteral("IsSelfUpdate")))
        return;
    QString archive;
    CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, true,
                                CSysRoot::path(records.getString(kOwn, QStringLiteral("StagingDirectory"))), archive,
                                false, debranded);
}
