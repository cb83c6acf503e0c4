// CStartCommandExecutor, first form.
#include "startcommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "executorjournal.h"
#include "norvtoolsservicemanager.h"

CStartCommandExecutor::CStartCommandExecutor(bool autoMode, bool silent,
                                             QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                             CRISAdapter& adapter, CRISInterface& recordsView, bool queuedUpdateMode)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , mp_risAdapter(&adapter)
    , m_queuedUpdateMode(queuedUpdateMode)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

bool CStartCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CStartCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CStartCommandExecutor", QStringLiteral("The start command"), HIntentList());
}
