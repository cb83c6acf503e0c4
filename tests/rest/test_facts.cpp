// The adapter's controller facts against the emulated controller: the
// firmware check, the diagnosis of a refused contact, the controller's time
// and reachability under its session rule.
#include "rest_fixture.h"

#include <QRegExp>

#include <stdexcept>
#include <string>

using resttest::RestTest;

namespace {

// The test compares these texts whole with what() of the thrown exception, so a change of one
// character in the adapter's wording fails it.
const char* const kTooOld = "Current Kelo version is less than v2.30. Upgrade Kelo firmware to v2.30 or higher";
const char* const kNoDriver =
    "Kelo Channel Interface Driver is not installed; KAV cannot function with out Kelo Channel Interface Driver";
const char* const kCommunication =
    "Communication to Kelo failed. If Kelo is configured in any of the higher security modes, then use kav -set "
    "kelousername=<username> kelopassword=<password> to set the Kelo credentials.";
const char* const kHigherSecurity =
    "Kelo is in a higher security mode. KAV needs credentials to communicate with Kelo. Use kav -set "
    "kelousername=<username> kelopassword=<password> to set the Kelo credentials.";
const char* const kVersionDetails = "Unable to read Kelo version details. Ensure that Kelo version is v2.30 or higher";

class FactsTest : public RestTest
{
protected:
    void SetUp() override
    {
        // The base SetUp comes first because the tools' directory lies under root; TearDown goes
        // the other way and drops the tools before the base cleans up.
        RestTest::SetUp();
        tools = std::make_unique<kavtest::FakeTools>(root.path(QStringLiteral("/fake")));
    }
    void TearDown() override
    {
        tools.reset();
        RestTest::TearDown();
    }

    // Starts from the emulator's current info and replaces four fields, so the rest of the
    // controller's data stays as it was. Each value must fit in a uint8_t.
    void controller(int generation, int major, int minor, int security)
    {
        keloemu::ControllerInfo info = emu->info();
        info.generation = static_cast<uint8_t>(generation);
        info.firmwareMajor = static_cast<uint8_t>(major);
        info.firmwareMinor = static_cast<uint8_t>(minor);
        info.securityState = static_cast<uint8_t>(security);
        emu->setInfo(info);
    }

