// The agent's records on the emulated controller: the URI rule, validated
// reads and writes, single-member PATCH bodies, the provider-link walk, and
// the registration that a missing record starts, with its failure road and
// recovery file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <string>

#include "constants.h"
#include "emulatedcontroller.h"
#include "kelotaskqueuens.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "operatingsystemsettingsns.h"
#include "rest_fixture.h"
#include "tasksettingsns.h"

namespace {

// Both URIs end in a slash and kSettings starts with kOwn, so checks on the own record compare
// whole request lines; a prefix filter on the own URI also takes in the records below it.
const std::string kOwn = "/redfish/v1/systems/1/norvkav/";
const std::string kSettings = "/redfish/v1/systems/1/norvkav/settings/";

// Each test drives one adapter against the emulated controller and then checks the request log,
// the stored records and the log text. The adapter remembers that it has registered, so a test
// that needs a fresh registration must drop it first.
class NamespaceTest : public resttest::RestTest
{
protected:
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here before the sandbox root is used.
    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        // The program's directory with the data files beside it.
        ASSERT_TRUE(kavtest::layDataFiles(root));
    }

    // The schemas directory is a sibling of the bin directory handed to the adapter, which is why
    // the adapter's own messages name it as ../schemas/.
    QString schemas(const QString& name) const { return root.path(QStringLiteral("/opt/kav/schemas/")) + name; }
    // Built on first use, so a test can seed the controller before the adapter exists. After
    // m_agent.reset() the next call builds a new adapter that has not registered yet.
    CRISAdapter& agent()
    {
        if (!m_agent)
            m_agent = std::make_unique<CRISAdapter>(root.path(QStringLiteral("/opt/kav/bin")), false, true);
        return *m_agent;
    }
    // The adapter goes before the base class takes down its part. Left to the member's destructor,
    // it would outlive RestTest::TearDown().
    void TearDown() override
    {
        m_agent.reset();
        RestTest::TearDown();
    }

    // Replaces the agent's records on the controller. An empty partial leaves the own record
    // missing, so reading it answers 404; the registration tests start from that state.
    void seed(const QByteArray& partial) { service().reseedAgent(kavtest::toEmulatorJson(kavtest::agentSection(partial))); }
    // Asks the emulated controller itself, so a check of what was stored does not depend on the
    // adapter's own reading.
    QJsonObject held(const char* name) { return kavtest::record(service(), QLatin1String(name)); }

    // "METHOD path" of every request but the session ones.
    QStringList requests()
    {
        // The order is that of the log. Session traffic is left out so that the exact lists
        // compared in the tests do not depend on when the adapter logs in.
        QStringList out;
        for (const auto& e : service().log())
            if (e.uri.find("SessionService") == std::string::npos)
                out << QString::fromStdString(e.method + " " + e.uri);
        return out;
    }
    // Counts whole lines that are equal, so a PUT of the own record is not mixed up with a PUT of
    // the settings below it.
    int count(const QString& line) { return requests().count(line); }
    // Later entries overwrite earlier ones, so the last request with this method wins. The result
    // is an empty object if there was none or its body is not a JSON object.
    QJsonObject lastBody(const char* method)
    {
        QJsonObject body;
        for (const auto& e : service().log())
            if (e.method == method)
                body = QJsonDocument::fromJson(QByteArray::fromStdString(e.body)).object();
        return body;
    }

    // The path may be just the beginning of a URI, as with the registry directory further down.
    // With the default for times the fault outlasts the adapter's retries; a positive count lets
    // the request after it through.
    void fault(int status, const std::string& path, const std::string& method, int times = -1)
    {
        service().addFault(kavtest::statusFault(status, path, method, times));
    }

    std::unique_ptr<CRISAdapter> m_agent;
};

