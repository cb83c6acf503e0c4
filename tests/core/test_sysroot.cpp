/*
 * Checks how absolute paths move under a substitute root and how waits are shortened, both steered
 * by environment variables. The variables belong to the whole process, so the tests that set them
 * unset them at the end and a later test inherits neither root nor factor. The expected values
 * also fix what happens to unusable settings: the path or the wait comes back as it went in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "sysroot.h"
#include "testsupport.h"

TEST(SysRoot, MapsAbsolutePathsUnderTheRootInSeamBuilds)
{
    ASSERT_TRUE(CSysRoot::seamsCompiledIn()) << "tests need a KAV_TEST_SEAMS=ON build";
    kavtest::TempRoot root;
    const std::string r = root.root().toStdString();
    EXPECT_EQ(CSysRoot::map("/var/tmp/kav"), r + "/var/tmp/kav");
    EXPECT_EQ(CSysRoot::map("relative/x"), "relative/x");
    EXPECT_EQ(CSysRoot::map(r + "/tmp"), r + "/tmp") << "a mapped path is not mapped twice";
    EXPECT_EQ(CSysRoot::path(QStringLiteral("/tmp")), root.path(QStringLiteral("/tmp")));
}

TEST(SysRoot, UnsetRootLeavesPathsAlone)
{
    unsetenv("KAV_SYSROOT");
    EXPECT_EQ(CSysRoot::map("/var/run/kavd.pid"), "/var/run/kavd.pid");
    // A root of "/" counts as no root; plain prefixing would give "//var/run/kavd.pid".
    setenv("KAV_SYSROOT", "/", 1);
    EXPECT_EQ(CSysRoot::map("/var/run/kavd.pid"), "/var/run/kavd.pid");
    unsetenv("KAV_SYSROOT");
}

TEST(SysRoot, TimeScaleShortensWaitsButNeverToZero)
{
    struct Case { const char* scale; long long in; long long out; };
    // 30000 ms at 0.00001 is 0.3 ms and is raised to 1, but a wait of 0 stays 0. Text that is no
    // number, a factor above 1 and a negative factor are ignored.
    const Case cases[] = {
        {nullptr, 30000, 30000}, {"0.001", 30000, 30}, {"0.00001", 30000, 1},
        {"bogus", 5000, 5000}, {"2", 5000, 5000}, {"-1", 5000, 5000}, {"0.5", 0, 0},
    };
    for (const Case& c : cases) {
        if (c.scale)
            setenv("KAV_TIME_SCALE", c.scale, 1);
        else
            unsetenv("KAV_TIME_SCALE");
        EXPECT_EQ(CSysRoot::scaledMs(c.in), c.out) << (c.scale ? c.scale : "(unset)");
    }
    unsetenv("KAV_TIME_SCALE");
}

// The run scale shortens the update manager's run only; without it (or with
// no factor) the run is scaled like every other wait.
TEST(SysRoot, RunScaleShortensOnlyTheRun)
{
    struct Case { const char* scale; const char* runScale; long long run; long long other; };
    // The run factor replaces the general one and is not multiplied with it: 3600000 ms at 0.002
    // is 7200, whether or not 0.01 is set too.
    const Case cases[] = {
        {"0.01", nullptr, 36000, 300}, {"0.01", "0.002", 7200, 300}, {nullptr, "0.002", 7200, 30000},
        {"0.01", "bogus", 36000, 300}, {"0.01", "2", 36000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scale ? c.scale : "(unset)") + " " + (c.runScale ? c.runScale : "(unset)"));
        c.scale ? setenv("KAV_TIME_SCALE", c.scale, 1) : unsetenv("KAV_TIME_SCALE");
        c.runScale ? setenv("KAV_RUN_TIME_SCALE", c.runScale, 1) : unsetenv("KAV_RUN_TIME_SCALE");
        EXPECT_EQ(CSysRoot::scaledRunMs(3600000), c.run);
        EXPECT_EQ(CSysRoot::scaledMs(30000), c.other);
    }
    unsetenv("KAV_TIME_SCALE");
    unsetenv("KAV_RUN_TIME_SCALE");
}
