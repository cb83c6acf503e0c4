#pragma once
// CStatusCommandExecutor: the status command outside the queued mode (console report,
// or the server-settings status).
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CStatusCommandExecutor : public CCommandExecutor
{
public:
    CStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                           bool offlineEnvironment, bool serverSettings);
    ~CStatusCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }

private:
    CRISAdapter* mp_risAdapter;
    bool m_offlineEnvironment;
    bool m_serverSettings;
};
