#pragma once
// CExecutorJournal: the record of runs refused by executors whose command is
// not built yet. Each such run prints and logs a clear refusal, changes no
// record and returns RC_Failure (it never reports success); the journal keeps
// one line per refused run (class name and parameters) so that the commands
// that run them internally can be watched at work. Only the newest lines are
// kept, so a long-running service does not grow it without bound.
#include <QString>
#include <QStringList>

#include "hintent.h"
#include "retcode.h"

class CCommandExecutor;

class CExecutorJournal
{
public:
    static const int MaxEntries = 256;

    // Prints "<command> is not available in this build of KAV; nothing was
    // changed." through the executor's own output (so its quiet flags hold),
    // records the run and returns RC_Failure.
    static RetCode refuse(CCommandExecutor& executor, const char* className, const QString& command,
                          const HIntentList& parameters);

    // "<class>" or "<class> <name>=<value> <name> ..." per refused run, oldest
    // first. Passwords never appear in clear.
    static QStringList entries();
    static void clear();
};
