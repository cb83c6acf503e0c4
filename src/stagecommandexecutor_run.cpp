// CStageCommandExecutor::execute: the stage command from the gate to the
// inventory, and its closing steps.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

#include "clearstagingdirectorycommandexecutor.h"
#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "logger.h"
#include "norvdakadapter.h"
#include "norvtoolssysteminventoryns.h"
#include "risinterface.h"
#include "securityutility.h"
#include "stagecommandexecutor.h"
#include "stagingdirectory.h"
#include "sysroot.h"

using namespace KavConst;

namespace {

// The two record namespaces used below: kOwn holds the state of the request, such as
// StagingDirectory and IsSelfUpdate, and kSettings holds its options, such as UriBaseline and
// DirectDeploy.
const QString kOwn = QLatin1String(NORVTOOLS_NS);
const QString kSettings = QLatin1String(NORVTOOLS_SETTINGS_NS);
const QString kFailed = QStringLiteral("StageFailed");
// Five minutes. With this much of the budget left or less, runUpdateManagerStage reports a timeout
// and does not start the update manager.
const int kStageMinimumMs = 300000;
// The mountISO result that mountImage reports as busy virtual media instead of as a general
// mounting failure.
const int kBusy = 28;

QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// Scheme and ending are both required, in upper or lower case. The ending is tested on the whole
// URI, so one with a query string after ".iso" is refused.
bool isWebImage(const QString& uri)
{
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        && uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// The URI as every message shows it: credentials of http(s) masked the
// shared way, and those of any other scheme too.
QString maskedUri(const QString& uri)
{
    QString masked = uri;
    CGlobal::maskUsernameAndPassword(masked);
    // The match is greedy up to the last @ before the first slash, so a password that itself
    // contains an @ is covered whole. Group 1 keeps the scheme in the masked text. Being static,
    // the expression is compiled once.
    static const QRegularExpression credentials(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/]*@"));
    masked.replace(credentials, QStringLiteral("\\1") + QLatin1String(REPLACINGSTRING));
    return masked;
}

// Whole minutes, rounded down: 7559000 ms gives 125. The 120 is fixed text and is not computed
// from StagingBudgetMs, so the two have to be kept in step by hand.
QString timeOutText()
{
    return QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 minutes")
        .arg(CGlobal::stagingElapsedMs() / 60000);
}

} // namespace

// Defined in this file, where CISOMounter and CNORVDAKAdapter are complete types; the owning
// pointers mounter and dak need that to delete what they hold.
CStageCommandExecutor::Run::Run() = default;
CStageCommandExecutor::Run::~Run() = default;

// Each normal exit goes through finish(), which sends the logs and hands the result back. A null
// Run tells it that no stage was started, so there are no stage logs to collect.
RetCode CStageCommandExecutor::execute()
{
    // With queued updates on, the staging directory is only emptied. The result is RC_Failure even
    // when the clearing works, because nothing gets staged.
    if (m_queuedUpdateMode) {
        if (!m_clearStaging || m_clearStaging->execute() != RC_NoError)
            printUserMessage(QStringLiteral("Failed to clear staging directory"), true, true, MSG_ERROR, 0);
        printUserMessage(QStringLiteral("Kelo queued updates mode is enabled, staging operation is not required"),
                         true, true, MSG_INFO, 0);
        return finish(nullptr, RC_Failure);
    }
    if (!isCommandAllowed()) {
        if (!CGlobal::checkForRunningNORVDAKInstance())
            return finish(nullptr, RC_NotAllowed);
        // The specific code is returned only if its message ID could be recorded; otherwise the
        // caller gets the general RC_Failure.
        const RetCode written = setAdditionalMessageID({RC_DakRunningInstanceFound});
        return finish(nullptr, written == RC_NoError ? RC_DakRunningInstanceFound : RC_Failure);
    }
    Run run;
    // The stage's copies are flushed once, as a tree, before "Staged" is
    // written (one flush per file cost more than the copies themselves).
    struct FlushOnce
    {
        // Remembers the previous value instead of assuming true, and the destructor puts it back
        // on an exception too. The object lives until execute() returns, so the flag is still off
        // while finish() gathers the logs.
        bool before = CGlobal::g_flushEachCopy;
        FlushOnce() { CGlobal::g_flushEachCopy = false; }
        ~FlushOnce() { CGlobal::g_flushEachCopy = before; }
    } flushOnce;
    // runStage() completes before finish() is entered, because its result is an argument. If it
    // throws, finish() is not called and no logs are gathered or sent.
    return finish(&run, runStage(run));
}

// Works in a fixed order: old results are cleared, the request and the directory are judged,
// "Staging" is written, the directory is emptied, and the image is mounted, staged from and
// closed. Refusals before the "Staging" write leave the staged files of an earlier run alone.
RetCode CStageCommandExecutor::runStage(Run& run)
{
    // This only informs the user; the pending schedule is not changed here.
    if (!m_isAutoMode && mp_risInterface->isScheduleRequest())
        printUserMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and "
                                        "OnDemand stage will start"),
                         true, true, MSG_INFO, 0);
    KAV_LOG_INFO(QStringLiteral("Clearing existing system inventory and deploy results in KAV namespace\n"));
    mp_risInterface->clearNorvToolsSystemInventoryNS();
    KAV_LOG_INFO(QStringLiteral("Clearing previous Additional Message ID's from KAV Settings \n"));
    mp_risInterface->clearAdditionalMessageIDNS(false);
    resetRebootOptions();

    // The extra namespace validation applies to this one requestor, whose name is compared without
    // regard to case. Requests from others go straight on.
    const QString requestor = mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"));
    if (requestor.compare(QLatin1String("NorvCyndra"), Qt::CaseInsensitive) == 0
        && mp_risInterface->validateQXNameSpace() != 0)
        return updateRequestStatus(kFailed,
                                   QStringLiteral("KAV could not understand request received from NORV Cyndra. "
                                                  "Staging failed"),
                                   RC_UnknownDataInNORVServerSettings, false, RC_NoAdditionalMessage, QStringList(),
                                   QString());

    // A recorded staging directory that is no place to stage in fails the
    // stage before anything in it is emptied or written.
    // The old installation's folder is replaced by the clear step: the
    // folder judged is the one the stage will use.
    const QString recordedText = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    // An empty result means that the recorded folder needs no replacing. The value is used again
    // further down, where the new folder is written to the records.
    const QString moved = CClearStagingDirectoryCommandExecutor::movedStagingDirectory(recordedText);
    const QString recorded = moved.isEmpty() ? recordedText : moved;
    QString reason;
    const QFileInfo recordedInfo(CSysRoot::path(recorded));
    // An existing folder must be the agent's already: the stage empties it.
    const bool fit = (recordedInfo.exists() || recordedInfo.isSymLink()) ? CStagingDirectory::isOwn(recorded, &reason)
                                                                         : CStagingDirectory::pathIsFit(recorded, &reason);
    if (!fit) {
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not used: %2").arg(recorded, reason));
        // The recorded path goes along as the message argument, so the user can see which
        // directory was refused.
        return updateRequestStatus(kFailed, QStringLiteral("Staging directory validation failed; Staging Failed"),
                                   RC_StagingDirectoryValidationFailed, false,
                                   RC_StagingDirectoryValidationFailedDetail, QStringList{recorded}, QString());
    }

    const QString debugLogDir = CGlobal::g_tmpDir.canonicalPath() + QStringLiteral("/dak");
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("DAK debugLogDir is %1").arg(debugLogDir), 7);
    // Leftover debug logs are removed before the new run. Failing to remove them, or the NORVDAK
    // directory below, is logged and does not stop the stage.
    if (QFileInfo::exists(debugLogDir)) {
        KAV_LOG_INFO(QStringLiteral("Removing DAK debugLogDir before the update"));
        if (CGlobal::removeFolder(debugLogDir))
            KAV_LOG_INFO(QStringLiteral("Successfully removed DAK debug log dir folder"));
        else
            KAV_LOG_WARN(QStringLiteral("Failed to remove DAK debug log dir folder"));
    }
    if (!CGlobal::removeNorvdakDir(m_isAutoMode))
        KAV_LOG_INFO(QStringLiteral("Failed to remove NORVDAK directory."));

    CGlobal::g_timer.start();
    const RetCode staging =
        setStatusAndMessageID(QStringLiteral("Staging"), RC_Success, QList<RetCode>{RC_Success}, false, QStringList(),
                              QList<QStringList>(), QString());
    // The request was changed by someone else while this one was being prepared. The code is
    // returned without writing StageFailed, which would overwrite the newer request's state.
    if (staging == RC_StateChangedInServerSettings) {
        printUserMessage(QStringLiteral("Operation request was changed unexpectedly while processing previous "
                                        "request. stage failed"),
                         true, true, MSG_ERROR, 0);
        return staging;
    }
    if (staging != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to update OS Settings name space"));
        return staging;
    }

    // Emptied only once the request is ours to stage: a refused Staging
    // write leaves an earlier stage's files in place.
    // The clear step records a moved folder through its own copy of the
    // records: the stage (and whatever reads the records after it) goes on
    // with the folder it recorded.
    const bool cleared = m_clearStaging && m_clearStaging->execute() == RC_NoError;
    // A missing clear executor counts as a failed clear. The directory is written to the records
    // only when it moved and the clear succeeded.
    if (!cleared
        || (!moved.isEmpty()
            && mp_risInterface->setString(kOwn, QStringLiteral("StagingDirectory"), moved) != RC_NoError))
        return updateRequestStatus(kFailed, QStringLiteral("Could not clear the staging directory. Staging failed"),
                                   RC_ClearStagingFailed, false, RC_NoAdditionalMessage, QStringList(), QString());

    // From the Staging state on, a record read that throws leaves a failed
    // stage behind, never a stage that looks as if it still ran, and never
    // an image left inserted.
    try {
        printUserMessage(QStringLiteral("Staging in progress..."), true, true, MSG_INFO, 0);
        // A failed mount returns without closeImage(): by then mountImage() has released its
        // mounter or has not created one, and it has already written the failed status.
        const RetCode mounted = mountImage(run);
        if (mounted != RC_NoError)
            return mounted;
        RetCode result = stageUpdateManager(run);
        if (result == RC_NoError)
            result = stageComponents(run);
        // Reached after success and failure alike, so an image mounted by this run is also
        // dismounted when staging from it failed.
        closeImage(run, result);
        return result;
    } catch (const std::exception&) {
        // Only an image this run may have mounted is ejected; in offline mode the image was there
        // before the stage. A failed dismount is logged, so that the status write below still
        // takes place.
        if (run.mounter && !m_offlineEnvironment) {
            KAV_LOG_INFO(QStringLiteral("Dismounting ISO\n"));
            if (run.mounter->disMount(QStringLiteral("DVD")) != RC_NoError)
                KAV_LOG_INFO(QStringLiteral("Dismounting ISO failed\n"));
        }
        run.mounter.reset();
        run.dak.reset();
        setStatusAndMessageID(kFailed, RC_Failure, QList<RetCode>(), false, QStringList(), QList<QStringList>(),
                              QString());
        // Passes on the same exception after the clean-up, so the caller of execute() still sees
        // the original error.
        throw;
    }
}

