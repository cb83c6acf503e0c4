// Saving, writing back and reloading object trees, and their link rows.
#include "records.h"

#include <QRegularExpression>

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The first words of each statement, enough to show the sequence.
QStringList shapes(const QStringList& statements)
{
    QStringList out;
    // The quotes around table names are kept, so expected values need them as well. Statements
    // that fit no pattern, such as BEGIN IMMEDIATE, pass through whole. DELETE is split at runs of
    // white space, because with a single blank as separator a second blank would shift the table
    // name to a later field.
    for (const QString& s : statements) {
        if (s.startsWith("INSERT INTO"))
            out << "INSERT " + s.section(' ', 2, 2);
        else if (s.startsWith("UPDATE"))
            out << "UPDATE " + s.section(' ', 1, 1);
        else if (s.startsWith("DELETE"))
            out << "DELETE " + s.section(QRegularExpression("\\s+"), 2, 2);
        else if (s.startsWith("SELECT child_id"))
            out << "LINKS";
        else if (s.startsWith("SELECT * FROM"))
            out << "SELECT " + s.section(' ', 3, 3);
        else
            out << s;
    }
    return out;
}

// Not saved yet, and without grandchildren: one row for the parent and three for its parts once
// saved. Tests that need a deeper tree append a "third" part themselves.
CTestAll tree()
{
    CTestAll all;
    all.amm("text", QString("parent"));
    all.amm("one", part("single").data(), true);
    all.amm("many", HIntentList{part("first"), part("second")}, true);
    return all;
}

} // namespace

TEST_F(ObjectStoreTest, SavingATreeRunsOneTransactionWithLinkRows)
{
    CTestKeyed flat;
    flat.amm("keyname", QString("k"));
    Trace trace;
    trace.attachToPool();
    const int id = flat.save(-1, QString());
    ASSERT_GT(id, 0);
    // An object without children needs one insert and the query for its new row id, both inside
    // the transaction.
    EXPECT_EQ(shapes(trace.statements()),
              (QStringList{"BEGIN IMMEDIATE", "INSERT \"CTestKeyed\"", "SELECT last_insert_rowid()", "COMMIT"}));
    // Values only as bound parameters.
    EXPECT_TRUE(trace.statements().at(1).contains("VALUES(?1,?2,?3,?4,?5,?6);"))
        << trace.statements().at(1).toStdString();
    bool ok = false;
    EXPECT_EQ(flat.gi("h_id", ok), id);
    // Row id -1 and an empty type are the values of a record that is attached to no parent.
    EXPECT_EQ(flat.gi("attachable_id", ok), -1);
    EXPECT_EQ(flat.gs("attachable_type", ok), "");
    EXPECT_EQ(flat.gs("created_at", ok), flat.gs("update_at", ok));
    EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} (am|pm)$")
                    .match(flat.gs("created_at", ok))
                    .hasMatch())
        << flat.gs("created_at", ok).toStdString();

    CTestAll all = tree();
    // Attaching again starts the record afresh. The checks below count from index 0, although the
    // save of the flat object had already left four statements.
    trace.attachToPool();
    const int parentId = all.save(-1, QString());
    ASSERT_GT(parentId, 0);
    QStringList expected{"BEGIN IMMEDIATE", "INSERT \"CTestAll\"", "SELECT last_insert_rowid()"};
    // Three children, each inserted then linked (member-table order decides
    // which member comes first).
    QStringList seen = shapes(trace.statements());
    EXPECT_EQ(seen.mid(0, 3), expected);
    EXPECT_EQ(seen.mid(3, 9).count("INSERT \"CTestPart\""), 3);
    EXPECT_EQ(seen.mid(3, 9).count("INSERT \"CTestAll_polymorphic\""), 3);
    EXPECT_EQ(seen.last(), "COMMIT");
    // Three opening statements, three for each of the three children (insert, row id, link) and
    // the COMMIT: 3 + 9 + 1 = 13.
    EXPECT_EQ(seen.size(), 13);

    const QString file = dbFile();
    // DISTINCT folds the three children into one line, so a single result proves that they name
    // the same parent id and class.
    EXPECT_EQ(rawColumn(file, "SELECT DISTINCT attachable_id_h_LONGLONG || '/' || attachable_type_h_STRING FROM "
                              "CTestPart"),
              QStringList{QString("%1/CTestAll").arg(parentId)});
    QStringList links = rawColumn(file, QString("SELECT child_name || ':' || child_type FROM CTestAll_polymorphic "
                                                "WHERE parent_id = %1")
                                            .arg(parentId));
    // Sorted because the order in which members are saved is not fixed by this test.
    links.sort();
    EXPECT_EQ(links, (QStringList{"many:CTestPart", "many:CTestPart", "one:CTestPart"}));
    // The parent's own columns hold the class name of the children, not their ids. Two elements in
    // "many" still give the name once, and the empty list "other" gives an empty text, hence the
    // trailing slash.
    EXPECT_EQ(rawScalar(file, "SELECT one_h_HINTENT || '/' || many_h_HINTENTLIST || '/' || other_h_HINTENTLIST "
                              "FROM CTestAll"),
              "CTestPart/CTestPart/");
    // The children in memory know their rows.
    HSharedPtr single = all.gh("one", ok);
    EXPECT_GT(single->gi("h_id", ok), 0);
    EXPECT_EQ(single->gi("attachable_id", ok), parentId);
}

