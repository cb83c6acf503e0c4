// CIsSelfUpdateCommandExecutor.
#include "isselfupdatecommandexecutor.h"

#include "constants.h"
#include "risinterface.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_records(recordsView)
{ }

CIsSelfUpdateCommandExecutor::~CIsSelfUpdateCommandExecutor() = default;

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CIsSelfUpdateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    const bool selfUpdate = m_records.getBool(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("IsSelfUpdate"));
    printUserMessage(QLatin1String(selfUpdate ? "yes" : "no"), true, true, MSG_INFO, 0);
    return RC_Failure;
}
