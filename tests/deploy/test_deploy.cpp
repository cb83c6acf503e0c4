// The deploy command against the fake update manager: its outcome table
// (node code, failed components, offline, deploy-with-reboot, verification)
// with the states written in order, the result, the boot time, the results
// file and which helpers ran; the gate and the failure roads before the run.
#include "dakfixture.h"

#include <QRegularExpression>

#include "installcommandexecutor.h"
#include "rebootcommandexecutor.h"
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

    void records(const char* state, const char* mode = "Online")
    {
        QByteArray json = kRecords;
        json.replace("@STATE", state).replace("@MODE", mode);
        ASSERT_TRUE(seedAll(json));
        dak();
        log.clear();
    }

    RetCode run(bool deployReboot, bool offline, RetCode verifyResult = RC_Success, RetCode stageResult = RC_Success)
    {
        stage.reset(new CountingExecutor(view(), stageResult));
        registerService.reset(new CountingExecutor(view(), RC_NoError));
        verify.reset(new CountingExecutor(view(), verifyResult));
        QSharedPointer<CCommandExecutor> reboot(new CRebootCommandExecutor(true, true, view(), false, false));
        CInstallCommandExecutor deploy(true, true, view(), restAdapter(), stage, reboot, registerService, verify,
                                       QSharedPointer<CSecurityUtility>(), deployReboot, offline);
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

} // namespace
