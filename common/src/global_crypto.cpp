// The host's crypto library, opened at run time, and the AES helpers over it.
#include "global.h"

#include "sysroot.h"

#include <QByteArray>
#include <QDir>

#include <cstring>
#include <dlfcn.h>
#include <new>

void* CGlobal::g_openSSLHandle = nullptr;
int (*CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key)(const unsigned char*, int, aes_key_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_AES_set_encrypt_key)(const unsigned char*, int, aes_key_st*) = nullptr;
void (*CGlobal::g_OpenSSL_fptr_AES_cbc_encrypt)(const unsigned char*, unsigned char*, std::size_t,
                                                const aes_key_st*, unsigned char*, int) = nullptr;
rsa_st* (*CGlobal::g_OpenSSL_fptr_RSA_new)() = nullptr;
rsa_st* (*CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY)(FILE*, rsa_st**, int (*)(char*, int, int, void*),
                                                       void*) = nullptr;
rsa_st* (*CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey)(FILE*, rsa_st**, int (*)(char*, int, int, void*),
                                                         void*) = nullptr;
evp_pkey_st* (*CGlobal::g_OpenSSL_fptr_EVP_PKEY_new)() = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign)(evp_pkey_st*, int, void*) = nullptr;
evp_md_ctx_st* (*CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create)() = nullptr;
const evp_md_st* (*CGlobal::g_OpenSSL_fptr_EVP_sha512)() = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate)(evp_md_ctx_st*, const void*, std::size_t) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit)(evp_md_ctx_st*, evp_pkey_ctx_st**, const evp_md_st*,
                                                    engine_st*, evp_pkey_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal)(evp_md_ctx_st*, const unsigned char*,
                                                     std::size_t) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DigestInit)(evp_md_ctx_st*, const evp_md_st*, engine_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal)(evp_md_ctx_st*, const unsigned char*, unsigned int,
                                               evp_pkey_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init)(evp_cipher_ctx_st*) = nullptr;
evp_cipher_ctx_st* (*CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)() = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                                  const unsigned char*, const unsigned char*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                                  const unsigned char*, const unsigned char*) = nullptr;
const evp_cipher_st* (*CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc)() = nullptr;
const evp_cipher_st* (*CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc)() = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*,
                                                 const unsigned char*, int) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*,
                                                 const unsigned char*, int) = nullptr;
void (*CGlobal::g_OpenSSL_fptr_RSA_free)(rsa_st*) = nullptr;
void (*CGlobal::g_OpenSSL_fptr_EVP_PKEY_free)(evp_pkey_st*) = nullptr;
void (*CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_destroy)(evp_md_ctx_st*) = nullptr;
void (*CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free)(evp_cipher_ctx_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup)(evp_cipher_ctx_st*) = nullptr;
int (*CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)(evp_cipher_ctx_st*, int) = nullptr;

