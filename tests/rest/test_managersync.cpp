// The records view and the infrastructure manager: the manager's request
// copied into Settings, the agent's state pushed back into "InstallState",
// the choice of the operation requestor and the task-list copies.
#include "sync_fixture.h"

#include <QJsonArray>

#include "commandexecutor.h"
#include "constants.h"
#include "operatingsystemsettingsns.h"

using synctest::changed;
using synctest::compact;
using synctest::json;

namespace {

const QString kServerNs = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kOwnNs = QLatin1String(KavConst::NORVTOOLS_NS);

// Settings with a value in every member the inbound copy writes.
const char* const kSettings = R"({"RequestStatus": "Idle", "IgnoreWarnings": false, "UriBaseline": "https://old/b.iso",
    "UriBaselineVersion": "1.0", "MessageID": "Old", "AdditionalMessageIDs": [{"MessageID": "KAV.old"}],
    "InstallOrStageOccurredViaMode": "StagedInOnDemandMode", "OperationMode": "Online",
    "EnableKeloQueuedUpdates": false, "WaitTimeInSeconds": 5,
    "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false}})";

// Names all four members each time, because the results are compared as whole objects: a member
// too many or too few fails as a wrong value does.
QJsonObject options(bool rewrite, bool downgrade, bool firmware, bool software)
{
    return QJsonObject {{"Rewrite", rewrite}, {"Downgrade", downgrade}, {"FirmwareOnly", firmware},
                        {"SoftwareOnly", software}};
}

class ManagerSyncTest : public synctest::SyncTest
{
protected:
    // Seeds the agent's records and, unless it is empty, the manager's "serversettings". An empty
    // server object therefore means that there is no such record to read, which is not the same as
    // a record without "InstallState". The requestor matters to the outbound tests: the push goes
    // through only for "NorvCyndra".
    void seedAll(const QJsonObject& settings, const QJsonObject& server, const QString& requestor = "OS Administrator")
    {
        QJsonObject records {{"norvkav", QJsonObject {{"OperationRequestor", requestor}, {"IsSelfUpdate", false}}},
                             {"settings", settings}, {"tasksettings", QJsonObject {{"TaskSettings", QJsonArray()}}},
                             {"qxtasksettings", QJsonObject {{"TaskSettings", QJsonArray()}}}};
        if (!server.isEmpty())
            records.insert(QStringLiteral("serversettings"), server);
        seed(records);
    }
};

// --- inbound ---

struct InboundCase
{
    const char* name;
    // "State" inside the manager's "InstallState".
    const char* state;
    // The argument of syncOStoNorvTools(). It is independent of the manager's own
    // "EnableKeloQueuedUpdates", which the test sets to true in each row; that is why rows in
    // regular mode also expect the flag to arrive in Settings.
    bool queued;
    // RequestStatus in Settings before the copy; it replaces the "Idle" of kSettings.
    const char* requestStatus;
    const char* installType;  // nullptr: absent
    const char* baseline;     // nullptr: absent
    int force;                // -1 absent
    bool offline;             // the offline-features switch
    bool waitTime;            // the manager's "WaitTimeInSeconds" present (30)
    const char* expected;     // Settings members changed, "Schedule" aside
    // Copied to the fixture switch of the same name. With false the queued flag is not taken over,
    // and a request without an "InstallType" changes nothing but the schedule.
    bool ryn10 = true;
};

// Two modes with different sources. Regular mode takes the request in state Pending: it empties
// MessageID and InstallOrStageOccurredViaMode, and takes the additional IDs from inside
// "InstallState" (Mgr.State). Queued mode takes MessageID from "InstallState" (Mgr.Message) and
// the additional IDs from the top of the record (Mgr.Top), leaves InstallOrStageOccurredViaMode
// alone and sets UriBaseline to "None" even where the manager names a URL. Members that end with
// their old value are not listed: "queued not found" leaves all four options false, so
// "InstallationOptions" is missing from its expectation.
const InboundCase kInbound[] = {
    {"uninitialised: nothing but the schedule", "Uninitialized", false, "Idle", "FirmwareOnly", "https://h/b.iso", 1,
     false, false, "{}"},
    {"regular pending, NULL baseline", "Pending", false, "Idle", "FirmwareOnly", "NULL", -1, false, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Pending", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "", "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}],
         "InstallOrStageOccurredViaMode": "",
         "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": true, "SoftwareOnly": false}})"},
    {"regular pending, a URL, forced full install", "Pending", false, "Idle", "FirmwareAndOSDrivers",
     "https://h/new.iso", 1, false, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Pending", "IgnoreWarnings": true,
         "UriBaseline": "https://h/new.iso", "UriBaselineVersion": "", "MessageID": "",
         "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}], "InstallOrStageOccurredViaMode": "",
         "InstallationOptions": {"Rewrite": true, "Downgrade": true, "FirmwareOnly": true, "SoftwareOnly": true}})"},
    {"regular pending, empty baseline, lower-case type", "Pending", false, "Idle", "firmwareonly", "", 0, false, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Pending", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "", "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}],
         "InstallOrStageOccurredViaMode": "",
         "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": true, "SoftwareOnly": false}})"},
    {"regular staged: only the queued flag", "Staged", false, "Idle", "FirmwareOnly", "https://h/b.iso", -1, false,
     false, R"({"EnableKeloQueuedUpdates": true})"},
    {"older controller without a type: nothing", "Pending", false, "Idle", nullptr, "https://h/b.iso", -1, false,
     false, "{}", false},
    {"older controller: the request without the queued flag", "Pending", false, "Idle", "FirmwareOnly", nullptr, 1,
     false, false,
     R"({"RequestStatus": "Pending", "IgnoreWarnings": true, "UriBaseline": "None", "UriBaselineVersion": "",
         "MessageID": "", "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}], "InstallOrStageOccurredViaMode": "",
         "InstallationOptions": {"Rewrite": true, "Downgrade": true, "FirmwareOnly": true, "SoftwareOnly": false}})",
     false},
    {"queued, same state in other letter case", "Installing", true, "installing", "FirmwareOnly", nullptr, -1, false,
     false, "{}"},
    {"queued scheduled", "Scheduled", true, "Idle", "FirmwareOnly", "https://h/b.iso", -1, false, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Scheduled", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "Mgr.Message", "AdditionalMessageIDs": [{"MessageID": "Mgr.Top"}],
         "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": true, "SoftwareOnly": false}})"},
    {"queued not found", "NotFound", true, "Idle", "FirmwareAndOSDrivers", nullptr, -1, false, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "NotFound", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "Mgr.Message", "AdditionalMessageIDs": [{"MessageID": "Mgr.Top"}]})"},
    // A word the Settings check refuses would make every later read of the
    // record fail: the rest of the request is taken, RequestStatus stays.
    {"queued, a state word outside the Settings check", "Completed", true, "Idle", "FirmwareAndOSDrivers", nullptr, -1,
     false, false,
     R"({"EnableKeloQueuedUpdates": true, "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "Mgr.Message", "AdditionalMessageIDs": [{"MessageID": "Mgr.Top"}]})"},
    {"queued idle: only the queued flag", "Idle", true, "Staged", "FirmwareOnly", nullptr, -1, false, false,
     R"({"EnableKeloQueuedUpdates": true})"},
    {"regular offline request on an online agent", "Pending", false, "Idle", "FirmwareOnlyOffline", nullptr, -1, false,
     true, "{}"},
    {"queued offline request on an online agent", "Staging", true, "Idle", "FirmwareOnlyOffline", nullptr, -1, false,
     true, "{}"},
    {"offline request with the offline features", "Pending", false, "Idle", "FirmwareOnlyOffline", nullptr, -1, true,
     true,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Pending", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "", "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}],
         "InstallOrStageOccurredViaMode": "", "WaitTimeInSeconds": 30, "OperationMode": "Offline",
         "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": true, "SoftwareOnly": false}})"},
    {"offline features, no wait time", "Pending", false, "Idle", "FirmwareOnly", nullptr, -1, true, false,
     R"({"EnableKeloQueuedUpdates": true, "RequestStatus": "Pending", "IgnoreWarnings": true, "UriBaseline": "None",
         "UriBaselineVersion": "", "MessageID": "", "AdditionalMessageIDs": [{"MessageID": "Mgr.State"}],
         "InstallOrStageOccurredViaMode": "", "WaitTimeInSeconds": 0,
         "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": true, "SoftwareOnly": false}})"},
};

