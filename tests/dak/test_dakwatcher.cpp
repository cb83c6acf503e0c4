// The progress watcher: which execution-details file it watches, what it
// publishes into the Settings record's additional message, and its stop.
#include "dakfixture.h"

#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

#include "dakgranularupdate.h"

namespace {

using daktest::DakTest;

QByteArray details(const char* node, const char* args, const char* baseline)
{
    QByteArray x = "<executiondetails>";
    if (node) {
        x += "<noderesults><node><status_code>" + QByteArray(node) + "</status_code>";
        if (args)
            x += "<status_args>" + QByteArray(args) + "</status_args>";
        x += "</node></noderesults>";
    }
    if (baseline)
        x += "<baselineresults><baseline><status_code>" + QByteArray(baseline) + "</status_code></baseline></baselineresults>";
    return x + "</executiondetails>";
}

// A watcher is never destroyed while its thread runs, also when a test stops early.
struct Joined
{
    CDakGranularUpdate& watcher;
    ~Joined()
    {
        watcher.StopFileWatcher();
        watcher.wait();
    }
};

class WatcherTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        ASSERT_TRUE(root.mkdir("/var/log/dak"));
        dak();
    }

    // The Settings record's live message: its id and its arguments.
    QString published(QStringList* args = nullptr)
    {
        view().unInitialize(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS));
        const HIntentList entries =
            view().getHIntentList(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("AdditionalMessageIDs"));
        if (entries.isEmpty())
            return QString();
        bool ok = false;
        if (args)
            *args = entries.first()->gsl(QStringLiteral("MessageArgs"), ok);
        return entries.first()->gs(QStringLiteral("MessageID"), ok);
    }
    int publishes() const { return log.count(QStringLiteral("Additional Messsage id is = ")); }
    bool publishedOnce(const char* code) const
    {
        return log.count(QStringLiteral("Additional Messsage id is = %1").arg(QLatin1String(code))) > 0;
    }
    bool waitFor(const char* code, int ms = kavtest::kEventBoundMs) const
    {
        QElapsedTimer t;
        t.start();
        while (!publishedOnce(code) && t.elapsed() < ms)
            QThread::msleep(10);
        return publishedOnce(code);
    }
    void write(const QString& name, const QByteArray& xml)
    {
        ASSERT_TRUE(cryptotest::writeAll(root.path("/var/log/dak/") + name + ".part", xml));
        ASSERT_TRUE(::rename(QFile::encodeName(root.path("/var/log/dak/") + name + ".part").constData(),
                             QFile::encodeName(root.path("/var/log/dak/") + name).constData()) == 0);
    }
};

TEST_F(WatcherTest, NodeFirstThenBaselineWithTheCompletedRewrite)
{
    CDakGranularUpdate watcher(QStringList(), view());
    struct Step
    {
        const char* name;
        QByteArray xml;
        const char* code; // published now; nullptr: nothing
        QStringList args;
    };
    const Step steps[] = {
        {"node without arguments", details("Dak.1.NodeStarted", nullptr, "Dak.1.BaselineRunning"), "Dak.1.NodeStarted", {}},
        {"node unchanged: the baseline", details("Dak.1.NodeStarted", nullptr, "Dak.1.BaselineRunning"),
         "Dak.1.BaselineRunning", {}},
        {"nothing new", details("Dak.1.NodeStarted", nullptr, "Dak.1.BaselineRunning"), nullptr, {}},
        {"a component done", details("Dak.1.DeploymentCompleted", "cp1.exe,2.0", "Dak.1.BaselineRunning"),
         "Dak.1.ComponentDeploymentInProgress", {"cp1.exe", "2.0"}},
        {"the raw code taken over silently", details("Dak.1.DeploymentCompleted", "cp1.exe,2.0", "Dak.1.BaselineRunning"),
         nullptr, {}},
        {"then the baseline", details("Dak.1.DeploymentCompleted", "cp1.exe,2.0", "Dak.1.BaselineDone"),
         "Dak.1.BaselineDone", {}},
        {"a code without points", details("DeploymentCompleted", "cp2.exe", nullptr), "ComponentDeploymentInProgress",
         {"cp2.exe"}},
        {"new code, same arguments", details("Dak.1.NodeFailed", "cp2.exe", nullptr), "Dak.1.NodeFailed", {"cp2.exe"}},
        {"no arguments, code unchanged", details("Dak.1.NodeFailed", nullptr, "Dak.1.BaselineDone"), nullptr, {}},
        {"no node at all", details(nullptr, nullptr, "Dak.1.BaselineFailed"), "Dak.1.BaselineFailed", {}},
    };
    QString last;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const int before = publishes();
        HSharedPtr object = CHIntent::toHIntentFromNormalXML(QString::fromLatin1(s.xml));
        ASSERT_TRUE(object);
        if (!watcher.setNodeStatus(object))
            watcher.setBaselineStatus(object);
        QStringList args;
        const QString now = published(&args);
        if (s.code) {
            EXPECT_EQ(publishes(), before + 1);
            EXPECT_EQ(now, QLatin1String(s.code));
            EXPECT_EQ(args, s.args);
            last = now;
        } else {
            EXPECT_EQ(publishes(), before);
            EXPECT_EQ(now, last);
        }
    }
}

