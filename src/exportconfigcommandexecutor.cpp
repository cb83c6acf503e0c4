// CExportConfigCommandExecutor, first form.
#include "exportconfigcommandexecutor.h"

#include <utility>

#include "executorjournal.h"

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool autoMode, bool silent, bool backup,
                                                           CRISInterface& recordsView, HIntentList parameters,
                                                           bool full)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_backup(backup)
    , m_parameters(std::move(parameters))
    , m_full(full)
{ }

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CExportConfigCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CExportConfigCommandExecutor", QStringLiteral("The settings export"),
                                    m_parameters);
}
