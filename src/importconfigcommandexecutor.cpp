// CImportConfigCommandExecutor, first form.
#include "importconfigcommandexecutor.h"

#include <utility>

#include "executorjournal.h"

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                           HIntentList parameters, QSharedPointer<CCommandExecutor> set,
                                                           bool importEverything, bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameters(std::move(parameters))
    , m_set(std::move(set))
    , m_importEverything(importEverything)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CImportConfigCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CImportConfigCommandExecutor", QStringLiteral("The settings import"),
                                    m_parameters);
}
