#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "testsupport.h"

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WorkingDirs, EngineDirectoryIsCreatedPrivateWithTheOtherDirectories)
{
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "already there" : "fresh");
        kavtest::TempRoot root;
        if (exists)
            ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0755));
        else
            ASSERT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var"))));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(CGlobal::setTempDir(QString()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), root.path(QStringLiteral("/var/tmp/kav")));
        EXPECT_EQ(CGlobal::g_tmpDir.absolutePath(), root.path(QStringLiteral("/var/tmp/kav")));
        EXPECT_EQ(CGlobal::g_oldNORVKAVDir.absolutePath(), root.path(QStringLiteral("/opt/norv/norvkav")));
        EXPECT_EQ(modeOf(root.path(QStringLiteral("/var/tmp/kav"))), exists ? 0755u : 0700u);
        CGlobal::g_tmpDir.setPath(QString());
        CGlobal::g_oldNORVKAVDir.setPath(QString());
    }
}

TEST(WorkingDirs, BaseDirectoryGivesItsKavSubdirectoryOnly)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(root.mkdir(QStringLiteral("/base")));
    EXPECT_TRUE(CGlobal::setTempDir(root.path(QStringLiteral("/base"))));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), root.path(QStringLiteral("/base/kav")));
    EXPECT_EQ(modeOf(root.path(QStringLiteral("/base/kav"))), 0700u);
    EXPECT_EQ(CGlobal::g_tmpDir.path(), QStringLiteral("."));
    EXPECT_EQ(CGlobal::g_oldNORVKAVDir.path(), QStringLiteral("."));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/kav"))));
}

TEST(WorkingDirs, UnusableBaseFallsBackWithOneMessage)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(root.writeFile(QStringLiteral("/plainfile"), "x"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CGlobal::setTempDir(root.path(QStringLiteral("/plainfile"))));
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
              QStringLiteral("ERROR :: Not able to create the KAV directory in %1\n\n")
                  .arg(root.path(QStringLiteral("/plainfile"))));
    EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), root.path(QStringLiteral("/var/tmp/kav")));
}

