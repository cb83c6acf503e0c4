// The audit trail of short command-line runs of the built kav against the
// emulated controller: every run sets itself up with the controller's
// logging service, whether or not it talks to the controller otherwise, and
// its audit records arrive there.
#include "kavhost.h"

#include <map>

namespace {

using e2e::KavHost;

const QByteArray kRecords =
    R"({"norvkav": {"ServiceState": "Stopped", "Mode": "autostage"}, "settings": {"RequestStatus": "Idle"}})";

// How many requests of each logging-service command the packet log holds
// from line `from` on.
std::map<QByteArray, int> loggingRequests(const QByteArray& log, int from)
{
    std::map<QByteArray, int> counts;
    const QList<QByteArray> lines = log.split('\n');
    for (int i = from; i < lines.size(); ++i) {
        const int at = lines[i].indexOf("request=logging/");
        if (at < 0)
            continue;
        const QByteArray rest = lines[i].mid(at + 16);
        ++counts[rest.left(rest.indexOf(' '))];
    }
    return counts;
}

TEST(AuditTrail, ShortRunsReachTheLoggingService)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(kRecords);
    const QString packetLog = host.root().path(QStringLiteral("/emulator.log"));
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator, QByteArray(), {QStringLiteral("--log"), packetLog}));

    struct Run
    {
        QStringList args;
        int records;   // audit records the run files with the controller
    };
    // Runs that never build a REST bridge and runs that do, several times
    // over: each is a process of its own with a channel of its own.
    const Run runs[] = {
        {{"-version"}, 0}, {{"-help"}, 0}, {{"-status"}, 2}, {{"-version", "short"}, 0},
        {{"-status"}, 2},  {{"-help"}, 0}, {{"-version"}, 0}, {{"-status"}, 2},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args.join(QLatin1Char(' ')).toStdString());
        QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).removeRecursively();
        const int before = kavtest::readFile(packetLog).count('\n');
        const e2e::RunResult result = host.run(r.args, 20000);
        ASSERT_TRUE(result.finished);
        const QByteArray logs = host.logs();
        EXPECT_FALSE(logs.contains("Initialize blackbox lib failed"));
        EXPECT_FALSE(logs.contains("Log to Blackbox failed"));
        auto requests = loggingRequests(kavtest::readFile(packetLog), before);
        EXPECT_EQ(requests["AllocateClass"], 1);
        EXPECT_EQ(requests["RegisterFeeder"], 1);
        EXPECT_EQ(requests["LogData"], r.records);
    }
    emulator.terminate();
    emulator.waitForFinished(5000);
}

} // namespace
