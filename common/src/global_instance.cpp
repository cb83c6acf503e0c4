// Running instances, the instance lock files and the service's pid file.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <QElapsedTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "constants.h"
#include "hostparse.h"
#include "sysroot.h"

namespace {

QString pidFilePath()
{
    return CSysRoot::path(QString::fromLatin1(KavConst::PidFile));
}

// The host's process list; false when ps could not be run to its end.
bool processList(const QStringList& args, QByteArray& out)
{
    return CGlobal::runProcess(QString(), QStringLiteral("ps"), args, out, KavConst::HostToolTimeoutMs);
}

QString lockFilePath(const char* name)
{
    return QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir))).filePath(QLatin1String(name));
}

// A lock file of the private working directory: a regular file of this
// user that nobody else can open, never reached through a link. -1 (after
// logging why, and with the reason in *why when asked) when it cannot be used.
int openLockFile(const char* name, QString* why = nullptr)
{
    const QString path = lockFilePath(name);
    if (!CGlobal::makePrivateDir(QFileInfo(path).path())) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(path));
        if (why)
            *why = QStringLiteral("its folder cannot be used");
        return -1;
    }
    QString problem;
    bool opened = false;
    const int fd = CGlobal::openPrivateLockFile(path, &problem, &opened);
    if (fd < 0) {
        if (opened)
            KAV_LOG_ERROR(QStringLiteral("Lock file %1 refused: %2").arg(path, problem));
        else
            KAV_LOG_ERROR(QStringLiteral("Unable to create %1 file: %2").arg(path, problem));
        if (why)
            *why = problem;
        return -1;
    }
    return fd;
}

int g_serviceLockFd = -1;
int g_workLockFd = -1;
QString g_workLockPath;
bool g_workLocked = false;

} // namespace

bool CGlobal::isProcessRunning(qint64 pid)
{
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno != ESRCH;
}

bool CGlobal::isNORVKAVServiceProcess(qint64 pid)
{
    // pid 1 is init: a pid file naming it was not written by the service.
    if (pid <= 1)
        return false;
    // The kernel's process table, like kill(): not a host file under the seam.
    if (!hasProcessTable())
        return isProcessRunning(pid); // no procfs: liveness is all there is to go by
    QFile f(CSysRoot::processTable(QStringLiteral("/proc/%1/cmdline").arg(pid)));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // An ended process not yet reaped has an empty command line.
    const QList<QByteArray> args = f.readAll().split('\0');
    if (args.size() < 2)
        return false;
    return QFileInfo(QFile::decodeName(args.at(0))).fileName() == QLatin1String(KavConst::KavProgramName)
        && QString::fromLocal8Bit(args.at(1)).contains(QLatin1String(KavConst::ServiceArgument), Qt::CaseInsensitive);
}

bool CGlobal::checkInstanceisRunninginLinux(const QString& name)
{
    QByteArray out;
    if (!processList(QStringList(), out))
        return false;
    return KavHostParse::psListHasName(out, name);
}

bool CGlobal::checkForRunningNORVDAKInstance()
{
    // The update manager the agent launched runs under its program's name,
    // re-parented once the agent process that launched it has ended: its
    // record finds it where the service names below do not.
    const qint64 launched = runningLaunchedProcess(UpdateManagerProgram);
    if (launched > 0) {
        KAV_LOG_INFO(QStringLiteral("The update manager launched by KAV still runs (pid %1)").arg(launched));
        return true;
    }
    for (const char* name : KavConst::DakServiceNames)
        if (checkInstanceisRunninginLinux(QString::fromLatin1(name)))
            return true;
    return false;
}

bool CGlobal::checkNORVKAVInstanceisRunninginLinux(int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    QByteArray out;
    if (!processList(QStringList() << QStringLiteral("-fC") << QString::fromLatin1(KavConst::KavProgramName), out))
        return false;
    KavHostParse::countKavInstances(out, serviceCount, onDemandCount);
    return true;
}

bool CGlobal::isNORVKAVServiceRunning()
{
    // The service is running when its pid file names a live service process
    // other than this one: a pid file left behind by a service that has ended
    // must not refuse on-demand commands for ever.
    int pid = 0;
    if (!readLinuxServicePidFile(pid))
        return false;
    if (static_cast<pid_t>(pid) == ::getpid())
        return false;
    return isNORVKAVServiceProcess(pid);
}
bool CGlobal::isNORVKAVOnDemandRunning()
{
    // Only agent processes take the work lock, and the service lock keeps
    // the service single: another holder, seen from the service, is an
    // on-demand command at work.
    return isAnotherAgentAtWork();
}

