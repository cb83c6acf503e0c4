#include "commandexecutorfactory.h"

#include <stdexcept>

#include "global.h"
#include "helpcommandexecutor.h"
#include "logger.h"
#include "versioncommandexecutor.h"

namespace {

enum { HelpCommand = 1, VersionCommand = 15 };

// Ids that name a command of the keyword table.
bool isCommandId(int id)
{
    return id >= 1 && id <= 26 && id != 24;
}

} // namespace

CCommandExecutorFactory::CCommandExecutorFactory(CRISAdapter& adapter, CRISInterface& recordsView, bool autoMode,
                                                 bool offlineEnvironment, bool silent, bool queuedUpdateMode)
    : mp_risAdapter(&adapter)
    , mp_risInterface(&recordsView)
    , m_isAutoMode(autoMode)
    , m_isOfflineEnvironment(offlineEnvironment)
    , m_isSilent(silent)
    , m_isQueuedUpdateMode(queuedUpdateMode)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

bool CCommandExecutorFactory::create(int commandId, HIntentList parameters,
                                     QSharedPointer<CCommandExecutor>& executor)
{
    if (!isCommandId(commandId))
        throw std::runtime_error("Failed to initialize command execution object; unsupported command");

    if (commandId == HelpCommand) {
        executor.reset(new CHelpCommandExecutor(m_isAutoMode, m_isSilent, *mp_risInterface));
        return true;
    }
    if (commandId == VersionCommand) {
        bool ok = false;
        const bool shortForm = !parameters.isEmpty()
            && parameters.first()->gs(QStringLiteral("parameter_name"), ok)
                       .compare(QLatin1String("short"), Qt::CaseInsensitive) == 0;
        executor.reset(new CVersionCommandExecutor(m_isAutoMode, m_isSilent, *mp_risInterface, shortForm));
        return true;
    }

    // Not a silent failure: the user learns that this build cannot run it.
    const QString text = QStringLiteral("This command is not available in this build of KAV.");
    if (!m_isAutoMode && !m_isSilent)
        CGlobal::printOnConsole(text, true);
    KAV_LOG_ERROR(QStringLiteral("%1 (command %2)").arg(text).arg(commandId));
    return false;
}
