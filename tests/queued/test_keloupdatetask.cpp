// The reader of single update-task-queue items against the emulated
// controller: an item and its repository entry into the internal records,
// the entry's retries, the write-back and the component download.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <json/reader.h>

#include <string>

#include "emu_commands.h"
#include "keloupdatetask.h"
#include "rest_fixture.h"
#include "sysroot.h"

namespace {

const RetCode kNotFound = static_cast<RetCode>(71); // HTTP 404

Json::Value json(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

class KeloUpdateTaskTest : public resttest::RestTest
{
protected:
    // The GETs the controller was asked for at the path (query included).
    int gets(const std::string& uri) const
    {
        int n = 0;
        for (const keloemu::RedfishLogEntry& e : const_cast<KeloUpdateTaskTest*>(this)->service().log())
            n += e.method == "GET" && keloemu::RedfishService::normalizePath(e.uri)
                                          == keloemu::RedfishService::normalizePath(uri);
        return n;
    }
    QStringList strings(const HSharedPtr& record, const char* member)
    {
        bool ok = false;
        const QStringList list = record->gsl(QLatin1String(member), ok);
        EXPECT_TRUE(ok) << member;
        return list;
    }
    QString text(const HSharedPtr& record, const char* member)
    {
        bool ok = false;
        const QString value = record->gs(QLatin1String(member), ok);
        EXPECT_TRUE(ok) << member;
        return value;
    }
    qlonglong number(const HSharedPtr& record, const char* member)
    {
        bool ok = false;
        const qlonglong value = record->gll(QLatin1String(member), ok);
        EXPECT_TRUE(ok) << member;
        return value;
    }
};

TEST_F(KeloUpdateTaskTest, ItemAndEntryBecomeTheInternalRecords)
{
    const std::string entry = service().addRepositoryEntry(json(R"({
        "Name": "Demo firmware", "Filename": "fw.bin", "Version": "1.2", "Locked": false,
        "ComponentType": "Firmware", "ComponentUri": "/repo/fw.bin", "Activates": "afterreboot",
        "UpdatableBy": ["bmc", "RuntimeAgent", "Uefi"], "Criticality": "CRITICAL", "SizeBytes": 4294967303,
        "DeviceClass": "a3f0c9e2-0000-4000-8000-000000000001", "Targets": "t-1",
        "Configuration": {"Mode": "full"}})"));
    Json::Value item = json(R"({
        "Name": "Apply fw", "Filename": "fw.bin", "State": "pending", "UpdatableBy": "RuntimeAgent",
        "Command": "ApplyUpdate", "Created": "2026-12-01T10:00:00Z", "StartAfter": "2026-12-01T11:00:00Z",
        "Expire": "2026-12-02T11:00:00Z", "ResultLog": "!KAV!", "Result": {"MessageId": "Update.1.0.Success"},
        "CurrentTime": "2026-12-01T10:30:00Z", "WaitTimeInSeconds": 120})");
    item["Component"] = entry;
    const QString uri = QString::fromStdString(service().addTaskQueueItem(item));

    CKELOUpdateTask reader(&adapter());
    HSharedPtr record;
    ASSERT_EQ(reader.getUpdateTaskQueueItem(uri, record), RC_NoError);
    ASSERT_TRUE(record);
    EXPECT_EQ(text(record, "id"), QStringLiteral("T") + uri);
    EXPECT_EQ(text(record, "uri"), uri);
    EXPECT_EQ(text(record, "name"), QStringLiteral("Apply fw"));
    EXPECT_EQ(text(record, "Filename"), QStringLiteral("fw.bin"));
    EXPECT_EQ(number(record, "state"), TaskStatePending);
    // The item's list keeps the controller's words.
    EXPECT_EQ(strings(record, "updatableby"), QStringList{QStringLiteral("RuntimeAgent")});
    EXPECT_EQ(text(record, "command"), QStringLiteral("ApplyUpdate"));
    EXPECT_EQ(text(record, "date"), QStringLiteral("2026-12-01T10:00:00Z"));
    EXPECT_EQ(text(record, "scheduledatetime"), QStringLiteral("2026-12-01T11:00:00Z"));
    EXPECT_EQ(text(record, "StartAfter"), QStringLiteral("2026-12-01T11:00:00Z"));
    EXPECT_EQ(text(record, "Expire"), QStringLiteral("2026-12-02T11:00:00Z"));
    EXPECT_EQ(text(record, "CurrentTime"), QStringLiteral("2026-12-01T10:30:00Z"));
    EXPECT_EQ(text(record, "resultlog"), QStringLiteral("!KAV!"));
    EXPECT_EQ(number(record, "waittimeseconds"), 120);
    bool ok = false;
    const HSharedPtr result = record->gh(QStringLiteral("result"), ok);
    ASSERT_TRUE(result);
    EXPECT_EQ(text(result, "MessageId"), QStringLiteral("Update.1.0.Success"));

    const HSharedPtr component = record->gh(QStringLiteral("component"), ok);
    ASSERT_TRUE(component);
    EXPECT_EQ(text(component, "id"), QStringLiteral("C") + QString::fromStdString(entry));
    EXPECT_EQ(text(component, "name"), QStringLiteral("Demo firmware"));
    EXPECT_EQ(text(component, "filename"), QStringLiteral("fw.bin"));
    EXPECT_EQ(text(component, "version"), QStringLiteral("1.2"));
    EXPECT_EQ(component->type(QStringLiteral("locked")), static_cast<int>(QVariant::Bool));
    EXPECT_FALSE(component->gb(QStringLiteral("locked"), ok));
    EXPECT_EQ(text(component, "componenttype"), QStringLiteral("Firmware"));
    EXPECT_EQ(text(component, "componenturi"), QStringLiteral("/repo/fw.bin"));
    EXPECT_EQ(number(component, "activates"), ActivatesAfterReboot);
    EXPECT_EQ(strings(component, "updatableby"),
              (QStringList{QStringLiteral("KELO"), QStringLiteral("DAK/KAV"), QStringLiteral("Uefi")}));
    EXPECT_EQ(number(component, "citicality"), CriticalityCritical);
    EXPECT_EQ(number(component, "sizebytes"), 7); // 2^32 + 7, narrowed to 32 bits
    EXPECT_EQ(text(component, "deviceguid"), QStringLiteral("a3f0c9e2-0000-4000-8000-000000000001"));
    EXPECT_EQ(strings(component, "targetguids"), QStringList{QStringLiteral("t-1")});
    EXPECT_EQ(text(component, "executionparameters"), QString());
    EXPECT_EQ(text(component, "configuration"), QStringLiteral("eyJNb2RlIjoiZnVsbCJ9"));
    EXPECT_EQ(gets(uri.toStdString()), 1);
    EXPECT_EQ(gets(entry), 1);
}

TEST_F(KeloUpdateTaskTest, AbsentAndEmptySourcesLeaveMembersOut)
{
    // No "Component": one GET and no child; an empty State and a word outside
    // the five leave "state" out or 0; a single-string "UpdatableBy" on the
    // entry is mapped as a one-element list; "Locked" absent stays absent.
    const std::string entry = service().addRepositoryEntry(json(R"({"Filename": "x.bin", "UpdatableBy": "Bmc",
                                                                     "ExecutionParameters": "-s"})"));
    const QString bare = QString::fromStdString(service().addTaskQueueItem(json(R"({"State": "", "Name": ""})")));
    Json::Value cancelled = json(R"({"State": "Canceled", "UpdatableBy": []})");
    cancelled["Component"] = entry;
    const QString other = QString::fromStdString(service().addTaskQueueItem(cancelled));

    CKELOUpdateTask reader(&adapter());
    HSharedPtr record;
    ASSERT_EQ(reader.getUpdateTaskQueueItem(bare, record), RC_NoError);
    for (const char* member : {"state", "name", "updatableby", "component", "result", "waittimeseconds"})
        EXPECT_FALSE(record->hasMember(QLatin1String(member))) << member;
    EXPECT_TRUE(record->hasMember(QStringLiteral("uri")));
    EXPECT_EQ(service().log().size(), 1u);

    ASSERT_EQ(reader.getUpdateTaskQueueItem(other, record), RC_NoError);
    EXPECT_EQ(number(record, "state"), TaskStateUnknown);
    EXPECT_FALSE(record->hasMember(QStringLiteral("updatableby")));
    bool ok = false;
    const HSharedPtr component = record->gh(QStringLiteral("component"), ok);
    ASSERT_TRUE(component);
    EXPECT_EQ(strings(component, "updatableby"), QStringList{QStringLiteral("KELO")});
    EXPECT_EQ(text(component, "executionparameters"), QStringLiteral("-s"));
    for (const char* member : {"locked", "sizebytes", "activates", "citicality", "targetguids", "configuration"})
        EXPECT_FALSE(component->hasMember(QLatin1String(member))) << member;
}

TEST_F(KeloUpdateTaskTest, UnreadableEntryIsTriedFiveTimesAndUnreadableItemLeavesTheRecordEmpty)
{
    Json::Value item = json(R"({"State": "Pending", "Name": "lost",
                                "Component": "/redfish/v1/UpdateService/ComponentRepository/gone/"})");
    const QString uri = QString::fromStdString(service().addTaskQueueItem(item));
    CKELOUpdateTask reader(&adapter());
    HSharedPtr record;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(reader.getUpdateTaskQueueItem(uri, record), kNotFound);
    // Five waits of 5000 ms, at the suite's time scale of 0.01.
    EXPECT_GE(clock.elapsed(), 250);
    ASSERT_TRUE(record);
    EXPECT_EQ(text(record, "name"), QStringLiteral("lost"));
    EXPECT_FALSE(record->hasMember(QStringLiteral("component")));
    // The logger wraps long lines.
    const QString lines = log->text().remove(QLatin1Char('\n'));
    EXPECT_EQ(lines.count(QStringLiteral("Component URI [/redfish/v1/UpdateService/ComponentRepository/gone/]")), 5);
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(lines.count(QStringLiteral("retry count %1, total waited time=%2").arg(n).arg(n * 5)), 1) << n;
    // Five entry reads, each tried three times by the transport.
    EXPECT_EQ(gets("/redfish/v1/UpdateService/ComponentRepository/gone/"), 15);

