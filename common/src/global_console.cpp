// Console output and keyboard entry on the process's standard streams.
#include "global.h"

#include <QTextCodec>
#include <QTime>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "logtext.h"

namespace {

int readOneByte()
{
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}

void writeBytes(const char* data, size_t size)
{
    std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
}

// The terminal stays without echo and line buffering for a whole entry, so
// characters that arrive between two reads (a pasted password) are never
// echoed by the terminal. A signal that ends the process during the entry
// restores the terminal first.
struct termios g_savedTerm;
volatile sig_atomic_t g_termSaved = 0;
const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_oldActions[sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0])];

extern "C" void restoreTerminalAndRaise(int sig)
{
    if (g_termSaved)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class RawEntry
{
public:
    RawEntry()
    {
        if (::tcgetattr(STDIN_FILENO, &g_savedTerm) != 0)
            return;
        m_active = true;
        g_termSaved = 1;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = restoreTerminalAndRaise;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i)
            ::sigaction(kRestoreSignals[i], &sa, &g_oldActions[i]);
        struct termios raw = g_savedTerm;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~RawEntry()
    {
        if (!m_active)
            return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
        g_termSaved = 0;
        for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i)
            ::sigaction(kRestoreSignals[i], &g_oldActions[i], nullptr);
    }
    RawEntry(const RawEntry&) = delete;
    RawEntry& operator=(const RawEntry&) = delete;

private:
    bool m_active = false;
};

} // namespace

void CGlobal::printOnConsole(const QString& text, bool newline)
{
    // The program's own line breaks stay (help text, tables); every other
    // control character, as a value from outside may carry, is shown escaped
    // and never reaches the terminal.
    const QByteArray bytes = logtext::escapeControls(text, logtext::LineFeeds::Kept).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    if (newline)
        std::fputc('\n', stdout);
    std::fflush(stdout);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

void CGlobal::printOnConsoleT(const QString& text)
{
    printOnConsole(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz::")) + text, true);
}

int CGlobal::getch()
{
    struct termios saved;
    const bool haveTerm = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerm) {
        struct termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    const int c = readOneByte();
    if (haveTerm)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c;
}

QString CGlobal::getContentFromConsole(const QString& prompt, bool echo)
{
    QByteArray collected;
    {
        // Echo goes off before the prompt shows, so nothing typed in answer
        // to it can be echoed by the terminal.
        RawEntry entry;
        printOnConsole(prompt, true);
        for (;;) {
            const int c = readOneByte();
            if (c == '\n' || c == EOF)
                break;
            if (c == 127) {
                if (collected.isEmpty())
                    continue;
                // Remove the whole last character, not just its last UTF-8 byte.
                int cut = collected.size() - 1;
                while (cut > 0 && (static_cast<unsigned char>(collected.at(cut)) & 0xC0) == 0x80)
                    --cut;
                collected.truncate(cut);
                if (echo)
                    writeBytes("\b \b", 3);
                continue;
            }
            collected.append(static_cast<char>(c));
            if (echo) {
                const char ch = static_cast<char>(c);
                writeBytes(&ch, 1);
            }
        }
    }
    writeBytes("\n", 1);
    const QString result = QString::fromUtf8(collected.constData());
    // The entry may be a password: leave no copy behind in freed memory.
    collected.fill('\0');
    return result;
}

QString CGlobal::getPassword(const QString& prompt)
{
    const QString shown = prompt.isEmpty() ? QStringLiteral("Password: ") : prompt;
    return getContentFromConsole(shown, false).trimmed();
}
