#pragma once
// CInstallFinishCommandExecutor: the deploy-finish command: finishes an interrupted or
// externally started deployment (waits for the update manager, runs the post-deploy
// steps through the inner executors).
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    CInstallFinishCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                                  QSharedPointer<CCommandExecutor> reboot,
                                  QSharedPointer<CCommandExecutor> registerService,
                                  QSharedPointer<CCommandExecutor> verify,
                                  QSharedPointer<CCommandExecutor> registerProvider,
                                  QSharedPointer<CCommandExecutor> deploy, QString returnCodeText,
                                  bool installInitialization, bool deployReboot, bool offlineEnvironment);
    ~CInstallFinishCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& rebootExecutor() const { return m_reboot; }
    const QSharedPointer<CCommandExecutor>& registerServiceExecutor() const { return m_registerService; }
    const QSharedPointer<CCommandExecutor>& verifyExecutor() const { return m_verify; }
    const QSharedPointer<CCommandExecutor>& registerProviderExecutor() const { return m_registerProvider; }
    const QSharedPointer<CCommandExecutor>& deployExecutor() const { return m_deploy; }
    const QString& returnCodeText() const { return m_returnCodeText; }
    bool installInitialization() const { return m_installInitialization; }
    bool deployReboot() const { return m_deployReboot; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_reboot;
    QSharedPointer<CCommandExecutor> m_registerService;
    QSharedPointer<CCommandExecutor> m_verify;
    QSharedPointer<CCommandExecutor> m_registerProvider;
    QSharedPointer<CCommandExecutor> m_deploy;
    QString m_returnCodeText;
    bool m_installInitialization;
    bool m_deployReboot;
    bool m_offlineEnvironment;
};
