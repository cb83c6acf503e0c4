// The audit log against the emulator's logging service over the real channel
// library, with the agent's logger: set-up on the controller, audit records,
// channel texts cut into records, the system-log lines, the faults, and the
// process-wide audit log shared by successive loggers.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audit_fixture.h"
#include "auditlog.h"
#include "channellease.h"
#include "constants.h"
#include "emu_plugins.h"
#include "emu_security.h"
#include "global.h"
#include "logger.h"
#include "risadapter.h"

using namespace audittest;
using keloemu::LogFault;
using keloemu::LogRecord;

namespace {

// The identifier each record is expected to carry; the first test checks that currentIdentifier
// returns the same text. It is 36 characters long, and the byte counts in the tests below rest on
// that length.
const std::string kId = "6b1d3c52-9a4e-4f07-8c21-5e0d7a9f3b64";

class AuditLogTest : public BlackboxTest
{
protected:
    void SetUp() override
    {
        BlackboxTest::SetUp();
        CGlobal::isAuto = false;
        CGlobal::setAppSettings(QStringLiteral("kav"));
        ASSERT_NE(CGlobal::gp_logger, nullptr);
        installAuditLog();
    }

    void TearDown() override
    {
        // The audit log goes first, while the logger and the emulator are still up: its clean-up
        // writes a line to the agent's log and gives the feeder back to the controller.
        CAuditHook::release();
        CGlobal::unInitializeKAVLogger();
        CAuditHook::setFactory(nullptr);
        BlackboxTest::TearDown();
    }

    // Returns the one shared audit log, the same until CAuditHook::release. The cast gives null
    // when there is none or it is of another class, hence the null checks in the tests.
    CAuditLog* audit() { return dynamic_cast<CAuditLog*>(CAuditHook::acquire()); }

    // A fresh audit log on a fresh controller with these faults.
    CAuditLog* restart(const std::vector<LogFault>& faults = {})
    {
        CAuditHook::release();
        keloemu::clearLogService(*emu);
        for (const LogFault& f : faults)
            keloemu::addLogFault(*emu, f);
        return audit();
    }

    QString logText() const { return QString::fromUtf8(kavtest::readLog(CGlobal::g_gLogFilepath)); }

    QStringList syslogLines() const
    {
        QStringList lines = QString::fromUtf8(kavtest::readFile(CAuditLog::systemLogPath())).split(QLatin1Char('\n'));
        // A text ending in a line end splits into one empty string too many. Dropping it also
        // turns an empty file into an empty list, so that size() is the number of lines.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    static QString syslogLine(const QString& text)
    {
        // The process id goes in first and the text last, so a percent sign in the text is not
        // taken for a place marker. Pid 4711 and Stage done give local1.info auditLog[4711]: Stage
        // done.
        return QStringLiteral("local1.info auditLog[%1]: %2").arg(getpid()).arg(text);
    }
};

// What one record should be: its code type, and for installation records
// the part flag.
struct WantRecord
{
    int code;
    bool event;
    // 1 for the first part of a cut text, 2 for a middle part, 3 for the last one or for a text
    // that fits in one record. Not compared for event records.
    int partFlag;
    std::string text;
};

// Rebuilds the data byte for byte: identifier, zero, text, zero, and before them, for installation
// records, a zero byte and the part flag. Stage done as an event takes 36 + 1 + 10 + 1 = 48 bytes.
void expectRecord(const LogRecord& got, const WantRecord& want)
{
    EXPECT_EQ(got.code, want.code);
    std::vector<uint8_t> data;
    if (!want.event) {
        data.push_back(0);
        data.push_back(static_cast<uint8_t>(want.partFlag));
    }
    data.insert(data.end(), kId.begin(), kId.end());
    data.push_back(0);
    data.insert(data.end(), want.text.begin(), want.text.end());
    data.push_back(0);
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), std::string(data.begin(), data.end()));
}

// Fits installation records alone: an event record's text starts two bytes earlier, at 37, and
// would lose its first two characters here. The data must be at least 40 bytes long, or the range
// is reversed.
std::string recordText(const LogRecord& r)
{
    // Installation records: two leading bytes, identifier, zero, text, zero.
    const size_t start = 2 + kId.size() + 1;
    return std::string(r.data.begin() + static_cast<long>(start), r.data.end() - 1);
}

} // namespace

