// The records view and the infrastructure manager: the manager's request
// copied into the Settings record, the agent's state pushed back into the
// manager's "InstallState", who is in charge of the agent, and the task lists
// of both sides.
#include "risinterface.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolssettingsns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "recordcheck.h"
#include "risadapter.h"
#include "tasksettingsns.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);
const QString kInstallState = QStringLiteral("InstallState");
const QString kState = QStringLiteral("State");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kMessageId = QStringLiteral("MessageID");
const QString kAdditional = QStringLiteral("AdditionalMessageIDs");
const QString kVia = QStringLiteral("InstallOrStageOccurredViaMode");
const QString kRequestor = QStringLiteral("OperationRequestor");
const QString kTaskList = QStringLiteral("TaskSettings");
const QString kManager = QStringLiteral("NorvCyndra");
const QString kAdministrator = QStringLiteral("OS Administrator");
const char* const kSkipped = "State in QX name space is pending/uninitialized; skipping update to QX\n";

bool same(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

HSharedPtr child(const CHIntent& record, const QString& member)
{
    bool ok = false;
    const HSharedPtr found = record.gh(member, ok);
    return ok ? found : HSharedPtr();
}

QString text(const CHIntent& record, const QString& member, bool* present = nullptr)
{
    bool ok = false;
    const QString value = record.gs(member, ok);
    if (present)
        *present = ok;
    return ok ? value : QString();
}

HIntentList deepCopies(const HIntentList& list)
{
    HIntentList copies;
    for (const HSharedPtr& entry : list)
        if (entry)
            copies.append(HSharedPtr(new CHIntent(*entry)));
    return copies;
}

HIntentList listOf(const CHIntent& record, const QString& member)
{
    bool ok = false;
    return deepCopies(record.ghl(member, ok));
}

// Flushes the audit channels to the controller's logging service when it
// goes out of scope.
struct AuditFlush
{
    ~AuditFlush()
    {
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postLogsToZEB();
    }
};

const QString kFwSettingsUri = QLatin1String(KavConst::OS_FWSETTINGS_URI);

} // namespace

// --- inbound request ---

RetCode CRISInterface::syncOStoNorvTools(bool queuedMode)
{
    const AuditFlush flush;
    if (!m_serverSettingsRead)
        return RC_Failure;
    COperatingSystemSettingsNS serverSettings;
    static_cast<CHIntent&>(serverSettings) = selectNSObject(kServerSettings);
    const HSharedPtr installState = child(serverSettings, kInstallState);
    if (!installState) {
        KAV_LOG_WARN(QStringLiteral("Could not get Install state from QX namespace"));
        return RC_Failure;
    }
    const QString state = text(*installState, kState);
    const QString requestStatus = getString(kSettings, kRequestStatus);

    if (!same(state, "Uninitialized"))
        takeManagerRequest(queuedMode, serverSettings, *installState, state, requestStatus);

    HSharedPtr schedule(new CHIntent());
    setScheduleInfo(state, serverSettings, schedule);
    return setHIntent(kSettings, QStringLiteral("Schedule"), schedule);
}

