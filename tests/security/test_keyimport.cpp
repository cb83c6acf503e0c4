// Import of the accepted signer keys and of an administrator's key folder into
// a real rpm database, and the accepted-signer list file.
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "securityfixture.h"
#include "securityutilitylinux.h"
#include "trustkeys.h"

namespace {

class KeyImportTest : public sectest::VerifyTest
{
protected:
    void SetUp() override
    {
        sectest::VerifyTest::SetUp();
        rpm = std::make_unique<kavtest::RpmWorkshop>(root.root());
    }
    void TearDown() override
    {
        rpm.reset();
        sectest::VerifyTest::TearDown();
    }

    QString listFile() const { return root.path(QStringLiteral("/opt/kav/.GPGimportkeys")); }
    QStringList installedKeys() const
    {
        QByteArray out;
        rpm->rpm({QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &out);
        QStringList names = QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        names.removeAll(QStringLiteral("package gpg-pubkey is not installed"));
        names.sort();
        return names;
    }
    static QStringList acceptedPackages()
    {
        QStringList names;
        for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
            names << QLatin1String(k.packageName);
        names.sort();
        return names;
    }
    // The foreign signer's public key (gpg's armour).
    QByteArray foreignPublicKey()
    {
        QProcess gpg;
        gpg.start(QStringLiteral("gpg"), {QStringLiteral("--batch"), QStringLiteral("--quiet"), QStringLiteral("--import"),
                                          kavtest::fixturePath(QStringLiteral("trust/gpg/foreign.sec.asc"))});
        EXPECT_TRUE(gpg.waitForFinished(kavtest::kRunBoundMs)) << "gpg --import";
        gpg.start(QStringLiteral("gpg"), {QStringLiteral("--armor"), QStringLiteral("--export"), QStringLiteral("foreign@kav.test")});
        EXPECT_TRUE(gpg.waitForFinished(kavtest::kRunBoundMs)) << "gpg --export";
        const QByteArray key = gpg.readAllStandardOutput();
        QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("all")});
        return key;
    }
    QString foreignPackage()
    {
        // The package rpm names the key after: imported into a scratch database.
        const QString scratch = root.path(QStringLiteral("/scratchdb"));
        const QString pub = root.path(QStringLiteral("/scratch.pub"));
        sectest::writeFile(pub, foreignPublicKey());
        rpm->rpm({QStringLiteral("--dbpath"), scratch, QStringLiteral("--import"), pub});
        QByteArray out;
        rpm->rpm({QStringLiteral("--dbpath"), scratch, QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &out);
        return QString::fromLatin1(out).trimmed();
    }
    QStringList listEntries() const
    {
        return QString::fromLatin1(sectest::readFile(listFile())).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    }
    // Makes a tar archive in dir with Python's tarfile (entries as given,
    // links and devices included) and returns its path.
    bool tarWith(const QString& path, const QString& script) const
    {
        return QProcess::execute(QStringLiteral("python3"),
                                 {QStringLiteral("-c"),
                                  QStringLiteral("import io, sys, tarfile\n"
                                                 "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                                                 "def add(name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
                                                 "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                                                 "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                                                 "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n")
                                      + script + QStringLiteral("\nt.close()\n"),
                                  path})
               == 0;
    }

    std::unique_ptr<kavtest::RpmWorkshop> rpm;
};

} // namespace

TEST_F(KeyImportTest, AcceptedKeysImportedOnceUnderTheirOwnNames)
{
    CSecurityUtilityLinux sec;
    // A leftover of the same name in the working folder neither blocks the
    // import nor is imported.
    const QString leftover = CGlobal::g_tmpDir.absoluteFilePath(QLatin1String(KavTrust::AcceptedKeys[0].shortId)
                                                                + QStringLiteral(".pub"));
    ASSERT_TRUE(sectest::writeFile(leftover, "not a key\n"));

    EXPECT_EQ(sec.importKnownComponentKeys(), 0);
    EXPECT_EQ(installedKeys(), acceptedPackages());
    EXPECT_TRUE(logged(QStringLiteral("are not installed on the system, will be imported.")));
    EXPECT_EQ(sectest::readFile(leftover), QByteArray("not a key\n"));
    // The copies and their private folder are gone again.
    EXPECT_EQ(QDir(CGlobal::g_tmpDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(leftover).fileName()});

    log->clear();
    EXPECT_EQ(sec.importKnownComponentKeys(), 0);
    EXPECT_TRUE(logged(QStringLiteral("All needed Keys are installed on the system, import not required.")));
    EXPECT_FALSE(logged(QStringLiteral("--import")));
}

TEST_F(KeyImportTest, AnotherPackageWithTheSameIdCountsForNothing)
{
    // rpm answers the installed-key query with packages that carry the
    // accepted IDs but other creation times: the keys are still missing.
    const QString bin = root.path(QStringLiteral("/bin"));
    QByteArray extra;
    for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
        extra += QByteArray("gpg-pubkey-") + QByteArray(k.shortId).toLower() + "-00000001\n";
    ASSERT_TRUE(kavtest::writeExecutable(bin + QStringLiteral("/rpm"),
                                         "#!/bin/sh\n"
                                         "if [ \"$1\" = -q ] && [ \"$2\" = gpg-pubkey ]; then printf '" + extra + "'; fi\n"
                                         "exec /usr/bin/rpm \"$@\"\n"));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toLocal8Bit() + ':' + path);
    CSecurityUtilityLinux sec;
    const int rc = sec.importKnownComponentKeys();
    qputenv("PATH", path);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(installedKeys(), acceptedPackages());
}

