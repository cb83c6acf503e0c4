// Object store: queries over one persisted class. Every query selects only the
// row ids of the matching rows; each result is then made by the factory and
// reloaded in full, children included. Values are bound as text; table and
// column names are quoted identifiers made from plain class and member names.
#include "hintent.h"

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"

namespace {

// Divides a comparison token of the condition parser into left side, operator and right side, as
// in name|$|=|$|"x".
const QString kSeparator = QStringLiteral("|$|");

// With two numbers the first is the count of rows to skip: offset 20 and count 10 give LIMIT 20 ,
// 10, the 21st to 30th row.
QString limitPart(int offset, int count)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(count);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
}

// The operators the condition parser lets through; nothing else is ever
// written into a statement.
bool isComparisonOperator(const QString& op)
{
    // An operator cannot be bound like a value and has to be written into the statement as text,
    // hence the fixed list.
    static const char* const known[] = {"<", "<=", ">", ">=", "=", "==", "<>", "!="};
    for (const char* k : known)
        if (op == QLatin1String(k))
            return true;
    // LIKE is accepted in any letter case and goes into the statement as it was typed.
    return op.compare(QLatin1String("like"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Binds values in list order to ?1, ?2 and so on, so the builders must number their placeholders
// to match the positions in values.
bool CHIntent::bindQueryValues(CDBStatement* statement, const QStringList& values)
{
    // A failed bind leaves the statement's status set, so its execution fails
    // and reports it.
    bool ok = true;
    for (int i = 0; i < values.size(); ++i) {
        const QByteArray text = values.at(i).toUtf8();
        // The bind stands on the left of && so that it still runs after an earlier failure. The
        // size is the UTF-8 byte count, which can exceed the number of characters.
        ok = statement->bindText(i + 1, text.constData(), text.size()) && ok;
    }
    return ok;
}

// Builds the ORDER BY part from a member of this object. An empty, unknown or non-plain name falls
// back to the row id instead of failing, so a bad sort name changes the order but not the set of
// matching rows.
QString CHIntent::sortOrderString(QString sortMember, bool ascending)
{
    if (sortMember.isEmpty())
        sortMember = QStringLiteral("h_id");
    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    if (!hasMember(sortMember) || !isPlainMemberName(sortMember))
        sortMember = QStringLiteral("h_id");
    QString column = makeColumnName(sortMember, nullptr);
    // Covers an object from which no column name can be made even for h_id; the id column is then
    // named directly.
    if (column.isEmpty())
        column = QStringLiteral("h_id_h_LONGLONG");
    // The leading space matters, as callers append this straight after the WHERE condition.
    return QStringLiteral(" ORDER BY %1 %2").arg(quoteIdentifier(column), direction);
}

// Builds a query for one member, matching either one value or, with listForm, a list of SQL string
// literals. An empty query means refusal, and callers test for it before running anything. The
// object supplies both the table name and the member's column.
CHIntent::BuiltQuery CHIntent::makeSearchQuery(QString member, QString value, int offset, int count,
                                               QString sortMember, bool ascending, bool withAttachment, bool listForm)
{
    BuiltQuery query;
    if (member.isEmpty() || !hasMember(member) || !isPlainMemberName(member) || !isPlainClassName(m_name))
        return query;
    const QString column = makeColumnName(member, nullptr);
    if (column.isEmpty())
        return query;
    QString condition = QStringLiteral("%1 = ?1").arg(quoteIdentifier(column));
    if (listForm) {
        // The values arrive as SQL string literals; they are taken apart and
        // bound, so no text of a value ever becomes part of the statement.
        if (!splitStringLiterals(value, query.values))
            return BuiltQuery();
        QStringList places;
        // Placeholders count from 1 in the order of the values: three values give IN (?1,?2,?3).
        for (int i = 1; i <= query.values.size(); ++i)
            places << QLatin1Char('?') + QString::number(i);
        condition = QStringLiteral("%1 IN (%2)").arg(quoteIdentifier(column), places.join(QLatin1Char(',')));
    } else {
        query.values << value;
    }
    // The id stays the first column in both forms, because the find functions read it from column
    // 0.
    const QString selected = withAttachment
                                 ? QStringLiteral("h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG")
                                 : QStringLiteral("h_id_h_LONGLONG");
    // The three-argument form of arg fills all places in one pass, so a percent sign in an
    // inserted part is not taken for a further place.
    query.sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3").arg(selected, quoteIdentifier(m_name), condition)
                + sortOrderString(sortMember, ascending) + limitPart(offset, count);
    return query;
}

// Joins values into one comma-separated text, doubling each quote: O'Hara becomes 'O''Hara'. It is
// the counterpart of splitStringLiterals, and lets a list travel through the single value
// parameter of makeSearchQuery.
QString CHIntent::stringLiterals(const QStringList& values)
{
    QStringList literals;
    // Taken by copy because replace edits the string in place.
    for (QString value : values)
        literals << QLatin1Char('\'') + value.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    return literals.join(QLatin1Char(','));
}

// Accepts one or more quoted literals with commas between them and optional spaces around them. On
// false, values may hold the literals read so far and should not be used.
bool CHIntent::splitStringLiterals(const QString& text, QStringList& values)
{
    values.clear();
    int i = 0;
    const int n = text.size();
    for (;;) {
        while (i < n && text.at(i).isSpace())
            ++i;
        // Each round must start with an opening quote. Empty text, an unquoted word and a trailing
        // comma as in 'a', all fail here.
        if (i >= n || text.at(i) != QLatin1Char('\''))
            return false;
        QString value;
        for (++i;; ++i) {
            // The text ended inside a literal, so its closing quote is missing.
            if (i >= n)
                return false;
            if (text.at(i) == QLatin1Char('\'')) {
                // Two quotes in a row stand for one in the value: this step skips the first and
                // the loop's own increment the second, so 'O''Hara' yields O'Hara.
                if (i + 1 < n && text.at(i + 1) == QLatin1Char('\'')) {
                    value += QLatin1Char('\'');
                    ++i;
                    continue;
                }
                ++i;
                break;
            }
            value += text.at(i);
        }
        values << value;
        while (i < n && text.at(i).isSpace())
            ++i;
        // The one successful exit: the text ends right after a complete literal.
        if (i >= n)
            return true;
        if (text.at(i) != QLatin1Char(','))
            return false;
        ++i;
    }
}

CHIntent::BuiltQuery CHIntent::makeSearchQuery(QStringList members, QStringList values, int offset, int count,
                                               QString sortMember, bool ascending, bool withAttachment)
{
    // The two lists run in parallel, value i belonging to member i, so lists of different length
    // give an empty query.
    BuiltQuery query;
    if (members.isEmpty() || values.isEmpty() || members.size() != values.size() || !isPlainClassName(m_name))
        return query;
    QStringList clauses;
    QStringList bound;
    for (int i = 0; i < members.size(); ++i) {
        const QString& member = members.at(i);
        // A pair with an unknown member or an empty value is left out and the search goes on with
        // the rest, which can match more rows than all pairs together would.
        if (!hasMember(member) || !isPlainMemberName(member) || values.at(i).isEmpty())
            continue;
        const QString column = makeColumnName(member, nullptr);
        if (column.isEmpty())
            continue;
        // Appended before the clause is built so that bound.size() is already this value's
        // placeholder number. The index i would not do: with the second of three pairs skipped,
        // the third must be ?2.
        bound << values.at(i);
        clauses << QStringLiteral("%1 = ?%2").arg(quoteIdentifier(column)).arg(bound.size());
    }
    // With no pair left the query stays empty, rather than becoming a select over the whole table.
    if (clauses.isEmpty())
        return query;
    const QString selected = withAttachment
                                 ? QStringLiteral("h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG")
                                 : QStringLiteral("h_id_h_LONGLONG");
    query.sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                    .arg(selected, quoteIdentifier(m_name), clauses.join(QStringLiteral(" AND ")))
                + sortOrderString(sortMember, ascending) + limitPart(offset, count);
    query.values = bound;
    return query;
}

// Turns a typed condition into SQL by rebuilding it token by token: members become quoted columns,
// operators must be on the known list, and quoted values become placeholders. If one comparison
// cannot be translated, the whole condition is refused.
CHIntent::BuiltQuery CHIntent::makeConditionSearchQuery(QString condition, int offset, int count,
                                                        QString sortMember, bool ascending)
{
    BuiltQuery query;
    if (condition.isEmpty() || !isPlainClassName(m_name))
        return query;
    CConditionParser parser(condition);
    const QString normalised = parser.start();
    if (normalised.isEmpty())
        return query;
    // The values exactly as typed: the tokenised text writes a space as
    // "%20", which a value may also hold itself.
    const QStringList literals = parser.values();
    // Moves on only for a quoted right side, so it relies on the parser listing the values in the
    // same order as their tokens.
    int nextLiteral = 0;

    // Returns an empty string for a name that must not be used. That is decided before quoting,
    // because a quoted empty name would no longer look empty to the callers.
    auto columnOf = [this](const QString& member) {
        if (!hasMember(member) || !isPlainMemberName(member))
            return QString();
        const QString column = makeColumnName(member, nullptr);
        return column.isEmpty() ? QString() : quoteIdentifier(column);
    };

    QString where;
    QStringList bound;
    // Splitting at spaces works because the parser writes a space inside a value as %20, which
    // keeps each comparison in one piece.
    const QStringList tokens = normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        if (token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(")
            || token == QLatin1String(")")) {
            where += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        // Left side and operator never hold the separator; a value may, so
        // everything after the second one is the right side.
        const int first = token.indexOf(kSeparator);
        // The search resumes behind the first separator. A value such as "a|$|b" holds a third
        // one, which stays part of the right side.
        const int second = first < 0 ? -1 : token.indexOf(kSeparator, first + kSeparator.size());
        if (second < 0)
            return BuiltQuery();
        const QString left = token.left(first);
        // In name|$|=|$|"x" first is 4 and second is 8; the operator starts at 7 and is 8 - 4 - 3
        // = 1 character long.
        const QString op = token.mid(first + kSeparator.size(), second - first - kSeparator.size());
        const QString right = token.mid(second + kSeparator.size());
        const QString leftColumn = columnOf(left);
        // Skipping just this comparison would leave a dangling AND or OR and change the meaning,
        // so everything is refused.
        if (leftColumn.isEmpty() || !isComparisonOperator(op))
            return BuiltQuery();
        QString rightSide;
        // A leading double quote marks a value to bind; a right side without one is taken as
        // another member and compared column to column.
        if (right.startsWith(QLatin1Char('"'))) {
            QString literal;
            if (nextLiteral < literals.size())
                literal = literals.at(nextLiteral++);
            else
                literal = right.mid(1, right.size() - 2).replace(QStringLiteral("%20"), QStringLiteral(" "));
            bound << literal;
            rightSide = QLatin1Char('?') + QString::number(bound.size());
        } else {
            rightSide = columnOf(right);
            if (rightSide.isEmpty())
                return BuiltQuery();
        }
        where += leftColumn + QLatin1Char(' ') + op + QLatin1Char(' ') + rightSide;
    }
    query.sql = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 WHERE %2").arg(quoteIdentifier(m_name), where)
                + sortOrderString(sortMember, ascending) + limitPart(offset, count);
    query.values = bound;
    return query;
}

// Here ok tells whether the query ran and the result whether a row matched. False with ok set
// means no such row; false without it means the question went unanswered.
bool CHIntent::isPresent_internal(const BuiltQuery& query, bool& ok)
{
    ok = false;
    if (query.isEmpty())
        return false;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query.sql);
    if (!statement) {
        pool->pushDBConnection(connection, false);
        return false;
    }
    bindQueryValues(statement, query.values);
    bool found = false;
    if (statement->execute()) {
        ok = true;
        // After execute the first row, if there is one, is already current, and zero columns is
        // the sign that there is none.
        found = statement->numColumns() > 0;
    } else {
        statement->printStatusMsg(QString());
    }
    // The statement belongs to this connection and is deleted through it, so this must come before
    // the connection goes back to the pool.
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return found;
}

// Fills the object passed in from the first matching row and returns that same object. A null
// result with ok set means nothing matched; with ok unset the query was not run, failed, or gave
// no readable id.
HSharedPtr CHIntent::find_internal(HSharedPtr object, const BuiltQuery& query, bool& ok)
{
    ok = false;
    if (!object || query.isEmpty())
        return HSharedPtr();
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query.sql);
    if (!statement) {
        pool->pushDBConnection(connection, false);
        return HSharedPtr();
    }
    bindQueryValues(statement, query.values);
    HSharedPtr result;
    if (!statement->execute()) {
        statement->printStatusMsg(QString());
    } else if (statement->numColumns() == 0) {
        ok = true;
    } else {
        bool idOk = false;
        const int id = statement->getInt(0, idOk);
        if (idOk) {
            ok = true;
            // The id has to be in place before the reload, since it is what tells the object which
            // row is its own.
            object->addModifyMember(QStringLiteral("h_id"), id);
            // Reloaded while the query is still open: both reads share one
            // read transaction (one lock, one journal check).
            object->update_internal(connection, false, false);
            result = object;
        }
    }
    if (statement)
        connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return result;
}

// Makes a new object for each row. Here ok speaks for the query alone: an empty list with ok set
// means no rows, and a row without a readable id or a factory object is passed over without
// clearing ok.
HIntentList CHIntent::find_internal(const BuiltQuery& query, QString className, bool& ok)
{
    ok = false;
    HIntentList list;
    if (query.isEmpty())
        return list;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query.sql);
    if (!statement) {
        pool->pushDBConnection(connection, false);
        return list;
    }
    bindQueryValues(statement, query.values);
    if (!statement->execute()) {
        statement->printStatusMsg(QString());
    } else {
        ok = true;
        // The first row is current once execute returns, so nextRow is called at the end of each
        // round; calling it first would lose that row.
        bool more = statement->numColumns() > 0;
        while (more) {
            bool idOk = false;
            const int id = statement->getInt(0, idOk);
            HSharedPtr object(factory(className, false));
            if (idOk && object) {
                object->addModifyMember(QStringLiteral("h_id"), id);
                // Loaded through the same connection while the outer statement is still open, so
                // that statement has to stay alive until the loop has finished.
                object->update_internal(connection, false, false);
                list.append(object);
            }
            // Outside the if, so that a skipped row still moves the loop forward.
            more = statement->nextRow();
        }
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return list;
}

// Returns the match with the lowest id, since the query sorts by h_id ascending and takes one row.
// An empty value is refused up front with ok false, so it cannot be used to look for empty fields.
HSharedPtr CHIntent::findOne(QString className, bool& ok, QString member, QString value)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return HSharedPtr();
    // A new instance rather than the registered one, because it first builds the query and is then
    // filled with the row that was found.
    HSharedPtr object(factory(className, false));
    if (!object)
        return HSharedPtr();
    const BuiltQuery query =
        object->makeSearchQuery(member, value, 0, 1, QStringLiteral("h_id"), true, false);
    if (query.isEmpty())
        return HSharedPtr();
    return find_internal(object, query, ok);
}

HSharedPtr CHIntent::findOne(QString className, bool& ok, QString condition)
{
    ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HSharedPtr();
    HSharedPtr object(factory(className, false));
    if (!object)
        return HSharedPtr();
    // A condition that cannot be translated gives an empty query and leaves ok false, which sets
    // it apart from a search without a match.
    const BuiltQuery query = object->makeConditionSearchQuery(condition, 0, 1, QStringLiteral("h_id"), true);
    if (query.isEmpty())
        return HSharedPtr();
    return find_internal(object, query, ok);
}

HSharedPtr CHIntent::findOne(QString className, bool& ok, QStringList members, QStringList values)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return HSharedPtr();
    HSharedPtr object(factory(className, false));
    if (!object)
        return HSharedPtr();
    // Pairs with an empty value drop out inside makeSearchQuery, so the row returned may have been
    // matched on fewer members than were passed.
    const BuiltQuery query =
        object->makeSearchQuery(members, values, 0, 1, QStringLiteral("h_id"), true, false);
    if (query.isEmpty())
        return HSharedPtr();
    return find_internal(object, query, ok);
}

