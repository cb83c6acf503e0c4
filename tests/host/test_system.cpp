/*
 * Checks the facts CGlobal gathers about the host by letting fakes of lspci, dmidecode, vmware and
 * esxcli answer with chosen output and exit codes, then comparing results, recorded arguments and
 * log text. The first call in several tests uses the answer a fake already has; later ones replace
 * it through fakes.answer(). The return values do not share one meaning: getSystemGeneration()
 * gives false when it found the word, while getOSDetails(), getLastBootTime() and
 * getFreeDiskSpace() give true on success. Free disk space is compared with statvfs() instead of a
 * fake.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/statvfs.h>

#include "global.h"
#include "testsupport.h"

namespace {

// The order of the members matters: fakes and log build their paths from root in their
// initialisers, so root has to be declared first, and it is also destroyed last.
class SystemTest : public ::testing::Test
{
protected:
    kavtest::TempRoot root;
    kavtest::FakeTools fakes{root.path(QStringLiteral("/fakes"))};
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
};

TEST_F(SystemTest, GenerationProbeAsksLspciAndSetsTheFlag)
{
    CGlobal::isRyn10orHigher();
    EXPECT_TRUE(CGlobal::g_isRyn10orHigher) << "the fake lspci lists the controller";
    EXPECT_EQ(fakes.calls(QStringLiteral("lspci")), QList<QStringList>{QStringList(QStringLiteral("-p"))});

    struct Case { QByteArray out; int rc; bool flag; };
    const Case cases[] = {
        {"0000:00:1f.0 0601: 8086:a1c1\n0000:03:00.0 0880: 7a3e:0c5d Subsystem: 7a3f:0a09\n", 0, false},
        {"0000:03:00.0 0880: 7a3e:0c5d Subsystem: 7a3f:1a10\n", 0, true},
        {"", 1, false},
    };
    for (const Case& c : cases) {
        fakes.answer(QStringLiteral("lspci"), c.out, c.rc);
        // The flag starts as the opposite of the expected value, so a probe that left it alone
        // would fail each case, including the one where lspci exits with 1 and the flag must
        // become false.
        CGlobal::g_isRyn10orHigher = !c.flag;
        CGlobal::isRyn10orHigher();
        EXPECT_EQ(CGlobal::g_isRyn10orHigher, c.flag) << c.out.constData();
    }
}

TEST_F(SystemTest, GenerationWordFromDmidecode)
{
    QString gen;
    EXPECT_FALSE(CGlobal::getSystemGeneration(gen));
    EXPECT_EQ(gen, QStringLiteral("Ryn10"));
    EXPECT_EQ(fakes.calls(QStringLiteral("dmidecode")),
              QList<QStringList>{(QStringList{QStringLiteral("-t"), QStringLiteral("1")})});

    fakes.answer(QStringLiteral("dmidecode"), "System Information\n\tProduct Name: Norv Server DL100\n");
    gen = QStringLiteral("untouched");
    EXPECT_TRUE(CGlobal::getSystemGeneration(gen));
    EXPECT_EQ(gen, QStringLiteral("untouched"));
}

TEST_F(SystemTest, OperatingSystemVersionFromVmware)
{
    QString name, version;
    EXPECT_TRUE(CGlobal::getOSDetails(name, version));
    EXPECT_EQ(name, QStringLiteral("VMware ESXi"));
    EXPECT_EQ(version, QStringLiteral("8.0.0"));

    // With the version missing from the output the call fails, yet the name is still filled in;
    // only the version keeps its old value.
    fakes.answer(QStringLiteral("vmware"), "VMware ESXi\n");
    name.clear();
    version = QStringLiteral("untouched");
    EXPECT_FALSE(CGlobal::getOSDetails(name, version));
    EXPECT_EQ(name, QStringLiteral("VMware ESXi"));
    EXPECT_EQ(version, QStringLiteral("untouched"));
    // The answer comes through a pipe: no scratch file in the shared /tmp.
    EXPECT_FALSE(QFile::exists(root.path(QStringLiteral("/tmp/output.txt"))));
}

TEST_F(SystemTest, LastBootTimeFromTheUptime)
{
    struct Case { QByteArray out; int rc; bool ok; qint64 agoSeconds; };
    // The tool reports microseconds: 3600000000 is 3600 seconds ago, while 999999 is less than one
    // whole second and counts as a failure.
    const Case cases[] = {
        {"3600000000\n", 0, true, 3600},
        {"999999\n", 0, false, 0},
        {"not a number\n", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out.constData());
        fakes.answer(QStringLiteral("esxcli"), c.out, c.rc, {QStringLiteral("system"), QStringLiteral("stats")});
        QDateTime boot;
        // Taken before the call, so the computed age can only come out equal or smaller; two
        // seconds of slack cover a slow run. In the failing cases boot stays invalid, secsTo()
        // gives 0, and the same two checks hold with agoSeconds 0.
        const QDateTime before = QDateTime::currentDateTime();
        EXPECT_EQ(CGlobal::getLastBootTime(boot), c.ok);
        const qint64 ago = boot.secsTo(before);
        EXPECT_LE(ago, c.agoSeconds);
        EXPECT_GE(ago, c.agoSeconds - 2);
    }
    EXPECT_EQ(fakes.calls(QStringLiteral("esxcli")).first(),
              (QStringList{QStringLiteral("system"), QStringLiteral("stats"), QStringLiteral("uptime"),
                           QStringLiteral("get")}));

    // The tool fails: false, the time untouched, and the failure logged.
    fakes.answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("system"), QStringLiteral("stats")});
    const QDateTime fixed = QDateTime::fromSecsSinceEpoch(1000);
    QDateTime boot = fixed;
    EXPECT_FALSE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, fixed);
    EXPECT_TRUE(log.has(QStringLiteral("system call failed to execute esxcli system stats uptime get command")));
    EXPECT_TRUE(log.has(QStringLiteral("Executing the command esxcli system stats uptime get")));
}

TEST_F(SystemTest, FreeDiskSpaceFromTheRealDf)
{
    // The folder name holds a space and a semicolon: if a shell ever parsed the path, it would
    // create pwned in the working directory, which is checked below.
    QDir().mkpath(root.path(QStringLiteral("/space dir;touch pwned")));
    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(root.path(QStringLiteral("/space dir;touch pwned")), bytes));
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(root.root().toLocal8Bit().constData(), &vfs), 0);
    const double expected = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    // Other processes may write between the two measurements, hence the tolerance of 5 percent
    // plus 64 MiB.
    EXPECT_NEAR(static_cast<double>(bytes), expected, expected * 0.05 + 64 * 1024 * 1024);
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));
    EXPECT_TRUE(log.has(QStringLiteral("space available in bytes  is %1").arg(bytes)));

    bytes = 42;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(root.path(QStringLiteral("/no/such/dir")), bytes));
    EXPECT_EQ(bytes, 42u);
}

} // namespace
