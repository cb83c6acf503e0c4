// CNorvToolsReport: construction, the line format, the status block and the
// report as a whole.
#include "report.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "logtext.h"
#include "retcode.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

// The record namespaces the report reads. kManager is the display name stored in place of the
// requestor "NorvCyndra"; displayStatusFields compares against the same constant to decide whether
// the manager's own lines are shown, so both uses must keep the same text.
const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kManager = QStringLiteral("NORVE Cyndra");

// False for a null record, a missing member and a stored false alike. The && order matters: gb
// runs before ok is read, so ok already tells whether the member was found.
bool childBool(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record && record->gb(member, ok) && ok;
}

// Gives empty text for a null record or a missing member, so callers can chain lookups without
// null checks but cannot tell a missing member from an empty one.
QString childText(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    const QString value = record ? record->gs(member, ok) : QString();
    return ok ? value : QString();
}

// Null in, null out: a chain such as entry, "Properties", "BaselineSettings" can be walked without
// a check after each step.
HSharedPtr child(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    const HSharedPtr found = record ? record->gh(member, ok) : HSharedPtr();
    return ok ? found : HSharedPtr();
}

QString text(const char* latin1)
{
    return QLatin1String(latin1);
}

// Whole minutes from now to the scheduled time, truncated toward zero; 0
// when either text is no ISO 8601 date-time.
qint64 minutesUntil(const QString& scheduled, const QString& now)
{
    const QDateTime at = QDateTime::fromString(scheduled, Qt::ISODate);
    const QDateTime current = QDateTime::fromString(now, Qt::ISODate);
    if (!at.isValid() || !current.isValid())
        return 0;
    // Integer division drops the seconds: 90 seconds ahead gives 1, 90 seconds past gives -1, and
    // less than a minute either way gives 0. A 0 can thus also mean that a text could not be
    // parsed.
    return current.secsTo(at) / 60;
}

} // namespace

// Keeps references to both the records view and the adapter, so they must outlive the report. With
// toFile the file is truncated here, before any record is read, so an earlier report of that name
// is gone even if reading fails later. A failed open is logged and does not stop the construction.
CNorvToolsReport::CNorvToolsReport(CRISInterface& recordsView, CRISAdapter& adapter, const QString& fileName,
                                   bool toFile)
    : m_risInterface(recordsView)
    , m_risAdapter(adapter)
    , m_fileName(fileName)
    , m_toFile(toFile)
{
    initializeReportContent();
    if (!m_toFile)
        return;
    m_file.setFileName(m_fileName);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        KAV_LOG_ERROR(QStringLiteral("Failed to open %1 for writing").arg(m_fileName));
}

CNorvToolsReport::~CNorvToolsReport()
{
    if (m_toFile && m_file.isOpen())
        m_file.close();
}

// Seeds the labels with empty values, so one that readStatusFields has no value for still has an
// entry and prints as a blank field.
void CNorvToolsReport::initializeReportContent()
{
    m_report = HSharedPtr(new CHIntent());
    for (const char* label : {"System Update Manager", "Update Manager URL", "Task Status", "Baseline URI",
                              "Baseline Version", "Mode of Operation", "Optional Components", "Scheduled Status",
                              "Current Kelo Time in UTC"})
        m_report->amm(QLatin1String(label), QString());
    // Starts as "No" because readStatusFields writes this label again only when a rewrite or
    // downgrade is asked for.
    m_report->amm(QStringLiteral("Force Deploy"), QStringLiteral("No"));
}

// Pads label and value to 40 characters; longer ones are kept whole and push the line out. "Task
// Status" has 11 characters and is followed by 29 dots. Both texts go into one arg() call, so a
// "%2" inside the label is not taken for the placeholder of the value.
QString CNorvToolsReport::formatLine(const QString& label, const QString& value)
{
    // Values come from records and the update manager's reports: each stays
    // on its own line of the table.
    return QStringLiteral("%1: %2").arg(label.leftJustified(40, QLatin1Char('.')),
                                        logtext::shown(value).leftJustified(40, QLatin1Char(' ')));
}

// Fills placeholders by rank, not by number: the lowest number present takes the first argument,
// the next one the second. "%2 of %5, %2" with the arguments a and b becomes "a of b, a". Inserted
// text is not scanned again, so an argument that holds "%1" stays as it is.
QString CNorvToolsReport::fillPlaceholders(const QString& text, const QStringList& args)
{
    // At most two digits belong to a marker: "%123" is read as marker 12 followed by a plain 3.
    static const QRegularExpression marker(QStringLiteral("%(\\d{1,2})"));
    QList<int> numbers;
    // The first pass only collects the distinct numbers. "%0" is left out, so it finds no rank in
    // the second pass and stays in the text.
    for (QRegularExpressionMatchIterator it = marker.globalMatch(text); it.hasNext();) {
        const int n = it.next().captured(1).toInt();
        if (n > 0 && !numbers.contains(n))
            numbers.append(n);
    }
    // After sorting, a number's position in the list is its argument index, whatever the order in
    // the text: "%3 then %1" with x and y gives "y then x".
    std::sort(numbers.begin(), numbers.end());
    QString out;
    int from = 0;
    for (QRegularExpressionMatchIterator it = marker.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int index = numbers.indexOf(m.captured(1).toInt());
        // A marker without an argument is not lost: "from" stays where it is, so the marker is
        // copied along with the next plain piece or with the tail after the loop.
        if (index < 0 || index >= args.size())
            continue;
        out += text.midRef(from, m.capturedStart() - from);
        out += args.at(index);
        from = m.capturedEnd();
    }
    out += text.midRef(from);
    return out;
}

