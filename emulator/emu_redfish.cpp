#include "emu_redfish.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "emu_plugins.h"
#include "kelo_emulator.h"

namespace keloemu {

namespace {

const char* const kSessionsPath = "/redfish/v1/SessionService/Sessions";
const char* const kDateTimePath = "/redfish/v1/Managers/1/DateTime";
const char* const kProvidersPath = "/redfish/v1/Providers";
const char* const kAgentRoot = "/redfish/v1/systems/1/norvkav";
const char* const kServerSettingsRoot = "/redfish/v1/systems/1/norvserversettings";
const char* const kTaskQueuePath = "/redfish/v1/updateService/updatetaskqueue";
// Where seeded items and repository entries live.
const char* const kTaskQueueItems = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char* const kRepositoryPath = "/redfish/v1/UpdateService/ComponentRepository";
// The provider type that the controller gives the agent's namespace.
const char* const kAgentProviderType = "#KAV.v2_4_0.KAV";

struct NamedRecord
{
    const char* name;
    const char* path;
};
const NamedRecord kNamedRecords[] = {
    {"norvkav", "/redfish/v1/systems/1/norvkav/"},
    {"settings", "/redfish/v1/systems/1/norvkav/settings/"},
    {"tasksettings", "/redfish/v1/systems/1/norvkav/tasksettings/"},
    {"systeminventory", "/redfish/v1/systems/1/norvkav/systeminventory/"},
    {"serversettings", "/redfish/v1/systems/1/norvserversettings/firmwaredriverbaselinesettings/"},
    {"qxtasksettings", "/redfish/v1/systems/1/norvserversettings/tasksettings/"},
    {"updatetaskqueue", "/redfish/v1/updateService/updatetaskqueue/"},
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(const std::string& a, const std::string& b)
{
    return lower(a) == lower(b);
}

bool endsWithI(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool under(const std::string& key, const char* root)
{
    const std::string r = RedfishService::normalizePath(root);
    return key == r || (key.size() > r.size() && key.compare(0, r.size(), r) == 0 && key[r.size()] == '/');
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

bool parseJson(const std::string& text, Json::Value* out, std::string* error)
{
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), out, &err)) {
        if (error)
            *error = err;
        return false;
    }
    return true;
}

std::string reply(int status, const std::string& body, const std::vector<std::pair<std::string, std::string>>& extra = {},
                  const char* contentType = "application/json")
{
    std::ostringstream o;
    o << "HTTP/1.1 " << status << " " << reason(status) << "\r\n";
    o << "OData-Version: 4.0\r\n";
    for (const auto& h : extra)
        o << h.first << ": " << h.second << "\r\n";
    if (!body.empty())
        o << "Content-Type: " << contentType << "\r\n";
    o << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    return o.str();
}

// A header's value in reply text ("" when absent).
std::string headerOf(const std::string& replyText, const std::string& name)
{
    const size_t end = replyText.find("\r\n\r\n");
    size_t at = replyText.find("\r\n");
    while (at != std::string::npos && at < end) {
        const size_t next = replyText.find("\r\n", at + 2);
        const std::string line = replyText.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && iequals(line.substr(0, colon), name))
            return trim(line.substr(colon + 1));
        at = next;
    }
    return std::string();
}

std::string randomHex(size_t bytes)
{
    static thread_local std::mt19937_64 rng(std::random_device{}());
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned v = static_cast<unsigned>(rng() & 0xFF);
        s += hex[v >> 4];
        s += hex[v & 15];
    }
    return s;
}

bool gunzip(const std::string& in, std::string* out)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    out->clear();
    char buf[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return false;
        }
        out->append(buf, sizeof buf - z.avail_out);
        if (out->size() > 64u * 1024 * 1024) {
            inflateEnd(&z);
            return false;
        }
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Members of `patch` into `target`, objects recursively unless `replace`;
// null removes.
void mergeInto(Json::Value& target, const Json::Value& patch, bool replace = false)
{
    for (const std::string& name : patch.getMemberNames()) {
        const Json::Value& v = patch[name];
        if (v.isNull())
            target.removeMember(name);
        else if (!replace && v.isObject() && target.isMember(name) && target[name].isObject())
            mergeInto(target[name], v);
        else
            target[name] = v;
    }
}

std::string parentOf(const std::string& key)
{
    const size_t slash = key.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : key.substr(0, slash);
}

Json::Value maskSecrets(const Json::Value& v)
{
    if (v.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string& n : v.getMemberNames()) {
            const std::string l = lower(n);
            if (l.find("password") != std::string::npos || l.find("token") != std::string::npos)
                out[n] = "********";
            else
                out[n] = maskSecrets(v[n]);
        }
        return out;
    }
    if (v.isString()) {
        // "scheme://user:password@host" keeps its scheme and host only.
        std::string s = v.asString();
        const size_t scheme = s.find("://");
        const size_t at = scheme == std::string::npos ? std::string::npos : s.find('@', scheme + 3);
        const size_t slash = scheme == std::string::npos ? std::string::npos : s.find('/', scheme + 3);
        if (at != std::string::npos && (slash == std::string::npos || at < slash))
            s.replace(scheme + 3, at - scheme - 3, "********");
        return s;
    }
    if (v.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& e : v)
            out.append(maskSecrets(e));
        return out;
    }
    return v;
}

bool isLoopback(const std::string& host, sockaddr_storage* addr, socklen_t* len, int port)
{
    memset(addr, 0, sizeof *addr);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *v4;
        return true;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(addr);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *v6;
        return true;
    }
    return false;
}

// "$expand=." in the query: the members inline.
bool expandsMembers(const std::string& uri)
{
    const size_t q = uri.find('?');
    if (q == std::string::npos)
        return false;
    std::string query = uri.substr(q + 1);
    const size_t hash = query.find('#');
    if (hash != std::string::npos)
        query.erase(hash);
    std::istringstream parts(query);
    std::string part;
    while (std::getline(parts, part, '&'))
        if (part == "$expand=." || iequals(part, "%24expand=."))
            return true;
    return false;
}

// Base64 of a text (a seeded entry's "Configuration" object).
std::string base64(const std::string& in)
{
    static const char* const table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8)
            | static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A repository entry as stored: a "Configuration" object as Base64 text.
