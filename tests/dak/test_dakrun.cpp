// The update manager's runs against the fake update manager: arguments, TPM
// handling, root variable, the encrypted input file as the fake decoded it,
// exit codes, time-outs and refused inputs.
#include "dakfixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>

#include <csignal>
#include <functional>

namespace {

using daktest::DakTest;

struct Options
{
    bool softwareOnly = false, firmwareOnly = false, rewrite = false, downgrade = false;
};

QByteArray optionsJson(const Options& o)
{
    auto b = [](bool v) { return v ? QByteArray("true") : QByteArray("false"); };
    return ", \"InstallationOptions\": {\"SoftwareOnly\": " + b(o.softwareOnly) + ", \"FirmwareOnly\": "
        + b(o.firmwareOnly) + ", \"Rewrite\": " + b(o.rewrite) + ", \"Downgrade\": " + b(o.downgrade) + "}";
}

// Runs one run of the given kind; the fake's exit code decides the result.
int runKind(CNORVDAKAdapter& dak, const QString& kind)
{
    HIntentList components;
    if (kind == QLatin1String("Deploy"))
        return dak.install();
    if (kind == QLatin1String("Stage")) {
        bool selfUpdate = false;
        QString file;
        return dak.stage(components, selfUpdate, file, 600000);
    }
    return dak.verify(components);
}

QString inputFileOf(const QString& kind)
{
    if (kind == QLatin1String("Deploy"))
        return QLatin1String(KavConst::NORVDAK_INPUT_FILENAME_DEPLOY);
    if (kind == QLatin1String("Stage"))
        return QLatin1String(KavConst::NORVDAK_INPUT_FILENAME_STAGE);
    return QLatin1String(KavConst::NORVDAK_INPUT_FILENAME_VERIFY);
}

const QByteArray kEmptyReport = "<report><updatetobeappliedreport><system/></updatetobeappliedreport></report>";

QByteArray planAll(int exitCode, const QByteArray& version = "Updexa Manager 8.1.0")
{
    const QByteArray run = "{\"exit\": " + QByteArray::number(exitCode) + ", \"report\": \"" + kEmptyReport + "\"}";
    return "{\"versionOutput\": \"" + version + "\", \"Stage\": " + run + ", \"Deploy\": " + run
        + ", \"Verify\": " + run + "}";
}

TEST_F(DakTest, ExitCodesGiveRunResultsAndNodeWords)
{
    struct Case
    {
        int code;
        int result;
        const char* node;
    };
    const Case cases[] = {
        {0, 2, "Success"},         {1, 3, "SuccessRebootRequired"}, {3, 4, "UptoDate"},
        {2, 1, "Unknown"},         {255, 5, "GeneralFailure"},      {-1, 5, "GeneralFailure"},
        {254, 6, "BadParameter"},  {-2, 6, "BadParameter"},         {253, 7, "FailedToRunComponent"},
        {-3, 7, "FailedToRunComponent"}, {252, 1, "CommandFailed"}, {-4, 1, "CommandFailed"},
        {7, 1, "Unknown"},
    };
    CNORVDAKAdapter& adapter = dak();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(adapter.validateCommandResponse(c.code), c.result);
        EXPECT_EQ(adapter.convertToRISNodeStatus(c.code), QLatin1String(c.node));
    }

    // The same codes as the program's exit status.
    stageDak(true);
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[8]}) {
        SCOPED_TRACE(c.code);
        plan(planAll(c.code));
        EXPECT_EQ(dak().install(), c.result);
    }
}

