// The built kav's controller-queued deploy with reboot against the emulated
// controller: a driver the agent installs through the fake esxcli, then a
// server reset it carries out through the reboot request; both items'
// outcomes reach the controller and the command exits 0.
#include "kavhost.h"

#include <QJsonArray>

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

} // namespace