Json::Value repositoryEntry(Json::Value entry)
{
    if (entry.isObject() && entry.isMember("Configuration") && entry["Configuration"].isObject())
        entry["Configuration"] = base64(compact(entry["Configuration"]));
    return entry;
}

} // namespace

std::string RedfishLogEntry::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (iequals(h.first, name))
            return h.second;
    return std::string();
}

std::string redfishErrorReply(int status, const std::string& messageId)
{
    Json::Value info(Json::objectValue);
    info["MessageId"] = messageId;
    Json::Value err(Json::objectValue);
    err["code"] = messageId;
    err["message"] = "See @Message.ExtendedInfo for more information.";
    err["@Message.ExtendedInfo"].append(info);
    Json::Value body(Json::objectValue);
    body["error"] = err;
    return reply(status, compact(body));
}

struct RedfishService::Parsed
{
    std::string method;
    std::string uri;
    std::string key;   // normalised path
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzipped = false;

    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (iequals(h.first, name))
                return h.second;
        return std::string();
    }
};

RedfishService::RedfishService()
{
    auto put = [this](const std::string& path, const Json::Value& v) { m_tree[normalizePath(path)] = v; };
    Json::Value root(Json::objectValue);
    root["@odata.id"] = "/redfish/v1/";
    root["@odata.type"] = "#ServiceRoot.v1_5_0.ServiceRoot";
    root["Id"] = "RootService";
    root["RedfishVersion"] = "1.6.0";
    root["SessionService"]["@odata.id"] = "/redfish/v1/SessionService/";
    root["Managers"]["@odata.id"] = "/redfish/v1/Managers/";
    root["Systems"]["@odata.id"] = "/redfish/v1/Systems/";
    put("/redfish/v1", root);
    Json::Value ss(Json::objectValue);
    ss["@odata.id"] = "/redfish/v1/SessionService/";
    ss["Id"] = "SessionService";
    ss["Sessions"]["@odata.id"] = "/redfish/v1/SessionService/Sessions/";
    put("/redfish/v1/SessionService", ss);
    auto collection = [&](const std::string& path) {
        Json::Value c(Json::objectValue);
        c["@odata.id"] = path + "/";
        c["Members"] = Json::Value(Json::arrayValue);
        c["Members@odata.count"] = 0;
        put(path, c);
    };
    collection(kSessionsPath);
    collection("/redfish/v1/Systems");
    collection(kProvidersPath);
    collection(kTaskQueuePath);
    Json::Value managers(Json::objectValue);
    managers["@odata.id"] = "/redfish/v1/Managers/";
    managers["Members"].append(Json::Value(Json::objectValue));
    managers["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1/";
    managers["Members@odata.count"] = 1;
    put("/redfish/v1/Managers", managers);
    Json::Value mgr(Json::objectValue);
    mgr["@odata.id"] = "/redfish/v1/Managers/1/";
    mgr["Id"] = "1";
    mgr["FirmwareVersion"] = "Kelo 5 version 2.30";
    mgr["VirtualMedia"]["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/";
    mgr["DateTime"]["@odata.id"] = "/redfish/v1/Managers/1/DateTime/";
    put("/redfish/v1/Managers/1", mgr);
    // Two virtual-media slots, empty; seeds may replace them.
    Json::Value vm(Json::objectValue);
    vm["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/";
    const char* const slots[][3] = {{"1", "Floppy", "USBStick"}, {"2", "CD", "DVD"}};
    for (const auto& sl : slots) {
        Json::Value slot(Json::objectValue);
        const std::string path = std::string("/redfish/v1/Managers/1/VirtualMedia/") + sl[0] + "/";
        slot["@odata.id"] = path;
        slot["Id"] = sl[0];
        slot["MediaTypes"].append(sl[1]);
        slot["MediaTypes"].append(sl[2]);
        slot["Image"] = Json::Value();
        slot["Inserted"] = false;
        put(path, slot);
        Json::Value member(Json::objectValue);
        member["@odata.id"] = path;
        vm["Members"].append(member);
    }
    vm["Members@odata.count"] = 2;
    put("/redfish/v1/Managers/1/VirtualMedia", vm);
}

std::string RedfishService::normalizePath(const std::string& path)
{
    std::string p = path;
    const size_t q = p.find_first_of("?#");
    if (q != std::string::npos)
        p.erase(q);
    // An absolute URL matches by its path.
    const size_t scheme = p.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = p.find('/', scheme + 3);
        p = slash == std::string::npos ? std::string("/") : p.substr(slash);
    }
    std::string out;
    for (char c : p) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out.empty())
        out = "/";
    return out;
}

bool RedfishService::loadText(const std::string& json, std::string* error)
{
    Json::Value v;
    if (!parseJson(json, &v, error))
        return false;
    if (!v.isObject()) {
        if (error)
            *error = "a Redfish seed must be a JSON object";
        return false;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    if (v.isMember("@odata.id") && v["@odata.id"].isString()) {
        m_tree[normalizePath(v["@odata.id"].asString())] = v;
        return true;
    }
    for (const std::string& path : v.getMemberNames()) {
        Json::Value r = v[path];
        if (r.isObject() && !r.isMember("@odata.id"))
            r["@odata.id"] = path;
        m_tree[normalizePath(path)] = r;
    }
    return true;
}

bool RedfishService::loadFile(const std::string& path, std::string* error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (!d) {
            if (error)
                *error = "cannot read " + path;
            return false;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            if (!loadFile(path + "/" + n, error))
                return false;
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    std::string err;
    if (!loadText(ss.str(), &err)) {
        if (error)
            *error = path + ": " + err;
        return false;
    }
    return true;
}

void RedfishService::applySeed(const Json::Value& section)
{
    if (!section.isObject())
        return;
    if (section["resources"].isObject())
        loadText(compact(section["resources"]));
    if (section["agent"].isObject())
        seedAgent(section["agent"]);
    std::lock_guard<std::mutex> g(m_mutex);
    if (section["accounts"].isObject())
        for (const std::string& u : section["accounts"].getMemberNames())
            m_accounts[u] = section["accounts"][u].asString();
    if (section.isMember("authRequired"))
        m_authSetting = section["authRequired"].asBool() ? 1 : 0;
    if (section["dateTime"].isObject()) {
        const Json::Value& c = section["dateTime"];
        m_clockStopped = c.isMember("atEpochSeconds");
        m_clockShift = m_clockStopped ? c["atEpochSeconds"].asInt64() : c.get("shiftSeconds", 0).asInt64();
        m_clockOffsetMinutes = c.get("offsetMinutes", 0).asInt();
        m_clockUnavailable = c.get("unavailable", false).asBool();
    }
    if (section.isMember("absentRecordsNotFound"))
        m_absentNotFound = section["absentRecordsNotFound"].asBool();
    if (section.isMember("pathOnlySessionLocation"))
        m_pathOnlyLocation = section["pathOnlySessionLocation"].asBool();
    if (section.isMember("virtualMediaHost"))
        m_vmHost = VirtualMediaHost::fromJson(section["virtualMediaHost"]);
    for (const Json::Value& item : section["updateTaskQueue"])
        addCollectionMemberLocked(kTaskQueueItems, item);
    for (const Json::Value& entry : section["componentRepository"])
        addCollectionMemberLocked(kRepositoryPath, repositoryEntry(entry));
    for (const Json::Value& f : section["faults"]) {
        static const std::pair<const char*, RedfishFault::Kind> kinds[] = {
            {"unauthorized", RedfishFault::Unauthorized}, {"status", RedfishFault::Status},
            {"malformed", RedfishFault::Malformed},       {"redirect", RedfishFault::Redirect},
            {"slow", RedfishFault::Slow},                 {"reply", RedfishFault::Reply},
        };
        RedfishFault fault;
        const std::string kind = f.get("kind", "status").asString();
        bool known = false;
        for (const auto& k : kinds)
            if (kind == k.first) {
                fault.kind = k.second;
                known = true;
            }
        if (!known)
            continue;
        fault.method = f.get("method", "").asString();
        fault.pathPrefix = f.get("pathPrefix", "").asString();
        fault.exact = f.get("exact", false).asBool();
        fault.count = f.get("count", 1).asInt();
        fault.skip = f.get("skip", 0).asInt();
        fault.afterSessions = f.get("afterSessions", 0).asInt();
        fault.forMs = f.get("forMs", 0).asInt();
        fault.status = f.get("status", fault.status).asInt();
        fault.messageId = f.get("messageId", fault.messageId).asString();
        fault.body = f.get("body", "").asString();
        fault.location = f.get("location", "").asString();
        fault.delayMs = f.get("delayMs", 0).asInt();
        fault.takesNodesMs = f.get("takesNodesMs", 0).asInt();
        fault.variant = f.get("variant", fault.variant).asString();
        m_faults.push_back(fault);
    }
    for (const Json::Value& c : section["changes"]) {
        RedfishChange change;
        const std::string kind = c.get("kind", "merge").asString();
        if (kind != "merge" && kind != "remove")
            continue;
        change.kind = kind == "merge" ? RedfishChange::Merge : RedfishChange::Remove;
        change.method = c.get("method", "").asString();
        change.pathPrefix = c.get("pathPrefix", "").asString();
        change.after = c.get("after", 1).asInt();
        change.target = c.get("target", "").asString();
        change.document = c["document"];
        m_changes.push_back(change);
    }
    if (section.isMember("patchReplacesObjects"))
        m_patchReplaces = section["patchReplacesObjects"].asBool();
    if (section.isMember("writesAnswerNoContent"))
        m_writesNoContent = section["writesAnswerNoContent"].asBool();
}

void RedfishService::setVirtualMediaHost(const VirtualMediaHost& host)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_vmHost = host;
}

void RedfishService::setHostRoot(const std::string& root)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_hostRoot = root;
}

std::string RedfishService::addCollectionMemberLocked(const char* collection, const Json::Value& resource)
{
    if (!resource.isObject())
        return std::string();
    Json::Value& c = m_tree[normalizePath(collection)];
    if (!c.isObject() || !c["Members"].isArray()) {
        c = Json::Value(Json::objectValue);
        c["@odata.id"] = std::string(collection) + "/";
        c["Members"] = Json::Value(Json::arrayValue);
    }
    return insertMemberLocked(c, normalizePath(collection), resource);
}

std::string RedfishService::addTaskQueueItem(const Json::Value& item)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return addCollectionMemberLocked(kTaskQueueItems, item);
}

