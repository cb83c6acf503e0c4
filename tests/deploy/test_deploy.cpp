// The deploy command against the fake update manager: its outcome table
// (node code, failed components, offline, deploy-with-reboot, verification)
// with the states written in order, the result, the boot time, the results
// file and which helpers ran; the gate and the failure roads before the run.
#include "dakfixture.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "installcommandexecutor.h"
#include "rebootcommandexecutor.h"
#include "securityutility.h"
#include "stagingdirectory.h"

namespace {

using daktest::CountingExecutor;
using daktest::DakTest;

const QByteArray kRecords = R"({
  "norvkav": {"OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
              "IsSelfUpdate": false, "SelfUpdateStatus": "None", "KAVCompName": "kav.vib", "Mode": "ondemand",
              "Verify": "autoVerify", "LastBootUptime": "", "PollingIntervalInMinutes": 60},
  "settings": {"RequestStatus": "@STATE", "OperationMode": "@MODE", "MessageID": "", "DirectDeploy": false,
               "UriBaseline": "None", "UriBaselineVersion": "B1", "SaveLogs": false, "IgnoreWarnings": false,
               "TpmByPassFlag": false, "WaitTimeInSeconds": 0, "EnableKeloQueuedUpdates": false,
               "RebootOptions": {"Action": "Always", "DelaySeconds": 60, "RebootMessage": "deploy"}},
  "systeminventory": {"HasFailedDependencies": false, "FirmwareComponentCount": 1,
                      "SoftwareAndDriverComponentCount": 0,
                      "ComponentInventory": [{"ComponentFileName": "a.zip", "DeploymentResult": ""},
                                             {"ComponentFileName": "b.zip", "DeploymentResult": ""}]}
})";

QByteArray installDetails(int node, bool bFails)
{
    auto one = [](const char* name, bool ok, const char* word) {
        return QByteArray("<Component><ComponentName>") + name + "</ComponentName><InstalledVersion>2</InstalledVersion>"
            "<IsComponentSuccess>" + (ok ? "true" : "false") + "</IsComponentSuccess><ComponentReturnCode>" + word
            + "</ComponentReturnCode></Component>";
    };
    return "<InstallDetails><NodeReturnCode>" + QByteArray::number(node) + "</NodeReturnCode><ComponentResults>"
        + one("a.zip", true, node == 1 ? "SuccessRebootRequired" : "Success")
        + one("b.zip", !bFails, bFails ? "Failed" : "Success") + "</ComponentResults></InstallDetails>";
}

// The registry's message id of a code, with its prefix and without.
QByteArray messageIdOf(RetCode code)
{
    QString id;
    CGlobal::getRedfishMessageID(code, id);
    return id.toUtf8();
}
QString bareMessageIdOf(RetCode code)
{
    return QString::fromUtf8(messageIdOf(code)).section(QLatin1Char('.'), -1);
}

// A signature check of the agent's own package with a fixed answer.
class FixedSecurity : public CSecurityUtility
{
public:
    explicit FixedSecurity(int answer) : m_answer(answer) { }
    int verifyComponents(QString) override { return m_answer; }
    int verifyComponent(QString) override { return m_answer; }
    int verifyNORVDAKFiles(QString) override { return m_answer; }
    int importKnownComponentKeys() override { return m_answer; }
    int checkComponentForKnownKey(QString) override { return m_answer; }

private:
    int m_answer;
};

class DeployTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        CGlobal::g_isRyn10orHigher = false;
        m_oldEngine = CGlobal::g_engineTmpDir.path();
        CGlobal::g_engineTmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
        stageDak(true);
        ASSERT_TRUE(cryptotest::writeAll(dakDir + QStringLiteral("/a.zip"), "a"));
        ASSERT_TRUE(cryptotest::writeAll(dakDir + QStringLiteral("/b.zip"), "b"));
        ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/boottime"),
                                         QByteArray::number(QDateTime::currentSecsSinceEpoch() - 3600)));
    }
    void TearDown() override
    {
        CStagingDirectory::clearInUse();
        CGlobal::g_engineTmpDir.setPath(m_oldEngine);
        DakTest::TearDown();
    }

    // The records with the state and mode, each further pair replacing a
    // text of the seed.
    void records(const char* state, const char* mode = "Online",
                 const QList<QPair<QByteArray, QByteArray>>& changes = {})
    {
        QByteArray json = kRecords;
        json.replace("@STATE", state).replace("@MODE", mode);
        for (const auto& change : changes) {
            ASSERT_TRUE(json.contains(change.first)) << change.first.constData();
            json.replace(change.first, change.second);
        }
        ASSERT_TRUE(seedAll(json));
        dak();
        log.clear();
    }

    RetCode run(bool deployReboot, bool offline, RetCode verifyResult = RC_Success, RetCode stageResult = RC_Success,
                QSharedPointer<CSecurityUtility> security = QSharedPointer<CSecurityUtility>())
    {
        stage.reset(new CountingExecutor(view(), stageResult));
        registerService.reset(new CountingExecutor(view(), RC_NoError));
        verify.reset(new CountingExecutor(view(), verifyResult));
        QSharedPointer<CCommandExecutor> reboot(new CRebootCommandExecutor(true, true, view(), false, false));
        CInstallCommandExecutor deploy(true, true, view(), restAdapter(), stage, reboot, registerService, verify,
                                       security, deployReboot, offline);
        return deploy.execute();
    }

    QStringList states() const
    {
        QStringList out;
        const QRegularExpression line(QStringLiteral(":: State successfully set to (\\w+)"));
        auto it = line.globalMatch(log.text());
        while (it.hasNext())
            out << it.next().captured(1);
        return out;
    }
    QString stored(const char* ns, const char* name)
    {
        dak();
        return view().getString(QLatin1String(ns), QLatin1String(name));
    }
    int reboots() const
    {
        int n = 0;
        for (const QStringList& call : fakes.calls(QStringLiteral("esxcli")))
            n += call.value(1) == QLatin1String("shutdown");
        return n;
    }

    QSharedPointer<CountingExecutor> stage;
    QSharedPointer<CountingExecutor> registerService;
    QSharedPointer<CountingExecutor> verify;

private:
    QString m_oldEngine;
};

