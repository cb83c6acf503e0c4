// CTolvaneStatusCommandExecutor, first form.
#include "tolvanestatuscommandexecutor.h"

#include "executorjournal.h"

CTolvaneStatusCommandExecutor::CTolvaneStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                             bool offlineEnvironment, bool serverSettings,
                                                             CRISAdapter& adapter)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
    , mp_risAdapter(&adapter)
{ }

CTolvaneStatusCommandExecutor::~CTolvaneStatusCommandExecutor() = default;

bool CTolvaneStatusCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CTolvaneStatusCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CTolvaneStatusCommandExecutor",
                                    QStringLiteral("The status command of the controller-queued mode"), HIntentList());
}
