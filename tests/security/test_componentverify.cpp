// Bundle components proven by the compiled-in unsigned-components list or by
// rpm's signature check with an accepted signer, against real rpm databases
// and packages built and signed at test time.
#include <functional>

#include "securityfixture.h"
#include "securityutilitylinux.h"
#include "trustkeys.h"

namespace {

// Scratch files that may appear in the staging directory during a run. The tests check each name
// after verifyComponents returns, on passing and failing runs alike, so a new scratch file has to
// be added here to be covered.
const QStringList kOutputFiles = {QStringLiteral("outfile.txt"), QStringLiteral("outfile_rpm_checksig.txt"),
                                  QStringLiteral("outfile_rpm_check_signer.txt"),
                                  QStringLiteral("outfile_rpm_check_grep_signature.txt")};

// Packages are built once in a shared folder and then copied into a new staging directory for each
// case. A run that leaves files in its directory, or changes a copy, therefore cannot influence
// the next case. The rpm database, in contrast, lives as long as the test, so keys imported by one
// case are still there for the following ones.
class ComponentTest : public sectest::VerifyTest
{
protected:
    // The base set-up comes first because the workshop is built on the temporary root and folder()
    // needs the working folder below it.
    void SetUp() override
    {
        sectest::VerifyTest::SetUp();
        rpm = std::make_unique<kavtest::RpmWorkshop>(root.root());
        packages = folder(QStringLiteral("packages"));
    }
    // The workshop is released before the base class puts the shared state back. The root is a
    // base member, so it still exists at that point.
    void TearDown() override
    {
        rpm.reset();
        sectest::VerifyTest::TearDown();
    }

