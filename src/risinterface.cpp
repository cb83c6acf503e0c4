// The records view over the adapter's records: cache and typed access.
#include "risinterface.h"

#include <QDateTime>

#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "kelotaskqueuens.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "norvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "risadapter.h"
#include "sysroot.h"
#include "tasksettingsns.h"

namespace {

const RetCode kNoContent = static_cast<RetCode>(19);

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kInventory = QLatin1String(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);
const QString kTaskQueue = QLatin1String(KavConst::KELO_TASK_QUEUE);
const QString kAdditional = QStringLiteral("AdditionalMessageIDs");

bool sameValue(const QString& a, const QString& b) { return a == b; }
bool sameValue(int a, int b) { return a == b; }
bool sameValue(bool a, bool b) { return a == b; }

QString currentValue(const CHIntent& record, const QString& member, const QString*)
{
    bool ok = false;
    return record.gs(member, ok);
}
int currentValue(const CHIntent& record, const QString& member, const int*)
{
    bool ok = false;
    return static_cast<int>(record.gll(member, ok));
}
bool currentValue(const CHIntent& record, const QString& member, const bool*)
{
    bool ok = false;
    return record.gb(member, ok);
}

// A cached record as an object of its record class.
template <typename Record>
Record typed(const CHIntent& cached)
{
    Record record;
    static_cast<CHIntent&>(record) = cached;
    return record;
}

int kindOfValue(const QString*) { return CRISAdapter::MT_String; }
int kindOfValue(const int*) { return CRISAdapter::MT_Integer; }
int kindOfValue(const bool*) { return CRISAdapter::MT_Bool; }

} // namespace

CRISInterface::CRISInterface(CRISAdapter& adapter, bool offlineFeatures)
    : m_offlineFeatures(offlineFeatures)
    , m_adapter(adapter)
{
    for (const QString& ns : {kServerSettings, kSettings, kInventory, kOwn, kQxTaskSettings, kTaskSettings, kTaskQueue})
        m_records.insert(ns, CHIntent());
}

CRISInterface::~CRISInterface() = default;

CHIntent* CRISInterface::cached(const QString& ns)
{
    auto found = m_records.find(ns);
    return found == m_records.end() ? nullptr : &found.value();
}

void CRISInterface::throwDiagnosis(const QString& ns) const
{
    KAV_LOG_ERROR(QStringLiteral("Failed to read %1 from Kelo").arg(ns));
    m_adapter.KeloversionAndUDCcheckMessaging();
}

RetCode CRISInterface::initialize(const QString& ns)
{
    RetCode rc = RC_NoError;
    if (ns == kOwn && !m_ownLoaded) {
        CNorvToolsNS own;
        rc = m_adapter.getNorvToolsNS(own);
        if (rc == kNoContent)
            rc = m_adapter.initNorvToolsNS(own);
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_records[kOwn] = own;
        m_ownLoaded = true;
    } else if (ns == kSettings && !m_settingsLoaded) {
        CNorvToolsSettingsNS settings;
        rc = m_adapter.getNorvToolsSettingsNS(settings);
        if (rc == kNoContent)
            rc = m_adapter.initNorvToolsSettingsNS(settings);
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_records[kSettings] = settings;
        m_settingsLoaded = true;
    } else if (ns == kTaskSettings && !m_taskSettingsLoaded) {
        syncTaskSettingsFromQX();
        CTaskSettingsNS taskSettings;
        rc = m_adapter.getTaskSettingsNS(taskSettings);
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_records[kTaskSettings] = taskSettings;
        m_taskSettingsLoaded = true;
    } else if (ns == kInventory && !m_inventoryLoaded) {
        CNorvToolsSystemInventoryNS inventory;
        rc = m_adapter.getNorvToolsSystemInventoryNS(inventory);
        if (rc == kNoContent)
            rc = m_adapter.putNorvToolsSystemInventoryNS(inventory);
        if (rc != RC_NoError)
            throwDiagnosis(ns);
        m_records[kInventory] = inventory;
        m_inventoryLoaded = true;
    } else if (ns == kServerSettings && !m_serverSettingsLoaded) {
        COperatingSystemSettingsNS serverSettings;
        rc = m_adapter.getOperatingSystemSettingsNS(serverSettings);
        if (rc == RC_NoError)
            m_records[kServerSettings] = serverSettings;
        m_serverSettingsLoaded = true;
        m_serverSettingsRead = rc == RC_NoError;
    } else if (ns == kQxTaskSettings && !m_qxTaskSettingsLoaded) {
        CQXTaskSettingsNS qxTaskSettings;
        rc = m_adapter.getQXTaskSettingsNS(qxTaskSettings);
        m_qxTaskSettingsLoaded = rc == RC_NoError;
        if (m_qxTaskSettingsLoaded)
            m_records[kQxTaskSettings] = qxTaskSettings;
    } else if (ns == kTaskQueue && m_adapter.isRyn10OrHigher()) {
        rc = readTaskQueue();
    }
    return rc;
}

