// Queue items the built kav took over in a run that ended before the item's
// outcome reached the controller: the next run carries out an item whose
// installer never started, settles one whose installer has ended by what
// that installer reported, writes an outcome the controller did not take
// once it answers again, and stops the walk at a failure it finds so.
#include "kavhost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>

#include <functional>

#include <sys/stat.h>

#include <signal.h>

namespace {

using e2e::KavHost;

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
const QByteArray kInstalled = "Installation Result\n   Message: Operation finished successfully.\n"
                              "   Reboot Required: false\n   VIBs Installed: Kelo_bootbank_drv_1.0\n";

class QueuedRecovery : public ::testing::Test
{
protected:
    void TearDown() override { stopEmulator(); }

    // The agent's records: the host's administrator in the mode given, the
    // queue's item URIs 1..items.
    void seed(const char* mode, int items)
    {
        QByteArray members;
        for (int i = 1; i <= items; ++i)
            members += (i > 1 ? ", " : "") + QByteArray(R"({"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/)")
                + QByteArray::number(i) + "\"}";
        host.seedRecords(QByteArray(R"({
 "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 1440, "Mode": ")") + mode + R"(",
             "OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
             "LastBootUptime": "", "IsSelfUpdate": false, "SelfUpdateStatus": "None", "Verify": "noVerify"},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}},
 "updatetaskqueue": {"Members": [)" + members + "]}}");
    }
    // The controller with these queue items (JSON array text without
    // brackets) and the driver drv.zip in its repository, padded to
    // padBytes of random bytes more (a download that takes a while), and the
    // Redfish faults given (JSON array text without brackets).
    bool start(const QByteArray& items, int padBytes = 0, const QByteArray& faults = QByteArray())
    {
        QMap<QString, QByteArray> entries {{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}};
        if (padBytes > 0) {
            QByteArray pad(padBytes, Qt::Uninitialized);
            QRandomGenerator gen(7);
            for (int i = 0; i < padBytes; ++i)
                pad[i] = static_cast<char>(gen.bounded(256));
            entries.insert(QStringLiteral("pad.bin"), pad);
        }
        if (!host.root().writeFile(QStringLiteral("/controller/drv.zip"),
                                   kavtest::zipBytes(entries, host.root().path(QStringLiteral("/scratch")))))
            return false;
        return startController(items, faults);
    }
    // The controller (again) with these items; the driver as start() laid it.
    bool startController(const QByteArray& items, const QByteArray& faults = QByteArray())
    {
        const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"path": "/controller/drv.zip"}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "faults": [)" + faults + R"(],
  "updateTaskQueue": [)" + items + "]}}";
        return host.startEmulator(emulator, state, {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog()});
    }
    void stopEmulator()
    {
        emulator.terminate();
        emulator.waitForFinished(kavtest::kEventBoundMs);
    }
    QString redfishLog() const { return host.root().path(QStringLiteral("/controller/redfish.log")); }
    // A fake esxcli that installs in the seconds given.
    void installsIn(double seconds) const
    {
        host.tools().answer(QStringLiteral("esxcli"), kInstalled, 0,
                            {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}, QByteArray(), seconds);
    }

    bool startRun(QProcess& run, const QString& arg)
    {
        run.setProcessEnvironment(host.env());
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(QStringLiteral(KAV_PROGRAM), {arg});
        return run.waitForStarted(kavtest::kStartBoundMs);
    }
    bool killRun(QProcess& run)
    {
        ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
        return run.waitForFinished(kavtest::kEventBoundMs);
    }
    // One tick of the service: "kav /svc" runs its first tick at once and is
    // stopped once the tick has ended.
    bool tick()
    {
        const QByteArray end = "PollingIntervalInMinutes=";
        const int before = host.logs().count(end);
        QProcess service;
        if (!startRun(service, QStringLiteral("/svc")))
            return false;
        const bool ended = kavtest::awaitEvent([&] { return host.logs().count(end) > before; }, "the tick to end");
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        if (!kavtest::awaitEnd(service, "the service to end on SIGUSR1")) {
            service.kill();
            service.waitForFinished(kavtest::kEventBoundMs);
            return false;
        }
        return ended && service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0;
    }

    // The bodies of the PATCHes of an item, from the Redfish log.
    QList<QJsonObject> patches(int item) const
    {
        QList<QJsonObject> out;
        const QString uri = kQueue + QLatin1Char('/') + QString::number(item);
        for (const QByteArray& line : kavtest::readFile(redfishLog()).split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
                && entry.value(QStringLiteral("uri")).toString() == uri)
                out << entry.value(QStringLiteral("body")).toObject();
        }
        return out;
    }
    // "State/MessageId" of each PATCH of the item.
    QStringList itemWrites(int item) const
    {
        QStringList out;
        for (const QJsonObject& body : patches(item))
            out << body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                    + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
        return out;
    }
    QString lastResultLog(int item) const
    {
        const QList<QJsonObject> all = patches(item);
        return all.isEmpty() ? QString() : all.last().value(QStringLiteral("ResultLog")).toString();
    }
    int esxcli(const char* a, const char* b, const char* c) const
    {
        int n = 0;
        for (const QStringList& call : host.tools().calls(QStringLiteral("esxcli")))
            n += call.mid(0, 3) == QStringList({QLatin1String(a), QLatin1String(b), QLatin1String(c)});
        return n;
    }
    int installs() const { return esxcli("software", "vib", "install"); }
    int reboots() const { return esxcli("system", "shutdown", "reboot"); }
    QString folder() const { return host.root().path(QStringLiteral("/var/tmp/kav/stagingdirectory")); }
    QString launchRecord() const { return host.root().path(QStringLiteral("/var/tmp/kav/queuedinstall.pid")); }
    // The installer the run launched, once the run has recorded it.
    qint64 recordedInstaller() const
    {
        qint64 pid = 0;
        const bool recorded = kavtest::awaitEvent(
            [&] {
                pid = e2e::processWithArgument(folder());
                return pid > 0 && kavtest::readFile(launchRecord()).startsWith(QByteArray::number(pid) + ' ');
            },
            "the run to record the installer it launched");
        return recorded ? pid : 0;
    }
    // The installer's pause ends, as if its work were done: it prints its
    // answer and exits by itself.
    static bool finishInstall(qint64 installer)
    {
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray stat = kavtest::readFile(QStringLiteral("/proc/%1/stat").arg(entry));
            const int nameEnd = stat.lastIndexOf(')');
            const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
            if (nameEnd > 0 && stat.contains("(sleep)") && fields.size() > 1 && fields.at(1).toLongLong() == installer)
                // SIGPIPE: the only end of a child its shell does not report.
                return ::kill(static_cast<pid_t>(entry.toLongLong()), SIGPIPE) == 0;
        }
        ADD_FAILURE() << "the installer " << installer << " has no pause to end";
        return false;
    }
    // The agent's logs hold the text (the logger wraps long lines).
    bool logged(const QByteArray& text) const { return host.logs().replace('\n', "").contains(text); }
    QByteArray status()
    {
        const e2e::RunResult r = host.run({QStringLiteral("-status")});
        EXPECT_TRUE(r.finished);
        return r.out;
    }

    KavHost host;
    QProcess emulator;
};

