// Zip archives (minizip) and the update manager's build files.
#include "global.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QVector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include "constants.h"
#include "sysroot.h"
#include "zipnames.h"

namespace {

const int kNameBufferSize = 256;
const int kChunk = 64 * 1024;
const mode_t kExtractedFileMode = 0644;
const quint64 kHugeBytes = quint64(1) << 62;

struct Entry
{
    QString rel;   // checked relative path, no trailing '/'
    bool dir = false;
    quint64 size = 0;
};

struct Staged
{
    QString temp;
    QString final;
};

class ZipCloser
{
public:
    explicit ZipCloser(unzFile f) : m_f(f) {}
    ~ZipCloser() { unzClose(m_f); }

private:
    unzFile m_f;
};

// What an extraction created so far; undone unless the extraction completes.
struct Undo
{
    QStringList createdDirs; // in creation order
    QVector<Staged> staged;
    bool committed = false;

    ~Undo()
    {
        if (committed)
            return;
        for (const Staged& s : staged)
            ::unlink(QFile::encodeName(s.temp).constData());
        for (int i = createdDirs.size() - 1; i >= 0; --i)
            ::rmdir(QFile::encodeName(createdDirs.at(i)).constData());
    }
};

bool lstatPath(const QString& path, struct stat& st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Creates base/rel one component at a time; existing components must be
// real folders (no links), so nothing is ever created outside base.
bool makeDirs(const QString& base, const QString& rel, Undo& undo)
{
    QString path = base;
    for (const QString& part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        struct stat st;
        if (lstatPath(path, st)) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0)
            return false;
        undo.createdDirs << path;
    }
    return true;
}

// An existing path under the target that would lead an entry elsewhere (a
// link, or a file where a folder is needed) or clash with its kind.
bool clashesOnDisk(const QString& target, const Entry& e)
{
    const QStringList parts = e.rel.split(QLatin1Char('/'));
    QString path = target;
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (!lstatPath(path, st))
            return false; // nothing below a missing component exists
        const bool last = i == parts.size() - 1;
        if (S_ISLNK(st.st_mode))
            return true;
        if (!last && !S_ISDIR(st.st_mode))
            return true;
        if (last && (e.dir != S_ISDIR(st.st_mode)))
            return true;
    }
    return false;
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What a failed read of an entry's data means.
QString readError(int code)
{
    if (code == Z_DATA_ERROR)
        return QStringLiteral("read error (its compressed data are damaged)");
    return QStringLiteral("read error (minizip error %1)").arg(code);
}

// Writes one file entry to a hidden temporary file beside its final name.
// On failure the log names the check or the call that failed, and why gets
// the entry and the cause for the caller's record of the item.
bool extractEntry(unzFile uf, const QString& target, const Entry& e, Undo& undo, QString& why)
{
    const auto fail = [&why, &e](const QString& logged, const QString& cause) {
        KAV_LOG_ERROR(logged);
        why = QStringLiteral("the entry %1: %2").arg(e.rel, cause);
        return false;
    };
    const int slash = e.rel.lastIndexOf(QLatin1Char('/'));
    const QString parentRel = slash < 0 ? QString() : e.rel.left(slash);
    const QString parent = parentRel.isEmpty() ? target : target + QLatin1Char('/') + parentRel;
    if (!makeDirs(target, parentRel, undo)) {
        const QString cause = systemMessage(errno);
        return fail(QStringLiteral("Failed to create directory with absolute path %1: %2").arg(parent, cause),
                    QStringLiteral("write error on the folder %1: %2").arg(parent, cause));
    }
    const QString final = target + QLatin1Char('/') + e.rel;
    QByteArray templ = QFile::encodeName(parent + QStringLiteral("/.kavpart-XXXXXX"));
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        const QString cause = systemMessage(errno);
        return fail(QStringLiteral("Failed to open %1 for writing: %2").arg(final, cause),
                    QStringLiteral("write error on %1: %2").arg(final, cause));
    }
    undo.staged.append(Staged{QFile::decodeName(templ), final});

