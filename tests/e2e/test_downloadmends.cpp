// A queued driver's download through the built kav over a channel that drops
// replies, or whose controller goes away in the middle of it and comes back
// within the channel's reset bound: each broken exchange is mended, the
// download goes on from the bytes it has, the item ends Complete/Success and
// the controller sees only a few more file-transfer requests than a clean
// download makes.
#include "kavhost.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <random>

namespace {

using e2e::KavHost;

const QString kItem = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/1");
const QByteArray kMended = "it to go on with the download";
// Requests beyond a clean download's that a mended one may make: the
// repeats of the dropped exchanges, one each, and a little room.
const int kFewExtra = 4;

// "State/MessageId" of each PATCH of the item in the Redfish log.
QStringList itemWrites(const QString& logFile)
{
    QStringList out;
    for (const QJsonObject& entry : e2e::redfishRequests(logFile)) {
        if (entry.value(QStringLiteral("method")).toString() != QLatin1String("PATCH")
            || entry.value(QStringLiteral("uri")).toString() != kItem)
            continue;
        const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
        out << body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
    }
    return out;
}

// The queue item 1 as the controller holds it after the agent's writes of it
// in the Redfish log: the seed with each PATCH body laid over it.
QJsonObject itemAsWritten(QJsonObject item, const QString& logFile)
{
    for (const QJsonObject& entry : e2e::redfishRequests(logFile)) {
        if (entry.value(QStringLiteral("method")).toString() != QLatin1String("PATCH")
            || entry.value(QStringLiteral("uri")).toString() != kItem)
            continue;
        const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
        for (auto it = body.begin(); it != body.end(); ++it)
            item.insert(it.key(), it.value());
    }
    return item;
}

// One host with one queued install of drv.zip, an archive of about the size
// given whose bytes do not compress, so that its download takes about
// size / 2048 file-transfer exchanges.
class QueuedDownload
{
public:
    explicit QueuedDownload(int bytes, const QString& timeScale = QString())
    {
        if (!timeScale.isEmpty())
            host.env().insert(QStringLiteral("KAV_TIME_SCALE"), timeScale);
        std::mt19937 random(static_cast<unsigned>(bytes));
        QByteArray bundle(bytes, '\0');
        for (char& c : bundle)
            c = static_cast<char>(random());
        archive = kavtest::zipBytes({{QStringLiteral("b.zip"), bundle}, {QStringLiteral("metadata.zip"), "m"}},
                                    host.root().path(QStringLiteral("/scratch")));
        host.seedRecords(R"({
 "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",
             "OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
             "LastBootUptime": "", "IsSelfUpdate": false, "SelfUpdateStatus": "None", "Verify": "noVerify"},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}},
 "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}]}})");
        host.tools().answer(QStringLiteral("esxcli"),
                            "Installation Result\n   Message: Operation finished successfully.\n"
                            "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n",
                            0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
    }
    ~QueuedDownload() { stopEmulator(); }

    // The controller with the item as given (the seed's Pending one when
    // empty) and the channel faults given (a JSON array's text).
    bool start(const QByteArray& faults = "[]", const QJsonObject& item = QJsonObject())
    {
        const QJsonObject queued = item.isEmpty() ? pendingItem() : item;
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "faults": )" + faults + R"(,
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [)" + QJsonDocument(queued).toJson(QJsonDocument::Compact) + "]}}";
        return host.startEmulator(emulator, state,
                                  {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog(),
                                   QStringLiteral("--log"), packetLog()});
    }
    static QJsonObject pendingItem()
    {
        return QJsonDocument::fromJson(R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip",
            "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
            "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})")
            .object();
    }
    void stopEmulator()
    {
        if (emulator.state() != QProcess::NotRunning) {
            emulator.terminate();
            if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
                emulator.kill();
                emulator.waitForFinished(kavtest::kEventBoundMs);
            }
        }
    }

    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    QString packetLog() const { return host.root().path(QStringLiteral("/controller/packets.log")); }
    // File-transfer requests the controller saw (all of them, or those whose
    // reply it dropped).
    int transfers(const QByteArray& outcome = QByteArray()) const
    {
        int n = 0;
        for (const QByteArray& line : kavtest::readFile(packetLog()).split('\n'))
            n += line.contains(" cmd=0129 ") && (outcome.isEmpty() || line.endsWith("outcome=" + outcome));
        return n;
    }
    int installs() const
    {
        int n = 0;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            n += call.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
        return n;
    }
    // What a clean download of the archive takes: one request per 2048
    // bytes, and one that gets the end (a short or an empty chunk).
    int cleanTransfers() const { return archive.size() / 2048 + 1; }

    KavHost host;
    QProcess emulator;
    QByteArray archive;
};

