// The REST bridge against the emulated controller: the status table, session
// recovery, 121/122, provider headers, the compressed upload, the controller
// queries and the BLOB-store verb's grammar.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <QDir>
#include <QFile>

#include "constants.h"
#include "redfish_fixture.h"
#include "channellease.h"
#include "redfishlib.h"
#include "sysroot.h"

using keloemu::RedfishFault;
using namespace rftest;

namespace {

// The parameter: channel security on (the controller then refuses anything
// unprotected; the bridge's login hands its credentials to the channel).
class BridgeTest : public RedfishTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        withSecurity = GetParam();
        RedfishTest::SetUp();
        if (!HasFatalFailure() && withSecurity)
            secureController("admin", "pw");
    }

    void TearDown() override
    {
        if (!channelUser.empty())
            expectProtectedRun(channelUser);
        RedfishTest::TearDown();
    }

    void scriptReply(int status, const std::string& body, const std::string& method = "GET")
    {
        RedfishFault f;
        f.kind = RedfishFault::Reply;
        f.status = status;
        f.body = body;
        f.method = method;
        f.pathPrefix = "/redfish/v1/Kav";
        service().addFault(f);
    }

    // The channel login a secure run must have made ("" none).
    std::string channelUser = "admin";
};

TEST_P(BridgeTest, StatusTable)
{
    CRedfishLib lib("admin", "pw", true);
    struct Case { const char* name; const char* op; int status; std::string body; int expected; } cases[] = {
        {"200 JSON", "rawget", 200, "{\"a\":1}", 0},
        {"200 without a brace, rawget", "rawget", 200, "plain", 22},
        {"200 without a brace, RAWGET skips the check", "RAWGET", 200, "plain", 0},
        {"200 empty, rawget", "rawget", 200, "", 22},
        {"201 empty", "rawpost", 201, "", 0},
        {"202", "rawpatch", 202, "{}", 31},
        // A write answered without content succeeded; a read so answered has
        // no content.
        {"204 to a read", "rawget", 204, "", 19},
        {"204 to a POST", "rawpost", 204, "", 0},
        {"204 to a PATCH", "rawpatch", 204, "", 0},
        {"204 to a PUT", "rawput", 204, "", 0},
        {"204 to a DELETE", "rawdelete", 204, "", 0},
        {"204 to a PATCH, written in capitals", "RAWPATCH", 204, "", 0},
        {"400", "rawget", 400, "{}", 20},
        {"404 keeps the error body", "rawget", 404, "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageId\":\"X.1\"}]}}",
         71},
        {"412", "rawput", 412, "{}", 16},
        {"415", "rawput", 415, "{}", 96},
        {"500", "rawpost", 500, "{}", 17},
        {"503", "rawget", 503, "{}", 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearFaults();
        const QString op = QString::fromLatin1(c.op);
        const QString verb = op.toLower();
        const char* method = verb == "rawget" ? "GET"
            : verb == "rawpost"               ? "POST"
            : verb == "rawpatch"              ? "PATCH"
            : verb == "rawput"                ? "PUT"
                                              : "DELETE";
        scriptReply(c.status, c.body, method);
        QByteArray response = "stale";
        EXPECT_EQ(static_cast<int>(lib.executeRedfishCall(op, "/redfish/v1/Kav/X", "{\"v\":1}", response, 0)),
                  c.expected);
        EXPECT_EQ(response.toStdString(), c.body);
    }
    // An operation word outside the table sends nothing.
    service().clearLog();
    QByteArray response;
    EXPECT_EQ(lib.executeRedfishCall("rawfetch", "/redfish/v1", "", response, 0), RC_Failure);
    EXPECT_TRUE(service().log().empty());
    // An empty body is refused before sending.
    EXPECT_EQ(lib.executeRedfishCall("rawpatch", "/redfish/v1/Managers/1", "", response, 0), RC_Failure);
    EXPECT_TRUE(service().log().empty());
}

TEST_P(BridgeTest, RejectedSessionIsRenewedOnce)
{
    {
        CRedfishLib lib("admin", "pw", true);
        const std::string first = lib.client().sessionToken();
        RedfishFault once;
        once.kind = RedfishFault::Unauthorized;
        once.method = "GET";
        service().addFault(once);
        service().clearLog();
        QByteArray response;
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
        EXPECT_NE(response.indexOf("FirmwareVersion"), -1);
        EXPECT_NE(lib.client().sessionToken(), first);
        const auto lines = requestLines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "GET /redfish/v1/Managers/1");
        EXPECT_EQ(lines[1].rfind("DELETE /redfish/v1/SessionService/Sessions/", 0), 0u);   // the old session
        EXPECT_EQ(lines[2], "POST /redfish/v1/SessionService/Sessions/");
        EXPECT_EQ(lines[3], "GET /redfish/v1/Managers/1");
        EXPECT_EQ(service().liveSessions(), 1u);
    }
    {
        // Rejected again after the renewal: renewed once more, 21 returned.
        CRedfishLib lib("admin", "pw", true);
        RedfishFault always;
        always.kind = RedfishFault::Unauthorized;
        always.method = "GET";
        always.count = -1;
        service().addFault(always);
        service().clearLog();
        QByteArray response;
        EXPECT_EQ(static_cast<int>(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0)), 21);
        int gets = 0, logins = 0;
        for (const auto& e : service().log()) {
            gets += e.method == "GET";
            logins += e.method == "POST";
        }
        EXPECT_EQ(gets, 2);
        EXPECT_EQ(logins, 2);
        service().clearFaults();
    }
    {
        // Sessions expired by the controller: one renewal, then success.
        CRedfishLib lib("admin", "pw", false);
        service().expireSessions();
        QByteArray response;
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
        EXPECT_EQ(service().liveSessions(), 1u);
    }
}

