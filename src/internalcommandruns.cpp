// Internal command runs and provider migration.
#include "internalcommandruns.h"

#include <QFileInfo>
#include <QSharedPointer>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "commandexecutor.h"
#include "commandexecutorfactory.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

const int kDeployFinish = 16;
const int kImportConfig = 7;
const int kQueuedDeployFinish = 25;
const int kRecovery = 18;
// The update mode when the controller's task queue cannot be read.
const int kUpdateModeUndetermined = 1;

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kInventory = QLatin1String(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);

HSharedPtr parameter(const QString& name, const QString* value)
{
    HSharedPtr record(new CHIntent());
    record->amm(QStringLiteral("parameter_name"), name);
    if (value)
        record->amm(QStringLiteral("parameter_value"), *value);
    return record;
}

// A file is there when it exists or is a link (even one that leads nowhere).
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// lstat-based check shared by files and folders: a link, another owner or
// group/other write is refused.
bool checkPrivate(const QString& path, bool folder, QString& problem)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        problem = QString::fromLocal8Bit(std::strerror(errno));
    else if (S_ISLNK(st.st_mode))
        problem = QStringLiteral("it is a symbolic link");
    else if (folder && !S_ISDIR(st.st_mode))
        problem = QStringLiteral("it is not a directory");
    else if (!folder && !S_ISREG(st.st_mode))
        problem = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("it is owned by another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        problem = QStringLiteral("it is writable by group or others");
    else
        return true;
    return false;
}

const RetCode kNoContent = static_cast<RetCode>(19);
const RetCode kNotFound = static_cast<RetCode>(71);

// Names the installing backup whose settings the controller's records do not
// hold (they were reset to initial values after it was written).
const char* const kBackupNotAppliedNote = "kav_installing_backup_pending.dat";

QString backupNotAppliedNotePath()
{
    return CCommandExecutorFactory::backupFilePath(QLatin1String(kBackupNotAppliedNote));
}

// The file as this file: a backup written anew by a later deploy differs.
QByteArray fileIdentity(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':'
        + QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' '
        + QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec)) + ' '
        + QByteArray::number(static_cast<qlonglong>(st.st_size));
}

bool backupNotApplied(const QString& backup)
{
    const QString note = backupNotAppliedNotePath();
    QFile file(note);
    if (!CGlobal::isOwnPrivateFile(note) || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray identity = fileIdentity(backup);
    return !identity.isEmpty() && file.readAll().trimmed() == identity;
}

// The backup is done with: its settings are on the controller.
void dropInstallingBackup(const QString& backup)
{
    CGlobal::deleteFile(backup);
    if (present(backupNotAppliedNotePath()))
        CGlobal::deleteFile(backupNotAppliedNotePath());
}

} // namespace

bool CInternalCommandRuns::isTrustedSettingsFile(const QString& path, QString& problem)
{
    return checkPrivate(path, false, problem);
}

bool CInternalCommandRuns::isPrivateFolder(const QString& path, QString& problem)
{
    return checkPrivate(path, true, problem);
}

int CInternalCommandRuns::recoverInitialisation(CRISInterface& records, CRISAdapter& adapter, bool environmentFlag)
{
    KAV_LOG_INFO(QStringLiteral("In CNORVTOOLSApplication::recoverInitialisation()"));
    CCommandExecutorFactory factory(adapter, records, true, environmentFlag, false, false);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory.create(kDeployFinish, HIntentList(), executor))
        return RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Performing recovery of initialisation"));
    return executor->execute();
}

int CInternalCommandRuns::importSettingsFromBackup(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                                   bool environmentFlag, QString file, bool importEverything)
{
    int result = RC_Failure;
    QString problem;
    if (present(file) && !isTrustedSettingsFile(file, problem)) {
        // Settings read from a file the agent does not own could be anyone's.
        KAV_LOG_ERROR(QStringLiteral("Refusing to import settings from %1: %2").arg(file, problem));
    } else {
        HIntentList parameters { parameter(QLatin1String(KavConst::ParamFileName), &file) };
        if (importEverything)
            parameters << parameter(QLatin1String(KavConst::OptImportEverything), nullptr);
        CCommandExecutorFactory factory(adapter, records, quiet, environmentFlag, true, false);
        QSharedPointer<CCommandExecutor> executor;
        if (factory.create(kImportConfig, parameters, executor))
            result = executor->execute();
        else
            KAV_LOG_INFO(QStringLiteral("Unable to create import command executor object"));
    }
    if (result != RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Unable to import settings from backup"));
    return result;
}

int CInternalCommandRuns::deployFinishForTolvane(bool queuedMode, CRISInterface& records, CRISAdapter& adapter,
                                                 bool environmentFlag, QString returnCode)
{
    CCommandExecutorFactory factory(adapter, records, false, environmentFlag, false, queuedMode);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory.create(kQueuedDeployFinish,
                        HIntentList { parameter(QLatin1String(KavConst::OptKavReturnCode), &returnCode) }, executor)) {
        KAV_LOG_INFO(QStringLiteral("keloqueuedupdate command executor object creation failed"));
        return RC_Failure;
    }
    KAV_LOG_INFO(QStringLiteral("keloqueuedupdate object creation successful"));
    return executor->execute();
}

