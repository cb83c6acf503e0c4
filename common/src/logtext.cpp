#include "logtext.h"

#include <QLocale>

namespace logtext {

QStringList columnize(const QString& text, int width, bool pad)
{
    QStringList pieces;
    // A width too small to hold anything would never shorten the part.
    const int step = qMax(1, pad ? width - 4 : width);
    // Pieces are taken by position, never by cutting the front off the rest:
    // a long text costs its length, not its length squared.
    const int size = text.size();
    int start = 0;
    for (;;) {
        int end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = size;
        int at = start;
        do {
            const int length = qMin(step, end - at);
            // Untrimmed: a blank at the cut belongs to the message.
            QString piece = text.mid(at, length);
            at += length;
            if (pad)
                piece = QStringLiteral("| ") + piece.leftJustified(width - 4, QLatin1Char(' '), true)
                        + QStringLiteral(" |");
            pieces.append(piece);
        } while (at < end);
        if (end == size)
            break;
        start = end + 1;
    }
    return pieces;
}

QString formatTime(const QDateTime& time)
{
    // Month names and the am/pm marker must not follow the host locale: the
    // log files are read by tools that expect the English forms.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(time, QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

QString typeText(int type)
{
    switch (type) {
    case 0:
        return QStringLiteral("[INFO]");
    case 1:
        return QStringLiteral("[WARN]");
    case 2:
        return QStringLiteral("[ERROR]");
    case 3:
        return QStringLiteral("[DEBUG]");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

QString blankCell(int width)
{
    return QStringLiteral("| ") + QString(qMax(0, width - 4), QLatin1Char(' ')) + QStringLiteral(" |");
}

QString banner(int width, const QString& title, const QString& versionLine)
{
    const QString stars = QString(qMax(0, width), QLatin1Char('*')) + QLatin1Char('\n');
    auto line = [width](const QString& text) {
        return text.leftJustified(width - 1, QLatin1Char(' ')) + QStringLiteral("*\n");
    };
    return stars + line(QStringLiteral("*          %1").arg(title))
           + line(QStringLiteral("*          %1").arg(formatTime(QDateTime::currentDateTime())))
           + line(QStringLiteral("*          %1").arg(versionLine)) + stars;
}

QString escapeControls(const QString& text, LineFeeds lineFeeds)
{
    auto isControl = [](ushort u) { return (u < 0x20 && u != '\t') || u == 0x7f; };
    const int size = text.size();
    int keepFrom = size; // line feeds from here on stay
    if (lineFeeds == LineFeeds::Kept)
        keepFrom = 0;
    else if (lineFeeds == LineFeeds::KeptAtEnd)
        while (keepFrom > 0 && text.at(keepFrom - 1) == QLatin1Char('\n'))
            --keepFrom;
    int first = 0;
    for (; first < size; ++first) {
        const ushort u = text.at(first).unicode();
        if (isControl(u) && !(u == '\n' && first >= keepFrom))
            break;
    }
    if (first == size)
        return text;
    QString out = text.left(first);
    out.reserve(size + 16);
    for (int i = first; i < size; ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        if (!isControl(u) || (u == '\n' && i >= keepFrom))
            out += c;
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace logtext
