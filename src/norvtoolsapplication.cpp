// The application object: the service road's waits, stop flag, service state
// and details block, one service tick, and the on-demand road.
#include "norvtoolsapplication.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <stdexcept>

#include "command.h"
#include "commandexecutorfactory.h"
#include "internalcommandruns.h"
#include "keloqueuedupdateexecutor.h"
#include "commandlineparser.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "sysroot.h"

std::atomic<bool> CNORVTOOLSApplication::killSignalReceived(false);
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written from a signal handler");

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);

enum CommandId {
    HelpCommand = 1,
    StatusCommand = 2,
    StageCommand = 3,
    DeployCommand = 4,
    DeployRebootCommand = 5,
    SetCommand = 6,
    RegisterCommand = 9,
    DeregisterCommand = 10,
    VersionCommand = 15,
    DeployFinishCommand = 16,
    IsSelfUpdateCommand = 19,
    ImportFromBundleCommand = 23,
    ClearCredentialsCommand = 26,
};

const char* const kRecoveryMarker = "/usr/local/kav/kav_recovery.dat";
const RetCode kNothingToDo = RC_NothingToDo;

// One sleep; a signal cuts it short (the handler is installed without
// SA_RESTART), which the callers' loops allow for.
void sleepMs(long long ms)
{
    if (ms <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    ::nanosleep(&ts, nullptr);
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long scaled(long long ms)
{
    return ms > 0 ? CSysRoot::scaledMs(ms) : 0;
}

// "|" + text, padded to 99 characters, + "|": one framed row of the
// details block (a longer text is not cut).
QString detailsRow(const QString& text)
{
    return text.leftJustified(99, QLatin1Char(' '), false) + QLatin1Char('|');
}

// The work lock for one stretch of work, given back at its end whatever
// way the work ends.
struct WorkLockHold
{
    explicit WorkLockHold(CGlobal::WorkLock result) : taken(result == CGlobal::WorkLockTaken) { }
    ~WorkLockHold()
    {
        if (taken)
            CGlobal::unlockAgentWork();
    }
    WorkLockHold(const WorkLockHold&) = delete;
    WorkLockHold& operator=(const WorkLockHold&) = delete;
    const bool taken;
};

// Commands that neither wait for nor hold the work lock: help and version, and
// the reports (status, the self-update query), which must answer beside a
// running install. Their pre-run record checks may still write a member; an
// installation's initialisation they find runs under the lock, taken for that
// step alone.
bool takesNoWorkLock(int id)
{
    return id == HelpCommand || id == StatusCommand || id == VersionCommand || id == IsSelfUpdateCommand;
}

// The command's parameters as the parser recorded them.
HIntentList commandParameters(const HSharedPtr& command)
{
    bool ok = false;
    const HSharedPtr holder = command->gh(QStringLiteral("parameters"), ok);
    return holder ? holder->ghl(QStringLiteral("parameter"), ok) : HIntentList();
}

// The refusal of a stage or deploy asked to simulate, or an empty text. The
// parser accepts the word, but every road stages or installs for real: such
// a command must not start at all.
QString simulationRefusal(int id, const HIntentList& parameters)
{
    if (id != StageCommand && id != DeployCommand)
        return QString();
    for (const HSharedPtr& parameter : parameters) {
        bool ok = false;
        const QString name = parameter ? parameter->gs(QStringLiteral("parameter_name"), ok) : QString();
        if (ok && name.compare(QLatin1String(KavConst::OptSimulate), Qt::CaseInsensitive) == 0)
            return id == StageCommand ? QStringLiteral("A simulated stage is not supported: nothing was done.")
                                      : QStringLiteral("A simulated deploy is not supported: nothing was done.");
    }
    return QString();
}

} // namespace

CNORVTOOLSApplication::CNORVTOOLSApplication(int& argc, char** argv, bool offlineEnvironment, bool ryn10)
    : QCoreApplication(argc, argv)
    , m_risAdapter(QCoreApplication::applicationDirPath(), offlineEnvironment, ryn10)
    , m_risInterface(m_risAdapter, offlineEnvironment)
    , m_isOfflineEnvironment(offlineEnvironment)
    , m_isRyn10OrHigher(ryn10)
    , m_argc(argc)
    , m_argv(argv)
    , m_pollingClock(&steadyMs)
{
}

CNORVTOOLSApplication::~CNORVTOOLSApplication() = default;

// --- service road ---

void CNORVTOOLSApplication::killSignalHandler(int)
{
    killSignalReceived.store(true);
}

bool CNORVTOOLSApplication::registerSignalhandler()
{
    struct sigaction action = {};
    action.sa_handler = &CNORVTOOLSApplication::killSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a pause's sleep ends early on the signal
    // The stop command sends SIGUSR1; a service manager's stop (SIGTERM), an
    // interrupt (SIGINT) and a hangup (SIGHUP) must end the service just as
    // cleanly, never by the default action that leaves the pid file and the
    // state "Running" behind.
    bool ok = true;
    for (const int signalNumber : {SIGUSR1, SIGTERM, SIGINT, SIGHUP})
        ok = ::sigaction(signalNumber, &action, nullptr) == 0 && ok;
    return ok;
}

bool CNORVTOOLSApplication::serviceTerminated()
{
    return killSignalReceived.load();
}

RetCode CNORVTOOLSApplication::setServiceState(const QString& state)
{
    m_risAdapter.readKeloCredentials();
    const QString current = m_risInterface.getString(kOwn, QStringLiteral("ServiceState"));
    if (current.compare(state, Qt::CaseInsensitive) == 0)
        return RC_NoError;
    return m_risInterface.setString(kOwn, QStringLiteral("ServiceState"), state);
}

void CNORVTOOLSApplication::timeToWait(int ms)
{
    const long long wait = scaled(ms);
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(wait));
        sleepMs(wait);
    } while (timer.elapsed() < wait);
}

