#pragma once
// Shared set-up of the verification suites: a seam root with the host's crypto
// library, a log capture, the agent's working folder and the list folder, and
// the current directory put back after each test.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <memory>

#include "bundlesigner.h"
#include "global.h"
#include "testsupport.h"

namespace sectest {

inline QByteArray readFile(const QString& path)
{
    return kavtest::readFile(path);
}

inline QByteArray resource(const QString& name)
{
    QFile f(QStringLiteral(":/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline bool openssl(const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000))
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class VerifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        before = QDir::currentPath();
        ASSERT_TRUE(kavtest::mirrorCryptoLibrary(root));
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/opt/kav"), 0755));
        CGlobal::g_tmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
        log = std::make_unique<kavtest::LogCapture>(root.path(QStringLiteral("/log/kav.log")));
    }
    void TearDown() override
    {
        QDir::setCurrent(before);
        CGlobal::g_tmpDir.setPath(QStringLiteral("."));
        log.reset();
    }

    // A fresh directory under the agent's working folder.
    QString folder(const QString& name) const
    {
        const QString d = root.path(QStringLiteral("/var/tmp/kav/") + name);
        QDir().mkpath(d);
        return d;
    }

    // The log holds the message (long messages are cut into lines).
    bool logged(const QString& message) const
    {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return QString(log->text()).remove(space).contains(QString(message).remove(space));
    }

    // An RSA key the program does not carry: private key path; its public
    // halves in SubjectPublicKeyInfo (".pem") and PKCS#1 (".rsa", CRLF) form.
    QString foreignKey()
    {
        const QString key = root.path(QStringLiteral("/foreign.key"));
        if (QFile::exists(key))
            return key;
        EXPECT_TRUE(openssl({QStringLiteral("genrsa"), QStringLiteral("-out"), key, QStringLiteral("2048")}));
        QByteArray spki, pkcs1;
        EXPECT_TRUE(openssl({QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-pubout")}, &spki));
        EXPECT_TRUE(openssl({QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-RSAPublicKey_out")}, &pkcs1));
        writeFile(key + QStringLiteral(".pem"), spki);
        writeFile(key + QStringLiteral(".rsa"), pkcs1.replace("\n", "\r\n"));
        return key;
    }

    kavtest::TempRoot root;
    std::unique_ptr<kavtest::LogCapture> log;
    QString before;
};

} // namespace sectest
