#pragma once
// The channel record behind an HCHANNEL, for the library's own layers (the
// security layer reads and writes its buffers and flags). Not for callers.
#include <pthread.h>

#include "knal.h"
#include "knal_driver.h"

#define KNAL_CHANNEL_MARKER   0x4C4E4843ull  // "CHNL"
#define KNAL_CHANNEL_FREED    0xDEADBEEFull
#define KNAL_BUFFER_SIZE      4096
#define KNAL_SECURITY_CONTEXT_SIZE 128

struct CHANNEL
{
    uint64_t marker;
    uint32_t purpose;
    uint64_t sendCount;
    uint64_t sendSize;
    uint64_t recvCount;
    uint64_t recvSize;
    uint32_t priority;
    uint32_t recvTimeout;
    DriverHandle* driverHandle;
    uint64_t abortEvent;
    pthread_mutex_t lock;
    pthread_mutexattr_t lockAttr;
    KnalInitCallback initCallback;
    void* initCallbackData;
    int secure;
    uint8_t* securityContext;   // KNAL_SECURITY_CONTEXT_SIZE bytes
    uint8_t* recvBuffer;        // protected replies
    uint8_t* sendBuffer;        // protected requests
    uint8_t* spareBuffer;       // decrypting a reply larger than the caller's buffer
    int negotiating;
    int needsReset;
    int autoReset;
    int inPrepare;
    int channelNumber;
    CHANNEL* prev;
    CHANNEL* next;
    size_t allocationSize;      // whole allocation, wiped before it is freed
    int lastSendProtected;      // the last request went out protected
    pthread_t prepareThread;    // the thread running the preparation while inPrepare is set
};

#ifdef __cplusplus
extern "C" {
#endif
// CI status -> errno-style code with the side effects on the channel record
// (needsReset, closing a driver channel whose device vanished).
int CiStatusToSystemErrorCode(CHANNEL* channel, uint32_t ciStatus);
#ifdef __cplusplus
}
#endif
