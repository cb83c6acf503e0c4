// The settings import.
#include "importconfigcommandexecutor.h"

#include <QFileInfo>

#include <stdexcept>
#include <utility>

#include "command.h"
#include "constants.h"
#include "global.h"
#include "internalcommandruns.h"
#include "logger.h"
#include "norvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "setcommandexecutor.h"
#include "settingsfile.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const int kBaselineUriId = 10;

} // namespace

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                           HIntentList parameters, QSharedPointer<CCommandExecutor> set,
                                                           bool importEverything, bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_records(recordsView)
    , m_parameters(std::move(parameters))
    , m_set(std::move(set))
    , m_importEverything(importEverything)
    , m_offlineEnvironment(offlineEnvironment)
{
    CCommand::initSetCommandParamHash(m_userParams, m_internalParams);
}

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    const QString state = m_records.getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    bool allowed = isOneOf(state, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated",
                                        "ActivateFailed", "InstalledPendingReboot"})
        || (selfUpdate && isOneOf(state, {"Staged", "Scheduled", "Installing"}));
    if (!allowed && !m_offlineEnvironment)
        allowed = m_records.getString(kSettings, QStringLiteral("OperationMode"))
                      .compare(QLatin1String("Offline"), Qt::CaseInsensitive)
            == 0;
    if (!allowed)
        printUserMessage(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state),
                         true, true, MSG_INFO, 0);
    return allowed;
}

bool CImportConfigCommandExecutor::isConfigParameterNameValid(QString name, int& id)
{
    return CSettingsFile::lookUpName(m_userParams, m_internalParams, name, id);
}

bool CImportConfigCommandExecutor::checkSettingValue(CRISInterface& records, int id, const QString& value, bool quiet)
{
    if (id == -1)
        return false;
    const bool selfUpdate = records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    QString copy = value;
    if (CCommand::validateValuesSetCommandParam(id, copy, quiet))
        return true;
    copy = value;
    return CCommand::validateValuesSpecialSetCommandParam(id, copy, selfUpdate, quiet);
}

bool CImportConfigCommandExecutor::isConfigParameterValueValid(int id, QString value)
{
    return checkSettingValue(m_records, id, value, m_isSilent);
}

QString CImportConfigCommandExecutor::refusalOf(CRISInterface& records, const QString& fileName)
{
    QString problem;
    if (!CInternalCommandRuns::isTrustedSettingsFile(fileName, problem))
        return problem;
    QHash<QString, int> userTable;
    QHash<QString, int> internalTable;
    CCommand::initSetCommandParamHash(userTable, internalTable);
    HIntentList ignored;
    try {
        CSettingsFile::read(
            fileName, ignored,
            [&](const QString& name, int& id) { return CSettingsFile::lookUpName(userTable, internalTable, name, id); },
            [&](int id, const QString& value) { return checkSettingValue(records, id, value, true); }, &problem);
    } catch (const std::runtime_error&) {
        // Only an explanation: a record that cannot be read leaves it out.
        problem.clear();
    }
    return problem;
}

bool CImportConfigCommandExecutor::readConfigFileContents(QString fileName, HIntentList& parameters)
{
    return CSettingsFile::read(
        fileName, parameters, [this](const QString& name, int& id) { return isConfigParameterNameValid(name, id); },
        [this](int id, const QString& value) { return isConfigParameterValueValid(id, value); });
}

RetCode CImportConfigCommandExecutor::applySettings(CCommandExecutor& printer, CCommandExecutor* set,
                                                    const HIntentList& settings, const QString& fileName,
                                                    bool everyValue)
{
    const QString failed = QStringLiteral("Failed to import configuration settings");
    if (everyValue && settings.isEmpty()) {
        printer.printUserMessage(QStringLiteral("Config file %1 holds no setting to import").arg(fileName), true, true,
                                 MSG_ERROR, 0);
        printer.printUserMessage(failed, true, true, MSG_ERROR, 0);
        return RC_Failure;
    }
    // An exported file never holds the baseline's credentials: its masked URI
    // must not replace the stored one.
    HIntentList applied;
    for (const HSharedPtr& parameter : settings) {
        bool ok = false;
        if (parameter->gi(QStringLiteral("parameter_index"), ok) == kBaselineUriId
            && parameter->gs(QStringLiteral("parameter_value"), ok).contains(QLatin1String(KavConst::REPLACINGSTRING))) {
            KAV_LOG_INFO(QStringLiteral("The baseline URI in %1 is masked; the stored baseline URI is kept").arg(fileName));
            continue;
        }
        applied << parameter;
    }
    RetCode result = RC_Failure;
    if (set) {
        set->setParameterList(applied);
        result = set->execute();
        const auto* setter = dynamic_cast<const CSetCommandExecutor*>(set);
        if (everyValue && result == RC_NoError && setter)
            result = setter->lastRunRefusal();
    }
    if (result != RC_NoError)
        printer.printUserMessage(failed, true, true, MSG_ERROR, 0);
    else
        printer.printUserMessage(QStringLiteral("Configuration settings imported successfully and will take effect "
                                                "during stage/deploy operation"),
                                 true, true, MSG_INFO, 0);
    return result;
}

