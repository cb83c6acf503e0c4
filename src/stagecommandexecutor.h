#pragma once
// CStageCommandExecutor: the stage command and the staging step of the deploy
// executors: mounts the baseline image, copies and verifies the update manager and the
// components into the staging directory and runs the inventory; in the queued-update
// mode it only clears the staging directory.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;
class CSecurityUtility;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    CStageCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView,
                          QSharedPointer<CCommandExecutor> clearStaging, QSharedPointer<CSecurityUtility> security,
                          bool offlineEnvironment, bool queuedUpdateMode);
    ~CStageCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& clearStagingExecutor() const { return m_clearStaging; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool queuedUpdateMode() const { return m_queuedUpdateMode; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_clearStaging;
    QSharedPointer<CSecurityUtility> m_security;
    bool m_offlineEnvironment;
    bool m_queuedUpdateMode;
};
