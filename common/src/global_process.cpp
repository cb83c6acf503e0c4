// Child processes: programs run directly with argument lists, shell command
// lines through "sh -c" or system().
#include "global.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/wait.h>

#include "constants.h"
#include "hostparse.h"
#include "sysroot.h"

namespace {

const int kStartTimeoutMs = 30000;

enum class ChildEnd { NotStarted, TimedOut, Signalled, Exited };

struct ChildOptions
{
    bool mergeChannels = false;
    bool readOutput = true;
    bool setEnv = false;
    QProcessEnvironment env;
    bool writeInput = false;
    QByteArray input;
    std::function<void(qint64)> started;
};

struct ChildResult
{
    ChildEnd end = ChildEnd::NotStarted;
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
};

// Kills a child that is still running and reaps it, so no call leaves a
// running child or a zombie behind.
void killAndReap(QProcess& proc)
{
    if (proc.state() == QProcess::NotRunning)
        return;
    proc.kill();
    proc.waitForFinished(-1);
}

ChildResult runChild(const QString& workingDirectory, const QString& program,
                     const QStringList& arguments, int timeoutMs, const ChildOptions& opts)
{
    ChildResult r;
    QProcess proc;
    if (opts.mergeChannels)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    if (opts.setEnv)
        proc.setProcessEnvironment(opts.env);
    proc.setWorkingDirectory(workingDirectory);
    proc.start(program, arguments, QIODevice::ReadWrite);
    // Not scaled in tests: the wait ends as soon as the child runs, so a
    // shorter bound only turns a slow start on a loaded machine into a failure.
    if (!proc.waitForStarted(kStartTimeoutMs)) {
        killAndReap(proc);
        return r;
    }
    if (opts.started)
        opts.started(proc.processId());
    if (opts.writeInput) {
        QByteArray line = opts.input;
        line.append('\n');
        proc.write(line);
    }
    if (!proc.waitForFinished(timeoutMs)) {
        killAndReap(proc);
        r.end = ChildEnd::TimedOut;
        return r;
    }
    r.out = proc.readAllStandardOutput().trimmed();
    r.err = proc.readAllStandardError().trimmed();
    if (proc.exitStatus() == QProcess::CrashExit) {
        // Shell convention: 128 + signal, so the code is never 0.
        const int sig = proc.exitCode();
        r.exitCode = (sig > 0 && sig < 128) ? 128 + sig : 128;
        r.end = ChildEnd::Signalled;
    } else {
        r.exitCode = proc.exitCode();
        r.end = ChildEnd::Exited;
    }
    return r;
}

void logTimeout(int timeoutMs)
{
    KAV_LOG_INFO(QStringLiteral("Timeout occurred = %1 \n").arg(timeoutMs));
}

void logSignalled(const QString& program, int exitCode)
{
    KAV_LOG_ERROR(QStringLiteral("The program %1 was ended by signal %2")
                      .arg(program)
                      .arg(exitCode - 128));
}

QString shellQuote(const QString& s)
{
    QString q = s;
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

bool endsWithDevNull(const QString& name)
{
    return name.endsWith(QLatin1String("/dev/null"));
}

QString launchRecordPath(CGlobal::LaunchedProgram which)
{
    const char* name = which == CGlobal::UpdateManagerProgram ? KavConst::UpdateManagerRecordFile
                                                               : KavConst::QueuedInstallRecordFile;
    return QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir))).filePath(QLatin1String(name));
}

// Slack for the boot instant, which the host gives to the nearest second
// and read a moment late: no agent launches anything that soon after a boot,
// and no boot follows the one before it that soon.
const qint64 kBootSlackMs = 2000;

struct LaunchRecord
{
    qint64 pid = 0;
    quint64 startTime = 0; // kernel clock ticks since boot; 0 when the host gave none
    qint64 launchedMs = 0; // since the epoch; 0 in the older "pid start" form
    QString program;
};

