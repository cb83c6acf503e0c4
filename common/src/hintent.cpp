// CHIntent: members and kinds, children and lists, class registry, factory
// and copying.
#include "hintent.h"
#include "storeprofile.h"

#include <QDebug>
#include <QTextCodec>

#include <limits>

namespace {

const char* const kDefaultMembers[] = {"h_id", "attachable_id", "attachable_type", "created_at", "update_at"};

// Type ids are looked up through qMetaTypeId, which is valid at any time, so
// kind checks work even in prototypes built during static initialisation.
int hsharedptrId() { return qMetaTypeId<HSharedPtr>(); }
int hintentlistId() { return qMetaTypeId<HIntentList>(); }
int intlistId() { return qMetaTypeId<IntList>(); }
int doublelistId() { return qMetaTypeId<DoubleList>(); }
int boollistId() { return qMetaTypeId<BoolList>(); }

int registerName(int (*reg)(), const char* name)
{
    const int id = reg();
    // Make the alias known by name as well ("IntList" and so on).
    if (QMetaType::type(name) != id) {
        if (id == qMetaTypeId<IntList>())
            qRegisterMetaType<IntList>(name);
        else if (id == qMetaTypeId<DoubleList>())
            qRegisterMetaType<DoubleList>(name);
        else if (id == qMetaTypeId<BoolList>())
            qRegisterMetaType<BoolList>(name);
        else if (id == qMetaTypeId<HIntentList>())
            qRegisterMetaType<HIntentList>(name);
        else if (id == qMetaTypeId<HSharedPtr>())
            qRegisterMetaType<HSharedPtr>(name);
    }
    return id;
}

} // namespace

int CHIntent::m_hsharedptr_id = registerName(hsharedptrId, "HSharedPtr");
int CHIntent::m_hintentlist_id = registerName(hintentlistId, "HIntentList");
int CHIntent::m_intlist_id = registerName(intlistId, "IntList");
int CHIntent::m_doublelist_id = registerName(doublelistId, "DoubleList");
int CHIntent::m_boollist_id = registerName(boollistId, "BoolList");
QHash<QString, HSharedPtr>* CHIntent::mp_registeredClasses = nullptr;

void CHIntent::registerKinds()
{
    m_hsharedptr_id = registerName(hsharedptrId, "HSharedPtr");
    m_hintentlist_id = registerName(hintentlistId, "HIntentList");
    m_intlist_id = registerName(intlistId, "IntList");
    m_doublelist_id = registerName(doublelistId, "DoubleList");
    m_boollist_id = registerName(boollistId, "BoolList");
}

// ---------------------------------------------------------------- kinds

CHIntent::Kind CHIntent::kindOf(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::UnknownType:
        return K_None;
    case QMetaType::Bool:
        return K_Bool;
    case QMetaType::LongLong:
        return K_LongLong;
    case QMetaType::Double:
        return K_Double;
    case QMetaType::QString:
        return K_String;
    case QMetaType::QStringList:
        return K_StringList;
    default:
        break;
    }
    const int t = v.userType();
    if (t == intlistId())
        return K_IntList;
    if (t == doublelistId())
        return K_DoubleList;
    if (t == boollistId())
        return K_BoolList;
    if (t == hsharedptrId())
        return K_HIntent;
    if (t == hintentlistId())
        return K_HIntentList;
    return K_Other;
}

const QVariant* CHIntent::findMember(const QString& name) const
{
    if (name.isEmpty() || m_members.isEmpty())
        return nullptr;
    auto it = m_members.constFind(name);
    return it == m_members.constEnd() ? nullptr : &it.value();
}

CHIntent::Kind CHIntent::memberKind(const QString& name) const
{
    const QVariant* v = findMember(name);
    return v ? kindOf(*v) : K_None;
}

// ---------------------------------------------------------------- construction

CHIntent::CHIntent() : m_name(QStringLiteral("CHIntent")) {}

CHIntent::CHIntent(const QString& name) : m_name(name) {}

CHIntent::CHIntent(const CHIntent& other) : m_name()
{
    copyHIntent(other);
}

CHIntent& CHIntent::operator=(const CHIntent& other)
{
    if (&other == this)
        return *this;
    releaseMembers();
    copyHIntent(other);
    return *this;
}

CHIntent::~CHIntent()
{
    releaseMembers();
}

