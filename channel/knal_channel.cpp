#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "knal.h"
#include "knal_debug.h"
#include "knal_driver.h"
#include "knal_internal.h"
#include "knal_mem.h"
#include "knal_sechook.h"
#include "sysroot.h"

extern "C" const int SystemErrorList[42] = {
    0,                          // 0
    19, 19,                     // 1, 2
    12,                         // 3
    5,                          // 4
    22, 22,                     // 5, 6
    12, 12, 12, 12,             // 7-10
    22,                         // 11
    2, 2,                       // 12, 13
    12, 12, 12, 12, 12,         // 14-18
    5,                          // 19
    16,                         // 20
    11,                         // 21
    5, 5,                       // 22, 23
    13,                         // 24
    32,                         // 25
    5, 5, 5, 5, 5,              // 26-30
    95,                         // 31
    5, 5,                       // 32, 33
    110,                        // 34
    5,                          // 35
    32,                         // 36
    5,                          // 37
    32,                         // 38
    22,                         // 39
    5, 5,                       // 40, 41
};

namespace {

std::atomic<int32_t> s_KnalInitCount{0};
std::mutex s_ModuleLock;   // first initialisation and last termination
CHANNEL* s_pFirstChannel = nullptr;
pthread_mutex_t s_ChannelListCritSec;
pthread_mutexattr_t s_ChannelListAttr;
std::atomic<int> s_DefaultRecvTimeout{KNAL_DEFAULT_RECV_TIMEOUT};
std::atomic<uint32_t> s_NextSequenceNumber{0};

const uint32_t kDriverWaitMs = 6000;

void sleepMs(long long ms)
{
    const long long scaled = CSysRoot::scaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1000);
    ts.tv_nsec = static_cast<long>((scaled % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsInitialized()
{
    return s_KnalInitCount.load() != 0;
}

bool validChannel(const CHANNEL* c)
{
    return c && c->marker == KNAL_CHANNEL_MARKER;
}

// Only the thread that runs a preparation may bypass the lock; any other
// thread waits for the lock like every other caller.
bool insideOwnPreparation(const CHANNEL* c)
{
    return __atomic_load_n(&c->inPrepare, __ATOMIC_ACQUIRE) && pthread_equal(c->prepareThread, pthread_self());
}

void beginPrepare(CHANNEL* c)
{
    c->prepareThread = pthread_self();
    __atomic_store_n(&c->inPrepare, 1, __ATOMIC_RELEASE);
}

void endPrepare(CHANNEL* c)
{
    __atomic_store_n(&c->inPrepare, 0, __ATOMIC_RELEASE);
}

struct ChannelLock
{
    explicit ChannelLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~ChannelLock() { pthread_mutex_unlock(m_); }
    pthread_mutex_t* m_;
};

void makeRecursive(pthread_mutex_t* m, pthread_mutexattr_t* attr)
{
    pthread_mutexattr_init(attr);
    pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, attr);
}

bool purposeCanBeSecure(CHANNELPURPOSE p)
{
    return p == 0 || p == 1 || p == 4 || p == 5;
}

// Common argument checks of the public functions; logs the refusal under the
// caller's name.
int checkChannel(const char* fn, HCHANNEL c)
{
    if (!IsInitialized()) {
        KNAL_DBG(DBG_ERROR, "%s: KNAL module is not initialized\n", fn);
        return KNAL_EILSEQ;
    }
    if (!c) {
        KNAL_DBG(DBG_ERROR, "%s: Invalid parameter: hChannel == NULL\n", fn);
        return KNAL_EINVAL;
    }
    if (!validChannel(c)) {
        KNAL_DBG(DBG_ERROR, "%s: Invalid HCHANNEL: %p\n", fn, static_cast<void*>(c));
        return KNAL_EINVAL;
    }
    return KNAL_OK;
}

void CloseChannel(CHANNEL* c)
{
    if (!c->driverHandle)
        return;
    KNAL_DBG(DBG_INFO, "CloseChannel: Closing DorqCi channel %p (%d)\n", static_cast<void*>(c->driverHandle),
             c->channelNumber);
    DorqCiClose(c->driverHandle);
    c->driverHandle = nullptr;
    c->channelNumber = -1;
}

int CreateChannel(CHANNEL* c)
{
    uint32_t ci = CI_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            KNAL_DBG(DBG_WARNING, "CreateChannel: Retrying DorqCiCreate\n");
            sleepMs(2000);
        }
        DriverHandle* h = nullptr;
        ci = DorqCiCreate(nullptr, &h, c->sendCount, c->sendSize, c->recvCount, c->recvSize,
                          static_cast<int32_t>(c->priority));
        if (ci == CI_SUCCESS) {
            c->driverHandle = h;
            c->channelNumber = DorqCiGetChannelNumber(h, nullptr);
            KNAL_DBG(DBG_INFO, "CreateChannel: Created DorqCi channel %p (%d)\n", static_cast<void*>(h),
                     c->channelNumber);
            return KNAL_OK;
        }
        if (ci == CI_NO_DEVICE || ci == CI_ACCESS_DENIED)
            break;
    }
    c->channelNumber = -1;
    KNAL_DBG(DBG_ERROR, "CreateChannel: DorqCiCreate failed (CiStatus=%d)\n", static_cast<int>(ci));
    return CiStatusToSystemErrorCode(c, ci);
}

