#pragma once
// CRISInterface: the records view, the one way commands read and write the
// agent's records on the controller. One cached copy per record, loaded on
// first use; typed reads answer from a deep copy of the cache and throw
// std::runtime_error for an absent or differently typed member; setters write
// a member only when its value changes.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "hintent.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "tasksettingsns.h"
#include "retcode.h"

class CRISAdapter;

class CRISInterface
{
public:
    CRISInterface(CRISAdapter& adapter, bool offlineFeatures);
    ~CRISInterface();

    // --- cache and typed access ---
    // 0 when nothing had to be read; throws when an agent record cannot be read.
    RetCode initialize(const QString& ns);
    void unInitialize(const QString& ns);
    CHIntent selectNSObject(const QString& ns) const;
    static void verifyType(CHIntent& record, const QString& member, QVariant::Type type);
    bool hasMember(const QString& ns, const QString& member);
    int getInteger(const QString& ns, const QString& member);
    QString getString(const QString& ns, const QString& member);
    bool getBool(const QString& ns, const QString& member);
    HSharedPtr getHIntent(const QString& ns, const QString& member);
    HIntentList getHIntentList(const QString& ns, const QString& member);
    RetCode setString(const QString& ns, const QString& member, const QString& value);
    RetCode setInteger(const QString& ns, const QString& member, int value);
    RetCode setBool(const QString& ns, const QString& member, bool value);
    RetCode setHIntent(const QString& ns, const QString& member, HSharedPtr record);
    RetCode setHIntentList(const QString& ns, const QString& member, const HIntentList& records);
    QString getNORVKAVProviderType();
    // The whole system-inventory record, read anew from the controller, and
    // written back whole (the cache follows a successful write).
    RetCode getNorvToolsSystemInventoryNS(CHIntent& inventory);
    RetCode setNorvToolsSystemInventoryNS(const CHIntent& inventory);
    // A fresh, empty system inventory, written whole.
    RetCode clearNorvToolsSystemInventoryNS();
    // Copies of the cached agent and Settings records (loaded on first use),
    // and whole-record writes: the given record replaces the cache, then the
    // adapter checks it and PUTs it whole (1 for a record that fails its
    // check; the cache keeps it).
    CNorvToolsNS getNorvToolsNS();
    CNorvToolsSettingsNS getNorvToolsSettingsNS();
    RetCode setNorvToolsNS(const CNorvToolsNS& record);
    RetCode setNorvToolsSettingsNS(const CNorvToolsSettingsNS& record);
    // Copies of the cached task-settings records (loaded on first use), and
    // the agent's task settings written whole (no load first).
    CQXTaskSettingsNS getQXTaskSettingsNS();
    CTaskSettingsNS getTaskSettingsNS();
    RetCode setTaskSettingsNS(const CTaskSettingsNS& record);
    // True when the controller's update task queue, as last read, holds items.
    bool isKeloTaskQueueNonEmpty();
    // The REST adapter the view reads through.
    CRISAdapter& getRISAdapter() const { return m_adapter; }

    RetCode syncFromRIS(bool records, bool serverSettings, bool taskQueue, bool requestor);
    void setLastOperationTime();

    // --- update mode and schedule ---
    RetCode checkUpdateMode();
    // The mode stored by the last checkUpdateMode (82 before any).
    int getUpdateMode() const;
    // "DateTime" of the cached Settings record's "Schedule"; empty without one.
    QString getScheduleTime() const;
    bool isTolvaneMode() const;
    // The controller's clock ("DateTime"): up to three reads 10 s apart; ""
    // when all fail.
    QString getKeloCurrentTime();
    bool isScheduleRequest() const;
    int getScheduleState() const;
    static QString getScheduleStateString(int state);
    // The display word of the schedule state: "Idle", "Waiting", "Missed",
    // "In Progress" or "Completed".
    QString getScheduleStatus() const;
    // The cached Settings "Schedule"."ScheduleOptions" (no read), and
    // "StageImmediatelyAndRetryAtDeployTime" when it is absent or empty.
    QString getScheduleOption() const;
    void setScheduleState(int state);
    // Derives the schedule state from the manager's request state word and
    // server settings and fills record (made when null) as the Settings
    // "Schedule" it gives.
    void setScheduleInfo(const QString& managerState, COperatingSystemSettingsNS& serverSettings,
                         HSharedPtr& record);

