#include "dbconnection.h"

#include "dbstatement.h"
#include "logtext.h"

#include <QMutexLocker>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The database and its backups hold credentials: create them owner-only, so
// there is no moment at which another user could open them.
bool createOwnerOnly(const QByteArray& path, bool truncateExisting)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (!truncateExisting)
        flags |= O_EXCL;
    const int fd = ::open(path.constData(), flags, 0600);
    if (fd < 0)
        return !truncateExisting && errno == EEXIST;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

void out(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

CDBConnection::CDBConnection() = default;

CDBConnection::CDBConnection(QString fileName) : m_fileName(fileName) {}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    if (!cleanUpDB() && m_db) {
        // Still busy: let SQLite close it once the last use ends.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool CDBConnection::initDB()
{
    if (m_fileName.isEmpty() || m_status != -1)
        return false;
    const QByteArray path = m_fileName.toUtf8();
    // A zero-length file is an empty database to SQLite.
    createOwnerOnly(path, false);
    m_status = sqlite3_open_v2(path.constData(), &m_db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
    if (m_status != SQLITE_OK) {
        std::printf("ERROR %d :: %s\n", m_status,
                    m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(m_status));
        std::fflush(stdout);
        return false;
    }
    const int rc = ::chmod(path.constData(), 0600);
    if (rc != 0) {
        std::printf("Failed to change permissions on norvdak.pdb to read-only. error: %d", rc);
        std::fflush(stdout);
    }
    return true;
}

bool CDBConnection::initDBReadOnly()
{
    if (m_fileName.isEmpty() || m_status != -1)
        return false;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_fileName.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    m_db = db;
    m_status = SQLITE_OK;
    return true;
}

bool CDBConnection::isIntialized()
{
    return m_status != -1;
}

sqlite3* CDBConnection::getDatabaseHandle()
{
    return m_db;
}

void CDBConnection::setFileName(QString fileName)
{
    m_fileName = fileName;
}

QString CDBConnection::getFileName()
{
    return m_fileName;
}

CDBStatement* CDBConnection::createStatement(QString sql)
{
    if (m_status == -1) {
        out("ERROR :: Database not yet initialized");
        return nullptr;
    }
    QMutexLocker lock(&m_mutex);
    auto* statement = new CDBStatement(sql, this);
    statement->setId(++m_lastId);
    m_statements.insert(statement->getId(), statement);
    statement->init();
    return statement;
}

bool CDBConnection::deleteStatement(CDBStatement** statement)
{
    QMutexLocker lock(&m_mutex);
    if (!statement || !*statement || m_status == -1) {
        out("ERROR :: Database not yet initialized");
        return false;
    }
    auto it = m_statements.find((*statement)->getId());
    if (it == m_statements.end() || it.value() != *statement)
        return false;
    m_statements.erase(it);
    delete *statement;
    *statement = nullptr;
    return true;
}

void CDBConnection::cleanUpStatements()
{
    if (m_status == -1)
        return;
    qDeleteAll(m_statements);
    m_statements.clear();
}

void CDBConnection::shrinkMemory()
{
    CDBStatement* statement = createStatement("PRAGMA shrink_memory");
    if (!statement)
        return;
    if (!statement->execute())
        out("Warning :: Failed to shrink memory");
    deleteStatement(&statement);
}

bool CDBConnection::cleanUpDB()
{
    if (m_status == -1)
        return true;
    qDeleteAll(m_statements);
    m_statements.clear();
    const int rc = sqlite3_close(m_db);
    if (rc == SQLITE_OK) {
        m_db = nullptr;
        m_status = -1;
        return true;
    }
    if (rc == SQLITE_BUSY)
        std::printf("Warning :: Sqlite database at %s is busy. Please try again.\n",
                    logtext::shown(m_fileName).toUtf8().constData());
    else
        std::printf("ERROR %d :: %s\n", rc, sqlite3_errmsg(m_db));
    std::fflush(stdout);
    return false;
}

int CDBConnection::backupDB(QString target)
{
    if (target.isEmpty())
        return 1;
    if (m_status != SQLITE_OK || !m_db)
        return SQLITE_MISUSE;
    const QByteArray path = target.toUtf8();
    if (!createOwnerOnly(path, true))
        return SQLITE_CANTOPEN;
    sqlite3* dest = nullptr;
    int rc = sqlite3_open(path.constData(), &dest);
    if (rc != SQLITE_OK) {
        sqlite3_close(dest);
        return rc;
    }
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", m_db, "main");
    if (backup) {
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    rc = sqlite3_errcode(dest);
    sqlite3_close(dest);
    return rc;
}

bool CDBConnection::inTransaction()
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

int CDBConnection::changes()
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

void CDBConnection::printSQLliteStatus()
{
    static const char* const labels[10] = {
        "Memory used",  "Pagecache used", "Pagecache overflow", "Scratch used",   "Scratch overflow",
        "Malloc size",  "Parser stack",   "Pagecache size",     "Scratch size",   "Malloc count"};
    out("SQLlite usage statistics\n");
    out("---------------------------\n");
    for (int op = 0; op < 10; ++op) {
        int current = 0;
        int highest = 0;
        sqlite3_status(op, &current, &highest, 0);
        std::printf("%s :: pCurrent=%d , Max reached = %d\n", labels[op], current, highest);
    }
    std::fflush(stdout);
}

void CDBConnection::printDBStatus()
{
    static const char* const labels[10] = {
        "Lookaside used", "Cache used",          "Schema overflow",     "Statements used",
        "Lookaside hit",  "Lookaside miss size", "Lookaside miss full", "Cache hit",
        "Cache miss",     "Cache write"};
    if (m_status == -1 || !m_db) {
        out("Database not yet initialized");
        return;
    }
    std::printf("Database usage statistics for file %s\n", m_fileName.toUtf8().constData());
    out("-----------------------------------------\n");
    for (int op = 0; op < 10; ++op) {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(m_db, op, &current, &highest, 0);
        std::printf("%s :: pCurrent=%d , Max reached = %d\n", labels[op], current, highest);
    }
    std::fflush(stdout);
}