TEST_F(DeployTest, OutcomesGiveStatesResultAndFollowUps)
{
    struct Case
    {
        int node;
        bool bFails;
        bool offline;
        bool deployReboot;
        RetCode verifyResult;
        QStringList states;
        RetCode result;
        bool bootStored;
        bool resultsFile;
        int registers;
        int verifies;
        int reboots;
    };
    const QString I = QStringLiteral("Installing");
    const Case cases[] = {
        {1, false, false, false, RC_Success, {I, "InstalledPendingReboot"}, RC_Success, true, true, 1, 0, 0},
        {1, false, false, true, RC_Success, {I, "InstalledPendingReboot", "Activating"}, RC_Success, true, true, 1, 0, 1},
        {0, false, false, false, RC_Success, {I, "Activating", "Activated"}, RC_Success, false, true, 0, 1, 0},
        {3, false, false, false, RC_ActivationFailedDueToMissingFiles, {I, "Activating", "ActivateFailed"}, RC_ActivationFailed, false, true, 0, 1, 0},
        // A verify result without a message id (its gate's 14, a plain 1) is still the activation's 73.
        {0, false, false, false, RC_NotAllowed, {I, "Activating", "ActivateFailed"}, RC_ActivationFailed, false, true, 0, 1, 0},
        {0, false, false, false, RC_Failure, {I, "Activating", "ActivateFailed"}, RC_ActivationFailed, false, true, 0, 1, 0},
        {0, false, true, false, RC_Success, {I, "Activated"}, RC_NoError, false, false, 0, 0, 0},
        {1, false, true, false, RC_Success, {I, "Activated"}, RC_Success, true, true, 0, 0, 0},
        {253, true, false, false, RC_Success, {I, "InstallFailed"}, RC_DAKDeploymentFailed, false, false, 0, 0, 0},
        {255, true, false, true, RC_Success, {I, "InstallFailed"}, RC_DAKDeploymentFailed, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("node %1 offline %2 reboot %3").arg(c.node).arg(c.offline).arg(c.deployReboot).toStdString());
        records("Staged", c.offline ? "Offline" : "Online");
        fakes.clearCalls(QStringLiteral("esxcli"));
        QFile::remove(CInstallCommandExecutor::deployResultsPath());
        plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(c.node, c.bFails) + "\"}}");
        EXPECT_EQ(run(c.deployReboot, c.offline, c.verifyResult), c.result);
        EXPECT_EQ(states(), c.states);
        EXPECT_EQ(!stored(KavConst::NORVTOOLS_NS, "LastBootUptime").isEmpty(), c.bootStored);
        EXPECT_EQ(QFileInfo::exists(CInstallCommandExecutor::deployResultsPath()), c.resultsFile);
        EXPECT_EQ(registerService->runs, c.registers);
        EXPECT_EQ(verify->runs, c.verifies);
        EXPECT_EQ(stage->runs, 0);
        EXPECT_EQ(reboots(), c.reboots);
        EXPECT_EQ(calls().size(), 1);
        freshRun();
        if (c.states.last() == QLatin1String("ActivateFailed")) {
            EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "MessageID"), bareMessageIdOf(c.verifyResult))
                << "the verify result is the message";
        }

        dak();
        const HIntentList additional =
            view().getHIntentList(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("AdditionalMessageIDs"));
        const QStringList ids = CRISInterface::getAddMsgIDStrList(additional);
        if (c.node == 253) {
            ASSERT_FALSE(ids.isEmpty());
            EXPECT_TRUE(ids.first().endsWith(QLatin1String("ComponentFailedToDeploy"))) << ids.first().toStdString();
            bool ok = false;
            EXPECT_EQ(additional.first()->gsl(QStringLiteral("MessageArgs"), ok), (QStringList {"b.zip"}));
        }
    }
    // The results file holds the status block.
    records("Staged");
    plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(1, false) + "\"}}");
    run(false, false);
    EXPECT_TRUE(kavtest::readFile(CInstallCommandExecutor::deployResultsPath())
                    .contains("Task Status.............................: Bios:N/A; LocalStorage:N/A; Deploy:InstalledPendingReboot"));
}

