// Folders on the host that values in the agent's records or names inside a
// queued archive reach, through the built kav against the emulated
// controller, tried as someone who may write those records would: only a
// staging directory of the agent's own is emptied or removed, a queued
// component unpacks into a folder made for it and removes nothing else, and
// one component's archives share one size budget.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <sys/stat.h>
#include <unistd.h>

#include "kavhost.h"

namespace {

using e2e::KavHost;

const QByteArray kOwnOnDemand = R"("ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
 "OperationRequestor": "OS Administrator", "ServiceVersion": "2.4.0.0", "IsSelfUpdate": false, "KAVCompName": "",
 "SelfUpdateStatus": "None", "NORVDAKPID": 0, "Verify": "noVerify", "LastBootUptime": "")";

QByteArray quoted(const QString& text)
{
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// The agent's records with this staging directory and request state.
QByteArray records(const QString& staging, const char* state = "Idle", bool queued = false)
{
    return R"({"norvkav": {)" + kOwnOnDemand + R"(, "StagingDirectory": )" + quoted(staging) + R"(},
 "settings": {"RequestStatus": ")" + QByteArray(state) + R"(", "OperationMode": "Online", "MessageID": "",
              "EnableKeloQueuedUpdates": )" + (queued ? "true" : "false") + R"(, "UriBaseline": "None",
              "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60}},
 "updatetaskqueue": {"Members": )" + (queued ? R"([{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}])" : "[]")
        + "}}";
}

QStringList treeOf(const KavHost& host, const QString& dir)
{
    QStringList all = kavtest::treeOf(host.root().path(dir));
    all.removeAll(QStringLiteral(".kav-staging"));
    return all;
}

class OwnFolders : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.cryptoOk()); }
    void TearDown() override
    {
        emulator.terminate();
        emulator.waitForFinished(5000);
    }
    // The controller with one queued ApplyUpdate item for the repository
    // file name holding archive.
    bool startQueued(const QString& fileName, const QByteArray& archive)
    {
        return startQueuedOn(host, emulator, fileName, archive);
    }
    static bool startQueuedOn(KavHost& h, QProcess& emu, const QString& fileName, const QByteArray& archive)
    {
        const QByteArray name = quoted(fileName);
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {)" + name + R"(: {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": )" + name + R"(, "Version": "1.0",
                           "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [
   {"Id": "1", "Command": "ApplyUpdate", "Filename": )" + name + R"(, "State": "Pending",
    "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"}]}})";
        return h.startEmulator(emu, state,
                               {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLogOf(h)});
    }
    static QString redfishLogOf(const KavHost& h) { return h.root().path(QStringLiteral("/controller/redfish.log")); }
    QString redfishLog() const { return redfishLogOf(host); }
    // "State/MessageId" of the item's last PATCH.
    QString itemOutcome() const { return itemOutcomeOf(host); }
    static QString itemOutcomeOf(const KavHost& h)
    {
        QString last;
        for (const QByteArray& line : kavtest::readFile(redfishLogOf(h)).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("method")).toString() != QLatin1String("PATCH")
                || !entry.value(QStringLiteral("uri")).toString().endsWith(QLatin1String("/UpdateTaskQueue/1")))
                continue;
            const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
            last = body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
        }
        return last;
    }
    QByteArray scratchZip(const QMap<QString, QByteArray>& entries) const
    {
        return kavtest::zipBytes(entries, host.root().path(QStringLiteral("/scratch")));
    }

    KavHost host;
    QProcess emulator;
};

