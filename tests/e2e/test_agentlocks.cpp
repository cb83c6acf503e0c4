// One agent process at a time, through the built kav against the emulated
// controller: a second service is refused and leaves the first one's pid
// file alone; a command waits for another agent process at work and then
// refuses, while the commands that only read never wait; two commands
// started together both keep their change; an installation's initialisation
// runs once, under the lock, also when a reading command finds it; a service
// tick waits for an on-demand command; and a command beside the running
// service gets the controller channels it needs.
#include "kavhost.h"

#include "heldworklock.h"

#include <sys/stat.h>

namespace {

using e2e::EmulatorStops;
using e2e::KavHost;
using e2e::serviceLog;

const char* const kBusy = "Another KAV operation is in progress, please retry the command later.";

// Interval 1440 minutes: one tick, then a pause much longer than a test.
// The agent's record is whole enough for the settings backup that a set
// writes (a set whose backup fails, fails).
QByteArray records(const char* requestStatus = "Idle")
{
    return QByteArray(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
                      R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
                      R"( "ServiceVersion": "2.4.0.0"},)"
                      R"( "settings": {"RequestStatus": ")")
        + requestStatus
        + R"(", "EnableKeloQueuedUpdates": false, "UriBaseline": "None", "UriBaselineVersion": "", "MessageID": "", "SaveLogs": false,)"
          R"( "StageRetryCount": 0, "TpmByPassFlag": false, "IgnoreWarnings": false}})";
}

QJsonValue own(const KavHost& host, const char* member)
{
    return host.records().value(QStringLiteral("norvkav")).toObject().value(QLatin1String(member));
}
QJsonValue settings(const KavHost& host, const char* member)
{
    return host.records().value(QStringLiteral("settings")).toObject().value(QLatin1String(member));
}

// A service started on the host, stopped (and waited for) at the end.
struct Service
{
    explicit Service(KavHost& host)
    {
        process.setProcessEnvironment(host.env());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        process.waitForStarted(kavtest::kStartBoundMs);
    }
    ~Service()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process.processId()), SIGUSR1);
        kavtest::awaitEnd(process, "the service to end on SIGUSR1");
    }
    QProcess process;
};

TEST(AgentLocks, SecondServiceIsRefusedAndTheFirstKeepsRunning)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(records());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};

    Service first(host);
    const QByteArray pid = QByteArray::number(first.process.processId());
    ASSERT_TRUE(e2e::waitFor([&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                             kavtest::kEventBoundMs));
    ASSERT_EQ(kavtest::readFile(host.pidFile()), pid);

    const e2e::RunResult second = host.run({QStringLiteral("/svc")}, 10000);
    ASSERT_TRUE(second.finished) << "the second service must not start beside the first";
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.out.contains("Another Instance of iKAV service is running already.")) << second.out.constData();
    EXPECT_EQ(kavtest::readFile(host.pidFile()), pid);
    EXPECT_EQ(host.serviceState(), QStringLiteral("Running"));
    EXPECT_EQ(first.process.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.process.processId()), SIGUSR1);
    ASSERT_TRUE(first.process.waitForFinished(kavtest::kEventBoundMs));
    EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
    EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
    // Free again once the first has ended.
    Service next(host);
    EXPECT_TRUE(e2e::waitFor([&] { return kavtest::readFile(host.pidFile()) == QByteArray::number(next.process.processId()); },
                             kavtest::kEventBoundMs));
}

