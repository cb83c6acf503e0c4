// Queue items whose outcome, take-over or expiry the controller refuses for
// a while, through the built kav against the emulator: the walk ends at such
// an item without its close (no "MessageID" of a finished walk, exit 1), no
// other item's work overwrites the outcome kept on the host, every item is
// installed once, the kept outcome is written, and said to be, only once the
// controller takes it, and the service tries a walk left open again on its
// next tick.
#include "kavhost.h"

#include <signal.h>

namespace {

using e2e::KavHost;

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
const QByteArray kInstalled = "Installation Result\n   Message: Operation finished successfully.\n"
                              "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n";
const char* const kKept = "is kept on the host and is written when the controller takes it";
const char* const kWrittenNow =
    "/redfish/v1/UpdateService/UpdateTaskQueue/1 that the controller did not take earlier is written now: Complete "
    "with (Success)";
const char* const kCarriedOutAgain = "it is carried out again";
const char* const kLeftToNextTick = "This tick's work is left to the next tick";

QByteArray install(int id)
{
    return R"({"Id": ")" + QByteArray::number(id)
        + R"(", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
             "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})";
}

// The item's writes (PATCH) answered with the status given, count times,
// after the first skip of them passed.
QByteArray refused(int id, int status, int count, int skip = 0)
{
    return R"({"kind": "status", "status": )" + QByteArray::number(status) + R"(, "method": "PATCH", "pathPrefix": ")"
        + kQueue.toUtf8() + '/' + QByteArray::number(id) + R"(", "exact": true, "count": )" + QByteArray::number(count)
        + R"(, "skip": )" + QByteArray::number(skip) + "}";
}

class KeptOutcome : public ::testing::Test
{
protected:
    void TearDown() override { stopEmulator(); }

    // The host's administrator, the queue's item URIs 1..items.
    void seed(int items, int pollingMinutes = 1440)
    {
        QByteArray members;
        for (int i = 1; i <= items; ++i)
            members += (i > 1 ? ", " : "") + QByteArray(R"({"@odata.id": ")") + kQueue.toUtf8() + '/'
                + QByteArray::number(i) + "\"}";
        host.seedRecords(QByteArray(R"({
 "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": )") + QByteArray::number(pollingMinutes) + R"(,
             "Mode": "autodeploy", "OperationRequestor": "OS Administrator",
             "StagingDirectory": "/var/tmp/kav/stagingdirectory", "LastBootUptime": "", "IsSelfUpdate": false,
             "SelfUpdateStatus": "None", "Verify": "noVerify"},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}},
 "updatetaskqueue": {"Members": [)" + members + "]}}");
    }
    // The controller with these queue items and faults (JSON array texts
    // without brackets), drv.zip in its repository; esxcli installs at once.
    bool start(const QByteArray& items, const QByteArray& faults)
    {
        const QByteArray archive =
            kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                              host.root().path(QStringLiteral("/scratch")));
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "faults": [)" + faults + R"(],
  "updateTaskQueue": [)" + items + "]}}";
        host.tools().answer(QStringLiteral("esxcli"), kInstalled, 0,
                            {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
        return host.startEmulator(emulator, state,
                                  {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog()});
    }
    // Before the next row: the controller stopped, its log, the recorded
    // esxcli calls and the agent's folder gone.
    void restart()
    {
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).removeRecursively();
    }
    void stopEmulator() { e2e::stopEmulator(emulator); }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    QList<QJsonObject> requests() const { return e2e::redfishRequests(redfishLog()); }
    static bool isItemWrite(const QJsonObject& request, int item)
    {
        return request.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
            && request.value(QStringLiteral("uri")).toString() == kQueue + QLatin1Char('/') + QString::number(item);
    }
    static bool taken(const QJsonObject& request)
    {
        const int status = request.value(QStringLiteral("status")).toInt();
        return status >= 200 && status < 300;
    }
    static QString outcome(const QJsonObject& request)
    {
        const QJsonObject body = request.value(QStringLiteral("body")).toObject();
        return body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
            + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
    }
    // "State/MessageId" of each write of the item the controller took.
    QStringList takenWrites(int item) const
    {
        QStringList out;
        for (const QJsonObject& r : requests())
            if (isItemWrite(r, item) && taken(r))
                out << outcome(r);
        return out;
    }
    // Writes that close a walk: a Settings "MessageID" of a finished one.
    static bool closes(const QJsonObject& request)
    {
        const QString id =
            request.value(QStringLiteral("body")).toObject().value(QStringLiteral("MessageID")).toString();
        return request.value(QStringLiteral("method")).toString() != QLatin1String("GET")
            && (id == QLatin1String("KeloQueuedUpdateCompleted") || id == QLatin1String("KeloQueuedUpdateRebootRequired"));
    }
    int closings() const
    {
        int n = 0;
        for (const QJsonObject& r : requests())
            n += closes(r);
        return n;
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
    bool logged(const QByteArray& text) const { return host.logs().replace('\n', "").contains(text); }

    KavHost host;
    QProcess emulator;
};

