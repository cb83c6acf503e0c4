// Child processes: programs run directly with argument lists, shell command
// lines through "sh -c" or system().
#include "global.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/wait.h>

#include "constants.h"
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

// The record's pid and start time; false when there is none of ours.
bool readLaunchRecord(CGlobal::LaunchedProgram which, qint64& pid, quint64& startTime)
{
    const QString path = launchRecordPath(which);
    QFile f(path);
    if (!QFileInfo::exists(path) || !CGlobal::isOwnPrivateFile(path) || !f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = f.read(128).simplified().split(' ');
    bool pidOk = false;
    bool timeOk = false;
    pid = fields.size() == 2 ? fields.at(0).toLongLong(&pidOk) : 0;
    startTime = fields.size() == 2 ? fields.at(1).toULongLong(&timeOk) : 0;
    return pidOk && timeOk && pid > 1 && startTime > 0;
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
    if (pid <= 0)
        return 0;
    // The kernel's process table, like kill(): not a host file under the seam.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.read(4096);
    // The program name (field 2) is in parentheses and may hold blanks or
    // parentheses itself: the fields after it are counted from its end.
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
    // fields[0] is the state (field 3), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X" || fields.at(0) == "x")
        return 0;
    bool ok = false;
    const quint64 start = fields.at(19).toULongLong(&ok);
    return ok ? start : 0;
}

void CGlobal::recordLaunchedProcess(LaunchedProgram which, qint64 pid)
{
    const quint64 start = processStartTime(pid);
    const QString path = launchRecordPath(which);
    QString reason;
    if (start == 0) {
        reason = QStringLiteral("its start time cannot be read");
    } else if (makePrivateDir(QFileInfo(path).path())
               && writePrivateFile(QByteArray::number(pid) + ' ' + QByteArray::number(start) + '\n', path, &reason)) {
        return;
    }
    KAV_LOG_ERROR(QStringLiteral("Could not record the launched process %1 in %2: %3").arg(pid).arg(path, reason));
}

void CGlobal::forgetLaunchedProcess(LaunchedProgram which, qint64 pid)
{
    qint64 recorded = 0;
    quint64 start = 0;
    if (readLaunchRecord(which, recorded, start) && recorded == pid)
        QFile::remove(launchRecordPath(which));
}

qint64 CGlobal::runningLaunchedProcess(LaunchedProgram which)
{
    qint64 pid = 0;
    quint64 start = 0;
    if (!readLaunchRecord(which, pid, start))
        return 0;
    return processStartTime(pid) == start ? pid : 0;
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