    // An item that cannot be read: an empty record and the GET's code.
    record->amm(QStringLiteral("stale"), true);
    EXPECT_EQ(reader.getUpdateTaskQueueItem(QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/none/"), record),
              kNotFound);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->getMemberList().isEmpty());
}

TEST_F(KeloUpdateTaskTest, WriteBackAndDownload)
{
    const std::string uri = service().addTaskQueueItem(json(R"({"State": "Pending", "Name": "fw"})"));
    CKELOUpdateTask reader(&adapter());
    HSharedPtr payload(new CHIntent());
    payload->amm(QStringLiteral("State"), QStringLiteral("InProgress"));
    payload->amm(QStringLiteral("ResultLog"), QStringLiteral("!KAV!"));
    HSharedPtr result(new CHIntent());
    result->amm(QStringLiteral("MessageId"), QStringLiteral("UpdateFailed"));
    payload->amm(QStringLiteral("Result"), result, false);
    EXPECT_EQ(reader.updateUpdateTaskQUeueItem(QString::fromStdString(uri), payload), RC_NoError);
    const Json::Value stored = service().resource(uri);
    EXPECT_EQ(stored["State"].asString(), "InProgress");
    EXPECT_EQ(stored["ResultLog"].asString(), "!KAV!");
    EXPECT_EQ(stored["Result"]["MessageId"].asString(), "UpdateFailed");
    EXPECT_EQ(stored["Name"].asString(), "fw");
    const Json::Value body = json(service().log().back().body);
    EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"Result", "ResultLog", "State"}));
    EXPECT_EQ(reader.updateUpdateTaskQUeueItem(QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/none/"),
                                               payload),
              kNotFound);

    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
    const QString target = CSysRoot::path(QStringLiteral("/var/tmp/kav/stagingdirectory/fw.bin"));
    keloemu::repository(*emu).addFile("fw.bin", std::vector<uint8_t>(3000, 'f'));
    const size_t before = service().log().size();
    EXPECT_EQ(reader.downloadComponent(QString(), target), RC_Failure);
    EXPECT_EQ(reader.downloadComponent(QStringLiteral("fw.bin"), QString()), RC_Failure);
    EXPECT_TRUE(keloemu::repository(*emu).requests().empty());
    EXPECT_EQ(service().log().size(), before);
    EXPECT_EQ(reader.downloadComponent(QStringLiteral("fw.bin"), target), RC_NoError);
    EXPECT_EQ(kavtest::readFile(target), QByteArray(3000, 'f'));
}