// Items 1 and 2 install; the controller takes item 1's take-over and refuses
// its next six writes (two runs' worth of tries). Three deploys: the first
// installs item 1 and keeps its outcome; the second tries that outcome again
// and ends there (item 2 is not touched); the third writes it, says so, and
// only then installs item 2 and closes the walk.
TEST_F(KeptOutcome, AnOutcomeTheControllerRefusesHoldsTheWalkUntilItIsTaken)
{
    ASSERT_TRUE(host.cryptoOk());
    restart();
    seed(2);
    ASSERT_TRUE(start(install(1) + ", " + install(2), refused(1, 500, 6, 1)));
    const struct
    {
        const char* what;
        int exitCode;
        int installs;
        QStringList item1; // the writes of item 1 the controller took so far
        QStringList item2;
        int closings;
        const char* says;
    } runs[] = {
        {"the first deploy: item 1 installed, its outcome refused", 1, 1, {QStringLiteral("InProgress/")}, {}, 0, kKept},
        {"the second deploy: the kept outcome refused again", 1, 1, {QStringLiteral("InProgress/")}, {}, 0, kKept},
        {"the third deploy: the kept outcome taken, then item 2", 0, 2,
         {QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")},
         {QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}, 1, kWrittenNow},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, run.exitCode) << r.out.constData();
        EXPECT_EQ(installs(), run.installs) << "item 1 is installed once, item 2 once it may";
        EXPECT_EQ(takenWrites(1), run.item1);
        EXPECT_EQ(takenWrites(2), run.item2);
        EXPECT_EQ(closings(), run.closings) << "the walk is closed only once every outcome is taken";
        EXPECT_TRUE(r.out.contains(run.says)) << r.out.constData();
        EXPECT_FALSE(r.out.contains(kCarriedOutAgain)) << r.out.constData();
        if (run.exitCode != 0) {
            EXPECT_FALSE(r.out.contains("is written now")) << r.out.constData();
        }
    }
    EXPECT_EQ(messageId(), QStringLiteral("KeloQueuedUpdateCompleted"));
}

// The first write of an item refused for each of its tries: its take-over
// (item 2, after item 1 installed) or its expiry (item 1, whose window has
// passed). The deploy ends there without the walk's close and exits 1; the
// next deploy writes the item and goes on as the walk does (past a taken
// over item, not past an expired one) and closes it.
TEST_F(KeptOutcome, AnItemWhoseFirstWriteIsRefusedLeavesTheWalkOpen)
{
    ASSERT_TRUE(host.cryptoOk());
    const QByteArray expired = R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
        "UpdatableBy": ["RuntimeAgent"], "StartAfter": "2001-01-01T00:00:00Z", "Expire": "2001-01-02T00:00:00Z",
        "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})";
    const struct
    {
        const char* what;
        QByteArray items;
        QByteArray fault;
        int item;          // whose write is refused
        const char* says;  // by the first deploy
        int installs;      // by the first deploy
        int installsAfter; // by both (the walk stops at an expired item)
        const char* taken; // the write of the item the second deploy gets taken
    } cases[] = {
        // Each write is tried three times.
        {"the take-over of item 2", install(1) + ", " + install(2), refused(2, 503, 3), 2,
         "/redfish/v1/UpdateService/UpdateTaskQueue/2 was not taken over", 1, 2, "Complete/Success"},
        {"the expiry of item 1", expired + ", " + install(2), refused(1, 503, 3), 1,
         "did not take the outcome Expired of the queue item /redfish/v1/UpdateService/UpdateTaskQueue/1", 0, 0,
         "Expired/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed(2);
        ASSERT_TRUE(start(c.items, c.fault));

        const e2e::RunResult first = host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(first.finished);
        EXPECT_NE(first.exitCode, 0) << first.out.constData();
        EXPECT_TRUE(first.out.contains(c.says)) << first.out.constData();
        EXPECT_TRUE(takenWrites(c.item).isEmpty()) << "every try of the write met the fault";
        EXPECT_EQ(installs(), c.installs);
        EXPECT_EQ(closings(), 0) << "the walk is not closed";
        EXPECT_NE(messageId(), QStringLiteral("KeloQueuedUpdateCompleted"));

        const e2e::RunResult second = host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(second.finished);
        EXPECT_EQ(second.exitCode, 0) << second.out.constData();
        EXPECT_EQ(takenWrites(c.item).value(takenWrites(c.item).size() - 1), QLatin1String(c.taken));
        EXPECT_EQ(installs(), c.installsAfter);
        EXPECT_EQ(closings(), 1);
        EXPECT_EQ(messageId(), QStringLiteral("KeloQueuedUpdateCompleted"));
    }
}

// The same refusals met by the service: the tick that meets one fails and
// the next tick tries again (not a polling interval later, here an hour):
// both items end installed once, and no write closes the walk before item
// 2's outcome is taken.
TEST_F(KeptOutcome, AServiceTriesAWalkLeftOpenAgainOnItsNextTick)
{
    ASSERT_TRUE(host.cryptoOk());
    const struct
    {
        const char* what;
        QByteArray fault;
    } cases[] = {
        {"item 1's outcome refused for two ticks", refused(1, 500, 6, 1)},
        {"item 2's take-over refused for one tick", refused(2, 503, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        seed(2, 60);
        ASSERT_TRUE(start(install(1) + ", " + install(2), c.fault));

        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        const bool done = kavtest::awaitEvent([&] { return takenWrites(2).contains(QStringLiteral("Complete/Success")); },
                                              "item 2's outcome to be taken within the service's next ticks");
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        ASSERT_TRUE(kavtest::awaitEnd(service, "the service to end on SIGUSR1"));
        EXPECT_TRUE(done);
        if (!done)
            continue;

        EXPECT_EQ(installs(), 2);
        EXPECT_EQ(takenWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
        EXPECT_TRUE(logged(kLeftToNextTick));
        EXPECT_FALSE(logged(kCarriedOutAgain));
        bool outcome2 = false;
        for (const QJsonObject& r : requests()) {
            outcome2 = outcome2 || (isItemWrite(r, 2) && taken(r) && outcome(r) == QLatin1String("Complete/Success"));
            EXPECT_FALSE(closes(r) && !outcome2) << "a write closed the walk before item 2's outcome was taken";
        }
    }
}

} // namespace
