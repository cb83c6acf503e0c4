// Client of the controller's logging service over the packet channel.
#include "blackbox.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "channellease.h"
#include "knal.h"
#include "knal_debug.h"

namespace {

// Request layout: channel header, then group and command.
const size_t kOffSize = 0;
const size_t kOffSequence = 2;
const size_t kOffService = 6;
const size_t kOffGroup = 8;
const size_t kOffCommand = 12;
const size_t kOffResult = 8; // reply: signed result

const uint32_t kGroupFile = 1;
const uint32_t kGroupLog = 2;

enum LogCommand : uint32_t {
    CmdRegisterFeeder = 1,
    CmdUnregisterFeeder = 2,
    CmdSetFeederCode = 3,
    CmdDescribe = 4,
    CmdSetFilter = 5,
    CmdLogData = 6,
    CmdLogDataArray = 7,
    CmdLogDataField = 8,
    CmdLogDataInstance = 9,
    CmdLogDataStatic = 11,
    CmdAllocateClass = 13,
};

enum FileCommand : uint32_t {
    CmdOpenFile = 1,
    CmdCloseFile = 2,
    CmdReadFile = 3,
    CmdWriteFile = 4,
    CmdSeekFile = 5,
    CmdDeleteFile = 6,
    CmdOpenDir = 7,
    CmdReadDir = 8,
    CmdCloseDir = 9,
    CmdChangeDir = 10,
    CmdFileSize = 11,
    CmdRewindDir = 12,
};

std::atomic<int> s_initCount{0};
std::atomic<uint16_t> s_requestCounter{0};
// Held across an exchange, its reset and its retry, so that one request and
// its reply are never interleaved with another's. A process-wide object:
// creating and destroying it at the first and last initialisation would race
// with a late caller for nothing.
std::recursive_mutex s_exchangeLock;

void put32(uint8_t* p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get32(const uint8_t* p, size_t off)
{
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8)
        | (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}

int result(const uint8_t* reply)
{
    return static_cast<int>(get32(reply, kOffResult));
}

// Copies at most `field - 1` bytes of a zero-terminated name and forces the
// zero at `zeroAt` (the field's last byte unless the table says otherwise).
void putName(uint8_t* request, size_t off, size_t maxChars, size_t zeroAt, const char* name)
{
    size_t n = 0;
    while (n < maxChars && name[n] != '\0')
        ++n;
    std::memcpy(request + off, name, n);
    request[zeroAt] = 0;
}

#define BB_DBG(level, ...)                 \
    do {                                   \
        if (_DebugPrintEnabled(level))     \
            _DebugPrint(__VA_ARGS__);      \
    } while (0)

int invalid(const char* function)
{
    BB_DBG(DBG_ERROR, "%s: Invalid parameter\n", function);
    return -1;
}

// One exchange of a prepared request; -1 when it failed, else the result.
int exchange(const uint8_t* request, uint8_t* reply)
{
    std::memset(reply, 0, BLACKBOX_REPLY_SIZE);
    return ExecuteBlackboxRequest(request, reply) ? result(reply) : -1;
}

int describeCore(const char* function, uint32_t kind, int handle, int size, const void* descList)
{
    BB_DBG(DBG_TRACE, "%s: Handle = %08X, Size = %d, pDescList = %p\n", function, static_cast<unsigned>(handle),
           size, descList);
    if (handle == 0 || size < BLACKBOX_DESCRIPTOR_SIZE || size > BLACKBOX_MAX_DESCRIPTORS
        || size % BLACKBOX_DESCRIPTOR_SIZE != 0 || !descList)
        return invalid(function);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdDescribe);
    put32(request, 16, static_cast<uint32_t>(handle));
    put32(request, 20, kind);
    put32(request, 24, static_cast<uint32_t>(size));
    std::memcpy(request + 28, descList, static_cast<size_t>(size));
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "%s: Result = %d\n", function, rc);
    return rc;
}

