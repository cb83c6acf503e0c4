#include "kelo_blob.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "kelo_commands.h"
#include "knal_debug.h"
#include "knal_mem.h"
#include "knal_security.h"
#include "sysroot.h"

namespace SMIF {
namespace CMD {

namespace {

const int kBlobTimeoutMs = 30000;
const size_t kHeaderBytes = sizeof(BLOB::HEADER);

// Field offsets of the BLOB request and reply.
const size_t kOffSub = 8;
const size_t kOffId = 12;
const size_t kOffFields = 60;
const size_t kOffCreateIfNoneMatch = 428;
const size_t kOffWriteOffset = 124;
const size_t kOffWriteLength = 128;
const size_t kOffWriteNewETag = 132;
const size_t kOffWriteData = 196;
const size_t kOffReadLength = 64;
const size_t kOffReadIfMatch = 68;
const size_t kOffReplyValue = 12;
const size_t kOffReplyData = 16;

void copyText(char* field, size_t width, const char* text)
{
    const size_t n = text ? strnlen(text, width - 1) : 0;
    memcpy(field, text ? text : "", n);
    memset(field + n, 0, width - n);
}

void copyTag(uint8_t* field, const char* tag)
{
    copyText(reinterpret_cast<char*>(field), BLOB::kTagSize, tag);
}

static_assert(sizeof(BLOB::HEADER) == 368, "header layout");
static_assert(sizeof(BLOB::ID) == 48, "ID layout");

} // namespace

bool BLOB::ID::Init(const char* ns, const char* k)
{
    memset(this, 0, sizeof *this);
    if (!ns || !*ns || !k || !*k)
        return false;
    copyText(nameSpace, sizeof nameSpace, ns);
    copyText(key, sizeof key, k);
    return true;
}

BLOB::HEADER BLOB::HEADER::Default()
{
    HEADER h;
    memset(&h, 0, sizeof h);
    h.attributes = 2;
    copyText(h.contentType, sizeof h.contentType, "application/json");
    copyText(h.contentEncoding, sizeof h.contentEncoding, "identity");
    copyText(h.eTag, sizeof h.eTag, "00000000");
    copyText(h.creator, sizeof h.creator, "libnorvsrv");
    copyText(h.annotation, sizeof h.annotation, "none");
    return h;
}

void BLOB::HEADER::Terminate()
{
    contentType[sizeof contentType - 1] = 0;
    contentEncoding[sizeof contentEncoding - 1] = 0;
    eTag[sizeof eTag - 1] = 0;
    creator[sizeof creator - 1] = 0;
    annotation[sizeof annotation - 1] = 0;
}

BLOB::BLOB()
{
    Setup(m_request, kRequestSize, m_reply, kReplySize, kCommand);
    timeout = kBlobTimeoutMs;
}

bool BLOB::Refuse()
{
    transactionStatus = KNAL_EINVAL;
    commandStatus = 0;
    return false;
}

void BLOB::Begin(SubCommand sub)
{
    ClearRequestPayload();
    m_request[kOffSub] = sub;
}

bool BLOB::Prepare(SubCommand sub, const char* ns, const char* key)
{
    Begin(sub);
    ID id;
    if (!id.Init(ns, key))
        return Refuse();
    memcpy(m_request + kOffId, &id, sizeof id);
    return true;
}

bool BLOB::Execute()
{
    return ExecuteCommand(0);
}

bool BLOB::Create(const char* ns, const char* key, const HEADER* header, const char* ifNoneMatch)
{
    if (!Prepare(kCreate, ns, key))
        return false;
    HEADER h = header ? *header : HEADER::Default();
    h.Terminate();
    memcpy(m_request + kOffFields, &h, sizeof h);
    copyTag(m_request + kOffCreateIfNoneMatch, ifNoneMatch);
    return Execute();
}

bool BLOB::Delete(const char* ns, const char* key, const char* ifMatch)
{
    if (!Prepare(kDelete, ns, key))
        return false;
    copyTag(m_request + kOffFields, ifMatch);
    return Execute();
}

bool BLOB::Finalize(const char* ns, const char* key, const char* ifMatch)
{
    if (!Prepare(kFinalize, ns, key))
        return false;
    copyTag(m_request + kOffFields, ifMatch);
    return Execute();
}

bool BLOB::GetInfo(const char* ns, const char* key, HEADER* header, uint32_t* length)
{
    if (!Prepare(kGetInfo, ns, key))
        return false;
    if (!Execute() || !ReplyCovers(kOffReplyData + kHeaderBytes))
        return false;
    if (length)
        *length = Get32(m_reply, kOffReplyValue);
    if (header) {
        memcpy(header, m_reply + kOffReplyData, sizeof *header);
        header->Terminate();
    }
    return true;
}

bool BLOB::Read(const char* ns, const char* key, uint32_t offset, uint32_t length, uint8_t* data,
                uint32_t* count, const char* ifMatch)
{
    if (count)
        *count = 0;
    if (!Prepare(kRead, ns, key))
        return false;
    if (length > kMaxChunk || (!data && length))
        return Refuse();
    Put32(m_request, kOffFields, offset);
    Put32(m_request, kOffReadLength, length);
    copyTag(m_request + kOffReadIfMatch, ifMatch);
    if (!Execute() || !ReplyCovers(kOffReplyData))
        return false;
    uint32_t n = Get32(m_reply, kOffReplyValue);
    // The count may not claim more than the bytes that came.
    if (!ReplyCovers(kOffReplyData + static_cast<size_t>(n)))
        return false;
    if (n > length)
        n = length;
    if (n)
        memcpy(data, m_reply + kOffReplyData, n);
    if (count)
        *count = n;
    return true;
}

bool BLOB::Read(const char* ns, const char* key, std::vector<uint8_t>& data, HEADER* header, const char* ifMatch)
{
    uint32_t length = 0;
    if (!GetInfo(ns, key, header, &length))
        return false;
    if (length == 0) {
        data.clear();
        return true;
    }
    if (length > kMaxBlobLength)
        return Refuse();
    data.assign(length, 0);
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t want = length - offset < kMaxChunk ? length - offset : kMaxChunk;
        uint32_t got = 0;
        if (!Read(ns, key, offset, want, data.data() + offset, &got, ifMatch))
            return false;
        if (got == 0) {
            // A chunk that brings nothing would never end the read.
            transactionStatus = KNAL_EPROTO;
            if (channel)
                channel->lastStatus = KNAL_EPROTO;
            return false;
        }
        offset += got;
    }
    return true;
}

bool BLOB::Write(const char* ns, const char* key, uint32_t offset, const uint8_t* data, uint32_t length,
                 const char* ifMatch, const char* newETag)
{
    if (!Prepare(kWrite, ns, key))
        return false;
    if (length > kMaxChunk || (!data && length))
        return Refuse();
    copyTag(m_request + kOffFields, ifMatch);
    Put32(m_request, kOffWriteOffset, offset);
    Put32(m_request, kOffWriteLength, length);
    if (newETag)
        copyTag(m_request + kOffWriteNewETag, newETag);
    else
        memset(m_request + kOffWriteNewETag, 0xFF, kTagSize - 1);
    if (length)
        memcpy(m_request + kOffWriteData, data, length);
    return Execute();
}

bool BLOB::Write(const char* ns, const char* key, const uint8_t* data, uint32_t length, const char* ifMatch,
                 const char* newETag)
{
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t n = length - offset < kMaxChunk ? length - offset : kMaxChunk;
        if (!Write(ns, key, offset, data + offset, n, ifMatch, newETag))
            return false;
        offset += n;
    }
    return true;
}

