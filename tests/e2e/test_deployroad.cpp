// The deploy and activate commands of the built kav against the emulated
// controller and the fake update manager: a staged baseline deployed to
// "InstalledPendingReboot" with its results file, then activated; the
// deploy-with-reboot of a request that waits for its reboot (the reboot
// only); the refusal while an update manager runs.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "bundlesigner.h"
#include "kavhost.h"

namespace {

// The controller answers the expanded task-queue read with a 200 reply that
// is no JSON record: the update mode cannot be determined. Production mode:
// requests need no session, and the channel takes a run without a login.
const QByteArray kState = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true}, "redfish": {"faults": [{"kind": "reply", "method": "GET",
  "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand", "status": 200, "body": "<p>{down}</p>", "count": -1}]}})";

QByteArray records(const char* state, const QString& lastBoot = QString())
{
    QByteArray json = R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": false,
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "LastBootUptime": "@BOOT"},
  "settings": {"RequestStatus": "@STATE", "MessageID": "", "EnableKeloQueuedUpdates": true, "UriBaseline": "None",
               "UriBaselineVersion": "B1", "OperationMode": "Online", "DirectDeploy": false, "IgnoreWarnings": false,
               "TpmByPassFlag": false, "SaveLogs": false, "WaitTimeInSeconds": 0,
               "RebootOptions": {"Action": "Always", "DelaySeconds": 60, "RebootMessage": "now \"really\" $now"}},
  "systeminventory": {"HasFailedDependencies": false, "FirmwareComponentCount": 1, "SoftwareAndDriverComponentCount": 0,
                      "ComponentInventory": [{"ComponentFileName": "fw.zip", "DeploymentResult": ""}]},
  "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/updateService/updatetaskqueue/1/"}]}
})";
    return json.replace("@STATE", state).replace("@BOOT", lastBoot.toUtf8());
}

const QByteArray kPlan = R"({"Deploy": {"exit": 1, "installDetails": "<r><NodeReturnCode>1</NodeReturnCode><ComponentResults><Component><ComponentName>fw.zip</ComponentName><IsComponentSuccess>1</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component></ComponentResults></r>"}})";

class DeployRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.cryptoOk());
        // The update manager's input file is encrypted under a key from the random device.
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/dev")));
        ASSERT_EQ(::symlink("/dev/urandom", QFile::encodeName(host.root().path(QStringLiteral("/dev/urandom"))).constData()), 0);
        layOutStaging();
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/dak.json"), kPlan));
        ASSERT_TRUE(host.startEmulator(emulator, kState, {QStringLiteral("--redfish-no-auth")}));
    }
    // The staging directory as a stage leaves it: the fake update manager
    // (debranded build) with its companions, signed, and one component.
    void layOutStaging()
    {
        const QString staging = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        QDir(staging).removeRecursively();
        for (const char* dir : {"/var/tmp/kav", "/var/tmp/kav/stagingdirectory", "/var/tmp/kav/stagingdirectory/x64",
                                "/var/tmp/kav/stagingdirectory/x64/rest"})
            ASSERT_TRUE(host.root().mkdir(QLatin1String(dir), 0700));
        const QString program = staging + QStringLiteral("/x64/dak_bin_x64");
        ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_FAKEDAK), program));
        ::chmod(QFile::encodeName(program).constData(), 0700);
        for (const char* f : {"x64/kelocfg", "x64/libkelocfg64.so", "x64/dak_service_x64", "x64/gatherlogs.sh",
                              "x64/dak_drop_table_x64", "x64/dak_migration_x64", "gatherlogs.sh",
                              "x64/rest/kelorest", "x64/rest/kelorest_knal.so", "x64/rest/redfish.conf",
                              "dak810_b42.txt", "fw.zip"})
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/") + QLatin1String(f), "x\n"));
        // Signed as the stage left it, with the test key this build trusts.
        ASSERT_TRUE(kavtest::BundleTree(staging).signAggregatedList());
    }
    void TearDown() override
    {
        emulator.terminate();
        emulator.waitForFinished(5000);
    }

    QString setting(const char* name) const
    {
        return host.records().value(QStringLiteral("settings")).toObject().value(QLatin1String(name)).toString();
    }
    QList<QStringList> reboots() const
    {
        QList<QStringList> out;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            if (call.value(1) == QLatin1String("shutdown"))
                out << call;
        return out;
    }
    int dakRuns() const
    {
        return kavtest::readFile(host.root().path(QStringLiteral("/fake/dak.calls"))).count('\n');
    }

    // The killed deploy's road; on a host without the process table (hidden)
    // the record names the manager without a start time.
    void killedDeployLeavesItsUpdateManagerToFinish(bool hidden)
    {
        // The manager takes its key, then works 12 s before it reports.
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/dak.json"), QByteArray(kPlan).replace(
            R"("exit": 1,)", R"("exit": 1, "steps": [{}], "stepMs": 12000,)")));
        host.seedRecords(records("Staged"));
        const QString program = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/x64/dak_bin_x64"));
        const QString component = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/fw.zip"));
        const QDir progress(host.root().path(QStringLiteral("/var/log/dak")));
        const auto recoveries = [&] { return host.logs().count("was left by a KAV process that has ended"); };
        const int recoveriesBefore = recoveries();
        QProcess deploy;
        deploy.setProcessEnvironment(host.env());
        deploy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        deploy.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-deploy")});
        ASSERT_TRUE(deploy.waitForStarted(kavtest::kStartBoundMs));
        // Its first progress file: the manager has its key and works.
        ASSERT_TRUE(e2e::waitFor(
            [&] { return !progress.entryList({QStringLiteral("DAK_Execution_Details*.xml")}, QDir::Files).isEmpty(); },
            kavtest::kEventBoundMs));
        const e2e::EndsProcess manager {program, e2e::processWithArgument(program)};
        ASSERT_GT(manager.pid, 0);
        deploy.kill();
        ASSERT_TRUE(deploy.waitForFinished(5000));
        ASSERT_EQ(setting("RequestStatus"), QStringLiteral("Installing"));
        const QByteArray record = kavtest::readFile(host.root().path(QStringLiteral("/var/tmp/kav/updatemanager.pid")));
        const QList<QByteArray> fields = record.trimmed().split(' ');
        EXPECT_EQ(fields.size(), 4) << "pid, start time, time of launch, program: " << record.constData();
        EXPECT_EQ(fields.value(0).toLongLong(), manager.pid);
        EXPECT_EQ(fields.value(1) == "0", hidden) << "a start time only where the kernel gives one";
        EXPECT_EQ(fields.value(3), "dak_bin_x64");
        EXPECT_FALSE(host.logs().contains("Could not record the launched process"));

        // The controller's queue is readable again (no queued updates): the
        // update mode is known, so the recovery is not held back by it.
        const QString messageId = setting("MessageID");
        QJsonObject held = host.records();
        QJsonObject settings = held.value(QStringLiteral("settings")).toObject();
        settings.insert(QStringLiteral("EnableKeloQueuedUpdates"), false);
        held.insert(QStringLiteral("settings"), settings);
        emulator.terminate();
        ASSERT_TRUE(emulator.waitForFinished(5000));
        host.seedRecords(QJsonDocument(held).toJson());
        ASSERT_TRUE(host.startEmulator(emulator, R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true}})",
                                       {QStringLiteral("--redfish-no-auth")}));

        const e2e::RunResult clear = host.run({QStringLiteral("-clearstaging")}, 30000);
        ASSERT_TRUE(clear.finished);
        EXPECT_TRUE(clear.out.contains("Current deploy status is Installing")) << clear.out.constData();
        const int ticksBefore = e2e::serviceLog(host).count("PollingIntervalInMinutes=60 minutes");
        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        const bool ticked = e2e::waitFor(
            [&] { return e2e::serviceLog(host).count("PollingIntervalInMinutes=60 minutes") > ticksBefore; }, kavtest::kEventBoundMs);
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        ASSERT_TRUE(service.waitForFinished(kavtest::kEventBoundMs));
        ASSERT_TRUE(ticked);
        ASSERT_EQ(e2e::processWithArgument(program), manager.pid) << "the update manager ended before the runs were over";
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Installing"));
        EXPECT_EQ(setting("MessageID"), messageId);
        EXPECT_TRUE(QFileInfo::exists(component));
        EXPECT_EQ(recoveries(), recoveriesBefore);

        ASSERT_TRUE(e2e::waitFor([&] { return e2e::processWithArgument(program) == 0; }, kavtest::kEventBoundMs));
        const e2e::RunResult after = host.run({QStringLiteral("-clearstaging")}, 30000);
        ASSERT_TRUE(after.finished);
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstalledPendingReboot")) << after.out.constData();
        EXPECT_EQ(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("NORVDAKPID")).toInt(-1), 0);
        EXPECT_TRUE(QFileInfo::exists(component));
        EXPECT_EQ(dakRuns(), 1);
    }

    e2e::KavHost host;
    QProcess emulator;
};

