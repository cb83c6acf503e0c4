// CInstall.
#include "install.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTextCodec>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "constants.h"
#include "esxclioutputparser.h"
#include "global.h"
#include "sysroot.h"

namespace {

// What the queued-update executor reads as an item that ended in an exception.
const int kItemException = 93;
const int kNotStarted = 127;
const int kMaxArchiveLevels = 3;

// esxcli options that switch off its signature or acceptance checks.
const char* const kCheckOffOptions[] = {"--no-sig-check", "-f", "--force"};

QString text(const char* constant)
{
    return QString::fromLatin1(constant);
}

QString withoutZip(QString name)
{
    return name.remove(QStringLiteral(".zip"));
}

QString shown(const QString& program, const QStringList& args)
{
    return args.isEmpty() ? program : program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

// A child that executes its program only once the parent lets it: the
// parent records the child's pid first, so that no installer ever runs
// without a record of it (a parent killed in between lets nothing run).
class GatedProcess : public QProcess
{
public:
    GatedProcess(int waitEnd, int releaseEnd)
        : m_waitEnd(waitEnd)
        , m_releaseEnd(releaseEnd)
    { }

protected:
    // In the child, between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override
    {
        if (m_waitEnd < 0)
            return;
        ::close(m_releaseEnd);
        char go = 0;
        ssize_t n;
        do
            n = ::read(m_waitEnd, &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            ::_exit(kNotStarted);
    }

private:
    int m_waitEnd;
    int m_releaseEnd;
};

// Runs a program directly (no shell) to its end, with no time-out: a firmware
// flash must never be cut off. Both output streams go to outputFile (created
// or replaced), or nowhere when it is empty. The exit status, the signal
// number when a signal ended it, 127 when it could not be started. An
// install is recorded while it runs: it goes on if this process is ended, and
// a later run must not fail its item or clear the files it installs from.
// An install whose launch or pid cannot be recorded is not started, and
// *notStarted says why.
int runToEnd(const QString& workingDirectory, const QString& program, const QStringList& args,
             const QString& outputFile, bool install = false,
             const std::function<bool(QString&)>& launching = std::function<bool(QString&)>(),
             QString* notStarted = nullptr)
{
    const auto refuse = [&](const QString& why) {
        KAV_LOG_ERROR(QStringLiteral("%1 is not started: %2").arg(program, why));
        if (notStarted)
            *notStarted = why;
        return kNotStarted;
    };
    QString why;
    if (launching && !launching(why))
        return refuse(QStringLiteral("its launch cannot be recorded: %1").arg(why));
    int gate[2] = {-1, -1};
    if (install && ::pipe2(gate, O_CLOEXEC) != 0)
        return refuse(QStringLiteral("its launch cannot be prepared: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    GatedProcess proc(gate[0], gate[1]);
    proc.setWorkingDirectory(workingDirectory);
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.setStandardOutputFile(outputFile.isEmpty() ? QProcess::nullDevice() : outputFile, QIODevice::Truncate);
    proc.start(program, args, QIODevice::ReadOnly);
    const qint64 pid = proc.processId();
    if (install) {
        ::close(gate[0]);
        const bool recorded = pid > 0 && CGlobal::recordLaunchedProcess(CGlobal::QueuedInstallProgram, pid, program, &why);
        ssize_t n = -1;
        if (recorded) {
            do
                n = ::write(gate[1], "1", 1);
            while (n < 0 && errno == EINTR);
        }
        ::close(gate[1]);
        if (pid > 0 && (!recorded || n != 1)) {
            // The child ends without executing the installer.
            proc.waitForFinished(-1);
            if (recorded)
                CGlobal::forgetLaunchedProcess(CGlobal::QueuedInstallProgram, pid);
            return refuse(recorded ? QStringLiteral("it could not be let run")
                                   : QStringLiteral("its process cannot be recorded: %1").arg(why));
        }
    }
    if (!proc.waitForStarted(-1)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to start %1: %2").arg(program, proc.errorString()));
        if (install && pid > 0)
            CGlobal::forgetLaunchedProcess(CGlobal::QueuedInstallProgram, pid);
        return kNotStarted;
    }
    proc.waitForFinished(-1);
    if (install)
        CGlobal::forgetLaunchedProcess(CGlobal::QueuedInstallProgram, pid);
    return proc.exitCode();
}

// The first given option that would switch off esxcli's checks, or empty.
QString checkOffOption(const QStringList& parameters)
{
    for (const QString& p : parameters)
        for (const char* option : kCheckOffOptions) {
            const QString o = QLatin1String(option);
            if (p == o || (o.startsWith(QLatin1String("--")) && p.startsWith(o + QLatin1Char('='))))
                return p;
        }
    return QString();
}

// The downloaded file, and the folder this installation unpacked it into
// (unpacked: empty when it made none); nothing else of location.
void removeUnpacked(const QString& location, const QString& componentFile, const QString& unpacked)
{
    const QString file = QDir(location).filePath(componentFile);
    if (!CGlobal::deleteFile(file))
        KAV_LOG_ERROR(QStringLiteral("Failed to remove the file %1").arg(file));
    if (!unpacked.isEmpty() && QFileInfo(unpacked).isDir() && !CGlobal::removeFolder(unpacked, true))
        KAV_LOG_ERROR(QStringLiteral("Failed to remove the folder %1").arg(unpacked));
}

// Makes folder new and private; false when anything is there already.
bool makeFreshFolder(const QString& folder)
{
    return ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0;
}

// The framed installation log of a bundle, or of a component refused before
// anything ran: body (the console output, then the cause of a refusal) and
// the status.
QString framedLog(const QString& componentFile, const QString& body, int status)
{
    return text(KavConst::LOG_ENTRY_TAG) + QStringLiteral("\nComponent name : %1\n").arg(componentFile) + body
        + QStringLiteral("Return Code : %1").arg(status) + text(KavConst::LOG_END_TAG);
}

void addOwnerExecute(const QString& folder)
{
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& e : entries)
        if (!e.isSymLink())
            QFile::setPermissions(e.absoluteFilePath(), e.permissions() | QFileDevice::ExeOwner);
}

} // namespace

CInstall::CInstall()
    : mp_parser(new CEsxcliOutputParser)
{ }

CInstall::~CInstall()
{
    delete mp_parser;
}

bool CInstall::isBareFileName(const QString& name)
{
    return CGlobal::isBareFileName(name);
}

int CInstall::deployVMwareComponent(const QString& location, const QString& componentFile,
                                    const QStringList& parameters, bool selfUpdate, QString& logText,
                                    QString& messageId, qint64& pid)
{
    Q_UNUSED(selfUpdate)
    // Nothing in this installer learns a process id; the caller's value is never left stale.
    pid = 0;
    m_stoppedBeforeLaunch = false;
    KAV_LOG_INFO(QStringLiteral("Deploying component %1 at location %2 with parameters %3")
                     .arg(componentFile, location, parameters.join(QLatin1Char(' '))));
    // Every path below is built from the name, and the clean-up removes what
    // they name: only a plain file name (also once ".zip" is taken out) is used.
    // A failed item says why: every road sets the message id and a log that
    // names the cause.
    if (!isBareFileName(componentFile) || !isBareFileName(withoutZip(componentFile))) {
        const QString why = QStringLiteral("The component file name [%1] is not a plain file name; nothing is installed")
                                .arg(componentFile);
        KAV_LOG_ERROR(why);
        messageId = text(KavConst::UpdateBadParameter);
        logText = framedLog(componentFile, why + QLatin1Char('\n'), static_cast<int>(COMMON_FAILED));
        return kItemException;
    }

    int exitStatus = 100;
    QString message = text(KavConst::UpdateFailed);
    int result = kItemException;
    QString name = componentFile;
    QString folder = location;
    if (!getOfflineBundleZip(name, folder)) {
        if (!m_stoppedBeforeLaunch) {
            KAV_LOG_ERROR(QStringLiteral("Failed to get the bundle zip from the component %1 located at %2")
                              .arg(componentFile, location));
            messageId = message;
            logText = framedLog(componentFile, QStringLiteral("Nothing is installed: %1\n").arg(m_refusal),
                                static_cast<int>(COMMON_FAILED));
        }
        removeUnpacked(location, componentFile, m_unpacked);
        return result;
    }
    if (stopRequested(QStringLiteral("the installation of %1").arg(name))) {
        removeUnpacked(location, componentFile, m_unpacked);
        return result;
    }
    KAV_LOG_INFO(QStringLiteral("Component bundle identified is %1 at location %2").arg(name, folder));
    const bool firmware = name.trimmed().endsWith(QLatin1String(".vmexe"), Qt::CaseInsensitive);
    const QString installable = QDir(folder).absoluteFilePath(name);
    QString consoleOutput;
    QString cause;
    if (firmware) {
        QStringList args;
        if (!parameters.isEmpty()) {
            args = parameters;
            KAV_LOG_INFO(QStringLiteral("Setting the passed parameters %1").arg(args.join(QLatin1Char(' '))));
        } else {
            args << QStringLiteral("-s") << QStringLiteral("-f");
            KAV_LOG_INFO(QStringLiteral("Setting the default hw component parameters %1").arg(args.join(QLatin1Char(' '))));
        }
        if (configureComponentLog(componentFile)) {
            KAV_LOG_ERROR(QStringLiteral("Unable to configure component log"));
            cause = QStringLiteral("Unable to configure component log %1; the package %2 is not run\n")
                        .arg(text(KavConst::DORQ_LOG_FILE), name);
        } else {
            KAV_LOG_INFO(QStringLiteral("Deploying component (%1) using command (%2)").arg(name, shown(installable, args)));
            QString notStarted;
            exitStatus = runToEnd(folder, installable, args, QString(), true, launchingWith(QString(), true), &notStarted);
            if (!notStarted.isEmpty()) {
                cause = QStringLiteral("The package %1 is not run: %2\n").arg(name, notStarted);
            } else {
                if (m_ended)
                    m_ended(exitStatus, QString(), false);
                KAV_LOG_INFO(QStringLiteral("The operation return code is : (%1)").arg(exitStatus));
                result = exitStatus;
                mp_parser->clearResults();
                mp_parser->calculateMessageId(exitStatus, message);
            }
        }
    } else {
        QStringList args = QStringList() << QStringLiteral("software") << QStringLiteral("vib") << QStringLiteral("install");
        if (!parameters.isEmpty()) {
            args << parameters;
            KAV_LOG_INFO(QStringLiteral("Appending passed parameters to defualt sw component parameters %1")
                             .arg(args.join(QLatin1Char(' '))));
        } else {
            KAV_LOG_INFO(QStringLiteral("Setting the default sw component parameters %1").arg(args.join(QLatin1Char(' '))));
        }
        const QString refused = checkOffOption(parameters);
        if (!refused.isEmpty()) {
            cause = QStringLiteral("The parameter %1 would switch off the signature or acceptance checks of esxcli; the "
                                   "bundle %2 is not installed\n")
                        .arg(refused, name);
            KAV_LOG_ERROR(QStringLiteral("The parameter %1 would switch off the signature or acceptance checks of "
                                         "esxcli; the bundle %2 is not installed")
                              .arg(refused, installable));
            message = text(KavConst::UpdateBadParameter);
        } else {
            args << QStringLiteral("-d") << installable;
            const QString consoleLog = folder + QLatin1Char('/') + QString(componentFile).remove(QStringLiteral("zip"))
                + QStringLiteral("log");
            const QString program = QStringLiteral("esxcli");
            KAV_LOG_INFO(QStringLiteral("Deploying component (%1) using command (%2)").arg(installable, shown(program, args)));
            QString notStarted;
            const int ended =
                runToEnd(QString(), program, args, consoleLog, true, launchingWith(consoleLog, false), &notStarted);
            const bool consoleRead = notStarted.isEmpty() && CGlobal::readFromFile(consoleOutput, consoleLog);
            if (m_ended && notStarted.isEmpty())
                m_ended(ended, consoleOutput, consoleRead);
            if (!notStarted.isEmpty()) {
                cause = QStringLiteral("esxcli is not started: %1\n").arg(notStarted);
            } else if (!consoleRead) {
                KAV_LOG_ERROR(QStringLiteral("Unable to read from console log file : [%1]").arg(consoleLog));
                cause = QStringLiteral("Unable to read the output of esxcli\n");
            } else {
                KAV_LOG_INFO(QStringLiteral("Console output is : [%1]").arg(consoleOutput));
                mp_parser->clearResults();
                int parsedStatus = 0;
                QString parsedMessage;
                if (mp_parser->process(consoleOutput, CEsxcliOutputParser::VIB_INSTALL) != 0
                    || mp_parser->getDeployResults(parsedStatus, parsedMessage) != 0) {
                    KAV_LOG_ERROR(QStringLiteral("Processing esxcli console output failed"));
                    cause = QStringLiteral("Processing esxcli console output failed\n");
                } else {
                    exitStatus = parsedStatus;
                    message = parsedMessage;
                    result = exitStatus == 100 ? kItemException : 0;
                }
            }
        }
    }

    commonExitStatus status = COMMON_FAILED;
    mapESXiReturnCode(exitStatus, status);
    if (firmware && cause.isEmpty())
        logText = getCompUpdateLog();
    else if (cause.isEmpty() || consoleOutput.isEmpty() || consoleOutput.endsWith(QLatin1Char('\n')))
        logText = framedLog(componentFile, consoleOutput + cause, static_cast<int>(status));
    else
        logText = framedLog(componentFile, consoleOutput + QLatin1Char('\n') + cause, static_cast<int>(status));
    messageId = message;
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postEventLog(logText, status, componentFile, true, 3, 1);
    removeUnpacked(location, componentFile, m_unpacked);
    return result;
}

void CInstall::setLaunchNotes(Launching launching, Ended ended)
{
    m_launching = std::move(launching);
    m_ended = std::move(ended);
}

std::function<bool(QString&)> CInstall::launchingWith(const QString& output, bool firmware) const
{
    if (!m_launching)
        return std::function<bool(QString&)>();
    const Launching note = m_launching;
    return [note, output, firmware](QString& why) { return note(output, firmware, why); };
}

bool CInstall::bundleOutcome(const QString& componentFile, const QString& consoleOutput, int& result,
                             QString& logText, QString& messageId)
{
    CEsxcliOutputParser parser;
    int exitStatus = 0;
    QString message;
    if (parser.process(consoleOutput, CEsxcliOutputParser::VIB_INSTALL) != 0
        || parser.getDeployResults(exitStatus, message) != 0)
        return false;
    commonExitStatus status = COMMON_FAILED;
    mapESXiReturnCode(exitStatus, status);
    result = exitStatus == 100 ? kItemException : 0;
    messageId = message;
    logText = text(KavConst::LOG_ENTRY_TAG) + QStringLiteral("\nComponent name : %1\n").arg(componentFile) + consoleOutput
        + QStringLiteral("Return Code : %1").arg(static_cast<int>(status)) + text(KavConst::LOG_END_TAG);
    return true;
}

int CInstall::firmwareOutcome(int exitStatus, QString& logText, QString& messageId)
{
    CEsxcliOutputParser parser;
    parser.calculateMessageId(exitStatus, messageId);
    logText = getCompUpdateLog();
    return exitStatus;
}

bool CInstall::getOfflineBundleZip(QString& name, QString& location)
{
    QString outer = location;
    QString archive = name;
    QString target = withoutZip(name);
    const QString package = QString(name).remove(QStringLiteral("zip")) + QStringLiteral("vmexe");
    m_unpacked.clear();
    m_refusal.clear();
    // Each refusal is logged and kept for the item's result log.
    const auto refuse = [this](const QString& why) {
        KAV_LOG_ERROR(why);
        m_refusal = why;
        return false;
    };
    quint64 budget = CGlobal::zipBudgetBytes();
    for (int level = 1; level <= kMaxArchiveLevels; ++level) {
        const QString targetPath = outer + QLatin1Char('/') + target;
        // Unpacked only into a folder made here: whatever is already there
        // (the staging directory's own files, another folder) is not ours to
        // fill or to remove afterwards.
        const QFileInfo existing(targetPath);
        if (existing.exists() || existing.isSymLink()) {
            return refuse(QStringLiteral("The folder %1 already exists; the archive %2 is not unpacked into it")
                              .arg(targetPath, archive));
        }
        if (!makeFreshFolder(targetPath)) {
            return refuse(QStringLiteral("Failed to create a sub directory %1 inside %2 directory %2")
                              .arg(target, QDir(outer).absolutePath()));
        }
        if (level == 1)
            m_unpacked = targetPath;
        const QString archivePath = outer + QLatin1Char('/') + archive;
        QString unzipRefusal, unpackFailure;
        if (CGlobal::unzipComponent(archivePath, targetPath, &budget, &unzipRefusal, &unpackFailure)) {
            QString why = QStringLiteral("Failed to unzip the component %1 to directory %2").arg(archivePath, targetPath);
            // An entry that failed while unpacking is named with its cause.
            if (!unpackFailure.isEmpty())
                why += QStringLiteral(": ") + unpackFailure;
            refuse(why);
            if (!unzipRefusal.isEmpty())
                m_refusal = unzipRefusal;
            return false;
        }
        if (QFileInfo::exists(targetPath + QLatin1Char('/') + package)) {
            addOwnerExecute(targetPath);
            name = package;
            location = targetPath;
            return true;
        }
        QString bundle;
        if (CGlobal::getBundleZip(targetPath, bundle)) {
            return refuse(QStringLiteral("Unable find bundle zip file at location[%1]").arg(targetPath));
        }
        const QString bundlePath = QDir(targetPath).absoluteFilePath(bundle);
        if (stopRequested(QStringLiteral("the verification of %1").arg(bundlePath)))
            return false;
        QStringList args = text(KavConst::validateVIBCommand).split(QLatin1Char(' '));
        const QString program = args.takeFirst();
        args << bundlePath;
        KAV_LOG_INFO(QStringLiteral("Running command [%1] to validate the bundle file").arg(shown(program, args)));
        const QString validateLog = targetPath + QLatin1Char('/') + withoutZip(bundle) + QStringLiteral("_validate.log");
        if (runToEnd(QString(), program, args, validateLog) == 0) {
            name = bundle;
            location = targetPath;
            return true;
        }
        KAV_LOG_INFO(QStringLiteral("Zip file [%1] is not a bundle zip file").arg(bundlePath));
        outer = targetPath;
        archive = bundle;
        target = withoutZip(bundle);
        if (!isBareFileName(target)) {
            return refuse(QStringLiteral("The archive name [%1] is not a plain file name").arg(bundle));
        }
    }
    return refuse(QStringLiteral("Component %1 at location %2 has %3 number zip nesting levels, expected zip nesting "
                                 "level is %4")
                      .arg(name, location)
                      .arg(kMaxArchiveLevels + 1)
                      .arg(kMaxArchiveLevels));
}

bool CInstall::stopRequested(const QString& before)
{
    if (!m_stopRequested || !m_stopRequested())
        return false;
    m_stoppedBeforeLaunch = true;
    KAV_LOG_INFO(QStringLiteral("Stopped on request before %1: nothing is launched").arg(before));
    return true;
}

bool CInstall::configureComponentLog(const QString& componentFile)
{
    bool failed = false;
    const QString dir = CSysRoot::path(text(KavConst::DORQ_LOG_DIR));
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to create directory path %1.").arg(dir));
        failed = true;
    }
    const QString path = CSysRoot::path(text(KavConst::DORQ_LOG_FILE));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        KAV_LOG_ERROR(QStringLiteral("Unable to open/create file %1.").arg(path));
        return true;
    }
    QTextStream out(&file);
    out.setCodec(QTextCodec::codecForName("UTF-8"));
    out << text(KavConst::LOG_ENTRY_TAG);
    if (componentFile.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive))
        out << QStringLiteral("\n\nSource:   %1\nLog Date: %2\n\n")
                   .arg(componentFile, QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
    out.flush();
    file.close();
    return failed || file.error() != QFileDevice::NoError;
}

QString CInstall::getCompUpdateLog()
{
    QString result = text(KavConst::NO_LOG_TAG);
    QFile file(CSysRoot::path(text(KavConst::DORQ_LOG_FILE)));
    // Read as bytes: carriage returns are part of a package's log and stay.
    if (file.open(QIODevice::ReadOnly)) {
        const QString all = QString::fromUtf8(file.readAll());
        const QString tag = text(KavConst::LOG_ENTRY_TAG);
        const int at = all.lastIndexOf(tag);
        result = tag + (at < 0 ? all : all.mid(at + tag.size()));
    }
    QString clean;
    clean.reserve(result.size());
    for (const QChar c : result) {
        const ushort u = c.unicode();
        const bool control = u <= 7 || u == 12 || (u >= 14 && u <= 31) || u == 127;
        if (!control)
            clean.append(c);
    }
    return clean;
}

bool CInstall::generateComponentLogFile(const QString& componentFile, const QString& logText)
{
    if (!isBareFileName(componentFile)) {
        KAV_LOG_WARN(QStringLiteral("Not able to open component log file [%1] to write the log").arg(componentFile));
        return true;
    }
    const int zip = componentFile.indexOf(QLatin1String(".zip"));
    const QString fileName = (zip < 0 ? componentFile : componentFile.left(zip)) + QStringLiteral(".log");
    QDir dir(CGlobal::g_engineTmpDir.absolutePath());
    const QString sub = QStringLiteral("localhost");
    if (!dir.cd(sub) && dir.mkdir(sub))
        dir.cd(sub);
    const QString path = dir.absoluteFilePath(fileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        KAV_LOG_WARN(QStringLiteral("Not able to open component log file [%1] to write the log").arg(path));
        return true;
    }
    QTextStream out(&file);
    out << logText;
    out.flush();
    file.close();
    return false;
}

void CInstall::mapESXiReturnCode(int exitStatus, commonExitStatus& status)
{
    switch (exitStatus) {
    case 0:
        status = COMMON_INSTALLED;
        break;
    case 1:
        status = COMMON_REBOOT_REQUIRED;
        break;
    case 2:
        status = COMMON_UP_TO_DATE;
        break;
    default:
        status = COMMON_FAILED;
        break;
    }
}
