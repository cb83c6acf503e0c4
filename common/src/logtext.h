#pragma once
// Text helpers of the log writers, shared by the agent's logger and the
// table-drop utility's own one (which must not link the agent's logger).
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace logtext {

// Splits at line feeds and cuts each part into pieces of the width (trimmed);
// with pad, each piece is framed into a cell "| " ... " |" of the width.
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

} // namespace logtext
