#pragma once
// Carries the stored records of an earlier version's object-store database
// into the current one, once, and marks the earlier version folders as done
// by renaming them ("-migratedb").
#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "hintent.h"

class CDBConnection;
class CDBStatement;

class CMigrationSequence : public QObject
{
    Q_OBJECT
public:
    CMigrationSequence();
    ~CMigrationSequence() override;

    // The whole run: 0, or 1 when the run failed before anything was written.
    int migrateDB();

    QStringList getDirectoryList(QDir base, QString fileName);
    QString getCorrectVersionDBFile(QStringList names);
    QString getHighestVersionDBFile(QStringList entries);
    bool migrationAllowed(QString current, QString source);

    bool getDataFromDB(HIntentList& records);
    HSharedPtr createTableStructure(QString table, QSharedPointer<CDBConnection> connection);
    HSharedPtr getStructure(QString className);
    void populateDataFromDB(QString table, HSharedPtr structure, QSharedPointer<CDBConnection>& connection,
                            HIntentList& records);
    QList<qlonglong> getallIds(QString table, QSharedPointer<CDBConnection> connection);
    bool populateData(QString table, HSharedPtr record, QSharedPointer<CDBConnection> connection, int id);
    bool populatePolyMorphicInfo(QString table, HSharedPtr parent, QSharedPointer<CDBConnection> connection);

    bool transferData();
    HSharedPtr copyToNewStructure(HSharedPtr old, QSharedPointer<CDBConnection> connection);
    int save(HSharedPtr record, QSharedPointer<CDBConnection>& connection, int parentId, QString parentClass);
    bool addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child, QString parentClass,
                               int parentId, QString member);
    bool bindValue(QString member, int number, CDBStatement* statement, HSharedPtr record);
    QString makeColumnName(HSharedPtr record, QString member);
    bool sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin);
    bool rollBack(QSharedPointer<CDBConnection>& connection);
    bool executeStatement(QSharedPointer<CDBConnection>& connection, QString sql, bool rollBackOnFailure);

    // SQL identifier quoting (table and column names come from database files).
    static QString quoteIdentifier(const QString& name);

private:
    // Structure of a class in the database being written (read from it once).
    HSharedPtr targetStructure(const QString& className, QSharedPointer<CDBConnection>& connection);
    QString kindWord(int type) const;

    QString m_currentVersion;
    QDir m_baseDir;
    HIntentList m_records;
    QHash<QString, HSharedPtr> m_structures;
    int m_hsharedptrType = 0;
    int m_hintentlistType = 0;
    int m_intlistType = 0;
    int m_doublelistType = 0;
    int m_boollistType = 0;
    QHash<QString, HSharedPtr> m_targetStructures;
};
