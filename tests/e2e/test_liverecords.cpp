// The built kav never loses the agent's live records on the controller: a
// read's 404 registers only while the own record is missing and then fills
// only what the controller lacks; -deployfinish without a recovery marker
// changes nothing; a settings backup the import refuses is named on the
// console and the records are reset once for one marker; writes answered 204
// succeed; a manager's state word the Settings check refuses is not copied;
// the deploy's settings backup is imported wherever the records lack them;
// a new agent's registration logs no error; records are taken as lost only
// when that is confirmed, a stop of the service ends the pause that confirms
// it and writes nothing, and lost records get the host's settings backup.
#include "kavhost.h"

#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>

namespace {

using e2e::KavHost;
using e2e::RunResult;

// Settings that differ from every initial value.
const QByteArray kLive = R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 30, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
              "ServiceVersion": "2.4.0.0", "IsSelfUpdate": false, "KAVCompName": "", "SelfUpdateStatus": "None",
              "NORVDAKPID": 0, "Verify": "noVerify", "LastOperationTime": "2026-12-01T10:00:00Z"},
  "settings": {"RequestStatus": "Staged", "MessageID": "", "EnableKeloQueuedUpdates": true,
               "UriBaseline": "https://depot.example/base.iso", "UriBaselineVersion": "", "SaveLogs": true,
               "InstallOrStageOccurredViaMode": "None", "DirectDeploy": false, "TpmByPassFlag": false,
               "IgnoreWarnings": false, "StageRetryCount": 0, "RebootAllowed": true, "OperationMode": "Online",
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "RebootOptions": {"Action": "Never", "RebootMessage": "Kept", "DelaySeconds": 120}},
  "tasksettings": {"TaskSettings": []},
  "updatetaskqueue": {"Members": []}
})";

const char* const kMarker = "/usr/local/kav/kav_recovery.dat";
const char* const kBackup = "/usr/local/kav/kav_cfg_bkp.dat";

// The members that tell live settings from initial ones.
QStringList liveMembers(const KavHost& host)
{
    const QJsonObject own = host.records().value(QStringLiteral("norvkav")).toObject();
    const QJsonObject settings = host.records().value(QStringLiteral("settings")).toObject();
    return {own.value(QStringLiteral("Mode")).toString(),
            QString::number(own.value(QStringLiteral("PollingIntervalInMinutes")).toInt()),
            own.value(QStringLiteral("LastOperationTime")).toString(),
            settings.value(QStringLiteral("RequestStatus")).toString(),
            settings.value(QStringLiteral("EnableKeloQueuedUpdates")).toBool() ? QStringLiteral("queued")
                                                                                : QStringLiteral("not queued"),
            settings.value(QStringLiteral("SaveLogs")).toBool() ? QStringLiteral("logs") : QStringLiteral("no logs"),
            settings.value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("Action")).toString()};
}
const QStringList kLiveMembers = {"autodeploy", "30", "2026-12-01T10:00:00Z", "Staged", "queued", "logs", "Never"};

// A host whose emulator starts with the agent's records (an "agent"
// section) and the state document's "redfish" section given, and logs every
// Redfish request.
class RecordsHost
{
public:
    explicit RecordsHost(const QByteArray& redfish = "{}", const QByteArray& agent = kavtest::agentSection(kLive))
    {
        m_ready = host.cryptoOk() && host.root().mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700)
            && host.root().writeFile(QStringLiteral("/controller/agent.json"), agent)
            && host.startEmulator(m_emulator, "{\"redfish\": " + redfish + "}",
                                  {QStringLiteral("--redfish-log"), requestLog()});
    }
    ~RecordsHost()
    {
        m_emulator.terminate();
        if (!m_emulator.waitForFinished(5000))
            m_emulator.kill();
    }
    bool ready() const { return m_ready; }
    QString requestLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    // "METHOD uri" of the requests logged since the last run began.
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
    bool savedLogs() const
    {
        return host.records().value(QStringLiteral("settings")).toObject().value(QStringLiteral("SaveLogs")).toBool();
    }
    RunResult run(const QStringList& args)
    {
        QFile::remove(requestLog());
        return host.run(args, 30000);
    }

    KavHost host;

