// The built kav's imports and small commands against the emulated
// controller: settings from the bundle image the controller's DVD slot
// holds (the emulator lays the image's tree where the agent mounts the new
// drive), the self-update query and the key import into a real rpm database
// under the test's HOME.
#include "kavhost.h"

#include <QFileInfo>
#include <QJsonArray>

#include <functional>

#include <unistd.h>

#include "bundlesigner.h"

namespace {

using e2e::KavHost;
using e2e::RunResult;

// Complete agent and Settings records; the state words and the flag vary.
QByteArray records(const char* requestStatus, bool selfUpdate)
{
    // The literal is closed and reopened around the two varying parts, so requestStatus lands in
    // the JSON unescaped and has to be a plain word. The interval of 60 is the mark the import
    // tests measure against: 45 afterwards means the bundle's settings were applied, 60 that they
    // were not.
    return QByteArray(R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": )")
        + (selfUpdate ? "true" : "false") + R"(,
              "Verify": "noVerify", "ServiceVersion": "2.4.0.0", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
              "KAVCompName": "", "NORVDAKPID": 0},
  "settings": {"RequestStatus": ")" + requestStatus + R"(", "MessageID": "", "EnableKeloQueuedUpdates": false,
               "UriBaseline": "https://depot.example/bundles/baseline.iso", "UriBaselineVersion": "",
               "InstallOrStageOccurredViaMode": "None", "DirectDeploy": false, "SaveLogs": false,
               "TpmByPassFlag": false, "IgnoreWarnings": false, "StageRetryCount": 0, "RebootAllowed": true,
               "OperationMode": "Online",
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
               "RebootOptions": {"Action": "IfNeeded", "RebootMessage": "Rebooting", "DelaySeconds": 60}}
})";
}

// Folder name of the package the import accepts. The layouts test puts 1.0.2-1 in its place and
// the interval stays at 60.
const char* const kPackage = "norvkav-1.0.1-12.linux.x86_64_conf";
// A setting is a bracketed name with its value on the next line. The value differs from the seeded
// 60 so that applying it shows. The rows with bad content append a second setting to this text,
// which puts a good setting ahead of the bad one.
const QByteArray kPolling = "# settings of the bundle\n[<POLLINGINTERVALINMINUTES>]\n45\n";

// A host with the emulator whose DVD slot lays the image folder's tree at
// the fixed mount point; the records say a self-update is installing.
class BundleHost
{
public:
    // redfishExtra is spliced into the "redfish" object right after virtualMediaHost, so it is
    // either empty or starts with a comma and closes the braces it opens. The final "}}" closes
    // "redfish" and the whole state: ', "writesAnswerNoContent": true' becomes one more member
    // beside virtualMediaHost.
    explicit BundleHost(const QByteArray& redfishExtra = QByteArray())
    {
        // A constructor cannot use the ASSERT macros, which return from the function, so failures
        // are gathered in m_ready and the tests assert ready() before anything else.
        m_ready = host.cryptoOk() && host.root().mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700);
        // Production, anonymous channel: no stored pair needed.
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
            "redfish": {"virtualMediaHost": {"effect": "drive", "tree": ")"
            + image().toUtf8() + "\"}" + redfishExtra + "}}";
        // The && keeps the emulator from being started when the preparation above failed. The log
        // named here is the one slotPatches() reads back.
        m_ready = m_ready
            && host.startEmulator(m_emulator, state,
                                  {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), requestLog()});
        // Installing together with the self-update flag is the one combination the import accepts;
        // a test that wants another state seeds the records again before its run.
        host.seedRecords(records("Installing", true));
    }
    ~BundleHost()
    {
        // This runs before the members are destroyed, so the emulator is told to stop while the
        // host it serves still exists.
        m_emulator.terminate();
        if (!m_emulator.waitForFinished(5000))
            m_emulator.kill();
    }
    bool ready() const { return m_ready; }

