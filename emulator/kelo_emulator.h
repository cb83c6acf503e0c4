#pragma once
// The controller emulator: our stand-in for the management controller and its
// channel driver. It listens on UNIX SOCK_SEQPACKET sockets placed at the
// driver's device-node paths (one packet per read and write), one connection
// per node, and answers packets through handlers registered by command (for
// service 0) or by service number. Every new connection is a fresh channel;
// controller-wide state lives in the Emulator and persists across connections.
//
// In-process use (unit tests):
//     keloemu::Emulator emu;                       // nodes 0..3 under KAV_SYSROOT
//     emu.start();
//     ... exercise the channel library ...
//     auto log = emu.packetLog();
// As a program: kelo-emulator --root DIR [--nodes N | --node-list 0,1,3]
//     [--state FILE] [--log FILE] [--ready-file FILE]; it prints one line
//     "kelo-emulator ready" on stdout once every node listens and runs until
//     SIGTERM or SIGINT.
//
// Adding a service: write emulator/emu_<name>.cpp with a function
//     void installXxx(keloemu::Emulator& emu) { emu.registerCommand(0x1234, handler); }
// declare it in emu_plugins.h and call it from installDefaultServices
// (emu_plugins.cpp). A handler sees the decoded request and fills the reply,
// which starts as the request's header echoed with size 8.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keloemu {

class Emulator;

// What the status query reports; all of it configurable.
struct ControllerInfo
{
    uint8_t firmwareMajor = 2;
    uint8_t firmwareMinor = 30;
    uint32_t dateWord = 0;        // firmware date word; 0: no date
    uint8_t controllerType = 6;   // above 5: the generation byte counts
    uint8_t generation = 5;
    uint8_t securityState = 3;
    uint32_t statusCode = 0;      // command status of the status reply
};

// One connection: a fresh channel. Plugins keep per-channel state in ext().
struct Session
{
    int node = -1;
    uint64_t id = 0;              // connection number, from 1
    std::map<std::string, std::shared_ptr<void>> extensions;

    template <class T> T& ext(const std::string& key)
    {
        auto& slot = extensions[key];
        if (!slot)
            slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }
};

// A request as the handlers see it (plain, after any wrapper).
struct Request
{
    const uint8_t* data = nullptr;   // whole packet, header included
    size_t length = 0;               // bytes received
    uint16_t size = 0;               // header size field (low 14 bits)
    uint16_t sequence = 0;
    uint16_t command = 0;
    uint8_t service = 0;
    uint8_t flags = 0;
    bool wasProtected = false;       // arrived protected (flags bit 0 and unwrapped by the wrapper)

    const uint8_t* payload() const { return data + 8; }
    size_t payloadLength() const { return length > 8 ? length - 8 : 0; }
    uint32_t u32(size_t off) const;
    uint16_t u16(size_t off) const;
    uint8_t u8(size_t off) const { return off < length ? data[off] : 0; }
};

// The reply being built. bytes always holds the header; size is kept in step
// with bytes by resize()/put*() unless a handler sets it on purpose.
struct Reply
{
    std::vector<uint8_t> bytes;
    bool send = true;                // false: answer nothing

    void resize(size_t n);           // grows/shrinks (zero-filled) and sets the size field
    void put8(size_t off, uint8_t v);
    void put16(size_t off, uint16_t v);
    void put32(size_t off, uint32_t v);
    void putBytes(size_t off, const void* p, size_t n);
    void setSizeField(uint16_t size);
    void error(uint32_t code, size_t length = 12);   // command 0xFFFF with the code
    void silence() { send = false; }
};

struct Context
{
    Emulator& emulator;
    Session& session;
};

using Handler = std::function<void(Context&, const Request&, Reply&)>;

// Hook for channel protection (the security layer plugs in here). A wrapper
// sees every raw packet of a connection and produces the raw reply; it answers
// handshake commands itself and hands every other request, unprotected, to
// `inner`, which dispatches it to the handlers and fills the plain reply (false
// when nothing is to be sent). The wrapper then protects that reply. It keeps
// its per-channel state in ctx.session.ext<...>(), so a new connection starts
// with none; closed() is called when a connection ends.
using InnerFn = std::function<bool(const std::vector<uint8_t>& plainRequest, std::vector<uint8_t>& plainReply)>;
class PacketWrapper
{
public:
    virtual ~PacketWrapper() = default;
    // Returns false when nothing is to be sent.
    virtual bool handle(Context& ctx, const uint8_t* request, size_t length, std::vector<uint8_t>& reply,
                        const InnerFn& inner) = 0;
    virtual void closed(Session&) {}
};

// One-shot or repeated faults applied to the next matching requests.
struct ReplyFault
{
    enum Kind
    {
        Silence,        // no answer at all
        Stale,          // `count` replies with old sequence numbers before the real one
        Runt,           // a reply of `sentBytes` (1..7) bytes
        Oversize,       // the real reply resized to `claimedSize` bytes (size field too)
        SizeMismatch,   // size field `claimedSize`, `sentBytes` bytes sent
        Error,          // error reply with `errorCode`, `errorLength` bytes (10 or 12)
        Reset,          // the connection is dropped instead of answering
    };
    Kind kind = Silence;
    int count = 1;
    uint16_t claimedSize = 0;
    uint16_t sentBytes = 0;
    uint32_t errorCode = 0;
    uint16_t errorLength = 12;
    int command = -1;   // only requests of this command (-1: any)
    int service = -1;   // only requests of this service (-1: any)
    int repeat = 1;     // how many requests it applies to (-1: all)
    int skip = 0;       // matching requests answered normally first
};

