// CKELOQueuedUpdateExecutor: applying one queue item, the component that the
// agent installs itself through CInstall.
#include "keloqueuedupdateexecutor.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "constants.h"
#include "global.h"
#include "install.h"
#include "keloupdatetask.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "queuedinstallrecord.h"
#include "risinterface.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const int kMaxComponentFileName = 127;

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record ? record->gs(QLatin1String(name), ok) : QString();
}

bool isAgentComponent(const QString& name)
{
    return name.simplified().contains(QLatin1String(KavConst::KavPackageDisplayName), Qt::CaseInsensitive);
}

int versionField(const QStringList& fields, int i)
{
    bool ok = false;
    const int value = i < fields.size() ? fields.at(i).toInt(&ok) : 0;
    return ok ? value : 0;
}

// Why a configuration file path may not be written, or empty: an absolute
// path without "." or ".." parts, and no link at the target or on the way.
QString configPathProblem(const QString& hostPath)
{
    if (!QDir::isAbsolutePath(hostPath))
        return QStringLiteral("it is not an absolute path");
    const QStringList parts = hostPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("it names no file");
    for (const QString& part : parts)
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return QStringLiteral("it holds a \".\" or \"..\" part");
    QString walked;
    for (const QString& part : parts) {
        walked += QLatin1Char('/') + part;
        const QFileInfo fi(CSysRoot::path(walked));
        if (fi.isSymLink())
            return QStringLiteral("%1 is a symbolic link").arg(walked);
        if (!fi.exists())
            break;
    }
    if (QFileInfo(CSysRoot::path(hostPath)).isDir())
        return QStringLiteral("it is a directory");
    return QString();
}

// The names of the files the agent keeps in its folders (settings, their
// backups, the recovery markers, locks, logs, the database folder) and in
// the staging directory (the exported inventory, the update manager's
// message catalogue and input files, the reboot's console log): a download
// of that name would stand in for one.
bool isAgentFileName(const QString& name)
{
    static const char* const kNames[] = {
        "kav_cfg.dat", "kav_cfg_bkp.dat", "kav_recovery.dat", "kav_recovery_registered.dat",
        KavConst::SettingsBackupName, KavConst::SelfUpdateBackupName, "backup_cfg_installing.dat",
        KavConst::ServiceInstanceLockFile, KavConst::WorkLockFile, KavConst::RestLockFile, "kavd.pid",
        KavConst::UpdateManagerRecordFile, KavConst::QueuedInstallRecordFile, KavConst::QueuedItemRecordFile,
        KavConst::DatabaseFolder,
        KavConst::EXPORT_SYSTEM_INVENTORY_FILE_NAME, KavConst::DakMessageCatalogue,
        KavConst::NORVDAK_INPUT_FILENAME_STAGE, KavConst::NORVDAK_INPUT_FILENAME_DEPLOY,
        KavConst::NORVDAK_INPUT_FILENAME_VERIFY, "kavsystemreboot.log",
    };
    for (const char* own : kNames)
        if (name.compare(QLatin1String(own), Qt::CaseInsensitive) == 0)
            return true;
    // The numbered log files, "kav_<n>.log" and "kavservice_<n>.log".
    static const QRegularExpression log(QStringLiteral("^(%1|%2)_\\d+\\.log$")
                                            .arg(QLatin1String(KavConst::LogAppName),
                                                 QLatin1String(KavConst::LogServiceAppName)),
                                        QRegularExpression::CaseInsensitiveOption);
    return log.match(name).hasMatch();
}

} // namespace

QString CKELOQueuedUpdateExecutor::componentFileNameProblem(const QString& name)
{
    if (!CGlobal::isBareFileName(name) || name.contains(QLatin1Char('\\')) || name.contains(QLatin1String(".."))
        || name.size() > kMaxComponentFileName)
        return QStringLiteral("is not a plain file name");
    // Hidden names are the agent's (the staging marker among them).
    if (name.startsWith(QLatin1Char('.')))
        return QStringLiteral("starts with a dot");
    if (isAgentFileName(name))
        return QStringLiteral("is the name of one of the agent's own files");
    return QString();
}

void CKELOQueuedUpdateExecutor::convertRetCodeState(RetCode code, QString& state)
{
    state = code == ItemFailed ? QStringLiteral("Exception") : QStringLiteral("Complete");
}

QString CKELOQueuedUpdateExecutor::getCompLogFor2048Bits(const QString& log)
{
    QByteArray bytes = log.toLatin1();
    if (bytes.size() > 2048)
        bytes = bytes.right(2048);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLatin1(bytes);
}

