// Any text given to the condition parser gives a normalised condition or the
// empty condition (its message printed), never a crash, a throw or a hang. A
// condition it accepts splits into parentheses, joining words and three-part
// comparisons, and parsing it never yields more values than comparisons.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conditionparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser reports errors on standard output; keep the run quiet.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    CConditionParser parser(text);
    const QString out = parser.start();
    if (out.isEmpty()) {
        if (!parser.values().isEmpty())
            std::abort();
        return 0;
    }
    int comparisons = 0;
    int depth = 0;
    for (const QString& token : out.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (token == QLatin1String("(")) {
            ++depth;
        } else if (token == QLatin1String(")")) {
            if (--depth < 0)
                std::abort();
        } else if (token != QLatin1String("AND") && token != QLatin1String("OR")) {
            if (token.count(QStringLiteral("|$|")) < 2)
                std::abort();
            ++comparisons;
        }
    }
    if (depth != 0 || comparisons == 0 || parser.values().size() > comparisons)
        std::abort();
    return 0;
}