TEST_F(DeployRoad, StagedBaselineIsDeployedThenActivated)
{
    host.seedRecords(records("Staged"));
    const e2e::RunResult deploy = host.run({QStringLiteral("-deploy")}, 30000);
    ASSERT_TRUE(deploy.finished);
    EXPECT_EQ(deploy.exitCode, 0) << deploy.out.constData();
    EXPECT_TRUE(host.logs().contains("Mode of update is detected as 1."));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
    EXPECT_EQ(dakRuns(), 1);
    EXPECT_FALSE(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("LastBootUptime"))
                     .toString().isEmpty());
    const QString results = host.root().path(QStringLiteral("/var/tmp/kav/logs/kav_deploy_results.txt"));
    EXPECT_TRUE(kavtest::readFile(results).contains("Deploy:InstalledPendingReboot"));
    EXPECT_TRUE(deploy.out.contains("For more details use kav -status command or review " + QFile::encodeName(results)));
    EXPECT_TRUE(reboots().isEmpty());

    const e2e::RunResult activate = host.run({QStringLiteral("-activate"), QStringLiteral("force")}, 30000);
    ASSERT_TRUE(activate.finished);
    EXPECT_EQ(activate.exitCode, 0) << activate.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Activating"));
    ASSERT_EQ(reboots().size(), 1);
    EXPECT_EQ(reboots().first(), (QStringList {"system", "shutdown", "reboot", "-d", "60", "-r", "now \"really\" $now"}));
}

