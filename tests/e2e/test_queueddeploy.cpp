// The built kav's controller-queued deploy with reboot against the emulated
// controller: a driver the agent installs through the fake esxcli, then a
// server reset it carries out through the reboot request; both items'
// outcomes reach the controller and the command exits 0.
#include "kavhost.h"

#include <QDateTime>
#include <QJsonArray>

#include <signal.h>

#include <ostream>

namespace {

using e2e::KavHost;

// "State/MessageId" of each PATCH of the item, from the Redfish log.
QStringList writes(const QString& logFile, const QString& uri)
{
    QStringList out;
    for (const QByteArray& line : kavtest::readFile(logFile).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("method")).toString() != QLatin1String("PATCH")
            || entry.value(QStringLiteral("uri")).toString() != uri)
            continue;
        const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
        out << body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
    }
    return out;
}

TEST(QueuedDeploy, TheBuiltAgentInstallsAQueuedDriverAndResetsTheServer)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    const QByteArray archive = kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                                                 host.root().path(QStringLiteral("/scratch")));
    const QString queue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
    // The queue is one of the agent's records; its items are the controller's resources.
    host.seedRecords(R"({
 "norvkav": {"OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
             "Mode": "ondemand", "LastBootUptime": "", "IsSelfUpdate": false},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60}},
 "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"},
                                 {"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/2"}]}})");
    const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0",
                           "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [
   {"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
    "Component": "/redfish/v1/UpdateService/ComponentRepository/7"},
   {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]}]}})";
    const QString redfishLog = host.root().path(QStringLiteral("/controller/redfish.log"));
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator, state,
                                   {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog}));

    const e2e::RunResult r = host.run({QStringLiteral("-deployreboot")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Component (drv.zip) deployment completed with (Success)")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Processing reset server request")) << r.out.constData();

    EXPECT_EQ(writes(redfishLog, queue + QStringLiteral("/1")),
              QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
    EXPECT_EQ(writes(redfishLog, queue + QStringLiteral("/2")),
              QStringList({QStringLiteral("InProgress/"), QStringLiteral("InProgress/")}));
    int installs = 0;
    int reboots = 0;
    for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli"))) {
        installs += call.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
        reboots += call.mid(0, 3) == QStringList({QStringLiteral("system"), QStringLiteral("shutdown"), QStringLiteral("reboot")});
    }
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(reboots, 1);
    const QJsonObject own = host.records().value(QStringLiteral("norvkav")).toObject();
    EXPECT_FALSE(own.value(QStringLiteral("LastBootUptime")).toString().isEmpty()) << "recorded before the reset";
    EXPECT_EQ(host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("MessageID")).toString(),
              QStringLiteral("KeloQueuedUpdateCompleted"));

    emulator.terminate();
    emulator.waitForFinished(5000);
}

// --- the walk over several runs ---

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");

