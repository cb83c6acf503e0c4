// The emulated controller's Redfish service as a function over request
// text, and its upstream-forwarding mode through the client over the channel.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <zlib.h>

#include <QProcess>

#include <string>

#include "emu_redfish.h"
#include "redfish.h"
#include "redfish_fixture.h"

using keloemu::RedfishFault;
using keloemu::RedfishService;

namespace {

// The mixed case and trailing slash are harmless in a lookup, because the service treats paths
// that differ only in those respects as the same resource.
const char* const kavQueueUri = "/redfish/v1/updateService/updatetaskqueue/";

// One response split up for assertions. The status stays 0 when the text does not start as an
// HTTP/1.1 response, so an empty or malformed answer fails every status check here.
struct Reply
{
    int status = 0;
    std::string head;
    std::string body;
    // Matches the name in exact letter case, followed by a colon and one space. The leading line
    // break keeps "Location" from matching inside a longer name such as "Content-Location". An
    // absent header gives an empty string.
    std::string header(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ": ";
        const size_t p = head.find(key);
        if (p == std::string::npos)
            return std::string();
        // This finds an end for the last header too, because parse() leaves the closing line break
        // in the head.
        const size_t e = head.find("\r\n", p + key.size());
        return head.substr(p + key.size(), e - p - key.size());
    }
    // The parser's verdict is dropped. An empty body gives a null value, whose members read as 0
    // or "", so a missing body shows up as a failed comparison and not as an exception.
    Json::Value json() const
    {
        Json::Value v;
        Json::Reader().parse(body, v);
        return v;
    }
};

// Splits at the first blank line, so later blank lines stay in the body. For "HTTP/1.1 200
// OK\r\nA: b\r\n\r\n{}" the blank line is found at offset 21, the head is the first 23 characters,
// the body starts at 25 and the status is 200. Content-Length is not checked against the body.
Reply parse(const std::string& text)
{
    Reply r;
    const size_t end = text.find("\r\n\r\n");
    r.head = text.substr(0, end + 2);
    r.body = end == std::string::npos ? "" : text.substr(end + 4);
    // The prefix is nine characters long, so the number starts at offset 9, and atoi stops at the
    // space after it.
    if (text.compare(0, 9, "HTTP/1.1 ") == 0)
        r.status = atoi(text.c_str() + 9);
    return r;
}

// Builds the request text. An empty token or body leaves out its headers altogether, which is how
// the tests send requests without a session. The extra text goes in verbatim, so it must consist
// of whole header lines, each with its own line break.
std::string request(const std::string& method, const std::string& uri, const std::string& token = "",
                    const std::string& body = "", const std::string& extra = "")
{
    std::string t = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        t += "X-Auth-Token: " + token + "\r\n";
    t += extra;
    if (!body.empty())
        t += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
}

// Packs in one pass into a buffer sized for the worst case, then cuts the buffer to the bytes
// produced.
std::string gzip(const std::string& data)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapper, which is what "Content-Encoding: gzip" calls for.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialized stream, so it comes after deflateInit2. With room for the
    // worst case, the single Z_FINISH call below can take all input without a loop.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    // The cast is there because next_in is a pointer to non-const by default; deflate only reads
    // from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Calls the service directly with request text, with no channel or socket between. gtest builds a
// new fixture for each test, so sessions, faults, seeds and settings do not carry over from one
// test to another.
class ServiceTest : public ::testing::Test
{
protected:
    // Opens a session and returns its token, keeping the session's address in the member for a
    // later DELETE. The one test that calls it sets no account first, and the login is accepted
    // all the same.
    std::string login()
    {
        const Reply r = parse(svc.handle(request("POST", "/redfish/v1/SessionService/Sessions/", "",
                                                 "{\"UserName\":\"admin\",\"Password\":\"pw\"}")));
        // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and so
        // cannot be used in a function returning a string. The caller checks the token for
        // emptiness instead.
        EXPECT_EQ(r.status, 201);
        location = r.header("Location");
        return r.header("X-Auth-Token");
    }
    RedfishService svc;
    std::string location;
};

// The steps share one resource tree and build on each other: the PUT check relies on the member
// the PATCH added, and the DELETE uses the address the POST returned. Keep their order.
TEST_F(ServiceTest, ResourceTreeVerbs)
{
    ASSERT_TRUE(svc.loadText(R"({"/redfish/v1/Kav/Settings": {"A": 1, "Nested": {"X": 1, "Y": 2}},
                                 "/redfish/v1/Kav/Tasks": {"Members": [], "Members@odata.count": 0}})"));
    const std::string t = login();
    ASSERT_FALSE(t.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test. The default
    // session address is a full URL; the seeding test below switches it to a bare path.
    EXPECT_EQ(location.rfind("https://127.0.0.1/redfish/v1/SessionService/Sessions/", 0), 0u);

    // Paths match regardless of case and trailing "/".
    for (const char* path : {"/redfish/v1/Kav/Settings", "/REDFISH/v1/kav/settings/", "/redfish/v1/Kav/Settings//"}) {
        SCOPED_TRACE(path);
        const Reply r = parse(svc.handle(request("GET", path, t)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json()["A"].asInt(), 1);
    }
    // PATCH merges members, nested objects too; null removes.
    Reply r = parse(svc.handle(request("PATCH", "/redfish/v1/kav/settings", t, R"({"B":2,"Nested":{"Y":3},"A":null})")));
    EXPECT_EQ(r.status, 200);
    Json::Value v = svc.resource("/redfish/v1/Kav/Settings");
    EXPECT_FALSE(v.isMember("A"));
    EXPECT_EQ(v["B"].asInt(), 2);
    // X was not in the patch. Its survival beside the changed Y, 2 to 3, shows that the nested
    // object was merged and not swapped out.
    EXPECT_EQ(v["Nested"]["X"].asInt(), 1);
    EXPECT_EQ(v["Nested"]["Y"].asInt(), 3);
    // PUT replaces.
    r = parse(svc.handle(request("PUT", "/redfish/v1/Kav/Settings/", t, R"({"C":3})")));
    EXPECT_EQ(r.status, 200);
    v = svc.resource("/redfish/v1/Kav/Settings");
    // B came from the PATCH and is not in the PUT body, so it must be gone.
    EXPECT_FALSE(v.isMember("B"));
    EXPECT_EQ(v["C"].asInt(), 3);
    // POST to a collection creates a member and answers its Location.
    r = parse(svc.handle(request("POST", "/redfish/v1/Kav/Tasks/", t, R"({"Name":"t1"})")));
    EXPECT_EQ(r.status, 201);
    // A created member is answered with a path, unlike the session above, so it can be used
    // directly as a resource key and as a request target.
    const std::string member = r.header("Location");
    EXPECT_EQ(member.rfind("/redfish/v1/Kav/Tasks/", 0), 0u);
    EXPECT_EQ(svc.resource(member)["Name"].asString(), "t1");
    EXPECT_EQ(svc.resource("/redfish/v1/Kav/Tasks")["Members@odata.count"].asInt(), 1);
    // DELETE removes it and its collection entry.
    r = parse(svc.handle(request("DELETE", member, t)));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(svc.hasResource(member));
    // The count follows the members: 0 as seeded, 1 after the POST, 0 again here.
    EXPECT_EQ(svc.resource("/redfish/v1/Kav/Tasks")["Members@odata.count"].asInt(), 0);
    // Missing resources and bad bodies have Redfish error bodies.
    struct Case { const char* name; std::string text; int status; const char* id; } cases[] = {
        {"GET of a missing path", request("GET", "/redfish/v1/Nope", t), 404, "Base.1.0.ResourceMissingAtURI"},
        {"PATCH of a missing path", request("PATCH", "/redfish/v1/Nope", t, "{}"), 404,
         "Base.1.0.ResourceMissingAtURI"},
        {"body that is not JSON", request("PATCH", "/redfish/v1/Kav/Settings", t, "{oops"), 400,
         "Base.1.0.MalformedJSON"},
        {"no token", request("GET", "/redfish/v1/Kav/Settings"), 401, "Base.1.0.NoValidSession"},
        {"unknown token", request("GET", "/redfish/v1/Kav/Settings", "nope"), 401, "Base.1.0.NoValidSession"},
        {"not HTTP/1.1", "GET /redfish/v1 HTTP/1.0\r\n\r\n", 400, "Base.1.0.MalformedJSON"},
        {"Content-Length beyond the body", request("GET", "/redfish/v1", t, "", "Content-Length: 9\r\n"), 400,
         "Base.1.0.MalformedJSON"},
    };
    // Each refusal is checked twice, by status and by the MessageId of the first extended info
    // entry, since different faults share a status: 400 covers both bad JSON and bad framing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = parse(svc.handle(c.text));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json()["error"]["@Message.ExtendedInfo"][0]["MessageId"].asString(), c.id);
    }
    // The service root answers without a session.
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/"))).status, 200);
    // The session's own DELETE ends it.
    EXPECT_EQ(svc.liveSessions(), 1u);
    // The location is still the full https URL, so this also shows that a request target in
    // absolute form reaches the right resource.
    EXPECT_EQ(parse(svc.handle(request("DELETE", location, t))).status, 200);
    EXPECT_EQ(svc.liveSessions(), 0u);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Kav/Settings", t))).status, 401);
}

TEST_F(ServiceTest, SessionsAccountsAndExpiry)
{
    // Once an account is set, the password counts: the wrong one gets 401 and the right one opens
    // a session.
    svc.setAccount("admin", "secret");
    Reply r = parse(svc.handle(request("POST", "/redfish/v1/SessionService/Sessions", "",
                                       R"({"UserName":"admin","Password":"wrong"})")));
    EXPECT_EQ(r.status, 401);
    r = parse(svc.handle(request("POST", "/redfish/v1/SessionService/Sessions", "",
                                 R"({"UserName":"admin","Password":"secret"})")));
    ASSERT_EQ(r.status, 201);
    const std::string t = r.header("X-Auth-Token");
    // One session, not two: the refused login left none behind.
    EXPECT_EQ(svc.liveSessions(), 1u);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1", t))).status, 200);
    // Ends the sessions from the service side, so the client still holds a token that has stopped
    // working.
    svc.expireSessions();
    EXPECT_EQ(svc.liveSessions(), 0u);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1", t))).status, 401);
    svc.setAuthRequired(false);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1"))).status, 200);
}

// Checks that a packed body is stored and logged in its unpacked form, while the log entry still
// records that it arrived packed.
TEST_F(ServiceTest, GzipBodiesAreUnpackedAndLogged)
{
    svc.setAuthRequired(false);
    const std::string json = R"({"Big":")" + std::string(5000, 'x') + R"("})";
    // Packed data may contain zero bytes. It stays in std::string from here on, which carries its
    // length, so the joins below do not cut it short.
    const std::string packed = gzip(json);
    std::string text = "PUT /redfish/v1/Kav/Blob HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Type: "
                       "application/json\r\nContent-Length: "
        + std::to_string(packed.size()) + "\r\n\r\n" + packed;
    // A PUT to a path that does not exist yet creates the resource and answers 201; over an
    // existing one, as in the verb test, it answers 200.
    EXPECT_EQ(parse(svc.handle(text)).status, 201);
    EXPECT_EQ(svc.resource("/redfish/v1/Kav/Blob")["Big"].asString().size(), 5000u);
    const auto log = svc.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].gzipped);
    // The logged body is the original JSON text, not the bytes sent.
    EXPECT_EQ(log[0].body, json);
    EXPECT_EQ(log[0].method, "PUT");
    // The header was sent as "Content-Encoding", so the log's lookup ignores letter case.
    EXPECT_EQ(log[0].header("content-encoding"), "gzip");
    // A body that does not unpack is refused.
    text = "PUT /redfish/v1/Kav/Blob HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc";
    // The body is three bytes long and so is the declared length. The refusal therefore comes from
    // unpacking and not from the length check.
    EXPECT_EQ(parse(svc.handle(text)).status, 400);
}