TEST_F(KeyImportTest, KeyFolderImports)
{
    const QString foreignPub = QString::fromLatin1(foreignPublicKey());
    const QString foreignName = foreignPackage();
    ASSERT_TRUE(foreignName.startsWith(QLatin1String("gpg-pubkey-"))) << foreignName.toStdString();
    const QString foreignId = foreignName.mid(11, 8).toUpper();
    const QByteArray acceptedPub = sectest::resource(QLatin1String(KavTrust::AcceptedKeys[1].shortId) + QStringLiteral(".pub"));

    struct Case
    {
        const char* what;
        std::function<bool(const QString&)> make;
        int result;
        QStringList entries; // list file entries after the import
        QStringList logs;
    };
    const QString outside = root.path(QStringLiteral("/outside.pub"));
    const Case cases[] = {
        {"an empty folder", [](const QString&) { return true; }, 1, {},
         {QStringLiteral("No collection of public keys found. Trying to update all individual keys available in the location."),
          QStringLiteral("No Keys to import. Verification of components might have a problem.")}},
        {"a key file named by its ID",
         [&](const QString& d) { return sectest::writeFile(d + QLatin1Char('/') + foreignId + QStringLiteral(".pub"), foreignPub.toLatin1()); },
         0, {foreignName},
         {QStringLiteral("Successfully written key=[%1] into GPG key file").arg(foreignName)}},
        {"a key file of a descriptive name: entered under its own package",
         [&](const QString& d) { return sectest::writeFile(d + QStringLiteral("/vendor signing key.pub"), foreignPub.toLatin1()); },
         0, {foreignName}, {QStringLiteral("Import of public key=[vendor signing key.pub] has succeeded.")}},
        {"a broken key file and a good one",
         [&](const QString& d) {
             return sectest::writeFile(d + QStringLiteral("/a-broken.pub"), "broken\n")
                    && sectest::writeFile(d + QStringLiteral("/b-good.pub"), foreignPub.toLatin1());
         },
         0, {foreignName},
         {QStringLiteral("Failed to import the public key=[a-broken.pub]. Verification of components might have a problem.")}},
        {"a key in a tar archive",
         [&](const QString& d) {
             return tarWith(d + QStringLiteral("/keys.tar.gz"),
                            QStringLiteral("add('packed.pub', %1)").arg(QStringLiteral("b'''") + foreignPub + QStringLiteral("'''")));
         },
         0, {foreignName}, {QStringLiteral("Successfully unzipped the keys.tar.gz file")}},
        {"an archive with an absolute name",
         [&](const QString& d) {
             return tarWith(d + QStringLiteral("/keys.tar.gz"), QStringLiteral("add('%1', b'x')").arg(outside));
         },
         1, {}, {QStringLiteral("The archive keys.tar.gz is not unpacked: it holds the absolute name")}},
        {"an archive with a name leading out",
         [&](const QString& d) { return tarWith(d + QStringLiteral("/keys.tar.gz"), QStringLiteral("add('../outside.pub', b'x')")); },
         1, {}, {QStringLiteral("that leads out of the folder")}},
        {"an archive with a link",
         [&](const QString& d) {
             return tarWith(d + QStringLiteral("/keys.tar.gz"),
                            QStringLiteral("add('link.pub', kind=tarfile.SYMTYPE, link='%1')").arg(outside));
         },
         1, {}, {QStringLiteral("it holds a link, a device or another special entry")}},
        {"an archive with a device",
         [&](const QString& d) { return tarWith(d + QStringLiteral("/keys.tar.gz"), QStringLiteral("add('dev.pub', kind=tarfile.CHRTYPE)")); },
         1, {}, {QStringLiteral("it holds a link, a device or another special entry")}},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A fresh database and list for each case.
        QDir(rpm->home() + QStringLiteral("/.rpmdb")).removeRecursively();
        QFile::remove(listFile());
        const QString dir = folder(QStringLiteral("keys%1").arg(++i));
        ASSERT_TRUE(c.make(dir)) << c.what;
        log->clear();
        CSecurityUtilityLinux sec;
        EXPECT_EQ(sec.importPublicKeys(dir, true), c.result) << c.what;
        QStringList entries = listEntries();
        for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
            entries.removeAll(QLatin1String(k.packageName));
        EXPECT_EQ(entries, c.entries) << c.what;
        for (const QString& m : c.logs)
            EXPECT_TRUE(logged(m)) << c.what << ": " << m.toStdString() << "\n" << log->text().toStdString();
        EXPECT_EQ(QDir::currentPath(), before) << c.what;
        EXPECT_FALSE(QFile::exists(outside)) << c.what;
        EXPECT_FALSE(QFileInfo(dir + QStringLiteral("/link.pub")).isSymLink()) << c.what;
    }

    // A key already listed is not imported again, whatever its file is named.
    QDir(rpm->home() + QStringLiteral("/.rpmdb")).removeRecursively();
    QFile::remove(listFile());
    const QString listed = folder(QStringLiteral("listed"));
    ASSERT_TRUE(sectest::writeFile(listed + QLatin1Char('/') + QLatin1String(KavTrust::AcceptedKeys[1].shortId)
                                       + QStringLiteral(".pub"),
                                   acceptedPub));
    CSecurityUtilityLinux sec;
    ASSERT_EQ(sec.importKnownComponentKeys(), 0);
    ASSERT_TRUE(sec.writeToGPGKeyFile(QStringLiteral("gpg-pubkey-00000000-00000000")));
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(listed, true), 0);
    EXPECT_TRUE(logged(QStringLiteral("Found no new keys to import from the input set of public keys")));

    const QString again = folder(QStringLiteral("again"));
    ASSERT_TRUE(sectest::writeFile(again + QStringLiteral("/copy of a key.pub"), acceptedPub));
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(again, true), 0);
    EXPECT_TRUE(logged(QStringLiteral("Removed the key=[copy of a key.pub] from the list")));

    // A file named after a listed key that holds another key: the other key
    // is imported and listed under its own name.
    const QString misnamed = folder(QStringLiteral("misnamed"));
    ASSERT_TRUE(sectest::writeFile(misnamed + QLatin1Char('/') + QLatin1String(KavTrust::AcceptedKeys[1].shortId)
                                       + QStringLiteral(".pub"),
                                   foreignPub.toLatin1()));
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(misnamed, true), 0);
    EXPECT_TRUE(listEntries().contains(foreignName)) << log->text().toStdString();

    // A key rpm holds already (imported by hand or by an earlier run) that
    // the list lacks is found among the installed keys by its own ID.
    QFile::remove(listFile());
    const QString held = folder(QStringLiteral("held"));
    ASSERT_TRUE(sectest::writeFile(held + QStringLiteral("/held.pub"), foreignPub.toLatin1()));
    ASSERT_TRUE(installedKeys().contains(foreignName));
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(held, true), 0);
    EXPECT_EQ(listEntries(), QStringList{foreignName}) << log->text().toStdString();
    // Run again: found in the list, not written twice.
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(held, true), 0);
    EXPECT_EQ(listEntries().count(foreignName), 1);

    // A first run on a host without the list's folder makes it, closed to
    // others' writes; one whose folder cannot be made fails.
    QDir(root.path(QStringLiteral("/opt/kav"))).removeRecursively();
    QDir(root.path(QStringLiteral("/opt"))).removeRecursively();
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(held, true), 0) << log->text().toStdString();
    EXPECT_TRUE(listEntries().contains(foreignName));
    EXPECT_EQ(QFileInfo(root.path(QStringLiteral("/opt/kav"))).permissions()
                  & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    QDir(root.path(QStringLiteral("/opt"))).removeRecursively();
    ASSERT_TRUE(sectest::writeFile(root.path(QStringLiteral("/opt")), "a file, not a folder\n"));
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(held, true), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to write the key=[%1] into GPG key file").arg(foreignName)));
    QFile::remove(root.path(QStringLiteral("/opt")));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/opt/kav"), 0755));

    // The compiled-in archive does not exist in this build.
    log->clear();
    EXPECT_EQ(sec.importPublicKeys(again, false), 1);
    EXPECT_TRUE(logged(QStringLiteral("The TAR file=[:/NORVE-GPG-Public-Keys.tar.gz] could not be copied")));
    EXPECT_EQ(QDir::currentPath(), before);
}

