// The packet channel against the controller emulator, over real sockets.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "channel_fixture.h"
#include "knal_driver.h"
#include "smif_command.h"

using chantest::ChannelTest;
using keloemu::NodeMode;
using keloemu::ReplyFault;

namespace {
const uint16_t kStatus = 0x0002;
}

TEST_F(ChannelTest, RefusesUseBeforeInitialisationAndBadArguments)
{
    HCHANNEL untouched = reinterpret_cast<HCHANNEL>(0x1234);
    EXPECT_EQ(KnalCreate(&untouched), KNAL_EILSEQ);
    EXPECT_EQ(untouched, reinterpret_cast<HCHANNEL>(0x1234)) << "nothing is set before initialisation";
    EXPECT_EQ(KnalNeedsReset(untouched), KNAL_EILSEQ);
    EXPECT_EQ(KnalReset(untouched), KNAL_EILSEQ);

    startEmulator({0});
    initialize();
    EXPECT_EQ(KnalCreate(nullptr), KNAL_EINVAL);
    HCHANNEL c = create();
    ASSERT_NE(c, nullptr);

    std::vector<uint8_t> req = chantest::makeRequest(kStatus);
    uint8_t reply[100];
    uint8_t fake[256] = {};
    HCHANNEL bogus = reinterpret_cast<HCHANNEL>(fake);
    struct Case { const char* what; HCHANNEL ch; const void* rq; void* rp; uint32_t len; int timeout; };
    const Case cases[] = {
        {"null channel", nullptr, req.data(), reply, 100, 0},
        {"unknown handle", bogus, req.data(), reply, 100, 0},
        {"null request", c, nullptr, reply, 100, 0},
        {"null reply", c, req.data(), nullptr, 100, 0},
        {"reply buffer of 7", c, req.data(), reply, 7, 0},
        {"negative time-out", c, req.data(), reply, 100, -1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(KnalPacketExchangeSpecifyTimeout(k.ch, k.rq, k.rp, k.len, k.timeout), KNAL_EINVAL) << k.what;
    EXPECT_TRUE(emu->packetLog().empty()) << "refused before anything is sent";
    EXPECT_EQ(KnalClose(nullptr), KNAL_EINVAL);
    EXPECT_EQ(KnalClose(bogus), KNAL_EINVAL);
    EXPECT_EQ(KnalNeedsReset(c), 1) << "no driver channel until the first exchange";
}

TEST_F(ChannelTest, StatusQueryRoundTripEchoesSequenceAndReportsController)
{
    keloemu::Emulator& e = startEmulator({0, 1});
    keloemu::ControllerInfo info;
    info.firmwareMajor = 2;
    info.firmwareMinor = 44;
    info.dateWord = 0x5A2C0000;
    info.controllerType = 6;
    info.generation = 5;
    info.securityState = 6;
    e.setInfo(info);
    initialize();
    HCHANNEL c = create();
    std::vector<uint8_t> reply;
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    KNALHDR h;
    memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(h.sequence, lastSequence);
    EXPECT_EQ(h.command, kStatus);
    EXPECT_LE(h.size, 100);
    EXPECT_EQ(reply[16], 44);
    EXPECT_EQ(reply[17], 2);
    uint32_t date;
    memcpy(&date, &reply[18], 4);
    EXPECT_EQ(date, 0x5A2C0000u);
    EXPECT_EQ(reply[68], 6);
    EXPECT_EQ(reply[71], 5);
    EXPECT_EQ(reply[72], 6);
    EXPECT_EQ(KnalNeedsReset(c), 0);
    EXPECT_GE(KnalGetChannelNumber(c), 0);
    EXPECT_EQ(KnalPing(c), KNAL_OK);

    const auto log = e.packetLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].command, kStatus);
    EXPECT_EQ(log[0].sequence, lastSequence);
    EXPECT_EQ(log[1].command, 0x0FFF);
    EXPECT_EQ(log[1].sequence, 0xFFEE);
    EXPECT_EQ(log[1].size, 16);
}

