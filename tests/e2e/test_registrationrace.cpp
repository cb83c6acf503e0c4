// Agent processes that meet on an agent the controller does not know any more
// (its provider entry removed by -deregister), through the built kav against
// the emulated controller at the real time scale on its four channel nodes:
// one registers the agent, the other waits for that and reads what it
// registered. Both end in about their own time, the provider entry is posted
// once, and no record is called unreadable. Two processes that meet on a
// record answering 404 for a while, its provider entry registered, still
// both refuse it as unreadable and register nothing.
#include "concurrentruns.h"
#include "kavhost.h"

#include <QRegExp>

#include <sys/stat.h>

#include <initializer_list>

namespace {

using e2e::KavHost;

const char* const kUnreadable = "unreadable";
const char* const kSecurityRead = "Kelo Security Mode......................: Production";
// A run beside another ends within twice its time alone and this much.
const qint64 kFewSecondsMs = 10000;
// A run at the real time scale that has not ended by then is stuck.
const int kStuckMs = 150000;

QStringList args(std::initializer_list<const char*> words)
{
    QStringList out;
    for (const char* w : words)
        out << QLatin1String(w);
    return out;
}

// Interval 1440 minutes: nothing a test sets by chance.
QByteArray idleRecords()
{
    return R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
           R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
           R"( "StagingDirectory": "/var/tmp/kav/stagingdirectory", "ServiceVersion": "2.4.0.0"},)"
           R"( "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",)"
           R"( "UriBaselineVersion": "", "MessageID": "", "SaveLogs": false, "StageRetryCount": 0,)"
           R"( "TpmByPassFlag": false, "IgnoreWarnings": false,)"
           R"( "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}},)"
           R"( "tasksettings": {"TaskSettings": []}, "updatetaskqueue": {"Members": []}})";
}

// A host with its emulated controller (four nodes) that logs every Redfish
// request, at the time scale given ("1": the real one).
struct Controller
{
    explicit Controller(const char* scale, const QByteArray& redfish = "{}", const QByteArray& records = idleRecords())
    {
        if (!host.cryptoOk()) {
            ADD_FAILURE() << "the host's crypto library is not visible";
            return;
        }
        host.root().mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700);
        host.seedRecords(records);
        host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QLatin1String(scale));
        ready = host.startEmulator(emulator,
                                   R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},)"
                                   R"( "redfish": )" + redfish + "}",
                                   {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), requestLog()});
    }
    ~Controller()
    {
        emulator.terminate();
        if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
            emulator.kill();
            emulator.waitForFinished(kavtest::kEventBoundMs);
        }
    }
    QString requestLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    // "METHOD uri" of the requests logged since the log was last cleared.
    QStringList requests() const
    {
        QStringList out;
        for (const QByteArray& line : kavtest::readFile(requestLog()).split('\n')) {
            const QJsonObject r = QJsonDocument::fromJson(line).object();
            if (!r.isEmpty())
                out << r.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                        + r.value(QStringLiteral("uri")).toString();
        }
        return out;
    }
    int providerPosts() const
    {
        return requests().filter(QRegExp(QStringLiteral("^POST /redfish/v1/Providers/?$"), Qt::CaseInsensitive)).size();
    }
    // Removes the agent's provider entry as an administrator would; true
    // once the controller no longer serves the agent's record.
    bool deregister()
    {
        const e2e::RunResult r = host.run(args({"-deregister"}));
        EXPECT_EQ(r.exitCode, 0) << "-deregister: " << r.out.constData();
        const bool gone = r.exitCode == 0
            && !QJsonDocument::fromJson(kavtest::readFile(host.recordsFile())).object().value(QStringLiteral("registered")).toBool(true);
        EXPECT_TRUE(gone) << "the controller still knows the agent after -deregister";
        QFile::remove(requestLog());
        return gone;
    }
    int pollingInterval() const
    {
        return host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("PollingIntervalInMinutes")).toInt();
    }

    KavHost host;
    QProcess emulator;
    bool ready = false;
};

using Runs = e2e::ConcurrentRuns;

// The log lines that contain text.
QStringList linesWith(const QByteArray& logs, const char* text)
{
    QStringList out;
    for (const QByteArray& line : logs.split('\n'))
        if (line.contains(text))
            out << QString::fromUtf8(line);
    return out;
}

// The time of one run alone on a freshly deregistered agent (it registers
// the agent); it must succeed.
qint64 aloneOnADeregisteredAgent(const QStringList& arguments)
{
    Controller c("1");
    if (!c.ready || !c.deregister())
        return -1;
    Runs runs(c.host);
    runs.start(arguments);
    if (!runs.awaitAll(kStuckMs))
        return -1;
    EXPECT_EQ(runs.exitCode(0), 0) << "alone: " << runs.out(0).constData();
    EXPECT_EQ(c.providerPosts(), 1) << "alone: " << c.requests().join(QLatin1Char('\n')).toStdString();
    return runs.took(0);
}