int logCore(const char* function, uint32_t command, int handle, int instance, int field, const void* data,
            int size)
{
    BB_DBG(DBG_TRACE, "%s: Handle = %08X, Instance = %d, Field = %d, Size = %d, pData = %p\n", function,
           static_cast<unsigned>(handle), instance, field, size, data);
    if (handle == 0 || instance < 0 || field < 0 || size < 0 || size > BLACKBOX_MAX_DATA || (size > 0 && !data))
        return invalid(function);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, command);
    put32(request, 16, static_cast<uint32_t>(handle));
    put32(request, 20, static_cast<uint32_t>(size));
    put32(request, 24, static_cast<uint32_t>(instance));
    put32(request, 28, static_cast<uint32_t>(field));
    if (size > 0)
        std::memcpy(request + 32, data, static_cast<size_t>(size));
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "%s: Result = %d\n", function, rc);
    return rc;
}

int registerCore(const char* function, const char* name, int classNumber, uint32_t flags, int recordSize,
                 int recordCount, int* handle)
{
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdRegisterFeeder);
    putName(request, 16, 31, 47, name);
    put32(request, 48, static_cast<uint32_t>(classNumber));
    put32(request, 52, flags);
    put32(request, 56, static_cast<uint32_t>(recordSize));
    put32(request, 60, static_cast<uint32_t>(recordCount));
    std::memset(reply, 0, sizeof reply);
    int rc = -1;
    if (ExecuteBlackboxRequest(request, reply)) {
        rc = result(reply);
        *handle = static_cast<int>(get32(reply, 12));
    }
    BB_DBG(DBG_TRACE, "%s: Result = %d, Handle = %08X\n", function, rc, static_cast<unsigned>(*handle));
    return rc;
}

} // namespace

extern "C" {

void InitializeBlackboxRequest(uint8_t* request, uint32_t group, uint32_t command)
{
    std::memset(request, 0, BLACKBOX_REQUEST_SIZE);
    put16(request, kOffSize, BLACKBOX_REQUEST_SIZE);
    request[kOffService] = BLACKBOX_SERVICE;
    put16(request, kOffSequence, static_cast<uint16_t>(s_requestCounter.fetch_add(1) + 1));
    put32(request, kOffGroup, group);
    put32(request, kOffCommand, command);
}

int ExecuteBlackboxRequest(const uint8_t* request, uint8_t* reply)
{
    std::lock_guard<std::recursive_mutex> lock(s_exchangeLock);
    if (s_initCount.load() <= 0) {
        BB_DBG(DBG_ERROR, "ExecuteBlackboxRequest: KnalPacketExchange failed (%d)\n", KNAL_EINVAL);
        return 0;
    }
    // Over the process's one channel node: the one its caller's lease holds
    // (the audit log's, the Redfish client's), or one held for this
    // exchange. The client never takes a node beside the process's, nor
    // one while the process holds kelorest.lock.
    std::lock_guard<std::recursive_mutex> node(CChannelLease::mutex());
    const CChannelLease lease(CChannelLease::restLockHeld() ? CChannelLease::kJoinOnly : 0);
    KNAL::Channel* channel = lease.channel();
    if (!channel) {
        const int why = CChannelLease::processChannel().lastStatus;
        BB_DBG(DBG_ERROR, "ExecuteBlackboxRequest: KnalPacketExchange failed (%d)\n", why == 0 ? KNAL_EPIPE : why);
        return 0;
    }
    const HCHANNEL handle = channel->handle;
    int rc = KnalPacketExchange(handle, request, reply, BLACKBOX_REPLY_SIZE);
    if (rc == 0)
        return 1;
    if (KnalNeedsReset(handle) != 0) {
        BB_DBG(DBG_DETAIL, "ExecuteBlackboxRequest: Attempting to reset channel\n");
        const int reset = KnalReset(handle);
        if (reset != 0) {
            BB_DBG(DBG_ERROR, "ExecuteBlackboxRequest: KnalReset failed (%d)\n", reset);
            return 0;
        }
        rc = KnalPacketExchange(handle, request, reply, BLACKBOX_REPLY_SIZE);
        if (rc == 0) {
            BB_DBG(DBG_DETAIL, "ExecuteBlackboxRequest: KnalPacketExchange worked after reset\n");
            return 1;
        }
        BB_DBG(DBG_ERROR, "ExecuteBlackboxRequest: KnalPacketExchange failed again (%d)\n", rc);
        return 0;
    }
    BB_DBG(DBG_ERROR, "ExecuteBlackboxRequest: KnalPacketExchange failed (%d)\n", rc);
    return 0;
}

int InitializeBlackboxLibrary(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_exchangeLock);
    const int count = s_initCount.fetch_add(1) + 1;
    if (count == 1) {
        // The client holds its own reference on the channel module for as
        // long as it is initialised. Its exchanges go over the process's
        // channel: it creates none of its own.
        KnalInitialize(nullptr);
        BB_DBG(DBG_TRACE, "InitBlackboxLibrary: Created channel\n");
    } else {
        BB_DBG(DBG_DETAIL, "InitBlackboxLibrary: Init count = %d\n", count);
    }
    return 1;
}

