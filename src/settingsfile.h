#pragma once
// CSettingsFile: the settings file format shared by the export and both
// settings imports: a name line "[<NAME>]" followed by its value line;
// comment ("#", "//") and blank lines anywhere. The reader turns a file into
// SET parameter records; the writer side builds entries that always read
// back and writes the file whole, readable by its owner only.
#include <QString>

#include "hintent.h"

class CSettingsFile
{
public:
    // One parameter record per accepted parameter, in file order. False when
    // the file does not open or a line is refused (the records read before
    // that line stay in parameters); the reason is logged, nothing printed.
    static bool read(const QString& fileName, HIntentList& parameters);

    // Appends the name line and the value line. A line break inside the
    // value becomes a blank (the reader takes one line per value); a value
    // that would read back as a comment, a name line or nothing is logged.
    static void appendEntry(QString& text, const QString& name, const QString& value);

    // Writes the text whole (a temporary file renamed over the old one),
    // mode 0600; false when the file cannot be created or written.
    static bool write(const QString& text, const QString& fileName);
};
