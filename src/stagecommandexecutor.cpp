// CStageCommandExecutor, first form.
#include "stagecommandexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "securityutility.h"

CStageCommandExecutor::CStageCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter,
                                             CRISInterface& recordsView, QSharedPointer<CCommandExecutor> clearStaging,
                                             QSharedPointer<CSecurityUtility> security, bool offlineEnvironment,
                                             bool queuedUpdateMode)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_clearStaging(std::move(clearStaging))
    , m_security(std::move(security))
    , m_offlineEnvironment(offlineEnvironment)
    , m_queuedUpdateMode(queuedUpdateMode)
{ }

CStageCommandExecutor::~CStageCommandExecutor() = default;

bool CStageCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CStageCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CStageCommandExecutor", QStringLiteral("The stage command"), HIntentList());
}
