// The report printer's file: truncated on open, an open failure logged once
// with nothing written, and the status block's line format.
#include "dakfixture.h"

#include "report.h"

namespace {

using daktest::DakTest;

class ReportTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        seedRecords(", \"UriBaseline\": \"https://user:secret@host/b.iso\", \"UriBaselineVersion\": \"\", "
                    "\"EnableKeloQueuedUpdates\": false, \"OperationMode\": \"Online\", \"OptionalComponents\": {\"WEM\": true, \"SNMP\": false, "
                    "\"WBEM\": true}, \"InstallationOptions\": {\"Rewrite\": false, \"Downgrade\": true}",
                    ", \"Mode\": \"ondemand\", \"PollingIntervalInMinutes\": 15");
        dak();
    }
};

TEST_F(ReportTest, FileIsReplacedAndHoldsTheStatusBlock)
{
    const QString path = root.path(QStringLiteral("/var/tmp/kav/results.txt"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/results.txt"), QByteArray(5000, 'x')));
    {
        CNorvToolsReport report(view(), restAdapter(), path, true);
        report.printResults(false);
    }
    const QByteArray text = kavtest::readFile(path);
    EXPECT_FALSE(text.contains('x')) << "an earlier report is replaced, not extended";
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_GE(lines.size(), 10);
    EXPECT_EQ(lines.at(0), CNorvToolsReport::formatLine(QStringLiteral("System Update Manager"),
                                                        QStringLiteral("OS Administrator")).toUtf8());
    EXPECT_TRUE(text.contains("Task Status.............................: Bios:N/A; LocalStorage:N/A; Deploy:Idle \n"));
    EXPECT_TRUE(text.contains(": Waiting for staging "));
    EXPECT_TRUE(text.contains("Force Deploy............................: Yes "));
    EXPECT_TRUE(text.contains("Optional Components.....................: WEM,WBEM "));
    EXPECT_FALSE(text.contains("secret")) << "credentials in the baseline URI never reach the report";
}

TEST_F(ReportTest, LineFormatAndAnUnwritableFile)
{
    const QString longText(45, QLatin1Char('L'));
    EXPECT_EQ(CNorvToolsReport::formatLine(QStringLiteral("Mode of Operation"), QStringLiteral("ondemand")),
              QStringLiteral("Mode of Operation") + QString(23, QLatin1Char('.')) + QStringLiteral(": ondemand")
                  + QString(32, QLatin1Char(' ')));
    EXPECT_EQ(CNorvToolsReport::formatLine(longText, longText), longText + QStringLiteral(": ") + longText);

    const QString path = root.path(QStringLiteral("/no/such/folder/results.txt"));
    {
        CNorvToolsReport report(view(), restAdapter(), path, true);
        report.printResults(false);
    }
    EXPECT_EQ(log.count(QStringLiteral("Failed to open %1 for writing").arg(path)), 1);
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace
