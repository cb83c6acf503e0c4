// CSecurityUtilityLinux: proof of staged files against the compiled-in trust
// data, and the import of the accepted signers' keys.
#include "securityutilitylinux.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "global.h"
#include "logger.h"
#include "retcode.h"
#include "sysroot.h"
#include "trustkeys.h"

namespace {

// Verifies files in a staging folder by running sha512sum, rpm and tar and reading their output,
// and keeps a list of the signers that packages may come from. Bundle packages go through rpm's
// signature check and a lookup of the signing key; those that do not pass are compared with
// digests compiled into the program. The update manager's files are checked against a signed hash
// file or a compiled-in list. Many steps share m_stagingDirectory and the process's current
// directory, where tool output is written to fixed file names and read back, so two checks must
// not run at once in one folder.
const char* const SHA512SUM = "sha512sum -c";
const char* const SHA_EXT = ".sha512";
const char* const DAK = "dak";
const char* const ZRX = "zrx";
const char* const RPM_COMMAND = "rpm";
const char* const CHECKSIG = "--checksig";
const char* const QPI = "-qpi";
// The lookahead is tested at each character after the colon, so a line holding "NOT OK" cannot
// match even though it ends in OK. "a.rpm: digests signatures OK" matches and captures a.rpm;
// "a.rpm: digests SIGNATURES NOT OK" does not match.
const char* const RPM_CHECKSIG_REGEX = "^(.*\\.rpm):((?!NOT OK)[\\s\\S])*OK$";
const char* const QA = "-qa";
const char* const Q = "-q";
const char* const IMPORT_OPTION = "--import";
const char* const TAR_COMMAND = "tar";
const char* const TAR_OPTIONS = "-xvf";
const char* const TOUCH_OPTIONS = "--touch";
const char* const GPG_KEY_FILE = ".GPGimportkeys";
const char* const GPG_GPGKEY = "gpg-pubkey";
const char* const KAV_INSTALL_PATH = "/opt/kav/";

const char* const AGGR_HASH = "dak_aggr_linux64.hash";
const char* const AGGR_SIG = "dak_aggr_linux64.compsig";
const char* const DAK_HASH = "dak_linux64.hash";
const char* const DAK_SIG = "dak_linux64.compsig";
const char* const NEW_KEY = "NEWKELO5.pem";
const char* const OLD_KEY = "KELO5.rsa";
const char* const DIGEST_FILE = "kav-dak.hash";
const char* const OUTFILE = "outfile.txt";
const char* const OUTFILE_CHECKSIG = "outfile_rpm_checksig.txt";
const char* const OUTFILE_SIGNER = "outfile_rpm_check_signer.txt";
const char* const OUTFILE_GREP = "outfile_rpm_check_grep_signature.txt";
const char* const BUILD_FILE_PATTERN = "*dak*_b*.txt";

// Order and spelling matter. verifyDAKUsingHash() takes a digest of the listing that sha512sum
// prints for these names, so moving or renaming an entry changes the result even when the files
// themselves are intact. The same holds for OLDER_FILES.
const char* const NEWER_FILES = "gatherlogs.sh x64/kelocfg x64/dak_bin_x64 x64/dak_service_x64 "
                                "x64/dak_drop_table_x64 x64/libkelocfg64.so x64/dak_migration_x64";
const char* const OLDER_FILES = "gatherlogs.sh x64/kelocfg x64/norvdak_bin_x64 x64/norvdak_service_x64 "
                                "x64/norvdak_drop_table_x64 x64/libkelocfg64.so x64/norvdak_migration_x64";

// Limits in milliseconds: 30 seconds for a start, 5 minutes for a monitored run and 30 seconds for
// the digest of one file. Each passes through CSysRoot::scaledMs() before use.
const int kStartTimeoutMs = 30000;
const int kMonitoredEndMs = 300000;
const int kDigestTimeoutMs = 30000;

QString L(const char* s)
{
    return QString::fromLatin1(s);
}

QString in(const QString& dir, const QString& name)
{
    return dir + QLatin1Char('/') + name;
}

// Makes a directory current for the life of the object and restores the one
// before on every return path.
class CurrentDirectory
{
public:
    // The previous folder is saved in the initializer, before the body changes it. The current
    // directory belongs to the whole process, so relative names used by other threads are affected
    // for as long as the object lives.
    explicit CurrentDirectory(const QString& dir)
        : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(dir);
    }
    ~CurrentDirectory() { QDir::setCurrent(m_previous); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    QString m_previous;
};

// One tool run, started directly with its arguments. The tools' output is
// parsed, so they speak the C locale.
struct ToolRun
{
    // NotStarted is the initial value, which runTool() returns unchanged when the start fails. The
    // exit code has a meaning just for Exited, which is why succeeded() tests both.
    enum End { NotStarted, TimedOut, Crashed, Exited };
    End end = NotStarted;
    int exitCode = -1;
    QByteArray out;

    bool succeeded() const { return end == Exited && exitCode == 0; }
};

struct ToolOptions
{
    int timeoutMs = -1;        // -1: no limit
    bool merge = false;        // standard error joins standard output
    QString outputFile;        // standard output goes here (created or emptied) instead of out
    QByteArray input;          // written to standard input, then closed
};

// Environment, channels and output file are set before start(), since QProcess applies them when
// the process is launched. No shell is involved, so blanks or special characters in an argument
// reach the tool as they are.
ToolRun runTool(const QString& program, const QStringList& args, const ToolOptions& opts = ToolOptions())
{
    ToolRun r;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    proc.setProcessEnvironment(env);
    if (opts.merge)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    // A relative output name is resolved against the current directory at this moment, so callers
    // must have made the right folder current first. With an output file set, the out member stays
    // empty.
    if (!opts.outputFile.isEmpty())
        proc.setStandardOutputFile(QDir::current().absoluteFilePath(opts.outputFile), QIODevice::Truncate);
    proc.start(program, args);
    if (!proc.waitForStarted(static_cast<int>(CSysRoot::scaledMs(kStartTimeoutMs)))) {
        proc.kill();
        proc.waitForFinished(-1);
        return r;
    }
    proc.write(opts.input);
    // Closing the channel gives the tool its end of input once the data is written. Without it, a
    // sha512sum that reads standard input would wait forever.
    proc.closeWriteChannel();
    const int wait = opts.timeoutMs < 0 ? -1 : static_cast<int>(CSysRoot::scaledMs(opts.timeoutMs));
    if (!proc.waitForFinished(wait)) {
        // The killed process is waited for without a limit, so it is gone before the QProcess
        // object is destroyed and leaves no zombie behind.
        proc.kill();
        proc.waitForFinished(-1);
        r.end = ToolRun::TimedOut;
        return r;
    }
    if (opts.outputFile.isEmpty())
        r.out = proc.readAllStandardOutput();
    r.end = proc.exitStatus() == QProcess::CrashExit ? ToolRun::Crashed : ToolRun::Exited;
    r.exitCode = proc.exitCode();
    return r;
}

// A file name as one argument that a tool never reads as an option.
QString fileArgument(const QString& name)
{
    // A file called "-e.rpm" becomes "./-e.rpm", which names the same file but cannot be read as
    // an option. Names with any other first character pass unchanged.
    return name.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + name : name;
}

QString commandText(const QString& program, const QStringList& args)
{
    return (QStringList() << program << args).join(QLatin1Char(' '));
}

// A monitored run: output merged and captured, bounded start and end. Logs
// the start failure or time-out itself; false then.
bool monitoredRun(const QString& program, const QStringList& args, ToolRun& r)
{
    KAV_LOG_DEBUG(QStringLiteral("command : [%1]").arg(commandText(program, args)));
    ToolOptions opts;
    opts.merge = true;
    opts.timeoutMs = kMonitoredEndMs;
    r = runTool(program, args, opts);
    if (r.end == ToolRun::NotStarted) {
        KAV_LOG_ERROR(QStringLiteral("Process start failed with command : %1").arg(commandText(program, args)));
        return false;
    }
    if (r.end == ToolRun::TimedOut) {
        KAV_LOG_ERROR(QStringLiteral("RPM query [%1] timed out").arg(commandText(program, args)));
        return false;
    }
    // True means just that the tool ended in time. A crash or a non-zero exit code also arrives
    // here, so a caller that depends on the outcome must look at the result itself, as
    // importKnownComponentKeys() does after its import.
    return true;
}

QString simplified(const QByteArray& out)
{
    // Text after a zero byte is dropped, and simplified() then turns line breaks and runs of
    // blanks into single blanks. The result is one line, which lets the anchored signature pattern
    // be applied to the whole output.
    const int nul = out.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? out : out.left(nul)).simplified();
}

// Lines of rpm -qa that hold the text, written to the lookup output file in
// the current directory. False when no line holds it.
bool keyLookup(const QString& text)
{
    // The exit code is not examined. If rpm fails and prints nothing, no line is kept and the
    // result is the same as for an unknown key.
    const ToolRun r = runTool(L(RPM_COMMAND), QStringList() << L(QA));
    QByteArray kept;
    // The text is compared as a plain substring, not as a pattern. Several lines may hold the same
    // short key ID, and all of them are kept for the caller to judge.
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.isEmpty() && QString::fromLocal8Bit(line).contains(text))
            kept += line + '\n';
    QFile f(QDir::current().absoluteFilePath(L(OUTFILE_GREP)));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(kept);
    return !kept.isEmpty();
}

QString lookupText(const QString& text)
{
    return QStringLiteral("%1 %2 | grep %3 > %4").arg(L(RPM_COMMAND), L(QA), text, L(OUTFILE_GREP));
}

// The found text of the lookup output file; false when it cannot be read.
bool readLookup(QString& found)
{
    QFile f(QDir::current().absoluteFilePath(L(OUTFILE_GREP)));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Several matching lines become one text joined by blanks, for example
    // "gpg-pubkey-0a1b2c3d-11111111 gpg-pubkey-0a1b2c3d-22222222". Such a text equals no single
    // accepted name, so an ambiguous key ID is refused by checkSigner().
    found = QString::fromLocal8Bit(f.readAll()).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
    return true;
}

// The "Signature" field of rpm's package information; only this field is
// read, never other header text of the package.
QString signatureField(const QString& info)
{
    for (const QString& line : info.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        // The whole field name must match, not just a part of the line. "Signature   : RSA/SHA256,
        // ..." is returned, while a summary line that merely mentions a signature is passed over.
        // The first such line wins.
        if (colon > 0 && line.left(colon).trimmed().compare(QLatin1String("Signature"), Qt::CaseInsensitive) == 0)
            return line;
    }
    return QString();
}

// The short key ID of a signature field: the last eight characters of its
// last word. Empty when the field names no key (an unsigned package).
QString shortKeyId(const QString& field, bool& signedPackage)
{
    // Whether the package is signed is reported apart from the ID, so a caller can tell an
    // unsigned package from a signature line whose ID could not be read.
    signedPackage = field.contains(QLatin1String("key ID"), Qt::CaseInsensitive);
    if (!signedPackage)
        return QString();
    const QStringList words = field.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // For a field ending in "Key ID 1122334455667788" the last word is 1122334455667788 and the
    // result is 55667788, the part that rpm uses in the name of a key package.
    return words.isEmpty() ? QString() : words.last().right(8).trimmed();
}

// The key packages rpm lists as installed.
QSet<QString> installedKeyPackages()
{
    // The pattern also filters out rpm's message text: "package gpg-pubkey is not installed"
    // contains no word of this shape and gives an empty set. Just lower-case hexadecimal digits
    // match, the form in which keyPackages() builds its names.
    static const QRegularExpression name(QStringLiteral("^gpg-pubkey-[0-9a-f]{8}-[0-9a-f]{8}$"));
    const ToolRun r = runTool(L(RPM_COMMAND), QStringList() << L(Q) << L(GPG_GPGKEY));
    QSet<QString> names;
    for (const QString& word : QString::fromLocal8Bit(r.out).split(QRegularExpression(QStringLiteral("\\s+")),
                                                                    Qt::SkipEmptyParts))
        if (name.match(word).hasMatch())
            names << word;
    return names;
}

// The name rpm gives each key of an ASCII-armoured key file once imported:
// "gpg-pubkey-" + the short key ID + "-" + the key's creation time, both in
// lower-case hexadecimal, read from the key itself (never from the file's
// name). Only version 4 keys, the kind rpm imports; empty when none is found.
QStringList keyPackages(const QString& path)
{
    // Goes through the file line by line and decodes each armoured block when its end line is
    // reached. A block gives at most one name, taken from its first packet, so a file with two
    // blocks can give two names. Blocks that cannot be understood are skipped without affecting
    // the others.
    QFile f(path);
    const qint64 kMaxKeyFileBytes = 1024 * 1024; // a public key file is a few kilobytes
    if (!f.open(QIODevice::ReadOnly))
        return QStringList();
    const QList<QByteArray> lines = f.read(kMaxKeyFileBytes).split('\n');
    QStringList names;
    bool inBlock = false;
    bool inBody = false;
    QByteArray body;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line == "-----BEGIN PGP PUBLIC KEY BLOCK-----") {
            inBlock = true;
            inBody = false;
            body.clear();
            continue;
        }
        if (!inBlock)
            continue;
        if (line.startsWith("-----END PGP PUBLIC KEY BLOCK-----")) {
            inBlock = false;
            const QByteArray packet = QByteArray::fromBase64(body);
            if (packet.isEmpty())
                continue;
            const unsigned char first = static_cast<unsigned char>(packet.at(0));
            int tag = 0;
            int offset = 0;
            qint64 length = -1;
            const auto at = [&packet](int i) { return static_cast<unsigned char>(packet.at(i)); };
            // In OpenPGP the top bit is set in every packet header; a block that starts otherwise
            // is no packet and is skipped.
            if ((first & 0x80) == 0)
                continue;
            if (first & 0x40) { // the new packet format
                tag = first & 0x3f;
                // The second byte selects the form of the length. Below 192 it is the length
                // itself. From 192 to 223 two bytes are combined: 193 and 13 give (1 << 8) + 13 +
                // 192 = 461. A value of 255 announces four more bytes. Any other form leaves
                // length at -1, which the check further down rejects.
                if (packet.size() > 1 && at(1) < 192) {
                    length = at(1);
                    offset = 2;
                } else if (packet.size() > 2 && at(1) < 224) {
                    length = ((at(1) - 192) << 8) + at(2) + 192;
                    offset = 3;
                } else if (packet.size() > 5 && at(1) == 255) {
                    length = (qint64(at(2)) << 24) | (at(3) << 16) | (at(4) << 8) | at(5);
                    offset = 6;
                }
            } else { // the old one
                // Old headers hold the tag in bits 2 to 5 and the size of the length field in the
                // lowest two. For 0x99 the tag is 6 and the kind is 1, so two length bytes follow
                // and the body starts at offset 3. Kind 3 has no stated length and is not
                // accepted.
                tag = (first >> 2) & 0x0f;
                const int kind = first & 0x03;
                const int bytes = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 0;
                if (bytes > 0 && packet.size() > bytes) {
                    length = 0;
                    for (int i = 1; i <= bytes; ++i)
                        length = (length << 8) | at(i);
                    offset = 1 + bytes;
                }
            }
            // The order of these tests matters. A minimum of 6 bytes that lie within the packet
            // makes at(offset) and the reads of bytes 1 to 4 below valid, and an unset length of
            // -1 is caught before it is used. Tag 6 is a public key, the leading 4 its version,
            // and the upper limit keeps the length within the two bytes hashed below.
            if (tag != 6 || length < 6 || length > 0xffff || offset + length > packet.size() || at(offset) != 4)
                continue;
            const QByteArray key = packet.mid(offset, static_cast<int>(length));
            // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length and the key body.
            // These bytes are written here whatever header form the file used, as otherwise the ID
            // would differ from the one rpm computes.
            QByteArray hashed;
            hashed.append(static_cast<char>(0x99));
            hashed.append(static_cast<char>((key.size() >> 8) & 0xff));
            hashed.append(static_cast<char>(key.size() & 0xff));
            hashed += key;
            const QByteArray fingerprint = QCryptographicHash::hash(hashed, QCryptographicHash::Sha1);
            const quint32 created = (quint32(static_cast<unsigned char>(key.at(1))) << 24)
                                    | (quint32(static_cast<unsigned char>(key.at(2))) << 16)
                                    | (quint32(static_cast<unsigned char>(key.at(3))) << 8)
                                    | quint32(static_cast<unsigned char>(key.at(4)));
            // The short ID is the last four bytes of the fingerprint. The creation time is padded
            // to eight digits, so 0x0a1b2c3d becomes 0a1b2c3d and keeps its leading zero; without
            // the padding the name would not equal the one in rpm's listing.
            names << QStringLiteral("gpg-pubkey-%1-%2")
                         .arg(QString::fromLatin1(fingerprint.right(4).toHex()))
                         .arg(created, 8, 16, QLatin1Char('0'));
            continue;
        }
        if (!inBody) {
            // Armour header lines up to the blank line that ends them.
            if (line.isEmpty() || !line.contains(':')) {
                // Base64 text has no colon, so a line without one is either the blank separator or
                // already key data. Adding it to the body is right in both cases, since the blank
                // line adds nothing.
                inBody = true;
                body += line;
            }
            continue;
        }
        // A line that starts with "=" is the armour's checksum, not key data, and is left out of
        // the decoding.
        if (!line.startsWith('='))
            body += line;
    }
    names.removeDuplicates();
    return names;
}

// Writes a compiled-in resource into a file of the same name, replacing
// whatever stands there (a link is replaced, never followed).
bool writeResource(const QString& resource, const QString& target)
{
    // The resource is opened before the target is touched, so a name the program does not carry
    // leaves an existing file in place. Callers for whom that file must not remain delete it
    // themselves, as performSHA512SUMValidation() does.
    QFile src(QStringLiteral(":/") + resource);
    if (!src.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = src.readAll();
    CGlobal::deleteFile(target);
    // NewOnly makes the open fail if the name exists again after the deletion, so nothing that
    // appeared in between is written through. An incomplete copy is removed below instead of being
    // left for a later check to read.
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const bool ok = out.write(data) == data.size();
    out.close();
    if (!ok)
        QFile::remove(target);
    return ok;
}

// The key a check reads must be the compiled-in one: when it cannot be
// written, a file of that name from the bundle is never used instead.
bool writeKey(const QString& name, const QString& target)
{
    if (writeResource(name, target))
        return true;
    KAV_LOG_ERROR(QStringLiteral("The public key %1 could not be written to %2").arg(name, target));
    return false;
}

// The files of a folder whose names end in an extension of any letter case, sorted.
QStringList componentFiles(const QString& dir, const char* lower, const char* upper)
{
    // Links are listed too: a component that is a link must pass its check
    // like any other file rather than escape it.
    return QDir(dir).entryList(QStringList() << L(lower) << L(upper), QDir::Files | QDir::Hidden,
                               QDir::Name | QDir::IgnoreCase);
}

QString listName()
{
    return L(ZRX) + QStringLiteral("UnsignedComponents") + L(SHA_EXT);
}

QString keyFilePath()
{
    return CSysRoot::path(L(KAV_INSTALL_PATH)) + L(GPG_KEY_FILE);
}

// The accepted signers: the keys compiled into the program, whether or not
// the list file exists, and the ones an administrator imported into the list.
QStringList acceptedSigners(CSecurityUtilityLinux& security)
{
    // readGPGKeyFile() can append missing compiled-in names to the list file, so this call may
    // write to disk. The loop below matters when that file cannot be read and the result is empty.
    QStringList signers = security.readGPGKeyFile();
    for (const KavTrust::AcceptedKey& key : KavTrust::AcceptedKeys)
        if (!signers.contains(L(key.packageName)))
            signers << L(key.packageName);
    return signers;
}

// The list file may only be a plain file of ours that no one else can write.
bool listFileAcceptable(const struct stat& st)
{
    // Modes 0600 and 0644 pass, while 0664 fails because the group may write. The owner is
    // compared with the effective user, the one under whom files are created.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An archive is extracted only when it holds plain files and folders under
// relative names without "..".
bool archiveIsSafe(const QString& archive, QString& why)
{
    ToolOptions opts;
    // Two listings are needed: the verbose one shows the type of each entry but mixes the name
    // with mode, owner and size, while the plain one gives just the names. If either fails, the
    // archive is refused.
    const ToolRun names = runTool(L(TAR_COMMAND), QStringList() << QStringLiteral("-tf") << archive, opts);
    const ToolRun verbose = runTool(L(TAR_COMMAND), QStringList() << QStringLiteral("-tvf") << archive, opts);
    if (!names.succeeded() || !verbose.succeeded()) {
        why = QStringLiteral("it cannot be listed");
        return false;
    }
    for (const QByteArray& line : verbose.out.split('\n')) {
        if (line.isEmpty())
            continue;
        // The first character of a verbose line is the entry type: "-" for a file and "d" for a
        // folder. A symbolic link shows as "l" and is refused, since a later entry could be
        // written through it to another place.
        if (line.at(0) != '-' && line.at(0) != 'd') {
            why = QStringLiteral("it holds a link, a device or another special entry");
            return false;
        }
    }
    for (const QString& name : QString::fromLocal8Bit(names.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (name.startsWith(QLatin1Char('/'))) {
            why = QStringLiteral("it holds the absolute name %1").arg(name);
            return false;
        }
        // Whole path parts are compared, so "keys/../x.pub" is refused while a file named
        // "a..b.pub" is accepted.
        if (name.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
            why = QStringLiteral("it holds the name %1 that leads out of the folder").arg(name);
            return false;
        }
    }
    return true;
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux() = default;

CSecurityUtilityLinux::~CSecurityUtilityLinux() = default;

bool CSecurityUtilityLinux::trustDataIsTestSet()
{
#ifdef KAV_TRUST_TEST_SET
    return true;
#else
    return false;
#endif
}

// ---------------------------------------------------------------------------
// The update manager's files
// ---------------------------------------------------------------------------

int CSecurityUtilityLinux::verifyNORVDAKFiles(QString stagingDir)
{
    // The first kind of proof found in the folder decides, in the order aggregate hash, single
    // hash, build file. If that check fails there is no second attempt with a weaker kind.
    if (QFileInfo::exists(in(stagingDir, L(AGGR_HASH))))
        return verifyDAKUsingAggrHash(stagingDir);
    if (QFileInfo::exists(in(stagingDir, L(DAK_HASH))))
        return verifyDAKUsingHash(stagingDir);
    const QStringList buildFiles
        = QDir(stagingDir).entryList(QStringList() << L(BUILD_FILE_PATTERN), QDir::Files | QDir::NoSymLinks,
                                     QDir::Unsorted);
    // Must be set before the versions are checked, because performSHA512SUMValidation() takes the
    // folder from this member and not from an argument.
    m_stagingDirectory = stagingDir;
    const QStringList versions = determineNorvdakVersion(buildFiles);
    if (versions.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("The NORVDAK version cannot be determined at stagingDirectory=[%1]. Staging will fail.")
                          .arg(stagingDir));
        return 1;
    }
    return checkNORVDAKSignature(versions);
}

int CSecurityUtilityLinux::verifyDAKUsingAggrHash(QString stagingDir)
{
    const QString key = in(stagingDir, L(NEW_KEY));
    if (!writeKey(L(NEW_KEY), key))
        return 1;
    // The list's signature is checked before any digest is taken from it. The digests below prove
    // something just because the list that holds them has been verified with the compiled-in key.
    if (!CGlobal::verifyHashSignature(in(stagingDir, L(AGGR_HASH)), in(stagingDir, L(AGGR_SIG)), key, true))
        return 1;

    CurrentDirectory cwd(stagingDir);
    QString list;
    if (!CGlobal::readFromFile(list, L(AGGR_HASH))) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read the file %1").arg(L(AGGR_HASH)));
        return 1;
    }
    // Each name must be present, be listed and have the listed digest; the first that fails ends
    // the check with 1. The names are relative to the staging folder, which is why it was made
    // current above.
    for (const QString& file : L(NEWER_FILES).split(QLatin1Char(' '))) {
        ToolOptions opts;
        opts.timeoutMs = kDigestTimeoutMs;
        const ToolRun r = runTool(QStringLiteral("sha512sum"), QStringList() << file, opts);
        const QString output = QString::fromLatin1(r.out).trimmed();
        if (!r.succeeded() || output.isEmpty()) {
            KAV_LOG_ERROR(QStringLiteral("Unable to generate sha512sum hash for %1").arg(file));
            return 1;
        }
        // sha512sum prints the digest, blanks and the name, so the part before the first blank is
        // the digest.
        const QString computed = output.section(QLatin1Char(' '), 0, 0);
        const QString expected = getChecksum(list, file);
        if (!computed.isEmpty() && !expected.isEmpty() && computed.compare(expected, Qt::CaseInsensitive) == 0) {
            KAV_LOG_INFO(QStringLiteral("Verification of %1 has succeeded").arg(file));
            continue;
        }
        KAV_LOG_ERROR(QStringLiteral("Verification failed for %1").arg(file));
        KAV_LOG_INFO(QStringLiteral("Command output=%1").arg(computed));
        KAV_LOG_INFO(QStringLiteral("Checksum available in agg hash=%1").arg(expected));
        return 1;
    }
    return 0;
}

// Returns the digest of the first line whose path fits, or an empty text when the file is not
// listed, which the caller treats as a failure. For the line "ab12 *./x64/kelocfg" and the name
// x64/kelocfg, the path is reduced to x64/kelocfg and ab12 is returned.
QString CSecurityUtilityLinux::getChecksum(const QString& listText, const QString& fileName)
{
    if (listText.isEmpty() || fileName.isEmpty())
        return QString();
    const QString tail = QLatin1Char('/') + fileName;
    for (QString line : listText.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const int blank = line.indexOf(QLatin1Char(' '));
        if (blank <= 0)
            continue;
        // The path field: after the blanks, without the tool's binary-mode
        // "*" and a leading "./".
        QString path = line.mid(blank).trimmed();
        if (path.startsWith(QLatin1Char('*')))
            path.remove(0, 1);
        if (path.startsWith(QLatin1String("./")))
            path.remove(0, 2);
        // The tail begins with a slash, so "release/x64/kelocfg" fits the name x64/kelocfg, but
        // "myx64/kelocfg" does not.
        if (path.compare(fileName, Qt::CaseInsensitive) == 0 || path.endsWith(tail, Qt::CaseInsensitive))
            return line.left(blank);
    }
    return QString();
}

int CSecurityUtilityLinux::verifyDAKUsingHash(QString stagingDir)
{
    QStringList versions;
    // The version found in the folder selects everything that follows as one set: which key is
    // written, how the signature is checked and which file names are listed.
    const bool newer = CGlobal::readDAKVersion(stagingDir, versions) == RC_DAKDebrandedVersion;
    const QString keyName = L(newer ? NEW_KEY : OLD_KEY);
    const QString key = in(stagingDir, keyName);
    if (!writeKey(keyName, key))
        return 1;
    if (!CGlobal::verifyHashSignature(in(stagingDir, L(DAK_HASH)), in(stagingDir, L(DAK_SIG)), key, newer))
        return 1;

    CurrentDirectory cwd(stagingDir);
    // What "sha512sum FILES | sha512sum > kav-dak.hash" leaves, without a
    // shell: the digest of the first tool's listing, whatever that holds.
    const QStringList files = L(newer ? NEWER_FILES : OLDER_FILES).split(QLatin1Char(' '));
    // The exit code is not used here. When a file is missing its line is missing from the listing
    // too, so the digest changes and the comparison at the end fails.
    const ToolRun listing = runTool(QStringLiteral("sha512sum"), files);
    ToolOptions second;
    second.input = listing.out;
    second.outputFile = L(DIGEST_FILE);
    if (!runTool(QStringLiteral("sha512sum"), QStringList(), second).succeeded()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to generate kav-dak.hash"));
        return 1;
    }

    QFile ours(L(DIGEST_FILE));
    if (!ours.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read hash from %1").arg(L(DIGEST_FILE)));
        return 1;
    }
    QFile theirs(L(DAK_HASH));
    if (!theirs.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read hash from %1").arg(L(DAK_HASH)));
        return 1;
    }
    // The whole texts are compared, not just the digests. For standard input sha512sum prints the
    // digest followed by "-" as the name, so the signed file has to carry the same form. The
    // signature was checked above, which is what gives this text its weight.
    if (QString::fromLatin1(ours.readAll()).trimmed() == QString::fromLatin1(theirs.readAll()).trimmed()) {
        KAV_LOG_INFO(QStringLiteral("Verification of dak hash has succeeded"));
        return 0;
    }
    KAV_LOG_ERROR(QStringLiteral("Hash strings of DAK files in ZRX did not match with the hash strings carried by KAV"));
    return 1;
}

// The version is what stands between "dak" and the first underscore. For "norvdak930_b12.txt" the
// first part is norvdak930, splitting it at "dak" gives norv and 930, and 930 is returned. A name
// without "dak" before its first underscore adds nothing.
QStringList CSecurityUtilityLinux::determineNorvdakVersion(QStringList buildFileNames)
{
    QStringList versions;
    for (const QString& name : buildFileNames) {
        if (!name.contains(QLatin1Char('_'))) {
            KAV_LOG_ERROR(QStringLiteral("The NORVDAK build filename is not correctly formatted at "
                                         "stagingDirectory=[%1]. Staging will fail.")
                              .arg(m_stagingDirectory));
            continue;
        }
        const QStringList parts = name.split(QLatin1Char('_')).first().split(L(DAK));
        if (parts.size() >= 2)
            versions << parts.at(1);
    }
    return versions;
}

int CSecurityUtilityLinux::checkNORVDAKSignature(QStringList versions)
{
    // One version that passes is enough, and the remaining ones are not tried. A folder with
    // several build files may therefore log failures before it succeeds.
    for (const QString& version : versions) {
        if (performSHA512SUMValidation(version) == 0) {
            KAV_LOG_INFO(QStringLiteral("The verification of DAK Files for version=[%1] has succeeded.").arg(version));
            return 0;
        }
    }
    return 1;
}

int CSecurityUtilityLinux::performSHA512SUMValidation(QString version)
{
    if (version.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("The version string is empty. verification will fail."));
        return 1;
    }
    const QString list = L(DAK) + version + L(SHA_EXT);
    const QString listPath = in(m_stagingDirectory, list);
    // Only a compiled-in list is checked against: a file of that name from
    // the bundle goes first.
    CGlobal::deleteFile(listPath);
    const bool copied = writeResource(list, listPath);
    if (!copied)
        KAV_LOG_ERROR(QStringLiteral("The SHA512 file=[%1] could not be copied").arg(list));
    if (!copied || !QFileInfo::exists(listPath)) {
        KAV_LOG_ERROR(QStringLiteral("The SHA512 file=[%1] could not be located in stagingDirectory=[%2]. "
                                     "verification will fail.")
                          .arg(list, listPath));
        return 1;
    }

    CurrentDirectory cwd(m_stagingDirectory);
    // A leftover output file goes first, so that what is read back for the log comes from this
    // run.
    CGlobal::deleteFile(L(OUTFILE));
    ToolOptions opts;
    opts.outputFile = L(OUTFILE);
    // The list names the files relative to the staging folder. The verdict rests on the exit code,
    // which is non-zero when a listed file is missing or differs; the output file serves just for
    // the error message.
    const ToolRun r = runTool(L(SHA512SUM).section(QLatin1Char(' '), 0, 0), QStringList() << QStringLiteral("-c") << list,
                              opts);
    int result;
    if (r.succeeded()) {
        KAV_LOG_INFO(QStringLiteral("The SHA512 verification of version=[%1] has succeeded. Running verified DAK.")
                         .arg(version));
        result = 0;
    } else {
        QFile out(L(OUTFILE));
        if (out.open(QIODevice::ReadOnly | QIODevice::Text)) {
            KAV_LOG_ERROR(QStringLiteral("The SHA512 verification of version=[%1] has failed. DAK not verified.")
                              .arg(version));
            KAV_LOG_ERROR(QStringLiteral("The Output of the DAK verification command is [%1].")
                              .arg(QString::fromLocal8Bit(out.readAll())));
        } else {
            KAV_LOG_ERROR(QStringLiteral("Reading of the SHA512SUM command output failed. verification failed for "
                                         "DAK version =[%1].")
                              .arg(version));
        }
        result = 1;
    }
    CGlobal::deleteFile(L(OUTFILE));
    return result;
}

// ---------------------------------------------------------------------------
// Bundle components
// ---------------------------------------------------------------------------

int CSecurityUtilityLinux::verifyComponents(QString stagingDir)
{
    const QStringList scexes = componentFiles(stagingDir, "*.scexe", "*.SCEXE");
    m_stagingDirectory = stagingDir;
    // The staging folder stays current after this method returns. The package check needs that,
    // because checkSigner() gives rpm bare file names and keeps its output files in the current
    // directory.
    if (writeResource(listName(), in(stagingDir, listName())))
        QDir::setCurrent(stagingDir);
    else
        KAV_LOG_ERROR(QStringLiteral("The SHA512 file=[%1] could not be copied to the stagingDirectory=[%2]. "
                                     "Verification will fail.")
                          .arg(listName(), stagingDir));
    // An empty set of these files is not a failure, and the check goes straight on to the
    // packages. A failure here ends the whole verification before any package is looked at.
    if (!scexes.isEmpty() && verifyUnsignedComponents(scexes) == 1) {
        KAV_LOG_ERROR(QStringLiteral("SHA512SUM verification of SCEXEs has failed."));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("SHA512SUM verification of SCEXEs has succeeded. Proceeding to RPM verification."));
    if (verifySignedRPMComponents() == 1) {
        KAV_LOG_ERROR(QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

// Feeds the wanted lines of the compiled-in list to sha512sum and reads one verdict per name from
// its output. The names are bare file names in the staging folder. It returns 0 when each of them
// was verified, so callers pass a non-empty list.
int CSecurityUtilityLinux::verifyUnsignedComponents(QStringList names)
{
    CurrentDirectory cwd(m_stagingDirectory);

    // The check sees only the list lines of the names asked for, each
    // distinct line once: a repeated line or a file of another name is not
    // hashed again. Every listed digest of a name stays.
    const QSet<QString> wanted(names.begin(), names.end());
    QByteArray lines;
    {
        // The copy in the staging directory counts only as what the program
        // carries: a list of other content is no list at all.
        QFile listFile(listName());
        QFile compiledIn(QStringLiteral(":/") + listName());
        QByteArray list;
        if (listFile.open(QIODevice::ReadOnly) && compiledIn.open(QIODevice::ReadOnly)) {
            list = listFile.readAll();
            if (list != compiledIn.readAll())
                list.clear();
        }
        QSet<QByteArray> seen;
        {
            for (const QByteArray& line : list.split('\n')) {
                const int blank = line.indexOf(' ');
                if (blank <= 0 || seen.contains(line))
                    continue;
                QByteArray name = line.mid(blank).trimmed();
                if (name.startsWith('*'))
                    name.remove(0, 1);
                if (!wanted.contains(QString::fromLocal8Bit(name)))
                    continue;
                seen.insert(line);
                lines += line + '\n';
            }
        }
    }
    ToolOptions opts;
    opts.merge = true;
    opts.outputFile = L(OUTFILE);
    opts.input = lines;
    // The exit code is left aside on purpose: a name may be listed with several digests, and
    // sha512sum reports failure as soon as one of them does not fit. With an empty list there is
    // no verdict for any name, and all of them remain unverified.
    runTool(L(SHA512SUM).section(QLatin1Char(' '), 0, 0), QStringList() << QStringLiteral("-c") << QStringLiteral("-"),
            opts);

    int result = 1;
    QFile out(L(OUTFILE));
    if (!out.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("RPM verification failed to run. Staging will not proceed."));
    } else {
        const QStringList output = QString::fromLocal8Bit(out.readAll()).split(QLatin1Char('\n'));
        out.close();
        QStringList remaining = names;
        for (const QString& name : names) {
            // The colon belongs to the search text, so the verdict for "a.rpm.old" is not taken
            // for that of "a.rpm".
            const QString head = name + QLatin1Char(':');
            bool found = false;
            bool verified = false;
            for (const QString& line : output) {
                if (!line.startsWith(head))
                    continue;
                found = true;
                // One OK is enough. If the list holds digests of two builds of a.rpm, the output
                // is "a.rpm: FAILED" and "a.rpm: OK", and the file counts as verified.
                if (line.mid(head.size()).trimmed().startsWith(QLatin1String("OK"), Qt::CaseInsensitive))
                    verified = true;
            }
            if (!found)
                KAV_LOG_ERROR(QStringLiteral("The component [%1] was not found in the RPM checksig command output.")
                                  .arg(name));
            if (verified) {
                KAV_LOG_INFO(QStringLiteral("The verification of the component=[%1] succeeded. It has been removed "
                                            "from componentList.")
                                 .arg(name));
                remaining.removeAll(name);
            }
        }
        if (remaining.isEmpty()) {
            KAV_LOG_INFO(QStringLiteral("The verification of the entire component list has succeeded."));
            result = 0;
        } else {
            KAV_LOG_ERROR(QStringLiteral("The verification failed. The components not verified are=[%1].")
                              .arg(remaining.join(QStringLiteral("##"))));
        }
    }
    CGlobal::deleteFile(L(OUTFILE));
    return result;
}

// Tries two proofs for each package: first rpm's signature check together with an accepted signer,
// then the compiled-in digests for those still left in the list. The result is 0 when no package
// is left over.
int CSecurityUtilityLinux::verifySignedRPMComponents()
{
    QStringList rpms = componentFiles(m_stagingDirectory, "*.rpm", "*.RPM");
    const QString keys = in(m_stagingDirectory, QStringLiteral("keys"));
    if (QDir().mkpath(keys))
        KAV_LOG_INFO(QStringLiteral("The Keys path is created. Public Keys will be stored at [%1]").arg(keys));
    // The keys have to be in rpm's database before the signature check, as rpm cannot verify a
    // signature without its key. A failed import is just logged, because a package may still be
    // verified by its checksum.
    if (importKnownComponentKeys() == 1)
        KAV_LOG_ERROR(QStringLiteral("The import of the public keys has failed."));
    else
        KAV_LOG_INFO(QStringLiteral("The import of the public keys is successful."));
    if (rpms.isEmpty())
        return 0;

    QStringList paths;
    for (const QString& name : rpms)
        paths << in(m_stagingDirectory, name);
    ToolOptions opts;
    opts.outputFile = L(OUTFILE_CHECKSIG);
    // One rpm run covers all packages and prints a line for each. Its exit code is not used, since
    // one bad package should not discard the good verdicts of the others.
    runTool(L(RPM_COMMAND), QStringList() << L(CHECKSIG) << paths, opts);

    QFile out(L(OUTFILE_CHECKSIG));
    if (!out.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("RPM Checksig verification failed to run. Staging will not proceed."));
    } else {
        static const QRegularExpression passing(L(RPM_CHECKSIG_REGEX));
        const QStringList lines = QString::fromLocal8Bit(out.readAll()).split(QLatin1Char('\n'));
        out.close();
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = passing.match(line);
            if (!m.hasMatch())
                continue;
            // The paths were passed in full, so "/stage/a.rpm" is cut to "a.rpm", the form kept in
            // the list and expected by checkSigner().
            const QString name = m.captured(1).section(QLatin1Char('/'), -1);
            KAV_LOG_INFO(QStringLiteral("Checksig verification of %1 has been completed successfully. Proceeding to "
                                        "Signer verification.")
                             .arg(name));
            if (checkSigner(name) == 0)
                rpms.removeAll(name);
            else
                KAV_LOG_WARN(QStringLiteral("Signer could not be verified for %1").arg(name));
        }
    }
    CGlobal::deleteFile(L(OUTFILE_CHECKSIG));
    if (rpms.isEmpty())
        return 0;
    KAV_LOG_INFO(QStringLiteral("%1 components could not be verified through signature; verifying them using checksum")
                     .arg(rpms.size()));
    return verifyUnsignedComponents(rpms);
}

// Finds out who signed a package and returns 0 when that signer is accepted. The path goes from
// the package's signature field to the short key ID, then to the key package rpm holds for that
// ID, and last to the accepted names. It does not check the signature itself, so it is called
// after a passing checksig line.
int CSecurityUtilityLinux::checkSigner(QString fileName)
{
    // The query keeps the lines that mention "signature" in any case.
    const QString query = QStringLiteral("%1 %2 %3 | grep -i signature > %4")
                              .arg(L(RPM_COMMAND), L(QPI), fileName, L(OUTFILE_SIGNER));
    {
        const ToolRun r = runTool(L(RPM_COMMAND), QStringList() << L(QPI) << fileArgument(fileName));
        QByteArray kept;
        for (const QByteArray& line : r.out.split('\n'))
            if (QString::fromLocal8Bit(line).contains(QLatin1String("signature"), Qt::CaseInsensitive))
                kept += line + '\n';
        QFile f(QDir::current().absoluteFilePath(L(OUTFILE_SIGNER)));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(kept);
        if (kept.isEmpty()) {
            KAV_LOG_ERROR(QStringLiteral("The command=[%1] did not run properly. The signer verification for component "
                                         "[%2] might fail.")
                              .arg(query, fileName));
            CGlobal::deleteFile(L(OUTFILE_SIGNER));
            return 1;
        }
    }

    int result = 1;
    QFile signer(L(OUTFILE_SIGNER));
    if (!signer.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("RPM verification failed to run. Staging will not proceed."));
        CGlobal::deleteFile(L(OUTFILE_SIGNER));
        return 1;
    }
    const QString field = signatureField(QString::fromLocal8Bit(signer.readAll()));
    signer.close();
    bool signedPackage = false;
    const QString id = shortKeyId(field, signedPackage);
    if (!signedPackage) {
        CGlobal::deleteFile(L(OUTFILE_SIGNER));
        return 1;
    }
    if (id.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to determine Signer Information for component [%1]. Could not parse KEY ID.")
                          .arg(fileName));
        CGlobal::deleteFile(L(OUTFILE_SIGNER));
        return 1;
    }

    QString found;
    // The ID has to belong to a key that rpm has installed. The lookup leaves its lines in a file
    // in the current directory, which readLookup() reads back and the end of this method deletes.
    if (!keyLookup(id)) {
        KAV_LOG_ERROR(QStringLiteral("The command [%1] did not run correctly. The signer verification for component "
                                     "[%2] might fail.")
                          .arg(lookupText(id), fileName));
    } else if (!readLookup(found)) {
        KAV_LOG_ERROR(QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."));
    } else if (found.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Unable to determine Signer Information for component [%1].").arg(fileName));
    } else {
        const QStringList accepted = acceptedSigners(*this);
        // The full package name is compared, including the creation time, so another key that
        // shares the short ID is not accepted.
        if (accepted.contains(found)) {
            KAV_LOG_INFO(QStringLiteral("Signer information for the component=[%1] verified.").arg(fileName));
            result = 0;
        } else {
            KAV_LOG_ERROR(QStringLiteral("Signer information for the component=[%1] not available in the list of "
                                         "verified NORVE public keys. Verification failed.")
                              .arg(fileName));
        }
    }
    CGlobal::deleteFile(L(OUTFILE_GREP));
    CGlobal::deleteFile(L(OUTFILE_SIGNER));
    return result;
}

// Applies the same chain to one package as checkSigner() does after the checksig run, but works
// from captured output and needs no files in the current directory. There is no checksum to fall
// back on: each step that does not succeed ends with 1.
int CSecurityUtilityLinux::verifyComponent(QString file)
{
    const QString program = L(RPM_COMMAND);
    ToolRun r;
    if (!monitoredRun(program, QStringList() << L(CHECKSIG) << fileArgument(file), r))
        return 1;
    const QString output = simplified(r.out);
    KAV_LOG_DEBUG(QStringLiteral("rpm query output : [%1]").arg(output));
    static const QRegularExpression passing(L(RPM_CHECKSIG_REGEX));
    if (!passing.match(output).hasMatch()) {
        KAV_LOG_ERROR(QStringLiteral("RPM Checksig verification failed for rpm : [%1] with output [%2]")
                          .arg(file, output));
        return 1;
    }

    // rpm's verdict alone accepts an unsigned package with intact digests;
    // the agent's own package must also be signed by an accepted signer.
    if (!monitoredRun(program, QStringList() << L(QPI) << fileArgument(file), r))
        return 1;
    bool signedPackage = false;
    const QString id = shortKeyId(signatureField(QString::fromLocal8Bit(r.out)), signedPackage);
    if (!signedPackage || id.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("The package %1 carries no signature; it is not verified").arg(file));
        return 1;
    }
    if (!monitoredRun(program, QStringList() << L(QA), r))
        return 1;
    QStringList holders;
    for (const QString& line : QString::fromLocal8Bit(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.contains(id))
            holders << line.trimmed();
    // As in the file-based lookup, two installed keys with the same short ID are joined into one
    // text that equals no accepted name.
    const QString found = holders.join(QLatin1Char(' '));
    // The test for an empty text is needed: the list file ends in ";", so splitting it leaves an
    // empty entry, which would otherwise match a key that was not found.
    if (found.isEmpty() || !acceptedSigners(*this).contains(found)) {
        KAV_LOG_ERROR(QStringLiteral("The signer %1 of the package %2 is not an accepted signer; it is not verified")
                          .arg(id, file));
        return 1;
    }
    return 0;
}

