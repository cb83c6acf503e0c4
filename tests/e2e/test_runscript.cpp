// The README's way of running kav by hand: scripts/kav.sh makes a kept seam
// root, starts the emulated controller once and leaves it running for the
// next runs, and stops it on request.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>

#include "testsupport.h"

namespace {

struct ScriptRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class RunScriptTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Whatever happened, no emulator outlives the test.
        const qint64 pid = emulatorPid();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    QString kavRoot() const { return m_root.path(QStringLiteral("/kept")); }
    qint64 emulatorPid() const
    {
        return kavtest::readFile(kavRoot() + QStringLiteral("/emulator.ready")).trimmed().toLongLong();
    }
    // A process that has ended but is not reaped yet (its parent is the
    // init process once the script has gone) counts as ended.
    static bool alive(qint64 pid)
    {
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
            return false;
        const QByteArray stat = kavtest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        return close < 0 || stat.mid(close + 2, 1) != "Z";
    }

    ScriptRun run(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(KAV_BINARY_DIR));
        env.insert(QStringLiteral("KAV_ROOT"), kavRoot());
        env.insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
        env.remove(QStringLiteral("KAV_SYSROOT"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(KAV_SOURCE_DIR "/scripts/kav.sh")} + args);
        ScriptRun r;
        if (p.waitForStarted(5000) && p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit)
            r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    kavtest::TempRoot m_root;
};

TEST_F(RunScriptTest, CommandsRunAgainstAKeptEmulatedController)
{
    const ScriptRun version = run({QStringLiteral("-version")});
    EXPECT_EQ(version.exitCode, 0) << version.err.constData();
    EXPECT_TRUE(version.out.contains("Integrated Updexa Tools version 2.4.0.0")) << version.out.constData();
    EXPECT_TRUE(version.err.contains("controller emulator started on " + kavRoot().toUtf8()));
    const qint64 emulator = emulatorPid();
    EXPECT_TRUE(alive(emulator));
    EXPECT_TRUE(kavtest::readFile(kavRoot() + QStringLiteral("/controller/records.json"))
                    .contains("\"Members@odata.count\" : 2"));

    // The same emulator serves the next run; the details block comes from it.
    // The seed agrees with itself: the queue record's two items are there,
    // each with its repository entry, read without a failed call or retry.
    const ScriptRun status = run({QStringLiteral("-status")});
    EXPECT_EQ(status.exitCode, 0) << status.out.constData();
    EXPECT_TRUE(status.out.contains("[ INVENTORY REPORT ]")) << status.out.constData();
    EXPECT_TRUE(status.out.contains("ComponentCountInKeloTaskQueue...........: 2 ")) << status.out.constData();
    EXPECT_TRUE(status.out.contains("ComponentFileName.......................: Kelo_Demo_Driver_1.0.zip"))
        << status.out.constData();
    EXPECT_FALSE(status.err.contains("emulator started"));
    EXPECT_EQ(emulatorPid(), emulator);
    const QByteArray log = kavtest::readFile(kavRoot() + QStringLiteral("/var/tmp/kav/kav_1.log"));
    EXPECT_TRUE(log.contains("Mode of update is detected as 83."));
    EXPECT_TRUE(log.contains("|          KELO Type: Kelo")) << log.constData();
    EXPECT_FALSE(log.contains("REST call failed")) << log.constData();
    // And so does the set command: a queue that is not empty refuses a baseline.
    const ScriptRun set = run({QStringLiteral("-set"), QStringLiteral("baselineuri=https://repository.example/b.iso")});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_TRUE(set.out.contains("Set baselineuri can be set only when Kelo task queue is empty")) << set.out.constData();

    const ScriptRun stop = run({QStringLiteral("--stop-emulator")});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_TRUE(stop.out.contains("stopped"));
    for (int i = 0; i < 100 && alive(emulator); ++i)
        QThread::msleep(20);
    EXPECT_FALSE(alive(emulator));
    EXPECT_TRUE(run({QStringLiteral("--stop-emulator")}).out.contains("no controller emulator runs"));
}

} // namespace
