// The stage command's copies of the update manager's files from a bundle
// tree into the staging directory, the component signature files, and the
// free-space checks (decided on a given free figure, and read with the real
// df).
#include <QDir>
#include <QFileInfo>

#include <functional>
#include <sys/stat.h>

#include "bundlesigner.h"
#include "stagingfixture.h"

namespace {

using kavtest::DakBuild;
using stagingtest::StagingTest;

// Checks the stage executor's copy steps and free-space checks. BundleTree lays out the source,
// copyRequired() and copyRemaining() run a step while keeping its printed text, and the staged
// tree is compared with a list built by requiredFor() and prefixed(). Status records and the log
// tell a failure that is reported from one that is just returned. What is already staged is not
// overwritten, so a repeated run needs an emptied staging directory, except where the clash is the
// point of the test.
QStringList prefixed(const QString& prefix, const QStringList& names)
{
    QStringList out;
    for (const QString& n : names)
        out << prefix + n;
    return out;
}

class StageCopyTest : public StagingTest
{
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        // The timer is global to the process; starting it here keeps the time of earlier tests out
        // of this one.
        CGlobal::g_timer.start();
    }

    // The bundle of the given build, and the copies the stage road makes
    // before the update manager's checks.
    // restFiles null: the build's own list.
    RetCode copyRequired(bool debranded, const QStringList* restFiles = nullptr, bool build = true)
    {
        // With build false the bundle stays as the test has altered it; laying it out again would
        // bring back a file removed on purpose. With build true the old tree goes first, so that
        // no file of the other build is left in it.
        if (build) {
            QDir(bundle.dir()).removeRecursively();
            // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
            EXPECT_TRUE(bundle.layOutPackages(debranded ? DakBuild::Newer : DakBuild::Older));
        }
        CStageCommandExecutor& executor = stage();
        shelltest::StdoutCapture out;
        const RetCode rc = executor.copyRequiredFiles(
            bundle.dir(), staging, debranded, CStageCommandExecutor::dakFileNames(debranded),
            restFiles ? *restFiles : CStageCommandExecutor::restToolFileNames(debranded));
        printed = out.text();
        return rc;
    }
    // Uses the bundle as it stands, so the caller has to lay it out first.
    RetCode copyRemaining(bool debranded)
    {
        CStageCommandExecutor& executor = stage();
        shelltest::StdoutCapture out;
        const RetCode rc = executor.copyRemainingFiles(bundle.dir(), staging, debranded,
                                                       CStageCommandExecutor::remainingFileNames());
        printed = out.text();
        return rc;
    }
    QStringList staged() const { return kavtest::treeOf(staging); }
    // A missing path answers false just like a file without the bit, so a false answer does not
    // show that the file is there.
    static bool ownerExecutable(const QString& path)
    {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IXUSR);
    }

    // Built from root before SetUp() runs; this works because the base class is constructed before
    // the members of this one.
    kavtest::BundleTree bundle {root.path(QStringLiteral("/media/norvkavvmediaiso/packages"))};
    QString printed;
};

// What copyRequiredFiles leaves for each build.
QStringList requiredFor(bool debranded)
{
    // The prefix goes before the build's own programs, as in dak_bin_x64 and norvdak_bin_x64. The
    // two kelocfg files have the same name in both builds.
    const QString build = QLatin1String(debranded ? "dak" : "norvdak");
    QStringList out{QStringLiteral("gatherlogs.sh"), QLatin1String(debranded ? "dak810_b1234.txt" : "norvdak753_b1234.txt"),
                    QStringLiteral("DAKRegistryEN.json"), QStringLiteral("x64")};
    out << kavtest::BundleTree::signatureLists();
    out << prefixed(QStringLiteral("x64/"), {build + QStringLiteral("_bin_x64"), build + QStringLiteral("_drop_table_x64"),
                                            build + QStringLiteral("_migration_x64"), build + QStringLiteral("_service_x64"),
                                            QStringLiteral("kelocfg"), QStringLiteral("libkelocfg64.so")});
    // The REST tool belongs to the debranded build alone. Its folders are listed as well as its
    // files, because the tree listing holds both.
    if (debranded)
        out << QStringLiteral("x64/rest") << QStringLiteral("x64/rest/plugins")
            << prefixed(QStringLiteral("x64/rest/"), kavtest::BundleTree::restFiles());
    // The lists are compared position by position, so this one needs the sorted order of the tree
    // listing.
    out.sort();
    return out;
}

