/*
 * Runs provider registration as a single command: execute() asks isCommandAllowed(), which refuses
 * nothing here, logs the start and returns what the adapter's initializeNORVKAVNS(true) returns.
 * The adapter is kept as a plain pointer and must outlive the executor.
 */
#include "registerprovidercommandexecutor.h"

#include "global.h"
#include "logger.h"
#include "risadapter.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter,
                                                                   CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
{ }

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CRegisterProviderCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Performing provider registration"));
    return mp_risAdapter->initializeNORVKAVNS(true);
}
