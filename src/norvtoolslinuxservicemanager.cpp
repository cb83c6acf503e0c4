// CNorvToolsLinuxServiceManager: install, remove, start, stop and status of
// the agent's service. Host tools run directly with argument lists (no
// shell); success is judged by the target files afterwards, not by the
// tools' exit status.
#include "norvtoolslinuxservicemanager.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <signal.h>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "sysroot.h"

namespace {

QString host(const char* path)
{
    return CSysRoot::path(QLatin1String(path));
}

// "%1%2": a directory and a name, mapped.
QString host(const char* dir, const char* name)
{
    return CSysRoot::path(QStringLiteral("%1%2").arg(QLatin1String(dir), QLatin1String(name)));
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path);
}

// Runs a host tool and waits for it; its output is discarded.
void runTool(const char* program, const QStringList& arguments)
{
    QByteArray output;
    CGlobal::runProcess(QString(), QLatin1String(program), arguments, output, KavConst::HostToolTimeoutMs);
}

void copyInto(const QString& source, const QString& directory)
{
    runTool("cp", {QStringLiteral("-f"), source, directory});
}

void removeFile(const QString& path)
{
    runTool("rm", {QStringLiteral("-f"), path});
}

} // namespace

CNorvToolsLinuxServiceManager::CNorvToolsLinuxServiceManager(CRISInterface& recordsView)
    : m_risInterface(recordsView)
    , m_startRequested(false)
    , m_stopRequested(false)
{ }

CNorvToolsLinuxServiceManager::~CNorvToolsLinuxServiceManager() = default;

bool CNorvToolsLinuxServiceManager::systemdVariantFor(const QString& osName, const QString& osVersion)
{
    bool ok = false;
    const double version = osVersion.toDouble(&ok);
    const int major = ok ? static_cast<int>(version) : 0;
    if (osName == QLatin1String("Red Hat Linux") && major > 6)
        return true;
    return osName == QLatin1String("SUSE Linux") && major > 14;
}

bool CNorvToolsLinuxServiceManager::checkLinuxOSVersion()
{
    QString name;
    QString version;
    if (!CGlobal::getOSDetails(name, version))
        return false;
    return systemdVariantFor(name, version);
}

qint64 CNorvToolsLinuxServiceManager::servicePid(QString& stale)
{
    QFile f(host(KavConst::PidFile));
    if (!f.exists())
        return 0;
    if (!f.open(QIODevice::ReadOnly)) {
        stale = QStringLiteral("unreadable");
        return 0;
    }
    const QByteArray line = f.readLine().trimmed();
    bool ok = false;
    const qint64 pid = line.toLongLong(&ok, 10);
    // A file left behind after a crash may name a process that has ended, or
    // one that now runs something else: it must neither be signalled nor
    // hold up a start.
    if (ok && CGlobal::isNORVKAVServiceProcess(pid))
        return pid;
    stale = QStringLiteral("\"%1\"").arg(QString::fromLatin1(line.left(24)));
    return 0;
}

int CNorvToolsLinuxServiceManager::getServiceStatus()
{
    const QString script = checkLinuxOSVersion() ? host(KavConst::SystemdScriptDir, KavConst::InitScriptName)
                                                 : host(KavConst::InitScriptDir, KavConst::InitScriptName);
    if (!exists(script))
        return ServiceStatusNotRegistered;
    QString stale;
    if (servicePid(stale) == 0) {
        if (!stale.isEmpty())
            KAV_LOG_INFO(QStringLiteral("Pid file names no running KAV service (%1): counts as absent").arg(stale));
        if (m_startRequested) {
            KAV_LOG_INFO(QStringLiteral("KAV Start service request pending"));
            return ServiceStatusStartRequested;
        }
        return ServiceStatusStopped;
    }
    if (m_stopRequested) {
        KAV_LOG_INFO(QStringLiteral("KAV Stop service request pending"));
        return ServiceStatusStopRequested;
    }
    return ServiceStatusRunning;
}

bool CNorvToolsLinuxServiceManager::startService()
{
    KAV_LOG_INFO(QStringLiteral("Start KAV service using command = [%1 %2]\n")
                     .arg(QLatin1String(KavConst::KavProgramName), QLatin1String(KavConst::ServiceArgument)));
    const QString directory = host(KavConst::ServiceProgramDir);
    qint64 pid = 0;
    if (CGlobal::runProcessDetached(directory, host(KavConst::ServiceProgramDir, KavConst::KavProgramName),
                                    {QLatin1String(KavConst::ServiceArgument)}, pid)) {
        m_startRequested = true;
        KAV_LOG_INFO(QStringLiteral("Starting KAV service Succeeded"));
        return false;
    }
    KAV_LOG_INFO(QStringLiteral("Starting KAV service failed"));
    return true;
}

