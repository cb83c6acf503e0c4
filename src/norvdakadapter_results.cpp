// CNORVDAKAdapter: the install-details report merged into the system
// inventory, the activation results, the update manager's own error code, and
// the update manager's files on disk (log gathering, execution-details files).
#include "norvdakadapter.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegExp>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter_p.h"
#include "risinterface.h"
#include "sysroot.h"

using namespace KavConst;
using dakadapter::objects;
using dakadapter::reportBool;
using dakadapter::text;

namespace {

const int kMissingInteger = -3276890;
const int kGatherTimeoutMs = 300000;
const int kArchivesKept = 6;
const QString kNotInstalled = QStringLiteral("NotInstalled");
const QString kInventoryList = QStringLiteral("ComponentInventory");
const QString kDeploymentResult = QStringLiteral("DeploymentResult");
const QString kExecutionDetailsPattern = QStringLiteral("DAK_Execution_Details*.xml");

int reportInteger(const HSharedPtr& object, const QString& member)
{
    bool present = false;
    const QString value = text(object, member, &present).trimmed();
    bool ok = false;
    const int number = value.toInt(&ok);
    return present && ok ? number : kMissingInteger;
}

QString versionOrNotInstalled(const HSharedPtr& result, const QString& member)
{
    const QString value = text(result, member);
    return value.isEmpty() ? kNotInstalled : value;
}

bool waitsForActivation(const HSharedPtr& record)
{
    const QString result = text(record, kDeploymentResult);
    return result.compare(QLatin1String("SuccessRebootRequired"), Qt::CaseInsensitive) == 0
        || result.compare(QLatin1String("Success, reboot required to activate new version"), Qt::CaseInsensitive) == 0;
}

void logSuccessFlag(const QString& name, bool success)
{
    KAV_LOG_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2").arg(name).arg(success ? 1 : 0));
}

QString executionDetailsFolder()
{
    return CSysRoot::path(QStringLiteral("/var/log/dak"));
}

// The folder of the running program (our own process, not a host path).
QString programFolder()
{
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

// The archive named by the script's output: the first match inside one line.
QString archiveNameIn(const QString& output)
{
    const QRegExp pattern(
        QStringLiteral("(NORVDAK_Logs_.+zip|NORVDAK_Logs_.+tar.gz|DAK_KAV_Logs_.+zip|DAK_KAV_Logs_.+tar.gz)"));
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        QRegExp matcher(pattern);
        if (matcher.indexIn(line) >= 0)
            return matcher.cap(0);
    }
    return QString();
}

void pruneArchives(const QString& folder)
{
    QFileInfoList archives = QDir(folder).entryInfoList(
        QStringList {QStringLiteral("*_*DAK_KAV_Logs_*.zip"), QStringLiteral("*_*DAK_KAV_Logs_*.tar.gz")},
        QDir::Files | QDir::Hidden, QDir::Time);
    while (archives.size() > kArchivesKept) {
        QFile::remove(archives.last().absoluteFilePath());
        archives.removeLast();
    }
}

} // namespace

