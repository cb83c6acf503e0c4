// Object store: saving, writing back and reloading records with their children.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"

#include <QDateTime>
#include <QLocale>

#include <cstdio>

namespace {

// Stores an object and the tree of children it holds, writes it back and loads it again. save and
// update take a connection from the pool and choose between insert and update by h_id, where -1
// means not stored yet; the internal methods then recurse through the child members on that one
// connection. The outermost write opens and commits the transaction, and when it fails it rolls
// back and restores the objects' default members. An object's own values go into its class's table
// and link rows tie children to their parent, so the parent's row is written before its children
// are linked.
const QString kListSeparator = QStringLiteral("|$|");
// The position in this array is also the index into DefaultsSnapshot::values, and the snapshot
// loops count to 5, so a change in the number of names must be made in all of these places.
const char* const kDefaultNames[] = {"h_id", "attachable_id", "attachable_type", "created_at",
                                     "update_at"};

// The locale and the format are set up once and reused. Month names and the am/pm mark follow the
// system locale, so the text is meant for reading and does not sort by time.
QString now()
{
    static const QLocale locale = QLocale::system();
    static const QString format = QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap");
    return locale.toString(QDateTime::currentDateTime(), format);
}

// The default members of every object of a tree, taken before a top-level
// write so that a rolled-back write leaves no object believing it is stored
// (a stale "h_id" would later overwrite whatever row reuses that id).
struct DefaultsSnapshot {
    HSharedPtr keep; // keeps children alive while the snapshot is held
    CHIntent* object = nullptr;
    QVariant values[5];
};

// Records the object first and then descends through single children and child lists, so the
// result holds one entry for each object visited. An object reached along two paths is recorded
// twice with the same values, which does no harm when they are put back.
void takeSnapshot(CHIntent* object, QVector<DefaultsSnapshot>& out, HSharedPtr keep = HSharedPtr())
{
    DefaultsSnapshot snap;
    snap.keep = keep;
    snap.object = object;
    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        // Only LongLong and String values are captured. A default member that is absent or of
        // another kind leaves an invalid QVariant, and restoreSnapshot passes over it.
        if (object->type(kDefaultNames[i]) == QVariant::LongLong)
            snap.values[i] = object->gll(kDefaultNames[i], ok);
        else if (object->type(kDefaultNames[i]) == QVariant::String)
            snap.values[i] = object->gs(kDefaultNames[i], ok);
    }
    out.append(snap);
    for (const QString& name : object->getMemberList()) {
        bool ok = false;
        if (object->type(name) == CHIntent::m_hsharedptr_id) {
            HSharedPtr child = object->gh(name, ok);
            if (child)
                takeSnapshot(child.data(), out, child);
        } else if (object->type(name) == CHIntent::m_hintentlist_id) {
            const HIntentList list = object->ghl(name, ok);
            for (const HSharedPtr& child : list)
                if (child)
                    takeSnapshot(child.data(), out, child);
        }
    }
}

// Puts back the default members only; other member values keep what they hold now. The objects
// must still exist, which the keep pointers ensure for children and the running method for the top
// object.
void restoreSnapshot(const QVector<DefaultsSnapshot>& snapshot)
{
    for (const DefaultsSnapshot& snap : snapshot) {
        for (int i = 0; i < 5; ++i) {
            const QVariant& v = snap.values[i];
            if (v.userType() == QVariant::LongLong)
                snap.object->addModifyMember(kDefaultNames[i], static_cast<long long>(v.toLongLong()));
            else if (v.userType() == QVariant::String)
                snap.object->addModifyMember(kDefaultNames[i], v.toString());
        }
    }
}

} // namespace

