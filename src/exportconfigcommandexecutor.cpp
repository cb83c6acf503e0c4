// The settings export and the automatic settings backups.
#include "exportconfigcommandexecutor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <optional>
#include <stdexcept>
#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "logtext.h"
#include "norvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "settingsfile.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString summaryLine(const QString& label, const QString& value)
{
    return QStringLiteral("%1:  %2\n").arg(label.leftJustified(50, QLatin1Char('.')),
                                          logtext::shown(value).leftJustified(50));
}

// The set words of the child record's flags, in the order given; "None"
// when none is set, empty when the child is missing.
// Why the inventory file may not be written into folder, or empty. A
// missing folder is no refusal: the inventory step then only fails.
QString inventoryFolderProblem(const QString& folder)
{
    const QFileInfo info(CSysRoot::path(folder));
    if (folder.isEmpty() || (!info.exists() && !info.isSymLink()))
        return QString();
    // The controller supplies both the folder and the content: only a
    // staging directory of the agent's own is written.
    QString reason;
    return CStagingDirectory::claim(folder, &reason) ? QString() : reason;
}

QString flagWords(CRISInterface& records, const char* child, const QList<QPair<const char*, const char*>>& flags)
{
    const HSharedPtr record = records.getHIntent(kSettings, QLatin1String(child));
    if (!record) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read %1").arg(QLatin1String(child)));
        return QString();
    }
    QStringList words;
    for (const auto& flag : flags) {
        bool ok = false;
        if (record->gb(QLatin1String(flag.first), ok) && ok)
            words << QLatin1String(flag.second);
    }
    return words.isEmpty() ? QStringLiteral("None") : words.join(QLatin1Char(','));
}

} // namespace

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool autoMode, bool silent, bool backup,
                                                           CRISInterface& recordsView, HIntentList parameters,
                                                           bool full)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_backup(backup)
    , m_full(full)
    , m_parameters(std::move(parameters))
{ }

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

QString CExportConfigCommandExecutor::formConfigFileName()
{
    const QDateTime now = QDateTime::currentDateTime();
    return QCoreApplication::applicationDirPath() + QLatin1Char('/')
           + QLatin1String(KavConst::EXPORT_CONFIG_DEFAULT_FILE_NAME) + QLatin1Char('_')
           + now.toString(QStringLiteral("dd-MM-yyyy")) + QLatin1Char('_') + now.toString(QStringLiteral("hh-mm-ss"))
           + QStringLiteral(".dat");
}

QString CExportConfigCommandExecutor::formForceOptions()
{
    return flagWords(*mp_risInterface, "InstallationOptions",
                     {{"Rewrite", "REWRITE"}, {"Downgrade", "DOWNGRADE"}, {"FirmwareOnly", "FIRMWARE"},
                      {"SoftwareOnly", "SOFTWARE"}});
}

QString CExportConfigCommandExecutor::formOptionalComponents()
{
    return flagWords(*mp_risInterface, "OptionalComponents", {{"WEM", "WEM"}, {"SNMP", "SNMP"}, {"WBEM", "WBEM"}});
}

void CExportConfigCommandExecutor::fillRebootOptions(QString& fileText, QString& summary)
{
    const HSharedPtr options = mp_risInterface->getHIntent(kSettings, QStringLiteral("RebootOptions"));
    if (!options) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read RebootOptions"));
        return;
    }
    bool ok = false;
    const QString action = options->gs(QStringLiteral("Action"), ok);
    const QString message = options->gs(QStringLiteral("RebootMessage"), ok);
    const QString delay = QString::number(options->gll(QStringLiteral("DelaySeconds"), ok));
    CSettingsFile::appendEntry(fileText, QStringLiteral("ACTION"), action);
    summary += summaryLine(QStringLiteral("RebootAction"), action);
    CSettingsFile::appendEntry(fileText, QStringLiteral("REBOOTMESSAGE"), message);
    summary += summaryLine(QStringLiteral("RebootMessage"), message);
    CSettingsFile::appendEntry(fileText, QStringLiteral("REBOOTDELAY"), delay);
    summary += summaryLine(QStringLiteral("RebootDelay"), delay);
}

void CExportConfigCommandExecutor::leftOut(const QString& entry, const QString& member, const QString& ns)
{
    printUserMessage(QStringLiteral("%1 is left out of %2: the agent's %3 record on Kelo has no member %4")
                         .arg(entry, m_fileName, ns == kOwn ? QStringLiteral("own") : ns, member),
                     true, true, MSG_WARNING, 0);
}

