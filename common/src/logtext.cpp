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
            QString piece = text.mid(at, length).trimmed();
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

} // namespace logtext