// --- listing ------------------------------------------------------------------

LegacyBLOB::LegacyBLOB()
{
    Setup(m_request, sizeof m_request, m_reply, sizeof m_reply, kCommand);
    timeout = kBlobTimeoutMs;
}

bool LegacyBLOB::SetListing(const char* ns, uint32_t offset)
{
    ClearRequestPayload();
    const size_t n = ns ? strlen(ns) : 0;
    if (n == 0 || n > kMaxNamespace)
        return false;
    m_request[8] = 7;
    Put16(m_request, 10, 25);
    memcpy(m_request + 16, ns, n);
    m_request[28] = '/';
    Put32(m_request, 32, offset);
    return true;
}

std::string LegacyBLOB::Text() const
{
    if (ReplyLength() <= 44)
        return std::string();
    const char* p = reinterpret_cast<const char*>(m_reply) + 44;
    return std::string(p, strnlen(p, ReplyLength() - 44));
}

} // namespace CMD
} // namespace SMIF

// --- the Kelo::BLOB functions ---------------------------------------------------

namespace Kelo {
namespace BLOB {

const char* const kVolatile = "volatile";

namespace {

using SMIF::CMD::BLOB;
using SMIF::CMD::LegacyBLOB;

const uint32_t kBadArgument = 2;
const uint32_t kTransportFailure = 0xFFFF;
const int kRedfishTimeoutMs = 60000;
const int kListBusyPauseMs = 2500;
// No namespace has this many pages; a controller that keeps announcing more
// is not believed.
const int kMaxListingPages = 65536;

const char* text(const char* s)
{
    return s ? s : "";
}

bool missing(const char* s)
{
    return !s || !*s;
}

void pauseMs(long long ms)
{
    const long long scaled = CSysRoot::scaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1000);
    ts.tv_nsec = static_cast<long>((scaled % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t fail(const char* operation, const SMIF::COMMAND& cmd)
{
    Kelo::ReportFailure(operation, cmd);
    return GetRetCode(cmd);
}

void protocolError(SMIF::COMMAND& cmd, KNAL::Channel* channel)
{
    cmd.transactionStatus = KNAL_EPROTO;
    channel->lastStatus = KNAL_EPROTO;
}

} // namespace

uint32_t GetRetCode(const SMIF::COMMAND& command)
{
    if (command.transactionStatus != 0)
        return kTransportFailure;
    const uint32_t status = static_cast<uint32_t>(command.commandStatus);
    if (status == 100)
        return 1;
    if (status == 101)
        return 6;
    // 200 itself would map to 0 and pass a refusal off as success.
    if (status > 200)
        return status - 200;
    return status;
}

bool GetRandomName(char name[32])
{
    // Letters drawn without bias: bytes of 234 and above are drawn again.
    uint8_t pool[64];
    int filled = 0;
    size_t used = sizeof pool;
    while (filled < 31) {
        if (used == sizeof pool) {
            if (KNALSEC::Random(pool, sizeof pool) != 0) {
                secure_memset(pool, 0, sizeof pool);
                name[0] = 0;
                return false;
            }
            used = 0;
        }
        const uint8_t b = pool[used++];
        if (b < 234)
            name[filled++] = static_cast<char>('A' + b % 26);
    }
    name[31] = 0;
    secure_memset(pool, 0, sizeof pool);
    return true;
}

void SplitListing(const std::string& listing, std::vector<std::string>& names)
{
    size_t start = 0;
    while (start < listing.size()) {
        size_t slash = listing.find('/', start);
        if (slash == std::string::npos)
            slash = listing.size();
        // No key is empty, so an empty part names nothing.
        if (slash > start)
            names.push_back(listing.substr(start, slash - start));
        start = slash + 1;
    }
}

uint32_t Create(KNAL::Channel* channel, const char* ns, const char* key, const HEADER* header,
                const char* ifNoneMatch)
{
    if (!channel || missing(ns) || missing(key))
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")\n", ns, key, text(ifNoneMatch));
    BLOB cmd;
    cmd.channel = channel;
    if (!cmd.Create(ns, key, header, ifNoneMatch))
        return fail("Kelo::BLOB::Create", cmd);
    return 0;
}

uint32_t Write(KNAL::Channel* channel, const char* ns, const char* key, const uint8_t* data, uint32_t length,
               const char* ifMatch, const char* newETag)
{
    if (!channel || missing(ns) || missing(key) || !data)
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Write: %s:%s (ifMatch = \"%s\")\n", ns, key, text(ifMatch));
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Write: pData = %p, dataLength = %ul, newETag = \"%s\"\n",
             static_cast<const void*>(data), length, text(newETag));
    BLOB cmd;
    cmd.channel = channel;
    if (!cmd.Write(ns, key, data, length, ifMatch, newETag))
        return fail("Kelo::BLOB::Write", cmd);
    return 0;
}

uint32_t Read(KNAL::Channel* channel, const char* ns, const char* key, std::vector<uint8_t>& data,
              HEADER* header, const char* ifMatch)
{
    if (!channel || missing(ns) || missing(key))
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Read: %s:%s (ifMatch = \"%s\")\n", ns, key, text(ifMatch));
    BLOB cmd;
    cmd.channel = channel;
    if (!cmd.Read(ns, key, data, header, ifMatch)) {
        data.clear();
        return fail("Kelo::BLOB::Read", cmd);
    }
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Read: Read %lu bytes\n", static_cast<unsigned long>(data.size()));
    if (header)
        KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Read: ETag = \"%s\"\n", header->eTag);
    return 0;
}

uint32_t Delete(KNAL::Channel* channel, const char* ns, const char* key, const char* ifMatch)
{
    if (!channel || missing(ns) || missing(key))
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Delete: %s:%s (ifMatch = \"%s\")\n", ns, key, text(ifMatch));
    BLOB cmd;
    cmd.channel = channel;
    if (!cmd.Delete(ns, key, ifMatch))
        return fail("Kelo::BLOB::Delete", cmd);
    return 0;
}

uint32_t Finalize(KNAL::Channel* channel, const char* ns, const char* key, const char* ifMatch)
{
    if (!channel || missing(ns) || missing(key))
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Finalize: %s:%s (ifMatch = \"%s\")\n", ns, key, text(ifMatch));
    BLOB cmd;
    cmd.channel = channel;
    if (!cmd.Finalize(ns, key, ifMatch))
        return fail("Kelo::BLOB::Finalize", cmd);
    return 0;
}

uint32_t GetInfo(KNAL::Channel* channel, const char* ns, const char* key, HEADER* header, uint32_t* length)
{
    if (!channel || missing(ns) || missing(key) || (!header && !length))
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::GetInfo: %s:%s\n", ns, key);
    BLOB cmd;
    cmd.channel = channel;
    HEADER h;
    uint32_t n = 0;
    if (!cmd.GetInfo(ns, key, &h, &n))
        return fail("Kelo::BLOB::GetInfo", cmd);
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::GetInfo: ETag = \"%s\"\n", h.eTag);
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::GetInfo: DataLength = %ul\n", n);
    if (header)
        *header = h;
    if (length)
        *length = n;
    return 0;
}

