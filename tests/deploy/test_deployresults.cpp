// The update manager's results read back: the install-details report merged
// into the system inventory, the activation results, the update manager's
// own error code, the execution-details files and the log gathering.
#include "bundlesigner.h"
#include "dakfixture.h"

#include <QDateTime>
#include <QProcess>

#include <sys/stat.h>
#include <utime.h>

namespace {

using daktest::DakTest;

// Asks the adapter for the location, so the removal in MissingBrokenOrEmptyReports hits the file
// the adapter names. writeReport spells its path out under the test root, so a change of location
// has to be made there too.
QString installDetailsPath()
{
    return CNORVDAKAdapter::getPathToInstallDetailsXML(true);
}

// One Component element. The report carries the file name in ComponentName, and that is what gets
// matched with ComponentFileName of a staged record. resultCode (a number) and result (a word) are
// separate fields and may disagree. The texts are inserted unescaped, so callers must pass nothing
// that XML would read as markup. InstalledVersion is fixed at 2.0 to stand out from the 1.0 of
// staged().
QByteArray component(const char* name, const char* result, bool success, const char* previous = "1.0",
                     int resultCode = 0)
{
    return QByteArray("<Component><ComponentName>") + name + "</ComponentName><ComponentDescription>Desc " + name
        + "</ComponentDescription><InstalledVersion>2.0</InstalledVersion><PreviousVersion>" + previous
        + "</PreviousVersion><ResultCode>" + QByteArray::number(resultCode) + "</ResultCode><IsComponentSuccess>"
        + (success ? "true" : "false") + "</IsComponentSuccess><ComponentReturnCode>" + result
        + "</ComponentReturnCode></Component>";
}

// A null components array leaves the ComponentResults section out, while an empty but non-null one
// would write an empty section. ComponentCount is fixed at 9, a figure no test's component list
// reaches, so a check can tell a copied count from a recomputed one. HasOmittedComponents is
// written as 0 and the other flags as words, which covers both spellings of a boolean.
QByteArray report(const QByteArray& node, const QByteArray& components)
{
    return "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><HasOmittedComponents>0"
           "</HasOmittedComponents><HasFailedDependencies>false</HasFailedDependencies><NodeReturnCode>"
        + node + "</NodeReturnCode><ComponentCount>9</ComponentCount>"
        + (components.isNull() ? QByteArray() : "<ComponentResults>" + components + "</ComponentResults>")
        + "</InstallDetails>";
}

// An inventory record as it stands before the deploy. ComponentName gets the prefix "staged " so
// that a test can see whether the merge kept it or took over the report's description.
HSharedPtr staged(const char* fileName, const char* result = "")
{
    HSharedPtr record(new CHIntent());
    record->amm(QStringLiteral("ComponentFileName"), QString::fromLatin1(fileName));
    record->amm(QStringLiteral("ComponentName"), QStringLiteral("staged %1").arg(QLatin1String(fileName)));
    record->amm(QStringLiteral("DeploymentResult"), QString::fromLatin1(result));
    record->amm(QStringLiteral("InstalledVersion"), QStringLiteral("1.0"));
    return record;
}

// Both category counts start at 1, so a test can notice when the rebuild resets them.
CHIntent inventoryOf(const HIntentList& records)
{
    CHIntent inventory;
    inventory.amm(QStringLiteral("ComponentInventory"), records, true);
    inventory.amm(QStringLiteral("FirmwareComponentCount"), 1);
    inventory.amm(QStringLiteral("SoftwareAndDriverComponentCount"), 1);
    return inventory;
}

// The ok flag is dropped here, so a test that must know whether a member exists at all asks
// hasMember instead.
QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record->gs(QLatin1String(name), ok);
}

HIntentList componentsOf(const CHIntent& inventory)
{
    bool ok = false;
    return inventory.ghl(QStringLiteral("ComponentInventory"), ok);
}

// Tests of this fixture write a report, seed the records where needed, and pass a local inventory
// to the adapter, which changes it in place. The return value gives the overall result, the
// inventory the details.
class ResultsTest : public DakTest
{
protected:
    // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but
    // runs on.
    void writeReport(const QByteArray& xml)
    {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/var/log/dak/localhost/DAK_InstallDetails.xml"), xml));
    }
    // The second argument is a raw JSON fragment with its own leading comma, written to follow
    // members that are already there.
    void records(const QByteArray& settings, const QByteArray& own)
    {
        seedRecords(settings, own);
    }
};

