// The verify command against the fake update manager, signed as the staged
// build, the fake esxcli's boot instant, the real service manager and
// deregistration: the gate, the reboot detection with its 5 s tolerance, the
// staged-file checks, the debranded verify run, the activation, the forced
// road, the deploy's own step and the marker after each.
#include "dakfixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

#include "bundlesigner.h"
#include "deregistercommandexecutor.h"
#include "norvtoolslinuxservicemanager.h"
#include "securityutilitylinux.h"
#include "stagingdirectory.h"
#include "stopcommandexecutor.h"
#include "verifycommandexecutor.h"

namespace {

using daktest::DakTest;
using kavtest::BundleTree;
using kavtest::DakBuild;

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kFormat = QStringLiteral("yyyyMMddhhmmss");

struct Request
{
    QString state = QStringLiteral("InstalledPendingReboot");
    QString verify = QStringLiteral("autoVerify");
    QString mode = QStringLiteral("autodeploy");
    QString selfUpdate = QStringLiteral("None");
    QString agentPackage = QStringLiteral("kav-2.5.0.linux.vib");
    int bootDelta = 60; // current boot minus recorded boot, in seconds
    bool emptyBootTime = false;
    bool saveLogs = false;
    QStringList components {QStringLiteral("a.zip"), QStringLiteral("b.zip")};
};

// A security utility whose proof of the update manager throws.
class ThrowingSecurity : public CSecurityUtilityLinux
{
public:
    int verifyNORVDAKFiles(QString) override { throw std::runtime_error("lost the controller"); }
};

class VerifyTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        m_boot = QDateTime::currentSecsSinceEpoch() - 3600;
        ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/boottime"), QByteArray::number(m_boot)));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run")));
    }
    void TearDown() override
    {
        CStagingDirectory::clearInUse();
        DakTest::TearDown();
    }

    // The staged update manager signed as its build, the components beside it.
    void stage(bool debranded = true)
    {
        const BundleTree tree(dakDir);
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory/x64"), 0700));
        ASSERT_TRUE(tree.writeProgramFiles(debranded ? DakBuild::Newer : DakBuild::Older));
        stageDak(debranded);
        QFile::remove(tree.file(QStringLiteral("gatherlogs.sh")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_FAKE_GATHERLOGS), tree.file(QStringLiteral("gatherlogs.sh"))));
        ::chmod(QFile::encodeName(tree.file(QStringLiteral("gatherlogs.sh"))).constData(), 0700);
        ASSERT_TRUE(debranded ? tree.signAggregatedList() : tree.signHashFile(DakBuild::Older));
        for (const char* name : {"a.zip", "b.zip"})
            ASSERT_TRUE(cryptotest::writeAll(dakDir + QLatin1Char('/') + QLatin1String(name), name));
    }

    void records(const Request& s)
    {
        QJsonArray inventory;
        for (const QString& name : s.components)
            inventory.append(QJsonObject {{"ComponentFileName", name}, {"DeploymentResult", "SuccessRebootRequired"}});
        const QString recorded = s.emptyBootTime
            ? QString()
            : QDateTime::fromSecsSinceEpoch(m_boot - s.bootDelta).toString(kFormat);
        const QJsonObject all {
            {"norvkav",
             QJsonObject {{"OperationRequestor", "OS Administrator"},
                          {"StagingDirectory", "/var/tmp/kav/stagingdirectory"},
                          {"IsSelfUpdate", false},
                          {"SelfUpdateStatus", s.selfUpdate},
                          {"KAVCompName", s.agentPackage},
                          {"Mode", s.mode},
                          {"Verify", s.verify},
                          {"LastBootUptime", recorded},
                          {"PollingIntervalInMinutes", 60}}},
            {"settings",
             QJsonObject {{"RequestStatus", s.state}, {"OperationMode", "Online"}, {"MessageID", ""},
                          {"SaveLogs", s.saveLogs}, {"IgnoreWarnings", false}, {"TpmByPassFlag", false},
                          {"DirectDeploy", false}, {"UriBaseline", "None"}, {"EnableKeloQueuedUpdates", false}}},
            {"systeminventory", QJsonObject {{"HasFailedDependencies", false}, {"ComponentInventory", inventory}}},
        };
        ASSERT_TRUE(seedAll(QJsonDocument(all).toJson()));
        dak();
        log.clear();
        freshRun();
    }

    RetCode run(bool skipRebootDetection = false, bool force = false,
                QSharedPointer<CSecurityUtility> security = QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()))
    {
        dak();
        QSharedPointer<CNorvToolsServiceManager> manager(new CNorvToolsLinuxServiceManager(view()));
        QSharedPointer<CCommandExecutor> stop(new CStopCommandExecutor(true, true, manager, restAdapter(), view()));
        QSharedPointer<CCommandExecutor> deregister(
            new CDeregisterCommandExecutor(true, true, manager, stop, restAdapter(), view(), false));
        CVerifyCommandExecutor verify(true, true, view(), restAdapter(), deregister, manager, skipRebootDetection,
                                      force, security);
        return verify.execute();
    }

    QString stored(const QString& ns, const char* name)
    {
        dak();
        return view().getString(ns, QLatin1String(name));
    }
    QStringList deploymentResults()
    {
        dak();
        CHIntent inventory;
        EXPECT_EQ(view().getNorvToolsSystemInventoryNS(inventory), RC_NoError);
        QStringList out;
        bool ok = false;
        for (const HSharedPtr& c : inventory.ghl(QStringLiteral("ComponentInventory"), ok))
            out << c->gs(QStringLiteral("DeploymentResult"), ok);
        return out;
    }
    QStringList additionalArgs()
    {
        dak();
        const HIntentList ids = view().getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
        bool ok = false;
        return ids.isEmpty() ? QStringList() : ids.first()->gsl(QStringLiteral("MessageArgs"), ok);
    }
    // The staged program's runs since records(): its version query (seen
    // in the log), then the runs it recorded.
    QStringList runKinds() const
    {
        QStringList kinds;
        if (log.text().contains(QStringLiteral("DAK version : ")))
            kinds << QStringLiteral("version");
        for (const daktest::DakCall& call : calls())
            kinds << call.json.value(QStringLiteral("kind")).toString();
        return kinds;
    }
    static QByteArray verifyPlan(int exit, const QByteArray& needs)
    {
        return "{\"Verify\": {\"exit\": " + QByteArray::number(exit)
            + ", \"report\": \"<report><updatetobeappliedreport><system>" + needs
            + "</system></updatetobeappliedreport></report>\"}}";
    }

    qint64 m_boot = 0;
};

