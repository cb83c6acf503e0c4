// The set command: the gate of each setting, the mode rules, the handlers
// with their texts and record writes, the baseline request, the staging
// directory moves and the steps of the run after the write-back.
#include <gtest/gtest.h>

#include <QDir>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "setcommandexecutor.h"
#include "settingsfixture.h"

namespace {

using settingstest::Outcome;

// "NAME=value" pairs as the parser hands them over (id from the SET tables).
HIntentList pairs(const QStringList& items)
{
    QHash<QString, int> user;
    QHash<QString, int> internal;
    CCommand::initSetCommandParamHash(user, internal);
    HIntentList list;
    for (const QString& item : items) {
        const int eq = item.indexOf(QLatin1Char('='));
        const QString name = item.left(eq).toUpper();
        HSharedPtr p = factorytest::param(name, item.mid(eq + 1));
        p->amm(QStringLiteral("parameter_index"), user.value(name, internal.value(name)));
        list << p;
    }
    return list;
}

class SetTest : public settingstest::SettingsTest
{
protected:
    void SetUp() override
    {
        setenv("KAV_TIME_SCALE", "0.01", 1);
        settingstest::SettingsTest::SetUp();
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        m_isAuto = CGlobal::isAuto;
    }
    void TearDown() override
    {
        CGlobal::isAuto = m_isAuto;
        settingstest::SettingsTest::TearDown();
        unsetenv("KAV_TIME_SCALE");
    }
    // The agent's state: request state, requestor, mode.
    Change state(const char* requestStatus, const char* requestor = "OS Administrator", const char* mode = "ondemand")
    {
        return [=](CHIntent& own, CHIntent& settings) {
            settings.amm(QStringLiteral("RequestStatus"), QLatin1String(requestStatus));
            own.amm(QStringLiteral("OperationRequestor"), QLatin1String(requestor));
            own.amm(QStringLiteral("Mode"), QLatin1String(mode));
        };
    }
    Outcome set(const QStringList& items) { return runCommand(6, pairs(items)); }
    // The set executor inside an import, with the given parameters.
    Outcome importSet(const QStringList& items)
    {
        CSetCommandExecutor executor(false, false, records(), pairs(items), {}, {}, {}, QString(), true);
        Outcome run;
        shelltest::StdoutCapture capture;
        run.rc = executor.execute();
        run.console = capture.text();
        return run;
    }
    bool backupWritten() const { return QFileInfo::exists(backupPath()); }
    QString staging(const char* name) const { return m_root.path(QLatin1String(name)); }