// The node code alone decides the result, the reboot flag and the status text: "1" gives 3, true
// and SuccessRebootRequired, although the only component reports plain Success. "255" and "-1"
// count as the same failure. An empty code gives 1, the number a missing report gives too, but
// here NodeStatus is still written, as Unknown.
TEST_F(ResultsTest, NodeCodeGivesResultRebootFlagAndStatus)
{
    struct Case
    {
        const char* node;
        int result;
        bool reboot;
        const char* status;
    };
    const Case cases[] = {
        {"1", 3, true, "SuccessRebootRequired"}, {"0", 2, false, "Success"}, {"3", 4, false, "UptoDate"},
        {"255", 5, false, "GeneralFailure"},    {"-1", 5, false, "GeneralFailure"}, {"", 1, false, "Unknown"},
    };
    records(QByteArray(), ", \"KAVCompName\": \"kav.vib\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        writeReport(report(c.node, component("a.zip", "Success", true)));
        // A fresh inventory for each case, since the call writes into it and values left from the
        // previous case could hide a member that was not set.
        CHIntent inventory = inventoryOf({staged("a.zip")});
        EXPECT_EQ(dak().updateDeployResults(inventory), c.result);
        bool ok = false;
        EXPECT_EQ(inventory.gb(QStringLiteral("RebootRequiredAfterDeploy"), ok), c.reboot);
        EXPECT_EQ(inventory.gs(QStringLiteral("NodeStatus"), ok), QLatin1String(c.status));
        // Stays true for the failing codes as well: the flag is taken from the report and not
        // worked out from the node code.
        EXPECT_TRUE(inventory.gb(QStringLiteral("IsInstallerSuccess"), ok));
        EXPECT_FALSE(inventory.gb(QStringLiteral("HasOmittedComponents"), ok));
    }
}

// The merge walks the staged records and looks each one up in the report by file name. The order
// of the inventory is kept, here a, kav, d, b, c, whatever order the report has.
TEST_F(ResultsTest, MergeRoadKeepsStagedRecordsAndMarksUntouchedOnes)
{
    records(QByteArray(), ", \"KAVCompName\": \"KAV.vib\"");
    // a.zip gets an empty previous version, which must come out as NotInstalled. c.zip is listed
    // twice with opposite outcomes to show which entry counts.
    writeReport(report("1", component("a.zip", "SuccessRebootRequired", true, "", 1) + component("b.zip", "Failed", false)
                                + component("c.zip", "FirstWord", false) + component("c.zip", "LastWord", true)));
    CHIntent inventory =
        inventoryOf({staged("a.zip"), staged("kav.vib", "Keep"), staged("d.zip"), staged("b.zip"), staged("c.zip")});
    ASSERT_EQ(dak().updateDeployResults(inventory), 3);

    const HIntentList out = componentsOf(inventory);
    ASSERT_EQ(out.size(), 5);
    EXPECT_EQ(member(out[0], "DeploymentResult"), QStringLiteral("SuccessRebootRequired"));
    EXPECT_EQ(member(out[0], "PreviousInstalledVersion"), QStringLiteral("NotInstalled"));
    EXPECT_EQ(member(out[0], "InstalledVersion"), QStringLiteral("2.0"));
    // The staged name survives; the report's "Desc a.zip" is not taken over on this road.
    EXPECT_EQ(member(out[0], "ComponentName"), QStringLiteral("staged a.zip"));
    EXPECT_EQ(member(out[1], "DeploymentResult"), QStringLiteral("Keep")); // the agent's own, any case
    EXPECT_EQ(member(out[2], "DeploymentResult"), QStringLiteral("ComponentNotSelectedForDeploy"));
    EXPECT_EQ(member(out[3], "DeploymentResult"), QStringLiteral("Failed"));
    EXPECT_EQ(member(out[4], "DeploymentResult"), QStringLiteral("LastWord")); // a repeated name: the later
    bool ok = false;
    // c.zip is absent because its later entry succeeded, so the list follows the final outcome of
    // each name. d.zip, which the report never mentions, is not a failure either.
    EXPECT_EQ(inventory.gsl(QStringLiteral("FailedComponents"), ok), (QStringList {"b.zip"}));
    // The count is the number of component records, not the report's figure.
    EXPECT_EQ(inventory.gll(QStringLiteral("ComponentCount"), ok), 5);
}

