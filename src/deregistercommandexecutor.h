#pragma once
// CDeregisterCommandExecutor: stops the system service (through the stop
// executor) and uninstalls it; with removeProvider it also removes the agent's
// provider entry from the controller and drops the records view's caches.
// A null service manager throws std::runtime_error.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    CDeregisterCommandExecutor(bool autoMode, bool silent, QSharedPointer<CNorvToolsServiceManager> serviceManager,
                               QSharedPointer<CCommandExecutor> stop, CRISAdapter& adapter, CRISInterface& recordsView,
                               bool removeProvider);
    ~CDeregisterCommandExecutor() override;

    // 0 when the service is gone (also when it was never installed);
    // otherwise the failing step's RetCode, never turned into 0 by the
    // provider step.
    RetCode execute() override;
    // Always true.
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CCommandExecutor>& stopExecutor() const { return m_stop; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool removeProvider() const { return m_removeProvider; }

private:
    RetCode removeService();
    RetCode removeProviderEntry(RetCode serviceResult);

    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_stop;
    CRISAdapter* mp_risAdapter;
    bool m_removeProvider;
};
