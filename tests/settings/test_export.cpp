// The settings export: the file and summary it writes for each kind of run,
// what it leaves out, its failures, and a full export imported back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include "exportconfigcommandexecutor.h"
#include "settingsfile.h"
#include "settingsfixture.h"

namespace {

using settingstest::Outcome;

const QString kUserBlock = QStringLiteral(
    "[<FORCE>]\nREWRITE,FIRMWARE\n[<ACTION>]\nAlways\n[<REBOOTMESSAGE>]\nBack soon\n[<REBOOTDELAY>]\n120\n"
    "[<STAGINGDIRECTORY>]\n/var/tmp/kav/stagingdirectory\n[<SAVELOGS>]\ntrue\n[<TPMBYPASSFLAG>]\nfalse\n"
    "[<POLLINGINTERVALINMINUTES>]\n30\n[<IGNOREWARNINGS>]\ntrue\n[<OPTIONALCOMPONENTS>]\nWEM,WBEM\n"
    "[<MODE>]\nautostage\n[<STAGERETRYCOUNT>]\n3\n[<ENABLEKELOQUEUEDUPDATES>]\nfalse\n[<REBOOTALLOWED>]\ntrue\n");

QString internalBlock(const char* selfUpdate)
{
    return QStringLiteral("[<ISSELFUPDATE>]\n%1\n[<KAVCOMPNAME>]\nkav-2.4.1.linux.rpm\n[<SELFUPDATESTATUS>]\nPending\n"
                          "[<OPERATIONREQUESTOR>]\nKelo Vorlane Pack\n[<NORVDAKPID>]\n4242\n[<REQUESTSTATUS>]\nStaged\n"
                          "[<BASELINEVERSION>]\n2024.03\n[<BASELINEURI>]\nhttps://<********>host/base.iso\n"
                          "[<INSTALLSTAGEOCCURREDMODE>]\nStagedInAutoMode\n[<VERIFY>]\nautoVerify\n"
                          "[<DirectDeploy>]\ntrue\n")
        .arg(QLatin1String(selfUpdate));
}

class ExportTest : public settingstest::SettingsTest
{
protected:
    void SetUp() override
    {
        settingstest::SettingsTest::SetUp();
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
    }

    static void fill(CHIntent& own, CHIntent& settings, bool selfUpdate)
    {
        own.amm(QStringLiteral("Mode"), QStringLiteral("autostage"));
        own.amm(QStringLiteral("PollingIntervalInMinutes"), 30);
        own.amm(QStringLiteral("OperationRequestor"), QStringLiteral("Kelo Vorlane Pack"));
        own.amm(QStringLiteral("KAVCompName"), QStringLiteral("kav-2.4.1.linux.rpm"));
        own.amm(QStringLiteral("SelfUpdateStatus"), QStringLiteral("Pending"));
        own.amm(QStringLiteral("NORVDAKPID"), 4242);
        own.amm(QStringLiteral("Verify"), QStringLiteral("autoVerify"));
        own.amm(QStringLiteral("IsSelfUpdate"), selfUpdate);
        settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
        settings.amm(QStringLiteral("UriBaselineVersion"), QStringLiteral("2024.03"));
        settings.amm(QStringLiteral("UriBaseline"), QStringLiteral("https://admin:s3cret@host/base.iso"));
        settings.amm(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("StagedInAutoMode"));
        settings.amm(QStringLiteral("DirectDeploy"), true);
        settings.addModifyMember(QStringLiteral("InstallationOptions"),
                                 kavtest::flags({{"Rewrite", true}, {"Downgrade", false}, {"FirmwareOnly", true},
                                                 {"SoftwareOnly", false}}),
                                 true);
        settings.addModifyMember(QStringLiteral("OptionalComponents"),
                                 kavtest::flags({{"WEM", true}, {"SNMP", false}, {"WBEM", true}}), true);
        HSharedPtr reboot(new CHIntent());
        reboot->amm(QStringLiteral("Action"), QStringLiteral("Always"));
        reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("Back soon"));
        reboot->amm(QStringLiteral("DelaySeconds"), 120);
        settings.addModifyMember(QStringLiteral("RebootOptions"), reboot, true);
        settings.amm(QStringLiteral("SaveLogs"), true);
        settings.amm(QStringLiteral("IgnoreWarnings"), true);
        settings.amm(QStringLiteral("StageRetryCount"), 3);
    }
    void seedFilled(bool selfUpdate, const Change& more = Change())
    {
        seed([&](CHIntent& own, CHIntent& settings) {
            fill(own, settings, selfUpdate);
            if (more)
                more(own, settings);
        });
    }
    void seedInventory(const char* nodeStatus)
    {
        HSharedPtr inventory(new CHIntent());
        inventory->amm(QStringLiteral("NodeStatus"), QLatin1String(nodeStatus));
        inventory->amm(QStringLiteral("Type"), QStringLiteral("#SystemInventory"));
        inventory->amm(QStringLiteral("@odata.type"), QStringLiteral("#SystemInventory.v1"));
        store(QStringLiteral("systeminventory"), inventory);
    }
    QString inventoryFile() const
    {
        return m_root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/ExportedSystemInventoryData.json"));
    }
    QString target() const { return m_root.path(QStringLiteral("/out/s.dat")); }