// Runs each row through a full read of the controller followed by one inbound copy, then compares
// the Settings before and after. Only differences are compared, so a member written by mistake
// fails the row just as a missing one does.
TEST_F(ManagerSyncTest, InboundCopyByStateModeTypeAndSwitches)
{
    for (const InboundCase& c : kInbound) {
        SCOPED_TRACE(c.name);
        QJsonObject settings = json(kSettings);
        settings.insert(QStringLiteral("RequestStatus"), c.requestStatus);
        // The three message IDs differ on purpose: the one that turns up in Settings tells which
        // part of the manager's record the copy read.
        QJsonObject server {
            {"InstallState", QJsonObject {{"State", c.state}, {"MessageID", "Mgr.Message"},
                                          {"AdditionalMessageIDs", QJsonArray {QJsonObject {{"MessageID", "Mgr.State"}}}}}},
            {"AdditionalMessageIDs", QJsonArray {QJsonObject {{"MessageID", "Mgr.Top"}}}},
            {"EnableKeloQueuedUpdates", true},
            {"InstallSchedule", QJsonObject {{"DateTime", "2026-12-27T10:00:00Z"}, {"ScheduleOptions", "StageImmediately"}}}};
        // A null pointer leaves the member out, while "" and "NULL" are sent as they stand. For
        // the baseline all three must end as "None" in Settings.
        if (c.installType)
            server.insert(QStringLiteral("InstallType"), c.installType);
        if (c.baseline)
            server.insert(QStringLiteral("BaselineUri"), c.baseline);
        // -1 leaves "ForceInstall" out, 0 sends false and 1 sends true.
        if (c.force >= 0)
            server.insert(QStringLiteral("ForceInstall"), c.force == 1);
        if (c.waitTime)
            server.insert(QStringLiteral("WaitTimeInSeconds"), 30);
        seedAll(settings, server);
        // Both switches are set ahead of this row's first view() call, so the row's values are in
        // place when the view starts its work.
        ryn10 = c.ryn10;
        offlineFeatures = c.offline;
        // Read back from the controller instead of reusing the object seeded above, so that both
        // sides of the comparison come by the same way.
        const QJsonObject before = record(QStringLiteral("settings"));
        log->clear();

        // The copy works on what the view has read, so this read has to come first; without it
        // syncOStoNorvTools() returns RC_Failure.
        ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
        EXPECT_EQ(view().syncOStoNorvTools(c.queued), RC_NoError);

        const QJsonObject after = record(QStringLiteral("settings"));
        // "Schedule" is left out because it is written in each row, even in those that expect
        // "{}". It is checked on its own below.
        EXPECT_EQ(compact(changed(before, after, {"Schedule"})), compact(json(c.expected)));
        const QJsonObject schedule = after.value(QStringLiteral("Schedule")).toObject();
        EXPECT_EQ(schedule.value(QStringLiteral("DateTime")).toString(), QStringLiteral("2026-12-27T10:00:00Z"));
        // The manager's schedule has no "Recurrence", yet Settings must end up with 1.
        EXPECT_EQ(schedule.value(QStringLiteral("Recurrence")).toInt(), 1);
        // An offline type is refused in both modes while the offline features are off; with them
        // on, the same type is taken and OperationMode becomes "Offline".
        const bool offlineRefused = c.installType && QByteArray(c.installType) == "FirmwareOnlyOffline" && !c.offline;
        EXPECT_EQ(log->has(QStringLiteral("Not syncing the values from QX, as Environment is Online but the request is "
                                          "Offline")),
                  offlineRefused);
        // The shortcut for equal states belongs to queued mode and ignores letter case:
        // "Installing" against "installing" stops the copy. In regular mode the message must not
        // appear.
        EXPECT_EQ(log->has(QStringLiteral("Not syncing the values from QX, as the State in KAV Settings and QX namespace "
                                          "are same.")),
                  c.queued && QString::fromLatin1(c.state).compare(QLatin1String(c.requestStatus), Qt::CaseInsensitive) == 0);
        // kSettings starts with IgnoreWarnings false and an accepted request sets it to true, so
        // it serves as the sign that the request was taken. The status is tested as well because
        // of the "Completed" row, where the request is taken but RequestStatus stays "Idle" and no
        // success message is due.
        const bool taken = after.value(QStringLiteral("IgnoreWarnings")).toBool();
        if (taken && after.value(QStringLiteral("RequestStatus")) == QLatin1String(c.state)) {
            EXPECT_TRUE(log->has(QStringLiteral("Successfully set the requestStatus in KAV settings to %1").arg(c.state)));
            EXPECT_TRUE(log->has(QStringLiteral("Kelo Interface : Set the Operation mode to")));
        }
        tearDownView();
    }
}