TEST_F(ServiceTest, ScriptedFaults)
{
    svc.setAuthRequired(false);
    // No count is set, so the default applies: the fault answers one matching request and is then
    // used up.
    RedfishFault busy;
    busy.kind = RedfishFault::Status;
    busy.status = 503;
    busy.messageId = "Kav.2.4.0.Busy";
    busy.method = "GET";
    busy.pathPrefix = "/REDFISH/v1/managers";
    svc.addFault(busy);
    // Other methods and paths are not touched; the fault fires once.
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Systems"))).status, 200);
    // This matches the path prefix but not the method, so it must neither get the 503 nor use up
    // the fault, which the next GET still has to meet.
    EXPECT_EQ(parse(svc.handle(request("PATCH", "/redfish/v1/Managers/1", "", "{}"))).status, 200);
    Reply r = parse(svc.handle(request("GET", "/redfish/v1/Managers/1")));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["error"]["@Message.ExtendedInfo"][0]["MessageId"].asString(), "Kav.2.4.0.Busy");
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1"))).status, 200);

    // With neither method nor path set, the fault applies to these requests whatever they ask for,
    // and a count of -1 keeps it from running out until clearFaults(). Sessions are not required
    // here, so the 401 can come only from the fault.
    RedfishFault always;
    always.kind = RedfishFault::Unauthorized;
    always.count = -1;
    svc.addFault(always);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1"))).status, 401);
    svc.clearFaults();
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1"))).status, 200);

    // An exact fault: the collection itself, asked without a query, in any
    // letter case; its expanded read and its members still answer.
    svc.addTaskQueueItem(Json::Value(Json::objectValue));
    // The kind is left at its default, which answers with the given status.
    RedfishFault collection;
    collection.status = 404;
    collection.method = "GET";
    collection.pathPrefix = "/redfish/v1/updateService/updatetaskqueue/";
    // Without this the path would act as a prefix and also catch the expanded read and member 1
    // below.
    collection.exact = true;
    collection.count = -1;
    svc.addFault(collection);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/updateService/updatetaskqueue/"))).status, 404);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/UpdateService/UpdateTaskQueue"))).status, 404);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=."))).status, 200);
    // The item was added without an Id to a queue with no items, and it is found under number 1.
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/1"))).status, 200);
}

