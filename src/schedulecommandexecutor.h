#pragma once
// CScheduleCommandExecutor: one step of a schedule the infrastructure
// manager set: stages early or together with the deploy, runs the deploy
// when the scheduled minute has come (up to 15 minutes late), and records
// why a schedule cannot be honoured. Each execute() advances the schedule
// state by at most one step.
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "commandexecutor.h"

class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    CScheduleCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                             QSharedPointer<CCommandExecutor> stage, QSharedPointer<CCommandExecutor> deploy,
                             bool offlineEnvironment);
    ~CScheduleCommandExecutor() override;

    RetCode execute() override;
    // The request states a scheduled stage or deploy may start from.
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CCommandExecutor>& stageExecutor() const { return m_stage; }
    const QSharedPointer<CCommandExecutor>& deployExecutor() const { return m_deploy; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    RetCode stage();
    RetCode deploy();
    // Minutes from the controller's time to the scheduled time, truncated
    // toward zero; false when the controller's time is not known.
    bool canWeGetMinutesLeft(int& minutes);
    bool isScheduleTimePassed();
    bool isScheduleTimeArrived();
    bool isScheduleTimeValid();
    bool isBaselineChangedByOnDemandCommand();
    bool ifCurrentModeSupportsSchedule();
    bool isOnDemandStageDeployExecuted();
    RetCode setStatusAndMessageIDAndAdditionalMessageIds(const QString& state, int scheduleState, RetCode code,
                                                         const QList<RetCode>& codes,
                                                         const QList<QStringList>& arguments = QList<QStringList>());
    RetCode refuseInvalidTime();
    void applyAfterDeployRule();
    // State 7, the deploy, then the after-deploy rule, or back to the given
    // waiting state when the deploy was refused (14) or found the update
    // manager running (49).
    RetCode deployInWindow(int stateWhenRefused);
    RetCode checkAndExecSchedulePending();
    RetCode checkAndExecStageDeployPending();
    RetCode checkAndExecDeployPending();
    RetCode refuseWhileWaiting();

    QSharedPointer<CCommandExecutor> m_stage;
    QSharedPointer<CCommandExecutor> m_deploy;
    QString m_currentTime;
    bool m_offlineEnvironment;
    QString m_requestStatus;
    QString m_selfUpdateStatus;
};
