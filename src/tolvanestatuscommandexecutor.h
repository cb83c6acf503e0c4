#pragma once
// CTolvaneStatusCommandExecutor: the status command of the controller-queued mode: the
// expanded update task queue, the component repository and the inventory report.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CTolvaneStatusCommandExecutor : public CCommandExecutor
{
public:
    CTolvaneStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool offlineEnvironment,
                                  bool serverSettings, CRISAdapter& adapter);
    ~CTolvaneStatusCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    bool m_offlineEnvironment;
    bool m_serverSettings;
    CRISAdapter* mp_risAdapter;
};
