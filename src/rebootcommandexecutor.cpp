// CRebootCommandExecutor, first form.
#include "rebootcommandexecutor.h"

#include "executorjournal.h"

CRebootCommandExecutor::CRebootCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool check,
                                               bool keepState)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_check(check)
    , m_keepState(keepState)
{ }

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

bool CRebootCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CRebootCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CRebootCommandExecutor", QStringLiteral("The activate (reboot) command"),
                                    HIntentList());
}
