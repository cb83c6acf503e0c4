// CInstallCommandExecutor: the handling after the update manager's run (the
// deploy and activation results, the final state, the results file, the
// boot time, the registration for the verification and the offline wait).
#include "installcommandexecutor.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <exception>

#include "constants.h"
#include "global.h"
#include "internalcommandruns.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "report.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const int kWaitStepMs = 1000;

void inform(CCommandExecutor* executor, const QString& text)
{
    executor->printUserMessage(text, true, true, CCommandExecutor::MSG_INFO, 0);
}

bool is(const QString& state, const char* word)
{
    return state.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

const char* const kOfflineActivated = "Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is Offline";

} // namespace

RetCode CInstallCommandExecutor::postDAKExecute(CCommandExecutor* executor, CRISInterface& records,
                                                CRISAdapter& adapter, bool offline, bool quiet, bool deployReboot,
                                                QSharedPointer<CCommandExecutor> registerExecutor,
                                                QSharedPointer<CCommandExecutor> rebootExecutor,
                                                QSharedPointer<CCommandExecutor> verifyExecutor)
{
    CInternalCommandRuns::restoreProvider(quiet, records, adapter, offline);
    const QString stagingDir = CSysRoot::path(records.getString(kOwn, QStringLiteral("StagingDirectory")));
    QString message;
    QStringList failed;
    const int outcome = updateDeployResults(stagingDir, offline, records, adapter, message, failed);
    inform(executor, message);

    if ((outcome == 2 || outcome == 4) && offline) {
        KAV_LOG_INFO(QLatin1String(kOfflineActivated));
        message.clear();
        updateActivationResults(stagingDir, records, adapter, message);
        inform(executor, message);
        const RetCode written = executor->setStatusAndMessageID(QStringLiteral("Activated"), RC_Success);
        waitForOffline(records);
        return written;
    }
    if (outcome == 2 || outcome == 4) {
        executor->setStatusAndMessageID(QStringLiteral("Activating"), RC_Success);
        KAV_LOG_INFO(QStringLiteral("reboot not required"));
        KAV_LOG_INFO(QStringLiteral("verifying before moving the state to activated"));
        inform(executor, QStringLiteral("Deployment successful"));
        message.clear();
        printStatusToFile(records, adapter, message);
        inform(executor, message);
        const RetCode verified = verifyExecutor->execute();
        if (verified == RC_Success) {
            const RetCode written = executor->setStatusAndMessageID(QStringLiteral("Activated"), RC_Success);
            return written != RC_NoError ? written : RC_Success;
        }
        const RetCode written = executor->setStatusAndMessageID(QStringLiteral("ActivateFailed"), verified);
        // A code without a message id (such as the verify gate's 14) comes
        // back as it was given once the state is written: that is no failed
        // write, the answer is still 73.
        const bool bareCode = convertRetCodeToMessageID(verified).isEmpty() && written == verified;
        return written != RC_NoError && !bareCode ? written : RC_ActivationFailed;
    }
    if (outcome == 3) {
        RetCode written = RC_NoError;
        if (offline) {
            KAV_LOG_INFO(QLatin1String(kOfflineActivated));
            message.clear();
            updateActivationResults(stagingDir, records, adapter, message);
            inform(executor, message);
            setLastRebootTime(records);
            written = executor->setStatusAndMessageID(QStringLiteral("Activated"), RC_Success);
        } else {
            setLastRebootTime(records);
            written = executor->setStatusAndMessageID(QStringLiteral("InstalledPendingReboot"), RC_Success);
        }
        RetCode result = written;
        if (written == RC_NoError) {
            inform(executor, QStringLiteral("Deployment successful"));
            inform(executor, QStringLiteral("Reboot required"));
            message.clear();
            printStatusToFile(records, adapter, message);
            inform(executor, message);
            message.clear();
            registerServiceForVerification(records, message, registerExecutor);
            inform(executor, message);
            result = deployReboot ? rebootExecutor->execute() : RC_Success;
        }
        if (offline)
            waitForOffline(records);
        return result;
    }

    const bool debranded = CNORVDAKAdapter::isDAKDebranded(stagingDir);
    KAV_LOG_INFO(QStringLiteral("Failed Components are ") + failed.join(QLatin1Char(',')));
    const RetCode result = setDeployFailed(executor, debranded, static_cast<RetCode>(outcome), failed);
    if (offline)
        waitForOffline(records);
    return result;
}