TEST_F(ChannelTest, NodeChoiceFollowsTheDeviceNodes)
{
    struct Case
    {
        const char* what;
        std::vector<int> nodes;
        std::vector<std::pair<int, NodeMode>> modes;
        int expected;          // result of the first exchange
        uint64_t refusals;     // opens the emulator refused
    };
    const Case cases[] = {
        {"no node at all", {}, {}, KNAL_ENODEV, 0},
        {"node 0 missing", {1, 2}, {}, KNAL_ENODEV, 0},
        {"every node busy: five rounds over both", {0, 1}, {{0, NodeMode::Busy}, {1, NodeMode::Busy}}, KNAL_ENOENT, 10},
        {"access denied stops at once", {0}, {{0, NodeMode::Denied}}, KNAL_EACCES, 1},
        {"one busy node is passed over", {0, 1}, {{0, NodeMode::Busy}}, KNAL_OK, 99},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        keloemu::Emulator& e = startEmulator(k.nodes);
        for (auto& m : k.modes)
            e.setNodeMode(m.first, m.second);
        initialize();
        HCHANNEL c = create();
        ASSERT_NE(c, nullptr) << "a channel is created whatever the nodes";
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchange(c, kStatus, reply), k.expected);
        if (k.refusals != 99) {
            EXPECT_EQ(e.connectionsRefused(), k.refusals);
        }
        if (k.expected == KNAL_OK) {
            EXPECT_EQ(KnalGetChannelNumber(c), 1);
        } else {
            EXPECT_EQ(KnalNeedsReset(c), 1);
        }
        TearDown();
    }
}

// A controller with a single node, held by the channel being reset: every
// road that re-prepares an open channel gives its node back before it opens
// one, so the reset never waits for a second node.
TEST_F(ChannelTest, AResetOnTheOnlyNodeGivesItBackBeforeOpeningOne)
{
    struct Case
    {
        const char* what;
        bool silentReply;   // the next status reply is withheld
        int (*reset)(HCHANNEL);
    };
    const Case cases[] = {
        {"forced reset", false, [](HCHANNEL c) { return KnalResetSpecial(c, 1); }},
        {"reset and verify", false, [](HCHANNEL c) { return KnalResetAndVerify(c, 5); }},
        {"a command's automatic reset after a silent reply", true,
         [](HCHANNEL c) {
             KNAL::Channel held(0);
             held.Close();
             held.handle = c;
             SMIF::CMD::GetStatus cmd;
             const bool ok = cmd.ExecuteCommand(&held, 0);
             held.handle = nullptr;
             return ok ? KNAL_OK : cmd.transactionStatus;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        keloemu::Emulator& e = startEmulator({0});
        initialize();
        HCHANNEL c = create();
        std::vector<uint8_t> reply;
        ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);
        ASSERT_EQ(e.connectionsRefused(), 0u);
        if (k.silentReply) {
            ReplyFault silence;
            silence.kind = ReplyFault::Silence;
            silence.command = kStatus;
            e.addFault(silence);
        }
        EXPECT_EQ(k.reset(c), KNAL_OK);
        // The emulator may take a moment to see the old node closed; a reset
        // that opened before closing is refused at each of its five tries.
        EXPECT_LE(e.connectionsRefused(), 1u) << "the reset asked for a second node";
        EXPECT_EQ(e.connectionsAccepted(), 2u);
        EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
        TearDown();
    }
}

TEST_F(ChannelTest, NodesAfterAGapAreNeverUsed)
{
    keloemu::Emulator& e = startEmulator({0, 1, 2, 3, 5});
    initialize();
    EXPECT_EQ(DorqCiDeviceCount(), 4);
    std::set<int> used;
    for (int i = 0; i < 12; ++i) {
        HCHANNEL c = create();
        std::vector<uint8_t> reply;
        ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);
        used.insert(KnalGetChannelNumber(c));
        KnalClose(c);
        forget(c);
        e.waitIdle(1000);
    }
    for (int n : used)
        EXPECT_LT(n, 4);
}

