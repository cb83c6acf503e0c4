// The two roads of a stage over a bundle tree with the fake update manager:
// candidates copied first and the inapplicable ones removed after its stage
// run, or only the applicable ones copied from the packages folder after it.
// Either way the staging directory ends with exactly the packages the run
// named, with their signature files and "_conf" folders, beside the update
// manager's own files.
#include "dakfixture.h"

#include "bundlesigner.h"
#include "stagecommandexecutor.h"

namespace {

const char* const kNic = "firmware-nic-5.1.0-1.x86_64.rpm";

class StageRoadsTest : public daktest::DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        if (HasFatalFailure())
            return;
        seedRecords(QByteArray(", \"OperationMode\": \"Online\""), QByteArray(", \"IsSelfUpdate\": false"));
        const kavtest::BundleTree bundle(sourcePath);
        ASSERT_TRUE(bundle.layOutPackages(kavtest::DakBuild::Newer));
        ASSERT_TRUE(bundle.writeFile(QStringLiteral("firmware-nic-5.1.0-1.x86_64_conf/nic.cfg")));
        ASSERT_TRUE(bundle.writeFile(QStringLiteral("firmware-nic-5.1.0-1.x86_64_conf/deep/nic2.cfg")));
        ASSERT_TRUE(bundle.writeFile(QStringLiteral("driver-storage-3.2.1-2.x86_64_conf/st.cfg")));
        ASSERT_TRUE(bundle.writeFile(QStringLiteral("kav-2.3.0-1.linux.x86_64.rpm")));
    }
    // What the stage run named, as the stage driver receives it.
    HIntentList stageRun(bool debranded, const QByteArray& applicable)
    {
        plan("{\"Stage\": {\"exit\": 0, \"applicable\": " + applicable + "}}");
        HIntentList components;
        bool selfUpdate = false;
        QString file;
        EXPECT_EQ(dak(debranded).stage(components, selfUpdate, file, 600000), 2);
        return components;
    }
    // The staging directory without the update manager's own files (its
    // programs, its signed lists and what their check leaves).
    QStringList staged()
    {
        const QStringList own {"gatherlogs.sh", "dak_linux64.hash", "dak_linux64.compsig", "dak_aggr_linux64.hash",
                               "dak_aggr_linux64.compsig", "KELO5.rsa", "NEWKELO5.pem", "kav-dak.hash"};
        QStringList kept;
        for (const QString& e : kavtest::treeOf(dakDir))
            if (!e.startsWith(QLatin1String("x64")) && !e.contains(QLatin1String("inputfile"))
                && !e.contains(QLatin1String("Combined_Report")) && !e.endsWith(QLatin1String("_b12.txt"))
                && !e.endsWith(QLatin1String("_b42.txt")) && !own.contains(e))
                kept << e;
        return kept;
    }
    std::unique_ptr<CStageCommandExecutor> stageExecutor()
    {
        return std::make_unique<CStageCommandExecutor>(false, true, restAdapter(), view(), nullptr, nullptr, false,
                                                       false);
    }
};

TEST_F(StageRoadsTest, CandidatesCopiedThenInapplicableRemoved)
{
    stageDak(false);
    dak(false);
    auto stage = stageExecutor();
    HIntentList none;
    QStringList given;
    bool nothing = false;
    ASSERT_EQ(stage->downloadComponents(sourcePath, dakDir, none, given, false, false, nothing), RC_Success);
    EXPECT_EQ(staged(), (QStringList {"bp012345.xml", "cp045678_conf", "cp045678_conf/payload.json",
                                      "driver-storage-3.2.1-2.x86_64.rpm", "driver-storage-3.2.1-2.x86_64_conf",
                                      "driver-storage-3.2.1-2.x86_64_conf/st.cfg", kNic,
                                      "firmware-nic-5.1.0-1.x86_64_conf", "firmware-nic-5.1.0-1.x86_64_conf/deep",
                                      "firmware-nic-5.1.0-1.x86_64_conf/deep/nic2.cfg",
                                      "firmware-nic-5.1.0-1.x86_64_conf/nic.cfg"}));

    HIntentList applicable = stageRun(false, QByteArray("[\"") + kNic + "\", \"missing.rpm\"]");
    ASSERT_EQ(applicable.size(), 1);
    EXPECT_EQ(stage->removeInApplicableComponents(dakDir, applicable), RC_NoError);
    EXPECT_EQ(staged(), (QStringList {"bp012345.xml", kNic, "firmware-nic-5.1.0-1.x86_64_conf",
                                      "firmware-nic-5.1.0-1.x86_64_conf/deep",
                                      "firmware-nic-5.1.0-1.x86_64_conf/deep/nic2.cfg",
                                      "firmware-nic-5.1.0-1.x86_64_conf/nic.cfg"}));
    EXPECT_TRUE(QFileInfo::exists(dakDir + QStringLiteral("/x64/norvdak_bin_x64")));
    // The update manager's signed list is no component: it stays for the
    // check before its next launch.
    EXPECT_TRUE(QFileInfo::exists(dakDir + QStringLiteral("/dak_linux64.compsig")));
    EXPECT_TRUE(CNORVDAKAdapter::filesVerified(dakDir));
}

TEST_F(StageRoadsTest, ApplicableCopiedFromThePackagesFolder)
{
    stageDak(true);
    HIntentList applicable =
        stageRun(true, QByteArray("[\"") + kNic + "\", \"cp045678.scexe\", \"kav-2.3.0-1.linux.x86_64.rpm\"]");
    ASSERT_EQ(applicable.size(), 2) << "the report reader drops the older agent package";
    auto stage = stageExecutor();
    EXPECT_EQ(stage->copyApplicableComponents(applicable, dakDir, sourcePath, QString()), RC_NoError);
    // A ".scexe" package keeps its name as its signature pattern, so only the
    // RPM brings signature files.
    EXPECT_EQ(staged(), (QStringList {"bp012345.xml", "cp045678.scexe", "firmware-nic-5.1.0-1.x86_64.compsig", kNic,
                                      "firmware-nic-5.1.0-1.x86_64_conf", "firmware-nic-5.1.0-1.x86_64_conf/deep",
                                      "firmware-nic-5.1.0-1.x86_64_conf/deep/nic2.cfg",
                                      "firmware-nic-5.1.0-1.x86_64_conf/nic.cfg",
                                      "firmware-nic-5.1.0-1.x86_64_part1.compsig"}));
    EXPECT_EQ(kavtest::readFile(dakDir + QLatin1Char('/') + QLatin1String(kNic)),
              kavtest::readFile(sourcePath + QLatin1Char('/') + QLatin1String(kNic)));
}

} // namespace
