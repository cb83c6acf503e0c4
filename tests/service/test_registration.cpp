// The register and deregister commands over the real service manager, start
// and stop executors, the fake service and the emulated controller: what is
// installed, started, stopped and removed, the texts, audit events and
// RetCodes, the provider removal and the staging directory.
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "deregistercommandexecutor.h"
#include "registercommandexecutor.h"
#include "startstopfixture.h"

namespace {

using servicetest::Check;
using servicetest::CheckPasses;
using servicetest::Generation3;
using servicetest::Records;

const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);

enum Service { NotInstalled, InstalledStopped, Running };

class RegistrationTest : public servicetest::StartStopTest
{
protected:
    void service(Service s)
    {
        if (s != NotInstalled)
            installInitScript();
        if (s == Running)
            runningService();
    }
    bool scriptInstalled() const { return QFileInfo::exists(m_root.path(QStringLiteral("/etc/init.d/kavd"))); }

    Run registerRun(bool ignoreMode, bool installOnly)
    {
        QSharedPointer<CNorvToolsServiceManager> shared = m_manager;
        QSharedPointer<CCommandExecutor> start(
            new CStartCommandExecutor(false, false, shared, *m_adapter, *m_records, false));
        CRegisterCommandExecutor reg(false, false, shared, start, QStringLiteral("/opt/kav/bin/kav"), *m_adapter,
                                     *m_records, ignoreMode, installOnly);
        return run(reg);
    }
    Run deregisterRun(bool removeProvider)
    {
        QSharedPointer<CNorvToolsServiceManager> shared = m_manager;
        QSharedPointer<CCommandExecutor> stop(new CStopCommandExecutor(false, false, shared, *m_adapter, *m_records));
        CDeregisterCommandExecutor dereg(false, false, shared, stop, *m_adapter, *m_records, removeProvider);
        return run(dereg);
    }

    // The controller's provider collection: the agent's entry (its namespace
    // registered by the seed) or another provider's only, the namespace
    // still answering.
    void providers(bool withAgent)
    {
        keloemu::RedfishService& service = keloemu::redfishService(*m_emu);
        // A fresh entry of the agent's; its records stay.
        service.setAgentRegistered(false);
        service.setAgentRegistered(true);
        if (withAgent)
            return;
        service.setResource("/redfish/v1/Providers/other",
                            kavtest::toEmulatorJson(R"({"@odata.id": "/redfish/v1/Providers/other",
                                "Resources": [{"href": "/redfish/v1/systems/1/other/", "Type": "Provider"}]})"));
        service.setResource("/redfish/v1/Providers", kavtest::toEmulatorJson(R"({"@odata.id": "/redfish/v1/Providers/",
                                "Members": [{"@odata.id": "/redfish/v1/Providers/other"}]})"));
    }
    bool agentProviderListed()
    {
        keloemu::RedfishService& service = keloemu::redfishService(*m_emu);
        const Json::Value collection = service.resource("/redfish/v1/Providers");
        for (const Json::Value& member : collection["Members"]) {
            const Json::Value entry = service.resource(member["@odata.id"].asString());
            for (const Json::Value& resource : entry["Resources"])
                if (QString::fromStdString(resource["href"].asString()).endsWith(QLatin1String("/norvkav/")))
                    return true;
        }
        return false;
    }
};

TEST_F(RegistrationTest, RegisterGateByRequestStateSelfUpdateAndController)
{
    const QString refused = QStringLiteral("Current deploy status is %1. Register command is not allowed");
    struct Case
    {
        const char* status;
        bool selfUpdate;
        Check check;
        bool allowed;
    } cases[] = {
        {"Pending", false, CheckPasses, true},        {"Idle", false, CheckPasses, true},
        {"InstalledPendingReboot", false, CheckPasses, true},
        {"Staging", false, CheckPasses, false},       {"Activating", false, CheckPasses, false},
        {"installing", false, CheckPasses, false},    {"Installing", true, CheckPasses, true},
        {"Staging", false, Generation3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.selfUpdate ? " self-update" : "") + (c.check ? " unreachable" : ""));
        Records r;
        r.requestStatus = QLatin1String(c.status);
        r.selfUpdate = c.selfUpdate;
        r.mode = QStringLiteral("onDemand");
        seed(r);
        controller(c.check);
        const Run run = registerRun(false, false);
        if (c.allowed) {
            EXPECT_NE(run.rc, 14);
            EXPECT_FALSE(run.console.contains(refused.arg(QLatin1String(c.status)))) << run.console.toStdString();
        } else {
            EXPECT_EQ(run.rc, 14);
            EXPECT_EQ(run.console, refused.arg(QLatin1String(c.status)) + QLatin1Char('\n'));
            EXPECT_FALSE(run.log.contains(QStringLiteral("Kelo Accessibility")));
        }
    }
}