TEST_F(DakTest, ArgumentsRootAndKeyByVersionTpmAndKind)
{
    struct Case
    {
        const char* name;
        const char* version;
        bool tpm;
        const char* kind;
        bool ignoreWarnings;
        bool tpmByPassFlag;
        const char* requestor;
        QStringList args; // before "-inputfileenc" and the file
        bool tpmLine;
    };
    const Case cases[] = {
    // No TPM first: the host's SMBIOS table is read once per process.
        {"no TPM, stage", "7.4.0", false, "Stage", false, false, "NorvCyndra", {"-overridedb"}, false},
        {"no TPM, deploy ignoring warnings", "8.1.0", false, "Deploy", true, true, "NorvCyndra", {"-ignore_warnings"}, false},

        {"7.4, TPM, deploy for the manager", "7.4.0", true, "Deploy", true, false, "norvCYNDRA",
         {"-tpmbypass", "-ignore_warnings"}, false},
        {"7.5, TPM, stage", "7.5.1", true, "Stage", false, false, "OS Administrator", {"-ignore_tpm", "-overridedb"}, false},
        {"8.1, TPM, verify", "8.1.0", true, "Verify", false, false, "OS Administrator", {}, true},
        {"8.1, TPM, deploy with the bypass flag", "8.1.0", true, "Deploy", false, true, "OS Administrator", {}, true},
        {"TPM, deploy for another requestor", "7.4.0", true, "Deploy", false, false, "OS Administrator", {}, false},
    };
    for (const Case& c : cases) {
        for (const bool debranded : {true, false}) {
            stageDak(debranded);
            SCOPED_TRACE(std::string(c.name) + (debranded ? " (debranded)" : " (branded)"));
            if (c.tpm)
                enableTpm();
            seedRecords(QByteArray(", \"IgnoreWarnings\": ") + (c.ignoreWarnings ? "true" : "false")
                            + ", \"TpmByPassFlag\": " + (c.tpmByPassFlag ? "true" : "false"),
                        QByteArray(), c.requestor);
            plan(planAll(0, QByteArray("Updexa Manager ") + c.version));
            freshRun();
            CNORVDAKAdapter& adapter = dak(debranded);
            ASSERT_EQ(adapter.checkNORVDAKVersion(), RC_NoError);
            EXPECT_EQ(runKind(adapter, QLatin1String(c.kind)), QLatin1String(c.kind) == "Verify" ? 0 : 2);

            const QList<daktest::DakCall> seen = calls();
            ASSERT_EQ(seen.size(), 1);
            const daktest::DakCall& call = seen.first();
            const QString file = QDir(dakDir).absoluteFilePath(inputFileOf(QLatin1String(c.kind)));
            EXPECT_EQ(call.args(), c.args + QStringList({"-inputfileenc", file}));
            EXPECT_EQ(call.json.value("kind").toString(), QLatin1String(c.kind));
            EXPECT_EQ(call.json.value("cwd").toString(), dakDir + "/x64");
            EXPECT_EQ(call.json.value("keyLength").toInt(), 32);
            EXPECT_EQ(call.json.value("keyForm").toString(), "lowerhex");
            EXPECT_EQ(call.lines().value(0) == "TPMBYPASS=YES", c.tpmLine) << call.lines().join('|').toStdString();
            const bool stage = QLatin1String(c.kind) == "Stage";
            EXPECT_EQ(call.root("DAK_ROOT"), stage && debranded ? sourcePath : QString());
            EXPECT_EQ(call.root("NORVDAK_ROOT"), stage && !debranded ? sourcePath : QString());
        }
    }
}

