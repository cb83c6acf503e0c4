// What the built kav says when a run fails is the cause it met: the
// high-security offline deploy exits 0 once every listed component was
// deployed and says which one was missing otherwise.
#include "kavhost.h"

namespace {

using e2e::KavHost;
using e2e::RunResult;

// The install set on a virtual floppy, the components in the offline boot
// image, and kav run in the offline environment or outside it.
class OfflineDeploy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.cryptoOk());
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/media/usb0")));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/fake/mounts"),
                                          "/dev/sdb1 on " + QFile::encodeName(host.root().path(QStringLiteral("/media/usb0")))
                                              + " type vfat (rw,usb)\n"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/media/usb0/installset.json"), R"({"Sequence": [
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "fw.zip", "ExecutionParameters": "-f"},
  {"UpdatableBy": ["Uefi"], "Command": "ApplyUpdate", "Filename": "uefi.zip", "ExecutionParameters": ""},
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "drv.zip", "ExecutionParameters": ""}]})"));
        ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/fw.zip"), "firmware"));
    }
    RunResult deploy(bool offline)
    {
        if (offline)
            host.env().insert(QStringLiteral("QUELVAX"), QStringLiteral("1"));
        else
            host.env().remove(QStringLiteral("QUELVAX"));
        return host.run({QStringLiteral("-deploy"), QStringLiteral("offlinehighsecurity")}, 20000);
    }
    KavHost host;
};

TEST_F(OfflineDeploy, ExitsZeroOnlyWhenEveryListedComponentWasDeployed)
{
    RunResult run = deploy(true);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.contains("Component drv.zip do not exist in the staging directory\n")) << run.out.constData();
    EXPECT_FALSE(run.out.contains("fw.zip")) << run.out.constData();
    EXPECT_TRUE(host.logs().contains("Deploying component (fw.zip) with parameters (-f)"));

    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/drv.zip"), "driver"));
    run = deploy(true);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.out.constData();
    EXPECT_FALSE(run.out.contains("do not exist")) << run.out.constData();
    EXPECT_TRUE(host.logs().contains("Deploying component (drv.zip) with parameters ()"));
}

TEST_F(OfflineDeploy, RefusedOnTheConsoleOutsideTheOfflineEnvironment)
{
    ASSERT_TRUE(host.root().writeFile(QStringLiteral("/mnt/boot/packages/drv.zip"), "driver"));
    const RunResult run = deploy(false);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.endsWith("This command is not supported; it is supported only in offline mode\n"))
        << run.out.constData();
    EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory/fw.zip"))));
}

} // namespace
