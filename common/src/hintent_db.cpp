// Object store: database schema of persisted classes, set-up, the save check,
// transactions and the small statement helpers.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storeprofile.h"

#include <QSet>

#include <cstdio>
#include <typeinfo>

namespace {

// Adds no line end, so each text passed in carries its own. The text goes out through fputs, so a
// percent sign in a member name is not read as a format.
void printLine(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// "_h_" separates the member (or class) name from the kind word in column
// names and link-map texts; a name must not make the first "_h_" appear
// early, or the readers would split it in the wrong place.
bool splitsCleanly(const QString& name)
{
    // The marker is appended before the search so that a name whose end runs into it is caught
    // too. "h_id" gives "h_id_h_", first found at 4, which is the name's size, and passes. "a_h"
    // gives "a_h_h_", found at 1 instead of 3, and is refused.
    return (name + QStringLiteral("_h_")).indexOf(QStringLiteral("_h_")) == name.size();
}

// Runs one step of the set-up's transaction (its begin or its commit); a
// failure prints the status with the prefix, and *busy tells a database that
// another process kept locked past the busy limit.
bool transactionStep(QSharedPointer<CDBConnection>& connection, const QString& sql, const QString& prefix,
                     bool* busy)
{
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    const bool ok = statement->execute();
    if (!ok) {
        // Both the status text and the busy state belong to the statement, so they are read before
        // it is deleted below.
        statement->printStatusMsg(prefix);
        if (busy)
            *busy = statement->isBusy();
    }
    connection->deleteStatement(&statement);
    return ok;
}

} // namespace

// Accepts ASCII letters, digits and underscores, with no digit in front. An empty name is refused
// first, because at(0) needs a character.
bool CHIntent::isPlainClassName(const QString& name)
{
    if (name.isEmpty() || name.at(0).isDigit())
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'))
            return false;
    }
    return splitsCleanly(name);
}

// Wider than the rule for class names: a dot, an at sign, a hyphen and a leading digit are
// allowed. Such names are not bare SQL identifiers, so columns made from them must go through
// quoteIdentifier().
bool CHIntent::isPlainMemberName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
              || u == '.' || u == '@' || u == '-'))
            return false;
    }
    return splitsCleanly(name);
}

// Inside a quoted SQL identifier a double quote is written twice, so a"b becomes "a""b". The
// result carries its own quotes and must not be quoted again; a suffix such as _index is therefore
// joined to the name before the call.
QString CHIntent::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The inverse of kindWord(), tolerant of case and surrounding spaces. An unknown or empty word
// gives 0, the id of an invalid QVariant. A new kind has to be added to both methods, or
// migrationCheck() will report its columns as mismatched.
int CHIntent::stringToType(QString kindWord)
{
    const QString word = kindWord.trimmed().toUpper();
    if (word == QLatin1String("LONGLONG"))
        return QVariant::LongLong;
    if (word == QLatin1String("BOOL"))
        return QVariant::Bool;
    if (word == QLatin1String("DOUBLE"))
        return QVariant::Double;
    if (word == QLatin1String("STRING"))
        return QVariant::String;
    if (word == QLatin1String("STRINGLIST"))
        return QVariant::StringList;
    if (word == QLatin1String("HINTENT"))
        return m_hsharedptr_id;
    if (word == QLatin1String("INTLIST"))
        return m_intlist_id;
    if (word == QLatin1String("DOUBLELIST"))
        return m_doublelist_id;
    if (word == QLatin1String("BOOLLIST"))
        return m_boollist_id;
    if (word == QLatin1String("HINTENTLIST"))
        return m_hintentlist_id;
    return 0;
}

