// The blackbox client against the emulator's logging service over the real
// channel library: request layouts byte for byte, refused parameters, the
// request counter, initialisation counting, reset and retry, and the faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "audit_fixture.h"

#include "channellease.h"
#include "knal_debug.h"

using namespace audittest;
using keloemu::LogFault;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes u32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

struct Field
{
    size_t offset;
    Bytes bytes;
};

// The whole request the controller should have received.
Bytes expectedRequest(uint16_t sequence, uint32_t group, uint32_t command, const std::vector<Field>& fields)
{
    Bytes p(1008, 0);
    p[0] = 1008 & 0xFF;
    p[1] = 1008 >> 8;
    p[2] = static_cast<uint8_t>(sequence);
    p[3] = static_cast<uint8_t>(sequence >> 8);
    p[6] = 17;
    std::memcpy(p.data() + 8, u32(group).data(), 4);
    std::memcpy(p.data() + 12, u32(command).data(), 4);
    for (const Field& f : fields)
        std::memcpy(p.data() + f.offset, f.bytes.data(), f.bytes.size());
    return p;
}

std::string firstDifference(const Bytes& got, const Bytes& want)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "offset " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of "
                + std::to_string(want[i]);
    return std::string();
}

} // namespace

TEST_F(BlackboxTest, EveryCallSendsItsExactRequestAndHandsBackTheAnswer)
{
    initAll();
    const std::string longName(40, 'N');
    const std::string dirName = "/a-directory-name-of-more-than-thirty-nine-characters";
    int handle = 0;
    int fileHandle = 0;
    int dirHandle = 0;
    Bytes data976(976, 0x5A);
    Bytes descriptors(192, 0);
    for (size_t i = 0; i < descriptors.size(); ++i)
        descriptors[i] = static_cast<uint8_t>(i);
    const uint32_t filter[3] = {7, 8, 9};
    uint8_t readBack[4096] = {};
    uint8_t entry[72] = {};

    struct Case
    {
        const char* what;
        std::function<long()> call;
        uint32_t group;
        uint32_t command;
        std::function<std::vector<Field>()> fields;
        std::function<void(long)> answer;
    };
    const std::vector<Case> cases = {
        {"allocate class, name cut to 31 characters", [&] { return AllocateBlackboxClass(longName.c_str()); }, 2, 13,
         [&] { return std::vector<Field>{{20, text(longName.substr(0, 31))}}; },
         [](long a) { EXPECT_EQ(a, 1); }},
        {"allocate class", [&] { return AllocateBlackboxClass("KAV"); }, 2, 13,
         [] { return std::vector<Field>{{20, text("KAV")}}; }, [](long a) { EXPECT_EQ(a, 2); }},
        {"register feeder", [&] { return RegisterBlackboxFeeder("KAV", 2, 0x2000000, 976, &handle); }, 2, 1,
         [] { return std::vector<Field>{{16, text("KAV")}, {48, u32(2)}, {52, u32(0x2000000)}, {56, u32(976)}}; },
         [&](long a) {
             EXPECT_EQ(a, 0);
             EXPECT_EQ(handle, 0x100);
         }},
        {"register array feeder, name cut", [&] {
             int h = 0;
             return RegisterBlackboxArrayFeeder(longName.c_str(), 1, 0x10, 64, 5, &h);
         },
         2, 1,
         [&] {
             return std::vector<Field>{{16, text(longName.substr(0, 31))}, {48, u32(1)}, {52, u32(0x8000010)},
                                       {56, u32(64)}, {60, u32(5)}};
         },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"set feeder code", [&] { return SetBlackboxFeederCode(handle, 255); }, 2, 3,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(2)}, {28, u32(255)}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"describe class", [&] { return DescribeBlackboxClass(handle, 96, descriptors.data()); }, 2, 4,
         [&] {
             return std::vector<Field>{{16, u32(handle)}, {20, u32(1)}, {24, u32(96)},
                                       {28, Bytes(descriptors.begin(), descriptors.begin() + 96)}};
         },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"describe code, two descriptors", [&] { return DescribeBlackboxCode(handle, 192, descriptors.data()); }, 2, 4,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(2)}, {24, u32(192)}, {28, descriptors}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"describe field", [&] { return DescribeBlackboxField(handle, 96, descriptors.data()); }, 2, 4,
         [&] {
             return std::vector<Field>{{16, u32(handle)}, {20, u32(3)}, {24, u32(96)},
                                       {28, Bytes(descriptors.begin(), descriptors.begin() + 96)}};
         },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"set filter", [&] { return SetBlackboxFilter(handle, 4, 3, filter); }, 2, 5,
         [&] {
             return std::vector<Field>{{16, u32(handle)}, {20, u32(4)}, {24, u32(3)}, {28, u32(7)}, {32, u32(8)},
                                       {36, u32(9)}};
         },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log text sends the terminating zero", [&] { return LogBlackboxText(handle, "abc"); }, 2, 6,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(4)}, {32, Bytes{'a', 'b', 'c', 0}}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log 976 bytes", [&] { return LogBlackboxData(handle, data976.data(), 976); }, 2, 6,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(976)}, {32, data976}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log nothing", [&] { return LogBlackboxData(handle, nullptr, 0); }, 2, 6,
         [&] { return std::vector<Field>{{16, u32(handle)}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"log array", [&] { return LogBlackboxDataArray(handle, "xy", 2); }, 2, 7,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(2)}, {32, text("xy")}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log field", [&] { return LogBlackboxDataField(handle, 3, 4, "z", 1); }, 2, 8,
         [&] {
             return std::vector<Field>{{16, u32(handle)}, {20, u32(1)}, {24, u32(3)}, {28, u32(4)}, {32, text("z")}};
         },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log instance", [&] { return LogBlackboxDataInstance(handle, 6, "z", 1); }, 2, 9,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(1)}, {24, u32(6)}, {32, text("z")}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"log static", [&] { return LogBlackboxDataStatic(handle, "q", 1); }, 2, 11,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(1)}, {32, text("q")}}; },
         [](long a) { EXPECT_EQ(a, 0); }},
        {"open file, name and mode cut", [&] {
             fileHandle = OpenBlackboxFile("a-file-name-longer-than-thirty-one-chars", "w+long-mode");
             return fileHandle;
         },
         1, 1,
         [] { return std::vector<Field>{{24, text("a-file-name-longer-than-thirty-")}, {60, text("w+long-")}}; },
         [](long a) { EXPECT_GT(a, 0); }},
        {"write file", [&] { return WriteBlackboxFile(fileHandle, "hello", 5); }, 1, 4,
         [&] { return std::vector<Field>{{20, u32(fileHandle)}, {68, u32(5)}, {80, text("hello")}}; },
         [](long a) { EXPECT_EQ(a, 5); }},
        {"seek file", [&] { return SeekBlackboxFile(fileHandle, 1, 0); }, 1, 5,
         [&] { return std::vector<Field>{{20, u32(fileHandle)}, {72, u32(1)}}; }, [](long a) { EXPECT_EQ(a, 1); }},
        {"read file asks for at most 512 bytes", [&] { return ReadBlackboxFile(fileHandle, readBack, 4096); }, 1, 3,
         [&] { return std::vector<Field>{{20, u32(fileHandle)}, {68, u32(512)}}; },
         [&](long a) {
             EXPECT_EQ(a, 4);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(readBack), 4), "ello");
         }},
        {"close file", [&] { return CloseBlackboxFile(fileHandle); }, 1, 2,
         [&] { return std::vector<Field>{{20, u32(fileHandle)}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"file size", [&] { return GetBlackboxFileSize("a-file-name-longer-than-thirty-"); }, 1, 11,
         [] { return std::vector<Field>{{24, text("a-file-name-longer-than-thirty-")}}; },
         [](long a) { EXPECT_EQ(a, 5); }},
        {"open directory, name ends at 55", [&] {
             dirHandle = OpenBlackboxDir(dirName.c_str());
             return dirHandle;
         },
         1, 7,
         // At most 63 characters are copied, then byte 55 is cleared.
         [&] { return std::vector<Field>{{16, text(dirName.substr(0, 39))}, {56, text(dirName.substr(40, 23))}}; },
         [](long a) { EXPECT_GT(a, 0); }},
        {"read directory", [&] { return ReadBlackboxDir(dirHandle, entry); }, 1, 8,
         [&] { return std::vector<Field>{{80, u32(dirHandle)}}; },
         [&](long a) {
             EXPECT_EQ(a, 0);
             EXPECT_EQ(entry[7], 31);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(entry + 8), entry[7]), "a-file-name-longer-than-thirty-");
         }},
        {"read directory at its end", [&] { return ReadBlackboxDir(dirHandle, entry); }, 1, 8,
         [&] { return std::vector<Field>{{80, u32(dirHandle)}}; }, [](long a) { EXPECT_EQ(a, -3); }},
        {"rewind directory", [&] { return RewindBlackboxDir(dirHandle); }, 1, 12,
         [&] { return std::vector<Field>{{80, u32(dirHandle)}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"close directory", [&] { return CloseBlackboxDir(dirHandle); }, 1, 9,
         [&] { return std::vector<Field>{{80, u32(dirHandle)}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"change directory", [&] { return ChangeBlackboxDir("logs"); }, 1, 10,
         [] { return std::vector<Field>{{16, text("logs")}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"delete file", [&] { return DeleteBlackboxFile("/a-file-name-longer-than-thirty-"); }, 1, 6,
         [] { return std::vector<Field>{{24, text("/a-file-name-longer-than-thirty")}}; },
         [](long a) { EXPECT_EQ(a, 3); }},
        {"unregister feeder", [&] { return UnregisterBlackboxFeeder(handle); }, 2, 2,
         [&] { return std::vector<Field>{{16, u32(handle)}}; }, [](long a) { EXPECT_EQ(a, 0); }},
        {"a controller error comes back unchanged", [&] { return SetBlackboxFeederCode(handle, 1); }, 2, 3,
         [&] { return std::vector<Field>{{16, u32(handle)}, {20, u32(2)}, {28, u32(1)}}; },
         [](long a) { EXPECT_EQ(a, 5); }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = requestCount();
        const long answer = c.call();
        const auto st = service();
        ASSERT_EQ(st.requests.size(), before + 1);
        const Bytes& got = st.requests.back().packet;
        ASSERT_EQ(got.size(), 1008u);
        const Bytes want = expectedRequest(le16(got, 2), c.group, c.command, c.fields());
        EXPECT_EQ(firstDifference(got, want), "");
        c.answer(answer);
    }
    EXPECT_EQ(service().classes.at(1), longName.substr(0, 31));
}

TEST_F(BlackboxTest, RefusedParametersSendNothing)
{
    initAll();
    int handle = 0;
    ASSERT_EQ(RegisterBlackboxFeeder("KAV", AllocateBlackboxClass("KAV"), 0, 976, &handle), 0);
    uint8_t buffer[977] = {};
    const uint32_t filter[246] = {};

    struct Case
    {
        const char* what;
        std::function<long()> call;
    };
    const std::vector<Case> cases = {
        {"class name missing", [] { return AllocateBlackboxClass(nullptr); }},
        {"class 0", [&] { return RegisterBlackboxFeeder("KAV", 0, 0, 976, &handle); }},
        {"class 256", [&] { return RegisterBlackboxFeeder("KAV", 256, 0, 976, &handle); }},
        {"record size 0", [&] { return RegisterBlackboxFeeder("KAV", 1, 0, 0, &handle); }},
        {"array flag in the flags", [&] { return RegisterBlackboxFeeder("KAV", 1, 0x8000000, 976, &handle); }},
        {"no handle out", [] { return RegisterBlackboxFeeder("KAV", 1, 0, 976, nullptr); }},
        {"array feeder without records", [&] { return RegisterBlackboxArrayFeeder("KAV", 1, 0, 976, 0, &handle); }},
        {"unregister handle 0", [] { return UnregisterBlackboxFeeder(0); }},
        {"code 256", [&] { return SetBlackboxFeederCode(handle, 256); }},
        {"code -1", [&] { return SetBlackboxFeederCode(handle, -1); }},
        {"describe 95 bytes", [&] { return DescribeBlackboxCode(handle, 95, buffer); }},
        {"describe 100 bytes", [&] { return DescribeBlackboxCode(handle, 100, buffer); }},
        {"describe without a list", [&] { return DescribeBlackboxCode(handle, 192, nullptr); }},
        {"describe eleven descriptors", [&] { return DescribeBlackboxField(handle, 1056, buffer); }},
        {"describe handle 0", [&] { return DescribeBlackboxClass(0, 96, buffer); }},
        {"filter of 246 values", [&] { return SetBlackboxFilter(handle, 1, 246, filter); }},
        {"filter values missing", [&] { return SetBlackboxFilter(handle, 1, 1, nullptr); }},
        {"log 977 bytes", [&] { return LogBlackboxData(handle, buffer, 977); }},
        {"log data missing", [&] { return LogBlackboxData(handle, nullptr, 1); }},
        {"log handle 0", [&] { return LogBlackboxData(0, buffer, 1); }},
        {"log negative instance", [&] { return LogBlackboxDataInstance(handle, -1, buffer, 1); }},
        {"log negative field", [&] { return LogBlackboxDataField(handle, 0, -1, buffer, 1); }},
        {"text of 976 characters", [&] { return LogBlackboxText(handle, std::string(976, 'a').c_str()); }},
        {"text missing", [&] { return LogBlackboxText(handle, nullptr); }},
        {"open file without mode", [] { return OpenBlackboxFile("f", nullptr); }},
        {"read without buffer", [] { return ReadBlackboxFile(1, nullptr, 4); }},
        {"read of 0 bytes", [&] { return ReadBlackboxFile(1, buffer, 0); }},
        {"write handle 0", [&] { return WriteBlackboxFile(0, buffer, 4); }},
        {"seek origin 3", [] { return SeekBlackboxFile(1, 0, 3); }},
        {"read directory without entry", [] { return ReadBlackboxDir(1, nullptr); }},
        {"close directory 0", [] { return CloseBlackboxDir(0); }},
        {"change to no directory", [] { return ChangeBlackboxDir(nullptr); }},
    };
    const size_t before = requestCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
    }
    EXPECT_EQ(requestCount(), before);
    // A 975-character text is the longest one: with its zero it is 976 bytes.
    EXPECT_EQ(LogBlackboxText(handle, std::string(975, 'a').c_str()), 0);
    EXPECT_EQ(le32(service().requests.back().packet, 20), 976u);
}

TEST_F(BlackboxTest, RequestCounterStartsAtOneAndWrapsToZero)
{
    initAll();
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1);
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1);
    BlackboxSetRequestCounter(65534);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(AllocateBlackboxClass("KAV"), 1) << "request " << i;
    std::vector<uint16_t> sequences;
    for (const auto& r : service().requests)
        sequences.push_back(r.sequence);
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 2, 65535, 0, 1}));
}

