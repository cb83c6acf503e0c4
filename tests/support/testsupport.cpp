/*
 * Gives a test its own surroundings and the means to watch what happens in them. Scoped objects
 * redirect process-wide state (environment variables and the global logger), save what was there
 * and put it back on destruction, so objects that change the same state must end in reverse order
 * of their creation. Programs started meanwhile inherit the changed environment, which is how they
 * find the temporary root and the fake tools. Around these stand polling waits with bounds,
 * builders of files, JSON records and archives to seed a test, and readers for logs and recorded
 * calls. Much of it rests on readFile, which reports a missing file as empty content.
 */
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "global.h"

namespace kavtest {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so it
// needs the array's own writable buffer.
TempRoot::TempRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    QByteArray templ = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/kavtest-XXXXXX";
    char* made = mkdtemp(templ.data());
    if (made)
        m_root = QString::fromLocal8Bit(made);
    // The flag tells an unset variable from one set to an empty string, so that the destructor can
    // restore either.
    const char* old = std::getenv("KAV_SYSROOT");
    m_hadOldRoot = old != nullptr;
    // Copied into the byte array, since the setenv below may invalidate the pointer getenv
    // returned.
    if (old)
        m_oldRoot = old;
    setenv("KAV_SYSROOT", m_root.toLocal8Bit().constData(), 1);
}

TempRoot::~TempRoot()
{
    if (m_hadOldRoot)
        setenv("KAV_SYSROOT", m_oldRoot.constData(), 1);
    else
        unsetenv("KAV_SYSROOT");
    // Setting KAV_KEEP_TEST_ROOT to any value, even an empty one, keeps the directory for
    // inspection. The check for an empty root matters because QDir of an empty string means the
    // current directory, which would then be deleted.
    if (!m_root.isEmpty() && !std::getenv("KAV_KEEP_TEST_ROOT"))
        QDir(m_root).removeRecursively();
}

// Plain concatenation: absPath must begin with a slash, or its first component would fuse with the
// root's name.
QString TempRoot::path(const QString& absPath) const
{
    return m_root + absPath;
}

bool TempRoot::mkdir(const QString& absPath, int mode) const
{
    const QString p = path(absPath);
    if (!QDir().mkpath(p))
        return false;
    // A separate chmod makes the mode exact whatever the umask is, and applies it to a directory
    // that already existed. Only the last component gets it; parents made on the way keep the
    // default mode.
    return ::chmod(p.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0;
}

bool TempRoot::writeFile(const QString& absPath, const QByteArray& content) const
{
    const QString p = path(absPath);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Empty content counts as success, since 0 bytes written equals size 0.
    return f.write(content) == content.size();
}

FakeToolsOnPath::FakeToolsOnPath()
{
    const char* old = std::getenv("PATH");
    m_oldPath = old ? old : "";
    // The fakes come first and shadow host tools of the same name; a tool without a fake is still
    // found in the rest of the old PATH.
    const QByteArray p = QByteArray(KAV_FAKES_BIN_DIR) + ":" + m_oldPath;
    setenv("PATH", p.constData(), 1);
}

FakeToolsOnPath::~FakeToolsOnPath()
{
    setenv("PATH", m_oldPath.constData(), 1);
}

ShortPath::ShortPath(const QString& folder) : m_path(folder)
{
    // At the limit of 64 bytes a slash and the 19-byte socket name bring the address to 84 bytes,
    // within the 108 that Linux allows.
    QDir().mkpath(folder);
    // Room for the longest socket name a gpg agent makes ("S.gpg-agent.browser").
    if (QFile::encodeName(folder).size() <= 64)
        return;
    // "/tmp/kavgpg-XXXXXX/h" is 20 bytes, so the same socket's address comes to 40. If the private
    // folder or the link cannot be made, m_path stays the folder's own path.
    QByteArray templ("/tmp/kavgpg-XXXXXX");
    if (!mkdtemp(templ.data()))
        return;
    // Set before the link is tried, so the destructor removes the private folder even when linking
    // fails.
    m_linkDir = QFile::decodeName(templ);
    const QString link = m_linkDir + QStringLiteral("/h");
    // The target must be absolute, because a relative one would be resolved from the link's folder
    // and not from the current directory.
    if (QFile::link(QFileInfo(folder).absoluteFilePath(), link))
        m_path = link;
}

ShortPath::~ShortPath()
{
    if (m_linkDir.isEmpty())
        return;
    // This removes the link itself and leaves the folder it points to. rmdir then takes the
    // private folder only if it is empty, so nothing else can be deleted with it.
    QFile::remove(m_linkDir + QStringLiteral("/h"));
    QDir().rmdir(m_linkDir);
}

// The program becomes the script's $0 and the arguments its "$@", so spaces and quotes in them
// reach the program unchanged.
WaitedProgram::WaitedProgram(const QString& program, const QStringList& arguments) : m_shell(new QProcess)
{
    // The shell prints the program's pid, then waits for it and exits.
    m_shell->start(QStringLiteral("/bin/sh"),
                   QStringList {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" & echo $!; wait"), program} + arguments);
    if (!m_shell->waitForStarted(kStartBoundMs))
        return;
    QElapsedTimer timer;
    timer.start();
    // Waiting in slices of 100 ms lets the loop notice a shell that has ended, or the bound
    // running out, without needing output to wake it.
    while (!m_shell->canReadLine() && timer.elapsed() < kEventBoundMs && m_shell->state() == QProcess::Running)
        m_shell->waitForReadyRead(100);
    // Checked again outside the loop, since a line may have arrived just as the shell ended. Text
    // that is no number leaves the pid at 0.
    if (m_shell->canReadLine())
        m_pid = m_shell->readLine().trimmed().toLongLong();
}

