#pragma once
// CQueuedInstallRecord: what the host keeps of the queue item the agent works
// on, for a later run should this one end before the controller holds the
// item's outcome: that the item's installer was launched and where its
// output goes, what the installer reported once it ended, and an outcome the
// controller did not take. One private file of the working directory,
// always written whole; one item at a time (each launch starts it afresh).
#include <QString>

#include "hintent.h"

class CQueuedInstallRecord
{
public:
    struct Entry
    {
        QString uri;
        QString command;
        QString fileName;
        // The component's file name in the repository.
        QString component;
        // The installer was launched; its output goes to output (a host
        // path, empty for a firmware package, which reports by exit status).
        bool launched = false;
        bool firmware = false;
        QString output;
        // The installer ended while this run watched it: what it reported.
        bool ended = false;
        int exitStatus = -1;
        bool consoleRead = false;
        QString console;
        // The item's outcome ("State", "ResultLog", "Result"), once known and
        // not yet taken by the controller; null before.
        HSharedPtr outcome;
        // What the run that writes the outcome says of it, when it was
        // worked out for a cut-short installation.
        QString note;

        bool matches(const QString& itemUri, const QString& itemCommand, const QString& itemFileName) const;
    };

    // false when there is no record of ours (none, unreadable, not private).
    static bool read(Entry& entry);
    static bool write(const Entry& entry, QString* reason = nullptr);
    static void drop();
    // Drops the record when it is the one of this item.
    static void dropFor(const QString& uri, const QString& command, const QString& fileName);
    // An installer that a run launched and that has ended since, the run
    // having ended before it wrote the outcome: the outcome is worked out
    // from what the installer reported and kept in the record, so that
    // clearing the staging directory (where its output lies) loses nothing.
    // A record with an outcome, or whose installer still runs, is left as it
    // is. true when the record now holds an outcome it did not hold before.
    static bool settleEnded();
    // The same for an entry in hand: true when it now holds the outcome.
    static bool workOut(Entry& entry);

    static QString path();
};
