// The application's internal command runs, the provider restore and the
// provider migration. The settings export and import are real: their log
// lines show which file was written or read; the emulated controller shows
// what reached it, the seam root which files remain.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "commandexecutorfactory.h"
#include "factoryfixture.h"
#include "internalcommandruns.h"
#include "settingsrecords.h"

namespace {

using factorytest::params;

class InternalRunsTest : public factorytest::FactoryTest
{
protected:
    // Tests and settingsRuns() build their paths with the same backupFilePath() call, so a file
    // written here has the path that the log lines are later stripped of.
    QString wdFile(const char* name) const
    {
        return CCommandExecutorFactory::backupFilePath(QLatin1String(name));
    }
    // Writes a settings file with a single setting, SAVELOGS true. The tests read SaveLogs back
    // from the stored settings record: true there means that such a file was imported. A failed
    // ASSERT leaves only this helper, the calling test goes on.
    static void writeFile(const QString& path, int mode)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("[<SAVELOGS>]\ntrue\n");
        f.close();
        // The mode is set on the finished file because the one given at creation is cut down by
        // the umask; 0620 or 0606 would otherwise arrive without the write bit a case is about.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    }
    // Searches the whole log, so a test that loops over cases has to empty the log before each
    // run, or a line from an earlier case would count for the current one.
    bool logHas(const char* text) const { return logText().contains(QLatin1String(text)); }

    // Agent and Settings records the set and export commands can work on.
    void seedComplete(const QString& providerType = QString(), bool selfUpdate = false,
                      const QString& operationMode = QStringLiteral("Online"),
                      const QString& requestStatus = QStringLiteral("Pending"))
    {
        HSharedPtr own = kavtest::completeAgentRecord();
        // An empty type adds no "@odata.type" member here; the migration row "no provider type"
        // relies on the record then having none to read.
        if (!providerType.isEmpty())
            own->amm(QStringLiteral("@odata.type"), providerType);
        own->amm(QStringLiteral("IsSelfUpdate"), selfUpdate);
        // The empty name stands for the agent's own record; storedBool(QString(), ...) and
        // storedString(QString(), ...) read the same one back.
        store(QString(), own);
        HSharedPtr settings = kavtest::completeSettingsRecord();
        settings->amm(QStringLiteral("OperationMode"), operationMode);
        // The default "Pending" differs from the "Idle" of the initial records, so a test can tell
        // from this member whether the records were reset during a run.
        settings->amm(QStringLiteral("RequestStatus"), requestStatus);
        store(QStringLiteral("settings"), settings);
    }