private:
    QProcess m_emulator;
    bool m_ready = false;
};

TEST(LiveRecords, ReadsThatFindNothingKeepTheLiveRecords)
{
    const struct
    {
        const char* what;
        QByteArray redfish;
        bool registered;
        int posts;
    } rows[] = {
        // A queue that is missing (or answers at another letter case): the
        // own record answers, so nothing is registered.
        {"the task queue answers 404", R"({"faults": [{"kind": "status", "status": 404, "method": "GET",
            "pathPrefix": "/redfish/v1/updateService/updatetaskqueue/", "count": -1}]})",
         true, 0},
        // The provider entry lost, the records still held: registered anew,
        // the records kept.
        {"the provider entry is gone", "{}", false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QJsonObject section = QJsonDocument::fromJson(kavtest::agentSection(kLive)).object();
        section.insert(QStringLiteral("registered"), row.registered);
        RecordsHost records(row.redfish, QJsonDocument(section).toJson());
        ASSERT_TRUE(records.ready());
        const RunResult r = records.run({QStringLiteral("-status")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(liveMembers(records.host), kLiveMembers) << r.out.constData();
        EXPECT_EQ(records.providerPosts(), row.posts) << records.requests().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(records.requests().filter(QRegExp(QStringLiteral("^PUT .*/norvkav/(settings/)?$"))).isEmpty())
            << records.requests().join(QLatin1Char('\n')).toStdString();
    }
}

// The log lines of one type ("[ERROR]"), each without its time and place.
QStringList linesOfType(const QByteArray& logs, const char* type)
{
    QStringList out;
    for (const QByteArray& line : logs.split('\n')) {
        if (line.startsWith(type))
            out << QString::fromUtf8(line.mid(line.lastIndexOf(" :: ") + 4));
    }
    return out;
}

// A controller that does not know the agent yet answers the first read of
// its own record 404: that is how the agent learns it must register, so it
// says that it registers now instead of logging the answer as failures. A
// 404 of another record is still an error.
TEST(LiveRecords, ANewAgentRegistersWithoutErrors)
{
    const struct
    {
        const char* what;
        QByteArray redfish;
        QByteArray agent;
        QStringList errors;
        int registrations; // "KAV is not registered in KELO" lines
    } rows[] = {
        {"a bare controller", "{}", kavtest::agentSection(QByteArray()), {}, 1},
        {"a registered agent whose task queue answers 404", R"({"faults": [{"kind": "status", "status": 404,
            "method": "GET", "pathPrefix": "/redfish/v1/updateService/updatetaskqueue/", "count": -1}]})",
         kavtest::agentSection(kLive), {QStringLiteral("HTTP status: 404")}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordsHost records(row.redfish, row.agent);
        ASSERT_TRUE(records.ready());
        const RunResult r = records.run({QStringLiteral("-status")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(records.providerPosts(), row.registrations);
        const QByteArray logs = records.host.logs();
        const QStringList errors = linesOfType(logs, "[ERROR]");
        if (row.errors.isEmpty()) {
            EXPECT_EQ(errors, QStringList()) << logs.constData();
        }
        for (const QString& error : row.errors)
            EXPECT_TRUE(errors.contains(error)) << logs.constData();
        EXPECT_EQ(linesOfType(logs, "[INFO]").filter(QStringLiteral("KAV is not registered in KELO. Registering as a provider")).size(),
                  row.registrations)
            << logs.constData();
    }
}

TEST(LiveRecords, DeployFinishWithoutMarkerKeepsTheSettings)
{
    RecordsHost records;
    ASSERT_TRUE(records.ready());
    // A settings file left from elsewhere is not imported either.
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kBackup), "[<POLLINGINTERVALINMINUTES>]\n90\n"));
    const RunResult r = records.run({QStringLiteral("-deployfinish")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Nothing to finish: /usr/local/kav/kav_recovery.dat does not exist, no installation of "
                               "KAV waits for its initialisation.\n"))
        << r.out.constData();
    EXPECT_EQ(liveMembers(records.host), kLiveMembers);
    EXPECT_EQ(records.providerPosts(), 0);
    EXPECT_TRUE(QFileInfo::exists(records.host.root().path(QLatin1String(kBackup))));
}

