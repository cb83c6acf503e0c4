#pragma once
// CScheduleCommandExecutor: runs a scheduled stage and/or deploy when its time has
// come, through the two inner executors.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    CScheduleCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                             QSharedPointer<CCommandExecutor> stage, QSharedPointer<CCommandExecutor> deploy,
                             bool offlineEnvironment);
    ~CScheduleCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CCommandExecutor>& stageExecutor() const { return m_stage; }
    const QSharedPointer<CCommandExecutor>& deployExecutor() const { return m_deploy; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    QSharedPointer<CCommandExecutor> m_stage;
    QSharedPointer<CCommandExecutor> m_deploy;
    bool m_offlineEnvironment;
};
