// Parameter checks of every command and the records they produce.
#include "command.h"

#include <QDir>
#include <QFileInfo>

#include "global.h"
#include "logger.h"
#include "logtext.h"

namespace {

const QString kParameterList = QStringLiteral("parameter");
const QString kUserName = QStringLiteral("KELOUSERNAME");
const QString kPassword = QStringLiteral("KELOPASSWORD");
const QString kReturnCode = QStringLiteral("kavreturncode");

QStringList withCredentials(QStringList names)
{
    names << kUserName << kPassword;
    return names;
}

} // namespace

CCommand::CCommand(int commandId, const QString& commandWord, const QString& parameterText,
                   CRISInterface& recordsView)
    : m_risInterface(recordsView)
{
    initialize(commandId, commandWord, parameterText);
}

void CCommand::initialize(int commandId, const QString& commandWord, const QString& parameterText)
{
    m_commandId = commandId;
    m_currentParamIndex = -1;
    m_commandWord = commandWord;
    m_parameterString = parameterText;
    mp_parameters = HSharedPtr(new CHIntent());
    mp_command = HSharedPtr(new CHIntent());
    if (commandId == 6)
        initSetCommandParamHash(m_setCommandParamHash, m_internalSetCommandParamHash);
}

bool CCommand::validateParameterAndValues()
{
    switch (m_commandId) {
    case 1: return validateParametersHelpCommand();
    case 2:
        KAV_LOG_INFO(QStringLiteral("Inside the validate parameter check for status"));
        return validateParametersStatusCommand();
    case 3: return validateParametersStageCommand();
    case 4: return validateParametersInstallCommand();
    case 5: return validateParametersInstallrebootCommand();
    case 6: return validateParametersSetCommand();
    case 7: return validateParametersImportConfigCommand();
    case 8: return validateParametersExportConfigCommand();
    case 9: return validateParametersRegisterCommand();
    case 10: return validateParametersDeregisterCommand();
    case 11: return validateParametersClearStagingCommand();
    case 12: return validateParametersActivateCommand();
    case 13: return validateParametersStopCommand();
    case 14: return validateParametersStartCommand();
    case 15: return validateParametersVersionCommand();
    case 16: return validateParametersInstallFinishCommand();
    case 17: return validateParametersVerifyCommand();
    case 19: return validateParametersIsSelfUpdateCommand();
    case 20: return validateParametersConfigureCommand();
    case 22: return validateParametersImportKeysCommand();
    case 23: return validateParametersImportConfigFromZRXCommand();
    case 25: return validateParametersKeloQueuedUpdateCommand();
    case 26: return validateParametersClearKELOCredsCommand();
    default: return false; // 18, 21, 24 and every id outside 1 to 26
    }
}

// --- shared steps ---

QList<CCommand::Item> CCommand::splitItems() const
{
    QList<Item> items;
    const QStringList words = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& word : words) {
        // The value is all that follows the first "=": a message, path or
        // password with an "=" in it is kept whole, never cut.
        const int equals = word.indexOf(QLatin1Char('='));
        Item item;
        item.name = word.left(equals).toUpper();
        item.hasValue = equals >= 0;
        item.value = item.hasValue ? word.mid(equals + 1) : QString();
        items.append(item);
    }
    return items;
}

