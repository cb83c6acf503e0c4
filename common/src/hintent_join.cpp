// Object store: joins over several persisted classes into plain result
// objects. Variables are Class.member or Class.member(alias); "Class.*" stands
// for every member of the class. Each fetched column is named
// Table___alias_h_KIND (child kinds add "_orig_" and the member's own name);
// the rows are mapped back by the select list built here, so no name is ever
// re-parsed. Literal condition values are bound parameters; table, column and
// result names are quoted identifiers.
#include "hintent.h"

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"

#include <QMap>

#include <cstdio>

namespace {

// Runs one SELECT over several stored classes and returns one plain object per result row. join
// first expands stars and turns each variable into a quoted column, then builds the condition with
// numbered parameters, runs the query and maps the columns back by position. Child members need a
// second step: the row ids of their tables are gathered while the columns are read, and the
// children are then loaded through the link rows on the same connection. Names from the caller
// reach the SQL only through createTabledotVariable or the alias check, and a refusal on the way
// ends the join with ok false.
const QString kSeparator = QStringLiteral("|$|");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");
// Star entries expand into more entries; a bound keeps a prototype holding a
// member named "*" from expanding for ever.
constexpr int kMaxStarExpansions = 1000;

// Drops blanks inside the text as well as around it, so "Car . name ( n )" becomes "Car.name(n)".
// Other white space, such as a line break, stays.
QString withoutBlanks(QString text)
{
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    return text;
}

// "Table.column" (as made by createTabledotVariable) as quoted SQL.
QString quotedQualified(const QString& qualified)
{
    // Table and column are quoted separately, since quoting the whole text would make the dot part
    // of a single name.
    const int dot = qualified.indexOf(QLatin1Char('.'));
    return CHIntent::quoteIdentifier(qualified.left(dot)) + QLatin1Char('.')
           + CHIntent::quoteIdentifier(qualified.mid(dot + 1));
}

// An operator cannot be a bound parameter and is copied into the SQL text as it stands, so only
// this fixed list and "like" in any letter case are let through.
bool isComparisonOperator(const QString& op)
{
    static const char* const known[] = {"<", "<=", ">", ">=", "=", "==", "<>", "!="};
    for (const char* k : known)
        if (op == QLatin1String(k))
            return true;
    return op.compare(QLatin1String("like"), Qt::CaseInsensitive) == 0;
}

QByteArray u8(const QString& text)
{
    return text.toUtf8();
}

// One column of the select list, in order.
struct Column {
    QString table;
    QString alias;
    // The part of the column name after "_h_", such as STRING or INTLIST. It decides how the value
    // is read from each row.
    QString kind;
    QString member; // the member's own name (followed for child kinds)
    bool implicitId = false; // an id column the caller did not ask for
};

struct Noted {
    // A child member met while reading a row. The alias says where the loaded children go in the
    // result, while table and member say which link rows to look up.
    QString alias;
    QString table;
    QString member;
    bool list = false;
};

} // namespace

// The three underscores separate table and alias in the result column names, so an alias may not
// contain them.
bool CHIntent::isPlainAlias(const QString& alias)
{
    return isPlainMemberName(alias) && !alias.contains(QStringLiteral("___"));
}

// Appends one Class.member entry for each member of the class's registered prototype to the end of
// the list. They carry no alias, so each appears in the result under its own member name. Returns
// false for a class that is unknown or not stored as active record.
bool CHIntent::addAllElements(QString className, QStringList& variables)
{
    if (!isClassRegistered(className)) {
        std::printf("Class %s not registered or doesn't exist\n", u8(className).constData());
        std::fflush(stdout);
        return false;
    }
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype || !prototype->isActiveRecord()) {
        std::printf("Class %s is not an active record enabled class\n", u8(className).constData());
        std::fflush(stdout);
        return false;
    }
    for (const QString& member : prototype->getMemberList())
        variables << className + QLatin1Char('.') + member;
    return true;
}

