// The README's way of running kav by hand: scripts/kav.sh makes a kept seam
// root, starts the emulated controller once and leaves it running for the
// next runs, and stops it on request.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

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
        // Whatever happened, no emulator outlives the test, also one whose
        // root is gone.
        m_emulators.insert(emulatorPid());
        for (const qint64 pid : m_emulators)
            if (alive(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    QString kavRoot() const { return m_root.path(QStringLiteral("/") + m_kept); }
    // A build folder of the test's own, holding the built programs: the
    // script keeps its records of emulators there, and a run on any root
    // stops emulators of removed roots that it finds recorded, so cases run
    // at once must not share them.
    QString buildDir() const
    {
        const QString dir = m_root.path(QStringLiteral("/build"));
        if (!QFileInfo::exists(dir)) {
            QDir().mkpath(dir);
            for (const char* sub : {"bin", "emulator"})
                QFile::link(QStringLiteral(KAV_BINARY_DIR "/") + QLatin1String(sub),
                            dir + QLatin1Char('/') + QLatin1String(sub));
        }
        return dir;
    }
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

    // Starts the script, run from the folder given, else from the test's own.
    void start(QProcess& p, const QStringList& args, const QString& folder = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BUILD_DIR"), buildDir());
        env.insert(QStringLiteral("KAV_ROOT"), kavRoot());
        env.insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
        env.remove(QStringLiteral("KAV_SYSROOT"));
        p.setProcessEnvironment(env);
        if (!folder.isEmpty())
            p.setWorkingDirectory(folder);
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(KAV_SOURCE_DIR "/scripts/kav.sh")} + args);
    }
    // Awaits the end of a run started so.
    ScriptRun finish(QProcess& p, const QStringList& args)
    {
        ScriptRun r;
        const bool ended = p.waitForStarted(kavtest::kStartBoundMs) && p.waitForFinished(kavtest::kRunBoundMs);
        if (!ended) {
            ADD_FAILURE() << "kav.sh " << args.join(QLatin1Char(' ')).toStdString() << " did not end";
            p.kill();
            p.waitForFinished(kavtest::kEventBoundMs);
        }
        if (ended && p.exitStatus() == QProcess::NormalExit)
            r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        m_emulators.insert(emulatorPid());
        return r;
    }
    ScriptRun run(const QStringList& args, const QString& folder = QString())
    {
        QProcess p;
        start(p, args, folder);
        return finish(p, args);
    }

    // The emulators whose command line names the kept root.
    QList<qint64> emulatorsOnRoot() const
    {
        QList<qint64> found;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || !alive(pid))
                continue;
            const QList<QByteArray> words = kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
            const int root = words.indexOf("--root");
            if (!words.isEmpty() && words.first().endsWith("kelo-emulator") && root > 0 && root + 1 < words.size()
                && words.at(root + 1) == kavRoot().toUtf8())
                found << pid;
        }
        return found;
    }
    // The script's record of the emulator it started for the kept root.
    QString emulatorRecord() const
    {
        return buildDir() + QStringLiteral("/kav-emulators/")
               + QString::fromLatin1(
                   QCryptographicHash::hash(kavRoot().toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    }

    // The agent's command logs on the root, one after the other.
    QString commandLogs() const
    {
        const QDir dir(kavRoot() + QStringLiteral("/var/tmp/kav"));
        QString text;
        for (const QString& name : dir.entryList({QStringLiteral("kav_*.log")}, QDir::Files, QDir::Name))
            text += QString::fromUtf8(kavtest::readFile(dir.filePath(name)));
        return text;
    }
    // Whether the logs hold a record of the message (one line) at the level.
    bool logged(const char* level, const QString& message) const
    {
        const QRegularExpression line(QStringLiteral("^\\[%1\\] :: [^\\n]* :: %2$")
                                          .arg(QLatin1String(level), QRegularExpression::escape(message)),
                                      QRegularExpression::MultilineOption);
        return commandLogs().contains(line);
    }

    kavtest::TempRoot m_root;
    QString m_kept = QStringLiteral("kept");
    QSet<qint64> m_emulators;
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
    const QByteArray log = kavtest::readLog(kavRoot() + QStringLiteral("/var/tmp/kav/kav_1.log"));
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
    EXPECT_TRUE(kavtest::waitFor([&] { return !alive(emulator); }, kavtest::kEventBoundMs)) << "the emulator has ended";
    EXPECT_TRUE(run({QStringLiteral("--stop-emulator")}).out.contains("no controller emulator runs"));
}

// Run from another folder than the clone's, the script takes a relative
// path among its arguments as the caller's, and its hint to stop the
// emulator names the root it was given and the script's own path.
TEST_F(RunScriptTest, RunsFromAnyFolderWithTheCallersPathsAndAHintThatNamesItsRoot)
{
    const QString caller = m_root.path(QStringLiteral("/caller"));
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/caller/mine.dat"), "[<POLLINGINTERVALINMINUTES>]\n45\n"));
    const ScriptRun r = run({QStringLiteral("-importconfig"), QStringLiteral("mine.dat")}, caller);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_TRUE(r.out.contains("Configuration settings imported successfully")) << r.out.constData();
    EXPECT_TRUE(kavtest::readFile(kavRoot() + QStringLiteral("/controller/records.json"))
                    .contains("\"PollingIntervalInMinutes\" : 45"));
    const QByteArray hint = "stop it with: KAV_ROOT=" + kavRoot().toUtf8() + " bash " KAV_SOURCE_DIR
                            "/scripts/kav.sh --stop-emulator\n";
    EXPECT_TRUE(r.err.endsWith(hint)) << r.err.constData();
    EXPECT_TRUE(run({QStringLiteral("--stop-emulator")}, caller).out.contains("stopped"));
}

// The by-hand root has none of an installation's service files, so a
// registration cannot install the service: the user reads why, at error
// level in the log too, and what to run once it is mended; the mode stays.
TEST_F(RunScriptTest, ARegistrationThatCannotInstallSaysWhyAndHowToRegisterLater)
{
    const struct
    {
        const char* name;
        QStringList before; // a command that succeeds first, if any
        QStringList command;
        const char* mode; // the stored mode afterwards
    } cases[] = {
        {"mode change", {QStringLiteral("-set"), QStringLiteral("mode=OnDemand")},
         {QStringLiteral("-set"), QStringLiteral("mode=AutoDeploy")}, "AutoDeploy"},
        {"register", {}, {QStringLiteral("-register")}, "autodeploy"},
    };
    const QString failure = QStringLiteral("Registration failed: KAV init script is not present in /opt/kav/scripts/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_kept = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        if (!c.before.isEmpty()) {
            const ScriptRun before = run(c.before);
            ASSERT_EQ(before.exitCode, 0) << before.out.constData() << before.err.constData();
        }
        const ScriptRun r = run(c.command);
        EXPECT_EQ(r.exitCode, 1) << r.err.constData();
        EXPECT_TRUE(r.out.contains(failure.toUtf8() + "\n")) << r.out.constData();
        EXPECT_TRUE(r.out.contains(QStringLiteral("Mode %1 is set, but the KAV service is not registered: once the cause "
                                                  "is mended, run kav -register once to register and start it\n")
                                       .arg(QLatin1String(c.mode))
                                       .toUtf8()))
            << r.out.constData();
        EXPECT_TRUE(logged("ERROR", failure)) << commandLogs().toStdString();
        EXPECT_TRUE(kavtest::readFile(kavRoot() + QStringLiteral("/controller/records.json"))
                        .contains(QByteArray("\"Mode\" : \"") + c.mode + "\""));
    }
}