// A second copy of the same queued-mode request sends nothing but the schedule.
TEST_F(ManagerSyncTest, RepeatedInboundCopyWritesOnlyTheSchedule)
{
    // Settings start at "Idle" and the manager at "Scheduled", so the first copy has something to
    // take. It leaves RequestStatus at "Scheduled", and from then on the two states are equal and
    // the second copy stops early.
    seedAll(json(kSettings), json(R"({"InstallState": {"State": "Scheduled", "MessageID": "Mgr"},
                                      "InstallType": "FirmwareOnly", "EnableKeloQueuedUpdates": true})"));
    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    // Collects the top-level member names of each PATCH sent to the agent's Settings since the
    // last call, then clears the log, so one call covers one copy. Names are sorted but not made
    // unique: a member sent in two requests would appear twice.
    auto patched = [this] {
        QStringList members;
        for (const auto& e : service().log())
            if (e.method == "PATCH" && e.uri.find("/norvkav/settings") != std::string::npos)
                members += QJsonDocument::fromJson(QByteArray::fromStdString(e.body)).object().keys();
        service().clearLog();
        members.sort();
        return members;
    };
    // Drops the requests of seeding and reading, so that the first list holds those of the first
    // copy alone.
    service().clearLog();
    EXPECT_EQ(view().syncOStoNorvTools(true), RC_NoError);
    const QStringList first = patched();
    EXPECT_TRUE(first.contains(QStringLiteral("RequestStatus")));
    EXPECT_TRUE(first.contains(QStringLiteral("MessageID")));
    EXPECT_TRUE(first.contains(QStringLiteral("Schedule")));
    EXPECT_EQ(view().syncOStoNorvTools(true), RC_NoError);
    // Exact equality: one member in one PATCH. A second PATCH of "Schedule" would give two entries
    // and fail.
    EXPECT_EQ(patched(), QStringList {QStringLiteral("Schedule")});
}

TEST_F(ManagerSyncTest, InboundCopyNeedsReadServerSettingsWithAnInstallState)
{
    // Server settings never read, and read without "InstallState": 1, nothing written.
    seedAll(json(kSettings), json(R"({"InstallType": "FirmwareOnly"})"));
    const QJsonObject before = record(QStringLiteral("settings"));
    // The controller does have the manager's record here, but the view has not read it yet. The
    // inbound copy does not fetch it by itself; it returns RC_Failure.
    EXPECT_EQ(view().syncOStoNorvTools(false), RC_Failure);
    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    // Now the record has been read and the missing "InstallState" is the reason for the failure.
    // The Settings comparison below covers both calls.
    EXPECT_EQ(view().syncOStoNorvTools(true), RC_Failure);
    EXPECT_TRUE(log->has(QStringLiteral("Could not get Install state from QX namespace")));
    EXPECT_EQ(record(QStringLiteral("settings")), before);

    // Settings without RequestStatus fail the agent's checks: the read that
    // would take them throws the controller diagnosis.
    tearDownView();
    QJsonObject settings = json(kSettings);
    settings.remove(QStringLiteral("RequestStatus"));
    seedAll(json(kSettings), json(R"({"InstallState": {"State": "Pending"}})"));
    // Puts the incomplete Settings directly into the service over the valid ones just seeded, so
    // RequestStatus is the one member whose absence the read meets.
    service().setResource(keloemu::RedfishService::agentRecordPath("settings"),
                          kavtest::toEmulatorJson(QJsonDocument(settings).toJson()));
    EXPECT_THROW(view().syncFromRIS(true, true, false, false), std::runtime_error);
}

