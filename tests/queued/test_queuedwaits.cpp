// Items someone else carries out, server resets and recovery, in scaled
// time (a 30 s poll is 30 ms, the hour 3.6 s): the wait for an item, the
// reset's branches, the reboot detection against the host's boot time, and
// the close of the agent's own update by the new version.
#include <QElapsedTimer>
#include <QRegularExpression>

#include "queuedfixture.h"

namespace {

using queuedtest::QueuedTest;

const char* const kControllerItem =
    R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Pending", "UpdatableBy": ["Bmc"]})";

class QueuedWaitsTest : public QueuedTest
{
public:
    // The minutes of the progress lines, in order.
    QList<int> progressMinutes() const
    {
        QList<int> out;
        const QRegularExpression line(QStringLiteral("Waited for the Kelo task queue for (\\d+) minutes"));
        auto it = line.globalMatch(log->text());
        while (it.hasNext())
            out << it.next().captured(1).toInt();
        return out;
    }
};

TEST_F(QueuedWaitsTest, AnItemThatNeverFinishesIsGivenUpAfterTheHour)
{
    seed();
    const QString uri = item(kControllerItem);
    CKELOQueuedUpdateExecutor& executor = deploy();
    service().clearLog();
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(executor.waitForTaskQueueCompletion(uri), RC_Failure);
    EXPECT_GE(clock.elapsed(), 3600);

    // One read before the first poll, one after each: at most 121 within the
    // hour (the reads' own time counts against it), a line every 20 polls.
    const int reads = gets(uri);
    EXPECT_LE(reads, 121);
    EXPECT_GE(reads, 40);
    QList<int> expected;
    for (int poll = 20; poll <= reads + 1; poll += 20)
        expected << poll / 2;
    EXPECT_EQ(progressMinutes(), expected);
    EXPECT_TRUE(logged(QStringLiteral("Component nic.bin not completed within one hour timeout period")));
    EXPECT_FALSE(executor.cumulativeFailure());
}

TEST_F(QueuedWaitsTest, AnItemGoneFromTheQueueEndsTheWalkWithThe404Text)
{
    seed();
    const QString uri = item(kControllerItem);
    const QString next = item(R"({"Filename": "w", "State": "Pending", "UpdatableBy": ["RuntimeAgent"], "Command": "Wait", "WaitTimeInSeconds": 0})");
    CKELOQueuedUpdateExecutor& executor = deploy();
    service().removeResource(uri.toStdString());
    EXPECT_EQ(executor.execute(), RC_Failure);
    EXPECT_TRUE(logged(QStringLiteral("Wait for the component to be updated")));
    EXPECT_TRUE(logged(QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might have deleted. "
                                      "Please retry the operation to update other pending task queue items.")
                           .arg(uri)));
    EXPECT_TRUE(patches(next).isEmpty()) << "the walk stops at the wait that timed out";
    EXPECT_EQ(settings("MessageID"), QStringLiteral("KeloQueuedUpdateCompleted"));
}

TEST_F(QueuedWaitsTest, AFinishedItemEndsTheWaitAndCountsItsResult)
{
    // An item that ended Expired or Exception failed whatever its result
    // says (nullptr: no "Result" at all); a Complete one by its message word.
    struct Case
    {
        const char* state;
        const char* messageId;
        int pendingReads;
        bool failed;
        bool reboot;
    } cases[] = {
        {"Complete", "Update.1.0.Success", 0, false, false},
        {"complete", "update.1.0.successfeedback", 2, false, false},
        {"Complete", "Update.1.0.ResetRequired", 0, false, false},
        {"Complete", "Update.1.0.SystemResetRequired", 1, false, true},
        {"Complete", "Update.1.0.UpdateFailed", 0, true, false},
        {"Complete", "", 0, true, false},
        {"Complete", nullptr, 0, false, false},
        {"Expired", nullptr, 1, true, false},
        {"Exception", nullptr, 0, true, false},
        {"Expired", "Update.1.0.Success", 0, true, false},
        {"Exception", "Update.1.0.SystemResetRequired", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + (c.messageId ? c.messageId : "(no result)"));
        service().reseedAgent(Json::Value(Json::objectValue));
        seed();
        Json::Value done = queuedtest::json(kControllerItem);
        done["State"] = c.state;
        if (c.messageId && *c.messageId)
            done["Result"]["MessageId"] = c.messageId;
        else if (c.messageId)
            done["Result"] = Json::Value(Json::objectValue);
        const QString uri = QString::fromStdString(service().addTaskQueueItem(done));
        if (c.pendingReads)
            answerItem(uri, kControllerItem, c.pendingReads);
        CKELOQueuedUpdateExecutor& executor = deploy();
        service().clearLog();
        EXPECT_EQ(executor.waitForTaskQueueCompletion(uri), RC_NoError);
        EXPECT_EQ(gets(uri), c.pendingReads + 1);
        EXPECT_EQ(executor.cumulativeFailure(), c.failed);
        EXPECT_EQ(executor.cumulativeReboot(), c.reboot);
        EXPECT_TRUE(logged(QStringLiteral("Component [nic.bin] deployment completed")));
    }
}

