// The JSON form: writer mapping and escapes, reader mapping, number
// boundaries, refused shapes, and write -> read round trips.
#include <gtest/gtest.h>

#include <json/json.h>

#include <QLocale>

#include <clocale>

#include "hintent.h"
#include "hintent_testutil.h"

using hintenttest::diff;
using hintenttest::show;
using hintenttest::memberValue;

namespace {

class CJsonRecordNS : public CHIntentInheritor
{
public:
    CJsonRecordNS()
    {
        setName("CJsonRecordNS");
        amm("keloname", "none");
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CJsonRecordNS(*this); }
    CHIntent* instance() override { return new CJsonRecordNS(); }
};

QString oneMember(const char* name, const QVariant& v)
{
    CHIntent o;
    switch (v.userType()) {
    case QMetaType::Bool: o.amm(name, v.toBool()); break;
    case QMetaType::LongLong: o.amm(name, static_cast<long long>(v.toLongLong())); break;
    case QMetaType::Double: o.amm(name, v.toDouble()); break;
    case QMetaType::QString: o.amm(name, v.toString()); break;
    case QMetaType::QStringList: o.amm(name, v.toStringList()); break;
    default:
        if (v.userType() == CHIntent::m_intlist_id)
            o.amm(name, v.value<IntList>());
        else if (v.userType() == CHIntent::m_doublelist_id)
            o.amm(name, v.value<DoubleList>());
        else if (v.userType() == CHIntent::m_boollist_id)
            o.amm(name, v.value<BoolList>());
    }
    return o.toJsonFromHIntent();
}

} // namespace

TEST(HIntentJson, WriterMapsEveryKindCompactly)
{
    struct Case { const char* name; QVariant value; const char* json; };
    const Case cases[] = {
        {"b", QVariant(true), R"({"b":true})"},
        {"b", QVariant(false), R"({"b":false})"},
        {"n", QVariant(-42LL), R"({"n":-42})"},
        {"n", QVariant(9223372036854775807LL), R"({"n":9223372036854775807})"},
        {"d", QVariant(0.5), R"({"d":0.5})"},
        {"d", QVariant(3.0), R"({"d":3.0})"},                 // stays a double when read back
        {"d", QVariant(1234567.0), R"({"d":1234567.0})"},
        {"d", QVariant(3.14159265), R"({"d":3.14159265})"},   // shortest exact form, not six digits
        {"d", QVariant(0.1 + 0.2), R"({"d":0.30000000000000004})"},
        {"d", QVariant(1e21), R"({"d":1e+21})"},
        {"d", QVariant(-0.0), R"({"d":-0.0})"},
        {"d", QVariant(std::numeric_limits<double>::quiet_NaN()), R"({"d":null})"},
        {"s", QVariant(QString("text")), R"({"s":"text"})"},
        {"s", QVariant(QString("null")), R"({"s":null})"},
        {"s", QVariant(QString("NULL")), R"({"s":null})"},
        {"s", QVariant(QString("Null")), R"({"s":null})"},
        {"s", QVariant(QString("nullx")), R"({"s":"nullx"})"},
        {"s", QVariant(QString("\\\"")), R"({"s":"\\\""})"},
        {"s", QVariant(QString::fromUtf8("\xc3\xa4/\t\x01")), "{\"s\":\"\xc3\xa4/\\t\\u0001\"}"},
        {"sl", QVariant(QStringList{"null", "a\"b"}), R"({"sl":["null","a\"b"]})"},
        {"sl", QVariant(QStringList()), R"({"sl":[]})"},
        {"il", QVariant::fromValue(IntList{1, -2}), R"({"il":[1,-2]})"},
        {"il", QVariant::fromValue(IntList()), R"({"il":[]})"},
        {"dl", QVariant::fromValue(DoubleList{0.5, 2.0}), R"({"dl":[0.5,2.0]})"},
        {"bl", QVariant::fromValue(BoolList{true, false}), R"({"bl":[true,false]})"},
        // Names are escaped like values: a quote cannot end the name early.
        {"a\"b", QVariant(1LL), R"({"a\"b":1})"},
        {"p%s", QVariant(1LL), R"({"p%s":1})"},
        {"x\":1,\"injected", QVariant(2LL), R"({"x\":1,\"injected":2})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oneMember(c.name, c.value), QString::fromUtf8(c.json)) << c.json;

    // Default members are never written; only they leave a pair of braces.
    CHIntent rec("R");
    rec.enableActiveRecord();
    EXPECT_EQ(rec.toJsonFromHIntent(), QString("{}"));
    EXPECT_EQ(CHIntent().generateJson(), QString("{}"));

    // Children and child lists nest; their own default members are skipped.
    CHIntent child("C");
    child.enableActiveRecord();
    child.amm("k", 1);
    CHIntent top;
    top.amm("c", &child, false);
    EXPECT_EQ(top.toJsonFromHIntent(), QString(R"({"c":{"k":1}})"));
    CHIntent list;
    list.amm("l", HIntentList{HSharedPtr(child.clone()), HSharedPtr(new CHIntent())}, false);
    EXPECT_EQ(list.toJsonFromHIntent(), QString(R"({"l":[{"k":1},{}]})"));

    // The worked example, in either member order.
    CHIntent ex;
    ex.enableActiveRecord();
    ex.amm("Name", "a\"b");
    ex.amm("Count", 5);
    const QString t = ex.toJsonFromHIntent();
    EXPECT_TRUE(t == R"({"Name":"a\"b","Count":5})" || t == R"({"Count":5,"Name":"a\"b"})") << t.toStdString();
}