TEST_F(KeyImportTest, ListFileIsOursAndGrowsByWholeEntries)
{
    CSecurityUtilityLinux sec;
    // Missing: an empty list, and no default entries are made.
    EXPECT_TRUE(sec.readGPGKeyFile().isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("Reading Contents from GPG file:.GPGimportkeys failed")));
    EXPECT_FALSE(QFile::exists(listFile()));

    // The first append creates it, private; a read adds the missing defaults.
    ASSERT_TRUE(sec.writeToGPGKeyFile(QStringLiteral("gpg-pubkey-0badc0de-00000001")));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(listFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QStringList expected{QStringLiteral("gpg-pubkey-0badc0de-00000001"), QString()};
    for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
        expected << QLatin1String(k.packageName);
    EXPECT_EQ(sec.readGPGKeyFile(), expected);
    expected.removeAll(QString());
    expected << QString();
    EXPECT_EQ(sec.readGPGKeyFile(), expected);

    // Appends from several processes at once stay whole entries.
    const int writers = 4;
    const int each = 200;
    pid_t pids[writers];
    for (int w = 0; w < writers; ++w) {
        pids[w] = ::fork();
        if (pids[w] == 0) {
            CSecurityUtilityLinux child;
            for (int n = 0; n < each; ++n)
                child.writeToGPGKeyFile(QStringLiteral("gpg-pubkey-%1-%2").arg(w, 8, 16, QLatin1Char('0')).arg(n, 8, 16, QLatin1Char('0')));
            ::_exit(0);
        }
    }
    for (pid_t p : pids) {
        int status = 0;
        ASSERT_TRUE(kavtest::reapChild(p, &status, 60000));
    }
    const QStringList all = listEntries();
    EXPECT_EQ(all.size(), 1 + 4 + writers * each);
    static const QRegularExpression whole(QStringLiteral("^gpg-pubkey-[0-9a-f]{8}-[0-9a-f]{8}$"));
    for (const QString& e : all)
        EXPECT_TRUE(whole.match(e).hasMatch()) << e.toStdString();

    // A list file that is a link, writable by others or not ours is refused.
    const QByteArray content = sectest::readFile(listFile());
    const QString elsewhere = root.path(QStringLiteral("/elsewhere"));
    ASSERT_TRUE(sectest::writeFile(elsewhere, "gpg-pubkey-11111111-11111111;"));
    struct Case
    {
        const char* what;
        std::function<void()> make;
    };
    const QByteArray native = QFile::encodeName(listFile());
    const Case refused[] = {
        {"a link", [&] { QFile::remove(listFile()); QFile::link(elsewhere, listFile()); }},
        {"group-writable", [&] { sectest::writeFile(listFile(), content); ::chmod(native.constData(), 0620); }},
        {"other-writable", [&] { sectest::writeFile(listFile(), content); ::chmod(native.constData(), 0602); }},
        {"another user's", [&] { sectest::writeFile(listFile(), content); ::chmod(native.constData(), 0600);
                                 ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0); }},
    };
    for (const Case& c : refused) {
        QFile::remove(listFile());
        c.make();
        log->clear();
        EXPECT_TRUE(sec.readGPGKeyFile().isEmpty()) << c.what;
        EXPECT_FALSE(sec.writeToGPGKeyFile(QStringLiteral("gpg-pubkey-22222222-22222222"))) << c.what;
        EXPECT_TRUE(log->text().contains(QLatin1String("ERROR"))) << c.what;
        EXPECT_EQ(sectest::readFile(elsewhere), QByteArray("gpg-pubkey-11111111-11111111;")) << c.what;
    }
}

