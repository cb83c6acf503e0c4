// CInstallCommandExecutor, first form.
#include "installcommandexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "securityutility.h"

CInstallCommandExecutor::CInstallCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                 CRISAdapter& adapter, QSharedPointer<CCommandExecutor> stage,
                                                 QSharedPointer<CCommandExecutor> reboot,
                                                 QSharedPointer<CCommandExecutor> registerService,
                                                 QSharedPointer<CCommandExecutor> verify,
                                                 QSharedPointer<CSecurityUtility> security, bool deployReboot,
                                                 bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_stage(std::move(stage))
    , m_reboot(std::move(reboot))
    , m_registerService(std::move(registerService))
    , m_verify(std::move(verify))
    , m_security(std::move(security))
    , m_deployReboot(deployReboot)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

bool CInstallCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CInstallCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CInstallCommandExecutor", QStringLiteral("The deploy command"),
                                    HIntentList());
}
