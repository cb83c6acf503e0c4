#pragma once
// CKELOQueuedUpdateExecutor: the deploy command of the controller-queued mode: works
// through the controller's update task queue, applies or waits for each item and
// writes each item's result back.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;
class CSecurityUtility;

class CKELOQueuedUpdateExecutor : public CCommandExecutor
{
public:
    CKELOQueuedUpdateExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                              QSharedPointer<CCommandExecutor> clearStaging, QSharedPointer<CCommandExecutor> reboot,
                              QSharedPointer<CSecurityUtility> security, bool rebootAllowed, bool offlineEnvironment,
                              QString returnCodeText);
    ~CKELOQueuedUpdateExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& clearStagingExecutor() const { return m_clearStaging; }
    const QSharedPointer<CCommandExecutor>& rebootExecutor() const { return m_reboot; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool rebootAllowed() const { return m_rebootAllowed; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    const QString& returnCodeText() const { return m_returnCodeText; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_clearStaging;
    QSharedPointer<CCommandExecutor> m_reboot;
    QSharedPointer<CSecurityUtility> m_security;
    bool m_rebootAllowed;
    bool m_offlineEnvironment;
    QString m_returnCodeText;
};
