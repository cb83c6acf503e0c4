#pragma once
// CClearStagingDirectoryCommandExecutor: clears the staging directory; the two gate
// flags widen the request states in which clearing is allowed.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    CClearStagingDirectoryCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool allowWhenStaged,
                                          bool allowAlways);
    ~CClearStagingDirectoryCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool allowWhenStaged() const { return m_allowWhenStaged; }
    bool allowAlways() const { return m_allowAlways; }

private:
    bool m_allowWhenStaged;
    bool m_allowAlways;
};
