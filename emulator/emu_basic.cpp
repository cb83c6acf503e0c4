// Ping, status query and a recorder for the controller's logging service.
#include "emu_plugins.h"
#include "emu_protocol.h"
#include "kelo_emulator.h"

namespace keloemu {

using namespace proto;

void installBasicServices(Emulator& emu)
{
    emu.registerCommand(kCmdPing, [](Context&, const Request& req, Reply& rep) {
        rep.resize(kPingSize);
        if (req.length > kHeaderSize)
            rep.putBytes(kHeaderSize, req.payload(),
                         req.payloadLength() < kPingSize - kHeaderSize ? req.payloadLength() : kPingSize - kHeaderSize);
    });

    emu.registerCommand(kCmdStatus, [](Context& ctx, const Request&, Reply& rep) {
        const ControllerInfo inf = ctx.emulator.info();
        rep.resize(kStatusReplySize);
        rep.put32(kOffStatusCode, inf.statusCode);
        rep.put8(kOffFwMinor, inf.firmwareMinor);
        rep.put8(kOffFwMajor, inf.firmwareMajor);
        rep.put32(kOffFwDate, inf.dateWord);
        rep.put8(kOffControllerType, inf.controllerType);
        rep.put8(kOffGeneration, inf.generation);
        rep.put8(kOffSecurityState, inf.securityState);
    });

    // Stand-in for the logging service until it has its own handler: keeps what
    // it receives and answers with status 0.
    emu.registerService(kServiceLog, [](Context& ctx, const Request& req, Reply& rep) {
        ctx.emulator.record(req.service,
                            std::vector<uint8_t>(req.payload(), req.payload() + req.payloadLength()));
        rep.resize(16);
        rep.put32(8, 0);
    });
}

} // namespace keloemu
