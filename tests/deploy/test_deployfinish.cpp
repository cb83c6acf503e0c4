// The deploy finish: its results table (initialisation, the queued mode, the
// wait for a live update-manager process with the deploy's handling after it
// or its time-out handling, the self-update close), the install
// initialisation with its settings files and recovery marker, the inventory
// entries of the agent's own package and the old staging directory's unlock.
#include "dakfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "installfinishcommandexecutor.h"
#include "norvtoolssysteminventoryns.h"
#include "registerprovidercommandexecutor.h"
#include "sysroot.h"
#include "stagingdirectory.h"

namespace {

using daktest::CountingExecutor;
using daktest::DakTest;

const QByteArray kRecords = R"({
  "norvkav": {"OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
              "IsSelfUpdate": @SELF, "SelfUpdateStatus": "@SUS", "KAVCompName": "@COMP", "Mode": "@MODE",
              "NORVDAKPID": @PID, "Verify": "autoVerify", "LastBootUptime": "", "PollingIntervalInMinutes": 60},
  "settings": {"RequestStatus": "@STATE", "OperationMode": "Online", "MessageID": "", "DirectDeploy": false,
               "UriBaseline": "None", "UriBaselineVersion": "B1", "SaveLogs": false, "IgnoreWarnings": false,
               "TpmByPassFlag": false, "WaitTimeInSeconds": 0, "EnableKeloQueuedUpdates": @QUEUED,
               "RebootOptions": {"Action": "Always", "DelaySeconds": 60, "RebootMessage": "deploy"}},
  "systeminventory": {"HasFailedDependencies": false, "FirmwareComponentCount": 1,
                      "SoftwareAndDriverComponentCount": 0,
                      "ComponentInventory": [
                        {"ComponentFileName": "a.zip", "InstalledVersion": "1", "VersionInBaseline": "2",
                         "PreviousInstalledVersion": "", "DeploymentResult": ""},
                        {"ComponentFileName": "kav-2.4.vib", "InstalledVersion": "2.3", "VersionInBaseline": "2.4",
                         "PreviousInstalledVersion": "2.2", "DeploymentResult": ""},
                        {"ComponentFileName": "old-kav-2.4.vib", "InstalledVersion": "", "VersionInBaseline": "2.4",
                         "PreviousInstalledVersion": "x", "DeploymentResult": ""}]},
  "updatetaskqueue": {"Members@odata.count": @COUNT, "Members": [{"Id": "1", "State": "InProgress"}]}
})";

struct Seed
{
    const char* state = "Installing";
    qint64 pid = 0;
    bool selfUpdate = false;
    const char* selfUpdateStatus = "None";
    const char* mode = "ondemand";
    const char* component = "kav-2.4.vib";
    bool queuedInProgress = false;
};

