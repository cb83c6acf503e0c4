// The component download: the three filter roads with the older agent
// packages left out, the bundle with nothing to stage, the free-space road,
// the staging budget's edge and the staging directory it writes into.
#include "componentsfixture.h"

#include <QRegExp>

#include <unistd.h>

#include "constants.h"

using stagingtest::ComponentsTest;

namespace {

// Drives the stage executor's downloadComponents() from a packages folder into the staging
// directory. A test lays out the packages with put() or bundle(), sets records where it needs
// them, makes the call and then compares four things: the return code, the staged tree, the status
// records and the log. The call also answers through two references, the component records of a
// direct deploy and a flag for "nothing to stage". Staged files are not overwritten, so a test
// that repeats the call empties the staging directory first unless the clash is what it wants.
const char* const kOlder = "kav-2.3.0-12.linux.x86_64.rpm";

class DownloadTest : public ComponentsTest
{
protected:
    void bundle(bool withOlder)
    {
        // The names cover different rules of the table below. notes.txt and sub/c.rpm are staged
        // by no row, the XML file and the a_conf tree by every row, and XY999999.scexe just when
        // it is named.
        for (const char* name : {"a.rpm", "a-1.compsig", "B.rpm", "RQ104000.scexe", "XY999999.scexe", "BP1234.XML",
                                 "notes.txt", "sub/c.rpm", "a_conf/a.cfg", "a_conf/deep/b.cfg"})
            ASSERT_TRUE(put(packages, QLatin1String(name)));
        if (withOlder) {
            ASSERT_TRUE(put(packages, QLatin1String(kOlder)));
        }
    }
    // Turns each record into "filename|name" so that lists can be compared. The ok answers are not
    // looked at; an expected "a.rpm|" means that the name is empty.
    QStringList recordNames(const HIntentList& records)
    {
        QStringList out;
        for (const HSharedPtr& r : records) {
            bool ok = false;
            out << r->gs(QStringLiteral("filename"), ok) + QLatin1Char('|') + r->gs(QStringLiteral("name"), ok);
        }
        return out;
    }
};

TEST_F(DownloadTest, SelectionTable)
{
    const QStringList conf {"a_conf", "a_conf/a.cfg", "a_conf/deep", "a_conf/deep/b.cfg"};
    struct Case
    {
        const char* what;
        bool direct;
        QStringList given;
        bool debranded;
        // Whether the older agent package lies in the bundle.
        bool older;
        // The self-update flag as recorded before the call; the last field is what it must be
        // afterwards.
        bool selfUpdate;
        QStringList staged;
        QStringList records;
        bool selfUpdateAfter;
    };
    // Five entries that must give three records. A.RPM repeats a.rpm in another letter case and is
    // dropped, and the entry without InstallComponent is skipped. The older package and the file
    // that does not exist keep their records, although neither is staged.
    const QByteArray installSet = R"(, "InstallSet": [{"InstallComponent": "a.rpm"}, {"InstallComponent": "A.RPM"},
        {"Other": "x"}, {"InstallComponent": "kav-2.3.0-12.linux.x86_64.rpm"}, {"InstallComponent": "nothere.rpm"}])";
    // An older package is never staged. It also turns self-update off when the default rule finds
    // it or the caller names it, but not in a direct deploy, nor when other names are given. Given
    // names ignore letter case: "b.rpm" stages B.rpm. A direct deploy takes the install set and
    // not the given names, so B.rpm stays out even where it is given; its debranded form adds the
    // compsig file.
    const Case cases[] = {
        {"default rule, branded", false, {}, false, true, true,
         QStringList {"B.rpm", "BP1234.XML", "RQ104000.scexe", "a.rpm"} + conf, {}, false},
        {"default rule, debranded", false, {}, true, true, true, QStringList {"B.rpm", "BP1234.XML", "a.rpm"} + conf, {},
         false},
        {"default rule, no older package", false, {}, false, false, true,
         QStringList {"B.rpm", "BP1234.XML", "RQ104000.scexe", "a.rpm"} + conf, {}, true},
        {"self-update off stays off", false, {}, false, true, false,
         QStringList {"B.rpm", "BP1234.XML", "RQ104000.scexe", "a.rpm"} + conf, {}, false},
        {"given names", false, {"XY999999.scexe", "b.rpm"}, false, true, true,
         QStringList {"B.rpm", "BP1234.XML", "XY999999.scexe"} + conf, {}, true},
        {"given names with an older package", false, {"b.rpm", kOlder}, true, true, true,
         QStringList {"B.rpm", "BP1234.XML"} + conf, {}, false},
        {"direct deploy, debranded", true, {"B.rpm"}, true, true, true,
         QStringList {"BP1234.XML", "a-1.compsig", "a.rpm"} + conf,
         {"a.rpm|", "kav-2.3.0-12.linux.x86_64.rpm|", "nothere.rpm|"}, true},
        {"direct deploy, branded", true, {}, false, true, true, QStringList {"BP1234.XML", "a.rpm"} + conf,
         {"a.rpm|", "kav-2.3.0-12.linux.x86_64.rpm|", "nothere.rpm|"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees are rebuilt for each row, because bundle() adds files but removes none and an
        // older package from the row before would stay.
        QDir(packages).removeRecursively();
        QDir(staging).removeRecursively();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        bundle(c.older);
        // Just the direct rows get an install set.
        seedRecords(c.direct ? installSet : QByteArray(), c.selfUpdate);
        log.clear();
        HIntentList records;
        QStringList given = c.given;
        bool nothing = false;
        EXPECT_EQ(stage().downloadComponents(packages, staging, records, given, c.direct, c.debranded, nothing),
                  RC_Success);
        // Leaving the older package out is not "nothing to stage" while other files remain.
        EXPECT_FALSE(nothing);
        QStringList expected = c.staged;
        expected.sort();
        EXPECT_EQ(kavtest::treeOf(staging), expected);
        EXPECT_EQ(recordNames(records), c.records);
        EXPECT_EQ(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool(), c.selfUpdateAfter);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Pending"));
        // The exclusion is logged when the older package is present and the road in use would have
        // picked it. In the row "given names" it lies in the folder but was not asked for, so no
        // line is expected. The direct rows do log it, although their self-update flag stays on.
        EXPECT_EQ(log.has(QStringLiteral("contents of exclusion list are :kav-2.3.0-12.linux.x86_64.rpm")),
                  c.older && (c.direct || c.given.isEmpty() || c.given.contains(QLatin1String(kOlder))));
        EXPECT_TRUE(log.has(QStringLiteral("Elapsed time = ")));
    }
}

TEST_F(DownloadTest, DefaultRuleNamesFortyPackagesOfTheGivenForm)
{
    QStringList names;
    for (const char* name : KavConst::DefaultStagePackages)
        names << QLatin1String(name);
    EXPECT_EQ(names.size(), 40);
    // removeDuplicates() returns how many entries it took out, so 0 means that the forty names
    // differ.
    EXPECT_EQ(names.removeDuplicates(), 0);
    // exactMatch() tests the whole name. The form alone does not select a package: XY999999.scexe
    // fits it too, yet the default rule in the table above leaves it in the bundle.
    for (const QString& n : names)
        EXPECT_TRUE(QRegExp(QStringLiteral("[A-Z]{2}[0-9]{6}\\.scexe")).exactMatch(n)) << n.toStdString();
}

TEST_F(DownloadTest, OnlyOlderAgentPackagesMeansNothingToStage)
{
    // The second name has another version and is in capitals, and must still count as an older
    // agent package. The XML file and the a_conf folder go along with packages but are no reason
    // to stage by themselves.
    for (const char* name : {"kav-2.3.0-12.linux.x86_64.rpm", "KAV-2.2.0.LINUX.X86_64.RPM", "bp1.xml"})
        ASSERT_TRUE(put(packages, QLatin1String(name)));
    ASSERT_TRUE(put(packages, QStringLiteral("a_conf/x")));
    // Removed so that its absence after the call shows that the call did not even create it.
    QDir(staging).removeRecursively();
    HIntentList records;
    QStringList given;
    bool nothing = false;
    EXPECT_EQ(stage().downloadComponents(packages, staging, records, given, false, false, nothing), RC_Success);
    EXPECT_TRUE(nothing);
    EXPECT_FALSE(QFileInfo::exists(staging)) << "nothing copied, not even the bundle XML";
    const QJsonObject settings = record("settings");
    // With nothing to stage the request ends as Activated with Success, not as a failure and not
    // as Pending.
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("Activated"));
    EXPECT_EQ(settings.value(QStringLiteral("MessageID")).toString(), QStringLiteral("Success"));
    EXPECT_FALSE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
    // The elapsed time is logged after a copy attempt or a failed space check, so its absence
    // shows that the call turned back before either.
    EXPECT_FALSE(log.has(QStringLiteral("Elapsed time = ")));
}

