// The executor base: user messages (console, log, audit channel) and the
// status operations as they land in the agent's Settings record.
#include <gtest/gtest.h>

#include <stdexcept>

#include "commandexecutor.h"
#include "risadapter.h"
#include "risinterface.h"
#include "emulatedcontroller.h"
#include "shellfixture.h"

namespace {

class PlainExecutor : public CCommandExecutor
{
public:
    using CCommandExecutor::CCommandExecutor;
    RetCode execute() override { return RC_NoError; }
};

HSharedPtr record(std::initializer_list<std::pair<const char*, QString>> members)
{
    HSharedPtr r(new CHIntent());
    for (const auto& m : members)
        r->amm(QString::fromLatin1(m.first), m.second);
    return r;
}

// "id[arg,arg]|id|..." for a list of additional message records.
QString describe(const HIntentList& list)
{
    QStringList parts;
    for (const HSharedPtr& entry : list) {
        bool ok = false;
        QString text = entry->gs(QStringLiteral("MessageID"), ok);
        if (entry->hasMember(QStringLiteral("MessageArgs")))
            text += QLatin1Char('[') + entry->gsl(QStringLiteral("MessageArgs"), ok).join(QLatin1Char(',')) + QLatin1Char(']');
        parts << text;
    }
    return parts.join(QLatin1Char('|'));
}

// The entries given, padded with blank records up to ten.
QString tenOf(QStringList entries)
{
    while (entries.size() < 10)
        entries << QString();
    return entries.join(QLatin1Char('|'));
}

QString qualified(const char* id)
{
    return QStringLiteral("KAV.2.4.0.") + QLatin1String(id);
}

class ExecutorBaseTest : public shelltest::LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        CRISAdapter::Kelomsgid.clear();
    }
    void TearDown() override
    {
        CRISAdapter::Kelomsgid.clear();
        LoggedTest::TearDown();
    }

    // What the controller holds.
    CHIntent settings()
    {
        CHIntent out;
        EXPECT_EQ(m_adapter.get(QStringLiteral("settings"), out), RC_NoError);
        return out;
    }
    void seed(const QString& name, CHIntent r) { seedOn(m_controller, name, r); }
    // One record on the controller ("" the own record), over the least valid one.
    static void seedOn(kavtest::EmulatedController& controller, const QString& name, CHIntent& r)
    {
        controller.seedRecord(name.isEmpty() ? QStringLiteral("norvkav") : name, r.toJsonFromHIntent().toUtf8());
    }

    void seedSettings()
    {
        CHIntent s;
        s.amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
        s.amm(QStringLiteral("MessageID"), QStringLiteral("Earlier"));
        s.amm(QStringLiteral("AdditionalMessageIDs"), HIntentList{record({{"MessageID", "KAV.2.4.0.Old"}})}, true);
        seed(QStringLiteral("settings"), s);
        // The push to the manager reads the own record's requestor.
        seedRequestor(QStringLiteral("OS Administrator"));
    }
    void seedInventory(bool hasFailed, const HIntentList& components)
    {
        CHIntent inv;
        inv.amm(QStringLiteral("HasFailedDependencies"), hasFailed);
        inv.amm(QStringLiteral("FailedDependencyComponents"), components, true);
        seed(QStringLiteral("systeminventory"), inv);
    }
    void seedRequestor(const QString& requestor)
    {
        CHIntent own;
        if (!requestor.isEmpty())
            own.amm(QStringLiteral("OperationRequestor"), requestor);
        seed(QString(), own);
    }

    kavtest::EmulatedController m_controller;
    CRISAdapter m_adapter{QString(), false, true};
    CRISInterface m_records{m_adapter, false};
};

// --- printUserMessage ---

struct MessageCase
{
    bool autoMode;
    bool silent;
    QString text;
    bool simplify;
    bool newline;
    int type;
    int channel;
    QString printed;     // exact console output
    const char* logType; // "[INFO]", "[ERROR]", "[WARN]" or null for no line
    QString logged;      // text of the log line
    bool audit7;         // the line is an audit record of channel 7
};

