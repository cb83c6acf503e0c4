// The on-demand road in-process: command line x update mode x recovery
// marker x service state -> result, which executor the factory built (the
// queued or the regular form) or that none was built, and the road's own
// messages; the factory's "Object creation" line shows which command it built.
#include <gtest/gtest.h>

#include <stdexcept>

#include "roadfixture.h"

namespace {

using shelltest::LiveProcess;
using shelltest::recordsForMode;

// What /var/run/kavd.pid says: no file, the id of a running process, or the id of one that has
// ended. Only the running one, together with the marker, makes the road refuse a command as busy.
enum Service { NoPidFile, ServiceAlive, ServiceEnded };

// One row of the table: the state to lay out, the command line to run in it, and what must come
// back as result, console output and log text.
struct RoadCase
{
    const char* what;
    QStringList words;
    // The update mode that the seeded records lead to, as the log reports it. In the rows below 81
    // is an empty queue, 82 the regular mode, 83 an item pending, 84 an update awaiting reboot, 85
    // an item in progress and 86 only other items.
    int mode;
    bool marker;
    Service service;
    int result;
    QString console; // contained in the console output ("" = not checked)
    QStringList logged;
    // Mostly used to prove that a step was skipped: kBuilt here means that no executor was made,
    // kModeLine that the mode check did not run.
    QStringList notLogged;
};

const QString kRefused = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use kav /help to get available commands and syntax.");
// The log writer wraps at 100 characters: its start is enough.
const QString kRefusedLogged = QStringLiteral("Command or parameter(s) is invalid or out-of-range.");
const QString kBusy = QStringLiteral("KAV initialization is in progress, please retry the command later.");
// Stops before the number, so that its absence rules out a detection of any mode.
const QString kModeLine = QStringLiteral("Mode of update is detected as ");
// The command's number follows this text: kBuilt + "4" is the deploy, kBuilt + "3" the stage,
// kBuilt + "2" the status. Without a number it stands for any command.
const QString kBuilt = QStringLiteral("Object creation successfull, executing the command ");
const QString kMarkerRemoved = QStringLiteral("Recovery file successfully deleted after initialisation");

class RoadTest : public shelltest::RoadFixture
{ };

TEST_F(RoadTest, CommandByUpdateModeMarkerAndService)
{
    // The queued deploy's own gate: the seeded request is not staged yet.
    const QString queuedGate = QStringLiteral("not starting deployment until staged or installing or scheduled state");
    // Two rows to read the table by: -deploy in mode 82 ends with 27 before an executor is built,
    // so kBuilt must be absent. In mode 83 the queued deploy is built (number 4) and its own gate
    // then ends it with 14, as the seeded request is not staged.
    const RoadCase cases[] = {
        // Deployment commands by update mode.
        {"deploy, regular mode: skipped", {"-deploy"}, 82, false, NoPidFile, 27, "Firmware update request is not supported",
         {"Mode of update is detected as 82.", "A legacy update is initiated on a VMWare system. Skipping the request"},
         {kBuilt, "Recover Successful"}},
        {"deploy, queue empty: nothing to do", {"-deploy"}, 81, false, NoPidFile, 27, "No action needed, firmware deployment request and Kelo task queue both are empty.",
         {"Mode of update is detected as 81."}, {kBuilt}},
        {"deployreboot, regular mode: skipped", {"-deployreboot"}, 82, false, NoPidFile, 27, "Firmware update request is not supported", {}, {kBuilt}},
        {"stage, queue empty", {"-stage"}, 81, false, NoPidFile, 27, "", {}, {kBuilt}},
        {"deploy, item pending: the queued deploy", {"-deploy"}, 83, false, NoPidFile, 14, queuedGate,
         {"Mode of update is detected as 83.", "Recover Successful", kBuilt + "4"}, {}},
        {"deploy, update awaiting reboot: queued", {"-deploy"}, 84, false, NoPidFile, 14, queuedGate,
         {"Mode of update is detected as 84."}, {}},
        {"deployreboot, item in progress: queued", {"-deployreboot"}, 85, false, NoPidFile, 14, queuedGate,
         {"Mode of update is detected as 85."}, {}},
        {"deploy, only other items: queued", {"-deploy"}, 86, false, NoPidFile, 14, queuedGate,
         {"Mode of update is detected as 86."}, {}},
        {"stage, item pending: the queued mode stages nothing", {"-stage"}, 83, false, NoPidFile, 1, "Kelo queued updates mode is enabled, staging operation is not required", {kBuilt + "3"}, {}},
        // Other commands by update mode.
        {"status, regular mode: the report", {"-status"}, 82, false, NoPidFile, 0, "", {kBuilt + "2"}, {}},
        {"status, queue empty: queued flag but not the queued status", {"-status"}, 81, false, NoPidFile, 0,
         "", {kBuilt + "2"}, {}},
        {"register skips the mode check", {"-register"}, 83, false, NoPidFile, 1, "Registration failed",
         {"Recover Successful"}, {kModeLine}},
        {"deregister skips the mode check", {"-deregister"}, 82, false, NoPidFile, 0, "Service deregistration successful", {}, {kModeLine}},
        // The recovery marker and the service.
        {"marker, service alive: refused", {"-deploy"}, 83, true, ServiceAlive, 1, kBusy, {kBusy},
         {kModeLine, kBuilt}},
        {"marker, service alive: status refused", {"-status"}, 82, true, ServiceAlive, 1, kBusy, {}, {kBuilt}},
        {"marker, pid file of an ended service: recovery runs, then the command", {"-status"}, 82, true, ServiceEnded,
         0, "", {"Performing recovery of initialisation", kMarkerRemoved, kBuilt + "2"}, {kBusy}},
        // The recovery's provider registration writes the initial records,
        // which hold no request: nothing to deploy.
        {"marker, no service: recovery runs, then the command", {"-deploy"}, 83, true, NoPidFile, 27, "",
         {"In CNORVTOOLSApplication::recoverInitialisation()", "KELO registration successful", kMarkerRemoved},
         {kBusy}},
        {"no marker, service alive: runs", {"-status"}, 82, false, ServiceAlive, 0, "", {kBuilt + "2"}, {kBusy}},
        {"marker, service alive: version runs", {"-version"}, 83, true, ServiceAlive, 0, "version 2.4.0.0",
         {kBuilt + "15"}, {kBusy, kModeLine}},
        {"marker, service alive: deploy finish runs", {"-deployfinish"}, 83, true, ServiceAlive, 0, "",
         {kBuilt + "16", kMarkerRemoved}, {kBusy, kModeLine}},
        {"marker, service alive: clearing credentials runs (none stored)", {"-clearkelocreds"}, 83, true,
         ServiceAlive, 1, "Unable to remove Kelo credentials from database.", {kBuilt + "26"}, {kBusy}},
        {"marker, service alive: offline high-security deploy skips every check", {"-deploy", "offlinehighsecurity"},
         83, true, ServiceAlive, 1, "", {"This command is not supported; it is supported only in offline mode"},
         {kBusy, kModeLine}},
        {"marker, service alive: server-settings status skips every check", {"-status", "SERVERSETTINGS"}, 83, true,
         ServiceAlive, 1, "", {kBuilt + "2", "Unable to read InstallState"}, {kBusy, kModeLine}},
        // Argument cleaning.
        {"--silent is dropped", {"-status", "--silent"}, 82, false, NoPidFile, 0, "", {kBuilt + "2"}, {}},
        {"--silent in capitals stays and is refused", {"-status", "--SILENT"}, 82, false, NoPidFile, 1, kRefused,
         {kRefusedLogged}, {kBuilt}},
        {"--silent alone", {"--silent"}, 82, false, NoPidFile, 1, kRefused, {}, {kBuilt}},
        {"no command", {}, 82, false, NoPidFile, 1, kRefused, {}, {kBuilt}},
        {"-installer is dropped and logged", {"-installer", "-status", "-installer"}, 82, false, NoPidFile, 0,
         "", {"Detected Installer parameter, truncating it to -status", kBuilt + "2"}, {}},
        {"-installer in capitals is logged but stays", {"-status", "-INSTALLER"}, 82, false, NoPidFile, 1, kRefused, {"Detected Installer parameter, truncating it to -status -INSTALLER"}, {}},
    };
    // Records, marker, pid file and log start are set anew for each row, so rows can be added or
    // moved without regard to their neighbours.
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        seed(recordsForMode(c.mode));
        const QString marker = QStringLiteral("/usr/local/kav/kav_recovery.dat");
        // An earlier row may have left its marker behind, for instance one that was refused as
        // busy.
        QFile::remove(m_root.path(marker));
        if (c.marker) {
            ASSERT_TRUE(m_root.writeFile(marker, "interrupted"));
        }
        shelltest::LiveService service(m_root);
        // Cleared once the live service stands, so that the row alone decides whether a pid file
        // exists when the command runs.
        QFile::remove(m_root.path(QStringLiteral("/var/run/kavd.pid")));
        if (c.service != NoPidFile) {
            // With the marker present, -status is refused with 1 for the live id, while for the
            // ended id the recovery runs first and the report follows with 0. A pid file alone
            // therefore does not count as a running service.
            const qint64 pid = c.service == ServiceAlive ? service.pid() : LiveProcess::endedPid();
            ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/run/kavd.pid"), QByteArray::number(pid)));
        }
        // Taken before the application is set up, so that lines logged during its setup count for
        // this row too.
        const qint64 logStart = allLogs().size();

        CNORVTOOLSApplication& application = app(c.words);
        // Starts after the setup, so the console text holds only what executeOnDemandMode prints.
        shelltest::StdoutCapture capture;
        const int result = application.executeOnDemandMode();
        const QString console = capture.text();
        const QString log = allLogs().mid(static_cast<int>(logStart));

        EXPECT_EQ(result, c.result);
        if (!c.console.isEmpty()) {
            EXPECT_TRUE(console.contains(c.console)) << console.toStdString();
        }
        for (const QString& text : c.logged)
            EXPECT_TRUE(log.contains(text)) << text.toStdString();
        for (const QString& text : c.notLogged)
            EXPECT_FALSE(log.contains(text)) << text.toStdString();
        // Expected for every row, also for refused commands and an empty command line: the road
        // logs its start before it decides anything.
        EXPECT_TRUE(log.contains(QStringLiteral("Executing OnDemand mode command")));
    }
}

