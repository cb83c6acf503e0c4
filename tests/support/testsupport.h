#pragma once
// Helpers shared by the test suites.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QProcess;

#include "global.h"

#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kavtest {

// A fresh temporary directory used as the seam root (KAV_SYSROOT) for the
// lifetime of the object; removed again at the end. Tests never touch the
// real /var/tmp/kav, /tmp or /var/run.
class TempRoot
{
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const QString& root() const { return m_root; }
    // root + absPath ("/var/tmp/kav" -> "<root>/var/tmp/kav").
    QString path(const QString& absPath) const;
    // Creates the directory root + absPath (with parents).
    bool mkdir(const QString& absPath, int mode = 0755) const;
    // Writes a file at root + absPath (parents created).
    bool writeFile(const QString& absPath, const QByteArray& content) const;

private:
    QString m_root;
    QByteArray m_oldRoot;
    bool m_hadOldRoot = false;
};

// Puts the fake host tools (tests/fakes/bin) first on PATH while alive.
class FakeToolsOnPath
{
public:
    FakeToolsOnPath();
    ~FakeToolsOnPath();

private:
    QByteArray m_oldPath;
};

// The fake host tools with a scenario directory (see tests/fakes/README.md):
// sets KAV_FAKE_DIR and puts tests/fakes/bin first on PATH while alive.
class FakeTools
{
public:
    explicit FakeTools(const QString& dir);
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const QString& dir() const { return m_dir; }
    // Scenario for the tool's calls whose arguments begin with argsPrefix
    // (all calls when empty): standard output, exit code, standard error and
    // a delay in seconds before the answer.
    void answer(const QString& tool, const QByteArray& out, int rc = 0,
                const QStringList& argsPrefix = QStringList(), const QByteArray& err = QByteArray(),
                double sleepSeconds = 0) const;
    // Drops a scenario written by answer().
    void forget(const QString& tool, const QStringList& argsPrefix = QStringList()) const;
    // The recorded calls of the tool, one argument list per call.
    QList<QStringList> calls(const QString& tool) const;
    void clearCalls(const QString& tool) const;
    // The fake mount table kept by the fake mount and umount.
    QByteArray mounts() const;

private:
    QString base(const QString& tool, const QStringList& argsPrefix) const;

    QString m_dir;
    QByteArray m_oldFakeDir;
    bool m_hadOldFakeDir = false;
    FakeToolsOnPath m_path;
};

// A name for a folder short enough for the Unix sockets a program puts in
// it (a gpg agent's, about a hundred bytes for the whole address): the
// folder's own path where it is short, otherwise a link to it in a private
// folder made under /tmp, removed again by its exact path. The folder is
// made when missing.
class ShortPath
{
public:
    explicit ShortPath(const QString& folder);
    ~ShortPath();
    ShortPath(const ShortPath&) = delete;
    ShortPath& operator=(const ShortPath&) = delete;

    const QString& path() const { return m_path; }

private:
    QString m_path;
    QString m_linkDir; // empty where the folder's own path is used
};

// A program run under a shell that waits for it: once it ends it is reaped at
// once, not left a zombie until the test looks, so a test can make its pid
// vanish from the process table at a moment of its choosing.
class WaitedProgram
{
public:
    WaitedProgram(const QString& program, const QStringList& arguments);
    ~WaitedProgram();
    WaitedProgram(const WaitedProgram&) = delete;
    WaitedProgram& operator=(const WaitedProgram&) = delete;

    // 0 when it did not start.
    qint64 pid() const { return m_pid; }
    // True once the program has ended and been reaped.
    bool reaped();

private:
    QProcess* m_shell;
    qint64 m_pid = 0;
};

// A synchronous logger writing to one file, installed as the global logger
// (CGlobal::gp_logger with the main file key) while alive; DEBUG lines on.
class LogCapture
{
public:
    explicit LogCapture(const QString& file);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The log, its cut lines joined (see joinCutLines).
    QString text() const;
    // How many records hold the message.
    int count(const QString& message) const;
    bool has(const QString& message) const { return count(message) > 0; }
    void clear() const;

private:
    QString m_file;
    CLogger* m_logger;
    CLogger* m_oldLogger;
    QString m_oldKey;
};

