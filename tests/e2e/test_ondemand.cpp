// The built kav on the on-demand road: against the emulated controller with
// the stored credentials, each command runs end to end and exits with the
// status the road gives it; and the controller password asked for under a
// real terminal is read without echo and never reaches a file or the screen.
#include "kavhost.h"

#include <QDirIterator>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using e2e::KavHost;
using e2e::RunResult;

QByteArray recordsForMode(int mode)
{
    const QByteArray queued = mode == 82 ? "false" : "true";
    const QByteArray count = mode == 81 ? "0" : "1";
    return R"({
  "norvkav": {"@odata.type": "#NorvKav.v2_4_0.NorvKav", "ServiceState": "Running", "PollingIntervalInMinutes": 60,
              "Mode": "autodeploy", "OperationRequestor": "Kelo Vorlane Pack"},
  "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "EnableKeloQueuedUpdates": )"
        + queued + R"(, "UriBaseline": "None", "MessageID": ""},
  "updatetaskqueue": {"Members": [)"
        + (count == "0" ? QByteArray() : QByteArray(R"({"Id": "1", "State": "Pending"})")) + R"(]}
})";
}

enum Service { NoService, LiveService, EndedService };

struct RoadRow
{
    const char* what;
    QStringList args;
    int mode;
    bool marker;
    Service service;
    int exitCode;
    QByteArray console; // contained in standard output
    QStringList logged;
    QStringList notLogged;
};

TEST(OnDemand, CommandsRunEndToEndAgainstTheController)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator, R"({"controller": {"firmwareMajor": 3, "firmwareMinor": 10}})"));

    // Stands in for a running kav service: a live "kav /svc" named by the pid file.
    ASSERT_TRUE(kavtest::service::layFakeService(host.root()));
    QProcess service;
    service.start(host.root().path(QStringLiteral("/opt/kav/bin/kav")), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    ASSERT_TRUE(e2e::waitFor([&] { return QFileInfo::exists(host.pidFile()); },
                             kavtest::kEventBoundMs)) << "it writes its pid file";
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(ended.waitForStarted(kavtest::kStartBoundMs));
    const qint64 endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(kavtest::kEventBoundMs));

    const QByteArray busy = "KAV initialization is in progress, please retry the command later.\n";
    const RoadRow rows[] = {
        {"deploy in the regular mode: nothing to do", {"-deploy"}, 82, false, NoService, 1,
         "Firmware update request is not supported\n",
         {"Mode of update is detected as 82.", "|          KELO Type: Kelo5 ", "|          Firmware Version: 3.10 "},
         {"Object creation successfull"}},
        {"deploy with a queue item pending: the queued deploy runs, its gate waits for a staged request", {"-deploy"},
         83, false, NoService, 1, "not starting deployment until staged or installing or scheduled state is reached\n",
         {"Mode of update is detected as 83.", "Object creation successfull, executing the command 4"}, {}},
        {"version while the service recovers", {"-version"}, 83, true, LiveService, 0,
         "Integrated Updexa Tools version 2.4.0.0", {"Object creation successfull, executing the command 15"},
         {"KAV initialization is in progress"}},
        {"status while the service recovers: refused", {"-status"}, 82, true, LiveService, 1, busy,
         {"KAV initialization is in progress"}, {"Object creation successfull", "Mode of update"}},
        // The recovery registers the agent anew: the status reports its initial records.
        {"status after the service ended: this run recovers, then runs the command", {"-status"}, 82, true,
         EndedService, 0, "Staging Directory",
         {"Performing recovery of initialisation", "KELO registration successful",
          "Recovery file successfully deleted after initialisation", "Mode of update"},
         {"KAV initialization is in progress"}},
    };
    for (const RoadRow& r : rows) {
        SCOPED_TRACE(r.what);
        host.seedRecords(recordsForMode(r.mode));
        const QString marker = QStringLiteral("/usr/local/kav/kav_recovery.dat");
        QFile::remove(host.root().path(marker));
        if (r.marker) {
            ASSERT_TRUE(host.root().writeFile(marker, "interrupted"));
        }
        QFile::remove(host.pidFile());
        if (r.service != NoService) {
            const qint64 pid = r.service == LiveService ? service.processId() : endedPid;
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/var/run/kavd.pid"), QByteArray::number(pid)));
        }
        QDir(host.root().path(QStringLiteral("/var/tmp/kav"))).removeRecursively();

        const RunResult result = host.run(r.args, 20000);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, r.exitCode);
        EXPECT_TRUE(result.out.contains(r.console)) << result.out.constData();
        const QByteArray logs = host.logs();
        for (const QString& text : r.logged)
            EXPECT_TRUE(logs.contains(text.toUtf8())) << text.toStdString();
        for (const QString& text : r.notLogged)
            EXPECT_FALSE(logs.contains(text.toUtf8())) << text.toStdString();
    }
    service.kill();
    service.waitForFinished(5000);
    emulator.terminate();
    emulator.waitForFinished(5000);
}