    bool m_isAuto = false;
};

// id × request state × requestor: the gate's answer and its text.
TEST_F(SetTest, GateOfEachSetting)
{
    const struct
    {
        const char* what;
        QStringList items;
        const char* requestStatus;
        const char* requestor;
        int queue; // task-queue items
        int rc;
        const char* shown; // on the console ("" for a silent refusal or nothing in particular)
        int backup = -1;   // the backup is refreshed (-1: after a successful run only)
    } rows[] = {
        {"staging directory while staging", {"STAGINGDIRECTORY=/var/tmp/kav/stagingdirectory"}, "Staging",
         "OS Administrator", 0, 14,
         "Failed to set StagingDirectory: Current deploy status is Staging. Staging directory cannot be changed in "
         "this state."},
        {"staging directory while installing", {"STAGINGDIRECTORY=/var/tmp/kav/stagingdirectory"}, "Installing",
         "OS Administrator", 0, 14, "Current deploy status is Installing."},
        {"staging directory while pending", {"STAGINGDIRECTORY=/var/tmp/kav/stagingdirectory"}, "Pending",
         "OS Administrator", 0, 0, "Set StagingDirectory: /var/tmp/kav/stagingdirectory"},
        {"force while staging", {"FORCE=REWRITE"}, "Staging", "OS Administrator", 0, 14,
         "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state"},
        {"force while staged", {"FORCE=REWRITE"}, "Staged", "OS Administrator", 0, 0,
         "Current deploy status is staged. For force options to take effect reissue the stage command"},
        {"optional components while staging", {"OPTIONALCOMPONENTS=WEM"}, "staging", "OS Administrator", 0, 14,
         "Failed to set OptionalComponents: OptionalComponents cannot be set in the staging state"},
        {"stage retries while staging", {"STAGERETRYCOUNT=2"}, "Staging", "OS Administrator", 0, 14,
         "Failed to set StageRetryCount: StageRetryCount cannot be set in the Staging state"},
        {"stage mode while installing: silent", {"INSTALLSTAGEOCCURREDMODE=None"}, "Installing", "OS Administrator", 0,
         14, ""},
        {"queued updates, administrator, pending", {"ENABLEKELOQUEUEDUPDATES=false"}, "Pending", "OS Administrator", 0,
         14, "Setting enable Kelo queued update flag is not allowed in state Pending"},
        {"queued updates, administrator, staging", {"ENABLEKELOQUEUEDUPDATES=false"}, "staging", "OS Administrator", 0,
         14, "Setting enable Kelo queued update flag is not allowed in state staging"},
        {"queued updates, administrator, installing", {"ENABLEKELOQUEUEDUPDATES=false"}, "Installing",
         "OS Administrator", 0, 14, "Setting enable Kelo queued update flag is not allowed in state Installing"},
        {"queued updates, administrator, staged", {"ENABLEKELOQUEUEDUPDATES=false"}, "Staged", "OS Administrator", 0,
         0, "Successfully set Enable Kelo queued update to : false"},
        {"queued updates, administrator, idle", {"ENABLEKELOQUEUEDUPDATES=false"}, "Idle", "OS Administrator", 0, 0,
         "Successfully set Enable Kelo queued update to : false"},
        {"queued updates under the manager", {"ENABLEKELOQUEUEDUPDATES=false"}, "Idle", "NorvCyndra", 0, 14,
         "Setting enable Kelo queued update flag is not allowed when system is under NorvCyndra control. Contact "
         "your Cyndra administrator to change the flag"},
        {"queued updates, other requestor", {"ENABLEKELOQUEUEDUPDATES=false"}, "Idle", "Kelo Vorlane Pack", 0, 14,
         "not allowed in state Idle"},
        {"baseline with queue items", {"BASELINEURI=http://h/b.iso"}, "Idle", "OS Administrator", 2, 14,
         "Set baselineuri can be set only when Kelo task queue is empty"},
        {"baseline None with queue items", {"BASELINEURI=None"}, "Idle", "OS Administrator", 2, 0,
         "Set Baseline URI: None"},
        {"baseline while staging", {"BASELINEURI=http://h/b.iso"}, "Staging", "OS Administrator", 0, 14,
         "Failed to set Baseline URI: Baseline URI cannot be set in the Staging state"},
        {"baseline under the manager", {"BASELINEURI=http://h/b.iso"}, "Idle", "NorvCyndra", 0, 14,
         "Failed to set Baseline URI: Server is under Cyndra control, Baseline URI cannot be changed. Contact your "
         "Cyndra administrator to change baseline"},
        {"baseline under the manager during a self-update", {"ISSELFUPDATE=true", "BASELINEURI=http://h/b.iso"}, "Idle",
         "NorvCyndra", 0, 0, "Set Baseline URI: http://h/b.iso"},
        {"baseline, vorlane pack", {"BASELINEURI=http://h/b.iso"}, "Idle", "Kelo Vorlane Pack", 0, 0,
         "Set Baseline URI: http://h/b.iso"},
        {"baseline failing the second check", {"BASELINEURI=ftp://h/b.iso"}, "Idle", "OS Administrator", 0, 15,
         "Argument value provided is invalid 10"},
        {"internal setting alone: silent", {"REQUESTSTATUS=Staged"}, "Idle", "OS Administrator", 0, 14, ""},
        {"internal setting after ISSELFUPDATE true", {"ISSELFUPDATE=TRUE", "REQUESTSTATUS=Staged"}, "Idle",
         "OS Administrator", 0, 0, ""},
        // The accepted one is written (and backed up), the command still fails.
        {"refused and accepted", {"FORCE=ALL", "SAVELOGS=true"}, "Staging", "OS Administrator", 0, 14,
         "ForceOptions cannot be set", 1},
        {"accepted, then refused", {"SAVELOGS=true", "FORCE=ALL"}, "Staging", "OS Administrator", 0, 14,
         "ForceOptions cannot be set", 1},
        {"accepted, then refused, nothing written after", {"REQUESTSTATUS=Staged"}, "Pending", "OS Administrator", 0,
         14, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        seed(state(r.requestStatus, r.requestor));
        seedTaskQueue(r.queue);
        QFile::remove(backupPath());
        const Outcome run = set(r.items);
        EXPECT_EQ(run.rc, r.rc) << run.console.toStdString();
        EXPECT_TRUE(run.console.contains(QLatin1String(r.shown))) << run.console.toStdString();
        if (!*r.shown && r.rc == 14) {
            EXPECT_TRUE(run.console.isEmpty()) << run.console.toStdString();
        }
        // The backup follows what was written.
        EXPECT_EQ(backupWritten(), r.backup < 0 ? r.rc == 0 : r.backup == 1);
    }
    // Inside an import the write wins: a refused line of a backup does not
    // fail the restore.
    seed(state("Staging"));
    const Outcome imported = importSet({"FORCE=ALL", "SAVELOGS=true"});
    EXPECT_EQ(imported.rc, 0) << imported.console.toStdString();
    EXPECT_TRUE(flag(storedSettings(), "SaveLogs"));
    // The internal setting was written only after ISSELFUPDATE "true".
    seed(state("Idle"));
    set({"ISSELFUPDATE=true", "REQUESTSTATUS=Staged", "NORVDAKPID=77", "VERIFY=autoVerify"});
    EXPECT_EQ(str(storedSettings(), "RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(num(storedOwn(), "NORVDAKPID"), 77);
    EXPECT_TRUE(flag(storedOwn(), "IsSelfUpdate"));
}

// current mode × new mode × request state × self-update.
TEST_F(SetTest, ModeChangeRules)
{
    const struct
    {
        const char* current;
        const char* next;
        const char* state;
        bool selfUpdate;
        bool allowed;
    } rows[] = {
        {"ondemand", "autodeploy", "Installing", false, true},
        {"autodeploy", "AutoDeploy", "Staging", false, true},
        {"autodeploy", "ondemand", "idle", false, true},
        {"autostage", "ondemand", "Staged", false, true},
        {"autostage", "ondemand", "Staging", false, false},
        {"autostage", "autodeployreboot", "Staging", false, true},
        {"autodeploy", "ondemand", "Staged", false, false},
        {"autodeploy", "autostage", "InstalledPendingReboot", false, true},
        {"autodeploy", "ondemand", "Activating", false, false},
        {"autodeploy", "ondemand", "ScheduleFailed", false, true},
        {"autodeploy", "autodeployreboot", "schedulefailed", false, true},
        {"autodeployreboot", "autodeploy", "InstalledPendingReboot", false, false},
        {"autodeployreboot", "ondemand", "ScheduleFailed", false, true},
        {"autodeployreboot", "ondemand", "Installing", false, false},
        {"autodeployreboot", "ondemand", "Installing", true, true},
        {"autodeploy", "ondemand", "Staging", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.current) + " -> " + r.next + " in " + r.state);
        seed([&](CHIntent& own, CHIntent& settings) {
            own.amm(QStringLiteral("Mode"), QLatin1String(r.current));
            own.amm(QStringLiteral("IsSelfUpdate"), r.selfUpdate);
            settings.amm(QStringLiteral("RequestStatus"), QLatin1String(r.state));
        });
        CSetCommandExecutor executor(false, false, records(), {}, {}, {}, {}, QString(), false);
        shelltest::StdoutCapture capture;
        EXPECT_EQ(executor.isModeChangeAllowed(QLatin1String(r.next)), r.allowed);
        EXPECT_EQ(capture.text(), r.allowed ? QString()
                                            : QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state\n")
                                                  .arg(QLatin1String(r.current), QLatin1String(r.next),
                                                       QLatin1String(r.state)));
    }
    // A mode outside the set command's words fails the agent's checks: the
    // record is not taken from the controller.
    seed([](CHIntent& own, CHIntent&) { own.amm(QStringLiteral("Mode"), QStringLiteral("manual")); });
    CSetCommandExecutor executor(false, false, records(), {}, {}, {}, {}, QString(), false);
    EXPECT_THROW(executor.isModeChangeAllowed(QStringLiteral("ondemand")), std::runtime_error);
}

TEST_F(SetTest, ModeChangeRunsTheServiceStep)
{
    // No service files on this host: the registration fails, the removal of
    // a service that is not there succeeds.
    const struct
    {
        const char* current;
        const char* next;
        const char* shown;
        const char* step; // what the service step printed ("" none ran)
        int rc;
        bool isAutoAfter;
    } rows[] = {
        {"ondemand", "autostage", "Service will be registered and started", "Registration failed", 1, true},
        {"autodeploy", "ondemand", "Service will be stopped and unregistered", "Service deregistration successful", 0,
         false},
        {"autostage", "autodeploy", "Set Mode: autodeploy", "", 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.next);
        seed(state("Idle", "OS Administrator", r.current));
        QFile::remove(backupPath());
        CGlobal::isAuto = false;
        const Outcome run = set({QStringLiteral("MODE=") + QLatin1String(r.next)});
        EXPECT_TRUE(run.console.contains(QLatin1String(r.shown))) << run.console.toStdString();
        EXPECT_EQ(run.console.contains(QStringLiteral("egistration")), !!*r.step) << run.console.toStdString();
        EXPECT_TRUE(run.console.contains(QLatin1String(r.step))) << run.console.toStdString();
        // The mode stands whatever the step did; its result is the run's.
        EXPECT_EQ(str(storedOwn(), "Mode"), QLatin1String(r.next));
        EXPECT_EQ(CGlobal::isAuto, r.isAutoAfter);
        EXPECT_EQ(run.rc, r.rc);
        EXPECT_EQ(backupWritten(), r.rc == 0);
    }
    // The same mode: nothing written, the backup refreshed.
    seed(state("Idle"));
    const Outcome same = set({"MODE=OnDemand"});
    EXPECT_EQ(same.rc, 0);
    EXPECT_EQ(same.console, QStringLiteral("Mode already set to OnDemand\n"));
    EXPECT_EQ(str(storedOwn(), "Mode"), QStringLiteral("ondemand"));
    EXPECT_TRUE(backupWritten());
}

TEST_F(SetTest, HandlersWriteTheirMembersAndSayWhat)
{
    typedef std::function<void(CHIntent& own, CHIntent& settings)> Check;
    const struct
    {
        const char* what;
        QStringList items;
        Change before;
        QString shown;
        Check check;
    } rows[] = {
        {"yes/no", {"SAVELOGS=true", "IGNOREWARNINGS=FALSE", "TPMBYPASSFLAG=true"}, {},
         "Set SaveLogs: True\nSet IgnoreWarnings: False\nSet TpmByPassFlag: True\n\n",
         [](CHIntent&, CHIntent& s) {
             EXPECT_TRUE(flag(s, "SaveLogs"));
             EXPECT_FALSE(flag(s, "IgnoreWarnings"));
             EXPECT_TRUE(flag(s, "TpmByPassFlag"));
         }},
        {"force ALL", {"FORCE=ALL"}, {}, "Set ForceOptions: ALL\nForce options will take effect",
         [](CHIntent&, CHIntent& s) {
             const CHIntent o = child(s, "InstallationOptions");
             for (const char* m : {"Rewrite", "Downgrade", "FirmwareOnly", "SoftwareOnly"})
                 EXPECT_TRUE(flag(o, m)) << m;
         }},
        {"force keeps what it does not name",
         {"FORCE=REWRITE"},
         [](CHIntent&, CHIntent& s) {
             s.addModifyMember(QStringLiteral("InstallationOptions"),
                               kavtest::flags({{"Rewrite", false}, {"Downgrade", true}, {"FirmwareOnly", false},
                                               {"SoftwareOnly", false}}),
                               true);
         },
         "Set ForceOptions: REWRITE\n",
         [](CHIntent&, CHIntent& s) {
             const CHIntent o = child(s, "InstallationOptions");
             EXPECT_TRUE(flag(o, "Rewrite"));
             EXPECT_TRUE(flag(o, "Downgrade"));
             EXPECT_FALSE(flag(o, "FirmwareOnly"));
         }},
        {"force None clears", {"FORCE=ALL", "FORCE=None"}, {}, "Set ForceOptions: None\n",
         [](CHIntent&, CHIntent& s) {
             const CHIntent o = child(s, "InstallationOptions");
             for (const char* m : {"Rewrite", "Downgrade", "FirmwareOnly", "SoftwareOnly"})
                 EXPECT_FALSE(flag(o, m)) << m;
         }},
        {"optional components keep WBEM",
         {"OPTIONALCOMPONENTS=WEM,SNMP"},
         [](CHIntent&, CHIntent& s) {
             s.addModifyMember(QStringLiteral("OptionalComponents"),
                               kavtest::flags({{"WEM", false}, {"SNMP", false}, {"WBEM", true}}), true);
         },
         "Set OptionalComponents: WEM,SNMP\nOptionalComponents settings will take effect",
         [](CHIntent&, CHIntent& s) {
             const CHIntent o = child(s, "OptionalComponents");
             EXPECT_TRUE(flag(o, "WEM"));
             EXPECT_TRUE(flag(o, "SNMP"));
             EXPECT_TRUE(flag(o, "WBEM"));
         }},
        {"no installation options", {"FORCE=REWRITE"},
         [](CHIntent&, CHIntent& s) { s.removeMember(QStringLiteral("InstallationOptions")); },
         "Failed to set ForceOptions\n", [](CHIntent&, CHIntent& s) {
             EXPECT_FALSE(s.hasMember(QStringLiteral("InstallationOptions")));
         }},
        {"reboot action as written, the delay alone", {"ACTION=yes", "REBOOTDELAY=90"}, {},
         "Set RebootAction: yes\nRebootOptions settings will take effect during the next activation operation\n"
         "Set RebootDelay: 90\n",
         [](CHIntent&, CHIntent& s) {
             const CHIntent o = child(s, "RebootOptions");
             EXPECT_EQ(str(o, "Action"), QStringLiteral("yes"));
             EXPECT_EQ(str(o, "RebootMessage"), QStringLiteral("Rebooting"));
             EXPECT_EQ(num(o, "DelaySeconds"), 90);
         }},
        {"numbers and their buffers", {"POLLINGINTERVALINMINUTES=45", "STAGERETRYCOUNT=4", "SAVELOGS=true"}, {},
         "Set SaveLogs: True\n\nSet PollingIntervalInMinutes : 45\nSet StageRetryCount: 4\n\n",
         [](CHIntent& o, CHIntent& s) {
             EXPECT_EQ(num(o, "PollingIntervalInMinutes"), 45);
             EXPECT_EQ(num(s, "StageRetryCount"), 4);
         }},
        {"numbers out of the handler's range", {"POLLINGINTERVALINMINUTES=1", "STAGERETRYCOUNT=-1"}, {},
         "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\nFailed to set "
         "StageRetryCount: Value given is out of range (0-10)\n",
         [](CHIntent& o, CHIntent& s) {
             EXPECT_EQ(num(o, "PollingIntervalInMinutes"), 60);
             EXPECT_EQ(num(s, "StageRetryCount"), 0);
         }},
        {"reboot allowed no", {"REBOOTALLOWED=False"}, {}, "Successfully set reboot allowed flag to : false",
         [](CHIntent&, CHIntent& s) { EXPECT_FALSE(flag(s, "RebootAllowed")); }},
        {"reboot allowed yes", {"REBOOTALLOWED=True"},
         [](CHIntent&, CHIntent& s) { s.amm(QStringLiteral("RebootAllowed"), false); },
         "Successfully set reboot allowed flag to : true", [](CHIntent&, CHIntent& s) {
             EXPECT_TRUE(flag(s, "RebootAllowed"));
         }},
        {"queued updates on drop the baseline", {"BASELINEURI=http://h/b.iso", "ENABLEKELOQUEUEDUPDATES=true"},
         [](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator")); },
         "Successfully set Enable Kelo queued update to : true\nSet Baseline URI: None\n",
         [](CHIntent&, CHIntent& s) {
             EXPECT_TRUE(flag(s, "EnableKeloQueuedUpdates"));
             EXPECT_EQ(str(s, "UriBaseline"), QStringLiteral("None"));
             // The earlier baseline request is gone with it.
             EXPECT_EQ(str(s, "RequestStatus"), QStringLiteral("Idle"));
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        seed([&](CHIntent& own, CHIntent& settings) {
            state("Idle", "Kelo Vorlane Pack")(own, settings);
            if (r.before)
                r.before(own, settings);
        });
        const Outcome run = set(r.items);
        // A value the handler could not set fails the command.
        EXPECT_EQ(run.rc, r.shown.contains(QLatin1String("Failed to")) ? 1 : 0);
        EXPECT_TRUE(run.console.contains(r.shown)) << run.console.toStdString();
        CHIntent own = storedOwn();
        CHIntent settings = storedSettings();
        r.check(own, settings);
    }
}

TEST_F(SetTest, SelfUpdateFlagTakesOnlyItsTwoWords)
{
    seed();
    CSetCommandExecutor executor(false, false, records(), {}, {}, {}, {}, QString(), true);
    CHIntent own;
    EXPECT_FALSE(executor.setIsSelfUpdate(QStringLiteral("maybe"), own));
    EXPECT_FALSE(executor.setIsSelfUpdate(QString(), own));
    EXPECT_FALSE(own.hasMember(QStringLiteral("IsSelfUpdate")));
    EXPECT_TRUE(executor.setIsSelfUpdate(QStringLiteral("TRUE"), own));
    EXPECT_TRUE(flag(own, "IsSelfUpdate"));
}

TEST_F(SetTest, QueuedUpdatesOnFromAnImportOrAfterAFailedWriteKeepTheBaseline)
{
    seed(state("Idle"));
    const Outcome run = importSet({"BASELINEURI=http://h/b.iso", "ENABLEKELOQUEUEDUPDATES=true"});
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(flag(storedSettings(), "EnableKeloQueuedUpdates"));
    EXPECT_EQ(str(storedSettings(), "UriBaseline"), QStringLiteral("http://h/b.iso"));
    // From an import the URI is no new request.
    EXPECT_EQ(str(storedSettings(), "RequestStatus"), QStringLiteral("Idle"));

    // Older controllers: the switch is refused, and the URI set before it stays.
    m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, false));
    seed(state("Idle"));
    const Outcome old = set({"BASELINEURI=http://h/b.iso", "ENABLEKELOQUEUEDUPDATES=true"});
    EXPECT_TRUE(old.console.contains(QStringLiteral("Set enable Kelo queued flag is valid only on systems Ryn10 and above")));
    EXPECT_FALSE(flag(storedSettings(), "EnableKeloQueuedUpdates"));
    EXPECT_EQ(str(storedSettings(), "UriBaseline"), QStringLiteral("http://h/b.iso"));
}

TEST_F(SetTest, BaselineUriRequests)
{
    const QString secret = QStringLiteral("https://admin:Pw0rd@host/base.iso");
    const struct
    {
        const char* what;
        Change before;
        QString value;
        QString shown;
        bool newRequest;
    } rows[] = {
        {"credentials are masked on the console only", state("Idle", "Kelo Vorlane Pack", "ondemand"), secret,
         "Set Baseline URI: https://<********>host/base.iso\nIssue stage/deploy/deployreboot command for the new "
         "baseline setting to take effect\n\n",
         true},
        {"already pending: only the URI", state("Pending", "OS Administrator", "autostage"),
         QStringLiteral("http://h/b.iso"), "Set Baseline URI: http://h/b.iso\n\n", false},
        {"None in automatic mode", state("Idle", "Kelo Vorlane Pack", "autostage"), QStringLiteral("None"),
         "Set Baseline URI: None\nThe Mode is already set to Auto. Service will pick up the new baseline setting "
         "automatically\n\n",
         true},
        {"an image switches the queued updates off",
         [](CHIntent& o, CHIntent& s) {
             o.amm(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
             s.amm(QStringLiteral("EnableKeloQueuedUpdates"), true);
             s.amm(QStringLiteral("UriBaselineVersion"), QStringLiteral("1.0"));
             s.amm(QStringLiteral("DirectDeploy"), true);
         },
         QStringLiteral("http://h/b.iso"),
         "Set Baseline URI: http://h/b.iso\nIssue stage/deploy/deployreboot command for the new baseline setting to "
         "take effect\n\n",
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        seed(r.before);
        const CHIntent before = storedSettings();
        const Outcome run = set({QStringLiteral("BASELINEURI=") + r.value});
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.console, r.shown);
        EXPECT_FALSE(run.console.contains(QStringLiteral("Pw0rd")));
        EXPECT_FALSE(logText().contains(QStringLiteral("Pw0rd")));
        const CHIntent settings = storedSettings();
        EXPECT_EQ(str(settings, "UriBaseline"), r.value);
        EXPECT_FALSE(flag(settings, "EnableKeloQueuedUpdates"));
        EXPECT_EQ(str(settings, "RequestStatus"), r.newRequest ? QStringLiteral("Pending") : str(before, "RequestStatus"));
        if (r.newRequest) {
            EXPECT_EQ(str(settings, "UriBaselineVersion"), QString());
            EXPECT_EQ(str(storedOwn(), "OperationRequestor"), QStringLiteral("OS Administrator"));
            EXPECT_FALSE(flag(settings, "DirectDeploy"));
        }
    }
    // From an import: the URI only.
    seed(state("Idle", "OS Administrator", "autostage"));
    EXPECT_EQ(importSet({"BASELINEURI=http://h/b.iso"}).console, QStringLiteral("Set Baseline URI: http://h/b.iso\n\n"));
    EXPECT_EQ(str(storedSettings(), "RequestStatus"), QStringLiteral("Idle"));
}

TEST_F(SetTest, StagingDirectoryMoves)
{
    const QString oldDir = staging("/var/tmp/kav/stagingdirectory");
    // Staged: the tree is copied, the record written, the old directory removed.
    seed(state("Staged"));
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/pkg/a.bin"), "payload"));
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/data"), 0700));
    Outcome run = set({"STAGINGDIRECTORY=/data/stage"});
    EXPECT_EQ(run.rc, 0) << run.console.toStdString();
    EXPECT_TRUE(run.console.contains(QStringLiteral("Staged components moved to /data/stage\nSet StagingDirectory: /data/stage\n")))
        << run.console.toStdString();
    EXPECT_TRUE(run.console.contains(QStringLiteral("Previous staging directory /var/tmp/kav/stagingdirectory deleted")));
    EXPECT_EQ(read(staging("/data/stage/pkg/a.bin")), QStringLiteral("payload"));
    EXPECT_FALSE(QFileInfo::exists(oldDir));
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/stage"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(staging("/data/stage")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Exactly the same path (a trailing "/" aside): printed at once, nothing moved.
    run = set({"STAGINGDIRECTORY=/data/stage/"});
    EXPECT_EQ(run.console, QStringLiteral("Set StagingDirectory: /data/stage/\n"));
    EXPECT_TRUE(QFileInfo::exists(staging("/data/stage/pkg/a.bin")));

    // Letter case names another directory: a new, empty one is taken.
    seed([](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/data/stage")); });
    run = set({"STAGINGDIRECTORY=/data/Stage"});
    EXPECT_TRUE(run.console.contains(QStringLiteral("Set StagingDirectory: /data/Stage\n")));
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/Stage"));
    EXPECT_FALSE(QFileInfo::exists(staging("/data/stage")));

    // Not empty: refused at the command line; taken from an import only
    // when it is a staging directory the agent made (marked).
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/data/full/x"), "x"));
    ::chmod(QFile::encodeName(staging("/data/full")).constData(), 0700);
    run = set({"STAGINGDIRECTORY=/data/full"});
    EXPECT_TRUE(run.console.contains(QStringLiteral("Failed to set StagingDirectory: Target directory is not empty\n")));
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/Stage"));
    EXPECT_TRUE(importSet({"STAGINGDIRECTORY=/data/full"})
                    .console.contains(QStringLiteral("Failed to set StagingDirectory: Target directory is not fit for "
                                                     "staging: it holds files the agent did not put there")));
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/Stage"));
    EXPECT_FALSE(QFileInfo::exists(staging("/data/full/.kav-staging")));
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/data/full/.kav-staging"), ""));
    EXPECT_EQ(importSet({"STAGINGDIRECTORY=/data/full"}).rc, 0);
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/full"));
}

TEST_F(SetTest, UnsafeOrNestedStagingDirectoriesAreRefused)
{
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/data"), 0700));
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/open"), 0777));
    ::chmod(QFile::encodeName(staging("/open")).constData(), 0777);
    ASSERT_EQ(::symlink(QFile::encodeName(staging("/data")).constData(),
                        QFile::encodeName(staging("/link")).constData()),
              0);
    const struct
    {
        const char* value;
        const char* text;
        bool created; // a directory the refusal must not leave behind
    } rows[] = {
        {"\\\\server\\share", "Target directory cannot be a UNC path", false},
        {"relative/stage", "Target directory must be an absolute path", false},
        {"/data/../etc", "Target directory must be an absolute path", false},
        {"/", "Target directory is not fit for staging", false},
        {"/etc", "Target directory is not fit for staging", false},
        {"/open", "Target directory is not fit for staging", false},
        {"/link", "Target directory is not fit for staging", false},
        {"/link/stage", "Target directory is not fit for staging", true},
        {"/var/tmp/kav/stagingdirectory/inner", "Target directory cannot lie inside the current staging directory",
         true},
        {"/var/tmp/kav", "Target directory is not fit for staging", false},
        {"/nowhere/at/all", "Target directory could not be created", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        seed(state("Staged"));
        const Outcome run = set({QStringLiteral("STAGINGDIRECTORY=") + QLatin1String(r.value)});
        EXPECT_EQ(run.rc, 1);
        EXPECT_TRUE(run.console.contains(QStringLiteral("Failed to set StagingDirectory: ") + QLatin1String(r.text)))
            << run.console.toStdString();
        EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/var/tmp/kav/stagingdirectory"));
        EXPECT_TRUE(QFileInfo(staging("/var/tmp/kav/stagingdirectory")).isDir());
        if (r.created) {
            EXPECT_FALSE(QFileInfo::exists(staging(r.value))) << "left behind";
        }
    }
    // The old directory holding the new one.
    seed([](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/data/stage/inner")); });
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/data/stage/inner"), 0700));
    ::chmod(QFile::encodeName(staging("/data/stage")).constData(), 0700);
    const Outcome outer = importSet({"STAGINGDIRECTORY=/data/stage"});
    EXPECT_TRUE(outer.console.contains(QStringLiteral("cannot lie inside the current staging directory")));
    EXPECT_TRUE(QFileInfo(staging("/data/stage/inner")).isDir());

    // An old directory that fails the check is never removed.
    seed([](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/open")); });
    const Outcome keep = set({"STAGINGDIRECTORY=/data/new"});
    EXPECT_TRUE(keep.console.contains(QStringLiteral("Previous staging directory /open is left in place: it is "
                                                     "writable by group or others")))
        << keep.console.toStdString();
    EXPECT_TRUE(QFileInfo(staging("/open")).isDir());
    EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/data/new"));
}

TEST_F(SetTest, EmptyRunAndAuditEvents)
{
    seed(state("Idle"));
    Outcome run = set({});
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(run.console.isEmpty());
    EXPECT_TRUE(backupWritten());

    // A mode change is an audit event on channel 7.
    seed(state("Idle", "OS Administrator", "autostage"));
    set({"MODE=ondemand"});
    EXPECT_TRUE(QString::fromUtf8(audit(7)).contains(
        QStringLiteral("KAV's mode of operation is changing from Automatic to OnDemand")));

    // Settings that fail the agent's checks (without the member the gate
    // reads, or without the reboot options a handler writes into) are not
    // taken from the controller: the run stops before anything is written.
    for (const char* member : {"RequestStatus", "RebootOptions"}) {
        SCOPED_TRACE(member);
        seed([member](CHIntent&, CHIntent& s) { s.removeMember(QLatin1String(member)); });
        EXPECT_THROW(set({"SAVELOGS=true", "REBOOTMESSAGE=bye"}), std::runtime_error);
        EXPECT_FALSE(flag(storedSettings(), "SaveLogs"));
    }
}

} // namespace
