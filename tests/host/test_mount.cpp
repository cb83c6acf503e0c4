#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "global.h"
#include "testsupport.h"

namespace {

class MountTest : public ::testing::Test
{
protected:
    QString mountPoint() const { return root.path(QStringLiteral("/media/norvkavvmediaiso")); }
    kavtest::TempRoot root;
    kavtest::FakeTools fakes{root.path(QStringLiteral("/fakes"))};
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
};

TEST_F(MountTest, CdromDevicesFromTheKernelList)
{
    struct Case { QByteArray info; bool missing; QStringList devices; int found; };
    const Case cases[] = {
        {"CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t\tsr0\thdc\ndrive speed:\t\t1\t0\n", false,
         {QStringLiteral("sr0"), QStringLiteral("hdc")}, 2},
        {"drive name: sr0\nDRIVE NAME:\tsr1\n", false, {QStringLiteral("sr1")}, 1},
        {"drive name:\ndrive speed: 1\n", false, {QString()}, 1},
        {"CD-ROM information\ndrive speed: 1\n", false, {QStringLiteral("keep")}, 1},
        {"", false, {QStringLiteral("keep")}, -1},
        {"", true, {QStringLiteral("keep")}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.constData());
        log.clear();
        QFile::remove(root.path(QStringLiteral("/proc/sys/dev/cdrom/info")));
        if (!c.missing) {
            ASSERT_TRUE(root.writeFile(QStringLiteral("/proc/sys/dev/cdrom/info"), c.info));
        }
        QStringList devices(QStringLiteral("keep"));
        CGlobal::getCDROMDevicesOnLinux(devices);
        EXPECT_EQ(devices, c.devices);
        if (c.found >= 0) {
            EXPECT_TRUE(log.has(QStringLiteral("Found [%1] number of CDROm devices").arg(c.found)));
        } else {
            EXPECT_FALSE(log.has(QStringLiteral("Searching file"))) << "nothing read, nothing logged";
        }
    }
}

TEST_F(MountTest, VirtualDriveIsRecognisedByVendorAndModel)
{
    struct Case { const char* vendor; const char* model; int result; QString device; };
    const Case cases[] = {
        {"Kelo    \n", "Virtual DVD-ROM\n", 0, QStringLiteral("/dev/sr0")},
        {"BMC\n", "Virtual  DVD-ROM \n", 0, QStringLiteral("/dev/sr0")},
        {"NV\n", "Virtual DVD-ROM\n", 0, QStringLiteral("/dev/sr0")},
        {"Other\n", "Virtual DVD-ROM\n", 1, QStringLiteral("sr0")},
        {"kelo\n", "Virtual DVD-ROM\n", 1, QStringLiteral("sr0")},
        {"Kelo\n", "Virtual CD-ROM\n", 1, QStringLiteral("sr0")},
        {"Kelo\n", "\n", 1, QStringLiteral("sr0")},
        {nullptr, "Virtual DVD-ROM\n", 1, QStringLiteral("sr0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor ? c.vendor : "(no vendor file)");
        log.clear();
        QDir(root.path(QStringLiteral("/sys"))).removeRecursively();
        if (c.vendor) {
            ASSERT_TRUE(root.writeFile(QStringLiteral("/sys/block/sr0/device/vendor"), c.vendor));
        }
        ASSERT_TRUE(root.writeFile(QStringLiteral("/sys/block/sr0/device/model"), c.model));
        QString device = QStringLiteral("sr0");
        EXPECT_EQ(CGlobal::isVMediaDevice(device), c.result);
        EXPECT_EQ(device, c.device);
        if (c.result == 0) {
            EXPECT_TRUE(log.has(QStringLiteral("Found Kelo virtual media created device at /dev/sr0")));
        }
    }
    // A recognised vendor with the wrong model logs both error lines.
    EXPECT_FALSE(log.has(QStringLiteral("Mounted devices does not match Kelo virtual media")));
    log.clear();
    ASSERT_TRUE(root.writeFile(QStringLiteral("/sys/block/sr0/device/vendor"), "Other\n"));
    QString device = QStringLiteral("sr0");
    EXPECT_EQ(CGlobal::isVMediaDevice(device), 1);
    EXPECT_TRUE(log.has(QStringLiteral("Mounted devices does not match Kelo virtual media")));
    EXPECT_EQ(log.count(QStringLiteral("CDROM device sr0 vendor Other model Virtual DVD-ROM")), 2);
}

TEST_F(MountTest, VirtualDriveIsMountedReadOnlyAndUnmounted)
{
    ASSERT_FALSE(CGlobal::mountNewDeviceOnLinux(QStringLiteral("/dev/sr0")));
    const QString dev = root.path(QStringLiteral("/dev/sr0"));
    EXPECT_EQ(fakes.calls(QStringLiteral("mount")),
              QList<QStringList>{(QStringList{QStringLiteral("-o"), QStringLiteral("ro,nosuid,nodev"), dev, mountPoint()})});
    EXPECT_EQ(fakes.mounts(), (dev + QStringLiteral(" on ") + mountPoint() + QStringLiteral(" type fake (ro,nosuid,nodev)\n")).toUtf8());
    EXPECT_TRUE(QFileInfo(mountPoint()).isDir());

    EXPECT_TRUE(CGlobal::unMountNewDeviceOnLinux(QStringLiteral("/media/norvkavvmediaiso")));
    EXPECT_EQ(fakes.calls(QStringLiteral("umount")), QList<QStringList>{QStringList(mountPoint())});
    EXPECT_EQ(fakes.mounts(), QByteArray());
    EXPECT_FALSE(QFileInfo::exists(mountPoint()));

    // Not mounted: false, and the mount point stays for the next mount.
    QDir().mkpath(mountPoint());
    EXPECT_FALSE(CGlobal::unMountNewDeviceOnLinux(QStringLiteral("/media/norvkavvmediaiso")));
    EXPECT_TRUE(QFileInfo(mountPoint()).isDir());
    EXPECT_TRUE(log.has(QStringLiteral("Unmount command returned 32")));
}

TEST_F(MountTest, FailedDeviceMountRemovesTheMountPointButAnswersFalse)
{
    fakes.answer(QStringLiteral("mount"), "", 32, QStringList(), "mount: /dev/sr9: special device does not exist\n");
    EXPECT_FALSE(CGlobal::mountNewDeviceOnLinux(QStringLiteral("/dev/sr9")));
    EXPECT_FALSE(QFileInfo::exists(mountPoint()));
    EXPECT_TRUE(log.has(QStringLiteral("Mount command failed with status [32]")));

    // The mount point cannot be made (a file is in the way): true.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/media/norvkavvmediaiso"), "file"));
    EXPECT_TRUE(CGlobal::mountNewDeviceOnLinux(QStringLiteral("/dev/sr0")));
    EXPECT_TRUE(log.has(QStringLiteral("Creating path [%1] failed").arg(mountPoint())));
}

TEST_F(MountTest, ImageFileIsMountedThroughALoopDevice)
{
    // Blanks and shell characters in the paths stay inside one argument.
    const QString image = QStringLiteral("/var/tmp/kav/stagingdirectory/my image;touch x.iso");
    const QString point = QStringLiteral("/var/tmp/kav/iso mount");
    EXPECT_FALSE(CGlobal::mountISOInLinux(image, point));
    EXPECT_EQ(fakes.calls(QStringLiteral("mount")),
              QList<QStringList>{(QStringList{QStringLiteral("-o"), QStringLiteral("loop,ro,nosuid,nodev"),
                                              root.path(image), root.path(point)})});
    EXPECT_TRUE(QFileInfo(root.path(point)).isDir());

    fakes.answer(QStringLiteral("mount"), "", 32);
    QDir().rmdir(root.path(point));
    EXPECT_TRUE(CGlobal::mountISOInLinux(image, point));
    EXPECT_FALSE(QFileInfo::exists(root.path(point))) << "the mount point it made is removed";
}

TEST_F(MountTest, ChannelDriverPackageQuery)
{
    EXPECT_TRUE(CGlobal::isKNALDriverAvailable());
    EXPECT_EQ(fakes.calls(QStringLiteral("esxcli")).last(),
              (QStringList{QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("get"), QStringLiteral("-n"),
                           QStringLiteral("kelo")}));
    fakes.answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("get")},
                 "[NoMatchError]\n");
    EXPECT_FALSE(CGlobal::isKNALDriverAvailable());
}

} // namespace