TEST_F(StageCopyTest, RequiredFilesOfBothBuilds)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded ? "debranded" : "branded");
        QDir(staging).removeRecursively();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        // A REST tool list given to the branded build is ignored.
        const QStringList restFiles = CStageCommandExecutor::restToolFileNames(true);
        // The debranded list is passed in both rounds, but requiredFor(false) has no x64/rest, so
        // a copy made for the branded build would show up as extra entries.
        EXPECT_EQ(copyRequired(debranded, &restFiles), RC_NoError);
        EXPECT_EQ(staged(), requiredFor(debranded));
        EXPECT_EQ(printed, QStringLiteral("Copying DAK files to %1...\n").arg(staging));
        const QString program = QLatin1String(debranded ? "/x64/dak_bin_x64" : "/x64/norvdak_bin_x64");
        EXPECT_TRUE(ownerExecutable(staging + program));
        EXPECT_TRUE(ownerExecutable(staging + QStringLiteral("/gatherlogs.sh")));
        // A list of hashes is data and must not come out executable as the program and the script
        // do.
        EXPECT_FALSE(ownerExecutable(staging + QStringLiteral("/dak_linux64.hash")));
        EXPECT_EQ(additional(), QStringList{QStringLiteral("KAV.2.4.0.CopyingRequiredFiles")});
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Pending")) << "progress only";
    }
}

TEST_F(StageCopyTest, RemainingFilesOfBothBuilds)
{
    // One bundle serves both rounds, and it holds the driver folder. That the branded round leaves
    // the folder out is thus due to the flag and not to the source.
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded ? "debranded" : "branded");
        QDir(staging).removeRecursively();
        // x64 is made beforehand, as the copy of the required files would have left it. In the
        // branded round it stays in the tree as an empty folder.
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory/x64"), 0700));
        EXPECT_EQ(copyRemaining(debranded), RC_NoError);
        QStringList expected = kavtest::BundleTree::remainingFiles();
        expected << QStringLiteral("x64");
        if (debranded)
            expected << QStringLiteral("x64/knaldriver") << QStringLiteral("x64/knaldriver/modules")
                     << prefixed(QStringLiteral("x64/knaldriver/"), kavtest::BundleTree::knalDriverFiles());
        expected.sort();
        EXPECT_EQ(staged(), expected);
        EXPECT_TRUE(log.has(QStringLiteral("Copying remaining DAK files to %1").arg(staging)));
    }
}

TEST_F(StageCopyTest, AMissingProgramIsNoErrorHere)
{
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    ASSERT_TRUE(QFile::remove(bundle.file(QStringLiteral("x64/dak_bin_x64"))));
    // build is false, or the program removed above would be laid out again. The step answers
    // RC_NoError and simply stages one file less.
    EXPECT_EQ(copyRequired(true, nullptr, false), RC_NoError);
    QStringList expected = requiredFor(true);
    expected.removeAll(QStringLiteral("x64/dak_bin_x64"));
    EXPECT_EQ(staged(), expected);
}