bool CNORVTOOLSApplication::waitUnlessStopped(qint64 ms)
{
    // Slices of at most a second: a stop that lands between the flag's test
    // and the sleep is seen at the end of the slice.
    const qint64 end = steadyMs() + scaled(ms);
    for (;;) {
        if (serviceTerminated())
            return false;
        const qint64 left = end - steadyMs();
        if (left <= 0)
            return true;
        sleepMs(qMin<qint64>(left, 1000));
    }
}

void CNORVTOOLSApplication::waitForTimeElapsedOrKillSignal(int ms)
{
    const long long target = scaled(ms);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(CSysRoot::scaledMs(1000)));
        sleepMs(CSysRoot::scaledMs(5000));
        if (timer.elapsed() >= target)
            return;
        if (serviceTerminated())
            return;
    }
}

void CNORVTOOLSApplication::waitForPollingInterval()
{
    int minutes = 5;
    try {
        minutes = m_risInterface.getInteger(kOwn, QStringLiteral("PollingIntervalInMinutes"));
    } catch (const std::exception& e) {
        KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())));
        minutes = 5;
    } catch (...) {
        KAV_LOG_INFO(QStringLiteral("Unknown application error\n"));
        minutes = 5;
    }
    // The controller offers few channels: the pause holds none of the
    // client's, so the commands beside the service find theirs at once.
    m_risAdapter.releaseChannel();
    // A count of milliseconds, minutes x 60: the pause is a few cycles at
    // most; the tick's own timer measures the polling interval.
    // A value from the controller: bounded, so no product overflows.
    waitForTimeElapsedOrKillSignal(static_cast<int>(qBound<qint64>(0, static_cast<qint64>(minutes) * 60, INT_MAX)));
}

void CNORVTOOLSApplication::logOSDetailsAndKeloDetails()
{
    const QString rule = QString(100, QLatin1Char('-'));
    QString text = QStringLiteral("OS and Kelo details:\n") + rule + QLatin1Char('\n');
    bool rows = false;

    int generation = 0;
    float version = 0;
    if (m_risAdapter.getKeloFirmwareVersion(generation, version) == RC_NoError) {
        text += detailsRow(QStringLiteral("|          %1: Kelo%2").arg(QStringLiteral("KELO Type")).arg(generation));
        text += detailsRow(QStringLiteral("|          %1: %2")
                               .arg(QStringLiteral("Firmware Version"))
                               .arg(static_cast<double>(version), 0, 'f', 2));
        rows = true;
    }
    QString osName;
    QString osVersion;
    if (CGlobal::getOSDetails(osName, osVersion)) {
        // Read from the host's tool: each stays on its own row.
        text += detailsRow(QStringLiteral("|          %1: %2").arg(QStringLiteral("OS Name"), logtext::shown(osName)));
        text += detailsRow(
            QStringLiteral("|          %1: %2").arg(QStringLiteral("OS Version"), logtext::shown(osVersion)));
        rows = true;
    }
    if (!rows)
        return;
    text += rule;
    KAV_LOG_LINES_AT(CLogger::INFO, text, 7);
}