// The staging directory is named by the records: the deploy checks the
// update manager's files right before it launches anything from there, and a
// tree that fails the check is never run (neither the program nor the staged
// log script).
TEST_F(DeployRoad, UpdateManagerIsCheckedWhereItIsLaunched)
{
    const QString staging = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    const QString ran = host.root().path(QStringLiteral("/ran"));
    const QByteArray script = "#!/bin/sh\necho \"$0\" >>" + QFile::encodeName(ran) + "\nexit 0\n";
    auto put = [](const QString& path, const QByteArray& content) {
        QFile::remove(path);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size()
               && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    auto plant = [&](const QString& relative) { return put(staging + QLatin1Char('/') + relative, script); };
    const struct
    {
        const char* what;
        std::function<bool()> change;
    } cases[] = {
        {"an unsigned tree",
         [&] {
             return QFile::remove(staging + QStringLiteral("/dak_aggr_linux64.hash"))
                    && QFile::remove(staging + QStringLiteral("/dak_aggr_linux64.compsig")) && plant("gatherlogs.sh");
         }},
        {"the program replaced after the signing", [&] { return plant("x64/dak_bin_x64"); }},
        {"an older build's program beside the newer build's signed list",
         [&] {
             return QFile::remove(staging + QStringLiteral("/dak810_b42.txt"))
                    && put(staging + QStringLiteral("/norvdak753_b12.txt"), "build\n")
                    && put(staging + QStringLiteral("/x64/norvdak_service_x64"), "x\n")
                    && plant("x64/norvdak_bin_x64");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        layOutStaging();
        QFile::remove(host.root().path(QStringLiteral("/fake/dak.calls")));
        ASSERT_TRUE(c.change());
        QByteArray seeded = records("Staged");
        seeded.replace("\"SaveLogs\": false", "\"SaveLogs\": true");
        host.seedRecords(seeded);
        auto refusals = [&] { return host.logs().count(":: DAK is not run: "); };
        const int refusalsBefore = refusals();
        const e2e::RunResult run = host.run({QStringLiteral("-deploy")}, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1) << run.out.constData();
        EXPECT_TRUE(run.out.contains("Signature verification of DAK files failed; Deploy Failed")) << run.out.constData();
        EXPECT_FALSE(run.out.contains("Staging Failed")) << "a deploy is no stage";
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_TRUE(setting("MessageID").endsWith(QLatin1String("DAKSecurityVerficationFailed"))) << setting("MessageID").toStdString();
        EXPECT_EQ(dakRuns(), 0);
        EXPECT_FALSE(QFileInfo::exists(ran)) << kavtest::readFile(ran).constData();
        EXPECT_GT(refusals(), refusalsBefore);
        QFile::remove(ran);
    }
}

TEST_F(DeployRoad, DeployRebootOfAnInstalledRequestOnlyReboots)
{
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    host.seedRecords(records("InstalledPendingReboot", now));
    const e2e::RunResult run = host.run({QStringLiteral("-deployreboot")}, 30000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_EQ(dakRuns(), 0);
    EXPECT_EQ(reboots().size(), 1);
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Activating"));

    // DEPLOY in that state is refused and changes nothing.
    host.seedRecords(records("InstalledPendingReboot", now));
    const e2e::RunResult refused = host.run({QStringLiteral("-deploy")}, 30000);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.contains("Current deploy status is InstalledPendingReboot. Deployment not allowed"));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
}

TEST_F(DeployRoad, RunningUpdateManagerRefusesWith49)
{
    host.tools().answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n   4242 ?        00:00:03 dak_service_x64\n");
    host.seedRecords(records("Staged"));
    const e2e::RunResult run = host.run({QStringLiteral("-deploy")}, 30000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("An instance of DAK is already running. Deployment not allowed"));
    EXPECT_EQ(dakRuns(), 0);
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
    const QJsonArray additional =
        host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("AdditionalMessageIDs")).toArray();
    ASSERT_FALSE(additional.isEmpty());
    EXPECT_TRUE(additional.first().toObject().value(QStringLiteral("MessageID")).toString().endsWith(
        QLatin1String("DakRunningInstanceFound")));
}

// A deploy killed while its update manager works: the manager goes on,
// re-parented, and neither the clear-staging command nor the service's start
// takes its install for one cut short (nothing failed, nothing cleared). Once
// it has ended, the next run takes the outcome it reported. So also on a host
// without the kernel's process table, where the launch is recorded (without
// an error) by its pid, program and time.
TEST_F(DeployRoad, AKilledDeployLeavesItsUpdateManagerToFinishAndTakesItsResult)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "a host without the process table" : "a host with the process table");
        if (hidden) {
            host.env().insert(QStringLiteral("KAV_HIDE_PROCESS_TABLE"), QStringLiteral("1"));
            // The first row's run left the controller without the queue's fault.
            emulator.terminate();
            ASSERT_TRUE(emulator.waitForFinished(5000));
            ASSERT_TRUE(host.startEmulator(emulator, kState, {QStringLiteral("--redfish-no-auth")}));
        }
        layOutStaging();
        QFile::remove(host.root().path(QStringLiteral("/fake/dak.calls")));
        QDir(host.root().path(QStringLiteral("/var/log/dak"))).removeRecursively();
        QFile::remove(host.root().path(QStringLiteral("/var/tmp/kav/updatemanager.pid")));
        killedDeployLeavesItsUpdateManagerToFinish(hidden);
    }
}

