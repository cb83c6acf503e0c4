// SET vocabulary: the two name tables and the value rule of every id, with
// the rewrite, the refusal message, and what the quiet flag keeps off the
// console.
#include <gtest/gtest.h>

#include "command.h"
#include "shellfixture.h"

namespace {

const char* const kRange2 = "Invalid options: Value given is out of range (2-1440)";
const char* const kRange60 = "Invalid options: Value given is out of range (60-3600)";
const char* const kRange0 = "Invalid options: Value given is out of range (0-10)";
const char* const kBool = "Invalid options: Supported values are true or false";
const char* const kForce =
    "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None";
const char* const kOptional = "Invalid options: Supported values are SNMP, WEM, WBEM, or None";
const char* const kUri = "Invalid options: Baselineuri value must start with http/https and end with .iso";

struct ValueCase
{
    int id;
    QString value;
    bool quiet;
    bool accepted;
    QString stored;      // the value after the check
    const char* message; // logged (and printed unless quiet); null for none
};

const ValueCase kValues[] = {
    {1, "1", false, false, "1", kRange2},
    {1, "2", false, true, "2", nullptr},
    {1, "1440", false, true, "1440", nullptr},
    {1, "1441", false, false, "1441", kRange2},
    {1, "ten", false, false, "ten", kRange2},
    {2, "autodeploy", false, true, "autodeploy", nullptr},
    {2, "OnDemand", false, true, "OnDemand", nullptr},
    {2, "auto", false, false, "auto",
     "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"},
    {3, "", false, false, "", "Invalid options: Staging directory path cannot be empty"},
    {3, "", true, false, "", "Invalid options: Staging directory path cannot be empty"},
    {3, "/data/stage", false, true, "/data/stage", nullptr},
    {4, "firmware,all", false, true, "ALL", nullptr},
    {4, "firmware,software", false, true, "firmware,software", nullptr},
    {4, "none", false, true, "none", nullptr},
    {4, "firmware,", false, false, "firmware,", kForce},
    {4, "FIRMWARE, SOFTWARE", false, false, "FIRMWARE, SOFTWARE", kForce},
    {4, "all,bogus", true, false, "all,bogus", kForce},
    {5, "TRUE", false, true, "TRUE", nullptr},
    {11, "false", false, true, "false", nullptr},
    {13, "yes", false, false, "yes", kBool},
    {24, "", false, false, "", kBool},
    {6, "none", false, true, "none", nullptr},
    {6, "snmp,WBEM", false, true, "snmp,WBEM", nullptr},
    {6, "snmp,cim", false, false, "snmp,cim", kOptional},
    {7, "yes", false, true, "yes", nullptr},
    {7, "IfNeeded", false, true, "IfNeeded", nullptr},
    {7, "sometimes", false, false, "sometimes",
     "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded"},
    {8, QString(256, QLatin1Char('x')), false, true, QString(256, QLatin1Char('x')), nullptr},
    {8, QString(257, QLatin1Char('x')), false, false, QString(257, QLatin1Char('x')),
     "Invalid options: Maximum allowed length for rebootmessage is 256 characters"},
    {8, "", false, true, "", nullptr},
    {9, "59", false, false, "59", kRange60},
    {9, "60", false, true, "60", nullptr},
    {9, "3600", false, true, "3600", nullptr},
    {9, "3601", false, false, "3601", kRange60},
    {10, "HTTPS://repo.example/base.ISO", false, true, "HTTPS://repo.example/base.ISO", nullptr},
    {10, "http://repo.example/base.iso", false, true, "http://repo.example/base.iso", nullptr},
    {10, "None", false, true, "None", nullptr},
    {10, "ftp://repo.example/base.iso", false, false, "ftp://repo.example/base.iso", kUri},
    {10, "https://repo.example/base.zip", false, false, "https://repo.example/base.zip", kUri},
    // A retry count must be a number: words and the empty text are refused.
    {12, "0", false, true, "0", nullptr},
    {12, "10", false, true, "10", nullptr},
    {12, "11", false, false, "11", kRange0},
    {12, "ten", false, false, "ten", kRange0},
    {12, "", false, false, "", kRange0},
    {21, "", false, true, "", nullptr},
    {21, "stagedinautokeloqueuedmode", false, true, "stagedinautokeloqueuedmode", nullptr},
    {21, "DeployedSomehow", false, false, "DeployedSomehow", nullptr},
    {23, "yes", false, true, "True", nullptr},
    {23, "NO", false, true, "False", nullptr},
    {23, "true", false, true, "true", nullptr},
    {23, "maybe", true, false, "maybe", kBool},
    {25, "", false, true, "", nullptr},
    {26, "any thing=at all", false, true, "any thing=at all", nullptr},
    {14, "whatever", false, true, "whatever", nullptr},
    {0, "x", false, true, "x", nullptr},
    {99, "x", false, true, "x", nullptr},
    {-1, "x", false, true, "x", nullptr},
};

class SetValueTest : public shelltest::LoggedTest
{
};

TEST_F(SetValueTest, EveryIdChecksAndNormalisesItsValue)
{
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(QStringLiteral("id %1 value '%2' quiet %3").arg(c.id).arg(c.value).arg(c.quiet).toStdString());
        const QString logBefore = logText();
        QString value = c.value;
        shelltest::StdoutCapture out;
        const bool accepted = CCommand::validateValuesSetCommandParam(c.id, value, c.quiet);
        const QString printed = out.text();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(value, c.stored);
        const QString logged = logText().mid(logBefore.size());
        if (!c.message) {
            EXPECT_EQ(printed, QString());
            EXPECT_FALSE(logged.contains(QStringLiteral("[INFO]")));
            continue;
        }
        const QString message = QString::fromUtf8(c.message);
        EXPECT_EQ(printed, c.quiet ? QString() : message + QLatin1Char('\n'));
        EXPECT_TRUE(logged.contains(QStringLiteral("[INFO]")));
        EXPECT_TRUE(logged.contains(message));
    }
}