TEST_F(DownloadTest, TooLittleSpaceFailsWithTheDemandedFigure)
{
    ASSERT_TRUE(put(packages, QStringLiteral("small.rpm"), QByteArray(1000, 's')));
    // A sparse file of 1 TiB takes hardly any room but counts with its full length. The test needs
    // a disk with less than twice that free.
    ASSERT_TRUE(sparse(packages + QStringLiteral("/huge.rpm"), qint64(1) << 40));
    HIntentList records;
    QStringList given;
    bool nothing = false;
    EXPECT_EQ(stage().downloadComponents(packages, staging, records, given, false, true, nothing),
              RC_InsufficientDiskSpace);
    EXPECT_FALSE(nothing);
    // small.rpm would have fitted, but space is judged for the whole selection before the first
    // copy.
    EXPECT_TRUE(kavtest::treeOf(staging).isEmpty());
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"),
              QStringLiteral("InsufficientDiskSpace"));
    // Twice the sum of both files: 2 * (1099511627776 + 1000) = 2199023257552. The figure goes
    // into the message as its second argument, after the directory.
    const QString demanded = QString::number(2 * ((quint64(1) << 40) + 1000));
    EXPECT_EQ(additional(), QStringList {QStringLiteral("KAV.2.4.0.InsufficientDiskSpaceDetail[%1|%2]").arg(staging, demanded)});
    EXPECT_TRUE(log.has(QStringLiteral("Elapsed time = ")));
}

