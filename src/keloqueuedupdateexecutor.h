#pragma once
// CKELOQueuedUpdateExecutor: the deploy command of the controller-queued mode.
// Walks the controller's update task queue from the first item to the last:
// carries out the items the agent may carry out itself (installing a
// component, a wait, a server reset), waits for the items the controller or
// the system firmware carries out, writes each item's state and result back,
// and records the walk's outcome in the Settings record ("MessageID"),
// resetting the server when the finished work needs it.
//
// keloqueuedupdateexecutor.cpp: gate, walk, schedule window, predicates;
// keloqueuedupdateexecutor_apply.cpp: applying one component;
// keloqueuedupdateexecutor_reset.cpp: resets, waits, results and recovery.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"
#include "hintent.h"

class CInstall;
class CKELOUpdateTask;
class CRISAdapter;
class CSecurityUtility;

class CKELOQueuedUpdateExecutor : public CCommandExecutor
{
public:
    enum command {
        ApplyUpdate = 0,
        ResetServer = 1,
        ResetBmc = 2,
        HardPowerCycle = 3,
        Wait = 4,
        UnknownCommand = 5,
    };

    // Walk results that are no message codes.
    static const RetCode ScheduleExpired;  // 90
    static const RetCode ScheduleDue;      // 91
    static const RetCode ScheduleNotDue;   // 92
    static const RetCode ItemFailed;       // 93

    CKELOQueuedUpdateExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                              QSharedPointer<CCommandExecutor> clearStaging, QSharedPointer<CCommandExecutor> reboot,
                              QSharedPointer<CSecurityUtility> security, bool rebootAllowed, bool offlineEnvironment,
                              QString returnCodeText);
    ~CKELOQueuedUpdateExecutor() override;
    CKELOQueuedUpdateExecutor(const CKELOQueuedUpdateExecutor&) = delete;
    CKELOQueuedUpdateExecutor& operator=(const CKELOQueuedUpdateExecutor&) = delete;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // --- the walk's helpers ---
    RetCode withinSchedule(HSharedPtr item);
    static command getCommandEnumFromString(const QString& text);
    // The record's "updatableby" holds "RuntimeAgent" or "DAK/KAV".
    static bool updatableByAgent(HSharedPtr record);
    // The record's "updatableby" is exactly one "Uefi".
    static bool updatableByUefiOnly(HSharedPtr item);
    bool isSelfUpdateSet(HSharedPtr item);

    // --- applying one component ---
    RetCode applyUpdateQueueItem(HSharedPtr item);
    static bool checkForUpgrade(const QString& available, const QString& installed, const QString& componentPath);
    // The configuration record ("Type", "FileName", "Content"): true when the
    // file was written.
    static bool generateComponentConfigFile(HSharedPtr configuration);
    static QString getCompLogFor2048Bits(const QString& log);
    // The payload of an installed component from what its installer
    // reported: "State" from the result (a result word that is no success
    // word makes it a failure), the log's tail, the message word.
    static HSharedPtr installOutcome(const QString& fileName, int& result, const QString& log,
                                     const QString& messageWord);
    // The payload of an installation whose outcome cannot be read.
    static HSharedPtr unreadableOutcome(const QString& resultLog);
    static void convertRetCodeState(RetCode code, QString& state);
    // Why a repository file name may not become a file of the staging
    // directory; empty when it is one plain name of nothing of the agent's.
    static QString componentFileNameProblem(const QString& name);

    // --- controller-side items, reboots and recovery ---
    void resetServer();
    RetCode waitForTaskQueueCompletion(const QString& uri);
    static bool isComponentUpdateFailed(HSharedPtr item);
    static bool isComponentUpdateRequiresReboot(HSharedPtr item);
    // The message id holds one of the seven words of an item that did not fail.
    static bool isSuccessWord(const QString& messageId);
    bool requiredRebootDetected();
    // A reset the agent asked the host for has not been followed by a boot yet.
    bool resetAwaitingBoot();
    RetCode recoverComponentState(HSharedPtr item);
    RetCode completeSelfUpdate(HSharedPtr item);

    // An item record's JSON text for the log, the component's configuration
    // shown only by its length.
    static QString loggable(const HSharedPtr& record);

    // What the executor was built with and the walk's state.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& clearStagingExecutor() const { return m_clearStaging; }
    const QSharedPointer<CCommandExecutor>& rebootExecutor() const { return m_reboot; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool rebootAllowed() const { return m_rebootAllowed; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    const QString& returnCodeText() const { return m_returnCodeText; }
    const QString& stagingDirectory() const { return m_stagingDirectory; }
    void setStagingDirectory(const QString& dir) { m_stagingDirectory = dir; }
    HSharedPtr payload() const { return mp_payload; }
    bool cumulativeReboot() const { return m_cumulativeReboot; }
    bool cumulativeFailure() const { return m_cumulativeFailure; }
    RetCode finalResultCode() const { return m_finalResult; }
    // The walk ended at an outcome the controller did not take (kept on the
    // host) or at an item it did not let the agent take over: it is not
    // closed, and the work is tried again by the next run.
    bool walkLeftOpen() const { return m_leftOpen; }

private:
    // Halt: the service is stopping; Open: the controller did not take a
    // write the walk cannot go on without. Both end the walk without its
    // close.
    enum Next { NextItem, Counters, Stop, Halt, Open };

    Next handlePending(HSharedPtr item, const QString& uri, bool agent, RetCode& walk);
    Next handleInProgress(HSharedPtr item, const QString& uri, bool agent, RetCode& walk);
    Next takeOver(HSharedPtr item, const QString& uri, RetCode& walk);
    void carryOut(HSharedPtr item, RetCode& walk);
    RetCode carryOutWait(HSharedPtr item);
    bool rebootAskedOfHost();
    Next waitFor(HSharedPtr item, const QString& uri, RetCode& walk);
    void finishWalk();
    RetCode writePayload(const QString& uri);
    // Writes the payload as the item's outcome: once the controller has it
    // the host's record of the item goes; an outcome it did not take is
    // kept on the host for the next run (kept tells whether it is).
    RetCode writeOutcome(const QString& uri, bool* kept = nullptr);
    // The payload is an outcome (a final state), not the take-over's state.
    bool payloadFinal() const;
    // The controller did not take the item's outcome, or the state of its
    // take-over or expiry: the walk ends there and is left open.
    Next outcomeNotTaken(const QString& uri, RetCode rc, bool kept);
    Next notTakenOver(const QString& uri, RetCode rc);
    void setCurrentItem(const HSharedPtr& item, const QString& uri);
    // An item the agent took over in an earlier run that ended before its
    // outcome was written: the outcome kept on the host, or the one its
    // installer reported; false when there is none (nothing was launched).
    bool takeKeptOutcome(RetCode& walk);
    RetCode resumeInstall(HSharedPtr item, RetCode& walk);
    // Has the installer's launch and its end recorded on the host for the
    // item being carried out.
    void noteLaunches(const QString& component);
    // The payload marks the item failed.
    bool payloadFailed() const;
    void setPayload(const char* state, const char* resultLog, const char* messageId);
    void setPayloadResult(const QString& messageId);
    bool prepareStagingDirectory();
    void recordLastBootTime();
    bool requestorIsOsAdministrator();
    void print(const QString& text, MsgType type = MSG_INFO, int channel = 0);
    // Every wait of the walk: false when a stop of the service cut it short.
    bool pause(qint64 ms);

    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_clearStaging;
    QSharedPointer<CCommandExecutor> m_reboot;
    CKELOUpdateTask* mp_task;
    QString m_stagingDirectory;
    bool m_rebootAllowed;
    bool m_cumulativeReboot = false;
    bool m_cumulativeFailure = false;
    bool m_offlineEnvironment;
    QString m_returnCodeText;
    CInstall* mp_install;
    HSharedPtr mp_payload;
    QSharedPointer<CSecurityUtility> m_security;
    RetCode m_finalResult;
    bool m_takenOver = false;
    bool m_firmwareStop = false;
    // One reset decision per walk; the walk ends after a reset item.
    bool m_resetTried = false;
    // A stop of the service cut this walk short (in one of its waits, or
    // before its next item): the work left gets no outcome.
    bool m_cutShort = false;
    // See walkLeftOpen().
    bool m_leftOpen = false;
    // Said once the controller has taken the outcome kept from an earlier run.
    QString m_writtenNote;
    // The item being carried out, as the host's record of it names it.
    QString m_itemUri;
    QString m_itemCommand;
    QString m_itemFileName;
};
