// The controller-queued deploy end to end on the emulated controller: the
// gate, then one queue walk per scenario (items seeded on the controller)
// -> what was PATCHed into each item, the Settings "MessageID", whether the
// host was asked to reboot, and the walk's result.
#include <functional>

#include "global.h"
#include "queuedfixture.h"

namespace {

using queuedtest::QueuedTest;

// The two message IDs the table expects in Settings. A finished walk leaves the first even when an
// item failed (result 93); the second appears where an install, a finished item, a firmware item
// or the administrator's options call for a reboot.
const char* const kCompleted = "KeloQueuedUpdateCompleted";
const char* const kRebootRequired = "KeloQueuedUpdateRebootRequired";
// Writes are compared as text in the form state/message id/result log. Taking an item over sets
// the state and the log marker but no result yet, so the middle part is empty and the two slashes
// stand together.
const QString kTakeOver = QStringLiteral("InProgress//!KAV!");

// The helpers build item bodies by joining JSON text. Nothing is escaped, so the arguments must
// already be valid inside a JSON string or object.
class QueuedWalkTest : public QueuedTest
{
public:
    // The log tail an installed bundle leaves in "ResultLog".
    static bool bundleLog(const QString& written)
    {
        // The log holds running text, so it cannot be compared as a whole. Both conditions are
        // needed: a completed wait writes "Complete/Success/!KAV!", which passes the first but
        // names no component.
        return written.startsWith(QStringLiteral("Complete/Success/"))
            && written.contains(QStringLiteral("Component name : drv.zip"));
    }
    // The texts are UTC and end in "Z", so the time zone of the host running the test does not
    // matter. A full hour of distance keeps the time a walk takes from changing the outcome.
    QString hourAgo() const { return QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate); }
    QString hourAhead() const { return QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate); }
    std::string times(const QString& start, const QString& expire) const
    {
        // Each part begins with a comma because agentItem puts the text behind the "Command"
        // member. An empty argument leaves its member out altogether instead of writing an empty
        // time.
        std::string out;
        if (!start.isEmpty())
            out += R"(, "StartAfter": ")" + start.toStdString() + "\"";
        if (!expire.isEmpty())
            out += R"(, "Expire": ")" + expire.toStdString() + "\"";
        return out;
    }
    // The extra text follows the closing quote of the command and must bring its own comma: "Wait"
    // with , "WaitTimeInSeconds": 2 ends as "Command": "Wait", "WaitTimeInSeconds": 2}. An
    // ApplyUpdate without an entry URI is used just where the walk must not get as far as
    // installing.
    QString agentItem(const std::string& command, const std::string& extra = std::string(), const QString& entryUri = QString())
    {
        // Waits and resets carry the file name drv.zip too, which is why the expired scenario can
        // look for it in the log.
        return item(R"({"Name": "x", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
                        "Command": ")" + command + "\"" + extra + "}",
                    entryUri);
    }
    // Called as an argument of agentItem, so the repository entry exists before the item that
    // refers to it is seeded.
    QString driverEntry() { return agentEntry(QStringLiteral("drv.zip"), bundleZip()); }
    // What the reboot executor notes as it asks the host to reboot.
    static QString rebootingId()
    {
        // The id is asked from the product's own table instead of being spelled out, so the seeded
        // record stays equal to what the executor looks for.
        QString id;
        CGlobal::getRedfishMessageID(RC_RebootingSystem, id);
        return id;
    }
    // The item is already Complete, so the walk has nothing to carry out and just draws
    // conclusions from the message id: an earlier failure, or a reboot still wanted. The scenarios
    // pass the id with its registry prefix and also bare in small letters.
    QString doneItem(const std::string& messageId, const std::string& by = "Bmc")
    {
        return item(R"({"Filename": "done.zip", "State": "Complete", "UpdatableBy": [")" + by
                    + R"("], "Command": "ApplyUpdate", "Result": {"MessageId": ")" + messageId + R"("}})");
    }
};

