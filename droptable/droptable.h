#pragma once
// The table-drop program: takes in its command line, then (from the event
// loop's first turn) drops the named tables with their link tables or blanks
// the named columns, prints one closing line and ends the process.
#include <QObject>
#include <QString>
#include <QStringList>

class CDropTable : public QObject
{
    Q_OBJECT
public:
    CDropTable(int argc, char** argv);
    ~CDropTable() override = default;

public slots:
    // Does the work and ends the process with status 0 or 1.
    void slot_start();

private:
    QString m_dbFile;
    QStringList m_tables;
    bool m_valid = false;
    bool m_columnMode = false;
};