    QString image() const { return host.root().path(QStringLiteral("/image")); }
    QString mountPoint() const { return host.root().path(QStringLiteral("/media/norvkavvmediaiso")); }
    QString requestLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    // A fresh, empty image folder as the builder of bundle trees sees it.
    kavtest::BundleTree freshImage() const
    {
        // The old tree goes first, or files of an earlier layout would stay and be found by the
        // next run. The path stays the same, so the emulator that was started with it can serve
        // one layout after another.
        QDir(image()).removeRecursively();
        QDir().mkpath(image());
        return kavtest::BundleTree(image());
    }
    // The PATCH bodies sent to the DVD slot, in order.
    QStringList slotPatches() const
    {
        QStringList bodies;
        // The log holds one JSON object to a line. A piece that does not parse, such as the empty
        // one after the last newline, becomes an empty object, whose method is not PATCH, and so
        // drops out.
        for (const QByteArray& line : kavtest::readFile(requestLog()).split('\n')) {
            const QJsonObject r = QJsonDocument::fromJson(line).object();
            if (r.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
                && r.value(QStringLiteral("uri")).toString().contains(QLatin1String("VirtualMedia/2")))
                bodies << QString::fromUtf8(QJsonDocument(r.value(QStringLiteral("body")).toObject())
                                                .toJson(QJsonDocument::Compact));
        }
        return bodies;
    }
    QJsonObject own() const { return host.records().value(QStringLiteral("norvkav")).toObject(); }
    QJsonObject settings() const { return host.records().value(QStringLiteral("settings")).toObject(); }

    RunResult import()
    {
        // The log is dropped before the run, so slotPatches() afterwards counts this import's
        // requests and not those of an earlier row on the same host.
        QFile::remove(requestLog());
        RunResult r = run({QStringLiteral("-importconfigfromzrx")});
        return r;
    }

