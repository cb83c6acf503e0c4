// CConfigureCommandExecutor: the gate, the stage road and the run road.
#include "configurecommandexecutor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <utility>

#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "logger.h"
#include "redfishlib.h"
#include "risadapter.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const int kMountAttempts = 3;
const int kMountRetryPauseMs = 60000;
const int kDismountSettleMs = 15000;
const int kProgramTimeoutMs = 4500000;
const int kStorageSuccessCode = 16;

const QString kTaskSettings = QStringLiteral("TaskSettings");
const QString kProperties = QStringLiteral("Properties");
const QString kBaselineSettings = QStringLiteral("BaselineSettings");
const QString kTaskResults = QStringLiteral("TaskResults");
const QString kTaskState = QStringLiteral("TaskState");
const QString kMessageId = QStringLiteral("MessageID");

QString floppyMedia() { return QLatin1String(KavConst::FLOPPY_MEDIA); }

QStringList floppyMarkers()
{
    return {QLatin1String(KavConst::BIOS_ACTUATOR_ZIP_SIG), QLatin1String(KavConst::LOCALSTORAGE_ACTUATOR_ZIP_SIG)};
}

bool sameWord(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

QString maskedUrl(QString url)
{
    CGlobal::maskUsernameAndPassword(url);
    return url;
}

HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    if (!record)
        return HSharedPtr();
    bool ok = false;
    HSharedPtr found = record->gh(name, ok);
    return ok ? found : HSharedPtr();
}

QString text(const HSharedPtr& record, const QString& name, bool* present = nullptr)
{
    bool ok = false;
    const QString value = record ? record->gs(name, ok) : QString();
    if (present)
        *present = ok;
    return ok ? value : QString();
}

// The numeric suffix of a chunk file name (an unnumbered chunk comes first).
qlonglong chunkNumber(const QString& path)
{
    static const QRegularExpression digits(QStringLiteral("([0-9]+)$"));
    const QRegularExpressionMatch m = digits.match(QFileInfo(path).fileName());
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Writes the files one after another into target, whole or not at all.
bool joinFiles(const QStringList& files, const QString& target)
{
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    for (const QString& path : files) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        while (!in.atEnd()) {
            const QByteArray block = in.read(1 << 16);
            if (block.isEmpty() && in.error() != QFileDevice::NoError)
                return false;
            if (out.write(block) != block.size())
                return false;
        }
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return out.commit();
}

} // namespace

CConfigureCommandExecutor::CConfigureCommandExecutor(bool autoMode, bool silent, HIntentList parameters,
                                                     CRISInterface& recordsView, CRISAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameters(std::move(parameters))
    , mp_risAdapter(&adapter)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
{ }

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

void CConfigureCommandExecutor::userText(const QString& message)
{
    printUserMessage(message, true, true, MSG_INFO, 0);
}

void CConfigureCommandExecutor::failureText(const QString& text)
{
    KAV_LOG_ERROR(text);
    userText(text);
}

void CConfigureCommandExecutor::tellTaskListLacks(const QString& lack, const QString& tail)
{
    const QString source = mp_risInterface->taskSettingsSourceFault();
    if (!source.isEmpty())
        userText(source);
    const QString uri = m_serverSettings
        ? mp_risAdapter->recordUri(QStringLiteral("norvserversettings"), taskSettingsNs())
        : mp_risAdapter->recordUri(taskSettingsNs());
    // Simplified when shown: no double blank where no kind is named.
    userText(QStringLiteral("The record %1 on Kelo holds no task %2 in its \"TaskSettings\" list%3")
                 .arg(uri, lack, tail));
}

QString CConfigureCommandExecutor::taskSettingsNs() const
{
    return QLatin1String(m_serverSettings ? KavConst::OS_QXTASKSETTINGS_NS : KavConst::NORVTOOLS_TASKSETTINGS_NS);
}

bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_offlineEnvironment) {
        userText(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"));
        return false;
    }
    for (const HSharedPtr& parameter : m_parameters) {
        if (!parameter)
            continue;
        bool ok = false;
        const QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        const QString name = parameter->gs(QStringLiteral("parameter_name"), ok);
        if (value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
            m_localStorage = true;
        if (value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive))
            m_bios = true;
        if (name.contains(QLatin1String("STAGE"), Qt::CaseInsensitive))
            m_stage = true;
    }
    if (m_bios || m_localStorage || m_stage)
        return true;
    KAV_LOG_INFO(QStringLiteral("None of the flags are set. Configure operation will not do anything."));
    return false;
}

