// The stage command of the built kav against the emulated controller, its
// virtual medium carrying a baseline image's files, and the fake update
// manager: the baseline staged, verified and inventoried; each failure's
// state, message ids, printed line and dismount; mount retries; the gate,
// the queued mode, the budget, direct deploy, the offline environment and
// log gathering.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include "bundleimage.h"
#include "kavhost.h"

namespace {

const QString kStaging = QStringLiteral("/var/tmp/kav/stagingdirectory");
const QString kUri = QStringLiteral("https://admin:s3cret-pw@images.example/baselines/b2026.iso");
const QString kMasked = QStringLiteral("https://<********>images.example/baselines/b2026.iso");

QByteArray quoted(const QString& text)
{
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

class StageRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.cryptoOk());
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/dev")));
        ASSERT_EQ(::symlink("/dev/urandom", QFile::encodeName(host.root().path(QStringLiteral("/dev/urandom"))).constData()), 0);
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        // The component check imports keys into rpm's database: one of this root.
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/home/gnupg"), 0700));
        host.env().insert(QStringLiteral("HOME"), host.root().path(QStringLiteral("/home")));
        host.env().insert(QStringLiteral("GNUPGHOME"), host.root().path(QStringLiteral("/home/gnupg")));
        imageDir = host.root().path(QStringLiteral("/image"));
        plan(R"({"Stage": {"exit": 0, "applicable": ["bios_a.scexe"]}})");
    }
    void TearDown() override
    {
        emulator.terminate();
        emulator.waitForFinished(5000);
    }

    bool layOut(const kavtest::BundleImage& image = kavtest::BundleImage())
    {
        QDir(imageDir).removeRecursively();
        return image.layOut(imageDir, QStringLiteral(KAV_FAKEDAK));
    }
    void plan(const QByteArray& json) { ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/dak.json"), json)); }

    // The controller: its virtual DVD slot lays the image out where the host
    // mounts it by itself; further Redfish faults follow the one that leaves
    // the update mode undetermined (so the legacy request is staged).
    bool start(const QByteArray& moreFaults = QByteArray(), bool queueReadable = false,
               const QByteArray& changes = QByteArray())
    {
        const QByteArray queueFault = R"({"kind": "reply", "method": "GET", "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand",
               "status": 200, "body": "<p>{down}</p>", "count": -1})";
        const QByteArray faults = queueReadable ? moreFaults.mid(1) : queueFault + moreFaults;
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "redfish": {"virtualMediaHost": {"effect": "automount", "image": )" + quoted(imageDir) + R"(},
   "changes": [)" + changes + R"(], "faults": [)" + faults + "]}}";
        return host.startEmulator(emulator, state,
                                  {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"),
                                   host.root().path(QStringLiteral("/redfish.log"))});
    }

    // The agent's records: a Pending baseline request; members given here
    // follow the defaults and replace them.
    void seed(const QByteArray& settings = QByteArray(), const QByteArray& own = QByteArray())
    {
        host.seedRecords(R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
              "OperationRequestor": ")" + requestor + R"(", "SelfUpdateStatus": "None", "IsSelfUpdate": false,
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "Verify": "autoVerify")"
                         + own + R"(},
  "settings": {"RequestStatus": "Pending", "MessageID": "", "EnableKeloQueuedUpdates": true,
               "UriBaseline": ")" + kUri.toUtf8() + R"(", "UriBaselineVersion": "", "OperationMode": "Online",
               "DirectDeploy": false, "IgnoreWarnings": false, "TpmByPassFlag": false, "SaveLogs": false,
               "StageRetryCount": 0, "StageRetryDelay": 1)" + rebootOptions + settings + R"(},
  "systeminventory": {"HasFailedDependencies": false},)" + moreRecords + R"(
  "updatetaskqueue": {"Members": )" + queueItems + R"(}
})");
    }
    e2e::RunResult stage(int timeoutMs = 60000) { return host.run({QStringLiteral("-stage")}, timeoutMs); }

    QJsonObject record(const char* name) const { return host.records().value(QLatin1String(name)).toObject(); }
    QString setting(const char* member) const { return record("settings").value(QLatin1String(member)).toString(); }
    // "id" or "id[arg|arg]" per additional message id (the registry prefix dropped).
    QStringList additional() const
    {
        QStringList out;
        for (const QJsonValue& v : record("settings").value(QStringLiteral("AdditionalMessageIDs")).toArray()) {
            const QJsonObject e = v.toObject();
            QString text = e.value(QStringLiteral("MessageID")).toString().section(QLatin1Char('.'), -1);
            QStringList args;
            for (const QJsonValue& a : e.value(QStringLiteral("MessageArgs")).toArray())
                args << a.toString();
            if (!args.isEmpty())
                text += QLatin1Char('[') + args.join(QLatin1Char('|')) + QLatin1Char(']');
            if (!text.isEmpty())
                out << text;
        }
        return out;
    }
    QString messageId() const { return setting("MessageID").section(QLatin1Char('.'), -1); }
    QStringList staged() const
    {
        QStringList out;
        // The agent's own marker is no staged file.
        for (const QString& e : kavtest::treeOf(host.root().path(kStaging)))
            if (!e.contains(QLatin1Char('/')) && e != QLatin1String(".kav-staging"))
                out << e;
        return out;
    }
    // The medium in the slot, as the emulator's host side shows it.
    bool imageInserted() const { return kavtest::readFile(host.root().path(QStringLiteral("/fake/mounts"))).contains("kelo-vmedia"); }
    int dakStageRuns() const
    {
        return kavtest::readFile(host.root().path(QStringLiteral("/fake/dak.calls"))).count("\"kind\":\"Stage\"");
    }
    // PATCHes of the virtual-media slots (the agent's records are PATCHed too).
    int slotPatches() const
    {
        int n = 0;
        for (const QByteArray& line : kavtest::readFile(host.root().path(QStringLiteral("/redfish.log"))).split('\n'))
            n += line.contains("\"method\":\"PATCH\"") && line.contains("/VirtualMedia/") ? 1 : 0;
        return n;
    }

    QByteArray gatherlogsCalls() const { return kavtest::readFile(host.root().path(QStringLiteral("/fake/gatherlogs.calls"))); }

    e2e::KavHost host;
    QProcess emulator;
    QString imageDir;
    QByteArray rebootOptions = R"(, "RebootOptions": {"Action": "Always", "DelaySeconds": 120, "RebootMessage": "now"})";
    // One item (the controller keeps the count equal to the members): the
    // expanded read that fails then leaves the update mode undetermined.
    QByteArray queueItems = R"([{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1/"}])";
    QByteArray requestor = "OS Administrator";
    QByteArray moreRecords; // further records ("name": {...},)
};