// Killing the program makes the shell's wait return, and the shell then exits by itself. The test
// for a pid above 0 is essential: kill with pid 0 would signal the test's own process group.
WaitedProgram::~WaitedProgram()
{
    // While the shell runs it has not reaped the program: the pid is still its.
    if (m_pid > 0 && m_shell->state() == QProcess::Running)
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    // waitForFinished also returns false for a shell that has already ended; kill then has no
    // effect.
    if (!m_shell->waitForFinished(kEventBoundMs))
        m_shell->kill();
    // Lets QProcess collect a shell killed just above before the object is deleted.
    m_shell->waitForFinished();
    delete m_shell;
}

bool WaitedProgram::reaped()
{
    // QProcess learns of an exit only while it handles events, so the zero-length wait takes in an
    // exit that is already pending. The state is asked first because waitForFinished returns false
    // once the process is known to have ended.
    return m_shell->state() == QProcess::NotRunning || m_shell->waitForFinished(0);
}

// The m_path member has already put the fakes on PATH when this body runs, and it restores PATH
// after the destructor's body has put KAV_FAKE_DIR back.
FakeTools::FakeTools(const QString& dir) : m_dir(dir)
{
    QDir().mkpath(m_dir);
    const char* old = std::getenv("KAV_FAKE_DIR");
    m_hadOldFakeDir = old != nullptr;
    if (old)
        m_oldFakeDir = old;
    setenv("KAV_FAKE_DIR", m_dir.toLocal8Bit().constData(), 1);
}

FakeTools::~FakeTools()
{
    if (m_hadOldFakeDir)
        setenv("KAV_FAKE_DIR", m_oldFakeDir.constData(), 1);
    else
        unsetenv("KAV_FAKE_DIR");
}

// Forms the path, without extension, that answer and forget share. Tool "mount" with the prefix
// {"-o", "loop"} gives "mount@-o_loop" in the scenario directory, and without a prefix just
// "mount". Prefixes that differ only in replaced characters share one name.
QString FakeTools::base(const QString& tool, const QStringList& argsPrefix) const
{
    if (argsPrefix.isEmpty())
        return m_dir + QLatin1Char('/') + tool;
    QByteArray key = argsPrefix.join(QLatin1Char(' ')).toUtf8();
    // Works on UTF-8 bytes, so a two-byte letter becomes two underscores and the key is plain
    // ASCII.
    for (char& c : key) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '.' || c == '-';
        if (!keep)
            c = '_';
    }
    return m_dir + QLatin1Char('/') + tool + QLatin1Char('@') + QString::fromLatin1(key);
}