// An empty result means that the type cannot be a column. QVariant::Int is one such type: whole
// numbers have to be held as LongLong.
QString CHIntent::kindWord(int typeId)
{
    switch (typeId) {
    case QVariant::LongLong:
        return QStringLiteral("LONGLONG");
    case QVariant::Bool:
        return QStringLiteral("BOOL");
    case QVariant::Double:
        return QStringLiteral("DOUBLE");
    case QVariant::String:
        return QStringLiteral("STRING");
    case QVariant::StringList:
        return QStringLiteral("STRINGLIST");
    default:
        break;
    }
    if (typeId == m_hsharedptr_id)
        return QStringLiteral("HINTENT");
    if (typeId == m_intlist_id)
        return QStringLiteral("INTLIST");
    if (typeId == m_doublelist_id)
        return QStringLiteral("DOUBLELIST");
    if (typeId == m_boollist_id)
        return QStringLiteral("BOOLLIST");
    if (typeId == m_hintentlist_id)
        return QStringLiteral("HINTENTLIST");
    return QString();
}

// Builds the column name that migrationCheck() later splits again: a LongLong member "age" becomes
// "age_h_LONGLONG". Without a value the member is looked up by name; an unknown member or a type
// without a kind word gives a null string.
QString CHIntent::makeColumnName(QString name, const QVariant* value)
{
    if (!value)
        value = findMember(name);
    if (!value)
        return QString();
    const QString word = kindWord(value->userType());
    if (word.isEmpty())
        return QString();
    return name + QStringLiteral("_h_") + word;
}

QString CHIntent::makeColumnType(QString name, const QVariant* value)
{
    if (!value)
        value = findMember(name);
    QString type;
    if (value) {
        const int t = value->userType();
        // SQLite makes a column the row id only when its type is exactly INTEGER PRIMARY KEY, and
        // AUTOINCREMENT is allowed only there. The special case therefore needs both the name h_id
        // and a LongLong value; any other LongLong is a plain INTEGER.
        if (t == QVariant::LongLong)
            type = name == QLatin1String("h_id") ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                                 : QStringLiteral("INTEGER");
        else if (t == QVariant::Bool)
            type = QStringLiteral("VARCHAR(6)");
        else if (t == QVariant::Double)
            type = QStringLiteral("DOUBLE");
        else if (!kindWord(t).isEmpty())
            type = QStringLiteral("TEXT");
    }
    // NOT NULL is also the mark by which migrationCheck() recognises the key columns of an
    // existing table, so dropping it here would make that check take the keys for missing.
    if (m_primaryKeys.contains(name))
        type += QStringLiteral(" NOT NULL");
    return type;
}

bool CHIntent::sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin)
{
    // Every transaction here writes, so it takes the write lock when it
    // begins. A deferred one reads first and holds a shared lock while it
    // waits for the write lock; two such processes wait for each other until
    // the busy limit, and one of them loses its work. Taken at the start, the
    // lock makes the second writer wait before it has read anything.
    return executeStatement(connection, begin ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("COMMIT"), false);
}

bool CHIntent::rollBack(QSharedPointer<CDBConnection>& connection)
{
    // The flag must stay false: with true, a failing ROLLBACK would call this method again from
    // executeStatement().
    return executeStatement(connection, QStringLiteral("ROLLBACK"), false);
}

bool CHIntent::executeStatement(QSharedPointer<CDBConnection>& connection, QString sql,
                                bool rollbackOnFailure)
{
    return executeStatement(connection, sql, QVariantList(), rollbackOnFailure);
}

// SQL parameters count from 1 and the list from 0, so values.at(0) goes to ?1. Stops at the first
// value that cannot be bound; an empty list succeeds.
bool CHIntent::bindVariants(CDBStatement* statement, const QVariantList& values)
{
    for (int i = 0; i < values.size(); ++i) {
        const QVariant& v = values.at(i);
        bool ok = false;
        switch (v.userType()) {
        case QVariant::Int:
        case QVariant::LongLong:
        case QVariant::UInt:
            ok = statement->bindInt64(i + 1, v.toLongLong());
            break;
        case QVariant::Double:
            ok = statement->bindDouble(i + 1, v.toDouble());
            break;
        // Every other type is bound as its string form, so a bool is stored as the text "true" or
        // "false". The length passed is that of the UTF-8 bytes, not of the QString's characters.
        default: {
            const QByteArray text = v.toString().toUtf8();
            ok = statement->bindText(i + 1, text.constData(), text.size());
            break;
        }
        }
        if (!ok)
            return false;
    }
    return true;
}

