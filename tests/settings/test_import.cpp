// The settings import: its request-state gate, the name and value checks of
// its reader, what a run does with a missing, bad or good file and the set
// executor's result, and the inventory it brings back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "importconfigcommandexecutor.h"
#include "settingsfixture.h"

namespace {

using settingstest::Outcome;

class ImportTest : public settingstest::SettingsTest
{
protected:
    void SetUp() override
    {
        settingstest::SettingsTest::SetUp();
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
    }

    void seedState(const char* requestStatus, bool selfUpdate, const char* operationMode = "Online")
    {
        seed([&](CHIntent& own, CHIntent& settings) {
            own.amm(QStringLiteral("IsSelfUpdate"), selfUpdate);
            settings.amm(QStringLiteral("RequestStatus"), QLatin1String(requestStatus));
            settings.amm(QStringLiteral("OperationMode"), QLatin1String(operationMode));
        });
    }
    // An executor over the records as seeded (nothing cached yet).
    CImportConfigCommandExecutor executor(bool silent = false, bool offline = false, HIntentList parameters = {})
    {
        return CImportConfigCommandExecutor(false, silent, records(), parameters, QSharedPointer<CCommandExecutor>(),
                                            false, offline);
    }
    QString file(const QByteArray& content, const QString& name = QStringLiteral("/cfg/import.dat"))
    {
        EXPECT_TRUE(m_root.writeFile(name, content));
        return m_root.path(name);
    }
    Outcome import(const QString& path, bool everything = false)
    {
        HIntentList parameters;
        if (!path.isNull())
            parameters << factorytest::param(QStringLiteral("FILENAME"), path);
        if (everything)
            parameters << factorytest::param(QStringLiteral("importeverything"));
        return runCommand(7, parameters);
    }
    QString inventoryFile() const
    {
        return m_root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/ExportedSystemInventoryData.json"));
    }
};

TEST_F(ImportTest, GateByRequestStateSelfUpdateAndOfflineMode)
{
    const struct
    {
        const char* state;
        bool selfUpdate;
        bool offlineEnvironment;
        const char* operationMode;
        bool allowed;
    } rows[] = {
        {"Idle", false, false, "Online", true},
        {"pending", false, false, "Online", true},
        {"StageFailed", false, false, "Online", true},
        {"InstallFailed", false, false, "Online", true},
        {"Activated", false, false, "Online", true},
        {"ACTIVATEFAILED", false, false, "Online", true},
        {"InstalledPendingReboot", false, false, "Online", true},
        {"Staged", false, false, "Online", false},
        {"Staged", true, false, "Online", true},
        {"scheduled", true, false, "Online", true},
        {"Installing", false, false, "Online", false},
        {"Installing", true, false, "Online", true},
        {"Staging", true, false, "Online", false},
        {"ScheduleFailed", true, false, "Online", false},
        {"Activating", true, false, "Online", false},
        // Words of the manager's (the only others the Settings check lets through).
        {"NotFound", true, false, "Online", false},
        {"Uninitialized", true, false, "Online", false},
        // Offline mode lets a refused state through, unless the environment's
        // offline features are on.
        {"Staged", false, false, "offline", true},
        {"Staging", false, false, "Offline", true},
        {"Staging", false, true, "Offline", false},
        {"Installing", false, true, "Online", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.state) + (r.selfUpdate ? " self-update" : "") + (r.offlineEnvironment ? " env" : "")
                     + " " + r.operationMode);
        seedState(r.state, r.selfUpdate, r.operationMode);
        m_records.reset();
        CImportConfigCommandExecutor gate = executor(false, r.offlineEnvironment);
        shelltest::StdoutCapture capture;
        EXPECT_EQ(gate.isCommandAllowed(), r.allowed);
        const QString refusal =
            QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed\n").arg(r.state);
        EXPECT_EQ(capture.text(), r.allowed ? QString() : refusal.simplified() + QLatin1Char('\n'));
    }

    // A refused run touches nothing, the inventory included.
    seedState("Staging", true);
    m_records.reset();
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/ExportedSystemInventoryData.json"),
                                 "{\"NodeStatus\": \"Restored\"}"));
    const Outcome run = import(file("[<SAVELOGS>]\ntrue\n"), true);
    EXPECT_EQ(run.rc, 1);
    EXPECT_FALSE(flag(storedSettings(), "SaveLogs"));
    EXPECT_FALSE(logText().contains(QStringLiteral("Importing system inventory content")));
}