// Either condition alone is enough: the first road sets only the direct flag, the second only the
// requestor. On both, the old records are thrown away and new ones are built from the report, in
// its order.
TEST_F(ResultsTest, RebuildRoadForDirectDeployOrTheAggregationProduct)
{
    const QByteArray components = component("x.zip", "Success", true, "1.0", 3) + component("y.zip", "Failed", false)
        + component("z.zip", "Failed", false, "1.0", 1);
    struct Road
    {
        bool direct;
        const char* requestor;
    };
    for (const Road& road : {Road {true, "OS Administrator"}, Road {false, "kelo vorlane pack"}}) {
        SCOPED_TRACE(road.requestor);
        seedRecords();
        // The seeded JSON is edited as text and seeded again. QByteArray::replace does nothing
        // when the text is not found, so the fixture's JSON must keep these exact spellings,
        // blanks included, or the road is silently not taken.
        QByteArray json = seededRecords();
        json.replace("OS Administrator", road.requestor);
        if (road.direct)
            json.replace("\"DirectDeploy\": false", "\"DirectDeploy\": true");
        ASSERT_TRUE(seedAll(json));
        writeReport(report("0", components));
        CHIntent inventory = inventoryOf({staged("old.zip")});
        // Node code "0" gives 2 even though two of the three components failed; failures show up
        // in FailedComponents only.
        ASSERT_EQ(dak().updateDeployResults(inventory), 2);
        const HIntentList out = componentsOf(inventory);
        ASSERT_EQ(out.size(), 3);
        EXPECT_EQ(member(out[0], "ComponentFileName"), QStringLiteral("x.zip"));
        // With no staged record to keep, the name comes from ComponentDescription.
        EXPECT_EQ(member(out[0], "ComponentName"), QStringLiteral("Desc x.zip"));
        // The flag follows the numeric ResultCode: x.zip has 3 and gets No, z.zip has 1 and gets
        // Yes, although its return code says Failed.
        EXPECT_EQ(member(out[0], "RebootRequired"), QStringLiteral("No"));
        EXPECT_EQ(member(out[2], "RebootRequired"), QStringLiteral("Yes"));
        EXPECT_EQ(member(out[0], "VersionInBaseline"), QString());
        bool ok = false;
        EXPECT_EQ(inventory.gsl(QStringLiteral("FailedComponents"), ok), (QStringList {"y.zip", "z.zip"}));
        EXPECT_EQ(inventory.gll(QStringLiteral("ComponentCount"), ok), 3);
        // inventoryOf set this to 1; the rebuild puts it back to 0.
        EXPECT_EQ(inventory.gll(QStringLiteral("FirmwareComponentCount"), ok), 0);
        EXPECT_FALSE(inventory.gb(QStringLiteral("HasFailedDependencies"), ok));
    }
}

// One inventory goes through all three stages, so the NodeStatus checks also show that a report
// which cannot be read leaves no trace in it.
TEST_F(ResultsTest, MissingBrokenOrEmptyReports)
{
    records(QByteArray(), ", \"KAVCompName\": \"kav.vib\"");
    CHIntent inventory = inventoryOf({staged("a.zip")});
    QFile::remove(installDetailsPath());
    EXPECT_EQ(dak().updateDeployResults(inventory), 1);
    EXPECT_FALSE(inventory.hasMember(QStringLiteral("NodeStatus")));
    // The unclosed tag makes the XML malformed. The answer is the same 1 as for a missing file.
    writeReport("<InstallDetails><unclosed></InstallDetails>");
    EXPECT_EQ(dak().updateDeployResults(inventory), 1);
    EXPECT_FALSE(inventory.hasMember(QStringLiteral("NodeStatus")));

    // Node values only; the report's own count stays, the records are untouched.
    writeReport(report("0", QByteArray()));
    EXPECT_EQ(dak().updateDeployResults(inventory), 2);
    bool ok = false;
    // Without component results nothing is recounted, so the report's 9 is taken over, unlike on
    // the merge and rebuild roads.
    EXPECT_EQ(inventory.gll(QStringLiteral("ComponentCount"), ok), 9);
    // Still empty: a.zip is not marked ComponentNotSelectedForDeploy, because an absent section
    // says nothing about single components.
    EXPECT_EQ(member(componentsOf(inventory).first(), "DeploymentResult"), QString());
    EXPECT_TRUE(log.has(QStringLiteral("ComponentResults section is empty in file")));
}