bool CCommand::validateParametersNoParam()
{
    if (!m_parameterString.isEmpty())
        return false;
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersFromList(const QStringList& allowedNames)
{
    bool passed = true;
    for (const Item& item : splitItems()) {
        if (allowedNames.contains(item.name, Qt::CaseInsensitive))
            createAndAppendParameters(item.name, item.value);
        else
            passed = false;
    }
    if (passed)
        addParamToCommand();
    return passed;
}

void CCommand::createAndAppendParameters(const QString& name, const QString& value)
{
    bool ok = false;
    if (mp_parameters->ghl(kParameterList, ok).isEmpty())
        mp_parameters->amm(kParameterList, HIntentList(), true);
    HSharedPtr parameter(new CHIntent());
    parameter->amm(QStringLiteral("parameter_name"), name);
    parameter->amm(QStringLiteral("parameter_value"), value);
    parameter->amm(QStringLiteral("parameter_index"), m_currentParamIndex);
    mp_parameters->append(kParameterList, parameter, true);
}

void CCommand::addParamToCommand()
{
    mp_command->amm(QStringLiteral("command_name"), m_commandWord);
    mp_command->amm(QStringLiteral("command_index"), m_commandId);
    mp_command->amm(QStringLiteral("parameters"), mp_parameters, true);
    mp_command->setName(QStringLiteral("command"));
}

bool CCommand::checkFileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool CCommand::checkDirExists(const QString& path)
{
    return QFileInfo(path).absoluteDir().exists();
}

namespace {

// Where the password word starts in a word, or -1: the whole word in any
// letter case, not part of a longer name ("kelopasswordx" is another name).
int passwordWordAt(const QString& word)
{
    for (int at = word.indexOf(kPassword, 0, Qt::CaseInsensitive); at >= 0;
         at = word.indexOf(kPassword, at + 1, Qt::CaseInsensitive)) {
        const int end = at + kPassword.size();
        if ((at == 0 || !word.at(at - 1).isLetterOrNumber())
            && (end == word.size() || !word.at(end).isLetterOrNumber()))
            return at;
    }
    return -1;
}

} // namespace

QString CCommand::redactSecrets(const QString& text)
{
    static const QString kMask = QStringLiteral("********");
    // Words are split at any white space (blank, tab, line feed, no-break
    // space ...), and the separators are kept as they were.
    QString out;
    out.reserve(text.size());
    bool masking = false;
    int i = 0;
    while (i < text.size()) {
        if (text.at(i).isSpace()) {
            out += text.at(i++);
            continue;
        }
        int end = i;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        QString word = text.mid(i, end - i);
        i = end;

        const int at = passwordWordAt(word);
        if (at >= 0) {
            // Whatever follows the name in this word is the value, an "="
            // first; without a value the next words may hold it.
            int valueAt = at + kPassword.size();
            if (valueAt < word.size() && word.at(valueAt) == QLatin1Char('='))
                ++valueAt;
            if (valueAt < word.size())
                word = word.left(valueAt) + kMask;
            masking = true;
        } else if (masking && !word.contains(QLatin1Char('='))) {
            // A quoted password with blanks in it.
            word = kMask;
        } else if (masking && word.startsWith(QLatin1Char('='))) {
            // "kelopassword = secret" or "kelopassword =secret".
            if (word.size() > 1)
                word = QStringLiteral("=") + kMask;
        } else {
            masking = false;
        }
        out += word;
    }
    return out;
}

// --- checks that take no parameters or a list of names ---

bool CCommand::validateParametersHelpCommand() { return validateParametersNoParam(); }
bool CCommand::validateParametersRegisterCommand() { return validateParametersNoParam(); }
bool CCommand::validateParametersDeregisterCommand() { return validateParametersNoParam(); }
bool CCommand::validateParametersIsSelfUpdateCommand() { return validateParametersNoParam(); }
bool CCommand::validateParametersImportConfigFromZRXCommand() { return validateParametersNoParam(); }
bool CCommand::validateParametersClearKELOCredsCommand() { return validateParametersNoParam(); }

bool CCommand::validateParametersStatusCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials({QStringLiteral("serversettings")}));
}

bool CCommand::validateParametersStageCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials({QStringLiteral("simulate")}));
}

bool CCommand::validateParametersInstallCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials(
               {QStringLiteral("simulate"), QStringLiteral("noautoverify"), QStringLiteral("offlinehighsecurity")}));
}

bool CCommand::validateParametersInstallrebootCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials({QStringLiteral("noautoverify")}));
}

bool CCommand::validateParametersClearStagingCommand()
{
    return validateParametersNoParam() || validateParametersFromList(withCredentials({}));
}

bool CCommand::validateParametersActivateCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials({QStringLiteral("force")}));
}

bool CCommand::validateParametersStopCommand()
{
    return validateParametersNoParam() || validateParametersFromList(withCredentials({}));
}

bool CCommand::validateParametersStartCommand()
{
    return validateParametersNoParam() || validateParametersFromList(withCredentials({}));
}

bool CCommand::validateParametersVerifyCommand()
{
    return validateParametersNoParam()
           || validateParametersFromList(withCredentials({QStringLiteral("force")}));
}