TEST_P(BridgeTest, FailedCallsNeverTakeAnEarlierStatus)
{
    CRedfishLib lib("admin", "pw", true);
    QByteArray response;
    ASSERT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
    // A reply that does not parse (its status line read 200) is a failure.
    RedfishFault bad;
    bad.kind = RedfishFault::Malformed;
    bad.variant = "nocolon";
    service().addFault(bad);
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_Failure);
    EXPECT_TRUE(response.isEmpty());
    // No reply at all within the exchange's time, nor on its one retry: a
    // failure too.
    RedfishFault slow;
    slow.kind = RedfishFault::Slow;
    slow.delayMs = 300;
    slow.count = 2;
    service().addFault(slow);
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_Failure);
    usleep(400 * 1000);
}

TEST_P(BridgeTest, ProviderFlagSelectsHeaders)
{
    struct Case { bool provider; const char* id; bool odataAfterLogin; } cases[] = {
        {true, "KAV-PROVIDER", true},
        {false, "NORVKAV-PROVIDER", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        service().clearLog();
        {
            CRedfishLib lib("admin", "pw", c.provider);
            QByteArray response;
            lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0);
            lib.executeRedfishCall("rawpatch", "/redfish/v1/Managers/1", "{\"A\":1}", response, 0);
        }
        const auto log = service().log();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].header("OData-Version"), "4.0");   // the session POST always
        EXPECT_EQ(log[0].header("X-VLTP-RIS-PROVIDER-ID"), "");
        EXPECT_EQ(log[1].header("X-VLTP-RIS-PROVIDER-ID"), "");   // GET carries none
        EXPECT_EQ(log[2].header("X-VLTP-RIS-PROVIDER-ID"), c.id);
        EXPECT_EQ(log[3].method, "DELETE");
        for (size_t i = 1; i < log.size(); ++i)
            EXPECT_EQ(!log[i].header("OData-Version").empty(), c.odataAfterLogin) << i;
    }
}

TEST_P(BridgeTest, CompressedUpload)
{
    CRedfishLib lib("admin", "pw", true);
    const std::string json = "{\"Inventory\":\"" + std::string(2000, 'z') + "\"}";
    uLongf packedLength = compressBound(json.size()) + 64;
    std::string packed(packedLength, '\0');
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    z.avail_in = static_cast<uInt>(json.size());
    z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    service().clearLog();
    EXPECT_EQ(lib.executeUpdateGZip("/redfish/v1/Kav/Inventory", packed.data(), static_cast<int>(packed.size()), false),
              RC_NoError);
    const auto log = service().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].gzipped);
    EXPECT_EQ(log[0].body, json);
    std::vector<std::string> names;
    for (const auto& h : log[0].headers)
        names.push_back(h.first);
    const std::vector<std::string> order = {"X-VLTP-RIS-PROVIDER-ID", "Content-Encoding", "Content-Type",
                                            "Content-Length", "X-Auth-Token", "Host", "Accept", "Accept-Encoding",
                                            "Connection", "User-Agent", "OData-Version"};
    EXPECT_EQ(names, order);
    EXPECT_EQ(log[0].header("X-VLTP-RIS-PROVIDER-ID"), "NORVKAV-PROVIDER");
    EXPECT_EQ(service().resource("/redfish/v1/Kav/Inventory")["Inventory"].asString().size(), 2000u);
}

