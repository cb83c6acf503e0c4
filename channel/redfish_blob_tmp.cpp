#include "redfish_blob_tmp.h"

#include <string.h>

#include "knal_mem.h"

namespace Kelo {
namespace BLOB {

namespace {
const uint16_t kCmdBlob = 0x011C;
const uint32_t kRequestSize = 4016;
const uint32_t kInlineMax = 3820;
} // namespace

uint32_t Redfish(KNAL::Channel* channel, const uint8_t* request, uint32_t length, std::vector<uint8_t>& response)
{
    response.clear();
    if (!channel || !request || length == 0 || length > kInlineMax)
        return 2;
    static thread_local uint8_t req[kRequestSize];
    static thread_local uint8_t rep[KNAL_MAX_PACKET_SIZE];
    memset(req, 0, sizeof req);
    KNALHDR h = {static_cast<uint16_t>(kRequestSize), 0, kCmdBlob, 0, 0};
    KNAL::Channel::UpdateSequenceNumber(&h);
    memcpy(req, &h, sizeof h);
    req[8] = 7;
    memcpy(req + 16, "volatile", 8);
    memcpy(req + 64, &length, 4);
    memcpy(req + 68, request, length);
    const int rc = KnalPacketExchangeSpecifyTimeout(channel->handle, req, rep, sizeof rep, 60000);
    channel->lastStatus = rc;
    secure_memset(req, 0, sizeof req);
    if (rc != KNAL_OK)
        return 0xFFFF;
    uint32_t status, inBlob, n;
    memcpy(&status, rep + 8, 4);
    memcpy(&inBlob, rep + 12, 4);
    memcpy(&n, rep + 16, 4);
    const uint16_t size = reinterpret_cast<KNALHDR*>(rep)->size;
    if (status != 0)
        return status >= 200 ? status - 200 : status;
    if (inBlob != 0 || size < 20 || n > static_cast<uint32_t>(size) - 20u)
        return 71;
    response.assign(rep + 20, rep + 20 + n);
    secure_memset(rep, 0, sizeof rep);
    return 0;
}

} // namespace BLOB
} // namespace Kelo