TEST_F(DeployTest, GateAndRoadsBeforeTheUpdateManager)
{
    // DEPLOY in InstalledPendingReboot is refused; DEPLOYREBOOT only reboots.
    records("InstalledPendingReboot");
    EXPECT_EQ(run(false, false), RC_NotAllowed);
    EXPECT_TRUE(log.has(QStringLiteral("Current deploy status is InstalledPendingReboot. Deployment not allowed")));
    records("InstalledPendingReboot");
    ASSERT_TRUE(seedAll(seededRecords()
                                   .replace("\"LastBootUptime\": \"\"", "\"LastBootUptime\": \"" +
                                            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toUtf8() + "\"")));
    dak();
    EXPECT_EQ(run(true, false), RC_Success);
    EXPECT_EQ(reboots(), 1);
    EXPECT_TRUE(calls().isEmpty());

    // An update manager already running: 49 as the additional message.
    fakes.answer(QStringLiteral("ps"), "  PID TTY TIME CMD\n 4242 ?  00:00:01 dak_service_x64\n");
    records("Staged");
    EXPECT_EQ(run(false, false), RC_DakRunningInstanceFound);
    fakes.forget(QStringLiteral("ps"));

    // A pending request is staged first; a stage answering 0 is a failure.
    records("Pending");
    EXPECT_EQ(run(false, false, RC_Success, RC_NoError), RC_Failure);
    EXPECT_EQ(stage->runs, 1);
    EXPECT_TRUE(log.has(QStringLiteral("Staging failed; could not proceed to deploy")));

    // A staging directory others may write counts as missing: 50 with 51.
    records("Staged");
    ::chmod(QFile::encodeName(dakDir).constData(), 0770);
    EXPECT_EQ(run(false, false), RC_StagingDirectoryValidationFailed);
    EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstallFailed"));
    ::chmod(QFile::encodeName(dakDir).constData(), 0700);

    // A staged component missing: 78, the update manager not run.
    QFile::remove(dakDir + QStringLiteral("/b.zip"));
    records("Staged");
    EXPECT_EQ(run(false, false), RC_InstallFailedDueToMissingFiles);
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(DeployTest, SelfUpdatePackageMustBeAPlainNameOfTheStagingDirectory)
{
    records("Staged");
    QByteArray json = seededRecords();
    json.replace("\"IsSelfUpdate\": false", "\"IsSelfUpdate\": true").replace("\"SelfUpdateStatus\": \"None\"",
                                                                               "\"SelfUpdateStatus\": \"Pending\"");
    json.replace("\"KAVCompName\": \"kav.vib\"", "\"KAVCompName\": \"../../../etc/kav.vib\"");
    ASSERT_TRUE(seedAll(json));
    dak();
    EXPECT_EQ(run(false, false), RC_CompSecurityVerficationFailed);
    EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstallFailed"));
    EXPECT_EQ(stored(KavConst::NORVTOOLS_NS, "SelfUpdateStatus"), QStringLiteral("Pending"));
    EXPECT_TRUE(calls().isEmpty());
}


// The mode word against the environment (exact), the request states (any
// case), and the stage run only for a pending request or a scheduled one
// whose stage is to be retried.
TEST_F(DeployTest, ModeWordAndTheStageBeforeTheDeploy)
{
    auto additional = [](const QByteArray& id) {
        return "\"MessageID\": \"\", \"AdditionalMessageIDs\": [{\"MessageID\": \"" + id + "\", \"MessageArgs\": []}],";
    };
    const QByteArray retry = additional(messageIdOf(RC_RetryStageAtScheduleTime));
    const QByteArray retryLower = additional(messageIdOf(RC_RetryStageAtScheduleTime).toLower());
    const QByteArray other = additional(messageIdOf(RC_ComponentFailedToDeploy));
    struct Case
    {
        const char* what;
        const char* state;
        const char* mode;
        bool offlineEnvironment;
        QByteArray additional; // replaces the empty message id when set
        RetCode result;
        int stages;
        int dakRuns;
        const char* logged;
    };
    const Case cases[] = {
        {"scheduled, stage to be retried", "Scheduled", "Online", false, retry, RC_Success, 1, 1, nullptr},
        {"scheduled, retry word in other letters", "Scheduled", "Online", false, retryLower, RC_Success, 1, 1,
         nullptr},
        {"scheduled, another message", "Scheduled", "Online", false, other, RC_Success, 0, 1, nullptr},
        {"staged with the retry message", "Staged", "Online", false, retry, RC_Success, 0, 1, nullptr},
        {"pending in small letters", "pending", "Online", false, QByteArray(), RC_Success, 1, 0, nullptr},
        {"\"offline\" is an online mode", "Staged", "offline", false, QByteArray(), RC_Success, 0, 1, nullptr},
        {"\"offline\" in the offline environment", "Staged", "offline", true, QByteArray(), RC_NotAllowed, 0, 0,
         "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {"\"Offline\" in the online environment", "Staged", "Offline", false, QByteArray(), RC_NotAllowed, 0, 0,
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<QPair<QByteArray, QByteArray>> changes;
        if (!c.additional.isEmpty())
            changes.append({"\"MessageID\": \"\",", c.additional});
        records(c.state, c.mode, changes);
        freshRun();
        plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(1, false) + "\"}}");
        EXPECT_EQ(run(false, c.offlineEnvironment), c.result);
        EXPECT_EQ(stage->runs, c.stages);
        EXPECT_EQ(calls().size(), c.dakRuns);
        if (c.logged) {
            EXPECT_TRUE(log.has(QLatin1String(c.logged))) << log.text().toStdString();
        }
    }
}

// Missing staged items fail the deploy with 78 before the update manager
// runs; a direct deploy's inventory is not this agent's, so only the update
// manager's own files count.
TEST_F(DeployTest, StagedFileChecksAndTheDirectDeploy)
{
    struct Case
    {
        const char* what;
        bool direct;
        const char* removed;
        RetCode result;
    };
    const Case cases[] = {
        {"component missing", false, "b.zip", RC_InstallFailedDueToMissingFiles},
        {"component missing, direct deploy", true, "b.zip", RC_Success},
        {"update-manager file missing, direct deploy", true, "x64/kelocfg", RC_InstallFailedDueToMissingFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString removed = dakDir + QLatin1Char('/') + QLatin1String(c.removed);
        const QByteArray content = kavtest::readFile(removed);
        ASSERT_TRUE(QFile::remove(removed));
        records("Staged", "Online", {{"\"DirectDeploy\": false", c.direct ? "\"DirectDeploy\": true" : "\"DirectDeploy\": false"}});
        freshRun();
        plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(1, false) + "\"}}");
        EXPECT_EQ(run(false, false), c.result);
        EXPECT_EQ(calls().size(), c.result == RC_Success ? 1 : 0);
        if (c.result == RC_InstallFailedDueToMissingFiles) {
            EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstallFailed"));
            EXPECT_TRUE(log.has(QStringLiteral("Deployment failed due to missing DAK files/components in the staging directory")));
        }
        ASSERT_TRUE(cryptotest::writeAll(removed, content));
    }
}

// A failed version check ends the request "InstallFailed" with its own code
// and text, and the update manager's deploy does not run.
TEST_F(DeployTest, VersionCheckFailuresWriteInstallFailed)
{
    struct Case
    {
        const char* version;
        uint8_t securityState;
        RetCode result;
        const char* text; // the start of the error printed
    };
    const Case cases[] = {
        {"Updexa Manager 7.3.9", 3, RC_NORVDAKVersionMismatch,
         "Version of DAK in the baseline ISO is lower than 7.4; Deploy Failed"},
        {"Updexa Manager 8.0.0", 4, RC_DAKVersionMismatchInHighSecurityMode,
         "Version of DAK in the baseline ISO is lower than 8.1.0; in higher security modes"},
    };
    CGlobal::g_isRyn10orHigher = true;
    controller().redfish().setAccount("admin", "pw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        records("Staged");
        freshRun();
        plan("{\"versionOutput\": \"" + QByteArray(c.version) + "\"}");
        // A controller in a higher security mode talks only to a logged-in agent.
        setSecurityState(c.securityState);
        restAdapter().setKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw"));
        EXPECT_EQ(run(false, false), c.result);
        setSecurityState(3);
        EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "MessageID"), bareMessageIdOf(c.result));
        EXPECT_TRUE(log.has(QLatin1String(c.text))) << log.text().toStdString();
        EXPECT_TRUE(calls().isEmpty());
    }
}

