// The configure command: the gate, the stage road over the emulated floppy
// slot, and the run road from BLOB chunks through the gpg check to the fake
// python and the task results written back.
#include "configure_fixture.h"

#include "configurecommandexecutor.h"

using cfgtest::ConfigureTest;

namespace {

const QByteArray kBios = "print('bios settings applied')\n# the BIOS program's body\n";
const QByteArray kStorage = "print('storage settings applied')\n# the storage program's body\n";

HIntentList parameters(const QList<QPair<QString, QString>>& pairs)
{
    HIntentList list;
    for (const auto& p : pairs) {
        HSharedPtr r(new CHIntent());
        r->amm(QStringLiteral("parameter_name"), p.first);
        r->amm(QStringLiteral("parameter_value"), p.second);
        list << r;
    }
    return list;
}

HIntentList options(const QString& value) { return parameters({{QStringLiteral("OPTIONS"), value}}); }

// The program split into n chunks under key + number (n == 0: one chunk under key).
QList<QPair<std::string, QByteArray>> chunks(const std::string& key, const QByteArray& program, int n)
{
    QList<QPair<std::string, QByteArray>> out;
    if (n == 0)
        return {qMakePair(key, program)};
    const int size = (program.size() + n - 1) / n;
    for (int i = 0; i < n; ++i)
        out << qMakePair(key + std::to_string(i + 1), program.mid(i * size, size));
    return out;
}

class ConfigureCommandTest : public ConfigureTest
{
protected:
    void SetUp() override
    {
        ConfigureTest::SetUp();
        if (HasFatalFailure())
            return;
        sigFolder = root.path(QStringLiteral("/opt/kav/signature_files"));
        // The command works in the working directory as the fixture names it.
        configureFolder = CGlobal::g_engineTmpDir.path() + QStringLiteral("/stagingdirectory/configure/");
    }

    RetCode run(const HIntentList& params, bool serverSettings = false, bool offline = true)
    {
        CConfigureCommandExecutor executor(false, false, params, view(), adapter(), offline, serverSettings);
        return executor.execute();
    }

    // Keys and signatures of both programs made by the signer, in folder.
    void keysAndSignatures(const QString& folder, const QString& signerFixture = QStringLiteral("foreign.sec.asc"))
    {
        exportKey(QStringLiteral("foreign.sec.asc"), folder, QStringLiteral("maker.pub"));
        sign(signerFixture, kBios, folder, QStringLiteral("biosActuatorZIP"));
        sign(signerFixture, kStorage, folder, QStringLiteral("localStorageActuatorZIP"));
    }
    void blobsFor(int biosChunks, int storageChunks)
    {
        for (const auto& c : chunks("biosActuatorZIP", kBios, biosChunks))
            putBlob(c.first, c.second);
        for (const auto& c : chunks("localStorageActuatorZIP", kStorage, storageChunks))
            putBlob(c.first, c.second);
    }
    QStringList pythonArguments() const
    {
        QStringList out;
        for (const QStringList& call : fakes.calls(QStringLiteral("python")))
            out << call.join(QLatin1Char(' '));
        return out;
    }
    int floppyPatches()
    {
        int n = 0;
        for (const auto& e : service().log())
            n += e.method == "PATCH" && e.uri.find("VirtualMedia/1") != std::string::npos;
        return n;
    }