namespace {

constexpr int kBlock = 16;
const unsigned char kZeroIv[16] = {};

// Room for the cipher context of the older libraries, which have no
// allocating constructor; generously above their real size.
struct alignas(16) OwnCipherContext
{
    unsigned char bytes[1024];
};

QString loaderError()
{
    const char* e = dlerror();
    return e ? QString::fromLocal8Bit(e) : QString();
}

// Looks a symbol up in the candidate; the loader error text of a miss is left
// in *error.
template <typename Fn>
bool lookUp(void* handle, const char* name, Fn& target, QString* error = nullptr)
{
    dlerror();
    void* sym = dlsym(handle, name);
    const QString err = loaderError();
    if (!sym) {
        target = nullptr;
        if (error)
            *error = err.isEmpty() ? QStringLiteral("%1 not found").arg(QLatin1String(name)) : err;
        return false;
    }
    target = reinterpret_cast<Fn>(sym);
    return true;
}

void resetPointers()
{
    CGlobal::g_OpenSSL_fptr_AES_set_decrypt_key = nullptr;
    CGlobal::g_OpenSSL_fptr_AES_set_encrypt_key = nullptr;
    CGlobal::g_OpenSSL_fptr_AES_cbc_encrypt = nullptr;
    CGlobal::g_OpenSSL_fptr_RSA_new = nullptr;
    CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY = nullptr;
    CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_new = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_assign = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_create = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_sha512 = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DigestInit = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate = nullptr;
    CGlobal::g_OpenSSL_fptr_RSA_free = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_PKEY_free = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_MD_CTX_destroy = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup = nullptr;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = nullptr;
}

// Resolves every entry point from one candidate; false rejects it (the
// reason is logged).
bool resolveAll(void* h)
{
    using G = CGlobal;
    QString err;
    auto need = [&](const char* name, auto& target, const char* message) {
        if (lookUp(h, name, target, &err))
            return true;
        KAV_LOG_ERROR(QString::fromLatin1(message).arg(err));
        return false;
    };

    if (!need("AES_set_decrypt_key", G::g_OpenSSL_fptr_AES_set_decrypt_key,
              "Unable to find symbol AES_set_decrypt_key, error is : [%1]"))
        return false;
    if (!need("AES_set_encrypt_key", G::g_OpenSSL_fptr_AES_set_encrypt_key,
              "Unable to find symbol AES_set_encrypt_key, error is [%1]"))
        return false;
    if (!need("AES_cbc_encrypt", G::g_OpenSSL_fptr_AES_cbc_encrypt,
              "Unable to find symbol AES_cbc_encrypt, error is [%1]"))
        return false;
    if (!need("RSA_new", G::g_OpenSSL_fptr_RSA_new, "Unable to find symbol RSA_new, error is [%1]"))
        return false;
    if (!need("PEM_read_RSA_PUBKEY", G::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY,
              "Unable to find symbol PEM_read_RSA_PUBKEY, error is [%1]"))
        return false;
    if (!need("PEM_read_RSAPublicKey", G::g_OpenSSL_fptr_PEM_read_RSAPublicKey,
              "Unable to find symbol PEM_read_RSAPublicKey, error is [%1]"))
        return false;
    if (!need("EVP_PKEY_new", G::g_OpenSSL_fptr_EVP_PKEY_new, "Unable to find symbol EVP_PKEY_new, error is [%1]"))
        return false;
    if (!need("EVP_PKEY_assign", G::g_OpenSSL_fptr_EVP_PKEY_assign,
              "Unable to find symbol EVP_PKEY_assign, error is [%1]"))
        return false;

    // Digest context: the older constructor name, else the newer one.
    bool mdCreateName = true;
    if (!lookUp(h, "EVP_MD_CTX_create", G::g_OpenSSL_fptr_EVP_MD_CTX_create, &err)) {
        KAV_LOG_INFO(QStringLiteral("Unable to find symbol EVP_MD_CTX_create, [%1]").arg(err));
        KAV_LOG_INFO(QStringLiteral("Look for EVP_MD_CTX_new"));
        mdCreateName = false;
        if (!need("EVP_MD_CTX_new", G::g_OpenSSL_fptr_EVP_MD_CTX_create,
                  "Unable to find symbol EVP_MD_CTX_create, error is [%1]"))
            return false;
    }

    if (!need("EVP_sha512", G::g_OpenSSL_fptr_EVP_sha512, "Unable to find symbol EVP_sha512, error is [%1]"))
        return false;
    if (!need("EVP_DigestUpdate", G::g_OpenSSL_fptr_EVP_DigestUpdate,
              "Unable to find symbol EVP_DigestUpdate, error is [%1]"))
        return false;

    // Verification pair: digest-verify, else the older digest and verify calls.
    const char* finalName = "EVP_DigestVerifyFinal";
    bool finalFound = false;
    if (lookUp(h, "EVP_DigestVerifyInit", G::g_OpenSSL_fptr_EVP_DigestVerifyInit, &err)) {
        finalFound = lookUp(h, "EVP_DigestVerifyFinal", G::g_OpenSSL_fptr_EVP_DigestVerifyFinal, &err);
    } else {
        KAV_LOG_INFO(QStringLiteral("Unable to find symbol EVP_DigestVerifyInit, [%1]").arg(err));
        KAV_LOG_INFO(QStringLiteral("Look for EVP_DigestInit_ex"));
        if (!need("EVP_DigestInit_ex", G::g_OpenSSL_fptr_EVP_DigestInit,
                  "Unable to find symbol EVP_DigestInit_ex, error is [%1]"))
            return false;
        finalName = "EVP_VerifyFinal";
        finalFound = lookUp(h, "EVP_VerifyFinal", G::g_OpenSSL_fptr_EVP_VerifyFinal, &err);
    }
    if (!finalFound) {
        KAV_LOG_ERROR(QStringLiteral("Unable to find symbol %1, error is [%2]").arg(QLatin1String(finalName), err));
        return false;
    }

    // Cipher context: the older initialiser (own storage), else reset plus
    // the allocating constructor when there is one.
    if (!lookUp(h, "EVP_CIPHER_CTX_init", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_init, &err)) {
        const QString initErr = err;
        KAV_LOG_INFO(QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, [%1]").arg(initErr));
        KAV_LOG_INFO(QStringLiteral("Look for EVP_CIPHER_CTX_reset"));
        const bool reset = lookUp(h, "EVP_CIPHER_CTX_reset", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_init, &err);
        if (!lookUp(h, "EVP_CIPHER_CTX_new", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_new))
            KAV_LOG_INFO(QStringLiteral("Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"));
        if (!reset) {
            KAV_LOG_ERROR(QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, error is [%1]").arg(err));
            return false;
        }
    }

    if (!need("EVP_EncryptInit_ex", G::g_OpenSSL_fptr_EVP_EncryptInit_ex,
              "Unable to find symbol EVP_EncryptInit_ex, error is [%1]"))
        return false;
    if (!need("EVP_DecryptInit_ex", G::g_OpenSSL_fptr_EVP_DecryptInit_ex,
              "Unable to find symbol EVP_DecryptInit_ex, error is [%1]"))
        return false;
    if (!need("EVP_aes_256_cbc", G::g_OpenSSL_fptr_EVP_aes_256_cbc,
              "Unable to find symbol EVP_aes_256_cbc, error is [%1]"))
        return false;
    if (!need("EVP_aes_128_cbc", G::g_OpenSSL_fptr_EVP_aes_128_cbc,
              "Unable to find symbol EVP_aes_128_cbc, error is [%1]"))
        return false;
    if (!need("EVP_EncryptUpdate", G::g_OpenSSL_fptr_EVP_EncryptUpdate,
              "Unable to find symbol EVP_EncryptUpdate, error is [%1]"))
        return false;
    if (!need("EVP_DecryptUpdate", G::g_OpenSSL_fptr_EVP_DecryptUpdate,
              "Unable to find symbol EVP_DecryptUpdate, error is [%1]"))
        return false;

    // Release functions and the padding switch: used when present.
    lookUp(h, "RSA_free", G::g_OpenSSL_fptr_RSA_free);
    lookUp(h, "EVP_PKEY_free", G::g_OpenSSL_fptr_EVP_PKEY_free);
    if (!(mdCreateName && lookUp(h, "EVP_MD_CTX_destroy", G::g_OpenSSL_fptr_EVP_MD_CTX_destroy)))
        lookUp(h, "EVP_MD_CTX_free", G::g_OpenSSL_fptr_EVP_MD_CTX_destroy);
    if (G::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
        lookUp(h, "EVP_CIPHER_CTX_free", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_free);
    // Releases what a context in our own storage holds; newer libraries do
    // that in their reset call.
    if (!lookUp(h, "EVP_CIPHER_CTX_cleanup", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup))
        lookUp(h, "EVP_CIPHER_CTX_reset", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup);
    lookUp(h, "EVP_CIPHER_CTX_set_padding", G::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding);
    return true;
}

// One cipher context for the life of one block operation.
class CipherContext
{
public:
    CipherContext()
    {
        if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
            m_ctx = CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new();
        else
            m_ctx = reinterpret_cast<evp_cipher_ctx_st*>(m_own.bytes);
    }
    ~CipherContext()
    {
        if (!m_ctx)
            return;
        if (m_ctx != reinterpret_cast<evp_cipher_ctx_st*>(m_own.bytes)) {
            if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
                CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free(m_ctx);
        } else {
            // Older libraries keep key material behind the context.
            if (m_prepared && CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup)
                CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup(m_ctx);
            CGlobal::wipeMemory(m_own.bytes, sizeof m_own.bytes);
        }
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    evp_cipher_ctx_st* get()
    {
        m_prepared = true;
        return m_ctx;
    }

private:
    OwnCipherContext m_own {};
    evp_cipher_ctx_st* m_ctx = nullptr;
    bool m_prepared = false;
};

bool cipherInit(unsigned char* key, evp_cipher_ctx_st* ctx, bool encrypt, bool aes256)
{
    if (!CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init) {
        KAV_LOG_ERROR(QStringLiteral("OpenSSL EVP_CIPHER_CTX_init call failed"));
        return false;
    }
    auto init = encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex : CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex;
    if (!init) {
        KAV_LOG_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                              : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return false;
    }
    auto cipher = aes256 ? CGlobal::g_OpenSSL_fptr_EVP_aes_256_cbc : CGlobal::g_OpenSSL_fptr_EVP_aes_128_cbc;
    if (!cipher) {
        KAV_LOG_ERROR(aes256 ? QStringLiteral("OpenSSL EVP_aes_256_cbc call failed")
                             : QStringLiteral("OpenSSL EVP_aes_128_cbc call failed"));
        return false;
    }
    if (!ctx || !key)
        return false;
    CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_init(ctx);
    return init(ctx, cipher(), nullptr, key, kZeroIv) == 1;
}

char* transform(evp_cipher_ctx_st* ctx, unsigned char* data, int* length, bool encrypt)
{
    auto init = encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptInit_ex : CGlobal::g_OpenSSL_fptr_EVP_DecryptInit_ex;
    auto update = encrypt ? CGlobal::g_OpenSSL_fptr_EVP_EncryptUpdate : CGlobal::g_OpenSSL_fptr_EVP_DecryptUpdate;
    if (!init) {
        KAV_LOG_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                              : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return nullptr;
    }
    if (!update) {
        KAV_LOG_ERROR(encrypt ? QStringLiteral("OpenSSL EVP_EncryptUpdate call failed")
                              : QStringLiteral("OpenSSL EVP_DecryptUpdate call failed"));
        return nullptr;
    }
    if (!ctx || !length || *length < 0 || *length % kBlock != 0 || (*length > 0 && !data))
        return nullptr;
    const int n = *length;
    // Without the padding switch a decrypting library holds the last block
    // back; one extra block of input releases it (CBC: each plain block
    // depends only on its own cipher block and the one before).
    const bool extraBlock = !encrypt && !CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding && n > 0;
    const int inLength = extraBlock ? n + kBlock : n;
    // Room for a whole extra block beyond the input, as the library asks.
    char* out = new (std::nothrow) char[static_cast<std::size_t>(inLength) + 2 * kBlock];
    if (!out)
        return nullptr;
    const std::size_t outSize = static_cast<std::size_t>(inLength) + 2 * kBlock;
    std::memset(out, 0, outSize);
    auto fail = [&]() -> char* {
        CGlobal::wipeMemory(out, outSize);
        delete[] out;
        return nullptr;
    };
    if (init(ctx, nullptr, nullptr, nullptr, nullptr) != 1)
        return fail();
    // The agent pads by itself: the library's padding is never applied.
    if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)
        CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char* in = data;
    unsigned char* padded = nullptr;
    if (extraBlock) {
        padded = new (std::nothrow) unsigned char[static_cast<std::size_t>(inLength)];
        if (!padded)
            return fail();
        std::memcpy(padded, data, static_cast<std::size_t>(n));
        std::memset(padded + n, 0, kBlock);
        in = padded;
    }
    int produced = 0;
    const int rc = update(ctx, reinterpret_cast<unsigned char*>(out), &produced, in, inLength);
    if (padded) {
        CGlobal::wipeMemory(padded, static_cast<std::size_t>(inLength));
        delete[] padded;
    }
    // Every input block must have come out; never hand back bytes the
    // library did not write.
    if (rc != 1 || produced < n)
        return fail();
    *length = n;
    return out;
}

// Key text of at least `chars` characters into chars/2 bytes; short keys are
// refused rather than read past their end.
bool keyBytes(const char* keyHex, long chars, unsigned char* key)
{
    if (!keyHex || static_cast<long>(strnlen(keyHex, static_cast<std::size_t>(chars))) < chars)
        return false;
    for (long i = 0; i < chars / 2; ++i)
        key[i] = static_cast<unsigned char>(CGlobal::charTohexLookup(keyHex[2 * i]) * 16
                                            + CGlobal::charTohexLookup(keyHex[2 * i + 1]));
    return true;
}

void wipeDelete(char*& buf, std::size_t size)
{
    if (!buf)
        return;
    CGlobal::wipeMemory(buf, size);
    delete[] buf;
    buf = nullptr;
}

// The arrays wiped here are fresh conversions, never shared.
void wipeBytes(QByteArray& bytes)
{
    CGlobal::wipeMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

QStringList CGlobal::cryptoLibraryDirectories()
{
    QStringList dirs {QStringLiteral("//usr//lib64"), QStringLiteral("//lib64")};
#ifdef KAV_MULTIARCH_TRIPLET
    // Debian-family hosts keep the library in the multiarch folder.
    const QString triplet = QStringLiteral(KAV_MULTIARCH_TRIPLET);
    if (!triplet.isEmpty()) {
        dirs << QStringLiteral("/usr/lib/") + triplet;
        dirs << QStringLiteral("/lib/") + triplet;
    }
#endif
    return dirs;
}

bool CGlobal::getOpenSSLLibraries(QStringList& names)
{
    const QStringList filters {QStringLiteral("libcrypto.so"), QStringLiteral("libcrypto.so.*")};
    QStringList found;
    for (const QString& dir : cryptoLibraryDirectories())
        found << QDir(CSysRoot::path(dir)).entryList(filters, QDir::Files);
    found.removeDuplicates();
    found.sort(Qt::CaseSensitive);
    if (found.isEmpty())
        return true;
    names = found;
    return false;
}

int CGlobal::setupCryptoLibraryFunctions()
{
    QStringList names;
    if (getOpenSSLLibraries(names)) {
        KAV_LOG_ERROR(QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system"));
        return 1;
    }
    // Highest name first: libcrypto.so.1.1 before libcrypto.so.1.0.2, the bare
    // libcrypto.so last.
    for (int i = names.size() - 1; i >= 0; --i) {
        const QString& name = names.at(i);
        resetPointers();
        dlerror();
        void* handle = dlopen(name.toLocal8Bit().constData(), RTLD_LAZY);
        if (!handle) {
            KAV_LOG_ERROR(QStringLiteral("Failed opening library %1, error is [%2]").arg(name, loaderError()));
            continue;
        }
        if (resolveAll(handle)) {
            g_openSSLHandle = handle;
            KAV_LOG_INFO(QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(name));
            return 0;
        }
        resetPointers();
        if (dlclose(handle) != 0)
            KAV_LOG_ERROR(QStringLiteral("dlclose call failed for library %1, error is : [%2]").arg(name, loaderError()));
    }
    resetPointers();
    g_openSSLHandle = nullptr;
    return 1;
}

bool CGlobal::evp_aes_encrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return cipherInit(key, ctx, true, false);
}

bool CGlobal::evp_aes_decrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return cipherInit(key, ctx, false, false);
}

bool CGlobal::evp_aes_encrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return cipherInit(key, ctx, true, true);
}

bool CGlobal::evp_aes_decrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx)
{
    return cipherInit(key, ctx, false, true);
}

char* CGlobal::evp_aes_encrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* length)
{
    return transform(ctx, data, length, true);
}

char* CGlobal::evp_aes_decrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* length)
{
    return transform(ctx, data, length, false);
}

