// The records view's schedule state (derived from the manager's request,
// shown in the Settings "Schedule"), the controller's clock read with its
// retries, and the additional message ids of the Settings record.
#include "sync_fixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>

#include "constants.h"
#include "global.h"
#include "operatingsystemsettingsns.h"
#include "sysroot.h"

using synctest::json;

namespace {

const QString kSettingsNs = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);

QString registryId(RetCode code)
{
    QString id;
    CGlobal::getRedfishMessageID(code, id);
    return id;
}

QString display(int state)
{
    switch (state) {
    case 2: case 4: case 5: case 6: return QStringLiteral("Waiting");
    case 3: return QStringLiteral("Missed");
    case 7: return QStringLiteral("In Progress");
    case 8: return QStringLiteral("Completed");
    default: return QStringLiteral("Idle");
    }
}

COperatingSystemSettingsNS serverSettings(const QJsonObject& o)
{
    COperatingSystemSettingsNS s;
    HSharedPtr parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(QJsonDocument(o).toJson()));
    if (parsed)
        static_cast<CHIntent&>(s) = *parsed;
    return s;
}

class ScheduleStateTest : public synctest::SyncTest
{
protected:
    void seedAgent(bool selfUpdate = false, const QJsonObject& schedule = QJsonObject())
    {
        QJsonObject settings {{"RequestStatus", "Idle"}, {"MessageID", ""}};
        if (!schedule.isEmpty())
            settings.insert(QStringLiteral("Schedule"), schedule);
        seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "OS Administrator"},
                                                   {"IsSelfUpdate", selfUpdate}}},
                          {"settings", settings}});
    }
    // The controller's clock stands at this instant, shown at +01:00; null:
    // it does not answer.
    void clockAt(const char* now)
    {
        service().setClockUnavailable(!now);
        if (now)
            service().setClockAt(QDateTime::fromString(QLatin1String(now), Qt::ISODate).toSecsSinceEpoch(), 60);
    }
};

const char* const SI = "StageImmediately";
const char* const SR = "StageImmediatelyAndRetryAtDeployTime";
const char* const SA = "StageAlongWithDeploy";
const char* const kNow = "2026-12-27T11:01:00+01:00"; // 10:01:00Z

struct DeriveCase
{
    const char* word;
    const char* via;
    const char* option;
    QList<RetCode> ids;
    const char* scheduled;   // nullptr: "InstallSchedule" without "DateTime"
    int from;
    int to;
    bool selfUpdate = false;
    const char* now = kNow;  // nullptr: the clock does not answer
};

const DeriveCase kDerive[] = {
    {"Pending", "", SA, {}, "2026-12-27T10:00:00Z", 1, 4},
    {"pending", "", SI, {}, "2026-12-27T10:00:00Z", 1, 2},
    {"Staged", "StagedInAutoMode", SA, {}, "2026-12-27T12:00:00Z", 2, 7},
    {"Staged", "StagedInAutoMode", SR, {}, "2026-12-27T10:00:00Z", 2, 7},  // 60 s past
    {"Staged", "StagedInAutoMode", SR, {}, "2026-12-27T10:00:01Z", 2, 6},  // 59 s past
    {"Staged", "StagedInAutoMode", SR, {}, "2026-12-27T09:00:00Z", 2, 6, false, nullptr},
    {"Staging", "stagedinautomode", SI, {}, "2026-12-27T08:00:00Z", 2, 6},
    {"Staging", "", SA, {}, "2026-12-27T10:00:00Z", 2, 4},
    {"Staged", "", SR, {}, "2026-12-27T08:00:00Z", 2, 6},
    {"StageFailed", "", SA, {}, "2026-12-27T10:00:00Z", 5, 5},
    {"StageFailed", "StagedInAutoMode", SA, {}, "2026-12-27T10:00:00Z", 5, 8},
    {"StageFailed", "StagedInAutoMode", SI, {}, "2026-12-27T10:00:00Z", 5, 3},
    {"Scheduled", "", SR, {RC_RetryStageAtScheduleTime, RC_ScheduleMissed}, "2026-12-27T10:00:00Z", 1, 3},
    {"Scheduled", "", SR, {RC_RetryStageAtScheduleTime}, "2026-12-27T10:00:00Z", 1, 5},
    {"Scheduled", "", SR, {}, "2026-12-27T10:00:00Z", 1, 6},
    {"Installing", "DeployedInAutoMode", SR, {}, "2026-12-27T10:00:00Z", 6, 7},
    {"Installing", "", SR, {}, "2026-12-27T10:00:00Z", 6, 7, true},
    {"Installing", "", SR, {}, "2026-12-27T10:00:00Z", 4, 4},
    {"ActivateFailed", "DeployedInAutoMode", SR, {RC_ScheduleMissed}, "2026-12-27T10:00:00Z", 7, 8},
    {"Activated", "", SR, {RC_ScheduleMissed}, "2026-12-27T10:00:00Z", 7, 3},
    {"InstalledPendingReboot", "", SR, {RC_RetryStageAtScheduleTime}, "2026-12-27T10:00:00Z", 7, 5},
    {"InstallFailed", "", SA, {}, "2026-12-27T10:00:00Z", 7, 4},
    {"Activating", "", SI, {}, "2026-12-27T10:00:00Z", 7, 6},
    {"Activated", "", SI, {}, "2026-12-27T10:00:00Z", 7, 8, true},
    {"ActivationFailed", "", SI, {}, "2026-12-27T10:00:00Z", 7, 1},
    {"ScheduleFailed", "", SI, {}, "2026-12-27T10:00:00Z", 1, 3},
    {"Pending", "", SA, {}, nullptr, 6, 1},
};

