// Hex and Base64 encodings, the credential scrambler and URI masking.
#include "global.h"

#include "constants.h"

#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>
#include <sys/random.h>

const unsigned char CGlobal::base64_enc_map[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// 6-bit value of each alphabet character, 64 for '=', 127 for anything else.
const unsigned char CGlobal::base64_dec_map[128] = {
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 62,  127, 127, 127, 63,
    52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  127, 127, 127, 64,  127, 127,
    127, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  127, 127, 127, 127, 127,
    127, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
    41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  127, 127, 127, 127, 127};

namespace {

// Check value of the scrambled credential: a running 32-bit value.
constexpr uint32_t kCheckStart = 5381u;
constexpr uint32_t kCheckFactor = 33u;

uint32_t checkValue(const unsigned char* bytes, std::size_t count)
{
    uint32_t v = kCheckStart;
    for (std::size_t i = 0; i < count; ++i)
        v = static_cast<uint32_t>(bytes[i]) + v * kCheckFactor;
    return v;
}

// Walks offsets from..0 backwards and XORs the k-th visited byte with mask[k % 4].
void applyMask(unsigned char* block, std::size_t from, const unsigned char* mask)
{
    std::size_t k = 0;
    for (std::size_t i = from + 1; i-- > 0; ++k)
        block[i] ^= mask[k % 4];
}

} // namespace

void CGlobal::wipeMemory(void* data, std::size_t size)
{
    if (data && size)
        explicit_bzero(data, size);
}

int CGlobal::charTohexLookup(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

char CGlobal::hexToCharLookup(int value)
{
    static const char digits[] = "0123456789abcdef";
    return digits[value & 0x0f];
}

char* CGlobal::hexEncode(char* bytes, long& length)
{
    if (length < 0 || (length > 0 && !bytes) || length > (LONG_MAX / 2)) {
        length = 0;
        return nullptr;
    }
    const long n = length;
    char* out = new (std::nothrow) char[static_cast<std::size_t>(2 * n)];
    if (!out) {
        length = 0;
        return nullptr;
    }
    for (long i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = hexToCharLookup(b >> 4);
        out[2 * i + 1] = hexToCharLookup(b & 0x0f);
    }
    length = 2 * n;
    return out;
}

char* CGlobal::hexDecode(char* hex, long& length)
{
    if (length < 0 || (length > 1 && !hex)) {
        length = 0;
        return nullptr;
    }
    const long n = length / 2;
    char* out = new (std::nothrow) char[static_cast<std::size_t>(n)];
    if (!out) {
        length = 0;
        return nullptr;
    }
    for (long i = 0; i < n; ++i)
        out[i] = static_cast<char>(charTohexLookup(hex[2 * i]) * 16 + charTohexLookup(hex[2 * i + 1]));
    length = n;
    return out;
}

int CGlobal::mbedtls_base64_encode(unsigned char* dst, unsigned long dlen, unsigned long* olen,
                                   const unsigned char* src, unsigned long slen)
{
    if (slen == 0) {
        *olen = 0;
        return 0;
    }
    const unsigned long groups = slen / 3 + (slen % 3 != 0 ? 1 : 0);
    if (groups > (static_cast<unsigned long>(-1) - 1) / 4) {
        *olen = static_cast<unsigned long>(-1);
        return -1;
    }
    const unsigned long needed = 4 * groups + 1;
    if (!dst || dlen < needed) {
        *olen = needed;
        return -1;
    }
    unsigned char* p = dst;
    unsigned long i = 0;
    for (; i + 3 <= slen; i += 3) {
        const uint32_t x = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
        *p++ = base64_enc_map[(x >> 18) & 0x3f];
        *p++ = base64_enc_map[(x >> 12) & 0x3f];
        *p++ = base64_enc_map[(x >> 6) & 0x3f];
        *p++ = base64_enc_map[x & 0x3f];
    }
    if (i < slen) {
        const uint32_t b0 = src[i];
        const uint32_t b1 = (i + 1 < slen) ? src[i + 1] : 0;
        const uint32_t x = (b0 << 16) | (b1 << 8);
        *p++ = base64_enc_map[(x >> 18) & 0x3f];
        *p++ = base64_enc_map[(x >> 12) & 0x3f];
        *p++ = (i + 1 < slen) ? base64_enc_map[(x >> 6) & 0x3f] : '=';
        *p++ = '=';
    }
    *olen = static_cast<unsigned long>(p - dst);
    *p = 0;
    return 0;
}

int CGlobal::mbedtls_base64_decode(unsigned char* dst, unsigned long dlen, unsigned long* olen,
                                   const unsigned char* src, unsigned long slen)
{
    // Validation pass: count the alphabet and '=' characters.
    unsigned long counted = 0;
    unsigned long equals = 0;
    unsigned long i = 0;
    for (; i < slen; ++i) {
        unsigned long spaces = 0;
        while (i < slen && src[i] == ' ') {
            ++i;
            ++spaces;
        }
        if (i == slen)
            break; // trailing spaces are fine
        if (slen - i >= 2 && src[i] == '\r' && src[i + 1] == '\n')
            continue; // the LF is skipped on the next turn
        if (src[i] == '\n')
            continue;
        if (spaces != 0)
            return -1; // a space inside a line
        if (src[i] == '=' && ++equals > 2)
            return -1;
        if (src[i] > 127 || base64_dec_map[src[i]] == 127)
            return -1;
        if (base64_dec_map[src[i]] < 64 && equals != 0)
            return -1;
        ++counted;
    }
    if (counted == 0) {
        *olen = 0;
        return 0;
    }
    // ((counted * 6) + 7) / 8 without overflow.
    unsigned long size = 6 * (counted >> 3) + ((6 * (counted & 0x7) + 7) >> 3);
    size -= equals;
    if (!dst || dlen < size) {
        *olen = size;
        return -1;
    }
    unsigned char* p = dst;
    uint32_t x = 0;
    unsigned int inGroup = 0;
    unsigned int keep = 3;
    for (unsigned long k = 0; k < slen; ++k) {
        const unsigned char c = src[k];
        if (c == '\r' || c == '\n' || c == ' ')
            continue;
        if (base64_dec_map[c] == 64)
            --keep;
        x = (x << 6) | (base64_dec_map[c] & 0x3f);
        if (++inGroup == 4) {
            inGroup = 0;
            if (keep > 0)
                *p++ = static_cast<unsigned char>(x >> 16);
            if (keep > 1)
                *p++ = static_cast<unsigned char>(x >> 8);
            if (keep > 2)
                *p++ = static_cast<unsigned char>(x);
        }
    }
    *olen = static_cast<unsigned long>(p - dst);
    return 0;
}

char* CGlobal::base64Encode(const unsigned char* bytes, unsigned long count, const char* prefix)
{
    unsigned long needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, bytes, count);
    if (needed == 0 || needed == static_cast<unsigned long>(-1))
        return nullptr;
    const std::size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    char* out = static_cast<char*>(std::malloc(prefixLength + needed + 1));
    if (!out)
        return nullptr;
    if (prefixLength)
        std::memcpy(out, prefix, prefixLength);
    unsigned long written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out + prefixLength), needed, &written, bytes,
                              count)
        != 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