// The record of which, in the older form "pid start" or in the form
// "pid start launched program" (the program's name last: it may hold
// blanks); false when there is none of ours.
bool readLaunchRecord(CGlobal::LaunchedProgram which, LaunchRecord& record)
{
    const QString path = launchRecordPath(which);
    QFile f(path);
    if (!QFileInfo::exists(path) || !CGlobal::isOwnPrivateFile(path) || !f.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = f.read(4096);
    if (text.endsWith('\n'))
        text.chop(1);
    const QList<QByteArray> fields = text.split(' ');
    if (fields.size() < 2 || fields.size() == 3)
        return false;
    bool pidOk = false;
    bool timeOk = false;
    record.pid = fields.at(0).toLongLong(&pidOk);
    record.startTime = fields.at(1).trimmed().toULongLong(&timeOk);
    if (!pidOk || !timeOk || record.pid <= 1)
        return false;
    if (fields.size() == 2)
        return record.startTime > 0;
    bool launchedOk = false;
    record.launchedMs = fields.at(2).toLongLong(&launchedOk);
    record.program = QFile::decodeName(text.mid(fields.at(0).size() + fields.at(1).size() + fields.at(2).size() + 3));
    return launchedOk && record.launchedMs > 0 && !record.program.isEmpty() && !record.program.contains(QLatin1Char('\n'));
}

// The process's name (the kernel's, of its program file) and start time from
// its entry of the process table; false when pid names no process that
// runs (ended, a zombie, none, or no table).
bool readProcessStat(qint64 pid, QByteArray& name, quint64& startTime)
{
    if (pid <= 0)
        return false;
    // The kernel's process table, like kill(): not a host file under the seam.
    QFile f(CSysRoot::processTable(QStringLiteral("/proc/%1/stat").arg(pid)));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.read(4096);
    // The program name (field 2) is in parentheses and may hold blanks or
    // parentheses itself: the fields after it are counted from its end.
    const int nameStart = stat.indexOf('(');
    const int nameEnd = stat.lastIndexOf(')');
    if (nameStart < 0 || nameEnd < nameStart)
        return false;
    const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
    // fields[0] is the state (field 3), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X" || fields.at(0) == "x")
        return false;
    bool ok = false;
    startTime = fields.at(19).toULongLong(&ok);
    name = stat.mid(nameStart + 1, nameEnd - nameStart - 1);
    return ok;
}

// A record laid where the kernel gave no start time: its process counts
// while it is alive, was launched in the current boot (a process launched
// before the boot cannot be running now, whatever has its pid) and runs the
// recorded program.
bool recordedProcessRuns(const LaunchRecord& record, const QString& path)
{
    if (!CGlobal::isProcessRunning(record.pid))
        return false;
    QDateTime boot;
    if (!CGlobal::getLastBootTime(boot)) {
        KAV_LOG_INFO(QStringLiteral("Process %1 of %2 is not taken for the launched one: the host's boot time "
                                    "cannot be read, so the record cannot be told from one of an earlier boot")
                         .arg(record.pid)
                         .arg(path));
        return false;
    }
    if (record.launchedMs + kBootSlackMs < boot.toMSecsSinceEpoch()) {
        KAV_LOG_INFO(QStringLiteral("The record %1 of process %2 is from before the host's boot at %3")
                         .arg(path)
                         .arg(record.pid)
                         .arg(boot.toString(Qt::ISODate)));
        return false;
    }
    QString program;
    if (!CGlobal::processProgram(record.pid, program)) {
        // Alive, of this boot, and nothing tells otherwise.
        KAV_LOG_INFO(QStringLiteral("The program of process %1 cannot be told; it is taken for %2 while it lives")
                         .arg(record.pid)
                         .arg(record.program));
        return true;
    }
    if (program == record.program)
        return true;
    if (program.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Process %1 of %2 has ended").arg(record.pid).arg(path));
        return false;
    }
    KAV_LOG_INFO(QStringLiteral("Process %1 runs %2, not the launched %3").arg(record.pid).arg(program, record.program));
    return false;
}

} // namespace

bool CGlobal::runProcess(const QString& workingDirectory, const QString& program,
                         const QStringList& arguments, int timeoutMs)
{
    ChildOptions opts;
    opts.setEnv = true;
    opts.env = QProcessEnvironment::systemEnvironment();
    opts.env.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    const ChildResult r = runChild(workingDirectory, program, arguments, timeoutMs, opts);
    if (r.end == ChildEnd::Signalled)
        logSignalled(program, r.exitCode);
    return r.end == ChildEnd::Exited;
}

bool CGlobal::runProcess(const QString& workingDirectory, const QString& program,
                         const QStringList& arguments, QByteArray& out, int timeoutMs)
{
    const ChildResult r = runChild(workingDirectory, program, arguments, timeoutMs, ChildOptions());
    if (r.end == ChildEnd::Signalled)
        logSignalled(program, r.exitCode);
    if (r.end != ChildEnd::Exited)
        return false;
    out = r.out;
    return true;
}

