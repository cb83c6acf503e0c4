// "cmake --install" of this build onto a server: the host's seam root is the
// DESTDIR, so the installed tree is exactly what the agent finds on a host.
// The installed kav answers -help and -version from there (its help text
// beside it in ../doc/), and registers and deregisters its own service from
// the installed program and init script.
#include "kavhost.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

using e2e::KavHost;
using e2e::RunResult;

// Installs the build tree into the host's root as onto a server.
QByteArray installInto(const KavHost& host, int& exitCode)
{
    QProcess cmake;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), host.root().root());
    cmake.setProcessEnvironment(env);
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KAV_CMAKE), {QStringLiteral("--install"), QStringLiteral(KAV_BINARY_DIR),
                                            QStringLiteral("--prefix"), QStringLiteral("/opt/kav")});
    exitCode = cmake.waitForStarted(kavtest::kStartBoundMs) && cmake.waitForFinished(kavtest::kRunBoundMs) && cmake.exitStatus() == QProcess::NormalExit
        ? cmake.exitCode()
        : -1;
    return cmake.readAll();
}

int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

RunResult runInstalled(KavHost& host, const QStringList& args, int timeoutMs = kavtest::kRunBoundMs)
{
    // Not the program's folder: the help text is found beside the program.
    return host.runProgram(host.root().path(QStringLiteral("/opt/kav/bin/kav")), args, timeoutMs, QStringLiteral("/"));
}

struct EndsWithTheTest
{
    QProcess& emulator;
    KavHost& host;
    ~EndsWithTheTest()
    {
        kavtest::service::endServices(host.root(), host.tools().dir());
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
};

TEST(ServerInstall, InstalledTreeIsWhatTheAgentAndItsServiceUse)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    int status = -1;
    const QByteArray log = installInto(host, status);
    ASSERT_EQ(status, 0) << log.constData();

    // Path under the root, mode, and the source it must equal ("" for a
    // folder or a built program).
    struct Entry
    {
        const char* path;
        int mode;
        const char* source;
    };
    const Entry entries[] = {
        {"/opt/kav/bin/kav", 0755, ""},
        {"/opt/kav/bin/dak_drop_table_x64", 0755, ""},
        {"/opt/kav/doc/OnDemandHelp.txt", 0644, "doc/OnDemandHelp.txt"},
        {"/opt/kav/schemas/KAVRegistryEN_Redfish.json", 0644, "schemas/KAVRegistryEN_Redfish.json"},
        {"/opt/kav/schemas/KAVProvider_Ryn10.json", 0644, "schemas/KAVProvider_Ryn10.json"},
        {"/opt/kav/schemas/KAVRegistryJP_Redfish_zipped.json.gz", 0644, ""},
        {"/opt/kav/scripts/kavd", 0755, ""},
        {"/opt/kav/scripts/kav.service", 0644, ""},
        {"/var/tmp/kav", 0700, ""},
        {"/usr/local/kav", 0700, ""},
    };
    for (const Entry& e : entries) {
        const QString path = host.root().path(QLatin1String(e.path));
        EXPECT_EQ(modeOf(path), e.mode) << e.path;
        if (*e.source) {
            EXPECT_TRUE(kavtest::readFile(path)
                        == kavtest::readFile(QStringLiteral(KAV_SOURCE_DIR "/") + QLatin1String(e.source)))
                << e.path << " is not a copy of " << e.source;
        }
    }
    // Nothing of the tests or the emulator goes onto a server.
    const QStringList bin = QDir(host.root().path(QStringLiteral("/opt/kav/bin"))).entryList(QDir::Files);
    EXPECT_EQ(bin, (QStringList{QStringLiteral("dak_drop_table_x64"), QStringLiteral("kav")}));

