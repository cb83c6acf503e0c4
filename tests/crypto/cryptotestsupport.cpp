/*
 * Gives the crypto tests the host's real library, a way to run the openssl tool, and whole-file
 * reads and writes. Failures come back as false or an empty array, so the calling test decides how
 * to report them.
 */
#include "cryptotestsupport.h"

#include <QFile>
#include <QProcess>

#include <cstdlib>

#include "global.h"

namespace cryptotest {

bool loadRealLibrary()
{
    if (CGlobal::g_openSSLHandle)
        return true;
    const char* old = std::getenv("KAV_SYSROOT");
    // Copied because the pointer from getenv may no longer be valid once the variable is unset.
    const QByteArray saved = old ? QByteArray(old) : QByteArray();
    unsetenv("KAV_SYSROOT");
    const int rc = CGlobal::setupCryptoLibraryFunctions();
    if (old)
        setenv("KAV_SYSROOT", saved.constData(), 1);
    return rc == 0;
}

bool openssl(const QStringList& args, QByteArray* out, const QByteArray& input, QString* err)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        p.write(input);
    // End of input: without it a tool that reads stdin to the end would wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

} // namespace cryptotest