// A copy that fails (a candidate already staged) on the budget's edge.
TEST_F(DownloadTest, FailedCopyWithinAndPastTheBudget)
{
    struct Case { const char* offset; RetCode rc; const char* id; };
    // The budget is 7200000 ms, two hours, and its edge still belongs to it: at exactly that
    // figure the failed copy is reported as such, one millisecond later the timeout takes its
    // place.
    const Case cases[] = {{"7200000", RC_FileCopyError, "FileCopyError"},
                          {"7200001", RC_StagingTimeOutOccurred, "StagingTimeOutOccurred"}};
    ASSERT_TRUE(put(packages, QStringLiteral("a.rpm")));
    ASSERT_TRUE(put(packages, QStringLiteral("b.rpm")));
    // The file in the way makes the copy fail. Its content is read again below to show that it was
    // not replaced.
    ASSERT_TRUE(put(staging, QStringLiteral("b.rpm"), "old"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The offset stands in for hours of waiting. The last argument makes the second row
        // overwrite the value of the first.
        setenv("KAV_STAGING_CLOCK_OFFSET_MS", c.offset, 1);
        log.clear();
        HIntentList records;
        QStringList given;
        bool nothing = false;
        EXPECT_EQ(stage().downloadComponents(packages, staging, records, given, false, true, nothing), c.rc);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
        EXPECT_EQ(settings("MessageID"), QLatin1String(c.id));
        EXPECT_TRUE(log.has(QStringLiteral("Copying failed")));
        EXPECT_TRUE(log.has(QStringLiteral("Elapsed time = %1").arg(QLatin1String(c.offset))));
        EXPECT_EQ(kavtest::readFile(staging + QStringLiteral("/b.rpm")), "old");
    }
}

TEST_F(DownloadTest, StagingDirectoryIsCreatedPrivateOrRefused)
{
    ASSERT_TRUE(put(packages, QStringLiteral("a.rpm")));
    const QString outside = root.path(QStringLiteral("/elsewhere"));
    ASSERT_TRUE(QDir().mkpath(outside));
    struct Case { const char* what; int kind; RetCode rc; };
    const Case cases[] = {{"missing", 0, RC_Success}, {"world-writable", 1, RC_FileCopyError},
                          {"a link", 2, RC_FileCopyError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters. QFile::remove() takes away a link left by the row before without
        // touching its target; on a real folder it fails, and the next line deletes the tree.
        QFile::remove(staging);
        QDir(staging).removeRecursively();
        if (c.kind == 1) {
            ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0777));
        }
        if (c.kind == 2) {
            // The chmod below follows this link and gives the target mode 0700, so the refusal is
            // due to the link and not to an open folder behind it.
            ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(staging).constData()), 0);
        }
        ::chmod(QFile::encodeName(staging).constData(), c.kind == 1 ? 0777 : 0700);
        HIntentList records;
        QStringList given;
        bool nothing = false;
        EXPECT_EQ(stage().downloadComponents(packages, staging, records, given, false, true, nothing), c.rc);
        if (c.kind == 0) {
            // No folder existed before the call, so this is the mode the call itself gave it.
            EXPECT_EQ(stagingtest::modeOf(staging), 0700);
            EXPECT_EQ(kavtest::treeOf(staging), QStringList {"a.rpm"});
        } else {
            EXPECT_TRUE(log.has(QStringLiteral("Refusing to use the staging directory")));
            // Must stay empty: a file here would mean that the copy had followed the link.
            EXPECT_TRUE(kavtest::treeOf(outside).isEmpty());
            EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("/a.rpm")));
        }
    }
}

} // namespace