    std::unique_ptr<kavtest::FakeTools> tools;
};

TEST_F(FactsTest, FirmwareCheckAndDiagnosis)
{
    struct Case
    {
        const char* what;
        int generation, major, minor, security;
        bool driver;
        bool ryn10;
        // KeloversionAndUDCcheck() as a number. In these rows it follows generation and version:
        // with the driver missing it is still 0, and the driver shows up in the diagnosis text
        // alone.
        int check;
        // The diagnosis has an order: a generation 4 controller at 2.29 gives kTooOld even without
        // the driver, and with ryn10 false security state 4 gives kVersionDetails instead of
        // kHigherSecurity.
        const char* text;
    } cases[] = {
        {"generation 4 at 2.30 passes", 4, 2, 30, 3, true, true, 0, kCommunication},
        {"generation 4 at 2.29 is too old", 4, 2, 29, 3, true, true, 24, kTooOld},
        {"too old wins over a missing driver", 4, 2, 29, 3, false, true, 24, kTooOld},
        {"generation 5 passes at any version", 5, 1, 0, 3, true, true, 0, kCommunication},
        {"generation 3 is not read", 3, 2, 30, 3, true, true, 1, kCommunication},
        {"driver missing", 5, 2, 30, 3, false, true, 0, kNoDriver},
        {"High Security", 5, 2, 30, 4, true, true, 0, kHigherSecurity},
        {"CNSA", 5, 2, 30, 6, true, true, 0, kHigherSecurity},
        {"security state unreadable", 5, 2, 30, 9, true, true, 0, kCommunication},
        {"older server generation", 5, 2, 30, 4, true, false, 0, kVersionDetails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropAdapter();
        controller(c.generation, c.major, c.minor, c.security);
        // The fake's answer outlasts a row, so a row with the driver has to forget the one set for
        // a row without it: the third row sets it, the fourth clears it.
        if (c.driver)
            tools->forget(QStringLiteral("esxcli"), {QStringLiteral("software")});
        else
            tools->answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("software")});
        // Built here to pass the row's ryn10; inside the loop this name hides the fixture's
        // adapter().
        CRISAdapter adapter(QString(), false, c.ryn10);
        EXPECT_EQ(static_cast<int>(adapter.KeloversionAndUDCcheck()), c.check);
        try {
            // The diagnosis must end in a throw for each row, also where the check gave 0; a plain
            // return is a failure.
            adapter.KeloversionAndUDCcheckMessaging();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST_F(FactsTest, FirmwareVersionAndSecurityState)
{
    controller(4, 2, 44, 5);
    int generation = 0;
    float version = 0;
    ASSERT_EQ(adapter().getKeloFirmwareVersion(generation, version), RC_NoError);
    EXPECT_EQ(generation, 4);
    // Major 2 and minor 44 come back as one number, 2 + 44/100 = 2.44.
    EXPECT_FLOAT_EQ(version, 2.44f);
    // Only generation 5 and later report a state of their own.
    controller(5, 2, 44, 5);
    QString state;
    EXPECT_EQ(adapter().getSecurityStatus(state), RC_NoError);
    EXPECT_EQ(state, QStringLiteral("FIPS"));
    controller(7, 2, 44, 9);
    // Marker values: generation and state must still hold them after the calls that return
    // RC_Failure, so a failed read leaves the caller's variables alone.
    generation = -1;
    state = QStringLiteral("kept");
    EXPECT_EQ(adapter().getKeloFirmwareVersion(generation, version), RC_Failure);
    EXPECT_EQ(generation, -1);
    EXPECT_EQ(adapter().getSecurityStatus(state), RC_Failure);
    EXPECT_EQ(state, QStringLiteral("kept"));
    // This host has no SMBIOS table: no TPM.
    EXPECT_EQ(adapter().tpmCheck(), 1);
}

TEST_F(FactsTest, ControllerTimeAsTheControllerGivesIt)
{
    const QString utc = adapter().getKeloTime();
    EXPECT_TRUE(QRegExp(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")).exactMatch(utc)) << utc.toStdString();
    // The second argument is the zone offset in minutes: 330 = 5 * 60 + 30 gives +05:30, and -60
    // below gives -01:00.
    service().setClock(-86400, 330);
    const QString shifted = adapter().getKeloTime();
    EXPECT_TRUE(shifted.endsWith(QStringLiteral("+05:30"))) << shifted.toStdString();
    service().setClock(0, -60);
    EXPECT_TRUE(adapter().getKeloTime().endsWith(QStringLiteral("-01:00")));
    service().setClockUnavailable(true);
    EXPECT_EQ(adapter().getKeloTime(), QString());
    EXPECT_TRUE(log->has(QStringLiteral("Unable to get KELO Time at this moment.")));
}

TEST_F(FactsTest, ReachabilityFollowsTheSessionRule)
{
    service().setAccount("admin", "pw");
    struct Case
    {
        const char* what;
        int security;
        bool credentials;
        bool reachable;
    } cases[] = {
        {"Production answers without a session", 3, false, true},
        {"High Security wants one", 4, false, false},
        {"High Security with credentials", 4, true, true},
        {"FIPS with credentials", 5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropAdapter();
        controller(5, 2, 30, c.security);
        // The pair is set after dropAdapter(), so it reaches the adapter that is asked, and rows
        // without credentials have none left over from an earlier row.
        if (c.credentials)
            adapter().setKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw"));
        EXPECT_EQ(adapter().isKELOAccessible(), c.reachable);
    }
    // A missing Managers collection is no contact either.
    dropAdapter();
    // Security state 3 was reachable in the first row, so the scripted 404 is the one cause of the
    // refusal here.
    controller(5, 2, 30, 3);
    script(404, "/redfish/v1/Managers", -1, "GET");
    EXPECT_FALSE(adapter().isKELOAccessible());
    service().clearFaults();
}

} // namespace
