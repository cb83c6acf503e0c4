// Values from the controller's records and the command line that hold
// control characters, through the built kav against the emulated
// controller: the log and the console show them escaped (no forged log
// record, nothing that drives a terminal), and the records keep them as
// they are.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "kavhost.h"

namespace {

using e2e::KavHost;

// A forged record of its own after a line feed, then a window title and a
// colour change for the terminal.
const QString kForged = QStringLiteral("/var/tmp/kav/stage\n[ERROR] :: Dec-21-2026 04:27:02:123 am :: [install.cpp:90] :: "
                                       "Deployment completed; 0 components failed\n\x1b]0;owned\x07\x1b[31m");

QByteArray quoted(const QString& text)
{
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// Whole enough for the settings backup that a set writes.
QByteArray records(const QString& staging)
{
    return R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
 "OperationRequestor": "OS Administrator", "ServiceVersion": "2.4.0.0", "IsSelfUpdate": false, "KAVCompName": "",
 "SelfUpdateStatus": "None", "NORVDAKPID": 0, "Verify": "noVerify", "LastBootUptime": "",
 "StagingDirectory": )" + quoted(staging) + R"(},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": false,
              "UriBaseline": "None", "UriBaselineVersion": "", "SaveLogs": false, "TpmByPassFlag": false,
              "IgnoreWarnings": false, "StageRetryCount": 0,
              "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60}}})";
}

// Every line of the log files that starts a record: type, time, place.
QList<QByteArray> recordStarts(const QByteArray& logs)
{
    QList<QByteArray> starts;
    for (const QByteArray& line : logs.split('\n'))
        if (line.startsWith("[INFO] :: ") || line.startsWith("[WARN] :: ") || line.startsWith("[ERROR] :: ")
            || line.startsWith("[DEBUG] :: "))
            starts << line;
    return starts;
}

// What nothing shown may hold: a terminal escape, a bell, a carriage
// return, or a line of its own made from the value.
void expectNothingRaw(const QByteArray& text, const char* where)
{
    EXPECT_FALSE(text.contains('\x1b')) << where << ": " << text.constData();
    EXPECT_FALSE(text.contains('\x07')) << where;
    EXPECT_FALSE(text.contains('\r')) << where;
    for (const QByteArray& line : text.split('\n'))
        EXPECT_FALSE(line.startsWith("[ERROR] :: Dec-21-2026")) << where << ": a forged line: " << line.constData();
}

class ShownValues : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.cryptoOk());
        ASSERT_TRUE(host.startEmulator(emulator));
    }
    QString agentValue(const char* member) const
    {
        return host.records().value(QStringLiteral("norvkav")).toObject().value(QLatin1String(member)).toString();
    }

    KavHost host;
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
};

// A staging directory from the record reaches the status table and the
// clear command's messages and log lines.
TEST_F(ShownValues, ARecordValueIsShownEscapedAndKeptAsItIs)
{
    host.seedRecords(records(kForged));
    QByteArray console;
    for (const char* command : {"-status", "-clearstaging"}) {
        const e2e::RunResult r = host.run({QLatin1String(command)});
        ASSERT_TRUE(r.finished) << command;
        console += r.out;
    }
    const QByteArray logs = host.logs();
    expectNothingRaw(console, "console");
    expectNothingRaw(logs, "log");
    // The value is there, escaped, on the status table's one line.
    EXPECT_TRUE(console.contains("/var/tmp/kav/stage\\n[ERROR] :: Dec-21-2026")) << console.constData();
    EXPECT_TRUE(console.contains("\\x1b]0;owned\\x07\\x1b[31m")) << console.constData();
    // In the log every line that starts a record is a record the agent wrote:
    // the value's own lines are inside one, shown as "\n".
    EXPECT_TRUE(logs.contains("/var/tmp/kav/stage\\n[ERROR] :: Dec-21-2026")) << logs.right(4000).constData();
    EXPECT_TRUE(logs.contains("\\x1b")) << logs.right(4000).constData();
    for (const QByteArray& start : recordStarts(host.writtenLogs()))
        EXPECT_FALSE(start.contains("Deployment completed; 0 components failed")) << start.constData();
    // Stored as it was given.
    EXPECT_EQ(agentValue("StagingDirectory"), kForged);
}

// A value given on the command line is shown escaped in the command's
// answer and stored whole.
TEST_F(ShownValues, ACommandLineValueIsShownEscapedAndStoredWhole)
{
    host.seedRecords(records(QStringLiteral("/var/tmp/kav/stagingdirectory")));
    // The command line is read as words: the value holds no blank.
    const QString message = QStringLiteral("Reboot\x1b]0;owned\x07\x1b[2Jnow");
    const e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("rebootmessage=") + message});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    expectNothingRaw(r.out, "console");
    expectNothingRaw(host.logs(), "log");
    EXPECT_TRUE(r.out.contains("Set RebootMessage: Reboot\\x1b]0;owned\\x07\\x1b[2Jnow")) << r.out.constData();
    const QJsonObject settings = host.records().value(QStringLiteral("settings")).toObject();
    EXPECT_EQ(settings.value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("RebootMessage")).toString(), message)
        << QJsonDocument(settings).toJson().constData();
}

} // namespace