TEST_F(QueuedWaitsTest, RebootDetectionAgainstTheHostsBootTime)
{
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 7200;
    struct Case
    {
        QString recorded;
        bool uptimeReadable;
        bool detected;
        const char* logged;
    } cases[] = {
        {bootText(boot - 4), true, false, nullptr},
        {bootText(boot - 6), true, true, "Requested reboot is already performed"},
        {QStringLiteral("NONE"), true, false, "Last reboot time is not set, reboot is not yet performed"},
        {QString(), true, false, "Last reboot time is not set, reboot is not yet performed"},
        {bootText(boot - 600), false, false, nullptr},
        {QStringLiteral("20261301000000"), true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded.toStdString());
        setBootTime(boot);
        if (c.uptimeReadable)
            fakes->forget(QStringLiteral("esxcli"), {QStringLiteral("system"), QStringLiteral("stats")});
        else
            fakes->answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("system"), QStringLiteral("stats")});
        seed("\"LastBootUptime\": \"" + c.recorded.toUtf8() + "\"");
        CKELOQueuedUpdateExecutor& executor = deploy();
        log->clear();
        EXPECT_EQ(executor.requiredRebootDetected(), c.detected);
        if (c.logged) {
            EXPECT_TRUE(logged(QLatin1String(c.logged)));
        }
        if (c.detected) {
            EXPECT_TRUE(logged(QStringLiteral("Recorded last boot time : %1").arg(c.recorded)));
            EXPECT_TRUE(log->has(QStringLiteral("Actual last boot time   : %1").arg(bootText(boot))));
        }
    }
}

TEST_F(QueuedWaitsTest, ResetServerByBootTimeRebootRightAndRequestor)
{
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 7200;
    struct Case
    {
        const char* what;
        bool uptimeReadable;
        int command;          // 5 allows reboots
        const char* requestor;
        const char* state;
        const char* managerState; // the manager's own record, when it has one
        int reboots;
        const char* messageId; // Settings "MessageID" afterwards
        int finalResult;
        QStringList logged;
    } cases[] = {
        {"boot time unreadable", false, 5, "OS Administrator", "Idle", nullptr, 0, "", 1,
         {"Reset server request is not processed by KAV as server uptime is empty or cannot be read"}},
        {"reboots not allowed", true, 4, "OS Administrator", "Idle", nullptr, 0, "KeloQueuedUpdateRebootRequired", 84,
         {"Reset server request is not processed by KAV",
          "Set the kav service mode to autodeployreboot using command kav -set mode=autodeployreboot"}},
        {"the host's administrator: at once", true, 5, "OS Administrator", "Idle", nullptr, 1,
         "KeloQueuedUpdateRebootRequired", 84, {"Processing reset server request"}},
        {"a manager's request waiting for its reboot", true, 5, "norvcyndra", "InstalledPendingReboot", nullptr, 1, "", 1,
         {"Operation requestor is norvcyndra and state is InstalledPendingReboot continue processing reset server request"}},
        {"a manager's request still staged", true, 5, "NorvCyndra", "Staged", nullptr, 0, "RebootCouldNotBeHonored", 1,
         {"Current state is Staged, KAV will Wait for 30 seconds for the state to be moved to InstalledPendingReboot by Cyndra.",
          "Operation requestor is NorvCyndra and state is Staged, could not honor the reset server request",
          "Manually reboot the server or set the kav service mode to autodeployreboot"}},
        {"a manager's request that moved on meanwhile: read again after the grace", true, 5, "NorvCyndra", "Staged",
         "InstalledPendingReboot", 1, "", 1,
         {"Current state is Staged, KAV will Wait for 30 seconds for the state to be moved to InstalledPendingReboot by Cyndra.",
          "Operation requestor is NorvCyndra and state is InstalledPendingReboot continue processing reset server request"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().reseedAgent(Json::Value(Json::objectValue));
        if (c.managerState)
            kavtest::seedRecord(service(), QStringLiteral("serversettings"),
                                QByteArray(R"({"EnableKeloQueuedUpdates": true, "BaselineUri": "", "InstallState": {"State": ")")
                                    + c.managerState + "\"}}");
        setBootTime(boot);
        fakes->clearCalls(QStringLiteral("esxcli"));
        if (c.uptimeReadable)
            fakes->forget(QStringLiteral("esxcli"), {QStringLiteral("system"), QStringLiteral("stats")});
        else
            fakes->answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("system"), QStringLiteral("stats")});
        seed("\"OperationRequestor\": \"" + QByteArray(c.requestor) + "\", \"LastBootUptime\": \"none\"",
             "\"RequestStatus\": \"" + QByteArray(c.state) + "\"");
        CKELOQueuedUpdateExecutor& executor = deploy(c.command);
        log->clear();
        QElapsedTimer clock;
        clock.start();
        executor.resetServer();
        EXPECT_EQ(reboots(), c.reboots);
        EXPECT_EQ(own("LastBootUptime"), c.uptimeReadable ? bootText(boot) : QString());
        EXPECT_TRUE(settings("MessageID").contains(QLatin1String(c.messageId))) << settings("MessageID").toStdString();
        EXPECT_EQ(static_cast<int>(executor.finalResultCode()), c.finalResult);
        for (const QString& text : c.logged)
            EXPECT_EQ(log->text().count(text.left(60)), 1) << text.toStdString();
        const bool grace = QByteArray(c.state) == "Staged";
        EXPECT_EQ(logged(QStringLiteral("KAV will Wait for 30 seconds")), grace);
        if (grace) {
            EXPECT_GE(clock.elapsed(), 30);
            EXPECT_EQ(settings("RequestStatus"), QLatin1String(c.managerState ? c.managerState : "Staged"));
        }
    }
}

