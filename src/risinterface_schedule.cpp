// The records view's schedule state, derived from the manager's request and
// shown in the Settings "Schedule"; the controller's clock; the additional
// message ids of the Settings record.
#include "risinterface.h"

#include <QDateTime>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "operatingsystemsettingsns.h"
#include "risadapter.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kSchedule = QStringLiteral("Schedule");
const QString kAdditional = QStringLiteral("AdditionalMessageIDs");
const QString kInstallState = QStringLiteral("InstallState");

enum ScheduleState {
    Idle = 1,
    Pending = 2,
    CouldNotHonor = 3,
    WaitingForStageAndDeploy = 4,
    WaitingForRetryStageAndDeploy = 5,
    WaitingForDeploy = 6,
    ScheduleDeployInProgress = 7,
    Completed = 8,
};

bool same(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool sameAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (same(text, w))
            return true;
    return false;
}

QString textOf(const CHIntent& record, const QString& member)
{
    bool ok = false;
    const QString value = record.gs(member, ok);
    return ok ? value : QString();
}

HSharedPtr childOf(const CHIntent& record, const QString& member)
{
    bool ok = false;
    const HSharedPtr found = record.gh(member, ok);
    return ok ? found : HSharedPtr();
}

QString registryId(RetCode code)
{
    QString id;
    CGlobal::getRedfishMessageID(code, id);
    return id;
}

QString displayWord(int state)
{
    switch (state) {
    case Pending:
    case WaitingForStageAndDeploy:
    case WaitingForRetryStageAndDeploy:
    case WaitingForDeploy: return QStringLiteral("Waiting");
    case CouldNotHonor: return QStringLiteral("Missed");
    case ScheduleDeployInProgress: return QStringLiteral("In Progress");
    case Completed: return QStringLiteral("Completed");
    default: return QStringLiteral("Idle");
    }
}

// An ISO 8601 date-time (zone designator honoured, local time without one).
QDateTime parsedTime(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

// --- schedule state ---

int CRISInterface::getScheduleState() const
{
    return m_scheduleState;
}

bool CRISInterface::isScheduleRequest() const
{
    return m_scheduleState == Pending || (m_scheduleState >= WaitingForStageAndDeploy
                                          && m_scheduleState <= ScheduleDeployInProgress);
}

QString CRISInterface::getScheduleStateString(int state)
{
    switch (state) {
    case Pending: return QStringLiteral("Pending");
    case CouldNotHonor: return QStringLiteral("CouldNotHonor");
    case WaitingForStageAndDeploy: return QStringLiteral("WaitingForStageAndDeploy");
    case WaitingForRetryStageAndDeploy: return QStringLiteral("WaitingForRetryStageAndDeploy");
    case WaitingForDeploy: return QStringLiteral("WaitingForDeploy");
    case ScheduleDeployInProgress: return QStringLiteral("ScheduleDeployInProgress");
    case Completed: return QStringLiteral("Completed");
    default: return QStringLiteral("Idle");
    }
}

QString CRISInterface::getScheduleStatus() const
{
    return displayWord(m_scheduleState);
}

QString CRISInterface::getScheduleOption() const
{
    const HSharedPtr schedule = childOf(selectNSObject(kSettings), kSchedule);
    const QString option = schedule ? textOf(*schedule, QStringLiteral("ScheduleOptions")) : QString();
    return option.isEmpty() ? QStringLiteral("StageImmediatelyAndRetryAtDeployTime") : option;
}

QString CRISInterface::getScheduleTime() const
{
    const HSharedPtr schedule = childOf(selectNSObject(kSettings), kSchedule);
    return schedule ? textOf(*schedule, QStringLiteral("DateTime")) : QString();
}

void CRISInterface::setScheduleState(int state)
{
    KAV_LOG_INFO(QStringLiteral("Setting Schedule state = %1.").arg(getScheduleStateString(state)));
    m_scheduleState = state;
    const QString display = displayWord(state);
    const HSharedPtr schedule = getHIntent(kSettings, kSchedule);
    if (!schedule) {
        KAV_LOG_INFO(QStringLiteral("Schedule is null in KAV settings unable to set status = %1.").arg(display));
        return;
    }
    schedule->amm(QStringLiteral("ScheduleStatus"), display);
    const RetCode rc = setHIntent(kSettings, kSchedule, schedule);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(display).arg(static_cast<int>(rc)),
               7);
}