// Looks for the child record first and resets only when it is there. Its absence is logged and is
// no error for the stage.
void CStageCommandExecutor::resetRebootOptions()
{
    const QString member = QStringLiteral("RebootOptions");
    const HSharedPtr options = mp_risInterface->getHIntent(kSettings, member);
    // Settings without the child (or not readable): nothing to reset.
    if (!options) {
        KAV_LOG_INFO(QStringLiteral("RebootOptions are not available; left as they are"));
        return;
    }
    mp_risInterface->resetRebootOptions();
}

// Fills run.imageUrl, run.maskedUrl and run.mountPoint. The masked form goes into messages and
// logs, while the mounter gets the real URI with its credentials.
RetCode CStageCommandExecutor::mountImage(Run& run)
{
    run.imageUrl = mp_risInterface->getString(kSettings, QStringLiteral("UriBaseline"));
    run.maskedUrl = maskedUri(run.imageUrl);
    // Checked before a mounter is created, and in offline mode as well, so the record has to hold
    // a web image URI even when nothing will be mounted.
    if (!isWebImage(run.imageUrl))
        return updateRequestStatus(kFailed, QStringLiteral("Invalid baselineuri provided. Staging failed"),
                                   RC_InvalidBaselineUri, false, RC_InvalidBaselineUriDetail,
                                   QStringList{run.maskedUrl}, QString());

    run.mounter.reset(new CISOMounter(*mp_risAdapter));
    const int retries = mp_risInterface->getInteger(kSettings, QStringLiteral("StageRetryCount"));
    const int delaySeconds = mp_risInterface->getInteger(kSettings, QStringLiteral("StageRetryDelay"));
    // The count from the settings is the number of retries after the first try: 2 gives three
    // attempts, while 0 or a negative value gives one.
    const int attempts = qMax(0, retries) + 1;
    int result = RC_Failure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Offline, the first pass through the loop sets the fixed mount point and leaves with
        // success, so the mounter is never asked to mount.
        if (m_offlineEnvironment) {
            KAV_LOG_INFO(QStringLiteral("Staging operation being performed in Offline Mode. Mounting of ISO will be "
                                        "skipped"));
            run.mountPoint = CSysRoot::path(QStringLiteral("/mnt/boot"));
            result = RC_NoError;
            break;
        }
        printUserMessage(QStringLiteral("Mounting Baseline URI %1...").arg(run.maskedUrl), true, true, MSG_INFO, 0);
        KAV_LOG_AT(CLogger::INFO,
                   QStringLiteral("Baseline URI [%1] mount attempt %2 retry count %3\n")
                       .arg(CGlobal::extractZRXPathFromURI(run.maskedUrl))
                       .arg(attempt)
                       .arg(attempts - attempt),
                   7);
        result = run.mounter->mountISO(run.imageUrl, run.mountPoint, QStringLiteral("DVD"));
        if (result == kBusy)
            printUserMessage(QStringLiteral("Kelo Virtual Media is busy"), true, true, MSG_ERROR, 0);
        // Leaves before the wait when the last attempt has failed, so the pause falls only between
        // two attempts. Three failed attempts wait twice.
        if (result == RC_NoError || attempt == attempts)
            break;
        setGranularMessage(RC_VirtualMediaMountRetry, QString(), true);
        printUserMessage(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 "
                                        "retries.")
                             .arg(delaySeconds)
                             .arg(attempt)
                             .arg(retries),
                         true, true, MSG_INFO, 0);
        // A negative delay counts as no delay, and 30 seconds become 30000 ms before scaledMs()
        // adjusts them.
        CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(qMax(0LL, static_cast<long long>(delaySeconds) * 1000))));
    }
    setGranularMessage(RC_VirtualMediaMountSuccesfull, QString(), true);

    if (result != RC_NoError) {
        // The mounter ejected what it inserted; there is nothing to dismount.
        run.mounter.reset();
        // Only the result of the last attempt decides the code: a busy drive on an earlier try
        // followed by another error is reported as a mounting failure.
        return updateRequestStatus(kFailed, QStringLiteral("ISO Mounting failed; Staging Failed"),
                                   result == kBusy ? RC_VirtualMediaBusy : RC_VirtualMediaMountingFailed, false,
                                   RC_NoAdditionalMessage, QStringList(), QString());
    }
    if (m_offlineEnvironment)
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("ISO already mounted in Offline Mode."), 7);
    else
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("Mounting ISO successful; mounted at %1\n").arg(run.mountPoint), 7);
    return RC_NoError;
}

