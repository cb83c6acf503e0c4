// The application's internal command runs, the provider restore and the
// provider migration. The executors they run are first forms that refuse to
// run and record each refused run in the journal, so the journal shows which
// command ran with which parameters; the adapter's store shows what reached
// the controller, the seam root which files remain.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "commandexecutorfactory.h"
#include "factoryfixture.h"
#include "internalcommandruns.h"

namespace {

using factorytest::params;

class InternalRunsTest : public factorytest::FactoryTest
{
protected:
    QString wdFile(const char* name) const
    {
        return CCommandExecutorFactory::backupFilePath(QLatin1String(name));
    }
    static void writeFile(const QString& path, int mode)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("[<MODE>]\nautostage\n");
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    }
    bool logHas(const char* text) const { return logText().contains(QLatin1String(text)); }
};

TEST_F(InternalRunsTest, RecoveryRunsTheDeployFinishQuietly)
{
    seedOwn({{"Mode", QStringLiteral("autodeploy")}});
    shelltest::StdoutCapture capture;
    EXPECT_EQ(CInternalCommandRuns::recoverInitialisation(records(), *m_adapter, true), RC_Failure);
    EXPECT_TRUE(capture.text().isEmpty());
    EXPECT_EQ(journal(), QStringList{QStringLiteral("CInstallFinishCommandExecutor")});
    const QString log = logText();
    const int entered = log.indexOf(QStringLiteral("In CNORVTOOLSApplication::recoverInitialisation()"));
    const int performing = log.indexOf(QStringLiteral("Performing recovery of initialisation"));
    EXPECT_GE(entered, 0);
    EXPECT_GT(performing, entered);
    EXPECT_TRUE(log.contains(QStringLiteral("The deploy-finish command is not available in this build")));
}

TEST_F(InternalRunsTest, ImportFromBackupRunsTheImportWithItsParameters)
{
    const QString file = wdFile("backup_cfg.dat");
    writeFile(file, 0600);
    const struct
    {
        bool everything;
        const char* journal;
    } cases[] = {
        {false, "CImportConfigCommandExecutor FILENAME=~/backup_cfg.dat"},
        {true, "CImportConfigCommandExecutor FILENAME=~/backup_cfg.dat importeverything"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.everything);
        CExecutorJournal::clear();
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        shelltest::StdoutCapture capture;
        // Not quiet: the second quiet flag of the run still keeps the console clear.
        EXPECT_EQ(CInternalCommandRuns::importSettingsFromBackup(false, records(), *m_adapter, false, file,
                                                                 c.everything),
                  RC_Failure);
        EXPECT_TRUE(capture.text().isEmpty());
        EXPECT_EQ(journal(), QStringList{QLatin1String(c.journal)});
        EXPECT_TRUE(logHas("Unable to import settings from backup"));
    }
}

TEST_F(InternalRunsTest, SettingsFilesThatAreNotTheAgentsOwnAreNotRead)
{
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
        QFile::remove(file);
        if (c.mode < 0)
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(file).constData()), 0);
        else
            writeFile(file, c.mode);
        if (c.otherUser) {
            ASSERT_EQ(::lchown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        }
        CExecutorJournal::clear();
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        QString problem;
        EXPECT_EQ(CInternalCommandRuns::isTrustedSettingsFile(file, problem), !*c.problem);
        EXPECT_EQ(problem, QLatin1String(c.problem));
        EXPECT_EQ(CInternalCommandRuns::importSettingsFromBackup(true, records(), *m_adapter, false, file, false),
                  RC_Failure);
        if (*c.problem) {
            EXPECT_TRUE(journal().isEmpty()) << journal().join(QLatin1Char('|')).toStdString();
            EXPECT_TRUE(logHas("Refusing to import settings from")) << logText().toStdString();
        } else {
            EXPECT_EQ(journal().size(), 1);
        }
        EXPECT_TRUE(logHas("Unable to import settings from backup"));
    }
}

TEST_F(InternalRunsTest, QueuedDeployFinishNeedsTheQueuedMode)
{
    EXPECT_EQ(CInternalCommandRuns::deployFinishForTolvane(false, records(), *m_adapter, false, QStringLiteral("0")),
              RC_Failure);
    EXPECT_TRUE(journal().isEmpty());
    EXPECT_TRUE(logHas("keloqueuedupdate command executor object creation failed"));
    EXPECT_FALSE(logHas("keloqueuedupdate object creation successful"));

    QFile::resize(CGlobal::g_gLogFilepath, 0);
    EXPECT_EQ(CInternalCommandRuns::deployFinishForTolvane(true, records(), *m_adapter, true, QStringLiteral("0")),
              RC_Failure);
    EXPECT_EQ(journal(), QStringList{QStringLiteral("CKELOQueuedUpdateExecutor")});
    EXPECT_TRUE(logHas("keloqueuedupdate object creation successful"));
}

