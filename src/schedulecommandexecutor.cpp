// CScheduleCommandExecutor: one step of the schedule state machine.
#include "schedulecommandexecutor.h"

#include <QDateTime>

#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risinterface.h"

namespace {

// Moves a schedule from one state to the next. The state is stored through mp_risInterface, so
// each execute() call resumes where the last one left off. execute() reads the controller's clock
// and the statuses, checks the mode and then picks a handler by state. The time checks work on
// m_currentTime, so it has to be filled before any of them is called. Deploys inside the schedule
// window go through deployInWindow(), which marks the state first and then moves it on or back
// according to the return code. Refused schedules end in CouldNotHonor together with a message ID.
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);

// The numbers are what setScheduleState() and getScheduleState() exchange, so they are part of the
// stored data and must not be renumbered. CouldNotHonor, Completed and any value not listed here
// reach the default branch of execute(), where nothing more is done.
enum ScheduleState {
    Pending = 2,
    CouldNotHonor = 3,
    WaitingForStageAndDeploy = 4,
    WaitingForRetryStageAndDeploy = 5,
    WaitingForDeploy = 6,
    ScheduleDeployInProgress = 7,
    Completed = 8,
};

const char* const kFailed = "ScheduleFailed";
const char* const kNotHonoured = "Unable to honor the schedule request, it can happen if service is not running or "
                                 "the mode is not AutoDeploy/AutoDeployReboot at the schedule time.";

