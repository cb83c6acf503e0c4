// Stored credential texts and Base64 from outside decode without over-reads,
// and whatever decodes re-encodes to a text that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "knal_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t n = 0;
    uint8_t* raw = Base64Decode(in.c_str(), in.size(), &n);
    ufree(raw);
    char* text = DecodeCredentialData(in.c_str());
    if (text) {
        char* again = EncodeCredentialData(text);
        char* back = again ? DecodeCredentialData(again) : nullptr;
        if (*text && (!back || std::strcmp(back, text) != 0))
            std::abort();
        FreeCredentialDataBuffer(back);
        FreeCredentialDataBuffer(again);
        FreeCredentialDataBuffer(text);
    }
    return 0;
}
