#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "global.h"
#include "testsupport.h"

namespace {

class InstanceTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(root.mkdir(QStringLiteral("/tmp"), 01777)); }
    // A copy of sleep at program, a file of the root's "/bin" (a launched
    // program of that name), runs for a minute in child.
    void startSleepAs(const QString& program, QProcess& child)
    {
        ASSERT_TRUE(root.mkdir(QStringLiteral("/bin")));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        child.start(program, {QStringLiteral("60")});
        ASSERT_TRUE(child.waitForStarted(kavtest::kStartBoundMs));
    }
    kavtest::TempRoot root;
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
};

TEST_F(InstanceTest, ProcessProbe)
{
    EXPECT_TRUE(CGlobal::isProcessRunning(::getpid()));
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(CGlobal::isProcessRunning(child)) << "reaped: no such process";
    // 0 and negative ids name process groups: never a running process.
    for (qint64 pid : {qint64(0), qint64(-1), qint64(-static_cast<qint64>(::getpgrp()))})
        EXPECT_FALSE(CGlobal::isProcessRunning(pid)) << pid;
}

TEST_F(InstanceTest, UpdateManagerServiceInTheProcessList)
{
    kavtest::FakeTools fakes(root.path(QStringLiteral("/fakes")));
    struct Case { QByteArray list; bool running; int listings; };
    const Case cases[] = {
        {"    PID TTY          TIME CMD\n", false, 4},
        {"    PID TTY          TIME CMD\n 4711 ?        00:00:03 norvdak_service_x64\n", true, 3},
        {"    PID TTY          TIME CMD\n 4711 ?        00:00:03 norvdak_service_x86\n", true, 1},
        {"    PID TTY          TIME CMD\n 4711 ?        00:00:03 dak_service_x86a\n", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.constData());
        fakes.answer(QStringLiteral("ps"), c.list);
        fakes.clearCalls(QStringLiteral("ps"));
        EXPECT_EQ(CGlobal::checkForRunningNORVDAKInstance(), c.running);
        const QList<QStringList> calls = fakes.calls(QStringLiteral("ps"));
        EXPECT_EQ(calls.size(), c.listings) << "one listing per name, in order, stopping at the first hit";
        for (const QStringList& args : calls)
            EXPECT_EQ(args, QStringList());
    }
    // The listing comes through a pipe: nothing is left in the shared /tmp.
    EXPECT_EQ(QDir(root.path(QStringLiteral("/tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(InstanceTest, AgentInstancesAreCountedFromPsF)
{
    kavtest::FakeTools fakes(root.path(QStringLiteral("/fakes")));
    fakes.answer(QStringLiteral("ps"),
                 "UID          PID    PPID  C STIME TTY          TIME CMD\n"
                 "root       100       1  0 10:00 ?        00:00:01 /usr/local/kav/bin/kav /svc\n"
                 "root       200      99  0 10:01 pts/0    00:00:00 /usr/local/kav/bin/kav -stage uri=x\n"
                 "root       300      99  0 10:01 pts/0    00:00:00 /usr/local/kav/bin/kav /status\n",
                 1); // procps exits 1 when nothing matches; the listing still counts
    int service = -1, onDemand = -1;
    EXPECT_TRUE(CGlobal::checkNORVKAVInstanceisRunninginLinux(service, onDemand));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(onDemand, 1);
    EXPECT_EQ(fakes.calls(QStringLiteral("ps")).last(), (QStringList{QStringLiteral("-fC"), QStringLiteral("kav")}));
}

// A launched program is recorded with its pid and start time: it counts as
// running (for the update manager also in the instance check) only while a
// process with that pid runs with that start time; a reused pid, an ended or
// unreaped process, or a record that is a link does not count.
TEST_F(InstanceTest, LaunchedProcessRecordTellsALiveProcessFromAReusedPid)
{
    kavtest::FakeTools fakes(root.path(QStringLiteral("/fakes")));
    const QString record = root.path(QStringLiteral("/var/tmp/kav/updatemanager.pid"));
    // A program name with blanks and parentheses, as the kernel shows it in
    // its process status line.
    const QString program = root.path(QStringLiteral("/bin/dak (x) 1"));
    QProcess child;
    ASSERT_NO_FATAL_FAILURE(startSleepAs(program, child));
    const qint64 pid = child.processId();
    const quint64 start = CGlobal::processStartTime(pid);
    ASSERT_GT(start, 0u);

    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), 0) << "nothing recorded";
    EXPECT_FALSE(CGlobal::checkForRunningNORVDAKInstance());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    CGlobal::recordLaunchedProcess(CGlobal::UpdateManagerProgram, pid, program);
    const QList<QByteArray> fields = kavtest::readFile(record).split(' ');
    ASSERT_EQ(fields.size(), 6) << "pid, start time, time of launch, the program's name";
    EXPECT_EQ(fields.mid(0, 2), QList<QByteArray>({QByteArray::number(pid), QByteArray::number(start)}));
    EXPECT_GE(fields.at(2).toLongLong(), before);
    EXPECT_LE(fields.at(2).toLongLong(), QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(fields.mid(3), QList<QByteArray>({"dak", "(x)", "1\n"}));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(record).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), pid);
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram), 0) << "each program has its own record";
    EXPECT_TRUE(CGlobal::checkForRunningNORVDAKInstance());
    CGlobal::forgetLaunchedProcess(CGlobal::UpdateManagerProgram, pid + 1);
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), pid) << "kept: it names another pid";

    // The older form "pid start" is read as it was.
    ASSERT_TRUE(CGlobal::writePrivateFile(QByteArray::number(pid) + ' ' + QByteArray::number(start) + '\n', record));
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), pid);
    // The same pid with another start time: a reused pid, not the program.
    const QByteArray reused = QByteArray::number(pid) + ' ' + QByteArray::number(start + 1) + '\n';
    ASSERT_TRUE(CGlobal::writePrivateFile(reused, record));
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), 0);
    // A record reached through a link is not taken.
    const QString elsewhere = root.path(QStringLiteral("/elsewhere.pid"));
    ASSERT_TRUE(CGlobal::writePrivateFile(QByteArray::number(pid) + ' ' + QByteArray::number(start) + '\n', elsewhere));
    ASSERT_TRUE(QFile::remove(record));
    ASSERT_TRUE(QFile::link(elsewhere, record));
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), 0);
    ASSERT_TRUE(QFile::remove(record));

    CGlobal::recordLaunchedProcess(CGlobal::UpdateManagerProgram, pid, program);
    child.kill();
    ASSERT_TRUE(child.waitForFinished(5000));
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram), 0) << "ended";
    CGlobal::forgetLaunchedProcess(CGlobal::UpdateManagerProgram, pid);
    EXPECT_FALSE(QFileInfo::exists(record));

    // Ended but not yet reaped: no start time, not running.
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(kavtest::waitFor([&] { return CGlobal::processStartTime(zombie) == 0; }, kavtest::kEventBoundMs));
    EXPECT_TRUE(CGlobal::isProcessRunning(zombie)) << "kill() still finds it";
    ::waitpid(zombie, nullptr, 0);
}

