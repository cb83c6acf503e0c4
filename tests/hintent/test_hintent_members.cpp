// The data object's members: kinds, getters with their failure values,
// setters, kind changes, default members and primary keys.
#include <gtest/gtest.h>

#include <QMetaType>

#include <limits>

#include "hintent.h"
#include "hintent_testutil.h"

using hintenttest::show;

namespace {

// One object holding a member of every kind (and a few telling strings).
HSharedPtr allKinds()
{
    // A fresh object is built on each call, so a test may change its copy without affecting the
    // next test or table row.
    HSharedPtr o(new CHIntent("All"));
    o->amm("b", true);
    o->amm("n", 42LL);
    o->amm("d", 2.75);
    o->amm("s", QString("abc"));
    o->amm("s42", QString("42"));
    o->amm("sFalse", QString("False"));
    o->amm("sYes", QString("yes"));
    o->amm("sl", QStringList{"x", "y"});
    o->amm("il", IntList{1, 2});
    o->amm("dl", DoubleList{0.5});
    o->amm("bl", BoolList{true, false});
    CHIntent child("Child");
    child.amm("k", 1);
    // The child is a local that ends when this function returns, yet the tests still read the name
    // "Child" from the member. They therefore rely on the pointer setter keeping its own copy
    // rather than the address.
    o->amm("c", &child, false);
    o->amm("cl", HIntentList{HSharedPtr(new CHIntent("E"))}, false);
    return o;
}

// The enumerators are also used as indexes into getterNames, so a new getter must be added at the
// same position in both.
enum Getter { GLL, GI, GB, GD, GS, GSL, GIL, GDL, GBL, GH, GHL };

// Runs one getter; the result is folded into a QVariant for comparison.
QVariant get(const CHIntent& o, Getter g, const QString& name, bool& ok)
{
    // The flag is passed straight through to the getter, so callers see exactly what it wrote.
    // Children and child lists are reduced to a name or a size, because a shared pointer has no
    // readable value to compare.
    switch (g) {
    case GLL: return QVariant(o.gll(name, ok));
    case GI: return QVariant(o.gi(name, ok));
    case GB: return QVariant(o.gb(name, ok));
    case GD: return QVariant(o.gd(name, ok));
    case GS: return QVariant(o.gs(name, ok));
    case GSL: return QVariant(o.gsl(name, ok));
    case GIL: return QVariant::fromValue(o.gil(name, ok));
    case GDL: return QVariant::fromValue(o.gdl(name, ok));
    case GBL: return QVariant::fromValue(o.gbl(name, ok));
    // The null check comes first because a failed gh gives a null pointer, and getName on it would
    // crash. The text "null" then stands for that failure in the tables.
    case GH: return QVariant(o.gh(name, ok).isNull() ? QString("null") : o.gh(name, ok)->getName());
    case GHL: return QVariant(static_cast<int>(o.ghl(name, ok).size()));
    }
    return QVariant();
}

// Indexed by Getter and used only in failure messages. The order must match the enum, or a failing
// row would name the wrong getter.
const char* const getterNames[] = {"gll", "gi", "gb", "gd", "gs", "gsl", "gil", "gdl", "gbl", "gh", "ghl"};

} // namespace

