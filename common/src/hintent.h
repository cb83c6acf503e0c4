#pragma once
// CHIntent: the universal data object. A class name plus a table of named
// members, each of one fixed kind (64-bit integer, bool, double, string,
// string list, integer list, double list, bool list, child object, list of
// child objects), with JSON and XML text forms. The implementation is split by
// area: hintent.cpp (members, children, registry, copying), hintent_json.cpp,
// hintent_xml.cpp (plain XML), hintent_typedxml.cpp (typed XML); the database
// side lives in hintent_db*.cpp.
//
// Nothing here throws, logs or takes locks: failures are reported by a false
// result, a null pointer or an ok flag with a fixed failure value. An object
// is used by one thread at a time.
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>

class CHIntent;
class CDBConnection;
class CDBStatement;
class QFile;
class QXmlStreamReader;
class QXmlStreamWriter;
namespace Json {
class Value;
}

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qlonglong> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

Q_DECLARE_METATYPE(HSharedPtr)

class CHIntent
{
public:
    // Failure values of the getters.
    static constexpr qlonglong IntFailure = -3276890;
    static constexpr double DoubleFailure = -65335.0;
    static constexpr qlonglong IntElementFailure = -32768;
    // Nesting bound of the text readers: deeper input is refused (null), so
    // hostile text cannot exhaust the stack.
    static constexpr int MaxReadDepth = 1000;

    // --- construction, name, parent ---
    CHIntent();
    explicit CHIntent(const QString& name);
    CHIntent(const CHIntent& other); // deep copy
    virtual CHIntent& operator=(const CHIntent& other); // deep copy
    virtual ~CHIntent();
    // A new heap copy of the same class / a new default object of the same
    // class; the caller owns either.
    virtual CHIntent* clone();
    virtual CHIntent* instance();

    // --- persistence (virtual save/update/remove), see hintent_db*.cpp ---
    // The object's row id on success, 0 on failure (hintent_dbsave.cpp).
    virtual int save(int parentId, QString parentClass);
    virtual int update(bool write);
    // Removes this object's rows, its children and the link rows (hintent_remove.cpp).
    virtual bool remove();

    // Lock hooks: do nothing / succeed at once.
    virtual void readLock() {}
    virtual void writeLock() {}
    virtual void unlock() {}
    virtual bool tryWritelock() { return true; }
    virtual bool tryReadlock() { return true; }

    void setName(const QString& name) { m_name = name; }
    QString getName() const { return m_name; }
    void setParent(CHIntent* parent) { mp_parent = parent; }
    CHIntent* getParent() const { return mp_parent; }

    // --- scalar and scalar-list getters ---
    // Each writes ok: true with the member's value, false with the failure value.
    qlonglong getqlonglongMember(const QString& name, bool& ok) const;
    int getintMember(const QString& name, bool& ok) const;
    bool getboolMember(const QString& name, bool& ok) const;
    double getdoubleMember(const QString& name, bool& ok) const;
    QString getStringMember(const QString& name, bool& ok) const;
    QStringList getStringListMember(const QString& name, bool& ok) const;
    IntList getIntListMember(const QString& name, bool& ok) const;
    DoubleList getDoubleListMember(const QString& name, bool& ok) const;
    BoolList getBoolListMember(const QString& name, bool& ok) const;

    qlonglong gll(const QString& name, bool& ok) const { return getqlonglongMember(name, ok); }
    int gi(const QString& name, bool& ok) const { return getintMember(name, ok); }
    bool gb(const QString& name, bool& ok) const { return getboolMember(name, ok); }
    double gd(const QString& name, bool& ok) const { return getdoubleMember(name, ok); }
    QString gs(const QString& name, bool& ok) const { return getStringMember(name, ok); }
    QStringList gsl(const QString& name, bool& ok) const { return getStringListMember(name, ok); }
    IntList gil(const QString& name, bool& ok) const { return getIntListMember(name, ok); }
    DoubleList gdl(const QString& name, bool& ok) const { return getDoubleListMember(name, ok); }
    BoolList gbl(const QString& name, bool& ok) const { return getBoolListMember(name, ok); }

