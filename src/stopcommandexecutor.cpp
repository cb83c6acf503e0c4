// CStopCommandExecutor, first form.
#include "stopcommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "executorjournal.h"
#include "norvtoolsservicemanager.h"

CStopCommandExecutor::CStopCommandExecutor(bool autoMode, bool silent,
                                           QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                           CRISAdapter& adapter, CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , mp_risAdapter(&adapter)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CStopCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CStopCommandExecutor", QStringLiteral("The stop command"), HIntentList());
}
