// The staging directory brought to the applicable components: removal by
// prefix pattern (".SCEXE", ".vmexe", "_conf" folders, a failing delete) and
// the copy from the packages folder (agent packages skipped, no overwrite,
// signature files and "_conf" folders, the progress message, the bundle XML,
// names from the report that are not plain file names).
#include "componentsfixture.h"

#include <unistd.h>

using stagingtest::reportRecords;
using stagingtest::ComponentsTest;

namespace {

class ApplicableTest : public ComponentsTest
{
protected:
    void stagedHold(const QStringList& names)
    {
        for (const QString& n : names)
            ASSERT_TRUE(put(staging, n));
    }
    // The progress message written by the copy: 118 and its argument text.
    QStringList progress()
    {
        const QStringList ids = additional();
        const QString id = QStringLiteral("KAV.2.4.0.StageComponent");
        if (ids.size() != 1 || !ids.first().startsWith(id))
            return QStringList {QStringLiteral("<no progress message>")};
        const QString args = ids.first().mid(id.size());
        return args.isEmpty() ? QStringList() : args.mid(1, args.size() - 2).split(QLatin1Char('|'));
    }
};

TEST_F(ApplicableTest, RemovalKeepsWhatThePrefixesCover)
{
    stagedHold({"AB123456.SCEXE", "AB123456.compsig", "AB123456_conf/x.cfg", "fw.vmexe", "keep.rpm", "keep.compsig",
                "keep_conf/sub/deep.cfg", "old.rpm", "old.compsig", "old_conf/sub/y.cfg", "other.scexe", "bp1.xml",
                "notes.txt", "x64/dak_bin_x64", "x64/skip.rpm"});
    HIntentList records = reportRecords({"AB123456.SCEXE", "fw.vmexe", "keep.rpm"});
    EXPECT_EQ(stage().removeInApplicableComponents(staging, records), RC_NoError);
    EXPECT_EQ(kavtest::treeOf(staging), (QStringList {"AB123456.SCEXE", "AB123456.compsig", "AB123456_conf", "AB123456_conf/x.cfg",
                                           "bp1.xml", "fw.vmexe", "keep.compsig", "keep.rpm", "keep_conf",
                                           "keep_conf/sub", "keep_conf/sub/deep.cfg", "notes.txt", "x64",
                                           "x64/dak_bin_x64", "x64/skip.rpm"}));
}

TEST_F(ApplicableTest, RemovalWithoutUsablePatternsDeletesNothing)
{
    const QStringList staged {"a.rpm", "b.scexe", "c.compsig", "d_conf"};
    for (const QStringList& files : {QStringList(), QStringList {"a.bc"}}) {
        SCOPED_TRACE(files.join(QLatin1Char(',')).toStdString());
        stagedHold({"a.rpm", "b.scexe", "c.compsig"});
        ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/d_conf")));
        HIntentList records = reportRecords(files);
        EXPECT_EQ(stage().removeInApplicableComponents(staging, records), RC_NoError);
        EXPECT_EQ(kavtest::treeOf(staging), staged);
    }
}

TEST_F(ApplicableTest, RemovalGoesOnPastAFailedDelete)
{
    // A staged "_conf" entry that is a link is not followed: its removal
    // fails, what it points at survives, and the walk goes on.
    const QString outside = root.path(QStringLiteral("/elsewhere"));
    ASSERT_TRUE(put(outside, QStringLiteral("precious")));
    stagedHold({"a_old.rpm", "z.rpm"});
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(staging + QStringLiteral("/b_conf")).constData()),
              0);
    HIntentList records = reportRecords({"z.rpm"});
    EXPECT_EQ(stage().removeInApplicableComponents(staging, records), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("Unable to delete folder %1/b_conf").arg(staging)));
    EXPECT_EQ(kavtest::treeOf(staging), (QStringList {"b_conf", "z.rpm"}));
    EXPECT_EQ(kavtest::treeOf(outside), QStringList {"precious"});
}

