// Object store: the link rows that tie child rows to their parent's row.
#include "hintent.h"

#include "dbconnection.h"
#include "dbstatement.h"

#include <cstdio>

// Reads the link rows stored under a parent and deletes a child together with what hangs below it.
// Links live in a table named after the parent's class plus "_polymorphic", and each one is handed
// back as a child id with the text Type_h_member. The ordered reader runs the query, the hash
// variant repackages its result for lookups, and the delete walks that result recursively to reach
// grandchildren. Class names are checked before they become table names, and the caller supplies
// the connection and any transaction.
QList<QPair<int, QString>> CHIntent::getChildsFromPolymorphicOrdered(
    QSharedPointer<CDBConnection>& connection, QString memberName, QString parentClass, qlonglong parentId)
{
    QList<QPair<int, QString>> links;
    if (parentClass.isEmpty() || parentId <= 0 || connection.isNull())
        return links;
    // The class name may come from a stored link row: only a plain name is
    // ever made into a table name.
    if (!isPlainClassName(parentClass))
        return links;
    const QString table = quoteIdentifier(parentClass + QStringLiteral("_polymorphic"));
    const QString sql =
        memberName.isEmpty()
            ? QStringLiteral("SELECT child_id , child_type, child_name FROM  %1 WHERE parent_id=?1 "
                             "ORDER BY h_id")
                  .arg(table)
            : QStringLiteral("SELECT child_id , child_type , child_name FROM  %1 WHERE parent_id=?1 "
                             "AND child_name=?2 ORDER BY h_id")
                  .arg(table);
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return links;
    const QByteArray member = memberName.toUtf8();
    const bool bound = statement->bindInt64(1, parentId)
                       && (memberName.isEmpty()
                           || statement->bindText(2, member.constData(), member.size()));
    // A failed query returns the same empty list as a parent without children. The status has to
    // be printed while the statement still exists, so deletion comes second.
    if (!bound || !statement->execute()) {
        statement->printStatusMsg(m_name);
        connection->deleteStatement(&statement);
        return links;
    }
    int idColumn = -1;
    int typeColumn = -1;
    int nameColumn = -1;
    for (int c = 0; c < statement->numColumns(); ++c) {
        const QString column = statement->columnName(c);
        if (column == QLatin1String("child_id"))
            idColumn = c;
        else if (column == QLatin1String("child_type"))
            typeColumn = c;
        else
            nameColumn = c;
    }
    // The loop reads before it calls nextRow(), so it relies on execute() having stepped to the
    // first row; a column count of zero is taken to mean that there is none.
    bool more = statement->numColumns() > 0;
    while (more) {
        bool ok = false;
        const int id = statement->getInt(idColumn, ok);
        const QString childType = statement->getText(typeColumn, ok);
        const QString childName = statement->getText(nameColumn, ok);
        // A row with child_id 7, child_type Wheel and child_name front becomes the pair (7,
        // "Wheel_h_front"). Rows with a zero id or an empty type or name are left out.
        if (id != 0 && !childType.isEmpty() && !childName.isEmpty())
            links.append(qMakePair(id, (childType + QStringLiteral("_h_") + childName).trimmed()));
        more = statement->nextRow();
    }
    connection->deleteStatement(&statement);
    return links;
}

// Gives up the h_id order in exchange for lookup by child id. It has to be a multi hash because
// children of different classes can carry the same row id.
QMultiHash<int, QString> CHIntent::getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection,
                                                            QString memberName, QString parentClass,
                                                            qlonglong parentId)
{
    QMultiHash<int, QString> map;
    for (const auto& link : getChildsFromPolymorphicOrdered(connection, memberName, parentClass, parentId))
        map.insert(link.first, link.second);
    return map;
}

// Works depth first: the child's own children go first, then its row, then its link row under the
// parent. The first failure stops the walk and returns false, and deletions already made stay
// until the caller rolls back.
bool CHIntent::deleteChild(QSharedPointer<CDBConnection>& connection, int childId, QString childClass,
                           QString childName, int parentId, QString parentClass)
{
    Q_UNUSED(childName);
    if (!isPlainClassName(childClass) || !isPlainClassName(parentClass)) {
        std::printf("%s Error :: refused to delete a child of class %s under %s: not a plain "
                    "class name\n",
                    m_name.toUtf8().constData(), childClass.toUtf8().constData(),
                    parentClass.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    const QList<QPair<int, QString>> grandchildren =
        getChildsFromPolymorphicOrdered(connection, QString(), childClass, childId);
    for (const auto& link : grandchildren) {
        const QString grandchildClass = link.second.section(QStringLiteral("_h_"), 0, 0);
        // Takes everything after the first separator, so a member name that itself contains "_h_"
        // stays whole.
        const QString member = link.second.section(QStringLiteral("_h_"), 1);
        if (!deleteChild(connection, link.first, grandchildClass, member, childId, childClass))
            return false;
    }
    if (!executeStatement(connection,
                          QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=?1")
                              .arg(quoteIdentifier(childClass)),
                          QVariantList{childId}, false))
        return false;
    // The class is part of the match: another class's child may carry the
    // same row id under the same parent.
    return executeStatement(connection,
                            QStringLiteral("DELETE FROM %1 WHERE parent_id=?1 AND child_id=?2 AND "
                                           "child_type=?3")
                                .arg(quoteIdentifier(parentClass + QStringLiteral("_polymorphic"))),
                            QVariantList{parentId, childId, childClass}, false);
}