void TerminateBlackboxLibrary(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_exchangeLock);
    const int count = s_initCount.fetch_sub(1) - 1;
    if (count == 0) {
        BB_DBG(DBG_TRACE, "TerminateBlackboxLibrary: Channel closed\n");
        KnalTerminate();
    } else if (count < 0) {
        s_initCount.fetch_add(1);
        BB_DBG(DBG_ERROR, "TerminateBlackboxLibrary: Negative init count!\n");
    } else {
        BB_DBG(DBG_DETAIL, "TerminateBlackboxLibrary: Init count = %d\n", count);
    }
}

int BlackboxInitCount(void)
{
    return s_initCount.load();
}

uint16_t BlackboxRequestCounter(void)
{
    return s_requestCounter.load();
}

void BlackboxSetRequestCounter(uint16_t value)
{
    s_requestCounter.store(value);
}

int AllocateBlackboxClass(const char* name)
{
    if (!name)
        return invalid("AllocateBlackboxClass");
    BB_DBG(DBG_TRACE, "AllocateBlackboxClass: Name = \"%s\"\n", name);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdAllocateClass);
    putName(request, 20, 31, 51, name);
    const int classNumber = exchange(request, reply);
    BB_DBG(DBG_TRACE, "AllocateBlackboxClass: Class = %d\n", classNumber);
    return classNumber;
}

int RegisterBlackboxFeeder(const char* name, int classNumber, uint32_t flags, int recordSize, int* handle)
{
    BB_DBG(DBG_TRACE, "RegisterBlackboxFeeder: Name = \"%s\", Class = %d, Flags = 0x%X, Size = %d\n",
           name ? name : "", classNumber, flags, recordSize);
    if (!name || classNumber < 1 || classNumber > 255 || (flags & BLACKBOX_ARRAY_FEEDER) != 0 || recordSize <= 0
        || !handle)
        return invalid("RegisterBlackboxFeeder");
    return registerCore("RegisterBlackboxFeeder", name, classNumber, flags, recordSize, 0, handle);
}

int RegisterBlackboxArrayFeeder(const char* name, int classNumber, uint32_t flags, int recordSize, int recordCount,
                                int* handle)
{
    BB_DBG(DBG_TRACE,
           "RegisterBlackboxArrayFeeder: Name = \"%s\", Class = %d, Flags = 0x%X, Size = %d, Count = %d\n",
           name ? name : "", classNumber, flags, recordSize, recordCount);
    if (!name || classNumber < 1 || classNumber > 255 || recordSize <= 0 || recordCount <= 0 || !handle)
        return invalid("RegisterBlackboxArrayFeeder");
    return registerCore("RegisterBlackboxArrayFeeder", name, classNumber, flags | BLACKBOX_ARRAY_FEEDER, recordSize,
                        recordCount, handle);
}

