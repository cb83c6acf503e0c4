// What keeps the built kav from the emulated controller is told as what it
// is: every channel node taken, the REST lock kept by another process past
// its bound (naming that process), a lock file that is not the agent's own,
// or a channel that fails; only the first two say to retry later, and each
// command exits 1. A pair of credentials
// set while no node is free is neither refused nor stored. And the service
// that starts while the nodes are taken, or while its own record holds a
// value it cannot use, fails that tick alone: it keeps its pid file, runs
// once the condition clears and ends cleanly on a stop.
#include "kavhost.h"
#include "sysroot.h"

#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

using e2e::EmulatorStops;
using e2e::KavHost;
using e2e::RunResult;

const QByteArray kNoNodeFree = "The Kelo controller channel is busy, please retry the command later.";
const QByteArray kRetryLater = "please retry the command later";
const QByteArray kPairRefused = "Kelo cannot be accessed with the username and password supplied.";

QByteArray records(int pollingInterval)
{
    return R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": )"
        + QByteArray::number(pollingInterval)
        + R"(, "Mode": "autodeploy", "OperationRequestor": "OS Administrator", "IsSelfUpdate": false,)"
          R"( "SelfUpdateStatus": "None"},)"
          R"( "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",)"
          R"( "MessageID": ""}})";
}

// The emulator's channel nodes, each held by the test as a driver's open
// holds one: connected and greeted open, until released.
class HeldNodes
{
public:
    HeldNodes(const KavHost& host, int count)
    {
        for (int n = 0; n < count; ++n) {
            const QByteArray path = QFile::encodeName(
                host.root().path(QStringLiteral("/vmfs/devices/char/vmkdriver/norvkelo-d0ccb%1").arg(n)));
            struct sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            // Reached as the channel driver reaches it, however deep the root.
            int dirFd = -1;
            const std::string address = CSysRoot::socketAddress(path.toStdString(), dirFd);
            if (address.empty()) {
                ADD_FAILURE() << "node path too long: " << path.constData();
                return;
            }
            memcpy(addr.sun_path, address.c_str(), address.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            const int connectErrno = errno;
            if (dirFd >= 0)
                ::close(dirFd);
            if (!connected) {
                ADD_FAILURE() << "cannot connect to node " << n << ": " << std::strerror(connectErrno);
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            m_fds.push_back(fd);
            struct pollfd p = {fd, POLLIN, 0};
            unsigned char greeting[4] = {};
            if (::poll(&p, 1, kavtest::kEventBoundMs) != 1 || ::recv(fd, greeting, sizeof greeting, 0) < 1
                || greeting[0] != 'O') {
                ADD_FAILURE() << "node " << n << " was not greeted open";
                return;
            }
        }
        m_held = true;
    }
    ~HeldNodes() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
        m_held = false;
    }

private:
    std::vector<int> m_fds;
    bool m_held = false;
};

// "kelorest.lock" of the agent's working directory held by a child of the
// test (util-linux flock, which keeps the lock while its command runs).
class HeldRestLock
{
public:
    explicit HeldRestLock(const KavHost& host)
    {
        if (!host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700)) {
            ADD_FAILURE() << "cannot make the working directory";
            return;
        }
        const QString lock = host.root().path(QStringLiteral("/var/tmp/kav/kelorest.lock"));
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "cannot make the lock file";
            return;
        }
        ::close(fd);
        m_holder.start(QStringLiteral("flock"),
                       {QStringLiteral("-x"), lock, QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("echo held && exec cat")});
        m_held = m_holder.waitForStarted(kavtest::kStartBoundMs)
            && kavtest::awaitEvent([&] { return m_holder.waitForReadyRead(10) || m_holder.bytesAvailable() > 0; },
                                   "the holder to take the REST lock");
    }
    ~HeldRestLock()
    {
        m_holder.kill();
        m_holder.waitForFinished(kavtest::kEventBoundMs);
    }
    bool held() const { return m_held; }
    qint64 pid() const { return m_holder.processId(); }

private:
    QProcess m_holder;
    bool m_held = false;
};