RetCode CRISInterface::readTaskQueue()
{
    CKELOTaskQueueNS queue;
    const RetCode rc = m_adapter.getKELOTaskQueueNS(queue);
    if (rc == RC_NoError)
        m_records[kTaskQueue] = queue;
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
    const auto found = m_records.constFind(ns);
    return found == m_records.constEnd() ? CHIntent() : CHIntent(found.value());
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
    return static_cast<int>(record.gll(member, ok));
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
        return m_adapter.patchNorvToolsNS(m_records[kOwn], member, memberKind);
    if (ns == kSettings)
        return m_adapter.patchNorvToolsSettingsNS(m_records[kSettings], member, memberKind);
    if (ns == kInventory) {
        CNorvToolsSystemInventoryNS inventory = typed<CNorvToolsSystemInventoryNS>(m_records[kInventory]);
        return m_adapter.putNorvToolsSystemInventoryNS(inventory);
    }
    if (ns == kServerSettings)
        return m_adapter.patchOperatingSystemSettingsNS(m_records[kServerSettings], member, memberKind);
    if (ns == kQxTaskSettings) {
        CQXTaskSettingsNS qxTaskSettings = typed<CQXTaskSettingsNS>(m_records[kQxTaskSettings]);
        return m_adapter.patchQXTaskSettingsNS(qxTaskSettings);
    }
    if (ns == kTaskSettings)
        return m_adapter.patchTaskSettingsNS(m_records[kTaskSettings], member, memberKind);
    return RC_NoError;
}

template <typename T>
RetCode CRISInterface::setScalar(const QString& ns, const QString& member, const T& value)
{
    const RetCode rc = initialize(ns);
    if (rc != RC_NoError)
        return rc;
    if (ns == kTaskQueue)
        return RC_NoError;
    CHIntent* record = cached(ns);
    if (!record)
        return RC_NoError;
    if (sameValue(currentValue(*record, member, static_cast<const T*>(nullptr)), value))
        return RC_NoError;
    record->amm(member, value);
    return writeMember(ns, member, kindOfValue(static_cast<const T*>(nullptr)));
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
    CHIntent* target = ns == kTaskQueue ? nullptr : cached(ns);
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
    CHIntent* target = ns == kTaskQueue ? nullptr : cached(ns);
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
    bool ok = false;
    const QString type = m_records[kOwn].gs(
        m_adapter.isRyn10OrHigher() ? QStringLiteral("@odata.type") : QStringLiteral("Type"), ok);
    return ok ? type : QString();
}

RetCode CRISInterface::getNorvToolsSystemInventoryNS(CHIntent& inventory)
{
    CNorvToolsSystemInventoryNS read;
    const RetCode rc = m_adapter.getNorvToolsSystemInventoryNS(read);
    if (rc != RC_NoError)
        return rc;
    m_records[kInventory] = read;
    m_inventoryLoaded = true;
    inventory = read;
    return RC_NoError;
}

