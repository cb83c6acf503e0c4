// Queries over one persisted class: the credentials lookup, the ok flag,
// refused input, values that look like SQL, offsets and counts, conditions.
#include "queryrecords.h"

#include <functional>

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

int saveKeyed(const QString& key, int count)
{
    CTestKeyed k;
    k.amm("keyname", key);
    k.amm("count", count);
    return k.save(-1, QString());
}

int savePair(const QString& a, const QString& b, long long n)
{
    CQueryPair p;
    p.amm("a", a);
    p.amm("b", b);
    p.amm("n", n);
    return p.save(-1, QString());
}

} // namespace

TEST_F(ObjectStoreTest, CredentialsLookupFindsTheLowestIdFullyLoaded)
{
    bool ok = true;
    Trace trace;
    trace.attachToPool();
    EXPECT_TRUE(CHIntent::findOne("CKAVKeloDetails", ok, "keloname", "localkelo").isNull());
    EXPECT_TRUE(ok) << "no row yet: nothing found, but the statement ran";
    const QStringList sql = trace.statements();
    ASSERT_EQ(sql.size(), 1) << str(sql.join("\n"));
    EXPECT_EQ(sql.at(0), "SELECT h_id_h_LONGLONG FROM \"CKAVKeloDetails\" WHERE \"keloname_h_STRING\" = ?1 "
                         "ORDER BY \"h_id_h_LONGLONG\" ASC LIMIT 1 ");

    CKAVKeloDetails other;
    other.amm("keloname", QString("remotekelo"));
    ASSERT_GT(other.save(-1, QString()), 0);
    int ids[2];
    for (int i = 0; i < 2; ++i) {
        CKAVKeloDetails record;
        record.amm("username", QString("user%1").arg(i));
        record.amm("password", QString("secret%1").arg(i));
        record.amm("providertype", 0LL);
        ids[i] = record.save(-1, QString());
        ASSERT_GT(ids[i], 0);
    }

    trace.attachToPool();
    HSharedPtr found = CHIntent::findOne("CKAVKeloDetails", ok, "keloname", "localkelo");
    ASSERT_TRUE(found);
    EXPECT_TRUE(ok);
    EXPECT_NE(dynamic_cast<CKAVKeloDetails*>(found.data()), nullptr) << "an instance of the registered class";
    EXPECT_EQ(found->getName(), "CKAVKeloDetails");
    EXPECT_EQ(found->gi("h_id", ok), ids[0]);
    EXPECT_EQ(found->gs("username", ok), "user0");
    EXPECT_EQ(found->gs("password", ok), "secret0");
    EXPECT_EQ(found->gs("keloname", ok), "localkelo");
    EXPECT_FALSE(found->gs("created_at", ok).isEmpty());
    EXPECT_EQ(trace.statements().value(1),
              "SELECT * FROM \"CKAVKeloDetails\" WHERE h_id_h_LONGLONG  = ?1");

    // Read, change, write back, find again: the road the credentials take.
    found->amm("username", QString("changed"));
    EXPECT_EQ(found->update(true), ids[0]);
    HSharedPtr again = CHIntent::findOne("CKAVKeloDetails", ok, "keloname", "localkelo");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->gs("username", ok), "changed");

    // Removed through the base class, the next lookup finds the other row,
    // and after that nothing (with ok true).
    CHIntent* base = again.data();
    EXPECT_TRUE(base->remove());
    HSharedPtr second = CHIntent::findOne("CKAVKeloDetails", ok, "keloname", "localkelo");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->gi("h_id", ok), ids[1]);
    EXPECT_TRUE(second->remove());
    EXPECT_TRUE(CHIntent::findOne("CKAVKeloDetails", ok, "keloname", "localkelo").isNull());
    EXPECT_TRUE(ok);
    EXPECT_EQ(CHIntent::recordCount("CKAVKeloDetails"), 1);
}