std::string RedfishService::addRepositoryEntry(const Json::Value& entry)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return addCollectionMemberLocked(kRepositoryPath, repositoryEntry(entry));
}

Json::Value RedfishService::expandedLocked(const Json::Value& collection) const
{
    Json::Value out = collection;
    Json::Value members(Json::arrayValue);
    for (const Json::Value& member : collection["Members"]) {
        const auto found = member.isObject() && member["@odata.id"].isString()
            ? m_tree.find(normalizePath(member["@odata.id"].asString()))
            : m_tree.end();
        members.append(found == m_tree.end() ? member : found->second);
    }
    out["Members"] = members;
    out["Members@odata.count"] = members.size();
    return out;
}

void RedfishService::setResource(const std::string& path, const Json::Value& resource)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_tree[normalizePath(path)] = resource;
}

bool RedfishService::hasResource(const std::string& path) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_tree.count(normalizePath(path)) != 0;
}

Json::Value RedfishService::resource(const std::string& path) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_tree.find(normalizePath(path));
    return it == m_tree.end() ? Json::Value() : it->second;
}

void RedfishService::removeResource(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_tree.erase(normalizePath(path));
}

void RedfishService::setAccount(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_accounts[user] = password;
}

void RedfishService::setAuthRequired(bool required)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_authSetting = required ? 1 : 0;
}

void RedfishService::followSecurityState()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_authSetting = -1;
}

void RedfishService::setSecurityState(int state)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_securityState = state;
}

void RedfishService::setClock(long long shiftSeconds, int offsetMinutes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_clockShift = shiftSeconds;
    m_clockOffsetMinutes = offsetMinutes;
    m_clockStopped = false;
}

void RedfishService::setClockAt(long long epochSeconds, int offsetMinutes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_clockShift = epochSeconds;
    m_clockOffsetMinutes = offsetMinutes;
    m_clockStopped = true;
}

