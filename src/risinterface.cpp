// The records view: the cache of the agent's records with its typed access,
// the full re-read, the update mode and the check of the manager's server
// settings.
#include "risinterface.h"

#include <QDateTime>

#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risadapter.h"
#include "sysroot.h"

namespace {

const RetCode kNoContent = static_cast<RetCode>(19);
// The update mode while the task queue cannot be read.
const int kQueueUnreadable = 1;

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kInventory = QLatin1String(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);
const QString kTaskQueue = QLatin1String(KavConst::KELO_TASK_QUEUE);
const QString kAdditional = QStringLiteral("AdditionalMessageIDs");

// The cached value as the object store's typed getter reads it (its
// missing-value default when absent); an integer whole, compared on its low
// 32 bits.
QString currentValue(const CHIntent& record, const QString& member, const QString*)
{
    bool ok = false;
    return record.gs(member, ok);
}
qlonglong currentValue(const CHIntent& record, const QString& member, const int*)
{
    bool ok = false;
    return record.gll(member, ok);
}
bool currentValue(const CHIntent& record, const QString& member, const bool*)
{
    bool ok = false;
    return record.gb(member, ok);
}

bool sameValue(const QString& a, const QString& b) { return a == b; }
bool sameValue(qlonglong a, int b) { return static_cast<quint32>(a) == static_cast<quint32>(b); }
bool sameValue(bool a, bool b) { return a == b; }

int kindOfValue(const QString*) { return CRISAdapter::MT_String; }
int kindOfValue(const int*) { return CRISAdapter::MT_Integer; }
int kindOfValue(const bool*) { return CRISAdapter::MT_Bool; }

bool isWord(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// A record as an object of its record class.
template <typename Record>
Record typed(const CHIntent& record)
{
    Record out;
    static_cast<CHIntent&>(out) = record;
    return out;
}

} // namespace

CRISInterface::CRISInterface(CRISAdapter& adapter, bool offlineFeatures)
    : m_offlineFeatures(offlineFeatures)
    , m_adapter(adapter)
{
}

CRISInterface::~CRISInterface() = default;

const CHIntent* CRISInterface::cached(const QString& ns) const
{
    if (ns == kOwn)
        return &m_own;
    if (ns == kSettings)
        return &m_settings;
    if (ns == kInventory)
        return &m_inventory;
    if (ns == kServerSettings)
        return &m_serverSettings;
    if (ns == kTaskSettings)
        return &m_taskSettings;
    if (ns == kQxTaskSettings)
        return &m_qxTaskSettings;
    if (ns == kTaskQueue)
        return &m_taskQueue;
    return nullptr;
}

CHIntent* CRISInterface::cached(const QString& ns)
{
    return const_cast<CHIntent*>(static_cast<const CRISInterface*>(this)->cached(ns));
}

CHIntent* CRISInterface::writable(const QString& ns)
{
    return ns == kTaskQueue ? nullptr : cached(ns);
}

void CRISInterface::throwDiagnosis(const QString& ns) const
{
    KAV_LOG_ERROR(QStringLiteral("Failed to read %1 from Kelo").arg(ns));
    // Nothing was asked: the channel's own condition is the cause.
    if (m_adapter.channelFault())
        throw CChannelFaultError(m_adapter.channelFault());
    // A record the controller answered for (one its check refused, one it
    // does not hold or holds no content of) is no fault of the channel or
    // the login: the user is told which record and what was wrong.
    QString refusal = m_adapter.recordRefusal();
    if (!refusal.isEmpty()) {
        // The agent's task list is the manager's copied over: what the
        // manager's record lacked is the cause to mend.
        if (ns == kTaskSettings && !m_taskSettingsSourceFault.isEmpty())
            refusal += QLatin1Char(' ') + m_taskSettingsSourceFault;
        KAV_LOG_ERROR(refusal);
        throw std::runtime_error(refusal.toStdString());
    }
    m_adapter.KeloversionAndUDCcheckMessaging();
}

RetCode CRISInterface::initialize(const QString& ns)
{
    RetCode rc = RC_NoError;
    if (ns == kOwn && !m_ownLoaded) {
        CNorvToolsNS own;
        rc = m_adapter.getNorvToolsNS(own);
        if (rc == kNoContent) {
            // Written now: a failure is the write's, not the read's.
            m_adapter.noteRecordRefusal(QString());
            rc = m_adapter.initNorvToolsNS(own);
        }
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_own = own;
        m_ownLoaded = true;
    } else if (ns == kSettings && !m_settingsLoaded) {
        CNorvToolsSettingsNS settings;
        rc = m_adapter.getNorvToolsSettingsNS(settings);
        if (rc == kNoContent) {
            // Written now: a failure is the write's, not the read's.
            m_adapter.noteRecordRefusal(QString());
            rc = m_adapter.initNorvToolsSettingsNS(settings);
        }
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_settings = settings;
        m_settingsLoaded = true;
    } else if (ns == kTaskSettings && !m_taskSettingsLoaded) {
        syncTaskSettingsFromQX();
        CTaskSettingsNS taskSettings;
        rc = m_adapter.getTaskSettingsNS(taskSettings);
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_taskSettings = taskSettings;
        m_taskSettingsLoaded = true;
    } else if (ns == kInventory && !m_inventoryLoaded) {
        CNorvToolsSystemInventoryNS inventory;
        rc = m_adapter.getNorvToolsSystemInventoryNS(inventory);
        if (rc == RC_NoError)
            m_inventory = inventory;
        else if (rc == kNoContent) {
            m_adapter.noteRecordRefusal(QString());
            rc = m_adapter.initNorvToolsSystemInventoryNS(m_inventory);
        }
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_inventoryLoaded = true;
    } else if (ns == kServerSettings && !m_serverSettingsLoaded) {
        COperatingSystemSettingsNS serverSettings;
        rc = m_adapter.getOperatingSystemSettingsNS(serverSettings);
        if (rc == RC_NoError)
            m_serverSettings = serverSettings;
        m_serverSettingsLoaded = true;
        m_serverSettingsRead = rc == RC_NoError;
    } else if (ns == kQxTaskSettings && !m_qxTaskSettingsLoaded) {
        CQXTaskSettingsNS qxTaskSettings;
        rc = m_adapter.getQXTaskSettingsNS(qxTaskSettings);
        if (rc == RC_NoError) {
            m_qxTaskSettings = qxTaskSettings;
            m_qxTaskSettingsLoaded = true;
        }
    } else if (ns == kTaskQueue && m_adapter.isRyn10OrHigher()) {
        rc = m_adapter.getKELOTaskQueueNS(m_taskQueue);
        m_taskQueueUnreadable = rc != RC_NoError;
    }
    return rc;
}

void CRISInterface::unInitialize(const QString& ns)
{
    if (ns == kOwn) {
        m_ownLoaded = false;
    } else if (ns == kSettings) {
        m_settingsLoaded = false;
    } else if (ns == kInventory) {
        m_inventoryLoaded = false;
    } else if (ns == kServerSettings) {
        m_serverSettingsLoaded = false;
        m_serverSettingsRead = false;
    }
}

CHIntent CRISInterface::selectNSObject(const QString& ns) const
{
    const CHIntent* record = cached(ns);
    return record ? CHIntent(*record) : CHIntent();
}

void CRISInterface::verifyType(CHIntent& record, const QString& member, QVariant::Type type)
{
    if (member.isEmpty())
        throw std::runtime_error(
            QStringLiteral("Field %1 is missing while reading from Kelo").arg(member).toStdString());
    if (record.type(member) != static_cast<int>(type))
        throw std::runtime_error(
            QStringLiteral("Type mismatch when reading field %1 from Kelo").arg(member).toStdString());
}

bool CRISInterface::hasMember(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_NoError)
        return false;
    return selectNSObject(ns).hasMember(member);
}