RetCode CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    const int result = m_stage ? stageRoad() : runRoad();
    return result == 0 && !m_writeFailed ? RC_NoError : RC_Failure;
}

// --- stage road ---

int CConfigureCommandExecutor::stageRoad()
{
    QString path;
    bool mountedHere = false;
    const int usbMounts = CISOMounter::findFloppyMountedPath(path, floppyMarkers());
    bool mayMount = true;
    if (path.isEmpty() && usbMounts != 0) {
        KAV_LOG_INFO(QStringLiteral("Required files are not available at mounted location."));
        if (mp_risAdapter->isMediaMounted(floppyMedia())) {
            KAV_LOG_INFO(QStringLiteral("KAV will dismount the existing image."));
            if (disMountVirtualMediaFloppy() == 0) {
                CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kDismountSettleMs)));
                KAV_LOG_INFO(QStringLiteral("Floppy dismounted successfully"));
            } else {
                KAV_LOG_ERROR(QStringLiteral("Dismounting the existing path failed. Cannot continue with configure."));
                mayMount = false;
            }
        } else {
            KAV_LOG_INFO(QStringLiteral("Kelo Virtual Media USB/Floppy is not mounted, dismount not required."));
        }
    }
    if (path.isEmpty() && mayMount) {
        KAV_LOG_INFO(QStringLiteral("KAV will mount the correct image available in TaskSettings."));
        path = mountAndFindMountedPath();
        mountedHere = !path.isEmpty();
    }
    if (path.isEmpty()) {
        failureText(QStringLiteral("Staging for configuration operation failed. The discovered floppy path is incorrect"));
        return 1;
    }

    KAV_LOG_INFO(QStringLiteral("Floppy location = %1").arg(path));
    int result = 0;
    if (!QDir().mkpath(signatureFolder())) {
        failureText(QStringLiteral("The creation of the signature folder failed. Cannot continue with configure."));
        result = 1;
    } else if (copySignatureFiles(path)) {
        KAV_LOG_INFO(QStringLiteral("The contents of the floppy image have been copied from %1 to /opt/kav/signature_files")
                         .arg(path));
    } else {
        failureText(QStringLiteral("The copy of signature files from [%1] failed. Signature verification will fail "
                                   "during configure.")
                        .arg(path));
        result = 1;
    }
    // An image this command mounted never stays behind.
    if (mountedHere) {
        if (disMountVirtualMediaFloppy() == 0) {
            KAV_LOG_INFO(QStringLiteral("Floppy dismounted successfully"));
        } else {
            KAV_LOG_INFO(QStringLiteral("Dismounting the Floppy failed."));
            userText(QStringLiteral("Dismounting the Floppy failed."));
            result = 1;
        }
    }
    return result;
}

QString CConfigureCommandExecutor::getStagingDirectoryPath()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(KavConst::STAGING_DIRECTORY_NAME));
}

QString CConfigureCommandExecutor::configureFolder()
{
    return getStagingDirectoryPath() + QStringLiteral("/configure/");
}

QString CConfigureCommandExecutor::signatureFolder()
{
    return CSysRoot::path(QLatin1String(KavConst::SIGNATURE_FOLDER));
}

QString CConfigureCommandExecutor::getFloppyUriPath()
{
    for (const HSharedPtr& entry : mp_risInterface->getHIntentList(taskSettingsNs(), kTaskSettings)) {
        const HSharedPtr baseline = child(child(entry, kProperties), kBaselineSettings);
        const QString uri = text(baseline, QStringLiteral("SourceUri"));
        if (!uri.isEmpty()) {
            KAV_LOG_INFO(QStringLiteral("Floppy URI found = [%1]").arg(maskedUrl(uri)));
            return uri;
        }
    }
    KAV_LOG_ERROR(QStringLiteral("Floppy URI not found in TaskSettings."));
    tellTaskListLacks(QStringLiteral("with a \"SourceUri\""), QStringLiteral("."));
    return QString();
}