TEST(KeloUpdateTaskWords, ConversionsBothWays)
{
    struct Case
    {
        const char* word;
        int state, activates, criticality;
    } cases[] = {
        {"Pending", TaskStatePending, 0, 0},
        {"PENDING", TaskStatePending, 0, 0},
        {"inprogress", TaskStateInProgress, 0, 0},
        {"Exception", TaskStateException, 0, 0},
        {"Canceled", 0, 0, 0},
        {"Unknown", 0, 0, 0},
        {"", 0, 0, 0},
        {"immediately", 0, ActivatesImmediately, 0},
        {"AfterHardPowerCycle", 0, ActivatesAfterHardPowerCycle, 0},
        {"After Reboot", 0, 0, 0},
        {"recommended", 0, 0, CriticalityRecommended},
        {"Critical ", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const QString word = QLatin1String(c.word);
        EXPECT_EQ(CKELOUpdateTask::getaTaskStateFromString(word), c.state);
        EXPECT_EQ(CKELOUpdateTask::geteActivateFromString(word), c.activates);
        EXPECT_EQ(CKELOUpdateTask::getCriticalityFromString(word), c.criticality);
    }
    EXPECT_EQ(CKELOUpdateTask::getStringFromTaskState(TaskStateInProgress), QStringLiteral("InProgress"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromTaskState(static_cast<eTaskState>(6)), QStringLiteral("Unknown"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromTaskState(static_cast<eTaskState>(-1)), QStringLiteral("Unknown"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromeActivates(ActivatesUnknown), QStringLiteral("unknown"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromeActivates(ActivatesAfterDeviceReset), QStringLiteral("AfterDeviceReset"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromeCriticality(static_cast<eCriticality>(4)), QStringLiteral("unknown"));
    EXPECT_EQ(CKELOUpdateTask::getStringFromeCriticality(CriticalityOptional), QStringLiteral("Optional"));

    // A reader without an adapter contacts nothing.
    CKELOUpdateTask detached;
    HSharedPtr record;
    EXPECT_EQ(detached.getUpdateTaskQueueItem(QStringLiteral("/x"), record), RC_Failure);
    ASSERT_TRUE(record);
    EXPECT_EQ(detached.downloadComponent(QStringLiteral("a"), QStringLiteral("/b")), RC_Failure);
    EXPECT_EQ(detached.deleteUpdateTaskQueue(), RC_Failure);
}

} // namespace
