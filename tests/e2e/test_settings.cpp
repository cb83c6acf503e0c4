// The settings commands through the built kav: set, export and import over
// the records file, and a mode change that runs the service registration.
#include <gtest/gtest.h>

#include <functional>

#include <QRegularExpression>

#include "kavhost.h"
#include "smallfs.h"

namespace {

using e2e::KavHost;

const QByteArray kRecords = R"({
  "norvkav": {"@odata.type": "#NorvKav.v2_4_0.NorvKav", "ServiceState": "Stopped", "PollingIntervalInMinutes": 60,
              "Mode": "ondemand", "OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stage",
              "ServiceVersion": "2.4.0.0", "IsSelfUpdate": false, "KAVCompName": "", "SelfUpdateStatus": "None",
              "NORVDAKPID": 0, "Verify": "noVerify"},
  "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "EnableKeloQueuedUpdates": false,
               "UriBaseline": "https://admin:Pw-5x@host/base.iso", "UriBaselineVersion": "", "MessageID": "",
               "InstallOrStageOccurredViaMode": "None", "DirectDeploy": false, "SaveLogs": false,
               "TpmByPassFlag": false, "IgnoreWarnings": false, "StageRetryCount": 0, "RebootAllowed": true,
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
               "RebootOptions": {"Action": "IfNeeded", "RebootMessage": "Rebooting", "DelaySeconds": 60}},
  "updatetaskqueue": {"Members@odata.count": 0, "Members": []}
})";

QJsonObject own(const KavHost& host) { return host.records().value(QStringLiteral("norvkav")).toObject(); }
QJsonObject settings(const KavHost& host) { return host.records().value(QStringLiteral("settings")).toObject(); }

// The emulated controller running and the records seeded.
void ready(KavHost& host, QProcess& emulator)
{
    ASSERT_TRUE(host.cryptoOk());
    ASSERT_TRUE(host.startEmulator(emulator));
    host.seedRecords(kRecords);
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav/stage"), 0700));
}

TEST(Settings, SetExportAndImportBack)
{
    KavHost host;
    QProcess emulator;
    ready(host, emulator);

    e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=30"),
                                 QStringLiteral("savelogs=true")});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Set SaveLogs: True")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Set PollingIntervalInMinutes : 30")) << r.out.constData();
    EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 30);
    EXPECT_TRUE(settings(host).value(QStringLiteral("SaveLogs")).toBool());
    // The set refreshed the settings backup.
    const QByteArray backup = kavtest::readFile(host.root().path(QStringLiteral("/var/tmp/kav/backup_cfg.dat")));
    EXPECT_TRUE(backup.contains("[<POLLINGINTERVALINMINUTES>]\n30\n")) << backup.constData();

    const QString file = host.root().path(QStringLiteral("/out/s.dat"));
    r = host.run({QStringLiteral("-exportconfig"), file});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Exported to " + file.toUtf8() + " successfully")) << r.out.constData();
    const QByteArray exported = kavtest::readFile(file);
    EXPECT_TRUE(exported.contains("[<SAVELOGS>]\ntrue\n")) << exported.constData();
    EXPECT_FALSE(exported.contains("Pw-5x"));

    // Changed meanwhile, then brought back by the import.
    r = host.run({QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=90"), QStringLiteral("savelogs=false")});
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    r = host.run({QStringLiteral("-importconfig"), file});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    // One message a line: a switch's message never runs into the next one.
    EXPECT_TRUE(r.out.contains("Successfully set reboot allowed flag to : true\n")) << r.out.constData();
    EXPECT_FALSE(QString::fromUtf8(r.out).contains(QRegularExpression(QStringLiteral(" to : (true|false)\\S"))))
        << r.out.constData();
    EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 30);
    EXPECT_TRUE(settings(host).value(QStringLiteral("SaveLogs")).toBool());
    EXPECT_EQ(settings(host).value(QStringLiteral("UriBaseline")).toString(),
              QStringLiteral("https://admin:Pw-5x@host/base.iso"));
}

