// The service tick in-process: auto mode by update mode and the agent's
// records (the queued deployment decision, the reboot-options reset, the
// recovery marker), the self-update test, and the polling schedule walked
// through hours with a clock of the test's own.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <stdexcept>
#include <QJsonObject>

#include <functional>

#include "roadfixture.h"

namespace {

using shelltest::LiveProcess;
using shelltest::recordsForMode;

class TickTest : public shelltest::RoadFixture
{
protected:
    void SetUp() override
    {
        shelltest::RoadFixture::SetUp();
        // The tick's thresholds are scaled like the program's waits: the
        // walks through hours below count in real milliseconds.
        unsetenv("KAV_TIME_SCALE");
    }

    kavtest::FakeToolsOnPath m_tools; // the OS details of the first tick's details block

    QJsonObject record(const char* name)
    {
        return QJsonDocument::fromJson(records()).object().value(QLatin1String(name)).toObject();
    }

    // Drives doPolling on ticks stepMs apart from 0 to untilMs and answers
    // the clock readings of the ticks on which auto mode started.
    QList<qint64> autoModeRuns(CNORVTOOLSApplication& application, qint64 untilMs,
                               const std::function<void(qint64)>& beforeTick = nullptr, qint64 stepMs = 5000)
    {
        qint64 now = 0;
        application.setPollingClock([&now] { return now; });
        QList<qint64> runs;
        newLogText();
        for (now = 0; now <= untilMs; now += stepMs) {
            if (beforeTick)
                beforeTick(now);
            application.doPolling();
            if (newLogText().contains(QStringLiteral("Running automode")))
                runs << now;
        }
        return runs;
    }
};

struct AutoCase
{
    const char* what;
    int mode;
    const char* autoMode;
    const char* requestStatus;
    const char* requestor;
    QStringList logged;
    QStringList notLogged;
};

TEST_F(TickTest, AutoModeActsByUpdateModeAndAgentMode)
{
    // The queued deploy's walk: the seeded queue holds one item.
    const QString walked = QStringLiteral("Number of entries in the task queue is 1");
    const QString performing = QStringLiteral("Performing deployment");
    const AutoCase cases[] = {
        {"regular mode: nothing deployed whatever the records say", 82, "autodeploy", "Staged", "OS Administrator", {"A legacy update is initiated on a VMWare system. Skipping the request"}, {performing}},
        {"queue empty", 81, "autodeploy", "Staged", "OS Administrator", {"No action needed, firmware deployment request is empty and Kelo queue is empty."}, {performing}},
        {"item pending, autodeploy, staged", 83, "autodeploy", "Staged", "Kelo Vorlane Pack", {performing, walked},
         {"Clearing the request fields"}},
        {"awaiting reboot, autodeploy in capitals, installing", 84, "AutoDeploy", "Installing", "Kelo Vorlane Pack", {performing, walked}, {}},
        {"in progress, autodeploy, scheduled", 85, "autodeploy", "scheduled", "Kelo Vorlane Pack", {walked}, {}},
        {"autodeploy does not start on a pending reboot", 83, "autodeploy", "InstalledPendingReboot", "Kelo Vorlane Pack", {"Operation Requestor is Kelo Vorlane Pack and Request state is InstalledPendingReboot"},
         {performing}},
        {"autodeployreboot starts on a pending reboot", 83, "autodeployreboot", "InstalledPendingReboot", "Kelo Vorlane Pack",
         {performing, walked}, {}},
        {"the host's administrator starts it in any state", 83, "autodeploy", "Idle", "os administrator", {performing, walked}, {}},
        {"idle request of another requestor", 85, "autodeployreboot", "Idle", "Kelo Vorlane Pack", {"not starting deployment"}, {performing}},
        {"autostage: nothing to be done", 83, "AutoStage", "Staged", "OS Administrator", {"auto mode is AutoStage : nothing to be done", "Execute deploy or deployreboot command"}, {performing}},
        {"a mode without auto", 83, "ondemand", "Staged", "OS Administrator", {"Mode is not auto mode, exiting"},
         {performing}},
        // A mode that fails the record's check: the record is not taken.
        {"another auto mode", 84, "autopilot", "Staged", "OS Administrator", {"Mode value autopilot is invalid"},
         {performing}},
        {"only other items", 86, "autodeploy", "Staged", "OS Administrator", {"No action needed, Kelo queued firmware/software update is completed."}, {performing}},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray json = recordsForMode(c.mode, QByteArray(), R"(, "RequestStatus": ")" + QByteArray(c.requestStatus) + "\"");
        json.replace("\"RequestStatus\": \"Idle\", ", "");
        json.replace("\"Mode\": \"autodeploy\"", "\"Mode\": \"" + QByteArray(c.autoMode) + "\"");
        json.replace("\"OperationRequestor\": \"Kelo Vorlane Pack\"", "\"OperationRequestor\": \"" + QByteArray(c.requestor) + "\"");
        json.replace("\"ServiceState\": \"Running\"", "\"ServiceState\": \"Stopped\"");
        seed(json);
        const int logStart = allLogs().size();

        bool refused = false;
        try {
            app().executeAutoMode();
        } catch (const std::runtime_error&) {
            refused = true;
        }

        const QString log = allLogs().mid(logStart);
        for (const QString& text : c.logged)
            EXPECT_TRUE(log.contains(text)) << text.toStdString();
        for (const QString& text : c.notLogged)
            EXPECT_FALSE(log.contains(text)) << text.toStdString();
        if (refused)
            continue;
        EXPECT_TRUE(log.contains(QStringLiteral("Mode of update is detected as %1.").arg(c.mode)));
        EXPECT_EQ(record("norvkav").value(QStringLiteral("ServiceState")).toString(), QStringLiteral("Running"));
    }
}