void CRISInterface::takeManagerRequest(bool queuedMode, COperatingSystemSettingsNS& serverSettings,
                                       const CHIntent& installState, const QString& state,
                                       const QString& requestStatus)
{
    bool typePresent = false;
    const QString installType = text(serverSettings, QStringLiteral("InstallType"), &typePresent);
    const bool offlineRequest = same(installType, "FirmwareOnlyOffline");
    const bool offlineOnOnline = offlineRequest && !m_offlineFeatures;
    if (offlineOnOnline)
        KAV_LOG_ERROR(QStringLiteral("Not syncing the values from QX, as Environment is Online but the request is "
                                     "Offline"));

    bool copyQueuedFlag = true;
    if (queuedMode) {
        if (requestStatus.compare(state, Qt::CaseInsensitive) == 0) {
            KAV_LOG_INFO(QStringLiteral("Not syncing the values from QX, as the State in KAV Settings and QX namespace "
                                        "are same."));
            return;
        }
        if (offlineOnOnline)
            return;
    } else {
        if (offlineOnOnline)
            return;
        if (!m_adapter.isRyn10OrHigher()) {
            if (!typePresent)
                return;
            copyQueuedFlag = false;
        }
    }
    if (copyQueuedFlag) {
        const QString flag = QStringLiteral("EnableKeloQueuedUpdates");
        if (serverSettings.type(flag) != QVariant::Bool)
            return;
        bool ok = false;
        setBool(kSettings, flag, serverSettings.gb(flag, ok));
    }

    const bool take = same(state, "Pending") || (queuedMode && !same(state, "Idle"));
    if (!take)
        return;

    auto failed = [](RetCode rc, const char* message) {
        if (rc != RC_NoError)
            KAV_LOG_ERROR(QString::fromLatin1(message).arg(static_cast<int>(rc)));
    };

    // A word the Settings check refuses would make every later read of the
    // Settings record fail: such a word is not taken.
    if (CNorvToolsSettingsNS::isRequestStatusWord(state)) {
        const RetCode statusRc = setString(kSettings, kRequestStatus, state);
        if (statusRc == RC_NoError)
            KAV_LOG_AT(CLogger::INFO,
                       QStringLiteral("Successfully set the requestStatus in KAV settings to %1").arg(state), 7);
        failed(statusRc, "Setting requestStatus in KAV settings failed and retCode = %1");
    } else {
        KAV_LOG_WARN(QStringLiteral("The state %1 of the server settings is not a request state of KAV; RequestStatus "
                                    "stays %2")
                         .arg(state, requestStatus));
    }
    failed(setBool(kSettings, QStringLiteral("IgnoreWarnings"), true),
           "Setting ignoreWarnings in KAV settings failed and retCode = %1");

    if (!queuedMode) {
        QString baseline = text(serverSettings, QStringLiteral("BaselineUri"));
        if (baseline.isEmpty() || same(baseline, "null"))
            baseline = QStringLiteral("None");
        failed(setString(kSettings, QStringLiteral("UriBaseline"), baseline),
               "Setting UriBaseline in norvkav settings failed and retCode = %1");
        failed(setString(kSettings, QStringLiteral("UriBaselineVersion"), QString()),
               "Resetting UriBaselineVersion in KAV settings failed and retCode = %1");
        failed(setString(kSettings, kMessageId, QString()),
               "Resetting MessageID in KAV settings failed and retCode = %1");
        setHIntentList(kSettings, kAdditional, listOf(installState, kAdditional));
        setString(kSettings, kVia, QString());
    } else {
        failed(setString(kSettings, QStringLiteral("UriBaseline"), QStringLiteral("None")),
               "Clearing UriBaseline in KAV settings failed and retCode = %1");
        failed(setString(kSettings, QStringLiteral("UriBaselineVersion"), QString()),
               "Clearing UriBaselineVersion in KAV settings failed and retCode = %1");
        failed(setString(kSettings, kMessageId, text(installState, kMessageId)),
               "Syncing MessageID to KAV settings failed and retCode = %1");
        failed(setHIntentList(kSettings, kAdditional, listOf(serverSettings, kAdditional)),
               "Syncing Additional MessageIDs to KAV settings failed and retCode = %1");
    }

    HSharedPtr options(new CHIntent());
    setInstallForceType(serverSettings, options);
    failed(setHIntent(kSettings, QStringLiteral("InstallationOptions"), options),
           "Setting InstallationOptions in KAV settings failed and retCode = %1");

    if (m_offlineFeatures) {
        const QString wait = QStringLiteral("WaitTimeInSeconds");
        bool read = false;
        const int seconds = serverSettings.gi(wait, read);
        if (setInteger(kSettings, wait, read ? seconds : 0) != RC_NoError && read)
            KAV_LOG_ERROR(QStringLiteral("Failed to set WAITTIMEINSECONDS in KAV settings"));
    }

    const RetCode modeRc =
        setString(kSettings, QStringLiteral("OperationMode"), offlineRequest ? QStringLiteral("Offline")
                                                                             : QStringLiteral("Online"));
    failed(modeRc, offlineRequest ? "Setting OperationMode to offline in KAV settings failed and retCode = %1"
                                  : "Setting OperationMode to online in KAV settings failed and retCode = %1");
    KAV_LOG_AT(CLogger::INFO,
               offlineRequest ? QStringLiteral("Kelo Interface : Set the Operation mode to Offline")
                              : QStringLiteral("Kelo Interface : Set the Operation mode to Online"),
               7);
}

