// CCryptoInterfaceLinux: the key store. The cipher work is done by the AES
// helpers of the core services; this class chooses the function and the key.
#include "cryptointerfacelinux.h"

#include "global.h"
#include "logger.h"
#include "sysroot.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#define KEYSTORE_LOG_ERROR(msg)                                                                       \
    do {                                                                                              \
        if (CGlobal::gp_logger)                                                                       \
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, CLogger::ERROR,                      \
                                        QByteArray("src/cryptointerfacelinux.cpp"), __LINE__, (msg), \
                                        0, 3);                                                        \
    } while (0)

namespace {

// Key bytes the AES-256 helpers take from a key text.
constexpr int kAes256KeyChars = 64;

// Overwrites a secret we alone hold, then empties it. A text still shared
// with a caller's copy belongs to that copy as well and is only released.
void wipeSecret(QString& secret)
{
    if (!secret.isEmpty() && secret.isDetached())
        CGlobal::wipeMemory(secret.data(), static_cast<std::size_t>(secret.size()) * sizeof(QChar));
    secret.clear();
}

void replaceSecret(QString& secret, const QString& value)
{
    wipeSecret(secret);
    secret = value;
}

// Non-empty text of whole bytes in hexadecimal: the only form a stored key
// may take (the decoder would read anything else as zero bytes).
bool isHexText(const QString& text)
{
    if (text.isEmpty() || text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// Fills buf with exactly size bytes from the device; false on a short read.
bool readFully(int fd, unsigned char* buf, int size)
{
    int got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd, buf + got, static_cast<std::size_t>(size - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<int>(r);
    }
    return size > 0;
}

} // namespace

CCryptoInterfaceLinux::CCryptoInterfaceLinux()
    : CCryptoInterfaceLinux(32)
{
}

CCryptoInterfaceLinux::CCryptoInterfaceLinux(int size)
    : keySize(size)
{
}

CCryptoInterfaceLinux::~CCryptoInterfaceLinux()
{
    wipeSecret(passPhrase);
    wipeSecret(dataKey);
}

int CCryptoInterfaceLinux::generateKey(cryptokeytypes kind)
{
    if (kind != AES_KEY && kind != PASS_PHRASE) {
        KEYSTORE_LOG_ERROR(
            QStringLiteral("Key generation of an unknown type [%1] is requested").arg(static_cast<int>(kind)));
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    const QByteArray device = CSysRoot::path(QStringLiteral("/dev/urandom")).toLocal8Bit();
    const int fd = ::open(device.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KEYSTORE_LOG_ERROR(QStringLiteral("Unable to open /dev/urandom to generate the key"));
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    const std::size_t size = keySize > 0 ? static_cast<std::size_t>(keySize) : 1;
    unsigned char* bytes = new (std::nothrow) unsigned char[size];
    if (!bytes || !readFully(fd, bytes, keySize)) {
        if (bytes) {
            CGlobal::wipeMemory(bytes, size);
            delete[] bytes;
        }
        KEYSTORE_LOG_ERROR(QStringLiteral("Unable to read /dev/urandom"));
        ::close(fd);
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    long length = keySize;
    char* hex = CGlobal::hexEncode(reinterpret_cast<char*>(bytes), length);
    CGlobal::wipeMemory(bytes, size);
    delete[] bytes;
    ::close(fd);
    if (!hex) {
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    replaceSecret(kind == PASS_PHRASE ? passPhrase : dataKey, QString::fromLatin1(hex, static_cast<int>(length)));
    CGlobal::wipeMemory(hex, static_cast<std::size_t>(length));
    delete[] hex;
    return 0;
}

int CCryptoInterfaceLinux::destroyKey()
{
    return 0;
}

int CCryptoInterfaceLinux::exportKey(cryptokeytypes kind, QString& out, bool protect)
{
    if (kind == PASS_PHRASE) {
        out = passPhrase;
        return 0;
    }
    if (kind != AES_KEY) {
        KEYSTORE_LOG_ERROR(
            QStringLiteral("Export operation of an unknown type [%1] is requested").arg(static_cast<int>(kind)));
        return 1;
    }
    if (!protect) {
        out = dataKey;
        return 0;
    }
    QString protectedKey;
    if (!isHexText(dataKey) || passPhrase.size() < kAes256KeyChars
        || !CGlobal::encryptAES256(dataKey, passPhrase, protectedKey, true)) {
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to encrypt the session key"));
        return 1;
    }
    out = protectedKey;
    return 0;
}

int CCryptoInterfaceLinux::importKey(cryptokeytypes kind, QString in, bool isProtected)
{
    if (kind == PASS_PHRASE) {
        replaceSecret(passPhrase, in);
        return 0;
    }
    if (kind != AES_KEY) {
        KEYSTORE_LOG_ERROR(
            QStringLiteral("Import operation of an unknown type [%1] is requested").arg(static_cast<int>(kind)));
        return 1;
    }
    if (!isProtected) {
        replaceSecret(dataKey, in);
        return 0;
    }
    // Hex output keeps every decrypted byte: the protected form of whole
    // blocks carries no padding to strip.
    QString restored;
    if (!isHexText(in) || passPhrase.size() < kAes256KeyChars
        || !CGlobal::decryptAES256(in, passPhrase, restored, true)) {
        KEYSTORE_LOG_ERROR(QStringLiteral("Failed to decrypt the session key"));
        return 1;
    }
    replaceSecret(dataKey, restored);
    wipeSecret(restored);
    return 0;
}

int CCryptoInterfaceLinux::encrypt(QString plain, QString& cipher)
{
    QString result;
    switch (keySize) {
    case 16:
        // Reports success as false.
        if (CGlobal::encrypt(plain, result, dataKey))
            return 1;
        break;
    case 32:
        if (!CGlobal::encryptAES256(plain, dataKey, result, false))
            return 1;
        break;
    default:
        KEYSTORE_LOG_ERROR(QStringLiteral("Key Size [%1] is not supported").arg(keySize));
        return 1;
    }
    cipher = result;
    return 0;
}

int CCryptoInterfaceLinux::decrypt(QString cipher, QString& plain)
{
    QString result;
    if (!CGlobal::decryptAES256(cipher, dataKey, result, false))
        return 1;
    plain = result;
    return 0;
}
