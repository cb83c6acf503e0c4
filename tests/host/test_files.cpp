/*
 * Runs CGlobal's file helpers on real files below a temporary root: copying folders and single
 * files, flushing, removing, clearing, deleting, reading, writing and adding up sizes. A test lays
 * out a small tree, calls the static helper and compares the names, contents and permission bits
 * left on disk. Refusals count as much as successes, so many checks look at what a failed call
 * left alone. The captured log serves where the result does not tell how the helper got there,
 * such as the number of retries.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "testsupport.h"

namespace {

class FilesTest : public ::testing::Test
{
protected:
    QString p(const QString& rel) const { return root.path(QStringLiteral("/w/") + rel); }
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this helper:
    // the failure is recorded, but the calling test goes on.
    void file(const QString& rel, const QByteArray& content = "x") const
    {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/w/") + rel, content));
    }
    // Every entry under dir (hidden ones too), relative, sorted.
    QStringList tree(const QString& rel) const { return kavtest::treeOf(p(rel)); }
    static mode_t modeOf(const QString& path)
    {
        // lstat() describes a link itself, not what it names. The mask 07777 drops the file type
        // and keeps the permission bits. A path that cannot be read gives 0, so a check that
        // expects cleared bits also passes for a missing file.
        struct stat st;
        return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    kavtest::TempRoot root;
    // Must stay declared after root: members are built in the order of declaration, and this
    // initialiser already calls root.path().
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
};

TEST_F(FilesTest, CopyFolderFiltersExclusionsAndRecursion)
{
    // src/.hidden.exe matches *.exe but is in neither expected list: hidden files are not copied.
    // The .txt files are there to be dropped by the filter at both levels.
    file(QStringLiteral("src/Dak.EXE"));
    file(QStringLiteral("src/readme.txt"));
    file(QStringLiteral("src/Skip.exe"));
    file(QStringLiteral("src/.hidden.exe"));
    file(QStringLiteral("src/sub/inner.exe"));
    file(QStringLiteral("src/sub/inner.txt"));
    file(QStringLiteral("src/sub/deeper/d.exe"));

    struct Case { const char* what; bool recursive; QStringList excl; QStringList expect; };
    // In the flat case Dak.EXE passes *.exe, Skip.exe falls to skip.EXE and sub is not entered,
    // which leaves one name. In the recursive case inner.exe is excluded but still arrives as
    // sub/inner.exe, since exclusions are not handed down.
    const Case cases[] = {
        {"flat, filter ignores case, exclusion ignores case", false, {QStringLiteral("skip.EXE")},
         {QStringLiteral("Dak.EXE")}},
        {"recursive: sub-folders get the filter, not the exclusions", true, {QStringLiteral("inner.exe")},
         {QStringLiteral("Dak.EXE"), QStringLiteral("Skip.exe"), QStringLiteral("sub"), QStringLiteral("sub/deeper"),
          QStringLiteral("sub/deeper/d.exe"), QStringLiteral("sub/inner.exe")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy fails on an existing target file, so Dak.EXE from the first pass would break
        // the second.
        QDir(p(QStringLiteral("dst"))).removeRecursively();
        ASSERT_TRUE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("dst")),
                                        QStringList(QStringLiteral("*.exe")), c.recursive, false, false, c.excl, 0));
        QStringList expect = c.expect;
        expect.sort();
        EXPECT_EQ(tree(QStringLiteral("dst")), expect);
    }
}

TEST_F(FilesTest, CopyFolderFailuresAndEmptySource)
{
    // Missing source: false, and no target is made.
    EXPECT_FALSE(CGlobal::copyFolder(p(QStringLiteral("nope")), p(QStringLiteral("t1")), QStringList(), false,
                                     false, false, QStringList(), 0));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("t1"))));

    // Nothing matches: true, and the target exists.
    file(QStringLiteral("src/a.txt"));
    EXPECT_TRUE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("t2")), QStringList(QStringLiteral("*.bin")),
                                    false, false, false, QStringList(), 0));
    EXPECT_TRUE(QFileInfo(p(QStringLiteral("t2"))).isDir());

    // An existing target file is never replaced: the copy fails.
    file(QStringLiteral("t3/a.txt"), "old");
    EXPECT_FALSE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("t3")), QStringList(), false, false,
                                     false, QStringList(), 0));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("t3/a.txt"))), "old");
    // The empty filter list let a.txt through to the taken name. The earlier calls had no file to
    // copy, so all three log lines belong to this one file: it is tried repeatedly before the
    // folder copy gives up.
    EXPECT_EQ(log.count(QStringLiteral("File : %1 copy failed. Retrying the operation").arg(p(QStringLiteral("src/a.txt")))), 3);

    // The target's parent must exist.
    EXPECT_FALSE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("no/parent")), QStringList(), false,
                                     false, false, QStringList(), 0));
}

// A link at the target, as the folder itself, a sub-folder or a file
// (dangling or not), is never written through.
// One file's copy, flushed at once or left to one flush of the tree: the
// content and permission bits of the source, never over an existing name, and
// no partial file left when the source is no regular file.
TEST_F(FilesTest, RegularFileCopyAndTheTreeFlush)
{
    // 3 * 1048576 + 17 = 3145745 bytes, so a copy that works in blocks also has to handle a short
    // last piece.
    const QByteArray big(3 * 1024 * 1024 + 17, 'z');
    file(QStringLiteral("src/big.bin"), big);
    ASSERT_TRUE(QFile::setPermissions(p(QStringLiteral("src/big.bin")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    file(QStringLiteral("src/empty"), "");
    file(QStringLiteral("dst/taken"), "kept");
    QDir().mkpath(p(QStringLiteral("src/folder")));
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed at once" : "flushed with the tree");
        // The flag prints as 1 or 0, giving big1.bin and big0.bin. With one shared name the second
        // pass would fail, as existing names are refused.
        const QString to = p(QStringLiteral("dst/big%1.bin").arg(flush));
        ASSERT_TRUE(CGlobal::copyRegularFile(p(QStringLiteral("src/big.bin")), to, flush));
        EXPECT_EQ(kavtest::readFile(to), big);
        EXPECT_EQ(modeOf(to), 0700u);
        ASSERT_TRUE(CGlobal::copyRegularFile(p(QStringLiteral("src/empty")), to + QStringLiteral(".e"), flush));
        EXPECT_TRUE(kavtest::readFile(to + QStringLiteral(".e")).isEmpty());
        EXPECT_FALSE(CGlobal::copyRegularFile(p(QStringLiteral("src/big.bin")), p(QStringLiteral("dst/taken")), flush));
        EXPECT_EQ(kavtest::readFile(p(QStringLiteral("dst/taken"))), "kept");
        EXPECT_FALSE(CGlobal::copyRegularFile(p(QStringLiteral("src/folder")), p(QStringLiteral("dst/f")), flush));
        EXPECT_FALSE(CGlobal::copyRegularFile(p(QStringLiteral("src/none")), p(QStringLiteral("dst/n")), flush));
        EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("dst/f"))) || QFileInfo::exists(p(QStringLiteral("dst/n"))));
    }
    // By now dst also holds the copies made with the flag off, which rely on this call. Only the
    // return value is checked, not that the data reached the disk.
    EXPECT_TRUE(CGlobal::flushTree(p(QStringLiteral("dst"))));
    EXPECT_FALSE(CGlobal::flushTree(p(QStringLiteral("dst/taken")))) << "a file is no tree";
    EXPECT_FALSE(CGlobal::flushTree(p(QStringLiteral("missing"))));
}

TEST_F(FilesTest, CopiesNeverWriteThroughALinkAtTheTarget)
{
    file(QStringLiteral("src/a.txt"), "new");
    file(QStringLiteral("src/sub/b.txt"), "new");
    file(QStringLiteral("outside/a.txt"), "outside");
    QDir().mkpath(p(QStringLiteral("outside/sub")));
    QDir().mkpath(p(QStringLiteral("t2")));
    QDir().mkpath(p(QStringLiteral("t3")));
    QDir().mkpath(p(QStringLiteral("t4")));
    ASSERT_TRUE(QFile::link(p(QStringLiteral("outside")), p(QStringLiteral("t1"))));
    ASSERT_TRUE(QFile::link(p(QStringLiteral("outside/sub")), p(QStringLiteral("t2/sub"))));
    // outside/new.txt does not exist, so this link dangles. Opening it for writing with creation
    // would make that file in outside.
    ASSERT_TRUE(QFile::link(p(QStringLiteral("outside/new.txt")), p(QStringLiteral("t3/a.txt"))));
    ASSERT_TRUE(QFile::link(p(QStringLiteral("outside/a.txt")), p(QStringLiteral("t4/a.txt"))));

    struct Case { const char* target; bool recursive; };
    // Only t2 needs recursion: its link stands at sub, which a flat copy does not reach.
    const Case cases[] = {{"t1", false}, {"t2", true}, {"t3", false}, {"t4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_FALSE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QLatin1String(c.target)), QStringList(),
                                         c.recursive, true, false, QStringList(), 0));
    }
    // Names and content are both compared because the cases would show differently: writing
    // through t2 would add sub/b.txt, through t3 new.txt, and through t1 or t4 would change a.txt.
    EXPECT_EQ(tree(QStringLiteral("outside")), (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub")}));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("outside/a.txt"))), "outside");

    // The single-file copy: a dangling link is refused; with the replace
    // flag the link itself goes and what it named stays.
    EXPECT_FALSE(CGlobal::copyFile(p(QStringLiteral("src/a.txt")), p(QStringLiteral("t3/a.txt")), false));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("outside/new.txt"))));
    // t4/a.txt still links to outside/a.txt here. The link has to go before the new text is
    // written, or that text would land in outside/a.txt.
    EXPECT_TRUE(CGlobal::copyFile(p(QStringLiteral("src/a.txt")), p(QStringLiteral("t4/a.txt")), true));
    EXPECT_FALSE(QFileInfo(p(QStringLiteral("t4/a.txt"))).isSymLink());
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("outside/a.txt"))), "outside");
}

TEST_F(FilesTest, CopyFolderMovesAndMakesExecutable)
{
    file(QStringLiteral("src/a.sh"), "echo a");
    file(QStringLiteral("src/sub/b.sh"), "echo b");
    ::chmod(p(QStringLiteral("src/a.sh")).toLocal8Bit().constData(), 0644);
    // a.sh was set to 0644 above, so an owner execute bit on dst/a.sh can only come from this
    // copy.
    ASSERT_TRUE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("dst")), QStringList(), true, true, true,
                                    QStringList(), 0));
    EXPECT_EQ(tree(QStringLiteral("src")), QStringList(QStringLiteral("sub"))) << "files moved, folders kept";
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("dst/sub/b.sh"))), "echo b");
    EXPECT_EQ(modeOf(p(QStringLiteral("dst/a.sh"))) & 0100, 0100u);
}

TEST_F(FilesTest, CopyFolderStopsWhenTheStagingClockPassesTheBudget)
{
    struct Case { int files; bool ok; int copied; };
    // The 20 ms pause puts the clock past the budget of 5 before the copy begins, yet nine files
    // are copied in full: the clock is looked at once the tenth file is done. Ten files are
    // therefore all copied but the result is false, and of twelve the last two are left out.
    const Case cases[] = {{9, true, 9}, {10, false, 10}, {12, false, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        QDir(p(QStringLiteral("src"))).removeRecursively();
        QDir(p(QStringLiteral("dst"))).removeRecursively();
        for (int i = 0; i < c.files; ++i)
            file(QStringLiteral("src/f%1").arg(i, 2, 10, QLatin1Char('0')));
        CGlobal::g_timer.start();
        ::usleep(20000);
        EXPECT_EQ(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("dst")), QStringList(), false, false,
                                      false, QStringList(), 5),
                  c.ok);
        EXPECT_EQ(tree(QStringLiteral("dst")).size(), c.copied);
        EXPECT_EQ(log.has(QStringLiteral("Count  =10 Time elapsed = ")), c.files >= 10);
        // Otherwise the line from the pass with ten files would still be found in the next one and
        // hide a missing line there.
        log.clear();
    }
    // No budget: never checked.
    EXPECT_TRUE(CGlobal::copyFolder(p(QStringLiteral("src")), p(QStringLiteral("dst2")), QStringList(), false, false,
                                    false, QStringList(), 0));
}

TEST_F(FilesTest, StagingClockNeverStartedReadsZero)
{
    EXPECT_EQ(CGlobal::stagingElapsedMs(), 0);
}

// Links inside a tree are removed as links: what they point at survives.
TEST_F(FilesTest, RemoveAndClearNeverFollowLinks)
{
    file(QStringLiteral("outside/keep.txt"));
    for (const char* op : {"remove", "clear"}) {
        SCOPED_TRACE(op);
        file(QStringLiteral("tree/a.txt"));
        file(QStringLiteral("tree/sub/b.txt"));
        QFile::link(p(QStringLiteral("outside")), p(QStringLiteral("tree/dirlink")));
        QFile::link(p(QStringLiteral("outside/keep.txt")), p(QStringLiteral("tree/sub/filelink")));
        const bool ok = QLatin1String(op) == QLatin1String("remove") ? CGlobal::removeFolder(p(QStringLiteral("tree")))
                                                                    : CGlobal::clearFolder(p(QStringLiteral("tree")));
        EXPECT_TRUE(ok);
        EXPECT_EQ(tree(QStringLiteral("outside")), QStringList(QStringLiteral("keep.txt")));
        // Changing permissions by path follows links, so a helper that loosened them before
        // deleting would leave its mark on the outside file. The line above has already shown that
        // the file is there, which a result of 0 alone would not.
        EXPECT_EQ(modeOf(p(QStringLiteral("outside/keep.txt"))) & 0002, 0u);
        EXPECT_EQ(QFileInfo::exists(p(QStringLiteral("tree"))), QLatin1String(op) == QLatin1String("clear"));
    }
}

TEST_F(FilesTest, HiddenEntriesBlockRemoveButAreClearedByClear)
{
    file(QStringLiteral("tree/.hidden"));
    file(QStringLiteral("tree/sub/.deep"));
    file(QStringLiteral("tree/.git/config"));
    file(QStringLiteral("tree/visible"));
    // removeFolder() does not delete the hidden entries, so the folder cannot go and the call
    // reports failure.
    EXPECT_FALSE(CGlobal::removeFolder(p(QStringLiteral("tree"))));
    EXPECT_TRUE(QFileInfo::exists(p(QStringLiteral("tree/.hidden"))));

    EXPECT_TRUE(CGlobal::clearFolder(p(QStringLiteral("tree"))));
    EXPECT_TRUE(QFileInfo(p(QStringLiteral("tree"))).isDir());
    EXPECT_EQ(tree(QStringLiteral("tree")), QStringList()) << "a cleared folder is empty";

    // The order matters from here: clearing an empty folder succeeds, removing it works because
    // nothing hidden is left, and after that both helpers fail on the missing folder.
    EXPECT_TRUE(CGlobal::clearFolder(p(QStringLiteral("tree")))) << "already empty";
    EXPECT_TRUE(CGlobal::removeFolder(p(QStringLiteral("tree"))));
    EXPECT_FALSE(CGlobal::removeFolder(p(QStringLiteral("tree")))) << "no longer exists";
    EXPECT_FALSE(CGlobal::clearFolder(p(QStringLiteral("tree"))));
}

TEST_F(FilesTest, DeleteFileAndFailedDeleteKeepsPermissions)
{
    // An empty name is refused, while a missing file counts as deleted, since the wanted state is
    // already there.
    EXPECT_FALSE(CGlobal::deleteFile(QString()));
    EXPECT_TRUE(CGlobal::deleteFile(p(QStringLiteral("missing"))));
    file(QStringLiteral("f.txt"));
    EXPECT_TRUE(CGlobal::deleteFile(p(QStringLiteral("f.txt"))));
    EXPECT_FALSE(QFileInfo::exists(p(QStringLiteral("f.txt"))));

    // A delete that fails (here: a folder that is not empty) changes nothing.
    file(QStringLiteral("busy/inner"));
    ::chmod(p(QStringLiteral("busy")).toLocal8Bit().constData(), 0700);
    EXPECT_FALSE(CGlobal::deleteFile(p(QStringLiteral("busy"))));
    EXPECT_EQ(modeOf(p(QStringLiteral("busy"))), 0700u);

    // A link is deleted as a link, its target untouched.
    file(QStringLiteral("target.txt"));
    ::chmod(p(QStringLiteral("target.txt")).toLocal8Bit().constData(), 0600);
    QFile::link(p(QStringLiteral("target.txt")), p(QStringLiteral("ln")));
    EXPECT_TRUE(CGlobal::deleteFile(p(QStringLiteral("ln"))));
    EXPECT_EQ(modeOf(p(QStringLiteral("target.txt"))), 0600u);
}

TEST_F(FilesTest, CopyFileOverwriteFlag)
{
    file(QStringLiteral("a"), "new");
    file(QStringLiteral("b"), "old");
    EXPECT_FALSE(CGlobal::copyFile(p(QStringLiteral("none")), p(QStringLiteral("c")), true));
    EXPECT_FALSE(CGlobal::copyFile(p(QStringLiteral("a")), p(QStringLiteral("b")), false));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("b"))), "old");
    EXPECT_TRUE(CGlobal::copyFile(p(QStringLiteral("a")), p(QStringLiteral("b")), true));
    EXPECT_EQ(kavtest::readFile(p(QStringLiteral("b"))), "new");
}

TEST_F(FilesTest, WriteAndReadWholeFiles)
{
    // With an empty string p() gives the /w folder itself. It must exist first, because
    // writeToFile() makes no folders, as the last check of this test shows.
    QDir().mkpath(p(QString()));
    const QString f = p(QStringLiteral("settings.dat"));
    QString text = QStringLiteral("[<Name>]\nvälue\n");
    ASSERT_TRUE(CGlobal::writeToFile(text, f));
    EXPECT_EQ(kavtest::readFile(f), QStringLiteral("[<Name>]\nvälue\n").toUtf8());
    EXPECT_EQ(modeOf(f), 0600u) << "a new file is private";

    // Only the five bytes before the zero character are written. The earlier content was longer,
    // so a write without truncation would leave its tail behind.
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("short") + QChar(0) + QStringLiteral("cut"), f));
    EXPECT_EQ(kavtest::readFile(f), "short") << "old content replaced, text up to the zero character";

    // The marker text shows that a successful read replaces the string and a failed one leaves it
    // as it was.
    QString back = QStringLiteral("untouched");
    EXPECT_TRUE(CGlobal::readFromFile(back, f));
    EXPECT_EQ(back, QStringLiteral("short"));
    back = QStringLiteral("untouched");
    EXPECT_FALSE(CGlobal::readFromFile(back, p(QStringLiteral("missing"))));
    EXPECT_EQ(back, QStringLiteral("untouched"));
    EXPECT_FALSE(CGlobal::writeToFile(text, p(QStringLiteral("no/dir/f"))));
}

TEST_F(FilesTest, ReadLinuxFileSimplifiesAndAppends)
{
    // The expected result is true when no line was added, also for a missing file, and false when
    // lines were added: the reverse of the usual sense.
    struct Case { QByteArray content; bool missing; bool result; QStringList lines; };
    // In the first case tabs and runs of blanks shrink to one blank, the ends are trimmed and the
    // two blank lines are dropped, so four input lines add two after "keep".
    const Case cases[] = {
        {"  drive name:\t\tsr0\thdc \n\n  \nsecond   line\n", false, false,
         {QStringLiteral("keep"), QStringLiteral("drive name: sr0 hdc"), QStringLiteral("second line")}},
        {" \n\t\n", false, true, {QStringLiteral("keep")}},
        {"", true, true, {QStringLiteral("keep")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.constData());
        const QString f = p(QStringLiteral("lines.txt"));
        QFile::remove(f);
        if (!c.missing)
            file(QStringLiteral("lines.txt"), c.content);
        QStringList lines(QStringLiteral("keep"));
        EXPECT_EQ(CGlobal::readLinuxFile(f, lines), c.result);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(FilesTest, UpdateManagerFilesSizeAddsMatchingFilesOfTheTree)
{
    file(QStringLiteral("dak/a.bin"), QByteArray(100, 'a'));
    file(QStringLiteral("dak/b.txt"), QByteArray(7, 'b'));
    file(QStringLiteral("dak/sub/c.BIN"), QByteArray(20, 'c'));
    file(QStringLiteral("dak/.hidden/d.bin"), QByteArray(1000, 'd'));
    // A link back to dak itself: following it would count files again or never end.
    QFile::link(p(QStringLiteral("dak")), p(QStringLiteral("dak/sub/loop")));
    unsigned long long total = 5;
    CGlobal::getNORVDAKFilesSize(p(QStringLiteral("dak")), QStringList(QStringLiteral("*.bin")), total);
    // Starting from 5, only a.bin (100) and sub/c.BIN (20) are added, which gives 125. b.txt does
    // not match, and the 1000 bytes below .hidden are not counted.
    EXPECT_EQ(total, 5u + 100 + 20);
    CGlobal::getNORVDAKFilesSize(p(QStringLiteral("none")), QStringList(QStringLiteral("*.bin")), total);
    EXPECT_EQ(total, 125u);
}

TEST_F(FilesTest, RemoveUpdateManagerScratchFolder)
{
    EXPECT_TRUE(CGlobal::removeNorvdakDir(true)) << "nothing to remove";
    ASSERT_TRUE(root.writeFile(QStringLiteral("/tmp/NORVDAK/log/x.log"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/tmp/other/y"), "y"));
    EXPECT_TRUE(CGlobal::removeNorvdakDir(false));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/tmp/NORVDAK"))));
    EXPECT_TRUE(QFileInfo::exists(root.path(QStringLiteral("/tmp/other/y"))));
}

} // namespace