int CRISInterface::getInteger(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_NoError)
        return 0;
    CHIntent record = selectNSObject(ns);
    verifyType(record, member, QVariant::LongLong);
    bool ok = false;
    return static_cast<int>(static_cast<quint32>(record.gll(member, ok)));
}

QString CRISInterface::getString(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_NoError)
        return QString();
    CHIntent record = selectNSObject(ns);
    verifyType(record, member, QVariant::String);
    bool ok = false;
    return record.gs(member, ok);
}

bool CRISInterface::getBool(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_NoError)
        return false;
    CHIntent record = selectNSObject(ns);
    verifyType(record, member, QVariant::Bool);
    bool ok = false;
    return record.gb(member, ok);
}

HSharedPtr CRISInterface::getHIntent(const QString& ns, const QString& member)
{
    if (initialize(ns) != RC_NoError)
        return HSharedPtr();
    CHIntent record = selectNSObject(ns);
    bool ok = false;
    HSharedPtr child = record.gh(member, ok);
    return ok && child ? HSharedPtr(new CHIntent(*child)) : HSharedPtr();
}

HIntentList CRISInterface::getHIntentList(const QString& ns, const QString& member)
{
    HIntentList list;
    if (initialize(ns) != RC_NoError)
        return list;
    CHIntent record = selectNSObject(ns);
    bool ok = false;
    for (const HSharedPtr& entry : record.ghl(member, ok)) {
        if (entry)
            list.append(HSharedPtr(new CHIntent(*entry)));
    }
    return list;
}