    // --- setters (create or replace a member; false when refused) ---
    bool addModifyMember(const QString& name, bool value);
    bool addModifyMember(const QString& name, const QString& value);
    bool addModifyMember(const QString& name, const char* utf8);
    bool addModifyMember(const QString& name, const std::string& utf8);
    bool addModifyMember(const QString& name, const QStringList& value);
    bool addModifyMember(const QString& name, long long value);
    bool addModifyMember(const QString& name, int value);
    bool addModifyMember(const QString& name, double value);
    bool addModifyMember(const QString& name, const QList<long long>& value);
    bool addModifyMember(const QString& name, const QList<double>& value);
    bool addModifyMember(const QString& name, const QList<bool>& value);
    // Children: the object stores its own copy (made with clone()), parented to
    // itself. With refresh set, an active-record copy gets fresh default members.
    bool addModifyMember(const QString& name, HSharedPtr object, bool refresh = true);
    bool addModifyMember(const QString& name, const CHIntent* object, bool refresh = true);
    bool addModifyMember(const QString& name, const HIntentList& list, bool refresh = true);

    template <typename T>
    bool amm(const QString& name, const T& value) { return addModifyMember(name, value); }
    bool amm(const QString& name, const char* utf8) { return addModifyMember(name, utf8); }
    bool amm(const QString& name, HSharedPtr object, bool refresh) { return addModifyMember(name, object, refresh); }
    bool amm(const QString& name, const CHIntent* object, bool refresh) { return addModifyMember(name, object, refresh); }
    bool amm(const QString& name, const HIntentList& list, bool refresh) { return addModifyMember(name, list, refresh); }

