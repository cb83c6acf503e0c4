#pragma once
// The key store's interface: makes, holds and hands out the data key and the
// pass phrase that protects it, and encrypts text with the data key. Every
// operation answers 0 on success and 1 on failure.
#include <QString>

class CCryptoInterface
{
public:
    // Fixed underlying type: any other int is a valid value, which the
    // operations refuse.
    enum cryptokeytypes : int
    {
        AES_KEY = 0,
        PASS_PHRASE = 1
    };

    virtual int generateKey(cryptokeytypes kind) = 0;
    virtual int destroyKey() = 0;
    virtual int exportKey(cryptokeytypes kind, QString& out, bool protect) = 0;
    virtual int importKey(cryptokeytypes kind, QString in, bool isProtected) = 0;
    virtual int encrypt(QString plain, QString& cipher) = 0;
    virtual int decrypt(QString cipher, QString& plain) = 0;
    // Owners may delete an implementation through the interface.
    virtual ~CCryptoInterface() = default;
};
