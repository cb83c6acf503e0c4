#pragma once
// CClearStagingDirectoryCommandExecutor: empties the staging directory (the
// folder itself stays). The two gate flags widen the request states in which
// clearing is allowed. A staging directory still in the old installation
// directory moves to the engine working directory on the way.
//
// The executor works on its own copy of the records view, taken when it is
// built: what it writes reaches the controller and the copy, not the
// application's view.
#include <QString>

#include "commandexecutor.h"
#include "risinterface.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    CClearStagingDirectoryCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool allowWhenStaged,
                                          bool allowAlways);
    ~CClearStagingDirectoryCommandExecutor() override;

    // 0 when the directory was cleared or does not exist, 1 when refused or
    // when clearing failed.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // The staging directory the clear records in place of recorded: the
    // default one for the old installation's folder, else empty. Whoever
    // staged from the recorded path goes on with this one, since the
    // executor's write does not reach the application's view.
    static QString movedStagingDirectory(const QString& recorded);

    // What the executor was built with.
    bool allowWhenStaged() const { return m_allowWhenStaged; }
    bool allowAlways() const { return m_allowAlways; }

private:
    CRISInterface m_ownRecordsView;
    bool m_allowWhenStaged;
    bool m_allowAlways;
};