    // --- children and list elements ---
    // The stored child itself (shared, not copied); null with ok false.
    HSharedPtr getHIntentMember(const QString& name, bool& ok) const;
    // A copy of the stored list; its elements are the stored children.
    HIntentList getHIntentListMember(const QString& name, bool& ok) const;
    HSharedPtr gh(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    HIntentList ghl(const QString& name, bool& ok) const { return getHIntentListMember(name, ok); }
    HSharedPtr ghsw(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }
    HSharedPtr ghsr(const QString& name, bool& ok) const { return getHIntentMember(name, ok); }

    QString gslAt(const QString& name, long long index, bool& ok) const;
    qlonglong gilAt(const QString& name, long long index, bool& ok) const;
    double gdlAt(const QString& name, long long index, bool& ok) const;
    bool gblAt(const QString& name, long long index, bool& ok) const;
    HSharedPtr ghlAt(const QString& name, long long index, bool& ok) const;
    HSharedPtr ghlAtsw(const QString& name, long long index, bool& ok) const { return ghlAt(name, index, ok); }
    HSharedPtr ghlAtsr(const QString& name, long long index, bool& ok) const { return ghlAt(name, index, ok); }

    // Append to an existing list member of the matching kind; never creates one.
    bool append(const QString& name, const QString& value);
    bool append(const QString& name, const char* utf8);
    bool append(const QString& name, long long value);
    bool append(const QString& name, int value);
    bool append(const QString& name, double value);
    bool append(const QString& name, bool value);
    bool append(const QString& name, const CHIntent* object, bool refresh = true);
    bool append(const QString& name, HSharedPtr object, bool refresh = true);

    // Element count of a list member of any kind; -1 when absent or no list.
    qlonglong lcount(const QString& name) const;
    bool lremove(const QString& name, long long index);
    // A scalar or child-object member becomes a one-element list of its kind.
    bool changeBasicToList(const QString& name);
    // The child reached by following child-object members; null when a step fails.
    HSharedPtr getTreePathHIntent(const QStringList& path) const;

    // --- the member table as a whole ---
    // The member's variant type: 1 bool, 4 64-bit integer, 6 double, 10 string,
    // 11 string list, or one of the five registered ids; 0 when absent.
    int type(const QString& name) const;
    bool hasMember(const QString& name) const;
    bool removeMember(const QString& name);
    QStringList getMemberList() const;
    // Empties name, parent and members; keeps the active-record flag and keys.
    // Under the utility's profile the objects of child lists are emptied too.
    void clearHIntent();
    bool changeMemberToType(const QString& name, int typeId);

    // --- default members, active record, primary keys ---
    // "h_id", "attachable_id", "attachable_type", "created_at", "update_at";
    // the utility's profile adds "skunumber" (an empty string).
    void addDefaultMembers();
    void removeDefaultMembers();
    void enableActiveRecord();
    void resetActiveRecord();
    bool isActiveRecord() const { return m_activeRecord; }
    bool addPrimaryKey(const QString& name);
    QStringList getPrimaryKey() const { return m_primaryKeys; }
    static bool isDefaultMember(const QString& name);

    // --- class registry, factory, copying ---
    static void registerClass(const QString& className, HSharedPtr prototype);
    static bool isClassRegistered(const QString& className);
    static HSharedPtr getRegisteredClass(const QString& className);
    static void dumpRegisteredClasses();
    // A new object (caller owns): an instance of the registered class, else a
    // plain object of that class name when plainIfUnknown, else null.
    static CHIntent* factory(const QString& className, bool plainIfUnknown);
    void copyHIntent(const CHIntent& other);
    // Copies the members but the default ones, "__attr" ones and the excluded.
    bool membersCopy(HSharedPtr target, const QStringList& excluded);
    static bool membersCopy(HSharedPtr source, HSharedPtr target, const QStringList& excluded);

    // --- JSON form (hintent_json.cpp) ---
    QString toJsonFromHIntent() const;
    QString generateJson() const;
    static QString removeJSONSpecialCharacters(const QString& text);
    static HSharedPtr toHIntentFromJson(const QString& text);
    static HSharedPtr toHIntentFromJsonObject(const Json::Value& value, const QString& className);

    // --- plain and typed XML forms (hintent_xml.cpp, hintent_typedxml.cpp) ---
    // plain true: one element per member; false: the typed form.
    QString toXml(bool plain) const;
    void generateNormalXML(QXmlStreamWriter& writer, const QString& elementName) const;
    void writeAttributes(QXmlStreamWriter& writer) const;
    static HSharedPtr toHIntentFromNormalXML(const QString& text);
    // qualify: the utility's plain reader names a child element with a
    // namespace prefix "prefix:local" (otherwise by its local name); the
    // agent's reader keeps the names as written and ignores the flag.
    static HSharedPtr toHIntentFromNormalXMLFile(const QString& path, bool qualify = false);
    static HSharedPtr readXML(QXmlStreamReader& reader, bool plain, bool qualify = false);
    static HSharedPtr readNextNode(QXmlStreamReader& reader, const QString& name, HSharedPtr enclosing, bool& error,
                                   const QString& prefix = QString(), bool qualify = false);
    static HSharedPtr iToHIntentFromNormalXML(const QString& text);
    static HSharedPtr iReadNextNode(QXmlStreamReader& reader, const QString& name, HSharedPtr enclosing, bool& error);

    void generateHIntentXML(QXmlStreamWriter& writer) const;
    static HSharedPtr toHIntent(const QString& text);
    // The typed form from a file the caller has opened; an empty file gives null.
    static HSharedPtr toHIntent(const QFile& file);
    static HSharedPtr readHIntentNextNode(QXmlStreamReader& reader, const QString& name, bool& error);
    static void populateMembers(QXmlStreamReader& reader, const QString& kindWord, const QString& elementName,
                                const QString& memberName, HSharedPtr target, bool& error);

    // --- database (hintent_db*.cpp) ---
    // Schema, set-up, the save check and statement helpers (hintent_db.cpp).
    // Table and column names are quoted identifiers made only from plain
    // class and member names (isPlainClassName, isPlainMemberName); values
    // reach SQL only as bound parameters.
    // True when every registered persisted class has its tables. *busy is
    // set when a class's set-up gave up because another process kept the
    // database busy past the busy limit; the classes after it are not tried.
    static bool initializeDataBase(bool* busy = nullptr);
    // Reads the class's table description without a lock that another
    // process's write transaction holds; takes the write lock only to make
    // or extend the tables, and reads the description again under it.
    // *busy as for initializeDataBase.
    bool createTable(bool* busy = nullptr);
    int migrationCheck(QSharedPointer<CDBConnection>& connection);
    // Results of migrationCheck with changes off, besides 0 and 2: the
    // table lacks a column or its key index, or its description could not
    // be read because the database stayed busy. Nothing is written.
    enum { TableMustChange = 3, TableDescriptionBusy = 4 };
    int migrationCheck(QSharedPointer<CDBConnection>& connection, bool change);
    QString makeColumnName(QString name, const QVariant* value);
    QString makeColumnType(QString name, const QVariant* value);
    static int stringToType(QString kindWord);
    static QString kindWord(int typeId);
    bool checkActiveRecordCompliant();
    bool sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin);
    bool rollBack(QSharedPointer<CDBConnection>& connection);
    bool executeStatement(QSharedPointer<CDBConnection>& connection, QString sql, bool rollbackOnFailure);
    // The same with values bound to ?1, ?2, ... in order (integers, doubles, text).
    bool executeStatement(QSharedPointer<CDBConnection>& connection, QString sql, const QVariantList& values,
                          bool rollbackOnFailure);
    static bool bindVariants(CDBStatement* statement, const QVariantList& values);
    static QStringList getTableList();
    // Drops the named tables. Under the utility's profile a name is looked up
    // in the table list regardless of letter case and its link table goes
    // with it in one transaction (dropTablesWithLinks).
    static bool dropTables(QStringList tables);