RetCode CRISInterface::writeMember(const QString& ns, const QString& member, int kind)
{
    const auto memberKind = static_cast<CRISAdapter::MemberType>(kind);
    if (ns == kOwn)
        return m_adapter.patchNorvToolsNS(m_own, member, memberKind);
    if (ns == kSettings)
        return m_adapter.patchNorvToolsSettingsNS(m_settings, member, memberKind);
    if (ns == kInventory)
        return m_adapter.putNorvToolsSystemInventoryNS(m_inventory);
    if (ns == kServerSettings)
        return m_adapter.patchOperatingSystemSettingsNS(m_serverSettings, member, memberKind);
    if (ns == kQxTaskSettings)
        return m_adapter.patchQXTaskSettingsNS(m_qxTaskSettings);
    if (ns == kTaskSettings)
        return m_adapter.patchTaskSettingsNS(m_taskSettings, member, memberKind);
    return RC_NoError;
}

template <typename T>
RetCode CRISInterface::setScalar(const QString& ns, const QString& member, const T& value)
{
    const RetCode rc = initialize(ns);
    if (rc != RC_NoError)
        return rc;
    CHIntent* record = writable(ns);
    if (!record)
        return RC_NoError;
    const bool had = record->hasMember(member);
    const auto old = currentValue(*record, member, static_cast<const T*>(nullptr));
    if (had && sameValue(old, value))
        return RC_NoError;
    const bool stored = record->amm(member, value);
    const RetCode written = writeMember(ns, member, kindOfValue(static_cast<const T*>(nullptr)));
    // The cache holds what the controller holds, so that the same set,
    // repeated, is sent again.
    if (written != RC_NoError && stored) {
        if (had)
            record->amm(member, old);
        else
            record->removeMember(member);
    }
    return written;
}

RetCode CRISInterface::setString(const QString& ns, const QString& member, const QString& value)
{
    return setScalar(ns, member, value);
}

RetCode CRISInterface::setInteger(const QString& ns, const QString& member, int value)
{
    return setScalar(ns, member, value);
}

RetCode CRISInterface::setBool(const QString& ns, const QString& member, bool value)
{
    return setScalar(ns, member, value);
}