// The return value tells the caller whether writing back can be skipped: false means the inventory
// was rewritten, true that it was left alone. The second argument selects activate-all.
TEST_F(ResultsTest, ActivationTurnsOnlyWaitingResultsIntoSuccess)
{
    // The waiting state is known in two forms, a code word and a sentence with mixed case. Both
    // must become Success, while Failed has to stay.
    CHIntent inventory = inventoryOf({staged("a.zip", "SuccessRebootRequired"), staged("b.zip", "Failed"),
                                      staged("c.zip", "success, REBOOT required to activate new version")});
    EXPECT_FALSE(dak().updateActivationResults(inventory, false));
    const HIntentList out = componentsOf(inventory);
    EXPECT_EQ(member(out[0], "DeploymentResult"), QStringLiteral("Success"));
    EXPECT_EQ(member(out[1], "DeploymentResult"), QStringLiteral("Failed"));
    EXPECT_EQ(member(out[2], "DeploymentResult"), QStringLiteral("Success"));
    bool ok = false;
    // The node status turns to Success although b.zip is still Failed.
    EXPECT_EQ(inventory.gs(QStringLiteral("NodeStatus"), ok), QStringLiteral("Success"));
    // Online the record is rewritten (its node status) even with nothing
    // left waiting: the caller writes it back.
    EXPECT_FALSE(dak().updateActivationResults(inventory, false));

    // Activate-all with nothing waiting: true, nothing to write back.
    EXPECT_TRUE(dak().updateActivationResults(inventory, true));
    CHIntent empty;
    // An inventory without a component list gives true even with the flag off, where the filled
    // one gave false.
    EXPECT_TRUE(dak().updateActivationResults(empty, false));
}

