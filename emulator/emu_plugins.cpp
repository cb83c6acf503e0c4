#include "emu_plugins.h"

#include "kelo_emulator.h"

namespace keloemu {

void installDefaultServices(Emulator& emu)
{
    installBasicServices(emu);
    installRedfishService(emu);
    installRedfishBlobStandIn(emu);
    installSecurity(emu);
    installLogService(emu);
}

} // namespace keloemu
