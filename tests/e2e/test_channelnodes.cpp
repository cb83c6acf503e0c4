// Agent processes that meet on the controller's four channel nodes, through
// the built kav against the emulated controller at the real time scale: two
// or five status reports at once, a report beside a setting, beside a deploy
// of a queued driver and beside the service's queued install. None hangs or
// stalls another; a report shows every field it shows as read, or says that
// the controller channel is busy and exits 1. And a report whose REST lock
// another process keeps does not wait for it without end and says so.
#include "concurrentruns.h"
#include "kavhost.h"

#include <QJsonArray>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using e2e::EmulatorStops;
using e2e::KavHost;

const char* const kBusy = "The Kelo controller channel is busy, please retry the command later.";
const char* const kSecurityRead = "Kelo Security Mode......................: Production";
const QByteArray kSecurityBlank = "Kelo Security Mode......................:" + QByteArray(41, ' ') + '\n';
// A run beside another ends within this much of its time alone.
const qint64 kFewSecondsMs = 10000;
// A run at the real time scale that has not ended by then is stuck (the
// stalls these rows guard against last 70 s and more).
const int kStuckMs = 90000;

QStringList args(std::initializer_list<const char*> words)
{
    QStringList out;
    for (const char* w : words)
        out << QLatin1String(w);
    return out;
}

// Interval 1440 minutes: one tick, then a pause much longer than a test.
QByteArray idleRecords()
{
    return R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
           R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
           R"( "ServiceVersion": "2.4.0.0"},)"
           R"( "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",)"
           R"( "UriBaselineVersion": "", "MessageID": "", "SaveLogs": false, "StageRetryCount": 0,)"
           R"( "TpmByPassFlag": false, "IgnoreWarnings": false,)"
           R"( "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}}})";
}

// One Pending install of drv.zip for the agent in the controller's queue.
QByteArray queuedRecords()
{
    return R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
           R"( "OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",)"
           R"( "LastBootUptime": "", "IsSelfUpdate": false, "SelfUpdateStatus": "None", "Verify": "noVerify"},)"
           R"( "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "",)"
           R"( "EnableKeloQueuedUpdates": true, "UriBaseline": "None",)"
           R"( "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}},)"
           R"( "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}]}})";
}

const QString kItem = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/1");

// The fake esxcli that installs the bundle (not the listing of it
// before), or 0.
qint64 installerOf(const QString& bundle)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QList<QByteArray> words = kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
        if (words.contains("install") && words.contains(QFile::encodeName(bundle)))
            return pid;
    }
    return 0;
}

// A host at the real time scale with its controller (four nodes).
struct Controller
{
    explicit Controller(bool queued, double installSeconds = 0)
    {
        host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("1"));
        if (!host.cryptoOk()) {
            ADD_FAILURE() << "the host's crypto library is not visible";
            return;
        }
        host.seedRecords(queued ? queuedRecords() : idleRecords());
        QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true}})";
        if (queued) {
            const QByteArray archive = kavtest::zipBytes(
                {{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}}, host.root().path(QStringLiteral("/scratch")));
            state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [{"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
                       "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"}]}})";
            host.tools().answer(QStringLiteral("esxcli"),
                                "Installation Result\n   Message: Operation finished successfully.\n"
                                "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n",
                                0, args({"software", "vib", "install"}), QByteArray(), installSeconds);
        }
        ready = host.startEmulator(emulator, state,
                                   {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog(),
                                    QStringLiteral("--log"), packetLog()});
    }
    ~Controller()
    {
        emulator.terminate();
        if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
            emulator.kill();
            emulator.waitForFinished(kavtest::kEventBoundMs);
        }
    }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    QString packetLog() const { return host.root().path(QStringLiteral("/controller/packets.log")); }
    // Records the agent processes have filed with the logging service.
    int auditRecords() const { return kavtest::readFile(packetLog()).count("request=logging/LogData outcome=reply"); }
    // "State" of each PATCH of the queue item, from the Redfish log.
    QStringList itemWrites() const
    {
        QStringList out;
        for (const QByteArray& line : kavtest::readFile(redfishLog()).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
                && entry.value(QStringLiteral("uri")).toString() == kItem)
                out << entry.value(QStringLiteral("body")).toObject().value(QStringLiteral("State")).toString();
        }
        return out;
    }
    int installs() const
    {
        int n = 0;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            n += call.mid(0, 3) == args({"software", "vib", "install"});
        return n;
    }

    KavHost host;
    QProcess emulator;
    bool ready = false;
};

using Runs = e2e::ConcurrentRuns;

