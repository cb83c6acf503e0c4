#pragma once
// CVerifyCommandExecutor: confirms that the host rebooted after a deployment
// and that the staged update manager and components are still complete, lets
// a debranded update manager verify the installed versions and moves the
// request to Activated or ActivateFailed. In the on-demand mode it removes
// the service that was installed for the verification after the reboot.
//
// skipRebootDetection: the deploy's own verification step (no reboot was
// needed); force: the state becomes Activated without detection or checks.
#include <QDateTime>
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNORVDAKAdapter;
class CNorvToolsServiceManager;
class CRISAdapter;
class CSecurityUtility;

class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    CVerifyCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                           QSharedPointer<CCommandExecutor> deregister,
                           QSharedPointer<CNorvToolsServiceManager> serviceManager, bool skipRebootDetection,
                           bool force, QSharedPointer<CSecurityUtility> security);
    ~CVerifyCommandExecutor() override;

    // 33 activated; 14 refused; 73 or 75 activation failed; 80 the reboot
    // could not be detected; 27 no reboot yet; 0 already activated (or the
    // deregistration's RetCode when it ran there).
    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& deregisterExecutor() const { return m_deregister; }
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool skipRebootDetection() const { return m_skipRebootDetection; }
    bool force() const { return m_force; }

private:
    RetCode verify();
    RetCode verifyMarked(bool onDemandService, const QString& previous);
    // False when no reboot since the recorded boot time is shown; result then
    // holds 27 (no reboot) or 80 (detection failed).
    bool rebootDetected(RetCode& result);
    RetCode checkAndActivate(bool& debranded);
    bool stagedFilesComplete(CNORVDAKAdapter& dak, bool stagingUsable);
    RetCode activate(CNORVDAKAdapter& dak, bool debranded);
    RetCode forceActivate();
    void finish(bool debranded);
    void writeVerify(const QString& value, const QString& done, const QString& failed);
    void say(const QString& text, MsgType type = MSG_INFO);

    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_deregister;
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CSecurityUtility> m_security;
    bool m_skipRebootDetection;
    bool m_force;

    // Working values of one run.
    QString m_stagingDir; // mapped through the seam
    QDateTime m_currentBoot;
    bool m_proven = false; // the staged update manager passed its signature check
};