// Takes the first and the last part of a dotted id: "KAV.1.0.Success" gives the prefix "KAV", the
// bare id "Success" and own = true. An id without dots is both prefix and bare id. Callers use own
// to choose the message registry, and the bare id is the key looked up in it. Splitting an empty
// id still yields one empty part, so first() and last() have something to return.
void CNorvToolsReport::splitMessageID(const QString& id, QString& prefix, QString& bareId, bool& own)
{
    const QStringList parts = id.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    prefix = parts.first();
    bareId = parts.last();
    own = prefix.compare(QLatin1String("NORVKAV"), Qt::CaseInsensitive) == 0
        || prefix.compare(QLatin1String("KAV"), Qt::CaseInsensitive) == 0;
}

// The one way out for report text, to the console or to the file. If the file could not be opened,
// the lines are dropped here without a further log entry, as the constructor has already logged
// the failure.
void CNorvToolsReport::printReportMessage(const QString& line)
{
    if (!m_toFile) {
        CGlobal::printOnConsole(line, true);
        return;
    }
    if (!m_file.isOpen())
        return;
    m_file.write(line.toUtf8());
    m_file.write("\n");
}

void CNorvToolsReport::displayOneLine(const QString& label, const QString& value, bool separatorFirst)
{
    if (separatorFirst)
        printReportMessage(QString(20, QLatin1Char('-')));
    printReportMessage(formatLine(label, value));
}

// Prints a status field from m_report, so it shows what readStatusFields stored earlier. A label
// that was not stored is printed with a blank value instead of being left out; callers that want
// the line omitted check first.
void CNorvToolsReport::displayOneLineComponentReport(const QString& label)
{
    bool ok = false;
    const QString value = m_report->gs(label, ok);
    printReportMessage(formatLine(label, ok ? value : QString()));
}