TEST_F(ChannelTest, DriverRefusesPacketSizesOutsideItsLimits)
{
    keloemu::Emulator& e = startEmulator({0});
    ASSERT_EQ(DorqCiInitialize(nullptr), 0u);
    DriverHandle* h = nullptr;
    ASSERT_EQ(DorqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), 0u);
    std::vector<uint8_t> pkt(4097, 0);
    struct Case { uint32_t length; uint32_t status; uint32_t written; };
    const Case cases[] = {{7, 39, 0}, {4097, 39, 0}, {8, 0, 8}, {4096, 0, 4096}};
    for (const Case& k : cases) {
        KNALHDR hdr = {static_cast<uint16_t>(k.length), 0x0101, 0x0FFF, 0, 0};
        memcpy(pkt.data(), &hdr, sizeof hdr);
        uint32_t st = 99;
        EXPECT_EQ(DorqCiSend(h, pkt.data(), k.length, &st), k.written) << k.length;
        EXPECT_EQ(st, k.status) << k.length;
    }
    uint32_t st = 0;
    EXPECT_EQ(DorqCiSend(nullptr, pkt.data(), 8, &st), 0u);
    EXPECT_EQ(st, 39u);
    // The two accepted packets were pings: one answer each.
    const uint32_t wait = 15000;
    for (int i = 0; i < 2; ++i) {
        uint8_t reply[64];
        EXPECT_EQ(DorqCiRecv(h, reply, sizeof reply, &st, &wait), 16u);
        EXPECT_EQ(st, 0u);
    }
    EXPECT_EQ(DorqCiClose(h), 0u);
    DorqCiTerminate();
    ASSERT_TRUE(e.waitIdle(1000));
    std::vector<size_t> lengths;
    for (const auto& r : e.packetLog())
        lengths.push_back(r.length);
    EXPECT_EQ(lengths, (std::vector<size_t>{8, 4096}));
}

TEST_F(ChannelTest, FirstNodeTriedDenyingAccessEndsTheWalk)
{
    keloemu::Emulator& e = startEmulator({0, 1});
    e.setNodeMode(0, NodeMode::Denied);
    ASSERT_EQ(DorqCiInitialize(nullptr), 0u);
    // Find a seed whose first draw starts the walk at node 0 of 2.
    unsigned seed = 1;
    for (;; ++seed) {
        srand(seed);
        if (rand() < (1 << 30))
            break;
    }
    srand(seed);
    DriverHandle* h = nullptr;
    EXPECT_EQ(DorqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), 24u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(e.connectionsAccepted(), 0u) << "node 1 would have opened but is never tried";
    DorqCiTerminate();
}

TEST_F(ChannelTest, ProbeCountsInitialisationsEvenWithoutNodes)
{
    EXPECT_EQ(DorqCiInitialize(nullptr), 1u);
    EXPECT_EQ(DorqCiInitialize(nullptr), 1u);
    DriverHandle* h = reinterpret_cast<DriverHandle*>(0x1);
    EXPECT_EQ(DorqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), 1u);
    EXPECT_EQ(h, nullptr);
    DorqCiTerminate();
    // Nodes appear: the module still holds a reference, so no new probe yet.
    startEmulator({0});
    EXPECT_EQ(DorqCiInitialize(nullptr), 1u);
    DorqCiTerminate();
    DorqCiTerminate();
    // The last terminate forgot the probe; the next first initialise finds the node.
    EXPECT_EQ(DorqCiInitialize(nullptr), 0u);
    DorqCiTerminate();
    DorqCiTerminate();   // one too many: refused, the count stays at 0
    EXPECT_EQ(DorqCiInitialize(nullptr), 0u);
    DorqCiTerminate();
}

