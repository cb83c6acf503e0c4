// The staging-directory check on paths under a seam root: what passes, and
// the reason of each refusal.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "stagingdirectory.h"
#include "testsupport.h"

namespace {

using Prepare = std::function<bool(const kavtest::TempRoot&)>;

bool dir(const kavtest::TempRoot& r, const char* path, int mode = 0700)
{
    return r.mkdir(QLatin1String(path), mode);
}

TEST(StagingDirectory, PathsThatPassAndTheReasonOfEachRefusal)
{
    struct Case
    {
        const char* what;
        QString path; // a host path; "%R" stands for the seam root
        Prepare prepare;
        const char* reason; // empty: passes
    };
    const Prepare none = [](const kavtest::TempRoot&) { return true; };
    const Prepare stage = [](const kavtest::TempRoot& r) { return dir(r, "/data/stage"); };
    const Case cases[] = {
        {"the default under the working directory", "/var/tmp/kav/stagingdirectory",
         [](const kavtest::TempRoot& r) { return dir(r, "/var/tmp/kav") && dir(r, "/var/tmp/kav/stagingdirectory"); },
         ""},
        {"a folder of its own elsewhere, readable by all", "/data/stage",
         [](const kavtest::TempRoot& r) { return dir(r, "/data/stage", 0755); }, ""},
        {"a trailing slash", "/data/stage/", stage, ""},
        {"a folder under /usr/local", "/usr/local/stage",
         [](const kavtest::TempRoot& r) { return dir(r, "/usr/local/stage"); }, ""},
        {"already mapped under the seam root", "%R/data/stage", stage, ""},

        {"empty", "", none, "the path is empty"},
        {"relative", "data/stage", stage, "it is not an absolute path"},
        {"climbing out", "/data/stage/../../etc", stage, "it contains \"..\""},
        {"a dot component", "/data/./stage", stage, "it is not a canonical path"},
        {"a doubled slash", "/data//stage", stage, "it is not a canonical path"},
        {"the root", "/", none, "it is the root or a system folder"},
        {"only slashes", "//", none, "it is the root or a system folder"},
        {"a system folder", "/etc", [](const kavtest::TempRoot& r) { return dir(r, "/etc"); },
         "it is the root or a system folder"},
        {"inside a system tree", "/usr/lib/stage", [](const kavtest::TempRoot& r) { return dir(r, "/usr/lib/stage"); },
         "it is the root or a system folder"},
        {"the world-writable temporary folder", "/var/tmp", [](const kavtest::TempRoot& r) { return dir(r, "/var/tmp"); },
         "it is the root or a system folder"},
        {"the working directory itself", "/var/tmp/kav", [](const kavtest::TempRoot& r) { return dir(r, "/var/tmp/kav"); },
         "it is the agent's working directory"},
        {"missing", "/data/stage", none, "it does not exist"},
        {"a link on the way", "/data/link/stage",
         [](const kavtest::TempRoot& r) {
             return dir(r, "/elsewhere/stage") && dir(r, "/data")
                    && QFile::link(r.path("/elsewhere"), r.path("/data/link"));
         },
         "a symbolic link is on the way"},
        {"itself a link", "/data/stage",
         [](const kavtest::TempRoot& r) {
             return dir(r, "/elsewhere") && dir(r, "/data") && QFile::link(r.path("/elsewhere"), r.path("/data/stage"));
         },
         "a symbolic link is on the way"},
        {"a dangling link", "/data/stage",
         [](const kavtest::TempRoot& r) { return dir(r, "/data") && QFile::link(r.path("/gone"), r.path("/data/stage")); },
         "a symbolic link is on the way"},
        {"a plain file", "/data/stage", [](const kavtest::TempRoot& r) { return r.writeFile("/data/stage", "x"); },
         "it is not a directory"},
        {"writable by group", "/data/stage", [](const kavtest::TempRoot& r) { return dir(r, "/data/stage", 0770); },
         "it is writable by group or others"},
        {"writable by all, sticky", "/data/stage", [](const kavtest::TempRoot& r) { return dir(r, "/data/stage", 01777); },
         "it is writable by group or others"},
        {"the agent's database folder", "/var/tmp/kav/2_4_0_0",
         [](const kavtest::TempRoot& r) { return dir(r, "/var/tmp/kav/2_4_0_0"); },
         "it lies inside the agent's working directory"},
        {"the agent's settings folder", "/usr/local/kav", [](const kavtest::TempRoot& r) { return dir(r, "/usr/local/kav"); },
         "it is one of the agent's own folders (/usr/local/kav)"},
        {"inside the agent's install folder", "/opt/kav/bin",
         [](const kavtest::TempRoot& r) { return dir(r, "/opt/kav/bin"); },
         "it is one of the agent's own folders (/opt/kav)"},
        {"a folder beside the install folder", "/opt/kavx", [](const kavtest::TempRoot& r) { return dir(r, "/opt/kavx"); },
         ""},
        {"a folder inside the default staging folder", "/var/tmp/kav/stagingdirectory/x64",
         [](const kavtest::TempRoot& r) { return dir(r, "/var/tmp/kav/stagingdirectory/x64"); }, ""},
        {"a folder on the way writable by group", "/data/stage",
         [](const kavtest::TempRoot& r) { return dir(r, "/data/stage") && dir(r, "/data", 0775); },
         "the folder /data on the way is writable by group or others"},
        {"a sticky folder on the way writable by all", "/data/stage",
         [](const kavtest::TempRoot& r) { return dir(r, "/data/stage") && dir(r, "/data", 01777); }, ""},
        {"a folder on the way owned by another user", "/home/user/stage",
         [](const kavtest::TempRoot& r) {
             return dir(r, "/home/user/stage")
                    && ::chown(QFile::encodeName(r.path("/home/user")).constData(), ::geteuid() + 1, -1) == 0;
         },
         "the folder /home/user on the way is owned by another user"},
        {"owned by another user", "/data/stage",
         [](const kavtest::TempRoot& r) {
             return dir(r, "/data/stage")
                    && ::chown(QFile::encodeName(r.path("/data/stage")).constData(), ::geteuid() + 1, -1) == 0;
         },
         "it is owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::TempRoot root;
        if (!c.prepare(root)) {
            // Only handing a folder to another user may fail: it needs root.
            EXPECT_TRUE(QByteArray(c.what).contains("owned by another user")) << "the fixture could not be made";
            continue;
        }
        QString path = c.path;
        path.replace(QStringLiteral("%R"), root.root());
        QString reason = QStringLiteral("unchanged");
        EXPECT_EQ(CStagingDirectory::check(path, &reason), *c.reason == '\0');
        EXPECT_EQ(reason, QLatin1String(c.reason));
    }
}

TEST(StagingDirectory, OnlyADirectoryThatPassesIsTakenIntoUse)
{
    kavtest::TempRoot root;
    CStagingDirectory::clearInUse();
    ASSERT_TRUE(root.mkdir(QStringLiteral("/data/stage"), 0700));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/data/open"), 0777));

    QString reason;
    EXPECT_TRUE(CStagingDirectory::use(QStringLiteral("/data/stage/"), &reason));
    EXPECT_EQ(CStagingDirectory::inUse(), root.path(QStringLiteral("/data/stage")));
    EXPECT_FALSE(CStagingDirectory::use(QStringLiteral("/data/open"), &reason));
    EXPECT_EQ(reason, QStringLiteral("it is writable by group or others"));
    EXPECT_EQ(CStagingDirectory::inUse(), root.path(QStringLiteral("/data/stage")));
    CStagingDirectory::clearInUse();
    EXPECT_EQ(CStagingDirectory::inUse(), QString());
}

// What a clear or a removal may touch: a marked folder, the default and the
// legacy folder; any other folder, even an empty one, is refused and stays
// as it was, unmarked.
TEST(StagingDirectory, OnlyTheAgentsOwnFolderIsEmptiedOrRemoved)
{
    struct Case
    {
        const char* what;
        const char* dir;
        const char* marker; // "file", "link" or "" (none)
        bool withFiles;
        const char* refusal; // "" : accepted
    };
    const Case cases[] = {
        {"a marked folder", "/data/stage", "file", true, ""},
        {"an empty folder it did not make", "/data/stage", "", false,
         "it is a folder the agent did not make (it has no \".kav-staging\" marker)"},
        {"the default folder without a marker", "/var/tmp/kav/stagingdirectory", "", true, ""},
        {"the legacy folder without a marker", "/opt/norv/norvkav/stagingdirectory", "", true, ""},
        {"another program's folder", "/data/stage", "", true,
         "it holds files the agent did not put there (it has no \".kav-staging\" marker)"},
        {"a marker that is a link", "/data/stage", "link", true,
         "its marker \".kav-staging\" is not a plain file of the agent"},
    };
    for (const bool removing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(QStringLiteral("%1, %2").arg(QLatin1String(c.what), removing ? "remove" : "clear").toStdString());
            kavtest::TempRoot root;
            const QString d = QLatin1String(c.dir);
            const QString marker = root.path(d + QStringLiteral("/.kav-staging"));
            ASSERT_TRUE(dir(root, c.dir));
            if (c.withFiles) {
                ASSERT_TRUE(root.writeFile(d + QStringLiteral("/keys/id"), "secret"));
                ASSERT_TRUE(root.writeFile(d + QStringLiteral("/.hidden"), "x"));
            }
            if (QByteArray(c.marker) == "file") {
                ASSERT_TRUE(root.writeFile(d + QStringLiteral("/.kav-staging"), ""));
            } else if (QByteArray(c.marker) == "link") {
                ASSERT_TRUE(QFile::link(root.path(QStringLiteral("/elsewhere")), marker));
            }
            const QStringList before = kavtest::treeOf(root.path(d));

            QString refusal = QStringLiteral("unchanged");
            const bool done = removing ? CStagingDirectory::remove(d, &refusal) : CStagingDirectory::clear(d, &refusal);
            EXPECT_EQ(done, *c.refusal == '\0');
            EXPECT_EQ(refusal, QLatin1String(c.refusal));
            if (!done) {
                EXPECT_EQ(kavtest::treeOf(root.path(d)), before) << "left as it was";
            } else if (removing) {
                EXPECT_FALSE(QFileInfo::exists(root.path(d)));
            } else {
                EXPECT_EQ(kavtest::treeOf(root.path(d)), QStringList{QStringLiteral(".kav-staging")})
                    << "emptied, the marker kept";
            }
        }
    }
}

// A folder made for staging is marked at once; one that fails the rules is
// not left behind.
TEST(StagingDirectory, CreateMarksWhatItMakes)
{
    kavtest::TempRoot root;
    QString reason;
    EXPECT_TRUE(CStagingDirectory::create(QStringLiteral("/data/new/stage"), &reason)) << reason.toStdString();
    EXPECT_TRUE(QFileInfo(root.path(QStringLiteral("/data/new/stage/.kav-staging"))).isFile());
    EXPECT_TRUE(CStagingDirectory::clear(QStringLiteral("/data/new/stage"), &reason));

    // A folder that was there already is not the agent's, however empty.
    ASSERT_TRUE(root.mkdir(QStringLiteral("/data/found"), 0700));
    EXPECT_FALSE(CStagingDirectory::create(QStringLiteral("/data/found"), &reason));
    EXPECT_EQ(reason, QStringLiteral("it is a folder the agent did not make (it has no \".kav-staging\" marker)"));
    EXPECT_EQ(kavtest::treeOf(root.path(QStringLiteral("/data/found"))), QStringList());
    // Asked not to make missing parents, nothing is made.
    EXPECT_FALSE(CStagingDirectory::create(QStringLiteral("/data/none/stage"), &reason, false));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/data/none"))));

    ASSERT_TRUE(root.mkdir(QStringLiteral("/open"), 0777));
    EXPECT_FALSE(CStagingDirectory::create(QStringLiteral("/open/stage"), &reason));
    EXPECT_EQ(reason, QStringLiteral("the folder /open on the way is writable by group or others"));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/open/stage"))));
}

} // namespace