void CNORVTOOLSApplication::setPollingClock(PollingClock clock)
{
    m_pollingClock = clock ? std::move(clock) : PollingClock(&steadyMs);
}

bool CNORVTOOLSApplication::isSelfUpdateInProgress()
{
    const QString status = m_risInterface.getString(kOwn, QStringLiteral("SelfUpdateStatus"));
    if (status.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        return status.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0;
    if (!m_risInterface.getBool(kOwn, QStringLiteral("IsSelfUpdate")))
        return false;
    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
    const auto updateManagerRunning = [this] {
        const int pid = m_risInterface.getInteger(kOwn, QStringLiteral("NORVDAKPID"));
        return pid >= 1 && CGlobal::isProcessRunning(pid);
    };
    if (m_risAdapter.isRyn10OrHigher()
        && m_risInterface.getInteger(QLatin1String(KavConst::KELO_TASK_QUEUE), QLatin1String(KavConst::MembersCount)) >= 1
        && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
        return updateManagerRunning();
    if (m_risInterface.getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"))
            .compare(QLatin1String("Installing"), Qt::CaseInsensitive)
        == 0)
        return updateManagerRunning();
    return false;
}

void CNORVTOOLSApplication::doPolling()
{
    // Each tick is a request of its own: a controller message id of an
    // earlier tick must not reach this tick's statuses.
    CRISAdapter::Kelomsgid.clear();
    m_risAdapter.readKeloCredentials();

    const auto now = [this] { return m_pollingClock(); };
    const auto logFailure = [](const std::exception* e) {
        if (e)
            KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e->what())));
        else
            KAV_LOG_INFO(QStringLiteral("Unknown application error\n"));
    };
    // Work kept from Kelo by what passes by itself (no channel node free, the
    // REST lock kept elsewhere) is tried again on the next tick, not a whole
    // interval later.
    const auto autoModeFailed = [this, &logFailure](const std::exception* e) {
        logFailure(e);
        const auto* kept = dynamic_cast<const CChannelFaultError*>(e);
        if (kept && kept->fault().passes()) {
            m_retryAutoMode = true;
            KAV_LOG_INFO(QStringLiteral("This tick's work is left to the next tick"));
        }
    };

    // An interval that cannot be read, or reads 0 (the records view's answer
    // when the agent record cannot be loaded), keeps the last usable one
    // instead of running auto mode on every tick.
    qint64 interval = m_lastPollingInterval;
    bool runNow = m_retryAutoMode;
    m_retryAutoMode = false;
    try {
        const int read = m_risInterface.getInteger(kOwn, QStringLiteral("PollingIntervalInMinutes"));
        if (read > 0) {
            interval = read;
            m_lastPollingInterval = read;
        } else {
            KAV_LOG_WARN(QStringLiteral("PollingIntervalInMinutes=%1 cannot be used; keeping %2 minutes\n")
                             .arg(read)
                             .arg(interval));
        }
        bool inProgress = isSelfUpdateInProgress();
        bool gaveUp = false;
        if (m_isSelfUpdateTimerRunning) {
            if (!inProgress || now() - m_selfUpdateTimerStart > CSysRoot::scaledMs(21599999)) {
                m_isSelfUpdateTimerRunning = false;
                gaveUp = inProgress;
                if (gaveUp)
                    KAV_LOG_WARN(QStringLiteral("Self update wait has lasted more than 6 hours; resuming the normal "
                                                "mode of operation\n"));
            } else if (m_timeElapsed >= CSysRoot::scaledMs(30000)) {
                m_risInterface.syncFromRIS(true, false, false, false);
                inProgress = isSelfUpdateInProgress();
                if (!inProgress) {
                    KAV_LOG_INFO(QStringLiteral("Self update process is completed and KAV Service is going to resume "
                                                "the normal mode of operation"));
                    m_isSelfUpdateTimerRunning = false;
                    runNow = true;
                } else {
                    KAV_LOG_INFO(QStringLiteral("Self update is in progress; waiting for completion before resuming "
                                                "normal auto mode execution.\n"));
                    m_intervalTimerStart = now();
                }
            }
        }
        // A wait that was given up is not taken up again in the same tick.
        if (!m_isSelfUpdateTimerRunning && inProgress && !gaveUp) {
            m_selfUpdateTimerStart = now();
            m_isSelfUpdateTimerRunning = true;
        }
    } catch (const std::exception& e) {
        logFailure(&e);
    } catch (...) {
        logFailure(nullptr);
    }

    if (m_timeElapsed == 0) {
        try {
            if (m_isSelfUpdateTimerRunning) {
                KAV_LOG_INFO(QStringLiteral("Self update is in progress; skipping automode execution\n"));
            } else {
                KAV_LOG_INFO(QStringLiteral("Running automode on service start\n"));
                logOSDetailsAndKeloDetails();
                executeAutoMode();
            }
        } catch (const std::exception& e) {
            autoModeFailed(&e);
        } catch (...) {
            logFailure(nullptr);
        }
        KAV_LOG_INFO(QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval));
        m_intervalTimerStart = now();
    }

    // In 64 bits: the interval comes from the controller.
    qint64 limit = CSysRoot::scaledMs(interval * 60000);
    if (m_risInterface.isScheduleRequest() && interval > 14) {
        KAV_LOG_INFO(QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, sync will happen "
                                    "in every 10 minutes.")
                         .arg(interval));
        limit = CSysRoot::scaledMs(600000);
    }

    if (runNow || m_timeElapsed >= limit) {
        try {
            KAV_LOG_INFO(QStringLiteral("Polling interval reached\n"));
            if (!m_isSelfUpdateTimerRunning) {
                KAV_LOG_INFO(QStringLiteral("Running automode\n"));
                executeAutoMode();
            }
        } catch (const std::exception& e) {
            autoModeFailed(&e);
        } catch (...) {
            logFailure(nullptr);
        }
        m_intervalTimerStart = now();
    }

    m_timeElapsed = now() - m_intervalTimerStart + 1;
}

