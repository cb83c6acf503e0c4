#pragma once
// CNorvToolsReport: the agent's status report, one report per object, to the
// console or into a report file.
//
// Least form: the status block only (the labelled status lines); the
// user-action and current-operation lines, the schedule lines and the
// component inventory after the block come with the status command.
#include <QFile>
#include <QString>

#include "hintent.h"

class CRISAdapter;
class CRISInterface;

class CNorvToolsReport
{
public:
    // With toFile set the file is opened write-only and truncated; a failed
    // open is logged and every line of the report is then dropped.
    CNorvToolsReport(CRISInterface& recordsView, CRISAdapter& adapter, const QString& fileName, bool toFile);
    ~CNorvToolsReport();
    CNorvToolsReport(const CNorvToolsReport&) = delete;
    CNorvToolsReport& operator=(const CNorvToolsReport&) = delete;

    void printResults(bool offlineEnvironment);
    void printReportMessage(const QString& line);
    void displayOneLine(const QString& label, const QString& value, bool separatorFirst);
    void displayOneLineComponentReport(const QString& label);
    void displayStatusFields();
    void readStatusFields(bool offlineEnvironment);
    void initializeReportContent();

    // The report line: label dot-filled and value blank-filled to 40 each.
    static QString formatLine(const QString& label, const QString& value);

private:
    CRISInterface& m_risInterface;
    CRISAdapter& m_risAdapter;
    HSharedPtr m_report;
    QString m_requestStatus;
    QString m_fileName;
    bool m_toFile;
    QFile m_file;
};
