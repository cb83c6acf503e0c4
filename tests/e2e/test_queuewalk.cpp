// What the built kav tells the controller and the user about a queue walk
// that did not go as planned: an item it could not read leaves the walk open
// for the next tick, an archive it refuses fails its item with a message id
// and the refusal, and the reset advice names a command the agent takes.
#include "kavhost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <signal.h>

namespace {

using e2e::KavHost;

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
const char* const kStaging = "/var/tmp/kav/stagingdirectory";

// A driver bundle the fake esxcli accepts.
QByteArray driverArchive(const KavHost& host)
{
    return kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                             host.root().path(QStringLiteral("/scratch")));
}

// The same bundle stored without compression by the zip tool, with one byte
// of the bundle entry's data flipped: the entry fails its CRC.
QByteArray crcDamagedArchive(const KavHost& host)
{
    const QString dir = host.root().path(QStringLiteral("/scratch/stored"));
    const QByteArray bundle = "the driver bundle's own bytes";
    EXPECT_TRUE(host.root().writeFile(QStringLiteral("/scratch/stored/b.zip"), bundle));
    EXPECT_TRUE(host.root().writeFile(QStringLiteral("/scratch/stored/metadata.zip"), "m"));
    const QString archive = dir + QStringLiteral("/drv.zip");
    QProcess zip;
    zip.setWorkingDirectory(dir);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q0X"), archive, QStringLiteral("b.zip"), QStringLiteral("metadata.zip")});
    EXPECT_TRUE(zip.waitForFinished(30000) && zip.exitCode() == 0) << zip.readAllStandardError().constData();
    QByteArray bytes = kavtest::readFile(archive);
    const int at = bytes.indexOf(bundle);
    EXPECT_GE(at, 0) << "the entry is stored as it is";
    if (at >= 0)
        bytes[at + 4] = static_cast<char>(bytes.at(at + 4) ^ 0x20);
    return bytes;
}

const QByteArray kInstallItem =
    R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
        "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})";

class QueueWalk : public ::testing::Test
{
protected:
    // The host booted an hour ago and stays so: with the fake's default
    // uptime the boot instant moves with the clock, and two runs a few
    // seconds apart on a loaded machine would find a reboot between them.
    void SetUp() override
    {
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/boottime"),
                                          QByteArray::number(QDateTime::currentSecsSinceEpoch() - 3600)));
    }
    void TearDown() override { stop(); }
    void stop() { e2e::stopEmulator(emulator); }
    // The agent's records: the requestor in the request state given, the
    // service mode and reboot action given, one queue item.
    void seed(const char* mode, const char* action, const char* requestor = "OS Administrator",
              const char* requestStatus = "Idle")
    {
        host.seedRecords(QByteArray(R"({
 "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": ")") + mode + R"(",
             "OperationRequestor": ")" + requestor + R"(", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
             "LastBootUptime": "", "IsSelfUpdate": false, "SelfUpdateStatus": "None", "Verify": "noVerify"},
 "settings": {"RequestStatus": ")" + requestStatus + R"(", "OperationMode": "Online", "MessageID": "",
              "EnableKeloQueuedUpdates": true, "UriBaseline": "None",
              "RebootOptions": {"Action": ")" + action + R"(", "DelaySeconds": 60, "RebootMessage": "m"}},
 "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}]}})");
    }
    // The controller with this queue item, drv.zip in its repository holding
    // the archive given, and the scripted faults (JSON array text without
    // brackets).
    bool start(const QByteArray& item, const QByteArray& archive, const QByteArray& faults = QByteArray())
    {
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "faults": [)" + faults + R"(],
  "updateTaskQueue": [)" + item + "]}}";
        return host.startEmulator(emulator, state,
                                  {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog()});
    }
    // Before the next row of a table: the controller stopped, its log, the
    // recorded esxcli calls and the agent's logs gone.
    void restart()
    {
        stop();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).removeRecursively();
    }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    QList<QJsonObject> redfishRequests() const { return e2e::redfishRequests(redfishLog()); }
    // The bodies of the PATCHes of item 1.
    QList<QJsonObject> itemWrites() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& entry : redfishRequests())
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
                && entry.value(QStringLiteral("uri")).toString() == kQueue + QStringLiteral("/1"))
                out << entry.value(QStringLiteral("body")).toObject();
        return out;
    }
    // "State/MessageId" of each PATCH of item 1.
    QStringList itemOutcomes() const
    {
        QStringList out;
        for (const QJsonObject& body : itemWrites())
            out << body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                    + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
        return out;
    }
    // The statuses the controller answered the reads of item 1 with.
    QList<int> itemReads() const
    {
        QList<int> out;
        for (const QJsonObject& entry : redfishRequests())
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("GET")
                && entry.value(QStringLiteral("uri")).toString() == kQueue + QStringLiteral("/1"))
                out << entry.value(QStringLiteral("status")).toInt();
        return out;
    }
    QString messageId() const
    {
        return host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("MessageID")).toString();
    }
    int installs() const
    {
        int n = 0;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            n += call.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
        return n;
    }
    // The agent's logs with each record on one line: the logger cuts a long
    // record into lines of its fixed width.
    QByteArray logRecords() const
    {
        QByteArray out;
        for (const QByteArray& line : host.logs().split('\n'))
            out += line.isEmpty() ? QByteArray("\n") : line;
        return out;
    }
    // One tick of the service: "kav /svc" runs its first tick at once and is
    // stopped once the tick has ended.
    bool tick()
    {
        const QByteArray end = "PollingIntervalInMinutes=";
        const int before = host.logs().count(end);
        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        if (!service.waitForStarted(kavtest::kStartBoundMs)) {
            ADD_FAILURE() << "the service did not start";
            return false;
        }
        const bool ended = kavtest::awaitEvent([&] { return host.logs().count(end) > before; }, "the tick to end");
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        if (!kavtest::awaitEnd(service, "the service to end on SIGUSR1"))
            return false;
        return ended && service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0;
    }
    // A fake esxcli that installs at once.
    void esxcliInstalls() const
    {
        host.tools().answer(QStringLiteral("esxcli"),
                            "Installation Result\n   Message: Operation finished successfully.\n"
                            "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n",
                            0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
    }

    KavHost host;
    QProcess emulator;
};

