// CKELOQueuedUpdateExecutor: the gate, the queue walk with its decision for
// every item, the schedule window and the item predicates.
#include "keloqueuedupdateexecutor.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <utility>

#include "clearstagingdirectorycommandexecutor.h"
#include "constants.h"
#include "global.h"
#include "install.h"
#include "keloupdatetask.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "queuedinstallrecord.h"
#include "risinterface.h"
#include "securityutility.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
// What the transport answers for a 404 of the controller.
const RetCode kNotFound = static_cast<RetCode>(71);
const QString kOsAdministrator = QStringLiteral("OS Administrator");
const char* const kCommandWords[] = {"ApplyUpdate", "ResetServer", "ResetBmc", "HardPowerCycle", "Wait"};
const char* const kStateWords[] = {"Unknown", "Pending", "InProgress", "Complete", "Expired", "Exception"};

QString text(const char* s)
{
    return QString::fromLatin1(s);
}

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record ? record->gs(QLatin1String(name), ok) : QString();
}

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

// ISO 8601 with or without a zone; what is empty or does not parse counts as
// 1 January 1970 00:00 local time.
QDateTime instant(const QString& value)
{
    QDateTime t = QDateTime::fromString(value.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(value.trimmed(), Qt::ISODate);
    if (!t.isValid())
        t = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
    return t;
}

} // namespace

const RetCode CKELOQueuedUpdateExecutor::ScheduleExpired = static_cast<RetCode>(90);
const RetCode CKELOQueuedUpdateExecutor::ScheduleDue = static_cast<RetCode>(91);
const RetCode CKELOQueuedUpdateExecutor::ScheduleNotDue = static_cast<RetCode>(92);
const RetCode CKELOQueuedUpdateExecutor::ItemFailed = static_cast<RetCode>(93);

CKELOQueuedUpdateExecutor::CKELOQueuedUpdateExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                     CRISAdapter& adapter,
                                                     QSharedPointer<CCommandExecutor> clearStaging,
                                                     QSharedPointer<CCommandExecutor> reboot,
                                                     QSharedPointer<CSecurityUtility> security, bool rebootAllowed,
                                                     bool offlineEnvironment, QString returnCodeText)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_clearStaging(std::move(clearStaging))
    , m_reboot(std::move(reboot))
    , mp_task(new CKELOUpdateTask(&adapter))
    , m_rebootAllowed(rebootAllowed)
    , m_offlineEnvironment(offlineEnvironment)
    , m_returnCodeText(std::move(returnCodeText))
    , mp_install(new CInstall)
    , mp_payload(new CHIntent())
    , m_security(std::move(security))
    , m_finalResult(RC_Failure)
{
    // The service's stop is seen between the unpacking, the verification and
    // the launch of an install (commands never set it).
    mp_install->setStopRequest([] { return CNORVTOOLSApplication::serviceTerminated(); });
}

CKELOQueuedUpdateExecutor::~CKELOQueuedUpdateExecutor()
{
    delete mp_task;
    delete mp_install;
}

void CKELOQueuedUpdateExecutor::print(const QString& message, MsgType type, int channel)
{
    printUserMessage(message, true, true, type, channel);
}

bool CKELOQueuedUpdateExecutor::pause(qint64 ms)
{
    if (CNORVTOOLSApplication::waitUnlessStopped(ms))
        return true;
    m_cutShort = true;
    return false;
}

bool CKELOQueuedUpdateExecutor::requestorIsOsAdministrator()
{
    return mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"))
               .compare(kOsAdministrator, Qt::CaseInsensitive)
        == 0;
}