TEST_F(BlackboxTest, InitialisationsAreCountedAndTheLastTerminationEndsTheCalls)
{
    initChannelLibrary();
    EXPECT_EQ(InitializeBlackboxLibrary(), 1);
    EXPECT_EQ(InitializeBlackboxLibrary(), 1);
    EXPECT_EQ(BlackboxInitCount(), 2);
    ASSERT_EQ(AllocateBlackboxClass("KAV"), 1);
    // Without a lease of the process the node was held for the call only.
    EXPECT_TRUE(emu->waitIdle(2000)) << "the client kept a node after its call";

    TerminateBlackboxLibrary();
    EXPECT_EQ(BlackboxInitCount(), 1);
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1) << "still initialised";

    TerminateBlackboxLibrary();
    EXPECT_EQ(BlackboxInitCount(), 0);
    const size_t before = requestCount();
    TerminateBlackboxLibrary();
    EXPECT_EQ(BlackboxInitCount(), 0) << "a termination too many leaves the count at 0";
    EXPECT_EQ(AllocateBlackboxClass("KAV"), -1) << "not initialised: the call fails";
    EXPECT_EQ(requestCount(), before) << "nothing is sent";
    EXPECT_TRUE(emu->waitIdle(2000));
}

// The process's node, held by a lease (the Redfish client's in the agent),
// carries the client's calls: the audit trail needs no node of its own.
TEST_F(BlackboxTest, CallsGoOverTheNodeTheProcessHolds)
{
    initAll();
    {
        CChannelLease client;
        ASSERT_TRUE(client.held());
        const uint64_t accepted = emu->connectionsAccepted();
        EXPECT_EQ(AllocateBlackboxClass("KAV"), 1);
        int handle = 0;
        EXPECT_EQ(RegisterBlackboxFeeder("KAV", 1, 0x2000000, 976, &handle), 0);
        EXPECT_EQ(LogBlackboxText(handle, "x"), 0);
        EXPECT_EQ(emu->connectionsAccepted(), accepted) << "a call took a node beside the process's";
        EXPECT_TRUE(client.held()) << "a call gave back the node the lease holds";
    }
    EXPECT_TRUE(emu->waitIdle(2000)) << "the node outlived the process's last lease";
}