const MessageCase kMessages[] = {
    {false, false, "", true, true, 0, 0, "", nullptr, "", false},
    {false, false, "  two \n words  ", true, true, 0, 0, "two words\n", "[INFO]", "two words", false},
    {false, false, "a  b", false, false, 0, 0, "a  b", "[INFO]", "a  b", false},
    {true, false, "auto mode line", true, true, 0, 0, "", "[INFO]", "auto mode line", false},
    {false, true, "silent line", true, true, 2, 0, "", "[WARN]", "silent line", true},
    {false, false, "error on zero", true, true, 1, 0, "error on zero\n", "[ERROR]", "error on zero", true},
    {false, false, "error on eight", true, true, 1, 8, "error on eight\n", "[ERROR]", "error on eight", true},
    {false, false, "warning on one", true, true, 2, 1, "warning on one\n", "[WARN]", "warning on one", true},
    {false, false, "info on seven", true, true, 0, 7, "info on seven\n", "[INFO]", "info on seven", true},
    {false, false, "console only", false, true, 3, 7, "console only\n", nullptr, "", false},
    {false, false, "unknown type", false, true, 9, 0, "unknown type\n", nullptr, "", false},
};

TEST_F(ExecutorBaseTest, UserMessagesReachConsoleLogAndAuditChannel)
{
    for (const MessageCase& c : kMessages) {
        SCOPED_TRACE(c.text.toStdString() + " type " + std::to_string(c.type));
        PlainExecutor executor(c.autoMode, c.silent, m_records);
        const QString logBefore = logText();
        const QByteArray audit7Before = audit(7);
        const QByteArray audit8Before = audit(8);
        const QByteArray audit1Before = audit(1);
        shelltest::StdoutCapture out;
        executor.printUserMessage(c.text, c.simplify, c.newline,
                                  static_cast<CCommandExecutor::MsgType>(c.type), c.channel);
        EXPECT_EQ(out.text(), c.printed);
        const QString logged = logText().mid(logBefore.size());
        if (!c.logType) {
            EXPECT_EQ(logged, QString());
        } else {
            EXPECT_TRUE(logged.startsWith(QLatin1String(c.logType))) << logged.toStdString();
            EXPECT_TRUE(logged.contains(QStringLiteral(":: ") + c.logged)) << logged.toStdString();
        }
        EXPECT_EQ(audit(7).size() > audit7Before.size(), c.audit7);
        // Errors and warnings never go to the caller's channel.
        if (c.type == 1 || c.type == 2) {
            EXPECT_EQ(audit(8), audit8Before);
            EXPECT_EQ(audit(1), audit1Before);
        }
    }
}

TEST_F(ExecutorBaseTest, BlanksOnlyWithSimplifyPrintAnEmptyLineAndLogAnEmptyMessage)
{
    PlainExecutor executor(false, false, m_records);
    const int before = logText().count(QStringLiteral("[INFO]"));
    shelltest::StdoutCapture out;
    executor.printUserMessage(QStringLiteral("   "), true, true, CCommandExecutor::MSG_INFO, 0);
    EXPECT_EQ(out.text(), QStringLiteral("\n"));
    EXPECT_EQ(logText().count(QStringLiteral("[INFO]")), before + 1);
}

TEST_F(ExecutorBaseTest, BaseStateCheckThrowsAndParameterListIsIgnored)
{
    PlainExecutor executor(false, false, m_records);
    executor.setParameterList(HIntentList{record({{"parameter_name", "X"}})});
    try {
        executor.isCommandAllowed();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "isCommandAllowed() is not implemented");
    }
}

// --- setStatusAndMessageID ---

enum Inventory { NoReport, TwoNames, NoReadableName, NoInventoryRecord };

