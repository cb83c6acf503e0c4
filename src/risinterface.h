#pragma once
// CRISInterface: the records view, the one way commands read and write the
// agent's records on the controller. One cached copy of each of the seven
// records, read at first use (the task queue on every request); typed reads
// answer from a deep copy of the cache and throw std::runtime_error for an
// absent or differently typed member; setters write one member, and only
// when its value changes (the inventory and the manager's task settings go
// whole). A records view copies member by member: deep copies of the
// records, the same flags, modes and adapter.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "hintent.h"
#include "kelotaskqueuens.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "norvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "retcode.h"
#include "tasksettingsns.h"

class CRISAdapter;

class CRISInterface
{
public:
    CRISInterface(CRISAdapter& adapter, bool offlineFeatures);
    CRISInterface(const CRISInterface& other) = default;
    ~CRISInterface();

    // --- cache and typed access ---
    // 0 when nothing had to be read, else the read's code for the server
    // settings, the manager's task settings and the task queue; throws the
    // controller diagnosis when an agent record cannot be read.
    RetCode initialize(const QString& ns);
    void unInitialize(const QString& ns);
    // A deep copy of the cached record; an empty record for another name.
    CHIntent selectNSObject(const QString& ns) const;
    static void verifyType(CHIntent& record, const QString& member, QVariant::Type type);
    bool hasMember(const QString& ns, const QString& member);
    // The low 32 bits of the stored integer.
    int getInteger(const QString& ns, const QString& member);
    QString getString(const QString& ns, const QString& member);
    bool getBool(const QString& ns, const QString& member);
    HSharedPtr getHIntent(const QString& ns, const QString& member);
    HIntentList getHIntentList(const QString& ns, const QString& member);
    // A write that fails puts the cached value back, so the same call again
    // sends again; a member the record lacks differs from every value.
    RetCode setString(const QString& ns, const QString& member, const QString& value);
    RetCode setInteger(const QString& ns, const QString& member, int value);
    RetCode setBool(const QString& ns, const QString& member, bool value);
    RetCode setHIntent(const QString& ns, const QString& member, HSharedPtr record);
    RetCode setHIntentList(const QString& ns, const QString& member, const HIntentList& records);
    QString getNORVKAVProviderType();
    // Copies of the cached records (loaded on first use).
    COperatingSystemSettingsNS getOperatingSystemSettingsNS();
    CNorvToolsNS getNorvToolsNS();
    CNorvToolsSettingsNS getNorvToolsSettingsNS();
    CQXTaskSettingsNS getQXTaskSettingsNS();
    CTaskSettingsNS getTaskSettingsNS();
    // The cached inventory into inventory (loaded on first use); 0.
    RetCode getNorvToolsSystemInventoryNS(CHIntent& inventory);
    // Whole-record writes: the record replaces the cache (no load, loaded
    // flags kept), then is PUT whole (the adapter checks the agent,
    // Settings and task-settings records first); the PUT's code.
    RetCode setNorvToolsNS(const CNorvToolsNS& record);
    RetCode setNorvToolsSettingsNS(const CNorvToolsSettingsNS& record);
    RetCode setNorvToolsSystemInventoryNS(const CHIntent& inventory);
    RetCode setTaskSettingsNS(const CTaskSettingsNS& record);
    // A new, empty inventory, cached and PUT.
    RetCode clearNorvToolsSystemInventoryNS();
    // The REST adapter the view reads through.
    CRISAdapter& getRISAdapter() const { return m_adapter; }

    RetCode syncFromRIS(bool records, bool serverSettings, bool taskQueue, bool requestor);
    void setLastOperationTime();

    // --- update mode and schedule ---
    // 81 to 86 or 1 (the task queue unreadable), 82 on a controller of a
    // generation below 10; stored. May throw the typed-read exceptions.
    int checkUpdateMode();
    // The queue's count (stored), then 0 for none, 1 when the queue or its
    // expanded form could not be read, 83 (first Pending), 85 (first
    // InProgress) or 86.
    int processKeloTaskQueue();
    // The mode stored by the last checkUpdateMode (82 before any).
    int getUpdateMode() const;
    // The task-queue count, as last read, above 0.
    bool isKeloTaskQueueNonEmpty();
    // The last read of the task queue failed: whether it holds items is not
    // known.
    bool isKeloTaskQueueUnreadable() const;
    // The item in progress that made the last checkUpdateMode answer 85 is
    // one the agent took over (its "ResultLog" starts with the marker).
    bool isKeloTaskInProgressTakenOver() const { return m_inProgressTakenOver; }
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
    // Why the last syncTaskSettingsFromQX() took nothing over although the
    // controller answered: the manager's record named, with the member at
    // fault or the controller's answer; empty after a copy or a failed channel.
    QString taskSettingsSourceFault() const { return m_taskSettingsSourceFault; }
    // Copies the agent's "TaskSettings" into the infrastructure manager's
    // record after the entry at index changed.
    RetCode syncTaskSettingsToQX(int index);
    // Leaves a request of the agent's own road behind: Settings
    // "RequestStatus" Idle, "MessageID" and "UriBaselineVersion" empty,
    // "UriBaseline" None, "AdditionalMessageIDs" empty; the last write's code.
    RetCode clearNonTolvaneMode();
    // Settings "RebootOptions" back to their defaults (IfNeeded, 60 s,
    // "Rebooting this server") unless the action is IfNeeded or No already;
    // nothing when the record holds no "RebootOptions".
    void resetRebootOptions();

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
    const CHIntent* cached(const QString& ns) const;
    // The record a scalar or nested write may change, or null.
    CHIntent* writable(const QString& ns);
    template <typename T>
    RetCode setScalar(const QString& ns, const QString& member, const T& value);
    RetCode writeMember(const QString& ns, const QString& member, int kind);
    bool requestorIsManager() const;
    void takeManagerRequest(bool queuedMode, COperatingSystemSettingsNS& serverSettings, const CHIntent& installState,
                            const QString& state, const QString& requestStatus);
    // The new schedule state, 0 for unchanged.
    int derivedScheduleState(const QString& managerState, const QString& via, const QString& option,
                             const QString& dateTime, const QStringList& ids);
    bool scheduledTimePassed(const QString& dateTime);
    [[noreturn]] void throwDiagnosis(const QString& ns) const;

    bool m_offlineFeatures;
    COperatingSystemSettingsNS m_serverSettings;
    CNorvToolsSettingsNS m_settings;
    CNorvToolsSystemInventoryNS m_inventory;
    CNorvToolsNS m_own;
    CQXTaskSettingsNS m_qxTaskSettings;
    CTaskSettingsNS m_taskSettings;
    CKELOTaskQueueNS m_taskQueue;
    CRISAdapter& m_adapter;
    int m_taskQueueCount = 0;
    bool m_inProgressTakenOver = false;
    bool m_taskQueueUnreadable = false;
    bool m_ownLoaded = false;
    bool m_settingsLoaded = false;
    bool m_inventoryLoaded = false;
    bool m_serverSettingsLoaded = false;
    bool m_serverSettingsRead = false;
    bool m_qxTaskSettingsLoaded = false;
    bool m_taskSettingsLoaded = false;
    int m_scheduleState = 1;
    int m_updateMode = 82;
    QString m_taskSettingsSourceFault;
};
