// CKELOQueuedUpdateExecutor, first form.
#include "keloqueuedupdateexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "securityutility.h"

CKELOQueuedUpdateExecutor::CKELOQueuedUpdateExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                     CRISAdapter& adapter,
                                                     QSharedPointer<CCommandExecutor> clearStaging,
                                                     QSharedPointer<CCommandExecutor> reboot,
                                                     QSharedPointer<CSecurityUtility> security, bool rebootAllowed,
                                                     bool offlineEnvironment, QString returnCodeText)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_clearStaging(std::move(clearStaging))
    , m_reboot(std::move(reboot))
    , m_security(std::move(security))
    , m_rebootAllowed(rebootAllowed)
    , m_offlineEnvironment(offlineEnvironment)
    , m_returnCodeText(std::move(returnCodeText))
{ }

CKELOQueuedUpdateExecutor::~CKELOQueuedUpdateExecutor() = default;

bool CKELOQueuedUpdateExecutor::isCommandAllowed()
{
    return false;
}

RetCode CKELOQueuedUpdateExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CKELOQueuedUpdateExecutor", QStringLiteral("The controller-queued deploy"),
                                    HIntentList());
}