// Makes the host's run-time crypto library visible under the seam root: the
// agent lists the candidate folders through the seam and then opens the
// library by name, so links to the host's files are enough.
bool mirrorCryptoLibrary(const TempRoot& root);
// Copies the build's data files (build/schemas) to "/opt/kav/schemas", beside
// a program in "/opt/kav/bin", so that a registration there reads them and
// writes its recovery file under the root.
bool layDataFiles(const TempRoot& root);

QByteArray readFile(const QString& path);
// A log as its records were written: the logger cuts a message into pieces
// of its fixed width, one a line; these lines are joined again, so a text
// with a long value (a path under a deep root) is found whole. Everything
// else is kept as it is.
QByteArray joinCutLines(const QByteArray& log);
QByteArray readLog(const QString& path);
// Every file and folder under dir (hidden ones too), relative and sorted;
// links are entries, never followed.
QStringList treeOf(const QString& dir);
// Writes an executable file (a "#!/bin/sh" script when body starts so).
bool writeExecutable(const QString& path, const QByteArray& body);

// Component archives built at test time. A firmware package (".vmexe"): a
// shell script that appends its working directory, its own path and its
// arguments (TAB-separated) to $KAV_FAKE_DIR/vmexe.calls, its log line to the
// shared component log under $KAV_SYSROOT, and exits with the status given.
QByteArray firmwarePackage(int exitStatus, const QByteArray& logLine = "package log line");
// Packs the entries (relative name -> content) into archive with zip, laid
// out first in a fresh folder under scratchDir. False (with a test failure)
// when zip fails.
bool zipArchive(const QString& archive, const QMap<QString, QByteArray>& entries, const QString& scratchDir);
// The bytes of such an archive.
QByteArray zipBytes(const QMap<QString, QByteArray>& entries, const QString& scratchDir);

// The agent's service as a test lays it under the seam root.
namespace service {
// Copies the fake service (fakeservice.cpp) to "/opt/kav/bin/kav".
bool layFakeService(const TempRoot& root);
// Copies the init script and unit file as this build configured them
// (service/ in the build tree) to "/opt/kav/scripts/".
bool laySources(const TempRoot& root);
// Ends every service of this root still running, fake or built (found
// through the pid file and the service.calls in fakeDir), and waits until
// each has gone; for teardown.
void endServices(const TempRoot& root, const QString& fakeDir);
} // namespace service

// The agent's records on the emulated controller, for a test to seed and
// read (see doc/channel-and-emulator.md). A document of partial records by
// name ("norvkav", "settings", "tasksettings", "systeminventory",
// "serversettings", "qxtasksettings", "updatetaskqueue") becomes the
// emulator's "agent" section: the agent registered, its own record and its
// Settings laid over the least records that pass the agent's checks
// (members of objects merged, every other value replaced), so that they pass
// unless the test breaks one; the others as given. An empty document leaves
// the agent unregistered, without records.
QByteArray agentSection(const QByteArray& partial);
// The same section within a state document ({"redfish": {"agent": ...}}).
QByteArray controllerState(const QByteArray& partial);
// The initial record of the data files by name ("norvkav" with the two
// members the registration adds, "settings", "tasksettings").
QByteArray initialRecord(const QString& name);

// Polls every 5 ms until the condition holds (true) or timeoutMs has passed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// Bounds on events a test awaits. A passing run never waits one out, so they
// allow for the sanitizers (TSan is 5-15 times slower) beside other work on a
// loaded machine rather than for a quiet one.
constexpr int kStartBoundMs = 30000;  // a program started has been executed
constexpr int kEventBoundMs = 60000;  // an event a test or the harness awaits
constexpr int kRunBoundMs = 120000;   // a run of a program to its end

// Waits for an event the test relies on; one that does not come within the
// bound fails the test here, naming what was awaited. True once it came.
bool awaitEvent(const std::function<bool()>& condition, const std::string& what, int timeoutMs = kEventBoundMs);
// Waits for a started process to end; one still running after the bound is
// killed and fails the test, naming what was awaited. True when it ended by
// itself.
bool awaitEnd(QProcess& process, const std::string& what, int timeoutMs = kEventBoundMs);

// Waits up to timeoutMs for a forked child to end and stores its wait status.
// A child still running then is killed and reaped, so a test never blocks on
// a child that hangs. True when the child ended by itself.
bool reapChild(pid_t pid, int* status, int timeoutMs = kEventBoundMs);


} // namespace kavtest