TEST_P(BridgeTest, AnonymousBridgeHasNoSession)
{
    service().setAuthRequired(false);
    channelUser.clear();
    if (security) {
        // A controller that wants a channel login refuses an anonymous
        // bridge: access denied, and no renewal without credentials.
        CRedfishLib lib("", "", true);
        QByteArray response = "x";
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_AccessDenied);
        EXPECT_TRUE(response.isEmpty());
        EXPECT_TRUE(service().log().empty());
        EXPECT_EQ(security->stats().logins, 0);
        security->setAllowAnonymous(true);
    }
    CRedfishLib lib("", "", true);
    EXPECT_FALSE(lib.client().hasSession());
    QByteArray response;
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
    ASSERT_FALSE(service().log().empty());
    EXPECT_EQ(service().log().back().header("X-Auth-Token"), "");
}

TEST_P(BridgeTest, ACorrectedPasswordWorksInTheSameProcess)
{
    // The fixture holds a module reference throughout, as the audit log does
    // in the agent: nothing the channel module keeps is reset between the
    // two bridges.
    service().setAccount("admin", "pw");
    channelUser.clear();
    {
        CRedfishLib wrong("admin", "typo", true);
        EXPECT_FALSE(wrong.client().hasSession());
    }
    CRedfishLib lib("admin", "pw", true);
    EXPECT_TRUE(lib.client().hasSession());
    QByteArray response;
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
    EXPECT_NE(response.indexOf("FirmwareVersion"), -1);
    if (security) {
        const emu::SecurityStats st = security->stats();
        EXPECT_EQ(st.refusedLogins, 1) << "only the wrong password was refused";
        EXPECT_EQ(st.lastUser, "admin");
        EXPECT_EQ(st.plainRequests, 0);
    } else {
        int sessionPosts = 0;
        for (const auto& e : service().log())
            sessionPosts += e.method == "POST";
        EXPECT_EQ(sessionPosts, 2);
    }
}

