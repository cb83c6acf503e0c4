// The status and inventory report against the agent's records and the
// emulated controller (clock and security state): the status block, the
// advice texts from both registries, the inventory sections, and the output
// on the console or in a file.
#include "emulatedcontroller.h"
#include "rest_fixture.h"
#include "shellfixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <memory>

#include "constants.h"
#include "global.h"
#include "report.h"
#include "retcode.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

bool writeAt(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QString line(const QString& label, const QString& value)
{
    return CNorvToolsReport::formatLine(label, value) + QLatin1Char('\n');
}

QString line(const char* label, const char* value)
{
    return line(QString::fromUtf8(label), QString::fromUtf8(value));
}

// The records as the tests lay them: the agent's own record and Settings
// with every member the status block reads, the rest as given.
QByteArray records(const QByteArray& own, const QByteArray& settings, const QByteArray& more = QByteArray())
{
    return R"({"norvkav": {"OperationRequestor": "OS Administrator", "StagingDirectory": "STAGING",
  "Mode": "ondemand", "PollingIntervalInMinutes": 30, "Verify": "noAutoVerify")"
        + own + R"(},
 "settings": {"RequestStatus": "Idle", "UriBaseline": "None", "UriBaselineVersion": "", "EnableKeloQueuedUpdates": false,
  "OperationMode": "Online", "MessageID": "KAV.2.4.0.Success", "DirectDeploy": false, "AdditionalMessageIDs": [])"
        + settings + "}" + more + "}";
}

class StatusReportTest : public resttest::RestTest
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_statusreport";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        staging = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        security(3);
    }

    void TearDown() override
    {
        m_view.reset();
        dropAdapter();
        RestTest::TearDown();
    }

    void seed(const QByteArray& json)
    {
        QByteArray text = json;
        text.replace("STAGING", staging.toUtf8());
        service().reseedAgent(kavtest::toEmulatorJson(kavtest::agentSection(text)));
        m_view.reset();
        dropAdapter();
    }

    // Generation 5 reports a state of its own: 3 Production, 4 High Security.
    void security(int state)
    {
        keloemu::ControllerInfo info = emu->info();
        info.generation = 5;
        info.securityState = static_cast<uint8_t>(state);
        emu->setInfo(info);
    }

    CRISInterface& view()
    {
        if (!m_view)
            m_view = std::make_unique<CRISInterface>(adapter(), false);
        return *m_view;
    }

    // The whole report on the console.
    QString console(bool offline = false)
    {
        shelltest::StdoutCapture out;
        {
            CNorvToolsReport report(view(), adapter(), QString(), false);
            report.printResults(offline);
        }
        return out.text();
    }

    // The same report into a file, which must hold exactly what the console got.
    QString inFile(const QString& path, bool offline = false)
    {
        {
            CNorvToolsReport report(view(), adapter(), path, true);
            report.printResults(offline);
        }
        return QString::fromUtf8(kavtest::readFile(path));
    }

    void writeDakRegistry(const QByteArray& text)
    {
        ASSERT_TRUE(writeAt(staging + QStringLiteral("/DAKRegistryEN.json"), text));
    }

    QString staging;
    QString recordsFile;

private:
    std::unique_ptr<CRISInterface> m_view;
};

const char* const kDakRegistry = R"({"Messages": {
  "InstallFailed": {"Message": "Component %1 failed on %2. ", "Resolution": "Retry the deploy."},
  "ComponentDeploymentInProgress": {"Message": "Deploying %1 (%2 of %3).", "Resolution": "None"}}})";

// The status block shared by the idle-agent fixtures up to the user action.
QString idleHead(const QString& staging, const char* state, const char* version = "Waiting for staging")
{
    return line("System Update Manager", "OS Administrator")
        + line("Task Status", QStringLiteral("Bios:N/A; LocalStorage:N/A; Deploy:%1").arg(QLatin1String(state)).toUtf8().constData())
        + line(QStringLiteral("Staging Directory"), staging) + line("Baseline URI", "None") + line("Baseline Version", version)
        + line("Mode of Operation", "ondemand") + line("Polling Interval In Minutes", "30") + line("Force Deploy", "No")
        + line("Optional Components", "") + line("EnableKeloQueuedUpdates", "false");
}

} // namespace