namespace {

// Runs one whole-block operation: key bytes, a context of its own, set-up and
// transform. `data` holds `length` bytes (whole blocks).
char* runBlocks(const char* keyHex, bool aes256, bool encrypt, unsigned char* data, long length)
{
    if (length > 0x7fffffff - 64)
        return nullptr;
    unsigned char key[32];
    const long keyChars = aes256 ? 64 : 32;
    if (!keyBytes(keyHex, keyChars, key))
        return nullptr;
    CipherContext ctx;
    char* out = nullptr;
    bool ready = false;
    if (aes256)
        ready = encrypt ? CGlobal::evp_aes_encrypt256_init(key, ctx.get()) : CGlobal::evp_aes_decrypt256_init(key, ctx.get());
    else
        ready = encrypt ? CGlobal::evp_aes_encrypt128_init(key, ctx.get()) : CGlobal::evp_aes_decrypt128_init(key, ctx.get());
    CGlobal::wipeMemory(key, sizeof key);
    if (ready) {
        int n = static_cast<int>(length);
        out = encrypt ? CGlobal::evp_aes_encrypt_any_cbc(ctx.get(), data, &n)
                      : CGlobal::evp_aes_decrypt_any_cbc(ctx.get(), data, &n);
        if (out && n != length) {
            char* bad = out;
            wipeDelete(bad, static_cast<std::size_t>(length));
            out = nullptr;
        }
    }
    return out;
}

} // namespace