    const int opened = unzOpenCurrentFile(uf);
    if (opened != UNZ_OK) {
        ::close(fd);
        const QString cause = QStringLiteral("read error (it cannot be opened in the archive, minizip error %1)").arg(opened);
        return fail(QStringLiteral("The entry %1 cannot be unpacked: %2").arg(e.rel, cause), cause);
    }
    quint64 readTotal = 0, written = 0;
    int readFailure = 0;
    QByteArray buf(kChunk, Qt::Uninitialized);
    for (;;) {
        const int n = unzReadCurrentFile(uf, buf.data(), kChunk);
        if (n < 0) {
            readFailure = n;
            break;
        }
        if (n == 0)
            break;
        readTotal += static_cast<quint64>(n);
        if (readTotal > e.size)
            break; // more data than the entry declares
        const char* p = buf.constData();
        int left = n;
        int writeError = 0;
        while (left > 0) {
            const ssize_t w = ::write(fd, p, static_cast<size_t>(left));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                writeError = w < 0 ? errno : ENOSPC;
                break;
            }
            written += static_cast<quint64>(w);
            p += w;
            left -= static_cast<int>(w);
        }
        if (left > 0) {
            ::close(fd);
            unzCloseCurrentFile(uf);
            const QString cause = systemMessage(writeError);
            return fail(QStringLiteral("Only %1 bytes are written to %2 whereas actual file size is %3: %4")
                            .arg(written)
                            .arg(e.rel)
                            .arg(e.size)
                            .arg(cause),
                        QStringLiteral("write error on %1: %2").arg(final, cause));
        }
    }
    // Checks the entry's CRC, once all of its declared data were read.
    const int closed = unzCloseCurrentFile(uf);
    if (readFailure != 0 || readTotal != e.size) {
        ::close(fd);
        QString cause;
        if (readFailure != 0)
            cause = readError(readFailure);
        else if (readTotal > e.size)
            cause = QStringLiteral("size mismatch (it holds more than the %1 bytes the archive declares)").arg(e.size);
        else
            cause = QStringLiteral("size mismatch (%1 bytes are read whereas the archive declares %2)")
                        .arg(readTotal)
                        .arg(e.size);
        return fail(QStringLiteral("Only %1 bytes are read from %2 whereas actual file size is %3: %4")
                        .arg(readTotal)
                        .arg(e.rel)
                        .arg(e.size)
                        .arg(cause),
                    cause);
    }
    if (closed != UNZ_OK) {
        ::close(fd);
        const QString cause = closed == UNZ_CRCERROR
            ? QStringLiteral("CRC mismatch (its data do not match the CRC the archive records)")
            : readError(closed);
        return fail(QStringLiteral("The entry %1 is damaged: %2").arg(e.rel, cause), cause);
    }
    int error = ::fchmod(fd, kExtractedFileMode) != 0 ? errno : 0;
    // A delayed write error (a full disk, a quota) may come only with the close.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        const QString cause = systemMessage(error);
        return fail(QStringLiteral("Failed to open %1 for writing: %2").arg(final, cause),
                    QStringLiteral("write error on %1: %2").arg(final, cause));
    }
    return true;
}

// Bytes free to us and the whole size of the file system that holds path,
// or the nearest folder above it that exists; false when it cannot be told.
bool spaceOf(QString path, quint64& free, quint64& size)
{
    for (;;) {
        struct statvfs vfs;
        if (::statvfs(QFile::encodeName(path).constData(), &vfs) == 0) {
            free = static_cast<quint64>(vfs.f_bavail) * static_cast<quint64>(vfs.f_frsize);
            size = static_cast<quint64>(vfs.f_blocks) * static_cast<quint64>(vfs.f_frsize);
            return true;
        }
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (errno != ENOENT || slash <= 0)
            return false;
        path.truncate(slash);
    }
}

QStringList singleFiles(const QString& folder, const QStringList& filters)
{
    QDir d(folder);
    d.setNameFilters(filters);
    d.setFilter(QDir::Files);
    d.setSorting(QDir::Name | QDir::IgnoreCase);
    return d.entryList();
}

} // namespace

