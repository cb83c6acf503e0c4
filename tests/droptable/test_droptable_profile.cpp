// The object store under the table-drop utility's profile and, for the same
// case, under the agent's: each test runs once per profile, in its own
// process, with the profile chosen before any object is made.
#include "../objectstore/records.h"

#include "storeprofile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

using objtest::rawColumn;
using objtest::rawExec;
using objtest::rawScalar;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The smallest storable class, used as the child in the other two. The value given to amm sets the
// member's type, which becomes part of the column name: label is stored as label_h_STRING.
class CProfPart : public CHIntentInheritor
{
public:
    CProfPart() : CHIntentInheritor(QStringLiteral("CProfPart"))
    {
        amm("label", QString());
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CProfPart(*this); }
    CHIntent* instance() override { return new CProfPart(); }
};

// Holds a single child and a list of children, so that the tests can tell the two kinds of child
// apart. Links to listed children are kept in CProfHolder_polymorphic, with the parent's and
// child's row ids and the member name.
class CProfHolder : public CHIntentInheritor
{
public:
    CProfHolder() : CHIntentInheritor(QStringLiteral("CProfHolder"))
    {
        amm("name", QString());
        CProfPart part;
        amm("one", &part, false);
        amm("parts", HIntentList(), false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CProfHolder(*this); }
    CHIntent* instance() override { return new CProfHolder(); }
};

class CProfItem : public CHIntentInheritor
{
public:
    CProfItem() : CHIntentInheritor(QStringLiteral("CProfItem"))
    {
        amm("code", QString());
        // The LL matters: a long long member gets the column rank_h_LONGLONG, the name used in the
        // queries below.
        amm("rank", 0LL);
        amm("parts", HIntentList(), false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CProfItem(*this); }
    CHIntent* instance() override { return new CProfItem(); }
};

HSharedPtr part(const QString& label)
{
    HSharedPtr p(new CProfPart());
    p->amm("label", label);
    return p;
}

// Each test gets its own directory, database file and freshly made tables. The profile, the class
// registry and the connection pool belong to the whole process, so SetUp has to choose the profile
// before any class object exists, and TearDown resets the pool while the directory is still there.
class StoreProfileTest : public ::testing::TestWithParam<CStoreProfile::Profile>
{
protected:
    void SetUp() override
    {
        CStoreProfile::select(GetParam());
        ASSERT_TRUE(m_dir.isValid());
        m_file = m_dir.filePath("store.pdb");
        // Registered after the profile is chosen, as a program does.
        CHIntent::registerClass("CProfPart", HSharedPtr(new CProfPart()));
        CHIntent::registerClass("CProfHolder", HSharedPtr(new CProfHolder()));
        CHIntent::registerClass("CProfItem", HSharedPtr(new CProfItem()));
        // A class stays registered for the process: a test after one of the
        // other profile (all tests in one process) cannot run.
        if (CHIntent::getRegisteredClass("CProfPart")->hasMember("skunumber") != utility())
            GTEST_SKIP() << "needs a process of its own (as ctest runs it)";
        CaptureStdout();
        CDBConnectionPool::getInstance()->setFileName(m_file);
        for (const char* c : {"CProfPart", "CProfHolder", "CProfItem"})
            EXPECT_TRUE(CHIntent::getRegisteredClass(c)->createTable());
        // Creating the tables must print nothing under either profile, and the capture has to be
        // closed before a test opens its own.
        ASSERT_EQ(GetCapturedStdout(), "");
    }
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    bool utility() const { return GetParam() == CStoreProfile::Utility; }
    // The agent's expectation, or the utility's.
    template <typename T>
    T pick(T agent, T util) const
    {
        return utility() ? util : agent;
    }
    // Counts through a raw SQLite query on the file and not through the store, so an error in the
    // store cannot hide itself.
    int rows(const QString& table) const
    {
        return rawScalar(m_file, "SELECT count(*) FROM \"" + table + "\"").toInt();
    }
    // A successful save gives a positive row id, 1 for the first row of a new table; a refused one
    // gives 0.
    int save(const HSharedPtr& object) const { return object->save(-1, QString()); }

