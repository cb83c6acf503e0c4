#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "global.h"
#include "testsupport.h"

namespace {

class ProcessTest : public ::testing::Test
{
protected:
    QString script(const QString& name, const QByteArray& body)
    {
        const QString p = root.path(QStringLiteral("/scripts/") + name);
        EXPECT_TRUE(kavtest::writeExecutable(p, "#!/bin/sh\n" + body));
        return p;
    }
    bool gone(qint64 pid)
    {
        // kill(pid, 0) still succeeds on a zombie: ESRCH means reaped.
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    kavtest::TempRoot root;
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
};

// Every capturing overload, the same child: the trimmed output and the exit code.
TEST_F(ProcessTest, CapturingOverloadsHandBackTrimmedOutputAndExitCode)
{
    struct Case { const char* body; QByteArray out; int code; };
    const Case cases[] = {
        {"printf ' hello \\n'\nexit 0\n", "hello", 0},
        {"printf '\\t two words\\n\\n'\nexit 3\n", "two words", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const QString p = script(QStringLiteral("cap.sh"), c.body);
        QByteArray out = "unset", err = "unset";
        int code = -7;
        EXPECT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, 5000));
        EXPECT_EQ(out, c.out);
        out = "unset";
        EXPECT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, err, 5000));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, QByteArray());
        out = "unset";
        EXPECT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, err, code, 5000));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(code, c.code);
        code = -7;
        out = "unset";
        EXPECT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), QByteArray(), out, err, code, 5000,
                                        QString(), true));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), 5000));
    }
}

TEST_F(ProcessTest, ChannelsAreSeparateOrMergedByOverload)
{
    const QString p = script(QStringLiteral("both.sh"), "echo to-out\necho to-err >&2\n");
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, err, code, 5000));
    EXPECT_EQ(out, "to-out");
    EXPECT_EQ(err, "to-err");

    err = "stale";
    ASSERT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, err, 5000));
    EXPECT_TRUE(out.contains("to-out"));
    EXPECT_TRUE(out.contains("to-err"));
    EXPECT_TRUE(err.isEmpty());

    ASSERT_TRUE(CGlobal::runProcess(QString(), p, QStringList(), out, 5000));
    EXPECT_EQ(out, "to-out");
}

TEST_F(ProcessTest, ArgumentsWorkingDirectoryAndSearchPath)
{
    // Arguments reach the program untouched by any shell.
    const QString p = script(QStringLiteral("args.sh"), "pwd\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    QDir().mkpath(root.path(QStringLiteral("/work dir")));
    QByteArray out;
    ASSERT_TRUE(CGlobal::runProcess(root.path(QStringLiteral("/work dir")), p,
                                    QStringList() << QStringLiteral("a b") << QStringLiteral("$(touch x);`id`"),
                                    out, 5000));
    const QList<QByteArray> lines = out.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(QFileInfo(QString::fromUtf8(lines[0])).canonicalFilePath(),
              QFileInfo(root.path(QStringLiteral("/work dir"))).canonicalFilePath());
    EXPECT_EQ(lines[1], "[a b]");
    EXPECT_EQ(lines[2], "[$(touch x);`id`]");
    EXPECT_FALSE(QFile::exists(root.path(QStringLiteral("/work dir/x"))));

    // A bare name is looked up through PATH.
    ASSERT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("echo"), QStringList() << QStringLiteral("found"), out, 5000));
    EXPECT_EQ(out, "found");
}

