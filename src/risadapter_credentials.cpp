// The REST adapter's controller credentials: held scrambled in memory, stored
// between runs as the AES key file (protected by the pass phrase) and the one
// credentials record (pass phrase, user name, encrypted password).
#include "risadapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "cryptointerfacelinux.h"
#include "global.h"
#include "kavkelodetails.h"
#include "logger.h"
#include "redfishlib.h"

namespace {

const int kKeySize = 32;

void wipe(QString& secret)
{
    CGlobal::wipeMemory(secret.data(), static_cast<std::size_t>(secret.size()) * sizeof(QChar));
    secret.clear();
}

// Writes the text to a new file beside `target` (0600, whole, flushed) and
// gives its path; empty on failure, with nothing left behind.
QString writeTemporaryKeyFile(const QString& target, const QString& text)
{
    const QString path = target + QStringLiteral(".new");
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString();
    QByteArray bytes = text.toUtf8();
    bool ok = true;
    for (qint64 done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    CGlobal::wipeMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (!ok) {
        ::unlink(native.constData());
        return QString();
    }
    return path;
}

} // namespace

QString CRISAdapter::scramble(const QString& text)
{
    if (text.isEmpty())
        return QString();
    QByteArray plain = text.toUtf8();
    char* scrambled = CGlobal::encodeCredentialData(plain.constData());
    CGlobal::wipeMemory(plain.data(), static_cast<std::size_t>(plain.size()));
    if (!scrambled)
        return QString();
    const QString out = QString::fromLatin1(scrambled);
    std::free(scrambled);
    return out;
}

QString CRISAdapter::unscramble(const QString& scrambled)
{
    if (scrambled.isEmpty())
        return QString();
    const QByteArray text = scrambled.toLatin1();
    char* plain = CGlobal::decodeCredentialData(text.constData());
    if (!plain)
        return QString();
    const std::size_t length = std::strlen(plain);
    const QString out = QString::fromUtf8(plain, static_cast<int>(length));
    CGlobal::wipeMemory(plain, length);
    std::free(plain);
    return out;
}

void CRISAdapter::setKeloCredentials(const QString& user, const QString& password)
{
    QString heldUser;
    QString heldPassword;
    getKeloCredentials(heldUser, heldPassword);
    const bool changed = heldUser != user || heldPassword != password;
    wipe(heldPassword);
    m_kelousername = scramble(user);
    m_kelopassword = scramble(password);
    if (m_redfishlib && !changed) {
        m_redfishlib->setKeloCredentials(user, password);
    } else {
        // A client's session belongs to the pair it logged in with: a new
        // pair gets a new client (the old one logs out), so it is used at
        // once and no session of the old pair is left behind.
        dropRedfishLib();
        m_redfishlib.reset(new CRedfishLib(user, password, m_isryn10));
    }
    m_redfishlibready = true;
}

void CRISAdapter::getKeloCredentials(QString& user, QString& password) const
{
    user = unscramble(m_kelousername);
    password = unscramble(m_kelopassword);
}

bool CRISAdapter::keloLoginAccepted()
{
    // A controller that serves records without a session answers reads
    // whatever pair was offered: only a session shows the pair was accepted.
    if (m_kelousername.isEmpty() || !m_redfishlibready || !m_redfishlib)
        return false;
    return m_redfishlib->client().hasSession();
}

HSharedPtr CRISAdapter::findCredentialsRecord()
{
    bool ok = false;
    return CHIntent::findOne(QLatin1String(KavConst::KELO_DETAILS_CLASS), ok, QStringLiteral("keloname"),
                             QLatin1String(KavConst::KELO_DETAILS_KEY));
}

std::unique_ptr<CCryptoInterface> CRISAdapter::initializeKeys(QString& protectedKey)
{
    std::unique_ptr<CCryptoInterface> keys(new CCryptoInterfaceLinux(kKeySize));
    KAV_LOG_DEBUG(QStringLiteral("Generate pass phrase using generateKey"));
    if (keys->generateKey(CCryptoInterface::PASS_PHRASE) != 0)
        return nullptr;
    KAV_LOG_DEBUG(QStringLiteral("Generate AES key"));
    if (keys->generateKey(CCryptoInterface::AES_KEY) != 0)
        return nullptr;
    KAV_LOG_DEBUG(QStringLiteral("Export the AES key using passphrase"));
    if (keys->exportKey(CCryptoInterface::AES_KEY, protectedKey, true) != 0)
        return nullptr;
    return keys;
}

RetCode CRISAdapter::saveWithNewKeys(const QString& user, const QString& password)
{
    // Nothing stored changes until the new record is written: the key file
    // comes in under a temporary name and replaces the old one only after
    // the record update that carries its pass phrase succeeded.
    QString protectedKey;
    std::unique_ptr<CCryptoInterface> keys = initializeKeys(protectedKey);
    if (!keys)
        return RC_Failure;
    KAV_LOG_DEBUG(QStringLiteral("Store AES key in file"));
    const QString temporary = writeTemporaryKeyFile(m_keyfile, protectedKey);
    wipe(protectedKey);
    if (temporary.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Failed to write AES key to file"));
        return RC_Failure;
    }
    const QByteArray temporaryNative = QFile::encodeName(temporary);
    QString passphrase;
    QString cipher;
    KAV_LOG_DEBUG(QStringLiteral("Export the passphrase"));
    if (keys->exportKey(CCryptoInterface::PASS_PHRASE, passphrase, false) != 0
        || keys->encrypt(password, cipher) != 0) {
        ::unlink(temporaryNative.constData());
        wipe(passphrase);
        return RC_Failure;
    }
    // The record as it was, to put back should the key file not take its place.
    HSharedPtr before = findCredentialsRecord();
    KAV_LOG_DEBUG(QStringLiteral("Store passphrase in DB"));
    KAV_LOG_DEBUG(QStringLiteral("Store provider type %1 in DB").arg(0));
    const RetCode written = updateKeloCredentialsToDB(passphrase, user, cipher, 0);
    wipe(passphrase);
    if (written != RC_NoError) {
        ::unlink(temporaryNative.constData());
        KAV_LOG_ERROR(QStringLiteral("Failed to update Kelo credentials to DB"));
        return written;
    }
    if (::rename(temporaryNative.constData(), QFile::encodeName(m_keyfile).constData()) != 0) {
        ::unlink(temporaryNative.constData());
        KAV_LOG_ERROR(QStringLiteral("Failed to write AES key to file"));
        if (before) {
            before->update(true);
        } else if (HSharedPtr added = findCredentialsRecord()) {
            added->remove();
        }
        return RC_Failure;
    }
    m_crypto = std::move(keys);
    return RC_NoError;
}

RetCode CRISAdapter::saveKeloCredentials(const QString& user, const QString& password)
{
    bool reuse = false;
    if (QFileInfo::exists(m_keyfile) && !m_crypto)
        reuse = loadKeysAndCredentials(false) == RC_NoError && m_crypto;
    RetCode rc;
    if (reuse) {
        QString cipher;
        rc = m_crypto->encrypt(password, cipher) == 0 ? RC_NoError : RC_Failure;
        if (rc == RC_NoError) {
            rc = updateKeloCredentialsToDB(QString(), user, cipher, 0);
            if (rc != RC_NoError)
                KAV_LOG_ERROR(QStringLiteral("Failed to update Kelo credentials to DB"));
        }
    } else {
        rc = saveWithNewKeys(user, password);
    }
    if (rc != RC_NoError)
        return rc;
    setKeloCredentials(user, password);
    return RC_NoError;
}

RetCode CRISAdapter::loadKeysAndCredentials(bool setCredentials)
{
    m_crypto.reset();
    HSharedPtr record = findCredentialsRecord();
    if (!record)
        return RC_Failure;
    std::unique_ptr<CCryptoInterface> keys(new CCryptoInterfaceLinux(kKeySize));
    bool ok = false;
    QString passphrase = record->gs(QStringLiteral("passphrase"), ok);
    const int imported = keys->importKey(CCryptoInterface::PASS_PHRASE, passphrase, false);
    wipe(passphrase);
    if (imported != 0)
        return static_cast<RetCode>(imported);
    QString protectedKey;
    if (!CGlobal::readFromFile(protectedKey, m_keyfile)) {
        // Keys incomplete: nothing is set in memory.
        m_crypto = std::move(keys);
        return RC_NoError;
    }
    const int keyImported = keys->importKey(CCryptoInterface::AES_KEY, protectedKey.trimmed(), true);
    wipe(protectedKey);
    if (keyImported != 0)
        return static_cast<RetCode>(keyImported);
    m_crypto = std::move(keys);
    if (!setCredentials)
        return RC_NoError;
    const QString user = record->gs(QStringLiteral("username"), ok);
    QString password;
    if (m_crypto->decrypt(record->gs(QStringLiteral("password"), ok), password) != 0) {
        KAV_LOG_ERROR(QStringLiteral("Unable to decrypt kelo credentials"));
        password.clear();
    }
    setKeloCredentials(user, password);
    wipe(password);
    return RC_NoError;
}

RetCode CRISAdapter::readKeloCredentials()
{
    if (QFileInfo::exists(m_keyfile))
        return m_crypto ? RC_Failure : loadKeysAndCredentials(true);
    if (!m_kelousername.isEmpty() || !m_kelopassword.isEmpty()) {
        // The stored pair was removed since it was loaded: forget it, and
        // let the next call make a client without credentials.
        wipe(m_kelousername);
        wipe(m_kelopassword);
        m_crypto.reset();
        dropRedfishLib();
    }
    return RC_NoError;
}

RetCode CRISAdapter::updateKeloCredentialsToDB(const QString& passphrase, const QString& user,
                                               const QString& password, int providerType)
{
    const auto fill = [&](CHIntent& record) {
        if (!passphrase.isEmpty())
            record.amm(QStringLiteral("passphrase"), passphrase);
        if (!user.isEmpty())
            record.amm(QStringLiteral("username"), user);
        if (!password.isEmpty())
            record.amm(QStringLiteral("password"), password);
        if (providerType != 0)
            record.amm(QStringLiteral("providertype"), static_cast<long long>(providerType));
    };
    HSharedPtr record = findCredentialsRecord();
    if (record) {
        KAV_LOG_DEBUG(QStringLiteral("DB contain Kelo credentails, updating the entry"));
        fill(*record);
        return record->update(true) != 0 ? RC_NoError : RC_Failure;
    }
    KAV_LOG_DEBUG(QStringLiteral("DB does not contain Kelo credentails, creating a new entry"));
    CKAVKeloDetails created;
    fill(created);
    return created.save(-1, QString()) != 0 ? RC_NoError : RC_Failure;
}

RetCode CRISAdapter::removeKeloCredentialsFromDB()
{
    HSharedPtr record = findCredentialsRecord();
    if (!record) {
        KAV_LOG_INFO(QStringLiteral("DB does not contain Kelo credentails, doing nothing"));
        return RC_Failure;
    }
    KAV_LOG_INFO(QStringLiteral("DB contain Kelo credentails, removing it"));
    return record->remove() ? RC_NoError : RC_Failure;
}

RetCode CRISAdapter::removeKeloCredentials()
{
    const RetCode rc = removeKeloCredentialsFromDB();
    if (rc == RC_NoError)
        CGlobal::deleteFile(m_keyfile);
    return rc;
}