TEST_F(ObjectStoreTest, RefusedInputRunsNoStatementAndLeavesOkFalse)
{
    ASSERT_GT(saveKeyed("k", 1), 0);
    using Query = std::function<bool(bool&)>; // true when something came back
    struct Case {
        const char* what;
        Query run;
        const char* printed;
    };
    const QString K = "CTestKeyed";
    const Case cases[] = {
        {"unregistered class", [](bool& ok) { return !CHIntent::findOne("CNoSuch", ok, "keyname", "k").isNull(); }, ""},
        {"empty member", [&](bool& ok) { return !CHIntent::findOne(K, ok, "", "k").isNull(); }, ""},
        {"empty value", [&](bool& ok) { return !CHIntent::findOne(K, ok, "keyname", "").isNull(); }, ""},
        {"member the class lacks", [&](bool& ok) { return !CHIntent::findOne(K, ok, "nosuch", "k").isNull(); }, ""},
        {"empty condition", [&](bool& ok) { return !CHIntent::findOne(K, ok, QString()).isNull(); }, ""},
        {"malformed condition", [&](bool& ok) { return !CHIntent::findOne(K, ok, "keyname = {k").isNull(); },
         "Error parsing ident/value at keyname = {\n"},
        {"malformed condition (find)",
         [&](bool& ok) { return !CHIntent::find(K, ok, "keyname = {k} and", 0, -1, "", true).isEmpty(); },
         "Error parsing, expecting a space at keyname = {k} an\n"},
        {"condition on a member the class lacks",
         [&](bool& ok) { return !CHIntent::findOne(K, ok, "nosuch = {k}").isNull(); }, ""},
        {"condition comparing with a member the class lacks",
         [&](bool& ok) { return !CHIntent::find(K, ok, "keyname = nosuch", 0, -1, "", true).isEmpty(); }, ""},
        {"a number without braces is a member name",
         [&](bool& ok) { return !CHIntent::findOne(K, ok, "count = 1").isNull(); }, ""},
        {"lists of different lengths",
         [&](bool& ok) { return !CHIntent::findOne(K, ok, QStringList{"keyname", "count"}, QStringList{"k"}).isNull(); },
         ""},
        {"every pair left out",
         [&](bool& ok) {
             return !CHIntent::find(K, ok, QStringList{"keyname", "nosuch"}, QStringList{"", "x"}, 0, -1, "", true)
                         .isEmpty();
         },
         ""},
        {"empty lists",
         [&](bool& ok) { return CHIntent::isPresent(K, ok, QStringList(), QStringList()); }, ""},
        {"isPresent with an empty value", [&](bool& ok) { return CHIntent::isPresent(K, ok, "keyname", ""); }, ""},
        {"find of an unregistered class",
         [](bool& ok) { return !CHIntent::find("CNoSuch", ok, "keyname", "k", 0, -1, "", true).isEmpty(); }, ""},
        {"all of an unregistered class",
         [](bool& ok) { return !CHIntent::all("CNoSuch", ok, 0, -1, "", true).isEmpty(); }, ""},
    };
    Trace trace;
    trace.attachToPool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = true;
        CaptureStdout();
        EXPECT_FALSE(c.run(ok));
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(trace.statements().isEmpty()) << str(trace.statements().join("\n"));
    }
    EXPECT_EQ(CHIntent::recordCount(""), -1);
    EXPECT_EQ(CHIntent::recordCount("CNoSuch"), -1);
    EXPECT_TRUE(trace.statements().isEmpty());
}

