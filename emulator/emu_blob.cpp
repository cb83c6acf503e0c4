// The BLOB store of the emulated controller (see emu_blob.h).
#include "emu_blob.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emu_plugins.h"
#include "emu_protocol.h"

namespace keloemu {

using namespace proto;

namespace {

// BLOB command, from the protocol tables.
constexpr uint16_t kCmdBlob = 0x011C;
constexpr uint16_t kCmdLegacyBlob = 0x0108;
constexpr size_t kOffSub = 8;
constexpr size_t kOffId = 12;            // namespace 16, key 32
constexpr size_t kNsWidth = 16;
constexpr size_t kKeyWidth = 32;
// Where the ID ends: 12 + 16 + 32 = 60. The fields of each sub-command but Redfish start here.
constexpr size_t kOffFields = 60;
// The header's parts add up to this: attributes 4, content type 64, encoding 32, tag 64, creator
// 64, annotation 140.
constexpr size_t kHeaderWidth = 368;
// Directly behind a Create header: 60 + 368.
constexpr size_t kOffIfNoneMatch = 428;
constexpr size_t kTagWidth = 64;
// A Write starts with its 64-byte If-Match tag at 60, which puts the offset at 124.
constexpr size_t kOffWriteOffset = 124;
constexpr size_t kOffWriteLength = 128;
constexpr size_t kOffWriteNewETag = 132;
// Behind the new tag: 132 + 64.
constexpr size_t kOffWriteData = 196;
constexpr size_t kOffReadLength = 64;
constexpr size_t kOffReadIfMatch = 68;
constexpr size_t kOffRedfishMode = 12;
constexpr size_t kOffRedfishResponseId = 16;
// The response ID takes 16 + 32 bytes from 16 on, so the length follows at 64.
constexpr size_t kOffRedfishLength = 64;
constexpr size_t kOffRedfishData = 68;    // inline bytes, or the request BLOB's ID
constexpr uint32_t kMaxChunk = 3820;
constexpr size_t kStatusReply = 16;

// Listing command.
constexpr size_t kOffListNamespace = 16;  // 11 characters, zero at 27
constexpr size_t kOffListSlash = 28;
constexpr size_t kOffListOffset = 32;
constexpr size_t kOffListAdvance = 40;
constexpr size_t kOffListText = 44;

// A zero-terminated text inside its field; false when the field has no zero.
bool fieldText(const Request& req, size_t off, size_t width, std::string* out)
{
    // The whole field must lie inside the request, not just its text. On failure out keeps its old
    // content, so callers pass an empty string.
    if (off + width > req.length)
        return false;
    const char* p = reinterpret_cast<const char*>(req.data + off);
    const size_t n = strnlen(p, width);
    // A 16-byte namespace field thus holds at most 15 characters.
    if (n == width)
        return false;
    out->assign(p, n);
    return true;
}

// Text fields of a header, each cut at its last byte as a reader must.
std::string headerText(const uint8_t* p, size_t width)
{
    const char* c = reinterpret_cast<const char*>(p);
    // Unlike fieldText(), this shortens a full field and does not refuse it: 64 characters without
    // a zero give 63. The caller has to check that the field lies inside the request.
    return std::string(c, strnlen(c, width - 1));
}

void putText(Reply& rep, size_t off, size_t width, const std::string& text)
{
    // The terminating zero is not written here; it must already stand in the reply behind the
    // copied bytes.
    const size_t n = std::min(text.size(), width - 1);
    rep.putBytes(off, text.data(), n);
}

bool tagMatches(const std::string& tag, const BlobEntry& e)
{
    // An empty tag sets no condition and "*" accepts any tag; otherwise the comparison is exact.
    return tag.empty() || tag == "*" || tag == e.header.eTag;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWFu", T (19) and W
// (22) make 1238 in 12 bits; shifted right by 4 that is 77, the first byte, and 4 bits wait for
// the next character.
std::vector<uint8_t> base64Decode(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c);
        // Padding, line breaks and other foreign characters are skipped; leftover bits at the end
        // are dropped.
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the newest 8 bits, so older ones still in acc do no harm.
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

} // namespace

std::string defaultRedfishReply()
{
    const std::string body = "{\"@odata.id\":\"/redfish/v1/\",\"Name\":\"Emulated Redfish hand-off\"}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

BlobStore::BlobStore() : m_fixedReply(defaultRedfishReply())
{
    // Naming a key in the map creates an empty namespace, so these two exist from the start.
    m_spaces["volatile"];
    m_spaces["tmp"];
}

void BlobStore::setLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_limits = limits;
}

BlobStore::Limits BlobStore::limits() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_limits;
}

void BlobStore::addNamespace(const std::string& nameSpace)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A namespace that already exists keeps its BLOBs.
    m_spaces[nameSpace];
}

