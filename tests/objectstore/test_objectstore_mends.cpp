// Failures inside a save or write-back: nothing half-written in the file,
// nothing in memory that believes it is stored, and names and values that
// cannot change what the SQL does.
#include "records.h"

#include "dbstatement.h"

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

CTestAll tree()
{
    CTestAll all;
    all.amm("text", QString("parent"));
    all.amm("one", part("single").data(), true);
    all.amm("many", HIntentList{part("first"), part("second")}, true);
    return all;
}

// Every object of the tree, top first.
QList<HSharedPtr> childrenOf(CHIntent& all)
{
    bool ok = false;
    QList<HSharedPtr> out{all.gh("one", ok)};
    out += all.ghl("many", ok);
    return out;
}

void expectNotStored(CHIntent& object, const char* what)
{
    bool ok = false;
    EXPECT_EQ(object.gi("h_id", ok), -1) << what;
    EXPECT_EQ(object.gi("attachable_id", ok), -1) << what;
    EXPECT_EQ(object.gs("attachable_type", ok), "") << what;
    EXPECT_EQ(object.gs("created_at", ok), "") << what;
    EXPECT_EQ(object.gs("update_at", ok), "") << what;
}

void runOnPooledConnection(const char* sql)
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> c = pool->popDBConnection();
    CDBStatement* st = c->createStatement(sql);
    ASSERT_TRUE(st->execute());
    c->deleteStatement(&st);
    pool->pushDBConnection(c, false);
}

} // namespace

TEST_F(ObjectStoreTest, FailedSaveLeavesNothingInTheFileOrInMemory)
{
    struct Injection {
        const char* what;
        const char* inject; // run through a separate handle
        const char* undo;
        const char* lastStatements; // the end of the save's statement sequence
    };
    const Injection injections[] = {
        {"a child's table is missing", "DROP TABLE CTestPart", "", "ROLLBACK"},
        {"a link row is refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON CTestAll_polymorphic BEGIN SELECT RAISE(ABORT, 'injected'); END",
         "DROP TRIGGER refuse", "ROLLBACK"},
        // A deferred constraint makes COMMIT itself fail with the transaction
        // still open.
        {"the commit is refused",
         "CREATE TABLE guard_parent(y INTEGER PRIMARY KEY);"
         "CREATE TABLE guard(x INTEGER REFERENCES guard_parent(y) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER guarded AFTER INSERT ON CTestAll BEGIN INSERT INTO guard VALUES(1); END",
         "DROP TRIGGER guarded", "COMMIT|ROLLBACK"},
    };
    for (const Injection& k : injections) {
        SCOPED_TRACE(k.what);
        runOnPooledConnection("PRAGMA foreign_keys = ON");
        rawExec(dbFile(), k.inject);
        CTestAll all = tree();
        Trace trace;
        trace.attachToPool();
        CaptureStdout();
        EXPECT_EQ(all.save(-1, QString()), 0);
        GetCapturedStdout();
        EXPECT_TRUE(trace.statements().join("|").endsWith(k.lastStatements))
            << trace.statements().join("|").toStdString();

        EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll"), "0");
        EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll_polymorphic"), "0");
        if (!*k.undo)
            EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM sqlite_master WHERE name = 'CTestPart'"), "0");
        else
            EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestPart"), "0");
        expectNotStored(all, "parent");
        for (const HSharedPtr& child : childrenOf(all))
            expectNotStored(*child, "child");

        // The connection went back to the pool closed off, not mid-transaction.
        ASSERT_EQ(CDBConnectionPool::getInstance()->idleCount(), 1);
        QSharedPointer<CDBConnection> c = CDBConnectionPool::getInstance()->popDBConnection();
        EXPECT_FALSE(c->inTransaction());
        CDBConnectionPool::getInstance()->pushDBConnection(c, false);

        // Once the fault is gone the same objects save as one whole tree.
        if (*k.undo)
            rawExec(dbFile(), k.undo);
        else
            ASSERT_TRUE(CHIntent::getRegisteredClass("CTestPart")->createTable());
        const int id = all.save(-1, QString());
        EXPECT_GT(id, 0);
        EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestPart"), "3");
        EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll_polymorphic"), "3");
        rawExec(dbFile(), "DELETE FROM CTestAll; DELETE FROM CTestPart; DELETE FROM CTestAll_polymorphic");
    }
}

