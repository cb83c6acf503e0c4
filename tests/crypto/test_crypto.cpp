// The AES helpers over the host's real crypto library, with the openssl tool
// as the oracle for every ciphertext.
#include <gtest/gtest.h>

#include <QByteArray>

#include <cstring>
#include <dlfcn.h>

#include "cryptotestsupport.h"
#include "global.h"

namespace {

// Keys are passed as hex text, two digits a byte: 32 digits for AES-128 here, 64 for AES-256
// below.
const char* kKey128 = "00112233445566778899AaBbCcDdEeFf";
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kZeroIv = "00000000000000000000000000000000";

// Runs the openssl tool on the input as it stands. With -nopad the tool neither adds nor strips
// anything, so callers must pass whole 16-byte blocks and lay out the agent's padding themselves.
// A failing tool is recorded as a test failure, and whatever it printed is still returned.
QByteArray oracle(bool aes256, const char* keyHex, const QByteArray& in, bool decrypt = false)
{
    QStringList args {QStringLiteral("enc"), aes256 ? QStringLiteral("-aes-256-cbc") : QStringLiteral("-aes-128-cbc"),
                      QStringLiteral("-nopad"), QStringLiteral("-K"), QString::fromLatin1(keyHex),
                      QStringLiteral("-iv"), QString::fromLatin1(kZeroIv)};
    if (decrypt)
        args << QStringLiteral("-d");
    QByteArray out;
    QString err;
    EXPECT_TRUE(cryptotest::openssl(args, &out, in, &err)) << err.toStdString();
    return out;
}

// Letters only, so the text holds no zero byte and cannot be confused with the zero fill or with
// small pad values.
QByteArray plainOf(int n)
{
    QByteArray p;
    for (int i = 0; i < n; ++i)
        p.append(static_cast<char>('a' + i % 26));
    return p;
}

// The agent's two layouts, written out independently of the code under test.
QByteArray layout128(const QByteArray& plain)
{
    const int n = plain.size();
    // For n = 33 the remainder is 1 and p is 15, giving 16 + 33 + 15 = 64 bytes. For n = 16 p is
    // 0: the leading block is still there, filled with zeros, and nothing follows the text.
    const int p = n % 16 ? 16 - n % 16 : 0;
    return QByteArray(16, static_cast<char>(p)) + plain + QByteArray(p, static_cast<char>(p));
}

QByteArray layout256(const QByteArray& plain)
{
    const int n = plain.size();
    // The unit is 32 bytes, not the AES block of 16: n = 16 gets 16 pad bytes and n = 33 gets 31.
    // Empty text stays empty, since a multiple of 32 gets no pad.
    const int p = n % 32 ? 32 - n % 32 : 0;
    return plain + QByteArray(p, static_cast<char>(p));
}

// Outcome of one block helper call: its return value, a copy of the output buffer, and the length
// as the helper left it.
struct Block
{
    bool ok;
    QByteArray bytes;
    long length;
};

using BlockFn = bool (*)(char*, char*, char*&, long&);

// Calls a block helper and takes over its buffer. The input is a by-value copy and the key a local
// one, because the helpers take non-const pointers. The length goes in as the input size and comes
// back as the output size.
Block run(BlockFn fn, QByteArray in, const char* keyHex)
{
    QByteArray key(keyHex);
    // A marker that is neither null nor a real buffer, so a helper that fails without touching the
    // pointer is told apart from one that sets it to null.
    char* out = reinterpret_cast<char*>(0x1);
    long length = in.size();
    const bool ok = fn(in.data(), key.data(), out, length);
    Block b {ok, QByteArray(), length};
    if (ok && out)
        b.bytes = QByteArray(out, static_cast<int>(length));
    if (!ok) {
        EXPECT_EQ(out, nullptr) << "a failed operation hands out no buffer";
    }
    // The buffer belongs to the caller and is released with delete[]; the marker was never
    // allocated and must not reach it.
    delete[] (out == reinterpret_cast<char*>(0x1) ? nullptr : out);
    return b;
}

// Checks that a loaded pointer is the one the same library handle gives for the symbol. The
// assertion ends only this helper, so the calling test goes on to its next check.
void expectSym(const void* fn, const char* symbol)
{
    // Clears an old error, as is usual before dlsym.
    dlerror();
    void* expected = dlsym(CGlobal::g_openSSLHandle, symbol);
    ASSERT_NE(expected, nullptr) << symbol;
    EXPECT_EQ(fn, expected) << symbol;
}

} // namespace