void BlobStore::removeNamespace(const std::string& nameSpace)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_spaces.erase(nameSpace);
}

bool BlobStore::hasNamespace(const std::string& nameSpace) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_spaces.count(nameSpace) != 0;
}

void BlobStore::put(const std::string& nameSpace, const std::string& key, const std::vector<uint8_t>& data,
                    const BlobHeader& header)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Creates the namespace if need be and applies none of the limits that requests meet. An
    // existing BLOB is replaced, its tag is taken from header as given, and a finalized one
    // becomes writable again.
    BlobEntry& e = m_spaces[nameSpace].blobs[key];
    e.header = header;
    e.data = data;
    e.finalized = false;
}

bool BlobStore::get(const std::string& nameSpace, const std::string& key, BlobEntry* out) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto s = m_spaces.find(nameSpace);
    if (s == m_spaces.end())
        return false;
    auto b = s->second.blobs.find(key);
    if (b == s->second.blobs.end())
        return false;
    // The entry is copied under the lock, so the caller's copy is unaffected by later requests. A
    // null out only asks whether the BLOB exists.
    if (out)
        *out = b->second;
    return true;
}

bool BlobStore::erase(const std::string& nameSpace, const std::string& key)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto s = m_spaces.find(nameSpace);
    return s != m_spaces.end() && s->second.blobs.erase(key) != 0;
}

std::vector<std::string> BlobStore::keys(const std::string& nameSpace) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> out;
    auto s = m_spaces.find(nameSpace);
    if (s != m_spaces.end())
        for (const auto& b : s->second.blobs)
            out.push_back(b.first);
    return out;
}

void BlobStore::script(const BlobScript& script)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Order matters: takeScript() tries the scripts from the oldest on.
    m_scripts.push_back(script);
}

void BlobStore::clearScripts()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_scripts.clear();
}

void BlobStore::setRedfishHandOff(RedfishHandOff handOff)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_handOff = std::move(handOff);
}

void BlobStore::setFixedRedfishReply(const std::string& replyText)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_fixedReply = replyText;
    // serveBlob() prefers a hand-off over the fixed reply, so it has to go for the text to be
    // used.
    m_handOff = nullptr;
}

std::vector<std::string> BlobStore::redfishRequests() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_redfishRequests;
}

std::vector<BlobRequestRecord> BlobStore::requests() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

void BlobStore::clearRequests()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_requests.clear();
    m_redfishRequests.clear();
}

