// Any bytes as a whole archive go through the extractor without harm: a
// refused archive leaves nothing behind, an extracted one only plain folders
// and files inside the target folder, never a link or a scratch file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "global.h"

namespace {

const QString& workDir()
{
    static const QString dir = [] {
        QByteArray templ = QDir::tempPath().toLocal8Bit() + "/kav-fuzz-unzip-XXXXXX";
        if (!::mkdtemp(templ.data()))
            std::abort();
        const QString d = QFile::decodeName(templ);
        // Removed when the fuzzer or the replay ends.
        static struct Cleanup { QString d; ~Cleanup() { QDir(d).removeRecursively(); } } cleanup{d};
        return d;
    }();
    return dir;
}

void fail(const char* what, const QString& path)
{
    std::fprintf(stderr, "%s: %s\n", what, path.toLocal8Bit().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString work = workDir();
    const QString archive = work + QStringLiteral("/in.zip");
    const QString target = work + QStringLiteral("/out");
    {
        QFile f(archive);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const bool failed = CGlobal::unzipComponent(archive, target);

    // Nothing beside the archive and the target folder.
    QDir dir(work);
    for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (fi.fileName() != QLatin1String("in.zip") && fi.fileName() != QLatin1String("out"))
            fail("written outside the target", fi.filePath());
    if (failed && QFileInfo::exists(target))
        fail("a refused archive left its target", target);
    QDirIterator it(target, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        if (fi.isSymLink() || !(fi.isFile() || fi.isDir()))
            fail("not a plain file or folder", fi.filePath());
        if (fi.fileName().startsWith(QLatin1String(".kavpart-")))
            fail("scratch file left", fi.filePath());
    }
    QDir(target).removeRecursively();
    return 0;
}
