// File and folder operations.
#include "global.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "sysroot.h"

QElapsedTimer CGlobal::g_timer;
bool CGlobal::g_flushEachCopy = true;

namespace {

const int kCopyTries = 3;
const int kTimeCheckEvery = 10;

QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// Files (and links, which are removed as links, never followed) of a folder.
QStringList listFiles(const QString& folder, const QStringList& nameFilters, bool hidden)
{
    QDir::Filters f = QDir::Files | QDir::System | QDir::NoDotAndDotDot;
    if (hidden)
        f |= QDir::Hidden;
    QDir d(folder);
    d.setNameFilters(nameFilters);
    d.setFilter(f);
    d.setSorting(QDir::Name | QDir::IgnoreCase);
    QStringList names = d.entryList();
    // Links to folders are not folders to recurse into: they go as links.
    QDir links(folder);
    links.setFilter(QDir::Dirs | QDir::NoDotAndDotDot | (hidden ? QDir::Hidden : QDir::Filters()));
    for (const QFileInfo& fi : links.entryInfoList())
        if (fi.isSymLink())
            names << fi.fileName();
    return names;
}

// Real sub-folders (no links to folders) in name order.
QStringList listSubFolders(const QString& folder, bool hidden)
{
    QDir::Filters f = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    if (hidden)
        f |= QDir::Hidden;
    QDir d(folder);
    d.setFilter(f);
    d.setSorting(QDir::Name | QDir::IgnoreCase);
    return d.entryList();
}

// Deletes the files and sub-folder trees of folder, stopping at the first
// failure. Nothing is followed through links and no permission bits are
// changed: a delete that fails leaves the entry as it was.
bool clearTree(const QString& folder, bool hidden, const QStringList& keep = QStringList())
{
    for (const QString& name : listFiles(folder, QStringList(), hidden))
        if (!keep.contains(name) && !QFile::remove(joinPath(folder, name)))
            return false;
    for (const QString& name : listSubFolders(folder, hidden)) {
        if (keep.contains(name))
            continue;
        const QString sub = joinPath(folder, name);
        if (!clearTree(sub, hidden))
            return false;
        if (!QDir().rmdir(sub))
            return false;
    }
    return true;
}

bool removeTree(const QString& folder, bool hidden)
{
    QFileInfo fi(folder);
    if (!fi.exists() || !fi.isDir() || fi.isSymLink())
        return false;
    if (!clearTree(folder, hidden))
        return false;
    return QDir().rmdir(folder);
}

} // namespace

qint64 CGlobal::stagingElapsedMs()
{
    return (g_timer.isValid() ? g_timer.elapsed() : 0) + CSysRoot::stagingClockOffsetMs();
}

