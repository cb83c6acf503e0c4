/*
 * Emulates a management controller behind Unix sequenced-packet sockets, one per node, with one
 * host channel at a time on each. start() binds the sockets and starts a thread whose loop accepts
 * channels, receives packets and closes connections. A packet passes through the optional wrapper
 * to dispatch(), which finds the handler by service or command; scripted faults then change or
 * suppress the finished reply. Tests steer all this from other threads through setters that share
 * m_mutex with the loop. Handlers run without that lock, so they can call the emulator's own
 * methods.
 */
#include "kelo_emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/reader.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "emu_names.h"
#include "emu_plugins.h"
#include "emu_protocol.h"
#include "sysroot.h"

namespace keloemu {

using namespace proto;

// A listening socket; it enters m_nodes once listen() has succeeded.
struct Emulator::Node
{
    int number = -1;
    std::string path;
    int listenFd = -1;
};

// One accepted channel. m_conns is keyed by node number, which is what limits a node to one
// channel.
struct Emulator::Conn
{
    int node = -1;
    int fd = -1;
    Session session;
};

// --- Request / Reply helpers -------------------------------------------------

uint32_t Request::u32(size_t off) const
{
    // A field that isn't wholly inside the request reads as 0, so handlers can read optional
    // fields without checking the length.
    return off + 4 <= length ? get32(data, off) : 0;
}

uint16_t Request::u16(size_t off) const
{
    return off + 2 <= length ? get16(data, off) : 0;
}

// Never goes below the header. New bytes are zero, and the size field follows the length.
void Reply::resize(size_t n)
{
    if (n < kHeaderSize)
        n = kHeaderSize;
    bytes.resize(n, 0);
    setSizeField(static_cast<uint16_t>(n));
}

void Reply::setSizeField(uint16_t size)
{
    proto::put16(bytes.data(), kOffSize, size);
}

// Writing past the end grows the reply and its size field; writing inside leaves both alone. The
// wider put functions work the same way: put32 at offset 12 of an 8-byte reply makes it 16 bytes
// long.
void Reply::put8(size_t off, uint8_t v)
{
    if (off + 1 > bytes.size())
        resize(off + 1);
    bytes[off] = v;
}

void Reply::put16(size_t off, uint16_t v)
{
    if (off + 2 > bytes.size())
        resize(off + 2);
    proto::put16(bytes.data(), off, v);
}

void Reply::put32(size_t off, uint32_t v)
{
    if (off + 4 > bytes.size())
        resize(off + 4);
    proto::put32(bytes.data(), off, v);
}

void Reply::putBytes(size_t off, const void* p, size_t n)
{
    if (off + n > bytes.size())
        resize(off + n);
    // With n at 0 the pointer may be null, which memcpy doesn't allow.
    if (n)
        memcpy(bytes.data() + off, p, n);
}

// Turns the reply into an error: the rest of the echoed header stays, sequence included, the
// command becomes kCmdError, and everything behind the header is cleared before the code goes in.
void Reply::error(uint32_t code, size_t length)
{
    if (length < kHeaderSize)
        length = kHeaderSize;
    bytes.resize(length);
    std::fill(bytes.begin() + kHeaderSize, bytes.end(), 0);
    proto::put16(bytes.data(), kOffCommand, kCmdError);
    if (length >= 12)
        proto::put32(bytes.data(), kOffErrorCode, code);
    else if (length > kHeaderSize) {
        // A short error reply carries what fits of the code.
        uint8_t tmp[4];
        proto::put32(tmp, 0, code);
        // Only lengths 9 to 11 get here, so 1 to 3 bytes are copied. Length 10 carries the first
        // two bytes of the stored code.
        memcpy(bytes.data() + kHeaderSize, tmp, length - kHeaderSize);
    }
    setSizeField(static_cast<uint16_t>(length));
}

std::string PacketRecord::describe() const
{
    std::string what = serviceName(service);
    // A service without a name is shown by number: 0x1F becomes "service-1F".
    if (what.empty()) {
        char svc[16];
        snprintf(svc, sizeof svc, "service-%02X", service);
        what = svc;
    }
    what += "/" + commandName(service, command, packet);
    char line[256];
    // snprintf cuts a line that is longer than the buffer, so long names can't overrun it.
    snprintf(line, sizeof line,
             "node=%d session=%llu len=%zu size=%u seq=%04X cmd=%04X svc=%02X flags=%02X%s request=%s outcome=%s",
             node, static_cast<unsigned long long>(session), length, size, sequence, command, service, flags,
             wasProtected ? " protected" : "", what.c_str(), outcome.c_str());
    return line;
}

// --- Emulator ----------------------------------------------------------------

Emulator::Emulator() : Emulator(Options()) {}

Emulator::Emulator(Options options) : m_opt(std::move(options))
{
    // The defaults go in first, so a handler registered later for the same service or command
    // replaces the default one.
    if (m_opt.installDefaults)
        installDefaultServices(*this);
}

Emulator::~Emulator()
{
    stop();
}

std::string Emulator::nodePath(int node) const
{
    char buffer[96];
    snprintf(buffer, sizeof buffer, kNodeTemplate, node);
    // A root in the options wins; otherwise the process-wide CSysRoot mapping decides. hostRoot()
    // follows the same choice, so both point into the same tree.
    if (!m_opt.root.empty())
        return m_opt.root + buffer;
    return CSysRoot::map(buffer);
}

std::string Emulator::hostRoot() const
{
    return m_opt.root.empty() ? CSysRoot::prefix() : m_opt.root;
}

static bool makeDirs(const std::string& path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += part;
        // A folder that exists is fine. On any other error errno is left as it is for the message
        // start() builds.
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        cur += "/";
    }
    return true;
}