bool CGlobal::cbcEncrypt(char* plaintext, char* keyHex, char*& out, long& length)
{
    out = nullptr;
    const long n = length;
    if (n < 0 || (n > 0 && !plaintext) || n > 0x7fffff00L) {
        length = 0;
        return false;
    }
    const long p = (n % 16 != 0) ? 16 - (n % 16) : 0;
    const long total = 16 + n + p;
    char* padded = new (std::nothrow) char[static_cast<std::size_t>(total)];
    if (!padded) {
        length = 0;
        return false;
    }
    std::memset(padded, static_cast<int>(p), 16);
    if (n > 0)
        std::memcpy(padded + 16, plaintext, static_cast<std::size_t>(n));
    std::memset(padded + 16 + n, static_cast<int>(p), static_cast<std::size_t>(p));
    char* ct = runBlocks(keyHex, false, true, reinterpret_cast<unsigned char*>(padded), total);
    wipeDelete(padded, static_cast<std::size_t>(total));
    if (!ct) {
        length = 0;
        return false;
    }
    out = ct;
    length = total;
    return true;
}

bool CGlobal::cbcDecrypt(char* ciphertext, char* keyHex, char*& out, long& length)
{
    out = nullptr;
    const long n = length;
    if (n <= 0 || n % 16 != 0 || !ciphertext) {
        length = 0;
        return false;
    }
    char* d = runBlocks(keyHex, false, false, reinterpret_cast<unsigned char*>(ciphertext), n);
    if (!d) {
        length = 0;
        return false;
    }
    const signed char v = static_cast<signed char>(d[n - 1]);
    if (v >= 1 && v <= 16) {
        bool allPad = true;
        for (long i = n - v; i < n; ++i)
            allPad = allPad && d[i] == static_cast<char>(v);
        if (allPad)
            std::memset(d + n - v, 0, static_cast<std::size_t>(v));
    }
    char* plain = new (std::nothrow) char[static_cast<std::size_t>(n)];
    if (!plain) {
        wipeDelete(d, static_cast<std::size_t>(n));
        length = 0;
        return false;
    }
    std::memcpy(plain, d + 16, static_cast<std::size_t>(n - 16));
    std::memset(plain + n - 16, 0, 16);
    wipeDelete(d, static_cast<std::size_t>(n));
    out = plain;
    return true;
}

