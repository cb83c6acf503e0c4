#include "hostparse.h"

#include <QRegularExpression>

#include "constants.h"

namespace KavHostParse {

namespace {
QList<QByteArray> lines(const QByteArray& text)
{
    return text.split('\n');
}
}

bool hasGen10Controller(const QByteArray& lspciOut)
{
    static const QRegularExpression re(
        QStringLiteral("%1.*%2.*%3.*%4")
            .arg(QLatin1String(KavConst::PciVendorId), QLatin1String(KavConst::PciHostInterfaceDeviceId),
                 QLatin1String(KavConst::PciSubsystemVendorId), QLatin1String(KavConst::PciGen10SubsystemId)));
    for (const QByteArray& line : lines(lspciOut))
        if (re.match(QString::fromUtf8(line)).hasMatch())
            return true;
    return false;
}

bool productGeneration(const QByteArray& dmidecodeOut, QString& generation)
{
    // Up to the first zero byte, as a C string would be read.
    const QString text = QString::fromUtf8(dmidecodeOut.constData(), static_cast<int>(qstrnlen(dmidecodeOut.constData(), static_cast<uint>(dmidecodeOut.size()))));
    static const QRegularExpression product(QString::fromLatin1(KavConst::REGEX_PRODUCT_NAME));
    const QRegularExpressionMatch pm = product.match(text);
    if (!pm.hasMatch())
        return false;
    static const QRegularExpression gen(QString::fromLatin1(KavConst::REGEX_SYSTEM_GENERATION));
    const QRegularExpressionMatch gm = gen.match(pm.captured(1));
    if (!gm.hasMatch())
        return false;
    generation = gm.captured(1);
    return true;
}

bool osVersion(const QByteArray& vmwareOut, QString& version)
{
    const QString text = QString::fromUtf8(vmwareOut.constData(), static_cast<int>(qstrnlen(vmwareOut.constData(), static_cast<uint>(vmwareOut.size()))));
    if (text.isEmpty())
        return false;
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() < 3)
        return false;
    version = parts.at(2);
    return true;
}

qint64 uptimeMicroseconds(const QByteArray& uptimeOut)
{
    bool ok = false;
    const qint64 us = QString::fromUtf8(uptimeOut).simplified().toLongLong(&ok);
    return ok ? us : 0;
}

qint64 uptimeSeconds(const QByteArray& uptimeOut)
{
    return uptimeMicroseconds(uptimeOut) / 1000000;
}

bool dfAvailableBytes(const QByteArray& dfOut, quint64& bytes)
{
    const QList<QByteArray> ls = lines(dfOut);
    if (ls.size() < 2)
        return false;
    const QList<QByteArray> fields = ls.at(1).simplified().split(' ');
    if (fields.size() < 4 || fields.at(3).isEmpty())
        return false;
    bool ok = false;
    const quint64 blocks = fields.at(3).toULongLong(&ok);
    // More blocks than fit in bytes: not a plausible answer.
    bytes = (ok && blocks <= (~quint64(0) / 1024)) ? blocks * 1024 : 0;
    return true;
}

bool psListHasName(const QByteArray& psOut, const QString& name)
{
    const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral("($|\\s)"));
    for (const QByteArray& line : lines(psOut))
        if (re.match(QString::fromUtf8(line).trimmed()).hasMatch())
            return true;
    return false;
}

bool psProgramOfPid(const QByteArray& psOut, qint64 pid, QString& program, bool* ended)
{
    if (ended)
        *ended = false;
    const QString wanted = QString::number(pid);
    for (const QByteArray& raw : lines(psOut)) {
        const QStringList fields = QString::fromUtf8(raw).simplified().split(QLatin1Char(' '));
        if (fields.size() < 4 || fields.at(0) != wanted)
            continue;
        if (fields.contains(QStringLiteral("<defunct>"))) {
            if (ended)
                *ended = true; // not yet reaped
            return false;
        }
        program = fields.at(3).mid(fields.at(3).lastIndexOf(QLatin1Char('/')) + 1);
        return true;
    }
    return false;
}

void countKavInstances(const QByteArray& psOut, int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    const QString program = QString::fromLatin1(KavConst::KavProgramName);
    for (const QByteArray& raw : lines(psOut)) {
        const QString line = QString::fromUtf8(raw).simplified();
        const int at = line.lastIndexOf(program, -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString rest = line.mid(at).trimmed();
        if (rest.contains(QLatin1Char('/'))) {
            const QStringList parts = rest.split(QLatin1Char('/'));
            if (parts.at(0).trimmed() == program && parts.at(1).trimmed() == QLatin1String("svc"))
                ++serviceCount;
        } else if (rest.contains(QLatin1Char('-'))) {
            if (rest.split(QLatin1Char('-')).at(0).trimmed() == program)
                ++onDemandCount;
        }
    }
}

void cdromDriveNames(const QStringList& lines, QStringList& devices)
{
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("drive name:"), Qt::CaseInsensitive))
            continue;
        const QStringList halves = line.split(QLatin1Char(':'));
        devices = halves.value(1).simplified().split(QLatin1Char(' '));
    }
}

} // namespace KavHostParse