TEST(ReportLine, LabelAndValueFilledTo40AndNeverCut)
{
    const QString label40(40, QLatin1Char('L'));
    const QString value40(40, QLatin1Char('v'));
    struct Case
    {
        QString label, value, expected;
    } cases[] = {
        {QStringLiteral("Mode of Operation"), QStringLiteral("ondemand"),
         QStringLiteral("Mode of Operation.......................: ondemand                                ")},
        {label40, value40, label40 + QStringLiteral(": ") + value40},
        {label40 + QStringLiteral("X"), value40 + QStringLiteral("Y"),
         label40 + QStringLiteral("X: ") + value40 + QStringLiteral("Y")},
        {QString(), QString(), QString(40, QLatin1Char('.')) + QStringLiteral(": ") + QString(40, QLatin1Char(' '))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CNorvToolsReport::formatLine(c.label, c.value), c.expected);
}

TEST(ReportPlaceholders, FilledInOnePassByTheLowestNumber)
{
    struct Case
    {
        const char* text;
        QStringList args;
        const char* expected;
    } cases[] = {
        {"%1 of %2", {QStringLiteral("a"), QStringLiteral("b")}, "a of b"},
        {"%2 then %3", {QStringLiteral("x"), QStringLiteral("y")}, "x then y"},
        {"%1 and %1", {QStringLiteral("z")}, "z and z"},
        // What an argument brings stays as it came.
        {"%1 at %2", {QStringLiteral("100%2"), QStringLiteral("https://h/a%2Fb")}, "100%2 at https://h/a%2Fb"},
        {"%1 %2", {QStringLiteral("only")}, "only %2"},
        {"no marker", {QStringLiteral("extra")}, "no marker"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CNorvToolsReport::fillPlaceholders(QLatin1String(c.text), c.args), QLatin1String(c.expected)) << c.text;
}

TEST(ReportRegistry, EveryIdTheAgentWritesHasItsTexts)
{
    QFile file(QStringLiteral(KAV_SOURCE_DIR "/schemas/KAVRegistryEN_Redfish.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const HSharedPtr registry = CHIntent::toHIntentFromJson(QString::fromUtf8(file.readAll()));
    ASSERT_TRUE(registry);
    bool ok = false;
    const HSharedPtr messages = registry->gh(QStringLiteral("Messages"), ok);
    ASSERT_TRUE(messages);
    // Arguments the agent stores with an id.
    const QMap<QString, int> arguments {
        {QStringLiteral("ComponentFailedToDeploy"), 1}, {QStringLiteral("InsufficientDiskSpaceDetail"), 2},
        {QStringLiteral("StagingDirectoryValidationFailedDetail"), 1}, {QStringLiteral("ActivationFailedDetail"), 1},
        {QStringLiteral("StageComponent"), 1}, {QStringLiteral("InvalidScheduleTime"), 1},
        {QStringLiteral("FailedDependencyComponent"), 1},
    };
    const QRegularExpression marker(QStringLiteral("%(\\d+)"));
    for (int code = 0; code < 200; ++code) {
        const QString id = convertRetCodeToMessageID(static_cast<RetCode>(code));
        if (id.isEmpty())
            continue;
        SCOPED_TRACE(id.toStdString());
        const HSharedPtr entry = messages->gh(id, ok);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->gs(QStringLiteral("Message"), ok).isEmpty());
        EXPECT_FALSE(entry->gs(QStringLiteral("Resolution"), ok).isEmpty());
        QSet<QString> markers;
        for (auto it = marker.globalMatch(entry->gs(QStringLiteral("Message"), ok)); it.hasNext();)
            markers.insert(it.next().captured(1));
        EXPECT_EQ(markers.size(), arguments.value(id, 0));
        EXPECT_EQ(entry->gi(QStringLiteral("NumberOfArgs"), ok), arguments.value(id, 0));
    }
}

namespace {

// The value printed after a label, trailing blanks dropped; null when the
// label has no line.
QString valueOf(const QString& report, const char* label)
{
    const QString head = QString::fromUtf8(label).leftJustified(40, QLatin1Char('.')) + QStringLiteral(": ");
    for (const QString& l : report.split(QLatin1Char('\n')))
        if (l.startsWith(head))
            return l.mid(head.size()).trimmed();
    return QString();
}

QString utcIn(qint64 seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate);
}

} // namespace

TEST_F(StatusReportTest, IdleAgentOnTheConsoleAndInAFileThatReplacesAnOlderOne)
{
    seed(records("", ""));
    const QString expected = idleHead(staging, "Idle")
        + line("User Action Needed",
               "To perform the firmware updates import the server to Cyndra or use Kelo Vorlane Pack. If imported into "
               "Cyndra create a server profile with a firmware baseline and apply the profile to the server.")
        + line("Kelo Security Mode", "Production");
    EXPECT_EQ(console(), expected);

    const QString path = root.path(QStringLiteral("/var/tmp/kav/logs/kav_deploy_results.txt"));
    ASSERT_TRUE(writeAt(path, QByteArray(5000, 'x')));
    EXPECT_EQ(inFile(path), expected);
}

TEST_F(StatusReportTest, StagedInventoryBySectionsWithFailedDependencies)
{
    seed(records("", R"(, "RequestStatus": "Staged", "UriBaseline": "HTTPS://admin:secret@depot.example/b.iso",
      "UriBaselineVersion": "2026.12", "InstallationOptions": {"Rewrite": false, "Downgrade": true},
      "OptionalComponents": {"WEM": true, "SNMP": true, "WBEM": true})",
                 R"(, "systeminventory": {"HasFailedDependencies": true, "HasOmittedComponents": false,
      "RebootRequiredAfterDeploy": true, "ComponentCount": 4, "SoftwareAndDriverComponentCount": 1,
      "FirmwareComponentCount": 1, "ComponentInventory": [
        {"ComponentFileName": "nic.vib", "ComponentName": "NIC driver", "ComponentType": "Driver",
         "InstalledVersion": "1.0", "VersionInBaseline": "1.2", "RebootRequired": "No", "DeploymentResult": "hidden"},
        {"ComponentFileName": "bios.zip", "ComponentName": "BIOS", "ComponentType": "FIRMWARE",
         "VersionInBaseline": "", "RebootRequired": "Yes"},
        {"ComponentFileName": "tool.rpm", "ComponentType": "Application"}],
      "FailedDependencyComponents": [
        {"ComponentFileName": "raid.zip", "ComponentName": "RAID", "VersionInBaseline": "",
         "ReasonForFailedDependency": "libA,libB"},
        {"ComponentFileName": "fan.zip", "ReasonForFailedDependency": ""}]})"));
    const QString text = console();
    const QString expected = line("System Update Manager", "OS Administrator")
        + line("Task Status", "Bios:N/A; LocalStorage:N/A; Deploy:Staged") + line(QStringLiteral("Staging Directory"), staging)
        + line("Baseline URI", "https://<********>depot.example/b.iso") + line("Baseline Version", "2026.12")
        + line("Mode of Operation", "ondemand") + line("Polling Interval In Minutes", "30") + line("Force Deploy", "Yes")
        + line("Optional Components", "WEM,SNMP,WBEM") + line("EnableKeloQueuedUpdates", "false")
        + line("User Action Needed", "Execute \"deploy\" or \"deployreboot\" command to deploy the components")
        + line("Kelo Security Mode", "Production") + QStringLiteral("\n") + QString(71, QLatin1Char('-'))
        + QStringLiteral("\n[ INVENTORY REPORT ] <The report is based on the staging results alone>\n")
        + QString(71, QLatin1Char('-')) + QStringLiteral("\n\n") + line("ComponentCount", "4")
        + line("HasFailedDependencies", "Yes") + line("HasOmittedComponents", "No") + line("RebootRequiredAfterDeploy", "Yes")
        + line("SoftwareAndDriverComponentCount", "1") + line("FirmwareComponentCount", "1")
        + QStringLiteral("\nSOFTWARE AND DRIVER COMPONENTS\n\nComponent 1)\n\n") + line("ComponentFileName", "nic.vib")
        + line("ComponentName", "NIC driver") + line("InstalledVersion", "1.0") + line("VersionInBaseline", "1.2")
        + line("RebootRequired", "No") + QStringLiteral("\nFIRMWARE COMPONENTS\n\nComponent 1)\n\n")
        + line("ComponentFileName", "bios.zip") + line("ComponentName", "BIOS") + line("InstalledVersion", "")
        + line("RebootRequired", "Yes") + QStringLiteral("\nFAILED DEPENDENCY COMPONENTS\n\nComponent 1)\n\n")
        + line("ComponentFileName", "raid.zip") + line("ComponentName", "RAID") + line("VersionInBaseline", "")
        + line("ReasonForFailedDependency", "Following components or libraries are not installed on the system")
        + line(QString(30, QLatin1Char(' ')), QStringLiteral("libA")) + line(QString(30, QLatin1Char(' ')), QStringLiteral("libB"))
        + QStringLiteral("Component 2)\n\n") + line("ComponentFileName", "fan.zip")
        + line("ReasonForFailedDependency", "Following components or libraries are not installed on the system")
        + line(QString(30, QLatin1Char(' ')), QString());
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(text.contains(QLatin1String("secret")));
    EXPECT_TRUE(log->has(QStringLiteral("Component tool.rpm is not Software or Driver or Firmware")));
}

TEST_F(StatusReportTest, ActivatedDeployResultsInOneSection)
{
    security(4);
    seed(records(R"(, "Mode": "autodeployreboot")", R"(, "RequestStatus": "Activated", "UriBaselineVersion": "2026.12",
      "DirectDeploy": true, "OptionalComponents": {"WEM": false})",
                 R"(, "systeminventory": {"IsInstallerSuccess": true, "NodeStatus": "Success",
      "HasFailedDependencies": false, "HasOmittedComponents": false, "RebootRequiredAfterDeploy": false,
      "ComponentCount": 2, "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 2, "ComponentInventory": [
        {"ComponentFileName": "bios.zip", "ComponentName": "BIOS", "DeploymentResult": "Success",
         "InstalledVersion": "2.0", "PreviousInstalledVersion": "1.0", "VersionInBaseline": "2.0"},
        {"ComponentFileName": "odd.bin", "ComponentType": "Other"}]})"));
    // High Security: the records are read in a session.
    adapter().setKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw"));
    const QString expected = idleHead(staging, "Activated", "2026.12")
                                 .replace(line("Mode of Operation", "ondemand"), line("Mode of Operation", "autodeployreboot"))
                                 .replace(line("Optional Components", ""), line("Optional Components", "None"))
        + line("User Action Needed", "None. Activation is complete and node is updated with the current baseline")
        + line("Kelo Security Mode", "High Security") + QStringLiteral("\n--------------------\n[ INVENTORY REPORT ]\n")
        + QStringLiteral("--------------------\n\n") + line("ComponentCount", "2") + line("HasFailedDependencies", "No")
        + line("HasOmittedComponents", "No") + line("IsInstallerSuccess", "Yes") + line("NodeStatus", "Success")
        + line("RebootRequiredAfterDeploy", "No") + QStringLiteral("\nComponents\n\nComponent 1)\n\n")
        + line("ComponentFileName", "bios.zip") + line("ComponentName", "BIOS") + line("DeploymentResult", "Success")
        + line("InstalledVersion", "2.0") + line("PreviousInstalledVersion", "1.0") + line("VersionInBaseline", "2.0")
        + QStringLiteral("\nComponent 2)\n\n") + line("ComponentFileName", "odd.bin");
    EXPECT_EQ(console(), expected);
    const QString path = root.path(QStringLiteral("/results.txt"));
    EXPECT_EQ(inFile(path), expected);
}

