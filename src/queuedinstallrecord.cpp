// CQueuedInstallRecord.
#include "queuedinstallrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "constants.h"
#include "global.h"
#include "install.h"
#include "keloqueuedupdateexecutor.h"
#include "logger.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

// Far above any record of one item (its outcome's log is at most 2048
// characters); a larger file is none of ours.
const qint64 kMaxRecordBytes = 1 << 20;
// An installer's output read back by a later run: esxcli's console.
const qint64 kMaxOutputBytes = 8 << 20;
// A final outcome the walk keeps, and the result words it writes.
const char* const kKeptStates[] = {"Complete", "Exception", "Canceled"};
const char* const kWrittenWords[] = {
    KavConst::UpdateSuccessOnly,       KavConst::UpdateRebootRequired,   KavConst::UpToDate,
    KavConst::UpdateFailed,            KavConst::UpdateCancelled,        KavConst::UpdateDependencyFailure,
    KavConst::UpdateInternalError,     KavConst::UpdateInvalidFile,      KavConst::UpdateRepositoryUnavailable,
    KavConst::UpdateNotApplicable,     KavConst::UpdateBadParameter,     KavConst::UpdateInvalidOS,
};

QString str(const QJsonObject& o, const char* name)
{
    return o.value(QLatin1String(name)).toString();
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A member's value as the record holds it, for the log.
QString shown(const QJsonValue& value)
{
    if (value.isUndefined())
        return QStringLiteral("(none)");
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

bool oneOf(const QString& word, const char* const* words, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (word == QLatin1String(words[i]))
            return true;
    return false;
}

// The bytes of a private regular file of ours at path, at most limit of
// them: never through a link, never blocking on a FIFO or a device. "" when
// read, else why not.
QString readBounded(const QString& path, qint64 limit, QByteArray& bytes, bool privateFile)
{
    bytes.clear();
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? QStringLiteral("it is a symbolic link") : systemError(errno);
    struct stat st;
    QString problem;
    if (::fstat(fd, &st) != 0)
        problem = systemError(errno);
    else if (S_ISDIR(st.st_mode))
        problem = QStringLiteral("it is a folder");
    else if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("it is not a regular file");
    else if (privateFile && st.st_uid != ::geteuid())
        problem = QStringLiteral("it is owned by another user");
    else if (privateFile && (st.st_mode & (S_IWGRP | S_IWOTH)))
        problem = QStringLiteral("it is writable by group or others");
    else if (st.st_size > limit)
        problem = QStringLiteral("it holds %1 bytes, more than the %2 it may").arg(st.st_size).arg(limit);
    while (problem.isEmpty()) {
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = systemError(errno);
        else if (n == 0)
            break;
        else if (bytes.size() + n > limit)
            problem = QStringLiteral("it holds more than the %1 bytes it may").arg(limit);
        else
            bytes.append(chunk, static_cast<int>(n));
    }
    ::close(fd);
    if (!problem.isEmpty())
        bytes.clear();
    return problem;
}

// Why the record's members are not what this agent writes ("" when they are).
QString membersProblem(const QJsonObject& o)
{
    static const char* const texts[] = {"uri", "command", "fileName", "component", "output", "console", "note"};
    static const char* const flags[] = {"launched", "firmware", "ended", "consoleRead"};
    for (const char* name : texts)
        if (!o.value(QLatin1String(name)).isString())
            return QStringLiteral("its member \"%1\" is missing or not text").arg(QLatin1String(name));
    for (const char* name : flags)
        if (!o.value(QLatin1String(name)).isBool())
            return QStringLiteral("its member \"%1\" is missing or not true or false").arg(QLatin1String(name));
    if (!o.value(QLatin1String("exitStatus")).isDouble())
        return QStringLiteral("its member \"exitStatus\" is missing or not a number");
    if (str(o, "uri").isEmpty())
        return QStringLiteral("it names no queue item");
    const QJsonValue value = o.value(QLatin1String("outcome"));
    if (value.isUndefined())
        return QString();
    if (!value.isObject())
        return QStringLiteral("its outcome is not a record");
    // Written to the controller as it stands: only what the walk writes.
    const QJsonObject outcome = value.toObject();
    for (auto it = outcome.begin(); it != outcome.end(); ++it)
        if (it.key() != QLatin1String("State") && it.key() != QLatin1String("ResultLog")
            && it.key() != QLatin1String("Result"))
            return QStringLiteral("its outcome holds the member \"%1\", which the agent does not write").arg(it.key());
    const QJsonValue state = outcome.value(QLatin1String("State"));
    if (!state.isString() || !oneOf(state.toString(), kKeptStates, sizeof kKeptStates / sizeof *kKeptStates))
        return QStringLiteral("its outcome has the State %1, which the agent does not write").arg(shown(state));
    const QJsonValue log = outcome.value(QLatin1String("ResultLog"));
    if (!log.isUndefined() && (!log.isString() || log.toString().size() > 2048))
        return QStringLiteral("its outcome's ResultLog is not a text of at most 2048 characters");
    const QJsonValue result = outcome.value(QLatin1String("Result"));
    const QJsonObject word = result.toObject();
    const QJsonValue id = word.value(QLatin1String("MessageId"));
    if (!result.isObject() || word.size() != 1 || !id.isString()
        || !oneOf(id.toString(), kWrittenWords, sizeof kWrittenWords / sizeof *kWrittenWords))
        return QStringLiteral("its outcome has the Result %1, which the agent does not write").arg(shown(result));
    if (state.toString() == QLatin1String("Complete") && !CKELOQueuedUpdateExecutor::isSuccessWord(id.toString()))
        return QStringLiteral("its outcome is Complete with %1, which the agent does not write").arg(id.toString());
    return QString();
}

// Why output may not be read as the installer's output: it must lie inside
// the staging directory, with no link on the way ("" when it may be read).
QString outputPlaceProblem(const QString& output, const QString& stagingDirectory)
{
    QString reason;
    if (!CStagingDirectory::check(stagingDirectory, &reason))
        return QStringLiteral("the staging directory %1 is refused: %2").arg(stagingDirectory, reason);
    QString root = CSysRoot::path(stagingDirectory);
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (QDir::cleanPath(output) != output || !output.startsWith(root + QLatin1Char('/')))
        return QStringLiteral("it is not inside the staging directory %1").arg(stagingDirectory);
    // The staging directory itself is checked; below it, each folder is a
    // real one.
    const QStringList parts = output.mid(root.size() + 1).split(QLatin1Char('/'));
    QString walked = root;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        walked += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (::lstat(QFile::encodeName(walked).constData(), &st) != 0)
            return QStringLiteral("%1: %2").arg(walked, systemError(errno));
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("%1 on its way is not a folder").arg(walked);
    }
    return QString();
}

} // namespace