    QTemporaryDir m_dir;
    QString m_file;
};

HSharedPtr item(const QString& code, long long rank, const HIntentList& parts = HIntentList())
{
    HSharedPtr i(new CProfItem());
    i->amm("code", code);
    i->amm("rank", rank);
    i->amm("parts", parts, true);
    return i;
}

} // namespace

TEST_P(StoreProfileTest, PoolSetUpDefaultMembersTransactionsAndTheSaveCheck)
{
    // The journal mode the pool leaves in the file.
    EXPECT_EQ(rawScalar(m_file, "PRAGMA journal_mode"), pick<QString>("delete", "wal"));

    CProfPart fresh;
    bool ok = false;
    EXPECT_EQ(fresh.hasMember("skunumber"), utility());
    // A null QString compares equal to an empty one, so this line accepts both. The hasMember
    // check above is what tells the profiles apart.
    EXPECT_EQ(fresh.gs("skunumber", ok), pick<QString>(QString(), ""));
    const QStringList columns = rawColumn(m_file, "SELECT name FROM pragma_table_info('CProfPart')");
    EXPECT_EQ(columns.contains("skunumber_h_STRING"), utility());

    objtest::Trace trace;
    trace.attachToPool();
    EXPECT_GT(save(part("disk")), 0);
    // first() may not be called on an empty list, so a trace that caught nothing has to end the
    // test here.
    ASSERT_FALSE(trace.statements().isEmpty());
    EXPECT_EQ(trace.statements().first(), "BEGIN IMMEDIATE"); // both programs take the write lock at once

    // The object has a member that its class's table has no column for. The save is refused with 0
    // and the member list is printed; the wording of that message differs between the profiles.
    HSharedPtr odd = part("odd");
    odd->amm("extra", QString("x"));
    CaptureStdout();
    EXPECT_EQ(save(odd), 0);
    EXPECT_TRUE(QString::fromStdString(GetCapturedStdout())
                    .contains(pick<QString>("Current saveing members list", "Current saving members list")));
}

TEST_P(StoreProfileTest, ClearingEmptiesListedChildrenOnlyInTheUtility)
{
    CProfHolder holder;
    holder.amm("one", part("single").data(), false);
    holder.amm("parts", HIntentList{part("a"), part("b")}, false);
    bool ok = false;
    // These pointers keep the children alive past clearHIntent(), so that their state can be
    // looked at. In the utility a listed child loses its name and members; in the agent it stays
    // whole.
    const HIntentList listed = holder.ghl("parts", ok);
    const HSharedPtr single = holder.gh("one", ok);
    holder.clearHIntent();
    EXPECT_TRUE(holder.getMemberList().isEmpty());
    for (const HSharedPtr& child : listed) {
        EXPECT_EQ(child->getName(), pick<QString>("CProfPart", ""));
        EXPECT_EQ(child->getMemberList().isEmpty(), utility());
    }
    EXPECT_EQ(single->gs("label", ok), "single") << "a single child object is not emptied";

    // Destroying or overwriting a holder never empties children held elsewhere.
    HIntentList kept;
    {
        CProfHolder other;
        other.amm("parts", HIntentList{part("c")}, false);
        kept = other.ghl("parts", ok);
        CProfHolder replacement;
        other = replacement;
    }
    EXPECT_EQ(kept.first()->gs("label", ok), "c");
}

TEST_P(StoreProfileTest, JsonNullRules)
{
    CHIntent plain("plain");
    plain.amm("s", QString("NULL"));
    // The agent writes the text NULL as a JSON null, without quotes; the utility writes it as an
    // ordinary string.
    EXPECT_EQ(plain.generateJson(), pick<QString>("{\"s\":null}", "{\"s\":\"NULL\"}"));

    // An active-record object: the five shared default members stay out.
    const QString record = part("x")->generateJson();
    EXPECT_TRUE(record.contains("\"label\":\"x\""));
    EXPECT_EQ(record.contains("\"skunumber\":\"\""), utility()) << record.toStdString();
    EXPECT_FALSE(record.contains("h_id"));

    HSharedPtr read = CHIntent::toHIntentFromJson("{\"a\":null,\"b\":1}");
    ASSERT_TRUE(read);
    bool ok = false;
    // On reading, the agent keeps a member for a JSON null and the utility leaves it out, hence
    // two members against one.
    EXPECT_EQ(read->hasMember("a"), !utility());
    EXPECT_EQ(read->gll("b", ok), 1);
    EXPECT_EQ(read->getMemberList().size(), pick(2, 1));
}

TEST_P(StoreProfileTest, PlainXmlNamesAndTheQualifyFlag)
{
    // With qualify true both profiles keep the prefix of a child element. With false the utility
    // drops it, so x:item becomes item, while the agent still keeps it.
    auto read = [](const QString& text, bool qualify) {
        QXmlStreamReader r(text);
        return CHIntent::readXML(r, true, qualify);
    };
    bool ok = false;
    const QString doc = "<root xmlns:x=\"urn:x\"><x:item id=\"7\">abc</x:item><x:v>1</x:v><x:v>2</x:v>"
                        "<w>3</w></root>";
    struct Case {
        bool qualify;
        // expected member and value-member names, agent then utility
        const char* agentItem;
        const char* utilityItem;
        const char* agentList;
        const char* utilityList;
    };
    const Case cases[] = {{true, "x:item", "x:item", "x:v", "x:v"}, {false, "x:item", "item", "x:v", "v"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qualify ? "qualify" : "plain names");
        HSharedPtr root = read(doc, c.qualify);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->getName(), "root");
        const QString itemName = pick<QString>(c.agentItem, c.utilityItem);
        HSharedPtr itemObject = root->gh(itemName, ok);
        ASSERT_TRUE(itemObject) << root->getMemberList().join(',').toStdString();
        EXPECT_EQ(itemObject->getName(), itemName);
        // An attribute becomes a member named after it with __attr added. The text of an element
        // that has attributes goes into a member named after the element with __value, so that
        // name follows the prefix rule too.
        EXPECT_EQ(itemObject->gs("id__attr", ok), "7");
        EXPECT_EQ(itemObject->gs(itemName + "__value", ok), "abc");
        // The repeated element turns into one list of strings in document order, whereas w, found
        // once, is a plain string.
        EXPECT_EQ(root->gsl(pick<QString>(c.agentList, c.utilityList), ok), (QStringList{"1", "2"}));
        EXPECT_EQ(root->gs("w", ok), "3") << "an element without a prefix keeps its name";
    }
    // The root's own prefix, and the text reader, never qualify.
    HSharedPtr prefixedRoot = read("<x:root xmlns:x=\"urn:x\"><a>1</a></x:root>", true);
    ASSERT_TRUE(prefixedRoot);
    EXPECT_EQ(prefixedRoot->getName(), pick<QString>("x:root", "root"));
    HSharedPtr fromText = CHIntent::toHIntentFromNormalXML(doc);
    ASSERT_TRUE(fromText);
    EXPECT_TRUE(fromText->hasMember(pick<QString>("x:item", "item")));