    Outcome exportTo(const QString& path, bool backup, bool full)
    {
        Outcome run;
        CExportConfigCommandExecutor executor(false, false, backup, records(),
                                              HIntentList {factorytest::param(QStringLiteral("FILENAME"), path)}, full);
        shelltest::StdoutCapture capture;
        run.rc = executor.execute();
        run.console = capture.text();
        return run;
    }
};

TEST_F(ExportTest, FileOfEachKindOfRun)
{
    const struct
    {
        const char* what;
        bool backup;
        bool full;
        bool selfUpdate;
        QString file;
        bool inventory;
    } cases[] = {
        {"full, no self-update", true, true, false, internalBlock("false") + kUserBlock, true},
        {"backup while a self-update is flagged", true, false, true, kUserBlock, false},
        {"on request while a self-update is flagged", false, false, true, internalBlock("true") + kUserBlock, true},
        {"on request", false, false, false, kUserBlock, false},
    };
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/out")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seedFilled(c.selfUpdate);
        seedInventory("Success");
        QFile::remove(inventoryFile());
        const Outcome run = exportTo(target(), c.backup, c.full);
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(read(target()), c.file);
        EXPECT_EQ(QFileInfo::exists(inventoryFile()), c.inventory);
        if (c.inventory) {
            const QString json = read(inventoryFile());
            EXPECT_TRUE(json.contains(QStringLiteral("\"NodeStatus\":\"Success\""))) << json.toStdString();
            EXPECT_FALSE(json.contains(QStringLiteral("\"Type\""))) << json.toStdString();
            EXPECT_FALSE(json.contains(QStringLiteral("@odata.type"))) << json.toStdString();
        }
        // The credentials of the baseline URI reach neither file nor console.
        EXPECT_FALSE(read(target()).contains(QStringLiteral("s3cret")));
        EXPECT_FALSE(run.console.contains(QStringLiteral("s3cret")));
    }
}

TEST_F(ExportTest, SummaryKeepsItsColumnsAndOnlyTheBackupsAreQuiet)
{
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/out")));
    seedFilled(false);
    Outcome run = exportTo(target(), false, false);
    EXPECT_TRUE(run.console.startsWith(QStringLiteral("Exporting configuration setting to %1\n").arg(target())));
    EXPECT_TRUE(run.console.contains(QStringLiteral("ForceOptions") + QString(38, QLatin1Char('.')) + QStringLiteral(":  ")
                                     + QStringLiteral("REWRITE,FIRMWARE") + QString(34, QLatin1Char(' ')) + QLatin1Char('\n')))
        << run.console.toStdString();
    EXPECT_TRUE(run.console.contains(QStringLiteral("RebootDelay") + QString(39, QLatin1Char('.')) + QStringLiteral(":  120")));
    EXPECT_TRUE(run.console.endsWith(QStringLiteral("Exported to %1 successfully\n").arg(target())));

    // The backup builder's executor prints nothing.
    shelltest::StdoutCapture capture;
    EXPECT_EQ(CCommandExecutorFactory::formExportConfigCommandExecutorObject(false, true, QStringLiteral("b.dat"),
                                                                             records(), false)
                  ->execute(),
              0);
    EXPECT_TRUE(capture.text().isEmpty());
    EXPECT_EQ(read(CCommandExecutorFactory::backupFilePath(QStringLiteral("b.dat"))), kUserBlock);
}