TEST_F(ChannelTest, BusyWritesAreRetriedTenTimes)
{
    struct Case { int busyWrites; int expected; int needsReset; };
    const Case cases[] = {{1, KNAL_OK, 0}, {10, KNAL_OK, 0}, {11, KNAL_EBUSY, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.busyWrites);
        keloemu::Emulator& e = startEmulator({0});
        e.setBusyWritesOnConnect(0, k.busyWrites);
        initialize();
        HCHANNEL c = create();
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchange(c, kStatus, reply), k.expected);
        EXPECT_EQ(KnalNeedsReset(c), k.needsReset);
        EXPECT_EQ(e.packetLog().size(), k.expected == KNAL_OK ? 1u : 0u);
        if (k.needsReset) {
            // Without auto-reset the broken channel is left alone ...
            const uint64_t accepted = e.connectionsAccepted();
            EXPECT_EQ(exchange(c, kStatus, reply), KNAL_EPIPE);
            EXPECT_EQ(e.connectionsAccepted(), accepted) << "the driver is not touched";
            // ... until a reset prepares it again.
            EXPECT_EQ(KnalReset(c), KNAL_OK);
            EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
        }
        TearDown();
    }
}

TEST_F(ChannelTest, FaultyRepliesAreRefusedWithoutOverRead)
{
    struct Case
    {
        const char* what;
        ReplyFault fault;
        uint32_t replyLength;
        int expected;
    };
    auto fault = [](ReplyFault::Kind kind) {
        ReplyFault f;
        f.kind = kind;
        f.command = kStatus;
        return f;
    };
    auto stale = [&](int n) { ReplyFault f = fault(ReplyFault::Stale); f.count = n; return f; };
    auto runt = [&](uint16_t n) { ReplyFault f = fault(ReplyFault::Runt); f.sentBytes = n; return f; };
    auto oversize = [&](uint16_t n) { ReplyFault f = fault(ReplyFault::Oversize); f.claimedSize = n; return f; };
    auto mismatch = [&](uint16_t claimed, uint16_t sent) {
        ReplyFault f = fault(ReplyFault::SizeMismatch);
        f.claimedSize = claimed;
        f.sentBytes = sent;
        return f;
    };
    auto error = [&](uint32_t code, uint16_t len) {
        ReplyFault f = fault(ReplyFault::Error);
        f.errorCode = code;
        f.errorLength = len;
        return f;
    };
    const Case cases[] = {
        {"one stale reply first", stale(1), 592, KNAL_OK},
        {"two stale replies first", stale(2), 592, KNAL_OK},
        {"three stale replies", stale(3), 592, KNAL_EPROTO},
        {"runt of 4 bytes", runt(4), 592, KNAL_EPROTO},
        {"runt of 7 bytes", runt(7), 592, KNAL_EPROTO},
        {"600 bytes into 592", oversize(600), 592, KNAL_ERANGE},
        {"5000 bytes into 4096", oversize(5000), 4096, KNAL_ERANGE},
        {"claims 100, delivers 60", mismatch(100, 60), 592, KNAL_EPROTO},
        {"claims 4, delivers 8", mismatch(4, 8), 592, KNAL_EPROTO},
        {"error reply of 12 bytes, access denied", error(0xFFFF0004u, 12), 592, KNAL_EACCES},
        {"error reply of 12 bytes, other code", error(0xFFFF0007u, 12), 592, KNAL_ENOEXEC},
        {"error reply of 10 bytes", error(0xFFFF0004u, 10), 592, KNAL_ENOEXEC},
        {"error reply of 8 bytes", error(0xFFFF0004u, 8), 592, KNAL_ENOEXEC},
    };
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        e.clearFaults();
        e.addFault(k.fault);
        std::vector<uint8_t> buffer(k.replyLength + 64, 0xAB);
        std::vector<uint8_t> req = chantest::makeRequest(kStatus);
        EXPECT_EQ(KnalPacketExchange(c, req.data(), buffer.data(), k.replyLength), k.expected);
        for (size_t i = k.replyLength; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xAB) << "written past the buffer at " << i;
        if (k.expected == KNAL_OK) {
            KNALHDR h;
            memcpy(&h, buffer.data(), sizeof h);
            EXPECT_EQ(h.sequence, chantest::seqOf(req));
        }
        // Whatever stale replies are still queued, the next good exchange skips them.
        e.clearFaults();
        std::vector<uint8_t> reply;
        int rc = exchange(c, kStatus, reply);
        if (rc == KNAL_EPROTO)
            rc = exchange(c, kStatus, reply);
        EXPECT_EQ(rc, KNAL_OK);
    }
}

