// The service manager against real processes: the fake service started
// detached or as a child, unrelated processes named in the pid file, the
// installed files judged on disk, systemctl recorded by the fake.
#include <QDir>
#include <QFile>

#include "norvtoolslinuxservicemanager.h"
#include "servicefixture.h"

namespace {

using servicetest::waitFor;

class SystemdServiceManager : public CNorvToolsLinuxServiceManager
{
public:
    using CNorvToolsLinuxServiceManager::CNorvToolsLinuxServiceManager;
    bool checkLinuxOSVersion() override { return true; }
};

class ServiceManagerTest : public servicetest::ServiceTest
{
protected:
    QString logSince(int from) const { return logText().mid(from); }
    // The pid of a process that has ended.
    static QByteArray endedPid()
    {
        QProcess ended;
        ended.start(QStringLiteral("true"), QStringList());
        EXPECT_TRUE(ended.waitForStarted(kavtest::kStartBoundMs));
        const QByteArray pid = QByteArray::number(ended.processId());
        EXPECT_TRUE(ended.waitForFinished(5000));
        return pid;
    }
};

TEST_F(ServiceManagerTest, StatusOfAFreshObjectFromScriptAndPidFile)
{
    QProcess* service = runningService();
    QProcess* onDemand = child(m_root.path(QStringLiteral("/opt/kav/bin/kav")), {QStringLiteral("-status")});
    QProcess* sleeper = child(QStringLiteral("sleep"), {QStringLiteral("30")});
    const QByteArray ended = endedPid();

    struct Case
    {
        const char* what;
        bool pidFile;
        QByteArray content;
        int status; // with the script installed; 10 without it, whatever the pid file says
    } cases[] = {
        {"no pid file", false, "", 9},
        {"the live service", true, QByteArray::number(service->processId()), 8},
        {"the live service, blanks and a line break", true, " " + QByteArray::number(service->processId()) + "\n", 8},
        {"kav without /svc", true, QByteArray::number(onDemand->processId()), 9},
        {"an unrelated process", true, QByteArray::number(sleeper->processId()), 9},
        {"a process that has ended", true, ended, 9},
        {"init", true, "1", 9},
        {"no number", true, "kavd", 9},
    };
    for (bool scriptInstalled : {false, true}) {
        if (scriptInstalled)
            installInitScript();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (scriptInstalled ? ", script installed" : ", no script"));
            QFile::remove(pidFile());
            if (c.pidFile) {
                ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/run/kavd.pid"), c.content));
            }
            CNorvToolsLinuxServiceManager manager(*m_records);
            EXPECT_EQ(manager.getServiceStatus(), scriptInstalled ? c.status : 10);
        }
    }
}