bool CKELOQueuedUpdateExecutor::isCommandAllowed()
{
    const QString mode = mp_risInterface->getString(kSettings, QStringLiteral("OperationMode"));
    const QString offline = QStringLiteral("Offline");
    if (m_offlineEnvironment && mode != offline) {
        print(QStringLiteral("Deploy Command, Mode is recognised as Online but Environment is Offline. Command will "
                             "not proceed"),
              MSG_ERROR);
        return false;
    }
    if (!m_offlineEnvironment && mode == offline) {
        print(QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment is Online. Command "
                             "will not proceed"),
              MSG_ERROR);
        return false;
    }
    if (CGlobal::checkForRunningNORVDAKInstance()) {
        print(QStringLiteral("An instance of DAK is already running. Deployment not allowed"));
        return false;
    }
    // A component install that an ended agent process launched goes on: its
    // item is neither failed nor installed again, and its files stay, until
    // it has ended.
    const qint64 installer = CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram);
    if (installer > 0) {
        print(QStringLiteral("A component installation that KAV started is still running (process %1). Deployment not "
                             "allowed until it has ended")
                  .arg(installer));
        return false;
    }
    const QString requestor = mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"));
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    if (requestor.compare(kOsAdministrator, Qt::CaseInsensitive) == 0)
        return true;
    if (isOneOf(state, {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"}))
        return true;
    print(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment until staged or "
                         "installing or scheduled state is reached")
              .arg(requestor, state));
    return false;
}

CKELOQueuedUpdateExecutor::command CKELOQueuedUpdateExecutor::getCommandEnumFromString(const QString& word)
{
    for (int i = 0; i < 5; ++i)
        if (word.compare(QLatin1String(kCommandWords[i]), Qt::CaseInsensitive) == 0)
            return static_cast<command>(i);
    return UnknownCommand;
}

bool CKELOQueuedUpdateExecutor::updatableByAgent(HSharedPtr record)
{
    if (!record)
        return false;
    bool ok = false;
    for (const QString& who : record->gsl(QStringLiteral("updatableby"), ok))
        if (who.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0
            || who.compare(QLatin1String("DAK/KAV"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool CKELOQueuedUpdateExecutor::updatableByUefiOnly(HSharedPtr item)
{
    if (!item)
        return false;
    bool ok = false;
    const QStringList who = item->gsl(QStringLiteral("updatableby"), ok);
    return who.size() == 1 && who.first().compare(QLatin1String("Uefi"), Qt::CaseInsensitive) == 0;
}

bool CKELOQueuedUpdateExecutor::isSelfUpdateSet(HSharedPtr)
{
    return mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"));
}

RetCode CKELOQueuedUpdateExecutor::withinSchedule(HSharedPtr item)
{
    const QString nowText = mp_risInterface->getKeloCurrentTime();
    const QString startText = member(item, "StartAfter");
    const QString expireText = member(item, "Expire");
    const QDateTime now = instant(nowText);
    const QDateTime start = instant(startText);
    const QDateTime expire = instant(expireText);
    const bool expired = !expireText.isEmpty() && expire < now;
    if (!startText.isEmpty() && now < start)
        return expired ? ScheduleExpired : ScheduleNotDue;
    return expired ? ScheduleExpired : ScheduleDue;
}

void CKELOQueuedUpdateExecutor::setPayloadResult(const QString& messageId)
{
    HSharedPtr result(new CHIntent());
    result->amm(QStringLiteral("MessageId"), messageId);
    mp_payload->amm(QStringLiteral("Result"), result, true);
}

void CKELOQueuedUpdateExecutor::setPayload(const char* state, const char* resultLog, const char* messageId)
{
    if (state)
        mp_payload->amm(QStringLiteral("State"), text(state));
    if (resultLog)
        mp_payload->amm(QStringLiteral("ResultLog"), QString::fromUtf8(resultLog));
    if (messageId)
        setPayloadResult(text(messageId));
}

RetCode CKELOQueuedUpdateExecutor::writePayload(const QString& uri)
{
    return mp_task->updateUpdateTaskQUeueItem(uri, mp_payload);
}

void CKELOQueuedUpdateExecutor::setCurrentItem(const HSharedPtr& item, const QString& uri)
{
    m_itemUri = uri;
    m_itemCommand = member(item, "command");
    m_itemFileName = member(item, "Filename");
}

bool CKELOQueuedUpdateExecutor::payloadFailed() const
{
    const QString state = member(mp_payload, "State");
    return state.compare(QLatin1String("Exception"), Qt::CaseInsensitive) == 0
        || state.compare(QLatin1String("Canceled"), Qt::CaseInsensitive) == 0;
}

bool CKELOQueuedUpdateExecutor::payloadFinal() const
{
    const QString state = member(mp_payload, "State");
    return !state.isEmpty() && state.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) != 0;
}

RetCode CKELOQueuedUpdateExecutor::writeOutcome(const QString& uri, bool* kept)
{
    if (kept)
        *kept = false;
    const RetCode rc = writePayload(uri);
    if (rc == RC_NoError) {
        CQueuedInstallRecord::dropFor(uri, m_itemCommand, m_itemFileName);
        return rc;
    }
    // Only a final outcome is kept: an item still in progress is met as
    // such by the next run.
    if (!payloadFinal())
        return rc;
    CQueuedInstallRecord::Entry entry;
    if (!CQueuedInstallRecord::read(entry) || !entry.matches(uri, m_itemCommand, m_itemFileName)) {
        entry = CQueuedInstallRecord::Entry();
        entry.uri = uri;
        entry.command = m_itemCommand;
        entry.fileName = m_itemFileName;
    }
    entry.outcome = HSharedPtr(new CHIntent(*mp_payload));
    entry.note.clear();
    entry.console.clear();
    QString reason;
    if (CQueuedInstallRecord::write(entry, &reason)) {
        KAV_LOG_INFO(QStringLiteral("The outcome of the queue item %1 is kept on the host until the controller takes it")
                         .arg(uri));
        if (kept)
            *kept = true;
    } else {
        KAV_LOG_ERROR(QStringLiteral("The outcome of the queue item %1 could not be kept on the host: %2").arg(uri, reason));
    }
    return rc;
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::outcomeNotTaken(const QString& uri, RetCode rc, bool kept)
{
    // No other item's work may overwrite the host's one record of this
    // outcome, and the walk is not done while the controller lacks it.
    m_leftOpen = true;
    const QString outcome = member(mp_payload, "State");
    if (kept)
        print(QStringLiteral("The controller did not take the outcome %1 of the queue item %2 (return code %3): it is "
                             "kept on the host and is written when the controller takes it; processing of the Kelo "
                             "queue ends here")
                  .arg(outcome, uri)
                  .arg(static_cast<int>(rc)),
              MSG_ERROR);
    else
        print(QStringLiteral("The controller did not take the outcome %1 of the queue item %2 (return code %3) and it "
                             "is not kept on the host; processing of the Kelo queue ends here and goes on in the next "
                             "run")
                  .arg(outcome, uri)
                  .arg(static_cast<int>(rc)),
              MSG_ERROR);
    return Open;
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::notTakenOver(const QString& uri, RetCode rc)
{
    m_leftOpen = true;
    print(QStringLiteral("The queue item %1 was not taken over: the controller did not take its state InProgress "
                         "(return code %2); processing of the Kelo queue ends here and goes on in the next run")
              .arg(uri)
              .arg(static_cast<int>(rc)),
          MSG_ERROR);
    return Open;
}

void CKELOQueuedUpdateExecutor::recordLastBootTime()
{
    QDateTime boot;
    const bool read = CGlobal::getLastBootTime(boot);
    mp_risInterface->setString(kOwn, QStringLiteral("LastBootUptime"),
                               read ? boot.toString(QStringLiteral("yyyyMMddhhmmss")) : QString());
}

bool CKELOQueuedUpdateExecutor::prepareStagingDirectory()
{
    const QString windowsProfile = QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\kav");
    if (m_stagingDirectory.contains(windowsProfile, Qt::CaseInsensitive)) {
        KAV_LOG_INFO(QStringLiteral("Current Staging directory is %1, installation might fail for some components.")
                         .arg(m_stagingDirectory));
        // The working directory itself holds the database and the keys: the
        // components go to its staging folder.
        m_stagingDirectory = CStagingDirectory::defaultPath();
        KAV_LOG_INFO(QStringLiteral("Changing the Staging directory to %2.").arg(m_stagingDirectory));
    }
    if (QFileInfo(CSysRoot::path(m_stagingDirectory)).isDir()) {
        const RetCode rc = m_clearStaging ? m_clearStaging->execute() : RC_Failure;
        if (rc != RC_NoError) {
            KAV_LOG_INFO(QStringLiteral("Clearing Staging directory failed"));
            m_finalResult = rc;
            return false;
        }
        // The clear moves the old installation's folder and records the new
        // one through its own copy of the records.
        const QString moved = CClearStagingDirectoryCommandExecutor::movedStagingDirectory(m_stagingDirectory);
        if (!moved.isEmpty())
            m_stagingDirectory = moved;
    }
    if (!QFileInfo(CSysRoot::path(m_stagingDirectory)).isDir()) {
        // Made only where a staging directory may be; a refusal shows at the download.
        QString reason;
        if (!CStagingDirectory::create(m_stagingDirectory, &reason))
            KAV_LOG_INFO(QStringLiteral("The staging directory %1 is not made: %2").arg(m_stagingDirectory, reason));
    }
    return true;
}

RetCode CKELOQueuedUpdateExecutor::execute()
{
    if (!isCommandAllowed()) {
        if (CGlobal::checkForRunningNORVDAKInstance())
            return setAdditionalMessageID({RC_DakRunningInstanceFound}) == RC_NoError ? RC_DakRunningInstanceFound
                                                                                       : RC_Failure;
        return RC_NotAllowed;
    }
    const int mode = mp_risInterface->getUpdateMode();
    m_stagingDirectory = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    if ((mode == 85 || mode == 83) && !prepareStagingDirectory())
        return m_finalResult;

    const HIntentList entries =
        mp_risInterface->getHIntentList(QLatin1String(KavConst::KELO_TASK_QUEUE), QLatin1String(KavConst::MEMBERS_TAG));
    // A queue that could not be read is not an empty one: nothing was done.
    if (entries.isEmpty() && mp_risInterface->isKeloTaskQueueUnreadable()) {
        print(QStringLiteral("The Kelo task queue could not be read; the queued updates are not carried out"),
              MSG_ERROR);
        return RC_Failure;
    }
    if (entries.isEmpty())
        return RC_NoError;
    KAV_LOG_INFO(QStringLiteral("Number of entries in the task queue is %1").arg(entries.size()));

    RetCode walk = RC_NoError;
    m_takenOver = false;
    m_firmwareStop = false;
    m_resetTried = false;
    m_cutShort = false;
    m_leftOpen = false;
    for (const HSharedPtr& entry : entries) {
        const QString uri = member(entry, KavConst::ODATA_ID);
        HSharedPtr item;
        // An entry without a link names no item to read.
        const RetCode read = uri.isEmpty() ? RC_Failure : mp_task->getUpdateTaskQueueItem(uri, item);
        // A stop during the last item's work or this read: no new item is begun.
        if (CNORVTOOLSApplication::serviceTerminated())
            break;
        if (!item)
            item.reset(new CHIntent());
        if (read != RC_NoError)
            KAV_LOG_ERROR(QStringLiteral("Querying %1 Failed with %2").arg(uri).arg(static_cast<int>(read)));
        // An item the controller did not give (busy, or no record in its
        // answer) is not an item of unknown state: the walk is not closed,
        // and the next run reads it again. A 404 is waited for as before.
        if (read != RC_NoError && read != kNotFound && !uri.isEmpty() && !item->hasMember(QStringLiteral("state"))) {
            print(QStringLiteral("The Kelo task queue item %1 could not be read (return code %2); processing of the "
                                 "Kelo queue ends here and goes on in the next run")
                      .arg(uri)
                      .arg(static_cast<int>(read)),
                  MSG_ERROR);
            return RC_Failure;
        }
        KAV_LOG_INFO(QStringLiteral("Querying %1").arg(uri));
        KAV_LOG_DEBUG(QStringLiteral("Content : %1").arg(loggable(item)));
        const bool agent = updatableByAgent(item);
        bool ok = false;
        const int state = item->hasMember(QStringLiteral("state")) ? item->gi(QStringLiteral("state"), ok) : -1;
        // Every item starts from an empty payload: nothing of one item's
        // outcome is written into another.
        mp_payload.reset(new CHIntent());
        m_writtenNote.clear();

        Next next = Stop;
        if (state == 1) {
            next = handlePending(item, uri, agent, walk);
        } else if (state == 2) {
            next = handleInProgress(item, uri, agent, walk);
        } else if (state == 3) {
            if (!m_cumulativeFailure)
                m_cumulativeFailure = isComponentUpdateFailed(item);
            if (m_cumulativeFailure) {
                m_cumulativeReboot = false;
            } else {
                m_cumulativeReboot = isComponentUpdateRequiresReboot(item);
                if (m_cumulativeReboot && requiredRebootDetected())
                    m_cumulativeReboot = false;
            }
            next = NextItem;
        } else if (state == 4 || state == 5) {
            m_cumulativeFailure = true;
            m_cumulativeReboot = false;
            KAV_LOG_INFO(QStringLiteral("Component state is %1 : further processing of the Kelo queue is skipped")
                             .arg(QLatin1String(kStateWords[state])));
            next = Stop;
        } else {
            m_cumulativeFailure = true;
            m_cumulativeReboot = false;
            if (read == kNotFound && !uri.isEmpty()) {
                next = waitFor(item, uri, walk);
            } else {
                KAV_LOG_INFO(QStringLiteral("Component state %1 is unknown : further processing of the Kelo queue is "
                                            "skipped")
                                 .arg(QStringLiteral("Unknown")));
                next = Stop;
            }
        }
        if (next == Stop || next == Halt || next == Open)
            break;
        if (next == Counters) {
            KAV_LOG_INFO(QStringLiteral("Cumulative Reboot  : %1").arg(yesNo(m_cumulativeReboot)));
            KAV_LOG_INFO(QStringLiteral("Cumulative Failure : %1").arg(yesNo(m_cumulativeFailure)));
        }
    }
    // A walk the stop cut short has no outcome: the next run goes on with the
    // queue as it stands (an item left InProgress is carried out again) and
    // makes the close, the reset included, from it.
    if (CNORVTOOLSApplication::serviceTerminated())
        m_cutShort = true;
    if (m_cutShort) {
        print(QStringLiteral("The service is stopping: processing of the Kelo queue ends here and goes on in the next "
                             "run"));
        return RC_Failure;
    }
    // Not closed: no "MessageID" of a finished walk and no reset while the
    // controller lacks an outcome or an item was not taken over.
    if (m_leftOpen)
        return RC_Failure;
    finishWalk();
    if (m_cutShort) {
        print(QStringLiteral("The service is stopping: the server reset of the Kelo queue is left to the next run"));
        return RC_Failure;
    }
    return walk;
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::waitFor(HSharedPtr item, const QString& uri,
                                                                    RetCode& walk)
{
    print(QStringLiteral("Wait for the component %1 to be updated").arg(member(item, "Filename")));
    walk = waitForTaskQueueCompletion(uri);
    if (m_cutShort)
        return Halt;
    return walk == RC_Failure ? Stop : Counters;
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::handlePending(HSharedPtr item, const QString& uri,
                                                                          bool agent, RetCode& walk)
{
    const RetCode window = withinSchedule(item);
    if (agent) {
        if (window == ScheduleDue)
            return takeOver(item, uri, walk);
        m_cumulativeReboot = false;
        if (window == ScheduleExpired) {
            mp_payload.reset(new CHIntent());
            setPayload("Expired", "!KAV!", nullptr);
            print(QStringLiteral("Component schedule expired for component %1, skip polling")
                      .arg(member(item, "Filename")),
                  MSG_ERROR, 7);
            KAV_LOG_ERROR(QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Expired")));
            const RetCode rc = writePayload(uri);
            if (rc != RC_NoError) {
                KAV_LOG_ERROR(QStringLiteral("Updating task queue item failed with return code %1").arg(static_cast<int>(rc)));
                // Met expired again by the next run, which writes it then.
                return outcomeNotTaken(uri, rc, false);
            }
        } else {
            KAV_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent but component schedule is not "
                                        "reached, skip polling")
                             .arg(QStringLiteral("Pending")));
        }
        return Stop;
    }
    if (window == ScheduleExpired)
        return Counters;
    if (window == ScheduleNotDue) {
        m_cumulativeReboot = false;
        return Stop;
    }
    if (getCommandEnumFromString(member(item, "command")) == ResetServer) {
        recordLastBootTime();
        m_cumulativeReboot = false;
        print(QStringLiteral("There is a Reboot action to be performed but not owned by KAV"));
        print(QStringLiteral("KAV is not performing the reboot, user needs to wait till the system is rebooted"));
        return Stop;
    }
    if (updatableByUefiOnly(item)) {
        print(QStringLiteral("Updating the component %1 requires reboot").arg(member(item, "Filename")));
        m_cumulativeReboot = true;
        m_firmwareStop = true;
        return Stop;
    }
    return waitFor(item, uri, walk);
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::takeOver(HSharedPtr item, const QString& uri,
                                                                     RetCode& walk)
{
    setCurrentItem(item, uri);
    if (!m_takenOver) {
        const RetCode via = isAutoMode() ? RC_DeployedInAutoKeloQueuedMode : RC_DeployedInOnDemandKeloQueuedMode;
        mp_risInterface->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                                   convertRetCodeToMessageID(via));
        if (requestorIsOsAdministrator())
            mp_risInterface->setString(kSettings, QStringLiteral("MessageID"),
                                       convertRetCodeToMessageID(RC_KeloQueuedUpdateInProgress));
    }
    mp_payload.reset(new CHIntent());
    KAV_LOG_INFO(QStringLiteral("Component state set to %2").arg(QStringLiteral("InProgress")));
    setPayload("InProgress", "!KAV!", nullptr);
    KAV_LOG_INFO(QStringLiteral("Querying %1").arg(uri));
    KAV_LOG_INFO(QStringLiteral("Content : %1").arg(mp_payload->toJsonFromHIntent()));
    RetCode rc = writePayload(uri);
    if (rc != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Updating task queue item failed with return code %1").arg(static_cast<int>(rc)));
        return notTakenOver(uri, rc);
    }
    // Whatever the host kept of an earlier run of this item is past.
    CQueuedInstallRecord::dropFor(uri, m_itemCommand, m_itemFileName);
    carryOut(item, walk);
    // Cut short by a stop: the item stays as the take-over wrote it.
    if (m_cutShort)
        return Halt;
    bool kept = false;
    rc = writeOutcome(uri, &kept);
    if (rc != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Updating task queue item failed with return code %1").arg(static_cast<int>(rc)));
        KAV_LOG_INFO(QStringLiteral("Task URI : %1").arg(uri));
        KAV_LOG_INFO(QStringLiteral("Pay Load : %1").arg(mp_payload->toJsonFromHIntent()));
        // The item stays InProgress on the controller either way; only an
        // outcome it lacks holds the walk.
        return payloadFinal() ? outcomeNotTaken(uri, rc, kept) : Stop;
    }
    if (walk == ItemFailed) {
        KAV_LOG_ERROR(QStringLiteral("Component state is Exception, further processing of the Kelo queue is skipped"));
        m_cumulativeFailure = true;
        return Stop;
    }
    m_takenOver = true;
    if (m_resetTried) {
        // The items after a reset run after the reboot, not inside its delay.
        KAV_LOG_INFO(QStringLiteral("The server reset is requested, further processing of the Kelo queue waits for "
                                    "the reboot"));
        return Stop;
    }
    return Counters;
}

void CKELOQueuedUpdateExecutor::carryOut(HSharedPtr item, RetCode& walk)
{
    const QString word = member(item, "command");
    const command cmd = getCommandEnumFromString(word);
    KAV_LOG_INFO(QStringLiteral("Executing command %1").arg(word));
    switch (cmd) {
    case ApplyUpdate:
        walk = applyUpdateQueueItem(item);
        break;
    case ResetServer:
        if (m_cumulativeFailure) {
            print(QStringLiteral("Skipping Reset server request as there are component failures"), MSG_ERROR, 7);
            setPayload("Canceled", "!KAV!", KavConst::UpdateCancelled);
            walk = ItemFailed;
        } else {
            resetServer();
        }
        break;
    case Wait:
        walk = carryOutWait(item);
        break;
    default:
        setPayload("Exception", "!KAV!", KavConst::UpdateNotApplicable);
        print(QStringLiteral("Command is %1 : command execution is not implemented").arg(word), MSG_ERROR, 7);
        walk = ItemFailed;
        break;
    }
}

RetCode CKELOQueuedUpdateExecutor::carryOutWait(HSharedPtr item)
{
    // The duration comes from the controller: a count of seconds, as a
    // number or as decimal text. Without one the item cannot be done.
    bool ok = false;
    qlonglong seconds = -1;
    const int kind = item->type(QStringLiteral("waittimeseconds"));
    if (kind == QVariant::LongLong) {
        seconds = item->gll(QStringLiteral("waittimeseconds"), ok);
    } else if (kind == QVariant::String) {
        seconds = item->gs(QStringLiteral("waittimeseconds"), ok).trimmed().toLongLong(&ok);
        if (!ok)
            seconds = -1;
    }
    if (seconds < 0) {
        print(QStringLiteral("The wait request has no valid duration in seconds"), MSG_ERROR, 7);
        setPayload("Exception", "!KAV!", KavConst::UpdateBadParameter);
        return ItemFailed;
    }
    print(QStringLiteral("Processing wait request, waiting for %1 number of seconds").arg(seconds), MSG_INFO, 7);
    // At most a day.
    if (!pause(qMin<qlonglong>(seconds, 86400) * 1000))
        return RC_Failure;
    setPayload("Complete", "!KAV!", KavConst::UpdateSuccessOnly);
    return RC_NoError;
}

CKELOQueuedUpdateExecutor::Next CKELOQueuedUpdateExecutor::handleInProgress(HSharedPtr item, const QString& uri,
                                                                             bool agent, RetCode& walk)
{
    if (!agent)
        return waitFor(item, uri, walk);
    const QString word = member(item, "command");
    KAV_LOG_INFO(QStringLiteral("Command is %1").arg(word));
    setCurrentItem(item, uri);
    // Taken over by this agent in an earlier run that did not finish it.
    const bool ours = member(item, "resultlog").trimmed().startsWith(QLatin1String("!KAV!"), Qt::CaseInsensitive);
    Next next = Counters;
    switch (getCommandEnumFromString(word)) {
    case ApplyUpdate:
        if (isSelfUpdateSet(item)) {
            KAV_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent, self update mode").arg(QStringLiteral("InProgress")));
            walk = completeSelfUpdate(item);
        } else {
            KAV_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent, needs recovery").arg(QStringLiteral("InProgress")));
            walk = ours ? resumeInstall(item, walk) : recoverComponentState(item);
        }
        break;
    case ResetServer:
        if (requiredRebootDetected()) {
            mp_payload.reset(new CHIntent());
            setPayload("Complete", "!KAV!", KavConst::UpdateSuccessOnly);
            break;
        }
        // The items after the reset wait for the reboot. A reset of ours that
        // the host was never asked for (it was refused) is asked for now.
        if (ours && !resetAwaitingBoot()) {
            print(QStringLiteral("The server reset of the task queue is not performed yet, processing it again"));
            resetServer();
        }
        KAV_LOG_INFO(QStringLiteral("The server reset is not performed yet, further processing of the Kelo queue "
                                    "waits for the reboot"));
        next = Stop;
        break;
    case Wait:
        if (ours) {
            if (takeKeptOutcome(walk))
                break;
            // Only this agent finishes its own wait: the run that slept in it
            // ended. Its start is not recorded, so the whole wait is kept.
            print(QStringLiteral("The wait request was interrupted, it is carried out again"));
            walk = carryOutWait(item);
            break;
        }
        print(QStringLiteral("Wait for the Wait task to be completed"));
        walk = waitForTaskQueueCompletion(uri);
        break;
    default:
        setPayload("Exception", "!KAV!", KavConst::UpdateNotApplicable);
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("Command is %1 : command execution is not implemented").arg(word), 7);
        walk = ItemFailed;
        break;
    }
    if (m_cutShort)
        return Halt;
    // An item whose outcome is not known yet is left as it is.
    if (!mp_payload->getMemberList().isEmpty()) {
        bool kept = false;
        const RetCode rc = writeOutcome(uri, &kept);
        if (rc != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("Updating task queue item failed with return code %1").arg(static_cast<int>(rc)));
            if (payloadFinal())
                return outcomeNotTaken(uri, rc, kept);
        } else if (!m_writtenNote.isEmpty()) {
            print(m_writtenNote);
        }
    }
    // A failure found here is a failure of the walk like any other.
    if (payloadFailed()) {
        KAV_LOG_ERROR(QStringLiteral("Component state is Exception, further processing of the Kelo queue is skipped"));
        m_cumulativeFailure = true;
        m_cumulativeReboot = false;
        return Stop;
    }
    return next;
}

void CKELOQueuedUpdateExecutor::finishWalk()
{
    mp_risInterface->syncFromRIS(true, true, true, true);
    mp_risInterface->syncOStoNorvTools(true);
    if (m_firmwareStop) {
        if (m_rebootAllowed)
            print(QStringLiteral("There is a Component exists in the Kelo Repository which will be deployed by UEFI "
                                 "after a reboot."));
        m_cumulativeFailure = false;
        m_cumulativeReboot = true;
        m_finalResult = RC_KeloQueuedUpdateRebootRequired;
    } else if (m_cumulativeFailure) {
        m_cumulativeReboot = false;
        m_finalResult = RC_KeloQueuedUpdateCompleted;
    } else if (m_cumulativeReboot) {
        m_finalResult = RC_KeloQueuedUpdateRebootRequired;
    } else {
        const bool administrator = requestorIsOsAdministrator();
        const HSharedPtr options = mp_risInterface->getHIntent(kSettings, QStringLiteral("RebootOptions"));
        if (administrator && member(options, "Action") == QLatin1String("Always")) {
            // An earlier walk over the same finished queue asked for this
            // reset; the boot since then closes the walk.
            const bool closing = !m_takenOver && !m_resetTried
                && mp_risInterface->getString(kSettings, QStringLiteral("MessageID"))
                           .compare(convertRetCodeToMessageID(RC_KeloQueuedUpdateRebootRequired), Qt::CaseInsensitive)
                    == 0
                && requiredRebootDetected();
            if (closing) {
                KAV_LOG_INFO(QStringLiteral("The server is rebooted after the Kelo queued update, the update is "
                                            "completed"));
                mp_risInterface->resetRebootOptions();
                m_finalResult = RC_KeloQueuedUpdateCompleted;
            } else {
                m_cumulativeReboot = true;
                m_finalResult = RC_KeloQueuedUpdateRebootRequired;
            }
        } else {
            m_finalResult = RC_KeloQueuedUpdateCompleted;
        }
    }
    if (!m_cumulativeFailure && m_cumulativeReboot) {
        // One reset per walk, and none while an earlier one is still to come.
        if (m_resetTried) {
            m_finalResult = RC_KeloQueuedUpdateRebootRequired;
        } else if (resetAwaitingBoot()) {
            print(QStringLiteral("The server reset is already requested, KAV waits for the server to reboot"));
            m_finalResult = RC_KeloQueuedUpdateRebootRequired;
        } else {
            resetServer();
            if (m_cutShort)
                return;
        }
    }
    mp_risInterface->setString(kSettings, QStringLiteral("MessageID"), convertRetCodeToMessageID(m_finalResult));
}

QString CKELOQueuedUpdateExecutor::loggable(const HSharedPtr& record)
{
    if (!record)
        return QString();
    const QString name = QStringLiteral("configuration");
    const auto mask = [&name](CHIntent& r) {
        bool ok = false;
        if (r.hasMember(name))
            r.amm(name, QStringLiteral("<%1 characters>").arg(r.gs(name, ok).size()));
    };
    CHIntent copy(*record);
    mask(copy);
    bool ok = false;
    const HSharedPtr component = copy.gh(QStringLiteral("component"), ok);
    if (component && component->hasMember(name)) {
        HSharedPtr masked(new CHIntent(*component));
        mask(*masked);
        copy.amm(QStringLiteral("component"), masked, true);
    }
    return copy.toJsonFromHIntent();
}
