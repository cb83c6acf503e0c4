// Hex, Base64 (checked against the real mbed TLS 2 coder), the credential
// scrambler and URI masking.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>
#include <mbedtls/base64.h>
#include <random>
#include <string>
#include <vector>

#include "global.h"

namespace {

QByteArray bytesOf(std::initializer_list<int> v)
{
    QByteArray b;
    for (int x : v)
        b.append(static_cast<char>(x));
    return b;
}

struct HexOut
{
    QByteArray bytes;
    long length;
    bool null;
};

HexOut hexDecode(const QByteArray& text)
{
    QByteArray copy = text;
    long n = copy.size();
    char* out = CGlobal::hexDecode(copy.data(), n);
    HexOut r {out ? QByteArray(out, static_cast<int>(n)) : QByteArray(), n, out == nullptr};
    delete[] out;
    return r;
}

} // namespace

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    QByteArray in = bytesOf({0x00, 0xAB, 0xFF});
    long n = in.size();
    char* hex = CGlobal::hexEncode(in.data(), n);
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(QByteArray(hex, 6), QByteArray("00abff"));
    delete[] hex;

    struct Case { const char* text; QByteArray bytes; };
    const Case cases[] = {
        {"00ABff", bytesOf({0x00, 0xAB, 0xFF})},
        {"zz", bytesOf({0x00})},                   // not hex digits: 0
        {"12345", bytesOf({0x12, 0x34})},          // odd tail ignored
        {"0g", bytesOf({0x00})},
        {"", QByteArray()},
        {"7fFfA0", bytesOf({0x7f, 0xff, 0xa0})},
    };
    for (const Case& c : cases) {
        const HexOut r = hexDecode(c.text);
        ASSERT_FALSE(r.null) << c.text;
        EXPECT_EQ(r.bytes, c.bytes) << c.text;
        EXPECT_EQ(r.length, c.bytes.size()) << c.text;
    }
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(CGlobal::charTohexLookup(CGlobal::hexToCharLookup(v)), v);
    EXPECT_EQ(CGlobal::charTohexLookup('F'), 15);
    EXPECT_EQ(CGlobal::charTohexLookup('G'), 0);
}

TEST(Base64, EncoderMatchesMbedTlsIncludingSizing)
{
    std::mt19937 gen(7);
    for (unsigned long len = 0; len < 70; ++len) {
        std::vector<unsigned char> src(len);
        for (auto& b : src)
            b = static_cast<unsigned char>(gen());
        unsigned char ours[128], theirs[128];
        unsigned long oursLen = 0;
        size_t theirsLen = 0;
        const int a = CGlobal::mbedtls_base64_encode(ours, sizeof ours, &oursLen, src.data(), len);
        const int b = ::mbedtls_base64_encode(theirs, sizeof theirs, &theirsLen, src.data(), len);
        ASSERT_EQ(a == 0, b == 0) << len;
        ASSERT_EQ(oursLen, theirsLen) << len;
        EXPECT_EQ(std::memcmp(ours, theirs, oursLen + (len ? 1 : 0)), 0) << len;

        // Too small by one (no room for the zero byte), and no buffer at all.
        if (len > 0) {
            const unsigned long need = 4 * ((len + 2) / 3) + 1;
            unsigned long o1 = 0;
            size_t o2 = 0;
            EXPECT_EQ(CGlobal::mbedtls_base64_encode(ours, need - 1, &o1, src.data(), len), -1);
            EXPECT_NE(::mbedtls_base64_encode(theirs, need - 1, &o2, src.data(), len), 0);
            EXPECT_EQ(o1, need);
            EXPECT_EQ(o1, o2);
            EXPECT_EQ(CGlobal::mbedtls_base64_encode(nullptr, 0, &o1, src.data(), len), -1);
            EXPECT_EQ(o1, need);
        }
    }
}