TEST_F(ManagerSyncTest, InstallOptionsByForceAndType)
{
    // Two inputs decide four flags. Force turns on Rewrite and Downgrade, but only for a known
    // type: "Other" or no type gives four times false even with force 1. A firmware-only type,
    // offline or not and in any letter case, sets FirmwareOnly with or without force.
    // "FirmwareAndOSDrivers" sets FirmwareOnly and SoftwareOnly only when forced; unforced, all
    // four stay false.
    struct Row
    {
        int force;
        const char* type;
        QJsonObject expected;
    } rows[] = {
        {0, "FirmwareOnly", options(false, false, true, false)},
        {-1, "FirmwareOnlyOffline", options(false, false, true, false)},
        {0, "FirmwareAndOSDrivers", options(false, false, false, false)},
        {1, "FIRMWAREONLY", options(true, true, true, false)},
        {1, "FirmwareOnlyOffline", options(true, true, true, false)},
        {1, "FirmwareAndOSDrivers", options(true, true, true, true)},
        {1, "Other", options(false, false, false, false)},
        {1, nullptr, options(false, false, false, false)},
    };
    for (const Row& r : rows) {
        // The null type needs its own word, since a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(r.type ? r.type : "(none)") + " force " + std::to_string(r.force));
        // The server settings are built in memory and passed in, so the rule is tested without a
        // read from the controller. An absent member stays absent, as with force -1.
        COperatingSystemSettingsNS server;
        if (r.type)
            server.amm(QStringLiteral("InstallType"), QString::fromLatin1(r.type));
        if (r.force >= 0)
            server.amm(QStringLiteral("ForceInstall"), r.force == 1);
        HSharedPtr filled(new CHIntent());
        filled->amm(QStringLiteral("Rewrite"), true); // all four are set afresh
        EXPECT_EQ(view().setInstallForceType(server, filled), RC_NoError);
        // Compares the whole object, which also shows that the call adds no member beyond the
        // four.
        EXPECT_EQ(QJsonDocument::fromJson(filled->toJsonFromHIntent().toUtf8()).object(), r.expected);
    }
}

// --- outbound ---

TEST_F(ManagerSyncTest, StateComparisonAndOverwritePermission)
{
    // Builds one of three shapes: null gives settings without "InstallState", "" gives an
    // "InstallState" without "State", and other text gives a complete one. The comparison treats
    // them differently, so they must not be merged into one "empty" case.
    auto server = [](const char* state) {
        COperatingSystemSettingsNS s;
        if (!state)
            return s;
        HSharedPtr install(new CHIntent());
        if (*state)
            install->amm(QStringLiteral("State"), QString::fromLatin1(state));
        s.amm(QStringLiteral("InstallState"), install, true);
        return s;
    };
    // The two answers follow separate rules. The comparison ignores letter case and gives -1 when
    // the fresh state cannot be read or the cached side has no "InstallState". The permission
    // depends mainly on the fresh state: "Staged" may be overwritten whatever was cached,
    // "Pending" only if "Pending" was cached too, so that a new request is not lost, and
    // "Uninitialized" not even when both sides agree. Without a fresh state nothing may be
    // overwritten.
    struct Row
    {
        const char* fresh;   // nullptr: no InstallState; "": no State
        const char* cached;
        int compare;         // -1, 0 or 1 for any other non-zero
        bool overwrite;
    } rows[] = {
        {"Staged", "staged", 0, true},       {"Pending", "Pending", 0, true},    {"Pending", "Staged", 1, false},
        {"Pending", "", 1, false},           {"Pending", nullptr, -1, false},    {"Staged", "Installing", 1, true},
        {"Uninitialized", "Pending", 1, false}, {"uninitialized", "Uninitialized", 0, false},
        {"", "Staged", -1, false},           {nullptr, "Staged", -1, false},     {"Staged", nullptr, -1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fresh ? r.fresh : "(none)") + " / " + (r.cached ? r.cached : "(none)"));
        COperatingSystemSettingsNS a = server(r.fresh);
        COperatingSystemSettingsNS b = server(r.cached);
        const int got = CRISInterface::compareOSSettingsNSState(a, b);
        // A 1 in the table means only that the states differ, so the sign of the result is left
        // open; 0 and -1 are checked exactly.
        if (r.compare == 1)
            EXPECT_NE(got, 0);
        else
            EXPECT_EQ(got, r.compare);
        EXPECT_EQ(CRISInterface::isOverWriteOSSettingsNSState(a, b), r.overwrite);
    }
}

