// CStatusCommandExecutor: the report road and the two offline views.
#include "statuscommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "logger.h"
#include "logtext.h"
#include "report.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

const int kColumn = 40;

bool sameWord(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

QString text(const CHIntent& record, const QString& name)
{
    bool ok = false;
    const QString value = record.gs(name, ok);
    return ok ? value : QString();
}

HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    if (!record)
        return HSharedPtr();
    bool ok = false;
    HSharedPtr found = record->gh(name, ok);
    return ok ? found : HSharedPtr();
}

} // namespace

CStatusCommandExecutor::CStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                               CRISAdapter& adapter, bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
{ }

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

QString CStatusCommandExecutor::statusLine(const QString& label, const QString& value)
{
    // The value comes from a record: one line of the table, whatever it holds.
    return QStringLiteral("%1: %2").arg(label.leftJustified(kColumn, QLatin1Char('.')),
                                        logtext::shown(value).leftJustified(kColumn, QLatin1Char(' ')));
}

void CStatusCommandExecutor::printLine(const QString& label, const QString& value)
{
    CGlobal::printOnConsole(statusLine(label, value), true);
}

RetCode CStatusCommandExecutor::execute()
{
    if (!m_serverSettings) {
        CNorvToolsReport report(*mp_risInterface, *mp_risAdapter, QString(), false);
        report.printResults(m_offlineEnvironment);
        return RC_NoError;
    }
    QString state = QStringLiteral("Production");
    if (mp_risAdapter->getSecurityStatus(state) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Unable to read the security state of Kelo; Production assumed"));
        state = QStringLiteral("Production");
    }
    if (sameWord(state, "Production"))
        return displayServerSettingsOnlyStatus() == 0 ? RC_NoError : RC_Failure;
    displayHighSecurityOfflineStatus();
    return RC_NoError;
}

void CStatusCommandExecutor::displayHighSecurityOfflineStatus()
{
    QString path;
    const int usbMounts = CISOMounter::findFloppyMountedPath(path, {QStringLiteral("installset.json")});
    const bool found = usbMounts != 0 && !path.isEmpty();
    printLine(QStringLiteral("Task Status"),
              QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:") + (found ? QStringLiteral("Pending")
                                                                           : QStringLiteral("Uninitialized")));
    printLine(QStringLiteral("Kelo Security Mode"), QStringLiteral("High Security"));
}

int CStatusCommandExecutor::displayServerSettingsOnlyStatus()
{
    const QString ns = QLatin1String(KavConst::OS_SETTINGS_NS);
    mp_risInterface->initialize(ns);
    const CHIntent settings = mp_risInterface->selectNSObject(ns);
    bool ok = false;
    const HSharedPtr installState = settings.gh(QStringLiteral("InstallState"), ok);
    // Without the deploy state nothing says an offline update may proceed.
    if (!ok || !installState) {
        const QString why = QStringLiteral("Unable to read InstallState from norvserversettings namespace");
        CGlobal::printOnConsole(why, true);
        KAV_LOG_ERROR(why);
        return 1;
    }
    QString deployState = text(*installState, QStringLiteral("State"));
    QString baselineUri = text(settings, QStringLiteral("BaselineUri"));
    bool forceOk = false;
    const bool force = settings.gb(QStringLiteral("ForceInstall"), forceOk) && forceOk;
    printLine(QStringLiteral("Update Manager URL"), text(settings, QStringLiteral("ApplianceUri")));
    printLine(QStringLiteral("Deploy Type"), text(settings, QStringLiteral("InstallType")));

    QString biosState, storageState;
    for (const HSharedPtr& entry : mp_risInterface->getHIntentList(QLatin1String(KavConst::OS_QXTASKSETTINGS_NS),
                                                                   QStringLiteral("TaskSettings"))) {
        const HSharedPtr properties = child(entry, QStringLiteral("Properties"));
        const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
        bool typeOk = false;
        const QString type = baseline ? baseline->gs(QStringLiteral("Type"), typeOk) : QString();
        const HSharedPtr results = child(properties, QStringLiteral("TaskResults"));
        if (!typeOk || !results)
            continue;
        const QString taskState = text(*results, QStringLiteral("TaskState"));
        if (sameWord(type, "BIOS"))
            biosState = taskState;
        else if (sameWord(type, "STORAGE"))
            storageState = taskState;
    }
    QString status = biosState.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(biosState);
    status += storageState.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                                     : QStringLiteral("LocalStorage:%1; ").arg(storageState);
    if (mp_risAdapter->isRyn10OrHigher() && (sameWord(deployState, "Staged") || sameWord(deployState, "Installing")))
        deployState = QStringLiteral("Pending");
    status += QStringLiteral("Deploy:%1").arg(deployState);
    printLine(QStringLiteral("Task Status"), status);
    CGlobal::maskUsernameAndPassword(baselineUri);
    printLine(QStringLiteral("Baseline URI"), baselineUri);
    printLine(QStringLiteral("Force Deploy"), force ? QStringLiteral("Yes") : QStringLiteral("No"));
    printLine(QStringLiteral("Kelo Security Mode"), QStringLiteral("Production"));

    if (sameWord(deployState, "Pending") || sameWord(storageState, "Pending") || sameWord(biosState, "Pending"))
        return 0;
    // The lines above show the states; this one says what they mean.
    const QString why = QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: %2, Bios: %3")
                            .arg(logtext::shown(deployState), logtext::shown(storageState), logtext::shown(biosState));
    CGlobal::printOnConsole(why, true);
    KAV_LOG_ERROR(why);
    return 1;
}