TEST_F(RegistrationTest, RegisterByControllerModeServiceAndOutcome)
{
    const QString ok = QStringLiteral("Registration successful");
    const QString failed = QStringLiteral("Registration failed");
    const QString already = QStringLiteral("Service already registered");
    struct Case
    {
        const char* what;
        Check check;
        const char* mode;
        const char* verify;
        Service before;
        bool sources; // the init script to install is there
        bool ignoreMode;
        bool installOnly;
        int rc;
        QStringList console;
        QStringList notConsole;
        bool installed;
        bool running;
    } cases[] = {
        {"on-demand: nothing touched", CheckPasses, "onDemand", "noVerify", NotInstalled, true, false, false, 0, {ok},
         {already}, false, false},
        {"autodeploy, not installed: install and start", CheckPasses, "autodeploy", "noVerify", NotInstalled, true,
         false, false, 0, {"KAV Service started successfully", ok}, {already}, true, true},
        {"autodeploy, install fails: no start", CheckPasses, "autodeploy", "noVerify", NotInstalled, false, false,
         false, 1, {failed}, {ok, "KAV Service"}, false, false},
        {"autodeploy, not installed, install only", CheckPasses, "AutoStage", "noVerify", NotInstalled, true, false,
         true, 0, {ok}, {already, "KAV Service"}, true, false},
        {"installed and stopped, install only", CheckPasses, "autodeploy", "noVerify", InstalledStopped, false, false,
         true, 0, {already, ok}, {"KAV Service"}, true, false},
        {"installed and stopped: started", CheckPasses, "autodeploy", "noVerify", InstalledStopped, false, false,
         false, 0, {already, "KAV Service started successfully", ok}, {}, true, true},
        {"running: the start counts it a success", CheckPasses, "autodeploy", "noVerify", Running, false, false,
         false, 0, {already, "KAV Service is already running", ok}, {}, true, true},
        {"mode ignored, the start refuses the on-demand mode", CheckPasses, "onDemand", "noVerify", NotInstalled, true,
         true, false, 1, {"This operation is not allowed as the mode is onDemand", failed}, {ok}, true, false},
        {"mode ignored for the verification service", CheckPasses, "onDemand", "autoVerify", NotInstalled, true, true,
         false, 0, {"KAV Service started successfully", ok}, {}, true, true},
        {"controller unreachable: installed and started whatever the mode", Generation3, "onDemand", "noVerify",
         NotInstalled, true, false, false, 0, {"KAV Service started successfully", ok}, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::service::endServices(m_root, m_fakes->dir());
        QFile::remove(pidFile());
        QFile::remove(m_root.path(QStringLiteral("/etc/init.d/kavd")));
        QDir(m_root.path(QStringLiteral("/opt/kav/scripts"))).removeRecursively();
        QDir(m_root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"))).removeRecursively();
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/etc/init.d")));
        if (c.sources) {
            ASSERT_TRUE(kavtest::service::laySources(m_root));
        }
        Records r;
        r.mode = QLatin1String(c.mode);
        r.verify = QLatin1String(c.verify);
        seed(r);
        controller(c.check);
        service(c.before);

        const Run run = registerRun(c.ignoreMode, c.installOnly);
        EXPECT_EQ(run.rc, c.rc);
        for (const QString& text : c.console)
            EXPECT_TRUE(run.console.contains(text)) << text.toStdString() << "\n" << run.console.toStdString();
        for (const QString& text : c.notConsole)
            EXPECT_FALSE(run.console.contains(text)) << text.toStdString() << "\n" << run.console.toStdString();
        EXPECT_EQ(scriptInstalled(), c.installed);
        EXPECT_EQ(pidFileExists(), c.running);
        EXPECT_TRUE(run.log.contains(QStringLiteral("Kelo Accessibility = %1").arg(c.check == CheckPasses ? 1 : 0)));
        EXPECT_TRUE(run.events.contains(c.rc == 0 ? QStringLiteral("KAV service is registered successfully")
                                                  : QStringLiteral("KAV service registration failed")))
            << run.events.toStdString();
        // The staging directory only with the controller's word on it.
        const QFileInfo staging(m_root.path(QStringLiteral("/var/tmp/kav/stagingdirectory")));
        EXPECT_EQ(staging.isDir(), c.check == CheckPasses);
    }
}

// The staging directory the agent record names is created, private, only
// when its path passes the staging-directory rules; a folder made through a
// link on the way is not left behind.
TEST_F(RegistrationTest, RegisterCreatesOnlyAFitStagingDirectory)
{
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/elsewhere")));
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/tmp")));
    ASSERT_EQ(::symlink(QFile::encodeName(m_root.path(QStringLiteral("/elsewhere"))).constData(),
                        QFile::encodeName(m_root.path(QStringLiteral("/var/tmp/link"))).constData()),
              0);
    struct Case
    {
        const char* staging;
        const char* madeAt; // where a folder is left; null: none
    } cases[] = {
        {"/data/staging/deep", "/data/staging/deep"},
        {"/var/tmp/kav/staging/deep", nullptr}, // beside the agent's database and keys
        {"/var/tmp/kav/../escape", nullptr},
        {"/var/tmp/link/staging", nullptr},
        {"relative/staging", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staging);
        Records r;
        r.mode = QStringLiteral("onDemand");
        r.staging = QLatin1String(c.staging);
        seed(r);
        controller(CheckPasses);
        const Run run = registerRun(false, false);
        EXPECT_EQ(run.rc, 0);
        if (c.madeAt) {
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(m_root.path(QLatin1String(c.madeAt))).constData(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_TRUE(run.log.contains(QStringLiteral("is not created"))) << run.log.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(m_root.path(QStringLiteral("/var/tmp/escape"))));
    EXPECT_FALSE(QFileInfo::exists(m_root.path(QStringLiteral("/elsewhere/staging"))));
    EXPECT_FALSE(QFileInfo::exists(m_root.path(QStringLiteral("/opt/kav/bin/relative"))));
}

TEST_F(RegistrationTest, DeregisterByServiceAndProvider)
{
    const QString ok = QStringLiteral("Service deregistration successful");
    const QString stopFailed = QStringLiteral("Failed to stop service. Service deregistration failed");
    const QString uninstallFailed = QStringLiteral("Service deregistration failed");
    const QString removed = QStringLiteral("Successfully removed KAV RIS Provider");
    const QString notRemoved = QStringLiteral("Failed to remove the KAV RIS Provider");
    enum Provider { Listed, NotListed };
    struct Case
    {
        const char* what;
        Service before;
        const char* status;
        bool uninstallFails;
        bool removeProvider;
        Provider provider;
        int rc;
        QStringList console;
        QString event;
        bool installedAfter;
        bool listedAfter;
    } cases[] = {
        {"running: stopped, uninstalled, provider removed", Running, "Idle", false, true, Listed, 0, {ok, removed},
         "KAV service deregistration successful", false, false},
        {"not installed: nothing to stop, provider removed", NotInstalled, "Idle", false, true, Listed, 0,
         {ok, removed}, "KAV service deregistration successful", false, false},
        {"uninstalled, provider entry missing: the removal's failure stands", InstalledStopped, "Idle", false, true,
         NotListed, 1, {ok, notRemoved}, "KAV service deregistration successful", false, false},
        {"stop refused: not turned into 0 by the provider removal", Running, "Staging", false, true, Listed, 14,
         {stopFailed, removed}, "KAV failed to stop its service. Service deregistration failed", true, false},
        {"uninstall fails", InstalledStopped, "Idle", true, true, Listed, 1, {uninstallFailed, removed},
         "KAV service deregistration failed", true, false},
        {"the deregistration step: the provider stays", Running, "Idle", false, false, Listed, 0, {ok},
         "KAV service deregistration successful", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kavtest::service::endServices(m_root, m_fakes->dir());
        QFile::remove(pidFile());
        QDir(m_root.path(QStringLiteral("/etc/init.d/kavd"))).removeRecursively();
        QFile::remove(m_root.path(QStringLiteral("/etc/init.d/kavd")));
        Records r;
        r.requestStatus = QLatin1String(c.status);
        seed(r);
        controller(CheckPasses);
        providers(c.provider == Listed);
        service(c.before);
        if (c.uninstallFails) {
            // A folder in the script's place cannot be removed as a file.
            QFile::remove(m_root.path(QStringLiteral("/etc/init.d/kavd")));
            ASSERT_TRUE(m_root.writeFile(QStringLiteral("/etc/init.d/kavd/keep"), "x"));
        }
        // The cached Settings, to see that a removal drops the cache.
        ASSERT_EQ(m_records->getString(kSettings, QStringLiteral("RequestStatus")),
                  QLatin1String(c.status));

        const Run run = deregisterRun(c.removeProvider);
        EXPECT_EQ(run.rc, c.rc);
        QString expected;
        for (const QString& text : c.console)
            expected += text + QLatin1Char('\n');
        EXPECT_TRUE(run.console.endsWith(expected)) << run.console.toStdString();
        if (c.before == NotInstalled) {
            EXPECT_EQ(run.console, expected); // nothing stopped or uninstalled
        }
        EXPECT_TRUE(run.events.contains(c.event)) << run.events.toStdString();
        EXPECT_EQ(scriptInstalled(), c.installedAfter);
        EXPECT_FALSE(c.status == QLatin1String("Idle") && pidFileExists());
        EXPECT_EQ(agentProviderListed(), c.listedAfter);

        HSharedPtr settings(new CHIntent());
        settings->amm(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
        store(QStringLiteral("settings"), settings);
        const bool dropped = c.removeProvider && c.console.contains(removed);
        EXPECT_EQ(m_records->getString(kSettings, QStringLiteral("RequestStatus")),
                  dropped ? QStringLiteral("Pending") : QLatin1String(c.status));
    }
}

} // namespace