void DrainRecvQueue(CHANNEL* c)
{
    uint8_t scratch[8];
    int drained = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t ci = CI_SUCCESS;
        DorqCiRecv(c->driverHandle, scratch, sizeof scratch, &ci, nullptr);
        if (ci != CI_SUCCESS)
            break;
        ++drained;
    }
    if (drained)
        KNAL_DBG(DBG_WARNING, "DrainRecvQueue: Drained %d packet(s)\n", drained);
}

int PacketExchange(CHANNEL* c, const KNALHDR* request, void* response, uint32_t length, int timeoutMs);

int CreateAndPrepareChannel(CHANNEL* c)
{
    // The old driver channel is closed before a new one is opened: a process
    // that holds the only node it may have gets that node back, instead of
    // waiting for a second one while others wait for it.
    if (DriverHandle* old = c->driverHandle) {
        c->driverHandle = nullptr;
        c->channelNumber = -1;
        KNAL_DBG(DBG_INFO, "CreateOrResetChannel: Will close DorqCi channel %p\n", static_cast<void*>(old));
        KNAL_DBG(DBG_INFO, "CreateOrResetChannel: Closing DorqCi channel %p\n", static_cast<void*>(old));
        DorqCiClose(old);
        sleepMs(100);
    }
    const int rc = CreateChannel(c);
    if (rc != KNAL_OK)
        return rc;

    sleepMs(100);
    DrainRecvQueue(c);

    beginPrepare(c);
    int failure = KNAL_OK;
    if (c->secure) {
        const int supported = KnalIsSecuritySupported();
        if (supported == 0) {
            c->secure = 0;
            KNAL_DBG(DBG_DETAIL, "PrepareChannel: Encryption is not supported\n");
        } else if (supported < 0) {
            failure = KNAL_EILSEQ;
        }
    }
    if (failure == KNAL_OK && c->secure) {
        c->negotiating = 1;
        const int n = KnalSec_NegotiateEncryption(c);
        if (n == KNAL_OK) {
            KNAL_DBG(DBG_DETAIL, "PrepareChannel: Encryption enabled for CHANNEL %p (%d)\n", static_cast<void*>(c),
                     c->channelNumber);
            c->negotiating = 0;
        } else if (n == KNAL_EOPNOTSUPP) {
            KNAL_DBG(DBG_DETAIL, "PrepareChannel: Encryption not required for CHANNEL %p (%d)\n",
                     static_cast<void*>(c), c->channelNumber);
            c->secure = 0;
            c->negotiating = 0;
        } else {
            KNAL_DBG(DBG_ERROR, "PrepareChannel: NegotiateEncryption failed for CHANNEL %p (%d)\n",
                     static_cast<void*>(c), c->channelNumber);
            failure = n;
        }
    }
    if (failure == KNAL_OK && c->secure) {
        const int a = KnalSec_Authenticate(c);
        if (a == KNAL_OK) {
            KNAL_DBG(DBG_DETAIL, "PrepareChannel: Authentication successful for CHANNEL %p (%d)\n",
                     static_cast<void*>(c), c->channelNumber);
        } else if (a == KNAL_EOPNOTSUPP) {
            KNAL_DBG(DBG_DETAIL, "PrepareChannel: Authentication not required for CHANNEL %p (%d)\n",
                     static_cast<void*>(c), c->channelNumber);
        } else {
            KNAL_DBG(DBG_ERROR, "PrepareChannel: Authentication failed for CHANNEL %p (%d)\n", static_cast<void*>(c),
                     c->channelNumber);
            failure = a;
        }
    }
    if (failure == KNAL_OK && c->initCallback) {
        KNAL_DBG(DBG_DETAIL, "PrepareChannel: Invoking InitCallback for CHANNEL %p (%d)\n", static_cast<void*>(c),
                 c->channelNumber);
        if (c->initCallback(c, c->initCallbackData) != 0) {
            KNAL_DBG(DBG_ERROR, "PrepareChannel: InitCallback failed for CHANNEL %p (%d)\n", static_cast<void*>(c),
                     c->channelNumber);
            failure = KNAL_EPIPE;
        }
    }
    endPrepare(c);
    if (failure != KNAL_OK) {
        CloseChannel(c);
        return failure == KNAL_EACCES ? KNAL_EACCES : KNAL_EPIPE;
    }
    c->needsReset = 0;
    return KNAL_OK;
}