RetCode CRISInterface::setHIntent(const QString& ns, const QString& member, HSharedPtr record)
{
    const RetCode rc = initialize(ns);
    if (rc != RC_NoError)
        return rc;
    CHIntent* target = writable(ns);
    if (!target)
        return RC_NoError;
    if (record)
        target->amm(member, record, true);
    return writeMember(ns, member, CRISAdapter::MT_HIntent);
}

RetCode CRISInterface::setHIntentList(const QString& ns, const QString& member, const HIntentList& records)
{
    const RetCode rc = initialize(ns);
    if (rc != RC_NoError)
        return rc;
    CHIntent* target = writable(ns);
    if (!target)
        return RC_NoError;
    // An empty list may have been read as another kind; the list replaces it.
    target->removeMember(member);
    target->amm(member, records, true);
    return writeMember(ns, member, CRISAdapter::MT_HIntentList);
}

QString CRISInterface::getNORVKAVProviderType()
{
    initialize(kOwn);
    const QString member = m_adapter.isRyn10OrHigher() ? QStringLiteral("@odata.type") : QStringLiteral("Type");
    bool ok = false;
    return m_own.type(member) == QVariant::String ? m_own.gs(member, ok) : QString();
}

RetCode CRISInterface::syncFromRIS(bool records, bool serverSettings, bool taskQueue, bool requestor)
{
    RetCode result = RC_NoError;
    if (records) {
        for (const QString& ns : {kOwn, kSettings}) {
            unInitialize(ns);
            initialize(ns);
        }
        if (m_offlineFeatures) {
            const RetCode rc = m_adapter.getTaskSettingsNS(m_taskSettings);
            if (rc != RC_NoError && rc != kNoContent)
                return rc;
            if (rc == kNoContent)
                result = rc;
        }
    }
    if (serverSettings) {
        unInitialize(kServerSettings);
        const RetCode rc = initialize(kServerSettings);
        if (rc != RC_NoError)
            return rc;
        if (m_offlineFeatures) {
            const RetCode qx = m_adapter.getQXTaskSettingsNS(m_qxTaskSettings);
            if (qx != RC_NoError && qx != kNoContent)
                return qx;
            if (qx == kNoContent)
                result = qx;
        }
    }
    if (taskQueue) {
        result = m_adapter.getKELOTaskQueueNS(m_taskQueue);
        // Older controllers hold no task queue to be unread.
        if (m_adapter.isRyn10OrHigher())
            m_taskQueueUnreadable = result != RC_NoError;
    }
    if (!requestor)
        return result;
    if (setOperationRequestor() != RC_NoError)
        KAV_LOG_ERROR(QStringLiteral("Failed to set the operation requestor"));
    else
        KAV_LOG_INFO(QStringLiteral("Successfully set the Operation Requestor to %1")
                         .arg(getString(kOwn, QStringLiteral("OperationRequestor"))));
    setLastOperationTime();
    return result;
}

void CRISInterface::setLastOperationTime()
{
    KAV_LOG_INFO(QStringLiteral("Setting Last Operation Time"));
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (setString(kOwn, QStringLiteral("LastOperationTime"), now) != RC_NoError)
        KAV_LOG_WARN(QStringLiteral("Setting Last Operation Time is failed"));
    else
        KAV_LOG_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
}

// --- update mode ---

