#pragma once
// CRebootCommandExecutor: the activate command and the reboot step of the deploy
// executors: checks that the request waits for its reboot, applies the reboot
// options of the Settings record, asks the operator when built to, records
// "Activating" and asks the host to reboot through esxcli.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRebootCommandExecutor : public CCommandExecutor
{
public:
    // check: ask the operator before rebooting; keepState: built for the
    // controller-queued update mode.
    CRebootCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool check, bool keepState);
    ~CRebootCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    bool rebootServer(const QString& message, unsigned int delaySeconds);
    bool rebootEsxiServer(const QString& message, unsigned int delaySeconds);

    // What the executor was built with.
    bool check() const { return m_check; }
    bool keepState() const { return m_keepState; }

private:
    // Runs esxcli with the arguments; its output goes into the named file of
    // a checked staging directory, else to the log. Returns the exit status
    // (-1 when it could not run) and the output text in shown.
    int runEsxcli(const QStringList& args, const QString& stagingDir, const QString& fileName, QString& output,
                  QString& shown);

    bool m_check;
    bool m_keepState;
    bool m_statusTracking = true;
};
