// CNorvToolsLinuxServiceManager, first form.
#include "norvtoolslinuxservicemanager.h"

#include <QFileInfo>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "sysroot.h"

namespace {

bool notBuilt(const char* what)
{
    KAV_LOG_ERROR(QStringLiteral("%1 the KAV service is not available in this build").arg(QLatin1String(what)));
    return true;
}

} // namespace

CNorvToolsLinuxServiceManager::CNorvToolsLinuxServiceManager(CRISInterface& recordsView)
    : m_risInterface(recordsView)
    , m_startRequested(false)
    , m_stopRequested(false)
{ }

CNorvToolsLinuxServiceManager::~CNorvToolsLinuxServiceManager() = default;

int CNorvToolsLinuxServiceManager::getServiceStatus()
{
    const bool pidFile = QFileInfo::exists(CSysRoot::path(QLatin1String(KavConst::PidFile)));
    if (m_stopRequested && pidFile)
        return ServiceStatusStopRequested;
    if (m_startRequested && !pidFile)
        return ServiceStatusStartRequested;
    if (!QFileInfo::exists(CSysRoot::path(QLatin1String(KavConst::InitScriptFile))))
        return ServiceStatusNotRegistered;
    return pidFile ? ServiceStatusRunning : ServiceStatusStopped;
}

bool CNorvToolsLinuxServiceManager::startService()
{
    return notBuilt("Starting");
}

bool CNorvToolsLinuxServiceManager::stopService()
{
    return notBuilt("Stopping");
}

bool CNorvToolsLinuxServiceManager::installService(QString serviceArgument)
{
    Q_UNUSED(serviceArgument)
    return notBuilt("Installing");
}

bool CNorvToolsLinuxServiceManager::unInstallService()
{
    return notBuilt("Removing");
}

bool CNorvToolsLinuxServiceManager::checkLinuxOSVersion()
{
    return false;
}