int SendPacket(CHANNEL* c, const KNALHDR* packet)
{
    const uint32_t length = packet->size & KNAL_SIZE_MASK;
    if (!c->driverHandle)
        return KNAL_EPIPE;
    if (length < KNAL_MIN_PACKET_SIZE || length > KNAL_MAX_PACKET_SIZE) {
        KNAL_DBG(DBG_ERROR, "SendPacket: Invalid packet size\n");
        return KNAL_EINVAL;
    }
    const void* out = packet;
    uint32_t outLength = length;
    c->lastSendProtected = 0;
    if (c->secure && !c->negotiating && KnalSec_ShouldEncryptPacket(packet)) {
        uint32_t n = 0;
        const int rc = KnalSec_PrepareSendPacket(c, packet, length, c->sendBuffer, &n);
        if (rc != KNAL_OK) {
            KNAL_DBG(DBG_ERROR, "SendPacket: PrepareSendPacket failed\n");
            return rc;
        }
        if (n < KNAL_MIN_PACKET_SIZE || n > KNAL_MAX_PACKET_SIZE) {
            KNAL_DBG(DBG_ERROR, "SendPacket: PrepareSendPacket failed\n");
            return KNAL_EINVAL;
        }
        out = c->sendBuffer;
        outLength = n;
        c->lastSendProtected = 1;
    }
    uint32_t ci = CI_SUCCESS;
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0)
            sleepMs(50);
        DorqCiSend(c->driverHandle, out, outLength, &ci);
        if (ci != CI_BUSY)
            break;
    }
    return CiStatusToSystemErrorCode(c, ci);
}

// Receives one packet; *received holds the length handed to the caller.
int RecvPacket(CHANNEL* c, void* buffer, uint32_t length, int timeoutMs, uint32_t* received)
{
    *received = 0;
    const bool secureRecv = c->secure && !c->negotiating;
    uint8_t* target = secureRecv ? c->recvBuffer : static_cast<uint8_t*>(buffer);
    const uint32_t targetLength = secureRecv ? KNAL_BUFFER_SIZE : length;
    const long long seconds = (static_cast<long long>(timeoutMs) + 999) / 1000;
    const long long budget = CSysRoot::scaledMs(seconds * 1000);
    const long long start = monotonicMs();
    int rc;
    uint32_t n = 0;
    for (;;) {
        if (!c->driverHandle)
            return KNAL_EPIPE;
        uint32_t ci = CI_SUCCESS;
        const uint32_t wait = kDriverWaitMs;
        n = DorqCiRecv(c->driverHandle, target, targetLength, &ci, seconds ? &wait : nullptr);
        rc = CiStatusToSystemErrorCode(c, ci);
        if (rc == KNAL_EAGAIN || rc == KNAL_ETIMEDOUT) {
            if (seconds == 0)
                break;
            KNAL_DBG(DBG_DETAIL, "RecvPacket: Retry\n");
            if (monotonicMs() - start < budget)
                continue;
            break;
        }
        if (rc == KNAL_EBUSY) {
            KNAL_DBG(DBG_DETAIL, "RecvPacket: Retry (device busy)\n");
            sleepMs(1000);
            if (monotonicMs() - start < budget)
                continue;
            break;
        }
        break;
    }
    if (rc != KNAL_OK)
        return rc;
    if (n < KNAL_MIN_PACKET_SIZE) {
        KNAL_DBG(DBG_ERROR, "RecvPacket: Runt packet (Size=%d)\n", static_cast<int>(n));
        return KNAL_EPROTO;
    }
    if (secureRecv) {
        uint32_t processed = length;
        rc = KnalSec_ProcessRecvPacket(c, c->lastSendProtected != 0, c->recvBuffer, n, buffer, &processed);
        if (rc != KNAL_OK) {
            KNAL_DBG(DBG_ERROR, "RecvPacket: ProcessRecvPacket failed\n");
            return rc;
        }
        // Never report more than the caller's buffer holds.
        n = processed < length ? processed : length;
        if (n < KNAL_MIN_PACKET_SIZE) {
            KNAL_DBG(DBG_ERROR, "RecvPacket: Runt packet (Size=%d)\n", static_cast<int>(n));
            return KNAL_EPROTO;
        }
    }
    *received = n;
    return KNAL_OK;
}