TEST_P(BridgeTest, ControllerQueries)
{
    keloemu::ControllerInfo info = emu->info();
    struct Case { uint8_t security; const char* state; bool unknown; } cases[] = {
        {3, "Production", false}, {4, "High Security", false}, {5, "FIPS", false}, {6, "CNSA", false}, {9, "", true},
    };
    CRedfishLib lib("admin", "pw", true);
    // The node held for the queries, as a command's REST adapter holds it:
    // without it each query opens and closes a node of its own.
    CChannelLease held;
    ASSERT_NE(held.channel(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        info.securityState = c.security;
        emu->setInfo(info);
        QString state;
        EXPECT_EQ(lib.getKeloSecurityState(state), c.unknown);
        EXPECT_EQ(state, QString::fromLatin1(c.state));
    }
    info.generation = 5;
    info.firmwareMajor = 2;
    info.firmwareMinor = 30;
    emu->setInfo(info);
    int generation = 0;
    float version = 0;
    EXPECT_FALSE(lib.getKeloFirmwareVersion(generation, version));
    EXPECT_EQ(generation, 5);
    EXPECT_FLOAT_EQ(version, 2.30f);
    // A generation the pattern does not know: outputs untouched.
    info.generation = 7;
    emu->setInfo(info);
    generation = -1;
    EXPECT_TRUE(lib.getKeloFirmwareVersion(generation, version));
    EXPECT_EQ(generation, -1);
    // No SMBIOS table on this host: the TPM counts as not enabled.
    EXPECT_EQ(lib.getTPMState(), 1);
}

class BridgeChannelTest : public ::testing::Test
{
protected:
    void SetUp() override { setenv("KAV_TIME_SCALE", "0.001", 1); }
    kavtest::TempRoot root;
};

TEST_F(BridgeChannelTest, DriverMissingAndAccessDenied)
{
    {
        // No driver nodes: 121, with one renewal attempt that fails again.
        KnalInitialize(nullptr);
        KnalDisableSecurity();
        CRedfishLib lib("admin", "pw", true);
        QByteArray response = "x";
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1", "", response, 0), RC_DriverMissing);
        EXPECT_TRUE(response.isEmpty());
        KnalTerminate();
    }
    {
        keloemu::Emulator emu;
        ASSERT_TRUE(emu.start());
        for (int n = 0; n < 4; ++n)
            emu.setNodeMode(n, keloemu::NodeMode::Denied);
        KnalInitialize(nullptr);
        KnalDisableSecurity();
        {
            CRedfishLib lib("admin", "pw", true);
            QByteArray response;
            EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1", "", response, 0), RC_AccessDenied);
            EXPECT_EQ(keloemu::redfishService(emu).liveSessions(), 0u);
            EXPECT_TRUE(keloemu::redfishService(emu).log().empty());
        }
        KnalTerminate();
        emu.stop();
    }
}

TEST(BlobVerbGrammar, Table)
{
    struct Case {
        const char* args;
        bool complete;
        const char *ns, *key, *file;
    } cases[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--LIST --NAMESPACE tmp", true, "tmp", "", ""},
        {"--delete --key k1 --namespace tmp", true, "tmp", "k1", ""},
        {"--delete --key k1", false, "", "k1", ""},
        {"--read --key k1 --namespace tmp -f /var/tmp/kav/out", true, "tmp", "k1", "/var/tmp/kav/out"},
        {"--read --key k1 --namespace tmp", false, "tmp", "k1", ""},
        {"--write --key k1 --namespace tmp -f /var/tmp/kav/in", true, "tmp", "k1", "/var/tmp/kav/in"},
        // A key that merely contains a marker is a key, not a marker.
        {"--write --key log-f1 --namespace tmp -f /var/tmp/kav/in", true, "tmp", "log-f1", "/var/tmp/kav/in"},
        {"--write --key my-key --namespace tmp -f /x", true, "tmp", "my-key", "/x"},
        {"--write --key k --my-namespace tmp -f /x", false, "", "k", "/x"},
        {"--list  --namespace tmp", false, "tmp", "", ""},
        {"--list --namespace", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        QString ns = "x", key = "x", file = "x";
        EXPECT_EQ(CRedfishLib::getParameters(c.args, ns, key, file), c.complete);
        EXPECT_EQ(ns, QString::fromLatin1(c.ns));
        EXPECT_EQ(key, QString::fromLatin1(c.key));
        EXPECT_EQ(file, QString::fromLatin1(c.file));
    }
}

TEST_P(BridgeTest, BlobVerbRefusesWhatItMustNotDo)
{
    CRedfishLib lib("admin", "pw", true);
    ASSERT_TRUE(root.mkdir("/var/tmp/kav/stagingdirectory", 0700));
    const QString work = CSysRoot::path("/var/tmp/kav");
    ASSERT_TRUE(root.writeFile("/outside/x", "keep"));
    ASSERT_TRUE(QFile::link(root.path("/outside/x"), work + "/link"));
    struct Case { const char* name; QString path; bool allowed; } dests[] = {
        {"working directory", work + "/out.bin", true},
        {"staging directory", work + "/stagingdirectory/out.bin", true},
        {"outside", root.path("/outside/out.bin"), false},
        {"climbing out", work + "/../../../outside/out.bin", false},
        {"a link in the working directory", work + "/link", false},
        {"relative", "out.bin", false},
        {"missing directory", work + "/nope/out.bin", false},
    };
    for (const auto& d : dests) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(CRedfishLib::isAllowedDestination(d.path), d.allowed);
    }
    QByteArray response = "kept";
    // Nothing is read into a file outside the working directory.
    EXPECT_EQ(lib.executeRedfishCall("norvgooey", "--read --key k --namespace tmp -f " + root.path("/outside/y"), "",
                                     response, 0),
              RC_Failure);
    EXPECT_FALSE(QFile::exists(root.path("/outside/y")));
    EXPECT_EQ(lib.executeRedfishCall("downloadcomp", "comp.zip", root.path("/outside/comp.zip"), response, 0),
              RC_Failure);
    EXPECT_FALSE(QFile::exists(root.path("/outside/comp.zip")));
    // Markers are whole words: these are no operations.
    for (const char* args : {"--listing --namespace tmp", "x--read --key k --namespace tmp -f /a", "nothing"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(lib.executeBlobOperation(args, response), RC_Failure);
    }
    EXPECT_EQ(response, QByteArray("kept"));
    EXPECT_EQ(QFile(root.path("/outside/x")).size(), 4);
}

INSTANTIATE_TEST_SUITE_P(Security, BridgeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

TEST(RedactedBody, SecretsNeverInClear)
{
    const QString body = "{\"UserName\":\"u\",\"Password\":\"hunter2\",\"Oem\":{\"AuthToken\":\"t0k\"},\"A\":[{\"secret\":\"s\"}]}";
    const QString out = CRedfishLib::redactedBody(body);
    EXPECT_FALSE(out.contains("hunter2"));
    EXPECT_FALSE(out.contains("t0k"));
    EXPECT_FALSE(out.contains("\"s\""));
    EXPECT_TRUE(out.contains("\"UserName\":\"u\""));
    EXPECT_EQ(CRedfishLib::redactedBody("password=hunter2"), "<16 bytes>");
}

} // namespace