void FakeTools::answer(const QString& tool, const QByteArray& out, int rc, const QStringList& argsPrefix,
                       const QByteArray& err, double sleepSeconds) const
{
    // The .err and .sleep files are written only when asked for, so those of an earlier answer
    // must go first or they would still apply.
    forget(tool, argsPrefix);
    const QString b = base(tool, argsPrefix);
    auto write = [](const QString& path, const QByteArray& data) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(data);
    };
    write(b + QStringLiteral(".out"), out);
    write(b + QStringLiteral(".rc"), QByteArray::number(rc) + "\n");
    if (!err.isEmpty())
        write(b + QStringLiteral(".err"), err);
    if (sleepSeconds > 0)
        write(b + QStringLiteral(".sleep"), QByteArray::number(sleepSeconds) + "\n");
}

void FakeTools::forget(const QString& tool, const QStringList& argsPrefix) const
{
    const QString b = base(tool, argsPrefix);
    // The list must cover each extension answer writes, or a leftover would outlive its scenario.
    for (const char* ext : {".out", ".err", ".rc", ".sleep"})
        QFile::remove(b + QLatin1String(ext));
}

QList<QStringList> FakeTools::calls(const QString& tool) const
{
    QList<QStringList> result;
    const QByteArray text = readFile(m_dir + QLatin1Char('/') + tool + QStringLiteral(".calls"));
    QList<QByteArray> lines = text.split('\n');
    // Only the piece after the final newline is dropped, because an empty line elsewhere is a call
    // without arguments. "a\tb\n\n" therefore gives two calls, {a, b} and {}; a missing file gives
    // none.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // An empty line is handled apart because splitting an empty string yields one empty argument,
    // not an empty list.
    for (const QByteArray& line : lines)
        result << (line.isEmpty() ? QStringList() : QString::fromUtf8(line).split(QLatin1Char('\t')));
    return result;
}

void FakeTools::clearCalls(const QString& tool) const
{
    QFile::remove(m_dir + QLatin1Char('/') + tool + QStringLiteral(".calls"));
}

QByteArray FakeTools::mounts() const
{
    return readFile(m_dir + QStringLiteral("/mounts"));
}

// The current logger and key are saved in the initializer list, before the body replaces them. The
// new logger becomes global only once it is initialized and has its file, so nothing logs through
// a half-prepared one.
LogCapture::LogCapture(const QString& file)
    : m_file(file),
      m_logger(new CLogger(QStringLiteral("Global"), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_LINE)),
      m_oldLogger(CGlobal::gp_logger),
      m_oldKey(CGlobal::g_gLogFilepath)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    m_logger->initialize();
    m_logger->setDebugMode(true);
    m_logger->registerLogFile(file, QStringLiteral("Test Log"));
    CGlobal::gp_logger = m_logger;
    CGlobal::g_gLogFilepath = file;
}

LogCapture::~LogCapture()
{
    // The globals are put back before the delete, so that they never point at a destroyed logger.
    CGlobal::gp_logger = m_oldLogger;
    CGlobal::g_gLogFilepath = m_oldKey;
    delete m_logger;
}

QString LogCapture::text() const
{
    return QString::fromUtf8(readLog(m_file));
}

int LogCapture::count(const QString& message) const
{
    // The separator ties the match to the start of a message, so pass its beginning and not a
    // middle part. A longer message that starts with the same text is counted too.
    return text().count(QStringLiteral(" :: ") + message);
}

void LogCapture::clear() const
{
    // Empties the file in place instead of removing it, so the registered path goes on existing.
    QFile::resize(m_file, 0);
}