TEST_F(ChannelTest, SilenceTimesOutAndAConnectionResetNeedsAReset)
{
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    std::vector<uint8_t> reply;
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);

    ReplyFault silence;
    silence.kind = ReplyFault::Silence;
    e.addFault(silence);
    const int rc = exchange(c, kStatus, reply, 100, 2000);
    EXPECT_TRUE(rc == KNAL_EAGAIN || rc == KNAL_ETIMEDOUT) << rc;
    EXPECT_EQ(KnalNeedsReset(c), 0) << "a time-out leaves the channel usable";
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);

    ReplyFault reset;
    reset.kind = ReplyFault::Reset;
    e.addFault(reset);
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_EPIPE);
    EXPECT_EQ(KnalNeedsReset(c), 1);
    EXPECT_EQ(KnalReset(c), KNAL_OK);
    EXPECT_EQ(KnalNeedsReset(c), 0);
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);

    // With auto-reset the same drop costs the caller nothing.
    ASSERT_EQ(KnalSetAutoReset(c, 1), KNAL_OK);
    e.addFault(reset);
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    EXPECT_EQ(e.connectionsAccepted(), 3u);

    // A reset from the test side (the emulator drops the channel between exchanges).
    KnalSetAutoReset(c, 0);
    e.dropConnection(0);
    ASSERT_TRUE(e.waitIdle(1000));
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_EPIPE);
    EXPECT_EQ(KnalResetAndVerify(c, 5), KNAL_OK);
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
}

TEST_F(ChannelTest, PreparationDrainsStaleRepliesQueuedOnConnect)
{
    struct Case { int queued; int expected; };
    // Up to 8 are drained; one more is skipped as a stale reply; three left over
    // exhaust the three receives of one exchange.
    const Case cases[] = {{3, KNAL_OK}, {8, KNAL_OK}, {10, KNAL_OK}, {11, KNAL_EPROTO}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.queued);
        keloemu::Emulator& e = startEmulator({0});
        e.setStaleOnConnect(0, k.queued);
        initialize();
        HCHANNEL c = create();
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchange(c, kStatus, reply), k.expected);
        TearDown();
    }
}

TEST_F(ChannelTest, ResetAndVerifyStopsOnFatalErrorsAndGivesUpAtItsLimit)
{
    struct Case { const char* what; std::vector<int> nodes; bool denied; bool silentPing; int expected; };
    const Case cases[] = {
        {"ready controller", {0}, false, false, KNAL_OK},
        {"no device node", {}, false, false, KNAL_ENODEV},
        {"access denied", {0}, true, false, KNAL_EACCES},
        {"ping never answered", {0}, false, true, KNAL_ETIMEDOUT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        keloemu::Emulator& e = startEmulator(k.nodes);
        if (k.denied)
            e.setNodeMode(0, NodeMode::Denied);
        if (k.silentPing) {
            ReplyFault f;
            f.kind = ReplyFault::Silence;
            f.command = 0x0FFF;
            f.repeat = -1;
            e.addFault(f);
        }
        initialize();
        HCHANNEL c = create();
        EXPECT_EQ(KnalResetAndVerify(c, 0), k.expected) << "limit 0 means 60 s";
        if (k.denied) {
            EXPECT_EQ(e.connectionsRefused(), 1u) << "no second try after a fatal error";
        }
        if (k.silentPing) {
            EXPECT_GE(e.packetLog().size(), 2u) << "one attempt per second until the limit";
        }
        TearDown();
    }
}

namespace {
struct CallbackProbe
{
    int calls = 0;
    int resetResult = -1;
    int exchangeResult = -1;
    int answer = 0;
};

int initCallback(HCHANNEL c, void* data)
{
    CallbackProbe* p = static_cast<CallbackProbe*>(data);
    ++p->calls;
    p->resetResult = KnalReset(c);
    std::vector<uint8_t> req = chantest::makeRequest(0x0002);
    uint8_t reply[100];
    p->exchangeResult = KnalPacketExchange(c, req.data(), reply, sizeof reply);
    return p->answer;
}
} // namespace

TEST_F(ChannelTest, InitCallbackRunsInsidePreparation)
{
    struct Case { int answer; int expected; };
    const Case cases[] = {{0, KNAL_OK}, {1, KNAL_EPIPE}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        startEmulator({0});
        initialize();
        HCHANNEL c = create();
        CallbackProbe probe;
        probe.answer = k.answer;
        ASSERT_EQ(KnalSetInitCallback(c, initCallback, &probe), KNAL_OK);
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchange(c, kStatus, reply), k.expected);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.resetResult, KNAL_EINVAL) << "no reset from inside a preparation";
        EXPECT_EQ(probe.exchangeResult, KNAL_OK) << "exchanges inside the preparation bypass the lock";
        EXPECT_EQ(KnalNeedsReset(c), k.expected == KNAL_OK ? 0 : 1);
        TearDown();
    }
}