// Returns true at once when already running. The sockets listen before the thread exists; a host
// that connects early waits in the backlog until the loop accepts it.
bool Emulator::start(std::string* error)
{
    if (m_running.load())
        return true;
    // Reports errno, so it has to be called before anything else changes it. Also closes the nodes
    // already in m_nodes and removes their socket files.
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + strerror(errno);
        for (auto& n : m_nodes) {
            if (n->listenFd >= 0) {
                close(n->listenFd);
                unlink(n->path.c_str());
            }
        }
        m_nodes.clear();
        return false;
    };
    for (int number : m_opt.nodes) {
        auto node = std::make_unique<Node>();
        node->number = number;
        node->path = nodePath(number);
        const std::string dir = node->path.substr(0, node->path.rfind('/'));
        if (!makeDirs(dir))
            return fail("cannot create " + dir);
        struct stat st;
        // A socket left from an earlier run would make bind() fail, so it is removed. Anything
        // else at that path, a link included, is left alone and stops the start.
        if (lstat(node->path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                // lstat succeeded, so errno has to be set by hand for fail() to print a fitting
                // reason.
                errno = EEXIST;
                return fail("not a socket: " + node->path);
            }
            unlink(node->path.c_str());
        }
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        int dirFd = -1;
        // When dirFd is set it stays open across bind() and is closed right after it, or when
        // socket() fails.
        const std::string address = CSysRoot::socketAddress(node->path, dirFd);
        if (address.empty())
            return fail("socket path too long: " + node->path);
        memcpy(addr.sun_path, address.c_str(), address.size() + 1);
        // SEQPACKET keeps packet borders, so one recv gives one request. NONBLOCK lets acceptOn()
        // loop until no connection is waiting.
        node->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (node->listenFd < 0) {
            if (dirFd >= 0)
                close(dirFd);
            return fail("socket");
        }
        const int bound = bind(node->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // close() may change errno, so the value from bind() is kept and put back for fail().
        const int bindErrno = errno;
        if (dirFd >= 0)
            close(dirFd);
        errno = bindErrno;
        if (bound != 0)
            return fail("bind " + node->path);
        if (listen(node->listenFd, 8) != 0)
            return fail("listen " + node->path);
        m_nodes.push_back(std::move(node));
    }
    // Both ends are non-blocking: the loop can read until the pipe is empty, and wake() never
    // waits on a full one.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    // Cleared here so that an emulator can be started again after stop().
    m_stop = false;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void Emulator::stop()
{
    if (!m_running.load())
        return;
    // The flag comes before the wake-up, so the loop sees it as soon as poll() returns.
    // Connections and nodes are taken down only after the join, when the thread no longer uses
    // them.
    m_stop = true;
    wake();
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& c : m_conns) {
            if (m_wrapper)
                m_wrapper->closed(c.second->session);
            close(c.second->fd);
        }
        m_conns.clear();
        m_connectedCount = 0;
    }
    for (auto& n : m_nodes) {
        close(n->listenFd);
        unlink(n->path.c_str());
    }
    m_nodes.clear();
    close(m_wake[0]);
    close(m_wake[1]);
    // wake() tests for -1, so a dropConnection() after the stop doesn't write to a closed
    // descriptor.
    m_wake[0] = m_wake[1] = -1;
    m_running = false;
}