HSharedPtr CKELOQueuedUpdateExecutor::installOutcome(const QString& fileName, int& result, const QString& log,
                                                     const QString& messageWord)
{
    // The item's state follows the outcome word: only a success word makes it
    // complete, any other word is a failure of the item.
    if (result != ItemFailed && !isSuccessWord(messageWord)) {
        KAV_LOG_ERROR(QStringLiteral("Component (%1) ended with result %2 and %3; it counts as failed")
                          .arg(fileName)
                          .arg(result)
                          .arg(messageWord));
        result = ItemFailed;
    }
    QString state;
    convertRetCodeState(static_cast<RetCode>(result), state);
    HSharedPtr payload(new CHIntent());
    payload->amm(QStringLiteral("State"), state);
    payload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(log));
    HSharedPtr word(new CHIntent());
    word->amm(QStringLiteral("MessageId"), messageWord);
    payload->amm(QStringLiteral("Result"), word, true);
    return payload;
}

HSharedPtr CKELOQueuedUpdateExecutor::unreadableOutcome(const QString& resultLog)
{
    HSharedPtr payload(new CHIntent());
    payload->amm(QStringLiteral("State"), QStringLiteral("Exception"));
    payload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(resultLog));
    HSharedPtr word(new CHIntent());
    word->amm(QStringLiteral("MessageId"), QLatin1String(KavConst::UpdateFailed));
    payload->amm(QStringLiteral("Result"), word, true);
    return payload;
}

bool CKELOQueuedUpdateExecutor::checkForUpgrade(const QString& available, const QString& installed,
                                                const QString& componentPath)
{
    const QStringList a = available.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList b = installed.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (int i = 0; i < 3; ++i) {
        const int x = versionField(a, i);
        const int y = versionField(b, i);
        if (x != y)
            return x > y;
    }
    const bool rewrite = CGlobal::isKAVRewriteRequested(componentPath);
    CGlobal::resetKAVRewriteFlag();
    return rewrite;
}

bool CKELOQueuedUpdateExecutor::generateComponentConfigFile(HSharedPtr configuration)
{
    if (!configuration)
        return false;
    const QString fileName = member(configuration, "FileName");
    const QString content = member(configuration, "Content");
    // The controller names the path: only a plain absolute path is written,
    // never through a link, and never readable by others.
    const QString problem = configPathProblem(fileName);
    if (!problem.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Refusing the component configuration file %1: %2").arg(fileName, problem));
        return false;
    }
    const QString path = CSysRoot::path(fileName);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create directory for generating component configuration files %1")
                          .arg(fileName));
        return false;
    }
    // Created on the way: checked again before anything is written there.
    const QString again = configPathProblem(fileName);
    if (!again.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Refusing the component configuration file %1: %2").arg(fileName, again));
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to open component configuration file for edit %1.").arg(fileName));
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = content.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        file.cancelWriting();
        KAV_LOG_ERROR(QStringLiteral("Unable to open component configuration file for edit %1.").arg(fileName));
        return false;
    }
    return true;
}

void CKELOQueuedUpdateExecutor::noteLaunches(const QString& component)
{
    if (m_itemUri.isEmpty())
        return;
    CQueuedInstallRecord::Entry item;
    item.uri = m_itemUri;
    item.command = m_itemCommand;
    item.fileName = m_itemFileName;
    item.component = component;
    // Recorded before the installer starts: a later run that finds no such
    // record knows that nothing of this item was installed.
    const auto launching = [item](const QString& output, bool firmware, QString& why) {
        CQueuedInstallRecord::Entry entry = item;
        entry.launched = true;
        entry.firmware = firmware;
        entry.output = output;
        QString reason;
        if (CQueuedInstallRecord::write(entry, &reason))
            return true;
        why = QStringLiteral("%1: %2").arg(CQueuedInstallRecord::path(), reason);
        KAV_LOG_ERROR(QStringLiteral("The launch of the installer of %1 cannot be recorded in %2: %3")
                          .arg(item.component, CQueuedInstallRecord::path(), reason));
        return false;
    };
    // What it reported, before the installation's files (its output among
    // them) are removed: the outcome worked out from it, not its console,
    // which a verbose installer makes as long as it likes.
    const QString staging = m_stagingDirectory;
    const auto ended = [item, staging](int exitStatus, const QString& console, bool consoleRead) {
        CQueuedInstallRecord::Entry entry;
        QString cause;
        const CQueuedInstallRecord::Found found = CQueuedInstallRecord::load(entry, &cause);
        if (found == CQueuedInstallRecord::Unreadable)
            KAV_LOG_ERROR(QStringLiteral("The record %1 of the installation of %2 cannot be read: %3")
                              .arg(CQueuedInstallRecord::path(), item.component, cause));
        if (found != CQueuedInstallRecord::Read || !entry.matches(item.uri, item.command, item.fileName))
            return;
        entry.ended = true;
        entry.exitStatus = exitStatus;
        entry.console = console;
        entry.consoleRead = consoleRead;
        if (!CQueuedInstallRecord::workOut(entry, staging)) {
            // Left to a later run, which reads the output again.
            entry.console.clear();
            entry.consoleRead = false;
        }
        QString reason;
        if (!CQueuedInstallRecord::write(entry, &reason))
            KAV_LOG_ERROR(QStringLiteral("What the installer of %1 reported cannot be recorded in %2: %3")
                              .arg(item.component, CQueuedInstallRecord::path(), reason));
    };
    mp_install->setLaunchNotes(launching, ended);
}