    // One run of kav with the log files it wrote, read with the writer's
    // wrapping undone (entries are apart by a blank line).
    RunResult run(const QStringList& args)
    {
        // Log files of earlier runs are removed, or a phrase one of them logged would satisfy a
        // check on this run. The iterator does not descend into subfolders.
        QDirIterator old(host.root().path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (old.hasNext())
            QFile::remove(old.next());
        RunResult r = host.run(args, 30000);
        // The order matters: the blank lines between entries are parked as '\r', the newlines left
        // are the wrapping and are removed, then the parked ones come back as newlines.
        // "ab\ncd\n\nef" becomes "abcd\nef". Without the parking the entries would run together;
        // with the wrapping left in, a phrase broken across lines would not be found.
        runLog = host.logs().replace("\n\n", "\r").replace("\n", "").replace('\r', '\n');
        return r;
    }

    KavHost host;
    // Replaced by each run(), so a check has to be made before the next run on the same host.
    QByteArray runLog;

private:
    // Declared after host, and members are destroyed in reverse order, so the process object goes
    // before the host.
    QProcess m_emulator;
    bool m_ready = false;
};

// One row of runLayouts(). The lay functions may capture the test's locals by reference, because
// they are called before runLayouts() returns.
struct Layout
{
    const char* what;
    // Fills the image and returns false when that failed, which ends the test instead of letting
    // it judge a half-made layout. The second argument is a path outside the image, for rows whose
    // links lead out of it.
    std::function<bool(const kavtest::BundleTree&, const QString& elsewhere)> lay;
    int exitCode;
    int polling;        // PollingIntervalInMinutes afterwards
    const char* logged; // a line of the run's log ("" none in particular)
    QByteArray console; // the whole console output
};

// Each layout on a fresh image; every run ends with the image ejected and
// nothing left at the mount point.
void runLayouts(const std::vector<Layout>& layouts)
{
    // One host and one emulator serve all rows; what a row can change (records, image, outside
    // folder, logs) is set anew for the next one.
    BundleHost bundle;
    ASSERT_TRUE(bundle.ready());
    const QString elsewhere = bundle.host.root().path(QStringLiteral("/elsewhere"));
    for (const Layout& c : layouts) {
        SCOPED_TRACE(c.what);
        // An import that succeeds leaves the interval at 45. Without the reseeding a later row
        // that expects 60 would see the 45 of the row before it.
        bundle.host.seedRecords(records("Installing", true));
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(c.lay(bundle.freshImage(), elsewhere));
        const RunResult r = bundle.import();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << bundle.runLog.constData();
        EXPECT_EQ(r.out, c.console);
        EXPECT_EQ(bundle.own().value(QStringLiteral("PollingIntervalInMinutes")).toInt(), c.polling);
        EXPECT_TRUE(bundle.runLog.contains(c.logged)) << bundle.runLog.constData();
        // Expected of the failing rows too: once the image is mounted, a bad or missing settings
        // file must not keep it in the drive.
        EXPECT_TRUE(bundle.runLog.contains("Dismounting ISO")) << bundle.runLog.constData();
        const QStringList patches = bundle.slotPatches();
        // Exactly the insert and the eject, with no repeats. This is an ASSERT because first() and
        // last() below need a list that is not empty.
        ASSERT_EQ(patches.size(), 2);
        // The insert has to name the file at the end of the seeded UriBaseline.
        EXPECT_TRUE(patches.first().contains(QLatin1String("baseline.iso")));
        EXPECT_EQ(patches.last(), QStringLiteral("{\"Image\":null}"));
        EXPECT_FALSE(QFileInfo::exists(bundle.mountPoint()));
    }
}

// The update manager's files and the components in the image's "packages".
bool bundlePackages(const kavtest::BundleTree& image)
{
    // The tree is rooted at "packages" inside the image, so the import has to pick the
    // configuration package out from among other entries there.
    return kavtest::BundleTree(image.file(QStringLiteral("packages"))).layOutPackages(kavtest::DakBuild::Newer);
}

QString package(const char* name = kPackage, const char* under = "packages")
{
    // The path is relative to the image and callers append the file's name. package(kPackage,
    // "norv/swpackages") gives "norv/swpackages/norvkav-1.0.1-12.linux.x86_64_conf".
    return QLatin1String(under) + QLatin1Char('/') + QLatin1String(name);
}

// The exit code is 0 in all of these rows, even when no settings were found: a bundle without them
// is no failure of the command. Only the interval and the log tell the outcomes apart.
TEST(BundleImport, PackageFolderLayouts)
{
    using kavtest::BundleTree;
    const QString cfg = package() + QStringLiteral("/kav_cfg.dat");
    runLayouts({
        {"one configuration package among the bundle's packages",
         [&](const BundleTree& b, const QString&) {
             return bundlePackages(b) && b.writeFile(cfg, kPolling);
         },
         0, 45, "Configuration settings imported successfully", ""},
        {"no packages folder: the older layout's folder",
         [&](const BundleTree& b, const QString&) {
             return b.writeFile(package(kPackage, "norv/swpackages") + QStringLiteral("/kav_cfg.dat"), kPolling);
         },
         0, 45, "Configuration settings imported successfully", ""},
        {"a packages folder without the agent's package is not searched further",
         [&](const BundleTree& b, const QString&) {
             // The older folder holds a good package here, so a search that went on to it would
             // give 45; 60 shows that the presence of "packages" settles where to look.
             return bundlePackages(b)
                 && b.writeFile(package(kPackage, "norv/swpackages") + QStringLiteral("/kav_cfg.dat"), kPolling);
         },
         0, 60, "Config file does not exist in ZRX", ""},
        {"a package of another version does not match",
         [&](const BundleTree& b, const QString&) {
             return b.writeFile(package("norvkav-1.0.2-1.linux.x86_64_conf") + QStringLiteral("/kav_cfg.dat"),
                                kPolling);
         },
         0, 60, "Config file does not exist in ZRX", ""},
        {"the package without its settings file",
         [&](const BundleTree& b, const QString&) { return b.writeFile(package() + QStringLiteral("/readme"), "x"); },
         0, 60, "norvkav-1.0.1-12.linux.x86_64_conf/kav_cfg.dat does", ""},
    });
}

// A controller that answers its writes 204 without a body: the insert and
// the eject of the DVD slot, and the settings written, all succeeded.
TEST(BundleImport, WritesAnsweredNoContentSucceed)
{
    // The extra text starts with a comma because it continues the emulator's "redfish" object.
    BundleHost bundle(R"(, "writesAnswerNoContent": true)");
    ASSERT_TRUE(bundle.ready());
    ASSERT_TRUE(bundle.freshImage().writeFile(package() + QStringLiteral("/kav_cfg.dat"), kPolling));
    const RunResult r = bundle.import();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << bundle.runLog.constData();
    EXPECT_EQ(bundle.own().value(QStringLiteral("PollingIntervalInMinutes")).toInt(), 45);
    EXPECT_TRUE(bundle.runLog.contains("Configuration settings imported successfully")) << bundle.runLog.constData();
    const QStringList patches = bundle.slotPatches();
    // Still two requests: an empty answer is not taken for a failed write and tried again.
    ASSERT_EQ(patches.size(), 2);
    EXPECT_EQ(patches.last(), QStringLiteral("{\"Image\":null}"));
    EXPECT_FALSE(QFileInfo::exists(bundle.mountPoint()));
}

TEST(BundleImport, LinksAndBadFilesChangeNothing)
{
    using kavtest::BundleTree;
    const QString cfg = package() + QStringLiteral("/kav_cfg.dat");
    // symlink() does not make missing parent folders, so they are made first. It fails if
    // something is already at the place, and the row's lay function then reports false.
    const auto link = [](const QString& target, const QString& at) {
        QDir().mkpath(QFileInfo(at).path());
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
    };
    // The link rows point at a folder with good settings. Following the link would therefore give
    // 45, and the 60 expected shows that it was refused, not merely that its target was missing.
    runLayouts({
        {"the package folder is a link out of the image",
         [&](const BundleTree& b, const QString& elsewhere) {
             const BundleTree outside(elsewhere);
             return outside.writeFile(QLatin1String(kPackage) + QStringLiteral("/kav_cfg.dat"), kPolling)
                 && link(elsewhere + QLatin1Char('/') + QLatin1String(kPackage), b.file(package()));
         },
         0, 60, "Config file does not exist in ZRX", ""},
        {"the packages folder is a link",
         [&](const BundleTree& b, const QString& elsewhere) {
             const BundleTree outside(elsewhere);
             return outside.writeFile(package() + QStringLiteral("/kav_cfg.dat"), kPolling)
                 && link(elsewhere + QStringLiteral("/packages"), b.file(QStringLiteral("packages")));
         },
         0, 60, "packages on the image is a link; not searched", ""},
        {"the settings file is a link",
         [&](const BundleTree& b, const QString& elsewhere) {
             const BundleTree outside(elsewhere);
             return outside.writeFile(QStringLiteral("kav_cfg.dat"), kPolling)
                 && link(elsewhere + QStringLiteral("/kav_cfg.dat"), b.file(cfg));
         },
         0, 60, "kav_cfg.dat on the image is no regular file", ""},
        {"a bad line: nothing applied",
         [&](const BundleTree& b, const QString&) { return b.writeFile(cfg, kPolling + "[<COLOUR>]\nred\n"); },
         0, 60, "Parameter name COLOUR is invalid", ""},
        {"an invalid value: the set command's complaint is all the console shows",
         [&](const BundleTree& b, const QString&) { return b.writeFile(cfg, kPolling + "[<REBOOTDELAY>]\n5\n"); },
         0, 60, "Error while reading config file", "Invalid options: Value given is out of range (60-3600)\n"},
        {"a setting the set command refuses while installing: its result",
         [&](const BundleTree& b, const QString&) {
             // This file is well formed and what fails is the setting itself, in the Installing
             // state. That is the one row here that ends with exit code 1.
             return b.writeFile(cfg, "[<STAGINGDIRECTORY>]\n/var/tmp/kav/other\n");
         },
         1, 60, "Failed to import configuration settings", "Failed to import configuration settings\n"},
    });
}

// The two packages change different settings, the interval and SaveLogs, so the records show which
// was read. The order in which a folder is listed is not fixed, so either may win.
TEST(BundleImport, OnlyTheFirstListedPackageIsRead)
{
    BundleHost bundle;
    ASSERT_TRUE(bundle.ready());
    const kavtest::BundleTree image = bundle.freshImage();
    ASSERT_TRUE(image.writeFile(package("norvkav-1.0.1-12.linux.x86_64_conf") + QStringLiteral("/kav_cfg.dat"),
                                kPolling));
    ASSERT_TRUE(image.writeFile(package("norvkav-1.0.1-13.linux.x86_64_conf") + QStringLiteral("/kav_cfg.dat"),
                                "[<SAVELOGS>]\ntrue\n"));
    const RunResult r = bundle.import();
    EXPECT_EQ(r.exitCode, 0) << bundle.runLog.constData();
    const bool first = bundle.own().value(QStringLiteral("PollingIntervalInMinutes")).toInt() == 45;
    const bool second = bundle.settings().value(QStringLiteral("SaveLogs")).toBool();
    // Two booleans that differ: the check fails when both packages were applied and also when
    // neither was.
    EXPECT_NE(first, second) << "exactly one package's settings";
}

TEST(BundleImport, RefusedOutsideAnInstallingSelfUpdate)
{
    BundleHost bundle;
    ASSERT_TRUE(bundle.ready());
    ASSERT_TRUE(bundle.freshImage().writeFile(package() + QStringLiteral("/kav_cfg.dat"), kPolling));
    // The first case has the right state without the flag, the second the flag with another state;
    // neither alone is enough.
    const struct
    {
        const char* state;
        bool selfUpdate;
    } cases[] = {{"Installing", false}, {"Staged", true}, {"Idle", true}, {"Idle", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.selfUpdate ? ", self-update" : ""));
        bundle.host.seedRecords(records(c.state, c.selfUpdate));
        const RunResult r = bundle.import();
        // The text names the state word only, so a missing self-update flag reads "Current deploy
        // status is Installing. ImportConfig command is not allowed".
        const QByteArray refusal =
            QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(c.state).toUtf8();
        EXPECT_EQ(r.exitCode, 1);
        // The command is quiet, but its failure says why on the console.
        EXPECT_EQ(r.out, refusal + '\n');
        EXPECT_TRUE(bundle.runLog.contains(refusal));
        EXPECT_TRUE(bundle.slotPatches().isEmpty()) << "nothing mounted";
    }
}

