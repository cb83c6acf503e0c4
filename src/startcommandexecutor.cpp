// CStartCommandExecutor: the start command and the start step of registration.
#include "startcommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "constants.h"
#include "norvtoolsapplication.h"
#include "norvtoolsservicemanager.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const int kStartWaitMs = 20000;

} // namespace

CStartCommandExecutor::CStartCommandExecutor(bool autoMode, bool silent,
                                             QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                             CRISAdapter& adapter, CRISInterface& recordsView, bool queuedUpdateMode)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , mp_risAdapter(&adapter)
    , m_keloAccessible(false)
    , m_queuedUpdateMode(queuedUpdateMode)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

bool CStartCommandExecutor::isCommandAllowed()
{
    if (!m_keloAccessible)
        return true;
    const QString status = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    if (requestStateAllows(status, selfUpdate, m_queuedUpdateMode))
        return true;
    print(QStringLiteral("Current deploy status is %1. start command is not allowed").arg(status));
    return false;
}

RetCode CStartCommandExecutor::execute()
{
    m_keloAccessible = mp_risAdapter->KeloversionAndUDCcheck() == RC_NoError;
    if (!isCommandAllowed())
        return RC_Failure;
    const QString mode = m_keloAccessible ? mp_risInterface->getString(kOwn, QStringLiteral("Mode")) : QString();
    const QString verify = mp_risInterface->getString(kOwn, QStringLiteral("Verify"));
    // The verification after a deployment runs in the service, also in the
    // on-demand mode.
    const bool serviceWanted = mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)
        || (!m_queuedUpdateMode && verify.compare(QLatin1String("autoVerify"), Qt::CaseInsensitive) == 0)
        || !m_keloAccessible;
    if (!serviceWanted) {
        print(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        return RC_Failure;
    }

    switch (m_serviceManager->getServiceStatus()) {
    case CNorvToolsServiceManager::ServiceStatusStopped:
        return startStoppedService();
    case CNorvToolsServiceManager::ServiceStatusRunning:
        print(QStringLiteral("KAV Service is already running"));
        return RC_NoError;
    case CNorvToolsServiceManager::ServiceStatusNotRegistered:
        print(QStringLiteral("Failed to get details of KAV Service; KAV may not be registered as a service"));
        return RC_Failure;
    default:
        return RC_Failure;
    }
}

RetCode CStartCommandExecutor::startStoppedService()
{
    const QString failed = QStringLiteral("Failed to start KAV Service");
    const QString failedEvent = QStringLiteral("KAV failed to start its service");
    if (m_serviceManager->startService()) {
        print(failed, MSG_ERROR, 7);
        postEvent(failedEvent);
        return RC_Failure;
    }
    CNORVTOOLSApplication::timeToWait(kStartWaitMs);
    QString text;
    QString event;
    RetCode result = RC_NoError;
    switch (m_serviceManager->getServiceStatus()) {
    case CNorvToolsServiceManager::ServiceStatusRunning:
        text = event = QStringLiteral("KAV Service started successfully");
        break;
    case CNorvToolsServiceManager::ServiceStatusStartRequested:
        // The pid file has not appeared yet: started, not failed.
        text = QStringLiteral("KAV Service accepted the start request successfully\nCheck the service status after "
                              "some time");
        event = text.simplified();
        break;
    default:
        text = failed;
        event = failedEvent;
        result = RC_Failure;
        break;
    }
    print(text, MSG_INFO, 7);
    postEvent(event);
    return result;
}