int UnregisterBlackboxFeeder(int handle)
{
    BB_DBG(DBG_TRACE, "UnregisterBlackboxFeeder: Handle = %08X\n", static_cast<unsigned>(handle));
    if (handle == 0)
        return invalid("UnregisterBlackboxFeeder");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdUnregisterFeeder);
    put32(request, 16, static_cast<uint32_t>(handle));
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "UnregisterBlackboxFeeder: Result = %d\n", rc);
    return rc;
}

int SetBlackboxFeederCode(int handle, int code)
{
    BB_DBG(DBG_TRACE, "SetBlackboxFeederCode: Handle = %08X, Code = %d\n", static_cast<unsigned>(handle), code);
    if (handle == 0 || code < 0 || code > 255)
        return invalid("SetBlackboxFeederCode");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdSetFeederCode);
    put32(request, 16, static_cast<uint32_t>(handle));
    put32(request, 20, 2);
    put32(request, 28, static_cast<uint32_t>(code));
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "SetBlackboxFeederCode: Result = %d\n", rc);
    return rc;
}

int DescribeBlackboxClass(int handle, int size, const void* descList)
{
    return describeCore("DescribeBlackboxClass", 1, handle, size, descList);
}

int DescribeBlackboxCode(int handle, int size, const void* descList)
{
    return describeCore("DescribeBlackboxCode", 2, handle, size, descList);
}

int DescribeBlackboxField(int handle, int size, const void* descList)
{
    return describeCore("DescribeBlackboxField", 3, handle, size, descList);
}

int SetBlackboxFilter(int handle, int filterType, int count, const uint32_t* filter)
{
    BB_DBG(DBG_TRACE, "SetBlackboxFilter: Handle = %08X, Type = %d, Count = %d, pFilter = %p\n",
           static_cast<unsigned>(handle), filterType, count, static_cast<const void*>(filter));
    if (handle == 0 || count < 0 || count > BLACKBOX_MAX_FILTER || (count > 0 && !filter))
        return invalid("SetBlackboxFilter");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupLog, CmdSetFilter);
    put32(request, 16, static_cast<uint32_t>(handle));
    put32(request, 20, static_cast<uint32_t>(filterType));
    put32(request, 24, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i)
        put32(request, 28 + 4 * static_cast<size_t>(i), filter[i]);
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "SetBlackboxFilter: Result = %d\n", rc);
    return rc;
}

int LogBlackboxText(int handle, const char* text)
{
    if (!text)
        return invalid("LogBlackboxText");
    const size_t length = std::strlen(text) + 1;
    if (length > BLACKBOX_MAX_DATA)
        return invalid("LogBlackboxText");
    return logCore("LogBlackboxText", CmdLogData, handle, 0, 0, text, static_cast<int>(length));
}

int LogBlackboxData(int handle, const void* data, int size)
{
    return logCore("LogBlackboxData", CmdLogData, handle, 0, 0, data, size);
}

int LogBlackboxDataArray(int handle, const void* data, int size)
{
    return logCore("LogBlackboxDataArray", CmdLogDataArray, handle, 0, 0, data, size);
}

int LogBlackboxDataInstance(int handle, int instance, const void* data, int size)
{
    return logCore("LogBlackboxDataInstance", CmdLogDataInstance, handle, instance, 0, data, size);
}

int LogBlackboxDataField(int handle, int instance, int field, const void* data, int size)
{
    return logCore("LogBlackboxDataField", CmdLogDataField, handle, instance, field, data, size);
}

int LogBlackboxDataStatic(int handle, const void* data, int size)
{
    return logCore("LogBlackboxDataStatic", CmdLogDataStatic, handle, 0, 0, data, size);
}

// --- file store ---