TEST_F(ChannelTest, ConcurrentExchangesOnSeveralChannels)
{
    keloemu::Emulator& e = startEmulator({0, 1, 2, 3});
    initialize();
    const int kThreads = 4, kPerThread = 100;
    // Two threads share each of two channels; two more have one each.
    HCHANNEL shared1 = create(), shared2 = create();
    HCHANNEL own1 = create(), own2 = create();
    HCHANNEL chans[kThreads * 1 + 2] = {shared1, shared1, shared2, shared2, own1, own2};
    std::vector<int> failures(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::vector<uint8_t> req = chantest::makeRequest(kStatus);
                uint8_t reply[100];
                if (KnalPacketExchange(chans[t], req.data(), reply, sizeof reply) != KNAL_OK)
                    ++failures[t];
                else {
                    KNALHDR h;
                    memcpy(&h, reply, sizeof h);
                    if (h.sequence != chantest::seqOf(req))
                        ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    const auto log = e.packetLog();
    EXPECT_EQ(log.size(), static_cast<size_t>(6 * kPerThread));
    std::set<uint16_t> seqs;
    std::set<int> nodes;
    for (const auto& r : log) {
        seqs.insert(r.sequence);
        nodes.insert(r.node);
    }
    EXPECT_EQ(seqs.size(), log.size()) << "no sequence number is used twice";
    EXPECT_EQ(nodes.size(), 4u);
}

TEST_F(ChannelTest, SequenceNumbersWrapPastZeroAndFFFF)
{
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    uint16_t n = 0;
    for (int i = 0; i < 70000 && n != 0xFFFE; ++i)
        n = KNAL::Channel::GetNextSequenceNumber();
    ASSERT_EQ(n, 0xFFFE);
    std::vector<uint8_t> reply;
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    EXPECT_EQ(lastSequence, 0x0001);
    EXPECT_EQ(e.packetLog().back().sequence, 0x0001);
    EXPECT_EQ(KNAL::Channel::GetNextSequenceNumber(), 0x0002);
}

TEST_F(ChannelTest, LoggingServicePacketsReachTheRecorder)
{
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    std::vector<uint8_t> req = chantest::makeRequest(0x0001, 1008, KNAL_SERVICE_LOG);
    for (size_t i = 8; i < req.size(); ++i)
        req[i] = static_cast<uint8_t>(i);
    uint8_t reply[592];
    ASSERT_EQ(KnalPacketExchange(c, req.data(), reply, sizeof reply), KNAL_OK);
    const auto got = e.recorded(KNAL_SERVICE_LOG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>(req.begin() + 8, req.end()));
}

TEST_F(ChannelTest, PacketLogNamesServiceAndCommand)
{
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    struct Case
    {
        uint16_t command;
        uint16_t size;
        uint8_t service;
        std::vector<std::pair<size_t, uint32_t>> words;   // payload words at their offsets
        const char* named;
    };
    const Case cases[] = {
        {0x0002, 8, 0, {}, "request=controller/GetStatus "},
        {0x0FFF, 16, 0, {}, "request=controller/Ping "},
        {0x0124, 8, 0, {}, "request=controller/GetWendalInfo "},
        {0x011C, 1024, 0, {{8, 3}}, "request=controller/BLOB.GetInfo "},
        {0x0108, 64, 0, {}, "request=controller/BLOB.List "},
        {0x4242, 8, 0, {}, "request=controller/unknown "},
        {0, 1008, KNAL_SERVICE_LOG, {{8, 2}, {12, 13}}, "request=logging/AllocateClass "},
        {0, 1008, KNAL_SERVICE_LOG, {{8, 2}, {12, 4}, {20, 3}}, "request=logging/DescribeField "},
        {0, 1008, KNAL_SERVICE_LOG, {{8, 2}, {12, 6}}, "request=logging/LogData "},
        {0, 1008, KNAL_SERVICE_LOG, {{8, 1}, {12, 7}}, "request=logging/OpenDir "},
        {0, 1008, KNAL_SERVICE_LOG, {{8, 9}, {12, 1}}, "request=logging/unknown "},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> req = chantest::makeRequest(k.command, k.size, k.service);
        for (const auto& w : k.words)
            memcpy(req.data() + w.first, &w.second, sizeof w.second);
        std::vector<uint8_t> reply(4096);
        KnalPacketExchange(c, req.data(), reply.data(), static_cast<uint32_t>(reply.size()));
    }
    const auto log = e.packetLog();
    ASSERT_EQ(log.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(cases[i].named);
        const std::string line = log[i].describe();
        EXPECT_NE(line.find(cases[i].named), std::string::npos) << line;
        EXPECT_NE(line.find(" outcome="), std::string::npos) << "the hex fields stay: " << line;
    }
}

TEST_F(ChannelTest, ChannelWrapperAndModuleLifetime)
{
    startEmulator({0});
    {
        KNAL::Channel before(0);
        EXPECT_EQ(before.lastStatus, KNAL_EILSEQ);
        EXPECT_EQ(before.handle, nullptr);
        EXPECT_EQ(before.Close(), KNAL_OK);
    }
    initialize();
    initialize();
    KNAL::Channel ch(0);
    ASSERT_EQ(ch.lastStatus, KNAL_OK);
    std::vector<uint8_t> reply;
    EXPECT_EQ(exchange(ch.handle, kStatus, reply), KNAL_OK);
    KnalTerminate();   // one reference left: the channel lives on
    EXPECT_EQ(exchange(ch.handle, kStatus, reply), KNAL_OK);
    EXPECT_EQ(ch.Close(), KNAL_OK);
    EXPECT_EQ(ch.handle, nullptr);
    EXPECT_EQ(ch.Close(), KNAL_OK);

    // The last terminate closes what is left open.
    HCHANNEL left = nullptr;
    ASSERT_EQ(KnalCreate(&left), KNAL_OK);
    ASSERT_EQ(exchange(left, kStatus, reply), KNAL_OK);
    KnalTerminate();
    EXPECT_TRUE(emu->waitIdle(1000)) << "the driver channel was closed";
    initialize();   // balance for TearDown
    KnalTerminate();
    KnalTerminate();   // negative count refused
    initialize();
    HCHANNEL again = create();
    EXPECT_EQ(exchange(again, kStatus, reply), KNAL_OK);
}

TEST_F(ChannelTest, DriverWithoutPollReadsInTwoSecondSteps)
{
    // Scale 0.05: each blocking read of the emulated driver waits 100 ms, so
    // one read and eight reads stay far apart even on a loaded machine.
    setenv("KAV_TIME_SCALE", "0.05", 1);
    keloemu::Emulator& e = startEmulator({0});
    // A packet already waiting when the first channel opens makes the poll test
    // fail: this process then treats the driver as one without poll. The
    // emulated open returns only once that packet is readable.
    e.setStaleOnConnect(0, 1);
    initialize();
    HCHANNEL c = create();
    std::vector<uint8_t> reply;
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK) << "the drain and the exchange work on blocking reads";
    KnalClose(c);
    forget(c);
    ASSERT_TRUE(e.waitIdle(1000));
    ASSERT_EQ(DorqCiDriverHasPoll(), 0);

    DriverHandle* h = nullptr;
    ASSERT_EQ(DorqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), 0u);
    struct Case { const char* what; bool withWait; uint32_t waitMs; long long minMs; long long maxMs; };
    const Case cases[] = {
        {"no wait: one read", false, 0, 90, 8 * 90},
        {"15000 ms: eight reads", true, 15000, 8 * 90, 100000},
    };
    for (const Case& k : cases) {
        uint8_t buf[64];
        uint32_t st = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DorqCiRecv(h, buf, sizeof buf, &st, k.withWait ? &k.waitMs : nullptr), 0u) << k.what;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(st, 21u) << k.what;
        EXPECT_GE(ms, k.minMs) << k.what;
        EXPECT_LT(ms, k.maxMs) << k.what;
    }
    DorqCiClose(h);
}

