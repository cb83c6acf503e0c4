#pragma once
// The host-to-controller packet channel: flat Knal functions over opaque
// channel handles, a reference-counted module, request/reply exchanges with
// sequence numbers, time-outs, busy retries and re-creation of a broken
// channel. Results are errno-style codes (KNAL_E* below).
//
// Typical use:
//     KnalInitialize(nullptr);                  // one reference
//     HCHANNEL ch; KnalCreate(&ch);             // no driver channel yet
//     KNALHDR req = {8, KNAL::Channel::GetNextSequenceNumber() ..., 0x0002, 0, 0};
//     uint8_t reply[100];
//     int rc = KnalPacketExchange(ch, &req, reply, sizeof reply);
//     KnalClose(ch); KnalTerminate();
// The caller stamps each request's sequence number (KNAL::Channel::
// UpdateSequenceNumber); the exchange accepts only a reply that echoes it.
//
// Security: a channel of a purpose that can be secure is prepared through the
// security layer (knal_sechook.h): after the driver channel is opened and
// drained, KnalSec_NegotiateEncryption and KnalSec_Authenticate run under the
// channel's lock with inPrepare set (their exchanges bypass the lock); every
// later packet goes out through KnalSec_PrepareSendPacket and comes back
// through KnalSec_ProcessRecvPacket when KnalSec_ShouldEncryptPacket says so.
#include <stddef.h>
#include <stdint.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the packet header is little-endian and is read in place"
#endif

// errno-style results
#define KNAL_OK               0
#define KNAL_ENOENT           2   // no driver channel could be opened (all busy)
#define KNAL_EIO              5   // a file that cannot be opened or written
#define KNAL_ENOEXEC          8   // controller error reply, failed security command
#define KNAL_EAGAIN          11   // receive time-out reported by the driver
#define KNAL_ENOMEM          12
#define KNAL_EACCES          13   // access denied (node, controller, authentication, integrity)
#define KNAL_EBUSY           16
#define KNAL_ENODEV          19   // no driver device node
#define KNAL_EINVAL          22
#define KNAL_EPIPE           32   // no driver channel / needs reset / I/O error / preparation failed
#define KNAL_ERANGE          34   // reply does not fit the caller's buffer
#define KNAL_EPROTO          71   // runt or incomplete packet, sequence mismatch
#define KNAL_EILSEQ          84   // module not initialised / security support unanswered
#define KNAL_EOPNOTSUPP      95
#define KNAL_ETIMEDOUT      110

#define KNAL_MIN_PACKET_SIZE     8
#define KNAL_MAX_PACKET_SIZE  4096
#define KNAL_SIZE_MASK       0x3FFF   // bits of KNALHDR.size taken as the length on sending
#define KNAL_ERROR_COMMAND   0xFFFF   // command of an error reply
#define KNAL_ERROR_ACCESS_DENIED 0xFFFF0004u
#define KNAL_FLAG_SECURE     0x01     // flags bit 0: handshake/login request or protected packet
#define KNAL_SERVICE_DEFAULT 0x00
#define KNAL_SERVICE_LOG     0x11     // the controller's logging service (never protected)

#define KNAL_PING_SEQUENCE   0xFFEE
#define KNAL_PING_COMMAND    0x0FFF
#define KNAL_DEFAULT_RECV_TIMEOUT 15000

#pragma pack(push, 1)
typedef struct _KNALHDR
{
    uint16_t size;      // whole packet in bytes, header included, 8..4096
    uint16_t sequence;  // the reply carries the request's value
    uint16_t command;   // 0xFFFF in an error reply
    uint8_t service;    // 0, or 0x11 for the logging service
    uint8_t flags;      // KNAL_FLAG_SECURE
} KNALHDR;
#pragma pack(pop)

struct CHANNEL;
typedef struct CHANNEL* HCHANNEL;
typedef uint32_t CHANNELPURPOSE;
typedef int (*KnalInitCallback)(HCHANNEL channel, void* userData);

#ifdef __cplusplus
extern "C" {
#endif

// CI status of the driver layer -> errno-style code (entry 41 for anything above).
extern const int SystemErrorList[42];

void KnalInitialize(void* context);
void KnalTerminate(void);

int KnalCreate(HCHANNEL* channel);
int KnalCreateSpecial(HCHANNEL* channel, CHANNELPURPOSE purpose);
int KnalClose(HCHANNEL channel);
int KnalNeedsReset(HCHANNEL channel);
int KnalReset(HCHANNEL channel);
int KnalResetSpecial(HCHANNEL channel, int force);
int KnalPacketExchange(HCHANNEL channel, const void* request, void* response, uint32_t responseBufferLength);
int KnalPacketExchangeSpecifyTimeout(HCHANNEL channel, const void* request, void* response,
                                     uint32_t responseBufferLength, int recvTimeout);
int KnalPing(HCHANNEL channel);
int KnalResetAndVerify(HCHANNEL channel, int limitSeconds);
// The same, ended early (KNAL_ETIMEDOUT) once goOn(data) answers 0; asked
// before each new try.
int KnalResetAndVerifyWhile(HCHANNEL channel, int limitSeconds, int (*goOn)(void*), void* data);

int KnalSend(HCHANNEL channel, const void* packet);
int KnalRecv(HCHANNEL channel, void* buffer, uint32_t bufferLength);
int KnalRecvSpecifyTimeout(HCHANNEL channel, void* buffer, uint32_t bufferLength, int recvTimeout);
int KnalGetDefaultRecvTimeout(void);
int KnalSetDefaultRecvTimeout(int timeoutMs);
int KnalGetRecvTimeout(HCHANNEL channel, int* timeoutMs);
int KnalSetRecvTimeout(HCHANNEL channel, int timeoutMs);
int KnalGetAutoReset(HCHANNEL channel, int* autoReset);
int KnalSetAutoReset(HCHANNEL channel, int autoReset);
int KnalSetAbortEvent(HCHANNEL channel, uint64_t abortEvent);
int KnalSetInitCallback(HCHANNEL channel, KnalInitCallback callback, void* userData);

// The driver node number of the channel's open driver channel, -1 while none.
int KnalGetChannelNumber(HCHANNEL channel);

#ifdef __cplusplus
}

namespace KNAL {

// The header followed by the payload; a whole packet is at most 4096 bytes.
struct PACKET
{
    KNALHDR header;
    uint8_t payload[KNAL_MAX_PACKET_SIZE - sizeof(KNALHDR)];

    // Zero-fills bytes 8 .. size-1; nothing while size is 0.
    void ClearPayload();
};

// One channel of a purpose; remembers the result of its last call.
class Channel
{
public:
    explicit Channel(CHANNELPURPOSE purpose = 0);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Close();

    // Process-wide counter: the next number, never 0x0000 or 0xFFFF.
    static uint16_t GetNextSequenceNumber();
    // Stamps the packet's sequence field with the next number and returns it.
    static uint16_t UpdateSequenceNumber(PACKET* packet);
    static uint16_t UpdateSequenceNumber(KNALHDR* header);

    HCHANNEL handle = nullptr;
    int lastStatus = KNAL_EILSEQ;
    bool owned = false;
    // A command whose exchange fails resets and verifies the channel before
    // its one retry. A user that must not wait for a node where it stands
    // (under a lock between processes) clears it and resets the channel
    // itself, later.
    bool commandsReset = true;
};

} // namespace KNAL
#endif
