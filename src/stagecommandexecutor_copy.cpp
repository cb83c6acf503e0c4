// CStageCommandExecutor: free-space checks and the copies of the update
// manager's files into the staging directory.
#include <QDir>
#include <QFileInfo>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "stagecommandexecutor.h"
#include "sysroot.h"

namespace {

// Puts exactly one slash between the parts and cleans neither, so the folder is expected without a
// trailing slash. Deeper paths come from nesting the calls.
QString sub(const QString& folder, const char* name)
{
    return folder + QLatin1Char('/') + QLatin1String(name);
}

// N is deduced from the array, so a name added to one of the constant tables is picked up here
// with no separate count to keep in step.
template <size_t N>
QStringList names(const char* const (&list)[N])
{
    QStringList out;
    for (const char* name : list)
        out << QLatin1String(name);
    return out;
}

// A copy of the update manager's files: without removing the source and
// without exclusions, against the staging budget when asked.
bool copyFiles(const QString& from, const QString& to, const QStringList& patterns, bool recursive, bool executable,
               bool budgeted)
{
    // The outcome goes back unchanged: each caller decides whether a failed copy ends the stage.
    // An unbudgeted copy passes 0 as its time budget.
    return CGlobal::copyFolder(from, to, patterns, recursive, executable, false, QStringList(),
                               budgeted ? KavConst::StagingBudgetMs : 0);
}

} // namespace

// Pure arithmetic on figures the caller has measured. requiredBytes is written only on refusal, so
// a caller must not read it after a true result.
bool CStageCommandExecutor::roomForNorvdak(quint64 availableBytes, quint64 filesBytes, quint64& requiredBytes)
{
    // Twice the size of the files plus a fixed margin: 100 bytes of files need 200 bytes and the
    // margin. With a size of 0 the margin alone is still required.
    const quint64 required = 2 * filesBytes + KavConst::DakSpaceMargin;
    if (availableBytes >= required)
        return true;
    requiredBytes = required;
    KAV_LOG_INFO(QStringLiteral("Available disk space is less than required space to copy DAK\n"));
    return false;
}