bool CGlobal::cbcEncrypt256(char* plaintext, char* keyHex, char*& out, long& length)
{
    out = nullptr;
    const long n = length;
    if (!plaintext || n < 0 || n > 0x7fffff00L) {
        length = 0;
        return false;
    }
    const long p = (n % 32 != 0) ? 32 - (n % 32) : 0;
    const long total = n + p;
    char* padded = new (std::nothrow) char[static_cast<std::size_t>(total)];
    if (!padded) {
        length = 0;
        return false;
    }
    if (n > 0)
        std::memcpy(padded, plaintext, static_cast<std::size_t>(n));
    std::memset(padded + n, static_cast<int>(p), static_cast<std::size_t>(p));
    char* ct = runBlocks(keyHex, true, true, reinterpret_cast<unsigned char*>(padded), total);
    wipeDelete(padded, static_cast<std::size_t>(total));
    if (!ct) {
        length = 0;
        return false;
    }
    out = ct;
    length = total;
    return true;
}

namespace {

// removePad false keeps every decrypted byte (binary data of whole blocks).
bool decrypt256(char* ciphertext, char* keyHex, char*& out, long& length, bool removePad)
{
    out = nullptr;
    const long n = length;
    if (!ciphertext || n < 0 || n % 32 != 0) {
        length = 0;
        return false;
    }
    char* d = runBlocks(keyHex, true, false, reinterpret_cast<unsigned char*>(ciphertext), n);
    if (!d) {
        length = 0;
        return false;
    }
    long keep = n;
    if (removePad && n > 0) {
        const signed char v = static_cast<signed char>(d[n - 1]);
        if (v >= 1 && v <= 31)
            keep = n - v;
    }
    char* plain = new (std::nothrow) char[static_cast<std::size_t>(keep > 0 ? keep : 1)];
    if (!plain) {
        wipeDelete(d, static_cast<std::size_t>(n));
        length = 0;
        return false;
    }
    if (keep > 0)
        std::memcpy(plain, d, static_cast<std::size_t>(keep));
    wipeDelete(d, static_cast<std::size_t>(n));
    out = plain;
    length = keep;
    return true;
}

} // namespace

