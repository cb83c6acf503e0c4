// The checks of the agent's records and of the manager's records: each rule
// at its bounds, letter case, masked URLs, and the words the manager writes.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "constants.h"
#include "emulatedcontroller.h"
#include "global.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "qxtasksettingsns.h"
#include "risadapter.h"
#include "risinterface.h"
#include "tasksettingsns.h"
#include "testsupport.h"

namespace {

class ValidationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(CGlobal::setTempDir(QString())); }

    // A record of the class from the least valid one of its kind with the
    // given members laid over it (kavtest::agentSection).
    template <typename Record>
    Record make(const char* name, const QByteArray& partial)
    {
        const QByteArray section = kavtest::agentSection("{\"" + QByteArray(name) + "\": " + partial + "}");
        const QByteArray record = QJsonDocument(QJsonDocument::fromJson(section)["records"][name].toObject())
                                      .toJson(QJsonDocument::Compact);
        Record out;
        HSharedPtr parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(record));
        EXPECT_TRUE(parsed);
        if (parsed)
            static_cast<CHIntent&>(out) = *parsed;
        return out;
    }

    kavtest::TempRoot root;
    kavtest::LogCapture log {root.path(QStringLiteral("/capture.log"))};
};

TEST_F(ValidationTest, OwnRecordRulesAtTheirBounds)
{
    const struct
    {
        const char* members;
        bool valid;
        const char* logged;
    } cases[] = {
        {"{}", true, ""},
        {R"({"PollingIntervalInMinutes": 1})", false, "PollingIntervalInMinutes value 1 is invalid"},
        {R"({"PollingIntervalInMinutes": 2})", true, ""},
        {R"({"PollingIntervalInMinutes": 1440})", true, ""},
        {R"({"PollingIntervalInMinutes": 1441})", false, "PollingIntervalInMinutes value 1441 is invalid"},
        {R"({"StagingDirectory": ""})", false, "Staging directory value  is invalid"},
        {R"({"Mode": "AUTODEPLOYREBOOT", "OperationRequestor": "os administrator"})", true, ""},
        {R"({"Mode": "autopilot"})", false, "Mode value autopilot is invalid"},
        {R"({"OperationRequestor": "Cyndra"})", false, "OperationRequestor value Cyndra is invalid"},
        {R"({"OperationRequestor": "kelo vorlane pack"})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        log.clear();
        EXPECT_EQ(make<CNorvToolsNS>("norvkav", c.members).isValid(), c.valid);
        if (*c.logged) {
            EXPECT_TRUE(log.has(QLatin1String(c.logged))) << log.text().toStdString();
        }
    }

    log.clear();
    CNorvToolsNS empty;
    EXPECT_FALSE(empty.isValid());
    for (const char* line : {"Unable to find polling interval in kav settings namespace",
                             "Unable to find Staging directory in kav settings namespace",
                             "Unable to find mode in kav namespace",
                             "Unable to find OperationRequestor in norvkav namespace"})
        EXPECT_TRUE(log.has(QLatin1String(line))) << line;
}

TEST_F(ValidationTest, SettingsRulesAtTheirBoundsWithUrlsMasked)
{
    const QByteArray longMessage(256, 'm');
    const struct
    {
        QByteArray members;
        bool valid;
        const char* logged;
    } cases[] = {
        {R"({"UriBaseline": "NONE", "AdditionalBaseline": "none"})", true, ""},
        {R"({"UriBaseline": "HTTPS://host/b.ISO"})", true, ""},
        {R"({"UriBaseline": "ftp://host/b.iso"})", false, "Baseline uri value ftp://host/b.iso is invalid"},
        {R"({"UriBaseline": "http://user:secret@host/b.img"})", false,
         "Baseline uri value http://<********>host/b.img is invalid"},
        {R"({"AdditionalBaseline": ""})", false, "Additional Baseline uri value  is invalid"},
        {R"({"RebootOptions": {"DelaySeconds": 59}})", false, "Reboot delay value 59 is invalid"},
        {R"({"RebootOptions": {"DelaySeconds": 60}})", true, ""},
        {R"({"RebootOptions": {"DelaySeconds": 3600}})", true, ""},
        {R"({"RebootOptions": {"DelaySeconds": 3601}})", false, "Reboot delay value 3601 is invalid"},
        {R"({"RebootOptions": {"Action": "yes"}})", true, ""},
        {R"({"RebootOptions": {"Action": "Sometimes"}})", false, "Reboot action value Sometimes is invalid"},
        {R"({"RebootOptions": {"RebootMessage": ")" + longMessage + R"("}})", true, ""},
        {R"({"RebootOptions": {"RebootMessage": ")" + longMessage + R"(m"}})", false, "Reboot message value m"},
        {R"({"OperationMode": "Sideways"})", false, "Operation Mode value Sideways is invalid"},
        {R"({"RequestStatus": "activatefailed"})", true, ""},
        // The manager's install-state words, which the queued modes copy in.
        {R"({"RequestStatus": "ActivationFailed"})", true, ""},
        {R"({"RequestStatus": "NotFound"})", true, ""},
        {R"({"RequestStatus": "Waiting"})", false, "Request Status value Waiting is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members.toStdString());
        log.clear();
        EXPECT_EQ(make<CNorvToolsSettingsNS>("settings", c.members).isValid(), c.valid);
        if (*c.logged) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
        }
        EXPECT_FALSE(log.text().contains(QStringLiteral("secret")));
    }

    // Without reboot options only their absence is reported.
    log.clear();
    CNorvToolsSettingsNS settings = make<CNorvToolsSettingsNS>("settings", "{}");
    settings.removeMember(QStringLiteral("RebootOptions"));
    EXPECT_FALSE(settings.isValid());
    EXPECT_TRUE(log.has(QStringLiteral("Unable to find reboot options in kav settings namespace")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("reboot delay")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("reboot allowed")));

    CTaskSettingsNS taskSettings;
    EXPECT_TRUE(taskSettings.isValid());
}

TEST_F(ValidationTest, ManagerTaskSettings)
{
    auto task = [](const char* type, const char* program, const char* state) {
        QByteArray baseline = R"({"Type": ")" + QByteArray(type) + "\"";
        if (program)
            baseline += R"(, "ProgramName": ")" + QByteArray(program) + R"(", "Order": 1)";
        return R"({"Properties": {"BaselineSettings": )" + baseline + R"(}, "TaskResults": {"TaskState": ")" + state
            + "\"}}}";
    };
    const struct
    {
        const char* what;
        QByteArray json;
        bool valid;
        const char* logged;
    } cases[] = {
        {"no task list", "{}", false, "Unable to read TaskSettings from norvserversettings/tasksettings namespace"},
        {"empty list", R"({"TaskSettings": []})", true, ""},
        {"bios task with its program", "{\"TaskSettings\": [" + task("BIOS", "prog", "Pending") + "]}", true, ""},
        {"bios task with an empty program", "{\"TaskSettings\": [" + task("bios", "", "Pending") + "]}", false,
         "Error in Order value"},
        {"another type needs no program", "{\"TaskSettings\": [" + task("firmware", nullptr, "Idle") + "]}", true, ""},
        {"task state in small letters", "{\"TaskSettings\": [" + task("firmware", nullptr, "pending") + "]}", false,
         "TaskSate value pending read from norvserversettings/tasksettings namespace is invalid"},
        {"only the first of three fails",
         "{\"TaskSettings\": [" + task("storage", nullptr, "Pending") + "," + task("x", nullptr, "Running") + ","
             + task("x", nullptr, "Failed") + "]}",
         false, "Error in ProgramName value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        CQXTaskSettingsNS record;
        if (HSharedPtr parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(c.json)))
            static_cast<CHIntent&>(record) = *parsed;
        EXPECT_EQ(record.isValid(), c.valid);
        if (*c.logged) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
        }
    }
}