TEST_F(NamespaceTest, RecordNameAndSubNameGiveTheUri)
{
    // Two empty names stand for the own record. The sub-name is translated, not copied:
    // QXTaskSettings ends up as tasksettings. The update task queue lies outside the systems
    // branch altogether.
    const struct
    {
        const char* name;
        const char* sub;
        const char* uri;
    } cases[] = {
        {"", "", "/redfish/v1/systems/1/norvkav/"},
        {"settings", "", "/redfish/v1/systems/1/norvkav/settings/"},
        {"systeminventory", "", "/redfish/v1/systems/1/norvkav/systeminventory/"},
        {"norvserversettings", "", "/redfish/v1/systems/1/norvserversettings/"},
        {"norvserversettings", "firmwaredriverbaselinesettings",
         "/redfish/v1/systems/1/norvserversettings/firmwaredriverbaselinesettings/"},
        {"norvserversettings", "QXTaskSettings", "/redfish/v1/systems/1/norvserversettings/tasksettings/"},
        {"updatetaskqueue", "", "/redfish/v1/updateService/updatetaskqueue/"},
        // The special names match exactly.
        {"NorvServerSettings", "", "/redfish/v1/systems/1/norvkav/NorvServerSettings/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent().recordUri(QLatin1String(c.name), QLatin1String(c.sub)), QLatin1String(c.uri)) << c.name;
}

// One source object holds members of all the kinds in the table, so a body with anything besides
// the requested member shows up at once.
TEST_F(NamespaceTest, SingleMemberPatchCarriesThatMemberWithItsKind)
{
    seed(R"({"settings": {}})");
    CNorvToolsSettingsNS source;
    source.amm(QStringLiteral("Flag"), true);
    source.amm(QStringLiteral("Count"), 7);
    source.amm(QStringLiteral("Ratio"), 0.5);
    source.amm(QStringLiteral("Text"), QStringLiteral("Staged"));
    // 5000000000 is above 2147483647, the largest 32-bit integer, so a value cut down to int on
    // its way to the body would fail the comparison.
    source.amm(QStringLiteral("Big"), 5000000000LL);
    HSharedPtr options(new CHIntent(QStringLiteral("RebootOptions")));
    options->amm(QStringLiteral("Action"), QStringLiteral("Never"));
    options->amm(QStringLiteral("DelaySeconds"), 120);
    source.amm(QStringLiteral("RebootOptions"), options, true);
    HSharedPtr entry(new CHIntent());
    entry->amm(QStringLiteral("MessageID"), QStringLiteral("KAV.2.4.0.Success"));
    source.amm(QStringLiteral("AdditionalMessageIDs"), HIntentList{entry}, true);
    const struct
    {
        const char* member;
        CRISAdapter::MemberType kind;
        const char* body;
    } cases[] = {
        {"Flag", CRISAdapter::MT_Bool, R"({"Flag":true})"},
        {"Count", CRISAdapter::MT_Integer, R"({"Count":7})"},
        {"Ratio", CRISAdapter::MT_Double, R"({"Ratio":0.5})"},
        {"Text", CRISAdapter::MT_String, R"({"Text":"Staged"})"},
        {"Big", CRISAdapter::MT_LongLong, R"({"Big":5000000000})"},
        {"RebootOptions", CRISAdapter::MT_HIntent, R"({"RebootOptions":{"Action":"Never","DelaySeconds":120}})"},
        {"AdditionalMessageIDs", CRISAdapter::MT_HIntentList,
         R"({"AdditionalMessageIDs":[{"MessageID":"KAV.2.4.0.Success"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // Without this the requests of the previous member would still be in the list, and the
        // comparison with a single PATCH would fail.
        service().clearLog();
        ASSERT_EQ(agent().patchNorvToolsSettingsNS(source, QLatin1String(c.member), c.kind), RC_NoError);
        EXPECT_EQ(requests(), QStringList{QStringLiteral("PATCH ") + QString::fromStdString(kSettings)});
        // Compared as parsed objects: spacing and member order do not matter, but the JSON type
        // does, so a 7 sent as the text "7" fails.
        EXPECT_EQ(lastBody("PATCH"), QJsonDocument::fromJson(c.body).object());
    }
    // Nothing is sent for a missing member or an unknown kind.
    service().clearLog();
    EXPECT_EQ(agent().patchNorvToolsSettingsNS(source, QStringLiteral("Absent"), CRISAdapter::MT_String), RC_Failure);
    EXPECT_EQ(agent().patchNorvToolsSettingsNS(source, QStringLiteral("Text"), static_cast<CRISAdapter::MemberType>(7)),
              RC_Failure);
    // The member exists and the kind is known, but the two do not fit: a string cannot be sent as
    // a nested object. That is refused before any request as well.
    EXPECT_EQ(agent().patchNorvToolsSettingsNS(source, QStringLiteral("Text"), CRISAdapter::MT_HIntent), RC_Failure);
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_EQ(held("settings").value(QStringLiteral("RebootOptions")).toObject().value(QStringLiteral("Action")),
              QStringLiteral("Never"));
}

TEST_F(NamespaceTest, ValidatedReadsAndWritesTakeAndSendOnlyValidRecords)
{
    // The own record is seeded with a value the validated read refuses, the settings with one it
    // accepts, so the two reads below must end differently.
    seed(R"({"norvkav": {"PollingIntervalInMinutes": 1441}, "settings": {"RequestStatus": "Staged"}})");
    CNorvToolsNS own;
    // A marker in the caller's object: a refused read must leave it as it was, with none of the
    // refused record's members added.
    own.amm(QStringLiteral("Kept"), true);
    EXPECT_EQ(agent().getNorvToolsNS(own), RC_Failure);
    EXPECT_EQ(own.getMemberList(), QStringList{QStringLiteral("Kept")});
    EXPECT_TRUE(log->has(QStringLiteral("Failed to get data from kav name space")));

    CNorvToolsSettingsNS settings;
    ASSERT_EQ(agent().getNorvToolsSettingsNS(settings), RC_NoError);
    bool ok = false;
    EXPECT_EQ(settings.gs(QStringLiteral("RequestStatus"), ok), QStringLiteral("Staged"));

    // A record without content passes 19 through.
    service().setRecordNoContent("tasksettings", true);
    CTaskSettingsNS taskSettings;
    EXPECT_EQ(agent().getTaskSettingsNS(taskSettings), static_cast<RetCode>(19));

    // An invalid record is never written.
    service().clearLog();
    // The object just read is valid, so this one member is the only reason for the refusal.
    // Changing it to Offline further down is enough to make the same object acceptable.
    settings.amm(QStringLiteral("OperationMode"), QStringLiteral("Sideways"));
    EXPECT_EQ(agent().putNorvToolsSettingsNS(settings), RC_Failure);
    EXPECT_TRUE(log->has(QStringLiteral("Failed to put into kav settings name space")));
    // An emptied own record is refused too. The request check below covers both refused writes.
    own.clearHIntent();
    EXPECT_EQ(agent().putNorvToolsNS(own), RC_Failure);
    EXPECT_TRUE(requests().isEmpty());

    // A valid one goes whole, exactly as the agent holds it.
    settings.amm(QStringLiteral("OperationMode"), QStringLiteral("Offline"));
    ASSERT_EQ(agent().putNorvToolsSettingsNS(settings), RC_NoError);
    EXPECT_EQ(requests(), QStringList{QStringLiteral("PUT ") + QString::fromStdString(kSettings)});
    EXPECT_EQ(held("settings").value(QStringLiteral("OperationMode")), QStringLiteral("Offline"));
    // The object was filled by a read before it was written back; the controller's link member
    // must not end up in the stored record on that way.
    EXPECT_FALSE(held("settings").contains(QStringLiteral("@odata.id")));

    // Other failures reach the caller of a validated read as 1, of the others unchanged.
    fault(500, kOwn, "GET");
    // The same status 500 gives two results: the validated read of the own record turns it into
    // RC_Failure, while the server settings read further down hands on 17.
    EXPECT_EQ(agent().getNorvToolsNS(own), RC_Failure);
    service().clearFaults();
    fault(500, "/redfish/v1/systems/1/norvserversettings/", "GET");
    COperatingSystemSettingsNS serverSettings;
    EXPECT_EQ(agent().getOperatingSystemSettingsNS(serverSettings), static_cast<RetCode>(17));
}

TEST_F(NamespaceTest, MissingOwnRecordRegistersOnceThenReadsAgain)
{
    // With the own record missing, the one read below has to go the whole way: 404, look at the
    // providers, register, read again.
    seed(QByteArray());
    CNorvToolsNS own;
    ASSERT_EQ(agent().getNorvToolsNS(own), RC_NoError);
    const QString get = QStringLiteral("GET ") + QString::fromStdString(kOwn);
    const QStringList seen = requests();
    // The 404 is believed once the providers show no entry of the agent's:
    // no pause, no further read of the record before the POST.
    const int post = seen.indexOf(QStringLiteral("POST /redfish/v1/Providers/"));
    // indexOf gives -1 when there was no POST, so this also catches a registration that never
    // started. Three record reads and the provider list fill positions 0 to 3, which puts the POST
    // at 4 or later.
    ASSERT_GT(post, 3);
    EXPECT_EQ(seen.mid(0, 4), (QStringList{get, get, get, QStringLiteral("GET /redfish/v1/Providers/")}));
    EXPECT_EQ(seen.mid(0, post).count(get), 3);
    // The registration is followed by one more read of the record, and it is this read that fills
    // the caller's object with the values checked below.
    EXPECT_EQ(seen.last(), get);
    EXPECT_EQ(seen.count(QStringLiteral("PUT ") + QString::fromStdString(kOwn)), 1);
    bool ok = false;
    EXPECT_EQ(own.gs(QStringLiteral("StagingDirectory"), ok), QStringLiteral("/var/tmp/kav/stagingdirectory"));
    EXPECT_EQ(own.gs(QStringLiteral("ServiceVersion"), ok), QStringLiteral("2.4.0.0"));
    // The adapter's own flag, which keeps it from posting twice. In the permission check after it,
    // the mask 0x0077 covers Qt's group and other bits, so only the owner may have access to the
    // staging directory.
    EXPECT_TRUE(agent().isProviderRegistered());
    // The staging directory made private and fit for staging.
    EXPECT_EQ(QFileInfo(root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"))).permissions() & 0x0077, 0);

    // A second 404 in the same adapter: no second POST, one more GET.
    service().clearLog();
    // Three 404 answers use up the three tries of one read. The fourth GET is the read repeated
    // afterwards, and it finds the record that is still there, hence a count of 4.
    fault(404, kOwn, "GET", 3);
    ASSERT_EQ(agent().getNorvToolsNS(own), RC_NoError);
    EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 0);
    EXPECT_EQ(count(get), 4);

    // The server settings never register; the task queue only while the own
    // record is missing too.
    CRISAdapter other(root.path(QStringLiteral("/opt/kav/bin")), false, true);
    // The second adapter has not registered yet, so a missing POST below comes from the rule for
    // these records and not from the limit of one registration for each adapter.
    service().clearLog();
    service().setAbsentRecordsNotFound(true);
    COperatingSystemSettingsNS serverSettings;
    EXPECT_EQ(other.getOperatingSystemSettingsNS(serverSettings), static_cast<RetCode>(71));
    EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 0);
    // The queue is gone while the own record stays. The read then asks for the own record once,
    // gets an answer, and returns the 404 result without registering.
    service().removeResource("/redfish/v1/updateService/updatetaskqueue/");
    CKELOTaskQueueNS queue;
    EXPECT_EQ(other.getKELOTaskQueueNS(queue), static_cast<RetCode>(71));
    EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 0);
    EXPECT_EQ(count(get), 1) << "the own record answered: nothing to register";
    EXPECT_TRUE(requests().filter(QStringLiteral("PUT")).isEmpty());

    // The provider entry lost, the records kept: registered anew, and the
    // records the controller still holds are not written.
    service().clearLog();
    service().setAgentRegistered(false);
    // The result is still 71 although the registration ran: it does not write the task queue, so
    // the second look finds nothing either.
    EXPECT_EQ(other.getKELOTaskQueueNS(queue), static_cast<RetCode>(71));
    EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 1);
    // The filter is a prefix of the settings and task settings URIs too, so an empty list covers
    // all three records.
    EXPECT_EQ(requests().filter(QStringLiteral("PUT /redfish/v1/systems/1/norvkav/")), QStringList());
}

TEST_F(NamespaceTest, RegistrationByAReadKeepsTheRecordsTheControllerHolds)
{
    // The seeded values differ from the initial ones, for example Staged against Idle, so a record
    // that was overwritten can be told from one that was kept.
    seed(R"({"norvkav": {"Mode": "autodeploy", "LastOperationTime": "2026-12-01T10:00:00Z"},
             "settings": {"RequestStatus": "Staged", "EnableKeloQueuedUpdates": true}})");
    // Taken before any registration, as the reference for the case that must not overwrite.
    const QJsonObject own = held("norvkav");
    const QJsonObject settings = held("settings");
    const struct
    {
        const char* what;
        bool overwrite;
        QStringList puts;
    } cases[] = {
        // A record answering 204 holds nothing that could be lost.
        {"by a read: only the record without content", false,
         {QStringLiteral("PUT /redfish/v1/systems/1/norvkav/tasksettings/")}},
        {"the provider-registration command: every record anew", true,
         {QStringLiteral("PUT /redfish/v1/systems/1/norvkav/"), QStringLiteral("PUT /redfish/v1/systems/1/norvkav/settings/"),
          QStringLiteral("PUT /redfish/v1/systems/1/norvkav/tasksettings/")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An adapter registers only once; without a new one the second case would send no
        // registration.
        m_agent.reset();
        // Set again in each round, because the registration of the previous round writes this
        // record and so gives it content.
        service().setRecordNoContent("tasksettings", true);
        // A read registers only for records taken as lost: here the
        // provider entry is, the records are not.
        service().setAgentRegistered(c.overwrite);
        service().clearLog();
        ASSERT_EQ(agent().initializeNORVKAVNS(c.overwrite), RC_NoError);
        EXPECT_EQ(requests().filter(QStringLiteral("PUT /redfish/v1/systems/1/norvkav/")), c.puts);
        if (!c.overwrite) {
            EXPECT_EQ(held("norvkav"), own);
            EXPECT_EQ(held("settings"), settings);
        } else {
            // The seeded Staged has been replaced by the value of the initial record, which shows
            // that overwriting takes in existing content.
            EXPECT_EQ(held("settings").value(QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
        }
    }
}

TEST_F(NamespaceTest, RegistrationSendsItsStepsInOrderWithTheDataFilesAsTheyAre)
{
    seed(QByteArray());
    ASSERT_EQ(agent().initializeNORVKAVNS(true), RC_NoError);
    // The order is part of the check: provider entry, the three records, then registries and
    // schemas. Registries go English first, schemas Japanese first, and each schema is finished in
    // both languages before the next one starts.
    const QStringList expected = {
        "POST /redfish/v1/Providers/",
        "PUT /redfish/v1/systems/1/norvkav/",
        "PUT /redfish/v1/systems/1/norvkav/settings/",
        "PUT /redfish/v1/systems/1/norvkav/tasksettings/",
        "PUT /redfish/v1/registrystore/registries/en/kavreg.v2_4_0.kavreg/",
        "PUT /redfish/v1/registrystore/registries/jp/kavreg.v2_4_0.kavreg/",
        "PUT /redfish/v1/schemastore/jp/KAV.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/en/KAV.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/jp/KAVSettings.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/en/KAVSettings.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/jp/KAVTaskSettings.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/en/KAVTaskSettings.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/jp/KAVSystemInventory.v2_4_0.json/",
        "PUT /redfish/v1/schemastore/en/KAVSystemInventory.v2_4_0.json/",
    };
    // The whole log is compared, so an additional GET or a retry would fail here as well.
    EXPECT_EQ(requests(), expected);
    // Every upload is the data file's bytes, gzipped, once.
    const char* files[] = {"KAVRegistryEN_Redfish", "KAVRegistryJP_Redfish", "KAVSchema_Redfish",
                           "KAVSchema_Redfish", "KAVSettingsSchema_Redfish", "KAVSettingsSchema_Redfish",
                           "KAVTasksettings_Redfish", "KAVTasksettings_Redfish",
                           "KAVSystemInventorySchema_Redfish", "KAVSystemInventorySchema_Redfish"};
    int upload = 0;
    for (const auto& e : service().log()) {
        // The provider POST and the record PUTs are not compressed; skipping them keeps the
        // counter in step with the file table, where a schema file stands twice because both
        // languages get the same bytes.
        if (!e.gzipped)
            continue;
        // The table has ten names. An eleventh upload must stop the test before it reads past the
        // end.
        ASSERT_LT(upload, 10);
        const QByteArray file = kavtest::readFile(schemas(QLatin1String(files[upload]) + "_zipped.json.gz"));
        // Only the end of the raw request is compared, so whatever precedes the payload does not
        // matter.
        EXPECT_TRUE(QByteArray::fromStdString(e.raw).endsWith(file)) << files[upload];
        EXPECT_EQ(e.header("Content-Encoding"), "gzip");
        ++upload;
    }
    // Two registries and four schemas in two languages make 10. Without this check, uploads left
    // out at the end would go unnoticed by the loop.
    EXPECT_EQ(upload, 10);
    // The initial records as sent: the own record's two members set, the
    // settings as in their file.
    EXPECT_EQ(held("norvkav").value(QStringLiteral("StagingDirectory")), QStringLiteral("/var/tmp/kav/stagingdirectory"));
    EXPECT_EQ(held("settings"), QJsonDocument::fromJson(kavtest::readFile(schemas("KAVSettings_Ryn10.json"))).object());
}

TEST_F(NamespaceTest, RegistrationFailureRoads)
{
    const QString ownPut = QStringLiteral("PUT /redfish/v1/systems/1/norvkav/");
    const struct
    {
        const char* what;
        const char* path;
        const char* method;
        // Whether the DELETE of the provider entry is refused as well. In these cases the recovery
        // file is written only then, since a successful deregistration leaves nothing to recover.
        bool deregisterFails;
        // The number expected under RegisterSequence: 5 when the own record was refused, 4 for the
        // settings, 2 for the task settings.
        int stage; // 0: none written
        // A null pointer means that the call must return RC_NoError despite the fault, as for a
        // refused registry or schema.
        const char* exception;
        bool registered;
    } cases[] = {
        {"own record refused, deregistered", "/redfish/v1/systems/1/norvkav/", "PUT", false, 0,
         "Internal error occurred while KAV provider registration, KAV provider deregistered successfully", false},
        {"own record refused, deregistration refused", "/redfish/v1/systems/1/norvkav/", "PUT", true, 5,
         "Internal error occurred while KAV provider registration, but not able to deregister KAV provider", false},
        {"settings refused", "/redfish/v1/systems/1/norvkav/settings/", "PUT", true, 4,
         "Internal error occurred while KAV provider registration, but not able to deregister KAV provider", false},
        {"task settings refused", "/redfish/v1/systems/1/norvkav/tasksettings/", "PUT", true, 2,
         "Internal error occurred while KAV provider registration, but not able to deregister KAV provider", false},
        {"a registry refused: a warning only", "/redfish/v1/registrystore/registries/en/", "PUT", false, 0, nullptr,
         true},
        {"a schema refused: a warning only", "/redfish/v1/schemastore/jp/KAVSettings", "PUT", false, 0, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_agent.reset();
        // A recovery file left by the previous case would otherwise be found again and spoil the
        // check of what this case writes.
        QFile::remove(schemas(QStringLiteral("KAVRegisterSequence.json")));
        seed(QByteArray());
        service().clearLog();
        service().clearFaults();
        fault(500, c.path, c.method);
        if (c.deregisterFails)
            fault(500, "/redfish/v1/Providers/", "DELETE");
        if (c.exception) {
            // Caught by hand and not with EXPECT_THROW, because the text tells whether the
            // deregistration succeeded and has to be compared.
            try {
                agent().initializeNORVKAVNS(false);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.exception);
            }
        } else {
            EXPECT_EQ(agent().initializeNORVKAVNS(false), RC_NoError);
        }
        EXPECT_EQ(agent().isProviderRegistered(), c.registered);
        // A DELETE goes out exactly in the cases where the registration failed; a mere warning
        // must not undo the provider entry.
        EXPECT_EQ(requests().filter(QStringLiteral("DELETE /redfish/v1/Providers/")).isEmpty(), c.registered);
        // The controller's view can differ from the adapter's: after a refused DELETE the entry
        // still exists although the adapter counts itself as not registered.
        EXPECT_EQ(service().agentRegistered(), c.registered || c.deregisterFails);
        const QByteArray recovery = kavtest::readFile(schemas(QStringLiteral("KAVRegisterSequence.json")));
        if (c.stage)
            EXPECT_EQ(QJsonDocument::fromJson(recovery).object(), (QJsonObject{{"RegisterSequence", c.stage}}));
        else
            EXPECT_TRUE(recovery.isEmpty());
        // A refused record PUT is tried three times, as every ordinary call.
        EXPECT_EQ(count(ownPut), ownPut.endsWith(QLatin1String(c.path)) ? 3 : 1);
    }
    // A refused Japanese schema upload stops before the English one.
    EXPECT_EQ(count(QStringLiteral("PUT /redfish/v1/schemastore/jp/KAVSettings.v2_4_0.json/")), 1);
    EXPECT_EQ(count(QStringLiteral("PUT /redfish/v1/schemastore/en/KAVSettings.v2_4_0.json/")), 0);

    // A refused provider POST ends in the diagnosis: nothing else is sent.
    m_agent.reset();
    seed(QByteArray());
    service().clearLog();
    // The schema fault of the last case is still in force and has to go before the next one is
    // set.
    service().clearFaults();
    fault(500, "/redfish/v1/Providers/", "POST");
    EXPECT_THROW(agent().initializeNORVKAVNS(false), std::runtime_error);
    EXPECT_EQ(requests().filter(QStringLiteral("PUT")), QStringList());
    EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 3);
}

TEST_F(NamespaceTest, RecoveryFileDecidesWhatIsUploadedAgain)
{
    const struct
    {
        const char* content;
        // Which uploads the file content asks for. Sequence 1 repeats the schemas only; the other
        // numbers, and an object without the member, repeat registries and schemas. Text that is
        // not JSON repeats nothing.
        bool registries;
        bool schemas;
        // A file that could be read is removed once the uploads are repeated; the unreadable one
        // stays where it is.
        bool deleted;
    } cases[] = {
        {R"({"RegisterSequence": 1})", false, true, true},
        {R"({"RegisterSequence": 2})", true, true, true},
        {R"({"RegisterSequence": 4})", true, true, true},
        {R"({"RegisterSequence": 5})", true, true, true},
        {R"({"Other": 1})", true, true, true},
        {"{not json", false, false, false},
    };
    seed(R"({"norvkav": {}})");
    // Registered once in this adapter: each later call only recovers.
    ASSERT_EQ(agent().initializeNORVKAVNS(true), RC_NoError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Written anew for each case, since the call in the previous round may have deleted it.
        ASSERT_TRUE(root.writeFile(QStringLiteral("/opt/kav/schemas/KAVRegisterSequence.json"), c.content));
        service().clearLog();
        EXPECT_EQ(agent().initializeNORVKAVNS(false), RC_NoError);
        EXPECT_EQ(count(QStringLiteral("POST /redfish/v1/Providers/")), 0);
        // Two registries, one for each language; the 8 schema uploads below are four schemas in
        // two languages.
        EXPECT_EQ(requests().filter(QStringLiteral("registrystore")).size(), c.registries ? 2 : 0);
        EXPECT_EQ(requests().filter(QStringLiteral("schemastore")).size(), c.schemas ? 8 : 0);
        EXPECT_EQ(QFileInfo::exists(schemas(QStringLiteral("KAVRegisterSequence.json"))), !c.deleted);
    }
    EXPECT_TRUE(log->has(QStringLiteral("Failed to read from file ../schemas/KAVRegisterSequence.json")));
}

TEST_F(NamespaceTest, ProviderWalkFindsTheAgentsEntry)
{
    // Does two things: it stores a provider resource on the controller and returns the link that
    // goes into the member list. Filling the table below therefore already sets up the providers.
    const auto provider = [this](const char* id, const QByteArray& resources) {
        service().setResource(id, kavtest::toEmulatorJson(R"({"Resources": )" + resources + "}"));
        return QByteArray(R"({"@odata.id": ")") + id + "\"}";
    };
    // The entry without an href has to be passed over, and the namespace is matched without regard
    // to case: NORVKAV still counts as the agent's.
    const QByteArray agentEntry = R"([{"Name": "no href"}, {"href": "/redfish/v1/systems/1/NORVKAV/", "Type": "#KAV.v2_4_0.KAV"}])";
    const QByteArray settingsEntry = R"([{"href": "/x/"}, {"href": "/redfish/v1/systems/1/norvserversettings/"}])";
    const QByteArray untyped = R"([{"href": "/redfish/v1/systems/1/norvkav/"}, {"href": "/redfish/v1/systems/1/norvserversettings/"}])";
    const struct
    {
        const char* what;
        QList<QByteArray> members;
        int result;
        const char* providerUri;
        const char* settingsLink;
    } cases[] = {
        {"agent first", {provider("/p/a", agentEntry), provider("/p/s", settingsEntry)}, 0, "/p/a",
         "/redfish/v1/systems/1/norvserversettings/"},
        {"server settings first", {provider("/p/s", settingsEntry), provider("/p/a", agentEntry)}, 0, "/p/a",
         "/redfish/v1/systems/1/norvserversettings/"},
        // The untyped namespace ends that provider's walk before its settings.
        {"namespace without a type", {provider("/p/u", untyped)}, 0, "", ""},
        {"a member without an id, then the agent", {QByteArray(R"({"Name": "x"})"), provider("/p/a", agentEntry)}, 0,
         "/p/a", ""},
        {"a provider that cannot be read", {provider("/p/a", agentEntry), QByteArray(R"({"@odata.id": "/p/missing"})")},
         71, "/p/a", ""},
    };
    // The walk goes on after a find, since the two namespaces may sit in different providers in
    // either order. If a later provider cannot be read, the result is 71, but the agent's URI
    // found before it stays filled in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The members are joined by commas with none before the first, so the list stays valid
        // JSON with one entry as well as with two.
        QByteArray members;
        for (const QByteArray& m : c.members)
            members += (members.isEmpty() ? "" : ",") + m;
        service().setResource("/redfish/v1/Providers", kavtest::toEmulatorJson("{\"Members\": [" + members + "]}"));
        QString providerUri, link, type, settings;
        EXPECT_EQ(static_cast<int>(agent().getRISLinksForNorvToolsAndOSSettings(providerUri, link, type, settings)),
                  c.result);
        EXPECT_EQ(providerUri, QLatin1String(c.providerUri));
        EXPECT_EQ(settings, QLatin1String(c.settingsLink));
        // A non-empty expected URI means that the agent's entry was found, and then its type must
        // have come along; otherwise the type stays empty.
        EXPECT_EQ(type, *c.providerUri ? QStringLiteral("#KAV.v2_4_0.KAV") : QString());
    }
    // Without the agent's entry nothing is deleted.
    service().setResource("/redfish/v1/Providers", kavtest::toEmulatorJson(R"({"Members": []})"));
    service().clearLog();
    // With an empty provider list the walk yields no URI to delete, so the call fails without
    // sending a DELETE.
    EXPECT_EQ(agent().deregisterNorvToolsNS(), RC_Failure);
    EXPECT_EQ(requests().filter(QStringLiteral("DELETE")), QStringList());
}

} // namespace