TEST(LiveRecords, RefusedBackupIsNamedAndTheRecordsAreResetOnce)
{
    RecordsHost records;
    ASSERT_TRUE(records.ready());
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kMarker), "installed"));
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kBackup), "[<POLLINGINTERVALINMINUTES>]\n5000\n"));
    const QByteArray told = "The settings in /usr/local/kav/kav_cfg_bkp.dat could not be imported: the value 5000 of "
                            "POLLINGINTERVALINMINUTES is refused. Fix the file or remove it; the next command or "
                            "service tick finishes the installation of KAV.\n";

    // The first run registers the agent anew (its records as installed) and
    // says why it cannot go on.
    RunResult r = records.run({QStringLiteral("-status")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains(told)) << r.out.constData();
    EXPECT_EQ(records.providerPosts(), 1);
    EXPECT_EQ(records.host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("Mode")),
              QStringLiteral("OnDemand"));

    // Settings made meanwhile (on the controller) are not reset again, by a
    // command or by -deployfinish, while the file is still refused. (Idle:
    // the import takes settings only while no request is in hand.)
    records.host.seedRecords(QByteArray(kLive).replace("\"Staged\"", "\"Idle\""));
    QStringList live = kLiveMembers;
    live.replace(3, QStringLiteral("Idle"));
    for (const char* command : {"-status", "-deployfinish"}) {
        SCOPED_TRACE(command);
        r = records.run({QLatin1String(command)});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.contains(told)) << r.out.constData();
        EXPECT_EQ(records.providerPosts(), 0);
        EXPECT_EQ(liveMembers(records.host), live);
        EXPECT_TRUE(QFileInfo::exists(records.host.root().path(QLatin1String(kMarker))));
    }

    // Fixed: imported, the marker removed, the command runs.
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kBackup), "[<POLLINGINTERVALINMINUTES>]\n45\n"));
    r = records.run({QStringLiteral("-status")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_FALSE(r.out.contains("could not be imported")) << r.out.constData();
    EXPECT_FALSE(QFileInfo::exists(records.host.root().path(QLatin1String(kMarker))));
    EXPECT_FALSE(QFileInfo::exists(records.host.root().path(QLatin1String(kBackup))));
    EXPECT_EQ(records.providerPosts(), 0);
    EXPECT_EQ(records.host.records().value(QStringLiteral("norvkav")).toObject().value(
                  QStringLiteral("PollingIntervalInMinutes")),
              45);
}

// The service's ticks take the same road (each start runs a tick at once):
// the records are reset by the first tick only, and every tick logs why it
// cannot go on.
TEST(LiveRecords, RefusedBackupResetsTheRecordsOnceAcrossServiceTicks)
{
    RecordsHost records;
    ASSERT_TRUE(records.ready());
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kMarker), "installed"));
    ASSERT_TRUE(records.host.root().writeFile(QLatin1String(kBackup), "[<POLLINGINTERVALINMINUTES>]\n5000\n"));
    const QString log = records.host.root().path(QStringLiteral("/var/tmp/kav/kavservice_1.log"));
    const auto told = [&log] {
        return kavtest::readFile(log).replace('\n', "").count(
            "The settings in /usr/local/kav/kav_cfg_bkp.dat could not be imported: the value 5000 of "
            "POLLINGINTERVALINMINUTES is refused");
    };
    const auto tick = [&](int times) {
        QFile::remove(records.requestLog());
        QProcess service;
        service.setProcessEnvironment(records.host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        EXPECT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        EXPECT_TRUE(e2e::waitFor([&] { return told() >= times; }, kavtest::kEventBoundMs));
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        kavtest::awaitEnd(service, "the service to end on SIGTERM");
    };
    tick(1);
    EXPECT_EQ(records.providerPosts(), 1);
    records.host.seedRecords(QByteArray(kLive).replace("\"Staged\"", "\"Idle\""));
    tick(2);
    EXPECT_EQ(records.providerPosts(), 0);
    QStringList expected = kLiveMembers;
    expected.replace(3, QStringLiteral("Idle"));
    EXPECT_EQ(liveMembers(records.host), expected);
    EXPECT_TRUE(QFileInfo::exists(records.host.root().path(QLatin1String(kMarker))));
}