TEST_F(VerifyTest, GateByMarkerAndRequestState)
{
    struct Case
    {
        const char* verify;
        const char* state;
        const char* refusal; // null: allowed
    } cases[] = {
        {"noVerify", "InstalledPendingReboot", "Verify command is not allowed as verification is already performed"},
        {"NOVERIFY", "Activated", "Verify command is not allowed as verification is already performed"},
        {"Verifying", "Activating", "Verify command is not allowed when verification is in progress"},
        {"autoVerify", "Staged", "Current deploy status is Staged. Verify command is not allowed"},
        {"autoVerify", "ActivateFailed", "Current deploy status is ActivateFailed. Verify command is not allowed"},
        {"autoVerify", "installedpendingreboot", nullptr},
        {"noAutoVerify", "Activating", nullptr},
        {"autoVerify", "Activated", nullptr},
    };
    stage();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verify) + " " + c.state);
        Request s;
        s.verify = QLatin1String(c.verify);
        s.state = QLatin1String(c.state);
        records(s);
        // Forced, so that an allowed run is short and always activates.
        const RetCode rc = run(false, true);
        if (c.refusal) {
            EXPECT_EQ(rc, RC_NotAllowed);
            EXPECT_TRUE(log.has(QLatin1String(c.refusal))) << log.text().toStdString();
            EXPECT_EQ(stored(kOwn, "Verify"), QLatin1String(c.verify));
            EXPECT_EQ(stored(kSettings, "RequestStatus"), QLatin1String(c.state));
            EXPECT_EQ(stored(kOwn, "KAVCompName"), s.agentPackage);
        } else if (QLatin1String(c.state) == QLatin1String("Activated")) {
            // Already activated, nothing to deregister: nothing changes.
            EXPECT_EQ(rc, RC_NoError);
            EXPECT_EQ(stored(kOwn, "Verify"), QLatin1String(c.verify));
            EXPECT_EQ(stored(kOwn, "KAVCompName"), s.agentPackage);
        } else {
            EXPECT_EQ(rc, RC_Success);
            EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("Activated"));
        }
    }
}

