#pragma once
// CEsxcliOutputParser: turns the console text of an esxcli VIB installation
// into an exit status and a result word, and a firmware package's exit
// status into a result word. Runs nothing and touches no file.
#include <QMap>
#include <QString>

class CEsxcliOutputParser
{
public:
    enum componentType : int { VIB_INSTALL = 0 };

    CEsxcliOutputParser();

    // 0 when the output was accepted, 1 when refused; either way the exit
    // status and message id hold the outcome afterwards.
    int process(const QString& consoleOutput, componentType type);
    // 0 and the outcome between a process() and the next clearResults(),
    // else 1 and nothing copied.
    int getDeployResults(int& exitStatus, QString& messageId) const;
    void calculateMessageId(int exitStatus, QString& messageId);
    void clearResults();

private:
    bool extractHeaderString();
    void extractAttributes();
    void calculateDeployResults();
    void unrecognised(const QString& reason);

    QString m_consoleOutput;
    QString m_header;
    QMap<QString, int> m_knownHeaders;
    QMap<QString, QString> m_attributes;
    QString m_errorText;
    qint32 m_exitStatus = 100;
    QString m_messageId;
    bool m_resultsAvailable = false;
};
