// Signature check of hash lists over the host's real crypto library; keys and
// signatures are made at test time with the openssl tool.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <dlfcn.h>

#include "cryptotestsupport.h"
#include "global.h"
#include "testsupport.h"

namespace {

const QByteArray kMarker("QZIMAGE\0", 8);

class SignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cryptotest::loadRealLibrary());
        dir = root.path(QStringLiteral("/work"));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/work")));
        makeKey(QStringLiteral("maker"));
        makeKey(QStringLiteral("other"));
    }

    QString file(const QString& name) const { return dir + QLatin1Char('/') + name; }

    void makeKey(const QString& name)
    {
        QString err;
        ASSERT_TRUE(cryptotest::openssl({QStringLiteral("genrsa"), QStringLiteral("-out"), file(name + ".key"),
                                         QStringLiteral("2048")},
                                        nullptr, QByteArray(), &err))
            << err.toStdString();
        ASSERT_TRUE(cryptotest::openssl({QStringLiteral("rsa"), QStringLiteral("-in"), file(name + ".key"),
                                         QStringLiteral("-pubout"), QStringLiteral("-out"), file(name + ".pem")},
                                        nullptr, QByteArray(), &err))
            << err.toStdString();
        ASSERT_TRUE(cryptotest::openssl({QStringLiteral("rsa"), QStringLiteral("-in"), file(name + ".key"),
                                         QStringLiteral("-RSAPublicKey_out"), QStringLiteral("-out"),
                                         file(name + ".rsa")},
                                        nullptr, QByteArray(), &err))
            << err.toStdString();
    }

    // SHA-512 RSA signature of the bytes, by the tool, as Base64 in lines of 64.
    QByteArray sign(const QByteArray& data, const QString& key = QStringLiteral("maker"))
    {
        EXPECT_TRUE(cryptotest::writeAll(file(QStringLiteral("tosign.bin")), data));
        QByteArray sig;
        QString err;
        EXPECT_TRUE(cryptotest::openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"),
                                         file(key + ".key"), file(QStringLiteral("tosign.bin"))},
                                        &sig, QByteArray(), &err))
            << err.toStdString();
        const QByteArray b64 = sig.toBase64();
        QByteArray lines;
        for (int i = 0; i < b64.size(); i += 64)
            lines += b64.mid(i, 64) + '\n';
        return lines;
    }

    // A signature file: header with the signature, then the image part.
    QByteArray signatureFile(const QByteArray& sigLines, const QByteArray& image, int markerAt = -1)
    {
        QByteArray header = "Version: 3\nSigner: build\nSignature: " + sigLines + "Fingerprint Length: 64\n";
        if (markerAt >= 0) {
            EXPECT_LE(header.size() + 8, markerAt);
            header += "Comment: ";
            while (header.size() < markerAt - 1)
                header += 'x';
            header += '\n';
            EXPECT_EQ(header.size(), markerAt);
        }
        return image.isNull() ? header : header + image;
    }

    bool verify(const QByteArray& list, const QByteArray& sigFile, const QString& key, bool spki)
    {
        EXPECT_TRUE(cryptotest::writeAll(file(QStringLiteral("list.txt")), list));
        EXPECT_TRUE(cryptotest::writeAll(file(QStringLiteral("list.sig")), sigFile));
        return CGlobal::verifyHashSignature(file(QStringLiteral("list.txt")), file(QStringLiteral("list.sig")), file(key),
                                            spki);
    }

    kavtest::TempRoot root;
    QString dir;
};

QByteArray hashList()
{
    QByteArray l;
    for (int i = 0; i < 40; ++i)
        l += QByteArray::number(i).rightJustified(128, 'a') + "  component_" + QByteArray::number(i) + ".zip\n";
    return l;
}

} // namespace