RetCode CInstallCommandExecutor::setDeployFailed(CCommandExecutor* executor, bool debranded, RetCode outcome,
                                                 QStringList failedComponents)
{
    const RetCode code = debranded ? RC_DAKDeploymentFailed : RC_NORVDAKDeploymentFailed;
    QList<RetCode> additional;
    QList<QStringList> arguments;
    QString dakMessageId;
    if (outcome == RC_ComponentFailedToDeploy) {
        additional << RC_ComponentFailedToDeploy;
        arguments << (failedComponents.isEmpty() ? QStringList() : QStringList {failedComponents.join(QLatin1Char(','))});
    } else {
        dakMessageId = CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML();
    }
    const RetCode written = executor->setStatusAndMessageID(QStringLiteral("InstallFailed"), code, additional, false,
                                                            QStringList(), arguments, dakMessageId);
    if (written != RC_NoError)
        return written;
    executor->printUserMessage(QStringLiteral("Deployment Failed"), true, true, CCommandExecutor::MSG_ERROR, 0);
    return code;
}

RetCode CInstallCommandExecutor::updateDAKTimeOut(CCommandExecutor* executor, bool debranded)
{
    executor->printUserMessage(QStringLiteral("DAK process is still running after 6 hour; timeout happened"), true,
                               true, CCommandExecutor::MSG_ERROR, 0);
    const RetCode code = debranded ? RC_DAKDeploymentFailed : RC_NORVDAKDeploymentFailed;
    const RetCode written = executor->setStatusAndMessageID(QStringLiteral("InstallFailed"), code);
    if (written != RC_NoError)
        return written;
    executor->printUserMessage(QStringLiteral("Deployment Failed"), true, true, CCommandExecutor::MSG_ERROR, 0);
    return code;
}

int CInstallCommandExecutor::updateDeployResults(const QString& stagingDir, bool offline, CRISInterface& records,
                                                 CRISAdapter& adapter, QString& messageText,
                                                 QStringList& failedComponents)
{
    const bool debranded = CNORVDAKAdapter::isDAKDebranded(stagingDir);
    CNORVDAKAdapter dak(stagingDir, stagingDir, records, adapter, offline, debranded);
    CHIntent inventory;
    bool read = true;
    int outcome = 1;
    if (records.getBool(kSettings, QStringLiteral("DirectDeploy"))) {
        outcome = dak.updateDeployResults(inventory);
    } else {
        read = records.getNorvToolsSystemInventoryNS(inventory) == RC_NoError;
        outcome = dak.updateDeployResults(inventory);
    }
    KAV_LOG_INFO(QStringLiteral("Return code from DAK %1\n").arg(outcome));

    bool ok = false;
    const QStringList failed = inventory.gsl(QStringLiteral("FailedComponents"), ok);
    if (ok) {
        failedComponents = failed;
        inventory.removeMember(QStringLiteral("FailedComponents"));
    }
    if (read) {
        if (outcome == 1) {
            messageText = QStringLiteral("Failed to update deploy results");
            KAV_LOG_ERROR(QStringLiteral("Failed to update the System Inventory name space after deploy\n"));
        } else if (records.setNorvToolsSystemInventoryNS(inventory) != RC_NoError) {
            messageText = QStringLiteral("Failed to update deploy results");
            KAV_LOG_ERROR(QStringLiteral("Failed to update the deployment result in System Inventory namespace\n"));
        }
    }
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    return outcome;
}

