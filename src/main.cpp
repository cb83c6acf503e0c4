// Program entry of kav: the start-up order, the road chosen by the first
// argument (service, one command, database migration, upgrade wait) and the
// exit status; and the service road around the polling loop.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "auditlog.h"
#include "command.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "logtext.h"
#include "migrationsequence.h"
#include "norvtoolsapplication.h"
#include "risadapter.h"
#include "securityutilitylinux.h"
#include "sysroot.h"

namespace {

CNORVTOOLSApplication* pNorvToolsApplication = nullptr;

void sleepScaled(int ms)
{
    const long long wait = CSysRoot::scaledMs(ms);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000);
    ts.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
    ::nanosleep(&ts, nullptr);
}

// The state "Stopped" as the service ends; a controller that cannot take it
// (the agent's record unreadable) leaves it unwritten, and the service ends all
// the same.
void writeStoppedState(CNORVTOOLSApplication* app)
{
    try {
        app->setServiceState(QStringLiteral("Stopped"));
    } catch (const std::exception& e) {
        KAV_LOG_ERROR(QStringLiteral("Unable to set the service state to Stopped: %1\n")
                          .arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        KAV_LOG_ERROR(QStringLiteral("Unable to set the service state to Stopped\n"));
    }
}

// The service's last steps, after a failure or a stop alike: the controller
// must not go on showing a running service, and no pid file may name a
// process that has ended.
void endService(CNORVTOOLSApplication* app, bool pidFileWritten)
{
    writeStoppedState(app);
    if (pidFileWritten)
        CGlobal::deleteLinuxServicePidFile();
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
}

void endServiceAfterFailure(CNORVTOOLSApplication* app, bool pidFileWritten)
{
    KAV_LOG_AT(CLogger::ERROR, QStringLiteral("Service stopped after a failure\n"), 7);
    endService(app, pidFileWritten);
}

// The installer's lock counts only when the installer can have made it: a
// regular file owned by root. Any local user can create a file in the
// temporary folder, and such a file must not block every command. Only in
// builds with the test seam does the agent's own effective user stand for
// root, so that suites run without root rights still see their installer.
bool installerLockHeld(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    const bool rootOwned = st.st_uid == 0 || (CSysRoot::seamsCompiledIn() && st.st_uid == ::geteuid());
    if (S_ISREG(st.st_mode) && rootOwned)
        return true;
    KAV_LOG_INFO(QStringLiteral("Ignoring %1: it is not a regular file owned by root (owner uid %2)")
                     .arg(path)
                     .arg(st.st_uid));
    return false;
}

} // namespace

// The service road. True when the service ended on the stop signal and shut
// down in order; false when it could not start or ended by a failure.
bool startOnLinuxAsService()
{
    KAV_LOG_INFO(QStringLiteral("KAV: startOnLinuxAsService\n"));
    pNorvToolsApplication = qobject_cast<CNORVTOOLSApplication*>(QCoreApplication::instance());
    if (!pNorvToolsApplication) {
        KAV_LOG_ERROR(QStringLiteral("startOnLinuxAsService:pNorvToolsApplication is NULL\n"));
        return false;
    }
    CGlobal::closeStandardFds();
    pNorvToolsApplication->registerSignalhandler();

    bool pidFileWritten = false;
    try {
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("Service started\n"), 7);
        // What can pass fails this step as it fails a tick (a record only
        // unreadable, or holding a value the service cannot use; no channel
        // node free; the REST lock kept elsewhere; a failing channel): the
        // service pauses and goes on to its next tick, whose work writes the
        // state. Only a host without the channel driver cannot run it.
        bool startFailed = false;
        try {
            pNorvToolsApplication->setServiceState(QStringLiteral("Running"));
        } catch (const CRISAdapter::DriverMissing&) {
            throw;
        } catch (const std::exception& e) {
            KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())));
            startFailed = true;
        }
        if (!CGlobal::writeLinuxServicePidToFile()) {
            KAV_LOG_ERROR(QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"));
            endServiceAfterFailure(pNorvToolsApplication, false);
            return false;
        }
        pidFileWritten = true;
        KAV_LOG_INFO(QStringLiteral("Starting polling loop\n"));
        if (startFailed && !pNorvToolsApplication->serviceTerminated())
            pNorvToolsApplication->waitForPollingInterval();
        while (!pNorvToolsApplication->serviceTerminated()) {
            pNorvToolsApplication->doPolling();
            pNorvToolsApplication->waitForPollingInterval();
        }
    } catch (const std::exception& e) {
        KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        KAV_LOG_INFO(QStringLiteral("Unknown application error\n"));
    }
    // Work that a stop request cut short (a wait it ended) fails with it:
    // the service then ends as on any stop.
    if (!pNorvToolsApplication->serviceTerminated()) {
        endServiceAfterFailure(pNorvToolsApplication, pidFileWritten);
        return false;
    }
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("Service stopped\n"), 7);
    endService(pNorvToolsApplication, pidFileWritten);
    return true;
}