bool CGlobal::cbcDecrypt256(char* ciphertext, char* keyHex, char*& out, long& length)
{
    return decrypt256(ciphertext, keyHex, out, length, true);
}

bool CGlobal::encrypt(QString plaintext, QString& out, QString keyHex)
{
    if (keyHex.isEmpty())
        return true;
    QByteArray plain = plaintext.toLatin1();
    QByteArray key = keyHex.toLatin1();
    char* ct = nullptr;
    long length = plain.size();
    const bool ok = cbcEncrypt(plain.data(), key.data(), ct, length);
    wipeBytes(plain);
    wipeBytes(key);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Data encryption failed"));
        return true;
    }
    KAV_LOG_INFO(QStringLiteral("Data encryption success return buffer size is %1").arg(length));
    char* hex = hexEncode(ct, length);
    delete[] ct;
    if (!hex) {
        KAV_LOG_INFO(QStringLiteral("Memory allocation failed"));
        return true;
    }
    out = QString::fromLatin1(hex, static_cast<int>(length));
    delete[] hex;
    return false;
}

bool CGlobal::encryptAES256(QString data, QString keyHex, QString& out, bool dataIsHex)
{
    QByteArray plain;
    if (dataIsHex) {
        QByteArray hexText = data.toUtf8();
        long n = hexText.size();
        char* bytes = hexDecode(hexText.data(), n);
        if (!bytes) {
            KAV_LOG_INFO(QStringLiteral("Encryption failed"));
            return false;
        }
        plain = QByteArray(bytes, static_cast<int>(n));
        wipeDelete(bytes, static_cast<std::size_t>(n));
        wipeBytes(hexText);
    } else {
        plain = data.toUtf8();
    }
    QByteArray key = keyHex.toUtf8();
    char* ct = nullptr;
    long length = plain.size();
    const bool ok = cbcEncrypt256(plain.data(), key.data(), ct, length);
    wipeBytes(plain);
    wipeBytes(key);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Encryption failed"));
        return false;
    }
    char* hex = hexEncode(ct, length);
    delete[] ct;
    if (!hex) {
        KAV_LOG_ERROR(QStringLiteral("Failure while hex encoding the data"));
        return false;
    }
    out = QString::fromLatin1(hex, static_cast<int>(length));
    delete[] hex;
    return true;
}