TEST_F(StageRoad, BaselineStagedVerifiedAndInventoried)
{
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start());
    seed();
    const e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Staging in progress..."));
    EXPECT_TRUE(run.out.contains("Mounting Baseline URI " + kMasked.toUtf8() + "..."));
    EXPECT_TRUE(run.out.contains("Analyzing applicable components..."));
    EXPECT_TRUE(run.out.contains("Staged 1 components to [/var/tmp/kav/stagingdirectory]")) << run.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(messageId(), QStringLiteral("Success"));
    EXPECT_EQ(setting("UriBaselineVersion").isEmpty(), false);
    EXPECT_EQ(dakStageRuns(), 1);
    EXPECT_TRUE(staged().contains(QStringLiteral("bios_a.scexe")));
    EXPECT_TRUE(QFileInfo::exists(host.root().path(kStaging + QStringLiteral("/x64/dak_bin_x64"))));
    const QJsonObject inventory = record("systeminventory");
    EXPECT_EQ(inventory.value(QStringLiteral("ComponentCount")).toInt(), 1);
    EXPECT_EQ(inventory.value(QStringLiteral("ComponentInventory")).toArray().first().toObject()
                  .value(QStringLiteral("ComponentFileName")).toString(), QStringLiteral("bios_a.scexe"));
    // Reboot options not "IfNeeded" or "No" start over from the defaults.
    const QJsonObject reboot = record("settings").value(QStringLiteral("RebootOptions")).toObject();
    EXPECT_EQ(reboot.value(QStringLiteral("Action")).toString(), QStringLiteral("IfNeeded"));
    EXPECT_EQ(reboot.value(QStringLiteral("DelaySeconds")).toInt(), 60);
    EXPECT_EQ(reboot.value(QStringLiteral("RebootMessage")).toString(), QStringLiteral("Rebooting this server"));
    // Dismounted and ejected; the stored password shows nowhere.
    EXPECT_FALSE(imageInserted());
    EXPECT_FALSE(run.out.contains("s3cret-pw"));
    EXPECT_FALSE(host.logs().contains("s3cret-pw"));
    const QByteArray logs = host.logs();
    EXPECT_LT(logs.indexOf("LaunchDAKStaging"), logs.indexOf("stage() returned retCode=2"));
}

// An agent upgraded from the old installation: its record still names the
// old staging folder, which the clear step replaces by the default one. The
// stage goes on in the folder the clear step recorded, so the deploy that
// follows finds what was staged.
TEST_F(StageRoad, TheOldInstallationsFolderIsReplacedForTheWholeStage)
{
    const QString legacy = QStringLiteral("/opt/norv/norvkav/stagingdirectory");
    ASSERT_TRUE(host.root().mkdir(legacy, 0755));
    ASSERT_TRUE(host.root().writeFile(legacy + QStringLiteral("/old.rpm"), "from the old agent\n"));
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start());
    seed(QByteArray(), R"(, "StagingDirectory": "/opt/norv/norvkav/stagingdirectory")");

    const e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Staged 1 components to [/var/tmp/kav/stagingdirectory]")) << run.out.constData();
    EXPECT_EQ(record("norvkav").value(QStringLiteral("StagingDirectory")).toString(), kStaging);
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_TRUE(staged().contains(QStringLiteral("bios_a.scexe")));
    EXPECT_TRUE(QFileInfo::exists(host.root().path(kStaging + QStringLiteral("/x64/dak_bin_x64"))));
    EXPECT_EQ(kavtest::treeOf(host.root().path(legacy)), QStringList{QStringLiteral("old.rpm")})
        << "the old folder is neither staged into nor emptied";

    const e2e::RunResult deploy = host.run({QStringLiteral("-deploy")}, 60000);
    ASSERT_TRUE(deploy.finished);
    EXPECT_FALSE(deploy.out.contains("Staging directory does not exists")) << deploy.out.constData();
    EXPECT_NE(messageId(), QStringLiteral("StagingDirectoryValidationFailed"));
    EXPECT_EQ(kavtest::readFile(host.root().path(QStringLiteral("/fake/dak.calls"))).count("\"kind\":\"Deploy\""), 1)
        << "the update manager ran from the staged folder";
}