// Each row is seeded afresh, walked once and compared. Rows with near-identical queues are meant
// as pairs: the one member or option that differs is what changes the expected outcome.
TEST_F(QueuedWalkTest, ScenariosFromQueueToItemWritesAndOutcome)
{
    struct Scenario
    {
        const char* what;
        // Called after the agent is seeded. The order of the returned URIs is the order of the
        // inner lists in writes, and both must have the same length.
        std::function<QStringList(QueuedWalkTest&)> queue; // the items, seeded; their URIs
        QByteArray ownExtra;
        // This text and ownExtra hold further JSON members for seed. The words BOOT, BOOT-4,
        // BOOT-6 and REBOOTING in them are placeholders that the loop fills in, since their values
        // are known just at run time.
        QByteArray settingsExtra;
        int command;                                       // 4 deploy, 5 deploy with reboot
        // An empty inner list is a check too: it says the item was not written at all. So {{}}
        // means one untouched item, while {} means no items.
        QList<QStringList> writes;                         // per item; "bundle" stands for an installed bundle's write
        const char* messageId;                             // Settings "MessageID" afterwards
        int reboots;
        int result;
        // Null leaves the log unchecked for that row.
        const char* logged;
    };
    const Scenario scenarios[] = {
        {"empty queue: nothing logged or written", [](QueuedWalkTest&) { return QStringList(); }, "", "", 4, {}, "", 0, 0,
         nullptr},
        {"agent item due now: installed", [](QueuedWalkTest& t) { return QStringList{t.agentItem("ApplyUpdate", "", t.driverEntry())}; },
         "", "", 4, {{kTakeOver, "bundle"}}, kCompleted, 0, 0, "Component (drv.zip) deployment completed with (Success)"},
        {"a wait item, then an install; one take-over record",
         [](QueuedWalkTest& t) {
             // The wait must end in success before the install is reached. Each item gets two
             // writes, first the take-over and then its own result.
             return QStringList{t.agentItem("Wait", R"(, "WaitTimeInSeconds": 2)"), t.agentItem("ApplyUpdate", "", t.driverEntry())};
         },
         "", "", 4, {{kTakeOver, "Complete/Success/!KAV!"}, {kTakeOver, "bundle"}}, kCompleted, 0, 0,
         "Processing wait request, waiting for 2 number of seconds"},
        {"a wait item without its duration fails",
         [](QueuedWalkTest& t) { return QStringList{t.agentItem("wait"), t.agentItem("ApplyUpdate")}; }, "", "", 4,
         {{kTakeOver, "Exception/UpdateBadParameter/!KAV!"}, {}}, kCompleted, 0, 93,
         "Component state is Exception, further processing of the Kelo queue is skipped"},
        {"not yet due: left alone, the walk stops",
         [](QueuedWalkTest& t) { return QStringList{t.agentItem("ApplyUpdate", t.times(t.hourAhead(), QString()))}; }, "",
         "", 4, {{}}, kCompleted, 0, 0,
         "Component state is Pending : updatable by agent but component schedule is not reached, skip polling"},
        {"expired: written Expired, the walk stops",
         [](QueuedWalkTest& t) {
             // With both times in the past the expiry decides: the item goes straight to Expired
             // without a take-over. The Wait behind it has no duration and would end in an
             // Exception if it were reached, so its empty list proves the stop.
             return QStringList{t.agentItem("ApplyUpdate", t.times(t.hourAgo(), t.hourAgo())), t.agentItem("Wait")};
         },
         "", "", 4, {{"Expired//!KAV!"}, {}}, kCompleted, 0, 0, "Component schedule expired for component drv.zip, skip polling"},
        {"a controller reset is not the agent's to carry out",
         [](QueuedWalkTest& t) { return QStringList{t.agentItem("ResetBmc")}; }, "", "", 4,
         {{kTakeOver, "Exception/UpdateNotApplicable/!KAV!"}}, kCompleted, 0, 93,
         "Command is ResetBmc : command execution is not implemented"},
        {"a failed item before a reset: the reset is cancelled",
         [](QueuedWalkTest& t) { return QStringList{t.doneItem("Update.1.0.UpdateFailed"), t.agentItem("ResetServer")}; }, "",
         "", 5, {{}, {kTakeOver, "Canceled/UpdateCancelled/!KAV!"}}, kCompleted, 0, 93,
         "Skipping Reset server request as there are component failures"},
        {"an agent reset with reboots allowed", [](QueuedWalkTest& t) { return QStringList{t.agentItem("ResetServer")}; }, "",
         "", 5, {{kTakeOver, kTakeOver}}, kCompleted, 1, 0, "Processing reset server request"},
        {"an agent reset without reboots allowed", [](QueuedWalkTest& t) { return QStringList{t.agentItem("ResetServer")}; },
         "", "", 4, {{kTakeOver, kTakeOver}}, kCompleted, 0, 0, "Reset server request is not processed by KAV"},
        {"a reset the controller carries out: the boot time recorded",
         [](QueuedWalkTest& t) {
             // The controller owns this reset, so even with command 5 the agent neither writes the
             // item nor asks for a reboot.
             return QStringList{t.item(R"({"Command": "ResetServer", "State": "Pending", "UpdatableBy": ["Bmc"]})")};
         },
         "", "", 5, {{}}, kCompleted, 0, 0, "There is a Reboot action to be performed but not owned by KAV"},
        {"a controller reset with reboots always wanted by the administrator",
         [](QueuedWalkTest& t) {
             // The same item as in the row before. The administrator's "Always" alone raises the
             // reboots from 0 to 1 and changes the message to the reboot-required one.
             return QStringList{t.item(R"({"Command": "ResetServer", "State": "Pending", "UpdatableBy": ["Bmc"]})")};
         },
         "", R"("RebootOptions": {"Action": "Always", "DelaySeconds": 60})", 5, {{}}, kRebootRequired, 1, 0,
         "KAV is not performing the reboot, user needs to wait till the system is rebooted"},
        {"left to the system firmware: the walk stops, a reboot follows",
         [](QueuedWalkTest& t) {
             // The owner is a plain string in small letters here and an array with a capital in
             // the next row; both must be recognised. The Wait has a valid duration, so its empty
             // list shows that the walk stopped before it.
             return QStringList{t.item(R"({"Filename": "bios.bin", "Command": "ApplyUpdate", "State": "Pending", "UpdatableBy": "uefi"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 1)")};
         },
         "", "", 5, {{}, {}}, kRebootRequired, 1, 0, "There is a Component exists in the Kelo Repository which will be deployed by UEFI after a reboot."},
        {"left to the system firmware, reboots not allowed",
         [](QueuedWalkTest& t) {
             // Under command 4 the message still tells that a reboot is required, but the host is
             // not asked for one.
             return QStringList{t.item(R"({"Filename": "bios.bin", "Command": "ApplyUpdate", "State": "Pending", "UpdatableBy": ["Uefi"]})")};
         },
         "", "", 4, {{}}, kRebootRequired, 0, 0, "Updating the component bios.bin requires reboot"},
        {"a finished item wants a reboot that has not happened",
         [](QueuedWalkTest& t) { return QStringList{t.doneItem("Update.1.0.SystemResetRequired")}; }, "", "", 5, {{}},
         kRebootRequired, 1, 0, nullptr},
        {"a finished item's reboot has happened since",
         [](QueuedWalkTest& t) { return QStringList{t.doneItem("systemresetrequired")}; },
         R"("LastBootUptime": "BOOT-6")", "", 5, {{}}, kCompleted, 0, 0,
         "Requested reboot is already performed"},
        {"a state word the agent does not know stops the walk",
         [](QueuedWalkTest& t) {
             // The stop is not a failure: the result stays 0 and the item keeps its state. The
             // second item would have ended the walk with 93 had it been reached, because its
             // duration is missing.
             return QStringList{t.item(R"({"Filename": "a.zip", "State": "Canceled", "UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate"})"),
                                t.agentItem("Wait")};
         },
         "", "", 4, {{}, {}}, kCompleted, 0, 0, nullptr},
        {"an interrupted install without the marker: nothing written, the walk goes on",
         [](QueuedWalkTest& t) {
             // The log lacks the marker, so the agent does not treat the item as its own to
             // recover. The next item also shows that a duration of 0 is valid and completes,
             // unlike a missing one.
             return QStringList{t.item(R"({"Filename": "a.zip", "State": "InProgress", "UpdatableBy": ["RuntimeAgent"],
                                           "Command": "ApplyUpdate", "ResultLog": "started elsewhere"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         "", "", 4, {{}, {kTakeOver, "Complete/Success/!KAV!"}}, kCompleted, 0, 0,
         "Component state is InProgress : updatable by agent, needs recovery"},
        {"an install the agent took over and never started: carried out again",
         [](QueuedWalkTest& t) {
             // State and marker are compared without regard to case, and blanks around the marker
             // do not count. The item is already in progress, so the install's result is the
             // single write and no second take-over comes first.
             return QStringList{t.item(R"({"Filename": "drv.zip", "State": "inprogress", "UpdatableBy": ["RuntimeAgent"],
                                           "Command": "ApplyUpdate", "ResultLog": "  !kav! "})",
                                       t.driverEntry())};
         },
         "", "", 4, {{"bundle"}}, kCompleted, 0, 0,
         "The component drv.zip was taken over by an earlier run of KAV that ended before its installation was started; "
         "it is carried out again"},
        {"an item failed by recovery stops the walk and cancels its reset",
         [](QueuedWalkTest& t) {
             // The failure arises in this walk, so the walk ends at once and the reset item is
             // never reached: it gets no write. In the rows where the failure was already recorded
             // the walk goes on, and the reset is taken over and closed as Canceled.
             return QStringList{t.item(R"({"State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "ResetBmc",
                                           "ResultLog": "!KAV!"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)"), t.agentItem("ResetServer")};
         },
         "", "", 5, {{"Exception/UpdateNotApplicable/!KAV!"}, {}, {}}, kCompleted, 0, 93,
         "Component state is Exception, further processing of the Kelo queue is skipped"},
        {"an agent reset that has happened is completed",
         [](QueuedWalkTest& t) {
             // The recorded boot time lies six seconds before the current one, which counts as a
             // new boot, so the reset is closed as done.
             return QStringList{t.item(R"({"State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "ResetServer", "ResultLog": "!KAV!"})")};
         },
         R"("LastBootUptime": "BOOT-6")", "", 4, {{"Complete/Success/!KAV!"}}, kCompleted, 0, 0, nullptr},
        {"an agent reset that has not happened yet is left as it is",
         [](QueuedWalkTest& t) {
             // The same item with a distance of four seconds still counts as the same boot and is
             // left open. Together the two rows hold the tolerance between four and six seconds.
             return QStringList{t.item(R"({"State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "ResetServer", "ResultLog": "!KAV!"})")};
         },
         R"("LastBootUptime": "BOOT-4")", "", 4, {{}}, kCompleted, 0, 0, nullptr},
        {"an item of the controller finishing while the agent waits",
         [](QueuedWalkTest& t) {
             // The seeded body is the final state. The Pending answer set next is served in front
             // of it, so the walk meets an unfinished item and has to wait for its end.
             const QString uri = t.item(R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Complete",
                                            "UpdatableBy": ["Bmc"], "Result": {"MessageId": "Update.1.0.Success"}})");
             t.answerItem(uri, R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Pending", "UpdatableBy": ["Bmc"]})", 3);
             return QStringList{uri, t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         "", "", 4, {{}, {kTakeOver, "Complete/Success/!KAV!"}}, kCompleted, 0, 0, "Component [nic.bin] deployment completed"},
        {"an expired item of the controller stops the walk",
         [](QueuedWalkTest& t) {
             // Expired from the first read, the item ends the walk with result 0. When the agent
             // has first waited for such an item, as in a later row, the same end state counts as
             // a failure.
             return QStringList{t.item(R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Expired", "UpdatableBy": ["Bmc"]})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         "", "", 4, {{}, {}}, kCompleted, 0, 0, "Component state is Expired : further processing of the Kelo queue is skipped"},
        {"a later success does not clear an earlier failure: the reset is cancelled",
         [](QueuedWalkTest& t) {
             // The success stands between the failure and the reset, so judging by the latest item
             // alone would let the host reboot.
             return QStringList{t.doneItem("Update.1.0.UpdateFailed"), t.doneItem("Update.1.0.Success"), t.agentItem("ResetServer")};
         },
         "", "", 5, {{}, {}, {kTakeOver, "Canceled/UpdateCancelled/!KAV!"}}, kCompleted, 0, 93,
         "Skipping Reset server request as there are component failures"},
        {"a controller item waited for ends expired without a result: the reset is cancelled",
         [](QueuedWalkTest& t) {
             // Pending is answered first, so the agent waits and then finds Expired with no
             // "Result". That counts as a failed component: the reset is cancelled and the walk
             // returns 93.
             const QString uri = t.item(R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Expired", "UpdatableBy": ["Bmc"]})");
             t.answerItem(uri, R"({"Filename": "nic.bin", "Command": "ApplyUpdate", "State": "Pending", "UpdatableBy": ["Bmc"]})", 1);
             return QStringList{uri, t.agentItem("ResetServer")};
         },
         "", "", 5, {{}, {kTakeOver, "Canceled/UpdateCancelled/!KAV!"}}, kCompleted, 0, 93,
         "Skipping Reset server request as there are component failures"},
        {"a reset of the agent ends the walk: the next item waits for the reboot",
         [](QueuedWalkTest& t) { return QStringList{t.agentItem("ResetServer"), t.agentItem("ApplyUpdate", "", t.driverEntry())}; },
         "", "", 5, {{kTakeOver, kTakeOver}, {}}, kCompleted, 1, 0,
         "The server reset is requested, further processing of the Kelo queue waits for the reboot"},
        {"a refused reset also ends the walk",
         [](QueuedWalkTest& t) { return QStringList{t.agentItem("ResetServer"), t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")}; },
         "", "", 4, {{kTakeOver, kTakeOver}, {}}, kCompleted, 0, 0, "Reset server request is not processed by KAV"},
        {"one reset per walk: a reboot-requiring install before a reset item",
         [](QueuedWalkTest& t) {
             // The loop sets no installer answer of its own; the rows after this one install
             // nothing.
             t.installAnswer("The update completed successfully, but the system needs to be rebooted for the changes to be effective.", true);
             // Two reasons for a reboot meet in one walk, the install's and the reset item's, yet
             // the host is asked once. The install's need keeps the message at reboot required,
             // where a reset item alone leaves it at completed.
             return QStringList{t.agentItem("ApplyUpdate", "", t.driverEntry()), t.agentItem("ResetServer")};
         },
         "", "", 5, {{kTakeOver, "bundle-reboot"}, {kTakeOver, kTakeOver}}, kRebootRequired, 1, 0, nullptr},
        {"an asked reset not yet followed by a boot: not asked again, the walk waits",
         [](QueuedWalkTest& t) {
             // The recorded boot is the current one and the rebooting id is already noted, so the
             // reset was asked for but has not happened. Asking again or passing on to the Wait
             // would both be wrong.
             return QStringList{t.item(R"({"State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "ResetServer", "ResultLog": "!KAV!"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         R"("LastBootUptime": "BOOT")", R"("AdditionalMessageIDs": [{"MessageID": "REBOOTING"}])", 5, {{}, {}}, kCompleted, 0, 0,
         "The server reset is not performed yet, further processing of the Kelo queue waits for the reboot"},
        {"a refused reset of the agent is asked again once reboots are allowed",
         [](QueuedWalkTest& t) {
             // The row differs from the one before in the missing rebooting id, which tells that
             // the host was never asked. With command 5 it is asked now; the item gets no new
             // write, and the walk still stops there.
             return QStringList{t.item(R"({"State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "ResetServer", "ResultLog": "!KAV!"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         R"("LastBootUptime": "BOOT")", "", 5, {{}, {}}, kCompleted, 1, 0,
         "The server reset of the task queue is not performed yet, processing it again"},
        {"an interrupted wait of the agent is carried out again and closed",
         [](QueuedWalkTest& t) {
             // The agent already holds the item, so closing it is the single write. The walk then
             // continues, as the second item's take-over shows.
             return QStringList{t.item(R"({"Filename": "w", "State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "Wait",
                                           "WaitTimeInSeconds": 1, "ResultLog": "!KAV!"})"),
                                t.agentItem("Wait", R"(, "WaitTimeInSeconds": 0)")};
         },
         "", "", 4, {{"Complete/Success/!KAV!"}, {kTakeOver, "Complete/Success/!KAV!"}}, kCompleted, 0, 0,
         "The wait request was interrupted, it is carried out again"},
        {"an interrupted wait without its duration is closed failed",
         [](QueuedWalkTest& t) {
             // The outcome is that of a fresh wait without a duration, less the take-over write.
             return QStringList{t.item(R"({"Filename": "w", "State": "InProgress", "UpdatableBy": ["RuntimeAgent"], "Command": "Wait",
                                           "ResultLog": "!KAV!"})")};
         },
         "", "", 4, {{"Exception/UpdateBadParameter/!KAV!"}}, kCompleted, 0, 93, "The wait request has no valid duration in seconds"},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        // The agent's record is emptied and faults are removed first, so that no row inherits
        // state from the one before.
        service().reseedAgent(Json::Value(Json::objectValue));
        service().clearFaults();
        fakes->clearCalls(QStringLiteral("esxcli"));
        // Read once per row and used for both the emulated boot and the placeholder texts, so
        // these differ by exactly the intended seconds.
        const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
        setBootTime(boot);
        QByteArray ownExtra = s.ownExtra;
        // The longer placeholders go first. Replacing BOOT at the start would turn "BOOT-6" into
        // the current boot time followed by "-6".
        ownExtra.replace("BOOT-6", bootText(boot - 6).toUtf8()).replace("BOOT-4", bootText(boot - 4).toUtf8());
        ownExtra.replace("BOOT", bootText(boot).toUtf8());
        QByteArray settingsExtra = s.settingsExtra;
        // BOOT is not replaced in this text: it is also part of the word REBOOTING, which would
        // then no longer be found.
        settingsExtra.replace("REBOOTING", rebootingId().toUtf8());
        seed(ownExtra, settingsExtra);
        QStringList uris = s.queue(*this);
        // Both logs are emptied after the seeding, so the checks see just what deploy and execute
        // caused.
        log->clear();
        service().clearLog();

        CKELOQueuedUpdateExecutor& executor = deploy(s.command);
        const RetCode result = executor.execute();

        EXPECT_EQ(static_cast<int>(result), s.result) << log->text().toStdString();
        // The loops below index both lists side by side, so unequal lengths must stop here. A
        // failed ASSERT leaves the whole test, and the remaining rows do not run.
        ASSERT_EQ(uris.size(), s.writes.size());
        for (int i = 0; i < uris.size(); ++i) {
            const QStringList got = written(uris.at(i));
            ASSERT_EQ(got.size(), s.writes.at(i).size()) << "item " << i << ": " << got.join(QLatin1Char('|')).toStdString();
            for (int w = 0; w < got.size(); ++w) {
                if (s.writes.at(i).at(w) == QLatin1String("bundle"))
                    EXPECT_TRUE(bundleLog(got.at(w))) << got.at(w).toStdString();
                else if (s.writes.at(i).at(w) == QLatin1String("bundle-reboot"))
                    EXPECT_TRUE(got.at(w).startsWith(QStringLiteral("Complete/SystemResetRequired/"))) << got.at(w).toStdString();
                else
                    EXPECT_EQ(got.at(w), s.writes.at(i).at(w));
            }
        }
        EXPECT_EQ(settings("MessageID"), QLatin1String(s.messageId));
        EXPECT_EQ(reboots(), s.reboots);
        if (s.logged) {
            EXPECT_TRUE(logged(QLatin1String(s.logged))) << s.logged;
        }
        // The count is logged for a queue with items and must be absent for an empty one.
        EXPECT_EQ(logged(QStringLiteral("Number of entries in the task queue is")), !uris.isEmpty());
    }
}

// Two waits of zero seconds make a walk of two items that changes nothing else. The mode is
// recorded for the walk, while the progress line is expected twice.
TEST_F(QueuedWalkTest, TakeOverRecordsTheRoadOnceAndTheAdministratorsProgress)
{
    struct Case
    {
        bool autoMode;
        const char* requestor;
        // The automatic flag alone decides this text: the first and third case have different
        // requestors and expect the same mode.
        const char* via;
    } cases[] = {
        {false, "OS Administrator", "DeployedInOnDemandKeloQueuedMode"},
        {true, "os administrator", "DeployedInAutoKeloQueuedMode"},
        {false, "Kelo Vorlane Pack", "DeployedInOnDemandKeloQueuedMode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestor);
        service().reseedAgent(Json::Value(Json::objectValue));
        seed("\"OperationRequestor\": \"" + QByteArray(c.requestor) + "\"", R"("RequestStatus": "Staged")");
        agentItem("Wait", R"(, "WaitTimeInSeconds": 0)");
        agentItem("Wait", R"(, "WaitTimeInSeconds": 0)");
        log->clear();
        EXPECT_EQ(deploy(4, c.autoMode).execute(), RC_NoError);
        EXPECT_EQ(settings("InstallOrStageOccurredViaMode"), QLatin1String(c.via));
        EXPECT_EQ(log->count(QStringLiteral("Cumulative Reboot  : FALSE")), 2);
        EXPECT_EQ(settings("MessageID"), QLatin1String(kCompleted));
    }
}

// The single item is a wait of zero seconds, so a walk that passes the gate ends with 0 and any
// other result comes from the gate.
TEST_F(QueuedWalkTest, GateByModeEnvironmentRequestorAndUpdateManager)
{
    struct Case
    {
        const char* what;
        QByteArray own;
        // The mode is compared with its case and the request status without: "offline" is taken as
        // online and so refused in the offline environment, while "staged" in small letters is
        // accepted.
        QByteArray settings;
        bool offlineEnvironment;
        bool dakRunning;
        // In these cases 14 is the refusal for a mode that does not fit the environment or for an
        // idle request, and 49 the one for a running update manager.
        int result;
        const char* printed;
    } cases[] = {
        {"offline in small letters is not the offline mode", "", R"("OperationMode": "offline")", false, false, 0, nullptr},
        {"offline mode, online environment", "", R"("OperationMode": "Offline")", false, false, 14,
         "Deploy Command, Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
        {"offline environment wants exactly Offline", "", R"("OperationMode": "offline")", true, false, 14,
         "Deploy Command, Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {"offline environment and mode", "", R"("OperationMode": "Offline")", true, false, 0, nullptr},
        {"a manager's request that is staged", R"("OperationRequestor": "NorvCyndra")", R"("RequestStatus": "staged")",
         false, false, 0, nullptr},
        {"a manager's request that is idle", R"("OperationRequestor": "NorvCyndra")", R"("RequestStatus": "Idle")", false,
         false, 14,
         "Operation Requestor is NorvCyndra and Request state is Idle, not starting deployment until staged or installing or "
         "scheduled state is reached"},
        {"an update manager running", "", "", false, true, 49, "An instance of DAK is already running. Deployment not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().reseedAgent(Json::Value(Json::objectValue));
        seed(c.own, c.settings);
        agentItem("Wait", R"(, "WaitTimeInSeconds": 0)");
        // The process list is set or dropped for each case, so a faked update manager cannot carry
        // over into a later one.
        if (c.dakRunning)
            fakes->answer(QStringLiteral("ps"), "  PID TTY TIME CMD\n 4242 ?  00:00:01 dak_service_x64\n");
        else
            fakes->forget(QStringLiteral("ps"));
        // The executor is made before the log is cleared, so the printed refusal must come from
        // execute itself.
        CKELOQueuedUpdateExecutor& executor = deploy(4, false, c.offlineEnvironment);
        log->clear();
        EXPECT_EQ(static_cast<int>(executor.execute()), c.result);
        if (c.printed) {
            EXPECT_TRUE(logged(QLatin1String(c.printed))) << log->text().toStdString();
        }
        // The array is searched as text, so the position of the id and the other members of its
        // entry do not matter. It must be there with the update manager running and absent in all
        // other cases.
        const QByteArray additional =
            QJsonDocument(record("settings").value(QStringLiteral("AdditionalMessageIDs")).toArray()).toJson();
        EXPECT_EQ(additional.contains("DakRunningInstanceFound"), c.dakRunning) << additional.toStdString();
        // A refusal writes nothing; an allowed walk takes the item over.
        EXPECT_EQ(logged(QStringLiteral("Number of entries in the task queue is 1")), c.result == 0);
    }
}

// The queue read at the walk's start fails after the mode was found: the
// walk is not an empty one that succeeded, and no item is touched.
TEST_F(QueuedWalkTest, AQueueThatCannotBeReadFailsTheWalk)
{
    // A missing queue and an unavailable service must end alike; above all, 404 must not pass for
    // an empty queue.
    for (int status : {404, 503}) {
        SCOPED_TRACE(status);
        service().reseedAgent(Json::Value(Json::objectValue));
        seed();
        const QString uri = agentItem("Wait", R"(, "WaitTimeInSeconds": 0)");
        // Made before the fault is added, so that the fault meets the reads of execute and not the
        // preparation.
        CKELOQueuedUpdateExecutor& executor = deploy();
        keloemu::RedfishFault unreadable;
        unreadable.status = status;
        unreadable.method = "GET";
        unreadable.pathPrefix = "/redfish/v1/updateService/updatetaskqueue/";
        // The fault covers GET on exactly this path. Items below it and PATCH requests are not
        // affected, so the check that nothing was patched is a real one.
        unreadable.exact = true;
        unreadable.count = -1;
        service().addFault(unreadable);
        log->clear();
        EXPECT_EQ(executor.execute(), RC_Failure);
        EXPECT_TRUE(logged(QStringLiteral("The Kelo task queue could not be read; the queued updates are not carried "
                                          "out")))
            << log->text().toStdString();
        EXPECT_TRUE(patches(uri).isEmpty());
        service().clearFaults();
    }
}

} // namespace

namespace {

// The window is asked directly with items built in memory, so the item builders of the walk tests
// are not needed.
class ScheduleWindowTest : public queuedtest::QueuedTest
{ };

// The window against the controller's clock: times with a zone are
// instants, times without one local time, unreadable ones 1 January 1970.
TEST_F(ScheduleWindowTest, DueNotYetDueAndExpired)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Writes the same instant with another offset. If it is 12:00 UTC, an hour ago at +300 minutes
    // reads 16:00+05:00; a comparison that dropped the offset would take it for the future.
    const auto at = [](const QDateTime& t, int offsetMinutes) {
        return t.toOffsetFromUtc(offsetMinutes * 60).toString(Qt::ISODate);
    };
    struct Case
    {
        const char* what;
        // Text that does not parse counts as 1970 and so has opposite effects: as a start it is
        // long past and the item is due (91).
        QString start;
        // As an expiry, unreadable text makes the item expired (90).
        QString expire;
        // 91 is an open window, 92 a start still ahead and 90 an expired one. Expiry is the
        // stronger: a start in an hour with an expiry an hour ago gives 90.
        int window;
    } cases[] = {
        {"neither time", QString(), QString(), 91},
        {"starts in an hour", at(now.addSecs(3600), 0), QString(), 92},
        {"started, not expired", at(now.addSecs(-3600), 0), at(now.addSecs(3600), 0), 91},
        {"both past", at(now.addSecs(-7200), 0), at(now.addSecs(-3600), 0), 90},
        {"not started but expired", at(now.addSecs(3600), 0), at(now.addSecs(-3600), 0), 90},
        {"an hour ago, written five hours east", at(now.addSecs(-3600), 300), QString(), 91},
        {"in an hour, written five hours west", at(now.addSecs(3600), -300), QString(), 92},
        {"expires in an hour, written west", QString(), at(now.addSecs(3600), -300), 91},
        {"local time an hour ahead", now.toLocalTime().addSecs(3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
         QString(), 92},
        {"a start that does not parse is long past", QStringLiteral("soon"), QString(), 91},
        {"an expiry that does not parse is long past", QString(), QStringLiteral("never"), 90},
    };
    seed();
    CKELOQueuedUpdateExecutor& executor = deploy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A time that is not given is left out of the item, so the cases cover a missing member
        // and not an empty one.
        HSharedPtr item(new CHIntent());
        if (!c.start.isEmpty())
            item->amm(QStringLiteral("StartAfter"), c.start);
        if (!c.expire.isEmpty())
            item->amm(QStringLiteral("Expire"), c.expire);
        EXPECT_EQ(static_cast<int>(executor.withinSchedule(item)), c.window);
    }
    // Without the controller's clock "now" is 1970: nothing with a start is due.
    service().setClockUnavailable(true);
    // The start is the same instant as in the "five hours east" case, which gives 91. Against a
    // clock of 1970 it lies ahead and gives 92. This comes after the loop because the cases there
    // need the clock.
    HSharedPtr item(new CHIntent());
    item->amm(QStringLiteral("StartAfter"), at(now.addSecs(-3600), 0));
    EXPECT_EQ(static_cast<int>(executor.withinSchedule(item)), 92);
}

} // namespace