TEST_F(BlackboxTest, AFailedExchangeIsResetAndRetriedOnce)
{
    initAll();
    ASSERT_EQ(AllocateBlackboxClass("KAV"), 1);
    const uint64_t accepted = emu->connectionsAccepted();

    struct Case
    {
        const char* what;
        keloemu::ReplyFault fault;
        int answer;
        uint64_t newConnections;
    };
    keloemu::ReplyFault resetOnce;
    resetOnce.kind = keloemu::ReplyFault::Reset;
    resetOnce.service = 17;
    keloemu::ReplyFault resetTwice = resetOnce;
    resetTwice.repeat = 2;
    keloemu::ReplyFault runt;
    runt.kind = keloemu::ReplyFault::Runt;
    runt.sentBytes = 4;
    runt.service = 17;
    const std::vector<Case> cases = {
        // The controller's answer as if nothing had happened.
        {"connection dropped once", resetOnce, 1, 1},
        {"connection dropped twice", resetTwice, -1, 1},
        // No reset needed: the failure stands.
        {"a reply too short", runt, -1, 0},
    };
    uint64_t connections = accepted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu->addFault(c.fault);
        EXPECT_EQ(AllocateBlackboxClass("KAV"), c.answer);
        emu->clearFaults();
        EXPECT_EQ(AllocateBlackboxClass("KAV"), 1) << "the next call works";
        EXPECT_GE(emu->connectionsAccepted(), connections + c.newConnections);
        connections = emu->connectionsAccepted();
    }
}