// Compares just the key ID that the package names with the compiled-in keys. The digests and the
// signature are not examined here; verifyComponent() does that.
int CSecurityUtilityLinux::checkComponentForKnownKey(QString file)
{
    KAV_LOG_DEBUG(QStringLiteral("Checking the component for known key"));
    ToolRun r;
    if (!monitoredRun(L(RPM_COMMAND), QStringList() << L(QPI) << fileArgument(file), r))
        return 1;
    const QString field = signatureField(QString::fromLocal8Bit(r.out));
    for (const KavTrust::AcceptedKey& key : KavTrust::AcceptedKeys) {
        // The field has to show a 16-digit ID: eight arbitrary characters followed by the
        // lower-case short ID. For the short ID 55667788, "Key ID 1122334455667788" fits, while a
        // field with just the eight digits does not.
        const QRegularExpression known(QStringLiteral("Key ID [A-Za-z0-9]{8}%1").arg(L(key.shortId).toLower()));
        if (known.match(field).hasMatch())
            return 0;
    }
    KAV_LOG_ERROR(QStringLiteral("RPM %1 key is unknown, rpm query output is [%2]").arg(file, simplified(r.out)));
    return 1;
}

// ---------------------------------------------------------------------------
// Keys and the accepted-signer list
// ---------------------------------------------------------------------------