TEST_F(ServiceTest, ScriptedChangesFollowTheNthMatchingRequest)
{
    svc.setAuthRequired(false);
    svc.setAgentRegistered(true);
    Json::Value seed;
    Json::Reader().parse(R"({"InstallState": {"State": "Pending", "MessageID": "m"}, "Other": 1})", seed);
    svc.setResource(RedfishService::agentRecordPath("serversettings"), seed);
    // The same record that agentRecordPath() names, written as a request URI. The seed goes in
    // through one form and the requests use the other.
    const std::string path = "/redfish/v1/systems/1/norvserversettings/firmwaredriverbaselinesettings/";

    // Merged after the second GET of the record (other methods and paths do
    // not count), by record name; objects merge, null removes.
    keloemu::RedfishChange change;
    change.method = "GET";
    change.pathPrefix = path;
    // Traced through the requests below: the PATCH and the GET of Systems do not count, the first
    // and second GET of the record both answer "Pending", and the merge happens after the second
    // answer, so the third GET is the first to show "Uninitialized".
    change.after = 2;
    change.target = "serversettings";
    Json::Reader().parse(R"({"InstallState": {"State": "Uninitialized"}, "Other": null})", change.document);
    svc.addChange(change);
    // A resource removed after the next request of any kind.
    keloemu::RedfishChange removal;
    removal.kind = keloemu::RedfishChange::Remove;
    // A change may act on a resource other than the one requested: requests under Systems take
    // Managers/1 away, and the GET of it below answers 404.
    removal.target = "/redfish/v1/Managers/1";
    removal.pathPrefix = "/redfish/v1/Systems";
    svc.addChange(removal);

    EXPECT_EQ(parse(svc.handle(request("PATCH", path, "", "{\"X\": 1}"))).status, 200);
    EXPECT_EQ(parse(svc.handle(request("GET", path))).json()["InstallState"]["State"].asString(), "Pending");
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Systems"))).status, 200);
    EXPECT_EQ(parse(svc.handle(request("GET", "/redfish/v1/Managers/1"))).status, 404);
    EXPECT_EQ(parse(svc.handle(request("GET", path))).json()["InstallState"]["State"].asString(), "Pending");
    const Json::Value changed = parse(svc.handle(request("GET", path))).json();
    EXPECT_EQ(changed["InstallState"]["State"].asString(), "Uninitialized");
    // MessageID was not in the change document, so it is kept from the seed, as is X from the
    // PATCH. Only "Other", given as null, disappears.
    EXPECT_EQ(changed["InstallState"]["MessageID"].asString(), "m");
    EXPECT_FALSE(changed.isMember("Other"));
    EXPECT_EQ(changed["X"].asInt(), 1);

    // The same from a state document; a change of an absent resource makes it.
    Json::Value section;
    // The entry of unknown kind must not keep the valid one before it from being loaded.
    Json::Reader().parse(R"({"changes": [{"kind": "merge", "method": "PATCH", "after": 1,
                                          "target": "/redfish/v1/New", "document": {"V": 2}},
                                         {"kind": "bogus"}]})", section);
    svc.applySeed(section);
    EXPECT_EQ(parse(svc.handle(request("PATCH", path, "", "{}"))).status, 200);
    EXPECT_EQ(svc.resource("/redfish/v1/new")["V"].asInt(), 2);
    svc.addChange(change);
    svc.clearChanges();
    for (int i = 0; i < 3; ++i)
        svc.handle(request("GET", path));
    EXPECT_EQ(svc.resource(path)["InstallState"]["State"].asString(), "Uninitialized");
}