// One push of the agent's state. The manager's record is seen twice, first as the view caches it
// and again when the push reads it afresh, and a difference in State between the two means that
// the manager changed its mind in the meantime.
struct OutboundCase
{
    const char* name;
    const char* cached;        // the manager's State when the view read it
    const char* fresh;         // ... when the push reads it afresh
    const char* requestStatus;
    // The push then leaves "State" out of what it writes, as long as the manager's state has not
    // changed.
    bool messageIdsOnly;
    // Selects the form that reads the manager's whole record and sends it back, instead of a PATCH
    // of a part.
    bool wholeRecord;
    RetCode result;
    const char* writtenStatus; // RequestStatus afterwards
    const char* managerState;  // the manager's State afterwards ("(none)": no State member)
    // With true, a PATCH that carries "InstallState" replaces the object, so members it does not
    // name are lost; with false they are merged and survive. That is why the same push of message
    // IDs ends once with no State and once with "Staged".
    bool patchReplaces = false; // the controller's reading of a PATCH of "InstallState"
};

// While the states agree, RequestStatus becomes the manager's State. When they differ, the push
// returns RC_StateChangedInServerSettings and turns the running operation into its failure:
// Installing and InstalledPendingReboot become InstallFailed, Staged becomes StageFailed,
// Activated becomes ActivateFailed, and Idle stays Idle. That result goes to the manager as well,
// even with message IDs only, unless the fresh state is a new Pending or an Uninitialized, which
// is left alone.
const OutboundCase kOutbound[] = {
    {"same state: the agent's state goes to the manager", "Staged", "Staged", "Installing", false, false, RC_NoError,
     "Installing", "Installing"},
    {"same state, whole record", "Staged", "staged", "Installing", false, true, RC_NoError, "Installing", "Installing"},
    {"same pending state is written", "Pending", "Pending", "Staging", false, false, RC_NoError, "Staging", "Staging"},
    {"message ids only, PATCH replacing objects", "Staged", "Staged", "Installing", true, false, RC_NoError,
     "Installing", "(none)", true},
    {"message ids only, PATCH merging objects", "Staged", "Staged", "Installing", true, false, RC_NoError,
     "Installing", "Staged", false},
    {"same state, PATCH replacing objects", "Staged", "Staged", "Installing", false, false, RC_NoError,
     "Installing", "Installing", true},
    {"reset to uninitialised while installing", "Pending", "Uninitialized", "Installing", false, false,
     RC_StateChangedInServerSettings, "InstallFailed", "Uninitialized"},
    {"a new pending request while staged", "Staged", "Pending", "Staged", false, true,
     RC_StateChangedInServerSettings, "StageFailed", "Pending"},
    {"changed while activating", "Activating", "Staged", "Activated", true, false, RC_StateChangedInServerSettings,
     "ActivateFailed", "ActivateFailed"},
    {"changed while idle", "Staged", "Installing", "Idle", false, false, RC_StateChangedInServerSettings, "Idle",
     "Idle"},
    {"changed while pending reboot", "Installing", "Activated", "InstalledPendingReboot", false, false,
     RC_StateChangedInServerSettings, "InstallFailed", "InstallFailed"},
};

TEST_F(ManagerSyncTest, OutboundPushByStateChangeAndFlags)
{
    for (const OutboundCase& c : kOutbound) {
        SCOPED_TRACE(c.name);
        QJsonObject settings = json(kSettings);
        settings.insert(QStringLiteral("RequestStatus"), c.requestStatus);
        // Differs from the manager's "Mgr", so finding "Success" in the manager's record later
        // proves that the push wrote there.
        settings.insert(QStringLiteral("MessageID"), QStringLiteral("Success"));
        auto server = [](const char* state) {
            return QJsonObject {{"InstallState", QJsonObject {{"State", state}, {"MessageID", "Mgr"}}},
                                {"BaselineUri", "https://h/b.iso"}};
        };
        // The requestor has to be "NorvCyndra"; with the default one the push would skip the
        // manager's record and the rows would test nothing.
        seedAll(settings, server(c.cached), QStringLiteral("NorvCyndra"));
        service().setClock(0, 0);
        service().setPatchReplacesObjects(c.patchReplaces);
        // Gives the view its cached state. It must come before setRecord() below, or both reads
        // would see the same State and no change would be noticed.
        ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
        // The manager changes its record after the agent read it.
        setRecord(QStringLiteral("serversettings"), server(c.fresh));

        EXPECT_EQ(view().syncNorvToolstoOS(c.messageIdsOnly, c.wholeRecord), c.result);

        EXPECT_EQ(record(QStringLiteral("settings")).value(QStringLiteral("RequestStatus")).toString(),
                  QLatin1String(c.writtenStatus));
        const QJsonObject manager = c.wholeRecord ? onController(QStringLiteral("serversettings"))
                                                  : record(QStringLiteral("serversettings"));
        const QJsonObject install = manager.value(QStringLiteral("InstallState")).toObject();
        // Keeps a missing State apart from an empty one, which toString() alone would both turn
        // into "".
        EXPECT_EQ(install.contains(QStringLiteral("State")) ? install.value(QStringLiteral("State")).toString()
                                                            : QStringLiteral("(none)"),
                  QLatin1String(c.managerState));
        // The push must not cost the manager its other members, whichever form it uses and however
        // the controller treats a PATCH.
        EXPECT_EQ(manager.value(QStringLiteral("BaselineUri")).toString(), QStringLiteral("https://h/b.iso"));
        // A written record must also carry a timestamp. If nothing was written, the log has to
        // name the protected state as the reason, so a push that was silently dropped fails the
        // row.
        const bool written = install.value(QStringLiteral("MessageID")).toString() == QLatin1String("Success");
        if (written)
            EXPECT_FALSE(install.value(QStringLiteral("InstalledStateTimestamp")).toString().isEmpty());
        else
            EXPECT_TRUE(log->has(QStringLiteral("State in QX name space is pending/uninitialized; skipping update")));
        tearDownView();
    }
}