// A file that is missing or cannot be opened reads as empty. calls relies on this for a tool never
// run, and endServices for a process that has gone.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QByteArray joinCutLines(const QByteArray& log)
{
    // A record's first line: its type, time and (where logged) source
    // location, then the message's first piece.
    static const QRegularExpression head(QStringLiteral(
        R"(^(?:\[INFO\]|\[WARN\]|\[ERROR\]|\[DEBUG\]|UNKNOWN) :: [A-Z][a-z]{2}-\d\d-\d{4} \d\d:\d\d:\d\d:\d{3} [ap]m(?: :: \[[^\]]*\])? :: )"));
    // Must equal the width at which the logger cuts. It is compared with lengths in QString
    // characters, not UTF-8 bytes.
    const int width = 100; // the logger's cut of a message
    QByteArray out;
    out.reserve(log.size());
    bool inRecord = false;
    bool cut = false; // the line before ended a full piece of a message
    const QList<QByteArray> lines = log.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const QString text = QString::fromUtf8(line);
        const QRegularExpressionMatch m = head.match(text);
        // A 230-character message arrives as lines of 100, 100 and 30: the first two are full
        // pieces, so the line after each is joined on, and the third ends the message. After a
        // message of exactly 100, an empty line or a new record head prevents the join.
        const bool continues = cut && inRecord && !line.isEmpty() && !m.hasMatch();
        // The newline goes before a line and not after it, so input without cut lines comes out
        // byte for byte, with or without a final newline.
        if (i > 0 && !continues)
            out += '\n';
        out += line;
        // Stays -1, which never equals the width, for empty lines and for lines outside a record,
        // so a long line there is not taken for a cut one.
        int piece = -1;
        if (m.hasMatch()) {
            inRecord = true;
            // Only the text after the head counts, since the cut applies to the message and not to
            // the whole line.
            piece = text.size() - m.capturedLength();
        } else if (line.isEmpty()) {
            inRecord = false;
        } else if (inRecord) {
            piece = text.size();
        }
        cut = piece == width;
    }
    return out;
}

QByteArray readLog(const QString& path)
{
    return joinCutLines(readFile(path));
}

// Give dir without a trailing slash: the cut removes its length plus one separator, so "/t/a/b/c"
// under "/t/a" becomes "b/c". The System filter brings in broken links and sockets, and sorting
// makes up for the unspecified order of iteration.
QStringList treeOf(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(dir.size() + 1);
    out.sort();
    return out;
}

bool writeExecutable(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(body) != body.size())
        return false;
    // Closing flushes the buffer, so the content is complete before the file becomes executable.
    f.close();
    return ::chmod(path.toLocal8Bit().constData(), 0755) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last pause. No Qt events are handled here; a condition on a QProcess must
// drive it itself.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

bool awaitEvent(const std::function<bool()>& condition, const std::string& what, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    if (waitFor(condition, timeoutMs))
        return true;
    // This failure does not stop the test, so a caller that cannot go on without the event has to
    // check the result.
    ADD_FAILURE() << "waited " << timer.elapsed() << " ms in vain for " << what;
    return false;
}

bool awaitEnd(QProcess& process, const std::string& what, int timeoutMs)
{
    // The state comes first because waitForFinished returns false for a process that has already
    // ended, which would be reported as a timeout.
    if (process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs))
        return true;
    ADD_FAILURE() << "waited " << timeoutMs << " ms in vain for " << what << "; killed";
    process.kill();
    process.waitForFinished(kEventBoundMs);
    return false;
}

namespace service {

namespace {

bool copyExecutable(const QString& from, const QString& to, QFileDevice::Permissions perms)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier copy must go first.
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, perms);
}

} // namespace

bool layFakeService(const TempRoot& root)
{
    return copyExecutable(QStringLiteral(KAV_FAKE_SERVICE), root.path(QStringLiteral("/opt/kav/bin/kav")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool laySources(const TempRoot& root)
{
    const QFileDevice::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    for (const char* name : {"kavd", "kav.service"}) {
        if (!copyExecutable(QStringLiteral(KAV_BINARY_DIR "/service/") + QLatin1String(name),
                            root.path(QStringLiteral("/opt/kav/scripts/")) + QLatin1String(name), perms))
            return false;
    }
    return true;
}

void endServices(const TempRoot& root, const QString& fakeDir)
{
    // Gathers candidates from the pid file and from the first TAB field of each recorded service
    // call. Empty or missing files only add texts that fail the number check below.
    QList<QByteArray> pids = readFile(root.path(QStringLiteral("/var/run/kavd.pid"))).trimmed().split('\n');
    for (const QByteArray& line : readFile(fakeDir + QStringLiteral("/service.calls")).split('\n'))
        pids << line.split('\t').value(0);
    const QByteArray program = QFile::encodeName(root.path(QStringLiteral("/opt/kav/bin/kav")));
    for (const QByteArray& text : pids) {
        bool ok = false;
        // Pids up to 1 are skipped because kill gives 0 and negative values a group meaning, and 1
        // is init. A pid listed twice does no harm: once its process has gone, the command line no
        // longer matches.
        const pid_t pid = static_cast<pid_t>(text.toInt(&ok));
        if (!ok || pid <= 1)
            continue;
        // Only a process of this root: the pid may have been reused since.
        const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(pid);
        if (readFile(cmdline).split('\0').value(0) != program)
            continue;
        ::kill(pid, SIGKILL);
        // Started detached, it is no child of ours: wait until it has gone
        // (an ended process not reaped yet shows an empty command line).
        awaitEvent([&] { return readFile(cmdline).isEmpty(); },
                   "the service " + std::to_string(pid) + " to end after SIGKILL");
    }
}

} // namespace service

bool reapChild(pid_t pid, int* status, int timeoutMs)
{
    int dummy = 0;
    // Callers may pass a null status; waitpid then writes to the local one.
    int* st = status ? status : &dummy;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t r = ::waitpid(pid, st, WNOHANG);
        if (r == pid)
            return true;
        // An error other than an interruption, such as ECHILD for a pid that is no child or is
        // already reaped, ends the wait at once without a kill.
        if (r < 0 && errno != EINTR)
            return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s gives
        // 1000 - 800 = 200 ms.
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed > timeoutMs)
            break;
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is for the exit and leaves no zombie. It is
    // repeated when a signal interrupts it.
    while (::waitpid(pid, st, 0) < 0 && errno == EINTR) {
    }
    return false;
}

} // namespace kavtest