QStringList CSecurityUtilityLinux::readGPGKeyFile()
{
    const QString path = keyFilePath();
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail with ELOOP when the file is a symbolic link. O_NONBLOCK keeps
    // it from hanging if a named pipe stands there; the check of the file type below then refuses
    // the pipe.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            KAV_LOG_ERROR(QStringLiteral("The GPG key file %1 is a link; it is not read").arg(path));
        else
            KAV_LOG_INFO(QStringLiteral("Reading Contents from GPG file:%1 failed").arg(L(GPG_KEY_FILE)));
        return QStringList();
    }
    struct stat st;
    // The check is made on the open descriptor and not on the path, so it concerns the very file
    // that is read afterwards, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !listFileAcceptable(st)) {
        ::close(fd);
        KAV_LOG_ERROR(QStringLiteral("The GPG key file %1 is not a plain file of this user closed to others; it is "
                                     "not read")
                          .arg(path));
        return QStringList();
    }
    QFile f;
    QByteArray data;
    // With AutoCloseHandle the QFile closes the descriptor when it is destroyed. If the open fails
    // it has not taken it over, so it is closed by hand.
    if (f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        data = f.readAll();
    else
        ::close(fd);
    QStringList entries = QString::fromLatin1(data).split(QLatin1Char(';'));
    for (const KavTrust::AcceptedKey& key : KavTrust::AcceptedKeys) {
        const QString name = L(key.packageName);
        if (!entries.contains(name)) {
            entries << name;
            // The compiled-in names are put back into a list that lacks them. The result of the
            // write is not needed, because the name already stands in the returned entries.
            writeToGPGKeyFile(name);
        }
    }
    return entries;
}

