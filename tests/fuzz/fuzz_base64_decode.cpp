// Any text decodes exactly as the real mbed TLS 2 coder decodes it, and the
// credential unscrambler never reads outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mbedtls/base64.h>
#include <string>
#include <vector>

#include "global.h"

// Decodes each input with two Base64 decoders side by side and aborts if they disagree on success,
// length or bytes. It then takes the same bytes through a decode, encode, decode round trip of the
// credential functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The four spare bytes keep both buffers non-empty even when size is 0.
    std::vector<unsigned char> ours(size + 4), theirs(size + 4);
    unsigned long oursLen = 0;
    size_t theirsLen = 0;
    const int a = CGlobal::mbedtls_base64_decode(ours.data(), ours.size(), &oursLen, data, size);
    const int b = ::mbedtls_base64_decode(theirs.data(), theirs.size(), &theirsLen, data, size);
    if ((a == 0) != (b == 0))
        std::abort();
    // Lengths are compared first, so memcmp runs only when oursLen fits both results.
    if (a == 0 && (oursLen != theirsLen || std::memcmp(ours.data(), theirs.data(), oursLen) != 0))
        std::abort();

    const std::string text(reinterpret_cast<const char*>(data), size);
    char* plain = CGlobal::decodeCredentialData(text.c_str());
    if (plain) {
        char* again = CGlobal::encodeCredentialData(plain);
        char* back = again ? CGlobal::decodeCredentialData(again) : nullptr;
        // An empty plain text is exempt from the round trip.
        if (*plain && (!back || std::strcmp(back, plain) != 0))
            std::abort();
        std::free(back);
        std::free(again);
        std::free(plain);
    }
    return 0;
}
