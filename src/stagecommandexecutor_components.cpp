// CStageCommandExecutor: the components of a stage. Which packages of the
// bundle are candidates (the install set, the self-discovery packages of the
// bundle's baseline database, or the default rule), their copy into the
// staging directory within the staging budget, and after the update
// manager's inventory run the staging directory brought to the applicable set.
#include "stagecommandexecutor.h"

#include <QDir>
#include <QFileInfo>
#include <QRegExp>

#include "constants.h"
#include "dbconnection.h"
#include "dbstatement.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "risinterface.h"
#include "stagingdirectory.h"
#include "sysroot.h"

using namespace KavConst;

namespace {

const int kStagedPauseMs = 10000;

QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    const QString value = record ? record->gs(QLatin1String(name), ok) : QString();
    return ok ? value : QString();
}

// A name from the update manager's report used as a file name: one plain
// entry of a folder, never a path.
bool isBareName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QStringList entries(const QString& folder, const QStringList& patterns, QDir::Filters kinds)
{
    QDir dir(folder);
    dir.setNameFilters(patterns);
    dir.setFilter(kinds | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    return dir.entryList();
}

QString selfDiscoveryQuery()
{
    const QString key = QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING like \"%:%1%\"");
    const char* const keys[] = {"QLOGIC", "EMULEX",  "BROCADE",  "NIC",    "INTEL_NIC", "NETXEN_NIC", "TAPE",
                                "SEP",    "BPM",     "broadcom", "sashba", "lom",       "legacy",     "sactrl"};
    const QString t3 = QStringLiteral("\t\t\t");
    const QString t4 = QStringLiteral("\t\t\t\t");
    QString deviceClass = QStringLiteral("(") + QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING like \"%firmware%\"")
        + t3 + QStringLiteral("AND (") + key.arg(QLatin1String(keys[0]));
    for (std::size_t i = 1; i < sizeof keys / sizeof keys[0]; ++i)
        deviceClass += t4 + QStringLiteral("OR ") + key.arg(QLatin1String(keys[i]));
    deviceClass += t4 + QStringLiteral(")") + t3 + QStringLiteral(")") + QStringLiteral("\t\t");
    return QStringLiteral("select %1 where %2 AND %3 AND (%4 OR %5)")
        .arg(QStringLiteral("DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey"),
             QStringLiteral("[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG"),
             QStringLiteral("([CComponent].component_file_name_h_STRING like \"%.rpm\" OR "
                            "[CComponent].component_file_name_h_STRING like \"%.scexe\")"),
             QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\""), deviceClass);
}

// Runs one query and appends its non-empty first column; false when it
// could not be created or run.
bool runListQuery(CDBConnection& connection, const QString& sql, QStringList& out)
{
    CDBStatement* statement = connection.createStatement(sql);
    if (!statement) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create query statement."));
        return false;
    }
    if (!statement->execute()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to execute the statement: %1").arg(sql));
        connection.deleteStatement(&statement);
        return false;
    }
    // execute() stands on the first row when there is one; a finished
    // statement has no column to read.
    bool more = statement->numColumns() > 0;
    while (more) {
        bool ok = false;
        const QString name = statement->getText(0, ok);
        if (ok && !name.isEmpty())
            out << name;
        more = statement->nextRow();
    }
    connection.deleteStatement(&statement);
    return true;
}

// Older agent packages among the names, pattern by pattern.
QStringList olderAgentPackages(const QStringList& names)
{
    QStringList found;
    for (const char* pattern : KavDownloadExclusionPatterns) {
        const QRegExp re(QLatin1String(pattern), Qt::CaseInsensitive);
        for (const QString& name : names)
            if (re.indexIn(name) >= 0)
                found << name;
    }
    return found;
}

// The staging directory, created 0700 when missing, and checked before any
// file goes into it. Empty reason when it may be used.
QString stagingProblem(const QString& stagingDir, bool create)
{
    if (create && !QFileInfo(stagingDir).exists() && !QFileInfo(stagingDir).isSymLink()) {
        KAV_LOG_INFO(QStringLiteral("swpackages directory not present in staging directory...creating it"));
        if (CGlobal::makePrivateDir(stagingDir))
            KAV_LOG_INFO(QStringLiteral("swpackages directory successfully created"));
    }
    QString reason;
    if (CStagingDirectory::check(stagingDir, &reason))
        return QString();
    KAV_LOG_ERROR(QStringLiteral("Refusing to use the staging directory %1: %2").arg(stagingDir, reason));
    return reason;
}

} // namespace