// A recorded staging directory that holds what the agent did not put there,
// or lies where someone else can swap it, is refused and left whole; the
// default one is the agent's own and is emptied.
TEST_F(OwnFolders, ClearStagingEmptiesOnlyAFolderOfItsOwn)
{
    struct Case
    {
        const char* what;
        const char* dir;
        const char* file; // a file in it that must survive ("" : cleared)
        const char* reason;
    };
    const Case cases[] = {
        {"another program's folder", "/root/.ssh", "authorized_keys", "it holds files the agent did not put there"},
        {"the agent's database folder", "/var/tmp/kav/2_4_0_0", "kav_aes", "it lies inside the agent's working directory"},
        {"a folder under another user's home", "/home/user/stage", "", "the folder /home/user on the way is owned by another user"},
        {"the default staging directory", "/var/tmp/kav/stagingdirectory", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost h;
        QProcess emu;
        ASSERT_TRUE(h.startEmulator(emu));
        const QString dir = QLatin1String(c.dir);
        ASSERT_TRUE(h.root().mkdir(dir, 0700));
        if (QByteArray(c.dir).startsWith("/root"))
            ::chmod(QFile::encodeName(h.root().path(QStringLiteral("/root"))).constData(), 0700);
        const QString kept = dir + QLatin1Char('/') + QLatin1String(*c.file ? c.file : "staged.rpm");
        ASSERT_TRUE(h.root().writeFile(kept, "precious\n"));
        if (QByteArray(c.dir).startsWith("/home/user")) {
            QFile::remove(h.root().path(kept)); // empty, so only the way can refuse it
            if (::chown(QFile::encodeName(h.root().path(QStringLiteral("/home/user"))).constData(), ::geteuid() + 1000,
                        ::getegid())
                != 0) {
                emu.terminate();
                emu.waitForFinished(5000);
                continue; // handing a folder to another user needs root
            }
        }
        h.seedRecords(records(dir));

        const e2e::RunResult r = h.run({QStringLiteral("-clearstaging")});
        ASSERT_TRUE(r.finished);
        if (*c.reason) {
            EXPECT_EQ(r.exitCode, 1) << r.out.constData();
            EXPECT_TRUE(r.out.contains("Refusing to clear the staging directory " + QByteArray(c.dir) + ": " + c.reason))
                << r.out.constData();
            if (*c.file) {
                EXPECT_EQ(kavtest::readFile(h.root().path(kept)), "precious\n");
            }
            EXPECT_FALSE(QFileInfo::exists(h.root().path(dir + QStringLiteral("/.kav-staging")))) << "not adopted";
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
            EXPECT_TRUE(r.out.contains("Cleared Staging directory")) << r.out.constData();
            EXPECT_EQ(treeOf(h, dir), QStringList());
        }
        emu.terminate();
        emu.waitForFinished(5000);
    }
}

// With a queued item pending, the service's tick prepares the staging
// directory on its own: a foreign folder named there is left whole and the
// walk goes no further.
TEST_F(OwnFolders, AServiceTickLeavesAForeignStagingDirectory)
{
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/root/.ssh"), 0700));
    ::chmod(QFile::encodeName(host.root().path(QStringLiteral("/root"))).constData(), 0700);
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA admin\n"));
    ASSERT_TRUE(startQueued(QStringLiteral("drv.zip"), scratchZip({{QStringLiteral("drv.vmexe"), "#!/bin/sh\n"}})));
    QByteArray seeded = records(QStringLiteral("/root/.ssh"), "Idle", true);
    seeded.replace("\"Mode\": \"ondemand\"", "\"Mode\": \"autodeploy\"");
    host.seedRecords(seeded);
    host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.2"));

    QProcess service;
    service.setProcessEnvironment(host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    const QString log = host.root().path(QStringLiteral("/var/tmp/kav/kavservice_1.log"));
    const bool refused = e2e::waitFor([&] { return kavtest::readLog(log).contains("Clearing Staging directory failed"); },
                                      kavtest::kEventBoundMs);
    ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
    kavtest::awaitEnd(service, "the service to end on SIGUSR1");
    EXPECT_TRUE(refused) << kavtest::readLog(log).right(3000).constData();
    EXPECT_TRUE(kavtest::readLog(log).contains("Refusing to clear the staging directory /root/.ssh"));
    EXPECT_EQ(kavtest::readFile(host.root().path(QStringLiteral("/root/.ssh/authorized_keys"))), "ssh-ed25519 AAAA admin\n");
    EXPECT_EQ(itemOutcome(), QString()) << "no item was taken over";
}

// The set command removes the previous staging directory only when it is
// the agent's own, and says when it leaves one in place.
TEST_F(OwnFolders, SetRemovesOnlyAPreviousFolderOfItsOwn)
{
    ASSERT_TRUE(host.startEmulator(emulator));
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/opt/kav/bin/kav"), "the agent itself\n"));
    ::chmod(QFile::encodeName(host.root().path(QStringLiteral("/opt/kav"))).constData(), 0755);
    host.seedRecords(records(QStringLiteral("/opt/kav")));
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/data"), 0755));

    e2e::RunResult r = host.run({QStringLiteral("-set"), QStringLiteral("stagingdirectory=/data/one")});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.out.contains("Set StagingDirectory: /data/one")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("Previous staging directory /opt/kav is left in place: it is one of the agent's own "
                               "folders (/opt/kav)"))
        << r.out.constData();
    EXPECT_EQ(kavtest::readFile(host.root().path(QStringLiteral("/opt/kav/bin/kav"))), "the agent itself\n");

    // The folder the set made is the agent's: a later change removes it.
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/data/one/staged.rpm"), "x"));
    r = host.run({QStringLiteral("-set"), QStringLiteral("stagingdirectory=/data/two")});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.out.contains("Previous staging directory /data/one deleted")) << r.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/data/one"))));
    EXPECT_EQ(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("StagingDirectory")).toString(),
              QStringLiteral("/data/two"));
}