    QString sigFolder;
    QString configureFolder;
};

// --- gate ---

TEST_F(ConfigureCommandTest, GateNeedsTheOfflineEnvironmentAndARequest)
{
    seed({task("BIOS", 1, "Pending")});
    EXPECT_EQ(run(options(QStringLiteral("BIOS")), false, false), RC_Failure);
    EXPECT_TRUE(log->text().contains(QLatin1String("Configure Command, Mode is recognised as Online. Will not continue")));
    EXPECT_EQ(run(parameters({{QStringLiteral("OPTIONS"), QStringLiteral("NOTHING")}})), RC_Failure);
    EXPECT_TRUE(log->text().contains(QLatin1String("None of the flags are set. Configure operation will not do anything.")));
    EXPECT_EQ(states(), QStringList {"Pending/"});
    EXPECT_TRUE(fakes.calls(QStringLiteral("python")).isEmpty());
}

// --- stage road ---

TEST_F(ConfigureCommandTest, StageCopiesAnAlreadyMountedFloppyWithoutTouchingTheSlot)
{
    seed({task("BIOS", 1, "Pending")});
    keysAndSignatures(root.path(QStringLiteral("/media/usb1")));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"),
                               "/dev/sdb on " + root.path(QStringLiteral("/media/usb1")).toUtf8() + " type vfat (rw)\n"));
    ASSERT_TRUE(cfgtest::writeFileAt(sigFolder + QStringLiteral("/stale.pub"), "old"));
    // STAGE wins over OPTIONS.
    EXPECT_EQ(run(parameters({{QStringLiteral("STAGE"), QString()}, {QStringLiteral("OPTIONS"), QStringLiteral("BIOS")}})),
              RC_NoError);
    EXPECT_EQ(QDir(sigFolder).entryList(QDir::Files),
              (QStringList {"biosActuatorZIP.sig", "localStorageActuatorZIP.sig", "maker.pub"}));
    EXPECT_EQ(floppyPatches(), 0);
    EXPECT_TRUE(fakes.calls(QStringLiteral("python")).isEmpty());
    EXPECT_EQ(states(), QStringList {"Pending/"});
}

TEST_F(ConfigureCommandTest, StageMountsTheFloppyCopiesAndDismountsIt)
{
    struct Case { const char* what; bool otherMounted; QByteArray mounts; };
    const QByteArray otherUsb = "/dev/sdc on " + root.path(QStringLiteral("/media/usb9")).toUtf8() + " type vfat (rw)\n";
    const Case cases[] = {
        {"no USB mount point at all", false, QByteArray()},
        {"a USB mount without the files, no image in the slot", false, otherUsb},
        {"another image in the slot", true, otherUsb},
    };
    keysAndSignatures(root.path(QStringLiteral("/floppy")));
    seed({task("BIOS", 1, "Pending", QString(), QStringLiteral("HTTPS://depot.example/X.IMG"))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), c.mounts));
        QDir(sigFolder).removeRecursively();
        Json::Value slot = service().resource(cfgtest::kFloppySlot);
        slot["Inserted"] = c.otherMounted;
        slot["Image"] = c.otherMounted ? Json::Value("http://depot.example/other.img") : Json::Value();
        service().setResource(cfgtest::kFloppySlot, slot);
        service().clearLog();
        log->clear();
        EXPECT_EQ(run(parameters({{QStringLiteral("STAGE"), QString()}})), RC_NoError) << log->text().toStdString();
        EXPECT_EQ(QDir(sigFolder).entryList(QDir::Files).size(), 3);
        // Mounted here, so ejected again: the slot is empty and the USB point gone.
        EXPECT_FALSE(service().resource(cfgtest::kFloppySlot)["Inserted"].asBool());
        EXPECT_FALSE(QDir(root.path(QStringLiteral("/media/usb0"))).exists());
        EXPECT_EQ(floppyPatches(), c.otherMounted ? 3 : 2);
        EXPECT_EQ(log->text().contains(QLatin1String("KAV will dismount the existing image.")), c.otherMounted);
    }
}