int CConfigureCommandExecutor::mountVirtualMediaFloppy()
{
    const QString url = getFloppyUriPath();
    if (url.isEmpty())
        return 1;
    const bool web = url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (!web || !url.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
        return 1;
    int result = 1;
    for (int attempt = 1; attempt <= kMountAttempts; ++attempt) {
        KAV_LOG_INFO(QStringLiteral("Floppy URI [%1] mount attempt %2 retry count %3\n")
                         .arg(maskedUrl(url))
                         .arg(attempt)
                         .arg(kMountAttempts));
        CISOMounter mounter(*mp_risAdapter);
        QString mountedPath;
        result = mounter.mountISO(url, mountedPath, floppyMedia());
        if (result == 0) {
            KAV_LOG_INFO(QStringLiteral("Successfully mounted the floppy drive."));
            return 0;
        }
        if (result == 29)
            return 29;
        if (result == 28)
            KAV_LOG_INFO(QStringLiteral("Kelo Virtual Media is busy."));
        if (attempt < kMountAttempts) {
            KAV_LOG_INFO(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 "
                                        "retries.")
                             .arg(kMountRetryPauseMs / 1000)
                             .arg(attempt + 1)
                             .arg(kMountAttempts));
            CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kMountRetryPauseMs)));
        }
    }
    return result;
}

QString CConfigureCommandExecutor::mountAndFindMountedPath()
{
    if (mountVirtualMediaFloppy() != 0)
        return QString();
    QString path;
    CISOMounter::findFloppyMountedPath(path, floppyMarkers());
    if (path.isEmpty() && disMountVirtualMediaFloppy() != 0)
        KAV_LOG_INFO(QStringLiteral("Dismounting the Floppy failed."));
    return path;
}

int CConfigureCommandExecutor::disMountVirtualMediaFloppy()
{
    CISOMounter mounter(*mp_risAdapter);
    return static_cast<int>(mounter.disMount(floppyMedia()));
}

bool CConfigureCommandExecutor::copySignatureFiles(const QString& floppyPath)
{
    KAV_LOG_INFO(QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(floppyPath));
    CGlobal::clearFolder(signatureFolder());
    return CGlobal::copyFolder(floppyPath, signatureFolder(), QStringList(), false, true, false, QStringList(), 0);
}

// --- run road ---

int CConfigureCommandExecutor::runRoad()
{
    m_taskList = mp_risInterface->getHIntentList(taskSettingsNs(), kTaskSettings);
    // Entries of equal Order all run, in list order.
    QMap<qint32, QList<QPair<QString, int>>> order;
    for (int i = 0; i < m_taskList.size(); ++i) {
        const HSharedPtr baseline = child(child(m_taskList.at(i), kProperties), kBaselineSettings);
        if (!baseline)
            continue;
        bool typeOk = false, orderOk = false;
        const QString type = baseline->gs(QStringLiteral("Type"), typeOk);
        const qint32 rank = static_cast<qint32>(baseline->gll(QStringLiteral("Order"), orderOk));
        if (!typeOk || !orderOk || baseline->type(QStringLiteral("Order")) != QVariant::LongLong)
            continue;
        order[rank].append(qMakePair(type, i));
        KAV_LOG_INFO(QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(i));
    }
    // Nothing to run fails the command, and the user is told why.
    if (order.isEmpty()) {
        tellTaskListLacks(m_taskList.isEmpty() ? QString() : QStringLiteral("with its \"Type\" and \"Order\""),
                          QStringLiteral("; nothing was configured."));
        return 1;
    }

    int result = 1;
    for (auto it = order.constBegin(); it != order.constEnd(); ++it) {
        for (const auto& task : it.value()) {
            result = sameWord(task.first, "BIOS") && m_bios ? configureAndUpdateTask(task.second) : 0;
            if (sameWord(task.first, "STORAGE") && m_localStorage)
                result = configureAndUpdateTask(task.second);
            if (result != 0)
                return result;
        }
    }
    return result;
}