bool CGlobal::isNORVKAVOnDemandProcess(qint64 pid)
{
    QFile f(CSysRoot::processTable(QStringLiteral("/proc/%1/cmdline").arg(pid)));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> args = f.readAll().split('\0');
    if (args.size() < 2 || QFileInfo(QFile::decodeName(args.at(0))).fileName() != QLatin1String(KavConst::KavProgramName))
        return false;
    if (QString::fromLocal8Bit(args.at(1)).contains(QLatin1String(KavConst::ServiceArgument), Qt::CaseInsensitive))
        return false;
    if (!CSysRoot::seamsCompiledIn())
        return true;
    // Under the seam only a run over the same root is this installation's.
    QFile env(CSysRoot::processTable(QStringLiteral("/proc/%1/environ").arg(pid)));
    if (!env.open(QIODevice::ReadOnly))
        return false;
    const QByteArray want = QByteArray("KAV_SYSROOT=") + QByteArray::fromStdString(CSysRoot::prefix());
    for (const QByteArray& var : env.readAll().split('\0'))
        if (var.startsWith("KAV_SYSROOT="))
            return var == want;
    return CSysRoot::prefix().empty();
}
bool CGlobal::lockRunningNorvToolsInstance(InstanceToCheck which)
{
    if (which == ONDEMAND_INSTANCE)
        return lockAgentWork(CSysRoot::scaledMs(KavConst::WorkLockWaitMs)) != WorkLockTaken;
    return lockServiceInstance() != WorkLockTaken;
}
CGlobal::WorkLock CGlobal::lockServiceInstance(QString* problem)
{
    if (g_serviceLockFd >= 0)
        return WorkLockTaken;
    QString why;
    const int fd = openLockFile(KavConst::ServiceInstanceLockFile, &why);
    if (fd < 0) {
        if (problem)
            *problem = why;
        return WorkLockUnusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return WorkLockBusy;
        why = QString::fromLocal8Bit(std::strerror(error));
        KAV_LOG_ERROR(QStringLiteral("Unable to lock %1: %2").arg(lockFilePath(KavConst::ServiceInstanceLockFile), why));
        if (problem)
            *problem = why;
        return WorkLockUnusable;
    }
    // Kept open: the lock lasts as long as the service process.
    g_serviceLockFd = fd;
    return WorkLockTaken;
}
bool CGlobal::checkForRunningNorvToolsInstance(InstanceToCheck) { return true; }
bool CGlobal::checkForFileLock(InstanceToCheck) { return true; }
int CGlobal::unlockFileForConcurrency(InstanceToCheck which)
{
    if (which == ONDEMAND_INSTANCE) {
        unlockAgentWork();
        return 0;
    }
    if (g_serviceLockFd >= 0) {
        ::close(g_serviceLockFd);
        g_serviceLockFd = -1;
    }
    return 0;
}

CGlobal::WorkLock CGlobal::lockAgentWork(qint64 boundMs, const std::function<bool()>& giveUp)
{
    if (g_workLocked)
        return WorkLockTaken;
    // The descriptor is kept between locks; a new seam root means another file.
    if (g_workLockFd >= 0 && g_workLockPath != lockFilePath(KavConst::WorkLockFile)) {
        ::close(g_workLockFd);
        g_workLockFd = -1;
    }
    if (g_workLockFd < 0) {
        g_workLockFd = openLockFile(KavConst::WorkLockFile);
        g_workLockPath = lockFilePath(KavConst::WorkLockFile);
    }
    if (g_workLockFd < 0)
        return WorkLockUnusable;
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    for (;;) {
        if (::flock(g_workLockFd, LOCK_EX | LOCK_NB) == 0) {
            g_workLocked = true;
            if (said)
                KAV_LOG_INFO(QStringLiteral("The other KAV operation has ended after %1 ms").arg(waited.elapsed()));
            return WorkLockTaken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            KAV_LOG_ERROR(QStringLiteral("Unable to lock %1: %2")
                              .arg(lockFilePath(KavConst::WorkLockFile), QString::fromLocal8Bit(std::strerror(errno))));
            return WorkLockUnusable;
        }
        if (!said) {
            KAV_LOG_INFO(QStringLiteral("Another KAV operation is in progress; waiting up to %1 ms for it to end")
                             .arg(boundMs));
            said = true;
        }
        const qint64 left = boundMs - waited.elapsed();
        if (left <= 0 || (giveUp && giveUp()))
            return WorkLockBusy;
        CGlobal::sleep(static_cast<int>(qMin<qint64>(left, 100)));
    }
}

void CGlobal::unlockAgentWork()
{
    if (!g_workLocked)
        return;
    ::flock(g_workLockFd, LOCK_UN);
    g_workLocked = false;
}

bool CGlobal::holdsAgentWorkLock()
{
    return g_workLocked;
}

bool CGlobal::isAnotherAgentAtWork()
{
    if (g_workLocked)
        return false;
    // A descriptor of its own: a lock of this process's kept descriptor would
    // not be seen as another's.
    const QByteArray path = QFile::encodeName(lockFilePath(KavConst::WorkLockFile));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false; // never made: nobody holds it
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool CGlobal::writeLinuxServicePidToFile()
{
    KAV_LOG_INFO(QStringLiteral("NorvTools: writeLinuxServicePidToFile\n"));
    QSaveFile f(pidFilePath());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QByteArray::number(static_cast<qlonglong>(::getpid())));
    return f.commit();
}

bool CGlobal::readLinuxServicePidFile(int& pid)
{
    QFile f(pidFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const int value = f.readLine().trimmed().toInt(&ok, 10);
    // A file that names no process is no pid file: the caller must not signal
    // pid 0 (its own process group) or a negative id.
    if (!ok || value <= 0)
        return false;
    pid = value;
    return true;
}

void CGlobal::deleteLinuxServicePidFile()
{
    KAV_LOG_INFO(QStringLiteral("NorvTools: deleteLinuxServicePidFile\n"));
    QFile::remove(pidFilePath());
}

int CGlobal::openPrivateLockFile(const QString& mappedPath, QString* problem, bool* opened)
{
    if (opened)
        *opened = false;
    const QByteArray native = QFile::encodeName(mappedPath);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (problem)
            *problem = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (opened)
        *opened = true;
    struct stat st;
    QString why;
    if (::fstat(fd, &st) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        why = QStringLiteral("it is owned by another user");
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        why = QStringLiteral("it is accessible to group or others");
    if (why.isEmpty())
        return fd;
    ::close(fd);
    if (problem)
        *problem = why;
    return -1;
}
