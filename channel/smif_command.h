#pragma once
// Controller commands as objects. A command owns its request packet and its
// reply buffer (both inside the object), stamps a fresh sequence number for
// every exchange, re-creates and verifies a broken channel once when its
// autoReset is set, and reads the command status from the reply.
//
//     SMIF::CMD::GetStatus cmd;
//     if (cmd.ExecuteCommand(&channel, 0)) ... cmd.GetGeneration() ...
//     else Kelo::ReportFailure("caller", cmd);
//
// transactionStatus holds the exchange's result (errno-style, 71 also when a
// reply is too short for the fields a command reads), commandStatus the
// controller's own status. Both stay readable until the object is reused.
#include <stddef.h>
#include <stdint.h>

#include "knal.h"

namespace SMIF {

// Little-endian field access inside a packet buffer.
inline uint32_t Get32(const uint8_t* p, size_t off)
{
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8)
        | (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}
inline uint16_t Get16(const uint8_t* p, size_t off)
{
    return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}
inline void Put32(uint8_t* p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put16(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}

// The firmware date word of the status reply; 0 when the controller gives no
// date. Its upper half is the packed date: bits 1-5 day, 6-9 month, 10-15
// year minus 1990.
struct DATE
{
    uint32_t word = 0;

    unsigned Day() const { return ((word >> 16) >> 1) & 0x1F; }
    unsigned Month() const { return ((word >> 16) >> 6) & 0xF; }
    unsigned Year() const { return ((word >> 16) >> 10) + 1990; }
};

class COMMAND
{
public:
    virtual ~COMMAND();

    // Exchanges the request on `channel` (the object's own when called with
    // the time-out only). Time-out 0 takes the object's `timeout`, which 0
    // makes the channel's. True only when both statuses are 0.
    bool ExecuteCommand(KNAL::Channel* channel, int timeoutMs);
    bool ExecuteCommand(int timeoutMs);

    // With checkResponse: commandStatus = the uint32 at reply offset 8.
    virtual void CheckResponseForError();

    // Bytes of the last reply as its header gives them (0 before a reply).
    uint32_t ReplyLength() const { return m_replyLength; }
    uint8_t* RequestBytes() { return reinterpret_cast<uint8_t*>(request); }
    const uint8_t* ReplyBytes() const { return reinterpret_cast<const uint8_t*>(response); }
    // True when the last reply holds `end` bytes; otherwise marks the
    // transaction as a protocol error (71) on the object and the channel.
    bool ReplyCovers(size_t end);

    KNAL::Channel* channel = nullptr;
    int responseLength = 0;
    KNAL::PACKET* request = nullptr;
    KNAL::PACKET* response = nullptr;
    int transactionStatus = KNAL_EILSEQ;
    int commandStatus = 0;
    int timeout = 0;
    bool checkResponse = true;
    bool autoReset = true;

protected:
    // Points the object at its buffers and builds the zero-filled request
    // (size, command; sequence, service and flags 0).
    void Setup(uint8_t* requestBuffer, uint16_t requestSize, uint8_t* replyBuffer, int replySize,
               uint16_t command);
    // Zero-fills the request payload; the header stays.
    void ClearRequestPayload();

private:
    KNAL::Channel* m_lastChannel = nullptr;
    uint32_t m_replyLength = 0;
    uint16_t m_requestSize = 0;
};

namespace CMD {

// Controller status: firmware version and date, controller type, generation,
// security state.
class GetStatus : public COMMAND
{
public:
    static const uint16_t kCommand = 0x0002;
    GetStatus();

    unsigned FirmwareMajor() const { return ReplyBytes()[17]; }
    unsigned FirmwareMinor() const { return ReplyBytes()[16]; }
    DATE FirmwareDate() const;
    unsigned ControllerType() const { return ReplyBytes()[68]; }
    unsigned GenerationByte() const { return ReplyBytes()[71]; }
    unsigned SecurityState() const { return ReplyBytes()[72]; }
    // Type below 4: 1; 4: 2; 5: 3; otherwise the generation byte (3 when 0).
    int GetGeneration() const;

private:
    alignas(8) uint8_t m_request[8];
    alignas(8) uint8_t m_reply[100];
};

// File transfer from the controller's component repository.
class GetOEM : public COMMAND
{
public:
    static const uint16_t kCommand = 0x0129;
    static const uint32_t kFileTransfer = 7;
    static const uint32_t kMaxChunk = 2048;
    static const size_t kMaxName = 127;
    GetOEM();

    // Sub-command 7 for `name` (empty: with offset 0, resets the transfer).
    // False when the name does not fit its field.
    bool SetFileTransfer(uint32_t offset, const char* name);
    uint32_t ChunkLength() const { return Get32(ReplyBytes(), 24); }
    const uint8_t* ChunkData() const { return ReplyBytes() + 40; }

private:
    alignas(8) uint8_t m_request[152];
    alignas(8) uint8_t m_reply[2088];
};

class LegacyFlash : public COMMAND
{
public:
    static const uint16_t kCommand = 0x0050;
    LegacyFlash();

private:
    alignas(8) uint8_t m_request[12];
    alignas(8) uint8_t m_reply[189];
};

// The short command a Redfish transport tests its channel with.
class GetWendalInfo : public COMMAND
{
public:
    static const uint16_t kCommand = 0x0124;
    GetWendalInfo();

private:
    alignas(8) uint8_t m_request[8];
    alignas(8) uint8_t m_reply[24];
};

} // namespace CMD
} // namespace SMIF