// Follows the requests by position: 0 and 1 are the set-up, 2 the code descriptor, 3 and 4 the
// field descriptors, 5 the feeder code, 6 the record. A change in the order or number of exchanges
// shifts these indexes.
TEST_F(AuditLogTest, SetsItselfUpAndDescribesEachCodeTypeBeforeItsRecord)
{
    initChannelLibrary();
    CAuditLog* log = audit();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->isReady());
    auto st = service();
    ASSERT_EQ(st.requests.size(), 2u);
    EXPECT_EQ(st.allocations, std::vector<std::string>{"KAV"});
    ASSERT_EQ(st.feeders.size(), 1u);
    EXPECT_EQ(st.feeders[0].name, "KAV");
    EXPECT_EQ(st.feeders[0].classNumber, 1);
    EXPECT_EQ(st.feeders[0].flags, 0x2000000u);
    EXPECT_EQ(st.feeders[0].recordSize, 976u);

    EXPECT_TRUE(log->write(QStringLiteral("Stage done"), 0, QString(), false, 3, 1));
    st = service();
    // Code descriptor, two field descriptors, feeder code, record.
    ASSERT_EQ(st.requests.size(), 7u);
    // The descriptor is the 96 bytes from offset 28 up to 124. The expected copy starts as zeros
    // and is compared whole, so the bytes not set here must be zero as well.
    std::vector<uint8_t> code(st.requests[2].packet.begin() + 28, st.requests[2].packet.begin() + 124);
    std::vector<uint8_t> want(96, 0);
    const std::string description = "KAV Information Logs";
    want[0] = 0x84;
    want[1] = 1;
    want[2] = 2;
    want[4] = 3;
    want[6] = 1;
    std::copy(description.begin(), description.end(), want.begin() + 8);
    // The word at offset 20 tells the descriptors apart: 2 here for a code, 3 below for a field.
    // The invalid-handle fault in ControllerFaults picks its target by the same 3.
    EXPECT_EQ(le32(st.requests[2].packet, 20), 2u);
    EXPECT_EQ(code, want);
    const char* fieldNames[] = {"Installation GUID", "Event Data"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& p = st.requests[3 + i].packet;
        EXPECT_EQ(le32(p, 20), 3u);
        std::vector<uint8_t> field(96, 0);
        field[0] = 0x8C;
        field[1] = 1;
        field[2] = 2;
        field[3] = static_cast<uint8_t>(i);
        field[4] = 0x13;
        field[6] = 1;
        const std::string name = fieldNames[i];
        std::copy(name.begin(), name.end(), field.begin() + 8);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 28, p.begin() + 124), field);
    }
    EXPECT_EQ(le32(st.requests[5].packet, 12), 3u);
    EXPECT_EQ(le32(st.requests[5].packet, 28), 2u);
    const auto& c = st.codes.at({1, 2});
    EXPECT_EQ(c.severity, 3);
    EXPECT_EQ(c.description, description);
    ASSERT_EQ(st.records.size(), 1u);
    expectRecord(st.records[0], {2, true, 0, "Stage done"});
    EXPECT_EQ(log->currentIdentifier().toStdString(), kId);
    EXPECT_EQ(syslogLines(), QStringList{syslogLine(QStringLiteral("Stage done"))});

    // The installation code types carry three fields.
    EXPECT_TRUE(log->writeLogger(QStringLiteral("entry"), 8));
    // Channel 8 gives code type 8. Its first field is two bytes long, matching the two leading
    // bytes that expectRecord puts before the identifier of an installation record.
    const auto afterChannel = service();
    const auto& installer = afterChannel.codes.at({1, 8});
    EXPECT_EQ(installer.description, "KAV Installer Logs");
    EXPECT_EQ(installer.severity, 5);
    ASSERT_EQ(installer.fields.size(), 3u);
    EXPECT_EQ(installer.fields.at(0).name, "Installation Flags");
    EXPECT_EQ(installer.fields.at(0).type, 2);
    EXPECT_EQ(installer.fields.at(0).size, 2);
    EXPECT_EQ(installer.fields.at(2).name, "Installation Data");
}

TEST_F(AuditLogTest, AuditRecordsReachTheSystemLogAndTheController)
{
    initChannelLibrary();
    CAuditLog* log = audit();
    ASSERT_TRUE(log && log->isReady());

    struct Case
    {
        const char* message;
        int code;
        const char* detail;
        bool flag;
        // 3 asks for the system log and the controller, 1 for the system log alone, 0 for neither.
        int mode;
        QString systemLog;          // empty: no line
        std::vector<WantRecord> records;
        // Tells whether the controller got the record, not whether the system log did: the row
        // with mode 1 answers false although its line is written.
        bool answer;
    };
    // With a detail, the system log and the event record get the detail plus a phrase chosen by
    // the code, and the message follows as an installation record of its own. The row with -3
    // gives Component X Installation Failed as code type 4, then update log as code type 1 with
    // part flag 3.
    const std::vector<Case> cases = {
        {"Stage done", 0, "", false, 3, QStringLiteral("Stage done"), {{2, true, 0, "Stage done"}}, true},
        {"Low disk", 1, "", false, 3, QStringLiteral("Low disk"), {{3, true, 0, "Low disk"}}, true},
        {"update log", -3, "Component X", true, 3, QStringLiteral("Component X Installation Failed"),
         {{4, true, 0, "Component X Installation Failed"}, {1, false, 3, "update log"}}, true},
        {"update log", 0, "Component V", true, 3, QStringLiteral("Component V Installation Success"),
         {{2, true, 0, "Component V Installation Success"}, {1, false, 3, "update log"}}, true},
        {"update log", 1, "Component Z", true, 3, QStringLiteral("Component Z Installation Success, Reboot Required"),
         {{3, true, 0, "Component Z Installation Success, Reboot Required"}, {1, false, 3, "update log"}}, true},
        {"update log", 2, "Component Y", true, 3, QStringLiteral("Component Y Installation not needed, Upto Date"),
         {{2, true, 0, "Component Y Installation not needed, Upto Date"}, {1, false, 3, "update log"}}, true},
        // No code type for these events; with the flag set the installation
        // records are not sent either.
        {"update log", 5, "Component W", true, 3, QStringLiteral("Component W"), {}, false},
        {"the application log", 101, "Application Log", true, 3, QStringLiteral("Application Log"), {}, false},
        // Only the system log asked for.
        {"Only here", 0, "", false, 1, QStringLiteral("Only here"), {}, false},
        {"Nowhere", 0, "", false, 0, QString(), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + std::string(" / ") + std::to_string(c.code));
        const auto before = service().records.size();
        const int linesBefore = syslogLines().size();
        const int warningsBefore = logText().count(QStringLiteral("Log to Blackbox failed"));
        EXPECT_EQ(log->write(QString::fromUtf8(c.message), c.code, QString::fromUtf8(c.detail), c.flag, c.mode, 1),
                  c.answer);
        const QStringList lines = syslogLines().mid(linesBefore);
        EXPECT_EQ(lines, c.systemLog.isEmpty() ? QStringList() : QStringList{syslogLine(c.systemLog)});
        const auto records = service().records;
        ASSERT_EQ(records.size() - before, c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i)
            expectRecord(records[before + i], c.records[i]);
        // One warning goes with each false answer, also in the rows that did not ask for the
        // controller.
        EXPECT_EQ(logText().count(QStringLiteral("Log to Blackbox failed")) - warningsBefore, c.answer ? 0 : 1);
        EXPECT_TRUE(log->isReady());
    }
}

