// CRecoverCommandExecutor, first form.
#include "recovercommandexecutor.h"

#include <utility>

#include "executorjournal.h"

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
    return false;
}

RetCode CRecoverCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CRecoverCommandExecutor", QStringLiteral("The recovery command"),
                                    HIntentList());
}
