#pragma once
// The emulated controller's Redfish service: an in-memory JSON resource tree
// answering HTTP/1.1 request text with HTTP/1.1 reply text. It is reached
// through the BLOB store's Redfish exchange (redfishExchange below), and can
// be driven directly as a pure function over request text (handle()).
//
//   GET     the resource; PATCH merges members into it; PUT replaces it;
//   POST    to a collection (a resource with "Members") creates a member and
//           answers 201 with its Location; POST to the sessions collection
//           logs in (X-Auth-Token and Location of the new session);
//   DELETE  removes the resource (and its entry in the parent collection).
// Paths match regardless of letter case, query and trailing "/". Outside
// the Production security state every request except the session POST and
// GET of the service root needs a live session's X-Auth-Token (unless auth
// is set otherwise). A virtual-media slot's PATCH inserts or ejects; the
// controller's clock answers at Managers/1/DateTime. gzip bodies are
// unpacked. Faults are scripted per method and path prefix.
//
// The agent's namespace ("/redfish/v1/systems/1/norvkav/" and the records
// below it) answers 404 until the agent is registered as a provider (a POST
// to "/redfish/v1/Providers/" or a seed); then its records, and the
// manager's server settings beside it, answer 204 (exists, no content) until
// written; PUT stores the body exactly as sent and, like PATCH,
// answers 200 with the record. Deleting the agent's provider entry makes
// the namespace answer 404 again. Registry and schema stores take gzip PUTs of JSON only.
//
// Upstream mode: each request text goes unchanged to a Redfish HTTP server
// on a loopback address and its reply comes back (de-chunked).
#include "emu_vmediahost.h"
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace keloemu {

class Emulator;

struct RedfishLogEntry
{
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;          // after gzip unpacking
    bool gzipped = false;      // the body came with Content-Encoding gzip
    int status = 0;            // what was answered (0: malformed/forwarded without status)
    std::string raw;           // the whole request text as received

    std::string header(const std::string& name) const;   // first value, "" when absent
};

struct RedfishFault
{
    enum Kind
    {
        Unauthorized,   // 401 with NoValidSession
        Status,         // `status` with an error body carrying `messageId`
        Malformed,      // reply text `variant` (see below)
        Redirect,       // 308 with Location `location`
        Slow,           // the real answer after `delayMs`
        Reply,          // `status` with `body` as given (a scripted reply)
    };
    Kind kind = Status;
    std::string method;       // "" any
    std::string pathPrefix;   // "" any; compared like paths (with a "?": as text, letter case ignored)
    bool exact = false;       // that path itself, asked without a query (not what lies below it)
    int count = 1;            // how many requests (-1: all until cleared)
    int skip = 0;             // matching requests answered normally first
    // Matches only once the controller has made this many sessions since it
    // started (a test's runs have all logged in before the fault).
    int afterSessions = 0;
    // When > 0: from its first match on, every matching request for this many
    // milliseconds (count is not used); then the fault is gone.
    int forMs = 0;
    std::chrono::steady_clock::time_point firstMatch {};
    bool matched = false;
    int status = 500;
    std::string messageId = "Base.1.0.InternalError";
    std::string body;
    std::string location;
    int delayMs = 0;
    // When > 0: once the fault has answered, every channel node refuses new
    // opens for this many milliseconds (see Emulator::takeNodesFor).
    int takesNodesMs = 0;
    // Malformed variants: "http10" (HTTP/1.0 status line), "status99",
    // "status1000", "noheaders" (status line then the empty line), "nocolon"
    // (a header line without ":"), "empty" (no bytes), "garbage".
    std::string variant = "garbage";
};

// A scripted change of the resources: once the `after`-th request matching
// method and path (as a fault matches) has been answered, `document` is
// merged into the resource at `target` (objects member by member, null
// removes; the resource is made when absent), or that resource is removed.
// It lets the controller's other clients (the manager) change a record
// between two of the agent's calls.
struct RedfishChange
{
    enum Kind
    {
        Merge,
        Remove,
    };
    Kind kind = Merge;
    std::string method;       // "" any
    std::string pathPrefix;   // "" any
    int after = 1;            // 1: the next matching request
    std::string target;       // a path, or an agent record name ("serversettings")
    Json::Value document;     // what Merge lays over the resource
};

class RedfishService
{
public:
    RedfishService();

    // Seeding: a JSON object whose members are paths and whose values are
    // resources, or a directory of such files (or of single resources
    // carrying "@odata.id"). The "redfish" section of the emulator's state
    // document: {"resources": {...}, "accounts": {"user": "password"},
    // "authRequired": bool, "pathOnlySessionLocation": bool,
    // "virtualMediaHost": {"effect": "automount"|"drive", "drive", "vendor", "model", "tree", "treeAt"},
    // "updateTaskQueue": [item, ...], "componentRepository": [entry, ...],
    // "faults": [{"kind": "unauthorized"|"status"|"malformed"|"redirect"|"slow"|"reply",
    // and the members of RedfishFault by name}], "changes": [{"kind": "merge"|"remove",
    // and the members of RedfishChange by name}], "patchReplacesObjects": bool,
    // "writesAnswerNoContent": bool}.
    bool loadFile(const std::string& path, std::string* error = nullptr);
    bool loadText(const std::string& json, std::string* error = nullptr);
    void applySeed(const Json::Value& section);

    // The agent's records by the names the tests use: "norvkav" (the own
    // record), "settings", "tasksettings", "systeminventory", and beside the
    // namespace "serversettings" (the manager's firmware-baseline settings),
    // "qxtasksettings" (the manager's task settings), "updatetaskqueue".
    // "" for another name.
    static std::string agentRecordPath(const std::string& name);
    // The "agent" section of a seed: {"registered": bool (default true),
    // "records": {name: record}, "noContent": [name, ...]}. A queue record
    // gets "Members@odata.count" from its members.
    void seedAgent(const Json::Value& section);
    // Drops the agent's provider entry, its namespace and the named records
    // (the queue becomes empty), then seeds the section; counts the reseeds
    // ("seeded" in agentRecords()).
    void reseedAgent(const Json::Value& section);
    bool agentRegistered() const;
    void setAgentRegistered(bool registered);
    // A record of the registered namespace (or the manager's server
    // settings) that was never written answers 204 (exists, no content);
    // with this set it answers 404 instead.
    void setAbsentRecordsNotFound(bool notFound);
    // The record answers 204 until it is written (PUT).
    void setRecordNoContent(const std::string& name, bool noContent);
    // The record as the controller holds it; null when absent.
    Json::Value agentRecord(const std::string& name) const;
    // {"registered": bool, "seeded": reseeds, "records": {name: record}} of
    // the names above.
    Json::Value agentRecords() const;
    // Rewrites this file with agentRecords() after every request that may
    // have changed something (anything but GET), whole (temporary + rename).
    void setRecordsFile(const std::string& path);

    // The controller's update task queue and component repository, seeded
    // resource by resource: each gets "@odata.id" below its collection's ("Id"
    // from the resource, else the next number) and a reference among the
    // collection's "Members" (the count follows; the repository collection is
    // made when missing). A repository entry's "Configuration" given as an
    // object is stored as the Base64 text of its JSON; every other member,
    // "Component" and "UpdatableBy" (a list or one string) included, is
    // stored as given. Returns the resource's URI. The seed's
    // "updateTaskQueue" and "componentRepository" lists do the same. The
    // component files themselves ("downloadcomp") are the repository's
    // files by "Filename" (emu_commands.h).
    std::string addTaskQueueItem(const Json::Value& item);
    std::string addRepositoryEntry(const Json::Value& entry);

    void setResource(const std::string& path, const Json::Value& resource);
    bool hasResource(const std::string& path) const;
    Json::Value resource(const std::string& path) const;   // null when absent
    void removeResource(const std::string& path);

    // Accounts accepted by the session POST; with none, any non-empty user.
    void setAccount(const std::string& user, const std::string& password);
    // Whether a request needs a session. Unless set, it follows the
    // controller's security state: Production (3) serves requests without a
    // token, higher states (and an unknown one) need a session. A request
    // that carries a token needs a live one either way.
    void setAuthRequired(bool required);
    void followSecurityState();
    void setSecurityState(int state);   // the emulator passes its own on each exchange
    // Answer the session POST with a path-only Location.
    void setPathOnlySessionLocation(bool pathOnly);
    // The host-side effect of a slot's insert and eject (emu_vmediahost.h),
    // laid out under the host root; the seed's "virtualMediaHost".
    void setVirtualMediaHost(const VirtualMediaHost& host);
    void setHostRoot(const std::string& root);   // the emulator passes its own on each exchange

    size_t liveSessions() const;
    std::vector<std::string> sessionTokens() const;
    void expireSessions();   // every token stops working; count goes to 0

    void addFault(const RedfishFault& fault);
    void clearFaults();
    // The node time of the last fault that takes the nodes, once; 0 for none.
    int takePendingNodesTaken();
    void addChange(const RedfishChange& change);
    void clearChanges();
    // How a PATCH treats an object member that the resource already holds
    // as an object: merged member by member (the default) or replaced whole.
    void setPatchReplacesObjects(bool replace);
    // A successful PATCH, PUT, POST or DELETE (not the session login) is
    // answered 204 without a body, as some services do; the write itself is
    // done as usual. A collection POST keeps its Location header.
    void setWritesAnswerNoContent(bool noContent);

    std::vector<RedfishLogEntry> log() const;
    void clearLog();
    // Also append one JSON line per request (password values masked) here.
    void setLogFile(const std::string& path);

    // The controller clock behind "/redfish/v1/Managers/1/DateTime/": the
    // host's clock shifted by `shiftSeconds`, shown at `offsetMinutes` from
    // UTC ("Z" for 0); unavailable answers 503. The seed's "dateTime":
    // {"shiftSeconds", "offsetMinutes", "unavailable"}.
    void setClock(long long shiftSeconds, int offsetMinutes);
    // A clock standing at this instant (until the next setClock); the seed's
    // "dateTime": {"atEpochSeconds", "offsetMinutes"}.
    void setClockAt(long long epochSeconds, int offsetMinutes);
    void setClockUnavailable(bool unavailable);
    static std::string dateTimeText(long long epochSeconds, int offsetMinutes);

    // Forward to a loopback Redfish server ("" or port 0 switches it off).
    bool setUpstream(const std::string& host, int port, std::string* error = nullptr);

    // The service: request text in, reply bytes out.
    std::string handle(const std::string& request);

    // Normalised form used for matching: lower case, no query, no trailing "/".
    static std::string normalizePath(const std::string& path);

private:
    struct Session
    {
        std::string id;
        std::string token;
        std::string path;
        std::string user;
    };
    struct Parsed;

    std::string answer(Parsed& req, int* status);
    std::string forward(const std::string& request, int* status);
    bool takeFault(const std::string& method, const std::string& path, const std::string& uri, RedfishFault* out);
    void applyChangesLocked(const std::string& method, const std::string& key, const std::string& uri);
    bool authorised(const Parsed& req) const;
    std::string login(Parsed& req, int* status);
    std::string collectionPost(const std::string& key, Parsed& req, const Json::Value& body, int* status);
    // Stores body as a new member of collection c (at key); its path.
    std::string insertMemberLocked(Json::Value& c, const std::string& key, const Json::Value& body);
    std::string addCollectionMemberLocked(const char* collection, const Json::Value& resource);
    // The collection with each member that names a resource replaced by it.
    Json::Value expandedLocked(const Json::Value& collection) const;
    std::string dateTime(int* status) const;
    std::string agentAnswer(const std::string& method, Parsed& req, const Json::Value& body, int* status);
    bool registeredLocked() const;
    void addAgentProviderLocked(const Json::Value& description, int* status, std::string* reply);
    void dropAgentNamespaceLocked();
    void unregisterLocked();
    bool listsAgentLocked(const std::string& key) const;
    Json::Value agentRecordsLocked() const;
    void writeRecordsFileLocked() const;
    void writeLogLine(const RedfishLogEntry& entry);

    mutable std::mutex m_mutex;
    std::map<std::string, Json::Value> m_tree;   // by normalised path
    std::map<std::string, std::string> m_accounts;
    std::vector<Session> m_sessions;
    int m_sessionsMade = 0;
    std::vector<RedfishFault> m_faults;
    int m_pendingNodesTakenMs = 0;
    std::vector<RedfishChange> m_changes;
    bool m_patchReplaces = false;
    bool m_writesNoContent = false;
    std::vector<RedfishLogEntry> m_log;
    std::string m_logFile;
    std::string m_recordsFile;
    std::vector<std::string> m_noContent;   // normalised agent paths answering 204
    int m_reseeds = 0;
    bool m_absentNotFound = false;
    bool m_registered = false;   // set by the provider POST, cleared by deleting that entry
    int m_authSetting = -1;    // -1 follow the security state, 0 open, 1 required
    int m_securityState = 0;   // 0 unknown
    long long m_clockShift = 0;
    int m_clockOffsetMinutes = 0;
    bool m_clockUnavailable = false;
    bool m_clockStopped = false;   // m_clockShift then holds the instant
    bool m_pathOnlyLocation = false;
    VirtualMediaHost m_vmHost;
    std::string m_hostRoot;
    std::string m_upstreamHost;
    int m_upstreamPort = 0;
    uint64_t m_nextSession = 1;
    uint64_t m_nextMember = 1;
};

// Reply text of one status with a Redfish error body naming `messageId`.
std::string redfishErrorReply(int status, const std::string& messageId);

} // namespace keloemu
