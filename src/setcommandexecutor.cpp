// The set command: gate, value check, write-back and the steps after it.
#include "setcommandexecutor.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <utility>

#include "constants.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "logger.h"
#include "logtext.h"
#include "risadapter.h"
#include "risinterface.h"
#include "settingsfile.h"
#include "stagingdirectory.h"
#include "sysroot.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kAdministrator = QStringLiteral("OS Administrator");

bool is(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool isAnyOf(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (is(text, word))
            return true;
    }
    return false;
}

QString boolWord(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void logAudit(const QString& text)
{
    KAV_LOG_AT(CLogger::INFO, text, 7);
}

// A host directory path as stored: no trailing "/" (the root stays "/").
QString cleanDirectory(const QString& path)
{
    return QDir::cleanPath(path);
}

// The mapped directory, canonical when it exists.
QString canonicalMapped(const QString& hostPath)
{
    const QString mapped = CSysRoot::path(cleanDirectory(hostPath));
    const QString canonical = QFileInfo(mapped).canonicalFilePath();
    return canonical.isEmpty() ? mapped : canonical;
}

bool nests(const QString& inner, const QString& outer)
{
    return inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

CSetCommandExecutor::CSetCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                                         QSharedPointer<CCommandExecutor> registerService,
                                         QSharedPointer<CCommandExecutor> deregister,
                                         QSharedPointer<CCommandExecutor> exportConfig, QString programPath,
                                         bool import)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_parameterList(std::move(parameters))
    , m_registerExecutor(std::move(registerService))
    , m_deregisterExecutor(std::move(deregister))
    , m_exportExecutor(std::move(exportConfig))
    , m_programPath(std::move(programPath))
    , m_fromImport(import)
{ }

CSetCommandExecutor::~CSetCommandExecutor() = default;

void CSetCommandExecutor::setParameterList(HIntentList parameters)
{
    m_parameterList = std::move(parameters);
}

// --- the run ---

RetCode CSetCommandExecutor::execute()
{
    CRISInterface& r = *mp_risInterface;
    CNorvToolsNS agentCopy = r.getNorvToolsNS();
    CNorvToolsSettingsNS settingsCopy = r.getNorvToolsSettingsNS();
    bool agentChanged = false;
    bool settingsChanged = false;
    bool baselinePending = false;
    bool registerRequested = false;
    bool deregisterRequested = false;
    bool removeOldStaging = false;
    QString settingsMessages;
    QString agentMessages;
    QString oldStagingDirectory;
    RetCode result = RC_NoError;
    // A setting the administrator was told is refused makes the command
    // fail, whatever is written after it.
    RetCode refused = RC_NoError;
    auto reported = [&refused](bool written) {
        if (!written)
            refused = RC_Failure;
        return written;
    };

    for (const HSharedPtr& parameter : m_parameterList) {
        if (!parameter)
            continue;
        bool ok = false;
        const int id = parameter->gi(QStringLiteral("parameter_index"), ok);
        if (!ok)
            continue;
        const QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        if (id == 15 && is(value, "true"))
            m_selfUpdateRequested = true;
        if (!ok)
            continue;
        if (!isCommandAllowed(id, value)) {
            result = RC_NotAllowed;
            // The internal settings are refused without a word.
            if (id < 14 || id > 22)
                refused = RC_NotAllowed;
            continue;
        }
        if (!isArgumentsValueValid(id, value)) {
            printUserMessage(QStringLiteral("Argument value provided is invalid %1").arg(id), true, true, MSG_ERROR, 0);
            result = RC_InvalidSetValue;
            refused = RC_InvalidSetValue;
            continue;
        }
        bool changed = false;
        switch (id) {
        case 1: agentChanged |= reported(setPollingInterval(value.toInt(), agentCopy, agentMessages)); break;
        case 2:
            agentChanged |= setMode(value, agentCopy, agentMessages, registerRequested, deregisterRequested);
            break;
        case 3:
            if (!agentCopy.hasMember(QStringLiteral("StagingDirectory")))
                break;
            oldStagingDirectory = agentCopy.gs(QStringLiteral("StagingDirectory"), ok);
            agentChanged |= reported(
                setStagingDirectory(oldStagingDirectory, value, agentCopy, agentMessages, removeOldStaging));
            break;
        case 4: settingsChanged |= reported(setInstallationOptions(value, settingsCopy, settingsMessages)); break;
        case 5: settingsChanged |= reported(setIgnoreWarnings(value, settingsCopy, settingsMessages)); break;
        case 6: settingsChanged |= reported(setOptionalComponents(value, settingsCopy, settingsMessages)); break;
        case 7: settingsChanged |= reported(setRebootOptions(value, QString(), -1, settingsCopy, settingsMessages)); break;
        case 8: settingsChanged |= reported(setRebootOptions(QString(), value, -1, settingsCopy, settingsMessages)); break;
        case 9:
            settingsChanged |=
                reported(setRebootOptions(QString(), QString(), value.toInt(), settingsCopy, settingsMessages));
            break;
        case 10:
            settingsChanged |= reported(setUriBaseline(value, settingsCopy, settingsMessages, baselinePending, false));
            break;
        case 11: settingsChanged |= reported(setSaveLogs(value, settingsCopy, settingsMessages)); break;
        case 12: settingsChanged |= reported(setStageRetryCount(value.toInt(), settingsCopy, agentMessages)); break;
        case 13: settingsChanged |= reported(setTpmByPassFlag(value, settingsCopy, settingsMessages)); break;
        case 14: agentChanged |= setOperationRequestor(value, agentCopy); break;
        case 15: agentChanged |= setIsSelfUpdate(value, agentCopy); break;
        case 16: agentChanged |= setSelfUpdateStatus(value, agentCopy); break;
        case 17: agentChanged |= setKAVCompName(value, agentCopy); break;
        case 18: agentChanged |= setNORVDAKPID(value, agentCopy); break;
        case 19: settingsChanged |= setRequestStatus(value, settingsCopy); break;
        case 20: settingsChanged |= setBaselineVersion(value, settingsCopy); break;
        case 21: settingsChanged |= setInstallStageOccuredMode(value, settingsCopy); break;
        case 22: agentChanged |= setAutoVerify(value, agentCopy); break;
        case 23: settingsChanged |= reported(setRebootAllowed(value, settingsCopy, settingsMessages)); break;
        case 24:
            changed = reported(setEnableKeloQueuedUpdates(value, settingsCopy, settingsMessages));
            settingsChanged |= changed;
            // Switching the queued updates on drops the baseline; only when
            // the switch itself was written.
            if (changed && !m_fromImport && is(value, "true")) {
                baselinePending = false;
                setUriBaseline(QStringLiteral("None"), settingsCopy, settingsMessages, baselinePending, true);
            }
            break;
        case 27: settingsChanged |= setDirectDeploy(value, settingsCopy); break;
        default: break; // 25, 26: taken care of before the run
        }
    }

    if (!settingsMessages.isEmpty())
        printUserMessage(settingsMessages, false, true, MSG_INFO, 0);
    if (!agentMessages.isEmpty())
        printUserMessage(agentMessages, false, true, MSG_INFO, 0);

    bool settingsWritten = false;
    bool failed = false;
    if (settingsChanged) {
        result = r.setNorvToolsSettingsNS(settingsCopy);
        if (result != RC_NoError) {
            printUserMessage(QStringLiteral("Failed to write into KAV settings namespace"), true, true, MSG_ERROR, 0);
            failed = true;
        } else {
            settingsWritten = true;
            if (baselinePending) {
                if (r.setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Pending")) != RC_NoError)
                    KAV_LOG_ERROR(QStringLiteral("Failed to set deploy state to pending"));
                else
                    logAudit(QStringLiteral("Install state set to pending"));
            }
        }
    }
    if (!failed && agentChanged) {
        result = r.setNorvToolsNS(agentCopy);
        if (result != RC_NoError) {
            printUserMessage(QStringLiteral("Failed to write into KAV namespace"), true, true, MSG_ERROR, 0);
        } else {
            const QString oldMapped = CSysRoot::path(oldStagingDirectory);
            if (removeOldStaging && !oldStagingDirectory.isEmpty() && QFileInfo(oldMapped).isDir()) {
                QString reason;
                // Only a staging directory of the agent's own is removed.
                if (CStagingDirectory::remove(oldStagingDirectory, &reason))
                    printUserMessage(QStringLiteral("Previous staging directory %1 deleted").arg(oldStagingDirectory),
                                     true, true, MSG_INFO, 0);
                else if (!reason.isEmpty())
                    printUserMessage(QStringLiteral("Previous staging directory %1 is left in place: %2")
                                         .arg(oldStagingDirectory, reason),
                                     true, true, MSG_INFO, 0);
                else
                    printUserMessage(
                        QStringLiteral("Failed to remove previous staging directory %1").arg(oldStagingDirectory), true,
                        true, MSG_ERROR, 0);
            }
            if (registerRequested && m_registerExecutor)
                result = m_registerExecutor->execute();
            else if (deregisterRequested && m_deregisterExecutor)
                result = m_deregisterExecutor->execute();
        }
    }
    // A new baseline request is handed to the administrator only once its
    // Settings are on the controller.
    if (baselinePending && settingsWritten) {
        if (r.setString(kOwn, QStringLiteral("OperationRequestor"), kAdministrator) != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("Unable to set operation requestor to OS Administrator"));
        } else {
            KAV_LOG_INFO(QStringLiteral("Set operation requestor to OS Administrator"));
            r.setBool(kSettings, QStringLiteral("DirectDeploy"), false);
        }
    }
    if (result == RC_NoError && m_exportExecutor && m_exportExecutor->execute() != RC_NoError && !m_fromImport) {
        // What was written on Kelo stays written; the backup that is restored
        // from after a reinstall does not hold it, and the user must know.
        const auto* backup = dynamic_cast<const CExportConfigCommandExecutor*>(m_exportExecutor.data());
        const QString file = backup ? backup->fileName() : QStringLiteral("backup_cfg.dat");
        const QString why = backup && !backup->failure().isEmpty() ? backup->failure()
                                                                    : QStringLiteral("the file could not be written");
        printUserMessage(
            QStringLiteral("Failed to write the settings backup %1: %2. The settings are set on Kelo.").arg(file, why),
            true, true, MSG_ERROR, 0);
        result = RC_Failure;
    }
    // An import keeps the last outcome: a refused line of a backup must not
    // fail the restore it belongs to. The import decides by lastRunRefusal.
    m_lastRunRefusal = refused;
    if (result == RC_NoError && !m_fromImport)
        result = refused;
    return result;
}

// --- gate and checks ---

bool CSetCommandExecutor::isCommandAllowed(int id, QString value)
{
    CRISInterface& r = *mp_risInterface;
    const QString state = r.getString(kSettings, QStringLiteral("RequestStatus"));
    const QString requestor = r.getString(kOwn, QStringLiteral("OperationRequestor"));
    const bool staging = is(state, "Staging");
    auto refuse = [this](const QString& text) {
        printUserMessage(text, true, true, MSG_ERROR, 0);
        return false;
    };
    switch (id) {
    case 1: case 5: case 7: case 8: case 9: case 11: case 13: case 23: case 25: case 26: case 27:
        return true;
    case 2:
        return isModeChangeAllowed(value);
    case 3:
        if (is(state, "Pending") || !state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
            return true;
        return refuse(QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. Staging directory "
                                     "cannot be changed in this state.")
                          .arg(state));
    case 4:
        return !staging
               || refuse(QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the %1 state")
                             .arg(state));
    case 6:
        return !staging
               || refuse(QStringLiteral("Failed to set OptionalComponents: OptionalComponents cannot be set in the "
                                        "%1 state")
                             .arg(state));
    case 10:
        if (r.isKeloTaskQueueNonEmpty() && !is(value, "None"))
            return refuse(QStringLiteral("Set baselineuri can be set only when Kelo task queue is empty"));
        // A queue that could not be read may hold items.
        if (r.isKeloTaskQueueUnreadable() && !is(value, "None"))
            return refuse(QStringLiteral("Set baselineuri can be set only when Kelo task queue is empty: the Kelo "
                                         "task queue could not be read"));
        if (staging)
            return refuse(
                QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the %1 state").arg(state));
        if (m_selfUpdateRequested || is(requestor, "OS Administrator") || is(requestor, "Kelo Vorlane Pack"))
            return true;
        return refuse(QStringLiteral("Failed to set Baseline URI: Server is under Cyndra control, Baseline URI cannot "
                                     "be changed. Contact your Cyndra administrator to change baseline"));
    case 12:
        return !staging
               || refuse(QStringLiteral("Failed to set StageRetryCount: StageRetryCount cannot be set in the %1 state")
                             .arg(state));
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 22:
        return m_selfUpdateRequested;
    case 21:
        if (!staging && !is(state, "Installing"))
            return true;
        KAV_LOG_INFO(QStringLiteral("Failed to set StageDeployOccuredViaMode \n"));
        return false;
    case 24:
        if (is(requestor, "OS Administrator") && !isAnyOf(state, {"Pending", "Staging", "Installing"}))
            return true;
        if (is(requestor, "NorvCyndra") || is(requestor, "NORVE Cyndra"))
            return refuse(QStringLiteral("Setting enable Kelo queued update flag is not allowed when system is under "
                                         "%1 control. Contact your Cyndra administrator to change the flag")
                              .arg(requestor));
        return refuse(QStringLiteral("Setting enable Kelo queued update flag is not allowed in state %1").arg(state));
    default:
        return false;
    }
}

bool CSetCommandExecutor::isArgumentsValueValid(int id, QString value)
{
    if (id != 10)
        return true;
    return is(value, "None")
           || ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
               && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive));
}