namespace {
struct SlowPrepare
{
    std::atomic<bool> running{false};
    std::chrono::steady_clock::time_point finished;
};

int slowCallback(HCHANNEL, void* data)
{
    SlowPrepare* p = static_cast<SlowPrepare*>(data);
    p->running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    p->finished = std::chrono::steady_clock::now();
    return 0;
}

// Bounded, so that a preparation that never starts fails the test rather
// than hanging it.
bool waitForPreparation(const SlowPrepare& p)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!p.running && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    return p.running;
}
} // namespace

TEST_F(ChannelTest, OtherThreadsWaitWhileAChannelIsPrepared)
{
    startEmulator({0});
    initialize();
    HCHANNEL c = create();
    SlowPrepare probe;
    ASSERT_EQ(KnalSetInitCallback(c, slowCallback, &probe), KNAL_OK);
    std::thread first([&] {
        std::vector<uint8_t> reply;
        EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    });
    if (!waitForPreparation(probe)) {
        first.join();
        FAIL() << "the preparation callback never ran";
    }
    std::vector<uint8_t> req = chantest::makeRequest(kStatus);
    uint8_t reply[100];
    EXPECT_EQ(KnalPacketExchange(c, req.data(), reply, sizeof reply), KNAL_OK);
    const auto returned = std::chrono::steady_clock::now();
    first.join();
    EXPECT_GE(returned, probe.finished) << "no exchange slips into another thread's preparation";
}

TEST_F(ChannelTest, AnExchangeDuringAnotherThreadsResetWaitsForIt)
{
    keloemu::Emulator& e = startEmulator({0});
    initialize();
    HCHANNEL c = create();
    std::vector<uint8_t> reply;
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    ReplyFault drop;
    drop.kind = ReplyFault::Reset;
    e.addFault(drop);
    ASSERT_EQ(exchange(c, kStatus, reply), KNAL_EPIPE);
    ASSERT_EQ(KnalNeedsReset(c), 1);

    // The reset's preparation is slow; an exchange asked for meanwhile (no
    // auto-reset) must not see the state the reset is about to clear.
    SlowPrepare probe;
    ASSERT_EQ(KnalSetInitCallback(c, slowCallback, &probe), KNAL_OK);
    int resetResult = -1;
    std::thread resetter([&] { resetResult = KnalReset(c); });
    if (!waitForPreparation(probe)) {
        resetter.join();
        FAIL() << "the reset never reached its preparation";
    }
    EXPECT_EQ(exchange(c, kStatus, reply), KNAL_OK);
    resetter.join();
    EXPECT_EQ(resetResult, KNAL_OK);
    EXPECT_EQ(KnalNeedsReset(c), 0);
}
