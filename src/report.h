#pragma once
// CNorvToolsReport: the agent's status report, one report per object, to the
// console or into a report file: the status block, the advice for the
// operator, and the component inventory the request state calls for.
#include <QFile>
#include <QString>
#include <QStringList>

#include "hintent.h"

class CRISAdapter;
class CRISInterface;

class CNorvToolsReport
{
public:
    enum FormatType
    {
        STAGING_RESULTS = 0,    // the inventory before deployment
        DEPLOYMENT_RESULTS = 1, // with the per-component deployment results
    };

    // With toFile set the file is opened write-only and truncated; a failed
    // open is logged and every line of the report is then dropped.
    CNorvToolsReport(CRISInterface& recordsView, CRISAdapter& adapter, const QString& fileName, bool toFile);
    ~CNorvToolsReport();
    CNorvToolsReport(const CNorvToolsReport&) = delete;
    CNorvToolsReport& operator=(const CNorvToolsReport&) = delete;

    void printResults(bool offlineEnvironment);
    void printReportMessage(const QString& line);
    void displayOneLine(const QString& label, const QString& value, bool separatorFirst = false);
    void displayOneLineComponentReport(const QString& label);
    void displayStatusFields();
    void readStatusFields(bool offlineEnvironment);
    void initializeReportContent();

    // Advice and registry texts. getUserActionNeededFromModeAndState answers
    // true when a failure state's message was found in no registry.
    bool getUserActionNeededFromModeAndState(bool offlineEnvironment, QString& text);
    QString getResolutionForMessageID(const QString& id, bool withMessage, bool fromUpdateManager);

    // Inventory.
    bool readInventoryReport(FormatType format);
    void displayInventoryReport(FormatType format);
    void displayComponentList(const QString& title, HIntentList& components, FormatType format);
    static void createTypeList(HIntentList components, HIntentList& softwareAndDrivers, HIntentList& firmware);

    // The report line: label dot-filled and value blank-filled to 40 each.
    static QString formatLine(const QString& label, const QString& value);
    // The placeholders of text filled in one pass: the i-th argument takes the
    // i-th lowest %n of the text; what an argument brings is never
    // substituted again.
    static QString fillPlaceholders(const QString& text, const QStringList& args);
    // A message id split at ".": the first part is the registry prefix, the
    // last the bare id; own tells whether the prefix is the agent's.
    static void splitMessageID(const QString& id, QString& prefix, QString& bareId, bool& own);

private:
    void readSchedule();
    void readUserAction(bool offlineEnvironment);
    void readCurrentOperation(bool offlineEnvironment, bool queuedUpdates);
    bool failureText(const HIntentList& entries, int count, QString& text);

    CRISInterface& m_risInterface;
    CRISAdapter& m_risAdapter;
    HSharedPtr m_report;
    HSharedPtr m_inventory;
    QString m_requestStatus;
    QString m_fileName;
    bool m_toFile;
    QFile m_file;
};
