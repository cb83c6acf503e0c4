// Controller replies read by the security layer: status, certificate and
// protected replies of any length and content are refused or read without
// reading outside what arrived.
#include <cstdint>
#include <cstring>
#include <vector>

#include "knal_security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    // Exact-size copy so that any over-read is caught by the sanitizers.
    std::vector<uint8_t> reply(data + 1, data + size);
    const uint32_t n = uint32_t(reply.size());

    KNALSEC::StatusInfo status;
    KNALSEC::ParseStatusReply(reply.data(), n, &status);
    KNALSEC::CertificateReply cert;
    const char* why = nullptr;
    KNALSEC::ParseCertificateReply(reply.data(), n, (mode & 2) != 0, &cert, &why);

    uint8_t context[128] = {};
    for (int i = 0; i < 32; ++i)
        context[i] = uint8_t(i * 7);
    static uint8_t spare[4096];
    const uint32_t limit = (mode & 4) ? 64 : 4096;
    std::vector<uint8_t> out(limit);
    uint32_t len = limit;
    const int rc = KNALSEC::UnprotectPacket(context, (mode & 1) != 0, reply.data(), n, out.data(), &len, spare);
    if (rc == 0 && len > limit)
        __builtin_trap();
    return 0;
}
