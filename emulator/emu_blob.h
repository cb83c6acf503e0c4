#pragma once
// The emulated controller's BLOB store: namespaces of named BLOBs with
// headers and ETags, served through the BLOB command (create, write, get-info,
// read, delete, finalize, Redfish exchange) and the older listing command,
// with scriptable statuses and reply distortions per sub-command.
//
// Controller statuses it answers (the host maps 100 -> 1, 101 -> 6 and
// 201.. -> status - 200):
//   100 no such BLOB, 101 busy, 202 unknown namespace, 217 the BLOB exists
//   (if-none-match), 222 bad request (empty key, field out of range, hole in
//   a write), 227 too large, 228 namespace full, 230 finalized (read-only),
//   412 ETag mismatch (if-match).
//
// The Redfish exchange hands the whole request text to the store's Redfish
// hand-off and carries the reply text back: inline when it has at most 3820
// bytes, otherwise in the response BLOB the host named. The default services
// plug the emulator's Redfish service in (setRedfishHandOff with
// redfishExchange); setFixedRedfishReply (or "redfishReply" in the state
// document) unplugs it and answers that one fixed HTTP reply instead, as the
// store does when nothing is plugged in.
//
// State document section "blob":
//   {"namespaces": ["tmp", "logs"],
//    "blobs": {"tmp": {"key1": {"text": "...", "etag": "..."},
//                      "key2": {"base64": "..."}}},
//    "limits": {"maxKeysPerNamespace": 256, "maxBlobBytes": 67108864,
//               "listPageNames": 64, "listTrailingSlash": false},
//    "redfishReply": "HTTP/1.1 200 OK\r\n..."}
#include <json/value.h>

#include "kelo_emulator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace keloemu {

namespace blobstatus {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 100;
constexpr uint32_t kBusy = 101;
constexpr uint32_t kBadNamespace = 202;
constexpr uint32_t kExists = 217;
constexpr uint32_t kBadRequest = 222;
constexpr uint32_t kTooLarge = 227;
constexpr uint32_t kNoSpace = 228;
constexpr uint32_t kReadOnly = 230;
constexpr uint32_t kETagMismatch = 412;
// Listing only: more names follow.
constexpr uint32_t kListMore = 1;
} // namespace blobstatus

struct BlobHeader
{
    uint32_t attributes = 2;
    std::string contentType = "application/json";
    std::string contentEncoding = "identity";
    std::string eTag = "00000000";
    std::string creator = "libnorvsrv";
    std::string annotation = "none";
};

struct BlobEntry
{
    BlobHeader header;
    std::vector<uint8_t> data;
    bool finalized = false;
};

// The sub-commands, and the listing command as List.
enum class BlobOp { Create = 1, Write = 2, GetInfo = 3, Read = 4, Delete = 5, Finalize = 6, Redfish = 7, List = 8 };

// Applies to the next matching requests: answers `status` instead of serving
// them, or (status 0) serves them and then distorts the reply.
struct BlobScript
{
    BlobOp op = BlobOp::Read;
    uint32_t status = 0;
    std::string key;          // only requests naming this key ("" any)
    int skip = 0;             // matching requests passed over first
    int count = 1;            // how many requests it applies to (-1: all)
    // Served replies: the value announced instead of the true one (-1: none):
    // GetInfo's data length, Read's byte count, the Redfish inline length,
    // the listing's advance.
    int64_t claim = -1;
};

struct BlobRequestRecord
{
    BlobOp op;
    std::string nameSpace;
    std::string key;
    uint32_t offset = 0;       // Write, Read, List
    uint32_t length = 0;       // Write, Read, Redfish inline
    std::string ifMatch;       // Write, Read, Delete, Finalize
    std::string ifNoneMatch;   // Create
    uint32_t mode = 0;         // Redfish: 0 inline, 1 request BLOB
    uint32_t status = 0;       // what was answered
};

class BlobStore
{
public:
    struct Limits
    {
        size_t maxKeysPerNamespace = 256;
        size_t maxBlobBytes = 64u << 20;
        size_t listPageNames = 64;          // names per listing page (also bounded by the packet)
        bool listTrailingSlash = false;     // every name followed by "/" instead of "/" between names
    };
    using RedfishHandOff = std::function<std::string(Emulator& emu, const std::string& requestText)>;

    BlobStore();

    void setLimits(const Limits& limits);
    Limits limits() const;

    // "volatile" and "tmp" exist from the start.
    void addNamespace(const std::string& nameSpace);
    void removeNamespace(const std::string& nameSpace);
    bool hasNamespace(const std::string& nameSpace) const;

    void put(const std::string& nameSpace, const std::string& key, const std::vector<uint8_t>& data,
             const BlobHeader& header = BlobHeader());
    bool get(const std::string& nameSpace, const std::string& key, BlobEntry* out = nullptr) const;
    bool erase(const std::string& nameSpace, const std::string& key);
    std::vector<std::string> keys(const std::string& nameSpace) const;   // sorted

    void script(const BlobScript& script);
    void clearScripts();

    // The hand-off of the Redfish exchange (null: the fixed reply answers).
    void setRedfishHandOff(RedfishHandOff handOff);
    // Answers every exchange with this text from now on (unplugs the hand-off).
    void setFixedRedfishReply(const std::string& replyText);
    // Request texts handed off, in order.
    std::vector<std::string> redfishRequests() const;

    std::vector<BlobRequestRecord> requests() const;
    void clearRequests();

    void applySeed(const Json::Value& section);

    // The command handlers (on the emulator's thread).
    void serveBlob(Emulator& emu, const Request& req, Reply& rep);
    void serveListing(const Request& req, Reply& rep);

private:
    struct Namespace
    {
        std::map<std::string, BlobEntry> blobs;
    };
    // Takes the first script matching op and key; false when none.
    bool takeScript(BlobOp op, const std::string& key, BlobScript* out);
    std::string nextETag();
    void note(BlobRequestRecord rec);

    mutable std::mutex m_mutex;
    Limits m_limits;
    std::map<std::string, Namespace> m_spaces;
    std::vector<BlobScript> m_scripts;
    RedfishHandOff m_handOff;
    std::string m_fixedReply;
    std::vector<std::string> m_redfishRequests;
    std::vector<BlobRequestRecord> m_requests;
    uint32_t m_etagCounter = 0;
};

// The emulator's store (controller-wide, created at first use). The state
// document's "blob" section is applied at the first BLOB request.
BlobStore& blobStore(Emulator& emu);
// A fixed HTTP/1.1 reply: 200 with a small JSON body.
std::string defaultRedfishReply();

// Registers the BLOB and listing commands.
void installBlobStore(Emulator& emu);

} // namespace keloemu
