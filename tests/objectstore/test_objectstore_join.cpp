// Joins over several persisted classes: statement and column naming, star
// expansion, aliases, conditions, grouping, limits and child loading.
#include "queryrecords.h"

#include <QSet>

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

int saveFoo(const QString& name, const QStringList& parts, const QString& one)
{
    CJoinFoo foo;
    foo.amm("name", name);
    HIntentList list;
    for (const QString& p : parts)
        list << part(p);
    foo.amm("parts", list, true);
    foo.amm("one", part(one).data(), true);
    return foo.save(-1, QString());
}

int saveBar(long long fooId, const QString& title, const QString& name)
{
    CJoinBar bar;
    bar.amm("fooId", fooId);
    bar.amm("title", title);
    bar.amm("name", name);
    bar.amm("score", 1.5);
    bar.amm("tags", QStringList{"t1", "", "t3"});
    return bar.save(-1, QString());
}

QSet<QString> members(const HSharedPtr& o)
{
    const QStringList names = o->getMemberList();
    return QSet<QString>(names.begin(), names.end());
}

} // namespace

TEST_F(ObjectStoreTest, JoinStatementAndColumnNaming)
{
    const int foo = saveFoo("f", {"p1", "p2"}, "o");
    saveBar(foo, "x", "b");
    saveBar(foo, "y", "b");
    Trace trace;
    trace.attachToPool();
    bool ok = false;
    const HIntentList rowsFound =
        CHIntent::join({"CJoinFoo.name(fooName)", "CJoinFoo.parts", "CJoinBar.title"}, ok,
                       "CJoinFoo.h_id = CJoinBar.fooId and CJoinBar.title = {x}", "", false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(trace.statements().isEmpty());
    EXPECT_EQ(trace.statements().at(0),
              "SELECT \"CJoinFoo\".\"name_h_STRING\" AS \"CJoinFoo___fooName_h_STRING\","
              "\"CJoinFoo\".\"parts_h_HINTENTLIST\" AS \"CJoinFoo___parts_h_HINTENTLIST_orig_parts\","
              "\"CJoinBar\".\"title_h_STRING\" AS \"CJoinBar___title_h_STRING\","
              "\"CJoinFoo\".\"h_id_h_LONGLONG\" AS \"CJoinFoo___h_id_h_LONGLONG\","
              "\"CJoinBar\".\"h_id_h_LONGLONG\" AS \"CJoinBar___h_id_h_LONGLONG\" "
              "FROM \"CJoinBar\",\"CJoinFoo\" "
              "WHERE \"CJoinFoo\".\"h_id_h_LONGLONG\" = \"CJoinBar\".\"fooId_h_LONGLONG\" AND "
              "\"CJoinBar\".\"title_h_STRING\" = ?1");
    ASSERT_EQ(rowsFound.size(), 1);
    const HSharedPtr row = rowsFound.at(0);
    EXPECT_EQ(row->getName(), "CHIntent");
    EXPECT_EQ(members(row), (QSet<QString>{"fooName", "parts", "title"})) << "implicit id columns are no members";
    EXPECT_EQ(row->gs("fooName", ok), "f");
    EXPECT_EQ(row->gs("title", ok), "x");
    EXPECT_EQ(texts(row->ghl("parts", ok), "label"), (QStringList{"p1", "p2"}));

    // The qualified column helper.
    struct Case {
        const char* variable;
        const char* qualified;
        const char* printed;
    };
    const Case cases[] = {
        {"CJoinFoo.name", "CJoinFoo.name_h_STRING", ""},
        {" CJoinBar . score ", "CJoinBar.score_h_DOUBLE", ""},
        {"CJoinBar.*", "CJoinBar.*", ""},
        {"CJoinFoo.one", "CJoinFoo.one_h_HINTENT", ""},
        {"CJoinFoo", "", ""},
        {"a.b.c", "", ""},
        {" CJoinNope.name", "", "Class  CJoinNope not registered or doesn't exist\n"},
        {"CJoinPlain.x", "", "Class CJoinPlain is not an active record enabled class\n"},
        {"CJoinFoo.nope", "", "Variable nope not found in class CJoinFoo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        CaptureStdout();
        EXPECT_EQ(CHIntent::createTabledotVariable(c.variable), c.qualified);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
}

TEST_F(ObjectStoreTest, JoinSelectListsStarsAndAliases)
{
    const int foo = saveFoo("f", {"p1"}, "o");
    saveBar(foo, "t", "barname");
    const QSet<QString> fooMembers = members(HSharedPtr(new CJoinFoo()));
    const QSet<QString> barMembers = members(HSharedPtr(new CJoinBar()));
    struct Case {
        QStringList variables;
        QSet<QString> expected;
    };
    const Case cases[] = {
        {{"CJoinFoo.name"}, {"name"}},
        {{"CJoinFoo.name(n)"}, {"n"}},
        {{" CJoinFoo . name ( n ) "}, {"n"}},
        {{"CJoinFoo.h_id"}, {"h_id"}},
        {{"CJoinFoo.h_id(id)"}, {"id"}},
        {{"CJoinFoo.*"}, fooMembers},
        {{"CJoinFoo.*(x)"}, fooMembers},
        {{"CJoinBar.*", "CJoinFoo.name(fooName)"}, barMembers + QSet<QString>{"fooName"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.variables.join(" ")));
        bool ok = false;
        CaptureStdout();
        const HIntentList found = CHIntent::join(c.variables, ok, "", "", false, 0, -1);
        EXPECT_EQ(GetCapturedStdout(), "");
        ASSERT_TRUE(ok);
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(members(found.at(0)), c.expected);
    }
    bool ok = false;
    HSharedPtr star = CHIntent::join({"CJoinBar.*"}, ok, "", "", false, 0, -1).value(0);
    ASSERT_TRUE(star);
    EXPECT_EQ(star->gll("fooId", ok), foo);
    EXPECT_EQ(star->gd("score", ok), 1.5);
    EXPECT_EQ(star->gsl("tags", ok), (QStringList{"t1", "", "t3"}));
    EXPECT_EQ(star->gll("attachable_id", ok), -1);
    HSharedPtr id = CHIntent::join({"CJoinFoo.h_id"}, ok, "", "", false, 0, -1).value(0);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->gll("h_id", ok), foo);
    // The same alias twice: the later column wins.
    HSharedPtr same = CHIntent::join({"CJoinFoo.name", "CJoinBar.name"}, ok, "", "", false, 0, -1).value(0);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->gs("name", ok), "barname");
}

TEST_F(ObjectStoreTest, JoinRefusalsRunNoStatement)
{
    saveFoo("f", {}, "o");
    struct Case {
        QStringList variables;
        const char* condition;
        const char* groupBy;
        const char* printed;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{"nodot"}, "", "", ""},
        {{"CJoinFoo.name", "nodot"}, "", "", ""},
        {{"CJoinNope.name"}, "", "", "Class CJoinNope not registered or doesn't exist\n"},
        {{"CJoinNope.*"}, "", "", "Class CJoinNope not registered or doesn't exist\n"},
        {{"CJoinPlain.*"}, "", "", "Class CJoinPlain is not an active record enabled class\n"},
        {{"CJoinFoo.nope"}, "", "", "Variable nope not found in class CJoinFoo\n"},
        {{"count(CJoinFoo.name)"}, "", "", ""},
        {{"CJoinFoo.name()"}, "", "", ""},
        {{"CJoinFoo.name(a\"b)"}, "", "", "Alias a\"b refused: not a plain name\n"},
        {{"CJoinFoo.name(x___y)"}, "", "", "Alias x___y refused: not a plain name\n"},
        {{"CJoinFoo.name(x_h_y)"}, "", "", "Alias x_h_y refused: not a plain name\n"},
        {{"CJoinFoo.name"}, "CJoinFoo.name = {", "", "Error parsing ident/value at CJoinFoo.name = \n"},
        {{"CJoinFoo.name"}, "name = {f}", "", ""},
        {{"CJoinFoo.name"}, "CJoinFoo.name = 5", "", ""},
        {{"CJoinFoo.name"}, "CJoinBaz.nope = {1}", "", "Variable nope not found in class CJoinBaz\n"},
        {{"CJoinFoo.name"}, "", "CJoinFoo.nope", "Variable nope not found in class CJoinFoo\n"},
    };
    Trace trace;
    trace.attachToPool();
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.variables.join(" ") + " | " + c.condition + " | " + c.groupBy));
        bool ok = true;
        CaptureStdout();
        EXPECT_TRUE(CHIntent::join(c.variables, ok, c.condition, c.groupBy, false, 0, -1).isEmpty());
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(trace.statements().isEmpty()) << str(trace.statements().join("\n"));
    }
}