TEST_F(AuditLogTest, AChannelTextIsCutIntoInstallationRecords)
{
    initChannelLibrary();
    CAuditLog* log = audit();
    ASSERT_TRUE(log && log->isReady());
    const size_t setUp = service().requests.size();
    // 2000 characters cut at 935 give parts of 935, 935 and 130. The descriptors go out again for
    // each part, so 3 records at 6 requests make the 18 counted below.
    const std::string text = std::string(935, 'a') + std::string(935, 'b') + std::string(130, 'c');
    ASSERT_TRUE(log->writeLogger(QString::fromStdString(text), 1));

    const auto st = service();
    // Each record: code descriptor, three field descriptors, feeder code, record.
    EXPECT_EQ(st.requests.size() - setUp, 18u);
    ASSERT_EQ(st.records.size(), 3u);
    expectRecord(st.records[0], {1, false, 1, std::string(935, 'a')});
    expectRecord(st.records[1], {1, false, 2, std::string(935, 'b')});
    expectRecord(st.records[2], {1, false, 3, std::string(130, 'c')});
    // The sixth request after the set-up is the record of the first part. Its word at offset 20 is
    // the data length, 2 + 36 + 1 + 935 + 1 = 975, within the feeder's record size of 976. The
    // data begins at offset 32 with the zero byte and the part flag.
    const auto& first = st.requests[setUp + 5].packet;
    EXPECT_EQ(le32(first, 12), 6u);
    EXPECT_EQ(le32(first, 16), static_cast<uint32_t>(log->feederHandle()));
    EXPECT_EQ(le32(first, 20), 975u);
    EXPECT_EQ(first[32], 0);
    EXPECT_EQ(first[33], 1);

    // The code type follows the channel, and for channel 7 the run mode.
    struct Case
    {
        int channel;
        bool service;
        int code;
    };
    // Channel 7 gives code type 6 while CGlobal::isAuto is false and 7 while it is true; channel
    // 1, tried with it true, keeps code type 1. Each text fits in one record and so gets part flag
    // 3.
    for (const Case& c : {Case{7, false, 6}, Case{7, true, 7}, Case{8, false, 8}, Case{1, true, 1}}) {
        SCOPED_TRACE(c.channel);
        CGlobal::isAuto = c.service;
        EXPECT_TRUE(log->writeLogger(QStringLiteral("short"), c.channel));
        expectRecord(service().records.back(), {c.code, false, 3, "short"});
    }
    CGlobal::isAuto = false;
}