class QueuedRuns : public ::testing::Test
{
protected:
    // The host booted an hour ago and stays so until boot(): with the fake's
    // default uptime the boot instant moves with the clock, and ticks some
    // seconds apart on a loaded machine found a reboot between them.
    void SetUp() override
    {
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/boottime"),
                                          QByteArray::number(QDateTime::currentSecsSinceEpoch() - 3600)));
    }
    void TearDown() override
    {
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
    // The agent's records: the host's administrator in the mode given, the
    // reboot options' action given, the queue's item URIs 1..items.
    void seed(const char* mode, const char* action, int items, const char* requestor = "OS Administrator",
              const char* requestStatus = "Idle")
    {
        QByteArray members;
        for (int i = 1; i <= items; ++i)
            members += (i > 1 ? ", " : "") + QByteArray(R"({"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/)")
                + QByteArray::number(i) + "\"}";
        host.seedRecords(QByteArray(R"({
 "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": ")") + mode + R"(",
             "OperationRequestor": ")" + requestor + R"(", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
             "LastBootUptime": "", "IsSelfUpdate": false, "SelfUpdateStatus": "None", "Verify": "noVerify"},
 "settings": {"RequestStatus": ")" + requestStatus + R"(", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": ")" + action + R"(", "DelaySeconds": 60, "RebootMessage": "m"}},
 "updatetaskqueue": {"Members": [)" + members + "]}}");
    }
    // The controller with these queue items (JSON array text without
    // brackets), the driver drv.zip in its repository and scripted changes.
    bool start(const QByteArray& items, const QByteArray& changes = QByteArray())
    {
        const QByteArray archive = kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                                                     host.root().path(QStringLiteral("/scratch")));
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "changes": [)" + changes + R"(],
  "updateTaskQueue": [)" + items + "]}}";
        return host.startEmulator(emulator, state, {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog()});
    }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    // Before the next case of a table: the controller stopped, its log and
    // the recorded esxcli calls gone.
    void restart()
    {
        emulator.terminate();
        emulator.waitForFinished(5000);
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
    }
    // A fresh controller whose queue holds one Pending install of drv.zip
    // for the agent, and a fake esxcli that installs it in the seconds given.
    bool queueOneInstall(double installSeconds)
    {
        restart();
        seed("autodeploy", "IfNeeded", 1);
        if (!start(R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
                       "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})"))
            return false;
        host.tools().answer(QStringLiteral("esxcli"),
                            "Installation Result\n   Message: Operation finished successfully.\n"
                            "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n",
                            0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}, QByteArray(),
                            installSeconds);
        return true;
    }

    // "kav /svc" on this host; true once it runs.
    bool startService(QProcess& service)
    {
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        return service.waitForStarted(kavtest::kStartBoundMs);
    }
    // One tick of the service: "kav /svc" runs its first tick at once and is
    // stopped once the tick has ended.
    bool tick()
    {
        const QByteArray end = "PollingIntervalInMinutes=";
        const int before = host.logs().count(end);
        QProcess service;
        if (!startService(service))
            return false;
        const bool ended = kavtest::awaitEvent([&] { return host.logs().count(end) > before; }, "the tick to end");
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        if (!service.waitForFinished(kavtest::kEventBoundMs)) {
            ADD_FAILURE() << "the service did not end on SIGUSR1";
            service.kill();
            service.waitForFinished(kavtest::kEventBoundMs);
            return false;
        }
        return ended && service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0;
    }
    // The host booted again, later than the boot the agent last read.
    void boot() { ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/boottime"), QByteArray::number(QDateTime::currentSecsSinceEpoch() - 10))); }

    int esxcli(const char* a, const char* b, const char* c) const
    {
        int n = 0;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            n += call.mid(0, 3) == QStringList({QLatin1String(a), QLatin1String(b), QLatin1String(c)});
        return n;
    }
    // "METHOD uri" of each request in the Redfish log that is no read.
    QStringList writeRequests() const
    {
        QStringList out;
        for (const QByteArray& line : kavtest::readFile(redfishLog()).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            const QString method = entry.value(QStringLiteral("method")).toString();
            if (!method.isEmpty() && method != QLatin1String("GET"))
                out << method + QLatin1Char(' ') + entry.value(QStringLiteral("uri")).toString();
        }
        return out;
    }
    int reboots() const { return esxcli("system", "shutdown", "reboot"); }
    int installs() const { return esxcli("software", "vib", "install"); }
    QJsonObject settings() const { return host.records().value(QStringLiteral("settings")).toObject(); }
    QStringList itemWrites(int item) const { return writes(redfishLog(), kQueue + QLatin1Char('/') + QString::number(item)); }
    int modeTicks(int mode) const { return host.logs().count("Mode of update is detected as " + QByteArray::number(mode) + "."); }

    KavHost host;
    QProcess emulator;
};

