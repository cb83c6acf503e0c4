// Stand-in for the BLOB store's Redfish exchange until the BLOB store has
// its own handler: inline requests and replies only (sub-command 7, mode 0).
#include "emu_plugins.h"
#include "emu_protocol.h"
#include "kelo_emulator.h"

namespace keloemu {

using namespace proto;

namespace {
const uint16_t kCmdBlob = 0x011C;
const size_t kMaxInline = 3820;
} // namespace

void installRedfishBlobStandIn(Emulator& emu)
{
    emu.registerCommand(kCmdBlob, [](Context& ctx, const Request& req, Reply& rep) {
        rep.resize(4096);
        const uint32_t length = req.u32(64);
        if (req.u8(8) != 7 || req.u32(12) != 0 || length > kMaxInline || 68 + length > req.length) {
            rep.resize(16);
            rep.put32(8, 200 + 22);
            return;
        }
        const std::string text(reinterpret_cast<const char*>(req.data + 68), length);
        const std::string out = redfishExchange(ctx.emulator, text);
        if (out.size() > 4096 - 20) {
            rep.resize(16);
            rep.put32(8, 200 + 27);
            return;
        }
        rep.resize(20 + out.size());
        rep.put32(8, 0);
        rep.put32(12, 0);
        rep.put32(16, static_cast<uint32_t>(out.size()));
        rep.putBytes(20, out.data(), out.size());
    });
}

} // namespace keloemu