// One failure of the road: what is set up and what the records, the
// console and the medium show afterwards.
struct Failure
{
    const char* name;
    kavtest::DakBuild build;
    QByteArray settings;       // Settings members over the defaults
    QByteArray own;            // agent record members over the defaults
    QByteArray faults;         // further Redfish faults
    QByteArray stagePlan;      // the fake update manager's plan ("" default)
    const char* removed;       // a file taken out of the image ("" none)
    QByteArray clockOffset;    // the staging clock's offset in ms ("" none)
    QList<QPair<QString, QByteArray>> ownComponents;
    // Expected:
    int exitCode;
    const char* messageId;
    QStringList additional;
    const char* printed;
    bool mountAsked;           // the slot was asked to insert
    bool dismounted;           // the closing steps dismounted and ejected
    bool stagingEmptied;
    bool stageRun;             // the update manager's stage run was started
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

const QByteArray kBusyFault = R"(, {"kind": "reply", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
   "status": 400, "body": "{\"error\": {\"message\": \"Maximum number of connections are already established\"}}", "count": -1})";
const QByteArray kFailFault = R"(, {"kind": "status", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
   "status": 500, "count": -1})";

const auto N = kavtest::DakBuild::Newer;
const auto O = kavtest::DakBuild::Older;

const Failure kFailures[] = {
    {"UnfitStagingDirectory", N, "", R"(, "StagingDirectory": "/etc/kav")", "", "", "", "", {}, 1,
     "StagingDirectoryValidationFailed", {"StagingDirectoryValidationFailedDetail[/etc/kav]"},
     "Staging directory validation failed; Staging Failed", false, false, false, false},
    // Existing folders the agent did not make, even empty, and its own.
    {"AnEmptyFolderOfTheHost", N, "", R"(, "StagingDirectory": "/usr/local/sbin")", "", "", "", "", {}, 1,
     "StagingDirectoryValidationFailed", {"StagingDirectoryValidationFailedDetail[/usr/local/sbin]"},
     "Staging directory validation failed; Staging Failed", false, false, false, false},
    {"TheAgentsSettingsFolder", N, "", R"(, "StagingDirectory": "/usr/local/kav")", "", "", "", "", {}, 1,
     "StagingDirectoryValidationFailed", {"StagingDirectoryValidationFailedDetail[/usr/local/kav]"},
     "Staging directory validation failed; Staging Failed", false, false, false, false},
    {"MountFails", N, "", "", kFailFault, "", "", "", {}, 1, "VirtualMediaMountingFailed", {},
     "ISO Mounting failed; Staging Failed", true, false, false, false},
    {"MediaBusy", N, "", "", kBusyFault, "", "", "", {}, 1, "VirtualMediaBusy", {}, "Kelo Virtual Media is busy", true,
     false, false, false},
    {"NotABundle", N, "", "", "", "", "packages/bp012345.xml", "", {}, 1, "BaselineUriIsNotAnZRX",
     {"BaselineUriIsNotAnZRXDetail[https://<********>images.example/baselines/b2026.iso]"},
     "Mounted ISO is not an ZRX image Staging Failed", true, true, false, false},
    {"NoUpdateManager", N, "", "", "", "", "packages/x64/dak_bin_x64", "", {}, 1, "NORVDAKExecutionError", {},
     "Mounted ZRX does not contain DAK; Staging Failed", true, true, false, false},
    {"StagingDirectoryNotMade", N, "", R"(, "StagingDirectory": "/data/blocker/staging")", "", "", "", "", {}, 1,
     "StagingDirectoryCreationFailed", {"StagingDirectoryCreationFailedDetail[/data/blocker/staging]"},
     "Staging directory creation failed; stage failed", true, true, false, false},
    {"UpdateManagerUnsigned", N, "", "", "", "", "packages/assets/signature/dak_aggr_linux64.compsig", "", {}, 1,
     "DAKSecurityVerficationFailed", {}, "Signature verification of DAK files failed; Staging Failed", true, true, true, false},
    {"UpdateManagerTooOld", N, "", "", "", R"({"versionOutput": "Updexa Manager 7.3.0"})", "", "", {}, 1,
     "NORVDAKVersionMismatch", {}, "Version of DAK in the baseline ISO is lower than 7.4; Staging Failed", true, true,
     false, false},
    {"ComponentUnsigned", O, "", "", "", "", "", "", {{QStringLiteral("rogue-1.0-1.noarch.rpm"), QByteArray("no rpm\n")}},
     1, "CompSecurityVerficationFailed", {}, "Signature verification of components failed; Staging Failed", true, true,
     true, false},
    {"StageRunFails", N, "", "", "", R"({"Stage": {"exit": 2}})", "", "", {}, 1, "DAKInventoryFailed", {},
     "DAK Inventory could not be completed successfully; Staging Failed", true, true, false, true},
    // The stage run names a package the image lacks, and two failed
    // dependencies: their names joined by commas, as every 108 lists them.
    {"ComponentMissingWithFailedDependencies", N, "", "", "",
     R"({"Stage": {"exit": 0, "report": "<report><updatetobeappliedreport><system><needs_install><component><filename>gone.scexe</filename><name>Gone</name><version>1.0</version><installedversion></installedversion><reboot_required>No</reboot_required><typeofcomponent>Firmware</typeofcomponent></component></needs_install><has_failed_dependencies>true</has_failed_dependencies><has_omitted_components>false</has_omitted_components></system></updatetobeappliedreport><faileddependencyreport><system><component><filename>nic.rpm</filename><name>N</name><version>1.0</version><failed_dependencies_list><failed_dependency>x</failed_dependency></failed_dependencies_list></component><component><filename>bios_b.scexe</filename><name>B</name><version>1.0</version><failed_dependencies_list><failed_dependency>y</failed_dependency></failed_dependencies_list></component></system></faileddependencyreport></report>"}})",
     "", "", {}, 1, "FileCopyError", {"FailedDependencyComponent[nic.rpm,bios_b.scexe]"},
     "Components could not be copied to staging directory/swpackages; Staging Failed", true, true, false, true},
    {"StageReportUnreadable", N, "", "", "", R"({"Stage": {"exit": 0}})", "", "", {}, 1, "DAKInventoryFailed", {},
     "DAK Inventory could not be completed successfully; Staging Failed", true, true, false, true},
    {"InventorySignatureFailure", N, "", "", "",
     R"({"Stage": {"exit": 0, "applicable": ["bios_a.scexe"], "signatureFailures": ["bios_a.scexe"]}})", "", "", {}, 1,
     "CompSecurityVerficationFailed", {}, "Signature verification of components failed; Staging Failed", true, true,
     true, true},
    // A copy that fails within the budget, and one that fails after it.
    {"UpdateManagerCopyFails", N, "", "", "", "", "packages/x64/rest", "", {}, 1, "FileCopyError", {},
     "DAK could not be copied to staging directory; Staging Failed", true, true, false, false},
    {"UpdateManagerCopyFailsAfterTheBudget", N, "", "", "", "", "packages/x64/rest", "7200001", {}, 1,
     "StagingTimeOutOccurred", {},
     "DAK could not be copied to staging directory in the alloted time for Staging; Staging Failed", true, true, false,
     false},
    {"BudgetSpentBeforeTheStageRun", N, "", "", "", "", "", "7200001", {}, 1, "StagingTimeOutOccurred", {},
     "DAK Inventory could not be completed successfully because of time out occured; Staging Failed", true, true, false, false},
    {"TooLittleTimeLeftForTheStageRun", N, "", "", "", "", "", "6900000", {}, 1, "StagingTimeOutOccurred", {},
     "DAK Inventory could not be completed successfully because of time out occured; Staging Failed", true, true, false, false},
    {"RecordReadThrowsAfterTheMount", N, R"(, "DirectDeploy": "no")", "", "", "", "", "", {}, 1, "", {}, "", true, true,
     false, false},
};

