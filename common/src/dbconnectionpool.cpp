#include "dbconnectionpool.h"

#include "dbconnection.h"
#include "dbstatement.h"

#include <mutex>

#include <cstdio>

CDBConnectionPool* CDBConnectionPool::getInstance()
{
    static CDBConnectionPool pool;
    return &pool;
}

CDBConnectionPool::CDBConnectionPool() = default;

CDBConnectionPool::~CDBConnectionPool()
{
    m_connections.clear();
}

void CDBConnectionPool::setFileName(QString fileName)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileName = fileName;
        m_initialized = false;
    }
    // The set-up takes a connection from the pool, so it runs unlocked; its
    // answer counts only while the pool still serves that file.
    const bool ok = init();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fileName == fileName)
            m_initialized = ok;
    }
    if (!ok) {
        std::puts("Failed to enable WAL journal mode");
        std::fflush(stdout);
    }
}

QString CDBConnectionPool::getFileName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileName;
}

bool CDBConnectionPool::isInitialized()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialized;
}

QSharedPointer<CDBConnection> CDBConnectionPool::popDBConnection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connections.isEmpty())
        return m_connections.takeFirst();
    QSharedPointer<CDBConnection> connection(new CDBConnection(m_fileName));
    connection->initDB();
    return connection;
}

void CDBConnectionPool::pushDBConnection(QSharedPointer<CDBConnection> connection, bool discard)
{
    if (discard || connection.isNull())
        return;
    // A connection left inside a transaction would hand its open (and
    // possibly half-written) transaction to the next user: drop it instead,
    // closing it rolls the transaction back.
    if (connection->inTransaction()) {
        std::puts("Warning :: Database connection returned inside a transaction; it is closed "
                  "and the transaction rolled back");
        std::fflush(stdout);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    connection->shrinkMemory();
    connection->cleanUpStatements();
    m_connections.append(connection);
}

bool CDBConnectionPool::init()
{
    QSharedPointer<CDBConnection> connection = popDBConnection();
    if (!connection->isIntialized() || !connection->getDatabaseHandle())
        return false;
    const char* const steps[] = {"PRAGMA journal_mode = DELETE", "PRAGMA journal_mode",
                                 "PRAGMA cache_size = 10000", "PRAGMA cache_size"};
    for (const char* sql : steps) {
        CDBStatement* statement = connection->createStatement(sql);
        if (!statement)
            return false;
        const bool ok = statement->execute();
        connection->deleteStatement(&statement);
        if (!ok)
            return false;
    }
    return true;
}

void CDBConnectionPool::reset()
{
    QList<QSharedPointer<CDBConnection>> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileName.clear();
        m_initialized = false;
        idle.swap(m_connections);
    }
    // Closed here, outside the lock.
}

int CDBConnectionPool::idleCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}