// Turns Class.member into the table and column that hold it, so a text member name of class Car
// gives "Car.name_h_STRING". A star is kept as "Car.*", and callers that need a single column must
// refuse that form themselves. An empty result means that the variable was refused.
QString CHIntent::createTabledotVariable(QString variable)
{
    // Exactly one dot is accepted, so neither a bare member name nor a longer path gets through.
    const QStringList parts = variable.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString();
    const QString className = parts.at(0).trimmed();
    if (!isClassRegistered(className)) {
        std::printf("Class %s not registered or doesn't exist\n", u8(parts.at(0)).constData());
        std::fflush(stdout);
        return QString();
    }
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype || !prototype->isActiveRecord()) {
        std::printf("Class %s is not an active record enabled class\n", u8(className).constData());
        std::fflush(stdout);
        return QString();
    }
    // Only plain names are ever made into table and column names.
    if (!isPlainClassName(prototype->getName())) {
        std::printf("Refused class name %s: not a plain identifier\n", u8(prototype->getName()).constData());
        std::fflush(stdout);
        return QString();
    }
    const QString member = parts.at(1).trimmed();
    if (member == QLatin1String("*"))
        return prototype->getName() + QStringLiteral(".*");
    if (prototype->hasMember(member) && !isPlainMemberName(member)) {
        std::printf("Refused member name %s of class %s: not a plain identifier\n", u8(member).constData(),
                    u8(className).constData());
        std::fflush(stdout);
        return QString();
    }
    // The prototype supplies the kind that is part of the column name, so the caller writes only
    // the member name. An empty name is treated as a member the class does not have.
    const QString column = prototype->makeColumnName(member, nullptr);
    if (column.isEmpty()) {
        std::printf("Variable %s not found in class %s\n", u8(member).constData(), u8(className).constData());
        std::fflush(stdout);
        return QString();
    }
    return prototype->getName() + QLatin1Char('.') + column;
}

// Forwards with an empty sort variable, which leaves out the ORDER BY clause.
HIntentList CHIntent::join(QStringList variables, bool& ok, QString condition, QString groupBy, bool distinct,
                           int offset, int count)
{
    return join(variables, ok, condition, groupBy, QString(), distinct, offset, count);
}

