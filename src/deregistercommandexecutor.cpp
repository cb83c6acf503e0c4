// CDeregisterCommandExecutor: the deregister command and the deregistration
// step of the set and verify commands.
#include "deregistercommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolsservicemanager.h"
#include "risadapter.h"
#include "risinterface.h"

CDeregisterCommandExecutor::CDeregisterCommandExecutor(bool autoMode, bool silent,
                                                       QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                                       QSharedPointer<CCommandExecutor> stop, CRISAdapter& adapter,
                                                       CRISInterface& recordsView, bool removeProvider)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , m_stop(std::move(stop))
    , mp_risAdapter(&adapter)
    , m_removeProvider(removeProvider)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CDeregisterCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    const RetCode result = removeService();
    return m_removeProvider ? removeProviderEntry(result) : result;
}

RetCode CDeregisterCommandExecutor::removeService()
{
    QString text = QStringLiteral("Service deregistration successful");
    QString event = QStringLiteral("KAV service deregistration successful");
    RetCode result = RC_NoError;
    // A service that was never installed is already deregistered: the stop
    // command would only report it missing.
    if (m_serviceManager->getServiceStatus() == CNorvToolsServiceManager::ServiceStatusNotRegistered) {
        KAV_LOG_INFO(QStringLiteral("KAV service is not installed; nothing to stop or uninstall"));
    } else if ((result = m_stop->execute()) != RC_NoError) {
        text = QStringLiteral("Failed to stop service. Service deregistration failed");
        event = QStringLiteral("KAV failed to stop its service. Service deregistration failed");
    } else if (m_serviceManager->unInstallService()) {
        result = RC_Failure;
        text = QStringLiteral("Service deregistration failed");
        event = QStringLiteral("KAV service deregistration failed");
    }
    printUserMessage(text, true, true, MSG_INFO, 7);
    postEvent(event);
    return result;
}

RetCode CDeregisterCommandExecutor::removeProviderEntry(RetCode serviceResult)
{
    if (!mp_risAdapter->doesNORVKAVNameSpaceExists())
        return serviceResult;
    const RetCode removed = mp_risAdapter->deregisterNorvToolsNS();
    if (removed != RC_NoError) {
        printUserMessage(QStringLiteral("Failed to remove the KAV RIS Provider"), true, true, MSG_ERROR, 0);
        return serviceResult != RC_NoError ? serviceResult : removed;
    }
    printUserMessage(QStringLiteral("Successfully removed KAV RIS Provider"), true, true, MSG_INFO, 0);
    for (const char* ns : {KavConst::NORVTOOLS_NS, KavConst::NORVTOOLS_SETTINGS_NS,
                           KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS})
        mp_risInterface->unInitialize(QLatin1String(ns));
    return serviceResult;
}