int main(int argc, char** argv)
{
    // 1. Generation probe; there is no logger yet.
    CGlobal::isRyn10orHigher();
    if (!CGlobal::g_isRyn10orHigher) {
        CGlobal::printOnConsole(QStringLiteral("KAV is not supported on pre-Ryn10(Ryn9/Ryn8) systems."), true);
        std::exit(1);
    }

    // 2. Only the first argument chooses the road.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto modeHas = [&mode](const char* word) { return mode.contains(QLatin1String(word), Qt::CaseInsensitive); };

    // 3. Working directory and the global logger; the logger's audit
    // channels and audit records go to the one audit log of the process.
    installAuditLog();
    CGlobal::isAuto = modeHas("/svc");
    if (!CGlobal::setAppSettings(QLatin1String(CGlobal::isAuto ? KavConst::LogServiceAppName : KavConst::LogAppName))) {
        // The working directory holds the log, the database and the locks of
        // every road: none runs without it, and nothing is made in its stead
        // in the parent, which every local user can write. The console is
        // the only place left to say so.
        CGlobal::printOnConsole(QStringLiteral("KAV stops: its working directory %1 cannot be used.")
                                    .arg(QLatin1String(KavConst::EngineTmpDir)),
                                true);
        return 1;
    }

    // Said in the log file only: it is no audit event for the controller.
    if (CSecurityUtilityLinux::trustDataIsTestSet())
        KAV_LOG_AT(CLogger::WARN,
                   QStringLiteral("This build carries the project's test trust data: it accepts only update-manager "
                                  "files and components signed with the test keys"),
                   -1);

    // 4. Offline features: "QUELVAX" read as a decimal number equal to 1.
    bool numeric = false;
    const int quelvax = qgetenv("QUELVAX").toInt(&numeric, 10);
    const bool offlineEnvironment = numeric && quelvax == 1;
    const bool ryn10 = CGlobal::g_isRyn10orHigher;

    // 5. The application object with its REST adapter and records view.
    CNORVTOOLSApplication app(argc, argv, offlineEnvironment, ryn10);

    int status = 0;
    bool flushAudit = false;

    // 6. Run-time crypto library.
    if (CGlobal::setupCryptoLibraryFunctions() == 1) {
        KAV_LOG_ERROR(QStringLiteral("Error While loading OpenSSL library"));
        CGlobal::printOnConsole(QStringLiteral("Error While loading OpenSSL library"), true);
        CGlobal::g_writeToBlob = true;
        status = 1;
        flushAudit = true;
    } else {
        try {
            // 7. Upgrade wait.
            if (modeHas("/waitforupgrade")) {
                QElapsedTimer timer;
                timer.start();
                while (timer.elapsed() <= CSysRoot::scaledMs(1199999) && CGlobal::isNORVKAVOnDemandRunning())
                    sleepScaled(10000);
                std::exit(1);
            }

            // 8. Refusals before the run.
            if (!CGlobal::isAuto) {
                QString tmp;
                if (CGlobal::getTempPath(tmp) && !tmp.isEmpty()
                    && installerLockHeld(tmp + QStringLiteral("/installer.lock")) && !modeHas("-installer")
                    && !modeHas("-migratedb")) {
                    KAV_LOG_INFO(QStringLiteral("KAV installation is in progress, please retry the command later\n"));
                    CGlobal::printOnConsole(
                        QStringLiteral("KAV installation is in progress, please retry the command later."), true);
                    std::exit(1);
                }
                // The on-demand instance lock is the work lock: the road takes
                // it once it knows the command, since some commands never wait.
            } else {
                QString problem;
                const CGlobal::WorkLock lock = CGlobal::lockServiceInstance(&problem);
                if (lock != CGlobal::WorkLockTaken) {
                    // A lock file that cannot be used is no other instance:
                    // the user is told which file is wrong and why.
                    const QString text = lock == CGlobal::WorkLockBusy
                        ? QStringLiteral("Another Instance of iKAV service is running already.")
                        : QStringLiteral("KAV cannot use its service lock file %1/%2: %3.")
                              .arg(QLatin1String(KavConst::EngineTmpDir),
                                   QLatin1String(KavConst::ServiceInstanceLockFile), problem);
                    CGlobal::printOnConsole(text, true);
                    KAV_LOG_INFO(text);
                    std::exit(1);
                }
            }

            // 9. The first argument may be a password parameter: never logged in clear.
            KAV_LOG_INFO(QStringLiteral("Arguments=%1").arg(CCommand::redactSecrets(mode)));

            // 10. Database migration.
            if (modeHas("-migratedb")) {
                CMigrationSequence migration;
                if (migration.migrateDB())
                    KAV_LOG_ERROR(QStringLiteral("Error While migrating database"));
                std::exit(1);
            }

            // 11. The object store. A store without its tables would lose
            // whatever the run keeps in it: the run does not start.
            bool tablesMissing = false;
            CGlobal::setDatabase(&tablesMissing);

            // 12. The run.
            if (tablesMissing) {
                status = 1;
            } else if (CGlobal::isAuto) {
                status = startOnLinuxAsService() ? 0 : 1;
            } else {
                try {
                    const int result = app.executeOnDemandMode();
                    status = (result == RC_NoError || result == RC_Success) ? 0 : 1;
                } catch (const std::exception& e) {
                    // An error's text may quote a value: one line on the console.
                    const QString text = logtext::shown(QString::fromLocal8Bit(e.what()));
                    KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(text));
                    CGlobal::printOnConsole(text, true);
                    status = 1;
                    flushAudit = true;
                } catch (...) {
                    KAV_LOG_ERROR(QStringLiteral("Unknown application error\n"));
                    CGlobal::printOnConsole(QStringLiteral("Unknown application error"), true);
                    status = 1;
                    flushAudit = true;
                }
                if (CGlobal::unlockFileForConcurrency(CGlobal::ONDEMAND_INSTANCE) != 0)
                    KAV_LOG_ERROR(QStringLiteral("Unable to release onDemand lock file\n"));
            }
        } catch (const std::runtime_error& e) {
            // 13.
            KAV_LOG_ERROR(QStringLiteral("Caught runtime error: %1").arg(QString::fromLocal8Bit(e.what())));
            status = 1;
            flushAudit = true;
        } catch (const std::exception& e) {
            // Any other exception ends the run the same way instead of
            // terminating the process without the end steps.
            KAV_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())));
            status = 1;
            flushAudit = true;
        } catch (...) {
            KAV_LOG_ERROR(QStringLiteral("Unknown application error\n"));
            status = 1;
            flushAudit = true;
        }
    }

    // 14. End steps; the application object goes last, at the end of scope.
    if (CGlobal::g_writeToBlob)
        CGlobal::writeLogsToBlobForOffline(QCoreApplication::applicationDirPath(), offlineEnvironment, ryn10);
    if (flushAudit && CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    app.risAdapter().endControllerSession();
    CGlobal::cleanUp();
    return status;
}