// Reads the whole status before printing any of it, so an exception from readStatusFields leaves
// no half-printed status block. The request state then decides whether staging results, deployment
// results or no inventory follow.
void CNorvToolsReport::printResults(bool offlineEnvironment)
{
    readStatusFields(offlineEnvironment);
    displayStatusFields();
    if (m_risInterface.isTolvaneMode()) {
        KAV_LOG_INFO(QStringLiteral("Tolvane Mode : Fetch Kelo task queue directly"));
        return;
    }
    // The ids of the additional messages are needed to tell a plain "Scheduled" state from one
    // that carries the retry-at-schedule-time message.
    const QStringList ids =
        CRISInterface::getAddMsgIDStrList(m_risInterface.getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")));
    QString retryId;
    CGlobal::getRedfishMessageID(RC_RetryStageAtScheduleTime, retryId);
    const auto is = [this](const char* word) { return m_requestStatus.compare(QLatin1String(word), Qt::CaseInsensitive) == 0; };
    // In these states the staging results are what can be shown. A "Scheduled" request that
    // carries the retry id is kept out, falls through to the list below and ends without an
    // inventory.
    if (is("Staged") || is("Installing") || (is("Scheduled") && !ids.contains(retryId, Qt::CaseInsensitive))) {
        if (readInventoryReport(STAGING_RESULTS))
            displayInventoryReport(STAGING_RESULTS);
        return;
    }
    // States for which no deployment results are printed. "Staged" and "Installing" have already
    // returned above, and "Scheduled" gets here only with the retry id. Any state not listed, such
    // as "Activated" or "InstallFailed", goes on to the deployment results.
    for (const char* word : {"Idle", "Pending", "Staging", "Staged", "StageFailed", "Installing", "Scheduled", "ScheduleFailed"})
        if (is(word))
            return;
    if (readInventoryReport(DEPLOYMENT_RESULTS))
        displayInventoryReport(DEPLOYMENT_RESULTS);
}

// Fills m_report and m_requestStatus for the printing and advice methods. The order inside
// matters: the state must be set before readUserAction and readCurrentOperation decide by it, and
// readSchedule must store "Scheduled Status" before the advice looks at it.
void CNorvToolsReport::readStatusFields(bool offlineEnvironment)
{
    const QString state = m_risInterface.getString(kSettings, QStringLiteral("RequestStatus"));
    QString taskStatus;
    if (m_risInterface.isTolvaneMode()) {
        taskStatus = QStringLiteral("To get the Kelo Queued Update Deploy status, refer the Inventory Report");
    } else {
        QString bios;
        QString storage;
        // The task results are read only in the offline environment; online, both the BIOS and the
        // storage part therefore show "N/A".
        if (offlineEnvironment) {
            for (const HSharedPtr& entry : m_risInterface.getHIntentList(kTaskSettings, QStringLiteral("TaskSettings"))) {
                const HSharedPtr properties = child(entry, QStringLiteral("Properties"));
                const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
                const HSharedPtr results = child(properties, QStringLiteral("TaskResults"));
                bool hasType = false;
                const QString type = baseline ? baseline->gs(QStringLiteral("Type"), hasType) : QString();
                // An entry needs both a baseline type and a results record to count. If several
                // entries have the same type, the last one wins.
                if (!hasType || !results)
                    continue;
                if (type.compare(QLatin1String("BIOS"), Qt::CaseInsensitive) == 0)
                    bios = childText(results, QStringLiteral("TaskState"));
                else if (type.compare(QLatin1String("STORAGE"), Qt::CaseInsensitive) == 0)
                    storage = childText(results, QStringLiteral("TaskState"));
            }
        }
        // With neither task result known and the state "Staged" this gives "Bios:N/A;
        // LocalStorage:N/A; Deploy:Staged".
        taskStatus = QStringLiteral("Bios:%1; LocalStorage:%2; Deploy:%3")
                         .arg(bios.isEmpty() ? QStringLiteral("N/A") : bios,
                              storage.isEmpty() ? QStringLiteral("N/A") : storage, state);
    }

    // The bare state is kept apart from the composed "Task Status" text, because the later
    // decisions compare it with single state names.
    m_requestStatus = state;
    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
    m_report->amm(QStringLiteral("Task Status"), taskStatus);
    KAV_LOG_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_requestStatus, requestor));

    // Only this requestor gets the manager's display name, its URL and the deploy type. An empty
    // URL leaves the blank seeded by the constructor in place. Any other requestor is shown under
    // the name in the record.
    if (requestor.compare(QLatin1String("NorvCyndra"), Qt::CaseInsensitive) == 0) {
        m_report->amm(QStringLiteral("System Update Manager"), kManager);
        const QString uri = m_risInterface.getString(kServerSettings, QStringLiteral("ApplianceUri"));
        if (!uri.isEmpty())
            m_report->amm(QStringLiteral("Update Manager URL"), uri);
        m_report->amm(QStringLiteral("Deploy Type"), m_risInterface.getString(kServerSettings, QStringLiteral("InstallType")));
    } else {
        m_report->amm(QStringLiteral("System Update Manager"), requestor);
    }
    m_report->amm(QStringLiteral("Staging Directory"), m_risInterface.getString(kOwn, QStringLiteral("StagingDirectory")));
    QString baseline = m_risInterface.getString(kSettings, QStringLiteral("UriBaseline"));
    // Masks the credentials in place before the URI is stored, since the stored text goes to the
    // console or into a file as it is. Keep this ahead of the amm call.
    CGlobal::maskUsernameAndPassword(baseline);
    m_report->amm(QStringLiteral("Baseline URI"), baseline);
    const QString version = m_risInterface.getString(kSettings, QStringLiteral("UriBaselineVersion"));
    // An empty version is shown as still waiting for staging instead of as a blank field.
    m_report->amm(QStringLiteral("Baseline Version"), version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    m_report->amm(QStringLiteral("Mode of Operation"), m_risInterface.getString(kOwn, QStringLiteral("Mode")));
    m_report->amm(QStringLiteral("Polling Interval In Minutes"),
                  m_risInterface.getInteger(kOwn, QStringLiteral("PollingIntervalInMinutes")));

    // Either option alone is enough for "Force Deploy: Yes"; a missing options record leaves the
    // "No" set at construction.
    const HSharedPtr options = m_risInterface.getHIntent(kSettings, QStringLiteral("InstallationOptions"));
    if (childBool(options, QStringLiteral("Rewrite")) || childBool(options, QStringLiteral("Downgrade")))
        m_report->amm(QStringLiteral("Force Deploy"), QStringLiteral("Yes"));
    // Without the record the field stays blank; with the record but no component chosen it says
    // "None". WEM and SNMP chosen together give "WEM,SNMP".
    const HSharedPtr optional = m_risInterface.getHIntent(kSettings, QStringLiteral("OptionalComponents"));
    if (optional) {
        QStringList names;
        for (const char* name : {"WEM", "SNMP", "WBEM"})
            if (childBool(optional, QLatin1String(name)))
                names << QLatin1String(name);
        m_report->amm(QStringLiteral("Optional Components"),
                      names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char(',')));
    }
    // Must come before readUserAction: for a pending or scheduled request the advice depends on
    // the "Scheduled Status" text stored here.
    readSchedule();
    const bool queuedUpdates = m_risInterface.getBool(kSettings, QStringLiteral("EnableKeloQueuedUpdates"));
    m_report->amm(QStringLiteral("EnableKeloQueuedUpdates"), queuedUpdates);
    readUserAction(offlineEnvironment);
    readCurrentOperation(offlineEnvironment, queuedUpdates);
    QString security = QStringLiteral("None");
    // A failed read is split in two: a fault of the channel is thrown and ends the report before
    // anything is printed, while any other failure leaves the security mode out of m_report, which
    // prints as a blank field.
    if (m_risAdapter.getSecurityStatus(security) == RC_NoError)
        m_report->amm(QStringLiteral("Kelo Security Mode"), security);
    else if (m_risAdapter.channelFault())
        throw CChannelFaultError(m_risAdapter.channelFault());
}

// Stores the schedule fields. Without a DateTime nothing is stored, and displayStatusFields then
// leaves out the whole schedule block because "Scheduled Time in UTC" is empty.
void CNorvToolsReport::readSchedule()
{
    const HSharedPtr schedule = m_risInterface.getHIntent(kSettings, QStringLiteral("Schedule"));
    const QString at = childText(schedule, QStringLiteral("DateTime"));
    if (at.isEmpty())
        return;
    m_report->amm(QStringLiteral("Scheduled Time in UTC"), QStringLiteral("%1(+15 minutes window to execute the schedule)").arg(at));
    // The remaining time is worked out from the controller's clock, not the host's, so a host
    // clock that differs does not shift the result.
    const QString now = m_risInterface.getKeloCurrentTime();
    m_report->amm(QStringLiteral("Current Kelo Time in UTC"), now);
    QString status = childText(schedule, QStringLiteral("ScheduleStatus"));
    // Only a waiting schedule gets the minutes added; any other status is stored as it stands.
    if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0) {
        // For a schedule at 10:00, a current time of 09:30 gives 30 minutes remaining, 10:05 gives
        // 5 minutes passed and 10:16 gives 16, which is missed. As seconds are dropped, 10:15:59
        // still counts as 15 and is inside the window.
        const qint64 minutes = minutesUntil(at, now);
        const qint64 passed = -minutes;
        // The first and last texts keep the word from the record and the "Missed" text does not.
        // getUserActionNeededFromModeAndState searches for "Waiting" in this text, so a rewording
        // here changes which advice is given.
        if (minutes > 0)
            status = QStringLiteral("%1 (%2 minutes remaining until deployment)").arg(status).arg(minutes);
        else if (passed > 15)
            status = QStringLiteral("Missed (More than 15 minutes have passed since the scheduled time, schedule could "
                                    "not be honored)");
        else
            status = QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will be executed in "
                                    "next polling interval)")
                         .arg(status)
                         .arg(passed);
    }
    m_report->amm(QStringLiteral("Scheduled Status"), status);
}

