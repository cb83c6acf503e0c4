#pragma once
// One prepared SQL statement on a CDBConnection: binding by position, one run
// (execute) with row stepping, typed column access. Statements are made by
// CDBConnection::createStatement and owned by that connection.
#include <QByteArray>
#include <QString>

class CDBConnection;
struct sqlite3_stmt;

class CDBStatement
{
public:
    CDBStatement();
    CDBStatement(QString sql, CDBConnection* connection);
    ~CDBStatement();
    CDBStatement(const CDBStatement&) = delete;
    CDBStatement& operator=(const CDBStatement&) = delete;

    // Prepares the first statement of the text; the rest of the text is kept
    // unparsed and ignored.
    bool init();

    // 1-based position of a named parameter (with its prefix, e.g. ":name");
    // 0 when not found or when the statement is not ready.
    int bindParameterIndex(QString name);
    // Number of parameters of the prepared statement (0 when not prepared).
    int parameterCount() const;

    bool bindInt(int position, int value);
    bool bindInt64(int position, long long value);
    bool bindDouble(int position, double value);
    bool bindText(int position, char const* text, int length);
    bool bindBLOB(int position, void const* data, int length);

    // Runs the statement up to its first row or its end; retries busy/locked
    // steps with a random back-off up to a bounded total wait.
    bool execute();
    bool nextRow();
    int numColumns();

    QString columnName(int column);
    int columnType(int column);

    int getInt(int column, bool& ok);
    long long getInt64(int column, bool& ok);
    double getDouble(int column, bool& ok);
    QString getText(int column, bool& ok);
    QByteArray getBLOB(int column, bool& ok);

    int getStatus();
    // The last step or prepare gave up on a database that another connection
    // kept busy or locked.
    bool isBusy() const;
    QString getStatusMsg();
    void printStatusMsg(QString prefix);

    // Used by the owning connection.
    int getId() const { return m_id; }
    void setId(int id) { m_id = id; }
    const QByteArray& sql() const { return m_sql; }

    // The longest total busy/locked wait of one execute(), in milliseconds
    // (already scaled for tests).
    static long long busyLimitMs();

private:
    bool columnReadable(int column) const;
    template <typename Attempt>
    int retryWhileBusy(Attempt attempt);

    QByteArray m_sql;
    sqlite3_stmt* m_stmt = nullptr;
    CDBConnection* m_connection = nullptr;
    int m_id = 0;
    int m_status = 0;
    int m_columnCount = 0;
    QByteArray m_tail;
};