// A command that fails says why on the console, as a new user trying them
// on a host with no service installed and no manager's settings sees.
TEST(OnDemand, FailingCommandsSayWhy)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    const QByteArray serverSettings = R"(, "serversettings": {"InstallState": {"State": "Uninitialized"}})";
    const struct
    {
        const char* what;
        QStringList args;
        QByteArray more; // further records
        QByteArray console; // the last line of standard output
        QByteArray never;   // nowhere in standard output
    } rows[] = {
        {"stop without a service installed", {"-stop"}, "",
         "KAV is not registered as a service; there is no service to stop\n", "accepted the stop request"},
        {"offline status without the manager's settings", {"-status", "serversettings"}, "",
         "Unable to read InstallState from norvserversettings namespace\n", ""},
        {"offline status with nothing pending", {"-status", "serversettings"}, serverSettings,
         "Cannot proceed offline update wit Deploy: Uninitialized, LocalStorage: , Bios: \n", ""},
        {"settings import of a missing file", {"-importconfig", "/nowhere/settings.dat"}, "",
         "Config file /nowhere/settings.dat does not exist\nCommand or parameter(s) is invalid or out-of-range. Use kav "
         "/help to get available commands and syntax.\n",
         ""},
        {"import from the bundle image outside a self-update", {"-importconfigfromzrx"}, "",
         "Current deploy status is Idle. ImportConfig command is not allowed\n", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QByteArray records = recordsForMode(82);
        records.insert(records.lastIndexOf('}'), r.more);
        host.seedRecords(records.replace(R"("OperationRequestor": "Kelo Vorlane Pack")",
                                         R"("OperationRequestor": "Kelo Vorlane Pack", "IsSelfUpdate": false)"));
        const RunResult result = host.run(r.args, 20000);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.endsWith(r.console)) << result.out.constData();
        if (!r.never.isEmpty()) {
            EXPECT_FALSE(result.out.contains(r.never)) << result.out.constData();
        }
    }
    emulator.terminate();
    emulator.waitForFinished(5000);
}

// kav run on a terminal of its own; what it writes there is collected and
// the input is typed once the prompt (if any) has appeared.
struct TerminalRun
{
    QByteArray screen;
    int exitCode = -1;
    bool prompted = false;
};

