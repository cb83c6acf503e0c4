#include "kelo_bridge_tmp.h"

#include <stdio.h>
#include <string.h>

namespace Kelo {

namespace {

const uint32_t kTransportFailure = 0xFFFF;

// One status query on the channel, or on a channel of its own.
bool status(KNAL::Channel* channel, uint8_t (&reply)[100])
{
    KNAL::Channel* use = channel;
    KNAL::Channel* own = nullptr;
    if (!use) {
        KnalInitialize(nullptr);
        own = new KNAL::Channel(0);
        use = own;
    }
    KNALHDR req = {8, 0, 0x0002, 0, 0};
    KNAL::Channel::UpdateSequenceNumber(&req);
    memset(reply, 0, sizeof reply);
    int rc = use->handle ? KnalPacketExchangeSpecifyTimeout(use->handle, &req, reply, sizeof reply, 0) : KNAL_EILSEQ;
    use->lastStatus = rc;
    uint32_t command = 0;
    memcpy(&command, reply + 8, 4);
    if (own) {
        delete own;
        KnalTerminate();
    }
    return rc == KNAL_OK && command == 0;
}

unsigned generationOf(const uint8_t* r)
{
    const uint8_t type = r[68];
    if (type < 4)
        return 1;
    if (type == 4)
        return 2;
    if (type == 5)
        return 3;
    return r[71] ? r[71] : 3;
}

} // namespace

std::string GetFirmwareVersionString(KNAL::Channel* channel)
{
    uint8_t r[100];
    if (!status(channel, r))
        return std::string();
    uint32_t date = 0;
    memcpy(&date, r + 18, 4);
    char suffix[32] = "";
    if (date) {
        const uint16_t packed = static_cast<uint16_t>(r[20] | (r[21] << 8));
        snprintf(suffix, sizeof suffix, " (%02d/%02d/%04d)", (packed >> 6) & 0xF, (r[20] >> 1) & 0x1F,
                 (r[21] >> 2) + 1990);
    }
    char text[96];
    snprintf(text, sizeof text, "Kelo %u version %d.%02d%s", generationOf(r), r[17], r[16], suffix);
    return text;
}

unsigned GetSecurityState(KNAL::Channel* channel)
{
    uint8_t r[100];
    if (!status(channel, r))
        return 0;
    return generationOf(r) < 5 ? 3 : r[72];
}

bool GetFileFromRepo(KNAL::Channel*, const char*, const char*)
{
    return true;
}

namespace BLOB {
uint32_t Create(KNAL::Channel*, const char*, const char*, const void*, const char*) { return kTransportFailure; }
uint32_t Write(KNAL::Channel*, const char*, const char*, const uint8_t*, uint32_t, const char*, const char*)
{
    return kTransportFailure;
}
uint32_t Read(KNAL::Channel*, const char*, const char*, std::vector<uint8_t>& data, void*, const char*)
{
    data.clear();
    return kTransportFailure;
}
uint32_t Delete(KNAL::Channel*, const char*, const char*, const char*) { return kTransportFailure; }
uint32_t List(KNAL::Channel*, const char*, std::vector<std::string>& names)
{
    names.clear();
    return kTransportFailure;
}
} // namespace BLOB

} // namespace Kelo