TEST_F(StatusReportTest, FailureTextFromEitherRegistryWithItsArguments)
{
    writeDakRegistry(kDakRegistry);
    struct Case
    {
        const char* what;
        QByteArray entries;
        const char* expected;
    } cases[] = {
        {"update manager's id", R"([{"MessageID": "KAV.2.4.0.Success"},
            {"MessageID": "DAK.1.0.InstallFailed", "MessageArgs": ["a.zip", "https://h/x%2Fy %1"]},
            {"MessageID": "KAV.2.4.0.FailedDependencyComponent", "MessageArgs": ["z"]}])",
         "Component a.zip failed on https://h/x%2Fy %1. Retry the deploy."},
        {"agent's own id", R"([{"MessageID": "DAK.1.0.InstallFailed", "MessageArgs": ["early"]},
            {"MessageID": "kav.2.4.0.ComponentFailedToDeploy", "MessageArgs": ["a.zip,b.zip"]}])",
         "The following components failed to deploy: a.zip,b.zip.Review the deploy results file and the update "
         "manager's logs, correct the cause and deploy again."},
        {"only Success: the Settings id, resolution only", R"([{"MessageID": "KAV.2.4.0.Success"}])",
         "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records("", R"(, "RequestStatus": "InstallFailed", "MessageID": "Success", "AdditionalMessageIDs": )" + c.entries));
        EXPECT_EQ(valueOf(console(), "User Action Needed"), QString::fromUtf8(c.expected));
    }
    // The Settings id with a real resolution.
    seed(records("", R"(, "RequestStatus": "StageFailed", "MessageID": "FileCopyError")"));
    EXPECT_EQ(valueOf(console(), "User Action Needed"),
              QStringLiteral("Check the free space and the access rights of the staging directory, then retry."));
}