bool CSetCommandExecutor::isModeChangeAllowed(QString newMode)
{
    CRISInterface& r = *mp_risInterface;
    const QString current = r.getString(kOwn, QStringLiteral("Mode"));
    const bool selfUpdate = r.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    const QString state = r.getString(kSettings, QStringLiteral("RequestStatus"));
    if (current.compare(newMode, Qt::CaseInsensitive) == 0 || is(current, "ondemand") || is(state, "idle"))
        return true;
    bool allowed = false;
    if (is(current, "autostage")) {
        if (is(newMode, "ondemand"))
            allowed = !is(state, "Staging");
        else
            allowed = isAnyOf(newMode, {"autodeploy", "autodeployreboot"});
    } else if (is(current, "autodeploy")) {
        allowed = isAnyOf(newMode, {"ondemand", "autostage", "autodeployreboot"})
                  && isAnyOf(state, {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot", "Activated",
                                     "ActivateFailed", "Scheduled", "ScheduleFailed"});
    } else if (is(current, "autodeployreboot")) {
        allowed = isAnyOf(newMode, {"ondemand", "autostage", "autodeploy"})
                  && isAnyOf(state, {"Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed",
                                     "Scheduled", "ScheduleFailed"});
    }
    if (allowed || (selfUpdate && is(state, "Installing")))
        return true;
    printUserMessage(
        QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state").arg(current, newMode, state), true, true,
        MSG_WARNING, 0);
    return false;
}