bool same(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

QDateTime parsed(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// Both codes mean that the operation did not take place, so callers keep the schedule alive
// instead of recording a failure.
bool refusedOrBusy(RetCode rc)
{
    return rc == RC_NotAllowed || rc == RC_DakRunningInstanceFound;
}

} // namespace

CScheduleCommandExecutor::CScheduleCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                   QSharedPointer<CCommandExecutor> stage,
                                                   QSharedPointer<CCommandExecutor> deploy, bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_stage(std::move(stage))
    , m_deploy(std::move(deploy))
    , m_offlineEnvironment(offlineEnvironment)
{ }

CScheduleCommandExecutor::~CScheduleCommandExecutor() = default;

bool CScheduleCommandExecutor::isCommandAllowed()
{
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    if (same(state, "Pending") || same(state, "Scheduled") || same(state, "Staged"))
        return true;
    KAV_LOG_INFO(QStringLiteral("Command is not allowed when the request status is %1.").arg(state));
    return false;
}

RetCode CScheduleCommandExecutor::stage()
{
    KAV_LOG_INFO(QStringLiteral("Performing schedule stage."));
    // A null executor counts as a failed run, so the caller gets RC_Failure rather than a null
    // dereference. deploy() does the same.
    const RetCode rc = m_stage ? m_stage->execute() : RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Schedule stage completed with return code : %1.").arg(convertRetCodeToMessageID(rc)));
    return rc;
}

RetCode CScheduleCommandExecutor::deploy()
{
    KAV_LOG_INFO(QStringLiteral("Performing schedule deploy."));
    const RetCode rc = m_deploy ? m_deploy->execute() : RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Schedule deploy completed with return code %1.").arg(convertRetCodeToMessageID(rc)));
    return rc;
}

bool CScheduleCommandExecutor::canWeGetMinutesLeft(int& minutes)
{
    // The clock is the copy in m_currentTime, not a fresh reading, so the checks made within one
    // step agree with each other. When it cannot be parsed, minutes is left untouched and the
    // caller must go by the false result.
    const QDateTime now = parsed(m_currentTime);
    if (!now.isValid()) {
        KAV_LOG_INFO(QStringLiteral("Kelo DateTime [%1] is not valid at this moment.").arg(m_currentTime));
        return false;
    }
    const QDateTime scheduled = parsed(mp_risInterface->getScheduleTime());
    // C++ division truncates toward zero: 0 from 59 s before to 59 s after.
    minutes = scheduled.isValid() ? static_cast<int>(now.secsTo(scheduled) / 60) : 0;
    return true;
}

bool CScheduleCommandExecutor::isScheduleTimeValid()
{
    return parsed(mp_risInterface->getScheduleTime()).isValid();
}

bool CScheduleCommandExecutor::isScheduleTimePassed()
{
    int minutes = 0;
    // Truncation stretches the window to just under 16 minutes. At 959 seconds late, -959 / 60
    // gives -15 and the time has not passed; at 960 seconds it gives -16 and it has. An unknown
    // clock also answers false, so a schedule is not given up for lack of a time.
    if (!canWeGetMinutesLeft(minutes) || minutes >= -15)
        return false;
    KAV_LOG_INFO(QStringLiteral("Scheduled time passed by %1 minutes.").arg(-minutes));
    return true;
}

bool CScheduleCommandExecutor::isScheduleTimeArrived()
{
    int minutes = 0;
    // With an unknown clock, neither this method nor isScheduleTimePassed() is true, so a schedule
    // simply keeps waiting. With a known one, a positive count means waiting, 0 down to -15 means
    // due, and anything lower means missed.
    if (!canWeGetMinutesLeft(minutes))
        return false;
    if (minutes > 0) {
        KAV_LOG_INFO(QStringLiteral("Waiting .... %1 minutes left for schedule time.").arg(minutes));
        return false;
    }
    if (minutes < -15)
        return false;
    KAV_LOG_INFO(QStringLiteral("Schedule time arrived with %1 minutes difference in scheduled time.").arg(minutes));
    return true;
}

bool CScheduleCommandExecutor::ifCurrentModeSupportsSchedule()
{
    const QString mode = mp_risInterface->getString(kOwn, QStringLiteral("Mode"));
    return same(mode, "autodeploy") || same(mode, "autodeployreboot");
}

bool CScheduleCommandExecutor::isBaselineChangedByOnDemandCommand()
{
    QString own = mp_risInterface->getString(kSettings, QStringLiteral("UriBaseline"));
    QString manager = mp_risInterface->getString(kServerSettings, QStringLiteral("BaselineUri"));
    if (own.compare(manager, Qt::CaseInsensitive) == 0)
        return false;
    // The URIs may carry credentials, so both are masked before they are logged. This comes after
    // the comparison, which needs the full text, and changes just the local copies.
    CGlobal::maskUsernameAndPassword(own);
    CGlobal::maskUsernameAndPassword(manager);
    KAV_LOG_INFO(QStringLiteral("Baseline URI has been changed from %1 to %2 in onDemand command/mode.").arg(manager, own));
    return true;
}

bool CScheduleCommandExecutor::isOnDemandStageDeployExecuted()
{
    // A missing InstallState intent is read as work done outside the schedule, which makes
    // refuseWhileWaiting() give the schedule up.
    const HSharedPtr installState = mp_risInterface->getHIntent(kServerSettings, QStringLiteral("InstallState"));
    if (!installState)
        return true;
    bool ok = false;
    const QString state = installState->gs(QStringLiteral("State"), ok);
    // Pending is answered before the baselines are compared, so a changed baseline does not cancel
    // a schedule whose request has not started. For other states a changed baseline decides first.
    // With equal baselines, Staged still leaves the schedule waiting, while a state such as
    // Activated counts as executed on demand.
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineChangedByOnDemandCommand())
        return true;
    return !(state == QLatin1String("Scheduled") || state == QLatin1String("Staged")
             || state == QLatin1String("Staging") || state == QLatin1String("StageFailed"));
}

RetCode CScheduleCommandExecutor::setStatusAndMessageIDAndAdditionalMessageIds(const QString& state,
                                                                               int scheduleState, RetCode code,
                                                                               const QList<RetCode>& codes,
                                                                               const QList<QStringList>& arguments)
{
    mp_risInterface->setScheduleState(scheduleState);
    return setStatusAndMessageID(state, code, codes, false, QStringList(), arguments, QString());
}

RetCode CScheduleCommandExecutor::refuseInvalidTime()
{
    KAV_LOG_INFO(QStringLiteral("Schedule time is not valid, can not accept the request."));
    setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, RC_InvalidScheduleTime,
                                                 {RC_InvalidScheduleTime},
                                                 {QStringList {mp_risInterface->getScheduleTime()}});
    return RC_Failure;
}

void CScheduleCommandExecutor::applyAfterDeployRule()
{
    // A self-update is not finished when deploy() returns. The state stays at
    // ScheduleDeployInProgress, and a later execute() runs the second deploy once SelfUpdateStatus
    // is Completed and RequestStatus is Staged.
    if (mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"))) {
        KAV_LOG_INFO(QStringLiteral("This is self update case, deploy is in progress."));
        mp_risInterface->setScheduleState(ScheduleDeployInProgress);
    } else {
        mp_risInterface->setScheduleState(Completed);
    }
}