int OpenBlackboxFile(const char* name, const char* mode)
{
    if (!name || !mode)
        return invalid("OpenBlackboxFile");
    BB_DBG(DBG_TRACE, "OpenBlackboxFile: Name = \"%s\", Mode = \"%s\"\n", name, mode);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdOpenFile);
    putName(request, 24, 31, 55, name);
    putName(request, 60, 7, 67, mode);
    const int rc = exchange(request, reply);
    const int handle = rc == 0 ? static_cast<int>(get32(reply, 20)) : -1;
    BB_DBG(DBG_TRACE, "OpenBlackboxFile: ReturnCode = %d, Handle = %d\n", rc, handle);
    return handle;
}

int CloseBlackboxFile(int handle)
{
    BB_DBG(DBG_TRACE, "CloseBlackboxFile: Handle = %d\n", handle);
    if (handle == 0)
        return invalid("CloseBlackboxFile");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdCloseFile);
    put32(request, 20, static_cast<uint32_t>(handle));
    return exchange(request, reply);
}

int ReadBlackboxFile(int handle, void* buffer, int length)
{
    BB_DBG(DBG_TRACE, "ReadBlackboxFile: Handle = %d, pBuffer = %p, Length = %d\n", handle, buffer, length);
    if (handle == 0 || !buffer || length <= 0)
        return invalid("ReadBlackboxFile");
    const int asked = length > BLACKBOX_MAX_FILE_IO ? BLACKBOX_MAX_FILE_IO : length;
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdReadFile);
    put32(request, 20, static_cast<uint32_t>(handle));
    put32(request, 68, static_cast<uint32_t>(asked));
    std::memset(reply, 0, sizeof reply);
    if (!ExecuteBlackboxRequest(request, reply))
        return -1;
    int actual = static_cast<int>(get32(reply, 16));
    // Never more than was asked for, nor more than the reply can carry.
    if (actual > asked)
        actual = asked;
    if (actual > 0)
        std::memcpy(buffer, reply + 80, static_cast<size_t>(actual));
    BB_DBG(DBG_TRACE, "ReadBlackboxFile: ActualLength = %d\n", actual);
    return actual;
}

int WriteBlackboxFile(int handle, const void* data, int length)
{
    BB_DBG(DBG_TRACE, "WriteBlackboxFile: Handle = %d, pBuffer = %p, Length = %d\n", handle, data, length);
    if (handle == 0 || !data || length <= 0)
        return invalid("WriteBlackboxFile");
    const int sent = length > BLACKBOX_MAX_FILE_IO ? BLACKBOX_MAX_FILE_IO : length;
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdWriteFile);
    std::memset(reply, 0, sizeof reply);
    put32(request, 20, static_cast<uint32_t>(handle));
    put32(request, 68, static_cast<uint32_t>(sent));
    std::memcpy(request + 80, data, static_cast<size_t>(sent));
    if (!ExecuteBlackboxRequest(request, reply))
        return -1;
    const int actual = static_cast<int>(get32(reply, 16));
    BB_DBG(DBG_TRACE, "WriteBlackboxFile: ActualLength = %d\n", actual);
    return actual;
}

long SeekBlackboxFile(int handle, long offset, int origin)
{
    BB_DBG(DBG_TRACE, "SeekBlackboxFile: Handle = %d, Offset = %ld, Origin = %d\n", handle, offset, origin);
    if (handle == 0 || origin < 0 || origin >= 3)
        return invalid("SeekBlackboxFile");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdSeekFile);
    put32(request, 20, static_cast<uint32_t>(handle));
    put32(request, 72, static_cast<uint32_t>(static_cast<unsigned long>(offset) & 0xFFFFFFFFul));
    put32(request, 76, static_cast<uint32_t>(origin));
    const long position = exchange(request, reply);
    BB_DBG(DBG_TRACE, "SeekBlackboxFile: Returned = %ld\n", position);
    return position;
}

int DeleteBlackboxFile(const char* name)
{
    if (!name)
        return invalid("DeleteBlackboxFile");
    BB_DBG(DBG_TRACE, "DeleteBlackboxFile: Name = \"%s\"\n", name);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdDeleteFile);
    putName(request, 24, 31, 55, name);
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "DeleteBlackboxFile: Result = %d\n", rc);
    return rc;
}

