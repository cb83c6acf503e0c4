/*
 * Feeds esxcli console texts to CEsxcliOutputParser and checks what comes back. Data goes in
 * through process(), which stores an exit status and a message id; getDeployResults() then hands
 * out that pair, and clearResults() drops it so that the same parser can take the next text. The
 * log capture shares the temporary root with the fixture and shows which diagnostics a text
 * caused. A separate table covers calculateMessageId(), which works from a bare status without any
 * parsing.
 */
#include <gtest/gtest.h>

#include "esxclioutputparser.h"
#include "testsupport.h"

namespace {

class EsxcliParserTest : public ::testing::Test
{
protected:
    // Members are built in this order: the log capture takes its path from root, so root has to
    // come first.
    kavtest::TempRoot root;
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
    CEsxcliOutputParser parser;
};

TEST_F(EsxcliParserTest, ConsoleTexts)
{
    struct Case
    {
        const char* text;
        // The value process() returns: 0 once the section header is recognised, even when that
        // section reports a failure such as [DependencyError], and 1 for an unknown header. The
        // outcome of the update itself is in exitStatus.
        int accepted;
        int exitStatus;
        const char* messageId;
        const char* logLine; // expected in the log, or null
    };
    const Case cases[] = {
        {"Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n", 0, 0,
         "Success", nullptr},
        {"Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: TRUE\n", 0, 1,
         "SystemResetRequired", nullptr},
        {"Installation Result:\n Message: The update completed successfully, but the system needs to be rebooted.\n"
         " Reboot Required: true\n",
         0, 1, "SystemResetRequired", nullptr},
        // Not changed is success without a reboot, not "up to date".
        {"Installation Result\n   Message: Host is not changed.\n   Reboot Required: false\n", 0, 2, "Success", nullptr},
        // The first matching text wins.
        {"Installation Result\n Message: Host is not changed. Operation finished successfully.\n Reboot Required: true\n",
         0, 1, "SystemResetRequired", nullptr},
        {"Installation Result\n Message: Host is not changed; Operation finished successfully.\n", 0, 2, "Success",
         nullptr},
        // Leading blank lines are trimmed; a blank line inside is ignored.
        {"\n\n  \nInstallation Result\n\n   Message: Operation finished successfully.\n", 0, 0, "Success",
         "Ignoring line []"},
        // A later line of the same name replaces the earlier one; a colon in a value stays.
        {"Installation Result\n Message: Failed\n Message: Operation finished successfully: see log: x\n"
         " Reboot Required: maybe\n",
         0, 0, "Success", nullptr},
        {"Installation Result\n   Reboot Required: true\n", 0, 7, "UpdateFailed",
         "ESXCLI console output Message string [] does not match known values"},
        {"Installation Result\n   Message: Something: else\n", 0, 7, "UpdateFailed",
         "ESXCLI console output Message string [Something: else] does not match known values"},
        // The header lookup counts letter case.
        {"installation result\n   Message: Operation finished successfully.\n", 1, 7, "UpdateFailed",
         "ESXCLI console output has an unknown header string = [installation result]"},
        {"", 1, 7, "UpdateFailed", "ESXCLI console output has an unknown header string = []"},
        {"[InstallationError]\n Could not find a TRUSTED signer:\n certificate chain\n", 0, 100, "UpdateInvalidFile",
         nullptr},
        {"[InstallationError]\n Disk full\n", 0, 7, "UpdateFailed",
         "ESXCLI console output has an unknown installation error"},
        {"[DependencyError]\n VIB requires\n Please Change The Host Acceptance Level first\n", 0, 6,
         "UpdateDependencyFailure", nullptr},
        {"[DependencyError]\n VIB x requires y\n", 0, 7, "UpdateFailed",
         "ESXCLI console output has an unknown dependency error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        parser.clearResults();
        EXPECT_EQ(parser.process(QString::fromUtf8(c.text), CEsxcliOutputParser::VIB_INSTALL), c.accepted);
        // No row expects -5, so a status that getDeployResults() did not write cannot pass for a
        // parsed one.
        int status = -5;
        QString message;
        EXPECT_EQ(parser.getDeployResults(status, message), 0);
        EXPECT_EQ(status, c.exitStatus);
        EXPECT_EQ(message, QString::fromLatin1(c.messageId));
        // Line breaks are taken out of the log before the search, so a record wrapped over two
        // lines can still match.
        if (c.logLine) {
            EXPECT_TRUE(log.text().remove(QLatin1Char('\n')).contains(QString::fromUtf8(c.logLine))) << log.text().toStdString();
        }
        // Status 7 also puts the console output into the log. Only its first line is compared,
        // because the breaks are still in this copy: for the text about "VIB x requires y" that is
        // "[DependencyError]". The empty text has no line to look for and is skipped.
        if (c.exitStatus == 7 && *c.text) {
            EXPECT_TRUE(log.text().contains(QStringLiteral("ESXCLI console output is : ")
                                            + QString::fromUtf8(c.text).trimmed().section(QLatin1Char('\n'), 0, 0)));
        }
    }
}

TEST_F(EsxcliParserTest, ResultsOnlyBetweenProcessAndClear)
{
    // Both outputs start with recognisable values: without a stored result getDeployResults()
    // returns 1 and must leave them as they are.
    int status = -5;
    QString message = QStringLiteral("untouched");
    EXPECT_EQ(parser.getDeployResults(status, message), 1) << "nothing before the first process";
    EXPECT_EQ(status, -5);
    EXPECT_EQ(message, QStringLiteral("untouched"));

    parser.process(QStringLiteral("Installation Result\n Message: Operation finished successfully.\n"),
                   CEsxcliOutputParser::VIB_INSTALL);
    parser.clearResults();
    EXPECT_EQ(parser.getDeployResults(status, message), 1);
    EXPECT_EQ(message, QStringLiteral("untouched"));

    // An unknown component type is refused with the starting pair.
    EXPECT_EQ(parser.process(QStringLiteral("Installation Result\n Message: Operation finished successfully.\n"),
                             static_cast<CEsxcliOutputParser::componentType>(1)),
              1);
    EXPECT_TRUE(log.has(QStringLiteral("ESXCLI console output from an unknown component type is provided")));
    // The refused call still leaves a result behind, so this returns 0 although process() returned
    // 1. Callers need to look at both.
    EXPECT_EQ(parser.getDeployResults(status, message), 0);
    // Status 100 does not fix the message id: here it goes with "UpdateFailed", for an untrusted
    // signer with "UpdateInvalidFile", and calculateMessageId() makes "InternalError" of it.
    EXPECT_EQ(status, 100);
    EXPECT_EQ(message, QStringLiteral("UpdateFailed"));
}

TEST_F(EsxcliParserTest, MessageIdOfAnExitStatus)
{
    // Status 2 becomes "AlreadyUpToDate" here, while process() reports "Success" with the same
    // status for an unchanged host. One mapping therefore cannot replace the other. The values -1
    // and 255 fall back to "UpdateFailed".
    const std::pair<int, const char*> table[] = {
        {0, "Success"},         {1, "SystemResetRequired"},     {2, "AlreadyUpToDate"}, {3, "AlreadyUpToDate"},
        {4, "UpdateFailed"},    {5, "UpdateCancelled"},         {6, "UpdateDependencyFailure"},
        {7, "UpdateFailed"},    {100, "InternalError"},         {-1, "UpdateFailed"}, {255, "UpdateFailed"},
    };
    for (const auto& row : table) {
        QString message;
        parser.calculateMessageId(row.first, message);
        EXPECT_EQ(message, QString::fromLatin1(row.second)) << row.first;
    }
}

} // namespace
