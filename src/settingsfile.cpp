// The settings file: reader and writer.
#include "settingsfile.h"

#include <QFile>
#include <QHash>
#include <QTextStream>

#include "command.h"
#include "global.h"
#include "logger.h"
#include "logtext.h"

namespace {

bool isComment(const QString& line)
{
    return line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("//"));
}

bool isNameLine(const QString& line)
{
    return line.startsWith(QLatin1String("[<")) && line.endsWith(QLatin1String(">]"));
}

} // namespace

bool CSettingsFile::read(const QString& fileName, HIntentList& parameters, const NameCheck& nameCheck,
                         const ValueCheck& valueCheck, QString* problem)
{
    const auto refuse = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    parameters.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_INFO(QStringLiteral("File read operation failed"));
        return refuse(QStringLiteral("the file cannot be read"));
    }
    // Read whole up to the bound, whatever the file is (a device or a pipe
    // can be endless).
    QByteArray bytes = file.read(kMaxFileBytes + 1);
    file.close();
    if (bytes.size() > kMaxFileBytes) {
        KAV_LOG_ERROR(tooLarge(fileName));
        return refuse(tooLarge(fileName));
    }
    QTextStream in(&bytes, QIODevice::ReadOnly);
    HSharedPtr pending;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || isComment(line))
            continue;
        if (isNameLine(line)) {
            const int start = line.indexOf(QLatin1String("[<")) + 2;
            const QString name = line.mid(start, line.lastIndexOf(QLatin1String(">]")) - start).trimmed().toUpper();
            if (name.isEmpty()) {
                KAV_LOG_INFO(QStringLiteral("Parameter name is an empty string; config file incorrect"));
                return refuse(QStringLiteral("a parameter name is empty"));
            }
            int id = -1;
            if (!nameCheck(name, id)) {
                KAV_LOG_INFO(QStringLiteral("Parameter name %1 is invalid").arg(name));
                return refuse(QStringLiteral("the parameter name %1 is not known").arg(name));
            }
            // A name still waiting for its value is dropped.
            pending.reset(new CHIntent());
            pending->amm(QStringLiteral("parameter_name"), name);
            pending->amm(QStringLiteral("parameter_index"), id);
            continue;
        }
        if (!pending) {
            KAV_LOG_INFO(QStringLiteral("Parameter followed by multiple values"));
            return refuse(QStringLiteral("a value stands without its parameter name"));
        }
        bool ok = false;
        const int id = pending->gi(QStringLiteral("parameter_index"), ok);
        if (!valueCheck(id, line)) {
            const QString name = pending->gs(QStringLiteral("parameter_name"), ok);
            KAV_LOG_INFO(
                QStringLiteral("Parameter value %1 for parameter %2 is invalid").arg(shownValue(id, line), name));
            return refuse(QStringLiteral("the value %1 of %2 is refused").arg(shownValue(id, line), name));
        }
        pending->amm(QStringLiteral("parameter_value"), line);
        parameters.append(pending);
        pending.reset();
    }
    return true;
}

bool CSettingsFile::read(const QString& fileName, HIntentList& parameters)
{
    QHash<QString, int> userTable;
    QHash<QString, int> internalTable;
    CCommand::initSetCommandParamHash(userTable, internalTable);
    return read(
        fileName, parameters,
        [&](const QString& name, int& id) { return lookUpName(userTable, internalTable, name, id); },
        [](int id, const QString& value) {
            QString copy = value;
            return CCommand::validateValuesSetCommandParam(id, copy, true);
        });
}

bool CSettingsFile::lookUpName(const QHash<QString, int>& userTable, const QHash<QString, int>& internalTable,
                               const QString& name, int& id)
{
    const QString key = name.toUpper();
    auto found = userTable.constFind(key);
    if (found == userTable.constEnd()) {
        found = internalTable.constFind(key);
        if (found == internalTable.constEnd())
            return false;
    }
    id = found.value();
    return true;
}

QString CSettingsFile::shownValue(int id, const QString& value)
{
    if (id == kPasswordId)
        return QStringLiteral("<********>");
    QString shown = value;
    // A baseline URI may carry credentials.
    if (id == kBaselineUriId)
        CGlobal::maskUsernameAndPassword(shown);
    return shortened(shown);
}

QString CSettingsFile::shortened(const QString& value)
{
    // Shown, never obeyed: a control character of the value is escaped.
    if (value.size() <= kShownLength)
        return logtext::shown(value);
    return logtext::shown(value.left(kShownLength)) + QStringLiteral("... (%1 characters in all)").arg(value.size());
}

QString CSettingsFile::tooLarge(const QString& fileName)
{
    return QStringLiteral("The settings file %1 is larger than %2 bytes, more than any settings file holds; it is not "
                          "read")
        .arg(fileName)
        .arg(kMaxFileBytes);
}

void CSettingsFile::appendEntry(QString& text, const QString& name, const QString& value)
{
    QString line = value;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QString trimmed = line.trimmed();
    if (!value.isEmpty() && (trimmed.isEmpty() || isComment(trimmed) || isNameLine(trimmed)))
        KAV_LOG_INFO(QStringLiteral("The value of %1 reads back as no value; it is not restored on import").arg(name));
    text += QLatin1String("[<") + name + QLatin1String(">]\n") + line + QLatin1Char('\n');
}

bool CSettingsFile::write(const QString& text, const QString& fileName, QString* reason)
{
    // Settings may name a baseline location: never readable by others.
    return CGlobal::writePrivateFile(text.toUtf8(), fileName, reason);
}
