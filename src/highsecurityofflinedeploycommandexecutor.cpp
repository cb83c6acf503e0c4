// CHighSecurityOfflineDeployCommandExecutor, first form.
#include "highsecurityofflinedeploycommandexecutor.h"

#include "executorjournal.h"

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(bool autoMode, bool silent,
                                                                                     CRISInterface& recordsView,
                                                                                     bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CHighSecurityOfflineDeployCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CHighSecurityOfflineDeployCommandExecutor",
                                    QStringLiteral("The high-security offline deploy"), HIntentList());
}
