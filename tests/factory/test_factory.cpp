// The executor factory: the graph built for each command id, parameter list and
// flag combination; the shared service manager and security utility; the
// "Verify" writes; the ids that throw or build nothing; the backup export.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>
#include <sys/stat.h>

#include "commandexecutorfactory.h"
#include "factoryfixture.h"
#include "graphview.h"

namespace {

using factorytest::params;
using graphview::flag;

struct Flags
{
    bool autoMode;
    bool offline;
    bool silent;
    bool queued;
};

// The building blocks, as expected texts. q is the factory's queued flag.
QString CLR(bool a, bool b)
{
    return QStringLiteral("Clr(%1,%2)").arg(flag(a), flag(b));
}
// The stage's own clear-staging step empties in any state.
QString STAGE(bool o, bool q, bool Q)
{
    Q_UNUSED(Q)
    return QStringLiteral("Stage(%1,SEC,%2,%3)").arg(CLR(true, true), flag(o), flag(q));
}
QString RBT(bool c, bool k)
{
    return QStringLiteral("Rbt(%1,%2)").arg(flag(c), flag(k));
}
QString START(bool Q)
{
    return QStringLiteral("Start(SM,%1)").arg(flag(Q));
}
const QString STOP = QStringLiteral("Stop(SM)");
QString REG(bool x, bool y, bool Q)
{
    return QStringLiteral("Reg(SM,%1,%2,%3)").arg(START(Q), flag(x), flag(y));
}
QString DEREG(bool p)
{
    return QStringLiteral("Dereg(SM,%1,%2)").arg(STOP, flag(p));
}
QString VERIFY(bool i, bool f)
{
    return QStringLiteral("Verify(%1,SM,%2,%3)").arg(DEREG(false), flag(i), flag(f));
}
const QString EXPORT = QStringLiteral("Export(1,[FILENAME=~/backup_cfg.dat],0)");
QString SETH(const QString& p, bool i, bool Q)
{
    return QStringLiteral("Set(%1,%2,%3,%4,%5)").arg(p, REG(false, false, Q), DEREG(false), EXPORT, flag(i));
}
QString INSTALL(const QString& s, const QString& r, const QString& g, const QString& v, bool d, bool o)
{
    return QStringLiteral("Install(%1,%2,%3,%4,SEC,%5,%6)").arg(s, r, g, v, flag(d), flag(o));
}
QString QUEUED(const QString& r, bool allow, bool o, const QString& text, bool Q)
{
    return QStringLiteral("Queued(%1,%2,SEC,%3,%4,\"%5\")").arg(CLR(true, Q), r, flag(allow), flag(o), text);
}
QString FINISH(bool Q, bool regFlags, bool verifyInternal, const QString& text, bool init)
{
    const QString r = RBT(false, Q);
    const QString g = REG(regFlags, regFlags, Q);
    const QString v = VERIFY(verifyInternal, false);
    return QStringLiteral("Finish(%1,%2,%3,Prv,%4,\"%5\",%6,0,0)")
        .arg(r, g, v, INSTALL(STAGE(false, false, Q), r, g, v, true, false), text, flag(init));
}

struct Row
{
    int id;
    QString parameters;
    Flags flags;
    QString mode; // the agent record's "Mode"
    QString expected;
    QString verifyAfter; // the agent record's "Verify" afterwards ("unset" = untouched)
    QString verifyLog;   // the word of "successfully set verify field to %1", empty for none
};

const Flags plain{false, false, false, false};
const Flags offline{false, true, false, false};
const Flags queued{false, false, false, true};
const Flags queuedOffline{true, true, false, true};
const Flags quietOffline{true, true, true, false};

std::vector<Row> rows()
{
    const bool T = true, F = false;
    return {
        {1, "", plain, "ondemand", "Help", "unset", ""},
        {2, "", offline, "ondemand", "Status(1,0)", "unset", ""},
        {2, "KELOUSERNAME=u,ServerSettings", plain, "ondemand", "Status(0,1)", "unset", ""},
        {3, "", queuedOffline, "ondemand", STAGE(T, T, T), "unset", ""},
        {3, "", quietOffline, "ondemand", STAGE(T, F, F), "unset", ""},
        // DEPLOY
        {4, "", offline, "ondemand",
         INSTALL(STAGE(T, F, F), RBT(T, F), REG(T, T, F), VERIFY(T, F), F, T), "autoVerify", "autoVerify"},
        {4, "other,NoAutoVERIFY", plain, "ondemand",
         INSTALL(STAGE(F, F, F), RBT(T, F), REG(T, T, F), VERIFY(T, F), F, F), "noAutoVerify", "noAutoVerify"},
        {4, "", queuedOffline, "ondemand", QUEUED(RBT(F, T), F, T, "", T), "autoVerify", "autoVerify"},
        {4, "noautoverify", queued, "ondemand", QUEUED(RBT(F, T), F, F, "", T), "noAutoVerify", "noAutoVerify"},
        {4, "noautoverify,OFFLINEhighsecurity", queued, "ondemand", "Hsod(0)", "unset", ""},
        {4, "OfflineHighSecurity,NOAUTOVERIFY", offline, "ondemand", "Hsod(1)", "unset", ""},
        // DEPLOYREBOOT: offline argument false, plain reboot (false, false)
        {5, "", queuedOffline, "ondemand", QUEUED(RBT(F, T), T, F, "", T), "autoVerify", "autoverify"},
        {5, "noAutoVerify", queued, "ondemand", QUEUED(RBT(F, T), T, F, "", T), "noAutoVerify", "noautoverify"},
        {5, "", offline, "ondemand",
         INSTALL(STAGE(F, F, F), RBT(F, F), REG(T, T, F), VERIFY(T, F), T, F), "autoVerify", "autoverify"},
        {5, "other,noautoverify", offline, "ondemand",
         INSTALL(STAGE(F, F, F), RBT(F, F), REG(T, T, F), VERIFY(T, F), T, F), "unset", ""},
        // SET, IMPORTCONFIG, EXPORTCONFIG
        {6, "MODE=autostage", queued, "ondemand", SETH("[MODE=autostage]", F, T), "unset", ""},
        {7, "FILENAME=/root/in.dat", offline, "ondemand",
         QStringLiteral("Import([FILENAME=/root/in.dat],%1,0,1)").arg(SETH("[FILENAME=/root/in.dat]", T, F)), "unset",
         ""},
        {7, "FILENAME=/root/in.dat,ImportEverything", plain, "ondemand",
         QStringLiteral("Import([FILENAME=/root/in.dat,ImportEverything],%1,1,0)")
             .arg(SETH("[FILENAME=/root/in.dat,ImportEverything]", T, F)),
         "unset", ""},
        {8, "FILENAME=/root/out.dat", quietOffline, "ondemand", "Export(0,[FILENAME=/root/out.dat],0)", "unset", ""},
        // service commands
        {9, "", queued, "ondemand", REG(F, F, T), "unset", ""},
        {10, "", plain, "ondemand", DEREG(T), "unset", ""},
        {11, "", queued, "ondemand", CLR(F, F), "unset", ""},
        {12, "", queued, "ondemand", RBT(T, T), "unset", ""},
        {12, "FoRcE", plain, "ondemand", RBT(F, F), "unset", ""},
        {12, "other,force", plain, "ondemand", RBT(T, F), "unset", ""},
        {13, "", plain, "ondemand", STOP, "unset", ""},
        {14, "", queued, "ondemand", START(T), "unset", ""},
        {15, "short", plain, "ondemand", "Version", "unset", ""},
        // DEPLOYFINISH: the return-code text from a first "kavreturncode" only
        {16, "", offline, "ondemand", FINISH(F, T, T, "1", T), "unset", ""},
        {16, "KAVRETURNCODE= 3 ", plain, "ondemand", FINISH(F, T, T, "3", T), "unset", ""},
        {16, "other,kavreturncode=3", plain, "ondemand", FINISH(F, T, T, "1", T), "unset", ""},
        {16, "kavreturncode=7", queuedOffline, "ondemand", QUEUED(RBT(F, T), F, F, "7", T), "unset", ""},
        {17, "", plain, "ondemand", VERIFY(F, F), "unset", ""},
        {17, "other,FORCE", plain, "ondemand", VERIFY(F, T), "unset", ""},
        // recovery: the deploy finish with the plain register and verify
        {18, "", queuedOffline, "ondemand", QStringLiteral("Recover(%1,1)").arg(FINISH(T, F, F, "1", F)), "unset", ""},
        {19, "", plain, "ondemand", "IsSelfUpdate", "unset", ""},
        {20, "options=BIOS,serversettings", offline, "ondemand", "Configure([options=BIOS,serversettings],1,1)",
         "unset", ""},
        // schedule: deploy-reboot from "Mode", "Verify" only for an empty list
        {21, "", offline, "AutoDeployReboot",
         QStringLiteral("Schedule(%1,%2,1)")
             .arg(STAGE(T, F, F), INSTALL(STAGE(T, F, F), RBT(T, F), REG(T, T, F), VERIFY(T, F), T, T)),
         "autoVerify", "autoverify"},
        {21, "x", queued, "autodeploy",
         QStringLiteral("Schedule(%1,%2,0)")
             .arg(STAGE(F, F, T), INSTALL(STAGE(F, F, T), RBT(T, T), REG(T, T, T), VERIFY(T, F), F, F)),
         "unset", ""},
        {22, "IMPORTKEYS=/keys", plain, "ondemand", "ImportKeys(SECL,[IMPORTKEYS=/keys])", "unset", ""},
        {23, "", queued, "ondemand", QStringLiteral("ImportZrx([],%1)").arg(SETH("[]", T, T)), "unset", ""},
        {25, "kavreturncode= 5", queued, "ondemand", QUEUED(RBT(F, T), F, F, "5", T), "unset", ""},
        {25, "", queuedOffline, "ondemand", QUEUED(RBT(F, T), F, F, "", T), "unset", ""},
        {26, "", plain, "ondemand", "ClearCreds", "unset", ""},
    };
}

class FactoryGraphTest : public factorytest::FactoryTest
{
protected:
    void seed(const QString& mode)
    {
        seedOwn({{"Mode", mode}, {"Verify", QStringLiteral("unset")}});
        seedSettings({{"RequestStatus", QStringLiteral("Idle")}});
    }
};

TEST_F(FactoryGraphTest, EachIdParametersAndFlagsBuildTheirGraph)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(QStringLiteral("id %1 [%2] flags a%3 o%4 s%5 q%6")
                         .arg(row.id)
                         .arg(row.parameters)
                         .arg(row.flags.autoMode)
                         .arg(row.flags.offline)
                         .arg(row.flags.silent)
                         .arg(row.flags.queued)
                         .toStdString());
        m_records.reset();
        seed(row.mode);
        CCommandExecutorFactory factory(*m_adapter, records(), row.flags.autoMode, row.flags.offline,
                                        row.flags.silent, row.flags.queued);
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.create(row.id, params(row.parameters), executor));
        const graphview::Graph g = graphview::view(executor);
        EXPECT_EQ(g.text, row.expected);

        // One service manager and one security utility per call; every
        // executor that talks to the controller gets the caller's adapter.
        EXPECT_LE(g.managers.size(), 1);
        EXPECT_LE(g.securities.size(), 1);
        EXPECT_TRUE(g.adapters.isEmpty() || (g.adapters.size() == 1 && g.adapters.contains(m_adapter.get())));
        if (row.id == 22) {
            EXPECT_EQ(g.keyImportSecurities.size(), 1);
        }

        // The output flags: the factory's, except that a backup export and
        // the whole bundle-image import never write to the console.
        for (CCommandExecutor* node : g.nodes) {
            EXPECT_EQ(node->isAutoMode(), row.flags.autoMode);
            const bool silent = row.id == 23 || g.exports.contains(node) ? true : row.flags.silent;
            EXPECT_EQ(node->isSilent(), row.id == 8 ? row.flags.silent : silent);
        }

        EXPECT_EQ(storedString(QString(), QStringLiteral("Verify")), row.verifyAfter);
        const QString line = QStringLiteral("successfully set verify field to %1").arg(row.verifyLog);
        if (row.verifyLog.isEmpty()) {
            EXPECT_FALSE(logText().contains(QStringLiteral("successfully set verify field")))
                << logText().toStdString();
        } else {
            EXPECT_TRUE(logText().contains(line)) << logText().toStdString();
        }
        // The next row's log starts afresh.
        QFile::resize(CGlobal::g_gLogFilepath, 0);
    }
}