int CNORVDAKAdapter::updateDeployResults(CHIntent& inventory)
{
    dakadapter::trace("updateDeployResults");
    const QString path = getPathToInstallDetailsXML(m_debranded);
    if (!QFileInfo::exists(path)) {
        KAV_LOG_INFO(QStringLiteral("The %1 file does not exists.\n").arg(path));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Reading the report xml file %1\n").arg(path));
    const HSharedPtr report = CHIntent::toHIntentFromNormalXMLFile(path);
    if (!report) {
        KAV_LOG_INFO(QStringLiteral("Error in reading the file %1\n").arg(path));
        return 1;
    }

    inventory.amm(QStringLiteral("IsInstallerSuccess"), reportBool(report, QStringLiteral("IsInstallerSuccess")));
    inventory.amm(QStringLiteral("HasOmittedComponents"), reportBool(report, QStringLiteral("HasOmittedComponents")));
    const int nodeCode = reportInteger(report, QStringLiteral("NodeReturnCode"));
    const QString nodeStatus = convertToRISNodeStatus(nodeCode);
    const int result = validateCommandResponse(nodeCode);
    inventory.amm(QStringLiteral("RebootRequiredAfterDeploy"), result == 3);
    inventory.amm(QStringLiteral("NodeStatus"), nodeStatus);
    inventory.amm(QStringLiteral("ComponentCount"), reportInteger(report, QStringLiteral("ComponentCount")));

    bool ok = false;
    const HSharedPtr section = report->gh(QStringLiteral("ComponentResults"), ok);
    if (!ok || !section) {
        KAV_LOG_INFO(QStringLiteral("ComponentResults section is empty in file %1").arg(path));
        return result;
    }
    HIntentList results = objects(section, QStringLiteral("Component"));
    if (results.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No components found in %1\n").arg(path));
        return result;
    }

    const bool direct = m_risinterface.getBool(QLatin1String(NORVTOOLS_SETTINGS_NS), QStringLiteral("DirectDeploy"));
    const QString requestor =
        m_risinterface.getString(QLatin1String(NORVTOOLS_NS), QStringLiteral("OperationRequestor"));
    if (!direct && requestor.compare(QLatin1String("Kelo Vorlane Pack"), Qt::CaseInsensitive) != 0) {
        updateExistingComponentDetailsList(results, inventory);
    } else {
        updateComponentDetailsListFromInstallDetails(results, inventory);
        inventory.amm(QStringLiteral("HasFailedDependencies"), reportBool(report, QStringLiteral("HasFailedDependencies")));
        inventory.amm(QStringLiteral("FirmwareComponentCount"), 0);
        inventory.amm(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    }
    // The count follows the records the inventory now holds.
    inventory.amm(QStringLiteral("ComponentCount"), inventory.ghl(kInventoryList, ok).size());
    return result;
}

void CNORVDAKAdapter::updateComponentDetailsListFromInstallDetails(HIntentList& results, CHIntent& inventory)
{
    HIntentList records;
    QStringList failed;
    for (const HSharedPtr& result : results) {
        HSharedPtr record(new CHIntent());
        const QString fileName = text(result, QStringLiteral("ComponentName"));
        record->amm(QStringLiteral("ComponentFileName"), fileName);
        record->amm(QStringLiteral("ComponentName"), text(result, QStringLiteral("ComponentDescription")));
        record->amm(QStringLiteral("InstalledVersion"), versionOrNotInstalled(result, QStringLiteral("InstalledVersion")));
        record->amm(QStringLiteral("PreviousInstalledVersion"),
                    versionOrNotInstalled(result, QStringLiteral("PreviousVersion")));
        record->amm(QStringLiteral("RebootRequired"),
                    reportInteger(result, QStringLiteral("ResultCode")) == 1 ? QStringLiteral("Yes")
                                                                             : QStringLiteral("No"));
        const bool success = reportBool(result, QStringLiteral("IsComponentSuccess"));
        if (!success)
            failed << fileName;
        logSuccessFlag(fileName, success);
        record->amm(kDeploymentResult, text(result, QStringLiteral("ComponentReturnCode")));
        record->amm(QStringLiteral("ComponentType"), QString());
        record->amm(QStringLiteral("VersionInBaseline"), QString());
        records << record;
    }
    inventory.amm(kInventoryList, records, true);
    if (!failed.isEmpty())
        inventory.amm(QStringLiteral("FailedComponents"), failed);
}

int CNORVDAKAdapter::updateExistingComponentDetailsList(HIntentList& results, CHIntent& inventory)
{
    QHash<QString, HSharedPtr> byName;
    for (const HSharedPtr& result : results)
        byName.insert(text(result, QStringLiteral("ComponentName")), result);

    bool ok = false;
    HIntentList records = inventory.ghl(kInventoryList, ok);
    if (!ok || records.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    const QString agentComponent = m_risinterface.getString(QLatin1String(NORVTOOLS_NS), QStringLiteral("KAVCompName"));
    QStringList failed;
    for (const HSharedPtr& record : records) {
        if (!record)
            continue;
        const QString fileName = text(record, QStringLiteral("ComponentFileName"));
        const auto found = byName.constFind(fileName);
        if (found == byName.constEnd()) {
            if (fileName.compare(agentComponent, Qt::CaseInsensitive) != 0)
                record->amm(kDeploymentResult, QStringLiteral("ComponentNotSelectedForDeploy"));
            continue;
        }
        const HSharedPtr& result = found.value();
        record->amm(QStringLiteral("PreviousInstalledVersion"),
                    versionOrNotInstalled(result, QStringLiteral("PreviousVersion")));
        record->amm(QStringLiteral("InstalledVersion"), versionOrNotInstalled(result, QStringLiteral("InstalledVersion")));
        const bool success = reportBool(result, QStringLiteral("IsComponentSuccess"));
        if (!success)
            failed << fileName;
        logSuccessFlag(fileName, success);
        record->amm(kDeploymentResult, text(result, QStringLiteral("ComponentReturnCode")));
    }
    inventory.amm(kInventoryList, records, true);
    if (!failed.isEmpty())
        inventory.amm(QStringLiteral("FailedComponents"), failed);
    return 0;
}

bool CNORVDAKAdapter::updateActivationResults(CHIntent& inventory, bool activateAll)
{
    dakadapter::trace("updateActivationResults");
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    bool ok = false;
    HIntentList records = inventory.ghl(kInventoryList, ok);
    if (!ok || records.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return true;
    }
    KAV_LOG_INFO(QStringLiteral("Component Inventory is getting updated after activation\n"));
    const bool all = m_offline || activateAll;
    bool changed = false;
    for (const HSharedPtr& record : records) {
        if (!record || !waitsForActivation(record))
            continue;
        if (!all && m_pendingcomponents.contains(text(record, QStringLiteral("ComponentFileName"))))
            continue;
        record->amm(kDeploymentResult, QStringLiteral("Success"));
        changed = true;
    }
    inventory.amm(kInventoryList, records, true);
    return all ? !changed : false;
}

QString CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML()
{
    const QFileInfoList files =
        QDir(executionDetailsFolder()).entryInfoList(QStringList {kExecutionDetailsPattern}, QDir::Files, QDir::Time);
    if (files.isEmpty())
        return QString();
    const QFileInfo newest = files.first();
    if (!QFileInfo::exists(newest.absoluteFilePath())) {
        KAV_LOG_INFO(QStringLiteral("DAK_Execution_Details xml file does not exists.\n"));
        return QString();
    }
    const QString path = newest.absoluteFilePath();
    KAV_LOG_INFO(QStringLiteral("DAK_Execution_Details xml %1 exists.\n").arg(path));
    const HSharedPtr details = CHIntent::toHIntentFromNormalXMLFile(path);
    if (!details) {
        KAV_LOG_WARN(QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n").arg(path));
        return QString();
    }
    bool ok = false;
    if (reportBool(details, QStringLiteral("startuperror"))) {
        const HSharedPtr report = details->gh(QStringLiteral("errorreport"), ok);
        if (!ok || !report) {
            KAV_LOG_INFO(QStringLiteral("<errorreport> element does not exist in file %1").arg(path));
            return QString();
        }
        return text(report, QStringLiteral("errorcode"));
    }
    const HSharedPtr nodeResults = details->gh(QStringLiteral("noderesults"), ok);
    if (!ok || !nodeResults) {
        KAV_LOG_INFO(QStringLiteral("<noderesults> element does not exist in file %1").arg(path));
        return QString();
    }
    QString code;
    for (const HSharedPtr& node : objects(nodeResults, QStringLiteral("node"))) {
        if (text(node, QStringLiteral("name")).compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            continue;
        const HSharedPtr error = node->gh(QStringLiteral("error"), ok);
        if (!ok || !error)
            KAV_LOG_INFO(QStringLiteral("<error> element does not exist in file %1 for localhost node.").arg(path));
        else
            code = text(error, QStringLiteral("code"));
    }
    return code;
}

int CNORVDAKAdapter::removeExecutionDetailsXMLs()
{
    int result = 0;
    const QString folder = executionDetailsFolder();
    for (const QString& name : QDir(folder).entryList(QStringList {kExecutionDetailsPattern},
                                                      QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = QDir(folder).absoluteFilePath(name);
        if (QFileInfo::exists(path) && !CGlobal::deleteFile(path))
            result = 1;
    }
    return result;
}

bool CNORVDAKAdapter::gatherLogs(const QString& operationWord, bool preferStagedScript, bool moveToLogArchive,
                                 const QString& dakDirectory, QString& archivePath, bool withAgentLogs,
                                 bool withDebugLogDirectory)
{
    const QString script = QLatin1String(GATHERLOGS_SCRIPT);
    const QString staged = QDir(dakDirectory).absoluteFilePath(script);
    const QString ownFolder = programFolder();
    const QString beside = QDir(ownFolder).absoluteFilePath(script);
    const bool stagedExists = QFileInfo::exists(staged);
    const bool besideExists = QFileInfo::exists(beside);
    KAV_LOG_INFO(QStringLiteral("file exists %1\n").arg(stagedExists ? 1 : 0));
    KAV_LOG_INFO(QStringLiteral("app file exists %1").arg(besideExists ? 1 : 0));

    QString program;
    QString folder;
    // The staged script is the update manager's: run only as part of a
    // build that passes its signature check.
    if (stagedExists && preferStagedScript && filesVerified(dakDirectory)) {
        program = staged;
        folder = QDir(dakDirectory).absolutePath();
    } else if (besideExists) {
        program = beside;
        folder = ownFolder;
    } else {
        KAV_LOG_WARN(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"));
        return false;
    }
    // Run only a script that no one else could have changed.
    QString reason;
    if (!CGlobal::isOwnPrivateFile(program, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("Not running the log gathering script %1: %2").arg(program, reason));
        return false;
    }

    QStringList args;
    if (withDebugLogDirectory) {
        QString debugFolder = CGlobal::g_tmpDir.canonicalPath();
        if (debugFolder.isEmpty()) {
            KAV_LOG_INFO(QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog").arg(dakDirectory));
            debugFolder = dakDirectory;
        }
        debugFolder += QStringLiteral("/dak");
        KAV_LOG_INFO(QStringLiteral("Path for dak debug log directory: %1").arg(debugFolder));
        args << QStringLiteral("--debuglogdir") << debugFolder;
    }
    if (withAgentLogs)
        args << QStringLiteral("-kavlogs");
    KAV_LOG_INFO(QStringLiteral("In gatherlogs(); programName=%1 argList=%2").arg(program, args.join(QLatin1Char(' '))));

    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    if (!CGlobal::runProcess(folder, program, args, out, err, exitCode,
                             static_cast<int>(CSysRoot::scaledMs(kGatherTimeoutMs)))) {
        KAV_LOG_WARN(QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    // The name must be a file the script left in its folder, not a path.
    const QString name = archiveNameIn(QString::fromUtf8(out));
    const QFileInfo archive(QDir(folder).absoluteFilePath(name));
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !archive.isFile() || archive.isSymLink()) {
        KAV_LOG_WARN(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    const QString newName = QStringLiteral("%1_%2").arg(operationWord, name);
    const QString renamed = QDir(folder).absolutePath() + QLatin1Char('/') + newName;
    if (!QFile::rename(archive.absoluteFilePath(), renamed)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to rename the logs file %1 to %2").arg(name, newName));
        return false;
    }
    archivePath = renamed;
    KAV_LOG_INFO(QStringLiteral("Logs file name: %1").arg(archivePath));

    if (moveToLogArchive) {
        const QString logArchive = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("logs"));
        const bool moved = CGlobal::makePrivateDir(logArchive)
            && CGlobal::copyFolder(folder, logArchive,
                                   QStringList {operationWord + QStringLiteral("_*DAK_KAV_Logs_*.tar.gz")}, false,
                                   false, true, QStringList(), 0);
        if (moved)
            KAV_LOG_INFO(QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(logArchive));
        else
            KAV_LOG_ERROR(QStringLiteral("Gatherlogs copy failed\n"));
        pruneArchives(logArchive);
    }
    return true;
}
