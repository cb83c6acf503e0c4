#include "knal_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "knal_debug.h"
#include "knal_mem.h"
#include "sysroot.h"

extern "C" const char* const s_DeviceNameTemplate = "/vmfs/devices/char/vmkdriver/norvkelo-d0ccb%d";

namespace {

const uint32_t kHandleMarker = 0x48565244; // "DRVH"

std::atomic<int32_t> s_DorqCiInitCount{0};
std::atomic<int> s_DeviceCount{0};
// Threads opening different channels may reach the poll test together: one
// runs it, the others wait for its answer instead of reading a half-made one.
std::atomic<bool> s_DriverPollSupportChecked{false};
std::atomic<bool> s_DriverHasPoll{false};
std::mutex s_DriverPollCheckLock;

void sleepMs(long long ms)
{
    const long long scaled = CSysRoot::scaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1000);
    ts.tv_nsec = static_cast<long>((scaled % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The node path of number n, as the driver names it, mapped through the seam.
std::string nodePath(int n)
{
    char buffer[64];
    snprintf(buffer, 63, s_DeviceNameTemplate, n);
    buffer[62] = 0;
    return CSysRoot::map(buffer);
}

bool validHandle(const DriverHandle* h)
{
    return h && h->marker == kHandleMarker;
}

// Connects to an emulated node and reads its greeting. Returns the descriptor
// or -1 with errno set as an open of the driver's node would set it.
int connectNode(const std::string& path, uint32_t* busyWrites)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int dirFd = -1;
    const std::string address = CSysRoot::socketAddress(path, dirFd);
    if (address.empty())
        return -1;
    memcpy(addr.sun_path, address.c_str(), address.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        if (dirFd >= 0)
            close(dirFd);
        errno = e;
        return -1;
    }
    const int connected = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    const int connectErrno = errno;
    if (dirFd >= 0)
        close(dirFd);
    if (connected != 0) {
        int e = connectErrno;
        close(fd);
        // A socket nobody listens on is a node whose driver is gone.
        errno = (e == ECONNREFUSED) ? ENODEV : e;
        return -1;
    }
    // The emulator greets at once; the wait only bounds a peer that never does.
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 2000);
    } while (r < 0 && errno == EINTR);
    unsigned char greeting[8] = {};
    ssize_t n = r > 0 ? recv(fd, greeting, sizeof greeting, 0) : -1;
    int e = 0;
    if (n < 1)
        e = EIO;
    else if (greeting[0] == DORQCI_GREETING_BUSY)
        e = EBUSY;
    else if (greeting[0] == DORQCI_GREETING_DENIED)
        e = EACCES;
    else if (greeting[0] != DORQCI_GREETING_OPEN)
        e = EIO;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    *busyWrites = n >= 2 ? greeting[1] : 0;
    if (n >= 3 && greeting[2] > 0) {
        struct pollfd q = {fd, POLLIN, 0};
        do {
            r = poll(&q, 1, 2000);
        } while (r < 0 && errno == EINTR);
    }
    // A blocking read of the driver waits about 2 s and then reports EAGAIN;
    // the socket is made to behave the same way.
    const long long waitMs = CSysRoot::scaledMs(2000);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(waitMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((waitMs % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

int openNode(int n, DriverHandle* h)
{
    const std::string path = nodePath(n);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        uint32_t busy = 0;
        int fd = connectNode(path, &busy);
        if (fd >= 0) {
            h->isSocket = 1;
            h->busyWrites = busy;
        }
        return fd;
    }
    h->isSocket = 0;
    h->busyWrites = 0;
    return open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
}

} // namespace

extern "C" {

uint32_t DorqCiInitialize(void* context)
{
    const int32_t before = s_DorqCiInitCount.fetch_add(1);
    if (before != 0) {
        KNAL_DBG(DBG_DETAIL, "DorqCiInitialize: Init count = %d\n", before + 1);
    } else {
        KNAL_DBG(DBG_DETAIL, "DorqCiInitialize(%p)\n", context);
        int found = 0;
        for (int n = 0; n < DORQCI_MAX_DEVICES; ++n) {
            struct stat st;
            if (stat(nodePath(n).c_str(), &st) != 0)
                break;
            ++found;
        }
        s_DeviceCount = found;
        if (found > 0) {
            KNAL_DBG(DBG_INFO, "DorqCiInitialize: norvkelo supports %d channels\n", found);
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            srand(static_cast<unsigned>(tv.tv_usec));
        }
    }
    if (s_DeviceCount > 0)
        return CI_SUCCESS;
    KNAL_DBG(DBG_ERROR, "DorqCiInitialize: No norvkelo devices found\n");
    return CI_NO_DEVICE;
}

void DorqCiTerminate(void)
{
    const int32_t before = s_DorqCiInitCount.fetch_sub(1);
    if (before == 1) {
        KNAL_DBG(DBG_DETAIL, "DorqCiTerminate\n");
        s_DeviceCount = 0;
        std::lock_guard<std::mutex> g(s_DriverPollCheckLock);
        s_DriverPollSupportChecked = false;
        s_DriverHasPoll = false;
    } else if (before <= 0) {
        s_DorqCiInitCount.fetch_add(1);
        KNAL_DBG(DBG_ERROR, "DorqCiTerminate: Negative init count!\n");
    } else {
        KNAL_DBG(DBG_DETAIL, "DorqCiTerminate: Init count = %d\n", before - 1);
    }
}

uint32_t DorqCiCreate(void* reserved, DriverHandle** handle, uint64_t sendCount, uint64_t sendSize,
                      uint64_t recvCount, uint64_t recvSize, int32_t priority)
{
    KNAL_DBG(DBG_DETAIL, "DorqCiCreate: Send = %d/%d, Recv = %d/%d, Priority = %d\n", static_cast<int>(sendCount),
             static_cast<int>(sendSize), static_cast<int>(recvCount), static_cast<int>(recvSize), priority);
    if (handle)
        *handle = nullptr;
    if (s_DeviceCount <= 0 || s_DorqCiInitCount.load() <= 0) {
        KNAL_DBG(DBG_ERROR, "DorqCiCreate: No norvkelo devices found\n");
        return CI_NO_DEVICE;
    }
    if (!handle)
        return CI_INVALID_HANDLE;
    DriverHandle* h = nullptr;
    try {
        h = static_cast<DriverHandle*>(ucalloc(1, sizeof(DriverHandle)));
    } catch (...) {
        KNAL_DBG(DBG_ERROR, "DorqCiCreate: Out of memory\n");
        return CI_OUT_OF_MEMORY;
    }
    h->sendCount = sendCount;
    h->sendSize = sendSize;
    h->recvCount = recvCount;
    h->recvSize = recvSize;
    h->priority = priority;
    h->fd = -1;
    h->channelNumber = -1;

    const int count = s_DeviceCount;
    int start = static_cast<int>(static_cast<double>(rand()) * (1.0 / 2147483648.0) * count);
    if (start >= count)
        start = count - 1;
    int opened = -1;
    int busy = 0;
    for (int i = 0; i < count; ++i) {
        const int n = (start + i) % count;
        int fd = openNode(n, h);
        if (fd >= 0) {
            h->fd = fd;
            opened = n;
            break;
        }
        const int e = errno;
        if (e == EACCES) {
            KNAL_DBG(DBG_ERROR, "DorqCiCreate: Access denied to %s\n", nodePath(n).c_str());
            ufree(h);
            return CI_ACCESS_DENIED;
        }
        if (e == EBUSY)
            ++busy;
        else
            KNAL_DBG(DBG_WARNING, "DorqCiCreate: Error %d while trying to open %s\n", e, nodePath(n).c_str());
    }
    if (opened < 0 && busy == 0) {
        // Not one node was taken by another user: they failed to open (gone
        // since the probe, an I/O error), which no wait for a free one mends.
        KNAL_DBG(DBG_ERROR, "DorqCiCreate: No channel could be opened\n");
        ufree(h);
        return CI_IO_ERROR;
    }
    if (opened < 0) {
        KNAL_DBG(DBG_ERROR, "DorqCiCreate: No channel available\n");
        ufree(h);
        return CI_NO_CHANNEL;
    }
    if (!s_DriverPollSupportChecked.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(s_DriverPollCheckLock);
        if (!s_DriverPollSupportChecked.load(std::memory_order_relaxed)) {
            struct pollfd p = {h->fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) {
                s_DriverHasPoll.store(true, std::memory_order_relaxed);
                KNAL_DBG(DBG_DETAIL, "DorqCiCreate: Will use poll() system call\n");
            }
            s_DriverPollSupportChecked.store(true, std::memory_order_release);
        }
    }
    sleepMs(1);
    KNAL_DBG(DBG_DETAIL, "DorqCiCreate: Channel = %d, Handle = %p\n", opened, static_cast<void*>(h));
    h->channelNumber = opened;
    h->marker = kHandleMarker;
    *handle = h;
    return CI_SUCCESS;
}

uint32_t DorqCiOpen(void* reserved, DriverHandle** handle)
{
    if (handle)
        *handle = nullptr;
    return CI_NOT_IMPLEMENTED;
}

uint32_t DorqCiClose(DriverHandle* handle)
{
    KNAL_DBG(DBG_DETAIL, "DorqCiClose: Handle = %p\n", static_cast<void*>(handle));
    if (!validHandle(handle)) {
        KNAL_DBG(DBG_ERROR, "DorqCiClose: Invalid handle\n");
        return CI_INVALID_HANDLE;
    }
    if (handle->fd > 2) {
        KNAL_DBG(DBG_DETAIL, "DorqCiClose: Closing channel %d\n", handle->channelNumber);
        close(handle->fd);
        sleepMs(1);
    }
    handle->marker = 0;
    ufree(handle);
    return CI_SUCCESS;
}

uint32_t DorqCiSend(DriverHandle* handle, const void* packet, uint32_t length, uint32_t* ciStatus)
{
    uint32_t dummy;
    uint32_t* status = ciStatus ? ciStatus : &dummy;
    if (!validHandle(handle)) {
        KNAL_DBG(DBG_ERROR, "DorqCiSend: Invalid handle\n");
        *status = CI_INVALID_HANDLE;
        return 0;
    }
    if (!packet || length < DORQCI_MIN_PACKET || length > DORQCI_MAX_PACKET) {
        KNAL_DBG(DBG_ERROR, "DorqCiSend: Invalid packet size\n");
        *status = CI_INVALID_HANDLE;
        return 0;
    }
    ssize_t n;
    if (handle->isSocket) {
        if (handle->busyWrites > 0) {
            // The emulated driver announced that this write is refused.
            --handle->busyWrites;
            n = -1;
            errno = EBUSY;
        } else {
            n = send(handle->fd, packet, length, MSG_NOSIGNAL);
        }
    } else {
        n = write(handle->fd, packet, length);
    }
    if (n < 0) {
        *status = errno == EBUSY ? CI_BUSY : CI_IO_ERROR;
        return 0;
    }
    *status = CI_SUCCESS;
    return static_cast<uint32_t>(n);
}

uint32_t DorqCiRecv(DriverHandle* handle, void* buffer, uint32_t bufferSize, uint32_t* ciStatus,
                    const uint32_t* timeoutMs)
{
    uint32_t dummy;
    uint32_t* status = ciStatus ? ciStatus : &dummy;
    if (!validHandle(handle) || !buffer) {
        KNAL_DBG(DBG_ERROR, "DorqCiRecv: Invalid handle\n");
        *status = CI_INVALID_HANDLE;
        return 0;
    }
    const uint32_t wait = timeoutMs ? *timeoutMs : 0;
    int attempts;
    if (s_DriverHasPoll) {
        struct pollfd p = {handle->fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, static_cast<int>(CSysRoot::scaledMs(wait)));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            *status = CI_TIMEOUT;
            return 0;
        }
        attempts = 1;
    } else {
        attempts = static_cast<int>(wait / 2000 + 1);
    }
    ssize_t n = -1;
    *status = CI_TIMEOUT;
    for (int i = 0; i < attempts; ++i) {
        n = read(handle->fd, buffer, bufferSize);
        if (n > 0 || (n == 0 && !handle->isSocket)) {
            *status = CI_SUCCESS;
            break;
        }
        if (n == 0) {
            // The emulator went away: to the caller this is a broken channel.
            n = -1;
            *status = CI_IO_ERROR;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *status = CI_TIMEOUT;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        *status = CI_IO_ERROR;
        break;
    }
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int DorqCiGetChannelNumber(DriverHandle* handle, uint32_t* ciStatus)
{
    if (!validHandle(handle)) {
        KNAL_DBG(DBG_ERROR, "DorqCiGetChannelNumber: Invalid handle\n");
        if (ciStatus)
            *ciStatus = CI_INVALID_HANDLE;
        return -1;
    }
    if (ciStatus)
        *ciStatus = CI_SUCCESS;
    KNAL_DBG(DBG_DETAIL, "DorqCiGetChannelNumber: Handle = %p, ChannelNumber = %d\n", static_cast<void*>(handle),
             handle->channelNumber);
    return handle->channelNumber;
}

int DorqCiDeviceCount(void)
{
    return s_DeviceCount.load();
}

int DorqCiDriverHasPoll(void)
{
    return s_DriverHasPoll ? 1 : 0;
}

} // extern "C"