TEST_F(ManagerSyncTest, OutboundPushWritesNothingItMayNot)
{
    // Not under the manager: no server-settings request at all.
    seedAll(json(kSettings), json(R"({"InstallState": {"State": "Staged"}})"));
    ASSERT_EQ(view().syncFromRIS(true, false, false, false), RC_NoError);
    // Clears away the requests of the read above, so the count of 0 below speaks of the push
    // alone.
    service().clearLog();
    const QJsonObject before = record(QStringLiteral("serversettings"));
    EXPECT_EQ(view().syncNorvToolstoOS(false, true), RC_NoError);
    EXPECT_TRUE(log->has(QStringLiteral("Operation requestor is not QX; skipping update to QX namespace")));
    EXPECT_EQ(requests("", "norvserversettings"), 0);
    EXPECT_EQ(record(QStringLiteral("serversettings")), before);
    tearDownView();

    // Settings without "MessageID": nothing written, also in the whole-record form.
    QJsonObject settings = json(kSettings);
    settings.remove(QStringLiteral("MessageID"));
    // The requestor is now the manager, so the missing "MessageID" is the only thing left that can
    // hold the push back.
    seedAll(settings, json(R"({"InstallState": {"State": "Staged"}})"), QStringLiteral("NorvCyndra"));
    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    service().clearLog();
    // Goes through all four combinations of the two flags. Each must report RC_NoError: having
    // nothing to send is not a failure.
    for (bool whole : {false, true}) {
        EXPECT_EQ(view().syncNorvToolstoOS(false, whole), RC_NoError);
        EXPECT_EQ(view().syncNorvToolstoOS(true, whole), RC_NoError);
    }
    EXPECT_EQ(requests("PUT", "norvserversettings"), 0);
    // Counting PUT requests would miss a PATCH; the unchanged record covers both.
    EXPECT_EQ(record(QStringLiteral("serversettings")), json(R"({"InstallState": {"State": "Staged"}})"));

    // A fresh read that fails: 1.
    setRecord(QStringLiteral("serversettings"), QJsonObject());
    // With no readable record there is no fresh state to compare, so the push gives up with
    // RC_Failure, unlike the skipped pushes above.
    EXPECT_EQ(view().syncNorvToolstoOS(false, false), RC_Failure);
    EXPECT_TRUE(log->has(QStringLiteral("Failed to read OS Settings name space")));
    tearDownView();

    // The whole-record GET after the fresh read finds nothing: nothing is PUT.
    settings = json(kSettings);
    settings.insert(QStringLiteral("MessageID"), QStringLiteral("Success"));
    seedAll(settings, json(R"({"InstallState": {"State": "Staged"}})"), QStringLiteral("NorvCyndra"));
    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    // The removal is tied to a GET of the baseline settings and takes effect after that GET has
    // been answered. It is added after syncFromRIS(), so the push's own fresh read sets it off:
    // that read still finds "Staged", and the next one finds no record.
    keloemu::RedfishChange gone;
    gone.kind = keloemu::RedfishChange::Remove;
    gone.method = "GET";
    gone.pathPrefix = KavConst::OS_FWSETTINGS_URI;
    gone.target = "serversettings";
    service().addChange(gone);
    service().clearLog();
    EXPECT_EQ(view().syncNorvToolstoOS(false, true), RC_NoError);
    // One GET for the fresh state and one for the whole record. With a count of 1 the push would
    // never have reached the step this case is about.
    EXPECT_EQ(requests("GET", "firmwaredriverbaselinesettings"), 2);
    EXPECT_EQ(requests("PUT", "norvserversettings"), 0);
}