// Appends one entry and its closing ";" to the list, creating the file if needed. It does not look
// for duplicates, so callers test their copy of the list first. False means that the entry must
// not be taken as recorded.
bool CSecurityUtilityLinux::writeToGPGKeyFile(QString entry)
{
    const QString path = keyFilePath();
    const QByteArray native = QFile::encodeName(path);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // A new file gets mode 0600, which listFileAcceptable() accepts later. O_APPEND places each
    // write at the current end of the file, even when another process has added to it.
    int fd = ::open(native.constData(), flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        // A first import on a host whose installation folder is missing:
        // made closed to others' writes, like the list itself.
        const QString folder = QFileInfo(path).absolutePath();
        QString made;
        bool ok = true;
        for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            made += QLatin1Char('/') + part;
            // Each folder on the way is tried in turn, for example /opt and then /opt/kav. One
            // that exists already is no error, and the result is confirmed by isDir() because
            // EEXIST is also reported for a plain file.
            if (::mkdir(QFile::encodeName(made).constData(), 0755) != 0 && errno != EEXIST)
                ok = false;
        }
        if (!ok || !QFileInfo(folder).isDir())
            KAV_LOG_ERROR(QStringLiteral("The folder %1 of the GPG key file cannot be created").arg(folder));
        else
            fd = ::open(native.constData(), flags, 0600);
    }
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !listFileAcceptable(st)) {
        ::close(fd);
        KAV_LOG_ERROR(QStringLiteral("The GPG key file %1 is not a plain file of this user closed to others; it is "
                                     "not written")
                          .arg(path));
        return false;
    }
    // Whole entries only, one writer at a time.
    const QByteArray data = entry.toLatin1() + ';';
    // The lock is held across the whole loop, so a write that needs several calls is not mixed
    // with an entry from another process. It works between processes that also take it, as this
    // method does.
    bool ok = ::flock(fd, LOCK_EX) == 0;
    qint64 done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A short write is continued with the rest of the entry. An error or a write of zero bytes
        // ends the loop with false, while an interrupted call was repeated above.
        ok = n > 0;
        if (ok)
            done += n;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

// Compares the compiled-in keys with those rpm lists and imports the missing ones in one call. The
// accepted-signer list is not written here, since acceptedSigners() adds the compiled-in names by
// itself.
int CSecurityUtilityLinux::importKnownComponentKeys()
{
    KAV_LOG_DEBUG(QStringLiteral("Import the known keys"));
    const QString program = L(RPM_COMMAND);
    const QStringList queryArgs = QStringList() << L(Q) << L(GPG_GPGKEY);
    ToolRun r;
    if (!monitoredRun(program, queryArgs, r))
        return 1;
    const QString output = simplified(r.out);
    KAV_LOG_DEBUG(QStringLiteral("command : [%1] output : [%2]").arg(commandText(program, queryArgs), output));

    // A key counts as installed only under its own package name (ID and
    // creation time), not under another key's with the same short ID.
    const QStringList installed = output.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList missing;
    for (const KavTrust::AcceptedKey& key : KavTrust::AcceptedKeys)
        if (!installed.contains(L(key.packageName)))
            missing << L(key.shortId) + QStringLiteral(".pub");
    if (missing.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("All needed Keys are installed on the system, import not required."));
        return 0;
    }
    KAV_LOG_INFO(QStringLiteral("Keys [%1] are not installed on the system, will be imported.")
                     .arg(missing.join(QStringLiteral(", "))));

    // Fresh copies in a private folder of our own: a file left in the working
    // folder can neither block the import nor stand in for a key.
    QTemporaryDir folder(CGlobal::g_tmpDir.absoluteFilePath(QStringLiteral("keyimport-XXXXXX")));
    QStringList copied;
    for (const QString& name : missing) {
        const QString source = QStringLiteral(":/") + name;
        const QString target = folder.isValid() ? in(folder.path(), name) : CGlobal::g_tmpDir.absoluteFilePath(name);
        if (!folder.isValid() || !writeResource(name, target)) {
            KAV_LOG_ERROR(QStringLiteral("Unable to copy source file [%1] to destnation [%2]").arg(source, target));
            return 1; // the folder and what it holds go with it
        }
        KAV_LOG_DEBUG(QStringLiteral("Copied source file [%1] to destnation [%2]").arg(source, target));
        copied << target;
    }
    const QStringList importArgs = QStringList() << L(IMPORT_OPTION) << copied;
    if (!monitoredRun(program, importArgs, r))
        return 1;
    // monitoredRun() also returns true for a crash or a non-zero exit code, so the outcome of the
    // import is checked here.
    if (r.end != ToolRun::Exited || r.exitCode != 0) {
        KAV_LOG_ERROR(QStringLiteral("command : [%1] failed with output : [%2]")
                          .arg(commandText(program, importArgs), simplified(r.out)));
        return 1;
    }
    return 0;
}