TEST(RealCryptoLibrary, LoadsHostLibraryThroughTheNewerFallbacks)
{
    ASSERT_TRUE(cryptotest::loadRealLibrary());
    ASSERT_NE(CGlobal::g_openSSLHandle, nullptr);
    Dl_info info {};
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key), &info));
    EXPECT_NE(std::strstr(info.dli_fname, "libcrypto.so"), nullptr) << info.dli_fname;

    // The library of this host has only the newer constructor names.
    dlerror();
    // The fallback is checked only where the older name is missing, so a host library that still
    // has it passes as well.
    if (!dlsym(CGlobal::g_openSSLHandle, "EVP_MD_CTX_create"))
        expectSym(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create), "EVP_MD_CTX_new");
    if (!dlsym(CGlobal::g_openSSLHandle, "EVP_CIPHER_CTX_init")) {
        expectSym(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init), "EVP_CIPHER_CTX_reset");
        expectSym(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new), "EVP_CIPHER_CTX_new");
    }
    expectSym(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit), "EVP_DigestVerifyInit");
    expectSym(reinterpret_cast<void*>(CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal), "EVP_DigestVerifyFinal");
    // These two belong to the older way of verifying and stay null when the EVP_DigestVerify pair
    // was found.
    EXPECT_EQ(CGlobal::g_OpenSSL_fptr_EVP_DigestInit, nullptr);
    EXPECT_EQ(CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal, nullptr);
    // Release functions are picked up when the library has them.
    EXPECT_NE(CGlobal::g_OpenSSL_fptr_RSA_free, nullptr);
    EXPECT_NE(CGlobal::g_OpenSSL_fptr_EVP_PKEY_free, nullptr);
    EXPECT_NE(CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_destroy, nullptr);
    EXPECT_NE(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free, nullptr);
}

TEST(Aes, PaddingLayoutsMatchTheOpensslTool)
{
    ASSERT_TRUE(cryptotest::loadRealLibrary());
    // Sizes on and next to the 16 and 32 byte limits, plus empty text, so each layout is seen with
    // no pad, a short pad and a long one.
    for (int n : {0, 15, 16, 31, 32, 33}) {
        SCOPED_TRACE(n);
        const QByteArray plain = plainOf(n);

        // AES-128: a leading block of the pad value, the text, the pad.
        const QByteArray padded128 = layout128(plain);
        const QByteArray want128 = oracle(false, kKey128, padded128);
        // Stops here if the tool gave nothing useful, before its output serves as the expected
        // value.
        ASSERT_EQ(want128.size(), padded128.size());
        const Block e128 = run(CGlobal::cbcEncrypt, plain, kKey128);
        ASSERT_TRUE(e128.ok);
        EXPECT_EQ(e128.length, padded128.size());
        EXPECT_EQ(e128.bytes, want128);
        const Block d128 = run(CGlobal::cbcDecrypt, want128, kKey128);
        ASSERT_TRUE(d128.ok);
        EXPECT_EQ(d128.length, want128.size()) << "length unchanged, zero-filled";
        // For n = 15 the ciphertext is 32 bytes: the leading block is gone, the 15 letters move to
        // the front and 17 zero bytes fill the rest.
        EXPECT_EQ(d128.bytes, plain + QByteArray(static_cast<int>(d128.length) - n, '\0'));
        QString hex;
        // This helper returns false on success, the reverse of encryptAES256 and decryptAES256,
        // which return true.
        EXPECT_FALSE(CGlobal::encrypt(QString::fromLatin1(plain), hex, QString::fromLatin1(kKey128)));
        EXPECT_EQ(hex.toLatin1(), want128.toHex());

        // AES-256: the text, then the pad; nothing for whole blocks.
        const QByteArray padded256 = layout256(plain);
        const QByteArray want256 = oracle(true, kKey256, padded256);
        ASSERT_EQ(want256.size(), padded256.size());
        const Block e256 = run(CGlobal::cbcEncrypt256, plain, kKey256);
        ASSERT_TRUE(e256.ok);
        EXPECT_EQ(e256.bytes, want256);
        const Block d256 = run(CGlobal::cbcDecrypt256, want256, kKey256);
        ASSERT_TRUE(d256.ok);
        EXPECT_EQ(d256.bytes, plain);
        EXPECT_EQ(d256.length, n);
        QString hex256;
        ASSERT_TRUE(CGlobal::encryptAES256(QString::fromLatin1(plain), QString::fromLatin1(kKey256), hex256, false));
        EXPECT_EQ(hex256.toLatin1(), want256.toHex());
        // Starts with other text so that n = 0 proves the helper really writes an empty result.
        QString back = QStringLiteral("unchanged");
        ASSERT_TRUE(CGlobal::decryptAES256(hex256, QString::fromLatin1(kKey256), back, false));
        EXPECT_EQ(back.toLatin1(), plain);
    }
}