const QByteArray kOneInstall = R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
  "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})";
const QByteArray kTakenOver = R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "InProgress",
  "ResultLog": "!KAV!", "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"})";
const char* const kInterrupted = "The queued update that KAV took over was interrupted and no KAV process is carrying "
                                 "it on.";

// A tick or a deploy killed while it downloads the item's component (taken
// over, no installer started): the next tick or deploy carries the item out
// as if it were new, and -status in between says that nothing carries it on.
TEST_F(QueuedRecovery, AnItemWhoseInstallNeverStartedIsCarriedOutAgain)
{
    ASSERT_TRUE(host.cryptoOk());
    const QByteArray again = "The component drv.zip was taken over by an earlier run of KAV that ended before its "
                             "installation was started; it is carried out again";
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "a tick killed" : "a deploy killed");
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        seed("autodeploy", 1);
        // 16 MiB in 2 KiB chunks: about a second of downloading, far more
        // than the kill takes.
        ASSERT_TRUE(start(kOneInstall, 16 << 20));
        installsIn(0);

        QProcess run;
        ASSERT_TRUE(startRun(run, service ? QStringLiteral("/svc") : QStringLiteral("-deploy")));
        const QByteArray downloading = "Performing component download from drv.zip";
        const int before = host.logs().count(downloading);
        ASSERT_TRUE(kavtest::awaitEvent([&] { return host.logs().count(downloading) > before; }, "the download to begin"));
        ASSERT_TRUE(killRun(run));
        ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
        ASSERT_EQ(installs(), 0) << "the download outlasted the run";
        EXPECT_FALSE(QFileInfo::exists(launchRecord()));

        if (service) {
            ASSERT_TRUE(tick());
        } else {
            const QByteArray shown = status();
            EXPECT_TRUE(shown.contains(kInterrupted)) << shown.constData();
            EXPECT_FALSE(shown.contains("Wait for the queued update to complete.")) << shown.constData();
            const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
            EXPECT_TRUE(r.out.contains(again)) << r.out.constData();
        }
        EXPECT_EQ(installs(), 1);
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
        EXPECT_TRUE(lastResultLog(1).contains(QStringLiteral("Operation finished successfully"))) << lastResultLog(1).toStdString();
        EXPECT_TRUE(logged(again));
    }
}