TEST_F(ExportTest, WhatIsLeftOutWithoutItsRecords)
{
    const struct
    {
        const char* what;
        Change change;
        QStringList absent;  // file lines that must not be there
        QString present;     // a text the file must hold
        const char* logged;
    } cases[] = {
        {"no installation options",
         [](CHIntent&, CHIntent& s) { s.removeMember(QStringLiteral("InstallationOptions")); }, {},
         "[<FORCE>]\n\n[<ACTION>]", "Unable to read InstallationOptions"},
        {"no optional components",
         [](CHIntent&, CHIntent& s) { s.removeMember(QStringLiteral("OptionalComponents")); }, {},
         "[<OPTIONALCOMPONENTS>]\n\n[<MODE>]", "Unable to read OptionalComponents"},
        {"nothing set", [](CHIntent&, CHIntent& s) {
             s.addModifyMember(QStringLiteral("InstallationOptions"), kavtest::flags({{"Rewrite", false}}), true);
             s.addModifyMember(QStringLiteral("OptionalComponents"), kavtest::flags({}), true);
         },
         {}, "[<FORCE>]\nNone\n", ""},
        {"a 2.3.5 service version with a build number",
         [](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("ServiceVersion"), QStringLiteral("2.3.5.1234")); },
         {"[<STAGINGDIRECTORY>]"}, "[<SAVELOGS>]", ""},
        {"an empty service version",
         [](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("ServiceVersion"), QString()); }, {},
         "[<STAGINGDIRECTORY>]", ""},
        {"a reboot message over two lines",
         [](CHIntent&, CHIntent& s) {
             HSharedPtr reboot(new CHIntent());
             reboot->amm(QStringLiteral("Action"), QStringLiteral("Always"));
             reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("line one\nline two"));
             reboot->amm(QStringLiteral("DelaySeconds"), 120);
             s.addModifyMember(QStringLiteral("RebootOptions"), reboot, true);
         },
         {}, "[<REBOOTMESSAGE>]\nline one line two\n", ""},
    };
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/out")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seedFilled(false, c.change);
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        const Outcome run = exportTo(target(), false, false);
        EXPECT_EQ(run.rc, 0);
        const QString file = read(target());
        for (const QString& line : c.absent) {
            EXPECT_FALSE(file.contains(line)) << line.toStdString();
        }
        EXPECT_TRUE(file.contains(c.present)) << file.toStdString();
        EXPECT_TRUE(logText().contains(QLatin1String(c.logged)));
        HIntentList back;
        EXPECT_TRUE(CSettingsFile::read(target(), back)) << file.toStdString();
    }
}