// The manager changes its record between the agent's two reads of it (a
// script of the controller): the push marks the stage failed and leaves the
// withdrawn request alone.
TEST_F(ManagerSyncTest, ManagerWithdrawsItsRequestBetweenTwoReads)
{
    QJsonObject settings = json(kSettings);
    settings.insert(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    settings.insert(QStringLiteral("MessageID"), QStringLiteral("Success"));
    seedAll(settings, json(R"({"InstallState": {"State": "Pending", "MessageID": "m"}, "BaselineUri": "u"})"),
            QStringLiteral("NorvCyndra"));
    // Added before syncFromRIS(), in contrast to the removal in the previous test, so the view's
    // first read sets it off. The view caches "Pending", and the push then finds "Uninitialized".
    keloemu::RedfishChange withdrawn;
    withdrawn.method = "GET";
    withdrawn.pathPrefix = KavConst::OS_FWSETTINGS_URI;
    withdrawn.target = "serversettings";
    withdrawn.document = kavtest::toEmulatorJson(R"({"InstallState": {"State": "Uninitialized"}})");
    service().addChange(withdrawn);

    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    // "Staging" was under way, so the changed state makes it "StageFailed" in the agent's
    // Settings.
    EXPECT_EQ(view().syncNorvToolstoOS(false, false), RC_StateChangedInServerSettings);
    EXPECT_EQ(record(QStringLiteral("settings")).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("StageFailed"));
    // The scripted document holds only a State. "MessageID" and "BaselineUri" are still there
    // because the change is merged into the record, and "m" instead of "Success" shows that the
    // push did not write.
    EXPECT_EQ(record(QStringLiteral("serversettings")),
              json(R"({"InstallState": {"State": "Uninitialized", "MessageID": "m"}, "BaselineUri": "u"})"));
    EXPECT_EQ(requests("PATCH", "norvserversettings"), 0);
}

// The tests need only the inherited setStatusAndMessageID(), so execute() does nothing.
class StatusExecutor : public CCommandExecutor
{
public:
    using CCommandExecutor::CCommandExecutor;
    RetCode execute() override { return RC_NoError; }
};

// The command framework's status writes push the agent's state to the manager.
TEST_F(ManagerSyncTest, StatusWritesReachTheManagersRecord)
{
    QJsonObject settings = json(kSettings);
    settings.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    // State is "Pending" both here and in the fresh read, which is the one case where a pending
    // request may be overwritten. The old additional ID is there to show that the push clears it.
    seedAll(settings, json(R"({"InstallState": {"State": "Pending", "MessageID": "",
                                               "AdditionalMessageIDs": [{"MessageID": "Mgr.Old"}]}})"),
            QStringLiteral("NorvCyndra"));
    ASSERT_EQ(view().syncFromRIS(true, true, false, false), RC_NoError);
    StatusExecutor executor(false, true, view());

    // One call has two effects: it writes the new status to the agent's Settings and pushes it on,
    // so "Staging" and "Success" must reach the manager's record without a separate sync call.
    EXPECT_EQ(executor.setStatusAndMessageID(QStringLiteral("Staging"), RC_Success), RC_NoError);
    QJsonObject install = record(QStringLiteral("serversettings")).value(QStringLiteral("InstallState")).toObject();
    EXPECT_EQ(install.value(QStringLiteral("State")).toString(), QStringLiteral("Staging"));
    EXPECT_EQ(install.value(QStringLiteral("MessageID")).toString(), QStringLiteral("Success"));
    EXPECT_EQ(install.value(QStringLiteral("AdditionalMessageIDs")).toArray(), QJsonArray());
    EXPECT_FALSE(install.value(QStringLiteral("InstalledStateTimestamp")).toString().isEmpty());

    // The manager withdraws its request while the agent stages.
    setRecord(QStringLiteral("serversettings"), json(R"({"InstallState": {"State": "Uninitialized"}})"));
    // The caller asks for "Staged", but the push notices the withdrawn request, so RequestStatus
    // ends as "StageFailed" and the executor hands the push's result code on. The manager's record
    // stays exactly as the manager left it.
    EXPECT_EQ(executor.setStatusAndMessageID(QStringLiteral("Staged"), RC_Success), RC_StateChangedInServerSettings);
    EXPECT_EQ(record(QStringLiteral("settings")).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("StageFailed"));
    EXPECT_EQ(record(QStringLiteral("serversettings")), json(R"({"InstallState": {"State": "Uninitialized"}})"));
    EXPECT_TRUE(log->has(QStringLiteral("Operation request was changed unexpectedly while processing previous request")));
}

// --- who is in charge ---

TEST_F(ManagerSyncTest, OperationRequestorByManagerState)
{
    struct Row
    {
        const char* requestor;
        const char* state;   // nullptr: server settings without "InstallState"; "-": none readable
        // The manager's "EnableKeloQueuedUpdates". It matters for a state such as "Staged": with
        // true the manager takes charge, with false the requestor stays as it is.
        bool queued;
        // "Pending" puts the manager in charge and "Uninitialized" hands control back to "OS
        // Administrator", as does a record that cannot be read. A record that is there but has no
        // "InstallState" decides nothing and leaves the requestor alone.
        const char* expected;
        // True in one row only: control passes from the manager back to the administrator because
        // of "Uninitialized". The row that loses the manager through an unreadable record changes
        // the requestor but keeps the old request.
        bool requestReset = false; // the manager's request left behind in Settings is reset
    } rows[] = {
        {"OS Administrator", "Pending", false, "NorvCyndra"},
        {"NorvCyndra", "Pending", false, "NorvCyndra"},
        {"NorvCyndra", "Uninitialized", true, "OS Administrator", true},
        {"OS Administrator", "Uninitialized", true, "OS Administrator"},
        {"OS Administrator", "Staged", true, "NorvCyndra"},
        {"OS Administrator", "Staged", false, "OS Administrator"},
        {"NorvCyndra", "Staged", false, "NorvCyndra"},
        {"NorvCyndra", "-", true, "OS Administrator"},
        {"OS Administrator", "-", true, "OS Administrator"},
        {"NorvCyndra", nullptr, true, "NorvCyndra"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.requestor) + " / " + (r.state ? r.state : "(no InstallState)")
                     + (r.queued ? " queued" : ""));
        QJsonObject server {{"EnableKeloQueuedUpdates", r.queued}};
        // The null test comes first, as a null state means a record without "InstallState", while
        // "-" makes seedAll() below get an empty object and seed no record at all.
        if (r.state && QByteArray(r.state) != "-")
            server.insert(QStringLiteral("InstallState"), QJsonObject {{"State", r.state}});
        seedAll(json(kSettings), r.state && QByteArray(r.state) == "-" ? QJsonObject() : server,
                QLatin1String(r.requestor));
        view().syncFromRIS(true, true, false, false);
        EXPECT_EQ(view().setOperationRequestor(), RC_NoError);
        EXPECT_EQ(record(QStringLiteral("norvkav")).value(QStringLiteral("OperationRequestor")).toString(),
                  QLatin1String(r.expected));
        // Asks only whether the record is there: one without "InstallState" still counts as
        // existing.
        EXPECT_EQ(view().checkOSSettingsExists(), !(r.state && QByteArray(r.state) == "-"));
        const QJsonObject settings = record(QStringLiteral("settings"));
        // A reset request has "None" as its baseline and an empty MessageID; otherwise both must
        // still hold the values from kSettings.
        EXPECT_EQ(settings.value(QStringLiteral("UriBaseline")).toString(),
                  QLatin1String(r.requestReset ? "None" : "https://old/b.iso"));
        EXPECT_EQ(settings.value(QStringLiteral("MessageID")).toString(), QLatin1String(r.requestReset ? "" : "Old"));
        tearDownView();
    }
}