// A status report and another command started together on a deregistered
// agent: both succeed, each within twice its time alone and a few seconds,
// the provider entry is posted once, and neither calls a record unreadable.
// check looks at the controller afterwards.
void meetOnADeregisteredAgent(const QStringList& other, const std::function<void(const Controller&)>& check)
{
    const qint64 statusAlone = aloneOnADeregisteredAgent(args({"-status"}));
    ASSERT_GE(statusAlone, 0);
    const qint64 otherAlone = other == args({"-status"}) ? statusAlone : aloneOnADeregisteredAgent(other);
    ASSERT_GE(otherAlone, 0);

    Controller c("1");
    ASSERT_TRUE(c.ready);
    ASSERT_TRUE(c.deregister());
    Runs runs(c.host);
    runs.start(args({"-status"}));
    runs.start(other);
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    const qint64 alone[] = {statusAlone, otherAlone};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "-status" : other.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(runs.exitCode(i), 0) << runs.out(i).constData();
        EXPECT_FALSE(runs.out(i).contains(kUnreadable)) << runs.out(i).constData();
        EXPECT_LE(runs.took(i), 2 * alone[i] + kFewSecondsMs) << "alone it took " << alone[i] << " ms";
    }
    EXPECT_TRUE(runs.out(0).contains(kSecurityRead)) << runs.out(0).constData();
    EXPECT_EQ(c.providerPosts(), 1) << c.requests().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(linesWith(c.host.logs(), kUnreadable), QStringList());
    // The lock they met on is the agent's own private file.
    struct stat st;
    const QByteArray lock = QFile::encodeName(c.host.root().path(QStringLiteral("/var/tmp/kav/kavregister.lock")));
    ASSERT_EQ(::lstat(lock.constData(), &st), 0) << lock.constData();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    check(c);
}

TEST(RegistrationRace, TwoStatusReportsOnADeregisteredAgentBothReadTheRecords)
{
    meetOnADeregisteredAgent(args({"-status"}), [](const Controller& c) {
        EXPECT_EQ(c.pollingInterval(), 1440);
    });
}

TEST(RegistrationRace, AStatusReportBesideASetOnADeregisteredAgentBothSucceed)
{
    meetOnADeregisteredAgent(args({"-set", "pollingintervalinminutes=30"}), [](const Controller& c) {
        EXPECT_EQ(c.pollingInterval(), 30);
    });
}

// The own record answers 404 to its first six reads (the first read's three
// attempts of each process) while its provider entry stays registered: no
// process registered it, so each takes it as unreadable after its pause,
// registers nothing and writes nothing over the records. (The harness's
// short time scale: the timing is not the point.)
TEST(RegistrationRace, TwoReportsOnAFalteringRecordBothRefuseItAsUnreadable)
{
    Controller c("0.1", R"({"faults": [{"kind": "status", "status": 404, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/", "exact": true, "count": 6}]})");
    ASSERT_TRUE(c.ready);
    QFile::remove(c.requestLog());
    Runs runs(c.host);
    runs.start(args({"-status"}));
    runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    const QByteArray told = "its provider entry is registered and the record answered again after a pause; it is "
                            "taken as unreadable, not missing, and nothing is written over the agent's records.";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs.exitCode(i), 1) << runs.out(i).constData();
        EXPECT_TRUE(QByteArray(runs.out(i)).replace('\n', "").contains(told)) << runs.out(i).constData();
    }
    const QString sent = c.requests().join(QLatin1Char('\n'));
    EXPECT_EQ(c.providerPosts(), 0) << sent.toStdString();
    EXPECT_TRUE(c.requests().filter(QRegExp(QStringLiteral("^(PUT|PATCH|DELETE) .*/norvkav/"))).isEmpty())
        << sent.toStdString();
    EXPECT_EQ(c.pollingInterval(), 1440);
}

// On a bare controller that answers 404 for records never written, one
// report registers the agent and writes its records one after the other; at
// the real time scale it first reads each record it writes, whose 404 is
// tried three times, 2 s apart. A second report started in that window after
// the own record is written (at the short scale, so that its own reads fall
// inside it) finds the Settings record missing for the moment: it waits for
// the registration and reads what it wrote, without registering again.
TEST(RegistrationRace, AReportStartedAmidARegistrationReadsWhatItWrites)
{
    Controller c("1", R"({"absentRecordsNotFound": true})", QByteArray());
    ASSERT_TRUE(c.ready);
    QFile::remove(c.requestLog());
    Runs runs(c.host);
    runs.start(args({"-status"}));
    const char* const checking = "Performing rawget onto /redfish/v1/systems/1/norvkav/settings/";
    ASSERT_TRUE(kavtest::awaitEvent([&] { return c.host.logs().contains(checking); },
                                    "the first report to register the agent and write its own record"));
    c.host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
    runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    const QString settings = QStringLiteral("/redfish/v1/systems/1/norvkav/settings/");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs.exitCode(i), 0) << runs.out(i).constData();
        EXPECT_FALSE(runs.out(i).contains(settings.toUtf8())) << runs.out(i).constData();
        EXPECT_FALSE(runs.out(i).contains(kUnreadable)) << runs.out(i).constData();
    }
    const QString sent = c.requests().join(QLatin1Char('\n'));
    EXPECT_EQ(c.providerPosts(), 1) << sent.toStdString();
    EXPECT_EQ(c.requests().filter(QStringLiteral("PUT ") + settings).size(), 1) << sent.toStdString();
    EXPECT_EQ(c.host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("RequestStatus")),
              QStringLiteral("Idle"));
}

} // namespace
