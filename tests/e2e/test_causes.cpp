// What the built kav says when a run fails is the cause it met: a record the
// controller sent that its check refuses names the record and the member, a
// record the controller answered for without content (404, 204) names the
// record and that answer, a configure run that finds no task says which
// record held none, a host without the channel driver says so, and only a
// channel that refuses the login gets the text about the higher security
// modes. The
// high-security offline deploy exits 0 once every listed component was
// deployed and says which one was missing otherwise; the on-demand
// verification says what its stop of the service found.
#include <QJsonArray>

#include "kavhost.h"

namespace {

using e2e::KavHost;
using e2e::RunResult;

const QByteArray kCommunication = "Communication to Kelo failed.";
const QByteArray kNoDriver = "Kelo Channel Interface Driver is not installed; KAV cannot function with out Kelo "
                             "Channel Interface Driver\n";

QJsonObject leastRecords()
{
    const QJsonObject section = QJsonDocument::fromJson(kavtest::agentSection(R"({
  "norvkav": {"ServiceState": "Stopped", "Mode": "OnDemand"},
  "settings": {"EnableKeloQueuedUpdates": false, "MessageID": ""}
})")).object();
    return section.value(QStringLiteral("records")).toObject();
}

// The agent's records as the emulator serves them, with one member of a
// record dropped or replaced (the seeding helper only lays members over).
void seedChanged(const KavHost& host, const QString& record, const QString& member, const QJsonValue& value)
{
    QJsonObject records = leastRecords();
    QJsonObject changed = records.value(record).toObject();
    if (value.isUndefined())
        changed.remove(member);
    else
        changed.insert(member, value);
    records.insert(record, changed);
    const QJsonObject section {{QStringLiteral("registered"), true}, {QStringLiteral("records"), records}};
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/controller/agent.json"), QJsonDocument(section).toJson()));
}

TEST(Causes, ARefusedReadNamesTheRecordAndMemberOrTheMissingDriver)
{
    enum Controller { Answers, RefusesTheLogin, NoDriver };
    const QByteArray settings = "The record /redfish/v1/systems/1/norvkav/settings/ on Kelo cannot be used: ";
    const QByteArray managerTasks = "The record /redfish/v1/systems/1/norvserversettings/tasksettings/ on Kelo cannot "
                                    "be used: ";
    const QByteArray ownTasks = "The record /redfish/v1/systems/1/norvkav/tasksettings/ on Kelo ";
    // Every attempt of the first read of Settings (three) answered 404.
    const QByteArray settingsGone = R"("faults": [{"kind": "status", "status": 404, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/settings/", "count": 3}])";
    const QStringList configure = {"-configure", "options=bios_settings"};
    const struct
    {
        const char* what;
        const char* record;
        const char* member;
        QJsonValue value; // undefined: the member is dropped
        Controller controller;
        QStringList args;
        QByteArray out; // on the console
        QByteArray redfish = QByteArray(); // more of the controller's "redfish" state
        bool offline = false;              // QUELVAX=1
        bool advice = false;               // the credentials advice is the answer
    } rows[] = {
        {"Settings without its request state", "settings", "RequestStatus", QJsonValue(QJsonValue::Undefined), Answers,
         {"-status"}, settings + "the member \"RequestStatus\" is missing or of the wrong kind.\n"},
        {"Settings with a request state the check refuses", "settings", "RequestStatus", QStringLiteral("Sleeping"),
         Answers, {"-status"}, settings + "the member \"RequestStatus\" holds a value that is not allowed.\n"},
        {"the own record without its mode", "norvkav", "Mode", QJsonValue(QJsonValue::Undefined), Answers,
         {"-status"},
         "The record /redfish/v1/systems/1/norvkav/ on Kelo cannot be used: the member \"Mode\" is missing or of the "
         "wrong kind.\n"},
        {"no channel driver on the host", "settings", "MessageID", QString(), NoDriver, {"-status"}, kNoDriver},
        {"a channel that answers and refuses the login", "settings", "MessageID", QString(), RefusesTheLogin,
         {"-stage", "kelousername=admin", "kelopassword=Pw-2kq"},
         kCommunication + " If Kelo is configured in any of the higher security modes, then use kav -set "
                          "kelousername=<username> kelopassword=<password> to set the Kelo credentials.\n"},
        // The manager's task settings without their list, the agent's copy
        // never written (204): the configure run names both.
        {"-configure, the manager's task settings without their list", "qxtasksettings", "@odata.type",
         QStringLiteral("#KAVTaskSettings.v2_4_0.KAVTaskSettings"), Answers, configure,
         ownTasks + "cannot be used: Kelo holds no content for it (HTTP status 204). " + managerTasks
             + "the member \"TaskSettings\" is missing or of the wrong kind.\n",
         QByteArray(), true},
        // As a registration leaves the agent's copy, the manager's record
        // never written: the run had nothing to do and said nothing.
        {"-configure, the agent's task list empty", "tasksettings", "TaskSettings", QJsonArray(), Answers, configure,
         managerTasks + "Kelo holds no content for it (HTTP status 204).\n" + ownTasks
             + "holds no task in its \"TaskSettings\" list; nothing was configured.\n",
         QByteArray(), true},
        {"-configure stage, the agent's task list empty", "tasksettings", "TaskSettings", QJsonArray(), Answers,
         {"-configure", "stage"},
         managerTasks + "Kelo holds no content for it (HTTP status 204).\n" + ownTasks
             + "holds no task with a \"SourceUri\" in its \"TaskSettings\" list.\nStaging for configuration "
               "operation failed. The discovered floppy path is incorrect\n",
         QByteArray(), true},
        {"-status, Settings answered 404 on every attempt", "settings", "MessageID", QString(), Answers, {"-status"},
         settings + "Kelo does not hold it (HTTP status 404).\n", settingsGone},
        {"-set, Settings answered 404 on every attempt", "settings", "MessageID", QString(), Answers,
         {"-set", "pollingintervalinminutes=30"}, settings + "Kelo does not hold it (HTTP status 404).\n",
         settingsGone},
        // An answer that refuses the access is the login's concern.
        {"-status, Settings answered 401 on every attempt", "settings", "MessageID", QString(), Answers, {"-status"},
         kCommunication + " If Kelo is configured",
         R"("faults": [{"kind": "unauthorized", "method": "GET", "pathPrefix": "/redfish/v1/systems/1/norvkav/settings/",
             "count": -1}])",
         false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        seedChanged(host, QLatin1String(r.record), QLatin1String(r.member), r.value);
        QProcess emulator;
        // Without the emulator no driver node is there at all.
        if (r.controller != NoDriver) {
            ASSERT_TRUE(host.startEmulator(emulator, r.controller == RefusesTheLogin
                                                         ? R"({"redfish": {"accounts": {"operator": "other"}}})"
                                                         : r.redfish.isEmpty() ? QByteArray()
                                                                               : "{\"redfish\": {" + r.redfish + "}}"));
        }
        if (r.offline)
            host.env().insert(QStringLiteral("QUELVAX"), QStringLiteral("1"));
        const RunResult run = host.run(r.args, 20000);
        emulator.terminate();
        emulator.waitForFinished(5000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.contains(r.out)) << run.out.constData();
        if (r.controller != RefusesTheLogin && !r.advice) {
            EXPECT_FALSE(run.out.contains(kCommunication)) << run.out.constData();
        }
    }
}