TEST_F(SignatureTest, GoodAndTamperedListsSignaturesAndKeys)
{
    const QByteArray list = hashList();
    const QByteArray image = kMarker + QByteArray("image part bytes \x01\x02\x03", 20);
    const QByteArray sig = sign(image + list);
    const QByteArray good = signatureFile(sig, image);

    QByteArray tamperedList = list;
    tamperedList[100] = tamperedList[100] == 'a' ? 'b' : 'a';
    QByteArray tamperedSig = sig;
    tamperedSig[10] = tamperedSig[10] == 'A' ? 'B' : 'A';
    QByteArray tamperedImage = good;
    tamperedImage[tamperedImage.size() - 2] = static_cast<char>(tamperedImage.at(tamperedImage.size() - 2) ^ 0x20);

    struct Case
    {
        const char* what;
        QByteArray list;
        QByteArray sigFile;
        const char* key;
        bool spki;
        bool ok;
    };
    const Case cases[] = {
        {"good, SubjectPublicKeyInfo key", list, good, "maker.pem", true, true},
        {"good, PKCS#1 key", list, good, "maker.rsa", false, true},
        {"PKCS#1 key read as SubjectPublicKeyInfo", list, good, "maker.rsa", true, false},
        {"SubjectPublicKeyInfo key read as PKCS#1", list, good, "maker.pem", false, false},
        {"tampered list", tamperedList, good, "maker.pem", true, false},
        {"tampered signature", list, signatureFile(tamperedSig, image), "maker.pem", true, false},
        {"tampered image part", list, tamperedImage, "maker.pem", true, false},
        {"wrong key", list, good, "other.pem", true, false},
        {"signature on one line", list, signatureFile(QByteArray(sig).replace('\n', "") + '\n', image), "maker.pem",
         true, true},
        {"no marker: only the list is covered", list, signatureFile(sign(list), QByteArray()), "maker.pem", true, true},
        {"no signature label", list, QByteArray("Fingerprint Length: 64\n") + image, "maker.pem", true, false},
        {"empty list", QByteArray(""), signatureFile(sign(image), image), "maker.pem", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify(c.list, c.sigFile, QString::fromLatin1(c.key), c.spki), c.ok) << c.what;

    // Missing files fail cleanly.
    EXPECT_TRUE(cryptotest::writeAll(file(QStringLiteral("list.sig")), good));
    EXPECT_FALSE(CGlobal::verifyHashSignature(file(QStringLiteral("absent.txt")), file(QStringLiteral("list.sig")),
                                              file(QStringLiteral("maker.pem")), true));
    EXPECT_FALSE(CGlobal::verifyHashSignature(file(QStringLiteral("list.txt")), file(QStringLiteral("absent.sig")),
                                              file(QStringLiteral("maker.pem")), true));
    EXPECT_FALSE(CGlobal::verifyHashSignature(file(QStringLiteral("list.txt")), file(QStringLiteral("list.sig")),
                                              file(QStringLiteral("absent.pem")), true));
}

TEST_F(SignatureTest, MarkerIsFoundAcrossTheReadBlockBorder)
{
    const QByteArray list = hashList();
    const QByteArray image = kMarker + QByteArray(3000, 'i');
    const QByteArray sig = sign(image + list);
    // Reads go in blocks of 1000 bytes: the marker starting at 993..1000
    // crosses the first border or starts right at it.
    for (int at : {500, 992, 993, 996, 998, 999, 1000, 1995}) {
        EXPECT_TRUE(verify(list, signatureFile(sig, image, at), QStringLiteral("maker.pem"), true)) << at;
        // A marker cut short (7 bytes) is no marker: the rest is header.
        QByteArray broken = signatureFile(sig, image, at);
        broken[at + 7] = 'X';
        EXPECT_FALSE(verify(list, broken, QStringLiteral("maker.pem"), true)) << at;
    }
}

TEST_F(SignatureTest, FileLargerThanTheSignedPartIsRefused)
{
    const int limit = 33554432;
    QByteArray big(limit, 'h');
    for (int i = 0; i < limit; i += 4096)
        big[i] = static_cast<char>(i >> 12);
    const QByteArray image = kMarker + QByteArray("img");
    const QByteArray sigFile = signatureFile(sign(image + big), image);
    EXPECT_TRUE(verify(big, sigFile, QStringLiteral("maker.pem"), true)) << "exactly the limit is covered";
    // One byte more is no longer covered by the signature: refused.
    EXPECT_FALSE(verify(big + 'x', sigFile, QStringLiteral("maker.pem"), true));
}

TEST_F(SignatureTest, OlderVerificationPairWorksToo)
{
    // Use the library's older digest-and-verify calls, as on hosts without the
    // digest-verify pair.
    dlerror();
    auto digestInit = dlsym(CGlobal::g_openSSLHandle, "EVP_DigestInit_ex");
    auto verifyFinal = dlsym(CGlobal::g_openSSLHandle, "EVP_VerifyFinal");
    ASSERT_NE(digestInit, nullptr);
    ASSERT_NE(verifyFinal, nullptr);
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestInit = reinterpret_cast<decltype(CGlobal::g_OpenSSL_fptr_EVP_DigestInit)>(digestInit);
    CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal = reinterpret_cast<decltype(CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal)>(verifyFinal);

    const QByteArray list = hashList();
    const QByteArray image = kMarker + QByteArray("older");
    const QByteArray good = signatureFile(sign(image + list), image);
    QByteArray tampered = list;
    tampered[0] = 'z';
    EXPECT_TRUE(verify(list, good, QStringLiteral("maker.pem"), true));
    EXPECT_TRUE(verify(list, good, QStringLiteral("maker.rsa"), false));
    EXPECT_FALSE(verify(tampered, good, QStringLiteral("maker.pem"), true));
    EXPECT_FALSE(verify(list, good, QStringLiteral("other.pem"), true));

    // With neither final function the check cannot pass.
    CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
    EXPECT_FALSE(verify(list, good, QStringLiteral("maker.pem"), true));
}

TEST(SignatureWithoutLibrary, FailsWithoutCrashing)
{
    kavtest::TempRoot root;
    ASSERT_EQ(CGlobal::g_openSSLHandle, nullptr);
    ASSERT_TRUE(root.writeFile(QStringLiteral("/a"), "x"));
    EXPECT_FALSE(CGlobal::verifyHashSignature(root.path(QStringLiteral("/a")), root.path(QStringLiteral("/a")),
                                              root.path(QStringLiteral("/a")), true));
}