HIntentList CHIntent::find(QString className, bool& ok, QString member, QString value, int offset, int count,
                           QString sortMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return HIntentList();
    // The registered object serves here as a description of the class, giving table and column
    // names. The results are separate objects made row by row in find_internal.
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return HIntentList();
    const BuiltQuery query =
        prototype->makeSearchQuery(member, value, offset, count, sortMember, ascending, false);
    if (query.isEmpty())
        return HIntentList();
    return find_internal(query, className, ok);
}

HIntentList CHIntent::find(QString className, bool& ok, QStringList members, QStringList values, int offset,
                           int count, QString sortMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return HIntentList();
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return HIntentList();
    // Lists of unequal length, or without one usable pair, end in the empty query checked next and
    // leave ok false.
    const BuiltQuery query =
        prototype->makeSearchQuery(members, values, offset, count, sortMember, ascending, false);
    if (query.isEmpty())
        return HIntentList();
    return find_internal(query, className, ok);
}

HIntentList CHIntent::find(QString className, bool& ok, QString condition, int offset, int count,
                           QString sortMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HIntentList();
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return HIntentList();
    // The parser sees only the condition; offset, count and sort order are passed separately and
    // added after the WHERE part.
    const BuiltQuery query = prototype->makeConditionSearchQuery(condition, offset, count, sortMember, ascending);
    if (query.isEmpty())
        return HIntentList();
    return find_internal(query, className, ok);
}

