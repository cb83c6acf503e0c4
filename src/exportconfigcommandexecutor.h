#pragma once
// CExportConfigCommandExecutor: the settings export: writes the agent's settings into
// the settings file named by the "FILENAME" parameter.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    CExportConfigCommandExecutor(bool autoMode, bool silent, bool backup, CRISInterface& recordsView,
                                 HIntentList parameters, bool full);
    ~CExportConfigCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool backup() const { return m_backup; }
    const HIntentList& parameters() const { return m_parameters; }
    bool full() const { return m_full; }

private:
    bool m_backup;
    HIntentList m_parameters;
    bool m_full;
};