TEST(Aes, DecryptKeepsRealDataAndDropsOnlyPads)
{
    ASSERT_TRUE(cryptotest::loadRealLibrary());

    // AES-128: bytes that do not form a valid pad stay; the text ends at the
    // first zero byte.
    const QByteArray notAPad = QByteArray(16, '\0') + QByteArray("0123456789abcd") + QByteArray("\x03\x03", 2);
    const Block d = run(CGlobal::cbcDecrypt, oracle(false, kKey128, notAPad), kKey128);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes.left(16), QByteArray("0123456789abcd\x03\x03", 16));
    // The literal gives 15 bytes (three letters, a zero, eleven letters); its own terminator is
    // the 16th.
    const QByteArray text16 = QByteArray(16, '\0') + QByteArray("abc\0defghijklmn", 16);
    const Block t = run(CGlobal::cbcDecrypt, oracle(false, kKey128, text16), kKey128);
    ASSERT_TRUE(t.ok);
    EXPECT_STREQ(t.bytes.constData(), "abc");

    // AES-256 binary data of whole blocks, ending in a byte 1..31: the block
    // helper drops that many bytes (its text rule), the hex form keeps all.
    for (int last : {1, 5, 16, 31, 32, 0}) {
        SCOPED_TRACE(last);
        for (int size : {32, 64}) {
            QByteArray binary;
            for (int i = 0; i < size - 1; ++i)
                binary.append(static_cast<char>((i * 37 + 11) & 0xff));
            binary.append(static_cast<char>(last));
            const QByteArray ct = oracle(true, kKey256, binary);
            const Block cut = run(CGlobal::cbcDecrypt256, ct, kKey256);
            ASSERT_TRUE(cut.ok);
            // Only the last byte decides here, unlike AES-128 above, where the pad bytes must
            // agree. With size 32 and a last byte of 5 the block helper keeps 27 bytes, although
            // the byte before the last is 97.
            const int dropped = (last >= 1 && last <= 31) ? last : 0;
            EXPECT_EQ(cut.length, size - dropped);
            EXPECT_EQ(cut.bytes, binary.left(size - dropped));
            QString hex;
            // The final argument selects hex: the plaintext comes back as hex digits and no byte
            // is taken for a pad.
            ASSERT_TRUE(CGlobal::decryptAES256(QString::fromLatin1(ct.toHex()), QString::fromLatin1(kKey256), hex, true));
            EXPECT_EQ(hex.toLatin1(), binary.toHex()) << "every byte of a binary key comes back";
            // And the key store's own round trip: hex in, hex out.
            QString protectedKey;
            // With true the input is read as hex too, so 64 digits are encrypted as 32 bytes,
            // which is why the result is again 2 * size digits.
            ASSERT_TRUE(CGlobal::encryptAES256(QString::fromLatin1(binary.toHex()), QString::fromLatin1(kKey256),
                                               protectedKey, true));
            EXPECT_EQ(protectedKey.size(), 2 * size) << "whole blocks carry no pad";
            QString restored;
            ASSERT_TRUE(CGlobal::decryptAES256(protectedKey, QString::fromLatin1(kKey256), restored, true));
            EXPECT_EQ(restored.toLatin1(), binary.toHex());
        }
    }

    // Text of 33 bytes: 31 pad bytes of 31 come off; UTF-8 text survives.
    const QString text = QString::fromUtf8("caf\xc3\xa9 au lait, s'il vous pla\xc3\xaet!");
    QString hex;
    ASSERT_TRUE(CGlobal::encryptAES256(text, QString::fromLatin1(kKey256), hex, false));
    QString back;
    ASSERT_TRUE(CGlobal::decryptAES256(hex, QString::fromLatin1(kKey256), back, false));
    EXPECT_EQ(back, text);
}

