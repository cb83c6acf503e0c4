#pragma once
// CStopCommandExecutor: stops the agent's service through the service
// manager and records "ServiceState" ("Stopped", or "Disabled" in the
// on-demand mode). The signal is sent under the controller REST lock, so it
// reaches the service between two of its controller exchanges. A null
// service manager throws std::runtime_error.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CStopCommandExecutor : public CCommandExecutor
{
public:
    CStopCommandExecutor(bool autoMode, bool silent, QSharedPointer<CNorvToolsServiceManager> serviceManager,
                         CRISAdapter& adapter, CRISInterface& recordsView);
    ~CStopCommandExecutor() override;

    // 0 stopped (or not running), 1 failure, 14 refused.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    // Sends the stop and waits for the service to end; false when it could
    // not be stopped.
    bool stopRunningService();
    RetCode recordStopped(const QString& mode);
    void print(const QString& text) { printUserMessage(text, true, true, MSG_INFO, 0); }

    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    CRISAdapter* mp_risAdapter;
    bool m_keloAccessible;
};