uint32_t List(KNAL::Channel* channel, const char* ns, std::vector<std::string>& names)
{
    // The listing request holds at most 11 characters of namespace; a cut
    // name would list another namespace.
    if (!channel || missing(ns) || strlen(ns) > LegacyBLOB::kMaxNamespace)
        return kBadArgument;
    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::List: %s\n", ns);
    names.clear();
    uint32_t offset = 0;
    bool busyRetry = true;
    LegacyBLOB cmd;
    for (int page = 0;; ++page) {
        cmd.SetListing(ns, offset);
        cmd.ExecuteCommand(channel, 0);
        const uint32_t status = static_cast<uint32_t>(cmd.commandStatus);
        if (cmd.transactionStatus == 0 && (status == LegacyBLOB::kComplete || status == LegacyBLOB::kMore)) {
            if (!cmd.ReplyCovers(44))
                break;
            SplitListing(cmd.Text(), names);
            if (status == LegacyBLOB::kComplete)
                return 0;
            // "More" must move the listing on, or it would never end.
            const uint32_t advance = cmd.Advance();
            if (advance == 0 || offset > 0xFFFFFFFFu - advance || page + 1 >= kMaxListingPages) {
                protocolError(cmd, channel);
                break;
            }
            offset += advance;
            continue;
        }
        if (cmd.transactionStatus == 0 && status == LegacyBLOB::kBusy && busyRetry) {
            busyRetry = false;
            pauseMs(kListBusyPauseMs);
            continue;
        }
        break;
    }
    names.clear();
    return fail("Kelo::BLOB::List", cmd);
}