void CNORVTOOLSApplication::resetRebootOptions()
{
    m_risInterface.resetRebootOptions();
}

void CNORVTOOLSApplication::executeAutoMode()
{
    // Every tick writes to the current numbered log file.
    CGlobal::unInitializeKAVLogger();
    CGlobal::initializeKAVLogger(QLatin1String(KavConst::LogServiceAppName));

    // The tick's work writes records and the staging directory: never beside
    // an on-demand command's. A stop signal ends the wait.
    const WorkLockHold hold(CGlobal::lockAgentWork(CSysRoot::scaledMs(KavConst::WorkLockWaitMs),
                                                   [] { return killSignalReceived.load(); }));
    if (!hold.taken) {
        // Tried again on the next tick, not a whole interval later.
        m_retryAutoMode = true;
        KAV_LOG_INFO(QStringLiteral("Another KAV operation is in progress; this tick's work is left to the next "
                                    "tick"));
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postLogsToZEB();
        return;
    }
    m_risAdapter.readKeloCredentials();

    const bool proceed = [this] {
        if (!QFileInfo::exists(CSysRoot::path(QLatin1String(kRecoveryMarker))))
            return true;
        if (CGlobal::isNORVKAVOnDemandRunning()) {
            KAV_LOG_INFO(QStringLiteral("KAV initialization is being done by an onDemand command"));
            return false;
        }
        return recoverInitialisation() == RC_NoError;
    }();

    if (proceed) {
        migrateProvider(true);
        setServiceState(QStringLiteral("Running"));
        m_risInterface.syncFromRIS(true, true, true, true);
        const int mode = m_risInterface.checkUpdateMode();
        KAV_LOG_INFO(QStringLiteral("Mode of update is detected as %1.").arg(mode));
        if (!m_startRecoveryDone) {
            m_startRecoveryDone = true;
            recoverCutShortRun(true, mode);
        }
        if (m_isOfflineEnvironment)
            m_risInterface.syncTaskSettingsFromQX();
        switch (mode) {
        case 82:
            KAV_LOG_INFO(QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request"));
            break;
        case 83:
        case 84:
        case 85: {
            m_risInterface.syncOStoNorvTools(true);
            const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
            if (mode == 83 && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
                m_risInterface.clearNonTolvaneMode();
            executeTolvaneAutoMode();
            break;
        }
        case 86:
            m_risInterface.syncOStoNorvTools(true);
            KAV_LOG_INFO(QStringLiteral("No action needed, Kelo queued firmware/software update is completed."));
            resetRebootOptions();
            break;
        case 81:
            m_risInterface.syncOStoNorvTools(true);
            KAV_LOG_INFO(QStringLiteral("No action needed, firmware deployment request is empty and Kelo queue is "
                                        "empty."));
            break;
        case 1:
            KAV_LOG_ERROR(QStringLiteral("Not able to determine the update mode"));
            break;
        default:
            break;
        }
    }

    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
}

int CNORVTOOLSApplication::executeTolvaneAutoMode()
{
    if (CGlobal::isNORVKAVOnDemandRunning())
        return RC_NoError;
    const QString mode = m_risInterface.getString(kOwn, QStringLiteral("Mode"));
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        KAV_LOG_ERROR(QStringLiteral("Mode is not auto mode, exiting"));
        return RC_Failure;
    }
    if (mode.compare(QLatin1String("autostage"), Qt::CaseInsensitive) == 0) {
        KAV_LOG_INFO(QStringLiteral("auto mode is %1 : nothing to be done").arg(mode));
        KAV_LOG_INFO(QStringLiteral("Execute deploy or deployreboot command to deploy the components in the task "
                                    "queue or change the auto mode to autodeploy or autodeployreboot."));
        return RC_NoError;
    }
    const bool deploy = mode.compare(QLatin1String("autodeploy"), Qt::CaseInsensitive) == 0;
    const bool deployReboot = mode.compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive) == 0;
    if (!deploy && !deployReboot) {
        KAV_LOG_ERROR(QStringLiteral("Unknown Auto mode : %1").arg(mode));
        return RC_Failure;
    }

    CCommandExecutorFactory factory(m_risAdapter, m_risInterface, true, m_isOfflineEnvironment, false, true);
    const QString state =
        m_risInterface.getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"));
    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
    QStringList allowed{QStringLiteral("Staged"), QStringLiteral("Installing"), QStringLiteral("Scheduled")};
    if (deployReboot)
        allowed << QStringLiteral("InstalledPendingReboot");
    const bool start = requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0
        || allowed.contains(state, Qt::CaseInsensitive);
    if (!start) {
        KAV_LOG_INFO(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment")
                         .arg(requestor, state));
        return RC_Failure;
    }
    QSharedPointer<CCommandExecutor> executor;
    if (!factory.create(deploy ? DeployCommand : DeployRebootCommand, HIntentList(), executor))
        return RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Performing deployment\n"));
    const int result = executor->execute();
    // A walk left open (an outcome the controller did not take, an item it
    // did not let the agent take over) is a failed tick: tried again on the
    // next tick, not a whole interval later.
    const auto* queued = dynamic_cast<const CKELOQueuedUpdateExecutor*>(executor.data());
    if (queued && queued->walkLeftOpen()) {
        m_retryAutoMode = true;
        KAV_LOG_INFO(QStringLiteral("This tick's work is left to the next tick"));
    }
    return result;
}