// Runs the same PATCH in both modes, on an agent record and on an ordinary resource, to show that
// the setting governs both.
TEST_F(ServiceTest, PatchMergesOrReplacesNestedObjects)
{
    svc.setAuthRequired(false);
    svc.setAgentRegistered(true);
    const std::string agentPath = RedfishService::agentRecordPath("serversettings");
    const std::string otherPath = "/redfish/v1/Other";
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "merge");
        Json::Value seed;
        Json::Reader().parse(R"({"InstallState": {"State": "Pending", "MessageID": "m"}, "Top": 1})", seed);
        // Both resources are seeded anew in each pass, since the previous pass has already changed
        // them.
        svc.setResource(agentPath, seed);
        svc.setResource(otherPath, seed);
        svc.setPatchReplacesObjects(replace);
        for (const std::string& path : {agentPath, otherPath}) {
            EXPECT_EQ(parse(svc.handle(request("PATCH", path, "", R"({"InstallState": {"State": "Staged"}})"))).status,
                      200);
            const Json::Value held = svc.resource(path);
            EXPECT_EQ(held["InstallState"]["State"].asString(), "Staged");
            // MessageID is absent from the patch, so merging keeps it and replacing drops it.
            EXPECT_EQ(held["InstallState"].isMember("MessageID"), !replace) << path;
            // Even in replace mode only the nested object named in the patch is swapped; its
            // siblings at the top level stay.
            EXPECT_EQ(held["Top"].asInt(), 1);
        }
    }
    Json::Value section;
    Json::Reader().parse(R"({"patchReplacesObjects": false})", section);
    // The loop ended with replacing switched on, so the merge seen below proves that the document
    // turned it off.
    svc.applySeed(section);
    Json::Value seed;
    Json::Reader().parse(R"({"InstallState": {"State": "Pending", "MessageID": "m"}})", seed);
    svc.setResource(otherPath, seed);
    svc.handle(request("PATCH", otherPath, "", R"({"InstallState": {"State": "Staged"}})"));
    EXPECT_TRUE(svc.resource(otherPath)["InstallState"].isMember("MessageID"));
}