TEST_F(ValidationTest, ManagerServerSettingsStopAtTheFirstUnknownMember)
{
    const struct
    {
        const char* json;
        int result;
        const char* logged;
    } cases[] = {
        {"{}", 0, ""},
        {R"({"ForceInstall": true, "InstallType": "firmwareonly", "InstallState": {"State": "installedpendingreboot",
            "MessageID": "", "AdditionalMessageIDs": []}, "WaitTimeInSeconds": 30, "AdditionalMessageIDs": []})",
         0, ""},
        {R"({"ForceInstall": "true"})", 1, "KAV cannot understand member ForceInstall on norvserversettings"},
        {R"({"InstallType": "SoftwareOnly"})", 1, "KAV cannot understand member InstallType on norvserversettings"},
        {R"({"InstallState": {"State": "ActivateFailed"}})", 1,
         "KAV cannot understand member State in InstallState on norvserversettings"},
        {R"({"InstallState": {"Progress": 1}})", 1,
         "KAV cannot understand member Progress in InstallState on norvserversettings"},
        {R"({"@odata.id": "/x"})", 1, "KAV cannot understand member @odata.id on norvserversettings"},
        // The first unknown member ends the check.
        {R"({"@odata.id": "/x", "Unknown": 1})", 1, "KAV cannot understand member"},
    };
    setenv("KAV_TIME_SCALE", "0.01", 1);
    kavtest::EmulatedController controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        controller.seedRecord(QStringLiteral("serversettings"), c.json);
        CRISAdapter adapter(QString(), false, true);
        CRISInterface records(adapter, false);
        records.initialize(QLatin1String(KavConst::OS_SETTINGS_NS));
        log.clear();
        EXPECT_EQ(records.validateQXNameSpace(), c.result);
        if (*c.logged) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
            EXPECT_EQ(log.text().count(QStringLiteral("on norvserversettings")),
                      QString::fromLatin1(c.logged).contains(QStringLiteral("in InstallState")) ? 2 : 1);
        }
    }
}

} // namespace
