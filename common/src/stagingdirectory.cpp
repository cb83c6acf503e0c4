#include "stagingdirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "constants.h"
#include "global.h"
#include "sysroot.h"

const char* const CStagingDirectory::MarkerName = ".kav-staging";

namespace {

QString stagingIn(const char* parent)
{
    return QLatin1String(parent) + QLatin1Char('/') + QLatin1String(KavConst::StagingDirName);
}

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

// The agent's settings folder and its install folder.
QStringList agentTrees()
{
    QString install = QLatin1String(KavConst::KAV_INSTALL_PATH);
    while (install.size() > 1 && install.endsWith(QLatin1Char('/')))
        install.chop(1);
    return {QStringLiteral("/usr/local/kav"), install};
}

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
    const QString work = QLatin1String(KavConst::EngineTmpDir);
    if (p.host == work)
        return QStringLiteral("it is the agent's working directory");
    // The database, the key file and the logs live there.
    if (p.host.startsWith(work + QLatin1Char('/')) && p.host != CStagingDirectory::defaultPath()
        && !p.host.startsWith(CStagingDirectory::defaultPath() + QLatin1Char('/')))
        return QStringLiteral("it lies inside the agent's working directory");
    // The settings, their backups, the recovery marker and the agent's own
    // program live there: a clear or a removal would take them away.
    for (const QString& tree : agentTrees()) {
        if (p.host == tree || p.host.startsWith(tree + QLatin1Char('/')))
            return QStringLiteral("it is one of the agent's own folders (%1)").arg(tree);
    }
    return QString();
}

// Whoever may rename a folder above the staging directory can swap it for
// another: each one is root's or ours and shut to others, unless it is
// sticky (such as /tmp), where no one renames what is not theirs.
QString wayProblem(const QString& canonical, const QString& prefix)
{
    const uid_t self = ::geteuid();
    QString folder = canonical;
    while (folder.size() > 1) {
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        folder = slash <= 0 ? QStringLiteral("/") : folder.left(slash);
        struct stat st;
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        const QString shown = !prefix.isEmpty() && folder.startsWith(prefix)
            ? (folder.size() == prefix.size() ? QStringLiteral("/") : folder.mid(prefix.size()))
            : folder;
        if (st.st_uid != 0 && st.st_uid != self)
            return QStringLiteral("the folder %1 on the way is owned by another user").arg(shown);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return QStringLiteral("the folder %1 on the way is writable by group or others").arg(shown);
    }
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
    const QString canonical = info.canonicalFilePath();
    if (canonical != canonicalRoot + p.host)
        return QStringLiteral("a symbolic link is on the way");
    const QString own = CGlobal::privateDirProblem(p.mapped);
    if (!own.isEmpty())
        return own;
    return wayProblem(canonical, canonicalRoot);
}

bool isEmptyFolder(const QString& mapped)
{
    return QDir(mapped).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

QByteArray markerOf(const QString& mapped)
{
    return QFile::encodeName(mapped + QLatin1Char('/') + QLatin1String(CStagingDirectory::MarkerName));
}

bool writeMarker(const QString& mapped)
{
    // Written whole, so a marker is never a half-written file.
    return CGlobal::writePrivateFile(QByteArrayLiteral("Staging directory of the update agent; emptied and removed by it.\n"),
                                     QFile::decodeName(markerOf(mapped)));
}

// Why a folder that passed the check is not the agent's. An existing folder
// is never taken over, even when empty: anyone may have made it and put
// something there since. The default and the legacy folder are the agent's
// by name; with mark set they get their marker now.
QString ownerProblem(const QString& dir, bool mark)
{
    const PathForms p(dir);
    const QByteArray marker = markerOf(p.mapped);
    struct stat st;
    if (::lstat(marker.constData(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            return QString();
        return QStringLiteral("its marker \"%1\" is not a plain file of the agent")
            .arg(QLatin1String(CStagingDirectory::MarkerName));
    }
    if (errno != ENOENT)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool ownByName = p.host == CStagingDirectory::defaultPath() || p.host == CStagingDirectory::legacyPath();
    if (!ownByName) {
        if (!isEmptyFolder(p.mapped))
            return QStringLiteral("it holds files the agent did not put there (it has no \"%1\" marker)")
                .arg(QLatin1String(CStagingDirectory::MarkerName));
        return QStringLiteral("it is a folder the agent did not make (it has no \"%1\" marker)")
            .arg(QLatin1String(CStagingDirectory::MarkerName));
    }
    if (mark && !writeMarker(p.mapped))
        return QStringLiteral("its marker could not be written");
    return QString();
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

QString CStagingDirectory::defaultPath()
{
    return stagingIn(KavConst::EngineTmpDir);
}

QString CStagingDirectory::legacyPath()
{
    return QLatin1String(KavConst::OldInstallParent) + QLatin1Char('/') + QLatin1String(KavConst::OldInstallDirName)
        + QLatin1Char('/') + QLatin1String(KavConst::StagingDirName);
}

bool CStagingDirectory::pathIsFit(const QString& dir, QString* reason)
{
    const QString problem = pathProblem(dir);
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::isOwn(const QString& dir, QString* reason)
{
    QString problem = problemOf(dir);
    if (problem.isEmpty())
        problem = ownerProblem(dir, false);
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::claim(const QString& dir, QString* reason)
{
    QString problem = problemOf(dir);
    if (problem.isEmpty())
        problem = ownerProblem(dir, true);
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::create(const QString& dir, QString* reason, bool withParents)
{
    QString problem = pathProblem(dir);
    bool made = false;
    const QString mapped = PathForms(dir).mapped;
    if (problem.isEmpty()) {
        const QFileInfo info(mapped);
        if (!info.exists() && !info.isSymLink()) {
            const QString parent = QFileInfo(mapped).path();
            if (withParents && !QDir().mkpath(parent))
                problem = QStringLiteral("it could not be created");
            // Only a folder this mkdir made is the agent's: one that appeared
            // meanwhile is judged as any existing folder.
            else if (::mkdir(QFile::encodeName(mapped).constData(), 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                problem = QStringLiteral("it could not be created");
        }
    }
    if (problem.isEmpty()) {
        if (!made)
            claim(dir, &problem);
        else if (check(dir, &problem) && !writeMarker(mapped))
            problem = QStringLiteral("its marker could not be written");
        if (!problem.isEmpty() && made) {
            // Only the folder made here is taken away again.
            QFile::remove(QFile::decodeName(markerOf(mapped)));
            QDir().rmdir(mapped);
        }
    }
    if (reason)
        *reason = problem;
    return problem.isEmpty();
}

bool CStagingDirectory::clear(const QString& dir, QString* refusal)
{
    QString problem;
    const bool ours = claim(dir, &problem);
    if (refusal)
        *refusal = problem;
    return ours && CGlobal::clearFolder(PathForms(dir).mapped, QStringList{QLatin1String(MarkerName)});
}

bool CStagingDirectory::remove(const QString& dir, QString* refusal)
{
    QString problem;
    const bool ours = claim(dir, &problem);
    if (refusal)
        *refusal = problem;
    return ours && CGlobal::removeFolder(PathForms(dir).mapped, true);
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