TEST_F(ObjectStoreTest, AMissingTableIsAFailedRunNotAnEmptyResult)
{
    ASSERT_GT(saveKeyed("k", 1), 0);
    EXPECT_EQ(CHIntent::recordCount("CTestKeyed"), 1);
    EXPECT_EQ(CHIntent::recordCount("CQueryPair"), 0);
    rawExec(dbFile(), "DROP TABLE CTestKeyed");

    using Query = std::function<bool(bool&)>;
    const std::pair<const char*, Query> cases[] = {
        {"findOne", [](bool& ok) { return !CHIntent::findOne("CTestKeyed", ok, "keyname", "k").isNull(); }},
        {"findOne by condition", [](bool& ok) { return !CHIntent::findOne("CTestKeyed", ok, "keyname={k}").isNull(); }},
        {"find", [](bool& ok) { return !CHIntent::find("CTestKeyed", ok, "keyname", "k", 0, -1, "", true).isEmpty(); }},
        {"all", [](bool& ok) { return !CHIntent::all("CTestKeyed", ok, 0, -1, "", true).isEmpty(); }},
        {"isPresent", [](bool& ok) { return CHIntent::isPresent("CTestKeyed", ok, "keyname", "k"); }},
        // Registered but never persisted: it has no table at all.
        {"class without a table", [](bool& ok) { return !CHIntent::all("CJoinPlain", ok, 0, -1, "", true).isEmpty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        bool ok = true;
        CaptureStdout();
        EXPECT_FALSE(c.second(ok));
        const std::string printed = GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_NE(printed.find("Error while executing the statement"), std::string::npos) << printed;
        EXPECT_NE(printed.find(" Error 1 :: no such table: "), std::string::npos) << printed;
    }
    CaptureStdout();
    EXPECT_EQ(CHIntent::recordCount("CTestKeyed"), -1);
    GetCapturedStdout();
}

TEST_F(ObjectStoreTest, ValuesThatLookLikeSqlStayOneBoundComparison)
{
    const QStringList values{"it's",
                             "say \"hi\"",
                             "a;b",
                             "x' OR '1'='1",
                             "x\" OR \"1\"=\"1",
                             "'; DELETE FROM CTestKeyed; --",
                             "DROP TABLE CTestKeyed",
                             "50%20off",
                             "50% off",
                             "a|$|b",
                             "%",
                             "_"};
    for (int i = 0; i < values.size(); ++i)
        ASSERT_GT(saveKeyed(values.at(i), i), 0) << str(values.at(i));
    ASSERT_GT(saveKeyed("plain", 99), 0);

    Trace trace;
    for (int i = 0; i < values.size(); ++i) {
        const QString& v = values.at(i);
        SCOPED_TRACE(str(v));
        bool ok = false;
        trace.attachToPool();
        HSharedPtr byMember = CHIntent::findOne("CTestKeyed", ok, "keyname", v);
        ASSERT_TRUE(byMember);
        EXPECT_EQ(byMember->gs("keyname", ok), v);
        if (v.size() > 1) {
            EXPECT_FALSE(trace.statements().value(0).contains(v)) << "the value is never part of the text";
        }

        HIntentList listed = CHIntent::find("CTestKeyed", ok, QStringList{"keyname", "count"},
                                            QStringList{v, QString::number(i)}, 0, -1, "", true);
        EXPECT_EQ(texts(listed, "keyname"), QStringList{v});
        EXPECT_TRUE(CHIntent::isPresent("CTestKeyed", ok, "keyname", v));
        EXPECT_TRUE(ok);

        // Braces cannot be written inside a condition value; all these can.
        CaptureStdout();
        HIntentList byCondition = CHIntent::find("CTestKeyed", ok, "keyname = {" + v + "}", 0, -1, "", true);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(ok);
        EXPECT_EQ(texts(byCondition, "keyname"), QStringList{v});
    }
    // LIKE keeps its own wildcards inside the bound value.
    bool ok = false;
    EXPECT_EQ(texts(CHIntent::find("CTestKeyed", ok, "keyname like {50%}", 0, -1, "", true), "keyname"),
              (QStringList{"50%20off", "50% off"}));
    EXPECT_EQ(CHIntent::recordCount("CTestKeyed"), values.size() + 1);
}

TEST_F(ObjectStoreTest, OffsetCountAndSortOrder)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_GT(saveKeyed(QString("k%1").arg(i), i < 8 ? 7 : 3), 0);
    struct Case {
        int offset;
        int count;
        const char* sort;
        bool ascending;
        QStringList expected;
    };
    const Case byValue[] = {
        {0, 5, "", true, {"k0", "k1", "k2", "k3", "k4"}},
        {2, 5, "", true, {"k2", "k3", "k4", "k5", "k6"}},
        {0, 0, "", true, {}},
        {0, -1, "", true, {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"}},
        {6, 5, "", true, {"k6", "k7"}},
        {20, 5, "", true, {}},
        {0, 3, "", false, {"k7", "k6", "k5"}},
        {0, 3, "nosuch", false, {"k7", "k6", "k5"}},
        {1, 2, "keyname", false, {"k6", "k5"}},
        {0, 2, "h_id", true, {"k0", "k1"}},
    };
    for (const Case& c : byValue) {
        SCOPED_TRACE(::testing::Message() << c.offset << "," << c.count << "," << c.sort << "," << c.ascending);
        bool ok = false;
        EXPECT_EQ(texts(CHIntent::find("CTestKeyed", ok, "count", "7", c.offset, c.count, c.sort, c.ascending),
                        "keyname"),
                  c.expected);
        EXPECT_TRUE(ok);
        EXPECT_EQ(texts(CHIntent::find("CTestKeyed", ok, "count = {7}", c.offset, c.count, c.sort, c.ascending),
                        "keyname"),
                  c.expected);
        EXPECT_TRUE(ok);
        EXPECT_EQ(texts(CHIntent::find("CTestKeyed", ok, QStringList{"count", "keyname"}, QStringList{"7", ""},
                                       c.offset, c.count, c.sort, c.ascending),
                        "keyname"),
                  c.expected);
        EXPECT_TRUE(ok);
    }
    const Case forAll[] = {
        {3, 2, "", true, {"k3", "k4"}},
        {0, 2, "", false, {"k9", "k8"}},
        {0, -1, "keyname", false, {"k9", "k8", "k7", "k6", "k5", "k4", "k3", "k2", "k1", "k0"}},
        {9, -1, "", true, {"k9"}},
        {0, 0, "", true, {}},
    };
    for (const Case& c : forAll) {
        SCOPED_TRACE(::testing::Message() << "all " << c.offset << "," << c.count << "," << c.sort);
        bool ok = false;
        EXPECT_EQ(texts(CHIntent::all("CTestKeyed", ok, c.offset, c.count, c.sort, c.ascending), "keyname"),
                  c.expected);
        EXPECT_TRUE(ok);
    }
    bool ok = false;
    // The lowest id of several matches, and none at all.
    HSharedPtr first = CHIntent::findOne("CTestKeyed", ok, "count", "3");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->gs("keyname", ok), "k8");
    EXPECT_TRUE(CHIntent::findOne("CTestKeyed", ok, "count", "4").isNull());
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::isPresent("CTestKeyed", ok, "count", "4"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(CHIntent::recordCount("CTestKeyed"), 10);
}

TEST_F(ObjectStoreTest, ConditionsCompareColumnsValuesAndGroups)
{
    savePair("x", "x", 1);     // a equals b
    savePair("x", "y", 2);
    savePair("p q", "p q", 3); // blanks inside a value
    savePair("q", "r", 4);
    savePair("50%20off", "", 5);
    savePair("50% off", "", 6);
    struct Case {
        const char* condition;
        QStringList expectedA;
    };
    const Case cases[] = {
        {"a = b", {"x", "p q"}},
        {"a <> b", {"x", "q", "50%20off", "50% off"}},
        {"a = {p q}", {"p q"}},
        {"a={p q} OR a={q}", {"p q", "q"}},
        {"(a={x} or a={q}) and n>{1}", {"x", "q"}},
        {"a = {x} and (n = {1} or n >= {4})", {"x"}},
        {"n<={2}", {"x", "x"}},
        {"n != {1} and n < {3}", {"x"}},
        {"a == {50%20off}", {"50%20off"}},
        {"a = {50% off}", {"50% off"}},
        {"b = {}", {}}, // refused by the parser (printed), so nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        bool ok = false;
        CaptureStdout();
        const HIntentList found = CHIntent::find("CQueryPair", ok, c.condition, 0, -1, "n", true);
        const std::string printed = GetCapturedStdout();
        EXPECT_EQ(texts(found, "a"), c.expectedA);
        EXPECT_EQ(ok, printed.empty()) << printed;
        HSharedPtr one = CHIntent::findOne("CQueryPair", ok, c.condition);
        EXPECT_EQ(one ? one->gs("a", ok) : QString("<none>"),
                  c.expectedA.isEmpty() ? QString("<none>") : c.expectedA.first());
    }
}

TEST_F(ObjectStoreTest, ResultsComeBackWithTheirChildren)
{
    for (int i = 0; i < 3; ++i) {
        CTestAll all;
        all.amm("text", QString("same"));
        all.amm("n", static_cast<long long>(i));
        all.amm("one", part(QString("single%1").arg(i)).data(), true);
        HSharedPtr withSub = part("second");
        withSub->amm("sub", HIntentList{part(QString("grandchild%1").arg(i))}, true);
        all.amm("many", HIntentList{part("first"), withSub}, true);
        ASSERT_GT(all.save(-1, QString()), 0);
    }
    bool ok = false;
    HSharedPtr found = CHIntent::findOne("CTestAll", ok, "text", "same");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gll("n", ok), 0);
    HSharedPtr one = found->gh("one", ok);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->gs("label", ok), "single0");
    const HIntentList many = found->ghl("many", ok);
    EXPECT_EQ(texts(many, "label"), (QStringList{"first", "second"}));
    ASSERT_EQ(many.size(), 2);
    EXPECT_EQ(texts(many.at(1)->ghl("sub", ok), "label"), QStringList{"grandchild0"});

    const HIntentList listed = CHIntent::find("CTestAll", ok, "text = {same}", 1, 5, "n", false);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed.at(0)->gll("n", ok), 1);
    EXPECT_EQ(listed.at(0)->gh("one", ok)->gs("label", ok), "single1");
    EXPECT_EQ(texts(listed.at(1)->ghl("many", ok).value(1)->ghl("sub", ok), "label"), QStringList{"grandchild0"});
}