// The self-update is handed over, not installed: a proven package marks it
// "InProgress" and the request keeps its state; one already in progress
// changes nothing.
TEST_F(DeployTest, SelfUpdateHandOverMarksItInProgress)
{
    struct Case
    {
        const char* status;
        int check; // the package's signature check
        RetCode result;
        const char* statusAfter;
        const char* requestAfter;
    };
    const Case cases[] = {
        {"Pending", 0, RC_NoError, "InProgress", "Staged"},
        {"pending", 0, RC_NoError, "InProgress", "Staged"},
        {"Pending", 1, RC_CompSecurityVerficationFailed, "Pending", "InstallFailed"},
        {"InProgress", 1, RC_NoError, "InProgress", "Staged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " check " + std::to_string(c.check));
        records("Staged", "Online",
                {{"\"IsSelfUpdate\": false", "\"IsSelfUpdate\": true"},
                 {"\"SelfUpdateStatus\": \"None\"", "\"SelfUpdateStatus\": \"" + QByteArray(c.status) + "\""}});
        freshRun();
        EXPECT_EQ(run(false, false, RC_Success, RC_Success, QSharedPointer<CSecurityUtility>(new FixedSecurity(c.check))),
                  c.result);
        EXPECT_EQ(stored(KavConst::NORVTOOLS_NS, "SelfUpdateStatus"), QLatin1String(c.statusAfter));
        EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QLatin1String(c.requestAfter));
        EXPECT_TRUE(calls().isEmpty());
    }
}

