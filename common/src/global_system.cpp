// System facts read from host tools. Every tool runs with an argument list and
// its answer is read through a pipe; the filtering the shell pipelines did
// (grep, sed, awk) is done by the readers in hostparse.cpp.
#include "global.h"

#include "constants.h"
#include "hostparse.h"

void CGlobal::isRyn10orHigher()
{
    g_isRyn10orHigher = false;
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("lspci"), QStringList() << QStringLiteral("-p"), out,
                    KavConst::HostToolTimeoutMs))
        return;
    if (KavHostParse::hasGen10Controller(out))
        g_isRyn10orHigher = true;
}

bool CGlobal::getSystemGeneration(QString& generation)
{
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("dmidecode"),
                    QStringList() << QStringLiteral("-t") << QStringLiteral("1"), out, 300000))
        return true;
    return !KavHostParse::productGeneration(out, generation);
}

bool CGlobal::getOSDetails(QString& name, QString& version)
{
    name = QString::fromLatin1(KavConst::OSName);
    QByteArray out;
    if (!runProcess(QString(), QStringLiteral("vmware"), QStringList() << QStringLiteral("-v"), out,
                    KavConst::HostToolTimeoutMs))
        return false;
    return KavHostParse::osVersion(out, version);
}

bool CGlobal::getLastBootTime(QDateTime& bootTime)
{
    const QStringList args = QStringList() << QStringLiteral("system") << QStringLiteral("stats")
                                           << QStringLiteral("uptime") << QStringLiteral("get");
    const QString shown = QStringLiteral("esxcli ") + args.join(QLatin1Char(' '));
    KAV_LOG_INFO(QStringLiteral("Executing the command %1").arg(shown));
    QByteArray out, err;
    int exitCode = -1;
    if (!runProcess(QString(), QStringLiteral("esxcli"), args, out, err, exitCode,
                    KavConst::HostToolTimeoutMs)
        || exitCode != 0) {
        KAV_LOG_ERROR(QStringLiteral("system call failed to execute %1 command").arg(shown));
        return false;
    }
    const qint64 seconds = KavHostParse::uptimeSeconds(out);
    if (seconds <= 0) {
        KAV_LOG_ERROR(QStringLiteral("The uptime reported by %1 is not usable").arg(shown));
        return false;
    }
    // To the nearest second: two reads of one boot give the same instant,
    // whatever time passes between them.
    const qint64 uptimeMs = KavHostParse::uptimeMicroseconds(out) / 1000;
    const qint64 bootMs = QDateTime::currentMSecsSinceEpoch() - uptimeMs;
    bootTime = QDateTime::fromMSecsSinceEpoch((bootMs + 500) / 1000 * 1000);
    return true;
}

bool CGlobal::getFreeDiskSpace(const QString& path, quint64& bytes)
{
    QByteArray out, err;
    int exitCode = -1;
    if (!runProcess(QString(), QStringLiteral("df"), QStringList() << QStringLiteral("-P") << path, out,
                    err, exitCode, 30000)
        || exitCode != 0)
        return false;
    quint64 value = 0;
    if (!KavHostParse::dfAvailableBytes(out, value))
        return false;
    bytes = value;
    KAV_LOG_INFO(QStringLiteral("space available in bytes  is %1").arg(bytes));
    return true;
}