// Turns one member value into one bound parameter and is the counterpart of setFromColumn. Lists
// become a single text joined with the separator, so the integers 1, 2, 3 are bound as
// "1|$|2|$|3". Returns false for a null statement or value and for a kind it does not know, which
// makes the calling write fail.
bool CHIntent::bindValue(QString name, int position, CDBStatement* statement, const QVariant* value)
{
    if (!statement || !value)
        return false;
    const int t = value->userType();
    auto bindString = [&](const QString& text) {
        const QByteArray bytes = text.toUtf8();
        return statement->bindText(position, bytes.constData(), bytes.size());
    };
    switch (t) {
    case QVariant::LongLong:
        return statement->bindInt64(position, value->toLongLong());
    case QVariant::Double:
        return statement->bindDouble(position, value->toDouble());
    case QVariant::Bool:
        // setFromColumn compares with exactly this "TRUE" text, so both sides must change
        // together. Elements of a bool list use 1 and 0 instead.
        return bindString(value->toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    case QVariant::String:
        return bindString(value->toString());
    case QVariant::StringList:
        return bindString(value->toStringList().join(kListSeparator));
    default:
        break;
    }
    QStringList parts;
    if (t == m_intlist_id) {
        for (qlonglong v : value->value<IntList>())
            parts << QString::number(v);
    } else if (t == m_doublelist_id) {
        for (double v : value->value<DoubleList>())
            parts << QStringLiteral("%1").arg(v);
    } else if (t == m_boollist_id) {
        for (bool v : value->value<BoolList>())
            parts << (v ? QStringLiteral("1") : QStringLiteral("0"));
    } else if (t == m_hsharedptr_id) {
        // Only the class name of the child goes into the parent's row, or an empty text for a null
        // child. reload uses that name to create the object, while the child's id comes from the
        // link row.
        HSharedPtr child = value->value<HSharedPtr>();
        return bindString(child ? child->getName() : QString());
    } else if (t == m_hintentlist_id) {
        // The first element's class name stands for the whole list here. The class of each element
        // is kept in its own link row, so a list may mix classes.
        const HIntentList list = value->value<HIntentList>();
        return bindString(list.isEmpty() || !list.first() ? QString() : list.first()->getName());
    } else {
        std::printf("%s Error :: member %s has a kind that cannot be stored\n",
                    m_name.toUtf8().constData(), name.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    return bindString(parts.join(kListSeparator));
}

// Returns the row id, or 0 on failure. An object that already has an id is handed to update(true),
// and update hands an object with id -1 back here; both test h_id the same way, so the two cannot
// call each other endlessly.
int CHIntent::save(int parentId, QString parentClass)
{
    if (!checkActiveRecordCompliant())
        return 0;
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    if (ok && id != -1)
        return update(true);
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    const int result = save_internal(connection, parentId, parentClass);
    // Reached after success and failure alike, so the connection goes back to the pool in both
    // cases.
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return result;
}

// With write set the object is stored, otherwise its members are loaded from its row. An object
// with id -1 has no row to load, so that combination gives 0 without taking a connection.
int CHIntent::update(bool write)
{
    if (!checkActiveRecordCompliant())
        return 0;
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    if (ok && id == -1)
        return write ? save(-1, QString()) : 0;
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    const int result = update_internal(connection, write, true);
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return result;
}

// Inserts this object's row, learns its id and then stores and links the children. An empty
// parentClass marks the top-level call, which owns the transaction; with a parent class given, the
// call is taken to run inside a transaction opened further up. Returns the new id or 0.
int CHIntent::save_internal(QSharedPointer<CDBConnection>& connection, int parentId,
                            QString parentClass)
{
    const bool topLevel = parentClass.isEmpty();
    if (!namesArePlain())
        return 0;
    QVector<DefaultsSnapshot> snapshot;
    if (topLevel) {
        // Taken before the first member is changed. If the transaction cannot be opened there is
        // nothing to undo yet, so the method returns directly and not through fail().
        takeSnapshot(this, snapshot);
        if (!sqlTransaction(connection, true))
            return 0;
    }
    // Nested calls just return 0 and leave the undoing to the top-level call, whose snapshot
    // covers the whole tree and whose rollback covers the rows already inserted.
    auto fail = [&]() {
        if (topLevel) {
            rollBack(connection);
            restoreSnapshot(snapshot);
        }
        return 0;
    };

    // One stamp serves both members, so a new row starts with equal creation and update times.
    const QString stamp = now();
    addModifyMember(QStringLiteral("attachable_id"), parentId);
    addModifyMember(QStringLiteral("attachable_type"), parentClass);
    addModifyMember(QStringLiteral("created_at"), stamp);
    addModifyMember(QStringLiteral("update_at"), stamp);

    // Positional parameters: member names never become parameter names, so
    // "a_b" and "ab" (or names holding "." or "@") cannot share a parameter.
    QStringList columns;
    QStringList parameters;
    // Holds pointers into m_members, so the map must not be changed between filling this vector
    // and the end of the binding loop. That is why the default members are set beforehand.
    QVector<QPair<QString, const QVariant*>> bound;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        // The id is left to the database and read back after the insert; binding the -1 of an
        // unsaved object would store that value as the id.
        if (it.key() == QLatin1String("h_id"))
            continue;
        bound.append(qMakePair(it.key(), &it.value()));
        columns << quoteIdentifier(makeColumnName(it.key(), &it.value()));
        // bound already includes this member, so the first column gets ?1 and the binding loop's
        // position i + 1 matches.
        parameters << QLatin1Char('?') + QString::number(bound.size());
    }
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                            .arg(quoteIdentifier(m_name), columns.join(QLatin1Char(',')),
                                 parameters.join(QLatin1Char(',')));
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return fail();
    for (int i = 0; i < bound.size(); ++i) {
        if (!bindValue(bound.at(i).first, i + 1, statement, bound.at(i).second)) {
            statement->printStatusMsg(m_name);
            connection->deleteStatement(&statement);
            return fail();
        }
    }
    if (!statement->execute()) {
        statement->printStatusMsg(m_name);
        connection->deleteStatement(&statement);
        return fail();
    }
    connection->deleteStatement(&statement);

    // last_insert_rowid() reports the latest insert on this connection. It must be read here,
    // before the children and their link rows are inserted on the same connection.
    statement = connection->createStatement(QStringLiteral("SELECT last_insert_rowid()"));
    if (!statement)
        return fail();
    if (!statement->execute()) {
        statement->printStatusMsg(m_name);
        connection->deleteStatement(&statement);
        return fail();
    }
    bool ok = false;
    const int newId = statement->getInt(0, ok);
    connection->deleteStatement(&statement);
    if (!ok || newId <= 0)
        return fail();
    // Set before the loop below begins, because that loop iterates over the same map this call
    // changes. If a child fails later, the snapshot brings the old id back.
    addModifyMember(QStringLiteral("h_id"), newId);

    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const int t = it.value().userType();
        if (t == m_hsharedptr_id) {
            HSharedPtr child = it.value().value<HSharedPtr>();
            // A null pointer in a child member or in a list makes addToPolymorphicTable return
            // false and so fails the whole save, while an empty list simply adds no links.
            if (!addToPolymorphicTable(connection, child, m_name, newId, it.key()))
                return fail();
        } else if (t == m_hintentlist_id) {
            const HIntentList list = it.value().value<HIntentList>();
            for (HSharedPtr child : list)
                if (!addToPolymorphicTable(connection, child, m_name, newId, it.key()))
                    return fail();
        }
    }

    // Only the top-level call commits, after the whole tree has been written. A failed commit
    // takes the same way out as a failed insert.
    if (topLevel && !sqlTransaction(connection, false))
        return fail();
    return newId;
}

// Stores the child and then links it to the parent: an insert for a child with id -1, an update
// for one that already has a row. The parent's row must exist already because its id goes into
// both the child and the link row. Returns false for a null child or when the child or the link
// cannot be written.
bool CHIntent::addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child,
                                     QString parentClass, int parentId, QString memberName)
{
    if (!child)
        return false;
    bool ok = false;
    int childId = 0;
    const int stored = child->gi(QStringLiteral("h_id"), ok);
    if (ok && stored == -1) {
        childId = child->save_internal(connection, parentId, parentClass);
        if (childId == 0)
            return false;
    } else {
        // The two attachable members are changed before the update so that they are written with
        // it. A child that was attached elsewhere then names this parent.
        child->addModifyMember(QStringLiteral("attachable_id"), parentId);
        child->addModifyMember(QStringLiteral("attachable_type"), parentClass);
        childId = child->update_internal(connection, true, false);
    }
    if (childId <= 0)
        return false;
    // child_type takes the child's own class name and child_name the parent's member. Reading
    // filters on that member name, and deleteChild matches on the type, so the spelling must stay
    // the same.
    return executeStatement(
        connection,
        QStringLiteral("INSERT INTO %1 (parent_id,child_id,child_type,child_name) VALUES(?1,?2,?3,?4);")
            .arg(quoteIdentifier(parentClass + QStringLiteral("_polymorphic"))),
        QVariantList{parentId, childId, child->getName(), memberName}, false);
}

