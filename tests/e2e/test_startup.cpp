// The built kav from start-up to exit status: the road the first argument
// chooses, the refusals before a run, the installer lock, the outcome of the
// command and exceptions, on a supported host, an older one and one without
// the crypto library.
#include "kavhost.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::KavHost;
using e2e::RunResult;

const QByteArray kRecords = R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator"},
  "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None", "MessageID": ""}
})";
const QByteArray kRecordsWithoutServiceState = R"({
  "norvkav": {"PollingIntervalInMinutes": 60, "Mode": "autodeploy"},
  "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None", "MessageID": ""}
})";

const QByteArray kVersion = "Integrated Updexa Tools version 2.4.0.0 \"42\"\n";
const QByteArray kRefused =
    "Command or parameter(s) is invalid or out-of-range. Use kav /help to get available commands and syntax.\n";
const QByteArray kNotSupported = "Firmware update request is not supported\n";
// No controller emulated: the host has no channel driver.
const QByteArray kNoDriver = "Kelo Channel Interface Driver is not installed; KAV cannot function with out Kelo "
                             "Channel Interface Driver\n";

enum Host { Supported, OlderGeneration, NoCrypto, NoRunFolder };

struct Case
{
    const char* what;
    QStringList args;
    QByteArray records;
    bool installerLock;
    Host host;
    const char* quelvax;            // value of "QUELVAX", null: unset
    int exitCode;
    QByteArray out;                 // the whole console output
    QList<QByteArray> logHas;       // texts the logs hold
    QList<QByteArray> logLacks;     // texts the logs must not hold
    QString stateAfter;             // "ServiceState" after the run ("" = absent)
};

// Runs kav; a service that gets as far as writing its pid file is stopped
// with SIGUSR1 as the service manager does it.
RunResult runToEnd(KavHost& host, const QStringList& args)
{
    QProcess process;
    process.setProcessEnvironment(host.env());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(KAV_PROGRAM), args);
    RunResult r;
    if (!process.waitForStarted(kavtest::kStartBoundMs)) {
        ADD_FAILURE() << "kav did not start: " << process.errorString().toStdString();
        return r;
    }
    // waitForFinished also brings the process state up to date.
    bool ended = false;
    const bool came = kavtest::awaitEvent(
        [&] { return (ended = process.waitForFinished(10)) || QFileInfo::exists(host.pidFile()); },
        "kav to end or to write its pid file");
    if (came && !ended)
        ::kill(static_cast<pid_t>(process.processId()), SIGUSR1);
    r.finished = ended || (came && process.waitForFinished(kavtest::kRunBoundMs));
    if (!r.finished) {
        process.kill();
        process.waitForFinished(kavtest::kEventBoundMs);
        ADD_FAILURE() << "kav " << args.join(QLatin1Char(' ')).toStdString() << " did not end";
    }
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = process.readAllStandardOutput();
    return r;
}