TEST_F(StatusReportTest, RegistryLookupFailuresLeaveNoAdvice)
{
    struct Case
    {
        const char* what;
        const char* registry; // null: no file
        QString error;
    } cases[] = {
        {"file missing", nullptr, QStringLiteral("Reading Contents from file")},
        {"no JSON", "{not json", QStringLiteral("Could not convert JSON content from")},
        {"no Messages", R"({"Id": "DAK"})", QStringLiteral("does not contain 'Messages'")},
        {"no such id", R"({"Messages": {"Other": {"Message": "m", "Resolution": "r"}}})",
         QStringLiteral("does not contain InstallFailed code")},
    };
    const QString path = staging + QStringLiteral("/DAKRegistryEN.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path);
        if (c.registry)
            writeDakRegistry(c.registry);
        log->clear();
        seed(records("", R"(, "RequestStatus": "InstallFailed", "AdditionalMessageIDs": [{"MessageID": "DAK.1.0.InstallFailed"}])"));
        const QString text = console();
        EXPECT_TRUE(text.contains(line("User Action Needed", "")));
        CNorvToolsReport report(view(), adapter(), QString(), false);
        report.readStatusFields(false);
        QString advice = QStringLiteral("untouched");
        EXPECT_TRUE(report.getUserActionNeededFromModeAndState(false, advice));
        EXPECT_EQ(advice, QStringLiteral("untouched"));
        // One ERROR line from each lookup: the report's, the direct report's
        // status read and the direct call (the log wraps long lines).
        const QRegularExpression blanks(QStringLiteral("\\s"));
        EXPECT_EQ(log->text().remove(blanks).count(QString(c.error).remove(blanks)), 3);
        EXPECT_EQ(log->text().count(QStringLiteral("[ERROR]")), 3);
    }
}

TEST_F(StatusReportTest, ResolutionNoneWithAndWithoutTheMessage)
{
    seed(records("", ""));
    CNorvToolsReport report(view(), adapter(), QString(), false);
    EXPECT_EQ(report.getResolutionForMessageID(QStringLiteral("Success"), true, false),
              QStringLiteral("The operation completed successfully."));
    EXPECT_EQ(report.getResolutionForMessageID(QStringLiteral("Success"), false, false), QStringLiteral("None"));
    EXPECT_EQ(report.getResolutionForMessageID(QStringLiteral("VirtualMediaBusy"), true, false),
              QStringLiteral("The virtual media of Kelo is in use.Eject the virtual media in use and retry the operation."));
}