RetCode CScheduleCommandExecutor::execute()
{
    // This must come before the mode check, because isScheduleTimePassed() already reads
    // m_currentTime there.
    m_currentTime = mp_risInterface->getKeloCurrentTime();
    const int state = mp_risInterface->getScheduleState();
    KAV_LOG_INFO(QStringLiteral("Schedule current State = %1.").arg(CRISInterface::getScheduleStateString(state)));
    KAV_LOG_INFO(QStringLiteral("Schedule Option = %1.").arg(mp_risInterface->getScheduleOption()));
    m_requestStatus = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    m_selfUpdateStatus = mp_risInterface->getString(kOwn, QStringLiteral("SelfUpdateStatus"));

    // An unsupported mode stops the step before any handler runs. Until the window is over, the
    // stored state is left alone and just a message is added, so the schedule can still go ahead
    // if the mode is switched back in time. Once the window has passed, the schedule is recorded
    // as missed.
    if (!ifCurrentModeSupportsSchedule()) {
        if (isScheduleTimePassed()) {
            setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, RC_ScheduleMissed,
                                                         {RC_ScheduleMissed});
            KAV_LOG_ERROR(QLatin1String(kNotHonoured));
        } else {
            setAdditionalMessageID({RC_UnsupportedModeForSchedule});
            KAV_LOG_INFO(QStringLiteral(
                "Cannot process schedule request at this moment as the current mode is not supported for schedule."));
        }
        return RC_NoError;
    }

    switch (state) {
    case Pending: return checkAndExecSchedulePending();
    case WaitingForStageAndDeploy:
    case WaitingForRetryStageAndDeploy: return checkAndExecStageDeployPending();
    case WaitingForDeploy: return checkAndExecDeployPending();
    case ScheduleDeployInProgress:
        if (same(m_selfUpdateStatus, "Completed") && same(m_requestStatus, "Staged")) {
            KAV_LOG_INFO(QStringLiteral("Self update completed."));
            const RetCode rc = deploy();
            // The schedule ends here whatever deploy() returned; the return code is still handed
            // to the caller.
            mp_risInterface->setScheduleState(Completed);
            return rc;
        }
        KAV_LOG_INFO(QStringLiteral("Scheduled deploy in progress."));
        return RC_NoError;
    default:
        KAV_LOG_INFO(QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return RC_NoError;
    }
}

RetCode CScheduleCommandExecutor::checkAndExecSchedulePending()
{
    if (!isScheduleTimeValid())
        return refuseInvalidTime();
    if (isScheduleTimePassed()) {
        setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, RC_ScheduleMissed,
                                                     {RC_ScheduleMissed});
        KAV_LOG_ERROR(QStringLiteral(
            "Unable to honor the schedule request, it can happen if schedule time selected is already passed."));
        return RC_Failure;
    }
    RetCode result = RC_Failure;
    const QString option = mp_risInterface->getScheduleOption();
    const bool retry = same(option, "StageImmediatelyAndRetryAtDeployTime");
    if (retry || same(option, "StageImmediately")) {
        result = stage();
        if (result == RC_Success) {
            int minutes = 0;
            // Read again rather than taken from m_requestStatus, which holds the value from before
            // stage() ran. If staging already led to Activated, there is nothing left to deploy.
            if (same(mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus")), "Activated")) {
                mp_risInterface->setScheduleState(Completed);
            } else {
                // Staging can take a long time, so the clock is read again. There is no lower
                // limit in the test that follows: if the deploy was due in 5 minutes and staging
                // took 25, minutes is -20 and the deploy still runs now. Left in WaitingForDeploy,
                // the same schedule would be too late for isScheduleTimeArrived().
                m_currentTime = mp_risInterface->getKeloCurrentTime();
                if (canWeGetMinutesLeft(minutes) && minutes <= 0) {
                    result = deployInWindow(WaitingForDeploy);
                } else {
                    mp_risInterface->setScheduleState(WaitingForDeploy);
                }
            }
        } else if (refusedOrBusy(result)) {
            // The schedule state is not changed here, so a schedule that is still Pending tries
            // its stage again at the next execute().
            KAV_LOG_INFO(QStringLiteral("Deploy not permitted at this moment."));
        } else if (retry) {
            // With the retry option a failed stage is not final: checkAndExecStageDeployPending()
            // makes another attempt at the deploy time. The plain StageImmediately option gives up
            // in the branch below.
            mp_risInterface->setScheduleState(WaitingForRetryStageAndDeploy);
        } else {
            setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, result, {result});
            KAV_LOG_INFO(QStringLiteral("Could not honor the schedule as schedule stage failed."));
        }
        return result;
    }
    // The waiting state is stored before the time is tested, so a schedule that is not yet due is
    // picked up by checkAndExecStageDeployPending() next time. The return value is then still
    // RC_Failure, although nothing has gone wrong.
    mp_risInterface->setScheduleState(WaitingForStageAndDeploy);
    if (isScheduleTimeArrived())
        result = deployInWindow(WaitingForStageAndDeploy);
    return result;
}