// A program named like the update manager (or anything else) that lives for
// the given time.
class LiveProgram
{
public:
    LiveProgram(const QString& path, double seconds)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile::link(QStringLiteral("/bin/sleep"), path);
        m_process.start(path, QStringList {QString::number(seconds)});
        if (!m_process.waitForStarted(kavtest::kStartBoundMs))
            ADD_FAILURE() << path.toStdString() << " did not start: " << m_process.errorString().toStdString();
    }
    ~LiveProgram()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() { return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

class DeployFinishTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        stageDak(true);
        ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/boottime"),
                                         QByteArray::number(QDateTime::currentSecsSinceEpoch() - 3600)));
        m_oldEngine = CGlobal::g_engineTmpDir.path();
        CGlobal::g_engineTmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
    }
    void TearDown() override
    {
        CStagingDirectory::clearInUse();
        CGlobal::g_engineTmpDir.setPath(m_oldEngine);
        DakTest::TearDown();
    }

    void records(const Seed& s)
    {
        QByteArray json = kRecords;
        json.replace("@STATE", s.state)
            .replace("@PID", QByteArray::number(s.pid))
            .replace("@SELF", s.selfUpdate ? "true" : "false")
            .replace("@SUS", s.selfUpdateStatus)
            .replace("@MODE", s.mode)
            .replace("@COMP", s.component)
            .replace("@QUEUED", s.queuedInProgress ? "true" : "false")
            .replace("@COUNT", s.queuedInProgress ? "1" : "0");
        seedAll(json);
        dak();
        log.clear();
    }
    // The update manager's report of a run that installed a.zip (reboot needed).
    void installDetails()
    {
        const QString path = CNORVDAKAdapter::getPathToInstallDetailsXML(true);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        ASSERT_TRUE(cryptotest::writeAll(
            path, "<InstallDetails><NodeReturnCode>1</NodeReturnCode><ComponentResults><Component>"
                  "<ComponentName>a.zip</ComponentName><InstalledVersion>2</InstalledVersion>"
                  "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired"
                  "</ComponentReturnCode></Component></ComponentResults></InstallDetails>"));
    }
    CInstallFinishCommandExecutor& finish(bool installInitialization = false, const QString& returnCode = "1",
                                          RetCode providerResult = RC_NoError)
    {
        reboot.reset(new CountingExecutor(view(), RC_NoError));
        registerService.reset(new CountingExecutor(view(), RC_NoError));
        verify.reset(new CountingExecutor(view(), RC_Success));
        provider.reset(new CountingExecutor(view(), providerResult));
        deploy.reset(new CountingExecutor(view(), RC_Failure));
        m_finish.reset(new CInstallFinishCommandExecutor(true, true, view(), restAdapter(), reboot, registerService,
                                                         verify, provider, deploy, returnCode, installInitialization,
                                                         false, false));
        return *m_finish;
    }
    QString own(const char* member)
    {
        dak();
        return view().getString(QLatin1String(KavConst::NORVTOOLS_NS), QLatin1String(member));
    }
    QString state()
    {
        dak();
        return view().getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"));
    }
    void expectWaitReset()
    {
        dak();
        EXPECT_FALSE(view().getBool(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("IsSelfUpdate")));
        EXPECT_EQ(view().getInteger(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("NORVDAKPID")), 0);
    }
    QString dakProgram() const { return root.path(QStringLiteral("/run/x64/dak_bin_x64")); }

    QSharedPointer<CountingExecutor> reboot, registerService, verify, provider, deploy;

private:
    QSharedPointer<CInstallFinishCommandExecutor> m_finish;
    QString m_oldEngine;
};

TEST_F(DeployFinishTest, WaitForTheUpdateManagerThenItsHandlingOrTheTimeOut)
{
    installDetails();
    {
        SCOPED_TRACE("no process id");
        records({"Installing", 0, true});
        EXPECT_EQ(finish().execute(), RC_Failure);
        EXPECT_FALSE(log.has(QStringLiteral("DAK process finished")));
        EXPECT_EQ(state(), QStringLiteral("Installing"));
        expectWaitReset();
    }
    {
        SCOPED_TRACE("the update manager has already ended: the handling runs at once");
        qint64 ended = 0;
        {
            LiveProgram gone(dakProgram(), 0);
            ended = gone.pid();
        }
        records({"installing", ended, true});
        EXPECT_EQ(finish().execute(), RC_Success);
        EXPECT_EQ(log.count(QStringLiteral("Waiting for DAK to exit")), 0);
        EXPECT_TRUE(log.has(QStringLiteral("DAK process finished")));
        EXPECT_EQ(state(), QStringLiteral("InstalledPendingReboot"));
        EXPECT_EQ(registerService->runs, 1) << "the registration for the verification after the reboot";
        expectWaitReset();
    }
    {
        SCOPED_TRACE("a pid reused by another program ends the wait");
        LiveProgram other(root.path(QStringLiteral("/run/other")), 30);
        records({"Installing", other.pid(), false});
        EXPECT_EQ(finish().execute(), RC_Success);
        EXPECT_EQ(log.count(QStringLiteral("Waiting for DAK to exit")), 0);
        EXPECT_TRUE(log.text().contains(QStringLiteral("not the update manager")));
        EXPECT_EQ(state(), QStringLiteral("InstalledPendingReboot"));
    }
    {
        SCOPED_TRACE("ends within the limit");
        // Ended once the wait has been seen, not after a time: on a loaded
        // machine a program that lives a fixed while can end before the
        // wait's first check.
        LiveProgram running(dakProgram(), 120);
        const qint64 pid = running.pid();
        records({"Installing", pid, false});
        std::atomic<bool> done {false};
        std::atomic<bool> seen {false};
        std::thread ender([&] {
            QElapsedTimer waited;
            waited.start();
            while (!done && !(seen = log.has(QStringLiteral("Waiting for DAK to exit")))
                   && waited.elapsed() < kavtest::kEventBoundMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        });
        EXPECT_EQ(finish().execute(), RC_Success);
        done = true;
        ender.join();
        EXPECT_TRUE(seen) << "no wait within " << kavtest::kEventBoundMs << " ms";
        EXPECT_GE(log.count(QStringLiteral("Waiting for DAK to exit")), 1);
        EXPECT_EQ(state(), QStringLiteral("InstalledPendingReboot"));
        expectWaitReset();
    }
}

TEST_F(DeployFinishTest, LimitReachedIsTheTimeOutAndLeavesTheUpdateManagerRunning)
{
    // The limit is 216 ms on this clock; the poll 1 ms.
    setenv("KAV_TIME_SCALE", "0.00001", 1);
    installDetails();
    LiveProgram running(dakProgram(), 30);
    records({"Installing", running.pid(), true});
    EXPECT_EQ(finish().execute(), RC_DAKDeploymentFailed);
    EXPECT_EQ(state(), QStringLiteral("InstallFailed"));
    EXPECT_FALSE(log.has(QStringLiteral("DAK process finished")));
    EXPECT_EQ(registerService->runs, 0);
    EXPECT_TRUE(running.running()) << "the update manager is not stopped";
    expectWaitReset();

    // Ending after the limit is too late, whether or not the wait's last
    // check still saw it. It is ended once the limit has passed since the wait
    // began (its first log line), so a loaded machine cannot make it early.
    LiveProgram lateDak(dakProgram(), 30);
    const qint64 latePid = lateDak.pid();
    records({"Installing", latePid, false});
    const QString waitBegan = QStringLiteral("Check for DAK PID %1").arg(latePid);
    const qint64 limitMs = CSysRoot::scaledMs(21600000);
    std::atomic<bool> done {false};
    std::thread ender([&] {
        while (!done && !log.has(waitBegan))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(limitMs + 1));
        ::kill(static_cast<pid_t>(latePid), SIGKILL);
    });
    const RetCode late = finish().execute();
    done = true;
    ender.join();
    EXPECT_EQ(late, RC_DAKDeploymentFailed);
    EXPECT_EQ(state(), QStringLiteral("InstallFailed"));
}

