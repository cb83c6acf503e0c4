// The table-drop utility's logger: its writer on a worker thread (mode 0) or
// in the caller's thread, the line layouts and the file banner. Linked
// without the agent's logger, as the utility is.
#include <gtest/gtest.h>

#include "droplogger.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <ostream>
#include <thread>
#include <vector>

// GoogleTest finds PrintTo and the stream operator by looking in the namespace of the argument's
// type. QString lives in the global namespace, so these two must stay outside the unnamed one
// below, or failures would show raw bytes or not compile.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << s.toStdString();
}

namespace {

const int kWidth = 123; // the two default column widths together
// Checks the form of a time stamp, not its value, since the clock is not under the test's control.
// It is a fragment without anchors, to be built into larger patterns.
const QString kTime = QStringLiteral("[A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} [ap]m");

// Splitting text that ends in a line feed leaves one empty last element, which is removed:
// "a\nb\n" gives two lines. Just one is taken off, so a blank line written after a record would
// still be counted. A file that cannot be read gives an empty list.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The lines after the banners (banner lines all start with "*").
QStringList records(const QString& path)
{
    QStringList out;
    for (const QString& l : fileLines(path))
        if (!l.startsWith('*'))
            out << l;
    return out;
}

// Counts version lines, of which a banner has one. The comparison covers the whole line: the text
// padded to 122 characters plus the closing star, 123 in all.
int banners(const QString& path)
{
    const QString version = QStringLiteral("*          DAK Version: 8.4.0.\"10\".33290.x64");
    int n = 0;
    for (const QString& l : fileLines(path))
        if (l == version.leftJustified(kWidth - 1, ' ') + "*")
            ++n;
    return n;
}

// Uses EXPECT because ASSERT needs a function returning void. The logger comes back in a
// unique_ptr so that a test can destroy it with reset(), which makes the worker finish its queue
// before the file is read.
std::unique_ptr<CLogger> started(CLogger::LogMode mode, const QString& key)
{
    std::unique_ptr<CLogger> logger(new CLogger(QStringLiteral("DropTable"), mode));
    EXPECT_TRUE(logger->initialize());
    EXPECT_TRUE(logger->registerLogFile(key, QStringLiteral("Drop table log")));
    return logger;
}

// A macro and not a function, so that __FILE__ and __LINE__ are those of the posting line in the
// test. The layout tests look for this file's name in the records.
#define POST(logger, key, type, message) (logger)->postLog((key), (type), QByteArray(__FILE__), __LINE__, (message), 0)

class UtilityLoggerTest : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(UtilityLoggerTest, BannerTypesAndTheDebugFilter)
{
    const QString key = path("a.log");
    auto logger = started(0, key);
    // With a worker thread this message may still be queued when debug mode is switched on below.
    // It must stay out of the file all the same, so the mode at the time of posting decides.
    POST(logger.get(), key, CLogger::DEBUG, "hidden");
    POST(logger.get(), key, CLogger::INFO, "info line");
    POST(logger.get(), key, CLogger::WARN, "warn line");
    logger->setDebugMode(true);
    POST(logger.get(), key, CLogger::DEBUG, "shown");
    POST(logger.get(), key, CLogger::ERROR, "error line");
    POST(logger.get(), "never registered", CLogger::ERROR, "dropped");
    logger.reset(); // waits for the worker

    // The banner has five lines: a row of stars, the title, the time, the version and another row
    // of stars. Index 3, the version, is checked through banners().
    const QStringList lines = fileLines(key);
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.at(0), QString(kWidth, '*'));
    EXPECT_EQ(lines.at(1), QStringLiteral("*          Drop table log").leftJustified(kWidth - 1, ' ') + "*");
    EXPECT_TRUE(QRegularExpression("^\\*          " + kTime + " +\\*$").match(lines.at(2)).hasMatch()) << lines.at(2);
    EXPECT_EQ(banners(key), 1);
    EXPECT_EQ(lines.at(4), QString(kWidth, '*'));