bool CQueuedInstallRecord::Entry::matches(const QString& itemUri, const QString& itemCommand,
                                          const QString& itemFileName) const
{
    return !uri.isEmpty() && uri == itemUri && command.compare(itemCommand, Qt::CaseInsensitive) == 0
        && fileName == itemFileName;
}

QString CQueuedInstallRecord::path()
{
    return QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir)))
        .filePath(QLatin1String(KavConst::QueuedItemRecordFile));
}

CQueuedInstallRecord::Found CQueuedInstallRecord::load(Entry& entry, QString* cause)
{
    entry = Entry();
    const auto unreadable = [cause](const QString& why) {
        if (cause)
            *cause = why;
        return Unreadable;
    };
    const QString file = path();
    struct stat st;
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0)
        return errno == ENOENT ? Absent : unreadable(systemError(errno));
    // A link is not followed, a FIFO or a device never opened.
    if (S_ISLNK(st.st_mode))
        return unreadable(QStringLiteral("it is a symbolic link"));
    if (S_ISDIR(st.st_mode))
        return unreadable(QStringLiteral("it is a folder"));
    if (!S_ISREG(st.st_mode))
        return unreadable(QStringLiteral("it is not a regular file"));
    QByteArray bytes;
    const QString problem = readBounded(file, kMaxRecordBytes, bytes, true);
    if (!problem.isEmpty())
        return unreadable(problem);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return unreadable(QStringLiteral("it is not JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return unreadable(QStringLiteral("it is not a JSON object"));
    const QJsonObject o = document.object();
    const QString members = membersProblem(o);
    if (!members.isEmpty())
        return unreadable(members);
    entry.uri = str(o, "uri");
    entry.command = str(o, "command");
    entry.fileName = str(o, "fileName");
    entry.component = str(o, "component");
    entry.launched = o.value(QStringLiteral("launched")).toBool();
    entry.firmware = o.value(QStringLiteral("firmware")).toBool();
    entry.output = str(o, "output");
    entry.ended = o.value(QStringLiteral("ended")).toBool();
    entry.exitStatus = o.value(QStringLiteral("exitStatus")).toInt(-1);
    entry.consoleRead = o.value(QStringLiteral("consoleRead")).toBool();
    entry.console = str(o, "console");
    entry.note = str(o, "note");
    const QJsonValue outcome = o.value(QStringLiteral("outcome"));
    if (outcome.isObject()) {
        entry.outcome =
            CHIntent::toHIntentFromJson(QString::fromUtf8(QJsonDocument(outcome.toObject()).toJson(QJsonDocument::Compact)));
        if (!entry.outcome) {
            entry = Entry();
            return unreadable(QStringLiteral("its outcome cannot be taken as a record"));
        }
    }
    return Read;
}

bool CQueuedInstallRecord::read(Entry& entry)
{
    return load(entry) == Read;
}

bool CQueuedInstallRecord::write(const Entry& entry, QString* reason)
{
    QJsonObject o;
    o.insert(QStringLiteral("uri"), entry.uri);
    o.insert(QStringLiteral("command"), entry.command);
    o.insert(QStringLiteral("fileName"), entry.fileName);
    o.insert(QStringLiteral("component"), entry.component);
    o.insert(QStringLiteral("launched"), entry.launched);
    o.insert(QStringLiteral("firmware"), entry.firmware);
    o.insert(QStringLiteral("output"), entry.output);
    o.insert(QStringLiteral("ended"), entry.ended);
    o.insert(QStringLiteral("exitStatus"), entry.exitStatus);
    o.insert(QStringLiteral("consoleRead"), entry.consoleRead);
    o.insert(QStringLiteral("console"), entry.console);
    o.insert(QStringLiteral("note"), entry.note);
    if (entry.outcome)
        o.insert(QStringLiteral("outcome"),
                 QJsonDocument::fromJson(entry.outcome->toJsonFromHIntent().toUtf8()).object());
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // A record a later run would refuse to read is not written.
    if (bytes.size() > kMaxRecordBytes) {
        if (reason)
            *reason = QStringLiteral("the record would hold %1 bytes, more than the %2 it may")
                          .arg(bytes.size())
                          .arg(kMaxRecordBytes);
        return false;
    }
    const QString file = path();
    if (!CGlobal::makePrivateDir(QFileInfo(file).path())) {
        if (reason)
            *reason = QStringLiteral("the working directory cannot be used");
        return false;
    }
    return CGlobal::writePrivateFile(bytes, file, reason);
}

void CQueuedInstallRecord::drop()
{
    const QString file = path();
    const QFileInfo fi(file);
    if ((fi.exists() || fi.isSymLink()) && !QFile::remove(file))
        KAV_LOG_ERROR(QStringLiteral("The record %1 could not be removed").arg(file));
}

void CQueuedInstallRecord::dropFor(const QString& uri, const QString& command, const QString& fileName)
{
    Entry entry;
    if (read(entry) && entry.matches(uri, command, fileName))
        drop();
}

bool CQueuedInstallRecord::workOut(Entry& entry, const QString& stagingDirectory)
{
    if (!entry.launched || entry.outcome)
        return false;
    // Still at work: its outcome is not known yet.
    if (CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram) > 0)
        return false;
    QString why;
    int result = CKELOQueuedUpdateExecutor::ItemFailed;
    QString log;
    QString message;
    if (entry.firmware) {
        // A package reports by its exit status, which only the run that
        // waited for it sees.
        if (entry.ended)
            result = CInstall::firmwareOutcome(entry.exitStatus, log, message);
        else
            why = QStringLiteral("a firmware package reports its outcome only to the run that waits for it");
    } else {
        QString console = entry.console;
        bool read = entry.ended && entry.consoleRead;
        if (!read && !entry.output.isEmpty()) {
            QString problem = outputPlaceProblem(entry.output, stagingDirectory);
            QByteArray bytes;
            if (problem.isEmpty())
                problem = readBounded(entry.output, kMaxOutputBytes, bytes, false);
            if (problem.isEmpty()) {
                console = QString::fromLocal8Bit(bytes);
                read = true;
            } else {
                why = QStringLiteral("its output %1 cannot be read: %2").arg(entry.output, problem);
                KAV_LOG_ERROR(QStringLiteral("The output %1 of the installation for the queue item %2 is not read: %3")
                                  .arg(entry.output, entry.uri, problem));
            }
        }
        if (!read && why.isEmpty())
            why = QStringLiteral("its output %1 cannot be read").arg(entry.output);
        else if (read && !CInstall::bundleOutcome(entry.component, console, result, log, message))
            why = QStringLiteral("its output reports no outcome");
    }
    const QString name = entry.component.isEmpty() ? entry.fileName : entry.component;
    if (why.isEmpty()) {
        entry.outcome = CKELOQueuedUpdateExecutor::installOutcome(name, result, log, message);
        entry.note = QStringLiteral("The installation of the component %1 was cut short by the end of an earlier run "
                                    "of KAV; the installer has ended and reported %2")
                         .arg(name, message);
        if (CInstall::generateComponentLogFile(name, log))
            KAV_LOG_WARN(QStringLiteral("Writing component log failed for component %1").arg(name));
    } else {
        entry.note = unreadableInstallNote(name, why);
        entry.outcome = CKELOQueuedUpdateExecutor::unreadableOutcome(entry.note);
    }
    // What the installer reported is in the outcome now.
    entry.console.clear();
    return true;
}

QString CQueuedInstallRecord::unreadableInstallNote(const QString& component, const QString& why)
{
    return QStringLiteral("The installation of the component %1 was cut short by the end of an earlier run of KAV and "
                          "its outcome cannot be read: %2")
        .arg(component, why);
}

bool CQueuedInstallRecord::settleEnded(const QString& stagingDirectory)
{
    Entry entry;
    QString cause;
    const Found found = load(entry, &cause);
    if (found == Unreadable)
        KAV_LOG_ERROR(QStringLiteral("The record %1 of the queue item the agent works on cannot be read: %2")
                          .arg(path(), cause));
    if (found != Read || !workOut(entry, stagingDirectory))
        return false;
    QString reason;
    if (!write(entry, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("The outcome of the cut-short installation for the queue item %1 could not be "
                                     "kept in %2: %3")
                          .arg(entry.uri, path(), reason));
        return false;
    }
    KAV_LOG_INFO(QStringLiteral("The outcome of the cut-short installation for the queue item %1 is kept in %2")
                     .arg(entry.uri, path()));
    return true;
}