bool CNorvToolsLinuxServiceManager::stopService()
{
    if (!exists(host(KavConst::PidFile)))
        return true;
    QString stale;
    const qint64 pid = servicePid(stale);
    if (pid == 0) {
        if (!stale.isEmpty())
            KAV_LOG_INFO(QStringLiteral("Pid file names no running KAV service (%1): no signal is sent").arg(stale));
        return true;
    }
    if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) {
        KAV_LOG_INFO(QStringLiteral("Stopping KAV service failed with status = %1\n").arg(-1));
        return true;
    }
    m_stopRequested = true;
    return false;
}

bool CNorvToolsLinuxServiceManager::installService(QString serviceArgument)
{
    Q_UNUSED(serviceArgument)
    m_installFailure.clear();
    return checkLinuxOSVersion() ? installSystemdUnit() : installInitScript();
}

bool CNorvToolsLinuxServiceManager::unInstallService()
{
    return checkLinuxOSVersion() ? unInstallSystemdUnit() : unInstallInitScript();
}

bool CNorvToolsLinuxServiceManager::installInitScript()
{
    const QString source = host(KavConst::ServiceSourceDir, KavConst::InitScriptName);
    if (!exists(source))
        return installFailed(false, QStringLiteral("KAV init script is not present in %1")
                                        .arg(QLatin1String(KavConst::ServiceSourceDir)));
    copyInto(source, host(KavConst::InitScriptDir));
    if (exists(host(KavConst::InitScriptDir, KavConst::InitScriptName)))
        return false;
    return installFailed(false, QStringLiteral("KAV init script name kavd copy to /etc/init.d directory failed\n"));
}

bool CNorvToolsLinuxServiceManager::installSystemdUnit()
{
    const QString unitSource = host(KavConst::ServiceSourceDir, KavConst::UnitFileName);
    if (!exists(unitSource))
        return installFailed(true, QStringLiteral("KAV service script is not present in %1")
                                       .arg(QLatin1String(KavConst::ServiceSourceDir)));
    const QString scriptDir = host(KavConst::SystemdScriptDir);
    const QString unitDir = host(KavConst::SystemdUnitDir);
    QDir().mkdir(scriptDir);
    QDir().mkdir(unitDir);
    copyInto(host(KavConst::ServiceSourceDir, KavConst::InitScriptName), scriptDir);
    copyInto(unitSource, unitDir);
    const QString unit = host(KavConst::SystemdUnitDir, KavConst::UnitFileName);
    runTool("systemctl", {QStringLiteral("enable"), unit});
    if (exists(host(KavConst::SystemdScriptDir, KavConst::InitScriptName)) && exists(unit))
        return false;
    return installFailed(true, QStringLiteral("KAV init script name kavd and kav.service copy to /lib/systemd/scripts/ "
                                              "and  /usr/lib/systemd/system/ directory failed\n"));
}

bool CNorvToolsLinuxServiceManager::installFailed(bool error, const QString& cause)
{
    if (error)
        KAV_LOG_ERROR(cause);
    else
        KAV_LOG_INFO(cause);
    m_installFailure = cause.simplified();
    return true;
}

bool CNorvToolsLinuxServiceManager::unInstallSystemdUnit()
{
    const QString script = host(KavConst::SystemdScriptDir, KavConst::InitScriptName);
    const QString unit = host(KavConst::SystemdUnitDir, KavConst::UnitFileName);
    runTool("systemctl", {QStringLiteral("disable"), unit});
    removeFile(script);
    removeFile(unit);
    if (!exists(script) && !exists(unit))
        return false;
    KAV_LOG_INFO(QStringLiteral("KAV Failed to delete kavd and kav.service\n"));
    return true;
}

bool CNorvToolsLinuxServiceManager::unInstallInitScript()
{
    const QString script = host(KavConst::InitScriptDir, KavConst::InitScriptName);
    if (!exists(script))
        return false;
    for (const char* link : KavConst::RunLevelLinks)
        removeFile(host(link));
    removeFile(script);
    if (!exists(script))
        return false;
    KAV_LOG_INFO(QStringLiteral("KAV Failed to delete kavd\n"));
    return true;
}
