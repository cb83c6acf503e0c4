// A controller whose update task queue collection cannot be read while the
// expanded read of the same queue still answers: through the built kav, the
// service tick finds the update mode undetermined (1) instead of an empty
// queue, the status says that the queue could not be read, and a new
// baseline is refused until the queue is known to be empty.
#include "kavhost.h"

namespace {

using e2e::EmulatorStops;
using e2e::KavHost;
using e2e::RunResult;
using e2e::serviceLog;

const char* const kBaseline = "http://depot.example/baseline.iso";
const char* const kUnreadableAdvice = "The Kelo task queue could not be read";

// Queued updates on, an administrator's idle agent; autostage, so that a
// queue item found pending is only reported. The records hold what the
// settings backup of a set reads.
QByteArray records(bool pendingItem)
{
    return QByteArray(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autostage",)"
                      R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
                      R"( "StagingDirectory": "/var/tmp/kav/stagingdirectory", "ServiceVersion": "2.4.0.0"},)"
                      R"( "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": true, "UriBaseline": "None",)"
                      R"( "UriBaselineVersion": "", "MessageID": "", "OperationMode": "Online", "SaveLogs": false,)"
                      R"( "TpmByPassFlag": false, "IgnoreWarnings": false, "StageRetryCount": 0},)"
                      R"( "updatetaskqueue": {"Members": [)")
        + (pendingItem ? R"({"Id": "1", "State": "Pending", "UpdatableBy": ["Bmc"], "Command": "ApplyUpdate",)"
                         R"( "Filename": "fw.zip"})"
                       : "")
        + "]}}";
}

// The plain collection read answers status; its expanded read and its items
// still answer.
QByteArray collectionAnswers(int status)
{
    return R"({"redfish": {"faults": [{"kind": "status", "status": )" + QByteArray::number(status)
        + R"(, "method": "GET", "pathPrefix": "/redfish/v1/updateService/updatetaskqueue/", "exact": true,)"
          R"( "count": -1}]}})";
}

QString settings(const KavHost& host, const char* member)
{
    return host.records().value(QStringLiteral("settings")).toObject().value(QLatin1String(member)).toString();
}

// The value of a status line ("Label.....: value"), trimmed.
QString statusValue(const QByteArray& out, const char* label)
{
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith(label))
            return QString::fromUtf8(line.mid(line.indexOf(": ") + 2)).trimmed();
    return QString();
}

// One service tick, stopped once its pause begins; the service log.
QByteArray oneTick(KavHost& host)
{
    QProcess service;
    service.setProcessEnvironment(host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    if (!service.waitForStarted(kavtest::kStartBoundMs))
        return QByteArray();
    const bool ticked =
        e2e::waitFor([&] { return serviceLog(host).contains("PollingIntervalInMinutes=1440 minutes"); },
                     kavtest::kEventBoundMs);
    ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
    kavtest::awaitEnd(service, "the service to end on SIGUSR1");
    return ticked ? serviceLog(host) : QByteArray();
}

TEST(UnreadableQueue, ModeStatusAndBaselineFollowWhatIsKnownOfTheQueue)
{
    struct Case
    {
        const char* what;
        QByteArray state;
        bool pendingItem;
        int mode;
        const char* tickSays;
        bool unreadable;
        int setExit;
        const char* setSays;
    };
    const Case cases[] = {
        {"the collection answers 404", collectionAnswers(404), true, 1, "Not able to determine the update mode", true, 1,
         "Set baselineuri can be set only when Kelo task queue is empty: the Kelo task queue could not be read"},
        {"the collection answers 503", collectionAnswers(503), true, 1, "Not able to determine the update mode", true, 1,
         "Set baselineuri can be set only when Kelo task queue is empty: the Kelo task queue could not be read"},
        {"readable and empty", QByteArray(), false, 81,
         "No action needed, firmware deployment request is empty and Kelo queue is empty.", false, 0,
         "Set Baseline URI: http://depot.example/baseline.iso"},
        {"readable with a pending item", QByteArray(), true, 83, "auto mode is autostage : nothing to be done", false, 1,
         "Set baselineuri can be set only when Kelo task queue is empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records(c.pendingItem));
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator, c.state));
        const EmulatorStops stops {emulator};

        const QByteArray tick = oneTick(host);
        ASSERT_FALSE(tick.isEmpty()) << "the service ran one tick";
        EXPECT_TRUE(tick.contains("Mode of update is detected as " + QByteArray::number(c.mode) + "."))
            << tick.constData();
        EXPECT_TRUE(tick.contains(c.tickSays)) << tick.constData();
        if (c.unreadable) {
            EXPECT_FALSE(tick.contains("No action needed")) << tick.constData();
            EXPECT_FALSE(tick.contains("Kelo Task Queue contains 0 number of entries.")) << tick.constData();
        }

        const RunResult status = host.run({QStringLiteral("-status")}, 30000);
        ASSERT_TRUE(status.finished);
        EXPECT_EQ(status.exitCode, 0);
        EXPECT_EQ(statusValue(status.out, "User Action Needed").startsWith(QLatin1String(kUnreadableAdvice)),
                  c.unreadable)
            << status.out.constData();

        const RunResult set =
            host.run({QStringLiteral("-set"), QStringLiteral("baselineuri=") + QLatin1String(kBaseline)}, 30000);
        ASSERT_TRUE(set.finished);
        EXPECT_EQ(set.exitCode, c.setExit) << set.out.constData();
        EXPECT_TRUE(set.out.contains(c.setSays)) << set.out.constData();
        EXPECT_EQ(settings(host, "UriBaseline"), c.setExit == 0 ? QLatin1String(kBaseline) : QLatin1String("None"));
        EXPECT_EQ(settings(host, "RequestStatus"), c.setExit == 0 ? QLatin1String("Pending") : QLatin1String("Idle"));
    }
}

} // namespace