TEST(BundleImport, MountAndDismountFailures)
{
    // The insert is refused each time it is tried. The row expects three PATCHes, all of them
    // inserts, since no dismount follows.
    const QByteArray busy = R"(, "faults": [{"kind": "reply", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
        "status": 400, "count": -1,
        "body": "{\"error\": {\"message\": \"Maximum number of connections are already established\"}}"}])";
    // Slot 2 offers no DVD type, so no slot is chosen and not one PATCH is sent.
    const QByteArray noSlot = R"(, "resources": {"/redfish/v1/Managers/1/VirtualMedia/2/": {"Id": "2", "MediaTypes": ["USBStick"],
        "Image": null, "Inserted": false}})";
    // The skip of 1 lets the insert through and the failures start with the eject. That makes the
    // four PATCHes the row expects: one insert and three tries at the eject.
    const QByteArray ejectFails = R"(, "faults": [{"kind": "status", "method": "PATCH", "pathPrefix": "/redfish/v1/Managers/1/VirtualMedia/2",
        "status": 500, "skip": 1, "count": -1}])";
    const struct
    {
        const char* what;
        QByteArray redfish;
        int exitCode;
        int polling;
        const char* logged;
        int patches;
    } cases[] = {
        {"the virtual media is busy: 28, nothing to dismount", busy, 1, 60,
         "Unable to mount ZRX because Kelo virtual media is busy", 3},
        {"no DVD slot on the controller", noSlot, 1, 60, "Unable to mount ZRX", 0},
        {"the eject fails after the import: still a success", ejectFails, 0, 45, "Dismounting ISO failed", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each row, because the faults are part of the state the emulator is
        // started with.
        BundleHost bundle(c.redfish);
        ASSERT_TRUE(bundle.ready());
        ASSERT_TRUE(bundle.freshImage().writeFile(package() + QStringLiteral("/kav_cfg.dat"), kPolling));
        const RunResult r = bundle.import();
        EXPECT_EQ(r.exitCode, c.exitCode) << bundle.runLog.constData();
        // Quiet on success; a failure says why, in one line.
        EXPECT_EQ(r.out, c.exitCode == 0 ? QByteArray() : QByteArray(c.logged) + '\n');
        // The row with the failing eject expects 45: the settings are applied before the dismount,
        // and its failure does not take them back.
        EXPECT_EQ(bundle.own().value(QStringLiteral("PollingIntervalInMinutes")).toInt(), c.polling);
        EXPECT_TRUE(bundle.runLog.contains(c.logged)) << bundle.runLog.constData();
        EXPECT_EQ(bundle.slotPatches().size(), c.patches) << bundle.slotPatches().join(QLatin1Char('\n')).toStdString();
        // In these rows the mount itself failed, so there was nothing to dismount.
        if (c.exitCode == 1) {
            EXPECT_FALSE(bundle.runLog.contains("Dismounting ISO"));
        }
    }
}