TEST_F(ObjectStoreTest, EveryKindRoundTrips)
{
    // Each case fills a new object and saves it, may edit one stored column by hand, then reloads
    // the row into a second object and checks that one.
    struct Case {
        const char* what;
        std::function<void(CHIntent&)> set;
        const char* column;  // column edited after the save ("" for none)
        const char* edited;  // its new text
        std::function<void(CHIntent&)> check;
    };
    // Some expected values differ from what was set. Lists are stored as one text joined with |$|,
    // so an element containing that separator comes back as two, and a list of one empty string
    // cannot be told from an empty list. The bool edited to lower case "true" reads back as false,
    // so the spelling of the stored text counts.
    const Case cases[] = {
        {"bool true", [](CHIntent& o) { o.amm("flag", true); }, "", "",
         [](CHIntent& o) { bool ok; EXPECT_TRUE(o.gb("flag", ok)); }},
        {"bool edited to lower case", [](CHIntent& o) { o.amm("flag", true); }, "flag_h_BOOL", "true",
         [](CHIntent& o) { bool ok; EXPECT_FALSE(o.gb("flag", ok)); }},
        {"string list with an empty middle",
         [](CHIntent& o) { o.amm("words", QStringList{"a", "", "c"}); }, "", "",
         [](CHIntent& o) { bool ok; EXPECT_EQ(o.gsl("words", ok), (QStringList{"a", "", "c"})); }},
        {"empty string list", [](CHIntent& o) { o.amm("words", QStringList()); }, "", "",
         [](CHIntent& o) { bool ok; EXPECT_EQ(o.gsl("words", ok), QStringList()); }},
        {"list of one empty string", [](CHIntent& o) { o.amm("words", QStringList{""}); }, "", "",
         [](CHIntent& o) { bool ok; EXPECT_EQ(o.gsl("words", ok), QStringList()); }},
        {"separator inside an element", [](CHIntent& o) { o.amm("words", QStringList{"x|$|y"}); }, "", "",
         [](CHIntent& o) { bool ok; EXPECT_EQ(o.gsl("words", ok), (QStringList{"x", "y"})); }},
        {"doubles", [](CHIntent& o) { o.amm("real", 3.14159265358979); o.amm("reals", DoubleList{3.14159265358979, -2.5}); },
         "", "",
         [](CHIntent& o) {
             bool ok;
             EXPECT_DOUBLE_EQ(o.gd("real", ok), 3.14159265358979);
             // In a list a double keeps six significant digits, so 3.14159265358979 returns as
             // 3.14159. The single member above keeps its digits.
             EXPECT_EQ(o.gdl("reals", ok), (DoubleList{3.14159, -2.5}));
         }},
        {"integers and bools", [](CHIntent& o) { o.amm("n", 1LL << 40); o.amm("ints", IntList{-1, 1LL << 35, 0}); o.amm("bits", BoolList{true, false, true}); },
         "", "",
         [](CHIntent& o) {
             bool ok;
             // 1LL << 40 does not fit into 32 bits, so a conversion to int on the way would show
             // here. The list repeats this with 1LL << 35.
             EXPECT_EQ(o.gll("n", ok), 1LL << 40);
             EXPECT_EQ(o.gil("ints", ok), (IntList{-1, 1LL << 35, 0}));
             EXPECT_EQ(o.gbl("bits", ok), (BoolList{true, false, true}));
         }},
        {"text with quotes and UTF-8", [](CHIntent& o) { o.amm("text", QString::fromUtf8("it's \"x\"; -- ünï")); },
         "", "",
         [](CHIntent& o) { bool ok; EXPECT_EQ(o.gs("text", ok), QString::fromUtf8("it's \"x\"; -- ünï")); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CTestAll saved;
        k.set(saved);
        const int id = saved.save(-1, QString());
        ASSERT_GT(id, 0);
        // Tests the first character, so an empty column name skips the edit.
        if (*k.column)
            rawExec(dbFile(), QString("UPDATE CTestAll SET %1 = '%2' WHERE h_id_h_LONGLONG = %3")
                                  .arg(k.column, k.edited)
                                  .arg(id));
        CTestAll loaded;
        // Nothing but the row id is set, so whatever the check finds has come from the database.
        // With an id, update(false) loads the row into the object and returns that id.
        loaded.amm("h_id", id);
        ASSERT_EQ(loaded.update(false), id);
        k.check(loaded);
    }
}

TEST_F(ObjectStoreTest, ReloadBuildsChildrenFromLinkRows)
{
    CTestAll all = tree();
    // Gives the tree a third level, so that the reload has to follow link rows of the children as
    // well.
    HSharedPtr withSub = part("third");
    withSub->amm("sub", HIntentList{part("grand")}, true);
    ASSERT_TRUE(all.append("many", withSub, true));
    const int id = all.save(-1, QString());
    ASSERT_GT(id, 0);

    CTestAll loaded;
    loaded.amm("h_id", id);
    ASSERT_EQ(loaded.update(false), id);
    bool ok = false;
    EXPECT_EQ(loaded.gs("text", ok), "parent");
    EXPECT_EQ(loaded.gh("one", ok)->gs("label", ok), "single");
    ASSERT_EQ(loaded.lcount("many"), 3);
    // In the order the elements were saved.
    QStringList labels;
    for (const HSharedPtr& p : loaded.ghl("many", ok))
        labels << p->gs("label", ok);
    EXPECT_EQ(labels, (QStringList{"first", "second", "third"}));
    HSharedPtr third = loaded.ghlAt("many", 2, ok);
    // Reloaded children point back to the very object they were loaded into.
    EXPECT_EQ(third->getParent(), &loaded);
    ASSERT_EQ(third->lcount("sub"), 1);
    EXPECT_EQ(third->ghlAt("sub", 0, ok)->gs("label", ok), "grand");

    // No row: nothing changes.
    CTestAll missing;
    missing.amm("h_id", 999);
    missing.amm("text", QString("kept"));
    // A return value of 0 means that no row was found. The text set beforehand shows that members
    // are not cleared on that path.
    EXPECT_EQ(missing.update(false), 0);
    EXPECT_EQ(missing.gs("text", ok), "kept");
}

TEST_F(ObjectStoreTest, SaveAndUpdateTakeEachOthersRoad)
{
    CTestKeyed fresh;
    fresh.amm("keyname", QString("a"));
    Trace trace;
    trace.attachToPool();
    // Without a row id there is nothing to load, so the call returns 0 before it sends any
    // statement.
    EXPECT_EQ(fresh.update(false), 0);
    EXPECT_EQ(trace.statements(), QStringList());
    const int id = fresh.update(true); // not stored yet: inserted
    ASSERT_GT(id, 0);

    fresh.amm("count", 5);
    EXPECT_EQ(fresh.save(-1, QString()), id); // stored: written back
    // One row with count 5: the save changed the existing record instead of adding a second.
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) || '/' || max(count_h_LONGLONG) FROM CTestKeyed"), "1/5");

    // A registered class only, with exactly its members.
    CHIntent stranger("NotRegistered");
    CaptureStdout();
    EXPECT_EQ(stranger.save(-1, QString()), 0);
    EXPECT_EQ(GetCapturedStdout(), "Save failed : class NotRegistered is not registered with CHIntent\n");
    CTestKeyed changed;
    // Taking one member away and adding another leaves their number the same, so the mismatch has
    // to be noticed by name.
    changed.removeMember("count");
    changed.amm("extra", 1);
    CaptureStdout();
    EXPECT_EQ(changed.save(-1, QString()), 0);
    EXPECT_NE(GetCapturedStdout().find("registered member count type is different"), std::string::npos);
}

TEST_F(ObjectStoreTest, WriteBackBringsChildrenIntoLine)
{
    CTestAll all = tree();
    HSharedPtr withSub = part("third");
    withSub->amm("sub", HIntentList{part("grand")}, true);
    all.append("many", withSub, true);
    const int id = all.save(-1, QString());
    ASSERT_GT(id, 0);
    const QString file = dbFile();
    bool ok = false;
    // Read before the child is replaced, since afterwards the parent no longer leads to the old
    // object.
    const int oldSingle = all.gh("one", ok)->gi("h_id", ok);

    // Replace the child object, drop the element that has a grandchild, and
    // change a kept element in place.
    all.amm("one", part("replacement").data(), true);
    // Index 2 is "third", the element with the grandchild. Its subtree has to be deleted from the
    // stored rows, as the list no longer holds it.
    ASSERT_TRUE(all.lremove("many", 2));
    all.ghlAt("many", 0, ok)->amm("label", QString("first, changed"));
    Trace trace;
    trace.attachToPool();
    // With true the object is written to its row, the opposite direction of update(false).
    ASSERT_EQ(all.update(true), id);

    QStringList labels = rawColumn(file, "SELECT label_h_STRING FROM CTestPart ORDER BY h_id_h_LONGLONG");
    // Five parts were stored. "single", "third" and "grand" go and "replacement" comes, which
    // leaves three. The new part sorts last because it has the highest row id.
    EXPECT_EQ(labels, (QStringList{"first, changed", "second", "replacement"}));
    QStringList links = rawColumn(file, "SELECT child_name || ':' || child_id FROM CTestAll_polymorphic ORDER BY h_id");
    EXPECT_EQ(links.size(), 3);
    EXPECT_FALSE(links.contains(QString("one:%1").arg(oldSingle)));
    EXPECT_EQ(rawScalar(file, "SELECT count(*) FROM CTestPart_polymorphic"), "0"); // grandchild's link gone
    // Depth first: the grandchild's row goes before its parent's.
    const QStringList seen = shapes(trace.statements());
    // Joined into one string so that the four deletions must follow each other directly: the
    // grandchild's row, the link to it, its parent's row, and last the link from the tree's root.
    // No link is removed before the row it names.
    EXPECT_TRUE(seen.join("|").contains("DELETE \"CTestPart\"|DELETE \"CTestPart_polymorphic\"|DELETE "
                                        "\"CTestPart\"|DELETE \"CTestAll_polymorphic\""))
        << seen.join("|").toStdString();
    EXPECT_EQ(seen.first(), "BEGIN IMMEDIATE");
    EXPECT_EQ(seen.last(), "COMMIT");
}

TEST_F(ObjectStoreTest, LinkRowsOfOneParent)
{
    CTestAll all = tree();
    const int id = all.save(-1, QString());
    // Borrowed from the pool for the whole test and handed back at the end, because the calls
    // below take the connection as an argument.
    QSharedPointer<CDBConnection> c = CDBConnectionPool::getInstance()->popDBConnection();
    Trace trace;
    // Traces just this connection. SQLite passes back the address of trace.sql as ctx and the
    // statement as p; sqlite3_sql then gives its text with the placeholders unfilled.
    sqlite3_trace_v2(c->getDatabaseHandle(), SQLITE_TRACE_STMT,
                     [](unsigned, void* ctx, void* p, void*) {
                         static_cast<QStringList*>(ctx)->append(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
                         return 0;
                     },
                     &trace.sql);
    // Row ids start at 1, so 0 and -1 cannot belong to a stored parent and are answered with an
    // empty result.
    for (int bad : {0, -1}) {
        EXPECT_TRUE(all.getChildsFromPolymorphic(c, QString(), "CTestAll", bad).isEmpty());
    }
    EXPECT_TRUE(all.getChildsFromPolymorphic(c, QString(), QString(), id).isEmpty());
    EXPECT_EQ(trace.sql, QStringList()); // no statement for those

    // Maps a child's row id to its class and member name, joined by _h_. An empty member name asks
    // for the links of all members, while "many" narrows three results to two.
    QMultiHash<int, QString> everything = all.getChildsFromPolymorphic(c, QString(), "CTestAll", id);
    EXPECT_EQ(everything.size(), 3);
    EXPECT_EQ(everything.values().count("CTestPart_h_many"), 2);
    EXPECT_EQ(everything.values().count("CTestPart_h_one"), 1);
    EXPECT_EQ(all.getChildsFromPolymorphic(c, "many", "CTestAll", id).size(), 2);

    // Incomplete link rows are left out.
    rawExec(dbFile(), QString("INSERT INTO CTestAll_polymorphic(parent_id, child_id, child_type, child_name) VALUES "
                              "(%1, 0, 'CTestPart', 'many'), (%1, 9, '', 'many'), (%1, 9, 'CTestPart', '')")
                          .arg(id));
    // The three rows just added lack a valid child id, a type and a member name in turn. The count
    // stays at 3, so each of these gaps is enough to leave a row out.
    EXPECT_EQ(all.getChildsFromPolymorphic(c, QString(), "CTestAll", id).size(), 3);
    // The trace has to be switched off before the connection returns to the pool. Its callback
    // writes to a list that ends with this test, and a later user of the connection would make it
    // write to freed memory.
    sqlite3_trace_v2(c->getDatabaseHandle(), 0, nullptr, nullptr);

    // A child whose row is already gone still loses its link row.
    rawExec(dbFile(), "DELETE FROM CTestPart WHERE label_h_STRING = 'second'");
    const int second = everything.key("CTestPart_h_many");
    EXPECT_TRUE(all.deleteChild(c, second, "CTestPart", "many", id, "CTestAll"));
    EXPECT_EQ(all.getChildsFromPolymorphic(c, "many", "CTestAll", id).size(), 1);
    CDBConnectionPool::getInstance()->pushDBConnection(c, false);
}