int CRISInterface::processKeloTaskQueue()
{
    m_inProgressTakenOver = false;
    // A queue that cannot be read is not an empty one; the count keeps what
    // the last read found.
    if (initialize(kTaskQueue) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("The Kelo task queue could not be read"));
        return kQueueUnreadable;
    }
    CHIntent queue = selectNSObject(kTaskQueue);
    const QString countMember = QLatin1String(KavConst::MembersCount);
    verifyType(queue, countMember, QVariant::LongLong);
    bool read = false;
    const int count = static_cast<int>(static_cast<quint32>(queue.gll(countMember, read)));
    m_taskQueueCount = count;
    if (count <= 0)
        return 0;
    HSharedPtr expanded(new CHIntent());
    if (m_adapter.executeRawGetCommand(QLatin1String(KavConst::EXPANDED_KELO_TASK_QUEUE_QUERY), expanded)
        == RC_Failure)
        return kQueueUnreadable;
    bool ok = false;
    const HIntentList items = expanded ? expanded->ghl(QStringLiteral("Members"), ok) : HIntentList();
    for (const HSharedPtr& item : items) {
        const QString state = item ? item->gs(QStringLiteral("State"), ok) : QString();
        if (isWord(state, "Pending"))
            return 83;
        if (isWord(state, "InProgress")) {
            m_inProgressTakenOver = item->gs(QStringLiteral("ResultLog"), ok)
                                        .trimmed()
                                        .startsWith(QLatin1String("!KAV!"), Qt::CaseInsensitive);
            return 85;
        }
    }
    return 86;
}

