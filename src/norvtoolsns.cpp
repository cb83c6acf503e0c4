// The check of the agent's own record before it is written whole and after
// it is read whole.
#include "norvtoolsns.h"

#include "command.h"
#include "global.h"
#include "logger.h"
#include "recordcheck.h"

namespace {

const int kRuleMode = 2;
const int kRuleStagingDirectory = 3;

} // namespace

bool CNorvToolsNS::isValid(QString* reason)
{
    using KavRecordCheck::note;
    bool valid = true;
    bool ok = false;
    const int interval = gi(QStringLiteral("PollingIntervalInMinutes"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find polling interval in kav settings namespace"));
        valid = false;
        note(reason, "PollingIntervalInMinutes", true);
    } else if (interval < 2 || interval > 1440) {
        KAV_LOG_INFO(QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(interval));
        valid = false;
        note(reason, "PollingIntervalInMinutes", false);
    }
    QString staging = gs(QStringLiteral("StagingDirectory"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find Staging directory in kav settings namespace"));
        valid = false;
        note(reason, "StagingDirectory", true);
    } else if (!CCommand::validateValuesSetCommandParam(kRuleStagingDirectory, staging, false)) {
        KAV_LOG_INFO(QStringLiteral("Staging directory value %1 is invalid").arg(staging));
        valid = false;
        note(reason, "StagingDirectory", false);
    }
    QString mode = gs(QStringLiteral("Mode"), ok);
    if (!ok) {
        KAV_LOG_INFO(QStringLiteral("Unable to find mode in kav namespace"));
        valid = false;
        note(reason, "Mode", true);
    } else if (!CCommand::validateValuesSetCommandParam(kRuleMode, mode, false)) {
        KAV_LOG_INFO(QStringLiteral("Mode value %1 is invalid").arg(mode));
        valid = false;
        note(reason, "Mode", false);
    }
    const QString requestor = gs(QStringLiteral("OperationRequestor"), ok);
    if (!ok) {
        KAV_LOG_ERROR(QStringLiteral("Unable to find OperationRequestor in norvkav namespace"));
        valid = false;
        note(reason, "OperationRequestor", true);
    } else if (requestor.compare(QLatin1String("NorvCyndra"), Qt::CaseInsensitive) != 0
               && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) != 0
               && requestor.compare(QLatin1String("Kelo Vorlane Pack"), Qt::CaseInsensitive) != 0) {
        KAV_LOG_ERROR(QStringLiteral("OperationRequestor value %1 is invalid").arg(requestor));
        valid = false;
        note(reason, "OperationRequestor", false);
    }
    return valid;
}
