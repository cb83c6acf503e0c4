// Help and version: the built program run from a copy laid out as
// installed (bin/kav beside doc/), with the help file present, empty or
// missing; and the executors' quiet flags in-process. Also the built
// program's log and console never show the controller password.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include "helpcommandexecutor.h"
#include "risadapter.h"
#include "risinterface.h"
#include "shellfixture.h"
#include "versioncommandexecutor.h"

namespace {

// The double blanks, the empty line and the tab would show up any trimming or reflowing. The text
// ends in a newline and the help rows expect one more, so the program adds its own after the
// file's content.
const QByteArray kHelpText = "Usage:  kav -<command>\n\n    two  blanks   kept\n\tand a tab\n";
const QByteArray kLong = "Integrated Updexa Tools version 2.4.0.0 \"42\"\n";
const QByteArray kShort = "2.4.0.0 \"42\"\n";
const QByteArray kRefused =
    "Command or parameter(s) is invalid or out-of-range. Use kav /help to get available commands and syntax.\n";
const QByteArray kHelpMissing = "Failed to read the ../doc/OnDemandHelp.txt content\n";

// The trace shows the value as a number: 0 for Present, 1 for Empty, 2 for Missing.
enum HelpFile { Present, Empty, Missing };

struct RunResult
{
    QByteArray out;
    int exitCode;
};

class ProgramTest : public ::testing::Test
{
protected:
    // The directory comes first, since QFile::copy creates none. A fatal failure here keeps the
    // test body from running, so run() can count on m_program being in place.
    void SetUp() override
    {
        const QString bin = m_root.path(QStringLiteral("/opt/kav/bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        m_program = bin + QStringLiteral("/kav");
        ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_PROGRAM), m_program));
        QFile(m_program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A supported host: the generation probe's tool and the crypto library.
        ASSERT_TRUE(kavtest::mirrorCryptoLibrary(m_root));
    }

    // Removing first makes Missing true even after a row that wrote the file. Empty writes a file
    // of no bytes, which must give exit code 0 where a missing file gives 1.
    void layHelpFile(HelpFile state)
    {
        const QString file = QStringLiteral("/opt/kav/doc/OnDemandHelp.txt");
        QFile::remove(m_root.path(file));
        if (state != Missing) {
            ASSERT_TRUE(m_root.writeFile(file, state == Present ? kHelpText : QByteArray()));
        }
    }

    // Only standard output lands in the result; error output goes straight to the test's own. A
    // run of more than ten seconds fails the expectation, but a result is still returned and the
    // caller's checks go on.
    RunResult run(const QStringList& args)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(m_program, args);
        EXPECT_TRUE(process.waitForFinished(10000));
        return {process.readAllStandardOutput(), process.exitCode()};
    }