TEST_F(ServiceManagerTest, StartRunsTheServiceDetachedAndReportsTheRequestUntilItsPidFileAppears)
{
    installInitScript();
    // A stale file naming an unrelated process neither counts as running
    // nor holds the start up.
    QProcess* sleeper = child(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/run/kavd.pid"), QByteArray::number(sleeper->processId())));
    script("startdelay", 1.0);
    CNorvToolsLinuxServiceManager manager(*m_records);
    EXPECT_EQ(manager.getServiceStatus(), 9);

    const int from = logText().size();
    EXPECT_FALSE(manager.startService());
    EXPECT_TRUE(manager.startRequested());
    EXPECT_EQ(manager.getServiceStatus(), 12);
    EXPECT_EQ(manager.getServiceStatus(), 12);
    const QString log = logSince(from);
    EXPECT_TRUE(log.contains(QStringLiteral("Start KAV service using command = [kav /svc]")));
    EXPECT_TRUE(log.contains(QStringLiteral("Starting KAV service Succeeded")));
    EXPECT_EQ(log.count(QStringLiteral(":: KAV Start service request pending")), 2) << "one line per query";

    ASSERT_TRUE(waitFor([this] { return serviceStarts().size() == 1; }, kavtest::kEventBoundMs));
    EXPECT_EQ(serviceStarts().value(0),
              QStringList({m_root.path(QStringLiteral("/opt/kav/bin")), QStringLiteral("/svc")}))
        << "the program in its own folder with the one argument";
    ASSERT_TRUE(waitFor([&manager] { return manager.getServiceStatus() == 8; }, kavtest::kEventBoundMs));
    EXPECT_EQ(sleeper->state(), QProcess::Running);

    // Without the script the service counts as not registered, flags or not.
    QFile::remove(m_root.path(QStringLiteral("/etc/init.d/kavd")));
    EXPECT_EQ(manager.getServiceStatus(), 10);
}

TEST_F(ServiceManagerTest, StartFailureLeavesTheRequestClear)
{
    installInitScript();
    QFile::remove(m_root.path(QStringLiteral("/opt/kav/bin/kav")));
    CNorvToolsLinuxServiceManager manager(*m_records);
    EXPECT_TRUE(manager.startService());
    EXPECT_FALSE(manager.startRequested());
    EXPECT_TRUE(logText().contains(QStringLiteral("Starting KAV service failed")));
    EXPECT_EQ(manager.getServiceStatus(), 9);
}

TEST_F(ServiceManagerTest, StopSignalsTheServiceAndReportsTheRequestUntilItsPidFileGoes)
{
    installInitScript();
    script("stopdelay", 1.0);
    QProcess* service = runningService();
    CNorvToolsLinuxServiceManager manager(*m_records);
    EXPECT_EQ(manager.getServiceStatus(), 8);

    const int from = logText().size();
    EXPECT_FALSE(manager.stopService());
    EXPECT_TRUE(manager.stopRequested());
    EXPECT_EQ(manager.getServiceStatus(), 13);
    EXPECT_EQ(manager.getServiceStatus(), 13);
    EXPECT_EQ(logSince(from).count(QStringLiteral(":: KAV Stop service request pending")), 2);
    ASSERT_TRUE(service->waitForFinished(5000));
    EXPECT_EQ(service->exitStatus(), QProcess::NormalExit) << "ended on the signal by itself";
    EXPECT_EQ(manager.getServiceStatus(), 9);

    // No pid file: nothing to signal, and nothing logged.
    const int before = logText().size();
    EXPECT_TRUE(manager.stopService());
    EXPECT_EQ(logSince(before), QString());
}

// A pid file that names no live service is not trusted: nothing is
// signalled (SIGUSR1 would end any of these processes), the reason is logged.
TEST_F(ServiceManagerTest, StopSendsNothingToAPidFileThatNamesNoService)
{
    installInitScript();
    QProcess* onDemand = child(m_root.path(QStringLiteral("/opt/kav/bin/kav")), {QStringLiteral("-status")});
    QProcess* sleeper = child(QStringLiteral("sleep"), {QStringLiteral("30")});
    const QByteArray ended = endedPid();

    const QByteArray contents[] = {QByteArray::number(onDemand->processId()), QByteArray::number(sleeper->processId()),
                                   ended, "1", "0", "kavd"};
    for (const QByteArray& content : contents) {
        SCOPED_TRACE(content.constData());
        ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/run/kavd.pid"), content));
        CNorvToolsLinuxServiceManager manager(*m_records);
        const int from = logText().size();
        EXPECT_TRUE(manager.stopService());
        EXPECT_FALSE(manager.stopRequested());
        EXPECT_TRUE(logSince(from).contains(QStringLiteral("): no signal is sent")));
        EXPECT_EQ(manager.getServiceStatus(), 9);
    }
    QThread::msleep(200);
    EXPECT_EQ(onDemand->state(), QProcess::Running);
    EXPECT_EQ(sleeper->state(), QProcess::Running);
}

TEST_F(ServiceManagerTest, InitScriptInstallAndRemoveJudgedByTheFiles)
{
    const QString installed = m_root.path(QStringLiteral("/etc/init.d/kavd"));
    CNorvToolsLinuxServiceManager manager(*m_records);

    // No source copy: nothing installed.
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/etc/init.d")));
    EXPECT_TRUE(manager.installService(QString()));
    EXPECT_TRUE(logText().contains(QStringLiteral("KAV init script is not present in /opt/kav/scripts/")));
    EXPECT_FALSE(QFileInfo::exists(installed));

    // The argument text does not matter.
    ASSERT_TRUE(kavtest::service::laySources(m_root));
    for (const QString& argument : {QString(), QStringLiteral("anything; rm -rf /")}) {
        QFile::remove(installed);
        EXPECT_FALSE(manager.installService(argument));
        EXPECT_EQ(kavtest::readFile(installed), kavtest::readFile(QStringLiteral(KAV_BINARY_DIR "/service/kavd")));
    }
    EXPECT_EQ(manager.getServiceStatus(), 9);

    // Removal takes the run-level links (files or dangling links) with it.
    const QStringList links = {QStringLiteral("/etc/rc.d/rc3.d/S99kavd"), QStringLiteral("/etc/rc.d/rc5.d/S99kavd"),
                               QStringLiteral("/etc/rc.d/rc6.d/K15kavd")};
    ASSERT_TRUE(m_root.writeFile(links[0], "x"));
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/etc/rc.d/rc5.d")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/nowhere/kavd"), m_root.path(links[1])));
    EXPECT_FALSE(manager.unInstallService());
    EXPECT_FALSE(QFileInfo::exists(installed));
    for (const QString& link : links)
        EXPECT_FALSE(QFileInfo(m_root.path(link)).isSymLink() || QFileInfo::exists(m_root.path(link))) << link.toStdString();
    EXPECT_EQ(manager.getServiceStatus(), 10);

    // Nothing installed: nothing to do, nothing removed.
    ASSERT_TRUE(m_root.writeFile(links[0], "x"));
    EXPECT_FALSE(manager.unInstallService());
    EXPECT_TRUE(QFileInfo::exists(m_root.path(links[0])));

    // A script that stays in place fails the removal.
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/etc/init.d/kavd/keep"), "x"));
    EXPECT_TRUE(manager.unInstallService());
    EXPECT_TRUE(logText().contains(QStringLiteral("KAV Failed to delete kavd")));

    // No target folder: the copy fails.
    QDir(m_root.path(QStringLiteral("/etc/init.d"))).removeRecursively();
    EXPECT_TRUE(manager.installService(QString()));
    EXPECT_TRUE(logText().contains(QStringLiteral("KAV init script name kavd copy to /etc/init.d directory failed")));
}

