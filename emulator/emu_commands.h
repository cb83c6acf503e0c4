#pragma once
// Controller commands of the emulated controller beyond the status query:
// the component repository's file transfer (served in 2048-byte chunks from
// files it is given), the legacy flash command's pass string, and the short
// channel probe command (unprotected channels; on protected ones the
// security layer answers it).
//
// Repository statuses: 100 no such file, 222 bad request (sub-command, name
// field, offset past the end). A transfer request with an empty name and
// offset 0 resets the transfer.
//
// State document section "repository":
//   {"files": {"name.bin": {"text": "..."} | {"base64": "..."} | {"path": "/file"}},
//    "directory": "/dir"}          // every regular file in it, by bare name
// and "commands": {"passString": "...", "probeStatus": 0}.
#include <json/value.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_emulator.h"

namespace keloemu {

namespace repostatus {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 100;
constexpr uint32_t kBadRequest = 222;
} // namespace repostatus

// Applies to transfer requests of one file.
struct RepoScript
{
    std::string name;        // "" any file
    int chunk = -1;          // only the request for chunk k (offset k * 2048); -1 any
    uint32_t status = 0;     // answered instead of the chunk (0: serve)
    int emptyReplies = 0;    // > 0: the next this many requests get an empty chunk (status and claim unused)
    int64_t claim = -1;      // chunk length announced instead of the true one
    int count = 1;           // how many requests (-1: all)
};

struct RepoRequest
{
    std::string name;
    uint32_t offset = 0;
    uint32_t status = 0;
    uint32_t length = 0;     // chunk bytes sent
    bool reset = false;      // empty name at offset 0
};

class Repository
{
public:
    void addFile(const std::string& name, const std::vector<uint8_t>& data);
    // Reads the file now; false when it cannot be read.
    bool addFileFromPath(const std::string& name, const std::string& path);
    void removeFile(const std::string& name);
    std::vector<std::string> files() const;

    void script(const RepoScript& script);
    void clearScripts();

    std::vector<RepoRequest> requests() const;
    void clearRequests();

    void setPassString(const std::string& text);
    void setProbeStatus(uint32_t status);

    void applySeed(const Json::Value& repository, const Json::Value& commands);

    void serveTransfer(const Request& req, Reply& rep);
    void servePassString(const Request& req, Reply& rep);
    void serveProbe(const Request& req, Reply& rep);

private:
    bool takeScript(const std::string& name, int chunk, RepoScript* out);

    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<uint8_t>> m_files;
    std::vector<RepoScript> m_scripts;
    std::vector<RepoRequest> m_requests;
    std::string m_passString = "EMULATED-PASS";
    uint32_t m_probeStatus = 0;
};

// The emulator's repository (controller-wide, created at first use). The
// state document's sections are applied at the first request.
Repository& repository(Emulator& emu);

// Registers the file transfer, legacy flash and probe commands.
void installControllerCommands(Emulator& emu);

} // namespace keloemu