TEST(LiveRecords, WritesAnsweredNoContentSucceed)
{
    RecordsHost records(R"({"writesAnswerNoContent": true})", kavtest::agentSection(QByteArray()));
    ASSERT_TRUE(records.ready());
    // Not registered yet: the first read registers the agent, every write of
    // it answered 204.
    RunResult r = records.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Set SaveLogs: True")) << r.out.constData();
    EXPECT_EQ(records.providerPosts(), 1);
    EXPECT_TRUE(records.savedLogs());

    // Registered once: the next command neither posts again nor puts the old
    // value back.
    r = records.run({QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=30")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(records.providerPosts(), 0);
    const QJsonObject own = records.host.records().value(QStringLiteral("norvkav")).toObject();
    EXPECT_EQ(own.value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 30);
    EXPECT_TRUE(records.savedLogs());
}

TEST(LiveRecords, ManagerStateWordsOutsideTheCheckAreNotCopied)
{
    const struct
    {
        const char* word;
        const char* requestStatus; // afterwards
    } rows[] = {
        {"Completed", "Idle"},
        {"NotFound", "NotFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        RecordsHost records("{}", kavtest::agentSection(QByteArray(R"({
          "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
                      "OperationRequestor": "NorvCyndra", "IsSelfUpdate": false, "SelfUpdateStatus": "None",
                      "KAVCompName": "", "NORVDAKPID": 0, "Verify": "noVerify"},
          "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "EnableKeloQueuedUpdates": true,
                       "UriBaseline": "None", "MessageID": "", "SaveLogs": false},
          "serversettings": {"InstallState": {"State": ")")
                                 + row.word + R"(", "MessageID": ""},
                             "EnableKeloQueuedUpdates": true, "BaselineUri": "None", "InstallType": "FirmwareOnly",
                             "ApplianceUri": "https://manager.example/"},
          "updatetaskqueue": {"Members": [{"Id": "1", "State": "Pending"}]}
        })"));
        ASSERT_TRUE(records.ready());
        // The second run reads the Settings record the first one wrote.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            const RunResult r = records.run({QStringLiteral("-status")});
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
            EXPECT_EQ(records.host.records().value(QStringLiteral("settings")).toObject().value(
                          QStringLiteral("RequestStatus")),
                      QLatin1String(row.requestStatus));
        }
        const QByteArray logs = records.host.logs().replace('\n', "");
        EXPECT_TRUE(logs.contains("Mode of update is detected as 83."));
        EXPECT_EQ(logs.contains("The state " + QByteArray(row.word) + " of the server settings is not a request state of "
                                "KAV; RequestStatus stays Idle"),
                  QByteArray(row.requestStatus) == "Idle");
    }
}

