// The image mounter against the emulated controller's virtual media, with
// the emulator laying out what the host would see (a mount the host made by
// itself, or a new CD-ROM drive) and the fake mount, umount and mount table.
#include "rest_fixture.h"

#include <json/json.h>

#include <QDir>
#include <QFileInfo>

#include "emu_vmediahost.h"
#include "isomounter.h"

using resttest::RestTest;

namespace {

// Trailing slash included: the same string reads the slot's state and keys the scripted refusals.
const char* const kDvdSlot = "/redfish/v1/Managers/1/VirtualMedia/2/";
const QString kImage = QStringLiteral("http://depot.example/baseline.iso");
const QString kDvd = QStringLiteral("DVD");

// The fake mount table begins with one entry, /media/old, so a test can tell a mount point that
// was there before the insert from one that appears during mountISO().
class MounterTest : public RestTest
{
protected:
    void SetUp() override
    {
        RestTest::SetUp();
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), before.toUtf8()));
    }

    // Tells the emulator what the host does when an image goes in: "automount" adds mount points,
    // "drive" makes a CD-ROM drive, and an empty effect changes nothing. With no folders given,
    // "automount" is expected to use /media/kelo-vmedia-2. The vendor matters to the mounter,
    // which refuses a drive that reports "Other".
    void host(const std::string& effect, const std::vector<std::string>& folders = {},
              const std::string& vendor = "Kelo")
    {
        keloemu::VirtualMediaHost h;
        h.effect = effect;
        h.folders = folders;
        h.vendor = vendor;
        service().setVirtualMediaHost(h);
    }

    bool inserted() { return service().resource(kDvdSlot)["Inserted"].asBool(); }
    // Insert and eject are both PATCH requests, so this counts the two together, from the last
    // time the service log was cleared.
    int patches()
    {
        int n = 0;
        for (const auto& e : service().log())
            n += e.method == "PATCH";
        return n;
    }
    QString fixedPoint() const { return root.path(QStringLiteral("/media/norvkavvmediaiso")); }
    bool logged(const QString& m) const { return log->text().contains(m); }

    // Built from root, which belongs to the base class and therefore exists before this member is
    // initialised.
    kavtest::FakeTools fakes{root.path(QStringLiteral("/fakes"))};
    const QString before = QStringLiteral("/dev/sda1 on %1 type ext4 (rw)\n").arg(root.path(QStringLiteral("/media/old")));
};

TEST_F(MounterTest, HostMountsTheImageByItself)
{
    struct Case { const char* what; std::vector<std::string> folders; int result; QString path; };
    // A mount point counts by its path, not by its line in the table: another mount on /media/old
    // brings no new path, so the mounter reports 1. With several new paths the last line wins, as
    // /media/b does over /media/a.
    const Case cases[] = {
        {"one new point", {}, 0, root.path(QStringLiteral("/media/kelo-vmedia-2"))},
        {"two new points: the later line", {"/media/a", "/media/b"}, 0, root.path(QStringLiteral("/media/b"))},
        {"a point present before is never taken", {"/media/old"}, 1, QString()},
        {"present before and new", {"/media/old", "/media/c"}, 0, root.path(QStringLiteral("/media/c"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Put back for each case, so that points mounted in an earlier case are not taken for ones
        // present before this insert.
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), before.toUtf8()));
        host("automount", c.folders);
        CISOMounter mounter(adapter());
        // A value that no case expects, so a successful mount has to overwrite it. After a failure
        // the path is not checked.
        QString path = QStringLiteral("stale");
        EXPECT_EQ(mounter.mountISO(kImage, path, kDvd), c.result);
        if (c.result == 0) {
            EXPECT_EQ(path, c.path);
        } else {
            EXPECT_TRUE(logged(QStringLiteral("Error in getting drive letter")));
        }
        EXPECT_EQ(inserted(), c.result == 0) << "a failed mount ejects what it inserted";
        // Mounted by the host: dismount only ejects.
        fakes.clearCalls(QStringLiteral("umount"));
        // Holds after the failed case too, where mountISO() has already ejected the image:
        // ejecting an empty slot is no error.
        EXPECT_EQ(mounter.disMount(kDvd), RC_NoError);
        EXPECT_FALSE(inserted());
        EXPECT_TRUE(fakes.calls(QStringLiteral("umount")).isEmpty());
    }
    EXPECT_TRUE(fakes.calls(QStringLiteral("mount")).contains(QStringList()) ) << "the listing runs without arguments";
}

