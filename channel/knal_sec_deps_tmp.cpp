// Stand-in for the library's debug log and credential encoding until the
// support layer is in place.
#include "knal_sec_deps.h"

#include <mbedtls/base64.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Tracing follows the KNALSEC_TRACE environment variable, looked up on each call. The level is
// ignored, so once the variable exists, even with an empty value, messages of all levels are
// printed.
bool KnalSecLogEnabled(int) { return std::getenv("KNALSEC_TRACE") != nullptr; }

void KnalSecLog(int level, const char* format, ...)
{
    if (!KnalSecLogEnabled(level))
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// 32-bit rolling sum over the plain bytes that wraps on overflow. KnalSecDecode computes it again
// to reject damaged text.
static uint32_t check(const unsigned char* p, size_t n)
{
    uint32_t v = 0x1234567u;
    for (size_t i = 0; i < n; ++i)
        v = v * 31u + p[i];
    return v;
}

// Appends the checksum low byte first, XORs text and checksum together, then applies Base64: "abc"
// grows to 7 bytes and ends as 12 characters.
char* KnalSecEncode(const char* text)
{
    if (!text || !*text)
        return nullptr;
    size_t n = std::strlen(text);
    std::vector<unsigned char> b(text, text + n);
    uint32_t c = check(b.data(), n);
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(c >> (8 * i)));
    for (auto& x : b)
        x ^= 0x5A;
    size_t olen = 0;
    // Without a buffer this call only reports the needed size through olen; the second call does
    // the encoding.
    mbedtls_base64_encode(nullptr, 0, &olen, b.data(), b.size());
    char* out = static_cast<char*>(std::malloc(olen + 1));
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), olen + 1, &olen, b.data(), b.size());
    out[olen] = 0;
    return out;
}

char* KnalSecDecode(const char* enc)
{
    if (!enc)
        return nullptr;
    size_t olen = 0;
    size_t n = std::strlen(enc);
    mbedtls_base64_decode(nullptr, 0, &olen, reinterpret_cast<const unsigned char*>(enc), n);
    std::vector<unsigned char> b(olen + 1);
    // Five bytes are the least that hold one text character plus the four checksum bytes.
    if (mbedtls_base64_decode(b.data(), b.size(), &olen, reinterpret_cast<const unsigned char*>(enc), n) != 0 ||
        olen < 5)
        return nullptr;
    for (size_t i = 0; i < olen; ++i)
        b[i] ^= 0x5A;
    size_t tl = olen - 4;
    uint32_t c = uint32_t(b[tl]) | uint32_t(b[tl + 1]) << 8 | uint32_t(b[tl + 2]) << 16 | uint32_t(b[tl + 3]) << 24;
    if (c != check(b.data(), tl))
        return nullptr;
    char* out = static_cast<char*>(std::malloc(tl + 1));
    std::memcpy(out, b.data(), tl);
    out[tl] = 0;
    return out;
}

void KnalSecFreeText(char* text)
{
    if (!text)
        return;
    // The volatile pointer keeps the overwrite from being dropped before free. It stops at the
    // terminator.
    for (volatile char* p = text; *p; ++p)
        *p = char(0xFF);
    std::free(text);
}

char* KnalSecDup(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char* out = static_cast<char*>(std::malloc(n));
    std::memcpy(out, text, n);
    return out;
}