// --- checks of their own ---

bool CCommand::validateParametersSetCommand()
{
    bool passed = true;
    for (const Item& item : splitItems()) {
        const auto found = m_setCommandParamHash.constFind(item.name);
        if (found == m_setCommandParamHash.constEnd()) {
            passed = false;
            continue;
        }
        if (!item.hasValue)
            return false;
        m_currentParamIndex = found.value();
        QString value = item.value;
        if (!validateValuesSetCommandParam(found.value(), value, false))
            return false;
        createAndAppendParameters(item.name, value.trimmed());
    }
    if (passed)
        addParamToCommand();
    return passed;
}

bool CCommand::validateParametersImportConfigCommand()
{
    const QString path = m_parameterString.trimmed();
    if (path.isEmpty())
        return false;
    if (!checkFileExists(path)) {
        printAndLogMessage(QStringLiteral("Config file %1 does not exist").arg(logtext::shown(path)), false);
        return false;
    }
    createAndAppendParameters(QStringLiteral("FILENAME"), path);
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersExportConfigCommand()
{
    const QString path = m_parameterString.trimmed();
    if (path.isEmpty()) {
        createAndAppendParameters(QStringLiteral("FILENAME"), QString());
        addParamToCommand();
        return true;
    }
    bool passed = true;
    if (!checkDirExists(path)) {
        const QString folder = QFileInfo(path).absolutePath();
        KAV_LOG_INFO(QStringLiteral("Absolute path of the file is %1").arg(folder));
        if (QDir().mkpath(folder)) {
            KAV_LOG_INFO(QStringLiteral("Successfully created the location provided"));
        } else {
            KAV_LOG_INFO(QStringLiteral("Could not create the provided location"));
            passed = false;
        }
    }
    createAndAppendParameters(QStringLiteral("FILENAME"), path);
    if (passed)
        addParamToCommand();
    return passed;
}

bool CCommand::validateParametersVersionCommand()
{
    if (m_parameterString.isEmpty()) {
        addParamToCommand();
        return true;
    }
    if (m_parameterString.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return false;
    createAndAppendParameters(m_parameterString, QString());
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersConfigureCommand()
{
    for (const Item& item : splitItems()) {
        if (item.name == QLatin1String("OPTIONS")) {
            if (!item.hasValue)
                return false;
            if (!item.value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive)
                && !item.value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
                return false;
            createAndAppendParameters(item.name, item.value.trimmed());
        } else if (item.name == QLatin1String("SERVERSETTINGS") || item.name == QLatin1String("STAGE")) {
            createAndAppendParameters(item.name, QString());
        } else {
            return false;
        }
    }
    addParamToCommand();
    return true;
}

// Only "kavreturncode" with a value is accepted; an item of any other name
// refuses the command wherever it stands.
bool CCommand::validateDeployFinish(const char* entryLogFormat)
{
    KAV_LOG_INFO(QString::fromLatin1(entryLogFormat).arg(redactSecrets(m_parameterString)));
    if (m_parameterString.isEmpty()) {
        addParamToCommand();
        return true;
    }
    for (const Item& item : splitItems()) {
        KAV_LOG_INFO(QStringLiteral("Parameter name %1").arg(item.name));
        if (item.name.compare(kReturnCode, Qt::CaseInsensitive) != 0 || !item.hasValue)
            return false;
        KAV_LOG_INFO(QStringLiteral("Parameter value %1").arg(item.value));
        createAndAppendParameters(item.name, item.value.trimmed());
    }
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    return validateDeployFinish("Inside validateParametersInstallFinishCommand rest of the command %1");
}

bool CCommand::validateParametersKeloQueuedUpdateCommand()
{
    return validateDeployFinish("Inside validateParametersKeloQueuedUpdateCommand rest of the command %1");
}

bool CCommand::validateParametersImportKeysCommand()
{
    for (const Item& item : splitItems()) {
        if (!item.hasValue || item.name != QLatin1String("DIR") || !checkFileExists(item.value))
            return false;
        createAndAppendParameters(QStringLiteral("IMPORTKEYS"), item.value);
    }
    addParamToCommand();
    return true;
}
