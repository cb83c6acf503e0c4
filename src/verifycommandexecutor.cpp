// CVerifyCommandExecutor: the verify command and the deploy's verification step.
#include "verifycommandexecutor.h"

#include <QFileInfo>

#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "norvtoolsservicemanager.h"
#include "risadapter.h"
#include "risinterface.h"
#include "securityutility.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kVerify = QStringLiteral("Verify");
const QString kBootFormat = QStringLiteral("yyyyMMddhhmmss");
const int kBootToleranceSecs = 5;

bool is(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

void logAudit(const QString& text)
{
    KAV_LOG_AT(CLogger::INFO, text, 7);
}

} // namespace

CVerifyCommandExecutor::CVerifyCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                               CRISAdapter& adapter, QSharedPointer<CCommandExecutor> deregister,
                                               QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                               bool skipRebootDetection, bool force,
                                               QSharedPointer<CSecurityUtility> security)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_deregister(std::move(deregister))
    , m_serviceManager(std::move(serviceManager))
    , m_security(std::move(security))
    , m_skipRebootDetection(skipRebootDetection)
    , m_force(force)
{ }

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

void CVerifyCommandExecutor::say(const QString& text, MsgType type)
{
    printUserMessage(text, true, true, type, 0);
}

bool CVerifyCommandExecutor::isCommandAllowed()
{
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString verify = mp_risInterface->getString(kOwn, kVerify);
    KAV_LOG_INFO(QStringLiteral("auto verify value is : %1 \n").arg(verify));
    if (is(verify, "noVerify")) {
        say(QStringLiteral("Verify command is not allowed as verification is already performed"));
        return false;
    }
    if (is(verify, "verifying")) {
        say(QStringLiteral("Verify command is not allowed when verification is in progress"));
        return false;
    }
    if (is(state, "InstalledPendingReboot") || is(state, "Activating") || is(state, "Activated"))
        return true;
    say(QStringLiteral("Current deploy status is %1. Verify command is not allowed").arg(state));
    return false;
}

RetCode CVerifyCommandExecutor::execute()
{
    const RetCode result = isCommandAllowed() ? verify() : RC_NotAllowed;
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    return result;
}

RetCode CVerifyCommandExecutor::verify()
{
    m_stagingDir = CSysRoot::path(mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory")));
    m_currentBoot = QDateTime();
    m_proven = false;
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const int status = m_serviceManager->getServiceStatus();
    const QString mode = mp_risInterface->getString(kOwn, QStringLiteral("Mode"));
    const bool registered = status == CNorvToolsServiceManager::ServiceStatusRunning
        || status == CNorvToolsServiceManager::ServiceStatusStopped;
    const bool onDemandService = registered && mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);

    if (is(state, "Activated")) {
        if (!onDemandService)
            return RC_NoError;
        say(QStringLiteral("Stopping and deregistering the service used for autoverification"));
        return m_deregister->execute();
    }

    const QString previous = mp_risInterface->getString(kOwn, kVerify);
    writeVerify(QStringLiteral("verifying"), QStringLiteral("successfully set verify field to verifying"),
                QStringLiteral("Failed to set verify field to verifying"));
    try {
        return verifyMarked(onDemandService, previous);
    } catch (...) {
        // A run cut short must not leave the marker that refuses every later run.
        try {
            writeVerify(previous, QStringLiteral("successfully reset the verify field to %1").arg(previous),
                        QStringLiteral("Failed to reset the verify field to %1").arg(previous));
        } catch (...) {
            KAV_LOG_ERROR(QStringLiteral("Failed to reset the verify field to %1").arg(previous));
        }
        throw;
    }
}

