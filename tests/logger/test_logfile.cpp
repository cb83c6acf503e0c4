/*
 * Checks how the log file for a start is chosen from the numbered files of one application, and
 * which old files are deleted on the way. The first test lays out a directory for each table row,
 * calls CGlobal::getLogFileNameAndDoCleanup() and compares both the returned path and what is left
 * on disk. The others cover a missing directory, a folder with a log file's name, and the same
 * choice made through CGlobal::setAppSettings(), which needs cleanUp() afterwards to release the
 * global logger.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>

#include "global.h"
#include "testsupport.h"

namespace {

struct Fixture { const char* name; qint64 size; };

// The chosen name need not be among the remaining files: the function only returns a path and does
// not create the file, as the empty directory row shows.
struct Case
{
    const char* what;
    const char* app;
    std::vector<Fixture> files;
    const char* chosen;
    std::vector<const char*> remaining;
};

TEST(LogFileChoice, NumberedFilesAndCleanUp)
{
    const qint64 big = 12000000;
    // Deletion happens only when a new number starts: with kav_3.log full, kav_4.log is chosen,
    // kav_1.log and kav_2.log go and kav_3.log stays. If the newest file still has room, older
    // ones stay too, even a full kav_9.log beside a small kav_10.log. The last size reused is
    // 9999999 bytes; 10000000 moves on to the next number.
    const Case cases[] = {
        {"empty directory", "kav", {}, "kav_1.log", {}},
        {"one small file is reused", "kav", {{"kav_1.log", 500}}, "kav_1.log", {"kav_1.log"}},
        {"full newest starts the next number and keeps one old file", "kav",
         {{"kav_1.log", 10}, {"kav_2.log", 10}, {"kav_3.log", big}}, "kav_4.log", {"kav_3.log"}},
        {"numbers compare as numbers", "kav", {{"kav_9.log", 10}, {"kav_10.log", 10}}, "kav_10.log",
         {"kav_9.log", "kav_10.log"}},
        {"only the newest file's size counts", "kav", {{"kav_9.log", big}, {"kav_10.log", 10}}, "kav_10.log",
         {"kav_9.log", "kav_10.log"}},
        {"full kav_10 after kav_9", "kav", {{"kav_9.log", 10}, {"kav_10.log", big}}, "kav_11.log",
         {"kav_10.log"}},
        {"exactly at the limit is reused", "kav", {{"kav_2.log", 9999999}}, "kav_2.log", {"kav_2.log"}},
        {"one byte past the limit", "kav", {{"kav_2.log", 10000000}}, "kav_3.log", {"kav_2.log"}},
        {"service files are left to the service", "kav",
         {{"kavservice_7.log", big}, {"kavservice_1.log", 10}}, "kav_1.log",
         {"kavservice_7.log", "kavservice_1.log"}},
        {"command-line files are left to the command line", "kavservice",
         {{"kav_1.log", 10}, {"kav_5.log", big}, {"kavservice_1.log", 10}, {"kavservice_3.log", big}},
         "kavservice_4.log", {"kav_1.log", "kav_5.log", "kavservice_3.log"}},
        {"other names are ignored", "kav",
         {{"kav_x.log", big}, {"kav_.log", big}, {"notes.txt", 1}, {"kav_4.log.bak", 1}, {"kav_4.log", 1}},
         "kav_4.log", {"kav_x.log", "kav_.log", "notes.txt", "kav_4.log.bak", "kav_4.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::TempRoot root;
        ASSERT_TRUE(root.mkdir(QStringLiteral("/logs")));
        const QString dir = root.path(QStringLiteral("/logs"));
        for (const Fixture& f : c.files) {
            // Closed at the end of each round by its destructor, before the choice reads the
            // sizes.
            QFile file(dir + QLatin1Char('/') + QLatin1String(f.name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.resize(f.size)); // sparse: no real 12 MB written
        }
        EXPECT_EQ(CGlobal::getLogFileNameAndDoCleanup(dir, QLatin1String(c.app)),
                  dir + QLatin1Char('/') + QLatin1String(c.chosen));
        // Compared as sets because the directory listing is sorted while the rows are not. A file
        // deleted wrongly and one kept wrongly both show up.
        QSet<QString> expected;
        for (const char* r : c.remaining)
            expected.insert(QLatin1String(r));
        const QStringList left = QDir(dir).entryList(QDir::Files);
        EXPECT_EQ(QSet<QString>(left.begin(), left.end()), expected);
    }
}

TEST(LogFileChoice, MissingDirectoryAndNonFileEntries)
{
    kavtest::TempRoot root;
    const QString missing = root.path(QStringLiteral("/nowhere"));
    // A directory that does not exist is treated like an empty one: number 1, and no error in the
    // return value.
    EXPECT_EQ(CGlobal::getLogFileNameAndDoCleanup(missing, QStringLiteral("kav")), missing + QStringLiteral("/kav_1.log"));

    // A directory with a log file's name is not a candidate.
    ASSERT_TRUE(root.mkdir(QStringLiteral("/logs/kav_8.log")));
    // If the folder counted, its higher number 8 would win over this file.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/logs/kav_2.log"), "x"));
    const QString dir = root.path(QStringLiteral("/logs"));
    EXPECT_EQ(CGlobal::getLogFileNameAndDoCleanup(dir, QStringLiteral("kav")), dir + QStringLiteral("/kav_2.log"));
}

TEST(LogFileChoice, StartUpUsesTheChoiceInTheWorkingDirectory)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    // Number 6 is past the limit, so the start must choose 7, delete 5 and keep 6.
    QFile full(root.path(QStringLiteral("/var/tmp/kav/kavservice_6.log")));
    ASSERT_TRUE(full.open(QIODevice::WriteOnly));
    ASSERT_TRUE(full.resize(12000000));
    full.close();
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/kavservice_5.log"), "old"));

    CGlobal::setAppSettings(QStringLiteral("kavservice"));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    EXPECT_EQ(CGlobal::g_gLogFilepath, root.path(QStringLiteral("/var/tmp/kav/kavservice_7.log")));
    KAV_LOG_INFO(QStringLiteral("first entry"));
    // Read back while the logger is still open, so the entry must have reached the file by the
    // time the macro returns.
    EXPECT_TRUE(kavtest::readFile(CGlobal::g_gLogFilepath).contains("first entry"));
    EXPECT_FALSE(QFile::exists(root.path(QStringLiteral("/var/tmp/kav/kavservice_5.log"))));
    EXPECT_TRUE(QFile::exists(root.path(QStringLiteral("/var/tmp/kav/kavservice_6.log"))));
    // The logger is global and a later start keeps an existing one, so it has to be released
    // before another test starts its own.
    CGlobal::cleanUp();
}

} // namespace
