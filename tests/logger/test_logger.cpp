/*
 * Tests the logger from the single record up to the global start and release. A record goes
 * through postLog() into a registered file and, depending on type and channel, into an audit
 * buffer; a buffer past its threshold, or a call of postLogsToZEB(), is handed to the sink that
 * CAuditHook makes. RecordingSink takes that place and is steered through static switches. The
 * hook, the switches and the global logger outlive a test, so tests that touch them put them back.
 * Most comparisons first replace the time stamps by <T>.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include "audithook.h"
#include "global.h"
#include "testsupport.h"

namespace {

// The parts add up to a fixed width: 11 characters of date, a blank, 12 of time, a blank and 2 for
// am or pm, 27 in all. The banner and fillTo() count on that.
const char* const kTimeRe = "[A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} [ap]m";

// The file content with every time stamp replaced by <T>.
QString withoutTimes(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).replace(QRegularExpression(QLatin1String(kTimeRe)), QStringLiteral("<T>"));
}

// The time row is padded with 27 marks in place of the stamp and masked afterwards. Padding <T>
// itself would leave 24 blanks too many, since the logger pads the real stamp.
QString expectedBanner(const QString& title)
{
    const QString stars = QString(123, QLatin1Char('*')) + QLatin1Char('\n');
    // Pads to 122 and closes with a star, 123 in all. leftJustified() does not shorten a longer
    // text.
    auto line = [](const QString& t) { return t.leftJustified(122, QLatin1Char(' ')) + QStringLiteral("*\n"); };
    // The time stamp is 27 characters wide in the file.
    const QString timeLine = line(QStringLiteral("*          ") + QString(27, QLatin1Char('#')))
                                 .replace(QString(27, QLatin1Char('#')), QStringLiteral("<T>"));
    return stars + line(QStringLiteral("*          ") + title) + timeLine
           + line(QStringLiteral("*          KAV Version: 2.4.0.0.\"42\".2613.x64")) + stars;
}

// 124 bytes: the text padded to 122 and two line feeds. It stands once at the start of a buffer
// that holds records; a buffer without records is empty and has no banner.
QByteArray auditBanner()
{
    return QByteArray("KAV Version: 2.4.0.0.\"42\".2613.x64").leftJustified(122, ' ') + "\n\n";
}

// The logger under test writes synchronously, shows the source location and has debug entries off.
// Its one registered file already holds a banner when a test begins.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.mkdir(QStringLiteral("/logs"), 0700));
        file = root.path(QStringLiteral("/logs/test.log"));
        // Has to come before the registration, which is refused while the logger has no writer.
        ASSERT_TRUE(logger.initialize());
        ASSERT_TRUE(logger.registerLogFile(file, QStringLiteral("Test Log")));
    }
    void TearDown() override
    {
        // The hook is shared by all tests in the program. Without this the next test would meet
        // this test's sink and its recorded sends.
        CAuditHook::setFactory(nullptr);
        CAuditHook::release();
    }
    // The records written after the banner, time stamps masked.
    QString records() const
    {
        const QString all = withoutTimes(kavtest::readFile(file));
        const QString banner = expectedBanner(QStringLiteral("Test Log"));
        EXPECT_TRUE(all.startsWith(banner)) << all.toStdString();
        return all.mid(banner.size());
    }

    kavtest::TempRoot root;
    QString file;
    // Declared after root and so destroyed before it. The two flags are the source location (on)
    // and the reserved one (off).
    CLogger logger{QStringLiteral("Global"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_LINE};
};

// The message is cut after each 100 characters without regard to words, and the record closes with
// two line feeds. For example, 98 w and "ab" fill the first row, and "   cd" starts the next with
// its blanks.
TEST_F(LoggerTest, MessageShapesFollowTheFixedCutAtHundredCharacters)
{
    const QString hundred(100, QLatin1Char('x'));
    struct Case { QString message; QString body; };
    // A tab stays as it is, while a carriage return or escape character is written out as text. In
    // "a\n\nb\n" the two inner line feeds are escaped and the last one stays, giving three at the
    // end together with the closing two.
    const Case cases[] = {
        {QString(), QStringLiteral("\n\n")},
        {hundred, hundred + QStringLiteral("\n\n")},
        {hundred + QLatin1Char('y'), hundred + QStringLiteral("\ny\n\n")},
        // The cut falls inside words and keeps every character, blanks at
        // either side of it included.
        {QString(98, QLatin1Char('w')) + QStringLiteral("ab   cd"),
         QString(98, QLatin1Char('w')) + QStringLiteral("ab\n   cd\n\n")},
        {QString(96, QLatin1Char('x')) + QStringLiteral(" the update"),
         QString(96, QLatin1Char('x')) + QStringLiteral(" the\n update\n\n")},
        {QString(99, QLatin1Char('x')) + QStringLiteral("  end "),
         QString(99, QLatin1Char('x')) + QStringLiteral(" \n end \n\n")},
        {QStringLiteral("Grüße"), QStringLiteral("Grüße\n\n")},
        // The message's own line breaks at its end stay; one inside it, or
        // any other control character, is shown escaped (a value holding it
        // cannot start a record of its own).
        {QStringLiteral("Return code from DAK 0\n"), QStringLiteral("Return code from DAK 0\n\n\n")},
        {QStringLiteral("a\tb\r\x1b[31m\x7f"), QStringLiteral("a\tb\\r\\x1b[31m\\x7f\n\n")},
        {QStringLiteral("a\n\nb\n"), QStringLiteral("a\\n\\nb\n\n\n")},
    };
    for (const Case& c : cases) {
        // Drops the banner and the record before, so the whole file can be compared with one
        // record. The path stays registered and the next write starts at the new end.
        QFile::resize(file, 0);
        logger.postLog(file, CLogger::INFO, QByteArray("src/auditlog.cpp"), 428, c.message, 0, 3);
        const QString all = withoutTimes(kavtest::readFile(file));
        EXPECT_EQ(all, QStringLiteral("[INFO] :: <T> :: [auditlog.cpp:428] :: ") + c.body)
            << "message: " << c.message.toStdString();
    }
}

// A long message costs its length: sixteen million characters are cut into
// their hundred and sixty thousand lines in far less time than a square-law
// cut takes (about a minute here).
TEST_F(LoggerTest, LongMessageIsCutInLinearTime)
{
    // The x part is a multiple of 100, so the escaped line feed opens a row of its own: two
    // characters for it, 98 y, and the remaining 52 y in the last row.
    const QString message = QString(16000000, QLatin1Char('x')) + QLatin1Char('\n') + QString(150, QLatin1Char('y'));
    QFile::resize(file, 0);
    QElapsedTimer timer;
    timer.start();
    logger.postLog(file, CLogger::INFO, QByteArray("src/auditlog.cpp"), 428, message, 0, 3);
    EXPECT_LT(timer.elapsed(), 10000);
    const QByteArray all = kavtest::readFile(file);
    // 160000 ends of x rows, one after the row that starts with the escaped line feed, and two
    // that close the record.
    EXPECT_EQ(all.count('\n'), 160000 + 2 + 1);
    // The line feed inside the message is shown as "\n" and cut like the rest.
    EXPECT_TRUE(all.endsWith(QByteArray(100, 'x') + "\n\\n" + QByteArray(98, 'y') + '\n' + QByteArray(52, 'y') + "\n\n"));
}

TEST_F(LoggerTest, TypeTextsAndLocation)
{
    // The DEBUG row below would otherwise write nothing.
    logger.setDebugMode(true);
    struct Case { CLogger::LogType type; QByteArray source; int line; QString start; };
    // Only the part after the last slash is shown. The last source is 24 bytes long with a zero
    // byte after a.cpp, and the name must end there; a search over the full length would find
    // b.cpp.
    const Case cases[] = {
        {CLogger::WARN, "src/auditlog.cpp", 428, "[WARN] :: <T> :: [auditlog.cpp:428] :: "},
        {CLogger::ERROR, "../common/src/global.cpp", 7, "[ERROR] :: <T> :: [global.cpp:7] :: "},
        {CLogger::DEBUG, "bare.cpp", 1, "[DEBUG] :: <T> :: [bare.cpp:1] :: "},
        {CLogger::INFO, QByteArray("dir/a.cpp\0/ignored/b.cpp", 24), 3, "[INFO] :: <T> :: [a.cpp:3] :: "},
    };
    for (const Case& c : cases) {
        QFile::resize(file, 0);
        logger.postLog(file, c.type, c.source, c.line, QStringLiteral("m"), 0, 3);
        EXPECT_EQ(withoutTimes(kavtest::readFile(file)), c.start + QStringLiteral("m\n\n"));
    }
    // A value outside the enumeration gets a text too.
    EXPECT_EQ(CLogger::typeToString(static_cast<CLogger::LogType>(9)), QStringLiteral("UNKNOWN"));

    // Without the location flag there is no bracketed part at all.
    CLogger plain(QStringLiteral("P"), CLogger::LOGMODE_SYNC, false, false, CLogger::FORMAT_LINE);
    ASSERT_TRUE(plain.initialize());
    const QString other = root.path(QStringLiteral("/logs/plain.log"));
    ASSERT_TRUE(plain.registerLogFile(other, QStringLiteral("P")));
    plain.postLog(other, CLogger::INFO, "src/x.cpp", 5, QStringLiteral("m"), 0, 3);
    // The leading line feed is the end of the banner, which shows that the record starts a row of
    // its own.
    EXPECT_TRUE(withoutTimes(kavtest::readFile(other)).endsWith(QStringLiteral("\n[INFO] :: <T> :: m\n\n")));
}

TEST_F(LoggerTest, ChannelRouting)
{
    // A row gives the type and channel passed to postLog() and the one buffer that may change.
    // Channel 0 leaves the choice to the type: warnings and errors go to 7, the rest to the file
    // only. A channel given explicitly keeps its entry, apart from 6, which is another name for
    // the buffer of 7.
    struct Case {
        const char* name;
        CLogger::LogType type;
        int channel;
        bool debug;
        bool inFile;
        int buffer; // the buffer that receives the record, 0 for none
    };
    const Case cases[] = {
        {"debug off", CLogger::DEBUG, 0, false, false, 0},
        {"debug off, audit channel", CLogger::DEBUG, 8, false, false, 0},
        {"debug on", CLogger::DEBUG, 0, true, true, 0},
        {"info", CLogger::INFO, 0, false, true, 0},
        {"warn goes to 7", CLogger::WARN, 0, false, true, 7},
        {"error goes to 7", CLogger::ERROR, 0, false, true, 7},
        {"warn on 8 stays", CLogger::WARN, 8, false, true, 8},
        {"info on 1", CLogger::INFO, 1, false, true, 1},
        {"info on 6 shares 7", CLogger::INFO, 6, false, true, 7},
        {"unbuffered channel", CLogger::INFO, 5, false, true, 0},
        {"negative channel", CLogger::ERROR, -1, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each row starts with empty buffers, so the expected content is exactly
        // one banner and one record.
        CLogger l(QStringLiteral("Global"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_LINE);
        ASSERT_TRUE(l.initialize());
        const QString path = root.path(QStringLiteral("/logs/") + QLatin1String(c.name) + QStringLiteral(".log"));
        ASSERT_TRUE(l.registerLogFile(path, QStringLiteral("T")));
        l.setDebugMode(c.debug);
        // The size with the banner only; what lies beyond it after the call is the record.
        const qint64 before = QFileInfo(path).size();
        l.postLog(path, c.type, "f.cpp", 1, QStringLiteral("routed"), c.channel, 3);
        const QByteArray all = kavtest::readFile(path);
        EXPECT_EQ(QFileInfo(path).size() > before, c.inFile);
        const QByteArray record = all.mid(static_cast<int>(before));
        for (int b : {1, 7, 8}) {
            // The buffer gets the same bytes as the file, time stamp included, so the text read
            // from the file can serve as the expected value.
            const QByteArray expected = b == c.buffer ? auditBanner() + record : QByteArray();
            EXPECT_EQ(l.auditBuffer(b), expected) << "buffer " << b;
        }
        EXPECT_EQ(l.auditBuffer(6), l.auditBuffer(7));
        EXPECT_TRUE(l.auditBuffer(5).isEmpty());
        // An unregistered key writes nothing and buffers nothing.
        l.postLog(path + QStringLiteral(".other"), CLogger::ERROR, "f.cpp", 1, QStringLiteral("x"), 0, 3);
        // An error on channel 0 would normally land in buffer 7, so an unchanged buffer shows that
        // the key is checked before the routing.
        EXPECT_EQ(l.auditBuffer(7), c.buffer == 7 ? auditBanner() + record : QByteArray());
    }
}

// Records what the logger hands to the audit log.
struct RecordingSink : IAuditSink
{
    // The hook makes the sink through a plain function, so this pointer is how a test reaches the
    // object. It is null while no sink exists.
    static RecordingSink* last;
    // Static, so a test can set the answers before the sink is made.
    static bool ready;
    static bool accept;
    static bool logWhileSending;
    QList<QPair<int, QString>> sent;
    QList<QString> events;

    RecordingSink() { last = this; }
    ~RecordingSink() override
    {
        // Clears the pointer only if no newer sink has taken it over in the meantime.
        if (last == this)
            last = nullptr;
    }
    bool isReady() const override { return ready; }
    bool writeLogger(const QString& text, int channel) override
    {
        // Recorded before the answer is given, so a refused send is listed as well.
        sent.append({channel, text});
        if (logWhileSending)
            KAV_LOG_WARN(QStringLiteral("logged while sending"));
        return accept;
    }
    bool write(const QString& message, int code, const QString& detail, bool flag, int mode, int destination) override
    {
        // One string per call keeps the comparison short; the flag appears as 0 or 1.
        events.append(QStringLiteral("%1|%2|%3|%4|%5|%6").arg(message).arg(code).arg(detail).arg(flag).arg(mode).arg(destination));
        return true;
    }
};
RecordingSink* RecordingSink::last = nullptr;
bool RecordingSink::ready = true;
bool RecordingSink::accept = true;
bool RecordingSink::logWhileSending = false;
// The object is handed over to the hook and goes away with release(), which resets
// RecordingSink::last.
IAuditSink* makeRecordingSink() { return new RecordingSink(); }

// Fills a channel to exactly `size` bytes, banner included.
void fillTo(CLogger& l, const QString& key, int channel, int size)
{
    // "[INFO] :: " + 27-character time + " :: [f.cpp:1] :: " + message + "\n\n"
    const int overhead = 10 + 27 + 17 + 2;
    for (;;) {
        const int current = l.auditBuffer(channel).size();
        // The message length that would land exactly on the wanted size. From empty to 1024 it
        // starts at 1024 - 124 - 56 = 844; each filler entry takes 116 bytes, so it falls to 728
        // and in the end to 32, which is posted as the last message.
        const int want = size - current - (current ? 0 : auditBanner().size()) - overhead;
        // Stops when the size cannot be reached, as when 101 to 116 characters were wanted the
        // round before. An ASSERT leaves only this helper, not the calling test.
        ASSERT_GT(want, 0);
        // Longer than 100 characters would be cut and gain a line feed, which the overhead does
        // not include.
        const int message = want <= 100 ? want : 60;
        l.postLog(key, CLogger::INFO, "f.cpp", 1, QString(message, QLatin1Char('z')), channel, 3);
        if (message == want)
            break;
    }
    ASSERT_EQ(l.auditBuffer(channel).size(), size);
}

TEST_F(LoggerTest, BuffersAreSentOnlyPastTheThresholdAndChannelSixNeverSendsAlone)
{
    CAuditHook::setFactory(makeRecordingSink);
    // With empty buffers this sends nothing, but it makes the sink. Crossing the threshold alone
    // does not, as the test on entries logged while sending shows.
    logger.postLogsToZEB(); // makes the audit log
    ASSERT_NE(RecordingSink::last, nullptr);
    RecordingSink& sink = *RecordingSink::last;

    // Exactly 1024 bytes: kept.
    fillTo(logger, file, 7, 1024);
    EXPECT_TRUE(sink.sent.isEmpty());
    // One more byte's worth: sent whole as channel 7, then empty.
    const QByteArray before = logger.auditBuffer(7);
    // 57 more bytes bring the buffer to 1081. The entry that crosses the threshold is part of the
    // send, so nothing of it stays behind.
    logger.postLog(file, CLogger::INFO, "f.cpp", 1, QStringLiteral("q"), 7, 3);
    ASSERT_EQ(sink.sent.size(), 1);
    EXPECT_EQ(sink.sent[0].first, 7);
    EXPECT_TRUE(sink.sent[0].second.startsWith(QString::fromUtf8(auditBanner())));
    EXPECT_TRUE(sink.sent[0].second.startsWith(QString::fromUtf8(before)));
    EXPECT_TRUE(logger.auditBuffer(7).isEmpty());

    // Channel 6 grows the shared buffer past the threshold without a send...
    for (int i = 0; i < 30; ++i)
        logger.postLog(file, CLogger::INFO, "f.cpp", 1, QString(80, QLatin1Char('6')), 6, 3);
    // 30 entries of 136 bytes and the banner make 4204 bytes, about four times the threshold.
    EXPECT_GT(logger.auditBuffer(7).size(), 1024);
    EXPECT_EQ(sink.sent.size(), 1);
    // ...and the next channel-7 entry (a warning) sends it, as channel 7.
    logger.postLog(file, CLogger::WARN, "f.cpp", 1, QStringLiteral("w"), 0, 3);
    // Posted on channel 0, the warning is routed to 7, and its send carries the channel 6 entries
    // that share the buffer.
    ASSERT_EQ(sink.sent.size(), 2);
    EXPECT_EQ(sink.sent[1].first, 7);
    EXPECT_TRUE(sink.sent[1].second.contains(QString(80, QLatin1Char('6'))));
    EXPECT_TRUE(sink.sent[1].second.endsWith(QStringLiteral(":: w\n\n")));

    // Channels 1 and 8 have their own thresholds.
    for (int ch : {1, 8}) {
        // 12 entries of 146 bytes plus the banner come to 1876 bytes, enough to pass 1024. Only
        // the last send is looked at, since the list still holds the earlier ones.
        for (int i = 0; i < 12; ++i)
            logger.postLog(file, CLogger::INFO, "f.cpp", 1, QString(90, QLatin1Char('c')), ch, 3);
        EXPECT_EQ(sink.sent.last().first, ch);
    }
}

TEST_F(LoggerTest, UnsentBuffersStayWhole)
{
    // Three ways for a send not to happen: no sink at all, a sink that is not ready, and one that
    // takes the text but answers false. In each case the entries must stay in the buffer.
    struct Case { const char* name; bool factory; bool ready; bool accept; };
    const Case cases[] = {
        {"no audit log", false, true, true},
        {"audit log not ready", true, false, true},
        {"send refused", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the sink of the case before, so that the factory set next decides whether there is
        // one.
        CAuditHook::release();
        CAuditHook::setFactory(c.factory ? makeRecordingSink : nullptr);
        RecordingSink::ready = c.ready;
        RecordingSink::accept = c.accept;
        CLogger l(QStringLiteral("Global"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_LINE);
        ASSERT_TRUE(l.initialize());
        const QString path = root.path(QStringLiteral("/logs/") + QLatin1String(c.name) + QStringLiteral(".log"));
        ASSERT_TRUE(l.registerLogFile(path, QStringLiteral("T")));
        // Gives the hook the chance to make its sink before the loop, so that threshold sends are
        // really tried in the last two cases.
        l.postLogsToZEB();
        QByteArray previous;
        for (int i = 0; i < 40; ++i) {
            l.postLog(path, CLogger::ERROR, "f.cpp", 1, QString(70, QLatin1Char('e')), 0, 3);
            const QByteArray now = l.auditBuffer(7);
            // The old content must be a prefix of the new one after each entry: nothing dropped,
            // reordered or cut by a failed send.
            ASSERT_TRUE(now.startsWith(previous)) << "buffer lost entries at " << i;
            ASSERT_GT(now.size(), previous.size());
            previous = now;
        }
        // 40 errors of 127 bytes and the banner give 5204 bytes, so the buffer goes on growing
        // well past the threshold.
        EXPECT_GT(previous.size(), 4000);
        l.postLogsToZEB();
        // An explicit flush that fails keeps the content too.
        EXPECT_EQ(l.auditBuffer(7), previous);
    }
    // Later tests share these switches and expect a sink that is ready and accepts.
    RecordingSink::ready = true;
    RecordingSink::accept = true;
}

TEST_F(LoggerTest, FlushSendsEveryNonEmptyBufferInChannelOrder)
{
    CAuditHook::setFactory(makeRecordingSink);
    // Posted as 8, 7, 1 so that the order 1, 7, 8 in the sends can only come from the flush.
    logger.postLog(file, CLogger::INFO, "f.cpp", 1, QStringLiteral("eight"), 8, 3);
    logger.postLog(file, CLogger::WARN, "f.cpp", 1, QStringLiteral("seven"), 0, 3);
    logger.postLog(file, CLogger::INFO, "f.cpp", 1, QStringLiteral("one"), 1, 3);
    logger.postLogsToZEB();
    ASSERT_NE(RecordingSink::last, nullptr);
    const auto& sent = RecordingSink::last->sent;
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].first, 1);
    EXPECT_TRUE(sent[0].second.endsWith(QStringLiteral(":: one\n\n")));
    EXPECT_EQ(sent[1].first, 7);
    EXPECT_EQ(sent[2].first, 8);
    for (int ch : {1, 7, 8})
        EXPECT_TRUE(logger.auditBuffer(ch).isEmpty());
    logger.postLogsToZEB();
    // sent refers to the sink's own list, so it would show a further send here.
    EXPECT_EQ(sent.size(), 3) << "empty buffers are not sent";

    // Audit records go to the audit log with the caller's values.
    logger.postEventLog(QStringLiteral("msg"), 0, QStringLiteral("detail"), false, 3, 1);
    EXPECT_EQ(RecordingSink::last->events, QList<QString>{QStringLiteral("msg|0|detail|0|3|1")});
}

TEST(LoggerGlobal, EntriesLoggedWhileSendingAreKeptAndDoNotSendAgain)
{
    kavtest::TempRoot root;
    CAuditHook::setFactory(makeRecordingSink);
    CGlobal::setAppSettings(QStringLiteral("kav"));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    // From here on each send logs a warning from inside writeLogger(), which goes to buffer 7, the
    // very one being sent.
    RecordingSink::logWhileSending = true;
    // Enough text to pass the threshold, yet with no sink made so far nothing is sent.
    for (int i = 0; i < 15; ++i)
        KAV_LOG_ERROR(QString(80, QLatin1Char('e')));
    EXPECT_EQ(RecordingSink::last, nullptr) << "the audit log is made on first need only";
    CGlobal::gp_logger->postLogsToZEB();
    ASSERT_NE(RecordingSink::last, nullptr);
    // One send only: the warning logged during it must not start another, or the two would call
    // each other without end.
    ASSERT_EQ(RecordingSink::last->sent.size(), 1);
    const QByteArray rest = CGlobal::gp_logger->auditBuffer(7);
    // Only the text that was sent may leave the buffer. Clearing it as a whole after the send
    // would lose the warning logged meanwhile.
    EXPECT_TRUE(rest.contains("logged while sending"));
    EXPECT_FALSE(rest.contains(QByteArray(80, 'e')));
    // Shared by later tests, and switched off before the logger and the hook are taken down.
    RecordingSink::logWhileSending = false;
    CGlobal::cleanUp();
    CAuditHook::setFactory(nullptr);
    CAuditHook::release();
}

TEST_F(LoggerTest, RegistrationAndBanner)
{
    // Three refusals: a path that is registered already, an empty path, and a file in a directory
    // that does not exist, which is not created.
    EXPECT_FALSE(logger.registerLogFile(file, QStringLiteral("Again")));
    EXPECT_FALSE(logger.registerLogFile(QString(), QStringLiteral("Empty")));
    EXPECT_FALSE(logger.registerLogFile(root.path(QStringLiteral("/missing/dir/x.log")), QStringLiteral("X")));
    EXPECT_EQ(withoutTimes(kavtest::readFile(file)), expectedBanner(QStringLiteral("Test Log")))
        << "a refused registration writes no banner";

    // No initialize() here, so there is no writer; the refused registration must not leave an
    // empty file behind.
    CLogger noWriter;
    EXPECT_FALSE(noWriter.registerLogFile(root.path(QStringLiteral("/logs/n.log")), QStringLiteral("N")));
    EXPECT_FALSE(QFile::exists(root.path(QStringLiteral("/logs/n.log"))));

    // A title too long for the frame is not cut.
    const QString title(150, QLatin1Char('T'));
    const QString second = root.path(QStringLiteral("/logs/second.log"));
    ASSERT_TRUE(logger.registerLogFile(second, title));
    const QStringList lines = withoutTimes(kavtest::readFile(second)).split(QLatin1Char('\n'));
    // The 150 characters exceed the row width, so there is no padding and the closing star follows
    // the title directly.
    EXPECT_EQ(lines.value(1), QStringLiteral("*          ") + title + QLatin1Char('*'));

    // Unregistered, the key takes no more entries; registering again appends
    // a second banner to the existing file.
    logger.unregisterLogFile(second);
    logger.postLog(second, CLogger::INFO, "f.cpp", 1, QStringLiteral("dropped"), 0, 3);
    EXPECT_FALSE(kavtest::readFile(second).contains("dropped"));
    ASSERT_TRUE(logger.registerLogFile(second, QStringLiteral("Run 2")));
    // Each banner has a row of stars above and below, so two banners give four.
    EXPECT_EQ(kavtest::readFile(second).count(QByteArray(123, '*') + "\n"), 4);
}

TEST(LoggerObject, ConstructionCopyAndAssignment)
{
    CLogger general;
    EXPECT_EQ(general.name(), QStringLiteral("General"));
    EXPECT_EQ(general.mode(), CLogger::LOGMODE_DEFAULT);
    EXPECT_EQ(general.getLogFormat(), CLogger::FORMAT_LINE);
    // The two columns add up to 123, the width of a banner row. A column index outside the two
    // reads as 0.
    EXPECT_EQ(general.getColumnLength(0), 33);
    EXPECT_EQ(general.getColumnLength(1), 90);
    EXPECT_EQ(general.getColumnLength(2), 0);
    EXPECT_FALSE(general.getDebugMode());
    EXPECT_TRUE(general.locationFlag());
    EXPECT_FALSE(general.hasWriter());

    CLogger custom(QStringLiteral("C"), CLogger::LOGMODE_SYNC, false, true, CLogger::FORMAT_TABLE);
    custom.setDebugMode(true);
    custom.setColumnLength(0, 20);
    // There is no such column; the call must leave the width of column 0 at 20.
    custom.setColumnLength(5, 99);
    EXPECT_EQ(custom.getColumnLength(0), 20);
    EXPECT_TRUE(custom.reservedFlag());
    EXPECT_FALSE(general.reservedFlag());
    ASSERT_TRUE(custom.initialize());
    // A copy takes the name, debug flag, format and widths but not the writer, so it needs its own
    // initialize() before it can register files.
    CLogger copy(custom);
    EXPECT_EQ(copy.name(), QStringLiteral("C"));
    EXPECT_TRUE(copy.getDebugMode());
    EXPECT_EQ(copy.getLogFormat(), CLogger::FORMAT_TABLE);
    EXPECT_EQ(copy.getColumnLength(0), 20);
    // Not taken over: custom was made with the location flag off, and the copy has it on.
    EXPECT_TRUE(copy.locationFlag());
    EXPECT_FALSE(copy.hasWriter());

    // Assignment carries over less than the copy constructor, so the two are not interchangeable.
    general = custom; // name, mode, debug flag; format and widths stay
    EXPECT_EQ(general.name(), QStringLiteral("C"));
    EXPECT_EQ(general.mode(), CLogger::LOGMODE_SYNC);
    EXPECT_TRUE(general.getDebugMode());
    EXPECT_EQ(general.getLogFormat(), CLogger::FORMAT_LINE);
    EXPECT_EQ(general.getColumnLength(0), 33);
    ASSERT_TRUE(custom.hasWriter());
    custom = CLogger();
    EXPECT_FALSE(custom.hasWriter()) << "assignment closes the writer";
}

TEST(LoggerLayouts, TableAndBlockLayouts)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(root.mkdir(QStringLiteral("/l")));
    const QString path = root.path(QStringLiteral("/l/t.log"));

    CLogger table(QStringLiteral("T"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_TABLE);
    ASSERT_TRUE(table.initialize());
    ASSERT_TRUE(table.registerLogFile(path, QStringLiteral("T")));
    QFile::resize(path, 0);
    table.postLog(path, CLogger::INFO, "f.cpp", 2, QStringLiteral("hello"), 8, 3);
    // Kept unmasked next to the masked rows, because <T> is 24 characters shorter than the stamp
    // and would spoil the width check.
    const QStringList raw = QString::fromUtf8(kavtest::readFile(path)).split(QLatin1Char('\n'));
    const QStringList rows = withoutTimes(kavtest::readFile(path)).split(QLatin1Char('\n'));
    ASSERT_EQ(rows.size(), 6); // four rows, the rule, the text after the last line feed
    // The left cell is 33 wide and the right one 90, borders included: 8 + 23 + 2 and 7 + 81 + 2.
    EXPECT_EQ(rows[0], QStringLiteral("| [INFO]") + QString(23, QLatin1Char(' ')) + QStringLiteral(" |")
                           + QStringLiteral("| hello") + QString(81, QLatin1Char(' ')) + QStringLiteral(" |"));
    EXPECT_EQ(rows[2], QStringLiteral("| f.cpp:2") + QString(22, QLatin1Char(' ')) + QStringLiteral(" |")
                           + QStringLiteral("| ") + QString(86, QLatin1Char(' ')) + QStringLiteral(" |"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(raw[i].size(), 123) << i;
    EXPECT_EQ(rows[4], QString(123, QLatin1Char('=')));
    // In this layout the buffer holds the banner and the closing rule; the four rows are in the
    // file only.
    EXPECT_EQ(table.auditBuffer(8), auditBanner() + QByteArray(123, '=') + "\n");

    // A tiny column width still ends (one character per piece).
    CLogger tiny(QStringLiteral("T"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_TABLE);
    // Two is no more than the cell's borders take up, so a cut by the remaining width would make
    // no progress without a minimum of one character.
    tiny.setColumnLength(0, 2);
    ASSERT_TRUE(tiny.initialize());
    const QString tinyPath = root.path(QStringLiteral("/l/tiny.log"));
    ASSERT_TRUE(tiny.registerLogFile(tinyPath, QStringLiteral("T")));
    tiny.postLog(tinyPath, CLogger::INFO, "f.cpp", 2, QStringLiteral("hi"), 0, 3);
    const QByteArray tinyText = kavtest::readFile(tinyPath);
    EXPECT_TRUE(tinyText.contains("| hi "));
    // The rule follows the widths: 2 + 90 = 92.
    EXPECT_TRUE(tinyText.endsWith("\n" + QByteArray(92, '=') + "\n"));
    // The file banner follows the copied widths; the audit banner was built
    // with the writer, at the default widths.
    EXPECT_TRUE(tinyText.startsWith(QByteArray(92, '*') + "\n"));
    tiny.postLog(tinyPath, CLogger::WARN, "f.cpp", 2, QStringLiteral("w"), 0, 3);
    EXPECT_TRUE(tiny.auditBuffer(7).startsWith(auditBanner()));

    CLogger block(QStringLiteral("B"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_BLOCK);
    ASSERT_TRUE(block.initialize());
    const QString blockPath = root.path(QStringLiteral("/l/b.log"));
    ASSERT_TRUE(block.registerLogFile(blockPath, QStringLiteral("B")));
    QFile::resize(blockPath, 0);
    // A line feed inside the message is shown escaped here too.
    block.postLog(blockPath, CLogger::WARN, "f.cpp", 3, QStringLiteral("a\nb"), 0, 3);
    EXPECT_EQ(withoutTimes(kavtest::readFile(blockPath)),
              QStringLiteral("[WARN] <T> f.cpp:3  \n-- Message --\na\\nb\n\n"));
    // Here the buffer gets just the final line feed after its banner; the message is in the file.
    EXPECT_EQ(block.auditBuffer(7), auditBanner() + "\n");
}

TEST(LoggerGlobal, StartUpCleanUpAndHexDump)
{
    kavtest::TempRoot root;
    // Must also work when no logger was ever started or it has been released already.
    CGlobal::cleanUp(); // nothing to release
    EXPECT_EQ(CGlobal::gp_logger, nullptr);

    CGlobal::setAppSettings(QStringLiteral("kav"));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    CLogger* first = CGlobal::gp_logger;
    EXPECT_EQ(first->name(), QStringLiteral("Global"));
    EXPECT_EQ(first->mode(), CLogger::LOGMODE_SYNC);
    EXPECT_EQ(CGlobal::g_gLogFilepath, root.path(QStringLiteral("/var/tmp/kav/kav_1.log")));
    // The different name has no effect while a logger exists: neither the object nor its log file
    // changes.
    CGlobal::initializeKAVLogger(QStringLiteral("kavservice"));
    EXPECT_EQ(CGlobal::gp_logger, first) << "a second start keeps the logger";

    // Covers one and two hex digits: values are written in lower case without a leading zero, so 0
    // gives "0" and 10 gives "a".
    const unsigned char bytes[] = {0, 16, 255};
    CGlobal::hexDump(bytes, 3);
    const unsigned char two[] = {0x0A, 0xFF};
    CGlobal::hexDump(two, 2);
    // A length of zero or less reads no byte but still writes an entry with an empty message,
    // hence the two empty strings expected at the end.
    CGlobal::hexDump(bytes, 0);
    CGlobal::hexDump(bytes, -4);
    const QString text = withoutTimes(kavtest::readFile(CGlobal::g_gLogFilepath));
    EXPECT_TRUE(text.startsWith(expectedBanner(QStringLiteral("KAV Log"))));
    // Picks the entries by their source file, whatever the line number. The match ends at the
    // first line feed, which is right for dumps short enough not to be cut.
    const QRegularExpression dumpLine(QStringLiteral("\\[INFO\\] :: <T> :: \\[global_logging.cpp:\\d+\\] :: (.*)\n"));
    QStringList dumps;
    for (auto it = dumpLine.globalMatch(text); it.hasNext();)
        dumps << it.next().captured(1);
    // Each byte is followed by one blank, the last one too.
    EXPECT_EQ(dumps, (QStringList{QStringLiteral("0 10 ff "), QStringLiteral("a ff "), QString(), QString()}));

    CGlobal::cleanUp();
    EXPECT_EQ(CGlobal::gp_logger, nullptr);
    KAV_LOG_ERROR(QStringLiteral("after release")); // writes nothing, does not crash
    EXPECT_FALSE(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/kav_1.log"))).contains("after release"));

    // A later start appends to the same numbered file with a new banner.
    CGlobal::initializeKAVLogger(QStringLiteral("kav"));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    // kav_1.log is still small, so the choice falls on it again. Two banners with two rows of
    // stars each make four.
    EXPECT_EQ(kavtest::readFile(CGlobal::g_gLogFilepath).count(QByteArray(123, '*') + "\n"), 4);
    // Like cleanUp(), this resets the global pointer, so a later start makes a new logger.
    CGlobal::unInitializeKAVLogger();
    EXPECT_EQ(CGlobal::gp_logger, nullptr);
}

} // namespace
