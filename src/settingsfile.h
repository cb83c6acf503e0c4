#pragma once
// CSettingsFile: the settings file format shared by the export and both
// settings imports: a name line "[<NAME>]" followed by its value line;
// comment ("#", "//") and blank lines anywhere. The reader turns a file into
// SET parameter records; the writer side builds entries that always read
// back and writes the file whole, readable by its owner only.
#include <QHash>
#include <QString>

#include <functional>

#include "hintent.h"

class CSettingsFile
{
public:
    // The name check (upper-cased name in, parameter id out) and the value
    // check (parameter id, value as written) of a reader.
    typedef std::function<bool(const QString& name, int& id)> NameCheck;
    typedef std::function<bool(int id, const QString& value)> ValueCheck;

    // One parameter record per accepted parameter, in file order. False when
    // the file does not open or a line is refused (the records read before
    // that line stay in parameters); the reason is logged, and the reader
    // prints nothing of its own (a value check may). The value is kept as
    // written, whatever the check would make of it. problem, when given,
    // receives the reason in words a user can act on.
    static bool read(const QString& fileName, HIntentList& parameters, const NameCheck& nameCheck,
                     const ValueCheck& valueCheck, QString* problem = nullptr);
    // With the set command's tables and its value rules, quietly.
    static bool read(const QString& fileName, HIntentList& parameters);

    // The name in the user-settable table, else in the internal one (letter
    // case ignored); id is left as it was when neither holds it.
    static bool lookUpName(const QHash<QString, int>& userTable, const QHash<QString, int>& internalTable,
                           const QString& name, int& id);
    // A value as a log line may show it: a password never, a baseline URI
    // without its credentials, a long one cut (shortened).
    static QString shownValue(int id, const QString& value);
    // At most kShownLength characters of a value, the rest replaced by its
    // full length; control characters escaped.
    static QString shortened(const QString& value);

    // The most a settings file holds: some thirty short values take a few
    // kilobytes, so a file beyond a megabyte is no settings file and is not read.
    static const int kMaxFileBytes = 1024 * 1024;
    static const int kShownLength = 200;
    // The refusal of a file beyond the bound.
    static QString tooLarge(const QString& fileName);

    // Appends the name line and the value line. A line break inside the
    // value becomes a blank (the reader takes one line per value); a value
    // that would read back as a comment, a name line or nothing is logged.
    static void appendEntry(QString& text, const QString& name, const QString& value);

    // Writes the text whole (a temporary file renamed over the old one),
    // mode 0600; false when the file cannot be created or written.
    // Written whole as a private file; never through a link (reason given).
    static bool write(const QString& text, const QString& fileName, QString* reason = nullptr);

private:
    static const int kBaselineUriId = 10;
    static const int kPasswordId = 26;
};