CHIntent* CHIntent::clone()
{
    return new CHIntent(*this);
}

CHIntent* CHIntent::instance()
{
    return new CHIntent();
}

// ---------------------------------------------------------------- getters

qlonglong CHIntent::getqlonglongMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && isScalarKind(kindOf(*v)) && v->canConvert(QMetaType::LongLong);
    return ok ? v->toLongLong() : IntFailure;
}

int CHIntent::getintMember(const QString& name, bool& ok) const
{
    return static_cast<int>(getqlonglongMember(name, ok));
}

bool CHIntent::getboolMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && isScalarKind(kindOf(*v)) && v->canConvert(QMetaType::Bool);
    return ok ? v->toBool() : false;
}

double CHIntent::getdoubleMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && isScalarKind(kindOf(*v)) && v->canConvert(QMetaType::Double);
    return ok ? v->toDouble() : DoubleFailure;
}

QString CHIntent::getStringMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && (kindOf(*v) == K_String || v->canConvert(QMetaType::QString));
    return ok ? v->toString() : QString();
}

QStringList CHIntent::getStringListMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_StringList;
    return ok ? v->toStringList() : QStringList();
}

IntList CHIntent::getIntListMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_IntList;
    return ok ? v->value<IntList>() : IntList();
}

DoubleList CHIntent::getDoubleListMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_DoubleList;
    return ok ? v->value<DoubleList>() : DoubleList();
}

BoolList CHIntent::getBoolListMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_BoolList;
    return ok ? v->value<BoolList>() : BoolList();
}

// ---------------------------------------------------------------- setters

bool CHIntent::addModifyMember(const QString& name, bool value)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant(value));
        return true;
    }
    if (kindOf(*it) != K_Bool)
        return false;
    *it = QVariant(value);
    return true;
}

bool CHIntent::addModifyMember(const QString& name, const QString& value)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant(value));
        return true;
    }
    if (kindOf(*it) != K_String)
        return false;
    *it = QVariant(value);
    return true;
}

bool CHIntent::addModifyMember(const QString& name, const char* utf8)
{
    return addModifyMember(name, QString::fromUtf8(utf8));
}

bool CHIntent::addModifyMember(const QString& name, const std::string& utf8)
{
    return addModifyMember(name, QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())));
}

bool CHIntent::addModifyMember(const QString& name, const QStringList& value)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant(value));
        return true;
    }
    if (kindOf(*it) != K_StringList)
        return false;
    *it = QVariant(value);
    return true;
}

bool CHIntent::addModifyMember(const QString& name, long long value)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant(static_cast<qlonglong>(value)));
        return true;
    }
    const Kind k = kindOf(*it);
    if (k == K_Double) {
        *it = QVariant(static_cast<double>(value));
        return true;
    }
    if (k != K_LongLong)
        return false;
    *it = QVariant(static_cast<qlonglong>(value));
    return true;
}

bool CHIntent::addModifyMember(const QString& name, int value)
{
    return addModifyMember(name, static_cast<long long>(value));
}

bool CHIntent::addModifyMember(const QString& name, double value)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant(value));
        return true;
    }
    const Kind k = kindOf(*it);
    if (k == K_LongLong) {
        // The fraction is dropped; values outside the 64-bit range saturate
        // instead of being undefined.
        qlonglong n;
        if (value != value)
            n = 0;
        else if (value >= 9223372036854775807.0)
            n = std::numeric_limits<qlonglong>::max();
        else if (value <= -9223372036854775808.0)
            n = std::numeric_limits<qlonglong>::min();
        else
            n = static_cast<qlonglong>(value);
        *it = QVariant(n);
        return true;
    }
    if (k != K_Double)
        return false;
    *it = QVariant(value);
    return true;
}

template <typename L>
bool CHIntent::setList(const QString& name, const L& value, Kind kind)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant::fromValue(value));
        return true;
    }
    if (kindOf(*it) != kind)
        return false;
    *it = QVariant::fromValue(value);
    return true;
}

bool CHIntent::addModifyMember(const QString& name, const QList<long long>& value)
{
    return setList<IntList>(name, value, K_IntList);
}

bool CHIntent::addModifyMember(const QString& name, const QList<double>& value)
{
    return setList<DoubleList>(name, value, K_DoubleList);
}

bool CHIntent::addModifyMember(const QString& name, const QList<bool>& value)
{
    return setList<BoolList>(name, value, K_BoolList);
}

