// The activate command: the gate (request state, requestor and queued mode,
// the reboot since the deployment), the reboot options, the operator's
// confirmation through standard input and the reboot request through esxcli.
#include "dakfixture.h"

#include <QDateTime>

#include <fcntl.h>
#include <unistd.h>

#include "rebootcommandexecutor.h"

namespace {

using daktest::DakTest;

const qint64 kBoot = 1767000000; // the host's boot instant in these tests

QString bootText(qint64 secondsBeforeBoot)
{
    return QDateTime::fromSecsSinceEpoch(kBoot - secondsBeforeBoot).toString(QStringLiteral("yyyyMMddhhmmss"));
}

// Standard input reads from a pipe holding the text (closed after it) while alive.
class StdinFrom
{
public:
    explicit StdinFrom(const QByteArray& text)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        if (!text.isEmpty() && ::write(fds[1], text.constData(), static_cast<size_t>(text.size())) < 0)
            ADD_FAILURE() << "pipe write";
        ::close(fds[1]);
        m_saved = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinFrom()
    {
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved = -1;
};

class ActivateTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        ::chmod(QFile::encodeName(dakDir).constData(), 0700);
        ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/boottime"), QByteArray::number(kBoot)));
    }

    // The request and its reboot options; options is the JSON of "RebootOptions"
    // (empty: none).
    void request(const QString& state, const QByteArray& options, const QString& lastBoot = bootText(0),
                 const QString& requestor = QStringLiteral("OS Administrator"))
    {
        QByteArray json = R"({
  "norvkav": {"OperationRequestor": "@R", "StagingDirectory": "/var/tmp/kav/stagingdirectory", "LastBootUptime": "@B"},
  "settings": {"RequestStatus": "@S", "MessageID": "", "DirectDeploy": false@O},
  "systeminventory": {"HasFailedDependencies": false}
})";
        json.replace("@R", requestor.toUtf8()).replace("@B", lastBoot.toUtf8()).replace("@S", state.toUtf8());
        json.replace("@O", options.isEmpty() ? QByteArray() : ", \"RebootOptions\": " + options);
        ASSERT_TRUE(seedAll(json));
        dak();
    }

    std::unique_ptr<CRebootCommandExecutor> executor(bool confirm, bool queued)
    {
        return std::make_unique<CRebootCommandExecutor>(false, true, view(), confirm, queued);
    }

    QString stored(const char* ns, const char* name)
    {
        dak();
        return view().getString(QLatin1String(ns), QLatin1String(name));
    }

    QList<QStringList> reboots() const
    {
        QList<QStringList> out;
        for (const QStringList& call : fakes.calls(QStringLiteral("esxcli")))
            if (call.value(1) == QLatin1String("shutdown"))
                out << call;
        return out;
    }
};

const QByteArray kAlways = R"({"Action": "Always", "DelaySeconds": 60, "RebootMessage": "bye"})";