// Chooses the source of the advice. A queued-update mode is answered from the agent's message
// registry; any other mode is answered from the request state, with an extra notice when the queue
// could not be read.
void CNorvToolsReport::readUserAction(bool offlineEnvironment)
{
    const int mode = m_risInterface.getUpdateMode();
    KAV_LOG_INFO(QStringLiteral("Update mode = %1").arg(mode));
    // The range test relies on the order of the RetCode values: every code between these two is
    // treated as a queued-update mode and cast to RetCode below. A code added between them would
    // be caught here too.
    if (mode >= RC_KeloQueuedUpdatePending && mode <= RC_KeloQueuedUpdateDisabled) {
        // An item the agent took over that no agent process carries on now
        // is not waited for: it goes on only with the next deploy or tick.
        if (mode == RC_KeloQueuedUpdateInProgress && m_risInterface.isKeloTaskInProgressTakenOver()
            && !CGlobal::isNORVKAVServiceRunning() && !CGlobal::isAnotherAgentAtWork()
            && CGlobal::runningLaunchedProcess(CGlobal::QueuedInstallProgram) <= 0) {
            // The process checks come after the mode and takeover tests in the condition, so they
            // run only for an item the agent has taken over. If any of them finds a process at
            // work, the usual advice for the mode is given instead.
            m_report->amm(QStringLiteral("User Action Needed"),
                          QStringLiteral("The queued update that KAV took over was interrupted and no KAV process is "
                                         "carrying it on. Execute \"deploy\" or \"deployreboot\" command, or start the "
                                         "KAV service, to continue it."));
            return;
        }
        // The mode doubles as a return code, whose message id is the key into the agent's own
        // registry. Only the resolution is asked for; if the lookup fails it is empty and the
        // field prints blank.
        const QString id = convertRetCodeToMessageID(static_cast<RetCode>(mode));
        KAV_LOG_INFO(QStringLiteral("Message code = %1").arg(id));
        m_report->amm(QStringLiteral("User Action Needed"), getResolutionForMessageID(id, false, false));
        return;
    }
    QString advice;
    // The call returns true when it has no advice, hence the negation.
    const bool found = !getUserActionNeededFromModeAndState(offlineEnvironment, advice);
    // Mode 1: the queue could not be read. The report says so, keeps the
    // request's own advice, and never claims that nothing is needed.
    if (mode == 1) {
        // An advice of exactly "None" is replaced by the hint to retry, because with an unread
        // queue it would tell the operator that there is nothing to do.
        QString text = QStringLiteral("The Kelo task queue could not be read, so the queued updates are not known.");
        if (found && !advice.isEmpty() && advice != QLatin1String("None"))
            text += QLatin1Char(' ') + advice;
        else
            text += QStringLiteral(" Retry the command later.");
        m_report->amm(QStringLiteral("User Action Needed"), text);
        return;
    }
    // Without advice the label is not stored, and the line is printed with a blank value.
    if (found)
        m_report->amm(QStringLiteral("User Action Needed"), advice);
}

// Stores the text of the operation under way, taken from the first additional message. It applies
// only while the request is staging, installing or activating, online and without queued updates.
// In each early return the label stays absent, and displayStatusFields then omits the line.
void CNorvToolsReport::readCurrentOperation(bool offlineEnvironment, bool queuedUpdates)
{
    if (queuedUpdates || offlineEnvironment
        || !(m_requestStatus == text("Staging") || m_requestStatus == text("Installing") || m_requestStatus == text("Activating")))
        return;
    const HIntentList entries = m_risInterface.getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
    if (entries.isEmpty() || !entries.first())
        return;
    const HSharedPtr entry = entries.first();
    const QString id = childText(entry, QStringLiteral("MessageID"));
    if (id.isEmpty())
        return;
    QString prefix;
    QString bareId;
    bool own = false;
    splitMessageID(id, prefix, bareId, own);
    // A success message describes no operation in progress, so the line is left out.
    if (bareId == convertRetCodeToMessageID(RC_Success))
        return;
    bool hasArgs = false;
    QStringList args = entry->gsl(QStringLiteral("MessageArgs"), hasArgs);
    // Only the last three arguments are kept: of five, the third to the fifth remain.
    // fillPlaceholders then gives the third to the lowest placeholder in the text.
    if (bareId.contains(QLatin1String("ComponentDeploymentInProgress")) && args.size() > 3)
        args = args.mid(args.size() - 3);
    // An id without the agent's own prefix is looked up in the registry file of the staging
    // directory instead of the agent's.
    QString operation = getResolutionForMessageID(bareId, true, !own);
    // If the message has no argument list, the placeholders stay in the text unchanged.
    if (hasArgs)
        operation = fillPlaceholders(operation, args);
    m_report->amm(QStringLiteral("Current Operation Status"), operation);
}

