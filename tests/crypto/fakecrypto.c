/* A stand-in for the host's crypto library that exports a chosen subset of
 * entry points (selected by the FAKE_* macros), for the loader's tests. The
 * functions are never called; each returns a distinct value so that no two
 * are folded into one. */
#define FN(name, id) int name(void) { return id; }

FN(AES_set_decrypt_key, 1)
FN(AES_set_encrypt_key, 2)
#ifndef FAKE_NO_AES_CBC
FN(AES_cbc_encrypt, 3)
#endif
FN(RSA_new, 4)
FN(PEM_read_RSA_PUBKEY, 5)
FN(PEM_read_RSAPublicKey, 6)
FN(EVP_PKEY_new, 7)
FN(EVP_PKEY_assign, 8)
#ifdef FAKE_MD_CTX_CREATE
FN(EVP_MD_CTX_create, 9)
FN(EVP_MD_CTX_destroy, 10)
#endif
#ifdef FAKE_MD_CTX_NEW
FN(EVP_MD_CTX_new, 11)
FN(EVP_MD_CTX_free, 12)
#endif
FN(EVP_sha512, 13)
FN(EVP_DigestUpdate, 14)
#ifdef FAKE_DIGEST_VERIFY
FN(EVP_DigestVerifyInit, 15)
#ifndef FAKE_NO_DIGEST_VERIFY_FINAL
FN(EVP_DigestVerifyFinal, 16)
#endif
#endif
#ifdef FAKE_DIGEST_INIT
FN(EVP_DigestInit_ex, 17)
FN(EVP_VerifyFinal, 18)
#endif
#ifdef FAKE_CIPHER_CTX_INIT
FN(EVP_CIPHER_CTX_init, 19)
FN(EVP_CIPHER_CTX_cleanup, 20)
#endif
#ifdef FAKE_CIPHER_CTX_RESET
FN(EVP_CIPHER_CTX_reset, 21)
#endif
#ifdef FAKE_CIPHER_CTX_NEW
FN(EVP_CIPHER_CTX_new, 22)
FN(EVP_CIPHER_CTX_free, 23)
#endif
FN(EVP_EncryptInit_ex, 24)
FN(EVP_DecryptInit_ex, 25)
FN(EVP_aes_256_cbc, 26)
FN(EVP_aes_128_cbc, 27)
FN(EVP_EncryptUpdate, 28)
FN(EVP_DecryptUpdate, 29)
FN(RSA_free, 30)
FN(EVP_PKEY_free, 31)
FN(EVP_CIPHER_CTX_set_padding, 32)