// Checks type() against Qt's own identifiers for the five built-in kinds and against the
// registered identifiers for the lists and children. A name that is not a member gives 0.
TEST(HIntentMembers, KindsHaveTheirTypeIdentifiers)
{
    HSharedPtr o = allKinds();
    struct Case { const char* name; int type; };
    const Case cases[] = {
        {"b", QMetaType::Bool},          {"n", QMetaType::LongLong},     {"d", QMetaType::Double},
        {"s", QMetaType::QString},       {"sl", QMetaType::QStringList}, {"il", CHIntent::m_intlist_id},
        {"dl", CHIntent::m_doublelist_id}, {"bl", CHIntent::m_boollist_id}, {"c", CHIntent::m_hsharedptr_id},
        {"cl", CHIntent::m_hintentlist_id}, {"missing", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(o->type(c.name), c.type) << c.name;
    // The bare numbers pin the identifiers themselves, not just their agreement with Qt's enum.
    // The tables further down use 1, 4, 6, 10 and 11 directly as expected kinds, so they depend on
    // these five checks.
    EXPECT_EQ(o->type("b"), 1);
    EXPECT_EQ(o->type("n"), 4);
    EXPECT_EQ(o->type("d"), 6);
    EXPECT_EQ(o->type("s"), 10);
    EXPECT_EQ(o->type("sl"), 11);
    // The registered kinds are known by their names, and are all different.
    EXPECT_EQ(QMetaType::type("IntList"), CHIntent::m_intlist_id);
    EXPECT_EQ(QMetaType::type("DoubleList"), CHIntent::m_doublelist_id);
    EXPECT_EQ(QMetaType::type("BoolList"), CHIntent::m_boollist_id);
    EXPECT_EQ(QMetaType::type("HSharedPtr"), CHIntent::m_hsharedptr_id);
    EXPECT_EQ(QMetaType::type("HIntentList"), CHIntent::m_hintentlist_id);
    const QList<int> ids{CHIntent::m_intlist_id, CHIntent::m_doublelist_id, CHIntent::m_boollist_id,
                         CHIntent::m_hsharedptr_id, CHIntent::m_hintentlist_id};
    // Each pair is compared once, since j starts after i: five identifiers give ten comparisons.
    // Zero is excluded because type() uses it for a missing member.
    for (int i = 0; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], 0);
        for (int j = i + 1; j < ids.size(); ++j)
            EXPECT_NE(ids[i], ids[j]);
    }
    // A 32-bit int and 8-bit text are stored as the 64-bit and string kinds.
    CHIntent x;
    x.amm("i", 7);
    // In C++ a string literal converts to bool more readily than to QString, so without a text
    // overload this call could store true. Kind 10 below shows that it is stored as text.
    x.amm("t", "text");
    // The two bytes C3 A4 are the UTF-8 form of the single character U+00E4. Reading them as
    // Latin-1 would give two characters and fail the comparison below.
    x.amm("u", std::string("\xc3\xa4"));
    EXPECT_EQ(x.type("i"), 4);
    EXPECT_EQ(x.type("t"), 10);
    bool ok = false;
    EXPECT_EQ(x.gs("u", ok), QString(QChar(0xE4)));
}

