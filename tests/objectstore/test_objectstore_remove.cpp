// Removing records: trees with their children and link rows, by object, by
// member values and for a whole class; failures leave everything as it was.
#include "queryrecords.h"

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The order matters. The tests compare counts by position, and the failure test relies on
// CTestPart_polymorphic being last so that it can leave that table out by shortening the list.
const QStringList kTables{"CTestAll", "CTestAll_polymorphic", "CTestPart", "CTestPart_polymorphic"};

// Row counts of the tree tables, in kTables order.
QList<int> counts(const QString& file)
{
    QList<int> out;
    for (const QString& t : kTables)
        out << rows(file, t);
    return out;
}

// A parent with one child object and a child list of two, the second of
// which has a child of its own.
CTestAll savedTree()
{
    // One call adds one CTestAll row, three rows in CTestAll_polymorphic (single, first, second),
    // four CTestPart rows with the grandchild, and one row in CTestPart_polymorphic. The save is
    // checked with EXPECT because an ASSERT cannot be used in a function that returns a value.
    CTestAll all;
    all.amm("text", QString("parent"));
    all.amm("one", part("single").data(), true);
    HSharedPtr second = part("second");
    second->amm("sub", HIntentList{part("grandchild")}, true);
    all.amm("many", HIntentList{part("first"), second}, true);
    EXPECT_GT(all.save(-1, QString()), 0);
    return all;
}

// Row ids in a fixed order: the parent, its "one" child, then the "many" elements, each followed
// by its own "sub" elements. For savedTree() that gives five ids, and first() is the parent's.
QList<int> ids(const CTestAll& all)
{
    bool ok = false;
    QList<int> out{all.gi("h_id", ok), all.gh("one", ok)->gi("h_id", ok)};
    for (const HSharedPtr& c : all.ghl("many", ok)) {
        out << c->gi("h_id", ok);
        for (const HSharedPtr& g : c->ghl("sub", ok))
            out << g->gi("h_id", ok);
    }
    return out;
}

} // namespace

TEST_F(ObjectStoreTest, RemovingATreeTakesItsChildrenAndLinkRows)
{
    CTestAll keep = savedTree(); // another tree that must stay whole
    // The baseline holds the tree in keep alone. The absolute numbers checked next need tables
    // that are empty when the test starts.
    const QList<int> before = counts(dbFile());
    EXPECT_EQ(before, (QList<int>{1, 3, 4, 1}));

    struct Case {
        const char* what;
        int dropHeld; // index of the "many" element dropped from memory before removal, -1 none
    };
    // Index 1 is "second", which carries the grandchild. Once it is dropped from memory, the
    // parent object no longer leads to either of them, so their rows have to be found through what
    // is stored.
    const Case cases[] = {{"every child held in memory", -1}, {"a stored child no longer held", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestAll all = savedTree();
        bool ok = false;
        if (c.dropHeld >= 0) {
            ASSERT_TRUE(all.lremove("many", c.dropHeld)); // the one with the grandchild
        }
        // The capture has to be ended by GetCapturedStdout before the next case starts a new one.
        // An empty result shows that a successful removal prints nothing.
        CaptureStdout();
        EXPECT_TRUE(all.remove());
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(counts(dbFile()), before) << "only the other tree is left";
        EXPECT_EQ(all.gi("h_id", ok), -1);
        // A removed object is back to row id -1, children included. That is what lets the save
        // further down insert rather than write back to a row that is gone.
        EXPECT_EQ(all.gh("one", ok)->gi("h_id", ok), -1);
        for (const HSharedPtr& child : all.ghl("many", ok))
            EXPECT_EQ(child->gi("h_id", ok), -1);
        EXPECT_EQ(all.gs("text", ok), "parent") << "other members stay";
        // Saving it again inserts a new record.
        const int again = all.save(-1, QString());
        EXPECT_GT(again, ids(keep).first());
        // Without this second removal the saved copy would upset the counts of the next case, and
        // the search by text after the loop could find it instead of the kept tree.
        EXPECT_TRUE(all.remove());
    }
    bool ok = false;
    HSharedPtr reloaded = CHIntent::findOne("CTestAll", ok, "text", "parent");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->gi("h_id", ok), ids(keep).first());
    EXPECT_EQ(texts(reloaded->ghl("many", ok), "label"), (QStringList{"first", "second"}));
}