// Same contract as roomForNorvdak, but without the margin: 300 bytes of components need 600, and
// exactly 600 available is enough. With a size of 0 the answer is true.
bool CStageCommandExecutor::roomForComponents(quint64 availableBytes, quint64 componentsBytes,
                                              quint64& requiredBytes)
{
    const quint64 required = 2 * componentsBytes;
    if (required <= availableBytes)
        return true;
    requiredBytes = required;
    KAV_LOG_INFO(QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"));
    return false;
}

// Measures both sides for roomForNorvdak. The free space is taken at measuredPath, where the files
// will go, and the size from sourceDir, where they are now.
bool CStageCommandExecutor::checkFreeSpaceNorvdak(const QString& sourceDir, const QStringList& names,
                                                  const QString& measuredPath, quint64& requiredBytes)
{
    quint64 available = 0;
    // Free space that cannot be read does not block the stage; a disk that is really full then
    // shows up as a failed copy.
    if (!CGlobal::getFreeDiskSpace(CSysRoot::path(measuredPath), available))
        return true;
    unsigned long long size = 0;
    CGlobal::getNORVDAKFilesSize(CSysRoot::path(sourceDir), names, size);
    return roomForNorvdak(available, size, requiredBytes);
}

// Adds up the sizes of the listed files itself. A name that is missing on disk adds nothing, and a
// name listed twice is counted twice.
bool CStageCommandExecutor::checkFreeSpaceComp(const QString& componentsDir, const QStringList& fileNames,
                                               const QString& measuredPath, quint64& requiredBytes)
{
    quint64 available = 0;
    if (!CGlobal::getFreeDiskSpace(CSysRoot::path(measuredPath), available))
        return true;
    const QString folder = CSysRoot::path(componentsDir);
    quint64 size = 0;
    for (const QString& name : fileNames) {
        // Names come from the bundle's records: only a plain name is a file here.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".."))
            continue;
        const QFileInfo file(folder + QLatin1Char('/') + name);
        // The name "." passes the test above but is a directory, so isFile() keeps it out of the
        // sum.
        if (file.isFile())
            size += static_cast<quint64>(file.size());
    }
    return roomForComponents(available, size, requiredBytes);
}

// The debranded flag swaps four of the eight names (program, drop table, migration and service);
// the other four are the same in both variants. The list serves both the space check and
// copyRequiredFiles.
QStringList CStageCommandExecutor::dakFileNames(bool debranded)
{
    using namespace KavConst;
    return QStringList{QLatin1String(GATHERLOGS_SCRIPT),
                       QLatin1String(KELOCFGNAME),
                       QLatin1String(debranded ? NORVDAKBINARY_DEBRANDED : NORVDAKBINARY),
                       QLatin1String(KELOCFGDLLNAME),
                       QLatin1String(debranded ? NORVDAKDROPTABLE_DEBRANDED : NORVDAKDROPTABLE),
                       QLatin1String(debranded ? NORVDAKMIGRATION_DEBRANDED : NORVDAKMIGRATION),
                       QLatin1String(debranded ? NORVDAKSERVICE_DEBRANDED : NORVDAKSERVICE),
                       QLatin1String(NORVDAKBUILDFILENAME)};
}

// The branded variant yields an empty list, in line with copyRequiredFiles, which copies the rest
// folder only when debranded.
QStringList CStageCommandExecutor::restToolFileNames(bool debranded)
{
    return debranded ? names(KavConst::KeloRestFiles) : QStringList();
}

QStringList CStageCommandExecutor::remainingFileNames()
{
    return names(KavConst::DakTranslationFiles) + names(KavConst::DakDependencyFiles);
}

RetCode CStageCommandExecutor::copyRequiredFiles(const QString& sourceDir, const QString& stagingDir, bool debranded,
                                                 const QStringList& dakFiles, const QStringList& restToolFiles)
{
    const QString source = CSysRoot::path(sourceDir);
    const QString staging = CSysRoot::path(stagingDir);
    printUserMessage(QStringLiteral("Copying DAK files to %1...").arg(stagingDir), true, true, MSG_INFO, 0);
    setGranularMessage(RC_CopyingRequiredFiles, QString(), false);

    // The same name list is applied twice, to the top folder and to its programs subfolder,
    // because the files may lie in either. The second copy is not tried once the first has failed.
    if (!copyFiles(source, staging, dakFiles, false, true, true)
        || !copyFiles(sub(source, KavConst::DakProgramsDir), sub(staging, KavConst::DakProgramsDir), dakFiles, false,
                      true, true))
        return RC_Failure;
    KAV_LOG_INFO(QStringLiteral("Elapsed time = %1").arg(CGlobal::stagingElapsedMs()));

    // The signature lists are checked later, with the files they cover.
    copyFiles(sub(sub(source, KavConst::DakAssetsDir), KavConst::DakSignatureDir), staging,
              names(KavConst::DakSignatureLists), false, false, false);

    RetCode result = RC_NoError;
    if (debranded) {
        const QString rest = sub(sub(source, KavConst::DakProgramsDir), KavConst::DakRestDir);
        const QString restTarget = sub(sub(staging, KavConst::DakProgramsDir), KavConst::DakRestDir);
        // A failure here does not return at once: the catalogue below is still handled, and the
        // result of the status write is returned at the end.
        if (!copyFiles(rest, restTarget, restToolFiles, true, true, true)) {
            KAV_LOG_ERROR(QStringLiteral("Copying kelorest files to staging directory failed"));
            result = updateRequestStatus(QStringLiteral("StageFailed"),
                                         QStringLiteral("kelorest files could not be copied to staging directory; "
                                                        "Staging Failed"),
                                         RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
        }
    }

    // The stage copies the catalogue into the staging directory before these
    // files, and a catalogue already there is kept: one staged needs no copy.
    const QString catalogue = sub(staging, KavConst::DakMessageCatalogue);
    // A catalogue that cannot be copied is logged and leaves the result as it is.
    if (!QFileInfo(catalogue).isFile()
        && !CGlobal::copyFile(sub(sub(source, KavConst::DakAssetsDir), KavConst::DakMessageCatalogue), catalogue,
                              false))
        KAV_LOG_ERROR(QStringLiteral("Copying DAK message catalogue to staging directory failed"));
    return result;
}

// Second half of the copy, which stageUpdateManager starts after the version of the staged program
// has been accepted.
RetCode CStageCommandExecutor::copyRemainingFiles(const QString& sourceDir, const QString& stagingDir, bool debranded,
                                                  const QStringList& remainingFiles)
{
    const QString source = CSysRoot::path(sourceDir);
    const QString staging = CSysRoot::path(stagingDir);
    KAV_LOG_INFO(QStringLiteral("Copying remaining DAK files to %1\n").arg(stagingDir));
    if (!copyFiles(source, staging, remainingFiles, false, true, true))
        return RC_Failure;
    if (!debranded)
        return RC_NoError;

    // This tree is copied recursively and without name patterns, since its file names are not
    // listed in the constants.
    if (!copyFiles(sub(sub(source, KavConst::DakProgramsDir), KavConst::DakKnalDriverDir),
                   sub(sub(staging, KavConst::DakProgramsDir), KavConst::DakKnalDriverDir), QStringList(), true, true,
                   true)) {
        KAV_LOG_ERROR(QStringLiteral("Copying knal driver files to staging directory failed"));
        return updateRequestStatus(QStringLiteral("StageFailed"),
                                   QStringLiteral("knal drivers could not be copied to staging directory; Staging Failed"),
                                   RC_FileCopyError, false, RC_NoAdditionalMessage, QStringList(), QString());
    }
    return RC_NoError;
}

bool CStageCommandExecutor::copyCompsigFiles(const QString& componentsDir, const QString& targetDir,
                                             const QStringList& fileNames)
{
    QStringList patterns;
    // Taken by value because replace() edits the string in place. "a.rpm" becomes "a*.compsig",
    // which also matches names with a suffix between the stem and the extension.
    for (QString name : fileNames)
        patterns << name.replace(QLatin1String(".rpm"), QLatin1String("*.compsig"));
    const QString folder = CSysRoot::path(componentsDir);
    QDir components(folder);
    components.setNameFilters(patterns);
    components.setFilter(QDir::Files | QDir::NoDotAndDotDot);
    // The test for no patterns has to come first: QDir treats an empty filter list as no filter
    // and would list the whole folder. Having no signature files counts as success.
    if (patterns.isEmpty() || components.entryList().isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No components have compsig files"));
        return true;
    }
    return copyFiles(folder, CSysRoot::path(targetDir), patterns, false, false, false);
}