TEST_F(FactoryGraphTest, InnerExecutorsNamedTwiceAreOneObject)
{
    seed(QStringLiteral("autodeploy"));
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);

    QSharedPointer<CCommandExecutor> executor;
    ASSERT_TRUE(factory.create(16, HIntentList(), executor));
    auto* finish = dynamic_cast<CInstallFinishCommandExecutor*>(executor.data());
    ASSERT_NE(finish, nullptr);
    auto* deploy = dynamic_cast<CInstallCommandExecutor*>(finish->deployExecutor().data());
    ASSERT_NE(deploy, nullptr);
    EXPECT_EQ(finish->rebootExecutor(), deploy->rebootExecutor());
    EXPECT_EQ(finish->registerServiceExecutor(), deploy->registerServiceExecutor());
    EXPECT_EQ(finish->verifyExecutor(), deploy->verifyExecutor());

    ASSERT_TRUE(factory.create(21, HIntentList(), executor));
    auto* schedule = dynamic_cast<CScheduleCommandExecutor*>(executor.data());
    ASSERT_NE(schedule, nullptr);
    auto* scheduled = dynamic_cast<CInstallCommandExecutor*>(schedule->deployExecutor().data());
    ASSERT_NE(scheduled, nullptr);
    EXPECT_EQ(schedule->stageExecutor(), scheduled->stageExecutor());

    // The stage and deploy executors of one call share the security utility,
    // and the register, deregister, start, stop and verify executors the
    // service manager.
    ASSERT_TRUE(factory.create(4, HIntentList(), executor));
    const graphview::Graph g = graphview::view(executor);
    EXPECT_EQ(g.managers.size(), 1);
    EXPECT_EQ(g.securities.size(), 1);
}

