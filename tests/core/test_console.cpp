#include <gtest/gtest.h>

#include <QTextCodec>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "global.h"
#include "testsupport.h"

namespace {

// What a child on a real pseudo-terminal showed and answered.
struct PtyRun
{
    QByteArray screen;  // everything the terminal displayed
    QByteArray answer;  // what the child reported through its pipe
    int status = 0;
};

bool readSome(int fd, QByteArray& into, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<int>(n));
    return true;
}

// Runs body in a child whose controlling terminal is a new pty. Once the
// screen shows `waitFor`, types `keys` in one write (as a paste does).
PtyRun runOnPty(const std::function<QByteArray()>& body, const QByteArray& waitFor, const QByteArray& keys)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::close(pipeFds[0]);
        const QByteArray answer = body();
        if (::write(pipeFds[1], answer.constData(), static_cast<size_t>(answer.size())) < 0)
            _exit(3);
        _exit(0);
    }
    ::close(pipeFds[1]);
    PtyRun run;
    while (!run.screen.contains(waitFor) && readSome(master, run.screen, kavtest::kEventBoundMs)) {
    }
    // Type only once the child has switched echo off (getch does that just
    // before its read).
    for (int i = 0; i < kavtest::kEventBoundMs; ++i) {
        termios t;
        if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO))
            break;
        ::usleep(1000);
    }
    if (!keys.isEmpty() && ::write(master, keys.constData(), static_cast<size_t>(keys.size())) < 0)
        ADD_FAILURE() << "write to pty failed";
    while (readSome(master, run.screen, kavtest::kEventBoundMs)) {
    }
    EXPECT_TRUE(kavtest::reapChild(pid, &run.status)) << "the child ends once its input is read";
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        run.answer.append(buf, static_cast<int>(n));
    ::close(pipeFds[0]);
    ::close(master);
    return run;
}

// The entry's result and whether the terminal got echo and line mode back.
QByteArray withRestoredFlags(const QString& result)
{
    termios t;
    const bool ok = ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    return result.toUtf8() + (ok ? "|restored" : "|NOT restored");
}

TEST(Console, EntriesOnARealTerminal)
{
    struct Case
    {
        const char* what;
        std::function<QString()> entry;
        QByteArray prompt;
        QByteArray keys;
        QString result;
        QByteArray shownAfterPrompt;
    };
    const Case cases[] = {
        {"pasted password is never echoed and comes back trimmed",
         [] { return CGlobal::getPassword(QString()); }, "Password: \r\n", "  s3cret pw \t\n",
         QStringLiteral("s3cret pw"), "\r\n"},
        {"own prompt", [] { return CGlobal::getPassword(QStringLiteral("Controller password:")); },
         "Controller password:\r\n", "pw\n", QStringLiteral("pw"), "\r\n"},
        {"erase past the start has no effect", [] { return CGlobal::getPassword(QString()); },
         "Password: \r\n", "ab\x7f\x7f\x7f\n", QString(), "\r\n"},
        {"visible entry echoes and erases on screen",
         [] { return CGlobal::getContentFromConsole(QStringLiteral("Name"), true); }, "Name\r\n",
         "ab\x7f" "c\n", QStringLiteral("ac"), "ab\b \bc\r\n"},
        {"erase removes a whole non-ASCII character",
         [] { return CGlobal::getContentFromConsole(QStringLiteral("Name"), true); }, "Name\r\n",
         "\xc3\xa9\x7fx\n", QStringLiteral("x"), "\xc3\xa9\b \bx\r\n"},
        {"other control characters are collected",
         [] { return CGlobal::getContentFromConsole(QStringLiteral("Name"), false); }, "Name\r\n",
         "a\bb\n", QStringLiteral("a\bb"), "\r\n"},
        {"UTF-8 input", [] { return CGlobal::getContentFromConsole(QStringLiteral("Name"), false); },
         "Name\r\n", "Gr\xc3\xbc\xc3\x9f" "e\n", QStringLiteral("Grüße"), "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto entry = c.entry;
        const PtyRun run = runOnPty([entry] { return withRestoredFlags(entry()); }, c.prompt, c.keys);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_EQ(run.answer, c.result.toUtf8() + "|restored");
        EXPECT_EQ(run.screen, c.prompt + c.shownAfterPrompt);
    }
}

TEST(Console, GetchReadsOneKeyWithoutEcho)
{
    const PtyRun run = runOnPty(
        [] {
            CGlobal::printOnConsole(QStringLiteral("ready"), true);
            const int c = CGlobal::getch();
            return withRestoredFlags(QString(QChar(c)));
        },
        "ready\r\n", "q");
    EXPECT_EQ(run.answer, QByteArray("q|restored"));
    EXPECT_EQ(run.screen, QByteArray("ready\r\n"));
}

TEST(Console, InterruptDuringPasswordEntryRestoresTheTerminal)
{
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        CGlobal::getPassword(QString());
        _exit(0);
    }
    QByteArray screen;
    while (!screen.contains("Password: \r\n") && readSome(master, screen, kavtest::kEventBoundMs)) {
    }
    termios during;
    ASSERT_EQ(::tcgetattr(master, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO) << "echo must be off while the entry runs";
    ASSERT_EQ(::write(master, "se\x03", 3), 3); // Ctrl-C
    int status = 0;
    EXPECT_TRUE(kavtest::reapChild(pid, &status)) << "Ctrl-C ends the entry";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after;
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
    ::close(master);
}

TEST(Console, EntryFromAPipeEndsAtEndOfInput)
{
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[1]);
        const QByteArray r = CGlobal::getContentFromConsole(QStringLiteral("Prompt"), false).toUtf8();
        std::fprintf(stdout, "[%s]", r.constData());
        std::fflush(stdout);
        _exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_EQ(::write(in[1], "abc", 3), 3);
    ::close(in[1]);
    QByteArray shown;
    while (readSome(out[0], shown, 5000)) {
    }
    EXPECT_TRUE(kavtest::reapChild(pid, nullptr)) << "the entry ends at the end of its input";
    ::close(out[0]);
    EXPECT_EQ(shown, QByteArray("Prompt\n\n[abc]"));
}

TEST(Console, PrintWritesUtf8AndSwitchesTheLocaleCodec)
{
    struct Case { QString text; bool newline; QByteArray bytes; };
    const Case cases[] = {
        {QStringLiteral("abc"), false, "abc"},
        {QStringLiteral("abc"), true, "abc\n"},
        {QStringLiteral("Grüße €"), false, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
        {QString(), true, "\n"},
        // Line feeds and tabs are the text's layout; every other control
        // character is shown escaped and never reaches the terminal, a zero
        // included (the text after it is written too).
        {QStringLiteral("a\tb\nc"), true, "a\tb\nc\n"},
        {QString::fromUtf16(u"ab\0cd", 5), true, "ab\\x00cd\n"},
        {QStringLiteral("\x1b]0;owned\x07\x1b[31mred\rX\x7f"), false,
         "\\x1b]0;owned\\x07\\x1b[31mred\\rX\\x7f"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        CGlobal::printOnConsole(c.text, c.newline);
        EXPECT_EQ(QByteArray::fromStdString(testing::internal::GetCapturedStdout()), c.bytes);
    }
    EXPECT_EQ(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));

    testing::internal::CaptureStdout();
    CGlobal::printOnConsoleT(QStringLiteral("hello"));
    const QString shown = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(QRegExp(QStringLiteral("\\d{2}:\\d{2}:\\d{2}:\\d{3}::hello\n")).exactMatch(shown)) << shown.toStdString();
}

} // namespace
