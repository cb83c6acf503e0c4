#pragma once
// CVerifyCommandExecutor: verifies a finished deployment and removes the verification
// service.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    CVerifyCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                           QSharedPointer<CCommandExecutor> deregister,
                           QSharedPointer<CNorvToolsServiceManager> serviceManager, bool internal, bool force);
    ~CVerifyCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& deregisterExecutor() const { return m_deregister; }
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    bool internal() const { return m_internal; }
    bool force() const { return m_force; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_deregister;
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    bool m_internal;
    bool m_force;
};