// Recorded boot time T against the current one: more than 5 s later is a
// reboot, within 5 s (bounds included) none, more than 5 s earlier or no
// comparable times a failed detection.
TEST_F(VerifyTest, RebootDetectionByBootTimes)
{
    plan(verifyPlan(0, ""));
    stage();
    struct Case
    {
        const char* what;
        int delta;
        bool emptyRecorded;
        bool queryFails;
        RetCode rc;
        const char* line;
    } cases[] = {
        {"T+6 s: reboot", 6, false, false, RC_Success, "Current boot uptime is more than last boot uptime; Reboot detected"},
        {"T+5 s: no reboot", 5, false, false, RC_NothingToDo, "Server Reboot didn't happen so not verifying"},
        {"T-5 s: no reboot", -5, false, false, RC_NothingToDo, "Server Reboot didn't happen so not verifying"},
        {"T-6 s: detection failed", -6, false, false, RC_RebootDetectionFailed,
         "Current boot uptime is less than last boot uptime; Reboot detection failed"},
        {"boot-time query failed", 60, false, true, RC_RebootDetectionFailed,
         "The boot times cannot be compared; Reboot detection failed"},
        {"no recorded boot time", 60, true, false, RC_RebootDetectionFailed,
         "The boot times cannot be compared; Reboot detection failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request s;
        s.bootDelta = c.delta;
        s.emptyBootTime = c.emptyRecorded;
        records(s);
        const QString recordedBoot = stored(kOwn, "LastBootUptime");
        if (c.queryFails)
            fakes.answer(QStringLiteral("esxcli"), "", 1, {"system", "stats", "uptime", "get"});
        else
            fakes.forget(QStringLiteral("esxcli"), {"system", "stats", "uptime", "get"});

        EXPECT_EQ(run(), c.rc);
        EXPECT_TRUE(log.has(QLatin1String(c.line))) << log.text().toStdString();
        EXPECT_EQ(stored(kOwn, "KAVCompName"), QString());
        if (c.rc == RC_Success) {
            EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("Activated"));
            EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("noVerify"));
            EXPECT_EQ(stored(kOwn, "LastBootUptime"), QDateTime::fromSecsSinceEpoch(m_boot).toString(kFormat));
            EXPECT_TRUE(log.has(QStringLiteral("Verification successful")));
            continue;
        }
        EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("InstalledPendingReboot"));
        EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("autoVerify"));
        EXPECT_EQ(stored(kOwn, "LastBootUptime"), recordedBoot);
        EXPECT_EQ(stored(kSettings, "MessageID").endsWith(QLatin1String("RebootDetectionFailed")),
                  c.rc == RC_RebootDetectionFailed);
        EXPECT_TRUE(log.has(QStringLiteral("Requires reboot to activate some of the components. Use -activate command to "
                                           "reboot")));
        EXPECT_TRUE(calls().isEmpty()); // no staged program ran
    }
}