void RedfishService::setClockUnavailable(bool unavailable)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_clockUnavailable = unavailable;
}

std::string RedfishService::dateTimeText(long long epochSeconds, int offsetMinutes)
{
    const time_t local = static_cast<time_t>(epochSeconds + static_cast<long long>(offsetMinutes) * 60);
    struct tm t;
    gmtime_r(&local, &t);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    std::string out = text;
    if (offsetMinutes == 0)
        return out + "Z";
    const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char zone[8];
    snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', (a / 60) % 100, a % 60);
    return out + zone;
}

std::string RedfishService::dateTime(int* status) const
{
    if (m_clockUnavailable) {
        *status = 503;
        return redfishErrorReply(503, "Base.1.0.ServiceTemporarilyUnavailable");
    }
    const long long now = m_clockStopped ? m_clockShift : static_cast<long long>(time(nullptr)) + m_clockShift;
    Json::Value r(Json::objectValue);
    r["@odata.id"] = "/redfish/v1/Managers/1/DateTime/";
    r["Id"] = "DateTime";
    r["DateTime"] = dateTimeText(now, m_clockOffsetMinutes);
    r["DateTimeLocalOffset"] = dateTimeText(0, m_clockOffsetMinutes).substr(19);
    if (r["DateTimeLocalOffset"].asString() == "Z")
        r["DateTimeLocalOffset"] = "+00:00";
    *status = 200;
    return reply(200, compact(r));
}

void RedfishService::setPathOnlySessionLocation(bool pathOnly)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_pathOnlyLocation = pathOnly;
}

size_t RedfishService::liveSessions() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_sessions.size();
}

std::vector<std::string> RedfishService::sessionTokens() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> t;
    for (const Session& s : m_sessions)
        t.push_back(s.token);
    return t;
}

void RedfishService::expireSessions()
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (const Session& s : m_sessions)
        m_tree.erase(normalizePath(s.path));
    m_sessions.clear();
    Json::Value& c = m_tree[normalizePath(kSessionsPath)];
    c["Members"] = Json::Value(Json::arrayValue);
    c["Members@odata.count"] = 0;
}

void RedfishService::addFault(const RedfishFault& fault)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_faults.push_back(fault);
}

void RedfishService::clearFaults()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_faults.clear();
}

int RedfishService::takePendingNodesTaken()
{
    std::lock_guard<std::mutex> g(m_mutex);
    const int ms = m_pendingNodesTakenMs;
    m_pendingNodesTakenMs = 0;
    return ms;
}

void RedfishService::addChange(const RedfishChange& change)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_changes.push_back(change);
}

void RedfishService::clearChanges()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_changes.clear();
}

void RedfishService::setWritesAnswerNoContent(bool noContent)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_writesNoContent = noContent;
}

void RedfishService::setPatchReplacesObjects(bool replace)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_patchReplaces = replace;
}

std::vector<RedfishLogEntry> RedfishService::log() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_log;
}

void RedfishService::clearLog()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_log.clear();
}

void RedfishService::setLogFile(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_logFile = path;
}

bool RedfishService::setUpstream(const std::string& host, int port, std::string* error)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (host.empty() || port == 0) {
        m_upstreamHost.clear();
        m_upstreamPort = 0;
        return true;
    }
    sockaddr_storage addr;
    socklen_t len = 0;
    if (port < 0 || port > 65535 || !isLoopback(host, &addr, &len, port)) {
        if (error)
            *error = "the upstream must be a loopback address and port";
        return false;
    }
    m_upstreamHost = host;
    m_upstreamPort = port;
    return true;
}

namespace {

// Whether a request matches a scripted method and path prefix.
bool requestMatches(const std::string& wantMethod, const std::string& pathPrefix, const std::string& method,
                    const std::string& key, const std::string& uri, bool exact = false)
{
    if (!wantMethod.empty() && !iequals(wantMethod, method))
        return false;
    // A collection alone, not its expanded read nor its members.
    if (exact)
        return uri.find_first_of("?#") == std::string::npos && key == RedfishService::normalizePath(pathPrefix);
    if (pathPrefix.find('?') != std::string::npos) // a prefix with a query matches the request's own text
        return lower(uri).compare(0, pathPrefix.size(), lower(pathPrefix)) == 0;
    if (pathPrefix.empty())
        return true;
    const std::string prefix = RedfishService::normalizePath(pathPrefix);
    return key.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

void RedfishService::applyChangesLocked(const std::string& method, const std::string& key, const std::string& uri)
{
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        if (!requestMatches(it->method, it->pathPrefix, method, key, uri) || --it->after > 0) {
            ++it;
            continue;
        }
        const std::string named = agentRecordPath(it->target);
        const std::string target = normalizePath(named.empty() ? it->target : named);
        if (it->kind == RedfishChange::Remove) {
            m_tree.erase(target);
        } else {
            Json::Value& resource = m_tree[target];
            if (!resource.isObject())
                resource = Json::Value(Json::objectValue);
            mergeInto(resource, it->document);
        }
        it = m_changes.erase(it);
    }
}

bool RedfishService::takeFault(const std::string& method, const std::string& key, const std::string& uri,
                               RedfishFault* out)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!requestMatches(it->method, it->pathPrefix, method, key, uri, it->exact))
            continue;
        if (m_sessionsMade < it->afterSessions)
            continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        if (it->forMs > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!it->matched) {
                it->matched = true;
                it->firstMatch = now;
            } else if (now - it->firstMatch > std::chrono::milliseconds(it->forMs)) {
                m_faults.erase(it);
                return takeFault(method, key, uri, out);
            }
            *out = *it;
            return true;
        }
        *out = *it;
        if (it->count > 0 && --it->count == 0)
            m_faults.erase(it);
        return true;
    }
    return false;
}

bool RedfishService::authorised(const Parsed& req) const
{
    if (m_authSetting == 0)
        return true;
    const std::string token = req.header("X-Auth-Token");
    if (token.empty())
        return m_authSetting == -1 && m_securityState == 3;
    for (const Session& s : m_sessions)
        if (s.token == token)
            return true;
    return false;
}