TEST_F(BlackboxTest, ControllerFaults)
{
    initAll();
    int handle = 0;
    ASSERT_EQ(RegisterBlackboxFeeder("KAV", AllocateBlackboxClass("KAV"), 0, 976, &handle), 0);

    struct Case
    {
        const char* what;
        LogFault fault;
        std::function<long()> call;
        long answer;
    };
    LogFault refuseClass;
    refuseClass.command = 13;
    LogFault refuseFeeder;
    refuseFeeder.command = 1;
    refuseFeeder.code = 16;
    LogFault silence;
    silence.kind = LogFault::Silence;
    silence.command = 6;
    LogFault invalid;
    invalid.kind = LogFault::InvalidHandle;
    invalid.command = 4;
    const std::vector<Case> cases = {
        {"class creation refused", refuseClass, [] { return AllocateBlackboxClass("KAV"); }, -1},
        {"feeder creation refused", refuseFeeder, [&] {
             int h = 0;
             return RegisterBlackboxFeeder("KAV", 1, 0, 976, &h);
         },
         16},
        {"time-out", silence, [&] { return LogBlackboxText(handle, "x"); }, -1},
        {"invalid handle", invalid, [&] { return DescribeBlackboxField(handle, 96, std::string(96, 'd').data()); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keloemu::addLogFault(*emu, c.fault);
        EXPECT_EQ(c.call(), c.answer);
    }
    EXPECT_EQ(service().activeFeeders(), 0) << "the invalid handle fault forgets the feeders";
    EXPECT_EQ(LogBlackboxText(handle, "x"), 5);
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1) << "after a time-out the channel still works";
}

TEST_F(BlackboxTest, HoldsItsOwnReferenceOnTheChannelModule)
{
    // Nobody else has initialised the channel library.
    ASSERT_EQ(InitializeBlackboxLibrary(), 1);
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1);

    // Another user's reference ends between the client's calls.
    initChannelLibrary();
    endChannelLibrary();
    EXPECT_EQ(AllocateBlackboxClass("KAV"), 1);

    TerminateBlackboxLibrary();
    EXPECT_TRUE(emu->waitIdle(2000)) << "no node is kept";
    HCHANNEL none = nullptr;
    EXPECT_EQ(KnalCreate(&none), KNAL_EILSEQ) << "the last termination gave the reference back";
}