TEST(SetTables, UserAndInternalNamesHaveTheirIds)
{
    QHash<QString, int> user{{QStringLiteral("STALE"), 99}};
    QHash<QString, int> internal{{QStringLiteral("KEPT"), 98}};
    CCommand::initSetCommandParamHash(user, internal);

    const QHash<QString, int> expectedUser{
        {"POLLINGINTERVALINMINUTES", 1}, {"MODE", 2},         {"STAGINGDIRECTORY", 3}, {"FORCE", 4},
        {"IGNOREWARNINGS", 5},           {"OPTIONALCOMPONENTS", 6}, {"ACTION", 7},     {"REBOOTMESSAGE", 8},
        {"REBOOTDELAY", 9},              {"BASELINEURI", 10}, {"SAVELOGS", 11},        {"STAGERETRYCOUNT", 12},
        {"TPMBYPASSFLAG", 13},           {"INSTALLSTAGEOCCURREDMODE", 21}, {"REBOOTALLOWED", 23},
        {"ENABLEKELOQUEUEDUPDATES", 24}, {"KELOUSERNAME", 25}, {"KELOPASSWORD", 26},
    };
    QHash<QString, int> expectedInternal{
        {"OPERATIONREQUESTOR", 14}, {"ISSELFUPDATE", 15}, {"SELFUPDATESTATUS", 16}, {"KAVCOMPNAME", 17},
        {"NORVDAKPID", 18},         {"REQUESTSTATUS", 19}, {"BASELINEVERSION", 20}, {"VERIFY", 22},
        {"DIRECTDEPLOY", 27},
    };
    EXPECT_EQ(user, expectedUser);
    // The internal table is filled, not emptied first.
    expectedInternal.insert(QStringLiteral("KEPT"), 98);
    EXPECT_EQ(internal, expectedInternal);
}

TEST(SetTables, SpecialCheckAllowsOnlyInternalIds)
{
    struct Case
    {
        int id;
        bool allow;
        bool expected;
    } cases[] = {
        {14, true, true}, {14, false, false}, {20, true, true}, {22, true, true},
        {21, true, false}, {27, true, false}, {1, true, false}, {0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QString value = QStringLiteral("v");
        EXPECT_EQ(CCommand::validateValuesSpecialSetCommandParam(c.id, value, c.allow, false), c.expected);
        EXPECT_EQ(value, QStringLiteral("v"));
    }
}

} // namespace
