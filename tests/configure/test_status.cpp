// The status command: the report road, and the offline views of the
// manager's server settings and task settings (Production) or of the
// install-set floppy (a higher security state), as printed lines.
#include "configure_fixture.h"

#include "shellfixture.h"
#include "statuscommandexecutor.h"

using cfgtest::ConfigureTest;

namespace {

QString line(const char* label, const QString& value)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(label).leftJustified(40, QLatin1Char('.')),
                                        value.leftJustified(40, QLatin1Char(' ')));
}

QJsonObject serverSettings(const QString& state, bool force = false)
{
    return QJsonObject {{"InstallState", QJsonObject {{"State", state}}},
                        {"BaselineUri", "https://admin:s3cret@depot.example/baseline.iso"},
                        {"ApplianceUri", "https://manager.example"},
                        {"InstallType", "Offline"},
                        {"ForceInstall", force}};
}

class StatusTest : public ConfigureTest
{
protected:
    RetCode run(bool serverSettingsFlag, QString* out, bool ryn10 = true)
    {
        CRISAdapter restAdapter(QString(), false, ryn10);
        CRISInterface records(restAdapter, false);
        CStatusCommandExecutor executor(false, true, records, restAdapter, true, serverSettingsFlag);
        shelltest::StdoutCapture capture;
        const RetCode rc = executor.execute();
        *out = capture.text();
        return rc;
    }
    void securityState(uint8_t state)
    {
        keloemu::ControllerInfo info = emu->info();
        info.securityState = state;
        emu->setInfo(info);
    }
};

TEST_F(StatusTest, ProductionShowsTheManagersSettingsAndWhetherAnUpdateCanProceed)
{
    struct Case { const char* what; QString deploy; QJsonArray tasks; bool ryn10; QString status; RetCode rc; };
    const Case cases[] = {
        {"deploy pending", "Pending", {}, true, "Bios:N/A; LocalStorage:N/A; Deploy:Pending", RC_NoError},
        {"idle, nothing pending", "Idle", {task("BIOS", 1, "Activated")}, true,
         "Bios:Activated; LocalStorage:N/A; Deploy:Idle", RC_Failure},
        {"staged on a generation-10 controller", "Staged", {}, true, "Bios:N/A; LocalStorage:N/A; Deploy:Pending",
         RC_NoError},
        {"staged on an older controller", "Staged", {}, false, "Bios:N/A; LocalStorage:N/A; Deploy:Staged", RC_Failure},
        {"installing on a generation-10 controller", "installing", {}, true,
         "Bios:N/A; LocalStorage:N/A; Deploy:Pending", RC_NoError},
        {"a pending task, a failed one, one without results", "Idle",
         {task("bios", 1, "Pending"), task("STORAGE", 2, "Failed"), task("STORAGE", 3, QString())}, true,
         "Bios:Pending; LocalStorage:Failed; Deploy:Idle", RC_NoError},
        {"the later entry of a type wins", "Installing",
         {task("BIOS", 1, "Pending"), task("BIOS", 2, "Failed")}, false,
         "Bios:Failed; LocalStorage:N/A; Deploy:Installing", RC_Failure},
    };
    securityState(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed({}, c.tasks, serverSettings(c.deploy));
        log->clear();
        QString out;
        EXPECT_EQ(run(true, &out, c.ryn10), c.rc);
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A status that cannot proceed says so in a last line.
        ASSERT_EQ(lines.size(), c.rc == RC_NoError ? 6 : 7) << out.toStdString();
        if (c.rc != RC_NoError) {
            EXPECT_TRUE(lines[6].startsWith(QLatin1String("Cannot proceed offline update wit Deploy: ")));
        }
        EXPECT_EQ(lines[0], line("Update Manager URL", "https://manager.example"));
        EXPECT_EQ(lines[1], line("Deploy Type", "Offline"));
        EXPECT_EQ(lines[2], line("Task Status", c.status));
        EXPECT_TRUE(lines[3].startsWith(QLatin1String("Baseline URI....")));
        EXPECT_TRUE(lines[3].contains(QLatin1String("depot.example/baseline.iso")));
        EXPECT_FALSE(lines[3].contains(QLatin1String("s3cret")));
        EXPECT_EQ(lines[4], line("Force Deploy", "No"));
        EXPECT_EQ(lines[5], line("Kelo Security Mode", "Production"));
        EXPECT_EQ(log->text().contains(QLatin1String("Cannot proceed offline update wit Deploy:")), c.rc != RC_NoError);
    }
}

TEST_F(StatusTest, ProductionWithoutAnInstallStateCannotProceed)
{
    securityState(3);
    QJsonObject settings = serverSettings("Pending", true);
    settings.remove(QStringLiteral("InstallState"));
    seed({}, {task("BIOS", 1, "Pending")}, settings);
    QString out;
    EXPECT_EQ(run(true, &out), RC_Failure);
    EXPECT_EQ(out, QStringLiteral("Unable to read InstallState from norvserversettings namespace\n"));
    EXPECT_TRUE(log->text().contains(QLatin1String("Unable to read InstallState from norvserversettings namespace")));

    seed({}, {}, serverSettings("Pending", true));
    EXPECT_EQ(run(true, &out), RC_NoError);
    EXPECT_TRUE(out.contains(line("Force Deploy", "Yes")));
}

TEST_F(StatusTest, HigherSecurityLooksForTheInstallSetFloppy)
{
    securityState(4);
    seed({}, {}, serverSettings("Pending"));
    const QString usb = root.path(QStringLiteral("/media/usb3"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), "/dev/sdd on " + usb.toUtf8() + " type vfat (rw)\n"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/media/usb3")));
    QString out;
    EXPECT_EQ(run(true, &out), RC_NoError);
    EXPECT_EQ(out, line("Task Status", "Bios:NA; LocalStorage:NA; Deploy:Uninitialized") + QLatin1Char('\n')
                       + line("Kelo Security Mode", "High Security") + QLatin1Char('\n'));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/media/usb3/installset.json"), "{}"));
    EXPECT_EQ(run(true, &out), RC_NoError);
    EXPECT_TRUE(out.startsWith(line("Task Status", "Bios:NA; LocalStorage:NA; Deploy:Pending") + QLatin1Char('\n')));
}

TEST_F(StatusTest, WithoutOptionsThePrinterReportsAndTheResultIsZero)
{
    // The agent's own records, which the report reads.
    const QByteArray own = R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": false,
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "LastBootUptime": ""},
  "settings": {"RequestStatus": "Idle", "MessageID": "", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",
               "UriBaselineVersion": "", "OperationMode": "Offline", "DirectDeploy": false,
               "IgnoreWarnings": false, "TpmByPassFlag": false, "SaveLogs": false, "WaitTimeInSeconds": 0}})";
    seed({}, {}, serverSettings("Pending"), QJsonDocument::fromJson(own).object());
    QString out;
    EXPECT_EQ(run(false, &out), RC_NoError);
    EXPECT_FALSE(out.isEmpty());
    EXPECT_FALSE(out.contains(QLatin1String("Update Manager URL")));
}

} // namespace