TEST_F(MounterTest, VirtualDriveMountedAtTheFixedPoint)
{
    // As the state document sets it, with a drive name of its own.
    Json::Value seed;
    ASSERT_TRUE(Json::Reader().parse(R"({"virtualMediaHost": {"effect": "drive", "drive": "sr3"}})", seed));
    service().applySeed(seed);
    CISOMounter mounter(adapter());
    QString path;
    ASSERT_EQ(mounter.mountISO(kImage, path, kDvd), 0);
    EXPECT_EQ(path, fixedPoint());
    EXPECT_TRUE(inserted());
    // The list also holds the calls that only print the mount table, hence a search for the one
    // device mount instead of a comparison of the whole list.
    const QList<QStringList> mounts = fakes.calls(QStringLiteral("mount"));
    EXPECT_TRUE(mounts.contains(QStringList({QStringLiteral("-o"), QStringLiteral("ro,nosuid,nodev"),
                                             root.path(QStringLiteral("/dev/sr3")), fixedPoint()})));
    // The log names the drive as the host knows it, /dev/sr3, while the mount command above gets
    // the path below the test root.
    EXPECT_TRUE(logged(QStringLiteral("Mounted /dev/sr3 at %1 successfully").arg(fixedPoint())));

    // Unmounted and its folder removed before the eject; the drive goes with the medium.
    EXPECT_EQ(mounter.disMount(kDvd), RC_NoError);
    EXPECT_EQ(fakes.calls(QStringLiteral("umount")), QList<QStringList>{QStringList(fixedPoint())});
    EXPECT_FALSE(QFileInfo::exists(fixedPoint()));
    EXPECT_FALSE(inserted());
    EXPECT_FALSE(kavtest::readFile(root.path(QStringLiteral("/proc/sys/dev/cdrom/info"))).contains("sr3"));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/sys/block/sr3"))));
    EXPECT_EQ(fakes.mounts(), before.toUtf8());

    // A second dismount runs the unmount again, and ejects again.
    EXPECT_EQ(mounter.disMount(kDvd), RC_NoError);
    EXPECT_EQ(fakes.calls(QStringLiteral("umount")).size(), 2);
    // One insert and two ejects.
    EXPECT_EQ(patches(), 3);
}