    const QStringList got = records(key);
    const QStringList want{"[INFO]", "[WARN]", "[DEBUG]", "[ERROR]"};
    const QStringList texts{"info line", "warn line", "shown", "error line"};
    // The loop indexes want and texts by the position in got, so unequal sizes must end the test
    // here.
    ASSERT_EQ(got.size(), want.size()) << got.join('\n').toStdString();
    const QRegularExpression line("^(\\[[A-Z]+\\]) :: " + kTime + " :: \\[test_droptable_logger\\.cpp:\\d+\\] :: (.*)$");
    for (int i = 0; i < got.size(); ++i) {
        const QRegularExpressionMatch m = line.match(got.at(i));
        ASSERT_TRUE(m.hasMatch()) << got.at(i);
        EXPECT_EQ(m.captured(1), want.at(i));
        EXPECT_EQ(m.captured(2), texts.at(i));
    }
}

TEST_F(UtilityLoggerTest, LayoutThreeCutsAt250)
{
    const QString key = path("cut.log");
    auto logger = started(0, key);
    // The 530 characters are cut into 250, 250 and 30, the header not being counted. With the one
    // line of the second message that makes four.
    const QString longText = QString(250, 'a') + QString(250, 'b') + QString(30, 'c');
    POST(logger.get(), key, CLogger::INFO, longText);
    POST(logger.get(), key, CLogger::INFO, "first\nsecond");
    logger.reset();
    const QStringList got = records(key);
    ASSERT_EQ(got.size(), 4) << got.join('\n').toStdString();
    EXPECT_TRUE(got.at(0).endsWith("] :: " + QString(250, 'a')));
    EXPECT_EQ(got.at(1), QString(250, 'b')) << "continues without a header";
    EXPECT_EQ(got.at(2), QString(30, 'c'));
    // A line feed inside a message cannot start a line of its own.
    EXPECT_TRUE(got.at(3).endsWith("] :: first\\nsecond"));
}

TEST_F(UtilityLoggerTest, RegistrationsDuplicatesAndRefusals)
{
    const QString key = path("reg.log");
    {
        // The inner scope destroys this logger, and so finishes its queue, before another one
        // opens the same file.
        CLogger logger;
        EXPECT_FALSE(logger.registerLogFile(key, "t")) << "no writer yet";
        ASSERT_TRUE(logger.initialize());
        EXPECT_FALSE(logger.registerLogFile(QString(), "t"));
        EXPECT_FALSE(logger.registerLogFile(path("no/such/dir/x.log"), "t"));
        EXPECT_TRUE(logger.registerLogFile(key, "t"));
        EXPECT_FALSE(logger.registerLogFile(key, "t")) << "at once, before the writer has seen the first";
        POST(&logger, key, CLogger::INFO, "one");
        logger.unregisterLogFile(key);
        POST(&logger, key, CLogger::INFO, "after unregistering");
        EXPECT_TRUE(logger.registerLogFile(key, "t"));
        POST(&logger, key, CLogger::INFO, "two");
        logger.disconnectSignals();
        POST(&logger, key, CLogger::INFO, "after disconnecting");
    }
    {
        // Reopened for appending: one banner per registration.
        CLogger other("sync", 1);
        ASSERT_TRUE(other.initialize());
        ASSERT_TRUE(other.registerLogFile(key, "t"));
        CLogger fresh;
        // fresh was never initialised, so the assignment leaves other without a writer and the
        // next post is lost without an error.
        other = fresh; // closes the writer; lines go nowhere until initialised again
        EXPECT_FALSE(other.hasWriter());
        POST(&other, key, CLogger::INFO, "after assignment");
    }
    // One banner each for the first registration, the one after unregistering and the one by the
    // second logger. The refused duplicate adds none.
    EXPECT_EQ(banners(key), 3);
    QStringList texts;
    // Field 3 onwards is the message: "[INFO] :: time :: [file:line] :: one" gives "one". The
    // colons inside the time have no blanks around them and do not split.
    for (const QString& l : records(key))
        texts << l.section(" :: ", 3);
    EXPECT_EQ(texts, (QStringList{"one", "two"}));
}

