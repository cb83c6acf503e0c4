// The clear-staging command: its gate under both flags and the factory's
// three builds, the clear itself, the move from the old installation
// directory, and the staging directories it refuses to empty.
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "commandexecutorfactory.h"
#include "stagingfixture.h"

namespace {

using stagingtest::StagingTest;

// Runs the clear-staging executor on folders below the fixture's root and checks its return code,
// printed text, log and the entries left on disk. The usual path is fill() to put files in a
// folder, seed() to set the recorded staging directory and deploy state, clear() to run the
// command, and contents() to read the folder back. clear() takes a new view of the records on
// every call, so seed() has to come first for a test's state to be seen. The factory test asks the
// gate alone and empties nothing.
class ClearStagingTest : public StagingTest
{
protected:
    // A staging directory with a file, a read-only file, a hidden file and a
    // sub-folder tree.
    void fill(const QString& dir) const
    {
        // Five files in three sub-folders (x64, x64/rest, swpackages) make eight entries, because
        // contents() lists folders too. The tests that expect a size of 8 depend on this list, so
        // change them together.
        for (const char* rel : {"dak_bin_x64", "readonly.txt", ".hidden", "x64/rest/kelorest", "swpackages/a.rpm"})
            ASSERT_TRUE(root.writeFile(dir + QLatin1Char('/') + QLatin1String(rel), "x"));
        ::chmod(QFile::encodeName(root.path(dir + QStringLiteral("/readonly.txt"))).constData(), 0400);
        ::chmod(QFile::encodeName(root.path(dir + QStringLiteral("/x64/rest/kelorest"))).constData(), 0400);
    }
    // Everything in dir but the agent's own marker, which a clear keeps.
    QStringList contents(const QString& dir) const
    {
        // The names are paths relative to dir.
        QStringList all = kavtest::treeOf(root.path(dir));
        // The whole relative path has to match, so a marker at the top of dir is dropped, while a
        // file of that name in a sub-folder would still count as left behind.
        all.removeAll(QStringLiteral(".kav-staging"));
        return all;
    }

