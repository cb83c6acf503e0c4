// CQueuedInstallRecord.
#include "queuedinstallrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "constants.h"
#include "global.h"
#include "install.h"
#include "keloqueuedupdateexecutor.h"
#include "logger.h"
#include "sysroot.h"

namespace {

// Far above any record of one item; a larger file is none of ours.
const qint64 kMaxRecordBytes = 1 << 20;

QString str(const QJsonObject& o, const char* name)
{
    return o.value(QLatin1String(name)).toString();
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

bool CQueuedInstallRecord::read(Entry& entry)
{
    entry = Entry();
    const QString file = path();
    if (!QFileInfo::exists(file) || !CGlobal::isOwnPrivateFile(file))
        return false;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxRecordBytes)
        return false;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    entry.uri = str(o, "uri");
    if (entry.uri.isEmpty())
        return false;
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
    if (outcome.isObject())
        entry.outcome =
            CHIntent::toHIntentFromJson(QString::fromUtf8(QJsonDocument(outcome.toObject()).toJson(QJsonDocument::Compact)));
    return true;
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
    const QString file = path();
    if (!CGlobal::makePrivateDir(QFileInfo(file).path())) {
        if (reason)
            *reason = QStringLiteral("the working directory cannot be used");
        return false;
    }
    return CGlobal::writePrivateFile(QJsonDocument(o).toJson(QJsonDocument::Compact), file, reason);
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

bool CQueuedInstallRecord::workOut(Entry& entry)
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
        if (!read && !entry.output.isEmpty())
            read = CGlobal::readFromFile(console, entry.output);
        if (!read)
            why = QStringLiteral("its output %1 cannot be read").arg(entry.output);
        else if (!CInstall::bundleOutcome(entry.component, console, result, log, message))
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
        entry.note = QStringLiteral("The installation of the component %1 was cut short by the end of an earlier run "
                                    "of KAV and its outcome cannot be read: %2")
                         .arg(name, why);
        entry.outcome = CKELOQueuedUpdateExecutor::unreadableOutcome(entry.note);
    }
    // What the installer reported is in the outcome now.
    entry.console.clear();
    return true;
}

bool CQueuedInstallRecord::settleEnded()
{
    Entry entry;
    if (!read(entry) || !workOut(entry))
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
