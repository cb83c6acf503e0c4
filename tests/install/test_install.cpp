/*
 * Deploys component archives with CInstall under a temporary root, with fake esxcli and vmexe
 * programs that record how they are called. A test puts an archive into the staging directory,
 * lets deployVMwareComponent() unpack and install it, and then compares the returned values with
 * the recorded calls, the log text, the audit records and what is left in staging. The fixture
 * sets the global working directory and the audit factory before a test and takes the factory back
 * afterwards. The later tests call the static log and status helpers of CInstall directly.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <utility>

#include "audithook.h"
#include "constants.h"
#include "install.h"
#include "testsupport.h"

namespace {

const QString kTag = QString::fromLatin1(KavConst::LOG_ENTRY_TAG);
const QString kEnd = QString::fromLatin1(KavConst::LOG_END_TAG);
const QString kNoLog = QString::fromLatin1(KavConst::NO_LOG_TAG);
// Marks an output the installer never wrote, which an empty string could not tell from one written
// as empty.
const QString kUnset = QStringLiteral("(unset)");

// The audit records the installer writes: "message|code|detail|flag|mode|destination".
struct AuditRecords : IAuditSink
{
    // Static, because the audit hook creates the sink through make() and the tests hold no pointer
    // to that object. The list outlasts the sink, so SetUp() has to empty it.
    static QStringList records;
    bool isReady() const override { return true; }
    bool writeLogger(const QString&, int) override { return true; }
    bool write(const QString& message, int code, const QString& detail, bool flag, int mode, int destination) override
    {
        // The flag is formatted as a number, so true appears as 1 in the expected tail "|1|3|1".
        records << QStringLiteral("%1|%2|%3|%4|%5|%6").arg(message).arg(code).arg(detail).arg(flag).arg(mode).arg(destination);
        return true;
    }
    static IAuditSink* make() { return new AuditRecords; }
};
QStringList AuditRecords::records;

// What one deployment returned. The starting values differ from what the tests expect of a
// finished call; a pid of 0, for example, shows that the installer replaced the 77.
struct Outcome
{
    int result = -1000;
    QString logText = kUnset;
    QString messageId = kUnset;
    qint64 pid = 77;
};

class InstallTest : public ::testing::Test
{
protected:
    // The staging directory lies inside the engine's temporary directory, which is a global the
    // installer reads its working folder from. The factory has to be in place before the first
    // deployment, or the records would not reach this list.
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(staging));
        ASSERT_TRUE(QDir().mkpath(work));
        CGlobal::g_engineTmpDir = QDir(root.path(QStringLiteral("/var/tmp/kav")));
        CAuditHook::setFactory(&AuditRecords::make);
        AuditRecords::records.clear();
    }

    // The hook is reached through static calls and so outlives the fixture. Releasing the sink and
    // clearing the factory keeps this recorder out of later tests.
    void TearDown() override
    {
        CAuditHook::release();
        CAuditHook::setFactory(nullptr);
    }

    static QByteArray package(int exitStatus, const QByteArray& logLine = "package log line")
    {
        return kavtest::firmwarePackage(exitStatus, logLine);
    }
    QString zip(const QString& archive, const QMap<QString, QByteArray>& entries)
    {
        kavtest::zipArchive(archive, entries, work);
        return archive;
    }
    QByteArray zipBytes(const QMap<QString, QByteArray>& entries) { return kavtest::zipBytes(entries, work); }

    // Loops reuse the name cp1.zip with other contents. The former file goes first, so entries of
    // the previous case cannot remain in the new archive.
    void component(const QString& name, const QMap<QString, QByteArray>& entries)
    {
        QFile::remove(staging + QLatin1Char('/') + name);
        zip(staging + QLatin1Char('/') + name, entries);
    }

    // Each call uses a new CInstall, so nothing an earlier deployment left in the object affects
    // the next one. The stop test does the opposite and keeps one object.
    Outcome deploy(const QString& name, const QStringList& parameters = QStringList())
    {
        Outcome o;
        CInstall installer;
        o.result = installer.deployVMwareComponent(staging, name, parameters, false, o.logText, o.messageId, o.pid);
        return o;
    }

    // Hidden and system entries are listed too, so a leftover cannot escape notice by its name or
    // type. An empty list after a deployment means that the component's own archive has gone as
    // well, not just the folder it was unpacked into.
    QStringList stagingEntries() const
    {
        return QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Makes the verification of this one path exit with 1, which the installer takes as "not a
    // bundle" and answers by unpacking the archive one level further. The path is part of the
    // match, so other archives keep the fake's usual answer.
    void refuseValidation(const QString& bundlePath) const
    {
        fakes.answer(QStringLiteral("esxcli"), "", 1,
                     {QStringLiteral("software"), QStringLiteral("sources"), QStringLiteral("vib"), QStringLiteral("list"),
                      QStringLiteral("-d"), bundlePath});
    }

    // Keeps the calls that install and leaves out the verification calls, which go to the same
    // program. mid() returns what there is of a shorter call, so such a call simply does not
    // match.
    QList<QStringList> installCalls() const
    {
        QList<QStringList> out;
        for (const QStringList& c : fakes.calls(QStringLiteral("esxcli")))
            if (c.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}))
                out << c;
        return out;
    }

    // Long records are wrapped in the log file (a blank at the break is
    // dropped): compare without white space.
    static QString squeezed(QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); }
    bool logged(const QString& message) const { return squeezed(log.text()).contains(squeezed(message)); }

    // canonicalFilePath() gives an empty string for a path that does not exist. Callers therefore
    // resolve the staging directory, which is still there after a deployment, and append the name
    // of the unpack folder, which is not.
    QString canonical(const QString& path) const { return QFileInfo(path).canonicalFilePath(); }

    // Declaration order matters: the fakes, the log capture and the three paths all ask root for
    // their location while they are being constructed.
    kavtest::TempRoot root;
    kavtest::FakeTools fakes{root.path(QStringLiteral("/fakes"))};
    kavtest::LogCapture log{root.path(QStringLiteral("/log/kav_1.log"))};
    const QString staging = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
    const QString work = root.path(QStringLiteral("/work"));
    const QString componentLog = root.path(QStringLiteral("/var/dorq/Component.log"));
};

TEST_F(InstallTest, FirmwarePackageRunsInItsFolderWithDefaultArguments)
{
    struct Case { int exitStatus; int result; const char* messageId; int status; };
    // The package's own exit status is the result, while the audit record carries the common
    // status. Exit status 3 thus returns 3 with "AlreadyUpToDate" but is recorded as -1, the same
    // as the failure 93.
    const Case cases[] = {
        {0, 0, "Success", 0}, {1, 1, "SystemResetRequired", 1}, {3, 3, "AlreadyUpToDate", -1}, {93, 93, "UpdateFailed", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitStatus);
        fakes.clearCalls(QStringLiteral("vmexe"));
        // The line differs from case to case, so a log text taken from an earlier section of the
        // shared log would not match.
        const QByteArray line = "flashed with status " + QByteArray::number(c.exitStatus);
        component(QStringLiteral("cp1.zip"), {{QStringLiteral("cp1.vmexe"), package(c.exitStatus, line)},
                                              {QStringLiteral("readme.txt"), "x"}});
        const Outcome o = deploy(QStringLiteral("cp1.zip"));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.messageId, QString::fromLatin1(c.messageId));
        EXPECT_EQ(o.pid, 0);
        // A recorded vmexe call starts with the working directory, followed by the program's path
        // and then its arguments. Recorded esxcli calls start with the arguments.
        const QList<QStringList> calls = fakes.calls(QStringLiteral("vmexe"));
        ASSERT_EQ(calls.size(), 1);
        // The shared log's path, absolute, runs in its folder: "-s" "-f".
        EXPECT_EQ(calls.first(), (QStringList{canonical(staging) + QStringLiteral("/cp1"),
                                              staging + QStringLiteral("/cp1/cp1.vmexe"), QStringLiteral("-s"),
                                              QStringLiteral("-f")}));
        // Only the latest installation's part of the shared log, tag in front.
        EXPECT_EQ(o.logText, kTag + QString::fromLatin1(line) + QLatin1Char('\n'));
        // One audit record: the log text, the common status, the component (system log and controller).
        EXPECT_EQ(AuditRecords::records.takeLast(), QStringLiteral("%1|%2|cp1.zip|1|3|1").arg(o.logText).arg(c.status));
        EXPECT_TRUE(stagingEntries().isEmpty()) << stagingEntries().join(QLatin1Char(' ')).toStdString();
    }
    // Four cases leave four entry tags in the file, although each returned log text held just its
    // own section.
    EXPECT_EQ(kavtest::readFile(componentLog).count(KavConst::LOG_ENTRY_TAG), 4) << "the shared log only grows";
    EXPECT_TRUE(installCalls().isEmpty());
}

TEST_F(InstallTest, ParametersAndNamesReachProgramsAsSingleArguments)
{
    // Blanks, quotes and shell characters have to arrive unchanged, one list entry each. With a
    // shell in between, "a b" would be split, $HOME expanded and a file named pwned created, which
    // the checks at the end look for.
    const QStringList params{QStringLiteral("a b"), QStringLiteral("'q'"), QStringLiteral("\"dq\""),
                             QStringLiteral("x;touch pwned"), QStringLiteral("$HOME"), QStringLiteral("`id`")};
    // The name does triple duty: the archive, the unpack folder and the package inside share it
    // apart from the extension, so the special characters reach paths as well as arguments.
    const QString name = QStringLiteral("my cp;$x `y`.zip");
    // Given parameters replace "-s" "-f" for a package.
    component(name, {{QStringLiteral("my cp;$x `y`.vmexe"), package(0)}});
    Outcome o = deploy(name, params);
    EXPECT_EQ(o.result, 0);
    QList<QStringList> calls = fakes.calls(QStringLiteral("vmexe"));
    ASSERT_EQ(calls.size(), 1);
    // mid(1) drops the working directory; what stays is the program and the given parameters, with
    // no "-s" in front.
    EXPECT_EQ(calls.first().mid(1), QStringList(staging + QStringLiteral("/my cp;$x `y`/my cp;$x `y`.vmexe")) + params);

    // For a bundle they follow "software vib install", before "-d".
    component(name, {{QStringLiteral("b;$(id).zip"), "bundle"}, {QStringLiteral("metadata.zip"), "meta"}});
    o = deploy(name, params);
    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(installCalls().size(), 1);
    EXPECT_EQ(installCalls().first(),
              QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}) + params
                  + QStringList({QStringLiteral("-d"), staging + QStringLiteral("/my cp;$x `y`/b;$(id).zip")}));
    // The log names the component archive as the caller passed it, not the bundle found inside it.
    EXPECT_TRUE(o.logText.contains(QStringLiteral("\nComponent name : my cp;$x `y`.zip\n")));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/pwned"))));
    EXPECT_FALSE(QFileInfo::exists(QDir::current().absoluteFilePath(QStringLiteral("pwned"))));
    EXPECT_TRUE(stagingEntries().isEmpty());
}

TEST_F(InstallTest, PackageFoundInNestedArchives)
{
    // Two and three archive levels: each outer archive is offered to esxcli,
    // which refuses it, and the package named after the outer component is
    // found one level further down.
    const QByteArray pkg = package(0);
    // The archives are built from the inside out. With level3 as inner.zip the package sits two
    // levels deep, cp1.zip then inner.zip; with level2 it is three, cp1.zip, inner.zip and
    // inner2.zip.
    const QByteArray level3 = zipBytes({{QStringLiteral("cp1.vmexe"), pkg}});
    const QByteArray level2 = zipBytes({{QStringLiteral("inner2.zip"), level3}});
    struct Case { QByteArray inner; QString runsIn; QStringList refused; };
    const Case cases[] = {
        {level3, QStringLiteral("/cp1/inner"), {QStringLiteral("/cp1/inner.zip")}},
        {level2, QStringLiteral("/cp1/inner/inner2"),
         {QStringLiteral("/cp1/inner.zip"), QStringLiteral("/cp1/inner/inner2.zip")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runsIn.toStdString());
        fakes.clearCalls(QStringLiteral("vmexe"));
        for (const QString& r : c.refused)
            refuseValidation(staging + r);
        // metadata.zip lies next to the inner archive and does not count as a second candidate;
        // two other zip files in one folder would be refused.
        component(QStringLiteral("cp1.zip"), {{QStringLiteral("inner.zip"), c.inner}, {QStringLiteral("metadata.zip"), "m"}});
        const Outcome o = deploy(QStringLiteral("cp1.zip"));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.messageId, QStringLiteral("Success"));
        const QList<QStringList> calls = fakes.calls(QStringLiteral("vmexe"));
        ASSERT_EQ(calls.size(), 1);
        // The package has to run in the folder of the innermost archive, for example
        // /cp1/inner/inner2, and not in the component's top folder.
        EXPECT_EQ(calls.first().first(), canonical(staging) + c.runsIn);
        for (const QString& r : c.refused)
            EXPECT_TRUE(logged(QStringLiteral("Zip file [%1] is not a bundle zip file").arg(staging + r)));
        EXPECT_TRUE(stagingEntries().isEmpty());
    }
    EXPECT_TRUE(installCalls().isEmpty());
}

TEST_F(InstallTest, BundleInstalledThroughEsxcli)
{
    const QStringList install{QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")};
    // The columns result, messageId and status are three separate answers. The onStderr flag
    // selects the stream the fake writes to, since the installer has to parse the text from either
    // one.
    struct Case { const char* out; bool onStderr; int result; const char* messageId; int status; };
    // For a bundle, result 0 says that the console output was understood, not that the bundle is
    // installed: the dependency failure also returns 0 and shows only in the message id and in
    // status -1. A needed reboot returns 0 too, whereas a package exiting with 1 returns 1.
    const Case cases[] = {
        {nullptr, false, 0, "Success", 0}, // the fake's default: installed, no reboot
        {"Installation Result\n Message: Operation finished successfully.\n Reboot Required: true\n", true, 0,
         "SystemResetRequired", 1},
        {"Installation Result\n Message: Host is not changed.\n Reboot Required: false\n", false, 0, "Success", 2},
        {"[DependencyError]\n Please change the host acceptance level\n", false, 0, "UpdateDependencyFailure", -1},
        {"[InstallationError]\n Could not find a trusted signer.\n", false, 93, "UpdateInvalidFile", -1},
        {"Traceback (most recent call last):\n", false, 93, "UpdateFailed", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out ? c.out : "default");
        log.clear();
        fakes.clearCalls(QStringLiteral("esxcli"));
        // Three leading arguments are enough for the answer to match, although the real call goes
        // on with "-d" and the bundle's path. The verification call differs in its second word and
        // is not affected.
        if (c.out)
            fakes.answer(QStringLiteral("esxcli"), c.onStderr ? QByteArray() : QByteArray(c.out), 0, install,
                         c.onStderr ? QByteArray(c.out) : QByteArray());
        component(QStringLiteral("cp1.zip"), {{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}});
        const Outcome o = deploy(QStringLiteral("cp1.zip"));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.messageId, QString::fromLatin1(c.messageId));
        EXPECT_EQ(o.pid, 0);
        const QString bundle = staging + QStringLiteral("/cp1/b.zip");
        // The whole list is compared, so the verification has to come first, both calls must name
        // the same unpacked file, and a repeated or additional call fails the test.
        EXPECT_EQ(fakes.calls(QStringLiteral("esxcli")),
                  (QList<QStringList>{{QStringLiteral("software"), QStringLiteral("sources"), QStringLiteral("vib"),
                                       QStringLiteral("list"), QStringLiteral("-d"), bundle},
                                      install + QStringList({QStringLiteral("-d"), bundle})}));
        // The installer puts the trimmed console text into the log. For the fake's default output
        // only the header is compared, which is enough for a check of how the text starts.
        const QString console = c.out ? QString::fromLatin1(c.out).trimmed()
                                      : QStringLiteral("Installation Result");
        EXPECT_TRUE(o.logText.startsWith(kTag + QStringLiteral("\nComponent name : cp1.zip\n") + console))
            << o.logText.toStdString();
        // The closing line carries the common status and not the result: an unchanged host returns
        // 0 but ends with "Return Code : 2".
        EXPECT_TRUE(o.logText.endsWith(QStringLiteral("Return Code : %1").arg(c.status) + kEnd)) << o.logText.toStdString();
        EXPECT_EQ(AuditRecords::records.takeLast(), QStringLiteral("%1|%2|cp1.zip|1|3|1").arg(o.logText).arg(c.status));
        // Only the traceback gets in here. The untrusted signer also ends with 93 and -1, but its
        // text was recognised, so it has its own message id and no processing failure is reported.
        if (c.result == 93 && c.status == -1 && QByteArray(c.messageId) == "UpdateFailed") {
            EXPECT_TRUE(logged(QStringLiteral("Processing esxcli console output failed")));
            EXPECT_TRUE(o.logText.contains(QStringLiteral("\nProcessing esxcli console output failed\nReturn Code : -1")))
                << o.logText.toStdString();
        }
        EXPECT_TRUE(stagingEntries().isEmpty());
    }
}

TEST_F(InstallTest, NothingInstallableFound)
{
    // Together these nest too deep: cp1.zip holds a.zip, that holds b.zip, and that holds c.zip,
    // which makes four levels where three are allowed.
    const QByteArray notBundle = zipBytes({{QStringLiteral("x.txt"), "x"}});
    const QByteArray level3 = zipBytes({{QStringLiteral("c.zip"), notBundle}});
    const QByteArray level2 = zipBytes({{QStringLiteral("b.zip"), level3}});
    // The entry is zipped under a name of twelve characters and renamed in the finished bytes to
    // names of the same length. The length fields and offsets of the archive therefore stay valid,
    // and replace() changes the name in the local header and in the central directory alike.
    QByteArray hostile = zipBytes({{QStringLiteral("xx/cp1.vmexe"), package(0)}});
    QByteArray absolute = hostile;
    hostile.replace("xx/cp1.vmexe", "../cp1.vmexe");
    absolute.replace("xx/cp1.vmexe", "/x/cp1.vmexe");
    // The package's CRC, in its local header and in the central directory, made wrong.
    QByteArray damaged = zipBytes({{QStringLiteral("cp1.vmexe"), package(0)}});
    // In the ZIP format the CRC starts 14 bytes into a local file header and 16 bytes into a
    // central directory header. Inverting the first byte of both copies makes them wrong in the
    // same way, so they still agree with each other and only the unpacked data contradicts them.
    for (const auto& at : {std::make_pair(QByteArray("PK\x03\x04", 4), 14), std::make_pair(QByteArray("PK\x01\x02", 4), 16)}) {
        const int header = damaged.indexOf(at.first);
        // indexOf() returns -1 when the signature is not found; stopping here keeps the next line
        // from writing at a wrong offset.
        ASSERT_GE(header, 0);
        damaged[header + at.second] = static_cast<char>(~damaged.at(header + at.second));
    }
    // The refusal: what the item's log names.
    struct Case { const char* what; QMap<QString, QByteArray> entries; QByteArray raw; const char* logLine; const char* refusal; };
    const Case cases[] = {
        {"two bundles", {{QStringLiteral("a.zip"), "a"}, {QStringLiteral("b.zip"), "b"}, {QStringLiteral("metadata.zip"), "m"}},
         QByteArray(), "One zip file is expected in path", "Unable find bundle zip file at location[%1/cp1]"},
        {"no archive at all", {{QStringLiteral("readme.txt"), "r"}}, QByteArray(), "Unable find bundle zip file at location",
         "Unable find bundle zip file at location[%1/cp1]"},
        {"three levels refused", {{QStringLiteral("a.zip"), level2}}, QByteArray(),
         "Component cp1.zip at location %1 has 4 number zip nesting levels, expected zip nesting level is 3",
         "Component cp1.zip at location %1 has 4 number zip nesting levels, expected zip nesting level is 3"},
        {"entry leaving the folder", {}, hostile, "Failed to unzip the component",
         "Refusing the entry ../cp1.vmexe of %1/cp1.zip: "},
        {"absolute entry", {}, absolute, "Failed to unzip the component", "Refusing the entry /x/cp1.vmexe of %1/cp1.zip: "},
        {"not an archive", {}, QByteArray("plain text"), "Unable to open the zip file", "Unable to open the zip file %1/cp1.zip"},
        {"an entry failing its CRC", {}, damaged, "The entry cp1.vmexe is damaged: CRC mismatch",
         "Failed to unzip the component %1/cp1.zip to directory %1/cp1: the entry cp1.vmexe: CRC mismatch ("},
    };
    // These answers follow the unpack folders of the "three levels refused" case: a.zip unpacks
    // into cp1/a and b.zip into cp1/a/b, so each refused archive leads to the next path.
    refuseValidation(staging + QStringLiteral("/cp1/a.zip"));
    refuseValidation(staging + QStringLiteral("/cp1/a/b.zip"));
    refuseValidation(staging + QStringLiteral("/cp1/a/b/c.zip"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // A case supplies either entries to be zipped or finished bytes, which are written as
        // cp1.zip without change. Empty raw bytes select the first way.
        if (c.raw.isEmpty())
            component(QStringLiteral("cp1.zip"), c.entries);
        else
            ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/cp1.zip"), c.raw));
        const Outcome o = deploy(QStringLiteral("cp1.zip"));
        EXPECT_EQ(o.result, 93);
        EXPECT_EQ(o.messageId, QStringLiteral("UpdateFailed"));
        EXPECT_TRUE(o.logText.startsWith(kTag + QStringLiteral("\nComponent name : cp1.zip\nNothing is installed: ")
                                         + QString::fromLatin1(c.refusal).arg(staging)))
            << o.logText.toStdString();
        EXPECT_TRUE(o.logText.endsWith(QStringLiteral("\nReturn Code : -1") + kEnd)) << o.logText.toStdString();
        EXPECT_EQ(o.pid, 0);
        // No record is written when there was nothing to install. An installation that was started
        // and failed does get one, with status -1.
        EXPECT_TRUE(AuditRecords::records.isEmpty());
        // arg() fills every "%1" of a text and leaves a text without one as it is, so one
        // expression serves all the cases.
        EXPECT_TRUE(logged(QString::fromLatin1(c.logLine).arg(staging))) << log.text().toStdString();
        EXPECT_TRUE(logged(QStringLiteral("Failed to get the bundle zip from the component cp1.zip located at %1").arg(staging)));
        EXPECT_TRUE(stagingEntries().isEmpty()) << stagingEntries().join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_TRUE(fakes.calls(QStringLiteral("vmexe")).isEmpty());
    EXPECT_TRUE(installCalls().isEmpty());
    // Taken from the unpack folder, "../cp1.vmexe" would end up in staging and show in the check
    // above; taken from staging itself, it would end up here. The next line does the same for the
    // absolute name.
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/kav/cp1.vmexe"))));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/x"))));
}

// A stop asked for once the archive is unpacked: before a bundle's
// verification or before the launch, nothing more is run, what was unpacked
// goes, and the installer says it stopped (until its next install).
TEST_F(InstallTest, AStopRequestLaunchesNothingMore)
{
    const QString bundle = staging + QStringLiteral("/cp1/b.zip");
    const QStringList verify{QStringLiteral("software"), QStringLiteral("sources"), QStringLiteral("vib"),
                             QStringLiteral("list"), QStringLiteral("-d"), bundle};
    const QStringList install{QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install"),
                              QStringLiteral("-d"), bundle};
    const QMap<QString, QByteArray> bundleEntries{{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}};
    const QMap<QString, QByteArray> packageEntries{{QStringLiteral("cp1.vmexe"), package(0)}};
    struct Case
    {
        const char* what;
        QMap<QString, QByteArray> entries;
        int stopAt; // the question answered with a stop (-1: none)
        // The complete list of esxcli calls the case may cause, in order; empty means that not
        // even the verification ran.
        QList<QStringList> esxcli;
        int packageRuns;
        const char* logLine;
    };
    const Case cases[] = {
        {"a bundle, before its verification", bundleEntries, 0, {}, 0, "before the verification of %1/cp1/b.zip"},
        {"a bundle, before its install", bundleEntries, 1, {verify}, 0, "before the installation of b.zip"},
        {"a package, before its launch", packageEntries, 0, {}, 0, "before the installation of cp1.vmexe"},
        {"a bundle, no stop", bundleEntries, -1, {verify, install}, 0, nullptr},
        {"a package, no stop", packageEntries, -1, {}, 1, nullptr},
    };
    // One installer serves all cases. The two without a stop come last, so they also show that a
    // new deployment clears the stopped state of the one before.
    CInstall installer;
    int asked = 0;
    int stopAt = -1;
    // Counts the questions and answers yes from number stopAt on. With stopAt 1 the first question
    // compares 0 with 1 and is denied, so the verification runs; the second compares 1 with 1 and
    // stops before the install. A negative stopAt never stops. The variables are captured by
    // reference, so each case only has to reset them.
    installer.setStopRequest([&] { return stopAt >= 0 && asked++ >= stopAt; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        fakes.clearCalls(QStringLiteral("esxcli"));
        fakes.clearCalls(QStringLiteral("vmexe"));
        AuditRecords::records.clear();
        asked = 0;
        stopAt = c.stopAt;
        component(QStringLiteral("cp1.zip"), c.entries);
        Outcome o;
        o.result = installer.deployVMwareComponent(staging, QStringLiteral("cp1.zip"), {}, false, o.logText, o.messageId, o.pid);
        EXPECT_EQ(fakes.calls(QStringLiteral("esxcli")), c.esxcli);
        EXPECT_EQ(fakes.calls(QStringLiteral("vmexe")).size(), c.packageRuns);
        EXPECT_EQ(installer.stoppedBeforeLaunch(), c.stopAt >= 0);
        if (c.stopAt >= 0) {
            EXPECT_EQ(o.result, 93);
            // The result 93 is shared with real failures, but after a stop the message id is left
            // unwritten. stoppedBeforeLaunch() is what tells the two apart.
            EXPECT_EQ(o.messageId, kUnset);
            EXPECT_TRUE(AuditRecords::records.isEmpty());
            EXPECT_TRUE(logged(QStringLiteral("Stopped on request ") + QString::fromLatin1(c.logLine).arg(staging)
                               + QStringLiteral(": nothing is launched")))
                << log.text().toStdString();
            // A stop must not be reported as an archive without a usable bundle, even though it
            // ends the same search early.
            EXPECT_FALSE(logged(QStringLiteral("Failed to get the bundle zip")));
        } else {
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.messageId, QStringLiteral("Success"));
        }
        EXPECT_TRUE(stagingEntries().isEmpty()) << stagingEntries().join(QLatin1Char(' ')).toStdString();
    }
}

// Each archive level unpacks into a folder made for it: a folder already
// there (of the staging directory, or one the archive brings along for the
// next level) is refused, and the clean-up removes only what was made.
TEST_F(InstallTest, UnpackFoldersAreMadeNewAndOnlyTheyAreRemoved)
{
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/cp1/keep.txt"), "not the installer's"));
    component(QStringLiteral("cp1.zip"), {{QStringLiteral("cp1.vmexe"), package(0)}});
    Outcome o = deploy(QStringLiteral("cp1.zip"));
    EXPECT_EQ(o.result, 93);
    EXPECT_TRUE(logged(QStringLiteral("The folder %1/cp1 already exists").arg(staging))) << log.text().toStdString();
    EXPECT_EQ(kavtest::readFile(staging + QStringLiteral("/cp1/keep.txt")), "not the installer's");
    // Only the folder that was there before is left: the refused component's archive is removed
    // all the same.
    EXPECT_EQ(stagingEntries(), QStringList{QStringLiteral("cp1")});
    EXPECT_TRUE(fakes.calls(QStringLiteral("vmexe")).isEmpty());
    // Makes way for the second part, in which the installer has to create cp1 itself before it
    // meets the obstacle one level down.
    ASSERT_TRUE(QDir(staging + QStringLiteral("/cp1")).removeRecursively());

    // The outer archive carries the folder its inner archive would go to.
    refuseValidation(staging + QStringLiteral("/cp1/b.zip"));
    // b.zip would unpack into cp1/b, but the entry b/planted.txt has already created that folder
    // while cp1.zip was unpacked.
    component(QStringLiteral("cp1.zip"), {{QStringLiteral("b.zip"), zipBytes({{QStringLiteral("cp1.vmexe"), package(0)}})},
                                          {QStringLiteral("b/planted.txt"), "x"}});
    log.clear();
    o = deploy(QStringLiteral("cp1.zip"));
    EXPECT_EQ(o.result, 93);
    EXPECT_TRUE(logged(QStringLiteral("The folder %1/cp1/b already exists").arg(staging))) << log.text().toStdString();
    // Here nothing remains, unlike above: the planted folder lies inside cp1, which this
    // deployment made and therefore removes with its contents.
    EXPECT_TRUE(stagingEntries().isEmpty()) << stagingEntries().join(QLatin1Char(' ')).toStdString();
}

TEST_F(InstallTest, OptionsThatSwitchOffEsxcliChecksAreRefusedForBundles)
{
    // The refusal covers the short form, the long form and the form with an attached value.
    for (const char* option : {"--no-sig-check", "-f", "--force", "--force=true"}) {
        SCOPED_TRACE(option);
        log.clear();
        component(QStringLiteral("cp1.zip"), {{QStringLiteral("b.zip"), "bundle"}});
        // The option under test comes second, after one that is let through, so checking only the
        // first parameter would not be enough. The refusal has to name the offending option and
        // not "--dry-run".
        const Outcome o = deploy(QStringLiteral("cp1.zip"), {QStringLiteral("--dry-run"), QLatin1String(option)});
        EXPECT_EQ(o.result, 93);
        EXPECT_EQ(o.messageId, QStringLiteral("UpdateBadParameter"));
        EXPECT_EQ(o.pid, 0);
        EXPECT_TRUE(logged(QStringLiteral("The parameter %1 would switch off the signature or acceptance checks").arg(QLatin1String(option))))
            << log.text().toStdString();
        EXPECT_TRUE(o.logText.endsWith(QStringLiteral("The parameter %1 would switch off the signature or acceptance "
                                                      "checks of esxcli; the bundle b.zip is not installed\nReturn Code : -1")
                                           .arg(QLatin1String(option))
                                       + kEnd))
            << o.logText.toStdString();
        EXPECT_TRUE(stagingEntries().isEmpty());
    }
    // Only install calls are ruled out; whether the bundle was verified before the refusal is left
    // open.
    EXPECT_TRUE(installCalls().isEmpty());

    // A firmware package keeps its own "-f".
    component(QStringLiteral("cp1.zip"), {{QStringLiteral("cp1.vmexe"), package(0)}});
    EXPECT_EQ(deploy(QStringLiteral("cp1.zip"), {QStringLiteral("-f")}).result, 0);
    ASSERT_EQ(fakes.calls(QStringLiteral("vmexe")).size(), 1);
    // mid(2) skips the working directory and the program. A single "-f" remains, since given
    // parameters replace both defaults instead of being added to them.
    EXPECT_EQ(fakes.calls(QStringLiteral("vmexe")).first().mid(2), QStringList(QStringLiteral("-f")));
}

TEST_F(InstallTest, OnlyPlainFileNamesAreUsed)
{
    // Files where the refused names point: none is touched.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/cp1.zip"), "outside"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/sub/cp1.zip"), "inside a folder"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/stagingdirectory/keep.txt"), "keep"));
    // Names that are no plain file name are also refused for the
    // per-component log; the others become no name (or "." or "..") once
    // ".zip" is taken out, which only the installer's folder would use.
    struct Case { QString name; bool plain; };
    // The last four become unusable only when ".zip" is taken out: "..zip" leaves ".", "...zip"
    // leaves "..", and ".zip" and ".zip.zip" leave nothing. The length 8 for "cp1\0.zip" keeps the
    // embedded zero byte, at which the string would otherwise end.
    const Case cases[] = {
        {QStringLiteral("../cp1.zip"), false}, {QStringLiteral("sub/cp1.zip"), false}, {QStringLiteral("."), false},
        {QStringLiteral(".."), false},         {QString(), false},                     {QString::fromUtf8("cp1\0.zip", 8), false},
        {QStringLiteral("..zip"), true},       {QStringLiteral(".zip"), true},         {QStringLiteral(".zip.zip"), true},
        {QStringLiteral("...zip"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const Outcome o = deploy(c.name);
        EXPECT_EQ(o.result, 93);
        EXPECT_EQ(o.messageId, QStringLiteral("UpdateBadParameter"));
        EXPECT_TRUE(o.logText.contains(QStringLiteral("is not a plain file name; nothing is installed\nReturn Code : -1")))
            << o.logText.toStdString();
        EXPECT_EQ(o.pid, 0);
        if (!c.plain) {
            // true reports a failure: the log helper refuses such a name on its own and does not
            // rely on deployVMwareComponent() having checked it.
            EXPECT_TRUE(CInstall::generateComponentLogFile(c.name, QStringLiteral("text")));
        }
    }
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/cp1.zip"))), QByteArray("outside"));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("/sub/cp1.zip")));
    EXPECT_EQ(stagingEntries(), (QStringList{QStringLiteral("keep.txt"), QStringLiteral("sub")}));
    // Not even a verification call was made, so the names were refused before any program was
    // started.
    EXPECT_TRUE(fakes.calls(QStringLiteral("esxcli")).isEmpty());
    // These are two places where a log for "../cp1.zip" could turn up: in localhost if the folder
    // part were cut off, or above the working directory if the name were simply appended to it.
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/kav/localhost/cp1.log"))));
    EXPECT_FALSE(QFileInfo::exists(root.path(QStringLiteral("/var/tmp/cp1.log"))));
}

TEST_F(InstallTest, SharedLogThatCannotBePreparedStopsThePackage)
{
    // A plain file with the folder's name makes it impossible to create Component.log below it.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/dorq"), "a file where the folder belongs"));
    component(QStringLiteral("cp1.zip"), {{QStringLiteral("cp1.vmexe"), package(0)}});
    const Outcome o = deploy(QStringLiteral("cp1.zip"));
    EXPECT_EQ(o.result, 93);
    EXPECT_EQ(o.messageId, QStringLiteral("UpdateFailed"));
    // The cause, not an earlier package's log.
    EXPECT_EQ(o.logText, kTag + QStringLiteral("\nComponent name : cp1.zip\nUnable to configure component log "
                                               "/var/dorq/Component.log; the package cp1.vmexe is not run\nReturn Code : -1")
                  + kEnd);
    // The package depends on the shared log for its report, so the failed preparation has to be
    // noticed before the launch and not after it.
    EXPECT_TRUE(fakes.calls(QStringLiteral("vmexe")).isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("Unable to configure component log")));
    EXPECT_TRUE(stagingEntries().isEmpty());
}

TEST_F(InstallTest, LatestInstallationLogFromTheSharedLog)
{
    EXPECT_EQ(CInstall::getCompUpdateLog(), kNoLog) << "missing";

    // Without an entry tag in the file the whole content counts as the latest log, and the tag is
    // put in front of it.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/dorq/Component.log"), "no tag here\n"));
    EXPECT_EQ(CInstall::getCompUpdateLog(), kTag + QStringLiteral("no tag here\n"));

    // false means success. The call opens a new section in the shared log, and what is appended
    // next belongs to that component.
    EXPECT_FALSE(CInstall::configureComponentLog(QStringLiteral("cp1.zip")));
    QFile f(componentLog);
    ASSERT_TRUE(f.open(QIODevice::Append));
    QByteArray controls;
    // Collects the codes 1 to 31, with 1 standing twice because it takes the place of the zero
    // byte. Together with 0x7f below this makes 33 bytes, of which five are expected to survive.
    for (int c = 0; c < 32; ++c)
        controls.append(static_cast<char>(c == 0 ? 1 : c));
    controls.append('\x7f');
    f.write("first\n");
    f.close();
    // The second call starts another section, so "first" has to be missing from the text read
    // afterwards.
    EXPECT_FALSE(CInstall::configureComponentLog(QStringLiteral("cp2.zip")));
    ASSERT_TRUE(f.open(QIODevice::Append));
    // The two UTF-8 bytes of the accented letter lie above 0x7f and must not be dropped as control
    // characters.
    f.write("second \xc3\xa9[" + controls + "]\n");
    f.close();
    // Codes 8, 9, 10, 11 and 13 stay; every other control character goes.
    EXPECT_EQ(CInstall::getCompUpdateLog(), kTag + QString::fromUtf8("second \xc3\xa9[\b\t\n\v\r]\n"));

    // An ".rpm" entry names its source.
    EXPECT_FALSE(CInstall::configureComponentLog(QStringLiteral("pkg.RPM")));
    // The extension is recognised in capitals too. The comparison ends at "Log Date: " because the
    // date after it changes with every run.
    EXPECT_TRUE(CInstall::getCompUpdateLog().startsWith(kTag + QStringLiteral("\n\nSource:   pkg.RPM\nLog Date: ")));
}

TEST_F(InstallTest, PerComponentLogFile)
{
    // The marker at the end shows whether a long text is written completely and not cut off
    // somewhere.
    const QString big = QString(200000, QLatin1Char('x')) + QStringLiteral("end");
    struct Case { QString component; QString file; };
    // Every ".zip" is taken out of the name before ".log" is added, so "a.zip.zip" gives a.log; a
    // name without the extension just gets ".log".
    const Case cases[] = {
        {QStringLiteral("cp1.zip"), QStringLiteral("cp1.log")},
        {QStringLiteral("a.zip.zip"), QStringLiteral("a.log")},
        {QStringLiteral("noext"), QStringLiteral("noext.log")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(CInstall::generateComponentLogFile(c.component, big));
        EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/localhost/")) + c.file), big.toUtf8());
    }
    // Replaced, not appended.
    EXPECT_FALSE(CInstall::generateComponentLogFile(QStringLiteral("cp1.zip"), QStringLiteral("short")));
    // The long text stood in this file before; five bytes now prove that it was truncated.
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/localhost/cp1.log"))), QByteArray("short"));

    // "localhost" cannot be made: the working directory itself.
    QDir(root.path(QStringLiteral("/var/tmp/kav/localhost"))).removeRecursively();
    // A plain file takes the name of the folder. The log then goes to the parent directory, and
    // the call still reports success with false.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/localhost"), "in the way"));
    EXPECT_FALSE(CInstall::generateComponentLogFile(QStringLiteral("cp9.zip"), QStringLiteral("t")));
    EXPECT_EQ(kavtest::readFile(root.path(QStringLiteral("/var/tmp/kav/cp9.log"))), QByteArray("t"));

    // Not writable: a warning and true.
    ASSERT_TRUE(QDir().mkpath(root.path(QStringLiteral("/var/tmp/kav/cp8.log"))));
    // A folder named cp8.log cannot be opened as a file. It stands in the working directory itself
    // because localhost is still blocked, so there is no further place to fall back to.
    EXPECT_TRUE(CInstall::generateComponentLogFile(QStringLiteral("cp8.zip"), QStringLiteral("t")));
    EXPECT_TRUE(logged(QStringLiteral("Not able to open component log file [%1] to write the log")
                            .arg(root.path(QStringLiteral("/var/tmp/kav/cp8.log")))));
}

TEST_F(InstallTest, ExitStatusToCommonStatus)
{
    // Only 0, 1 and 2 have a common status of their own. Exit status 3 counts as failed here,
    // although its message id is "AlreadyUpToDate", which is why the audit record of such a
    // package shows -1.
    const std::pair<int, commonExitStatus> table[] = {
        {0, COMMON_INSTALLED}, {1, COMMON_REBOOT_REQUIRED}, {2, COMMON_UP_TO_DATE},
        {3, COMMON_FAILED},    {100, COMMON_FAILED},        {-1, COMMON_FAILED},
    };
    for (const auto& row : table) {
        commonExitStatus s = COMMON_INSTALLED;
        CInstall::mapESXiReturnCode(row.first, s);
        EXPECT_EQ(s, row.second) << row.first;
    }
}

} // namespace