// The time of one run alone on the host, which must succeed.
qint64 aloneMs(KavHost& host, const QStringList& arguments)
{
    Runs runs(host);
    runs.start(arguments);
    if (!runs.awaitAll(kStuckMs))
        return -1;
    EXPECT_EQ(runs.exitCode(0), 0) << "alone: " << runs.out(0).constData();
    return runs.took(0);
}

// A report that read every field it shows.
void expectWholeReport(const Runs& runs, int i)
{
    EXPECT_EQ(runs.exitCode(i), 0) << runs.out(i).constData();
    EXPECT_TRUE(runs.out(i).contains(kSecurityRead)) << runs.out(i).constData();
    EXPECT_FALSE(runs.out(i).contains(kBusy));
}

TEST(ChannelNodes, TwoStatusReportsAtOnceEachAnswerInItsOwnTime)
{
    Controller c(false);
    ASSERT_TRUE(c.ready);
    const qint64 alone = aloneMs(c.host, args({"-status"}));
    ASSERT_GE(alone, 0);

    Runs runs(c.host);
    runs.start(args({"-status"}));
    runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        expectWholeReport(runs, i);
        EXPECT_LE(runs.took(i), alone + kFewSecondsMs) << "alone it took " << alone << " ms";
    }
}

// More reports than the four nodes serve two at a time: none hangs, and each
// either reads every field or says the channel is busy; never a blank field.
TEST(ChannelNodes, FiveStatusReportsAtOnceEndReadOrBusy)
{
    Controller c(false);
    ASSERT_TRUE(c.ready);
    Runs runs(c.host);
    for (int i = 0; i < 5; ++i)
        runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    int whole = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const QByteArray& out = runs.out(i);
        EXPECT_FALSE(out.contains(kSecurityBlank)) << out.constData();
        if (runs.exitCode(i) == 0) {
            EXPECT_TRUE(out.contains(kSecurityRead)) << out.constData();
            ++whole;
        } else {
            EXPECT_EQ(runs.exitCode(i), 1);
            EXPECT_TRUE(out.contains(kBusy)) << out.constData();
        }
    }
    EXPECT_GE(whole, 1) << "once the first have ended the others find nodes";
}

