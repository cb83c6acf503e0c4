// The settings import.
#include "importconfigcommandexecutor.h"

#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "settingsfile.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);

} // namespace

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                           HIntentList parameters, QSharedPointer<CCommandExecutor> set,
                                                           bool importEverything, bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameters(std::move(parameters))
    , m_set(std::move(set))
    , m_importEverything(importEverything)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

bool CImportConfigCommandExecutor::readConfigFileContents(QString fileName, HIntentList& parameters)
{
    return CSettingsFile::read(fileName, parameters);
}

void CImportConfigCommandExecutor::importSystemInventory()
{
    if (!mp_risInterface->hasMember(kOwn, QStringLiteral("StagingDirectory"))) {
        KAV_LOG_ERROR(QStringLiteral("No staging directory in the agent record; system inventory not imported"));
        return;
    }
    const QString folder = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    const QString path = folder + QLatin1Char('/') + QLatin1String(KavConst::EXPORT_SYSTEM_INVENTORY_FILE_NAME);
    QString json;
    if (folder.isEmpty() || !CGlobal::readFromFile(json, CSysRoot::path(path))) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read %1; system inventory not imported").arg(path));
        return;
    }
    const HSharedPtr read = CHIntent::toHIntentFromJson(json);
    if (!read) {
        KAV_LOG_ERROR(QStringLiteral("%1 holds no system inventory; not imported").arg(path));
        return;
    }
    for (const char* member : {KavConst::TYPE_TAG, KavConst::ODATA_TYPE, KavConst::ODATA_ID, KavConst::ODATA_CONTEXT})
        read->removeMember(QLatin1String(member));
    // The fresh record carries this controller's identity members.
    HSharedPtr inventory(new CNorvToolsSystemInventoryNS());
    read->membersCopy(inventory, QStringList());
    if (mp_risInterface->setNorvToolsSystemInventoryNS(*inventory) == RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Imported system inventory from %1").arg(path));
    else
        KAV_LOG_ERROR(QStringLiteral("Failed to store the system inventory read from %1").arg(path));
}

RetCode CImportConfigCommandExecutor::execute()
{
    QString fileName;
    for (const HSharedPtr& parameter : m_parameters) {
        bool ok = false;
        if (parameter && parameter->gs(QStringLiteral("parameter_name"), ok) == QLatin1String(KavConst::ParamFileName))
            fileName = parameter->gs(QStringLiteral("parameter_value"), ok);
    }
    KAV_LOG_INFO(QStringLiteral("Reading settings from %1").arg(fileName));
    HIntentList settings;
    if (fileName.isEmpty() || !readConfigFileContents(fileName, settings)) {
        printUserMessage(QStringLiteral("Failed to import configuration settings from %1").arg(fileName), true, true,
                         MSG_ERROR, 0);
        return RC_Failure;
    }
    // An exported file never holds the baseline's credentials: its masked URI
    // must not replace the stored one.
    HIntentList applied;
    for (const HSharedPtr& parameter : settings) {
        bool ok = false;
        if (parameter->gi(QStringLiteral("parameter_index"), ok) == 10
            && parameter->gs(QStringLiteral("parameter_value"), ok).contains(QLatin1String(KavConst::REPLACINGSTRING))) {
            KAV_LOG_INFO(QStringLiteral("The baseline URI in %1 is masked; the stored baseline URI is kept").arg(fileName));
            continue;
        }
        applied << parameter;
    }
    RetCode result = RC_Failure;
    if (m_set) {
        m_set->setParameterList(applied);
        result = m_set->execute();
    }
    if (m_importEverything
        || (mp_risInterface->hasMember(kOwn, QStringLiteral("IsSelfUpdate"))
            && mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"))))
        importSystemInventory();
    return result;
}
