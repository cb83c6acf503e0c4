#pragma once
// The process-wide pool of idle connections to one database file.
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <mutex>

class CDBConnection;

class CDBConnectionPool
{
public:
    static CDBConnectionPool* getInstance();
    virtual ~CDBConnectionPool();
    CDBConnectionPool(const CDBConnectionPool&) = delete;
    CDBConnectionPool& operator=(const CDBConnectionPool&) = delete;

    void setFileName(QString fileName);
    QString getFileName();
    bool isInitialized();

    QSharedPointer<CDBConnection> popDBConnection();
    void pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard);
    // Journal mode and cache size on a fresh connection (the utility's
    // profile switches the file to WAL, which stays in the file).
    bool init();
    void reset();
    // Takes every idle connection out of the pool and closes its database.
    void cleanUpDB();

    // Number of idle connections held (for diagnostics and tests).
    int idleCount();

private:
    CDBConnectionPool();
    bool initUtility(QSharedPointer<CDBConnection>& connection);

    QList<QSharedPointer<CDBConnection>> m_connections;
    QString m_fileName;
    bool m_initialized = false;
    // A standard mutex, which thread checkers see (Qt's own is invisible to them).
    std::mutex m_mutex;
};