TEST_F(QueuedWaitsTest, TheNewVersionClosesTheAgentsOwnUpdate)
{
    struct Case
    {
        const char* returnCode;
        const char* state;
        const char* messageId;
        bool rebootAllowed; // what the replaced version left in Settings
    } cases[] = {{"93", "Exception", "UpdateFailed", false},
                 {"0", "Complete", "Success", true},
                 {"not a number", "Complete", "Success", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returnCode);
        service().reseedAgent(Json::Value(Json::objectValue));
        ASSERT_TRUE(root.writeFile(QStringLiteral("/var/dorq/Component.log"),
                                   "older run\n=============== Updexa Tool Installation Log ===============\nnew agent installed\n"));
        seed(R"("IsSelfUpdate": true, "NORVDAKPID": 4711)",
             QByteArray(R"("RebootAllowed": )") + (c.rebootAllowed ? "true" : "false"));
        const QString uri = item(R"({"Filename": "kav.zip", "State": "InProgress", "UpdatableBy": ["RuntimeAgent"],
                                     "Command": "ApplyUpdate", "ResultLog": "!KAV!"})");
        CKELOQueuedUpdateExecutor& executor = finishSelfUpdate(QLatin1String(c.returnCode));
        EXPECT_EQ(executor.execute(), RC_NoError);
        ASSERT_EQ(written(uri).size(), 1);
        EXPECT_EQ(written(uri).first(),
                  QStringLiteral("%1/%2/\n=============== Updexa Tool Installation Log ===============\nnew agent installed\n")
                      .arg(QLatin1String(c.state), QLatin1String(c.messageId)));
        EXPECT_FALSE(record("norvkav").value(QStringLiteral("IsSelfUpdate")).toBool());
        EXPECT_EQ(record("norvkav").value(QStringLiteral("NORVDAKPID")).toInt(), 0);
        EXPECT_EQ(executor.rebootAllowed(), c.rebootAllowed) << "taken back from Settings";
        EXPECT_TRUE(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/localhost/kav.log"))).endsWith("new agent installed\n"));
    }
}

TEST_F(QueuedWaitsTest, RecoveryByTheMarker)
{
    struct Case
    {
        const char* resultLog;
        int result;
    } cases[] = {{"!KAV!", 93}, {"  \t!kav! started", 93}, {"done !KAV!", 1}, {"", 1}};
    seed();
    CKELOQueuedUpdateExecutor& executor = deploy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resultLog);
        HSharedPtr item(new CHIntent());
        item->amm(QStringLiteral("resultlog"), QLatin1String(c.resultLog));
        EXPECT_EQ(static_cast<int>(executor.recoverComponentState(item)), c.result);
        const HSharedPtr payload = executor.payload();
        if (c.result == 93) {
            const QJsonObject body = QJsonDocument::fromJson(payload->toJsonFromHIntent().toUtf8()).object();
            EXPECT_EQ(body.keys(), QStringList({QStringLiteral("Result"), QStringLiteral("State")}));
            EXPECT_EQ(body.value(QStringLiteral("State")).toString(), QStringLiteral("Exception"));
            EXPECT_EQ(body.value(QStringLiteral("Result")).toObject(),
                      QJsonObject({{QStringLiteral("MessageId"), QStringLiteral("UpdateFailed")}}));
        } else {
            EXPECT_TRUE(payload->getMemberList().isEmpty());
        }
    }
}

} // namespace