RetCode CRISInterface::setInstallForceType(COperatingSystemSettingsNS& serverSettings, HSharedPtr& options)
{
    if (!options)
        options = HSharedPtr(new CHIntent());
    const QString type = text(serverSettings, QStringLiteral("InstallType"));
    bool ok = false;
    const bool force = serverSettings.gb(QStringLiteral("ForceInstall"), ok) && ok;
    const bool firmwareOnly = same(type, "FirmwareOnly") || same(type, "FirmwareOnlyOffline");
    const bool all = same(type, "FirmwareAndOSDrivers");
    const bool rewrite = force && (firmwareOnly || all);
    options->amm(QStringLiteral("Rewrite"), rewrite);
    options->amm(QStringLiteral("Downgrade"), rewrite);
    options->amm(QStringLiteral("FirmwareOnly"), firmwareOnly || (force && all));
    options->amm(QStringLiteral("SoftwareOnly"), force && all);
    return RC_NoError;
}

// --- outbound state ---

RetCode CRISInterface::syncNorvToolstoOS(bool messageIdsOnly, bool wholeRecord)
{
    initialize(kSettings);
    const QString requestStatus = text(selectNSObject(kSettings), kRequestStatus);
    initialize(kOwn);
    bool present = false;
    const QString requestor = text(selectNSObject(kOwn), kRequestor, &present);
    if (!present || !same(requestor, "NorvCyndra")) {
        KAV_LOG_INFO(QStringLiteral("Operation requestor is not QX; skipping update to QX namespace"));
        return RC_NoError;
    }

    COperatingSystemSettingsNS fresh;
    if (m_adapter.getOperatingSystemSettingsNS(fresh) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return RC_Failure;
    }
    COperatingSystemSettingsNS cachedSettings;
    static_cast<CHIntent&>(cachedSettings) = selectNSObject(kServerSettings);
    if (compareOSSettingsNSState(fresh, cachedSettings) == 0) {
        KAV_LOG_INFO(QStringLiteral("No state mismatch in QX"));
        if (messageIdsOnly)
            syncMessageIDtoQX(fresh);
        else
            setQXState(fresh, false, wholeRecord);
        return RC_NoError;
    }

    KAV_LOG_INFO(QStringLiteral("State mismatch in QX detected"));
    QString failure;
    if (same(requestStatus, "Staging") || same(requestStatus, "Staged"))
        failure = QStringLiteral("StageFailed");
    else if (same(requestStatus, "Installing") || same(requestStatus, "InstalledPendingReboot"))
        failure = QStringLiteral("InstallFailed");
    else if (same(requestStatus, "Activating") || same(requestStatus, "Activated"))
        failure = QStringLiteral("ActivateFailed");
    if (!failure.isEmpty()) {
        const RetCode rc = setString(kSettings, kRequestStatus, failure);
        if (rc != RC_NoError)
            return rc;
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("Successfully set the requestStatus in KAV settings to %1").arg(failure),
                   7);
    }
    setQXState(fresh, false, wholeRecord);
    return RC_StateChangedInServerSettings;
}

