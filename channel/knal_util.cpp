#include "knal_security.h"
#include "knal_util.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include <mbedtls/base64.h>

namespace {

// Any fixed pair serves: encoding and decoding happen in the same program.
const uint32_t kCheckSeed = 0x2F6B3A91u;
const uint32_t kCheckMultiplier = 33u;

uint32_t checkValue(const uint8_t* p, size_t n)
{
    uint32_t v = kCheckSeed;
    for (size_t i = 0; i < n; ++i)
        v = v * kCheckMultiplier + p[i];
    return v;
}

// XOR from position `last` down to 0 with mask bytes 0, 1, 2, 3, 0, ...
void applyMask(uint8_t* p, size_t last, const uint8_t* mask)
{
    size_t k = 0;
    for (size_t pos = last + 1; pos-- > 0; ++k)
        p[pos] ^= mask[k % 4];
}

} // namespace

char* EncodeCredentialData(const char* text)
{
    if (!text || !*text)
        return nullptr;
    const size_t L = strlen(text);
    const size_t total = L + 8;
    uint8_t* work = static_cast<uint8_t*>(umalloc(total));
    memcpy(work, text, L);
    const uint32_t check = checkValue(work, L);
    for (int i = 0; i < 4; ++i)
        work[L + i] = static_cast<uint8_t>(check >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        uint8_t b = 0;
        do {
            // Mask bytes come from the security layer's DRBG, not rand().
            if (KNALSEC::Random(&b, 1) != 0) {
                ufree_wiped(work, total);
                return nullptr;
            }
        } while (b == 0);
        work[L + 4 + i] = b;
    }
    applyMask(work, L + 3, work + L + 4);
    char* out = Base64Encode(work, total, nullptr);
    ufree_wiped(work, total);
    return out;
}

char* DecodeCredentialData(const char* base64)
{
    if (!base64)
        return nullptr;
    size_t n = 0;
    uint8_t* data = Base64Decode(base64, strlen(base64), &n);
    if (!data)
        return nullptr;
    if (n < 8) {
        ufree_wiped(data, n);
        return nullptr;
    }
    applyMask(data, n - 5, data + n - 4);
    const size_t L = n - 8;
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(data[L + i]) << (8 * i);
    memset(data + L, 0, 8);
    if (checkValue(data, L) != stored || memchr(data, 0, L) != nullptr) {
        // A text with an embedded zero would decode to a different credential.
        ufree_wiped(data, n);
        return nullptr;
    }
    return reinterpret_cast<char*>(data);
}

void FreeCredentialDataBuffer(char* text)
{
    if (!text)
        return;
    secure_memset(text, 0xFF, strlen(text));
    ufree(text);
}

char* Base64Encode(const void* data, size_t size, const char* prefix)
{
    if (!data || size == 0)
        return nullptr;
    size_t needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, static_cast<const unsigned char*>(data), size);
    const size_t prefixLength = prefix ? strlen(prefix) : 0;
    char* out = static_cast<char*>(umalloc(prefixLength + needed + 1));
    if (prefixLength)
        memcpy(out, prefix, prefixLength);
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out + prefixLength), needed + 1, &written,
                              static_cast<const unsigned char*>(data), size)
        != 0) {
        ufree(out);
        return nullptr;
    }
    out[prefixLength + written] = 0;
    return out;
}

uint8_t* Base64Decode(const char* text, size_t length, size_t* outSize)
{
    if (outSize)
        *outSize = 0;
    if (!text || length == 0)
        return nullptr;
    size_t needed = 0;
    const int probe = mbedtls_base64_decode(nullptr, 0, &needed, reinterpret_cast<const unsigned char*>(text), length);
    if (probe == MBEDTLS_ERR_BASE64_INVALID_CHARACTER || needed == 0)
        return nullptr;
    // One spare byte so that a decoded text can be terminated in place.
    uint8_t* out = static_cast<uint8_t*>(ucalloc(needed + 1, 1));
    size_t written = 0;
    if (mbedtls_base64_decode(out, needed, &written, reinterpret_cast<const unsigned char*>(text), length) != 0
        || written == 0) {
        ufree_wiped(out, needed + 1);
        return nullptr;
    }
    if (outSize)
        *outSize = written;
    return out;
}

char* strupr(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* strlwr(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

wchar_t* wcsupr(wchar_t* text)
{
    for (wchar_t* p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
    return text;
}

wchar_t* wcslwr(wchar_t* text)
{
    for (wchar_t* p = text; p && *p; ++p)
        *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
    return text;
}

char* ASCIItoTSTR(const char* text)
{
    return ustrdup(text);
}

char* UTF8toTSTR(const char* text)
{
    return ustrdup(text);
}

namespace norvsrv {

namespace {
const char kGuidFormat[] = "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s";
}

char* GUIDtoStringA(const _GUID& g, char* buffer, size_t size, bool braces)
{
    if (!buffer || size == 0)
        return buffer;
    snprintf(buffer, size, kGuidFormat, braces ? "{" : "", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], braces ? "}" : "");
    return buffer;
}

wchar_t* GUIDtoStringW(const _GUID& g, wchar_t* buffer, size_t size, bool braces)
{
    if (!buffer || size == 0)
        return buffer;
    char narrow[40];
    GUIDtoStringA(g, narrow, sizeof narrow, braces);
    size_t i = 0;
    for (; narrow[i] && i + 1 < size; ++i)
        buffer[i] = static_cast<wchar_t>(narrow[i]);
    buffer[i] = 0;
    return buffer;
}

std::string GUIDtoCStrA(const _GUID& g, bool braces)
{
    char narrow[40];
    return GUIDtoStringA(g, narrow, sizeof narrow, braces);
}

std::wstring GUIDtoCStrW(const _GUID& g, bool braces)
{
    wchar_t wide[40];
    return GUIDtoStringW(g, wide, 40, braces);
}

std::wstring UTF8toCStrW(const char*)
{
    return std::wstring();
}

std::vector<std::string> HexDump(const void* data, size_t length, uint64_t startOffset, const char* offsetFormat)
{
    std::vector<std::string> lines;
    if (!data)
        return lines;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const char* fmt = offsetFormat ? offsetFormat : "%04llX: ";
    for (size_t off = 0; off < length; off += 16) {
        char head[64];
        snprintf(head, sizeof head, fmt, static_cast<unsigned long long>(startOffset + off));
        std::string line = head;
        char cell[4];
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < length) {
                snprintf(cell, sizeof cell, "%c%02X", i == 8 ? '-' : ' ', p[off + i]);
                line += cell;
            } else {
                line += "   ";
            }
        }
        line += "  ";
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < length)
                line += isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            else
                line += ' ';
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace norvsrv