// Both answers exit with 1, so a caller has to read the word and cannot go by the exit code.
TEST(SmallCommands, SelfUpdateQueryAnswersWithTheWordAndFailsEitherWay)
{
    BundleHost host;
    ASSERT_TRUE(host.ready());
    for (bool selfUpdate : {true, false}) {
        SCOPED_TRACE(selfUpdate);
        host.host.seedRecords(records("Idle", selfUpdate));
        const RunResult r = host.run({QStringLiteral("-isselfupdate")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, QByteArray(selfUpdate ? "yes\n" : "no\n"));
    }
}

TEST(SmallCommands, KeyImportIntoTheRpmDatabaseOfTheTestHome)
{
    BundleHost host;
    ASSERT_TRUE(host.ready());
    // The installation's folder keeps the list of imported key packages.
    ASSERT_TRUE(host.host.root().mkdir(QStringLiteral("/opt/kav")));
    kavtest::RpmWorkshop rpm(host.host.root().root());
    // The kav process gets the workshop's home, so that the key lands in the database which
    // rpm.rpm() queries below.
    host.host.env().insert(QStringLiteral("HOME"), rpm.home());
    const QString keys = host.host.root().path(QStringLiteral("/keys"));
    const QString empty = host.host.root().path(QStringLiteral("/empty"));
    QDir().mkpath(empty);
    ASSERT_TRUE(kavtest::BundleTree(keys).writeFile(
        QStringLiteral("C263EAD6.pub"), kavtest::readFile(QStringLiteral(KAV_SOURCE_DIR "/resources/test/norvtools/C263EAD6.pub"))));
    const auto installed = [&] {
        QByteArray out;
        rpm.rpm({QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &out);
        // With no key imported rpm prints "package gpg-pubkey is not installed", which does not
        // begin with the prefix; an imported key is listed as gpg-pubkey-, its version and its
        // release.
        return out.startsWith("gpg-pubkey-");
    };
    const QByteArray kStructure = "The Import of public keys has failed. The command was not structured correctly.\n";
    const struct
    {
        const char* what;
        const char* state;
        QString dir;
        int exitCode;
        QByteArray console;
        bool keyInstalled;
    } cases[] = {
        {"installing: both refusals", "Installing", keys, 1,
         "The Import of public keys has failed since the status is Installing.\n" + kStructure, false},
        {"a folder without keys", "Idle", empty, 1, "The Import of public keys has failed. Check Logs for more details.\n",
         false},
        {"relative to where the command is given", "Idle", QStringLiteral("keys"), 0,
         "The Import of the public keys has been successfully done.\n", true},
    };
    const QString before = QDir::currentPath();
    // A child process inherits the working directory, so "keys" in the last row means the folder
    // made above. The setting holds for the whole test process and is put back after the loop.
    QDir::setCurrent(host.host.root().root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.host.seedRecords(records(c.state, false));
        // A live install: the update manager runs, so the state is nobody's leftover.
        if (QByteArray(c.state) == "Installing")
            host.host.tools().answer(QStringLiteral("ps"), "    PID TTY          TIME CMD\n 4711 ?        00:00:03 dak_service_x64\n");
        else
            host.host.tools().forget(QStringLiteral("ps"));
        const RunResult r = host.run({QStringLiteral("-importkeys"), QStringLiteral("dir=") + c.dir});
        EXPECT_EQ(r.exitCode, c.exitCode) << host.runLog.constData();
        EXPECT_EQ(r.out, c.console);
        EXPECT_EQ(installed(), c.keyInstalled);
    }
    QDir::setCurrent(before);
    const QByteArray listed = kavtest::readFile(host.host.root().path(QStringLiteral("/opt/kav/.GPGimportkeys")));
    EXPECT_TRUE(listed.contains("gpg-pubkey-")) << listed.constData();
}

// A key rpm already holds is listed by its own ID (its file's name says
// nothing), and a first run on a host without the list's folder makes it:
// the import never reports success with nothing recorded.
TEST(SmallCommands, KeyImportListsAKeyRpmHoldsAndMakesTheListFolder)
{
    BundleHost host;
    ASSERT_TRUE(host.ready());
    kavtest::RpmWorkshop rpm(host.host.root().root());
    host.host.env().insert(QStringLiteral("HOME"), rpm.home());
    host.host.env().insert(QStringLiteral("GNUPGHOME"), host.host.root().path(QStringLiteral("/gnupg")));
    // A signer of the administrator's own, its public key as gpg exports it.
    QProcess gpg;
    gpg.start(QStringLiteral("gpg"), {QStringLiteral("--batch"), QStringLiteral("--quiet"), QStringLiteral("--import"),
                                      kavtest::fixturePath(QStringLiteral("trust/gpg/foreign.sec.asc"))});
    // The import has to be complete before the key can be exported, and a QProcess cannot be
    // started again while it is still running.
    ASSERT_TRUE(gpg.waitForFinished(30000));
    gpg.start(QStringLiteral("gpg"), {QStringLiteral("--armor"), QStringLiteral("--export"), QStringLiteral("foreign@kav.test")});
    ASSERT_TRUE(gpg.waitForFinished(30000));
    const QByteArray publicKey = gpg.readAllStandardOutput();
    // gpg may leave its agent running in the background; this ends it.
    QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("all")});
    const QString keys = host.host.root().path(QStringLiteral("/keys"));
    ASSERT_TRUE(kavtest::BundleTree(keys).writeFile(QStringLiteral("our signing key.pub"), publicKey));
    const QString list = host.host.root().path(QStringLiteral("/opt/kav/.GPGimportkeys"));
    // The precondition of the first row. The test before this one makes the folder itself, here
    // the import has to.
    ASSERT_FALSE(QFileInfo::exists(host.host.root().path(QStringLiteral("/opt/kav"))));
    host.host.seedRecords(records("Idle", false));
    // Returns the key's full name and not just whether there is one, because the list's content is
    // compared with it below.
    const auto installed = [&] {
        QByteArray out;
        rpm.rpm({QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &out);
        return QString::fromLatin1(out).trimmed();
    };

    // The second row builds on the first: the key stays in the rpm database while the list is
    // deleted at the end of the loop's body. Swapped or run alone, the second would be just
    // another first run.
    const char* const rows[] = {"a first run: the key is new, the list's folder missing",
                                "the list lost, the key held by rpm"};
    for (const char* what : rows) {
        SCOPED_TRACE(what);
        const RunResult r = host.run({QStringLiteral("-importkeys"), QStringLiteral("dir=") + keys});
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << host.runLog.constData();
        EXPECT_EQ(r.out, QByteArray("The Import of the public keys has been successfully done.\n"));
        ASSERT_TRUE(installed().startsWith(QLatin1String("gpg-pubkey-"))) << installed().toStdString();
        // The whole file is compared: one name and its semicolon, so a key listed twice or under
        // its file's name fails. The second row expects the same text although rpm had the key
        // already.
        EXPECT_EQ(QString::fromLatin1(kavtest::readFile(list)), installed() + QLatin1Char(';'));
        QFile::remove(list);
    }
}

} // namespace