int PacketExchange(CHANNEL* c, const KNALHDR* request, void* response, uint32_t length, int timeoutMs)
{
    int rc = SendPacket(c, request);
    if (rc != KNAL_OK) {
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: SendPacket failed (%d)\n", rc);
        return rc;
    }
    const KNALHDR* reply = static_cast<const KNALHDR*>(response);
    uint32_t received = 0;
    rc = KNAL_EPROTO;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!c->driverHandle) {
            rc = KNAL_EPIPE;
            break;
        }
        if (length < KNAL_MIN_PACKET_SIZE) {
            rc = KNAL_ERANGE;
            break;
        }
        rc = RecvPacket(c, response, length, timeoutMs, &received);
        if (rc != KNAL_OK)
            break;
        // From here on at least 8 bytes of the buffer hold what arrived.
        if (reply->sequence != request->sequence) {
            KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n",
                     request->sequence, reply->sequence);
            rc = KNAL_EPROTO;
            continue;
        }
        if (reply->command == KNAL_ERROR_COMMAND) {
            if (received >= 12) {
                uint32_t code;
                memcpy(&code, static_cast<const uint8_t*>(response) + 8, sizeof code);
                KNAL_DBG(DBG_ERROR, "KnalPacketExchange: KNAL error (%08X)\n", code);
                rc = code == KNAL_ERROR_ACCESS_DENIED ? KNAL_EACCES : KNAL_ENOEXEC;
            } else {
                KNAL_DBG(DBG_ERROR, "KnalPacketExchange: KNAL error\n");
                rc = KNAL_ENOEXEC;
            }
            break;
        }
        const uint32_t size = reply->size;
        if (size > length) {
            KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n", size, length);
            rc = KNAL_ERANGE;
        } else if (received < size || size < KNAL_MIN_PACKET_SIZE) {
            KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", received, size);
            rc = KNAL_EPROTO;
        } else {
            rc = KNAL_OK;
        }
        break;
    }
    if (rc == KNAL_EAGAIN || rc == KNAL_ETIMEDOUT)
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Receive timeout\n");
    else if (rc != KNAL_OK)
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Exchange failed (%d)\n", rc);
    return rc;
}

void unlinkChannel(CHANNEL* c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (s_pFirstChannel == c)
        s_pFirstChannel = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

} // namespace