RetCode CKELOQueuedUpdateExecutor::applyUpdateQueueItem(HSharedPtr item)
{
    bool ok = false;
    const HSharedPtr component = item ? item->gh(QStringLiteral("component"), ok) : HSharedPtr();
    if (!component) {
        KAV_LOG_ERROR(QStringLiteral("%1 entry is NULL").arg(QStringLiteral("component")));
        setPayload("Exception", nullptr, KavConst::UpdateBadParameter);
        m_cumulativeFailure = true;
        return ItemFailed;
    }
    KAV_LOG_INFO(QStringLiteral("Component Content  : %1").arg(loggable(component)));
    if (!updatableByAgent(component)) {
        KAV_LOG_INFO(QStringLiteral("Component state is set to %1, Component not to be updated by Agent")
                         .arg(QStringLiteral("Exception")));
        setPayload("Exception", nullptr, KavConst::UpdateBadParameter);
        m_cumulativeFailure = true;
        return ItemFailed;
    }
    const QString fileName = member(component, "filename");
    const QString parameters = member(component, "executionparameters");
    // The name becomes a path in the staging directory and may be deleted
    // there: only a plain file name that is none of the agent's is used.
    const QString nameProblem = componentFileNameProblem(fileName);
    if (!nameProblem.isEmpty()) {
        print(QStringLiteral("The component file name [%1] %2; the component is not downloaded").arg(fileName, nameProblem),
              MSG_ERROR);
        setPayload("Exception", nullptr, KavConst::UpdateBadParameter);
        m_cumulativeFailure = true;
        return ItemFailed;
    }
    print(QStringLiteral("Downloading component %1 to staging directory").arg(fileName), MSG_INFO, 7);
    const QString staging = CSysRoot::path(m_stagingDirectory);
    const QString target = QDir(staging).absoluteFilePath(fileName);
    // The controller names the file: it is written only into a staging
    // directory of the agent's own.
    QString reason;
    const bool usable = CStagingDirectory::claim(m_stagingDirectory, &reason)
        && CStagingDirectory::use(m_stagingDirectory, &reason);
    if (!usable)
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is refused: %2").arg(m_stagingDirectory, reason));
    // A failed item leaves nothing of its download behind.
    auto dropDownload = [&](const char* failure) {
        const QFileInfo left(target);
        if (usable && (left.exists() || left.isSymLink()) && !CGlobal::deleteFile(target))
            KAV_LOG_INFO(QString::fromLatin1(failure).arg(target));
    };
    // Once the service is stopping nothing of the item is verified or
    // installed and what was fetched goes: the item keeps the take-over's
    // state, for the next run to carry it out.
    bool selfUpdateSet = false;
    auto stopped = [&] {
        if (!CNORVTOOLSApplication::serviceTerminated())
            return false;
        print(QStringLiteral("The service is stopping: the component %1 is not installed").arg(fileName));
        dropDownload("Failed to delete the downloaded file %1");
        // Set only for an install that runs.
        if (selfUpdateSet)
            mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
        m_cutShort = true;
        return true;
    };
    const RetCode downloaded = usable ? mp_task->downloadComponent(fileName, target) : RC_Failure;
    if (stopped())
        return RC_Failure;
    if (downloaded != RC_NoError) {
        print(QStringLiteral("Downloading component %1 to staging directory failed").arg(fileName), MSG_ERROR);
        KAV_LOG_INFO(QStringLiteral("Component state is set to %1, Component download failed").arg(QStringLiteral("Exception")));
        dropDownload("Failed to delete partially downloaded file %1");
        setPayload("Exception", nullptr, KavConst::UpdateRepositoryUnavailable);
        m_cumulativeFailure = true;
        return ItemFailed;
    }
    print(QStringLiteral("Downloading component %1 to staging directory successful").arg(fileName));

    if (!fileName.contains(QLatin1String(".zip"))) {
        print(QStringLiteral("The component is not a VMWARE component : %1").arg(fileName), MSG_ERROR);
        dropDownload("Failed to delete the downloaded file %1");
        m_cumulativeFailure = true;
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postEventLog(QStringLiteral("%1 does not apply to VMWARE").arg(fileName), 0, QString(),
                                             false, 3, 1);
        setPayload("Exception", nullptr, KavConst::UpdateInvalidOS);
        return ItemFailed;
    }

    const QString name = member(component, "name");
    const bool selfUpdate = isAgentComponent(name);
    if (selfUpdate) {
        KAV_LOG_INFO(QStringLiteral("Self Update is detected"));
        const QString version = member(component, "version").simplified();
        const QString installed = QLatin1String(KavConst::KavQueuedComponentVersion);
        KAV_LOG_INFO(QStringLiteral("Available version is %1 and Installed version is %2.").arg(version, installed));
        if (checkForUpgrade(version, installed, target)) {
            mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), true);
            selfUpdateSet = true;
        } else {
            const QString message = QStringLiteral("Component (%1) is already up to date. skipping the update").arg(fileName);
            mp_payload->amm(QStringLiteral("State"), QStringLiteral("Complete"));
            mp_payload->amm(QStringLiteral("ResultLog"), message);
            setPayloadResult(QLatin1String(KavConst::UpToDate));
            KAV_LOG_INFO(QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Complete")));
            KAV_LOG_INFO(QStringLiteral("Component results set to %1").arg(QLatin1String(KavConst::UpToDate)));
            print(message);
            if (CGlobal::gp_logger)
                CGlobal::gp_logger->postEventLog(message, 101, QStringLiteral("Application Log"), true, 3, 1);
            return RC_NoError;
        }
    }

    QStringList parameterList;
    if (!parameters.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Execution Parameters is [%1]").arg(parameters));
        parameterList = parameters.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    } else {
        KAV_LOG_INFO(QStringLiteral("Execution Parameters is empty"));
    }

    const QString configuration = member(component, "configuration");
    if (configuration.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Component configuration is empty"));
    } else {
        QByteArray decoded = QByteArray::fromBase64(configuration.toUtf8());
        const int nul = decoded.indexOf('\0');
        if (nul >= 0)
            decoded.truncate(nul);
        const HSharedPtr record = CHIntent::toHIntentFromJson(QString::fromUtf8(decoded));
        if (!record)
            KAV_LOG_ERROR(QStringLiteral("Component configuration data can not be converted to JSON data"));
        else if (member(record, "Type").compare(QLatin1String("File"), Qt::CaseInsensitive) != 0)
            KAV_LOG_ERROR(QStringLiteral("Only file variable type is supported for component configuration"));
        else if (!generateComponentConfigFile(record))
            KAV_LOG_ERROR(QStringLiteral("Component Configuration file generation failed."));
    }

    if (stopped())
        return RC_Failure;
    print(QStringLiteral("Deploying component (%1) with parameters (%2)").arg(fileName, parameterList.join(QLatin1Char(' '))),
          MSG_INFO, 7);
    QString log;
    QString messageWord;
    qint64 processId = 0;
    noteLaunches(fileName);
    int outcome = mp_install->deployVMwareComponent(staging, fileName, parameterList, false, log, messageWord, processId);
    mp_install->setLaunchNotes(CInstall::Launching(), CInstall::Ended());
    // Stopped after the unpacking, before the verification or the install:
    // nothing was launched. An install that ran has its outcome written.
    if (mp_install->stoppedBeforeLaunch() && stopped())
        return RC_Failure;
    const HSharedPtr installed = installOutcome(fileName, outcome, log, messageWord);
    const RetCode result = static_cast<RetCode>(outcome);
    bool known = false;
    const QString state = installed->gs(QStringLiteral("State"), known);
    for (const QString& name : {QStringLiteral("State"), QStringLiteral("ResultLog")})
        mp_payload->amm(name, installed->gs(name, known));
    setPayloadResult(messageWord);
    KAV_LOG_INFO(QStringLiteral("Component state to be set to %1").arg(state));
    KAV_LOG_INFO(QStringLiteral("Component results set to %1").arg(messageWord));
    if (CInstall::generateComponentLogFile(fileName, log))
        KAV_LOG_WARN(QStringLiteral("Writing component log failed for component %1").arg(fileName));
    if (!m_cumulativeReboot && messageWord.contains(QLatin1String(KavConst::UpdateRebootRequired), Qt::CaseInsensitive))
        m_cumulativeReboot = true;
    print(QStringLiteral("Component (%1) deployment completed with (%2)").arg(fileName, messageWord), MSG_INFO, 7);
    // The installer removes what it unpacked; a download it left (a refusal
    // before unpacking) goes too.
    if (result == ItemFailed)
        dropDownload("Failed to delete the downloaded file %1");
    if (result == ItemFailed && selfUpdate) {
        KAV_LOG_INFO(QStringLiteral("Setting isselfupdate flag to false as KAV component went into exception state"));
        mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
    }
    return result;
}