TEST(ChannelFaults, ACommandSaysWhichConditionKeptItFromKelo)
{
    enum Condition { NodesTaken, LockKept, LockFileALink, SecurityPreparationFails };
    const struct
    {
        const char* what;
        Condition condition;
        QStringList args;
    } rows[] = {
        {"every channel node taken", NodesTaken, {QStringLiteral("-status")}},
        {"every channel node taken, a setting", NodesTaken, {QStringLiteral("-set"), QStringLiteral("rebootdelay=900")}},
        {"the REST lock kept past its bound", LockKept, {QStringLiteral("-status")}},
        {"the REST lock file a link, not the agent's own file", LockFileALink, {QStringLiteral("-status")}},
        // The controller answers the channel's key agreement with an error
        // reply, each time: the channel cannot be prepared.
        {"the channel's security preparation fails", SecurityPreparationFails, {QStringLiteral("-status")}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records(60));
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(
            emulator, r.condition == SecurityPreparationFails
                ? R"({"security": {"allowAnonymous": true}, "faults": [{"kind": "error", "command": 321, "repeat": -1}]})"
                : QByteArray()));
        const EmulatorStops stops {emulator};
        std::unique_ptr<HeldNodes> nodes;
        std::unique_ptr<HeldRestLock> lock;
        QByteArray expected;
        if (r.condition == NodesTaken) {
            nodes = std::make_unique<HeldNodes>(host, 4);
            ASSERT_TRUE(nodes->held());
            expected = kNoNodeFree;
        } else if (r.condition == LockKept) {
            lock = std::make_unique<HeldRestLock>(host);
            ASSERT_TRUE(lock->held());
            expected = "The Kelo controller channel lock is held by process " + QByteArray::number(lock->pid())
                + ", please retry the command later.";
        } else if (r.condition == LockFileALink) {
            ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/elsewhere"), ""));
            ASSERT_EQ(::symlink(QFile::encodeName(host.root().path(QStringLiteral("/elsewhere"))).constData(),
                                QFile::encodeName(host.root().path(QStringLiteral("/var/tmp/kav/kelorest.lock")))
                                    .constData()),
                      0);
            expected = "KAV cannot use its Kelo controller channel lock file /var/tmp/kav/kelorest.lock; see the log "
                       "for the reason.";
        } else {
            // The channel's own code follows (the reset's time-out here).
            expected = "Communication to Kelo failed: the Kelo controller channel failed with error ";
        }

        const RunResult run = host.run(r.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1) << run.out.constData();
        EXPECT_TRUE(run.out.contains(expected)) << run.out.constData();
        EXPECT_EQ(run.out.contains(kRetryLater), r.condition == NodesTaken || r.condition == LockKept)
            << run.out.constData();
        // The log wraps its lines at 100 characters.
        EXPECT_TRUE(host.logs().replace('\n', "").contains(expected));
    }
}