// The settings the deploy saved before an installation come back when the
// controller lost the agent's record; they are dropped only while the live
// records hold the settings, never because a registration gave them initial
// values, and kept whenever the record cannot be read.
TEST(LiveRecords, InstallingBackupIsImportedUnlessTheLiveRecordsHoldTheSettings)
{
    const QString backup = QStringLiteral("/var/tmp/config/backup_cfg_installing.dat");
    const QByteArray idle = QByteArray(kLive).replace("\"Staged\"", "\"Idle\"");
    // Every attempt of the first read of the agent's records fails.
    const QByteArray ownReadFails = R"({"faults": [{"kind": "status", "status": 500, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/", "count": 3}]})";
    const struct
    {
        const char* what;
        QByteArray agent;
        QByteArray redfish;
        bool serviceFirst; // a service's tick reads (and registers) before the command
        int polling;       // PollingIntervalInMinutes after the command
        bool kept;         // the backup is still there after the command
    } rows[] = {
        {"the controller lacks the agent's record", kavtest::agentSection(QByteArray()), "{}", false, 77, false},
        {"the service's first read registered the agent", kavtest::agentSection(QByteArray()), "{}", true, 77, false},
        {"the live records hold the settings", kavtest::agentSection(idle), "{}", false, 30, false},
        {"the agent's record cannot be read", kavtest::agentSection(idle), ownReadFails, false, 30, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordsHost records(row.redfish, row.agent);
        ASSERT_TRUE(records.ready());
        ASSERT_TRUE(records.host.root().mkdir(QStringLiteral("/var/tmp/config"), 0700));
        ASSERT_TRUE(records.host.root().writeFile(backup, "[<POLLINGINTERVALINMINUTES>]\n77\n"));
        ASSERT_EQ(::chmod(QFile::encodeName(records.host.root().path(backup)).constData(), 0600), 0);
        const auto polling = [&records] {
            return records.host.records().value(QStringLiteral("norvkav")).toObject().value(
                QStringLiteral("PollingIntervalInMinutes")).toInt();
        };
        const auto backupThere = [&] { return QFileInfo::exists(records.host.root().path(backup)); };

        if (row.serviceFirst) {
            QProcess service;
            service.setProcessEnvironment(records.host.env());
            service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
            ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
            EXPECT_TRUE(e2e::waitFor(
                [&] { return e2e::serviceLog(records.host).contains("Mode of update is detected as"); },
                kavtest::kEventBoundMs));
            ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
            kavtest::awaitEnd(service, "the service to end on SIGTERM");
            // Registered with the initial records; the backup waits.
            EXPECT_EQ(polling(), 60);
            EXPECT_TRUE(backupThere());
        }

        const RunResult r = records.run({QStringLiteral("-status")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(polling(), row.polling) << r.out.constData();
        EXPECT_EQ(backupThere(), row.kept) << records.requests().join(QLatin1Char('\n')).toStdString();
        if (row.kept) {
            // The next run reads the record and finds the settings live.
            const RunResult next = records.run({QStringLiteral("-status")});
            ASSERT_TRUE(next.finished);
            EXPECT_EQ(polling(), row.polling);
            EXPECT_FALSE(backupThere());
        }
    }
}

// Runs `kav /svc` on the host until its log holds `text` (its first tick
// runs at once), then stops it; false when the text did not come.
bool serviceTickUntil(KavHost& host, const char* text)
{
    QProcess service;
    service.setProcessEnvironment(host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    if (!service.waitForStarted(kavtest::kStartBoundMs)) {
        ADD_FAILURE() << "kav /svc did not start";
        return false;
    }
    const bool seen = e2e::waitFor([&] { return e2e::serviceLog(host).replace('\n', "").contains(text); },
                                   kavtest::kEventBoundMs);
    ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
    kavtest::awaitEnd(service, "kav /svc to end after SIGTERM");
    if (!seen)
        ADD_FAILURE() << "the service log never held \"" << text << "\":\n" << e2e::serviceLog(host).constData();
    return seen;
}

// Mode, polling interval and request state: what a reset to initial values changes.
QStringList resetMembers(const KavHost& host)
{
    return liveMembers(host).mid(0, 2) + liveMembers(host).mid(3, 1);
}

// A controller that falters answers 404 for a while. The agent's records are
// taken as lost only when the providers hold no entry of the agent's or the
// own record still answers 404 after a pause; otherwise the command or the
// tick fails with the reason and nothing is written over the records.
TEST(LiveRecords, RecordsAreTakenAsLostOnlyWhenThatIsConfirmed)
{
    // From the first read of the agent's records on, 404 for two seconds:
    // every attempt of that read falls in it, the read after the pause (3 s
    // at the hosts' time scale) does not.
    const QByteArray awhile = R"({"kind": "status", "status": 404, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/", "forMs": 2000})";
    const QByteArray answered = "its provider entry is registered and the record answered again after a pause; it is "
                                "taken as unreadable, not missing, and nothing is written over the agent's records.";
    QJsonObject ownGone = QJsonDocument::fromJson(kavtest::agentSection(kLive)).object();
    QJsonObject gone = ownGone.value(QStringLiteral("records")).toObject();
    gone.remove(QStringLiteral("norvkav"));
    ownGone.insert(QStringLiteral("records"), gone);
    const struct
    {
        const char* what;
        QByteArray redfish;
        QByteArray agent;
        bool service;       // a service tick instead of -status
        QByteArray told;    // on the console (-status) or in the service log
        int posts;
        QStringList members; // Mode, polling interval, RequestStatus afterwards
    } rows[] = {
        {"-status, 404 for a while", "{\"faults\": [" + awhile + "]}", kavtest::agentSection(kLive), false, answered, 0,
         {"autodeploy", "30", "Staged"}},
        {"a service tick, 404 for a while", "{\"faults\": [" + awhile + "]}", kavtest::agentSection(kLive), true,
         answered, 0, {"autodeploy", "30", "Staged"}},
        {"-status, 404 for a while and the providers unreadable",
         "{\"faults\": [" + awhile + R"(, {"kind": "status", "status": 500, "method": "GET",
             "pathPrefix": "/redfish/v1/Providers/", "count": -1}]})",
         kavtest::agentSection(kLive), false, "answered 404, but the controller's providers could not be read", 0,
         {"autodeploy", "30", "Staged"}},
        // The own record really gone, its provider entry still there: the
        // 404 stays after the pause, so it gets its initial values (the
        // other records are held and kept).
        {"-status, the own record stays missing", R"({"absentRecordsNotFound": true})", QJsonDocument(ownGone).toJson(),
         false, QByteArray(), 1, {"OnDemand", "60", "Staged"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordsHost records(row.redfish, row.agent);
        ASSERT_TRUE(records.ready());
        QFile::remove(records.requestLog());
        if (row.service) {
            // The records are checked even when the reason never came.
            serviceTickUntil(records.host, row.told.constData());
        } else {
            const RunResult r = records.run({QStringLiteral("-status")});
            ASSERT_TRUE(r.finished);
            // (With absent records answering 404 the report's own reads
            // fail too: only the refusals' exit codes are checked.)
            if (!row.told.isEmpty()) {
                EXPECT_EQ(r.exitCode, 1) << r.out.constData();
                EXPECT_TRUE(QByteArray(r.out).replace('\n', "").contains(row.told)) << r.out.constData();
            }
        }
        const QString sent = records.requests().join(QLatin1Char('\n'));
        EXPECT_EQ(records.providerPosts(), row.posts) << sent.toStdString();
        EXPECT_EQ(resetMembers(records.host), row.members) << sent.toStdString();
        if (row.posts == 0) {
            EXPECT_EQ(liveMembers(records.host), kLiveMembers);
            EXPECT_TRUE(records.requests().filter(QRegExp(QStringLiteral("^PUT .*/norvkav/"))).isEmpty())
                << sent.toStdString();
        } else {
            EXPECT_TRUE(records.host.logs().replace('\n', "").contains("still answers 404 after the pause"))
                << records.host.logs().constData();
        }
    }
}

