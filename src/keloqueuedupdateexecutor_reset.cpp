// CKELOQueuedUpdateExecutor: server resets, waits for items that others carry
// out, the result tests of finished items, reboot detection, the recovery of
// an interrupted item and the close of the agent's own update.
#include "keloqueuedupdateexecutor.h"

#include <QDateTime>
#include <QElapsedTimer>

#include "constants.h"
#include "global.h"
#include "install.h"
#include "keloupdatetask.h"
#include "logger.h"
#include "queuedinstallrecord.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kBootForm = QStringLiteral("yyyyMMddhhmmss");
const long long kPollMs = 30000;
const long long kWaitLimitMs = 3600000;
const RetCode kNotFound = static_cast<RetCode>(71);

const char* const kSuccessWords[] = {KavConst::UpdateSuccessOnly,       KavConst::UpdateSuccess,
                                     KavConst::UpdateRebootRequired,    KavConst::UpdateDeviceResetRequired,
                                     KavConst::UpToDate,                KavConst::UpdateResetRequired,
                                     KavConst::FWFlashTPMOverrideEnabled};
// Requestors for whom a reset waits until their request is "InstalledPendingReboot".
const char* const kManagers[] = {"NORVE Cyndra", "NorvCyndra", "Kelo Vorlane Pack"};

QString resultMessageId(const HSharedPtr& item, bool* present)
{
    bool ok = false;
    const HSharedPtr result = item ? item->gh(QStringLiteral("result"), ok) : HSharedPtr();
    *present = static_cast<bool>(result);
    return result ? result->gs(QStringLiteral("MessageId"), ok) : QString();
}