TerminalRun runOnTerminal(const QProcessEnvironment& env, const QStringList& args, const QByteArray& prompt,
                          const QByteArray& typed)
{
    std::vector<QByteArray> argStore{QByteArray(KAV_PROGRAM)};
    for (const QString& a : args)
        argStore.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStore;
    for (const QString& e : env.toStringList())
        envStore.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return run;
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    QElapsedTimer timer;
    timer.start();
    bool typedIn = false;
    for (;;) {
        if (!typedIn && run.screen.contains(prompt)) {
            run.prompted = true;
            // Typed at once: the program turns echo off before it prompts.
            if (::write(master, typed.constData(), static_cast<size_t>(typed.size())) < 0)
                break;
            typedIn = true;
        }
        struct pollfd p = {master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            if (n <= 0)
                break; // EIO: the program has ended and closed the terminal
            run.screen.append(buffer, static_cast<int>(n));
        }
        if (timer.elapsed() > kavtest::kRunBoundMs) {
            ADD_FAILURE() << "kav " << args.join(QLatin1Char(' ')).toStdString()
                          << " did not end on the terminal; it showed:\n" << run.screen.constData();
            ::kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Every file under the root whose content holds the text.
QStringList filesHolding(const kavtest::TempRoot& root, const QByteArray& text)
{
    QStringList found;
    QDirIterator it(root.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).isSymLink())
            continue;
        if (kavtest::readFile(path).contains(text))
            found << path;
    }
    return found;
}

TEST(OnDemand, PasswordAskedOnTheTerminalWithoutEcho)
{
    const QByteArray password = "Pw-7fq2-zz91";
    const QByteArray prompt = "Provide Kelo password for Kelo username: ";
    struct Row
    {
        const char* what;
        QStringList args;
        bool prompted;
        int exitCode;
        QByteArray shown; // contained in what the terminal shows
    } rows[] = {
        // A pair that the controller refuses reaches no record: the records
        // cannot be read.
        {"user name only: the password is asked for", {"-stage", "kelousername=admin"}, true, 1,
         "Communication to Kelo failed."},
        {"set with the user name only: asked, then the pair is tried", {"-set", "kelousername=admin"}, true, 1,
         "Kelo cannot be accessed with the username and password supplied."},
        {"both given: nothing asked", {"-stage", "kelousername=admin", "kelopassword=" + password}, false, 1,
         "Communication to Kelo failed."},
        {"neither: the stored credentials, nothing asked", {"-stage"}, false, 1,
         "Firmware update request is not supported"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(recordsForMode(82));
        // The controller knows another account only: the pair typed is refused.
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator, R"({"redfish": {"accounts": {"operator": "other"}}})"));
        const TerminalRun run = runOnTerminal(host.env(), r.args, prompt, password + "\n");
        emulator.terminate();
        emulator.waitForFinished(5000);
        EXPECT_EQ(run.prompted, r.prompted) << run.screen.constData();
        EXPECT_EQ(run.exitCode, r.exitCode) << run.screen.constData();
        EXPECT_TRUE(run.screen.contains(r.shown)) << run.screen.constData();
        if (r.prompted) {
            // Typed without echo: the terminal never shows it.
            EXPECT_FALSE(run.screen.contains(password)) << run.screen.constData();
        }
        EXPECT_TRUE(filesHolding(host.root(), password).isEmpty())
            << filesHolding(host.root(), password).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(host.logs().contains("Executing OnDemand mode command"));
    }
}

// The password typed on the command line, whatever white space stands
// before it and in whatever letter case its name is written, reaches no log
// line: not the arguments line, not the refusal of an unknown command word,
// not the installer line, not a command's own entry line.
TEST(OnDemand, PasswordOnTheCommandLineNeverLogged)
{
    const QString separators[] = {QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("\n"),
                                  QString(QChar(0x00A0))};
    for (const QString& sep : separators) {
        SCOPED_TRACE(sep.toUtf8().toHex().toStdString());
        const QStringList runs[] = {
            {"-status" + sep + "kelopassword=Secret1"},
            {"-installer", "-status", sep + "KeloPassword=Secret1"},
            {"KELOPASSWORD=Secret1" + sep + "-status"},
            {"-deployfinish", sep + "kelopassword=Secret1"},
        };
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(recordsForMode(82));
        QByteArray screen;
        for (const QStringList& args : runs) {
            const RunResult result = host.run(args, 20000);
            ASSERT_TRUE(result.finished) << args.join(QLatin1Char(' ')).toStdString();
            screen += result.out;
        }
        const QByteArray logs = host.logs();
        // A line feed of the command line is shown escaped in the log.
        const QByteArray shownSep = sep == QLatin1String("\n") ? QByteArray("\\n") : sep.toUtf8();
        EXPECT_TRUE(logs.contains("Arguments=-status" + shownSep + "kelopassword=********"));
        if (sep != QLatin1String(" ")) { // with a blank it is a valid command
            EXPECT_TRUE(logs.contains("Command STATUS" + shownSep + "KELOPASSWORD=******** is invalid"));
        }
        EXPECT_TRUE(logs.contains("Detected Installer parameter, truncating it to -status"));
        EXPECT_TRUE(logs.contains("KeloPassword=********"));
        EXPECT_TRUE(logs.contains("Arguments=KELOPASSWORD=********"));
        EXPECT_FALSE(logs.toLower().contains("secret1")) << logs.constData();
        EXPECT_FALSE(screen.toLower().contains("secret1")) << screen.constData();
    }
}

} // namespace