// Offline there is nothing to dismount, and a failed stage has its logs gathered here instead.
// Online the image is ejected whatever the result, and a failure to eject does not change that
// result.
void CStageCommandExecutor::closeImage(Run& run, RetCode result)
{
    const bool success = result == RC_NoError || result == RC_Success;
    if (m_offlineEnvironment) {
        if (!success) {
            if (mp_risInterface->gatherOfflineLogs(run.stagingPath, QStringLiteral("Stage")) == RC_NoError)
                printUserMessage(QStringLiteral("Successful collection of gatherlogs during offline mode"), true,
                                 true, MSG_INFO, 0);
            else
                printUserMessage(QStringLiteral("Collection of gatherlogs during offline mode failed"), true, true,
                                 MSG_ERROR, 0);
        }
    } else if (run.mounter) {
        KAV_LOG_INFO(QStringLiteral("Dismounting ISO\n"));
        if (run.mounter->disMount(QStringLiteral("DVD")) != RC_NoError)
            KAV_LOG_INFO(QStringLiteral("Dismounting ISO failed\n"));
    }
    // Released here and not left to the destructor of Run, which lives on until finish() has
    // gathered the logs.
    run.dak.reset();
    run.mounter.reset();
}

// Returns the result it was given; neither gathering nor sending the logs can alter it.
RetCode CStageCommandExecutor::finish(Run* run, RetCode result)
{
    if (run) {
        // Read from the records and not from run, whose stagingDir is still empty if the stage
        // ended before stageUpdateManager() set it.
        const QString staging = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
        if (mp_risInterface->getBool(kSettings, QStringLiteral("SaveLogs"))) {
            QString archive;
            // stageReached says whether runUpdateManagerStage() got as far as a stage result.
            // Before that point run->debranded is not relied on, and true is passed in its place.
            CNORVDAKAdapter::gatherLogs(QStringLiteral("Stage"), run->stageReached, true, CSysRoot::path(staging),
                                        archive, false, run->stageReached ? run->debranded : true);
        }
    }
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    return result;
}

