#pragma once
// CKELOUpdateTask: the agent's reader and writer of single items of the
// controller's update task queue. It turns a controller item, and the
// component-repository entry the item names, into one internal item record
// with fixed member names; PATCHes an item's outcome back; and downloads an
// item's component file from the controller's repository.
//
// Internal item record (members set only when their source is present and,
// for text, not empty): "id" ("T" + "@odata.id"), "name", "Filename",
// "state" (eTaskState), "updatableby" (list, as sent), "command", "uri",
// "date", "scheduledatetime", "resultlog", "result" (child), "CurrentTime",
// "StartAfter", "Expire", "waittimeseconds" (from "WaitTimeInSeconds", a
// Wait item's duration) and "component" (child):
// "id" ("C" + "@odata.id"), "name", "filename", "version", "locked",
// "componenttype", "componenturi", "activates" (eActivates), "updatableby"
// ("Bmc" as "KELO", "RuntimeAgent" as "DAK/KAV"), "citicality"
// (eCriticality), "sizebytes" (narrowed to 32 bits), "deviceguid",
// "targetguids", "executionparameters" (always, "" when absent),
// "configuration".
#include <QString>

#include "hintent.h"
#include "retcode.h"

class CRISAdapter;

// Item states as the controller words them; 0 for any other word. The
// enums have a fixed underlying type so that any stored number is a value.
enum eTaskState : int {
    TaskStateUnknown = 0,
    TaskStatePending = 1,
    TaskStateInProgress = 2,
    TaskStateComplete = 3,
    TaskStateExpired = 4,
    TaskStateException = 5,
};

// When a component takes effect.
enum eActivates : int {
    ActivatesUnknown = 0,
    ActivatesImmediately = 1,
    ActivatesAfterReboot = 2,
    ActivatesAfterDeviceReset = 3,
    ActivatesAfterHardPowerCycle = 4,
};

enum eCriticality : int {
    CriticalityUnknown = 0,
    CriticalityOptional = 1,
    CriticalityRecommended = 2,
    CriticalityCritical = 3,
};

class CKELOUpdateTask
{
public:
    // Borrows the adapter; every controller exchange goes through it.
    explicit CKELOUpdateTask(CRISAdapter* adapter);
    // Without an adapter: every controller operation then answers 1.
    CKELOUpdateTask();
    ~CKELOUpdateTask();
    CKELOUpdateTask(const CKELOUpdateTask&) = delete;
    CKELOUpdateTask& operator=(const CKELOUpdateTask&) = delete;

    void initialize();

    // Replaces record with a new internal item record read from the item at
    // uri and the repository entry it names (tried 5 times, 5 s apart). The
    // GET's code, or the last entry read's: an item whose entry stayed
    // unreadable comes back filled, without "component", with that code. A
    // failed item read leaves record empty.
    RetCode getUpdateTaskQueueItem(const QString& uri, HSharedPtr& record);
    // Fills component from the repository entry at uri; untouched when the
    // read fails. The GET's code.
    RetCode getComponentData(const QString& uri, HSharedPtr component);
    // PATCHes payload into the item at uri; the PATCH's code.
    RetCode updateUpdateTaskQUeueItem(const QString& uri, HSharedPtr payload);
    // Fetches the repository file into destination; 1 at once when either
    // text is empty.
    RetCode downloadComponent(const QString& fileName, const QString& destination);

    static eTaskState getaTaskStateFromString(const QString& word);
    static QString getStringFromTaskState(eTaskState state);
    static eActivates geteActivateFromString(const QString& word);
    static QString getStringFromeActivates(eActivates activates);
    static eCriticality getCriticalityFromString(const QString& word);
    static QString getStringFromeCriticality(eCriticality criticality);

    // Not offered by the controller's queue: 1.
    RetCode deleteUpdateTaskQueue();
    RetCode deleteUpdateTaskQueueItem();

private:
    CRISAdapter* mp_risAdapter;
    bool m_ownsAdapter;
};