// Prints the stored fields in a fixed order. It reads nothing about the request afresh apart from
// the Tolvane mode, so readStatusFields must have run before.
void CNorvToolsReport::displayStatusFields()
{
    displayOneLineComponentReport(QStringLiteral("System Update Manager"));
    bool ok = false;
    // "Deploy Type" is stored only for this manager; the test keeps its line and the URL line out
    // of reports for other requestors.
    if (m_report->gs(QStringLiteral("System Update Manager"), ok).compare(kManager, Qt::CaseInsensitive) == 0) {
        displayOneLineComponentReport(QStringLiteral("Update Manager URL"));
        displayOneLineComponentReport(QStringLiteral("Deploy Type"));
    }
    displayOneLineComponentReport(QStringLiteral("Task Status"));
    displayOneLineComponentReport(QStringLiteral("Staging Directory"));
    if (!m_risInterface.isTolvaneMode()) {
        displayOneLineComponentReport(QStringLiteral("Baseline URI"));
        displayOneLineComponentReport(QStringLiteral("Baseline Version"));
    }
    for (const char* label : {"Mode of Operation", "Polling Interval In Minutes", "Force Deploy", "Optional Components"})
        displayOneLineComponentReport(QLatin1String(label));
    // The scheduled time decides on the block as a whole, and the controller's time is shown only
    // if it could be read as non-empty text.
    if (!m_report->gs(QStringLiteral("Scheduled Time in UTC"), ok).isEmpty()) {
        displayOneLineComponentReport(QStringLiteral("Scheduled Status"));
        displayOneLineComponentReport(QStringLiteral("Scheduled Time in UTC"));
        if (!m_report->gs(QStringLiteral("Current Kelo Time in UTC"), ok).isEmpty())
            displayOneLineComponentReport(QStringLiteral("Current Kelo Time in UTC"));
    }
    displayOneLineComponentReport(QStringLiteral("EnableKeloQueuedUpdates"));
    displayOneLineComponentReport(QStringLiteral("User Action Needed"));
    // Unlike the other fields this one is omitted when absent, since an operation in progress is
    // the exception.
    if (m_report->hasMember(QStringLiteral("Current Operation Status")))
        displayOneLineComponentReport(QStringLiteral("Current Operation Status"));
    displayOneLineComponentReport(QStringLiteral("Kelo Security Mode"));
}

// --- advice for the operator ---

