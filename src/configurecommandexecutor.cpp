// CConfigureCommandExecutor, first form.
#include "configurecommandexecutor.h"

#include <utility>

#include "executorjournal.h"

CConfigureCommandExecutor::CConfigureCommandExecutor(bool autoMode, bool silent, HIntentList parameters,
                                                     CRISInterface& recordsView, CRISAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameters(std::move(parameters))
    , mp_risAdapter(&adapter)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
{ }

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

bool CConfigureCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CConfigureCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CConfigureCommandExecutor", QStringLiteral("The configure command"),
                                    m_parameters);
}