void RedfishService::writeLogLine(const RedfishLogEntry& e)
{
    if (m_logFile.empty())
        return;
    Json::Value line(Json::objectValue);
    line["method"] = e.method;
    line["uri"] = e.uri;
    line["status"] = e.status;
    line["gzip"] = e.gzipped;
    for (const auto& h : e.headers)
        line["headers"].append(h.first + ": " + (iequals(h.first, "X-Auth-Token") ? "********" : h.second));
    Json::Value body;
    if (!e.body.empty() && parseJson(e.body, &body, nullptr))
        line["body"] = maskSecrets(body);
    else
        line["bodyLength"] = static_cast<Json::UInt64>(e.body.size());
    std::ofstream(m_logFile, std::ios::app) << compact(line) << "\n";
}

std::string RedfishService::handle(const std::string& text)
{
    RedfishLogEntry entry;
    Parsed req;
    // Request line and headers.
    const size_t headEnd = text.find("\r\n\r\n");
    bool malformed = headEnd == std::string::npos;
    if (!malformed) {
        std::istringstream head(text.substr(0, headEnd));
        std::string line;
        std::getline(head, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream rl(line);
        std::string version, rest;
        rl >> req.method >> req.uri >> version;
        std::getline(rl, rest);
        malformed = req.method.empty() || req.uri.empty() || version != "HTTP/1.1" || !trim(rest).empty();
        while (!malformed && std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                malformed = true;
                break;
            }
            req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        req.body = text.substr(headEnd + 4);
        const std::string cl = req.header("Content-Length");
        if (!malformed && !cl.empty()) {
            char* end = nullptr;
            const unsigned long n = strtoul(cl.c_str(), &end, 10);
            if (*end || n > req.body.size())
                malformed = true;
            else
                req.body.resize(n);
        }
    }
    entry.method = req.method;
    entry.uri = req.uri;
    entry.headers = req.headers;
    entry.raw = text;

    std::string upstreamHost;
    int upstreamPort = 0;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        upstreamHost = m_upstreamHost;
        upstreamPort = m_upstreamPort;
    }
    if (!malformed && iequals(req.header("Content-Encoding"), "gzip")) {
        std::string plain;
        entry.gzipped = true;
        req.gzipped = true;
        if (!gunzip(req.body, &plain))
            malformed = true;
        else
            req.body = plain;
    }
    entry.body = req.body;

    std::string out;
    int status = 0;
    if (upstreamPort) {
        out = forward(text, &status);
    } else if (malformed) {
        out = redfishErrorReply(400, "Base.1.0.MalformedJSON");
        status = 400;
    } else {
        req.key = normalizePath(req.uri);
        RedfishFault fault;
        bool haveFault;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            haveFault = takeFault(req.method, req.key, req.uri, &fault);
        }
        if (haveFault && fault.kind == RedfishFault::Slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
            haveFault = false;
        }
        if (!haveFault) {
            std::lock_guard<std::mutex> g(m_mutex);
            out = answer(req, &status);
            // The write is done; only the answer is the bare success.
            const std::string verb = lower(req.method);
            const bool write = verb == "post" || verb == "patch" || verb == "put" || verb == "delete";
            if (m_writesNoContent && write && (status == 200 || status == 201)
                && req.key != normalizePath(kSessionsPath)) {
                std::vector<std::pair<std::string, std::string>> kept;
                const std::string location = headerOf(out, "Location");
                if (!location.empty())
                    kept.emplace_back("Location", location);
                status = 204;
                out = reply(204, std::string(), kept);
            }
        } else {
            if (fault.takesNodesMs > 0) {
                std::lock_guard<std::mutex> g(m_mutex);
                m_pendingNodesTakenMs = fault.takesNodesMs;
            }
            switch (fault.kind) {
            case RedfishFault::Unauthorized:
                status = 401;
                out = redfishErrorReply(401, "Base.1.0.NoValidSession");
                break;
            case RedfishFault::Status:
                status = fault.status;
                out = redfishErrorReply(fault.status, fault.messageId);
                break;
            case RedfishFault::Reply:
                status = fault.status;
                out = reply(fault.status, fault.body);
                break;
            case RedfishFault::Redirect:
                status = 308;
                out = reply(308, std::string(), {{"Location", fault.location}});
                break;
            case RedfishFault::Malformed:
                if (fault.variant == "http10")
                    out = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
                else if (fault.variant == "status99")
                    out = "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n";
                else if (fault.variant == "status1000")
                    out = "HTTP/1.1 1000 Odd\r\nContent-Length: 0\r\n\r\n";
                else if (fault.variant == "noheaders")
                    out = "HTTP/1.1 200 OK\r\n\r\n{}";
                else if (fault.variant == "nocolon")
                    out = "HTTP/1.1 200 OK\r\nContent-Type application/json\r\n\r\n{}";
                else if (fault.variant == "empty")
                    out.clear();
                else
                    out = "\x01\x02 not http at all";
                break;
            case RedfishFault::Slow:
                break;
            }
        }
    }
    entry.status = status;
    std::lock_guard<std::mutex> g(m_mutex);
    if (!upstreamPort && !malformed)
        applyChangesLocked(req.method, req.key, req.uri);
    m_log.push_back(entry);
    writeLogLine(entry);
    if (!iequals(req.method, "get"))
        writeRecordsFileLocked();
    return out;
}

std::string RedfishService::login(Parsed& req, int* status)
{
    Json::Value body;
    if (!parseJson(req.body, &body, nullptr) || !body.isObject() || !body["UserName"].isString()
        || !body["Password"].isString()) {
        *status = 400;
        return redfishErrorReply(400, "Base.1.0.MalformedJSON");
    }
    const std::string user = body["UserName"].asString();
    const std::string password = body["Password"].asString();
    bool ok = !user.empty();
    if (ok && !m_accounts.empty()) {
        auto it = m_accounts.find(user);
        ok = it != m_accounts.end() && it->second == password;
    }
    if (!ok) {
        *status = 401;
        return redfishErrorReply(401, "Base.1.0.NoValidSession");
    }
    Session s;
    s.id = std::to_string(m_nextSession++) + randomHex(4);
    s.token = randomHex(16);
    s.path = std::string(kSessionsPath) + "/" + s.id;
    s.user = user;
    Json::Value r(Json::objectValue);
    r["@odata.id"] = s.path;
    r["Id"] = s.id;
    r["UserName"] = user;
    m_tree[normalizePath(s.path)] = r;
    Json::Value& c = m_tree[normalizePath(kSessionsPath)];
    Json::Value member(Json::objectValue);
    member["@odata.id"] = s.path;
    c["Members"].append(member);
    c["Members@odata.count"] = c["Members"].size();
    m_sessions.push_back(s);
    ++m_sessionsMade;
    *status = 201;
    const std::string location = m_pathOnlyLocation ? s.path : "https://127.0.0.1" + s.path;
    return reply(201, compact(r), {{"X-Auth-Token", s.token}, {"Location", location}});
}