TEST(WorkingDirs, UnsafeOrMissingEngineDirectoryIsRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(const kavtest::TempRoot&)> prepare;
        QString reason; // empty: nothing could be created
    };
    const Case cases[] = {
        {"a link to a directory",
         [](const kavtest::TempRoot& r) {
             r.mkdir(QStringLiteral("/elsewhere"), 0700);
             r.mkdir(QStringLiteral("/var/tmp"), 01777);
             QFile::link(r.path(QStringLiteral("/elsewhere")), r.path(QStringLiteral("/var/tmp/kav")));
         },
         QStringLiteral("it is a symbolic link")},
        {"a dangling link",
         [](const kavtest::TempRoot& r) {
             r.mkdir(QStringLiteral("/var/tmp"), 01777);
             QFile::link(r.path(QStringLiteral("/gone")), r.path(QStringLiteral("/var/tmp/kav")));
         },
         QStringLiteral("it is a symbolic link")},
        {"a plain file", [](const kavtest::TempRoot& r) { r.writeFile(QStringLiteral("/var/tmp/kav"), "x"); },
         QStringLiteral("it is not a directory")},
        {"writable by others", [](const kavtest::TempRoot& r) { r.mkdir(QStringLiteral("/var/tmp/kav"), 0777); },
         QStringLiteral("it is writable by group or others")},
        {"writable by group", [](const kavtest::TempRoot& r) { r.mkdir(QStringLiteral("/var/tmp/kav"), 0770); },
         QStringLiteral("it is writable by group or others")},
        {"owned by another user",
         [](const kavtest::TempRoot& r) {
             r.mkdir(QStringLiteral("/var/tmp/kav"), 0700);
             if (::chown(QFile::encodeName(r.path(QStringLiteral("/var/tmp/kav"))).constData(), ::geteuid() + 1, -1) != 0)
                 GTEST_SKIP() << "cannot hand a directory to another user here";
         },
         QStringLiteral("it is owned by another user")},
        {"parent is a file", [](const kavtest::TempRoot& r) { r.writeFile(QStringLiteral("/var/tmp"), "x"); },
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::TempRoot root;
        c.prepare(root);
        if (HasFatalFailure() || IsSkipped())
            return;
        const QString kav = root.path(QStringLiteral("/var/tmp/kav"));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(CGlobal::setTempDir(QString()));
        CGlobal::setAppSettings(QStringLiteral("kav"));
        const QString shown = QString::fromStdString(testing::internal::GetCapturedStdout());
        QString expected;
        if (!c.reason.isEmpty())
            expected = QStringLiteral("ERROR :: Refusing to use the directory %1: %2\n").arg(kav, c.reason);
        expected += QStringLiteral("ERROR :: Not able to create the KAV directory in %1\n\n")
                        .arg(root.path(QStringLiteral("/var/tmp")));
        EXPECT_EQ(shown, expected + expected) << "setTempDir, then setAppSettings";
        EXPECT_EQ(CGlobal::gp_logger, nullptr) << "no logger on an unsafe directory";
        EXPECT_TRUE(QDir(root.path(QStringLiteral("/elsewhere"))).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(CGlobal::g_engineTmpDir.absolutePath(), root.path(QStringLiteral("/var/tmp")));
    }
}

TEST(WorkingDirs, FixedPathsAndConstantAnswers)
{
    kavtest::TempRoot root;
    QString out = QStringLiteral("anything");
    EXPECT_TRUE(CGlobal::getTempDir(out));
    EXPECT_EQ(out, root.path(QStringLiteral("/var/tmp/kav")));
    EXPECT_EQ(CGlobal::g_tmpDir.absolutePath(), out);
    EXPECT_TRUE(CGlobal::getTempPath(out));
    EXPECT_EQ(out, root.path(QStringLiteral("/tmp")));
    out.clear();
    EXPECT_TRUE(CGlobal::getNORVDAKTempDir(out));
    EXPECT_EQ(out, root.path(QStringLiteral("/tmp")));

    out = QStringLiteral("unchanged");
    EXPECT_FALSE(CGlobal::getAppDataStagingDirPath(out));
    EXPECT_FALSE(CGlobal::getKAVVersionStr(QStringLiteral("/x"), out));
    EXPECT_EQ(out, QStringLiteral("unchanged"));

    CGlobal::g_kavRewriteFlag = true;
    CGlobal::g_kavRewriteCalculated = true;
    EXPECT_FALSE(CGlobal::isKAVRewriteRequested(QStringLiteral("/x")));
    EXPECT_FALSE(CGlobal::g_kavRewriteFlag);
    EXPECT_TRUE(CGlobal::g_kavRewriteCalculated);
    CGlobal::resetKAVRewriteFlag();
    EXPECT_FALSE(CGlobal::g_kavRewriteCalculated);

    EXPECT_FALSE(CGlobal::isAutoMode());
    CGlobal::isAuto = true;
    EXPECT_TRUE(CGlobal::isAutoMode());
    CGlobal::isAuto = false;
    EXPECT_TRUE(CGlobal::g_isRyn10orHigher) << "true at start-up";
}

TEST(WorkingDirs, OwnVersionTest)
{
    struct Case { const char* text; bool same; };
    const Case cases[] = {
        {"2.4.0", true}, {"2.4.0-99", true}, {"2.4", true}, {"02.04.00", true}, {"2.4.0.7.x", true},
        {"2.4.0-", true}, {"2.4.1", false}, {"3.4.0", false}, {"2.5.0", false}, {"", false},
        {"2.4.x", true}, {"two.4.0", false}, {"2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::isKAVSameVersion(QLatin1String(c.text)), c.same) << c.text;
}

TEST(WorkingDirs, TextBetweenMarkers)
{
    struct Case { const char* text; bool any; const char* inner; };
    const Case cases[] = {
        {"[<Name>]", true, "Name"},
        {"[<   >]", false, ""},
        {"[<>]", false, ""},
        {"[< Two words >]", true, "Two words"},
        {"[<a>]>]", true, "a>]"},       // the last end marker counts
        {"x[<a>]y", true, "xay"},       // only the markers go
        {"no markers", true, "no markers"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        const QString text = QLatin1String(c.text);
        EXPECT_EQ(CGlobal::checkStringWithinSubstrings(text, QStringLiteral("[<"), QStringLiteral(">]")), c.any) << c.text;
        EXPECT_EQ(CGlobal::extractStringWithinSubstrings(text, QStringLiteral("[<"), QStringLiteral(">]")),
                  QLatin1String(c.inner))
            << c.text;
        EXPECT_EQ(text, QLatin1String(c.text));
    }
}

TEST(WorkingDirs, SleepSplitsSecondsAndNanoseconds)
{
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(CGlobal::sleep(0), 0);
    EXPECT_LT(t.elapsed(), 50);
    t.restart();
    EXPECT_EQ(CGlobal::sleep(1100), 0);
    EXPECT_GE(t.elapsed(), 1100);
    EXPECT_LT(t.elapsed(), 3000);
    t.restart();
    EXPECT_EQ(CGlobal::sleep(-5), -1);
    EXPECT_LT(t.elapsed(), 50);
}

class EventRecorder : public QObject
{
public:
    QList<int> types;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() >= QEvent::User || e->type() == 192)
            types.append(e->type());
        return false;
    }
};

TEST(WorkingDirs, ShutDownRequestQueuesAnUnhandledEvent)
{
    CGlobal::initiateShutDown(); // no application object: nothing happens
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EventRecorder recorder;
    app.installEventFilter(&recorder);
    CGlobal::initiateShutDown();
    EXPECT_TRUE(recorder.types.isEmpty()) << "queued, not sent";
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.types, QList<int>{192});
}

} // namespace