TEST_F(ObjectStoreTest, FailedWriteBackForgetsTheIdsItGaveNewChildren)
{
    CTestAll all = tree();
    const int id = all.save(-1, QString());
    ASSERT_GT(id, 0);
    bool ok = false;
    const QString stamp = all.gs("update_at", ok);
    ASSERT_TRUE(all.append("many", part("late").data(), true));
    rawExec(dbFile(), "CREATE TRIGGER refuse BEFORE INSERT ON CTestAll_polymorphic BEGIN SELECT RAISE(ABORT, "
                      "'injected'); END");
    CaptureStdout();
    EXPECT_EQ(all.update(true), 0);
    GetCapturedStdout();
    HSharedPtr late = all.ghlAt("many", 2, ok);
    // Its row was rolled back, so its id would be handed to the next insert.
    EXPECT_EQ(late->gi("h_id", ok), -1);
    EXPECT_EQ(all.gs("update_at", ok), stamp);
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestPart"), "3");

    rawExec(dbFile(), "DROP TRIGGER refuse");
    ASSERT_EQ(all.update(true), id);
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestPart"), "4");
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll_polymorphic"), "4");
    EXPECT_EQ(rawScalar(dbFile(), QString("SELECT label_h_STRING FROM CTestPart WHERE h_id_h_LONGLONG = %1")
                                      .arg(late->gi("h_id", ok))),
              "late");
}

TEST_F(ObjectStoreTest, WriteBackOfARowThatIsGoneFails)
{
    CTestKeyed row;
    row.amm("keyname", QString("k"));
    const int id = row.save(-1, QString());
    ASSERT_GT(id, 0);
    rawExec(dbFile(), "DELETE FROM CTestKeyed");
    row.amm("count", 3);
    CaptureStdout();
    EXPECT_EQ(row.update(true), 0);
    EXPECT_NE(GetCapturedStdout().find("no stored row"), std::string::npos);
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestKeyed"), "0");
}

TEST_F(ObjectStoreTest, DeletingAChildKeepsAnotherClassesChildWithTheSameId)
{
    CTestAll all;
    all.amm("one", part("old").data(), true);
    CTestOther other;
    other.amm("note", QString("keep me"));
    all.amm("other", HIntentList{HSharedPtr(other.clone())}, true);
    const int id = all.save(-1, QString());
    ASSERT_GT(id, 0);
    bool ok = false;
    // Both children are the first rows of their own tables.
    ASSERT_EQ(all.gh("one", ok)->gi("h_id", ok), 1);
    ASSERT_EQ(all.ghlAt("other", 0, ok)->gi("h_id", ok), 1);

    // The held copies would put a lost link back on the next write-back, so
    // delete the child as removal does, from the stored rows alone.
    QSharedPointer<CDBConnection> c = CDBConnectionPool::getInstance()->popDBConnection();
    EXPECT_TRUE(all.deleteChild(c, 1, "CTestPart", "one", id, "CTestAll"));
    CDBConnectionPool::getInstance()->pushDBConnection(c, false);
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll_polymorphic WHERE child_type = 'CTestOther'"), "1");
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll_polymorphic WHERE child_type = 'CTestPart'"), "0");

    CTestAll loaded;
    loaded.amm("h_id", id);
    ASSERT_EQ(loaded.update(false), id);
    ASSERT_EQ(loaded.lcount("other"), 1);
    EXPECT_EQ(loaded.ghlAt("other", 0, ok)->gs("note", ok), "keep me");
}

TEST_F(ObjectStoreTest, MemberNamesBindSeparatelyAndEveryMemberIsWrittenBack)
{
    CTestNames names;
    names.amm("a_b", QString("underscore"));
    names.amm("ab", QString("plain"));
    names.amm("x.y", QString("dot"));
    names.amm("m@n", QString("at"));
    names.amm("id", 42);
    const int id = names.save(-1, QString());
    ASSERT_GT(id, 0);

    CTestNames loaded;
    loaded.amm("h_id", id);
    ASSERT_EQ(loaded.update(false), id);
    bool ok = false;
    EXPECT_EQ(loaded.gs("a_b", ok), "underscore");
    EXPECT_EQ(loaded.gs("ab", ok), "plain");
    EXPECT_EQ(loaded.gs("x.y", ok), "dot");
    EXPECT_EQ(loaded.gs("m@n", ok), "at");
    EXPECT_EQ(loaded.gi("id", ok), 42);

    loaded.amm("id", 43);
    loaded.amm("x.y", QString("dot, changed"));
    ASSERT_EQ(loaded.update(true), id);
    EXPECT_EQ(rawScalar(dbFile(), "SELECT id_h_LONGLONG || '/' || \"x.y_h_STRING\" FROM CTestNames"),
              "43/dot, changed");
}

TEST_F(ObjectStoreTest, ChildClassNameThatIsNoIdentifierNeverReachesSql)
{
    // A plain child that is the list's first element passes the save check.
    CTestAll all;
    CHIntent evil("CTestAll\" ; DROP TABLE CTestKeyed; --");
    evil.enableActiveRecord();
    all.amm("many", HIntentList{HSharedPtr(evil.clone())}, false);
    Trace trace;
    trace.attachToPool();
    CaptureStdout();
    EXPECT_EQ(all.save(-1, QString()), 0);
    EXPECT_NE(GetCapturedStdout().find("not a plain identifier"), std::string::npos);
    for (const QString& s : trace.statements())
        EXPECT_FALSE(s.contains("DROP")) << s.toStdString();
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM sqlite_master WHERE name = 'CTestKeyed'"), "1");
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM CTestAll"), "0");
}
