// The security layer's functions over buffers: key derivation, status
// parsing and the key agreement decision, packet protection limits and
// counters, and the handshake against the emulated controller through a
// minimal in-memory exchange.
#include "emu_security.h"
#include "knal_security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace KNALSEC;
using emu::Bytes;

namespace {

std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

Bytes packet(uint16_t size, uint16_t command, uint8_t service = 0, uint16_t sequence = 0x1234)
{
    Bytes p(size, 0);
    wr16(p.data(), size);
    wr16(p.data() + 2, sequence);
    wr16(p.data() + 4, command);
    p[6] = service;
    for (size_t i = 8; i < size; ++i)
        p[i] = uint8_t(i * 7);
    return p;
}

const emu::TestIdentity& rsaIdentity()
{
    static emu::TestIdentity id = emu::MakeTestIdentity(emu::IdentityKind::Rsa, 1024);
    return id;
}

// One host channel against the emulated controller, without the transport:
// what the packet channel does around the security layer, in memory.
struct Link
{
    emu::EmuSecurity& ctrl;
    std::unique_ptr<emu::EmuSecurity::Session> session;
    uint8_t ctx[128] = {};
    bool negotiating = true;
    bool secure = true;
    uint8_t sendBuf[4096];
    uint8_t spare[4096];
    int wireRequests = 0;
    emu::EmuSecurity::Inner inner = [](const Bytes& req, Bytes& reply) {
        // Echo service: the payload back, command with the reply bit.
        reply = req;
        wr16(reply.data() + 4, uint16_t(rd16(req.data() + 4) | 0x8000));
        return true;
    };

    explicit Link(emu::EmuSecurity& c) : ctrl(c), session(c.newSession()) {}

    static int exchange(void* user, void* request, void* reply, uint32_t length, int)
    {
        Link* l = static_cast<Link*>(user);
        const uint8_t* req = static_cast<const uint8_t*>(request);
        uint32_t n = rd16(req) & 0x3FFF;
        const bool protect = l->secure && !l->negotiating && ShouldEncryptPacket(req);
        const uint8_t* wire = req;
        if (protect) {
            int rc = ProtectPacket(l->ctx, req, n, l->sendBuf, &n);
            if (rc)
                return rc;
            wire = l->sendBuf;
        }
        ++l->wireRequests;
        Bytes rep;
        if (!l->ctrl.handle(*l->session, wire, n, rep, l->inner))
            return 11;
        uint32_t got = length;
        if (l->secure && !l->negotiating) {
            int rc = UnprotectPacket(l->ctx, protect, rep.data(), uint32_t(rep.size()), reply, &got, l->spare);
            if (rc)
                return rc;
        } else {
            got = std::min<uint32_t>(uint32_t(rep.size()), length);
            std::memcpy(reply, rep.data(), got);
        }
        const uint8_t* r = static_cast<const uint8_t*>(reply);
        if (got >= 8 && rd16(r + 4) == 0xFFFF)
            return got >= 12 && r[8] == 4 && r[9] == 0 && r[10] == 0xFF && r[11] == 0xFF ? 13 : 8;
        if (rd16(r) > length)
            return 34;
        if (got < rd16(r))
            return 71;
        return 0;
    }

    int prepare()
    {
        negotiating = true;
        int rc = NegotiateCore(ctx, exchange, this);
        if (rc == 95) {
            secure = false;
            negotiating = false;
            return 0;
        }
        if (rc != 0)
            return rc;
        negotiating = false;
        return AuthenticateCore(ctx, exchange, this);
    }

    int echo(size_t size, Bytes* out = nullptr)
    {
        Bytes req = packet(uint16_t(size), 0x011C);
        Bytes reply(4096, 0);
        int rc = exchange(this, req.data(), reply.data(), uint32_t(reply.size()), 0);
        if (rc == 0 && out)
            out->assign(reply.begin(), reply.begin() + rd16(reply.data()));
        if (rc == 0 && std::memcmp(reply.data() + 8, req.data() + 8, size - 8) != 0)
            return -1;
        return rc;
    }
};

void useAccount(const char* user, const char* password)
{
    KnalCredentials c{};
    c.type = KNAL_CRED_PLAIN;
    c.userName = user;
    c.password = password;
    ASSERT_EQ(KnalUseCredentials(&c), 0);
}

} // namespace