// --- handlers ---

bool CSetCommandExecutor::setYesNo(const QString& value, CHIntent& record, const char* member, QString& buffer)
{
    const QString name = QLatin1String(member);
    const bool word = is(value, "true") || is(value, "false");
    if (!value.isEmpty() && word && record.amm(name, is(value, "true"))) {
        buffer += QStringLiteral("Set %1: %2\n").arg(name, is(value, "true") ? QStringLiteral("True")
                                                                             : QStringLiteral("False"));
        return true;
    }
    buffer += QStringLiteral("Failed to set %1\n").arg(name);
    return false;
}

bool CSetCommandExecutor::setIgnoreWarnings(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setYesNo(value, settingsRecord, "IgnoreWarnings", buffer);
}

bool CSetCommandExecutor::setSaveLogs(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setYesNo(value, settingsRecord, "SaveLogs", buffer);
}

bool CSetCommandExecutor::setTpmByPassFlag(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setYesNo(value, settingsRecord, "TpmByPassFlag", buffer);
}

bool CSetCommandExecutor::setRebootAllowed(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setSwitch(value, settingsRecord, "RebootAllowed", "reboot allowed flag", buffer);
}

bool CSetCommandExecutor::setEnableKeloQueuedUpdates(QString value, CHIntent& settingsRecord, QString& buffer)
{
    if (!mp_risInterface->getRISAdapter().isRyn10OrHigher()) {
        buffer += QStringLiteral("Set enable Kelo queued flag is valid only on systems Ryn10 and above\n");
        return false;
    }
    return setSwitch(value, settingsRecord, "EnableKeloQueuedUpdates", "Enable Kelo queued update", buffer);
}