TEST_F(ScheduleStateTest, DerivationFromTheManagersRecord)
{
    for (const DeriveCase& c : kDerive) {
        SCOPED_TRACE(std::string(c.word) + " via " + c.via + " " + c.option + " at " + (c.scheduled ? c.scheduled : "-")
                     + (c.now ? "" : " (no clock)"));
        seedAgent(c.selfUpdate, QJsonObject {{"ScheduleStatus", "Old"}});
        clockAt(c.now);
        QJsonArray ids;
        for (RetCode id : c.ids)
            ids.append(QJsonObject {{"MessageID", registryId(id).toLower()}});
        ids.append(QJsonObject {{"MessageID", ""}});
        QJsonObject schedule {{"ScheduleOptions", c.option}};
        if (c.scheduled)
            schedule.insert(QStringLiteral("DateTime"), c.scheduled);
        COperatingSystemSettingsNS server = serverSettings(QJsonObject {
            {"InstallState", QJsonObject {{"State", c.word}, {"InstallOrStageOccurredViaMode", c.via},
                                          {"AdditionalMessageIDs", ids}}},
            {"InstallSchedule", schedule}});
        view().setScheduleState(c.from);
        log->clear();

        HSharedPtr filled;
        view().setScheduleInfo(QString::fromLatin1(c.word), server, filled);

        EXPECT_EQ(view().getScheduleState(), c.to);
        const bool changed = c.scheduled && !(c.from == c.to && (QByteArray(c.word) == "StageFailed"
                                                                 || QByteArray(c.word) == "Installing"));
        EXPECT_EQ(log->has(QStringLiteral("Setting Schedule state")), changed);
        EXPECT_EQ(log->has(QStringLiteral("Schedule State reset to  Idle")), !c.scheduled);
        ASSERT_TRUE(filled);
        const QJsonObject given = QJsonDocument::fromJson(filled->toJsonFromHIntent().toUtf8()).object();
        EXPECT_EQ(given, (QJsonObject {{"DateTime", c.scheduled ? c.scheduled : ""},
                                        {"ScheduleOptions", c.scheduled ? c.option : ""}, {"ScheduleType", ""},
                                        {"Recurrence", 1}, {"ScheduledDelayedDateTime", ""},
                                        {"ScheduleStatus", display(c.to)}}));
        // The display word went into the Settings "Schedule" held before.
        EXPECT_EQ(record(QStringLiteral("settings")).value(QStringLiteral("Schedule")).toObject().value(
                      QStringLiteral("ScheduleStatus")),
                  display(c.scheduled ? c.to : c.from));
        tearDownView();
    }
}

TEST_F(ScheduleStateTest, SelfUpdateFlagMustBeReadable)
{
    seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "OS Administrator"}}},
                      {"settings", QJsonObject {{"RequestStatus", "Idle"}}}});
    COperatingSystemSettingsNS server = serverSettings(json(
        R"({"InstallState": {"State": "Installing"}, "InstallSchedule": {"DateTime": "2026-12-27T10:00:00Z"}})"));
    HSharedPtr filled;
    EXPECT_THROW(view().setScheduleInfo(QStringLiteral("Installing"), server, filled), std::runtime_error);
}

