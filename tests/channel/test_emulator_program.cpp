// The emulator as a program: started, used through the channel library, stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "knal.h"
#include "knal_driver.h"
#include "knal_security.h"
#include "testsupport.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Kills and reaps the emulator when a failed assertion leaves the test early;
// otherwise the child keeps ctest's output pipe open and ctest waits for it.
struct ChildGuard
{
    pid_t pid = 0;
    ~ChildGuard()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

TEST(EmulatorProgram, ServesConfiguredNodesLogsPacketsAndStopsCleanly)
{
    kavtest::TempRoot root;
    setenv("KAV_TIME_SCALE", "0.001", 1);
    const std::string dir = root.root().toStdString();
    {
        std::ofstream(dir + "/state.json")
            << R"({"controller": {"firmwareMajor": 3, "firmwareMinor": 7, "generation": 6, "securityState": 4},
                   "nodes": {"busy": [0], "staleOnConnect": {"1": 2}},
                   "faults": [{"kind": "error", "command": 4095, "errorCode": 4294901764}]})";
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        close(out[0]);
        execl(KELO_EMULATOR_BIN, "kelo-emulator", "--root", dir.c_str(), "--node-list", "0,1,3", "--state",
              (dir + "/state.json").c_str(), "--log", (dir + "/packets.log").c_str(), "--ready-file",
              (dir + "/ready").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ChildGuard guard{pid};
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "kelo-emulator ready\n");
    EXPECT_EQ(slurp(dir + "/ready"), std::to_string(pid) + "\n");

    KnalInitialize(nullptr);
    KnalDisableSecurity(); // the program's transport, not the handshake, is under test here
    EXPECT_EQ(DorqCiDeviceCount(), 2) << "node 3 lies beyond the gap";
    HCHANNEL c = nullptr;
    ASSERT_EQ(KnalCreate(&c), KNAL_OK);
    KNALHDR req = {8, 0, 0x0002, 0, 0};
    KNAL::Channel::UpdateSequenceNumber(&req);
    uint8_t reply[100] = {};
    ASSERT_EQ(KnalPacketExchange(c, &req, reply, sizeof reply), KNAL_OK);
    EXPECT_EQ(KnalGetChannelNumber(c), 1) << "node 0 is busy";
    EXPECT_EQ(reply[17], 3);
    EXPECT_EQ(reply[16], 7);
    EXPECT_EQ(reply[71], 6);
    EXPECT_EQ(reply[72], 4);
    EXPECT_EQ(KnalPing(c), KNAL_EACCES) << "the scripted error reply to the ping";
    EXPECT_EQ(KnalPing(c), KNAL_OK) << "a fault applies once unless told otherwise";
    KnalClose(c);
    KnalTerminate();

    char expected[128];
    snprintf(expected, sizeof expected, "node=1 session=1 len=8 size=8 seq=%04X cmd=0002 svc=00 flags=00 "
             "request=controller/GetStatus outcome=reply", req.sequence);
    EXPECT_NE(slurp(dir + "/packets.log").find(expected), std::string::npos) << slurp(dir + "/packets.log");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    const bool stopped = kavtest::reapChild(pid, &status);
    guard.pid = 0;
    ASSERT_TRUE(stopped) << "the emulator ends on SIGTERM";
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access((dir + "/vmfs/devices/char/vmkdriver/norvkelo-d0ccb1").c_str(), F_OK), 0)
        << "node sockets are removed on exit";
}

TEST(EmulatorProgram, RefusesBadCommandLines)
{
    struct Case { std::vector<std::string> args; int status; };
    const Case cases[] = {
        {{}, 2},
        {{"--nodes", "3"}, 2},
        {{"--root", "/nonexistent-root-x", "--nodes", "99"}, 2},
        {{"--root", "/tmp", "--bogus"}, 2},
        {{"--root", "/tmp", "--state", "/nonexistent/state.json"}, 1},
        {{"--root", "/tmp", "--state", KAV_SOURCE_DIR "/tests/channel/CMakeLists.txt"}, 1},
    };
    for (const Case& k : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>("kelo-emulator")};
            for (const auto& a : k.args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stderr);
            execv(KELO_EMULATOR_BIN, argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_TRUE(kavtest::reapChild(pid, &status)) << "a refused command line ends the emulator";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.status);
    }
}