TEST_F(ExportTest, FailuresAndTheDefaultName)
{
    // A folder that does not exist: nothing written, the inventory still due.
    seedFilled(false);
    const QString missing = m_root.path(QStringLiteral("/missing/s.dat"));
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    Outcome run = exportTo(missing, true, true);
    EXPECT_EQ(run.rc, 1);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_TRUE(QFileInfo::exists(inventoryFile()));
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed to export: Unable to create %1 file").arg(missing)));

    // No staging directory: the settings are written, the inventory step fails.
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/out")));
    seedFilled(false, [](CHIntent& o, CHIntent&) { o.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/nope")); });
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    EXPECT_EQ(exportTo(target(), false, true).rc, 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("Staging Directory /nope does not exists")));
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed to export system inventory content")));

    // A record that lacks a member the export reads: written without its
    // entry, which a warning names, by both kinds of run.
    seedFilled(false, [](CHIntent&, CHIntent& s) { s.removeMember(QStringLiteral("SaveLogs")); });
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "backup" : "on request");
        QFile::remove(target());
        run = exportTo(target(), backup, false);
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(read(target()), QString(kUserBlock).remove(QStringLiteral("[<SAVELOGS>]\ntrue\n")));
        EXPECT_TRUE(run.console.contains(
            QStringLiteral("SAVELOGS is left out of %1: the agent's Settings record on Kelo has no member SaveLogs")
                .arg(target())))
            << run.console.toStdString();
    }
    // The same in a full export's internal block.
    seedFilled(false, [](CHIntent& o, CHIntent&) { o.removeMember(QStringLiteral("KAVCompName")); });
    QFile::remove(target());
    run = exportTo(target(), true, true);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(read(target()),
              internalBlock("false").remove(QStringLiteral("[<KAVCOMPNAME>]\nkav-2.4.1.linux.rpm\n")) + kUserBlock);
    EXPECT_TRUE(run.console.contains(QStringLiteral("KAVCOMPNAME is left out of %1: the agent's own record on Kelo has "
                                                    "no member KAVCompName")
                                         .arg(target())))
        << run.console.toStdString();

    // A member of another type, or a record the agent's checks refuse (no
    // reboot options): the on-request export lets the error through, a
    // backup logs it; neither writes.
    const struct
    {
        const char* what;
        Change change;
    } refused[] = {
        {"SaveLogs of another type",
         [](CHIntent&, CHIntent& s) {
             s.removeMember(QStringLiteral("SaveLogs"));
             s.amm(QStringLiteral("SaveLogs"), QStringLiteral("yes"));
         }},
        {"no reboot options", [](CHIntent&, CHIntent& s) { s.removeMember(QStringLiteral("RebootOptions")); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        seedFilled(false, c.change);
        QFile::remove(target());
        EXPECT_THROW(exportTo(target(), false, false), std::runtime_error);
        EXPECT_EQ(exportTo(target(), true, false).rc, 1);
        EXPECT_FALSE(QFileInfo::exists(target()));
    }

    // No FILENAME value: the dated name in the program's folder.
    seedFilled(false);
    run = exportTo(QString(), false, false);
    EXPECT_EQ(run.rc, 0);
    const QRegularExpression dated(QStringLiteral("Exported to (%1/UpdexaToolsConfiguration_\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d\\.dat) successfully")
                                       .arg(QRegularExpression::escape(QCoreApplication::applicationDirPath())));
    const QRegularExpressionMatch m = dated.match(run.console);
    ASSERT_TRUE(m.hasMatch()) << run.console.toStdString();
    EXPECT_EQ(read(m.captured(1)), kUserBlock);
    QFile::remove(m.captured(1));
}

TEST_F(ExportTest, AFullExportImportedBackRestoresTheRecords)
{
    seedFilled(true, [](CHIntent&, CHIntent& s) {
        HSharedPtr reboot(new CHIntent());
        reboot->amm(QStringLiteral("Action"), QStringLiteral("Always"));
        reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("line one\nline two"));
        reboot->amm(QStringLiteral("DelaySeconds"), 120);
        s.addModifyMember(QStringLiteral("RebootOptions"), reboot, true);
    });
    seedInventory("Success");
    ASSERT_TRUE(m_root.mkdir(QStringLiteral("/out")));
    ASSERT_EQ(exportTo(target(), true, true).rc, 0);

    // Everything but the mode changes meanwhile.
    seed([](CHIntent& own, CHIntent& settings) {
        own.amm(QStringLiteral("Mode"), QStringLiteral("autostage"));
        own.amm(QStringLiteral("NORVDAKPID"), 1);
        settings.amm(QStringLiteral("UriBaseline"), QStringLiteral("https://admin:s3cret@host/base.iso"));
        settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    });
    seedInventory("Failed");

    const Outcome run = runCommand(7, HIntentList {factorytest::param(QStringLiteral("FILENAME"), target())});
    EXPECT_EQ(run.rc, 0) << run.console.toStdString();
    const CHIntent own = storedOwn();
    const CHIntent settings = storedSettings();
    EXPECT_EQ(num(own, "PollingIntervalInMinutes"), 30);
    EXPECT_EQ(num(own, "NORVDAKPID"), 4242);
    EXPECT_EQ(str(own, "OperationRequestor"), QStringLiteral("Kelo Vorlane Pack"));
    EXPECT_EQ(str(settings, "RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(str(settings, "UriBaselineVersion"), QStringLiteral("2024.03"));
    EXPECT_TRUE(flag(settings, "SaveLogs"));
    EXPECT_TRUE(flag(child(settings, "InstallationOptions"), "FirmwareOnly"));
    EXPECT_FALSE(flag(child(settings, "OptionalComponents"), "SNMP"));
    EXPECT_EQ(str(child(settings, "RebootOptions"), "RebootMessage"), QStringLiteral("line one line two"));
    // The masked URI in the file does not replace the stored one.
    EXPECT_EQ(str(settings, "UriBaseline"), QStringLiteral("https://admin:s3cret@host/base.iso"));
    EXPECT_TRUE(logText().contains(QStringLiteral("the stored baseline URI is kept")));
    // A self-update was flagged: the inventory comes back from the staging directory.
    const CHIntent inventory = stored(QStringLiteral("systeminventory"));
    EXPECT_EQ(str(inventory, "NodeStatus"), QStringLiteral("Success"));
    EXPECT_FALSE(inventory.hasMember(QStringLiteral("Type")));
}

} // namespace