TEST_F(ServiceManagerTest, SystemdUnitInstallAndRemoveJudgedByTheFiles)
{
    const QString script = m_root.path(QStringLiteral("/usr/lib/systemd/scripts/kavd"));
    const QString unit = m_root.path(QStringLiteral("/usr/lib/systemd/system/kav.service"));
    const QString source = QStringLiteral(KAV_BINARY_DIR "/service/");
    SystemdServiceManager manager(*m_records);
    const auto systemctl = [this] {
        const QList<QStringList> calls = m_fakes->calls(QStringLiteral("systemctl"));
        m_fakes->clearCalls(QStringLiteral("systemctl"));
        return calls;
    };

    // No source unit file: nothing copied, nothing enabled.
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/usr/lib/systemd")));
    EXPECT_TRUE(manager.installService(QString()));
    EXPECT_TRUE(logLine(QStringLiteral("KAV service script is not present in /opt/kav/scripts/")).startsWith(QStringLiteral("[ERROR]")));
    EXPECT_EQ(systemctl(), QList<QStringList>());

    // Both folders made, both files copied, the unit enabled by its path.
    ASSERT_TRUE(kavtest::service::laySources(m_root));
    EXPECT_FALSE(manager.installService(QStringLiteral("ignored")));
    EXPECT_EQ(kavtest::readFile(script), kavtest::readFile(source + QStringLiteral("kavd")));
    EXPECT_EQ(kavtest::readFile(unit), kavtest::readFile(source + QStringLiteral("kav.service")));
    EXPECT_EQ(systemctl(), QList<QStringList>({{QStringLiteral("enable"), unit}}));
    // The status looks at the systemd script, not at /etc/init.d/.
    EXPECT_EQ(manager.getServiceStatus(), 9);

    EXPECT_FALSE(manager.unInstallService());
    EXPECT_EQ(systemctl(), QList<QStringList>({{QStringLiteral("disable"), unit}}));
    EXPECT_FALSE(QFileInfo::exists(script));
    EXPECT_FALSE(QFileInfo::exists(unit));
    EXPECT_EQ(manager.getServiceStatus(), 10);

    // Without the source script the install fails; the unit file copied
    // meanwhile stays in place.
    QFile::remove(m_root.path(QStringLiteral("/opt/kav/scripts/kavd")));
    EXPECT_TRUE(manager.installService(QString()));
    EXPECT_TRUE(logLine(QStringLiteral("KAV init script name kavd and kav.service copy to /lib/systemd/scripts/"))
                    .startsWith(QStringLiteral("[ERROR]")));
    EXPECT_TRUE(QFileInfo::exists(unit));
    EXPECT_FALSE(QFileInfo::exists(script));

    // A file that stays in place fails the removal.
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/usr/lib/systemd/scripts/kavd/keep"), "x"));
    EXPECT_TRUE(manager.unInstallService());
    EXPECT_TRUE(logText().contains(QStringLiteral("KAV Failed to delete kavd and kav.service")));
}

TEST(ServiceManagerOS, SystemdVariantByNameAndMajorVersion)
{
    struct Case
    {
        const char* name;
        const char* version;
        bool systemd;
    } cases[] = {
        {"Red Hat Linux", "7.9", true},   {"Red Hat Linux", "6.10", false}, {"Red Hat Linux", "10", true},
        {"red hat linux", "8.0", false},  {"SUSE Linux", "15", true},       {"SUSE Linux", "12.5", false},
        {"SUSE Linux", "14.9", false},    {"SUSE Linux", "x", false},       {"VMware ESXi", "8.0", false},
        {"VMware ESXi", "70", false},     {"Red Hat Linux", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CNorvToolsLinuxServiceManager::systemdVariantFor(QLatin1String(c.name), QLatin1String(c.version)),
                  c.systemd)
            << c.name << " " << c.version;
}

TEST_F(ServiceManagerTest, OSQueryOfThisHostGivesTheInitScriptVariant)
{
    CNorvToolsLinuxServiceManager manager(*m_records);
    EXPECT_FALSE(manager.checkLinuxOSVersion()) << "VMware ESXi";
    m_fakes->answer(QStringLiteral("vmware"), QByteArray(), 1);
    EXPECT_FALSE(manager.checkLinuxOSVersion()) << "the query fails";
}

} // namespace
