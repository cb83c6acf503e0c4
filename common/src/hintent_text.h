#pragma once
// Number texts shared by the writers of the data object's text forms. They
// never depend on the process locale.
#include <QString>
#include <QXmlStreamWriter>

#include <charconv>
#include <cmath>

namespace hintent_text {

// The shortest text that reads back as the same double ("0.5", "1e+21",
// "0.30000000000000004"); "nan", "inf" and "-inf" for the non-finite values.
inline QString doubleText(double d)
{
    if (std::isnan(d))
        return QStringLiteral("nan");
    if (std::isinf(d))
        return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
}

inline void appendDouble(QString& out, double d)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    out += QLatin1String(buf, static_cast<int>(res.ptr - buf));
}

inline void appendInt(QString& out, long long n)
{
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out += QLatin1String(buf, static_cast<int>(res.ptr - buf));
}

// A bool from text: a decimal integer above 0, or "true" in any case.
inline bool textToBool(const QString& text)
{
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok, 10);
    if (ok)
        return n > 0;
    return text.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// XML text and CDATA turn a carriage return into a line feed when read, so
// each one is written as a character reference instead.
inline void writeText(QXmlStreamWriter& w, const QString& text)
{
    int start = 0;
    for (int i = text.indexOf(QLatin1Char('\r')); i >= 0; i = text.indexOf(QLatin1Char('\r'), start)) {
        if (i > start)
            w.writeCharacters(text.mid(start, i - start));
        w.writeEntityReference(QStringLiteral("#13"));
        start = i + 1;
    }
    if (start < text.size() || text.isEmpty())
        w.writeCharacters(start ? text.mid(start) : text);
}

inline void writeCdata(QXmlStreamWriter& w, const QString& text)
{
    int start = 0;
    for (int i = text.indexOf(QLatin1Char('\r')); i >= 0; i = text.indexOf(QLatin1Char('\r'), start)) {
        if (i > start)
            w.writeCDATA(text.mid(start, i - start));
        w.writeEntityReference(QStringLiteral("#13"));
        start = i + 1;
    }
    if (start < text.size() || text.isEmpty())
        w.writeCDATA(start ? text.mid(start) : text);
}

} // namespace hintent_text