// The first two checks need a process in which the library was not loaded before. The other tests
// here load it and do not unload it, so this one cannot follow them in the same process.
TEST(Aes, RefusesBadKeysAndLengthsBeforeAnyLibraryCall)
{
    // Nothing loaded yet in this process: every operation fails at set-up.
    EXPECT_FALSE(run(CGlobal::cbcEncrypt, "abc", kKey128).ok);
    EXPECT_FALSE(run(CGlobal::cbcEncrypt256, "abc", kKey256).ok);
    ASSERT_TRUE(cryptotest::loadRealLibrary());

    struct Case
    {
        const char* what;
        BlockFn fn;
        QByteArray in;
        const char* key;
    };
    // These copies are zero-terminated after 31 and 63 characters. The table keeps only their
    // pointers, so they must outlive it.
    const QByteArray key127(kKey128, 31);
    const QByteArray key255(kKey256, 63);
    // AES-128 decryption refuses length 0 because even an empty message has its leading block.
    // AES-256 wants multiples of 32, so 16 is refused although it is a whole AES block.
    const Case cases[] = {
        {"128 key of 31 chars", CGlobal::cbcEncrypt, "abc", key127.constData()},
        {"256 key of 63 chars", CGlobal::cbcEncrypt256, "abc", key255.constData()},
        {"256 key of 32 chars", CGlobal::cbcEncrypt256, "abc", kKey128},
        {"decrypt 128 key of 31", CGlobal::cbcDecrypt, QByteArray(32, 'x'), key127.constData()},
        {"decrypt 256 key of 63", CGlobal::cbcDecrypt256, QByteArray(32, 'x'), key255.constData()},
        {"128 length 0", CGlobal::cbcDecrypt, QByteArray(), kKey128},
        {"128 length 15", CGlobal::cbcDecrypt, QByteArray(15, 'x'), kKey128},
        {"128 length 17", CGlobal::cbcDecrypt, QByteArray(17, 'x'), kKey128},
        {"256 length 16", CGlobal::cbcDecrypt256, QByteArray(16, 'x'), kKey256},
        {"256 length 33", CGlobal::cbcDecrypt256, QByteArray(33, 'x'), kKey256},
    };
    for (const Case& c : cases) {
        const Block b = run(c.fn, c.in, c.key);
        EXPECT_FALSE(b.ok) << c.what;
        // The length went in as the input size, such as 3 for "abc", and must be reset on refusal.
        EXPECT_EQ(b.length, 0) << c.what;
    }

    // An empty ciphertext is a valid empty AES-256 message.
    const Block empty = run(CGlobal::cbcDecrypt256, QByteArray(), kKey256);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.length, 0);
    QString out = QStringLiteral("unchanged");
    EXPECT_TRUE(CGlobal::decryptAES256(QString(), QString::fromLatin1(kKey256), out, false));
    EXPECT_EQ(out, QString());

    // The string helpers report the same refusals.
    out = QStringLiteral("unchanged");
    EXPECT_TRUE(CGlobal::encrypt(QStringLiteral("abc"), out, QString())) << "empty key fails (true)";
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_TRUE(CGlobal::encrypt(QStringLiteral("abc"), out, QString::fromLatin1(key127)));
    EXPECT_FALSE(CGlobal::encryptAES256(QStringLiteral("abc"), QString::fromLatin1(key255), out, false));
    // "00ff" is valid hex but only 2 bytes, not a multiple of 32.
    EXPECT_FALSE(CGlobal::decryptAES256(QStringLiteral("00ff"), QString::fromLatin1(kKey256), out, false));
    // Covers the three calls above together: a refusal leaves the caller's string alone.
    EXPECT_EQ(out, QStringLiteral("unchanged"));
}

TEST(Aes, OlderLibraryPathsGiveTheSameBytes)
{
    ASSERT_TRUE(cryptotest::loadRealLibrary());
    // 77 bytes need a pad in both layouts: 3 bytes for AES-128 (16 + 77 + 3 = 96) and 19 for
    // AES-256 (77 + 19 = 96).
    const QByteArray plain = plainOf(77);
    const QByteArray want128 = oracle(false, kKey128, layout128(plain));
    const QByteArray want256 = oracle(true, kKey256, layout256(plain));

    // Imitates a library without certain entry points by setting their pointers to null, so the
    // helpers take the paths they keep for that case.
    struct Variant
    {
        const char* what;
        bool ownContext;  // no allocating constructor: the operation's own storage
        bool noPadSwitch; // no padding switch: the decrypt side's extra block
    };
    const Variant variants[] = {
        {"own context storage", true, false},
        {"no padding switch", false, true},
        {"both", true, true},
    };
    // The pointers are shared by the whole process, so they are saved here and put back after the
    // loop. The checks inside are EXPECT, not ASSERT, so a failure cannot skip the restore.
    const auto ctxNew = CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new;
    const auto setPadding = CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        // Both pointers are set on each pass, so nothing carries over from the variant before.
        CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new = v.ownContext ? nullptr : ctxNew;
        CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = v.noPadSwitch ? nullptr : setPadding;
        EXPECT_EQ(run(CGlobal::cbcEncrypt, plain, kKey128).bytes, want128);
        EXPECT_EQ(run(CGlobal::cbcEncrypt256, plain, kKey256).bytes, want256);
        const Block d128 = run(CGlobal::cbcDecrypt, want128, kKey128);
        EXPECT_EQ(d128.bytes.left(plain.size()), plain);
        // Of the 96 bytes the first 77 are text and the other 19 must be zero.
        EXPECT_EQ(d128.bytes.mid(plain.size()), QByteArray(d128.bytes.size() - plain.size(), '\0'));
        EXPECT_EQ(run(CGlobal::cbcDecrypt256, want256, kKey256).bytes, plain);
    }
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new = ctxNew;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = setPadding;
}