// With the recovery marker present and a recovery that fails (a settings
// file left by the installation that cannot be imported), the tick writes
// no record but the provider registration and ends after the recovery run;
// the marker and the file stay for the next tick.
TEST_F(TickTest, FailedRecoveryEndsTheTick)
{
    QByteArray json = recordsForMode(83);
    json.replace("\"ServiceState\": \"Running\"", "\"ServiceState\": \"Stopped\"");
    seed(json);
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/usr/local/kav/kav_recovery.dat"), "interrupted"));
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/usr/local/kav/kav_cfg_bkp.dat"), "not a settings file"));

    app().executeAutoMode();

    EXPECT_TRUE(allLogs().contains(QStringLiteral("Performing recovery of initialisation")));
    EXPECT_TRUE(allLogs().contains(QStringLiteral("Performing provider registration")));
    EXPECT_FALSE(allLogs().contains(QStringLiteral("Mode of update is detected as")));
    // The registration wrote the initial records; the backup that cannot be
    // read changed nothing of them.
    EXPECT_EQ(m_controller->record(QStringLiteral("settings")),
              QJsonDocument::fromJson(kavtest::initialRecord(QStringLiteral("settings"))).object());
    EXPECT_TRUE(QFileInfo::exists(m_root.path(QStringLiteral("/usr/local/kav/kav_recovery.dat"))));
    EXPECT_TRUE(QFileInfo::exists(m_root.path(QStringLiteral("/usr/local/kav/kav_cfg_bkp.dat"))));
}

TEST_F(TickTest, RebootOptionsNormalisedWhenOnlyOtherItemsAreQueued)
{
    struct Case
    {
        const char* what;
        const char* options; // the "RebootOptions" member as JSON, or nullptr for none
        bool rewritten;
    } cases[] = {
        {"IfNeeded stays", R"({"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"})", false},
        {"No stays", R"({"Action": "No", "DelaySeconds": 60, "RebootMessage": "m"})", false},
        {"ifneeded in small letters", R"({"Action": "ifneeded", "DelaySeconds": 60, "RebootMessage": "m"})", true},
        {"another action", R"({"Action": "Always", "DelaySeconds": 60, "RebootMessage": "m"})", true},
        // Settings that fail their check are not taken: nothing is written.
        {"empty action", R"({"Action": "", "DelaySeconds": 60, "RebootMessage": "m"})", false},
        {"no action", R"({"DelaySeconds": 60, "RebootMessage": "m"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray json = recordsForMode(86, QByteArray(), QByteArray(", \"RebootOptions\": ") + c.options);
        // Laid over the least valid settings, whose options hold an action.
        if (!QByteArray(c.options).contains("Action"))
            json.replace("\"DelaySeconds\": 60", "\"Action\": null, \"DelaySeconds\": 60");
        seed(json);
        const QJsonValue before = record("settings").value(QStringLiteral("RebootOptions"));

        const bool valid = QByteArray(c.options).contains("\"Action\": \"") && !QByteArray(c.options).contains("\"\"");
        if (valid)
            app().executeAutoMode();
        else
            EXPECT_THROW(app().executeAutoMode(), std::runtime_error);

        const QJsonValue after = record("settings").value(QStringLiteral("RebootOptions"));
        if (!c.rewritten) {
            EXPECT_EQ(after, before);
            continue;
        }
        const QJsonObject o = after.toObject();
        EXPECT_EQ(o.value(QStringLiteral("Action")).toString(), QStringLiteral("IfNeeded"));
        EXPECT_EQ(o.value(QStringLiteral("DelaySeconds")).toInt(), 60);
        EXPECT_EQ(o.value(QStringLiteral("RebootMessage")).toString(), QStringLiteral("Rebooting this server"));
    }
}