TEST_F(ServiceTest, SeedsFromFilesDirectoriesAndTheStateDocument)
{
    kavtest::TempRoot root;
    // Two file shapes are accepted: a map from paths to resources, as here, and a single resource
    // that names its own path in "@odata.id", as in b.json.
    ASSERT_TRUE(root.writeFile("/seed/a.json", R"({"/redfish/v1/A": {"V": 1}})"));
    ASSERT_TRUE(root.writeFile("/seed/b.json", R"({"@odata.id": "/redfish/v1/B/", "V": 2})"));
    // Loading this as JSON would fail, so the successful directory load shows that it is skipped.
    ASSERT_TRUE(root.writeFile("/seed/ignored.txt", "not json"));
    ASSERT_TRUE(root.writeFile("/bad.json", "{nope"));
    std::string error;
    EXPECT_TRUE(svc.loadFile(root.path("/seed").toStdString(), &error)) << error;
    EXPECT_EQ(svc.resource("/redfish/v1/a")["V"].asInt(), 1);
    EXPECT_EQ(svc.resource("/redfish/v1/b")["V"].asInt(), 2);
    EXPECT_FALSE(svc.loadFile(root.path("/bad.json").toStdString(), &error));
    // The message names the file, so that one bad seed among several can be found.
    EXPECT_NE(error.find("bad.json"), std::string::npos);
    EXPECT_FALSE(svc.loadFile(root.path("/missing.json").toStdString(), &error));

    Json::Value section;
    Json::Reader().parse(R"({"resources": {"/redfish/v1/C": {"V": 3}}, "accounts": {"u": "p"},
                             "pathOnlySessionLocation": true})", section);
    svc.applySeed(section);
    EXPECT_EQ(svc.resource("/redfish/v1/C")["V"].asInt(), 3);
    Reply r = parse(svc.handle(request("POST", "/redfish/v1/SessionService/Sessions", "", R"({"UserName":"u","Password":"p"})")));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Location").rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
}