// A tick or a deploy killed while esxcli installs the item; the install goes
// on and then succeeds. While it runs the next tick leaves it alone (and
// -status has it waited for); once it has ended, the next tick or deploy
// writes the item Complete from what esxcli reported.
TEST_F(QueuedRecovery, AnInstallThatEndsAfterItsRunIsSettledByWhatItReported)
{
    ASSERT_TRUE(host.cryptoOk());
    const QByteArray settled = "The installation of the component drv.zip was cut short by the end of an earlier run "
                               "of KAV; the installer has ended and reported Success";
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "a tick killed" : "a deploy killed");
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        seed("autodeploy", 1);
        ASSERT_TRUE(start(kOneInstall));
        // Installing outlasts the runs; the test ends its pause.
        installsIn(120);

        QProcess run;
        ASSERT_TRUE(startRun(run, service ? QStringLiteral("/svc") : QStringLiteral("-deploy")));
        const e2e::EndsProcess installer {folder(), recordedInstaller()};
        ASSERT_GT(installer.pid, 0);
        ASSERT_TRUE(killRun(run));
        ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));

        ASSERT_TRUE(tick());
        ASSERT_EQ(e2e::processWithArgument(folder()), installer.pid) << "the install ended before the tick was over";
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
        const QByteArray shown = status();
        EXPECT_TRUE(shown.contains("Wait for the queued update to complete.")) << shown.constData();

        ASSERT_TRUE(finishInstall(installer.pid));
        ASSERT_TRUE(kavtest::awaitEvent([&] { return e2e::processWithArgument(folder()) == 0; }, "the install to end"));
        if (service) {
            ASSERT_TRUE(tick());
        } else {
            const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 0) << r.out.constData();
            EXPECT_TRUE(r.out.contains(settled)) << r.out.constData();
        }
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Complete/Success")}));
        EXPECT_TRUE(lastResultLog(1).contains(QStringLiteral("Operation finished successfully"))) << lastResultLog(1).toStdString();
        EXPECT_TRUE(logged(settled));
        EXPECT_EQ(installs(), 1);
        EXPECT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/var/tmp/kav/queueditem.json"))));
    }
}

// The controller goes away while the item installs and comes back after the
// tick failed to write the outcome: the next tick writes the outcome the
// install had, not a failure.
TEST_F(QueuedRecovery, AnOutcomeTheControllerDidNotTakeIsWrittenWhenItAnswers)
{
    ASSERT_TRUE(host.cryptoOk());
    seed("autodeploy", 1);
    ASSERT_TRUE(start(kOneInstall));
    // Long enough for the controller to be gone before the install ends,
    // also on a loaded machine.
    installsIn(6);

    QProcess service;
    ASSERT_TRUE(startRun(service, QStringLiteral("/svc")));
    const e2e::EndsProcess installer {folder(), recordedInstaller()};
    ASSERT_GT(installer.pid, 0);
    ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
    stopEmulator();
    const QByteArray failed = "Updating task queue item failed with return code";
    ASSERT_TRUE(kavtest::awaitEvent([&] { return host.logs().contains(failed); }, "the outcome's write to fail"));
    ASSERT_TRUE(killRun(service));

    // Back, with the item as the take-over left it.
    QFile::remove(redfishLog());
    ASSERT_TRUE(startController(kTakenOver));
    ASSERT_TRUE(tick());
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("Complete/Success")}));
    EXPECT_TRUE(lastResultLog(1).contains(QStringLiteral("Operation finished successfully"))) << lastResultLog(1).toStdString();
    EXPECT_TRUE(logged("that the controller did not take earlier is written now: Complete with (Success)"));
    EXPECT_EQ(installs(), 1);
}