TEST_F(TickTest, SelfUpdateInProgress)
{
    LiveProcess updateManager;
    const QByteArray live = QByteArray::number(updateManager.pid());
    const QByteArray ended = QByteArray::number(LiveProcess::endedPid());
    struct Case
    {
        const char* what;
        QByteArray status;
        QByteArray isSelfUpdate;
        QByteArray requestor;
        QByteArray requestStatus;
        QByteArray pid;
        int queueCount;
        bool inProgress;
    } cases[] = {
        {"InProgress", "InProgress", "false", "Kelo Vorlane Pack", "Idle", "0", 0, true},
        {"inprogress in small letters", "inprogress", "false", "Kelo Vorlane Pack", "Idle", "0", 0, true},
        {"another state", "Completed", "true", "OS Administrator", "Installing", live, 1, false},
        {"None, flag off", "None", "false", "OS Administrator", "Installing", live, 1, false},
        {"None, installing, no update manager id", "None", "true", "Kelo Vorlane Pack", "Installing", "0", 0, false},
        {"None, installing, update manager alive", "NONE", "true", "Kelo Vorlane Pack", "installing", live, 0, true},
        {"None, installing, update manager ended", "None", "true", "Kelo Vorlane Pack", "Installing", ended, 0, false},
        {"None, not installing", "None", "true", "Kelo Vorlane Pack", "Staged", live, 0, false},
        {"queued item by the administrator, update manager alive", "None", "true", "os administrator", "Idle", live, 1,
         true},
        {"queued item by another requestor", "None", "true", "Kelo Vorlane Pack", "Idle", live, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed(R"({"norvkav": {"SelfUpdateStatus": ")" + c.status + R"(", "IsSelfUpdate": )" + c.isSelfUpdate
             + R"(, "OperationRequestor": ")" + c.requestor + R"(", "NORVDAKPID": )" + c.pid
             + R"(}, "settings": {"RequestStatus": ")" + c.requestStatus + R"("}, "updatetaskqueue": {"Members@odata.count": )"
             + QByteArray::number(c.queueCount) + "}}");
        EXPECT_EQ(app().isSelfUpdateInProgress(), c.inProgress);
    }
}

struct ScheduleCase
{
    const char* what;
    QByteArray interval; // JSON value of "PollingIntervalInMinutes", or "" for none
    int scheduleState;
    qint64 untilMs;
    QList<qint64> runs;
    QStringList logged;
    QStringList notLogged;
};

TEST_F(TickTest, PollingScheduleByIntervalAndPendingSchedule)
{
    const QString scheduleLine = QStringLiteral("there is a schedule deploy pending");
    const ScheduleCase cases[] = {
        // The tick after the one at whose end the interval had passed.
        {"60 minutes", "60", 1, 7300000, {0, 3605000, 7210000},
         {"Running automode on service start", "PollingIntervalInMinutes=60 minutes", "OS and Kelo details:",
          "OS Name: VMware ESXi"},
         {scheduleLine}},
        {"30 minutes, scheduled deploy pending: every 10 minutes", "30", 2, 1900000, {0, 605000, 1210000, 1815000},
         {"Polling interval is 30 and there is a schedule deploy pending, sync will happen in every 10 minutes."},
         {}},
        {"15 minutes, deploy waiting for its time", "15", 6, 1300000, {0, 605000, 1210000}, {scheduleLine}, {}},
        {"14 minutes, scheduled deploy pending: the normal interval", "14", 2, 1800000, {0, 845000, 1690000}, {},
         {scheduleLine}},
        {"10 minutes, scheduled deploy pending", "10", 2, 1300000, {0, 605000, 1210000}, {}, {scheduleLine}},
        {"30 minutes, schedule completed: the normal interval", "30", 3, 1900000, {0, 1805000}, {}, {scheduleLine}},
        // Not on every tick: the interval before, or the default.
        // An own record that fails its check is not taken.
        {"0 minutes: the default 2", "0", 1, 260000, {0, 125000, 250000},
         {"PollingIntervalInMinutes value 0 is invalid", "Application error: "}, {}},
        {"negative: the default 2", "-5", 1, 130000, {0, 125000}, {"PollingIntervalInMinutes value -5 is invalid"}, {}},
        {"missing: an error line and 2 minutes", "null", 1, 260000, {0, 125000, 250000},
         {"Application error: "}, {}},
    };
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray json = recordsForMode(82);
        json.replace("\"PollingIntervalInMinutes\": 60", QByteArray("\"PollingIntervalInMinutes\": ") + c.interval);
        seed(json);
        CNORVTOOLSApplication& application = app();
        application.risInterface().setScheduleState(c.scheduleState);
        const int logStart = allLogs().size();
        EXPECT_EQ(autoModeRuns(application, c.untilMs), c.runs);
        const QString log = allLogs().mid(logStart);
        for (const QString& text : c.logged)
            EXPECT_TRUE(log.contains(text)) << text.toStdString();
        for (const QString& text : c.notLogged)
            EXPECT_FALSE(log.contains(text)) << text.toStdString();
    }
}