bool CSetCommandExecutor::setSwitch(const QString& value, CHIntent& record, const char* member, const char* label,
                                    QString& buffer)
{
    const bool on = is(value, "TRUE");
    const bool written = record.amm(QLatin1String(member), on);
    buffer += QStringLiteral("%1 set %2 to : %3\n")
                  .arg(written ? QStringLiteral("Successfully") : QStringLiteral("Failed to"), QLatin1String(label),
                       boolWord(on));
    return written;
}

bool CSetCommandExecutor::setPollingInterval(int value, CHIntent& record, QString& buffer)
{
    if (value < 2 || value > 1440) {
        buffer += QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is out of range (%1-%2)\n")
                      .arg(2)
                      .arg(1440);
        return false;
    }
    if (!record.amm(QStringLiteral("PollingIntervalInMinutes"), value))
        return false;
    buffer += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(value);
    return true;
}

bool CSetCommandExecutor::setStageRetryCount(int value, CHIntent& record, QString& buffer)
{
    if (value < 0 || value > 10) {
        buffer += QStringLiteral("Failed to set StageRetryCount: Value given is out of range (%1-%2)\n").arg(0).arg(10);
        return false;
    }
    if (!record.amm(QStringLiteral("StageRetryCount"), value))
        return false;
    buffer += QStringLiteral("Set StageRetryCount: %1\n").arg(value);
    return true;
}