// ---------------------------------------------------------------- children

HSharedPtr CHIntent::copyChild(const CHIntent* object, bool refresh)
{
    // clone() is not const (record classes override it as it is), but it
    // never changes the object copied.
    CHIntent* copy = const_cast<CHIntent*>(object)->clone();
    if (!copy)
        return HSharedPtr();
    if (refresh && copy->m_activeRecord)
        copy->addDefaultMembers();
    copy->setParent(this);
    return HSharedPtr(copy);
}

bool CHIntent::addModifyMember(const QString& name, HSharedPtr object, bool refresh)
{
    return addModifyMember(name, object.data(), refresh);
}

bool CHIntent::addModifyMember(const QString& name, const CHIntent* object, bool refresh)
{
    if (name.isEmpty() || !object)
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && kindOf(*it) != K_HIntent)
        return false;
    HSharedPtr copy = copyChild(object, refresh);
    if (!copy)
        return false;
    // Looked up again: storing an object inside itself copies it first.
    m_members.insert(name, QVariant::fromValue(copy));
    return true;
}

bool CHIntent::addModifyMember(const QString& name, const HIntentList& list, bool refresh)
{
    if (name.isEmpty())
        return false;
    HIntentList fresh;
    fresh.reserve(list.size());
    for (const HSharedPtr& e : list) {
        if (!e)
            continue;
        HSharedPtr copy = copyChild(e.data(), refresh);
        if (copy)
            fresh.append(copy);
    }
    auto it = m_members.find(name);
    if (it != m_members.end() && kindOf(*it) != K_HIntentList)
        return false;
    m_members.insert(name, QVariant::fromValue(fresh));
    return true;
}

bool CHIntent::adoptChild(const QString& name, HSharedPtr fresh)
{
    if (name.isEmpty() || !fresh)
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && kindOf(*it) != K_HIntent)
        return false;
    fresh->setParent(this);
    m_members.insert(name, QVariant::fromValue(fresh));
    return true;
}

bool CHIntent::adoptChildList(const QString& name, HIntentList fresh)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && kindOf(*it) != K_HIntentList)
        return false;
    HIntentList kept;
    kept.reserve(fresh.size());
    for (const HSharedPtr& e : fresh) {
        if (!e)
            continue;
        e->setParent(this);
        kept.append(e);
    }
    m_members.insert(name, QVariant::fromValue(kept));
    return true;
}

bool CHIntent::adoptAppend(const QString& name, HSharedPtr fresh)
{
    if (!fresh || memberKind(name) != K_HIntentList)
        return false;
    fresh->setParent(this);
    return appendTo<HIntentList>(name, fresh, K_HIntentList);
}

HSharedPtr CHIntent::getHIntentMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_HIntent;
    return ok ? v->value<HSharedPtr>() : HSharedPtr();
}

HIntentList CHIntent::getHIntentListMember(const QString& name, bool& ok) const
{
    const QVariant* v = findMember(name);
    ok = v && kindOf(*v) == K_HIntentList;
    return ok ? v->value<HIntentList>() : HIntentList();
}

// ---------------------------------------------------------------- list elements

template <typename L>
typename L::value_type CHIntent::elementAt(const QString& name, long long index, Kind kind,
                                           const typename L::value_type& failure, bool& ok) const
{
    ok = false;
    const QVariant* v = findMember(name);
    if (!v || kindOf(*v) != kind || index < 0)
        return failure;
    const L* list = static_cast<const L*>(v->constData());
    if (index >= list->size())
        return failure;
    ok = true;
    return list->at(static_cast<int>(index));
}

QString CHIntent::gslAt(const QString& name, long long index, bool& ok) const
{
    return elementAt<QStringList>(name, index, K_StringList, QLatin1String(""), ok);
}

qlonglong CHIntent::gilAt(const QString& name, long long index, bool& ok) const
{
    return elementAt<IntList>(name, index, K_IntList, IntElementFailure, ok);
}

double CHIntent::gdlAt(const QString& name, long long index, bool& ok) const
{
    return elementAt<DoubleList>(name, index, K_DoubleList, DoubleFailure, ok);
}

bool CHIntent::gblAt(const QString& name, long long index, bool& ok) const
{
    return elementAt<BoolList>(name, index, K_BoolList, false, ok);
}