extern "C" {

int CiStatusToSystemErrorCode(CHANNEL* channel, uint32_t ciStatus)
{
    const int code = SystemErrorList[ciStatus > 41 ? 41 : ciStatus];
    if (channel) {
        if (ciStatus == 20 || ciStatus == 25 || ciStatus == 36 || ciStatus == 38)
            channel->needsReset = 1;
        if (ciStatus == CI_NO_DEVICE && channel->driverHandle) {
            CloseChannel(channel);
            channel->needsReset = 1;
        }
    }
    return code;
}

void KnalInitialize(void* context)
{
    // Users on different threads (the audit trail's client, a Redfish
    // transport) may take the first reference together: the module counts
    // as initialised only once the first one has set it up.
    std::lock_guard<std::mutex> g(s_ModuleLock);
    const int32_t before = s_KnalInitCount.load();
    if (before == 0) {
        DorqCiInitialize(context);
        makeRecursive(&s_ChannelListCritSec, &s_ChannelListAttr);
        s_pFirstChannel = nullptr;
        KnalSec_Initialize();
        s_KnalInitCount.fetch_add(1);
        KNAL_DBG(DBG_INFO, "KnalInitialize: KNAL module initialized\n");
    } else {
        s_KnalInitCount.fetch_add(1);
        KNAL_DBG(DBG_INFO, "KnalInitialize: Init count = %d\n", before + 1);
    }
}

void KnalTerminate(void)
{
    std::lock_guard<std::mutex> g(s_ModuleLock);
    const int32_t before = s_KnalInitCount.fetch_sub(1);
    if (before == 1) {
        pthread_mutex_lock(&s_ChannelListCritSec);
        while (s_pFirstChannel) {
            CHANNEL* c = s_pFirstChannel;
            if (KnalClose(c) != KNAL_OK)
                unlinkChannel(c);
        }
        pthread_mutex_unlock(&s_ChannelListCritSec);
        pthread_mutex_destroy(&s_ChannelListCritSec);
        pthread_mutexattr_destroy(&s_ChannelListAttr);
        KnalSec_Terminate();
        KNAL_DBG(DBG_INFO, "KnalTerminate: KNAL module terminated\n");
        DorqCiTerminate();
    } else if (before <= 0) {
        s_KnalInitCount.fetch_add(1);
        KNAL_DBG(DBG_ERROR, "KnalTerminate: Negative init count!\n");
    } else {
        KNAL_DBG(DBG_INFO, "KnalTerminate: Init count = %d\n", before - 1);
    }
}

int KnalCreateSpecial(HCHANNEL* channel, CHANNELPURPOSE purpose)
{
    if (!IsInitialized()) {
        KNAL_DBG(DBG_ERROR, "KnalCreate: KNAL module is not initialized\n");
        return KNAL_EILSEQ;
    }
    if (!channel) {
        KNAL_DBG(DBG_ERROR, "KnalCreate: Invalid parameter: phChannel == NULL\n");
        return KNAL_EINVAL;
    }
    *channel = nullptr;
    const bool canBeSecure = purposeCanBeSecure(purpose);
    const bool secure = canBeSecure && KnalIsSecuritySupported() != 0;
    const size_t extra = secure ? 3 * KNAL_BUFFER_SIZE + KnalSec_GetContextSize() : 0;
    CHANNEL* c = nullptr;
    try {
        c = static_cast<CHANNEL*>(ucalloc(1, sizeof(CHANNEL) + extra));
    } catch (const std::bad_alloc&) {
        KNAL_DBG(DBG_ERROR, "KnalCreate: Can't allocate CHANNEL structure\n");
        return KNAL_ENOMEM;
    }
    c->allocationSize = sizeof(CHANNEL) + extra;
    c->purpose = purpose;
    const bool small = purpose == 2 || purpose == 3 || purpose == 6 || purpose == 7;
    c->sendCount = 2;
    c->sendSize = small ? 1024 : 4096;
    c->recvCount = (purpose == 3 || purpose == 5) ? 4 : 2;
    c->recvSize = small ? 1024 : 4096;
    c->priority = 0;
    c->recvTimeout = static_cast<uint32_t>(s_DefaultRecvTimeout.load());
    c->channelNumber = -1;
    c->marker = KNAL_CHANNEL_MARKER;
    if (secure) {
        uint8_t* base = reinterpret_cast<uint8_t*>(c + 1);
        c->secure = 1;
        c->recvBuffer = base;
        c->sendBuffer = base + KNAL_BUFFER_SIZE;
        c->spareBuffer = base + 2 * KNAL_BUFFER_SIZE;
        c->securityContext = base + 3 * KNAL_BUFFER_SIZE;
        const int rc = KnalSec_CreateChannel(c);
        if (rc != KNAL_OK) {
            KNAL_DBG(DBG_ERROR, "KnalCreate: Security initialization failed\n");
            c->marker = KNAL_CHANNEL_FREED;
            ufree_wiped(c, c->allocationSize);
            return rc;
        }
    }
    makeRecursive(&c->lock, &c->lockAttr);
    pthread_mutex_lock(&s_ChannelListCritSec);
    c->next = s_pFirstChannel;
    if (s_pFirstChannel)
        s_pFirstChannel->prev = c;
    s_pFirstChannel = c;
    pthread_mutex_unlock(&s_ChannelListCritSec);
    *channel = c;
    KNAL_DBG(DBG_INFO, "KnalCreate: Created CHANNEL %p\n", static_cast<void*>(c));
    return KNAL_OK;
}

int KnalCreate(HCHANNEL* channel)
{
    return KnalCreateSpecial(channel, 0);
}

int KnalClose(HCHANNEL c)
{
    if (!c) {
        KNAL_DBG(DBG_ERROR, "KnalClose: Invalid parameter: hChannel == NULL\n");
        return KNAL_EINVAL;
    }
    if (!validChannel(c)) {
        KNAL_DBG(DBG_ERROR, "KnalClose: Invalid HCHANNEL: %p\n", static_cast<void*>(c));
        return KNAL_EINVAL;
    }
    // The list mutex is recursive: KnalTerminate already holds it here.
    pthread_mutex_lock(&s_ChannelListCritSec);
    unlinkChannel(c);
    pthread_mutex_unlock(&s_ChannelListCritSec);
    CloseChannel(c);
    pthread_mutex_destroy(&c->lock);
    pthread_mutexattr_destroy(&c->lockAttr);
    c->marker = KNAL_CHANNEL_FREED;
    if (c->secure || c->securityContext)
        KnalSec_CloseChannel(c);
    // The buffers may still hold decrypted replies and login tokens.
    const size_t size = c->allocationSize;
    secure_memset(reinterpret_cast<uint8_t*>(c) + sizeof(uint64_t), 0, size - sizeof(uint64_t));
    KNAL_DBG(DBG_INFO, "KnalClose: Closed CHANNEL %p\n", static_cast<void*>(c));
    ufree(c);
    return KNAL_OK;
}

int KnalNeedsReset(HCHANNEL c)
{
    const int rc = checkChannel("KnalNeedsReset", c);
    if (rc != KNAL_OK)
        return rc;
    ChannelLock guard(&c->lock);
    return (!c->driverHandle || c->needsReset) ? 1 : 0;
}

int KnalResetSpecial(HCHANNEL c, int force)
{
    int rc = checkChannel("KnalReset", c);
    if (rc != KNAL_OK)
        return rc;
    if (insideOwnPreparation(c)) {
        KNAL_DBG(DBG_ERROR, "KnalReset: Reset invalid during init callback\n");
        return KNAL_EINVAL;
    }
    ChannelLock guard(&c->lock);
    if (!c->driverHandle || force || c->needsReset) {
        rc = CreateAndPrepareChannel(c);
        if (rc == KNAL_OK)
            KNAL_DBG(DBG_INFO, "KnalReset: CHANNEL %p is ready\n", static_cast<void*>(c));
        else
            KNAL_DBG(DBG_ERROR, "KnalReset: CHANNEL %p is NOT ready\n", static_cast<void*>(c));
    }
    return rc;
}

int KnalReset(HCHANNEL c)
{
    return KnalResetSpecial(c, 0);
}

int KnalPacketExchangeSpecifyTimeout(HCHANNEL c, const void* request, void* response, uint32_t length,
                                     int recvTimeout)
{
    int rc = checkChannel("KnalPacketExchange", c);
    if (rc != KNAL_OK)
        return rc;
    if (!request) {
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Invalid parameter: pRequest == NULL\n");
        return KNAL_EINVAL;
    }
    if (!response) {
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Invalid parameter: pResponse == NULL\n");
        return KNAL_EINVAL;
    }
    if (length < sizeof(KNALHDR)) {
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Invalid parameter: ResponseBufferLength < sizeof(KNALHDR)\n");
        return KNAL_EINVAL;
    }
    if (recvTimeout < 0) {
        KNAL_DBG(DBG_ERROR, "KnalPacketExchange: Invalid parameter: RecvTimeout < 0\n");
        return KNAL_EINVAL;
    }
    const int timeout = recvTimeout == 0 ? static_cast<int>(c->recvTimeout) : recvTimeout;
    const KNALHDR* req = static_cast<const KNALHDR*>(request);
    if (insideOwnPreparation(c))
        return PacketExchange(c, req, response, length, timeout);
    // Read under the lock: another thread may be resetting the channel.
    ChannelLock guard(&c->lock);
    if (c->needsReset && !c->autoReset) {
        KNAL_DBG(DBG_WARNING, "KnalPacketExchange: Channel needs to be reset\n");
        return KNAL_EPIPE;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A used-up nonce counter is never wrapped: the channel gets new keys first.
        if (!c->driverHandle || c->needsReset
            || (c->secure && !c->negotiating && KnalSec_NeedsRenegotiation(c))) {
            rc = CreateAndPrepareChannel(c);
            if (rc != KNAL_OK) {
                KNAL_DBG(DBG_ERROR, "KnalPacketExchange: CreateAndPrepareChannel failed (%d)\n", rc);
                break;
            }
        }
        if (c->negotiating && c->secure) {
            beginPrepare(c);
            rc = KnalSec_NegotiateEncryption(c);
            if (rc == KNAL_OK)
                c->negotiating = 0;
            endPrepare(c);
            if (rc != KNAL_OK) {
                KNAL_DBG(DBG_ERROR, "KnalPacketExchange: NegotiateEncryption failed (%d)\n", rc);
                break;
            }
        }
        rc = PacketExchange(c, req, response, length, timeout);
        if (rc == KNAL_OK || !(c->needsReset && c->autoReset))
            break;
    }
    return rc;
}

int KnalPacketExchange(HCHANNEL c, const void* request, void* response, uint32_t length)
{
    return KnalPacketExchangeSpecifyTimeout(c, request, response, length, 0);
}

int KnalPing(HCHANNEL c)
{
    KNAL_DBG(DBG_DETAIL, "KnalPing: CHANNEL %p\n", static_cast<void*>(c));
    uint8_t request[16] = {};
    KNALHDR hdr = {16, KNAL_PING_SEQUENCE, KNAL_PING_COMMAND, 0, 0};
    memcpy(request, &hdr, sizeof hdr);
    uint8_t reply[16] = {};
    return KnalPacketExchangeSpecifyTimeout(c, request, reply, sizeof reply, 10000);
}

int KnalResetAndVerify(HCHANNEL c, int limitSeconds)
{
    return KnalResetAndVerifyWhile(c, limitSeconds, nullptr, nullptr);
}

int KnalResetAndVerifyWhile(HCHANNEL c, int limitSeconds, int (*goOn)(void*), void* data)
{
    KNAL_DBG(DBG_DETAIL, "KnalResetAndVerify: Begin CHANNEL %p\n", static_cast<void*>(c));
    const long long limit = CSysRoot::scaledMs((limitSeconds > 0 ? limitSeconds : 60) * 1000LL);
    const long long start = monotonicMs();
    int rc;
    for (;;) {
        if (goOn && !goOn(data)) {
            rc = KNAL_ETIMEDOUT;
            break;
        }
        KNAL_DBG(DBG_DETAIL, "KnalResetAndVerify: Checking CHANNEL %p\n", static_cast<void*>(c));
        rc = KnalResetSpecial(c, 1);
        if (rc == KNAL_EACCES || rc == KNAL_ENODEV) {
            KNAL_DBG(DBG_ERROR, "KnalResetAndVerify: Fatal error on CHANNEL %p\n", static_cast<void*>(c));
            break;
        }
        if (rc == KNAL_OK) {
            rc = KnalPing(c);
            if (rc == KNAL_OK)
                break;
        }
        if (rc == KNAL_EINVAL || rc == KNAL_EILSEQ)
            break;  // a bad handle or a module gone: nothing a retry can mend
        if (monotonicMs() - start > limit) {
            rc = KNAL_ETIMEDOUT;
            break;
        }
        sleepMs(1000);
    }
    KNAL_DBG(DBG_DETAIL, "KnalResetAndVerify: End CHANNEL %p, Status %d\n", static_cast<void*>(c), rc);
    return rc;
}

int KnalSend(HCHANNEL c, const void* packet)
{
    int rc = checkChannel("KnalSend", c);
    if (rc != KNAL_OK)
        return rc;
    if (!packet) {
        KNAL_DBG(DBG_ERROR, "KnalSend: Invalid parameter: pPacket == NULL\n");
        return KNAL_EINVAL;
    }
    if (insideOwnPreparation(c))
        return SendPacket(c, static_cast<const KNALHDR*>(packet));
    ChannelLock guard(&c->lock);
    if (c->needsReset) {
        KNAL_DBG(DBG_WARNING, "KnalSend: Channel needs to be reset\n");
        return KNAL_EPIPE;
    }
    if (!c->driverHandle) {
        rc = CreateAndPrepareChannel(c);
        if (rc != KNAL_OK)
            return rc;
    }
    return SendPacket(c, static_cast<const KNALHDR*>(packet));
}

int KnalRecvSpecifyTimeout(HCHANNEL c, void* buffer, uint32_t length, int recvTimeout)
{
    int rc = checkChannel("KnalRecv", c);
    if (rc != KNAL_OK)
        return rc;
    if (!buffer) {
        KNAL_DBG(DBG_ERROR, "KnalRecv: Invalid parameter: pBuffer == NULL\n");
        return KNAL_EINVAL;
    }
    if (length < sizeof(KNALHDR)) {
        KNAL_DBG(DBG_ERROR, "KnalRecv: Invalid parameter: BufferLength < sizeof(KNALHDR)\n");
        return KNAL_EINVAL;
    }
    if (recvTimeout < 0) {
        KNAL_DBG(DBG_ERROR, "KnalRecv: Invalid parameter: RecvTimeout < 0\n");
        return KNAL_EINVAL;
    }
    const int timeout = recvTimeout == 0 ? static_cast<int>(c->recvTimeout) : recvTimeout;
    ChannelLock guard(&c->lock);
    if (!c->driverHandle)
        return KNAL_EPIPE;
    uint32_t received = 0;
    rc = RecvPacket(c, buffer, length, timeout, &received);
    if (rc != KNAL_OK)
        return rc;
    const KNALHDR* h = static_cast<const KNALHDR*>(buffer);
    if (h->size > length)
        return KNAL_ERANGE;
    if (received < h->size && h->command != KNAL_ERROR_COMMAND)
        return KNAL_EPROTO;
    return KNAL_OK;
}

int KnalRecv(HCHANNEL c, void* buffer, uint32_t length)
{
    return KnalRecvSpecifyTimeout(c, buffer, length, 0);
}

int KnalGetDefaultRecvTimeout(void)
{
    return s_DefaultRecvTimeout.load();
}

int KnalSetDefaultRecvTimeout(int timeoutMs)
{
    if (timeoutMs <= 0) {
        KNAL_DBG(DBG_ERROR, "KnalSetDefaultRecvTimeout: Invalid parameter: RecvTimeout <= 0\n");
        return KNAL_EINVAL;
    }
    s_DefaultRecvTimeout.store(timeoutMs);
    return KNAL_OK;
}

int KnalGetRecvTimeout(HCHANNEL c, int* timeoutMs)
{
    const int rc = checkChannel("KnalGetRecvTimeout", c);
    if (rc != KNAL_OK)
        return rc;
    if (!timeoutMs)
        return KNAL_EINVAL;
    *timeoutMs = static_cast<int>(c->recvTimeout);
    return KNAL_OK;
}

int KnalSetRecvTimeout(HCHANNEL c, int timeoutMs)
{
    const int rc = checkChannel("KnalSetRecvTimeout", c);
    if (rc != KNAL_OK)
        return rc;
    if (timeoutMs < 0) {
        KNAL_DBG(DBG_ERROR, "KnalSetRecvTimeout: Invalid parameter: RecvTimeout < 0\n");
        return KNAL_EINVAL;
    }
    c->recvTimeout = static_cast<uint32_t>(timeoutMs == 0 ? s_DefaultRecvTimeout.load() : timeoutMs);
    return KNAL_OK;
}

int KnalGetAutoReset(HCHANNEL c, int* autoReset)
{
    const int rc = checkChannel("KnalGetAutoReset", c);
    if (rc != KNAL_OK)
        return rc;
    if (!autoReset)
        return KNAL_EINVAL;
    *autoReset = c->autoReset;
    return KNAL_OK;
}

int KnalSetAutoReset(HCHANNEL c, int autoReset)
{
    const int rc = checkChannel("KnalSetAutoReset", c);
    if (rc != KNAL_OK)
        return rc;
    c->autoReset = autoReset ? 1 : 0;
    return KNAL_OK;
}

int KnalSetAbortEvent(HCHANNEL c, uint64_t abortEvent)
{
    const int rc = checkChannel("KnalSetAbortEvent", c);
    if (rc != KNAL_OK)
        return rc;
    c->abortEvent = abortEvent;
    return KNAL_OK;
}

int KnalSetInitCallback(HCHANNEL c, KnalInitCallback callback, void* userData)
{
    const int rc = checkChannel("KnalSetInitCallback", c);
    if (rc != KNAL_OK)
        return rc;
    c->initCallback = callback;
    c->initCallbackData = userData;
    return KNAL_OK;
}

int KnalGetChannelNumber(HCHANNEL c)
{
    if (checkChannel("KnalGetChannelNumber", c) != KNAL_OK)
        return -1;
    return c->channelNumber;
}

} // extern "C"

