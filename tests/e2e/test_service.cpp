// The built kav as a service against the emulated controller, stopped with
// SIGUSR1 (the stop command), SIGTERM or SIGINT (a service manager, a
// terminal) during the pause after a tick and during a tick: it stops within
// one cycle of the pause, writes "Stopped", removes its pid file and exits 0.
#include "kavhost.h"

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
        const auto logHas = [&log](const char* text) { return kavtest::readFile(log).contains(text); };

        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(5000));
        const char* before =
            c.signalDuringTick ? "Running automode on service start" : "A legacy update is initiated on a VMWare system";
        ASSERT_TRUE(e2e::waitFor([&] { return logHas(before); }, 5000));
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
        const QByteArray text = kavtest::readFile(log);
        EXPECT_TRUE(text.contains("OS Name: VMware ESXi"));
        EXPECT_LT(text.indexOf("A legacy update is initiated on a VMWare system"), text.indexOf("Service stopped"));
        EXPECT_TRUE(text.contains("NorvTools: deleteLinuxServicePidFile"));
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
}

} // namespace
