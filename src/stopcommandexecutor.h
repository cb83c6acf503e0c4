#pragma once
// CStopCommandExecutor: stops the system service through the service manager.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
// A null service manager throws std::runtime_error.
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

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    CRISAdapter* mp_risAdapter;
};