TEST(HIntentJson, EscapesFollowTheTable)
{
    struct Case { QString in; QString out; };
    const Case cases[] = {
        {"a\\b", "a\\\\b"},   {"\"", "\\\""},    {"\n\r\t", "\\n\\r\\t"}, {QString("\b\f"), "\\b\\f"},
        {"\\\"", "\\\\\\\""}, {"/", "/"},         {QString::fromUtf8("\xe2\x82\xac"), QString::fromUtf8("\xe2\x82\xac")},
        {QString(QChar(0x1f)), "\\u001f"},        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHIntent::removeJSONSpecialCharacters(c.in), c.out) << c.in.toStdString();
}

TEST(HIntentJson, ReaderMapsValuesToMemberKinds)
{
    struct Case { const char* json; const char* member; const char* shown; };
    const Case cases[] = {
        {R"({"a":1})", "a", "LongLong(1)"},
        {R"({"a":true})", "a", "Bool(true)"},
        {R"({"a":null})", "a", "String(null)"},
        {R"({"a":"t\u00e4\n"})", "a", "String(t\xc3\xa4\n)"},
        {R"({"a":{}})", "a", "HIntent(a)"},
        {R"({"a":[{},{},"s"]})", "a", "HIntentList#2"},
        {R"({"a":[{},"s"]})", "a", "StringList[s]"},
        {R"({"a":[{},"s",null,null]})", "a", "StringList[s]"},
        {R"({"a":[null,null]})", "a", "StringList[]"},
        {R"({"a":[]})", "a", "StringList[]"},
        {R"({"a":[true,"x",false]})", "a", "StringList[true|x|false]"},
        // Numbers: the classic 32-bit border no longer applies; 64-bit literals stay integers.
        {R"({"a":2147483647})", "a", "LongLong(2147483647)"},
        {R"({"a":4294967289})", "a", "LongLong(4294967289)"},
        {R"({"a":4294967290})", "a", "LongLong(4294967290)"},
        {R"({"a":-2147483639})", "a", "LongLong(-2147483639)"},
        {R"({"a":-2147483640})", "a", "LongLong(-2147483640)"},
        {R"({"a":9223372036854775807})", "a", "LongLong(9223372036854775807)"},
        {R"({"a":-9223372036854775808})", "a", "LongLong(-9223372036854775808)"},
        {R"({"a":9223372036854775808})", "a", "Double(9.2233720368547758e+18)"},
        {R"({"a":1.0})", "a", "Double(1)"},
        {R"({"a":1e3})", "a", "Double(1000)"},
        {R"({"a":-0.0})", "a", "Double(-0)"},
        {R"({"a":0.5})", "a", "Double(0.5)"},
        // Comments and trailing text are accepted, as by the classic reader.
        {"/* lead */ {\"a\":1} // tail", "a", "LongLong(1)"},
        {R"({"a":1} trailing garbage)", "a", "LongLong(1)"},
        {"\xef\xbb\xbf{\"a\":1}", "a", "LongLong(1)"}, // a leading byte order mark is skipped
        {R"({"a":1,"a":2})", "a", "LongLong(2)"},
        {R"({"":1,"b":2})", "b", "LongLong(2)"},
    };
    for (const Case& c : cases) {
        HSharedPtr o = CHIntent::toHIntentFromJson(QString::fromUtf8(c.json));
        ASSERT_TRUE(o) << c.json;
        EXPECT_EQ(o->getName(), QString("anonymous")) << c.json;
        EXPECT_EQ(show(memberValue(*o, QString::fromUtf8(c.member))), QString::fromUtf8(c.shown)) << c.json;
        EXPECT_FALSE(o->hasMember("")) << c.json;
    }
    // Children carry their member name as class name and point to their holder.
    HSharedPtr o = CHIntent::toHIntentFromJson(R"({"Links":{"Oem":{"x":[{"y":1},{"y":2}]}}})");
    ASSERT_TRUE(o);
    HSharedPtr oem = o->getTreePathHIntent({"Links", "Oem"});
    ASSERT_TRUE(oem);
    EXPECT_EQ(oem->getName(), QString("Oem"));
    EXPECT_EQ(oem->getParent(), o->getTreePathHIntent({"Links"}).data());
    bool ok = false;
    HSharedPtr second = oem->ghlAt("x", 1, ok);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getName(), QString("x"));
    EXPECT_EQ(second->getParent(), oem.data());
    EXPECT_EQ(second->gll("y", ok), 2);
}