HSharedPtr CHIntent::ghlAt(const QString& name, long long index, bool& ok) const
{
    return elementAt<HIntentList>(name, index, K_HIntentList, HSharedPtr(), ok);
}

template <typename L>
bool CHIntent::appendTo(const QString& name, const typename L::value_type& value, Kind kind)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end() || kindOf(*it) != kind)
        return false;
    L list = it->template value<L>();
    list.append(value);
    *it = QVariant::fromValue(list);
    return true;
}

bool CHIntent::append(const QString& name, const QString& value)
{
    return appendTo<QStringList>(name, value, K_StringList);
}

bool CHIntent::append(const QString& name, const char* utf8)
{
    return append(name, QString::fromUtf8(utf8));
}

bool CHIntent::append(const QString& name, long long value)
{
    return appendTo<IntList>(name, value, K_IntList);
}

bool CHIntent::append(const QString& name, int value)
{
    return append(name, static_cast<long long>(value));
}

bool CHIntent::append(const QString& name, double value)
{
    return appendTo<DoubleList>(name, value, K_DoubleList);
}

bool CHIntent::append(const QString& name, bool value)
{
    return appendTo<BoolList>(name, value, K_BoolList);
}

bool CHIntent::append(const QString& name, const CHIntent* object, bool refresh)
{
    if (!object || memberKind(name) != K_HIntentList)
        return false;
    HSharedPtr copy = copyChild(object, refresh);
    if (!copy)
        return false;
    return appendTo<HIntentList>(name, copy, K_HIntentList);
}

bool CHIntent::append(const QString& name, HSharedPtr object, bool refresh)
{
    return append(name, object.data(), refresh);
}

qlonglong CHIntent::lcount(const QString& name) const
{
    const QVariant* v = findMember(name);
    if (!v)
        return -1;
    switch (kindOf(*v)) {
    case K_IntList:
        return static_cast<const IntList*>(v->constData())->size();
    case K_DoubleList:
        return static_cast<const DoubleList*>(v->constData())->size();
    case K_BoolList:
        return static_cast<const BoolList*>(v->constData())->size();
    case K_StringList:
        return static_cast<const QStringList*>(v->constData())->size();
    case K_HIntentList:
        return static_cast<const HIntentList*>(v->constData())->size();
    default:
        return -1;
    }
}

namespace {
template <typename L>
bool removeAt(QVariant& v, long long index)
{
    L list = v.value<L>();
    if (index >= list.size())
        return false;
    list.removeAt(static_cast<int>(index));
    v = QVariant::fromValue(list);
    return true;
}
} // namespace

bool CHIntent::lremove(const QString& name, long long index)
{
    if (name.isEmpty() || index < 0)
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end())
        return false;
    switch (kindOf(*it)) {
    case K_IntList:
        return removeAt<IntList>(*it, index);
    case K_DoubleList:
        return removeAt<DoubleList>(*it, index);
    case K_BoolList:
        return removeAt<BoolList>(*it, index);
    case K_StringList:
        return removeAt<QStringList>(*it, index);
    case K_HIntentList:
        return removeAt<HIntentList>(*it, index);
    default:
        return false;
    }
}

bool CHIntent::changeBasicToList(const QString& name)
{
    const QVariant* v = findMember(name);
    if (!v)
        return false;
    const QVariant old = *v;
    switch (kindOf(old)) {
    case K_HIntent: {
        HIntentList list;
        list.append(old.value<HSharedPtr>());
        removeMember(name);
        return addModifyMember(name, list, false);
    }
    case K_Double:
        removeMember(name);
        return addModifyMember(name, DoubleList{old.toDouble()});
    case K_String:
        removeMember(name);
        return addModifyMember(name, QStringList{old.toString()});
    case K_LongLong:
        removeMember(name);
        return addModifyMember(name, IntList{old.toLongLong()});
    case K_Bool:
        removeMember(name);
        return addModifyMember(name, BoolList{old.toBool()});
    default:
        return false;
    }
}

HSharedPtr CHIntent::getTreePathHIntent(const QStringList& path) const
{
    if (path.isEmpty())
        return HSharedPtr();
    bool ok = false;
    HSharedPtr cur = getHIntentMember(path.first(), ok);
    for (int i = 1; cur && i < path.size(); ++i)
        cur = cur->getHIntentMember(path.at(i), ok);
    return cur;
}

// ---------------------------------------------------------------- member table