void Emulator::wake()
{
    if (m_wake[1] >= 0) {
        const char b = 1;
        // The result doesn't matter: if the pipe is full, the bytes in it wake the loop anyway.
        ssize_t r = write(m_wake[1], &b, 1);
        (void)r;
    }
}

ControllerInfo Emulator::info() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_info;
}

void Emulator::setInfo(const ControllerInfo& info)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_info = info;
}

bool Emulator::loadState(const std::string& jsonFile, std::string* error)
{
    std::ifstream in(jsonFile);
    if (!in) {
        if (error)
            *error = "cannot read " + jsonFile;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return loadStateText(ss.str(), error);
}

bool Emulator::loadStateText(const std::string& jsonText, std::string* error)
{
    // JsonCpp throws when a value can't be converted, such as asInt() on text. Here that becomes
    // an ordinary error message.
    try {
        return applyState(jsonText, error);
    } catch (const std::exception& e) {
        if (error)
            *error = std::string("bad state document: ") + e.what();
        return false;
    }
}

// Settings take effect as they are read, so after a false return the parts before the bad one
// remain in force. The seed is replaced only when everything was accepted.
bool Emulator::applyState(const std::string& jsonText, std::string* error)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value root;
    std::string errs;
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &errs) || !root.isObject()) {
        if (error)
            *error = "bad state document: " + errs;
        return false;
    }
    ControllerInfo inf = info();
    const Json::Value& c = root["controller"];
    // A key that is absent or not an unsigned number keeps the current value, so a document can
    // change single fields.
    auto u = [&](const char* key, unsigned current) {
        return c.isMember(key) && c[key].isUInt() ? c[key].asUInt() : current;
    };
    if (c.isObject()) {
        inf.firmwareMajor = static_cast<uint8_t>(u("firmwareMajor", inf.firmwareMajor));
        inf.firmwareMinor = static_cast<uint8_t>(u("firmwareMinor", inf.firmwareMinor));
        inf.dateWord = u("dateWord", inf.dateWord);
        inf.controllerType = static_cast<uint8_t>(u("controllerType", inf.controllerType));
        inf.generation = static_cast<uint8_t>(u("generation", inf.generation));
        inf.securityState = static_cast<uint8_t>(u("securityState", inf.securityState));
        inf.statusCode = u("statusCode", inf.statusCode);
    }
    setInfo(inf);
    const Json::Value& nodes = root["nodes"];
    if (nodes.isObject()) {
        for (const auto& v : nodes["busy"])
            if (v.isInt())
                setNodeMode(v.asInt(), NodeMode::Busy);
        for (const auto& v : nodes["denied"])
            if (v.isInt())
                setNodeMode(v.asInt(), NodeMode::Denied);
    }
    const Json::Value& faults = root["faults"];
    if (faults.isArray()) {
        static const std::map<std::string, ReplyFault::Kind> kinds = {
            {"silence", ReplyFault::Silence}, {"stale", ReplyFault::Stale},       {"runt", ReplyFault::Runt},
            {"oversize", ReplyFault::Oversize}, {"size-mismatch", ReplyFault::SizeMismatch},
            {"error", ReplyFault::Error},     {"reset", ReplyFault::Reset},
        };
        for (const auto& f : faults) {
            auto k = kinds.find(f["kind"].asString());
            if (k == kinds.end()) {
                if (error)
                    *error = "unknown fault kind: " + f["kind"].asString();
                return false;
            }
            // {"kind": "error"} alone gives a 12-byte error reply, for any command and service
            // (-1), once, starting with the next match.
            ReplyFault rf;
            rf.kind = k->second;
            rf.count = f.get("count", 1).asInt();
            rf.claimedSize = static_cast<uint16_t>(f.get("claimedSize", 0).asUInt());
            rf.sentBytes = static_cast<uint16_t>(f.get("sentBytes", 0).asUInt());
            rf.errorCode = f.get("errorCode", 0).asUInt();
            rf.errorLength = static_cast<uint16_t>(f.get("errorLength", 12).asUInt());
            rf.command = f.get("command", -1).asInt();
            rf.service = f.get("service", -1).asInt();
            rf.repeat = f.get("repeat", 1).asInt();
            rf.skip = f.get("skip", 0).asInt();
            addFault(rf);
        }
    }
    if (nodes.isObject()) {
        auto perNode = [&](const char* key, void (Emulator::*set)(int, int)) {
            const Json::Value& m = nodes[key];
            if (!m.isObject())
                return true;
            for (const auto& name : m.getMemberNames()) {
                char* end = nullptr;
                const long n = strtol(name.c_str(), &end, 10);
                // The key must be a whole number from -1 to kMaxNodes - 1: "3" passes, while "3x"
                // leaves *end at 'x' and is refused.
                if (name.empty() || *end || n < -1 || n >= kMaxNodes || !m[name].isInt())
                    return false;
                (this->*set)(static_cast<int>(n), m[name].asInt());
            }
            return true;
        };
        if (!perNode("busyWritesOnConnect", &Emulator::setBusyWritesOnConnect)
            || !perNode("staleOnConnect", &Emulator::setStaleOnConnect)) {
            if (error)
                *error = "bad per-node setting in the state document";
            return false;
        }
    }
    std::lock_guard<std::mutex> g(m_mutex);
    // Services read their own parts from this copy later, through seed().
    m_seed = root;
    return true;
}