// With a queue item pending the status command is the queued mode's: the
// status block and the inventory report, exit status 0.
TEST_F(RoadTest, PendingItemGivesTheQueuedStatus)
{
    // The two extra texts start with a comma because they are added as further members to JSON
    // objects that already have some.
    seed(recordsForMode(83, R"(, "StagingDirectory": "/var/tmp/kav/stagingdirectory", "Verify": "noVerify")",
                        R"(, "UriBaselineVersion": "", "DirectDeploy": false, "AdditionalMessageIDs": [])"));
    const qint64 logStart = allLogs().size();
    CNORVTOOLSApplication& application = app({QStringLiteral("-status")});
    shelltest::StdoutCapture capture;
    EXPECT_EQ(application.executeOnDemandMode(), 0);
    const QString console = capture.text();
    EXPECT_TRUE(console.contains(QStringLiteral("To get the Kelo Queued Update Deploy status, refer the Inventory Report")))
        << console.toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("[ INVENTORY REPORT ]")));
    // The regular status in the table has the same number 2, so this line does not tell the two
    // forms apart; the console texts above do.
    EXPECT_TRUE(allLogs().mid(static_cast<int>(logStart)).contains(kBuilt + QStringLiteral("2")));
}

// A records-view read that fails is not caught by the road: it reaches the
// program entry, which reports it.
TEST_F(RoadTest, MissingQueuedSwitchLeavesTheRoad)
{
    // The settings leave out EnableKeloQueuedUpdates, the switch whose reading has to fail.
    seed(R"({"norvkav": {"@odata.type": "#NorvKav.v2_4_0", "OperationRequestor": "x"},
             "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "UriBaseline": "None"}})");
    CNORVTOOLSApplication& application = app({QStringLiteral("-status")});
    // The exception has to come out of the call itself. Turning it into a result inside the road
    // would break this test, even if the result were an error.
    EXPECT_THROW(application.executeOnDemandMode(), std::runtime_error);
}

