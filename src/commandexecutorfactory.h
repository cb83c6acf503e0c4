#pragma once
// CCommandExecutorFactory: turns a command id and its parameter records into a
// ready-to-run executor graph: the command's executor with every inner
// executor and shared object it needs, wired by shared pointers. Built on the
// stack by its caller with the flags of the caller's road; the caller owns the
// executor that create() hands out, a composite owns its inner executors, and
// nothing in the graph refers back to the factory.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"
#include "hintent.h"

class CRISAdapter;
class CRISInterface;

class CCommandExecutorFactory
{
public:
    CCommandExecutorFactory(CRISAdapter& adapter, CRISInterface& recordsView, bool autoMode, bool offlineEnvironment,
                            bool silent, bool queuedUpdateMode);
    ~CCommandExecutorFactory();

    // Builds the executor of the command id and assigns it to executor.
    // Returns false, leaving executor as it was, for the queued deploy finish
    // (25) outside the queued-update mode; throws std::runtime_error for an id
    // that is no command (nothing is built then).
    bool create(int commandId, HIntentList parameters, QSharedPointer<CCommandExecutor>& executor);

    // A settings-export executor that writes fileName inside the working
    // directory, never on the console. A file name that leaves the working
    // directory ("../config/...") lands in a private folder, created 0700 and
    // checked.
    static QSharedPointer<CCommandExecutor> formExportConfigCommandExecutorObject(bool autoMode, bool backup,
                                                                                  QString fileName,
                                                                                  CRISInterface& recordsView,
                                                                                  bool full);

    // The path of a settings backup named relative to the working directory,
    // the one place where backups are written and looked for.
    static QString backupFilePath(const QString& fileName);

private:
    class Graph;

    void getOptions(HIntentList& parameters, bool& noAutoVerify, bool& offlineHighSecurity);
    QSharedPointer<CCommandExecutor> createDeployCommandExecutorLegacy();
    QSharedPointer<CCommandExecutor> createDeployCommandExecutorTolvane();
    // Writes "Verify" of the agent record; logs the line when the write
    // returns 0.
    void writeVerify(const QString& value, const QString& logLine);

    CRISAdapter* mp_risAdapter;
    CRISInterface* mp_risInterface;
    bool m_isAutoMode;
    bool m_isOfflineEnvironment;
    bool m_isSilent;
    bool m_isQueuedUpdateMode;
};