// A report beside a setting: each ends in about its own time, the setting
// is kept.
TEST(ChannelNodes, StatusBesideASetBothAnswerInTheirOwnTime)
{
    Controller alone(false);
    ASSERT_TRUE(alone.ready);
    const qint64 statusAlone = aloneMs(alone.host, args({"-status"}));
    const qint64 setAlone = aloneMs(alone.host, args({"-set", "rebootdelay=900"}));
    ASSERT_GE(statusAlone, 0);
    ASSERT_GE(setAlone, 0);

    Controller c(false);
    ASSERT_TRUE(c.ready);
    Runs runs(c.host);
    const int status = runs.start(args({"-status"}));
    const int set = runs.start(args({"-set", "rebootdelay=900"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    expectWholeReport(runs, status);
    EXPECT_LE(runs.took(status), statusAlone + kFewSecondsMs) << "alone it took " << statusAlone << " ms";
    EXPECT_EQ(runs.exitCode(set), 0) << runs.out(set).constData();
    EXPECT_LE(runs.took(set), setAlone + kFewSecondsMs) << "alone it took " << setAlone << " ms";
    const QJsonObject options = c.host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("RebootOptions")).toObject();
    EXPECT_EQ(options.value(QStringLiteral("DelaySeconds")).toInt(), 900);
}

// A report beside a deploy of a queued driver: each ends in about its own
// time, and the driver is installed.
TEST(ChannelNodes, StatusBesideADeployBothAnswerInTheirOwnTime)
{
    Controller alone(true);
    ASSERT_TRUE(alone.ready);
    const qint64 deployAlone = aloneMs(alone.host, args({"-deploy"}));
    ASSERT_GE(deployAlone, 0);
    Controller reading(false);
    ASSERT_TRUE(reading.ready);
    const qint64 statusAlone = aloneMs(reading.host, args({"-status"}));
    ASSERT_GE(statusAlone, 0);

    Controller c(true);
    ASSERT_TRUE(c.ready);
    Runs runs(c.host);
    const int deploy = runs.start(args({"-deploy"}));
    const int status = runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    EXPECT_EQ(runs.exitCode(status), 0) << runs.out(status).constData();
    EXPECT_TRUE(runs.out(status).contains(kSecurityRead)) << runs.out(status).constData();
    EXPECT_LE(runs.took(status), statusAlone + kFewSecondsMs) << "alone it took " << statusAlone << " ms";
    EXPECT_EQ(runs.exitCode(deploy), 0) << runs.out(deploy).constData();
    EXPECT_LE(runs.took(deploy), deployAlone + kFewSecondsMs) << "alone it took " << deployAlone << " ms";
    EXPECT_EQ(c.installs(), 1);
    EXPECT_EQ(c.itemWrites().value(0), QStringLiteral("InProgress"));
    EXPECT_EQ(c.itemWrites().size(), 2) << c.itemWrites().join(QLatin1Char(' ')).toStdString();
}

// A report at the start of the service's tick and another while the service
// installs a queued driver (the fake esxcli takes 30 s): each answers in
// about its own time, the tick walks the queue, and the item's outcome is
// written as soon after the install as without the reports.
TEST(ChannelNodes, StatusBesideTheServicesQueuedInstall)
{
    const double installSeconds = 30;
    // A report that waited for the install would take the install's time
    // more than alone; one beside it is allowed half of that, which a
    // sanitizer build on a loaded machine needs (a few seconds were too few).
    const qint64 besideMs = static_cast<qint64>(installSeconds * 1000) / 2;
    const QString folder = QStringLiteral("/var/tmp/kav/stagingdirectory");
    // How long after the installer has ended its outcome is written.
    const auto outcomeAfterInstall = [&](Controller& c, Runs* beside, int* reports) {
        QProcess service;
        service.setProcessEnvironment(c.host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        if (!service.waitForStarted(kavtest::kStartBoundMs)) {
            ADD_FAILURE() << "the service did not start";
            return qint64(-1);
        }
        struct Stops
        {
            QProcess& p;
            ~Stops()
            {
                ::kill(static_cast<pid_t>(p.processId()), SIGUSR1);
                if (!p.waitForFinished(kavtest::kEventBoundMs)) {
                    ADD_FAILURE() << "the service did not end on SIGUSR1";
                    p.kill();
                    p.waitForFinished(kavtest::kEventBoundMs);
                }
            }
        } stops {service};
        if (beside)
            reports[0] = beside->start(args({"-status"}));
        const QString bundle = c.host.root().path(folder + QStringLiteral("/drv/b.zip"));
        if (!kavtest::awaitEvent([&] { return installerOf(bundle) > 0; }, "the service's install to start", kStuckMs))
            return qint64(-1);
        const e2e::EndsProcess installer {bundle, installerOf(bundle)};
        if (beside)
            reports[1] = beside->start(args({"-status"}));
        if (!kavtest::awaitEvent(
                [&] {
                    if (beside)
                        beside->poll();
                    return installerOf(bundle) == 0;
                },
                "the install to end", kStuckMs))
            return qint64(-1);
        QElapsedTimer sinceInstall;
        sinceInstall.start();
        if (!kavtest::awaitEvent(
                [&] {
                    if (beside)
                        beside->poll();
                    return c.itemWrites().size() >= 2;
                },
                "the item's outcome to be written", kStuckMs))
            return qint64(-1);
        return sinceInstall.elapsed();
    };

    Controller reading(false);
    ASSERT_TRUE(reading.ready);
    const qint64 statusAlone = aloneMs(reading.host, args({"-status"}));
    ASSERT_GE(statusAlone, 0);
    Controller alone(true, installSeconds);
    ASSERT_TRUE(alone.ready);
    const qint64 outcomeAlone = outcomeAfterInstall(alone, nullptr, nullptr);
    ASSERT_GE(outcomeAlone, 0);

    Controller c(true, installSeconds);
    ASSERT_TRUE(c.ready);
    Runs runs(c.host);
    int reports[2] = {-1, -1};
    const qint64 outcome = outcomeAfterInstall(c, &runs, reports);
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    ASSERT_GE(outcome, 0);
    EXPECT_LE(outcome, outcomeAlone + kFewSecondsMs) << "without the reports it came " << outcomeAlone << " ms after";
    for (int i : reports) {
        SCOPED_TRACE(i);
        ASSERT_GE(i, 0);
        expectWholeReport(runs, i);
        EXPECT_LE(runs.took(i), statusAlone + besideMs) << "alone it took " << statusAlone << " ms";
    }
    EXPECT_EQ(c.itemWrites().value(0), QStringLiteral("InProgress"));
    const QByteArray log = e2e::serviceLog(c.host);
    EXPECT_FALSE(log.contains("further processing of the Kelo queue is skipped")) << log.constData();
    EXPECT_FALSE(log.contains("Querying  Failed"));
}

// Another process keeps the REST lock: the report does not wait for it
// without end, and says that the lock is kept (the process that took it has
// ended: its lock lives on in the shell's descriptor).
TEST(ChannelNodes, AReportWhoseRestLockIsKeptElsewhereEndsBusy)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(idleRecords());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EmulatorStops stops {emulator};
    // The agent's own file, private, held by a child until it is killed.
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    const QString lock = host.root().path(QStringLiteral("/var/tmp/kav/kelorest.lock"));
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\" && flock -x 9 && echo held && exec cat"), lock});
    ASSERT_TRUE(holder.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(kavtest::awaitEvent([&] { return holder.waitForReadyRead(10) || holder.bytesAvailable() > 0; },
                                    "the holder to take the REST lock"));

    const e2e::RunResult r = host.run(args({"-status"}));
    holder.kill();
    holder.waitForFinished(kavtest::kEventBoundMs);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("The Kelo controller channel lock is held by another process, please retry the command "
                               "later."))
        << r.out.constData();
    EXPECT_FALSE(r.out.contains(kBusy)) << r.out.constData();
    EXPECT_FALSE(r.out.contains(kSecurityBlank)) << r.out.constData();
}

