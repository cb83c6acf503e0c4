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

// The number of a text (C syntax, surrounding blanks allowed, whole text
// consumed); subnormal values are read too.
inline bool textToDouble(const QString& text, double& out)
{
    QByteArray t = text.trimmed().toLatin1();
    if (t.startsWith('+'))
        t.remove(0, 1);
    if (t.isEmpty())
        return false;
    double d = 0;
    const auto res = std::from_chars(t.constData(), t.constData() + t.size(), d);
    if (res.ec != std::errc() || res.ptr != t.constData() + t.size())
        return false;
    out = d;
    return true;
}

// XML 1.0 cannot carry most control characters, U+FFFE, U+FFFF or unpaired
// surrogates; they become U+FFFD so the text stays readable as a whole.
inline QString xmlSafe(const QString& text)
{
    const int n = text.size();
    QString out;
    for (int i = 0; i < n; ++i) {
        const ushort c = text.at(i).unicode();
        bool good;
        if (c < 0x20)
            good = c == 0x9 || c == 0xA || c == 0xD;
        else if (c >= 0xD800 && c <= 0xDBFF)
            good = i + 1 < n && text.at(i + 1).unicode() >= 0xDC00 && text.at(i + 1).unicode() <= 0xDFFF;
        else if (c >= 0xDC00 && c <= 0xDFFF)
            good = i > 0 && text.at(i - 1).unicode() >= 0xD800 && text.at(i - 1).unicode() <= 0xDBFF;
        else
            good = c != 0xFFFE && c != 0xFFFF;
        if (good) {
            if (!out.isNull())
                out += text.at(i);
            continue;
        }
        if (out.isNull()) {
            out.reserve(n);
            out = text.left(i);
            if (out.isNull())
                out = QLatin1String("");
        }
        out += QChar(0xFFFD);
    }
    return out.isNull() ? text : out;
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
inline void writeText(QXmlStreamWriter& w, const QString& raw)
{
    const QString text = xmlSafe(raw);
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

inline void writeCdata(QXmlStreamWriter& w, const QString& raw)
{
    const QString text = xmlSafe(raw);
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