TEST_F(DakTest, InputLinesAsTheFakeDecodedThem)
{
    struct Case
    {
        const char* name;
        const char* kind;
        Options options;
        bool directDeploy;
        const char* version;
        bool credentials;
        bool emptyPassword;
        bool debranded;
        QStringList lines; // %S source, %D update-manager directory, %T working directory
    };
    const QStringList stageHead {"SILENT=YES", "SOURCEPATH=%S", "DRYRUN=YES", "COMBINED_REPORT=YES",
                                 "ONFAILEDDEPENDENCY=OMITCOMPONENT", "REPORTDIR=%D"};
    const QStringList targets {"", "[TARGETS]", "HOST=localhost", "USECURRENTCREDENTIAL=YES", "KELO_USERNAME=admin",
                               "KELO_PASSWORD=sha256:%P", "[END]"};
    Options fw;
    fw.firmwareOnly = true;
    fw.rewrite = true;
    fw.downgrade = true;
    Options both;
    both.firmwareOnly = both.softwareOnly = true;
    Options sw;
    sw.softwareOnly = true;
    const Case cases[] = {
        {"stage, no options", "Stage", {}, false, "7.5.0", false, false, false, stageHead},
        {"deploy", "Deploy", {}, false, "7.5.0", false, false, false, {"SILENT=YES", "SOURCEPATH=%S"}},
        {"deploy, direct deploy", "Deploy", {}, true, "7.5.0", false, false, false,
         {"SILENT=YES", "SOURCEPATH=%S", "ONFAILEDDEPENDENCY=OMITCOMPONENT"}},
        {"deploy, both kinds", "Deploy", both, false, "7.5.0", false, false, false,
         {"SILENT=YES", "SOURCEPATH=%S", "FORCEALL=YES"}},
        {"verify, both kinds", "Verify", both, false, "7.5.0", false, false, false, stageHead},
        {"verify, firmware with rewrite and downgrade", "Verify", fw, false, "7.5.0", false, false, false,
         stageHead + QStringList {"ROMONLY=YES"}},
        {"verify, software only", "Verify", sw, false, "7.5.0", false, false, false,
         stageHead + QStringList {"SOFTWAREONLY=YES"}},
        {"stage, firmware with rewrite and downgrade", "Stage", fw, false, "7.5.0", false, false, false,
         stageHead + QStringList {"ROMONLY=YES", "REWRITE=YES", "DOWNGRADE=YES"}},
        {"debranded stage", "Stage", {}, false, "8.0.0", false, false, true, QStringList {"DEBUGLOGDIR=%T"} + stageHead},
        {"8.1 with credentials", "Deploy", {}, false, "8.1.0", true, false, true,
         QStringList {"DEBUGLOGDIR=%T", "SILENT=YES", "SOURCEPATH=%S"} + targets},
        {"8.0 with credentials", "Deploy", {}, false, "8.0.3", true, false, true,
         {"DEBUGLOGDIR=%T", "SILENT=YES", "SOURCEPATH=%S"}},
        {"8.1 with an empty password", "Deploy", {}, false, "8.1.0", true, true, true,
         {"DEBUGLOGDIR=%T", "SILENT=YES", "SOURCEPATH=%S"}},
    };
    const QString password = QStringLiteral("Secret pass 9!");
    const QString passwordDigest =
        QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Sha256).toHex());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stageDak(c.debranded);
        seedRecords(QByteArray(", \"DirectDeploy\": ") + (c.directDeploy ? "true" : "false") + optionsJson(c.options));
        plan(planAll(0, QByteArray("Updexa Manager ") + c.version));
        freshRun();
        log.clear();
        CNORVDAKAdapter& adapter = dak(c.debranded);
        ASSERT_EQ(adapter.checkNORVDAKVersion(), RC_NoError);
        if (c.credentials)
            restAdapter().setKeloCredentials(QStringLiteral("admin"), c.emptyPassword ? QString() : password);
        runKind(adapter, QLatin1String(c.kind));
        const QList<daktest::DakCall> seen = calls();
        ASSERT_EQ(seen.size(), 1);
        QStringList expected;
        for (QString line : c.lines)
            expected << line.replace("%S", sourcePath)
                            .replace("%D", dakDir)
                            .replace("%T", QDir(root.path("/var/tmp/kav")).canonicalPath())
                            .replace("%P", passwordDigest);
        EXPECT_EQ(seen.first().lines(), expected);
        // The logged text stops before the targets section; the password is nowhere.
        EXPECT_TRUE(log.has(QStringLiteral("DAK input file content is")));
        EXPECT_FALSE(log.text().contains(QStringLiteral("[TARGETS]")));
        EXPECT_FALSE(log.text().contains(password));
    }
}

