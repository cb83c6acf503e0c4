#pragma once
// CInstallFinishCommandExecutor: the deploy-finish command. Completes a
// deployment whose update-manager run began before it: waits for the update
// manager and runs the deploy command's handling after it (or its time-out
// handling), closes a self-update of the agent, and after an installation of
// the agent re-registers the provider, imports the settings files the
// installation left and removes the recovery marker.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;
class CHIntent;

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

    // True only when the recovery marker was removed. Without the marker it
    // changes nothing; the provider is registered (records overwritten) at
    // most once for one marker.
    bool performInstallInitialization();
    RetCode waitForDAKAndFinalize();
    void finalizeSelfUpdate();
    // The inventory entries of the agent's own package, in the record given.
    void updateKAVStatus(CHIntent& inventory, bool success);
    void removeStagingDirectoryLock();

    // True while pid is a live process that may still be the update manager:
    // one that cannot be signalled counts, one whose program is not the
    // update manager's (a reused id) or that has ended does not.
    static bool isDAKProcess(qint64 pid);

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
    // Imports one settings file when it exists; 0 when absent or imported.
    int importSettingsFile(const QString& path, const QString& logLine);
    // Why the install initialisation stopped: logged, and shown on the
    // console of an on-demand run even on the quiet recovery road.
    void tellInitialisationFailure(const QString& text);
    // A settings file whose import failed: its name, the refused value when
    // the import's checks name one, and what to do.
    void tellImportFailure(const QString& path, const QString& shownPath);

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
