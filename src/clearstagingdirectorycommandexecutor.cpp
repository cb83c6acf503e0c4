// CClearStagingDirectoryCommandExecutor, first form.
#include "clearstagingdirectorycommandexecutor.h"

#include "executorjournal.h"

CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(bool autoMode, bool silent,
                                                                             CRISInterface& recordsView,
                                                                             bool allowWhenStaged, bool allowAlways)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_allowWhenStaged(allowWhenStaged)
    , m_allowAlways(allowAlways)
{ }

CClearStagingDirectoryCommandExecutor::~CClearStagingDirectoryCommandExecutor() = default;

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CClearStagingDirectoryCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CClearStagingDirectoryCommandExecutor",
                                    QStringLiteral("The clear-staging command"), HIntentList());
}
