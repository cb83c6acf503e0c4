// CClearKELOCredsCommandExecutor.
#include "clearkelocredscommandexecutor.h"

#include "constants.h"
#include "risadapter.h"
#include "risinterface.h"

CClearKELOCredsCommandExecutor::CClearKELOCredsCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                               CRISAdapter& adapter)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
{ }

CClearKELOCredsCommandExecutor::~CClearKELOCredsCommandExecutor() = default;

bool CClearKELOCredsCommandExecutor::isCommandAllowed()
{
    const QString state =
        mp_risInterface->getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"));
    if (!isOneOf(state, {"Staging", "Installing", "Activating"}))
        return true;
    printUserMessage(QStringLiteral("Current deploy status is %1. Kelo credentials cannot be cleared in this state")
                         .arg(state),
                     true, true, MSG_INFO, 0);
    return false;
}

RetCode CClearKELOCredsCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    if (mp_risAdapter->removeKeloCredentials() == RC_NoError) {
        printUserMessage(QStringLiteral("Removed Kelo credentials from database."), true, true, MSG_INFO, 0);
        return RC_NoError;
    }
    printUserMessage(QStringLiteral("Unable to remove Kelo credentials from database."), true, true, MSG_INFO, 0);
    return RC_Failure;
}
