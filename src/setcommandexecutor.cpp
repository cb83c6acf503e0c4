// CSetCommandExecutor, first form.
#include "setcommandexecutor.h"

#include <utility>

#include "executorjournal.h"

CSetCommandExecutor::CSetCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                                         QSharedPointer<CCommandExecutor> registerService,
                                         QSharedPointer<CCommandExecutor> deregister,
                                         QSharedPointer<CCommandExecutor> exportConfig, QString programPath,
                                         bool import)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameters(std::move(parameters))
    , m_registerService(std::move(registerService))
    , m_deregister(std::move(deregister))
    , m_exportConfig(std::move(exportConfig))
    , m_programPath(std::move(programPath))
    , m_import(import)
{ }

CSetCommandExecutor::~CSetCommandExecutor() = default;

bool CSetCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CSetCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CSetCommandExecutor", QStringLiteral("The set command"), m_parameters);
}