// The export's file in a folder every user may write to: what another user
// planted at the name is refused and stays as it was, and nothing is written
// where a link points.
TEST(Settings, ExportWritesNothingThroughALinkOrOtherFile)
{
    enum Kind { LinkToFile, DanglingLink, Folder };
    const struct
    {
        const char* what;
        Kind kind;
        QByteArray message;
    } cases[] = {
        {"a link to another file", LinkToFile, "it is a link"},
        {"a link to no file yet", DanglingLink, "it is a link"},
        {"a folder", Folder, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        QProcess emulator;
        ready(host, emulator);
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/shared"), 01777));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/etc/victim"), "keep\n"));
        const QString file = host.root().path(QStringLiteral("/shared/s.dat"));
        const QString target = host.root().path(c.kind == DanglingLink ? QStringLiteral("/etc/made") : QStringLiteral("/etc/victim"));
        if (c.kind == Folder)
            ASSERT_TRUE(QDir().mkpath(file));
        else
            ASSERT_TRUE(QFile::link(target, file));

        const e2e::RunResult r = host.run({QStringLiteral("-exportconfig"), file});
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_TRUE(r.out.contains("Not writing " + file.toUtf8() + ": " + c.message)) << r.out.constData();
        EXPECT_TRUE(r.out.contains("Failed to export: Unable to create " + file.toUtf8() + " file")) << r.out.constData();
        EXPECT_EQ(kavtest::readFile(host.root().path(QStringLiteral("/etc/victim"))), "keep\n");
        EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/etc/made"))));
        if (c.kind == Folder)
            EXPECT_TRUE(QFileInfo(file).isDir());
        else
            EXPECT_EQ(QFileInfo(file).symLinkTarget(), target);
        EXPECT_TRUE(QDir(host.root().path(QStringLiteral("/shared"))).entryList({QStringLiteral(".s.dat.*")}, QDir::Hidden | QDir::Files | QDir::System)
                        .isEmpty())
            << "no temporary file left beside it";
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
}

TEST(Settings, ModeChangeRunsTheRegistration)
{
    KavHost host;
    QProcess emulator;
    ready(host, emulator);

    const e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("mode=autostage")});
    EXPECT_TRUE(r.out.contains("Set Mode: autostage")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Service will be registered and started")) << r.out.constData();
    // This host has no service files to install: the registration fails, and
    // its result is the command's. The mode stands, no backup is taken.
    EXPECT_TRUE(r.out.contains("Registration failed")) << r.out.constData();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(own(host).value(QStringLiteral("Mode")).toString(), QStringLiteral("autostage"));
    EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/backup_cfg.dat"))));
}