// Something other than a private regular file at the service lock's name is
// no other service: the refusal names the file and what is wrong with it,
// and the file is left as it was.
TEST(AgentLocks, ServiceLockThatCannotBeUsedIsNamed)
{
    enum Kind { Fifo, Folder, OpenToOthers };
    const struct
    {
        const char* what;
        Kind kind;
        QByteArray reason;
    } cases[] = {
        {"a named pipe", Fifo, "it is not a regular file"},
        {"a folder", Folder, "Is a directory"},
        {"a file others may read", OpenToOthers, "it is accessible to group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records());
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        const QString lock = host.root().path(QStringLiteral("/var/tmp/kav/kavservice.lock"));
        const QByteArray native = QFile::encodeName(lock);
        switch (c.kind) {
        case Fifo: ASSERT_EQ(::mkfifo(native.constData(), 0600), 0); break;
        case Folder: ASSERT_TRUE(QDir().mkdir(lock)); break;
        case OpenToOthers:
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/var/tmp/kav/kavservice.lock"), ""));
            ASSERT_EQ(::chmod(native.constData(), 0644), 0);
            break;
        }
        const e2e::RunResult r = host.run({QStringLiteral("/svc")}, 10000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "KAV cannot use its service lock file /var/tmp/kav/kavservice.lock: " + c.reason + ".\n");
        EXPECT_FALSE(QFileInfo::exists(host.pidFile())) << "no service started";
        const QFileInfo after(lock);
        EXPECT_EQ(after.isDir(), c.kind == Folder);
        EXPECT_EQ(after.isFile(), c.kind == OpenToOthers);
    }
}

// While another agent process is at work, a command that changes the
// agent's state waits for it (the bound is 60 s on the time scale, 6 s
// here) and then refuses; the reading commands run at once.
TEST(AgentLocks, CommandsWaitForTheWorkLockAndReadersNever)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(records());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};

    kavtest::HeldWorkLock other(host.root());
    ASSERT_TRUE(other.held());
    struct Case { QStringList args; bool waits; };
    const Case cases[] = {
        {{QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=30")}, true},
        {{QStringLiteral("-exportconfig")}, true},
        {{QStringLiteral("-help")}, false},
        {{QStringLiteral("-version")}, false},
        {{QStringLiteral("-status")}, false},
        {{QStringLiteral("-isselfupdate")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QElapsedTimer took;
        took.start();
        const e2e::RunResult r = host.run(c.args, 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.out.contains(kBusy), c.waits) << r.out.constData();
        if (c.waits) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_GE(took.elapsed(), 5900) << "refused only after the bound";
        }
    }
    EXPECT_EQ(own(host, "PollingIntervalInMinutes").toInt(), 1440) << "the refused set changed nothing";

    // Released during the wait: the command goes on and does its work.
    QProcess waiting;
    waiting.setProcessEnvironment(host.env());
    waiting.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=30")});
    ASSERT_TRUE(waiting.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(e2e::waitFor([&] { return host.logs().contains("Another KAV operation is in progress; waiting"); },
                             kavtest::kEventBoundMs));
    other.release();
    ASSERT_TRUE(waiting.waitForFinished(kavtest::kEventBoundMs));
    EXPECT_EQ(waiting.exitCode(), 0) << waiting.readAllStandardOutput().constData();
    EXPECT_EQ(own(host, "PollingIntervalInMinutes").toInt(), 30);
}

// Two commands started together on different settings of one record: the
// second reads the records only after the first has written them.
TEST(AgentLocks, TwoSetCommandsAtOnceKeepBothChanges)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    QProcess emulator;
    host.seedRecords(records());
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};
    // The object store made first: two fresh processes creating it at once
    // only wait on each other.
    ASSERT_TRUE(host.run({QStringLiteral("-version")}).finished);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const bool on = round % 2 == 0;
        const QString count = QString::number(round + 1);
        QProcess a, b;
        for (QProcess* p : {&a, &b})
            p->setProcessEnvironment(host.env());
        a.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-set"), QStringLiteral("savelogs=%1").arg(on ? "true" : "false")});
        b.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-set"), QStringLiteral("stageretrycount=") + count});
        for (QProcess* p : {&a, &b}) {
            ASSERT_TRUE(p->waitForFinished(30000));
            EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardOutput().constData();
        }
        EXPECT_EQ(settings(host, "SaveLogs").toBool(), on);
        EXPECT_EQ(settings(host, "StageRetryCount").toInt(), round + 1);
    }
}

