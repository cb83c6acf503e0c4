// The channel security layer end to end: the channel library against the
// emulated controller over real sockets, real mbed TLS on both ends.
#include "channel_fixture.h"
#include "emu_plugins.h"
#include "emu_security.h"
#include "knal_debug.h"
#include "knal_internal.h"
#include "knal_security.h"

#include <fstream>
#include <sstream>

namespace {

constexpr uint16_t kEcho = 0x0777;

const emu::TestIdentity& rsaIdentity()
{
    static emu::TestIdentity id = emu::MakeTestIdentity(emu::IdentityKind::Rsa, 1024);
    return id;
}

const emu::TestIdentity& ecIdentity()
{
    static emu::TestIdentity id = emu::MakeTestIdentity(emu::IdentityKind::EcP384);
    return id;
}

void useAccount(const char* user, const char* password)
{
    KnalCredentials c{};
    c.type = KNAL_CRED_PLAIN;
    c.userName = user;
    c.password = password;
    ASSERT_EQ(KnalUseCredentials(&c), 0);
}

struct Controller
{
    uint8_t type, generation, state, major, minor;
};

class SecureChannelTest : public chantest::ChannelTest
{
protected:
    std::shared_ptr<emu::EmuSecurity> sec;

    void SetUp() override
    {
        ChannelTest::SetUp();
        withSecurity = true;
        startEmulator();
        sec = keloemu::securityOf(*emu);
        ASSERT_TRUE(sec);
        sec->setIdentity(rsaIdentity());
        sec->addAccount("admin", "s3cret", 0x1F);
        sec->addAccount("operator", "op-pass", 0x03);
        sec->setRequireProtection(true);
        emu->registerCommand(kEcho, [](keloemu::Context&, const keloemu::Request& req, keloemu::Reply& rep) {
            rep.resize(req.length);
            rep.putBytes(8, req.payload(), req.payloadLength());
        });
        controller({6, 5, 3, 2, 10});
    }

    void controller(const Controller& c)
    {
        keloemu::ControllerInfo i = emu->info();
        i.controllerType = c.type;
        i.generation = c.generation;
        i.securityState = c.state;
        i.firmwareMajor = c.major;
        i.firmwareMinor = c.minor;
        emu->setInfo(i);
    }

    // One echo exchange of `size` bytes; the payload must come back intact.
    int echo(HCHANNEL c, uint16_t size)
    {
        std::vector<uint8_t> req = chantest::makeRequest(kEcho, size);
        for (size_t i = 8; i < req.size(); ++i)
            req[i] = uint8_t(i * 13 + 1);
        std::vector<uint8_t> reply(4096, 0);
        int rc = KnalPacketExchange(c, req.data(), reply.data(), uint32_t(reply.size()));
        if (rc == 0 && std::memcmp(reply.data() + 8, req.data() + 8, size - 8) != 0)
            return -1;
        return rc;
    }

    // The echo requests the controller saw, and whether each came protected.
    std::vector<bool> echoProtection() const
    {
        std::vector<bool> out;
        for (const keloemu::PacketRecord& r : emu->packetLog())
            if (r.command == kEcho)
                out.push_back(r.wasProtected);
        return out;
    }