bool isManager(const QString& requestor)
{
    for (const char* name : kManagers)
        if (requestor.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString bootText(bool read, const QDateTime& boot)
{
    return read ? boot.toString(kBootForm) : QString();
}

// The host's record of the item the agent works on is there and cannot be
// read: something of the item may have run, so nothing of it is carried out
// again; the item's outcome cannot be told. It is kept in the record's place
// (what is there goes, logged), should this run end before the controller
// has it.
CQueuedInstallRecord::Entry unreadableRecordOutcome(const QString& uri, const QString& command,
                                                    const QString& fileName, const QString& cause)
{
    const QString record = CQueuedInstallRecord::path();
    KAV_LOG_ERROR(QStringLiteral("The record %1 of the queue item the agent works on cannot be read: %2").arg(record, cause));
    const QString why = QStringLiteral("the host's record %1 of it cannot be read: %2").arg(record, cause);
    CQueuedInstallRecord::Entry entry;
    entry.uri = uri;
    entry.command = command;
    entry.fileName = fileName;
    if (CKELOQueuedUpdateExecutor::getCommandEnumFromString(command) == CKELOQueuedUpdateExecutor::ApplyUpdate)
        entry.note = CQueuedInstallRecord::unreadableInstallNote(fileName, why);
    else
        entry.note = QStringLiteral("The %1 request of the queue item %2 was cut short by the end of an earlier run of "
                                    "KAV and its outcome cannot be read: %3")
                         .arg(command, uri, why);
    entry.outcome = CKELOQueuedUpdateExecutor::unreadableOutcome(entry.note);
    CQueuedInstallRecord::drop();
    QString reason;
    if (!CQueuedInstallRecord::write(entry, &reason))
        KAV_LOG_ERROR(QStringLiteral("The outcome of the queue item %1 could not be kept on the host: %2").arg(uri, reason));
    return entry;
}

} // namespace

bool CKELOQueuedUpdateExecutor::rebootAskedOfHost()
{
    // The reboot executor notes "RebootingSystem" as it asks the host.
    QString id;
    CGlobal::getRedfishMessageID(RC_RebootingSystem, id);
    HIntentList entries;
    try {
        entries = mp_risInterface->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
    } catch (const std::runtime_error&) {
        return false;
    }
    return CRISInterface::getAddMsgIDStrList(entries).contains(id, Qt::CaseInsensitive);
}

bool CKELOQueuedUpdateExecutor::resetAwaitingBoot()
{
    if (!rebootAskedOfHost())
        return false;
    const QDateTime then =
        QDateTime::fromString(mp_risInterface->getString(kOwn, QStringLiteral("LastBootUptime")), kBootForm);
    if (!then.isValid())
        return false;
    // A boot time that cannot be read shows no reboot: no second request.
    QDateTime boot;
    return !CGlobal::getLastBootTime(boot) || !(then.addSecs(5) < boot);
}

void CKELOQueuedUpdateExecutor::resetServer()
{
    m_resetTried = true;
    // What an earlier request noted says nothing about this one.
    if (rebootAskedOfHost())
        mp_risInterface->clearAdditionalMessageIDNS(false);
    // A request the host did not take leaves no note of one.
    const auto reboot = [this] {
        if (m_reboot && m_reboot->execute() != RC_Success && rebootAskedOfHost())
            mp_risInterface->clearAdditionalMessageIDNS(false);
    };
    QDateTime boot;
    const bool read = CGlobal::getLastBootTime(boot);
    mp_risInterface->setString(kOwn, QStringLiteral("LastBootUptime"), bootText(read, boot));
    if (!read) {
        print(QStringLiteral("Reset server request is not processed by KAV as server uptime is empty or cannot be read"));
        return;
    }
    if (!m_rebootAllowed) {
        m_finalResult = RC_KeloQueuedUpdateRebootRequired;
        mp_risInterface->setString(kSettings, QStringLiteral("MessageID"), convertRetCodeToMessageID(m_finalResult));
        recordLastBootTime();
        print(QStringLiteral("Reset server request is not processed by KAV"));
        print(QStringLiteral("Set the kav service mode to autodeployreboot using command kav -set mode=autodeployreboot "
                             "or issue kav -deployreboot command"));
        return;
    }
    const QString requestor = mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"));
    if (!isManager(requestor)) {
        print(QStringLiteral("Processing reset server request"));
        m_finalResult = RC_KeloQueuedUpdateRebootRequired;
        mp_risInterface->setString(kSettings, QStringLiteral("MessageID"), convertRetCodeToMessageID(m_finalResult));
        reboot();
        return;
    }
    QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString pendingReboot = QStringLiteral("InstalledPendingReboot");
    if (state.compare(pendingReboot, Qt::CaseInsensitive) != 0) {
        print(QStringLiteral("Current state is %1, KAV will Wait for 30 seconds for the state to be moved to "
                             "InstalledPendingReboot by Cyndra.")
                  .arg(state),
              MSG_ERROR);
        // Cut short by a stop: the reset is neither carried out nor refused.
        if (!pause(30000))
            return;
        mp_risInterface->syncFromRIS(true, true, true, true);
        mp_risInterface->syncOStoNorvTools(true);
        state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    }
    if (state.compare(pendingReboot, Qt::CaseInsensitive) == 0) {
        print(QStringLiteral("Operation requestor is %1 and state is %2 continue processing reset server request")
                  .arg(requestor, state));
        reboot();
        return;
    }
    print(QStringLiteral("Operation requestor is %1 and state is %2, could not honor the reset server request")
              .arg(requestor, state));
    print(QStringLiteral("Manually reboot the server or set the kav service mode to autodeployreboot using command kav "
                         "-set mode=autodeployreboot or issue kav -deployreboot command once the state is "
                         "changed to InstalledPendingReboot by Cyndra"));
    setStatusAndMessageID(state, RC_RebootCouldNotBeHonored);
}

RetCode CKELOQueuedUpdateExecutor::waitForTaskQueueCompletion(const QString& uri)
{
    QElapsedTimer clock;
    clock.start();
    int polls = 1;
    int state = 0;
    RetCode read = RC_NoError;
    HSharedPtr item;
    for (;;) {
        HSharedPtr fresh;
        read = mp_task->getUpdateTaskQueueItem(uri, fresh);
        if (read == RC_NoError && fresh) {
            item = fresh;
            bool ok = false;
            state = item->hasMember(QStringLiteral("state")) ? item->gi(QStringLiteral("state"), ok) : -1;
        }
        if (state == 3 || state == 4 || state == 5) {
            bool ok = false;
            print(QStringLiteral("Component [%1] deployment completed").arg(item->gs(QStringLiteral("Filename"), ok)),
                  MSG_ERROR);
            if (!m_cumulativeFailure) {
                // An item that ended Expired or Exception failed, whatever its result says.
                m_cumulativeFailure = state != 3 || isComponentUpdateFailed(item);
                if (m_cumulativeFailure)
                    m_cumulativeReboot = false;
                else if (!m_cumulativeReboot)
                    m_cumulativeReboot = isComponentUpdateRequiresReboot(item);
            }
            return RC_NoError;
        }
        if (!pause(kPollMs))
            return RC_Failure;
        ++polls;
        if (polls % 20 == 0)
            print(QStringLiteral("Waited for the Kelo task queue for %1 minutes").arg(polls / 2));
        if (clock.elapsed() > CSysRoot::scaledMs(kWaitLimitMs)) {
            if (read == kNotFound) {
                print(QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might have deleted. "
                                     "Please retry the operation to update other pending task queue items.")
                          .arg(uri),
                      MSG_ERROR);
            } else {
                bool ok = false;
                const QString name = item ? item->gs(QStringLiteral("Filename"), ok) : QString();
                print(QStringLiteral("Component %1 not completed within one hour timeout period").arg(name), MSG_ERROR);
            }
            return RC_Failure;
        }
    }
}