int CHIntent::type(const QString& name) const
{
    const QVariant* v = findMember(name);
    return v ? v->userType() : 0;
}

bool CHIntent::hasMember(const QString& name) const
{
    return findMember(name) != nullptr;
}

bool CHIntent::removeMember(const QString& name)
{
    if (name.isEmpty())
        return false;
    return m_members.remove(name) > 0;
}

QStringList CHIntent::getMemberList() const
{
    return m_members.keys();
}

void CHIntent::clearHIntent()
{
    // The utility's store also empties the objects of each child list, the
    // same way, before it lets go of them. Only an explicit clear does so:
    // destruction and assignment must not empty children that others still hold.
    if (CStoreProfile::utility())
        for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
            if (kindOf(it.value()) == K_HIntentList)
                for (const HSharedPtr& child : *static_cast<const HIntentList*>(it.value().constData()))
                    if (child)
                        child->clearHIntent();
    releaseMembers();
}

void CHIntent::releaseMembers()
{
    m_name = QLatin1String("");
    mp_parent = nullptr;
    // Children are released only after the table is empty, so a child's
    // destructor never sees a half-cleared holder.
    QHash<QString, QVariant> old;
    old.swap(m_members);
}

bool CHIntent::changeMemberToType(const QString& name, int typeId)
{
    const QVariant* v = findMember(name);
    if (!v)
        return false;
    if (typeId == v->userType())
        return true;
    const Kind from = kindOf(*v);
    const bool numeric = from == K_LongLong || from == K_Double || from == K_Bool;
    bool allowed = false;
    if (numeric)
        allowed = typeId == QMetaType::Bool || typeId == QMetaType::LongLong || typeId == QMetaType::Double ||
                  typeId == QMetaType::QString;
    else if (from == K_String)
        allowed = typeId == QMetaType::Bool || typeId == QMetaType::LongLong || typeId == QMetaType::Double;
    if (!allowed)
        return false;
    QVariant converted;
    switch (typeId) {
    case QMetaType::Bool:
        converted = QVariant(v->toBool());
        break;
    case QMetaType::LongLong:
        converted = QVariant(v->toLongLong());
        break;
    case QMetaType::Double:
        converted = QVariant(v->toDouble());
        break;
    default:
        converted = QVariant(v->toString());
        break;
    }
    m_members.insert(name, converted);
    return true;
}

// ---------------------------------------------------------------- default members

bool CHIntent::isDefaultMember(const QString& name)
{
    for (const char* d : kDefaultMembers)
        if (name == QLatin1String(d))
            return true;
    return false;
}

void CHIntent::addDefaultMembers()
{
    addModifyMember(QStringLiteral("h_id"), -1);
    addModifyMember(QStringLiteral("attachable_id"), -1);
    addModifyMember(QStringLiteral("attachable_type"), "");
    addModifyMember(QStringLiteral("created_at"), "");
    addModifyMember(QStringLiteral("update_at"), "");
    if (CStoreProfile::utility())
        addModifyMember(QStringLiteral("skunumber"), "");
}

void CHIntent::removeDefaultMembers()
{
    for (const char* d : kDefaultMembers)
        removeMember(QLatin1String(d));
}

void CHIntent::enableActiveRecord()
{
    addDefaultMembers();
    m_activeRecord = true;
}

void CHIntent::resetActiveRecord()
{
    const QStringList names = getMemberList();
    for (const QString& n : names) {
        const QVariant* v = findMember(n);
        if (!v)
            continue;
        const Kind k = kindOf(*v);
        if (k == K_HIntent) {
            HSharedPtr c = v->value<HSharedPtr>();
            if (c)
                c->resetActiveRecord();
        } else if (k == K_HIntentList) {
            const HIntentList list = v->value<HIntentList>();
            for (const HSharedPtr& c : list)
                if (c)
                    c->resetActiveRecord();
        }
    }
    if (m_activeRecord)
        addDefaultMembers();
}

bool CHIntent::addPrimaryKey(const QString& name)
{
    const QVariant* v = findMember(name);
    if (!v || !isScalarKind(kindOf(*v)) || m_primaryKeys.contains(name, Qt::CaseSensitive))
        return false;
    m_primaryKeys.append(name);
    return true;
}

// ---------------------------------------------------------------- registry, factory