// A setting the command refuses fails it, whatever else it wrote; a value
// keeps all that follows its first "=".
TEST(Settings, RefusedSettingFailsTheCommandAndValuesAreKeptWhole)
{
    KavHost host;
    QProcess emulator;
    ready(host, emulator);

    const struct
    {
        const char* what;
        QStringList args;
        int exitCode;
        const char* console;
        std::function<void()> check;
    } rows[] = {
        {"the root as staging directory", {"stagingdirectory=/"}, 1,
         "Failed to set StagingDirectory: Target directory is not fit for staging",
         [&] { EXPECT_EQ(own(host).value(QStringLiteral("StagingDirectory")).toString(), QStringLiteral("/var/tmp/kav/stage")); }},
        {"one written, one refused", {"savelogs=true", "stagingdirectory=relative/stage"}, 1,
         "Failed to set StagingDirectory: Target directory must be an absolute path",
         [&] {
             EXPECT_TRUE(settings(host).value(QStringLiteral("SaveLogs")).toBool());
             EXPECT_EQ(own(host).value(QStringLiteral("StagingDirectory")).toString(), QStringLiteral("/var/tmp/kav/stage"));
         }},
        {"a message with equals signs", {"rebootmessage=a=b=c"}, 0, "Set RebootMessage: a=b=c",
         [&] {
             EXPECT_EQ(settings(host).value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("RebootMessage")).toString(),
                       QStringLiteral("a=b=c"));
         }},
        {"all accepted", {"ignorewarnings=true"}, 0, "Set IgnoreWarnings: True",
         [&] { EXPECT_TRUE(settings(host).value(QStringLiteral("IgnoreWarnings")).toBool()); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        host.seedRecords(kRecords);
        const e2e::RunResult run = host.run(QStringList{QStringLiteral("-set")} + r.args);
        EXPECT_EQ(run.exitCode, r.exitCode) << run.out.constData();
        EXPECT_TRUE(run.out.contains(r.console)) << run.out.constData();
        r.check();
    }
}

// A long value is imported whole and logged short; a file larger than any
// settings file is refused at once, with the bound.
TEST(Settings, LongValuesAreLoggedShortAndHugeFilesRefused)
{
    KavHost host;
    QProcess emulator;
    ready(host, emulator);

    const QString uri = QStringLiteral("https://depot.example/") + QString(500000, QLatin1Char('b')) + QStringLiteral(".iso");
    const QString file = host.root().path(QStringLiteral("/in/long.dat"));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/long.dat"),
                                      "[<BASELINEURI>]\n" + uri.toUtf8() + "\n[<POLLINGINTERVALINMINUTES>]\n45\n"));
    e2e::RunResult r = host.run({QStringLiteral("-importconfig"), file}, 30000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out.left(2000).constData();
    EXPECT_EQ(settings(host).value(QStringLiteral("UriBaseline")).toString(), uri);
    EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 45);
    // The console and the log show the value's start and its length.
    EXPECT_TRUE(r.out.contains(QStringLiteral("... (%1 characters in all)").arg(uri.size()).toUtf8())) << r.out.left(2000).constData();
    EXPECT_LT(r.out.size(), 10000);
    EXPECT_LT(host.logs().size(), 200000);

    // Past the bound: refused, nothing read, nothing changed.
    const QString huge = host.root().path(QStringLiteral("/in/huge.dat"));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/huge.dat"),
                                      "[<POLLINGINTERVALINMINUTES>]\n30\n[<BASELINEURI>]\nhttps://depot.example/"
                                          + QByteArray(2 * 1024 * 1024, 'c') + ".iso\n"));
    r = host.run({QStringLiteral("-importconfig"), huge}, 30000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Importing configuration settings\nThe settings file " + huge.toUtf8()
                         + " is larger than 1048576 bytes, more than any settings file holds; it is not read\n"
                           "Error while reading config file " + huge.toUtf8() + "\n");
    EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 45);
}

// A set whose settings backup cannot be written says so and fails, while
// what it wrote on the controller stays; with room again the backup follows.
TEST(Settings, BackupThatCannotBeWrittenFailsTheSet)
{
    KavHost host;
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    e2e::SmallFileSystem space(host.root().path(QStringLiteral("/var/tmp/kav")), 8 * 1024 * 1024);
    if (!space.mounted())
        GTEST_SKIP() << "a small file system cannot be mounted here (" << space.error()
                     << "): the full-disk road is not tried";
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
    ready(host, emulator);
    const QString backupFile = host.root().path(QStringLiteral("/var/tmp/kav/backup_cfg.dat"));
    auto delay = [&] {
        return settings(host).value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("DelaySeconds")).toInt();
    };

    e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("rebootdelay=120")});
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    ASSERT_TRUE(kavtest::readFile(backupFile).contains("[<REBOOTDELAY>]\n120\n"));

    const QString filler = host.root().path(QStringLiteral("/var/tmp/kav/filler"));
    ASSERT_TRUE(e2e::SmallFileSystem::fill(filler));
    r = host.run({QStringLiteral("-set"), QStringLiteral("rebootdelay=900")});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Set RebootDelay: 900")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Failed to write the settings backup " + backupFile.toUtf8()
                               + ": No space left on device. The settings are set on Kelo."))
        << r.out.constData();
    EXPECT_EQ(delay(), 900) << "the controller keeps what was written";
    const QByteArray kept = kavtest::readFile(backupFile);
    EXPECT_TRUE(kept.contains("[<REBOOTDELAY>]\n120\n")) << kept.constData();
    EXPECT_TRUE(QDir(host.root().path(QStringLiteral("/var/tmp/kav")))
                    .entryList({QStringLiteral(".backup_cfg.dat.*")}, QDir::Hidden | QDir::Files | QDir::System)
                    .isEmpty())
        << "no half-written file left beside it";

    ASSERT_TRUE(QFile::remove(filler));
    r = host.run({QStringLiteral("-set"), QStringLiteral("rebootdelay=900")});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(kavtest::readFile(backupFile).contains("[<REBOOTDELAY>]\n900\n"));
}

} // namespace

