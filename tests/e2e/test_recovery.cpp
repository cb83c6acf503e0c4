// A stage or install that an ended agent process left "Staging" or
// "Installing" is closed through the built kav against the emulated
// controller: once when the service starts, and before the gate of a
// command that finds it; never while another agent process is at work or
// an update-manager process runs.
#include "kavhost.h"

#include "heldworklock.h"

#include <memory>

namespace {

using e2e::EmulatorStops;
using e2e::KavHost;
using e2e::serviceLog;

// Builds the seed as JSON text, with the request status spliced in unescaped, so pass plain words
// only. Two other places depend on its exact text: the tests wait for a log line naming the 1440
// minutes set here, and the last test replaces the EnableKeloQueuedUpdates and MessageID members
// by literal match, the latter with the brace that closes the settings. Keep the spacing and keep
// MessageID last.
QByteArray records(const char* requestStatus, bool selfUpdate = false)
{
    return QByteArray(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
                      R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": )")
        + (selfUpdate ? "true" : "false")
        + R"(, "SelfUpdateStatus": "None", "StagingDirectory": "/var/tmp/kav/stagingdirectory"},)"
          R"( "settings": {"RequestStatus": ")"
        + requestStatus + R"(", "EnableKeloQueuedUpdates": false, "UriBaseline": "None", "UriBaselineVersion": "", "MessageID": ""}})";
}

// Reads the record afresh on each call. A missing member or one that is no string comes back as an
// empty string, so an expected "" also holds when the member is absent.
QString settings(const KavHost& host, const char* member)
{
    return host.records().value(QStringLiteral("settings")).toObject().value(QLatin1String(member)).toString();
}

// Given to the fake ps only in the rows where the update manager runs: a heading and one process
// row.
const QByteArray kUpdateManagerRuns = "    PID TTY          TIME CMD\n 4711 ?        00:00:03 dak_service_x64\n";

