#pragma once
// Driver access: finds the channel driver's device nodes, opens one free
// channel per request and moves exactly one packet per write and per read.
// Every operation reports a CI status (see the table in knal.h); the packet
// channel maps them to errno-style codes with SystemErrorList.
//
// A node that is a UNIX SOCK_SEQPACKET socket (the controller emulator) is
// connected instead of opened; the peer answers the connect with a short
// greeting (see below) that this layer consumes, so that busy and access
// denial can be reported as the driver would. Nothing above this layer knows
// the difference.
#include <stdint.h>

#define CI_SUCCESS            0
#define CI_NO_DEVICE          1
#define CI_OUT_OF_MEMORY      3
#define CI_NO_CHANNEL        12
#define CI_BUSY              20
#define CI_TIMEOUT           21
#define CI_ACCESS_DENIED     24
#define CI_NOT_IMPLEMENTED   31
#define CI_IO_ERROR          38
#define CI_INVALID_HANDLE    39

#define DORQCI_MAX_DEVICES   24
#define DORQCI_MIN_PACKET     8
#define DORQCI_MAX_PACKET  4096

// Greeting of a socket node: first byte 'O' (open), 'B' (busy) or 'D'
// (access denied); for 'O' an optional second byte holds how many of the
// coming writes the driver reports busy, and an optional third byte how many
// packets the peer queued behind the greeting. A driver's node has such
// packets waiting when its open returns, so the connect waits until the first
// of them is readable.
#define DORQCI_GREETING_OPEN   'O'
#define DORQCI_GREETING_BUSY   'B'
#define DORQCI_GREETING_DENIED 'D'

struct DriverHandle
{
    uint32_t marker;
    uint64_t sendCount;
    uint64_t sendSize;
    uint64_t recvCount;
    uint64_t recvSize;
    int32_t priority;
    int fd;
    int channelNumber;
    // Emulated driver only: a socket node, and the number of writes it still
    // reports busy (announced in the greeting).
    int isSocket;
    uint32_t busyWrites;
};

#ifdef __cplusplus
extern "C" {
#endif

uint32_t DorqCiInitialize(void* context);
void DorqCiTerminate(void);
uint32_t DorqCiCreate(void* reserved, DriverHandle** handle, uint64_t sendCount, uint64_t sendSize,
                      uint64_t recvCount, uint64_t recvSize, int32_t priority);
uint32_t DorqCiOpen(void* reserved, DriverHandle** handle);
uint32_t DorqCiClose(DriverHandle* handle);
uint32_t DorqCiSend(DriverHandle* handle, const void* packet, uint32_t length, uint32_t* ciStatus);
uint32_t DorqCiRecv(DriverHandle* handle, void* buffer, uint32_t bufferSize, uint32_t* ciStatus,
                    const uint32_t* timeoutMs);
int DorqCiGetChannelNumber(DriverHandle* handle, uint32_t* ciStatus);

// Probe results, for diagnostics and tests.
int DorqCiDeviceCount(void);
int DorqCiDriverHasPoll(void);

// The device-node path template (production path, mapped through the seam).
extern const char* const s_DeviceNameTemplate;

#ifdef __cplusplus
}
#endif