TEST_F(FactoryGraphTest, EachCallBuildsItsOwnGraph)
{
    seed(QStringLiteral("autodeploy"));
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
    QSharedPointer<CCommandExecutor> first;
    QSharedPointer<CCommandExecutor> second;
    ASSERT_TRUE(factory.create(4, HIntentList(), first));
    ASSERT_TRUE(factory.create(4, HIntentList(), second));
    const graphview::Graph a = graphview::view(first);
    const graphview::Graph b = graphview::view(second);
    EXPECT_EQ(a.text, b.text);
    ASSERT_EQ(a.managers.size(), 1);
    ASSERT_EQ(b.managers.size(), 1);
    EXPECT_NE(*a.managers.begin(), *b.managers.begin());
    EXPECT_NE(*a.securities.begin(), *b.securities.begin());
    for (CCommandExecutor* node : a.nodes)
        EXPECT_FALSE(b.nodes.contains(node));

    // The graph lives as long as the top executor, not the factory.
    QWeakPointer<CCommandExecutor> inner = dynamic_cast<CInstallCommandExecutor*>(first.data())->stageExecutor();
    second.reset();
    EXPECT_FALSE(inner.isNull());
    first.reset();
    EXPECT_TRUE(inner.isNull());
}

TEST_F(FactoryGraphTest, IdsWithoutACommandThrowAndBuildNothing)
{
    seed(QStringLiteral("autodeploy"));
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, true);
    for (int id : {0, -1, 24, 27, 1000}) {
        SCOPED_TRACE(id);
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.create(1, HIntentList(), executor));
        CCommandExecutor* before = executor.data();
        try {
            factory.create(id, params("noautoverify"), executor);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to initialize command execution object; unsupported command");
        }
        EXPECT_EQ(executor.data(), before);
    }
    EXPECT_EQ(storedString(QString(), QStringLiteral("Verify")), QStringLiteral("unset"));
}

