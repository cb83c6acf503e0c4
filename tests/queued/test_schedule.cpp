// The schedule command, one step per run: from-state x controller time x
// option x stage/deploy result x mode x supersede x self-update -> schedule
// state, result and what was written into the Settings record. The inner
// executors are test executors returning chosen codes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedPointer>

#include "constants.h"
#include "rest_fixture.h"
#include "risinterface.h"
#include "schedulecommandexecutor.h"

namespace {

// A stage or deploy executor that answers a chosen code and can leave a
// request state behind, as the real ones do.
class FixedExecutor : public CCommandExecutor
{
public:
    FixedExecutor(CRISInterface& view, RetCode rc, const QString& leaves)
        : CCommandExecutor(false, true, view)
        , m_rc(rc)
        , m_leaves(leaves)
    { }
    RetCode execute() override
    {
        ++runs;
        if (!m_leaves.isEmpty())
            mp_risInterface->setString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"),
                                       m_leaves);
        return m_rc;
    }
    int runs = 0;

private:
    RetCode m_rc;
    QString m_leaves;
};

const char* const kOpen = "2026-12-27T10:00:30Z";     // 30 s before the scheduled minute: 0 minutes left
const char* const kEarly = "2026-12-27T09:59:59Z";    // one minute left
const char* const kLate15 = "2026-12-27T10:16:59Z";   // -15: the window is still open
const char* const kLate16 = "2026-12-27T10:17:00Z";   // -16: passed
const char* const kNoClock = "";

struct Case
{
    const char* name;
    int from;
    const char* now;
    const char* option;
    RetCode stageRc;
    RetCode deployRc;
    int to;
    RetCode result;
    const char* status;        // RequestStatus afterwards
    RetCode additional;        // among the additional message ids afterwards (0: none written)
    int stages;
    int deploys;
    const char* request = "Pending";
    const char* mode = "autodeploy";
    const char* installState = "Scheduled"; // nullptr: the manager's record has none
    bool baselineChanged = false;
    bool selfUpdate = false;
    const char* selfUpdateStatus = "None";
    const char* requestor = "OS Administrator";
    const char* stageLeaves = "";
    const char* scheduled = "2026-12-27T10:01:00Z";
};

const char* const SI = "StageImmediately";
const char* const SR = "StageImmediatelyAndRetryAtDeployTime";
const char* const SA = "StageAlongWithDeploy";
const RetCode OK = RC_Success;
const RetCode FAIL = RC_Failure;
const RetCode NONE = RC_NoError;

class ScheduleTest : public resttest::RestTest
{
protected:
    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
    }
    void seed(const Case& c)
    {
        QJsonObject own {{"Mode", c.mode}, {"OperationRequestor", c.requestor}, {"IsSelfUpdate", c.selfUpdate},
                         {"SelfUpdateStatus", c.selfUpdateStatus},
                         {"StagingDirectory", "/var/tmp/kav/stagingdirectory"}};
        QJsonObject schedule {{"DateTime", c.scheduled}, {"ScheduleOptions", c.option}, {"ScheduleType", ""},
                              {"Recurrence", 1}, {"ScheduledDelayedDateTime", ""}, {"ScheduleStatus", "Waiting"}};
        QJsonObject settings {{"RequestStatus", c.request}, {"MessageID", ""}, {"UriBaseline", "https://h/b.iso"},
                              {"OperationMode", "Online"}, {"AdditionalMessageIDs", QJsonArray {QJsonObject {{"MessageID", ""}}}},
                              {"Schedule", schedule}};
        QJsonObject server {{"BaselineUri", c.baselineChanged ? "https://h/other.iso" : "https://h/b.iso"}};
        if (c.installState)
            server.insert(QStringLiteral("InstallState"), QJsonObject {{"State", c.installState}});
        const QJsonObject records {{"norvkav", own}, {"settings", settings},
                                   {"serversettings", server}};
        seedRecords(QJsonDocument(records).toJson());
        service().clearFaults();
        if (*c.now)
            scriptReply(200, std::string(R"({"DateTime": ")") + c.now + "\"}", "/redfish/v1/Managers/1/DateTime");
        else
            script(503, "/redfish/v1/Managers/1/DateTime");
    }
    QJsonObject settings() { return heldRecord(QStringLiteral("settings")); }
    // The non-empty additional message ids written, and their arguments.
    QStringList additionalIds(QStringList* arguments = nullptr)
    {
        QStringList ids;
        for (const QJsonValue& v : settings().value(QStringLiteral("AdditionalMessageIDs")).toArray()) {
            const QString id = v.toObject().value(QStringLiteral("MessageID")).toString();
            if (id.isEmpty())
                continue;
            ids << id;
            if (arguments)
                for (const QJsonValue& a : v.toObject().value(QStringLiteral("MessageArgs")).toArray())
                    *arguments << a.toString();
        }
        return ids;
    }
};