    // Joins the log files under the root in whatever order the iterator finds them, so callers
    // look for contained text and not for positions. No log file gives an empty text.
    QByteArray allLogs() const
    {
        QByteArray text;
        QDirIterator it(m_root.root(), {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            text += kavtest::readFile(it.next());
        return text;
    }

    kavtest::TempRoot m_root;
    kavtest::FakeToolsOnPath m_tools;
    QString m_program;
};

struct ProgramCase
{
    HelpFile help;
    QStringList args;
    QByteArray out;
    int exitCode;
};

TEST_F(ProgramTest, HelpAndVersionPrintTheirTexts)
{
    // The version rows run without the help file to show that they do not need it. An empty help
    // file prints nothing, not even the added newline. A second word that the command does not
    // know is refused with 1.
    const ProgramCase cases[] = {
        {Present, {"-help"}, kHelpText + "\n", 0},
        {Present, {"-?"}, kHelpText + "\n", 0},
        {Present, {"/HELP"}, kHelpText + "\n", 0},
        {Empty, {"-help"}, "", 0},
        {Missing, {"-help"}, kHelpMissing, 1},
        {Present, {"-help", "x"}, kRefused, 1},
        {Missing, {"-version"}, kLong, 0},
        {Missing, {"-VERSION"}, kLong, 0},
        {Missing, {"/version"}, kLong, 0},
        {Missing, {"-version", "short"}, kShort, 0},
        {Missing, {"-version", "SHORT"}, kShort, 0},
        {Missing, {"-version", "long"}, kRefused, 1},
        {Missing, {}, kRefused, 1},
    };
    // The rows share one root, so the logs gather over the runs and the checks after the loop
    // cover them together.
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString() + " help file " + std::to_string(c.help));
        layHelpFile(c.help);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
    // The failure to read is logged; the help text itself is not.
    EXPECT_TRUE(allLogs().contains("[INFO]"));
    EXPECT_TRUE(allLogs().contains("Failed to read the ../doc/OnDemandHelp.txt content"));
    EXPECT_FALSE(allLogs().contains("two  blanks   kept"));
}

TEST_F(ProgramTest, PasswordNeverReachesLogOrConsole)
{
    const QString secret = QStringLiteral("Pw-Secr3t-91");
    // The password stands beside a bad value, an unknown word and an unknown command, as the
    // command itself, as a separate word and under a key in mixed case. What is echoed matters
    // here, so exit codes are not checked.
    const QStringList lines[] = {
        {"-set", "kelousername=admin", "kelopassword=" + secret},
        {"-set", "stageretrycount=ten", "kelopassword=" + secret},
        {"-stage", "kelopassword=" + secret, "foo"},
        {"-deployfinish", "KeloPassword=" + secret},
        {"-nosuchcommand", "kelopassword=" + secret},
        {"-kelopassword=" + secret},
        {"kelopassword=" + secret},
        {"-set", "kelopassword", secret},
        {"-set", "kelopassword=two words " + secret},
        {"-installer", "-set", "kelopassword=" + secret},
    };
    for (const QStringList& args : lines) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const RunResult r = run(args);
        EXPECT_FALSE(r.out.contains(secret.toUtf8()));
    }
    const QByteArray logs = allLogs();
    // Without this, runs that logged nothing would pass the two checks below.
    EXPECT_FALSE(logs.isEmpty());
    EXPECT_FALSE(logs.contains(secret.toUtf8()));
    // The middle part alone also catches a password that was logged cut short.
    EXPECT_FALSE(logs.contains("Secr3t"));
}

// --- the executors in-process ---

class ExecutorQuietTest : public shelltest::LoggedTest
{
protected:
    CRISAdapter m_adapter{QString(), false, true};
    // Built from m_adapter, so it has to stay declared after it.
    CRISInterface m_records{m_adapter, false};
};

TEST_F(ExecutorQuietTest, QuietVersionIsLoggedButNotPrinted)
{
    struct Case
    {
        bool autoMode;
        bool silent;
        bool shortForm;
        QString printed;
        QString logged;
    } cases[] = {
        {false, false, false, QString::fromUtf8(kLong), "Integrated Updexa Tools version 2.4.0.0 \"42\""},
        {true, false, true, "", "2.4.0.0 \"42\""},
        {false, true, false, "", "Integrated Updexa Tools version 2.4.0.0 \"42\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        const QString before = logText();
        CVersionCommandExecutor executor(c.autoMode, c.silent, m_records, c.shortForm);
        shelltest::StdoutCapture out;
        EXPECT_EQ(executor.execute(), RC_NoError);
        EXPECT_EQ(out.text(), c.printed);
        // The log grows over the cases; only the text past the earlier length belongs to this run.
        const QString logged = logText().mid(before.size());
        EXPECT_TRUE(logged.startsWith(QStringLiteral("[INFO]")));
        EXPECT_TRUE(logged.contains(c.logged));
        EXPECT_TRUE(executor.isCommandAllowed());
    }
}

TEST_F(ExecutorQuietTest, QuietHelpIsNeitherPrintedNorLogged)
{
    // QCoreApplication keeps a reference to argc, so argc and argv must outlive it.
    // applicationDirPath needs the application object.
    int argc = 1;
    char name[] = "test_helpversion";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QByteArray file =
        kavtest::readFile(QCoreApplication::applicationDirPath() + QStringLiteral("/../doc/OnDemandHelp.txt"));
    // An empty help file prints nothing at all, so the loud run below could not show its text and
    // newline.
    ASSERT_FALSE(file.isEmpty());

    const QString before = logText();
    CHelpCommandExecutor silent(false, true, m_records);
    {
        shelltest::StdoutCapture out;
        EXPECT_EQ(silent.execute(), RC_NoError);
        EXPECT_EQ(out.text(), QString());
    }
    CHelpCommandExecutor loud(false, false, m_records);
    {
        shelltest::StdoutCapture out;
        EXPECT_EQ(loud.execute(), RC_NoError);
        EXPECT_EQ(out.text(), QString::fromUtf8(file) + QLatin1Char('\n'));
    }
    EXPECT_EQ(logText(), before);
}

} // namespace