TEST_F(StatusReportTest, UserActionRowsInTheirOrder)
{
    const char* dak = R"(, "AdditionalMessageIDs": [{"MessageID": "dakrunninginstancefound"}])";
    const char* dakText =
        "An instance of DAK is found to be running. Stage/Deploy operation cannot be performed when DAK is running.";
    struct Case
    {
        const char* what;
        QByteArray own, settings;
        bool offline;
        const char* expected; // null: the line's value is empty
    } cases[] = {
        {"offline mode online", "", R"(, "OperationMode": "offline", "RequestStatus": "Activated")", false,
         "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and \"deployreboot\" "
         "commands are not allowed."},
        {"offline mode offline: the table", "", R"(, "OperationMode": "Offline", "RequestStatus": "Staging")", true,
         "Staging is in progress and will take several minutes to complete"},
        {"idle in lower case", "", R"(, "RequestStatus": "idle")", false, nullptr},
        {"idle with the vorlane pack", R"(, "OperationRequestor": "kelo vorlane pack")", "", false,
         "If the mode is one of the auto modes, wait for the service to start the operation / If the mode is onDemand, "
         "execute any command to update the status"},
        {"pending ondemand before dak running", "", QByteArray(R"(, "RequestStatus": "Pending")") + dak, false,
         "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components"},
        {"pending auto with dak running", R"(, "Mode": "autostage")", QByteArray(R"(, "RequestStatus": "Pending")") + dak,
         false, dakText},
        {"scheduled auto", R"(, "Mode": "autostage")", R"(, "RequestStatus": "Scheduled")", false, "None"},
        {"staged autostage", R"(, "Mode": "AutoStage")", QByteArray(R"(, "RequestStatus": "Staged")") + dak, false,
         "Execute \"deploy\" or \"deployreboot\" command to deploy the components"},
        {"staged autodeploy", R"(, "Mode": "autodeploy")", R"(, "RequestStatus": "Staged")", false, "None"},
        {"staged autodeploy dak running", R"(, "Mode": "autodeploy")", QByteArray(R"(, "RequestStatus": "Staged")") + dak,
         false, dakText},
        {"installing", "", R"(, "RequestStatus": "Installing")", false,
         "Deploy is in progress, user needs to wait for the operation to complete"},
        {"pending reboot autodeploy", R"(, "Mode": "autodeploy")", R"(, "RequestStatus": "InstalledPendingReboot")",
         false, "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the components"},
        {"pending reboot autodeployreboot", R"(, "Mode": "autodeployreboot")",
         R"(, "RequestStatus": "InstalledPendingReboot")", false, "None"},
        {"activating auto", R"(, "Mode": "autostage")", R"(, "RequestStatus": "Activating")", false, "None"},
        {"activating autoverify", R"(, "Verify": "AUTOVERIFY")", R"(, "RequestStatus": "Activating")", false,
         "Verification is automatic, user needs to wait until the state moves to Activated"},
        {"activating", "", R"(, "RequestStatus": "Activating")", false,
         "Execute verify command after the system gets rebooted"},
        // A word of the manager's that the table does not list.
        {"unknown state", "", R"(, "RequestStatus": "NotFound")", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records(c.own, c.settings, R"(, "tasksettings": {"TaskSettings": []})"));
        const QString text = console(c.offline);
        ASSERT_TRUE(text.contains(QStringLiteral("User Action Needed")));
        EXPECT_EQ(valueOf(text, "User Action Needed"), c.expected ? QString::fromUtf8(c.expected) : QString());
    }
}

