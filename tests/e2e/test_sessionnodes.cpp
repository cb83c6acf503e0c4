// Agent processes with stored controller credentials (each run logs in and
// out) on the controller's four channel nodes, through the built kav against
// the emulated controller at the real time scale: four reports at once while
// the controller rejects one of their sessions and then frees no node for a
// while, the others each in about their own time and every session deleted;
// and a service stopped while no node is free, whose exit does not wait for
// a node to delete its session.
#include "concurrentruns.h"

#include <unistd.h>

namespace {

using e2e::ConcurrentRuns;
using e2e::KavHost;

const char* const kSecurityRead = "Kelo Security Mode......................: High Security";
// A run beside others ends within twice its time alone and this much more.
const qint64 kFewSecondsMs = 10000;
// A run at the real time scale that has not ended by then is stuck (the
// stalls these rows guard against last 70 s and more).
const int kStuckMs = 150000;

QStringList args(std::initializer_list<const char*> words)
{
    QStringList out;
    for (const char* w : words)
        out << QLatin1String(w);
    return out;
}

// Interval 1440 minutes: one tick, then a pause much longer than a test.
const QByteArray kRecords = R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440,)"
                            R"( "Mode": "autodeploy", "OperationRequestor": "OS Administrator", "IsSelfUpdate": false,)"
                            R"( "SelfUpdateStatus": "None", "ServiceVersion": "2.4.0.0"},)"
                            R"( "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false,)"
                            R"( "UriBaseline": "None", "UriBaselineVersion": "", "MessageID": "", "SaveLogs": false,)"
                            R"( "StageRetryCount": 0, "TpmByPassFlag": false, "IgnoreWarnings": false,)"
                            R"( "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}}})";

// High Security: the controller serves nothing without a session; the
// channel's own login takes the same account. More Redfish settings (its
// faults) are given as the rest of the "redfish" object.
QByteArray highSecurity(const QByteArray& moreRedfish = QByteArray())
{
    return R"({"controller": {"securityState": 4},
      "security": {"accounts": [{"user": "admin", "password": "Adm-77pw", "privileges": 31}]},
      "redfish": {"accounts": {"admin": "Adm-77pw"})"
        + (moreRedfish.isEmpty() ? QByteArray() : ", " + moreRedfish) + "}}";
}

// A host at the real time scale whose agent has the pair stored (the set
// command stored it against a first controller, which is gone again).
struct Host
{
    Host()
    {
        host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("1"));
        if (!host.cryptoOk()) {
            ADD_FAILURE() << "the host's crypto library is not visible";
            return;
        }
        host.root().mkdir(QStringLiteral("/dev"));
        if (::symlink("/dev/urandom", QFile::encodeName(host.root().path(QStringLiteral("/dev/urandom"))).constData())
            != 0) {
            ADD_FAILURE() << "no random device on the host";
            return;
        }
        host.seedRecords(kRecords);
        if (!start(highSecurity()))
            return;
        const e2e::RunResult set = host.run(args({"-set", "kelousername=admin", "kelopassword=Adm-77pw"}));
        if (!set.out.contains("Successfully saved Kelo credentials.")) {
            ADD_FAILURE() << "the pair was not stored: " << set.out.constData();
            return;
        }
        stop();
        ready = true;
    }
    ~Host() { stop(); }

    // Starts the controller afresh with the state (its Redfish log also afresh).
    bool start(const QByteArray& state)
    {
        stop();
        QFile::remove(redfishLog());
        return host.startEmulator(emulator, state, {QStringLiteral("--redfish-log"), redfishLog()});
    }
    void stop()
    {
        if (emulator.state() == QProcess::NotRunning)
            return;
        emulator.terminate();
        if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
            emulator.kill();
            emulator.waitForFinished(kavtest::kEventBoundMs);
        }
    }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> out;
        for (const QByteArray& line : kavtest::readFile(redfishLog()).split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
    // Sessions the controller made, and those deleted, since it started.
    int sessionsMade() const { return sessionRequests("POST", 201); }
    int sessionsDeleted() const { return sessionRequests("DELETE", 200); }
    int sessionRequests(const char* method, int status) const
    {
        int n = 0;
        for (const QJsonObject& r : requests())
            n += r.value(QStringLiteral("uri")).toString().contains(QLatin1String("SessionService/Sessions"))
                && r.value(QStringLiteral("method")).toString() == QLatin1String(method)
                && r.value(QStringLiteral("status")).toInt() == status;
        return n;
    }
    int unauthorized() const
    {
        int n = 0;
        for (const QJsonObject& r : requests())
            n += r.value(QStringLiteral("status")).toInt() == 401;
        return n;
    }

    KavHost host;
    QProcess emulator;
    bool ready = false;
};