long GetBlackboxFileSize(const char* name)
{
    if (!name)
        return invalid("GetBlackboxFileSize");
    BB_DBG(DBG_TRACE, "GetBlackboxFileSize: Name = \"%s\"\n", name);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdFileSize);
    putName(request, 24, 31, 55, name);
    const int rc = exchange(request, reply);
    BB_DBG(DBG_TRACE, "GetBlackboxFileSize: Result = %d\n", rc);
    if (rc != 0)
        return -1;
    const long size = static_cast<long>(get32(reply, 68));
    BB_DBG(DBG_TRACE, "GetBlackboxFileSize: Size = %ld\n", size);
    return size;
}

int OpenBlackboxDir(const char* name)
{
    if (!name)
        return invalid("OpenBlackboxDir");
    BB_DBG(DBG_TRACE, "OpenBlackboxDir: Name = \"%s\"\n", name);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdOpenDir);
    putName(request, 16, 63, 16 + 63, name);
    request[55] = 0;
    std::memset(reply, 0, sizeof reply);
    if (!ExecuteBlackboxRequest(request, reply))
        return -1;
    const int handle = static_cast<int>(get32(reply, 80));
    BB_DBG(DBG_TRACE, "OpenBlackboxDir: Handle = %d\n", handle);
    return handle;
}

int ReadBlackboxDir(int handle, void* entry)
{
    BB_DBG(DBG_TRACE, "ReadBlackboxDir: Handle = %d, pEntry = %p\n", handle, entry);
    if (handle == 0 || !entry)
        return invalid("ReadBlackboxDir");
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdReadDir);
    put32(request, 80, static_cast<uint32_t>(handle));
    const int rc = exchange(request, reply);
    if (rc == -1)
        return -1;
    if (get32(reply, 84) == 0)
        return BLACKBOX_END_OF_DIR;
    std::memcpy(entry, reply + 88, BLACKBOX_DIR_ENTRY_SIZE);
    int nameLength = reply[88 + 7];
    if (nameLength > BLACKBOX_DIR_ENTRY_SIZE - 8)
        nameLength = BLACKBOX_DIR_ENTRY_SIZE - 8;
    BB_DBG(DBG_TRACE, "ReadBlackboxDir: ReturnCode = %d, Name = \"%.*s\"\n", rc, nameLength,
           reinterpret_cast<const char*>(reply + 88 + 8));
    return rc;
}

static int dirHandleCall(const char* function, uint32_t command, int handle)
{
    BB_DBG(DBG_TRACE, "%s: Handle = %d\n", function, handle);
    if (handle == 0)
        return invalid(function);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, command);
    put32(request, 80, static_cast<uint32_t>(handle));
    std::memset(reply, 0, sizeof reply);
    return ExecuteBlackboxRequest(request, reply) ? 0 : -1;
}

int RewindBlackboxDir(int handle)
{
    return dirHandleCall("RewindBlackboxDir", CmdRewindDir, handle);
}

int CloseBlackboxDir(int handle)
{
    return dirHandleCall("CloseBlackboxDir", CmdCloseDir, handle);
}

int ChangeBlackboxDir(const char* name)
{
    if (!name)
        return invalid("ChangeBlackboxDir");
    BB_DBG(DBG_TRACE, "ChangeBlackboxDir: Name = \"%s\"\n", name);
    uint8_t request[BLACKBOX_REQUEST_SIZE];
    uint8_t reply[BLACKBOX_REPLY_SIZE];
    InitializeBlackboxRequest(request, kGroupFile, CmdChangeDir);
    putName(request, 16, 63, 16 + 63, name);
    request[55] = 0;
    std::memset(reply, 0, sizeof reply);
    return ExecuteBlackboxRequest(request, reply) ? 0 : -1;
}

} // extern "C"