TEST(Startup, ExitStatusByRoadLockOutcomeAndException)
{
    const Case cases[] = {
        {"older controller generation", {"-version"}, kRecords, false, OlderGeneration, nullptr, 1,
         "KAV is not supported on pre-Ryn10(Ryn9/Ryn8) systems.\n", {}, {"KAV Log"}, "Stopped"},
        {"no crypto library", {"-version"}, kRecords, false, NoCrypto, nullptr, 1,
         "Error While loading OpenSSL library\n", {"Error While loading OpenSSL library"},
         {"Started Generation of Gatherlogs", "Arguments="}, "Stopped"},
        {"no crypto library, offline features on: logs gathered for upload", {"-version"}, kRecords, false, NoCrypto,
         "1", 1, "Error While loading OpenSSL library\n", {"Started Generation of Gatherlogs for Offline"}, {},
         "Stopped"},
        {"offline features only for the number 1", {"-version"}, kRecords, false, NoCrypto, "2", 1,
         "Error While loading OpenSSL library\n", {}, {"Started Generation of Gatherlogs"}, "Stopped"},
        {"offline features not for a word", {"-version"}, kRecords, false, NoCrypto, "yes", 1,
         "Error While loading OpenSSL library\n", {}, {"Started Generation of Gatherlogs"}, "Stopped"},
        {"no crypto library, service", {"/svc"}, kRecords, false, NoCrypto, nullptr, 1,
         "Error While loading OpenSSL library\n", {}, {"startOnLinuxAsService"}, "Stopped"},
        {"a command", {"-version"}, kRecords, false, Supported, nullptr, 0, kVersion,
         {"Arguments=-version", "This build carries the project's test trust data"}, {}, "Stopped"},
        {"a command while the installer runs", {"-version"}, kRecords, true, Supported, nullptr, 1,
         "KAV installation is in progress, please retry the command later.\n",
         {"KAV installation is in progress, please retry the command later"}, {"Arguments="}, "Stopped"},
        {"the installer's own command while it runs", {"-installer", "-version"}, kRecords, true, Supported, nullptr, 0,
         kVersion, {"Detected Installer parameter, truncating it to -version"}, {}, "Stopped"},
        {"migration while the installer runs", {"-migratedb"}, kRecords, true, Supported, nullptr, 1, "",
         {"Arguments=-migratedb"}, {"KAV installation is in progress"}, "Stopped"},
        {"upgrade wait", {"/waitforupgrade"}, kRecords, false, Supported, nullptr, 1, "", {}, {"Arguments="},
         "Stopped"},
        {"no argument", {}, kRecords, false, Supported, nullptr, 1, kRefused, {"Executing OnDemand mode command"}, {},
         "Stopped"},
        {"a command the regular mode does not support", {"-stage"}, kRecords, false, Supported, nullptr, 1,
         kNotSupported, {"Mode of update is detected as 82."}, {"Object creation successfull"},
         "Stopped"},
        {"only the first argument chooses the service", {"-status", "/svc"}, kRecords, false, Supported, nullptr, 1,
         kRefused, {"Executing OnDemand mode command"}, {"startOnLinuxAsService"}, "Stopped"},
        {"an exception from the command: its text alone on the console", {"-status"}, "", false, Supported, nullptr, 1,
         kNoDriver, {"Application error: Kelo Channel Interface Driver is not installed"}, {}, ""},
        {"service, word in capitals", {"/SVC"}, kRecords, false, Supported, nullptr, 0, "",
         {"Starting polling loop", "Service stopped"}, {"Executing OnDemand mode command"}, "Stopped"},
        {"service while the installer runs", {"/svc"}, kRecords, true, Supported, nullptr, 0, "",
         {"Starting polling loop"}, {"KAV installation is in progress"}, "Stopped"},
        // A record the service cannot use fails its start as it fails a
        // tick: the pid file is written and a stop ends the service.
        {"service whose agent record lacks the state", {"/svc"}, kRecordsWithoutServiceState, false, Supported, nullptr,
         0, "", {"Application error: ", "Starting polling loop", "Service stopped"},
         {"Service stopped after a failure", "not able to create a pid file"}, ""},
        {"service without the controller's records", {"/svc"}, "", false, Supported, nullptr, 1, "",
         {"Application error: Kelo Channel Interface Driver is not installed"}, {"Starting polling loop"}, ""},
        {"service that cannot write its pid file", {"/svc"}, kRecords, false, NoRunFolder, nullptr, 1, "",
         {"writeLinuxServicePidToFile:not able to create a pid file", "Service stopped after a failure"},
         {"Starting polling loop"}, "Stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(c.records);
        if (c.installerLock) {
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/tmp/installer.lock"), ""));
        }
        if (c.host == OlderGeneration)
            host.olderGeneration();
        if (c.host == NoCrypto)
            host.removeCryptoLibrary();
        if (c.host == NoRunFolder)
            QDir(host.root().path(QStringLiteral("/var/run"))).removeRecursively();
        if (c.quelvax)
            host.env().insert(QStringLiteral("QUELVAX"), QString::fromLatin1(c.quelvax));
        // Without records no controller answers at all.
        QProcess emulator;
        if (!c.records.isEmpty()) {
            ASSERT_TRUE(host.startEmulator(emulator));
        }

        const RunResult r = runToEnd(host, c.args);
        const QString serviceState = host.serviceState();
        emulator.terminate();
        emulator.waitForFinished(5000);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        const QByteArray logs = host.logs();
        for (const QByteArray& text : c.logHas)
            EXPECT_TRUE(logs.contains(text)) << text.constData();
        for (const QByteArray& text : c.logLacks)
            EXPECT_FALSE(logs.contains(text)) << text.constData();
        EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
        EXPECT_EQ(serviceState, c.stateAfter);
    }
}

// Only a regular file owned by root (or the agent's own user) is the
// installer's lock: what another local user can put at that name is logged
// and does not block a command.
TEST(Startup, InstallerLockNotTheInstallersIsIgnored)
{
    enum Kind { LinkToRootFile, Folder, Fifo, OtherOwner };
    const struct
    {
        const char* what;
        Kind kind;
    } cases[] = {
        {"a link to a root-owned file", LinkToRootFile},
        {"a folder", Folder},
        {"a named pipe", Fifo},
        {"a regular file of another user", OtherOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(kRecords);
        const QString lock = host.root().path(QStringLiteral("/tmp/installer.lock"));
        const QByteArray native = QFile::encodeName(lock);
        QDir().mkpath(QFileInfo(lock).absolutePath());
        switch (c.kind) {
        case LinkToRootFile:
            // Followed, the link would name a regular file the test runs as.
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/tmp/target"), ""));
            ASSERT_EQ(::symlink(QFile::encodeName(host.root().path(QStringLiteral("/tmp/target"))).constData(),
                                native.constData()),
                      0);
            break;
        case Folder:
            ASSERT_TRUE(QDir().mkpath(lock));
            break;
        case Fifo:
            ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
            break;
        case OtherOwner:
            if (::geteuid() != 0)
                GTEST_SKIP() << "only root can give a file to another user";
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/tmp/installer.lock"), ""));
            ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0);
            break;
        }
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        const RunResult r = runToEnd(host, {QStringLiteral("-version")});
        emulator.terminate();
        emulator.waitForFinished(5000);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kVersion);
        const QByteArray logs = host.logs();
        EXPECT_TRUE(logs.contains("it is not a regular file owned by root")) << logs.constData();
        EXPECT_FALSE(logs.contains("KAV installation is in progress"));
    }
}

