// The application object in-process: the common pause and its lower bound
// (also when the stop signal cuts its sleep short) and the details block.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <pthread.h>
#include <signal.h>
#include <thread>

#include "norvtoolsapplication.h"
#include "shellfixture.h"

namespace {

class ApplicationTest : public shelltest::LoggedTest
{
protected:
    void SetUp() override
    {
        unsetenv("KAV_TIME_SCALE");
        shelltest::LoggedTest::SetUp();
    }

    int m_argc = 1;
    char m_name[8] = "kav";
    char* m_argv[2] = {m_name, nullptr};
};

TEST_F(ApplicationTest, TimeToWaitNeverReturnsEarly)
{
    CNORVTOOLSApplication app(m_argc, m_argv, false, true);
    app.registerSignalhandler();
    const pthread_t mainThread = pthread_self();
    struct Case
    {
        int ms;
        int signalAfterMs; // -1: no signal
    } cases[] = {{0, -1}, {1, -1}, {30, -1}, {150, -1}, {150, 40}, {150, 140}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms, signal after " + std::to_string(c.signalAfterMs));
        bool eventRan = false;
        QTimer::singleShot(0, [&eventRan] { eventRan = true; });
        std::thread signaller;
        if (c.signalAfterMs >= 0)
            signaller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.signalAfterMs));
                pthread_kill(mainThread, SIGUSR1);
            });
        QElapsedTimer timer;
        timer.start();
        CNORVTOOLSApplication::timeToWait(c.ms);
        const qint64 took = timer.elapsed();
        if (signaller.joinable())
            signaller.join();
        EXPECT_GE(took, c.ms);
        // One more full cycle at most when the signal cut the sleep short.
        EXPECT_LE(took, 2 * c.ms + 100);
        EXPECT_TRUE(eventRan);
        if (c.signalAfterMs >= 0) {
            EXPECT_TRUE(CNORVTOOLSApplication::killSignalReceived.load());
        }
    }
}

TEST_F(ApplicationTest, DetailsBlockFramesTheRowsThatCouldBeRead)
{
    kavtest::FakeTools tools(m_root.path(QStringLiteral("/fake")));
    CNORVTOOLSApplication app(m_argc, m_argv, false, true);
    const QString rule(100, QLatin1Char('-'));
    const auto row = [](const QString& text) { return text.leftJustified(99, QLatin1Char(' ')) + QLatin1Char('|'); };
    struct Case
    {
        const char* what;
        QByteArray vmwareOut;
        int vmwareRc;
        QStringList lines; // empty: nothing logged
    } cases[] = {
        {"OS details readable, controller not reachable", "VMware ESXi 8.0.2 build-22380479\n", 0,
         {"OS and Kelo details:", rule, row("|          OS Name: VMware ESXi"), row("|          OS Version: 8.0.2"),
          rule}},
        {"a long version is not cut", "VMware ESXi " + QByteArray(120, '9') + " build-1\n", 0,
         {row("|          OS Version: " + QString(120, QLatin1Char('9'))).left(100)}},
        {"nothing readable", "", 1, {}},
    };
    // The block's own layout: the log as written, rows of the full width too.
    const auto written = [] { return QString::fromUtf8(kavtest::readFile(CGlobal::g_gLogFilepath)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tools.answer(QStringLiteral("vmware"), c.vmwareOut, c.vmwareRc);
        const int before = written().size();
        app.logOSDetailsAndKeloDetails();
        const QString logged = written().mid(before);
        if (c.lines.isEmpty()) {
            EXPECT_FALSE(logged.contains(QStringLiteral("OS and Kelo details")));
            continue;
        }
        const QStringList lines = logged.split(QLatin1Char('\n'));
        for (const QString& line : c.lines)
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&line](const QString& l) { return l == line || l.endsWith(QStringLiteral(" :: ") + line); }))
                << line.toStdString();
        EXPECT_TRUE(QString::fromUtf8(audit(7)).contains(QStringLiteral("OS Name: VMware ESXi")));
    }
}

} // namespace