class ExecutionDetailsTest : public DakTest
{
protected:
    // The time is set after the write, because writing would move it back to now. utime counts
    // whole seconds, so files to be told apart by age need clearly different values, such as 0, 60
    // and 120.
    void details(const QString& name, const QByteArray& xml, qint64 ageSeconds)
    {
        const QString path = root.path(QStringLiteral("/var/log/dak/") + name);
        ASSERT_TRUE(root.writeFile(QStringLiteral("/var/log/dak/") + name, xml));
        struct utimbuf times;
        times.actime = times.modtime = static_cast<time_t>(QDateTime::currentSecsSinceEpoch() - ageSeconds);
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
};

TEST_F(ExecutionDetailsTest, ErrorCodeOfTheNewestFile)
{
    EXPECT_EQ(CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML(), QString());
    EXPECT_EQ(CNORVDAKAdapter::removeExecutionDetailsXMLs(), 0); // no folder at all

    struct Case
    {
        QByteArray xml;
        const char* code;
    };
    // A true startuperror makes the errorreport code win over the node's 9. Otherwise the
    // localhost node counts, in any letter case, so 3 of server1 is passed over for 7. A second
    // localhost node without an error does not wipe out the 4 found before. A missing code or
    // unreadable XML gives an empty string.
    const Case cases[] = {
        {"<d><startuperror>true</startuperror><errorreport><errorcode>DAK.1.StartFailed</errorcode></errorreport>"
         "<noderesults><node><name>localhost</name><error><code>9</code></error></node></noderesults></d>",
         "DAK.1.StartFailed"},
        {"<d><startuperror>false</startuperror><noderesults><node><name>server1</name><error><code>3</code></error>"
         "</node><node><name>LocalHost</name><error><code>7</code></error></node></noderesults></d>",
         "7"},
        {"<d><startuperror>1</startuperror></d>", ""},
        {"<d><noderesults><node><name>localhost</name></node></noderesults></d>", ""},
        {"<d><noderesults><node><name>localhost</name><error><code>4</code></error></node><node><name>localhost"
         "</name></node></noderesults></d>",
         "4"},
        {"not xml", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.constData());
        // The same file is overwritten on each pass, so it remains the only candidate until the
        // loop ends.
        details(QStringLiteral("DAK_Execution_Details_new.xml"), c.xml, 0);
        EXPECT_EQ(CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML(), QLatin1String(c.code));
    }

    // The one modified last is read, whatever the names say.
    details(QStringLiteral("DAK_Execution_Details_a.xml"),
            "<d><noderesults><node><name>localhost</name><error><code>newest</code></error></node></noderesults></d>", 0);
    // Rewriting this file is necessary: the loop left it with the current time, which could tie
    // with the _a file.
    details(QStringLiteral("DAK_Execution_Details_new.xml"),
            "<d><noderesults><node><name>localhost</name><error><code>older</code></error></node></noderesults></d>", 60);
    details(QStringLiteral("DAK_Execution_Details_z.xml"),
            "<d><noderesults><node><name>localhost</name><error><code>oldest</code></error></node></noderesults></d>", 120);
    EXPECT_EQ(CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML(), QStringLiteral("newest"));

    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/log/dak/other.xml"), "keep"));
    // Three files go and the result is 0, as it was with no folder at all: the value is a status,
    // not a count. other.xml shows that only execution-details names are matched.
    EXPECT_EQ(CNORVDAKAdapter::removeExecutionDetailsXMLs(), 0);
    EXPECT_EQ(QDir(root.path(QStringLiteral("/var/log/dak"))).entryList(QDir::Files), (QStringList {"other.xml"}));
}

// Puts the fake gatherlogs script into a signed update manager folder and points the process-wide
// engine directory into the test root, so archives are moved within it.
class GatherLogsTest : public DakTest
{
protected:
    // The base SetUp comes first because root and dakDir are used right after it. Signing comes
    // last, since a script changed after it is refused.
    void SetUp() override
    {
        DakTest::SetUp();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        ::chmod(QFile::encodeName(dakDir).constData(), 0700);
        // Saved before it is overwritten; TearDown puts it back so that later tests in the same
        // process see the former directory.
        m_oldEngine = CGlobal::g_engineTmpDir.path();
        CGlobal::g_engineTmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
        script = dakDir + QStringLiteral("/gatherlogs.sh");
        // QFile::copy does not overwrite an existing target, so a script already there has to go
        // first. Its absence is no error, hence no check.
        QFile::remove(script);
        ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_FAKE_GATHERLOGS), script));
        ::chmod(QFile::encodeName(script).constData(), 0700);
        logs = root.path(QStringLiteral("/var/tmp/kav/logs"));
        // The staged script runs only as part of a signed update manager.
        const kavtest::BundleTree tree(dakDir);
        for (const QString& f : kavtest::BundleTree::programFiles(kavtest::DakBuild::Newer)) {
            // Only absent files are created, which keeps the fake script that was just copied in.
            if (!QFile::exists(tree.file(f))) {
                ASSERT_TRUE(tree.writeFile(f));
            }
        }
        ASSERT_TRUE(tree.signAggregatedList());
    }
    void TearDown() override
    {
        CGlobal::g_engineTmpDir.setPath(m_oldEngine);
        DakTest::TearDown();
    }
    // Matches archives of any operation and any extension. Sorting by name makes the result
    // comparable with a fixed list.
    QStringList archivesIn(const QString& folder) const
    {
        return QDir(folder).entryList({QStringLiteral("*DAK_KAV_Logs_*")}, QDir::Files, QDir::Name);
    }

    // Full path of the script the tests change, and the folder finished archives are moved to.
    QString script;
    QString logs;

private:
    QString m_oldEngine;
};