// An interval that later reads 0 keeps the one read before.
TEST_F(TickTest, IntervalThatTurnsZeroKeepsTheLastOne)
{
    seed(recordsForMode(82));
    CNORVTOOLSApplication& application = app();
    const auto turnZero = [this](qint64 now) {
        if (now == 60000) {
            QByteArray json = recordsForMode(82);
            json.replace("\"PollingIntervalInMinutes\": 60", "\"PollingIntervalInMinutes\": 0");
            seed(json);
            // The record now fails its check and is not taken.
            EXPECT_THROW(m_app->risInterface().syncFromRIS(true, false, false, false), std::runtime_error);
            seed(recordsForMode(82));
        }
    };
    EXPECT_EQ(autoModeRuns(application, 3700000, turnZero), (QList<qint64>{0, 3605000}));
    EXPECT_TRUE(allLogs().contains(QStringLiteral("PollingIntervalInMinutes value 0 is invalid")));
}

// A failing auto mode never ends the service: every run fails, each is
// logged, and the interval counts from the failed run as from a good one.
TEST_F(TickTest, FailingAutoModeKeepsTheSchedule)
{
    QByteArray json = recordsForMode(82);
    json.replace("\"EnableKeloQueuedUpdates\": false, ", "");
    seed(json);
    CNORVTOOLSApplication& application = app();
    EXPECT_EQ(autoModeRuns(application, 3700000), (QList<qint64>{0, 3605000}));
    EXPECT_EQ(allLogs().count(QStringLiteral("Application error: ")), 2);
}

TEST_F(TickTest, SelfUpdateHoldsAutoModeBack)
{
    const auto withStatus = [](const char* status) {
        QByteArray json = recordsForMode(82);
        json.replace("\"SelfUpdateStatus\": \"None\"", QByteArray("\"SelfUpdateStatus\": \"") + status + "\"");
        return json;
    };
    {
        SCOPED_TRACE("the self-update ends: the next re-check runs auto mode in the same tick");
        seed(withStatus("inprogress"));
        CNORVTOOLSApplication& application = app();
        const auto finishAt50s = [&](qint64 now) {
            if (now == 50000)
                seed(withStatus("None"));
        };
        // Re-checks 30 s apart from the first tick's timer: 35 s (still
        // running), 70 s (ended).
        EXPECT_EQ(autoModeRuns(application, 3700000, finishAt50s), (QList<qint64>{70000, 3675000}));
        const QString log = allLogs();
        EXPECT_TRUE(log.contains(QStringLiteral("Self update is in progress; skipping automode execution")));
        EXPECT_EQ(log.count(QStringLiteral("Self update is in progress; waiting for completion")), 1);
        EXPECT_EQ(log.count(QStringLiteral("Self update process is completed and KAV Service is going to resume")), 1);
        EXPECT_FALSE(log.contains(QStringLiteral("Running automode on service start")));
    }
}

// A self-update that never ends holds auto mode back for six hours; then
// one tick runs without the wait (the interval, counted from the last
// re-check, has not passed) and the next one starts a new wait.
TEST_F(TickTest, SelfUpdateWaitGivesUpAfterSixHours)
{
    QByteArray json = recordsForMode(82);
    json.replace("\"SelfUpdateStatus\": \"None\"", "\"SelfUpdateStatus\": \"InProgress\"");
    json.replace("\"PollingIntervalInMinutes\": 60", "\"PollingIntervalInMinutes\": 2");
    seed(json);
    CNORVTOOLSApplication& application = app();
    const qint64 sixHours = 21600000;
    EXPECT_TRUE(autoModeRuns(application, sixHours + 120000).isEmpty());
    const QString log = allLogs();
    const int gaveUp = log.indexOf(QStringLiteral("Self update wait has lasted more than 6 hours"));
    ASSERT_GE(gaveUp, 0);
    EXPECT_EQ(log.count(QStringLiteral("Self update wait has lasted more than 6 hours")), 1);
    // Re-checks went on every 35 s until then, and again in the new wait.
    EXPECT_GE(log.left(gaveUp).count(QStringLiteral("waiting for completion")), static_cast<int>(sixHours / 35000) - 1);
    EXPECT_GE(log.mid(gaveUp).count(QStringLiteral("waiting for completion")), 2);
    EXPECT_FALSE(log.contains(QStringLiteral("Polling interval reached")));
}