Json::Value Emulator::seed() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_seed;
}

void Emulator::registerCommand(uint16_t command, Handler handler)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A later registration replaces the earlier one. This table is consulted only for requests
    // whose service byte is 0; the others go by m_services.
    m_commands[command] = std::move(handler);
}

void Emulator::registerService(uint8_t service, Handler handler)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_services[service] = std::move(handler);
}

void Emulator::setPacketWrapper(std::shared_ptr<PacketWrapper> wrapper)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_wrapper = std::move(wrapper);
}

void Emulator::setNodeMode(int node, NodeMode mode)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_modes[node] = mode;
}

void Emulator::takeNodesFor(int ms)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Until then every node greets new connections as busy; channels already open go on working.
    m_nodesTakenUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void Emulator::setBusyWritesOnConnect(int node, int writes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A negative node arms the next connection accepted on a node without an entry of its own.
    if (node < 0)
        m_busyWritesAll = writes;
    else
        m_busyWrites[node] = writes;
}

void Emulator::setStaleOnConnect(int node, int packets)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Used up by the next accepted connection on this node.
    m_staleOnConnect[node] = packets;
}

void Emulator::addFault(const ReplyFault& fault)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_faults.push_back(fault);
}

void Emulator::clearFaults()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_faults.clear();
}

// Only queues the request: the loop's thread does the closing, so a connection can't vanish while
// it is being served. The call may return before the connection is gone.
void Emulator::dropConnection(int node)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_dropRequests.push_back(node);
    }
    wake();
}

std::vector<PacketRecord> Emulator::packetLog() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_log;
}

void Emulator::clearLog()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_log.clear();
}

std::vector<std::vector<uint8_t>> Emulator::recorded(uint8_t service) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_recorded.find(service);
    // A service with no records gives an empty list.
    return it == m_recorded.end() ? std::vector<std::vector<uint8_t>>() : it->second;
}