// Item 1 cannot be read during a tick (the controller busy, or a reply that
// is no JSON): the walk is not closed as completed, the log names the item,
// and the next tick installs it.
TEST_F(QueueWalk, AnItemThatCannotBeReadLeavesTheWalkToTheNextTick)
{
    ASSERT_TRUE(host.cryptoOk());
    esxcliInstalls();
    const QByteArray item1 = R"("method": "GET", "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/1", "exact": true)";
    const struct
    {
        const char* what;
        QByteArray fault; // answers every read of item 1 in the first tick
        int status;
    } cases[] = {
        // Each read is tried three times.
        {"503 while the controller is busy", R"({"kind": "status", "status": 503, "count": 3, )" + item1 + "}", 503},
        {"a reply that is no JSON", R"({"kind": "reply", "status": 200, "body": "{\"Id\": \"1\", \"State\": ", "count": 1, )"
             + item1 + "}",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed("autodeploy", "IfNeeded");
        ASSERT_TRUE(start(kInstallItem, driverArchive(host), c.fault));

        ASSERT_TRUE(tick());
        const QList<int> reads = itemReads();
        ASSERT_FALSE(reads.isEmpty()) << "the tick read item 1";
        for (int status : reads)
            ASSERT_EQ(status, c.status) << "every read of item 1 in the first tick met the fault";
        EXPECT_TRUE(itemWrites().isEmpty());
        EXPECT_EQ(installs(), 0);
        EXPECT_EQ(messageId(), QString()) << "the walk's outcome is not written: the seed's stays";
        const QByteArray logs = logRecords();
        EXPECT_TRUE(logs.contains("The Kelo task queue item " + kQueue.toUtf8() + "/1 could not be read"))
            << logs.right(4000).constData();
        EXPECT_FALSE(logs.contains("Component state Unknown is unknown")) << logs.right(4000).constData();

        ASSERT_TRUE(tick());
        EXPECT_EQ(installs(), 1);
        EXPECT_EQ(itemOutcomes(), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
        EXPECT_EQ(messageId(), QStringLiteral("KeloQueuedUpdateCompleted"));
    }
}

// An archive that cannot be unpacked (no zip at all, an entry that leads out
// of its folder, an entry whose data are damaged) is refused, nothing is
// written outside the staging folder, and the item fails with a message id
// and the refusal or the failed entry with its cause in its log.
TEST_F(QueueWalk, ARefusedArchiveFailsItsItemWithItsReason)
{
    ASSERT_TRUE(host.cryptoOk());
    esxcliInstalls();
    // The same length, so the archive stays whole: the entry climbs three
    // folders up from the extraction folder, out of the staging folder.
    QByteArray hostile = kavtest::zipBytes({{QStringLiteral("aa/bb/cc/evil.txt"), "x"}},
                                           host.root().path(QStringLiteral("/scratch")));
    ASSERT_GT(hostile.replace("aa/bb/cc/evil.txt", "../../../evil.txt").count("../../../evil.txt"), 0);
    const struct
    {
        const char* what;
        QByteArray archive;
        QByteArray refusal; // in the item's ResultLog
    } cases[] = {
        {"plain text", "this is no archive\n", "Unable to open the zip file "},
        {"an entry leading out", hostile, "Refusing the entry ../../../evil.txt of "},
        // Unpacked and undone: the entry and the check that failed follow the unzip's failure.
        {"a bundle entry failing its CRC", crcDamagedArchive(host),
         "/drv: the entry b.zip: CRC mismatch (its data do not match the CRC the archive records)"},
    };
    const QStringList escapes {QStringLiteral("/var/tmp/kav/stagingdirectory/evil.txt"),
                               QStringLiteral("/var/tmp/kav/evil.txt"), QStringLiteral("/var/tmp/evil.txt")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed("ondemand", "IfNeeded");
        ASSERT_TRUE(start(kInstallItem, c.archive));

        const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(installs(), 0);
        const QList<QJsonObject> writes = itemWrites();
        ASSERT_EQ(writes.size(), 2) << r.out.constData();
        const QJsonObject outcome = writes.last();
        EXPECT_EQ(outcome.value(QStringLiteral("State")).toString(), QStringLiteral("Exception"));
        EXPECT_EQ(outcome.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString(),
                  QStringLiteral("UpdateFailed"));
        const QString resultLog = outcome.value(QStringLiteral("ResultLog")).toString();
        EXPECT_TRUE(resultLog.contains(QString::fromUtf8(c.refusal))) << resultLog.toStdString();
        EXPECT_TRUE(resultLog.contains(QStringLiteral("drv.zip"))) << resultLog.toStdString();
        EXPECT_TRUE(r.out.contains("Component (drv.zip) deployment completed with (UpdateFailed)")) << r.out.constData();
        for (const QString& escape : escapes)
            EXPECT_FALSE(QFileInfo::exists(host.root().path(escape))) << escape.toStdString();
        // Neither the download nor anything unpacked from it is left.
        const QStringList left = kavtest::treeOf(host.root().path(QLatin1String(kStaging)));
        EXPECT_EQ(left, QStringList({QStringLiteral(".kav-staging")})) << left.join(QLatin1Char(' ')).toStdString();
    }
}

// The reset advice of a deploy that may not reboot, and of a manager's reset
// that could not be honoured, names a command line: the built kav takes it
// and carries out the queue's reset as far as the request allows.
TEST_F(QueueWalk, TheResetAdviceNamesACommandTheAgentAccepts)
{
    ASSERT_TRUE(host.cryptoOk());
    const struct
    {
        const char* what;
        const char* requestor;
        const char* requestStatus;
        const char* resultWord; // of the queue's one finished item
        bool setAlways;
        QStringList command;
        const char* refusal;
        const char* followedSays; // what the command the advice names does
    } cases[] = {
        {"a deploy after the action is set to Always", "OS Administrator", "Idle", "Success", true,
         {QStringLiteral("-deploy")}, "Reset server request is not processed by KAV", "Processing reset server request"},
        {"a manager's reset in a state it cannot take", "NorvCyndra", "Staged", "SystemResetRequired", false,
         {QStringLiteral("-deployreboot")}, "could not honor the reset server request",
         "could not honor the reset server request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed("ondemand", "IfNeeded", c.requestor, c.requestStatus);
        ASSERT_TRUE(start(R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "nic.bin", "State": "Complete",
                              "UpdatableBy": ["Bmc"], "Result": {"MessageId": "Update.1.0.)"
                              + QByteArray(c.resultWord) + "\"}}",
                          QByteArray()));
        if (c.setAlways) {
            const e2e::RunResult set = host.run({QStringLiteral("-set"), QStringLiteral("action=Always")});
            ASSERT_TRUE(set.finished);
            ASSERT_EQ(set.exitCode, 0) << set.out.constData();
        }

        const e2e::RunResult deploy = host.run(c.command);
        ASSERT_TRUE(deploy.finished);
        ASSERT_TRUE(deploy.out.contains(c.refusal)) << deploy.out.constData();
        const QRegularExpressionMatch advice =
            QRegularExpression(QStringLiteral("or issue kav (.+?) command")).match(QString::fromUtf8(deploy.out));
        ASSERT_TRUE(advice.hasMatch()) << deploy.out.constData();

        const QStringList named = advice.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const std::string shown = "kav " + named.join(QLatin1Char(' ')).toStdString();
        const e2e::RunResult followed = host.run(named);
        ASSERT_TRUE(followed.finished);
        EXPECT_FALSE(followed.out.contains("Command or parameter(s) is invalid or out-of-range"))
            << shown << ":\n" << followed.out.constData();
        EXPECT_TRUE(followed.out.contains(c.followedSays)) << shown << ":\n" << followed.out.constData();
    }
}

} // namespace
