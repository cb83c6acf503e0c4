#pragma once
// What the controller and its channel driver speak, as the emulator sees it.
// Written from the protocol tables on purpose: nothing here comes from the
// channel library, so one wrong offset cannot pass on both sides.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keloemu {
namespace proto {

// Device nodes of the channel driver (mapped under the seam root).
inline constexpr const char* kNodeTemplate = "/vmfs/devices/char/vmkdriver/norvkelo-d0ccb%d";
inline constexpr int kMaxNodes = 24;

// Greeting the emulated driver sends on every new connection.
inline constexpr uint8_t kGreetOpen = 'O';
inline constexpr uint8_t kGreetBusy = 'B';
inline constexpr uint8_t kGreetDenied = 'D';

// Packet header: 8 bytes, little-endian.
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kOffSize = 0;      // uint16, whole packet
inline constexpr size_t kOffSequence = 2;  // uint16, echoed in the reply
inline constexpr size_t kOffCommand = 4;   // uint16
inline constexpr size_t kOffService = 6;   // uint8
inline constexpr size_t kOffFlags = 7;     // uint8, bit 0 protected/handshake
inline constexpr size_t kMaxPacket = 4096;
inline constexpr uint16_t kSizeBits = 0x3FFF;

inline constexpr uint16_t kCmdError = 0xFFFF;
inline constexpr size_t kOffErrorCode = 8;  // uint32 in an error reply of 12 bytes
inline constexpr uint32_t kErrAccessDenied = 0xFFFF0004u;
inline constexpr uint32_t kErrUnknownCommand = 0xFFFF0001u;

// Commands of service 0.
inline constexpr uint16_t kCmdStatus = 0x0002;
inline constexpr uint16_t kCmdPing = 0x0FFF;
inline constexpr uint16_t kCmdGetCertificate = 0x0140;
inline constexpr uint16_t kCmdKeyAgreement = 0x0141;
inline constexpr uint16_t kCmdLogin = 0x0078;
inline constexpr uint16_t kCmdCredentialCheck = 0x0124;

// The controller's logging service: never protected.
inline constexpr uint8_t kServiceLog = 0x11;

// Status reply.
inline constexpr size_t kStatusReplySize = 100;
inline constexpr size_t kOffStatusCode = 8;       // uint32
inline constexpr size_t kOffFwMinor = 16;         // uint8
inline constexpr size_t kOffFwMajor = 17;         // uint8
inline constexpr size_t kOffFwDate = 18;          // uint32 date word (packed date in its upper 16 bits)
inline constexpr size_t kOffControllerType = 68;  // uint8
inline constexpr size_t kOffGeneration = 71;      // uint8
inline constexpr size_t kOffSecurityState = 72;   // uint8

inline constexpr size_t kPingSize = 16;

inline uint16_t get16(const uint8_t* p, size_t off) { return static_cast<uint16_t>(p[off] | (p[off + 1] << 8)); }
inline uint32_t get32(const uint8_t* p, size_t off)
{
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8)
        | (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}
inline void put16(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace proto
} // namespace keloemu
