// The Redfish client over the channel against the emulated controller's
// Redfish service: request texts, reply parsing, redirects, sessions,
// refused fields and channel failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "knal_security.h"
#include "redfish.h"
#include "redfish_fixture.h"

using namespace rftest;
using redfish::Client;
using redfish::LocalTransport;
using redfish::Response;

namespace {

const std::string kFixed = "Host: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: Keep-Alive\r\n"
                           "User-Agent: libnorvsrv/1.5.0.0 (VMware)\r\n";

class ClientTest : public RedfishTest
{
};

TEST_F(ClientTest, GoldenRequestTexts)
{
    Client client("local:");
    ASSERT_EQ(client.Login("admin", "pa\"ss"), 0);
    const std::string token = client.sessionToken();
    const std::string session = client.sessionLocation();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(session.rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);

    norvsrv::HttpHeaders provider;
    provider.AddHeader("X-VLTP-RIS-PROVIDER-ID", "KAV-PROVIDER", true);
    Response r;
    EXPECT_EQ(client.Transaction("get", "/redfish/v1/Systems/", nullptr, nullptr, 0, &r), 0);
    const std::string body = "{\"A\":1}";
    EXPECT_EQ(client.Transaction("POST", "/redfish/v1/Systems/", &provider, body.data(), body.size(), &r), 0);
    EXPECT_EQ(client.Transaction("PATCH", "/redfish/v1/Managers/1/", &provider, body.data(), body.size(), &r), 0);
    client.omitODataVersion = true;
    EXPECT_EQ(client.Transaction("PUT", "/redfish/v1/Managers/1/", &provider, body.data(), body.size(), &r), 0);
    EXPECT_EQ(client.Transaction("DELETE", "/redfish/v1/Systems/1", &provider, nullptr, 0, &r), 0);
    EXPECT_EQ(client.Logout(), 0);

    const std::string loginBody = "{\"UserName\":\"admin\",\"Password\":\"pa\\\"ss\"}";
    const std::vector<std::string> expected = {
        "POST /redfish/v1/SessionService/Sessions/ HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(loginBody.size()) + "\r\n" + kFixed + "OData-Version: 4.0\r\n\r\n" + loginBody,
        "GET /redfish/v1/Systems/ HTTP/1.1\r\nX-Auth-Token: " + token + "\r\n" + kFixed + "OData-Version: 4.0\r\n\r\n",
        "POST /redfish/v1/Systems/ HTTP/1.1\r\nX-VLTP-RIS-PROVIDER-ID: KAV-PROVIDER\r\nContent-Type: "
        "application/json\r\nContent-Length: 7\r\nX-Auth-Token: "
            + token + "\r\n" + kFixed + "OData-Version: 4.0\r\n\r\n" + body,
        "PATCH /redfish/v1/Managers/1/ HTTP/1.1\r\nX-VLTP-RIS-PROVIDER-ID: KAV-PROVIDER\r\nContent-Type: "
        "application/json\r\nContent-Length: 7\r\nX-Auth-Token: "
            + token + "\r\n" + kFixed + "OData-Version: 4.0\r\n\r\n" + body,
        "PUT /redfish/v1/Managers/1/ HTTP/1.1\r\nX-VLTP-RIS-PROVIDER-ID: KAV-PROVIDER\r\nContent-Type: "
        "application/json\r\nContent-Length: 7\r\nX-Auth-Token: "
            + token + "\r\n" + kFixed + "\r\n" + body,
        "DELETE /redfish/v1/Systems/1 HTTP/1.1\r\nX-VLTP-RIS-PROVIDER-ID: KAV-PROVIDER\r\nX-Auth-Token: " + token
            + "\r\n" + kFixed + "\r\n",
        "DELETE " + session + " HTTP/1.1\r\nX-Auth-Token: " + token + "\r\n" + kFixed + "\r\n",
    };
    const auto log = service().log();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log[i].raw, expected[i]) << "request " << i;
    EXPECT_TRUE(client.sessionToken().empty());
}