TEST_F(ObjectStoreTest, JoinConditionsLimitsDistinctAndGrouping)
{
    QList<int> foos;
    for (int i = 0; i < 25; ++i)
        foos << saveFoo(QString("f%1").arg(i, 2, 10, QChar('0')), {}, "o");
    for (const bool flag : {true, false, false}) {
        CJoinBaz baz;
        baz.amm("flag", flag);
        ASSERT_GT(baz.save(-1, QString()), 0);
    }
    saveBar(foos.at(0), "x' OR '1'='1", "b");
    saveBar(foos.at(1), "x", "b");
    saveBar(foos.at(2), "x", "b");

    struct Case {
        const char* what;
        QStringList variables;
        const char* condition;
        const char* groupBy;
        bool distinct;
        int offset;
        int count;
        QStringList expected; // member "v" of each row
        const char* sqlTail;  // end of the statement
    };
    const Case cases[] = {
        {"count -1 ignores the offset", {"CJoinFoo.name(v)"}, "CJoinFoo.name < {f03}", "", false, 5, -1,
         {"f00", "f01", "f02"}, "< ?1"},
        {"count 10, offset 0", {"CJoinFoo.name(v)"}, "", "", false, 0, 10,
         {"f00", "f01", "f02", "f03", "f04", "f05", "f06", "f07", "f08", "f09"}, " LIMIT 10"},
        {"count 10, offset 20", {"CJoinFoo.name(v)"}, "", "", false, 20, 10, {"f20", "f21", "f22", "f23", "f24"},
         " LIMIT 20 , 10"},
        {"a class only in the condition joins the FROM list", {"CJoinFoo.name(v)"},
         "CJoinBaz.flag = {TRUE} and CJoinFoo.name <= {f01}", "", false, 0, -1, {"f00", "f01"},
         "FROM \"CJoinFoo\",\"CJoinBaz\" WHERE \"CJoinBaz\".\"flag_h_BOOL\" = ?1 AND \"CJoinFoo\".\"name_h_STRING\" <= ?2"},
        {"a value that looks like SQL is one comparison", {"CJoinBar.title(v)"}, "CJoinBar.title = {x' OR '1'='1}",
         "", false, 0, -1, {"x' OR '1'='1"}, "= ?1"},
        // Baz is only in the condition: each Bar row comes once per matching
        // Baz row, and DISTINCT folds them (Bar's own id column keeps Bar rows apart).
        {"rows repeated by a condition-only class", {"CJoinBar.title(v)"}, "CJoinBaz.flag = {FALSE}", "", false, 0,
         -1, {"x' OR '1'='1", "x' OR '1'='1", "x", "x", "x", "x"}, "= ?1"},
        {"distinct", {"CJoinBar.title(v)"}, "CJoinBaz.flag = {FALSE}", "", true, 0, -1, {"x' OR '1'='1", "x", "x"},
         "= ?1"},
        {"grouping", {"CJoinBar.name(v)"}, "", "CJoinBar.name", false, 0, -1, {"b"},
         " GROUP BY \"CJoinBar\".\"name_h_STRING\""},
        {"columns compared across classes", {"CJoinFoo.name(v)"}, "CJoinFoo.h_id = CJoinBar.fooId and CJoinBar.title = {x}",
         "", false, 0, -1, {"f01", "f02"}, "= ?1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace trace;
        trace.attachToPool();
        bool ok = false;
        CaptureStdout();
        const HIntentList found =
            CHIntent::join(c.variables, ok, c.condition, c.groupBy, c.distinct, c.offset, c.count);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(ok);
        // Without ORDER BY the row order is SQLite's: compare sorted.
        QStringList values = texts(found, "v");
        QStringList expected = c.expected;
        values.sort();
        expected.sort();
        EXPECT_EQ(values, expected);
        EXPECT_TRUE(trace.statements().value(0).endsWith(c.sqlTail)) << str(trace.statements().value(0));
    }
}

TEST_F(ObjectStoreTest, JoinLoadsTheChildrenOfFetchedChildMembers)
{
    const int withParts = saveFoo("a", {"p1", "p2", "p3"}, "single");
    const int placeholder = saveFoo("b", {}, "dropped");
    // "b" keeps its child-object column but loses the link row that lists it.
    rawExec(dbFile(), QString("DELETE FROM CJoinFoo_polymorphic WHERE parent_id=%1 AND child_name='one'")
                          .arg(placeholder));
    bool ok = false;
    const HIntentList found =
        CHIntent::join({"CJoinFoo.name", "CJoinFoo.parts(list)", "CJoinFoo.one"}, ok, "", "", false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(found.size(), 2);
    const HSharedPtr a = found.at(0)->gs("name", ok) == "a" ? found.at(0) : found.at(1);
    const HSharedPtr b = a == found.at(0) ? found.at(1) : found.at(0);
    EXPECT_EQ(texts(a->ghl("list", ok), "label"), (QStringList{"p1", "p2", "p3"}));
    ASSERT_TRUE(a->gh("one", ok));
    EXPECT_EQ(a->gh("one", ok)->gs("label", ok), "single");
    EXPECT_GT(a->gh("one", ok)->gi("h_id", ok), 0) << "the stored child, with its row id";
    EXPECT_TRUE(b->ghl("list", ok).isEmpty());
    ASSERT_TRUE(b->gh("one", ok));
    EXPECT_EQ(b->gh("one", ok)->getName(), "CTestPart");
    EXPECT_EQ(b->gh("one", ok)->gs("label", ok), "") << "the empty placeholder";
    EXPECT_EQ(b->gh("one", ok)->gi("h_id", ok), -1);

    // An alias on the id column hides the row id from the child loading.
    const HIntentList hidden =
        CHIntent::join({"CJoinFoo.h_id(id)", "CJoinFoo.parts"}, ok, "CJoinFoo.name = {a}", "", false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(hidden.size(), 1);
    EXPECT_EQ(hidden.at(0)->gll("id", ok), withParts);
    EXPECT_TRUE(hidden.at(0)->ghl("parts", ok).isEmpty());

    // A link row naming a class that is not registered fails the join.
    rawExec(dbFile(), QString("UPDATE CJoinFoo_polymorphic SET child_type='CNoSuch' WHERE parent_id=%1")
                          .arg(withParts));
    EXPECT_TRUE(CHIntent::join({"CJoinFoo.parts"}, ok, "", "", false, 0, -1).isEmpty());
    EXPECT_FALSE(ok);
}
