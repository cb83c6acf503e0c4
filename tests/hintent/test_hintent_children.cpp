// Child objects, lists and their elements, the class registry and factory,
// and copies.
#include <gtest/gtest.h>

#include <QTextCodec>

#include "hintent.h"

namespace {

// A record class as the system writes them.
class CTestRecordNS : public CHIntentInheritor
{
public:
    CTestRecordNS()
    {
        setName("CTestRecordNS");
        amm("label", "default");
        amm("count", 0);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestRecordNS(*this); }
    CHIntent* instance() override { return new CTestRecordNS(); }
};

CHIntent childWith(const char* name, long long k)
{
    CHIntent c(name);
    c.amm("k", k);
    return c;
}

} // namespace

TEST(HIntentChildren, StoredChildIsAnAttachedCopyReadBackShared)
{
    CHIntent holder("Holder");
    CHIntent child = childWith("Child", 1);
    ASSERT_TRUE(holder.amm("c", &child, true));
    child.amm("k", 2LL); // changing the original leaves the stored copy
    bool ok = false;
    HSharedPtr stored = holder.gh("c", ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored.data(), &child);
    EXPECT_EQ(stored->gll("k", ok), 1);
    EXPECT_EQ(stored->getParent(), &holder);
    EXPECT_EQ(stored->getName(), QString("Child"));

    // A change through the getter's pointer changes the tree in place.
    stored->amm("k", 7LL);
    EXPECT_EQ(holder.gh("c", ok).data(), stored.data());
    EXPECT_EQ(holder.gh("c", ok)->gll("k", ok), 7);
    EXPECT_EQ(holder.ghsw("c", ok).data(), stored.data());
    EXPECT_EQ(holder.ghsr("c", ok).data(), stored.data());

    // A child a caller still holds outlives its removal.
    EXPECT_TRUE(holder.removeMember("c"));
    EXPECT_EQ(stored->gll("k", ok), 7);

    // Refusals: null object, empty name, a member of another kind.
    holder.amm("s", "text");
    EXPECT_FALSE(holder.amm("x", static_cast<const CHIntent*>(nullptr), true));
    EXPECT_FALSE(holder.amm("x", HSharedPtr(), true));
    EXPECT_FALSE(holder.amm("", &child, true));
    EXPECT_FALSE(holder.amm("s", &child, true));
    EXPECT_EQ(holder.gs("s", ok), QString("text"));
    EXPECT_FALSE(holder.hasMember("x"));

    // Storing an object inside itself stores a copy taken first: no cycle.
    holder.amm("n", 1);
    ASSERT_TRUE(holder.amm("self", &holder, true));
    HSharedPtr self = holder.gh("self", ok);
    EXPECT_FALSE(self->hasMember("self"));
    EXPECT_TRUE(self->hasMember("n"));
    EXPECT_EQ(self->getParent(), &holder);
}

TEST(HIntentChildren, RefreshGivesActiveRecordCopiesFreshDefaults)
{
    struct Case { bool active; bool refresh; long long idAfter; };
    const Case cases[] = {{true, true, -1}, {true, false, 12}, {false, true, 12}, {false, false, 12}};
    for (const Case& c : cases) {
        CHIntent child("C");
        if (c.active)
            child.enableActiveRecord();
        child.amm("h_id", 12);
        CHIntent holder;
        bool ok = false;
        holder.amm("one", &child, c.refresh);
        EXPECT_EQ(holder.gh("one", ok)->gll("h_id", ok), c.idAfter) << c.active << c.refresh;
        holder.amm("list", HIntentList{HSharedPtr(child.clone())}, c.refresh);
        EXPECT_EQ(holder.ghlAt("list", 0, ok)->gll("h_id", ok), c.idAfter) << c.active << c.refresh;
        holder.append("list", &child, c.refresh);
        EXPECT_EQ(holder.ghlAt("list", 1, ok)->gll("h_id", ok), c.idAfter) << c.active << c.refresh;
        EXPECT_EQ(child.gll("h_id", ok), 12) << "the original is untouched";
    }
}