// Brings the stored links of one member in line with the children now held. Suppose children 4 and
// 5 are linked and the member holds 4 and an unsaved object: 4 is updated and taken off the links,
// the new object is inserted and linked, and 5 is left over and deleted.
bool CHIntent::syncChildren(QSharedPointer<CDBConnection>& connection, int id, const QString& member,
                            const HIntentList& held)
{
    QMultiHash<int, QString> links = getChildsFromPolymorphic(connection, member, m_name, id);
    bool allOk = true;
    for (HSharedPtr child : held) {
        if (!child)
            continue;
        bool ok = false;
        const int childId = child->gi(QStringLiteral("h_id"), ok);
        const QString key = (child->getName() + QStringLiteral("_h_") + member).trimmed();
        if (ok && childId == -1) {
            // The call stands before "&& allOk" on purpose: the other way round, one failure would
            // skip the work for the children that follow.
            allOk = addToPolymorphicTable(connection, child, m_name, id, member) && allOk;
        } else if (links.contains(childId, key)) {
            allOk = child->update_internal(connection, true, false) != 0 && allOk;
            links.remove(childId, key);
        } else if (ok) {
            // The child has a row but no link under this member, for instance because it was taken
            // from another parent. It is updated and gets a link here.
            allOk = addToPolymorphicTable(connection, child, m_name, id, member) && allOk;
        }
    }
    // What remains was linked but is no longer held. deleteChild removes the child's row and
    // everything below it, not just the link, so taking a child out of a member and writing the
    // parent deletes the stored child.
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        const QString childClass = it.value().section(QStringLiteral("_h_"), 0, 0);
        const QString childMember = it.value().section(QStringLiteral("_h_"), 1);
        allOk = deleteChild(connection, it.key(), childClass, childMember, id, m_name) && allOk;
    }
    return allOk;
}

