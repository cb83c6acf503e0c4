#pragma once
// CNORVTOOLSApplication: the process's one application object. It owns the
// REST adapter and the records view that the service loop and every command
// share (lent to them by reference), keeps the start-up flags, and holds the
// service road's waits, stop flag and service state.
#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <functional>

#include "hintent.h"
#include "retcode.h"
#include "risadapter.h"
#include "risinterface.h"

class CNORVTOOLSApplication : public QCoreApplication
{
    Q_OBJECT

public:
    CNORVTOOLSApplication(int& argc, char** argv, bool offlineEnvironment, bool ryn10);
    ~CNORVTOOLSApplication() override;

    CRISAdapter& risAdapter() { return m_risAdapter; }
    CRISInterface& risInterface() { return m_risInterface; }
    bool isOfflineEnvironment() const { return m_isOfflineEnvironment; }
    bool isRyn10OrHigher() const { return m_isRyn10OrHigher; }

    // --- service road ---
    // Set once by a stop signal (SIGUSR1, SIGTERM, SIGINT or SIGHUP), never
    // cleared.
    // Written from a signal handler, hence a lock-free atomic.
    static std::atomic<bool> killSignalReceived;
    static void killSignalHandler(int signalNumber);
    bool registerSignalhandler();
    // True once the service is asked to stop: the one question every wait of
    // the service's work asks.
    static bool serviceTerminated();
    RetCode setServiceState(const QString& state);

    // The common pause: returns after at least ms milliseconds, letting
    // queued events run meanwhile.
    static void timeToWait(int ms);
    // A wait of the service's work: sleeps ms milliseconds (on the time
    // scale) and returns true, or returns false within a second of a stop
    // request, with the rest of the time not slept. A signal that is no stop
    // does not shorten it.
    static bool waitUnlessStopped(qint64 ms);
    // The pause between service ticks: rounds of at most 1 s of events and a
    // 5 s sleep, until ms have passed or the stop flag is set.
    void waitForTimeElapsedOrKillSignal(int ms);
    void waitForPollingInterval();
    void logOSDetailsAndKeloDetails();

    // One service tick: auto mode on the first tick, then once per polling
    // interval (every 10 minutes while a scheduled deploy is pending), held
    // back while a self-update of the agent runs.
    void doPolling();
    bool isSelfUpdateInProgress();
    // The work of one tick, and its deployment decision in the queued modes.
    void executeAutoMode();
    int executeTolvaneAutoMode();

    // The tick's millisecond clock (monotonic). Tests put their own in place
    // to walk the tick through hours in no time; production keeps the default.
    using PollingClock = std::function<qint64()>;
    void setPollingClock(PollingClock clock);

    // --- on-demand road ---
    int executeOnDemandMode();
    void getArgumentsOnLinux(QStringList& arguments);
    // False when the pair given to SET was refused: the run ends there.
    bool handleKELOCredentials(int commandId, HIntentList& parameters);
    RetCode callDeleteSession();

    // --- internal command runs (CInternalCommandRuns does the work) ---
    RetCode recoverInitialisation();
    void migrateProvider(bool quiet);
    static int importSettingsFromBackup(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                        bool environmentFlag, QString file, bool importEverything);
    static int deployFinishForTolvane(bool queuedMode, CRISInterface& records, CRISAdapter& adapter,
                                      bool environmentFlag, QString returnCode);
    static void restoreProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter, bool environmentFlag);
    // A stage or install that an ended agent process left "Staging" or
    // "Installing" is closed by the recovery command (service or on-demand
    // context, the update mode when known, else -1); the caller holds the
    // work lock.
    void recoverCutShortRun(bool serviceContext, int updateMode);

private:
    CRISAdapter m_risAdapter;
    CRISInterface m_risInterface; // refers to m_risAdapter: declared after it
    bool m_isOfflineEnvironment;
    bool m_isRyn10OrHigher;
    int m_argc;
    char** m_argv;
    void resetRebootOptions();

    // The tick's state for the life of the process (one application object
    // per process). Timer starts are clock readings; -1 is "not started".
    PollingClock m_pollingClock;
    qint64 m_intervalTimerStart = -1;
    qint64 m_timeElapsed = 0; // the interval timer's reading at the end of the previous tick + 1
    bool m_isSelfUpdateTimerRunning = false;
    qint64 m_selfUpdateTimerStart = -1;
    int m_lastPollingInterval = 2; // the last usable "PollingIntervalInMinutes"
    bool m_startRecoveryDone = false; // the service's recovery of a cut-short run has had its turn
    bool m_retryAutoMode = false;     // the last auto mode left its work to the next tick
};