    // The settings files written ("export ~/...") and read ("import ~/...")
    // since the log was last emptied, in order.
    QStringList settingsRuns() const
    {
        // The folder with its closing slash, cut from each entry below so that the expected lists
        // do not depend on where the test root lies.
        const QString wd = CCommandExecutorFactory::backupFilePath(QString()) + QLatin1Char('/');
        QStringList runs;
        for (const QString& line : logText().split(QLatin1Char('\n'))) {
            // Whatever stands before the phrase in the line is skipped, as the cut starts from the
            // position found. 22 and 12 are the lengths of the two phrases with their closing
            // space: with the folder /w, "Reading settings from /w/backup_cfg.dat" becomes "import
            // ~/backup_cfg.dat". A changed log text needs its length changed here too.
            const int read = line.indexOf(QLatin1String("Reading settings from "));
            const int written = line.indexOf(QLatin1String("Exported to "));
            if (read >= 0)
                runs << QStringLiteral("import ") + line.mid(read + 22).trimmed();
            else if (written >= 0)
                runs << QStringLiteral("export ") + line.mid(written + 12).remove(QLatin1String(" successfully")).trimmed();
        }
        // Done on the finished entries, so exports and imports are shortened alike; a file outside
        // the folder keeps its full path and would show up in a comparison.
        for (QString& run : runs)
            run.replace(wd, QStringLiteral("~/"));
        return runs;
    }
};

// Runs the recovery with and without the marker file. Both runs log the same three opening lines;
// the provider registration, the stored Mode and the result tell them apart.
TEST_F(InternalRunsTest, RecoveryRunsTheDeployFinishQuietly)
{
    const struct
    {
        const char* what;
        bool marker;
        RetCode result;
        bool registered;
        const char* logged;
    } rows[] = {
        // The records after the registration are the initial ones: Idle, so
        // the deploy finish has nothing more to do.
        {"marker: registered, marker removed, then the deploy finish", true, RC_NoError, true,
         "update mode is detected as"},
        // Nothing is registered and nothing else runs.
        {"no marker: nothing to finish", false, RC_Failure, false, "Nothing to finish"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // "autodeploy" is a value that the registration replaces: it reads "OnDemand" afterwards
        // in the first row and is unchanged in the second, where nothing registers.
        seedOwn({{"Mode", QStringLiteral("autodeploy")}});
        const QString marker = m_root.path(QStringLiteral("/usr/local/kav/kav_recovery.dat"));
        // Both rows use the same path, so the second one starts without a marker even if the first
        // run failed to remove it.
        QFile::remove(marker);
        if (row.marker) {
            ASSERT_TRUE(m_root.writeFile(QStringLiteral("/usr/local/kav/kav_recovery.dat"), "interrupted"));
        }
        // The positions compared below are those of the first occurrence in the log, so lines of
        // the previous row or of the seeding must be gone before the run.
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        // Neither the records nor the adapter of the previous row may serve this one; the records
        // go first, then the adapter is replaced.
        m_records.reset();
        m_adapter.reset(new CRISAdapter(QStringLiteral(KAV_BINARY_DIR "/bin"), false, true));
        shelltest::StdoutCapture capture;
        EXPECT_EQ(CInternalCommandRuns::recoverInitialisation(records(), *m_adapter, true), row.result);
        EXPECT_TRUE(capture.text().isEmpty()) << capture.text().toStdString();
        const QString log = logText();
        // indexOf gives -1 for a missing line. As the first position must be 0 or more and each
        // later one greater than the one before, the chain proves both presence and order: with
        // entered at 40, a missing "performing" is -1 and fails.
        const int entered = log.indexOf(QStringLiteral("In CNORVTOOLSApplication::recoverInitialisation()"));
        const int performing = log.indexOf(QStringLiteral("Performing recovery of initialisation"));
        const int initialising = log.indexOf(QStringLiteral("Performing the initialization related to installation"));
        const int provider = log.indexOf(QStringLiteral("Performing provider registration"));
        EXPECT_GE(entered, 0);
        EXPECT_GT(performing, entered);
        EXPECT_GT(initialising, performing);
        // Without the marker the registration line must be missing altogether, so the expected
        // position is exactly -1.
        if (row.registered)
            EXPECT_GT(provider, initialising);
        else
            EXPECT_EQ(provider, -1);
        EXPECT_TRUE(log.contains(QLatin1String(row.logged))) << log.toStdString();
        // Holds for both rows: the first run has to remove the marker, the second must not create
        // one.
        EXPECT_FALSE(QFileInfo::exists(marker));
        EXPECT_EQ(storedString(QString(), QStringLiteral("Mode")),
                  row.registered ? QStringLiteral("OnDemand") : QStringLiteral("autodeploy"));
    }
}

// Runs the import from the same backup path twice, first plain and then with "everything". The two
// passes must differ only in whether the inventory line is logged.
TEST_F(InternalRunsTest, ImportFromBackupAppliesTheFileQuietly)
{
    seedComplete();
    const QString file = wdFile("backup_cfg.dat");
    writeFile(file, 0600);
    // Only the first pass reads the file written above: the import ends by exporting to the same
    // path, so the second pass reads what the first one exported.
    for (bool everything : {false, true}) {
        SCOPED_TRACE(everything);
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        shelltest::StdoutCapture capture;
        // Not quiet: the second quiet flag of the run still keeps the console clear.
        EXPECT_EQ(CInternalCommandRuns::importSettingsFromBackup(false, records(), *m_adapter, false, file,
                                                                 everything),
                  RC_NoError);
        EXPECT_TRUE(capture.text().isEmpty());
        EXPECT_TRUE(storedBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")));
        // The import refreshes the regular backup, and only "importeverything"
        // looks for the exported inventory.
        EXPECT_EQ(settingsRuns(), (QStringList{QStringLiteral("import ~/backup_cfg.dat"),
                                               QStringLiteral("export ~/backup_cfg.dat")}));
        EXPECT_EQ(logHas("Importing system inventory content"), everything) << logText().toStdString();
        EXPECT_FALSE(logHas("Unable to import settings from backup"));
    }
}

// Each case prepares the file with one property that matters, asks the check directly and then
// runs the import on the same file, which must come to the same verdict.
TEST_F(InternalRunsTest, SettingsFilesThatAreNotTheAgentsOwnAreNotRead)
{
    // The link's target is itself a private file of the agent's user, so the link case can fail
    // only for being a link, not for what it points at.
    const QString target = wdFile("elsewhere.dat");
    writeFile(target, 0600);
    const QString file = wdFile("backup_cfg.dat");
    const struct
    {
        const char* name;
        int mode;      // -1: a link to the target
        bool otherUser;
        const char* problem; // empty: accepted
    } cases[] = {
        {"private file", 0600, false, ""},
        {"read-only", 0400, false, ""},
        {"group-writable", 0620, false, "it is writable by group or others"},
        {"world-writable", 0606, false, "it is writable by group or others"},
        {"link", -1, false, "it is a symbolic link"},
        {"another owner", 0600, true, "it is owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link takes away the link and leaves its target. Without this step writeFile()
        // would write through a leftover link, and symlink() would fail on a path that exists.
        QFile::remove(file);
        if (c.mode < 0)
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(file).constData()), 0);
        else
            writeFile(file, c.mode);
        // Changing a file's owner is a privileged operation, so this case needs the test to run as
        // root; otherwise the ASSERT ends the test here. lchown acts on the path itself and does
        // not follow a link.
        if (c.otherUser) {
            ASSERT_EQ(::lchown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        }
        // Stores the settings anew for each case. The accepted cases leave SaveLogs true, and a
        // refused case after them would otherwise find that value and look imported.
        m_records.reset();
        seedComplete();
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        QString problem;
        // *c.problem is the first character of the text, which is the terminating zero for "". So
        // !*c.problem is true for the accepted cases, and !!*c.problem below is true for the
        // refused ones.
        EXPECT_EQ(CInternalCommandRuns::isTrustedSettingsFile(file, problem), !*c.problem);
        EXPECT_EQ(problem, QLatin1String(c.problem));
        // The import makes the check itself and does not depend on the caller having asked. A
        // refusal has to show in the result, in the setting left unchanged and in both log lines.
        EXPECT_EQ(CInternalCommandRuns::importSettingsFromBackup(true, records(), *m_adapter, false, file, false),
                  *c.problem ? RC_Failure : RC_NoError);
        EXPECT_EQ(storedBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")), !*c.problem);
        EXPECT_EQ(logHas("Refusing to import settings from"), !!*c.problem) << logText().toStdString();
        EXPECT_EQ(logHas("Unable to import settings from backup"), !!*c.problem);
    }
}

// The first argument decides whether the command object can be built: with false the run ends in
// RC_Failure, with true the same command is created and succeeds.
TEST_F(InternalRunsTest, QueuedDeployFinishNeedsTheQueuedMode)
{
    EXPECT_EQ(CInternalCommandRuns::deployFinishForTolvane(false, records(), *m_adapter, false, QStringLiteral("0")),
              RC_Failure);
    EXPECT_TRUE(logHas("keloqueuedupdate command executor object creation failed"));
    EXPECT_FALSE(logHas("keloqueuedupdate object creation successful"));

    // Built and run: an empty queue leaves nothing to do.
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    // Seeded only for the second call; the first is expected to fail whatever the records hold.
    seedComplete();
    EXPECT_EQ(CInternalCommandRuns::deployFinishForTolvane(true, records(), *m_adapter, true, QStringLiteral("0")),
              RC_NoError);
    EXPECT_TRUE(logHas("keloqueuedupdate object creation successful"));
}

// The provider restore: installing backup × namespace on the controller ×
// the backup file and its folder.
TEST_F(InternalRunsTest, RestoreImportsTheInstallingBackupOnlyWhenTheNamespaceIsMissing)
{
    // The restore looks at a fixed path, so each case has to put its file, its link or nothing at
    // exactly this place.
    const QString backup = wdFile(KavConst::InstallingBackupName);
    const QString folder = QFileInfo(backup).path();
    const QString target = wdFile("target.dat");
    const struct
    {
        const char* name;
        bool namespacePresent;
        int fileMode;   // 0: no backup, -1: a link to a private file
        int folderMode; // of the "config" folder
        // This flag and the next name three outcomes: true and true is an import that started,
        // false and true a refused backup, false and false a backup dropped unread or one that
        // never existed.
        bool imported;  // the import ran
        bool remains;   // the backup is still there afterwards
    } cases[] = {
        {"no backup", false, 0, 0700, false, false},
        {"namespace present", true, 0600, 0700, false, false},
        {"namespace present, backup a link", true, -1, 0700, false, false},
        {"namespace missing, the import cannot register", false, 0600, 0700, true, true},
        {"namespace missing, group-writable backup", false, 0660, 0700, false, true},
        {"namespace missing, backup a link", false, -1, 0700, false, true},
        {"namespace missing, open folder", false, 0600, 0777, false, true},
    };
    // Every case rebuilds the controller's records, the folder's mode and the backup, because the
    // refused cases leave their file or link behind for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_records.reset();
        m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, true));
        if (c.namespacePresent) {
            seedComplete();
        } else {
            // Registered, the own record never written: it answers without content.
            m_controller->redfish().setAgentRegistered(true);
            m_controller->redfish().removeResource(keloemu::RedfishService::agentRecordPath("norvkav"));
        }
        QDir().mkpath(folder);
        // Set for every case, as mkpath leaves an existing folder's mode alone. The folder counts
        // as well as the file: whoever can write to it can replace a file whose own mode is 0600.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(c.folderMode)), 0);
        QFile::remove(backup);
        if (c.fileMode > 0) {
            writeFile(backup, c.fileMode);
        } else if (c.fileMode < 0) {
            // A private target again, so that the link is the only reason to refuse.
            writeFile(target, 0600);
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()), 0);
        }
        QFile::resize(CGlobal::g_gLogFilepath, 0);

