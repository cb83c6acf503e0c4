// CIsSelfUpdateCommandExecutor, first form.
#include "isselfupdatecommandexecutor.h"

#include "executorjournal.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
{ }

CIsSelfUpdateCommandExecutor::~CIsSelfUpdateCommandExecutor() = default;

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CIsSelfUpdateCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CIsSelfUpdateCommandExecutor", QStringLiteral("The self-update query"),
                                    HIntentList());
}