TEST_F(StageCopyTest, FailedCopiesOfTheUpdateManager)
{
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    // mkpath(".") creates the folder itself.
    QDir(root.path(QStringLiteral("/outside"))).mkpath(QStringLiteral("."));
    struct Row {
        const char* what;
        std::function<void()> prepare;
        RetCode result;
        bool catalogue; // the message catalogue staged afterwards
    };
    // The rows show the order of the steps. Trouble in x64 ends the copy before the message
    // catalogue is staged and returns a plain RC_Failure. The REST tool comes after the catalogue,
    // and its failure is the one that is printed and recorded. That row removes a folder from the
    // shared bundle, so it has to stay last.
    const Row rows[] = {
        {"a program already in x64", [&] { ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/x64/dak_bin_x64"), "old")); },
         RC_Failure, false},
        {"x64 a link out of the staging directory",
         [&] { ASSERT_TRUE(QFile::link(root.path(QStringLiteral("/outside")), staging + QStringLiteral("/x64"))); },
         RC_Failure, false},
        {"the REST tool folder missing", [&] { QDir(bundle.file(QStringLiteral("x64/rest"))).removeRecursively(); },
         RC_FileCopyError, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seed();
        QDir(staging).removeRecursively();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        // Runs after the staging directory is made anew, because two of the rows put something
        // into it.
        row.prepare();
        log.clear();
        EXPECT_EQ(copyRequired(true, nullptr, false), row.result);
        EXPECT_EQ(QFileInfo::exists(staging + QStringLiteral("/DAKRegistryEN.json")), row.catalogue);
        // Shows that no file went through the x64 link.
        EXPECT_TRUE(QDir(root.path(QStringLiteral("/outside"))).isEmpty());
        if (row.result == RC_FileCopyError) {
            EXPECT_TRUE(log.has(QStringLiteral("Copying kelorest files to staging directory failed")));
            EXPECT_TRUE(printed.endsWith(
                QStringLiteral("kelorest files could not be copied to staging directory; Staging Failed\n")));
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
            EXPECT_EQ(settings("MessageID"), QStringLiteral("FileCopyError"));
        } else {
            // A plain RC_Failure leaves the status as seed() set it; recording an outcome is left
            // to the caller.
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Pending"));
        }
    }
    // Brings back the REST folder that the last row removed.
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));

    // The channel driver folder missing: the remaining files are staged,
    // the outcome is written.
    seed();
    QDir(staging).removeRecursively();
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory/x64"), 0700));
    QDir(bundle.file(QStringLiteral("x64/knaldriver"))).removeRecursively();
    EXPECT_EQ(copyRemaining(true), RC_FileCopyError);
    // The single files are copied before the driver folder, so they are in place even though the
    // step fails.
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("/masterdependency.xml")));
    EXPECT_TRUE(log.has(QStringLiteral("Copying knal driver files to staging directory failed")));
    EXPECT_EQ(printed, QStringLiteral("knal drivers could not be copied to staging directory; Staging Failed\n"));
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));

    // A remaining file already staged fails the copy before the driver folder.
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    // The bundle is whole again but the staging directory still holds the files of the run above.
    // RC_Failure in place of RC_FileCopyError shows that the copy stopped at one of those and did
    // not reach the drivers.
    EXPECT_EQ(copyRemaining(true), RC_Failure);
}

