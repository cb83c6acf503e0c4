// The recovery of an interrupted stage or install: a row of its table each,
// over the agent's records, the fake host tools and another process holding
// the agent's work lock.
#include "dakfixture.h"

#include <QProcess>

#include "heldworklock.h"
#include "recovercommandexecutor.h"

namespace {

using daktest::CountingExecutor;
using daktest::DakTest;

class RecoverTest : public DakTest
{
protected:
    void records(const char* state, bool selfUpdate, const char* scheduleOption = "")
    {
        QByteArray json = R"({
  "norvkav": {"StagingDirectory": "/var/tmp/kav/stagingdirectory", "IsSelfUpdate": @SELF},
  "settings": {"RequestStatus": "@STATE", "MessageID": "", "Schedule": {"ScheduleOptions": "@OPTION"}},
  "systeminventory": {"HasFailedDependencies": false}
})";
        json.replace("@SELF", selfUpdate ? "true" : "false").replace("@STATE", state).replace("@OPTION", scheduleOption);
        seedAll(json);
        dak();
        log.clear();
    }
    RetCode run(bool serviceContext, bool offline, int scheduleState = 1)
    {
        view().setScheduleState(scheduleState);
        finish.reset(new CountingExecutor(view(), RC_Failure));
        CRecoverCommandExecutor recover(serviceContext, true, view(), restAdapter(), finish, offline);
        return recover.execute();
    }
    QString settings(const char* member)
    {
        dak();
        return view().getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QLatin1String(member));
    }
    QStringList additional()
    {
        dak();
        QStringList ids;
        for (const HSharedPtr& r : view().getHIntentList(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS),
                                                         QStringLiteral("AdditionalMessageIDs"))) {
            bool ok = false;
            const QString id = r ? r->gs(QStringLiteral("MessageID"), ok) : QString();
            if (ok && !id.isEmpty())
                ids << id;
        }
        return ids;
    }
    void dakRunning(bool running)
    {
        fakes.answer(QStringLiteral("ps"), running ? QByteArray("  PID TTY TIME CMD\n 4711 ? 00:00:01 dak_service_x64\n")
                                                   : QByteArray("  PID TTY TIME CMD\n"));
    }
    bool ejectTried() const { return log.has(QStringLiteral("Dismounting ISO")); }

    QSharedPointer<CountingExecutor> finish;
};

TEST_F(RecoverTest, StaleStagingBecomesAFailureOrTheScheduleState)
{
    struct Case
    {
        const char* name;
        int scheduleState;
        const char* option;
        bool offline;
        const char* after;
        QStringList additional;
        bool eject;
    };
    const Case cases[] = {
        {"no schedule", 1, "", false, "StageFailed", {}, false},
        {"schedule in progress", 7, "", false, "StageFailed", {}, false},
        {"waiting, retry at deploy time", 4, "StageImmediatelyAndRetryAtDeployTime", false, "Scheduled",
         {"RetryStageAtScheduleTime"}, true},
        {"waiting, retry, offline", 4, "StageImmediatelyAndRetryAtDeployTime", true, "Scheduled",
         {"RetryStageAtScheduleTime"}, false},
        {"waiting, another option", 4, "StageAtScheduleTime", false, "ScheduleFailed", {"ScheduleMissed"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records("Staging", false, c.option);
        dakRunning(false);
        EXPECT_EQ(run(true, c.offline, c.scheduleState), RC_RecoveryStageFailed);
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(c.after));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("RecoveryStageFailed"));
        EXPECT_TRUE(additional().join(',').contains(c.additional.join(','))) << additional().join(',').toStdString();
        EXPECT_EQ(ejectTried(), c.eject);
        EXPECT_EQ(log.has(QStringLiteral("Successfully recovered from staging; state set to StageFailed")),
                  QLatin1String(c.after) == QLatin1String("StageFailed"));
        EXPECT_EQ(finish->runs, 0);
    }
}

TEST_F(RecoverTest, StaleInstallingByReportAndUpdateManager)
{
    struct Case
    {
        const char* name;
        bool selfUpdate;
        bool report;
        bool running;
        RetCode result;
        const char* after;
        int finishRuns;
    };
    const Case cases[] = {
        {"ordinary deploy", false, false, false, RC_RecoveryDeployFailed, "InstallFailed", 0},
        {"ordinary deploy, report left", false, true, false, RC_RecoveryDeployFailed, "InstallFailed", 0},
        {"ordinary deploy, update manager still runs", false, false, true, RC_NothingToDo, "Installing", 0},
        {"self-update with its report", true, true, true, RC_NothingToDo, "Installing", 1},
        {"self-update, update manager runs", true, false, true, RC_NothingToDo, "Installing", 0},
        {"self-update, nothing left", true, false, false, RC_RecoveryDeployFailed, "InstallFailed", 0},
    };
    const QString report = CNORVDAKAdapter::getPathToInstallDetailsXML(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stageDak(true);
        records("Installing", c.selfUpdate);
        QFile::remove(report);
        if (c.report)
            {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(report).path()));
            ASSERT_TRUE(cryptotest::writeAll(report, "<InstallDetails/>"));
        }
        dakRunning(c.running);
        EXPECT_EQ(run(true, false), c.result);
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(c.after));
        EXPECT_EQ(finish->runs, c.finishRuns) << "the deploy finish's own failure is not the recovery's";
        const bool closed = c.result == RC_RecoveryDeployFailed;
        EXPECT_EQ(log.has(QStringLiteral("Successfully recovered from installing; state set to InstallFailed")), closed);
        dak();
        EXPECT_EQ(view().getBool(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("IsSelfUpdate")),
                  c.selfUpdate && !closed);
    }
}

TEST_F(RecoverTest, NothingWhenNoStaleStateOrAnotherRunOwnsIt)
{
    records("Staged", false);
    EXPECT_EQ(run(true, false), RC_NothingToDo);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_FALSE(log.has(QStringLiteral("State successfully set")));

    // Either context leaves a state alone while another agent process is at
    // work (holds the work lock): the state may be that process's.
    for (const bool serviceContext : {true, false}) {
        SCOPED_TRACE(serviceContext ? "service" : "on demand");
        records("Staging", false);
        kavtest::HeldWorkLock other(root);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(run(serviceContext, false), RC_NothingToDo);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
        other.release();
        EXPECT_EQ(run(serviceContext, false), RC_RecoveryStageFailed) << "the other process has ended";
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    }

    // A live service between its ticks (it names itself in the pid file but
    // holds no work lock) owns no state: an on-demand recovery goes on.
    ASSERT_TRUE(kavtest::service::layFakeService(root));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run")));
    QProcess service;
    service.start(root.path(QStringLiteral("/opt/kav/bin/kav")), QStringList {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted());
    ASSERT_TRUE(kavtest::waitFor([] { return CGlobal::isNORVKAVServiceRunning(); }, kavtest::kEventBoundMs));
    records("Staging", false);
    EXPECT_EQ(run(false, false), RC_RecoveryStageFailed);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    service.kill();
    service.waitForFinished();
}

} // namespace