// Update mode 1 (the queue collection unreadable, its expanded read still
// answering): the line names the unreadable queue, keeps the request's own
// advice, and never says that nothing is needed.
TEST_F(StatusReportTest, UserActionWhileTheQueueCannotBeRead)
{
    const QString unread = QStringLiteral("The Kelo task queue could not be read, so the queued updates are not known.");
    struct Case
    {
        const char* what;
        QByteArray own, settings;
        QString expected;
    } cases[] = {
        {"no action claimed", R"(, "Mode": "autostage")", R"(, "RequestStatus": "Scheduled")",
         unread + QStringLiteral(" Retry the command later.")},
        {"the request's own advice", R"(, "Mode": "autodeploy")", R"(, "RequestStatus": "InstalledPendingReboot")",
         unread + QStringLiteral(" Execute \"activate\" or \"deployreboot\" command to reboot the system to activate "
                                 "the components")},
        {"a state without advice", "", R"(, "RequestStatus": "NotFound")",
         unread + QStringLiteral(" Retry the command later.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records(c.own, c.settings, R"(, "updatetaskqueue": {"Members": [{"State": "Pending"}]})"));
        keloemu::RedfishFault collection;
        collection.status = 404;
        collection.method = "GET";
        collection.pathPrefix = "/redfish/v1/updateService/updatetaskqueue/";
        collection.exact = true;
        collection.count = -1;
        service().addFault(collection);
        ASSERT_EQ(view().checkUpdateMode(), 1);
        EXPECT_EQ(valueOf(console(), "User Action Needed"), c.expected);
        service().clearFaults();
    }
}

TEST_F(StatusReportTest, ScheduleWindowAndControllerTime)
{
    // No agent service runs here, which the waiting rows name first.
    const char* const kNoService =
        "Currently KAV Service is not running, KAV service must be running at the scheduled time for deployment to happen.";
    struct Case
    {
        const char* what;
        qint64 offset;
        bool clock;
        QString status;
        const char* advice;
    } cases[] = {
        {"20 minutes past", -1200, true,
         QStringLiteral("Missed (More than 15 minutes have passed since the scheduled time, schedule could not be honored)"),
         "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components"},
        {"10 minutes past", -600, true,
         QStringLiteral("Waiting (10 minutes have passed since the scheduled time, schedule will be executed in next "
                        "polling interval)"),
         kNoService},
        {"30 s ahead", 30, true,
         QStringLiteral("Waiting (0 minutes have passed since the scheduled time, schedule will be executed in next "
                        "polling interval)"),
         kNoService},
        {"2 hours ahead", 7230, true, QStringLiteral("Waiting (120 minutes remaining until deployment)"),
         kNoService},
        {"no controller time", -1200, false,
         QStringLiteral("Waiting (0 minutes have passed since the scheduled time, schedule will be executed in next "
                        "polling interval)"),
         kNoService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().setClockUnavailable(!c.clock);
        const QString at = utcIn(c.offset);
        seed(records("", QByteArray(R"(, "RequestStatus": "Pending", "Schedule": {"DateTime": ")") + at.toUtf8()
                             + R"(", "ScheduleStatus": "Waiting"})"));
        log->clear();
        const QString text = console();
        EXPECT_EQ(valueOf(text, "Scheduled Status"), c.status);
        EXPECT_EQ(valueOf(text, "Scheduled Time in UTC"), at + QStringLiteral("(+15 minutes window to execute the schedule)"));
        EXPECT_EQ(text.contains(QStringLiteral("Current Kelo Time in UTC")), c.clock);
        EXPECT_EQ(valueOf(text, "User Action Needed"), QString::fromUtf8(c.advice));
        // The schedule lines sit between the optional components and the queued-updates switch.
        EXPECT_LT(text.indexOf(QStringLiteral("Optional Components")), text.indexOf(QStringLiteral("Scheduled Status")));
        EXPECT_LT(text.indexOf(QStringLiteral("Scheduled Time in UTC")), text.indexOf(QStringLiteral("EnableKeloQueuedUpdates")));
        if (!c.clock) {
            EXPECT_EQ(log->text().count(QStringLiteral("Try # 3 was unsuccessful")), 1);
            EXPECT_EQ(log->text().count(QStringLiteral("was unsuccessful to get the current Kelo DateTime")), 3);
        }
    }
    // The window's end against a controller clock that stands still: up to
    // 15 whole minutes past the schedule still waits, the 16th misses it.
    service().setClockUnavailable(false);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    service().setClockAt(now, 0);
    const QString waited15 = QStringLiteral(
        "Waiting (15 minutes have passed since the scheduled time, schedule will be executed in next polling interval)");
    const QString missed =
        QStringLiteral("Missed (More than 15 minutes have passed since the scheduled time, schedule could not be honored)");
    for (const auto& [past, status] : {std::make_pair(900, waited15), std::make_pair(959, waited15),
                                       std::make_pair(960, missed)}) {
        SCOPED_TRACE(past);
        const QString at = QDateTime::fromSecsSinceEpoch(now - past, Qt::UTC).toString(Qt::ISODate);
        seed(records("", QByteArray(R"(, "RequestStatus": "Pending", "Schedule": {"DateTime": ")") + at.toUtf8()
                             + R"(", "ScheduleStatus": "Waiting"})"));
        EXPECT_EQ(valueOf(console(), "Scheduled Status"), status);
    }
    service().setClock(0, 0);

    // No schedule date: no schedule lines at all.
    seed(records("", R"(, "RequestStatus": "Pending", "Schedule": {"DateTime": "", "ScheduleStatus": "Waiting"})"));
    EXPECT_FALSE(console().contains(QStringLiteral("Schedule")));
}

TEST_F(StatusReportTest, ManagerAsRequestorWithTaskStatesOffline)
{
    seed(records(R"(, "OperationRequestor": "norvcyndra")", R"(, "OperationMode": "Offline")",
                 R"(, "serversettings":
        {"ApplianceUri": "https://cyndra.example", "InstallType": "FirmwareOnly"},
      "tasksettings": {"TaskSettings": [
        {"Properties": {"BaselineSettings": {"Type": "bios"}, "TaskResults": {"TaskState": "Running"}}},
        {"Properties": {"BaselineSettings": {"Type": "STORAGE"}, "TaskResults": {"TaskState": "Completed"}}},
        {"Properties": {"BaselineSettings": {"Type": "BIOS"}, "TaskResults": {"TaskState": "Done"}}},
        {"Properties": {"BaselineSettings": {"Type": "STORAGE"}}}]})"));
    const QString text = console(true);
    const QString head = line("System Update Manager", "NORVE Cyndra") + line("Update Manager URL", "https://cyndra.example")
        + line("Deploy Type", "FirmwareOnly") + line("Task Status", "Bios:Done; LocalStorage:Completed; Deploy:Idle");
    EXPECT_TRUE(text.startsWith(head)) << text.toStdString();
    EXPECT_EQ(valueOf(text, "User Action Needed"),
              QStringLiteral("If the mode is one of the auto modes, wait for the service to start the operation / If the "
                             "mode is onDemand, execute any command to update the status"));
    // Online the task states are not read.
    EXPECT_EQ(valueOf(console(false), "Task Status"), QStringLiteral("Bios:N/A; LocalStorage:N/A; Deploy:Idle"));
}

TEST_F(StatusReportTest, QueuedModeShowsNoBaselineAndNoInventory)
{
    seed(records("", R"(, "EnableKeloQueuedUpdates": true, "RequestStatus": "Activated")",
                 R"(, "updatetaskqueue": {"Members@odata.count": 1, "Members": [{"State": "Pending"}]},
      "systeminventory": {"ComponentCount": 0})"));
    view().checkUpdateMode();
    ASSERT_EQ(view().getUpdateMode(), 83);
    const QString expected = line("System Update Manager", "OS Administrator")
        + line("Task Status", "To get the Kelo Queued Update Deploy status, refer the Inventory Report")
        + line(QStringLiteral("Staging Directory"), staging) + line("Mode of Operation", "ondemand")
        + line("Polling Interval In Minutes", "30") + line("Force Deploy", "No") + line("Optional Components", "")
        + line("EnableKeloQueuedUpdates", "true") + line("User Action Needed", "Wait for the queued update to start.")
        + line("Kelo Security Mode", "Production");
    EXPECT_EQ(console(), expected);
    EXPECT_TRUE(log->has(QStringLiteral("Tolvane Mode : Fetch Kelo task queue directly")));
}

TEST_F(StatusReportTest, CurrentOperationFromTheFirstEntry)
{
    writeDakRegistry(kDakRegistry);
    struct Case
    {
        const char* what;
        QByteArray settings;
        const char* expected; // null: no line
    } cases[] = {
        {"last three arguments", R"(, "RequestStatus": "Installing", "AdditionalMessageIDs": [
            {"MessageID": "DAK.1.ComponentDeploymentInProgress", "MessageArgs": ["x", "nic.vib", "2", "5"]}])",
         "Deploying nic.vib (2 of 5)."},
        {"own id", R"(, "RequestStatus": "Staging", "AdditionalMessageIDs": [
            {"MessageID": "KAV.2.4.0.StageComponent", "MessageArgs": ["a.zip,b.zip"]}])",
         "Staging the components a.zip,b.zip."},
        {"own id without arguments", R"(, "RequestStatus": "Activating", "AdditionalMessageIDs": [
            {"MessageID": "KAV.2.4.0.StageComponent"}])",
         "Staging the components %1."},
        {"success", R"(, "RequestStatus": "Installing", "AdditionalMessageIDs": [{"MessageID": "KAV.2.4.0.Success"}])",
         nullptr},
        {"state in other case", R"(, "RequestStatus": "installing", "AdditionalMessageIDs": [
            {"MessageID": "KAV.2.4.0.StageComponent"}])",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records("", c.settings));
        const QString text = console();
        EXPECT_EQ(text.contains(QStringLiteral("Current Operation Status")), c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(valueOf(text, "Current Operation Status"), QString::fromUtf8(c.expected));
        }
    }
}

