// Repository file transfer, legacy flash pass string and the channel probe of
// the emulated controller (see emu_commands.h).
#include "emu_commands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "emu_plugins.h"
#include "emu_protocol.h"
#include "sysroot.h"

namespace keloemu {

using namespace proto;

namespace {

// From the protocol tables.
constexpr uint16_t kCmdFileTransfer = 0x0129;
constexpr uint16_t kCmdLegacyFlash = 0x0050;
constexpr uint16_t kCmdProbe = 0x0124;
constexpr uint32_t kSubFileTransfer = 7;
constexpr size_t kOffTransferOffset = 16;
constexpr size_t kOffTransferName = 24;
// A name must end in a NUL inside this field, so the longest one accepted has 127 bytes.
constexpr size_t kNameWidth = 128;
// Same offset as the name field: requests carry the file name there, replies the chunk length.
constexpr size_t kOffChunkLength = 24;
constexpr size_t kOffChunkData = 40;
constexpr uint32_t kChunk = 2048;
constexpr size_t kFlashReply = 189;
constexpr size_t kOffPassString = 66;
constexpr size_t kProbeReply = 24;

bool readFile(const std::string& path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Collects six bits per character and emits a byte whenever eight are available. Characters
// outside the alphabet, including '=' and line breaks, are skipped, and leftover bits are dropped.
// "TWE=" gives 18 bits: the bytes 77 and 97 ("Ma"), with two bits discarded.
std::vector<uint8_t> decode64(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        // Old bits are never masked out: at most 12 are pending here, and the cast to uint8_t
        // below cuts off those already emitted.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

} // namespace

void Repository::addFile(const std::string& name, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_files[name] = data;
}

// Reads the file before any lock is taken, because addFile locks m_mutex itself. A failed read
// leaves an entry of that name as it was.
bool Repository::addFileFromPath(const std::string& name, const std::string& path)
{
    std::vector<uint8_t> data;
    if (!readFile(path, &data))
        return false;
    addFile(name, data);
    return true;
}

void Repository::removeFile(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_files.erase(name);
}

std::vector<std::string> Repository::files() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> out;
    for (const auto& f : m_files)
        out.push_back(f.first);
    return out;
}

// Order matters: takeScript uses the first match, so an earlier broad script hides a later
// specific one until it is used up.
void Repository::script(const RepoScript& script)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_scripts.push_back(script);
}

void Repository::clearScripts()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_scripts.clear();
}

std::vector<RepoRequest> Repository::requests() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

void Repository::clearRequests()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_requests.clear();
}

void Repository::setPassString(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_passString = text;
}

void Repository::setProbeStatus(uint32_t status)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_probeStatus = status;
}

// Runs without holding m_mutex, since addFile and the setters each lock it. Sections or values of
// the wrong type are passed over, leaving the current settings in place.
void Repository::applySeed(const Json::Value& repo, const Json::Value& commands)
{
    if (repo.isObject()) {
        const Json::Value& files = repo["files"];
        if (files.isObject()) {
            for (const std::string& name : files.getMemberNames()) {
                // A plain string is the content itself; in an object, "text" wins over "base64"
                // and "base64" over "path". An object with none of these still adds an empty file,
                // whereas an unreadable path adds nothing.
                const Json::Value& v = files[name];
                std::vector<uint8_t> data;
                if (v.isString()) {
                    const std::string t = v.asString();
                    data.assign(t.begin(), t.end());
                } else if (v["text"].isString()) {
                    const std::string t = v["text"].asString();
                    data.assign(t.begin(), t.end());
                } else if (v["base64"].isString()) {
                    data = decode64(v["base64"].asString());
                } else if (v["path"].isString()) {
                    if (!readFile(CSysRoot::map(v["path"].asString()), &data))
                        continue;
                }
                addFile(name, data);
            }
        }
        // Handled after "files", so a directory entry replaces a listed file of the same name.
        if (repo["directory"].isString()) {
            const std::string dir = CSysRoot::map(repo["directory"].asString());
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    const std::string name = e->d_name;
                    if (name == "." || name == "..")
                        continue;
                    struct stat st;
                    const std::string path = dir + "/" + name;
                    // lstat does not follow links, so symbolic links are left out along with
                    // subdirectories.
                    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        addFileFromPath(name, path);
                }
                closedir(d);
            }
        }
    }
    if (commands.isObject()) {
        if (commands["passString"].isString())
            setPassString(commands["passString"].asString());
        if (commands["probeStatus"].isUInt())
            setProbeStatus(commands["probeStatus"].asUInt());
    }
}

// The caller must hold m_mutex. An empty script name matches any file and a negative script chunk
// any offset. The copy in out is made before the budget is reduced, so the last permitted use
// still sees a non-zero emptyReplies.
bool Repository::takeScript(const std::string& name, int chunk, RepoScript* out)
{
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if (!it->name.empty() && it->name != name)
            continue;
        if (it->chunk >= 0 && it->chunk != chunk)
            continue;
        *out = *it;
        if (out->emptyReplies > 0) {
            // An empty chunk instead of the data, whatever else it says.
            out->status = 0;
            out->claim = -1;
        }
        // A script with emptyReplies spends that budget and is erased when it runs out, whatever
        // its count. Otherwise a count of 2 serves two requests, while zero or less never expires.
        int& budget = it->emptyReplies > 0 ? it->emptyReplies : it->count;
        // Erasing invalidates both the iterator and the budget reference, so the loop must not
        // continue after this.
        if (budget > 0 && --budget == 0)
            m_scripts.erase(it);
        return true;
    }
    return false;
}

