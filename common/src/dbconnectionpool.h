#pragma once
// The process-wide pool of idle connections to one database file.
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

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
    bool init();
    void reset();

    // Number of idle connections held (for diagnostics and tests).
    int idleCount();

private:
    CDBConnectionPool();

    QList<QSharedPointer<CDBConnection>> m_connections;
    QString m_fileName;
    bool m_initialized = false;
    QMutex m_mutex;
};
