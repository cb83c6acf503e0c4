#pragma once
// CConfigureCommandExecutor: the configure command (offline BIOS and local-storage
// configuration tasks).
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    CConfigureCommandExecutor(bool autoMode, bool silent, HIntentList parameters, CRISInterface& recordsView,
                              CRISAdapter& adapter, bool offlineEnvironment, bool serverSettings);
    ~CConfigureCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }

private:
    HIntentList m_parameters;
    CRISAdapter* mp_risAdapter;
    bool m_offlineEnvironment;
    bool m_serverSettings;
};