std::string RedfishService::collectionPost(const std::string& key, Parsed&, const Json::Value& body, int* status)
{
    Json::Value& c = m_tree[key];
    const std::string path = insertMemberLocked(c, key, body);
    *status = 201;
    return reply(201, compact(m_tree[normalizePath(path)]), {{"Location", path}});
}

std::string RedfishService::insertMemberLocked(Json::Value& c, const std::string& key, const Json::Value& body)
{
    std::string base = c.get("@odata.id", key).asString();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string id = body.isMember("Id") && body["Id"].isString() ? body["Id"].asString()
                                                                   : std::to_string(m_nextMember++);
    while (m_tree.count(normalizePath(base + "/" + id)))
        id = std::to_string(m_nextMember++);
    const std::string path = base + "/" + id;
    Json::Value r = body;
    r["@odata.id"] = path;
    r["Id"] = id;
    m_tree[normalizePath(path)] = r;
    Json::Value member(Json::objectValue);
    member["@odata.id"] = path;
    c["Members"].append(member);
    c["Members@odata.count"] = c["Members"].size();
    return path;
}

std::string RedfishService::answer(Parsed& req, int* status)
{
    const std::string method = lower(req.method);
    const std::string sessionsKey = normalizePath(kSessionsPath);
    if (method == "post" && req.key == sessionsKey)
        return login(req, status);
    const bool open = method == "get" && req.key == "/redfish/v1";
    if (!open && !authorised(req)) {
        *status = 401;
        return redfishErrorReply(401, "Base.1.0.NoValidSession");
    }
    if (method == "get" && req.key == normalizePath(kDateTimePath) && !m_tree.count(req.key))
        return dateTime(status);
    auto it = m_tree.find(req.key);
    Json::Value body;
    const bool needsBody = method == "post" || method == "patch" || method == "put";
    if (needsBody && (!parseJson(req.body, &body, nullptr) || !body.isObject())) {
        *status = 400;
        return redfishErrorReply(400, "Base.1.0.MalformedJSON");
    }
    const bool store = req.key.compare(0, 24, "/redfish/v1/registrystore") == 0
        || req.key.compare(0, 22, "/redfish/v1/schemastore") == 0;
    if (store && method == "put" && !req.gzipped) {
        *status = 415;
        return redfishErrorReply(415, "Base.1.0.UnsupportedMediaType");
    }
    if (under(req.key, kAgentRoot))
        return agentAnswer(method, req, body, status);
    // The manager's records exist without content beside a registered agent
    // until the manager writes them.
    if (method == "get" && it == m_tree.end() && !m_absentNotFound && registeredLocked()
        && (req.key == normalizePath(kNamedRecords[4].path) || req.key == normalizePath(kNamedRecords[5].path))) {
        *status = 204;
        return reply(204, std::string());
    }
    if (method == "post" && req.key == normalizePath(kProvidersPath)) {
        std::string out;
        addAgentProviderLocked(body, status, &out);
        return out;
    }
    if (method == "get") {
        if (it == m_tree.end()) {
            *status = 404;
            return redfishErrorReply(404, "Base.1.0.ResourceMissingAtURI");
        }
        *status = 200;
        if (expandsMembers(req.uri) && it->second["Members"].isArray())
            return reply(200, compact(expandedLocked(it->second)));
        return reply(200, compact(it->second));
    }
    if (method == "patch") {
        if (it == m_tree.end()) {
            *status = 404;
            return redfishErrorReply(404, "Base.1.0.ResourceMissingAtURI");
        }
        body.removeMember("@odata.id");
        // A virtual-media slot: an image inserts the medium, null ejects it.
        const bool slot = it->second.isMember("MediaTypes") && body.isMember("Image");
        const bool insert = slot && body["Image"].isString();
        const bool wasInserted = it->second.get("Inserted", false).asBool();
        mergeInto(it->second, body, m_patchReplaces);
        if (req.key == normalizePath(kTaskQueuePath) && it->second["Members"].isArray())
            it->second["Members@odata.count"] = it->second["Members"].size();
        if (slot) {
            it->second["Inserted"] = insert;
            it->second["Image"] = insert ? body["Image"] : Json::Value();
            if (insert != wasInserted)
                applyVirtualMediaHost(m_vmHost, m_hostRoot, it->second.get("Id", "").asString(), insert);
        }
        *status = 200;
        return reply(200, compact(it->second));
    }
    if (method == "put") {
        const bool existed = it != m_tree.end();
        const std::string id = existed ? it->second.get("@odata.id", req.uri).asString() : req.uri;
        // The manager's records are kept exactly as written.
        if (!under(req.key, kServerSettingsRoot))
            body["@odata.id"] = id;
        if (req.key == normalizePath(kTaskQueuePath) && body["Members"].isArray())
            body["Members@odata.count"] = body["Members"].size();
        m_tree[req.key] = body;
        *status = existed ? 200 : 201;
        return reply(*status, compact(body));
    }
    if (method == "post") {
        if (it != m_tree.end() && it->second.isMember("Members"))
            return collectionPost(req.key, req, body, status);
        if (req.key.find("/actions/") != std::string::npos) {
            *status = 200;
            Json::Value ok(Json::objectValue);
            ok["@Message.ExtendedInfo"].append(Json::Value(Json::objectValue));
            ok["@Message.ExtendedInfo"][0]["MessageId"] = "Base.1.0.Success";
            return reply(200, compact(ok));
        }
        *status = it == m_tree.end() ? 404 : 405;
        return redfishErrorReply(*status, *status == 404 ? "Base.1.0.ResourceMissingAtURI"
                                                          : "Base.1.0.ActionNotSupported");
    }
    if (method == "delete") {
        if (it == m_tree.end()) {
            *status = 404;
            return redfishErrorReply(404, "Base.1.0.ResourceMissingAtURI");
        }
        // The agent's provider entry gone, its namespace answers 404.
        if (parentOf(req.key) == normalizePath(kProvidersPath) && listsAgentLocked(req.key))
            m_registered = false;
        m_tree.erase(it);
        m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                        [&](const Session& s) { return normalizePath(s.path) == req.key; }),
                         m_sessions.end());
        auto parent = m_tree.find(parentOf(req.key));
        if (parent != m_tree.end() && parent->second["Members"].isArray()) {
            Json::Value kept(Json::arrayValue);
            for (const Json::Value& m : parent->second["Members"])
                if (normalizePath(m.get("@odata.id", "").asString()) != req.key)
                    kept.append(m);
            parent->second["Members"] = kept;
            parent->second["Members@odata.count"] = kept.size();
        }

        *status = 200;
        Json::Value ok(Json::objectValue);
        ok["@Message.ExtendedInfo"].append(Json::Value(Json::objectValue));
        ok["@Message.ExtendedInfo"][0]["MessageId"] = "Base.1.0.Success";
        return reply(200, compact(ok));
    }
    *status = 405;
    return redfishErrorReply(405, "Base.1.0.ActionNotSupported");
}