RetCode CScheduleCommandExecutor::deployInWindow(int stateWhenRefused)
{
    // Stored before the deploy starts: if the process ends during the deploy, the next execute()
    // finds a deploy in progress and does not start another one from a waiting state.
    mp_risInterface->setScheduleState(ScheduleDeployInProgress);
    const RetCode rc = deploy();
    // A refused deploy did not run: the schedule waits again instead of
    // counting as carried out.
    if (refusedOrBusy(rc)) {
        KAV_LOG_INFO(stateWhenRefused == WaitingForDeploy ? QStringLiteral("Deploy not permitted at this moment.")
                                                          : QStringLiteral("Stage/Deploy not permitted at this moment."));
        mp_risInterface->setScheduleState(stateWhenRefused);
    } else {
        applyAfterDeployRule();
    }
    return rc;
}

RetCode CScheduleCommandExecutor::checkAndExecStageDeployPending()
{
    // An invalid time is refused as a new schedule's is: it never counts as
    // the deploy window.
    if (!isScheduleTimeValid())
        return refuseInvalidTime();
    if (!isScheduleTimeArrived())
        return refuseWhileWaiting();
    // The request status is looked at once the time has come, not while waiting. A status that
    // does not allow the deploy ends the schedule for good, since CouldNotHonor has no handler.
    if (!isCommandAllowed()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to honor the schedule request as deploy not allowed in the state %1")
                          .arg(mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"))));
        mp_risInterface->setScheduleState(CouldNotHonor);
        setAdditionalMessageID({RC_ScheduleMissed});
        return RC_Failure;
    }
    return deployInWindow(WaitingForStageAndDeploy);
}

RetCode CScheduleCommandExecutor::checkAndExecDeployPending()
{
    if (!isScheduleTimeValid())
        return refuseInvalidTime();
    if (!isScheduleTimeArrived())
        return refuseWhileWaiting();
    if (!isCommandAllowed()) {
        mp_risInterface->setScheduleState(CouldNotHonor);
        setAdditionalMessageID({RC_ScheduleMissed});
        return RC_Failure;
    }
    // For this one requestor a changed baseline does not matter and the comparison is skipped. For
    // others the deploy runs just when the stored baseline still equals the manager's, so that the
    // schedule does not deploy from another baseline than the one requested.
    if (same(mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor")), "NorvCyndra")
        || !isBaselineChangedByOnDemandCommand())
        return deployInWindow(WaitingForDeploy);
    KAV_LOG_ERROR(QStringLiteral("Unable to honor the schedule request, baseline URI has been changed."));
    setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, RC_ScheduleMissed,
                                                 {RC_ScheduleMissed});
    return RC_Failure;
}

RetCode CScheduleCommandExecutor::refuseWhileWaiting()
{
    // On-demand work is tested first, so it ends the schedule even before the scheduled time. If
    // neither test applies, the schedule is merely waiting: its state stays as it is, and
    // RC_Failure is returned in that case too.
    if (isOnDemandStageDeployExecuted()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to honor the schedule request as onDemand stage/deploy was executed."));
        mp_risInterface->setScheduleState(CouldNotHonor);
        setAdditionalMessageID({RC_ScheduleMissed});
    } else if (isScheduleTimePassed()) {
        KAV_LOG_ERROR(QLatin1String(kNotHonoured));
        setStatusAndMessageIDAndAdditionalMessageIds(QLatin1String(kFailed), CouldNotHonor, RC_ScheduleMissed,
                                                     {RC_ScheduleMissed});
    }
    return RC_Failure;
}
