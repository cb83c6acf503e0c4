// The stage command's gate, its outcome writer (checked in the Settings
// record as the controller holds it) and the recognition of the agent's own
// package.
#include "stagingfixture.h"

namespace {

using stagingtest::StagingTest;

class StageGateTest : public StagingTest
{
protected:
    void runningDak() const
    {
        fakes.answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n   4242 ?        00:00:03 dak_service_x64\n");
    }
    // A failed-dependency record as the stage run gives it.
    static HSharedPtr failedComponent(const char* fileName)
    {
        HSharedPtr record(new CHIntent());
        record->amm(QStringLiteral("ComponentFileName"), QLatin1String(fileName));
        return record;
    }
};

TEST_F(StageGateTest, GateOnModeStateAndARunningUpdateManager)
{
    struct Row {
        bool offlineEnvironment;
        const char* mode;
        const char* state;
        bool dakRunning;
        const char* printed; // empty: allowed
    };
    const Row rows[] = {
        {false, "Online", "Pending", false, ""},
        {false, "Online", "staged", false, ""},
        {false, "Online", "SCHEDULED", false, ""},
        {false, "offline", "Pending", false,
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
        {true, "OFFLINE", "Pending", false, ""},
        {true, "Online", "Pending", false,
         "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {false, "Online", "Idle", false, "Current deploy status is Idle. Staging not allowed"},
        {false, "Online", "Staging", false, "Current deploy status is Staging. Staging not allowed"},
        {false, "Online", "Installing", false, "Current deploy status is Installing. Staging not allowed"},
        {false, "Online", "Pending", true, "An instance of DAK is already running. Staging not allowed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.state + (row.offlineEnvironment ? " offline env" : "")
                     + (row.dakRunning ? " dak running" : ""));
        seed(QByteArray(), QByteArray(), QStringLiteral("/var/tmp/kav/stagingdirectory"), QLatin1String(row.state));
        // OperationMode is the seed's "Online" unless the row says otherwise.
        ASSERT_TRUE(seedAll(seededRecords().replace("\"OperationMode\": \"Online\"",
                                                "\"OperationMode\": \"" + QByteArray(row.mode) + "\"")));
        if (row.dakRunning)
            runningDak();
        else
            fakes.forget(QStringLiteral("ps"));
        const QByteArray before = storedRecords();
        CStageCommandExecutor& executor = stage(row.offlineEnvironment);
        log.clear();
        shelltest::StdoutCapture out;
        const bool allowed = executor.isCommandAllowed();
        const QString printed = out.text();
        EXPECT_EQ(allowed, *row.printed == '\0');
        EXPECT_EQ(printed, *row.printed ? QLatin1String(row.printed) + QLatin1Char('\n') : QString());
        EXPECT_EQ(log.has(QStringLiteral("Stage Command, Mode is recognised as Offline")), row.offlineEnvironment && allowed);
        EXPECT_EQ(storedRecords(), before) << "no record changed";
    }
}

TEST_F(StageGateTest, OutcomesAsTheSettingsRecordHoldsThem)
{
    const QStringList noArgs;
    const QStringList diskArgs{QStringLiteral("/var/tmp/kav/stagingdirectory"), QStringLiteral("5294967296")};
    struct Row {
        const char* what;
        int scheduleState;        // 1: none; 4, 6: waiting; 7: in progress
        const char* option;       // "Schedule"."ScheduleOptions", null: no "Schedule"
        bool failedDependencies;
        const char* state;
        RetCode code;
        RetCode additional;
        QStringList arguments;
        const char* dakId;
        const char* writtenState;
        const char* messageId;
        QStringList ids;
    };
    const Row rows[] = {
        {"no schedule, no additional message", 1, nullptr, false, "Staged", RC_Success, RC_NoAdditionalMessage, noArgs,
         "", "Staged", "Success", {}},
        {"no schedule, 37 with 38", 1, nullptr, false, "StageFailed", RC_InsufficientDiskSpace,
         RC_InsufficientDiskSpaceDetail, diskArgs, "", "StageFailed", "InsufficientDiskSpace",
         {QStringLiteral("KAV.2.4.0.InsufficientDiskSpaceDetail[/var/tmp/kav/stagingdirectory|5294967296]")}},
        {"waiting, retry option: 70 first with an empty list, then 38", 4, "StageImmediatelyAndRetryAtDeployTime",
         false, "StageFailed", RC_InsufficientDiskSpace, RC_InsufficientDiskSpaceDetail, diskArgs, "", "Scheduled",
         "InsufficientDiskSpace",
         {QStringLiteral("KAV.2.4.0.RetryStageAtScheduleTime"),
          QStringLiteral("KAV.2.4.0.InsufficientDiskSpaceDetail[/var/tmp/kav/stagingdirectory|5294967296]")}},
        {"waiting, option empty counts as retry, no additional code", 6, "", false, "stagefailed", RC_FileCopyError,
         RC_NoAdditionalMessage, noArgs, "", "Scheduled", "FileCopyError",
         {QStringLiteral("KAV.2.4.0.RetryStageAtScheduleTime")}},
        {"waiting, another option: only the state changes", 6, "StageAlongWithDeploy", false, "StageFailed",
         RC_FileCopyError, RC_NoAdditionalMessage, noArgs, "", "Scheduled", "FileCopyError", {}},
        {"waiting: Activated keeps its state", 6, "StageImmediatelyAndRetryAtDeployTime", false, "Activated",
         RC_Success, RC_NoAdditionalMessage, noArgs, "", "Activated", "Success", {}},
        {"in progress: not waiting", 7, "StageImmediatelyAndRetryAtDeployTime", false, "StageFailed",
         RC_FileCopyError, RC_NoAdditionalMessage, noArgs, "", "StageFailed", "FileCopyError", {}},
        {"failed dependencies: 108 with the names joined by commas, then the additional code", 1, nullptr, true, "StageFailed",
         RC_FileCopyError, RC_InsufficientDiskSpaceDetail, diskArgs, "", "StageFailed", "FileCopyError",
         {QStringLiteral("KAV.2.4.0.FailedDependencyComponent[nic.rpm,bios.scexe]"),
          QStringLiteral("KAV.2.4.0.InsufficientDiskSpaceDetail[/var/tmp/kav/stagingdirectory|5294967296]")}},
        {"failed dependencies, waiting: Scheduled and no 108", 4, "StageImmediatelyAndRetryAtDeployTime", true,
         "StageFailed", RC_FileCopyError, RC_NoAdditionalMessage, noArgs, "", "Scheduled", "FileCopyError",
         {QStringLiteral("KAV.2.4.0.RetryStageAtScheduleTime")}},
        {"failed dependencies on another state", 1, nullptr, true, "Staged", RC_Success, RC_NoAdditionalMessage,
         noArgs, "", "Staged", "Success", {}},
        {"the update manager's own id first", 1, nullptr, false, "StageFailed", RC_FileCopyError,
         RC_InsufficientDiskSpaceDetail, diskArgs, "DAK.1.0.ComponentDownloadFailed", "StageFailed", "FileCopyError",
         {QStringLiteral("DAK.1.0.ComponentDownloadFailed"),
          QStringLiteral("KAV.2.4.0.InsufficientDiskSpaceDetail[/var/tmp/kav/stagingdirectory|5294967296]")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seed(row.option ? QByteArray(", \"Schedule\": {\"ScheduleOptions\": \"") + row.option + "\"}" : QByteArray());
        CStageCommandExecutor& executor = stage();
        view().getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
        view().setScheduleState(row.scheduleState);
        if (row.failedDependencies)
            executor.setFailedDependencies(true, {failedComponent("nic.rpm"), failedComponent("bios.scexe")});
        shelltest::StdoutCapture out;
        const RetCode rc = executor.updateRequestStatus(QLatin1String(row.state), QStringLiteral("The outcome.  Here"),
                                                        row.code, false, row.additional, row.arguments,
                                                        QLatin1String(row.dakId));
        EXPECT_EQ(rc, row.code);
        EXPECT_EQ(out.text(), QStringLiteral("The outcome. Here\n"));
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.writtenState));
        EXPECT_EQ(settings("MessageID"), QLatin1String(row.messageId));
        EXPECT_EQ(additional(), row.ids);
    }
}

TEST_F(StageGateTest, AFailedWriteAnswersItsCodeAndPrintsNothing)
{
    CStageCommandExecutor& executor = stage();
    ASSERT_EQ(view().getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")), QStringLiteral("Pending"));
    breakRecordsFile();
    shelltest::StdoutCapture out;
    // The controller's refusal (401) as the transport answers it.
    EXPECT_EQ(executor.updateRequestStatus(QStringLiteral("StageFailed"), QStringLiteral("not shown"),
                                           RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString()),
              static_cast<RetCode>(21));
    EXPECT_EQ(out.text(), QString());
    EXPECT_TRUE(log.has(QStringLiteral("Failed to set state & message")));
}

TEST_F(StageGateTest, VersionsAboveTheAgentsOwn)
{
    struct Row { const char* version; bool higher; };
    const Row rows[] = {{"2.4.0", false}, {"2.4", false},  {"2.4.0-99", false}, {"2.4.1", true},  {"2.4.1-3", true},
                        {"2.5", true},    {"2.10.0", true}, {"3", true},         {"1.9.9", false}, {"", false},
                        {"x.y.z", false}, {"2.3.9", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(CStageCommandExecutor::isHigherVersion(QLatin1String(row.version)), row.higher);
    }
    log.clear();
    CStageCommandExecutor::isHigherVersion(QStringLiteral("2.10.7-5"));
    EXPECT_TRUE(log.has(QStringLiteral("major = 2 minor=10 submajor=7")));
}

TEST_F(StageGateTest, TheAgentsOwnPackage)
{
    struct Row { const char* name; bool agent; bool allowed; };
    const Row rows[] = {
        {"KAV-2.5.0-7.linux.x86_64.rpm", true, true},
        {"kav-2.4.0-1.linux.x86_64.rpm", true, false},    // same version, no rewrite asked
        {"kav-2.3.0-1.linux.x86_64.rpm", true, false},
        {"norvkav-3.0.0-1.linux.x86_64.rpm", true, true},
        {"kav-2.3.0-1.linux.kav-9.9.9.rpm", true, false}, // the version ends at a second "kav-"
        {"mykavtool.rpm", true, false},                   // no "kav-": version 0
        {"firmware-nic-5.1.0-1.x86_64.rpm", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool flagBefore : {false, true}) {
            bool agent = flagBefore;
            log.clear();
            EXPECT_EQ(CStageCommandExecutor::isSelfUpdateAllowed(staging, QLatin1String(row.name), agent), row.allowed);
            EXPECT_EQ(agent, row.agent || flagBefore);
            EXPECT_EQ(log.has(QStringLiteral("Available KAV component is %1").arg(QString(QLatin1String(row.name)).toLower())),
                      row.allowed);
        }
    }

    auto component = [](const char* fileName) {
        HSharedPtr record(new CHIntent());
        if (fileName)
            record->amm(QStringLiteral("filename"), QLatin1String(fileName));
        record->amm(QStringLiteral("name"), QStringLiteral("x"));
        return record;
    };
    struct Search { const char* what; HIntentList records; bool answer; const char* found; };
    const Search searches[] = {
        {"stops at the first agent package, even one that may not be installed",
         {component(nullptr), component(""), component("nic.rpm"), component("KavTool.rpm"),
          component("kav-2.5.0-1.linux.x86_64.rpm")},
         false, "KavTool.rpm"},
        {"an installable package, its name as the record holds it",
         {component("nic.rpm"), component("Kav-2.5.0-1.linux.x86_64.rpm")}, true, "Kav-2.5.0-1.linux.x86_64.rpm"},
        {"none", {component("nic.rpm"), HSharedPtr()}, false, "unchanged"},
    };
    for (const Search& s : searches) {
        SCOPED_TRACE(s.what);
        QString found = QStringLiteral("unchanged");
        EXPECT_EQ(CStageCommandExecutor::getSelfUpdateDetails(s.records, staging, found), s.answer);
        EXPECT_EQ(found, QLatin1String(s.found));
    }
}

} // namespace

namespace {

// A refused Staging write ends the stage before the staging directory is
// emptied: the files of an earlier stage stay with the request they belong to.
TEST_F(StageGateTest, ARefusedStagingWriteLeavesTheStagedFiles)
{
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/staged.rpm"), "earlier stage\n"));
    seed(R"(, "UriBaseline": "https://images.example/b.iso", "StageRetryCount": 0, "StageRetryDelay": 1, "SaveLogs": false)", QByteArray(),
         QStringLiteral("/var/tmp/kav/stagingdirectory"), QStringLiteral("Staged"));
    CRISInterface& v = newView();
    QSharedPointer<CCommandExecutor> clear(new CClearStagingDirectoryCommandExecutor(false, true, v, true, true));
    CStageCommandExecutor executor(false, true, adapter(), v, clear, QSharedPointer<CSecurityUtility>(), false, false);
    ASSERT_TRUE(executor.isCommandAllowed());
    breakRecordsFile();
    shelltest::StdoutCapture out;
    EXPECT_NE(executor.execute(), RC_NoError);
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("/staged.rpm")));
    EXPECT_FALSE(log.has(QStringLiteral("Cleared Staging directory")));
    EXPECT_FALSE(out.text().contains(QStringLiteral("Staging in progress")));
}

} // namespace