    // Runs the command once with a new executor and hands back its code. The two flags go straight
    // to the gate. printed may be null; otherwise it receives what the run wrote to standard
    // output.
    RetCode clear(bool allowWhenStaged, bool allowAlways, QString* printed = nullptr)
    {
        CClearStagingDirectoryCommandExecutor executor(false, false, newView(), allowWhenStaged, allowAlways);
        // The capture has to start before execute(), or the messages would go to the test's own
        // output and printed would stay empty.
        shelltest::StdoutCapture out;
        const RetCode rc = executor.execute();
        if (printed)
            *printed = out.text();
        return rc;
    }
};

TEST_F(ClearStagingTest, GateByStateAndFlags)
{
    // Flags: (allow-when-staged, allow-always).
    struct Flags { bool staged; bool always; };
    // The position here is the index into Row::allowed, so both have to keep the same order. Index
    // 1, for instance, is allow-when-staged without allow-always.
    const Flags flags[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    struct Row { const char* state; bool allowed[4]; };
    // The first three states give way to allow-always alone, STAGED to either flag, and the other
    // four need none. The spellings "installing" and "STAGED" show that letter case does not
    // matter to the gate: STAGED is refused at index 0 and let through at index 1.
    const Row rows[] = {
        {"Staging", {false, false, true, true}},
        {"installing", {false, false, true, true}},
        {"InstalledPendingReboot", {false, false, true, true}},
        {"STAGED", {false, true, true, true}},
        {"Pending", {true, true, true, true}},
        {"StageFailed", {true, true, true, true}},
        {"Activated", {true, true, true, true}},
        {"Idle", {true, true, true, true}},
    };
    for (const Row& row : rows) {
        for (int f = 0; f < 4; ++f) {
            SCOPED_TRACE(QStringLiteral("%1 staged=%2 always=%3").arg(QLatin1String(row.state)).arg(flags[f].staged)
                             .arg(flags[f].always).toStdString());
            // State and files are set again for each of the 32 combinations. An allowed clear
            // leaves the folder empty, and a refusal can only be shown on a folder that has
            // something in it.
            seed(QByteArray(), QByteArray(), QStringLiteral("/var/tmp/kav/stagingdirectory"),
                 QLatin1String(row.state));
            fill(QStringLiteral("/var/tmp/kav/stagingdirectory"));
            QString printed;
            const RetCode rc = clear(flags[f].staged, flags[f].always, &printed);
            if (row.allowed[f]) {
                EXPECT_EQ(rc, RC_NoError);
                EXPECT_EQ(printed, QStringLiteral("Cleared Staging directory\n"));
                EXPECT_TRUE(contents(QStringLiteral("/var/tmp/kav/stagingdirectory")).isEmpty());
            } else {
                EXPECT_EQ(rc, RC_Failure);
                // The state is printed as the record spells it, so the row with "installing"
                // expects lower case in the message.
                EXPECT_EQ(printed, QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared "
                                                  "in this state\n")
                                       .arg(QLatin1String(row.state)));
                EXPECT_FALSE(contents(QStringLiteral("/var/tmp/kav/stagingdirectory")).isEmpty());
            }
        }
    }
}

TEST_F(ClearStagingTest, TheFactoryBuildsItForTheCommandTheStageAndTheQueuedMode)
{
    // Command 11 makes the factory return the clear executor itself. Command 3 returns the stage
    // executor, which carries a clear executor of its own with wider rights. The last two fields
    // say what the gate must answer in the states Staged and Installing.
    struct Build { const char* what; bool queued; int command; bool clearsStaged; bool clearsInstalling; };
    const Build builds[] = {
        {"CLEARSTAGING", false, 11, false, false},
        // The stage asks its own gate and then empties in any state.
        {"stage helper", false, 3, true, true},
        {"stage helper in the queued mode", true, 3, true, true},
    };
    for (const Build& b : builds) {
        for (const char* state : {"Staged", "Installing"}) {
            SCOPED_TRACE(std::string(b.what) + " in " + state);
            seed(QByteArray(), QByteArray(), QStringLiteral("/var/tmp/kav/stagingdirectory"), QLatin1String(state));
            CRISInterface& v = newView();
            // The queued mode is the factory's last argument; the two rows for command 3 differ in
            // nothing else and expect the same answers.
            CCommandExecutorFactory factory(adapter(), v, false, false, false, b.queued);
            QSharedPointer<CCommandExecutor> executor;
            ASSERT_TRUE(factory.create(b.command, HIntentList(), executor));
            // From here on executor is the clear executor inside the stage command, so the checks
            // below are the same for both commands.
            if (b.command == 3)
                executor = executor.dynamicCast<CStageCommandExecutor>()->clearStagingExecutor();
            ASSERT_TRUE(executor.dynamicCast<CClearStagingDirectoryCommandExecutor>());
            // The loop has just two states, so whatever is not "Staged" is "Installing".
            const bool expected = QLatin1String(state) == QLatin1String("Staged") ? b.clearsStaged : b.clearsInstalling;
            // Keeps anything the gate prints out of the test's output; the text is not compared
            // here.
            shelltest::StdoutCapture out;
            EXPECT_EQ(executor->isCommandAllowed(), expected);
        }
    }
}

TEST_F(ClearStagingTest, ClearingKeepsTheFolderAndRemovesEverythingInIt)
{
    // The read-only and hidden files matter: the empty result below shows that neither mode 0400
    // nor a leading dot saves a file from the clear.
    fill(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    ::chmod(QFile::encodeName(staging).constData(), 0700);
    // Both flags are off, so this also needs the fixture's starting state to be one that the gate
    // lets through without them.
    EXPECT_EQ(clear(false, false), RC_NoError);
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_EQ(contents(QStringLiteral("/var/tmp/kav/stagingdirectory")), QStringList());
    EXPECT_TRUE(log.has(QStringLiteral("Clearing staging directory /var/tmp/kav/stagingdirectory")));
}

TEST_F(ClearStagingTest, AMissingDirectoryIsAnErrorMessageButNoFailure)
{
    // Nothing creates this folder. The caller gets RC_NoError all the same and learns of the
    // missing folder from the printed and logged message alone.
    seed(QByteArray(), QByteArray(), QStringLiteral("/var/tmp/kav/elsewhere"));
    QString printed;
    EXPECT_EQ(clear(false, false, &printed), RC_NoError);
    EXPECT_EQ(printed, QStringLiteral("Clear staging: Staging directory /var/tmp/kav/elsewhere does not exist\n"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR]")));
}

TEST_F(ClearStagingTest, TheOldStagingDirectoryMovesAndIsRecordedThroughTheOwnCopy)
{
    // The old folder exists and holds files of the old installation: it is
    // never touched, whatever the new one holds.
    fill(QStringLiteral("/opt/norv/norvkav/stagingdirectory"));
    // Both rounds must end with the new path in the record. The move therefore does not depend on
    // whether the new folder exists.
    for (bool newExists : {false, true}) {
        SCOPED_TRACE(newExists ? "new folder present" : "new folder missing");
        // The record differs in letter case from the folder filled above, and the old path must
        // still be recognised.
        seed(QByteArray(), QByteArray(), QStringLiteral("/OPT/norv/NorvKav/StagingDirectory"));
        // Removed in both rounds, so that "missing" really is missing and the other round starts
        // from fill() alone.
        QDir(staging).removeRecursively();
        if (newExists) {
            ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
            fill(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        }
        // This view is read before the command runs so that the old path is in its cache. The
        // executor is built by hand below because clear() would use a view that the test cannot
        // ask afterwards.
        CRISInterface& application = newView();
        ASSERT_EQ(application.getString(QStringLiteral("NORVKAV"), QStringLiteral("StagingDirectory")),
                  QStringLiteral("/OPT/norv/NorvKav/StagingDirectory"));
        CClearStagingDirectoryCommandExecutor executor(false, false, application, false, false);
        shelltest::StdoutCapture out;
        EXPECT_EQ(executor.execute(), RC_NoError);
        // The missing folder named here is the new one, which shows that the path is switched
        // before the folder is looked for.
        EXPECT_EQ(out.text(), newExists ? QStringLiteral("Cleared Staging directory\n")
                                        : QStringLiteral("Clear staging: Staging directory "
                                                         "/var/tmp/kav/stagingdirectory does not exist\n"));
        EXPECT_EQ(record("norvkav").value(QStringLiteral("StagingDirectory")).toString(),
                  QStringLiteral("/var/tmp/kav/stagingdirectory"));
        // The application's view keeps what it had cached.
        EXPECT_EQ(application.getString(QStringLiteral("NORVKAV"), QStringLiteral("StagingDirectory")),
                  QStringLiteral("/OPT/norv/NorvKav/StagingDirectory"));
        EXPECT_TRUE(log.has(QStringLiteral("Updating branded staging directory to debranded one")));
        EXPECT_TRUE(log.has(QStringLiteral("The new staging directory is: /var/tmp/kav/stagingdirectory")));
        if (newExists) {
            EXPECT_TRUE(contents(QStringLiteral("/var/tmp/kav/stagingdirectory")).isEmpty());
        }
        EXPECT_EQ(contents(QStringLiteral("/opt/norv/norvkav/stagingdirectory")).size(), 8);
    }
}

TEST_F(ClearStagingTest, UnsafeStagingDirectoriesAreRefusedAndKept)
{
    // Gives the root itself a file to lose, for the row that names "/".
    ASSERT_TRUE(root.writeFile(QStringLiteral("/keep"), "x"));
    fill(QStringLiteral("/etc"));
    // This folder gets mode 0700, so the refusals of the link and of the ".." path that lead to it
    // come from the way the path is written.
    fill(QStringLiteral("/var/tmp/kav/real"));
    ::chmod(QFile::encodeName(root.path(QStringLiteral("/var/tmp/kav/real"))).constData(), 0700);
    ASSERT_TRUE(QFile::link(root.path(QStringLiteral("/var/tmp/kav/real")), root.path(QStringLiteral("/var/tmp/kav/link"))));
    fill(QStringLiteral("/var/tmp/kav/theirs"));
    // Giving a folder to another user needs root's rights; without them the test stops here.
    ASSERT_EQ(::chown(QFile::encodeName(root.path(QStringLiteral("/var/tmp/kav/theirs"))).constData(), 65534, 65534), 0);
    ::chmod(QFile::encodeName(root.path(QStringLiteral("/var/tmp/kav/theirs"))).constData(), 0700);
    fill(QStringLiteral("/var/tmp/kav/open"));
    ::chmod(QFile::encodeName(root.path(QStringLiteral("/var/tmp/kav/open"))).constData(), 0777);
    // Has to exist for ".." in the last row to resolve to the real folder.
    fill(QStringLiteral("/var/tmp/kav/stagingdirectory"));

    const char* dirs[] = {"/", "/etc", "/var/tmp/kav/link", "/var/tmp/kav/theirs", "/var/tmp/kav/open",
                          "/var/tmp/kav", "/var/tmp/kav/stagingdirectory/../real"};
    // Taken after the last fill and before the first run. It covers the whole root, so a file lost
    // anywhere below it shows up in the comparison at the end.
    const QStringList before = contents(QString());
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        seed(QByteArray(), QByteArray(), QLatin1String(dir));
        log.clear();
        QString printed;
        EXPECT_EQ(clear(false, false, &printed), RC_Failure);
        // The message quotes the path as recorded, with its link or ".." unresolved.
        EXPECT_TRUE(printed.startsWith(QStringLiteral("Refusing to clear the staging directory %1: ").arg(QLatin1String(dir))))
            << printed.toStdString();
        EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR]")));
    }
    QStringList after = contents(QString());
    after.removeAll(QStringLiteral("var/tmp/kav/kelorest.lock")); // the REST adapter's lock
    EXPECT_EQ(after, before);
    // Two rows lead to this folder, one by the link and one by "..", so its eight entries are
    // counted once more.
    EXPECT_EQ(contents(QStringLiteral("/var/tmp/kav/real")).size(), 8);
}

} // namespace