// The provider restore: installing backup × namespace on the controller ×
// the backup file and its folder.
TEST_F(InternalRunsTest, RestoreImportsTheInstallingBackupOnlyWhenTheNamespaceIsMissing)
{
    const QString backup = wdFile(KavConst::InstallingBackupName);
    const QString folder = QFileInfo(backup).path();
    const QString target = wdFile("target.dat");
    const struct
    {
        const char* name;
        bool namespacePresent;
        int fileMode;   // 0: no backup, -1: a link to a private file
        int folderMode; // of the "config" folder
        bool imported;  // the import ran
        bool remains;   // the backup is still there afterwards
    } cases[] = {
        {"no backup", false, 0, 0700, false, false},
        {"namespace present", true, 0600, 0700, false, false},
        {"namespace present, backup a link", true, -1, 0700, false, false},
        {"namespace missing, import fails", false, 0600, 0700, true, true},
        {"namespace missing, group-writable backup", false, 0660, 0700, false, true},
        {"namespace missing, backup a link", false, -1, 0700, false, true},
        {"namespace missing, open folder", false, 0600, 0777, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_records.reset();
        m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, true));
        if (c.namespacePresent)
            seedOwn({{"Mode", QStringLiteral("autodeploy")}});
        QDir().mkpath(folder);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(c.folderMode)), 0);
        QFile::remove(backup);
        if (c.fileMode > 0) {
            writeFile(backup, c.fileMode);
        } else if (c.fileMode < 0) {
            writeFile(target, 0600);
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()), 0);
        }
        CExecutorJournal::clear();

        CInternalCommandRuns::restoreProvider(true, records(), *m_adapter, false);

        const QStringList expected = c.imported ? QStringList{QStringLiteral("CImportConfigCommandExecutor FILENAME=")
                                                              + backup + QStringLiteral(" importeverything")}
                                                : QStringList();
        EXPECT_EQ(CExecutorJournal::entries(), expected);
        const QFileInfo after(backup);
        EXPECT_EQ(after.exists() || after.isSymLink(), c.remains);
        if (c.fileMode < 0) {
            EXPECT_TRUE(QFileInfo::exists(target)); // never what a link points at
        }
    }
}

// The provider migration: provider type × self-update × deregistration ×
// backup files × operation mode × environment flag.
struct MigrationRow
{
    const char* name;
    const char* providerType; // empty: no type member
    bool selfUpdate;
    bool providerListed; // the agent's provider entry exists, so deregistration succeeds
    bool regularBackup;
    bool selfUpdateBackup;
    const char* operationMode;
    bool environment;
    QStringList journal;
    QStringList logs;   // lines that must be there
    QStringList noLogs; // lines that must not
    bool selfUpdateAfter;
    const char* requestStatusAfter;
    const char* operationModeAfter;
    bool providerListedAfter;
};

const QString kExportSelf = QStringLiteral("CExportConfigCommandExecutor FILENAME=~/backup_cfg_selfupdate.dat");
const QString kImportSelf = QStringLiteral("CImportConfigCommandExecutor FILENAME=~/backup_cfg_selfupdate.dat");
const QString kImportRegular = QStringLiteral("CImportConfigCommandExecutor FILENAME=~/backup_cfg.dat");
const QString kRemoved = QStringLiteral("Successfully removed KAV external Provider");
const QString kRemoveFailed = QStringLiteral("Failed to remove the KAV external Provider");
const QString kImporting = QStringLiteral("Importing settings from backup");
const QString kImportFailed = QStringLiteral("Unable to import settings from backup");