TEST_F(BlackboxTest, CallsLeaveTheirTraceInTheChannelLibrarysDebugLog)
{
    setenv("NORVEDEBUGLOG", "/knal-debug.log", 1);
    setenv("NORVEDEBUGLEVEL", "10", 1);
    _DebugPrintInitialize(nullptr, nullptr, nullptr);
    initChannelLibrary();
    EXPECT_EQ(InitializeBlackboxLibrary(), 1);
    EXPECT_EQ(InitializeBlackboxLibrary(), 1);
    int handle = 0;
    ASSERT_EQ(RegisterBlackboxFeeder("KAV", AllocateBlackboxClass("KAV"), 0x2000000, 976, &handle), 0);
    EXPECT_EQ(SetBlackboxFeederCode(handle, 256), -1);
    EXPECT_EQ(DescribeBlackboxCode(handle, 95, nullptr), -1);
    keloemu::ReplyFault reset;
    reset.kind = keloemu::ReplyFault::Reset;
    reset.service = 17;
    emu->addFault(reset);
    EXPECT_EQ(LogBlackboxText(handle, "abc"), 0);
    LogFault silence;
    silence.kind = LogFault::Silence;
    keloemu::addLogFault(*emu, silence);
    EXPECT_EQ(UnregisterBlackboxFeeder(handle), -1);
    for (int i = 0; i < 3; ++i)
        TerminateBlackboxLibrary();
    _DebugPrintTerminate();

    const QString log = QString::fromUtf8(kavtest::readFile(root.path(QStringLiteral("/knal-debug.log"))));
    const char* lines[] = {
        "InitBlackboxLibrary: Created channel\n",
        "InitBlackboxLibrary: Init count = 2\n",
        "AllocateBlackboxClass: Name = \"KAV\"\n",
        "AllocateBlackboxClass: Class = 1\n",
        "RegisterBlackboxFeeder: Name = \"KAV\", Class = 1, Flags = 0x2000000, Size = 976\n",
        "RegisterBlackboxFeeder: Result = 0, Handle = 00000100\n",
        "SetBlackboxFeederCode: Handle = 00000100, Code = 256\n",
        "SetBlackboxFeederCode: Invalid parameter\n",
        "DescribeBlackboxCode: Invalid parameter\n",
        "LogBlackboxText: Handle = 00000100, Instance = 0, Field = 0, Size = 4, pData = ",
        "ExecuteBlackboxRequest: Attempting to reset channel\n",
        "ExecuteBlackboxRequest: KnalPacketExchange worked after reset\n",
        "LogBlackboxText: Result = 0\n",
        "ExecuteBlackboxRequest: KnalPacketExchange failed (",
        "UnregisterBlackboxFeeder: Result = -1\n",
        "TerminateBlackboxLibrary: Init count = 1\n",
        "TerminateBlackboxLibrary: Channel closed\n",
        "TerminateBlackboxLibrary: Negative init count!\n",
    };
    int from = 0;
    for (const char* line : lines) {
        const int at = log.indexOf(QString::fromUtf8(line), from);
        EXPECT_GE(at, 0) << "in order: " << line;
        if (at >= 0)
            from = at;
    }
}