RetCode CInstallCommandExecutor::updateActivationResults(const QString& stagingDir, CRISInterface& records,
                                                         CRISAdapter& adapter, QString& messageText)
{
    CNORVDAKAdapter dak(stagingDir, stagingDir, records, adapter, false, false);
    CHIntent inventory;
    const RetCode read = records.getNorvToolsSystemInventoryNS(inventory);
    if (read != RC_NoError) {
        messageText = QStringLiteral("Failed to update activation results");
        KAV_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
        return read;
    }
    if (dak.updateActivationResults(inventory, false))
        return RC_Failure;
    const RetCode written = records.setNorvToolsSystemInventoryNS(inventory);
    if (written != RC_NoError)
        KAV_LOG_ERROR(QStringLiteral("Failed to update the System Inventory name space after activation\n"));
    return written;
}

QString CInstallCommandExecutor::deployResultsPath()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("logs")) + QStringLiteral("/kav_deploy_results.txt");
}

void CInstallCommandExecutor::printStatusToFile(CRISInterface& records, CRISAdapter& adapter, QString& messageText)
{
    const QString path = deployResultsPath();
    CGlobal::makePrivateDir(QFileInfo(path).path());
    // The deploy has happened: a report that cannot be completed must not
    // turn it into a failure.
    try {
        CNorvToolsReport report(records, adapter, path, true);
        report.printResults(false);
    } catch (const std::exception& e) {
        KAV_LOG_ERROR(QStringLiteral("The deploy results file %1 is incomplete: %2").arg(path, QString::fromUtf8(e.what())));
    }
    messageText = QFileInfo::exists(path)
        ? QStringLiteral("For more details use kav -status command or review %1").arg(path)
        : QStringLiteral("For more details use kav -status command");
}

void CInstallCommandExecutor::setLastRebootTime(CRISInterface& records)
{
    QDateTime boot;
    QString text;
    if (CGlobal::getLastBootTime(boot))
        text = boot.toString(QStringLiteral("yyyyMMddhhmmss"));
    else
        KAV_LOG_ERROR(QStringLiteral("The host's boot time is unknown; LastBootUptime is left empty"));
    KAV_LOG_INFO(QStringLiteral("Last boot uptime detected as %1. Saving it in RIS\n").arg(text));
    records.setString(kOwn, QStringLiteral("LastBootUptime"), text);
}

void CInstallCommandExecutor::registerServiceForVerification(CRISInterface& records, QString& messageText,
                                                             QSharedPointer<CCommandExecutor> registerExecutor)
{
    const QString verify = records.getString(kOwn, QStringLiteral("Verify"));
    KAV_LOG_INFO(QStringLiteral("auto verify is :%1 \n").arg(verify));
    const QString mode = records.getString(kOwn, QStringLiteral("Mode"));
    const QString state = records.getString(kSettings, QStringLiteral("RequestStatus"));
    KAV_LOG_INFO(QStringLiteral("status is :%1 \n").arg(state));
    if (!mode.contains(QLatin1String("ondemand"), Qt::CaseInsensitive) || !is(verify, "autoVerify")
        || !(is(state, "InstalledPendingReboot") || is(state, "Activating")))
        return;
    messageText = QStringLiteral("Registering KAV service for autoVerification");
    if (registerExecutor->execute() == RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Successfully installed the service"));
}

void CInstallCommandExecutor::waitForOffline(CRISInterface& records)
{
    const int seconds = records.getInteger(kSettings, QStringLiteral("WaitTimeInSeconds"));
    KAV_LOG_INFO(QStringLiteral("Waiting for %1 seconds for the client to read system inventory results").arg(seconds));
    if (seconds <= 0)
        return;
    // Seconds to milliseconds in 64 bits, slept in short steps.
    qint64 remaining = CSysRoot::scaledMs(static_cast<qint64>(seconds) * 1000);
    while (remaining > 0) {
        const int step = static_cast<int>(qMin<qint64>(remaining, kWaitStepMs));
        CGlobal::sleep(step);
        remaining -= step;
    }
}