// A repository file named after the agent's database folder, with a staging
// directory that points into the working directory's system-profile form:
// the component is unpacked into the staging folder, and the database and
// the key file stay.
TEST_F(OwnFolders, AQueuedComponentNamedAfterTheDatabaseFolderLeavesIt)
{
    ASSERT_TRUE(startQueued(QStringLiteral("2_4_0_0.zip"),
                            scratchZip({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}})));
    host.seedRecords(records(QStringLiteral("C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\kav"),
                             "Idle", true));
    // The first run makes the database and the key file.
    ASSERT_TRUE(host.run({QStringLiteral("-status")}).finished);
    const QString database = QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb");
    ASSERT_TRUE(QFileInfo::exists(host.root().path(database)));
    const QStringList before = kavtest::treeOf(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0")));

    const e2e::RunResult r = host.run({QStringLiteral("-deploy")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(QFileInfo::exists(host.root().path(database))) << r.out.constData();
    for (const QString& entry : before)
        EXPECT_TRUE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/") + entry)))
            << entry.toStdString();
    // Installed from the staging folder, which keeps nothing of it.
    bool fromStaging = false;
    for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
        fromStaging |= call.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")})
            && call.last() == host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/2_4_0_0/b.zip"));
    EXPECT_TRUE(fromStaging) << r.out.constData();
    EXPECT_EQ(treeOf(host, QStringLiteral("/var/tmp/kav/stagingdirectory")), QStringList());
}

// A record that still names the old installation's staging folder: the
// walk's clear step records the default folder, and the walk downloads and
// installs there, leaving the old folder as it was.
TEST_F(OwnFolders, AQueuedWalkGoesOnInTheFolderTheClearRecorded)
{
    const QString legacy = QStringLiteral("/opt/norv/norvkav/stagingdirectory");
    ASSERT_TRUE(host.root().mkdir(legacy, 0755));
    ASSERT_TRUE(host.root().writeFile(legacy + QStringLiteral("/old.rpm"), "from the old agent\n"));
    ASSERT_TRUE(startQueued(QStringLiteral("drv.zip"),
                            scratchZip({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}})));
    host.seedRecords(records(legacy, "Idle", true));

    const e2e::RunResult r = host.run({QStringLiteral("-deploy")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(itemOutcome(), QStringLiteral("Complete/Success")) << r.out.constData();
    bool inDefault = false;
    for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
        inDefault |= call.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")})
            && call.last() == host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/drv/b.zip"));
    EXPECT_TRUE(inDefault) << r.out.constData();
    EXPECT_EQ(host.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("StagingDirectory")).toString(),
              QStringLiteral("/var/tmp/kav/stagingdirectory"));
    EXPECT_EQ(kavtest::treeOf(host.root().path(legacy)), QStringList{QStringLiteral("old.rpm")});
}

// Three archive levels that each fit the budget but together do not: the
// last level is refused before it is written, the item fails and nothing
// stays; the same archive under a budget that holds all three installs.
TEST_F(OwnFolders, NestedArchivesShareOneBudget)
{
    const QByteArray padding(150000, '\0');
    const QByteArray level3 = scratchZip({{QStringLiteral("drv.vmexe"), "#!/bin/sh\nexit 0\n" + padding}});
    const QByteArray level2 = scratchZip({{QStringLiteral("l3.zip"), level3}, {QStringLiteral("pad2.bin"), padding}});
    const QByteArray level1 = scratchZip({{QStringLiteral("l2.zip"), level2}, {QStringLiteral("pad1.bin"), padding}});
    struct Case
    {
        const char* budget;
        const char* outcome;
    };
    for (const Case& c : {Case{"400000", "Exception/UpdateFailed"}, Case{"600000", "Complete/Success"}}) {
        SCOPED_TRACE(c.budget);
        KavHost h;
        QProcess emu;
        ASSERT_TRUE(h.cryptoOk());
        // No archive level is a bundle that esxcli accepts: the package is
        // looked for one level deeper each time.
        h.tools().answer(QStringLiteral("esxcli@software_sources_vib_list"), "not a bundle\n", 1);
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + level1.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [{"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
    "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"}]}})";
        const QString logFile = h.root().path(QStringLiteral("/controller/redfish.log"));
        ASSERT_TRUE(h.startEmulator(emu, state, {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), logFile}));
        h.seedRecords(records(QStringLiteral("/var/tmp/kav/stagingdirectory"), "Idle", true));
        h.env().insert(QStringLiteral("KAV_ZIP_BUDGET_BYTES"), QLatin1String(c.budget));

        const e2e::RunResult r = h.run({QStringLiteral("-deploy")}, 60000);
        ASSERT_TRUE(r.finished);
        QString last;
        for (const QByteArray& line : kavtest::readFile(logFile).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
                && entry.value(QStringLiteral("uri")).toString().endsWith(QLatin1String("/UpdateTaskQueue/1"))) {
                const QJsonObject body = entry.value(QStringLiteral("body")).toObject();
                last = body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                    + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
            }
        }
        EXPECT_EQ(last, QLatin1String(c.outcome)) << r.out.constData();
        EXPECT_EQ(h.logs().contains("l3.zip expands to"), last.startsWith(QLatin1String("Exception")));
        EXPECT_EQ(treeOf(h, QStringLiteral("/var/tmp/kav/stagingdirectory")), QStringList()) << "nothing stays";
        emu.terminate();
        emu.waitForFinished(5000);
    }
}