// The install set on a virtual floppy, the components in the offline boot
// image, and kav run in the offline environment or outside it.
class OfflineDeploy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.cryptoOk());
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/media/usb0")));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/mounts"),
                                          "/dev/sdb1 on " + QFile::encodeName(host.root().path(QStringLiteral("/media/usb0")))
                                              + " type vfat (rw,usb)\n"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/media/usb0/installset.json"), R"({"Sequence": [
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "fw.zip", "ExecutionParameters": "-f"},
  {"UpdatableBy": ["Uefi"], "Command": "ApplyUpdate", "Filename": "uefi.zip", "ExecutionParameters": ""},
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "drv.zip", "ExecutionParameters": ""}]})"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/fw.zip"), "firmware"));
    }
    RunResult deploy(bool offline)
    {
        if (offline)
            host.env().insert(QStringLiteral("QUELVAX"), QStringLiteral("1"));
        else
            host.env().remove(QStringLiteral("QUELVAX"));
        return host.run({QStringLiteral("-deploy"), QStringLiteral("offlinehighsecurity")}, 20000);
    }
    KavHost host;
};

TEST_F(OfflineDeploy, ExitsZeroOnlyWhenEveryListedComponentWasDeployed)
{
    RunResult run = deploy(true);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("Component drv.zip do not exist in the staging directory\n")) << run.out.constData();
    EXPECT_FALSE(run.out.contains("fw.zip")) << run.out.constData();
    EXPECT_TRUE(host.logs().contains("Deploying component (fw.zip) with parameters (-f)"));

    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/drv.zip"), "driver"));
    run = deploy(true);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_FALSE(run.out.contains("do not exist")) << run.out.constData();
    EXPECT_TRUE(host.logs().contains("Deploying component (drv.zip) with parameters ()"));
}

TEST_F(OfflineDeploy, RefusedOnTheConsoleOutsideTheOfflineEnvironment)
{
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/drv.zip"), "driver"));
    const RunResult run = deploy(false);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.endsWith("This command is not supported; it is supported only in offline mode\n"))
        << run.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/fw.zip"))));
}

// The on-demand verification stops and unregisters the service it set up:
// with that service not running, the run says so and claims no stop request.
TEST(Causes, VerifyOnDemandSaysWhatTheStopFound)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(R"({
  "norvkav": {"ServiceState": "Stopped", "Mode": "OnDemand", "Verify": "autoVerify", "IsSelfUpdate": false,
              "SelfUpdateStatus": "None", "KAVCompName": "", "NORVDAKPID": 0,
              "LastBootUptime": "20200101000000"},
  "settings": {"RequestStatus": "InstalledPendingReboot", "EnableKeloQueuedUpdates": false, "MessageID": "",
               "SaveLogs": false, "UriBaselineVersion": "", "DirectDeploy": false, "IgnoreWarnings": false},
  "systeminventory": {"HasFailedDependencies": false}
})");
    for (const char* script : {"/etc/init.d/kavd", "/usr/lib/systemd/scripts/kavd"})
        ASSERT_TRUE(host.root().writeFile(QLatin1String(script), "#!/bin/sh\n"));
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const RunResult run = host.run({QStringLiteral("-verify")}, 30000);
    emulator.terminate();
    emulator.waitForFinished(5000);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.out.startsWith("Stopping and deregistering the service used for autoverification\n"
                                   "KAV is not running as a service\n"
                                   "Service deregistration successful\n"))
        << run.out.constData();
    EXPECT_FALSE(run.out.contains("accepted the stop request")) << run.out.constData();
}

} // namespace