TEST_F(WatcherTest, FilesFromBeforeTheLaunchAreNeverWatched)
{
    setenv("KAV_TIME_SCALE", "0.01", 1); // a poll every 100 ms
    write("DAK_Execution_Details_old.xml", details("Dak.1.Old", nullptr, nullptr));
    CDakGranularUpdate watcher(CDakGranularUpdate::executionDetailsNames(), view());
    Joined joined {watcher};
    watcher.start();
    // The excluded file stays the newest; an older one that is not excluded
    // is not looked at either.
    write("DAK_Execution_Details_older.xml", details("Dak.1.Older", nullptr, nullptr));
    const QByteArray older = QFile::encodeName(root.path("/var/log/dak/DAK_Execution_Details_older.xml"));
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, older.constData(), past, 0), 0);
    for (int i = 0; i < 5; ++i) {
        QThread::msleep(120);
        write("DAK_Execution_Details_old.xml", details("Dak.1.OldAgain", nullptr, nullptr));
    }
    watcher.StopFileWatcher();
    ASSERT_TRUE(watcher.wait(10000));
    EXPECT_EQ(publishes(), 0);
    EXPECT_TRUE(watcher.watchedFile().isEmpty());
}

TEST_F(WatcherTest, TheNewestNewFileIsWatchedToTheEndAndTheStopStillReadsIt)
{
    setenv("KAV_TIME_SCALE", "0.01", 1);
    CDakGranularUpdate watcher(CDakGranularUpdate::executionDetailsNames(), view());
    Joined joined {watcher};
    watcher.start();
    // Written after the watcher's start, so that it is newer than that: the
    // start is not seen from here, so the file is written again until read.
    ASSERT_TRUE(kavtest::waitFor(
        [&] {
            write("DAK_Execution_Details_a.xml", details("Dak.1.A1", nullptr, nullptr));
            return waitFor("Dak.1.A1", 200);
        },
        kavtest::kEventBoundMs));
    // A newer file comes too late to be chosen.
    write("DAK_Execution_Details_b.xml", details("Dak.1.B1", nullptr, nullptr));
    QThread::msleep(300);
    write("DAK_Execution_Details_a.xml", details("Dak.1.A2", nullptr, nullptr));
    ASSERT_TRUE(waitFor("Dak.1.A2"));
    // Written just before the stop: the final check publishes it.
    QThread::msleep(50);
    write("DAK_Execution_Details_a.xml", details("Dak.1.A3", nullptr, nullptr));
    watcher.StopFileWatcher();
    ASSERT_TRUE(watcher.wait(10000));
    EXPECT_TRUE(publishedOnce("Dak.1.A3"));
    EXPECT_FALSE(publishedOnce("Dak.1.B1"));
    EXPECT_EQ(published(), QStringLiteral("Dak.1.A3"));
    EXPECT_EQ(watcher.watchedFile(), root.path("/var/log/dak/DAK_Execution_Details_a.xml"));
}

TEST_F(WatcherTest, AStopBeforeAnyFileEndsAfterOnePollReadingNothing)
{
    setenv("KAV_TIME_SCALE", "0.01", 1);
    CDakGranularUpdate watcher(QStringList(), view());
    QElapsedTimer clock;
    clock.start();
    watcher.start();
    watcher.StopFileWatcher();
    ASSERT_TRUE(watcher.wait(10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(publishes(), 0);
    EXPECT_TRUE(log.has(QStringLiteral("Stopped File Watcher")));
}

TEST_F(WatcherTest, ALaunchPublishesTheRunsProgressIntoSettings)
{
    stageDak(true);
    write("DAK_Execution_Details_earlier.xml", details("Dak.1.Earlier", nullptr, nullptr));
    // The first step comes a little after the start, as a real run's would:
    // file times run on the kernel's coarse clock.
    plan(R"({"Deploy": {"exit": 0, "startMs": 100, "stepMs": 300, "steps": [
        {"node": "Dak.1.NodeStarted"},
        {"node": "Dak.1.DeploymentCompleted", "args": "cp1.exe,2.0"},
        {"node": "Dak.1.DeploymentCompleted", "args": "cp1.exe,2.0", "baseline": "Dak.1.BaselineDone"},
        {"node": "Dak.1.DeploymentCompleted", "args": "cp1.exe,2.0", "baseline": "Dak.1.BaselineDone"}]}})");
    EXPECT_EQ(dak().install(), 2);
    EXPECT_TRUE(publishedOnce("Dak.1.NodeStarted"));
    EXPECT_TRUE(publishedOnce("Dak.1.ComponentDeploymentInProgress"));
    EXPECT_FALSE(publishedOnce("Dak.1.Earlier"));
    EXPECT_TRUE(log.has(QStringLiteral("Stopped File Watcher")));
    EXPECT_EQ(published(), QStringLiteral("Dak.1.BaselineDone"));
}

} // namespace