// A healthy deploy on a host without the kernel's process table records its
// update manager while it runs and logs no error about the record.
TEST_F(DeployRoad, WithoutTheProcessTableAHealthyDeployRecordsItsUpdateManager)
{
    host.env().insert(QStringLiteral("KAV_HIDE_PROCESS_TABLE"), QStringLiteral("1"));
    // The manager works 4 s before it reports: long enough to see its record.
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/dak.json"), QByteArray(kPlan).replace(
        R"("exit": 1,)", R"("exit": 1, "steps": [{}], "stepMs": 4000,)")));
    host.seedRecords(records("Staged").replace(R"("Mode": "autodeploy")", R"("Mode": "ondemand")"));
    const QString record = host.root().path(QStringLiteral("/var/tmp/kav/updatemanager.pid"));
    QProcess deploy;
    deploy.setProcessEnvironment(host.env());
    deploy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    deploy.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-deploy"), QStringLiteral("noautoverify")});
    ASSERT_TRUE(deploy.waitForStarted(kavtest::kStartBoundMs));
    QByteArray seen;
    const bool recorded = e2e::waitFor([&] { return !(seen = kavtest::readFile(record)).isEmpty(); }, kavtest::kEventBoundMs);
    ASSERT_TRUE(deploy.waitForFinished(kavtest::kEventBoundMs));
    EXPECT_EQ(deploy.exitCode(), 0) << deploy.readAllStandardOutput().constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
    EXPECT_FALSE(host.logs().contains("Could not record the launched process")) << host.logs().constData();
    ASSERT_TRUE(recorded) << "no record of the update manager appeared while the deploy ran";
    const QList<QByteArray> fields = seen.trimmed().split(' ');
    ASSERT_EQ(fields.size(), 4) << seen.constData();
    const QJsonObject call = QJsonDocument::fromJson(
        kavtest::readFile(host.root().path(QStringLiteral("/fake/dak.calls"))).split('\n').first()).object();
    EXPECT_EQ(fields.at(0).toLongLong(), call.value(QStringLiteral("pid")).toVariant().toLongLong());
    EXPECT_EQ(fields.at(1), "0") << "no start time on such a host";
    EXPECT_EQ(fields.at(3), "dak_bin_x64");
    EXPECT_FALSE(QFileInfo::exists(record)) << "the deploy saw the manager end";
}

// The agent's own package signed by a signer compiled into the program is
// accepted for the self-update on a host that never made the list of
// imported signers; one of a signer rpm holds but nobody accepted is not.
TEST_F(DeployRoad, SelfUpdateTakesTheCompiledInSignersWithoutTheListFile)
{
    kavtest::RpmWorkshop rpm(host.root().root());
    host.env().insert(QStringLiteral("HOME"), rpm.home());
    host.env().insert(QStringLiteral("GNUPGHOME"), rpm.gnupgHome());
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/built")));
    // The signer keys in rpm's database, as the stage leaves them.
    for (const QString& id : kavtest::RpmWorkshop::acceptedSigners())
        ASSERT_TRUE(rpm.rpm({QStringLiteral("--import"),
                             QStringLiteral(KAV_SOURCE_DIR "/resources/test/norvtools/") + id + QStringLiteral(".pub")}));
    const struct
    {
        const char* what;
        QString signer;
        bool accepted;
    } rows[] = {
        {"a compiled-in signer", kavtest::RpmWorkshop::acceptedSigners().first(), true},
        {"a foreign signer", QStringLiteral("foreign"), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const QString built = rpm.build(host.root().path(QStringLiteral("/built")), QStringLiteral("kavself"), QLatin1String(r.what));
        ASSERT_FALSE(built.isEmpty());
        ASSERT_TRUE(rpm.sign(built, r.signer));
        const QString name = QFileInfo(built).fileName();
        const QString staged = host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/")) + name;
        QFile::remove(staged);
        ASSERT_TRUE(QFile::copy(built, staged));
        ASSERT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/opt/kav/.GPGimportkeys"))));
        host.seedRecords(records("Staged")
                             .replace(R"("SelfUpdateStatus": "None", "IsSelfUpdate": false)",
                                      R"("SelfUpdateStatus": "Pending", "IsSelfUpdate": true)")
                             .replace(R"("KAVCompName": "")", "\"KAVCompName\": \"" + name.toUtf8() + "\""));
        const e2e::RunResult run = host.run({QStringLiteral("-deploy")}, 30000);
        ASSERT_TRUE(run.finished);
        const QJsonObject own = host.records().value(QStringLiteral("norvkav")).toObject();
        if (r.accepted) {
            EXPECT_EQ(run.exitCode, 0) << run.out.constData();
            EXPECT_TRUE(run.out.contains("Another version of KAV is about to get deployed")) << run.out.constData();
            EXPECT_EQ(own.value(QStringLiteral("SelfUpdateStatus")).toString(), QStringLiteral("InProgress"));
            EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
        } else {
            EXPECT_EQ(run.exitCode, 1) << run.out.constData();
            EXPECT_TRUE(run.out.contains("Signature verification of components failed")) << run.out.constData();
            EXPECT_EQ(own.value(QStringLiteral("SelfUpdateStatus")).toString(), QStringLiteral("Pending"));
            EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstallFailed"));
        }
        EXPECT_EQ(dakRuns(), 0);
    }
}

} // namespace

