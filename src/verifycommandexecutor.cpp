// CVerifyCommandExecutor, first form.
#include "verifycommandexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "norvtoolsservicemanager.h"

CVerifyCommandExecutor::CVerifyCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                               CRISAdapter& adapter, QSharedPointer<CCommandExecutor> deregister,
                                               QSharedPointer<CNorvToolsServiceManager> serviceManager, bool internal,
                                               bool force)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_deregister(std::move(deregister))
    , m_serviceManager(std::move(serviceManager))
    , m_internal(internal)
    , m_force(force)
{ }

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

bool CVerifyCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CVerifyCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CVerifyCommandExecutor", QStringLiteral("The verify command"),
                                    HIntentList());
}