TEST_F(ConfigureCommandTest, StageFailures)
{
    struct Case { const char* what; QString uri; int floppyStatus; bool blockFolder; int attempts; const char* line; };
    const Case cases[] = {
        {"ftp URL", QStringLiteral("ftp://depot.example/x.img"), 0, false, 0,
         "Staging for configuration operation failed. The discovered floppy path is incorrect"},
        {"an ISO image", QStringLiteral("https://depot.example/x.iso"), 0, false, 0,
         "Staging for configuration operation failed. The discovered floppy path is incorrect"},
        {"every insert refused", QStringLiteral("http://depot.example/x.img"), 500, false, 3,
         "Mount attempt failed sleeping for 60 seconds before retry 3 out of total 3 retries."},
        {"the signature folder cannot be made", QStringLiteral("http://depot.example/x.img"), 0, true, 1,
         "The creation of the signature folder failed. Cannot continue with configure."},
    };
    keysAndSignatures(root.path(QStringLiteral("/floppy")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed({task("BIOS", 1, "Pending", QString(), c.uri)});
        service().clearFaults();
        service().clearLog();
        log->clear();
        if (c.floppyStatus)
            script(c.floppyStatus, cfgtest::kFloppySlot, -1, "PATCH");
        QDir(root.path(QStringLiteral("/opt"))).removeRecursively();
        if (c.blockFolder) {
            ASSERT_TRUE(root.writeFile(QStringLiteral("/opt/kav/signature_files"), "a file in the way"));
        }
        EXPECT_EQ(run(parameters({{QStringLiteral("STAGE"), QString()}})), RC_Failure);
        EXPECT_TRUE(log->text().contains(QLatin1String(c.line))) << log->text().toStdString();
        EXPECT_EQ(log->text().count(QLatin1String("] mount attempt ")), c.attempts);
        // Whatever failed, no image of this command stays in the slot.
        EXPECT_FALSE(service().resource(cfgtest::kFloppySlot)["Inserted"].asBool());
    }
}

// A walk read answered 400 means the controller has no slot for the floppy:
// no retry can find one, so the stage fails at the first attempt.
TEST_F(ConfigureCommandTest, NoFloppySlotIsNotRetried)
{
    keysAndSignatures(root.path(QStringLiteral("/floppy")));
    seed({task("BIOS", 1, "Pending", QString(), QStringLiteral("http://depot.example/x.img"))});
    script(400, "/redfish/v1/Managers/1/VirtualMedia/", -1, "GET");
    log->clear();
    EXPECT_EQ(run(parameters({{QStringLiteral("STAGE"), QString()}})), RC_Failure);
    EXPECT_TRUE(log->text().contains(QLatin1String("Not able to retreive the virtual media path")))
        << log->text().toStdString();
    EXPECT_EQ(log->text().count(QLatin1String("] mount attempt ")), 1);
    EXPECT_FALSE(log->text().contains(QLatin1String("Mount attempt failed sleeping")));
    EXPECT_FALSE(service().resource(cfgtest::kFloppySlot)["Inserted"].asBool());
}

// --- run road ---

TEST_F(ConfigureCommandTest, RunsBothTasksFromChunksInNumberOrder)
{
    struct Case { const char* what; int biosChunks; int storageChunks; bool serverSettings; };
    const Case cases[] = {
        {"one unnumbered chunk and ten chunks", 0, 10, false},
        {"two chunks and one numbered chunk, into the manager's record", 2, 1, true},
    };
    keysAndSignatures(sigFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& key : blobs().keys("tmp"))
            blobs().erase("tmp", key);
        blobsFor(c.biosChunks, c.storageChunks);
        fakes.clearCalls(QStringLiteral("python"));
        // Listed out of order, types and states in other cases.
        const QJsonArray tasks {task("storage", 2, "pending"), task("Bios", 1, "Pending")};
        if (c.serverSettings)
            seed({}, tasks);
        else
            seed(tasks, {});
        EXPECT_EQ(run(options(QStringLiteral("BIOS,LOCALSTORAGE")), c.serverSettings), RC_NoError)
            << log->text().toStdString();
        EXPECT_EQ(pythonArguments(), (QStringList {configureFolder + "biosActuatorZIP",
                                                   configureFolder + "localStorageActuatorZIP"}));
        // Each task empties the configure folder first; the last one's program stays.
        EXPECT_FALSE(QFile::exists(configureFolder + "biosActuatorZIP"));
        EXPECT_EQ(kavtest::readFile(configureFolder + "localStorageActuatorZIP"), kStorage);
        const QStringList done {"Activated/Success", "Activated/Success"};
        EXPECT_EQ(states(QStringLiteral("qxtasksettings")), done);
        EXPECT_EQ(states(), c.serverSettings ? QStringList() : done);
    }
}