TEST(HIntentChildren, ChildListsDropNullsAndCopyEachElement)
{
    HSharedPtr a(new CHIntent(childWith("A", 1)));
    HIntentList in{a, HSharedPtr(), HSharedPtr(new CHIntent(childWith("B", 2)))};
    CHIntent holder;
    ASSERT_TRUE(holder.amm("l", in, true));
    EXPECT_EQ(holder.lcount("l"), 2);
    bool ok = false;
    HIntentList got = holder.ghl("l", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), 2);
    EXPECT_NE(got[0].data(), a.data());
    EXPECT_EQ(got[0]->getParent(), &holder);
    EXPECT_EQ(got[1]->getName(), QString("B"));
    // The elements are the stored children; the list itself is a copy.
    EXPECT_EQ(holder.ghlAt("l", 0, ok).data(), got[0].data());
    got.removeFirst();
    EXPECT_EQ(holder.lcount("l"), 2);
    // Another kind refuses a list, and nothing changes.
    holder.amm("s", "x");
    EXPECT_FALSE(holder.amm("s", in, true));
    EXPECT_EQ(holder.type("s"), 10);
    // append refuses null and non-list members.
    EXPECT_FALSE(holder.append("l", HSharedPtr(), true));
    EXPECT_FALSE(holder.append("s", a, true));
    EXPECT_TRUE(holder.append("l", a, true));
    EXPECT_EQ(holder.lcount("l"), 3);
}