TEST_F(AuditLogTest, TextOutsideAsciiIsCutAtCharacterBoundariesAndNothingIsLost)
{
    initChannelLibrary();
    CAuditLog* log = audit();
    ASSERT_TRUE(log && log->isReady());
    // Cut by characters, a part of 935 two-byte characters would not fit the
    // feeder's record size and would be lost.
    const QString wide(935, QChar(0x00E9));
    // logToBlackbox sends its text as one part, without cutting. Here 935 characters of two bytes
    // make 1870 bytes of text and 1910 of data, past the 976 a record may hold, and the call
    // answers -1.
    EXPECT_EQ(log->logToBlackbox(8, wide, QString::fromStdString(kId), 1, 1, false), -1);
    const size_t before = service().records.size();

    struct Case
    {
        const char* what;
        QString text;
    };
    const QString mixed = QString(900, QLatin1Char('a')) + QString::fromUtf8("\xE2\x82\xAC\xF0\x9F\x98\x80") +
                          QString(100, QChar(0x00E9)) + QString::fromUtf8("\xF0\x9F\x98\x80");
    // 935 is odd and no multiple of 4, so a plain byte cut would split characters in the first and
    // last rows: a part holds at most 467 two-byte characters (934 bytes) or 233 emoji (932
    // bytes).
    const std::vector<Case> cases = {
        {"two-byte characters", QString(1000, QChar(0x00E9))},
        {"three- and four-byte characters across a cut", mixed},
        {"emoji only", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300)},
    };
    size_t seen = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log->writeLogger(c.text, 8));
        const auto records = service().records;
        std::string joined;
        for (size_t i = seen; i < records.size(); ++i) {
            EXPECT_LE(records[i].data.size(), 976u);
            const std::string part = recordText(records[i]);
            // A part may be shorter than the limit in order to end on a character boundary.
            // Decoding replaces a broken sequence, so the round trip below would not give back a
            // part that held half a character.
            EXPECT_LE(part.size(), 935u);
            // Every part is valid UTF-8 on its own.
            EXPECT_EQ(QString::fromUtf8(part.data(), static_cast<int>(part.size())).toUtf8().toStdString(), part);
            joined += part;
        }
        EXPECT_EQ(joined, c.text.toUtf8().toStdString());
        EXPECT_EQ(records.back().data[1], 3);
        seen = records.size();
    }
}

// Each row makes a fresh audit log, lets an exchange go wrong and watches one write cope: a
// refused set-up is tried once more, a record that timed out is not sent again, and an invalid
// handle leads to a new feeder.
TEST_F(AuditLogTest, ControllerFaults)
{
    initChannelLibrary();
    struct Case
    {
        const char* what;
        std::vector<LogFault> faults;      // in place before the audit log is made
        bool readyAtStart;
        bool answer;
        QStringList logged;
        // Two in the invalid-handle row: the audit log registers a second feeder and the first
        // stays in the emulator's list.
        int feeders;                       // registered on the controller in the end
        size_t records;
    };
    // The faults pick an exchange by its command number: 13 is the class allocation, 1 the feeder
    // registration, 4 a descriptor and 6 the record itself.
    LogFault refuseClass;
    refuseClass.command = 13;
    LogFault refuseFeeder;
    refuseFeeder.command = 1;
    refuseFeeder.code = 16;
    LogFault timeout;
    timeout.kind = LogFault::Silence;
    timeout.command = 6;
    LogFault invalidHandle;
    invalidHandle.kind = LogFault::InvalidHandle;
    invalidHandle.command = 4;
    invalidHandle.kindOfDescribe = 3;
    LogFault refuseClassTwice = refuseClass;
    // The first refusal hits the set-up when the audit log is made, the second the retry made by
    // the write, which therefore fails. The Next record then finds the faults used up and
    // succeeds.
    refuseClassTwice.count = 2;
    const std::vector<Case> cases = {
        // The record itself makes the audit log try again.
        {"class refused once", {refuseClass}, false, true,
         {QStringLiteral("AllocateBlackboxClass failed"), QStringLiteral("NORVKAV Allocation class Failed")}, 1, 1},
        {"class refused twice", {refuseClassTwice}, false, false,
         {QStringLiteral("NORVKAV Allocation class Failed"), QStringLiteral("Log to Blackbox failed")}, 0, 0},
        {"feeder refused once", {refuseFeeder}, false, true,
         {QStringLiteral("RegisterBlackboxFeeder failed 16"), QStringLiteral("Feeder Registration failed")}, 1, 1},
        {"record timed out", {timeout}, true, false,
         {QStringLiteral("Failed to Logged the Message to Blackbox with error code -1"),
          QStringLiteral("Log to Blackbox failed")},
         1, 0},
        {"handle invalid while describing a field", {invalidHandle}, true, true,
         {QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders")}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The audit log is shared by the whole process, so the previous row's must go before a new
        // one can be set up against this row's faults.
        CAuditHook::release();
        keloemu::clearLogService(*emu);
        // Faults for commands 13 and 1 have to be there before audit(), which sends both during
        // set-up. Those for 4 and 6 are added after isReady has been checked and meet the write
        // below.
        for (const LogFault& f : c.faults)
            if (f.command != 6 && f.command != 4)
                keloemu::addLogFault(*emu, f);
        CAuditLog* log = audit();
        ASSERT_TRUE(log);
        EXPECT_EQ(log->isReady(), c.readyAtStart);
        for (const LogFault& f : c.faults)
            if (f.command == 6 || f.command == 4)
                keloemu::addLogFault(*emu, f);
        const int linesBefore = syslogLines().size();
        EXPECT_EQ(log->write(QStringLiteral("Stage done"), 0, QString(), false, 3, 1), c.answer);
        EXPECT_EQ(syslogLines().size(), linesBefore + 1) << "the system log gets the record whatever happens";
        const QString text = logText();
        for (const QString& line : c.logged)
            EXPECT_TRUE(text.contains(line)) << line.toStdString();
        const auto st = service();
        EXPECT_EQ(st.feeders.size(), static_cast<size_t>(c.feeders));
        ASSERT_EQ(st.records.size(), c.records);
        // back() needs a record to exist. The record must carry the handle of the feeder
        // registered last, which matters where an invalid handle led to a second one.
        if (c.records) {
            EXPECT_EQ(st.records.back().feeder, st.feeders.back().handle);
            EXPECT_EQ(static_cast<int>(st.records.back().feeder), log->feederHandle());
        }
        // The next record goes through.
        EXPECT_TRUE(log->write(QStringLiteral("Next"), 0, QString(), false, 3, 1));
        expectRecord(service().records.back(), {2, true, 0, "Next"});
    }
}

TEST_F(AuditLogTest, FlushSendsEveryBufferOnlyOnceTheAuditLogIsReady)
{
    initChannelLibrary();
    LogFault refuseClass;
    refuseClass.command = 13;
    // Keeps the class refused through all the attempts up to clearLogService below, where a count
    // of 1 or 2 would run out.
    refuseClass.count = -1;
    keloemu::addLogFault(*emu, refuseClass);
    ASSERT_TRUE(audit());
    ASSERT_FALSE(audit()->isReady());
    // One entry each for channels 1, 7 and 8; KAV_LOG_WARN names no channel and its entry goes to
    // 7.
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("component entry"), 1);
    KAV_LOG_WARN(QStringLiteral("service entry"));
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("installer entry"), 8);
    CLogger* logger = CGlobal::gp_logger;
    const QByteArray b1 = logger->auditBuffer(1), b7 = logger->auditBuffer(7), b8 = logger->auditBuffer(8);
    // A flush without a ready audit log must leave the buffers exactly as they were, since an
    // entry removed now would never reach the controller.
    logger->postLogsToZEB();
    EXPECT_EQ(logger->auditBuffer(1), b1);
    EXPECT_EQ(logger->auditBuffer(7), b7);
    EXPECT_EQ(logger->auditBuffer(8), b8);
    EXPECT_TRUE(service().records.empty());

    // The controller is back; an audit record makes the audit log ready.
    keloemu::clearLogService(*emu);
    // This event record becomes records[0], so recordText, which expects the installation layout,
    // is used from records[1] on. Channel 7 then shows as code type 6 because SetUp left
    // CGlobal::isAuto false.
    logger->postEventLog(QStringLiteral("Stage done"), 0, QString(), false, 3, 1);
    ASSERT_TRUE(audit()->isReady());
    logger->postLogsToZEB();
    EXPECT_TRUE(logger->auditBuffer(1).isEmpty());
    EXPECT_TRUE(logger->auditBuffer(8).isEmpty());
    const auto records = service().records;
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].code, 1);
    EXPECT_NE(recordText(records[1]).find("component entry"), std::string::npos);
    EXPECT_EQ(records[2].code, 6);
    EXPECT_NE(recordText(records[2]).find("service entry"), std::string::npos);
    EXPECT_EQ(records[3].code, 8);
    EXPECT_NE(recordText(records[3]).find("installer entry"), std::string::npos);
}

