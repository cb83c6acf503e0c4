#pragma once
// CRebootCommandExecutor: the activate command and the reboot step of the deploy
// executors.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRebootCommandExecutor : public CCommandExecutor
{
public:
    CRebootCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool check, bool keepState);
    ~CRebootCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool check() const { return m_check; }
    bool keepState() const { return m_keepState; }

private:
    bool m_check;
    bool m_keepState;
};