    // The table-drop utility's operations (hintent_tables.cpp). Names are
    // quoted identifiers; every message goes to standard output.
    static bool dropTablesWithLinks(QStringList tables);
    static bool dropTable(QString table);
    // Entries "table" (the table is dropped, its link table stays) or
    // "table:column,column,..." (those columns of every row become ''); stops
    // at the first failing entry.
    static bool resetTables(QStringList entries);
    static bool resetColumns(QString table, QStringList columns);
    // Rewrites Class.member references of the objects' classes into column
    // names ("|$|" in a reference asks for the bare column) and runs the text.
    static bool executeSqlQuery(QString sql, HIntentList objects);
    static bool isPlainClassName(const QString& name);  // [A-Za-z_][A-Za-z0-9_]*
    static bool isPlainMemberName(const QString& name); // [A-Za-z0-9_.@-]+
    static QString quoteIdentifier(const QString& name);

    // Saving, writing back and reloading (hintent_dbsave.cpp).
    int save_internal(QSharedPointer<CDBConnection>& connection, int parentId, QString parentClass);
    int update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool topLevel);
    bool addToPolymorphicTable(QSharedPointer<CDBConnection>& connection, HSharedPtr& child, QString parentClass,
                               int parentId, QString memberName);
    bool bindValue(QString name, int position, CDBStatement* statement, const QVariant* value);

    // Link rows (hintent_dblinks.cpp). The map: child id -> child class,
    // "_h_", member name; the ordered form keeps the order the links were made.
    // The parent's row id is taken whole (64 bits).
    QMultiHash<int, QString> getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection, QString memberName,
                                                      QString parentClass, qlonglong parentId);
    QList<QPair<int, QString>> getChildsFromPolymorphicOrdered(QSharedPointer<CDBConnection>& connection,
                                                               QString memberName, QString parentClass,
                                                               qlonglong parentId);
    bool deleteChild(QSharedPointer<CDBConnection>& connection, int childId, QString childClass, QString childName,
                     int parentId, QString parentClass);

    // --- queries, removal and joins (hintent_query.cpp, hintent_remove.cpp, hintent_join.cpp) ---
    // A built query: the SQL text and the values bound, as text and in order,
    // to its parameters ?1, ?2, ... An empty text means no query could be built.
    struct BuiltQuery {
        QString sql;
        QStringList values;
        bool isEmpty() const { return sql.isEmpty(); }
    };
    // Every query sets ok false on entry and true only when its statement ran:
    // a null or empty result with ok true means that nothing matched.
    static HSharedPtr findOne(QString className, bool& ok, QString member, QString value);
    static HSharedPtr findOne(QString className, bool& ok, QString condition);
    static HSharedPtr findOne(QString className, bool& ok, QStringList members, QStringList values);
    static HIntentList find(QString className, bool& ok, QString member, QString value, int offset, int count,
                            QString sortMember, bool ascending);
    static HIntentList find(QString className, bool& ok, QStringList members, QStringList values, int offset,
                            int count, QString sortMember, bool ascending);
    static HIntentList find(QString className, bool& ok, QString condition, int offset, int count,
                            QString sortMember, bool ascending);
    static HIntentList all(QString className, bool& ok, int offset, int count, QString sortMember, bool ascending);
    // The objects whose member equals one of the values, in the sort member's order.
    static HIntentList findValuesInList(QString className, bool& ok, QString member, QStringList values, int offset,
                                        int count, QString sortMember, bool ascending);
    static bool isPresent(QString className, bool& ok, QString member, QString value);
    static bool isPresent(QString className, bool& ok, QStringList members, QStringList values);
    // Rows of the class's table; -1 on any failure.
    static int recordCount(QString className);

    QString sortOrderString(QString sortMember, bool ascending);
    // listForm: value is a list of SQL string literals ('a','b''c'); the
    // member must equal one of them. The values are bound, never spliced in.
    BuiltQuery makeSearchQuery(QString member, QString value, int offset, int count, QString sortMember,
                               bool ascending, bool withAttachment, bool listForm = false);
    // 'value' literals joined with ",", each quote doubled, and back; false
    // for text that is not such a list.
    static QString stringLiterals(const QStringList& values);
    static bool splitStringLiterals(const QString& text, QStringList& values);
    BuiltQuery makeSearchQuery(QStringList members, QStringList values, int offset, int count, QString sortMember,
                               bool ascending, bool withAttachment);
    BuiltQuery makeConditionSearchQuery(QString condition, int offset, int count, QString sortMember,
                                        bool ascending);
    static bool isPresent_internal(const BuiltQuery& query, bool& ok);
    static HSharedPtr find_internal(HSharedPtr object, const BuiltQuery& query, bool& ok);
    static HIntentList find_internal(const BuiltQuery& query, QString className, bool& ok);
    // Binds the query's values as text to ?1, ?2, ...
    static bool bindQueryValues(CDBStatement* statement, const QStringList& values);

    // Removal: each runs in one transaction on one pooled connection.
    bool remove_internal(QSharedPointer<CDBConnection>& connection, bool topLevel);
    static bool remove(QString className, QString member, QString value);
    static bool remove(QString className, QStringList members, QStringList values);
    // Every object (at most 9999) whose member equals one of the values; false
    // when none matches.
    static bool removeValuesInList(QString className, QString member, QStringList values);
    // Every record of the class, with the link rows that attach them to parents.
    static bool removeAll(QString className);
    static bool executeRemoveQuery(QSharedPointer<CHIntent> prototype, const BuiltQuery& query);
    bool remove_internal(QSharedPointer<CDBConnection>& connection, const BuiltQuery& query);

    // Joins over several persisted classes; variables are Class.member or
    // Class.member(alias), "Class.*" for every member.
    static HIntentList join(QStringList variables, bool& ok, QString condition, QString groupBy, bool distinct,
                            int offset, int count);
    // The same ordered (ascending) by the column of the sort variable when one is given.
    static HIntentList join(QStringList variables, bool& ok, QString condition, QString groupBy, QString sortBy,
                            bool distinct, int offset, int count);
    static bool addAllElements(QString className, QStringList& variables);
    static QString createTabledotVariable(QString variable);
    // An alias usable as a result member and column-name part.
    static bool isPlainAlias(const QString& alias);