// --- on-demand road ---

void CNORVTOOLSApplication::getArgumentsOnLinux(QStringList& arguments)
{
    arguments.clear();
    for (int i = 0; i < m_argc; ++i)
        arguments.append(QString::fromLocal8Bit(m_argv[i]));
}

bool CNORVTOOLSApplication::handleKELOCredentials(int commandId, HIntentList& parameters)
{
    QString user;
    QString password;
    for (int i = 0; i < parameters.size();) {
        bool ok = false;
        const QString name = parameters.at(i)->gs(QStringLiteral("parameter_name"), ok);
        const bool isUser = name.compare(QLatin1String("KELOUSERNAME"), Qt::CaseInsensitive) == 0;
        const bool isPassword = name.compare(QLatin1String("KELOPASSWORD"), Qt::CaseInsensitive) == 0;
        if (!isUser && !isPassword) {
            ++i;
            continue;
        }
        const QString value = parameters.at(i)->gs(QStringLiteral("parameter_value"), ok);
        if (ok)
            (isUser ? user : password) = value;
        parameters.removeAt(i);
    }

    if (user.isEmpty()) {
        m_risAdapter.readKeloCredentials();
        return true;
    }
    if (password.isEmpty())
        password = CGlobal::getPassword(QStringLiteral("Provide Kelo password for Kelo username: ")).trimmed();
    m_risAdapter.setKeloCredentials(user, password);

    bool accepted = true;
    if (commandId == SetCommand) {
        QString message;
        if (!m_isRyn10OrHigher) {
            message = QStringLiteral("Credentials not required on this system.");
        } else if (m_risAdapter.isKELOAccessible() && m_risAdapter.keloLoginAccepted()) {
            message = m_risAdapter.saveKeloCredentials(user, password) == RC_NoError
                ? QStringLiteral("Successfully saved Kelo credentials. Use the command kav -clearkelocreds to clear "
                                 "stored Kelo credentials.")
                : QStringLiteral("Error while saving credentials to database.");
        } else if (m_risAdapter.channelFault()) {
            // The pair was never tried: it is neither refused nor stored.
            message = m_risAdapter.channelFault().text();
            accepted = false;
        } else {
            message = QStringLiteral("Kelo cannot be accessed with the username and password supplied.");
            accepted = false;
        }
        CGlobal::printOnConsole(message, true);
        KAV_LOG_INFO(message);
    }
    password.fill(QLatin1Char('\0'));
    return accepted;
}