TEST_F(UtilityLoggerTest, LinesFromSeveralThreadsKeepTheirOrderAndNoneIsLostAtDestruction)
{
    const QString key = path("threads.log");
    auto logger = started(0, key);
    const int threads = 4;
    constexpr int perThread = 2000;
    // Plain threads: their join is visible to a thread checker, which cannot
    // see QThread::wait inside Qt.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        CLogger* l = logger.get();
        // The lambda takes a plain pointer, as a unique_ptr cannot be copied; the logger outlives
        // the threads because they are joined before reset(). perThread needs no capture, being
        // constexpr.
        workers.emplace_back([l, key, t]() {
            for (int n = 0; n < perThread; ++n)
                POST(l, key, CLogger::INFO, QStringLiteral("t%1 n%2").arg(t).arg(n));
        });
    }
    for (auto& w : workers)
        w.join();
    // Most of these are still queued for the worker when it is destroyed.
    logger.reset();
    QVector<int> next(threads, 0);
    int total = 0;
    // Order is promised within one thread, while lines of different threads may mix freely.
    // next[t] is the number due from thread t; after a gap it restarts from the number read, so
    // one lost line is reported once and not for each line after it. The pattern takes one digit
    // for t, which limits threads to ten.
    for (const QString& l : records(key)) {
        const QRegularExpressionMatch m = QRegularExpression(":: t(\\d) n(\\d+)$").match(l);
        ASSERT_TRUE(m.hasMatch()) << l;
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]) << "thread " << t;
        next[t] = m.captured(2).toInt() + 1;
        ++total;
    }
    EXPECT_EQ(total, threads * perThread);
}

TEST_F(UtilityLoggerTest, LayoutsTwoAndOneInTheCallersThread)
{
    const QString key2 = path("two.log");
    {
        CLogger logger("sync", 1);
        logger.setLogFormat(2);
        ASSERT_TRUE(logger.initialize());
        ASSERT_TRUE(logger.registerLogFile(key2, "t"));
        POST(&logger, key2, CLogger::WARN, QString(120, 'm'));
        // Written at once, in this thread.
        const QStringList got = records(key2);
        // Header, "-- Message --" and the 120 characters cut into 100 and 20 make four lines. The
        // file is read while the logger still exists, which works because mode 1 writes in the
        // posting call.
        ASSERT_EQ(got.size(), 4) << got.join('\n').toStdString();
        EXPECT_TRUE(QRegularExpression("^\\[WARN\\] " + kTime + " test_droptable_logger\\.cpp:\\d+  Thread id: \\d+$")
                        .match(got.at(0))
                        .hasMatch())
            << got.at(0);
        EXPECT_EQ(got.at(1), "-- Message --");
        EXPECT_EQ(got.at(2), QString(100, 'm'));
        EXPECT_EQ(got.at(3), QString(20, 'm')) << "no empty line after the record";
    }

    const QString key1 = path("one.log");
    CLogger logger("sync", 1);
    logger.setLogFormat(1);
    ASSERT_TRUE(logger.initialize());
    ASSERT_TRUE(logger.registerLogFile(key1, "t"));
    POST(&logger, key1, CLogger::INFO, "short");
    const QStringList got = records(key1);
    // Type, time, location and thread text stacked in the first column.
    ASSERT_EQ(got.size(), 5) << got.join('\n').toStdString();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got.at(i).size(), kWidth) << "each row ends its own line: " << got.at(i);
        EXPECT_TRUE(got.at(i).startsWith("| ") && got.at(i).endsWith(" |"));
    }
    EXPECT_TRUE(got.at(0).startsWith("| [INFO]"));
    EXPECT_TRUE(got.at(0).contains("| short"));
    // The first column takes 33 characters, and the rest is 2 + 86 + 2 = 90, which adds up to
    // kWidth.
    EXPECT_EQ(got.at(1).mid(33), "| " + QString(86, ' ') + " |") << "the message column has run out";
    EXPECT_EQ(got.at(4), QString(kWidth, '='));
}

int main(int argc, char** argv)
{
    // Qt's event handling expects an application object, so it is made before any test creates a
    // logger and lives until the tests are done.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