// A 404 run that passes while the service starts: the confirmation finds the
// record again and refuses to take it as lost. That fails the first tick
// alone: the service keeps its pid file, pauses, runs its next tick (which
// writes "Running") and ends cleanly on a stop, with nothing written over the
// agent's records.
TEST(LiveRecords, APassing404RunAtTheServicesStartFailsThatTickNotTheService)
{
    RecordsHost records(R"({"faults": [{"kind": "status", "status": 404, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/", "exact": true, "count": 3}]})");
    ASSERT_TRUE(records.ready());
    QFile::remove(records.requestLog());
    const QByteArray reason = "its provider entry is registered and the record answered again after a pause; it is "
                              "taken as unreadable, not missing, and nothing is written over the agent's records.";
    const auto logs = [&records] { return records.host.logs().replace('\n', ""); };

    QProcess service;
    service.setProcessEnvironment(records.host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    const qint64 servicePid = service.processId();
    // A service that ends by itself ends every wait with it.
    const auto ended = [&service] { return service.state() == QProcess::NotRunning || service.waitForFinished(0); };
    ASSERT_TRUE(kavtest::awaitEvent([&] { return logs().contains(reason) || ended(); }, "the first tick to fail"));
    ASSERT_FALSE(ended()) << "the service ended after its first tick, exit " << service.exitCode() << ":\n"
                          << logs().constData();
    const bool nextTick = kavtest::awaitEvent(
        [&] {
            const QByteArray text = logs();
            return ended()
                || (text.indexOf("Mode of update is detected as", text.indexOf(reason)) >= 0
                    && records.host.serviceState() == QStringLiteral("Running"));
        },
        "the next tick to run and write \"Running\"");
    const bool alive = !ended();
    const QByteArray pid = kavtest::readFile(records.host.pidFile());
    if (alive)
        ::kill(static_cast<pid_t>(servicePid), SIGTERM);
    ASSERT_TRUE(kavtest::awaitEnd(service, "the service to end on SIGTERM"));
    ASSERT_TRUE(nextTick && alive) << "the service ended by itself, exit " << service.exitCode() << ":\n"
                                   << logs().constData();
    EXPECT_EQ(pid, QByteArray::number(servicePid));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_EQ(records.host.serviceState(), QStringLiteral("Stopped"));
    EXPECT_FALSE(QFileInfo::exists(records.host.pidFile()));
    EXPECT_FALSE(logs().contains("Service stopped after a failure")) << logs().constData();
    const QString sent = records.requests().join(QLatin1Char('\n'));
    EXPECT_EQ(records.providerPosts(), 0) << sent.toStdString();
    EXPECT_EQ(liveMembers(records.host), kLiveMembers) << sent.toStdString();
}