TEST(Base64, DecoderMatchesMbedTlsOnAwkwardText)
{
    const std::vector<std::string> texts = {
        "YWJj", "YW Jj", "YWJj\r\n", "YWJj\n", "YW\r\nJj", "YW\nJj", "YW\rJj", "YQ==", "YQ=a", "YQ=",
        "YQ", "Y", "=", "==", "===", "YQ===", "", "   ", "YWJj  ", "YWJj \n", "YWJj \r\n", " YWJj",
        "\n\n", "Zm9vYmFy", "Zm9v\r\nYmFy\r\n", "Zm9vYg==", "Zm9vYmE=", "Zm9vY", "Zm9vYm", "Zm9vYmF",
        "Zm9v\tYmFy", "Zm9v-YmFy", "Zm9v_YmFy", std::string("Zm9v\0YmFy", 9), "\xc3\xa9", "////", "++++",
        "A\nB\nC\nD", "AB=\n=", "YQ= =", "YWJj\r\r\n",
    };
    for (const std::string& t : texts) {
        const unsigned char* src = reinterpret_cast<const unsigned char*>(t.data());
        unsigned char ours[64], theirs[64];
        std::memset(ours, 0xAA, sizeof ours);
        std::memset(theirs, 0xAA, sizeof theirs);
        unsigned long oursLen = 12345;
        size_t theirsLen = 12345;
        const int a = CGlobal::mbedtls_base64_decode(ours, sizeof ours, &oursLen, src, t.size());
        const int b = ::mbedtls_base64_decode(theirs, sizeof theirs, &theirsLen, src, t.size());
        ASSERT_EQ(a == 0, b == 0) << "[" << t << "]";
        EXPECT_TRUE(a == 0 || a == -1);
        if (a == 0) {
            ASSERT_EQ(oursLen, theirsLen) << "[" << t << "]";
            EXPECT_EQ(std::memcmp(ours, theirs, oursLen), 0) << "[" << t << "]";
        }
        // Sizing pass (no destination).
        unsigned long s1 = 0;
        size_t s2 = 0;
        const int c = CGlobal::mbedtls_base64_decode(nullptr, 0, &s1, src, t.size());
        const int d = ::mbedtls_base64_decode(nullptr, 0, &s2, src, t.size());
        ASSERT_EQ(c == 0, d == 0) << "[" << t << "]";
        if (a == 0) {
            EXPECT_EQ(s1, s2) << "[" << t << "]";
        }
    }
}

TEST(Base64, WrappersAllocateAndReportFailureAsNull)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    char* t = CGlobal::base64Encode(abc, 3, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "YWJj");
    std::free(t);
    t = CGlobal::base64Encode(abc, 3, "Basic ");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Basic YWJj");
    std::free(t);
    EXPECT_EQ(CGlobal::base64Encode(abc, 0, "x"), nullptr);

    struct Case { std::string text; bool ok; QByteArray bytes; };
    const Case cases[] = {
        {"YWJj", true, "abc"},
        {"YW Jj", false, {}},
        {"YWJj\r\n", true, "abc"},
        {"YQ==", true, "a"},
        {"YQ=a", false, {}},
        {"", true, {}},
        {"\r\n", true, {}},
        {"@@@@", false, {}},
    };
    for (const Case& c : cases) {
        unsigned long count = 999;
        char* out = CGlobal::base64Decode(c.text.data(), c.text.size(), &count);
        EXPECT_EQ(out != nullptr, c.ok) << c.text;
        if (out) {
            EXPECT_EQ(QByteArray(out, static_cast<int>(count)), c.bytes) << c.text;
            std::free(out);
        }
    }

    // Round trip of every length through both wrappers.
    std::mt19937 gen(11);
    for (unsigned long len = 1; len < 50; ++len) {
        std::vector<unsigned char> src(len);
        for (auto& b : src)
            b = static_cast<unsigned char>(gen());
        char* enc = CGlobal::base64Encode(src.data(), len, nullptr);
        ASSERT_NE(enc, nullptr);
        unsigned long count = 0;
        char* dec = CGlobal::base64Decode(enc, std::strlen(enc), &count);
        ASSERT_NE(dec, nullptr);
        ASSERT_EQ(count, len);
        EXPECT_EQ(std::memcmp(dec, src.data(), len), 0);
        std::free(enc);
        std::free(dec);
    }
}