TEST(HIntentJson, RefusedTextsGiveNull)
{
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    std::string deepObj;
    for (int i = 0; i < 5000; ++i)
        deepObj += "{\"a\":";
    deepObj += "1" + std::string(5000, '}');
    const std::string cases[] = {
        "", "{}", "[1]", "[{\"a\":1}]", "5", "\"text\"", "null", "{\"a\":", "{\"a\":}", "{\"a\" 1}",
        "{'a':1}", "{\"a\":1,}", "{\"a\":[1]}", "{\"a\":[\"s\",2]}", "{\"a\":[[\"s\"]]}",
        "{\"a\":{\"b\":[{\"c\":[0.5]}]}}", deep, deepObj,
    };
    for (const std::string& c : cases)
        EXPECT_FALSE(CHIntent::toHIntentFromJson(QString::fromStdString(c))) << c.substr(0, 60);

    // Nesting well within the bound still reads.
    std::string ok500;
    for (int i = 0; i < 500; ++i)
        ok500 += "{\"a\":";
    ok500 += "1" + std::string(500, '}');
    EXPECT_TRUE(CHIntent::toHIntentFromJson(QString::fromStdString(ok500)));

    // A lone surrogate escape is either refused or read as some string.
    HSharedPtr lone = CHIntent::toHIntentFromJson(R"({"a":"\ud800x"})");
    if (lone) {
        EXPECT_EQ(lone->type("a"), 10);
    }

    // The value entry point: a null gives null, an array of numbers is refused.
    Json::Value arr(Json::objectValue);
    arr["n"].append(1);
    EXPECT_FALSE(CHIntent::toHIntentFromJsonObject(Json::Value(), "X"));
    EXPECT_FALSE(CHIntent::toHIntentFromJsonObject(arr, "X"));
    Json::Value one(Json::objectValue);
    one["k"] = "v";
    HSharedPtr x = CHIntent::toHIntentFromJsonObject(one, "X");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->getName(), QString("X"));
}

// A number token outside the JSON grammar makes the whole text a parse
// failure, wherever it stands; well-formed neighbours still read.
TEST(HIntentJson, MalformedNumbersRefuseTheText)
{
    const char* refused[] = {
        R"({"Progress":-,"State":"Done"})", R"({"Progress":-})", R"({"a":{"b":-}})", R"({"a":[{"b":-}]})",
        R"({"a":1.})", R"({"a":-.5})", R"({"a":01})", R"({"a":-01})", R"({"a":1.e5})", R"({"a":00})",
        R"({"a":1e})", R"({"a":+1})", R"({"a":.5})",
    };
    for (const char* c : refused)
        EXPECT_FALSE(CHIntent::toHIntentFromJson(QString::fromUtf8(c))) << c;

    struct Case { const char* json; const char* shown; };
    const Case read[] = {
        {R"({"a":0})", "LongLong(0)"},
        {R"({"a":-0})", "LongLong(0)"},
        {R"({"a":10})", "LongLong(10)"},
        {R"({"a":-0.25})", "Double(-0.25)"},
        {R"({"a":1E+2})", "Double(100)"},
        {R"({"a":25e-2})", "Double(0.25)"},
        {R"({"a": /* c */ 7 })", "LongLong(7)"},
        {R"({"a":1} -)", "LongLong(1)"}, // text after the value is not looked at
    };
    for (const Case& c : read) {
        HSharedPtr o = CHIntent::toHIntentFromJson(QString::fromUtf8(c.json));
        ASSERT_TRUE(o) << c.json;
        EXPECT_EQ(show(memberValue(*o, QStringLiteral("a"))), QString::fromUtf8(c.shown)) << c.json;
    }
}