// Runs one statement whose rows, if it has some, are not handed back; the result tells only
// success or failure. With rollbackOnFailure the caller's open transaction is already undone when
// false comes back, so the caller just returns.
bool CHIntent::executeStatement(QSharedPointer<CDBConnection>& connection, QString sql,
                                const QVariantList& values, bool rollbackOnFailure)
{
    if (connection.isNull() || sql.isEmpty())
        return false;
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    // A failed binding keeps the statement from running with a parameter left unset.
    const bool ok = bindVariants(statement, values) && statement->execute();
    if (!ok)
        statement->printStatusMsg(m_name);
    connection->deleteStatement(&statement);
    // The rollback comes after the statement is deleted, so none of this call's statements is
    // still open on the connection. Its own result is dropped: the caller gets false either way.
    if (!ok && rollbackOnFailure)
        rollBack(connection);
    return ok;
}

// The names include the _polymorphic link tables and SQLite's own sqlite_sequence, which comes
// with AUTOINCREMENT columns, so a name in the list need not be that of a class.
QStringList CHIntent::getTableList()
{
    QStringList tables;
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("SELECT Name FROM sqlite_master WHERE type = ?1"));
    if (statement) {
        const QByteArray kind("table");
        if (statement->bindText(1, kind.constData(), kind.size()) && statement->execute()) {
            int nameColumn = -1;
            for (int c = 0; c < statement->numColumns(); ++c)
                if (statement->columnName(c).compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
                    nameColumn = c;
            // After execute() the first row is already current, so it is read before nextRow() is
            // called; calling nextRow() first would lose one table. A column count of zero is
            // taken as no row at all.
            bool more = statement->numColumns() > 0;
            while (more) {
                bool ok = false;
                const QString name = statement->getText(nameColumn, ok);
                if (ok)
                    tables << name;
                more = statement->nextRow();
            }
        } else {
            statement->printStatusMsg(QStringLiteral("sqlite_master"));
        }
        connection->deleteStatement(&statement);
    }
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return tables;
}

// Outside the utility profile each table is dropped on its own, with no transaction around the
// loop: a failure turns the result false, but the remaining tables are still tried and those
// already dropped stay dropped. A name that does not exist counts as a failure, since the
// statement has no IF EXISTS.
bool CHIntent::dropTables(QStringList tables)
{
    if (CStoreProfile::utility())
        return dropTablesWithLinks(tables);
    bool result = true;
    for (const QString& table : tables) {
        QSharedPointer<CDBConnection> connection =
            CDBConnectionPool::getInstance()->popDBConnection();
        CDBStatement* statement =
            connection->createStatement(QStringLiteral("DROP TABLE ") + quoteIdentifier(table));
        if (!statement) {
            result = false;
        } else {
            if (!statement->execute()) {
                statement->printStatusMsg(table);
                result = false;
            }
            connection->deleteStatement(&statement);
        }
        CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    }
    return result;
}

// Creates or updates the table of each registered class that is an active record. One class
// failing for a reason other than a lock does not stop the others; it only makes the result false.
// With no registry there is nothing to do, which counts as success.
bool CHIntent::initializeDataBase(bool* busy)
{
    if (busy)
        *busy = false;
    if (!mp_registeredClasses)
        return true;
    bool allMade = true;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it) {
        const HSharedPtr& prototype = it.value();
        if (!prototype || !prototype->isActiveRecord())
            continue;
        // A local flag, because the caller may pass no busy pointer and the loop still has to know
        // when to stop.
        bool classBusy = false;
        if (!prototype->createTable(&classBusy)) {
            allMade = false;
            // The next class would only wait out the same busy limit again.
            if (classBusy) {
                if (busy)
                    *busy = true;
                break;
            }
            std::printf("Error creating table for class %s\n", prototype->m_name.toUtf8().constData());
        }
    }
    std::fflush(stdout);
    return allMade;
}

