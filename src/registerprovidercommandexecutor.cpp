// CRegisterProviderCommandExecutor, first form.
#include "registerprovidercommandexecutor.h"

#include "executorjournal.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter,
                                                                   CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
{ }

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CRegisterProviderCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CRegisterProviderCommandExecutor",
                                    QStringLiteral("The provider registration"), HIntentList());
}
