// CClearKELOCredsCommandExecutor, first form.
#include "clearkelocredscommandexecutor.h"

#include "executorjournal.h"

CClearKELOCredsCommandExecutor::CClearKELOCredsCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                               CRISAdapter& adapter)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
{ }

CClearKELOCredsCommandExecutor::~CClearKELOCredsCommandExecutor() = default;

bool CClearKELOCredsCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CClearKELOCredsCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CClearKELOCredsCommandExecutor",
                                    QStringLiteral("The removal of the stored controller credentials"), HIntentList());
}