TEST_F(ClientTest, BodyLineEndsAndCallerHeaders)
{
    Client client("local:");
    service().setAuthRequired(false);
    ASSERT_EQ(client.Login("admin", "pw"), 0);
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string sentBody;
        std::string contentLength;
    } cases[] = {
        {"LF alone becomes CR LF", "{\n}", {}, "{\r\n}", "4"},
        {"a body with a CR is sent unchanged", "{\r\n\n}", {}, "{\r\n\n}", "5"},
        {"Content-Encoding leaves the body alone", "{\n}", {{"Content-Encoding", "identity"}}, "{\n}", "3"},
        {"a caller's Content-Type leaves it alone", "{\n}", {{"Content-Type", "text/json"}}, "{\n}", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        norvsrv::HttpHeaders h;
        for (const auto& kv : c.headers)
            h.AddHeader(kv.first, kv.second, true);
        Response r;
        client.Transaction("PATCH", "/redfish/v1/Managers/1", &h, c.body.data(), c.body.size(), &r);
        const auto log = service().log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].header("Content-Length"), c.contentLength);
        EXPECT_EQ(log[0].raw.substr(log[0].raw.find("\r\n\r\n") + 4), c.sentBody);
    }
    // A caller's Accept-Encoding stays; a caller's Host does not.
    service().clearLog();
    norvsrv::HttpHeaders h;
    h.AddHeader("Accept-Encoding", "gzip", true);
    h.AddHeader("Host", "elsewhere", true);
    Response r;
    EXPECT_EQ(client.Transaction("DELETE", "/redfish/v1/nothing", &h, nullptr, 0, &r), redfish::RF_HTTP_ERROR_STATUS);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(service().log().at(0).header("Accept-Encoding"), "gzip");
    EXPECT_EQ(service().log().at(0).header("Host"), "127.0.0.1");
    client.Logout();
}

TEST(ReplyParser, Table)
{
    struct Case {
        const char* name;
        std::string text;
        int error;
        int status;
        std::string statusText;
        size_t headers;
        std::string body;
    } cases[] = {
        {"ordinary", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n{}", 0, 200, "OK", 2, "{}"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nA: 1\r\n\r\n", -3, 0, "", 0, ""},
        {"status 99", "HTTP/1.1 99 X\r\nA: 1\r\n\r\n", -3, 99, "", 0, ""},
        {"status 1000", "HTTP/1.1 1000 X\r\nA: 1\r\n\r\n", -3, 1000, "", 0, ""},
        {"no header at all", "HTTP/1.1 200 OK\r\n\r\n{}", -3, 200, "OK", 0, ""},
        {"204 with one header", "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n", 0, 204, "No Content", 1, ""},
        {"line without a colon keeps earlier headers", "HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\n\r\n{}", -3, 200, "OK",
         1, ""},
        {"lone LF and lone CR end lines", "HTTP/1.1 201 Created\nA: 1\rB: 2\n\n{x}", 0, 201, "Created", 2, "{x}"},
        {"repeated header keeps the last value", "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n", 0, 200, "OK", 1, ""},
        {"status without text", "HTTP/1.1 200\r\nA: 1\r\n\r\n", 0, 200, "", 1, ""},
        {"empty", "", -3, 0, "", 0, ""},
        {"truncated status", "HTTP/1.1 2", -3, 2, "", 0, ""},
        {"body bytes kept whole", std::string("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n\0\r\n\0", 29), 0, 200, "OK", 1,
         std::string("\0\r\n\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        r.status = 777;
        r.body = "stale";
        const int rc = LocalTransport::ParseHttpResponse(reinterpret_cast<const uint8_t*>(c.text.data()),
                                                         c.text.size(), r);
        EXPECT_EQ(rc, c.error);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.statusText, c.statusText);
        EXPECT_EQ(r.headers.size(), c.headers);
        EXPECT_EQ(r.body, c.body);
    }
    Response r;
    const std::string spaced = "HTTP/1.1 200 OK\r\nName:   value\r\n\r\n";
    LocalTransport::ParseHttpResponse(reinterpret_cast<const uint8_t*>(spaced.data()), spaced.size(), r);
    EXPECT_EQ(r.headers.GetHeader("name"), "value");
}

TEST_F(ClientTest, RedirectFollowedOnceForAbsoluteUrls)
{
    using F = keloemu::RedfishFault;
    struct Case {
        const char* name;
        std::vector<std::string> locations;   // one 308 per entry
        int error;
        std::vector<std::string> lines;
    } cases[] = {
        {"absolute URL: followed with its path", {"https://10.0.0.1/redfish/v1/Managers/1/"}, 0,
         {"GET /redfish/v1/Old", "GET /redfish/v1/Managers/1/"}},
        {"path only: not followed", {"/redfish/v1/Managers/1/"}, -12, {"GET /redfish/v1/Old"}},
        {"second 308 ends the call", {"https://h/redfish/v1/A", "https://h/redfish/v1/B"}, -12,
         {"GET /redfish/v1/Old", "GET /redfish/v1/A"}},
        {"host without a path", {"https://h"}, -12, {"GET /redfish/v1/Old"}},
    };
    Client client("local:");
    service().setAuthRequired(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        service().clearFaults();
        for (const std::string& loc : c.locations) {
            F f;
            f.kind = F::Redirect;
            f.location = loc;
            service().addFault(f);
        }
        Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Old", nullptr, nullptr, 0, &r), c.error);
        EXPECT_EQ(requestLines(), c.lines);
        EXPECT_EQ(r.status, c.error == 0 ? 200 : 308);
    }
}

TEST_F(ClientTest, SessionsAndTheirEdges)
{
    {
        // A second login sends nothing; 401 stays readable in the response.
        Client client("local:");
        ASSERT_EQ(client.Login("admin", "pw"), 0);
        EXPECT_EQ(service().liveSessions(), 1u);
        service().clearLog();
        EXPECT_EQ(client.Login("admin", "pw"), redfish::RF_NOT_SUPPORTED);
        EXPECT_TRUE(service().log().empty());
        service().expireSessions();
        Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), -12);
        EXPECT_EQ(client.lastResult(), -12);
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.body.find("Base.1.0.NoValidSession"), std::string::npos);
    }
    {
        // A path-only Location is still the session: the logout deletes it.
        service().setPathOnlySessionLocation(true);
        Client client("local:");
        ASSERT_EQ(client.Login("admin", "pw"), 0);
        EXPECT_EQ(client.sessionLocation().rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
        EXPECT_EQ(service().liveSessions(), 1u);
        // Destruction logs out.
    }
    EXPECT_EQ(service().liveSessions(), 0u);
    {
        // A login reply without a token: success, but no session afterwards.
        keloemu::RedfishFault f;
        f.kind = keloemu::RedfishFault::Reply;
        f.status = 201;
        f.body = "{}";
        service().addFault(f);
        service().clearLog();
        Client client("local:");
        EXPECT_EQ(client.Login("admin", "pw"), 0);
        EXPECT_FALSE(client.hasSession());
        service().setAuthRequired(false);
        Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, &r), 0);
        EXPECT_EQ(service().log().back().header("X-Auth-Token"), "");
        service().setAuthRequired(true);
    }
    {
        // Token without location: -4 on an open channel, 0 on a closed one;
        // the token is dropped in both cases.
        Client client("local:");
        ASSERT_EQ(client.UseAuthToken("abc", nullptr), 0);
        EXPECT_EQ(client.Logout(), 0);   // no channel yet
        ASSERT_EQ(client.UseAuthToken("abc", nullptr), 0);
        Response r;
        client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, &r);
        service().clearLog();
        EXPECT_EQ(client.Logout(), redfish::RF_NOT_SUPPORTED);
        EXPECT_FALSE(client.hasSession());
        EXPECT_TRUE(service().log().empty());
    }
    {
        // Argument checks.
        Client none;
        EXPECT_EQ(none.Login("a", "b"), redfish::RF_NOT_CONNECTED);
        Client client("local:");
        EXPECT_EQ(client.Login("", "pw"), redfish::RF_INVALID_PARAMETER);
        EXPECT_EQ(client.Login("user", nullptr), redfish::RF_INVALID_PARAMETER);
        EXPECT_EQ(client.Login("nocolon"), redfish::RF_INVALID_PARAMETER);
        EXPECT_EQ(client.SetServerName("local:"), redfish::RF_NOT_SUPPORTED);
        Response r;
        EXPECT_EQ(client.Transaction("POST", "/x", nullptr, "", 0, &r), redfish::RF_INVALID_PARAMETER);
        EXPECT_EQ(client.Transaction("POST", "/x", nullptr, nullptr, 3, &r), redfish::RF_INVALID_PARAMETER);
    }
}