TEST(CredentialScrambler, RoundTripsWithFreshMasksAndRejectsTampering)
{
    const char* texts[] = {"a", "Administrator", "p@ss:w0rd/with*chars", "\xc3\xa9t\xc3\xa9 password \xe2\x82\xac"};
    for (const char* text : texts) {
        char* s1 = CGlobal::encodeCredentialData(text);
        char* s2 = CGlobal::encodeCredentialData(text);
        ASSERT_NE(s1, nullptr);
        ASSERT_NE(s2, nullptr);
        const size_t L = std::strlen(text);
        EXPECT_EQ(std::strlen(s1), 4 * ((L + 8 + 2) / 3)) << text;
        EXPECT_STRNE(s1, s2) << "fresh mask bytes each time";
        // The clear text appears neither in the scrambled text nor in its block.
        if (L > 3) {
            EXPECT_EQ(std::strstr(s1, text), nullptr);
        }
        for (char* s : {s1, s2}) {
            char* back = CGlobal::decodeCredentialData(s);
            ASSERT_NE(back, nullptr) << text;
            EXPECT_STREQ(back, text);
            std::free(back);
        }

        // Every single-byte change of the block is caught: in the text, the
        // check value or a mask byte.
        unsigned long count = 0;
        char* block = CGlobal::base64Decode(s1, std::strlen(s1), &count);
        ASSERT_EQ(count, L + 8);
        if (L > 3) {
            EXPECT_EQ(QByteArray(block, static_cast<int>(count)).indexOf(text), -1);
        }
        for (unsigned long i = 0; i < count; ++i) {
            block[i] ^= 0x5a;
            char* tampered = CGlobal::base64Encode(reinterpret_cast<unsigned char*>(block), count, nullptr);
            char* back = CGlobal::decodeCredentialData(tampered);
            EXPECT_EQ(back, nullptr) << text << " byte " << i;
            std::free(back);
            std::free(tampered);
            block[i] ^= 0x5a;
        }
        std::free(block);
        std::free(s1);
        std::free(s2);
    }
    // The one-character credential: 9 bytes, 12 characters.
    char* one = CGlobal::encodeCredentialData("x");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::strlen(one), 12u);
    std::free(one);

    EXPECT_EQ(CGlobal::encodeCredentialData(nullptr), nullptr);
    EXPECT_EQ(CGlobal::encodeCredentialData(""), nullptr);
    EXPECT_EQ(CGlobal::decodeCredentialData(nullptr), nullptr);
    EXPECT_EQ(CGlobal::decodeCredentialData("YWJjZGVmZw=="), nullptr) << "7 bytes";
    EXPECT_EQ(CGlobal::decodeCredentialData("not base64!"), nullptr);
    EXPECT_EQ(CGlobal::decodeCredentialData(""), nullptr);
}

TEST(RandomByte, LowByteNeverZero)
{
    int seen[256] = {};
    for (int i = 0; i < 4000; ++i) {
        const int v = CGlobal::randomByte();
        ASSERT_NE(v & 0xff, 0);
        ++seen[v & 0xff];
    }
    int distinct = 0;
    for (int c : seen)
        distinct += c ? 1 : 0;
    EXPECT_GT(distinct, 200);
}

TEST(MaskUri, CredentialsInUrisAreMasked)
{
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"https://admin:secret@host.example/repo/catalog", "https://<********>host.example/repo/catalog"},
        {"http://admin:secret@10.0.0.1/share", "http://<********>10.0.0.1/share"},
        {"https://admin:p@ss@host/x", "https://<********>host/x"},            // '@' in the password
        {"uri=https://u:p@h/p", "https://<********>h/p"},                     // leading text dropped
        {"HTTPS://u:p@h/p", "https://<********>h/p"},                         // any case of the scheme
        {"Http://u:p@h/p", "http://<********>h/p"},
        {"https://u:p\n@h/p", "https://<********>h/p"},                       // across a line break
        {"https://host.example/repo", "https://host.example/repo"},           // nothing to mask
        {"ftp://u:p@h/p", "ftp://u:p@h/p"},
        {"", ""},
    };
    for (const Case& c : cases) {
        QString t = QString::fromUtf8(c.in);
        CGlobal::maskUsernameAndPassword(t);
        EXPECT_EQ(t.toStdString(), std::string(c.out)) << c.in;
    }
}

TEST(Uuid, FixedCanonicalText)
{
    const QString a = CGlobal::generateUUID();
    EXPECT_EQ(a, CGlobal::generateUUID());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(a)
                    .hasMatch())
        << a.toStdString();
}