std::string RedfishService::forward(const std::string& request, int* status)
{
    std::string host;
    int port;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        host = m_upstreamHost;
        port = m_upstreamPort;
    }
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!isLoopback(host, &addr, &len, port)) {
        *status = 502;
        return redfishErrorReply(502, "Base.1.0.InternalError");
    }
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (fd >= 0)
            close(fd);
        *status = 502;
        return redfishErrorReply(502, "Base.1.0.InternalError");
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // Read until the reply is whole: headers, then Content-Length bytes, the
    // chunks up to the last one, or everything up to the close.
    std::string in;
    char buf[8192];
    size_t headEnd = std::string::npos;
    while (true) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos)
            headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            continue;
        const std::string head = lower(in.substr(0, headEnd + 2));
        const size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) {
            const size_t want = strtoul(head.c_str() + cl + 17, nullptr, 10);
            if (in.size() >= headEnd + 4 + want)
                break;
        } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
            if (in.find("\r\n0\r\n\r\n", headEnd) != std::string::npos)
                break;
        } else if (head.compare(0, 12, "http/1.1 204") == 0 || head.compare(0, 12, "http/1.1 304") == 0) {
            break;
        }
    }
    close(fd);
    if (headEnd == std::string::npos) {
        *status = 502;
        return redfishErrorReply(502, "Base.1.0.InternalError");
    }
    *status = atoi(in.c_str() + 9);
    std::string head = in.substr(0, headEnd + 2);
    std::string body = in.substr(headEnd + 4);
    if (lower(head).find("transfer-encoding: chunked") == std::string::npos)
        return in;
    // The client reads no chunks: pass the body whole with its length.
    std::string plain;
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos)
            break;
        const size_t n = strtoul(body.c_str() + pos, nullptr, 16);
        if (n == 0)
            break;
        plain.append(body, eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    std::string rebuilt;
    std::istringstream hs(head);
    std::string line;
    while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || lower(line).compare(0, 18, "transfer-encoding:") == 0)
            continue;
        rebuilt += line + "\r\n";
    }
    rebuilt += "Content-Length: " + std::to_string(plain.size()) + "\r\n\r\n" + plain;
    return rebuilt;
}

// --- the agent's namespace ---------------------------------------------------

namespace {

// PATCH of an agent record: objects merge (unless `replace`), every other
// value (null too) replaces the member.
void mergeRecord(Json::Value& target, const Json::Value& patch, bool replace)
{
    for (const std::string& name : patch.getMemberNames()) {
        const Json::Value& v = patch[name];
        if (!replace && v.isObject() && target.isMember(name) && target[name].isObject())
            mergeRecord(target[name], v, false);
        else
            target[name] = v;
    }
}

} // namespace

std::string RedfishService::agentRecordPath(const std::string& name)
{
    for (const NamedRecord& r : kNamedRecords)
        if (name == r.name)
            return r.path;
    return std::string();
}

bool RedfishService::registeredLocked() const
{
    return m_registered;
}

bool RedfishService::listsAgentLocked(const std::string& key) const
{
    auto entry = m_tree.find(key);
    if (entry == m_tree.end() || !entry->second["Resources"].isArray())
        return false;
    for (const Json::Value& resource : entry->second["Resources"])
        if (resource["href"].isString() && endsWithI(resource["href"].asString(), "/norvkav/"))
            return true;
    return false;
}

void RedfishService::addAgentProviderLocked(const Json::Value& description, int* status, std::string* out)
{
    Json::Value body = description.isObject() ? description : Json::Value(Json::objectValue);
    Json::Value resources(Json::arrayValue);
    Json::Value own(Json::objectValue);
    own["href"] = std::string(kAgentRoot) + "/";
    own["Type"] = kAgentProviderType;
    resources.append(own);
    Json::Value serverSettings(Json::objectValue);
    serverSettings["href"] = std::string(kServerSettingsRoot) + "/";
    resources.append(serverSettings);
    body["Resources"] = resources;
    Parsed unused;
    *out = collectionPost(normalizePath(kProvidersPath), unused, body, status);
    m_registered = true;
}

void RedfishService::dropAgentNamespaceLocked()
{
    for (auto it = m_tree.begin(); it != m_tree.end();)
        it = under(it->first, kAgentRoot) ? m_tree.erase(it) : std::next(it);
    m_noContent.clear();
}