TEST_F(ProcessTest, TimeOutKillsAndReapsTheChildAndLeavesOutputsAlone)
{
    const QString pidFile = root.path(QStringLiteral("/child.pid"));
    const QString p = script(QStringLiteral("slow.sh"), "echo $$ > \"$1\"\necho partial\nexec sleep 30\n");
    struct Case { const char* name; int overload; };
    const Case cases[] = {{"plain", 0}, {"out", 1}, {"merged", 2}, {"exit code", 3}, {"input", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(pidFile);
        QByteArray out = "keep-out", err = "keep-err";
        int code = 42;
        const QStringList args(pidFile);
        QElapsedTimer t;
        t.start();
        bool ok = true;
        switch (c.overload) {
        case 0: ok = CGlobal::runProcess(QString(), p, args, 300); break;
        case 1: ok = CGlobal::runProcess(QString(), p, args, out, 300); break;
        case 2: ok = CGlobal::runProcess(QString(), p, args, out, err, 300); break;
        case 3: ok = CGlobal::runProcess(QString(), p, args, out, err, code, 300); break;
        default: ok = CGlobal::runProcess(QString(), p, args, "key", out, err, code, 300, QStringLiteral("/r"), true);
        }
        EXPECT_FALSE(ok);
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_EQ(out, "keep-out");
        EXPECT_EQ(err, "keep-err");
        EXPECT_EQ(code, 42);
        const qint64 pid = kavtest::readFile(pidFile).trimmed().toLongLong();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(gone(pid)) << "child " << pid << " still running or a zombie";
    }
    // Only the overloads with an exit code log the time-out (the message's
    // blank before its line feed is kept).
    EXPECT_EQ(log.count(QStringLiteral("Timeout occurred = 300 \n")), 2);
}

TEST_F(ProcessTest, ProgramThatCannotStartFailsAtOnce)
{
    struct Case { const char* what; QString program; };
    const QString notExec = root.path(QStringLiteral("/plain.txt"));
    root.writeFile(QStringLiteral("/plain.txt"), "not a program\n");
    const Case cases[] = {
        {"missing", root.path(QStringLiteral("/no/such/program"))},
        {"not on PATH", QStringLiteral("kav-no-such-tool")},
        {"not executable", notExec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray out = "keep", err;
        int code = 42;
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(CGlobal::runProcess(QString(), c.program, QStringList(), out, err, code, 20000));
        EXPECT_FALSE(CGlobal::runProcess(QString(), c.program, QStringList(), 20000));
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_EQ(out, "keep");
        EXPECT_EQ(code, 42);
    }
}

// A child ended by a signal did not end its work: no overload reports success.
TEST_F(ProcessTest, ChildEndedBySignalIsAFailure)
{
    const QString p = script(QStringLiteral("crash.sh"), "echo before\nkill -9 $$\n");
    QByteArray out, err;
    int code = 0;
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(), 5000));
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(), out, 5000));
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(), out, err, 5000));
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(), out, err, code, 5000));
    EXPECT_EQ(code, 128 + 9);
    code = 0;
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(), QByteArray(), out, err, code, 5000,
                                     QString(), false));
    EXPECT_EQ(code, 128 + 9);
}

TEST_F(ProcessTest, EnvironmentAndStandardInputOfTheChild)
{
    const QString p = script(QStringLiteral("env.sh"),
                             "IFS= read -r line\n"
                             "echo \"in=$line\"\n"
                             "echo \"TERM=${TERM-unset} DAK=${DAK_ROOT-unset} NORV=${NORVDAK_ROOT-unset}\"\n"
                             "echo \"TERM=${TERM-unset}\" > \"$1\"\n");
    const QString envFile = root.path(QStringLiteral("/env.txt"));
    setenv("TERM", "xterm", 1);
    unsetenv("DAK_ROOT");
    unsetenv("NORVDAK_ROOT");

    // The plain overload gives the child TERM=vt100 (its input stays empty
    // and open: the child sees end of input only when the call ends).
    EXPECT_FALSE(CGlobal::runProcess(QString(), p, QStringList(envFile), 300));
    QByteArray out, err;
    EXPECT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("sh"),
                                    QStringList() << QStringLiteral("-c") << QStringLiteral("echo TERM=$TERM > \"$0\"") << envFile,
                                    5000));
    EXPECT_EQ(kavtest::readFile(envFile).trimmed(), "TERM=vt100");

    struct Case { QString root; bool newName; QByteArray env; };
    const Case cases[] = {
        {QString(), true, "TERM=xterm DAK=unset NORV=unset"},
        {QStringLiteral("/opt/dak root"), true, "TERM=xterm DAK=/opt/dak root NORV=unset"},
        {QStringLiteral("/opt/dak root"), false, "TERM=xterm DAK=unset NORV=/opt/dak root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.constData());
        int code = -1;
        ASSERT_TRUE(CGlobal::runProcess(QString(), p, QStringList(envFile), "s3cr3t key", out, err, code, 5000,
                                        c.root, c.newName));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(out, "in=s3cr3t key\n" + c.env);
    }
    EXPECT_EQ(qgetenv("DAK_ROOT"), QByteArray()) << "the agent's own environment is not changed";
}