struct StatusCase
{
    const char* name;
    QString state;
    int code;
    QList<RetCode> further;
    bool activatedExempt;
    QList<QStringList> argumentLists;
    QString dakId;
    QString kelomsgid;
    bool autoMode;
    Inventory inventory;
    QString requestor;
    // expected
    int result;
    QString requestStatus;
    QString messageId;
    QString additional; // null: member absent
    QString viaMode;    // null: member absent
};

QList<RetCode> codesFrom(int first, int count)
{
    QList<RetCode> codes;
    for (int i = 0; i < count; ++i)
        codes << static_cast<RetCode>(first + i);
    return codes;
}

QStringList qualifiedRange(int first, int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        QString id;
        CGlobal::getRedfishMessageID(static_cast<RetCode>(first + i), id);
        ids << id;
    }
    return ids;
}

const StatusCase kStatuses[] = {
    {"staged", "Staged", 33, {}, false, {}, "", "", false, NoReport, "OS Administrator",
     0, "Staged", "Success", QString(), QString()},
    {"failure code without id still records the state", "StageFailed", 1, {}, false, {}, "", "", false, NoReport, "",
     1, "StageFailed", "", QString(), QString()},
    {"no-error code records the state", "Idle", 0, {}, false, {}, "", "", false, NoReport, "",
     0, "Idle", "", QString(), QString()},
    {"install failed with failed dependencies", "InstallFailed", 47, {}, false, {}, "", "", false, TwoNames, "",
     0, "InstallFailed", "NORVDAKDeploymentFailed",
     tenOf({qualified("FailedDependencyComponent") + "[a.zip,b.zip]"}), QString()},
    {"failed dependencies without readable names", "InstalledPendingReboot", 33, {}, false, {}, "", "", false,
     NoReadableName, "", 0, "InstalledPendingReboot", "Success", tenOf({qualified("FailedDependencyComponent")}),
     QString()},
    {"activated exempt from the report", "Activated", 33, {}, true, {}, "", "", false, TwoNames, "",
     0, "Activated", "Success", QString(), "DeployedInOnDemandMode"},
    {"activated in lower case: report, no mode", "activated", 33, {}, false, {}, "", "", false, TwoNames, "",
     0, "activated", "Success", tenOf({qualified("FailedDependencyComponent") + "[a.zip,b.zip]"}), QString()},
    {"staging by the service", "Staging", 33, {}, false, {}, "", "", true, NoReport, "",
     0, "Staging", "Success", QString(), "StagedInAutoMode"},
    {"installing on demand", "Installing", 33, {}, false, {}, "", "", false, NoReport, "",
     0, "Installing", "Success", QString(), "DeployedInOnDemandMode"},
    {"controller and update-manager ids first, ninth code dropped", "StageFailed", 39, codesFrom(34, 9), false, {},
     "DAK.1.0.Err", "Base.1.0.Busy", false, NoReport, "",
     0, "StageFailed", "VirtualMediaMountingFailed",
     (QStringList{"Base.1.0.Busy", "DAK.1.0.Err"} + qualifiedRange(34, 8)).join('|'), QString()},
    {"twelve codes: first ten kept", "StageFailed", 39, codesFrom(34, 12), false, {}, "", "", false, NoReport, "",
     0, "StageFailed", "VirtualMediaMountingFailed", qualifiedRange(34, 10).join('|'), QString()},
    {"argument lists shorter than the codes", "StageFailed", 39, {RC_InvalidBaselineUri, RC_FileCopyError}, false,
     {{"x", "y"}}, "", "", false, NoReport, "", 0, "StageFailed", "VirtualMediaMountingFailed",
     tenOf({qualified("InvalidBaselineUri") + "[x,y]", qualified("FileCopyError")}), QString()},
    {"a code without an id gives the bare prefix", "StageFailed", 39, {static_cast<RetCode>(8)}, false, {}, "", "",
     false, NoReport, "", 0, "StageFailed", "VirtualMediaMountingFailed", tenOf({"KAV.2.4.0."}), QString()},
    {"manager requested: mirror not possible", "Staged", 33, {}, false, {}, "", "", false, NoReport, "NorvCyndra",
     1, "Staged", "Success", QString(), QString()},
};

