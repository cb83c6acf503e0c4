// Loads the crypto library the way the agent does and prints, for every
// resolved entry point, the symbol and the file that supplied it. Run as a
// child process so that each scenario starts with a clean loader.
#include "global.h"

#include <QFileInfo>

#include <cstdio>
#include <dlfcn.h>

namespace {

void show(const char* member, const void* fn)
{
    if (!fn) {
        std::printf("%s=-\n", member);
        return;
    }
    Dl_info info {};
    if (dladdr(fn, &info) && info.dli_sname && info.dli_fname)
        std::printf("%s=%s@%s\n", member, info.dli_sname,
                    QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName().toLocal8Bit().constData());
    else
        std::printf("%s=?\n", member);
}

} // namespace

#define SHOW(name) show(#name, reinterpret_cast<const void*>(CGlobal::g_OpenSSL_fptr_##name))

int main()
{
    CGlobal::setAppSettings(QStringLiteral("kav"));
    const int rc = CGlobal::setupCryptoLibraryFunctions();
    std::printf("rc=%d\n", rc);
    std::printf("log=%s\n", CGlobal::g_gLogFilepath.toLocal8Bit().constData());
    std::printf("handle=%s\n", CGlobal::g_openSSLHandle ? "set" : "-");
    SHOW(AES_set_decrypt_key);
    SHOW(AES_set_encrypt_key);
    SHOW(AES_cbc_encrypt);
    SHOW(RSA_new);
    SHOW(PEM_read_RSA_PUBKEY);
    SHOW(PEM_read_RSAPublicKey);
    SHOW(EVP_PKEY_new);
    SHOW(EVP_PKEY_assign);
    SHOW(EVP_MD_CTX_create);
    SHOW(EVP_sha512);
    SHOW(EVP_DigestUpdate);
    SHOW(EVP_DigestVerifyInit);
    SHOW(EVP_DigestVerifyFinal);
    SHOW(EVP_DigestInit);
    SHOW(EVP_VerifyFinal);
    SHOW(EVP_CIPHER_CTX_init);
    SHOW(EVP_CIPHER_CTX_new);
    SHOW(EVP_EncryptInit_ex);
    SHOW(EVP_DecryptInit_ex);
    SHOW(EVP_aes_256_cbc);
    SHOW(EVP_aes_128_cbc);
    SHOW(EVP_EncryptUpdate);
    SHOW(EVP_DecryptUpdate);
    SHOW(RSA_free);
    SHOW(EVP_PKEY_free);
    SHOW(EVP_MD_CTX_destroy);
    SHOW(EVP_CIPHER_CTX_free);
    SHOW(EVP_CIPHER_CTX_cleanup);
    SHOW(EVP_CIPHER_CTX_set_padding);
    std::fflush(stdout);
    CGlobal::cleanUp();
    return 0;
}