namespace {

// The mode word is matched exactly ("offline" is an online mode), and a
// scheduled request is staged again before its deploy only when its stage is
// to be retried (here the stage cannot run: no baseline is set).
TEST_F(DeployRoad, ModeWordAndTheStageOfAScheduledRequest)
{
    const QByteArray retry = R"("MessageID": "", "AdditionalMessageIDs": [{"MessageID": "KAV.2.4.0.RetryStageAtScheduleTime", "MessageArgs": []}],)";
    const struct
    {
        const char* what;
        const char* state;
        const char* mode;
        QByteArray additional;
        int exitCode;
        const char* shown;
        int dakRuns;
        const char* after;
    } cases[] = {
        {"\"offline\" in small letters is an online mode", "Staged", "offline", QByteArray(), 0, "Deployment successful",
         1, "InstalledPendingReboot"},
        {"\"Offline\" is refused online", "Staged", "Offline", QByteArray(), 1,
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed", 0, "Staged"},
        {"scheduled: deployed as staged", "Scheduled", "Online", QByteArray(), 0, "Deployment successful", 1,
         "InstalledPendingReboot"},
        {"scheduled, stage to be retried: staged first", "Scheduled", "Online", retry, 1,
         "Staging failed; could not proceed to deploy", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray json = records(c.state);
        json.replace(R"("OperationMode": "Online")", QByteArray(R"("OperationMode": ")") + c.mode + '"');
        if (!c.additional.isEmpty())
            json.replace(R"("MessageID": "",)", c.additional);
        host.seedRecords(json);
        QFile::remove(host.root().path(QStringLiteral("/fake/dak.calls")));
        const e2e::RunResult run = host.run({QStringLiteral("-deploy")}, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.constData();
        EXPECT_TRUE(run.out.contains(c.shown)) << run.out.constData();
        EXPECT_EQ(dakRuns(), c.dakRuns);
        if (c.after) {
            EXPECT_EQ(setting("RequestStatus"), QLatin1String(c.after));
        }
    }
}

// On demand, a deploy that needs a reboot registers the service for the
// verification after it, unless the command asked for none.
TEST_F(DeployRoad, NoAutoVerifyDeploysWithoutTheRegistration)
{
    for (const bool noAutoVerify : {false, true}) {
        SCOPED_TRACE(noAutoVerify ? "noautoverify" : "automatic verification");
        host.seedRecords(records("Staged").replace(R"("Mode": "autodeploy")", R"("Mode": "ondemand")"));
        QStringList args {QStringLiteral("-deploy")};
        if (noAutoVerify)
            args << QStringLiteral("noautoverify");
        const e2e::RunResult run = host.run(args, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
        EXPECT_EQ(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("Verify")).toString(),
                  noAutoVerify ? QStringLiteral("noAutoVerify") : QStringLiteral("autoVerify"));
        EXPECT_EQ(run.out.contains("Registering KAV service for autoVerification"), !noAutoVerify) << run.out.constData();
    }
}

// A component missing from the staging directory fails the deploy before the
// update manager runs, unless the deploy is direct (its inventory is not this
// agent's stage).
TEST_F(DeployRoad, MissingComponentFailsAllButADirectDeploy)
{
    ASSERT_TRUE(QFile::remove(host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/fw.zip"))));
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct deploy" : "deploy of this agent's stage");
        QByteArray json = records("Staged");
        if (direct)
            json.replace(R"("DirectDeploy": false)", R"("DirectDeploy": true)");
        host.seedRecords(json);
        QFile::remove(host.root().path(QStringLiteral("/fake/dak.calls")));
        const e2e::RunResult run = host.run({QStringLiteral("-deploy")}, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, direct ? 0 : 1) << run.out.constData();
        EXPECT_EQ(run.out.contains("Deployment failed due to missing DAK files/components in the staging directory"),
                  !direct)
            << run.out.constData();
        EXPECT_EQ(dakRuns(), direct ? 1 : 0);
        EXPECT_EQ(setting("RequestStatus"), direct ? QStringLiteral("InstalledPendingReboot") : QStringLiteral("InstallFailed"));
    }
}

} // namespace