void Emulator::record(uint8_t service, std::vector<uint8_t> payload)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_recorded[service].push_back(std::move(payload));
}

bool Emulator::connected(int node) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_conns.count(node) != 0;
}

bool Emulator::waitIdle(int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // closeConn() lowers the count as its last step, so 0 also means the wrapper was told and the
    // sockets are closed.
    while (m_connectedCount.load() != 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Emulator::logRecord(PacketRecord rec)
{
    // The file is opened and closed for each record, so every line is written out by the time the
    // request is answered. This happens before the lock is taken, so other threads don't wait for
    // the disk.
    if (!m_opt.logFile.empty()) {
        FILE* f = fopen(m_opt.logFile.c_str(), "a");
        if (f) {
            fprintf(f, "%s\n", rec.describe().c_str());
            fclose(f);
        }
    }
    std::lock_guard<std::mutex> g(m_mutex);
    // A long-running program keeps the newest records only.
    if (m_log.size() >= 100000)
        m_log.erase(m_log.begin(), m_log.begin() + 50000);
    m_log.push_back(std::move(rec));
}

// The loop of the emulator's thread. Each round closes the connections asked for, builds the poll
// list afresh, serves open channels and then accepts new ones.
void Emulator::run()
{
    std::vector<pollfd> fds;
    std::vector<int> owners;   // -1 wake pipe, >= 0 index into m_nodes, or node number + 1000 for conns
    while (!m_stop.load()) {
        // Connection resets the tests asked for.
        std::vector<int> drops;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Taken out in one go under the lock. closeConn() locks m_mutex itself, so it has to
            // run after this block ends.
            drops.swap(m_dropRequests);
        }
        for (int n : drops)
            closeConn(n);

        // Entry 0 must be the wake pipe: the loops below start at 1.
        fds.clear();
        owners.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        owners.push_back(-1);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            for (auto& c : m_conns) {
                fds.push_back({c.second->fd, POLLIN, 0});
                // Node 3's connection becomes 1003, while its listener has its index in m_nodes.
                // The two ranges stay apart as long as there are fewer than 1000 nodes.
                owners.push_back(1000 + c.first);
            }
        }
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            fds.push_back({m_nodes[i]->listenFd, POLLIN, 0});
            owners.push_back(static_cast<int>(i));
        }
        int r = poll(fds.data(), fds.size(), 1000);
        if (r < 0 && errno != EINTR)
            break;
        // After a timeout or a signal no revents can be relied on, so a new round starts, which
        // also looks at m_stop again.
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            // Read until empty; a byte left behind would make the next poll() return at once.
            while (read(m_wake[0], buf, sizeof buf) > 0) {
            }
        }
        // Connections first, so that a channel closed and reopened at once finds
        // its node free again.
        for (size_t i = 1; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a peer that hung up has to reach serve(), which
            // closes the connection.
            if (owners[i] < 1000 || !fds[i].revents)
                continue;
            Conn* conn = nullptr;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                auto it = m_conns.find(owners[i] - 1000);
                // Looked up again by node and compared by descriptor, so an entry of the list
                // whose connection is gone is skipped. The pointer stays valid after the lock,
                // because while the loop runs connections are erased on this thread.
                if (it != m_conns.end() && it->second->fd == fds[i].fd)
                    conn = it->second.get();
            }
            if (conn)
                serve(*conn);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (owners[i] >= 0 && owners[i] < 1000 && fds[i].revents)
                acceptOn(*m_nodes[static_cast<size_t>(owners[i])]);
        }
    }
}

