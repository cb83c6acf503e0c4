#pragma once
// CHighSecurityOfflineDeployCommandExecutor: deploys the components listed in an
// install-set file found on a mounted virtual floppy; only in the offline environment.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    CHighSecurityOfflineDeployCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                              bool offlineEnvironment);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    bool m_offlineEnvironment;
};