TEST_F(ConfigureCommandTest, OrderRequestsAndStates)
{
    keysAndSignatures(sigFolder);
    blobsFor(2, 2);
    struct Case { const char* what; QJsonArray tasks; QString request; RetCode rc; QStringList states; int runs; };
    const Case cases[] = {
        {"equal Order: both run, in list order",
         {task("STORAGE", 1, "Pending"), task("BIOS", 1, "Pending")}, "BIOS,LOCALSTORAGE", RC_NoError,
         {"Activated/Success", "Activated/Success"}, 2},
        {"only the requested type runs", {task("STORAGE", 1, "Pending"), task("BIOS", 2, "Pending")}, "BIOS",
         RC_NoError, {"Pending/", "Activated/Success"}, 1},
        {"a task not Pending is skipped and the walk goes on",
         {task("BIOS", 1, "Idle"), task("STORAGE", 2, "Pending")}, "BIOS,LOCALSTORAGE", RC_NoError,
         {"Idle/", "Activated/Success"}, 1},
        {"no task with Type and Order", {QJsonObject {{"Properties", QJsonObject()}}}, "BIOS", RC_Failure, {"/"}, 0},
        {"a task without TaskResults fails before writing", {task("BIOS", 1, QString())}, "BIOS", RC_Failure, {"/"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes.clearCalls(QStringLiteral("python"));
        seed(c.tasks, {});
        EXPECT_EQ(run(options(c.request)), c.rc);
        EXPECT_EQ(states(), c.states);
        EXPECT_EQ(fakes.calls(QStringLiteral("python")).size(), c.runs);
    }
}

TEST_F(ConfigureCommandTest, ExitCodesBecomeMessageIdsAndStopTheWalk)
{
    keysAndSignatures(sigFolder);
    blobsFor(2, 2);
    struct Case { QString first; int rc; RetCode result; QString firstState; QString secondState; };
    const Case cases[] = {
        {"STORAGE", 16, RC_NoError, "Activated/Success", "Activated/Success"},
        {"BIOS", 16, RC_Failure, "Failed/IncorrectExitCodeForConfigure", "Pending/"},
        {"STORAGE", 171, RC_Failure, "Failed/LssR318XMismatchGuid", "Pending/"},
        {"STORAGE", 12, RC_Failure, "Failed/IncorrectExitCodeForConfigure", "Pending/"},
        {"BIOS", 201, RC_Failure, "Failed/BiosWriteResultToBlobFailed", "Pending/"},
        {"BIOS", 5, RC_Failure, "Failed/IncorrectExitCodeForConfigure", "Pending/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.toStdString() + " exits " + std::to_string(c.rc));
        const QString second = c.first == QLatin1String("BIOS") ? QStringLiteral("STORAGE") : QStringLiteral("BIOS");
        seed({task(c.first, 1, "Pending"), task(second, 2, "Pending")}, {});
        fakes.forget(QStringLiteral("python"));
        fakes.answer(QStringLiteral("python"), "", c.rc, {configureFolder + (c.first == QLatin1String("BIOS")
                                                                               ? "biosActuatorZIP"
                                                                               : "localStorageActuatorZIP")});
        EXPECT_EQ(run(options(QStringLiteral("BIOS,LOCALSTORAGE"))), c.result);
        EXPECT_EQ(states(), (QStringList {c.firstState, c.secondState}));
    }
    // The exit-code tables as data.
    struct Code { int code; const char* type; const char* id; };
    const Code codes[] = {
        {1, "BIOS", "BiosSettingFailLoadSettingsBlob"}, {4, "bios", "BiosSettingFailValidateSettings"},
        {101, "BIOS", "BiosSettingInternalError"},      {1, "STORAGE", "LssStorageSettingFailLoadSettingsBlob"},
        {15, "STORAGE", "LssMismatchConfigurationsNotSupportedAcuDrivetype"},
        {111, "STORAGE", "LssSetPriorityPrimaryFailed"}, {173, "other", "LssUnableDeleteLogicalDrive"},
        {174, "STORAGE", "IncorrectExitCodeForConfigure"}, {-1, "STORAGE", "IncorrectExitCodeForConfigure"},
    };
    for (const Code& c : codes)
        EXPECT_EQ(CConfigureCommandExecutor::mapExitCodeForConfigure(c.code, QLatin1String(c.type)), QLatin1String(c.id))
            << c.code << " " << c.type;
}

TEST_F(ConfigureCommandTest, ProgramFetchAndSignatureFailures)
{
    struct Case { const char* what; QString program; bool failRead; QString signer; bool keys; const char* id; };
    const QString good = QStringLiteral("/tmp/biosActuatorZIP");
    const QString foreign = QStringLiteral("foreign.sec.asc");
    const Case cases[] = {
        {"no folder in ProgramName", QStringLiteral("biosActuatorZIP"), false, foreign, true, "InvalidConfigureScript"},
        {"a namespace with a blank", QStringLiteral("/tmp --delete/biosActuatorZIP"), false, foreign, true,
         "InvalidConfigureScript"},
        {"a program name that climbs", QStringLiteral("/tmp/.."), false, foreign, true, "InvalidConfigureScript"},
        {"two elements list nothing", QStringLiteral("tmp/biosActuatorZIP"), false, foreign, true,
         "ScriptReadFromBlobFailed"},
        {"a chunk that cannot be read", good, true, foreign, true, "ScriptReadFromBlobFailed"},
        {"signed with another key", good, false, QStringLiteral("1E4C5328.sec.asc"), true, "SignatureValidationFailed"},
        {"no keys on the floppy", good, false, foreign, false, "SignatureValidationFailed"},
        {"the program's file has another name", QStringLiteral("/tmp/otherProgram"), false, foreign, true,
         "SignatureValidationFailed"},
    };
    blobsFor(2, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(sigFolder).removeRecursively();
        keysAndSignatures(sigFolder, c.signer);
        if (!c.keys)
            QFile::remove(sigFolder + QStringLiteral("/maker.pub"));
        blobs().clearScripts();
        if (c.failRead) {
            keloemu::BlobScript s;
            s.op = keloemu::BlobOp::Read;
            s.status = keloemu::blobstatus::kNotFound;
            s.key = "biosActuatorZIP2";
            s.count = -1;
            blobs().script(s);
        }
        // A file left from an earlier run does not stand in for the program.
        ASSERT_TRUE(cfgtest::writeFileAt(configureFolder + QStringLiteral("biosActuatorZIP2"), kBios.mid(20)));
        fakes.clearCalls(QStringLiteral("python"));
        seed({task("BIOS", 1, "Pending", c.program)}, {});
        EXPECT_EQ(run(options(QStringLiteral("BIOS"))), RC_Failure);
        EXPECT_EQ(states(), QStringList {QStringLiteral("Failed/") + QLatin1String(c.id)}) << log->text().toStdString();
        EXPECT_TRUE(fakes.calls(QStringLiteral("python")).isEmpty());
    }
    // Nothing was imported into the running user's keyring.
    QByteArray listed;
    EXPECT_TRUE(gpg(root.path(QStringLiteral("/home/.gnupg")), {QStringLiteral("--list-keys")}, &listed));
    EXPECT_TRUE(listed.trimmed().isEmpty()) << listed.toStdString();
}

TEST_F(ConfigureCommandTest, ProgramThatCannotRunOrOverrunsFails)
{
    keysAndSignatures(sigFolder);
    blobsFor(2, 2);
    // A program past its limit (75 minutes, scaled to about half a second).
    seed({task("BIOS", 1, "Pending"), task("STORAGE", 2, "Pending")}, {});
    fakes.answer(QStringLiteral("python"), "", 0, {}, QByteArray(), 2);
    setenv("KAV_TIME_SCALE", "0.0001", 1);
    EXPECT_EQ(run(options(QStringLiteral("BIOS,LOCALSTORAGE"))), RC_Failure);
    setenv("KAV_TIME_SCALE", "0.01", 1);
    EXPECT_EQ(states(), (QStringList {"Failed/UnableToRunScript", "Pending/"}));

    // No python on the host.
    const QByteArray path = qgetenv("PATH");
    ASSERT_TRUE(root.mkdir(QStringLiteral("/nopython")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/gpg"), root.path(QStringLiteral("/nopython/gpg"))));
    qputenv("PATH", QFile::encodeName(root.path(QStringLiteral("/nopython"))));
    seed({task("BIOS", 1, "Pending")}, {});
    const RetCode rc = run(options(QStringLiteral("BIOS")));
    qputenv("PATH", path);
    EXPECT_EQ(rc, RC_Failure);
    EXPECT_EQ(states(), QStringList {"Failed/UnableToRunScript"});
}

TEST_F(ConfigureCommandTest, AResultThatCannotBeWrittenFailsTheCommand)
{
    keysAndSignatures(sigFolder);
    blobsFor(2, 0);
    seed({task("BIOS", 1, "Pending")}, {});
    // The controller refuses every write of the agent's task settings.
    for (const char* method : {"PUT", "PATCH"})
        service().addFault(kavtest::statusFault(500, "/redfish/v1/systems/1/norvkav/tasksettings/", method));
    const RetCode rc = run(options(QStringLiteral("BIOS")));
    EXPECT_EQ(rc, RC_Failure);
    EXPECT_TRUE(log->text().contains(QLatin1String("The task results could not be written to tasksettings")))
        << log->text().toStdString();
}

} // namespace