TEST_F(ExecutorBaseTest, StatusLandsInTheSettingsRecord)
{
    for (const StatusCase& c : kStatuses) {
        SCOPED_TRACE(c.name);
        CRISAdapter adapter(QString(), false, true);
        CRISInterface records(adapter, false);
        CHIntent s;
        s.amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
        s.amm(QStringLiteral("MessageID"), QStringLiteral("Earlier"));
        s.amm(QStringLiteral("AdditionalMessageIDs"), HIntentList{record({{"MessageID", "KAV.2.4.0.Old"}})}, true);
        seedOn(m_controller, QStringLiteral("settings"), s);
        CHIntent own;
        if (!QString(c.requestor).isEmpty())
            own.amm(QStringLiteral("OperationRequestor"), c.requestor);
        seedOn(m_controller, QString(), own);
        records.initialize(QStringLiteral("NORVKAV"));
        if (c.inventory != NoInventoryRecord) {
            CHIntent inv;
            inv.amm(QStringLiteral("HasFailedDependencies"), c.inventory != NoReport);
            HIntentList components;
            if (c.inventory == TwoNames)
                components = {record({{"ComponentFileName", "a.zip"}}), record({{"ComponentFileName", "b.zip"}})};
            if (c.inventory == NoReadableName)
                components = {record({{"Other", "x"}})};
            inv.amm(QStringLiteral("FailedDependencyComponents"), components, true);
            seedOn(m_controller, QStringLiteral("systeminventory"), inv);
        }

        PlainExecutor executor(c.autoMode, false, records);
        CRISAdapter::Kelomsgid = c.kelomsgid;
        const RetCode rc = executor.setStatusAndMessageID(c.state, static_cast<RetCode>(c.code), c.further,
                                                          c.activatedExempt, QStringList{"unused"},
                                                          c.argumentLists, c.dakId);
        EXPECT_EQ(static_cast<int>(rc), c.result);

        CHIntent held;
        ASSERT_EQ(adapter.get(QStringLiteral("settings"), held), RC_NoError);
        bool ok = false;
        EXPECT_EQ(held.gs(QStringLiteral("RequestStatus"), ok), c.requestStatus);
        EXPECT_EQ(held.gs(QStringLiteral("MessageID"), ok), c.messageId);
        if (c.additional.isNull()) {
            EXPECT_FALSE(held.hasMember(QStringLiteral("AdditionalMessageIDs")));
        } else {
            EXPECT_EQ(describe(held.ghl(QStringLiteral("AdditionalMessageIDs"), ok)), c.additional);
        }
        if (c.viaMode.isNull()) {
            EXPECT_FALSE(held.hasMember(QStringLiteral("InstallOrStageOccurredViaMode")));
        } else {
            EXPECT_EQ(held.gs(QStringLiteral("InstallOrStageOccurredViaMode"), ok), c.viaMode);
        }
    }
}

TEST_F(ExecutorBaseTest, StatusLogsItsStepsOnTheAuditChannel)
{
    seedSettings();
    PlainExecutor executor(false, false, m_records);
    ASSERT_EQ(executor.setStatusAndMessageID(QStringLiteral("Staged"), RC_Success), RC_NoError);
    const QString log = logText();
    for (const char* line : {"retCode=33", "messageID=Success", "AdditionalMessageID count=0",
                             "State successfully set to Staged", "MessageID successfully set to Success",
                             "Operation requestor is not QX; skipping update to QX namespace"})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line;
    EXPECT_TRUE(audit(7).contains("State successfully set to Staged"));
}

