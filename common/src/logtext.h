#pragma once
// Text helpers of the log writers and the console, shared by the agent's
// logger and the table-drop utility's own one (which must not link the
// agent's logger).
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace logtext {

// Splits at line feeds and cuts each part into pieces of the width; every
// character stays, so the pieces joined again give the part. With pad, each
// piece is framed into a cell "| " ... " |" of the width.
QStringList columnize(const QString& text, int width, bool pad);
// "MMM-dd-yyyy hh:mm:ss:zzz ap" with English month names and am/pm,
// whatever the host locale says.
QString formatTime(const QDateTime& time);
// "[INFO]", "[WARN]", "[ERROR]", "[DEBUG]" for types 0 to 3, else "UNKNOWN".
QString typeText(int type);
// An empty framed cell of the width.
QString blankCell(int width);
// The five lines of a log file's banner, width characters wide: a line of
// "*", the title, the current time, the version line, a line of "*".
QString banner(int width, const QString& title, const QString& versionLine);

// Which line feeds of a text are its own layout and stay as they are.
enum class LineFeeds { Escaped, KeptAtEnd, Kept };
// The text with its control characters (below 0x20 but tab, and 0x7f)
// written as escapes, "\n", "\r" or "\xNN": what a record, a file or the
// command line holds can then neither start a line of its own nor drive the
// terminal. Line feeds stay as the mode says.
QString escapeControls(const QString& text, LineFeeds lineFeeds = LineFeeds::Escaped);
// A value from outside as it is shown inside a message: every control
// character escaped.
inline QString shown(const QString& value)
{
    return escapeControls(value, LineFeeds::Escaped);
}

} // namespace logtext
