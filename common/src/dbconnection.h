#pragma once
// One open SQLite database file and the prepared statements made on it.
#include <QHash>
#include <QMutex>
#include <QString>

class CDBStatement;
struct sqlite3;

class CDBConnection
{
public:
    CDBConnection();
    explicit CDBConnection(QString fileName);
    virtual ~CDBConnection();
    CDBConnection(const CDBConnection&) = delete;
    CDBConnection& operator=(const CDBConnection&) = delete;

    bool initDB();
    // Opens an existing database file read-only, for a file that is not ours
    // (one from a bundle image): nothing is created or changed, the file's
    // schema is not trusted to run functions, and no pool set-up runs on it.
    bool initDBReadOnly();
    bool isIntialized();
    sqlite3* getDatabaseHandle();
    void setFileName(QString fileName);
    QString getFileName();

    CDBStatement* createStatement(QString sql);
    bool deleteStatement(CDBStatement** statement);
    void cleanUpStatements();
    void shrinkMemory();
    bool cleanUpDB();

    // Online backup of the whole database into target (created 0600);
    // returns the SQLite result code, 0 on success.
    int backupDB(QString target);

    // True while an explicit transaction is open on this connection.
    bool inTransaction();
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int changes();

    void printSQLliteStatus();
    void printDBStatus();

private:
    QString m_fileName;
    sqlite3* m_db = nullptr;
    QHash<int, CDBStatement*> m_statements;
    int m_lastId = 0;
    int m_status = -1;
    QMutex m_mutex;
};
