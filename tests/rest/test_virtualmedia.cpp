// Virtual media and the component download against the emulated controller:
// the slot walk and its cache per medium, insert and eject bodies, the slot's
// state, the controller's busy answer, failures of the walk, and a download
// from the controller's repository.
#include "rest_fixture.h"

#include <json/json.h>

#include <QDir>
#include <QFile>

#include <string>

#include "emu_commands.h"
#include "sysroot.h"

using resttest::RestTest;

namespace {

const char* const kFloppySlot = "/redfish/v1/Managers/1/VirtualMedia/1/";
const char* const kDvdSlot = "/redfish/v1/Managers/1/VirtualMedia/2/";
const char* const kBusy = "Maximum number of connections are already established";

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v, false);
    return v;
}

class VirtualMediaTest : public RestTest
{
protected:
    std::vector<std::string> requests(const std::string& method)
    {
        std::vector<std::string> out;
        for (const auto& e : service().log())
            if (e.method == method)
                out.push_back(keloemu::RedfishService::normalizePath(e.uri));
        return out;
    }
    Json::Value lastPatchBody()
    {
        const auto entries = service().log();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->method == "PATCH")
                return parse(it->body);
        return Json::Value();
    }
};

TEST_F(VirtualMediaTest, InsertStateAndEjectPerMedium)
{
    const QString image = QStringLiteral("http://depot.example/baseline.iso");
    // Lower case finds the slot listing "CD" and "DVD", and still gets the maker's part.
    EXPECT_EQ(adapter().mountISOViaKELO(image, QStringLiteral("dvd")), RC_NoError);
    Json::Value body = lastPatchBody();
    EXPECT_EQ(body["Image"].asString(), image.toStdString());
    EXPECT_EQ(body["Oem"]["Norve"]["BootOnNextServerReset"], Json::Value(false));
    EXPECT_EQ(requests("PATCH"), std::vector<std::string>{keloemu::RedfishService::normalizePath(kDvdSlot)});
    EXPECT_TRUE(adapter().isMediaMounted(QStringLiteral("DVD")));
    EXPECT_TRUE(log->has(QStringLiteral("Kelo Virtual media is mounted :YES")));

    // Another medium walks again and gets its own slot, without the maker's part.
    service().clearLog();
    EXPECT_EQ(adapter().mountISOViaKELO(image, QStringLiteral("Floppy")), RC_NoError);
    body = lastPatchBody();
    EXPECT_FALSE(body.isMember("Oem"));
    EXPECT_EQ(requests("PATCH"), std::vector<std::string>{keloemu::RedfishService::normalizePath(kFloppySlot)});
    EXPECT_FALSE(requests("GET").empty());

    // A medium found before makes no controller read.
    service().clearLog();
    QString path = QStringLiteral("unchanged");
    EXPECT_EQ(adapter().getVirtualMediaPath(path, QStringLiteral("DVD")), RC_NoError);
    EXPECT_EQ(path, QLatin1String(kDvdSlot));
    EXPECT_TRUE(service().log().empty());

    // Eject sends "Image": null; the slot is empty again.
    EXPECT_EQ(adapter().disMountISO(QStringLiteral("DVD")), RC_NoError);
    body = lastPatchBody();
    ASSERT_TRUE(body.isMember("Image"));
    EXPECT_TRUE(body["Image"].isNull());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_FALSE(adapter().isMediaMounted(QStringLiteral("DVD")));
    EXPECT_TRUE(adapter().isMediaMounted(QStringLiteral("floppy")));
}