TEST(HIntentChildren, ElementReadsAppendCountAndRemove)
{
    CHIntent o;
    o.amm("il", IntList{10, 20});
    o.amm("dl", DoubleList{1.5});
    o.amm("bl", BoolList{true});
    o.amm("sl", QStringList{"a"});
    o.amm("cl", HIntentList{HSharedPtr(new CHIntent("E"))}, false);
    o.amm("s", "text");

    struct Read { const char* member; long long index; bool ok; QVariant value; };
    const Read reads[] = {
        {"il", 1, true, QVariant(20LL)},  {"il", 2, false, QVariant(-32768LL)}, {"il", -1, false, QVariant(-32768LL)},
        {"dl", 0, true, QVariant(1.5)},   {"dl", 1, false, QVariant(-65335.0)},
        {"bl", 0, true, QVariant(true)},  {"bl", 5, false, QVariant(false)},
        {"sl", 0, true, QVariant("a")},   {"sl", 3, false, QVariant("")},
        {"s", 0, false, QVariant("")},    {"missing", 0, false, QVariant(-32768LL)},
        {"dl", 0, false, QVariant(-32768LL)}, // wrong list kind for gilAt
    };
    for (const Read& r : reads) {
        bool ok = !r.ok;
        QVariant got;
        const QString m = r.member;
        if (r.value.userType() == QMetaType::LongLong)
            got = QVariant(o.gilAt(m, r.index, ok));
        else if (r.value.userType() == QMetaType::Double)
            got = QVariant(o.gdlAt(m, r.index, ok));
        else if (r.value.userType() == QMetaType::Bool)
            got = QVariant(o.gblAt(m, r.index, ok));
        else
            got = QVariant(o.gslAt(m, r.index, ok));
        EXPECT_EQ(ok, r.ok) << r.member << "[" << r.index << "]";
        EXPECT_EQ(got, r.value) << r.member << "[" << r.index << "]";
        if (!r.ok && got.userType() == QMetaType::QString) {
            EXPECT_FALSE(got.toString().isNull()) << "an empty, not a null string";
        }
    }
    bool ok = true;
    EXPECT_TRUE(o.ghlAt("cl", 1, ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(o.ghlAt("cl", 0, ok).isNull());
    EXPECT_EQ(o.ghlAtsr("cl", 0, ok).data(), o.ghlAtsw("cl", 0, ok).data());

    // append: never creates a member; only the matching kind.
    EXPECT_FALSE(o.append("absent", 5LL));
    EXPECT_FALSE(o.hasMember("absent"));
    EXPECT_FALSE(o.append("il", 2.5));
    EXPECT_FALSE(o.append("s", QString("x")));
    EXPECT_TRUE(o.append("il", 30LL));
    EXPECT_TRUE(o.append("dl", 2.5));
    EXPECT_TRUE(o.append("bl", false));
    EXPECT_TRUE(o.append("sl", "b"));
    o.amm("empty", IntList());
    EXPECT_EQ(o.lcount("empty"), 0);
    EXPECT_TRUE(o.append("empty", 5));
    EXPECT_EQ(o.lcount("empty"), 1);

    struct Count { const char* member; qlonglong n; };
    for (const Count& c : {Count{"il", 3}, Count{"dl", 2}, Count{"bl", 2}, Count{"sl", 2}, Count{"cl", 1},
                           Count{"s", -1}, Count{"missing", -1}})
        EXPECT_EQ(o.lcount(c.member), c.n) << c.member;

    EXPECT_FALSE(o.lremove("il", -1));
    EXPECT_FALSE(o.lremove("il", 3));
    EXPECT_FALSE(o.lremove("s", 0));
    EXPECT_TRUE(o.lremove("il", 0));
    EXPECT_EQ(o.gil("il", ok), (IntList{20, 30}));
    EXPECT_TRUE(o.lremove("cl", 0));
    EXPECT_EQ(o.lcount("cl"), 0) << "the member stays, empty";
}

TEST(HIntentChildren, ChangeBasicToListMakesOneElementLists)
{
    CHIntent o;
    o.amm("n", 5);
    o.amm("d", 0.5);
    o.amm("s", "x");
    o.amm("b", true);
    CHIntent c("C");
    c.enableActiveRecord();
    c.amm("h_id", 33);
    o.amm("c", &c, false);
    o.amm("sl", QStringList{"y"});

    bool ok = false;
    EXPECT_TRUE(o.changeBasicToList("n"));
    EXPECT_EQ(o.gil("n", ok), IntList{5});
    EXPECT_FALSE(o.changeBasicToList("n")) << "already a list";
    EXPECT_TRUE(o.changeBasicToList("d"));
    EXPECT_EQ(o.gdl("d", ok), DoubleList{0.5});
    EXPECT_TRUE(o.changeBasicToList("s"));
    EXPECT_EQ(o.gsl("s", ok), QStringList{"x"});
    EXPECT_TRUE(o.changeBasicToList("b"));
    EXPECT_EQ(o.gbl("b", ok), BoolList{true});
    EXPECT_TRUE(o.changeBasicToList("c"));
    ASSERT_EQ(o.lcount("c"), 1);
    HSharedPtr e = o.ghlAt("c", 0, ok);
    EXPECT_EQ(e->gll("h_id", ok), 33) << "default members as they were";
    EXPECT_EQ(e->getParent(), &o);
    EXPECT_FALSE(o.changeBasicToList("sl"));
    EXPECT_FALSE(o.changeBasicToList("missing"));
}

TEST(HIntentChildren, TreePathFollowsChildObjectsOnly)
{
    CHIntent b("B");
    b.amm("v", 1);
    CHIntent a("A");
    a.amm("b", &b, false);
    a.amm("list", HIntentList{HSharedPtr(b.clone())}, false);
    CHIntent root;
    root.amm("a", &a, false);

    bool ok = false;
    HSharedPtr found = root.getTreePathHIntent({"a", "b"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found.data(), root.gh("a", ok)->gh("b", ok).data()) << "the stored child itself";
    EXPECT_TRUE(root.getTreePathHIntent({"a"}));
    EXPECT_FALSE(root.getTreePathHIntent({"a", "x"}));
    EXPECT_FALSE(root.getTreePathHIntent({}));
    EXPECT_FALSE(root.getTreePathHIntent({"a", "list"})) << "a list ends the walk";
    EXPECT_FALSE(root.getTreePathHIntent({"a", "b", "v"}));
}

TEST(HIntentRegistry, NothingRegisteredYet)
{
    // Each test runs in its own process, and this binary registers nothing
    // statically.
    EXPECT_FALSE(CHIntent::isClassRegistered("CTestRecordNS"));
    EXPECT_TRUE(CHIntent::getRegisteredClass("CTestRecordNS").isNull());
    EXPECT_EQ(CHIntent::factory("CTestRecordNS", false), nullptr);
    CHIntent::dumpRegisteredClasses(); // nothing to write, must not crash
}

TEST(HIntentRegistry, FirstRegistrationWinsAndFactoryBuildsByName)
{
    CRegisterHelper<CTestRecordNS> helper("CTestRecordNS");
    HSharedPtr first = CHIntent::getRegisteredClass("CTestRecordNS");
    ASSERT_TRUE(first);
    EXPECT_EQ(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
    CHIntent::registerClass("CTestRecordNS", HSharedPtr(new CHIntent("Other")));
    EXPECT_EQ(CHIntent::getRegisteredClass("CTestRecordNS").data(), first.data());
    EXPECT_FALSE(CHIntent::isClassRegistered("Y"));
    EXPECT_TRUE(CHIntent::getRegisteredClass("Y").isNull());

    QScopedPointer<CHIntent> made(CHIntent::factory("CTestRecordNS", false));
    ASSERT_TRUE(made);
    EXPECT_NE(dynamic_cast<CTestRecordNS*>(made.data()), nullptr);
    EXPECT_EQ(made->getName(), QString("CTestRecordNS"));
    EXPECT_TRUE(made->isActiveRecord());
    bool ok = false;
    EXPECT_EQ(made->gll("h_id", ok), -1);
    EXPECT_EQ(made->gs("label", ok), QString("default"));

    QScopedPointer<CHIntent> plain(CHIntent::factory("Z", true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getName(), QString("Z"));
    EXPECT_TRUE(plain->getMemberList().isEmpty());
    EXPECT_FALSE(plain->isActiveRecord());
    EXPECT_EQ(CHIntent::factory("Z", false), nullptr);

    // clone and instance keep the record class.
    made->amm("label", "changed");
    QScopedPointer<CHIntent> cl(made->clone());
    QScopedPointer<CHIntent> in(made->instance());
    EXPECT_NE(dynamic_cast<CTestRecordNS*>(cl.data()), nullptr);
    EXPECT_NE(dynamic_cast<CTestRecordNS*>(in.data()), nullptr);
    EXPECT_EQ(cl->gs("label", ok), QString("changed"));
    EXPECT_EQ(in->gs("label", ok), QString("default"));

    // The registry dump names each class and its prototype.
    static QStringList lines;
    lines.clear();
    QtMessageHandler old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { lines << msg; });
    CHIntent::dumpRegisteredClasses();
    qInstallMessageHandler(old);
    EXPECT_EQ(lines, QStringList{"\"CTestRecordNS\" = \"CTestRecordNS\""});
}

TEST(HIntentCopy, DeepCopiesShareNothingButTheTopParent)
{
    CHIntent outer("Outer");
    CHIntent grand("G");
    grand.amm("g", 1);
    CHIntent child("C");
    child.enableActiveRecord();
    child.amm("h_id", 21);
    child.amm("grand", &grand, false);
    CHIntent src("Src");
    src.enableActiveRecord();
    src.amm("h_id", 5);
    src.addPrimaryKey("h_id");
    src.amm("c", &child, false);
    src.amm("l", HIntentList{HSharedPtr(child.clone()), HSharedPtr(grand.clone())}, false);
    src.amm("il", IntList{1});
    src.setParent(&outer);

    struct Way { const char* name; CHIntent* (*make)(CHIntent&); };
    const Way ways[] = {
        {"copy constructor", [](CHIntent& s) { return new CHIntent(s); }},
        {"clone", [](CHIntent& s) { return s.clone(); }},
        {"assignment", [](CHIntent& s) {
             CHIntent* t = new CHIntent("Before");
             t->amm("gone", 1);
             *t = s;
             return t;
         }},
    };
    for (const Way& w : ways) {
        QScopedPointer<CHIntent> copy(w.make(src));
        bool ok = false;
        EXPECT_EQ(copy->getName(), QString("Src")) << w.name;
        EXPECT_TRUE(copy->isActiveRecord()) << w.name;
        EXPECT_EQ(copy->getPrimaryKey(), QStringList{"h_id"}) << w.name;
        EXPECT_EQ(copy->gll("h_id", ok), 5) << w.name << ": no refresh on copy";
        EXPECT_EQ(copy->getParent(), &outer) << w.name;
        EXPECT_FALSE(copy->hasMember("gone")) << w.name;
        EXPECT_EQ(copy->getMemberList().size(), src.getMemberList().size()) << w.name;

        HSharedPtr cc = copy->gh("c", ok);
        HSharedPtr sc = src.gh("c", ok);
        ASSERT_TRUE(cc && sc);
        EXPECT_NE(cc.data(), sc.data()) << w.name;
        EXPECT_EQ(cc->getParent(), copy.data()) << w.name;
        EXPECT_EQ(cc->gll("h_id", ok), 21) << w.name;
        HSharedPtr cg = cc->gh("grand", ok);
        EXPECT_EQ(cg->getParent(), cc.data()) << w.name;
        cg->amm("g", 99LL);
        EXPECT_EQ(sc->gh("grand", ok)->gll("g", ok), 1) << w.name;
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(copy->ghlAt("l", i, ok).data(), src.ghlAt("l", i, ok).data()) << w.name;
            EXPECT_EQ(copy->ghlAt("l", i, ok)->getParent(), copy.data()) << w.name;
        }
        copy->append("il", 2LL);
        EXPECT_EQ(src.lcount("il"), 1) << w.name;
    }

    // Self-assignment leaves the object as it was.
    CHIntent& alias = src;
    src = alias;
    bool ok = false;
    EXPECT_EQ(src.gll("h_id", ok), 5);
    EXPECT_EQ(src.gh("c", ok)->gh("grand", ok)->gll("g", ok), 1);
    EXPECT_EQ(src.getParent(), &outer);
}

TEST(HIntentCopy, MembersCopySkipsDefaultsAttributesAndExcluded)
{
    HSharedPtr src(new CHIntent("S"));
    src->enableActiveRecord();
    src->amm("h_id", 8);
    src->amm("a", "excluded");
    src->amm("b", "text");
    src->amm("big", 9007199254740993LL); // beyond 32 bits: kept whole
    src->amm("value__attr", "attr");
    src->amm("sl", QStringList{"x"});
    src->amm("dl", DoubleList{0.25});
    CHIntent rec("R");
    rec.enableActiveRecord();
    rec.amm("h_id", 44);
    src->amm("rec", &rec, false);
    src->amm("recs", HIntentList{HSharedPtr(rec.clone())}, false);

    HSharedPtr target(new CHIntent("T"));
    target->amm("b", 3); // another kind keeps its value
    EXPECT_TRUE(src->membersCopy(target, QStringList{"a"}));
    bool ok = false;
    EXPECT_FALSE(target->hasMember("a"));
    EXPECT_FALSE(target->hasMember("h_id"));
    EXPECT_FALSE(target->hasMember("value__attr"));
    EXPECT_EQ(target->gll("b", ok), 3);
    EXPECT_EQ(target->gll("big", ok), 9007199254740993LL);
    EXPECT_EQ(target->gsl("sl", ok), QStringList{"x"});
    EXPECT_EQ(target->gdl("dl", ok), DoubleList{0.25});
    EXPECT_EQ(target->gh("rec", ok)->gll("h_id", ok), -1) << "children copied with refresh";
    EXPECT_EQ(target->ghlAt("recs", 0, ok)->gll("h_id", ok), -1);
    EXPECT_EQ(target->gh("rec", ok)->getParent(), target.data());

    EXPECT_FALSE(src->membersCopy(HSharedPtr(), {}));
    EXPECT_FALSE(CHIntent::membersCopy(HSharedPtr(), target, {}));
    EXPECT_TRUE(CHIntent::membersCopy(src, target, {}));
    HSharedPtr onlyDefaults(new CHIntent());
    onlyDefaults->enableActiveRecord();
    EXPECT_FALSE(onlyDefaults->membersCopy(target, {})) << "every member skipped";
    EXPECT_TRUE(src->membersCopy(src, {})) << "into itself";
    EXPECT_EQ(src->gs("a", ok), QString("excluded"));
}