namespace KNAL {

void PACKET::ClearPayload()
{
    const uint32_t size = header.size & KNAL_SIZE_MASK;
    if (size <= sizeof(KNALHDR))
        return;
    const uint32_t limit = size > KNAL_MAX_PACKET_SIZE ? KNAL_MAX_PACKET_SIZE : size;
    memset(payload, 0, limit - sizeof(KNALHDR));
}

Channel::Channel(CHANNELPURPOSE purpose)
{
    handle = nullptr;
    lastStatus = KnalCreateSpecial(&handle, purpose);
    owned = true;
}

Channel::~Channel()
{
    if (handle && owned)
        Close();
}

int Channel::Close()
{
    int rc;
    if (!handle)
        rc = KNAL_OK;
    else if (!owned)
        rc = KNAL_EOPNOTSUPP;
    else {
        rc = KnalClose(handle);
        handle = nullptr;
        owned = false;
    }
    lastStatus = rc;
    return rc;
}

uint16_t Channel::GetNextSequenceNumber()
{
    for (;;) {
        const uint16_t n = static_cast<uint16_t>(s_NextSequenceNumber.fetch_add(1) + 1);
        if (n != 0x0000 && n != 0xFFFF)
            return n;
    }
}

uint16_t Channel::UpdateSequenceNumber(PACKET* packet)
{
    return UpdateSequenceNumber(&packet->header);
}

uint16_t Channel::UpdateSequenceNumber(KNALHDR* header)
{
    const uint16_t n = GetNextSequenceNumber();
    if (header)
        header->sequence = n;
    return n;
}

} // namespace KNAL
