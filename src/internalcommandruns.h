#pragma once
// CInternalCommandRuns: the commands the application runs for itself, without
// a command line (finishing an interrupted deployment, importing settings from
// a backup file, the controller-queued deploy finish), and the two
// housekeeping operations built on them that keep the agent's records on the
// controller consistent across installations of the agent (restoreProvider,
// migrateProvider).
//
// Everything here takes the records view, the REST adapter and the
// environment flag as arguments, so the application object, the deployment
// commands and tests call the same code; CNORVTOOLSApplication's members of
// the same names forward here.
#include <QString>

class CRISAdapter;
class CRISInterface;

class CInternalCommandRuns
{
public:
    // DEPLOYFINISH built with the recovery flags; its result, or 1 when no
    // executor was built.
    static int recoverInitialisation(CRISInterface& records, CRISAdapter& adapter, bool environmentFlag);

    // IMPORTCONFIG of one settings file (with "importeverything" when asked);
    // 0 when the settings were imported. A file that is a link, not ours, not
    // a regular file or writable by group or others is refused (1) without
    // being read.
    static int importSettingsFromBackup(bool quiet, CRISInterface& records, CRISAdapter& adapter, bool environmentFlag,
                                        QString file, bool importEverything);

    // The queued deploy finish (id 25) with the update manager's result code;
    // 1 when no executor was built (queuedMode false).
    static int deployFinishForTolvane(bool queuedMode, CRISInterface& records, CRISAdapter& adapter,
                                      bool environmentFlag, QString returnCode);

    // Brings back the settings saved before an installation of the agent when
    // the agent's own record has gone missing on the controller (or was given
    // its initial values by a registration since the backup was written). The
    // backup is removed once its settings are on the controller (imported, or
    // the live record held them all along); after a failed import, or when the
    // record cannot be read, it stays for the next try. The existence check
    // itself registers nothing.
    static void restoreProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter, bool environmentFlag);
    // The settings backup of the deploy ("../config/backup_cfg_installing.dat"
    // beside the working directory) and whether it is there.
    static QString installingBackupPath();
    static bool hasInstallingBackup();
    // Called when a registration that a read started has given the agent's own
    // record its initial values: an installing backup present now is noted as
    // not applied, so that the next restore imports it.
    static void noteInitialRecords();
    // After a registration that gave the agent's lost records their initial
    // values (CRISAdapter::takeRecordsReplaced), imports the settings backup
    // "backup_cfg.dat" of the working directory as the migration does; without
    // it the initial values stay. An installing backup imported in this run
    // stands for the settings instead.
    static void restoreLostSettings(bool quiet, CRISInterface& records, CRISAdapter& adapter, bool environmentFlag);

    // Re-registers the agent's namespace when another version of the agent
    // registered it, carrying the settings across through a backup file; an
    // offline namespace of this version is brought back online.
    static void migrateProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter, bool environmentFlag);

    // The recovery command (id 18) for a request left "Staging" or
    // "Installing": run only when the state is one of them and no
    // update-manager process runs. "Installing" is left alone in the queued
    // modes whose deploy takes it up again (83 to 85) and when the mode is
    // not known (-1). Its result, or 27 when it did not run.
    static int recoverCutShortRun(bool serviceContext, int updateMode, CRISInterface& records, CRISAdapter& adapter,
                                  bool environmentFlag);

    // Settings files and backups are read only when they are regular files
    // (not links) owned by this process's user and not writable by group or
    // others; false with the reason otherwise (also when missing).
    static bool isTrustedSettingsFile(const QString& path, QString& problem);
    // The same for the folder that holds a backup (a real directory).
    static bool isPrivateFolder(const QString& path, QString& problem);
};
