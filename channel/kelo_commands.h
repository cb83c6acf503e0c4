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
// stopRequested, when given, is asked before each chunk is requested (and
// while a broken channel is being reset): once it answers true the transfer
// ends as a failed one (nothing of the file is left, the controller's
// transfer is reset).
//
// A chunk's exchange that fails is mended and the transfer goes on at the
// offset it reached: the channel is reset and verified (within 60 s) and the
// exchange repeated, and an exchange whose repeat fails too is tried again
// 2 s later, three tries in all, each with its own reset and repeat. The
// tries are counted for each exchange, not for the file. A reset may close
// the channel's node and wait for a new one: it runs through resetPlace,
// which runs the step where that may be waited for (with a lock between
// processes given back for its time) and answers false when the caller could
// not take its state up again (that ends the transfer). Without resetPlace a
// channel whose commandsReset is set is reset where it stands; one whose
// commandsReset is clear is not, and its first failed exchange ends the
// transfer. *unmended, when given, tells whether the transfer failed on a
// broken channel that its tries did not mend.
using ResetPlace = std::function<bool(const std::function<void()>& step)>;
bool GetFileFromRepo(KNAL::Channel* channel, const char* name, const char* localPath,
                     const std::function<bool()>& stopRequested = std::function<bool()>(),
                     const ResetPlace& resetPlace = ResetPlace(), bool* unmended = nullptr);

// A chunk exchange's tries, each a first exchange and, after a reset and
// verify of the channel, one repeat; the pause between two tries.
const int kRepoExchangeTries = 3;
const int kRepoExchangeTryPauseMs = 2000;
const int kRepoResetLimitSeconds = 60;

// Empty chunks answered before the first byte of a repository file: the
// controller may still be staging it. After this many in a row the file is
// taken as empty.
const int kRepoEmptyChunkRetries = 8;
const int kRepoEmptyChunkPauseMs = 250;

} // namespace Kelo
