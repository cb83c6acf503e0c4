#pragma once
// CStartCommandExecutor: starts the agent's service through the service
// manager when the mode lets the service run (an automatic mode, or the
// automatic verification after a deployment). A null service manager throws
// std::runtime_error.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CStartCommandExecutor : public CCommandExecutor
{
public:
    CStartCommandExecutor(bool autoMode, bool silent, QSharedPointer<CNorvToolsServiceManager> serviceManager,
                          CRISAdapter& adapter, CRISInterface& recordsView, bool queuedUpdateMode);
    ~CStartCommandExecutor() override;

    // 0 running, accepted or already running; 1 failure or refused.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool queuedUpdateMode() const { return m_queuedUpdateMode; }

private:
    RetCode startStoppedService();
    void print(const QString& text, MsgType type = MSG_INFO, int auditChannel = 0)
    {
        printUserMessage(text, true, true, type, auditChannel);
    }

    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    CRISAdapter* mp_risAdapter;
    bool m_keloAccessible;
    bool m_queuedUpdateMode;
};