QString CInternalCommandRuns::installingBackupPath()
{
    // Read where the deploy command writes it: one path for both.
    return CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::InstallingBackupName));
}

bool CInternalCommandRuns::hasInstallingBackup()
{
    return present(installingBackupPath());
}

void CInternalCommandRuns::noteInitialRecords()
{
    const QString backup = installingBackupPath();
    if (!present(backup))
        return;
    QString reason;
    if (CGlobal::writePrivateFile(fileIdentity(backup) + '\n', backupNotAppliedNotePath(), &reason))
        KAV_LOG_INFO(QStringLiteral("The agent's records on Kelo hold initial values; %1 is imported by the next "
                                    "restore of the settings")
                         .arg(backup));
    else
        KAV_LOG_ERROR(QStringLiteral("Could not note in %1 that %2 is not applied (%3)")
                          .arg(backupNotAppliedNotePath(), backup, reason));
}

void CInternalCommandRuns::restoreProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                           bool environmentFlag)
{
    const QString path = installingBackupPath();
    if (!present(path))
        return;
    // Asked without the registration a missing record starts: that would
    // make the record look present and the backup look applied.
    const RetCode own = adapter.probeOwnRecord();
    if (own == RC_NoError) {
        if (!backupNotApplied(path)) {
            // The settings live on the controller; the backup is not needed.
            dropInstallingBackup(path);
            return;
        }
        KAV_LOG_INFO(QStringLiteral("The agent's records on Kelo were given initial values after %1 was written")
                         .arg(path));
    } else if (own == kNotFound) {
        KAV_LOG_INFO(QStringLiteral("The agent's record is missing on Kelo; registering KAV and importing %1")
                         .arg(path));
        adapter.initializeNORVKAVNS(false);
    } else if (own != kNoContent) {
        KAV_LOG_INFO(QStringLiteral("The agent's record on Kelo could not be read (%1); keeping %2 for the next run")
                         .arg(static_cast<int>(own))
                         .arg(path));
        return;
    }
    QString problem;
    const QString folder = QFileInfo(path).path();
    if (!isPrivateFolder(folder, problem)) {
        KAV_LOG_ERROR(QStringLiteral("Refusing to import settings from %1: its folder %2 is not private: %3")
                          .arg(path, folder, problem));
        return;
    }
    if (importSettingsFromBackup(quiet, records, adapter, environmentFlag, path, true) == RC_NoError) {
        dropInstallingBackup(path);
        // The settings saved before the installation are the newest: the
        // regular backup is not imported over them.
        adapter.takeRecordsReplaced();
        return;
    }
    // Deleting it now would lose the only copy of the settings.
    KAV_LOG_INFO(QStringLiteral("Keeping %1 for the next attempt to restore the settings").arg(path));
}

void CInternalCommandRuns::restoreLostSettings(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                               bool environmentFlag)
{
    if (!adapter.takeRecordsReplaced())
        return;
    const QString backup = CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::SettingsBackupName));
    if (!present(backup))
        return;
    KAV_LOG_INFO(QStringLiteral("The agent's records on Kelo were registered anew with initial values; importing the "
                                "settings backup %1")
                     .arg(backup));
    records.setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    if (importSettingsFromBackup(quiet, records, adapter, environmentFlag, backup, false) == RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Imported the settings backup %1 into the agent's records").arg(backup));
    else
        KAV_LOG_ERROR(QStringLiteral("The settings backup %1 could not be imported; the agent's records keep their "
                                     "initial values")
                          .arg(backup));
}