// The seeded repository holds an entry no queue item names (the demo queues
// it later): a healthy status reads it as information, not as an error.
TEST_F(RunScriptTest, AHealthyStatusLogsARepositoryEntryNoItemNamesAsInformation)
{
    const ScriptRun status = run({QStringLiteral("-status")});
    EXPECT_EQ(status.exitCode, 0) << status.out.constData();
    EXPECT_TRUE(status.out.contains("ComponentCountInKeloTaskQueue...........: 2 ")) << status.out.constData();
    EXPECT_TRUE(logged("INFO", QStringLiteral(
                                   "Component repository entry Kelo_Demo_Nic_Driver_2.1.zip: no update queue item names it")))
        << commandLogs().toStdString();
    EXPECT_FALSE(commandLogs().contains(QStringLiteral("[ERROR]"))) << commandLogs().toStdString();
}

// Runs of the script at once on a fresh root, also beside the record of an
// emulator that has ended since: one seeds the root and starts the emulator,
// the others use it; none reads a half-written seed or a record another run
// dropped, and --stop-emulator then leaves none running.
TEST_F(RunScriptTest, RunsAtOnceOnAFreshRootStartOneEmulator)
{
    for (const bool staleRecord : {false, true}) {
        SCOPED_TRACE(staleRecord ? "beside an ended emulator's record" : "fresh root");
        m_kept = QLatin1String(staleRecord ? "at-once-stale" : "at-once");
        if (staleRecord) {
            // The pid of a process that has ended and been reaped.
            QProcess ended;
            ended.start(QStringLiteral("true"), QStringList());
            ASSERT_TRUE(ended.waitForFinished(kavtest::kEventBoundMs));
            const qint64 gone = ended.processId() > 0 ? ended.processId() : 999999;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(emulatorRecord()).path()));
            QFile record(emulatorRecord());
            ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
            record.write(QByteArray::number(gone) + '\n' + kavRoot().toUtf8() + '\n');
            record.close();
        }
        const QStringList args{QStringLiteral("-version")};
        const int kRuns = 3;
        QProcess runs[kRuns];
        for (QProcess& p : runs)
            start(p, args);
        int started = 0;
        for (QProcess& p : runs) {
            const ScriptRun r = finish(p, args);
            EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
            EXPECT_TRUE(r.out.contains("Integrated Updexa Tools version 2.4.0.0")) << r.out.constData();
            EXPECT_FALSE(r.err.contains("No such file")) << r.err.constData();
            EXPECT_FALSE(r.err.contains("Syntax error")) << r.err.constData();
            started += r.err.count("controller emulator started");
        }
        EXPECT_EQ(started, 1);
        const QList<qint64> serving = emulatorsOnRoot();
        for (const qint64 pid : serving)
            m_emulators.insert(pid);
        ASSERT_EQ(serving.size(), 1);
        EXPECT_EQ(emulatorPid(), serving.first());
        EXPECT_TRUE(kavtest::readFile(emulatorRecord()).startsWith(QByteArray::number(serving.first()) + '\n'));
        EXPECT_FALSE(kavtest::readFile(kavRoot() + QStringLiteral("/emulator.out")).contains("bad state document"));

        const ScriptRun stop = run({QStringLiteral("--stop-emulator")});
        EXPECT_EQ(stop.exitCode, 0);
        EXPECT_TRUE(stop.out.contains(QStringLiteral("(pid %1) stopped").arg(serving.first()).toUtf8())) << stop.out.constData();
        EXPECT_TRUE(emulatorsOnRoot().isEmpty());
    }
}

