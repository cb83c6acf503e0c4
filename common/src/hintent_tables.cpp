// Object store: the table-drop utility's operations on whole tables and
// columns. Table and column names become quoted identifiers, so a name with a
// quote or a blank in it names that table and nothing else.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "logtext.h"
#include "storeprofile.h"

#include <cstdio>

namespace {

const QString kLinkSuffix = QStringLiteral("_polymorphic");

// Table names come from the command line: shown, never obeyed.
void printLine(const QString& text)
{
    std::printf("%s\n", logtext::shown(text).toUtf8().constData());
    std::fflush(stdout);
}

void printName(const char* format, const QString& name)
{
    std::printf(format, logtext::shown(name).toLatin1().constData());
    std::fflush(stdout);
}

// Runs one statement on the connection; on failure its status is printed with
// the prefix when one is given.
bool run(QSharedPointer<CDBConnection>& connection, const QString& sql, const QString* prefix)
{
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    const bool ok = statement->execute();
    if (!ok && prefix)
        statement->printStatusMsg(*prefix);
    connection->deleteStatement(&statement);
    return ok;
}

bool dropOn(QSharedPointer<CDBConnection>& connection, const QString& table)
{
    return run(connection, QStringLiteral("DROP TABLE ") + CHIntent::quoteIdentifier(table), &table);
}

bool begin(QSharedPointer<CDBConnection>& connection)
{
    const QString sql = CStoreProfile::utility() ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN");
    const QString prefix;
    return run(connection, sql, &prefix);
}

} // namespace

bool CHIntent::dropTable(QString table)
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    const bool ok = dropOn(connection, table);
    pool->pushDBConnection(connection, false);
    return ok;
}

bool CHIntent::dropTablesWithLinks(QStringList tables)
{
    QStringList known = getTableList();
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    bool result = true;
    for (const QString& table : tables) {
        if (!known.contains(table, Qt::CaseInsensitive)) {
            printName("Unable to find the table %s for dropping\n", table);
            result = false;
            continue;
        }
        const QString link = table + kLinkSuffix;
        const bool hasLink = known.contains(link, Qt::CaseInsensitive);
        // The table and its link table go together or not at all: a table
        // without its link rows, or link rows without their table, would be
        // a half-dropped class.
        QSharedPointer<CDBConnection> connection = pool->popDBConnection();
        bool ok = begin(connection);
        if (!ok || !dropOn(connection, table)) {
            printName("Failed to drop the table : %s \n", table);
            ok = false;
        } else if (hasLink && !dropOn(connection, link)) {
            printName("Failed to drop the table : %s \n", link);
            ok = false;
        }
        if (ok && !run(connection, QStringLiteral("COMMIT"), &table)) {
            printName("Failed to drop the table : %s \n", table);
            ok = false;
        }
        if (!ok) {
            if (connection->inTransaction())
                run(connection, QStringLiteral("ROLLBACK"), &table);
            result = false;
        } else {
            known.removeAll(table);
            if (hasLink)
                known.removeAll(link);
        }
        pool->pushDBConnection(connection, false);
    }
    return result;
}

bool CHIntent::resetTables(QStringList entries)
{
    QStringList known = getTableList();
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        QString table;
        QStringList columns;
        if (parts.size() <= 2)
            table = parts.at(0);
        if (parts.size() == 2 && !parts.at(1).isEmpty())
            columns = parts.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (table.isEmpty()) {
            printLine(QStringLiteral("Table name is not provided in the commandline"));
            return false;
        }
        if (!known.contains(table, Qt::CaseInsensitive)) {
            printLine(QStringLiteral("%1 table is not present in the DB").arg(table));
            return false;
        }
        const bool ok = columns.isEmpty() ? dropTable(table) : resetColumns(table, columns);
        if (!ok) {
            std::printf("Failed to reset column or drop the table : %s \n", table.toUtf8().constData());
            std::fflush(stdout);
            return false;
        }
        known.removeAll(table);
    }
    return true;
}

bool CHIntent::resetColumns(QString table, QStringList columns)
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    if (connection.isNull() || !connection->isIntialized()) {
        pool->pushDBConnection(connection, false);
        return false;
    }
    const QString quotedTable = quoteIdentifier(table);
    CDBStatement* info = connection->createStatement(QStringLiteral("pragma table_info( %1 )").arg(quotedTable));
    if (!info) {
        pool->pushDBConnection(connection, false);
        return false;
    }
    if (!info->execute() || info->numColumns() == 0) {
        connection->deleteStatement(&info);
        pool->pushDBConnection(connection, false);
        return false;
    }
    // The table's own column order, each matching column once; requested
    // names the table lacks are passed over.
    QString sql = QStringLiteral("UPDATE %1 SET ").arg(quotedTable);
    bool more = true;
    while (more) {
        for (int c = 0; c < info->numColumns(); ++c) {
            if (info->columnName(c) != QLatin1String("name"))
                continue;
            bool ok = false;
            const QString column = info->getText(c, ok);
            if (ok && !column.isEmpty() && columns.contains(column))
                sql += QStringLiteral("%1='', ").arg(quoteIdentifier(column));
        }
        more = info->nextRow();
    }
    connection->deleteStatement(&info);
    // Without a matching column the text stays "UPDATE t SET ", which SQLite
    // refuses: nothing to blank is a failure.
    const int comma = sql.lastIndexOf(QLatin1Char(','));
    if (comma >= 0)
        sql.replace(comma, 1, QLatin1Char(';'));
    const bool ok = run(connection, sql, nullptr);
    pool->pushDBConnection(connection, false);
    return ok;
}

bool CHIntent::executeSqlQuery(QString sql, HIntentList objects)
{
    const QStringList words = sql.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    const QString marker = QStringLiteral("|$|");
    for (const HSharedPtr& object : objects) {
        if (!object)
            continue;
        const QString className = object->getName();
        QStringList handled;
        for (const QString& word : words) {
            if (!word.contains(className, Qt::CaseInsensitive))
                continue;
            QString member = word.mid(word.lastIndexOf(QLatin1Char('.')) + 1);
            if (member.isEmpty() || member.compare(className, Qt::CaseInsensitive) == 0 || handled.contains(word))
                continue;
            handled << word;
            const bool bare = member.contains(marker);
            member.remove(marker);
            const QString column = object->makeColumnName(member, nullptr);
            if (column.isEmpty())
                continue;
            sql.replace(word, bare ? column : className + QLatin1Char('.') + column, Qt::CaseInsensitive);
        }
    }
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    if (connection.isNull() || !connection->isIntialized()) {
        pool->pushDBConnection(connection, false);
        return false;
    }
    const QString prefix;
    const bool ok = run(connection, sql, &prefix);
    pool->pushDBConnection(connection, false);
    return ok;
}
