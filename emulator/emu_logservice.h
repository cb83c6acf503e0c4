#pragma once
// The controller's logging service (service 17, never protected): classes of
// log producers, feeders, record codes described with their fields, logged
// records, and a small file store. Everything received is decoded and kept so
// that tests can assert on what the controller got; faults can be scripted.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace keloemu {

class Emulator;

namespace logsvc {

// Groups and commands of the service, from the protocol tables.
inline constexpr uint32_t kGroupFile = 1;
inline constexpr uint32_t kGroupLog = 2;
inline constexpr uint32_t kCmdRegisterFeeder = 1;
inline constexpr uint32_t kCmdUnregisterFeeder = 2;
inline constexpr uint32_t kCmdSetFeederCode = 3;
inline constexpr uint32_t kCmdDescribe = 4;
inline constexpr uint32_t kCmdSetFilter = 5;
inline constexpr uint32_t kCmdLogData = 6;
inline constexpr uint32_t kCmdLogDataArray = 7;
inline constexpr uint32_t kCmdLogDataField = 8;
inline constexpr uint32_t kCmdLogDataInstance = 9;
inline constexpr uint32_t kCmdLogDataStatic = 11;
inline constexpr uint32_t kCmdAllocateClass = 13;
inline constexpr uint32_t kArrayFeederFlag = 0x8000000u;
inline constexpr int32_t kErrInvalidHandle = 5;
inline constexpr int32_t kErrNoSuchClass = 2;
inline constexpr int32_t kErrNoSuchFile = 3;
inline constexpr int32_t kErrBadRequest = 22;

} // namespace logsvc

// One request as it arrived (after the channel header).
struct LogRequest
{
    uint16_t sequence = 0;
    uint32_t group = 0;
    uint32_t command = 0;
    std::vector<uint8_t> packet;   // the whole request, header included
    std::string outcome;           // "ok", "refused", "silence", "invalid-handle"
};

struct LogField
{
    uint8_t type = 0;
    uint8_t size = 0;
    std::string name;
};

// A code type described to the controller (per class).
struct LogCode
{
    int classNumber = 0;
    int code = 0;
    int severity = 0;
    std::string description;
    std::map<int, LogField> fields;   // by field index
    int describedTimes = 0;           // code descriptors received
};

struct LogFeeder
{
    uint32_t handle = 0;
    std::string name;
    int classNumber = 0;
    uint32_t flags = 0;
    uint32_t recordSize = 0;
    uint32_t recordCount = 0;
    bool active = true;               // false once unregistered or invalidated
    int currentCode = -1;             // set with the set-feeder-code command
};

struct LogRecord
{
    uint32_t feeder = 0;
    uint32_t command = 0;
    int instance = 0;
    int field = 0;
    int code = -1;                    // the feeder's code when the record arrived
    std::vector<uint8_t> data;
    // The data split along the code's described fields: a text field as its
    // zero-terminated text, a number field as its decimal value.
    std::vector<std::string> values;
};

struct LogFault
{
    enum Kind
    {
        Refuse,          // answer `code` (class allocation: -1) and keep nothing
        Silence,         // no answer at all (a time-out on the host), nothing kept
        InvalidHandle,   // every feeder is forgotten, the request answers 5
    };
    Kind kind = Refuse;
    uint32_t group = logsvc::kGroupLog;
    int command = -1;    // -1: any command of the group
    int kindOfDescribe = -1;   // describe requests only: 1 class, 2 code, 3 field (-1: any)
    int32_t code = -1;
    int count = 1;       // requests it applies to (-1: all)
};

struct LogServiceState
{
    std::vector<LogRequest> requests;
    std::map<int, std::string> classes;        // by number
    std::vector<std::string> allocations;      // every class allocation asked, in order
    std::vector<LogFeeder> feeders;            // every registration that succeeded, in order
    std::map<std::pair<int, int>, LogCode> codes;   // (class, code)
    std::vector<LogRecord> records;
    std::map<uint32_t, std::pair<int, std::vector<uint32_t>>> filters;   // by handle
    std::vector<LogFault> faults;
    // File store.
    std::map<std::string, std::vector<uint8_t>> files;
    std::string cwd;
    std::map<uint32_t, std::pair<std::string, uint32_t>> openFiles;   // handle -> name, position
    std::map<uint32_t, size_t> openDirs;                              // handle -> next entry

    int nextClass = 1;
    uint32_t nextHandle = 0x100;

    const LogFeeder* feeder(uint32_t handle) const;
    int activeFeeders() const;
};

void installLogService(Emulator& emu);

// A copy of what the service holds (taken under the emulator's state mutex).
LogServiceState logServiceSnapshot(Emulator& emu);
void addLogFault(Emulator& emu, const LogFault& fault);
void clearLogService(Emulator& emu);

} // namespace keloemu
