// The adapter's transport against the emulated controller: results, attempts
// and waits by status, the controller's message id from error bodies, the
// generic GET's parsing, the cross-process lock and an unusable lock file,
// and the client's session ending with the adapter.
#include "rest_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <string>
#include <thread>

#include "sysroot.h"

using keloemu::RedfishFault;
using resttest::RestTest;

namespace {

const char* const kManagers = "/redfish/v1/Managers/";

class TransportTest : public RestTest
{
protected:
    int requestsTo(const std::string& method, const std::string& path) const
    {
        int n = 0;
        for (const auto& e : keloemu::redfishService(*emu).log())
            if (e.method == method && keloemu::RedfishService::normalizePath(e.uri)
                    == keloemu::RedfishService::normalizePath(path))
                ++n;
        return n;
    }
};

TEST_F(TransportTest, StatusGivesResultAttemptsAndWaits)
{
    struct Case
    {
        const char* what;
        int status;           // 0: the controller's own answer
        bool reply;           // a bare scripted reply instead of an error body
        bool unauthorized;    // every request answered 401
        int expected;
        int requests;
        int waits;
    } cases[] = {
        {"200", 0, false, false, 0, 1, 0},
        {"204 ends at once", 204, true, false, 19, 1, 0},
        {"400", 400, false, false, 20, 3, 3},
        {"persistent 401: the client's one renewal, then final", 0, false, true, 21, 2, 0},
        {"404: three attempts, a wait after each", 404, false, false, 71, 3, 3},
        {"412", 412, false, false, 16, 3, 3},
        {"415", 415, false, false, 96, 3, 3},
        {"500", 500, false, false, 17, 3, 3},
        {"503", 503, false, false, 31, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropAdapter();
        service().clearFaults();
        service().clearLog();
        log->clear();
        if (c.unauthorized) {
            RedfishFault f;
            f.kind = RedfishFault::Unauthorized;
            f.count = -1;
            service().addFault(f);
        } else if (c.reply) {
            scriptReply(c.status, "", kManagers);
        } else if (c.status) {
            script(c.status, kManagers);
        }
        QByteArray response;
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(static_cast<int>(adapter().runRedfishLib("rawget", kManagers, response, QString())), c.expected);
        const qint64 elapsed = timer.elapsed();
        EXPECT_EQ(requestsTo("GET", kManagers), c.requests);
        EXPECT_EQ(retries(), c.waits);
        // Each wait is 2000 ms at the time scale of 1/100.
        EXPECT_GE(elapsed, c.waits * 20);
    }
    service().clearFaults();
}

TEST_F(TransportTest, NoDriverAndAccessDeniedAreFinal)
{
    for (int n = 0; n < 4; ++n)
        emu->setNodeMode(n, keloemu::NodeMode::Denied);
    QByteArray response;
    EXPECT_EQ(adapter().runRedfishLib("rawget", kManagers, response, QString()), RC_AccessDenied);
    EXPECT_EQ(retries(), 0);
    EXPECT_TRUE(service().log().empty());
}

TEST(TransportWithoutDriver, DriverMissingIsFinal)
{
    kavtest::TempRoot root;
    setenv("KAV_TIME_SCALE", "0.01", 1);
    ASSERT_TRUE(CGlobal::setTempDir(QString()));
    kavtest::LogCapture log(root.path(QStringLiteral("/capture.log")));
    KnalInitialize(nullptr);
    {
        CRISAdapter adapter(QString(), false, true);
        QByteArray response;
        EXPECT_EQ(adapter.runRedfishLib("rawget", kManagers, response, QString()), RC_DriverMissing);
        EXPECT_EQ(log.count(QStringLiteral("REST call failed, wait 2 seconds before retrying")), 0);
    }
    KnalTerminate();
}

TEST_F(TransportTest, ControllerMessageIdFromErrorBodies)
{
    const std::string serverSettings = "/redfish/v1/systems/1/NorvServerSettings/firmwaredriverbaselinesettings/";
    struct Step
    {
        const char* what;
        const char* verb;
        std::string path;
        int status;
        std::string body;       // a bare reply; empty: an error body naming messageId
        std::string messageId;
        const char* after;      // Kelomsgid afterwards
    } steps[] = {
        {"an error body sets it", "rawget", "/redfish/v1/Missing/", 404, "", "Base.1.0.ResourceMissingAtURI",
         "Base.1.0.ResourceMissingAtURI"},
        {"a bare failure keeps it", "rawget", "/redfish/v1/Bare/", 500, "-", "", "Base.1.0.ResourceMissingAtURI"},
        {"an empty message list keeps it", "rawpatch", "/redfish/v1/Managers/1/", 400,
         R"({"error":{"@Message.ExtendedInfo":[]}})", "", "Base.1.0.ResourceMissingAtURI"},
        {"the first entry, from the first brace on", "rawpost", "/redfish/v1/Managers/1/", 400,
         R"(text before {"error":{"@Message.ExtendedInfo":[{"MessageId":"First.1"},{"MessageId":"Second.1"}]}})",
         "", "First.1"},
        {"a failed GET of the server settings leaves it", "rawget", serverSettings, 404, "", "QX.1.Missing",
         "First.1"},
        {"a failed PATCH of the server settings sets it", "rawpatch", serverSettings, 400, "", "QX.1.Refused",
         "QX.1.Refused"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        service().clearFaults();
        if (s.body.empty())
            script(s.status, s.path, -1, "", s.messageId);
        else
            scriptReply(s.status, s.body == "-" ? std::string() : s.body, s.path);
        CHIntent payload;
        payload.amm(QStringLiteral("Name"), QStringLiteral("x"));
        QByteArray response;
        EXPECT_NE(adapter().performRIScalls(QLatin1String(s.verb), QString::fromStdString(s.path), response,
                                            QLatin1String(s.verb) == QLatin1String("rawget") ? CHIntent() : payload),
                  RC_NoError);
        EXPECT_EQ(CRISAdapter::Kelomsgid, QLatin1String(s.after));
    }
    EXPECT_TRUE(log->has(QStringLiteral("No error details in response")));
    EXPECT_TRUE(log->has(QStringLiteral("Kelo Error Msg ID is First.1")));
    service().clearFaults();
}

TEST_F(TransportTest, GetParsesFromTheFirstBraceToTheFirstZeroByte)
{
    struct Case
    {
        const char* what;
        std::string body;
        int expected;
        int requests;
        const char* value;   // member "a" of the parsed record
    } cases[] = {
        {"text before the brace", R"(lead {"a":"x"})", 0, 1, "x"},
        {"text after a zero byte", std::string(R"({"a":"y"})") + std::string(1, '\0') + "}}garbage", 0, 1, "y"},
        {"not JSON: 1, not retried", "{not json", 1, 1, nullptr},
        {"no brace: the client's 22, retried", "plain", 22, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().clearFaults();
        service().clearLog();
        scriptReply(200, c.body, "/redfish/v1/Thing/");
        HSharedPtr out;
        EXPECT_EQ(static_cast<int>(adapter().funcRISGet(QStringLiteral("/redfish/v1/Thing/"), out)), c.expected);
        EXPECT_EQ(requestsTo("GET", "/redfish/v1/Thing/"), c.requests);
        if (c.value) {
            ASSERT_TRUE(out);
            bool ok = false;
            EXPECT_EQ(out->gs(QStringLiteral("a"), ok), QLatin1String(c.value));
        }
    }
    service().clearFaults();
}

// Waits up to ms for one byte on fd; 0 when none came.
char readByte(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1)
        return c;
    return 0;
}

TEST_F(TransportTest, OneCallAtATimeAcrossProcessesAndAdapters)
{
    const QByteArray lockPath = QFile::encodeName(CRISAdapter::restLockPath());
    // Another process holds the lock: the adapter's call waits for it.
    {
        adapter();   // the lock file exists before the other process opens it
        int toParent[2];
        ASSERT_EQ(pipe(toParent), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = open(lockPath.constData(), O_RDWR);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            (void)!write(toParent[1], "L", 1);
            usleep(300 * 1000);
            _exit(0);
        }
        close(toParent[1]);
        ASSERT_EQ(readByte(toParent[0], 5000), 'L');
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(adapter().isKELOAccessible());
        EXPECT_GE(timer.elapsed(), 200);
        int status = 0;
        EXPECT_TRUE(kavtest::reapChild(child, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(toParent[0]);
    }
    // The adapter holds it: another process cannot take it until it is released.
    {
        ASSERT_EQ(adapter().lockNORVREST(), 0);
        int toParent[2];
        ASSERT_EQ(pipe(toParent), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = open(lockPath.constData(), O_RDWR);
            if (fd < 0)
                _exit(1);
            (void)!write(toParent[1], flock(fd, LOCK_EX | LOCK_NB) == 0 ? "T" : "B", 1);
            if (flock(fd, LOCK_EX) == 0)
                (void)!write(toParent[1], "T", 1);
            _exit(0);
        }
        close(toParent[1]);
        EXPECT_EQ(readByte(toParent[0], 5000), 'B');
        EXPECT_EQ(readByte(toParent[0], 150), 0);
        EXPECT_EQ(adapter().unlockNORVREST(), 0);
        EXPECT_EQ(readByte(toParent[0], 5000), 'T');
        int status = 0;
        EXPECT_TRUE(kavtest::reapChild(child, &status));
        close(toParent[0]);
    }
    // A second adapter in the same process is excluded the same way.
    {
        CRISAdapter second(QString(), false, true);
        ASSERT_EQ(adapter().lockNORVREST(), 0);
        std::atomic<bool> got{false};
        std::thread other([&] {
            if (second.lockNORVREST() == 0)
                got = true;
            second.unlockNORVREST();
        });
        usleep(150 * 1000);
        EXPECT_FALSE(got.load());
        EXPECT_EQ(adapter().unlockNORVREST(), 0);
        other.join();
        EXPECT_TRUE(got.load());
    }
}

TEST_F(TransportTest, UnusableLockFileRefusesEveryCall)
{
    const QString dir = CSysRoot::path(QStringLiteral("/var/tmp/kav"));
    const QString lock = CRISAdapter::restLockPath();
    ASSERT_TRUE(root.writeFile(QStringLiteral("/elsewhere"), "keep"));
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"a link", [&] { QFile::link(root.path(QStringLiteral("/elsewhere")), lock); }, "Lock file refused: "},
        {"a directory", [&] { QDir().mkdir(lock); }, "Lock file refused: "},
        {"readable by others",
         [&] {
             root.writeFile(QStringLiteral("/var/tmp/kav/kelorest.lock"), "");
             chmod(QFile::encodeName(lock).constData(), 0644);
         },
         "Lock file refused: it is accessible to group or others"},
        {"in a working directory others may write",
         [&] { chmod(QFile::encodeName(dir).constData(), 0777); }, "Unable to create the tmp directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dropAdapter();
        QFile::remove(lock);
        QDir(lock).removeRecursively();
        chmod(QFile::encodeName(dir).constData(), 0700);
        c.arrange();
        service().clearLog();
        log->clear();
        QByteArray response;
        EXPECT_EQ(adapter().runRedfishLib("rawget", kManagers, response, QString()), RC_Failure);
        EXPECT_EQ(adapter().lockNORVREST(), 1);
        QString state;
        EXPECT_EQ(adapter().getSecurityStatus(state), RC_Failure);
        EXPECT_TRUE(service().log().empty());
        EXPECT_TRUE(log->has(QStringLiteral("Unable to lock kelorest.lock")));
        EXPECT_TRUE(log->has(QLatin1String(c.reason)));
    }
    chmod(QFile::encodeName(dir).constData(), 0700);
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/elsewhere"))), "keep");
}

TEST_F(TransportTest, SessionEndsWithTheAdapterAndDeleteSessionSendsNothing)
{
    service().setAccount("admin", "pw");
    adapter().setKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw"));
    EXPECT_TRUE(adapter().isKELOAccessible());
    ASSERT_EQ(service().liveSessions(), 1u);
    service().clearLog();
    EXPECT_EQ(adapter().deleteSession(), RC_Failure);
    EXPECT_TRUE(service().log().empty());
    EXPECT_EQ(service().liveSessions(), 1u);
    dropAdapter();
    EXPECT_EQ(service().liveSessions(), 0u);
}

} // namespace