TEST_F(StatusReportTest, InventoryChoiceByRequestState)
{
    struct Case
    {
        const char* state;
        QByteArray ids;
        int format; // -1 none
    } cases[] = {
        {"staged", "[]", 0},
        {"INSTALLING", "[]", 0},
        {"Scheduled", R"([{"MessageID": "KAV.2.4.0.StageComponent"}])", 0},
        {"Scheduled", R"([{"MessageID": "kav.2.4.0.retrystageatscheduletime"}])", -1},
        {"Scheduled", R"([{"MessageID": "RetryStageAtScheduleTime"}])", 0},
        // Words of the manager's that the table does not list.
        {"Uninitialized", "[]", 1},
        {"NotFound", "[]", 1},
        {"activated", "[]", 1},
        {"InstallFailed", "[]", 1},
        {"Idle", "[]", -1},
        {"stagefailed", "[]", -1},
        {"Pending", "[]", -1},
        {"Staging", "[]", -1},
        {"ScheduleFailed", "[]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.ids.toStdString());
        seed(records("", QByteArray(R"(, "RequestStatus": ")") + c.state + R"(", "AdditionalMessageIDs": )" + c.ids,
                     R"(, "systeminventory": {"NodeStatus": "Success", "ComponentCount": 0})"));
        const QString text = console();
        EXPECT_EQ(text.contains(QStringLiteral("[ INVENTORY REPORT ]")), c.format >= 0);
        EXPECT_EQ(text.contains(QStringLiteral("NodeStatus")), c.format == 1);
    }
}

TEST_F(StatusReportTest, InventoryReadAndCountsDecide)
{
    // A record without any of the members the report reads.
    seed(records("", "", R"(, "systeminventory": {"@odata.id": "/redfish/v1/systems/1/norvkav/systeminventory/"})"));
    {
        CNorvToolsReport report(view(), adapter(), QString(), false);
        for (auto format : {CNorvToolsReport::STAGING_RESULTS, CNorvToolsReport::DEPLOYMENT_RESULTS}) {
            log->clear();
            EXPECT_FALSE(report.readInventoryReport(format));
            EXPECT_EQ(log->text().count(QStringLiteral("does not exist in SystemInventory namespace")),
                      format == CNorvToolsReport::STAGING_RESULTS ? 4 : 6);
        }
    }
    // Counts, not list lengths, decide; count 0 leaves the failed-dependency list unprinted.
    struct Case
    {
        const char* what;
        QByteArray inventory;
        bool software, firmware, failed;
    } cases[] = {
        {"software count 0", R"({"ComponentCount": 2, "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 1,
            "ComponentInventory": [{"ComponentType": "software"}, {"ComponentType": "Firmware"}]})",
         false, true, false},
        {"firmware count without firmware", R"({"ComponentCount": 1, "SoftwareAndDriverComponentCount": 1,
            "FirmwareComponentCount": 1, "ComponentInventory": [{"ComponentType": "DRIVER"}]})",
         true, true, false},
        {"count 0 with failed dependencies", R"({"ComponentCount": 0, "HasFailedDependencies": true,
            "FailedDependencyComponents": [{"ComponentFileName": "a"}]})",
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records("", R"(, "RequestStatus": "Staged")", R"(, "systeminventory": )" + c.inventory));
        const QString text = console();
        EXPECT_TRUE(text.contains(QStringLiteral("[ INVENTORY REPORT ]")));
        EXPECT_EQ(text.contains(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS")), c.software);
        EXPECT_EQ(text.contains(QStringLiteral("FIRMWARE COMPONENTS")), c.firmware);
        EXPECT_EQ(text.contains(QStringLiteral("FAILED DEPENDENCY")), c.failed);
    }
}