class StageFailure : public StageRoad, public ::testing::WithParamInterface<Failure>
{ };

TEST_P(StageFailure, StateIdsLineAndMedium)
{
    const Failure& f = GetParam();
    kavtest::BundleImage image;
    image.build = f.build;
    image.ownComponents = f.ownComponents;
    ASSERT_TRUE(layOut(image));
    if (*f.removed) {
        const QString removed = imageDir + QLatin1Char('/') + QLatin1String(f.removed);
        ASSERT_TRUE(QFileInfo(removed).isDir() ? QDir(removed).removeRecursively() : QFile::remove(removed));
    }
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/data/blocker"), "a file\n"));
    // Empty folders of a fresh host: no stage takes them over.
    const QStringList foreign{QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/kav")};
    for (const QString& dir : foreign)
        ASSERT_TRUE(host.root().mkdir(dir, 0755));
    if (!f.stagePlan.isEmpty()) {
        if (f.stagePlan.contains("\"Stage\""))
            plan(f.stagePlan);
        else
            plan(f.stagePlan.chopped(1) + R"(, "Stage": {"exit": 0, "applicable": ["bios_a.scexe"]}})");
    }
    if (!f.clockOffset.isEmpty())
        host.env().insert(QStringLiteral("KAV_STAGING_CLOCK_OFFSET_MS"), QString::fromLatin1(f.clockOffset));
    ASSERT_TRUE(start(f.faults));
    seed(f.settings, f.own);
    const e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, f.exitCode) << run.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(messageId(), QLatin1String(f.messageId));
    EXPECT_EQ(additional(), f.additional);
    if (*f.printed) {
        EXPECT_TRUE(run.out.contains(f.printed)) << run.out.constData();
    }
    EXPECT_EQ(slotPatches() > 0, f.mountAsked);
    EXPECT_EQ(host.logs().contains("Dismounting ISO"), f.dismounted);
    EXPECT_FALSE(imageInserted());
    EXPECT_EQ(dakStageRuns(), f.stageRun ? 1 : 0);
    if (QLatin1String(f.messageId) == QLatin1String("DAKSecurityVerficationFailed")) {
        // The update manager's files are checked once, right before their
        // first launch (the version query), not once more ahead of it.
        EXPECT_EQ(host.logs().count(":: DAK is not run: its files in "), 1);
    }
    if (f.stagingEmptied) {
        EXPECT_TRUE(staged().isEmpty()) << staged().join(QLatin1Char(' ')).toStdString();
    }
    for (const QString& dir : foreign)
        EXPECT_EQ(kavtest::treeOf(host.root().path(dir)), QStringList()) << dir.toStdString();
    EXPECT_FALSE(host.logs().contains("s3cret-pw"));
    EXPECT_FALSE(host.logs().contains("ftp-pw"));
    EXPECT_FALSE(run.out.contains("ftp-pw"));
}