    const QString file = m_dir.filePath("plain.xml");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(doc.toUtf8());
    // Closing writes out Qt's buffer; without it the reader below could find a short or empty
    // file.
    out.close();
    // The file reader takes the qualify flag, so with true the prefix stays in both profiles,
    // unlike in the text reader above.
    HSharedPtr fromFile = CHIntent::toHIntentFromNormalXMLFile(file, true);
    ASSERT_TRUE(fromFile);
    EXPECT_TRUE(fromFile->hasMember("x:item"));
}

TEST_P(StoreProfileTest, XmlParseErrorsArePrintedOncePerOpenLevel)
{
    const std::string line = "Error message during xml reading is : ";
    // Counts how often the message occurs. Starting one character past the last match is enough,
    // as the text cannot overlap itself.
    auto printedLines = [&](const std::string& out) {
        int n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        return n;
    };
    CaptureStdout();
    EXPECT_FALSE(CHIntent::toHIntentFromNormalXML("<a><b><c>text"));
    // Three elements, a, b and c, are open where the text breaks off, and the utility prints one
    // line for each. The agent prints none. Neither returns an object.
    EXPECT_EQ(printedLines(GetCapturedStdout()), pick(0, 3));

    CaptureStdout();
    EXPECT_FALSE(CHIntent::toHIntent(QString("<CHIntent CType=\"CProfPart\"><Member Name=\"label\" Type=\"String\">")));
    // The typed reader prints one line here, although both CHIntent and Member are still open.
    EXPECT_EQ(printedLines(GetCapturedStdout()), pick(0, 1));

    // The typed form from a file the caller opened.
    const QString path = m_dir.filePath("typed.xml");
    QFile empty(path);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    CaptureStdout();
    // This file and the next are both closed when handed over. The empty one gives neither an
    // object nor output; the one with content makes the utility print one line.
    EXPECT_FALSE(CHIntent::toHIntent(empty));
    EXPECT_EQ(GetCapturedStdout(), "");

    QFile typed(path);
    ASSERT_TRUE(typed.open(QIODevice::WriteOnly));
    typed.write(part("disk")->toXml(false).toUtf8());
    typed.close();
    CaptureStdout();
    EXPECT_FALSE(CHIntent::toHIntent(typed)) << "not opened";
    EXPECT_EQ(printedLines(GetCapturedStdout()), pick(0, 1));
    // The same file, now opened for reading by the caller, gives the object back with its label.
    ASSERT_TRUE(typed.open(QIODevice::ReadOnly));
    HSharedPtr back = CHIntent::toHIntent(typed);
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->gs("label", ok), "disk");
}