// Imports the keys found in the given folder, or first copies the compiled-in archive there when
// fromPath is false. The caller's current directory is restored on leaving, because
// performImportKeysOperation() changes it and does not put it back.
int CSecurityUtilityLinux::importPublicKeys(QString path, bool fromPath)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(path);
    int result;
    if (fromPath) {
        result = performImportKeysOperation(path);
    } else {
        const QString archive = QStringLiteral("NORVE-GPG-Public-Keys.tar.gz");
        const QString target = in(path, archive);
        // exists() follows links and answers false for one that leads nowhere, so links are tested
        // separately. A file already standing under that name is not used in place of the
        // compiled-in archive, and the import fails.
        if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink() && QFile::copy(QStringLiteral(":/") + archive, target)) {
            result = performImportKeysOperation(path);
        } else {
            KAV_LOG_ERROR(QStringLiteral("The TAR file=[%1] could not be copied to the stagingDirectory=[%2]. "
                                         "Verification will fail.")
                              .arg(QStringLiteral(":/") + archive, path));
            result = 1;
        }
    }
    QDir::setCurrent(previous);
    return result;
}

// Unpacks the archives in the folder, leaves out keys that need no work and imports the rest. The
// result is 0 when at least one key is recorded or nothing new was found, so a single failed file
// does not turn it into 1. A folder without key files gives 1.
int CSecurityUtilityLinux::performImportKeysOperation(QString dir)
{
    QDir::setCurrent(dir);
    const QStringList archives = componentFiles(dir, "*.gz", "*.GZ");
    if (archives.isEmpty())
        KAV_LOG_INFO(QStringLiteral("No collection of public keys found. Trying to update all individual keys available "
                                    "in the location."));
    for (const QString& name : archives) {
        const QString archive = in(dir, name);
        QString why;
        if (!archiveIsSafe(archive, why)) {
            KAV_LOG_ERROR(QStringLiteral("The archive %1 is not unpacked: %2").arg(name, why));
            continue;
        }
        ToolOptions opts;
        opts.outputFile = L(OUTFILE);
        // tar unpacks into the current directory, which was set to the key folder above. The
        // options give the unpacked files the present time and the current user as owner, and
        // apply the user's umask instead of taking over the archive's permissions.
        const ToolRun r = runTool(L(TAR_COMMAND),
                                  QStringList() << L(TAR_OPTIONS) << archive << L(TOUCH_OPTIONS)
                                                << QStringLiteral("--no-same-owner")
                                                << QStringLiteral("--no-same-permissions"),
                                  opts);
        if (r.succeeded())
            KAV_LOG_INFO(QStringLiteral("Successfully unzipped the %1 file").arg(name));
        else
            KAV_LOG_ERROR(QStringLiteral("Failed to open the TAR file to access the public keys. Verification of "
                                         "components might fail."));
    }

    QStringList keyFiles = componentFiles(dir, "*.pub", "*.PUB");
    if (keyFiles.isEmpty()) {
        KAV_LOG_WARN(QStringLiteral("No Keys to import. Verification of components might have a problem."));
        return 1;
    }
    // A key is known by the ID and creation time read from the key itself,
    // under which rpm lists it: a key that rpm already holds is found among
    // the installed ones, and a file's name never stands for a key.
    QHash<QString, QStringList> packagesOf;
    for (const QString& name : keyFiles)
        packagesOf.insert(name, keyPackages(in(dir, name)));
    // An empty list of names answers false. A file in which no key could be read is therefore not
    // dropped as already known; it goes through the import and is judged there.
    const auto allIn = [](const QStringList& names, const auto& set) {
        for (const QString& n : names)
            if (!set.contains(n))
                return false;
        return !names.isEmpty();
    };

    QStringList accepted = readGPGKeyFile();
    if (!accepted.isEmpty()) {
        const QSet<QString> installed = installedKeyPackages();
        const QStringList all = keyFiles;
        for (const QString& name : all) {
            // Both conditions are needed. A key that rpm holds but the list lacks stays in the
            // set, so that the import below records it; a listed key that rpm has lost is imported
            // again.
            if (allIn(packagesOf.value(name), installed) && allIn(packagesOf.value(name), accepted)) {
                keyFiles.removeAll(name);
                KAV_LOG_INFO(QStringLiteral("Removed the key=[%1] from the list").arg(name));
            }
        }
    }
    if (keyFiles.isEmpty()) {
        KAV_LOG_WARN(QStringLiteral("Found no new keys to import from the input set of public keys"));
        return 0;
    }

    QDir::setCurrent(dir);
    int result = 1;
    for (const QString& name : keyFiles) {
        ToolOptions opts;
        if (!runTool(L(RPM_COMMAND), QStringList() << L(IMPORT_OPTION) << fileArgument(name), opts).succeeded()) {
            KAV_LOG_WARN(QStringLiteral("Failed to import the public key=[%1]. Verification of components might have a "
                                        "problem.")
                             .arg(name));
            continue;
        }
        // The entries are the file's keys as rpm now lists them (newly added
        // or held already).
        const QSet<QString> installed = installedKeyPackages();
        QStringList held;
        for (const QString& package : packagesOf.value(name))
            if (installed.contains(package))
                held << package;
        if (held.isEmpty()) {
            KAV_LOG_WARN(QStringLiteral("The public key=[%1] names no key that rpm now lists; it is not counted as "
                                        "imported")
                             .arg(name));
            continue;
        }
        KAV_LOG_INFO(QStringLiteral("Import of public key=[%1] has succeeded. Can proceed onto RPM verification using "
                                    "updated public keys.")
                         .arg(name));
        // Counted only once its entry is in the list: never a success with
        // nothing recorded.
        for (const QString& entry : held) {
            // The list in memory grows with each entry written, so a key that occurs in two files
            // is appended to the list file once.
            if (accepted.contains(entry)) {
                KAV_LOG_INFO(QStringLiteral("The key=[%1] is in the GPG key file already").arg(entry));
                result = 0;
            } else if (writeToGPGKeyFile(entry)) {
                KAV_LOG_INFO(QStringLiteral("Successfully written key=[%1] into GPG key file").arg(entry));
                accepted << entry;
                result = 0;
            } else {
                KAV_LOG_WARN(QStringLiteral("Failed to write the key=[%1] into GPG key file").arg(entry));
            }
        }
    }
    return result;
}