TEST(KeyDerivation, MatchesIndependentlyComputedValues)
{
    // Expected values computed with the openssl command line tool.
    struct Row { Bytes secret; const char* expected; };
    Bytes counting(48);
    for (int i = 0; i < 48; ++i)
        counting[i] = uint8_t(i + 1);
    const Row rows[] = {
        {counting, "9aa8c7872fd7cf0a7b9e91c8ae948011e789269a39d6bd130f9afa018d2bf9ed"},
        {Bytes{0x42}, "1812952dfc30a4f166b0f7d282188808cb3b9316775fdb777de6faaeff99477e"},
    };
    for (const Row& r : rows) {
        uint8_t key[32];
        ASSERT_EQ(KdfForEcdhe(r.secret.data(), r.secret.size(), key), 0);
        EXPECT_EQ(hex(key, 32), r.expected) << "host side";
        Bytes k = emu::EmuSecurity::DeriveKey(r.secret);
        EXPECT_EQ(hex(k.data(), k.size()), r.expected) << "controller side";
    }
    uint8_t key[32];
    EXPECT_EQ(KdfForEcdhe(nullptr, 0, key), 22);
}

TEST(StatusReply, GenerationVersionAndSecurityState)
{
    struct Row { uint8_t type, genByte, state, major, minor; uint32_t len; bool ok; int gen; uint32_t packed; int outState; };
    const Row rows[] = {
        {3, 9, 7, 1, 0, 100, true, 1, 0x01010000, 3},
        {4, 0, 7, 2, 5, 100, true, 2, 0x02020500, 3},
        {5, 0, 7, 2, 5, 100, true, 3, 0x03020500, 3},
        {6, 0, 7, 2, 5, 100, true, 3, 0x03020500, 3},
        {6, 4, 7, 2, 5, 100, true, 4, 0x04020500, 3},
        {6, 5, 6, 1, 30, 100, true, 5, 0x05011E00, 6},
        {7, 6, 2, 1, 10, 100, true, 6, 0x06010A00, 2},
        {6, 4, 0, 1, 0, 72, true, 4, 0x04010000, 3},  // byte 72 not needed below 5
        {6, 5, 6, 1, 30, 72, false, 0, 0, 0},          // byte 72 missing
        {6, 5, 6, 1, 30, 60, false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        uint8_t reply[100] = {};
        reply[16] = r.minor;
        reply[17] = r.major;
        reply[68] = r.type;
        reply[71] = r.genByte;
        reply[72] = r.state;
        StatusInfo s;
        const bool ok = ParseStatusReply(reply, r.len, &s);
        ASSERT_EQ(ok, r.ok) << int(r.type) << "/" << int(r.genByte) << " len " << r.len;
        if (!ok)
            continue;
        EXPECT_EQ(s.generation, r.gen);
        EXPECT_EQ(s.packedVersion, r.packed);
        EXPECT_EQ(s.securityState, r.outState);
    }
}

TEST(KeyAgreementDecision, ByGenerationStateFirmwareAndHost)
{
    using K = KeyAgreementKind;
    struct Row { int gen, state; uint8_t major, minor; int host, seenState; K kind; int result; };
    const Row rows[] = {
        {4, 3, 2, 0, 9, 0, K::None, 95},    // no channel security on an older host
        {4, 3, 2, 0, 10, 0, K::None, 13},   // refused: a supported host always has it
        {3, 3, 2, 0, 11, 0, K::None, 13},
        {5, 3, 1, 20, 10, 0, K::Rsa, 0},
        {5, 5, 2, 50, 10, 0, K::Rsa, 0},
        {5, 6, 1, 29, 10, 0, K::Ecdhe, 13}, // ECDHE demanded, firmware too old
        {5, 6, 1, 30, 10, 0, K::Ecdhe, 0},
        {5, 7, 2, 10, 10, 0, K::Ecdhe, 0},
        {6, 6, 1, 0, 10, 0, K::Ecdhe, 0},   // generation 6 firmware 1.00 is past 5 v1.30
        {5, 3, 2, 10, 10, 6, K::Rsa, 13},   // state dropped below 6 after 6 was seen
        {5, 6, 2, 10, 10, 7, K::Ecdhe, 0},
    };
    for (const Row& r : rows) {
        StatusInfo s;
        s.generation = r.gen;
        s.securityState = r.state;
        s.packedVersion = (uint32_t(r.gen) << 24) | (uint32_t(r.major) << 16) | (uint32_t(r.minor) << 8);
        const char* why = nullptr;
        int rc = CheckForDowngrade(s, r.host, r.seenState, &why);
        ModeDecision d = DecideKeyAgreement(s.generation, s.securityState, s.packedVersion);
        if (rc == 0)
            rc = d.result;
        EXPECT_EQ(rc, r.result) << "gen " << r.gen << " state " << r.state << " fw " << int(r.major) << "."
                                << int(r.minor) << " host " << r.host;
        if (r.result != 13 || why == nullptr) {
            EXPECT_EQ(d.kind, r.kind) << "gen " << r.gen << " state " << r.state;
        }
        if (rc == 13) {
            EXPECT_TRUE(why != nullptr || d.reason != nullptr);
        }
    }
}

TEST(Protection, ExemptKinds)
{
    struct Row { uint16_t command; uint8_t service; bool protect; };
    const Row rows[] = {
        {0x0002, 0, false}, {0x8002, 0, false}, {0x0140, 0, false}, {0x0141, 0, false},
        {0x0FFF, 0, false}, {0x0078, 0, true},  {0x011C, 0, true},  {0x811C, 0, true},
        {0x011C, 0x11, false}, {0xFFFF, 0, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ShouldEncryptPacket(packet(16, r.command, r.service).data()), r.protect)
            << std::hex << r.command << "/" << int(r.service);
}

TEST(Protection, SizeLimitsAndCounter)
{
    uint8_t ctx[128] = {};
    for (int i = 0; i < 32; ++i)
        ctx[i] = uint8_t(i);
    SetSendCounter(ctx, 5);
    uint8_t out[4096];
    uint32_t len = 1;

    Bytes p = packet(4048, 0x011C);
    ASSERT_EQ(ProtectPacket(ctx, p.data(), 4048, out, &len), 0);
    EXPECT_EQ(len, 4096u);
    EXPECT_EQ(rd16(out), 4096);
    EXPECT_EQ(out[7] & 1, 1);
    EXPECT_EQ(SendCounter(ctx), 6u);

    Bytes big = packet(4049, 0x011C);
    EXPECT_EQ(ProtectPacket(ctx, big.data(), 4049, out, &len), 22);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(SendCounter(ctx), 6u);
    EXPECT_EQ(ProtectPacket(ctx, p.data(), 7, out, &len), 22);

    // The counter's last value is never used: the channel must be prepared again.
    SetSendCounter(ctx, 0xFFFFFFFEu);
    EXPECT_FALSE(NeedsRenegotiation(ctx));
    ASSERT_EQ(ProtectPacket(ctx, p.data(), 64, out, &len), 0);
    EXPECT_EQ(SendCounter(ctx), 0xFFFFFFFFu);
    EXPECT_TRUE(NeedsRenegotiation(ctx));
    EXPECT_EQ(ProtectPacket(ctx, p.data(), 64, out, &len), 32);
    EXPECT_EQ(SendCounter(ctx), 0xFFFFFFFFu);
}

TEST(Protection, MalformedAndUnprotectedReplies)
{
    uint8_t ctx[128] = {};
    uint8_t out[4096], spare[4096];
    struct Row { const char* what; Bytes reply; bool requestProtected; int result; bool counterMoves; };
    Bytes plainStatus = packet(100, 0x8002);
    Bytes logReply = packet(40, 0x811C, 0x11);
    Bytes plainError = packet(12, 0xFFFF);
    plainError[8] = 4; plainError[9] = 0; plainError[10] = 0xFF; plainError[11] = 0xFF;
    Bytes plainData = packet(40, 0x811C);
    Bytes tooShort = packet(23, 0x811C);
    Bytes incomplete = packet(60, 0x811C);
    wr16(incomplete.data(), 100);
    Bytes runt(5, 0);
    const Row rows[] = {
        {"status-kind reply answering a protected request", plainStatus, true, 13, false},
        {"service reply answering a protected request", logReply, true, 13, false},
        {"status-kind reply answering a plain request", plainStatus, false, 0, false},
        {"service reply answering a plain request", logReply, false, 0, false},
        {"short plain error answering a protected request", plainError, true, 0, false},
        {"runt answering a protected request", runt, true, 71, false},
        {"protected kind shorter than its overhead", tooShort, true, 71, false},
        {"protected kind shorter than its size", incomplete, true, 71, false},
        {"protected kind with a wrong tag", plainData, true, 13, true},
        {"protected kind with a wrong tag, stale", plainData, false, 13, true},
    };
    for (const Row& r : rows) {
        SetRecvCounter(ctx, 100);
        uint32_t len = sizeof out;
        const int rc = UnprotectPacket(ctx, r.requestProtected, r.reply.data(), uint32_t(r.reply.size()), out,
                                       &len, spare);
        EXPECT_EQ(rc, r.result) << r.what;
        EXPECT_EQ(RecvCounter(ctx), r.counterMoves ? 101u : 100u) << r.what;
        if (rc == 0) {
            EXPECT_EQ(Bytes(out, out + len), r.reply) << r.what;
        }
    }
}

class Handshake : public ::testing::Test
{
protected:
    emu::EmuSecurity ctrl;
    void SetUp() override
    {
        KnalSetHostGeneration(10);
        ctrl.setIdentity(rsaIdentity());
        ctrl.addAccount("admin", "s3cret", 0x1F);
    }
    void profile(uint8_t state, uint8_t major = 2, uint8_t minor = 10)
    {
        emu::ControllerProfile p;
        p.securityState = state;
        p.firmwareMajor = major;
        p.firmwareMinor = minor;
        ctrl.setProfile(p);
    }
};

TEST_F(Handshake, BothKeyAgreementsCarryProtectedData)
{
    useAccount("admin", "s3cret");
    for (uint8_t state : {3, 6}) {
        profile(state);
        Link link(ctrl);
        ASSERT_EQ(link.prepare(), 0) << "state " << int(state);
        EXPECT_EQ(KnalSecTest_Privileges(), 0x1Fu);
        Bytes echoed;
        EXPECT_EQ(link.echo(4048, &echoed), 0);
        EXPECT_EQ(echoed.size(), 4048u);
        EXPECT_EQ(link.echo(9), 0);
    }
    const emu::SecurityStats st = ctrl.stats();
    EXPECT_EQ(st.rsaAgreements, 1);
    EXPECT_EQ(st.ecdheAgreements, 1);
    EXPECT_EQ(st.protectedRequests, 2 + 4); // two logins, four echoes
    EXPECT_EQ(st.plainRequests, 0);
}

TEST_F(Handshake, ReplyLargerThanCallersBufferGoesThroughSpare)
{
    useAccount("admin", "s3cret");
    profile(6);
    Link link(ctrl);
    ASSERT_EQ(link.prepare(), 0);
    Bytes req = packet(200, 0x011C);
    uint8_t reply[64];
    EXPECT_EQ(Link::exchange(&link, req.data(), reply, sizeof reply, 0), 34);
    EXPECT_EQ(std::memcmp(reply + 8, req.data() + 8, 56), 0); // the part that fits is genuine
    EXPECT_EQ(link.echo(100), 0);                               // and the counters stayed in step
}
