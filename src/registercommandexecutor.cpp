// CRegisterCommandExecutor: the register command and the registration step of
// the deploy and set commands.
#include "registercommandexecutor.h"

#include <stdexcept>
#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "norvtoolsservicemanager.h"
#include "risadapter.h"
#include "risinterface.h"
#include "stagingdirectory.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const int kInstallWaitMs = 5000;

bool is(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

} // namespace

CRegisterCommandExecutor::CRegisterCommandExecutor(bool autoMode, bool silent,
                                                   QSharedPointer<CNorvToolsServiceManager> serviceManager,
                                                   QSharedPointer<CCommandExecutor> start, QString programPath,
                                                   CRISAdapter& adapter, CRISInterface& recordsView, bool ignoreMode,
                                                   bool installOnly)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_serviceManager(std::move(serviceManager))
    , m_start(std::move(start))
    , m_programPath(std::move(programPath))
    , mp_risAdapter(&adapter)
    , m_ignoreMode(ignoreMode)
    , m_installOnly(installOnly)
{
    if (m_serviceManager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CNorvToolsServiceManagerSharedPtr");
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

bool CRegisterCommandExecutor::isCommandAllowed()
{
    if (!m_keloAccessible)
        return true;
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = mp_risInterface->getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    if ((selfUpdate && is(state, "Installing")) || is(state, "Pending")
        || !state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
        return true;
    printUserMessage(QStringLiteral("Current deploy status is %1. Register command is not allowed").arg(state), true,
                     true, MSG_INFO, 0);
    return false;
}

RetCode CRegisterCommandExecutor::execute()
{
    m_keloAccessible = mp_risAdapter->KeloversionAndUDCcheck() == RC_NoError;
    if (!isCommandAllowed())
        return RC_NotAllowed;
    KAV_LOG_INFO(QStringLiteral("Kelo Accessibility = %1").arg(m_keloAccessible ? 1 : 0));
    const RetCode result = registerService();
    if (result == RC_NoError) {
        printUserMessage(QStringLiteral("Registration successful"), true, true, MSG_INFO, 7);
        postEvent(QStringLiteral("KAV service is registered successfully"));
    } else if (!m_installFailed) {
        // The start executor has told why the service did not start.
        printUserMessage(QStringLiteral("Registration failed"), true, true, MSG_ERROR, 7);
        postEvent(QStringLiteral("KAV service registration failed"));
    } else {
        // The install failed: the user learns why, what stands and what to
        // run once the cause is mended.
        const QString cause = m_installFailure.isEmpty() ? QStringLiteral("the service could not be installed")
                                                          : m_installFailure;
        printUserMessage(QStringLiteral("Registration failed: %1").arg(cause), true, true, MSG_ERROR, 7);
        const QString advice = QStringLiteral("KAV service is not registered: once the cause is mended, run kav "
                                              "-register once to register and start it");
        printUserMessage(m_autoMode.isEmpty() ? QStringLiteral("The %1").arg(advice)
                                              : QStringLiteral("Mode %1 is set, but the %2").arg(m_autoMode, advice),
                         true, true, MSG_INFO, 0);
        postEvent(QStringLiteral("KAV service registration failed"));
    }
    ensureStagingDirectory();
    return result;
}

RetCode CRegisterCommandExecutor::registerService()
{
    m_installFailed = false;
    const QString mode = m_keloAccessible ? mp_risInterface->getString(kOwn, QStringLiteral("Mode")) : QString();
    const bool autoMode = mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    m_autoMode = autoMode ? mode : QString();
    if (!m_ignoreMode && m_keloAccessible && !autoMode)
        return RC_NoError;

    const int status = m_serviceManager->getServiceStatus();
    if (status == CNorvToolsServiceManager::ServiceStatusRunning
        || status == CNorvToolsServiceManager::ServiceStatusStopped) {
        printUserMessage(QStringLiteral("Service already registered"), true, true, MSG_INFO, 0);
    } else {
        const bool failed = m_serviceManager->installService(m_programPath);
        CNORVTOOLSApplication::timeToWait(kInstallWaitMs);
        KAV_LOG_INFO(QStringLiteral("installService status is = %1").arg(failed ? 1 : 0));
        if (failed) {
            m_installFailed = true;
            m_installFailure = m_serviceManager->installFailure();
            return RC_Failure;
        }
    }
    if (m_installOnly)
        return RC_NoError;
    const RetCode started = m_start->execute();
    KAV_LOG_INFO(QStringLiteral("start command retCode is = %1").arg(static_cast<int>(started)));
    return started;
}

void CRegisterCommandExecutor::ensureStagingDirectory()
{
    if (!m_keloAccessible)
        return;
    const QString dir = mp_risInterface->getString(kOwn, QStringLiteral("StagingDirectory"));
    QString reason;
    if (!CStagingDirectory::create(dir, &reason))
        KAV_LOG_WARN(QStringLiteral("The staging directory %1 is not created: %2").arg(dir, reason));
}