// Each missing or unproven item fails the activation with 75 and runs no
// staged program that was not proven first.
TEST_F(VerifyTest, StagedFileChecksFailWith75)
{
    struct Case
    {
        const char* what;
        std::function<void(Request&)> change;
        RetCode rc;
        QStringList ran; // the fake update manager's runs
    } cases[] = {
        {"all present", [](Request&) {}, RC_Success, {"version", "Verify"}},
        {"no staging directory",
         [this](Request&) { QDir(dakDir).removeRecursively(); }, RC_ActivationFailedDueToMissingFiles, {}},
        {"an update-manager file missing",
         [this](Request&) { QFile::remove(dakDir + QStringLiteral("/x64/rest/kelorest")); },
         RC_ActivationFailedDueToMissingFiles, {}},
        {"a component missing", [this](Request&) { QFile::remove(dakDir + QStringLiteral("/b.zip")); },
         RC_ActivationFailedDueToMissingFiles, {}},
        {"an unsupported version",
         [this](Request&) { plan(R"({"versionOutput": "Updexa Manager 7.3.9"})"); },
         RC_ActivationFailedDueToMissingFiles, {"version"}},
        {"empty inventory", [](Request& s) { s.components.clear(); },
         RC_ActivationFailedDueToMissingFiles, {}},
        {"the agent's own package missing after a completed self-update",
         [](Request& s) {
             s.selfUpdate = QStringLiteral("Completed");
             s.components << s.agentPackage;
         },
         RC_Success, {"version", "Verify"}},
        {"the agent's own package missing, self-update not completed",
         [](Request& s) { s.components << s.agentPackage; }, RC_ActivationFailedDueToMissingFiles, {}},
        {"the update manager changed after it was staged",
         [this](Request&) {
             QFile f(dakDir + QStringLiteral("/x64/dak_bin_x64"));
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("tampered");
         },
         RC_ActivationFailedDueToMissingFiles, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dakDir).removeRecursively();
        stage();
        plan(verifyPlan(0, ""));
        Request s;
        c.change(s);
        records(s);

        EXPECT_EQ(run(), c.rc);
        EXPECT_EQ(runKinds(), c.ran);
        EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("noVerify"));
        EXPECT_EQ(stored(kOwn, "LastBootUptime"), QDateTime::fromSecsSinceEpoch(m_boot).toString(kFormat));
        if (c.rc == RC_Success) {
            EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("Activated"));
            continue;
        }
        EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("ActivateFailed"));
        EXPECT_TRUE(stored(kSettings, "MessageID").endsWith(QLatin1String("ActivationFailedDueToMissingFiles")));
        EXPECT_TRUE(log.has(QStringLiteral("Activation failed due to missing DAK files")));
        EXPECT_FALSE(log.has(QStringLiteral("Verification successful")));
    }
}

TEST_F(VerifyTest, DebrandedVerifyRunAndBrandedActivation)
{
    // Debranded, two components not in effect: 73 with 74 naming both.
    stage(true);
    plan(verifyPlan(1, "<needs_install><component><filename>a.zip</filename></component>"
                       "<component><filename>b.zip</filename></component></needs_install>"));
    records(Request());
    EXPECT_EQ(run(), RC_ActivationFailed);
    EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("ActivateFailed"));
    EXPECT_TRUE(stored(kSettings, "MessageID").endsWith(QLatin1String("ActivationFailed")));
    EXPECT_EQ(additionalArgs(), QStringList {QStringLiteral("a.zip,b.zip")});
    EXPECT_TRUE(log.has(QStringLiteral("Verification failed")));
    EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(deploymentResults(), (QStringList {"SuccessRebootRequired", "SuccessRebootRequired"}));

    // Debranded, all in effect: activated.
    plan(verifyPlan(0, ""));
    records(Request());
    EXPECT_EQ(run(), RC_Success);
    EXPECT_EQ(deploymentResults(), (QStringList {"Success", "Success"}));

    // Branded: no verify run, every component activated.
    QDir(dakDir).removeRecursively();
    stage(false);
    records(Request());
    EXPECT_EQ(run(), RC_Success);
    EXPECT_EQ(runKinds(), QStringList {QStringLiteral("version")});
    EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("Activated"));
    EXPECT_TRUE(stored(kSettings, "MessageID").endsWith(QLatin1String("Success")));
    EXPECT_EQ(deploymentResults(), (QStringList {"Success", "Success"}));
    EXPECT_TRUE(log.has(QStringLiteral("Verification successful")));
}

