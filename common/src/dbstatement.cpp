#include "dbstatement.h"

#include "dbconnection.h"
#include "sysroot.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace {

// Longest total time one execute() keeps retrying a busy or locked database.
// Two writers that each wait for the other's lock never both get it; without
// a bound such a pair would hang for ever.
constexpr long long kBusyLimitMs = 120000;

int backOffMs()
{
    thread_local std::minstd_rand gen(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return static_cast<int>(gen() % 250u);
}

void sleepMs(int ms)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(ms) * 1000000L;
    nanosleep(&ts, nullptr);
}

} // namespace

template <typename Attempt>
int CDBStatement::retryWhileBusy(Attempt attempt)
{
    int rc = attempt();
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        return rc;
    const long long limit = busyLimitMs();
    const auto start = std::chrono::steady_clock::now();
    while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
        if (waited >= limit) {
            std::printf("ERROR :: Database still busy after %lld ms, giving up\n", waited);
            break;
        }
        int pause = backOffMs();
        if (pause > limit - waited)
            pause = static_cast<int>(limit - waited);
        sleepMs(pause);
        rc = attempt();
    }
    return rc;
}

long long CDBStatement::busyLimitMs()
{
    return CSysRoot::scaledMs(kBusyLimitMs);
}

CDBStatement::CDBStatement() = default;

CDBStatement::CDBStatement(QString sql, CDBConnection* connection)
    : m_sql(sql.toUtf8()), m_connection(connection)
{
}

CDBStatement::~CDBStatement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

bool CDBStatement::init()
{
    sqlite3* db = m_connection ? m_connection->getDatabaseHandle() : nullptr;
    if (!db) {
        m_status = SQLITE_MISUSE;
        return false;
    }
    // Preparing reads the schema, which another process's exclusive lock
    // blocks for a moment: wait for it like a busy step.
    m_status = retryWhileBusy([&]() {
        if (m_stmt) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size() + 1, &m_stmt, &tail);
        m_tail = (tail && *tail) ? QByteArray(tail) : QByteArray();
        return rc;
    });
    m_columnCount = 0;
    return m_status == SQLITE_OK;
}

int CDBStatement::bindParameterIndex(QString name)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return 0;
    return sqlite3_bind_parameter_index(m_stmt, name.toUtf8().constData());
}

int CDBStatement::parameterCount() const
{
    return m_stmt ? sqlite3_bind_parameter_count(m_stmt) : 0;
}

bool CDBStatement::bindInt(int position, int value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_int(m_stmt, position, value);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindInt64(int position, long long value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_int64(m_stmt, position, static_cast<sqlite3_int64>(value));
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindDouble(int position, double value)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_double(m_stmt, position, value);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindText(int position, char const* text, int length)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_text(m_stmt, position, text, length, SQLITE_TRANSIENT);
    return m_status == SQLITE_OK;
}

bool CDBStatement::bindBLOB(int position, void const* data, int length)
{
    if (m_status != SQLITE_OK || !m_stmt)
        return false;
    m_status = sqlite3_bind_blob(m_stmt, position, data, length, SQLITE_TRANSIENT);
    return m_status == SQLITE_OK;
}

bool CDBStatement::execute()
{
    if (m_status == SQLITE_OK && m_stmt) {
        m_status = retryWhileBusy([this]() { return sqlite3_step(m_stmt); });
        if (m_status == SQLITE_DONE || m_status == SQLITE_OK) {
            m_columnCount = 0;
            return true;
        }
        if (m_status == SQLITE_ROW) {
            m_columnCount = sqlite3_data_count(m_stmt);
            return true;
        }
    }
    std::printf("Error while executing the statement  %d :: %s\n", m_status,
                getStatusMsg().toUtf8().constData());
    std::fflush(stdout);
    return false;
}

bool CDBStatement::nextRow()
{
    if ((m_status != SQLITE_ROW && m_status != SQLITE_OK) || !m_stmt)
        return false;
    m_status = sqlite3_step(m_stmt);
    if (m_status == SQLITE_ROW) {
        m_columnCount = sqlite3_data_count(m_stmt);
        return true;
    }
    m_columnCount = 0;
    if (m_status == SQLITE_DONE)
        return false;
    std::printf("Failed getting the next row %d :: %s\n", m_status,
                getStatusMsg().toUtf8().constData());
    std::fflush(stdout);
    return false;
}

int CDBStatement::numColumns()
{
    return m_columnCount;
}

bool CDBStatement::columnReadable(int column) const
{
    return m_stmt && m_status == SQLITE_ROW && column >= 0 && column < m_columnCount;
}

QString CDBStatement::columnName(int column)
{
    if (!columnReadable(column))
        return QString();
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}

int CDBStatement::columnType(int column)
{
    if (!columnReadable(column))
        return 0;
    return sqlite3_column_type(m_stmt, column);
}

int CDBStatement::getInt(int column, bool& ok)
{
    ok = columnReadable(column);
    return ok ? sqlite3_column_int(m_stmt, column) : 0;
}

long long CDBStatement::getInt64(int column, bool& ok)
{
    ok = columnReadable(column);
    return ok ? static_cast<long long>(sqlite3_column_int64(m_stmt, column)) : 0;
}

double CDBStatement::getDouble(int column, bool& ok)
{
    ok = columnReadable(column);
    return ok ? sqlite3_column_double(m_stmt, column) : 0.0;
}

QString CDBStatement::getText(int column, bool& ok)
{
    ok = columnReadable(column);
    if (!ok)
        return QString();
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    if (!text)
        return QString("");
    return QString::fromUtf8(reinterpret_cast<const char*>(text), bytes);
}

QByteArray CDBStatement::getBLOB(int column, bool& ok)
{
    ok = columnReadable(column);
    if (!ok)
        return QByteArray();
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    if (!data || bytes <= 0)
        return QByteArray();
    return QByteArray(static_cast<const char*>(data), bytes);
}

int CDBStatement::getStatus()
{
    return m_status;
}

bool CDBStatement::isBusy() const
{
    return m_status == SQLITE_BUSY || m_status == SQLITE_LOCKED;
}

QString CDBStatement::getStatusMsg()
{
    sqlite3* db = m_connection ? m_connection->getDatabaseHandle() : nullptr;
    if (!db)
        return QString();
    return QString::fromUtf8(sqlite3_errmsg(db));
}

void CDBStatement::printStatusMsg(QString prefix)
{
    std::printf("%s Error %d :: %s\n", prefix.toUtf8().constData(), m_status,
                getStatusMsg().toUtf8().constData());
    std::fflush(stdout);
}