// The logs the service wrote so far, all its numbered files.
QByteArray serviceLogs(const KavHost& host)
{
    QByteArray text;
    const QDir dir(host.root().path(QStringLiteral("/var/tmp/kav")));
    for (const QString& name : dir.entryList({QStringLiteral("kavservice_*.log")}, QDir::Files, QDir::Name))
        text += kavtest::readFile(dir.filePath(name));
    return text;
}

// Each of `count` reports that ran together read every field and ended
// within twice the time of one alone plus a few seconds.
void expectReportsInTheirTime(const Runs& runs, int count, qint64 alone)
{
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        expectWholeReport(runs, i);
        EXPECT_LE(runs.took(i), 2 * alone + kFewSecondsMs) << "alone it took " << alone << " ms";
    }
}

// Four reports on the four nodes: each process needs one node, its audit
// records included, so none waits for a second one that another holds.
TEST(ChannelNodes, FourStatusReportsAtOnceEndInTheirTimeAndFileTheirAuditRecords)
{
    Controller c(false);
    ASSERT_TRUE(c.ready);
    const qint64 alone = aloneMs(c.host, args({"-status"}));
    ASSERT_GE(alone, 0);
    const int perRun = c.auditRecords();
    ASSERT_GE(perRun, 1) << "a report alone files its audit record";

    Runs runs(c.host);
    for (int i = 0; i < 4; ++i)
        runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    expectReportsInTheirTime(runs, 4, alone);
    EXPECT_EQ(c.auditRecords(), 5 * perRun) << "each of the four files what one alone files";
    const QByteArray logs = c.host.logs();
    EXPECT_FALSE(logs.contains("NORVKAV Allocation class Failed"));
    EXPECT_FALSE(logs.contains("Initialize blackbox lib failed"));
}

// Reports beside the service between its ticks, four of them: every node is
// theirs, since the service holds none while it sleeps (its audit trail's
// included). Three stalled already while each report needed two nodes.
TEST(ChannelNodes, FourStatusReportsBesideAnIdleServiceEndInTheirTime)
{
    Controller c(false);
    ASSERT_TRUE(c.ready);
    const qint64 alone = aloneMs(c.host, args({"-status"}));
    ASSERT_GE(alone, 0);
    const int perRun = c.auditRecords();
    ASSERT_GE(perRun, 1) << "a report alone files its audit record";

    QProcess service;
    service.setProcessEnvironment(c.host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    struct Stops
    {
        QProcess& p;
        ~Stops()
        {
            ::kill(static_cast<pid_t>(p.processId()), SIGUSR1);
            if (!p.waitForFinished(kavtest::kEventBoundMs)) {
                ADD_FAILURE() << "the service did not end on SIGUSR1";
                p.kill();
                p.waitForFinished(kavtest::kEventBoundMs);
            }
        }
    } stops {service};
    // The first tick has ended: the service pauses until its next one.
    ASSERT_TRUE(kavtest::awaitEvent([&] { return serviceLogs(c.host).contains("PollingIntervalInMinutes=1440 minutes"); },
                                    "the service's first tick to end", kStuckMs));
    const int beforeReports = c.auditRecords();

    Runs runs(c.host);
    for (int i = 0; i < 4; ++i)
        runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    expectReportsInTheirTime(runs, 4, alone);
    EXPECT_GE(c.auditRecords() - beforeReports, 4 * perRun) << "each report files what one alone files";
    EXPECT_FALSE(c.host.logs().contains("NORVKAV Allocation class Failed"));
}

} // namespace