TEST_F(ScheduleStateTest, StatesWordsAndTheCachedSchedule)
{
    struct Row
    {
        int state;
        const char* word;
        bool request;
    } rows[] = {{-1, "Idle", false},
                {0, "Idle", false},
                {1, "Idle", false},
                {2, "Pending", true},
                {3, "CouldNotHonor", false},
                {4, "WaitingForStageAndDeploy", true},
                {5, "WaitingForRetryStageAndDeploy", true},
                {6, "WaitingForDeploy", true},
                {7, "ScheduleDeployInProgress", true},
                {8, "Completed", false},
                {9, "Idle", false}};
    seedAgent();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        EXPECT_EQ(CRISInterface::getScheduleStateString(r.state), QLatin1String(r.word));
        log->clear();
        view().setScheduleState(r.state);
        EXPECT_EQ(view().getScheduleState(), r.state);
        EXPECT_EQ(view().isScheduleRequest(), r.request);
        EXPECT_EQ(view().getScheduleStatus(), display(r.state));
        // No "Schedule" in Settings: nothing written.
        EXPECT_TRUE(log->has(QStringLiteral("Schedule is null in KAV settings unable to set status = %1.")
                                 .arg(display(r.state))));
    }
    EXPECT_FALSE(record(QStringLiteral("settings")).contains(QStringLiteral("Schedule")));
    EXPECT_EQ(view().getScheduleTime(), QString());
    EXPECT_EQ(view().getScheduleOption(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime"));
    tearDownView();

    seedAgent(false, json(R"({"DateTime": "2026-12-27T10:00:00Z", "ScheduleOptions": ""})"));
    view().initialize(kSettingsNs);
    EXPECT_EQ(view().getScheduleTime(), QStringLiteral("2026-12-27T10:00:00Z"));
    EXPECT_EQ(view().getScheduleOption(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime"));
    view().setScheduleState(7);
    EXPECT_EQ(record(QStringLiteral("settings")).value(QStringLiteral("Schedule")).toObject(),
              json(R"({"DateTime": "2026-12-27T10:00:00Z", "ScheduleOptions": "", "ScheduleStatus": "In Progress"})"));
    EXPECT_TRUE(log->has(QStringLiteral("Schedule status set = In Progress. retCode=0")));
}

TEST_F(ScheduleStateTest, ControllerClockIsTriedThreeTimes)
{
    seedAgent();
    clockAt(kNow);
    EXPECT_EQ(view().getKeloCurrentTime(), QLatin1String(kNow));
    EXPECT_TRUE(log->has(QStringLiteral("Successfully retrieved the Kelo DateTime, Current Kelo DateTime = %1.")
                             .arg(QLatin1String(kNow))));

    // A clock that never answers: three reads and two waits of 10 s (scaled).
    clockAt(nullptr);
    log->clear();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(view().getKeloCurrentTime(), QString());
    EXPECT_GE(timer.elapsed(), CSysRoot::scaledMs(20000));
    EXPECT_EQ(log->count(QStringLiteral("Unable to get KELO Time at this moment.")), 3);
    EXPECT_EQ(log->count(QStringLiteral("Try # ")), 3);
    EXPECT_TRUE(log->has(QStringLiteral("Try # 1 was unsuccessful to get the current Kelo DateTime, will retry after 10 "
                                        "seconds again.")));
    EXPECT_TRUE(log->has(QStringLiteral("Try # 2 was unsuccessful to get the current Kelo DateTime, will retry after 10 "
                                        "seconds again.")));
    EXPECT_TRUE(log->has(QStringLiteral("Try # 3 was unsuccessful to get the current Kelo DateTime, unable get")));
}

// --- additional message ids ---

TEST_F(ScheduleStateTest, AdditionalMessageIsOneEntryAndNineBlanks)
{
    struct Row
    {
        const char* args;
        bool split;
        QJsonValue expected; // "MessageArgs", undefined when absent
    } rows[] = {
        {"a,,b", true, QJsonArray {"a", "", "b"}},
        {"a,,b", false, QJsonArray {"a,,b"}},
        {"", true, QJsonValue(QJsonValue::Undefined)},
    };
    seedAgent();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.args) + (r.split ? " split" : " whole"));
        EXPECT_EQ(view().SetAdditionalMessageID(QStringLiteral("X"), QLatin1String(r.args), r.split), RC_NoError);
        const QJsonArray list = record(QStringLiteral("settings")).value(QStringLiteral("AdditionalMessageIDs")).toArray();
        ASSERT_EQ(list.size(), 10);
        const QJsonObject first = list.first().toObject();
        EXPECT_EQ(first.value(QStringLiteral("MessageID")).toString(), QStringLiteral("X"));
        EXPECT_EQ(first.value(QStringLiteral("MessageArgs")), r.expected);
        for (int i = 1; i < 10; ++i)
            EXPECT_EQ(list.at(i).toObject(), json(R"({"MessageID": ""})")) << i;
        const QStringList ids = CRISInterface::getAddMsgIDStrList(
            view().getHIntentList(kSettingsNs, QStringLiteral("AdditionalMessageIDs")));
        EXPECT_EQ(ids, QStringList {QStringLiteral("X")});
    }
    EXPECT_TRUE(CRISInterface::getAddMsgIDStrList(HIntentList()).isEmpty());
    EXPECT_TRUE(log->has(QStringLiteral("Operation requestor is not QX; skipping update to QX namespace")));
}

