#include "recovercommandexecutor.h"

#include <QFileInfo>

#include <utility>

#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);

} // namespace

CRecoverCommandExecutor::CRecoverCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                 CRISAdapter& adapter, QSharedPointer<CCommandExecutor> deployFinish,
                                                 bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_deployFinish(std::move(deployFinish))
    , m_offlineEnvironment(offlineEnvironment)
{ }

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CRecoverCommandExecutor::closeWith(const QString& state, RetCode code, const QList<RetCode>& additional)
{
    return setStatusAndMessageID(state, code, additional, false, QStringList(), QList<QStringList>(), QString());
}

RetCode CRecoverCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    CRISInterface& records = *mp_risInterface;
    const QString state = records.getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    const QString stagingDir = records.getString(kOwn, QStringLiteral("StagingDirectory"));

    const bool staging = state.compare(QLatin1String("Staging"), Qt::CaseInsensitive) == 0;
    const bool installing = state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0;
    if (!staging && !installing)
        return RC_NothingToDo;

    // The state may be another agent process's that is at work now. A
    // service between ticks works on nothing: the work lock tells, for the
    // service and for an on-demand run alike.
    if (CGlobal::isAnotherAgentAtWork())
        return RC_NothingToDo;

    return staging ? recoverStaging() : recoverInstalling(selfUpdate, stagingDir);
}

RetCode CRecoverCommandExecutor::recoverStaging()
{
    CRISInterface& records = *mp_risInterface;
    QString next = QStringLiteral("StageFailed");
    QList<RetCode> additional;
    if (records.isScheduleRequest()) {
        const QString status = records.getScheduleStatus();
        if (status.compare(QLatin1String("In Progress"), Qt::CaseInsensitive) == 0) {
            // stays StageFailed
        } else if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0
                   && records.getScheduleOption().compare(QLatin1String("StageImmediatelyAndRetryAtDeployTime"),
                                                          Qt::CaseInsensitive)
                       == 0) {
            next = QStringLiteral("Scheduled");
            additional << RC_RetryStageAtScheduleTime;
            if (!m_offlineEnvironment) {
                CISOMounter mounter(*mp_risAdapter);
                if (mounter.disMount(QStringLiteral("DVD")) == RC_NoError)
                    KAV_LOG_INFO(QStringLiteral("Dismounting ISO Success\n"));
                else
                    KAV_LOG_ERROR(QStringLiteral("Dismounting ISO failed\n"));
            }
        } else {
            next = QStringLiteral("ScheduleFailed");
            additional << RC_ScheduleMissed;
        }
    }
    const RetCode written = closeWith(next, RC_RecoveryStageFailed, additional);
    if (written != RC_NoError)
        return written;
    if (next == QLatin1String("StageFailed"))
        KAV_LOG_INFO(QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
    return RC_RecoveryStageFailed;
}

bool CRecoverCommandExecutor::deployRecordedUpdateManager()
{
    // Set by the deploy while its update manager runs, reset once the deploy
    // has seen it end: still set, the deploy itself was cut short.
    CRISInterface& records = *mp_risInterface;
    return records.hasMember(kOwn, QStringLiteral("NORVDAKPID"))
        && records.getInteger(kOwn, QStringLiteral("NORVDAKPID")) > 0;
}

RetCode CRecoverCommandExecutor::recoverInstalling(bool selfUpdate, const QString& stagingDir)
{
    if (selfUpdate) {
        const QString report =
            CNORVDAKAdapter::getPathToInstallDetailsXML(CNORVDAKAdapter::isDAKDebranded(CSysRoot::path(stagingDir)));
        if (QFileInfo::exists(report)) {
            KAV_LOG_INFO(QStringLiteral("DAK_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
            if (m_deployFinish)
                m_deployFinish->execute();
            return RC_NothingToDo;
        }
        if (CGlobal::checkForRunningNORVDAKInstance()) {
            KAV_LOG_INFO(QStringLiteral("DAK is running; no recovery needed\n"));
            return RC_NothingToDo;
        }
    } else if (CGlobal::checkForRunningNORVDAKInstance()) {
        // An ordinary deploy whose update manager still runs is some live
        // run's, not a stale one: closing it now would report a failure for
        // an install that is still going on.
        KAV_LOG_INFO(QStringLiteral("DAK is running; no recovery needed\n"));
        return RC_NothingToDo;
    } else if (deployRecordedUpdateManager()) {
        // The deploy was cut short while its update manager went on to its
        // end: the outcome it reported is taken, not a failure made up.
        const QString report =
            CNORVDAKAdapter::getPathToInstallDetailsXML(CNORVDAKAdapter::isDAKDebranded(CSysRoot::path(stagingDir)));
        if (QFileInfo::exists(report) && m_deployFinish) {
            KAV_LOG_INFO(QStringLiteral("The update manager of a deploy cut short has ended and left "
                                        "DAK_InstallDetails.xml; running deploy finish as part of recovery\n"));
            m_deployFinish->execute();
            return RC_NothingToDo;
        }
    }
    const RetCode written = closeWith(QStringLiteral("InstallFailed"), RC_RecoveryDeployFailed, QList<RetCode>());
    if (written != RC_NoError)
        return written;
    KAV_LOG_INFO(QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    if (selfUpdate)
        mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
    return RC_RecoveryDeployFailed;
}