TEST_F(ServiceTest, QueueItemsAndRepositoryEntriesExpandInline)
{
    svc.setAuthRequired(false);
    Json::Value section;
    // The second queue item and the second repository entry have no Id, so the service has to name
    // them. The test takes the queue item's address from the listing and does not assume a number.
    ASSERT_TRUE(Json::Reader().parse(R"({
      "updateTaskQueue": [{"Id": "7", "State": "Pending", "UpdatableBy": "RuntimeAgent",
                           "Component": "/redfish/v1/UpdateService/ComponentRepository/c1/"},
                          {"State": "Complete", "UpdatableBy": ["Bmc"]}],
      "componentRepository": [{"Id": "c1", "Filename": "fw.bin", "Configuration": {"Mode": "full"}},
                              {"Filename": "drv.bin", "Configuration": "eyJ9"}]})", section));
    svc.applySeed(section);

    // Plain reads list references with the count; "$expand=." puts each
    // member resource inline, members naming nothing stay as they are.
    Reply r = parse(svc.handle(request("GET", "/redfish/v1/updateService/updatetaskqueue/")));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["Members@odata.count"].asInt(), 2);
    // In a plain read a member is a bare reference, with "@odata.id" as its only field.
    EXPECT_EQ(r.json()["Members"][0].getMemberNames(), std::vector<std::string>{"@odata.id"});
    EXPECT_EQ(RedfishService::normalizePath(r.json()["Members"][0]["@odata.id"].asString()),
              "/redfish/v1/updateservice/updatetaskqueue/7");
    const std::string second = r.json()["Members"][1]["@odata.id"].asString();
    EXPECT_EQ(svc.resource(second)["State"].asString(), "Complete");

    r = parse(svc.handle(request("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.")));
    ASSERT_EQ(r.status, 200);
    Json::Value v = r.json();
    EXPECT_EQ(v["Members@odata.count"].asInt(), 2);
    EXPECT_EQ(v["Members"][0]["State"].asString(), "Pending");
    EXPECT_EQ(v["Members"][0]["UpdatableBy"].asString(), "RuntimeAgent");
    EXPECT_EQ(v["Members"][0]["Component"].asString(), "/redfish/v1/UpdateService/ComponentRepository/c1/");
    EXPECT_EQ(v["Members"][1]["UpdatableBy"][0].asString(), "Bmc");
    EXPECT_EQ(v["Members"][1]["@odata.id"].asString(), second);

    r = parse(svc.handle(request("GET", "/redfish/v1/UpdateService/ComponentRepository/?$expand=.")));
    ASSERT_EQ(r.status, 200);
    v = r.json();
    EXPECT_EQ(v["Members@odata.count"].asInt(), 2);
    EXPECT_EQ(v["Members"][0]["Filename"].asString(), "fw.bin");
    // A configuration given as an object is served as the Base64 of its compact JSON text: 15
    // bytes become 20 characters, without padding. One given as a string, as in the next check,
    // passes through unchanged.
    EXPECT_EQ(v["Members"][0]["Configuration"].asString(), "eyJNb2RlIjoiZnVsbCJ9");   // {"Mode":"full"}
    EXPECT_EQ(v["Members"][1]["Configuration"].asString(), "eyJ9");

    // Members seeded inline and members whose resource is gone.
    ASSERT_TRUE(svc.loadText(R"({"/redfish/v1/Kav/Inline": {"Members": [{"State": "InProgress"},
                                 {"@odata.id": "/redfish/v1/Kav/Gone/"}]}})"));
    v = parse(svc.handle(request("GET", "/redfish/v1/Kav/Inline?$expand=."))).json();
    EXPECT_EQ(v["Members"][0]["State"].asString(), "InProgress");
    EXPECT_EQ(v["Members"][1]["@odata.id"].asString(), "/redfish/v1/Kav/Gone/");
    // The seed had no count, so the service works it out from the list, and a member whose
    // resource is gone still counts.
    EXPECT_EQ(v["Members@odata.count"].asInt(), 2);

    // Items added later join the queue; a taken Id gets the next number.
    const std::string added = svc.addTaskQueueItem(svc.resource("/redfish/v1/UpdateService/UpdateTaskQueue/7"));
    EXPECT_NE(RedfishService::normalizePath(added), "/redfish/v1/updateservice/updatetaskqueue/7");
    EXPECT_EQ(svc.resource(kavQueueUri)["Members@odata.count"].asInt(), 3);
    // The copied "@odata.id" pointed to item 7; the stored one must point to the item itself.
    EXPECT_EQ(svc.resource(added)["@odata.id"].asString(), added);
}