TEST_P(StoreProfileTest, ListFormFindAndRemoveByValues)
{
    HSharedPtr prototype = CHIntent::getRegisteredClass("CProfItem");
    // The literals are taken apart and bound as ?1 and ?2, so the quote in a'b never reaches the
    // SQL text. An empty sort member means ordering by row id, and an offset of 0 leaves just the
    // count after LIMIT.
    const CHIntent::BuiltQuery q =
        prototype->makeSearchQuery("code", CHIntent::stringLiterals({"a", "a'b"}), 0, 10, "", true, false, true);
    EXPECT_EQ(q.sql, "SELECT h_id_h_LONGLONG FROM \"CProfItem\" WHERE \"code_h_STRING\" IN (?1,?2) ORDER BY "
                     "\"h_id_h_LONGLONG\" ASC LIMIT 10 ");
    EXPECT_EQ(q.values, (QStringList{"a", "a'b"}));
    const CHIntent::BuiltQuery withAttachment =
        prototype->makeSearchQuery("code", "'a'", 5, 10, "rank", false, true, true);
    // Offset 5 and count 10 give "LIMIT 5 , 10". The false after "rank" turns the order to DESC.
    EXPECT_EQ(withAttachment.sql, "SELECT h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG FROM "
                                  "\"CProfItem\" WHERE \"code_h_STRING\" IN (?1) ORDER BY \"rank_h_LONGLONG\" DESC "
                                  "LIMIT 5 , 10");
    // The text must be quoted literals separated by commas. An empty text, a missing quote, a
    // missing or trailing comma and anything after the list each give an empty query, as does a
    // member the class does not have.
    for (const char* refused : {"", "a", "'a", "'a' 'b'", "'a',", "'a');DROP TABLE x;--"})
        EXPECT_TRUE(prototype->makeSearchQuery("code", refused, 0, 10, "", true, false, true).isEmpty()) << refused;
    EXPECT_TRUE(prototype->makeSearchQuery("nope", "'a'", 0, 10, "", true, false, true).isEmpty());

    for (const HSharedPtr& i : {item("a", 3, {part("p1")}), item("b", 1), item("a'b", 2, {part("p2"), part("p3")}),
                                item("a", 0), item("c", 4)})
        ASSERT_GT(save(i), 0);
    bool ok = false;
    // The codes a and a'b match the rows with rank 3, 2 and 0, which come back as 0, 2, 3. A count
    // of -1 sets no limit.
    HIntentList found = CHIntent::findValuesInList("CProfItem", ok, "code", {"a", "a'b"}, 0, -1, "rank", true);
    EXPECT_TRUE(ok);
    QList<long long> ranks;
    for (const HSharedPtr& f : found)
        ranks << f->gll("rank", ok);
    EXPECT_EQ(ranks, (QList<long long>{0, 2, 3}));
    // Index 1 is the object with rank 2, saved with the children p2 and p3.
    EXPECT_EQ(found.at(1)->lcount("parts"), 2) << "loaded whole";
    // Two ways to be refused: no values for a real member, then a value for a member that does not
    // exist. Both give an empty list and set ok to false.
    for (const QStringList& refused : {QStringList(), QStringList{"a"}}) {
        const QString member = refused.isEmpty() ? "code" : "nope";
        EXPECT_TRUE(CHIntent::findValuesInList("CProfItem", ok, member, refused, 0, -1, "", true).isEmpty());
        EXPECT_FALSE(ok);
    }
    EXPECT_TRUE(CHIntent::findValuesInList("CNoSuchClass", ok, "code", {"a"}, 0, -1, "", true).isEmpty());
    EXPECT_FALSE(ok);

    // Nothing matched, no values and an unknown class all give false and leave the five rows in
    // place.
    EXPECT_FALSE(CHIntent::removeValuesInList("CProfItem", "code", {"zz"}));
    EXPECT_FALSE(CHIntent::removeValuesInList("CProfItem", "code", {}));
    EXPECT_FALSE(CHIntent::removeValuesInList("CNoSuchClass", "code", {"a"}));
    EXPECT_EQ(rows("CProfItem"), 5);
    // Removes three of the five objects, both with code a and the one with a'b. These owned p1, p2
    // and p3, so no child row and no link row may remain; b and c had none.
    EXPECT_TRUE(CHIntent::removeValuesInList("CProfItem", "code", {"a", "a'b"}));
    EXPECT_EQ(rawColumn(m_file, "SELECT code_h_STRING FROM CProfItem ORDER BY rank_h_LONGLONG"),
              (QStringList{"b", "c"}));
    EXPECT_EQ(rows("CProfPart"), 0) << "their children went with them";
    EXPECT_EQ(rows("CProfItem_polymorphic"), 0);
}