TEST_F(MounterTest, FailuresAndWhatIsLeftInserted)
{
    struct Case
    {
        const char* what;
        std::string effect;
        std::string vendor;
        int mountRc; // -1: the fake mount keeps its table; else the device mount answers this, adding nothing
        int result;
        bool leftInserted;
        const char* logLine;
    };
    // In these cases the insert itself works and a later step fails, so each expects mountISO() to
    // have ejected the image again before it returns 1.
    const Case cases[] = {
        {"no new mount point, no new drive", "", "Kelo", -1, 1, false, "No new Virtual DVD-ROM devices are created"},
        {"a new drive that is not the controller's", "drive", "Other", -1, 1, false,
         "Device sr0 is not an Kelo virtual device"},
        {"mounted, but missing from the table after the wait", "drive", "Kelo", 0, 1, false,
         "Error while mounting the Kelo virtual device /dev/sr0 at"},
        {"the device mount fails", "drive", "Kelo", 32, 1, false, "Mount command failed with status [32]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        // Drive listings from the case before must go: with a leftover sr0 the next drive would
        // not be new under that name, and the expected log texts name sr0.
        QDir(root.path(QStringLiteral("/proc"))).removeRecursively();
        QDir(root.path(QStringLiteral("/sys"))).removeRecursively();
        // The answer is tied to calls that begin with -o, the device mount. The bare listing call
        // keeps working, so with status 0 the mount claims success while the table shows no new
        // line.
        fakes.forget(QStringLiteral("mount"), {QStringLiteral("-o")});
        if (c.mountRc >= 0)
            fakes.answer(QStringLiteral("mount"), "", c.mountRc, {QStringLiteral("-o")});
        host(c.effect, {}, c.vendor);
        CISOMounter mounter(adapter());
        QString path;
        EXPECT_EQ(mounter.mountISO(kImage, path, kDvd), c.result);
        EXPECT_EQ(inserted(), c.leftInserted);
        EXPECT_TRUE(logged(QLatin1String(c.logLine))) << log->text().toStdString();
        // Run after a failed mount as well, so that nothing of this case stays mounted or inserted
        // for the next one.
        mounter.disMount(kDvd);
    }
}

TEST_F(MounterTest, ControllerRefusesTheInsert)
{
    const std::string busy = "{\"error\":{\"message\":\"Maximum number of connections are already established\"}}";
    struct Case { const char* what; int status; std::string body; int result; };
    // The refusal with the connection message comes back as 28, so a caller can tell a busy
    // controller from the general failure 1.
    const Case cases[] = {
        {"busy", 400, busy, 28},
        {"another failure", 500, "{}", 1},
    };
    // An accepted insert would create a drive here, which is what makes the missing cdrom info
    // file below a proof that the host was left alone.
    host("drive");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().clearLog();
        // Without this the reply scripted for the case before could answer this one.
        service().clearFaults();
        scriptReply(c.status, c.body, kDvdSlot, -1, "PATCH");
        CISOMounter mounter(adapter());
        QString path;
        EXPECT_EQ(mounter.mountISO(kImage, path, kDvd), c.result);
        // Nothing ejected, nothing changed on the host.
        for (const auto& e : service().log())
            if (e.method == "PATCH") {
                // An eject is a PATCH as well but does not carry the image address, so it would
                // fail here.
                EXPECT_NE(e.body.find(kImage.toStdString()), std::string::npos) << "only insert requests";
            }
        EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/proc/sys/dev/cdrom/info"))));
        EXPECT_EQ(fakes.mounts(), before.toUtf8());
    }
    EXPECT_TRUE(logged(QStringLiteral("Kelo Virtual Media is busy")));
}

TEST_F(MounterTest, FloppySearchOverUsbMountPoints)
{
    const QString usb0 = root.path(QStringLiteral("/media/usb0"));
    const QString usb1 = root.path(QStringLiteral("/media/usb1"));
    // usb0 comes first in the table and holds a folder named cfg.xml. A search by name alone would
    // stop there instead of going on to usb1.
    ASSERT_TRUE(QDir().mkpath(usb0 + QStringLiteral("/cfg.xml"))) << "a folder does not count";
    ASSERT_TRUE(root.writeFile(QStringLiteral("/media/usb1/cfg.xml"), "<cfg/>"));
    const QString table = before + QStringLiteral("/dev/sdb1 on %1 type vfat (rw,usb)\n/dev/sdc1 on %2 type vfat (rw,usb)\n")
                                       .arg(usb0, usb1);
    struct Case { const char* what; QString mounts; QStringList filters; int result; QString path; };
    // The result tells whether a USB mount point exists, not whether a file was found: with no
    // match it is still 1 and the path comes back empty. Callers have to look at the path too.
    const Case cases[] = {
        {"two points, the second holds the file", table, {QStringLiteral("*.xml")}, 1, usb1},
        {"none matching", table, {QStringLiteral("*.zrx")}, 1, QString()},
        {"no USB point at all", before, {QStringLiteral("*.xml")}, 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), c.mounts.toUtf8()));
        QString path = QStringLiteral("stale");
        EXPECT_EQ(CISOMounter::findFloppyMountedPath(path, c.filters), c.result);
        EXPECT_EQ(path, c.path);
        if (c.result == 0) {
            EXPECT_TRUE(logged(QStringLiteral("No mount points available for usb")));
        }
    }
    ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), table.toUtf8()));
    // Both points come back in one string, in table order, with a single blank between them.
    EXPECT_EQ(CISOMounter::getFloppyDevicePath(), usb0 + QLatin1Char(' ') + usb1);
    // The listing must not leave a file of that name in the working directory.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("output.txt")));

    // A mount listing that fails gives no point.
    fakes.answer(QStringLiteral("mount"), "", 1);
    EXPECT_EQ(CISOMounter::getFloppyDevicePath(), QString());
}

} // namespace