// A finished queue with the administrator's "Always": one reset for the
// walk however many ticks come before the boot; the first tick after the
// boot closes the walk, and later ticks have nothing to do.
TEST_F(QueuedRuns, AFinishedWalkAsksForOneResetAndClosesAfterTheBoot)
{
    ASSERT_TRUE(host.cryptoOk());
    seed("autodeployreboot", "Always", 2);
    ASSERT_TRUE(start(R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "nic.bin", "State": "Complete", "UpdatableBy": ["Bmc"],
                          "Result": {"MessageId": "Update.1.0.Success"}},
                         {"Id": "2", "Command": "ApplyUpdate", "Filename": "bmc.bin", "State": "Complete", "UpdatableBy": ["Bmc"],
                          "Result": {"MessageId": "Update.1.0.Success"}})"));
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tick());
        EXPECT_EQ(reboots(), 1);
        EXPECT_EQ(settings().value(QStringLiteral("MessageID")).toString(), QStringLiteral("KeloQueuedUpdateRebootRequired"));
    }
    EXPECT_EQ(modeTicks(84), 3);
    EXPECT_TRUE(host.logs().contains("The server reset is already requested, KAV waits for the server to reboot"));

    boot();
    ASSERT_TRUE(tick());
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(settings().value(QStringLiteral("MessageID")).toString(), QStringLiteral("KeloQueuedUpdateCompleted"));
    EXPECT_EQ(settings().value(QStringLiteral("RebootOptions")).toObject(),
              QJsonObject({{QStringLiteral("Action"), QStringLiteral("IfNeeded")}, {QStringLiteral("DelaySeconds"), 60},
                           {QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server")}}));
    ASSERT_TRUE(tick());
    EXPECT_EQ(modeTicks(86), 1);
    EXPECT_EQ(reboots(), 1);
    EXPECT_TRUE(itemWrites(1).isEmpty());
    EXPECT_TRUE(itemWrites(2).isEmpty());
}

// A reset item of the agent ends the walk: the install after it waits until
// the host has rebooted; a tick before the boot asks for no second reset.
TEST_F(QueuedRuns, AResetItemEndsTheWalkAndTheNextItemFollowsTheBoot)
{
    ASSERT_TRUE(host.cryptoOk());
    seed("autodeployreboot", "IfNeeded", 2);
    ASSERT_TRUE(start(R"({"Id": "1", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]},
                         {"Id": "2", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
                          "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})"));
    ASSERT_TRUE(tick());
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(installs(), 0);
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("InProgress/")}));
    EXPECT_TRUE(itemWrites(2).isEmpty());

    ASSERT_TRUE(tick());
    EXPECT_EQ(modeTicks(85), 1);
    EXPECT_EQ(reboots(), 1) << "the reset asked for is still to come";
    EXPECT_EQ(installs(), 0);

    boot();
    ASSERT_TRUE(tick());
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(installs(), 1);
    EXPECT_EQ(itemWrites(1).last(), QStringLiteral("Complete/Success"));
    EXPECT_EQ(itemWrites(2), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
    EXPECT_EQ(settings().value(QStringLiteral("MessageID")).toString(), QStringLiteral("KeloQueuedUpdateCompleted"));
}

// A deploy that ends while it sleeps in a wait item leaves the item
// InProgress; the next run carries the wait out again and closes it, instead
// of waiting the hour for an item only the agent can finish.
TEST_F(QueuedRuns, AnInterruptedWaitItemIsCarriedOutAgain)
{
    ASSERT_TRUE(host.cryptoOk());
    seed("autodeploy", "IfNeeded", 2);
    // 60 s, 6 s at the tests' time scale.
    ASSERT_TRUE(start(R"({"Id": "1", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 60},
                         {"Id": "2", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 0})"));
    QProcess deploy;
    deploy.setProcessEnvironment(host.env());
    deploy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    deploy.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-deploy")});
    ASSERT_TRUE(deploy.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(e2e::waitFor([this] { return !itemWrites(1).isEmpty(); }, kavtest::kEventBoundMs));
    deploy.kill();
    ASSERT_TRUE(deploy.waitForFinished(kavtest::kEventBoundMs));
    ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(tick());
    EXPECT_EQ(modeTicks(85), 1);
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
    EXPECT_EQ(itemWrites(2), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
    EXPECT_FALSE(host.logs().contains("not completed within one hour timeout period"));
    EXPECT_GE(clock.elapsed(), 6000) << "the whole wait again: when it began is not recorded";
}

// A deploy or tick ended (SIGTERM or SIGKILL) while the fake esxcli still
// installs an item: the installer goes on, and the next tick neither fails
// the item nor clears the staging folder it installs from. Once it has ended,
// a later tick recovers the item as one cut short.
TEST_F(QueuedRuns, AnInstallThatOutlivesItsRunIsLeftToFinish)
{
    ASSERT_TRUE(host.cryptoOk());
    const QString folder = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    const struct
    {
        const char* what;
        bool service;
        int signal;
    } cases[] = {
        {"a deploy ended by SIGTERM", false, SIGTERM},
        {"a deploy killed", false, SIGKILL},
        {"a tick killed", true, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Installing outlasts the runs and the tick (real seconds: the fake's
        // sleep is not scaled); the test ends the install once the tick has
        // left it alone.
        ASSERT_TRUE(queueOneInstall(120));

        QProcess run;
        run.setProcessEnvironment(host.env());
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(QStringLiteral(KAV_PROGRAM), {c.service ? QStringLiteral("/svc") : QStringLiteral("-deploy")});
        ASSERT_TRUE(run.waitForStarted(kavtest::kStartBoundMs));
        ASSERT_TRUE(e2e::waitFor([&] { return installs() == 1; }, kavtest::kEventBoundMs));
        // Ended only once the run has recorded the installer it launched:
        // that record is what makes it one the next tick leaves to finish.
        const QString launched = host.root().path(QStringLiteral("/var/tmp/kav/queuedinstall.pid"));
        ASSERT_TRUE(e2e::waitFor(
            [&] {
                const qint64 pid = e2e::processWithArgument(folder);
                return pid > 0 && kavtest::readFile(launched).startsWith(QByteArray::number(pid) + ' ');
            },
            kavtest::kEventBoundMs))
            << "the run records the installer it launched";
        const e2e::EndsProcess installer {folder, e2e::processWithArgument(folder)};
        ASSERT_GT(installer.pid, 0);
        ::kill(static_cast<pid_t>(run.processId()), c.signal);
        ASSERT_TRUE(run.waitForFinished(kavtest::kEventBoundMs));
        ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
        const QStringList staged = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        ASSERT_TRUE(staged.contains(QStringLiteral("drv.zip"))) << staged.join(QLatin1Char(' ')).toStdString();

        ASSERT_TRUE(tick());
        ASSERT_EQ(e2e::processWithArgument(folder), installer.pid) << "the install ended before the tick was over";
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), staged);
        EXPECT_EQ(installs(), 1);

        ::kill(static_cast<pid_t>(installer.pid), SIGKILL);
        ASSERT_TRUE(e2e::waitFor([&] { return e2e::processWithArgument(folder) == 0; }, kavtest::kEventBoundMs));
        ASSERT_TRUE(tick());
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Exception/UpdateFailed")}));
        EXPECT_EQ(installs(), 1);
    }
}

// On a host without the kernel's process table a tick killed while the fake
// esxcli installs an item leaves a record of the install (its pid, program
// and time, without an error): the next tick of the same boot leaves the
// item to the live install, also where the host's process list cannot tell
// (it fails, or has no line for that pid); a list naming another program at
// that pid rules the record out, and after a boot the record never matches,
// even where a process of that pid and program runs: the item is recovered.
TEST_F(QueuedRuns, WithoutTheProcessTableAnInstallOfThisBootIsLeftToFinish)
{
    ASSERT_TRUE(host.cryptoOk());
    host.env().insert(QStringLiteral("KAV_HIDE_PROCESS_TABLE"), QStringLiteral("1"));
    const QString folder = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    const QString record = host.root().path(QStringLiteral("/var/tmp/kav/queuedinstall.pid"));
    const QString unlisted = host.root().path(QStringLiteral("/fake/ps.unlisted"));
    const QStringList recovered {QStringLiteral("InProgress/"), QStringLiteral("Exception/UpdateFailed")};
    // The host's process list as the next tick reads it.
    enum PsList { Lists, Fails, HasNoLine, NamesAnother };
    const struct
    {
        const char* what;
        bool booted;
        PsList ps;
        QStringList writes;
    } cases[] = {
        {"the same boot", false, Lists, {QStringLiteral("InProgress/")}},
        {"the same boot, ps exits 1", false, Fails, {QStringLiteral("InProgress/")}},
        {"the same boot, ps has no line for the install", false, HasNoLine, {QStringLiteral("InProgress/")}},
        {"the same boot, ps names another program at its pid", false, NamesAnother, recovered},
        {"after a boot", true, Lists, recovered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(host.root().path(QStringLiteral("/fake/boottime")));
        QFile::remove(record);
        QFile::remove(unlisted);
        host.tools().forget(QStringLiteral("ps"));
        // Installing outlasts the test's runs; the install is ended at the row's end.
        ASSERT_TRUE(queueOneInstall(120));

        QProcess run;
        ASSERT_TRUE(startService(run));
        ASSERT_TRUE(e2e::waitFor([&] { return installs() == 1; }, kavtest::kEventBoundMs));
        QList<QByteArray> fields;
        EXPECT_TRUE(e2e::waitFor([&] { return (fields = kavtest::readFile(record).trimmed().split(' ')).size() == 4; },
                                 kavtest::kEventBoundMs))
            << "the install was not recorded: " << kavtest::readFile(record).constData();
        const qint64 recordedBy = QDateTime::currentMSecsSinceEpoch();
        const e2e::EndsProcess installer {folder, e2e::processWithArgument(folder)};
        ASSERT_GT(installer.pid, 0);
        EXPECT_EQ(fields.value(0).toLongLong(), installer.pid);
        EXPECT_EQ(fields.value(1), "0") << "no start time on such a host";
        EXPECT_EQ(fields.value(3), "esxcli");
        ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
        ASSERT_TRUE(run.waitForFinished(kavtest::kEventBoundMs));
        EXPECT_FALSE(host.logs().contains("Could not record the launched process"));
        ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));

        if (c.booted) {
            // The host booted after the launch: a boot instant a few seconds
            // after it, and now at least a second later (an uptime to read).
            const qint64 bootSeconds = recordedBy / 1000 + 4;
            ASSERT_TRUE(e2e::waitFor([&] { return QDateTime::currentSecsSinceEpoch() > bootSeconds + 1; }, 10000));
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/boottime"), QByteArray::number(bootSeconds)));
        }
        const QByteArray pid = QByteArray::number(installer.pid);
        if (c.ps == Fails)
            host.tools().answer(QStringLiteral("ps"), QByteArray(), 1);
        else if (c.ps == HasNoLine)
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/ps.unlisted"), pid + '\n'));
        else if (c.ps == NamesAnother)
            host.tools().answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n" + pid.rightJustified(7, ' ')
                                                          + " ?        00:00:00 sshd\n");
        const auto stillRunning = [&] { return host.logs().count("A component installation that KAV started is still running"); };
        const int stillRunningBefore = stillRunning();
        ASSERT_TRUE(tick());
        ASSERT_EQ(e2e::processWithArgument(folder), installer.pid) << "the install ended before the tick was over";
        EXPECT_EQ(itemWrites(1), c.writes);
        const bool leftToFinish = c.writes.size() == 1;
        EXPECT_EQ(stillRunning() > stillRunningBefore, leftToFinish) << host.logs().constData();
        EXPECT_EQ(host.logs().contains("Process " + pid + " runs sshd, not the launched esxcli"), c.ps == NamesAnother);
        EXPECT_EQ(installs(), 1);
    }
}

// An item of the controller that ends Expired while the agent waits for it
// is a failure: the agent's reset after it is cancelled, not carried out.
TEST_F(QueuedRuns, AControllerItemThatExpiresWhileWaitedForFailsTheWalk)
{
    ASSERT_TRUE(host.cryptoOk());
    seed("ondemand", "IfNeeded", 2);
    ASSERT_TRUE(start(R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "nic.bin", "State": "Pending", "UpdatableBy": ["Bmc"]},
                         {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
                      R"({"kind": "merge", "method": "GET", "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/1", "after": 1,
                          "target": "/redfish/v1/UpdateService/UpdateTaskQueue/1", "document": {"State": "Expired"}})"));
    const e2e::RunResult r = host.run({QStringLiteral("-deployreboot")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Component [nic.bin] deployment completed")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Skipping Reset server request as there are component failures")) << r.out.constData();
    EXPECT_EQ(itemWrites(2), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Canceled/UpdateCancelled")}));
    EXPECT_EQ(reboots(), 0);
}

// The service stopped at the real time scale while the walk waits (a Wait
// item, an item of the controller or one that answers 404, a reset waiting
// for the manager's state): by the stop command (SIGUSR1), a service manager
// (SIGTERM), a terminal (SIGINT) or a hangup (SIGHUP). It ends within seconds
// as it does between ticks ("Stopped", no pid file), the item it waited in
// keeps the state it had (the agent's own InProgress with the marker, for the
// next run to carry out again), and nothing after it is carried out: neither
// the reset item after it nor the walk's close ("MessageID", the reset at the
// end).
TEST_F(QueuedRuns, AStopEndsTheWalksWaitsAndWritesNoOutcome)
{
    ASSERT_TRUE(host.cryptoOk());
    const QStringList takenOver {QStringLiteral("InProgress/")};
    const struct
    {
        const char* what;
        int signal;
        const char* requestor;
        const char* requestStatus;
        QByteArray items; // the queue names items 1 and 2; an item left out answers 404
        const char* waiting; // the log line that shows the wait has begun
        QStringList firstWrites;
        const char* messageId;
        bool installLaunched = false; // the stop follows the install's launch, not a log line
    } cases[] = {
        {"a Wait item, SIGTERM", SIGTERM, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 600},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "waiting for 600 number of seconds", takenOver, "KeloQueuedUpdateInProgress"},
        {"a Wait item, SIGUSR1", SIGUSR1, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 600},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "waiting for 600 number of seconds", takenOver, "KeloQueuedUpdateInProgress"},
        {"a Wait item, SIGHUP", SIGHUP, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 600},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "waiting for 600 number of seconds", takenOver, "KeloQueuedUpdateInProgress"},
        {"a Wait item an earlier run left InProgress, SIGINT", SIGINT, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "Wait", "State": "InProgress", "ResultLog": "!KAV!", "UpdatableBy": ["RuntimeAgent"],
             "WaitTimeInSeconds": 600},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "waiting for 600 number of seconds", {}, ""},
        {"a queue member that answers 404, SIGTERM", SIGTERM, "OS Administrator", "Idle",
         R"({"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "Wait for the component to be updated", {}, ""},
        {"an item the controller carries out, SIGINT", SIGINT, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "nic.bin", "State": "Pending", "UpdatableBy": ["Bmc"]},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "Wait for the component nic.bin to be updated", {}, ""},
        {"a reset that waits for the manager's state, SIGUSR1", SIGUSR1, "NorvCyndra", "Staged",
         R"({"Id": "1", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]},
            {"Id": "2", "Command": "Wait", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "WaitTimeInSeconds": 0})",
         "KAV will Wait for 30 seconds", takenOver, ""},
        // Installing is no wait: the install ends and its outcome is written,
        // but no item after it is begun. (A stop before its launch starts
        // none, see AStopBeforeTheLaunchStartsNoInstall.)
        {"an install, SIGTERM", SIGTERM, "OS Administrator", "Idle",
         R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
             "Component": "/redfish/v1/UpdateService/ComponentRepository/7"},
            {"Id": "2", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})",
         "Deploying component (drv.zip)", {QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")},
         "KeloQueuedUpdateInProgress", true},
    };
    // 5 s of installing (real seconds: the fake's sleep is not scaled).
    host.tools().answer(QStringLiteral("esxcli"),
                        "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n"
                        "   VIBs Installed: Kelo_bootbank_drv_1.0\n",
                        0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}, QByteArray(), 5);
    host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed("autodeployreboot", "IfNeeded", 2, c.requestor, c.requestStatus);
        ASSERT_TRUE(start(c.items));
        const int before = host.logs().count(c.waiting);
        const QByteArray refused = "could not honor the reset server request";
        const int refusedBefore = host.logs().count(refused);

        QProcess service;
        ASSERT_TRUE(startService(service));
        // The tick's start at the real time scale takes a few seconds more.
        if (!kavtest::awaitEvent([&] { return c.installLaunched ? installs() > 0 : host.logs().count(c.waiting) > before; },
                                 "the walk to begin its wait", kavtest::kRunBoundMs)) {
            service.kill();
            service.waitForFinished(kavtest::kEventBoundMs);
            return;
        }

        ::kill(static_cast<pid_t>(service.processId()), c.signal);
        // Far below any of the waits (30 s for the manager, 30 s polls for an
        // hour, 600 s), with room for the sanitizers and the install's 5 s.
        if (!kavtest::awaitEnd(service, "the service to end on the stop, not to go on waiting", 30000))
            continue;
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0);
        EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
        EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
        EXPECT_EQ(itemWrites(1), c.firstWrites);
        EXPECT_TRUE(itemWrites(2).isEmpty());
        EXPECT_EQ(reboots(), 0);
        EXPECT_EQ(settings().value(QStringLiteral("MessageID")).toString(), QString::fromLatin1(c.messageId));
        EXPECT_EQ(host.logs().count(refused), refusedBefore);
    }
}