TEST_F(VirtualMediaTest, WalkOverOddCollections)
{
    Json::Value slot(Json::objectValue);
    slot["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/7/";
    slot["MediaTypes"].append("DVD");
    struct Case
    {
        const char* what;
        Json::Value managers;
        Json::Value media;
        int expected;
        const char* path;
    };
    Json::Value noMembers(Json::objectValue);
    noMembers["@odata.id"] = "/redfish/v1/Managers/";
    Json::Value one = noMembers;
    one["Members"]["@odata.id"] = "/redfish/v1/Managers/1/";
    Json::Value singleSlot(Json::objectValue);
    singleSlot["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/";
    singleSlot["Members"]["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/7/";
    Json::Value noSlot = singleSlot;
    noSlot["Members"] = Json::Value(Json::arrayValue);
    const Case cases[] = {
        {"no Members at all", noMembers, singleSlot, 1, "unchanged"},
        {"Members as one object, in both collections", one, singleSlot, 0,
         "/redfish/v1/Managers/1/VirtualMedia/7/"},
        {"no slot for the medium", one, noSlot, 1, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropAdapter();
        service().setResource("/redfish/v1/Managers", c.managers);
        service().setResource("/redfish/v1/Managers/1/VirtualMedia", c.media);
        service().setResource("/redfish/v1/Managers/1/VirtualMedia/7", slot);
        QString path = QStringLiteral("unchanged");
        EXPECT_EQ(static_cast<int>(adapter().getVirtualMediaPathRedfish(path, QStringLiteral("DVD"))), c.expected);
        EXPECT_EQ(path, QLatin1String(c.path));
    }
}

TEST_F(VirtualMediaTest, SlotWithoutInsertedIsNotMounted)
{
    Json::Value slot = service().resource(kDvdSlot);
    slot.removeMember("Inserted");
    slot["Image"] = "http://h/x.iso";
    service().setResource(kDvdSlot, slot);
    EXPECT_FALSE(adapter().isMediaMounted(QStringLiteral("DVD")));
    EXPECT_TRUE(log->has(QStringLiteral("Kelo Virtual media is mounted :NO")));
    // An unreadable slot: its read's result is logged.
    script(503, kDvdSlot, -1, "GET");
    EXPECT_FALSE(adapter().isMediaMounted(QStringLiteral("DVD")));
    EXPECT_TRUE(log->has(QStringLiteral("GET REST call error code = 31 for /redfish/v1/Managers/1/VirtualMedia/2/")));
    service().clearFaults();
}

TEST_F(VirtualMediaTest, BusyAnswerAndWalkFailures)
{
    // An HTTP 400 while walking: 29 from the insert, 1 from the eject, false from the state.
    script(400, "/redfish/v1/Managers/1/VirtualMedia", -1, "GET");
    EXPECT_EQ(static_cast<int>(adapter().mountISOViaKELO(QStringLiteral("http://h/x.iso"), QStringLiteral("DVD"))),
              29);
    EXPECT_EQ(adapter().disMountISO(QStringLiteral("DVD")), RC_Failure);
    EXPECT_FALSE(adapter().isMediaMounted(QStringLiteral("DVD")));
    EXPECT_TRUE(log->has(QStringLiteral("Not able to retreive the virtual media path")));
    EXPECT_TRUE(log->has(QStringLiteral("Unable to get Virtual Media path")));
    service().clearFaults();

    struct Case
    {
        const char* what;
        std::string body;
        int expected;
    } cases[] = {
        {"the busy text", std::string("{\"error\":{\"message\":\"") + kBusy + "\"}}", 28},
        {"the busy text in other letter case", "{\"error\":{\"message\":\"MAXIMUM number of CONNECTIONS are already "
                                               "established.\"}}",
         28},
        {"another 400 body", "{\"error\":{\"message\":\"Image URL not reachable\"}}", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scriptReply(400, c.body, kDvdSlot, -1, "PATCH");
        EXPECT_EQ(static_cast<int>(adapter().mountISOViaKELO(QStringLiteral("http://h/x.iso"), QStringLiteral("DVD"))),
                  c.expected);
        service().clearFaults();
    }
}

TEST_F(VirtualMediaTest, ImageCredentialsNeverReachALog)
{
    const QString logFile = root.path(QStringLiteral("/redfish-requests.log"));
    service().setLogFile(logFile.toStdString());
    script(500, kDvdSlot, -1, "PATCH");
    EXPECT_EQ(static_cast<int>(adapter().mountISOViaKELO(QStringLiteral("HTTPS://operator:Pa55word@depot/x.iso"),
                                                         QStringLiteral("DVD"))),
              17);
    service().clearFaults();
    EXPECT_TRUE(log->has(QStringLiteral("Content provided for the Transaction is")));
    EXPECT_TRUE(log->text().contains(QStringLiteral("HTTPS://********@depot/x.iso")));
    EXPECT_FALSE(log->text().contains(QStringLiteral("Pa55word")));
    EXPECT_FALSE(kavtest::readFile(logFile).contains("Pa55word"));
    EXPECT_TRUE(kavtest::readFile(logFile).contains("depot/x.iso"));
}

TEST_F(VirtualMediaTest, ComponentDownloadFromTheRepository)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
    const QString target = CSysRoot::path(QStringLiteral("/var/tmp/kav/stagingdirectory/comp-1.zip"));
    const std::string bytes(5000, 'z');
    keloemu::repository(*emu).addFile("comp-1.zip", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(adapter().executeDownloadCommand(QStringLiteral("comp-1.zip"), target, false), RC_NoError);
    EXPECT_EQ(kavtest::readFile(target).toStdString(), bytes);
    EXPECT_TRUE(log->has(QStringLiteral("Performing component download from comp-1.zip to path")));
    // A file the repository lacks: three attempts under the lock, then 1.
    EXPECT_EQ(adapter().executeDownloadCommand(QStringLiteral("absent.zip"), target + QStringLiteral(".2"), false),
              RC_Failure);
    EXPECT_EQ(retries(), 3);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".2")));
}

} // namespace