quint64 CGlobal::zipBudgetBytes()
{
    return static_cast<quint64>(CSysRoot::zipBudgetBytes(KavConst::ZipMaxExtractedBytes));
}

quint64 CGlobal::zipReserveBytes(quint64 fileSystemBytes)
{
    const quint64 share = fileSystemBytes / 100 * KavConst::ZipReservePercent;
    const quint64 standard = qBound(static_cast<quint64>(KavConst::ZipReserveMinBytes), share,
                                    static_cast<quint64>(KavConst::ZipReserveMaxBytes));
    return static_cast<quint64>(CSysRoot::zipReserveBytes(static_cast<long long>(standard)));
}

bool CGlobal::unzipComponent(const QString& zipFile, const QString& targetFolder, quint64* budget, QString* reason,
                             QString* failure)
{
    // Each refusal is logged and, for the caller's record of the item, kept.
    const auto refuse = [reason](const QString& why) {
        KAV_LOG_ERROR(why);
        if (reason)
            *reason = why;
        return true;
    };
    quint64 ownBudget = zipBudgetBytes();
    quint64& left = budget ? *budget : ownBudget;
    unzFile uf = unzOpen64(zipFile.toUtf8().constData());
    if (!uf) {
        return refuse(QStringLiteral("Unable to open the zip file %1").arg(zipFile));
    }
    ZipCloser closer(uf);

    // First pass over the central directory: every name, kind and size is
    // checked before anything is written.
    QVector<Entry> entries;
    QHash<QString, bool> kinds; // path -> is a folder
    quint64 total = 0;
    int rc = unzGoToFirstFile(uf);
    if (rc != UNZ_OK) {
        return refuse(QStringLiteral("The zip file %1 holds no entries").arg(zipFile));
    }
    while (rc == UNZ_OK) {
        unz_file_info64 info;
        char name[kNameBufferSize];
        if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            return refuse(QStringLiteral("Unable to read the entries of the zip file %1").arg(zipFile));
        }
        // The reader ends the name with a NUL only when it fits the buffer:
        // the length it reports is checked first and bounds the conversion.
        if (info.size_filename >= static_cast<uLong>(kNameBufferSize)) {
            return refuse(QStringLiteral("Refusing the entry %1 of %2: the name is too long")
                              .arg(QString::fromUtf8(name, kNameBufferSize), zipFile));
        }
        const QString raw = QString::fromUtf8(name, static_cast<int>(info.size_filename));
        Entry e;
        const KavZipNames::Verdict v = KavZipNames::check(raw, info.version, info.external_fa, e.rel, e.dir);
        if (v != KavZipNames::Ok) {
            return refuse(QStringLiteral("Refusing the entry %1 of %2: %3")
                              .arg(raw, zipFile, QString::fromLatin1(KavZipNames::reason(v))));
        }
        if (info.flag & 1u) {
            return refuse(QStringLiteral("Refusing the entry %1 of %2: it is encrypted").arg(raw, zipFile));
        }
        e.size = e.dir ? 0 : info.uncompressed_size;
        // Summed without overflow: beyond kHugeBytes the sum stays there,
        // far above any disk and any budget.
        total = qMin(kHugeBytes, total + qMin(kHugeBytes, e.size));
        // One path is one kind, and every parent of a path is a folder.
        const QStringList parts = e.rel.split(QLatin1Char('/'));
        for (int i = 1; i <= parts.size(); ++i) {
            const QString p = QStringList(parts.mid(0, i)).join(QLatin1Char('/'));
            const bool wantDir = i < parts.size() || e.dir;
            auto it = kinds.constFind(p);
            if (it != kinds.constEnd() && it.value() != wantDir) {
                return refuse(QStringLiteral("Refusing the entry %1 of %2: it clashes with another entry").arg(raw, zipFile));
            }
            kinds.insert(p, wantDir);
        }
        entries.append(e);
        rc = unzGoToNextFile(uf);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        return refuse(QStringLiteral("Unable to read the entries of the zip file %1").arg(zipFile));
    }

    // Every size is known before anything is written: the archive must fit
    // the disk with a reserve to spare (the host and the installer's own
    // logs still need room once it is unpacked) and what is left of the
    // component's budget, which nested archives share with the one that
    // holds them. What the run wrote before is already off the free space.
    const QString target = QDir(targetFolder).absolutePath();
    quint64 free = 0, fsSize = 0;
    if (!spaceOf(target, free, fsSize)) {
        return refuse(QStringLiteral("The zip file %1 is not unpacked: the free space in %2 cannot be told")
                          .arg(zipFile, target));
    }
    const quint64 reserve = zipReserveBytes(fsSize);
    if (total > free || free - total < reserve) {
        return refuse(QStringLiteral("The zip file %1 expands to %2 bytes, but %3 bytes are free in %4 and %5 bytes "
                                     "of them are kept in reserve")
                          .arg(zipFile)
                          .arg(total)
                          .arg(free)
                          .arg(target)
                          .arg(reserve));
    }
    if (total > left) {
        return refuse(QStringLiteral("The zip file %1 expands to %2 bytes, beyond the %3 bytes left of the %4 bytes "
                                     "one component may unpack to")
                          .arg(zipFile)
                          .arg(total)
                          .arg(left)
                          .arg(zipBudgetBytes()));
    }
    Undo undo;
    struct stat st;
    if (lstatPath(target, st)) {
        if (!S_ISDIR(st.st_mode)) {
            return refuse(QStringLiteral("Failed to create sub directory [%1] inside %2").arg(QString(), target));
        }
    } else {
        if (!QDir().mkpath(target)) {
            return refuse(QStringLiteral("Failed to create sub directory [%1] inside %2").arg(QString(), target));
        }
        undo.createdDirs << target;
    }
    for (const Entry& e : entries) {
        if (clashesOnDisk(target, e)) {
            return refuse(QStringLiteral("Refusing the entry %1 of %2: the path under %3 is a link or of another kind")
                              .arg(e.rel, zipFile, target));
        }
    }

    // Second pass: folders are made, files written to hidden temporary files
    // beside their final names; only when every entry is complete are the
    // files moved into place. Any failure before that undoes everything.
    // An entry that fails here is named with its cause (logged already).
    const auto failed = [failure](const QString& why) {
        if (failure)
            *failure = why;
        return true;
    };
    rc = unzGoToFirstFile(uf);
    for (const Entry& e : entries) {
        if (rc != UNZ_OK) {
            const QString why = QStringLiteral("the entry %1: read error (it cannot be found in the archive, minizip error %2)")
                                    .arg(e.rel)
                                    .arg(rc);
            KAV_LOG_ERROR(why);
            return failed(why);
        }
        if (e.dir) {
            if (!makeDirs(target, e.rel, undo)) {
                const QString cause = systemMessage(errno);
                const QString folder = target + QLatin1Char('/') + e.rel;
                KAV_LOG_ERROR(QStringLiteral("Failed to create sub directory [%1] inside %2: %3").arg(e.rel, target, cause));
                return failed(QStringLiteral("the entry %1/: write error on the folder %2: %3").arg(e.rel, folder, cause));
            }
        } else {
            QString why;
            if (!extractEntry(uf, target, e, undo, why))
                return failed(why);
        }
        rc = unzGoToNextFile(uf);
    }
    for (int i = 0; i < undo.staged.size(); ++i) {
        const Staged& s = undo.staged.at(i);
        if (::rename(QFile::encodeName(s.temp).constData(), QFile::encodeName(s.final).constData()) != 0) {
            const QString cause = systemMessage(errno);
            const QString entry = s.final.mid(target.size() + 1);
            KAV_LOG_ERROR(QStringLiteral("Failed to open %1 for writing: %2").arg(s.final, cause));
            // The undo removes the temporary files of the rest and the folders
            // made here that stay empty; files already moved stay whole.
            return failed(QStringLiteral("the entry %1: write error on %2: %3").arg(entry, s.final, cause));
        }
    }
    undo.committed = true;
    left -= total;
    return false;
}

