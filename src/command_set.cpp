// The SET vocabulary: parameter names with their ids, and the value rule of
// each id. Stateless; the settings import and the record checks use the same
// functions as the set command.
#include "command.h"

#include "global.h"
#include "logger.h"

namespace {

struct SetName
{
    const char* name;
    int id;
};

const SetName kUserNames[] = {
    {"POLLINGINTERVALINMINUTES", 1}, {"MODE", 2},          {"STAGINGDIRECTORY", 3},
    {"FORCE", 4},                    {"IGNOREWARNINGS", 5}, {"OPTIONALCOMPONENTS", 6},
    {"ACTION", 7},                   {"REBOOTMESSAGE", 8},  {"REBOOTDELAY", 9},
    {"BASELINEURI", 10},             {"SAVELOGS", 11},      {"STAGERETRYCOUNT", 12},
    {"TPMBYPASSFLAG", 13},           {"INSTALLSTAGEOCCURREDMODE", 21},
    {"REBOOTALLOWED", 23},           {"ENABLEKELOQUEUEDUPDATES", 24},
    {"KELOUSERNAME", 25},            {"KELOPASSWORD", 26},
};

const SetName kInternalNames[] = {
    {"OPERATIONREQUESTOR", 14}, {"ISSELFUPDATE", 15},    {"SELFUPDATESTATUS", 16},
    {"KAVCOMPNAME", 17},        {"NORVDAKPID", 18},      {"REQUESTSTATUS", 19},
    {"BASELINEVERSION", 20},    {"VERIFY", 22},          {"DIRECTDEPLOY", 27},
};

const char* const kForceOptions[] = {"DOWNGRADE", "REWRITE", "FIRMWARE", "SOFTWARE", "ALL", "None"};
const char* const kOptionalComponents[] = {"SNMP", "WEM", "WBEM", "None"};
const char* const kModes[] = {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"};
const char* const kRebootActions[] = {"yes", "no", "IFNEEDED", "ALWAYS", "NEVER"};
const char* const kDeploymentModes[] = {
    "DeployedInAutoMode",           "DeployedInOnDemandMode",
    "StagedInAutoMode",             "StagedInOnDemandMode",
    "StagedInOnDemandKeloQueuedMode", "StagedInAutoKeloQueuedMode",
    "DeployedInOnDemandKeloQueuedMode", "DeployedInAutoKeloQueuedMode",
    "None",
};

template <size_t N>
bool isOneOf(const QString& value, const char* const (&words)[N])
{
    for (const char* word : words) {
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

const QString kRangeFormat = QStringLiteral("Invalid options: Value given is out of range (%1-%2)");
const QString kTrueFalse = QStringLiteral("Invalid options: Supported values are true or false");

// A count of the rule's range. Text that is not a decimal number is refused
// like a number outside the range, so no word is ever stored as a count.
bool checkRange(const QString& value, int low, int high, bool quiet)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (ok && number >= low && number <= high)
        return true;
    CCommand::printAndLogMessage(kRangeFormat.arg(low).arg(high), quiet);
    return false;
}

bool checkTrueFalse(const QString& value, bool quiet)
{
    if (value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0
        || value.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0)
        return true;
    CCommand::printAndLogMessage(kTrueFalse, quiet);
    return false;
}

} // namespace

void CCommand::initSetCommandParamHash(QHash<QString, int>& userTable, QHash<QString, int>& internalTable)
{
    userTable.clear();
    for (const SetName& entry : kUserNames)
        userTable.insert(QLatin1String(entry.name), entry.id);
    for (const SetName& entry : kInternalNames)
        internalTable.insert(QLatin1String(entry.name), entry.id);
}

void CCommand::printAndLogMessage(const QString& message, bool quiet)
{
    if (!quiet)
        CGlobal::printOnConsole(message, true);
    KAV_LOG_INFO(message);
}

bool CCommand::validateForceValues(QString& value)
{
    bool hasAll = false;
    const QStringList items = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& item : items) {
        if (!isOneOf(item, kForceOptions))
            return false;
        if (item.compare(QLatin1String("ALL"), Qt::CaseInsensitive) == 0)
            hasAll = true;
    }
    if (hasAll)
        value = QStringLiteral("ALL");
    return true;
}

bool CCommand::validateOptionalComponents(QString& value)
{
    const QStringList items = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& item : items) {
        if (!isOneOf(item, kOptionalComponents))
            return false;
    }
    return true;
}

bool CCommand::validateValuesSetCommandParam(int id, QString& value, bool quiet)
{
    switch (id) {
    case 1:
        return checkRange(value, 2, 1440, quiet);
    case 2:
        if (isOneOf(value, kModes))
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, "
                                          "AutoDeploy or AutoDeployReboot"),
                           quiet);
        return false;
    case 3:
        if (!value.isEmpty())
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Staging directory path cannot be empty"), quiet);
        return false;
    case 4:
        if (validateForceValues(value))
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
                               .arg(QLatin1String(kForceOptions[0]), QLatin1String(kForceOptions[1]),
                                    QLatin1String(kForceOptions[2]), QLatin1String(kForceOptions[3]),
                                    QLatin1String(kForceOptions[4]), QLatin1String(kForceOptions[5])),
                           quiet);
        return false;
    case 5:
    case 11:
    case 13:
    case 24:
        return checkTrueFalse(value, quiet);
    case 6:
        if (validateOptionalComponents(value))
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
                               .arg(QLatin1String(kOptionalComponents[0]),
                                    QLatin1String(kOptionalComponents[1]),
                                    QLatin1String(kOptionalComponents[2]),
                                    QLatin1String(kOptionalComponents[3])),
                           quiet);
        return false;
    case 7:
        if (isOneOf(value, kRebootActions))
            return true;
        printAndLogMessage(QStringLiteral("Invalid options: Supported values for rebootaction are Always, "
                                          "Never or IfNeeded"),
                           quiet);
        return false;
    case 8:
        if (value.size() <= 256)
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters").arg(256),
            quiet);
        return false;
    case 9:
        return checkRange(value, 60, 3600, quiet);
    case 10:
        if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0
            || ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                 || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
                && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive)))
            return true;
        printAndLogMessage(
            QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso"),
            quiet);
        return false;
    case 12:
        return checkRange(value, 0, 10, quiet);
    case 21:
        // Refused without a message: the word is written by the program itself.
        return value.isEmpty() || isOneOf(value, kDeploymentModes);
    case 23:
        if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0) {
            value = QStringLiteral("True");
            return true;
        }
        if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0) {
            value = QStringLiteral("False");
            return true;
        }
        return checkTrueFalse(value, quiet);
    default:
        // No rule (ids 14 to 20, 22, and every id outside 1 to 24).
        return true;
    }
}

bool CCommand::validateValuesSpecialSetCommandParam(int id, QString& value, bool allow, bool quiet)
{
    Q_UNUSED(value)
    Q_UNUSED(quiet)
    if ((id >= 14 && id <= 20) || id == 22)
        return allow;
    return false;
}