// Accepts until no connection is waiting. Each is either refused with a one-byte greeting or
// entered in m_conns and greeted as open.
void Emulator::acceptOn(Node& node)
{
    for (;;) {
        int fd = accept4(node.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        NodeMode mode = NodeMode::Open;
        int busyWrites = 0;
        int stale = 0;
        bool taken;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            auto m = m_modes.find(node.number);
            if (m != m_modes.end())
                mode = m->second;
            // One channel per node: a second connection is refused as busy until the first is
            // closed.
            taken = m_conns.count(node.number) != 0 || std::chrono::steady_clock::now() < m_nodesTakenUntil;
            // The one-time settings are consumed only by a connection that will be accepted; a
            // refused one leaves them for the next.
            if (mode == NodeMode::Open && !taken) {
                auto b = m_busyWrites.find(node.number);
                // The node's own entry wins, and the setting for all nodes then stays armed for a
                // later connection.
                if (b != m_busyWrites.end()) {
                    busyWrites = b->second;
                    m_busyWrites.erase(b);
                } else {
                    busyWrites = m_busyWritesAll;
                    m_busyWritesAll = 0;
                }
                auto s = m_staleOnConnect.find(node.number);
                if (s != m_staleOnConnect.end()) {
                    stale = s->second;
                    m_staleOnConnect.erase(s);
                }
            }
        }
        // Counters and the connection table are updated before the greeting,
        // so whoever reads them after its open returned sees this connection.
        if (mode != NodeMode::Open || taken) {
            ++m_refused;
            // A denied node says so even when it is also taken.
            const uint8_t g = mode == NodeMode::Denied ? kGreetDenied : kGreetBusy;
            send(fd, &g, 1, MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        auto conn = std::make_unique<Conn>();
        conn->node = node.number;
        conn->fd = fd;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // The session is completed before the connection enters the table, and conn is empty
            // after the move.
            conn->session.node = node.number;
            conn->session.id = ++m_nextSession;
            m_conns[node.number] = std::move(conn);
        }
        ++m_accepted;
        ++m_connectedCount;
        // The third byte announces the packets queued behind the greeting: the
        // connecting side waits for them, as a driver's open finds them queued.
        const uint8_t greeting[3] = {kGreetOpen, static_cast<uint8_t>(busyWrites > 255 ? 255 : busyWrites),
                                     static_cast<uint8_t>(stale > 255 ? 255 : stale < 0 ? 0 : stale)};
        // The length tells what follows: 3 busy writes and no stale packets send two bytes, 2
        // stale packets send three, and neither sends one.
        send(fd, greeting, stale > 0 ? 3 : busyWrites ? 2 : 1, MSG_NOSIGNAL);
        for (int i = 0; i < stale; ++i) {
            // Replies to requests of an earlier channel, left in the queue.
            uint8_t p[16] = {};
            put16(p, kOffSize, sizeof p);
            // Sequence numbers run from 0x7000 upwards, so the queued packets differ from one
            // another.
            put16(p, kOffSequence, static_cast<uint16_t>(0x7000 + i));
            put16(p, kOffCommand, kCmdStatus);
            send(fd, p, sizeof p, MSG_NOSIGNAL);
        }
    }
}

// Takes the connection out of the table under the lock, then tells the wrapper and closes the
// socket without it. The node is free from the erase on; a node without a connection is ignored.
void Emulator::closeConn(int node)
{
    std::unique_ptr<Conn> conn;
    std::shared_ptr<PacketWrapper> wrapper;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_conns.find(node);
        if (it == m_conns.end())
            return;
        conn = std::move(it->second);
        m_conns.erase(it);
        wrapper = m_wrapper;
    }
    if (wrapper)
        wrapper->closed(conn->session);
    close(conn->fd);
    --m_connectedCount;
}

void Emulator::serve(Conn& conn)
{
    std::vector<uint8_t> packet(65536);
    // The accepted socket is a blocking one, since accept4 wasn't given SOCK_NONBLOCK.
    // MSG_DONTWAIT keeps one channel from stalling the loop.
    ssize_t n = recv(conn.fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // This destroys the connection that conn refers to, so the function has to return without
        // touching it again.
        closeConn(conn.node);
        return;
    }
    if (n < 0)
        return;
    packet.resize(static_cast<size_t>(n));
    handlePacket(conn, packet);
}

