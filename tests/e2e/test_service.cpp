// The built kav as a service against the emulated controller, stopped with
// SIGUSR1 (the stop command), SIGTERM or SIGINT (a service manager, a
// terminal) during the pause after a tick and during a tick: it stops within
// one cycle of the pause, writes "Stopped", removes its pid file and exits 0.
#include "kavhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using e2e::KavHost;

// Interval 1440 minutes: unless the signal ends it, the pause after a tick
// runs 18 cycles.
QByteArray records(const char* serviceState)
{
    return QByteArray(R"({"norvkav": {"ServiceState": ")") + serviceState
        + R"(", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy"}, "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",)"
           R"( "MessageID": ""}})";
}

struct StopCase
{
    const char* what;
    int signal;
    const char* seededState;
    bool signalDuringTick;
    QString stateWhileRunning;
    qint64 minStopMs; // from the signal to the exit
    qint64 maxStopMs;
};

TEST(Service, StopSignalDuringPauseAndDuringTick)
{
    // Time scale 0.2: a pause cycle is at most 200 ms of events and a 1 s
    // sleep; the slow tick's OS query takes 1 s.
    const StopCase cases[] = {
        {"signal during the pause: the sleep is cut short", SIGUSR1, "Stopped", false, "Running", 0, 900},
        {"state already running in other letters: not rewritten", SIGUSR1, "running", false, "running", 0, 900},
        {"signal during the tick: the tick ends, then one cycle", SIGUSR1, "Stopped", true, "Running", 1000, 4000},
        {"service manager's stop during the pause", SIGTERM, "Stopped", false, "Running", 0, 900},
        {"service manager's stop during the tick", SIGTERM, "Stopped", true, "Running", 1000, 4000},
        {"interrupt from a terminal during the pause", SIGINT, "Stopped", false, "Running", 0, 900},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records(c.seededState));
        host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.2"));
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        if (c.signalDuringTick)
            host.tools().answer(QStringLiteral("vmware"), "VMware ESXi 8.0.0 build-1000001\n", 0, {}, {}, 1.0);
        const QString log = host.root().path(QStringLiteral("/var/tmp/kav/kavservice_1.log"));
        const auto logHas = [&log](const char* text) { return kavtest::readLog(log).contains(text); };

        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        const char* before =
            c.signalDuringTick ? "Running automode on service start" : "A legacy update is initiated on a VMWare system";
        ASSERT_TRUE(e2e::waitFor([&] { return logHas(before); }, kavtest::kEventBoundMs));
        if (!c.signalDuringTick)
            QThread::msleep(300); // well inside the pause's sleep

        ASSERT_TRUE(QFileInfo::exists(host.pidFile()));
        EXPECT_EQ(kavtest::readFile(host.pidFile()), QByteArray::number(service.processId()));
        EXPECT_EQ(host.serviceState(), c.stateWhileRunning);

        QElapsedTimer stop;
        stop.start();
        ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), c.signal), 0);
        const bool ended = service.waitForFinished(8000);
        const qint64 took = stop.elapsed();
        if (!ended) {
            service.kill();
            service.waitForFinished(2000);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0);
        EXPECT_GE(took, c.minStopMs);
        EXPECT_LT(took, c.maxStopMs);
        EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
        EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
        // The tick ran to its end, details block included, before the stop.
        const QByteArray text = kavtest::readLog(log);
        EXPECT_TRUE(text.contains("OS Name: VMware ESXi"));
        EXPECT_LT(text.indexOf("A legacy update is initiated on a VMWare system"), text.indexOf("Service stopped"));
        EXPECT_TRUE(text.contains("NorvTools: deleteLinuxServicePidFile"));
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
}