std::optional<QString> CExportConfigCommandExecutor::entryValue(const QString& ns, const char* member, Kind kind,
                                                                const char* entry)
{
    CRISInterface& r = *mp_risInterface;
    const QString name = QLatin1String(member);
    if (!r.hasMember(ns, name)) {
        leftOut(QLatin1String(entry), name, ns);
        return std::nullopt;
    }
    // Present with another type, the typed read throws: such a value cannot
    // be told, and a backup that guesses it would restore the wrong setting.
    switch (kind) {
    case Kind::Text: return r.getString(ns, name);
    case Kind::Number: return QString::number(r.getInteger(ns, name));
    case Kind::Flag: return boolText(r.getBool(ns, name));
    }
    return std::nullopt;
}

QString CExportConfigCommandExecutor::stagingDirectory()
{
    const QString name = QStringLiteral("StagingDirectory");
    return mp_risInterface->hasMember(kOwn, name) ? mp_risInterface->getString(kOwn, name) : QString();
}

int CExportConfigCommandExecutor::exportSystemInventoryNS()
{
    CNorvToolsSystemInventoryNS inventory;
    mp_risInterface->getNorvToolsSystemInventoryNS(inventory);
    inventory.removeMember(QLatin1String(KavConst::TYPE_TAG));
    inventory.removeMember(QLatin1String(KavConst::ODATA_TYPE));
    const QString json = inventory.toJsonFromHIntent();
    const QString folder = stagingDirectory();
    const QString refusal = inventoryFolderProblem(folder);
    if (!refusal.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is refused: %2; system inventory export failed")
                          .arg(folder, refusal));
        return 1;
    }
    if (folder.isEmpty() || !QDir(CSysRoot::path(folder)).exists()) {
        KAV_LOG_ERROR(QStringLiteral("Staging Directory %1 does not exists; system inventory export failed").arg(folder));
        return 1;
    }
    const QString path = folder + QLatin1Char('/') + QLatin1String(KavConst::EXPORT_SYSTEM_INVENTORY_FILE_NAME);
    if (!CGlobal::writeToFile(json, CSysRoot::path(path))) {
        KAV_LOG_ERROR(QStringLiteral("Could not write to %1; system inventory export failed").arg(path));
        return 1;
    }
    return 0;
}

RetCode CExportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;

    QString fileName;
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        if (m_parameters.first()->gs(QStringLiteral("parameter_name"), ok) == QLatin1String(KavConst::ParamFileName))
            fileName = m_parameters.first()->gs(QStringLiteral("parameter_value"), ok);
    }
    if (fileName.isEmpty())
        fileName = formConfigFileName();
    m_fileName = fileName;
    m_failure.clear();
    if (!m_backup)
        return exportSettings(fileName);
    // A backup is a side step of another command: it must not end that one.
    try {
        return exportSettings(fileName);
    } catch (const std::exception& e) {
        m_failure = QString::fromLocal8Bit(e.what());
        KAV_LOG_ERROR(QStringLiteral("The settings backup %1 was not written: %2").arg(fileName, m_failure));
        return RC_Failure;
    }
}