std::string RedfishService::agentAnswer(const std::string& method, Parsed& req, const Json::Value& body, int* status)
{
    auto it = m_tree.find(req.key);
    const auto empty = std::find(m_noContent.begin(), m_noContent.end(), req.key);
    // A record of the registered namespace that was never written exists
    // without content (unless absent records are set to answer 404).
    bool known = false;
    for (int i = 0; i < 4; ++i)
        known = known || req.key == normalizePath(kNamedRecords[i].path);
    const bool noContent = empty != m_noContent.end() || (it == m_tree.end() && known && !m_absentNotFound);
    const bool present = it != m_tree.end() && !noContent;
    if (!registeredLocked() || (method == "patch" && !present) || (method == "get" && !present && !noContent)) {
        *status = 404;
        return redfishErrorReply(404, "Base.1.0.ResourceMissingAtURI");
    }
    if (method == "get") {
        *status = noContent ? 204 : 200;
        return noContent ? reply(204, std::string()) : reply(200, compact(it->second));
    }
    if (method == "put") {
        if (empty != m_noContent.end())
            m_noContent.erase(empty);
        m_tree[req.key] = body;
        *status = 200;
        return reply(200, compact(body));
    }
    if (method == "patch") {
        mergeRecord(it->second, body, m_patchReplaces);
        *status = 200;
        return reply(200, compact(it->second));
    }
    *status = 405;
    return redfishErrorReply(405, "Base.1.0.ActionNotSupported");
}

void RedfishService::seedAgent(const Json::Value& section)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (section.get("registered", true).asBool() && !registeredLocked()) {
        Json::Value description(Json::objectValue);
        description["Name"] = "KAV";
        int status = 0;
        std::string out;
        addAgentProviderLocked(description, &status, &out);
    }
    const Json::Value& records = section["records"];
    if (records.isObject()) {
        for (const std::string& name : records.getMemberNames()) {
            const std::string path = agentRecordPath(name);
            if (path.empty())
                continue;
            Json::Value record = records[name];
            if (name == "updatetaskqueue" && record["Members"].isArray())
                record["Members@odata.count"] = record["Members"].size();
            m_tree[normalizePath(path)] = record;
        }
    }
    if (section["noContent"].isArray())
        for (const Json::Value& name : section["noContent"])
            m_noContent.push_back(normalizePath(agentRecordPath(name.asString())));
}

bool RedfishService::agentRegistered() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return registeredLocked();
}

void RedfishService::unregisterLocked()
{
    Json::Value& providers = m_tree[normalizePath(kProvidersPath)];
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& member : providers["Members"]) {
        const std::string key = normalizePath(member.get("@odata.id", "").asString());
        if (listsAgentLocked(key))
            m_tree.erase(key);
        else
            kept.append(member);
    }
    providers["Members"] = kept;
    providers["Members@odata.count"] = kept.size();
    m_registered = false;
}

void RedfishService::setAgentRegistered(bool registered)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (registered == registeredLocked())
        return;
    if (!registered) {
        unregisterLocked();
        return;
    }
    Json::Value description(Json::objectValue);
    description["Name"] = "KAV";
    int status = 0;
    std::string out;
    addAgentProviderLocked(description, &status, &out);
}

void RedfishService::reseedAgent(const Json::Value& section)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        unregisterLocked();
        dropAgentNamespaceLocked();
        for (const NamedRecord& r : kNamedRecords)
            m_tree.erase(normalizePath(r.path));
        Json::Value queue(Json::objectValue);
        queue["@odata.id"] = kNamedRecords[6].path;
        queue["Members"] = Json::Value(Json::arrayValue);
        queue["Members@odata.count"] = 0;
        m_tree[normalizePath(kTaskQueuePath)] = queue;
    }
    seedAgent(section);
    // Counted once the records are in: a reader that sees the count raised
    // (the records file, rewritten meanwhile by any request) sees the seed.
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_reseeds;
    writeRecordsFileLocked();
}

void RedfishService::setAbsentRecordsNotFound(bool notFound)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_absentNotFound = notFound;
}

void RedfishService::setRecordNoContent(const std::string& name, bool noContent)
{
    std::lock_guard<std::mutex> g(m_mutex);
    const std::string key = normalizePath(agentRecordPath(name));
    m_noContent.erase(std::remove(m_noContent.begin(), m_noContent.end(), key), m_noContent.end());
    if (noContent)
        m_noContent.push_back(key);
}

Json::Value RedfishService::agentRecord(const std::string& name) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const std::string path = agentRecordPath(name);
    auto it = path.empty() ? m_tree.end() : m_tree.find(normalizePath(path));
    return it == m_tree.end() ? Json::Value() : it->second;
}

Json::Value RedfishService::agentRecordsLocked() const
{
    Json::Value out(Json::objectValue);
    out["registered"] = registeredLocked();
    out["seeded"] = m_reseeds;
    out["records"] = Json::Value(Json::objectValue);
    for (const NamedRecord& r : kNamedRecords) {
        auto it = m_tree.find(normalizePath(r.path));
        if (it != m_tree.end())
            out["records"][r.name] = it->second;
    }
    return out;
}

Json::Value RedfishService::agentRecords() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return agentRecordsLocked();
}

void RedfishService::setRecordsFile(const std::string& path)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_recordsFile = path;
    writeRecordsFileLocked();
}

void RedfishService::writeRecordsFileLocked() const
{
    if (m_recordsFile.empty())
        return;
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    const std::string tmp = m_recordsFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << Json::writeString(b, agentRecordsLocked()) << "\n";
        if (!out)
            return;
    }
    std::rename(tmp.c_str(), m_recordsFile.c_str());
}

// --- the emulator's side -----------------------------------------------------

RedfishService& redfishService(Emulator& emu)
{
    return *emu.state<RedfishService>("redfish");
}

std::string redfishExchange(Emulator& emu, const std::string& requestText)
{
    RedfishService& service = redfishService(emu);
    service.setSecurityState(emu.info().securityState);
    service.setHostRoot(emu.hostRoot());
    std::string reply = service.handle(requestText);
    // Before the reply leaves: the client that reads it finds the nodes taken.
    if (const int ms = service.takePendingNodesTaken())
        emu.takeNodesFor(ms);
    return reply;
}

} // namespace keloemu

namespace keloemu {

void installRedfishService(Emulator& emu)
{
    // The channel probe of a Redfish client: a 24-byte reply with status 0
    // (a secured channel's probe is answered by the security layer itself).
    emu.registerCommand(0x0124, [](Context&, const Request&, Reply& rep) {
        rep.resize(24);
        rep.put32(8, 0);
    });
}

} // namespace keloemu