TEST_F(DakTest, EncryptedFileHoldsTheBlockFormUnderAFreshKeyThatIsKeptNowhere)
{
    stageDak(true);
    CNORVDAKAdapter& adapter = dak();
    struct Case
    {
        QByteArray text;
        int fill;
    };
    const Case cases[] = {{QByteArray(32, 'a'), 0}, {QByteArray("SILENT=YES\nSOURCEPAT"), 12}};
    QStringList keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        const QString path = dakDir + QStringLiteral("/stageinputfile.txt");
        QString key;
        ASSERT_EQ(adapter.createEncryptedInputFile(QString::fromLatin1(c.text), path, key), 0);
        EXPECT_EQ(key.size(), 32);
        keys << key;
        const QByteArray hex = kavtest::readFile(path);
        const QByteArray expected = QByteArray(16, char(c.fill)) + c.text + QByteArray(c.fill, char(c.fill));
        EXPECT_EQ(hex.size(), expected.size() * 2);
        QByteArray plain;
        QString err;
        ASSERT_TRUE(cryptotest::openssl({"enc", "-d", "-aes-128-cbc", "-nopad", "-K", key, "-iv", QString(32, '0')},
                                        &plain, QByteArray::fromHex(hex), &err))
            << err.toStdString();
        EXPECT_EQ(plain, expected);
    }
    EXPECT_NE(keys[0], keys[1]);

    // A whole run: the key reaches the fake on its standard input only.
    plan(planAll(0));
    HIntentList components;
    bool selfUpdate = false;
    QString file;
    ASSERT_EQ(adapter.stage(components, selfUpdate, file, 600000), 2);
    ASSERT_EQ(calls().size(), 1);
    EXPECT_EQ(calls().first().json.value("keyLength").toInt(), 32);
    for (const QString& key : keys) {
        EXPECT_FALSE(log.text().contains(key));
        QDirIterator it(root.root(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            EXPECT_FALSE(kavtest::readFile(path).contains(key.toLatin1())) << path.toStdString();
        }
    }
}

