// The high-security offline deploy: the install-set rules, the floppy search
// over the mount table, the copy from the offline boot image and the log line
// and wait of each component; RetCode 0 only when every listed component was
// deployed.
#include "dakfixture.h"

#include "highsecurityofflinedeploycommandexecutor.h"

namespace {

using daktest::DakTest;

class OfflineDeployTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        dak();
    }
    // A USB mount table line for each folder.
    void usb(const QStringList& folders)
    {
        QByteArray table = "/dev/sda1 on / type ext4 (rw)\n";
        int n = 0;
        for (const QString& f : folders) {
            ASSERT_TRUE(QDir().mkpath(root.path(f)));
            table += "/dev/sd" + QByteArray(1, char('b' + n++)) + "1 on " + QFile::encodeName(root.path(f))
                + " type vfat (rw,usb)\n";
        }
        fakes.answer(QStringLiteral("mount"), table);
    }
    // Writes to usb1 whether or not that folder is in the mount table; a test has to list it
    // through usb() for the file to be found.
    void installSet(const QByteArray& json) { ASSERT_TRUE(root.writeFile(QStringLiteral("/media/usb1/installset.json"), json)); }
    // The default body is the same for each package, so a repeated copy meets an identical file; a
    // test passes another body to cause a conflict.
    void package(const QString& folder, const QString& name, const QByteArray& body = "pkg")
    {
        ASSERT_TRUE(root.writeFile(folder + QLatin1Char('/') + name, body));
    }
    // Clears the log first, so that checks after a run see that run only, and builds a new
    // executor each time.
    RetCode run(bool offline = true)
    {
        log.clear();
        CHighSecurityOfflineDeployCommandExecutor deploy(false, true, view(), offline);
        return deploy.execute();
    }
    // Picks the deploy lines out of the log in their order and cuts off whatever the logger puts
    // before the message.
    QStringList deployed() const
    {
        QStringList out;
        for (const QString& line : log.text().split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("Deploying component (")))
                out << line.mid(line.indexOf(QLatin1String("Deploying component (")));
        return out;
    }
    QString staged(const QString& name) const
    {
        return root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/")) + name;
    }
};

// Five of the thirteen entries pass. UpdatableBy must be an array holding RuntimeAgent alone,
// Command must be ApplyUpdate (both in any letter case), and Filename and ExecutionParameters must
// be present, though the parameters may be empty.
TEST_F(OfflineDeployTest, InstallSetRules)
{
    ASSERT_TRUE(root.writeFile(QStringLiteral("/set.json"), R"({"Other": 1, "Sequence": [
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "a.zip", "ExecutionParameters": "-f -s", "WaitTimeSeconds": 5},
      {"UpdatableBy": ["runtimeagent"], "Command": "applyupdate", "Filename": "b.zip", "ExecutionParameters": "", "WaitTimeSeconds": "5"},
      {"UpdatableBy": ["RuntimeAgent", "Uefi"], "Command": "ApplyUpdate", "Filename": "two.zip", "ExecutionParameters": ""},
      {"UpdatableBy": "RuntimeAgent", "Command": "ApplyUpdate", "Filename": "text.zip", "ExecutionParameters": ""},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "Other", "Filename": "cmd.zip", "ExecutionParameters": ""},
      {"UpdatableBy": ["RuntimeAgent"], "Filename": "nocmd.zip", "ExecutionParameters": ""},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "ExecutionParameters": ""},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "noparams.zip"},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "c.zip", "ExecutionParameters": "x", "WaitTimeSeconds": -3},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "d.zip", "ExecutionParameters": "x", "WaitTimeSeconds": "soon"},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "e.zip", "ExecutionParameters": "x", "WaitTimeSeconds": 99999999999},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "*.zip", "ExecutionParameters": "x"},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "../etc/passwd", "ExecutionParameters": "x"}
    ]})"));
    QList<InstallSetEntry> entries;
    CHighSecurityOfflineDeployCommandExecutor::getComponentListFromInstallSet(root.path(QStringLiteral("/set.json")), entries);
    QStringList got;
    for (const InstallSetEntry& e : entries)
        got << QStringLiteral("%1|%2|%3").arg(e.fileName, e.executionParameters).arg(e.waitTimeSeconds);
    // A wait given as text counts like a number, an unreadable one becomes 0, and -3 is passed
    // through. The huge value is cut to 2147483 seconds, the most that still fits a 32-bit int
    // once turned into milliseconds: 2147483000 is below 2147483647, one second more is not.
    EXPECT_EQ(got, (QStringList {"a.zip|-f -s|5", "b.zip||5", "c.zip|x|-3", "d.zip|x|0", "e.zip|x|2147483"}));
    // A wildcard or a path in place of a plain file name drops the entry with a log line, and the
    // remaining entries are still used.
    EXPECT_TRUE(log.has(QStringLiteral("Skipping install-set entry *.zip")));
    EXPECT_TRUE(log.has(QStringLiteral("Skipping install-set entry ../etc/passwd")));

    // An empty file, cut-off JSON and a Sequence that is no array all end in an empty list, so the
    // caller cannot tell them from a set without usable entries.
    for (const QByteArray& broken : {QByteArray(""), QByteArray("{"), QByteArray(R"({"Sequence": "a"})")}) {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/set.json"), broken));
        entries.clear();
        CHighSecurityOfflineDeployCommandExecutor::getComponentListFromInstallSet(root.path(QStringLiteral("/set.json")), entries);
        EXPECT_TRUE(entries.isEmpty()) << broken.constData();
    }
}