// --- task lists ---

TEST_F(ManagerSyncTest, TaskListsBetweenTheAgentAndTheManager)
{
    // The shape of a task that the checks accept, with settings and a result under "Properties".
    // The "X" object below has neither and makes its list invalid. The state word tells the
    // agent's list from the manager's.
    auto task = [](const char* state) {
        return QJsonObject {{"Properties", QJsonObject {{"BaselineSettings", QJsonObject {{"Type", "firmware"}}},
                                                        {"TaskResults", QJsonObject {{"TaskState", state}}}}}};
    };
    const QJsonArray managerTasks {task("Pending"), task("Idle")};
    const QJsonArray agentTasks {task("Activated")};
    const QJsonArray invalid {QJsonObject {{"X", 1}}};
    // The manager's list is invalid, so the first read of the agent's keeps it.
    seed(QJsonObject {{"norvkav", QJsonObject {{"OperationRequestor", "NorvCyndra"}}},
                      {"tasksettings", QJsonObject {{"TaskSettings", agentTasks}, {"Extra", 1}}},
                      {"qxtasksettings", QJsonObject {{"TaskSettings", invalid}, {"Name", "qx"}}}});

    // Outbound: only a valid index syncs, and then the whole list.
    for (int index : {-1, 1})
        EXPECT_EQ(view().syncTaskSettingsToQX(index), RC_Failure) << index;
    // Two calls but one message: the manager's list is checked at the view's first read of the
    // agent's tasks, and the second call does not repeat it.
    EXPECT_EQ(log->count(QStringLiteral("Invalid data found in norvserversetting/tasksettings")), 1);
    // The agent has one task, so -1 lies below the valid range and 1 just past its end; index 0 is
    // the only valid one.
    EXPECT_EQ(log->count(QStringLiteral("Nothing to sync")), 2);
    EXPECT_EQ(record(QStringLiteral("qxtasksettings")).value(QStringLiteral("TaskSettings")).toArray(), invalid);
    EXPECT_EQ(view().syncTaskSettingsToQX(0), RC_NoError);
    // The index only opens the way: the whole list is sent, and it replaces the invalid one.
    EXPECT_EQ(record(QStringLiteral("qxtasksettings")).value(QStringLiteral("TaskSettings")).toArray(), agentTasks);
    // Only the "TaskSettings" member is written on the way out, so the record's other members
    // survive. The inbound direction below behaves differently.
    EXPECT_EQ(record(QStringLiteral("qxtasksettings")).value(QStringLiteral("Name")).toString(), QStringLiteral("qx"));

    // Inbound: the manager's list replaces the agent's record whole, also
    // before the view's first read of it; an invalid one is refused.
    tearDownView();
    setRecord(QStringLiteral("qxtasksettings"), QJsonObject {{"TaskSettings", managerTasks}});
    // No sync is called here. Asking for the agent's list through a new view brings the manager's
    // in first, hence 2 tasks where the agent had 1.
    EXPECT_EQ(view().getHIntentList(QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS), QStringLiteral("TaskSettings")).size(), 2);
    // "Extra" from the seeded record is gone, which shows that the inbound copy replaces the
    // record instead of merging into it.
    EXPECT_EQ(record(QStringLiteral("tasksettings")), (QJsonObject {{"TaskSettings", managerTasks}}));
    tearDownView();
    setRecord(QStringLiteral("qxtasksettings"), QJsonObject {{"TaskSettings", invalid}});
    EXPECT_EQ(view().syncTaskSettingsFromQX(), RC_Failure);
    setRecord(QStringLiteral("qxtasksettings"), QJsonObject {{"Name", "no list"}});
    // The view is dropped after the record has changed, so the next call has to read the new one
    // and cannot answer from the invalid list it saw before.
    tearDownView();
    EXPECT_EQ(view().syncTaskSettingsFromQX(), RC_Failure);
    // Checks both refusals at once: neither the invalid list nor the record without a list has
    // touched the two tasks taken earlier.
    EXPECT_EQ(record(QStringLiteral("tasksettings")), (QJsonObject {{"TaskSettings", managerTasks}}));
}

} // namespace
