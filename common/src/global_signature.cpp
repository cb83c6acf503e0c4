// SHA-512 RSA signature check of hash lists through the run-time crypto library.
#include "global.h"

#include <QByteArray>
#include <QFile>

#include <cstdio>

namespace {

constexpr int kRsaKeyType = 6;                   // the library's RSA key type
constexpr qint64 kSignedLimit = 33554432;        // bytes of the file the signature covers
constexpr qint64 kSignatureReadBlock = 1000;
constexpr qint64 kFileReadBlock = 16384;
const QByteArray kImageMarker("QZIMAGE\0", 8);

// Owns the key object, its envelope and the digest context for one check and
// releases them with the library's own functions when it has them.
struct VerifyObjects
{
    rsa_st* rsa = nullptr;          // owned until the envelope takes it
    evp_pkey_st* pkey = nullptr;
    evp_md_ctx_st* md = nullptr;

    ~VerifyObjects()
    {
        if (md && CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_destroy)
            CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_destroy(md);
        if (pkey && CGlobal::g_OpenSSL_fptr_EVP_PKEY_free)
            CGlobal::g_OpenSSL_fptr_EVP_PKEY_free(pkey);
        if (rsa && CGlobal::g_OpenSSL_fptr_RSA_free)
            CGlobal::g_OpenSSL_fptr_RSA_free(rsa);
    }
};

bool fail(const QString& message)
{
    KAV_LOG_ERROR(message);
    return false;
}

} // namespace