// Without write this is just reload and topLevel plays no part. With write it updates the row
// first and then brings the children of each child member in line. Returns the id or 0.
int CHIntent::update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool topLevel)
{
    if (!write)
        return reload(connection);
    if (!namesArePlain())
        return 0;
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    QVector<DefaultsSnapshot> snapshot;
    if (topLevel) {
        takeSnapshot(this, snapshot);
        if (!sqlTransaction(connection, true))
            return 0;
    }
    auto fail = [&]() {
        if (topLevel) {
            rollBack(connection);
            restoreSnapshot(snapshot);
        }
        return 0;
    };

    addModifyMember(QStringLiteral("update_at"), now());

    QStringList assignments;
    QVector<QPair<QString, const QVariant*>> bound;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        // Unlike the insert, h_id is included here and is set to the value the row is looked up
        // by.
        bound.append(qMakePair(it.key(), &it.value()));
        assignments << quoteIdentifier(makeColumnName(it.key(), &it.value())) + QStringLiteral("=?")
                           + QString::number(bound.size());
    }
    // The id takes the parameter after the last member: with six members the assignments use ?1 to
    // ?6 and the WHERE clause ?7. The binding below must keep to the same numbering.
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE h_id_h_LONGLONG=?%3")
                            .arg(quoteIdentifier(m_name), assignments.join(QLatin1Char(',')))
                            .arg(bound.size() + 1);
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return fail();
    bool bindOk = true;
    for (int i = 0; i < bound.size() && bindOk; ++i)
        bindOk = bindValue(bound.at(i).first, i + 1, statement, bound.at(i).second);
    bindOk = bindOk && statement->bindInt64(bound.size() + 1, id);
    if (!bindOk || !statement->execute()) {
        statement->printStatusMsg(m_name);
        connection->deleteStatement(&statement);
        return fail();
    }
    connection->deleteStatement(&statement);
    // The row is gone (removed elsewhere): nothing was written, so this is
    // no success.
    if (connection->changes() == 0) {
        // An UPDATE that matches no row still executes without error, so the count of changed rows
        // is what tells a missing row from a written one.
        std::printf("%s Error :: no stored row with id %d to update\n", m_name.toUtf8().constData(),
                    id);
        std::fflush(stdout);
        return fail();
    }

    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const int t = it.value().userType();
        // A single child is treated as a list of one. If its pointer is null, syncChildren skips
        // it and then deletes whatever was linked under this member, so writing back an emptied
        // member removes the stored child.
        HIntentList held;
        if (t == m_hsharedptr_id)
            held << it.value().value<HSharedPtr>();
        else if (t == m_hintentlist_id)
            held = it.value().value<HIntentList>();
        else
            continue;
        if (!syncChildren(connection, id, it.key(), held) && topLevel)
            return fail();
    }

    if (topLevel && !sqlTransaction(connection, false))
        return fail();
    return id;
}