HIntentList CHIntent::findValuesInList(QString className, bool& ok, QString member, QStringList values, int offset,
                                       int count, QString sortMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || values.isEmpty())
        return HIntentList();
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return HIntentList();
    // The list is packed into literals here and unpacked again in makeSearchQuery, then bound
    // value by value. The values a and O'Hara travel as 'a','O''Hara' and end up as IN (?1,?2).
    const BuiltQuery query = prototype->makeSearchQuery(member, stringLiterals(values), offset, count, sortMember,
                                                        ascending, false, true);
    if (query.isEmpty())
        return HIntentList();
    return find_internal(query, className, ok);
}

HIntentList CHIntent::all(QString className, bool& ok, int offset, int count, QString sortMember, bool ascending)
{
    ok = false;
    // The class name goes directly into the statement below, without the check makeSearchQuery
    // would make, so it is tested here.
    if (!isClassRegistered(className) || !isPlainClassName(className))
        return HIntentList();
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return HIntentList();
    const QString order = prototype->sortOrderString(sortMember, ascending);
    // No condition means no placeholders: values stays empty and find_internal binds nothing.
    BuiltQuery query;
    if (offset != 0)
        query.sql = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3, %4")
                        .arg(quoteIdentifier(className), order)
                        .arg(offset)
                        .arg(count);
    else
        query.sql = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3")
                        .arg(quoteIdentifier(className), order)
                        .arg(count);
    return find_internal(query, className, ok);
}