// Replies to file-transfer requests dropped (the controller closes the
// channel instead of answering) in the middle of the download, apart and in a
// row: each dropped exchange is repeated after a reset of the channel, not
// the file from its first byte.
TEST(DownloadMends, DroppedRepliesCostAnExchangeEachNotTheFile)
{
    // 512 KiB of bundle: about 257 exchanges.
    const int bytes = 512 * 1024;
    const struct
    {
        const char* what;
        QByteArray faults;
        int dropped;
    } rows[] = {
        {"no fault (the clean download)", "[]", 0},
        {"one reply dropped in the middle", R"([{"kind": "reset", "command": 297, "skip": 128}])", 1},
        {"three replies dropped, spread through it",
         R"([{"kind": "reset", "command": 297, "skip": 60}, {"kind": "reset", "command": 297, "skip": 130},
             {"kind": "reset", "command": 297, "skip": 200}])",
         3},
        {"three replies dropped in a row", R"([{"kind": "reset", "command": 297, "skip": 128, "repeat": 3}])", 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QueuedDownload d(bytes);
        ASSERT_TRUE(d.host.cryptoOk());
        ASSERT_TRUE(d.start(r.faults));

        const e2e::RunResult run = d.host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_TRUE(run.out.contains("Component (drv.zip) deployment completed with (Success)")) << run.out.constData();
        EXPECT_EQ(itemWrites(d.redfishLog()),
                  QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
        EXPECT_EQ(d.installs(), 1);
        // Every scripted fault met the download.
        EXPECT_EQ(d.transfers("reset"), r.dropped);
        EXPECT_GE(d.transfers(), d.cleanTransfers());
        EXPECT_LE(d.transfers(), d.cleanTransfers() + (r.dropped ? kFewExtra : 0))
            << "a clean download makes " << d.cleanTransfers() << " requests";
        EXPECT_EQ(d.host.logs().replace('\n', "").contains(kMended), r.dropped > 0);
        EXPECT_FALSE(d.host.logs().contains("Error while downloading component"));
    }
}