// The client over the channel, the emulator forwarding each request text to
// an independent Redfish HTTP server on the loopback address.
class UpstreamTest : public rftest::RedfishTest
{
protected:
    // gtest runs this even after a fatal assertion has left the test early, so the server process
    // does not outlive the test. It is stopped before the base fixture is taken down.
    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(2000);
        }
        rftest::RedfishTest::TearDown();
    }
    QProcess server;
};

TEST_F(UpstreamTest, ClientRunsAgainstAnUpstreamServer)
{
    std::string error;
    // Only loopback upstreams are accepted. The second case shows that a host name merely
    // beginning with "localhost" is refused as well.
    EXPECT_FALSE(service().setUpstream("192.0.2.1", 80, &error));
    EXPECT_FALSE(service().setUpstream("localhost.example", 80, &error));

    server.start("python3", {QString(KAV_SOURCE_DIR) + "/tests/redfish/data/upstream_redfish.py"});
    ASSERT_TRUE(server.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(server.waitForReadyRead(kavtest::kEventBoundMs));
    // The server prints its port as its first line of output. toInt() gives 0 for text that is not
    // a number, which the next check catches.
    const int port = QString::fromUtf8(server.readLine()).trimmed().toInt();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service().setUpstream("127.0.0.1", port, &error)) << error;

    {
        redfish::Client client("local:");
        ASSERT_EQ(client.Login("admin", "pw"), 0);
        // This token and the "Served" member below come from the upstream, which shows that the
        // requests were forwarded and not answered from the emulator's own tree.
        EXPECT_EQ(client.sessionToken(), "upstream-token-1");
        EXPECT_EQ(client.sessionLocation(), "/redfish/v1/SessionService/Sessions/1");
        redfish::Response r;
        ASSERT_EQ(client.Transaction("GET", "/redfish/v1/Managers/1", nullptr, nullptr, 0, &r), 0);
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(r.body, v)) << r.body;
        EXPECT_EQ(v["Served"].asString(), "upstream");
        EXPECT_EQ(v["Sessions"].asInt(), 1);
        // GetHeader gives an empty string here: the client must not be told of a transfer coding
        // on a body it receives as plain JSON.
        EXPECT_EQ(r.headers.GetHeader("Transfer-Encoding"), "");
        EXPECT_EQ(client.Logout(), 0);
    }
    // The upstream saw the DELETE of its session: a new login is session 1 again.
    redfish::Client again("local:");
    ASSERT_EQ(again.Login("admin", "pw"), 0);
    EXPECT_EQ(again.sessionToken(), "upstream-token-1");
    EXPECT_EQ(again.Logout(), 0);
    const auto lines = requestLines();
    // A lower bound, because the second client's login and logout are made before the list is
    // read. The first three entries belong to the first client.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "POST /redfish/v1/SessionService/Sessions/");
    EXPECT_EQ(lines[1], "GET /redfish/v1/Managers/1");
    EXPECT_EQ(lines[2], "DELETE /redfish/v1/SessionService/Sessions/1");
}

} // namespace