int CConfigureCommandExecutor::configureAndUpdateTask(int index)
{
    if (index < 0 || index >= m_taskList.size())
        return 1;
    const HSharedPtr properties = child(m_taskList.at(index), kProperties);
    if (!properties) {
        KAV_LOG_INFO(QStringLiteral("Unable to read Properties from TaskSettings"));
        userText(QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const HSharedPtr results = child(properties, kTaskResults);
    const HSharedPtr baseline = child(properties, kBaselineSettings);
    if (!results || !baseline) {
        KAV_LOG_INFO(QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        userText(QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString type = text(baseline, QStringLiteral("Type"));
    if (!sameWord(text(results, kTaskState), "Pending")) {
        userText(QStringLiteral("No configuration requested for %1; skipping configuration for %1").arg(type));
        return 0;
    }
    KAV_LOG_INFO(QStringLiteral("Updating Task State to Running for %1").arg(type));
    if (!updateNorvToolsNSTaskResults(index, QString(), Running))
        return 1;
    return configureAndUpdateResults(properties, index);
}

int CConfigureCommandExecutor::configureAndUpdateResults(HSharedPtr properties, int index)
{
    const HSharedPtr baseline = child(properties, kBaselineSettings);
    if (!baseline)
        return 1;
    const auto fail = [this, index](const QString& messageId, bool printFirst) {
        if (printFirst)
            userText(messageId);
        updateNorvToolsNSTaskResults(index, messageId, Failed);
        if (!printFirst)
            userText(messageId);
        return 1;
    };

    const QString programName = text(baseline, QStringLiteral("ProgramName"));
    const QStringList programPath = programName.split(QLatin1Char('/'));
    // The program file and the namespace become a path and a BLOB argument.
    const bool namespaceOk = programPath.size() <= 2 || isPlainWord(programPath.at(programPath.size() - 2));
    if (!programName.contains(QLatin1Char('/')) || !isPlainWord(programPath.last()) || !namespaceOk)
        return fail(QStringLiteral("InvalidConfigureScript"), true);
    const QString programFile = programPath.last();
    const QString type = text(baseline, QStringLiteral("Type"));

    const QString folder = configureFolder();
    if (fetchProgram(programPath, type, folder) != 0)
        return fail(QStringLiteral("ScriptReadFromBlobFailed"), true);

    if (validateSignature(folder, programFile) != 0)
        return fail(QStringLiteral("SignatureValidationFailed"), false);

    const QStringList arguments {folder + programFile};
    KAV_LOG_INFO(QStringLiteral("Running command %1 %2").arg(QStringLiteral("python"), arguments.join(QLatin1Char(' '))));
    QByteArray out, err;
    int exitCode = -1;
    if (!CGlobal::runProcess(folder, QStringLiteral("python"), arguments, out, err, exitCode,
                             static_cast<int>(CSysRoot::scaledMs(kProgramTimeoutMs)))) {
        KAV_LOG_INFO(QStringLiteral("Unable to run configure script"));
        updateNorvToolsNSTaskResults(index, QStringLiteral("UnableToRunScript"), Failed);
        userText(QStringLiteral("UnableToRunScript"));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("The exitCode for the configure process is %1").arg(exitCode));
    if (exitCode == 0 || (exitCode == kStorageSuccessCode && sameWord(type, "STORAGE"))) {
        updateNorvToolsNSTaskResults(index, QStringLiteral("Success"), Activated);
        return m_writeFailed ? 1 : 0;
    }
    // Shown as the other outcomes of a failed task are.
    const QString outcome = mapExitCodeForConfigure(exitCode, type);
    updateNorvToolsNSTaskResults(index, outcome, Failed);
    userText(outcome);
    return 1;
}

int CConfigureCommandExecutor::fetchProgram(const QStringList& programPath, const QString& type,
                                            const QString& folder)
{
    const QString staging = getStagingDirectoryPath();
    if (!CGlobal::makePrivateDir(staging) || !CGlobal::makePrivateDir(folder)) {
        KAV_LOG_ERROR(QStringLiteral("The configure folder %1 cannot be used").arg(folder));
        return 1;
    }
    // Nothing of an earlier run may stand in for a chunk of this one.
    CGlobal::clearFolder(folder);

    int result = 1;
    QString listing;
    if (programPath.size() > 2) {
        QByteArray response;
        result = static_cast<int>(mp_risAdapter->performRIScalls(
            QLatin1String(CRedfishLib::RESTGOOEY),
            QStringLiteral("--list --namespace %1").arg(programPath.at(programPath.size() - 2)), response, CHIntent()));
        const int zero = response.indexOf('\0');
        listing = QString::fromUtf8(zero < 0 ? response : response.left(zero));
    }
    const bool storage = sameWord(type, "STORAGE");
    if (!storage && !sameWord(type, "BIOS"))
        return result;

    const QRegularExpression pattern(QLatin1String(storage ? KavConst::REGEX_STORAGE : KavConst::REGEX_BIOS));
    QStringList files;
    auto matches = pattern.globalMatch(listing);
    while (matches.hasNext()) {
        const QString key = matches.next().captured(1);
        const QString path = copyBinFileFromBlobToPath(key, folder);
        if (path.isEmpty())
            return 1;
        if (!files.contains(path))
            files << path;
    }
    return aggregateZipFiles(storage ? QStringLiteral("STORAGE") : QStringLiteral("BIOS"), folder, files);
}

QString CConfigureCommandExecutor::copyBinFileFromBlobToPath(const QString& key, const QString& folder)
{
    if (key.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    QByteArray response;
    const RetCode rc = mp_risAdapter->performRIScalls(
        QLatin1String(CRedfishLib::RESTGOOEY),
        QStringLiteral("--read --key ") + key + QStringLiteral(" --namespace ")
            + QLatin1String(KavConst::CONFIGURE_BLOB_NAMESPACE) + QStringLiteral(" -f ") + folder + key,
        response, CHIntent());
    // A chunk that could not be read fails the task instead of joining short.
    if (rc != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    return folder + key;
}

int CConfigureCommandExecutor::aggregateZipFiles(const QString& type, const QString& folder, const QStringList& files)
{
    const QString target = folder
        + QLatin1String(sameWord(type, "BIOS") ? KavConst::BIOS_ACTUATOR_ZIP : KavConst::LOCALSTORAGE_ACTUATOR_ZIP);
    if (files.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("Copy from Blob failed. No matching file found in staging path"));
        return 1;
    }
    if (files.size() == 1) {
        KAV_LOG_INFO(QStringLiteral("Aggregation of files not needed. Only a single file present"));
        // The program is looked for under its own name.
        if (QFileInfo(files.first()).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
            return 0;
        if (joinFiles(files, target))
            return 0;
        KAV_LOG_ERROR(QStringLiteral("Aggregation of chunks failed for %1. Configure operation will fail")
                          .arg(QFileInfo(target).fileName()));
        return 1;
    }
    // In the order of the chunks' numbers (text order would put 10 before 2).
    QStringList ordered = files;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const QString& a, const QString& b) { return chunkNumber(a) < chunkNumber(b); });
    if (joinFiles(ordered, target)) {
        KAV_LOG_INFO(QStringLiteral("Aggregation of files done. File created in staging directory"));
        return 0;
    }
    KAV_LOG_ERROR(QStringLiteral("Aggregation of chunks failed for %1. Chunks used are %2. Configure operation will fail")
                      .arg(QFileInfo(target).fileName(), ordered.join(QLatin1Char(' '))));
    return 1;
}

int CConfigureCommandExecutor::validateSignature(const QString& folder, const QString& programFile)
{
    const QString program = folder + programFile;
    if (!QFileInfo(program).isFile()) {
        KAV_LOG_ERROR(QStringLiteral("The location does not have any public key files or unable to read the location"));
        return 1;
    }
    const QString signature = signatureFolder() + programFile + QStringLiteral(".sig");
    QStringList keys;
    const QDir keyDir(signatureFolder());
    for (const QString& name : keyDir.entryList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name))
        keys << keyDir.absoluteFilePath(name);

    // A keyring of this run alone, holding only the floppy's keys: the
    // running user's own keyring is neither trusted nor changed.
    QTemporaryDir keyring(CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("gpg-XXXXXX")));
    const QStringList base {QStringLiteral("--batch"), QStringLiteral("--no-tty"), QStringLiteral("--no-autostart"),
                            QStringLiteral("--homedir"), keyring.path()};
    QByteArray out, err;
    int exitCode = -1;
    const bool imported = keyring.isValid() && !keys.isEmpty()
        && CGlobal::runProcess(QString(), QStringLiteral("gpg"), base + QStringList {QStringLiteral("--import")} + keys,
                               out, err, exitCode, -1)
        && exitCode == 0;
    if (!imported) {
        KAV_LOG_ERROR(QStringLiteral("Unable to import any public key files or unable to read the location"));
        return 1;
    }
    exitCode = -1;
    const QStringList verify {QStringLiteral("--verify"), QStringLiteral("--ignore-time-conflict"), signature, program};
    if (CGlobal::runProcess(QString(), QStringLiteral("gpg"), base + verify, out, err, exitCode, -1) && exitCode == 0) {
        KAV_LOG_INFO(QStringLiteral("Verification of the file %1 completed successfully. Proceeding to configure the "
                                    "device.")
                         .arg(programFile));
        return 0;
    }
    KAV_LOG_ERROR(QStringLiteral("The GPG verification of the file %1 failed").arg(programFile));
    return 1;
}

QString CConfigureCommandExecutor::mapExitCodeForConfigure(int exitCode, const QString& type)
{
    static const QMap<int, const char*> bios {
        {1, "BiosSettingFailLoadSettingsBlob"}, {2, "BiosSettingFailLoadCurrentSettings"},
        {3, "BiosSettingFailApplySettings"},    {4, "BiosSettingFailValidateSettings"},
        {101, "BiosSettingInternalError"},      {201, "BiosWriteResultToBlobFailed"},
    };
    static const QMap<int, const char*> storage {
        {1, "LssStorageSettingFailLoadSettingsBlob"},
        {2, "LssFailEstablishInitialState"},
        {3, "LssFailEstablishReadControllerNode"},
        {4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {5, "LssReinitializeControllerFailed"},
        {6, "LssInternalError"},
        {7, "LssMultipleLogicalDrives"},
        {8, "LssMismatchGuid"},
        {9, "LssMismatchConfigurationsNotSupported"},
        {10, "LssLogicalDriveAddFailed"},
        {11, "LssSetPriorityNoneFailed"},
        {13, "LssInternalErrorDuringExecution"},
        {14, "LssWriteResultToBlobFailed"},
        {15, "LssMismatchConfigurationsNotSupportedAcuDrivetype"},
        {111, "LssSetPriorityPrimaryFailed"},
        {170, "LssNoLogicalDriveResent"},
        {171, "LssR318XMismatchGuid"},
        {173, "LssUnableDeleteLogicalDrive"},
    };
    const QMap<int, const char*>& table = sameWord(type, "BIOS") ? bios : storage;
    const auto found = table.constFind(exitCode);
    return QLatin1String(found == table.constEnd() ? "IncorrectExitCodeForConfigure" : found.value());
}

bool CConfigureCommandExecutor::isPlainWord(const QString& word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return plain.match(word).hasMatch() && word != QLatin1String(".") && word != QLatin1String("..");
}

bool CConfigureCommandExecutor::updateNorvToolsNSTaskResults(int index, const QString& messageId, OfflineStatus status)
{
    if (index >= 0 && index < m_taskList.size()) {
        const HSharedPtr results = child(child(m_taskList.at(index), kProperties), kTaskResults);
        if (results) {
            results->amm(kMessageId, messageId);
            results->amm(kTaskState, QLatin1String(status == Activated ? "Activated"
                                                   : status == Running ? "Running"
                                                                       : "Failed"));
        }
    }
    RetCode rc;
    if (m_serverSettings) {
        rc = mp_risInterface->setHIntentList(QLatin1String(KavConst::OS_QXTASKSETTINGS_NS), kTaskSettings, m_taskList);
    } else {
        rc = mp_risInterface->setHIntentList(QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS), kTaskSettings,
                                             m_taskList);
        if (rc == RC_NoError && mp_risInterface->syncTaskSettingsToQX(index) != RC_NoError)
            KAV_LOG_ERROR(QStringLiteral("The task results could not be copied to %1")
                              .arg(QLatin1String(KavConst::OS_QXTASKSETTINGS_NS)));
    }
    if (rc != RC_NoError) {
        failureText(QStringLiteral("The task results could not be written to %1 (%2)")
                        .arg(taskSettingsNs())
                        .arg(static_cast<int>(rc)));
        m_writeFailed = true;
        return false;
    }
    return true;
}