TEST_F(ClientTest, LineBreaksAndBlanksAreRefusedBeforeSending)
{
    Client client("local:");
    service().setAuthRequired(false);
    struct Case {
        const char* name;
        std::string method, uri, header, value;
    } cases[] = {
        {"CR LF in the URI", "GET", "/redfish/v1\r\nX-Evil: 1", "", ""},
        {"blank in the URI", "GET", "/redfish/v1 HTTP/1.0", "", ""},
        {"tab in the URI", "GET", "/redfish/v1\t", "", ""},
        {"NUL in the URI", "GET", std::string("/redfish/v1\0x", 13), "", ""},
        {"LF in a header value", "GET", "/redfish/v1", "X-A", "1\nX-B: 2"},
        {"CR in a header name", "GET", "/redfish/v1", "X-A\r", "1"},
        {"colon in a header name", "GET", "/redfish/v1", "X-A: b", "1"},
        {"blank in the method", "GET /x", "/redfish/v1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redfish::Request req;
        req.method = c.method;
        req.uri = c.uri;
        if (!c.header.empty())
            req.headers.append(c.header, c.value);
        Response r;
        EXPECT_EQ(client.Transaction(&req, &r), redfish::RF_INVALID_PARAMETER);
    }
    EXPECT_TRUE(service().log().empty());
}

TEST_F(ClientTest, ServerNames)
{
    struct Case { const char* name; bool local; const char* url; } cases[] = {
        {"local:", true, ""},
        {"LOCAL:", true, ""},
        {"local", false, "https://local"},
        {"local:x", false, "https://local:x"},
        {"http://host/a", false, "https://host/a"},
        {"HTTPS://Host", false, "HTTPS://Host"},
        {"host", false, "https://host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.name);
        if (c.local) {
            EXPECT_NE(dynamic_cast<LocalTransport*>(client.transport()), nullptr);
        } else {
            auto* net = dynamic_cast<redfish::NetworkTransport*>(client.transport());
            ASSERT_NE(net, nullptr);
            EXPECT_EQ(net->url(), c.url);
            Response r;
            EXPECT_EQ(client.Transaction("GET", "/", nullptr, nullptr, 0, &r), redfish::RF_GENERAL_FAILURE);
        }
    }
}

TEST_F(ClientTest, ChannelFailuresNeverKeepTheLastReply)
{
    Client client("local:");
    ASSERT_EQ(client.Login("admin", "pw"), 0);
    Response r;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), 0);
    ASSERT_EQ(r.status, 200);

    // Malformed replies: -3 with nothing of the earlier reply.
    for (const char* variant : {"http10", "status99", "noheaders", "nocolon", "empty", "garbage"}) {
        SCOPED_TRACE(variant);
        keloemu::RedfishFault bad;
        bad.kind = keloemu::RedfishFault::Malformed;
        bad.variant = variant;
        service().addFault(bad);
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r),
                  redfish::RF_INVALID_DATA_FORMAT);
        EXPECT_EQ(r.error, redfish::RF_INVALID_DATA_FORMAT);
        EXPECT_EQ(r.body.find("FirmwareVersion"), std::string::npos);
    }
    // A reply slower than the exchange's time-out, also on the exchange's
    // one retry after resetting the channel: I/O error, nothing stale.
    keloemu::RedfishFault slow;
    slow.kind = keloemu::RedfishFault::Slow;
    slow.delayMs = 400;
    slow.count = 2;
    service().addFault(slow);
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), redfish::RF_IO_ERROR);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());

    // Once the late reply is out of the way the channel serves again and
    // the session is deleted.
    usleep(600 * 1000);
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), 0);
    EXPECT_EQ(client.Logout(), 0);
}