bool CKELOQueuedUpdateExecutor::isComponentUpdateFailed(HSharedPtr item)
{
    KAV_LOG_INFO(QStringLiteral("Task Queue Item Contents : [%1]").arg(loggable(item)));
    bool present = false;
    const QString id = resultMessageId(item, &present);
    return present && !isSuccessWord(id);
}

bool CKELOQueuedUpdateExecutor::isSuccessWord(const QString& messageId)
{
    for (const char* word : kSuccessWords)
        if (messageId.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

bool CKELOQueuedUpdateExecutor::isComponentUpdateRequiresReboot(HSharedPtr item)
{
    KAV_LOG_INFO(QStringLiteral("Task Queue Item Contents : [%1]").arg(loggable(item)));
    bool present = false;
    const QString id = resultMessageId(item, &present);
    return present && id.contains(QLatin1String(KavConst::UpdateRebootRequired), Qt::CaseInsensitive);
}

bool CKELOQueuedUpdateExecutor::requiredRebootDetected()
{
    QDateTime boot;
    const bool read = CGlobal::getLastBootTime(boot);
    const QString recorded = mp_risInterface->getString(kOwn, QStringLiteral("LastBootUptime"));
    if (recorded.isEmpty() || recorded.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        KAV_LOG_INFO(QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    // A boot time that cannot be read, or a record that does not parse, says
    // nothing about a reboot.
    const QDateTime then = QDateTime::fromString(recorded, kBootForm);
    if (!read || !then.isValid()) {
        KAV_LOG_INFO(QStringLiteral("The last boot time cannot be compared (recorded %1); no reboot is detected")
                         .arg(recorded));
        return false;
    }
    if (then.addSecs(5) < boot) {
        KAV_LOG_INFO(QStringLiteral("Requested reboot is already performed"));
        KAV_LOG_INFO(QStringLiteral("Recorded last boot time : %1").arg(recorded));
        KAV_LOG_INFO(QStringLiteral("Actual last boot time   : %1").arg(boot.toString(kBootForm)));
        return true;
    }
    return false;
}

RetCode CKELOQueuedUpdateExecutor::recoverComponentState(HSharedPtr item)
{
    mp_payload.reset(new CHIntent());
    bool ok = false;
    const QString log = item ? item->gs(QStringLiteral("resultlog"), ok).trimmed() : QString();
    if (!log.startsWith(QLatin1String("!KAV!"), Qt::CaseInsensitive))
        return RC_Failure;
    mp_payload->amm(QStringLiteral("State"), QStringLiteral("Exception"));
    setPayloadResult(QLatin1String(KavConst::UpdateFailed));
    return ItemFailed;
}

bool CKELOQueuedUpdateExecutor::takeKeptOutcome(RetCode& walk)
{
    CQueuedInstallRecord::Entry entry;
    QString cause;
    const CQueuedInstallRecord::Found found = CQueuedInstallRecord::load(entry, &cause);
    if (found == CQueuedInstallRecord::Unreadable) {
        entry = unreadableRecordOutcome(m_itemUri, m_itemCommand, m_itemFileName, cause);
    } else if (found == CQueuedInstallRecord::Absent || !entry.matches(m_itemUri, m_itemCommand, m_itemFileName)) {
        return false;
    } else if (CQueuedInstallRecord::workOut(entry, m_stagingDirectory)) {
        // An installer that was launched and has ended: what it reported.
        // Kept at once, should this run end before the controller has it.
        QString reason;
        if (!CQueuedInstallRecord::write(entry, &reason))
            KAV_LOG_ERROR(QStringLiteral("The outcome of the queue item %1 could not be kept on the host: %2")
                              .arg(m_itemUri, reason));
    }
    if (!entry.outcome)
        return false;
    mp_payload.reset(new CHIntent(*entry.outcome));
    bool ok = false;
    const QString state = mp_payload->gs(QStringLiteral("State"), ok);
    const HSharedPtr result = mp_payload->gh(QStringLiteral("Result"), ok);
    const QString word = result ? result->gs(QStringLiteral("MessageId"), ok) : QString();
    // Said only once the controller has it.
    if (entry.note.isEmpty())
        m_writtenNote = QStringLiteral("The outcome of the queue item %1 that the controller did not take earlier is "
                                       "written now: %2 with (%3)")
                            .arg(m_itemUri, state, word);
    else
        print(entry.note, payloadFailed() ? MSG_ERROR : MSG_INFO);
    walk = payloadFailed() ? ItemFailed : RC_NoError;
    if (!payloadFailed() && !m_cumulativeReboot
        && word.contains(QLatin1String(KavConst::UpdateRebootRequired), Qt::CaseInsensitive))
        m_cumulativeReboot = true;
    return true;
}

RetCode CKELOQueuedUpdateExecutor::resumeInstall(HSharedPtr item, RetCode& walk)
{
    if (takeKeptOutcome(walk))
        return walk;
    // No installer was launched for it: nothing of it happened yet.
    bool ok = false;
    print(QStringLiteral("The component %1 was taken over by an earlier run of KAV that ended before its installation "
                         "was started; it is carried out again")
              .arg(item->gs(QStringLiteral("Filename"), ok)));
    const RetCode result = applyUpdateQueueItem(item);
    // Work of this walk, as a take-over's is.
    if (result != ItemFailed)
        m_takenOver = true;
    return result;
}

RetCode CKELOQueuedUpdateExecutor::completeSelfUpdate(HSharedPtr item)
{
    mp_payload.reset(new CHIntent());
    bool number = false;
    const int code = m_returnCodeText.toInt(&number);
    const bool failed = number && code == ItemFailed;
    const QString log = CInstall::getCompUpdateLog();
    mp_payload->amm(QStringLiteral("State"), failed ? QStringLiteral("Exception") : QStringLiteral("Complete"));
    mp_payload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(log));
    // A failed update of the agent is reported as a failure, not as a success.
    setPayloadResult(QLatin1String(failed ? KavConst::UpdateFailed : KavConst::UpdateSuccessOnly));
    mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
    mp_risInterface->setInteger(kOwn, QStringLiteral("NORVDAKPID"), 0);
    bool ok = false;
    const QString fileName = item ? item->gs(QStringLiteral("Filename"), ok) : QString();
    if (CInstall::generateComponentLogFile(fileName, log))
        KAV_LOG_WARN(QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    m_rebootAllowed = mp_risInterface->getBool(kSettings, QStringLiteral("RebootAllowed"));
    return RC_NoError;
}