INSTANTIATE_TEST_SUITE_P(Stage, StageFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST_F(StageRoad, MountRetries)
{
    const QByteArray failTwice = R"(, {"kind": "status", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
   "status": 500, "count": 2})";
    struct Case { const char* what; QByteArray faults; int exitCode; const char* state; const char* messageId; int attempts; };
    const Case cases[] = {
        {"three failures", failTwice + kFailFault, 1, "StageFailed", "VirtualMediaMountingFailed", 3},
        {"the last one busy", failTwice + kBusyFault, 1, "StageFailed", "VirtualMediaBusy", 3},
        // Each attempt's request is tried three times.
        {"busy, then mounted", kBusyFault.left(kBusyFault.lastIndexOf("-1")) + "3}", 0, "Staged", "Success", 2},
    };
    ASSERT_TRUE(layOut());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emulator.terminate();
        emulator.waitForFinished(5000);
        QFile::remove(host.root().path(QStringLiteral("/redfish.log")));
        ASSERT_TRUE(start(c.faults));
        seed(R"(, "StageRetryCount": 2)");
        for (const QString& f : QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).entryList({QStringLiteral("*.log")}))
            QFile::remove(host.root().path(QStringLiteral("/var/tmp/kav/")) + f);
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.constData();
        EXPECT_EQ(setting("RequestStatus"), QLatin1String(c.state));
        EXPECT_EQ(messageId(), QLatin1String(c.messageId));
        const QByteArray logs = host.logs();
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const QByteArray line = "Baseline URI [b2026.iso] mount attempt " + QByteArray::number(attempt) + " retry count "
                + QByteArray::number(3 - attempt);
            EXPECT_EQ(logs.contains(line), attempt <= c.attempts) << line.constData();
        }
        for (int retry = 1; retry <= 2; ++retry) {
            const QByteArray line = "Mount attempt failed sleeping for 1 seconds before retry " + QByteArray::number(retry)
                + " out of total 2 retries.";
            EXPECT_EQ(run.out.contains(line), retry < c.attempts) << line.constData();
        }
        // Progress: a retry message before each retry, then the mount's end.
        QList<int> retries;
        const QByteArray retry = "Granular status update  is : KAV.2.4.0.VirtualMediaMountRetry";
        for (int at = logs.indexOf(retry); at >= 0; at = logs.indexOf(retry, at + 1))
            retries << at;
        EXPECT_EQ(retries.size(), c.attempts - 1);
        const int done = logs.indexOf("Granular status update  is : KAV.2.4.0.VirtualMediaMountSuccesfull");
        ASSERT_GE(done, 0);
        for (int at : retries)
            EXPECT_LT(at, done);
        EXPECT_FALSE(imageInserted());
    }
}

TEST_F(StageRoad, RebootOptionsAndBaselineUriForms)
{
    const QByteArray fail = R"(, {"kind": "status", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
   "status": 500, "count": -1})";
    struct Case
    {
        const char* what;
        QByteArray uri;
        QByteArray options;      // the RebootOptions member ("" none)
        const char* messageId;   // what the URI check or the mount ends in
        QByteArray action;       // RebootOptions afterwards
        int delay;
    };
    const Case cases[] = {
        {"upper-case scheme and ending; other-case IfNeeded is reset", "HTTPS://U:P@images.example/B.ISO",
         R"(, "RebootOptions": {"Action": "ifneeded", "DelaySeconds": 120, "RebootMessage": "m"})",
         "VirtualMediaMountingFailed", "IfNeeded", 60},
        {"http; another action is reset", "http://images.example/b.Iso",
         R"(, "RebootOptions": {"Action": "Always", "DelaySeconds": 120, "RebootMessage": "m"})",
         "VirtualMediaMountingFailed", "IfNeeded", 60},
        {"No is kept", "https://images.example/b.iso",
         R"(, "RebootOptions": {"Action": "No", "DelaySeconds": 120, "RebootMessage": "m"})", "VirtualMediaMountingFailed",
         "No", 120},
        {"IfNeeded is kept", "https://images.example/b.iso",
         R"(, "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 300, "RebootMessage": "m"})",
         "VirtualMediaMountingFailed", "IfNeeded", 300},
    };
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start(fail));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebootOptions = c.options;
        seed(R"(, "UriBaseline": ")" + c.uri + "\"");
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(messageId(), QLatin1String(c.messageId));
        EXPECT_FALSE(run.out.contains(":P@")) << run.out.constData();
        const QJsonObject options = record("settings").value(QStringLiteral("RebootOptions")).toObject();
        EXPECT_EQ(options.value(QStringLiteral("Action")).toString(), QString::fromLatin1(c.action));
        if (c.delay) {
            EXPECT_EQ(options.value(QStringLiteral("DelaySeconds")).toInt(), c.delay);
        }
    }
}

// Settings that fail the agent's checks (a baseline URI of another scheme or
// ending, reboot options without an action) are not taken from the
// controller: the run ends before the stage, nothing mounted or written, the
// URI logged masked.
TEST_F(StageRoad, SettingsTheChecksRefuseStageNothing)
{
    const struct
    {
        const char* what;
        QByteArray settings;
        QByteArray options; // replaces the default RebootOptions when given
        const char* logged;
    } cases[] = {
        {"another scheme", R"(, "UriBaseline": "ftp://op:ftp-pw@images.example/b.iso")", QByteArray(),
         "Baseline uri value ftp://<********>images.example/b.iso is invalid"},
        {"another ending", R"(, "UriBaseline": "https://images.example/b.zip")", QByteArray(),
         "Baseline uri value https://images.example/b.zip is invalid"},
        {"no reboot action", QByteArray(),
         R"(, "RebootOptions": {"Action": "", "DelaySeconds": 120, "RebootMessage": "m"})",
         "Reboot action value  is invalid"},
    };
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start());
    const QByteArray defaultOptions = rebootOptions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Given once, not repeated after the default: the JSON parser leaks
        // on an object member given twice.
        rebootOptions = c.options.isEmpty() ? defaultOptions : c.options;
        seed(c.settings);
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Pending"));
        EXPECT_EQ(slotPatches(), 0);
        EXPECT_EQ(dakStageRuns(), 0);
        EXPECT_TRUE(host.logs().contains(c.logged)) << c.logged;
        EXPECT_FALSE(host.logs().contains("ftp-pw"));
    }
}