// A working directory that is not a private folder of the agent's own is
// refused on every road, and nothing is made instead of it: neither in the
// world-writable parent (a database folder, a log, a lock) nor inside the
// refused folder.
TEST(Startup, ARefusedWorkingDirectoryStopsEveryRoadAndMakesNothing)
{
    enum Kind { OtherOwner, LinkToOwnFolder, GroupWritable, PlainFile };
    const struct
    {
        const char* what;
        Kind kind;
        QStringList args;
        const char* reason;
    } cases[] = {
        {"another user's folder, a command", OtherOwner, {"-version"}, "it is owned by another user"},
        {"another user's folder, the service", OtherOwner, {"/svc"}, "it is owned by another user"},
        {"another user's folder, the installer's command", OtherOwner, {"-installer", "-status"},
         "it is owned by another user"},
        {"another user's folder, the migration", OtherOwner, {"-migratedb"}, "it is owned by another user"},
        {"another user's folder, the upgrade wait", OtherOwner, {"/waitforupgrade"}, "it is owned by another user"},
        {"a link to a folder of ours", LinkToOwnFolder, {"-status"}, "it is a symbolic link"},
        {"a folder of ours others may write", GroupWritable, {"/svc"}, "it is writable by group or others"},
        {"a plain file", PlainFile, {"-version"}, "it is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == OtherOwner && ::geteuid() != 0)
            GTEST_SKIP() << "only root can give a folder to another user";
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(kRecords);
        const kavtest::TempRoot& root = host.root();
        // The host's shared temporary folders: anyone may create in them.
        for (const char* shared : {"/var/tmp", "/tmp"}) {
            ASSERT_TRUE(root.mkdir(QLatin1String(shared)));
            ASSERT_EQ(::chmod(QFile::encodeName(root.path(QLatin1String(shared))).constData(), 01777), 0);
        }
        const QString dir = root.path(QStringLiteral("/var/tmp/kav"));
        const QByteArray native = QFile::encodeName(dir);
        const QString linked = root.path(QStringLiteral("/srv/own"));
        switch (c.kind) {
        case OtherOwner:
            ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
            ASSERT_EQ(::chown(native.constData(), 12345, 12345), 0);
            break;
        case LinkToOwnFolder:
            ASSERT_TRUE(root.mkdir(QStringLiteral("/srv/own"), 0700));
            ASSERT_EQ(::symlink(QFile::encodeName(linked).constData(), native.constData()), 0);
            break;
        case GroupWritable:
            ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav")));
            ASSERT_EQ(::chmod(native.constData(), 0770), 0);
            break;
        case PlainFile:
            ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav"), ""));
            break;
        }
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        const auto agentPlaces = [&] {
            return QStringList{kavtest::treeOf(root.path(QStringLiteral("/var"))).join(QLatin1Char(' ')),
                               kavtest::treeOf(root.path(QStringLiteral("/tmp"))).join(QLatin1Char(' ')),
                               kavtest::treeOf(linked).join(QLatin1Char(' '))};
        };
        const QStringList before = agentPlaces();

        const RunResult r = runToEnd(host, c.args);
        emulator.terminate();
        emulator.waitForFinished(5000);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        const QString parent = QFileInfo(root.path(QStringLiteral("/var/tmp"))).canonicalFilePath();
        EXPECT_EQ(QString::fromLocal8Bit(r.out),
                  QStringLiteral("ERROR :: Refusing to use the directory %1: %2\n"
                                 "ERROR :: Not able to create the KAV directory in %3\n\n"
                                 "KAV stops: its working directory /var/tmp/kav cannot be used.\n")
                      .arg(dir, QLatin1String(c.reason), parent));
        EXPECT_EQ(agentPlaces(), before);
        EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
        // Nothing was told to the controller either.
        EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
    }
}

// The controller's facts come over the channel from the emulated
// controller: the details block of a command run carries its firmware.
TEST(Startup, DetailsBlockCarriesTheControllerFirmware)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(kRecords);
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator, R"({"controller": {"firmwareMajor": 3, "firmwareMinor": 10}})"));
    const RunResult r = host.run({QStringLiteral("-status")});
    emulator.terminate();
    emulator.waitForFinished(5000);
    EXPECT_EQ(r.exitCode, 1);
    const QByteArray logs = host.logs();
    EXPECT_TRUE(logs.contains("|          KELO Type: Kelo5 "));
    EXPECT_TRUE(logs.contains("|          Firmware Version: 3.10 "));
    EXPECT_TRUE(logs.contains("|          OS Name: VMware ESXi "));
}

} // namespace