TEST_F(ObjectStoreTest, RemovingAnUnsavedObjectRemovesOnlyItsSavedChildren)
{
    HSharedPtr stored = part("stored");
    ASSERT_GT(stored->save(-1, QString()), 0);
    ASSERT_GT(part("bystander")->save(-1, QString()), 0);
    CTestAll unsaved;
    unsaved.amm("one", stored, false); // keeps the child's row id
    unsaved.amm("many", HIntentList{part("never saved")}, true);
    unsaved.amm("created_at", QString("stale"));
    // Attached after the two saves, so the trace holds the statements of the removal and not the
    // inserts before it.
    Trace trace;
    trace.attachToPool();
    EXPECT_TRUE(unsaved.remove());
    bool ok = false;
    EXPECT_EQ(unsaved.gi("h_id", ok), -1);
    EXPECT_EQ(unsaved.gs("created_at", ok), "");
    // The stored child goes although its parent has no row, while the part that belongs to no tree
    // stays.
    EXPECT_EQ(rawColumn(dbFile(), "SELECT label_h_STRING FROM CTestPart"), QStringList{"bystander"});
    // Matching on a part of the text also covers CTestAll_polymorphic, so link rows are included
    // in this check.
    for (const QString& s : trace.statements())
        EXPECT_FALSE(s.contains("CTestAll")) << "nothing of the unsaved parent is touched: " << str(s);
}

TEST_F(ObjectStoreTest, RemovingAChildTakesOnlyTheLinkRowThatListsIt)
{
    CTestAll all = savedTree();
    bool ok = false;
    HSharedPtr first = all.ghl("many", ok).at(0);
    const int firstId = first->gi("h_id", ok);
    // The removal starts at the child, so the results are read from the database and from a
    // freshly loaded parent, not from the object that still holds the list. Three link rows become
    // two.
    EXPECT_TRUE(first->remove());
    EXPECT_EQ(rows(dbFile(), "CTestAll"), 1);
    EXPECT_EQ(rows(dbFile(), "CTestAll_polymorphic"), 2);
    // Row ids are counted per table, so a link is identified by child id and child type together.
    EXPECT_EQ(rawScalar(dbFile(), QString("SELECT count(*) FROM CTestAll_polymorphic WHERE child_id=%1 AND "
                                          "child_type='CTestPart'").arg(firstId)),
              "0");
    HSharedPtr reloaded = CHIntent::findOne("CTestAll", ok, "text", "parent");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(texts(reloaded->ghl("many", ok), "label"), QStringList{"second"});
    EXPECT_EQ(reloaded->gh("one", ok)->gs("label", ok), "single");
}

