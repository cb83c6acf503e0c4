#pragma once
// The one check of a staging directory (the agent record's
// "StagingDirectory", the update manager's folder) before anything is
// written into it, emptied or removed, and the staging directory in use:
// the one under which the controller's files may be written.
#include <QString>

class CStagingDirectory
{
public:
    // True when dir is fit for staging: an absolute, canonical path (no "."
    // or "..", no doubled "/"; trailing "/" ignored), not "/", a system
    // folder or the agent's working directory itself, an existing directory
    // with no symbolic link on the way, owned by this process's user and not
    // writable by group or others. dir is a host path (mapped through the
    // seam here; an already mapped path is taken as it is). On refusal false
    // with the reason in *reason ("it ..." / "a ...").
    static bool check(const QString& dir, QString* reason = nullptr);
    // The rules of check() on the path alone, for a folder not made yet.
    static bool pathIsFit(const QString& dir, QString* reason = nullptr);

    // check() after creating a missing dir (0700, missing parents too) whose
    // path passes the path rules; a folder it made that then fails the check
    // is removed again.
    static bool create(const QString& dir, QString* reason = nullptr);

    // check(), and on success dir becomes the staging directory in use. A
    // refusal leaves the one in use as it was.
    static bool use(const QString& dir, QString* reason = nullptr);
    // The staging directory in use, mapped and canonical; empty when none.
    static QString inUse();
    static void clearInUse();
};