// Both createTable() and the save check ask this, so a refused name stops set-up as well as
// saving. It reports the first bad name and looks no further.
bool CHIntent::namesArePlain()
{
    if (!isPlainClassName(m_name)) {
        std::printf("Refused class name %s: not a plain identifier\n", m_name.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        if (!isPlainMemberName(it.key())) {
            std::printf("Refused member name %s of class %s: not a plain identifier\n",
                        it.key().toUtf8().constData(), m_name.toUtf8().constData());
            std::fflush(stdout);
            return false;
        }
    }
    return true;
}

// Looks at the table without the write lock, then takes the lock, looks again, makes or extends
// what is missing and commits. Class table, key index and link table are made in one transaction,
// so either all of them exist afterwards or none of them was added.
bool CHIntent::createTable(bool* busy)
{
    if (busy)
        *busy = false;
    if (!namesArePlain())
        return false;
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    if (connection.isNull())
        return false;
    // Nearly every start finds the tables made. Reading their description
    // takes no lock that another process's write transaction holds, so a
    // command does not wait for that writer; the write lock is taken only to
    // make something.
    const int seen = migrationCheck(connection, false);
    // 2 means that the table has all members and keys. The other results, 0 for no table and
    // TableMustChange, go on to the write lock, except for the busy one handled next.
    if (seen == 2) {
        CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
        return true;
    }
    if (seen == TableDescriptionBusy) {
        if (busy)
            *busy = true;
        return false;
    }
    // Another process may make the tables meanwhile: what is missing is read
    // again under the lock.
    if (!transactionStep(connection, QStringLiteral("BEGIN IMMEDIATE"), m_name, busy))
        return false;

    // This call may alter the table. If it returns 2, the block for a new table is passed over and
    // the COMMIT below keeps the added columns and the rebuilt index.
    const int check = migrationCheck(connection);
    // A change failed half way. SQLite's schema changes are part of the transaction, so the
    // rollback also takes back the columns added before the failure.
    if (check == 1) {
        rollBack(connection);
        return false;
    }
    if (check == 0) {
        const QString table = quoteIdentifier(m_name);
        QStringList columns;
        QStringList keyColumns;
        for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
            const QString column = makeColumnName(it.key(), &it.value());
            columns << quoteIdentifier(column) + QLatin1Char(' ') + makeColumnType(it.key(), &it.value());
            // The index needs the full column name with its kind word, not the member name.
            if (m_primaryKeys.contains(it.key()))
                keyColumns << quoteIdentifier(column);
        }
        // With true as last argument a failure has already rolled back, so this return and the
        // ones like it below need no rollBack() of their own.
        if (!executeStatement(connection,
                              QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
                                  .arg(table, columns.join(QLatin1Char(','))),
                              true))
            return false;
        // The key is enforced by this unique index rather than by the table definition, which lets
        // migrationCheck() replace it later under the same name. A class without keys gets no
        // index.
        if (!keyColumns.isEmpty()
            && !executeStatement(connection,
                                 QStringLiteral("CREATE UNIQUE INDEX %1 ON %2 (%3)")
                                     .arg(quoteIdentifier(m_name + QStringLiteral("_index")), table,
                                          keyColumns.join(QLatin1Char(','))),
                                 true))
            return false;
        // The link table holds a row per link from a parent object to a child, with the child's
        // type and the member name. migrationCheck() looks only at the class table and takes the
        // link table for granted, so the two must be created in the same transaction.
        const QString links = quoteIdentifier(m_name + QStringLiteral("_polymorphic"));
        const QString steps[] = {
            QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( h_id INTEGER PRIMARY KEY "
                           "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT "
                           "NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL)")
                .arg(links),
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( parent_id ,child_name)")
                .arg(quoteIdentifier(m_name + QStringLiteral("_index_ONE")), links),
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( parent_id )")
                .arg(quoteIdentifier(m_name + QStringLiteral("_index_TWO")), links),
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 ( parent_id ,child_id,child_type)")
                .arg(quoteIdentifier(m_name + QStringLiteral("_index_THREE")), links),
        };
        for (const QString& sql : steps)
            if (!executeStatement(connection, sql, true))
                return false;
    }
    // A COMMIT that fails because of a lock leaves the SQLite transaction open, so it has to be
    // ended by a rollback.
    if (!transactionStep(connection, QStringLiteral("COMMIT"), m_name, busy)) {
        rollBack(connection);
        return false;
    }
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return true;
}

