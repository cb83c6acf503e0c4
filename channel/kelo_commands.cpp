#include "kelo_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "knal_debug.h"
#include "sysroot.h"

namespace Kelo {

int s_Generation = 0;

namespace {

// Runs `f` on the given channel, or on a channel of its own for a null one.
template <class R, class F> R onChannel(KNAL::Channel* channel, F f)
{
    if (channel)
        return f(channel);
    KnalInitialize(nullptr);
    R result;
    {
        KNAL::Channel own(0);
        result = f(&own);
        own.Close();
    }
    KnalTerminate();
    return result;
}

void pauseMs(long long ms)
{
    const long long scaled = CSysRoot::scaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1000);
    ts.tv_nsec = static_cast<long>((scaled % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The status reply must hold every field read from it (up to byte 72).
bool executeStatus(KNAL::Channel* channel, SMIF::CMD::GetStatus& cmd)
{
    return cmd.ExecuteCommand(channel, 0) && cmd.ReplyCovers(73);
}

bool firmwareVersion(KNAL::Channel* channel, int* major, int* minor, int* generation, SMIF::DATE* date,
                     norvsrv::FwVersion* version)
{
    SMIF::CMD::GetStatus cmd;
    if (!executeStatus(channel, cmd)) {
        ReportFailure("Kelo::GetFirmwareVersion", cmd);
        return false;
    }
    const int gen = cmd.GetGeneration();
    if (major)
        *major = static_cast<int>(cmd.FirmwareMajor());
    if (minor)
        *minor = static_cast<int>(cmd.FirmwareMinor());
    if (generation)
        *generation = gen;
    if (date)
        *date = cmd.FirmwareDate();
    if (version) {
        const SMIF::DATE d = cmd.FirmwareDate();
        version->generation = static_cast<uint32_t>(gen);
        version->major = cmd.FirmwareMajor();
        version->minor = cmd.FirmwareMinor();
        version->day = d.Day();
        version->month = d.Month();
        version->year = d.Year();
    }
    if (s_Generation == 0)
        s_Generation = gen;
    return true;
}

// --- repository download ----------------------------------------------------

// The local side of a download: a temporary file beside the target that
// becomes the target only when the whole file has arrived.
class PartialFile
{
public:
    explicit PartialFile(const char* target) : m_target(target) {}
    ~PartialFile() { discard(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    bool open()
    {
        if (m_fd >= 0)
            return true;
        std::string name = m_target + ".partXXXXXX";
        m_fd = mkostemp(&name[0], O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_temp = name;
        return true;
    }

    bool write(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(m_fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Flushes and renames the file into place.
    bool commit()
    {
        if (m_fd < 0)
            return false;
        bool ok = fchmod(m_fd, 0644) == 0 && fsync(m_fd) == 0;
        ok = close(m_fd) == 0 && ok;
        m_fd = -1;
        if (ok && rename(m_temp.c_str(), m_target.c_str()) == 0) {
            m_temp.clear();
            return true;
        }
        return false;
    }

    void discard()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        if (!m_temp.empty())
            unlink(m_temp.c_str());
        m_temp.clear();
    }

private:
    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
};

// Exchange results after which a reset of the channel cannot help: an error
// reply, access denied, no device (as for a command's own reset).
bool mendable(int rc)
{
    return rc != KNAL_OK && rc != KNAL_ENOEXEC && rc != KNAL_EACCES && rc != KNAL_ENODEV;
}

int goOnUnlessStopped(void* data)
{
    const auto* stop = static_cast<const std::function<bool()>*>(data);
    return *stop && (*stop)() ? 0 : 1;
}

// Resets and verifies the broken channel, after the pause, where resetPlace
// lets it wait for a node; true when it is ready again. *lost: the caller's
// state was not taken up again after the step.
bool resetForTransfer(KNAL::Channel* channel, const ResetPlace& resetPlace, long long pause,
                      const std::function<bool()>& stopRequested, bool* lost)
{
    if (!channel || !channel->handle || (!resetPlace && !channel->commandsReset))
        return false;
    int rc = KNAL_EPIPE;
    const std::function<void()> step = [&] {
        if (pause)
            pauseMs(pause);
        rc = KnalResetAndVerifyWhile(channel->handle, kRepoResetLimitSeconds, goOnUnlessStopped,
                                     const_cast<std::function<bool()>*>(&stopRequested));
    };
    const bool restored = resetPlace ? resetPlace(step) : (step(), true);
    channel->lastStatus = rc;
    *lost = !restored;
    return restored && rc == KNAL_OK;
}

// Executes the transfer request, mending a failed exchange (see
// GetFileFromRepo); false with the command's statuses of the last execution,
// or of the reset that failed.
bool executeTransfer(KNAL::Channel* channel, SMIF::CMD::GetOEM& cmd, const ResetPlace& resetPlace,
                     const std::function<bool()>& stopRequested, uint32_t offset, bool* lost)
{
    for (int attempt = 1;; ++attempt) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            if (cmd.ExecuteCommand(channel, 0))
                return true;
            if (!mendable(cmd.transactionStatus) || (attempt == kRepoExchangeTries && repeat == 1))
                return false;
            KNAL_DBG(DBG_WARNING,
                     "Kelo::GetFileFromRepo: Exchange at offset %lu failed (%d): resetting the channel (try %d)\n",
                     static_cast<unsigned long>(offset), cmd.transactionStatus, attempt);
            if (!resetForTransfer(channel, resetPlace, repeat == 1 ? kRepoExchangeTryPauseMs : 0, stopRequested,
                                  lost)) {
                if (channel)
                    cmd.transactionStatus = channel->lastStatus != KNAL_OK ? channel->lastStatus : KNAL_EPIPE;
                return false;
            }
        }
    }
}

bool fileFromRepo(KNAL::Channel* channel, const char* name, const char* localPath,
                  const std::function<bool()>& stopRequested, const ResetPlace& resetPlace, bool* unmended)
{
    if (unmended)
        *unmended = false;
    const char* repoName = name ? name : "";
    if (strlen(repoName) > SMIF::CMD::GetOEM::kMaxName) {
        KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: Repository file name too long\n");
        return true;
    }
    if (!localPath || !*localPath) {
        KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: No local file\n");
        return true;
    }
    SMIF::CMD::GetOEM cmd;
    PartialFile file(localPath);
    uint32_t offset = 0;
    uint64_t total = 0;
    int emptyAnswers = 0;
    bool failed = false;
    bool lost = false;
    for (;;) {
        if (stopRequested && stopRequested()) {
            KNAL_DBG(DBG_INFO, "Kelo::GetFileFromRepo: Stopped on request after %llu bytes\n",
                     static_cast<unsigned long long>(total));
            failed = true;
            break;
        }
        cmd.SetFileTransfer(offset, repoName);
        const bool exchanged = executeTransfer(channel, cmd, resetPlace, stopRequested, offset, &lost);
        bool ok = exchanged && cmd.ReplyCovers(40);
        uint32_t n = 0;
        if (ok) {
            n = cmd.ChunkLength();
            // The chunk must fit both its field and the bytes that came.
            if (n > SMIF::CMD::GetOEM::kMaxChunk || !cmd.ReplyCovers(40 + static_cast<size_t>(n))) {
                cmd.transactionStatus = KNAL_EPROTO;
                if (channel)
                    channel->lastStatus = KNAL_EPROTO;
                ok = false;
            }
        }
        if (!ok) {
            if (unmended)
                *unmended = !exchanged && mendable(cmd.transactionStatus);
            if (stopRequested && stopRequested())
                KNAL_DBG(DBG_INFO, "Kelo::GetFileFromRepo: Stopped on request after %llu bytes\n",
                         static_cast<unsigned long long>(total));
            else
                ReportFailure("Kelo::GetFileFromRepo", cmd);
            failed = true;
            break;
        }
        if (n == 0 && total == 0) {
            if (++emptyAnswers >= kRepoEmptyChunkRetries)
                break;   // the file is empty
            pauseMs(kRepoEmptyChunkPauseMs);
            continue;
        }
        if (!file.open()) {
            KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: Can't create local file (%d)\n", errno);
            failed = true;
            break;
        }
        if (n && !file.write(cmd.ChunkData(), n)) {
            KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: Can't write local file (%d)\n", errno);
            failed = true;
            break;
        }
        if (static_cast<uint64_t>(offset) + n > 0xFFFFFFFFull) {
            KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: File too large\n");
            failed = true;
            break;
        }
        offset += n;
        total += n;
        if (n != SMIF::CMD::GetOEM::kMaxChunk)
            break;
    }
    if (!failed) {
        if (!file.open() || !file.commit()) {
            KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: Can't create local file (%d)\n", errno);
            file.discard();
            return true;
        }
        return false;
    }
    file.discard();
    SMIF::CMD::GetOEM reset;
    reset.SetFileTransfer(0, "");
    // A channel whose reset failed has no node: the request is not sent,
    // which would wait for one where the caller may hold a lock; nor where
    // the caller did not take its state (its lock) up again.
    const bool node = !lost && channel && channel->handle && KnalNeedsReset(channel->handle) == 0;
    if (!node || !reset.ExecuteCommand(channel, 0))
        KNAL_DBG(DBG_ERROR, "Kelo::GetFileFromRepo: Reseting the file transfer request failed\n");
    return true;
}

} // namespace

void ReportFailure(const char* operation, const SMIF::COMMAND& command)
{
    if (!_DebugPrintEnabled(DBG_ERROR))
        return;
    if (command.transactionStatus != 0 || command.commandStatus == 0)
        _DebugPrint("%s: %s failed (%lu)\n", operation, "Transaction",
                    static_cast<unsigned long>(static_cast<uint32_t>(command.transactionStatus)));
    else
        _DebugPrint("%s: %s failed (%lu)\n", operation, "Command",
                    static_cast<unsigned long>(static_cast<uint32_t>(command.commandStatus)));
}

bool GetFirmwareVersion(KNAL::Channel* channel, int* major, int* minor, int* generation, SMIF::DATE* date)
{
    return onChannel<bool>(channel, [&](KNAL::Channel* ch) {
        return firmwareVersion(ch, major, minor, generation, date, nullptr);
    });
}

bool GetFirmwareVersion(KNAL::Channel* channel, norvsrv::FwVersion* version)
{
    return onChannel<bool>(channel, [&](KNAL::Channel* ch) {
        return firmwareVersion(ch, nullptr, nullptr, nullptr, nullptr, version);
    });
}

std::string GetFirmwareVersionString(KNAL::Channel* channel)
{
    return onChannel<std::string>(channel, [](KNAL::Channel* ch) {
        SMIF::CMD::GetStatus cmd;
        if (!executeStatus(ch, cmd)) {
            ReportFailure("Kelo::GetFirmwareVersionString", cmd);
            return std::string();
        }
        char suffix[32] = "";
        const SMIF::DATE d = cmd.FirmwareDate();
        if (d.word != 0)
            snprintf(suffix, sizeof suffix, " (%02u/%02u/%04u)", d.Month(), d.Day(), d.Year());
        char text[96];
        snprintf(text, sizeof text, "Kelo %d version %u.%02u%s", cmd.GetGeneration(), cmd.FirmwareMajor(),
                 cmd.FirmwareMinor(), suffix);
        return std::string(text);
    });
}

int GetSecurityState(KNAL::Channel* channel)
{
    return onChannel<int>(channel, [](KNAL::Channel* ch) {
        SMIF::CMD::GetStatus cmd;
        if (!executeStatus(ch, cmd)) {
            ReportFailure("Kelo::GetSecurityState", cmd);
            return 0;
        }
        return cmd.GetGeneration() < 5 ? 3 : static_cast<int>(cmd.SecurityState());
    });
}

uint32_t GetPackedFirmwareVersion(KNAL::Channel* channel)
{
    int major = 0, minor = 0, generation = 0;
    if (!GetFirmwareVersion(channel, &major, &minor, &generation, nullptr))
        return 0;
    return static_cast<uint32_t>(generation) << 24 | static_cast<uint32_t>(major) << 16
        | static_cast<uint32_t>(minor) << 8;
}

int GetGeneration(KNAL::Channel* channel)
{
    if (s_Generation == 0 && !GetFirmwareVersion(channel, nullptr, nullptr, nullptr, nullptr))
        return 0;
    return s_Generation;
}

std::string GetPassString(KNAL::Channel* channel)
{
    return onChannel<std::string>(channel, [](KNAL::Channel* ch) {
        SMIF::CMD::LegacyFlash cmd;
        SMIF::Put32(cmd.RequestBytes(), 8, 4);
        if (!cmd.ExecuteCommand(ch, 0) || !cmd.ReplyCovers(67)) {
            ReportFailure("Kelo::GetPassString", cmd);
            return std::string();
        }
        // The text ends at its zero or at the end of what arrived.
        const char* p = reinterpret_cast<const char*>(cmd.ReplyBytes()) + 66;
        return std::string(p, strnlen(p, cmd.ReplyLength() - 66));
    });
}

bool GetFileFromRepo(KNAL::Channel* channel, const char* name, const char* localPath,
                     const std::function<bool()>& stopRequested, const ResetPlace& resetPlace, bool* unmended)
{
    return onChannel<bool>(channel, [&](KNAL::Channel* ch) {
        return fileFromRepo(ch, name, localPath, stopRequested, resetPlace, unmended);
    });
}

} // namespace Kelo