void BlobStore::applySeed(const Json::Value& section)
{
    if (!section.isObject())
        return;
    std::lock_guard<std::mutex> g(m_mutex);
    // A missing member reads as a null value, so this loop then runs zero times and the checks
    // below skip their parts.
    for (const Json::Value& ns : section["namespaces"])
        if (ns.isString())
            m_spaces[ns.asString()];
    const Json::Value& blobs = section["blobs"];
    if (blobs.isObject()) {
        for (const std::string& ns : blobs.getMemberNames()) {
            const Json::Value& keys = blobs[ns];
            if (!keys.isObject())
                continue;
            for (const std::string& key : keys.getMemberNames()) {
                const Json::Value& v = keys[key];
                // A value that is neither text nor an object with "text" or "base64" leaves the
                // BLOB without data. If both are given, "text" wins.
                BlobEntry e;
                if (v.isString()) {
                    const std::string t = v.asString();
                    e.data.assign(t.begin(), t.end());
                } else if (v.isObject()) {
                    if (v["text"].isString()) {
                        const std::string t = v["text"].asString();
                        e.data.assign(t.begin(), t.end());
                    } else if (v["base64"].isString()) {
                        e.data = base64Decode(v["base64"].asString());
                    }
                    if (v["etag"].isString())
                        e.header.eTag = v["etag"].asString();
                    if (v["contentType"].isString())
                        e.header.contentType = v["contentType"].asString();
                }
                // Creates the namespace even if "namespaces" does not list it, and replaces a BLOB
                // of the same key.
                m_spaces[ns].blobs[key] = std::move(e);
            }
        }
    }
    const Json::Value& lim = section["limits"];
    if (lim.isObject()) {
        // A limit of the wrong type, such as a negative number, leaves the current one in force.
        if (lim["maxKeysPerNamespace"].isUInt())
            m_limits.maxKeysPerNamespace = lim["maxKeysPerNamespace"].asUInt();
        if (lim["maxBlobBytes"].isUInt())
            m_limits.maxBlobBytes = lim["maxBlobBytes"].asUInt();
        if (lim["listPageNames"].isUInt())
            m_limits.listPageNames = lim["listPageNames"].asUInt();
        if (lim["listTrailingSlash"].isBool())
            m_limits.listTrailingSlash = lim["listTrailingSlash"].asBool();
    }
    if (section["redfishReply"].isString()) {
        m_fixedReply = section["redfishReply"].asString();
        m_handOff = nullptr;
    }
}

// Finds the script for a request; the caller holds m_mutex. A script without a key fits every key.
// With skip 2 and count 1, the first two matching requests are served normally, the third gets the
// script, and the script is then removed.
bool BlobStore::takeScript(BlobOp op, const std::string& key, BlobScript* out)
{
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if (it->op != op || (!it->key.empty() && it->key != key))
            continue;
        if (it->skip > 0) {
            --it->skip;
            // A script that is still skipping ends the search, so a later one that also matches is
            // not tried for this request.
            return false;
        }
        *out = *it;
        // A count of zero or less is never lowered, so such a script stays until clearScripts().
        if (it->count > 0 && --it->count == 0)
            m_scripts.erase(it);
        return true;
    }
    return false;
}

std::string BlobStore::nextETag()
{
    char t[16];
    // Eight hexadecimal digits: a counter of 10 gives "0000000A". The caller holds m_mutex, which
    // keeps two writes from drawing the same tag.
    snprintf(t, sizeof t, "%08X", ++m_etagCounter);
    return t;
}

void BlobStore::note(BlobRequestRecord rec)
{
    // Keeps the latest 4096 records by dropping the oldest; the caller holds m_mutex.
    if (m_requests.size() >= 4096)
        m_requests.erase(m_requests.begin());
    m_requests.push_back(std::move(rec));
}