bool CGlobal::copyFolder(const QString& source, const QString& target,
                         const QStringList& nameFilters, bool recursive, bool makeExecutable,
                         bool removeSource, const QStringList& exclusions, int timeBudgetMs)
{
    QFileInfo srcInfo(source);
    if (!srcInfo.exists() || !srcInfo.isDir())
        return false;
    // Nothing is written through a link at the target, folder or file.
    if (QFileInfo(target).isSymLink()) {
        KAV_LOG_ERROR(QStringLiteral("Target folder %1 is a link; nothing is copied into it").arg(target));
        return false;
    }
    QDir targetDir(target);
    if (!targetDir.exists() && !QDir().mkdir(target))
        return false;

    QDir src(source);
    src.setNameFilters(nameFilters);
    src.setFilter(QDir::Files | QDir::NoDotAndDotDot);
    src.setSorting(QDir::Name | QDir::IgnoreCase);
    const QStringList files = src.entryList();

    auto overBudget = [&](int handled) {
        if (timeBudgetMs <= 0 || handled % kTimeCheckEvery != 0)
            return false;
        KAV_LOG_INFO(QStringLiteral("Count  =%1 Time elapsed = %2, TimeOut = %3")
                         .arg(kTimeCheckEvery)
                         .arg(stagingElapsedMs())
                         .arg(timeBudgetMs));
        return stagingElapsedMs() > timeBudgetMs;
    };

    int handled = 0;
    for (const QString& name : files) {
        const bool excluded = !exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive);
        if (excluded) {
            KAV_LOG_INFO(QStringLiteral("File %1 present in exclusion List. Not copying it").arg(name));
        } else {
            const QString from = joinPath(source, name);
            const QString to = joinPath(target, name);
            KAV_LOG_INFO(QStringLiteral("copying file: %1").arg(from));
            if (QFileInfo(to).isSymLink()) {
                KAV_LOG_ERROR(QStringLiteral("Target %1 is a link; not copied").arg(to));
                return false;
            }
            bool copied = false;
            for (int t = 0; t < kCopyTries && !copied; ++t) {
                copied = copyRegularFile(from, to, g_flushEachCopy);
                if (!copied)
                    KAV_LOG_INFO(QStringLiteral("File : %1 copy failed. Retrying the operation").arg(from));
            }
            if (!copied)
                return false;
            KAV_LOG_INFO(QStringLiteral("file succesfully copied"));
            if (removeSource)
                QFile::remove(from);
            if (makeExecutable) {
                QFile out(to);
                out.setPermissions(out.permissions() | QFileDevice::ExeOwner);
            }
        }
        ++handled;
        if (overBudget(handled))
            return false;
    }

    if (!recursive)
        return true;

    int folders = 0;
    for (const QString& name : listSubFolders(source, false)) {
        if (!copyFolder(joinPath(source, name), joinPath(target, name), nameFilters, true,
                        makeExecutable, removeSource, QStringList(), 0))
            return false;
        ++folders;
        if (overBudget(folders))
            return false;
    }
    return true;
}

bool CGlobal::clearFolder(const QString& folder, const QStringList& keep)
{
    QFileInfo fi(folder);
    if (!fi.exists() || !fi.isDir())
        return false;
    // Hidden entries are removed too: a cleared folder is empty.
    return clearTree(folder, true, keep);
}

bool CGlobal::removeFolder(const QString& folder, bool withHidden)
{
    return removeTree(folder, withHidden);
}

bool CGlobal::copyFile(const QString& source, const QString& target, bool overwrite)
{
    if (!QFile::exists(source))
        return false;
    // A link at the target is removed as a link or refused, never written through.
    if (overwrite)
        QFile::remove(target);
    else if (QFileInfo(target).isSymLink())
        return false;
    return QFile::copy(source, target);
}

bool CGlobal::copyRegularFile(const QString& source, const QString& target, bool flush)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const QByteArray out = QFile::encodeName(target);
    const int fd = ::open(out.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    off_t left = st.st_size;
    bool kernelCopy = true;
    while (ok && left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(left, off_t(1) << 30));
        ssize_t n = -1;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, fd, nullptr, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            n = ::sendfile(fd, in, nullptr, chunk);
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A source that shrinks meanwhile ends the copy short: refused.
        ok = n > 0;
        if (ok)
            left -= n;
    }
    ok = ok && ::fchmod(fd, st.st_mode & 0777) == 0;
    if (ok)
        ok = flush ? ::fdatasync(fd) == 0 : (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), true);
    ok = ::close(fd) == 0 && ok;
    ::close(in);
    if (!ok)
        ::unlink(out.constData());
    return ok;
}

namespace {

// fsync (folders) or fdatasync (files) of one entry; links are not followed.
bool flushEntry(const QByteArray& path, bool folder)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0;
    ::close(fd);
    return ok;
}

bool flushFolder(const QString& folder)
{
    bool ok = true;
    QDir dir(folder);
    for (const QFileInfo& e : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (e.isSymLink())
            continue;
        if (e.isDir())
            ok = flushFolder(e.absoluteFilePath()) && ok;
        else if (e.isFile())
            ok = flushEntry(QFile::encodeName(e.absoluteFilePath()), false) && ok;
    }
    // The folder's own entries (the names of what was copied into it).
    return flushEntry(QFile::encodeName(folder), true) && ok;
}

} // namespace