bool CSetCommandExecutor::setRebootOptions(QString action, QString message, int delaySeconds,
                                           CHIntent& settingsRecord, QString& buffer)
{
    bool ok = false;
    const HSharedPtr stored = settingsRecord.gh(QStringLiteral("RebootOptions"), ok);
    QString noted;
    bool success = ok && stored;
    HSharedPtr options(success ? new CHIntent(*stored) : nullptr);
    if (success && !action.isEmpty()) {
        success = options->amm(QStringLiteral("Action"), action);
        noted += QStringLiteral("Set RebootAction: %1\n").arg(action);
    }
    if (success && !message.isEmpty()) {
        success = options->amm(QStringLiteral("RebootMessage"), message);
        noted += QStringLiteral("Set RebootMessage: %1\n").arg(logtext::shown(message));
    }
    if (success && delaySeconds >= 0) {
        success = options->amm(QStringLiteral("DelaySeconds"), delaySeconds);
        noted += QStringLiteral("Set RebootDelay: %1\n").arg(delaySeconds);
    }
    if (success)
        success = settingsRecord.addModifyMember(QStringLiteral("RebootOptions"), options, true);
    if (!success) {
        buffer += QStringLiteral("Failed to set RebootOptions\n");
        return false;
    }
    buffer += noted + QStringLiteral("RebootOptions settings will take effect during the next activation operation\n");
    return true;
}