RetCode CVerifyCommandExecutor::verifyMarked(bool onDemandService, const QString& previous)
{
    RetCode result = RC_NoError;
    if (onDemandService) {
        say(QStringLiteral("Stopping and deregistering the service used for autoverification"));
        result = m_deregister->execute();
    }
    bool debranded = false;
    if (m_force) {
        result = forceActivate();
    } else if (m_skipRebootDetection || rebootDetected(result)) {
        if (m_skipRebootDetection)
            KAV_LOG_INFO(QStringLiteral("Verifying before moving the state to activated"));
        result = checkAndActivate(debranded);
        writeVerify(QStringLiteral("noVerify"), QStringLiteral("successfully set verify field to noverify\n"),
                    QString());
        // The deploy's own step reads no boot time: the recorded one stays.
        if (m_currentBoot.isValid())
            mp_risInterface->setString(kOwn, QStringLiteral("LastBootUptime"), m_currentBoot.toString(kBootFormat));
    } else {
        KAV_LOG_INFO(QStringLiteral("Could not detect reboot\n"));
        say(QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot"));
        writeVerify(previous, QStringLiteral("successfully reset the verify field to %1").arg(previous),
                    QStringLiteral("Failed to reset the verify field to %1").arg(previous));
    }
    finish(debranded);
    return result;
}

bool CVerifyCommandExecutor::rebootDetected(RetCode& result)
{
    logAudit(QStringLiteral("In else case of m_forceflag"));
    const QString last = mp_risInterface->getString(kOwn, QStringLiteral("LastBootUptime"));
    KAV_LOG_INFO(QStringLiteral("In verify; last boot uptime detected as %1\n").arg(last));
    const QDateTime recorded = QDateTime::fromString(last, kBootFormat);
    QDateTime current;
    const bool read = CGlobal::getLastBootTime(current);
    if (read)
        m_currentBoot = current;
    KAV_LOG_INFO(QStringLiteral("In verify; current boot uptime detected as %1\n").arg(current.toString(kBootFormat)));

    bool failed = false;
    if (!read || !recorded.isValid()) {
        // Without both instants no reboot can be shown.
        logAudit(QStringLiteral("The boot times cannot be compared; Reboot detection failed"));
        failed = true;
    } else if (recorded.addSecs(kBootToleranceSecs) < current) {
        logAudit(QStringLiteral("Current boot uptime is more than last boot uptime; Reboot detected"));
        return true;
    } else if (current < recorded.addSecs(-kBootToleranceSecs)) {
        logAudit(QStringLiteral("Current boot uptime is less than last boot uptime; Reboot detection failed"));
        failed = true;
    } else {
        logAudit(QStringLiteral("Server Reboot didn't happen so not verifying"));
        result = RC_NothingToDo;
        return false;
    }
    if (failed) {
        mp_risInterface->setString(kSettings, QStringLiteral("MessageID"),
                                   convertRetCodeToMessageID(RC_RebootDetectionFailed));
        mp_risInterface->syncNorvToolstoOS(true, false);
        result = RC_RebootDetectionFailed;
    }
    return false;
}

RetCode CVerifyCommandExecutor::checkAndActivate(bool& debranded)
{
    QString reason;
    const bool usable = CStagingDirectory::check(m_stagingDir, &reason);
    if (!usable)
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not used: %2").arg(m_stagingDir, reason));
    debranded = CNORVDAKAdapter::isDAKDebranded(m_stagingDir);
    CNORVDAKAdapter dak(m_stagingDir, m_stagingDir, *mp_risInterface, *mp_risAdapter, false, debranded);
    if (!stagedFilesComplete(dak, usable)) {
        KAV_LOG_WARN(QStringLiteral("Activation failed due to missing DAK files\n"));
        const RetCode written = setStatusAndMessageID(QStringLiteral("ActivateFailed"),
                                                      RC_ActivationFailedDueToMissingFiles);
        return written != RC_NoError ? written : RC_ActivationFailedDueToMissingFiles;
    }
    KAV_LOG_INFO(QStringLiteral("Required DAK files and components are present\n"));
    return activate(dak, debranded);
}

bool CVerifyCommandExecutor::stagedFilesComplete(CNORVDAKAdapter& dak, bool stagingUsable)
{
    bool componentsMissing = true;
    CHIntent inventory;
    if (mp_risInterface->getNorvToolsSystemInventoryNS(inventory) == RC_NoError) {
        QStringList exclusions;
        if (is(mp_risInterface->getString(kOwn, QStringLiteral("SelfUpdateStatus")), "Completed"))
            exclusions << mp_risInterface->getString(kOwn, QStringLiteral("KAVCompName"));
        componentsMissing = dak.compareComponents(inventory, exclusions) != 0;
    }
    setGranularMessage(RC_VerifyStagedFiles, QString(), true);
    if (!stagingUsable || componentsMissing || dak.compareNORVDAKFiles() != 0)
        return false;
    // The staged update manager runs below (version check, verify run):
    // only as the signed build it was staged as.
    m_proven = m_security && m_security->verifyNORVDAKFiles(m_stagingDir) == 0;
    if (!m_proven) {
        KAV_LOG_ERROR(QStringLiteral("The staged DAK files failed their signature check; DAK is not run"));
        return false;
    }
    return dak.checkNORVDAKVersion() == RC_NoError;
}

RetCode CVerifyCommandExecutor::activate(CNORVDAKAdapter& dak, bool debranded)
{
    bool activateAll = true;
    if (debranded) {
        setGranularMessage(RC_LaunchDAKVerify, QString(), true);
        HIntentList components;
        if (dak.verify(components) != 0) {
            QStringList names;
            for (const HSharedPtr& component : components) {
                bool ok = false;
                const QString name = component->gs(QStringLiteral("filename"), ok);
                if (ok)
                    names << name;
            }
            KAV_LOG_WARN(QStringLiteral("Activation failed because some installed component versions have not been "
                                        "effected \n"));
            const RetCode written = setStatusAndMessageID(QStringLiteral("ActivateFailed"), RC_ActivationFailed,
                                                          {RC_ActivationFailedDetail}, false, QStringList(),
                                                          {QStringList {names.join(QLatin1Char(','))}}, QString());
            if (written != RC_NoError)
                return written;
            say(QStringLiteral("Verification failed"));
            return RC_ActivationFailed;
        }
        activateAll = false;
    }

    if (mp_risInterface->setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Activated"))
        == RC_NoError)
        logAudit(QStringLiteral("State successfully set to %1").arg(QStringLiteral("Activated")));
    CHIntent inventory;
    if (mp_risInterface->getNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
        say(QStringLiteral("Failed to update activation results"));
        KAV_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
    } else if (!dak.updateActivationResults(inventory, activateAll)
               && mp_risInterface->setNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to update the System Inventory name space after activation\n"));
    }
    const RetCode written = setStatusAndMessageID(QStringLiteral("Activated"), RC_Success);
    if (written != RC_NoError)
        return written;
    say(QStringLiteral("Verification successful"));
    return RC_Success;
}

RetCode CVerifyCommandExecutor::forceActivate()
{
    RetCode result =
        mp_risInterface->setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Activated"));
    if (result == RC_NoError) {
        if (setStatusAndMessageID(QStringLiteral("Activated"), RC_Success) == RC_NoError) {
            say(QStringLiteral("Force Verification successful"));
            result = RC_Success;
        } else {
            say(QStringLiteral("Verification failed"));
            result = RC_ActivationFailed;
        }
    }
    writeVerify(QStringLiteral("noVerify"), QStringLiteral("successfully set verify field to noverify\n"), QString());
    return result;
}

void CVerifyCommandExecutor::finish(bool debranded)
{
    if (mp_risInterface->getBool(kSettings, QStringLiteral("SaveLogs"))) {
        QString archive;
        CNORVDAKAdapter::gatherLogs(QStringLiteral("Verify"), m_proven, true, m_stagingDir, archive, false, debranded);
    }
    mp_risInterface->setString(kOwn, QStringLiteral("KAVCompName"), QString());
}

void CVerifyCommandExecutor::writeVerify(const QString& value, const QString& done, const QString& failed)
{
    if (mp_risInterface->setString(kOwn, kVerify, value) == RC_NoError) {
        KAV_LOG_INFO(done);
    } else if (!failed.isEmpty()) {
        KAV_LOG_INFO(failed);
    }
}