// Records the controller lost (reset to its defaults, or a bare controller)
// are registered anew and get the settings backup of the working directory
// back; the deploy's installing backup, where there is one, comes first and
// stands for the settings.
TEST(LiveRecords, LostRecordsGetTheHostsSettingsBack)
{
    const QString backup = QStringLiteral("/var/tmp/kav/backup_cfg.dat");
    const QString installing = QStringLiteral("/var/tmp/config/backup_cfg_installing.dat");
    const char* const importing = "were registered anew with initial values; importing the settings backup ";
    const struct
    {
        const char* what;
        bool regular;    // backup_cfg.dat holds 77
        bool installs;   // the installing backup holds 88
        bool service;    // a service tick instead of -status
        int polling;     // PollingIntervalInMinutes afterwards
        bool imported;   // the log says the regular backup was imported
    } rows[] = {
        {"-status with the backup", true, false, false, 77, true},
        {"-status without a backup", false, false, false, 60, false},
        {"a service tick with the backup", true, false, true, 77, true},
        {"-status with the installing backup too", true, true, false, 88, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordsHost records("{}", kavtest::agentSection(QByteArray()));
        ASSERT_TRUE(records.ready());
        const auto place = [&records](const QString& path, const QByteArray& value) {
            return records.host.root().writeFile(path, "[<POLLINGINTERVALINMINUTES>]\n" + value + "\n")
                && ::chmod(QFile::encodeName(records.host.root().path(path)).constData(), 0600) == 0;
        };
        if (row.regular) {
            ASSERT_TRUE(place(backup, "77"));
        }
        if (row.installs) {
            ASSERT_TRUE(records.host.root().mkdir(QStringLiteral("/var/tmp/config"), 0700));
            ASSERT_TRUE(place(installing, "88"));
        }
        if (row.service) {
            ASSERT_TRUE(serviceTickUntil(records.host, "Mode of update is detected as"));
        } else {
            const RunResult r = records.run({QStringLiteral("-status")});
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        }
        const QByteArray logs = records.host.logs().replace('\n', "");
        EXPECT_EQ(records.providerPosts(), 1);
        EXPECT_EQ(records.host.records().value(QStringLiteral("norvkav")).toObject().value(
                      QStringLiteral("PollingIntervalInMinutes")).toInt(),
                  row.polling)
            << logs.constData();
        EXPECT_EQ(logs.contains(importing), row.imported) << logs.constData();
        EXPECT_EQ(logs.contains("Imported the settings backup "), row.imported)
            << logs.constData();
        if (row.installs) {
            EXPECT_FALSE(QFileInfo::exists(records.host.root().path(installing)));
        }
    }
}

// A stop of the service (the stop command's SIGUSR1, a service manager's
// SIGTERM, a terminal's SIGINT) during the pause before the agent's records
// are taken as lost ends the pause: nothing is registered or written after
// the stop request, and the service ends as on any stop (no pid file left).
// At the real time scale: the pause is 30 s, far above the bound on the end.
struct StopInPause
{
    const char* what;
    int signal;
};

// The own record answers 404 without end (its provider entry registered)
// from the read on that `redfish` makes it do so: the first (its reads fail,
// the controller keeps it), or one in the tick (`inTick`: the record was
// removed once the service had written "Running" and its pid file).
void stopDuringThePause(const QByteArray& redfish, bool inTick, const StopInPause& row)
{
    SCOPED_TRACE(row.what);
    RecordsHost records(redfish);
    ASSERT_TRUE(records.ready());
    records.host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("1"));
    QFile::remove(records.requestLog());
    QProcess service;
    service.setProcessEnvironment(records.host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    const QByteArray pausing = "answered 404 while its provider entry";
    if (!kavtest::awaitEvent([&] { return e2e::serviceLog(records.host).replace('\n', "").contains(pausing); },
                             "the service to begin the pause before its records are taken as lost",
                             kavtest::kRunBoundMs)) {
        service.kill();
        service.waitForFinished(kavtest::kEventBoundMs);
        return;
    }
    // The pause makes no request: whatever is logged later came after the stop.
    const int before = records.requests().size();
    EXPECT_EQ(QFileInfo::exists(records.host.pidFile()), inTick);
    ::kill(static_cast<pid_t>(service.processId()), row.signal);
    // Below the pause, with room for the sanitizers and for the reads that
    // the end of a tick and the state "Stopped" make (a read answered 404 is
    // tried again, 2 s apart).
    if (!kavtest::awaitEnd(service, "the service to end on the stop, not after the pause", 30000))
        return;
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    const QStringList after = records.requests().mid(before);
    EXPECT_TRUE(after.filter(QRegExp(QStringLiteral("^(POST|PUT|PATCH|DELETE) "))).isEmpty())
        << after.join(QLatin1Char('\n')).toStdString();
    if (inTick) {
        EXPECT_FALSE(records.host.records().contains(QStringLiteral("norvkav")));
        EXPECT_EQ(liveMembers(records.host).mid(3), kLiveMembers.mid(3));
    } else {
        EXPECT_EQ(liveMembers(records.host), kLiveMembers);
    }
    EXPECT_FALSE(QFileInfo::exists(records.host.pidFile()));
    const QByteArray logs = e2e::serviceLog(records.host).replace('\n', "");
    EXPECT_FALSE(logs.contains("Registering as a provider")) << logs.constData();
    EXPECT_TRUE(logs.contains("answered 404, but the service was asked to stop before that was confirmed"))
        << logs.constData();
}

// From the service's first read on: the pause comes as the service starts.
TEST(LiveRecords, AStopAsTheServiceStartsEndsThePauseBeforeRecordsAreTakenAsLost)
{
    const QByteArray ownGone = R"({"faults": [{"kind": "status", "status": 404, "method": "GET",
        "pathPrefix": "/redfish/v1/systems/1/norvkav/", "exact": true, "count": -1}]})";
    for (const StopInPause& row : {StopInPause {"SIGTERM", SIGTERM}, StopInPause {"SIGINT", SIGINT}})
        stopDuringThePause(ownGone, false, row);
}

// The own record lost once the service has written "Running": the pause comes
// in its tick, with the pid file written.
TEST(LiveRecords, AStopInATickEndsThePauseBeforeRecordsAreTakenAsLost)
{
    const QByteArray lostOnceRunning = R"({"absentRecordsNotFound": true, "changes": [{"kind": "remove",
        "method": "PATCH", "pathPrefix": "/redfish/v1/systems/1/norvkav/", "target": "norvkav"}]})";
    for (const StopInPause& row :
         {StopInPause {"SIGUSR1 (the stop command's)", SIGUSR1}, StopInPause {"SIGTERM", SIGTERM}})
        stopDuringThePause(lostOnceRunning, true, row);
}

} // namespace