    uint8_t* context(HCHANNEL c) const { return c->securityContext; }
};

// --- key agreement by generation, security state and firmware ------------------

struct ModeRow
{
    const char* name;
    Controller ctl;
    int hostGeneration;
    int supported;   // KnalIsSecuritySupported after the first exchange
    int result;      // of the first exchange
    int ecdhe, rsa;  // key agreements the controller saw
};

void PrintTo(const ModeRow& r, std::ostream* os) { *os << r.name; }

class KeyAgreementModes : public SecureChannelTest, public ::testing::WithParamInterface<ModeRow>
{
};

TEST_P(KeyAgreementModes, ChosenAndCarryingProtectedData)
{
    const ModeRow& r = GetParam();
    controller(r.ctl);
    KnalSetHostGeneration(r.hostGeneration);
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(echo(c, 64), r.result);
    EXPECT_EQ(KnalIsSecuritySupported(), r.supported);
    const emu::SecurityStats st = sec->stats();
    EXPECT_EQ(st.ecdheAgreements, r.ecdhe);
    EXPECT_EQ(st.rsaAgreements, r.rsa);
    const bool secured = r.ecdhe + r.rsa > 0;
    if (r.result != 0) {
        EXPECT_EQ(st.logins, 0) << "no credentials leave the host on a refused preparation";
        EXPECT_TRUE(echoProtection().empty());
        return;
    }
    EXPECT_EQ(st.logins, secured ? 1 : 0);
    EXPECT_EQ(KnalSecTest_Privileges(), secured ? 0x1Fu : 0u);
    EXPECT_EQ(echo(c, 4048), 0) << "largest request that fits once protected";
    EXPECT_EQ(echo(c, 4049), secured ? KNAL_EINVAL : 0);
    EXPECT_EQ(echo(c, 9), 0);
    const std::vector<bool> seen = echoProtection();
    ASSERT_EQ(seen.size(), secured ? 3u : 4u);
    for (bool p : seen)
        EXPECT_EQ(p, secured);
    // The status query is exempt: it goes out plain even on a secured channel.
    std::vector<uint8_t> reply;
    EXPECT_EQ(exchange(c, 0x0002, reply), 0);
    EXPECT_EQ(reply[71], r.ctl.generation);
    EXPECT_FALSE(emu->packetLog().back().wasProtected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyAgreementModes,
    ::testing::Values(
        ModeRow{"Gen4OnOlderHost", {6, 4, 3, 2, 0}, 9, 0, 0, 0, 0},
        ModeRow{"Gen4ClaimedOnSupportedHost", {6, 4, 3, 2, 0}, 10, 1, KNAL_EACCES, 0, 0},
        ModeRow{"Type5ClaimedOnSupportedHost", {5, 0, 3, 2, 0}, 10, 1, KNAL_EACCES, 0, 0},
        ModeRow{"Gen5State3Rsa", {6, 5, 3, 1, 20}, 10, 1, 0, 0, 1},
        ModeRow{"Gen5State4Rsa", {6, 5, 4, 2, 10}, 10, 1, 0, 0, 1},
        ModeRow{"Gen5State6Firmware129Refused", {6, 5, 6, 1, 29}, 10, 1, KNAL_EACCES, 0, 0},
        ModeRow{"Gen5State6Firmware130Ecdhe", {6, 5, 6, 1, 30}, 10, 1, 0, 1, 0},
        ModeRow{"Gen6State7Firmware100Ecdhe", {7, 6, 7, 1, 0}, 10, 1, 0, 1, 0}),
    [](const ::testing::TestParamInfo<ModeRow>& i) { return std::string(i.param.name); });

// --- faults of the controller ----------------------------------------------------

struct FaultRow
{
    const char* name;
    emu::Fault fault;
    uint8_t state;   // 3: RSA, 6: ECDHE
    bool ecIdentity;
    const char* password;
    int prepare;     // result of the first exchange
    int logins;      // logins the controller saw
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

class ControllerFaults : public SecureChannelTest, public ::testing::WithParamInterface<FaultRow>
{
};

TEST_P(ControllerFaults, FailThePreparationBeforeOrAtLogin)
{
    const FaultRow& r = GetParam();
    controller({6, 5, r.state, 2, 10});
    if (r.ecIdentity)
        sec->setIdentity(ecIdentity());
    sec->setFault(r.fault);
    useAccount("admin", r.password);
    initialize();
    HCHANNEL c = create();
    EXPECT_EQ(echo(c, 64), r.prepare);
    EXPECT_EQ(sec->stats().logins, r.logins);
    EXPECT_TRUE(echoProtection().empty()) << "nothing of the request reached the controller";
    EXPECT_EQ(KnalNeedsReset(c), 1) << "a failed preparation leaves no driver channel";

    // Once the controller behaves, a reset prepares the channel again.
    sec->setFault(r.fault, false);
    useAccount("admin", "s3cret");
    EXPECT_EQ(KnalResetSpecial(c, 1), 0);
    EXPECT_EQ(echo(c, 64), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControllerFaults,
    ::testing::Values(
        FaultRow{"BadCertificateRsa", emu::Fault::BadCertificate, 3, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"BadCertificateEcdhe", emu::Fault::BadCertificate, 6, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"CertificateRefused", emu::Fault::CertificateFails, 3, false, "s3cret", KNAL_EPIPE, 0},
        FaultRow{"CertificateLengthOverflow", emu::Fault::CertLengthOverflow, 3, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"KeyLengthOverflow", emu::Fault::KeyLengthOverflow, 6, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"SignatureLengthOverflow", emu::Fault::SignatureLengthOverflow, 6, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"BadSignatureRsaKey", emu::Fault::BadSignature, 6, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"BadSignatureEcKey", emu::Fault::BadSignature, 6, true, "s3cret", KNAL_EACCES, 0},
        FaultRow{"KeyAgreementRefused", emu::Fault::RefuseKeyAgreement, 3, false, "s3cret", KNAL_EPIPE, 0},
        FaultRow{"ControllerIvEqualsHosts", emu::Fault::EchoHostIv, 6, false, "s3cret", KNAL_EACCES, 0},
        FaultRow{"LoginRefused", emu::Fault::None, 3, false, "wrong", KNAL_EACCES, 1}),
    [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

TEST_F(SecureChannelTest, RsaKeyTransportNeedsAnRsaCertificate)
{
    sec->setIdentity(ecIdentity());
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    EXPECT_EQ(echo(c, 64), KNAL_EACCES);
    EXPECT_EQ(sec->stats().keyAgreements, 0);
}

TEST_F(SecureChannelTest, FullSizeRsaKeyFillsItsField)
{
    sec->setIdentity(emu::MakeTestIdentity(emu::IdentityKind::Rsa, 2048));
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    EXPECT_EQ(echo(c, 64), 0);
    EXPECT_EQ(sec->stats().rsaAgreements, 1);
}

// --- faults on one reply ------------------------------------------------------

TEST_F(SecureChannelTest, BadRepliesAreRefusedAndTheChannelRecovers)
{
    struct Row { const char* name; emu::Fault fault; int result; bool inStep; };
    const Row rows[] = {
        // The counters advance on both ends: the next exchange works at once.
        {"corrupted tag", emu::Fault::CorruptTagOnce, KNAL_EACCES, true},
        // Refused before decrypting; the channel must be prepared again.
        {"shorter than its overhead", emu::Fault::ShortProtectedReplyOnce, KNAL_EPROTO, false},
        {"plain answer to a protected request", emu::Fault::PlainReplyOnce, KNAL_EACCES, false},
    };
    controller({6, 5, 6, 2, 10});
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    ASSERT_EQ(echo(c, 64), 0);
    for (const Row& r : rows) {
        sec->setFault(r.fault);
        EXPECT_EQ(echo(c, 100), r.result) << r.name;
        if (!r.inStep) {
            EXPECT_NE(echo(c, 100), 0) << r.name << ": receive counter behind";
            EXPECT_EQ(KnalResetSpecial(c, 1), 0) << r.name;
        }
        EXPECT_EQ(echo(c, 100), 0) << r.name;
    }
}

TEST_F(SecureChannelTest, WrongTokenIsRefusedByTheController)
{
    sec->setFault(emu::Fault::WrongToken);
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    EXPECT_EQ(echo(c, 64), KNAL_EACCES);
    EXPECT_EQ(sec->stats().logins, 1);
    EXPECT_GE(sec->stats().refusedRequests, 1);
}

TEST_F(SecureChannelTest, CredentialsWithoutLogin)
{
    KnalCredentials none{};
    none.type = KNAL_CRED_DEFAULT;
    ASSERT_EQ(KnalUseCredentials(&none), 0);
    initialize();
    HCHANNEL c = create();
    // Negotiated, no login: this controller wants one.
    EXPECT_EQ(echo(c, 64), KNAL_EACCES);
    EXPECT_EQ(sec->stats().keyAgreements, 1);
    EXPECT_EQ(sec->stats().logins, 0);
    sec->setAllowAnonymous(true);
    EXPECT_EQ(echo(c, 64), 0);
}

// --- counters, resets and credentials over time ----------------------------------

TEST_F(SecureChannelTest, ChannelIsPreparedAgainBeforeACounterWraps)
{
    // The controller's first IV starts two short of the end: the login reply
    // takes the last usable value.
    sec->setFault(emu::Fault::NearWrapIvOnce);
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    KnalSetAutoReset(c, 1);
    std::vector<uint8_t> reply;
    ASSERT_EQ(KnalResetSpecial(c, 0), 0);
    EXPECT_EQ(KNALSEC::RecvCounter(context(c)), 0xFFFFFFFFu);
    EXPECT_EQ(sec->stats().keyAgreements, 1);
    EXPECT_EQ(echo(c, 64), 0);
    EXPECT_EQ(sec->stats().keyAgreements, 2) << "a new key before the counter could wrap";
    EXPECT_NE(KNALSEC::RecvCounter(context(c)), 0u);
    EXPECT_EQ(sec->stats().logins, 2);
}

TEST_F(SecureChannelTest, ResetRepeatsTheHandshakeWithFreshValuesAndNewCredentials)
{
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    ASSERT_EQ(echo(c, 64), 0);
    uint8_t before[128];
    std::memcpy(before, context(c), sizeof before);

    useAccount("operator", "op-pass"); // takes effect at the next preparation
    EXPECT_EQ(echo(c, 64), 0);
    EXPECT_EQ(sec->stats().lastUser, "admin");
    ASSERT_EQ(KnalResetSpecial(c, 1), 0);
    EXPECT_EQ(sec->stats().keyAgreements, 2);
    EXPECT_EQ(sec->stats().lastUser, "operator");
    EXPECT_EQ(KnalSecTest_Privileges(), 0x03u);
    EXPECT_NE(std::memcmp(before, context(c), 32), 0) << "new key";
    EXPECT_NE(std::memcmp(before + 64, context(c) + 64, 12), 0) << "new send IV";
    EXPECT_NE(std::memcmp(before + 96, context(c) + 96, 32), 0) << "new token";
    EXPECT_EQ(echo(c, 64), 0);
}

TEST_F(SecureChannelTest, NoDowngradeOnceStrongerSecurityWasSeen)
{
    controller({6, 5, 6, 2, 10});
    useAccount("admin", "s3cret");
    initialize();
    HCHANNEL c = create();
    ASSERT_EQ(echo(c, 64), 0);
    struct Row { const char* name; Controller ctl; };
    const Row rows[] = {
        {"state below ECDHE", {6, 5, 3, 2, 10}},
        {"generation without security", {6, 4, 3, 2, 10}},
    };
    for (const Row& r : rows) {
        controller(r.ctl);
        EXPECT_EQ(KnalResetSpecial(c, 1), KNAL_EACCES) << r.name;
        EXPECT_EQ(sec->stats().logins, 1) << r.name << ": no credentials sent";
        EXPECT_EQ(sec->stats().rsaAgreements, 0) << r.name;
    }
    controller({6, 5, 6, 2, 10});
    EXPECT_EQ(KnalResetSpecial(c, 1), 0);
    EXPECT_EQ(echo(c, 64), 0);
}

TEST_F(SecureChannelTest, VerifyCredentialsAndPrivileges)
{
    initialize();
    struct Row { const char* user; const char* password; int result; uint32_t privileges; };
    const Row rows[] = {
        {"admin", "s3cret", 0, 0x1F},
        {"operator", "op-pass", 0, 0x03},
        {"admin", "wrong", KNAL_EACCES, 0},
        {"nobody", "x", KNAL_EACCES, 0},
    };
    for (const Row& r : rows) {
        useAccount(r.user, r.password);
        EXPECT_EQ(KnalVerifyCredentials(), r.result) << r.user << "/" << r.password;
        uint32_t p = 99;
        EXPECT_EQ(KnalGetUserPrivileges(&p), r.result) << r.user;
        EXPECT_EQ(p, r.privileges) << r.user;
    }
    EXPECT_EQ(KnalGetUserPrivileges(nullptr), KNAL_EINVAL);
    EXPECT_TRUE(KnalHasCredentials());
    KnalDisableSecurity();
    EXPECT_EQ(KnalVerifyCredentials(), KNAL_EOPNOTSUPP);
}

TEST_F(SecureChannelTest, SecretsNeverReachTheDebugLog)
{
    ASSERT_TRUE(root.mkdir("/tmp"));
    const std::string logFile = root.path("/tmp/debug.log").toStdString();
    setenv("NORVEDEBUGLOG", "/tmp/debug.log", 1);
    setenv("NORVEDEBUGLEVEL", "15", 1);
    _DebugPrintInitialize(nullptr, nullptr, nullptr);
    controller({6, 5, 6, 2, 10});
    useAccount("admin", "Pw-8c1f3e");
    sec->addAccount("admin", "Pw-8c1f3e", 1);
    initialize();
    HCHANNEL c = create();
    ASSERT_EQ(echo(c, 64), 0);
    sec->setFault(emu::Fault::CorruptTagOnce);
    EXPECT_EQ(echo(c, 64), KNAL_EACCES);
    useAccount("admin", "wrong-Pw-77");
    EXPECT_EQ(KnalResetSpecial(c, 1), KNAL_EACCES);
    _DebugPrintTerminate();

    std::ifstream in(logFile);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    ASSERT_NE(log.find("GCM tag mismatch"), std::string::npos) << "the log was written";
    ASSERT_NE(log.find("Using ECDHE key agreement"), std::string::npos);
    for (const char* secret : {"Pw-8c1f3e", "wrong-Pw-77", "Received tag", "Computed tag"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
