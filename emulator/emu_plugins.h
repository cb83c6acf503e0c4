#pragma once
// The emulator's built-in services. Each lives in its own file and installs
// its handlers on an Emulator; add new ones here and in emu_plugins.cpp.
#include <string>
#include <memory>

namespace emu {
class EmuSecurity;
}

namespace keloemu {

class Emulator;
class RedfishService;

// Everything below, in order.
void installDefaultServices(Emulator& emu);

// emu_basic.cpp: ping, status query, recorder of the logging service.
void installBasicServices(Emulator& emu);

// emu_redfish.cpp: the controller-wide Redfish service, and the hand-off the
// BLOB store's Redfish exchange calls with the whole request text; it
// returns the whole reply text.
RedfishService& redfishService(Emulator& emu);
std::string redfishExchange(Emulator& emu, const std::string& requestText);
// The short command a Redfish client probes its channel with.
void installRedfishService(Emulator& emu);

// emu_security_service.cpp: the channel security handshake, login and
// packet protection in front of every other service. securityOf() gives the
// controller's side for configuration (identity, accounts, faults); null when
// it is not installed.
void installSecurity(Emulator& emu);
std::shared_ptr<emu::EmuSecurity> securityOf(Emulator& emu);
// emu_logservice.cpp: the logging service (service 17), replacing the recorder.
void installLogService(Emulator& emu);

// emu_commands.cpp: repository file transfer, legacy flash, channel probe.
void installControllerCommands(Emulator& emu);

// emu_blob.cpp: the BLOB store with its Redfish hand-off, and listing.
void installBlobStore(Emulator& emu);

} // namespace keloemu