// The pair is not tried while no node is free: neither refused nor stored.
TEST(ChannelFaults, CredentialsSetWhileNoNodeIsFreeAreNotStored)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    host.seedRecords(records(60));
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator, R"({"controller": {"securityState": 3},
        "security": {"allowAnonymous": true, "accounts": [{"user": "admin", "password": "Adm-77pw", "privileges": 31}]},
        "redfish": {"accounts": {"admin": "Adm-77pw"}}})"));
    const EmulatorStops stops {emulator};
    const QString keyFile = host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"));
    HeldNodes nodes(host, 4);
    ASSERT_TRUE(nodes.held());

    const RunResult run =
        host.run({QStringLiteral("-set"), QStringLiteral("kelousername=admin"), QStringLiteral("kelopassword=Adm-77pw")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.out.constData();
    EXPECT_TRUE(run.out.contains(kNoNodeFree)) << run.out.constData();
    EXPECT_FALSE(run.out.contains(kPairRefused)) << run.out.constData();
    EXPECT_FALSE(run.out.contains("Successfully saved")) << run.out.constData();
    EXPECT_FALSE(QFileInfo::exists(keyFile));
    EXPECT_FALSE(host.logs().contains("Adm-77pw"));
}

// The service starts while the condition holds: that tick fails, logged; the
// service keeps its pid file, runs its work (writing "Running") once the
// condition has cleared, and ends cleanly on SIGTERM.
TEST(ChannelFaults, TheServiceStartingWhileKeptFromKeloRunsOnceThatClears)
{
    enum Condition { NodesTaken, IntervalRefused };
    const struct
    {
        const char* what;
        Condition condition;
        QByteArray failure; // logged by the failed start
    } rows[] = {
        {"every channel node taken", NodesTaken, kNoNodeFree},
        // The set command accepts 2 to 1440 minutes: the record's check refuses 1.
        {"the own record's polling interval out of range", IntervalRefused,
         "The record /redfish/v1/systems/1/norvkav/ on Kelo cannot be used: the member \"PollingIntervalInMinutes\" "
         "holds a value that is not allowed."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        host.seedRecords(records(r.condition == IntervalRefused ? 1 : 60));
        QProcess emulator;
        ASSERT_TRUE(host.startEmulator(emulator));
        const EmulatorStops stops {emulator};
        HeldNodes nodes(host, r.condition == NodesTaken ? 4 : 0);
        ASSERT_TRUE(nodes.held());
        const auto logs = [&host] { return host.logs().replace('\n', ""); };

        QProcess service;
        service.setProcessEnvironment(host.env());
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
        const qint64 servicePid = service.processId();
        struct Kills
        {
            QProcess& p;
            ~Kills()
            {
                if (p.state() != QProcess::NotRunning) {
                    p.kill();
                    p.waitForFinished(kavtest::kEventBoundMs);
                }
            }
        } kills {service};
        // A service that ends by itself ends every wait with it.
        const auto ended = [&service] { return service.state() == QProcess::NotRunning || service.waitForFinished(0); };
        const QByteArray failed = "Application error: " + r.failure;
        ASSERT_TRUE(kavtest::awaitEvent(
            [&] { return ended() || (logs().contains(failed) && QFileInfo::exists(host.pidFile())); },
            "the start to fail and the pid file to be written"));
        ASSERT_FALSE(ended()) << "the service ended at its start, exit " << service.exitCode() << ":\n"
                              << logs().constData();
        EXPECT_EQ(kavtest::readFile(host.pidFile()), QByteArray::number(servicePid));
        EXPECT_NE(host.serviceState(), QStringLiteral("Running"));

        if (r.condition == NodesTaken)
            nodes.release();
        else
            ASSERT_TRUE(host.seedRecords(records(60)));
        const bool ran = kavtest::awaitEvent(
            [&] { return ended() || host.serviceState() == QStringLiteral("Running"); },
            "a later tick to run its work and write \"Running\"");
        const bool alive = !ended();
        if (alive)
            ::kill(static_cast<pid_t>(servicePid), SIGTERM);
        ASSERT_TRUE(kavtest::awaitEnd(service, "the service to end on SIGTERM"));
        ASSERT_TRUE(ran && alive) << "the service ended by itself, exit " << service.exitCode() << ":\n"
                                  << logs().constData();
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0);
        EXPECT_EQ(host.serviceState(), QStringLiteral("Stopped"));
        EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
        EXPECT_TRUE(logs().contains("Service stopped")) << logs().constData();
        EXPECT_FALSE(logs().contains("Service stopped after a failure")) << logs().constData();
    }
}

// The controller goes away under the running service (its nodes gone): the
// ticks that follow say the channel failed, never that it is busy.
TEST(ChannelFaults, TheServiceWhoseControllerWentAwaySaysTheChannelFailed)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    // A tick's work every 2 minutes: 12 s at the harness's time scale.
    host.seedRecords(records(2));
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator));
    struct Kills
    {
        QProcess& p;
        ~Kills()
        {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(kavtest::kEventBoundMs);
            }
        }
    } killsEmulator {emulator};
    const auto logs = [&host] { return host.logs().replace('\n', ""); };

    QProcess service;
    service.setProcessEnvironment(host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    const qint64 servicePid = service.processId();
    Kills killsService {service};
    const auto ended = [&service] { return service.state() == QProcess::NotRunning || service.waitForFinished(0); };
    ASSERT_TRUE(kavtest::awaitEvent([&] { return ended() || host.serviceState() == QStringLiteral("Running"); },
                                    "the first tick to write \"Running\""));
    ASSERT_FALSE(ended()) << logs().constData();

    emulator.terminate();
    ASSERT_TRUE(kavtest::awaitEnd(emulator, "the emulator to end on SIGTERM"));
    ASSERT_FALSE(QFileInfo::exists(host.root().path(QStringLiteral("/vmfs/devices/char/vmkdriver/norvkelo-d0ccb0"))));
    const QByteArray failed = "Application error: Communication to Kelo failed: the Kelo controller channel failed";
    const bool told = kavtest::awaitEvent([&] { return ended() || logs().contains(failed); },
                                          "a later tick to say that the channel failed");
    const bool alive = !ended();
    if (alive)
        ::kill(static_cast<pid_t>(servicePid), SIGTERM);
    ASSERT_TRUE(kavtest::awaitEnd(service, "the service to end on SIGTERM"));
    EXPECT_TRUE(told && alive) << logs().constData();
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(logs().contains("No controller channel node became free")) << logs().constData();
    EXPECT_FALSE(logs().contains(kNoNodeFree));
    EXPECT_FALSE(QFileInfo::exists(host.pidFile()));
}

} // namespace