bool CGlobal::runProcess(const QString& workingDirectory, const QString& program,
                         const QStringList& arguments, QByteArray& out, QByteArray& err,
                         int timeoutMs)
{
    ChildOptions opts;
    opts.mergeChannels = true;
    const ChildResult r = runChild(workingDirectory, program, arguments, timeoutMs, opts);
    if (r.end == ChildEnd::Signalled)
        logSignalled(program, r.exitCode);
    if (r.end != ChildEnd::Exited)
        return false;
    out = r.out;
    err.clear();
    return true;
}

bool CGlobal::runProcess(const QString& workingDirectory, const QString& program,
                         const QStringList& arguments, QByteArray& out, QByteArray& err,
                         int& exitCode, int timeoutMs)
{
    const ChildResult r = runChild(workingDirectory, program, arguments, timeoutMs, ChildOptions());
    if (r.end == ChildEnd::TimedOut)
        logTimeout(timeoutMs);
    if (r.end == ChildEnd::TimedOut || r.end == ChildEnd::NotStarted)
        return false;
    out = r.out;
    err = r.err;
    exitCode = r.exitCode;
    if (r.end == ChildEnd::Signalled) {
        logSignalled(program, r.exitCode);
        return false;
    }
    return true;
}

bool CGlobal::runProcess(const QString& workingDirectory, const QString& program,
                         const QStringList& arguments, const QByteArray& input, QByteArray& out,
                         QByteArray& err, int& exitCode, int timeoutMs, const QString& root,
                         bool newName, const std::function<void(qint64 pid)>& started)
{
    ChildOptions opts;
    opts.writeInput = true;
    opts.input = input;
    opts.started = started;
    if (!root.isEmpty()) {
        opts.setEnv = true;
        opts.env = QProcessEnvironment::systemEnvironment();
        opts.env.insert(newName ? QStringLiteral("DAK_ROOT") : QStringLiteral("NORVDAK_ROOT"), root);
    }
    const ChildResult r = runChild(workingDirectory, program, arguments, timeoutMs, opts);
    if (r.end == ChildEnd::TimedOut)
        logTimeout(timeoutMs);
    if (r.end == ChildEnd::TimedOut || r.end == ChildEnd::NotStarted)
        return false;
    out = r.out;
    err = r.err;
    exitCode = r.exitCode;
    if (r.end == ChildEnd::Signalled) {
        logSignalled(program, r.exitCode);
        return false;
    }
    return true;
}

bool CGlobal::runProcessDetached(const QString& workingDirectory, const QString& program,
                                 const QStringList& arguments, qint64& pid)
{
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(arguments);
    proc.setWorkingDirectory(workingDirectory);
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    return proc.startDetached(&pid);
}

quint64 CGlobal::processStartTime(qint64 pid)
{
    QByteArray name;
    quint64 start = 0;
    return readProcessStat(pid, name, start) ? start : 0;
}

bool CGlobal::hasProcessTable()
{
    return QFileInfo::exists(CSysRoot::processTable(QStringLiteral("/proc/self/stat")));
}

bool CGlobal::processProgram(qint64 pid, QString& program)
{
    program.clear();
    if (hasProcessTable()) {
        QByteArray name;
        quint64 start = 0;
        if (readProcessStat(pid, name, start))
            program = QFile::decodeName(name);
        return true;
    }
    // No process table (the host this agent is built for need not have one):
    // the host's process list, as read for the update manager's services.
    // Only a line for pid tells: a list that fails, or that has no line for
    // a process kill() still finds (another namespace's view), cannot.
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    if (!runProcess(QString(), QStringLiteral("ps"), QStringList(), out, err, exitCode, KavConst::HostToolTimeoutMs))
        return false;
    if (exitCode != 0) {
        KAV_LOG_INFO(QStringLiteral("The host's process list (ps) exited with %1").arg(exitCode));
        return false;
    }
    bool ended = false;
    if (KavHostParse::psProgramOfPid(out, pid, program, &ended) || ended)
        return true;
    // A process that ends (and is reaped) while the list is taken has no
    // line either: one that kill() no longer finds after the listing has
    // ended, and only one still there cannot be told.
    if (!isProcessRunning(pid))
        return true;
    KAV_LOG_INFO(QStringLiteral("The host's process list (ps) has no line for process %1").arg(pid));
    return false;
}

