#include "emu_plugins.h"

#include "emu_blob.h"
#include "kelo_emulator.h"

namespace keloemu {

void installDefaultServices(Emulator& emu)
{
    installBasicServices(emu);
    installRedfishService(emu);
    installSecurity(emu);
    installLogService(emu);
    installControllerCommands(emu);
    installBlobStore(emu);
    // The BLOB store's Redfish exchange is served by the Redfish service.
    blobStore(emu).setRedfishHandOff(redfishExchange);
}

} // namespace keloemu