    const RunResult help = runInstalled(host, {QStringLiteral("-help")});
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0) << help.out.constData();
    EXPECT_TRUE(help.out.contains(kavtest::readFile(QStringLiteral(KAV_SOURCE_DIR "/doc/OnDemandHelp.txt")).trimmed()))
        << help.out.constData();
    const RunResult version = runInstalled(host, {QStringLiteral("-version")});
    ASSERT_TRUE(version.finished);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, QByteArray("Integrated Updexa Tools version 2.4.0.0 \"42\"\n"));
    const RunResult versionShort = runInstalled(host, {QStringLiteral("-version"), QStringLiteral("short")});
    ASSERT_TRUE(versionShort.finished);
    EXPECT_EQ(versionShort.exitCode, 0);
    EXPECT_EQ(versionShort.out, QByteArray("2.4.0.0 \"42\"\n"));
    // The runs logged into the installed working folder and left it private.
    EXPECT_FALSE(QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).entryList({QStringLiteral("kav_*.log")}).isEmpty());
    EXPECT_EQ(modeOf(host.root().path(QStringLiteral("/var/tmp/kav"))), 0700);

    // The service from the installed program and init script: "-register"
    // (autodeploy) installs /opt/kav/scripts/kavd and starts /opt/kav/bin/kav.
    host.seedRecords(R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": "autodeploy",)"
                     R"( "OperationRequestor": "OS Administrator", "IsSelfUpdate": false, "SelfUpdateStatus": "None",)"
                     R"( "Verify": "noVerify", "StagingDirectory": "/var/tmp/kav/stagingdirectory"},)"
                     R"( "settings": {"RequestStatus": "Activated", "EnableKeloQueuedUpdates": false,)"
                     R"( "UriBaseline": "None", "MessageID": ""}})");
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const EndsWithTheTest ends {emulator, host};
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/etc/init.d")));
    const RunResult registered = runInstalled(host, {QStringLiteral("-register")}, 30000);
    ASSERT_TRUE(registered.finished);
    EXPECT_EQ(registered.exitCode, 0) << registered.out.constData();
    EXPECT_TRUE(kavtest::readFile(host.root().path(QStringLiteral("/etc/init.d/kavd")))
                == kavtest::readFile(host.root().path(QStringLiteral("/opt/kav/scripts/kavd"))))
        << "the init script registered is not the one installed";
    ASSERT_TRUE(e2e::waitFor([&host] { return host.serviceState() == QLatin1String("Running"); },
                             kavtest::kEventBoundMs));
    const QString pid = QString::fromLatin1(kavtest::readFile(host.pidFile()).trimmed());
    EXPECT_EQ(kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)),
              QFile::encodeName(host.root().path(QStringLiteral("/opt/kav/bin/kav"))) + QByteArray("\0/svc\0", 6));
    const RunResult deregistered = runInstalled(host, {QStringLiteral("-deregister")}, 40000);
    ASSERT_TRUE(deregistered.finished);
    EXPECT_EQ(deregistered.exitCode, 0) << deregistered.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/etc/init.d/kavd"))));
    EXPECT_TRUE(e2e::waitFor([&pid] { return kavtest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).isEmpty(); },
                             kavtest::kEventBoundMs))
        << "the service has ended";
}

// The value of the first line "KEY=..." of a unit or shell file.
QString valueOf(const QByteArray& text, const QString& key)
{
    for (const QByteArray& line : text.split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (l.startsWith(key + QLatin1Char('=')))
            return l.mid(key.size() + 1);
    }
    return QString();
}

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The unit and the init script name what the install laid (the script, the
// program), and the unit passes systemd's own check in the installed tree,
// where its commands must be found.
TEST(ServerInstall, ServiceFilesNameWhatTheInstallLaid)
{
    KavHost host;
    int status = -1;
    const QByteArray log = installInto(host, status);
    ASSERT_EQ(status, 0) << log.constData();
    const kavtest::TempRoot& root = host.root();

    const QByteArray unit = kavtest::readFile(root.path(QStringLiteral("/opt/kav/scripts/kav.service")));
    for (const QString& key : {QStringLiteral("ExecStart"), QStringLiteral("ExecStop")}) {
        const QString command = valueOf(unit, key);
        EXPECT_EQ(command.section(QLatin1Char(' '), 0, 0), QStringLiteral("/opt/kav/scripts/kavd")) << unit.constData();
        EXPECT_TRUE(isExecutableFile(root.path(command.section(QLatin1Char(' '), 0, 0))))
            << key.toStdString() << " names " << command.toStdString() << ", which the install did not lay";
    }
    EXPECT_EQ(valueOf(unit, QStringLiteral("PIDFile")), QStringLiteral("/var/run/kavd.pid"));

    const QByteArray script = kavtest::readFile(root.path(QStringLiteral("/opt/kav/scripts/kavd")));
    const QString program = valueOf(script, QStringLiteral("PROGRAM_DIR")) + QLatin1Char('/')
        + valueOf(script, QStringLiteral("PROGRAM"));
    EXPECT_EQ(program, QStringLiteral("/opt/kav/bin/kav"));
    EXPECT_TRUE(isExecutableFile(root.path(program))) << "the init script starts " << program.toStdString();
    EXPECT_TRUE(script.contains("/opt/kav/scripts/kav.service")) << "the init script does not name its unit";
    EXPECT_FALSE(script.contains("@KAV_") || unit.contains("@KAV_")) << "a placeholder was left unfilled";

    // systemd's check, with the tree as its root: the unit where the
    // registration lays it, beside the host's targets it is ordered against.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    ASSERT_FALSE(analyze.isEmpty()) << "systemd-analyze is missing (scripts/install-deps.sh installs systemd)";
    const QString unitDir = root.path(QStringLiteral("/usr/lib/systemd/system"));
    ASSERT_TRUE(QDir().mkpath(unitDir));
    ASSERT_TRUE(QFile::copy(root.path(QStringLiteral("/opt/kav/scripts/kav.service")), unitDir + QStringLiteral("/kav.service")));
    const QDir hostUnits(QStringLiteral("/usr/lib/systemd/system"));
    for (const QFileInfo& target : hostUnits.entryInfoList({QStringLiteral("*.target")}, QDir::Files))
        QFile::copy(target.absoluteFilePath(), unitDir + QLatin1Char('/') + target.fileName());
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("verify"), QStringLiteral("--root=") + root.root(), QStringLiteral("kav.service")});
    ASSERT_TRUE(verify.waitForStarted(kavtest::kStartBoundMs) && verify.waitForFinished(60000));
    const QByteArray said = verify.readAll();
    EXPECT_EQ(verify.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(verify.exitCode(), 0) << said.constData();
    EXPECT_FALSE(said.contains("kav.service")) << said.constData();
}

} // namespace
