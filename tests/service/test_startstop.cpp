// The start and stop commands over the real service manager, the fake
// service, the emulated controller and the records in the adapter's store.
#include "startstopfixture.h"

namespace {

using kavtest::waitFor;
using servicetest::Check;
using servicetest::CheckPasses;
using servicetest::Generation3;
using servicetest::Generation4At229;
using servicetest::Records;
using servicetest::StartStopTest;
using shelltest::StdoutCapture;

// The request-state gate and the mode check, with the service not
// registered: an allowed stop ends in 1 (not registered), a refused one in 14
// without asking for the service; a refused start prints its reason.
TEST_F(StartStopTest, GateByRequestStateUpdateModeQueuedFlagAndControllerCheck)
{
    // Allowed, but this host has no service installed: nothing is accepted.
    const QString accepted = QStringLiteral("KAV is not registered as a service; there is no service to stop\n");
    const QString stopRefused = QStringLiteral("Current deploy status is %1. stop command is not allowed\n");
    const QString startRefused = QStringLiteral("Current deploy status is %1. start command is not allowed\n");
    const QString notRegistered =
        QStringLiteral("Failed to get details of KAV Service; KAV may not be registered as a service\n");
    const QString onDemand = QStringLiteral("This operation is not allowed as the mode is onDemand\n");
    struct Case
    {
        const char* what;
        bool startCommand;
        Records records;
        bool queued;
        Check check;
        int rc;
        QString console; // the whole console output
    };
    auto rec = [](const char* status, bool selfUpdate = false, int mode = 82, const char* requestor = "OS Administrator") {
        Records r;
        r.requestStatus = status ? QLatin1String(status) : QString();
        r.selfUpdate = selfUpdate;
        r.updateMode = mode;
        r.requestor = QLatin1String(requestor);
        return r;
    };
    auto withMode = [](Records r, const char* mode, const char* verify) {
        r.mode = QLatin1String(mode);
        r.verify = QLatin1String(verify);
        return r;
    };
    Records scheduled = rec("Scheduled");
    scheduled.scheduled = QStringLiteral("2027-01-02T03:04:05Z");
    const Case cases[] = {
        {"stop, idle", false, rec("Idle"), false, CheckPasses, 1, accepted},
        {"stop, pending", false, rec("Pending"), false, CheckPasses, 1, accepted},
        {"stop, activating", false, rec("ACTIVATING"), false, CheckPasses, 1, accepted},
        {"stop, staging, regular updates", false, rec("Staging"), false, CheckPasses, 14, stopRefused.arg("Staging")},
        {"stop, staging, queued item pending", false, rec("Staging", false, 83), false, CheckPasses, 1, accepted},
        {"stop, staging, queued item in progress for the administrator", false, rec("Staging", false, 85), false,
         CheckPasses, 14, QStringLiteral("Stop command is not allowed when Kelo queued update is in progress\n")},
        {"stop, staging, queued item in progress for the manager", false, rec("Staging", false, 85, "NorvCyndra"), false,
         CheckPasses, 14, stopRefused.arg("Staging")},
        {"stop, installing a self-update", false, rec("installing", true), false, CheckPasses, 1, accepted},
        {"stop, installing", false, rec("Installing"), false, CheckPasses, 14, stopRefused.arg("Installing")},
        {"stop, staging a self-update", false, rec("Staging", true), false, CheckPasses, 14, stopRefused.arg("Staging")},
        {"stop, scheduled: the notice first", false, scheduled, false, CheckPasses, 1,
         QStringLiteral("A deploy request has been Scheduled at 2027-01-02T03:04:05Z. Scheduled deploy request will "
                        "not be processed when the service is stopped.\n")
             + accepted},
        {"stop, controller generation 3: no request state read", false, rec(nullptr), false, Generation3, 1, accepted},
        {"stop, controller 4 at 2.29: no request state read", false, rec(nullptr), false, Generation4At229, 1, accepted},
        {"start, idle", true, rec("Idle"), false, CheckPasses, 1, notRegistered},
        {"start, staging", true, rec("Staging"), false, CheckPasses, 1, startRefused.arg("Staging")},
        {"start, staging, queued mode", true, rec("Staging"), true, CheckPasses, 1, notRegistered},
        {"start, installing a self-update", true, rec("Installing", true), false, CheckPasses, 1, notRegistered},
        {"start, controller generation 3: no request state or mode read", true,
         withMode(rec(nullptr), "onDemand", "noVerify"), false, Generation3, 1, notRegistered},
        {"start, on demand with the automatic verification", true, withMode(rec("Idle"), "ondemand", "AUTOVERIFY"),
         false, CheckPasses, 1, notRegistered},
        {"start, on demand without verification", true, withMode(rec("Idle"), "ondemand", "noVerify"), false,
         CheckPasses, 1, onDemand},
        {"start, on demand, automatic verification, queued mode", true, withMode(rec("Idle"), "onDemand", "autoVerify"),
         true, CheckPasses, 1, onDemand},
        {"start, automatic staging", true, withMode(rec("Idle"), "autostage", "noVerify"), false, CheckPasses, 1,
         notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller(c.check);
        seed(c.records);
        const Run r = c.startCommand ? start(c.queued) : stop();
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(serviceState(), QStringLiteral("Running")) << "no record written";
        if (!c.startCommand && c.rc == 1) {
            EXPECT_TRUE(r.log.contains(QStringLiteral("[WARN]"))
                        && r.log.contains(QStringLiteral("KAV may not be registered as a service")));
        }
    }
}

TEST_F(StartStopTest, StopRecordsTheStateAndPostsTheEvent)
{
    installInitScript();
    seed(Records());
    QProcess* service = runningService();
    const Run r = stop();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.console, QStringLiteral("KAV Service accepted the stop request successfully\n"
                                        "KAV Service is running; stopping it\n"
                                        "KAV Service stopped successfully\n"));
    EXPECT_TRUE(service->waitForFinished(5000));
    EXPECT_EQ(serviceState(), QStringLiteral("Stopped"));
    EXPECT_TRUE(r.events.contains(QStringLiteral("KAV Service stopped successfully")));
    EXPECT_TRUE(r.log.contains(QStringLiteral("[INFO]"))
                && r.log.contains(QStringLiteral("KAV Service stopped successfully")));
    EXPECT_TRUE(audit(7).contains("KAV Service stopped successfully"));

    // Not running, on demand: "Disabled".
    Records onDemand;
    onDemand.mode = QStringLiteral("onDemand");
    seed(onDemand);
    const Run again = stop();
    EXPECT_EQ(again.rc, 0);
    EXPECT_TRUE(again.console.endsWith(QStringLiteral("KAV is not running as a service\n")));
    EXPECT_EQ(serviceState(), QStringLiteral("Disabled"));
}

TEST_F(StartStopTest, StopWaitsWhileTheServiceFinishesItsOperation)
{
    installInitScript();
    seed(Records());
    script("stopdelay", 1.0);
    runningService();
    // Half a second in, the REST lock is free again: it is held around the
    // signal only, not over the waits.
    const QString lock = m_root.path(QStringLiteral("/var/tmp/kav/kelorest.lock"));
    const QString probe = m_root.path(QStringLiteral("/fake/lock.free"));
    QProcess* prober = child(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                   QStringLiteral("sleep 0.5; flock -n \"%1\" true && touch \"%2\"")
                                                       .arg(lock, probe)});
    const Run r = stop();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.console.endsWith(QStringLiteral("KAV Service is running; stopping it\n"
                                                  "Waiting for KAV Service to stop\n"
                                                  "KAV Service stopped successfully\n")))
        << r.console.toStdString();
    EXPECT_GE(r.ms, 900);
    EXPECT_EQ(serviceState(), QStringLiteral("Stopped"));
    EXPECT_TRUE(prober->waitForFinished(5000));
    EXPECT_TRUE(QFileInfo::exists(probe)) << "the lock was held during the waits";
}