bool CSetCommandExecutor::setFlags(const QString& value, CHIntent& record, bool force, QString& buffer)
{
    const QString child = force ? QStringLiteral("InstallationOptions") : QStringLiteral("OptionalComponents");
    const QString label = force ? QStringLiteral("ForceOptions") : QStringLiteral("OptionalComponents");
    const QString failure = QStringLiteral("Failed to set %1\n").arg(label);
    if (value.isEmpty()) {
        buffer += failure;
        return false;
    }
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    bool ok = false;
    const HSharedPtr stored = record.gh(child, ok);
    if (!ok || !stored) {
        buffer += failure;
        return false;
    }
    HSharedPtr flags(new CHIntent(*stored));
    typedef QPair<const char*, QStringList> Word;
    const QList<Word> words = force
        ? QList<Word> {{"DOWNGRADE", {"Downgrade"}}, {"REWRITE", {"Rewrite"}}, {"FIRMWARE", {"FirmwareOnly"}},
                       {"SOFTWARE", {"SoftwareOnly"}}}
        : QList<Word> {{"WEM", {"WEM"}}, {"SNMP", {"SNMP"}}, {"WBEM", {"WBEM"}}};
    const QStringList all = force ? QStringList {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}
                                  : QStringList {"WEM", "SNMP", "WBEM"};
    bool success = true;
    for (const Word& word : words) {
        if (success && value.contains(QLatin1String(word.first), Qt::CaseInsensitive))
            success = flags->amm(word.second.first(), true);
    }
    auto setAll = [&](bool on) {
        for (const QString& member : all) {
            if (success)
                success = flags->amm(member, on);
        }
    };
    if (force && value.contains(QLatin1String("ALL"), Qt::CaseInsensitive))
        setAll(true);
    if (value.contains(QLatin1String("None"), Qt::CaseInsensitive))
        setAll(false);
    if (success)
        success = record.addModifyMember(child, flags, true);
    if (!success) {
        buffer += failure;
        return false;
    }
    QString text = QStringLiteral("Set %1: %2\n").arg(label, CSettingsFile::shortened(value));
    if (is(state, "staged"))
        text += force ? QStringLiteral("Current deploy status is staged. For force options to take effect reissue "
                                       "the stage command\n")
                      : QStringLiteral("Current deploy status is staged. For OptionalComponents to take effect "
                                       "reissue the stage command\n");
    else if (!is(state, "pending"))
        text += force ? QStringLiteral("Force options will take effect during next stage/deploy operation\n")
                      : QStringLiteral("OptionalComponents settings will take effect during next stage/deploy "
                                       "operation\n");
    buffer += text;
    return true;
}

bool CSetCommandExecutor::setInstallationOptions(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setFlags(value, settingsRecord, true, buffer);
}

bool CSetCommandExecutor::setOptionalComponents(QString value, CHIntent& settingsRecord, QString& buffer)
{
    return setFlags(value, settingsRecord, false, buffer);
}

bool CSetCommandExecutor::setMode(QString value, CHIntent& agentRecord, QString& buffer, bool& registerRequested,
                                  bool& deregisterRequested)
{
    const QString current = mp_risInterface->getString(kOwn, QStringLiteral("Mode"));
    if (current.compare(value, Qt::CaseInsensitive) == 0) {
        printUserMessage(QStringLiteral("Mode already set to %1").arg(value), true, true, MSG_INFO, 0);
        return false;
    }
    if (!agentRecord.amm(QStringLiteral("Mode"), value)) {
        buffer += QStringLiteral("Failed to set Mode\n");
        return false;
    }
    buffer += QStringLiteral("Set Mode: %1\n").arg(value);
    if (is(current, "ondemand") && value.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        registerRequested = true;
        buffer += QStringLiteral("Service will be registered and started\n");
        const QString text = QStringLiteral("KAV's mode of operation is changing from OnDemand to Automatic");
        logAudit(text);
        postEvent(text);
        CGlobal::isAuto = true;
    } else if (current.contains(QLatin1String("auto"), Qt::CaseInsensitive) && is(value, "ondemand")) {
        deregisterRequested = true;
        buffer += QStringLiteral("Service will be stopped and unregistered\n");
        const QString text = QStringLiteral("KAV's mode of operation is changing from Automatic to OnDemand");
        logAudit(text);
        postEvent(text);
        CGlobal::isAuto = false;
    }
    return true;
}