bool CHIntent::isPresent(QString className, bool& ok, QString member, QString value)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    // One row is enough to answer the question, hence the limit of 1; no object is created or
    // loaded for it.
    const BuiltQuery query =
        prototype->makeSearchQuery(member, value, 0, 1, QStringLiteral("h_id"), true, false);
    if (query.isEmpty())
        return false;
    return isPresent_internal(query, ok);
}

bool CHIntent::isPresent(QString className, bool& ok, QStringList members, QStringList values)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    // As in the list form of find, pairs with unknown members or empty values are ignored, so true
    // means that a row matches the remaining pairs.
    const BuiltQuery query =
        prototype->makeSearchQuery(members, values, 0, 1, QStringLiteral("h_id"), true, false);
    if (query.isEmpty())
        return false;
    return isPresent_internal(query, ok);
}

// Returns -1 when the class is refused or the count cannot be read, which keeps a failure apart
// from 0 for an empty table.
int CHIntent::recordCount(QString className)
{
    if (className.isEmpty() || !isClassRegistered(className) || !isPlainClassName(className))
        return -1;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("SELECT Count(*) FROM %1").arg(quoteIdentifier(className)));
    int result = -1;
    if (statement) {
        if (!statement->execute()) {
            statement->printStatusMsg(QString());
        } else if (statement->numColumns() == 1) {
            bool ok = false;
            const int n = statement->getInt(0, ok);
            if (ok)
                result = n;
        }
        connection->deleteStatement(&statement);
    }
    // Placed after the statement block so that the connection goes back to the pool on the failing
    // paths as well.
    pool->pushDBConnection(connection, false);
    return result;
}
