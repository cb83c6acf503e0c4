#pragma once
// CCommandExecutorFactory: turns a command id and its parameter records into
// a ready-to-run executor. Built on the stack by its caller with the flags of
// its road, used for one create call and dropped; the executor graph outlives
// it.
//
// This build knows the executors of the help and version commands; for every
// other command it tells the user that the command is not available and
// builds nothing.
#include <QSharedPointer>

#include "commandexecutor.h"
#include "hintent.h"

class CRISAdapter;
class CRISInterface;

class CCommandExecutorFactory
{
public:
    CCommandExecutorFactory(CRISAdapter& adapter, CRISInterface& recordsView, bool autoMode,
                            bool offlineEnvironment, bool silent, bool queuedUpdateMode);
    ~CCommandExecutorFactory();

    // True when an executor was assigned to executor; false, and executor left
    // as it was, when this build has none for the command. Throws
    // std::runtime_error for an id that names no command.
    bool create(int commandId, HIntentList parameters, QSharedPointer<CCommandExecutor>& executor);

    CRISAdapter& risAdapter() const { return *mp_risAdapter; }
    bool isOfflineEnvironment() const { return m_isOfflineEnvironment; }
    bool isQueuedUpdateMode() const { return m_isQueuedUpdateMode; }

private:
    CRISAdapter* mp_risAdapter;
    CRISInterface* mp_risInterface;
    bool m_isAutoMode;
    bool m_isOfflineEnvironment;
    bool m_isSilent;
    bool m_isQueuedUpdateMode;
};