// Works in two passes: the row's columns fill the object's members, then the link rows fill the
// child members, each child being loaded the same way. Returns the id, or 0 if the row is missing
// or a query or a list child's creation fails.
int CHIntent::reload(QSharedPointer<CDBConnection>& connection)
{
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    if (!isPlainClassName(m_name))
        return 0;
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = ?1").arg(quoteIdentifier(m_name)));
    if (!statement)
        return 0;
    if (!statement->bindInt64(1, id) || !statement->execute()) {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        return 0;
    }
    if (statement->numColumns() == 0) {
        connection->deleteStatement(&statement);
        return 0;
    }
    do {
        for (int c = 0; c < statement->numColumns(); ++c) {
            const QString column = statement->columnName(c);
            // The last separator counts, so h_id_h_LONGLONG splits at position 4 into member h_id
            // and word LONGLONG. Columns without a separator, or with nothing in front of it, are
            // passed over.
            const int split = column.lastIndexOf(QStringLiteral("_h_"));
            if (split <= 0)
                continue;
            const QString member = column.left(split);
            const QString word = column.mid(split + 3);
            // The object decides what is loaded: a column for which it has no member is ignored.
            if (!hasMember(member))
                continue;
            setFromColumn(member, word, statement, c);
        }
    } while (statement->nextRow());
    connection->deleteStatement(&statement);

    // Link rows only ever fill child members: an object without any has
    // nothing to read there.
    bool hasChildMembers = false;
    for (auto it = m_members.constBegin(); it != m_members.constEnd() && !hasChildMembers; ++it) {
        const Kind kind = kindOf(it.value());
        hasChildMembers = kind == K_HIntent || kind == K_HIntentList;
    }
    if (!hasChildMembers)
        return id;
    // The empty member name fetches the links of all members in one query; each link is sorted to
    // its member by the name it carries.
    const QList<QPair<int, QString>> links =
        getChildsFromPolymorphicOrdered(connection, QString(), m_name, id);
    // Loaded list elements are adopted once per member at the end, not
    // copied in one by one.
    QHash<QString, HIntentList> loaded;
    // The loaded children are added behind what the list holds. setFromColumn has emptied the list
    // if the row has a column for it, so a repeated reload does not double the elements.
    auto adoptLoaded = [&]() {
        for (auto it = loaded.constBegin(); it != loaded.constEnd(); ++it) {
            bool had = false;
            adoptChildList(it.key(), ghl(it.key(), had) + it.value());
        }
    };
    for (const auto& link : links) {
        const QString childClass = link.second.section(QStringLiteral("_h_"), 0, 0);
        const QString member = link.second.section(QStringLiteral("_h_"), 1);
        const Kind kind = memberKind(member);
        if (kind == K_HIntent) {
            // The child object was created by setFromColumn from the class name in the parent's
            // row. Here it only receives its id and then loads itself, including its own children.
            HSharedPtr child = gh(member, ok);
            if (child) {
                child->addModifyMember(QStringLiteral("h_id"), link.first);
                child->update_internal(connection, false, false);
            }
        } else if (kind == K_HIntentList) {
            HSharedPtr object(factory(childClass, false));
            // A class the factory cannot create, or answers with an object of another class, ends
            // the reload with 0. The children loaded so far are still adopted first, so the lists
            // keep them.
            if (!object || object->getName() != childClass) {
                adoptLoaded();
                return 0;
            }
            object->addModifyMember(QStringLiteral("h_id"), link.first);
            object->update_internal(connection, false, false);
            loaded[member].append(object);
        }
    }
    adoptLoaded();
    return id;
}