bool CImportConfigCommandExecutor::importSystemInventoryNS(CHIntent& out)
{
    const QString folder = m_records.getString(kOwn, QStringLiteral("StagingDirectory"));
    const QString path = folder + QLatin1Char('/') + QLatin1String(KavConst::EXPORT_SYSTEM_INVENTORY_FILE_NAME);
    QString problem;
    if (!CStagingDirectory::check(folder, &problem)) {
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not read: %2").arg(folder, problem));
        return true;
    }
    const QString mapped = CSysRoot::path(path);
    const QFileInfo file(mapped);
    if (!file.exists() || file.isSymLink()) {
        KAV_LOG_ERROR(QStringLiteral("File %1 does not exists").arg(path));
        return true;
    }
    QString json;
    if (!CGlobal::readFromFile(json, mapped)) {
        KAV_LOG_ERROR(QStringLiteral("Failed to read from %1").arg(path));
        return true;
    }
    const HSharedPtr read = CHIntent::toHIntentFromJson(json);
    if (!read) {
        KAV_LOG_ERROR(QStringLiteral("Failed to create JSON out of %1").arg(path));
        return true;
    }
    for (const char* member : {KavConst::TYPE_TAG, KavConst::ODATA_TYPE, KavConst::ODATA_ID, KavConst::ODATA_CONTEXT})
        read->removeMember(QLatin1String(member));
    out = *read;
    return false;
}

void CImportConfigCommandExecutor::importSystemInventory()
{
    KAV_LOG_INFO(QStringLiteral("Importing system inventory content"));
    CNorvToolsSystemInventoryNS inventory;
    if (importSystemInventoryNS(inventory) || m_records.setNorvToolsSystemInventoryNS(inventory) != RC_NoError)
        KAV_LOG_ERROR(QStringLiteral("Failed to import system inventory name space content"));
    else
        KAV_LOG_INFO(QStringLiteral("Successfully imported system inventory name space content"));
}

RetCode CImportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    printUserMessage(QStringLiteral("Importing configuration settings"), true, true, MSG_INFO, 0);
    // Every caller puts FILENAME first; an empty list names no file.
    QString fileName;
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        const HSharedPtr& first = m_parameters.first();
        if (first->gs(QStringLiteral("parameter_name"), ok) == QLatin1String(KavConst::ParamFileName))
            fileName = first->gs(QStringLiteral("parameter_value"), ok);
    }
    KAV_LOG_INFO(QStringLiteral("Reading settings from %1").arg(fileName));
    RetCode result = RC_Failure;
    HIntentList settings;
    if (fileName.isEmpty() || !QFileInfo::exists(fileName)) {
        printUserMessage(QStringLiteral("Config file %1 does not exist in ZRX").arg(fileName), true, true, MSG_ERROR, 0);
    } else if (!readConfigFileContents(fileName, settings)) {
        if (QFileInfo(fileName).size() > CSettingsFile::kMaxFileBytes)
            printUserMessage(CSettingsFile::tooLarge(fileName), true, true, MSG_ERROR, 0);
        printUserMessage(QStringLiteral("Error while reading config file %1").arg(fileName), true, true, MSG_ERROR, 0);
    } else {
        // The import a user runs answers for every value of the file; the
        // quiet restores from a backup keep the set executor's outcome, so
        // that one refused line does not keep the backup for ever.
        result = applySettings(*this, m_set.data(), settings, fileName, !m_isAutoMode && !m_isSilent);
    }
    if (m_importEverything || m_records.getBool(kOwn, QStringLiteral("IsSelfUpdate")))
        importSystemInventory();
    return result;
}
