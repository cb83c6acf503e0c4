/*
 * Makes signed test bundles by running the real command-line tools. BundleTree writes program
 * files and placeholders, then hashes the program files from disk and has writeCompsig sign the
 * resulting list with openssl, so signing must follow the last change to those files. RpmWorkshop
 * redirects HOME and GNUPGHOME for the whole process, and the rpm and gpg tools inherit them
 * through run(). Failures are reported by a false result or an empty path.
 */
#include "bundlesigner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>

namespace kavtest {

namespace {

// The explicit length keeps the trailing zero byte, at which the constructor would otherwise stop.
// writeCompsig uses these bytes twice, in the signed data and in the signature file, and both must
// be identical.
const QByteArray kImage = QByteArray("QZIMAGE\0", 8) + QByteArray("kav test bundle image part");

// True only when the program started within 30 seconds, ended within 120 and exited normally with
// code 0. Once the program has ended, *out is filled even if its exit code was not 0; after a
// failed start or a timeout it is left untouched.
bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr, const QString& cwd = QString(),
         const QByteArray& input = QByteArray())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return false;
    p.write(input);
    // Closing the input gives the program an end of file, so a tool that reads standard input does
    // not wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        // The second wait has no limit, so that the killed child is gone before the QProcess is
        // destroyed.
        p.kill();
        p.waitForFinished(-1);
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool writeAll(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A file that cannot be opened reads as empty, the same as an empty file, so callers cannot tell
// the two apart.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray sha512Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// The had flag separates a variable that was unset from one that was set but empty; the saved text
// is empty in both cases.
void setOrRestore(const char* name, bool had, const QByteArray& old)
{
    if (had)
        setenv(name, old.constData(), 1);
    else
        unsetenv(name);
}

} // namespace

QString fixturePath(const QString& relative)
{
    return QStringLiteral(KAV_SOURCE_DIR "/tests/fixtures/") + relative;
}

QString newKeloKey()
{
    return fixturePath(QStringLiteral("trust/NEWKELO5.key"));
}

QString oldKeloKey()
{
    return fixturePath(QStringLiteral("trust/KELO5.key"));
}

// openssl signs a single file, so the image part and the content are joined in a temporary
// ".covered" file beside the signature. It is removed before the result is looked at, so a failed
// signing does not leave it behind.
bool writeCompsig(const QString& file, const QString& sigFile, const QString& privateKey)
{
    const QString covered = sigFile + QStringLiteral(".covered");
    if (!writeAll(covered, kImage + readAll(file)))
        return false;
    QByteArray signature;
    const bool ok = run(QStringLiteral("openssl"),
                        {QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"), privateKey, covered},
                        &signature);
    QFile::remove(covered);
    if (!ok || signature.isEmpty())
        return false;
    const QByteArray b64 = signature.toBase64();
    QByteArray header = "Version: 1\nSigner: kav test\nSignature: ";
    // Breaks the Base64 text into lines of 64 characters. A 256-byte signature, for example,
    // encodes to 344 characters: five full lines and one of 24.
    for (int i = 0; i < b64.size(); i += 64)
        header += b64.mid(i, 64) + '\n';
    header += "Fingerprint Length: 64\n";
    return writeAll(sigFile, header + kImage);
}

// Both signing methods list the files in this order, so reordering the names changes the listing
// and every digest made from it.
QStringList BundleTree::programFiles(DakBuild build)
{
    const char* files = build == DakBuild::Newer
                            ? "gatherlogs.sh x64/kelocfg x64/dak_bin_x64 x64/dak_service_x64 x64/dak_drop_table_x64 "
                              "x64/libkelocfg64.so x64/dak_migration_x64"
                            : "gatherlogs.sh x64/kelocfg x64/norvdak_bin_x64 x64/norvdak_service_x64 "
                              "x64/norvdak_drop_table_x64 x64/libkelocfg64.so x64/norvdak_migration_x64";
    return QString::fromLatin1(files).split(QLatin1Char(' '));
}

// The tag is part of each file's content, so writing the tree with another tag changes all the
// digests. "gatherlogs.sh", "x64/kelocfg" and "x64/libkelocfg64.so" belong to both builds; with
// the same tag either build writes the same bytes there.
bool BundleTree::writeProgramFiles(DakBuild build, const QByteArray& tag) const
{
    for (const QString& f : programFiles(build))
        if (!writeAll(file(f), "update manager " + tag + ": " + f.toLatin1() + '\n'))
            return false;
    return true;
}

bool BundleTree::writeBuildFile(const QString& version, DakBuild build) const
{
    const QString name = (build == DakBuild::Older ? QStringLiteral("norvdak") : QStringLiteral("dak")) + version
                         + QStringLiteral("_b1234.txt");
    return writeAll(file(name), "build " + version.toLatin1() + '\n');
}

// An unknown version fails before anything in the tree is touched. Each target is removed first,
// so a fresh file is created instead of writing through an old link or into a read-only file. Only
// the content is copied, not the fixture's permissions.
bool BundleTree::copyOlderFixture(const QString& version) const
{
    const QString from = fixturePath(QStringLiteral("dak/") + version);
    if (!QFileInfo(from).isDir())
        return false;
    for (const QString& f : programFiles(DakBuild::Older)) {
        QFile::remove(file(f));
        if (!writeAll(file(f), readAll(from + QLatin1Char('/') + f)))
            return false;
    }
    return true;
}

namespace {

// Splits at every single blank, so a double blank would give an empty name. Lists spread over
// several literals need the blank at the end of each part but the last.
QStringList names(const char* blankSeparated)
{
    return QString::fromLatin1(blankSeparated).split(QLatin1Char(' '));
}

} // namespace

QStringList BundleTree::remainingFiles()
{
    return names("dak_zh.qm dak_en.qm dak_ja.qm masterdependency.xml platformdependency.xml");
}

QStringList BundleTree::restFiles()
{
    return names("kelorest kelorest.conf kelorest_knal.so redfish.conf plugins/kelorest_knal.so");
}

QStringList BundleTree::knalDriverFiles()
{
    return names("knal.ko knal_load.sh modules/knal_helper.ko");
}

QStringList BundleTree::signatureLists()
{
    return names("dak_linux64.hash dak_linux64.compsig dak_aggr_linux64.hash dak_aggr_linux64.compsig");
}

QStringList BundleTree::components()
{
    return names("firmware-nic-5.1.0-1.x86_64.rpm driver-storage-3.2.1-2.x86_64.rpm cp045678.scexe");
}

QStringList BundleTree::compsigFiles()
{
    return names("firmware-nic-5.1.0-1.x86_64.compsig firmware-nic-5.1.0-1.x86_64_part1.compsig "
                 "driver-storage-3.2.1-2.x86_64.compsig cp045678.compsig");
}

// Null and empty content differ here: the default argument is null and gives the name line, while
// QByteArray("") gives an empty file.
bool BundleTree::writeFile(const QString& relative, const QByteArray& content) const
{
    return writeAll(file(relative), content.isNull() ? relative.toUtf8() + '\n' : content);
}

// The file is first emptied, then extended by resize without writing data, so on file systems with
// sparse files a large size takes hardly any space.
bool BundleTree::writeSparse(const QString& relative, qint64 size) const
{
    if (!writeAll(file(relative), QByteArray("")))
        return false;
    QFile f(file(relative));
    return f.resize(size);
}

// Program files of both builds are written, but only one build file, the one for the given build.
// The signature lists are placeholders holding their own names; signAggregatedList and
// signHashFile write theirs at the top of the tree, not over these.
bool BundleTree::layOutPackages(DakBuild build, const QString& bundleId) const
{
    bool ok = writeFile(QStringLiteral("bp%1.xml").arg(bundleId),
                        "<?xml version=\"1.0\"?>\n<bundle><id>" + bundleId.toUtf8() + "</id></bundle>\n")
              && writeProgramFiles(DakBuild::Newer) && writeProgramFiles(DakBuild::Older)
              && writeBuildFile(build == DakBuild::Newer ? QStringLiteral("810") : QStringLiteral("753"), build)
              && writeFile(QStringLiteral("assets/DAKRegistryEN.json"), "{\"Messages\": {}}\n")
              && writeFile(QStringLiteral("cp045678_conf/payload.json"), "{}\n");
    const auto all = [&](const QString& folder, const QStringList& list) {
        for (const QString& name : list)
            ok = ok && writeFile(folder + name);
    };
    all(QString(), remainingFiles());
    all(QStringLiteral("x64/rest/"), restFiles());
    all(QStringLiteral("x64/knaldriver/"), knalDriverFiles());
    all(QStringLiteral("assets/signature/"), signatureLists());
    all(QString(), components() + compsigFiles());
    return ok;
}

// The hash file must be written before writeCompsig runs, since that reads it back from disk to
// sign it.
bool BundleTree::signAggregatedList(const QString& privateKey) const
{
    QByteArray list;
    for (const QString& f : programFiles(DakBuild::Newer))
        list += sha512Hex(readAll(file(f))) + "  " + f.toLatin1() + '\n';
    const QString hash = file(QStringLiteral("dak_aggr_linux64.hash"));
    return writeAll(hash, list) && writeCompsig(hash, file(QStringLiteral("dak_aggr_linux64.compsig")), privateKey);
}

// Hashes twice: the listing has one line per program file, and only the digest of that whole
// listing is stored. The "  -" after it is what sha512sum prints for standard input. A change to
// any one program file therefore changes the single stored digest.
bool BundleTree::signHashFile(DakBuild build, const QString& privateKey) const
{
    QByteArray listing;
    for (const QString& f : programFiles(build))
        listing += sha512Hex(readAll(file(f))) + "  " + f.toLatin1() + '\n';
    const QString hash = file(QStringLiteral("dak_linux64.hash"));
    // A given key always wins; with none, Newer takes newKeloKey() and Older takes oldKeloKey().
    const QString key = !privateKey.isEmpty() ? privateKey : build == DakBuild::Newer ? newKeloKey() : oldKeloKey();
    return writeAll(hash, sha512Hex(listing) + "  -\n")
           && writeCompsig(hash, file(QStringLiteral("dak_linux64.compsig")), key);
}

// The old values are copied before setenv, as the pointers from getenv may not survive it. The
// environment belongs to the whole process, so workshops whose lifetimes overlap must end in
// reverse order, or the wrong values are restored. m_gnupgName is built from m_gnupg and relies on
// being declared after it.
RpmWorkshop::RpmWorkshop(const QString& root)
    : m_home(root + QStringLiteral("/home"))
    , m_gnupg(root + QStringLiteral("/gnupg"))
    , m_gnupgName(m_gnupg)
{
    QDir().mkpath(m_home);
    QFile::setPermissions(m_gnupg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const char* home = std::getenv("HOME");
    m_hadHome = home != nullptr;
    m_oldHome = home ? home : "";
    const char* gnupg = std::getenv("GNUPGHOME");
    m_hadGnupg = gnupg != nullptr;
    m_oldGnupg = gnupg ? gnupg : "";
    setenv("HOME", m_home.toLocal8Bit().constData(), 1);
    setenv("GNUPGHOME", m_gnupgName.path().toLocal8Bit().constData(), 1);
}

// gpgconf finds the agent through GNUPGHOME, so it has to run before the old value is restored.
// Without an imported key there is no agent to stop for it.
RpmWorkshop::~RpmWorkshop()
{
    if (!m_imported.isEmpty())
        run(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("all")});
    setOrRestore("HOME", m_hadHome, m_oldHome);
    setOrRestore("GNUPGHOME", m_hadGnupg, m_oldGnupg);
}

// The ID is the first eight characters of each ".pub" file name, in name order;
// "1234ABCD-test.pub" would give "1234ABCD".
QStringList RpmWorkshop::acceptedSigners()
{
    QStringList ids;
    for (const QString& name : QDir(QStringLiteral(KAV_SOURCE_DIR "/resources/test/norvtools"))
                                   .entryList(QStringList() << QStringLiteral("*.pub"), QDir::Files, QDir::Name))
        ids << name.left(8);
    return ids;
}

// Each key is imported once per workshop. A failed import is not remembered, so the next call
// tries again.
bool RpmWorkshop::importSecretKey(const QString& signer)
{
    if (m_imported.contains(signer))
        return true;
    if (!run(QStringLiteral("gpg"), {QStringLiteral("--batch"), QStringLiteral("--quiet"), QStringLiteral("--import"),
                                     fixturePath(QStringLiteral("trust/gpg/") + signer + QStringLiteral(".sec.asc"))}))
        return false;
    m_imported << signer;
    return true;
}

// The file name depends on name alone: "demo" gives "demo-1.0-1.noarch.rpm", and a package of that
// name already in dir is replaced. The summary also becomes the content of the packaged readme. It
// is placed in single quotes in a shell line of the spec, so it must not contain a single quote,
// nor a percent sign that rpmbuild would expand.
QString RpmWorkshop::build(const QString& dir, const QString& name, const QString& summary)
{
    const QString top = m_home + QStringLiteral("/rpmbuild-") + name;
    const QString spec = top + QStringLiteral("/") + name + QStringLiteral(".spec");
    const QByteArray text = "Name: " + name.toLatin1() + "\nVersion: 1.0\nRelease: 1\nSummary: " + summary.toLatin1()
                            + "\nLicense: none\nBuildArch: noarch\n%description\n" + summary.toLatin1()
                            + "\n%install\nmkdir -p %{buildroot}/opt/" + name.toLatin1() + "\necho '"
                            + summary.toLatin1() + "' > %{buildroot}/opt/" + name.toLatin1()
                            + "/readme.txt\n%files\n/opt/" + name.toLatin1() + "/readme.txt\n";
    if (!writeAll(spec, text))
        return QString();
    if (!run(QStringLiteral("rpmbuild"), {QStringLiteral("-bb"), QStringLiteral("--quiet"), QStringLiteral("--define"),
                                          QStringLiteral("_topdir ") + top, spec}))
        return QString();
    const QString made = top + QStringLiteral("/RPMS/noarch/") + name + QStringLiteral("-1.0-1.noarch.rpm");
    const QString target = dir + QLatin1Char('/') + QFileInfo(made).fileName();
    QFile::remove(target);
    if (!QFile::copy(made, target))
        return QString();
    // The build tree is removed only after the package was copied out; when an earlier step fails
    // it stays under the test's home.
    QDir(top).removeRecursively();
    return target;
}

bool RpmWorkshop::sign(const QString& rpmFile, const QString& signer)
{
    if (!importSecretKey(signer))
        return false;
    // The accepted keys are selected by their short ID, the foreign one by its user ID.
    const QString uid = signer == QLatin1String("foreign") ? QStringLiteral("foreign@kav.test") : signer;
    return run(QStringLiteral("rpmsign"),
               {QStringLiteral("--addsign"), QStringLiteral("--define"), QStringLiteral("_gpg_name ") + uid,
                QStringLiteral("--define"), QStringLiteral("_gpg_path ") + m_gnupgName.path(), QStringLiteral("--define"),
                QStringLiteral("__gpg /usr/bin/gpg"), rpmFile});
}

// The database rpm works on follows from HOME, which the constructor has pointed into the test's
// root.
bool RpmWorkshop::rpm(const QStringList& args, QByteArray* out) const
{
    return run(QStringLiteral("rpm"), args, out);
}

} // namespace kavtest