TEST_F(StageRoad, QueuedModeOnlyClearsTheStagingDirectory)
{
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start(QByteArray(), true));
    queueItems = R"([{"Id": "1", "State": "Pending"}])";
    ASSERT_TRUE(host.root().mkdir(kStaging, 0700));
    ASSERT_TRUE(host.root().writeFile(kStaging + QStringLiteral("/old.rpm"), "old\n"));
    // Cleared; then a staging directory that may not be cleared (a link).
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav/elsewhere"), 0700));
    ASSERT_EQ(::symlink(QFile::encodeName(host.root().path(QStringLiteral("/var/tmp/kav/elsewhere"))).constData(),
                        QFile::encodeName(host.root().path(QStringLiteral("/var/tmp/kav/linked"))).constData()),
              0);
    for (const char* dir : {"/var/tmp/kav/stagingdirectory", "/var/tmp/kav/linked"}) {
        SCOPED_TRACE(dir);
        seed(QByteArray(), R"(, "StagingDirectory": ")" + QByteArray(dir) + "\"");
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.contains("Kelo queued updates mode is enabled, staging operation is not required"));
        EXPECT_EQ(run.out.contains("Failed to clear staging directory"), QByteArray(dir).endsWith("linked"));
        // The stage writes no state of its own; the road's update-mode check
        // leaves the host administrator's own request behind (mode 83).
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Idle"));
        EXPECT_EQ(slotPatches(), 0);
    }
    EXPECT_TRUE(staged().isEmpty());
}

// A stage asked to simulate is refused before anything is written:
// the request stays Pending, no medium is mounted, nothing is staged.
// BaselineStagedVerifiedAndInventoried stages from this same set-up.
TEST_F(StageRoad, ASimulatedStageDoesNothing)
{
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start());
    seed();
    const QByteArray before = QJsonDocument(host.records()).toJson();
    const e2e::RunResult run = host.run({QStringLiteral("-stage"), QStringLiteral("simulate")}, 60000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.out.constData();
    EXPECT_TRUE(run.out.contains("A simulated stage is not supported: nothing was done.")) << run.out.constData();
    EXPECT_FALSE(run.out.contains("Staging in progress..."));
    EXPECT_EQ(QJsonDocument(host.records()).toJson().toStdString(), before.toStdString());
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Pending"));
    QStringList writes;
    for (const QByteArray& line : kavtest::readFile(host.root().path(QStringLiteral("/redfish.log"))).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QString method = entry.value(QStringLiteral("method")).toString();
        if (!method.isEmpty() && method != QLatin1String("GET"))
            writes << method + QLatin1Char(' ') + entry.value(QStringLiteral("uri")).toString();
    }
    EXPECT_EQ(writes, QStringList());
    EXPECT_EQ(dakStageRuns(), 0);
    EXPECT_FALSE(imageInserted());
    EXPECT_TRUE(staged().isEmpty());
}

TEST_F(StageRoad, GateRefusals)
{
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(start());
    seed(R"(, "RequestStatus": "Idle")");
    e2e::RunResult run = stage();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("Current deploy status is Idle. Staging not allowed"));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Idle"));
    EXPECT_TRUE(additional().isEmpty());

    host.tools().answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n   4242 ?        00:00:03 dak_service_x64\n");
    seed();
    run = stage();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("An instance of DAK is already running. Staging not allowed"));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Pending"));
    EXPECT_EQ(additional(), QStringList{QStringLiteral("DakRunningInstanceFound")});
    EXPECT_EQ(slotPatches(), 0);
}

TEST_F(StageRoad, ImageFormsAndSelfDiscovery)
{
    struct Case { const char* what; kavtest::BundleImage image; QByteArray plan; QStringList staged; QStringList absent; };
    kavtest::BundleImage norv;
    norv.swpackages = true;
    kavtest::BundleImage branded;
    branded.build = kavtest::DakBuild::Older;
    branded.components = QStringList{QStringLiteral("bios_a.scexe"), QStringLiteral("dual.scexe")};
    branded.baselineDb = {{"bios_a.scexe", {QStringLiteral("\\a:sd:key")}}, {"dual.scexe", {QStringLiteral("other")}}};
    kavtest::BundleImage empty;
    empty.build = kavtest::DakBuild::Older;
    empty.components.clear();
    const Case cases[] = {
        {"norv/swpackages", norv, R"({"Stage": {"exit": 0, "applicable": ["bios_a.scexe"]}})",
         QStringList{QStringLiteral("bios_a.scexe")}, QStringList()},
        {"branded with the baseline database", branded,
         R"({"Stage": {"exit": 1, "applicable": ["bios_a.scexe", "dual.scexe"]}})",
         QStringList{QStringLiteral("bios_a.scexe"), QStringLiteral("dual.scexe")}, QStringList{QStringLiteral("db")}},
    };
    ASSERT_TRUE(start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(layOut(c.image));
        plan(c.plan);
        seed();
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
        for (const QString& name : c.staged)
            EXPECT_TRUE(staged().contains(name)) << name.toStdString();
        for (const QString& name : c.absent)
            EXPECT_FALSE(staged().contains(name)) << name.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("Staged %1 components").arg(c.staged.size()).toUtf8()));
    }
    EXPECT_TRUE(host.logs().contains("isoMapDrive="));

    // A bundle without components (the branded build copies them first):
    // nothing to apply, no stage run.
    ASSERT_TRUE(layOut(empty));
    QFile::remove(host.root().path(QStringLiteral("/fake/dak.calls")));
    seed();
    const e2e::RunResult run = stage();
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Moving the firmware Install state to activated as the server is up-to-date"));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(dakStageRuns(), 0);

    // Nothing applicable after the stage run: Activated, without the
    // failed-dependency listing.
    ASSERT_TRUE(layOut());
    plan(R"({"Stage": {"exit": 0, "applicable": [], "failedDependencies": ["bios_a.scexe"]}})");
    seed();
    const e2e::RunResult none = stage();
    EXPECT_EQ(none.exitCode, 0) << none.out.constData();
    EXPECT_TRUE(none.out.contains("No applicable components found"));
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(dakStageRuns(), 1);
    EXPECT_FALSE(additional().join(QLatin1Char(' ')).contains(QLatin1String("FailedDependencyComponent")))
        << additional().join(QLatin1Char(' ')).toStdString();
}