// Finds the first fault, in the order they were added, that matches the request, and uses up one
// of its repeats. A command or service of -1 matches everything.
bool Emulator::takeFault(const Request& req, ReplyFault* out)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->command >= 0 && it->command != req.command)
            continue;
        if (it->service >= 0 && it->service != req.service)
            continue;
        // Each fault counts the matching requests it lets pass for itself.
        if (it->skip > 0) {
            // Passing over one fault still lets a later one hit. With skip 2 and repeat 1, two
            // matching requests pass and the third is hit.
            --it->skip;
            continue;
        }
        *out = *it;
        // The copy is made first, since erase() ends the iterator. A repeat of 0 or less is never
        // counted down, so such a fault stays until clearFaults().
        if (it->repeat > 0 && --it->repeat == 0)
            m_faults.erase(it);
        return true;
    }
    return false;
}

// Hands one plain request to its handler; false when nothing is to be sent.
bool Emulator::dispatch(Context& ctx, const std::vector<uint8_t>& packet, std::vector<uint8_t>& out,
                        PacketRecord& rec)
{
    Request req;
    req.data = packet.data();
    req.length = packet.size();
    if (req.length < kHeaderSize)
        return false;
    // The bits outside kSizeBits are not part of the size and are masked off.
    req.size = static_cast<uint16_t>(get16(packet.data(), kOffSize) & kSizeBits);
    req.sequence = get16(packet.data(), kOffSequence);
    req.command = get16(packet.data(), kOffCommand);
    req.service = packet[kOffService];
    req.flags = packet[kOffFlags];
    // rec still has the flags and length of the raw packet. A set bit 0 alone isn't enough: the
    // length must differ too, which shows that the wrapper took something off.
    req.wasProtected = (rec.flags & 1) != 0 && rec.length != packet.size();
    rec.size = req.size;
    rec.sequence = req.sequence;
    rec.command = req.command;
    rec.service = req.service;
    rec.wasProtected = req.wasProtected;
    rec.packet = packet;

    // The reply starts as the request's header echoed, size 8, flags clear.
    Reply reply;
    // Echoing the header gives the reply the request's sequence number and command, so a handler
    // writes only what differs.
    reply.bytes.assign(packet.begin(), packet.begin() + kHeaderSize);
    reply.bytes[kOffFlags] = 0;
    reply.setSizeField(kHeaderSize);
    Handler h;
    {
        // The handler is copied under the lock and called after it. Called inside, it would
        // deadlock on methods such as info() or record().
        std::lock_guard<std::mutex> g(m_mutex);
        if (req.service != 0) {
            auto it = m_services.find(req.service);
            if (it != m_services.end())
                h = it->second;
        } else {
            auto it = m_commands.find(req.command);
            if (it != m_commands.end())
                h = it->second;
        }
    }
    if (h)
        h(ctx, req, reply);
    else
        reply.error(kErrUnknownCommand);
    out.swap(reply.bytes);
    // A handler clears send to leave the request unanswered.
    return reply.send;
}