TEST_F(AuditLogTest, ABufferIsKeptWholeUnlessEveryPartReachedTheController)
{
    initChannelLibrary();
    ASSERT_TRUE(audit() && audit()->isReady());
    CLogger* logger = CGlobal::gp_logger;
    // The first part of the next channel text times out; the second arrives.
    LogFault timeout;
    timeout.kind = LogFault::Silence;
    timeout.command = 6;
    keloemu::addLogFault(*emu, timeout);
    // 1100 characters take the buffer past 1024 bytes, at which size it is sent without waiting
    // for a flush, and past the 935 bytes of one part.
    KAV_LOG_AT(CLogger::INFO, QString(1100, QLatin1Char('x')), 1);
    const QByteArray kept = logger->auditBuffer(1);
    ASSERT_GT(kept.size(), 1024);
    EXPECT_EQ(service().records.size(), 1u) << "the second part arrived";
    // Reported as a failure: the buffer stays whole ...
    EXPECT_TRUE(logger->auditBuffer(1).startsWith(kept));
    // ... and goes out in full at the next flush.
    logger->postLogsToZEB();
    EXPECT_TRUE(logger->auditBuffer(1).isEmpty());
    const auto records = service().records;
    // One part left from the failed try plus the two of the full resend. The second part is thus
    // on the controller twice: a repeat is accepted, a gap is not.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(recordText(records[1]) + recordText(records[2]), QString::fromUtf8(kept).toStdString());
}

