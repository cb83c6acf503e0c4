// The check of the infrastructure manager's task settings before the agent
// takes them over.
#include "qxtasksettingsns.h"

#include "global.h"
#include "logger.h"
#include "recordcheck.h"

namespace {

// One task: its properties, baseline settings and, when those hold, its result.
bool taskValid(const HSharedPtr& task, QString* reason)
{
    bool ok = false;
    const HSharedPtr properties = task ? task->gh(QStringLiteral("Properties"), ok) : HSharedPtr();
    if (!properties) {
        KAV_LOG_WARN(QStringLiteral("Unable to read Properties from norvserversettings/tasksettings namespace"));
        KavRecordCheck::note(reason, "Properties", true);
        return false;
    }
    const HSharedPtr baseline = properties->gh(QStringLiteral("BaselineSettings"), ok);
    if (!baseline) {
        KAV_LOG_WARN(QStringLiteral("Unable to read BaselineSettings from norvserversettings/tasksettings namespace"));
        KavRecordCheck::note(reason, "BaselineSettings", true);
        return false;
    }
    const QString type = baseline->gs(QStringLiteral("Type"), ok);
    if (!ok) {
        KavRecordCheck::note(reason, "Type", true);
        return false;
    }
    bool valid = true;
    if (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
        || type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0) {
        const QString program = baseline->gs(QStringLiteral("ProgramName"), ok);
        if (!ok || program.isEmpty()) {
            valid = false;
            KavRecordCheck::note(reason, "ProgramName", !ok);
            KAV_LOG_ERROR(QStringLiteral("Error in ProgramName value %1 read from norvserversettings/tasksettings "
                                         "namespace is invalid")
                              .arg(program));
        }
        const int order = baseline->gi(QStringLiteral("Order"), ok);
        if (!ok)
            KavRecordCheck::note(reason, "Order", true);
        valid = valid && ok;
        if (!valid)
            KAV_LOG_ERROR(QStringLiteral("Error in Order value %1 read from norvserversettings/tasksettings namespace "
                                         "is invalid")
                              .arg(order));
    }
    if (!valid)
        return false;
    const HSharedPtr results = properties->gh(QStringLiteral("TaskResults"), ok);
    if (!results) {
        KAV_LOG_WARN(QStringLiteral("Unable to read TaskResults from norvserversettings/tasksettings namespace"));
        KavRecordCheck::note(reason, "TaskResults", true);
        return false;
    }
    const QString state = results->gs(QStringLiteral("TaskState"), ok);
    if (!ok) {
        KAV_LOG_WARN(QStringLiteral("Unable to read TaskSate from norvserversettings/tasksettings namespace"));
        KavRecordCheck::note(reason, "TaskState", true);
        return false;
    }
    for (const char* word : {"Pending", "Running", "Failed", "Activated", "Idle"})
        if (state == QLatin1String(word))
            return true;
    KAV_LOG_ERROR(
        QStringLiteral("TaskSate value %1 read from norvserversettings/tasksettings namespace is invalid").arg(state));
    KavRecordCheck::note(reason, "TaskState", false);
    return false;
}

} // namespace

bool CQXTaskSettingsNS::isValid(QString* reason)
{
    bool ok = false;
    const HIntentList tasks = ghl(QStringLiteral("TaskSettings"), ok);
    if (!ok) {
        // An empty JSON array reads as an empty list of another kind.
        bool plain = false;
        if (gsl(QStringLiteral("TaskSettings"), plain).isEmpty() && plain)
            return true;
        KAV_LOG_WARN(QStringLiteral("Unable to read TaskSettings from norvserversettings/tasksettings namespace"));
        KavRecordCheck::note(reason, "TaskSettings", true);
        return false;
    }
    bool valid = true;
    for (const HSharedPtr& task : tasks)
        valid = taskValid(task, reason) && valid;
    return valid;
}
