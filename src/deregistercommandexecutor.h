#pragma once
// CDeregisterCommandExecutor: stops the system service (through the stop executor) and
// uninstalls it; removeProvider also deletes the agent's provider records on the
// controller.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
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

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CCommandExecutor>& stopExecutor() const { return m_stop; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool removeProvider() const { return m_removeProvider; }

private:
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_stop;
    CRISAdapter* mp_risAdapter;
    bool m_removeProvider;
};