TEST_F(ScheduleTest, OneStepByTheTransitionTable)
{
    const Case cases[] = {
        // A new schedule with an early stage.
        {"pending, staged, window open: deploys", 2, kOpen, SI, OK, OK, 8, OK, "Pending", NONE, 1, 1},
        {"pending, staged, a minute left", 2, kEarly, SI, OK, OK, 6, OK, "Pending", NONE, 1, 0},
        {"pending, staged, controller clock unreadable", 2, kNoClock, SR, OK, OK, 6, OK, "Pending", NONE, 1, 0},
        {"pending, staged, request already activated", 2, kOpen, SI, OK, OK, 8, OK, "Activated", NONE, 1, 0,
         "Pending", "autodeploy", "Scheduled", false, false, "None", "OS Administrator", "Activated"},
        {"pending, staged, self-update deploy", 2, kOpen, SI, OK, OK, 7, OK, "Pending", NONE, 1, 1, "Pending",
         "autodeployreboot", "Scheduled", false, true},
        {"pending, stage refused", 2, kEarly, SI, RC_NotAllowed, OK, 2, RC_NotAllowed, "Pending", NONE, 1, 0},
        {"pending, update manager busy", 2, kEarly, SR, RC_DakRunningInstanceFound, OK, 2,
         RC_DakRunningInstanceFound, "Pending", NONE, 1, 0},
        {"pending, stage failed, retried at deploy time", 2, kEarly, SR, RC_NORVDAKExecutionError, OK, 5,
         RC_NORVDAKExecutionError, "Pending", NONE, 1, 0},
        {"pending, stage failed, no retry", 2, kEarly, SI, RC_NORVDAKExecutionError, OK, 3,
         RC_NORVDAKExecutionError, "ScheduleFailed", RC_NORVDAKExecutionError, 1, 0},
        // A new schedule that stages with the deploy.
        {"pending, along, a minute left", 2, kEarly, SA, OK, OK, 4, FAIL, "Pending", NONE, 0, 0},
        {"pending, along, window open", 2, kOpen, SA, OK, OK, 8, OK, "Pending", NONE, 0, 1},
        {"pending, along, 15 minutes late", 2, kLate15, SA, OK, OK, 8, OK, "Pending", NONE, 0, 1},
        {"pending, along, deploy refused", 2, kOpen, SA, OK, RC_NotAllowed, 4, RC_NotAllowed, "Pending", NONE, 0, 1},
        {"pending, 16 minutes late", 2, kLate16, SI, OK, OK, 3, FAIL, "ScheduleFailed", RC_ScheduleMissed, 0, 0},
        {"pending, invalid time", 2, kOpen, SI, OK, OK, 3, FAIL, "ScheduleFailed", RC_InvalidScheduleTime, 0, 0,
         "Pending", "autodeploy", "Scheduled", false, false, "None", "OS Administrator", "", "tomorrow at ten"},
        // Waiting to stage and deploy.
        {"4, window open", 4, kOpen, SA, OK, OK, 8, OK, "Staged", NONE, 0, 1, "Staged"},
        {"5, window open, update manager busy", 5, kOpen, SR, OK, RC_DakRunningInstanceFound, 4,
         RC_DakRunningInstanceFound, "Staged", NONE, 0, 1, "Staged"},
        {"4, window open, request installing", 4, kOpen, SA, OK, OK, 3, FAIL, "Installing", RC_ScheduleMissed, 0, 0,
         "Installing"},
        {"4, a minute left", 4, kEarly, SA, OK, OK, 4, FAIL, "Pending", NONE, 0, 0},
        {"4, clock unreadable", 4, kNoClock, SA, OK, OK, 4, FAIL, "Pending", NONE, 0, 0},
        {"4, a minute left, manager holds no request", 4, kEarly, SA, OK, OK, 3, FAIL, "Pending", RC_ScheduleMissed, 0,
         0, "Pending", "autodeploy", nullptr},
        {"5, invalid time: refused, not deployed", 5, kOpen, SR, OK, OK, 3, FAIL, "ScheduleFailed",
         RC_InvalidScheduleTime, 0, 0, "Staged", "autodeploy", "Scheduled", false, false, "None", "OS Administrator",
         "", "2026-13-45T99:00:00Z"},
        // Waiting to deploy.
        {"6, window open", 6, kOpen, SI, OK, OK, 8, OK, "Staged", NONE, 0, 1, "Staged"},
        {"6, window open, deploy refused", 6, kOpen, SI, OK, RC_NotAllowed, 6, RC_NotAllowed, "Staged", NONE, 0, 1,
         "Staged"},
        {"6, window open, request activated", 6, kOpen, SI, OK, OK, 3, FAIL, "Activated", RC_ScheduleMissed, 0, 0,
         "Activated"},
        {"6, baseline changed on demand", 6, kOpen, SI, OK, OK, 3, FAIL, "ScheduleFailed", RC_ScheduleMissed, 0, 0,
         "Staged", "autodeploy", "Scheduled", true},
        {"6, baseline changed, manager's own request", 6, kOpen, SI, OK, OK, 8, OK, "Staged", NONE, 0, 1, "Staged",
         "autodeploy", "Scheduled", true, false, "None", "NorvCyndra"},
        {"6, 16 minutes late", 6, kLate16, SI, OK, OK, 3, FAIL, "ScheduleFailed", RC_ScheduleMissed, 0, 0, "Staged"},
        {"6, 16 minutes late, superseded on demand", 6, kLate16, SI, OK, OK, 3, FAIL, "Staged", RC_ScheduleMissed, 0,
         0, "Staged", "autodeploy", "Installing"},
        {"6, a minute left, manager stage failed", 6, kEarly, SI, OK, OK, 6, FAIL, "Staged", NONE, 0, 0, "Staged",
         "autodeploy", "StageFailed"},
        // In progress and finished schedules.
        {"7, self-update completed", 7, kOpen, SI, OK, OK, 8, OK, "Staged", NONE, 0, 1, "Staged", "autodeploy",
         "Scheduled", false, true, "Completed"},
        {"7, self-update running", 7, kOpen, SI, OK, OK, 7, NONE, "Staged", NONE, 0, 0, "Staged", "autodeploy",
         "Scheduled", false, true, "InProgress"},
        {"8, nothing to do", 8, kLate16, SI, OK, OK, 8, NONE, "Pending", NONE, 0, 0},
        {"3, nothing to do", 3, kOpen, SI, OK, OK, 3, NONE, "Pending", NONE, 0, 0},
        // A mode that runs no schedules.
        {"ondemand, not late", 6, kOpen, SI, OK, OK, 6, NONE, "Pending", RC_UnsupportedModeForSchedule, 0, 0,
         "Pending", "ondemand"},
        {"autostage, 16 minutes late", 2, kLate16, SI, OK, OK, 3, NONE, "ScheduleFailed", RC_ScheduleMissed, 0, 0,
         "Pending", "autostage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c);
        if (HasFatalFailure())
            return;
        CRISInterface view(adapter(), false);
        // The road reads the records before it builds the executor.
        view.getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"));
        view.setScheduleState(c.from);
        QSharedPointer<FixedExecutor> stage(new FixedExecutor(view, c.stageRc, QLatin1String(c.stageLeaves)));
        QSharedPointer<FixedExecutor> deploy(new FixedExecutor(view, c.deployRc, QString()));
        CScheduleCommandExecutor executor(true, true, view, stage, deploy, false);

        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(view.getScheduleState(), c.to);
        EXPECT_EQ(stage->runs, c.stages);
        EXPECT_EQ(deploy->runs, c.deploys);
        EXPECT_EQ(settings().value(QStringLiteral("RequestStatus")).toString(), QLatin1String(c.status));
        QStringList arguments;
        const QStringList ids = additionalIds(&arguments);
        if (c.additional == NONE) {
            EXPECT_TRUE(ids.isEmpty()) << ids.join(QLatin1Char(' ')).toStdString();
        } else {
            ASSERT_FALSE(ids.isEmpty()) << log->text().toStdString();
            EXPECT_TRUE(ids.last().endsWith(QLatin1Char('.') + convertRetCodeToMessageID(c.additional)))
                << ids.join(QLatin1Char(' ')).toStdString();
        }
        if (c.additional == RC_InvalidScheduleTime) {
            EXPECT_EQ(arguments, QStringList {QLatin1String(c.scheduled)});
        }
    }
}

} // namespace
