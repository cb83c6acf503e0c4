// CClearStagingDirectoryCommandExecutor: the gate and the clear.
#include "clearstagingdirectorycommandexecutor.h"

#include <QFileInfo>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "queuedinstallrecord.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kStagingMember = QStringLiteral("StagingDirectory");

} // namespace

CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(bool autoMode, bool silent,
                                                                             CRISInterface& recordsView,
                                                                             bool allowWhenStaged, bool allowAlways)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_ownRecordsView(recordsView)
    , m_allowWhenStaged(allowWhenStaged)
    , m_allowAlways(allowAlways)
{
    // Everything this executor does goes through its own copy.
    mp_risInterface = &m_ownRecordsView;
}

CClearStagingDirectoryCommandExecutor::~CClearStagingDirectoryCommandExecutor() = default;

QString CClearStagingDirectoryCommandExecutor::movedStagingDirectory(const QString& recorded)
{
    if (recorded.compare(CStagingDirectory::legacyPath(), Qt::CaseInsensitive) != 0)
        return QString();
    return CStagingDirectory::defaultPath();
}

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString state = m_ownRecordsView.getString(kSettings, QStringLiteral("RequestStatus"));
    bool allowed = true;
    if (isOneOf(state, {"Staging", "Installing", "InstalledPendingReboot"}))
        allowed = m_allowAlways;
    else if (isOneOf(state, {"Staged"}))
        allowed = m_allowWhenStaged || m_allowAlways;
    if (!allowed)
        printUserMessage(
            QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared in this state").arg(state),
            true, true, MSG_INFO, 0);
    return allowed;
}

RetCode CClearStagingDirectoryCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;

    QString dir = m_ownRecordsView.getString(kOwn, kStagingMember);
    KAV_LOG_INFO(QStringLiteral("Clearing staging directory %1").arg(dir));
    // An install that an ended agent process launched may still work from
    // the staging directory: its files stay until it has ended.
    qint64 running = CGlobal::runningLaunchedProcess(CGlobal::UpdateManagerProgram);
    if (running <= 0)
        running = CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram);
    if (running > 0) {
        printUserMessage(QStringLiteral("Staging directory %1 is not cleared: an installation that KAV started is "
                                        "still running from it (process %2)")
                             .arg(dir)
                             .arg(running),
                         true, true, MSG_ERROR, 0);
        return RC_Failure;
    }
    // A queued install cut short by the end of its run has its output in
    // the staging directory: its outcome is kept before the output goes.
    CQueuedInstallRecord::settleEnded(dir);
    const QString moved = movedStagingDirectory(dir);
    if (!moved.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Updating branded staging directory to debranded one"));
        dir = moved;
        KAV_LOG_INFO(QStringLiteral("The new staging directory is: %1").arg(dir));
        if (m_ownRecordsView.setString(kOwn, kStagingMember, dir) != RC_NoError)
            KAV_LOG_INFO(QStringLiteral("Failed to update the new staging directory in RIS"));
    }

    const QString mapped = CSysRoot::path(dir);
    const QFileInfo info(mapped);
    if (!info.exists() && !info.isSymLink()) {
        printUserMessage(QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(dir), true, true,
                         MSG_ERROR, 0);
        return RC_NoError;
    }
    // Any controller user can write the recorded path: only a staging
    // directory of the agent's own is emptied.
    QString reason;
    if (!CStagingDirectory::clear(dir, &reason)) {
        if (!reason.isEmpty())
            printUserMessage(QStringLiteral("Refusing to clear the staging directory %1: %2").arg(dir, reason), true,
                             true, MSG_ERROR, 0);
        else
            printUserMessage(QStringLiteral("Failed to clear staging directory"), true, true, MSG_ERROR, 0);
        return RC_Failure;
    }
    printUserMessage(QStringLiteral("Cleared Staging directory"), true, true, MSG_INFO, 0);
    return RC_NoError;
}