    // --- infrastructure manager ---
    // The manager's request (cached server settings) into the Settings
    // record, and the "Schedule" derived from it.
    RetCode syncOStoNorvTools(bool queuedMode);
    // The four install options of the manager's "InstallType" and
    // "ForceInstall"; options is made when null.
    RetCode setInstallForceType(COperatingSystemSettingsNS& serverSettings, HSharedPtr& options);
    // The agent's request state into the manager's "InstallState" while the
    // manager is in charge: 0, 1, 16 after the manager changed its request,
    // or the code of a failed RequestStatus write.
    RetCode syncNorvToolstoOS(bool messageIdsOnly, bool wholeRecord);
    // -1 when a or b lacks "InstallState" (or a its "State"), 0 when both
    // states are equal ignoring case, else non-zero.
    static int compareOSSettingsNSState(COperatingSystemSettingsNS& a, COperatingSystemSettingsNS& b);
    // Whether the fresh record a may be overwritten: never while it is
    // "Uninitialized", nor a "Pending" that the cached b has not seen.
    static bool isOverWriteOSSettingsNSState(COperatingSystemSettingsNS& a, COperatingSystemSettingsNS& b);
    RetCode setQXState(COperatingSystemSettingsNS& fresh, bool force, bool wholeRecord);
    RetCode syncMessageIDtoQX(COperatingSystemSettingsNS& fresh);
    // Chooses "NorvCyndra" or "OS Administrator" for the own record's
    // "OperationRequestor".
    RetCode setOperationRequestor();
    // True when the manager's server settings could be read.
    bool checkOSSettingsExists();
    RetCode syncTaskSettingsFromQX();
    // Copies the agent's "TaskSettings" into the infrastructure manager's
    // record after the entry at index changed.
    RetCode syncTaskSettingsToQX(int index);
    RetCode clearNonTolvaneMode();

    // 0 when the cached server settings hold only members the agent
    // understands, 1 at the first that it does not (logged).
    int validateQXNameSpace();

    // --- additional message ids ---
    RetCode SetAdditionalMessageID(const QString& messageId, const QString& argumentText, bool split);
    RetCode clearAdditionalMessageIDNS(bool alsoServerSettings);
    static QStringList getAddMsgIDStrList(const HIntentList& entries);

    // --- offline log upload ---
    // Gathers the update manager's logs into one archive and stores it in the
    // controller's BLOB store ("tmp"): a count key, then chunks of 15280
    // bytes. 0 uploaded, 1 gathering or upload failed, 60 empty archive, 61
    // count file not made, 62 a chunk not uploaded (the count then reads 0).
    RetCode gatherOfflineLogs(const QString& dakDirectory, const QString& prefix);
    // The chunks of the archive; keys lists what the namespace held before.
    RetCode writeGatherlogsToBlob(int count, const QString& dakDirectory, const QString& archivePath,
                                  QStringList& keys);
    // Sets the stored count back to 0.
    void revertBlobWrite();

private:
    // The cached record of a record name, or null for an unlisted name.
    CHIntent* cached(const QString& ns);
    template <typename T>
    RetCode setScalar(const QString& ns, const QString& member, const T& value);
    RetCode writeMember(const QString& ns, const QString& member, int kind);
    RetCode readTaskQueue();
    bool requestorIsManager() const;
    void takeManagerRequest(bool queuedMode, COperatingSystemSettingsNS& serverSettings, const CHIntent& installState,
                            const QString& state, const QString& requestStatus);
    // The new schedule state, 0 for unchanged.
    int derivedScheduleState(const QString& managerState, const QString& via, const QString& option,
                             const QString& dateTime, const QStringList& ids);
    bool scheduledTimePassed(const QString& dateTime);
    [[noreturn]] void throwDiagnosis(const QString& ns) const;

    bool m_offlineFeatures;
    QHash<QString, CHIntent> m_records; // the seven cached records by record name
    CRISAdapter& m_adapter;
    [[maybe_unused]] int m_taskQueueCount = 0; // not read yet
    bool m_ownLoaded = false;
    bool m_settingsLoaded = false;
    bool m_inventoryLoaded = false;
    bool m_serverSettingsLoaded = false;
    bool m_serverSettingsRead = false;
    bool m_qxTaskSettingsLoaded = false;
    bool m_taskSettingsLoaded = false;
    int m_scheduleState = 1;
    int m_updateMode = 82;
};