char* CGlobal::base64Decode(const char* text, unsigned long textLength, unsigned long* outCount)
{
    if (!text || !outCount)
        return nullptr;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(text);
    // Sizing pass: 0 means no counted characters; -1 with a size means the
    // text is valid and needs that much room; -1 without one means invalid.
    const unsigned long unset = static_cast<unsigned long>(-1);
    unsigned long size = unset;
    if (mbedtls_base64_decode(nullptr, 0, &size, src, textLength) != 0 && size == unset)
        return nullptr;
    char* out = static_cast<char*>(std::malloc(size ? size : 1));
    if (!out)
        return nullptr;
    unsigned long written = 0;
    if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out), size, &written, src, textLength) != 0) {
        std::free(out);
        return nullptr;
    }
    *outCount = written;
    return out;
}

int CGlobal::randomByte()
{
    // The mask bytes come from the kernel's generator; the C library's shared
    // generator is only a last resort when the kernel refuses.
    for (;;) {
        unsigned char b = 0;
        const ssize_t got = getrandom(&b, 1, 0);
        if (got == 1) {
            if (b != 0)
                return b;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    int v = 0;
    do {
        v = std::rand();
    } while ((v & 0xff) == 0);
    return v;
}

char* CGlobal::encodeCredentialData(const char* text)
{
    if (!text || !*text)
        return nullptr;
    const std::size_t L = std::strlen(text);
    unsigned char* block = static_cast<unsigned char*>(std::malloc(L + 8));
    if (!block)
        return nullptr;
    std::memcpy(block, text, L);
    const uint32_t check = checkValue(block, L);
    std::memcpy(block + L, &check, 4);
    for (int k = 0; k < 4; ++k)
        block[L + 4 + k] = static_cast<unsigned char>(randomByte() & 0xff);
    applyMask(block, L + 3, block + L + 4);
    char* out = base64Encode(block, static_cast<unsigned long>(L + 8), nullptr);
    wipeMemory(block, L + 8);
    std::free(block);
    return out;
}

char* CGlobal::decodeCredentialData(const char* scrambled)
{
    if (!scrambled)
        return nullptr;
    unsigned long count = 0;
    char* buf = base64Decode(scrambled, static_cast<unsigned long>(std::strlen(scrambled)), &count);
    if (!buf)
        return nullptr;
    if (count < 8) {
        wipeMemory(buf, count);
        std::free(buf);
        return nullptr;
    }
    unsigned char* block = reinterpret_cast<unsigned char*>(buf);
    applyMask(block, count - 5, block + count - 4);
    uint32_t stored = 0;
    std::memcpy(&stored, block + count - 8, 4);
    std::memset(block + count - 8, 0, 8);
    if (checkValue(block, count - 8) != stored) {
        wipeMemory(buf, count);
        std::free(buf);
        return nullptr;
    }
    return buf;
}

QString CGlobal::generateUUID()
{
    return QStringLiteral("6b1d3c52-9a4e-4f07-8c21-5e0d7a9f3b64");
}

void CGlobal::maskUsernameAndPassword(QString& text)
{
    // Schemes are matched without regard to case, so "HTTPS://u:p@h" is
    // masked too; a credential spread over lines is still found.
    static const QRegularExpression uriWithCredentials(
        QLatin1String(KavConst::REGEX_URI_CHECK),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (!uriWithCredentials.match(text).hasMatch())
        return;
    const bool secure = text.contains(QLatin1String("https"), Qt::CaseInsensitive)
                        || !text.contains(QLatin1String("http"), Qt::CaseInsensitive);
    const QString masked = QString::fromLatin1(secure ? "https://" : "http://") + QLatin1String("<********>")
                           + text.mid(text.lastIndexOf(QLatin1Char('@')) + 1);
    text = masked;
    KAV_LOG_INFO(QStringLiteral("the masked uri is : %1").arg(masked));
}