bool CSetCommandExecutor::setStagingDirectory(QString oldDirectory, QString newDirectory, CHIntent& agentRecord,
                                              QString& buffer, bool& removeOldStaging)
{
    const QString failed = QStringLiteral("Failed to set StagingDirectory: ");
    // Paths are compared as the file system does: exactly.
    if (cleanDirectory(newDirectory) == cleanDirectory(oldDirectory)) {
        printUserMessage(QStringLiteral("Set StagingDirectory: %1\n").arg(CSettingsFile::shortened(newDirectory)), true,
                         true, MSG_INFO, 0);
        return true;
    }
    const QString state = mp_risInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    if (newDirectory.startsWith(QLatin1Char('\\'))) {
        buffer += failed + QStringLiteral("Target directory cannot be a UNC path\n");
        return false;
    }
    if (!QDir::isAbsolutePath(newDirectory) || cleanDirectory(newDirectory) != newDirectory
        || newDirectory.contains(QLatin1String("/../")) || newDirectory.endsWith(QLatin1String("/.."))) {
        buffer += failed + QStringLiteral("Target directory must be an absolute path without \".\" or \"..\"\n");
        return false;
    }
    const QString mappedNew = CSysRoot::path(newDirectory);
    const QFileInfo newInfo(mappedNew);
    bool created = false;
    QString reason;
    if (!newInfo.exists() && !newInfo.isSymLink()) {
        // Private from the start (staged packages are later run from here)
        // and marked: only a folder the agent made is ever its own.
        if (!CStagingDirectory::create(newDirectory, &reason, false)) {
            buffer += failed
                + (reason == QLatin1String("it could not be created")
                       ? QStringLiteral("Target directory could not be created\n")
                       : QStringLiteral("Target directory is not fit for staging: %1\n").arg(reason));
            return false;
        }
        created = true;
    }
    auto refuse = [&](const QString& text) {
        if (created)
            CGlobal::removeFolder(mappedNew, true);
        buffer += failed + text;
        return false;
    };
    if (!CStagingDirectory::check(newDirectory, &reason))
        return refuse(QStringLiteral("Target directory is not fit for staging: %1\n").arg(reason));
    const QString newCanonical = canonicalMapped(newDirectory);
    const QString oldCanonical = canonicalMapped(oldDirectory);
    if (!oldDirectory.isEmpty() && (nests(newCanonical, oldCanonical) || nests(oldCanonical, newCanonical)))
        return refuse(QStringLiteral("Target directory cannot lie inside the current staging directory or hold it\n"));
    if (!m_fromImport && !m_selfUpdateRequested
        && !QDir(mappedNew).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty())
        return refuse(QStringLiteral("Target directory is not empty\n"));
    // An existing folder is only taken when it is the agent's already (a
    // later clear or change empties or removes it), never because it is
    // empty.
    if (!created && !CStagingDirectory::claim(newDirectory, &reason))
        return refuse(QStringLiteral("Target directory is not fit for staging: %1\n").arg(reason));
    if (isAnyOf(state, {"Staged", "Scheduled", "InstalledPendingReboot"})) {
        if (!CGlobal::copyFolder(CSysRoot::path(oldDirectory), mappedNew, QStringList(), true, false, false,
                                 QStringList(), 0))
            return refuse(QStringLiteral("Copy operation Failed\n"));
        buffer += QStringLiteral("Staged components moved to %1\n").arg(CSettingsFile::shortened(newDirectory));
    }
    if (!agentRecord.amm(QStringLiteral("StagingDirectory"), newDirectory)) {
        buffer += QStringLiteral("Failed to set StagingDirectory\n");
        return false;
    }
    buffer += QStringLiteral("Set StagingDirectory: %1\n").arg(CSettingsFile::shortened(newDirectory));
    removeOldStaging = true;
    return true;
}

