#pragma once
// Host-side client of the controller's logging service (the "blackbox"): log
// producer classes, feeders, described record codes and their fields, logged
// records, and the service's small file store. Each call builds one 1008-byte
// request on service 17, exchanges it over the process's one channel (one
// reset and retry when an exchange fails) and hands back the controller's
// answer. -1 means a refused parameter or a failed exchange.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLACKBOX_REQUEST_SIZE 1008
#define BLACKBOX_REPLY_SIZE 592
#define BLACKBOX_SERVICE 17
#define BLACKBOX_DESCRIPTOR_SIZE 96
#define BLACKBOX_MAX_DESCRIPTORS 960   // bytes of one descriptor list
#define BLACKBOX_MAX_DATA 976          // bytes of one logged record
#define BLACKBOX_MAX_FILTER 245        // values of one filter
#define BLACKBOX_MAX_FILE_IO 512       // bytes per file read or write
#define BLACKBOX_DIR_ENTRY_SIZE 72
#define BLACKBOX_ARRAY_FEEDER 0x8000000u
#define BLACKBOX_END_OF_DIR (-3)

// 1: the client is ready. Counted: every call needs a matching
// TerminateBlackboxLibrary. While the count is raised the client holds one
// reference on the channel module (KnalInitialize). It opens no channel of
// its own: each exchange goes over the process's one channel node
// (CChannelLease), the one a lease of the caller holds or one held for the
// exchange, so that a process never needs a second node for its audit trail.
int InitializeBlackboxLibrary(void);
void TerminateBlackboxLibrary(void);

int AllocateBlackboxClass(const char* name);
int RegisterBlackboxFeeder(const char* name, int classNumber, uint32_t flags, int recordSize, int* handle);
int RegisterBlackboxArrayFeeder(const char* name, int classNumber, uint32_t flags, int recordSize,
                                int recordCount, int* handle);
int UnregisterBlackboxFeeder(int handle);
int SetBlackboxFeederCode(int handle, int code);
int DescribeBlackboxClass(int handle, int size, const void* descList);
int DescribeBlackboxCode(int handle, int size, const void* descList);
int DescribeBlackboxField(int handle, int size, const void* descList);
int SetBlackboxFilter(int handle, int filterType, int count, const uint32_t* filter);
int LogBlackboxText(int handle, const char* text);
int LogBlackboxData(int handle, const void* data, int size);
int LogBlackboxDataArray(int handle, const void* data, int size);
int LogBlackboxDataInstance(int handle, int instance, const void* data, int size);
int LogBlackboxDataField(int handle, int instance, int field, const void* data, int size);
int LogBlackboxDataStatic(int handle, const void* data, int size);

int OpenBlackboxFile(const char* name, const char* mode);
int CloseBlackboxFile(int handle);
int ReadBlackboxFile(int handle, void* buffer, int length);
int WriteBlackboxFile(int handle, const void* data, int length);
long SeekBlackboxFile(int handle, long offset, int origin);
int DeleteBlackboxFile(const char* name);
long GetBlackboxFileSize(const char* name);
int OpenBlackboxDir(const char* name);
int ReadBlackboxDir(int handle, void* entry);
int RewindBlackboxDir(int handle);
int CloseBlackboxDir(int handle);
int ChangeBlackboxDir(const char* name);

// Helpers shared by the functions above.
void InitializeBlackboxRequest(uint8_t* request, uint32_t group, uint32_t command);
int ExecuteBlackboxRequest(const uint8_t* request, uint8_t* reply);

// Diagnostics and tests: the init count and the request counter (the
// sequence number of the next request is the counter plus one).
int BlackboxInitCount(void);
uint16_t BlackboxRequestCounter(void);
void BlackboxSetRequestCounter(uint16_t value);

#ifdef __cplusplus
}
#endif