TEST_F(AuditLogTest, NeedsNoOtherChannelUserAndOutlivesTheirReferences)
{
    // No other user of the channel library yet, as in a run that never talks
    // to the controller's REST service.
    CAuditLog* log = audit();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->isReady());
    EXPECT_FALSE(logText().contains(QStringLiteral("Initialize blackbox lib failed")));
    EXPECT_TRUE(log->write(QStringLiteral("alone"), 0, QString(), false, 3, 1));

    // Another user comes and goes (a REST bridge's transport, say); when its
    // reference ends it is the last one but the audit log's.
    initChannelLibrary();
    EXPECT_TRUE(log->write(QStringLiteral("shared"), 0, QString(), false, 3, 1));
    // Ends the fixture's reference and not the audit log's. The library counts them, so the
    // channel stays up and the next write needs no new set-up.
    endChannelLibrary();
    EXPECT_TRUE(log->write(QStringLiteral("after the others"), 0, QString(), false, 3, 1));
    EXPECT_TRUE(log->isReady());

    const auto st = service();
    ASSERT_EQ(st.records.size(), 3u);
    expectRecord(st.records[0], {2, true, 0, "alone"});
    expectRecord(st.records[1], {2, true, 0, "shared"});
    expectRecord(st.records[2], {2, true, 0, "after the others"});
    EXPECT_EQ(st.allocations.size(), 1u) << "one set-up: the channel was never lost";
    EXPECT_EQ(BlackboxInitCount(), 1) << "the audit log holds one initialisation";
    CAuditHook::release();
    // With the audit log released and the fixture's reference ended above, no one keeps the
    // library initialised, and KnalCreate refuses. This check would mean nothing while the fixture
    // still held a reference.
    HCHANNEL none = nullptr;
    EXPECT_EQ(KnalCreate(&none), KNAL_EILSEQ) << "its clean-up gave the module reference back";
}

// The controller here has one channel node. A process that holds it (its
// Redfish client does, for the whole run) sets its audit log up and files
// its records over that node; between its operations the audit log holds
// none, so a service that gives its client's node back between ticks holds
// none at all.
TEST_F(AuditLogTest, UsesTheNodeTheProcessHoldsAndKeepsNoneOfItsOwn)
{
    initChannelLibrary();
    {
        // Takes the controller's only node until the end of this block. An audit log that wanted a
        // node of its own would find none free, so its set-up has to go over this one.
        CChannelLease client;
        ASSERT_TRUE(client.held());
        CAuditLog* log = audit();
        ASSERT_TRUE(log);
        EXPECT_TRUE(log->isReady());
        EXPECT_TRUE(log->write(QStringLiteral("beside the client"), 0, QString(), false, 3, 1));
        EXPECT_TRUE(client.held()) << "the audit log gave back the node the client holds";
    }
    EXPECT_TRUE(emu->waitIdle(2000)) << "the audit log kept a node once the client gave its own back";
    // A record later takes the node for its own exchanges and gives it back.
    EXPECT_TRUE(audit()->write(QStringLiteral("alone"), 0, QString(), false, 3, 1));
    EXPECT_TRUE(emu->waitIdle(2000)) << "the audit log kept the node after its record";
    const auto st = service();
    ASSERT_EQ(st.records.size(), 2u);
    expectRecord(st.records[0], {2, true, 0, "beside the client"});
    expectRecord(st.records[1], {2, true, 0, "alone"});
    EXPECT_FALSE(logText().contains(QStringLiteral("NORVKAV Allocation class Failed")));
}

// Another process holds the one node: a record reaches the system log, its
// loss is logged once, and no audit channel is sent on the warning it logs.
TEST_F(AuditLogTest, ARecordWithoutAFreeNodeReachesTheSystemLogAndSaysSo)
{
    initChannelLibrary();
    CAuditLog* log = audit();
    // Set up while the node is still open, so that the failure below strikes a record and not the
    // set-up.
    ASSERT_TRUE(log && log->isReady());
    emu->setNodeMode(0, keloemu::NodeMode::Busy);
    const size_t before = requestCount();
    EXPECT_FALSE(log->write(QStringLiteral("no node"), 0, QString(), false, 3, 1));
    EXPECT_EQ(requestCount(), before) << "nothing was sent";
    EXPECT_TRUE(syslogLines().contains(syslogLine(QStringLiteral("no node"))));
    // The warning goes through the agent's logger, whose own warnings are due for the controller
    // too; a count of 1 shows that it sets off no further failing attempt.
    EXPECT_EQ(logText().count(QStringLiteral("the audit record reached only the system log")), 1);
    // Finding no node also costs the ready state, unlike the false answers for codes without a
    // code type.
    EXPECT_FALSE(log->isReady());

    emu->setNodeMode(0, keloemu::NodeMode::Open);
    EXPECT_TRUE(log->write(QStringLiteral("node again"), 0, QString(), false, 3, 1)) << "the next record sets up anew";
    const auto st = service();
    ASSERT_FALSE(st.records.empty());
    expectRecord(st.records.back(), {2, true, 0, "node again"});
}