// The request state gates the queued-updates switch and the way out of an
// automatic deploy mode, as the command reports them: refused, exit 1 and
// nothing written; allowed, exit 0 and the record changed.
TEST(Settings, RequestStateGatesTheQueuedSwitchAndTheModeChange)
{
    const struct
    {
        const char* what;
        const char* state;
        const char* mode;
        const char* pair;
        int exitCode;
        const char* shown;
        const char* member; // the agent's or the Settings record's member the pair sets
        QJsonValue after;
    } cases[] = {
        {"queued switch while installing", "Installing", "ondemand", "enablekeloqueuedupdates=true", 1,
         "Setting enable Kelo queued update flag is not allowed in state Installing", "EnableKeloQueuedUpdates",
         false},
        {"queued switch while staging", "staging", "ondemand", "enablekeloqueuedupdates=true", 1,
         "Setting enable Kelo queued update flag is not allowed in state staging", "EnableKeloQueuedUpdates", false},
        {"queued switch when staged", "Staged", "ondemand", "enablekeloqueuedupdates=true", 0,
         "Successfully set Enable Kelo queued update to : true", "EnableKeloQueuedUpdates", true},
        {"out of autodeploy after a failed schedule", "ScheduleFailed", "autodeploy", "mode=autodeployreboot", 0,
         "Set Mode: autodeployreboot", "Mode", QStringLiteral("autodeployreboot")},
        {"out of autodeploy while staged", "Staged", "autodeploy", "mode=autodeployreboot", 1,
         "Mode cannot be set from autodeploy to autodeployreboot in the Staged state", "Mode",
         QStringLiteral("autodeploy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        QProcess emulator;
        ready(host, emulator);
        QByteArray records = kRecords;
        records.replace(R"("RequestStatus": "Idle")", QByteArray(R"("RequestStatus": ")") + c.state + '"')
            .replace(R"("Mode": "ondemand")", QByteArray(R"("Mode": ")") + c.mode + '"');
        host.seedRecords(records);
        // A live stage or install: the update manager runs, so the state is
        // no leftover of an ended run (which the command would recover first).
        if (QString::fromLatin1(c.state).compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0
            || QString::fromLatin1(c.state).compare(QLatin1String("Staging"), Qt::CaseInsensitive) == 0)
            host.tools().answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n 4711 ?        00:00:03 dak_service_x64\n");
        const e2e::RunResult r = host.run({QStringLiteral("-set"), QLatin1String(c.pair)});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.constData();
        EXPECT_TRUE(r.out.contains(c.shown)) << r.out.constData();
        const QJsonObject record = QLatin1String(c.member) == QLatin1String("Mode") ? own(host) : settings(host);
        EXPECT_EQ(record.value(QLatin1String(c.member)), c.after);
    }
}

// The manager's deploy state as -status serversettings shows it on a
// generation-10 controller: a staged or installing deploy is still pending
// for the manager, so an update can proceed.
TEST(Settings, ServerSettingsStatusShowsAnInstallingDeployAsPending)
{
    const struct
    {
        const char* state;
        const char* shown;
        int exitCode;
    } cases[] = {
        {"Installing", "Deploy:Pending", 0},
        {"staged", "Deploy:Pending", 0},
        {"Idle", "Deploy:Idle", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        KavHost host;
        QProcess emulator;
        ready(host, emulator);
        QByteArray records = kRecords;
        records.replace(R"("updatetaskqueue")", QByteArray(R"("serversettings": {"InstallState": {"State": ")") + c.state
                                                    + R"(", "MessageID": ""}, "BaselineUri": "None", "InstallType": "FirmwareOnly", "ApplianceUri": "https://manager.example/"},
  "updatetaskqueue")");
        host.seedRecords(records);
        const e2e::RunResult r = host.run({QStringLiteral("-status"), QStringLiteral("serversettings")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.constData();
        EXPECT_TRUE(r.out.contains(c.shown)) << r.out.constData();
    }
}

// A value line that only starts like a name line is a value: imported whole.
TEST(Settings, ImportTakesAValueThatStartsLikeAName)
{
    KavHost host;
    QProcess emulator;
    ready(host, emulator);
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/s.dat"), "[<REBOOTMESSAGE>]\n[<MODE>] at noon\n"));
    const e2e::RunResult r = host.run({QStringLiteral("-importconfig"), host.root().path(QStringLiteral("/in/s.dat"))});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(settings(host).value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("RebootMessage")),
              QStringLiteral("[<MODE>] at noon"));
    EXPECT_EQ(own(host).value(QStringLiteral("Mode")), QStringLiteral("ondemand"));
}

// An import that could not set a value of its file fails after the value's
// reason; what it did set stays set.
TEST(Settings, ImportThatLeavesAValueUnsetFailsAndKeepsWhatItSet)
{
    KavHost host;
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
    ready(host, emulator);
    const struct
    {
        const char* directory;
        const char* reason;
    } rows[] = {
        {"/etc", "Failed to set StagingDirectory: Target directory is not fit for staging"},
        {"/", "Failed to set StagingDirectory: Target directory is not fit for staging"},
        {"/tmp", "Failed to set StagingDirectory: Target directory is not fit for staging"},
        {"relative/stage", "Failed to set StagingDirectory: Target directory must be an absolute path"},
    };
    const QString file = host.root().path(QStringLiteral("/in/s.dat"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.directory);
        host.seedRecords(kRecords);
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/s.dat"), QByteArray("[<SAVELOGS>]\ntrue\n[<STAGINGDIRECTORY>]\n")
                                                                             + row.directory + "\n"));
        const e2e::RunResult r = host.run({QStringLiteral("-importconfig"), file});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        const int reason = r.out.indexOf(row.reason);
        const int failed = r.out.indexOf("Failed to import configuration settings\n");
        EXPECT_GE(reason, 0) << r.out.constData();
        EXPECT_GT(failed, reason) << "the failure follows its reason: " << r.out.constData();
        EXPECT_FALSE(r.out.contains("imported successfully")) << r.out.constData();
        EXPECT_TRUE(settings(host).value(QStringLiteral("SaveLogs")).toBool()) << "the accepted value stays set";
        EXPECT_EQ(own(host).value(QStringLiteral("StagingDirectory")).toString(), QStringLiteral("/var/tmp/kav/stage"));
    }
}

// A file that holds no setting imports nothing, and says so.
TEST(Settings, ImportOfAFileWithoutASettingFails)
{
    KavHost host;
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
    ready(host, emulator);
    const struct
    {
        const char* what;
        QByteArray content;
    } rows[] = {
        {"an empty file", ""},
        {"a name without its value", "[<MODE>]\n"},
        {"comments only", "# exported by hand\n\n// nothing else\n"},
    };
    const QString file = host.root().path(QStringLiteral("/in/s.dat"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        host.seedRecords(kRecords);
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/s.dat"), row.content));
        const QJsonObject before = host.records();
        const e2e::RunResult r = host.run({QStringLiteral("-importconfig"), file});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_EQ(r.out, "Importing configuration settings\nConfig file " + file.toUtf8()
                             + " holds no setting to import\nFailed to import configuration settings\n");
        EXPECT_EQ(host.records(), before) << "no record changed";
    }
}

namespace {

// The names of a settings file's entries, in file order.
QStringList entryNames(const QByteArray& file)
{
    QStringList names;
    const QRegularExpression nameLine(QStringLiteral("^\\[<(.*)>\\]$"));
    for (const QByteArray& line : file.split('\n')) {
        const QRegularExpressionMatch m = nameLine.match(QString::fromUtf8(line));
        if (m.hasMatch())
            names << m.captured(1);
    }
    return names;
}

// The log records of one level that name every text given; a record's
// message is wrapped over lines of its own and ends with a blank line.
QList<QByteArray> logLines(const QByteArray& logs, const char* level, const QList<QByteArray>& texts)
{
    QList<QByteArray> found;
    QByteArray text = logs;
    for (QByteArray record : text.replace("\n\n", QByteArray(1, '\0')).split('\0')) {
        record.replace('\n', QByteArray());
        bool all = record.startsWith(QByteArray("[") + level + "] :: ");
        for (const QByteArray& text : texts)
            all = all && record.contains(text);
        if (all)
            found << record;
    }
    return found;
}

// kRecords with the member of the Settings record set to value, or taken
// away when value is undefined; StageRetryDelay as a newer agent lays it.
QByteArray settingsRecordWith(const char* member, const QJsonValue& value)
{
    QJsonObject all = QJsonDocument::fromJson(kRecords).object();
    QJsonObject s = all.value(QStringLiteral("settings")).toObject();
    s.insert(QStringLiteral("StageRetryDelay"), 30);
    if (value.isUndefined())
        s.remove(QLatin1String(member));
    else
        s.insert(QLatin1String(member), value);
    all.insert(QStringLiteral("settings"), s);
    return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

} // namespace

// Records an older agent laid may lack a member the settings backup reads:
// the set still succeeds and its backup holds every other setting, naming
// what it leaves out; imported into records that hold the member, that
// backup leaves the member as it was.
TEST(Settings, BackupOfRecordsLackingAMemberHoldsTheRestAndImportKeepsIt)
{
    const QStringList everyEntry {
        QStringLiteral("FORCE"), QStringLiteral("ACTION"), QStringLiteral("REBOOTMESSAGE"),
        QStringLiteral("REBOOTDELAY"), QStringLiteral("STAGINGDIRECTORY"), QStringLiteral("SAVELOGS"),
        QStringLiteral("TPMBYPASSFLAG"), QStringLiteral("POLLINGINTERVALINMINUTES"), QStringLiteral("IGNOREWARNINGS"),
        QStringLiteral("OPTIONALCOMPONENTS"), QStringLiteral("MODE"), QStringLiteral("STAGERETRYCOUNT"),
        QStringLiteral("ENABLEKELOQUEUEDUPDATES"), QStringLiteral("REBOOTALLOWED")};
    // The records the backup is imported into hold other values than kRecords.
    const QJsonObject held {{QStringLiteral("SaveLogs"), true}, {QStringLiteral("TpmByPassFlag"), true},
                            {QStringLiteral("IgnoreWarnings"), true}, {QStringLiteral("StageRetryCount"), 7},
                            {QStringLiteral("StageRetryDelay"), 45}};
    const struct
    {
        const char* member;
        const char* entry; // what the backup leaves out; none for a member it does not carry
    } rows[] = {
        {"StageRetryCount", "STAGERETRYCOUNT"}, {"StageRetryDelay", nullptr}, {"IgnoreWarnings", "IGNOREWARNINGS"},
        {"TpmByPassFlag", "TPMBYPASSFLAG"},     {"SaveLogs", "SAVELOGS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        KavHost host;
        QProcess emulator;
        e2e::EmulatorStops stops{emulator};
        ready(host, emulator);
        host.seedRecords(settingsRecordWith(row.member, QJsonValue(QJsonValue::Undefined)));
        ASSERT_FALSE(settings(host).contains(QLatin1String(row.member))) << "the seeded record lacks the member";
        QStringList expected = everyEntry;
        if (row.entry)
            expected.removeAll(QLatin1String(row.entry));

        e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=45")});
        EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_FALSE(r.out.contains("Failed to write the settings backup")) << r.out.constData();
        const QString backupFile = host.root().path(QStringLiteral("/var/tmp/kav/backup_cfg.dat"));
        const QByteArray backup = kavtest::readFile(backupFile);
        EXPECT_EQ(entryNames(backup), expected) << backup.constData();
        EXPECT_TRUE(backup.contains("[<POLLINGINTERVALINMINUTES>]\n45\n")) << backup.constData();
        const QByteArray logs = host.logs();
        if (row.entry) {
            EXPECT_EQ(logLines(logs, "WARN", {row.entry, row.member, backupFile.toUtf8()}).size(), 1) << logs.constData();
        } else {
            EXPECT_TRUE(logLines(logs, "WARN", {row.member}).isEmpty()) << logs.constData();
        }
        EXPECT_TRUE(logLines(logs, "ERROR", {"backup"}).isEmpty()) << logs.constData();

        // The on-request export is the same export: written, and it says
        // what it leaves out.
        const QString exportFile = host.root().path(QStringLiteral("/out/e.dat"));
        r = host.run({QStringLiteral("-exportconfig"), exportFile});
        EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_EQ(entryNames(kavtest::readFile(exportFile)), expected);
        if (row.entry) {
            EXPECT_TRUE(r.out.contains(row.entry) && r.out.contains(row.member)) << r.out.constData();
        }

        // Imported into records that hold the member: only the settings the
        // backup carries are set.
        if (backup.isEmpty()) {
            ADD_FAILURE() << "no backup to import";
            continue;
        }
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/in/backup.dat"), backup));
        QJsonObject holding = QJsonDocument::fromJson(settingsRecordWith(row.member, held.value(QLatin1String(row.member))))
                                  .object();
        QJsonObject holdingSettings = holding.value(QStringLiteral("settings")).toObject();
        for (auto it = held.begin(); it != held.end(); ++it)
            holdingSettings.insert(it.key(), it.value());
        holding.insert(QStringLiteral("settings"), holdingSettings);
        host.seedRecords(QJsonDocument(holding).toJson(QJsonDocument::Compact));
        ASSERT_EQ(settings(host).value(QLatin1String(row.member)), held.value(QLatin1String(row.member)));
        ASSERT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 60);

        r = host.run({QStringLiteral("-importconfig"), host.root().path(QStringLiteral("/in/backup.dat"))});
        EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 45) << "the backup was applied";
        const QJsonObject after = settings(host);
        const QJsonObject before = QJsonDocument::fromJson(kRecords).object().value(QStringLiteral("settings")).toObject();
        for (auto it = held.begin(); it != held.end(); ++it) {
            // What the backup carries comes back as it was; the rest is kept.
            const bool carried = it.key() != QLatin1String(row.member) && it.key() != QLatin1String("StageRetryDelay");
            EXPECT_EQ(after.value(it.key()), carried ? before.value(it.key()) : it.value()) << it.key().toStdString();
        }
    }
}

// A member of another type than the agent reads is no older record: its
// value cannot be told, so the backup is not written and the set says why.
TEST(Settings, BackupOfAMemberOfAnotherTypeFailsTheSet)
{
    KavHost host;
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
    ready(host, emulator);
    host.seedRecords(settingsRecordWith("SaveLogs", QStringLiteral("yes")));
    ASSERT_EQ(settings(host).value(QStringLiteral("SaveLogs")), QStringLiteral("yes"));

    const e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("pollingintervalinminutes=45")});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    const QString backupFile = host.root().path(QStringLiteral("/var/tmp/kav/backup_cfg.dat"));
    EXPECT_TRUE(r.out.contains("Failed to write the settings backup " + backupFile.toUtf8()
                               + ": Type mismatch when reading field SaveLogs from Kelo. The settings are set on Kelo."))
        << r.out.constData();
    EXPECT_EQ(own(host).value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 45);
    EXPECT_FALSE(QFileInfo::exists(backupFile));
}