bool kavtest::mirrorCryptoLibrary(const TempRoot& root)
{
    bool any = false;
    const QStringList filters {QStringLiteral("libcrypto.so"), QStringLiteral("libcrypto.so.*")};
    for (const QString& dir : CGlobal::cryptoLibraryDirectories()) {
        const QString hostDir = QDir::cleanPath(dir);
        const QStringList names = QDir(hostDir).entryList(filters, QDir::Files);
        // A folder the host lacks lists as empty too, so both cases are passed over.
        if (names.isEmpty())
            continue;
        if (!root.mkdir(hostDir))
            return false;
        for (const QString& name : names) {
            const QString link = root.path(hostDir) + QLatin1Char('/') + name;
            // A link already there is accepted, so a repeated call, or two candidates that clean
            // to the same path, does not fail.
            if (!QFileInfo::exists(link) && !QFile::link(hostDir + QLatin1Char('/') + name, link))
                return false;
            any = true;
        }
    }
    return any;
}

bool kavtest::layDataFiles(const TempRoot& root)
{
    const QString from = QStringLiteral(KAV_BINARY_DIR "/schemas/");
    if (!root.mkdir(QStringLiteral("/opt/kav/bin")) || !root.mkdir(QStringLiteral("/opt/kav/schemas")))
        return false;
    for (const QString& f : QDir(from).entryList(QDir::Files)) {
        const QString to = root.path(QStringLiteral("/opt/kav/schemas/")) + f;
        // Removed first so that a second call refreshes the copy, as QFile::copy does not
        // overwrite.
        QFile::remove(to);
        if (!QFile::copy(from + f, to))
            return false;
    }
    return true;
}

namespace kavtest {

namespace {

QJsonObject jsonFile(const QString& name)
{
    // A missing or malformed file gives an empty object, not an error.
    return QJsonDocument::fromJson(readFile(QStringLiteral(KAV_BINARY_DIR "/schemas/") + name)).object();
}

// The least own and Settings records that pass the agent's checks.
QJsonObject leastRecord(const QString& name)
{
    // A name without a least record starts from an empty object, so what the test gave passes
    // through unchanged.
    const char* text = "{}";
    if (name == QLatin1String("norvkav"))
        text = R"({"PollingIntervalInMinutes": 60, "StagingDirectory": "/var/tmp/kav/stagingdirectory",
                   "Mode": "OnDemand", "OperationRequestor": "OS Administrator"})";
    else if (name == QLatin1String("settings"))
        text = R"({"UriBaseline": "None", "AdditionalBaseline": "None", "RequestStatus": "Idle",
                   "OperationMode": "Online", "RebootAllowed": false,
                   "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "Rebooting this server"}})";
    return QJsonDocument::fromJson(text).object();
}