bool CStageCommandExecutor::getSelfDiscoveryComponentList(QStringList& list, QString databasePath,
                                                          QString packagesDir)
{
    // The database comes from the bundle image: it gets a connection of its
    // own, read-only, and the process-wide pool stays on the agent's database.
    if (!QFileInfo(databasePath).isFile()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to connect to Database."));
        return true;
    }
    CDBConnection connection(databasePath);
    if (!connection.initDBReadOnly()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to connect to Database."));
        return true;
    }
    const bool selfDiscoveryRan = runListQuery(connection, selfDiscoveryQuery(), list);
    QStringList known;
    runListQuery(connection,
                 QStringLiteral("select DISTINCT component_file_name_h_STRING FROM CComponent where "
                                "component_file_name_h_STRING like \"%.rpm\" OR component_file_name_h_STRING like "
                                "\"%.scexe\""),
                 known);
    // Without the self-discovery answer the stage downloads everything.
    if (!selfDiscoveryRan)
        return true;

    const QStringList present =
        entries(packagesDir, QStringList {QStringLiteral("*.rpm"), QStringLiteral("*.scexe")}, QDir::Files);
    for (int i = list.size() - 1; i >= 0; --i)
        if (!present.contains(list.at(i), Qt::CaseSensitive))
            list.removeAt(i);
    for (const QString& name : present)
        if (!known.contains(name, Qt::CaseSensitive))
            list << name;
    return false;
}

RetCode CStageCommandExecutor::downloadComponents(QString packagesDir, QString stagingDir, HIntentList& components,
                                                  QStringList& names, bool directDeploy, bool debranded,
                                                  bool& noComponents)
{
    QStringList filters;
    if (directDeploy) {
        const HIntentList installSet = mp_risInterface->getHIntentList(QLatin1String(NORVTOOLS_SETTINGS_NS),
                                                                       QStringLiteral("InstallSet"));
        for (const HSharedPtr& entry : installSet) {
            bool ok = false;
            const QString name = entry ? entry->gs(QStringLiteral("InstallComponent"), ok) : QString();
            if (!ok || filters.contains(name, Qt::CaseInsensitive))
                continue;
            filters << name;
            HSharedPtr record(new CHIntent());
            record->amm(QStringLiteral("name"), QString());
            record->amm(QStringLiteral("filename"), name);
            components << record;
        }
    } else if (!names.isEmpty()) {
        filters = names;
    } else {
        filters << QStringLiteral("*.rpm");
        if (!debranded)
            for (const char* name : DefaultStagePackages)
                filters << QLatin1String(name);
    }

    KAV_LOG_INFO(QStringLiteral("dir = :%1").arg(QDir(packagesDir).absolutePath()));
    QStringList files = entries(packagesDir, filters, QDir::Files);
    filters << QStringLiteral("bp*.xml");

    const QStringList exclusions = olderAgentPackages(files);
    KAV_LOG_INFO(QStringLiteral("number of components in exclusion list are :%1").arg(exclusions.size()));
    if (!exclusions.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("contents of exclusion list are :%1").arg(exclusions.join(QLatin1Char(','))));
        const QStringList present = entries(packagesDir, exclusions, QDir::Files);
        if (!directDeploy && !present.isEmpty()
            && mp_risInterface->getBool(QLatin1String(NORVTOOLS_NS), QStringLiteral("IsSelfUpdate")))
            mp_risInterface->setBool(QLatin1String(NORVTOOLS_NS), QStringLiteral("IsSelfUpdate"), false);
        KAV_LOG_INFO(QStringLiteral("Component count is %1").arg(files.size()));
        for (const QString& name : present) {
            if (files.isEmpty())
                break;
            if (files.removeAll(name) > 0)
                KAV_LOG_INFO(QStringLiteral("Removed component %1 from the install set").arg(name));
        }
    }

    if (files.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("There are no components in the provided ZRX. Thus moving the state to activated"));
        const RetCode rc = updateRequestStatus(
            QStringLiteral("Activated"),
            QStringLiteral("Moving the firmware Install state to activated as the server is up-to-date"), RC_Success,
            true, RC_NoAdditionalMessage, QStringList(), QString());
        noComponents = true;
        return rc;
    }

    RetCode result = RC_Success;
    quint64 required = 0;
    const bool usable = stagingProblem(stagingDir, true).isEmpty();
    if (usable && !checkFreeSpaceComp(packagesDir, files, stagingDir, required)) {
        result = updateRequestStatus(QStringLiteral("StageFailed"),
                                     QStringLiteral("Insufficient available disk space to copy the components; "
                                                    "Staging Failed"),
                                     RC_InsufficientDiskSpace, false, RC_InsufficientDiskSpaceDetail,
                                     QStringList {stagingDir, QString::number(required)}, QString());
    } else if (!usable
               || !CGlobal::copyFolder(packagesDir, stagingDir, filters, false, false, false, exclusions,
                                       StagingBudgetMs)) {
        KAV_LOG_ERROR(QStringLiteral("Copying failed"));
        if (CGlobal::stagingElapsedMs() <= StagingBudgetMs)
            result = updateRequestStatus(
                QStringLiteral("StageFailed"),
                QStringLiteral("Components could not be copied to staging directory/swpackages; Staging Failed"),
                RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
        else
            result = updateRequestStatus(QStringLiteral("StageFailed"),
                                         QStringLiteral("Components could not be copied in the alloted time for staging"),
                                         RC_StagingTimeOutOccurred, false, RC_NoAdditionalMessage, QStringList(), QString());
    } else {
        if (directDeploy && debranded) {
            if (copyCompsigFiles(packagesDir, stagingDir, files))
                KAV_LOG_INFO(QStringLiteral("copied the compsig files"));
            else
                KAV_LOG_ERROR(QStringLiteral("compsig files copying failed"));
        }
        for (const QString& conf : entries(packagesDir, QStringList {QStringLiteral("*_conf")}, QDir::Dirs)) {
            if (CGlobal::copyFolder(joinPath(packagesDir, conf), joinPath(stagingDir, conf), QStringList(), true,
                                    false, false, QStringList(), 0))
                KAV_LOG_INFO(QStringLiteral("Copied config directory %1").arg(conf));
            else
                KAV_LOG_WARN(QStringLiteral("Unable to copy config directory %1").arg(conf));
        }
    }
    KAV_LOG_INFO(QStringLiteral("Elapsed time = %1").arg(CGlobal::stagingElapsedMs()));
    return result;
}