// The form that may change the table; createTable() calls it while holding the write lock.
int CHIntent::migrationCheck(QSharedPointer<CDBConnection>& connection)
{
    return migrationCheck(connection, true);
}

// Compares the table's columns with the members. Returns 0 when no description could be read, 1
// when a change failed, and 2 when the table has what the class needs, after additions if change
// is true. With change false nothing is altered, and TableMustChange or TableDescriptionBusy can
// come back instead.
int CHIntent::migrationCheck(QSharedPointer<CDBConnection>& connection, bool change)
{
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("pragma table_info( %1 )").arg(quoteIdentifier(m_name)));
    if (!statement)
        return 0;
    if (!statement->execute()) {
        const bool busy = statement->isBusy();
        connection->deleteStatement(&statement);
        return !change && busy ? TableDescriptionBusy : 0;
    }
    if (statement->numColumns() == 0) {
        connection->deleteStatement(&statement);
        return 0;
    }
    int nameColumn = -1;
    int notNullColumn = -1;
    for (int c = 0; c < statement->numColumns(); ++c) {
        const QString column = statement->columnName(c);
        if (column == QLatin1String("name"))
            nameColumn = c;
        else if (column == QLatin1String("notnull"))
            notNullColumn = c;
    }
    // Both lists start full and lose an entry for each column that accounts for it. What is left
    // after the loop has to be added to the table.
    QStringList unseenMembers = getMemberList();
    QStringList unseenKeys = m_primaryKeys;
    QStringList notNullColumns;
    QStringList mismatches;
    bool more = true;
    while (more) {
        bool ok = false;
        const QString column = statement->getText(nameColumn, ok);
        const int notNull = statement->getInt(notNullColumn, ok);
        // "age_h_LONGLONG" splits into the member "age" and the word "LONGLONG". This relies on
        // splitsCleanly() having refused names that contain the separator themselves.
        const QStringList parts = column.split(QStringLiteral("_h_"), Qt::KeepEmptyParts);
        const QString member = parts.value(0);
        const QString word = parts.value(1);
        // removeOne() comes first, so a column of the wrong kind still counts as present and is
        // not added a second time. A column with no matching member is passed over and stays in
        // the table.
        if (unseenMembers.removeOne(member) && stringToType(word) != type(member))
            mismatches << QStringLiteral("Error %1 data mismatch for variable %2 got %3 type from table\n")
                              .arg(m_name, member, word);
        // A NOT NULL column counts as an existing key. Its full name is kept because a rebuilt
        // index must cover the old keys as well as the new ones.
        if (notNull) {
            unseenKeys.removeOne(member);
            notNullColumns << column;
        }
        more = statement->nextRow();
    }
    connection->deleteStatement(&statement);

    QStringList missing;
    for (const QString& member : unseenMembers)
        if (findMember(member))
            missing << member;
    // Only the check that may change the table reports what it found, so
    // that a check read again under the write lock reports it once.
    if (!change && (!missing.isEmpty() || !unseenKeys.isEmpty()))
        return TableMustChange;
    // A different kind is only reported: the column is left as it is and the result can still be
    // 2.
    for (const QString& line : mismatches)
        printLine(line);

    const QString table = quoteIdentifier(m_name);
    for (const QString& member : missing) {
        const QVariant* value = findMember(member);
        // SQLite refuses to add a NOT NULL column without a default that is not null, and a new
        // key member is such a column. Rows already in the table read 0 in the new column.
        const QString sql = QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ")
                            + quoteIdentifier(makeColumnName(member, value)) + QLatin1Char(' ')
                            + makeColumnType(member, value) + QStringLiteral(" DEFAULT ")
                            + QStringLiteral("0");
        if (!executeStatement(connection, sql, false))
            return 1;
    }
    if (!unseenKeys.isEmpty()) {
        const QString index = quoteIdentifier(m_name + QStringLiteral("_index"));
        // The old index has to go first, since CREATE with IF NOT EXISTS would find its name in
        // use and silently keep the old set of columns.
        if (!executeStatement(connection, QStringLiteral("DROP INDEX IF EXISTS ") + index, false))
            return 1;
        QStringList keyColumns;
        for (const QString& key : unseenKeys)
            if (const QVariant* value = findMember(key))
                keyColumns << quoteIdentifier(makeColumnName(key, value));
        // If the table was keyed on a and the class now has the keys a and b, unseenKeys holds b
        // and this list holds a's column, so the new index covers both.
        for (const QString& column : notNullColumns)
            keyColumns << quoteIdentifier(column);
        // This fails if rows already stored share the same key values. The 1 returned makes
        // createTable() roll back, which also restores the dropped index.
        if (!executeStatement(connection,
                              QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                  .arg(index, table, keyColumns.join(QLatin1Char(','))),
                              false))
            return 1;
    }
    return 2;
}