RetCode CRISInterface::setNorvToolsSystemInventoryNS(const CHIntent& inventory)
{
    CNorvToolsSystemInventoryNS record = typed<CNorvToolsSystemInventoryNS>(inventory);
    const RetCode rc = m_adapter.putNorvToolsSystemInventoryNS(record);
    if (rc != RC_NoError)
        return rc;
    m_records[kInventory] = record;
    m_inventoryLoaded = true;
    return RC_NoError;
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
            CTaskSettingsNS taskSettings;
            const RetCode rc = m_adapter.getTaskSettingsNS(taskSettings);
            if (rc == RC_NoError)
                m_records[kTaskSettings] = taskSettings;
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
    }
    if (taskQueue)
        result = readTaskQueue();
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

RetCode CRISInterface::checkUpdateMode()
{
    // First form: the agent's own road only (the manager's server settings
    // are not synchronised in this build).
    if (!m_adapter.isRyn10OrHigher()) {
        m_updateMode = 82;
        return static_cast<RetCode>(m_updateMode);
    }
    KAV_LOG_INFO(QStringLiteral("This system generation is Ryn10 or Higher."));
    const bool queued = getBool(kSettings, QStringLiteral("EnableKeloQueuedUpdates"));
    const QString baseline = getString(kSettings, QStringLiteral("UriBaseline"));
    const bool baselineEmpty = baseline.isEmpty() || baseline.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0;

    int queueResult = 0;
    const int count = getInteger(kTaskQueue, QLatin1String(KavConst::MembersCount));
    m_taskQueueCount = count;
    if (count > 0) {
        // The expanded queue from the controller; a read that fails (a reply
        // without a record among them) leaves the mode undetermined.
        HSharedPtr expanded;
        if (m_adapter.executeRawGetCommand(QLatin1String(KavConst::EXPANDED_KELO_TASK_QUEUE_QUERY), expanded)
            == RC_Failure) {
            m_updateMode = 1;
            return static_cast<RetCode>(m_updateMode);
        }
        bool ok = false;
        HIntentList items = expanded ? expanded->ghl(QStringLiteral("Members"), ok) : HIntentList();
        // The items the store keeps with the queue record stand in for a
        // controller that has none to list.
        if (items.isEmpty())
            items = m_records.value(kTaskQueue).ghl(QStringLiteral("Members"), ok);
        queueResult = 86;
        for (const HSharedPtr& item : items) {
            bool has = false;
            const QString state = item ? item->gs(QStringLiteral("State"), has) : QString();
            if (state.compare(QLatin1String("Pending"), Qt::CaseInsensitive) == 0) {
                queueResult = 83;
                break;
            }
            if (state.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0) {
                queueResult = 85;
                break;
            }
        }
    }
    if (queueResult == 86
        && getString(kSettings, QStringLiteral("MessageID"))
                   .compare(QLatin1String("KeloQueuedUpdateCompleted"), Qt::CaseInsensitive)
            != 0)
        queueResult = 84;

    KAV_LOG_INFO(QStringLiteral("Kelo Task Queue contains %1 number of entries.").arg(count));
    KAV_LOG_INFO(QStringLiteral("Kelo queued update flag is : %1.").arg(queued ? 1 : 0));
    KAV_LOG_INFO(QStringLiteral("Baseline URI empty is : %1.")
                     .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    m_updateMode = !queued ? 82 : (count <= 0 ? 81 : queueResult);
    return static_cast<RetCode>(m_updateMode);
}

int CRISInterface::getUpdateMode() const
{
    return m_updateMode;
}

bool CRISInterface::isTolvaneMode() const
{
    return m_updateMode >= 83 && m_updateMode <= 86;
}

RetCode CRISInterface::clearNonTolvaneMode()
{
    KAV_LOG_ERROR(QStringLiteral("Clearing the request fields is not available"));
    return RC_Failure;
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
    CHIntent& record = m_records[kServerSettings];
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