TEST_F(ExecutorBaseTest, MissingFailedDependencyFlagThrowsAfterTheStateIsWritten)
{
    seedSettings();
    CHIntent inv;
    inv.amm(QStringLiteral("Other"), true);
    seed(QStringLiteral("systeminventory"), inv);
    PlainExecutor executor(false, false, m_records);
    EXPECT_THROW(executor.setStatusAndMessageID(QStringLiteral("Activated"), RC_Success, {RC_FileCopyError}),
                 std::runtime_error);
    const CHIntent held = settings();
    bool ok = false;
    EXPECT_EQ(held.gs(QStringLiteral("RequestStatus"), ok), QStringLiteral("Activated"));
    EXPECT_FALSE(held.hasMember(QStringLiteral("AdditionalMessageIDs")));
    EXPECT_FALSE(held.hasMember(QStringLiteral("InstallOrStageOccurredViaMode")));
}

TEST_F(ExecutorBaseTest, ControllerMessageIdOfThisRunLeadsTheAdditionalIds)
{
    // Raised before the executor was built (during the run's synchronisation):
    // it belongs to this request and comes first.
    seedSettings();
    CRISAdapter::Kelomsgid = QStringLiteral("Base.1.0.EarlierFailure");
    PlainExecutor executor(false, false, m_records);
    EXPECT_EQ(CRISAdapter::Kelomsgid, QStringLiteral("Base.1.0.EarlierFailure"));
    ASSERT_EQ(executor.setStatusAndMessageID(QStringLiteral("StageFailed"), RC_FileCopyError, {RC_FileCopyError}),
              RC_NoError);
    bool ok = false;
    const HIntentList ids = settings().ghl(QStringLiteral("AdditionalMessageIDs"), ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(ids.isEmpty());
    EXPECT_EQ(ids.first()->gs(QStringLiteral("MessageID"), ok), QStringLiteral("Base.1.0.EarlierFailure"));
}

// --- setAdditionalMessageID and setGranularMessage ---

TEST_F(ExecutorBaseTest, AdditionalMessagesReplaceOnlyTheList)
{
    seedSettings();
    PlainExecutor executor(false, false, m_records);
    EXPECT_EQ(executor.setAdditionalMessageID({}), RC_Failure);
    bool ok = false;
    CHIntent held = settings();
    EXPECT_EQ(describe(held.ghl(QStringLiteral("AdditionalMessageIDs"), ok)), QStringLiteral("KAV.2.4.0.Old"));

    EXPECT_EQ(executor.setAdditionalMessageID({RC_RebootError, RC_StagingTimeOutOccurred}), RC_NoError);
    held = settings();
    EXPECT_EQ(describe(held.ghl(QStringLiteral("AdditionalMessageIDs"), ok)),
              tenOf({qualified("RebootError"), qualified("StagingTimeOutOccurred")}));
    EXPECT_EQ(held.gs(QStringLiteral("RequestStatus"), ok), QStringLiteral("Idle"));
    EXPECT_EQ(held.gs(QStringLiteral("MessageID"), ok), QStringLiteral("Earlier"));
}

TEST_F(ExecutorBaseTest, GranularMessageIsTheOnlyAdditionalMessage)
{
    struct Case
    {
        QString args;
        bool split;
        QString expected;
    } cases[] = {
        {"", false, tenOf({qualified("CopyingRequiredFiles")})},
        {"a,,b", true, tenOf({qualified("CopyingRequiredFiles") + "[a,,b]"})},
        {"a,,b", false, tenOf({qualified("CopyingRequiredFiles") + "[a,,b]"})},
    };
    seedSettings();
    PlainExecutor executor(false, false, m_records);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.toStdString() + (c.split ? " split" : " whole"));
        executor.setGranularMessage(RC_CopyingRequiredFiles, c.args, c.split);
        bool ok = false;
        const HIntentList list = settings().ghl(QStringLiteral("AdditionalMessageIDs"), ok);
        EXPECT_EQ(describe(list), c.expected);
        ASSERT_EQ(list.size(), 10);
        const QStringList args = list.first()->gsl(QStringLiteral("MessageArgs"), ok);
        EXPECT_EQ(args.size(), c.args.isEmpty() ? 0 : (c.split ? 3 : 1));
    }
    EXPECT_TRUE(audit(7).contains("Granular status update  is : KAV.2.4.0.CopyingRequiredFiles"));
}

} // namespace
