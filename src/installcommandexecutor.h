#pragma once
// CInstallCommandExecutor: the deploy command outside the queued mode (DEPLOY
// and DEPLOYREBOOT): stages when needed, checks the staged update manager and
// components, backs up the settings, runs the update manager's deploy and
// moves the request to its final state; with DEPLOYREBOOT a request waiting
// for its reboot only gets the reboot. The handling after the update
// manager's run is static so that the deploy finish can use it.
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "commandexecutor.h"

class CNORVDAKAdapter;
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

    RetCode doStagingIfNeeded(const QString& state, const QStringList& messageIds);
    RetCode triggerSelfUpdate(const QString& stagingDir);
    RetCode runSelfUpdate(const QString& stagingDir);
    bool checkDAKAndComponentsIntegrity(CNORVDAKAdapter& dak);
    RetCode handleDAKCheckErrors(RetCode code);
    RetCode checkIfDAKisRunningAndUpdate();
    void deleteDAKPDB(const QString& stagingDir, CNORVDAKAdapter& dak);
    RetCode runDAKForDeployment(CNORVDAKAdapter& dak);
    void collectLogsAndWriteToBlobIfNeeded(CRISInterface& records, bool offline, bool debranded);

    // --- after the update manager's run ---
    static RetCode postDAKExecute(CCommandExecutor* executor, CRISInterface& records, CRISAdapter& adapter,
                                  bool offline, bool quiet, bool deployReboot,
                                  QSharedPointer<CCommandExecutor> registerExecutor,
                                  QSharedPointer<CCommandExecutor> rebootExecutor,
                                  QSharedPointer<CCommandExecutor> verifyExecutor);
    static RetCode setDeployFailed(CCommandExecutor* executor, bool debranded, RetCode outcome,
                                   QStringList failedComponents);
    static RetCode updateDAKTimeOut(CCommandExecutor* executor, bool debranded);
    static int updateDeployResults(const QString& stagingDir, bool offline, CRISInterface& records,
                                   CRISAdapter& adapter, QString& messageText, QStringList& failedComponents);
    static RetCode updateActivationResults(const QString& stagingDir, CRISInterface& records, CRISAdapter& adapter,
                                           QString& messageText);
    static void printStatusToFile(CRISInterface& records, CRISAdapter& adapter, QString& messageText);
    static void setLastRebootTime(CRISInterface& records);
    static void registerServiceForVerification(CRISInterface& records, QString& messageText,
                                               QSharedPointer<CCommandExecutor> registerExecutor);
    static void waitForOffline(CRISInterface& records);
    // The deploy results file the report printer writes.
    static QString deployResultsPath();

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
    // The road from "Staged" or "Scheduled" to the update manager's run.
    RetCode deployStaged(const QString& stagingDir, bool& debranded);
    void printMessage(const QString& text, MsgType type);

    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_stage;
    QSharedPointer<CCommandExecutor> m_reboot;
    QSharedPointer<CCommandExecutor> m_registerService;
    QSharedPointer<CCommandExecutor> m_verify;
    QSharedPointer<CSecurityUtility> m_security;
    bool m_deployReboot;
    bool m_offlineEnvironment;
};