TEST_F(ClientTest, MissingDriverGivesItsCode)
{
    // A host without the driver's nodes, seen by a freshly started module.
    emu->stop();
    emu.reset();
    KnalTerminate();
    KnalInitialize(nullptr);
    KnalDisableSecurity();
    Client client("local:");
    EXPECT_EQ(client.Login("admin", "pw"), redfish::RF_MISSING_DRIVER);
    Response r;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, &r), redfish::RF_MISSING_DRIVER);
    EXPECT_EQ(client.lastResult(), redfish::RF_MISSING_DRIVER);
}

// A controller that serves nothing before a channel login.
class SecureClientTest : public RedfishTest
{
protected:
    void SetUp() override
    {
        withSecurity = true;
        RedfishTest::SetUp();
        if (!HasFatalFailure())
            secureController("admin", "pw");
    }
};

TEST_F(SecureClientTest, ALoginReplacesTheChannelsCredentials)
{
    {
        // A request before any login goes over a channel without a login and
        // is refused; the login then logs the channel in and later requests
        // are served.
        Client client("local:");
        Response r;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, &r), redfish::RF_ACCESS_DENIED);
        ASSERT_EQ(client.Login("admin", "pw"), 0);
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(client.Logout(), 0);
    }
    {
        // A refused login, then one with the right password: the second
        // client's channel logs in with the new credentials.
        Client wrong("local:");
        EXPECT_EQ(wrong.Login("admin", "typo"), redfish::RF_ACCESS_DENIED);
        Client client("local:");
        EXPECT_EQ(client.Login("admin", "pw"), 0);
        EXPECT_EQ(security->stats().refusedLogins, 1);
    }
    {
        // Credentials the channel cannot carry are refused without a
        // request, and the earlier ones are not used in their place.
        Client client("local:");
        EXPECT_EQ(client.Login("admin", ""), redfish::RF_INVALID_PARAMETER);
        EXPECT_EQ(KnalSecTest_StoredType(), static_cast<uint32_t>(KNAL_CRED_NONE));
    }
    EXPECT_EQ(security->stats().refusedLogins, 1);
}

TEST(ErrorMessages, Table)
{
    EXPECT_STREQ(redfish::GetErrorMessage(0), "No error");
    EXPECT_STREQ(redfish::GetErrorMessage(-5), "Missing KNAL driver");
    EXPECT_STREQ(redfish::GetErrorMessage(-12), "HTTP server returned error status");
    EXPECT_STREQ(redfish::GetErrorMessage(-13), "I/O error");
    EXPECT_STREQ(redfish::GetErrorMessage(-14), "UNKNOWN");
    EXPECT_STREQ(redfish::GetErrorMessage(1), "UNKNOWN");
}

} // namespace