// Where the process table is hidden (a host without one), a launch is still
// recorded, without an error: its process counts while it is alive, was
// launched in the current boot and runs the recorded program (told by the
// host's process list); an ended process, another program at that pid, a
// launch before the host's boot, or a boot that cannot be read does not
// count.
TEST_F(InstanceTest, WithoutTheProcessTableALaunchCountsWhileItsProgramOfThisBootLives)
{
    kavtest::FakeTools fakes(root.path(QStringLiteral("/fakes")));
    const QString record = root.path(QStringLiteral("/var/tmp/kav/queuedinstall.pid"));
    const QString program = root.path(QStringLiteral("/bin/esxcli"));
    QProcess child;
    ASSERT_NO_FATAL_FAILURE(startSleepAs(program, child));
    const qint64 pid = child.processId();
    const qint64 bootSeconds = QDateTime::currentSecsSinceEpoch() - 600;
    ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/boottime"), QByteArray::number(bootSeconds)));

    struct Hidden
    {
        Hidden() { ::setenv("KAV_HIDE_PROCESS_TABLE", "1", 1); }
        ~Hidden() { ::unsetenv("KAV_HIDE_PROCESS_TABLE"); }
    } hidden;
    ASSERT_FALSE(CGlobal::hasProcessTable());
    EXPECT_EQ(CGlobal::processStartTime(pid), 0u);
    CGlobal::recordLaunchedProcess(CGlobal::QueuedInstallProgram, pid, program);
    EXPECT_FALSE(log.has(QStringLiteral("Could not record the launched process"))) << log.text().toStdString();
    const QByteArray written = kavtest::readFile(record);
    const QList<QByteArray> fields = written.split(' ');
    ASSERT_EQ(fields.size(), 4) << written.constData();
    EXPECT_EQ(fields.at(0), QByteArray::number(pid));
    EXPECT_EQ(fields.at(1), "0") << "no start time to give";
    EXPECT_EQ(fields.at(3), "esxcli\n");

    const QByteArray launchedBeforeBoot = QByteArray::number(pid) + " 0 " + QByteArray::number((bootSeconds - 10) * 1000)
        + " esxcli\n";
    const struct
    {
        const char* what;
        QByteArray record;
        bool bootReadable;
        qint64 running;
    } cases[] = {
        {"as recorded", written, true, pid},
        {"another program at that pid", QByteArray(written).replace("esxcli", "dak_bin_x64"), true, 0},
        {"launched before the host's boot", launchedBeforeBoot, true, 0},
        {"a boot that cannot be read", written, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CGlobal::writePrivateFile(c.record, record));
        if (c.bootReadable)
            fakes.forget(QStringLiteral("esxcli"), {QStringLiteral("system")});
        else
            fakes.answer(QStringLiteral("esxcli"), QByteArray(), 1, {QStringLiteral("system")});
        EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram), c.running);
    }
    fakes.forget(QStringLiteral("esxcli"), {QStringLiteral("system")});
    ASSERT_TRUE(CGlobal::writePrivateFile(written, record));
    EXPECT_TRUE(fakes.calls(QStringLiteral("ps")).contains(QStringList())) << "the host's process list was read";
    child.kill();
    ASSERT_TRUE(child.waitForFinished(kavtest::kEventBoundMs));
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram), 0) << "ended";

    // Ended and reaped while the host's list was taken (after kill() found
    // it): the list has no line for it, and kill() no longer finds it.
    kavtest::WaitedProgram vanishing(program, {QStringLiteral("60")});
    ASSERT_GT(vanishing.pid(), 0);
    CGlobal::recordLaunchedProcess(CGlobal::QueuedInstallProgram, vanishing.pid(), program);
    ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/ps.vanish"), QByteArray::number(vanishing.pid()) + '\n'));
    log.clear();
    EXPECT_EQ(CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram), 0) << "ended while the list was taken";
    EXPECT_TRUE(vanishing.reaped()) << "the listing made it vanish";
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/fakes/ps.vanish"))));
    EXPECT_TRUE(log.has(QStringLiteral("Process %1 of %2 has ended").arg(vanishing.pid()).arg(record)))
        << log.text().toStdString();
}