RetCode CExportConfigCommandExecutor::exportSettings(const QString& fileName)
{
    CRISInterface& r = *mp_risInterface;
    // Records that cannot be read would be written as empty settings over a
    // good file.
    for (const QString& ns : {kOwn, kSettings}) {
        if (r.initialize(ns) != RC_NoError) {
            m_failure = QStringLiteral("the agent's settings could not be read from Kelo");
            printUserMessage(
                QStringLiteral("Failed to export: the agent's settings could not be read from Kelo; %1 is not written")
                    .arg(fileName),
                true, true, MSG_ERROR, 0);
            return RC_Failure;
        }
    }
    // Records an older agent laid, or a controller left, may lack members:
    // what they lack is left out of the file (and so left as it is by an
    // import of it), the rest is written.
    const QString flag = QStringLiteral("IsSelfUpdate");
    const bool selfUpdate = r.hasMember(kOwn, flag) && r.getBool(kOwn, flag);
    const bool internalDue = m_full || (selfUpdate && !m_backup);
    if (internalDue && !m_backup) {
        // Judged before anything is written: a settings file without its
        // inventory would only half restore the agent on import.
        const QString folder = stagingDirectory();
        const QString refusal = inventoryFolderProblem(folder);
        if (!refusal.isEmpty()) {
            printUserMessage(QStringLiteral("Failed to export: the staging directory %1 is refused for the system "
                                            "inventory: %2; %3 is not written")
                                 .arg(folder, refusal, fileName),
                             true, true, MSG_ERROR, 0);
            return RC_Failure;
        }
    }

    QString text;
    QString summary = QStringLiteral("Exporting configuration setting to %1\n").arg(logtext::shown(fileName));
    auto put = [&](const char* name, const std::optional<QString>& value) {
        if (value)
            CSettingsFile::appendEntry(text, QLatin1String(name), *value);
    };
    auto putMember = [&](const char* name, const QString& ns, const char* member, Kind kind) {
        put(name, entryValue(ns, member, kind, name));
    };
    auto add = [&](const char* name, const char* label, const std::optional<QString>& value) {
        put(name, value);
        if (value)
            summary += summaryLine(QLatin1String(label), *value);
    };
    // The summary labels these entries by the member's name.
    auto addMember = [&](const char* name, const QString& ns, const char* member, Kind kind) {
        add(name, member, entryValue(ns, member, kind, name));
    };
    if (internalDue) {
        std::optional<QString> uri = entryValue(kSettings, "UriBaseline", Kind::Text, "BASELINEURI");
        if (uri)
            CGlobal::maskUsernameAndPassword(*uri);
        if (m_full)
            putMember("ISSELFUPDATE", kOwn, "IsSelfUpdate", Kind::Flag);
        else
            put("ISSELFUPDATE", QStringLiteral("true"));
        putMember("KAVCOMPNAME", kOwn, "KAVCompName", Kind::Text);
        putMember("SELFUPDATESTATUS", kOwn, "SelfUpdateStatus", Kind::Text);
        putMember("OPERATIONREQUESTOR", kOwn, "OperationRequestor", Kind::Text);
        putMember("NORVDAKPID", kOwn, "NORVDAKPID", Kind::Number);
        putMember("REQUESTSTATUS", kSettings, "RequestStatus", Kind::Text);
        putMember("BASELINEVERSION", kSettings, "UriBaselineVersion", Kind::Text);
        put("BASELINEURI", uri);
        putMember("INSTALLSTAGEOCCURREDMODE", kSettings, "InstallOrStageOccurredViaMode", Kind::Text);
        putMember("VERIFY", kOwn, "Verify", Kind::Text);
        putMember("DirectDeploy", kSettings, "DirectDeploy", Kind::Flag);
    }

    add("FORCE", "ForceOptions", formForceOptions());
    fillRebootOptions(text, summary);
    // No version at all is no 2.3.5 version.
    const QString versionMember = QStringLiteral("ServiceVersion");
    const QString version = r.hasMember(kOwn, versionMember) ? r.getString(kOwn, versionMember) : QString();
    if (!version.contains(QLatin1String("2.3.5")))
        addMember("STAGINGDIRECTORY", kOwn, "StagingDirectory", Kind::Text);
    addMember("SAVELOGS", kSettings, "SaveLogs", Kind::Flag);
    addMember("TPMBYPASSFLAG", kSettings, "TpmByPassFlag", Kind::Flag);
    addMember("POLLINGINTERVALINMINUTES", kOwn, "PollingIntervalInMinutes", Kind::Number);
    addMember("IGNOREWARNINGS", kSettings, "IgnoreWarnings", Kind::Flag);
    add("OPTIONALCOMPONENTS", "OptionalComponents", formOptionalComponents());
    addMember("MODE", kOwn, "Mode", Kind::Text);
    addMember("STAGERETRYCOUNT", kSettings, "StageRetryCount", Kind::Number);
    addMember("ENABLEKELOQUEUEDUPDATES", kSettings, "EnableKeloQueuedUpdates", Kind::Flag);
    addMember("REBOOTALLOWED", kSettings, "RebootAllowed", Kind::Flag);

    RetCode result = RC_NoError;
    QString refused;
    if (CSettingsFile::write(text, fileName, &refused)) {
        printUserMessage(summary, false, true, MSG_INFO, 0);
        printUserMessage(QStringLiteral("Exported to %1 successfully").arg(fileName), true, true, MSG_INFO, 0);
    } else {
        m_failure = refused.isEmpty() ? QStringLiteral("the file could not be created") : refused;
        if (!refused.isEmpty())
            printUserMessage(QStringLiteral("Not writing %1: %2").arg(fileName, refused), true, true, MSG_ERROR, 0);
        printUserMessage(QStringLiteral("Failed to export: Unable to create %1 file").arg(fileName), true, true,
                         MSG_ERROR, 0);
        result = RC_Failure;
    }
    if (internalDue) {
        KAV_LOG_INFO(QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventoryNS() == 0)
            KAV_LOG_INFO(QStringLiteral("Successfully exported system inventory content"));
        else
            KAV_LOG_ERROR(QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}