bool CGlobal::decryptAES256(QString hexCiphertext, QString keyHex, QString& out, bool outAsHex)
{
    QByteArray hexText = hexCiphertext.toUtf8();
    long n = hexText.size();
    char* ct = hexDecode(hexText.data(), n);
    if (!ct) {
        KAV_LOG_ERROR(QStringLiteral("Failure while hex decoding the data"));
        return false;
    }
    QByteArray key = keyHex.toUtf8();
    char* plain = nullptr;
    long length = n;
    // Hex output serves binary data (stored keys) that fills whole blocks:
    // every byte is kept, whatever the last one is. Text keeps its pad rule.
    const bool ok = decrypt256(ct, key.data(), plain, length, !outAsHex);
    delete[] ct;
    wipeBytes(key);
    if (!ok || !plain) {
        KAV_LOG_INFO(QStringLiteral("Decryption failed."));
        return false;
    }
    const std::size_t plainSize = static_cast<std::size_t>(length > 0 ? length : 1);
    if (outAsHex) {
        long hexLength = length;
        char* hex = hexEncode(plain, hexLength);
        wipeDelete(plain, plainSize);
        if (!hex) {
            KAV_LOG_INFO(QStringLiteral("Encoding data failed"));
            return false;
        }
        out = QString::fromLatin1(hex, static_cast<int>(hexLength));
        wipeDelete(hex, static_cast<std::size_t>(hexLength));
        return true;
    }
    const std::size_t textLength = strnlen(plain, static_cast<std::size_t>(length));
    out = QString::fromUtf8(plain, static_cast<int>(textLength));
    wipeDelete(plain, plainSize);
    return true;
}
