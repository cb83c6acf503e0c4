#include "highsecurityofflinedeploycommandexecutor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "global.h"
#include "hintent.h"
#include "isomounter.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const char* const kInstallSet = "installset.json";
const char* const kBootRoot = "/mnt/boot";
const char* const kTarget = "/var/tmp/kav/stagingdirectory";
const int kCopyBudgetMs = 7200000;
const int kAuditChannel = 7;
// The largest wait in seconds whose milliseconds fit a signed 32-bit count.
const qint64 kMaxWaitSeconds = 2147483;

// A name taken from the install set becomes a path and a copy filter: only a
// plain file name without pattern characters is used.
bool isPlainFileName(const QString& name)
{
    return CGlobal::isBareFileName(name) && !name.contains(QLatin1Char('*')) && !name.contains(QLatin1Char('?'))
        && !name.contains(QLatin1Char('['));
}

int waitSeconds(const CHIntent& element)
{
    bool ok = false;
    const QString text = element.gs(QStringLiteral("WaitTimeSeconds"), ok).trimmed();
    if (!ok)
        return 0;
    bool number = false;
    const qint64 value = text.toLongLong(&number, 10);
    if (!number)
        return 0;
    return static_cast<int>(qMin(value, kMaxWaitSeconds));
}

QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&f) ? hash.result() : QByteArray();
}

// A regular file (not a link) in the target with the same content as the
// source counts as copied already.
bool sameFilePresent(const QString& source, const QString& target)
{
    const QFileInfo s(source);
    const QFileInfo t(target);
    if (!s.isFile() || !t.isFile() || t.isSymLink() || s.size() != t.size())
        return false;
    const QByteArray a = fileHash(source);
    return !a.isEmpty() && a == fileHash(target);
}

} // namespace

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(bool autoMode, bool silent,
                                                                                     CRISInterface& recordsView,
                                                                                     bool offlineEnvironment)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_offlineEnvironment(offlineEnvironment)
{ }

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (m_offlineEnvironment)
        return true;
    // On the console too: a refused command must not end without a word.
    printUserMessage(QStringLiteral("This command is not supported; it is supported only in offline mode"), true, true,
                     MSG_INFO, 0);
    return false;
}

void CHighSecurityOfflineDeployCommandExecutor::getComponentListFromInstallSet(const QString& path,
                                                                                QList<InstallSetEntry>& entries)
{
    QString text;
    if (!CGlobal::readFromFile(text, path))
        return;
    const HSharedPtr root = CHIntent::toHIntentFromJson(text);
    if (!root)
        return;
    bool ok = false;
    const HIntentList sequence = root->getHIntentListMember(QStringLiteral("Sequence"), ok);
    if (!ok)
        return;
    for (const HSharedPtr& element : sequence) {
        if (!element)
            continue;
        bool listed = false;
        bool hasCommand = false;
        const QStringList updatableBy = element->getStringListMember(QStringLiteral("UpdatableBy"), listed);
        const QString command = element->getStringMember(QStringLiteral("Command"), hasCommand);
        if (!hasCommand || updatableBy.size() != 1
            || updatableBy.first().compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) != 0
            || command.compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        bool hasName = false;
        bool hasParameters = false;
        InstallSetEntry entry;
        entry.fileName = element->getStringMember(QStringLiteral("Filename"), hasName);
        entry.executionParameters = element->getStringMember(QStringLiteral("ExecutionParameters"), hasParameters);
        if (!hasName || !hasParameters)
            continue;
        if (!isPlainFileName(entry.fileName)) {
            KAV_LOG_ERROR(QStringLiteral("Skipping install-set entry %1: the file name must be a plain name "
                                         "without path or pattern characters")
                              .arg(entry.fileName));
            continue;
        }
        entry.waitTimeSeconds = waitSeconds(*element);
        entries.append(entry);
    }
}

void CHighSecurityOfflineDeployCommandExecutor::deployComponent(const QString& stagingFolder, const QString& fileName,
                                                                const QStringList& parameters)
{
    Q_UNUSED(stagingFolder)
    KAV_LOG_AT(CLogger::INFO,
               QStringLiteral("Deploying component (%1) with parameters (%2)")
                   .arg(fileName, parameters.join(QLatin1Char(' '))),
               kAuditChannel);
}

RetCode CHighSecurityOfflineDeployCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;

    const QString setName = QLatin1String(kInstallSet);
    QString mountPath;
    if (CISOMounter::findFloppyMountedPath(mountPath, QStringList(setName)) == 0) {
        printUserMessage(QStringLiteral("Unable to detect floppy mount location"), true, true, MSG_ERROR, 0);
        return RC_Failure;
    }
    if (mountPath.isEmpty()) {
        printUserMessage(QStringLiteral("Could not find the %1 file in all available mount paths").arg(setName), true,
                         true, MSG_ERROR, 0);
        return RC_Failure;
    }
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("Floppy mounted at %1").arg(mountPath), kAuditChannel);
    const QString setPath = QDir(mountPath).filePath(setName);

    QList<InstallSetEntry> entries;
    getComponentListFromInstallSet(setPath, entries);
    if (entries.isEmpty()) {
        QString text;
        if (CGlobal::readFromFile(text, setPath)) {
            KAV_LOG_ERROR(
                QStringLiteral("No component found in installset.json or error while parsing file; file content: %1")
                    .arg(text));
            // The file's content stays in the log.
            printUserMessage(QStringLiteral("No component found in installset.json or error while parsing file"), true,
                             true, MSG_CONSOLE_ONLY, 0);
        } else {
            printUserMessage(QStringLiteral("Could not read the file %1").arg(setPath), true, true, MSG_ERROR, 0);
        }
        return RC_Failure;
    }

    const QString boot = QLatin1String(kBootRoot);
    QString packages = CSysRoot::path(boot + QStringLiteral("/") + QStringLiteral("packages"));
    if (!QFileInfo(packages).isDir())
        packages = CSysRoot::path(boot + QStringLiteral("/") + QStringLiteral("norv") + QStringLiteral("/")
                                  + QStringLiteral("swpackages"));
    const QString target = CSysRoot::path(QLatin1String(kTarget));
    QString problem;
    if (!QFileInfo::exists(target)) {
        QDir().mkpath(QFileInfo(target).path());
        ::mkdir(QFile::encodeName(target).constData(), 0700);
    }
    if (!CStagingDirectory::check(target, &problem)) {
        printUserMessage(QStringLiteral("Unable to copy folder"), true, true, MSG_ERROR, 0);
        KAV_LOG_ERROR(QStringLiteral("The folder %1 is not fit for staging: %2").arg(target, problem));
        return RC_Failure;
    }

    QStringList filters;
    QStringList alreadyThere;
    for (const InstallSetEntry& entry : entries) {
        filters << entry.fileName;
        // A second run finds the files of the first; the copy never overwrites.
        if (sameFilePresent(QDir(packages).filePath(entry.fileName), QDir(target).filePath(entry.fileName)))
            alreadyThere << entry.fileName;
    }
    CGlobal::g_timer.restart();
    if (!CGlobal::copyFolder(packages, target, filters, false, false, false, alreadyThere, kCopyBudgetMs)) {
        printUserMessage(QStringLiteral("Unable to copy folder"), true, true, MSG_ERROR, 0);
        return RC_Failure;
    }

    // Succeeds only when every listed component was there to deploy.
    RetCode result = RC_NoError;
    for (const InstallSetEntry& entry : entries) {
        const QFileInfo staged(QDir(target).filePath(entry.fileName));
        if (!staged.isFile()) {
            printUserMessage(QStringLiteral("Component %1 do not exist in the staging directory").arg(entry.fileName),
                             true, true, MSG_ERROR, 0);
            result = RC_Failure;
            continue;
        }
        deployComponent(QLatin1String(kTarget), entry.fileName,
                        entry.executionParameters.split(QLatin1Char(' '), Qt::KeepEmptyParts));
        if (entry.waitTimeSeconds > 0) {
            const qint64 ms = static_cast<qint64>(entry.waitTimeSeconds) * 1000;
            KAV_LOG_INFO(QStringLiteral("Waiting %1 ms after component %2").arg(ms).arg(entry.fileName));
            CNORVTOOLSApplication::timeToWait(static_cast<int>(ms));
        }
    }
    return result;
}