// Reverses bindValue: the word from the column name selects how the text or number is read and
// which kind the member gets. A word that is not listed leaves the member as it was.
void CHIntent::setFromColumn(const QString& member, const QString& word, CDBStatement* statement,
                             int column)
{
    bool ok = false;
    auto parts = [&]() {
        const QString text = statement->getText(column, ok);
        // Splitting an empty text would give one empty element, so it is turned into an empty list
        // here. Empty elements between separators are kept.
        return text.isEmpty() ? QStringList() : text.split(kListSeparator, Qt::KeepEmptyParts);
    };
    if (word == QLatin1String("LONGLONG")) {
        addModifyMember(member, statement->getInt64(column, ok));
    } else if (word == QLatin1String("DOUBLE")) {
        addModifyMember(member, statement->getDouble(column, ok));
    } else if (word == QLatin1String("BOOL")) {
        addModifyMember(member, statement->getText(column, ok) == QLatin1String("TRUE"));
    } else if (word == QLatin1String("STRING")) {
        addModifyMember(member, statement->getText(column, ok));
    } else if (word == QLatin1String("STRINGLIST")) {
        addModifyMember(member, parts());
    } else if (word == QLatin1String("INTLIST")) {
        IntList list;
        // An element that is not a decimal number becomes 0 and still takes its place, so the list
        // keeps its length.
        for (const QString& p : parts())
            list << p.toLongLong(nullptr, 10);
        addModifyMember(member, list);
    } else if (word == QLatin1String("DOUBLELIST")) {
        DoubleList list;
        for (const QString& p : parts())
            list << p.toDouble();
        addModifyMember(member, list);
    } else if (word == QLatin1String("BOOLLIST")) {
        BoolList list;
        for (const QString& p : parts())
            list << (p.toInt(nullptr, 10) != 0);
        addModifyMember(member, list);
    } else if (word == QLatin1String("HINTENT")) {
        // Creates only an empty object of the stored class. Its id and contents follow when reload
        // goes through the link rows, so this has to run before that pass.
        HSharedPtr object(factory(statement->getText(column, ok), false));
        if (object)
            adoptChild(member, object);
    } else if (word == QLatin1String("HINTENTLIST")) {
        // The column says only that the member is a child list. It is emptied here and refilled
        // from the link rows.
        addModifyMember(member, HIntentList(), false);
    }
}