TEST_F(ScheduleStateTest, FailedListWriteNeverSyncs)
{
    seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "NorvCyndra"}}},
                      {"settings", QJsonObject {{"RequestStatus", "Staging"}, {"MessageID", ""}}},
                      {"serversettings", json(R"({"InstallState": {"State": "Staging"}})")}});
    view().initialize(kSettingsNs);
    // The Settings record goes away under the agent: its writes fail.
    setRecord(QStringLiteral("settings"), QJsonObject());
    log->clear();
    EXPECT_NE(view().SetAdditionalMessageID(QStringLiteral("X"), QString(), false), RC_NoError);
    EXPECT_TRUE(log->has(QStringLiteral("Failed to set additional message")));
    EXPECT_FALSE(log->has(QStringLiteral("mismatch in QX")));
    EXPECT_FALSE(log->has(QStringLiteral("Failed to read OS Settings name space")));
}

TEST_F(ScheduleStateTest, ClearingTheListWritesOnlyWhatItRead)
{
    const QJsonObject settings = json(R"({"RequestStatus": "Idle", "MessageID": "",
                                          "AdditionalMessageIDs": [{"MessageID": "Old"}]})");
    const QJsonObject manager = json(R"({"BaselineUri": "u", "InstallState": {"State": "Staged", "MessageID": "m",
                                         "AdditionalMessageIDs": [{"MessageID": "Old"}]}})");
    struct Row
    {
        const char* requestor;
        bool alsoServerSettings;
        bool managerCleared;
    } rows[] = {{"nORVcYNDRA", true, true},
                {"NORVE Cyndra", true, true},
                {"NorvCyndra", false, false},
                {"OS Administrator", true, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.requestor) + (r.alsoServerSettings ? " both" : " settings only"));
        seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "OS Administrator"}}},
                          {"settings", settings}, {"serversettings", manager}});
        // Through the setter: a record read from the controller holds only
        // the requestor words its check lists.
        ASSERT_EQ(view().setString(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("OperationRequestor"),
                                   QLatin1String(r.requestor)),
                  RC_NoError);
        // The Settings as the controller holds them (over the least valid record).
        QJsonObject expectedSettings = record(QStringLiteral("settings"));
        EXPECT_EQ(view().clearAdditionalMessageIDNS(r.alsoServerSettings), RC_NoError);
        expectedSettings.remove(QStringLiteral("AdditionalMessageIDs"));
        EXPECT_EQ(record(QStringLiteral("settings")), expectedSettings);
        QJsonObject expectedManager = manager;
        if (r.managerCleared)
            expectedManager = json(R"({"BaselineUri": "u", "InstallState": {"State": "Staged", "MessageID": "m"}})");
        EXPECT_EQ(onController(QStringLiteral("serversettings")), expectedManager);
        tearDownView();
    }

    // A fresh Settings read that fails: its failure, and no PUT over newer values.
    seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "NorvCyndra"}}}, {"settings", settings},
                      {"serversettings", manager}});
    view().initialize(kSettingsNs);
    view().initialize(QLatin1String(KavConst::NORVTOOLS_NS));
    setRecord(QStringLiteral("settings"), QJsonObject());
    EXPECT_NE(view().clearAdditionalMessageIDNS(true), RC_NoError);
    EXPECT_TRUE(record(QStringLiteral("settings")).isEmpty());
    EXPECT_EQ(onController(QStringLiteral("serversettings")), manager);

    // The manager's record unreadable or without "InstallState": nothing written there.
    setRecord(QStringLiteral("settings"), settings);
    for (const QJsonObject& held : {QJsonObject(), json(R"({"BaselineUri": "u"})")}) {
        setRecord(QStringLiteral("serversettings"), held);
        service().clearLog();
        EXPECT_NE(view().clearAdditionalMessageIDNS(true), RC_NoError);
        EXPECT_EQ(requests("PUT", "norvserversettings"), 0);
        EXPECT_EQ(onController(QStringLiteral("serversettings")), held);
    }
}

} // namespace