// On the self-discovery road the packages the host's keys name are copied
// and checked before the stage run, the others the run names are copied from
// the image after it: those are checked too, and one that fails its check
// fails the stage and leaves nothing staged.
TEST_F(StageRoad, SelfDiscoveryChecksWhatIsCopiedAfterTheStageRun)
{
    kavtest::BundleImage image;
    image.build = kavtest::DakBuild::Older;
    image.components = QStringList{QStringLiteral("bios_a.scexe")};
    // Named like a package of the trust list, but not its content.
    image.ownComponents = {{QStringLiteral("dual.scexe"), QByteArray("changed after the bundle was made\n")}};
    image.baselineDb = {{"bios_a.scexe", {QStringLiteral("\\a:sd:key")}}, {"dual.scexe", {QStringLiteral("other")}}};
    ASSERT_TRUE(layOut(image));
    plan(R"({"Stage": {"exit": 0, "applicable": ["bios_a.scexe", "dual.scexe"]}})");
    ASSERT_TRUE(start());
    seed();
    const e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Signature verification of components failed; Staging Failed")) << run.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(messageId(), QStringLiteral("CompSecurityVerficationFailed"));
    EXPECT_EQ(dakStageRuns(), 1) << "the package failed only once the stage run had named it";
    EXPECT_FALSE(staged().contains(QStringLiteral("dual.scexe")));
    EXPECT_FALSE(staged().contains(QStringLiteral("bios_a.scexe")));
    EXPECT_TRUE(host.logs().contains("SHA512SUM verification of SCEXEs has failed."));
}