// The emulator and any service of the host end with the test.
struct EndsWithTheTest
{
    QProcess& emulator;
    KavHost& host;
    ~EndsWithTheTest()
    {
        kavtest::service::endServices(host.root(), host.tools().dir());
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
};

// The built kav laid at program as an installation does, with the service's
// source scripts in /opt/kav/scripts/.
bool layInstalledProgram(const KavHost& host, const QString& program)
{
    QDir().mkpath(QFileInfo(program).path());
    return QFile::copy(QStringLiteral(KAV_PROGRAM), program)
        && QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        && kavtest::service::laySources(host.root());
}

// The commands that start and stop the service: the built kav laid at
// "/opt/kav/bin/kav" with its init script installed, started detached by
// "-start" and stopped by "-stop".
TEST(Service, StartAndStopCommandsRunTheInstalledService)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
                     R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
                     R"( "Verify": "noVerify"}, "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false,)"
                     R"( "UriBaseline": "None", "MessageID": ""}})");
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EndsWithTheTest ends {emulator, host};
    const QString program = host.root().path(QStringLiteral("/opt/kav/bin/kav"));
    ASSERT_TRUE(layInstalledProgram(host, program));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/etc/init.d/kavd"),
                                      kavtest::readFile(host.root().path(QStringLiteral("/opt/kav/scripts/kavd")))));

    const e2e::RunResult started = host.run({QStringLiteral("-start")}, 20000);
    ASSERT_TRUE(started.finished);
    EXPECT_EQ(started.exitCode, 0) << started.out.constData();
    EXPECT_TRUE(started.out.contains("KAV Service started successfully")
                || started.out.contains("KAV Service accepted the start request successfully"))
        << started.out.constData();
    ASSERT_TRUE(e2e::waitFor([&host] { return host.serviceState() == QLatin1String("Running"); },
                             kavtest::kEventBoundMs));
    const QByteArray pid = kavtest::readFile(host.pidFile());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_EQ(cmdline.readAll(), QFile::encodeName(program) + QByteArray("\0/svc\0", 6));

    const e2e::RunResult stopped = host.run({QStringLiteral("-stop")}, 40000);
    ASSERT_TRUE(stopped.finished);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out.constData();
    EXPECT_TRUE(stopped.out.contains("KAV Service stopped successfully")) << stopped.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
    EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
    EXPECT_TRUE(e2e::waitFor([&pid] { return !QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)))
                                          || kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid))).isEmpty(); },
                             kavtest::kEventBoundMs))
        << "the service has ended";
}

} // namespace

// Registration through the built kav: "-register" in the autodeploy mode
// installs the init script and starts the service, "-deregister" stops it,
// removes the script and the agent's provider entry.
TEST(Service, RegisterAndDeregisterThroughTheBuiltKav)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
                     R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
                     R"( "Verify": "noVerify", "StagingDirectory": "/var/tmp/kav/stagingdirectory"},)"
                     R"( "settings": {"RequestStatus": "Activated", "EnableKeloQueuedUpdates": false,)"
                     R"( "UriBaseline": "None", "MessageID": ""}})");
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EndsWithTheTest ends {emulator, host};
    const QString program = host.root().path(QStringLiteral("/opt/kav/bin/kav"));
    ASSERT_TRUE(layInstalledProgram(host, program));
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/etc/init.d")));
    const QString script = host.root().path(QStringLiteral("/etc/init.d/kavd"));

    const e2e::RunResult registered = host.run({QStringLiteral("-register")}, 30000);
    ASSERT_TRUE(registered.finished);
    EXPECT_EQ(registered.exitCode, 0) << registered.out.constData();
    EXPECT_TRUE(registered.out.contains("Registration successful")) << registered.out.constData();
    EXPECT_TRUE(QFileInfo::exists(script));
    ASSERT_TRUE(e2e::waitFor([&host] { return host.serviceState() == QLatin1String("Running"); },
                             kavtest::kEventBoundMs));
    const QByteArray pid = kavtest::readFile(host.pidFile());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_EQ(cmdline.readAll(), QFile::encodeName(program) + QByteArray("\0/svc\0", 6));
    // The staging directory the record names, private.
    EXPECT_TRUE(QFileInfo(host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"))).isDir());

    const e2e::RunResult deregistered = host.run({QStringLiteral("-deregister")}, 40000);
    ASSERT_TRUE(deregistered.finished);
    EXPECT_EQ(deregistered.exitCode, 0) << deregistered.out.constData();
    EXPECT_TRUE(deregistered.out.contains("Service deregistration successful\nSuccessfully removed KAV RIS Provider"))
        << deregistered.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
    EXPECT_FALSE(QFileInfo::exists(script));
    // The provider entry gone, nothing of the run registers the agent again.
    EXPECT_TRUE(kavtest::readFile(host.recordsFile()).contains("\"registered\" : false"))
        << kavtest::readFile(host.recordsFile()).constData();
    EXPECT_TRUE(e2e::waitFor([&pid] { return kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid))).isEmpty(); },
                             kavtest::kEventBoundMs))
        << "the service has ended";
}