TEST_F(OfflineDeployTest, DeploysEachListedComponentAndASecondRunToo)
{
    // usb0 is mounted but holds no install set, so the search has to go on to the second mount.
    usb({QStringLiteral("/media/usb0"), QStringLiteral("/media/usb1")});
    installSet(R"({"Sequence": [
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "a.zip", "ExecutionParameters": "-f  -s", "WaitTimeSeconds": 5},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "missing.zip", "ExecutionParameters": "", "WaitTimeSeconds": 7},
      {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "b.zip", "ExecutionParameters": ""}
    ]})");
    package(QStringLiteral("/mnt/boot/packages"), QStringLiteral("a.zip"));
    package(QStringLiteral("/mnt/boot/packages"), QStringLiteral("b.zip"));
    package(QStringLiteral("/mnt/boot/packages"), QStringLiteral("other.zip"));
    // The double blank between the parameters must survive: the text is logged as it stands in the
    // install set.
    const QStringList expected {"Deploying component (a.zip) with parameters (-f  -s)",
                                "Deploying component (b.zip) with parameters ()"};
    // On the second pass the target already holds the same files, which must not count as a copy
    // error.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // The missing component does not stop the run: b.zip, listed after it, is still deployed,
        // and only the return code reports the gap.
        EXPECT_EQ(run(), RC_Failure) << "a listed component is missing";
        EXPECT_TRUE(log.has(QStringLiteral("Floppy mounted at ") + root.path(QStringLiteral("/media/usb1"))));
        EXPECT_EQ(deployed(), expected);
        EXPECT_TRUE(log.has(QStringLiteral("Component missing.zip do not exist in the staging directory")));
        EXPECT_EQ(log.count(QStringLiteral("Waiting 5000 ms after component a.zip")), 1);
        EXPECT_FALSE(log.has(QStringLiteral("Waiting 7000 ms"))) << "no wait after a missing component";
        EXPECT_FALSE(log.has(QStringLiteral("Unable to copy folder")));
        EXPECT_TRUE(QFileInfo::exists(staged(QStringLiteral("a.zip"))));
        EXPECT_FALSE(QFileInfo::exists(staged(QStringLiteral("other.zip")))) << "only the listed files are copied";
    }
    // A different file of the same name in the target is not overwritten.
    package(QStringLiteral("/var/tmp/kav/stagingdirectory"), QStringLiteral("b.zip"), "older");
    // The conflict over b.zip ends the run before the first deployment, so a.zip is not deployed
    // either.
    EXPECT_EQ(run(), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("Unable to copy folder")));
    EXPECT_TRUE(deployed().isEmpty());
    EXPECT_EQ(kavtest::readFile(staged(QStringLiteral("b.zip"))), QByteArray("older"));
}

// The first packages folder does not exist here, so the files have to come from the alternative
// one. This is also the case with the success code, as nothing listed is missing.
TEST_F(OfflineDeployTest, PackagesFromTheSecondFolderOfTheBootImage)
{
    usb({QStringLiteral("/media/usb1")});
    installSet(R"({"Sequence": [{"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "a.zip", "ExecutionParameters": "p"}]})");
    package(QStringLiteral("/mnt/boot/norv/swpackages"), QStringLiteral("a.zip"));
    EXPECT_EQ(run(), RC_NoError) << "every listed component was deployed";
    EXPECT_EQ(deployed(), QStringList {"Deploying component (a.zip) with parameters (p)"});
}

// Each block gets one stage further than the one before: mode, mount table, install set, its
// content, copy. The test root and the fake answers carry over, so the order matters.
TEST_F(OfflineDeployTest, RoadsThatEndEarly)
{
    EXPECT_EQ(run(false), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("This command is not supported; it is supported only in offline mode")));
    // Has to be checked before the other runs, which do call mount.
    EXPECT_TRUE(fakes.calls(QStringLiteral("mount")).isEmpty()) << "no floppy search outside the offline environment";

    fakes.answer(QStringLiteral("mount"), "/dev/sda1 on / type ext4 (rw)\n");
    EXPECT_EQ(run(), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("Unable to detect floppy mount location")));

    // The mount is found now, but only usb0 is listed and no install set has been written yet.
    usb({QStringLiteral("/media/usb0")});
    EXPECT_EQ(run(), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("Could not find the installset.json file in all available mount paths")));

    usb({QStringLiteral("/media/usb1")});
    installSet(R"({"Sequence": []})");
    EXPECT_EQ(run(), RC_Failure);
    // A valid but empty Sequence gets the same message as a parse error, which is why the file
    // content is logged with it.
    EXPECT_TRUE(log.has(
        QStringLiteral("No component found in installset.json or error while parsing file; file content: {\"Sequence\": []}")));

    installSet(R"({"Sequence": [{"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "a.zip", "ExecutionParameters": ""}]})");
    EXPECT_EQ(run(), RC_Failure);
    EXPECT_TRUE(log.has(QStringLiteral("Unable to copy folder"))) << "no packages folder at all";
    EXPECT_TRUE(deployed().isEmpty());
}

} // namespace