// The stage copies the catalogue before these files: the one staged is kept
// and no failure is reported. A catalogue that cannot be staged still is.
TEST_F(StageCopyTest, AStagedMessageCatalogueIsKept)
{
    const QString catalogue = staging + QStringLiteral("/DAKRegistryEN.json");
    const QString failed = QStringLiteral("Copying DAK message catalogue to staging directory failed");
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/DAKRegistryEN.json"), "staged before"));
    // Unlike a program already in x64, a catalogue already staged does not fail the step, and its
    // old text stays.
    EXPECT_EQ(copyRequired(true), RC_NoError);
    EXPECT_EQ(kavtest::readFile(catalogue), "staged before");
    EXPECT_FALSE(log.has(failed));

    struct Row {
        const char* what;
        std::function<void()> prepare;
    };
    // Two ways to end without a catalogue file: no source, and a folder where the file should go.
    // The second shows that something merely existing at that name does not count as staged.
    const Row rows[] = {
        {"none in the bundle", [&] { ASSERT_TRUE(QFile::remove(bundle.file(QStringLiteral("assets/DAKRegistryEN.json")))); }},
        {"a folder at its name", [&] { ASSERT_TRUE(QDir().mkpath(catalogue)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(staging).removeRecursively();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        QDir(bundle.dir()).removeRecursively();
        ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
        // Has to follow the new layout, which would otherwise put the removed catalogue back.
        row.prepare();
        log.clear();
        EXPECT_EQ(copyRequired(true, nullptr, false), RC_NoError) << "the answer does not change";
        // isFile() is false both for a missing path and for a folder, so one check serves both
        // rows.
        EXPECT_FALSE(QFileInfo(catalogue).isFile());
        EXPECT_TRUE(log.has(failed));
    }
}

TEST_F(StageCopyTest, ComponentSignatureFiles)
{
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    const QString target = staging + QStringLiteral("/swpackages");
    struct Row { const char* what; QStringList names; bool result; QStringList copied; bool none; };
    // An rpm name stands for its signature files: firmware-nic-5.1.0-1.x86_64.rpm brings the
    // .compsig and the _part1.compsig but not the package. A .scexe is copied itself. Names that
    // match nothing are no error; they just lead to the log line about missing compsig files. A
    // file already in the target does make the answer false.
    const Row rows[] = {
        {"rpm names select their signature files; other names select themselves", kavtest::BundleTree::components(),
         true,
         {QStringLiteral("cp045678.scexe"), QStringLiteral("driver-storage-3.2.1-2.x86_64.compsig"),
          QStringLiteral("firmware-nic-5.1.0-1.x86_64.compsig"), QStringLiteral("firmware-nic-5.1.0-1.x86_64_part1.compsig")},
         false},
        {"the same again: the file is already there", kavtest::BundleTree::components(), false,
         {QStringLiteral("cp045678.scexe"), QStringLiteral("driver-storage-3.2.1-2.x86_64.compsig"),
          QStringLiteral("firmware-nic-5.1.0-1.x86_64.compsig"), QStringLiteral("firmware-nic-5.1.0-1.x86_64_part1.compsig")},
         false},
        {"no signature files", {QStringLiteral("bios-9.9.rpm"), QStringLiteral("absent.scexe")}, true, {}, true},
        {"no components", {}, true, {}, true},
        {"\".RPM\" is not \".rpm\": the name selects the package itself",
         {QStringLiteral("driver-storage-3.2.1-2.x86_64.RPM")}, true, {QStringLiteral("driver-storage-3.2.1-2.x86_64.rpm")},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row that expects false keeps the files of the row before it, which are what it trips
        // over. The two rows therefore have to stay next to each other in this order.
        if (row.result)
            QDir(target).removeRecursively();
        log.clear();
        EXPECT_EQ(CStageCommandExecutor::copyCompsigFiles(bundle.dir(), target, row.names), row.result);
        EXPECT_EQ(kavtest::treeOf(target), row.copied);
        EXPECT_EQ(log.has(QStringLiteral("No components have compsig files")), row.none);
    }
}

TEST_F(StageCopyTest, FreeSpaceDecidedOnAGivenFigure)
{
    const quint64 gib = 1024ULL * 1024 * 1024;
    struct Row { bool dak; quint64 files; quint64 available; bool room; };
    // The update manager needs twice the size of its files plus 1000000000 bytes, components just
    // twice their size. For 2 GiB that is 4294967296 + 1000000000 = 5294967296 bytes: exactly that
    // much is enough, one byte less is not. With no files the fixed part remains for the update
    // manager, while components then fit on a full disk.
    const Row rows[] = {
        {true, 2 * gib, 4 * gib + 1000000000ULL, true},
        {true, 2 * gib, 4 * gib + 1000000000ULL - 1, false},
        {true, 0, 1000000000ULL, true},
        {false, gib, 2 * gib, true},
        {false, gib, 2 * gib - 1, false},
        {false, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.dak ? "update manager " : "components ") << row.available);
        // 7 is a mark that no calculation here gives. It must survive a positive answer, because
        // required is written just when room is lacking.
        quint64 required = 7;
        log.clear();
        const bool room = row.dak ? CStageCommandExecutor::roomForNorvdak(row.available, row.files, required)
                                  : CStageCommandExecutor::roomForComponents(row.available, row.files, required);
        EXPECT_EQ(room, row.room);
        // For components of 1 GiB with one byte too few, this expects 2147483648.
        EXPECT_EQ(required, row.room ? 7 : 2 * row.files + (row.dak ? 1000000000ULL : 0));
        // Each check has its own message, and neither may log the other's.
        EXPECT_EQ(log.has(QStringLiteral("Available disk space is less than required space to copy DAK")),
                  row.dak && !row.room);
        EXPECT_EQ(log.has(QStringLiteral("Insufficient available disk space to copy the components; Staging Failed")),
                  !row.dak && !row.room);
    }
}

TEST_F(StageCopyTest, FreeSpaceReadWithDf)
{
    // Sparse files far larger than this disk: twice their size cannot fit.
    const qint64 huge = 4LL * 1024 * 1024 * 1024 * 1024;
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    // The file is 4 TiB long but hardly uses the disk; the check goes by length. Twice that is
    // 8796093022208 bytes, more than the test disk may have free.
    ASSERT_TRUE(bundle.writeSparse(QStringLiteral("x64/dak_bin_x64"), huge));
    ASSERT_TRUE(bundle.writeSparse(QStringLiteral("firmware-nic-5.1.0-1.x86_64.rpm"), huge));
    const QStringList dakNames = CStageCommandExecutor::dakFileNames(true) + CStageCommandExecutor::remainingFileNames();
    // missing.rpm is not in the bundle and must add nothing to the sum.
    const QStringList comps = kavtest::BundleTree::components() + QStringList{QStringLiteral("missing.rpm")};

    quint64 required = 0;
    EXPECT_FALSE(CStageCommandExecutor::checkFreeSpaceNorvdak(bundle.dir(), dakNames, staging, required));
    // The exact sum depends on the small files next to the huge one. The lower bound shows that
    // they are counted, and the upper one leaves 100000 bytes for twice their size.
    EXPECT_GT(required, 2 * static_cast<quint64>(huge) + 1000000000ULL);
    EXPECT_LT(required, 2 * static_cast<quint64>(huge) + 1000000000ULL + 100000);
    EXPECT_TRUE(log.has(QStringLiteral("space available in bytes  is ")));

    required = 0;
    // The same doubling as above but without the fixed 1000000000 bytes.
    EXPECT_FALSE(CStageCommandExecutor::checkFreeSpaceComp(bundle.dir(), comps, staging, required));
    EXPECT_GT(required, 2 * static_cast<quint64>(huge));
    EXPECT_LT(required, 2 * static_cast<quint64>(huge) + 100000);

    // Ordinary sizes fit.
    ASSERT_TRUE(bundle.layOutPackages(DakBuild::Newer));
    // Set to 0 and expected to stay so: a positive answer leaves it alone.
    required = 0;
    EXPECT_TRUE(CStageCommandExecutor::checkFreeSpaceComp(bundle.dir(), comps, staging, required));
    EXPECT_EQ(required, 0u);

    // A component name is a plain name in the folder: nothing else is measured.
    ASSERT_TRUE(bundle.writeSparse(QStringLiteral("x64/dak_bin_x64"), huge));
    // Both added names lead to the huge file, the second by leaving the packages folder and coming
    // back. If either were measured the answer would be false.
    EXPECT_TRUE(CStageCommandExecutor::checkFreeSpaceComp(
        bundle.dir(), comps + QStringList{QStringLiteral("x64/dak_bin_x64"), QStringLiteral("../packages/x64/dak_bin_x64")},
        staging, required));
    EXPECT_EQ(required, 0u);

    // df fails on a path that does not exist: both answer true.
    ASSERT_TRUE(bundle.writeSparse(QStringLiteral("firmware-nic-5.1.0-1.x86_64.rpm"), huge));
    // Program and component are both huge at this point, so the two checks would refuse on a disk
    // that can be read. Answering true without touching required shows that an unreadable free
    // figure does not stop the stage.
    const QString nowhere = root.path(QStringLiteral("/no/such/disk"));
    EXPECT_TRUE(CStageCommandExecutor::checkFreeSpaceNorvdak(bundle.dir(), dakNames, nowhere, required));
    EXPECT_TRUE(CStageCommandExecutor::checkFreeSpaceComp(bundle.dir(), comps, nowhere, required));
    EXPECT_EQ(required, 0u);
}

} // namespace