// Mode autodeployreboot, a queue of an item the agent took over, a second
// install and a reset: a failure that the next tick finds for the first item
// stops the walk there; nothing after it is installed and no reset is asked.
TEST_F(QueuedRecovery, AFailureFoundForAnInterruptedItemStopsTheWalk)
{
    ASSERT_TRUE(host.cryptoOk());
    const QByteArray rest = R"(,
  {"Id": "2", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending", "UpdatableBy": ["RuntimeAgent"],
   "Component": "/redfish/v1/UpdateService/ComponentRepository/7"},
  {"Id": "3", "Command": "ResetServer", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]})";
    const struct
    {
        const char* what;
        QByteArray first;     // item 1; empty: the install below
        const char* written;  // item 1's outcome
        const char* resultLog; // what its "ResultLog" holds, when it is written
    } cases[] = {
        {"an install killed with its run: its outcome cannot be read", QByteArray(), "Exception/UpdateFailed",
         "was cut short by the end of an earlier run of KAV and its outcome cannot be read"},
        {"an item of the agent's in progress with a command it does not carry out",
         R"({"Id": "1", "Command": "ResetBmc", "State": "InProgress", "ResultLog": "!KAV!", "UpdatableBy": ["RuntimeAgent"]})",
         "Exception/UpdateNotApplicable", "!KAV!"},
        {"an install taken over whose component is gone",
         R"({"Id": "1", "Command": "ApplyUpdate", "Filename": "gone.zip", "State": "InProgress", "ResultLog": "!KAV!",
             "UpdatableBy": ["RuntimeAgent"]})",
         "Exception/UpdateBadParameter", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        seed("autodeployreboot", 3);
        int installsBefore = 0;
        if (c.first.isEmpty()) {
            ASSERT_TRUE(start(kOneInstall + rest));
            installsIn(120);
            QProcess run;
            ASSERT_TRUE(startRun(run, QStringLiteral("/svc")));
            const e2e::EndsProcess installer {folder(), recordedInstaller()};
            ASSERT_GT(installer.pid, 0);
            // The fake install has noted its call: on a loaded machine the
            // run records its launch before the fake has started.
            ASSERT_TRUE(kavtest::awaitEvent([&] { return installs() == 1; }, "the install to note its call"));
            ASSERT_TRUE(killRun(run));
            // The install dies too, before it reported anything.
            ::kill(static_cast<pid_t>(installer.pid), SIGKILL);
            ASSERT_TRUE(kavtest::awaitEvent([&] { return e2e::processWithArgument(folder()) == 0; }, "the install to end"));
            installsIn(0);
            installsBefore = 1;
            ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
            QFile::remove(redfishLog());
        } else {
            ASSERT_TRUE(start(c.first + rest));
            installsIn(0);
        }

        ASSERT_TRUE(tick());
        EXPECT_EQ(itemWrites(1).value(itemWrites(1).size() - 1), QLatin1String(c.written));
        if (*c.resultLog) {
            EXPECT_TRUE(lastResultLog(1).contains(QLatin1String(c.resultLog))) << lastResultLog(1).toStdString();
        }
        EXPECT_TRUE(itemWrites(2).isEmpty()) << itemWrites(2).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(itemWrites(3).isEmpty()) << itemWrites(3).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(installs(), installsBefore);
        EXPECT_EQ(reboots(), 0);
        EXPECT_TRUE(logged("Component state is Exception, further processing of the Kelo queue is skipped"));
    }
}