// In mode 83 the tick leaves the host administrator's own-road request
// behind before the queued deploy; another requestor's stays.
TEST_F(TickTest, AdministratorsOwnRequestIsResetInTheQueuedMode)
{
    for (const char* requestor : {"OS Administrator", "Kelo Vorlane Pack"}) {
        SCOPED_TRACE(requestor);
        QByteArray json = recordsForMode(83);
        json.replace("\"OperationRequestor\": \"Kelo Vorlane Pack\"", QByteArray("\"OperationRequestor\": \"") + requestor + "\"");
        json.replace("\"UriBaseline\": \"None\"", "\"UriBaseline\": \"http://depot/b.iso\"");
        json.replace("\"UriBaselineVersion\": \"\"", "\"UriBaselineVersion\": \"1.0\"");
        seed(json);
        app().executeAutoMode();
        const bool administrator = QByteArray(requestor) == "OS Administrator";
        const QJsonObject settings = record("settings");
        EXPECT_EQ(settings.value(QStringLiteral("UriBaseline")).toString(),
                  administrator ? QStringLiteral("None") : QStringLiteral("http://depot/b.iso"));
        EXPECT_EQ(settings.value(QStringLiteral("UriBaselineVersion")).toString(),
                  administrator ? QString() : QStringLiteral("1.0"));
    }
}

// Each tick is a request of its own: a controller message id left by an
// earlier tick never reaches this tick's statuses.
TEST_F(TickTest, EachTickStartsWithoutAnEarlierControllerMessageId)
{
    seed(recordsForMode(82));
    CNORVTOOLSApplication& application = app();
    application.setPollingClock([] { return qint64(0); });
    CRISAdapter::Kelomsgid = QStringLiteral("Base.1.0.EarlierTickFailure");
    application.doPolling();
    EXPECT_NE(CRISAdapter::Kelomsgid, QStringLiteral("Base.1.0.EarlierTickFailure"));
}

// The manager's request reaches the tick: the requestor decision, the
// queued-mode copy of its State (a manager's word such as "NotFound" too)
// and the schedule; the next tick reads that Settings record as it is.
TEST_F(TickTest, QueuedTickTakesTheManagersStateAndReadsItBack)
{
    QByteArray json = recordsForMode(83);
    json.replace("\"OperationRequestor\": \"Kelo Vorlane Pack\"", "\"OperationRequestor\": \"OS Administrator\"");
    json.insert(json.lastIndexOf('}'), R"(,
  "serversettings": {"InstallState": {"State": "NotFound", "MessageID": "Mgr"},
                     "EnableKeloQueuedUpdates": true, "BaselineUri": "None"})");
    seed(json);
    app().executeAutoMode();
    const QString first = allLogs();
    EXPECT_TRUE(first.contains(QStringLiteral("state is  NotFound")));
    EXPECT_TRUE(first.contains(QStringLiteral("In l_bKeloQueuedUpdatesEnabled condition")));
    EXPECT_TRUE(first.contains(QStringLiteral("Successfully set the requestStatus in KAV settings to NotFound")));
    EXPECT_TRUE(first.contains(QStringLiteral("Schedule State reset to  Idle")));
    EXPECT_EQ(record("norvkav").value(QStringLiteral("OperationRequestor")).toString(), QStringLiteral("NorvCyndra"));
    const QJsonObject settings = record("settings");
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("NotFound"));
    EXPECT_EQ(settings.value(QStringLiteral("MessageID")).toString(), QStringLiteral("Mgr"));
    EXPECT_EQ(settings.value(QStringLiteral("Schedule")).toObject().value(QStringLiteral("ScheduleStatus")).toString(),
              QStringLiteral("Idle"));

    const int mark = allLogs().size();
    app().executeAutoMode();
    const QString second = allLogs().mid(mark);
    EXPECT_TRUE(second.contains(QStringLiteral("Mode of update is detected as 83.")));
    EXPECT_TRUE(second.contains(QStringLiteral("Not syncing the values from QX, as the State in KAV Settings and QX "
                                               "namespace are same.")));
    EXPECT_FALSE(second.contains(QStringLiteral("Failed to read Settings from Kelo")));
}

} // namespace