TEST_F(ProcessTest, DetachedProgramOutlivesTheCallAndIsNotOurChild)
{
    const QString info = root.path(QStringLiteral("/detached.txt"));
    const QString p = script(QStringLiteral("detached.sh"),
                             "echo visible-on-console\n"
                             "ps -o pid=,ppid=,sid= -p $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                             "exec sleep 30\n");
    qint64 pid = 0;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(CGlobal::runProcessDetached(root.path(QStringLiteral("/")), p, QStringList(info), pid));
    EXPECT_LT(t.elapsed(), 3000);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kavtest::waitFor([&] { return QFile::exists(info); }, kavtest::kEventBoundMs))
        << "the detached program wrote its ids";
    const QList<QByteArray> f = kavtest::readFile(info).simplified().split(' ');
    ASSERT_EQ(f.size(), 3);
    EXPECT_EQ(f[0].toLongLong(), pid);
    EXPECT_NE(f[1].toLongLong(), static_cast<qint64>(::getpid()));
    EXPECT_NE(f[2].toLongLong(), static_cast<qint64>(::getsid(0)));
    EXPECT_TRUE(CGlobal::isProcessRunning(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    EXPECT_FALSE(CGlobal::runProcessDetached(QString(), root.path(QStringLiteral("/missing")), QStringList(), pid));
}

TEST_F(ProcessTest, ShellCommandLineWithOutput)
{
    struct Case { const char* line; bool ok; QByteArray out; };
    const Case cases[] = {
        {"echo ' hello '", true, "hello"},
        {"echo half; exit 3", false, "half"},
        {"true", false, ""},
        {"printf 'a\\nb\\n' | sed -n 2p", true, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QByteArray out = "stale";
        EXPECT_EQ(CGlobal::execCmdWithOutput(QString::fromLatin1(c.line), out), c.ok);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_TRUE(log.has(QStringLiteral("The command echo half; exit 3 failed with return code (3)")));
    EXPECT_TRUE(log.has(QStringLiteral("The command true failed with return code (0)")));
    EXPECT_TRUE(log.has(QStringLiteral("exec command: true")));

    // A command line that does not end in time is killed.
    QByteArray out = "keep";
    setenv("KAV_TIME_SCALE", "0.01", 1);
    EXPECT_FALSE(CGlobal::execCmdWithOutput(QStringLiteral("sleep 5"), out));
    unsetenv("KAV_TIME_SCALE");
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(log.has(QStringLiteral("Failed to exec sleep 5.")));
}

TEST_F(ProcessTest, SystemCommandStatusIsDecoded)
{
    struct Case { const char* line; int result; };
    const Case cases[] = {{"true", 0}, {"exit 1", 1}, {"exit 200", 200}, {"kill -9 $$", 9}, {"kill -15 $$", 15}};
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::executeSystemCommand(QString::fromLatin1(c.line), true), c.result) << c.line;
}

// With SIGCHLD ignored the shell's status is lost and system() answers -1:
// that must not read as the success 0, even for a command that failed.
TEST_F(ProcessTest, SystemThatCannotReportIsAFailure)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGCHLD, SIG_IGN);
        const int r = CGlobal::executeSystemCommand(QStringLiteral("exit 3"), false);
        ::_exit(r == 0 ? 10 : (r < 0 ? 0 : 20));
    }
    int status = 0;
    ASSERT_TRUE(kavtest::reapChild(child, &status)) << "the command ends";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: reported as success, 20: an unexpected status";
}

TEST_F(ProcessTest, ExecuteReadsTheRedirectedOutputBack)
{
    const QString file = root.path(QStringLiteral("/out dir/o u t;x.txt"));
    QDir().mkpath(root.path(QStringLiteral("/out dir")));
    QByteArray out;
    ASSERT_TRUE(CGlobal::execute(QStringLiteral("echo hi"), out, file, QStringList(), true));
    EXPECT_EQ(out, "hi\n");
    EXPECT_FALSE(QFile::exists(file)) << "removed after reading";

    ASSERT_TRUE(CGlobal::execute(QStringLiteral("echo kept"), out, file, QStringList(), false));
    EXPECT_EQ(out, "kept\n");
    EXPECT_TRUE(QFile::exists(file));

    out = "stale";
    ASSERT_TRUE(CGlobal::execute(QStringLiteral("echo gone"), out, QStringLiteral("/dev/null"), QStringList(), true));
    EXPECT_EQ(out, QByteArray());
    EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/null")).exists());

    EXPECT_FALSE(CGlobal::execute(QStringLiteral("echo x"), out, root.path(QStringLiteral("/no/dir/f")), QStringList(), true));
}

} // namespace
