// Applying one queue item through the queued deploy: the component comes
// from the controller's repository into the staging directory and is
// installed through CInstall (the fake esxcli, or a firmware package built
// here); the item's outcome is PATCHed back. Also the configuration file a
// component may carry.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include "queuedfixture.h"

namespace {

using queuedtest::QueuedTest;

class QueuedApplyTest : public QueuedTest
{
public:
    struct Outcome
    {
        int result = -1;
        QString state;     // of the outcome write
        QString messageId;
        QString resultLog;
        int writes = 0;
    };

    // One Pending agent item naming the entry; the walk's outcome.
    Outcome applyOne(const QString& entryUri, int command = 4)
    {
        const QString uri = item(R"({"Filename": "x", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate"})",
                                 entryUri);
        Outcome o;
        o.result = static_cast<int>(deploy(command).execute());
        const QList<QJsonObject> p = patches(uri);
        o.writes = p.size();
        if (!p.isEmpty()) {
            o.state = p.last().value(QStringLiteral("State")).toString();
            o.messageId = p.last().value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
            o.resultLog = p.last().value(QStringLiteral("ResultLog")).toString();
        }
        return o;
    }
    void reset()
    {
        service().reseedAgent(Json::Value(Json::objectValue));
        service().clearLog();
        keloemu::repository(*emu).clearRequests();
        fakes->clearCalls(QStringLiteral("esxcli"));
        fakes->clearCalls(QStringLiteral("vmexe"));
        fakes->forget(QStringLiteral("esxcli"), {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
        log->clear();
    }
    // What the staging directory holds besides the agent's own marker.
    QStringList stagingEntries() const
    {
        QStringList all = QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        all.removeAll(QStringLiteral(".kav-staging"));
        return all;
    }
};

TEST_F(QueuedApplyTest, InstallerOutcomesBecomeTheItemsState)
{
    struct Case
    {
        const char* what;
        QString file;
        int firmwareExit;            // -1: a bundle
        const char* parameters;
        const char* esxciMessage;    // the bundle install's message; reboot when it starts with "reboot:"
        const char* state;
        const char* messageId;
        int result;
        int installs;                // esxcli installs or firmware runs
        const char* finalMessageId;  // Settings "MessageID"
    } cases[] = {
        {"bundle installed", "drv.zip", -1, "", "Operation finished successfully.", "Complete", "Success", 0, 1,
         "KeloQueuedUpdateCompleted"},
        {"bundle installed, reboot required", "drv.zip", -1, "", "reboot:Operation finished successfully.", "Complete",
         "SystemResetRequired", 0, 1, "KeloQueuedUpdateRebootRequired"},
        {"bundle the host already has", "drv.zip", -1, "", "Host is not changed.", "Complete", "Success", 0, 1,
         "KeloQueuedUpdateCompleted"},
        {"bundle refused by esxcli", "drv.zip", -1, "", "Something else happened.", "Exception", "UpdateFailed", 93, 1,
         "KeloQueuedUpdateCompleted"},
        {"bundle with a parameter that switches the signature check off", "drv.zip", -1, "--no-sig-check", "", "Exception",
         "UpdateBadParameter", 93, 0, "KeloQueuedUpdateCompleted"},
        {"bundle forced", "drv.zip", -1, "--dry-run -f", "", "Exception", "UpdateBadParameter", 93, 0,
         "KeloQueuedUpdateCompleted"},
        {"firmware package, success", "fw.zip", 0, "", "", "Complete", "Success", 0, 1, "KeloQueuedUpdateCompleted"},
        {"firmware package ending with status 7 failed", "fw.zip", 7, "", "", "Exception", "UpdateFailed", 93, 1,
         "KeloQueuedUpdateCompleted"},
        {"firmware package ending with status 93", "fw.zip", 93, "", "", "Exception", "UpdateFailed", 93, 1,
         "KeloQueuedUpdateCompleted"},
        {"firmware package already up to date", "fw.zip", 3, "", "", "Complete", "AlreadyUpToDate", 3, 1,
         "KeloQueuedUpdateCompleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        seed();
        QString message = QLatin1String(c.esxciMessage);
        const bool reboot = message.startsWith(QLatin1String("reboot:"));
        message.remove(QStringLiteral("reboot:"));
        if (!message.isEmpty())
            installAnswer(message.toUtf8(), reboot);
        const QByteArray bytes = c.firmwareExit < 0 ? bundleZip() : firmwareZip(c.file, c.firmwareExit, "flashed it");
        const Outcome o = applyOne(agentEntry(c.file, bytes, R"(, "ExecutionParameters": ")" + std::string(c.parameters) + "\""));
        EXPECT_EQ(o.writes, 2);
        EXPECT_EQ(o.state, QLatin1String(c.state));
        EXPECT_EQ(o.messageId, QLatin1String(c.messageId));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(installs().size() + fakes->calls(QStringLiteral("vmexe")).size(), c.installs);
        EXPECT_EQ(settings("MessageID"), QLatin1String(c.finalMessageId));
        if (c.installs > 0) {
            // The log tail is the item's result log and the component's own log.
            EXPECT_TRUE(o.resultLog.contains(c.firmwareExit < 0 ? QStringLiteral("Component name : drv.zip")
                                                                : QStringLiteral("flashed it")))
                << o.resultLog.toStdString();
            const QString componentLog = root.path(QStringLiteral("/var/tmp/kav/localhost/") + QString(c.file).remove(QStringLiteral(".zip"))
                                                   + QStringLiteral(".log"));
            EXPECT_TRUE(QString::fromUtf8(kavtest::readFile(componentLog)).endsWith(o.resultLog));
        }
        EXPECT_TRUE(stagingEntries().isEmpty()) << stagingEntries().join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(QueuedApplyTest, ParametersAreSplitAtEveryBlank)
{
    seed();
    const Outcome o = applyOne(agentEntry(QStringLiteral("fw.zip"), firmwareZip(QStringLiteral("fw.zip"), 0),
                                          R"(, "ExecutionParameters": "-s  -x y")"));
    EXPECT_EQ(o.state, QStringLiteral("Complete"));
    const QList<QStringList> runs = fakes->calls(QStringLiteral("vmexe"));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.first().mid(2), QStringList({QStringLiteral("-s"), QString(), QStringLiteral("-x"), QStringLiteral("y")}));
    EXPECT_TRUE(logged(QStringLiteral("Execution Parameters is [-s  -x y]")));
}

TEST_F(QueuedApplyTest, ComponentsTheAgentCannotApply)
{
    struct Case
    {
        const char* what;
        std::function<QString(QueuedApplyTest&)> entry; // its URI, or "" for an item without one
        const char* messageId;
        bool downloaded;
        const char* logged;
    } cases[] = {
        {"no repository entry", [](QueuedApplyTest&) { return QString(); }, "UpdateBadParameter", false,
         "component entry is NULL"},
        {"left to the controller",
         [](QueuedApplyTest& t) {
             return t.entry(R"({"Name": "NIC", "Filename": "nic.zip", "UpdatableBy": ["Bmc"]})");
         },
         "UpdateBadParameter", false, "Component state is set to Exception, Component not to be updated by Agent"},
        {"the file is missing from the repository",
         [](QueuedApplyTest& t) {
             return t.entry(R"({"Name": "Gone", "Filename": "gone.zip", "UpdatableBy": "RuntimeAgent"})");
         },
         "UpdateRepositoryUnavailable", true, "Downloading component gone.zip to staging directory failed"},
        {"not a VMware component",
         [](QueuedApplyTest& t) { return t.agentEntry(QStringLiteral("drv.ZIP"), t.bundleZip()); }, "UpdateInvalidOS",
         true, "The component is not a VMWARE component : drv.ZIP"},
        {"a name with a folder",
         [](QueuedApplyTest& t) { return t.agentEntry(QStringLiteral("../drv.zip"), t.bundleZip()); },
         "UpdateBadParameter", false, "The component file name [../drv.zip] is not a plain file name"},
        {"a name with a backslash",
         [](QueuedApplyTest& t) { return t.agentEntry(QStringLiteral("a\\drv.zip"), t.bundleZip()); },
         "UpdateBadParameter", false, "is not a plain file name"},
        {"a name of 128 characters",
         [](QueuedApplyTest& t) { return t.agentEntry(QString(124, QLatin1Char('a')) + QStringLiteral(".zip"), t.bundleZip()); },
         "UpdateBadParameter", false, "is not a plain file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        seed();
        const Outcome o = applyOne(c.entry(*this));
        EXPECT_EQ(o.result, 93);
        EXPECT_EQ(o.state, QStringLiteral("Exception"));
        EXPECT_EQ(o.messageId, QLatin1String(c.messageId));
        EXPECT_EQ(o.resultLog, QStringLiteral("!KAV!"));
        EXPECT_EQ(!keloemu::repository(*emu).requests().empty(), c.downloaded);
        EXPECT_TRUE(installs().isEmpty());
        EXPECT_TRUE(logged(QLatin1String(c.logged))) << log->text().toStdString();
        EXPECT_TRUE(logged(QStringLiteral("Component state is Exception, further processing of the Kelo queue is skipped")));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("KeloQueuedUpdateCompleted"));
        // A failed item leaves nothing in the staging directory, a
        // downloaded file it refused included.
        EXPECT_EQ(stagingEntries(), QStringList());
    }
}

TEST_F(QueuedApplyTest, TheAgentsOwnComponentByVersion)
{
    struct Case
    {
        const char* version;
        bool installed;
        int firmwareExit;
    } cases[] = {
        {"2019.03.00", false, 0}, {" 2019.3.1 ", true, 0}, {"2019.10.0", true, 0}, {"2.99.99", false, 0},
        {"2019.03", false, 0},    {"2020", true, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        reset();
        seed();
        const QString file = QStringLiteral("kav.zip");
        const Outcome o = applyOne(agentEntry(file, firmwareZip(file, c.firmwareExit),
                                              R"(, "Name": "  Integrated   updexa tools ", "Version": ")" + std::string(c.version) + "\""));
        EXPECT_TRUE(logged(QStringLiteral("Self Update is detected")));
        EXPECT_EQ(fakes->calls(QStringLiteral("vmexe")).size(), c.installed ? 1 : 0);
        if (!c.installed) {
            EXPECT_EQ(o.state, QStringLiteral("Complete"));
            EXPECT_EQ(o.messageId, QStringLiteral("AlreadyUpToDate"));
            EXPECT_EQ(o.resultLog, QStringLiteral("Component (kav.zip) is already up to date. skipping the update"));
            EXPECT_EQ(o.result, 0);
            EXPECT_FALSE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
        } else if (c.firmwareExit == 0) {
            EXPECT_EQ(o.state, QStringLiteral("Complete"));
            EXPECT_TRUE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
        } else {
            EXPECT_EQ(o.state, QStringLiteral("Exception"));
            EXPECT_TRUE(logged(QStringLiteral("Setting isselfupdate flag to false as KAV component went into exception state")));
            EXPECT_FALSE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
        }
    }
}

TEST_F(QueuedApplyTest, ConfigurationFileIsWrittenPrivateAndNeverLogged)
{
    const QString target = QStringLiteral("/etc/kelo/nic.conf");
    const std::string configuration =
        R"(, "Configuration": {"Type": "file", "FileName": ")" + target.toStdString() + R"(", "Content": "speed=fast\nsecret=s3cr3t\n"})";
    ASSERT_TRUE(root.writeFile(target, "old content that is longer than the new one\n"));
    seed();
    const QString entryUri = agentEntry(QStringLiteral("drv.zip"), bundleZip(), configuration);
    const QString base64 = QString::fromStdString(service().resource(entryUri.toStdString())["Configuration"].asString());
    ASSERT_GT(base64.size(), 40);
    const Outcome o = applyOne(entryUri);
    EXPECT_EQ(o.state, QStringLiteral("Complete"));
    EXPECT_EQ(kavtest::readFile(root.path(target)), QByteArray("speed=fast\nsecret=s3cr3t\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(root.path(target)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(log->text().contains(QStringLiteral("s3cr3t")));
    EXPECT_FALSE(log->text().remove(QRegularExpression(QStringLiteral("\\s"))).contains(base64.left(40)));
    EXPECT_TRUE(logged(QStringLiteral("characters>")));

    // Data that is no configuration: logged, and the component is installed all the same.
    struct Bad
    {
        const char* configuration;
        const char* logged;
    } bad[] = {
        {"not base64 of json!", "Component configuration data can not be converted to JSON data"},
        {"eyJUeXBlIjogIlJlZ2lzdHJ5In0=", "Only file variable type is supported for component configuration"},
        {"eyJUeXBlIjogIkZpbGUiLCAiRmlsZU5hbWUiOiAicmVsYXRpdmUuY29uZiIsICJDb250ZW50IjogIngifQ==",
         "Component Configuration file generation failed."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.configuration);
        reset();
        seed();
        const Outcome r = applyOne(agentEntry(QStringLiteral("drv.zip"), bundleZip(),
                                              R"(, "Configuration": ")" + std::string(b.configuration) + "\""));
        EXPECT_EQ(r.state, QStringLiteral("Complete"));
        EXPECT_EQ(installs().size(), 1);
        EXPECT_TRUE(logged(QLatin1String(b.logged))) << log->text().toStdString();
    }
}

TEST_F(QueuedApplyTest, ConfigurationFilePathsThatAreRefused)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/etc/real")));
    ASSERT_EQ(::symlink(QFile::encodeName(root.path(QStringLiteral("/etc/real"))).constData(),
                        QFile::encodeName(root.path(QStringLiteral("/etc/linked"))).constData()),
              0);
    ASSERT_TRUE(root.writeFile(QStringLiteral("/etc/real/victim"), "keep"));
    ASSERT_EQ(::symlink(QFile::encodeName(root.path(QStringLiteral("/etc/real/victim"))).constData(),
                        QFile::encodeName(root.path(QStringLiteral("/etc/real/link.conf"))).constData()),
              0);
    const char* const refused[] = {"relative.conf", "/etc/real/../real/x.conf", "/etc/linked/x.conf",
                                   "/etc/real/link.conf", "/etc/real", "/etc/./real/x.conf"};
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        HSharedPtr configuration(new CHIntent());
        configuration->amm(QStringLiteral("Type"), QStringLiteral("File"));
        configuration->amm(QStringLiteral("FileName"), QLatin1String(path));
        configuration->amm(QStringLiteral("Content"), QStringLiteral("overwritten"));
        EXPECT_FALSE(CKELOQueuedUpdateExecutor::generateComponentConfigFile(configuration));
    }
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/etc/real/victim"))), QByteArray("keep"));
    EXPECT_EQ(kavtest::treeOf(root.path(QStringLiteral("/etc"))),
              QStringList({QStringLiteral("linked"), QStringLiteral("real"), QStringLiteral("real/link.conf"),
                           QStringLiteral("real/victim")}));
    EXPECT_FALSE(CKELOQueuedUpdateExecutor::generateComponentConfigFile(HSharedPtr()));

    // A folder that is missing is made.
    HSharedPtr configuration(new CHIntent());
    configuration->amm(QStringLiteral("FileName"), QStringLiteral("/etc/new/deep/x.conf"));
    configuration->amm(QStringLiteral("Content"), QStringLiteral("made"));
    EXPECT_TRUE(CKELOQueuedUpdateExecutor::generateComponentConfigFile(configuration));
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/etc/new/deep/x.conf"))), QByteArray("made"));
}

TEST(QueuedApplyHelpers, VersionsLogTailAndStates)
{
    struct Version
    {
        const char* available;
        bool newer;
    } versions[] = {{"2019.03.00", false}, {"2019.3.1", true}, {"2019.10.0", true}, {"2.0.0", false},
                    {"2019.03", false},    {"2019.02.99", false}, {"x.y.z", false}, {"2020", true}};
    for (const Version& v : versions)
        EXPECT_EQ(CKELOQueuedUpdateExecutor::checkForUpgrade(QLatin1String(v.available), QStringLiteral("2019.03.00"),
                                                             QString()),
                  v.newer)
            << v.available;

    const QString longLog = QString(3000, QLatin1Char('a')) + QStringLiteral("END");
    EXPECT_EQ(CKELOQueuedUpdateExecutor::getCompLogFor2048Bits(longLog), longLog.right(2048));
    EXPECT_EQ(CKELOQueuedUpdateExecutor::getCompLogFor2048Bits(QStringLiteral("short")), QStringLiteral("short"));
    EXPECT_EQ(CKELOQueuedUpdateExecutor::getCompLogFor2048Bits(QString(3000, QLatin1Char('a')) + QChar(0) + QStringLiteral("tail")),
              QString(2043, QLatin1Char('a')));

    QString state;
    for (int code : {0, 1, 3, 7, 127}) {
        CKELOQueuedUpdateExecutor::convertRetCodeState(static_cast<RetCode>(code), state);
        EXPECT_EQ(state, QStringLiteral("Complete")) << code;
    }
    CKELOQueuedUpdateExecutor::convertRetCodeState(static_cast<RetCode>(93), state);
    EXPECT_EQ(state, QStringLiteral("Exception"));
}

} // namespace