RetCode CNORVTOOLSApplication::callDeleteSession()
{
    return m_risAdapter.deleteSession();
}

RetCode CNORVTOOLSApplication::recoverInitialisation()
{
    return static_cast<RetCode>(
        CInternalCommandRuns::recoverInitialisation(m_risInterface, m_risAdapter, m_isOfflineEnvironment));
}

void CNORVTOOLSApplication::migrateProvider(bool quiet)
{
    CInternalCommandRuns::migrateProvider(quiet, m_risInterface, m_risAdapter, m_isOfflineEnvironment);
    // The migration's read is the run's first: a registration it started for
    // lost records gets the host's settings back, as the migration itself
    // does. That writes settings, so only under the work lock (a reading
    // command takes it only when it is free at once).
    if (!m_risAdapter.isProviderRegistered() || !m_risAdapter.recordsReplaced())
        return;
    const bool held = CGlobal::holdsAgentWorkLock();
    if (!held && CGlobal::lockAgentWork(0) != CGlobal::WorkLockTaken) {
        m_risAdapter.takeRecordsReplaced();
        KAV_LOG_INFO(QStringLiteral("The agent's records on Kelo were registered anew; their settings are left to "
                                    "the KAV operation in progress"));
        return;
    }
    CInternalCommandRuns::restoreLostSettings(quiet, m_risInterface, m_risAdapter, m_isOfflineEnvironment);
    if (!held)
        CGlobal::unlockAgentWork();
}

int CNORVTOOLSApplication::importSettingsFromBackup(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                                    bool environmentFlag, QString file, bool importEverything)
{
    return CInternalCommandRuns::importSettingsFromBackup(quiet, records, adapter, environmentFlag, file,
                                                          importEverything);
}

int CNORVTOOLSApplication::deployFinishForTolvane(bool queuedMode, CRISInterface& records, CRISAdapter& adapter,
                                                  bool environmentFlag, QString returnCode)
{
    return CInternalCommandRuns::deployFinishForTolvane(queuedMode, records, adapter, environmentFlag, returnCode);
}

void CNORVTOOLSApplication::restoreProvider(bool quiet, CRISInterface& records, CRISAdapter& adapter,
                                            bool environmentFlag)
{
    CInternalCommandRuns::restoreProvider(quiet, records, adapter, environmentFlag);
}

void CNORVTOOLSApplication::recoverCutShortRun(bool serviceContext, int updateMode)
{
    // A recovery that cannot read the state leaves it to a later run; the
    // command or tick goes on either way.
    try {
        CInternalCommandRuns::recoverCutShortRun(serviceContext, updateMode, m_risInterface, m_risAdapter,
                                                 m_isOfflineEnvironment);
    } catch (const std::exception& e) {
        KAV_LOG_ERROR(QStringLiteral("Recovery of a cut-short stage or install failed: %1")
                          .arg(QString::fromLocal8Bit(e.what())));
    }
}

