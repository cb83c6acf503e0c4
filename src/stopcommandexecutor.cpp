// CStopCommandExecutor: the stop command and the stop step of deregistration.
#include "stopcommandexecutor.h"

#include <QElapsedTimer>

#include <stdexcept>
#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "norvtoolsservicemanager.h"
#include "risadapter.h"
#include "risinterface.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const int kFirstWaitMs = 20000;
const int kPollMs = 10000;
const int kGiveUpMs = 299999;
const int kQueuedUpdateInProgress = 85;
const int kRegularUpdates = 82;

bool isOnDemand(const QString& mode)
{
    return mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
}

} // namespace

CStopCommandExecutor::CStopCommandExecutor(bool autoMode, bool silent,
                                           QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                           CRISAdapter& adapter, CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , mp_risAdapter(&adapter)
    , m_keloAccessible(false)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    const bool namespaceExists = mp_risAdapter->doesNORVKAVNameSpaceExists();
    if (!m_keloAccessible || !namespaceExists)
        return true;
    const QString status = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const int updateMode = mp_risInterface->getUpdateMode();
    const QString requestor = mp_risInterface->getString(kOwn, QStringLiteral("OperationRequestor"));
    const bool selfUpdate = mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    if (requestStateAllows(status, selfUpdate, updateMode != kQueuedUpdateInProgress && updateMode != kRegularUpdates)) {
        if (status.compare(QLatin1String("Scheduled"), Qt::CaseInsensitive) == 0)
            print(QStringLiteral("A deploy request has been Scheduled at %1. Scheduled deploy request will not be "
                                 "processed when the service is stopped.")
                      .arg(mp_risInterface->getScheduleTime()));
        // Only a running service takes a stop request; for any other the
        // run says what it found instead.
        if (m_serviceManager->getServiceStatus() == CNorvToolsServiceManager::ServiceStatusRunning)
            print(QStringLiteral("KAV Service accepted the stop request successfully"));
        return true;
    }
    if (updateMode == kQueuedUpdateInProgress
        && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
        print(QStringLiteral("Stop command is not allowed when Kelo queued update is in progress"));
    else
        print(QStringLiteral("Current deploy status is %1. stop command is not allowed").arg(status));
    return false;
}

RetCode CStopCommandExecutor::execute()
{
    m_keloAccessible = mp_risAdapter->KeloversionAndUDCcheck() == RC_NoError;
    const QString mode = mp_risInterface->getString(kOwn, QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return RC_NotAllowed;

    switch (m_serviceManager->getServiceStatus()) {
    case CNorvToolsServiceManager::ServiceStatusRunning:
        if (!stopRunningService())
            return RC_Failure;
        break;
    case CNorvToolsServiceManager::ServiceStatusStopped:
        print(QStringLiteral("KAV is not running as a service"));
        break;
    case CNorvToolsServiceManager::ServiceStatusNotRegistered:
        KAV_LOG_WARN(QStringLiteral("Failed to get details of KAV Service; KAV may not be registered as a service\n"));
        if (!isOnDemand(mode)) {
            print(QStringLiteral("KAV is not registered as a service; there is no service to stop"));
            return RC_Failure;
        }
        [[fallthrough]];
    default:
        if (isOnDemand(mode))
            print(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        else
            print(QStringLiteral("KAV Service could not be stopped"));
        return RC_Failure;
    }
    return recordStopped(mode);
}

bool CStopCommandExecutor::stopRunningService()
{
    // The service takes the same lock around each controller exchange, so the
    // signal arrives between two of them. Without the lock the stop is still
    // sent: the service ends after its current tick either way.
    {
        const CRISAdapter::RestLock lock(*mp_risAdapter);
        if (!lock.held())
            KAV_LOG_ERROR(QStringLiteral("Unable to lock kelorest.lock"));
        print(QStringLiteral("KAV Service is running; stopping it"));
        m_serviceManager->stopService();
    }

    CNORVTOOLSApplication::timeToWait(kFirstWaitMs);
    int status = m_serviceManager->getServiceStatus();
    if (status == CNorvToolsServiceManager::ServiceStatusStopRequested) {
        // The service is finishing its current operation.
        QElapsedTimer timer;
        timer.start();
        print(QStringLiteral("Waiting for KAV Service to stop"));
        while (status == CNorvToolsServiceManager::ServiceStatusStopRequested) {
            CGlobal::sleep(static_cast<int>(CSysRoot::scaledMs(kPollMs)));
            status = m_serviceManager->getServiceStatus();
            if (status == CNorvToolsServiceManager::ServiceStatusStopRequested
                && timer.elapsed() > CSysRoot::scaledMs(kGiveUpMs)) {
                print(QStringLiteral("KAV Service is performing an operation, Check the service status after the "
                                     "operation is completed"));
                return true;
            }
        }
    }
    if (status == CNorvToolsServiceManager::ServiceStatusStopped) {
        print(QStringLiteral("KAV Service stopped successfully"));
        return true;
    }
    print(QStringLiteral("KAV Service could not be stopped"));
    return false;
}

RetCode CStopCommandExecutor::recordStopped(const QString& mode)
{
    mp_risInterface->setString(kOwn, QStringLiteral("ServiceState"),
                               isOnDemand(mode) ? QStringLiteral("Disabled") : QStringLiteral("Stopped"));
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("KAV Service stopped successfully"), 7);
    postEvent(QStringLiteral("KAV Service stopped successfully"));
    return RC_NoError;
}
