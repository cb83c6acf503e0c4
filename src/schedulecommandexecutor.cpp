// CScheduleCommandExecutor, first form.
#include "schedulecommandexecutor.h"

#include <utility>

#include "executorjournal.h"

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
    return false;
}

RetCode CScheduleCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CScheduleCommandExecutor", QStringLiteral("The scheduled stage and deploy"),
                                    HIntentList());
}