// On a host without the process table the update manager is told by the
// host's process list: one listed counts, one that ends and is reaped while
// the list is taken (no line, and kill() no longer finds it) has ended.
TEST_F(DeployFinishTest, WithoutTheProcessTableAManagerThatEndsWhileListedHasEnded)
{
    QDir().mkpath(QFileInfo(dakProgram()).path());
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), dakProgram()));
    kavtest::WaitedProgram manager(dakProgram(), {QStringLiteral("60")});
    ASSERT_GT(manager.pid(), 0);
    struct Hidden
    {
        Hidden() { ::setenv("KAV_HIDE_PROCESS_TABLE", "1", 1); }
        ~Hidden() { ::unsetenv("KAV_HIDE_PROCESS_TABLE"); }
    } hidden;
    ASSERT_FALSE(CGlobal::hasProcessTable());
    EXPECT_TRUE(CInstallFinishCommandExecutor::isDAKProcess(manager.pid())) << "alive and listed";
    ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/ps.vanish"), QByteArray::number(manager.pid()) + '\n'));
    EXPECT_FALSE(CInstallFinishCommandExecutor::isDAKProcess(manager.pid())) << "ended while the list was taken";
    EXPECT_TRUE(manager.reaped()) << "the listing made it vanish";
    EXPECT_FALSE(QFileInfo::exists(fakes.dir() + QStringLiteral("/ps.vanish")));
}

