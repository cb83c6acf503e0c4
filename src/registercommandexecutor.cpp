// CRegisterCommandExecutor, first form.
#include "registercommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "executorjournal.h"
#include "norvtoolsservicemanager.h"

CRegisterCommandExecutor::CRegisterCommandExecutor(bool autoMode, bool silent,
                                                   QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                                   QSharedPointer<CCommandExecutor> start, QString programPath,
                                                   CRISAdapter& adapter, CRISInterface& recordsView,
                                                   bool checkRegistered, bool noStart)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , m_start(std::move(start))
    , m_programPath(std::move(programPath))
    , mp_risAdapter(&adapter)
    , m_checkRegistered(checkRegistered)
    , m_noStart(noStart)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

bool CRegisterCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CRegisterCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CRegisterCommandExecutor", QStringLiteral("The register command"),
                                    HIntentList());
}