void CRISInterface::setScheduleInfo(const QString& managerState, COperatingSystemSettingsNS& serverSettings,
                                    HSharedPtr& record)
{
    if (!record)
        record = HSharedPtr(new CHIntent());
    QStringList ids;
    QString via;
    if (const HSharedPtr installState = childOf(serverSettings, kInstallState)) {
        bool ok = false;
        ids = getAddMsgIDStrList(installState->ghl(kAdditional, ok));
        via = textOf(*installState, QStringLiteral("InstallOrStageOccurredViaMode"));
    }

    QString dateTime;
    QString option;
    const HSharedPtr installSchedule = childOf(serverSettings, QStringLiteral("InstallSchedule"));
    if (!installSchedule || !installSchedule->hasMember(QStringLiteral("DateTime"))) {
        m_scheduleState = Idle;
        KAV_LOG_INFO(QStringLiteral("Schedule State reset to  Idle"));
    } else {
        dateTime = textOf(*installSchedule, QStringLiteral("DateTime"));
        option = textOf(*installSchedule, QStringLiteral("ScheduleOptions"));
        KAV_LOG_INFO(QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                         .arg(dateTime, option));
        const int next = derivedScheduleState(managerState, via, option, dateTime, ids);
        if (next != 0)
            setScheduleState(next);
    }

    record->amm(QStringLiteral("DateTime"), dateTime);
    record->amm(QStringLiteral("ScheduleOptions"), option);
    record->amm(QStringLiteral("ScheduleType"), QString());
    record->amm(QStringLiteral("Recurrence"), 1);
    record->amm(QStringLiteral("ScheduledDelayedDateTime"), QString());
    record->amm(QStringLiteral("ScheduleStatus"), displayWord(m_scheduleState));
}

int CRISInterface::derivedScheduleState(const QString& managerState, const QString& via, const QString& option,
                                        const QString& dateTime, const QStringList& ids)
{
    const bool alongWithDeploy = same(option, "StageAlongWithDeploy");
    const bool missed = ids.contains(registryId(RC_ScheduleMissed), Qt::CaseInsensitive);
    const bool retry = ids.contains(registryId(RC_RetryStageAtScheduleTime), Qt::CaseInsensitive);
    const bool stagedInAuto = via.compare(convertRetCodeToMessageID(RC_StagedInAutoMode), Qt::CaseInsensitive) == 0;
    const bool deployedInAuto =
        via.compare(convertRetCodeToMessageID(RC_DeployedInAutoMode), Qt::CaseInsensitive) == 0;
    const int unchanged = 0;

    if (same(managerState, "Pending"))
        return alongWithDeploy ? WaitingForStageAndDeploy : Pending;
    if (sameAny(managerState, {"Staging", "Staged"})) {
        if (stagedInAuto) {
            const bool passed = scheduledTimePassed(dateTime);
            if (alongWithDeploy || (same(option, "StageImmediatelyAndRetryAtDeployTime") && passed))
                return ScheduleDeployInProgress;
            return WaitingForDeploy;
        }
        return alongWithDeploy ? WaitingForStageAndDeploy : WaitingForDeploy;
    }
    if (same(managerState, "StageFailed")) {
        if (!stagedInAuto)
            return unchanged;
        return same(option, "StageImmediately") ? CouldNotHonor : Completed;
    }
    if (same(managerState, "Scheduled")) {
        if (missed)
            return CouldNotHonor;
        return retry ? WaitingForRetryStageAndDeploy : WaitingForDeploy;
    }
    if (same(managerState, "Installing"))
        return deployedInAuto || getBool(kOwn, QStringLiteral("IsSelfUpdate")) ? ScheduleDeployInProgress : unchanged;
    if (sameAny(managerState, {"InstallFailed", "InstalledPendingReboot", "Activating", "Activated", "ActivateFailed"})) {
        if (deployedInAuto || getBool(kOwn, QStringLiteral("IsSelfUpdate")))
            return Completed;
        if (missed)
            return CouldNotHonor;
        if (retry)
            return WaitingForRetryStageAndDeploy;
        return alongWithDeploy ? WaitingForStageAndDeploy : WaitingForDeploy;
    }
    if (same(managerState, "ScheduleFailed"))
        return CouldNotHonor;
    return Idle;
}

