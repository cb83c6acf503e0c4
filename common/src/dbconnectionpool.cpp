#include "dbconnectionpool.h"

#include "dbconnection.h"
#include "dbstatement.h"
#include "storeprofile.h"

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
    if (CStoreProfile::utility())
        return initUtility(connection);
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

bool CDBConnectionPool::initUtility(QSharedPointer<CDBConnection>& connection)
{
    // A setting that cannot be created is passed over; a read-back fails the
    // set-up only when no value comes back at all (a file system without WAL
    // support keeps its old mode, which is no reason to stop the utility).
    auto set = [&](const char* sql) {
        CDBStatement* statement = connection->createStatement(sql);
        if (!statement)
            return true;
        const bool ok = statement->execute();
        connection->deleteStatement(&statement);
        return ok;
    };
    auto readBack = [&](const char* sql) {
        CDBStatement* statement = connection->createStatement(sql);
        if (!statement)
            return false;
        bool ok = statement->execute();
        if (ok && statement->numColumns() > 0)
            statement->getText(0, ok);
        connection->deleteStatement(&statement);
        return ok;
    };
    return set("PRAGMA journal_mode = WAL") && readBack("PRAGMA journal_mode")
           && set("PRAGMA cache_size = 10000") && readBack("PRAGMA cache_size");
}

void CDBConnectionPool::cleanUpDB()
{
    QList<QSharedPointer<CDBConnection>> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        idle.swap(m_connections);
    }
    // The pool holds the only reference to an idle connection: releasing it
    // here closes its database (outside the lock).
}

void CDBConnectionPool::reset()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileName.clear();
        m_initialized = false;
    }
    cleanUpDB();
}

int CDBConnectionPool::idleCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}