int CNORVTOOLSApplication::executeOnDemandMode()
{
    KAV_LOG_INFO(QStringLiteral("Executing OnDemand mode command"));
    CCommandLineParser parser(m_risInterface);

    QStringList arguments;
    getArgumentsOnLinux(arguments);
    if (!arguments.isEmpty())
        arguments.removeFirst();
    if (arguments.contains(QStringLiteral("--silent"), Qt::CaseInsensitive))
        arguments.removeOne(QStringLiteral("--silent"));
    if (arguments.contains(QStringLiteral("-installer"), Qt::CaseInsensitive)) {
        arguments.removeAll(QStringLiteral("-installer"));
        KAV_LOG_INFO(QStringLiteral("Detected Installer parameter, truncating it to %1")
                         .arg(CCommand::redactSecrets(arguments.join(QLatin1Char(' ')))));
    }

    int result = RC_Failure;
    int id = -1;
    [&] {
        if (!parser.parseCommandLine(arguments.join(QLatin1Char(' ')))) {
            const QString text = QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use kav /help "
                                                "to get available commands and syntax.");
            CGlobal::printOnConsole(text, true);
            KAV_LOG_INFO(text);
            return;
        }
        const HSharedPtr command = parser.getCommandHIntent();
        if (!command) {
            CGlobal::printOnConsole(QStringLiteral("Command not supported"), true);
            KAV_LOG_INFO(QStringLiteral("Command not supported"));
            return;
        }
        bool ok = false;
        const int commandId = static_cast<int>(command->gi(QStringLiteral("command_index"), ok));
        if (!ok) {
            CGlobal::printOnConsole(QStringLiteral("Command not supported"), true);
            KAV_LOG_INFO(QStringLiteral("Failed to retrieve command index"));
            return;
        }
        id = commandId;
        KAV_LOG_INFO(QStringLiteral("Executing command %1").arg(id));

        HIntentList parameters = commandParameters(command);
        // Before the lock, the credentials and the checks: each of them may
        // write, and a refused command leaves the host and Kelo as they are.
        const QString refusal = simulationRefusal(id, parameters);
        if (!refusal.isEmpty()) {
            KAV_LOG_INFO(refusal);
            CGlobal::printOnConsole(refusal, true);
            return;
        }

        // Held until the process ends (main releases it after the run).
        if (!takesNoWorkLock(id)) {
            const CGlobal::WorkLock lock = CGlobal::lockAgentWork(CSysRoot::scaledMs(KavConst::WorkLockWaitMs));
            if (lock != CGlobal::WorkLockTaken) {
                const QString text = lock == CGlobal::WorkLockBusy
                    ? QLatin1String(KavConst::WorkLockBusyText)
                    : QStringLiteral("KAV cannot use its lock file in %1; see the log for the reason.")
                          .arg(QLatin1String(KavConst::EngineTmpDir));
                KAV_LOG_INFO(text);
                CGlobal::printOnConsole(text, true);
                return;
            }
        }

        if (!handleKELOCredentials(id, parameters))
            return;

        RetCode fallback = RC_Failure;
        bool queuedUpdateMode = false;
        const bool noChecks = id == HelpCommand || id == VersionCommand || id == DeployFinishCommand
            || id == ClearCredentialsCommand;
        int mode = -1;
        bool marker = false;
        for (const QString& a : arguments)
            marker = marker || a.compare(QLatin1String("offlinehighsecurity"), Qt::CaseInsensitive) == 0
                || a.compare(QLatin1String("serversettings"), Qt::CaseInsensitive) == 0;
        if (!noChecks) {
            // The installation's initialisation writes the records and takes
            // settings files: only under the work lock, which a reading
            // command takes for that step alone and only when it is free.
            const bool reader = takesNoWorkLock(id);
            const bool fullChecks = !marker && id != RegisterCommand && id != DeregisterCommand;
            const QString markerPath = CSysRoot::path(QLatin1String(kRecoveryMarker));
            if (!marker && QFileInfo::exists(markerPath)) {
                if (CGlobal::isNORVKAVServiceRunning()) {
                    const QString text = QStringLiteral("KAV initialization is in progress, please retry the "
                                                        "command later.");
                    KAV_LOG_INFO(text);
                    CGlobal::printOnConsole(text, true);
                    return;
                }
                bool initialise = true;
                if (reader) {
                    // A reading command does not wait for the operation at
                    // work (a deploy may hold the lock for its whole install):
                    // it names the initialisation as pending and does its own
                    // work; the next command that holds the lock runs it.
                    const CGlobal::WorkLock lock = CGlobal::lockAgentWork(0);
                    QString text;
                    if (lock == CGlobal::WorkLockBusy)
                        text = QStringLiteral("KAV initialization is pending while another KAV operation is in "
                                              "progress; the next KAV operation runs it.");
                    else if (lock != CGlobal::WorkLockTaken)
                        text = QStringLiteral("KAV initialization is pending: KAV cannot use its lock file in %1; see "
                                              "the log for the reason.")
                                   .arg(QLatin1String(KavConst::EngineTmpDir));
                    else if (!QFileInfo::exists(markerPath))
                        text = QStringLiteral("KAV initialization was completed by another KAV operation.");
                    if (!text.isEmpty()) {
                        KAV_LOG_INFO(text);
                        CGlobal::printOnConsole(text, true);
                    }
                    initialise = lock == CGlobal::WorkLockTaken;
                }
                if (initialise && QFileInfo::exists(markerPath) && recoverInitialisation() != RC_NoError)
                    return;
            }
            if (fullChecks && CInternalCommandRuns::hasInstallingBackup()) {
                // The deploy that wrote the backup may still be at work: a
                // reading command does not wait for it and leaves the backup.
                if (CGlobal::holdsAgentWorkLock() || CGlobal::lockAgentWork(0) == CGlobal::WorkLockTaken)
                    restoreProvider(false, m_risInterface, m_risAdapter, m_isOfflineEnvironment);
                else
                    KAV_LOG_INFO(QStringLiteral("%1 is left to the KAV operation in progress")
                                     .arg(CInternalCommandRuns::installingBackupPath()));
            }
            if (reader)
                CGlobal::unlockAgentWork();
            if (fullChecks) {
                migrateProvider(false);
                m_risInterface.syncFromRIS(true, true, true, true);
                logOSDetailsAndKeloDetails();
                mode = m_risInterface.checkUpdateMode();
                KAV_LOG_INFO(QStringLiteral("Mode of update is detected as %1.").arg(mode));
                const bool deployCommand = id == StageCommand || id == DeployCommand || id == DeployRebootCommand;
                if (mode == 83 || mode == 84 || mode == 85) {
                    m_risInterface.syncOStoNorvTools(true);
                    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
                    if (mode == 83 && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
                        m_risInterface.clearNonTolvaneMode();
                    queuedUpdateMode = true;
                } else if (mode == 86) {
                    m_risInterface.syncOStoNorvTools(true);
                    queuedUpdateMode = true;
                } else if (mode == 82) {
                    if (deployCommand) {
                        KAV_LOG_INFO(QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the "
                                                    "request"));
                        CGlobal::printOnConsole(QStringLiteral("Firmware update request is not supported"), true);
                        result = kNothingToDo;
                        return;
                    }
                    m_risInterface.syncOStoNorvTools(false);
                } else if (mode == 81) {
                    if (deployCommand) {
                        const QString text = QStringLiteral("No action needed, firmware deployment request and Kelo "
                                                            "task queue both are empty.");
                        KAV_LOG_INFO(text);
                        CGlobal::printOnConsole(text, true);
                        result = kNothingToDo;
                        return;
                    }
                    m_risInterface.syncOStoNorvTools(true);
                    queuedUpdateMode = true;
                }
                if (m_isOfflineEnvironment)
                    m_risInterface.syncTaskSettingsFromQX();
                fallback = kNothingToDo;
            }
        }

        // A state that an ended run left behind would refuse this command for
        // ever. The import from the bundle image runs inside the agent's own
        // self-update install, whose "Installing" it requires.
        if (!noChecks && !marker && id != ImportFromBundleCommand && CGlobal::holdsAgentWorkLock())
            recoverCutShortRun(false, mode);

        KAV_LOG_INFO(QStringLiteral("Recover Successful"));
        QSharedPointer<CCommandExecutor> executor;
        CCommandExecutorFactory factory(m_risAdapter, m_risInterface, false, m_isOfflineEnvironment, false,
                                        queuedUpdateMode);
        if (!factory.create(id, parameters, executor)) {
            KAV_LOG_INFO(QStringLiteral("Object creation failed for command command %1").arg(id));
            result = fallback;
            return;
        }
        KAV_LOG_INFO(QStringLiteral("Object creation successfull, executing the command %1").arg(id));
        result = executor->execute();
    }();

    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    if (id != HelpCommand && id != VersionCommand && id != ClearCredentialsCommand)
        callDeleteSession();
    return result;
}