bool CGlobal::recordLaunchedProcess(LaunchedProgram which, qint64 pid, const QString& program, QString* why)
{
    // Where the kernel gives no start time (no process table), the time of
    // the launch and the program tell this launch from another of its pid.
    const quint64 start = processStartTime(pid);
    const QByteArray name = QFile::encodeName(QFileInfo(program).fileName());
    const QString path = launchRecordPath(which);
    QString reason;
    if (name.isEmpty() || name.contains('\n')) {
        reason = QStringLiteral("the program's name %1 cannot be recorded").arg(program);
    } else if (!makePrivateDir(QFileInfo(path).path())) {
        reason = QStringLiteral("the working directory cannot be used");
    } else if (writePrivateFile(QByteArray::number(pid) + ' ' + QByteArray::number(start) + ' '
                                       + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + name + '\n',
                                   path, &reason)) {
        return true;
    }
    KAV_LOG_ERROR(QStringLiteral("Could not record the launched process %1 in %2: %3").arg(pid).arg(path, reason));
    if (why)
        *why = QStringLiteral("%1: %2").arg(path, reason);
    return false;
}

void CGlobal::forgetLaunchedProcess(LaunchedProgram which, qint64 pid)
{
    LaunchRecord record;
    if (readLaunchRecord(which, record) && record.pid == pid)
        QFile::remove(launchRecordPath(which));
}

qint64 CGlobal::runningLaunchedProcess(LaunchedProgram which)
{
    LaunchRecord record;
    if (!readLaunchRecord(which, record))
        return 0;
    if (record.startTime > 0)
        return processStartTime(record.pid) == record.startTime ? record.pid : 0;
    return recordedProcessRuns(record, launchRecordPath(which)) ? record.pid : 0;
}

bool CGlobal::execCmdWithOutput(const QString& commandLine, QByteArray& out)
{
    KAV_LOG_DEBUG(QStringLiteral("exec command: %1").arg(commandLine));
    QProcess proc;
    proc.start(QStringLiteral("sh"), QStringList() << QStringLiteral("-c") << commandLine,
               QIODevice::ReadWrite);
    if (!proc.waitForFinished(static_cast<int>(CSysRoot::scaledMs(kStartTimeoutMs)))) {
        killAndReap(proc);
        KAV_LOG_ERROR(QStringLiteral("Failed to exec %1.").arg(commandLine));
        return false;
    }
    out = proc.readAllStandardOutput().trimmed();
    const bool signalled = proc.exitStatus() == QProcess::CrashExit;
    const int code = signalled ? 128 + proc.exitCode() : proc.exitCode();
    if (code == 0 && !out.isEmpty())
        return true;
    KAV_LOG_ERROR(QStringLiteral("The command %1 failed with return code (%2)").arg(commandLine).arg(code));
    return false;
}

int CGlobal::executeSystemCommand(const QString& commandLine, bool log)
{
    const QByteArray cmd = commandLine.toLatin1();
    const int status = std::system(cmd.constData());
    if (log)
        KAV_LOG_INFO(QStringLiteral("System command completed with return code (%1)").arg(status));
    int result;
    if (status == -1)
        result = -1; // the shell could not be run at all: a failure, never 0
    else if (WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result = WTERMSIG(status);
    else
        result = -1;
    if (log)
        KAV_LOG_INFO(QStringLiteral("The operation return code is : (%1)").arg(result));
    return result;
}

bool CGlobal::execute(const QString& commandLine, QByteArray& out, const QString& outputFile,
                      const QStringList& arguments, bool removeFile)
{
    Q_UNUSED(arguments);
    const bool mayRemove = removeFile && !endsWithDevNull(outputFile);
    if (mayRemove && QFile::exists(outputFile))
        QFile::remove(outputFile);
    // The file name is quoted so that blanks or shell characters in it stay one word.
    const QString line = commandLine + QStringLiteral(" > %1").arg(shellQuote(outputFile));
    const QByteArray cmd = line.toUtf8();
    if (std::system(cmd.constData()) == -1) {
        KAV_LOG_ERROR(QStringLiteral("Could not run the command : ") + commandLine);
        return false;
    }
    QFile f(outputFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("Could not open the file : ") + outputFile);
        return false;
    }
    out = f.readAll();
    f.close();
    if (mayRemove)
        QFile::remove(outputFile);
    return true;
}

bool CGlobal::closeStandardFds()
{
    KAV_LOG_INFO(QStringLiteral("NorvTools: closeStandardFds\n"));
    return true;
}
