#pragma once
// CQueuedInstallRecord: what the host keeps of the queue item the agent works
// on, for a later run should this one end before the controller holds the
// item's outcome: that the item's installer was launched and where its
// output goes, the outcome the installer reported once it ended, and an
// outcome the controller did not take. One private file of the working
// directory, always written whole and never larger than a read accepts; one
// item at a time (each launch starts it afresh).
//
// Only the absence of the file means that nothing was launched: a file that
// is there and cannot be read (not a private regular file, too large, not a
// record, members the agent does not write) leaves the item's outcome
// unknown, and the walk settles the item as an outcome that cannot be read.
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
        // A run that sees it end keeps the outcome instead of its console;
        // console is only what an older record may hold.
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

    enum Found { Absent, Read, Unreadable };
    // Absent only when nothing is at the record's path. Unreadable with the
    // cause in *cause (logged by the caller): anything there that is not a
    // record this agent writes; entry is then empty.
    static Found load(Entry& entry, QString* cause = nullptr);
    // true when load() reads a record.
    static bool read(Entry& entry);
    // Refused (false, reason set) for a record larger than load() accepts.
    static bool write(const Entry& entry, QString* reason = nullptr);
    // Whatever is at the record's path but a folder goes, whether it can be
    // read or not.
    static void drop();
    // Drops the record when it is the one of this item.
    static void dropFor(const QString& uri, const QString& command, const QString& fileName);
    // An installer that a run launched and that has ended since, the run
    // having ended before it wrote the outcome: the outcome is worked out
    // from what the installer reported and kept in the record, so that
    // clearing the staging directory (where its output lies) loses nothing.
    // A record with an outcome, or whose installer still runs, is left as it
    // is. true when the record now holds an outcome it did not hold before.
    // stagingDirectory: the agent's "StagingDirectory" (a host path), the
    // only folder an installer's output is read from.
    static bool settleEnded(const QString& stagingDirectory);
    // The same for an entry in hand: true when it now holds the outcome. An
    // output is read only as a regular file inside the staging directory,
    // without following a link, without blocking and within a bound; any
    // other output makes the outcome one that cannot be read.
    static bool workOut(Entry& entry, const QString& stagingDirectory);

    // What a run says of an installation cut short by an earlier run whose
    // outcome cannot be read, and why.
    static QString unreadableInstallNote(const QString& component, const QString& why);

    static QString path();
};