enum class NodeMode
{
    Open,     // accepts one connection at a time
    Busy,     // every open is refused as busy
    Denied,   // every open is refused with access denied
};

// One decoded packet, for assertions.
struct PacketRecord
{
    int node = -1;
    uint64_t session = 0;
    size_t length = 0;
    uint16_t size = 0;
    uint16_t sequence = 0;
    uint16_t command = 0;
    uint8_t service = 0;
    uint8_t flags = 0;
    bool wasProtected = false;
    std::vector<uint8_t> packet;   // plain request bytes
    std::string outcome;           // "reply", "error", "silence", "stale", "runt", ...
    std::string describe() const;  // one decoded log line
};

class Emulator
{
public:
    struct Options
    {
        std::string root;              // directory the node paths go under; "" = the seam root
        std::vector<int> nodes{0, 1, 2, 3};
        std::string logFile;           // decoded packet log lines appended here, if set
        bool installDefaults = true;   // ping, status, logging-service recorder, plugins
    };

    Emulator();
    explicit Emulator(Options options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Creates the sockets (replacing stale socket files) and starts the thread.
    bool start(std::string* error = nullptr);
    void stop();
    bool running() const { return m_running.load(); }

    std::string nodePath(int node) const;
    // The host root the node paths (and host-side effects) go under.
    std::string hostRoot() const;

    // Controller-wide configuration and state.
    ControllerInfo info() const;
    void setInfo(const ControllerInfo& info);
    // Seeds info (and keeps the whole document for plugins: seed()).
    bool loadState(const std::string& jsonFile, std::string* error = nullptr);
    bool loadStateText(const std::string& jsonText, std::string* error = nullptr);
    Json::Value seed() const;
    // Controller-wide plugin state (persists across connections).
    template <class T> std::shared_ptr<T> state(const std::string& key)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto& slot = m_pluginState[key];
        if (!slot)
            slot = std::make_shared<T>();
        return std::static_pointer_cast<T>(slot);
    }
    // Serialises a plugin's own access to the controller-wide state; handlers
    // run on the emulator thread, tests read from theirs.
    std::mutex& stateMutex() { return m_stateMutex; }
    // Runs apply once per key, under stateMutex(), at the first call: plugins
    // apply their section of the state document at the first request, so a
    // document loaded after construction still counts.
    template <class F> void applyOnce(const std::string& key, F&& apply)
    {
        auto done = state<bool>(key);
        std::lock_guard<std::mutex> g(m_stateMutex);
        if (!*done) {
            *done = true;
            apply();
        }
    }

    void registerCommand(uint16_t command, Handler handler);   // service 0
    void registerService(uint8_t service, Handler handler);    // any command of that service
    void setPacketWrapper(std::shared_ptr<PacketWrapper> wrapper);

    // Fault scripting.
    void setNodeMode(int node, NodeMode mode);
    // Every node refuses new opens for this long from now (the channels open
    // now stay), as while other hosts' agents hold them all.
    void takeNodesFor(int ms);
    void setBusyWritesOnConnect(int node, int writes);   // node -1: every node; once per connection
    void setStaleOnConnect(int node, int packets);       // queued after the greeting, once
    void addFault(const ReplyFault& fault);
    void clearFaults();
    void dropConnection(int node);                       // a connection reset now

    // Observation.
    std::vector<PacketRecord> packetLog() const;
    void clearLog();
    // Payloads (bytes after the header) received by the logging-service recorder.
    std::vector<std::vector<uint8_t>> recorded(uint8_t service) const;
    void record(uint8_t service, std::vector<uint8_t> payload);
    uint64_t connectionsAccepted() const { return m_accepted.load(); }
    uint64_t connectionsRefused() const { return m_refused.load(); }
    bool connected(int node) const;
    // Blocks until no node is connected (or the timeout passed); true when idle.
    bool waitIdle(int timeoutMs) const;

private:
    struct Node;
    struct Conn;
    bool applyState(const std::string& jsonText, std::string* error);
    void run();
    void wake();
    void acceptOn(Node& node);
    void serve(Conn& conn);
    void closeConn(int node);
    void handlePacket(Conn& conn, std::vector<uint8_t>& packet);
    bool dispatch(Context& ctx, const std::vector<uint8_t>& packet, std::vector<uint8_t>& reply, PacketRecord& rec);
    bool takeFault(const Request& req, ReplyFault* out);
    void logRecord(PacketRecord rec);

    Options m_opt;
    mutable std::mutex m_mutex;
    std::mutex m_stateMutex;
    ControllerInfo m_info;
    Json::Value m_seed;
    std::map<std::string, std::shared_ptr<void>> m_pluginState;
    std::map<uint16_t, Handler> m_commands;
    std::map<uint8_t, Handler> m_services;
    std::shared_ptr<PacketWrapper> m_wrapper;
    std::vector<ReplyFault> m_faults;
    std::vector<PacketRecord> m_log;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> m_recorded;
    std::map<int, NodeMode> m_modes;
    std::chrono::steady_clock::time_point m_nodesTakenUntil {};
    std::map<int, int> m_busyWrites;
    int m_busyWritesAll = 0;
    std::map<int, int> m_staleOnConnect;
    std::vector<int> m_dropRequests;

    std::vector<std::unique_ptr<Node>> m_nodes;
    std::map<int, std::unique_ptr<Conn>> m_conns;   // by node
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<int> m_connectedCount{0};
    uint64_t m_nextSession = 0;
};

} // namespace keloemu