TEST(HIntentMembers, GettersConvertByKindAndFailWithFixedValues)
{
    HSharedPtr o = allKinds();
    // The failure values are ordinary numbers that a member could also hold, so a caller can tell
    // a failure from a stored value only by the flag. The integer getters share one number and the
    // double getter has another.
    const QVariant llFail(static_cast<qlonglong>(-3276890));
    const QVariant iFail(-3276890);
    const QVariant dFail(-65335.0);
    const QVariant emptyIl = QVariant::fromValue(IntList());
    const QVariant emptyDl = QVariant::fromValue(DoubleList());
    const QVariant emptyBl = QVariant::fromValue(BoolList());
    // One row reads one member of allKinds() through one getter; ok and value are what the getter
    // must report and return.
    struct Case { const char* member; Getter g; bool ok; QVariant value; };
    // The double 2.75 reads as the integer 3, so reading rounds to nearest, while the double
    // setter tested further down drops the fraction. Text that is no number, such as "abc", reads
    // as 0 with the flag still true, so the flag cannot be used to validate text.
    const Case cases[] = {
        // bool member
        {"b", GLL, true, QVariant(1LL)}, {"b", GI, true, QVariant(1)}, {"b", GB, true, QVariant(true)},
        {"b", GD, true, QVariant(1.0)}, {"b", GS, true, QVariant(QString("true"))},
        {"b", GSL, false, QVariant(QStringList())}, {"b", GH, false, QVariant(QString("null"))},
        // 64-bit integer member
        {"n", GLL, true, QVariant(42LL)}, {"n", GI, true, QVariant(42)}, {"n", GB, true, QVariant(true)},
        {"n", GD, true, QVariant(42.0)}, {"n", GS, true, QVariant(QString("42"))},
        {"n", GIL, false, emptyIl}, {"n", GHL, false, QVariant(0)},
        // double member
        {"d", GLL, true, QVariant(3LL)}, {"d", GD, true, QVariant(2.75)},
        {"d", GS, true, QVariant(QString("2.75"))}, {"d", GDL, false, emptyDl},
        // string members: ok reports the conversion is allowed, not that it worked
        {"s", GLL, true, QVariant(0LL)}, {"s", GI, true, QVariant(0)}, {"s", GD, true, QVariant(0.0)},
        {"s", GB, true, QVariant(true)}, {"s", GS, true, QVariant(QString("abc"))},
        {"s", GSL, false, QVariant(QStringList())}, {"s42", GLL, true, QVariant(42LL)},
        {"sFalse", GB, true, QVariant(false)}, {"sYes", GB, true, QVariant(true)},
        // lists and children never read as a number or bool
        {"sl", GLL, false, llFail}, {"sl", GB, false, QVariant(false)}, {"sl", GD, false, dFail},
        {"sl", GSL, true, QVariant(QStringList{"x", "y"})}, {"sl", GIL, false, emptyIl},
        {"il", GLL, false, llFail}, {"il", GI, false, iFail}, {"il", GIL, true, QVariant::fromValue(IntList{1, 2})},
        {"il", GDL, false, emptyDl}, {"il", GSL, false, QVariant(QStringList())},
        {"dl", GD, false, dFail}, {"dl", GDL, true, QVariant::fromValue(DoubleList{0.5})}, {"dl", GIL, false, emptyIl},
        {"bl", GB, false, QVariant(false)}, {"bl", GBL, true, QVariant::fromValue(BoolList{true, false})},
        {"bl", GIL, false, emptyIl},
        {"c", GLL, false, llFail}, {"c", GS, false, QVariant(QString())}, {"c", GH, true, QVariant(QString("Child"))},
        {"c", GHL, false, QVariant(0)},
        {"cl", GB, false, QVariant(false)}, {"cl", GHL, true, QVariant(1)}, {"cl", GH, false, QVariant(QString("null"))},
        // missing member: every failure value
        {"missing", GLL, false, llFail}, {"missing", GI, false, iFail}, {"missing", GB, false, QVariant(false)},
        {"missing", GD, false, dFail}, {"missing", GS, false, QVariant(QString())},
        {"missing", GSL, false, QVariant(QStringList())}, {"missing", GIL, false, emptyIl},
        {"missing", GDL, false, emptyDl}, {"missing", GBL, false, emptyBl},
        {"missing", GH, false, QVariant(QString("null"))}, {"missing", GHL, false, QVariant(0)},
        {"", GS, false, QVariant(QString())},
    };
    for (const Case& c : cases) {
        bool ok = !c.ok; // the getter must write the flag either way
        const QVariant got = get(*o, c.g, c.member, ok);
        EXPECT_EQ(ok, c.ok) << c.member << " " << getterNames[c.g];
        // Both sides go through show(), which lets list kinds be compared by their contents. A
        // direct QVariant comparison of custom types would depend on a comparator having been
        // registered with Qt.
        EXPECT_EQ(show(got), show(c.value)) << c.member << " " << getterNames[c.g];
    }
    // A failed string getter gives a null string, not just an empty one.
    bool ok = true;
    // A null QString compares equal to an empty one, so an equality check could not tell the two
    // apart; isNull() can.
    EXPECT_TRUE(o->gs("missing", ok).isNull());
}

