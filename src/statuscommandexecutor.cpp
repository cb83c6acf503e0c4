// CStatusCommandExecutor, first form.
#include "statuscommandexecutor.h"

#include "executorjournal.h"

CStatusCommandExecutor::CStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                               CRISAdapter& adapter, bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
{ }

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CStatusCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CStatusCommandExecutor", QStringLiteral("The status command"),
                                    HIntentList());
}
