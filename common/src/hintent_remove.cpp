// Object store: removing records with their children and link rows, by object,
// by member values or for a whole class. Each removal runs in one transaction
// on one pooled connection; row ids and class names are bound parameters.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "storeprofile.h"

#include <QVector>

#include <cstdio>

namespace {

const char* const kDefaultNames[] = {"h_id", "attachable_id", "attachable_type", "created_at", "update_at"};

// The default members of every object of a tree before a removal, so that a
// rolled-back removal leaves no object in memory believing it is not stored.
struct Defaults {
    HSharedPtr keep; // keeps a child alive while the snapshot is held
    CHIntent* object = nullptr;
    QVariant values[5];
};

void snapshot(CHIntent* object, QVector<Defaults>& out, HSharedPtr keep = HSharedPtr())
{
    Defaults d;
    d.keep = keep;
    d.object = object;
    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        const int t = object->type(kDefaultNames[i]);
        if (t == QVariant::LongLong)
            d.values[i] = object->gll(kDefaultNames[i], ok);
        else if (t == QVariant::String)
            d.values[i] = object->gs(kDefaultNames[i], ok);
    }
    out.append(d);
    for (const QString& name : object->getMemberList()) {
        bool ok = false;
        const int t = object->type(name);
        if (t == CHIntent::m_hsharedptr_id) {
            if (HSharedPtr child = object->gh(name, ok))
                snapshot(child.data(), out, child);
        } else if (t == CHIntent::m_hintentlist_id) {
            for (const HSharedPtr& child : object->ghl(name, ok))
                if (child)
                    snapshot(child.data(), out, child);
        }
    }
}

void restore(const QVector<Defaults>& saved)
{
    for (const Defaults& d : saved)
        for (int i = 0; i < 5; ++i) {
            const QVariant& v = d.values[i];
            if (v.userType() == QVariant::LongLong)
                d.object->addModifyMember(kDefaultNames[i], static_cast<long long>(v.toLongLong()));
            else if (v.userType() == QVariant::String)
                d.object->addModifyMember(kDefaultNames[i], v.toString());
        }
}

bool refuseName(const QString& who, const QString& name)
{
    std::printf("%s Error :: refused to remove rows of class %s: not a plain class name\n",
                who.toUtf8().constData(), name.toUtf8().constData());
    std::fflush(stdout);
    return false;
}

QString linkTable(const QString& className)
{
    return CHIntent::quoteIdentifier(className + QStringLiteral("_polymorphic"));
}

} // namespace

bool CHIntent::remove()
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    const bool result = remove_internal(connection, true);
    pool->pushDBConnection(connection, false);
    return result;
}

bool CHIntent::remove_internal(QSharedPointer<CDBConnection>& connection, bool topLevel)
{
    QVector<Defaults> saved;
    if (topLevel) {
        snapshot(this, saved);
        if (!sqlTransaction(connection, true))
            return false;
    }
    // Only the top level rolls back: a failing child just reports up, so the
    // transaction is rolled back once, and the tree's default members are
    // put back as they were.
    auto fail = [&]() {
        if (topLevel) {
            rollBack(connection);
            restore(saved);
        }
        return false;
    };

    bool ok = false;
    int id = gi(QStringLiteral("h_id"), ok);
    if (!ok)
        id = -1;
    // The utility first makes sure the class's table is there: a removal
    // from a missing table fails, also for an object that was never saved.
    if (CStoreProfile::utility()
        && !executeStatement(connection, QStringLiteral("DELETE FROM %1 WHERE 0").arg(quoteIdentifier(m_name)), false))
        return fail();
    if (id > 0 && !isPlainClassName(m_name))
        return refuseName(m_name, m_name) || fail();
    QMultiHash<int, QString> stored;
    if (id > 0)
        stored = getChildsFromPolymorphic(connection, QString(), m_name, id);

    auto removeHeld = [&](const QString& member, const HSharedPtr& child) {
        if (!child)
            return true;
        bool childOk = false;
        const int childId = child->gi(QStringLiteral("h_id"), childOk);
        if (!childOk || childId <= 0)
            return true; // never saved: nothing stored
        if (!child->remove_internal(connection, false))
            return false;
        stored.remove(childId, (child->getName() + QStringLiteral("_h_") + member).trimmed());
        return true;
    };
    for (const QString& member : getMemberList()) {
        const Kind kind = memberKind(member);
        if (kind == K_HIntent) {
            if (!removeHeld(member, gh(member, ok)))
                return fail();
        } else if (kind == K_HIntentList) {
            const qlonglong n = lcount(member);
            for (qlonglong i = 0; i < n; ++i)
                if (!removeHeld(member, ghlAt(member, i, ok)))
                    return fail();
        }
    }

    // Children stored but no longer held in memory.
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const QString childClass = it.value().section(QStringLiteral("_h_"), 0, 0);
        const QString childMember = it.value().section(QStringLiteral("_h_"), 1);
        if (!deleteChild(connection, it.key(), childClass, childMember, id, m_name) && topLevel)
            return fail();
    }

    if (id > 0) {
        bool typeOk = false;
        bool parentOk = false;
        const QString parentClass = gs(QStringLiteral("attachable_type"), typeOk);
        const int parentId = gi(QStringLiteral("attachable_id"), parentOk);
        if (typeOk && parentOk && !parentClass.isEmpty() && parentId != -1) {
            if (!isPlainClassName(parentClass))
                return refuseName(m_name, parentClass) || fail();
            if (!executeStatement(connection,
                                  QStringLiteral("DELETE FROM %1 WHERE parent_id=?1 AND child_id=?2 AND child_type=?3")
                                      .arg(linkTable(parentClass)),
                                  QVariantList{parentId, id, m_name}, false))
                return fail();
        }
        if (!executeStatement(connection, QStringLiteral("DELETE FROM %1 WHERE parent_id=?1").arg(linkTable(m_name)),
                              QVariantList{id}, false))
            return fail();
        if (!executeStatement(connection,
                              QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=?1").arg(quoteIdentifier(m_name)),
                              QVariantList{id}, false))
            return fail();
    }

    addDefaultMembers();
    if (topLevel && !sqlTransaction(connection, false))
        return fail();
    return true;
}