// Four reports at once, each with a session. Once all four have logged in,
// the controller rejects the first session that reads the agent's record,
// and for a while after that no node frees: the rejected report renews its
// session once a node is free, while the other three, which hold theirs,
// each read every field in about their own time. Every session made is
// deleted.
TEST(SessionNodes, FourReportsWithSessionsOneRejectedTheOthersInTheirOwnTime)
{
    // Long beside a report's own time (well under a second alone).
    const int nodesTakenMs = 15000;
    Host h;
    ASSERT_TRUE(h.ready);
    ASSERT_TRUE(h.start(highSecurity()));
    // Runs of reports at once, each of which must read every field; the
    // longest time, or -1.
    const auto together = [&](int reports) {
        ConcurrentRuns runs(h.host);
        for (int i = 0; i < reports; ++i)
            runs.start(args({"-status"}));
        if (!runs.awaitAll(kStuckMs))
            return qint64(-1);
        qint64 longest = 0;
        for (int i = 0; i < reports; ++i) {
            EXPECT_EQ(runs.exitCode(i), 0) << runs.out(i).constData();
            longest = std::max(longest, runs.took(i));
        }
        return longest;
    };
    const qint64 alone = together(1);
    ASSERT_GE(alone, 0);
    // Four at once without a rejection: where they take longer than twice
    // the time of one for a cause of their own, that time is the measure.
    const qint64 fourAlone = together(4);
    ASSERT_GE(fourAlone, 0);
    const qint64 bound = std::max(2 * alone, fourAlone) + kFewSecondsMs;

    // Once all four have logged in (each then holds its node): on a loaded
    // machine the first could reach the record before the last had started,
    // and the later ones then met the taken nodes.
    ASSERT_TRUE(h.start(highSecurity(R"("faults": [{"kind": "unauthorized", "method": "GET", "afterSessions": 4,)"
                                     R"( "pathPrefix": "/redfish/v1/systems/1/norvkav/", "takesNodesMs": )"
                                     + QByteArray::number(nodesTakenMs) + "}]")));
    ConcurrentRuns runs(h.host);
    for (int i = 0; i < 4; ++i)
        runs.start(args({"-status"}));
    ASSERT_TRUE(runs.awaitAll(kStuckMs));
    int inOwnTime = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs.exitCode(i), 0) << runs.out(i).constData();
        EXPECT_TRUE(runs.out(i).contains(kSecurityRead)) << runs.out(i).constData();
        inOwnTime += runs.took(i) <= bound;
    }
    // The rejection, and an attempt made while its renewal found no node.
    EXPECT_GE(h.unauthorized(), 1) << "a session was rejected";
    // The rejected one waits for a node; none of the others waits for it.
    EXPECT_GE(inOwnTime, 3) << "alone a report took " << alone << " ms, four without a rejection " << fourAlone
                            << " ms; with it " << runs.took(0) << ", "
                            << runs.took(1) << ", " << runs.took(2) << ", " << runs.took(3) << " ms";
    EXPECT_EQ(h.sessionsMade(), 5) << "four logins and a renewal";
    EXPECT_EQ(h.sessionsDeleted(), h.sessionsMade()) << "every session made is deleted";
}

// The service pauses after its first tick holding no node; every node is
// then taken elsewhere and the service stopped. Its last state write finds
// no node and fails; its exit does not wait for one to delete the session:
// it says so and ends within the channel's one series of opens.
TEST(SessionNodes, AServiceStoppedWithNoNodeFreeSkipsItsLogoutWithinAShortBound)
{
    Host h;
    ASSERT_TRUE(h.ready);
    ASSERT_TRUE(h.start(highSecurity()));
    QProcess service;
    service.setProcessEnvironment(h.host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    struct Ends
    {
        QProcess& p;
        ~Ends()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(kavtest::kEventBoundMs);
            }
        }
    } ends {service};
    ASSERT_TRUE(kavtest::awaitEvent(
        [&] { return e2e::serviceLog(h.host).contains("PollingIntervalInMinutes=1440 minutes"); },
        "the service's first tick to end", kStuckMs));
    ASSERT_EQ(h.sessionsMade(), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(h.emulator.processId()), SIGUSR2), 0);
    ASSERT_TRUE(kavtest::awaitEvent(
        [&] { return h.emulator.waitForReadyRead(10) && h.emulator.readAll().contains("nodes taken"); },
        "the emulator to take every node"));

    ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), SIGUSR1), 0);
    const char* const lastWriteFailed = "No controller channel node became free";
    ASSERT_TRUE(kavtest::awaitEvent([&] { return e2e::serviceLog(h.host).contains(lastWriteFailed); },
                                    "the stopped service's state write to find no node", kStuckMs));
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    ASSERT_TRUE(kavtest::awaitEnd(service, "the stopped service to end", kStuckMs));
    const qint64 exitTook = sinceWrite.elapsed();
    // The channel's one series of opens takes about 8 s.
    EXPECT_LE(exitTook, 8000 + kFewSecondsMs) << "the exit waited for a node";
    const QByteArray log = e2e::serviceLog(h.host);
    EXPECT_TRUE(log.contains("No controller channel node became free for the logout; the Kelo login session is "
                             "left to expire"))
        << log.constData();
    EXPECT_EQ(h.sessionsDeleted(), 0);
}

} // namespace