TEST_F(FactoryGraphTest, QueuedDeployFinishOutsideTheQueuedModeBuildsNothing)
{
    seed(QStringLiteral("autodeploy"));
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
    QSharedPointer<CCommandExecutor> executor;
    ASSERT_TRUE(factory.create(1, HIntentList(), executor));
    CCommandExecutor* before = executor.data();
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    EXPECT_FALSE(factory.create(25, params("kavreturncode=1"), executor));
    EXPECT_EQ(executor.data(), before);
    EXPECT_TRUE(logText().isEmpty()) << logText().toStdString();
}

TEST_F(FactoryGraphTest, ScheduleWithoutAStringModeThrowsTheRecordsViewError)
{
    HSharedPtr own(new CHIntent());
    own->amm(QStringLiteral("Mode"), static_cast<long long>(3));
    store(QString(), own);
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
    QSharedPointer<CCommandExecutor> executor;
    EXPECT_THROW(factory.create(21, params("x"), executor), std::runtime_error);
    EXPECT_TRUE(executor.isNull());
}

TEST_F(FactoryGraphTest, VersionIsShortOnlyWhenTheFirstRecordSaysSo)
{
    seed(QStringLiteral("autodeploy"));
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
    const struct
    {
        const char* parameters;
        bool shortForm;
    } cases[] = {{"", false}, {"Short", true}, {"other,short", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.create(15, params(QLatin1String(c.parameters)), executor));
        shelltest::StdoutCapture capture;
        executor->execute();
        const QString out = capture.text();
        EXPECT_EQ(out.startsWith(QStringLiteral("2.4.0.0")), c.shortForm) << out.toStdString();
    }
}