// Each row applies one setter to one member, then checks the return value, the kind afterwards
// and, where given, the value afterwards. A refused setter must return false and leave both kind
// and value as they were.
TEST(HIntentMembers, SettersKeepTheKindOfAnExistingMember)
{
    enum Setter { SBool, SString, SList, SLong, SInt, SDouble, SIntList, SDoubleList, SBoolList };
    // An invalid valueAfter means that the value is not compared. The rows for the child, the
    // child list and the empty name use this and check only the result and the kind.
    struct Case { const char* member; Setter s; bool stored; int typeAfter; QVariant valueAfter; };
    // An absent member takes the kind of the setter. An existing one accepts its own kind, and the
    // integer and double kinds convert into each other: 2.9 put into "n" leaves the integer 2, and
    // 5 put into "d" leaves 5.0. The other mismatches listed are refused, as is an empty name.
    const Case cases[] = {
        {"absent", SLong, true, 4, QVariant(5LL)},
        {"absent", SInt, true, 4, QVariant(5LL)},
        {"absent", SDouble, true, 6, QVariant(2.9)},
        {"absent", SIntList, true, CHIntent::m_intlist_id, QVariant::fromValue(IntList{5})},
        {"n", SLong, true, 4, QVariant(5LL)},
        {"n", SDouble, true, 4, QVariant(2LL)},   // fraction dropped, kind kept
        {"d", SInt, true, 6, QVariant(5.0)},      // converted to double, kind kept
        {"d", SDouble, true, 6, QVariant(2.9)},
        {"s", SBool, false, 10, QVariant(QString("abc"))},
        {"s", SLong, false, 10, QVariant(QString("abc"))},
        {"s", SString, true, 10, QVariant(QString("new"))},
        {"b", SString, false, 1, QVariant(true)},
        {"b", SBool, true, 1, QVariant(false)},
        {"sl", SString, false, 11, QVariant(QStringList{"x", "y"})},
        {"il", SDoubleList, false, CHIntent::m_intlist_id, QVariant::fromValue(IntList{1, 2})},
        {"dl", SIntList, false, CHIntent::m_doublelist_id, QVariant::fromValue(DoubleList{0.5})},
        {"bl", SBoolList, true, CHIntent::m_boollist_id, QVariant::fromValue(BoolList{false})},
        {"c", SString, false, CHIntent::m_hsharedptr_id, QVariant()},
        {"cl", SList, false, CHIntent::m_hintentlist_id, QVariant()},
        {"", SBool, false, 0, QVariant()},
    };
    for (const Case& c : cases) {
        // The object is rebuilt for every row because stored rows change it. Otherwise the row
        // that sets "n" to 5 would alter the start of the row that sets it to 2.9.
        HSharedPtr o = allKinds();
        bool r = false;
        switch (c.s) {
        // The arguments differ from what allKinds() stores, so a stored value can be told from the
        // old one: "b" starts as true and is set to false here.
        case SBool: r = o->amm(c.member, false); break;
        case SString: r = o->amm(c.member, QString("new")); break;
        case SList: r = o->amm(c.member, QStringList{"q"}); break;
        case SLong: r = o->amm(c.member, 5LL); break;
        case SInt: r = o->amm(c.member, 5); break;
        case SDouble: r = o->amm(c.member, 2.9); break;
        case SIntList: r = o->amm(c.member, IntList{5}); break;
        case SDoubleList: r = o->amm(c.member, DoubleList{9.0}); break;
        case SBoolList: r = o->amm(c.member, BoolList{false}); break;
        }
        EXPECT_EQ(r, c.stored) << c.member << " setter " << c.s;
        EXPECT_EQ(o->type(c.member), c.typeAfter) << c.member << " setter " << c.s;
        if (c.valueAfter.isValid()) {
            QVariant now;
            bool ok = false;
            // The value is read with the getter of the expected kind, so no conversion by the
            // getter can hide a wrongly stored value.
            switch (c.typeAfter) {
            case 1: now = o->gb(c.member, ok); break;
            case 4: now = o->gll(c.member, ok); break;
            case 6: now = o->gd(c.member, ok); break;
            case 10: now = o->gs(c.member, ok); break;
            case 11: now = o->gsl(c.member, ok); break;
            default:
                // Qt hands out the identifiers of registered types at run time, so they are
                // compared with if instead of serving as case labels.
                if (c.typeAfter == CHIntent::m_intlist_id)
                    now = QVariant::fromValue(o->gil(c.member, ok));
                else if (c.typeAfter == CHIntent::m_doublelist_id)
                    now = QVariant::fromValue(o->gdl(c.member, ok));
                else if (c.typeAfter == CHIntent::m_boollist_id)
                    now = QVariant::fromValue(o->gbl(c.member, ok));
            }
            EXPECT_EQ(show(now), show(c.valueAfter)) << c.member << " setter " << c.s;
        }
    }
    // A list read from a getter is a copy.
    HSharedPtr o = allKinds();
    bool ok = false;
    IntList il = o->gil("il", ok);
    il.append(3);
    // The local list now has three entries, while the member must still count the original two.
    EXPECT_EQ(o->lcount("il"), 2);
}