bool CSetCommandExecutor::setUriBaseline(QString value, CHIntent& settingsRecord, QString& buffer,
                                         bool& baselinePending, bool afterQueuedSwitch)
{
    CRISInterface& r = *mp_risInterface;
    baselinePending = false;
    bool written = settingsRecord.amm(QStringLiteral("UriBaseline"), value);
    if (!written) {
        buffer += QStringLiteral("Failed to set Baseline URI\n");
        return false;
    }
    QString shown = value;
    CGlobal::maskUsernameAndPassword(shown);
    buffer += QStringLiteral("Set Baseline URI: %1\n").arg(CSettingsFile::shortened(shown));
    const QString state = r.getString(kSettings, QStringLiteral("RequestStatus"));
    const QString mode = r.getString(kOwn, QStringLiteral("Mode"));
    if (!afterQueuedSwitch && !is(state, "pending") && !m_fromImport) {
        baselinePending = true;
        written = settingsRecord.amm(QStringLiteral("UriBaselineVersion"), QString());
        KAV_LOG_INFO(written ? QStringLiteral("Cleared Baseline version")
                             : QStringLiteral("Failed to clear Baseline version"));
        buffer += mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive)
                      ? QStringLiteral("The Mode is already set to Auto. Service will pick up the new baseline "
                                       "setting automatically\n")
                      : QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take "
                                       "effect\n");
    }
    if (!is(value, "None") && r.getBool(kSettings, QStringLiteral("EnableKeloQueuedUpdates"))) {
        written = settingsRecord.amm(QStringLiteral("EnableKeloQueuedUpdates"), false);
        KAV_LOG_INFO(written ? QStringLiteral("Succesfully disabled enablekeloqueuedupdates flag")
                             : QStringLiteral("Failed to disable enablekeloqueuedupdates flag"));
    }
    return written;
}

bool CSetCommandExecutor::setInstallStageOccuredMode(QString value, CHIntent& settingsRecord)
{
    KAV_LOG_INFO(QStringLiteral("Setting occuredmode=%1").arg(value));
    return settingsRecord.amm(QStringLiteral("InstallOrStageOccurredViaMode"), value);
}

bool CSetCommandExecutor::setDirectDeploy(QString value, CHIntent& settingsRecord)
{
    const bool flag = is(value, "true");
    KAV_LOG_INFO(QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(flag ? 1 : 0));
    return settingsRecord.amm(QStringLiteral("DirectDeploy"), flag);
}

bool CSetCommandExecutor::setRequestStatus(QString value, CHIntent& settingsRecord)
{
    return settingsRecord.amm(QStringLiteral("RequestStatus"), value);
}

bool CSetCommandExecutor::setBaselineVersion(QString value, CHIntent& settingsRecord)
{
    return settingsRecord.amm(QStringLiteral("UriBaselineVersion"), value);
}

bool CSetCommandExecutor::setOperationRequestor(QString value, CHIntent& agentRecord)
{
    return agentRecord.amm(QStringLiteral("OperationRequestor"), value);
}

bool CSetCommandExecutor::setIsSelfUpdate(QString value, CHIntent& agentRecord)
{
    if (!is(value, "true") && !is(value, "false"))
        return false;
    return agentRecord.amm(QStringLiteral("IsSelfUpdate"), is(value, "true"));
}

bool CSetCommandExecutor::setSelfUpdateStatus(QString value, CHIntent& agentRecord)
{
    return agentRecord.amm(QStringLiteral("SelfUpdateStatus"), value);
}

bool CSetCommandExecutor::setKAVCompName(QString value, CHIntent& agentRecord)
{
    return agentRecord.amm(QStringLiteral("KAVCompName"), value);
}

bool CSetCommandExecutor::setNORVDAKPID(QString value, CHIntent& agentRecord)
{
    return agentRecord.amm(QStringLiteral("NORVDAKPID"), value.toInt());
}

bool CSetCommandExecutor::setAutoVerify(QString value, CHIntent& agentRecord)
{
    KAV_LOG_INFO(QStringLiteral("Setting autoVerify=%1").arg(CSettingsFile::shortened(value)));
    return agentRecord.amm(QStringLiteral("Verify"), value);
}