// Each row seeds a state, lets the service finish its first tick, stops it and then compares the
// records. The two rows without a hindrance must change both status and message id; the others
// must keep the seeded status and the empty message id.
TEST(Recovery, ServiceStartClosesACutShortStageOrInstall)
{
    struct Case
    {
        const char* what;
        const char* seeded;
        bool updateManagerRuns;
        bool otherAgentAtWork;
        const char* after;
        const char* messageId;
    };
    // Rows 2 and 3 seed the same "Installing" and differ only in what ps lists: without the update
    // manager it becomes InstallFailed with RecoveryDeployFailed, with it the status stays
    // Installing and the id empty.
    const Case cases[] = {
        {"a stage cut short", "Staging", false, false, "StageFailed", "RecoveryStageFailed"},
        {"an install cut short", "Installing", false, false, "InstallFailed", "RecoveryDeployFailed"},
        {"the update manager still installs", "Installing", true, false, "Installing", ""},
        {"the update manager still stages", "Staging", true, false, "Staging", ""},
        {"another agent process is at work", "Staging", false, true, "Staging", ""},
        {"nothing cut short", "Staged", false, false, "Staged", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records(c.seeded));
        if (c.updateManagerRuns)
            host.tools().answer(QStringLiteral("ps"), kUpdateManagerRuns);
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        // Declared after the emulator process, so it is destroyed before it, also when a failed
        // ASSERT leaves the test early.
        const EmulatorStops stops {emulator};
        // Lives to the end of the row, so a lock taken here, before the service starts, is still
        // held while the service looks for cut-short work and when the records are compared.
        std::unique_ptr<kavtest::HeldWorkLock> other;
        if (c.otherAgentAtWork)
            other.reset(new kavtest::HeldWorkLock(host.root()));

        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        // The result is only kept here and asserted after the service has ended; an ASSERT at this
        // point would return before the service got its signal.
        const bool ticked = e2e::waitFor([&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                                         kavtest::kEventBoundMs);
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        ASSERT_TRUE(service.waitForFinished(kavtest::kEventBoundMs));
        ASSERT_TRUE(ticked);
        EXPECT_EQ(settings(host, "RequestStatus"), QLatin1String(c.after));
        EXPECT_EQ(settings(host, "MessageID"), QLatin1String(c.messageId));
    }
}

// A command that finds a state left by an ended run recovers it before its
// own gate, with the service running between its ticks too; the status
// command, which takes no lock, only reports the state.
TEST(Recovery, CommandRecoversBeforeItsGate)
{
    struct Case
    {
        const char* what;
        QStringList args;
        // The service has finished its first tick before the state is seeded, and stays up while
        // the command runs.
        bool serviceRuns;
        const char* after;
    };
    // The set row expects Pending, not StageFailed: the command must get past the gate that
    // "Staging" would close and then leave its own status. The status row expects the seeded state
    // back untouched.
    const Case cases[] = {
        {"clear staging", {QStringLiteral("-clearstaging")}, false, "StageFailed"},
        {"clear staging beside the service", {QStringLiteral("-clearstaging")}, true, "StageFailed"},
        {"a set of a setting the stage gates", {QStringLiteral("-set"), QStringLiteral("baselineuri=None")}, false,
         "Pending"},
        {"status only reads", {QStringLiteral("-status")}, false, "Staging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        // Starts out Idle so that the service's own recovery at its start finds nothing to close.
        // "Staging" is written only after the first tick, and with 1440 minutes to the next one,
        // the change seen later comes from the command.
        host.seedRecords(records("Idle"));
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        const EmulatorStops stops {emulator};
        QProcess service;
        if (c.serviceRuns) {
            service.setProcessEnvironment(host.env());
            service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
            ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
            ASSERT_TRUE(e2e::waitFor(
                [&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                kavtest::kEventBoundMs));
        }
        // Left by a run that has ended.
        host.seedRecords(records("Staging"));
        // Makes sure the seeded state is still there just before the command; otherwise the result
        // could not be put down to it.
        ASSERT_EQ(settings(host, "RequestStatus"), QStringLiteral("Staging"));

        const e2e::RunResult r = host.run(c.args, 30000);
        ASSERT_TRUE(r.finished);
        // The status command is left out because it may rightly report the stage as in progress.
        if (QLatin1String(c.after) != QLatin1String("Staging")) {
            EXPECT_FALSE(r.out.contains("Staging is in progress")) << r.out.constData();
        }
        EXPECT_EQ(settings(host, "RequestStatus"), QLatin1String(c.after)) << r.out.constData();
        if (c.serviceRuns) {
            ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
            EXPECT_TRUE(service.waitForFinished(kavtest::kEventBoundMs));
        }
    }
}

// An install the queued deploy left "Installing" while the controller's
// queue cannot be read (update mode 1): whose install it is cannot be told,
// so it is left for a run that reads the queue, as it is with the queue read
// and the queued deploy in progress (mode 85).
TEST(Recovery, AnInstallIsLeftAloneWhileTheUpdateModeIsUnknown)
{
    // The controller answers with status 200 but a body that is no JSON, so the request itself
    // succeeds and the queue still cannot be read.
    const QByteArray unreadable = R"({"redfish": {"faults": [{"kind": "reply", "method": "GET",
      "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand", "status": 200, "body": "<p>{down}</p>", "count": -1}]}})";
    const QByteArray inProgress = R"({"redfish": {"updateTaskQueue": [{"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip",
      "State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "ResultLog": "!KAV!"}]}})";
    const struct
    {
        const char* what;
        QByteArray state;
        bool service;
        // The number the agent must log as its detected update mode, which shows that the row
        // reached the intended situation.
        int mode;
    } cases[] = {
        {"queue unreadable, the clear-staging command", unreadable, false, 1},
        {"queue unreadable, the service's start", unreadable, true, 1},
        {"queued deploy in progress, the clear-staging command", inProgress, false, 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        QByteArray seeded = records("Installing");
        // Both replacements do nothing, without an error, if the text is not found. The second
        // closes the settings and adds the queue's record behind them; the brace left over from
        // the seed then closes the whole document.
        seeded.replace(R"("EnableKeloQueuedUpdates": false)", R"("EnableKeloQueuedUpdates": true)");
        seeded.replace(R"("MessageID": ""})",
                       R"("MessageID": "KeloQueuedUpdateInProgress"},)"
                       R"( "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}]})");
        host.seedRecords(seeded);
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator, c.state, {QStringLiteral("--redfish-no-auth")}));
        const EmulatorStops stops {emulator};
        if (c.service) {
            QProcess service;
            service.setProcessEnvironment(host.env());
            service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
            ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
            const bool ticked = e2e::waitFor(
                [&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                kavtest::kEventBoundMs);
            ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
            ASSERT_TRUE(service.waitForFinished(kavtest::kEventBoundMs));
            ASSERT_TRUE(ticked);
        } else {
            const e2e::RunResult r = host.run({QStringLiteral("-clearstaging")}, 30000);
            ASSERT_TRUE(r.finished);
        }
        // The full stop after the number keeps mode 1 from matching a longer number that begins
        // with 1.
        EXPECT_TRUE(host.logs().contains("Mode of update is detected as " + QByteArray::number(c.mode) + "."));
        // Status and message id must both be as seeded; a recovery would have left InstallFailed
        // and RecoveryDeployFailed, as in the service start test.
        EXPECT_EQ(settings(host, "RequestStatus"), QStringLiteral("Installing"));
        EXPECT_EQ(settings(host, "MessageID"), QStringLiteral("KeloQueuedUpdateInProgress"));
    }
}

} // namespace