// The host's record of item 1 (taken over, InProgress "!KAV!"), in the form
// the agent writes it: its installer launched, its output going to output,
// with the members given added or replaced.
QByteArray itemRecord(const QString& output, const QJsonObject& more = QJsonObject())
{
    QJsonObject o {{QStringLiteral("uri"), kQueue + QStringLiteral("/1")},
                   {QStringLiteral("command"), QStringLiteral("ApplyUpdate")},
                   {QStringLiteral("fileName"), QStringLiteral("drv.zip")},
                   {QStringLiteral("component"), QStringLiteral("drv.zip")},
                   {QStringLiteral("launched"), true},
                   {QStringLiteral("firmware"), false},
                   {QStringLiteral("output"), output},
                   {QStringLiteral("ended"), false},
                   {QStringLiteral("exitStatus"), -1},
                   {QStringLiteral("consoleRead"), false},
                   {QStringLiteral("console"), QString()},
                   {QStringLiteral("note"), QString()}};
    for (auto it = more.begin(); it != more.end(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Item 1 taken over by an earlier run, and a host record of it that is there
// but cannot be read, or whose output cannot be read as the installer's:
// the next deploy settles the item at once as an outcome that cannot be
// read, saying why, and installs nothing.
TEST_F(QueuedRecovery, AHostRecordThatCannotBeReadSettlesTheItemAsAnOutcomeThatCannotBeRead)
{
    ASSERT_TRUE(host.cryptoOk());
    const QString record = host.root().path(QStringLiteral("/var/tmp/kav/queueditem.json"));
    const QString outside = host.root().path(QStringLiteral("/tmp/esxcli.log"));
    const QString output = folder() + QStringLiteral("/drv/drv.log");
    const auto writeRecord = [&](const QByteArray& text) {
        return host.root().writeFile(QStringLiteral("/var/tmp/kav/queueditem.json"), text)
            && QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    const auto inStaging = [&] { return QDir().mkpath(QFileInfo(output).path()); };
    // The whole console of a verbose install, as the record kept it.
    const QJsonObject ended {{QStringLiteral("ended"), true},
                             {QStringLiteral("exitStatus"), 0},
                             {QStringLiteral("consoleRead"), true},
                             {QStringLiteral("console"), QString::fromLatin1(kInstalled + QByteArray(1100 * 1024, 'v'))}};
    const auto outcome = [](const QJsonValue& state, const QJsonValue& word) {
        return QJsonObject {{QStringLiteral("outcome"),
                             QJsonObject {{QStringLiteral("State"), state},
                                          {QStringLiteral("ResultLog"), QString()},
                                          {QStringLiteral("Result"), QJsonObject {{QStringLiteral("MessageId"), word}}}}}};
    };
    const struct
    {
        const char* what;
        std::function<bool()> lay;
        const char* cause; // in the ResultLog and the log
    } cases[] = {
        {"a record that is not JSON",
         [&] { return writeRecord(R"({"uri": "/redfish/v1/UpdateService/UpdateTaskQueue/1", "launched": tru)"); },
         "it is not JSON"},
        {"a record over 1 MiB (a verbose installer's console)",
         [&] { return writeRecord(itemRecord(output, ended)); },
         "more than the 1048576"},
        {"an outcome the agent never writes",
         [&] { return writeRecord(itemRecord(output, outcome(QStringLiteral("Bogus"), 7))); },
         "its outcome has the State \"Bogus\", which the agent does not write"},
        {"an output outside the staging directory that reports a success",
         [&] { return host.root().writeFile(QStringLiteral("/tmp/esxcli.log"), kInstalled) && writeRecord(itemRecord(outside)); },
         "is not inside the staging directory"},
        {"an output that is a link in the staging directory to a success",
         [&] {
             return host.root().writeFile(QStringLiteral("/tmp/esxcli.log"), kInstalled) && inStaging()
                 && QFile::link(outside, output) && writeRecord(itemRecord(output));
         },
         "it is a symbolic link"},
        {"an output that is a FIFO in the staging directory",
         [&] { return inStaging() && ::mkfifo(QFile::encodeName(output).constData(), 0600) == 0 && writeRecord(itemRecord(output)); },
         "it is not a regular file"},
        {"an output that is /dev/zero",
         [&] { return writeRecord(itemRecord(QStringLiteral("/dev/zero"))); },
         "is not inside the staging directory"},
        {"a folder where the record belongs", [&] { return QDir().mkpath(record); }, "it is a folder"},
        {"a link where the record belongs, to a record of a success",
         [&] {
             return host.root().writeFile(QStringLiteral("/tmp/record.json"),
                                          itemRecord(output, outcome(QStringLiteral("Complete"), QStringLiteral("Success"))))
                 && QFile::link(host.root().path(QStringLiteral("/tmp/record.json")), record);
         },
         "it is a symbolic link"},
        {"a record others may write",
         [&] {
             return writeRecord(itemRecord(output))
                 && QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ReadOther | QFileDevice::WriteOther);
         },
         "it is writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        // What the row before left: a folder at the record's path, the
        // staging directory, the file a link named.
        QDir().rmdir(record);
        QFile::remove(record);
        QDir(folder()).removeRecursively();
        QFile::remove(outside);
        seed("autodeploy", 1);
        ASSERT_TRUE(start(kTakenOver));
        installsIn(0);
        ASSERT_TRUE(c.lay());

        const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
        // Not blocked by what it reads (the other rows go on).
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(installs(), 0);
        EXPECT_FALSE(r.out.contains("it is carried out again")) << r.out.constData();
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("Exception/UpdateFailed")}));
        const QString log = lastResultLog(1);
        EXPECT_TRUE(log.contains(QStringLiteral("its outcome cannot be read"))) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String(c.cause))) << log.toStdString();
        EXPECT_TRUE(logged(c.cause));
    }
    QDir().rmdir(record);
}