// The service stopped at the real time scale before the install of an item
// it has taken over is launched, by a service manager (SIGTERM) or a hangup
// (SIGHUP): while it downloads the archive (a real one, large enough that
// its download takes seconds), or while esxcli verifies the bundle of the
// agent's own newer component. The download ends at its next chunk and its
// partial file goes; nothing is verified or installed after the stop, what
// was fetched or unpacked goes, the agent's self-update flag stays unset;
// the item keeps the take-over's InProgress with the marker (no outcome of
// this run) and the service ends within seconds as on any stop.
struct LaunchStop
{
    const char* name;
    int signal;
    bool duringVerification; // else during the download
};

void PrintTo(const LaunchStop& row, std::ostream* os)
{
    *os << row.name;
}

class QueuedLaunchStops : public QueuedRuns, public ::testing::WithParamInterface<LaunchStop>
{
};

TEST_P(QueuedLaunchStops, AStopBeforeTheLaunchStartsNoInstall)
{
    ASSERT_TRUE(host.cryptoOk());
    const LaunchStop row = GetParam();
    QByteArray driverFile;
    const QString archive = host.root().path(QStringLiteral("/scratch/drv.zip"));
    if (row.duringVerification) {
        driverFile = R"({"base64": ")"
            + kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                                host.root().path(QStringLiteral("/scratch")))
                  .toBase64()
            + R"("})";
        // Verifying takes 3 s (real seconds: the fake's sleep is not scaled).
        host.tools().answer(QStringLiteral("esxcli"), QByteArray(), 0,
                            {QStringLiteral("software"), QStringLiteral("sources"), QStringLiteral("vib")}, QByteArray(), 3);
    } else {
        // Stored, not compressed: the archive is as large as its filler, a
        // sparse file, so that only the archive takes room on the disk, and
        // only until the controller has read it.
        const qint64 fillerBytes = 160LL << 20;
        const QString scratch = host.root().path(QStringLiteral("/scratch/large"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/scratch/large/b.zip"), "bundle"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/scratch/large/metadata.zip"), "m"));
        {
            QFile filler(scratch + QStringLiteral("/filler.bin"));
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly) && filler.resize(fillerBytes));
        }
        QProcess zip;
        zip.setWorkingDirectory(scratch);
        zip.start(QStringLiteral("zip"), {QStringLiteral("-0qX"), archive, QStringLiteral("b.zip"), QStringLiteral("metadata.zip"),
                                          QStringLiteral("filler.bin")});
        ASSERT_TRUE(zip.waitForFinished(kavtest::kRunBoundMs) && zip.exitCode() == 0) << zip.readAllStandardError().constData();
        ASSERT_TRUE(QFile::remove(scratch + QStringLiteral("/filler.bin")));
        ASSERT_GT(QFileInfo(archive).size(), fillerBytes);
        driverFile = R"({"path": "/scratch/drv.zip"})";
    }
    seed("autodeploy", "IfNeeded", 1);
    // The agent's own component, newer than the agent, for the verification.
    const QByteArray component = row.duringVerification ? R"("Name": "Updexa Tools", "Version": "2019.04.00")"
                                                        : R"("Name": "Driver", "Version": "1.0")";
    const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": )" + driverFile + R"(}},
 "redfish": {
  "componentRepository": [{"Id": "7", )" + component + R"(, "Filename": "drv.zip", "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [{"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
                       "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"}]}})";
    ASSERT_TRUE(host.startEmulator(emulator, state, {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog()}));
    host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("1"));
    const QString staging = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    const auto downloaded = [&] {
        for (const QFileInfo& f : QDir(staging).entryInfoList(QDir::Files | QDir::Hidden))
            if (f.fileName().startsWith(QLatin1String("drv.zip")))
                return f.size();
        return qint64(0);
    };

    QProcess service;
    ASSERT_TRUE(startService(service));
    if (row.duringVerification) {
        ASSERT_TRUE(kavtest::awaitEvent([&] { return esxcli("software", "sources", "vib") > 0; },
                                        "esxcli to verify the bundle", kavtest::kRunBoundMs));
    } else {
        ASSERT_TRUE(kavtest::awaitEvent([&] { return host.logs().contains("Downloading component drv.zip to staging directory"); },
                                        "the download to begin", kavtest::kRunBoundMs));
        // Twice the run's bound: under a sanitizer on a loaded machine the
        // first chunk came after more than a minute, and eight such cases at
        // once took up to 140 s each.
        ASSERT_TRUE(kavtest::awaitEvent([&] { return downloaded() > 0; }, "the download's first bytes in the staging folder",
                                        2 * kavtest::kRunBoundMs));
        // The controller holds the file from its first chunk on.
        EXPECT_TRUE(QFile::remove(archive));
    }
    ::kill(static_cast<pid_t>(service.processId()), row.signal);
    // Left to finish, the download would take seconds more; the pause after
    // the tick takes one cycle (5 s), the verification 3 s. Room for the
    // sanitizers.
    ASSERT_TRUE(kavtest::awaitEnd(service, "the service to end on the stop, not to go on to the install", 15000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
    EXPECT_FALSE(QFileInfo::exists(host.pidFile()));

    const QByteArray logs = host.logs();
    EXPECT_EQ(logs.contains("Downloading component drv.zip to staging directory successful"), row.duringVerification)
        << "the download ends at the stop";
    EXPECT_EQ(logs.contains("The download of component drv.zip is stopped: the service is stopping"), !row.duringVerification);
    EXPECT_TRUE(logs.contains("The service is stopping: the component drv.zip is not installed"));
    EXPECT_EQ(logs.contains("Self Update is detected"), row.duringVerification);
    EXPECT_EQ(installs(), 0);
    EXPECT_EQ(esxcli("software", "sources", "vib"), row.duringVerification ? 1 : 0);
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
    EXPECT_EQ(settings().value(QStringLiteral("MessageID")).toString(), QStringLiteral("KeloQueuedUpdateInProgress"));
    EXPECT_FALSE(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("IsSelfUpdate")).toBool(true));
    QStringList left = QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    left.removeAll(QStringLiteral(".kav-staging"));
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rows, QueuedLaunchStops,
                         ::testing::Values(LaunchStop {"DuringTheDownload_SIGTERM", SIGTERM, false},
                                           LaunchStop {"DuringTheDownload_SIGHUP", SIGHUP, false},
                                           LaunchStop {"DuringTheVerification_SIGTERM", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<LaunchStop>& info) { return std::string(info.param.name); });

// A stage or deploy asked to simulate is refused before anything is
// written: the queued install stays Pending, nothing is downloaded into or
// cleared from the staging folder, esxcli is never called. The same set-up
// without the word installs, so the refusal is what kept it from doing so.
TEST_F(QueuedRuns, ASimulatedStageOrDeployDoesNothing)
{
    ASSERT_TRUE(host.cryptoOk());
    const QString folder = QStringLiteral("/var/tmp/kav/stagingdirectory");
    ASSERT_TRUE(host.root().mkdir(folder, 0700));
    ASSERT_TRUE(host.root().writeFile(folder + QStringLiteral("/earlier.vib"), "earlier\n"));
    const QStringList folderBefore = kavtest::treeOf(host.root().path(folder));
    const struct
    {
        QStringList args;
        const char* line;
    } cases[] = {
        {{QStringLiteral("-deploy"), QStringLiteral("simulate")}, "A simulated deploy is not supported: nothing was done."},
        {{QStringLiteral("-DEPLOY"), QStringLiteral("noautoverify"), QStringLiteral("SIMULATE")},
         "A simulated deploy is not supported: nothing was done."},
        {{QStringLiteral("-stage"), QStringLiteral("simulate")}, "A simulated stage is not supported: nothing was done."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        ASSERT_TRUE(queueOneInstall(0));
        const QByteArray recordsBefore = QJsonDocument(host.records()).toJson();
        const e2e::RunResult r = host.run(c.args, 60000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_TRUE(r.out.contains(c.line)) << r.out.constData();
        EXPECT_TRUE(host.tools().calls(QStringLiteral("esxcli")).isEmpty());
        EXPECT_EQ(writeRequests(), QStringList());
        EXPECT_EQ(QJsonDocument(host.records()).toJson().toStdString(), recordsBefore.toStdString());
        EXPECT_EQ(kavtest::treeOf(host.root().path(folder)), folderBefore);
    }

    ASSERT_TRUE(queueOneInstall(0));
    const e2e::RunResult r = host.run({QStringLiteral("-deploy")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(installs(), 1);
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
}

} // namespace