// An emulator left running on a root that was removed is stopped by the next
// run of the script (before it starts another) or by --stop-emulator.
TEST_F(RunScriptTest, AnEmulatorWhoseRootWasRemovedIsStoppedByTheNextRun)
{
    for (const char* next : {"-version", "--stop-emulator"}) {
        SCOPED_TRACE(next);
        m_kept = QStringLiteral("kept") + QLatin1String(next);
        const ScriptRun first = run({QStringLiteral("-version")});
        ASSERT_EQ(first.exitCode, 0) << first.err.constData();
        const qint64 removed = emulatorPid();
        ASSERT_TRUE(alive(removed)) << first.err.constData();
        ASSERT_TRUE(QDir(kavRoot()).removeRecursively());

        // The script returns once the emulator has ended.
        const ScriptRun r = run({QLatin1String(next)});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.err.contains(QStringLiteral("controller emulator (pid %1) of the removed root %2 stopped")
                                       .arg(removed)
                                       .arg(kavRoot())
                                       .toUtf8()))
            << r.err.constData();
        EXPECT_FALSE(alive(removed));
        if (QLatin1String(next) == QLatin1String("-version")) {
            const qint64 fresh = emulatorPid();
            EXPECT_NE(fresh, removed);
            EXPECT_TRUE(alive(fresh));
            EXPECT_TRUE(run({QStringLiteral("--stop-emulator")}).out.contains("stopped"));
            EXPECT_FALSE(alive(fresh));
        } else {
            EXPECT_FALSE(QFileInfo::exists(kavRoot() + QStringLiteral("/emulator.ready"))) << "no emulator started";
        }
    }
}

// The same for a removed root that the next run does not name: a run on any
// root stops it.
TEST_F(RunScriptTest, AnEmulatorOfAnotherRemovedRootIsStoppedByARunOnAnyRoot)
{
    m_kept = QStringLiteral("left");
    const QString leftRoot = kavRoot();
    const ScriptRun first = run({QStringLiteral("-version")});
    ASSERT_EQ(first.exitCode, 0) << first.err.constData();
    const qint64 left = emulatorPid();
    ASSERT_TRUE(alive(left)) << first.err.constData();
    ASSERT_TRUE(QDir(leftRoot).removeRecursively());

    m_kept = QStringLiteral("other");
    const ScriptRun r = run({QStringLiteral("-version")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("controller emulator (pid %1) of the removed root %2 stopped").arg(left).arg(leftRoot).toUtf8()))
        << r.err.constData();
    EXPECT_FALSE(alive(left));
    const qint64 other = emulatorPid();
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(run({QStringLiteral("--stop-emulator")}).out.contains("stopped"));
    EXPECT_FALSE(alive(other));
}

} // namespace