void CHIntent::registerClass(const QString& className, HSharedPtr prototype)
{
    if (!mp_registeredClasses) {
        mp_registeredClasses = new QHash<QString, HSharedPtr>();
        registerKinds();
        if (QTextCodec* utf8 = QTextCodec::codecForName("UTF-8"))
            QTextCodec::setCodecForLocale(utf8);
    }
    if (mp_registeredClasses->contains(className))
        return;
    mp_registeredClasses->insert(className, prototype);
}

bool CHIntent::isClassRegistered(const QString& className)
{
    return mp_registeredClasses && mp_registeredClasses->contains(className);
}

HSharedPtr CHIntent::getRegisteredClass(const QString& className)
{
    if (!mp_registeredClasses)
        return HSharedPtr();
    return mp_registeredClasses->value(className);
}

void CHIntent::dumpRegisteredClasses()
{
    if (!mp_registeredClasses)
        return;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it)
        qDebug() << it.key() << "=" << (it.value() ? it.value()->getName() : QString());
}

CHIntent* CHIntent::factory(const QString& className, bool plainIfUnknown)
{
    if (mp_registeredClasses) {
        auto it = mp_registeredClasses->constFind(className);
        if (it != mp_registeredClasses->constEnd() && it.value()) {
            CHIntent* obj = it.value()->instance();
            if (obj)
                obj->setName(className);
            return obj;
        }
    }
    if (plainIfUnknown)
        return new CHIntent(className);
    return nullptr;
}

// ---------------------------------------------------------------- copying

void CHIntent::copyHIntent(const CHIntent& other)
{
    if (&other == this)
        return;
    mp_parent = other.mp_parent;
    m_name = other.m_name;
    m_activeRecord = other.m_activeRecord;
    m_primaryKeys = other.m_primaryKeys;
    m_members.reserve(m_members.size() + other.m_members.size());
    for (auto it = other.m_members.constBegin(); it != other.m_members.constEnd(); ++it) {
        const QVariant& v = it.value();
        switch (kindOf(v)) {
        case K_HIntent: {
            HSharedPtr c = v.value<HSharedPtr>();
            HSharedPtr copy = c ? copyChild(c.data(), false) : HSharedPtr();
            if (copy)
                m_members.insert(it.key(), QVariant::fromValue(copy));
            break;
        }
        case K_HIntentList: {
            const HIntentList list = v.value<HIntentList>();
            HIntentList copies;
            copies.reserve(list.size());
            for (const HSharedPtr& c : list) {
                if (!c)
                    continue;
                HSharedPtr copy = copyChild(c.data(), false);
                if (copy)
                    copies.append(copy);
            }
            m_members.insert(it.key(), QVariant::fromValue(copies));
            break;
        }
        default:
            m_members.insert(it.key(), v);
            break;
        }
    }
}

bool CHIntent::membersCopy(HSharedPtr target, const QStringList& excluded)
{
    if (!target)
        return false;
    bool any = false;
    bool ok = false;
    // Walk a snapshot: the target may be this object itself.
    const QHash<QString, QVariant> members = m_members;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const QString& n = it.key();
        if (isDefaultMember(n) || n.contains(QLatin1String("__attr")) || excluded.contains(n, Qt::CaseSensitive))
            continue;
        any = true;
        switch (kindOf(it.value())) {
        case K_Bool:
            target->amm(n, gb(n, ok));
            break;
        case K_LongLong:
            // Kept whole: the 64-bit forms, not the int ones.
            target->amm(n, static_cast<long long>(gll(n, ok)));
            break;
        case K_Double:
            target->amm(n, gd(n, ok));
            break;
        case K_String:
            target->amm(n, gs(n, ok));
            break;
        case K_StringList:
            target->amm(n, gsl(n, ok));
            break;
        case K_IntList:
            target->amm(n, gil(n, ok));
            break;
        case K_DoubleList:
            target->amm(n, gdl(n, ok));
            break;
        case K_BoolList:
            target->amm(n, gbl(n, ok));
            break;
        case K_HIntentList:
            target->amm(n, ghl(n, ok), true);
            break;
        case K_HIntent:
            target->amm(n, gh(n, ok), true);
            break;
        default:
            break;
        }
    }
    return any;
}

bool CHIntent::membersCopy(HSharedPtr source, HSharedPtr target, const QStringList& excluded)
{
    if (!source)
        return false;
    return source->membersCopy(target, excluded);
}
