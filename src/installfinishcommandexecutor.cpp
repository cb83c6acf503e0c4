// CInstallFinishCommandExecutor, first form.
#include "installfinishcommandexecutor.h"

#include <utility>

#include "executorjournal.h"

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
    QSharedPointer<CCommandExecutor> reboot, QSharedPointer<CCommandExecutor> registerService,
    QSharedPointer<CCommandExecutor> verify, QSharedPointer<CCommandExecutor> registerProvider,
    QSharedPointer<CCommandExecutor> deploy, QString returnCodeText, bool installInitialization, bool deployReboot,
    bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_reboot(std::move(reboot))
    , m_registerService(std::move(registerService))
    , m_verify(std::move(verify))
    , m_registerProvider(std::move(registerProvider))
    , m_deploy(std::move(deploy))
    , m_returnCodeText(std::move(returnCodeText))
    , m_installInitialization(installInitialization)
    , m_deployReboot(deployReboot)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CInstallFinishCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CInstallFinishCommandExecutor", QStringLiteral("The deploy-finish command"),
                                    HIntentList());
}