int CRISInterface::checkUpdateMode()
{
    if (!m_adapter.isRyn10OrHigher()) {
        m_updateMode = 82;
        return m_updateMode;
    }
    KAV_LOG_INFO(QStringLiteral("This system generation is Ryn10 or Higher."));
    // The manager's road while it has an installation in hand; the cached
    // server settings as they are.
    bool ok = false;
    const HSharedPtr installState =
        m_serverSettingsRead ? m_serverSettings.gh(QStringLiteral("InstallState"), ok) : HSharedPtr();
    const QString installWord = installState ? installState->gs(QStringLiteral("State"), ok) : QString();
    const bool managerRoad = installState && !isWord(installWord, "Uninitialized");
    const bool queued = managerRoad ? getBool(kServerSettings, QStringLiteral("EnableKeloQueuedUpdates"))
                                    : getBool(kSettings, QStringLiteral("EnableKeloQueuedUpdates"));
    const QString baseline = managerRoad ? getString(kServerSettings, QStringLiteral("BaselineUri"))
                                         : getString(kSettings, QStringLiteral("UriBaseline"));
    const bool baselineEmpty = baseline.isEmpty() || isWord(baseline, "None");

    int queueResult = processKeloTaskQueue();
    if (queueResult == 86) {
        if (managerRoad) {
            if (isWord(installWord, "InstalledPendingReboot"))
                queueResult = 84;
        } else if (!isWord(getString(kSettings, QStringLiteral("MessageID")), "KeloQueuedUpdateCompleted")) {
            queueResult = 84;
        }
    }
    if (queueResult == kQueueUnreadable) {
        m_updateMode = kQueueUnreadable;
        return m_updateMode;
    }
    KAV_LOG_INFO(QStringLiteral("Kelo Task Queue contains %1 number of entries.").arg(m_taskQueueCount));
    KAV_LOG_INFO(QStringLiteral("Kelo queued update flag is : %1.").arg(queued ? 1 : 0));
    KAV_LOG_INFO(QStringLiteral("Baseline URI empty is : %1.")
                     .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    m_updateMode = !queued ? 82 : (m_taskQueueCount <= 0 ? 81 : queueResult);
    return m_updateMode;
}

void CRISInterface::resetRebootOptions()
{
    const QString settings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
    const HSharedPtr options = getHIntent(settings, QStringLiteral("RebootOptions"));
    if (!options)
        return;
    bool ok = false;
    const QString action = options->gs(QStringLiteral("Action"), ok);
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->amm(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->amm(QStringLiteral("DelaySeconds"), 60);
    options->amm(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    setHIntent(settings, QStringLiteral("RebootOptions"), options);
}

RetCode CRISInterface::clearNonTolvaneMode()
{
    setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    setString(kSettings, QStringLiteral("MessageID"), QString());
    setHIntentList(kSettings, kAdditional, HIntentList());
    setString(kSettings, QStringLiteral("UriBaseline"), QStringLiteral("None"));
    return setString(kSettings, QStringLiteral("UriBaselineVersion"), QString());
}

int CRISInterface::getUpdateMode() const
{
    return m_updateMode;
}

bool CRISInterface::isTolvaneMode() const
{
    return m_updateMode >= 83 && m_updateMode <= 86;
}

// --- validation of the manager's server settings ---

int CRISInterface::validateQXNameSpace()
{
    static const char* const kStates[] = {"Uninitialized", "NotFound", "Pending", "Staging", "Staged",
                                          "StageFailed", "Installing", "InstalledPendingReboot", "InstallFailed",
                                          "Activating", "Activated", "ActivationFailed", "ScheduleFailed",
                                          "Scheduled"};
    static const char* const kStateMembers[] = {"MessageID", "AdditionalMessageIDs", "InstalledStateTimestamp",
                                                "InstallOrStageOccurredViaMode"};
    static const char* const kInstallTypes[] = {"FirmwareOnly", "FirmwareAndOSDrivers", "FirmwareOnlyOffline"};
    // "WaitTimeInSeconds" and "AdditionalMessageIDs" are carried by the
    // record and read by the agent.
    static const char* const kMembers[] = {"ApplianceUri", "BaselineUri", "BaselineUriTimestamp", "ForceInstall",
                                           "InstallSchedule", "InstallState", "InstallType",
                                           "EnableKeloQueuedUpdates", "Modified", "Name", "Type", "@odata.type",
                                           "WaitTimeInSeconds", "AdditionalMessageIDs"};
    auto listed = [](const QString& word, const auto& words, Qt::CaseSensitivity cs) {
        for (const char* w : words)
            if (word.compare(QLatin1String(w), cs) == 0)
                return true;
        return false;
    };
    CHIntent& record = m_serverSettings;
    for (const QString& member : record.getMemberList()) {
        KAV_LOG_INFO(QStringLiteral("member=%1\n").arg(member));
        bool ok = false;
        bool pass = true;
        if (member.compare(QLatin1String("ForceInstall"), Qt::CaseInsensitive) == 0) {
            pass = record.type(member) == QVariant::Bool;
        } else if (member.compare(QLatin1String("InstallState"), Qt::CaseInsensitive) == 0) {
            const HSharedPtr state = record.gh(member, ok);
            pass = ok && state;
            for (const QString& name : pass ? state->getMemberList() : QStringList()) {
                KAV_LOG_INFO(QStringLiteral("installStateMember=%1\n").arg(name));
                bool known = true;
                if (name.compare(QLatin1String("State"), Qt::CaseInsensitive) == 0) {
                    const QString word = state->gs(name, ok);
                    KAV_LOG_INFO(QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(word).arg(ok ? 1 : 0));
                    known = ok && listed(word, kStates, Qt::CaseInsensitive);
                } else {
                    known = listed(name, kStateMembers, Qt::CaseInsensitive);
                }
                if (!known) {
                    KAV_LOG_ERROR(
                        QStringLiteral("KAV cannot understand member %1 in InstallState on norvserversettings\n").arg(name));
                    pass = false;
                    break;
                }
            }
        } else if (member.compare(QLatin1String("InstallType"), Qt::CaseInsensitive) == 0) {
            const QString type = record.gs(member, ok);
            KAV_LOG_INFO(QStringLiteral("installType=%1, ok=%2\n").arg(type).arg(ok ? 1 : 0));
            pass = ok && listed(type, kInstallTypes, Qt::CaseInsensitive);
        } else {
            pass = listed(member, kMembers, Qt::CaseInsensitive);
        }
        if (!pass) {
            KAV_LOG_ERROR(QStringLiteral("KAV cannot understand member %1 on norvserversettings\n").arg(member));
            return 1;
        }
    }
    return 0;
}