// A launch that cannot be recorded (the item's record, or the installer's
// process) starts no installer: a later run could not tell that it runs.
// The item fails with that cause.
TEST_F(QueuedRecovery, AnInstallerWhoseLaunchCannotBeRecordedIsNotStarted)
{
    ASSERT_TRUE(host.cryptoOk());
    const struct
    {
        const char* what;
        const char* file; // made a folder
    } cases[] = {
        {"the item's record", "/var/tmp/kav/queueditem.json"},
        {"the installer's process record", "/var/tmp/kav/queuedinstall.pid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stopEmulator();
        QFile::remove(redfishLog());
        host.tools().clearCalls(QStringLiteral("esxcli"));
        seed("autodeploy", 1);
        ASSERT_TRUE(start(kOneInstall));
        installsIn(0);
        const QString blocked = host.root().path(QLatin1String(c.file));
        ASSERT_TRUE(QDir().mkpath(blocked));

        const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(installs(), 0);
        EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/"), QStringLiteral("Exception/UpdateFailed")}));
        const QString log = lastResultLog(1);
        EXPECT_TRUE(log.contains(QStringLiteral("esxcli is not started"))) << log.toStdString();
        EXPECT_TRUE(log.contains(blocked + QStringLiteral(": it is not a regular file"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Unable to read the output of esxcli"))) << log.toStdString();
        EXPECT_TRUE(QDir().rmdir(blocked));
    }
}

// An installer whose console is far larger than a record may be: a run
// killed after the install, while the controller is slow to take the
// outcome, leaves a record of a few KiB, and the next deploy writes the
// outcome the installer reported from it, without installing again.
TEST_F(QueuedRecovery, AVerboseInstallerLeavesABoundedRecordThatIsReadBack)
{
    ASSERT_TRUE(host.cryptoOk());
    const QString record = host.root().path(QStringLiteral("/var/tmp/kav/queueditem.json"));
    seed("autodeploy", 1);
    // The take-over's write passes; the outcome's first write is answered
    // only after the run is gone.
    ASSERT_TRUE(start(kOneInstall, 0,
                      R"({"kind": "slow", "method": "PATCH", "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/1",
                          "exact": true, "skip": 1, "count": 1, "delayMs": 20000})"));
    QByteArray names;
    while (names.size() < (3 << 19))
        names += "Kelo_bootbank_drv_" + QByteArray::number(names.size()) + "_1.0, ";
    host.tools().answer(QStringLiteral("esxcli"),
                        "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n"
                        "   VIBs Installed: " + names + "\n",
                        0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});

    QProcess run;
    ASSERT_TRUE(startRun(run, QStringLiteral("-deploy")));
    ASSERT_TRUE(kavtest::awaitEvent([&] { return logged("Component (drv.zip) deployment completed with (Success)"); },
                                    "the install to end"));
    ASSERT_TRUE(killRun(run));
    ASSERT_EQ(itemWrites(1), QStringList({QStringLiteral("InProgress/")}));
    EXPECT_TRUE(QFileInfo::exists(record));
    EXPECT_LT(QFileInfo(record).size(), 16 * 1024);

    // Its slow answer is not waited for: the controller comes back as it
    // was when the run ended.
    emulator.kill();
    ASSERT_TRUE(kavtest::awaitEnd(emulator, "the emulator to end on SIGKILL"));
    QFile::remove(redfishLog());
    ASSERT_TRUE(startController(kTakenOver));
    const e2e::RunResult r = host.run({QStringLiteral("-deploy")});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.out.contains("The installation of the component drv.zip was cut short by the end of an earlier run "
                               "of KAV; the installer has ended and reported Success"))
        << r.out.constData();
    EXPECT_EQ(itemWrites(1), QStringList({QStringLiteral("Complete/Success")}));
    EXPECT_EQ(installs(), 1);
    EXPECT_FALSE(QFileInfo::exists(record));
}

} // namespace