uint32_t Redfish(KNAL::Channel* channel, const uint8_t* request, uint32_t length, std::vector<uint8_t>& response)
{
    if (!channel || !request || length == 0)
        return kBadArgument;
    BLOB cmd;
    cmd.channel = channel;
    response.clear();

    char responseName[32];
    char requestName[32];
    bool holdResponse = false;
    bool holdRequest = false;
    uint32_t result = 0;
    BLOB::ID responseId;
    BLOB::ID requestId;

    if (!GetRandomName(responseName)) {
        KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't draw a BLOB name\n");
        channel->lastStatus = KNAL_EIO;
        return kTransportFailure;
    }
    holdResponse = true;
    responseId.Init(kVolatile, responseName);

    if (length > BLOB::kMaxChunk) {
        if (!GetRandomName(requestName)) {
            KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't draw a BLOB name\n");
            channel->lastStatus = KNAL_EIO;
            return kTransportFailure;
        }
        KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Redfish: Creating request data BLOB: %s\n", requestName);
        // Created only if no BLOB of that name exists, so an exchange never
        // takes over another one's request.
        const HEADER header = HEADER::Default();
        result = Create(channel, kVolatile, requestName, &header, "*");
        if (result != 0) {
            KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't create request data BLOB\n");
            goto cleanup;
        }
        holdRequest = true;
        result = Write(channel, kVolatile, requestName, request, length);
        if (result != 0) {
            KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't write request data BLOB\n");
            goto cleanup;
        }
        requestId.Init(kVolatile, requestName);
        cmd.Begin(BLOB::kRedfish);
        SMIF::Put32(cmd.RequestBytes(), 12, 1);
        memcpy(cmd.RequestBytes() + 16, &responseId, sizeof responseId);
        memcpy(cmd.RequestBytes() + 68, &requestId, sizeof requestId);
    } else {
        cmd.Begin(BLOB::kRedfish);
        SMIF::Put32(cmd.RequestBytes(), 12, 0);
        memcpy(cmd.RequestBytes() + 16, &responseId, sizeof responseId);
        SMIF::Put32(cmd.RequestBytes(), 64, length);
        memcpy(cmd.RequestBytes() + 68, request, length);
    }

    KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Redfish: Sending request to Kelo\n");
    if (cmd.ExecuteCommand(channel, kRedfishTimeoutMs) && cmd.ReplyCovers(16)) {
        if (SMIF::Get32(cmd.ReplyBytes(), 12) != 0) {
            result = Read(channel, kVolatile, responseName, response);
            if (result != 0) {
                KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't read response data BLOB\n");
                response.clear();
                goto cleanup;
            }
        } else {
            // Inline: no response BLOB was made.
            holdResponse = false;
            if (!cmd.ReplyCovers(20)) {
                result = fail("Kelo::BLOB::Redfish", cmd);
                goto cleanup;
            }
            const uint32_t n = SMIF::Get32(cmd.ReplyBytes(), 16);
            if (!cmd.ReplyCovers(20 + static_cast<size_t>(n))) {
                result = fail("Kelo::BLOB::Redfish", cmd);
                goto cleanup;
            }
            response.assign(cmd.ReplyBytes() + 20, cmd.ReplyBytes() + 20 + n);
        }
        KNAL_DBG(DBG_DETAIL, "Kelo::BLOB::Redfish: Received %lu byte response\n",
                 static_cast<unsigned long>(response.size()));
        result = 0;
    } else {
        result = fail("Kelo::BLOB::Redfish", cmd);
        if (cmd.transactionStatus != 0)
            holdResponse = false;
    }

cleanup:
    {
        const int saved = channel->lastStatus;
        if (holdRequest && Delete(channel, kVolatile, requestName) != 0)
            KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't delete request data BLOB\n");
        if (holdResponse && Delete(channel, kVolatile, responseName) != 0)
            KNAL_DBG(DBG_ERROR, "Kelo::BLOB::Redfish: Can't delete response data BLOB\n");
        channel->lastStatus = saved;
    }
    secure_memset(responseName, 0, sizeof responseName);
    secure_memset(requestName, 0, sizeof requestName);
    return result;
}

} // namespace BLOB
} // namespace Kelo
