#pragma once
// The key store over the run-time crypto library: secrets as lower-case hex
// text, random bytes from "/dev/urandom". Secrets live only in this object's
// memory and are wiped when it goes or when they are replaced.
#include "cryptointerface.h"

class CCryptoInterfaceLinux : public CCryptoInterface
{
public:
    CCryptoInterfaceLinux();
    explicit CCryptoInterfaceLinux(int keySize);
    ~CCryptoInterfaceLinux() override;
    CCryptoInterfaceLinux(const CCryptoInterfaceLinux&) = delete;
    CCryptoInterfaceLinux& operator=(const CCryptoInterfaceLinux&) = delete;

    int generateKey(cryptokeytypes kind) override;
    int destroyKey() override;
    int exportKey(cryptokeytypes kind, QString& out, bool protect) override;
    int importKey(cryptokeytypes kind, QString in, bool isProtected) override;
    int encrypt(QString plain, QString& cipher) override;
    int decrypt(QString cipher, QString& plain) override;

private:
    QString passPhrase;
    QString dataKey;
    int keySize;
};