// ok turns true only at the very end. An empty list with ok true therefore means that no row
// matched, while with ok false the request was refused or failed. A count of -1 asks for all rows.
HIntentList CHIntent::join(QStringList variables, bool& ok, QString condition, QString groupBy, QString sortBy,
                           bool distinct, int offset, int count)
{
    ok = false;
    if (variables.isEmpty())
        return HIntentList();

    QString normalised;
    QStringList literals;
    if (!condition.isEmpty()) {
        CConditionParser parser(condition);
        // The parser gives the condition back as blank-separated tokens and the literal values
        // separately. An empty result for a condition that was not empty ends the join, so the
        // query does not run without its filter.
        normalised = parser.start();
        if (normalised.isEmpty())
            return HIntentList();
        literals = parser.values();
    }

    // Star expansion, scanning again from the start after each one.
    QStringList list = variables;
    int expansions = 0;
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < list.size(); ++i) {
            const QString entry = withoutBlanks(list.at(i));
            if (!entry.contains(QLatin1Char('.')))
                return HIntentList();
            // The part from the bracket on is cut off before the star test, so "Car.*(x)" expands
            // like "Car.*" and the alias has no effect.
            const QStringList head = entry.section(QLatin1Char('('), 0, 0).split(QLatin1Char('.'));
            if (head.size() != 2 || head.at(1) != QLatin1String("*"))
                continue;
            if (++expansions > kMaxStarExpansions)
                return HIntentList();
            // The entry is replaced by entries at the end of the list, which shifts the positions.
            // The scan therefore starts over, and members from a star come after the variables
            // that were named singly.
            list.removeAt(i);
            if (!addAllElements(head.at(0), list))
                return HIntentList();
            again = true;
            break;
        }
    }

    // The select list, its mapping, the tables and their implicit id columns.
    QStringList items;
    QList<Column> columns;
    // Serves two purposes: its keys are the tables for the FROM clause, and its values later hold
    // the current row's id for each table.
    QMap<QString, qlonglong> tables;
    QStringList idColumns;
    for (const QString& raw : list) {
        QString entry = withoutBlanks(raw);
        if (!entry.contains(QLatin1Char('.')))
            return HIntentList();
        QString qualified;
        QString alias;
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')'))) {
            // With the closing bracket gone, "Car.name(n" splits at the opening one into the
            // variable Car.name and the alias n.
            entry.remove(QLatin1Char(')'));
            qualified = createTabledotVariable(entry.section(QLatin1Char('('), 0, 0));
            alias = entry.section(QLatin1Char('('), 1);
        } else {
            qualified = createTabledotVariable(entry.trimmed());
            // Without brackets the member name serves as the alias. Two classes with a member of
            // the same name would then share one result member, so such variables need aliases of
            // their own.
            alias = entry.section(QLatin1Char('.'), 1);
        }
        if (qualified.isEmpty() || alias.isEmpty())
            return HIntentList();
        if (!isPlainAlias(alias)) {
            std::printf("Alias %s refused: not a plain name\n", u8(alias).constData());
            std::fflush(stdout);
            return HIntentList();
        }
        const QString table = qualified.section(QLatin1Char('.'), 0, 0);
        const QString column = qualified.section(QLatin1Char('.'), 1);
        const int split = column.indexOf(QStringLiteral("_h_"));
        if (split <= 0)
            return HIntentList();
        Column c;
        c.table = table;
        c.alias = alias;
        c.member = column.left(split);
        c.kind = column.mid(split + 3);
        // Variable Car.name(n) yields "Car___n_h_STRING". A child member wheel with alias w yields
        // "Car___w_h_HINTENT_orig_wheel".
        QString resultName = table + QStringLiteral("___") + alias + QStringLiteral("_h_") + c.kind;
        if (c.kind == QLatin1String("HINTENT") || c.kind == QLatin1String("HINTENTLIST"))
            resultName += QStringLiteral("_orig_") + c.member;
        items << quotedQualified(qualified) + QStringLiteral(" AS ") + quoteIdentifier(resultName);
        columns << c;
        // The first variable of a table also queues the table's id column, which the child loading
        // needs. Later variables of the same table find it in the map and do not queue it again.
        if (!tables.contains(table)) {
            tables.insert(table, 0);
            idColumns << table + QLatin1Char('.') + kIdColumn;
        }
        // The caller asked for the id column itself, so the queued one is dropped to avoid
        // fetching it twice. This must follow the block above, which may have queued it for this
        // very entry.
        if (qualified == table + QLatin1Char('.') + kIdColumn)
            idColumns.removeAll(qualified);
    }
    for (const QString& idColumn : idColumns) {
        QString name = idColumn;
        name.replace(QLatin1Char('.'), QStringLiteral("___"));
        // items and columns grow in step, because the result is mapped back by position. The
        // implicit ids come after all requested columns.
        items << quotedQualified(idColumn) + QStringLiteral(" AS ") + quoteIdentifier(name);
        Column c;
        c.table = idColumn.section(QLatin1Char('.'), 0, 0);
        c.alias = QStringLiteral("h_id");
        c.kind = QStringLiteral("LONGLONG");
        c.member = QStringLiteral("h_id");
        c.implicitId = true;
        columns << c;
    }

    // The condition: columns for variables, bound parameters for values.
    QString where;
    QStringList bound;
    QStringList collected;
    if (!normalised.isEmpty()) {
        int nextLiteral = 0;
        // Collects tables that appear only in the condition. They must be in FROM for the
        // condition to work, but nothing is selected from them.
        auto note = [&](const QString& qualified) {
            const QString table = qualified.section(QLatin1Char('.'), 0, 0);
            if (!tables.contains(table) && !collected.contains(table))
                collected << table;
        };
        for (const QString& token : normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(")
                || token == QLatin1String(")")) {
                where += QLatin1Char(' ') + token + QLatin1Char(' ');
                continue;
            }
            const int first = token.indexOf(kSeparator);
            // A comparison has the form left|$|operator|$|right. For Car.speed|$|>|$|"90" the left
            // side becomes the quoted speed column, the operator is copied and 90 is bound as ?1.
            // A token without both separators ends the join.
            const int second = first < 0 ? -1 : token.indexOf(kSeparator, first + kSeparator.size());
            if (second < 0)
                return HIntentList();
            const QString op = token.mid(first + kSeparator.size(), second - first - kSeparator.size());
            const QString right = token.mid(second + kSeparator.size());
            const QString left = createTabledotVariable(token.left(first));
            if (left.isEmpty() || left.endsWith(QStringLiteral(".*")) || !isComparisonOperator(op))
                return HIntentList();
            note(left);
            QString rightSide;
            // An opening quote marks a literal; anything else on the right is read as another
            // variable, which is how two classes are joined on their columns.
            if (right.startsWith(QLatin1Char('"'))) {
                QString literal;
                // The parser's values are used up in the order in which the literals occur. If
                // there are none left, the value is taken from the token, without its quotes and
                // with %20 turned back into blanks.
                if (nextLiteral < literals.size())
                    literal = literals.at(nextLiteral++);
                else
                    literal = right.mid(1, right.size() - 2).replace(QStringLiteral("%20"), QStringLiteral(" "));
                bound << literal;
                rightSide = QLatin1Char('?') + QString::number(bound.size());
            } else {
                const QString qualified = createTabledotVariable(right);
                if (qualified.isEmpty() || qualified.endsWith(QStringLiteral(".*")))
                    return HIntentList();
                note(qualified);
                rightSide = quotedQualified(qualified);
            }
            where += quotedQualified(left) + QLatin1Char(' ') + op + QLatin1Char(' ') + rightSide;
        }
    }

    QString group;
    if (!groupBy.isEmpty()) {
        // Grouping adds no table to FROM, so the class must already occur in the variables or in
        // the condition. The same holds for sorting below.
        const QString qualified = createTabledotVariable(groupBy);
        if (qualified.isEmpty() || qualified.endsWith(QStringLiteral(".*")))
            return HIntentList();
        group = QStringLiteral(" GROUP BY ") + quotedQualified(qualified);
    }
    if (!sortBy.isEmpty()) {
        const QString qualified = createTabledotVariable(sortBy);
        if (qualified.isEmpty() || qualified.endsWith(QStringLiteral(".*")))
            return HIntentList();
        // Appended behind the grouping, because SQL wants ORDER BY after GROUP BY.
        group += QStringLiteral(" ORDER BY ") + quotedQualified(qualified);
    }

    QStringList from;
    for (auto it = tables.constBegin(); it != tables.constEnd(); ++it)
        from << quoteIdentifier(it.key());
    // The tables are listed with commas, so a condition has to relate them; without one the result
    // holds each combination of their rows.
    for (const QString& table : collected)
        from << quoteIdentifier(table);
    QString sql = QStringLiteral("SELECT ") + (distinct ? QStringLiteral("DISTINCT ") : QString())
                  + items.join(QLatin1Char(',')) + QStringLiteral(" FROM ") + from.join(QLatin1Char(','));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    sql += group;
    // The offset counts only together with a count. An offset of 20 and a count of 10 gives "LIMIT
    // 20 , 10", which skips 20 rows and returns the next 10.
    if (count != -1) {
        if (offset != 0)
            sql += QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
        else
            sql += QStringLiteral(" LIMIT ") + QString::number(count);
    }

    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    // From here on each way out must hand the connection back to the pool, and a statement must be
    // deleted before that.
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement) {
        pool->pushDBConnection(connection, false);
        return HIntentList();
    }
    bindQueryValues(statement, bound);
    if (!statement->execute()) {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        pool->pushDBConnection(connection, false);
        return HIntentList();
    }

    auto parts = [&](int c, bool& read) {
        const QString text = statement->getText(c, read);
        return text.isEmpty() ? QStringList() : text.split(kSeparator, Qt::KeepEmptyParts);
    };
    HIntentList result;
    bool failed = false;
    bool more = statement->numColumns() > 0;
    while (more && !failed) {
        HSharedPtr row(factory(QStringLiteral("CHIntent"), true));
        // The ids are cleared for each row so that children cannot be loaded with an id left over
        // from the row before.
        for (auto it = tables.begin(); it != tables.end(); ++it)
            it.value() = 0;
        QList<Noted> noted;
        // Keeps the index valid for both the fetched row and the column list.
        const int n = qMin(statement->numColumns(), columns.size());
        for (int c = 0; c < n; ++c) {
            const Column& column = columns.at(c);
            bool read = false;
            if (column.kind == QLatin1String("LONGLONG")) {
                const long long value = statement->getInt64(c, read);
                // The id is recognised by the alias, so Car.h_id(car_h_id) counts as well as a
                // plain h_id. It is remembered for the table the column belongs to.
                if (column.alias.contains(QStringLiteral("h_id")) && tables.contains(column.table))
                    tables[column.table] = value;
                // An implicit id column only feeds the child loading: it never
                // becomes a member, so it cannot replace a fetched "h_id" of
                // another class either.
                if (!column.implicitId)
                    row->addModifyMember(column.alias, value);
            } else if (column.kind == QLatin1String("BOOL")) {
                row->addModifyMember(column.alias, statement->getText(c, read) == QLatin1String("TRUE"));
            } else if (column.kind == QLatin1String("DOUBLE")) {
                row->addModifyMember(column.alias, statement->getDouble(c, read));
            } else if (column.kind == QLatin1String("STRING")) {
                row->addModifyMember(column.alias, statement->getText(c, read));
            } else if (column.kind == QLatin1String("STRINGLIST")) {
                row->addModifyMember(column.alias, parts(c, read));
            } else if (column.kind == QLatin1String("INTLIST")) {
                IntList values;
                for (const QString& p : parts(c, read))
                    values << p.toLongLong(nullptr, 10);
                row->addModifyMember(column.alias, values);
            } else if (column.kind == QLatin1String("DOUBLELIST")) {
                DoubleList values;
                for (const QString& p : parts(c, read))
                    values << p.toDouble();
                row->addModifyMember(column.alias, values);
            } else if (column.kind == QLatin1String("BOOLLIST")) {
                BoolList values;
                for (const QString& p : parts(c, read))
                    values << (p.toInt(nullptr, 10) != 0);
                row->addModifyMember(column.alias, values);
            } else if (column.kind == QLatin1String("HINTENT")) {
                // The column holds only the child's class name, so an empty object of that class
                // is put in place for now.
                HSharedPtr child(factory(statement->getText(c, read), true));
                row->addModifyMember(column.alias, child, true);
                // Loading waits until the whole row has been read, because the id of the child's
                // table may stand in a later column.
                noted << Noted{column.alias, column.table, column.member, false};
            } else if (column.kind == QLatin1String("HINTENTLIST")) {
                row->addModifyMember(column.alias, HIntentList(), false);
                noted << Noted{column.alias, column.table, column.member, true};
            }
        }

        for (const Noted& child : noted) {
            HSharedPtr prototype = getRegisteredClass(child.table);
            if (!prototype) {
                failed = true;
                break;
            }
            const qlonglong tableId = tables.value(child.table);
            // Without an id for the table the links cannot be looked up, so the member keeps what
            // was set while the columns were read.
            if (tableId <= 0)
                continue;
            // The lookup uses the member's own name, since link rows do not know the alias chosen
            // for this query.
            const QList<QPair<int, QString>> links = prototype->getChildsFromPolymorphicOrdered(
                connection, child.member, child.table, tableId);
            for (const auto& link : links) {
                const QString childClass = link.second.section(QStringLiteral("_h_"), 0, 0);
                HSharedPtr object(factory(childClass, false));
                // A linked class that the factory cannot create fails the whole join, not just
                // this child.
                if (!object) {
                    failed = true;
                    break;
                }
                object->addModifyMember(QStringLiteral("h_id"), link.first);
                // With write false this loads the child by its id, including its own children, and
                // gives 0 if that fails.
                if (object->update_internal(connection, false, false) == 0)
                    continue; // left out; the member keeps what it held
                // A list receives the children in link order. For a single child each link
                // replaces the one before, so the last one loaded remains.
                if (child.list)
                    row->append(child.alias, object, false);
                else
                    row->addModifyMember(child.alias, object, false);
            }
            if (failed)
                break;
        }
        if (failed)
            break;
        result.append(row);
        // The next row is fetched only after this row's children are loaded. The outer statement
        // stays open meanwhile, while the child queries use statements of their own on the same
        // connection.
        more = statement->nextRow();
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    // Rows finished before the failure are dropped too, so the caller gets either the complete
    // result or none.
    if (failed)
        return HIntentList();
    ok = true;
    return result;
}
