#pragma once
// The controller's BLOB store: named data objects in namespaces, reached with
// the BLOB command (seven sub-commands, one packet each) and, for listing,
// the older listing command. The Kelo::BLOB functions wrap them: whole-BLOB
// writes and reads in chunks of at most 3820 bytes, listing with paging and
// one busy retry, and the Redfish exchange, which carries one HTTP request to
// the controller's Redfish service and brings its response back, inline when
// it fits one packet and through temporary BLOBs in "volatile" otherwise.
//
// Result codes of the Kelo::BLOB functions: 0 success; 2 a null channel, an
// empty namespace or key, or another bad argument; 0xFFFF the exchange failed
// (the channel's lastStatus tells why; 71 when a reply did not hold what it
// announced); otherwise the controller's status mapped (100 -> 1, 101 -> 6,
// 201 and above -> status - 200, others as they are).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "knal.h"
#include "smif_command.h"

namespace SMIF {
namespace CMD {

class BLOB : public COMMAND
{
public:
    static const uint16_t kCommand = 0x011C;
    static const uint16_t kRequestSize = 4016;
    static const int kReplySize = 4096;
    static const uint32_t kMaxChunk = 3820;
    static const uint32_t kMaxBlobLength = 0x2000000;   // 32 MiB
    static const size_t kTagSize = 64;                   // at most 63 characters

    enum SubCommand : uint8_t {
        kCreate = 1,
        kWrite = 2,
        kGetInfo = 3,
        kRead = 4,
        kDelete = 5,
        kFinalize = 6,
        kRedfish = 7,
    };

#pragma pack(push, 1)
    // Namespace (at most 15 characters) and key (at most 31), zero-terminated.
    struct ID
    {
        char nameSpace[16];
        char key[32];

        // Cuts the texts to their fields; false for a missing or empty one.
        bool Init(const char* nameSpace, const char* key);
    };

    // Every text field is zero-terminated within its width.
    struct HEADER
    {
        uint32_t attributes;
        char contentType[64];
        char contentEncoding[32];
        char eTag[64];
        char creator[64];
        char annotation[140];

        // attributes 2, "application/json", "identity", "00000000",
        // "libnorvsrv", "none".
        static HEADER Default();
        // Forces a zero into the last byte of every text field.
        void Terminate();
    };
#pragma pack(pop)

    BLOB();

    // One packet each; true on success. A missing or empty namespace or key,
    // or a chunk above 3820 bytes, leaves transactionStatus 22 unsent.
    bool Create(const char* nameSpace, const char* key, const HEADER* header, const char* ifNoneMatch);
    bool Delete(const char* nameSpace, const char* key, const char* ifMatch);
    bool Finalize(const char* nameSpace, const char* key, const char* ifMatch);
    bool GetInfo(const char* nameSpace, const char* key, HEADER* header, uint32_t* length);
    // One chunk at `offset`; `count` receives the bytes copied into `data`
    // (never more than asked).
    bool Read(const char* nameSpace, const char* key, uint32_t offset, uint32_t length, uint8_t* data,
              uint32_t* count, const char* ifMatch);
    // The whole BLOB; `header` (optional) receives its header.
    bool Read(const char* nameSpace, const char* key, std::vector<uint8_t>& data, HEADER* header,
              const char* ifMatch);
    bool Write(const char* nameSpace, const char* key, uint32_t offset, const uint8_t* data, uint32_t length,
               const char* ifMatch, const char* newETag);
    // The whole buffer in chunks at 0, 3820, 7640, ...; stops at the first failure.
    bool Write(const char* nameSpace, const char* key, const uint8_t* data, uint32_t length, const char* ifMatch,
               const char* newETag);

    // The request in place, for the Redfish exchange.
    void Begin(SubCommand sub);

    // Marks the transaction as refused before sending (22).
    bool Refuse();

private:
    // Zero payload, sub-command, ID at 12.
    bool Prepare(SubCommand sub, const char* nameSpace, const char* key);
    bool Execute();

    alignas(8) uint8_t m_request[kRequestSize];
    alignas(8) uint8_t m_reply[kReplySize];
};

// The older command; used only to list a namespace.
class LegacyBLOB : public COMMAND
{
public:
    static const uint16_t kCommand = 0x0108;
    static const size_t kMaxNamespace = 11;
    enum : uint32_t { kComplete = 0, kMore = 1, kBusy = 101 };

    LegacyBLOB();

    // The listing request for `nameSpace` (at most 11 characters) at `offset`.
    bool SetListing(const char* nameSpace, uint32_t offset);
    uint32_t Advance() const { return Get32(ReplyBytes(), 40); }
    // The zero-terminated text at 44, bounded by the bytes that arrived.
    std::string Text() const;

private:
    alignas(8) uint8_t m_request[80];
    alignas(8) uint8_t m_reply[4096];
};

} // namespace CMD
} // namespace SMIF

namespace Kelo {
namespace BLOB {

using HEADER = SMIF::CMD::BLOB::HEADER;

// Namespace of the Redfish exchange's temporary BLOBs.
extern const char* const kVolatile;

uint32_t GetRetCode(const SMIF::COMMAND& command);

uint32_t Create(KNAL::Channel* channel, const char* nameSpace, const char* key, const HEADER* header = nullptr,
                const char* ifNoneMatch = nullptr);
uint32_t Write(KNAL::Channel* channel, const char* nameSpace, const char* key, const uint8_t* data,
               uint32_t length, const char* ifMatch = nullptr, const char* newETag = nullptr);
uint32_t Read(KNAL::Channel* channel, const char* nameSpace, const char* key, std::vector<uint8_t>& data,
              HEADER* header = nullptr, const char* ifMatch = nullptr);
uint32_t Delete(KNAL::Channel* channel, const char* nameSpace, const char* key, const char* ifMatch = nullptr);
uint32_t Finalize(KNAL::Channel* channel, const char* nameSpace, const char* key, const char* ifMatch = nullptr);
uint32_t GetInfo(KNAL::Channel* channel, const char* nameSpace, const char* key, HEADER* header,
                 uint32_t* length);
uint32_t List(KNAL::Channel* channel, const char* nameSpace, std::vector<std::string>& names);
// One HTTP request to the controller's Redfish service; `response` receives
// the whole reply text.
uint32_t Redfish(KNAL::Channel* channel, const uint8_t* request, uint32_t length, std::vector<uint8_t>& response);

// 31 upper-case letters from the channel library's CTR_DRBG and a zero;
// false when the generator fails.
bool GetRandomName(char name[32]);

// The parts of a listing text between "/" separators, a non-empty last part
// included, appended to `names`.
void SplitListing(const std::string& text, std::vector<std::string>& names);

} // namespace BLOB
} // namespace Kelo
