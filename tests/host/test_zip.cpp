/*
 * Runs CGlobal's archive and bundle helpers against real files in a temporary root. Archives come
 * from the zip tool, or from makeZip() when a name or mode is needed that the tool would not
 * store, and patchEntry() or putLe32() then falsify header fields. After a call the tests compare
 * the result with the listing from everything() or with file contents, because a refused or failed
 * extraction must leave no trace. unzipComponent(), getBundleZip() and getvmexeName() return true
 * on failure, so EXPECT_FALSE marks the successful calls. The last two tests need no files: they
 * check the reserve calculation and the splitting of a URI.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include <minizip/zip.h>
#include <zlib.h>

#include "global.h"
#include "retcode.h"
#include "sysroot.h"
#include "testsupport.h"

namespace {

// One entry for makeZip(). The name is handed over as a C string, so it must not contain a NUL; a
// test that needs one puts it in after the archive is written.
struct ZEntry
{
    QByteArray name;
    QByteArray data;
    unsigned long unixMode = 0; // 0: an entry without POSIX mode bits
};

// Writes an archive with minizip's writer, which stores any name it is given.
bool makeZip(const QString& path, const QList<ZEntry>& entries)
{
    // APPEND_STATUS_CREATE starts a new archive, so calling this again with the same path replaces
    // the earlier one.
    zipFile zf = zipOpen64(path.toUtf8().constData(), APPEND_STATUS_CREATE);
    if (!zf)
        return false;
    bool ok = true;
    for (const ZEntry& e : entries) {
        zip_fileinfo zi = {};
        // The POSIX mode lives in the upper 16 bits of the external attributes, for instance
        // 0120777 for a symbolic link.
        zi.external_fa = e.unixMode << 16;
        // The high byte 3 names Unix as the creating system, which tells a reader that the mode
        // bits mean something; 20 alone leaves that byte 0, so the entry carries no POSIX mode.
        const uLong madeBy = e.unixMode ? ((3u << 8) | 20u) : 20u;
        // Once a step has failed, ok short-circuits the remaining entries, but the loop still runs
        // out so that the handle is closed below.
        ok = ok
            && zipOpenNewFileInZip4_64(zf, e.name.constData(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       nullptr, 0, madeBy, 0, 0)
                == ZIP_OK;
        // Entries without data, such as the folder entry "/", skip the write but must still be
        // opened and closed to be recorded.
        if (ok && !e.data.isEmpty())
            ok = zipWriteInFileInZip(zf, e.data.constData(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
        ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
    }
    // zipClose() stands first in the condition so that it runs even when ok is already false; it
    // writes the central directory and releases the handle.
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

// Stores v least significant byte first, as zip headers do: 0xdeadbeef becomes ef be ad de. It
// changes four existing bytes, so at + 3 must lie inside b.
void putLe32(QByteArray& b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites a field of the index-th local header and central directory record.
void patchEntry(const QString& path, int index, int localOffset, int centralOffset, quint32 value)
{
    QByteArray b = kavtest::readFile(path);
    int local = -1, central = -1;
    // Walks from signature to signature, so index 0 is the first entry. The raw bytes are
    // searched, which means that no entry's name or data may contain a signature themselves. The
    // offsets count from the signature: 14 and 16 reach the CRC, 22 and 24 the uncompressed size.
    for (int i = 0; i <= index; ++i) {
        local = b.indexOf(QByteArray("PK\x03\x04", 4), local + 1);
        central = b.indexOf(QByteArray("PK\x01\x02", 4), central + 1);
    }
    // The ASSERT macros return from the enclosing function, which is why this helper is void; a
    // failure here ends the helper, not the calling test.
    ASSERT_GE(local, 0);
    ASSERT_GE(central, 0);
    // The field exists twice in an archive. Both copies get the same value, so that a reader
    // comparing them finds no difference and the false value itself is what gets tested.
    putLe32(b, local + localOffset, value);
    putLe32(b, central + centralOffset, value);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The data reach the disk at the latest when f is closed on leaving the function, so the
    // caller can open the archive straight away.
    f.write(b);
}

// Each test gets a new fixture object and with it its own root; SetUp() creates the folder /w in
// it, where p() places its paths.
class ZipTest : public ::testing::Test
{
protected:
    QString p(const QString& rel) const { return root.path(QStringLiteral("/w/") + rel); }
    // Every entry under the seam root, relative to it, sorted.
    QStringList everything() const
    {
        QStringList out;
        // Hidden and System are included so that scratch files with a leading dot and dangling
        // links show up too. Links are listed but not entered, since FollowSymlinks is not set.
        QDirIterator it(root.root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(root.root().size() + 1);
        // Directory order is not fixed; sorting makes two listings comparable with ==.
        out.sort();
        return out;
    }
    void SetUp() override { QDir().mkpath(p(QString())); }
    kavtest::TempRoot root;
};

TEST_F(ZipTest, ExtractsFoldersAndFilesOfARealArchive)
{
    // Made by the zip tool: folder entries a/ and a/b/ and the file a/b/c.txt.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/src/a/b/c.txt"), "hello zip\n"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/src/top.bin"), QByteArray(200000, 'z')));
    QProcess zip;
    // zip stores the names as given on its command line, so it has to run inside src to record
    // a/b/c.txt and not a longer path.
    zip.setWorkingDirectory(p(QStringLiteral("src")));
    zip.start(QStringLiteral("zip"), QStringList() << QStringLiteral("-qr") << p(QStringLiteral("c.zip"))
                                                   << QStringLiteral("a") << QStringLiteral("top.bin"));
    ASSERT_TRUE(zip.waitForFinished(10000));
    ASSERT_EQ(zip.exitCode(), 0);

    // Neither out nor out/t exists yet; the extraction has to create the whole target path itself.
    EXPECT_FALSE(CGlobal::unzipComponent(p(QStringLiteral("c.zip")), p(QStringLiteral("out/t"))));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("out/t/a/b/c.txt"))), "hello zip\n");
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("out/t/top.bin"))), QByteArray(200000, 'z'));
    QStringList under;
    QDirIterator it(p(QStringLiteral("out/t")), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        under << it.next().mid(p(QStringLiteral("out/t")).size() + 1);
    under.sort();
    EXPECT_EQ(under, (QStringList{QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c.txt"),
                                  QStringLiteral("top.bin")}))
        << "no other folder and no scratch file";

    // Extracting again replaces the content.
    EXPECT_FALSE(CGlobal::unzipComponent(p(QStringLiteral("c.zip")), p(QStringLiteral("out/t"))));

    // The longest name the reader's buffer holds whole.
    const QByteArray longest = "d/" + QByteArray(253, 'n');
    ASSERT_TRUE(makeZip(p(QStringLiteral("n.zip")), {{longest, "long"}}));
    EXPECT_FALSE(CGlobal::unzipComponent(p(QStringLiteral("n.zip")), p(QStringLiteral("out/n"))));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("out/n/")) + QString::fromLatin1(longest)), "long");
}

// A hostile archive is refused as a whole: nothing is written anywhere,
// not even the harmless entries before the hostile one.
TEST_F(ZipTest, HostileEntriesAreRefusedAndNothingIsWritten)
{
    struct Case { const char* what; QList<ZEntry> entries; };
    // Several cases put a harmless ok.txt first, so that an extractor that checks names only as it
    // writes would leave that file behind. a/../../evil.txt starts inside the target and climbs
    // one level above it. The link entry carries its target /etc as data, and 0020644 is the mode
    // of a character device. Cut at its NUL, the last name would read as the harmless ok.txt.
    const QList<Case> cases = {
        {"parent step", {{"ok.txt", "fine"}, {"../evil.txt", "x"}}},
        {"parent step inside", {{"a/../../evil.txt", "x"}}},
        {"absolute", {{"/evil.txt", "x"}}},
        {"absolute folder", {{"/", ""}}},
        {"dot step", {{"a/./evil.txt", "x"}}},
        {"empty step", {{"a//evil.txt", "x"}}},
        {"backslash", {{"..\\evil.txt", "x"}}},
        {"link entry", {{"ok.txt", "fine"}, {"evil", "/etc", 0120777}}},
        {"device entry", {{"evil", "", 0020644}}},
        {"file then folder of one name", {{"a", "file"}, {"a/evil.txt", "x"}}},
        {"name longer than 255 bytes", {{QByteArray(300, 'e'), "x"}}},
        {"name of 256 bytes, filling the reader's buffer", {{"ok.txt", "fine"}, {QByteArray(256, 'e'), "x"}}},
        {"name holding a NUL", {{"ok.txt", "fine"}, {"ok.txt\x7f/../../evil.txt", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two snapshots are needed: this one without the archive, and withZip once it is in place,
        // so that the archive is not mistaken for something the extraction wrote.
        const QStringList before = everything();
        ASSERT_TRUE(makeZip(p(QStringLiteral("h.zip")), c.entries));
        // The writer takes C strings: a NUL is put into the stored names afterwards.
        QByteArray bytes = kavtest::readFile(p(QStringLiteral("h.zip")));
        // One byte replaces one byte, so the stored name lengths and offsets stay valid. The name
        // appears in the local header and in the central directory, and replace() reaches both.
        ASSERT_TRUE(root.writeFile(QStringLiteral("/w/h.zip"), bytes.replace('\x7f', '\0')));
        const QStringList withZip = everything();
        EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("h.zip")), p(QStringLiteral("out/t"))));
        EXPECT_EQ(everything(), withZip) << "something was written";
        QFile::remove(p(QStringLiteral("h.zip")));
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(ZipTest, LinksAlreadyInTheTargetAreNotFollowed)
{
    // A link made by the zip tool itself (-y stores the link, not its target).
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/src/real.txt"), "r"));
    // The first argument is the file pointed to, the second the link that is created.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), p(QStringLiteral("src/ln"))));
    QProcess zip;
    zip.setWorkingDirectory(p(QStringLiteral("src")));
    zip.start(QStringLiteral("zip"), QStringList() << QStringLiteral("-qy") << p(QStringLiteral("l.zip"))
                                                   << QStringLiteral("real.txt") << QStringLiteral("ln"));
    ASSERT_TRUE(zip.waitForFinished(10000));
    // The link entry makes the whole archive fail, so the ordinary real.txt beside it must not
    // appear either.
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("l.zip")), p(QStringLiteral("out1"))));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out1/real.txt"))));

    // The target holds a link to a folder outside it: an entry below that link is refused.
    QDir().mkpath(p(QStringLiteral("outside")));
    QDir().mkpath(p(QStringLiteral("t")));
    ASSERT_TRUE(QFile::link(p(QStringLiteral("outside")), p(QStringLiteral("t/sub"))));
    // first.txt comes before the entry below the link: its absence afterwards shows that the
    // target was checked before the first write.
    ASSERT_TRUE(makeZip(p(QStringLiteral("s.zip")), {{"first.txt", "1"}, {"sub/x.txt", "x"}}));
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("s.zip")), p(QStringLiteral("t"))));
    EXPECT_EQ(QDir(p(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("t/first.txt"))));
}

// A damaged entry found only while writing undoes the whole extraction, and
// files that were there before keep their old content.
TEST_F(ZipTest, FailureMidwayLeavesNothingHalfExtracted)
{
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/t/a.txt"), "old a"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/t/keep.txt"), "keep"));
    const QStringList before = everything();
    // The order matters: a.txt replaces an existing file and dir/b.txt needs a new folder before
    // the damaged third entry is reached, so undoing has to cover both kinds of change.
    ASSERT_TRUE(makeZip(p(QStringLiteral("d.zip")),
                        {{"a.txt", "new a"}, {"dir/b.txt", QByteArray(5000, 'b')}, {"dir/c.txt", "ccccccc"}}));
    patchEntry(p(QStringLiteral("d.zip")), 2, 14, 16, 0xdeadbeef); // CRC of dir/c.txt
    const QStringList withZip = everything();
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("d.zip")), p(QStringLiteral("t"))));
    // The listing holds only names. It shows that dir and any scratch file are gone, while the old
    // content of a.txt needs the separate check below.
    EXPECT_EQ(everything(), withZip);
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("t/a.txt"))), "old a");
    Q_UNUSED(before);
}

// An entry that fails once unpacking began is named with the check or the
// call that failed; the whole extraction is undone, and it is no refusal.
TEST_F(ZipTest, AnEntryThatFailsWhileUnpackedIsNamedWithItsCause)
{
    // 30 bytes repeated 20 times make 600, so the case that declares 100 bytes more expects "600
    // bytes are read" against a declared 700.
    const QByteArray data = QByteArray("the driver bundle's own bytes\n").repeated(20);
    // Selects how the loop below builds and damages the archive for a case.
    enum Archive { StoredDataFlipped, CrcRecordedWrong, DeclaresMore, LargeEntry };
    struct Case
    {
        const char* what;
        Archive archive;
        QString failure; // what unzipComponent hands back
        QString logged;  // a record of the log
        bool smallFileLimit; // files may not grow past 64 KiB while it runs
    };
    const QString crc = QStringLiteral("CRC mismatch (its data do not match the CRC the archive records)");
    // The expected text comes from strerror(), so the comparison does not depend on the platform's
    // wording for EFBIG.
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    const Case cases[] = {
        {"a stored entry whose data fail its CRC", StoredDataFlipped, QStringLiteral("the entry dir/c.bin: ") + crc,
         QStringLiteral("The entry dir/c.bin is damaged: ") + crc, false},
        {"a deflated entry whose recorded CRC is wrong", CrcRecordedWrong, QStringLiteral("the entry dir/c.bin: ") + crc,
         QStringLiteral("The entry dir/c.bin is damaged: ") + crc, false},
        {"an entry that declares more bytes than it holds", DeclaresMore,
         QStringLiteral("the entry dir/c.bin: size mismatch (%1 bytes are read whereas the archive declares %2)")
             .arg(data.size())
             .arg(data.size() + 100),
         QStringLiteral("Only %1 bytes are read from dir/c.bin whereas actual file size is %2: size mismatch")
             .arg(data.size())
             .arg(data.size() + 100),
         false},
        {"a write that the file system refuses", LargeEntry,
         QStringLiteral("the entry big.bin: write error on %1: %2").arg(p(QStringLiteral("t/big.bin")), tooLarge),
         QStringLiteral("Only 65536 bytes are written to big.bin whereas actual file size is 200000: ") + tooLarge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString zip = p(QStringLiteral("f.zip"));
        QFile::remove(zip);
        if (c.archive == StoredDataFlipped) {
            // Made by the zip tool without compression; one byte of the data flipped.
            ASSERT_TRUE(root.writeFile(QStringLiteral("/w/src/a.txt"), "first"));
            ASSERT_TRUE(root.writeFile(QStringLiteral("/w/src/dir/c.bin"), data));
            QProcess tool;
            tool.setWorkingDirectory(p(QStringLiteral("src")));
            // With -0 the data are stored uncompressed, which lets the search below find them byte
            // for byte in the archive.
            tool.start(QStringLiteral("zip"), QStringList() << QStringLiteral("-q0X") << zip << QStringLiteral("a.txt")
                                                            << QStringLiteral("dir/c.bin"));
            ASSERT_TRUE(tool.waitForFinished(10000));
            ASSERT_EQ(tool.exitCode(), 0);
            QByteArray bytes = kavtest::readFile(zip);
            const int at = bytes.indexOf(data);
            ASSERT_GE(at, 0) << "the data are stored as they are";
            // Flips one bit of the eighth byte, turning the v of "driver" into V. The length stays
            // the same, so only the CRC can reveal the change.
            bytes[at + 7] = static_cast<char>(bytes.at(at + 7) ^ 0x20);
            ASSERT_TRUE(root.writeFile(QStringLiteral("/w/f.zip"), bytes));
        } else if (c.archive == CrcRecordedWrong) {
            ASSERT_TRUE(makeZip(zip, {{"a.txt", "first"}, {"dir/c.bin", data}}));
            // Index 1 is dir/c.bin. Its compressed data remain intact and only the recorded CRC is
            // wrong, so the damage shows only after all its bytes have been unpacked.
            patchEntry(zip, 1, 14, 16, 0xdeadbeef);
        } else if (c.archive == DeclaresMore) {
            ASSERT_TRUE(makeZip(zip, {{"a.txt", "first"}, {"dir/c.bin", data}}));
            // Raises the declared size to 700 in both headers while the data still unpack to 600
            // bytes.
            patchEntry(zip, 1, 22, 24, static_cast<quint32>(data.size() + 100));
        } else {
            ASSERT_TRUE(makeZip(zip, {{"a.txt", "first"}, {"big.bin", QByteArray(200000, 'b')}}));
        }
        kavtest::LogCapture log(root.path(QStringLiteral("/log/zip.log")));
        QString refusal, failure;
        bool failed = false;
        if (c.smallFileLimit) {
            // Only this call writes while the limit holds; a write beyond it
            // fails with EFBIG instead of raising the signal.
            struct rlimit old;
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
            struct rlimit small = old;
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored without privileges. 64 * 1024 gives the 65536 bytes that the expected log
            // line reports as written out of 200000.
            small.rlim_cur = 64 * 1024;
            // SIGXFSZ would end the process by default, so it has to be ignored before the limit
            // takes effect; afterwards the limit is lifted first and the handler put back second.
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            failed = CGlobal::unzipComponent(zip, p(QStringLiteral("t")), nullptr, &refusal, &failure);
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        } else {
            failed = CGlobal::unzipComponent(zip, p(QStringLiteral("t")), nullptr, &refusal, &failure);
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(failure, c.failure);
        // The two texts keep two outcomes apart: refusal stays empty when unpacking had begun, and
        // failure then names the entry and the cause.
        EXPECT_EQ(refusal, QString()) << "nothing was refused before unpacking";
        EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        // The target folder did not exist before the call, so t itself has to be gone as well, not
        // just the files in it.
        EXPECT_EQ(everything().filter(QRegularExpression(QStringLiteral("^w/t"))), QStringList())
            << "nothing of it stays";
        // Only the first case creates src; it is removed so that each case starts from the same
        // state.
        QDir(p(QStringLiteral("src"))).removeRecursively();
    }
}

TEST_F(ZipTest, DeclaredSizesAreCappedAndChecked)
{
    // Five entries that claim nearly 4 GiB each: refused before anything is read.
    QList<ZEntry> big;
    for (int i = 0; i < 5; ++i)
        big << ZEntry{QByteArray("big") + QByteArray::number(i), "small"};
    ASSERT_TRUE(makeZip(p(QStringLiteral("b.zip")), big));
    // 0xf0000000 bytes are 3.75 GiB, so the five entries claim 18.75 GiB together while holding 5
    // bytes each. Each call patches one entry and rewrites the file.
    for (int i = 0; i < 5; ++i)
        patchEntry(p(QStringLiteral("b.zip")), i, 22, 24, 0xf0000000u);
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("b.zip")), p(QStringLiteral("out"))));
    // Not even the target folder may be created when the declared sizes are refused.
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out"))));

    // An entry holding more data than it declares is not written.
    ASSERT_TRUE(makeZip(p(QStringLiteral("l.zip")), {{"lies.txt", QByteArray(4096, 'L')}}));
    // The entry really unpacks to 4096 bytes but declares 16, so a sum of declared sizes lets it
    // pass and the excess has to be caught while unpacking.
    patchEntry(p(QStringLiteral("l.zip")), 0, 22, 24, 16);
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("l.zip")), p(QStringLiteral("out"))));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out/lies.txt"))));
}

// Nested archives of one component draw on one budget: what one archive
// unpacked is gone for the next, and a refused one writes nothing.
TEST_F(ZipTest, ArchivesOfOneComponentShareOneBudget)
{
    ASSERT_TRUE(makeZip(p(QStringLiteral("a.zip")), {{"a.bin", QByteArray(6000, 'a')}}));
    ASSERT_TRUE(makeZip(p(QStringLiteral("b.zip")), {{"b.bin", QByteArray(6000, 'b')}}));
    quint64 budget = 10000;
    EXPECT_FALSE(CGlobal::unzipComponent(p(QStringLiteral("a.zip")), p(QStringLiteral("out/a")), &budget));
    // 10000 - 6000 leaves 4000. The second archive needs 6000, is refused, and must leave the
    // budget at 4000, since nothing was unpacked.
    EXPECT_EQ(budget, 4000u);
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("b.zip")), p(QStringLiteral("out/a/b")), &budget));
    EXPECT_EQ(budget, 4000u);
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out/a/b"))));
    // Alone, each fits the same budget.
    quint64 fresh = 10000;
    EXPECT_FALSE(CGlobal::unzipComponent(p(QStringLiteral("b.zip")), p(QStringLiteral("out/b")), &fresh));
}

// Declared sizes beyond the free space of the target's disk are refused
// before anything is written, whatever budget is left.
TEST_F(ZipTest, DeclaredSizesMustFitTheFreeSpace)
{
    // 300 entries that claim nearly 4 GiB each: more than a terabyte.
    QList<ZEntry> big;
    for (int i = 0; i < 300; ++i)
        big << ZEntry{QByteArray("big") + QByteArray::number(i), "small"};
    ASSERT_TRUE(makeZip(p(QStringLiteral("big.zip")), big));
    QByteArray b = kavtest::readFile(p(QStringLiteral("big.zip")));
    // Patches all headers of one in-memory copy; patchEntry() would read and write the whole file
    // once for each of the 300 entries. Each search starts one byte after the last hit and ends
    // when indexOf() returns -1.
    for (int local = b.indexOf(QByteArray("PK\x03\x04", 4)); local >= 0; local = b.indexOf(QByteArray("PK\x03\x04", 4), local + 1))
        putLe32(b, local + 22, 0xf0000000u);
    for (int central = b.indexOf(QByteArray("PK\x01\x02", 4)); central >= 0;
         central = b.indexOf(QByteArray("PK\x01\x02", 4), central + 1))
        putLe32(b, central + 24, 0xf0000000u);
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/big.zip"), b));
    // 300 times 3.75 GiB is 1125 GiB, far below a budget of 2 to the power of 60, so the budget
    // cannot be the reason for the refusal. The test relies on the disk having less than that
    // free.
    quint64 budget = quint64(1) << 60;
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("big.zip")), p(QStringLiteral("out")), &budget));
    EXPECT_EQ(budget, quint64(1) << 60);
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out"))));
}

TEST_F(ZipTest, NotAZipArchive)
{
    // Plain text without any zip signature; the call after it uses a path that does not exist.
    // Both must fail without creating out.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/fake.zip"), "this is not a zip archive"));
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("fake.zip")), p(QStringLiteral("out"))));
    EXPECT_TRUE(CGlobal::unzipComponent(p(QStringLiteral("missing.zip")), p(QStringLiteral("out"))));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("out"))));
}

TEST_F(ZipTest, SingleBundleZipAndVmexeInAFolder)
{
    struct Case { QStringList files; bool zipFails; QString zipName; };
    // The folder must hold exactly one zip besides metadata.zip. The extension matches in any
    // case, so a.zip and B.ZIP are two candidates, but only the lower-case metadata.zip is left
    // out: METADATA.ZIP counts as a bundle and makes the choice ambiguous. The name is returned
    // with its case as on disk.
    const Case cases[] = {
        {{QStringLiteral("metadata.zip"), QStringLiteral("bundle.zip")}, false, QStringLiteral("bundle.zip")},
        {{QStringLiteral("metadata.zip")}, true, QString()},
        {{QStringLiteral("a.zip"), QStringLiteral("B.ZIP")}, true, QString()},
        {{QStringLiteral("METADATA.ZIP"), QStringLiteral("bundle.zip")}, true, QString()},
        {{QStringLiteral("Bundle.Zip"), QStringLiteral("notes.txt")}, false, QStringLiteral("Bundle.Zip")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.join(QLatin1Char(',')).toStdString());
        QDir(p(QStringLiteral("f"))).removeRecursively();
        for (const QString& f : c.files)
            ASSERT_TRUE(root.writeFile(QStringLiteral("/w/f/") + f, "z"));
        // The preset value shows that a failed search does not write to the name.
        QString name = QStringLiteral("untouched");
        EXPECT_EQ(CGlobal::getBundleZip(p(QStringLiteral("f")), name), c.zipFails);
        EXPECT_EQ(name, c.zipFails ? QStringLiteral("untouched") : c.zipName);
    }

    QDir(p(QStringLiteral("v"))).removeRecursively();
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/v/dak.VMEXE"), "v"));
    QString name;
    EXPECT_FALSE(CGlobal::getvmexeName(p(QStringLiteral("v")), name));
    EXPECT_EQ(name, QStringLiteral("dak.VMEXE"));
    // One file with the extension, in whatever case, is the answer; a second one makes the search
    // fail.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/w/v/other.vmexe"), "v"));
    EXPECT_TRUE(CGlobal::getvmexeName(p(QStringLiteral("v")), name));
}

TEST_F(ZipTest, ReadWholeFileIntoABuffer)
{
    struct Case { QByteArray content; };
    // The length is given because the embedded NUL would otherwise cut the literal short; 20 bytes
    // include the literal's own terminator. The empty file must still yield a non-null buffer,
    // with a count of 0.
    const Case cases[] = {{QByteArray()}, {QByteArray("PK\x05\x06 schema \0 bytes", 20)}};
    for (const Case& c : cases) {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/w/r.bin"), c.content));
        char* buf = nullptr;
        int count = -1;
        ASSERT_EQ(CGlobal::readFromZipFile(p(QStringLiteral("r.bin")), &buf, count), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(count, c.content.size());
        EXPECT_EQ(QByteArray(buf, count), c.content);
        EXPECT_EQ(buf[count], '\0') << "one spare byte after the data";
        // The caller owns the buffer and has to release it with free(), not delete[].
        std::free(buf);
    }
    char* buf = nullptr;
    int count = -1;
    EXPECT_EQ(CGlobal::readFromZipFile(p(QStringLiteral("missing")), &buf, count), 1);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(ZipTest, UpdateManagerVersionFromBuildFiles)
{
    struct Case { QStringList files; QStringList versions; int rc; };
    // The version comes from the file name, as all the files hold just "b". A name must match in
    // lower case with three digits, so NORVDAK900_B1.TXT and dak80_b1.txt yield nothing. With 760
    // and 800 together the debranded code is returned; 760 alone, or no match at all, gives the
    // previous one.
    const Case cases[] = {
        {{QStringLiteral("norvdak760_b12.txt"), QStringLiteral("norvdak800_b123.txt")},
         {QStringLiteral("760"), QStringLiteral("800")}, RC_DAKDebrandedVersion},
        {{QStringLiteral("norvdak760_b12.txt")}, {QStringLiteral("760")}, RC_DAKPreviousVersion},
        {{}, {}, RC_DAKPreviousVersion},
        {{QStringLiteral("NORVDAK900_B1.TXT")}, {}, RC_DAKPreviousVersion},
        {{QStringLiteral("dak80_b1.txt"), QStringLiteral("readme.txt")}, {}, RC_DAKPreviousVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.join(QLatin1Char(',')).toStdString());
        QDir(p(QStringLiteral("s"))).removeRecursively();
        QDir().mkpath(p(QStringLiteral("s")));
        for (const QString& f : c.files)
            ASSERT_TRUE(root.writeFile(QStringLiteral("/w/s/") + f, "b"));
        // The list starts with an old entry to show that the call replaces its content, even when
        // no file matches.
        QStringList versions(QStringLiteral("stale"));
        EXPECT_EQ(CGlobal::readDAKVersion(p(QStringLiteral("s")), versions), c.rc);
        EXPECT_EQ(versions, c.versions);
    }
}

// The free space an unpack leaves: a twentieth of the file system, never
// below 64 MiB nor above 2 GiB; a test's value may only lower it.
TEST(ZipReserve, AShareOfTheFileSystemBetweenFloorAndCeilingThatTheSeamOnlyLowers)
{
    const quint64 MiB = quint64(1) << 20;
    const quint64 GiB = quint64(1) << 30;
    const quint64 floor = 64 * MiB;
    const quint64 ceiling = 2 * GiB;
    struct Case
    {
        const char* what;
        quint64 fileSystem;
        const char* seam; // KAV_ZIP_RESERVE_BYTES, null: unset
        quint64 reserve;
    };
    // The expected values follow from dividing by 100 first and multiplying by 5 afterwards: 10
    // GiB is 10737418240, which gives 107374182 * 5 = 536870910, two less than an exact twentieth.
    // In the same way 1280 MiB gives 67108860, below the floor of 67108864, and 20 bytes more give
    // 67108865. Dividing first also keeps the largest size from overflowing.
    const Case cases[] = {
        {"an empty file system keeps the floor", 0, nullptr, floor},
        {"a small one keeps the floor", GiB, nullptr, floor},
        {"where a twentieth falls just short of the floor", 1280 * MiB, nullptr, floor},
        {"where a twentieth just passes the floor", 1280 * MiB + 20, nullptr, floor + 1},
        {"a twentieth in the band", 10 * GiB, nullptr, 536870910},
        {"a twentieth just under the ceiling", 40 * GiB, nullptr, 2147483645},
        {"a large one keeps the ceiling", 41 * GiB, nullptr, ceiling},
        {"the largest size does not overflow", ~quint64(0), nullptr, ceiling},
        {"the seam lowers the band's value", 10 * GiB, "4096", 4096},
        {"the seam lowers even the floor", GiB, "1000", 1000},
        {"the seam may drop the reserve", 10 * GiB, "0", 0},
        {"the seam never raises the band's value", 10 * GiB, "1073741824", 536870910},
        {"the seam never raises the floor", GiB, "100000000", floor},
        {"the seam never raises the ceiling", 100 * GiB, "3221225472", ceiling},
        {"a negative seam value is ignored", 10 * GiB, "-1", 536870910},
        {"a seam value that is no number is ignored", 100 * GiB, "lots", ceiling},
    };
    const QByteArray variable("KAV_ZIP_RESERVE_BYTES");
    // The variable belongs to the whole process, so its state is put back at the end. An unset
    // variable and an empty one both read as an empty value, which is why the presence is
    // remembered separately.
    const bool hadValue = qEnvironmentVariableIsSet(variable.constData());
    const QByteArray oldValue = qgetenv(variable.constData());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.seam)
            qputenv(variable.constData(), c.seam);
        else
            qunsetenv(variable.constData());
        // Builds without the seam never read the variable.
        if (c.seam && !CSysRoot::seamsCompiledIn())
            continue;
        EXPECT_EQ(CGlobal::zipReserveBytes(c.fileSystem), c.reserve);
    }
    if (hadValue)
        qputenv(variable.constData(), oldValue);
    else
        qunsetenv(variable.constData());
}

TEST(ZipNames, LastSegmentOfABundleUri)
{
    struct Case { const char* uri; const char* last; };
    // Everything after the last slash is returned: nothing if the URI ends in a slash, the whole
    // text if it has none.
    const Case cases[] = {
        {"https://repo.example/path/to/Bundle_1.2.iso", "Bundle_1.2.iso"},
        {"https://repo.example/path/", ""},
        {"bundle.zrx", "bundle.zrx"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::extractZRXPathFromURI(QString::fromLatin1(c.uri)), QString::fromLatin1(c.last)) << c.uri;
}

} // namespace