// Checks an object, and the objects it holds, against the registered prototype of its class before
// a save. The first failure ends the check and prints its reason.
bool CHIntent::checkActiveRecordCompliant()
{
    // This must precede getRegisteredClass(), whose result is used below without a null test.
    if (!isClassRegistered(m_name)) {
        std::printf("Save failed : class %s is not registered with CHIntent\n",
                    m_name.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    if (!namesArePlain())
        return false;
    HSharedPtr prototype = getRegisteredClass(m_name);
    const QStringList original = prototype->getMemberList();
    const QStringList current = getMemberList();
    // A prototype without members accepts only an object without members.
    if (original.isEmpty())
        return current.isEmpty();
    if (original.size() != current.size()) {
        const QString text = CStoreProfile::utility()
                                 ? QStringLiteral("Save failed : Original registered members list:\n %1 \n Current "
                                                  "saving members list: \n %2 \n")
                                 : QStringLiteral("Save failed : Original registered members list:\n %1 \n Current "
                                                  "saveing members list: \n %2 \n");
        printLine(text.arg(original.join(QLatin1Char('\n')), current.join(QLatin1Char('\n'))));
        return false;
    }
    // Sizes are equal here, so finding each registered name also rules out extra ones. With a and
    // b registered and a and c present, the size test passes and the loop stops at b.
    for (const QString& name : original) {
        const QVariant* value = findMember(name);
        if (!value) {
            std::printf("Save failed : %s registered member %s type is different from the saving "
                        "member type\n",
                        m_name.toUtf8().constData(), name.toUtf8().constData());
            std::fflush(stdout);
            return false;
        }
        const int t = value->userType();
        if (t == m_hsharedptr_id) {
            HSharedPtr child = value->value<HSharedPtr>();
            // An unset child is accepted; a set one is checked with the same rules, down through
            // its own members.
            if (child && !child->checkActiveRecordCompliant())
                return false;
        } else if (t == m_hintentlist_id) {
            const HIntentList list = value->value<HIntentList>();
            // Null when the list is empty or starts with an unset element.
            const CHIntent* first = list.isEmpty() ? nullptr : list.first().data();
            for (int i = 0; i < list.size(); ++i) {
                const HSharedPtr& element = list.at(i);
                if (!element || element->checkActiveRecordCompliant())
                    continue;
                // An element that fails its own check is still taken when it
                // is of the same class as the list's first one; with no first
                // element there is nothing to compare with, so it is refused.
                const CHIntent* raw = element.data();
                // typeid of the dereferenced objects compares their actual C++ classes, not
                // m_name. In a list of an A and then a failing B, the B is refused at index 1; a
                // second A failing its check would be taken.
                if (first && typeid(*first) == typeid(*raw))
                    continue;
                std::printf("Save failed : HIntent array %s has mismatched objects. Array start "
                            "with = %s got one %s at index %d\n",
                            name.toUtf8().constData(), first ? typeid(*first).name() : "",
                            typeid(*raw).name(), i);
                std::fflush(stdout);
                return false;
            }
        }
    }
    return true;
}