// Laying {"RebootOptions": {"DelaySeconds": 5}} over the least Settings changes the delay and
// keeps Action and RebootMessage. Arrays and nulls replace the old value whole, and a member can
// be replaced but not removed.
QJsonObject mergedOver(QJsonObject base, const QJsonObject& top)
{
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (it.value().isObject() && base.value(it.key()).isObject())
            base.insert(it.key(), mergedOver(base.value(it.key()).toObject(), it.value().toObject()));
        else
            base.insert(it.key(), it.value());
    }
    return base;
}

QJsonObject initialObject(const QString& name)
{
    if (name == QLatin1String("norvkav")) {
        QJsonObject own = jsonFile(QStringLiteral("KAV.json"));
        own.insert(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/kav/stagingdirectory"));
        own.insert(QStringLiteral("ServiceVersion"), QStringLiteral("2.4.0.0"));
        return own;
    }
    if (name == QLatin1String("settings"))
        return jsonFile(QStringLiteral("KAVSettings_Ryn10.json"));
    if (name == QLatin1String("tasksettings"))
        return jsonFile(QStringLiteral("KAVTasksettings.json"));
    return QJsonObject();
}

} // namespace

QByteArray initialRecord(const QString& name)
{
    return QJsonDocument(initialObject(name)).toJson(QJsonDocument::Compact);
}

QByteArray agentSection(const QByteArray& partial)
{
    const QJsonObject given = QJsonDocument::fromJson(partial).object();
    QJsonObject section;
    // Any named record makes the agent registered. Only the names given get a record: "settings"
    // alone adds no "norvkav". Empty or invalid JSON gives registered false and no records.
    section.insert(QStringLiteral("registered"), !given.isEmpty());
    QJsonObject records;
    for (auto it = given.begin(); it != given.end(); ++it)
        records.insert(it.key(), mergedOver(leastRecord(it.key()), it.value().toObject()));
    section.insert(QStringLiteral("records"), records);
    return QJsonDocument(section).toJson(QJsonDocument::Compact);
}

QByteArray controllerState(const QByteArray& partial)
{
    return "{\"redfish\": {\"agent\": " + agentSection(partial) + "}}";
}

} // namespace kavtest

namespace kavtest {

QByteArray firmwarePackage(int exitStatus, const QByteArray& logLine)
{
    // The environment variables are expanded when the package runs, so both must be set then, and
    // the log's folder must exist because the redirection creates only the file. logLine stands in
    // single quotes in the script and must contain none.
    return "#!/bin/sh\n"
           "{ printf '%s\\t%s' \"$(pwd -P)\" \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
           "printf '\\n'; } >> \"$KAV_FAKE_DIR/vmexe.calls\"\n"
           "printf '%s\\n' '"
        + logLine + "' >> \"$KAV_SYSROOT/var/dorq/Component.log\"\nexit " + QByteArray::number(exitStatus) + "\n";
}

// Needs at least one entry, since the folder zip runs in is made only while entries are written.
// The archive path should be absolute, as zip resolves it from that folder.
bool zipArchive(const QString& archive, const QMap<QString, QByteArray>& entries, const QString& scratchDir)
{
    static int made = 0;
    // The counter gives each call its own folder (zip1, zip2), so files of an earlier archive
    // cannot slip into this one.
    const QString dir = scratchDir + QStringLiteral("/zip") + QString::number(++made);
    QStringList names;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QString p = dir + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
        f.write(it.value());
        names << it.key();
    }
    QDir().mkpath(QFileInfo(archive).absolutePath());
    QProcess z;
    z.setWorkingDirectory(dir);
    // Names are relative to the working directory, so the archive holds no trace of the scratch
    // path. They follow the map's key order, and -X leaves out extra file attributes.
    z.start(QStringLiteral("zip"), QStringList() << QStringLiteral("-qX") << archive << names);
    const bool finished = z.waitForFinished(30000);
    EXPECT_TRUE(finished);
    EXPECT_EQ(z.exitCode(), 0) << z.readAllStandardError().toStdString();
    return finished && z.exitCode() == 0;
}

QByteArray zipBytes(const QMap<QString, QByteArray>& entries, const QString& scratchDir)
{
    static int made = 0;
    // Numbered by a counter of its own, because zip would add to an existing archive instead of
    // starting anew.
    const QString archive = scratchDir + QStringLiteral("/archive") + QString::number(++made) + QStringLiteral(".zip");
    zipArchive(archive, entries, scratchDir);
    return readFile(archive);
}

} // namespace kavtest
