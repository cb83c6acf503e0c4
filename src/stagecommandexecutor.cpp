// CStageCommandExecutor: the gate, the outcome writer and the recognition of
// the agent's own package.
#include "stagecommandexecutor.h"

#include <QDir>

#include <utility>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risinterface.h"
#include "securityutility.h"

namespace {

const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);

int versionNumber(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The version of an agent package name (lower case): what follows the first
// "kav-", up to a second "kav-", cut before the first ".linux".
QString agentPackageVersion(const QString& lowerName)
{
    const QLatin1String marker("kav-");
    const int start = lowerName.indexOf(marker);
    if (start < 0)
        return QString();
    QString version = lowerName.mid(start + marker.size());
    const int second = version.indexOf(marker);
    if (second >= 0)
        version.truncate(second);
    const int cut = version.indexOf(QLatin1String(".linux"));
    if (cut >= 0)
        version.truncate(cut);
    return version;
}

} // namespace

CStageCommandExecutor::CStageCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter,
                                             CRISInterface& recordsView, QSharedPointer<CCommandExecutor> clearStaging,
                                             QSharedPointer<CSecurityUtility> security, bool offlineEnvironment,
                                             bool queuedUpdateMode)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_offlineEnvironment(offlineEnvironment)
    , m_queuedUpdateMode(queuedUpdateMode)
    , m_clearStaging(std::move(clearStaging))
    , m_security(std::move(security))
{ }

CStageCommandExecutor::~CStageCommandExecutor() = default;

bool CStageCommandExecutor::isCommandAllowed()
{
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString mode = mp_risInterface->getString(kSettings, QStringLiteral("OperationMode"));
    const bool offlineMode = mode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0;
    if (m_offlineEnvironment) {
        if (!offlineMode) {
            printUserMessage(
                QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not proceed"),
                true, true, MSG_ERROR, 0);
            return false;
        }
        KAV_LOG_INFO(QStringLiteral("Stage Command, Mode is recognised as Offline"));
    } else if (offlineMode) {
        printUserMessage(
            QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not proceed"),
            true, true, MSG_ERROR, 0);
        return false;
    }
    if (!isOneOf(state, {"Pending", "Staged", "Scheduled"})) {
        printUserMessage(QStringLiteral("Current deploy status is %1. Staging not allowed").arg(state), true, true,
                         MSG_INFO, 0);
        return false;
    }
    if (CGlobal::checkForRunningNORVDAKInstance()) {
        printUserMessage(QStringLiteral("An instance of DAK is already running. Staging not allowed"), true, true,
                         MSG_INFO, 0);
        return false;
    }
    return true;
}

RetCode CStageCommandExecutor::updateRequestStatus(const QString& state, const QString& message, RetCode code,
                                                   bool activatedWithoutDependencyReport, RetCode additionalCode,
                                                   const QStringList& additionalArguments,
                                                   const QString& dakMessageId)
{
    QString newState = state;
    QList<RetCode> codes;
    QList<QStringList> argumentLists;

    if (mp_risInterface->isScheduleRequest() && state != QLatin1String("Activated")
        && mp_risInterface->getScheduleStatus().compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0) {
        if (mp_risInterface->getScheduleOption().compare(QLatin1String("StageImmediatelyAndRetryAtDeployTime"),
                                                         Qt::CaseInsensitive)
                == 0
            && state.compare(QLatin1String("StageFailed"), Qt::CaseInsensitive) == 0) {
            codes << RC_RetryStageAtScheduleTime;
            // 70 has no arguments; an empty list keeps the next code's aligned.
            if (additionalCode != RC_NoAdditionalMessage)
                argumentLists << QStringList();
        }
        newState = QStringLiteral("Scheduled");
    }

    if (m_failedDependency && newState.compare(QLatin1String("StageFailed"), Qt::CaseInsensitive) == 0) {
        // The names joined as every other failed-dependency message joins
        // them: no leading comma.
        QStringList names;
        for (const HSharedPtr& component : m_failedDependencyComponents) {
            bool ok = false;
            names << (component ? component->gs(QStringLiteral("ComponentFileName"), ok) : QString());
        }
        codes << RC_FailedDependencyComponent;
        argumentLists << QStringList{names.join(QLatin1Char(','))};
    }

    if (additionalCode != RC_NoAdditionalMessage) {
        codes << additionalCode;
        argumentLists << additionalArguments;
    }

    const RetCode written = setStatusAndMessageID(newState, code, codes, activatedWithoutDependencyReport,
                                                  QStringList(), argumentLists, dakMessageId);
    if (written != RC_NoError)
        return written;
    printUserMessage(message, true, true, MSG_INFO, 0);
    return code;
}

void CStageCommandExecutor::setFailedDependencies(bool failed, const HIntentList& components)
{
    m_failedDependency = failed;
    m_failedDependencyComponents = components;
}

bool CStageCommandExecutor::isHigherVersion(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    const int major = versionNumber(parts.value(0));
    const int minor = versionNumber(parts.value(1));
    const int submajor = versionNumber(parts.value(2).section(QLatin1Char('-'), 0, 0));
    KAV_LOG_INFO(QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    if (major != KavConst::VersionMajor)
        return major > KavConst::VersionMajor;
    if (minor != KavConst::VersionMinor)
        return minor > KavConst::VersionMinor;
    return submajor > KavConst::VersionPatch;
}

bool CStageCommandExecutor::isSelfUpdateAllowed(const QString& folder, const QString& fileName, bool& isAgentPackage)
{
    const QString absolutePath = QDir(folder).absoluteFilePath(fileName);
    const QString lowerName = fileName.toLower();
    if (!lowerName.contains(QLatin1String("kav")))
        return false;
    isAgentPackage = true;
    const QString version = agentPackageVersion(lowerName);
    const bool allowed = isHigherVersion(version)
        || (CGlobal::isKAVSameVersion(version) && CGlobal::isKAVRewriteRequested(absolutePath));
    if (allowed)
        KAV_LOG_INFO(QStringLiteral("Available KAV component is %1").arg(lowerName));
    return allowed;
}

bool CStageCommandExecutor::getSelfUpdateDetails(const HIntentList& components, const QString& folder,
                                                 QString& fileName)
{
    KAV_LOG_INFO(QStringLiteral("Entered getSelfUpdateDetails"));
    for (const HSharedPtr& component : components) {
        bool ok = false;
        const QString name = component ? component->getStringMember(QStringLiteral("filename"), ok) : QString();
        if (!ok || name.isEmpty())
            continue;
        bool isAgentPackage = false;
        const bool allowed = isSelfUpdateAllowed(folder, name, isAgentPackage);
        if (isAgentPackage) {
            fileName = name;
            return allowed;
        }
    }
    return false;
}

bool CStageCommandExecutor::getCompNameAndVersion(const QString& fileName, QString& name, QString& version)
{
    Q_UNUSED(fileName)
    Q_UNUSED(name)
    Q_UNUSED(version)
    KAV_LOG_INFO(QStringLiteral("Entered getCompNameAndVersion"));
    return false;
}