TEST_F(DeployFinishTest, OtherStatesAndTheQueuedMode)
{
    struct Case
    {
        const char* name;
        Seed seed;
        RetCode result;
        int deployRuns;
        const char* logged;
    };
    const Case cases[] = {
        {"idle", {"Idle"}, RC_NoError, 0, nullptr},
        {"staged, no self-update", {"Staged", 0, false, "None"}, RC_Failure, 0, nullptr},
        {"staged, self-update, ondemand", {"Staged", 0, true, "InProgress", "OnDemand"}, RC_Failure, 1, nullptr},
        {"scheduled, self-update, automatic", {"Scheduled", 0, true, "InProgress", "autodeploy"}, RC_Failure, 0,
         "Mode is not ondemand; so exiting"},
        // The queued finish walks the queue, which holds nothing here.
        {"queued item in progress", {"Installing", 4711, true, "InProgress", "ondemand", "kav-2.4.vib", true},
         RC_NoError, 0, "keloqueuedupdate object creation successful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records(c.seed);
        EXPECT_EQ(finish().execute(), c.result);
        EXPECT_EQ(deploy->runs, c.deployRuns);
        EXPECT_FALSE(log.has(QStringLiteral("Check for DAK PID")));
        if (c.logged) {
            EXPECT_TRUE(log.has(QLatin1String(c.logged)));
        }
        EXPECT_EQ(state(), QLatin1String(c.seed.state));
        const bool closed = QByteArray(c.seed.selfUpdateStatus) == "InProgress" && !c.seed.queuedInProgress;
        EXPECT_EQ(own("SelfUpdateStatus"), closed ? QStringLiteral("Completed") : QLatin1String(c.seed.selfUpdateStatus));
    }
}

TEST_F(DeployFinishTest, SelfUpdateCloseUpdatesTheAgentsInventoryEntries)
{
    struct Case
    {
        const char* returnCode;
        QStringList entries; // Installed|Previous|Result of the three entries
    };
    const Case cases[] = {
        {"1", {"1||", "2.4|2.3|Success", "2.4|NotInstalled|Success"}},
        {"0", {"1||", "|2.2|Failed", "|x|Failed"}},
        {"", {"1||", "|2.2|Failed", "|x|Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returnCode);
        ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/kav-2.4.vib"), "package"));
        records({"Staged", 0, true, "InProgress", "autodeploy"});
        EXPECT_EQ(finish(false, QLatin1String(c.returnCode)).execute(), RC_Failure);
        CNorvToolsSystemInventoryNS inventory;
        dak();
        ASSERT_EQ(view().getNorvToolsSystemInventoryNS(inventory), RC_NoError);
        bool ok = false;
        QStringList got;
        for (const HSharedPtr& e : inventory.ghl(QStringLiteral("ComponentInventory"), ok))
            got << QStringLiteral("%1|%2|%3")
                       .arg(e->gs(QStringLiteral("InstalledVersion"), ok), e->gs(QStringLiteral("PreviousInstalledVersion"), ok),
                            e->gs(QStringLiteral("DeploymentResult"), ok));
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(own("SelfUpdateStatus"), QStringLiteral("Completed"));
        EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/kav-2.4.vib"))));
    }

    // An empty package name matches no entry and removes nothing; a name with
    // a path is not deleted.
    for (const char* name : {"", "../../../etc/keep"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(root.writeFile(QStringLiteral("/etc/keep"), "keep"));
        records({"Staged", 0, true, "InProgress", "autodeploy", name});
        finish().execute();
        EXPECT_TRUE(QFileInfo::exists(root.path(QStringLiteral("/etc/keep"))));
        EXPECT_EQ(own("SelfUpdateStatus"), QStringLiteral("Completed"));
    }
}

TEST_F(DeployFinishTest, InstallInitialisationRemovesTheMarkerOnlyWhenComplete)
{
    const QString marker = QStringLiteral("/usr/local/kav/kav_recovery.dat");
    const QString backup = QStringLiteral("/usr/local/kav/kav_cfg_bkp.dat");
    struct Case
    {
        const char* name;
        RetCode provider;
        bool backupFile;
        bool markerAfter;
    };
    const Case cases[] = {
        {"provider registered, no settings files", RC_NoError, false, false},
        {"provider registration failed", RC_Failure, false, true},
        {"the backup's import fails", RC_NoError, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(root.writeFile(marker, "interrupted"));
        QFile::remove(root.path(backup));
        if (c.backupFile) {
            ASSERT_TRUE(root.writeFile(backup, "not a settings file"));
        }
        records({"Idle"});
        EXPECT_EQ(finish(true, "1", c.provider).execute(), c.markerAfter ? RC_Failure : RC_NoError);
        EXPECT_EQ(provider->runs, 1);
        EXPECT_EQ(QFileInfo::exists(root.path(marker)), c.markerAfter);
        EXPECT_EQ(QFileInfo::exists(root.path(backup)), c.backupFile) << "a file whose import failed stays";
        EXPECT_EQ(log.has(QStringLiteral("Recovery file successfully deleted after initialisation")), !c.markerAfter);
        EXPECT_EQ(log.has(QStringLiteral("update mode is detected as")), !c.markerAfter);
    }
    // The same marker with the backup still refused: tried again without
    // resetting the records once more, and the reason named.
    log.clear();
    EXPECT_EQ(finish(true).execute(), RC_Failure);
    EXPECT_EQ(provider->runs, 0);
    EXPECT_TRUE(log.has(QStringLiteral("The settings in /usr/local/kav/kav_cfg_bkp.dat could not be imported")));
    EXPECT_TRUE(log.text().remove(QLatin1Char('\n')).contains(QStringLiteral("stands without its parameter name. Fix the file")));
    // A marker written anew (another installation) registers again.
    QFile::remove(root.path(marker));
    ASSERT_TRUE(root.writeFile(marker, "another installation"));
    EXPECT_EQ(finish(true).execute(), RC_Failure);
    EXPECT_EQ(provider->runs, 1);

    // No marker: nothing registered, nothing imported, nothing else runs.
    QFile::remove(root.path(marker));
    records({"Installing", 4711});
    EXPECT_EQ(finish(true).execute(), RC_Failure);
    EXPECT_EQ(provider->runs, 0);
    EXPECT_TRUE(QFileInfo::exists(root.path(backup)));
    EXPECT_TRUE(log.has(QStringLiteral("Nothing to finish: /usr/local/kav/kav_recovery.dat does not exist")));
    EXPECT_FALSE(log.has(QStringLiteral("update mode is detected as")));
}

TEST_F(DeployFinishTest, ProviderRegistrationAndItsFailure)
{
    records({"Idle"});
    ASSERT_TRUE(kavtest::layDataFiles(root));
    CRegisterProviderCommandExecutor registration(true, true, restAdapter(), view());
    controller().redfish().clearLog();
    EXPECT_EQ(registration.execute(), RC_NoError);
    EXPECT_EQ(registration.execute(), RC_NoError) << "an earlier registration is overwritten";
    // Each run posts the provider again.
    int posts = 0;
    for (const keloemu::RedfishLogEntry& e : controller().redfish().log())
        posts += e.method == "POST" && keloemu::RedfishService::normalizePath(e.uri) == "/redfish/v1/providers";
    EXPECT_EQ(posts, 2);
    EXPECT_TRUE(log.has(QStringLiteral("Performing provider registration")));
    EXPECT_TRUE(log.has(QStringLiteral("Overwriting KAV registration")));
    EXPECT_EQ(controllerRecord("norvkav").value(QStringLiteral("ServiceVersion")).toString(), QStringLiteral("2.4.0.0"));
    EXPECT_EQ(restAdapter().deregisterNorvToolsNS(), RC_NoError) << "the entry deregistration looks for";

    // The controller refuses the provider: the registration throws the
    // diagnosis, and so does the deploy finish's initialisation.
    controller().redfish().addFault(kavtest::statusFault(500, "/redfish/v1/Providers", "POST"));
    EXPECT_THROW(registration.execute(), std::runtime_error);
}

TEST_F(DeployFinishTest, OldStagingDirectoryUnlockRunsChattrWithoutAShell)
{
    installDetails();
    records({"Installing", 0});
    finish().removeStagingDirectoryLock();
    EXPECT_TRUE(log.has(QStringLiteral("Old staging directory is not present")));
    EXPECT_TRUE(fakes.calls(QStringLiteral("chattr")).isEmpty());

    ASSERT_TRUE(root.mkdir(QStringLiteral("/opt/norv/norvkav/stagingdirectory")));
    const QString folder = root.path(QStringLiteral("/opt/norv/norvkav/stagingdirectory"));
    finish().removeStagingDirectoryLock();
    EXPECT_TRUE(log.has(QStringLiteral("Removing the lock created on norvkav staging directory using chattr -R -i  /")));
    EXPECT_TRUE(log.has(QStringLiteral("norvkav staging directory lock successfully removed")));
    EXPECT_EQ(fakes.calls(QStringLiteral("chattr")), (QList<QStringList> {{"-R", "-i", folder}}));

    fakes.answer(QStringLiteral("chattr"), "", 1);
    finish().removeStagingDirectoryLock();
    EXPECT_TRUE(log.has(QStringLiteral("Could not remove norvkav staging directory lock")));
}

} // namespace
