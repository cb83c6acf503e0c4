// CDakGranularUpdate: progress of an update-manager run, published from the
// newest execution-details file.
#include "dakgranularupdate.h"

#include <QDir>
#include <QFileInfo>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const int kPollMs = 10000;

QString childText(const HSharedPtr& parent, const QStringList& path, const QString& member, bool& present)
{
    present = false;
    if (!parent)
        return QString();
    const HSharedPtr node = parent->getTreePathHIntent(path);
    if (!node)
        return QString();
    bool ok = false;
    const QString text = node->gs(member, ok);
    present = ok;
    return ok ? text : QString();
}

} // namespace

CDakGranularUpdate::CDakGranularUpdate(const QStringList& excluded, CRISInterface& view)
    : QThread(nullptr)
    , excludedFileNames(excluded)
    , recordsView(view)
{
}

CDakGranularUpdate::~CDakGranularUpdate() = default;

QString CDakGranularUpdate::executionDetailsDir()
{
    return CSysRoot::path(QLatin1String(KavConst::DakLogDir));
}

QStringList CDakGranularUpdate::executionDetailsNames()
{
    return QDir(executionDetailsDir())
        .entryList(QStringList {QLatin1String(KavConst::DakExecutionDetailsPattern)},
                   QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

void CDakGranularUpdate::StopFileWatcher()
{
    stopRequested.store(true);
    KAV_LOG_INFO(QStringLiteral("Stopped File Watcher"));
}

QDateTime CDakGranularUpdate::watchedModified() const
{
    if (watchedFilePath.isEmpty())
        return QDateTime();
    const QFileInfo info(watchedFilePath);
    return info.exists() ? info.lastModified() : QDateTime();
}

void CDakGranularUpdate::run()
{
    QDateTime lastSeen = QDateTime::currentDateTime();
    while (!stopRequested.load()) {
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kPollMs)));
        if (watchedFilePath.isEmpty()) {
            const QString candidate = getDAKExecutionDetailsPath();
            if (!excludedFileNames.contains(QFileInfo(candidate).fileName(), Qt::CaseSensitive))
                watchedFilePath = candidate;
            continue;
        }
        const QDateTime modified = watchedModified();
        if (modified.isValid() && modified > lastSeen) {
            lastSeen = modified;
            StatusUpdate();
        }
    }
    const QDateTime modified = watchedModified();
    if (modified.isValid() && modified > lastSeen)
        StatusUpdate();
    runEnded.store(true, std::memory_order_release);
}

bool CDakGranularUpdate::wait(unsigned long ms)
{
    const bool ended = QThread::wait(ms);
    if (ended)
        (void)runEnded.load(std::memory_order_acquire);
    return ended;
}

QString CDakGranularUpdate::getDAKExecutionDetailsPath()
{
    const QFileInfoList entries =
        QDir(executionDetailsDir())
            .entryInfoList(QStringList {QLatin1String(KavConst::DakExecutionDetailsPattern)},
                           QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                           QDir::Time | QDir::Name);
    if (entries.isEmpty())
        return QString();
    const QString path = entries.first().absoluteFilePath();
    if (QFileInfo::exists(path))
        KAV_LOG_INFO(QStringLiteral("DAK_Execution_Details xml %1 exists.\n").arg(path));
    return path;
}

void CDakGranularUpdate::StatusUpdate()
{
    HSharedPtr details = CHIntent::toHIntentFromNormalXMLFile(watchedFilePath);
    if (!details) {
        KAV_LOG_INFO(QStringLiteral("Error in reading the file %1\n").arg(watchedFilePath));
        return;
    }
    if (!setNodeStatus(details))
        setBaselineStatus(details);
    details->clearHIntent();
}

bool CDakGranularUpdate::setNodeStatus(const HSharedPtr& details)
{
    const QStringList nodePath {QStringLiteral("noderesults"), QStringLiteral("node")};
    bool hasCode = false;
    QString code = childText(details, nodePath, QStringLiteral("status_code"), hasCode);
    if (!hasCode)
        return false;
    bool hasArgs = false;
    const QString args = childText(details, nodePath, QStringLiteral("status_args"), hasArgs);
    if (code == lastNodeStatusCode && (!hasArgs || args == lastNodeStatusArgs))
        return false;
    lastNodeStatusCode = code;
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK Granular status update Node Status Code is  %1\n").arg(code), 7);
    if (!hasArgs) {
        recordsView.SetAdditionalMessageID(code, QString(), true);
        return true;
    }
    if (code.contains(QLatin1String("DeploymentCompleted"))) {
        if (args == lastNodeStatusArgs)
            return true;
        QStringList parts = code.split(QLatin1Char('.'), Qt::KeepEmptyParts);
        parts.last() = QStringLiteral("ComponentDeploymentInProgress");
        code = parts.join(QLatin1Char('.'));
        lastNodeStatusCode = code;
    }
    lastNodeStatusArgs = args;
    recordsView.SetAdditionalMessageID(code, args, true);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK Granular status update Node Args are is  %1\n").arg(args), 7);
    return true;
}

bool CDakGranularUpdate::setBaselineStatus(const HSharedPtr& details)
{
    bool hasCode = false;
    const QString code = childText(details, {QStringLiteral("baselineresults"), QStringLiteral("baseline")},
                                   QStringLiteral("status_code"), hasCode);
    if (!hasCode || code == lastBaselineStatusCode)
        return false;
    lastBaselineStatusCode = code;
    recordsView.SetAdditionalMessageID(code, QString(), true);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK Granular status update Baseline Status Code is  %1\n").arg(code), 7);
    return true;
}