TEST_P(StoreProfileTest, RemovalProbesTheTableFirstInTheUtility)
{
    // A saved tree whose child table is gone: nothing is deleted either way.
    HSharedPtr saved = item("kept", 1, {part("p")});
    ASSERT_GT(save(saved), 0);
    // The rename goes through a connection outside the store, which still expects the table under
    // its old name.
    rawExec(m_file, "ALTER TABLE CProfPart RENAME TO CProfPartAway");
    CaptureStdout();
    EXPECT_FALSE(saved->remove());
    const QString printed = QString::fromStdString(GetCapturedStdout());
    // The object's row and its link row must both survive, so a failure at the child undoes or
    // prevents the whole removal.
    EXPECT_EQ(rows("CProfItem"), 1);
    EXPECT_EQ(rows("CProfItem_polymorphic"), 1);
    EXPECT_EQ(printed.contains("CProfPart Error 1 :: no such table: CProfPart"), true);

    // An unsaved object of a class without a table: the agent has nothing to
    // delete, the utility's probe fails.
    CaptureStdout();
    CProfPart unsaved;
    EXPECT_EQ(unsaved.remove(), !utility());
    EXPECT_EQ(QString::fromStdString(GetCapturedStdout()).contains("no such table: CProfPart"), utility());
    bool ok = false;
    // An object that was not saved has the row id -1, and the removal attempt leaves it so.
    EXPECT_EQ(unsaved.gll("h_id", ok), -1);
}

TEST_P(StoreProfileTest, DropTablesTakesLinkTablesOnlyInTheUtility)
{
    CaptureStdout();
    // The name is given in small letters and still finds CProfPart. What is printed is caught to
    // keep the test output short and is not checked.
    EXPECT_TRUE(CHIntent::dropTables({"cprofpart"}));
    GetCapturedStdout();
    const QStringList tables = CHIntent::getTableList();
    EXPECT_FALSE(tables.contains("CProfPart"));
    EXPECT_EQ(tables.contains("CProfPart_polymorphic"), !utility());
}

