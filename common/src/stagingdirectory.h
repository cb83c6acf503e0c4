#pragma once
// The one check of a staging directory (the agent record's
// "StagingDirectory", the update manager's folder) before anything is
// written into it, emptied or removed, and the staging directory in use:
// the one under which the controller's files may be written.
//
// Anyone who can write the agent's records can name a folder here, so a
// folder is only written, emptied or removed when it is the agent's own: one
// it made itself (the path did not exist), marked by the file
// ".kav-staging", or the default "/var/tmp/kav/stagingdirectory" and the
// legacy "/opt/norv/norvkav/stagingdirectory", which get the marker at first
// use. An existing folder is never taken over, even when empty, and the
// agent's own folders are never staging directories.
#include <QString>

class CStagingDirectory
{
public:
    // The name of the marker file of a staging directory the agent owns.
    static const char* const MarkerName;
    // The default staging directory, "/var/tmp/kav/stagingdirectory" (a host path).
    static QString defaultPath();
    // The staging directory of older installations,
    // "/opt/norv/norvkav/stagingdirectory" (a host path).
    static QString legacyPath();

    // True when dir is fit for staging: an absolute, canonical path (no "."
    // or "..", no doubled "/"; trailing "/" ignored), not "/", a system
    // folder, the agent's working directory or anything inside it but its
    // "stagingdirectory" folder (and what that holds), nor the agent's
    // settings or install folder or anything inside them; an existing directory with no symbolic link
    // on the way, owned by this process's user and not writable by group or
    // others, and every folder above it owned by root or this process's user
    // and not writable by group or others unless it is sticky. dir is a host
    // path (mapped through the seam here; an already mapped path is taken as
    // it is). On refusal false with the reason in *reason ("it ..." / "a
    // ..." / "the ...").
    static bool check(const QString& dir, QString* reason = nullptr);
    // The rules of check() on the path alone, for a folder not made yet.
    static bool pathIsFit(const QString& dir, QString* reason = nullptr);

    // check(), and the folder is the agent's: it carries the marker, or it is
    // the default or legacy folder. Nothing is written.
    static bool isOwn(const QString& dir, QString* reason = nullptr);
    // isOwn(), and the default or legacy folder gets its marker now. Any
    // other folder without the marker is refused and left as it is.
    static bool claim(const QString& dir, QString* reason = nullptr);

    // Makes a missing dir (0700; its missing parents too with withParents)
    // whose path passes the path rules and marks it as the agent's; an
    // existing dir is only claim()ed. A folder it made that then fails the
    // check is removed again.
    static bool create(const QString& dir, QString* reason = nullptr, bool withParents = true);

    // Empties (keeping the marker) or removes dir once claim() accepts it.
    // False with the reason in *refusal when it was refused (nothing touched),
    // false with *refusal empty when an entry could not be removed.
    static bool clear(const QString& dir, QString* refusal = nullptr);
    static bool remove(const QString& dir, QString* refusal = nullptr);

    // check(), and on success dir becomes the staging directory in use. A
    // refusal leaves the one in use as it was.
    static bool use(const QString& dir, QString* reason = nullptr);
    // The staging directory in use, mapped and canonical; empty when none.
    static QString inUse();
    static void clearInUse();
};