TEST_F(ActivateTest, GateOnStateRequestorAndTheRebootSinceTheDeployment)
{
    struct Case
    {
        const char* state;
        const char* requestor;
        bool queued;
        QString lastBoot;
        bool allowed;
        const char* logged;
    };
    const Case cases[] = {
        {"installedpendingreboot", "OS Administrator", false, bootText(5), true, nullptr},
        {"InstalledPendingReboot", "OS Administrator", false, bootText(6), false,
         "Reboot detected. Use -verify command to move the state to activated"},
        {"Activating", "OS Administrator", false, bootText(0), false,
         "Current deploy status is Activating. Activation cannot be performed."},
        {"Idle", "os administrator", true, bootText(600), true, nullptr},
        {"Idle", "os administrator", false, bootText(0), false, "Current deploy status is Idle."},
        {"Idle", "NorvCyndra", true, bootText(0), false, "Current deploy status is Idle."},
        // No stored boot time: no reboot is claimed.
        {"InstalledPendingReboot", "OS Administrator", false, QString(), true, "LastBootUptime \"\" is not a boot time"},
        {"InstalledPendingReboot", "OS Administrator", false, QStringLiteral("garbage"), true, "LastBootUptime \"garbage\" is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.requestor + " " + c.lastBoot.toStdString());
        request(QLatin1String(c.state), kAlways, c.lastBoot, QLatin1String(c.requestor));
        EXPECT_EQ(executor(false, c.queued)->isCommandAllowed(), c.allowed);
        if (c.logged) {
            EXPECT_TRUE(log.has(QLatin1String(c.logged)));
        }
    }

    // The host's boot time cannot be read: logged as an error, not refused.
    fakes.answer(QStringLiteral("esxcli"), "", 1, {QStringLiteral("system"), QStringLiteral("stats")});
    request(QStringLiteral("InstalledPendingReboot"), kAlways, bootText(600));
    EXPECT_TRUE(executor(false, false)->isCommandAllowed());
    EXPECT_TRUE(log.has(QStringLiteral("The host's boot time is unknown")));
}

TEST_F(ActivateTest, RebootOptionsDecideWhetherAndHowTheHostReboots)
{
    struct Case
    {
        QByteArray options;
        RetCode result;
        const char* delay; // nullptr: no reboot request
        const char* state;
    };
    const Case cases[] = {
        {R"({"Action": "No", "DelaySeconds": 60})", RC_Success, "60", "Activating"},
        {R"({"Action": "IfNeeded", "DelaySeconds": 3600})", RC_Success, "3600", "Activating"},
        {R"({"Action": "Never", "DelaySeconds": 60})", RC_Failure, nullptr, "InstalledPendingReboot"},
        {R"({"Action": "ifneeded", "DelaySeconds": 60})", RC_Failure, nullptr, "InstalledPendingReboot"},
        // Settings that fail their check are not taken: no reboot, nothing written.
        {"null", RC_Failure, nullptr, "InstalledPendingReboot"},
        {R"({"Action": "Always", "DelaySeconds": -1})", RC_Failure, nullptr, "InstalledPendingReboot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.constData());
        fakes.clearCalls(QStringLiteral("esxcli"));
        request(QStringLiteral("InstalledPendingReboot"), c.options);
        const bool valid = c.options != "null" && !c.options.contains("-1");
        if (valid)
            EXPECT_EQ(executor(false, false)->execute(), c.result);
        else
            EXPECT_THROW(executor(false, false)->execute(), std::runtime_error);
        const QJsonObject settings = controllerRecord("settings");
        EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QLatin1String(c.state));
        const QList<QStringList> calls = reboots();
        if (!c.delay) {
            EXPECT_TRUE(calls.isEmpty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().mid(0, 5), (QStringList {"system", "shutdown", "reboot", "-d", c.delay}));
    }
    EXPECT_TRUE(log.has(QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot")));
}

TEST_F(ActivateTest, RebootMessageReachesEsxcliAsOneArgument)
{
    const QString message = QStringLiteral("back in \"5\" min; cost $HOME `id` 'x'");
    QByteArray options = R"({"Action": "Always", "DelaySeconds": 60, "RebootMessage": "back in \"5\" min; cost $HOME `id` 'x'"})";
    request(QStringLiteral("InstalledPendingReboot"), options);
    EXPECT_EQ(executor(false, false)->execute(), RC_Success);
    const QList<QStringList> calls = reboots();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first(), (QStringList {"system", "shutdown", "reboot", "-d", "60", "-r", message}));

    // All of the tool's output went to the log file in the staging directory.
    EXPECT_TRUE(QFileInfo::exists(dakDir + QStringLiteral("/kavsystemreboot.log")));
}

TEST_F(ActivateTest, ConfirmationLineFromStandardInput)
{
    struct Case
    {
        QByteArray input;
        bool proceeds;
    };
    const Case cases[] = {
        {"yes\n", true},      {"YeS please\n", true}, {"oh, eyesore\n", true}, {"y\n", false},
        {"no\n", false},      {"\n", false},           {"", false},              {"ye\ns\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.constData());
        fakes.clearCalls(QStringLiteral("esxcli"));
        request(QStringLiteral("InstalledPendingReboot"), kAlways);
        RetCode result;
        {
            StdinFrom input(c.input);
            result = executor(true, false)->execute();
        }
        EXPECT_EQ(result, c.proceeds ? RC_Success : RC_Failure);
        EXPECT_EQ(reboots().size(), c.proceeds ? 1 : 0);
    }
    EXPECT_TRUE(log.has(QStringLiteral("Activate aborted")));
}

TEST_F(ActivateTest, RefusedRebootRecordsTheFailureAndTheMaintenanceMode)
{
    fakes.answer(QStringLiteral("esxcli"), "Unable to reboot\n", 1, {QStringLiteral("system"), QStringLiteral("shutdown")});
    fakes.answer(QStringLiteral("esxcli"), "Disabled\n", 0, {QStringLiteral("system"), QStringLiteral("maintenanceMode")});
    request(QStringLiteral("InstalledPendingReboot"), kAlways);
    EXPECT_EQ(executor(false, false)->execute(), RC_RebootError);
    EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("ActivateFailed"));
    EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "MessageID"), QStringLiteral("RebootError"));
    EXPECT_EQ(kavtest::readFile(dakDir + QStringLiteral("/kavmaintenancemode.log")), QByteArray("Disabled\n"));
    EXPECT_TRUE(log.has(QStringLiteral("Console log content for the command is : [Unable to reboot")));

    // Queued mode: no state is written, the failure is still 55.
    request(QStringLiteral("InstalledPendingReboot"), kAlways, bootText(0), QStringLiteral("NorvCyndra"));
    EXPECT_EQ(executor(false, true)->execute(), RC_RebootError);
    EXPECT_EQ(stored(KavConst::NORVTOOLS_SETTINGS_NS, "RequestStatus"), QStringLiteral("InstalledPendingReboot"));

    // A staging directory that fails the check receives no file.
    fakes.forget(QStringLiteral("esxcli"), {QStringLiteral("system"), QStringLiteral("shutdown")});
    QFile::remove(dakDir + QStringLiteral("/kavsystemreboot.log"));
    ::chmod(QFile::encodeName(dakDir).constData(), 0770);
    request(QStringLiteral("InstalledPendingReboot"), kAlways);
    EXPECT_EQ(executor(false, false)->execute(), RC_Success);
    EXPECT_FALSE(QFileInfo::exists(dakDir + QStringLiteral("/kavsystemreboot.log")));
    EXPECT_TRUE(log.has(QStringLiteral("The output of esxcli goes to the log only")));
}

} // namespace