    QString listFile() const { return root.path(QStringLiteral("/opt/kav/.GPGimportkeys")); }
    // An accepted-signer list file that exists, so reading it adds the
    // accepted keys' entries.
    void createListFile() const
    {
        // The file is empty on purpose: its existence is what matters to the tests, and the
        // entries come from the code under test.
        ASSERT_TRUE(sectest::writeFile(listFile(), QByteArray()));
        // Leaves read and write to the owner alone, whatever the umask gave the new file.
        QFile::setPermissions(listFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // A package built (and signed by the signer, unless empty) into the
    // package folder, once per name.
    QString package(const QString& name, const QString& signer, const QString& summary = QStringLiteral("test package"))
    {
        // This helper returns a value, and the ASSERT macros of GoogleTest work only in functions
        // returning void. Failures are therefore recorded with EXPECT, and the path is returned
        // even if building or signing failed.
        const QString made = rpm->build(packages, name, summary);
        EXPECT_FALSE(made.isEmpty()) << name.toStdString();
        if (!signer.isEmpty()) {
            EXPECT_TRUE(rpm->sign(made, signer)) << name.toStdString();
        }
        return made;
    }
    // The foreign signer's public key in the rpm database (not accepted).
    void installForeignKey()
    {
        // The key is exported by its user ID and handed to rpm as a file. Once it is imported, rpm
        // can check the foreign signature, so a refusal must then come from the comparison with
        // the accepted signers. Nothing removes the key again during the test.
        QProcess gpg;
        gpg.start(QStringLiteral("gpg"), {QStringLiteral("--armor"), QStringLiteral("--export"), QStringLiteral("foreign@kav.test")});
        ASSERT_TRUE(gpg.waitForFinished(30000));
        const QString pub = root.path(QStringLiteral("/foreign.pub"));
        ASSERT_TRUE(sectest::writeFile(pub, gpg.readAllStandardOutput()));
        ASSERT_TRUE(rpm->rpm({QStringLiteral("--import"), pub}));
    }
    // Gives one entry for each line rpm prints, sorted so that a comparison does not depend on the
    // order of the database.
    QStringList installedKeys() const
    {
        QByteArray out;
        rpm->rpm({QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &out);
        QStringList names = QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        names.sort();
        return names;
    }
    // QFile::copy refuses to overwrite, so an existing target is removed first. With an empty name
    // the copy keeps the file name of its source.
    static bool copyInto(const QString& from, const QString& dir, const QString& name = QString())
    {
        const QString target = dir + QLatin1Char('/') + (name.isEmpty() ? QFileInfo(from).fileName() : name);
        QFile::remove(target);
        return QFile::copy(from, target);
    }

    std::unique_ptr<kavtest::RpmWorkshop> rpm;
    QString packages;
};

QString component(const QString& name)
{
    return kavtest::fixturePath(QStringLiteral("components/") + name);
}

} // namespace

// The cases share one rpm database but have a staging directory each. The installed keys are
// compared once, after the loop, when the runs that reach the import have all been made.
TEST_F(ComponentTest, ListedComponentsAndTheirFaults)
{
    // The make function fills an empty staging directory and returns false if it could not, which
    // stops the test. The last field says whether the run should get as far as the RPM step: a
    // component that fails the checksum list ends the run before any key is imported.
    struct Case
    {
        const char* what;
        std::function<bool(const QString&)> make;
        int result;
        QStringList logs;
        bool rpmsChecked;
    };
    const Case cases[] = {
        {"no components: the accepted keys are imported all the same", [](const QString&) { return true; }, 0,
         {QStringLiteral("Checksig verification of RPMs has succeeded.")}, true},
        {"listed components, one name the end of another, one of two digests",
         [](const QString& d) {
             // The name bios_a.scexe ends in a.scexe, so a lookup that compared only line ends
             // could take the wrong digest. The content written for dual.scexe has to match one of
             // the two digests listed under that name.
             return copyInto(component(QStringLiteral("bios_a.scexe")), d) && copyInto(component(QStringLiteral("a.scexe")), d)
                    && sectest::writeFile(d + QStringLiteral("/dual.scexe"), "dual.scexe second build\n");
         },
         0,
         {QStringLiteral("The verification of the component=[a.scexe] succeeded. It has been removed from componentList."),
          QStringLiteral("The verification of the component=[dual.scexe] succeeded."),
          QStringLiteral("The verification of the entire component list has succeeded.")},
         true},
        {"a name that only ends in a listed name",
         [](const QString& d) { return sectest::writeFile(d + QStringLiteral("/xa.scexe"), sectest::readFile(component(QStringLiteral("a.scexe")))); },
         1,
         {QStringLiteral("The component [xa.scexe] was not found in the RPM checksig command output."),
          QStringLiteral("The verification failed. The components not verified are=[xa.scexe]."),
          QStringLiteral("SHA512SUM verification of SCEXEs has failed.")},
         false},
        {"a listed component with one byte changed",
         [](const QString& d) {
             // Only the first byte differs, and an intact a.scexe lies beside the file. The
             // expected message therefore names bios_a.scexe alone, which shows that verified
             // components leave the list one by one.
             QByteArray data = sectest::readFile(component(QStringLiteral("bios_a.scexe")));
             data[0] = 'F';
             return copyInto(component(QStringLiteral("a.scexe")), d) && sectest::writeFile(d + QStringLiteral("/bios_a.scexe"), data);
         },
         1, {QStringLiteral("The verification failed. The components not verified are=[bios_a.scexe].")}, false},
        {"a component in another letter case of its ending",
         [](const QString& d) { return copyInto(component(QStringLiteral("a.scexe")), d, QStringLiteral("a.SCExe")); }, 1,
         {QStringLiteral("The verification failed. The components not verified are=[a.SCExe].")}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const QString dir = folder(QStringLiteral("stage%1").arg(++i));
        ASSERT_TRUE(c.make(dir)) << c.what;
        // Without this, a message from an earlier case could satisfy the checks below.
        log->clear();
        // A new object for each case, so no component list or staging directory is carried over.
        CSecurityUtilityLinux sec;
        EXPECT_EQ(sec.verifyComponents(dir), c.result) << c.what;
        for (const QString& m : c.logs)
            EXPECT_TRUE(logged(m)) << c.what << ": " << m.toStdString() << "\n" << log->text().toStdString();
        // Compared for equality, so an import that happens after a checksum failure is reported
        // just like one that is missing.
        EXPECT_EQ(logged(QStringLiteral("Import the known keys")), c.rpmsChecked) << c.what;
        EXPECT_EQ(sec.stagingDirectory(), dir);
        // verifyComponents leaves the staging directory as the current one, on success and on
        // failure. TearDown puts the old one back.
        EXPECT_EQ(QDir::currentPath(), dir) << c.what;
        // The list left in the staging directory must be the compiled-in one, byte for byte.
        EXPECT_EQ(sectest::readFile(dir + QStringLiteral("/zrxUnsignedComponents.sha512")),
                  sectest::resource(QStringLiteral("zrxUnsignedComponents.sha512")));
        for (const QString& f : kOutputFiles)
            EXPECT_FALSE(QFile::exists(dir + QLatin1Char('/') + f)) << c.what << ": " << f.toStdString();
    }
    // The expected names come from the compiled-in table, so a key added there needs no change
    // here.
    QStringList accepted;
    for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
        accepted << QLatin1String(k.packageName);
    accepted.sort();
    // The first two cases both import the keys. Equality shows that the second import added no
    // duplicates and that no other key got in.
    EXPECT_EQ(installedKeys(), accepted);
}

TEST_F(ComponentTest, AListOtherThanTheCompiledInOneIsNoList)
{
    // The bundle's own list under the list's name is replaced; one that
    // cannot be replaced is never read in its place.
    const QString dir = folder(QStringLiteral("stage"));
    // A well-formed line for mine.scexe: 128 hex digits, two blanks and the name. The digest is
    // the true one, so the component would pass if this list were believed, and the expected 1
    // proves that it was not.
    const QByteArray own = QCryptographicHash::hash("mine\n", QCryptographicHash::Sha512).toHex() + "  mine.scexe\n";
    ASSERT_TRUE(sectest::writeFile(dir + QStringLiteral("/mine.scexe"), "mine\n"));
    ASSERT_TRUE(sectest::writeFile(dir + QStringLiteral("/zrxUnsignedComponents.sha512"), own));
    CSecurityUtilityLinux sec;
    EXPECT_EQ(sec.verifyComponents(dir), 1);

    const QString locked = folder(QStringLiteral("locked"));
    ASSERT_TRUE(sectest::writeFile(locked + QStringLiteral("/mine.scexe"), "mine\n"));
    // A directory takes the list's name, and the file inside keeps it from being removed as an
    // empty one. The compiled-in list cannot be put in place, and the run has to fail instead of
    // going on without it.
    ASSERT_TRUE(QDir().mkpath(locked + QStringLiteral("/zrxUnsignedComponents.sha512")));
    ASSERT_TRUE(sectest::writeFile(locked + QStringLiteral("/zrxUnsignedComponents.sha512/x"), own));
    log->clear();
    // The same object is used again, so the second result must not rest on anything left from the
    // first run.
    EXPECT_EQ(sec.verifyComponents(locked), 1);
    EXPECT_TRUE(logged(QStringLiteral("The SHA512 file=[zrxUnsignedComponents.sha512] could not be copied to the "
                                      "stagingDirectory=[%1]. Verification will fail.").arg(locked)));
}

TEST_F(ComponentTest, RpmsBySignerOrByTheList)
{
    // The first accepted signer is used here and the last one in the single-package test, so both
    // ends of the table are exercised.
    const QString accepted = kavtest::RpmWorkshop::acceptedSigners().first();
    const QString signedRpm = package(QStringLiteral("kavsigned"), accepted);
    const QString foreignRpm = package(QStringLiteral("kavforeign"), QStringLiteral("foreign"));
    const QString plainRpm = package(QStringLiteral("kavplain"), QString());
    // An unsigned package whose summary imitates rpm's signature line and contains an accepted key
    // ID. A search through the whole package information would find the ID, so only the real
    // signature field may count.
    const QString noteRpm = package(QStringLiteral("kavnote"), QString(),
                                    QStringLiteral("Signature : RSA/SHA512, Key ID 00000000") + accepted.toLower());
    QString tamperedRpm = packages + QStringLiteral("/kavtampered-1.0-1.noarch.rpm");
    {
        QByteArray data = sectest::readFile(signedRpm);
        // Flipping one bit always changes the byte, for example 0x41 becomes 0x01. The position,
        // ten bytes before the end, lies in the payload, so the header still names the accepted
        // signer.
        data[data.size() - 10] = static_cast<char>(data.at(data.size() - 10) ^ 0x40);
        ASSERT_TRUE(sectest::writeFile(tamperedRpm, data));
    }
    // Taken from the stored fixtures because its digest has to match the compiled-in list, which a
    // package built during the test would not.
    const QString listedRpm = component(QStringLiteral("kavunsigned-1.0-1.noarch.rpm"));

    struct Case
    {
        const char* what;
        QStringList rpms;
        bool listFile;
        bool foreignInstalled;
        int result;
        QStringList logs;
    };
    // The order matters. The case in which rpm does not know the foreign signer has to run before
    // the one that installs its key, because the key then stays in the shared database. The mixed
    // case at the end also shows that one verified package does not make up for a refused one.
    const Case cases[] = {
        {"signed by an accepted signer", {signedRpm}, true, false, 0,
         {QStringLiteral("Checksig verification of kavsigned-1.0-1.noarch.rpm has been completed successfully."),
          QStringLiteral("Signer information for the component=[kavsigned-1.0-1.noarch.rpm] verified.")}},
        {"unsigned but listed", {listedRpm, signedRpm}, true, false, 0,
         {QStringLiteral("Signer could not be verified for kavunsigned-1.0-1.noarch.rpm"),
          QStringLiteral("1 components could not be verified through signature; verifying them using checksum"),
          QStringLiteral("The verification of the component=[kavunsigned-1.0-1.noarch.rpm] succeeded.")}},
        {"unsigned and not listed", {plainRpm}, true, false, 1,
         {QStringLiteral("Signer could not be verified for kavplain-1.0-1.noarch.rpm"),
          QStringLiteral("Checksig verification of RPMs has failed.")}},
        {"a key ID outside the signature field", {noteRpm}, true, false, 1,
         {QStringLiteral("Signer could not be verified for kavnote-1.0-1.noarch.rpm")}},
        {"one byte changed after signing", {tamperedRpm}, true, false, 1,
         {QStringLiteral("The verification failed. The components not verified are=[kavtampered-1.0-1.noarch.rpm].")}},
        // The compiled-in signers are accepted without the list file.
        {"no accepted-signer list file", {signedRpm}, false, false, 0,
         {QStringLiteral("Signer information for the component=[kavsigned-1.0-1.noarch.rpm] verified.")}},
        {"signed by a signer rpm does not know", {foreignRpm}, true, false, 1,
         {QStringLiteral("The verification failed. The components not verified are=[kavforeign-1.0-1.noarch.rpm].")}},
        {"signed by an installed signer that is not accepted", {foreignRpm, signedRpm}, true, true, 1,
         {QStringLiteral("Signer information for the component=[kavforeign-1.0-1.noarch.rpm] not available in the list "
                         "of verified NORVE public keys. Verification failed."),
          QStringLiteral("Signer information for the component=[kavsigned-1.0-1.noarch.rpm] verified.")}},
    };
    int i = 0;
    for (const Case& c : cases) {
        const QString dir = folder(QStringLiteral("rpm%1").arg(++i));
        for (const QString& r : c.rpms)
            ASSERT_TRUE(copyInto(r, dir)) << c.what;
        // Removed before each case, so the flag alone decides whether the file exists.
        QFile::remove(listFile());
        if (c.listFile)
            createListFile();
        if (c.foreignInstalled)
            installForeignKey();
        log->clear();
        CSecurityUtilityLinux sec;
        EXPECT_EQ(sec.verifyComponents(dir), c.result) << c.what;
        for (const QString& m : c.logs)
            EXPECT_TRUE(logged(m)) << c.what << ": " << m.toStdString() << "\n" << log->text().toStdString();
        EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/keys")).isDir());
        for (const QString& f : kOutputFiles)
            EXPECT_FALSE(QFile::exists(dir + QLatin1Char('/') + f)) << c.what << ": " << f.toStdString();
    }
}

TEST_F(ComponentTest, SinglePackageNeedsAnIntactPackageOfAnAcceptedSigner)
{
    const QString accepted = kavtest::RpmWorkshop::acceptedSigners().last();
    const QString signedRpm = package(QStringLiteral("kavself"), accepted);
    const QString foreignRpm = package(QStringLiteral("kavforeign"), QStringLiteral("foreign"));
    const QString plainRpm = package(QStringLiteral("kavplain"), QString());
    const QString tamperedRpm = packages + QStringLiteral("/tampered.rpm");
    {
        QByteArray data = sectest::readFile(signedRpm);
        data[data.size() - 10] = static_cast<char>(data.at(data.size() - 10) ^ 0x40);
        ASSERT_TRUE(sectest::writeFile(tamperedRpm, data));
    }
    createListFile();
    CSecurityUtilityLinux sec;
    // The accepted keys have to be in the rpm database before single packages are checked; the
    // foreign key follows, so that both signers are known to rpm.
    ASSERT_EQ(sec.importKnownComponentKeys(), 0);
    installForeignKey();

    // Both numbers are return codes: 0 for a pass and 1 for a refusal.
    struct Case
    {
        const char* what;
        QString file;
        int verified;
        int knownKey;
    };
    // The two checks differ for the changed package. Its signature still names an accepted signer,
    // so the key check gives 0, while the full verification also needs intact content and gives 1.
    // The unsigned package shows the reverse: intact digests alone are not enough.
    const Case cases[] = {
        {"signed by an accepted signer", signedRpm, 0, 0},
        {"unsigned with intact digests", plainRpm, 1, 1},
        {"signed by an installed signer that is not accepted", foreignRpm, 1, 1},
        {"changed after signing", tamperedRpm, 1, 0},
        {"no such file", packages + QStringLiteral("/absent.rpm"), 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sec.verifyComponent(c.file), c.verified) << c.what;
        EXPECT_EQ(sec.checkComponentForKnownKey(c.file), c.knownKey) << c.what;
    }
    // Without the list file the compiled-in signers are still accepted, an
    // installed foreign signer still is not.
    QFile::remove(listFile());
    EXPECT_EQ(sec.verifyComponent(signedRpm), 0);
    EXPECT_EQ(sec.verifyComponent(foreignRpm), 1);
    // Verifying a package must not create the list file as a side effect.
    EXPECT_FALSE(QFile::exists(listFile()));
    // The log was not cleared, so it still holds the messages of the loop above.
    EXPECT_TRUE(logged(QStringLiteral("The package %1 carries no signature; it is not verified").arg(plainRpm)));
    EXPECT_TRUE(logged(QStringLiteral("RPM Checksig verification failed for rpm : [%1]").arg(tamperedRpm)));
    // Unlike verifyComponents, the single-package checks leave the current directory as it was.
    EXPECT_EQ(QDir::currentPath(), before);
}