TEST_F(DakTest, ValuesThatCouldBreakALineAreRefusedAndNothingStarts)
{
    stageDak(true);
    plan(planAll(0, "Updexa Manager 8.1.0"));
    struct Case
    {
        const char* name;
        QString source;
        QString password;
        const char* member;
    };
    const Case cases[] = {
        {"line feed in the source path", sourcePath + "\nDOWNGRADE=YES", "pw", "SOURCEPATH"},
        {"carriage return in the password", sourcePath, "pw\rREWRITE=YES", "KELO_PASSWORD"},
        {"outside Latin-1", sourcePath + QString(QChar(0x4e2d)), "pw", "SOURCEPATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        freshRun();
        QFile::remove(dakDir + "/deployinputfile.txt");
        CNORVDAKAdapter& adapter = dak(true, false, c.source);
        ASSERT_EQ(adapter.checkNORVDAKVersion(), RC_NoError);
        restAdapter().setKeloCredentials(QStringLiteral("admin"), c.password);
        EXPECT_EQ(adapter.install(), 6);
        EXPECT_TRUE(calls().isEmpty());
        EXPECT_FALSE(QFile::exists(dakDir + "/deployinputfile.txt"));
        EXPECT_TRUE(log.has(QStringLiteral("The value of %1 holds a control character").arg(QLatin1String(c.member))))
            << log.text().toStdString();
        EXPECT_FALSE(log.text().contains(QStringLiteral("REWRITE=YES")));
    }
}

TEST_F(DakTest, AnUnsafeProgramOrDirectoryIsNeverRun)
{
    stageDak(false);
    plan(planAll(0));
    const QString program = dakDir + "/x64/norvdak_bin_x64";
    struct Case
    {
        const char* name;
        std::function<void()> spoil, mend;
        const char* reason;
    };
    const Case cases[] = {
        {"program writable by others", [&] { ::chmod(QFile::encodeName(program).constData(), 0777); },
         [&] { ::chmod(QFile::encodeName(program).constData(), 0700); }, "it is writable by group or others"},
        {"directory writable by group", [&] { ::chmod(QFile::encodeName(dakDir).constData(), 0770); },
         [&] { ::chmod(QFile::encodeName(dakDir).constData(), 0700); }, "it is writable by group or others"},
        {"program is a link", [&] {
             QFile::rename(program, program + ".real");
             QFile::link(program + ".real", program);
         },
         [&] {
             QFile::remove(program);
             QFile::rename(program + ".real", program);
         }, "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        log.clear();
        CNORVDAKAdapter& adapter = dak(false);
        EXPECT_EQ(adapter.checkNORVDAKVersion(), RC_NORVDAKExecutionError);
        EXPECT_EQ(adapter.install(), 1);
        HIntentList left;
        EXPECT_EQ(adapter.verify(left), 1);
        EXPECT_TRUE(calls().isEmpty());
        EXPECT_EQ(log.count(QStringLiteral("Not running the update manager: ") + QLatin1String(c.reason)), 3);
        c.mend();
    }
    EXPECT_EQ(dak(false).checkNORVDAKVersion(), RC_NoError);
}

TEST_F(DakTest, HangingOrKilledUpdateManagerFailsAndLeavesNoProcess)
{
    stageDak(true);
    // The offline deploy's hour, a five-hundredth of it (7.2 s) here. Only the
    // run's bound: the signature check's tool runs before it keep the
    // fixture's scale, which a loaded machine's slow starts leave room in.
    setenv("KAV_RUN_TIME_SCALE", "0.002", 1);
    plan(R"({"Deploy": {"exit": 0, "hangSeconds": 90}})");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(dak(true, true).install(), 1);
    EXPECT_LT(clock.elapsed(), 45000) << "the run was not ended at its bound";
    EXPECT_TRUE(log.has(QStringLiteral("Timeout occurred = 7200"))) << log.text().toStdString();
    ASSERT_EQ(calls().size(), 1);
    const qint64 pid = calls().first().json.value("pid").toVariant().toLongLong();
    ASSERT_GT(pid, 1);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the update manager is still running";

    plan(R"({"Deploy": {"exit": 0, "signal": 9}})");
    EXPECT_EQ(dak().install(), 1);
    plan(R"({"Deploy": {"exit": 0, "signal": 15}})");
    EXPECT_EQ(dak().install(), 1);
}

TEST_F(DakTest, VerifyJudgesTheReportAndClearsEarlierOnes)
{
    stageDak(true);
    auto report = [](const QByteArray& needs) {
        return "<report><updatetobeappliedreport><system>" + needs + "</system></updatetobeappliedreport></report>";
    };
    struct Case
    {
        const char* name;
        QByteArray plan;
        int result;
        int left;
    };
    const Case cases[] = {
        {"nothing to install", "{\"Verify\": {\"exit\": 0, \"report\": \"" + report("") + "\"}}", 0, 0},
        {"a component left", "{\"Verify\": {\"exit\": 1, \"report\": \"" + report("<needs_install><component><filename>cp100001.exe</filename></component></needs_install>") + "\"}}", 73, 1},
        {"only a SATA package left", "{\"Verify\": {\"exit\": 0, \"report\": \"" + report("<needs_install><component><filename>cp520114.exe</filename></component><component><filename>cp521012.exe</filename></component></needs_install>") + "\"}}", 0, 2},
        {"no report", "{\"Verify\": {\"exit\": 0}}", 5, 0},
        {"failed run", "{\"Verify\": {\"exit\": 253}}", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier reports: a file and a folder, both gone before the run.
        ASSERT_TRUE(cryptotest::writeAll(dakDir + "/DAK_Combined_Report_old.XML", "<old/>"));
        ASSERT_TRUE(QDir().mkpath(dakDir + "/DAK_Combined_Report_old/sub"));
        plan(c.plan);
        HIntentList left;
        left << HSharedPtr(new CHIntent());
        EXPECT_EQ(dak().verify(left), c.result);
        EXPECT_EQ(left.size(), c.left);
        EXPECT_FALSE(QFile::exists(dakDir + "/DAK_Combined_Report_old.XML"));
        EXPECT_FALSE(QFile::exists(dakDir + "/DAK_Combined_Report_old"));
        for (const QString& name : QDir(dakDir).entryList({"DAK_Combined_Report*"}))
            QFile::remove(dakDir + "/" + name);
    }
}

} // namespace
