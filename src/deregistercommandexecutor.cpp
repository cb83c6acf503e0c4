// CDeregisterCommandExecutor, first form.
#include "deregistercommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "executorjournal.h"
#include "norvtoolsservicemanager.h"

CDeregisterCommandExecutor::CDeregisterCommandExecutor(bool autoMode, bool silent,
                                                       QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                                       QSharedPointer<CCommandExecutor> stop, CRISAdapter& adapter,
                                                       CRISInterface& recordsView, bool removeProvider)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , m_stop(std::move(stop))
    , mp_risAdapter(&adapter)
    , m_removeProvider(removeProvider)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CDeregisterCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CDeregisterCommandExecutor", QStringLiteral("The deregister command"),
                                    HIntentList());
}
