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

QString problemOf(const QString& dir)
{
    if (dir.isEmpty())
        return QStringLiteral("the path is empty");
    if (!dir.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not an absolute path");
    QString text = dir;
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.contains(QStringLiteral("..")))
        return QStringLiteral("it contains \"..\"");
    if (QDir::cleanPath(text) != text)
        return QStringLiteral("it is not a canonical path");

    // The host's view of the path, whichever form the caller gave.
    const QString prefix = QString::fromStdString(CSysRoot::prefix());
    const QString mapped = CSysRoot::path(text);
    QString host = prefix.isEmpty() ? mapped : mapped.mid(prefix.size());
    if (host.isEmpty())
        host = QStringLiteral("/");
    if (isSystemFolder(host))
        return QStringLiteral("it is the root or a system folder");
    if (host == QLatin1String(KavConst::EngineTmpDir))
        return QStringLiteral("it is the agent's working directory");

    const QFileInfo info(mapped);
    if (!info.exists() && !info.isSymLink())
        return QStringLiteral("it does not exist");
    const QString canonicalRoot = prefix.isEmpty() ? QString() : QFileInfo(prefix).canonicalFilePath();
    if (info.canonicalFilePath() != canonicalRoot + host)
        return QStringLiteral("a symbolic link is on the way");
    return CGlobal::privateDirProblem(mapped);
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
