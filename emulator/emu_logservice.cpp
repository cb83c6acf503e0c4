// The controller's logging service, written from the protocol tables.
#include "emu_logservice.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "emu_plugins.h"
#include "emu_protocol.h"
#include "kelo_emulator.h"

namespace keloemu {

using namespace logsvc;

namespace {

const char* const kStateKey = "logservice";
const size_t kReplySize = 160;      // room for every reply field but file data
const size_t kDescriptorSize = 96;
const size_t kMaxData = 976;
const size_t kEntrySize = 72;

std::string textAt(const Request& req, size_t off, size_t maxBytes)
{
    std::string s;
    for (size_t i = 0; i < maxBytes && off + i < req.length; ++i) {
        const char c = static_cast<char>(req.data[off + i]);
        if (c == '\0')
            break;
        s.push_back(c);
    }
    return s;
}

std::string textIn(const uint8_t* p, size_t maxBytes)
{
    size_t n = 0;
    while (n < maxBytes && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool faultMatches(const LogFault& f, const Request& req, uint32_t group, uint32_t command)
{
    if (f.group != group)
        return false;
    if (f.command >= 0 && static_cast<uint32_t>(f.command) != command)
        return false;
    if (f.kindOfDescribe >= 0 && (command != kCmdDescribe || req.u32(20) != static_cast<uint32_t>(f.kindOfDescribe)))
        return false;
    return true;
}

bool takeFault(LogServiceState& st, const Request& req, uint32_t group, uint32_t command, LogFault* out)
{
    for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
        if (!faultMatches(*it, req, group, command))
            continue;
        *out = *it;
        if (it->count > 0 && --it->count == 0)
            st.faults.erase(it);
        return true;
    }
    return false;
}

LogFeeder* activeFeeder(LogServiceState& st, uint32_t handle)
{
    for (auto& f : st.feeders)
        if (f.handle == handle && f.active)
            return &f;
    return nullptr;
}

void decodeValues(const LogServiceState& st, LogRecord& rec, int classNumber)
{
    auto it = st.codes.find({classNumber, rec.code});
    if (it == st.codes.end())
        return;
    size_t pos = 0;
    for (const auto& entry : it->second.fields) {
        const LogField& field = entry.second;
        if (pos > rec.data.size())
            break;
        if (field.type == 2) {
            uint64_t v = 0;
            for (size_t i = 0; i < field.size && pos + i < rec.data.size(); ++i)
                v |= static_cast<uint64_t>(rec.data[pos + i]) << (8 * i);
            rec.values.push_back(std::to_string(v));
            pos += field.size;
        } else {
            const std::string s = textIn(rec.data.data() + pos, rec.data.size() - pos);
            rec.values.push_back(s);
            pos += s.size() + 1;
        }
    }
}

void describe(LogServiceState& st, const LogFeeder& feeder, uint32_t kind, const uint8_t* list, size_t size)
{
    for (size_t off = 0; off + kDescriptorSize <= size; off += kDescriptorSize) {
        const uint8_t* d = list + off;
        const int classNumber = d[1] ? d[1] : feeder.classNumber;
        const int code = d[2];
        LogCode& c = st.codes[{classNumber, code}];
        c.classNumber = classNumber;
        c.code = code;
        if (kind == 2) {
            c.severity = d[4] & 0x0F;
            c.description = textIn(d + 8, 87);
            ++c.describedTimes;
        } else if (kind == 3) {
            LogField field;
            field.type = static_cast<uint8_t>(d[4] >> 4);
            field.size = d[5];
            field.name = textIn(d + 8, 87);
            c.fields[d[3]] = field;
        }
    }
}

// The logging commands; answers the result (reply offset 8).
int32_t serveLog(LogServiceState& st, const Request& req, uint32_t command, Reply& rep)
{
    switch (command) {
    case kCmdAllocateClass: {
        const std::string name = textAt(req, 20, 32);
        st.allocations.push_back(name);
        for (const auto& c : st.classes)
            if (c.second == name)
                return c.first;
        const int number = st.nextClass++;
        st.classes[number] = name;
        return number;
    }
    case kCmdRegisterFeeder: {
        LogFeeder f;
        f.name = textAt(req, 16, 32);
        f.classNumber = static_cast<int>(req.u32(48));
        f.flags = req.u32(52);
        f.recordSize = req.u32(56);
        f.recordCount = req.u32(60);
        if (!st.classes.count(f.classNumber))
            return kErrNoSuchClass;
        f.handle = st.nextHandle++;
        st.feeders.push_back(f);
        rep.put32(12, f.handle);
        return 0;
    }
    case kCmdUnregisterFeeder: {
        LogFeeder* f = activeFeeder(st, req.u32(16));
        if (!f)
            return kErrInvalidHandle;
        f->active = false;
        return 0;
    }
    case kCmdSetFeederCode: {
        LogFeeder* f = activeFeeder(st, req.u32(16));
        if (!f)
            return kErrInvalidHandle;
        f->currentCode = static_cast<int>(req.u32(28));
        return 0;
    }
    case kCmdDescribe: {
        const uint32_t kind = req.u32(20);
        const uint32_t size = req.u32(24);
        if (size == 0 || size % kDescriptorSize != 0 || 28 + size > req.length)
            return kErrBadRequest;
        LogFeeder* f = activeFeeder(st, req.u32(16));
        if (kind != 1 && !f)
            return kErrInvalidHandle;
        if (f)
            describe(st, *f, kind, req.data + 28, size);
        return 0;
    }
    case kCmdSetFilter: {
        if (!activeFeeder(st, req.u32(16)))
            return kErrInvalidHandle;
        const uint32_t count = req.u32(24);
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < count && 28 + 4 * i + 4 <= req.length; ++i)
            values.push_back(req.u32(28 + 4 * i));
        st.filters[req.u32(16)] = {static_cast<int>(req.u32(20)), values};
        return 0;
    }
    case kCmdLogData:
    case kCmdLogDataArray:
    case kCmdLogDataField:
    case kCmdLogDataInstance:
    case kCmdLogDataStatic: {
        LogFeeder* f = activeFeeder(st, req.u32(16));
        if (!f)
            return kErrInvalidHandle;
        const uint32_t size = req.u32(20);
        if (size > kMaxData || 32 + size > req.length)
            return kErrBadRequest;
        LogRecord rec;
        rec.feeder = f->handle;
        rec.command = command;
        rec.instance = static_cast<int>(req.u32(24));
        rec.field = static_cast<int>(req.u32(28));
        rec.code = f->currentCode;
        rec.data.assign(req.data + 32, req.data + 32 + size);
        decodeValues(st, rec, f->classNumber);
        st.records.push_back(std::move(rec));
        return 0;
    }
    default:
        return kErrBadRequest;
    }
}

std::string pathOf(const LogServiceState& st, const std::string& name)
{
    if (name.empty() || name[0] == '/' || st.cwd.empty())
        return name;
    return st.cwd + "/" + name;
}

int32_t serveFile(LogServiceState& st, const Request& req, uint32_t command, Reply& rep)
{
    switch (command) {
    case 1: {   // open file
        const std::string name = pathOf(st, textAt(req, 24, 32));
        const std::string mode = textAt(req, 60, 8);
        if (mode.find('w') != std::string::npos)
            st.files[name].clear();
        else if (mode.find('a') != std::string::npos)
            st.files[name];
        else if (!st.files.count(name))
            return kErrNoSuchFile;
        const uint32_t handle = st.nextHandle++;
        const uint32_t pos = mode.find('a') != std::string::npos ? static_cast<uint32_t>(st.files[name].size()) : 0;
        st.openFiles[handle] = {name, pos};
        rep.put32(20, handle);
        return 0;
    }
    case 2:     // close file
        return st.openFiles.erase(req.u32(20)) ? 0 : kErrInvalidHandle;
    case 3: {   // read file
        auto it = st.openFiles.find(req.u32(20));
        if (it == st.openFiles.end())
            return kErrInvalidHandle;
        const std::vector<uint8_t>& data = st.files[it->second.first];
        uint32_t want = req.u32(68);
        uint32_t pos = it->second.second;
        uint32_t n = pos < data.size() ? static_cast<uint32_t>(data.size() - pos) : 0;
        if (n > want)
            n = want;
        if (n > 512)
            n = 512;
        rep.resize(80 + n);
        if (n)
            rep.putBytes(80, data.data() + pos, n);
        rep.put32(16, n);
        it->second.second = pos + n;
        return 0;
    }
    case 4: {   // write file
        auto it = st.openFiles.find(req.u32(20));
        if (it == st.openFiles.end())
            return kErrInvalidHandle;
        uint32_t n = req.u32(68);
        if (n > 512 || 80 + n > req.length)
            return kErrBadRequest;
        std::vector<uint8_t>& data = st.files[it->second.first];
        const uint32_t pos = it->second.second;
        if (data.size() < pos + n)
            data.resize(pos + n);
        std::memcpy(data.data() + pos, req.data + 80, n);
        it->second.second = pos + n;
        rep.put32(16, n);
        return 0;
    }
    case 5: {   // seek file: answers the new position
        auto it = st.openFiles.find(req.u32(20));
        if (it == st.openFiles.end())
            return -1;
        const int64_t offset = static_cast<int32_t>(req.u32(72));
        const uint32_t origin = req.u32(76);
        const int64_t base = origin == 0 ? 0 : origin == 1 ? it->second.second
                                                           : static_cast<int64_t>(st.files[it->second.first].size());
        const int64_t pos = base + offset;
        if (pos < 0)
            return -1;
        it->second.second = static_cast<uint32_t>(pos);
        return static_cast<int32_t>(pos);
    }
    case 6:     // delete file
        return st.files.erase(pathOf(st, textAt(req, 24, 32))) ? 0 : kErrNoSuchFile;
    case 7: {   // open directory
        const uint32_t handle = st.nextHandle++;
        st.openDirs[handle] = 0;
        rep.put32(80, handle);
        return 0;
    }
    case 8: {   // read directory
        auto it = st.openDirs.find(req.u32(80));
        if (it == st.openDirs.end())
            return kErrInvalidHandle;
        auto f = st.files.begin();
        std::advance(f, static_cast<long>(std::min(it->second, st.files.size())));
        if (f == st.files.end()) {
            rep.put32(84, 0);
            return 0;
        }
        ++it->second;
        uint8_t entry[kEntrySize] = {};
        const size_t n = std::min(f->first.size(), kEntrySize - 8);
        entry[7] = static_cast<uint8_t>(n);
        std::memcpy(entry + 8, f->first.data(), n);
        rep.put32(84, 1);
        rep.putBytes(88, entry, kEntrySize);
        return 0;
    }
    case 9:     // close directory
        return st.openDirs.erase(req.u32(80)) ? 0 : kErrInvalidHandle;
    case 10:    // change directory
        st.cwd = textAt(req, 16, 40);
        return 0;
    case 11: {  // file size
        auto it = st.files.find(pathOf(st, textAt(req, 24, 32)));
        if (it == st.files.end())
            return kErrNoSuchFile;
        rep.put32(68, static_cast<uint32_t>(it->second.size()));
        return 0;
    }
    case 12: {  // rewind directory
        auto it = st.openDirs.find(req.u32(80));
        if (it == st.openDirs.end())
            return kErrInvalidHandle;
        it->second = 0;
        return 0;
    }
    default:
        return kErrBadRequest;
    }
}

} // namespace

const LogFeeder* LogServiceState::feeder(uint32_t handle) const
{
    for (const auto& f : feeders)
        if (f.handle == handle)
            return &f;
    return nullptr;
}

int LogServiceState::activeFeeders() const
{
    int n = 0;
    for (const auto& f : feeders)
        n += f.active ? 1 : 0;
    return n;
}

void installLogService(Emulator& emu)
{
    emu.registerService(proto::kServiceLog, [](Context& ctx, const Request& req, Reply& rep) {
        // Raw payloads stay available through Emulator::recorded() as well.
        ctx.emulator.record(req.service, std::vector<uint8_t>(req.payload(), req.payload() + req.payloadLength()));
        auto st = ctx.emulator.state<LogServiceState>(kStateKey);
        std::lock_guard<std::mutex> lock(ctx.emulator.stateMutex());
        LogRequest logged;
        logged.sequence = req.sequence;
        logged.group = req.u32(8);
        logged.command = req.u32(12);
        logged.packet.assign(req.data, req.data + req.length);
        rep.resize(kReplySize);

        LogFault fault;
        if (takeFault(*st, req, logged.group, logged.command, &fault)) {
            switch (fault.kind) {
            case LogFault::Silence:
                logged.outcome = "silence";
                rep.silence();
                break;
            case LogFault::Refuse:
                logged.outcome = "refused";
                rep.put32(8, static_cast<uint32_t>(fault.code));
                break;
            case LogFault::InvalidHandle:
                logged.outcome = "invalid-handle";
                for (auto& f : st->feeders)
                    f.active = false;
                rep.put32(8, static_cast<uint32_t>(kErrInvalidHandle));
                break;
            }
            st->requests.push_back(std::move(logged));
            return;
        }

        int32_t result = kErrBadRequest;
        if (req.length < 16)
            result = kErrBadRequest;
        else if (logged.group == kGroupLog)
            result = serveLog(*st, req, logged.command, rep);
        else if (logged.group == kGroupFile)
            result = serveFile(*st, req, logged.command, rep);
        rep.put32(8, static_cast<uint32_t>(result));
        logged.outcome = "ok";
        st->requests.push_back(std::move(logged));
    });
}

LogServiceState logServiceSnapshot(Emulator& emu)
{
    auto st = emu.state<LogServiceState>(kStateKey);
    std::lock_guard<std::mutex> lock(emu.stateMutex());
    return *st;
}

void addLogFault(Emulator& emu, const LogFault& fault)
{
    auto st = emu.state<LogServiceState>(kStateKey);
    std::lock_guard<std::mutex> lock(emu.stateMutex());
    st->faults.push_back(fault);
}

void clearLogService(Emulator& emu)
{
    auto st = emu.state<LogServiceState>(kStateKey);
    std::lock_guard<std::mutex> lock(emu.stateMutex());
    *st = LogServiceState();
}

} // namespace keloemu