// Faults that outlast one exchange's tries (three, each a reset of the
// channel and a repeat: six requests) fail the download there: the item is
// written as failed and the file is not asked for again from its first byte.
TEST(DownloadMends, RepliesDroppedPastOneExchangesTriesFailTheDownloadThere)
{
    QueuedDownload d(512 * 1024);
    ASSERT_TRUE(d.host.cryptoOk());
    ASSERT_TRUE(d.start(R"([{"kind": "reset", "command": 297, "skip": 128, "repeat": 6}])"));

    const e2e::RunResult run = d.host.run({QStringLiteral("-deploy")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.out.constData();
    EXPECT_EQ(itemWrites(d.redfishLog()),
              QStringList({QStringLiteral("InProgress/"), QStringLiteral("Exception/UpdateRepositoryUnavailable")}));
    EXPECT_EQ(d.installs(), 0);
    EXPECT_EQ(d.transfers("reset"), 6);
    EXPECT_EQ(d.transfers(), 128 + 6);
    const QByteArray logs = d.host.logs().replace('\n', "");
    EXPECT_TRUE(logs.contains("The controller channel stayed broken through the download's resets and repeats of one "
                              "exchange"))
        << logs.constData();
    EXPECT_TRUE(logs.contains("Error while downloading component drv.zip from repository"));
}

// The controller goes away in the middle of a download (killed) and is
// started again, holding the queue as it was, after an outage of 25 s at the
// run's time scale: well within the channel's reset bound of 60 s, and
// longer than a call's own retries last. The download goes on at the offset
// it reached and the item is installed.
TEST(DownloadMends, AControllerBackWithinTheResetBoundFindsTheDownloadGoingOn)
{
    // A time scale of 0.3: the outage lasts 7.5 s, the reset bound is 18 s,
    // room for a sanitizer build's restart of the controller on a loaded
    // machine.
    const double scale = 0.3;
    // 4 MiB of bundle: about 2049 exchanges, so that the outage begins well
    // before the end.
    QueuedDownload d(4 * 1024 * 1024, QString::number(scale));
    ASSERT_TRUE(d.host.cryptoOk());
    ASSERT_TRUE(d.start());

    QProcess deploy;
    deploy.setProcessEnvironment(d.host.env());
    deploy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString console = d.host.root().path(QStringLiteral("/deploy.out"));
    deploy.setStandardOutputFile(console);
    deploy.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-deploy")});
    ASSERT_TRUE(deploy.waitForStarted(kavtest::kStartBoundMs));
    struct Kills
    {
        QProcess& p;
        ~Kills()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(kavtest::kEventBoundMs);
            }
        }
    } kills {deploy};
    const int early = d.cleanTransfers() / 8;
    ASSERT_TRUE(kavtest::awaitEvent([&] { return deploy.state() == QProcess::NotRunning || d.transfers() >= early; },
                                    "the download to be under way"));
    ASSERT_NE(deploy.state(), QProcess::NotRunning) << kavtest::readFile(console).constData();
    d.emulator.kill();
    ASSERT_TRUE(d.emulator.waitForFinished(kavtest::kEventBoundMs));
    QElapsedTimer outage;
    outage.start();
    const int before = d.transfers();
    ASSERT_LT(before, d.cleanTransfers() - 100) << "the download ended before the controller went away";

    // The controller's restart brings back what it held: the agent's records
    // and the item as the agent wrote it.
    const QJsonObject item = itemAsWritten(QueuedDownload::pendingItem(), d.redfishLog());
    ASSERT_EQ(item.value(QStringLiteral("State")).toString(), QStringLiteral("InProgress"));
    ASSERT_TRUE(d.host.root().writeFile(QStringLiteral("/controller/agent.json"), kavtest::readFile(d.host.recordsFile())));
    // The outage itself: 25 s at the run's time scale. The channel's reset
    // waits for the controller with kelorest.lock given back: another
    // process can take the lock meanwhile.
    const qint64 outageMs = static_cast<qint64>(25000 * scale);
    const QByteArray lockFile = QFile::encodeName(d.host.root().path(QStringLiteral("/var/tmp/kav/kelorest.lock")));
    bool lockTaken = false;
    while (outage.elapsed() < outageMs && deploy.state() != QProcess::NotRunning) {
        if (!lockTaken) {
            const int fd = ::open(lockFile.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            lockTaken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0)
                ::close(fd);
        }
        deploy.waitForFinished(20);
    }
    ASSERT_NE(deploy.state(), QProcess::NotRunning)
        << "the deploy ended while the controller was away:\n" << kavtest::readFile(console).constData();
    EXPECT_TRUE(lockTaken) << "kelorest.lock stayed held while the controller was away";
    ASSERT_TRUE(d.start("[]", item));
    ASSERT_LT(outage.elapsed(), static_cast<qint64>(60000 * scale)) << "the controller was not back within the bound";

    ASSERT_TRUE(kavtest::awaitEnd(deploy, "the deploy to end", kavtest::kRunBoundMs));
    const QByteArray out = kavtest::readFile(console);
    EXPECT_EQ(deploy.exitCode(), 0) << out.constData();
    EXPECT_TRUE(out.contains("Component (drv.zip) deployment completed with (Success)")) << out.constData();
    EXPECT_EQ(itemWrites(d.redfishLog()), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
    EXPECT_EQ(d.installs(), 1);
    // The request in flight when the controller went away is sent again; the
    // ones before it are not.
    EXPECT_LE(d.transfers(), d.cleanTransfers() + kFewExtra) << "a clean download makes " << d.cleanTransfers()
                                                              << " requests; " << before << " before the outage";
    EXPECT_TRUE(d.host.logs().replace('\n', "").contains(kMended));
    EXPECT_FALSE(d.host.logs().contains("Error while downloading component"));
}

} // namespace