TEST_F(ImportTest, NamesOfBothTablesAndValuesKeptAsWritten)
{
    const struct
    {
        const char* what;
        QByteArray content;
        bool silent;
        bool result;
        QStringList records;
        const char* console; // the whole console output
    } cases[] = {
        {"user-settable and internal names", "[<pollingintervalinminutes>]\n30\n[<REQUESTSTATUS>]\nStaged\n", false,
         true, {"POLLINGINTERVALINMINUTES#1=30", "REQUESTSTATUS#19=Staged"}, ""},
        {"a value the check normalises stays as written", "[<REBOOTALLOWED>]\nyes\n[<FORCE>]\nall,rewrite\n", false,
         true, {"REBOOTALLOWED#23=yes", "FORCE#4=all,rewrite"}, ""},
        {"an unknown name", "[<SAVELOGS>]\ntrue\n[<COLOUR>]\nred\n", false, false, {"SAVELOGS#11=true"}, ""},
        {"a refused value: the set command's complaint", "[<REBOOTDELAY>]\n30\n", false, false, {},
         "Invalid options: Value given is out of range (60-3600)\n"},
        {"a refused value, quiet", "[<REBOOTDELAY>]\n30\n", true, false, {}, ""},
        {"the password is taken as it is", "[<KELOPASSWORD>]\nPw-#9 x\n", false, true, {"KELOPASSWORD#26=Pw-#9 x"},
         ""},
    };
    seed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CImportConfigCommandExecutor reader = executor(c.silent);
        HIntentList records;
        shelltest::StdoutCapture capture;
        EXPECT_EQ(reader.readConfigFileContents(file(c.content), records), c.result);
        EXPECT_EQ(kavtest::describeParameters(records), c.records);
        EXPECT_EQ(capture.text(), QLatin1String(c.console));
    }
    CImportConfigCommandExecutor checks = executor();
    int id = 7;
    EXPECT_FALSE(checks.isConfigParameterNameValid(QStringLiteral("VERBOSE"), id));
    EXPECT_EQ(id, 7) << "left as it was";
    EXPECT_TRUE(checks.isConfigParameterNameValid(QStringLiteral("directdeploy"), id));
    EXPECT_EQ(id, 27);
    EXPECT_FALSE(checks.isConfigParameterValueValid(-1, QStringLiteral("x")));
    EXPECT_FALSE(logText().contains(QStringLiteral("Pw-#9")));
}

