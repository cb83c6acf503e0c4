// The check of the agent's settings record before it is written whole and
// after it is read whole.
#include "norvtoolssettingsns.h"

#include <QRegularExpression>

#include "command.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "recordcheck.h"

namespace {

const int kRuleRebootMessage = 8;
const int kRuleBaselineUri = 10;

bool oneOf(const QString& value, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A baseline URI under the set command's rule; a failing one is logged with
// any credentials inside it masked.
bool baselineValid(CHIntent& record, const char* member, const QString& missing, const QString& invalid,
                   QString* reason)
{
    bool ok = false;
    QString uri = record.gs(QLatin1String(member), ok);
    if (!ok) {
        KAV_LOG_INFO(missing);
        KavRecordCheck::note(reason, member, true);
        return false;
    }
    if (CCommand::validateValuesSetCommandParam(kRuleBaselineUri, uri, false))
        return true;
    KavRecordCheck::note(reason, member, false);
    QString masked = uri;
    CGlobal::maskUsernameAndPassword(masked);
    // A URI of another scheme fails the rule too: its credentials are masked
    // as well.
    static const QRegularExpression credentials(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/]*@"));
    masked.replace(credentials, QStringLiteral("\\1") + QLatin1String(KavConst::REPLACINGSTRING));
    KAV_LOG_INFO(invalid.arg(masked));
    return false;
}

} // namespace

bool CNorvToolsSettingsNS::isRequestStatusWord(const QString& word)
{
    return oneOf(word, {"Idle", "Pending", "Staging", "Staged", "StageFailed", "Installing", "InstalledPendingReboot",
                        "InstallFailed", "Activating", "ActivateFailed", "Activated", "ScheduleFailed", "Scheduled",
                        // The manager's install-state words, which the
                        // queued modes copy in.
                        "Uninitialized", "NotFound", "ActivationFailed"});
}

bool CNorvToolsSettingsNS::isValid(QString* reason)
{
    using KavRecordCheck::note;
    bool valid = baselineValid(*this, "UriBaseline", QStringLiteral("Unable to find Baseline uri in kav settings namespace"),
                               QStringLiteral("Baseline uri value %1 is invalid"), reason);
    valid = baselineValid(*this, "AdditionalBaseline",
                          QStringLiteral("Unable to find Additional Baseline uri in kav settings namespace"),
                          QStringLiteral("Additional Baseline uri value %1 is invalid"), reason)
        && valid;

    bool ok = false;
    const QString status = gs(QStringLiteral("RequestStatus"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find request status in kav settings namespace"));
        valid = false;
        note(reason, "RequestStatus", true);
    } else if (!isRequestStatusWord(status)) {
        KAV_LOG_INFO(QStringLiteral("Request Status value %1 is invalid").arg(status));
        valid = false;
        note(reason, "RequestStatus", false);
    }

    const QString mode = gs(QStringLiteral("OperationMode"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find Operation Mode in kav settings namespace"));
        valid = false;
        note(reason, "OperationMode", true);
    } else if (!oneOf(mode, {"Offline", "Online"})) {
        KAV_LOG_INFO(QStringLiteral("Operation Mode value %1 is invalid").arg(mode));
        valid = false;
        note(reason, "OperationMode", false);
    }

    const HSharedPtr options = gh(QStringLiteral("RebootOptions"), ok);
    if (!ok || !options) {
        KAV_LOG_INFO(QStringLiteral("Unable to find reboot options in kav settings namespace"));
        valid = false;
        note(reason, "RebootOptions", true);
    } else {
        const int delay = options->gi(QStringLiteral("DelaySeconds"), ok);
        if (!ok) {
            KAV_LOG_INFO(QStringLiteral("Unable to find reboot delay in kav settings namespace"));
            valid = false;
            note(reason, "RebootOptions/DelaySeconds", true);
        } else if (delay < 60 || delay > 3600) {
            KAV_LOG_INFO(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            valid = false;
            note(reason, "RebootOptions/DelaySeconds", false);
        }
        QString message = options->gs(QStringLiteral("RebootMessage"), ok);
        if (!ok) {
            KAV_LOG_INFO(QStringLiteral("Unable to find reboot message in kav settings namespace"));
            valid = false;
            note(reason, "RebootOptions/RebootMessage", true);
        } else if (!CCommand::validateValuesSetCommandParam(kRuleRebootMessage, message, false)) {
            KAV_LOG_INFO(QStringLiteral("Reboot message value %1 is invalid").arg(message));
            valid = false;
            note(reason, "RebootOptions/RebootMessage", false);
        }
        const QString action = options->gs(QStringLiteral("Action"), ok);
        if (!ok) {
            KAV_LOG_INFO(QStringLiteral("Unable to find reboot action in kav settings namespace"));
            valid = false;
            note(reason, "RebootOptions/Action", true);
        } else if (!oneOf(action, {"Always", "Never", "Yes", "No", "IfNeeded"})) {
            KAV_LOG_INFO(QStringLiteral("Reboot action value %1 is invalid").arg(action));
            valid = false;
            note(reason, "RebootOptions/Action", false);
        }
    }

    gb(QStringLiteral("RebootAllowed"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find reboot allowed flag in kav settings namespace"));
        valid = false;
        note(reason, "RebootAllowed", true);
    }
    return valid;
}