RetCode CStageCommandExecutor::removeInApplicableComponents(QString stagingDir, HIntentList& components)
{
    if (!stagingProblem(stagingDir, false).isEmpty())
        return RC_Failure;
    QStringList patterns;
    for (const HSharedPtr& record : components) {
        const QString name = member(record, "filename");
        const int cut = name.endsWith(QLatin1String(".scexe"), Qt::CaseInsensitive) ? 6 : 4;
        patterns << name.left(qMax(0, name.size() - cut)) + QLatin1Char('*');
    }
    const QDir::Filters kinds = QDir::Files | QDir::Dirs | QDir::System | QDir::Hidden;
    // No pattern, no selection: with no records everything counts as applicable.
    const QStringList applicable = entries(stagingDir, patterns.isEmpty() ? QStringList {QStringLiteral("*")} : patterns,
                                           kinds);
    const QStringList candidates = entries(stagingDir,
                                           QStringList {QStringLiteral("*.rpm"), QStringLiteral("*.scexe"),
                                                        QStringLiteral("*.compsig"), QStringLiteral("*_conf")},
                                           kinds);
    // The update manager's signed lists stay: its files are checked again
    // before every launch.
    QStringList own;
    for (const char* list : KavConst::DakSignatureLists)
        own << QLatin1String(list);
    RetCode result = RC_NoError;
    for (const QString& name : candidates) {
        if (applicable.contains(name, Qt::CaseInsensitive) || own.contains(name, Qt::CaseInsensitive))
            continue;
        const QString path = QDir(stagingDir).absoluteFilePath(name);
        if (path.contains(QLatin1String("_conf"), Qt::CaseInsensitive)) {
            if (!CGlobal::removeFolder(path)) {
                KAV_LOG_INFO(QStringLiteral("Unable to delete folder %1").arg(path));
                result = RC_Failure;
            }
        } else if (!CGlobal::deleteFile(path)) {
            KAV_LOG_INFO(QStringLiteral("Unable to delete component %1").arg(path));
            result = RC_Failure;
        }
    }
    return result;
}