bool CRISInterface::scheduledTimePassed(const QString& dateTime)
{
    const QDateTime scheduled = parsedTime(dateTime);
    const QDateTime now = parsedTime(getKeloCurrentTime());
    if (!scheduled.isValid() || !now.isValid())
        return false;
    // Whole minutes, truncated toward zero: due only from 60 s past on.
    const qint64 seconds = now.secsTo(scheduled);
    const auto minutes = static_cast<qint32>(seconds / 60);
    return minutes < 0;
}

// --- controller time ---

QString CRISInterface::getKeloCurrentTime()
{
    const int attempts = 3;
    const int waitSeconds = 10;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const QString now = m_adapter.getKeloTime();
        if (!now.isEmpty()) {
            KAV_LOG_INFO(QStringLiteral("Successfully retrieved the Kelo DateTime, Current Kelo DateTime = %1.").arg(now));
            return now;
        }
        if (attempt == attempts)
            break;
        KAV_LOG_INFO(QStringLiteral("Try # %1 was unsuccessful to get the current Kelo DateTime, will retry after %2 "
                                    "seconds again.")
                         .arg(attempt)
                         .arg(waitSeconds));
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(waitSeconds * 1000)));
    }
    KAV_LOG_ERROR(QStringLiteral("Try # %1 was unsuccessful to get the current Kelo DateTime, unable get the current "
                                 "Kelo DateTime after 3 attempts.")
                      .arg(attempts));
    return QString();
}

// --- additional message ids ---

RetCode CRISInterface::SetAdditionalMessageID(const QString& messageId, const QString& argumentText, bool split)
{
    HSharedPtr entry(new CHIntent());
    entry->amm(QStringLiteral("MessageID"), messageId);
    if (!argumentText.isEmpty()) {
        const QStringList args =
            split ? argumentText.split(QLatin1Char(','), Qt::KeepEmptyParts) : QStringList {argumentText};
        entry->amm(QStringLiteral("MessageArgs"), args);
    }
    HIntentList list {entry};
    while (list.size() < 10) {
        HSharedPtr blank(new CHIntent());
        blank->amm(QStringLiteral("MessageID"), QString());
        list.append(blank);
    }
    clearAdditionalMessageIDNS(false);
    KAV_LOG_INFO(QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    const RetCode rc = setHIntentList(kSettings, kAdditional, list);
    if (rc != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to set additional message\n"));
        return rc;
    }
    const RetCode sync = syncNorvToolstoOS(false, true);
    if (sync != RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Failed to sync data from KAV namespace to QX namespace\n"));
    return sync;
}

RetCode CRISInterface::clearAdditionalMessageIDNS(bool alsoServerSettings)
{
    // Only what was just read is written back: a cached copy PUT after a
    // failed read could overwrite newer values on the controller.
    CNorvToolsSettingsNS settings;
    const RetCode read = m_adapter.getNorvToolsSettingsNS(settings);
    if (read != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read the Settings record; additional message ids not cleared"));
        return read;
    }
    settings.removeMember(kAdditional);
    const RetCode result = setNorvToolsSettingsNS(settings);
    if (!alsoServerSettings || !requestorIsManager())
        return result;

    const QString uri = QLatin1String(KavConst::OS_FWSETTINGS_URI);
    HSharedPtr serverSettings;
    const RetCode got = m_adapter.executeRawGetCommand(uri, serverSettings);
    const HSharedPtr installState =
        got == RC_NoError && serverSettings ? childOf(*serverSettings, kInstallState) : HSharedPtr();
    if (!installState) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read InstallState of the server settings; additional message ids "
                                     "not cleared there"));
        return got != RC_NoError ? got : RC_Failure;
    }
    installState->removeMember(kAdditional);
    serverSettings->removeMember(kInstallState);
    serverSettings->amm(kInstallState, installState, true);
    return m_adapter.executeRawPutCommand(serverSettings, uri, false);
}

QStringList CRISInterface::getAddMsgIDStrList(const HIntentList& entries)
{
    QStringList ids;
    for (const HSharedPtr& entry : entries) {
        const QString id = entry ? textOf(*entry, QStringLiteral("MessageID")) : QString();
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}