// In mode 83 with the host's administrator as requestor the non-queued
// request fields are reset before the queued command is built; with another
// requestor they are not.
TEST_F(RoadTest, AdministratorRequestorClearsTheRegularRequest)
{
    // The spelling in small letters shows that the requestor is compared without regard to case.
    // The last name is the one recordsForMode writes itself, so its replacement changes nothing.
    for (const char* requestor : {"OS Administrator", "os administrator", "Kelo Vorlane Pack"}) {
        SCOPED_TRACE(requestor);
        QByteArray json = recordsForMode(83);
        // QByteArray::replace does nothing when the text is not found, so these patterns must
        // match the output of recordsForMode to the blank. A change of layout there would leave
        // the default values in place.
        json.replace("\"OperationRequestor\": \"Kelo Vorlane Pack\"", QByteArray("\"OperationRequestor\": \"") + requestor + "\"");
        // None and an empty version are what the reset writes, so both fields need other values
        // beforehand for the reset to be seen.
        json.replace("\"UriBaseline\": \"None\"", "\"UriBaseline\": \"http://depot/b.iso\"");
        json.replace("\"UriBaselineVersion\": \"\"", "\"UriBaselineVersion\": \"1.0\"");
        seed(json);
        CNORVTOOLSApplication& application = app({QStringLiteral("-deploy")});
        shelltest::StdoutCapture capture;
        // The result is left aside, as the deploy may well end at its gate; only the records it
        // leaves behind are compared.
        application.executeOnDemandMode();
        const QJsonObject settings = m_controller->record(QStringLiteral("settings"));
        // Gives true for the first two requestors and false for the third, which must keep its
        // address and version 1.0.
        const bool administrator = QByteArray(requestor).toLower() == "os administrator";
        EXPECT_EQ(settings.value(QStringLiteral("UriBaseline")).toString(),
                  administrator ? QStringLiteral("None") : QStringLiteral("http://depot/b.iso"));
        EXPECT_EQ(settings.value(QStringLiteral("UriBaselineVersion")).toString(),
                  administrator ? QString() : QStringLiteral("1.0"));
    }
}

} // namespace