// A recovery marker and a settings backup left by an installation, and a
// reading command started together with a set: the installation is
// initialised once (one registration, one import), the set's value stays and
// neither command ends without a word.
TEST(AgentLocks, InstallInitialisationBesideAReadingCommandRunsOnce)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    QProcess emulator;
    host.seedRecords(records());
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};
    ASSERT_TRUE(host.run({QStringLiteral("-version")}).finished);
    const QString marker = QStringLiteral("/usr/local/kav/kav_recovery.dat");

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const bool status = round % 2 == 0;
        const QString reader = status ? QStringLiteral("-status") : QStringLiteral("-isselfupdate");
        SCOPED_TRACE(reader.toStdString());
        ASSERT_TRUE(host.root().writeFile(marker, "installed"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/usr/local/kav/kav_cfg_bkp.dat"),
                                          "[<POLLINGINTERVALINMINUTES>]\n" + QByteArray::number(40 + round) + "\n"));
        QDirIterator old(host.root().path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (old.hasNext())
            QFile::remove(old.next());

        QProcess set, read;
        for (QProcess* p : {&set, &read})
            p->setProcessEnvironment(host.env());
        const QStringList setArgs {QStringLiteral("-set"), QStringLiteral("stageretrycount=%1").arg(round % 5 + 1)};
        if (round % 4 < 2) {
            set.start(QStringLiteral(KAV_PROGRAM), setArgs);
            read.start(QStringLiteral(KAV_PROGRAM), {reader});
        } else {
            read.start(QStringLiteral(KAV_PROGRAM), {reader});
            set.start(QStringLiteral(KAV_PROGRAM), setArgs);
        }
        for (QProcess* p : {&set, &read})
            ASSERT_TRUE(p->waitForFinished(30000));
        const QByteArray setOut = set.readAllStandardOutput();
        const QByteArray readOut = read.readAllStandardOutput();
        EXPECT_EQ(set.exitCode(), 0) << setOut.constData();
        if (status) {
            EXPECT_EQ(read.exitCode(), 0) << readOut.constData();
            EXPECT_TRUE(readOut.contains("Staging Directory")) << readOut.constData();
        } else {
            // The query fails either way, but always answers.
            EXPECT_TRUE(readOut.endsWith("no\n")) << readOut.constData();
        }
        EXPECT_EQ(settings(host, "StageRetryCount").toInt(), round % 5 + 1);
        EXPECT_EQ(own(host, "PollingIntervalInMinutes").toInt(), 40 + round);
        EXPECT_FALSE(QFileInfo::exists(host.root().path(marker)));
        const QByteArray logs = host.logs();
        EXPECT_EQ(logs.count("Overwriting KAV registration"), 1) << logs.constData();
        EXPECT_EQ(logs.count("Importing backup config"), 1);
    }
}