TEST_F(StartStopTest, StopGivesUpWaitingAfterFiveMinutesAndStillRecordsTheStop)
{
    installInitScript();
    seed(Records());
    script("stopdelay", 30.0);
    runningService();
    const Run r = stop();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.console.endsWith(QStringLiteral("Waiting for KAV Service to stop\n"
                                                  "KAV Service is performing an operation, Check the service status "
                                                  "after the operation is completed\n")))
        << r.console.toStdString();
    // One status after the first wait, then one per poll: at most 30 polls
    // of 10 s fit in the give-up time.
    const int polls = r.log.count(QStringLiteral(":: KAV Stop service request pending")) - 1;
    EXPECT_GE(polls, 10);
    EXPECT_LE(polls, 30);
    EXPECT_GE(r.ms, 3000);
    EXPECT_EQ(serviceState(), QStringLiteral("Stopped"));
    EXPECT_TRUE(pidFileExists()) << "the signalled service is still finishing";
}

TEST_F(StartStopTest, StopWaitsForTheRestLockBeforeSignalling)
{
    installInitScript();
    seed(Records());
    runningService();
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    const QString lock = m_root.path(QStringLiteral("/var/tmp/kav/kelorest.lock"));
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/tmp/kav/kelorest.lock"), QByteArray()));
    ASSERT_TRUE(QFile::setPermissions(lock, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString held = m_root.path(QStringLiteral("/fake/lock.held"));
    // Another agent process inside a controller exchange for one second.
    QProcess* holder = child(QStringLiteral("flock"), {lock, QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("touch \"%1\"; sleep 1").arg(held)});
    ASSERT_TRUE(waitFor([&held] { return QFileInfo::exists(held); }, kavtest::kEventBoundMs));
    const Run r = stop();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.console.endsWith(QStringLiteral("KAV Service stopped successfully\n")));
    EXPECT_GE(r.ms, 900) << "the signal waited for the lock";
    EXPECT_TRUE(holder->waitForFinished(5000));
}

TEST_F(StartStopTest, StopOfAServiceNotRunningOrNotRegisteredOrBeingStarted)
{
    struct Case
    {
        const char* what;
        bool script;
        bool startFirst;
        const char* mode;
        int rc;
        QString consoleEnd;
        QString state;
    } cases[] = {
        {"stopped", true, false, "autodeploy", 0, "KAV is not running as a service\n", "Stopped"},
        {"not registered", false, false, "autodeploy", 1,
         "KAV is not registered as a service; there is no service to stop\n", "Running"},
        {"not registered, on demand", false, false, "onDemand", 1,
         "This operation is not allowed as the mode is onDemand\n", "Running"},
        {"start requested by the group, pid file not there yet", true, true, "autodeploy", 1,
         "KAV Service could not be stopped\n", "Running"},
    };
    script("startdelay", 30.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(m_root.path(QStringLiteral("/etc/init.d/kavd")));
        if (c.script)
            installInitScript();
        Records records;
        records.mode = QLatin1String(c.mode);
        seed(records);
        if (c.startFirst) {
            ASSERT_FALSE(m_manager->startService());
        }
        const Run r = stop();
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_TRUE(r.console.endsWith(c.consoleEnd)) << r.console.toStdString();
        EXPECT_FALSE(r.console.contains(QStringLiteral("accepted the stop request"))) << "no service took one";
        EXPECT_EQ(serviceState(), c.state);
    }
}

TEST_F(StartStopTest, StartOfAStoppedService)
{
    installInitScript();
    struct Case
    {
        const char* what;
        double startDelay; // < 0: no program to start
        int rc;
        QString console;
        QString event;
        int status; // afterwards, once settled
    } cases[] = {
        {"running within the wait", 0, 0, "KAV Service started successfully\n", "KAV Service started successfully", 8},
        {"pid file after the wait: accepted", 1.0, 0,
         "KAV Service accepted the start request successfully Check the service status after some time\n",
         "KAV Service accepted the start request successfully Check the service status after some time", 8},
        {"the program cannot be started", -1, 1, "Failed to start KAV Service\n", "KAV failed to start its service", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::service::endServices(m_root, m_fakes->dir());
        QFile::remove(pidFile());
        QFile::remove(m_fakes->dir() + QStringLiteral("/service.calls"));
        if (c.startDelay < 0)
            QFile::remove(m_root.path(QStringLiteral("/opt/kav/bin/kav")));
        else
            script("startdelay", c.startDelay);
        seed(Records());
        const Run r = start();
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.console, c.console);
        EXPECT_TRUE(r.events.contains(c.event)) << r.events.toStdString();
        if (c.status == 8) {
            EXPECT_EQ(serviceStarts().value(0).mid(1), QStringList{QStringLiteral("/svc")});
            EXPECT_TRUE(waitFor([this] { return m_manager->getServiceStatus() == 8; }, kavtest::kEventBoundMs));
        } else {
            EXPECT_EQ(m_manager->getServiceStatus(), c.status);
            EXPECT_TRUE(r.log.contains(QStringLiteral("[ERROR]")) && r.log.contains(c.console.trimmed()));
        }
    }
}

TEST_F(StartStopTest, StartOfARunningService)
{
    installInitScript();
    seed(Records());
    runningService();
    const Run r = start();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.console, QStringLiteral("KAV Service is already running\n"));
    EXPECT_EQ(r.events, QString()) << "no event";
    EXPECT_EQ(serviceStarts().size(), 1) << "nothing started";
}

TEST_F(StartStopTest, QuietFlagsKeepTheConsoleEmpty)
{
    installInitScript();
    seed(Records());
    QSharedPointer<CNorvToolsServiceManager> shared = m_manager;
    for (int variant = 0; variant < 2; ++variant) {
        CStopCommandExecutor executor(variant == 0, variant == 1, shared, *m_adapter, *m_records);
        StdoutCapture out;
        EXPECT_EQ(executor.execute(), RC_NoError);
        EXPECT_EQ(out.text(), QString());
    }
    EXPECT_THROW(CStartCommandExecutor(false, false, QSharedPointer<CNorvToolsServiceManager>(), *m_adapter,
                                       *m_records, false),
                 std::runtime_error);
    EXPECT_THROW(CStopCommandExecutor(false, false, QSharedPointer<CNorvToolsServiceManager>(), *m_adapter, *m_records),
                 std::runtime_error);
}

} // namespace