// An rpm whose every import fails (the database left as it was): neither the
// accepted keys nor a folder's key count as imported.
TEST_F(KeyImportTest, AFailingImportIsAFailure)
{
    const QString bin = root.path(QStringLiteral("/bin"));
    ASSERT_TRUE(kavtest::writeExecutable(bin + QStringLiteral("/rpm"),
                                         "#!/bin/sh\n"
                                         "for a in \"$@\"; do\n"
                                         "  if [ \"$a\" = --import ]; then echo 'error: the key cannot be imported'; exit 1; fi\n"
                                         "done\n"
                                         "exec /usr/bin/rpm \"$@\"\n"));
    const QString dir = folder(QStringLiteral("keys"));
    ASSERT_TRUE(sectest::writeFile(dir + QStringLiteral("/vendor.pub"), foreignPublicKey()));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toLocal8Bit() + ':' + path);
    CSecurityUtilityLinux sec;
    const int accepted = sec.importKnownComponentKeys();
    const bool acceptedFailureLogged =
        logged(QStringLiteral("failed with output : [error: the key cannot be imported]"));
    log->clear();
    const int fromFolder = sec.importPublicKeys(dir, true);
    qputenv("PATH", path);

    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(acceptedFailureLogged);
    EXPECT_EQ(fromFolder, 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to import the public key=[vendor.pub].")));
    EXPECT_FALSE(logged(QStringLiteral("Import of public key=[vendor.pub] has succeeded.")));
    EXPECT_TRUE(installedKeys().isEmpty());
    EXPECT_TRUE(listEntries().isEmpty());
}