// Checks the request, lets a script step in, then serves at most one chunk from the stored file.
// The lock is held throughout, so the file cannot change while it is being copied.
void Repository::serveTransfer(const Request& req, Reply& rep)
{
    rep.resize(kOffChunkData);
    RepoRequest rec;
    rec.offset = req.u32(kOffTransferOffset);
    std::lock_guard<std::mutex> g(m_mutex);
    // Every exit goes through here, so each request is logged with its status; rec must be filled
    // in beforehand. The log drops its oldest entry once it holds 4096.
    auto answer = [&](uint32_t status) {
        rep.put32(8, status);
        rec.status = status;
        if (m_requests.size() >= 4096)
            m_requests.erase(m_requests.begin());
        m_requests.push_back(rec);
    };
    if (req.u32(8) != kSubFileTransfer || req.length < kOffTransferName + kNameWidth)
        return answer(repostatus::kBadRequest);
    const char* p = reinterpret_cast<const char*>(req.data + kOffTransferName);
    const size_t n = strnlen(p, kNameWidth);
    if (n == kNameWidth)
        return answer(repostatus::kBadRequest);
    rec.name.assign(p, n);
    // An empty name is accepted only with offset 0, as a reset. It returns before takeScript, so
    // it uses up no script.
    if (rec.name.empty()) {
        rec.reset = rec.offset == 0;
        return answer(rec.reset ? repostatus::kOk : repostatus::kBadRequest);
    }
    // Offset 4096 is chunk 2. An unaligned offset such as 5000 becomes -1, which only scripts
    // without a specific chunk can match.
    const int chunk = rec.offset % kChunk == 0 ? static_cast<int>(rec.offset / kChunk) : -1;
    RepoScript sc;
    const bool scripted = takeScript(rec.name, chunk, &sc);
    if (scripted && sc.status != 0)
        return answer(sc.status);
    // Looked up after the scripts, so a scripted status can be answered even for a name that is
    // not stored.
    auto f = m_files.find(rec.name);
    if (f == m_files.end())
        return answer(repostatus::kNotFound);
    const std::vector<uint8_t>& data = f->second;
    // An offset equal to the size is allowed and yields an empty chunk: a 5000-byte file gives
    // 2048, 2048, 904 and then 0 bytes. Rejecting larger offsets also keeps the subtraction below
    // from wrapping.
    if (rec.offset > data.size())
        return answer(repostatus::kBadRequest);
    size_t len = std::min<size_t>(kChunk, data.size() - rec.offset);
    if (scripted && sc.emptyReplies)
        len = 0;
    rep.resize(kOffChunkData + len);
    // A claim changes only the announced length; the bytes sent and the length logged remain the
    // real ones.
    rep.put32(kOffChunkLength, scripted && sc.claim >= 0 ? static_cast<uint32_t>(sc.claim) : static_cast<uint32_t>(len));
    if (len)
        rep.putBytes(kOffChunkData, data.data() + rec.offset, len);
    rec.length = static_cast<uint32_t>(len);
    return answer(repostatus::kOk);
}

void Repository::servePassString(const Request& req, Reply& rep)
{
    rep.resize(kFlashReply);
    std::lock_guard<std::mutex> g(m_mutex);
    if (req.u32(8) != 4) {
        rep.put32(8, repostatus::kBadRequest);
        return;
    }
    rep.put32(8, 0);
    // Leaves room for 189 - 66 - 1 = 122 bytes; a longer string is cut without an error.
    const size_t n = std::min(m_passString.size(), kFlashReply - kOffPassString - 1);
    rep.putBytes(kOffPassString, m_passString.data(), n);
}

void Repository::serveProbe(const Request&, Reply& rep)
{
    rep.resize(kProbeReply);
    std::lock_guard<std::mutex> g(m_mutex);
    rep.put32(8, m_probeStatus);
}

Repository& repository(Emulator& emu)
{
    return *emu.state<Repository>("repository");
}

namespace {

// The handlers' view, with the state document's sections applied.
Repository& seededRepository(Emulator& emu)
{
    Repository& repo = repository(emu);
    emu.applyOnce("repository-seeded", [&] {
        const Json::Value seed = emu.seed();
        repo.applySeed(seed["repository"], seed["commands"]);
    });
    return repo;
}

} // namespace

// All three handlers use the seeded view, so it does not matter which command arrives first.
void installControllerCommands(Emulator& emu)
{
    emu.registerCommand(kCmdFileTransfer, [](Context& ctx, const Request& req, Reply& rep) {
        seededRepository(ctx.emulator).serveTransfer(req, rep);
    });
    emu.registerCommand(kCmdLegacyFlash, [](Context& ctx, const Request& req, Reply& rep) {
        seededRepository(ctx.emulator).servePassString(req, rep);
    });
    emu.registerCommand(kCmdProbe, [](Context& ctx, const Request& req, Reply& rep) {
        seededRepository(ctx.emulator).serveProbe(req, rep);
    });
}

} // namespace keloemu