TEST(HIntentJson, RegisteredClassesAreBuiltByName)
{
    CHIntent::registerClass("CJsonRecordNS", HSharedPtr(new CJsonRecordNS()));
    HSharedPtr o = CHIntent::toHIntentFromJson(
        R"({"CJsonRecordNS":{"keloname":"localkelo","extra":1},"Other":{"keloname":2},
            "CJsonRecordNS2":{"keloname":3},"typed":{"x":1}})");
    ASSERT_TRUE(o);
    bool ok = false;
    HSharedPtr rec = o->gh("CJsonRecordNS", ok);
    ASSERT_TRUE(rec);
    EXPECT_NE(dynamic_cast<CJsonRecordNS*>(rec.data()), nullptr);
    EXPECT_EQ(rec->gs("keloname", ok), QString("localkelo"));
    EXPECT_EQ(rec->gll("h_id", ok), -1) << "the class's own default members";
    EXPECT_EQ(rec->gll("extra", ok), 1);
    EXPECT_EQ(dynamic_cast<CJsonRecordNS*>(o->gh("Other", ok).data()), nullptr);
    EXPECT_EQ(o->gh("Other", ok)->getName(), QString("Other"));

    // A JSON value of another kind than the class declares is refused.
    HSharedPtr r2 = CHIntent::toHIntentFromJson(R"({"CJsonRecordNS":{"keloname":5}})");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->gh("CJsonRecordNS", ok)->gs("keloname", ok), QString("none"));
}

TEST(HIntentJson, GeneratedObjectsRoundTrip)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        hintenttest::Generator gen(seed, true);
        HSharedPtr o = gen.object("anonymous", 0);
        const QString text = o->toJsonFromHIntent();
        HSharedPtr back = CHIntent::toHIntentFromJson(text);
        ASSERT_TRUE(back) << "seed " << seed << ": " << text.toStdString();
        EXPECT_EQ(diff(*o, *back), QString()) << "seed " << seed << ": " << text.toStdString();
        EXPECT_EQ(back->toJsonFromHIntent().size(), text.size()) << "seed " << seed;
    }
}

TEST(HIntentJson, NumberListsAreWrittenButNotReadBack)
{
    // The form maps arrays to strings or objects only: a number array that
    // the writer produces is refused by the reader as a whole.
    CHIntent o;
    o.amm("il", IntList{1, 2});
    o.amm("s", "x");
    EXPECT_FALSE(CHIntent::toHIntentFromJson(o.toJsonFromHIntent()));
    // Bool lists and empty lists read back as string lists.
    CHIntent b;
    b.amm("bl", BoolList{true, false});
    b.amm("e", DoubleList());
    HSharedPtr back = CHIntent::toHIntentFromJson(b.toJsonFromHIntent());
    ASSERT_TRUE(back);
    EXPECT_EQ(show(memberValue(*back, "bl")), QString("StringList[true|false]"));
    EXPECT_EQ(show(memberValue(*back, "e")), QString("StringList[]"));
}

TEST(HIntentJson, WriterIgnoresACommaDecimalLocale)
{
    const char* loc = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!loc)
        loc = std::setlocale(LC_ALL, "de_DE.utf8");
    ASSERT_NE(loc, nullptr) << "the de_DE.UTF-8 locale is missing: run scripts/install-deps.sh";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale really uses a decimal comma";

    CHIntent o;
    o.amm("d", 1234.5);
    o.amm("dl", DoubleList{0.25, -1e-7});
    o.amm("n", 1234567LL);
    EXPECT_EQ(CHIntent().toJsonFromHIntent(), QString("{}"));
    const QString json = o.toJsonFromHIntent();
    EXPECT_TRUE(json.contains("\"d\":1234.5")) << json.toStdString();
    EXPECT_TRUE(json.contains("\"dl\":[0.25,-1e-07]")) << json.toStdString();
    EXPECT_TRUE(json.contains("\"n\":1234567")) << json.toStdString();
    HSharedPtr back = CHIntent::toHIntentFromJson(R"({"d":1234.5,"e":2.5e3})");
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->gd("d", ok), 1234.5);
    EXPECT_EQ(back->gd("e", ok), 2500.0);

    const QString plain = o.toXml(true);
    EXPECT_TRUE(plain.contains("<d>1234.5</d>")) << plain.toStdString();
    EXPECT_TRUE(plain.contains("<dl>-1e-07</dl>")) << plain.toStdString();
    const QString typed = o.toXml(false);
    EXPECT_TRUE(typed.contains(">1234.5<")) << typed.toStdString();
    HSharedPtr tback = CHIntent::toHIntent(typed);
    ASSERT_TRUE(tback);
    EXPECT_EQ(diff(o, *tback), QString());
    std::setlocale(LC_ALL, "C");
}