// Handles one received packet to the end: record, wrapper or direct dispatch, fault, log entry,
// reply. It runs on the loop's thread.
void Emulator::handlePacket(Conn& conn, std::vector<uint8_t>& packet)
{
    Context ctx{*this, conn.session};
    PacketRecord rec;
    rec.node = conn.node;
    rec.session = conn.session.id;
    rec.length = packet.size();
    rec.packet = packet;
    const int fd = conn.fd;
    auto sendBytes = [fd](const std::vector<uint8_t>& b, size_t n) {
        send(fd, b.data(), n < b.size() ? n : b.size(), MSG_NOSIGNAL);
    };

    if (packet.size() < kHeaderSize) {
        // Nothing the driver would pass on; note it and answer nothing.
        rec.outcome = "runt-request";
        logRecord(std::move(rec));
        return;
    }
    // The raw header as it arrived; dispatch() replaces it with the plain one.
    rec.size = static_cast<uint16_t>(get16(packet.data(), kOffSize) & kSizeBits);
    rec.sequence = get16(packet.data(), kOffSequence);
    rec.command = get16(packet.data(), kOffCommand);
    rec.service = packet[kOffService];
    rec.flags = packet[kOffFlags];

    std::shared_ptr<PacketWrapper> wrapper;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        wrapper = m_wrapper;
    }
    std::vector<uint8_t> reply;
    bool answer;
    if (wrapper) {
        // dispatch() writes the plain header into rec through this capture. When the wrapper
        // answers by itself, as with a handshake, rec keeps the raw header.
        InnerFn inner = [&](const std::vector<uint8_t>& plain, std::vector<uint8_t>& plainReply) {
            return dispatch(ctx, plain, plainReply, rec);
        };
        answer = wrapper->handle(ctx, packet.data(), packet.size(), reply, inner);
    } else {
        answer = dispatch(ctx, packet, reply, rec);
    }
    // The code below reads header fields of the reply, so anything shorter counts as no answer.
    if (answer && reply.size() < kHeaderSize)
        answer = false;

    Request req;
    // Faults match the plain command and service where dispatch() ran, but act on the finished
    // reply, after the wrapper has protected it.
    req.command = rec.command;
    req.service = rec.service;
    req.sequence = rec.sequence;
    ReplyFault fault;
    // takeFault() is asked only when there is an answer, so a silent request uses up no fault.
    if (!answer || !takeFault(req, &fault)) {
        rec.outcome = !answer ? "silence" : get16(reply.data(), kOffCommand) == kCmdError ? "error" : "reply";
        // Logged before sending, here and in the cases below, so whoever has the reply also finds
        // its record in packetLog(). rec is moved from and must not be read afterwards.
        logRecord(std::move(rec));
        if (answer)
            sendBytes(reply, reply.size());
        return;
    }
    Reply r;
    r.bytes = reply;
    switch (fault.kind) {
    case ReplyFault::Silence:
        rec.outcome = "silence";
        logRecord(std::move(rec));
        return;
    case ReplyFault::Reset:
        rec.outcome = "reset";
        logRecord(std::move(rec));
        // conn is destroyed here, so nothing after this call may use it.
        closeConn(conn.node);
        return;
    case ReplyFault::Stale: {
        std::vector<uint8_t> old = reply;
        const uint16_t seq = get16(reply.data(), kOffSequence);
        for (int i = 0; i < fault.count; ++i) {
            // Copies with earlier sequence numbers go out ahead of the real reply: for sequence 5
            // and count 2 the host receives 4, 3 and then 5. The cast wraps, so the number before
            // 0 is 0xFFFF.
            put16(old.data(), kOffSequence, static_cast<uint16_t>(seq - 1 - i));
            sendBytes(old, old.size());
        }
        rec.outcome = "stale";
        logRecord(std::move(rec));
        sendBytes(reply, reply.size());
        return;
    }
    case ReplyFault::Runt: {
        // Always shorter than a header: 0 selects 4 bytes, 5 stays 5, and 8 or more becomes 7.
        const size_t n = fault.sentBytes ? (fault.sentBytes < kHeaderSize ? fault.sentBytes : kHeaderSize - 1) : 4;
        rec.outcome = "runt";
        logRecord(std::move(rec));
        sendBytes(reply, n);
        return;
    }
    case ReplyFault::Oversize:
        // Grows the reply with zero bytes, or cuts it, to the claimed size, so here the size field
        // and the sent length agree; a claim below the header size becomes 8.
        r.resize(fault.claimedSize);
        rec.outcome = "oversize";
        logRecord(std::move(rec));
        sendBytes(r.bytes, r.bytes.size());
        return;
    case ReplyFault::SizeMismatch:
        // The buffer takes the larger of the two numbers, so there are enough bytes to send.
        // Claimed 64 and sent 32 gives a size field of 64 on a packet of 32 bytes.
        r.resize(fault.sentBytes > fault.claimedSize ? fault.sentBytes : fault.claimedSize);
        r.setSizeField(fault.claimedSize);
        rec.outcome = "size-mismatch";
        logRecord(std::move(rec));
        sendBytes(r.bytes, fault.sentBytes);
        return;
    case ReplyFault::Error:
        // Replaces the finished reply but keeps its sequence number, so the host can match the
        // error to its request.
        r.error(fault.errorCode, fault.errorLength);
        rec.outcome = "error";
        logRecord(std::move(rec));
        sendBytes(r.bytes, r.bytes.size());
        return;
    }
}

} // namespace keloemu