TEST(HIntentMembers, SixtyFourBitIntegersStayWhole)
{
    const qlonglong max = std::numeric_limits<qlonglong>::max();
    const qlonglong min = std::numeric_limits<qlonglong>::min();
    CHIntent o;
    o.amm("max", static_cast<long long>(max));
    o.amm("min", static_cast<long long>(min));
    // This is 2 to the power 32, whose low 32 bits are all zero. Cut to an int it becomes 0, and
    // the flag stays true although the value is lost, so large numbers need gll.
    o.amm("big", 4294967296LL);
    bool ok = false;
    EXPECT_EQ(o.gll("max", ok), max);
    EXPECT_EQ(o.gll("min", ok), min);
    EXPECT_EQ(o.gi("big", ok), 0) << "gi cuts to int";
    EXPECT_TRUE(ok);
    // The double setter on an integer member saturates instead of overflowing.
    o.amm("max", 1e300);
    // Casting a double outside the integer range is undefined in C++, so the setter has to clamp
    // first. 1e300 ends at the largest 64-bit value and -1e300 at the smallest.
    EXPECT_EQ(o.gll("max", ok), max);
    o.amm("min", -1e300);
    EXPECT_EQ(o.gll("min", ok), min);
    o.amm("big", -2.9);
    // The fraction is cut toward zero, giving -2; rounding down or to nearest would give -3.
    EXPECT_EQ(o.gll("big", ok), -2);
}

TEST(HIntentMembers, ChangeMemberToTypeConvertsScalarsOnly)
{
    // An empty textAfter skips the text comparison, as in the rows for the list, the child and the
    // missing member, where there is no text to expect.
    struct Case { const char* member; int to; bool result; int typeAfter; QString textAfter; };
    // Conversion succeeds between the scalar kinds even when the text is no number: "abc" becomes
    // 0 and its old content is gone. Converting to or from a list or child is refused and leaves
    // the member unchanged. Changing to the kind it already has also returns true.
    const Case cases[] = {
        {"n", QMetaType::QString, true, 10, "12"},
        {"n", QMetaType::Bool, true, 1, "true"},
        {"n", QMetaType::Double, true, 6, "12"},
        {"n", QMetaType::LongLong, true, 4, "12"},
        {"s", QMetaType::LongLong, true, 4, "0"},
        {"s", QMetaType::QString, true, 10, "abc"},
        {"s", QMetaType::QStringList, false, 10, "abc"},
        {"d", QMetaType::LongLong, true, 4, "3"},
        {"b", QMetaType::Double, true, 6, "1"},
        {"il", QMetaType::QString, false, CHIntent::m_intlist_id, ""},
        {"n", CHIntent::m_intlist_id, false, 4, "12"},
        {"c", QMetaType::QString, false, CHIntent::m_hsharedptr_id, ""},
        {"missing", QMetaType::QString, false, 0, ""},
    };
    for (const Case& c : cases) {
        CHIntent o;
        o.amm("n", 12);
        o.amm("s", "abc");
        o.amm("d", 3.25);
        o.amm("b", true);
        o.amm("il", IntList{1});
        o.amm("c", HSharedPtr(new CHIntent("C")), false);
        EXPECT_EQ(o.changeMemberToType(c.member, c.to), c.result) << c.member << " to " << c.to;
        EXPECT_EQ(o.type(c.member), c.typeAfter) << c.member << " to " << c.to;
        bool ok = false;
        if (!c.textAfter.isEmpty()) {
            EXPECT_EQ(o.gs(c.member, ok), c.textAfter) << c.member << " to " << c.to;
        }
    }
}