void CInternalCommandRuns::migrateProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                           bool environmentFlag)
{
    const QString providerType = records.getNORVKAVProviderType();
    if (providerType.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Could not read provider type from KELO"));
        return;
    }
    const QString regularBackup = CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::SettingsBackupName));

    if (!providerType.contains(QLatin1String(KavConst::ProviderVersionDotted))
        && !providerType.contains(QLatin1String(KavConst::ProviderVersionUnderscored))) {
        // Registered by another version of the agent.
        const bool selfUpdate = records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
        KAV_LOG_INFO(QStringLiteral("Self Update flag on RIS is %1").arg(selfUpdate ? 1 : 0));
        const QString selfUpdateBackup
            = CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::SelfUpdateBackupName));
        if (selfUpdate) {
            CGlobal::makePrivateDir(CCommandExecutorFactory::backupFilePath(QString()));
            const QSharedPointer<CCommandExecutor> exporter
                = CCommandExecutorFactory::formExportConfigCommandExecutorObject(
                    quiet, true, QLatin1String(KavConst::SelfUpdateBackupName), records, true);
            exporter->execute();
        }
        KAV_LOG_INFO(QStringLiteral("Provider Migration: Removing KAV external provider"));
        if (adapter.deregisterNorvToolsNS() != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("Failed to remove the KAV external Provider"));
            return;
        }
        KAV_LOG_INFO(QStringLiteral("Successfully removed KAV external Provider"));
        // This version's initial records replace the other version's (the
        // backup below brings the settings back): a registration that a read
        // starts would keep records the controller still holds.
        adapter.initializeNORVKAVNS(true);
        records.unInitialize(kOwn);
        records.unInitialize(kSettings);
        records.unInitialize(kInventory);

        KAV_LOG_INFO(QStringLiteral("Importing settings from backup"));
        if (present(selfUpdateBackup)) {
            importSettingsFromBackup(quiet, records, adapter, environmentFlag, selfUpdateBackup, false);
            records.setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
        } else {
            importSettingsFromBackup(quiet, records, adapter, environmentFlag, regularBackup, false);
        }
        return;
    }

    // The namespace belongs to this version.
    const QString mode = records.getString(kSettings, QStringLiteral("OperationMode"));
    if (environmentFlag || mode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) != 0)
        return;
    if (present(regularBackup)) {
        KAV_LOG_INFO(QStringLiteral("Importing settings from backup"));
        records.setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
        if (importSettingsFromBackup(quiet, records, adapter, environmentFlag, regularBackup, false) == RC_NoError)
            records.setString(kSettings, QStringLiteral("OperationMode"), QStringLiteral("Online"));
        return;
    }
    CNorvToolsNS ownRecord;
    if (adapter.initNorvToolsNS(ownRecord) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to initiate NorvToolsNS"));
        return;
    }
    CNorvToolsSettingsNS settingsRecord;
    if (adapter.initNorvToolsSettingsNS(settingsRecord) != RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Failed to initiate NorvToolsSettingsNS"));
}

int CInternalCommandRuns::recoverCutShortRun(bool serviceContext, int updateMode, CRISInterface& records,
                                             CRISAdapter& adapter, bool environmentFlag)
{
    const QString state = records.getString(kSettings, QStringLiteral("RequestStatus"));
    const bool installing = state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0;
    if (state.compare(QLatin1String("Staging"), Qt::CaseInsensitive) != 0 && !installing)
        return RC_NothingToDo;
    if (installing && (updateMode < 0 || updateMode == kUpdateModeUndetermined)) {
        // Whether the queued deploy owns this install cannot be told: it is
        // left for a run that can read the queue.
        KAV_LOG_INFO(QStringLiteral("Request state is Installing and the update mode is not known (%1); no recovery now")
                         .arg(updateMode));
        return RC_NothingToDo;
    }
    if (installing && updateMode >= 83 && updateMode <= 85) {
        // The queued deploy starts again from "Installing": it is no dead end there.
        KAV_LOG_INFO(QStringLiteral("Request state is Installing in update mode %1; left to the queued deploy")
                         .arg(updateMode));
        return RC_NothingToDo;
    }
    // The caller holds the work lock, so no agent process is mid-run; a live
    // update manager or installer may still be staging or installing for one
    // that ended.
    if (CGlobal::checkForRunningNORVDAKInstance()) {
        KAV_LOG_INFO(QStringLiteral("Request state is %1 and DAK is running; no recovery now").arg(state));
        return RC_NothingToDo;
    }
    const qint64 installer = CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram);
    if (installer > 0) {
        KAV_LOG_INFO(QStringLiteral("Request state is %1 and a component install started by KAV is running (pid %2); "
                                    "no recovery now")
                         .arg(state)
                         .arg(installer));
        return RC_NothingToDo;
    }
    KAV_LOG_INFO(QStringLiteral("Request state %1 was left by a KAV process that has ended; recovering").arg(state));
    CCommandExecutorFactory factory(adapter, records, serviceContext, environmentFlag, false, false);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory.create(kRecovery, HIntentList(), executor))
        return RC_Failure;
    const int result = executor->execute();
    KAV_LOG_INFO(QStringLiteral("Recovery of the %1 state returned %2").arg(state).arg(result));
    return result;
}
