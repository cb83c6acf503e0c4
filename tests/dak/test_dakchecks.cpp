// The staged update manager's version, files and bundle, and the paths of its
// side files and reports.
#include "dakfixture.h"

#include "sysroot.h"

namespace {

using daktest::DakTest;

TEST_F(DakTest, VersionOutputsGiveTheVersionOrAMismatch)
{
    stageDak(true);
    CGlobal::g_isRyn10orHigher = false;
    struct Case
    {
        const char* output;
        RetCode result;
        const char* dakVersion;
    };
    const Case cases[] = {
        {"  upDEXA manager   8.1.0  ", RC_NoError, "8.1"},
        {"Updexa Manager 7.4.0", RC_NoError, "7.4"},
        {"Updexa Manager 10.0.0", RC_NoError, "10.0"},
        {"Updexa Manager 7.3.9", RC_NORVDAKVersionMismatch, "7.3"},
        {"Updexa Manager 7", RC_NORVDAKVersionMismatch, ""},
        {"something else entirely", RC_NORVDAKVersionMismatch, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        plan("{\"versionOutput\": \"" + QByteArray(c.output) + "\"}");
        CNORVDAKAdapter& adapter = dak();
        EXPECT_EQ(adapter.checkNORVDAKVersion(), c.result);
        EXPECT_EQ(adapter.dakVersion(), QLatin1String(c.dakVersion));
    }
    // A program that cannot run: the build's own code.
    QFile::remove(dakDir + "/x64/dak_bin_x64");
    EXPECT_EQ(dak(true).checkNORVDAKVersion(), RC_DAKExecutionError);
    EXPECT_EQ(dak(false).checkNORVDAKVersion(), RC_NORVDAKExecutionError);
}

TEST_F(DakTest, HigherSecurityStatesWantVersion81OnNewerServers)
{
    stageDak(true);
    startController(3);
    struct Case
    {
        const char* name;
        uint8_t state;
        bool ryn10;
        RetCode at80;
    };
    const Case cases[] = {
        {"Production", 3, true, RC_NoError},
        {"High Security", 4, true, RC_DAKVersionMismatchInHighSecurityMode},
        {"FIPS", 5, true, RC_DAKVersionMismatchInHighSecurityMode},
        {"CNSA", 6, true, RC_DAKVersionMismatchInHighSecurityMode},
        {"state unreadable", 9, true, RC_NoError},
        {"High Security, older server", 4, false, RC_NoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSecurityState(c.state);
        CGlobal::g_isRyn10orHigher = c.ryn10;
        plan(R"({"versionOutput": "Updexa Manager 8.0.0"})");
        EXPECT_EQ(dak().checkNORVDAKVersion(), c.at80);
        plan(R"({"versionOutput": "Updexa Manager 8.1.0"})");
        EXPECT_EQ(dak().checkNORVDAKVersion(), RC_NoError);
    }
}

TEST_F(DakTest, ExpectedFilesAreLookedForInThreeFoldersIgnoringCase)
{
    for (const bool debranded : {true, false}) {
        SCOPED_TRACE(debranded ? "debranded" : "branded");
        stageDak(debranded);
        EXPECT_EQ(dak(debranded).compareNORVDAKFiles(), 0);
        const QString missing = dakDir + (debranded ? "/x64/rest/redfish.conf" : "/x64/gatherlogs.sh");
        ASSERT_TRUE(QFile::remove(missing));
        // The signed tree also holds the script at the top.
        QFile::remove(dakDir + "/" + QFileInfo(missing).fileName());
        EXPECT_EQ(dak(debranded).compareNORVDAKFiles(), 1);
        EXPECT_TRUE(log.has(QStringLiteral("DAK Files : %1").arg(QFileInfo(missing).fileName())));
        // The name in other letters, in the update manager's directory itself.
        ASSERT_TRUE(cryptotest::writeAll(dakDir + "/" + QFileInfo(missing).fileName().toUpper(), "x"));
        EXPECT_EQ(dak(debranded).compareNORVDAKFiles(), 0);
    }
}

TEST_F(DakTest, BundleXmlAndItsVersion)
{
    CNORVDAKAdapter& adapter = dak();
    EXPECT_EQ(adapter.isZRXValid(sourcePath), 1);
    QString version = QStringLiteral("unchanged");
    EXPECT_EQ(adapter.readZRXVersion(version), 1);
    EXPECT_EQ(version, QStringLiteral("unchanged"));
    struct Case
    {
        const char* name;
        QByteArray xml;
        int result;
        const char* version;
    };
    const Case cases[] = {
        {"value and revision", R"(<bundle><version value="2019.03.0" revision="1"/><name>x</name></bundle>)", 0,
         "2019.03.0 1"},
        {"empty revision", R"(<bundle><version value="2019.03.0" revision=""/><name>x</name></bundle>)", 0, "2019.03.0"},
        {"no version", R"(<bundle><name>x</name></bundle>)", 1, "unchanged"},
        {"not XML", "<bundle><version", 1, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cryptotest::writeAll(sourcePath + "/BP012345.xml", c.xml));
        EXPECT_EQ(adapter.isZRXValid(sourcePath), 0);
        version = QStringLiteral("unchanged");
        EXPECT_EQ(adapter.readZRXVersion(version), c.result);
        EXPECT_EQ(version, QLatin1String(c.version));
    }
}

TEST_F(DakTest, DatabaseSideFilesGoWithoutFollowingLinks)
{
    CNORVDAKAdapter& adapter = dak();
    QString folder;
    EXPECT_TRUE(adapter.getNorvdakDirPath(false, folder));
    EXPECT_EQ(folder, root.path("/tmp/NORVDAK/"));
    // Nothing there yet: nothing is left either.
    EXPECT_TRUE(adapter.removeDbCacheFiles(folder));

    ASSERT_TRUE(root.mkdir("/tmp/NORVDAK/a/b", 0700));
    ASSERT_TRUE(root.mkdir("/outside", 0700));
    for (const char* f : {"/tmp/NORVDAK/top.pdb-shm", "/tmp/NORVDAK/a/b/deep.pdb-wal", "/tmp/NORVDAK/a/keep.pdb",
                          "/outside/theirs.pdb-wal"})
        ASSERT_TRUE(root.writeFile(QLatin1String(f), "x"));
    ASSERT_TRUE(QFile::link(root.path("/outside"), root.path("/tmp/NORVDAK/a/elsewhere")));
    EXPECT_TRUE(adapter.removeDbCacheFiles(folder));
    EXPECT_FALSE(QFile::exists(root.path("/tmp/NORVDAK/top.pdb-shm")));
    EXPECT_FALSE(QFile::exists(root.path("/tmp/NORVDAK/a/b/deep.pdb-wal")));
    EXPECT_TRUE(QFile::exists(root.path("/tmp/NORVDAK/a/keep.pdb")));
    EXPECT_TRUE(QFile::exists(root.path("/outside/theirs.pdb-wal")));

    // The folder itself a link: not walked at all.
    ASSERT_TRUE(QDir(root.path("/tmp/NORVDAK")).removeRecursively());
    ASSERT_TRUE(QFile::link(root.path("/outside"), root.path("/tmp/NORVDAK")));
    EXPECT_FALSE(adapter.removeDbCacheFiles(folder));
    EXPECT_TRUE(QFile::exists(root.path("/outside/theirs.pdb-wal")));
}

TEST_F(DakTest, BuildFileVersionReportPathsAndVersionCompare)
{
    ASSERT_TRUE(root.mkdir("/bundle/new"));
    ASSERT_TRUE(root.mkdir("/bundle/old"));
    ASSERT_TRUE(root.writeFile("/bundle/new/dak810_b42.txt", "b"));
    ASSERT_TRUE(root.writeFile("/bundle/old/norvdak753_b12.txt", "b"));
    EXPECT_TRUE(CNORVDAKAdapter::isDAKDebranded(root.path("/bundle/new")));
    EXPECT_FALSE(CNORVDAKAdapter::isDAKDebranded(root.path("/bundle/old")));
    EXPECT_FALSE(CNORVDAKAdapter::isDAKDebranded(root.path("/bundle/none")));

    EXPECT_EQ(CNORVDAKAdapter::getPathToInstallDetailsXML(true), root.path("/var/log/dak/localhost/DAK_InstallDetails.xml"));
    EXPECT_EQ(CNORVDAKAdapter::getPathToInstallDetailsXML(false),
              root.path("/var/norv/log/localhost/NORVDAK_InstallDetails.xml"));
    EXPECT_EQ(CNORVDAKAdapter::removeInstallDetailsXML(true), 0);
    ASSERT_TRUE(root.writeFile("/var/log/dak/localhost/DAK_InstallDetails.xml", "<x/>"));
    EXPECT_EQ(CNORVDAKAdapter::removeInstallDetailsXML(true), 0);
    EXPECT_FALSE(QFile::exists(CNORVDAKAdapter::getPathToInstallDetailsXML(true)));

    CNORVDAKAdapter& adapter = dak();
    const struct
    {
        const char* version;
        bool higher;
    } versions[] = {{"8.2.0", true}, {"8.1.9", false}, {"9.0", true}, {"7.5", false}, {"", false}};
    for (const auto& v : versions)
        EXPECT_EQ(adapter.isDAK820OrHigher(QLatin1String(v.version)), v.higher) << v.version;
    EXPECT_FALSE(adapter.isNORVDAKRunning());
}

} // namespace
