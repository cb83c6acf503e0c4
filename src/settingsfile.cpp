// The settings file: reader and writer.
#include "settingsfile.h"

#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTextStream>

#include "command.h"
#include "global.h"
#include "logger.h"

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

bool CSettingsFile::read(const QString& fileName, HIntentList& parameters)
{
    parameters.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_INFO(QStringLiteral("File read operation failed"));
        return false;
    }
    QHash<QString, int> userTable;
    QHash<QString, int> internalTable;
    CCommand::initSetCommandParamHash(userTable, internalTable);

    QTextStream in(&file);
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
                return false;
            }
            const int id = userTable.value(name, internalTable.value(name, 0));
            if (id == 0) {
                KAV_LOG_INFO(QStringLiteral("Parameter name %1 is invalid").arg(name));
                return false;
            }
            // A name still waiting for its value is dropped.
            pending.reset(new CHIntent());
            pending->amm(QStringLiteral("parameter_name"), name);
            pending->amm(QStringLiteral("parameter_index"), id);
            continue;
        }
        if (!pending) {
            KAV_LOG_INFO(QStringLiteral("Parameter followed by multiple values"));
            return false;
        }
        bool ok = false;
        const int id = pending->gi(QStringLiteral("parameter_index"), ok);
        QString value = line;
        if (!CCommand::validateValuesSetCommandParam(id, value, true)) {
            // A baseline URI may carry credentials.
            QString shown = line;
            if (id == 10)
                CGlobal::maskUsernameAndPassword(shown);
            KAV_LOG_INFO(QStringLiteral("Parameter value %1 for parameter %2 is invalid")
                             .arg(shown, pending->gs(QStringLiteral("parameter_name"), ok)));
            return false;
        }
        pending->amm(QStringLiteral("parameter_value"), line);
        parameters.append(pending);
        pending.reset();
    }
    return true;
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

bool CSettingsFile::write(const QString& text, const QString& fileName)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Settings may name a baseline location: never readable by others.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
