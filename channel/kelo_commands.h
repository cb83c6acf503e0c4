#pragma once
// One controller command per call, returning plain values. Each function
// given a null channel runs on a channel of its own (module reference,
// channel of purpose 0, the command, close, release).
#include <stdint.h>

#include <functional>
#include <string>

#include "knal.h"
#include "smif_command.h"

namespace norvsrv {

// Firmware version as Kelo::GetFirmwareVersion fills it.
struct FwVersion
{
    uint32_t generation = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t year = 0;
    uint32_t month = 0;
    uint32_t day = 0;
};

} // namespace norvsrv

namespace Kelo {

// Generation cached by the first successful firmware version query; 0 before.
extern int s_Generation;

// "%s: %s failed (%lu)\n" at the error level: "Transaction" with the
// transaction status when that is non-zero or the command status is 0,
// otherwise "Command" with the command status.
void ReportFailure(const char* operation, const SMIF::COMMAND& command);

bool GetFirmwareVersion(KNAL::Channel* channel, int* major, int* minor, int* generation, SMIF::DATE* date);
bool GetFirmwareVersion(KNAL::Channel* channel, norvsrv::FwVersion* version);
// "Kelo %d version %d.%02d%s" with " (MM/DD/YYYY)" when the controller gives a
// date; empty on failure.
std::string GetFirmwareVersionString(KNAL::Channel* channel);
// 3 below generation 5, the controller's security state otherwise; 0 on failure.
int GetSecurityState(KNAL::Channel* channel);
// generation << 24 | major << 16 | minor << 8; 0 on failure.
uint32_t GetPackedFirmwareVersion(KNAL::Channel* channel);
// The cached generation, queried first while unknown; 0 on failure.
int GetGeneration(KNAL::Channel* channel);
std::string GetPassString(KNAL::Channel* channel);

// Copies a file of the controller's component repository to `localPath`.
// False on success, true on failure. The file appears only when the whole
// transfer succeeded (written to a temporary file beside it and renamed);
// after a failure nothing of it is left and an earlier file of that name is
// unchanged. A name longer than 127 characters is refused unsent.
// stopRequested, when given, is asked before each chunk is requested: once
// it answers true the transfer ends as a failed one (nothing of the file is
// left, the controller's transfer is reset).
bool GetFileFromRepo(KNAL::Channel* channel, const char* name, const char* localPath,
                     const std::function<bool()>& stopRequested = std::function<bool()>());

// Empty chunks answered before the first byte of a repository file: the
// controller may still be staging it. After this many in a row the file is
// taken as empty.
const int kRepoEmptyChunkRetries = 8;
const int kRepoEmptyChunkPauseMs = 250;

} // namespace Kelo