TEST_F(InternalRunsTest, MigrationByProviderTypeSelfUpdateDeregistrationBackupsModeAndEnvironment)
{
    const MigrationRow rows[] = {
        {"other version, self-update, no backups: export, then the regular backup", "#NorvKav.v2_3_0.NorvKav", true,
         true, false, false, "Online", false, {kExportSelf, kImportRegular},
         {QStringLiteral("Self Update flag on RIS is 1"), kRemoved, kImporting, kImportFailed}, {}, true, "Staged",
         "Online", false},
        {"other version, self-update backup there: it is imported and the flag cleared", "#NorvKav.v2_3_0.NorvKav",
         true, true, true, true, "Online", false, {kExportSelf, kImportSelf}, {kRemoved, kImportFailed}, {}, false,
         "Staged", "Online", false},
        {"other version, no self-update: the regular backup", "NORVKAV.2.3.0", false, true, true, false, "Online",
         false, {kImportRegular}, {QStringLiteral("Self Update flag on RIS is 0"), kRemoved}, {}, false, "Staged",
         "Online", false},
        {"other version, self-update, deregistration fails: no import", "#NorvKav.v2_3_0.NorvKav", true, false, true,
         true, "Online", true, {kExportSelf}, {kRemoveFailed}, {kRemoved, kImporting}, true, "Staged", "Online",
         false},
        {"other version, deregistration fails", "NORVKAV.2.3.0", false, false, true, false, "Offline", false, {},
         {kRemoveFailed}, {kImporting}, false, "Staged", "Offline", false},
        {"this version (underscores), offline, environment on: nothing", "#NorvKav.v2_4_0.NorvKav", true, true, true,
         false, "Offline", true, {}, {}, {kImporting, QStringLiteral("Failed to initiate")}, true, "Staged",
         "Offline", true},
        {"this version (dots), offline in small letters with the backup", "NorvKav.2.4.0", false, true, true, false,
         "offline", false, {kImportRegular}, {kImporting, kImportFailed}, {kRemoved}, false, "Idle", "offline",
         true},
        {"this version, offline without the backup: default records", "#NorvKav.v2_4_0.NorvKav", false, true, false,
         false, "Offline", false, {}, {QStringLiteral("Failed to initiate NorvToolsNS")},
         {QStringLiteral("Failed to initiate NorvToolsSettingsNS"), kImporting}, false, "Staged", "Offline", true},
        {"this version, online: nothing", "#NorvKav.v2_4_0.NorvKav", false, true, true, false, "Online", false, {},
         {}, {kImporting}, false, "Staged", "Online", true},
        {"no provider type: nothing", "", true, true, true, true, "Offline", false, {},
         {QStringLiteral("Could not read provider type from KELO")}, {kRemoved, kImporting}, true, "Staged",
         "Offline", true},
    };
    for (const MigrationRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_records.reset();
        m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, true));
        HSharedPtr own(new CHIntent());
        if (*row.providerType)
            own->amm(QStringLiteral("@odata.type"), QString::fromLatin1(row.providerType));
        own->amm(QStringLiteral("IsSelfUpdate"), row.selfUpdate);
        store(QString(), own);
        seedSettings({{"OperationMode", QLatin1String(row.operationMode)},
                      {"RequestStatus", QStringLiteral("Staged")}});
        seedProviders(row.providerListed);
        const QString regular = wdFile(KavConst::SettingsBackupName);
        const QString self = wdFile(KavConst::SelfUpdateBackupName);
        QFile::remove(regular);
        QFile::remove(self);
        if (row.regularBackup)
            writeFile(regular, 0600);
        if (row.selfUpdateBackup)
            writeFile(self, 0600);
        CExecutorJournal::clear();
        QFile::resize(CGlobal::g_gLogFilepath, 0);

        CInternalCommandRuns::migrateProvider(true, records(row.environment), *m_adapter, row.environment);

        EXPECT_EQ(journal(), row.journal);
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
        EXPECT_EQ(providerIds().contains(QStringLiteral("/redfish/v1/Providers/2")), row.providerListedAfter);
        EXPECT_TRUE(providerIds().contains(QStringLiteral("/redfish/v1/Providers/1")));
        // The migration deletes no backup.
        EXPECT_EQ(QFileInfo::exists(regular), row.regularBackup);
        EXPECT_EQ(QFileInfo::exists(self), row.selfUpdateBackup);
    }
}

TEST_F(InternalRunsTest, MigrationRefusesABackupThatIsNotTheAgentsOwn)
{
    HSharedPtr own(new CHIntent());
    own->amm(QStringLiteral("@odata.type"), QStringLiteral("NORVKAV.2.3.0"));
    own->amm(QStringLiteral("IsSelfUpdate"), true);
    store(QString(), own);
    seedSettings({{"OperationMode", QStringLiteral("Online")}});
    seedProviders(true);
    writeFile(wdFile(KavConst::SelfUpdateBackupName), 0666);

    CInternalCommandRuns::migrateProvider(false, records(), *m_adapter, false);

    EXPECT_EQ(journal(), QStringList{kExportSelf});
    EXPECT_TRUE(logHas("Refusing to import settings from")) << logText().toStdString();
    // The flag is cleared all the same: the refused import counts as a failed one.
    EXPECT_FALSE(storedBool(QString(), QStringLiteral("IsSelfUpdate")));
}

} // namespace