// Follows one object through its whole life, so the order of the steps matters: the key checks
// depend on members added before them, and the checks after clearing depend on the keys and flag
// set earlier.
TEST(HIntentMembers, DefaultMembersActiveRecordAndPrimaryKeys)
{
    CHIntent o("Rec");
    EXPECT_FALSE(o.isActiveRecord());
    o.amm("h_id", 17);
    o.amm("created_at", 5); // a default name held by another kind keeps it
    o.enableActiveRecord();
    EXPECT_TRUE(o.isActiveRecord());
    bool ok = false;
    // Enabling overwrites a member that already holds the default's kind, so the 17 set before is
    // replaced by -1. Values for default members must be set after enabling, as later tests do.
    EXPECT_EQ(o.gll("h_id", ok), -1);
    EXPECT_EQ(o.gll("attachable_id", ok), -1);
    EXPECT_EQ(o.type("attachable_type"), 10);
    EXPECT_EQ(o.type("update_at"), 10);
    // The default here is text, but the member already holds an integer, and a setter does not
    // change an existing kind. Both the kind and the 5 survive.
    EXPECT_EQ(o.type("created_at"), 4);
    EXPECT_EQ(o.gll("created_at", ok), 5);

    o.amm("key", "k");
    o.amm("list", QStringList{"a"});
    // A key must name an existing member that is not a list, and may be added once. The key list
    // keeps the order of adding, not the order of the members.
    EXPECT_TRUE(o.addPrimaryKey("key"));
    EXPECT_FALSE(o.addPrimaryKey("key")) << "twice";
    EXPECT_FALSE(o.addPrimaryKey("list")) << "a list";
    EXPECT_FALSE(o.addPrimaryKey("absent"));
    EXPECT_TRUE(o.addPrimaryKey("h_id"));
    EXPECT_EQ(o.getPrimaryKey(), (QStringList{"key", "h_id"}));
    EXPECT_TRUE(o.removeMember("key"));
    EXPECT_FALSE(o.removeMember("key"));
    // After removal the key list still names "key", so code walking the keys must expect names
    // that no longer have a member.
    EXPECT_EQ(o.getPrimaryKey(), (QStringList{"key", "h_id"})) << "keys are not revisited";

    // Default members are removed by name whatever their kind, so "created_at" goes too although
    // it holds an integer. As "key" was removed above, just "list" is left.
    o.removeDefaultMembers();
    for (const char* d : {"h_id", "attachable_id", "attachable_type", "created_at", "update_at"})
        EXPECT_FALSE(o.hasMember(d)) << d;
    EXPECT_EQ(o.getMemberList(), QStringList{"list"});

    o.clearHIntent();
    // Clearing gives an empty name, not the "CHIntent" that a newly built object has. With the
    // flag and keys kept as well, a cleared object is not the same as a new one.
    EXPECT_EQ(o.getName(), QString(""));
    EXPECT_TRUE(o.getMemberList().isEmpty());
    EXPECT_TRUE(o.isActiveRecord()) << "clear keeps the flag";
    EXPECT_EQ(o.getPrimaryKey().size(), 2) << "clear keeps the keys";

    // Lock hooks are no-ops that succeed.
    o.readLock();
    // With a real non-recursive lock, asking for the write lock while the same thread holds the
    // read lock would block forever.
    o.writeLock();
    o.unlock();
    EXPECT_TRUE(o.tryReadlock());
    EXPECT_TRUE(o.tryWritelock());

    CHIntent plain;
    EXPECT_EQ(plain.getName(), QString("CHIntent"));
    EXPECT_EQ(plain.getParent(), nullptr);
    EXPECT_TRUE(plain.getPrimaryKey().isEmpty());
}

TEST(HIntentMembers, ResetActiveRecordRefreshesTheWholeTree)
{
    CHIntent rec("R");
    rec.enableActiveRecord();
    // Set after enableActiveRecord, which would otherwise reset it to -1 and leave the test
    // nothing to detect.
    rec.amm("h_id", 9);
    CHIntent plainChild("P");
    // Without the flag, "h_id" is an ordinary member that happens to share a default's name.
    plainChild.amm("h_id", 4);

    CHIntent root("Root");
    root.enableActiveRecord();
    root.amm("h_id", 1);
    root.amm("rec", &rec, false);
    root.amm("plain", &plainChild, false);
    // The list gets clones, so its entries are separate objects from the direct children and show
    // on their own that the reset reaches into lists.
    root.amm("list", HIntentList{HSharedPtr(rec.clone()), HSharedPtr(plainChild.clone())}, false);

    // One call on the root must reach the root itself, its direct children and the entries of its
    // lists. In each place only objects with the flag return to -1; the others keep their 4.
    root.resetActiveRecord();
    bool ok = false;
    EXPECT_EQ(root.gll("h_id", ok), -1);
    EXPECT_EQ(root.gh("rec", ok)->gll("h_id", ok), -1);
    EXPECT_EQ(root.gh("plain", ok)->gll("h_id", ok), 4) << "no flag: left alone";
    EXPECT_EQ(root.ghlAt("list", 0, ok)->gll("h_id", ok), -1);
    EXPECT_EQ(root.ghlAt("list", 1, ok)->gll("h_id", ok), 4);
}