// --- the update manager's own files ---

RetCode CStageCommandExecutor::updateManagerCopyFailed()
{
    // Tells a copy that ran out of time from one that failed for another reason, judged by the
    // clock and not by the copy's result. Exactly the budget still counts as an ordinary copy
    // error.
    if (CGlobal::stagingElapsedMs() <= StagingBudgetMs)
        return updateRequestStatus(kFailed, QStringLiteral("DAK could not be copied to staging directory; Staging Failed"),
                                   RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
    KAV_LOG_ERROR(timeOutText());
    return updateRequestStatus(kFailed,
                               QStringLiteral("DAK could not be copied to staging directory in the alloted time for "
                                              "Staging; Staging Failed"),
                               RC_StagingTimeOutOccurred, false, RC_NoAdditionalMessage, QStringList(), QString());
}

// Sets up what the later steps read from run: the packages folder, both forms of the staging path,
// the source folder and the adapter. stageComponents() and storeInventory() use run.dak without a
// null test, so they depend on this method having succeeded.
RetCode CStageCommandExecutor::stageUpdateManager(Run& run)
{
    const QString packages = joinPath(run.mountPoint, QStringLiteral("packages"));
    // Images come in two layouts. The folder "packages" wins if it exists; otherwise
    // "norv/swpackages" is assumed without a test, and the checks further down reject the image if
    // that is wrong too.
    run.packagesDir = QFileInfo(packages).isDir() ? packages : joinPath(run.mountPoint, QStringLiteral("norv/swpackages"));
    // stagingDir is the path as recorded, for messages and for the calls that create the folder;
    // stagingPath is the same folder mapped for file access.
    run.stagingDir = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    run.stagingPath = CSysRoot::path(run.stagingDir);
    const QString dakFolder = joinPath(run.packagesDir, QLatin1String(DakProgramsDir));
    run.debranded = CNORVDAKAdapter::isDAKDebranded(run.packagesDir);

    const QString bundleDb = joinPath(run.packagesDir, QStringLiteral("db"));
    // Self discovery is tried only for a branded image that was mounted online and carries a
    // database. Trouble in this block is logged and not fatal: the stage then goes on with the
    // full download.
    if (QFileInfo::exists(bundleDb) && !run.debranded && !m_offlineEnvironment) {
        // The database goes into the staging directory: it is made (private)
        // and checked first.
        QString reason;
        const QString stagedDb = joinPath(run.stagingPath, QStringLiteral("db"));
        if (!CStagingDirectory::create(run.stagingDir, &reason))
            KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not used: %2").arg(run.stagingDir, reason));
        else if (!CGlobal::copyFolder(bundleDb, stagedDb, QStringList{QStringLiteral("BaselineDB.pdb")}, false, true,
                                      false, QStringList(), StagingBudgetMs))
            KAV_LOG_ERROR(QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."));
        const QString stagedFile = joinPath(stagedDb, QStringLiteral("BaselineDB.pdb"));
        // An empty reason stands for a directory that was created. The file itself is then tested,
        // since a failed copy above is only logged.
        if (reason.isEmpty() && QFileInfo(stagedFile).isFile()) {
            // Zero from this call means success, hence the negation.
            if (!getSelfDiscoveryComponentList(run.selfDiscoveryList, stagedFile, run.packagesDir)) {
                run.selfDiscovery = true;
            } else {
                // A list that was only partly read must not remain: stageComponents() would use it
                // to choose the downloads, and removeSelfDiscoveryFiles() to delete files.
                run.selfDiscoveryList.clear();
                KAV_LOG_INFO(QStringLiteral("Unable to read self discovery components from BaselineDB.pdb, all "
                                            "components will be downloaded."));
            }
        }
    }
    // Says where the packages are when the update manager runs. With self discovery, a debranded
    // image or offline mode they are still on the image; otherwise downloadComponents() has put
    // them into the staging directory by then.
    run.sourceDir = (run.selfDiscovery || run.debranded || m_offlineEnvironment) ? run.packagesDir : run.stagingPath;
    run.dak.reset(new CNORVDAKAdapter(run.stagingPath, run.sourceDir, *mp_risInterface, *mp_risAdapter,
                                      m_offlineEnvironment, run.debranded));
    KAV_LOG_INFO(QStringLiteral("norvdakPath=%1").arg(run.packagesDir));

    // The adapter has to exist for this test, which is why it is created before the image is known
    // to be usable.
    if (run.dak->isZRXValid(run.packagesDir) != 0)
        return updateRequestStatus(kFailed, QStringLiteral("Mounted ISO is not an ZRX image\nStaging Failed"),
                                   RC_BaselineUriIsNotAnZRX, false, RC_BaselineUriIsNotAnZRXDetail,
                                   QStringList{run.maskedUrl}, QString());
    const QString program = QLatin1String(run.debranded ? NORVDAKBINARY_DEBRANDED : NORVDAKBINARY);
    if (!QFileInfo(joinPath(dakFolder, program)).isFile())
        return updateRequestStatus(kFailed, QStringLiteral("Mounted ZRX does not contain DAK; Staging Failed"),
                                   RC_NORVDAKExecutionError, false, RC_NoAdditionalMessage, QStringList(), QString());
    QString reason;
    // Unlike the attempt for the database above, a failure here ends the stage, because the copies
    // below need the directory.
    if (!CStagingDirectory::create(run.stagingDir, &reason)) {
        KAV_LOG_ERROR(QStringLiteral("The staging directory %1 is not used: %2").arg(run.stagingDir, reason));
        return updateRequestStatus(kFailed, QStringLiteral("Staging directory creation failed; stage failed"),
                                   RC_StagingDirectoryCreationFailed, false, RC_StagingDirectoryCreationFailedDetail,
                                   QStringList{run.stagingDir}, QString());
    }

    const QStringList dakFiles = dakFileNames(run.debranded);
    const QStringList restFiles = restToolFileNames(run.debranded);
    const QString registry = joinPath(joinPath(run.packagesDir, QLatin1String(DakAssetsDir)),
                                      QLatin1String(DakMessageCatalogue));
    // A failure is only logged, because copyRequiredFiles() tries the copy again when it finds no
    // catalogue in place.
    if (QFileInfo::exists(registry)
        && !CGlobal::copyFile(registry, joinPath(run.stagingPath, QLatin1String(DakMessageCatalogue)), false))
        KAV_LOG_INFO(QStringLiteral("Failed to copy DAKRegistryEN.json to staging directory"));
    const QStringList remaining = remainingFileNames();

    quint64 needed = 0;
    // The files of both copy steps are counted together, so a shortage is found before the first
    // one is copied and not after the version check. needed is filled only when the answer is
    // false.
    if (!checkFreeSpaceNorvdak(run.packagesDir, dakFiles + remaining, run.stagingPath, needed))
        return updateRequestStatus(kFailed,
                                   QStringLiteral("Insufficient available disk space to copy DAK files; Staging Failed"),
                                   RC_InsufficientDiskSpace, false, RC_InsufficientDiskSpaceDetail,
                                   QStringList{run.stagingDir, QString::number(needed)}, QString());
    if (copyRequiredFiles(run.packagesDir, run.stagingPath, run.debranded, dakFiles, restFiles) != RC_NoError)
        return updateManagerCopyFailed();

    // The version query launches the program, and checks the staged files
    // right before that launch.
    const RetCode version = run.dak->checkNORVDAKVersion();
    if (version == RC_DAKSecurityVerficationFailed) {
        // The failed status is written first and the directory emptied afterwards, so the request
        // already reads as failed while its files disappear.
        const RetCode written =
            updateRequestStatus(kFailed, QStringLiteral("Signature verification of DAK files failed; Staging Failed"),
                                RC_DAKSecurityVerficationFailed, false, RC_NoAdditionalMessage, QStringList(), QString());
        // Files that failed their check never stay, whatever the write did.
        clearAfterSignatureFailure("DAK");
        return written;
    }

    // Only RC_NoError goes on. The two version codes get their own texts, and other results are
    // reported as a program that could not be run; in each case the code itself is passed on with
    // the status.
    switch (static_cast<int>(version)) {
    case RC_NoError:
        break;
    case RC_NORVDAKVersionMismatch:
        return updateRequestStatus(kFailed,
                                   QStringLiteral("Version of DAK in the baseline ISO is lower than 7.4; Staging Failed"),
                                   version, false, RC_NoAdditionalMessage, QStringList(), QString());
    case RC_DAKVersionMismatchInHighSecurityMode:
        return updateRequestStatus(kFailed,
                                   QStringLiteral("Version of DAK in the baseline ISO is lower than 8.1.0; in higher "
                                                  "security modes, the minimum required version of DAK is 8.1.0; "
                                                  "Staging Failed"),
                                   version, false, RC_NoAdditionalMessage, QStringList(), QString());
    default:
        return updateRequestStatus(kFailed,
                                   QStringLiteral("Unable to execute DAK to verify DAK version; Staging Failed"),
                                   version, false, RC_NoAdditionalMessage, QStringList(), QString());
    }
    // Left until the version has been accepted, so a program that is too old costs only the first
    // part of the copy.
    if (copyRemainingFiles(run.packagesDir, run.stagingPath, run.debranded, remaining) != RC_NoError)
        return updateManagerCopyFailed();
    return RC_NoError;
}

void CStageCommandExecutor::clearAfterSignatureFailure(const char* what)
{
    // Returns nothing: the stage has already failed, so an unsuccessful clear is just logged. A
    // missing clear executor takes the same branch as a failed one.
    if (m_clearStaging && m_clearStaging->execute() == RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Successfully cleared staging directory after %1 signature verify failure\n")
                         .arg(QLatin1String(what)));
    else
        KAV_LOG_INFO(QStringLiteral("Could not clear the staging directory after stage failure\n"));
}

// --- the components ---

void CStageCommandExecutor::removeSelfDiscoveryFiles(const Run& run)
{
    // An empty list means that self discovery was not used or found nothing, and then the staged
    // files stay as they are.
    if (run.selfDiscoveryList.isEmpty())
        return;
    const QStringList xml = QDir(run.stagingPath).entryList(QStringList{QStringLiteral("bp*.xml")}, QDir::Files,
                                                            QDir::Name);
    // Only the first match in name order is deleted: with bp001.xml and bp002.xml present,
    // bp001.xml goes.
    if (!xml.isEmpty() && !CGlobal::deleteFile(joinPath(run.stagingPath, xml.first())))
        KAV_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(QStringLiteral("bp*.xml")));
    const QString db = joinPath(run.stagingPath, QStringLiteral("db"));
    if (QFileInfo::exists(db) && !CGlobal::removeFolder(db))
        KAV_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(db));
    for (const QString& name : run.selfDiscoveryList) {
        // Names from the bundle's database: plain names only.
        if (!CGlobal::isBareFileName(name)) {
            KAV_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(name));
            continue;
        }
        if (!CGlobal::deleteFile(joinPath(run.stagingPath, name)))
            KAV_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(name));
        // The stem ends at the first dot, so "a.1.rpm" leads to the folder "a_conf". value(0)
        // gives an empty string when no part is left, and the test below then keeps a folder named
        // just "_conf" from being removed.
        const QString stem = name.split(QLatin1Char('.'), Qt::SkipEmptyParts).value(0);
        const QString conf = joinPath(run.stagingPath, stem + QStringLiteral("_conf"));
        if (!stem.isEmpty() && QFileInfo::exists(conf) && !CGlobal::removeFolder(conf))
            KAV_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(conf));
    }
}