TEST_F(ApplicableTest, CopyTable)
{
    struct Case
    {
        const char* what;
        QStringList files;
        QStringList source;  // besides the named packages
        QStringList staged;  // in the staging directory before
        RetCode rc;
        QStringList after;   // staging directory afterwards
        QStringList progress;
    };
    const Case cases[] = {
        {"agent packages skipped, the rest copied with signatures and folders",
         {"kav-2.2.0-5.linux.x86_64.rpm", "abc.rpm", "CP41101.EXE", "abc.scexe"},
         {"abc.compsig", "abc_conf/c.cfg", "abc.scexe_conf/s.cfg", "abc.scexe.compsig", "zz_conf/z.cfg", "bp2.xml"},
         {},
         RC_NoError,
         {"abc.compsig", "abc.rpm", "abc.scexe", "abc.scexe.compsig", "abc.scexe_conf", "abc.scexe_conf/s.cfg", "abc_conf",
          "abc_conf/c.cfg", "bp1.xml"},
         {"abc.rpm,abc.scexe"}},
        {"no overwrite: the walk stops, the XML is still copied", {"a.rpm", "b.rpm", "c.rpm"}, {}, {"b.rpm"},
         RC_FileCopyError, {"a.rpm", "b.rpm", "bp1.xml"}, {}},
        {"no bundle XML", {"a.rpm"}, {"-bp1.xml"}, {}, RC_FileCopyError, {"a.rpm"}, {"a.rpm"}},
        {"names that are not plain", {"../evil.rpm", "sub/x.rpm", "", "a.rpm"}, {"sub/x.rpm"}, {}, RC_FileCopyError,
         {"a.rpm", "bp1.xml"}, {"a.rpm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(packages).removeRecursively();
        QDir(staging).removeRecursively();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        ASSERT_TRUE(put(root.path(QStringLiteral("/media/bundle")), QStringLiteral("evil.rpm"), "outside"));
        bool xml = true;
        for (const QString& f : c.source) {
            if (f == QLatin1String("-bp1.xml"))
                xml = false;
            else {
                ASSERT_TRUE(put(packages, f));
            }
        }
        if (xml) {
            ASSERT_TRUE(put(packages, QStringLiteral("bp1.xml"), "new"));
        }
        for (const QString& f : c.files)
            if (!f.isEmpty() && !f.contains(QLatin1Char('/'))) {
                ASSERT_TRUE(put(packages, f));
            }
        for (const QString& f : c.staged)
            ASSERT_TRUE(put(staging, f, "old"));
        ASSERT_TRUE(put(staging, QStringLiteral("bp1.xml"), "stale"));
        log.clear();
        seedRecords();
        EXPECT_EQ(stage().copyApplicableComponents(reportRecords(c.files, QStringLiteral("Disp")), staging, packages,
                                                   QStringLiteral("abc.rpm")),
                  c.rc);
        QStringList after = c.after;
        if (!xml)
            after << QStringLiteral("bp1.xml");
        after.sort();
        EXPECT_EQ(kavtest::treeOf(staging), after);
        EXPECT_EQ(progress(), c.progress);
        if (xml) {
            EXPECT_EQ(kavtest::readFile(staging + QStringLiteral("/bp1.xml")), "new") << "the bundle XML is replaced";
        }
        for (const QString& f : c.staged)
            EXPECT_EQ(kavtest::readFile(staging + QLatin1Char('/') + f), "old");
    }
    EXPECT_TRUE(QFileInfo::exists(root.path(QStringLiteral("/media/bundle/evil.rpm"))));
}

TEST_F(ApplicableTest, CopyLogsSkipsAndMessages)
{
    ASSERT_TRUE(put(packages, QStringLiteral("kav-2.3.1-2.linux.x86_64.rpm")));
    ASSERT_TRUE(put(packages, QStringLiteral("a.rpm")));
    ASSERT_TRUE(put(packages, QStringLiteral("b.rpm")));
    ASSERT_TRUE(put(packages, QStringLiteral("bp1.xml")));
    ASSERT_TRUE(put(staging, QStringLiteral("b.rpm")));
    HIntentList records = reportRecords({"kav-2.3.1-2.linux.x86_64.rpm", "a.rpm"}, QStringLiteral("Disp A"));
    records += reportRecords({"b.rpm"});
    EXPECT_EQ(stage().copyApplicableComponents(records, staging, packages, QString()), RC_FileCopyError);
    EXPECT_TRUE(log.text().contains(QLatin1String("Skipping KAV component[kav-2.3.1-2.linux.x86_64.rpm] to block rewrite/downgrade")));
    EXPECT_TRUE(log.has(QStringLiteral("Staging a.rpm : Disp A")));
    EXPECT_TRUE(log.has(QStringLiteral("Staging failed b.rpm")));
    EXPECT_TRUE(log.has(QStringLiteral("Successfully copied bp1.xml file from swpackages to staging directory")));
}

TEST_F(ApplicableTest, CopyNeedsRoomForTwiceTheNamedPackages)
{
    ASSERT_TRUE(put(packages, QStringLiteral("bp1.xml")));
    ASSERT_TRUE(put(packages, QStringLiteral("a.rpm")));
    ASSERT_TRUE(sparse(packages + QStringLiteral("/huge.rpm"), qint64(1) << 40));
    // A name that is not in the folder counts nothing; the free space is real.
    EXPECT_TRUE(stage().checkFreeSpaceNorvdakComp(packages, reportRecords({"a.rpm", "missing.rpm"}), staging));
    EXPECT_TRUE(stage().checkFreeSpaceNorvdakComp(packages, reportRecords({"huge.rpm"}), staging + QStringLiteral("/none")))
        << "free space that cannot be read passes";
    EXPECT_EQ(stage().copyApplicableComponents(reportRecords({"a.rpm", "huge.rpm"}), staging, packages, QString()),
              RC_Failure);
    EXPECT_TRUE(kavtest::treeOf(staging).isEmpty());
    EXPECT_TRUE(log.has(QStringLiteral("Insufficient available disk space to copy the components; Staging Failed")));
    EXPECT_TRUE(additional().isEmpty()) << "no progress message";
}

} // namespace
