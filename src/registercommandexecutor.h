#pragma once
// CRegisterCommandExecutor: installs the system service and starts it through
// the start executor. ignoreMode installs also in the on-demand mode;
// installOnly leaves the service stopped. While the controller cannot be
// reached the state gate is skipped and the mode is not read.
// A null service manager throws std::runtime_error.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    CRegisterCommandExecutor(bool autoMode, bool silent, QSharedPointer<CNorvToolsServiceManager> serviceManager,
                             QSharedPointer<CCommandExecutor> start, QString programPath, CRISAdapter& adapter,
                             CRISInterface& recordsView, bool ignoreMode, bool installOnly);
    ~CRegisterCommandExecutor() override;

    // 0 on success, 14 when the gate refuses, else the failing step's RetCode.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CCommandExecutor>& startExecutor() const { return m_start; }
    const QString& programPath() const { return m_programPath; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool ignoreMode() const { return m_ignoreMode; }
    bool installOnly() const { return m_installOnly; }

private:
    RetCode registerService();
    void ensureStagingDirectory();

    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_start;
    QString m_programPath;
    CRISAdapter* mp_risAdapter;
    bool m_ignoreMode;
    bool m_installOnly;
    bool m_keloAccessible = false;
    // The last run's install failed, and why (empty when unknown).
    bool m_installFailed = false;
    QString m_installFailure;
    // The stored mode when it is an automatic one, else empty.
    QString m_autoMode;
};