// Beside another agent process at work a reading command does not touch
// what an installation left and does not wait for the lock: a marker is named
// once as pending and the status is shown; the deploy's settings backup is
// left. The next command that holds the lock runs the initialisation.
TEST(AgentLocks, AReadingCommandLeavesTheInitialisationToTheOperationAtWork)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(records());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/config"), 0700));
    kavtest::HeldWorkLock other(host.root());
    ASSERT_TRUE(other.held());

    const QString marker = QStringLiteral("/usr/local/kav/kav_recovery.dat");
    const QByteArray pending = "KAV initialization is pending while another KAV operation is in progress; the next "
                               "KAV operation runs it.\n";
    const struct
    {
        const char* what;
        QString file;
        int pendingNotes;
    } rows[] = {
        {"a recovery marker", marker, 1},
        {"the deploy's settings backup", QStringLiteral("/var/tmp/config/backup_cfg_installing.dat"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(host.root().writeFile(row.file, "[<POLLINGINTERVALINMINUTES>]\n45\n"));
        ::chmod(QFile::encodeName(host.root().path(row.file)).constData(), 0600);
        QElapsedTimer took;
        took.start();
        const e2e::RunResult r = host.run({QStringLiteral("-status")}, 30000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_TRUE(r.out.contains("Staging Directory")) << r.out.constData();
        EXPECT_EQ(r.out.count(pending), row.pendingNotes) << r.out.constData();
        EXPECT_FALSE(r.out.contains(kBusy)) << r.out.constData();
        // The lock's bound is 6 s at this scale.
        EXPECT_LT(took.elapsed(), 5000) << "the reading command waited for the lock";
        EXPECT_TRUE(QFileInfo::exists(host.root().path(row.file)));
        EXPECT_EQ(own(host, "PollingIntervalInMinutes").toInt(), 1440);
        QFile::remove(host.root().path(row.file));
    }

    // The initialisation still pending, with the installation's backup.
    ASSERT_TRUE(host.root().writeFile(marker, "installed"));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/usr/local/kav/kav_cfg_bkp.dat"),
                                      "[<POLLINGINTERVALINMINUTES>]\n45\n"));
    other.release();
    ASSERT_FALSE(other.held());
    const e2e::RunResult set = host.run({QStringLiteral("-set"), QStringLiteral("stageretrycount=2")}, 30000);
    ASSERT_TRUE(set.finished);
    EXPECT_EQ(set.exitCode, 0) << set.out.constData();
    EXPECT_FALSE(set.out.contains("KAV initialization is pending")) << set.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.root().path(marker))) << "the initialisation ran";
    EXPECT_TRUE(host.logs().contains("Overwriting KAV registration"));
    EXPECT_EQ(own(host, "PollingIntervalInMinutes").toInt(), 45) << "the installation's settings are imported";
    EXPECT_EQ(settings(host, "StageRetryCount").toInt(), 2);
}

// The service's tick waits for an on-demand command at work, and leaves its
// work to the next tick when the command outlasts the bound.
TEST(AgentLocks, ServiceTickWaitsForAnOnDemandCommand)
{
    struct Case { const char* what; bool releaseDuringWait; };
    for (const Case c : {Case {"released during the wait", true}, Case {"held beyond the bound", false}}) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records());
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        const EmulatorStops stops {emulator};
        kavtest::HeldWorkLock other(host.root());
        ASSERT_TRUE(other.held());

        Service service(host);
        ASSERT_TRUE(e2e::waitFor([&] { return serviceLog(host).contains("Another KAV operation is in progress; waiting"); },
                                 kavtest::kEventBoundMs));
        if (c.releaseDuringWait)
            other.release();
        ASSERT_TRUE(e2e::waitFor([&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                                 kavtest::kEventBoundMs));
        const QByteArray log = serviceLog(host);
        EXPECT_EQ(log.contains("Mode of update is detected as"), c.releaseDuringWait) << log.constData();
        EXPECT_EQ(log.contains("this tick's work is left to the next tick"), !c.releaseDuringWait);
        if (!c.releaseDuringWait) {
            // Taken up on a following tick, long before the 1440 minutes.
            other.release();
            EXPECT_TRUE(e2e::waitFor([&] { return serviceLog(host).contains("Mode of update is detected as"); },
                                     kavtest::kEventBoundMs));
        }
    }
}

// Between its ticks the service holds no controller channel: a command
// beside it reads the controller's security mode as quickly as alone.
TEST(AgentLocks, StatusBesideTheRunningServiceShowsTheSecurityMode)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(records());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};

    Service service(host);
    ASSERT_TRUE(e2e::waitFor([&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                             kavtest::kEventBoundMs));
    for (int run = 0; run < 2; ++run) {
        const e2e::RunResult status = host.run({QStringLiteral("-status")}, 60000);
        ASSERT_TRUE(status.finished);
        EXPECT_TRUE(status.out.contains("Kelo Security Mode......................: Production")) << status.out.constData();
    }
    EXPECT_FALSE(host.logs().contains("Security State in Kelo is unknown"));
    EXPECT_EQ(service.process.state(), QProcess::Running);
}

} // namespace