// The branded build copies the bundle's packages first and proves them with
// rpm (a package signed by an accepted test signer); a bundle database that
// cannot be read leaves every package to that copy.
TEST_F(StageRoad, BrandedBuildProvesItsPackagesWithRpm)
{
    kavtest::RpmWorkshop rpm(host.root().root());
    host.env().insert(QStringLiteral("GNUPGHOME"), rpm.gnupgHome());
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/built")));
    const QString built = rpm.build(host.root().path(QStringLiteral("/built")), QStringLiteral("fwpkg"));
    ASSERT_FALSE(built.isEmpty());
    ASSERT_TRUE(rpm.sign(built, kavtest::RpmWorkshop::acceptedSigners().first()));
    kavtest::BundleImage image;
    image.build = kavtest::DakBuild::Older;
    image.components.clear();
    image.ownComponents = {{QStringLiteral("fwpkg-1.0-1.noarch.rpm"), kavtest::readFile(built)}};
    ASSERT_TRUE(layOut(image));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/image/packages/db/BaselineDB.pdb"), "no database\n"));
    // The accepted-signer list of an installed agent (reading it adds the accepted keys).
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/opt/kav/.GPGimportkeys"), QByteArray()));
    QFile::setPermissions(host.root().path(QStringLiteral("/opt/kav/.GPGimportkeys")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    plan(R"({"Stage": {"exit": 0, "applicable": ["fwpkg-1.0-1.noarch.rpm"]}})");
    ASSERT_TRUE(start());
    seed();
    const e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Staged 1 components to [/var/tmp/kav/stagingdirectory]")) << run.out.constData();
    EXPECT_TRUE(staged().contains(QStringLiteral("fwpkg-1.0-1.noarch.rpm")));
    EXPECT_TRUE(host.logs().contains("Checksig verification of RPMs has succeeded."));
    EXPECT_TRUE(host.logs().contains("all components will be downloaded."));
}

class StageResult : public StageRoad, public ::testing::WithParamInterface<int>
{ };

TEST_P(StageResult, SuccessfulExitCodesStage)
{
    ASSERT_TRUE(layOut());
    plan(R"({"Stage": {"exit": )" + QByteArray::number(GetParam()) + R"(, "applicable": ["bios_a.scexe"]}})");
    ASSERT_TRUE(start());
    seed();
    const e2e::RunResult run = stage();
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
}

// Exit 0, 1 and 3 of the update manager are its stage results 2, 3 and 4.
INSTANTIATE_TEST_SUITE_P(Stage, StageResult, ::testing::Values(0, 1, 3));

TEST_F(StageRoad, DirectDeployRejectsAnAgentPackageNotNewer)
{
    const QString agent = QStringLiteral("kav-2.4.0-1.linux.x86_64.rpm");
    kavtest::BundleImage image;
    image.ownComponents = {{agent, QByteArray("agent package\n")}};
    ASSERT_TRUE(layOut(image));
    ASSERT_TRUE(start());
    // The recorded name outside the staging directory is never deleted.
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/var/tmp/kav/") + agent, "outside\n"));
    const QByteArray installSet = R"(, "DirectDeploy": true, "InstallSet": [{"InstallComponent": "bios_a.scexe"},
        {"InstallComponent": ")" + agent.toUtf8() + R"("}])";
    struct Case { const char* what; QByteArray name; bool deleted; };
    const Case cases[] = {
        {"found by the stage", "", true},
        {"named by the record", agent.toUtf8(), true},
        // Neither deleted nor taken off the list: it names no staged file.
        {"a name that leads out", "../" + agent.toUtf8(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(installSet, R"(, "IsSelfUpdate": true, "KAVCompName": ")" + c.name + "\"");
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_TRUE(run.out.contains(QStringLiteral("Staged %1 components to [/var/tmp/kav/stagingdirectory]")
                                         .arg(c.deleted ? 1 : 2).toUtf8()))
            << run.out.constData();
        EXPECT_FALSE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
        EXPECT_EQ(staged().contains(agent), !c.deleted);
        EXPECT_TRUE(staged().contains(QStringLiteral("bios_a.scexe")));
        EXPECT_TRUE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/") + agent)));
    }
    EXPECT_EQ(dakStageRuns(), 0);
    EXPECT_FALSE(host.logs().contains("LaunchDAKStaging"));
}

TEST_F(StageRoad, OfflineEnvironmentAndLogGathering)
{
    // The image is already at the offline mount point; nothing is inserted.
    kavtest::BundleImage image;
    image.gatherlogs = QStringLiteral(KAV_SOURCE_DIR "/tests/fakes/dak/gatherlogs.sh");
    ASSERT_TRUE(image.layOut(host.root().path(QStringLiteral("/mnt/boot")), QStringLiteral(KAV_FAKEDAK)));
    ASSERT_TRUE(start());
    host.env().insert(QStringLiteral("QUELVAX"), QStringLiteral("1"));
    seed(R"(, "OperationMode": "Offline", "SaveLogs": true)");
    e2e::RunResult run = stage();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(slotPatches(), 0);
    EXPECT_TRUE(host.logs().contains("ISO already mounted in Offline Mode."));
    EXPECT_FALSE(host.logs().contains("Dismounting ISO"));
    EXPECT_TRUE(gatherlogsCalls().contains("--debuglogdir")) << gatherlogsCalls().constData();
    EXPECT_FALSE(QDir(host.root().path(QStringLiteral("/var/tmp/kav/logs")))
                     .entryList({QStringLiteral("Stage_*DAK_KAV_Logs_*.tar.gz")})
                     .isEmpty())
        << "the gathered archive, named after the operation";

    // A failed stage gathers logs for the controller's BLOB store instead
    // of a dismount (here without the script beside the program: reported).
    plan(R"({"Stage": {"exit": 2}})");
    seed(R"(, "OperationMode": "Offline", "SaveLogs": false)");
    const int gathered = gatherlogsCalls().count('\n');
    run = stage();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(setting("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_TRUE(run.out.contains("Collection of gatherlogs during offline mode failed")) << run.out.constData();
    EXPECT_EQ(gatherlogsCalls().count('\n'), gathered) << "SaveLogs off: no gathering of the stage's own";
    EXPECT_FALSE(host.logs().contains("Dismounting ISO"));
}

// The infrastructure manager's request as the stage finds it: a member the
// agent does not understand fails the stage (58); a request the manager
// withdraws meanwhile refuses the Staging write (16). Either way nothing is
// mounted and an earlier stage's files stay.
TEST_F(StageRoad, TheManagersRequestUnknownOrWithdrawn)
{
    const QByteArray withdraw = R"({"kind": "merge", "method": "PATCH", "pathPrefix": "/redfish/v1/systems/1/norvkav/settings",
        "after": 1, "target": "serversettings", "document": {"InstallState": {"State": "Uninitialized"}}})";
    struct Case { const char* what; QByteArray more; QByteArray changes; int messageIdCode; const char* printed; };
    const Case cases[] = {
        {"a member the agent does not know", R"(, "Surprise": 1)", QByteArray(), 58,
         "KAV could not understand request received from NORV Cyndra. Staging failed"},
        {"withdrawn before the Staging write", QByteArray(), withdraw, 16,
         "Operation request was changed unexpectedly while processing previous request. stage failed"},
    };
    ASSERT_TRUE(layOut());
    ASSERT_TRUE(host.root().mkdir(kStaging, 0700));
    ASSERT_TRUE(host.root().writeFile(kStaging + QStringLiteral("/staged.rpm"), "earlier stage\n"));
    requestor = "NorvCyndra";
    rebootOptions = R"(, "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 120, "RebootMessage": "m"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emulator.terminate();
        emulator.waitForFinished(5000);
        ASSERT_TRUE(start(QByteArray(), false, c.changes));
        moreRecords = R"(
  "serversettings": {"InstallState": {"State": "Pending", "MessageID": ""}, "EnableKeloQueuedUpdates": false,
                     "BaselineUri": ")" + kUri.toUtf8() + "\""
            + c.more + "},";
        seed(R"(, "UriBaseline": ")" + kUri.toUtf8() + "\"");
        const e2e::RunResult run = stage();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.contains(c.printed)) << run.out.constData();
        EXPECT_EQ(setting("RequestStatus"), QStringLiteral("StageFailed"));
        if (c.messageIdCode == 58) {
            EXPECT_EQ(messageId(), QStringLiteral("UnknownDataInNORVServerSettings"));
        }
        EXPECT_EQ(slotPatches(), 0);
        EXPECT_TRUE(staged().contains(QStringLiteral("staged.rpm")));
        EXPECT_FALSE(run.out.contains("Staging in progress"));
    }
}

} // namespace