TEST_F(FactoryGraphTest, RegisterAndSetGetTheProgramPath)
{
    seed(QStringLiteral("autodeploy"));
    int argc = 1;
    char name[] = "kav";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
    QSharedPointer<CCommandExecutor> executor;
    ASSERT_TRUE(factory.create(6, HIntentList(), executor));
    const graphview::Graph g = graphview::view(executor);
    ASSERT_EQ(g.programPaths.size(), 2); // the set executor and its register executor
    for (const QString& path : g.programPaths)
        EXPECT_EQ(path, QCoreApplication::applicationFilePath());
    EXPECT_FALSE(g.programPaths.first().isEmpty());
}

TEST_F(FactoryGraphTest, BackupExportWritesInsideTheWorkingDirectoryOrAPrivateFolderBesideIt)
{
    const QString wd = CCommandExecutorFactory::backupFilePath(QString());
    EXPECT_EQ(wd, QFileInfo(m_root.path(QStringLiteral("/var/tmp/kav"))).canonicalFilePath());

    const QSharedPointer<CCommandExecutor> regular = CCommandExecutorFactory::formExportConfigCommandExecutorObject(
        true, true, QStringLiteral("backup_cfg.dat"), records(), false);
    EXPECT_EQ(graphview::view(regular).text, QStringLiteral("Export(1,[FILENAME=~/backup_cfg.dat],0)"));
    EXPECT_TRUE(regular->isAutoMode());
    EXPECT_TRUE(regular->isSilent());

    // The installing backup: the "config" folder beside the working
    // directory, created private.
    const QSharedPointer<CCommandExecutor> installing
        = CCommandExecutorFactory::formExportConfigCommandExecutorObject(
            false, true, QLatin1String(KavConst::InstallingBackupName), records(), true);
    auto* exporter = dynamic_cast<CExportConfigCommandExecutor*>(installing.data());
    ASSERT_NE(exporter, nullptr);
    bool ok = false;
    const QString file = exporter->parameters().first()->gs(QStringLiteral("parameter_value"), ok);
    EXPECT_EQ(file, QFileInfo(wd).path() + QStringLiteral("/config/backup_cfg_installing.dat"));
    EXPECT_EQ(file, CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::InstallingBackupName)));
    EXPECT_TRUE(exporter->full());
    EXPECT_FALSE(exporter->isAutoMode());
    EXPECT_TRUE(exporter->isSilent());
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(file).path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A "config" folder that others may write is refused and reported.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0777), 0);
    QFile::resize(CGlobal::g_gLogFilepath, 0);
    CCommandExecutorFactory::formExportConfigCommandExecutorObject(
        false, true, QLatin1String(KavConst::InstallingBackupName), records(), true);
    EXPECT_TRUE(logText().contains(QStringLiteral("The folder of the settings backup"))) << logText().toStdString();
}

} // namespace