        // Without its namespace the import's first read registers the agent,
        // which this host cannot do: the run ends there, the backup kept.
        bool threw = false;
        // The exception is the sign that the import got as far as reading records. Only
        // std::runtime_error is caught; another type leaves the loop and fails the test.
        try {
            CInternalCommandRuns::restoreProvider(true, records(), *m_adapter, false);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.imported);
        // A refusal is expected exactly where nothing was imported and the backup is still there.
        // With the namespace present the backup is deleted without being judged, so even the link
        // in that group logs no refusal.
        EXPECT_EQ(logHas("Refusing to import settings from"), !c.imported && c.remains);
        const QFileInfo after(backup);
        // exists() follows a link and answers for its target, so isSymLink() is needed to see a
        // link that remains although its target is gone.
        EXPECT_EQ(after.exists() || after.isSymLink(), c.remains);
        if (c.fileMode < 0) {
            EXPECT_TRUE(QFileInfo::exists(target)); // never what a link points at
        }
    }
}

// A registration that gave the records their initial values after the
// backup was written leaves the backup to be imported although the record is
// there; a backup written anew after that registration (a later deploy's) is
// the live records' again.
TEST_F(InternalRunsTest, RestoreImportsABackupOnlyWhenTheRecordsWereResetAfterIt)
{
    const QString backup = wdFile(KavConst::InstallingBackupName);
    // The note that noteInitialRecords() leaves beside the backup; the restore has to clear it
    // away together with the backup.
    const QString note = wdFile("kav_installing_backup_pending.dat");
    QDir().mkpath(QFileInfo(backup).path());
    // An open folder would make the restore refuse the backup, and the first case would then fail
    // for a reason that has nothing to do with the note.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(backup).path()).constData(), 0700), 0);
    const struct
    {
        const char* name;
        bool rewrittenAfterTheNote;
        bool imported;
    } cases[] = {
        {"reset after the backup was written", false, true},
        {"the backup written anew after the reset", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Complete records with "Idle": the namespace is there, which on its own would have the
        // backup dropped. Only the note can lead to an import here.
        seedComplete(QString(), false, QStringLiteral("Online"), QStringLiteral("Idle"));
        m_records.reset();
        writeFile(backup, 0600);
        // Has to follow the writing of the backup, since the case stands for a reset that happened
        // while this very file was on disk.
        CInternalCommandRuns::noteInitialRecords();
        ASSERT_TRUE(QFileInfo::exists(note));
        if (c.rewrittenAfterTheNote) {
            // Another size too: a file made within the same clock tick may
            // get the same inode and time.
            QFile::remove(backup);
            QFile later(backup);
            ASSERT_TRUE(later.open(QIODevice::WriteOnly));
            // The extra first line makes the file 35 bytes long instead of 18. The setting is the
            // same as before, so an import by mistake would still turn SaveLogs true and be
            // noticed.
            later.write("# a later deploy\n[<SAVELOGS>]\ntrue\n");
            later.close();
            // The same private mode as the first file, so its permissions cannot be what keeps it
            // from being imported.
            ASSERT_EQ(::chmod(QFile::encodeName(backup).constData(), 0600), 0);
        }
        CInternalCommandRuns::restoreProvider(true, records(), *m_adapter, false);
        EXPECT_EQ(storedBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")), c.imported);
        // Both files go in either case: a backup that is not imported is dropped as well, and a
        // note left behind could speak for a later backup.
        EXPECT_FALSE(QFileInfo::exists(backup));
        EXPECT_FALSE(QFileInfo::exists(note));
    }
}

// The provider migration: provider type × self-update × deregistration ×
// backup files × operation mode × environment flag.
struct MigrationRow
{
    const char* name;
    const char* providerType; // empty: no type member
    bool selfUpdate;
    // Passed to seedProviders(). Without the entry the deregistration fails, and the rows then
    // expect no import at all.
    bool providerListed; // the agent's provider entry exists, so deregistration succeeds
    bool regularBackup;
    bool selfUpdateBackup;
    const char* operationMode;
    bool environment;
    QStringList runs;   // settings files written and read
    QStringList logs;   // lines that must be there
    QStringList noLogs; // lines that must not
    // From here on, the controller's state after the run. RequestStatus starts as "Pending" in
    // each row and ends as "Idle" only where the regular backup was read: that file holds nothing
    // but SAVELOGS, so the other members keep their initial values.
    bool selfUpdateAfter;
    const char* requestStatusAfter;
    const char* operationModeAfter;
    bool providerListedAfter;
};

// These four are written in the form settingsRuns() returns, so they can be compared with its
// entries directly.
const QString kExportSelf = QStringLiteral("export ~/backup_cfg_selfupdate.dat");
const QString kImportSelf = QStringLiteral("import ~/backup_cfg_selfupdate.dat");
const QString kImportRegular = QStringLiteral("import ~/backup_cfg.dat");
const QString kExportRegular = QStringLiteral("export ~/backup_cfg.dat");
// Serves twice: as an expected line, and further down as the sign that a row also expects a new
// registration.
const QString kRemoved = QStringLiteral("Successfully removed KAV external Provider");
const QString kRemoveFailed = QStringLiteral("Failed to remove the KAV external Provider");
const QString kImporting = QStringLiteral("Importing settings from backup");
const QString kImportFailed = QStringLiteral("Unable to import settings from backup");

TEST_F(InternalRunsTest, MigrationByProviderTypeSelfUpdateDeregistrationBackupsModeAndEnvironment)
{
    // The type is given in two spellings, "#NorvKav.v2_3_0.NorvKav" and "NORVKAV.2.3.0", and 2.4.0
    // counts as this version. First row traced: another version with the flag set, so the live
    // settings are exported to the self-update backup, the provider is removed, that file is
    // imported, the import refreshes the regular backup, and the flag ends false.
    const MigrationRow rows[] = {
        {"other version, self-update, no backups: the fresh self-update backup is imported",
         "#NorvKav.v2_3_0.NorvKav", true, true, false, false, "Online", false,
         {kExportSelf, kImportSelf, kExportRegular},
         {QStringLiteral("Self Update flag on RIS is 1"), kRemoved, kImporting}, {kImportFailed}, false, "Pending",
         "Online", false},
        {"other version, self-update backup there: rewritten, imported and the flag cleared",
         "#NorvKav.v2_3_0.NorvKav", true, true, true, true, "Online", false,
         {kExportSelf, kImportSelf, kExportRegular}, {kRemoved}, {kImportFailed}, false, "Pending", "Online", false},
        {"other version, no self-update: the regular backup over the initial records", "NORVKAV.2.3.0", false, true,
         true, false, "Online", false, {kImportRegular, kExportRegular},
         {QStringLiteral("Self Update flag on RIS is 0"), kRemoved}, {kImportFailed}, false, "Idle", "Online", false},
        {"other version, self-update, deregistration fails: no import", "#NorvKav.v2_3_0.NorvKav", true, false, true,
         true, "Online", true, {kExportSelf}, {kRemoveFailed}, {kRemoved, kImporting}, true, "Pending", "Online",
         false},
        {"other version, deregistration fails", "NORVKAV.2.3.0", false, false, true, false, "Offline", false, {},
         {kRemoveFailed}, {kImporting}, false, "Pending", "Offline", false},
        {"this version (underscores), offline, environment on: nothing", "#NorvKav.v2_4_0.NorvKav", true, true, true,
         false, "Offline", true, {}, {}, {kImporting, QStringLiteral("Failed to initiate")}, true, "Pending",
         "Offline", true},
        {"this version (dots), offline in small letters with the backup: back online", "NorvKav.2.4.0", false, true,
         true, false, "offline", false, {kImportRegular, kExportRegular}, {kImporting}, {kRemoved, kImportFailed},
         false, "Idle", "Online", true},
        {"this version, online: nothing", "#NorvKav.v2_4_0.NorvKav", false, true, true, false, "Online", false, {},
         {}, {kImporting}, false, "Pending", "Online", true},
        {"no provider type: nothing", "", true, true, true, true, "Offline", false, {},
         {QStringLiteral("Could not read provider type from KELO")}, {kRemoved, kImporting}, true, "Pending",
         "Offline", true},
    };
    for (const MigrationRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_records.reset();
        m_adapter.reset(new CRISAdapter(QStringLiteral(KAV_BINARY_DIR "/bin"), false, true));
        seedComplete(QLatin1String(row.providerType), row.selfUpdate, QLatin1String(row.operationMode));
        // Called for either value, as the entry of another provider is checked for after every
        // run.
        seedProviders(row.providerListed);
        const QString regular = wdFile(KavConst::SettingsBackupName);
        const QString self = wdFile(KavConst::SelfUpdateBackupName);
        // The migration deletes no backup and the rows share one folder, so files of the previous
        // row would change which branch this one takes.
        QFile::remove(regular);
        QFile::remove(self);
        if (row.regularBackup)
            writeFile(regular, 0600);
        // This file also says SAVELOGS true, but the run exports over it before reading it.
        // SaveLogs staying false in the second row shows that the live settings came back and not
        // the old content.
        if (row.selfUpdateBackup)
            writeFile(self, 0600);
        QFile::resize(CGlobal::g_gLogFilepath, 0);

        CInternalCommandRuns::migrateProvider(true, records(row.environment), *m_adapter, row.environment);

        // The whole list is compared, so an additional run or a changed order fails too. The order
        // matters: the export has to read the records before the deregistration drops them.
        EXPECT_EQ(settingsRuns(), row.runs);
        const QString log = logText();
        for (const QString& line : row.logs)
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
        for (const QString& line : row.noLogs)
            EXPECT_FALSE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
        EXPECT_EQ(storedBool(QString(), QStringLiteral("IsSelfUpdate")), row.selfUpdateAfter);
        EXPECT_EQ(storedString(QStringLiteral("settings"), QStringLiteral("RequestStatus")),
                  QLatin1String(row.requestStatusAfter));
        EXPECT_EQ(storedString(QStringLiteral("settings"), QStringLiteral("OperationMode")),
                  QLatin1String(row.operationModeAfter));
        // The regular backup's setting reached the controller only when it was read.
        EXPECT_EQ(storedBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")),
                  row.runs.contains(kImportRegular));
        EXPECT_EQ(providerIds().contains(QStringLiteral("/redfish/v1/Providers/agent")), row.providerListedAfter);
        // Removing the agent's own provider must leave the others listed.
        EXPECT_TRUE(providerIds().contains(QStringLiteral("/redfish/v1/Providers/other")));
        // A removed provider is registered anew by the next read (the initial
        // records, then what the backup holds).
        EXPECT_EQ(log.contains(QStringLiteral("KELO registration successful")), row.logs.contains(kRemoved));
        // The migration deletes no backup.
        EXPECT_EQ(QFileInfo::exists(regular), row.regularBackup || row.runs.contains(kExportRegular));
        EXPECT_EQ(QFileInfo::exists(self), row.selfUpdateBackup || row.runs.contains(kExportSelf));
    }
}

// The migration has to apply the same check to its backup as the direct import. Mode 0666 is
// writable by group and others, so the file must be left unread.
TEST_F(InternalRunsTest, MigrationRefusesABackupThatIsNotTheAgentsOwn)
{
    // Another version without the self-update flag, the combination that leads to the regular
    // backup.
    seedComplete(QStringLiteral("NORVKAV.2.3.0"));
    seedProviders(true);
    writeFile(wdFile(KavConst::SettingsBackupName), 0666);

    CInternalCommandRuns::migrateProvider(false, records(), *m_adapter, false);

    // With a private file this setup gives an import and then an export of the regular backup; an
    // empty list shows that the refusal stops both.
    EXPECT_TRUE(settingsRuns().isEmpty()) << settingsRuns().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(logHas("Refusing to import settings from")) << logText().toStdString();
    EXPECT_FALSE(storedBool(QStringLiteral("settings"), QStringLiteral("SaveLogs")));
}

} // namespace