bool CGlobal::getBundleZip(const QString& folder, QString& name)
{
    QStringList zips = singleFiles(folder, QStringList() << QStringLiteral("*.zip") << QStringLiteral("*.ZIP"));
    zips.removeAll(QString::fromLatin1(KavConst::MetadataZip));
    if (zips.size() == 1) {
        name = zips.first();
        return false;
    }
    KAV_LOG_ERROR(QStringLiteral("One zip file is expected in path %1, but %2 number of zip files found")
                      .arg(folder)
                      .arg(zips.size()));
    return true;
}

bool CGlobal::getvmexeName(const QString& folder, QString& name)
{
    const QStringList files = singleFiles(folder, QStringList() << QStringLiteral("*.vmexe") << QStringLiteral("*.VMEXE"));
    if (files.size() == 1) {
        name = files.first();
        return false;
    }
    KAV_LOG_ERROR(QStringLiteral("One vmexe file is expected in path %1, but %2 number vmexe files found")
                      .arg(folder)
                      .arg(files.size()));
    return true;
}

int CGlobal::readFromZipFile(const QString& path, char** buffer, int& count)
{
    FILE* f = std::fopen(path.toLatin1().constData(), "rb");
    if (!f) {
        KAV_LOG_ERROR(QStringLiteral("Could not open the file %1").arg(path));
        return 1;
    }
    if (std::fseek(f, 0, SEEK_END) != 0) {
        KAV_LOG_ERROR(QStringLiteral("Failed during fseek to the end of the file"));
        std::fclose(f);
        return 1;
    }
    const long end = std::ftell(f);
    // The count is a signed 32-bit number: a larger file cannot be handed out whole.
    if (end < 0 || end >= std::numeric_limits<int>::max()) {
        KAV_LOG_ERROR(QStringLiteral("Failed during fseek to the end of the file"));
        std::fclose(f);
        return 1;
    }
    const size_t size = static_cast<size_t>(end);
    char* buf = static_cast<char*>(std::malloc(size + 1));
    if (!buf) {
        KAV_LOG_ERROR(QStringLiteral("Error in allocating memory"));
        std::fclose(f);
        return 1;
    }
    std::memset(buf, 0, size + 1);
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        KAV_LOG_ERROR(QStringLiteral("Failed during fseek to the start of the file"));
        std::free(buf);
        std::fclose(f);
        return 1;
    }
    const size_t got = std::fread(buf, 1, size, f);
    std::fclose(f);
    count = static_cast<int>(got);
    if (got != size) {
        KAV_LOG_INFO(QStringLiteral("Length of the file read is : %1").arg(count));
        std::free(buf);
        return 1;
    }
    *buffer = buf;
    return 0;
}

