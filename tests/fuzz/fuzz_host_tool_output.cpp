// Any tool answer goes through every reader of host tool output without harm.
#include <cstdint>

#include <QByteArray>
#include <QStringList>

#include "hostparse.h"

// Hands one input to the KavHostParse readers in turn and ignores their answers, so the run fails
// only if a reader crashes or a sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray in(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString text;
    quint64 bytes = 0;
    int s = 0, o = 0;
    (void)KavHostParse::hasGen10Controller(in);
    (void)KavHostParse::productGeneration(in, text);
    (void)KavHostParse::osVersion(in, text);
    (void)KavHostParse::uptimeSeconds(in);
    (void)KavHostParse::dfAvailableBytes(in, bytes);
    (void)KavHostParse::psListHasName(in, QStringLiteral("dak_service_x64"));
    KavHostParse::countKavInstances(in, s, o);
    QStringList devices;
    // This reader takes lines, so the text is split first; an empty input still gives one empty
    // line.
    KavHostParse::cdromDriveNames(QString::fromUtf8(in).split(QLatin1Char('\n')), devices);
    return 0;
}
