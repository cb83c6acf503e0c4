// The records view against the emulated controller: what it reads and
// writes, counted from the controller's request log, its typed reads, and
// the update mode from the controller's update task queue.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulatedcontroller.h"
#include "rest_fixture.h"
#include "risinterface.h"

namespace {

const char* const kSettingsUri = "/redfish/v1/systems/1/norvkav/settings/";
const char* const kOwnUri = "/redfish/v1/systems/1/norvkav/";
const char* const kQueueUri = "/redfish/v1/updateService/updatetaskqueue/";
const char* const kExpanded = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand";

Json::Value json(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

class RecordsViewTest : public resttest::RestTest
{
protected:
    void TearDown() override
    {
        m_view.reset();
        RestTest::TearDown();
    }

    // Replaces the agent's records (kavtest::agentSection).
    void seed(const QByteArray& partial) { service().reseedAgent(kavtest::toEmulatorJson(kavtest::agentSection(partial))); }
    void seedItems(const std::vector<std::string>& states)
    {
        for (const std::string& state : states)
            service().addTaskQueueItem(json(R"({"State": ")" + state + R"(", "UpdatableBy": ["Bmc"]})"));
    }

    CRISInterface& view(bool offlineFeatures = false)
    {
        if (!m_view)
            m_view = std::make_unique<CRISInterface>(adapter(), offlineFeatures);
        return *m_view;
    }

    // The requests since the last mark, as "METHOD uri" (the session POSTs
    // left out).
    void mark() { m_mark = service().log().size(); }
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        const auto log = const_cast<RecordsViewTest*>(this)->service().log();
        for (size_t i = m_mark; i < log.size(); ++i)
            if (log[i].uri.find("/SessionService/") == std::string::npos)
                out.push_back(log[i].method + " " + log[i].uri);
        return out;
    }
    Json::Value lastBody() const
    {
        const auto log = const_cast<RecordsViewTest*>(this)->service().log();
        return log.empty() ? Json::Value() : json(log.back().body);
    }
    std::string message(const std::function<void()>& read)
    {
        try {
            read();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }

    std::unique_ptr<CRISInterface> m_view;
    size_t m_mark = 0;
};

TEST_F(RecordsViewTest, ReadsOnceWritesOneMemberOnlyOnChange)
{
    seed(R"({"settings": {"RequestStatus": "Idle", "Count": 4}, "norvkav": {"LastOperationTime": "x"},
             "systeminventory": {"Components": []}, "qxtasksettings": {"TaskSettings": [], "Name": "qx"}})");
    CRISInterface& v = view();
    mark();
    EXPECT_EQ(v.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    EXPECT_EQ(requests(), std::vector<std::string>{std::string("GET ") + kSettingsUri});

    // A loaded record answers from the cache; an equal value writes nothing.
    mark();
    EXPECT_EQ(v.getInteger(QStringLiteral("Settings"), QStringLiteral("Count")), 4);
    EXPECT_EQ(v.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Idle")),
              RC_NoError);
    EXPECT_EQ(v.setInteger(QStringLiteral("Settings"), QStringLiteral("Count"), 4), RC_NoError);
    EXPECT_TRUE(requests().empty());

    // A change: one PATCH holding that member only.
    EXPECT_EQ(v.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Staged")),
              RC_NoError);
    EXPECT_EQ(requests(), std::vector<std::string>{std::string("PATCH ") + kSettingsUri});
    EXPECT_EQ(lastBody(), json(R"({"RequestStatus": "Staged"})"));
    EXPECT_EQ(kavtest::record(service(), QStringLiteral("settings")).value(QStringLiteral("RequestStatus")),
              QStringLiteral("Staged"));

    // The inventory and the manager's task settings go whole.
    mark();
    EXPECT_EQ(v.setString(QStringLiteral("SystemInventory"), QStringLiteral("Note"), QStringLiteral("n")), RC_NoError);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /redfish/v1/systems/1/norvkav/systeminventory/",
                                                    "PUT /redfish/v1/systems/1/norvkav/systeminventory/"}));
    EXPECT_TRUE(lastBody().isMember("Components"));
    EXPECT_EQ(lastBody()["Note"].asString(), "n");
    mark();
    EXPECT_EQ(v.setString(QStringLiteral("qxtasksettings"), QStringLiteral("Name"), QStringLiteral("q2")), RC_NoError);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1], "PATCH /redfish/v1/systems/1/norvserversettings/tasksettings/");
    EXPECT_TRUE(lastBody().isMember("TaskSettings"));

    // The task queue is read on every request.
    mark();
    v.getInteger(QStringLiteral("updatetaskqueue"), QStringLiteral("Members@odata.count"));
    v.getInteger(QStringLiteral("updatetaskqueue"), QStringLiteral("Members@odata.count"));
    EXPECT_EQ(requests(), (std::vector<std::string>{std::string("GET ") + kQueueUri, std::string("GET ") + kQueueUri}));

    // The requestor re-read loads nothing once the own record is there; the
    // operation time goes as one member.
    v.getString(QStringLiteral("NORVKAV"), QStringLiteral("LastOperationTime"));
    mark();
    v.syncFromRIS(false, false, false, true);
    EXPECT_EQ(requests(), std::vector<std::string>{std::string("PATCH ") + kOwnUri});
    EXPECT_EQ(lastBody().getMemberNames(), std::vector<std::string>{"LastOperationTime"});
}