QString stagingOf(const KavHost& h)
{
    return h.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("StagingDirectory")).toString();
}

const char* const kDefaultStaging = "/var/tmp/kav/stagingdirectory";
const char* const kNotMade = "it is a folder the agent did not make (it has no \".kav-staging\" marker)";
const char* const kHoldsFiles = "it holds files the agent did not put there (it has no \".kav-staging\" marker)";

// An existing folder is never taken for a staging directory, even when it
// is empty: a system folder that happens to be empty is not marked by a set
// or a clear, nor deleted by a later set once an administrator put a tool
// there; the agent's own settings folder never is one at all.
TEST_F(OwnFolders, AnExistingFolderIsNeverTakenOver)
{
    struct Case
    {
        const char* dir;
        const char* later; // what an administrator puts there afterwards
        const char* whenEmpty;
        const char* whenFilled;
    };
    const char* const own = "it is one of the agent's own folders (/usr/local/kav)";
    const Case cases[] = {
        {"/usr/local/sbin", "tool", kNotMade, kHoldsFiles},
        {"/usr/local/kav", "kav_cfg_bkp.dat", own, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        KavHost h;
        QProcess emu;
        ASSERT_TRUE(h.startEmulator(emu));
        const e2e::EmulatorStops stops{emu};
        const QString dir = QLatin1String(c.dir);
        const QByteArray shown(c.dir);
        ASSERT_TRUE(h.root().mkdir(dir, 0755));
        h.seedRecords(records(QLatin1String(kDefaultStaging)));

        e2e::RunResult r = h.run({QStringLiteral("-set"), QStringLiteral("stagingdirectory=") + dir});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.out.contains(QByteArray("Failed to set StagingDirectory: Target directory is not fit for staging: ")
                                   + c.whenEmpty))
            << r.out.constData();
        EXPECT_EQ(stagingOf(h), QLatin1String(kDefaultStaging));
        EXPECT_EQ(kavtest::treeOf(h.root().path(dir)), QStringList()) << "not marked";

        // Named by whoever may write the agent's records.
        h.seedRecords(records(dir));
        r = h.run({QStringLiteral("-clearstaging")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_TRUE(r.out.contains("Refusing to clear the staging directory " + shown + ": " + c.whenEmpty))
            << r.out.constData();
        EXPECT_EQ(kavtest::treeOf(h.root().path(dir)), QStringList()) << "not marked";

        ASSERT_TRUE(h.root().writeFile(dir + QLatin1Char('/') + QLatin1String(c.later), "keep\n"));
        r = h.run({QStringLiteral("-set"), QStringLiteral("stagingdirectory=") + QLatin1String(kDefaultStaging)});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.out.contains("Previous staging directory " + shown + " is left in place: " + c.whenFilled))
            << r.out.constData();
        EXPECT_EQ(stagingOf(h), QLatin1String(kDefaultStaging));
        EXPECT_EQ(kavtest::treeOf(h.root().path(dir)), QStringList{QLatin1String(c.later)});
    }
}

// A queue item's file is one plain name that is none of the agent's own,
// written only into a staging directory of the agent's, and a failed item
// leaves nothing of it. A file named like the recovery marker that reached
// the agent's own folder would make the next run re-register and reset the
// settings: the polling interval shows it.
TEST_F(OwnFolders, AQueuedFileIsOnePlainNameAndAFailedOneLeavesNothing)
{
    struct Case
    {
        const char* what;
        const char* staging;
        const char* file;
        const char* outcome; // the item's last write ("" : not taken over)
        const char* said;    // in the output or the log
    };
    const Case cases[] = {
        {"the agent's own folder named as staging", "/usr/local/kav", "kav_recovery.dat", "",
         "Refusing to clear the staging directory /usr/local/kav: it is one of the agent's own folders (/usr/local/kav)"},
        {"named like the recovery marker", kDefaultStaging, "kav_recovery.dat", "Exception/UpdateBadParameter",
         "The component file name [kav_recovery.dat] is the name of one of the agent's own files"},
        {"named like the staging marker", kDefaultStaging, ".kav-staging", "Exception/UpdateBadParameter",
         "The component file name [.kav-staging] starts with a dot"},
        {"a path into the agent's folder", kDefaultStaging, "../../../../usr/local/kav/kav_recovery.dat",
         "Exception/UpdateBadParameter", "is not a plain file name"},
        {"downloaded, then no bundle", kDefaultStaging, "drv.ZIP", "Exception/UpdateInvalidOS",
         "The component is not a VMWARE component : drv.ZIP"},
        {"a folder the agent makes itself", "/data/new", "drv.zip", "Complete/Success",
         "Component (drv.zip) deployment completed with (Success)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost h;
        QProcess emu;
        ASSERT_TRUE(h.cryptoOk());
        const QByteArray archive = kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}},
                                                     h.root().path(QStringLiteral("/scratch")));
        ASSERT_TRUE(startQueuedOn(h, emu, QLatin1String(c.file), archive));
        const e2e::EmulatorStops stops{emu};
        ASSERT_TRUE(h.root().mkdir(QStringLiteral("/usr/local/kav"), 0755)); // installed empty
        ASSERT_TRUE(h.root().mkdir(QStringLiteral("/data"), 0755));
        const QString staging = QLatin1String(c.staging);
        QByteArray seeded = records(staging, "Idle", true);
        seeded.replace("\"PollingIntervalInMinutes\": 60", "\"PollingIntervalInMinutes\": 77");
        h.seedRecords(seeded);

        const e2e::RunResult r = h.run({QStringLiteral("-deploy")}, 60000);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(itemOutcomeOf(h), QLatin1String(c.outcome)) << r.out.constData();
        EXPECT_TRUE(r.out.contains(c.said) || h.logs().contains(c.said)) << r.out.constData();
        EXPECT_EQ(kavtest::treeOf(h.root().path(QStringLiteral("/usr/local/kav"))), QStringList());
        if (staging != QLatin1String("/usr/local/kav")) {
            EXPECT_EQ(treeOf(h, staging), QStringList()) << "nothing of the item stays";
            EXPECT_TRUE(QFileInfo(h.root().path(staging + QStringLiteral("/.kav-staging"))).isFile());
        }

        ASSERT_TRUE(h.run({QStringLiteral("-status")}).finished);
        EXPECT_EQ(h.records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("PollingIntervalInMinutes")).toInt(),
                  77)
            << "no recovery was started";
    }
}