int CRISInterface::compareOSSettingsNSState(COperatingSystemSettingsNS& a, COperatingSystemSettingsNS& b)
{
    const HSharedPtr stateA = child(a, kInstallState);
    const HSharedPtr stateB = child(b, kInstallState);
    bool present = false;
    const QString wordA = stateA ? text(*stateA, kState, &present) : QString();
    if (!present || !stateB)
        return -1;
    return wordA.compare(text(*stateB, kState), Qt::CaseInsensitive);
}

bool CRISInterface::isOverWriteOSSettingsNSState(COperatingSystemSettingsNS& a, COperatingSystemSettingsNS& b)
{
    const HSharedPtr stateA = child(a, kInstallState);
    bool present = false;
    const QString word = stateA ? text(*stateA, kState, &present) : QString();
    if (!present)
        return false;
    KAV_LOG_INFO(QStringLiteral("stateStr=%1\n").arg(word));
    if (same(word, "Pending")) {
        const HSharedPtr stateB = child(b, kInstallState);
        bool old = false;
        const QString oldWord = stateB ? text(*stateB, kState, &old) : QString();
        KAV_LOG_INFO(QStringLiteral("oldStateStr=%1\n").arg(oldWord));
        return old && same(oldWord, "Pending");
    }
    return !same(word, "Uninitialized");
}

RetCode CRISInterface::setQXState(COperatingSystemSettingsNS& fresh, bool force, bool wholeRecord)
{
    COperatingSystemSettingsNS cachedSettings;
    static_cast<CHIntent&>(cachedSettings) = selectNSObject(kServerSettings);
    if (!force && !isOverWriteOSSettingsNSState(fresh, cachedSettings)) {
        KAV_LOG_INFO(QLatin1String(kSkipped));
        return RC_Failure;
    }
    const HSharedPtr cachedState = child(cachedSettings, kInstallState);
    if (!cachedState)
        KAV_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    const CHIntent settings = selectNSObject(kSettings);
    bool hasMessage = false;
    const QString messageId = text(settings, kMessageId, &hasMessage);
    if (!hasMessage)
        return RC_Failure;

    HSharedPtr record(new CHIntent());
    record->amm(kState, text(settings, kRequestStatus));
    record->amm(kMessageId, messageId);
    if (cachedState && cachedState->hasMember(kAdditional))
        record->amm(kAdditional, listOf(settings, kAdditional), true);
    if (cachedState && cachedState->hasMember(kVia))
        record->amm(kVia, text(settings, kVia));
    record->amm(QStringLiteral("InstalledStateTimestamp"), getKeloCurrentTime());

    if (!wholeRecord)
        return setHIntent(kServerSettings, kInstallState, record);

    HSharedPtr whole;
    const RetCode read = m_adapter.executeRawGetCommand(kFwSettingsUri, whole);
    if (read != RC_NoError || !whole)
        return read != RC_NoError ? read : RC_Failure;
    whole->removeMember(kInstallState);
    whole->amm(kInstallState, record, true);
    return m_adapter.executeRawPutCommand(whole, kFwSettingsUri, false);
}

RetCode CRISInterface::syncMessageIDtoQX(COperatingSystemSettingsNS& fresh)
{
    COperatingSystemSettingsNS cachedSettings;
    static_cast<CHIntent&>(cachedSettings) = selectNSObject(kServerSettings);
    if (!isOverWriteOSSettingsNSState(fresh, cachedSettings)) {
        KAV_LOG_WARN(QLatin1String(kSkipped));
        return RC_Failure;
    }
    if (!child(cachedSettings, kInstallState))
        KAV_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    bool hasMessage = false;
    const QString messageId = text(selectNSObject(kSettings), kMessageId, &hasMessage);
    if (!hasMessage)
        return RC_Failure;
    HSharedPtr record(new CHIntent());
    record->amm(kMessageId, messageId);
    record->amm(QStringLiteral("InstalledStateTimestamp"), getKeloCurrentTime());
    return setHIntent(kServerSettings, kInstallState, record);
}

