#include "stagingdirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include "constants.h"
#include "global.h"
#include "sysroot.h"

namespace {

// Folders of the host's own system, refused with everything inside them.
const char* const kSystemTrees[] = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin", "/sys",
    "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/include", "/usr/share",
    "/var/lib", "/var/log", "/var/run", "/var/cache", "/var/spool", "/var/mail", "/bootbank", "/altbootbank",
};
// Folders that hold other folders: refused themselves, a folder inside
// them is fine.
const char* const kSystemFolders[] = {
    "/",    "/home", "/root", "/tmp", "/usr",   "/usr/local",    "/var",    "/var/tmp", "/opt",
    "/srv", "/mnt",  "/media", "/vmfs", "/vmfs/volumes", "/scratch", "/locker", "/store",
};

bool isSystemFolder(const QString& hostPath)
{
    for (const char* tree : kSystemTrees) {
        const QLatin1String t(tree);
        if (hostPath == t || hostPath.startsWith(t + QLatin1Char('/')))
            return true;
    }
    for (const char* folder : kSystemFolders) {
        if (hostPath == QLatin1String(folder))
            return true;
    }
    return false;
}

// The path without trailing "/", mapped through the seam, and the host's
// view of it, whichever form the caller gave.
struct PathForms
{
    explicit PathForms(const QString& dir)
        : text(dir)
    {
        while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
            text.chop(1);
        prefix = QString::fromStdString(CSysRoot::prefix());
        mapped = CSysRoot::path(text);
        host = prefix.isEmpty() ? mapped : mapped.mid(prefix.size());
        if (host.isEmpty())
            host = QStringLiteral("/");
    }
    QString text;
    QString prefix;
    QString mapped;
    QString host;
};

// Why the path itself is unfit, before anything is looked up on disk.
QString pathProblem(const QString& dir)
{
    if (dir.isEmpty())
        return QStringLiteral("the path is empty");
    if (!dir.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not an absolute path");
    const PathForms p(dir);
    if (p.text.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return QStringLiteral("it contains \"..\"");
    if (QDir::cleanPath(p.text) != p.text)
        return QStringLiteral("it is not a canonical path");
    if (isSystemFolder(p.host))
        return QStringLiteral("it is the root or a system folder");
    if (p.host == QLatin1String(KavConst::EngineTmpDir))
        return QStringLiteral("it is the agent's working directory");
    return QString();
}

QString problemOf(const QString& dir)
{
    const QString problem = pathProblem(dir);
    if (!problem.isEmpty())
        return problem;
    const PathForms p(dir);
    const QFileInfo info(p.mapped);
    if (!info.exists() && !info.isSymLink())
        return QStringLiteral("it does not exist");
    const QString canonicalRoot = p.prefix.isEmpty() ? QString() : QFileInfo(p.prefix).canonicalFilePath();
    if (info.canonicalFilePath() != canonicalRoot + p.host)
        return QStringLiteral("a symbolic link is on the way");
    return CGlobal::privateDirProblem(p.mapped);
}

QMutex g_inUseLock;
QString g_inUse;

} // namespace

bool CStagingDirectory::check(const QString& dir, QString* reason)
{
    const QString problem = problemOf(dir);
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::pathIsFit(const QString& dir, QString* reason)
{
    const QString problem = pathProblem(dir);
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::create(const QString& dir, QString* reason)
{
    QString problem = pathProblem(dir);
    if (problem.isEmpty()) {
        const QString mapped = PathForms(dir).mapped;
        const QFileInfo info(mapped);
        const bool made = !info.exists() && !info.isSymLink();
        if (made && !CGlobal::makePrivateDir(mapped))
            problem = QStringLiteral("it could not be created");
        else
            problem = problemOf(dir);
        // Only the folder made here, still empty, is taken away again.
        if (!problem.isEmpty() && made)
            QDir().rmdir(mapped);
    }
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::use(const QString& dir, QString* reason)
{
    if (!check(dir, reason))
        return false;
    const QString canonical = QFileInfo(CSysRoot::path(dir)).canonicalFilePath();
    QMutexLocker lock(&g_inUseLock);
    g_inUse = canonical;
    return true;
}

QString CStagingDirectory::inUse()
{
    QMutexLocker lock(&g_inUseLock);
    return g_inUse;
}

void CStagingDirectory::clearInUse()
{
    QMutexLocker lock(&g_inUseLock);
    g_inUse.clear();
}
