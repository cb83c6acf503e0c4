// CImportKeysCommandExecutor, first form.
#include "importkeyscommandexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "securityutilitylinux.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                       QSharedPointer<CSecurityUtilityLinux> security,
                                                       HIntentList parameters)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_security(std::move(security))
    , m_parameters(std::move(parameters))
{ }

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CImportKeysCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CImportKeysCommandExecutor", QStringLiteral("The key import"),
                                    m_parameters);
}