// Serves one BLOB command. Redfish has its own branch, because its fields lie elsewhere and its
// service must run unlocked; the other sub-commands share the ID at 12 and hold the lock to the
// end. Replies carry their status at offset 8.
void BlobStore::serveBlob(Emulator& emu, const Request& req, Reply& rep)
{
    using namespace blobstatus;
    rep.resize(kStatusReply);
    const uint8_t sub = req.u8(kOffSub);
    // Checked before the cast to BlobOp. The 60 bytes cover the whole ID, so below it can fail
    // only for want of a terminating zero. A request refused here leaves no record.
    if (sub < 1 || sub > 7 || req.length < kOffFields) {
        rep.put32(8, kBadRequest);
        return;
    }
    const BlobOp op = static_cast<BlobOp>(sub);
    BlobRequestRecord rec;
    rec.op = op;

    if (op == BlobOp::Redfish) {
        // Mode at 12 moves the response BLOB's ID to 16.
        rec.mode = req.u32(kOffRedfishMode);
        std::string rns, rkey;
        if (!fieldText(req, kOffRedfishResponseId, kNsWidth, &rns)
            || !fieldText(req, kOffRedfishResponseId + kNsWidth, kKeyWidth, &rkey)) {
            rep.put32(8, rec.status = kBadRequest);
            std::lock_guard<std::mutex> g(m_mutex);
            note(rec);
            return;
        }
        rec.nameSpace = rns;
        rec.key = rkey;
        std::string requestText;
        uint32_t status = kOk;
        BlobScript sc;
        bool scripted = false;
        RedfishHandOff handOff;
        std::string fixed;
        {
            // Everything the hand-off needs is gathered in this block as copies, so that the lock
            // can be dropped before it runs.
            std::lock_guard<std::mutex> g(m_mutex);
            scripted = takeScript(op, rkey, &sc);
            // A scripted status wins over the checks below, even for a malformed request.
            if (scripted && sc.status != 0) {
                status = sc.status;
            } else if (rec.mode == 0) {
                const uint32_t n = req.u32(kOffRedfishLength);
                rec.length = n;
                // Inline text must lie wholly in the request: 10 bytes need a length of at least
                // 78.
                if (n == 0 || n > kMaxChunk || kOffRedfishData + n > req.length)
                    status = kBadRequest;
                else
                    requestText.assign(reinterpret_cast<const char*>(req.data + kOffRedfishData), n);
            } else if (rec.mode == 1) {
                // In mode 1 the field at 68 names a stored BLOB that holds the request text, which
                // can therefore be longer than one packet.
                std::string qns, qkey;
                if (!fieldText(req, kOffRedfishData, kNsWidth, &qns)
                    || !fieldText(req, kOffRedfishData + kNsWidth, kKeyWidth, &qkey) || qkey.empty()) {
                    status = kBadRequest;
                } else if (!m_spaces.count(qns)) {
                    status = kBadNamespace;
                } else {
                    auto& blobs = m_spaces[qns].blobs;
                    auto b = blobs.find(qkey);
                    if (b == blobs.end())
                        status = kNotFound;
                    else
                        requestText.assign(b->second.data.begin(), b->second.data.end());
                }
            } else {
                status = kBadRequest;
            }
            // The response ID must be valid even if the answer later fits inline, because its size
            // is not known yet. A fault found in the request itself is reported first.
            if (status == kOk && (rns.empty() || rkey.empty()))
                status = kBadRequest;
            else if (status == kOk && !m_spaces.count(rns))
                status = kBadNamespace;
            // Only requests that passed all checks are kept for redfishRequests().
            if (status == kOk)
                m_redfishRequests.push_back(requestText);
            handOff = m_handOff;
            fixed = m_fixedReply;
        }
        if (status != kOk) {
            rep.put32(8, status);
            rec.status = status;
            std::lock_guard<std::mutex> g(m_mutex);
            note(rec);
            return;
        }
        // The service runs without the store's lock: it may use the store.
        const std::string answer = handOff ? handOff(emu, requestText) : fixed;
        // Locked again, because the code below may draw a tag, store a BLOB and add a record.
        std::lock_guard<std::mutex> g(m_mutex);
        if (answer.size() <= kMaxChunk) {
            // A script's claim replaces only the length field; the text sent stays complete, so a
            // client can be shown a length that does not match.
            const uint32_t claimed =
                scripted && sc.claim >= 0 ? static_cast<uint32_t>(sc.claim) : static_cast<uint32_t>(answer.size());
            rep.resize(20 + answer.size());
            rep.put32(8, kOk);
            rep.put32(12, 0);
            rep.put32(16, claimed);
            rep.putBytes(20, answer.data(), answer.size());
        } else {
            // An answer too long for one reply becomes the BLOB the client named, replacing an
            // earlier one of that key. The 1 at offset 12 tells the client to fetch it by Read.
            BlobEntry e;
            e.header.eTag = nextETag();
            e.data.assign(answer.begin(), answer.end());
            // The namespace was checked before the lock was dropped; if the hand-off has removed
            // it since, this creates it again.
            m_spaces[rns].blobs[rkey] = std::move(e);
            rep.put32(8, kOk);
            rep.put32(12, 1);
        }
        note(rec);
        return;
    }

    std::string ns, key;
    // If the namespace field is bad, the key is not read and stays empty.
    const bool idOk = fieldText(req, kOffId, kNsWidth, &ns) && fieldText(req, kOffId + kNsWidth, kKeyWidth, &key);
    rec.nameSpace = ns;
    rec.key = key;
    std::lock_guard<std::mutex> g(m_mutex);
    // Every way out below goes through this, so each request leaves exactly one record. It only
    // sets the status word, so a case can fill in its reply first.
    auto answer = [&](uint32_t status) {
        rep.put32(8, status);
        rec.status = status;
        note(rec);
    };
    auto tagAt = [&](size_t off) {
        std::string t;
        // The result is ignored on purpose: a tag field that is cut off or has no zero reads as
        // empty, which means no condition.
        fieldText(req, off, kTagWidth, &t);
        return t;
    };

    // The fields are noted before any check, so the record shows what was sent even when a script
    // or an error ends the request.
    switch (op) {
    case BlobOp::Write:
        rec.ifMatch = tagAt(kOffFields);
        rec.offset = req.u32(kOffWriteOffset);
        rec.length = req.u32(kOffWriteLength);
        break;
    case BlobOp::Read:
        rec.offset = req.u32(kOffFields);
        rec.length = req.u32(kOffReadLength);
        rec.ifMatch = tagAt(kOffReadIfMatch);
        break;
    case BlobOp::Delete:
    case BlobOp::Finalize:
        rec.ifMatch = tagAt(kOffFields);
        break;
    case BlobOp::Create:
        rec.ifNoneMatch = tagAt(kOffIfNoneMatch);
        break;
    default:
        break;
    }

    BlobScript sc;
    // Asked before the ID is checked, so a script without a key can also answer a request with a
    // bad ID.
    const bool scripted = takeScript(op, key, &sc);
    if (scripted && sc.status != 0)
        return answer(sc.status);
    if (!idOk || key.empty())
        return answer(ns.empty() || !idOk ? kBadNamespace : kBadRequest);
    auto space = m_spaces.find(ns);
    if (space == m_spaces.end())
        return answer(kBadNamespace);
    auto& blobs = space->second.blobs;
    // May be the end of the map; only Create goes on in that case.
    auto it = blobs.find(key);

    switch (op) {
    case BlobOp::Create: {
        // 428 + 64 = 492 bytes, which also covers the header read below.
        if (req.length < kOffIfNoneMatch + kTagWidth)
            return answer(kBadRequest);
        const std::string& inm = rec.ifNoneMatch;
        // Without an If-None-Match tag an existing BLOB is replaced. "*" refuses whenever the key
        // exists, another tag only when it equals the stored one.
        if (it != blobs.end() && !inm.empty() && (inm == "*" || inm == it->second.header.eTag))
            return answer(kExists);
        // Only a new key counts against the limit, so a BLOB can still be replaced in a full
        // namespace.
        if (it == blobs.end() && blobs.size() >= m_limits.maxKeysPerNamespace)
            return answer(kNoSpace);
        // Starts from a new entry: creating over an existing BLOB drops its data, which Write then
        // has to supply.
        BlobEntry e;
        const uint8_t* h = req.data + kOffFields;
        e.header.attributes = get32(h, 0);
        e.header.contentType = headerText(h + 4, 64);
        e.header.contentEncoding = headerText(h + 68, 32);
        e.header.eTag = headerText(h + 100, 64);
        e.header.creator = headerText(h + 164, 64);
        e.header.annotation = headerText(h + 228, 140);
        blobs[key] = std::move(e);
        return answer(kOk);
    }
    case BlobOp::Write: {
        if (it == blobs.end())
            return answer(kNotFound);
        BlobEntry& e = it->second;
        if (!tagMatches(rec.ifMatch, e))
            return answer(kETagMismatch);
        if (e.finalized)
            return answer(kReadOnly);
        // The offset may equal the size, which appends, but not exceed it, so no gap can arise:
        // with 100 bytes stored, 100 is accepted and 101 refused.
        if (rec.length > kMaxChunk || kOffWriteData + rec.length > req.length || rec.offset > e.data.size())
            return answer(kBadRequest);
        // Added in 64 bits, so that a large offset plus the length cannot wrap past the limit.
        if (static_cast<uint64_t>(rec.offset) + rec.length > m_limits.maxBlobBytes)
            return answer(kTooLarge);
        // Grows but never shrinks: with 100 bytes stored, 20 bytes at 90 give 110, while 20 bytes
        // at 10 leave the size at 100.
        if (rec.offset + rec.length > e.data.size())
            e.data.resize(rec.offset + rec.length);
        std::memcpy(e.data.data() + rec.offset, req.data + kOffWriteData, rec.length);
        // 63 bytes of 0xFF (or nothing) ask the controller for a new tag.
        const uint8_t* t = req.data + kOffWriteNewETag;
        // The length check above ensures that the 64 tag bytes, which lie before the data, are in
        // the request.
        const bool none = t[0] == 0 || std::all_of(t, t + kTagWidth - 1, [](uint8_t b) { return b == 0xFF; });
        std::string newTag;
        // A tag without a terminating zero is not usable and also leads to a new one. The reply
        // does not carry it; a client learns it through GetInfo.
        if (!none && fieldText(req, kOffWriteNewETag, kTagWidth, &newTag) && !newTag.empty())
            e.header.eTag = newTag;
        else
            e.header.eTag = nextETag();
        return answer(kOk);
    }
    case BlobOp::GetInfo: {
        if (it == blobs.end())
            return answer(kNotFound);
        const BlobEntry& e = it->second;
        rep.resize(16 + kHeaderWidth);
        const uint32_t length = static_cast<uint32_t>(e.data.size());
        // A claim changes only the reported size; the header fields stay true.
        rep.put32(12, scripted && sc.claim >= 0 ? static_cast<uint32_t>(sc.claim) : length);
        rep.put32(16, e.header.attributes);
        putText(rep, 16 + 4, 64, e.header.contentType);
        putText(rep, 16 + 68, 32, e.header.contentEncoding);
        putText(rep, 16 + 100, 64, e.header.eTag);
        putText(rep, 16 + 164, 64, e.header.creator);
        putText(rep, 16 + 228, 140, e.header.annotation);
        return answer(kOk);
    }
    case BlobOp::Read: {
        if (it == blobs.end())
            return answer(kNotFound);
        const BlobEntry& e = it->second;
        if (!tagMatches(rec.ifMatch, e))
            return answer(kETagMismatch);
        if (rec.length > kMaxChunk || rec.offset > e.data.size())
            return answer(kBadRequest);
        // A read past the end is shortened: 100 bytes stored, offset 90 and length 50 give 10. The
        // offset check above keeps the subtraction from wrapping, and an offset right at the end
        // gives an empty, successful reply.
        const size_t n = std::min<size_t>(rec.length, e.data.size() - rec.offset);
        rep.resize(16 + n);
        rep.put32(12, scripted && sc.claim >= 0 ? static_cast<uint32_t>(sc.claim) : static_cast<uint32_t>(n));
        if (n)
            rep.putBytes(16, e.data.data() + rec.offset, n);
        return answer(kOk);
    }
    case BlobOp::Delete:
        if (it == blobs.end())
            return answer(kNotFound);
        if (!tagMatches(rec.ifMatch, it->second))
            return answer(kETagMismatch);
        // A finalized BLOB can be deleted too, as only Write tests the flag.
        blobs.erase(it);
        return answer(kOk);
    case BlobOp::Finalize:
        if (it == blobs.end())
            return answer(kNotFound);
        if (!tagMatches(rec.ifMatch, it->second))
            return answer(kETagMismatch);
        it->second.finalized = true;
        return answer(kOk);
    default:
        return answer(kBadRequest);
    }
}