TEST_F(RecordsViewTest, FirstUseCreatesWhatTheControllerLacks)
{
    // Registered, nothing written: the own and Settings records get their
    // initial content, the inventory is written as constructed.
    service().reseedAgent(json(R"({"registered": true})"));
    CRISInterface& v = view();
    mark();
    EXPECT_FALSE(v.getString(QStringLiteral("NORVKAV"), QStringLiteral("Mode")).isEmpty());
    EXPECT_FALSE(v.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")).isEmpty());
    CHIntent inventory;
    EXPECT_EQ(v.getNorvToolsSystemInventoryNS(inventory), RC_NoError);
    const std::vector<std::string> sent = requests();
    EXPECT_NE(std::find(sent.begin(), sent.end(), std::string("PUT ") + kOwnUri), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), std::string("PUT ") + kSettingsUri), sent.end());
    const Json::Value stored = service().agentRecord("systeminventory");
    EXPECT_TRUE(stored.isMember("@odata.id"));
    EXPECT_TRUE(stored.isMember("@odata.context"));
    EXPECT_TRUE(inventory.hasMember(QStringLiteral("@odata.id")));
}

TEST_F(RecordsViewTest, FailedWriteIsSentAgain)
{
    seed(R"({"settings": {"RequestStatus": "Idle"}})");
    CRISInterface& v = view();
    v.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    script(500, kSettingsUri, -1, "PATCH");
    EXPECT_NE(v.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Staging")),
              RC_NoError);
    // The cache keeps what the controller holds.
    EXPECT_EQ(v.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    service().clearFaults();
    mark();
    EXPECT_EQ(v.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Staging")),
              RC_NoError);
    EXPECT_EQ(requests(), std::vector<std::string>{std::string("PATCH ") + kSettingsUri});
    EXPECT_EQ(kavtest::record(service(), QStringLiteral("settings")).value(QStringLiteral("RequestStatus")),
              QStringLiteral("Staging"));
    // A member the record lacked and whose write failed is gone again.
    script(500, kSettingsUri, -1, "PATCH");
    EXPECT_NE(v.setBool(QStringLiteral("Settings"), QStringLiteral("Fresh"), true), RC_NoError);
    EXPECT_FALSE(v.hasMember(QStringLiteral("Settings"), QStringLiteral("Fresh")));
}

TEST_F(RecordsViewTest, AbsentMemberDiffersFromEveryValue)
{
    seed(R"({"settings": {}})");
    CRISInterface& v = view();
    const QString s = QStringLiteral("Settings");
    v.getString(s, QStringLiteral("RequestStatus"));
    struct Case
    {
        const char* member;
        std::function<RetCode()> set;
        std::function<void()> read;
    } cases[] = {
        {"NewFlag", [&] { return v.setBool(s, QStringLiteral("NewFlag"), false); },
         [&] { EXPECT_FALSE(v.getBool(s, QStringLiteral("NewFlag"))); }},
        {"NewText", [&] { return v.setString(s, QStringLiteral("NewText"), QString()); },
         [&] { EXPECT_EQ(v.getString(s, QStringLiteral("NewText")), QString()); }},
        {"NewNumber", [&] { return v.setInteger(s, QStringLiteral("NewNumber"), -3276890); },
         [&] { EXPECT_EQ(v.getInteger(s, QStringLiteral("NewNumber")), -3276890); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        mark();
        EXPECT_EQ(c.set(), RC_NoError);
        EXPECT_EQ(requests(), std::vector<std::string>{std::string("PATCH ") + kSettingsUri});
        EXPECT_TRUE(lastBody().isMember(c.member));
        EXPECT_NO_THROW(c.read());
        mark();
        EXPECT_EQ(c.set(), RC_NoError);
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(RecordsViewTest, TypedReadsThrowTheirTexts)
{
    seed(R"({"settings": {"Text": "t", "Flag": true, "Big": 4294967301}})");
    CRISInterface& v = view();
    const QString s = QStringLiteral("Settings");
    struct Case
    {
        const char* name;
        std::function<void()> read;
        const char* text;
    } cases[] = {
        {"absent member", [&] { v.getString(s, QStringLiteral("Nope")); },
         "Type mismatch when reading field Nope from Kelo"},
        {"text read as integer", [&] { v.getInteger(s, QStringLiteral("Text")); },
         "Type mismatch when reading field Text from Kelo"},
        {"bool read as text", [&] { v.getString(s, QStringLiteral("Flag")); },
         "Type mismatch when reading field Flag from Kelo"},
        {"empty name", [&] { v.getBool(s, QString()); }, "Field  is missing while reading from Kelo"},
        {"deploy results", [&] { v.getBool(QStringLiteral("DeployResults"), QStringLiteral("Flag")); },
         "Type mismatch when reading field Flag from Kelo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message(c.read), c.text);
    }
    EXPECT_EQ(v.getInteger(s, QStringLiteral("Big")), 5); // 2^32 + 5
    EXPECT_TRUE(v.getBool(s, QStringLiteral("Flag")));
    // Reads hand out copies: changing one leaves the cache alone.
    CNorvToolsSettingsNS copy = v.getNorvToolsSettingsNS();
    copy.amm(QStringLiteral("Text"), QStringLiteral("changed"));
    HSharedPtr options = v.getHIntent(s, QStringLiteral("RebootOptions"));
    ASSERT_TRUE(options);
    options->amm(QStringLiteral("Action"), QStringLiteral("Never"));
    EXPECT_EQ(v.getString(s, QStringLiteral("Text")), QStringLiteral("t"));
    bool ok = false;
    EXPECT_EQ(v.getHIntent(s, QStringLiteral("RebootOptions"))->gs(QStringLiteral("Action"), ok),
              QStringLiteral("IfNeeded"));
    // A copy of the view holds copies of the records.
    CRISInterface other(v);
    EXPECT_EQ(other.setString(s, QStringLiteral("Text"), QStringLiteral("u")), RC_NoError);
    EXPECT_EQ(v.getString(s, QStringLiteral("Text")), QStringLiteral("t"));
    EXPECT_EQ(other.getString(s, QStringLiteral("Text")), QStringLiteral("u"));
}

TEST_F(RecordsViewTest, UnreadableRecords)
{
    seed(R"({"settings": {}, "serversettings": {"BaselineUri": "None"}})");
    CRISInterface& v = view();
    // The server settings: one failed read, then the record as it left it.
    script(500, "/redfish/v1/systems/1/norvserversettings/firmwaredriverbaselinesettings/", -1, "GET");
    EXPECT_EQ(v.getString(QStringLiteral("NorvServerSettings"), QStringLiteral("BaselineUri")), QString());
    mark();
    EXPECT_EQ(message([&] { v.getString(QStringLiteral("NorvServerSettings"), QStringLiteral("BaselineUri")); }),
              "Type mismatch when reading field BaselineUri from Kelo");
    EXPECT_TRUE(requests().empty());
    service().clearFaults();
    // An agent record that cannot be read throws the controller diagnosis,
    // and is read again by the next access.
    script(500, kSettingsUri, -1, "GET");
    EXPECT_THROW(v.getBool(QStringLiteral("Settings"), QStringLiteral("RebootAllowed")), std::runtime_error);
    service().clearFaults();
    EXPECT_FALSE(v.getBool(QStringLiteral("Settings"), QStringLiteral("RebootAllowed")));
}

TEST_F(RecordsViewTest, OfflineFeaturesReadTheTaskSettingsOnFullReRead)
{
    seed(R"({"settings": {}, "norvkav": {}})");
    EXPECT_EQ(view(true).syncFromRIS(true, false, false, false), static_cast<RetCode>(19));
}

// --- update mode ---

struct ModeCase
{
    const char* name;
    const char* records;          // agent section partial
    std::vector<std::string> items; // queue item states, in order
    int mode;
    bool expandedRead;
};

class UpdateModeTest : public RecordsViewTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(UpdateModeTest, ByTheQueueAndTheRoad)
{
    const ModeCase& c = GetParam();
    seed(c.records);
    seedItems(c.items);
    CRISInterface& v = view();
    v.syncFromRIS(true, true, true, false);
    mark();
    EXPECT_EQ(v.checkUpdateMode(), c.mode);
    EXPECT_EQ(v.getUpdateMode(), c.mode);
    EXPECT_EQ(v.isTolvaneMode(), c.mode >= 83 && c.mode <= 86);
    EXPECT_EQ(v.isKeloTaskQueueNonEmpty(), !c.items.empty());
    int expanded = 0;
    for (const std::string& r : requests())
        expanded += r.find("?$expand=.") != std::string::npos;
    EXPECT_EQ(expanded, c.expandedRead ? 1 : 0);
    EXPECT_TRUE(log->has(QStringLiteral("This system generation is Ryn10 or Higher.")));
    EXPECT_TRUE(log->has(QStringLiteral("Kelo Task Queue contains %1 number of entries.").arg(c.items.size())));
}

const char* const kOn = R"({"settings": {"EnableKeloQueuedUpdates": true, "MessageID": ""}})";
const char* const kOnCompleted =
    R"({"settings": {"EnableKeloQueuedUpdates": true, "MessageID": "keloqueuedupdatecompleted"}})";
const char* const kOff = R"({"settings": {"EnableKeloQueuedUpdates": false}})";
// The manager holds an installation: its switch and state decide.
const char* const kManagerPendingReboot =
    R"({"settings": {"EnableKeloQueuedUpdates": false, "MessageID": "KeloQueuedUpdateCompleted"},
        "serversettings": {"EnableKeloQueuedUpdates": true, "BaselineUri": "None",
                           "InstallState": {"State": "InstalledPendingReboot"}}})";
const char* const kManagerUninitialized =
    R"({"settings": {"EnableKeloQueuedUpdates": true, "MessageID": ""},
        "serversettings": {"EnableKeloQueuedUpdates": false, "BaselineUri": "None",
                           "InstallState": {"State": "Uninitialized"}}})";

INSTANTIATE_TEST_SUITE_P(
    Modes, UpdateModeTest,
    ::testing::Values(ModeCase{"SwitchOffWithPendingItems", kOff, {"Pending", "Pending"}, 82, true},
                      ModeCase{"EmptyQueue", kOn, {}, 81, false},
                      ModeCase{"FirstOpenItemInProgress", kOn, {"Complete", "InProgress", "Pending"}, 85, true},
                      ModeCase{"LowerCasePending", kOn, {"Complete", "pending"}, 83, true},
                      ModeCase{"DoneNotRecorded", kOn, {"Complete", "Expired"}, 84, true},
                      ModeCase{"DoneAndRecorded", kOnCompleted, {"Complete", "Expired"}, 86, true},
                      ModeCase{"ManagerInstalledPendingReboot", kManagerPendingReboot, {"Complete"}, 84, true},
                      ModeCase{"ManagerWithPendingItem", kManagerPendingReboot, {"Complete", "Pending"}, 83, true},
                      ModeCase{"ManagerUninitializedTakesTheAgentRoad", kManagerUninitialized, {"Pending"}, 83,
                               true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(RecordsViewTest, UpdateModeOfOlderControllersAndOfAnUnreadableQueue)
{
    seed(kOff);
    seedItems({"Pending"});
    {
        CRISAdapter older(QString(), false, false);
        CRISInterface v(older, false);
        mark();
        EXPECT_EQ(v.checkUpdateMode(), 82);
        EXPECT_TRUE(requests().empty());
        EXPECT_FALSE(log->has(QStringLiteral("This system generation is Ryn10 or Higher.")));
    }
    // An expanded read that gives no record: 1, whatever the switch says.
    scriptReply(200, "<p>{down}</p>", kExpanded);
    EXPECT_EQ(view().checkUpdateMode(), 1);
    EXPECT_EQ(view().getUpdateMode(), 1);
    EXPECT_FALSE(log->has(QStringLiteral("Kelo queued update flag is : 0.")));
    service().clearFaults();

    // The collection itself unreadable, its expanded form still answering:
    // 1 as well, not an empty queue, and no count is logged.
    keloemu::RedfishFault collection;
    collection.status = 404;
    collection.method = "GET";
    collection.pathPrefix = kQueueUri;
    collection.exact = true;
    collection.count = -1;
    service().addFault(collection);
    CRISInterface v(adapter(), false);
    log->clear();
    EXPECT_EQ(v.checkUpdateMode(), 1);
    EXPECT_TRUE(v.isKeloTaskQueueUnreadable());
    EXPECT_FALSE(v.isKeloTaskQueueNonEmpty());
    EXPECT_FALSE(log->has(QStringLiteral("Kelo Task Queue contains 0 number of entries.")));
    // Readable again: the switch decides once more.
    service().clearFaults();
    EXPECT_EQ(v.checkUpdateMode(), 82);
    EXPECT_FALSE(v.isKeloTaskQueueUnreadable());
    EXPECT_TRUE(v.isKeloTaskQueueNonEmpty());
}

TEST_F(RecordsViewTest, ClearNonQueuedModeWritesWhatDiffers)
{
    seed(R"({"settings": {"RequestStatus": "Idle", "MessageID": "", "UriBaseline": "None", "UriBaselineVersion": "",
                          "AdditionalMessageIDs": [{"MessageID": "KAV.2.4.0.Success"}]}})");
    CRISInterface& v = view();
    v.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    mark();
    EXPECT_EQ(v.clearNonTolvaneMode(), RC_NoError);
    EXPECT_EQ(requests(), std::vector<std::string>{std::string("PATCH ") + kSettingsUri});
    EXPECT_EQ(lastBody(), json(R"({"AdditionalMessageIDs": []})"));

    seed(R"({"settings": {"RequestStatus": "Staged", "MessageID": "KAV.2.4.0.Success",
                          "UriBaseline": "http://depot/b.iso", "UriBaselineVersion": "1.0"}})");
    v.syncFromRIS(true, false, false, false);
    mark();
    EXPECT_EQ(v.clearNonTolvaneMode(), RC_NoError);
    EXPECT_EQ(requests().size(), 5u);
    const QJsonObject settings = kavtest::record(service(), QStringLiteral("settings"));
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    EXPECT_EQ(settings.value(QStringLiteral("MessageID")), QString());
    EXPECT_EQ(settings.value(QStringLiteral("UriBaseline")), QStringLiteral("None"));
    EXPECT_EQ(settings.value(QStringLiteral("UriBaselineVersion")), QString());
}

} // namespace
