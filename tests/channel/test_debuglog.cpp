// The channel library's debug log: environment, levels, file, hex dump.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "knal_debug.h"
#include "testsupport.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct DebugLogTest : ::testing::Test
{
    void SetUp() override
    {
        unsetenv("NORVEDEBUGLOG");
        unsetenv("NORVEDEBUGLEVEL");
        _DebugPrintTerminate();
    }
    void TearDown() override { _DebugPrintTerminate(); }
    kavtest::TempRoot root;
    std::string file(const char* name) const { return root.root().toStdString() + "/" + name; }
};

} // namespace

TEST_F(DebugLogTest, LevelComesFromTheEnvironment)
{
    struct Case { const char* value; int level; };
    const Case cases[] = {{"e", 2}, {"W", 4}, {"t", 6}, {"I", 8}, {"s", 10}, {"12", 12}, {"20", 4},
                          {"x", 15}, {"error", 15}, {nullptr, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("NORVEDEBUGLEVEL", c.value, 1);
        else
            unsetenv("NORVEDEBUGLEVEL");
        setenv("NORVEDEBUGLOG", file("level.log").c_str(), 1);
        _DebugPrintInitialize(nullptr, nullptr, nullptr);
        EXPECT_TRUE(_DebugPrintEnabled(c.level));
        EXPECT_TRUE(_DebugPrintEnabled(0x0500 | c.level)) << "every category gets the level";
        if (c.level < 15) {
            EXPECT_FALSE(_DebugPrintEnabled(c.level + 1));
        }
        _DebugPrintTerminate();
    }
}

TEST_F(DebugLogTest, NothingIsWrittenUnlessInitialisedOrWhenTheNullDeviceIsNamed)
{
    setenv("NORVEDEBUGLOG", file("never.log").c_str(), 1);
    EXPECT_FALSE(_DebugPrintEnabled(2)) << "the agent never initialises the log";
    _DebugPrint("dropped\n");
    EXPECT_NE(access(file("never.log").c_str(), F_OK), 0);

    const char* nulls[] = {"NUL", "none", "Null", "/DEV/NULL"};
    for (const char* n : nulls) {
        setenv("NORVEDEBUGLOG", n, 1);
        _DebugPrintInitialize(nullptr, file("default.log").c_str(), nullptr);
        EXPECT_FALSE(_DebugPrintEnabled(2)) << n;
        _DebugPrint("dropped\n");
        _DebugPrintTerminate();
    }
    EXPECT_NE(access(file("default.log").c_str(), F_OK), 0);
}

TEST_F(DebugLogTest, WritesHeadingTimestampedLinesAndHexDump)
{
    setenv("NORVEDEBUGLOG", file("dbg.log").c_str(), 1);
    setenv("NORVEDEBUGLEVEL", "8", 1);
    _DebugPrintInitialize(nullptr, nullptr, "Channel Test");
    EXPECT_EQ(_DebugPrintSetMaxLevel(0x0300, 1), 8);
    EXPECT_FALSE(_DebugPrintEnabled(0x0302));
    EXPECT_TRUE(_DebugPrintEnabled(0x0402));
    EXPECT_EQ(_DebugPrintSetMaxLevel(-1, 8), 0);
    KNAL_DBG(DBG_INFO, "hello %d\n", 42);
    KNAL_DBG(DBG_DETAIL, "too detailed\n");
    const unsigned char bytes[20] = {'A', 'B', 0, 0xFF};
    _DebugPrintHexDump(bytes, sizeof bytes);
    _DebugPrint("%s\n", std::string(2000, 'z').c_str());
    _DebugPrintTerminate();

    const std::string text = slurp(file("dbg.log"));
    EXPECT_EQ(text.find(std::string(79, '-') + "\n\n\t\tChannel Test\n\n\t\t"), 0u) << text.substr(0, 200);
    const std::regex line(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} hello 42\n)");
    EXPECT_TRUE(std::regex_search(text, line));
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_NE(text.find(" 0000:  41 42 00 FF 00 00 00 00-00 00 00 00 00 00 00 00  AB..............\n"), std::string::npos);
    EXPECT_NE(text.find(" 0010:  00 00 00 00" + std::string(36, ' ') + "  ....            \n"), std::string::npos);
    EXPECT_NE(text.find(std::string(1022 - 0, 'z').substr(0, 1000)), std::string::npos);
    EXPECT_EQ(text.find(std::string(1023, 'z')), std::string::npos) << "long lines are cut";
    struct stat st;
    ASSERT_EQ(stat(file("dbg.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the log is private to its owner";
}

TEST_F(DebugLogTest, ALinkAtTheLogPathIsNotFollowed)
{
    const std::string target = file("target.txt");
    { std::ofstream(target) << "untouched"; }
    ASSERT_EQ(symlink(target.c_str(), file("link.log").c_str()), 0);
    setenv("NORVEDEBUGLOG", file("link.log").c_str(), 1);
    _DebugPrintInitialize(nullptr, nullptr, nullptr);
    testing::internal::CaptureStderr();
    _DebugPrint("first\n");
    _DebugPrint("second\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_EQ(err, "Failed to open log file: " + file("link.log") + "\n") << "one message, no second attempt";
}

TEST_F(DebugLogTest, OwnIdentifierPrefixesLinesInTheSharedDefaultFile)
{
    root.mkdir("/tmp");
    setenv("KAVDEBUGLEVEL", "10", 1);
    _DebugPrintInitialize("KAV", nullptr, nullptr);
    EXPECT_TRUE(_DebugPrintEnabled(10));
    _DebugPrint("from kav\n");
    _DebugPrintTerminate();
    unsetenv("KAVDEBUGLEVEL");
    const std::string text = slurp(root.root().toStdString() + "/tmp/server.debug.log");
    EXPECT_NE(text.find(" <KAV> from kav\n"), std::string::npos) << text;
}