// Common ending for components that fail their check. The directory is emptied whether or not the
// status could be written, and a failed write takes precedence in the returned code.
RetCode CStageCommandExecutor::componentSignatureFailed(bool writeFirst)
{
    RetCode written = RC_NoError;
    if (writeFirst)
        written = setStatusAndMessageID(kFailed, RC_CompSecurityVerficationFailed, QList<RetCode>(), false,
                                        QStringList(), QList<QStringList>(), QString());
    if (written == RC_NoError)
        printUserMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), true, true,
                         MSG_INFO, 0);
    clearAfterSignatureFailure("component");
    return written == RC_NoError ? RC_CompSecurityVerficationFailed : written;
}

// Brings the packages over where needed, lets the update manager choose among them, puts the
// chosen ones in place and records the outcome. From the point where components are known, each
// exit passes through storeInventory().
RetCode CStageCommandExecutor::stageComponents(Run& run)
{
    bool directDeploy = mp_risInterface->getBool(kSettings, QStringLiteral("DirectDeploy"));
    HIntentList components;
    // Direct deploy always copies. Otherwise only a branded online stage does, and not when self
    // discovery succeeded with an empty list, since there is nothing to fetch in advance then.
    const bool copyStep = ((!m_offlineEnvironment && !run.debranded) || directDeploy)
        && (!run.selfDiscovery || !run.selfDiscoveryList.isEmpty() || directDeploy);
    if (copyStep) {
        bool noComponents = false;
        const RetCode copied = downloadComponents(run.packagesDir, run.stagingPath, components, run.selfDiscoveryList,
                                                  directDeploy, run.debranded, noComponents);
        bool checkFailed = false;
        // Checked while the downloaded files are still in place, since the next call deletes the
        // self discovery ones. A missing security object counts as a failed check.
        if (copied == RC_Success && !noComponents && !run.debranded && !m_offlineEnvironment)
            checkFailed = !m_security || m_security->verifyComponents(run.stagingPath) != 0;
        removeSelfDiscoveryFiles(run);
        // The clean-up above has already run, so the self discovery files are gone on this exit as
        // well. The download's own result is returned unchanged.
        if (copied != RC_Success || noComponents)
            return copied;
        if (checkFailed)
            return componentSignatureFailed(true);
    }

    printUserMessage(QStringLiteral("Analyzing applicable components..."), true, true, MSG_INFO, 0);
    QString version;
    // The condition is evaluated first and fills version, so the value passed on is the one just
    // read. An unreadable version does not stop the stage and is recorded as "Unknown".
    mp_risInterface->setString(kSettings, QStringLiteral("UriBaselineVersion"),
                               run.dak->readZRXVersion(version) == 0 ? version : QStringLiteral("Unknown"));
    if (QFileInfo::exists(joinPath(run.stagingPath, QStringLiteral("db/BaselineDB.pdb")))) {
        QString folder;
        // The second call needs the folder that the first one fills in, so it is skipped when that
        // fails. The files are the side files SQLite keeps next to a database; failing to remove
        // them is only logged.
        if (!run.dak->getNorvdakDirPath(m_isAutoMode, folder) || !run.dak->removeDbCacheFiles(folder))
            KAV_LOG_INFO(QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"));
    }

    bool selfUpdate = false;
    QString agentPackage;
    // Fills components, selfUpdate and agentPackage, which decide the rest of this method. On
    // failure the status is already written, and no inventory is stored.
    const RetCode staged = runUpdateManagerStage(run, components, directDeploy, selfUpdate, agentPackage);
    if (staged != RC_NoError)
        return staged;

    RetCode result;
    // Nothing to install is a success: the request goes straight to "Activated" and skips
    // "Staged". The list can also become empty when a direct deploy drops its only package, the
    // agent's own.
    if (components.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Components are not applicable/up to date; moving the deploy status to activated\n"));
        printUserMessage(QStringLiteral("No applicable components found"), true, true, MSG_INFO, 0);
        result = updateRequestStatus(QStringLiteral("Activated"),
                                     QStringLiteral("Moving the firmware Install state to activated as the server is "
                                                    "up-to-date"),
                                     RC_Success, true, RC_NoAdditionalMessage, QStringList(), QString());
        return storeInventory(run, result);
    }
    bool stageNow = true;
    if (!directDeploy) {
        KAV_LOG_INFO(QStringLiteral("stagingDirectory=%1 isoMapDrive=%2").arg(run.stagingPath, run.sourceDir));
        // After a full download the staging directory holds too much, and the packages that do not
        // apply are deleted. In the other cases they are still in sourceDir, and the ones that
        // apply are copied over.
        if (!run.selfDiscovery && !run.debranded) {
            // Not fatal: what could not be deleted just stays behind in the staging directory.
            if (removeInApplicableComponents(run.stagingPath, components) != RC_NoError)
                KAV_LOG_INFO(QStringLiteral("Failed to delete inapplicable components"));
            stageNow = false; // straight to Staged
        } else if (copyApplicableComponents(components, run.stagingPath, run.sourceDir, agentPackage) != RC_NoError) {
            result = updateRequestStatus(kFailed,
                                         QStringLiteral("Components could not be copied to staging "
                                                        "directory/swpackages; Staging Failed"),
                                         RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
            return storeInventory(run, result);
        }
    }
    // With self discovery the chosen packages arrive only in the copy just above, after the
    // earlier check, so the directory is verified again with them in it.
    if (stageNow && run.selfDiscovery && !run.debranded
        && (!m_security || m_security->verifyComponents(run.stagingPath) != 0))
        return storeInventory(run, componentSignatureFailed(true));

    // Everything staged is on disk before the request says so.
    if (!CGlobal::flushTree(run.stagingPath)) {
        KAV_LOG_ERROR(QStringLiteral("The staged files in %1 could not be flushed to disk").arg(run.stagingPath));
        result = updateRequestStatus(kFailed,
                                     QStringLiteral("Components could not be copied to staging "
                                                    "directory/swpackages; Staging Failed"),
                                     RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
        return storeInventory(run, result);
    }
    const QString text = QStringLiteral("Staged %1 components to [%2]").arg(components.size()).arg(run.stagingDir);
    KAV_LOG_AT(CLogger::INFO, text, 7);
    // Read again because the setting may have changed while the update manager was running; the
    // fresh value decides whether IsSelfUpdate is written.
    directDeploy = mp_risInterface->getBool(kSettings, QStringLiteral("DirectDeploy"));
    if (!directDeploy)
        mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), selfUpdate);
    // The package name and the pending state are recorded before "Staged", so whoever reacts to
    // that state finds them already there.
    if (selfUpdate) {
        mp_risInterface->setString(kOwn, QStringLiteral("KAVCompName"), agentPackage);
        mp_risInterface->setString(kOwn, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Pending"));
    }
    result = updateRequestStatus(QStringLiteral("Staged"), text, RC_Success, false, RC_NoAdditionalMessage,
                                 QStringList(), QString());
    return storeInventory(run, result);
}

// Takes one of three ways: too little time left, a direct deploy that does not launch the update
// manager, or a real stage run. All three end in stageResult, which is judged once at the bottom.
RetCode CStageCommandExecutor::runUpdateManagerStage(Run& run, HIntentList& components, bool directDeploy,
                                                     bool& selfUpdate, QString& agentPackage)
{
    const qint64 remaining = StagingBudgetMs - CGlobal::stagingElapsedMs();
    KAV_LOG_INFO(QStringLiteral("Remaining time = %1").arg(remaining));
    int stageResult;
    // The limit itself is too little: with 300000 ms left nothing is started, with 300001 it is.
    if (remaining <= kStageMinimumMs) {
        stageResult = RC_StagingTimeOutOccurred;
    } else if (directDeploy) {
        // Direct deploy has no stage run to report on, so it sets one of the results accepted as
        // success below. Whether the agent updates itself comes from the records here.
        stageResult = 2;
        selfUpdate = mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"));
        agentPackage = mp_risInterface->getString(kOwn, QStringLiteral("KAVCompName"));
        KAV_LOG_INFO(QStringLiteral("ISSELFUPDATE=%1 KAVCOMPNAME=%2").arg(selfUpdate ? 1 : 0).arg(agentPackage));
        bool allowed = true;
        // With no package name recorded, one is looked for in the staging directory; a recorded
        // name is only checked for being allowed. Without a self update, allowed stays true and
        // nothing is removed.
        if (selfUpdate && agentPackage.isEmpty()) {
            allowed = getSelfUpdateDetails(components, run.stagingPath, agentPackage);
            if (!allowed)
                KAV_LOG_INFO(QStringLiteral("Unable to find the higher version of kav component in the staging "
                                            "directory\n"));
        } else if (selfUpdate) {
            bool isAgentPackage = false;
            allowed = isSelfUpdateAllowed(run.stagingPath, agentPackage, isAgentPackage);
            KAV_LOG_INFO(QStringLiteral("isSelfUpdateAllowed is : %1").arg(allowed ? 1 : 0));
        }
        if (selfUpdate && !allowed) {
            KAV_LOG_INFO(QStringLiteral("KAV component %1 will not be updated, current version is higher or same "
                                        "version.")
                             .arg(agentPackage));
            // The agent's package is taken out in four places: the flag returned to the caller,
            // the record, the file on disk and the component list. Leaving one out would let the
            // others still point to it.
            selfUpdate = false;
            mp_risInterface->setBool(kOwn, QStringLiteral("IsSelfUpdate"), false);
            // The name comes from the records: only a plain name is a file here.
            if (!CGlobal::isBareFileName(agentPackage)
                || !CGlobal::deleteFile(joinPath(run.stagingPath, agentPackage)))
                KAV_LOG_INFO(QStringLiteral("Unable to delete KAV component %1").arg(agentPackage));
            for (int i = 0; i < components.size(); ++i) {
                bool ok = false;
                // A null entry gives an empty name with ok false, so it is passed over and not
                // dereferenced.
                const QString name = components.at(i) ? components.at(i)->gs(QStringLiteral("filename"), ok) : QString();
                if (ok && name.compare(agentPackage, Qt::CaseInsensitive) == 0) {
                    components.removeAt(i);
                    // Removing an entry shifts the indexes behind it, so the loop ends here; one
                    // entry at most is removed.
                    break;
                }
            }
        }
    } else {
        setGranularMessage(RC_LaunchDAKStaging, QString(), true);
        // The time still left is handed over as the limit for the run, and is more than five
        // minutes at this point.
        stageResult = run.dak->stage(components, selfUpdate, agentPackage, static_cast<int>(remaining));
        // Called in both cases, so a run without failed dependencies passes an empty list.
        setFailedDependencies(run.dak->getFailedDependencyCompFlag(),
                              run.dak->getFailedDependencyCompFlag() ? run.dak->getFailedDependencyCompList()
                                                                     : HIntentList());
    }
    // Set for the timeout and direct deploy branches too, so finish() treats those as stages that
    // were reached.
    run.stageReached = true;
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("stage() returned retCode=%1").arg(stageResult), 7);
    // Tested before the clock, so a run that succeeded is accepted even if it ended after the
    // budget was used up.
    if (stageResult == 2 || stageResult == 3 || stageResult == 4)
        return RC_NoError;
    if (CGlobal::stagingElapsedMs() > StagingBudgetMs || stageResult == RC_StagingTimeOutOccurred) {
        KAV_LOG_ERROR(timeOutText());
        return updateRequestStatus(kFailed,
                                   QStringLiteral("DAK Inventory could not be completed successfully because of time "
                                                  "out occured; Staging Failed"),
                                   RC_StagingTimeOutOccurred, false, RC_NoAdditionalMessage, QStringList(), QString());
    }
    // The failure code depends on the variant of the program, and the message ID from its
    // execution details is added to the status.
    return updateRequestStatus(kFailed, QStringLiteral("DAK Inventory could not be completed successfully; Staging Failed"),
                               run.debranded ? RC_DAKInventoryFailed : RC_NORVDAKInventoryFailed, false,
                               RC_NoAdditionalMessage, QStringList(),
                               CNORVDAKAdapter::getMessageIDFromDAKExecutionDetailsXML());
}

// Keeps the result it is given, with one exception: signature failures found in the inventory turn
// even a successful stage into a failed one. It needs run.dak and so has to run before
// closeImage().
RetCode CStageCommandExecutor::storeInventory(Run& run, RetCode result)
{
    CNorvToolsSystemInventoryNS inventory;
    const RetCode read = run.dak->getInventoryResults(inventory);
    if (read == RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Updating inventory results to systeminventory"));
        // An inventory that cannot be stored is logged, and the outcome of the stage stands.
        if (mp_risInterface->setNorvToolsSystemInventoryNS(inventory) != RC_NoError)
            KAV_LOG_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
        return result;
    }
    if (read == RC_CompSecurityVerficationFailed) {
        KAV_LOG_ERROR(QStringLiteral("Inventory Results reported signature verification failures, Staging will fail"));
        // This may replace a "Staged" or "Activated" state written just before, because the
        // inventory is read after the status has been set.
        setStatusAndMessageID(kFailed, RC_CompSecurityVerficationFailed, QList<RetCode>(), false, QStringList(),
                              QList<QStringList>(), QString());
        printUserMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), true, true,
                         MSG_INFO, 0);
        clearAfterSignatureFailure("component");
        return RC_CompSecurityVerficationFailed;
    }
    // Other read errors leave the result as it was, since only the inventory is missing and not
    // the staged files.
    KAV_LOG_INFO(QStringLiteral("Reading inventory results from DAK failed"));
    return result;
}