bool CGlobal::verifyHashSignature(QString fileToVerify, QString signatureFile, QString publicKeyFile,
                                  bool subjectPublicKeyInfo)
{
    KAV_LOG_INFO(QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                     .arg(fileToVerify, signatureFile));
    VerifyObjects obj;

    if (!g_OpenSSL_fptr_RSA_new)
        return fail(QStringLiteral("OpenSSL RSA_new function pointer is  NULL"));
    obj.rsa = g_OpenSSL_fptr_RSA_new();
    if (!obj.rsa)
        return fail(QStringLiteral("Unable to initialize RSA structure"));

    {
        FILE* keyFile = std::fopen(publicKeyFile.toLatin1().constData(), "rb");
        if (!keyFile)
            return fail(QStringLiteral("Unable to find KELO.rsa public key file"));
        auto reader = subjectPublicKeyInfo ? g_OpenSSL_fptr_PEM_read_RSA_PUBKEY : g_OpenSSL_fptr_PEM_read_RSAPublicKey;
        if (!reader) {
            std::fclose(keyFile);
            return fail(subjectPublicKeyInfo ? QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")
                                             : QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"));
        }
        // A key that does not parse leaves the object empty; the check then
        // fails further on.
        reader(keyFile, &obj.rsa, nullptr, nullptr);
        std::fclose(keyFile);
    }

    if (!g_OpenSSL_fptr_EVP_PKEY_new)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_new function pointer is NULL"));
    obj.pkey = g_OpenSSL_fptr_EVP_PKEY_new();
    if (!obj.pkey)
        return fail(QStringLiteral("Unable to initialize EVP_PKEY structure"));
    if (!g_OpenSSL_fptr_EVP_PKEY_assign)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL"));
    if (g_OpenSSL_fptr_EVP_PKEY_assign(obj.pkey, kRsaKeyType, obj.rsa) == 1)
        obj.rsa = nullptr; // the envelope owns it now

    if (!g_OpenSSL_fptr_EVP_MD_CTX_create)
        return fail(QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL"));
    obj.md = g_OpenSSL_fptr_EVP_MD_CTX_create();
    if (!obj.md)
        return fail(QStringLiteral("Unable to initialize EVP context"));

    if (!g_OpenSSL_fptr_EVP_sha512)
        return fail(QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL"));
    int initRc = 0;
    if (g_OpenSSL_fptr_EVP_DigestVerifyInit)
        initRc = g_OpenSSL_fptr_EVP_DigestVerifyInit(obj.md, nullptr, g_OpenSSL_fptr_EVP_sha512(), nullptr, obj.pkey);
    else if (g_OpenSSL_fptr_EVP_DigestInit)
        initRc = g_OpenSSL_fptr_EVP_DigestInit(obj.md, g_OpenSSL_fptr_EVP_sha512(), nullptr);
    else
        return fail(QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL"));
    if (initRc != 1)
        return fail(QStringLiteral("Verify init mdctx failed"));

    // Split the signature file into the header and the image part, which
    // starts where the marker starts (also across a read-block border).
    QByteArray header;
    QByteArray image;
    {
        QFile sig(signatureFile);
        if (!sig.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("Error opening the hash signature file at %1").arg(signatureFile));
        QByteArray all;
        for (;;) {
            const QByteArray block = sig.read(kSignatureReadBlock);
            if (block.isEmpty())
                break;
            all += block;
        }
        const int at = all.indexOf(kImageMarker);
        if (at < 0) {
            header = all;
        } else {
            header = all.left(at);
            image = all.mid(at);
        }
    }

    if (!g_OpenSSL_fptr_EVP_DigestUpdate)
        return fail(QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL"));
    if (g_OpenSSL_fptr_EVP_DigestUpdate(obj.md, image.constData(), static_cast<std::size_t>(image.size())) != 1)
        return fail(QStringLiteral("Failed to hash the data"));

    {
        QFile target(fileToVerify);
        if (!target.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("Error in opening %1").arg(fileToVerify));
        // The signature covers at most the first 32 MiB; a longer file is
        // refused rather than accepted on its first part.
        if (target.size() > kSignedLimit)
            return fail(QStringLiteral("File %1 is larger than the %2 bytes a signature covers")
                            .arg(fileToVerify)
                            .arg(kSignedLimit));
        qint64 fed = 0;
        for (;;) {
            const QByteArray block = target.read(kFileReadBlock);
            if (block.isEmpty())
                break;
            if (fed + block.size() > kSignedLimit)
                return fail(QStringLiteral("File %1 is larger than the %2 bytes a signature covers")
                                .arg(fileToVerify)
                                .arg(kSignedLimit));
            if (g_OpenSSL_fptr_EVP_DigestUpdate(obj.md, block.constData(), static_cast<std::size_t>(block.size()))
                != 1)
                return fail(QStringLiteral("Failed to hash the data"));
            fed += block.size();
        }
    }

    // The signature: Base64 text after the first "Signature: ", up to the
    // line break before the last "Fingerprint Length"; anything outside the
    // alphabet (line breaks, blanks) is skipped by the decoding.
    QByteArray signature;
    {
        static const QByteArray label("Signature: ");
        const int start = header.indexOf(label);
        const int end = header.lastIndexOf("Fingerprint Length");
        if (start >= 0 && end > 0) {
            const int from = start + label.size();
            const int to = end - 1;
            if (to > from)
                signature = QByteArray::fromBase64(header.mid(from, to - from));
        }
    }

    const unsigned char* sigBytes = reinterpret_cast<const unsigned char*>(signature.constData());
    if (g_OpenSSL_fptr_EVP_DigestVerifyFinal) {
        if (g_OpenSSL_fptr_EVP_DigestVerifyFinal(obj.md, sigBytes, static_cast<std::size_t>(signature.size())) == 1)
            return true;
        return fail(QStringLiteral("EVP_DigestVerifyFinal failure"));
    }
    if (g_OpenSSL_fptr_EVP_VerifyFinal) {
        if (g_OpenSSL_fptr_EVP_VerifyFinal(obj.md, sigBytes, static_cast<unsigned int>(signature.size()), obj.pkey)
            == 1)
            return true;
        return fail(QStringLiteral("EVP_VerifyFinal failure"));
    }
    return fail(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
}