TEST_F(InstanceTest, FixedAnswers)
{
    for (CGlobal::InstanceToCheck w : {CGlobal::SERVICE_INSTANCE, CGlobal::ONDEMAND_INSTANCE}) {
        EXPECT_TRUE(CGlobal::checkForRunningNorvToolsInstance(w));
        EXPECT_TRUE(CGlobal::checkForFileLock(w));
    }
}

// One agent process at a time: the service lock and the work lock are
// private files of the working directory, held across processes (not
// inherited by the programs the agent starts); the on-demand probe reports
// another process holding the work lock, not a mere "kav" process.
TEST_F(InstanceTest, ServiceAndWorkLocksAcrossTwoProcesses)
{
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const bool service = !CGlobal::lockRunningNorvToolsInstance(CGlobal::SERVICE_INSTANCE);
        const bool work = CGlobal::lockAgentWork(0) == CGlobal::WorkLockTaken;
        const char got = service && work ? 'T' : 'F';
        (void)!::write(ready[1], &got, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char childGot = 0;
    ASSERT_EQ(::read(ready[0], &childGot, 1), 1);
    ASSERT_EQ(childGot, 'T') << "the first process takes both locks";

    EXPECT_TRUE(CGlobal::lockRunningNorvToolsInstance(CGlobal::SERVICE_INSTANCE)) << "a second service";
    EXPECT_TRUE(CGlobal::isAnotherAgentAtWork());
    EXPECT_TRUE(CGlobal::isNORVKAVOnDemandRunning());
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(CGlobal::lockAgentWork(300), CGlobal::WorkLockBusy);
    EXPECT_GE(waited.elapsed(), 300) << "waits for the bound before it gives up";
    waited.restart();
    EXPECT_EQ(CGlobal::lockAgentWork(60000, [] { return true; }), CGlobal::WorkLockBusy);
    EXPECT_LT(waited.elapsed(), 5000) << "a caller that gives up ends the wait";
    EXPECT_FALSE(CGlobal::holdsAgentWorkLock());

    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(CGlobal::isAnotherAgentAtWork()) << "released when the holder ends";
    EXPECT_FALSE(CGlobal::lockRunningNorvToolsInstance(CGlobal::SERVICE_INSTANCE));
    EXPECT_FALSE(CGlobal::lockRunningNorvToolsInstance(CGlobal::SERVICE_INSTANCE)) << "again from the same process";
    EXPECT_EQ(CGlobal::lockAgentWork(0), CGlobal::WorkLockTaken);
    EXPECT_TRUE(CGlobal::holdsAgentWorkLock());
    EXPECT_FALSE(CGlobal::isAnotherAgentAtWork()) << "this process's own lock is no other's";
    for (const char* name : {"/var/tmp/kav/kavservice.lock", "/var/tmp/kav/kavwork.lock"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(root.path(QLatin1String(name))).constData(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // Not inherited by the programs the agent starts.
    QProcess other;
    other.start(QStringLiteral("flock"), {QStringLiteral("-n"), QStringLiteral("-s"),
                                          root.path(QStringLiteral("/var/tmp/kav/kavwork.lock")), QStringLiteral("true")});
    ASSERT_TRUE(other.waitForFinished(5000));
    EXPECT_NE(other.exitCode(), 0) << "held here, so another process cannot share it";
    CGlobal::unlockAgentWork();
    EXPECT_FALSE(CGlobal::holdsAgentWorkLock());
    CGlobal::unlockFileForConcurrency(CGlobal::SERVICE_INSTANCE);

    // A kav process that holds no work lock is not at work.
    const QString kav = root.path(QStringLiteral("/opt/kav/bin/kav"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(kav).path()));
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/cat"), kav));
    QProcess idle;
    idle.start(kav, QStringList{QStringLiteral("deploy"), QStringLiteral("-")});
    ASSERT_TRUE(idle.waitForStarted());
    EXPECT_FALSE(CGlobal::isNORVKAVOnDemandRunning());
    idle.kill();
    idle.waitForFinished();
}

TEST_F(InstanceTest, WorkLockIsNeverTakenThroughALink)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    const QString victim = root.path(QStringLiteral("/victim.txt"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/victim.txt"), "precious"));
    const QString lockFile = root.path(QStringLiteral("/var/tmp/kav/kavwork.lock"));
    ASSERT_TRUE(QFile::link(victim, lockFile));
    EXPECT_EQ(CGlobal::lockAgentWork(0), CGlobal::WorkLockUnusable);
    EXPECT_TRUE(CGlobal::lockRunningNorvToolsInstance(CGlobal::ONDEMAND_INSTANCE));
    EXPECT_TRUE(log.has(QStringLiteral("Unable to create %1 file").arg(lockFile)));
    EXPECT_EQ(kavtest::readFile(victim), "precious");
    EXPECT_FALSE(CGlobal::isAnotherAgentAtWork());
}

// The service counts as running only while its pid file names a live
// "kav /svc" process other than the one asking: a stale file naming an
// ended process, or a pid reused by another program, is no service.
TEST_F(InstanceTest, ServiceRunningFromPidFileAndLiveProcess)
{
    ASSERT_TRUE(kavtest::service::layFakeService(root));
    const QString program = root.path(QStringLiteral("/opt/kav/bin/kav"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run")));
    QProcess service, onDemand, sleeper;
    service.start(program, {QStringLiteral("/svc")});
    onDemand.start(program, {QStringLiteral("-status")});
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    for (QProcess* p : {&service, &onDemand, &sleeper})
        ASSERT_TRUE(p->waitForStarted(kavtest::kStartBoundMs));
    const QByteArray live = QByteArray::number(service.processId());
    // The cases write the pid file themselves: the service's own write must
    // be done first, or it can land between a case's write and its check.
    const QString pidFile = root.path(QStringLiteral("/var/run/kavd.pid"));
    ASSERT_TRUE(kavtest::waitFor(
        [&] {
            QFile f(pidFile);
            return f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == live;
        },
        kavtest::kEventBoundMs));

    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(ended.waitForStarted(kavtest::kStartBoundMs));
    const QByteArray gone = QByteArray::number(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(kavtest::kEventBoundMs));

    struct Case
    {
        const char* what;
        bool writeFile;
        QByteArray content;
        bool running;
    } cases[] = {
        {"no pid file", false, "", false},
        {"the live service", true, live, true},
        {"the live service, with a line break", true, live + "\n", true},
        {"kav, but not the service", true, QByteArray::number(onDemand.processId()), false},
        {"an unrelated live process", true, QByteArray::number(sleeper.processId()), false},
        {"init", true, "1", false},
        {"a process that has ended", true, gone, false},
        {"this process itself", true, QByteArray::number(static_cast<qlonglong>(::getpid())), false},
        {"an empty file", true, "", false},
        {"no number", true, "kavd", false},
        {"zero names no process", true, "0", false},
        {"negative", true, "-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(root.path(QStringLiteral("/var/run/kavd.pid")));
        if (c.writeFile) {
            ASSERT_TRUE(root.writeFile(QStringLiteral("/var/run/kavd.pid"), c.content));
        }
        EXPECT_EQ(CGlobal::isNORVKAVServiceRunning(), c.running);
    }
    for (QProcess* p : {&service, &onDemand, &sleeper}) {
        p->kill();
        p->waitForFinished(5000);
    }
}

TEST_F(InstanceTest, PidFileWriteReadDelete)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/run")));
    const QString pidFile = root.path(QStringLiteral("/var/run/kavd.pid"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/run/kavd.pid"), "123456789012\n"));
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(kavtest::readFile(pidFile), QByteArray::number(::getpid()));
    int pid = 0;
    EXPECT_TRUE(CGlobal::readLinuxServicePidFile(pid));
    EXPECT_EQ(pid, ::getpid());

    // A file that names no process is not a pid file: pid stays untouched,
    // so no caller ends up signalling 0 (its own process group) or -1.
    struct Case { QByteArray content; bool ok; int pid; };
    const Case cases[] = {
        {" 4711 \nextra\n", true, 4711},
        {"0\n", false, 99},
        {"-1", false, 99},
        {"not a pid", false, 99},
        {"", false, 99},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/var/run/kavd.pid"), c.content));
        pid = 99;
        EXPECT_EQ(CGlobal::readLinuxServicePidFile(pid), c.ok) << c.content.constData();
        EXPECT_EQ(pid, c.pid) << c.content.constData();
    }

    CGlobal::deleteLinuxServicePidFile();
    EXPECT_FALSE(QFile::exists(pidFile));
    CGlobal::deleteLinuxServicePidFile(); // a missing file is fine
    pid = 99;
    EXPECT_FALSE(CGlobal::readLinuxServicePidFile(pid));
    EXPECT_EQ(pid, 99);
    EXPECT_TRUE(log.has(QStringLiteral("NorvTools: deleteLinuxServicePidFile")));
}

} // namespace