TEST_F(VerifyTest, ForcedRoadAndTheDeploysOwnStep)
{
    // Forced: no detection (the boot times say no reboot), no checks.
    Request s;
    s.bootDelta = 0;
    records(s);
    const QString recorded = stored(kOwn, "LastBootUptime");
    EXPECT_EQ(run(false, true), RC_Success);
    EXPECT_TRUE(log.has(QStringLiteral("Force Verification successful")));
    EXPECT_FALSE(log.has(QStringLiteral("In else case of m_forceflag")));
    EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(stored(kOwn, "LastBootUptime"), recorded);
    EXPECT_TRUE(calls().isEmpty());

    // The deploy's step: no detection, the checks run, 33; the recorded boot
    // time stays.
    stage();
    plan(verifyPlan(0, ""));
    s.state = QStringLiteral("Activating");
    s.verify = QStringLiteral("noAutoVerify");
    records(s);
    EXPECT_EQ(run(true, false), RC_Success);
    EXPECT_TRUE(log.has(QStringLiteral("Verifying before moving the state to activated")));
    EXPECT_FALSE(log.has(QStringLiteral("In else case of m_forceflag")));
    EXPECT_EQ(runKinds(), (QStringList {"version", "Verify"}));
    EXPECT_EQ(stored(kOwn, "LastBootUptime"), recorded);
    EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("noVerify"));
}

TEST_F(VerifyTest, OnDemandServiceDeregisteredAndLogsGathered)
{
    stage();
    plan(verifyPlan(0, ""));
    const QString script = QStringLiteral("/etc/init.d/kavd");

    // Already activated: only the deregistration, nothing else changes.
    Request s;
    s.state = QStringLiteral("Activated");
    s.mode = QStringLiteral("OnDemand");
    ASSERT_TRUE(root.writeFile(script, "#!/bin/sh\n"));
    records(s);
    EXPECT_EQ(run(), RC_NoError);
    EXPECT_TRUE(log.has(QStringLiteral("Stopping and deregistering the service used for autoverification")));
    EXPECT_TRUE(log.has(QStringLiteral("Service deregistration successful")));
    EXPECT_FALSE(QFile::exists(root.path(script)));
    EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("autoVerify"));
    EXPECT_EQ(stored(kOwn, "KAVCompName"), s.agentPackage);

    // After the reboot: deregistered, activated, the staged script (proven
    // with the update manager) gathers the logs.
    s.state = QStringLiteral("InstalledPendingReboot");
    s.saveLogs = true;
    ASSERT_TRUE(root.writeFile(script, "#!/bin/sh\n"));
    records(s);
    EXPECT_EQ(run(), RC_Success);
    EXPECT_FALSE(QFile::exists(root.path(script)));
    const QList<QStringList> gathered = fakes.calls(QStringLiteral("gatherlogs"));
    ASSERT_EQ(gathered.size(), 1);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Verify_DAK_KAV_Logs_"))) << log.text().toStdString();
    EXPECT_EQ(QDir(root.path(QStringLiteral("/var/tmp/kav/logs")))
                  .entryList({QStringLiteral("Verify_DAK_KAV_Logs_*.tar.gz")}, QDir::Files)
                  .size(),
              1)
        << "the archive goes to the agent's own folder";

    // A staged update manager that fails its proof: the script beside the
    // program is preferred (there is none here, so nothing runs).
    fakes.clearCalls(QStringLiteral("gatherlogs"));
    QFile f(dakDir + QStringLiteral("/x64/dak_bin_x64"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("tampered");
    f.close();
    records(s);
    EXPECT_EQ(run(), RC_ActivationFailedDueToMissingFiles);
    EXPECT_TRUE(fakes.calls(QStringLiteral("gatherlogs")).isEmpty());
}

TEST_F(VerifyTest, MarkerRestoredWhenTheRunIsCutShort)
{
    stage();
    records(Request());
    EXPECT_THROW(run(false, false, QSharedPointer<CSecurityUtility>(new ThrowingSecurity())), std::runtime_error);
    EXPECT_EQ(stored(kOwn, "Verify"), QStringLiteral("autoVerify"));
    EXPECT_EQ(stored(kSettings, "RequestStatus"), QStringLiteral("InstalledPendingReboot"));
}

} // namespace
