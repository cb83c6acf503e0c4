// Any entry name and attributes: an accepted name is a relative path of plain
// steps that cannot leave the extraction folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QString>
#include <QStringList>

#include "zipnames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const unsigned long madeBy = static_cast<unsigned long>(data[0]) << 8;
    const unsigned long attr = (static_cast<unsigned long>(data[1]) << 24) | (static_cast<unsigned long>(data[2]) << 16);
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data + 3), static_cast<int>(size - 3));
    QString rel;
    bool dir = false;
    if (KavZipNames::check(name, madeBy, attr, rel, dir) != KavZipNames::Ok)
        return 0;
    if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || rel.contains(QLatin1Char('\\')) || rel.contains(QChar(0)))
        std::abort();
    for (const QString& step : rel.split(QLatin1Char('/')))
        if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String(".."))
            std::abort();
    return 0;
}
