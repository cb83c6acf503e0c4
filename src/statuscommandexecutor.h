#pragma once
// CStatusCommandExecutor: the status command outside the queued mode. Without
// options the agent's status report; with "serversettings" the short offline
// status from the infrastructure manager's records (Production) or from the
// install-set floppy (higher security states).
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

    // 0 when an offline update can proceed, 1 when it cannot.
    int displayServerSettingsOnlyStatus();
    void displayHighSecurityOfflineStatus();
    // "%1: %2", the label filled with "." and the value with blanks to 40.
    static QString statusLine(const QString& label, const QString& value);

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }

private:
    static void printLine(const QString& label, const QString& value);

    CRISAdapter* mp_risAdapter;
    bool m_offlineEnvironment;
    bool m_serverSettings;
};