void BlobStore::serveListing(const Request& req, Reply& rep)
{
    using namespace blobstatus;
    rep.resize(kOffListText + 1);
    BlobRequestRecord rec;
    rec.op = BlobOp::List;
    std::lock_guard<std::mutex> g(m_mutex);
    auto answer = [&](uint32_t status) {
        rep.put32(8, status);
        rec.status = status;
        note(rec);
    };
    std::string ns;
    const bool nsOk = fieldText(req, kOffListNamespace, 12, &ns);
    rec.nameSpace = ns;
    rec.offset = req.u32(kOffListOffset);
    BlobScript sc;
    // With the empty key given here, only scripts that name no key match a listing.
    const bool scripted = takeScript(BlobOp::List, "", &sc);
    if (scripted && sc.status != 0)
        return answer(sc.status);
    if (req.u8(8) != 7 || req.u16(10) != 25 || req.u8(kOffListSlash) != '/' || !nsOk)
        return answer(kBadRequest);
    auto space = m_spaces.find(ns);
    if (ns.empty() || space == m_spaces.end())
        return answer(kBadNamespace);
    std::vector<std::string> names;
    for (const auto& b : space->second.blobs)
        names.push_back(b.first);
    // The offset counts names, not bytes. One equal to the number of names gives an empty last
    // page.
    if (rec.offset > names.size())
        return answer(kBadRequest);
    // A page: as many names as the page size and the packet allow.
    const size_t room = kMaxPacket - kOffListText - 1 - 16;   // a protected reply carries a tag too
    std::string text;
    size_t taken = 0;
    for (size_t i = rec.offset; i < names.size() && taken < m_limits.listPageNames; ++i) {
        std::string piece = names[i];
        // With the setting on, two names read "a/b/", otherwise "a/b".
        if (m_limits.listTrailingSlash)
            piece += "/";
        else if (taken > 0)
            piece = "/" + piece;
        // Names are not cut: one that no longer fits opens the next page.
        if (text.size() + piece.size() > room)
            break;
        text += piece;
        ++taken;
    }
    // With 5 names, offset 2 and 2 taken, 4 is below 5, so the client is told to ask again, from
    // offset 4.
    const bool more = rec.offset + taken < names.size();
    // One byte more than the text, for its terminating zero.
    rep.resize(kOffListText + text.size() + 1);
    // What the client adds to its offset for the next page; a script's claim can make it differ
    // from the names sent.
    rep.put32(kOffListAdvance, scripted && sc.claim >= 0 ? static_cast<uint32_t>(sc.claim) : static_cast<uint32_t>(taken));
    rep.putBytes(kOffListText, text.data(), text.size());
    return answer(more ? kListMore : kOk);
}

BlobStore& blobStore(Emulator& emu)
{
    return *emu.state<BlobStore>("blob-store");
}

namespace {

// The handlers' view, with the state document's section applied.
BlobStore& seededStore(Emulator& emu)
{
    BlobStore& store = blobStore(emu);
    // Called from the two handlers only, so the state document is read when a request arrives, not
    // in installBlobStore().
    emu.applyOnce("blob-store-seeded", [&] { store.applySeed(emu.seed()["blob"]); });
    return store;
}

} // namespace

void installBlobStore(Emulator& emu)
{
    emu.registerCommand(kCmdBlob, [](Context& ctx, const Request& req, Reply& rep) {
        seededStore(ctx.emulator).serveBlob(ctx.emulator, req, rep);
    });
    emu.registerCommand(kCmdLegacyBlob, [](Context& ctx, const Request& req, Reply& rep) {
        // Both commands use the same store, so a listing shows the BLOBs created through the other
        // command.
        seededStore(ctx.emulator).serveListing(req, rep);
    });
}

} // namespace keloemu