TEST_F(StatusReportTest, ReportFileInAMissingFolderWritesNothing)
{
    seed(records("", ""));
    const QString path = root.path(QStringLiteral("/nowhere/kav_deploy_results.txt"));
    shelltest::StdoutCapture out;
    {
        CNorvToolsReport report(view(), adapter(), path, true);
        report.printResults(false);
    }
    EXPECT_EQ(out.text(), QString());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(log->text().count(QStringLiteral("Failed to open %1 for writing").arg(path)), 1);
}

// The schedule rows behind a running agent service: the mode, the requestor
// and a running update manager decide.
TEST_F(StatusReportTest, ScheduleRowsWithTheServiceRunning)
{
    ASSERT_TRUE(kavtest::service::layFakeService(root));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run")));
    struct Service : QProcess
    {
        ~Service() override
        {
            kill();
            waitForFinished(5000);
        }
    } serviceProcess;
    serviceProcess.start(root.path(QStringLiteral("/opt/kav/bin/kav")), {QStringLiteral("/svc")});
    ASSERT_TRUE(serviceProcess.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(kavtest::waitFor([] { return CGlobal::isNORVKAVServiceRunning(); }, kavtest::kEventBoundMs));

    const char* dak = R"(, "AdditionalMessageIDs": [{"MessageID": "DakRunningInstanceFound"}])";
    struct Case
    {
        const char* what;
        QByteArray own, settings;
        const char* expected;
    } cases[] = {
        {"manager, ondemand", R"(, "OperationRequestor": "NorvCyndra")", "",
         "Current mode is not supported for schedule, please make sure that mode is changed to AutoDeployReboot before "
         "schedule time."},
        {"administrator, autostage", R"(, "Mode": "autostage")", "",
         "Current mode is not supported for schedule, please make sure that mode is changed to "
         "AutoDeploy/AutoDeployReboot before schedule time."},
        {"autodeploy, update manager running", R"(, "Mode": "AutoDeploy")", dak,
         "An instance of DAK is found to be running. Stage/Deploy operation cannot be performed when DAK is running."},
        {"autodeployreboot", R"(, "Mode": "autodeployreboot")", "", "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(records(c.own, QByteArray(R"(, "RequestStatus": "Scheduled", "Schedule": {"DateTime": ")")
                                + utcIn(3600).toUtf8() + R"(", "ScheduleStatus": "Waiting"})" + c.settings,
                     R"(, "serversettings": {"ApplianceUri": "", "InstallType": ""})"));
        EXPECT_EQ(valueOf(console(), "User Action Needed"), QString::fromUtf8(c.expected));
    }
}