int CGlobal::readDAKVersion(const QString& stagingFolder, QStringList& versions)
{
    const QStringList files = singleFiles(stagingFolder, QStringList() << QString::fromLatin1(KavConst::DakBuildFilePattern));
    KAV_LOG_INFO(QStringLiteral("Staging directory: %1 and fileList is [%2]").arg(stagingFolder, files.join(QStringLiteral("||"))));
    KAV_LOG_INFO(QStringLiteral("Number of build files available are: %1 ").arg(files.size()));
    QStringList found;
    for (const QString& name : files) {
        const QStringList pieces = name.section(QLatin1Char('_'), 0, 0).split(QStringLiteral("dak"));
        if (pieces.size() >= 2)
            found << pieces.at(1);
    }
    versions = found;
    int result = RC_DAKPreviousVersion;
    for (const QString& v : found) {
        KAV_LOG_INFO(QStringLiteral("Version value is: %1 ").arg(v));
        if (v.toInt() > 799) {
            result = RC_DAKDebrandedVersion;
            break;
        }
    }
    KAV_LOG_INFO(QStringLiteral("RetCode from readDAKVersion is: %1 ").arg(result));
    return result;
}

QString CGlobal::extractZRXPathFromURI(const QString& uri)
{
    return uri.split(QLatin1Char('/')).last();
}