TEST_P(StoreProfileTest, JoinOrderAndRecordIdsAboveThirtyTwoBits)
{
    for (const char* code : {"m", "a", "z"})
        ASSERT_GT(save(item(code, 0)), 0);
    bool ok = false;
    // The flag after the sort column is false and the rows come in ascending order, whereas
    // findValuesInList above gets ascending order with true.
    HIntentList sorted = CHIntent::join({"CProfItem.code"}, ok, "", "", "CProfItem.code", false, 0, -1);
    EXPECT_TRUE(ok);
    QStringList codes;
    for (const HSharedPtr& row : sorted)
        codes << row->gs("code", ok);
    EXPECT_EQ(codes, (QStringList{"a", "m", "z"}));
    CaptureStdout();
    // A sort column the class does not have makes the whole join fail: an empty list and ok set to
    // false.
    EXPECT_TRUE(CHIntent::join({"CProfItem.code"}, ok, "", "", "CProfItem.nope", false, 0, -1).isEmpty());
    EXPECT_FALSE(ok);
    GetCapturedStdout();

    // A holder whose row id is 2^32 + 5 and one whose id is 5, each with its
    // own children: cut to 32 bits, the first would load the second's.
    HSharedPtr small(new CProfHolder());
    small->amm("name", QString("small"));
    small->amm("parts", HIntentList{part("small-child")}, true);
    ASSERT_EQ(save(small), 1);
    // 4294967301 is 4294967296 + 5, so its low 32 bits are 5, the id that small is moved to
    // together with its link row. The child big-child has to be inserted before its link, as max()
    // picks the newest part. Both holders and children then exist under ids that differ in the
    // upper half alone.
    rawExec(m_file, "UPDATE CProfHolder SET h_id_h_LONGLONG = 5;"
                    "UPDATE CProfHolder_polymorphic SET parent_id = 5;"
                    "INSERT INTO CProfHolder (h_id_h_LONGLONG, name_h_STRING) VALUES (4294967301, 'big');"
                    "INSERT INTO CProfPart (label_h_STRING) VALUES ('big-child');"
                    "INSERT INTO CProfHolder_polymorphic (parent_id, child_id, child_type, child_name) "
                    "SELECT 4294967301, max(h_id_h_LONGLONG), 'CProfPart', 'parts' FROM CProfPart;");
    // Sorting by name puts big before small. If the id were cut, big would show small-child.
    HIntentList rows = CHIntent::join({"CProfHolder.name", "CProfHolder.parts"}, ok, "", "", "CProfHolder.name",
                                      false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 2);
    QStringList seen;
    for (const HSharedPtr& row : rows) {
        QStringList labels;
        for (const HSharedPtr& child : row->ghl("parts", ok))
            labels << child->gs("label", ok);
        seen << row->gs("name", ok) + ":" + labels.join(',');
    }
    EXPECT_EQ(seen, (QStringList{"big:big-child", "small:small-child"}));
}

TEST_P(StoreProfileTest, RewrittenSqlTextAndClosingThePoolsConnections)
{
    for (long long rank : {1, 2})
        ASSERT_GT(save(item("old", rank)), 0);
    // The object in this list tells the call which class the names in the text belong to, so that
    // CProfItem.code can become the column code_h_STRING.
    const HIntentList objects{HSharedPtr(new CProfItem())};
    CaptureStdout();
    // SQLite accepts no table name before a column in SET. The column there carries the |$| mark,
    // while the one in WHERE does not. Of the ranks 1 and 2 just the second passes the condition,
    // so the codes read old, new.
    EXPECT_TRUE(CHIntent::executeSqlQuery("UPDATE CProfItem SET CProfItem.code|$| = 'new' WHERE CProfItem.rank > 1",
                                          objects));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(rawColumn(m_file, "SELECT code_h_STRING FROM CProfItem ORDER BY rank_h_LONGLONG"),
              (QStringList{"old", "new"}));
    CaptureStdout();
    EXPECT_FALSE(CHIntent::executeSqlQuery("UPDATE CProfItem SET CProfItem.nope|$| = 1", objects));
    EXPECT_TRUE(QString::fromStdString(GetCapturedStdout()).contains("Error while executing the statement"));

    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    // Without an idle connection the check after cleanUpDB() would prove nothing.
    ASSERT_GT(pool->idleCount(), 0);
    pool->cleanUpDB();
    EXPECT_EQ(pool->idleCount(), 0);
    EXPECT_EQ(CHIntent::recordCount("CProfItem"), 2) << "a new connection is opened as needed";
}

// Runs each test above once per profile. The last argument gives the two runs the names Agent and
// Utility in place of index numbers, so that one of them can be picked by name and started in a
// process of its own. GoogleTest needs these names to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Profiles, StoreProfileTest,
                         ::testing::Values(CStoreProfile::Agent, CStoreProfile::Utility),
                         [](const ::testing::TestParamInfo<CStoreProfile::Profile>& info) {
                             return info.param == CStoreProfile::Utility ? std::string("Utility")
                                                                         : std::string("Agent");
                         });