// Ten archives meet in the log folder: eight Stage files, the earlier Deploy one and the new one.
// Six remain, so four Stage files are dropped.
TEST_F(GatherLogsTest, StagedScriptNamesMovesAndPrunes)
{
    // Eight older archives in the log archive folder and an older one of the
    // same operation beside the script.
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/logs"), 0700));
    for (int i = 0; i < 8; ++i) {
        // Even numbers become tar.gz and odd ones zip, so pruning has to handle both kinds.
        const QString name = QStringLiteral("/var/tmp/kav/logs/Stage_DAK_KAV_Logs_%1.%2").arg(i).arg(i % 2 ? "zip" : "tar.gz");
        ASSERT_TRUE(root.writeFile(name, "old"));
        struct utimbuf times;
        // One second apart, with number 0 the oldest; the two Deploy tar archives are newer than
        // all eight.
        times.actime = times.modtime = static_cast<time_t>(QDateTime::currentSecsSinceEpoch() - 1000 + i);
        ::utime(QFile::encodeName(root.path(name)).constData(), &times);
    }
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/Deploy_DAK_KAV_Logs_earlier.tar.gz"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/Deploy_DAK_KAV_Logs_kept.zip"), "x"));

    QString archive;
    ASSERT_TRUE(CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, true, dakDir, archive, true, true));
    const QString name = QFileInfo(archive).fileName();
    EXPECT_TRUE(name.startsWith(QLatin1String("Deploy_DAK_KAV_Logs_"))) << name.toStdString();
    // The returned path still names the script's folder, although the file has been moved to logs
    // by then. A caller that wants to open the archive must take the file name and look there.
    EXPECT_EQ(QFileInfo(archive).path(), QDir(dakDir).absolutePath());
    // value(0) yields an empty list if the script never ran, so the comparison fails without an
    // out-of-range access.
    EXPECT_EQ(fakes.calls(QStringLiteral("gatherlogs")).value(0),
              (QStringList {"--debuglogdir", CGlobal::g_tmpDir.canonicalPath() + QStringLiteral("/dak"), "-kavlogs"}));

    // Both tar archives of the operation moved; the zip stays; six kept, the
    // two oldest gone.
    const QStringList kept = archivesIn(logs);
    EXPECT_EQ(kept.size(), 6) << kept.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(kept.contains(name));
    EXPECT_TRUE(kept.contains(QStringLiteral("Deploy_DAK_KAV_Logs_earlier.tar.gz")));
    EXPECT_FALSE(kept.contains(QStringLiteral("Stage_DAK_KAV_Logs_0.tar.gz")));
    EXPECT_FALSE(kept.contains(QStringLiteral("Stage_DAK_KAV_Logs_1.zip")));
    EXPECT_EQ(archivesIn(dakDir), (QStringList {"Deploy_DAK_KAV_Logs_kept.zip"}));
    // The archive is a real one of the script's making.
    EXPECT_EQ(QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-tzf"), logs + QLatin1Char('/') + name}), 0);
}

// The refusals come first, because the empty call list proves that nothing has run so far; the
// loop at the end does run the script.
TEST_F(GatherLogsTest, RefusedScriptsAndNames)
{
    QString archive;
    // Only in the update manager's folder, not preferred: nothing runs.
    EXPECT_FALSE(CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), false, false, dakDir, archive, false, false));
    EXPECT_TRUE(log.has(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist")));
    EXPECT_TRUE(fakes.calls(QStringLiteral("gatherlogs")).isEmpty());

    // A script others may change is not run.
    ::chmod(QFile::encodeName(script).constData(), 0720);
    // Mode 0720 adds write permission for the group, and that alone is enough for the refusal.
    EXPECT_FALSE(CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, false, dakDir, archive, false, false));
    EXPECT_TRUE(fakes.calls(QStringLiteral("gatherlogs")).isEmpty());
    ::chmod(QFile::encodeName(script).constData(), 0700);

    // A staged script changed after the signing is not run either.
    {
        const QByteArray signedScript = kavtest::readFile(script);
        ASSERT_TRUE(cryptotest::writeAll(script, signedScript + "# changed\n"));
        ::chmod(QFile::encodeName(script).constData(), 0700);
        EXPECT_FALSE(CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, false, dakDir, archive, false, false));
        EXPECT_TRUE(fakes.calls(QStringLiteral("gatherlogs")).isEmpty());
        EXPECT_TRUE(log.has(QStringLiteral("DAK is not run: its files in ")));
        // Putting the exact bytes back makes the file match its signature again, which the output
        // cases below depend on.
        ASSERT_TRUE(cryptotest::writeAll(script, signedScript));
        ::chmod(QFile::encodeName(script).constData(), 0700);
    }

    // Names in the output that are no archive of the script's folder.
    const QByteArray outputs[] = {
        "nothing here\n",
        "see ../DAK_KAV_Logs_x.tar.gz\n",
        "DAK_KAV_Logs_\nmissing.tar.gz\n",
        "DAK_KAV_Logs_absent.tar.gz\n",
    };
    // The script runs here but prints, in turn, no name, a name behind a parent folder, a name
    // split by a line break, and a well-formed name whose file does not exist.
    for (const QByteArray& out : outputs) {
        SCOPED_TRACE(out.constData());
        ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/gatherlogs.out"), out));
        EXPECT_FALSE(CNORVDAKAdapter::gatherLogs(QStringLiteral("Deploy"), true, false, dakDir, archive, false, false));
        // The same variable served the earlier calls too; a rejected name must not reach the
        // caller through it.
        EXPECT_TRUE(archive.isEmpty());
    }
    EXPECT_TRUE(log.has(QStringLiteral("Error while locating logs file")));
}

} // namespace