// Other processes wait while this one holds kelorest.lock, so no audit send
// then waits for a node: warnings and errors past the service channel's send
// size go over the node the process holds, and with none held (none taken
// yet, or given back by a failed exchange) they wait in their buffer, no
// node opened, until the lock is given back, and go out then, once.
TEST_F(AuditLogTest, WarningsUnderTheRestLockTakeNoNodeAndGoOutOnceItIsGivenBack)
{
    initChannelLibrary();
    ASSERT_TRUE(CGlobal::setTempDir(QString()));
    ASSERT_TRUE(audit() && audit()->isReady());
    ASSERT_TRUE(emu->waitIdle(kavtest::kEventBoundMs)) << "the set-up kept its node";
    CRISAdapter adapter(QString(), false, true);
    CLogger* logger = CGlobal::gp_logger;
    // What happens under the lock depends on a node being held at that moment: the second row
    // begins like the first, loses its node and then behaves like the third.
    struct Case
    {
        const char* what;
        bool clientHoldsNode;
        bool exchangeFails; // under the lock, giving the client's node back
        bool sentUnderLock;
    } cases[] = {
        {"the client's node held", true, false, true},
        {"the node given back by a failed exchange", true, true, false},
        {"no node held", false, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mark = "Error while downloading component row" + std::to_string(++row) + ".zip";
        std::unique_ptr<CChannelLease> client;
        if (c.clientHoldsNode) {
            client = std::make_unique<CChannelLease>();
            ASSERT_TRUE(client->held());
        }
        const size_t before = service().records.size();
        {
            // Held until the end of this block. The lines kept meanwhile are sent as the lock is
            // given back, so the checks after the block do not wait.
            const CRISAdapter::RestLock lock(adapter);
            ASSERT_TRUE(lock.held());
            if (c.exchangeFails) {
                // Marks the last exchange as failed by hand, so that dropIfFailed gives the node
                // back without a real fault on the emulator.
                client->channel()->lastStatus = KNAL_EPROTO;
                client->dropIfFailed();
                ASSERT_FALSE(CChannelLease::nodeHeld());
                ASSERT_TRUE(emu->waitIdle(kavtest::kEventBoundMs));
            }
            // Read after the client's own connection was made, so an increase can only come from
            // the logging below.
            const uint64_t opened = emu->connectionsAccepted();
            // The 1100 characters take the entry past 1024 bytes, where a send is due at once. A
            // shorter line would stay in the buffer for its size alone and prove nothing about the
            // lock.
            KAV_LOG_ERROR(QString::fromStdString(mark) + QStringLiteral(" from repository ")
                          + QString(1100, QLatin1Char('x')));
            EXPECT_EQ(emu->connectionsAccepted(), opened) << "a node was opened under the lock";
            if (c.sentUnderLock) {
                EXPECT_GT(service().records.size(), before) << "not sent over the node held";
                EXPECT_TRUE(logger->auditBuffer(7).isEmpty());
            } else {
                EXPECT_EQ(service().records.size(), before) << "sent under the lock";
                EXPECT_GT(logger->auditBuffer(7).size(), 1024) << "the lines were not kept";
            }
        }
        // The lock given back: the lines are there, once.
        EXPECT_TRUE(logger->auditBuffer(7).isEmpty()) << "the lines were not sent once the lock was given back";
        const auto records = service().records;
        // Joined before the search, because a cut between two parts may fall inside the text
        // looked for.
        std::string sent;
        for (size_t i = before; i < records.size(); ++i)
            sent += recordText(records[i]);
        const size_t found = sent.find(mark);
        EXPECT_NE(found, std::string::npos) << "the lines never reached the controller";
        if (found != std::string::npos) {
            EXPECT_EQ(sent.find(mark, found + 1), std::string::npos) << "the lines were sent twice";
        }
        client.reset();
        ASSERT_TRUE(emu->waitIdle(kavtest::kEventBoundMs)) << "a node was kept after the lines went";
    }
}

TEST_F(AuditLogTest, SuccessiveLoggersShareOneAuditLog)
{
    initChannelLibrary();
    for (int interval = 0; interval < 3; ++interval) {
        SCOPED_TRACE(interval);
        // The first pass uses the logger from SetUp and the next two replace it. Ending a logger
        // does not release the audit log, so one allocation and one feeder serve all three.
        if (interval > 0) {
            CGlobal::unInitializeKAVLogger();
            CGlobal::initializeKAVLogger(QStringLiteral("kavservice"));
            ASSERT_NE(CGlobal::gp_logger, nullptr);
        }
        CGlobal::gp_logger->postEventLog(QStringLiteral("interval %1").arg(interval), 0, QString(), false, 3, 1);
    }
    const auto st = service();
    EXPECT_EQ(st.allocations.size(), 1u);
    EXPECT_EQ(st.feeders.size(), 1u);
    ASSERT_EQ(st.records.size(), 3u);
    expectRecord(st.records[2], {2, true, 0, "interval 2"});
}

TEST_F(AuditLogTest, CleanUpGivesTheFeederBackAndEndsTheClient)
{
    initChannelLibrary();
    ASSERT_TRUE(audit() && audit()->isReady());
    CAuditHook::release();
    const auto st = service();
    ASSERT_EQ(st.feeders.size(), 1u);
    // The emulator keeps a feeder in its list after it is given back and clears its active flag.
    EXPECT_FALSE(st.feeders[0].active);
    EXPECT_EQ(BlackboxInitCount(), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("In cleanup of AuditLog")));
}