TEST_F(ObjectStoreTest, AFailedRemovalLeavesRowsAndObjectsAsTheyWere)
{
    struct Case {
        const char* what;
        const char* sabotage;
    };
    // The first case fails at the table that links "second" to its grandchild. In the second,
    // ABORT undoes just the refused DELETE and keeps the transaction open, so rows deleted earlier
    // in it come back only through a rollback.
    const Case cases[] = {
        {"a child's link table is missing", "DROP TABLE CTestPart_polymorphic"},
        {"the parent's row cannot be deleted",
         "CREATE TRIGGER refuse BEFORE DELETE ON CTestAll BEGIN SELECT RAISE(ABORT, 'refused'); END"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestAll all = savedTree();
        const QList<int> idsBefore = ids(all);
        // One joined string per table in kTables order, so that the first entries can be compared
        // even when the last table is missing.
        QStringList dump;
        for (const QString& t : kTables)
            dump << rawColumn(dbFile(), QString("SELECT * FROM %1").arg(t)).join(",");
        rawExec(dbFile(), c.sabotage);
        CaptureStdout();
        EXPECT_FALSE(all.remove());
        const std::string printed = GetCapturedStdout();
        EXPECT_NE(printed.find("Error"), std::string::npos) << printed;
        EXPECT_EQ(ids(all), idsBefore) << "objects still know their rows";
        rawExec(dbFile(), "DROP TRIGGER IF EXISTS refuse");
        // A dropped table cannot be compared; every other one must be unchanged.
        const int compared = QString(c.sabotage).startsWith("DROP") ? 3 : 4;
        QStringList after;
        for (int t = 0; t < compared; ++t)
            after << rawColumn(dbFile(), QString("SELECT * FROM %1").arg(kTables.at(t))).join(",");
        EXPECT_EQ(after, dump.mid(0, compared));
        // Does nothing in the trigger case. In the other case the new table is empty, so the
        // grandchild's row has to go below although no link row names it any more.
        rawExec(dbFile(), "CREATE TABLE IF NOT EXISTS CTestPart_polymorphic ( h_id INTEGER PRIMARY KEY "
                          "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT "
                          "NULL,child_name TEXT NOT NULL)");
        // The same objects can still be removed once nothing is in the way.
        EXPECT_TRUE(all.remove());
        EXPECT_EQ(counts(dbFile()), (QList<int>{0, 0, 0, 0}));
    }
}

TEST_F(ObjectStoreTest, RemovingByMemberValues)
{
    // The third key contains quotes. Pasted into the SQL text it would make a condition that is
    // true for all four records; treated as a value it matches one, which is checked below.
    for (const char* key : {"a", "b", "x' OR '1'='1", "c"}) {
        CTestKeyed k;
        k.amm("keyname", QString(key));
        k.amm("count", 5);
        ASSERT_GT(k.save(-1, QString()), 0);
    }
    Trace trace;
    trace.attachToPool();
    // This and the next five calls are refused before any SQL runs: an empty value, an empty
    // member name, an unknown class, an unknown member, empty lists, and an unknown class for
    // removeAll.
    EXPECT_FALSE(CHIntent::remove("CTestKeyed", "keyname", ""));
    EXPECT_FALSE(CHIntent::remove("CTestKeyed", "", "a"));
    EXPECT_FALSE(CHIntent::remove("CNoSuch", "keyname", "a"));
    EXPECT_FALSE(CHIntent::remove("CTestKeyed", "nosuch", "a"));
    EXPECT_FALSE(CHIntent::remove("CTestKeyed", QStringList(), QStringList()));
    EXPECT_FALSE(CHIntent::removeAll("CNoSuch"));
    EXPECT_TRUE(trace.statements().isEmpty()) << str(trace.statements().join("\n"));

    EXPECT_FALSE(CHIntent::remove("CTestKeyed", "keyname", "zzz")) << "nothing matched: nothing removed";
    EXPECT_TRUE(CHIntent::remove("CTestKeyed", "keyname", "x' OR '1'='1"));
    EXPECT_EQ(rawColumn(dbFile(), "SELECT keyname_h_STRING FROM CTestKeyed ORDER BY h_id_h_LONGLONG"),
              (QStringList{"a", "b", "c"}));
    // The conditions are combined with AND: "a" exists, but its count is 5, so asking for 6
    // removes nothing.
    EXPECT_FALSE(CHIntent::remove("CTestKeyed", QStringList{"keyname", "count"}, QStringList{"a", "6"}));
    EXPECT_TRUE(CHIntent::remove("CTestKeyed", QStringList{"keyname", "count"}, QStringList{"a", "5"}));
    // Beside a filled value, an empty one sets no condition on its member. Both remaining records,
    // b and c, have count 5 and go together. An empty value on its own was refused above.
    EXPECT_TRUE(CHIntent::remove("CTestKeyed", QStringList{"keyname", "count"}, QStringList{"", "5"}));
    EXPECT_EQ(rows(dbFile(), "CTestKeyed"), 0);
    EXPECT_FALSE(CHIntent::removeAll("CTestKeyed")) << "an empty table: nothing removed";
}

TEST_F(ObjectStoreTest, OneRemovalByValueTakesAtMost9999Records)
{
    // The recursive query yields 1 to 10000, giving keys k1 to k10000 that share count 1. Writing
    // the rows directly avoids ten thousand saves.
    rawExec(dbFile(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                      "INSERT INTO CTestKeyed (keyname_h_STRING, count_h_LONGLONG, attachable_id_h_LONGLONG, "
                      "attachable_type_h_STRING, created_at_h_STRING, update_at_h_STRING) "
                      "SELECT 'k' || i, 1, -1, '', '', '' FROM n");
    // Of the 10000 matches 9999 are taken and the newest row is left. The call still returns true,
    // so a caller who wants every match gone has to repeat it.
    EXPECT_TRUE(CHIntent::remove("CTestKeyed", "count", "1"));
    EXPECT_EQ(rawColumn(dbFile(), "SELECT keyname_h_STRING FROM CTestKeyed"), QStringList{"k10000"});
    EXPECT_TRUE(CHIntent::remove("CTestKeyed", "count", "1"));
    EXPECT_EQ(rows(dbFile(), "CTestKeyed"), 0);
}

TEST_F(ObjectStoreTest, RemovingAllRecordsOfAChildClassLeavesNoDanglingLinks)
{
    CTestAll first = savedTree();
    CTestAll second = savedTree();
    CTestKeyed unrelated;
    unrelated.amm("keyname", QString("stays"));
    ASSERT_GT(unrelated.save(-1, QString()), 0);
    // Before this call the two trees have the counts 2, 6, 8 and 2. The parents stay, but link
    // rows pointing to the removed parts must go too, or a reload would follow them to missing
    // rows.
    EXPECT_TRUE(CHIntent::removeAll("CTestPart"));
    EXPECT_EQ(counts(dbFile()), (QList<int>{2, 0, 0, 0}));
    EXPECT_EQ(rows(dbFile(), "CTestKeyed"), 1);
    bool ok = false;
    const HIntentList parents = CHIntent::all("CTestAll", ok, 0, -1, "", true);
    ASSERT_EQ(parents.size(), 2);
    for (const HSharedPtr& p : parents)
        EXPECT_TRUE(p->ghl("many", ok).isEmpty());

    EXPECT_TRUE(CHIntent::removeAll("CTestAll"));
    EXPECT_EQ(counts(dbFile()), (QList<int>{0, 0, 0, 0}));
}