// The service is registered for the verification after the reboot only in an
// on-demand mode that asked for the automatic verification.
TEST_F(DeployTest, RegistrationForTheVerificationAfterTheReboot)
{
    struct Case
    {
        const char* mode;
        const char* verify;
        int registers;
    };
    const Case cases[] = {
        {"ondemand", "autoVerify", 1},
        {"OnDemand", "AUTOVERIFY", 1},
        {"ondemand", "noAutoVerify", 0},
        {"autodeploy", "autoVerify", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.verify);
        records("Staged", "Online",
                {{"\"Mode\": \"ondemand\"", "\"Mode\": \"" + QByteArray(c.mode) + "\""},
                 {"\"Verify\": \"autoVerify\"", "\"Verify\": \"" + QByteArray(c.verify) + "\""}});
        freshRun();
        plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(1, false) + "\"}}");
        EXPECT_EQ(run(false, false), RC_Success);
        EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstalledPendingReboot"));
        EXPECT_EQ(registerService->runs, c.registers);
        EXPECT_EQ(log.has(QStringLiteral("Registering KAV service for autoVerification")), c.registers == 1);
    }
}

// The time of the last log line holding the text (invalid when none).
QDateTime loggedAt(const QString& logText, const QString& text)
{
    static const QRegularExpression stamp(QStringLiteral("[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} [ap]m"));
    const QStringList lines = logText.split(QLatin1Char('\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].contains(text))
            continue;
        const QRegularExpressionMatch m = stamp.match(lines[i]);
        return m.hasMatch() ? QLocale(QLocale::English, QLocale::UnitedStates)
                                  .toDateTime(m.captured(0), QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"))
                            : QDateTime();
    }
    return QDateTime();
}

// Offline, every outcome grants the client "WaitTimeInSeconds" before the
// command ends: 30 s, at least 300 ms on this clock from the waiting line to
// the command's return (the log's own times, so a slow run cannot stand in
// for the wait).
TEST_F(DeployTest, OfflineDeployWaitsForTheClient)
{
    const QString waiting = QStringLiteral("Waiting for 30 seconds for the client to read system inventory results");
    for (const int node : {0, 1, 253}) {
        SCOPED_TRACE(node);
        records("Staged", "Offline", {{"\"WaitTimeInSeconds\": 0", "\"WaitTimeInSeconds\": 30"}});
        freshRun();
        plan("{\"Deploy\": {\"exit\": 0, \"installDetails\": \"" + installDetails(node, node == 253) + "\"}}");
        run(false, true);
        KAV_LOG_INFO(QStringLiteral("the deploy has returned"));
        const QDateTime began = loggedAt(log.text(), waiting);
        const QDateTime returned = loggedAt(log.text(), QStringLiteral("the deploy has returned"));
        ASSERT_TRUE(began.isValid()) << log.text().toStdString();
        ASSERT_TRUE(returned.isValid());
        EXPECT_GE(began.msecsTo(returned), 300);
    }
}

} // namespace
