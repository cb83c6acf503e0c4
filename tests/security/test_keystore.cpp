// The key store over the host's real crypto library, with the openssl tool as
// the oracle for every cipher text, and random bytes from a device file laid
// under the seam root.
#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

#include "cryptointerfacelinux.h"
#include "cryptotestsupport.h"
#include "testsupport.h"

namespace {

using Kind = CCryptoInterface::cryptokeytypes;
const Kind kBadKind = static_cast<Kind>(2);

const QString kPass = QStringLiteral("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QString kData = QStringLiteral("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

QByteArray oracle(bool aes256, const QString& keyHex, const QByteArray& in)
{
    const QStringList args {QStringLiteral("enc"), aes256 ? QStringLiteral("-aes-256-cbc") : QStringLiteral("-aes-128-cbc"),
                            QStringLiteral("-nopad"), QStringLiteral("-K"), keyHex, QStringLiteral("-iv"),
                            QString(32, QLatin1Char('0'))};
    QByteArray out;
    QString err;
    EXPECT_TRUE(cryptotest::openssl(args, &out, in, &err)) << err.toStdString();
    return out.toHex();
}

bool isLowerHex(const QString& s)
{
    for (const QChar c : s)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

QString secret(CCryptoInterfaceLinux& store, Kind kind)
{
    QString out;
    EXPECT_EQ(store.exportKey(kind, out, false), 0);
    return out;
}

class KeyStore : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(cryptotest::loadRealLibrary()); }

    void SetUp() override { ASSERT_TRUE(root.mkdir(QStringLiteral("/dev"))); }

    // A store holding the fixed secrets, to show that failures leave them.
    std::unique_ptr<CCryptoInterfaceLinux> seeded(int size = 32)
    {
        auto store = std::make_unique<CCryptoInterfaceLinux>(size);
        EXPECT_EQ(store->importKey(CCryptoInterface::PASS_PHRASE, kPass, false), 0);
        EXPECT_EQ(store->importKey(CCryptoInterface::AES_KEY, kData, false), 0);
        return store;
    }

    void expectSeededSecrets(CCryptoInterfaceLinux& store)
    {
        EXPECT_EQ(secret(store, CCryptoInterface::PASS_PHRASE), kPass);
        EXPECT_EQ(secret(store, CCryptoInterface::AES_KEY), kData);
    }

    kavtest::TempRoot root;
    kavtest::LogCapture log {root.path(QStringLiteral("/log/kav_1.log"))};
};

TEST_F(KeyStore, GeneratesFreshLowerHexSecretsOfTheKeySize)
{
    ASSERT_EQ(symlink("/dev/urandom", root.path(QStringLiteral("/dev/urandom")).toLocal8Bit().constData()), 0);
    for (const int size : {32, 16}) {
        CCryptoInterfaceLinux store(size);
        EXPECT_TRUE(secret(store, CCryptoInterface::AES_KEY).isEmpty());
        ASSERT_EQ(store.generateKey(CCryptoInterface::PASS_PHRASE), 0);
        ASSERT_EQ(store.generateKey(CCryptoInterface::AES_KEY), 0);
        const QString pass = secret(store, CCryptoInterface::PASS_PHRASE);
        const QString data = secret(store, CCryptoInterface::AES_KEY);
        EXPECT_EQ(data.size(), 2 * size);
        EXPECT_EQ(pass.size(), 2 * size);
        EXPECT_TRUE(isLowerHex(data) && isLowerHex(pass)) << data.toStdString();
        EXPECT_NE(pass, data);
    }
    CCryptoInterfaceLinux defaultStore;
    ASSERT_EQ(defaultStore.generateKey(CCryptoInterface::AES_KEY), 0);
    EXPECT_EQ(secret(defaultStore, CCryptoInterface::AES_KEY).size(), 64);
}

TEST_F(KeyStore, GenerationReadsTheWholeKeyFromADeviceThatDeliversInPieces)
{
    const QByteArray fifo = root.path(QStringLiteral("/dev/urandom")).toLocal8Bit();
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    QByteArray bytes;
    for (int i = 0; i < 32; ++i)
        bytes.append(static_cast<char>(0xf0 - i));
    std::thread writer([&] {
        const int fd = ::open(fifo.constData(), O_WRONLY);
        for (int i = 0; i < 32; i += 5) {
            EXPECT_GT(::write(fd, bytes.constData() + i, static_cast<size_t>(qMin(5, 32 - i))), 0);
            usleep(20000);
        }
        ::close(fd);
    });
    CCryptoInterfaceLinux store;
    const int rc = store.generateKey(CCryptoInterface::AES_KEY);
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(secret(store, CCryptoInterface::AES_KEY), QString::fromLatin1(bytes.toHex()));
}

TEST_F(KeyStore, GenerationFailuresLeaveTheSecrets)
{
    struct Case
    {
        const char* name;
        bool device;
        QByteArray content;
        Kind kind;
        const char* reason;
    };
    const Case cases[] = {
        {"no device", false, {}, CCryptoInterface::AES_KEY, "Unable to open /dev/urandom to generate the key"},
        {"empty device", true, {}, CCryptoInterface::PASS_PHRASE, "Unable to read /dev/urandom"},
        {"short device", true, QByteArray(31, 'x'), CCryptoInterface::AES_KEY, "Unable to read /dev/urandom"},
        {"unknown kind", true, QByteArray(64, 'x'), kBadKind, "Key generation of an unknown type [2] is requested"},
    };
    const QString device = root.path(QStringLiteral("/dev/urandom"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(device);
        if (c.device) {
            ASSERT_TRUE(cryptotest::writeAll(device, c.content));
        }
        log.clear();
        auto store = seeded();
        EXPECT_EQ(store->generateKey(c.kind), 1);
        EXPECT_TRUE(log.has(QLatin1String(c.reason))) << log.text().toStdString();
        EXPECT_TRUE(log.has(QStringLiteral("Failed to generate key")));
        expectSeededSecrets(*store);
    }
}

TEST_F(KeyStore, CipherTextsMatchTheOracle)
{
    // Protected data key: one 32-byte block under the pass phrase, no padding.
    auto store = seeded();
    QString protectedKey;
    ASSERT_EQ(store->exportKey(CCryptoInterface::AES_KEY, protectedKey, true), 0);
    EXPECT_EQ(protectedKey.size(), 64);
    EXPECT_EQ(protectedKey.toLatin1(), oracle(true, kPass, QByteArray::fromHex(kData.toLatin1())));

    // Text under a 32-byte store: padded to 32 with the pad count.
    QString cipher;
    ASSERT_EQ(store->encrypt(QStringLiteral("abc"), cipher), 0);
    EXPECT_EQ(cipher.toLatin1(), oracle(true, kData, QByteArray("abc") + QByteArray(29, '\x1d')));

    // Text under a 16-byte store: a leading block of the pad count, then the
    // text and its pad, AES-128 under the 32-character key.
    CCryptoInterfaceLinux small(16);
    const QString key16 = kData.left(32);
    ASSERT_EQ(small.importKey(CCryptoInterface::AES_KEY, key16, false), 0);
    ASSERT_EQ(small.encrypt(QStringLiteral("abc"), cipher), 0);
    EXPECT_EQ(cipher.size(), 64);
    EXPECT_EQ(cipher.toLatin1(),
              oracle(false, key16, QByteArray(16, '\x0d') + QByteArray("abc") + QByteArray(13, '\x0d')));
}

TEST_F(KeyStore, ProtectedDataKeyIsRestoredByteForByte)
{
    QList<int> lastBytes;
    for (int b = 0; b <= 31; ++b)
        lastBytes << b;
    lastBytes << 255;
    for (const int last : lastBytes) {
        SCOPED_TRACE(last);
        QByteArray key = QByteArray::fromHex(kPass.toLatin1()).left(31);
        key.append(static_cast<char>(last));
        const QString dataKey = QString::fromLatin1(key.toHex());
        CCryptoInterfaceLinux exporter;
        exporter.importKey(CCryptoInterface::PASS_PHRASE, kData, false);
        exporter.importKey(CCryptoInterface::AES_KEY, dataKey, false);
        QString stored;
        ASSERT_EQ(exporter.exportKey(CCryptoInterface::AES_KEY, stored, true), 0);

        CCryptoInterfaceLinux importer;
        importer.importKey(CCryptoInterface::PASS_PHRASE, kData, false);
        ASSERT_EQ(importer.importKey(CCryptoInterface::AES_KEY, stored, true), 0);
        EXPECT_EQ(secret(importer, CCryptoInterface::AES_KEY), dataKey);
    }
}

TEST_F(KeyStore, WrongPassPhraseRestoresSomeOtherKey)
{
    auto store = seeded();
    QString stored;
    ASSERT_EQ(store->exportKey(CCryptoInterface::AES_KEY, stored, true), 0);
    CCryptoInterfaceLinux other;
    other.importKey(CCryptoInterface::PASS_PHRASE, kData, false);
    EXPECT_EQ(other.importKey(CCryptoInterface::AES_KEY, stored, true), 0);
    const QString restored = secret(other, CCryptoInterface::AES_KEY);
    EXPECT_EQ(restored.size(), 64);
    EXPECT_NE(restored, kData);
}

TEST_F(KeyStore, ProtectedImportAndExportFailuresLeaveTheSecrets)
{
    const struct
    {
        const char* name;
        QString text;
    } badTexts[] = {
        {"three characters", QStringLiteral("abc")},
        {"empty", QString()},
        {"not hexadecimal", QString(64, QLatin1Char('z'))},
        {"24 bytes", kData.left(48)},
    };
    for (const auto& c : badTexts) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto store = seeded();
        EXPECT_EQ(store->importKey(CCryptoInterface::AES_KEY, c.text, true), 1);
        EXPECT_TRUE(log.has(QStringLiteral("Failed to decrypt the session key")));
        expectSeededSecrets(*store);
    }

    // A pass phrase too short for the AES-256 key is refused, not read past.
    for (const QString& pass : {QString(), kPass.left(40)}) {
        SCOPED_TRACE(pass.size());
        log.clear();
        CCryptoInterfaceLinux store;
        store.importKey(CCryptoInterface::PASS_PHRASE, pass, false);
        store.importKey(CCryptoInterface::AES_KEY, kData, false);
        QString out = QStringLiteral("unchanged");
        EXPECT_EQ(store.exportKey(CCryptoInterface::AES_KEY, out, true), 1);
        EXPECT_EQ(out, QStringLiteral("unchanged"));
        EXPECT_TRUE(log.has(QStringLiteral("Failed to encrypt the session key")));
        EXPECT_EQ(store.importKey(CCryptoInterface::AES_KEY, kData, true), 1);
        EXPECT_EQ(secret(store, CCryptoInterface::AES_KEY), kData);
    }

    // Nothing to protect.
    CCryptoInterfaceLinux empty;
    empty.importKey(CCryptoInterface::PASS_PHRASE, kPass, false);
    QString out;
    EXPECT_EQ(empty.exportKey(CCryptoInterface::AES_KEY, out, true), 1);
}

TEST_F(KeyStore, UnknownKindsAreRefused)
{
    auto store = seeded();
    QString out = QStringLiteral("unchanged");
    EXPECT_EQ(store->exportKey(kBadKind, out, false), 1);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_TRUE(log.has(QStringLiteral("Export operation of an unknown type [2] is requested")));
    EXPECT_EQ(store->importKey(kBadKind, kData, false), 1);
    EXPECT_TRUE(log.has(QStringLiteral("Import operation of an unknown type [2] is requested")));
    expectSeededSecrets(*store);
}

TEST_F(KeyStore, EncryptFailuresLeaveTheCipherText)
{
    struct Case
    {
        const char* name;
        int size;
        QString key;
    };
    const Case cases[] = {
        {"size 24", 24, kData},
        {"16-byte store without key", 16, QString()},
        {"16-byte store, short key", 16, kData.left(20)},
        {"32-byte store, short key", 32, kData.left(40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        CCryptoInterfaceLinux store(c.size);
        store.importKey(CCryptoInterface::AES_KEY, c.key, false);
        QString cipher = QStringLiteral("unchanged");
        EXPECT_EQ(store.encrypt(QStringLiteral("abc"), cipher), 1);
        EXPECT_EQ(cipher, QStringLiteral("unchanged"));
        EXPECT_EQ(log.has(QStringLiteral("Key Size [24] is not supported")), c.size == 24);
    }
}

TEST_F(KeyStore, DecryptReversesEncryptAndDestroyKeyKeepsTheKey)
{
    std::unique_ptr<CCryptoInterface> store = seeded();
    QString before;
    ASSERT_EQ(store->encrypt(QStringLiteral("kelo password 1!"), before), 0);
    EXPECT_EQ(store->destroyKey(), 0);
    QString after;
    ASSERT_EQ(store->encrypt(QStringLiteral("kelo password 1!"), after), 0);
    EXPECT_EQ(after, before);
    QString plain;
    ASSERT_EQ(store->decrypt(after, plain), 0);
    EXPECT_EQ(plain, QStringLiteral("kelo password 1!"));

    // A cipher text of no whole block fails and leaves the output alone.
    plain = QStringLiteral("unchanged");
    EXPECT_EQ(store->decrypt(QStringLiteral("abcd"), plain), 1);
    EXPECT_EQ(plain, QStringLiteral("unchanged"));
}

} // namespace
