#include "migrationsequence.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaType>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>

namespace {

const char* const kCurrentVersion = "2.4.0.0";
const char* const kDatabaseFile = "kav.pdb";
const char* const kVersionFile = "kavversion.txt";
const char* const kOldSuffix = "_old";
const char* const kCredentialsClass = "CKAVKeloDetails";
const QString kListSeparator = QStringLiteral("|$|");
const QString kKindSeparator = QStringLiteral("_h_");

int lookUpType(const char* name)
{
    return QMetaType::type(name);
}

// Splits a column name at "_h_" (empty parts kept): member name and kind word.
bool splitColumn(const QString& column, QString& member, QString& kind)
{
    const QStringList parts = column.split(kKindSeparator, Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return false;
    member = parts.at(0);
    kind = parts.at(1);
    return true;
}

QStringList splitList(const QString& text)
{
    if (text.isEmpty())
        return QStringList();
    return text.split(kListSeparator, Qt::KeepEmptyParts);
}

// Parameter name of a member: its name without underscores. Members that
// differ only in underscores share one parameter, the later binding wins.
QString parameterKey(const QString& member)
{
    return QString(member).remove(QLatin1Char('_'));
}

QString nowText()
{
    return QLocale::system().toString(QDateTime::currentDateTime(), QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

} // namespace

CMigrationSequence::CMigrationSequence()
{
    // The five registered kinds, looked up by name (registered when new).
    m_hsharedptrType = lookUpType("HSharedPtr");
    if (!m_hsharedptrType)
        m_hsharedptrType = qRegisterMetaType<HSharedPtr>("HSharedPtr");
    m_hintentlistType = lookUpType("HIntentList");
    if (!m_hintentlistType)
        m_hintentlistType = qRegisterMetaType<HIntentList>("HIntentList");
    m_intlistType = lookUpType("IntList");
    if (!m_intlistType)
        m_intlistType = qRegisterMetaType<IntList>("IntList");
    m_doublelistType = lookUpType("DoubleList");
    if (!m_doublelistType)
        m_doublelistType = qRegisterMetaType<DoubleList>("DoubleList");
    m_boollistType = lookUpType("BoolList");
    if (!m_boollistType)
        m_boollistType = qRegisterMetaType<BoolList>("BoolList");
}

CMigrationSequence::~CMigrationSequence() = default;

QString CMigrationSequence::quoteIdentifier(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

int CMigrationSequence::migrateDB()
{
    if (QTextCodec* utf8 = QTextCodec::codecForName("UTF-8"))
        QTextCodec::setCodecForLocale(utf8);
    m_currentVersion = QString::fromLatin1(kCurrentVersion);
    m_baseDir = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/") + QStringLiteral("../"));

    const QStringList candidates = getDirectoryList(m_baseDir, QString::fromLatin1(kDatabaseFile));
    if (candidates.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No previous version of KAV detected to migrate, migration is not needed."));
        return 0;
    }
    const QString source = getCorrectVersionDBFile(candidates);
    const QString oldDatabase = m_baseDir.absoluteFilePath(source) + QStringLiteral("/") + QLatin1String(kDatabaseFile);
    const QString sourceVersion = QString(source).replace(QLatin1Char('_'), QLatin1Char('.'));
    if (!migrationAllowed(m_currentVersion, sourceVersion)) {
        KAV_LOG_INFO(QStringLiteral("Migration not allowed from %1 to %2.").arg(sourceVersion, m_currentVersion));
        return 0;
    }

    const bool setUpFailed = CGlobal::setDatabase();
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    // The records go into the database the agent itself opens: the one the
    // set-up just prepared in the engine working directory.
    const QString target = pool->getFileName();
    if (setUpFailed || target.isEmpty() || !pool->isInitialized()) {
        KAV_LOG_ERROR(QStringLiteral("ERROR :: The current database could not be set up, nothing is migrated."));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Migration will be done from %1 to %2").arg(sourceVersion, m_currentVersion));

    pool->setFileName(oldDatabase);
    if (!getDataFromDB(m_records)) {
        KAV_LOG_ERROR(QStringLiteral("ERROR :: Error getting node information from the selected database."));
        pool->reset();
        pool->setFileName(target);
        return 1;
    }

    pool->reset();
    pool->setFileName(target);
    if (!transferData())
        return 1;

    // Done: the earlier folders are renamed so that no later run takes them
    // again. The folder of the database just written keeps its name.
    const QString targetFolder = QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath();
    for (const QString& name : candidates) {
        const QString from = m_baseDir.absoluteFilePath(name);
        if (!QFileInfo(from).isDir())
            continue;
        if (!targetFolder.isEmpty() && QFileInfo(from).canonicalFilePath() == targetFolder)
            continue;
        m_baseDir.rename(from, from + QLatin1String(kOldSuffix));
    }
    return 0;
}

QStringList CMigrationSequence::getDirectoryList(QDir base, QString fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d+_\\d+_\\d+_\\d+$"));
    QStringList kept;
    const QStringList dirs = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : dirs) {
        if (!pattern.match(name).hasMatch())
            continue;
        if (!QFileInfo::exists(base.absoluteFilePath(name) + QLatin1Char('/') + fileName))
            continue;
        KAV_LOG_INFO(QStringLiteral("Found a DB file in %1 directory.").arg(name));
        kept << name;
    }
    return kept;
}

QString CMigrationSequence::getCorrectVersionDBFile(QStringList names)
{
    QString content;
    CGlobal::readFromFile(content, CGlobal::g_engineTmpDir.absoluteFilePath(QLatin1String(kVersionFile)));
    if (!content.isEmpty()) {
        const QString folder = content.replace(QLatin1Char('.'), QLatin1Char('_'));
        for (const QString& name : names)
            if (name == folder)
                return name;
    }
    return getHighestVersionDBFile(names);
}

QString CMigrationSequence::getHighestVersionDBFile(QStringList entries)
{
    int best[4] = {0, 0, 0, 0};
    QString result;
    int position = 0;
    for (const QString& entry : entries) {
        ++position;
        const QString name = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
        KAV_LOG_INFO(QStringLiteral("%1. Version %2 exists.").arg(position).arg(name));
        const QStringList parts = name.split(QLatin1Char('_'));
        int v[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4 && i < parts.size(); ++i) {
            bool ok = false;
            const int n = parts.at(i).toInt(&ok, 10);
            v[i] = ok ? n : 0;
        }
        bool greater = false;
        for (int i = 0; i < 4; ++i) {
            if (v[i] != best[i]) {
                greater = v[i] > best[i];
                break;
            }
        }
        if (greater) {
            std::copy(v, v + 4, best);
            result = entry;
        }
    }
    return result;
}

bool CMigrationSequence::migrationAllowed(QString current, QString source)
{
    auto parts = [](const QString& version, int out[3]) {
        const QStringList p = version.split(QLatin1Char('.'));
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            const int n = i < p.size() ? p.at(i).toInt(&ok, 10) : 0;
            out[i] = ok ? n : 0;
        }
    };
    int c[3], s[3];
    parts(current, c);
    parts(source, s);
    if (s[0] != c[0])
        return s[0] < c[0];
    if (s[1] != c[1])
        return s[1] < c[1];
    return s[2] < c[2];
}

bool CMigrationSequence::getDataFromDB(HIntentList& records)
{
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    if (!connection || !connection->isIntialized()) {
        CDBConnectionPool::getInstance()->pushDBConnection(connection, true);
        return false;
    }
    const QString table = QString::fromLatin1(kCredentialsClass);
    HSharedPtr structure = createTableStructure(table, connection);
    if (structure) {
        structure->setName(table);
        populateDataFromDB(table, structure, connection, records);
        m_structures.insert(table, structure);
    }
    CDBConnectionPool::getInstance()->pushDBConnection(connection, true);
    return true;
}

HSharedPtr CMigrationSequence::createTableStructure(QString table, QSharedPointer<CDBConnection> connection)
{
    if (!connection)
        return HSharedPtr();
    CDBStatement* st = connection->createStatement(QStringLiteral("pragma table_info( %1 )").arg(quoteIdentifier(table)));
    if (!st || !st->execute() || st->numColumns() == 0) {
        if (st)
            connection->deleteStatement(&st);
        KAV_LOG_ERROR(QStringLiteral("ERROR :: Table %1 does not exist.").arg(table));
        return HSharedPtr();
    }
    int nameColumn = -1;
    for (int c = 0; c < st->numColumns(); ++c)
        if (st->columnName(c) == QLatin1String("name"))
            nameColumn = c;
    HSharedPtr structure(new CHIntent());
    bool hasRow = true;
    while (hasRow) {
        bool ok = false;
        const QString column = nameColumn >= 0 ? st->getText(nameColumn, ok) : QString();
        QString member, kind;
        if (ok && splitColumn(column, member, kind)) {
            const QString k = kind.trimmed().toUpper();
            if (k == QLatin1String("LONGLONG"))
                structure->addModifyMember(member, static_cast<long long>(0));
            else if (k == QLatin1String("BOOL"))
                structure->addModifyMember(member, false);
            else if (k == QLatin1String("DOUBLE"))
                structure->addModifyMember(member, 0.0);
            else if (k == QLatin1String("STRING"))
                structure->addModifyMember(member, QString());
            else if (k == QLatin1String("HINTENT"))
                structure->addModifyMember(member, HSharedPtr(new CHIntent()), true);
            else if (k == QLatin1String("STRINGLIST"))
                structure->addModifyMember(member, QStringList());
            else if (k == QLatin1String("INTLIST"))
                structure->addModifyMember(member, IntList());
            else if (k == QLatin1String("DOUBLELIST"))
                structure->addModifyMember(member, DoubleList());
            else if (k == QLatin1String("BOOLLIST"))
                structure->addModifyMember(member, BoolList());
            else if (k == QLatin1String("HINTENTLIST"))
                structure->addModifyMember(member, HIntentList(), true);
        }
        hasRow = st->nextRow();
    }
    connection->deleteStatement(&st);
    return structure;
}

HSharedPtr CMigrationSequence::getStructure(QString className)
{
    return m_structures.value(className);
}

void CMigrationSequence::populateDataFromDB(QString table, HSharedPtr structure,
                                            QSharedPointer<CDBConnection>& connection, HIntentList& records)
{
    const QList<qlonglong> ids = getallIds(table, connection);
    for (qlonglong id : ids) {
        HSharedPtr record(structure->clone());
        if (populateData(table, record, connection, static_cast<int>(id))) {
            populatePolyMorphicInfo(table, record, connection);
            records.append(record);
        }
    }
}

QList<qlonglong> CMigrationSequence::getallIds(QString table, QSharedPointer<CDBConnection> connection)
{
    QList<qlonglong> ids;
    CDBStatement* st = connection->createStatement(QStringLiteral("select h_id_h_LONGLONG from %1").arg(quoteIdentifier(table)));
    if (!st || !st->execute()) {
        if (st)
            connection->deleteStatement(&st);
        KAV_LOG_ERROR(QStringLiteral("ERROR :: Table %1 does not exist.").arg(table));
        return ids;
    }
    bool hasRow = st->numColumns() > 0;
    while (hasRow) {
        bool ok = false;
        const long long id = st->getInt64(0, ok);
        if (ok)
            ids.append(id);
        hasRow = st->nextRow();
    }
    connection->deleteStatement(&st);
    return ids;
}

bool CMigrationSequence::populateData(QString table, HSharedPtr record, QSharedPointer<CDBConnection> connection, int id)
{
    QString sql = QStringLiteral("select * from %1").arg(quoteIdentifier(table));
    if (id != -1)
        sql += QStringLiteral(" where h_id_h_LONGLONG = ?1");
    CDBStatement* st = connection->createStatement(sql);
    if (!st || (id != -1 && !st->bindInt64(1, id)) || !st->execute()) {
        if (st)
            connection->deleteStatement(&st);
        KAV_LOG_ERROR(QStringLiteral("ERROR :: Table %1 does not exist.").arg(table));
        return false;
    }
    bool hasRow = st->numColumns() > 0;
    while (hasRow) {
        for (int c = 0; c < st->numColumns(); ++c) {
            QString member, kind;
            if (!splitColumn(st->columnName(c), member, kind) || !record->hasMember(member))
                continue;
            bool ok = false;
            if (kind == QLatin1String("LONGLONG")) {
                const long long v = st->getInt64(c, ok);
                record->addModifyMember(member, v);
            } else if (kind == QLatin1String("DOUBLE")) {
                record->addModifyMember(member, st->getDouble(c, ok));
            } else if (kind == QLatin1String("BOOL")) {
                record->addModifyMember(member, st->getText(c, ok) == QLatin1String("TRUE"));
            } else if (kind == QLatin1String("STRING")) {
                record->addModifyMember(member, st->getText(c, ok));
            } else if (kind == QLatin1String("STRINGLIST")) {
                record->addModifyMember(member, splitList(st->getText(c, ok)));
            } else if (kind == QLatin1String("INTLIST")) {
                IntList list;
                for (const QString& p : splitList(st->getText(c, ok)))
                    list.append(p.toLongLong());
                record->addModifyMember(member, list);
            } else if (kind == QLatin1String("DOUBLELIST")) {
                DoubleList list;
                for (const QString& p : splitList(st->getText(c, ok)))
                    list.append(p.toDouble());
                record->addModifyMember(member, list);
            } else if (kind == QLatin1String("BOOLLIST")) {
                BoolList list;
                for (const QString& p : splitList(st->getText(c, ok)))
                    list.append(p.toLongLong() != 0);
                record->addModifyMember(member, list);
            } else if (kind == QLatin1String("HINTENTLIST")) {
                record->addModifyMember(member, HIntentList(), false);
            }
            // "HINTENT": children come from the link table.
        }
        hasRow = st->nextRow();
    }
    connection->deleteStatement(&st);
    return true;
}

bool CMigrationSequence::populatePolyMorphicInfo(QString table, HSharedPtr parent, QSharedPointer<CDBConnection> connection)
{
    bool ok = false;
    const int parentId = parent->getintMember(QStringLiteral("h_id"), ok);
    CDBStatement* st = connection->createStatement(
        QStringLiteral("select * from %1 where parent_id = ?1").arg(quoteIdentifier(table + QStringLiteral("_polymorphic"))));
    if (!st || !st->bindInt64(1, parentId) || !st->execute()) {
        if (st)
            connection->deleteStatement(&st);
        KAV_LOG_ERROR(QStringLiteral("ERROR :: Table %1 does not exist.").arg(table));
        return false;
    }
    struct Link
    {
        int childId;
        QString childType;
        QString childName;
    };
    QList<Link> links;
    bool hasRow = st->numColumns() > 0;
    while (hasRow) {
        Link link {0, QString(), QString()};
        for (int c = 0; c < st->numColumns(); ++c) {
            const QString name = st->columnName(c);
            bool k = false;
            if (name == QLatin1String("child_id"))
                link.childId = st->getInt(c, k);
            else if (name == QLatin1String("child_type"))
                link.childType = st->getText(c, k);
            else if (name == QLatin1String("child_name"))
                link.childName = st->getText(c, k);
        }
        links.append(link);
        hasRow = st->nextRow();
    }
    connection->deleteStatement(&st);

    // One level only; a child whose class has no structure is dropped.
    for (const Link& link : links) {
        HSharedPtr structure = getStructure(link.childType);
        if (!structure)
            continue;
        HSharedPtr child(structure->clone());
        populateData(link.childType, child, connection, link.childId);
        const int kind = parent->type(link.childName);
        if (kind == m_hsharedptrType)
            parent->addModifyMember(link.childName, child, true);
        else if (kind == m_hintentlistType)
            parent->append(link.childName, child, true);
    }
    return true;
}

bool CMigrationSequence::transferData()
{
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    if (!connection || !connection->isIntialized()) {
        KAV_LOG_ERROR(QStringLiteral("ERROR :: The current database cannot be opened."));
        return false;
    }
    // All records in one transaction: a failed run leaves nothing behind, so
    // the next run writes every record exactly once.
    if (!sqlTransaction(connection, true))
        return false;
    for (const HSharedPtr& record : m_records) {
        HSharedPtr copy = copyToNewStructure(record, connection);
        int id = 0;
        if (copy) {
            copy->resetActiveRecord();
            id = save(copy, connection, -1, QString());
        }
        if (id == 0) {
            KAV_LOG_ERROR(QStringLiteral("ERROR :: to save data for %1").arg(record->getName()));
            rollBack(connection);
            return false;
        }
        KAV_LOG_INFO(QStringLiteral("Successfully transfered and saved data for %1").arg(record->getName()));
    }
    if (!sqlTransaction(connection, false)) {
        rollBack(connection);
        return false;
    }
    return true;
}

HSharedPtr CMigrationSequence::targetStructure(const QString& className, QSharedPointer<CDBConnection>& connection)
{
    if (m_targetStructures.contains(className))
        return m_targetStructures.value(className);
    HSharedPtr structure = createTableStructure(className, connection);
    if (structure)
        structure->setName(className);
    m_targetStructures.insert(className, structure);
    return structure;
}

HSharedPtr CMigrationSequence::copyToNewStructure(HSharedPtr old, QSharedPointer<CDBConnection> connection)
{
    if (!old)
        return HSharedPtr();
    // The copy takes the columns of the table it is written into, so that
    // every statement names only columns that exist there.
    HSharedPtr structure = targetStructure(old->getName(), connection);
    if (!structure)
        return HSharedPtr();
    HSharedPtr copy(structure->clone());
    copy->enableActiveRecord();
    for (const QString& name : copy->getMemberList()) {
        const int kind = copy->type(name);
        if (!old->hasMember(name) || old->type(name) != kind)
            continue;
        bool ok = false;
        if (kind == QMetaType::LongLong) {
            copy->addModifyMember(name, static_cast<long long>(old->getqlonglongMember(name, ok)));
        } else if (kind == QMetaType::Bool) {
            copy->addModifyMember(name, old->getboolMember(name, ok));
        } else if (kind == QMetaType::Double) {
            copy->addModifyMember(name, old->getdoubleMember(name, ok));
        } else if (kind == QMetaType::QString) {
            copy->addModifyMember(name, old->getStringMember(name, ok));
        } else if (kind == QMetaType::QStringList) {
            copy->addModifyMember(name, old->getStringListMember(name, ok));
        } else if (kind == m_intlistType) {
            copy->addModifyMember(name, old->getIntListMember(name, ok));
        } else if (kind == m_doublelistType) {
            copy->addModifyMember(name, old->getDoubleListMember(name, ok));
        } else if (kind == m_boollistType) {
            copy->addModifyMember(name, old->getBoolListMember(name, ok));
        } else if (kind == m_hsharedptrType) {
            HSharedPtr child = copyToNewStructure(old->getHIntentMember(name, ok), connection);
            if (!child)
                return HSharedPtr();
            copy->addModifyMember(name, child, true);
        } else if (kind == m_hintentlistType) {
            HIntentList list;
            for (const HSharedPtr& element : old->getHIntentListMember(name, ok)) {
                HSharedPtr c = copyToNewStructure(element, connection);
                if (!c)
                    return HSharedPtr();
                list.append(c);
            }
            copy->addModifyMember(name, list, true);
        }
    }
    return copy;
}

int CMigrationSequence::save(HSharedPtr record, QSharedPointer<CDBConnection>& connection, int parentId,
                             QString parentClass)
{
    if (!record || !connection)
        return 0;
    // A top-level record opens its own transaction unless the caller's is open.
    const bool ownTransaction = parentClass.isEmpty() && !connection->inTransaction();
    if (ownTransaction && !sqlTransaction(connection, true))
        return 0;
    auto failed = [&](CDBStatement* st) {
        if (st) {
            st->printStatusMsg(record->getName());
            connection->deleteStatement(&st);
        }
        if (ownTransaction)
            rollBack(connection);
        return 0;
    };

    record->addModifyMember(QStringLiteral("attachable_id"), static_cast<long long>(parentId));
    record->addModifyMember(QStringLiteral("attachable_type"), parentClass);
    const QString now = nowText();
    record->addModifyMember(QStringLiteral("created_at"), now);
    record->addModifyMember(QStringLiteral("update_at"), now);

    // Values go in as numbered parameters, one per underscore-free name.
    const QStringList members = record->getMemberList();
    QHash<QString, int> parameterOf;
    QStringList columns, values;
    for (const QString& name : members) {
        if (name == QLatin1String("h_id"))
            continue;
        const QString column = makeColumnName(record, name);
        if (column.isEmpty())
            return failed(nullptr);
        const QString key = parameterKey(name);
        if (!parameterOf.contains(key))
            parameterOf.insert(key, parameterOf.size() + 1);
        columns << quoteIdentifier(column);
        values << QStringLiteral("?%1").arg(parameterOf.value(key));
    }
    CDBStatement* st = connection->createStatement(QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                                                       .arg(quoteIdentifier(record->getName()),
                                                            columns.join(QLatin1Char(',')),
                                                            values.join(QLatin1Char(','))));
    if (!st)
        return failed(nullptr);
    for (const QString& name : members) {
        if (name == QLatin1String("h_id"))
            continue;
        if (!bindValue(name, parameterOf.value(parameterKey(name)), st, record))
            return failed(st);
    }
    if (!st->execute())
        return failed(st);
    connection->deleteStatement(&st);

    st = connection->createStatement(QStringLiteral("SELECT last_insert_rowid()"));
    if (!st || !st->execute())
        return failed(st);
    int id = -1;
    if (st->numColumns() > 0) {
        bool ok = false;
        id = static_cast<int>(st->getInt64(0, ok));
    }
    connection->deleteStatement(&st);
    record->addModifyMember(QStringLiteral("h_id"), static_cast<long long>(id));

    for (const QString& name : members) {
        const int kind = record->type(name);
        bool ok = false;
        if (kind == m_hsharedptrType) {
            HSharedPtr child = record->getHIntentMember(name, ok);
            if (child && !addToPolymorphicTable(connection, child, record->getName(), id, name))
                return failed(nullptr);
        } else if (kind == m_hintentlistType) {
            for (HSharedPtr child : record->getHIntentListMember(name, ok)) {
                if (!addToPolymorphicTable(connection, child, record->getName(), id, name))
                    return failed(nullptr);
            }
        }
    }
    if (ownTransaction && !sqlTransaction(connection, false))
        return 0;
    return id;
}

bool CMigrationSequence::addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child,
                                               QString parentClass, int parentId, QString member)
{
    if (!child)
        return false;
    bool ok = false;
    if (child->getintMember(QStringLiteral("h_id"), ok) != -1 || !ok)
        return false;
    const int childId = save(child, connection, parentId, parentClass);
    if (childId <= 0)
        return false;
    CDBStatement* st = connection->createStatement(
        QStringLiteral("INSERT INTO %1 (parent_id,child_id,child_type,child_name) VALUES(?1,?2,?3,?4);")
            .arg(quoteIdentifier(parentClass + QStringLiteral("_polymorphic"))));
    if (!st)
        return false;
    const QByteArray type = child->getName().toUtf8();
    const QByteArray name = member.toUtf8();
    const bool bound = st->bindInt64(1, parentId) && st->bindInt64(2, childId)
                       && st->bindText(3, type.constData(), type.size())
                       && st->bindText(4, name.constData(), name.size());
    const bool done = bound && st->execute();
    if (!done)
        st->printStatusMsg(QString());
    connection->deleteStatement(&st);
    return done;
}

bool CMigrationSequence::bindValue(QString member, int number, CDBStatement* statement, HSharedPtr record)
{
    if (!statement || !record || number <= 0)
        return false;
    const int kind = record->type(member);
    bool ok = false;
    auto text = [&](const QString& value) {
        const QByteArray bytes = value.toUtf8();
        return statement->bindText(number, bytes.constData(), bytes.size());
    };
    if (kind == QMetaType::LongLong)
        return statement->bindInt64(number, record->getqlonglongMember(member, ok));
    if (kind == QMetaType::Double)
        return statement->bindDouble(number, record->getdoubleMember(member, ok));
    if (kind == QMetaType::Bool)
        return text(record->getboolMember(member, ok) ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    if (kind == QMetaType::QString)
        return text(record->getStringMember(member, ok));
    if (kind == QMetaType::QStringList)
        return text(record->getStringListMember(member, ok).join(kListSeparator));
    if (kind == m_intlistType) {
        QStringList parts;
        for (qlonglong v : record->getIntListMember(member, ok))
            parts << QString::number(v);
        return text(parts.join(kListSeparator));
    }
    if (kind == m_doublelistType) {
        QStringList parts;
        for (double v : record->getDoubleListMember(member, ok))
            parts << QStringLiteral("%1").arg(v);
        return text(parts.join(kListSeparator));
    }
    if (kind == m_boollistType) {
        QStringList parts;
        for (bool v : record->getBoolListMember(member, ok))
            parts << (v ? QStringLiteral("1") : QStringLiteral("0"));
        return text(parts.join(kListSeparator));
    }
    if (kind == m_hsharedptrType) {
        HSharedPtr child = record->getHIntentMember(member, ok);
        return text(child ? child->getName() : QString());
    }
    if (kind == m_hintentlistType) {
        const HIntentList list = record->getHIntentListMember(member, ok);
        return text(list.isEmpty() || !list.first() ? QString() : list.first()->getName());
    }
    return false;
}

QString CMigrationSequence::kindWord(int type) const
{
    switch (type) {
    case QMetaType::LongLong:
        return QStringLiteral("LONGLONG");
    case QMetaType::Bool:
        return QStringLiteral("BOOL");
    case QMetaType::Double:
        return QStringLiteral("DOUBLE");
    case QMetaType::QString:
        return QStringLiteral("STRING");
    case QMetaType::QStringList:
        return QStringLiteral("STRINGLIST");
    default:
        break;
    }
    if (type == m_hsharedptrType)
        return QStringLiteral("HINTENT");
    if (type == m_intlistType)
        return QStringLiteral("INTLIST");
    if (type == m_doublelistType)
        return QStringLiteral("DOUBLELIST");
    if (type == m_boollistType)
        return QStringLiteral("BOOLLIST");
    if (type == m_hintentlistType)
        return QStringLiteral("HINTENTLIST");
    return QString();
}

QString CMigrationSequence::makeColumnName(HSharedPtr record, QString member)
{
    if (!record || !record->hasMember(member))
        return QString();
    const QString word = kindWord(record->type(member));
    if (word.isEmpty())
        return QString();
    return member + kKindSeparator + word;
}

bool CMigrationSequence::sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin)
{
    // Its transactions read the target's structure and then write: the write
    // lock is taken at the start, so no other writer waits on our shared lock
    // while we wait on its write lock.
    return executeStatement(connection, begin ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("COMMIT"), false);
}

bool CMigrationSequence::rollBack(QSharedPointer<CDBConnection>& connection)
{
    return executeStatement(connection, QStringLiteral("ROLLBACK"), false);
}

bool CMigrationSequence::executeStatement(QSharedPointer<CDBConnection>& connection, QString sql, bool rollBackOnFailure)
{
    if (!connection || sql.isEmpty())
        return false;
    CDBStatement* st = connection->createStatement(sql);
    if (!st)
        return false;
    const bool done = st->execute();
    if (!done)
        st->printStatusMsg(QString());
    connection->deleteStatement(&st);
    if (!done && rollBackOnFailure)
        rollBack(connection);
    return done;
}
