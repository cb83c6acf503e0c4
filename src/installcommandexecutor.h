#pragma once
// CInstallCommandExecutor: the deploy command outside the queued mode: stages when
// needed, runs the update manager's deploy, then reboots, registers the verification
// service or verifies as the request state requires.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;
class CSecurityUtility;

class CInstallCommandExecutor : public CCommandExecutor
{
public:
    CInstallCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                            QSharedPointer<CCommandExecutor> stage, QSharedPointer<CCommandExecutor> reboot,
                            QSharedPointer<CCommandExecutor> registerService, QSharedPointer<CCommandExecutor> verify,
                            QSharedPointer<CSecurityUtility> security, bool deployReboot, bool offlineEnvironment);
    ~CInstallCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& stageExecutor() const { return m_stage; }
    const QSharedPointer<CCommandExecutor>& rebootExecutor() const { return m_reboot; }
    const QSharedPointer<CCommandExecutor>& registerServiceExecutor() const { return m_registerService; }
    const QSharedPointer<CCommandExecutor>& verifyExecutor() const { return m_verify; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool deployReboot() const { return m_deployReboot; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_stage;
    QSharedPointer<CCommandExecutor> m_reboot;
    QSharedPointer<CCommandExecutor> m_registerService;
    QSharedPointer<CCommandExecutor> m_verify;
    QSharedPointer<CSecurityUtility> m_security;
    bool m_deployReboot;
    bool m_offlineEnvironment;
};