bool CHIntent::remove(QString className, QString member, QString value)
{
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    const BuiltQuery query =
        prototype->makeSearchQuery(member, value, 0, 9999, QStringLiteral("h_id"), true, true);
    if (query.isEmpty())
        return false;
    return executeRemoveQuery(prototype, query);
}

bool CHIntent::remove(QString className, QStringList members, QStringList values)
{
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    const BuiltQuery query =
        prototype->makeSearchQuery(members, values, 0, 9999, QStringLiteral("h_id"), true, true);
    if (query.isEmpty())
        return false;
    return executeRemoveQuery(prototype, query);
}

bool CHIntent::removeValuesInList(QString className, QString member, QStringList values)
{
    if (!isClassRegistered(className) || member.isEmpty() || values.isEmpty())
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    const BuiltQuery query = prototype->makeSearchQuery(member, stringLiterals(values), 0, 9999,
                                                        QStringLiteral("h_id"), true, true, true);
    if (query.isEmpty())
        return false;
    return executeRemoveQuery(prototype, query);
}

bool CHIntent::removeAll(QString className)
{
    if (!isClassRegistered(className) || !isPlainClassName(className))
        return false;
    HSharedPtr prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    // The attachment columns come along so that the link rows listing the
    // removed records under their parents go as well.
    BuiltQuery query;
    query.sql = QStringLiteral("SELECT h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG FROM %1")
                    .arg(quoteIdentifier(className));
    return executeRemoveQuery(prototype, query);
}

bool CHIntent::executeRemoveQuery(QSharedPointer<CHIntent> prototype, const BuiltQuery& query)
{
    if (!prototype || query.isEmpty())
        return false;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    if (!connection->isIntialized())
        return false;
    const bool result = prototype->remove_internal(connection, query);
    pool->pushDBConnection(connection, false);
    return result;
}

bool CHIntent::remove_internal(QSharedPointer<CDBConnection>& connection, const BuiltQuery& query)
{
    if (query.isEmpty() || connection.isNull())
        return false;
    if (!isPlainClassName(m_name))
        return refuseName(m_name, m_name);
    CDBStatement* statement = connection->createStatement(query.sql);
    if (!statement)
        return false;
    bindQueryValues(statement, query.values);
    if (!statement->execute()) {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        return false;
    }
    struct Row {
        int id = 0;
        int parentId = -1;
        QString parentClass;
    };
    // The rows are read in full before anything is deleted, so the deletes
    // never run under the open query.
    QVector<Row> rows;
    int idColumn = -1;
    int parentIdColumn = -1;
    int parentClassColumn = -1;
    for (int c = 0; c < statement->numColumns(); ++c) {
        const QString name = statement->columnName(c);
        if (name == QLatin1String("h_id_h_LONGLONG"))
            idColumn = c;
        else if (name == QLatin1String("attachable_id_h_LONGLONG"))
            parentIdColumn = c;
        else if (name == QLatin1String("attachable_type_h_STRING"))
            parentClassColumn = c;
    }
    bool more = statement->numColumns() > 0;
    while (more) {
        Row row;
        bool ok = false;
        row.id = statement->getInt(idColumn, ok);
        if (!ok)
            row.id = 0;
        if (parentIdColumn >= 0) {
            row.parentId = statement->getInt(parentIdColumn, ok);
            if (!ok)
                row.parentId = -1;
        }
        if (parentClassColumn >= 0)
            row.parentClass = statement->getText(parentClassColumn, ok);
        rows.append(row);
        more = statement->nextRow();
    }
    connection->deleteStatement(&statement);
    if (rows.isEmpty())
        return false;

    if (!sqlTransaction(connection, true))
        return false;
    for (const Row& row : rows) {
        if (row.id <= 0)
            continue;
        const QMultiHash<int, QString> stored = getChildsFromPolymorphic(connection, QString(), m_name, row.id);
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
            const QString childClass = it.value().section(QStringLiteral("_h_"), 0, 0);
            const QString childMember = it.value().section(QStringLiteral("_h_"), 1);
            if (!deleteChild(connection, it.key(), childClass, childMember, row.id, m_name)) {
                rollBack(connection);
                return false;
            }
        }
        if (!row.parentClass.isEmpty() && row.parentId != -1) {
            if (!isPlainClassName(row.parentClass)) {
                rollBack(connection);
                return refuseName(m_name, row.parentClass);
            }
            if (!executeStatement(connection,
                                  QStringLiteral("DELETE FROM %1 WHERE parent_id=?1 AND child_id=?2 AND child_type=?3")
                                      .arg(linkTable(row.parentClass)),
                                  QVariantList{row.parentId, row.id, m_name}, true))
                return false;
        }
        if (!executeStatement(connection, QStringLiteral("DELETE FROM %1 WHERE parent_id=?1").arg(linkTable(m_name)),
                              QVariantList{row.id}, true))
            return false;
        if (!executeStatement(connection,
                              QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=?1").arg(quoteIdentifier(m_name)),
                              QVariantList{row.id}, true))
            return false;
    }
    if (!sqlTransaction(connection, false)) {
        rollBack(connection);
        return false;
    }
    return true;
}