bool CStageCommandExecutor::checkFreeSpaceNorvdakComp(QString sourceDir, HIntentList components, QString stagingDir)
{
    QStringList names;
    for (const HSharedPtr& record : components)
        names << member(record, "filename");
    quint64 required = 0;
    return checkFreeSpaceComp(sourceDir, names, stagingDir, required);
}

RetCode CStageCommandExecutor::copyApplicableComponents(HIntentList components, QString stagingDir, QString sourceDir,
                                                        QString ownPackage)
{
    if (!checkFreeSpaceNorvdakComp(sourceDir, components, stagingDir))
        return RC_Failure;
    const bool usable = stagingProblem(stagingDir, true).isEmpty();
    QStringList staged;
    bool failed = !usable;
    bool refused = false;
    for (const HSharedPtr& record : components) {
        if (failed)
            break;
        const QString fileName = member(record, "filename");
        if (CNORVDAKAdapter::isKAVPackageFile(fileName)) {
            KAV_LOG_INFO(QStringLiteral("\tSkipping KAV component[%1] to block rewrite/downgrade ").arg(fileName));
            continue;
        }
        if (!isBareName(fileName)) {
            KAV_LOG_ERROR(QStringLiteral("Component file name [%1] is not a plain file name; not staging it").arg(fileName));
            refused = true;
            continue;
        }
        if (!ownPackage.trimmed().isEmpty()
            && fileName.trimmed().compare(ownPackage.trimmed(), Qt::CaseInsensitive) == 0) {
            QString compName;
            QString compVersion;
            getCompNameAndVersion(fileName, compName, compVersion);
        }
        const QString displayName = member(record, "name");
        KAV_LOG_INFO(QStringLiteral("\tCopying %1 from %2 to %3 ").arg(fileName, sourceDir, stagingDir));
        if (CGlobal::copyFile(joinPath(sourceDir, fileName), joinPath(stagingDir, fileName), false)) {
            printUserMessage(displayName.isEmpty() ? QStringLiteral("Staging %1").arg(fileName)
                                                   : QStringLiteral("Staging %1 : %2").arg(fileName, displayName),
                             true, true, MSG_INFO, 0);
            staged << fileName;
            if (copyCompsigFiles(sourceDir, stagingDir, QStringList {fileName}))
                KAV_LOG_INFO(QStringLiteral("Compsig file is copied successfully"));
            else
                KAV_LOG_WARN(QStringLiteral("Copy of compsig file failed"));
            QString conf = fileName;
            conf.remove(QStringLiteral(".rpm"), Qt::CaseInsensitive);
            conf += QStringLiteral("_conf");
            const QFileInfo confDir(joinPath(sourceDir, conf));
            if (confDir.isDir() && !confDir.isSymLink()) {
                if (CGlobal::copyFolder(confDir.filePath(), joinPath(stagingDir, conf), QStringList(), true, false,
                                        false, QStringList(), 0))
                    KAV_LOG_INFO(QStringLiteral("Copied config directory %1\n").arg(conf));
                else
                    KAV_LOG_WARN(QStringLiteral("Unable to copy config directory %1\n").arg(conf));
            }
        } else {
            if (displayName.isEmpty()) {
                const QString text = QStringLiteral("Staging failed %1\n").arg(fileName);
                printUserMessage(text, true, true, MSG_ERROR, 0);
            } else {
                printUserMessage(QStringLiteral("Staging failed %1 : %2").arg(fileName, displayName), true, true,
                                 MSG_ERROR, 0);
            }
            staged.clear();
            failed = true;
        }
    }

    setGranularMessage(RC_StageComponent, staged.join(QLatin1Char(',')), false);
    CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kStagedPauseMs)));

    const QStringList bundleXml = entries(sourceDir, QStringList {QStringLiteral("bp*.xml")}, QDir::Files);
    const QString xml = bundleXml.isEmpty() ? QString() : bundleXml.first();
    bool xmlCopied = false;
    if (usable && !xml.isEmpty())
        xmlCopied = CGlobal::copyFile(joinPath(sourceDir, xml), joinPath(stagingDir, xml), true);
    if (xmlCopied)
        KAV_LOG_INFO(QStringLiteral("Successfully copied %1 file from swpackages to staging directory").arg(xml));
    else
        KAV_LOG_ERROR(QStringLiteral("Could not copy the %1 file from swpackages to staging directory").arg(xml));
    return (failed || refused || !xmlCopied) ? RC_FileCopyError : RC_NoError;
}