protected:
    // Name "", no parent, the member table emptied (the children released
    // after the table is empty).
    void releaseMembers();
    bool namesArePlain();
    int reload(QSharedPointer<CDBConnection>& connection);
    void setFromColumn(const QString& member, const QString& word, CDBStatement* statement, int column);
    bool syncChildren(QSharedPointer<CDBConnection>& connection, int id, const QString& member,
                      const HIntentList& held);

public:

    // Type identifiers of the five registered kinds.
    static int m_hsharedptr_id;
    static int m_hintentlist_id;
    static int m_intlist_id;
    static int m_doublelist_id;
    static int m_boollist_id;

protected:
    // Internal kinds of a stored value.
    enum Kind { K_None, K_Bool, K_LongLong, K_Double, K_String, K_StringList, K_IntList, K_DoubleList,
                K_BoolList, K_HIntent, K_HIntentList, K_Other };
    static Kind kindOf(const QVariant& v);
    static bool isScalarKind(Kind k) { return k >= K_Bool && k <= K_String; }
    Kind memberKind(const QString& name) const;
    const QVariant* findMember(const QString& name) const;
    static void registerKinds();

    // Stores a freshly built child (no one else holds it) without copying it;
    // observably the same as the child setter with refresh false.
    bool adoptChild(const QString& name, HSharedPtr fresh);
    bool adoptChildList(const QString& name, HIntentList fresh);
    bool adoptAppend(const QString& name, HSharedPtr fresh);
    HSharedPtr copyChild(const CHIntent* object, bool refresh);