TEST_F(AuditLogTest, BuffersAreCappedWhileNoAuditLogTakesThem)
{
    // Taken out before this test logs anything, so no audit log is made and the buffer grows until
    // the cap cuts it.
    CAuditHook::setFactory(nullptr);
    CLogger* logger = CGlobal::gp_logger;
    const int cap = CLoggerPrivate::kAuditBufferCap;
    const QString entry(1000, QLatin1Char('e'));
    // Each entry has 1006 characters besides its prefix, so cap / 1000 + 100 of them pass the cap
    // by roughly 100 000 and force cuts. The five-digit number lets the test look for the oldest
    // one, 00000.
    for (int i = 0; i < cap / 1000 + 100; ++i)
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("%1 %2").arg(i, 5, 10, QLatin1Char('0')).arg(entry), 8);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("newest entry"), 8);

    QByteArray buffer = logger->auditBuffer(8);
    EXPECT_LE(buffer.size(), cap);
    // The cut stays close to the limit: less than 2000 bytes, about two entries, may be free
    // afterwards.
    EXPECT_GT(buffer.size(), cap - 2000);
    const QString text = QString::fromUtf8(buffer);
    EXPECT_TRUE(text.startsWith(QStringLiteral("KAV Version")));
    const QRegularExpression marker(QStringLiteral("Audit buffer limit of \\d+ bytes reached: (\\d+) bytes of older "
                                                   "entries dropped"));
    auto matches = marker.globalMatch(text);
    ASSERT_TRUE(matches.hasNext());
    const qint64 dropped = matches.next().captured(1).toLongLong();
    EXPECT_FALSE(matches.hasNext()) << "one line says so";
    EXPECT_GT(dropped, 0);
    EXPECT_FALSE(text.contains(QStringLiteral(":: 00000 "))) << "the oldest entries went first";
    EXPECT_TRUE(text.trimmed().endsWith(QStringLiteral("newest entry")));
    // Whole entries only: after the marker the next entry starts with its type.
    const int afterMarker = text.indexOf(QStringLiteral("dropped\n\n")) + 9;
    // The 9 added above skips the word dropped and two line ends, 7 + 2 characters. An entry cut
    // in the middle would show its run of e here instead of its type.
    EXPECT_EQ(text.mid(afterMarker, 6), QStringLiteral("[INFO]"));

    for (int i = 0; i < 50; ++i)
        KAV_LOG_AT(CLogger::INFO, entry, 8);
    const QString later = QString::fromUtf8(logger->auditBuffer(8));
    EXPECT_EQ(later.count(QStringLiteral("older entries dropped")), 1);
    const auto again = marker.match(later);
    ASSERT_TRUE(again.hasMatch());
    // Later cuts raise the total in the one marker instead of adding a second, so the number must
    // be higher than before.
    EXPECT_GT(again.captured(1).toLongLong(), dropped);
    EXPECT_LE(logger->auditBuffer(8).size(), cap);
}

TEST_F(AuditLogTest, OfflineExportOnlyWithTheOfflineFeatures)
{
    // The call without the offline features has to come first: the log keeps what was written, so
    // after the other call the text would be found in any case.
    CGlobal::writeLogsToBlobForOffline(QStringLiteral("/opt/kav/bin"), false, true);
    EXPECT_FALSE(logText().contains(QStringLiteral("Gatherlogs for Offline")));
    CGlobal::writeLogsToBlobForOffline(QStringLiteral("/opt/kav/bin"), true, true);
    EXPECT_TRUE(logText().contains(QStringLiteral("Gatherlogs for Offline")));
}

// The agent runs the channel library with its security layer on (the Redfish
// bridge initialises it that way); the audit trail must reach the logging
// service through such a channel too, also when the controller insists on
// protected packets for its other services.
TEST_F(AuditLogTest, RecordsReachTheControllerOverASecuredChannel)
{
    auto security = keloemu::securityOf(*emu);
    ASSERT_TRUE(security);
    security->addAccount("admin", "s3cret", 0x1F);
    security->setRequireProtection(true);
    // Called directly, because initChannelLibrary would turn the security layer off.
    KnalInitialize(nullptr);
    // Gives that reference back at the end of the test, also when an ASSERT leaves it early;
    // TearDown ends only those taken through initChannelLibrary.
    struct Terminate
    {
        ~Terminate() { KnalTerminate(); }
    } terminate;

    CAuditLog* log = audit();
    ASSERT_TRUE(log && log->isReady());
    EXPECT_EQ(KnalIsSecuritySupported(), 1);
    EXPECT_TRUE(log->write(QStringLiteral("Stage done"), 0, QString(), false, 3, 1));
    const auto st = service();
    ASSERT_EQ(st.allocations, std::vector<std::string>{"KAV"});
    ASSERT_EQ(st.feeders.size(), 1u);
    ASSERT_EQ(st.records.size(), 1u);
    expectRecord(st.records[0], {2, true, 0, "Stage done"});
    EXPECT_EQ(syslogLines(), QStringList{syslogLine(QStringLiteral("Stage done"))});
    // Looks at each request and not just at the stored record, so an exchange refused first and
    // repeated later would show up.
    for (const keloemu::LogRequest& r : st.requests)
        EXPECT_EQ(r.outcome, "ok");
}