// --- who is in charge ---

RetCode CRISInterface::setOperationRequestor()
{
    const QString requestor = getString(kOwn, kRequestor);
    const bool manager = same(requestor, "NorvCyndra");
    if (manager && !checkOSSettingsExists())
        return setString(kOwn, kRequestor, kAdministrator);
    const CHIntent serverSettings = selectNSObject(kServerSettings);
    const HSharedPtr installState = child(serverSettings, kInstallState);
    if (!installState) {
        KAV_LOG_INFO(QStringLiteral("Unable to read from norvserversettings"));
        return RC_NoError;
    }
    bool ok = false;
    const bool queued = serverSettings.gb(QStringLiteral("EnableKeloQueuedUpdates"), ok) && ok;
    const QString state = text(*installState, kState);
    KAV_LOG_INFO(QStringLiteral("state is  %1").arg(state));
    if (same(state, "Pending"))
        return setString(kOwn, kRequestor, kManager);
    if (same(state, "Uninitialized")) {
        if (!manager)
            return RC_NoError;
        const RetCode rc = setString(kOwn, kRequestor, kAdministrator);
        clearNonTolvaneMode();
        return rc;
    }
    if (!queued)
        return RC_NoError;
    KAV_LOG_INFO(QStringLiteral("In l_bKeloQueuedUpdatesEnabled condition"));
    return setString(kOwn, kRequestor, kManager);
}

bool CRISInterface::checkOSSettingsExists()
{
    initialize(kServerSettings);
    return m_serverSettingsRead;
}

bool CRISInterface::requestorIsManager() const
{
    bool ok = false;
    const QString requestor = selectNSObject(kOwn).gs(kRequestor, ok);
    return ok && (same(requestor, "NorvCyndra") || same(requestor, "NORVE Cyndra"));
}

// --- task lists ---

RetCode CRISInterface::syncTaskSettingsFromQX()
{
    m_taskSettingsSourceFault.clear();
    const bool read = initialize(kQxTaskSettings) == RC_NoError;
    // A record that could not be read is told by the read's own refusal.
    const QString unread = read ? QString() : m_adapter.recordRefusal();
    CQXTaskSettingsNS manager = m_qxTaskSettings;
    QString reason;
    if (!manager.isValid(&reason)) {
        KAV_LOG_WARN(QStringLiteral("Invalid data found in norvserversetting/tasksettings"));
        if (!read)
            m_taskSettingsSourceFault = unread;
        else if (!reason.isEmpty())
            m_taskSettingsSourceFault = KavRecordCheck::refusal(
                m_adapter.recordUri(QStringLiteral("norvserversettings"), kQxTaskSettings), reason);
        return RC_Failure;
    }
    bool ok = false;
    const HIntentList tasks = manager.ghl(kTaskList, ok);
    if (!ok) {
        KAV_LOG_WARN(QStringLiteral("Unable to read TaskSettings from norvserversetting/tasksettings"));
        return RC_Failure;
    }
    CTaskSettingsNS agent;
    agent.amm(kTaskList, deepCopies(tasks), true);
    return setTaskSettingsNS(agent);
}

RetCode CRISInterface::syncTaskSettingsToQX(int index)
{
    CTaskSettingsNS agent = getTaskSettingsNS();
    if (!agent.isValid()) {
        KAV_LOG_ERROR(QStringLiteral("Invalid data found in norvkav/tasksettings"));
        return RC_Failure;
    }
    bool ok = false;
    const HIntentList tasks = agent.ghl(kTaskList, ok);
    if (!ok || index < 0 || index >= tasks.size()) {
        KAV_LOG_ERROR(QStringLiteral("Nothing to sync"));
        return RC_Failure;
    }
    return setHIntentList(kQxTaskSettings, kTaskList, tasks);
}