TEST_F(ImportTest, FileMissingOrBadLeavesTheRecordsAndTheSetResultDecides)
{
    const struct
    {
        const char* what;
        QByteArray content; // null: no file of that name
        const char* state;
        bool selfUpdate;
        int rc;
        const char* console; // contained in the console output
        long long polling;   // PollingIntervalInMinutes afterwards
    } cases[] = {
        {"no such file", QByteArray(), "Idle", false, 1, "does not exist in ZRX", 60},
        {"a bad line after a good one", "[<POLLINGINTERVALINMINUTES>]\n30\n[<COLOUR>]\nred\n", "Idle", false, 1,
         "Error while reading config file", 60},
        {"comments only: nothing to import", "# nothing\n\n// here\n", "Idle", false, 1,
         "holds no setting to import\nFailed to import configuration settings\n", 60},
        {"applied", "[<POLLINGINTERVALINMINUTES>]\n30\n", "Idle", false, 0, "Configuration settings imported", 30},
        {"the set executor refuses a setting in this state",
         "[<STAGINGDIRECTORY>]\n/var/tmp/kav/other\n", "Installing", true, 14,
         "Failed to import configuration settings", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seedState(c.state, c.selfUpdate);
        const QString path = c.content.isNull() ? m_root.path(QStringLiteral("/cfg/none.dat")) : file(c.content);
        const Outcome run = import(path);
        EXPECT_EQ(run.rc, c.rc) << run.console.toStdString();
        EXPECT_TRUE(run.console.startsWith(QStringLiteral("Importing configuration settings\n")))
            << run.console.toStdString();
        EXPECT_TRUE(run.console.contains(QLatin1String(c.console))) << run.console.toStdString();
        EXPECT_EQ(num(storedOwn(), "PollingIntervalInMinutes"), c.polling);
        EXPECT_EQ(str(storedOwn(), "StagingDirectory"), QStringLiteral("/var/tmp/kav/stagingdirectory"));
    }

    // No parameter at all names no file.
    seedState("Idle", false);
    const Outcome none = runCommand(7, HIntentList());
    EXPECT_EQ(none.rc, 1);
    EXPECT_TRUE(none.console.contains(QStringLiteral("Config file does not exist in ZRX")))
        << none.console.toStdString();
}

TEST_F(ImportTest, InventoryByFlagSelfUpdateAndFile)
{
    const QByteArray good = "{\"@odata.id\": \"/elsewhere/\", \"@odata.type\": \"#Inv.v1\", \"@odata.context\": "
                            "\"/ctx\", \"Type\": \"Inventory\", \"NodeStatus\": \"Restored\", \"Nodes\": [{\"Id\": 1}]}";
    enum File { Good, Missing, NotJson, Unreadable };
    const struct
    {
        const char* what;
        bool everything;
        bool selfUpdate;
        File file;
        bool settingsFileThere;
        bool putRefused;
        const char* logged;
        bool put;      // the inventory went to the controller
        bool restored; // and the controller holds it
    } cases[] = {
        {"no flag, no self-update: not looked at", false, false, Good, true, false, nullptr, false, false},
        {"self-update", false, true, Good, true, false, "Successfully imported system inventory name space content",
         true, true},
        {"the flag, even with the settings file missing", true, false, Good, false, false,
         "Successfully imported system inventory name space content", true, true},
        {"the controller refuses it", true, false, Good, true, true,
         "Failed to import system inventory name space content", true, false},
        {"no inventory file", true, false, Missing, true, false, "ExportedSystemInventoryData.json does not exists",
         false, false},
        {"not JSON", true, false, NotJson, true, false, "Failed to create JSON out of", false, false},
        {"unreadable", true, false, Unreadable, true, false, "Failed to read from", false, false},
    };
    const std::string inventoryPath = keloemu::RedfishService::agentRecordPath("systeminventory");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seedState("Idle", c.selfUpdate);
        HSharedPtr before(new CHIntent());
        before->amm(QStringLiteral("NodeStatus"), QStringLiteral("Before"));
        store(QStringLiteral("systeminventory"), before);
        QFile::remove(inventoryFile());
        QDir(inventoryFile()).removeRecursively();
        const QString name = QStringLiteral("/var/tmp/kav/stagingdirectory/ExportedSystemInventoryData.json");
        if (c.file == Good || c.file == NotJson) {
            ASSERT_TRUE(m_root.writeFile(name, c.file == Good ? good : QByteArray("not json")));
        } else if (c.file == Unreadable) {
            ASSERT_TRUE(QDir().mkpath(inventoryFile()));
        }
        m_controller->redfish().clearFaults();
        if (c.putRefused)
            m_controller->redfish().addFault(kavtest::statusFault(500, inventoryPath, "PUT"));
        m_controller->redfish().clearLog();
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        const QString settingsFile =
            c.settingsFileThere ? file("[<SAVELOGS>]\ntrue\n") : m_root.path(QStringLiteral("/cfg/none.dat"));
        const Outcome run = import(settingsFile, c.everything);
        EXPECT_EQ(run.rc, c.settingsFileThere ? 0 : 1) << "the inventory never changes the result";
        EXPECT_EQ(logText().contains(QStringLiteral("Importing system inventory content")), c.logged != nullptr);
        if (c.logged) {
            EXPECT_TRUE(logText().contains(QLatin1String(c.logged))) << logText().toStdString();
        }
        if (c.logged && !c.restored) {
            EXPECT_TRUE(logText().contains(QStringLiteral("Failed to import system inventory name space content")));
        }
        // What was sent: the whole record, without the exported type and
        // identity members.
        QList<QJsonObject> puts;
        for (const keloemu::RedfishLogEntry& e : m_controller->redfish().log())
            if (e.method == "PUT" && keloemu::RedfishService::normalizePath(e.uri)
                    == keloemu::RedfishService::normalizePath(inventoryPath))
                puts << QJsonDocument::fromJson(QByteArray::fromStdString(e.body)).object();
        EXPECT_EQ(!puts.isEmpty(), c.put);
        for (const QJsonObject& body : puts) {
            EXPECT_EQ(body.keys(), (QStringList{QStringLiteral("NodeStatus"), QStringLiteral("Nodes")}));
        }
        EXPECT_EQ(str(stored(QStringLiteral("systeminventory")), "NodeStatus"),
                  QLatin1String(c.restored ? "Restored" : "Before"));
    }

    // A staging directory that fails the staging-directory check is not read.
    seed([](CHIntent& own, CHIntent&) { own.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/etc")); });
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    import(file("[<SAVELOGS>]\ntrue\n"), true);
    EXPECT_TRUE(logText().contains(QStringLiteral("The staging directory /etc is not read"))) << logText().toStdString();
}

} // namespace