// With a self-update flagged, the export also writes the system inventory
// (content the controller supplies) into the recorded staging directory:
// only into one of the agent's own. A refused folder is named and neither
// the inventory nor the settings file is written.
TEST_F(OwnFolders, TheInventoryExportWritesOnlyIntoAStagingDirectoryOfItsOwn)
{
    struct Case
    {
        const char* dir;
        const char* reason; // "" : written
    };
    const Case cases[] = {
        {"/etc/cron.d", "it is the root or a system folder"},
        {"/usr/local/sbin", kNotMade},
        {"/usr/local/kav", "it is one of the agent's own folders (/usr/local/kav)"},
        {kDefaultStaging, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        KavHost h;
        QProcess emu;
        ASSERT_TRUE(h.startEmulator(emu));
        const e2e::EmulatorStops stops{emu};
        const QString dir = QLatin1String(c.dir);
        ASSERT_TRUE(h.root().mkdir(dir, 0700));
        ASSERT_TRUE(h.root().mkdir(QStringLiteral("/out"), 0700));
        QByteArray own = kOwnOnDemand;
        own.replace("\"IsSelfUpdate\": false", "\"IsSelfUpdate\": true");
        h.seedRecords(R"({"norvkav": {)" + own + R"(, "StagingDirectory": )" + quoted(dir) + R"(},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",
              "UriBaselineVersion": "", "MessageID": "", "InstallOrStageOccurredViaMode": "None", "DirectDeploy": false,
              "SaveLogs": false, "TpmByPassFlag": false, "IgnoreWarnings": false, "StageRetryCount": 0,
              "RebootAllowed": true,
              "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
              "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
              "RebootOptions": {"Action": "IfNeeded", "RebootMessage": "Rebooting", "DelaySeconds": 60}}})");
        const QString file = h.root().path(QStringLiteral("/out/s.dat"));
        const QString inventory = h.root().path(dir + QStringLiteral("/ExportedSystemInventoryData.json"));

        const e2e::RunResult r = h.run({QStringLiteral("-exportconfig"), file});
        ASSERT_TRUE(r.finished);
        if (*c.reason) {
            EXPECT_EQ(r.exitCode, 1) << r.out.constData();
            EXPECT_TRUE(r.out.contains("Failed to export: the staging directory " + QByteArray(c.dir)
                                       + " is refused for the system inventory: " + c.reason))
                << r.out.constData();
            EXPECT_FALSE(QFileInfo::exists(inventory));
            EXPECT_FALSE(QFileInfo::exists(file));
            EXPECT_EQ(kavtest::treeOf(h.root().path(dir)), QStringList()) << "not marked";
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
            EXPECT_TRUE(QFileInfo(inventory).isFile()) << r.out.constData();
            EXPECT_TRUE(kavtest::readFile(file).contains("[<ISSELFUPDATE>]\ntrue\n"));
        }
    }
}

} // namespace