QString CNorvToolsReport::getResolutionForMessageID(const QString& id, bool withMessage, bool fromUpdateManager)
{
    // The update manager's registry is looked for in the staging directory named by the record,
    // the agent's own beside the program file. The file is read and parsed anew on each call, so a
    // changed staging directory takes effect at once.
    const QString path = fromUpdateManager
        ? QDir(m_risInterface.getString(kOwn, QStringLiteral("StagingDirectory"))).filePath(text(KavConst::DAK_REGISTRY_EN))
        : QCoreApplication::applicationDirPath() + QLatin1Char('/') + text(KavConst::REGISTRY_EN);
    // Each failure from here on is logged and answered with empty text, which failureText takes to
    // mean that no advice can be given.
    QString content;
    if (!CGlobal::readFromFile(content, path)) {
        KAV_LOG_ERROR(QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    const HSharedPtr registry = CHIntent::toHIntentFromJson(content);
    if (!registry) {
        KAV_LOG_ERROR(QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    const HSharedPtr messages = child(registry, QStringLiteral("Messages"));
    if (!messages) {
        KAV_LOG_ERROR(QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    // The key is the bare message id, so callers with a dotted id split it first.
    const HSharedPtr entry = child(messages, id);
    if (!entry) {
        KAV_LOG_ERROR(QStringLiteral("File %1 does not contain %2 code").arg(path, id));
        return QString();
    }
    QString result = childText(entry, QStringLiteral("Resolution"));
    if (withMessage) {
        const QString message = childText(entry, QStringLiteral("Message"));
        // A resolution of "None" adds nothing to the message and is dropped; otherwise the two
        // texts are joined as they stand. Placeholders are still in the result, and the caller
        // fills them.
        result = result.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0 ? message : message + result;
    }
    KAV_LOG_INFO(QStringLiteral("Resolution message is%1").arg(result));
    return result;
}

// Derives the advice from the mode and the request state. It returns true only when a failed
// request has no text to offer; in the other cases it returns false. A state that is not handled
// leaves advice as the caller passed it. m_requestStatus and the stored "Scheduled Status" must
// already be set.
bool CNorvToolsReport::getUserActionNeededFromModeAndState(bool offlineEnvironment, QString& advice)
{
    const QString mode = m_risInterface.getString(kOwn, QStringLiteral("Mode"));
    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
    const HIntentList entries = m_risInterface.getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
    const QStringList ids = CRISInterface::getAddMsgIDStrList(entries);
    const QString operationMode = m_risInterface.getString(kSettings, QStringLiteral("OperationMode"));
    // A running DAK is mentioned only where the advice would otherwise be "None"; where the
    // operator has to act on something else, that advice goes first.
    const bool dakRunning = ids.contains(convertRetCodeToMessageID(RC_DakRunningInstanceFound), Qt::CaseInsensitive);
    const auto same = [](const QString& value, const char* word) {
        return value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    };
    const QString dakText = QStringLiteral(
        "An instance of DAK is found to be running. Stage/Deploy operation cannot be performed when DAK is running.");

    // Checked ahead of the state, because an offline request in an online environment blocks the
    // commands that the state's advice might recommend.
    if (!offlineEnvironment && same(operationMode, "Offline")) {
        advice = QStringLiteral("Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
                                "\"deployreboot\" commands are not allowed.");
        return false;
    }
    // State names are compared with case, while modes and requestors go through same() and ignore
    // it.
    const QString& state = m_requestStatus;
    if (state == text("Idle")) {
        const QString again = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
        if (same(again, "NorvCyndra") || same(again, "Kelo Vorlane Pack"))
            advice = QStringLiteral("If the mode is one of the auto modes, wait for the service to start the operation / "
                                    "If the mode is onDemand, execute any command to update the status");
        else
            advice = QStringLiteral("To perform the firmware updates import the server to Cyndra or use Kelo Vorlane "
                                    "Pack. If imported into Cyndra create a server profile with a firmware baseline "
                                    "and apply the profile to the server.");
    } else if (state == text("Pending") || state == text("Scheduled")) {
        // Uses the text prepared by readSchedule, which still contains "Waiting" after the minutes
        // are added. A missed schedule no longer contains it and is advised on by mode, like a
        // request without a schedule.
        bool ok = false;
        const bool waiting = m_report->gs(QStringLiteral("Scheduled Status"), ok).contains(QLatin1String("Waiting"), Qt::CaseInsensitive);
        const bool autoDeploy = same(mode, "autodeploy") || same(mode, "autodeployreboot");
        if (waiting) {
            // The stopped service is reported first, since no mode can honour the schedule without
            // it. Next comes a mode that does not deploy by itself, and only when both are in
            // order is a running DAK considered.
            if (!CGlobal::isNORVKAVServiceRunning())
                advice = QStringLiteral("Currently KAV Service is not running, KAV service must be running at the "
                                        "scheduled time for deployment to happen.");
            else if (!autoDeploy && same(requestor, "NorvCyndra"))
                advice = QStringLiteral("Current mode is not supported for schedule, please make sure that mode is "
                                        "changed to AutoDeployReboot before schedule time.");
            else if (!autoDeploy)
                advice = QStringLiteral("Current mode is not supported for schedule, please make sure that mode is "
                                        "changed to AutoDeploy/AutoDeployReboot before schedule time.");
            else
                advice = dakRunning ? dakText : QStringLiteral("None");
        } else if (same(mode, "ondemand")) {
            // In this mode nothing starts by itself, so the operator is told which commands to
            // run.
            advice = QStringLiteral("Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the "
                                    "components");
        } else {
            advice = dakRunning ? dakText : QStringLiteral("None");
        }
    } else if (state == text("Staging")) {
        advice = QStringLiteral("Staging is in progress and will take several minutes to complete");
    } else if (state == text("Staged")) {
        // These two modes do not go on to deploy by themselves; in the others the advice is "None"
        // unless DAK is running.
        if (same(mode, "ondemand") || same(mode, "autostage"))
            advice = QStringLiteral("Execute \"deploy\" or \"deployreboot\" command to deploy the components");
        else
            advice = dakRunning ? dakText : QStringLiteral("None");
    } else if (state == text("Installing")) {
        advice = QStringLiteral("Deploy is in progress, user needs to wait for the operation to complete");
    } else if (state == text("InstalledPendingReboot")) {
        // Each of the three named modes leaves the reboot to the operator. Any other mode, such as
        // autodeployreboot, needs no action.
        if (same(mode, "ondemand") || same(mode, "autostage") || same(mode, "autodeploy"))
            advice = QStringLiteral("Execute \"activate\" or \"deployreboot\" command to reboot the system to activate "
                                    "the components");
        else
            advice = QStringLiteral("None");
    } else if (state == text("Activating")) {
        // Only on-demand mode may need a verify command, and there the "Verify" setting decides
        // whether the operator runs it or waits.
        if (!same(mode, "ondemand"))
            advice = QStringLiteral("None");
        else if (same(m_risInterface.getString(kOwn, QStringLiteral("Verify")), "autoVerify"))
            advice = QStringLiteral("Verification is automatic, user needs to wait until the state moves to Activated");
        else
            advice = QStringLiteral("Execute verify command after the system gets rebooted");
    } else if (state == text("Activated")) {
        advice = QStringLiteral("None. Activation is complete and node is updated with the current baseline");
    } else if (state == text("StageFailed") || state == text("InstallFailed") || state == text("ActivateFailed")
               || state == text("ScheduleFailed")) {
        // The only branch that can report that there is no advice. The number of ids is passed
        // along to bound the search through the entries.
        return failureText(entries, ids.size(), advice);
    }
    return false;
}

// Looks for the message that best explains a failure: the last additional message that is neither
// success nor a failed dependency, and without one the request's own "MessageID". Returns true,
// with advice untouched, when the registry has no text for the chosen id.
bool CNorvToolsReport::failureText(const HIntentList& entries, int count, QString& advice)
{
    const QString success = convertRetCodeToMessageID(RC_Success);
    const QString dependency = convertRetCodeToMessageID(RC_FailedDependencyComponent);
    QString lastId;
    QStringList lastArgs;
    bool lastOwn = false;
    // Only entries with an id count, as in the number of ids.
    int examined = 0;
    for (const HSharedPtr& entry : entries) {
        if (examined >= count)
            break;
        // childText gives empty text for a null entry too, so the check below also keeps entry
        // from being dereferenced when it is null.
        const QString id = childText(entry, QStringLiteral("MessageID"));
        if (id.isEmpty())
            continue;
        // Counted before the filter below, so skipped success and dependency messages use up the
        // count as well.
        ++examined;
        QString prefix;
        QString bareId;
        bool own = false;
        splitMessageID(id, prefix, bareId, own);
        // These two do not name the cause. With the entries A, success, B and dependency, in that
        // order, B is the one kept, together with its arguments and its origin.
        if (bareId == success || bareId == dependency)
            continue;
        bool ok = false;
        lastId = bareId;
        lastArgs = entry->gsl(QStringLiteral("MessageArgs"), ok);
        lastOwn = own;
    }
    if (!lastId.isEmpty()) {
        const QString resolution = getResolutionForMessageID(lastId, true, !lastOwn);
        // An id without registry text ends the search; the request's own message is not tried in
        // its place.
        if (resolution.isEmpty())
            return true;
        advice = fillPlaceholders(resolution, lastArgs);
        return false;
    }
    // The fallback uses the id as stored, looks in the agent's own registry and takes the
    // resolution without the message.
    const QString resolution =
        getResolutionForMessageID(m_risInterface.getString(kSettings, QStringLiteral("MessageID")), false, false);
    if (resolution.isEmpty())
        return true;
    advice = resolution;
    return false;
}

// --- inventory ---

bool CNorvToolsReport::readInventoryReport(FormatType format)
{
    // Rebuilds m_inventory from the inventory namespace for displayInventoryReport, which must run
    // after this. The result is true once a flag, the node status or the component count exists;
    // otherwise the caller prints no inventory, not even its heading.
    const QString ns = text(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
    m_inventory = HSharedPtr(new CHIntent());
    bool found = false;
    const auto present = [&](const char* member) {
        if (m_risInterface.hasMember(ns, QLatin1String(member)))
            return true;
        KAV_LOG_INFO(QStringLiteral("Field %1 does not exist in %2 namespace").arg(QLatin1String(member), ns));
        return false;
    };
    // Stores the flag as "Yes" or "No" for printing but returns the real value, so the caller can
    // decide by it. A missing member counts as false and is not stored.
    const auto yesNo = [&](const char* member) {
        if (!present(member))
            return false;
        const bool value = m_risInterface.getBool(ns, QLatin1String(member));
        m_inventory->amm(QLatin1String(member), value ? QStringLiteral("Yes") : QStringLiteral("No"));
        found = true;
        return value;
    };
    const auto list = [&](const char* member) {
        if (present(member))
            m_inventory->amm(QLatin1String(member), m_risInterface.getHIntentList(ns, QLatin1String(member)), true);
    };
    // Returns 0 for a missing member as well as for a stored 0, and does not mark the inventory as
    // found.
    const auto integer = [&](const char* member) {
        if (!present(member))
            return 0;
        const int value = m_risInterface.getInteger(ns, QLatin1String(member));
        m_inventory->amm(QLatin1String(member), value);
        return value;
    };

    // The installer's outcome and the node status belong to a finished deployment and are not read
    // for staging results.
    if (format == DEPLOYMENT_RESULTS) {
        yesNo("IsInstallerSuccess");
        if (present("NodeStatus")) {
            m_inventory->amm(QStringLiteral("NodeStatus"), m_risInterface.getString(ns, QStringLiteral("NodeStatus")));
            found = true;
        }
    }
    const bool failedDependencies = yesNo("HasFailedDependencies");
    yesNo("HasOmittedComponents");
    yesNo("RebootRequiredAfterDeploy");
    // Membership is asked for separately because the integer alone cannot tell "no count" from
    // "count 0". A count of 0 is still worth a report, but the component details are read only
    // from 1 upwards.
    const bool hasCount = m_risInterface.hasMember(ns, QStringLiteral("ComponentCount"));
    const int count = integer("ComponentCount");
    if (hasCount)
        found = true;
    if (hasCount && count >= 1) {
        integer("SoftwareAndDriverComponentCount");
        integer("FirmwareComponentCount");
        list("ComponentInventory");
    }
    // The list is fetched only when the flag says there are failures; otherwise
    // displayInventoryReport finds no such list and omits that section.
    if (failedDependencies)
        list("FailedDependencyComponents");
    return found;
}

// Prints what readInventoryReport stored: the heading, the summary lines, the components and last
// the failed dependencies.
void CNorvToolsReport::displayInventoryReport(FormatType format)
{
    const QString ns = text(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
    // The heading follows the presence of the installer result in the records, not the format
    // argument. The longer rule goes with the longer staging title.
    const bool deployed = m_risInterface.hasMember(ns, QStringLiteral("IsInstallerSuccess"));
    const QString rule = deployed ? QString(20, QLatin1Char('-')) : QString(71, QLatin1Char('-'));
    printReportMessage(QStringLiteral("\n%1").arg(rule));
    printReportMessage(deployed ? QStringLiteral("[ INVENTORY REPORT ]")
                                : QStringLiteral("[ INVENTORY REPORT ] <The report is based on the staging results alone>"));
    printReportMessage(QStringLiteral("%1\n").arg(rule));

    bool ok = false;
    // Members that were not stored are left out here, unlike the status fields, which print blank.
    const auto line = [&](const char* member) {
        if (m_inventory->hasMember(QLatin1String(member)))
            displayOneLine(QLatin1String(member), m_inventory->gs(QLatin1String(member), ok));
    };
    line("ComponentCount");
    line("HasFailedDependencies");
    line("HasOmittedComponents");
    if (format == DEPLOYMENT_RESULTS) {
        line("IsInstallerSuccess");
        line("NodeStatus");
    }
    line("RebootRequiredAfterDeploy");
    // With no count or a count below 1 the report ends here, so the failed dependencies further
    // down are not printed either.
    if (!m_inventory->hasMember(QStringLiteral("ComponentCount")) || m_inventory->gi(QStringLiteral("ComponentCount"), ok) < 1)
        return;

    int softwareCount = 0;
    int firmwareCount = 0;
    // A direct deploy shows one undivided list, so the counts by type are neither printed nor
    // read; they stay 0 and play no part in that branch.
    if (!m_risInterface.getBool(kSettings, QStringLiteral("DirectDeploy"))) {
        line("SoftwareAndDriverComponentCount");
        line("FirmwareComponentCount");
        softwareCount = m_inventory->gi(QStringLiteral("SoftwareAndDriverComponentCount"), ok);
        firmwareCount = m_inventory->gi(QStringLiteral("FirmwareComponentCount"), ok);
    }
    if (m_inventory->hasMember(QStringLiteral("ComponentInventory"))) {
        HIntentList components = m_inventory->ghl(QStringLiteral("ComponentInventory"), ok);
        if (m_risInterface.getBool(kSettings, QStringLiteral("DirectDeploy"))) {
            displayComponentList(QStringLiteral("Components"), components, format);
        } else {
            HIntentList softwareAndDrivers;
            HIntentList firmware;
            createTypeList(components, softwareAndDrivers, firmware);
            // The stored counts, not the lengths of the split lists, decide whether each heading
            // is printed.
            if (softwareCount > 0)
                displayComponentList(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), softwareAndDrivers, format);
            if (firmwareCount > 0)
                displayComponentList(QStringLiteral("FIRMWARE COMPONENTS"), firmware, format);
        }
    }

    const HIntentList failed = m_inventory->ghl(QStringLiteral("FailedDependencyComponents"), ok);
    if (failed.isEmpty())
        return;
    printReportMessage(QStringLiteral("\n%1\n").arg(QLatin1String("FAILED DEPENDENCY COMPONENTS")));
    int number = 0;
    for (const HSharedPtr& record : failed) {
        // The number goes up before the null check, so a null record still takes a number and the
        // rest keep their position in the list.
        printReportMessage(QStringLiteral("Component %1)\n").arg(++number));
        if (!record)
            continue;
        for (const char* field : {"ComponentFileName", "ComponentName", "VersionInBaseline"})
            if (record->hasMember(QLatin1String(field)))
                displayOneLine(QLatin1String(field), record->gs(QLatin1String(field), ok));
        if (!record->hasMember(QStringLiteral("ReasonForFailedDependency")))
            continue;
        // The reason is a comma-separated list: this line introduces it and each part follows on a
        // line of its own.
        displayOneLine(QStringLiteral("ReasonForFailedDependency"),
                       QStringLiteral("Following components or libraries are not installed on the system"));
        // "a,b" gives two lines, each under a label of 30 spaces that formatLine pads with 10
        // dots. Empty parts are kept, so "a,,b" gives three lines with a blank value in the
        // middle.
        for (const QString& part :
             record->gs(QStringLiteral("ReasonForFailedDependency"), ok).split(QLatin1Char(','), Qt::KeepEmptyParts))
            displayOneLine(QString(30, QLatin1Char(' ')), part);
    }
}

// Prints the components under one title, numbered from 1, in a fixed field order. A null entry
// gets its number but no fields.
void CNorvToolsReport::displayComponentList(const QString& title, HIntentList& components, FormatType format)
{
    printReportMessage(QStringLiteral("\n%1").arg(title));
    int number = 0;
    bool ok = false;
    for (const HSharedPtr& component : components) {
        printReportMessage(QStringLiteral("\nComponent %1)\n").arg(++number));
        if (!component)
            continue;
        for (const char* field : {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
                                  "PreviousInstalledVersion", "VersionInBaseline", "RebootRequired"}) {
            const QString name = QLatin1String(field);
            // These two fields describe the outcome of a deployment, so a staging report leaves
            // them out even if the record has them.
            const bool resultsOnly = name == QLatin1String("DeploymentResult") || name == QLatin1String("PreviousInstalledVersion");
            if ((resultsOnly && format != DEPLOYMENT_RESULTS) || !component->hasMember(name))
                continue;
            const QString value = component->gs(name, ok);
            // An empty baseline version is dropped, while the other fields are printed even when
            // blank. This matters for lists from createTypeList, which fills a missing field with
            // empty text.
            if (name == QLatin1String("VersionInBaseline") && value.isEmpty())
                continue;
            displayOneLine(name, value);
        }
    }
}

// Sorts the components into two lists by type, ignoring case; software and drivers share one. The
// results are appended, so the caller passes empty lists.
void CNorvToolsReport::createTypeList(HIntentList components, HIntentList& softwareAndDrivers, HIntentList& firmware)
{
    for (const HSharedPtr& component : components) {
        const QString type = childText(component, QStringLiteral("ComponentType"));
        HIntentList* target = nullptr;
        if (type.compare(QLatin1String("software"), Qt::CaseInsensitive) == 0
            || type.compare(QLatin1String("driver"), Qt::CaseInsensitive) == 0)
            target = &softwareAndDrivers;
        else if (type.compare(QLatin1String("firmware"), Qt::CaseInsensitive) == 0)
            target = &firmware;
        // A component of another type is logged and shown in neither list. A null component ends
        // here too, because its type reads as empty text.
        if (!target) {
            KAV_LOG_INFO(QStringLiteral("Component %1 is not Software or Driver or Firmware")
                             .arg(childText(component, QStringLiteral("ComponentFileName"))));
            continue;
        }
        // Each list gets a new record with just the fields that are printed, so the records in the
        // inventory stay unchanged.
        HSharedPtr copy(new CHIntent());
        for (const char* field : {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
                                  "PreviousInstalledVersion", "RebootRequired", "VersionInBaseline"})
            copy->amm(QLatin1String(field), childText(component, QLatin1String(field)));
        target->append(copy);
    }
}
