// CNorvToolsReport: construction, the line format and the status block.
#include "report.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kManager = QStringLiteral("NORVE Cyndra");

bool childBool(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record && record->gb(member, ok) && ok;
}

QString childText(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    const QString value = record ? record->gs(member, ok) : QString();
    return ok ? value : QString();
}

HSharedPtr child(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    const HSharedPtr found = record ? record->gh(member, ok) : HSharedPtr();
    return ok ? found : HSharedPtr();
}

} // namespace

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

void CNorvToolsReport::initializeReportContent()
{
    m_report = HSharedPtr(new CHIntent());
    for (const char* label : {"System Update Manager", "Update Manager URL", "Task Status", "Baseline URI",
                              "Baseline Version", "Mode of Operation", "Optional Components", "Scheduled Status",
                              "Current Kelo Time in UTC"})
        m_report->amm(QLatin1String(label), QString());
    m_report->amm(QStringLiteral("Force Deploy"), QStringLiteral("No"));
}

QString CNorvToolsReport::formatLine(const QString& label, const QString& value)
{
    return QStringLiteral("%1: %2").arg(label.leftJustified(40, QLatin1Char('.')), value.leftJustified(40, QLatin1Char(' ')));
}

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

void CNorvToolsReport::displayOneLineComponentReport(const QString& label)
{
    bool ok = false;
    const QString value = m_report->gs(label, ok);
    printReportMessage(formatLine(label, ok ? value : QString()));
}

void CNorvToolsReport::printResults(bool offlineEnvironment)
{
    readStatusFields(offlineEnvironment);
    displayStatusFields();
    if (m_risInterface.isTolvaneMode())
        KAV_LOG_INFO(QStringLiteral("Tolvane Mode : Fetch Kelo task queue directly"));
}

void CNorvToolsReport::readStatusFields(bool offlineEnvironment)
{
    const QString state = m_risInterface.getString(kSettings, QStringLiteral("RequestStatus"));
    QString taskStatus;
    if (m_risInterface.isTolvaneMode()) {
        taskStatus = QStringLiteral("To get the Kelo Queued Update Deploy status, refer the Inventory Report");
    } else {
        QString bios;
        QString storage;
        if (offlineEnvironment) {
            for (const HSharedPtr& entry : m_risInterface.getHIntentList(kTaskSettings, QStringLiteral("TaskSettings"))) {
                const HSharedPtr properties = child(entry, QStringLiteral("Properties"));
                const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
                const HSharedPtr results = child(properties, QStringLiteral("TaskResults"));
                bool hasType = false;
                const QString type = baseline ? baseline->gs(QStringLiteral("Type"), hasType) : QString();
                if (!hasType || !results)
                    continue;
                if (type.compare(QLatin1String("BIOS"), Qt::CaseInsensitive) == 0)
                    bios = childText(results, QStringLiteral("TaskState"));
                else if (type.compare(QLatin1String("STORAGE"), Qt::CaseInsensitive) == 0)
                    storage = childText(results, QStringLiteral("TaskState"));
            }
        }
        taskStatus = QStringLiteral("Bios:%1; LocalStorage:%2; Deploy:%3")
                         .arg(bios.isEmpty() ? QStringLiteral("N/A") : bios,
                              storage.isEmpty() ? QStringLiteral("N/A") : storage, state);
    }

    m_requestStatus = state;
    const QString requestor = m_risInterface.getString(kOwn, QStringLiteral("OperationRequestor"));
    m_report->amm(QStringLiteral("Task Status"), taskStatus);
    KAV_LOG_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_requestStatus, requestor));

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
    CGlobal::maskUsernameAndPassword(baseline);
    m_report->amm(QStringLiteral("Baseline URI"), baseline);
    const QString version = m_risInterface.getString(kSettings, QStringLiteral("UriBaselineVersion"));
    m_report->amm(QStringLiteral("Baseline Version"), version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    m_report->amm(QStringLiteral("Mode of Operation"), m_risInterface.getString(kOwn, QStringLiteral("Mode")));
    m_report->amm(QStringLiteral("Polling Interval In Minutes"),
                  QString::number(m_risInterface.getInteger(kOwn, QStringLiteral("PollingIntervalInMinutes"))));

    const HSharedPtr options = m_risInterface.getHIntent(kSettings, QStringLiteral("InstallationOptions"));
    if (childBool(options, QStringLiteral("Rewrite")) || childBool(options, QStringLiteral("Downgrade")))
        m_report->amm(QStringLiteral("Force Deploy"), QStringLiteral("Yes"));
    const HSharedPtr optional = m_risInterface.getHIntent(kSettings, QStringLiteral("OptionalComponents"));
    if (optional) {
        QStringList names;
        for (const char* name : {"WEM", "SNMP", "WBEM"})
            if (childBool(optional, QLatin1String(name)))
                names << QLatin1String(name);
        m_report->amm(QStringLiteral("Optional Components"),
                      names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char(',')));
    }
    m_report->amm(QStringLiteral("EnableKeloQueuedUpdates"),
                  m_risInterface.getBool(kSettings, QStringLiteral("EnableKeloQueuedUpdates")) ? QStringLiteral("true")
                                                                                               : QStringLiteral("false"));
    QString security = QStringLiteral("None");
    if (m_risAdapter.getSecurityStatus(security) == RC_NoError)
        m_report->amm(QStringLiteral("Kelo Security Mode"), security);
}

void CNorvToolsReport::displayStatusFields()
{
    displayOneLineComponentReport(QStringLiteral("System Update Manager"));
    bool ok = false;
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
    for (const char* label : {"Mode of Operation", "Polling Interval In Minutes", "Force Deploy", "Optional Components",
                              "EnableKeloQueuedUpdates", "User Action Needed"})
        displayOneLineComponentReport(QLatin1String(label));
    if (m_report->hasMember(QStringLiteral("Current Operation Status")))
        displayOneLineComponentReport(QStringLiteral("Current Operation Status"));
    displayOneLineComponentReport(QStringLiteral("Kelo Security Mode"));
}