private:
    template <typename L>
    bool setList(const QString& name, const L& value, Kind kind);
    template <typename L>
    bool appendTo(const QString& name, const typename L::value_type& value, Kind kind);
    template <typename L>
    typename L::value_type elementAt(const QString& name, long long index, Kind kind,
                                     const typename L::value_type& failure, bool& ok) const;

    // JSON and XML helpers with a depth bound.
    void writeJson(QString& out) const;
    // source: the parsed text, when known, so that number tokens can be checked.
    static HSharedPtr fromJsonValue(const Json::Value& value, const QString& className, int depth, bool& bad,
                                    const QByteArray* source);
    static HSharedPtr readPlainNode(QXmlStreamReader& reader, QString name, const HSharedPtr& enclosing,
                                    bool& error, bool typed, int depth, const QString& prefix, bool qualify);
    static HSharedPtr readTypedNode(QXmlStreamReader& reader, QString name, bool& error, int depth);
    static void readTypedList(QXmlStreamReader& reader, const QString& kindWord, const QString& memberName,
                              const HSharedPtr& target, bool& error, int depth);

    QHash<QString, QVariant> m_members;
    CHIntent* mp_parent = nullptr;
    QString m_name;
    bool m_activeRecord = false;
    QStringList m_primaryKeys;

    static QHash<QString, HSharedPtr>* mp_registeredClasses;
};

// The base of every record class: a record class overrides clone() and
// instance() and sets its name and members (and, when persisted,
// enableActiveRecord()) in its constructor.
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    explicit CHIntentInheritor(const QString& name) : CHIntent(name) {}
    CHIntentInheritor(const CHIntentInheritor& other) = default;
    CHIntentInheritor& operator=(const CHIntentInheritor& other) = default;
    CHIntent* clone() override = 0;
    CHIntent* instance() override = 0;
};

// Registers a prototype of T under a class name when constructed (a static
// object of it registers the class before main).
template <class T>
class CRegisterHelper
{
public:
    explicit CRegisterHelper(const QString& className)
    {
        CHIntent::registerClass(className, HSharedPtr(new T()));
    }
};