bool CGlobal::flushTree(const QString& path)
{
    // Each file's own data only (their write-back started at the copy), not
    // what other programs left unwritten on the same file system; then the
    // folder that holds the tree, for the tree's own name.
    if (!QFileInfo(path).isDir())
        return false;
    const bool ok = flushFolder(path);
    return flushEntry(QFile::encodeName(QFileInfo(path).absolutePath()), true) && ok;
}

bool CGlobal::isBareFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..") && !name.contains(QLatin1Char('\0'));
}

bool CGlobal::deleteFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QFileInfo fi(path);
    if (!fi.exists() && !fi.isSymLink())
        return true;
    // Removal needs no permission bits on the file itself; none are changed,
    // so a failed delete leaves the file exactly as it was.
    return QFile::remove(path);
}

bool CGlobal::writeToFile(const QString& text, const QString& path)
{
    const int nul = text.indexOf(QChar(0));
    QString reason;
    if (writePrivateFile((nul < 0 ? text : text.left(nul)).toUtf8(), path, &reason))
        return true;
    KAV_LOG_ERROR(QStringLiteral("Unable to write %1: %2").arg(path, reason));
    return false;
}

bool CGlobal::writePrivateFile(const QByteArray& bytes, const QString& path, QString* reason)
{
    auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no file name"));
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return refuse(QStringLiteral("it is a link"));
        if (!S_ISREG(st.st_mode))
            return refuse(QStringLiteral("it is not a regular file"));
    } else if (errno != ENOENT) {
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // The new content goes to a fresh file of our own (O_EXCL: never an
    // existing name, never a link); the rename then replaces whatever is at
    // the path itself, even a link planted after the check above.
    const QFileInfo target(path);
    QByteArray temp = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName()
                                        + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    const char* data = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    int error = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.constData(), native.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.constData());
        return refuse(QString::fromLocal8Bit(std::strerror(error ? error : EIO)));
    }
    return true;
}

bool CGlobal::readFromFile(QString& out, const QString& path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&f);
    out = in.readAll();
    return true;
}

bool CGlobal::readLinuxFile(const QString& path, QStringList& lines)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_INFO(QStringLiteral("Failed to open file [%1] in read only mode").arg(path));
        return true;
    }
    const int before = lines.size();
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).simplified();
        if (!line.isEmpty())
            lines << line;
    }
    f.close();
    // Judged by what this file gave, not by what the caller's list held.
    if (lines.size() == before) {
        KAV_LOG_INFO(QStringLiteral("Failed to read file [%1] or file is empty").arg(path));
        return true;
    }
    return false;
}

void CGlobal::getNORVDAKFilesSize(const QString& folder, const QStringList& nameFilters,
                                  unsigned long long& total)
{
    QDir d(folder);
    if (!d.exists())
        return;
    d.setNameFilters(nameFilters);
    d.setFilter(QDir::Files | QDir::Dirs);
    for (const QFileInfo& fi : d.entryInfoList())
        total += static_cast<unsigned long long>(fi.size());
    // Links to folders are not followed: a link cycle cannot recurse forever.
    for (const QString& name : listSubFolders(folder, false))
        getNORVDAKFilesSize(joinPath(folder, name), nameFilters, total);
}

bool CGlobal::removeNorvdakDir(bool sharedTemp)
{
    QString base;
    if (sharedTemp)
        getTempPath(base);
    else
        getNORVDAKTempDir(base);
    for (const QString& name : listSubFolders(base, false))
        if (name.compare(QLatin1String("NORVDAK"), Qt::CaseInsensitive) == 0)
            return removeFolder(joinPath(base, QStringLiteral("NORVDAK")));
    return true;
}
