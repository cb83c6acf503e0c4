// The plain XML form with its two readers, and the typed XML form.
#include <gtest/gtest.h>

#include <QFile>

#include "hintent.h"
#include "hintent_testutil.h"
#include "testsupport.h"

using hintenttest::diff;
using hintenttest::memberValue;
using hintenttest::show;

namespace {

// A record class with declared members of several kinds. Once registered, it shows which readers
// build the registered class and convert text to its kinds, and which ignore it.
class CXmlRecordNS : public CHIntentInheritor
{
public:
    CXmlRecordNS()
    {
        // The same name is used for registration and in the XML of the tests, so all three must
        // stay equal for the lookup to find this class.
        setName("CXmlRecordNS");
        amm("bl", BoolList());
        amm("n", 5);
        amm("d", 1.5);
        amm("b", false);
        amm("il", IntList());
        amm("dl", DoubleList());
        amm("s", "default");
        // Adds the default members as well, so objects built from this class carry the flag and an
        // "h_id" of -1 without either appearing in the XML.
        enableActiveRecord();
    }
    // clone() keeps the current member values, while instance() starts again from the
    // constructor's defaults. Both return a new object that the caller has to own.
    CHIntent* clone() override { return new CXmlRecordNS(*this); }
    CHIntent* instance() override { return new CXmlRecordNS(); }
};

std::string nested(const char* open, const char* close, int levels, const char* inner)
{
    // The opening text is repeated, then the inner text, then the closing text as often: two
    // levels of "<e>" around "x" give "<e><e>x</e></e>". With many levels this makes documents
    // that test the readers' depth limit.
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += open;
    s += inner;
    for (int i = 0; i < levels; ++i)
        s += close;
    return s;
}

} // namespace

TEST(HIntentPlainXml, WriterForms)
{
    EXPECT_EQ(CHIntent("X").toXml(true), QString("\n<X/>"));
    CHIntent rec("R");
    rec.enableActiveRecord();
    EXPECT_EQ(rec.toXml(true), QString("\n<R/>")) << "default members are not written";

    CHIntent o("Comp");
    o.amm("n", 5);
    // Ordinary text is escaped, while string list entries are written as CDATA. The entry below
    // contains "]]>", which would end a CDATA section early, so it is split across two sections
    // that the reader joins again.
    o.amm("s", "a&b<c");
    o.amm("sl", QStringList{"x]]>y"});
    o.amm("empty", IntList());
    o.amm("d", 0.1);
    o.amm("b", true);
    CHIntent v("anything");
    // The suffixes steer the writer: "value__attr" becomes the attribute "value", and
    // "version__value" becomes the text of the element. The element is named after the member
    // "version", so the object's own name "anything" is not written.
    v.amm("value__attr", "1.2");
    v.amm("version__value", "txt");
    o.amm("version", &v, false);
    CHIntent item("I");
    item.amm("k", 1);
    // A list of objects becomes one "l" element per entry, with no element around them. The
    // entry's class name "I" does not appear in the output.
    o.amm("l", HIntentList{HSharedPtr(item.clone()), HSharedPtr(item.clone())}, false);
    const QString x = o.toXml(true);
    // The newlines and spaces in these fragments are part of the check: members are indented by
    // two spaces per level.
    for (const char* part : {"\n<Comp>\n", "\n  <n>5</n>\n", "<s>a&amp;b&lt;c</s>",
                             "<sl><![CDATA[x]]]]><![CDATA[>y]]></sl>", "<version value=\"1.2\">txt</version>",
                             "<d>0.1</d>", "<b>true</b>", "\n  <l>\n    <k>1</k>\n  </l>\n  <l>\n"})
        EXPECT_TRUE(x.contains(part)) << part << " in " << x.toStdString();
    EXPECT_FALSE(x.contains("empty")) << "an empty list vanishes";

    // Read back: every scalar is text, the attribute and the value come back.
    HSharedPtr back = CHIntent::toHIntentFromNormalXML(x);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getName(), QString("Comp"));
    // The plain form carries no kinds, so the number, double and bool return as text. A string
    // list with one entry returns as a single string, because one element does not show that it
    // came from a list.
    for (auto c : {std::pair<const char*, const char*>{"n", "String(5)"}, {"s", "String(a&b<c)"},
                   {"sl", "String(x]]>y)"}, {"d", "String(0.1)"}, {"b", "String(true)"}, {"l", "HIntentList#2"}})
        EXPECT_EQ(show(memberValue(*back, c.first)), QString(c.second)) << c.first;
    bool ok = false;
    HSharedPtr ver = back->gh("version", ok);
    ASSERT_TRUE(ver);
    EXPECT_EQ(ver->getName(), QString("version"));
    EXPECT_EQ(ver->gs("value__attr", ok), QString("1.2"));
    EXPECT_EQ(ver->gs("version__value", ok), QString("txt"));
    // The parent is the containing object itself, compared by address, so the child's link is
    // checked and not just its name.
    EXPECT_EQ(ver->getParent(), back.data());
}

TEST(HIntentPlainXml, ReaderMapsElementsToMembers)
{
    // Each row gives the XML, the expected name of the resulting object, the member to look at and
    // its expected form in show().
    struct Case { const char* xml; const char* cls; const char* member; const char* shown; };
    // A root without attributes or child elements becomes a member of an object named "anonymous";
    // otherwise the root names the object. One plain element gives a string, repeated ones a
    // string list, and an element with an attribute an object. The first of several same-named
    // elements decides the kind: after the plain "t", the element with x="1" adds only its "u".
    // Text around children is joined, so the last row keeps the line breaks and indentation.
    const Case cases[] = {
        {"<count>3</count>", "anonymous", "count", "String(3)"},
        {"<count/>", "anonymous", "count", "String()"},
        {"<r><item>a</item><item>b</item><item>c</item></r>", "r", "item", "StringList[a|b|c]"},
        {"<r><item>a</item></r>", "r", "item", "String(a)"},
        {"<r><e x=\"1\"/><e x=\"2\"/><e x=\"3\"/></r>", "r", "e", "HIntentList#3"},
        {"<r><e x=\"1\"/></r>", "r", "e", "HIntent(e)"},
        {"<r><e>t</e><e x=\"1\">u</e></r>", "r", "e", "StringList[t|u]"},  // only the text joins a string
        {"<r><e x=\"1\"/><e>t</e></r>", "r", "e", "HIntentList#1"},       // no object: the list holds one
        {"<r><e x=\"1\"/><e x=\"2\"/><e>t</e></r>", "r", "e", "HIntentList#2"},
        {"<r><s>a<![CDATA[<b>]]>c</s></r>", "r", "s", "String(a<b>c)"},
        {"<r><s>a<!--note-->b<?pi x?></s></r>", "r", "s", "String(ab)"},
        {"<r><s>&lt;&amp;&#x41;</s></r>", "r", "s", "String(<&A)"},
        {"<?xml version=\"1.0\"?>\n<!-- lead -->\n<r><s>1</s></r>", "r", "s", "String(1)"},
        {"<r><a><a>in</a></a></r>", "r", "a", "HIntent(a)"},
        {"<r a=\"1\"/>", "r", "a__attr", "String(1)"},
        {"<r a=\"1\">text</r>", "r", "r__value", "String(text)"},
        {"<r a=\"1\">\n  <c>x</c>\n</r>", "r", "r__value", "String(\n  \n)"},
    };
    for (const Case& c : cases) {
        HSharedPtr o = CHIntent::toHIntentFromNormalXML(c.xml);
        ASSERT_TRUE(o) << c.xml;
        EXPECT_EQ(o->getName(), QString(c.cls)) << c.xml;
        EXPECT_EQ(show(memberValue(*o, c.member)), QString(c.shown)) << c.xml;
    }
    // The element nested in its namesake belongs to the inner object.
    HSharedPtr o = CHIntent::toHIntentFromNormalXML("<r><a><a>in</a></a><b>2</b></r>");
    ASSERT_TRUE(o);
    bool ok = false;
    // If the inner "a" closed the outer one too early, "b" would end up in the wrong object, so
    // both places are checked.
    EXPECT_EQ(o->gh("a", ok)->gs("a", ok), QString("in"));
    EXPECT_EQ(o->gs("b", ok), QString("2"));
    // Objects built are plain, even under a registered class name.
    CHIntent::registerClass("CXmlRecordNS", HSharedPtr(new CXmlRecordNS()));
    HSharedPtr p = CHIntent::toHIntentFromNormalXML("<r><CXmlRecordNS><n>1</n></CXmlRecordNS></r>");
    ASSERT_TRUE(p);
    EXPECT_EQ(dynamic_cast<CXmlRecordNS*>(p->gh("CXmlRecordNS", ok).data()), nullptr);
    // The class declares "n" as an integer, yet the plain reader leaves it as text, which shows
    // that the registration plays no part here.
    EXPECT_EQ(p->gh("CXmlRecordNS", ok)->type("n"), 10);
}

TEST(HIntentPlainXml, BadTextAndFilesGiveNull)
{
    // The 5000 nested elements are well formed and are refused for their depth alone, while 500
    // levels are accepted below. A limit on depth keeps a recursive reader or destructor from
    // running out of stack.
    const std::string cases[] = {
        "", "text only", "<r><s>1</s>", "<r><s>1</r>", "<r a=\"1></r>", "<r><s>1</s></r2>", "<a:b/>",
        "<r>\x01</r>", "<!-- only a comment -->", nested("<e>", "</e>", 5000, "x"),
        nested("<e>", "</e>", 3000, "") + "<unclosed>",
    };
    // The length is passed explicitly, so the text is converted by its size and not up to a
    // terminator. Both readers must refuse every case.
    for (const std::string& c : cases) {
        EXPECT_FALSE(CHIntent::toHIntentFromNormalXML(QString::fromUtf8(c.data(), static_cast<int>(c.size()))))
            << c.substr(0, 50);
        EXPECT_FALSE(CHIntent::iToHIntentFromNormalXML(QString::fromUtf8(c.data(), static_cast<int>(c.size()))))
            << c.substr(0, 50);
    }
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXML(QString::fromStdString(nested("<e>", "</e>", 500, "x"))));

    kavtest::TempRoot root;
    EXPECT_FALSE(CHIntent::toHIntentFromNormalXMLFile(""));
    EXPECT_FALSE(CHIntent::toHIntentFromNormalXMLFile(root.path("/missing.xml")));
    ASSERT_TRUE(root.writeFile("/good.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                            "<Details><Status>Success</Status><Item id=\"7\"/></Details>\n"));
    HSharedPtr f = CHIntent::toHIntentFromNormalXMLFile(root.path("/good.xml"));
    ASSERT_TRUE(f);
    bool ok = false;
    EXPECT_EQ(f->gs("Status", ok), QString("Success"));
    // The element has no text or children, but its attribute is enough to make it an object
    // instead of an empty string.
    EXPECT_EQ(f->gh("Item", ok)->gs("id__attr", ok), QString("7"));
    // A file still being written (cut short) gives null, not a partial tree.
    ASSERT_TRUE(root.writeFile("/partial.xml", "<Details><Status>Succ"));
    EXPECT_FALSE(CHIntent::toHIntentFromNormalXMLFile(root.path("/partial.xml")));
    ASSERT_TRUE(root.writeFile("/unreadable.xml", "<a/>"));
    QFile::setPermissions(root.path("/unreadable.xml"), QFileDevice::Permissions());
    if (!QFile(root.path("/unreadable.xml")).open(QIODevice::ReadOnly)) { // root can read anything
        EXPECT_FALSE(CHIntent::toHIntentFromNormalXMLFile(root.path("/unreadable.xml")));
    }
}

// This reader differs from the plain one: it creates the registered class for an element of that
// name and converts each text to the kind the class declares. Text that does not convert leaves
// the default in place or is left out of a list.
TEST(HIntentPlainXml, TypedMemberReaderConvertsToDeclaredKinds)
{
    // Registration has to come before reading, since the reader looks the class up by element name
    // while it builds the tree.
    CHIntent::registerClass("CXmlRecordNS", HSharedPtr(new CXmlRecordNS()));
    const char* xml =
        "<root><CXmlRecordNS ignored=\"1\">"
        "<bl>TRUE</bl><bl>0</bl><bl>7</bl><bl>no</bl>"
        "<n>abc</n><d>2.5</d><b>yes</b><il>4</il><il>x</il><il>-9</il><dl>0.25</dl><dl>bad</dl>"
        "<s>one</s><s>two</s><new>v</new>"
        "</CXmlRecordNS></root>";
    HSharedPtr o = CHIntent::iToHIntentFromNormalXML(xml);
    ASSERT_TRUE(o);
    bool ok = false;
    HSharedPtr rec = o->gh("CXmlRecordNS", ok);
    ASSERT_TRUE(rec);
    EXPECT_NE(dynamic_cast<CXmlRecordNS*>(rec.data()), nullptr);
    EXPECT_FALSE(rec->hasMember("ignored__attr")) << "attributes are ignored";
    struct Case { const char* member; const char* shown; };
    // "abc" is no number, so "n" keeps its default 5, and the bad list entries "x" and "bad" are
    // skipped. In the bool list "7" counts as true and "no" as false. A repeated string member
    // grows into a list that still starts with its default, giving default, one, two. The
    // undeclared "new" is added as text.
    const Case cases[] = {
        {"bl", "BoolList[true,false,true,false]"}, {"n", "LongLong(5)"}, {"d", "Double(2.5)"},
        {"b", "Bool(false)"}, {"il", "IntList[4,-9]"}, {"dl", "DoubleList[0.25]"},
        {"s", "StringList[default|one|two]"}, {"new", "String(v)"}, {"h_id", "LongLong(-1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(memberValue(*rec, c.member)), QString(c.shown)) << c.member;

    // The default of "b" is false, so the "yes" above could not show whether anything was written.
    // Here "1" must turn it to true, and 12 must replace the default 5.
    HSharedPtr b = CHIntent::iToHIntentFromNormalXML("<root><CXmlRecordNS><b>1</b><n>12</n></CXmlRecordNS></root>");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->gh("CXmlRecordNS", ok)->gb("b", ok));
    EXPECT_EQ(b->gh("CXmlRecordNS", ok)->gll("n", ok), 12);
    // The element's text is its last run of character data.
    HSharedPtr t = CHIntent::iToHIntentFromNormalXML("<root><s>a<!--x-->b</s></root>");
    ASSERT_TRUE(t);
    // The comment splits the text into the runs "a" and "b", and the later run replaces the
    // earlier one. The plain reader joins such runs and would give "ab".
    EXPECT_EQ(t->gs("s", ok), QString("b"));
}

TEST(HIntentTypedXml, WriterAndReaderDetails)
{
    CHIntent o("Obj");
    o.amm("t", true);
    o.amm("bl", BoolList{true, false});
    const QString x = o.toXml(false);
    EXPECT_TRUE(x.startsWith("\n<CHIntent CType=\"Obj\">")) << x.toStdString();
    // A single bool is written as "True", but bool list entries are lower case. The reader accepts
    // either spelling, as the rows below show.
    EXPECT_TRUE(x.contains("<Member Name=\"t\" Type=\"Bool\">True</Member>")) << x.toStdString();
    EXPECT_TRUE(x.contains("<bool>true</bool>")) << x.toStdString();
    EXPECT_TRUE(x.contains("<bool>false</bool>")) << x.toStdString();

    CHIntent::registerClass("CXmlRecordNS", HSharedPtr(new CXmlRecordNS()));
    struct Case { const char* xml; const char* cls; const char* member; const char* shown; };
    // A missing CType gives the name "NULL". Bad values are dropped one at a time: "12x" leaves
    // out its member while the next one is still read, and a bad list entry leaves the rest. Bool
    // entries match their tag in either case, but of the three objects in the object list just one
    // is kept. A child object is accepted under a tag other than Member, a number is not.
    // "Invalid" marks a member that was not created.
    const Case cases[] = {
        {"<CHIntent CType=\"A\"><Member Name=\"b\" Type=\"Bool\">1</Member></CHIntent>", "A", "b", "Bool(true)"},
        {"<CHIntent CType=\"A\"><Member Name=\"b\" Type=\"Bool\">0</Member></CHIntent>", "A", "b", "Bool(false)"},
        {"<CHIntent CType=\"A\"><Member Name=\"b\" Type=\"Bool\">TRUE</Member></CHIntent>", "A", "b", "Bool(true)"},
        {"<CHIntent CType=\"A\"><Member Name=\"b\" Type=\"Bool\">False</Member></CHIntent>", "A", "b", "Bool(false)"},
        {"<CHIntent><Member Name=\"n\" Type=\"LongLong\">3</Member></CHIntent>", "NULL", "n", "LongLong(3)"},
        {"<CHIntent CType=\"A\"><Member Name=\"l\" Type=\"StringList\"/></CHIntent>", "A", "l", "StringList[]"},
        {"<CHIntent CType=\"A\"><Member Name=\"l\" Type=\"BoolList\"><BOOL>1</BOOL><bool>TRUE</bool>"
         "<other>1</other></Member></CHIntent>", "A", "l", "BoolList[true,true]"},
        {"<CHIntent CType=\"A\"><Member Name=\"l\" Type=\"IntList\"><qlonglong>1</qlonglong>"
         "<qlonglong>x</qlonglong></Member></CHIntent>", "A", "l", "IntList[1]"},
        {"<CHIntent CType=\"A\"><Member Name=\"l\" Type=\"HIntentList\"><CHIntent CType=\"I\"/>"
         "<chintent CType=\"J\"/><CHIntent CType=\"NULL\"/></Member></CHIntent>", "A", "l", "HIntentList#1"},
        {"<CHIntent CType=\"A\"><Member Name=\"c\" Type=\"CHIntent\"/></CHIntent>", "A", "c", "Invalid"},
        {"<CHIntent CType=\"A\"><Member Name=\"c\" Type=\"CHIntent\"><CHIntent CType=\"C\"/></Member></CHIntent>",
         "A", "c", "HIntent(C)"},
        {"<CHIntent CType=\"A\"><Other Name=\"c\" Type=\"CHIntent\"><CHIntent CType=\"C\"/></Other></CHIntent>",
         "A", "c", "HIntent(C)"},
        {"<CHIntent CType=\"A\"><Other Name=\"n\" Type=\"LongLong\">1</Other></CHIntent>", "A", "n", "Invalid"},
        {"<CHIntent CType=\"A\"><Member Name=\"n\" Type=\"Weird\">1</Member></CHIntent>", "A", "n", "Invalid"},
        {"<CHIntent CType=\"A\"><Member Name=\"n\" Type=\"LongLong\">12x</Member>"
         "<Member Name=\"m\" Type=\"LongLong\">7</Member></CHIntent>", "A", "m", "LongLong(7)"},
        {"<CHIntent CType=\"A\"><Member Name=\"n\" Type=\"LongLong\">12x</Member></CHIntent>", "A", "n", "Invalid"},
        {"<CHIntent CType=\"A\"><Member Name=\"d\" Type=\"Double\">nope</Member></CHIntent>", "A", "d", "Invalid"},
        {"<CHIntent CType=\"CXmlRecordNS\"><Member Name=\"n\" Type=\"LongLong\">9</Member></CHIntent>",
         "CXmlRecordNS", "n", "LongLong(9)"},
    };
    for (const Case& c : cases) {
        HSharedPtr r = CHIntent::toHIntent(c.xml);
        ASSERT_TRUE(r) << c.xml;
        EXPECT_EQ(r->getName(), QString(c.cls)) << c.xml;
        EXPECT_EQ(show(memberValue(*r, c.member)), QString(c.shown)) << c.xml;
    }
    // This takes the last row of the table, so the CXmlRecordNS row must stay last; a row added
    // after it would break the cast check.
    HSharedPtr rec = CHIntent::toHIntent(cases[sizeof cases / sizeof cases[0] - 1].xml);
    EXPECT_NE(dynamic_cast<CXmlRecordNS*>(rec.data()), nullptr);

    // These refuse the whole document rather than one member. An element inside a text value is
    // such a case, although a bad number is not. An object named "NULL" is refused when it is
    // empty, whereas the table above accepts one that has a member.
    const std::string refused[] = {
        "", "   \n ", "<CHIntent CType=\"NULL\"/>", "<Other CType=\"A\"/>",
        "<CHIntent CType=\"A\"><Member Name=\"s\" Type=\"String\"><x/></Member></CHIntent>",
        "<CHIntent CType=\"A\"><Member Name=\"l\" Type=\"StringList\"><string><x/></string></Member></CHIntent>",
        "<CHIntent CType=\"A\"><Member Name=\"s\" Type=\"String\">", "<CHIntent CType=\"A\">\x01</CHIntent>",
        nested("<CHIntent><Member Name=\"c\" Type=\"CHIntent\">", "</Member></CHIntent>", 3000, ""),
    };
    for (const std::string& c : refused)
        EXPECT_FALSE(CHIntent::toHIntent(QString::fromUtf8(c.data(), static_cast<int>(c.size())))) << c.substr(0, 60);
}

TEST(HIntentTypedXml, GeneratedObjectsRoundTrip)
{
    CHIntent::registerClass("CXmlRecordNS", HSharedPtr(new CXmlRecordNS()));
    for (unsigned seed = 1; seed <= 300; ++seed) {
        // The seed is printed with each failure, so a failing object can be generated again from
        // that number alone.
        hintenttest::Generator gen(seed, false);
        HSharedPtr o = gen.object(seed % 5 == 0 ? "CXmlRecordNS" : "Root", 0);
        // Every fifth seed, 60 of the 300, takes the path of the registered class; the others use
        // plain objects.
        if (seed % 5 == 0) {
            // A record class object: the class's own members plus generated ones.
            HSharedPtr full(new CXmlRecordNS());
            // The copy goes from the generated object into the new record, which then takes its
            // place. The record's own members and its flag are thus part of the round trip.
            o->membersCopy(full, {});
            o = full;
        }
        const QString text = o->toXml(false);
        HSharedPtr back = CHIntent::toHIntent(text);
        ASSERT_TRUE(back) << "seed " << seed << ": " << text.toStdString();
        // diff() gives an empty text when the two objects agree, and otherwise the message shows
        // the difference together with the XML.
        EXPECT_EQ(diff(*o, *back), QString()) << "seed " << seed << ": " << text.toStdString();
        // The flag is not taken from the XML. It is set by the constructor of the registered
        // class, so a plain object reads back without it even if default members are present.
        EXPECT_EQ(back->isActiveRecord(), seed % 5 == 0) << "only the registered class brings the flag";
        if (seed % 5 == 0) {
            EXPECT_NE(dynamic_cast<CXmlRecordNS*>(back.data()), nullptr) << "seed " << seed;
        }
    }
    // Default members with their values are kept.
    CHIntent d("D");
    // Enabled before the values are set, since enabling would reset them. Unlike the plain form,
    // the typed form does write default members, so 77 and the text must both return.
    d.enableActiveRecord();
    d.amm("h_id", 77);
    d.amm("created_at", "2024-01-01");
    HSharedPtr back = CHIntent::toHIntent(d.toXml(false));
    ASSERT_TRUE(back);
    EXPECT_EQ(diff(d, *back), QString());
    // An object of class "NULL" (as read from an element without "CType") survives.
    HSharedPtr nul = CHIntent::toHIntent("<CHIntent><Member Name=\"n\" Type=\"LongLong\">3</Member></CHIntent>");
    ASSERT_TRUE(nul);
    HSharedPtr nulBack = CHIntent::toHIntent(nul->toXml(false));
    ASSERT_TRUE(nulBack);
    EXPECT_EQ(diff(*nul, *nulBack), QString());
    // Carriage returns survive (written as character references).
    CHIntent cr("CR");
    // An XML parser turns a literal carriage return, alone or before a line feed, into a line
    // feed. Without character references "a\rb\r\n" would come back as "a\nb\n".
    cr.amm("s", "a\rb\r\n");
    cr.amm("sl", QStringList{"\r", "x\ry"});
    HSharedPtr crBack = CHIntent::toHIntent(cr.toXml(false));
    ASSERT_TRUE(crBack);
    EXPECT_EQ(diff(cr, *crBack), QString());
    // Characters XML cannot carry become U+FFFD; the rest of the text stays readable.
    CHIntent bad("B");
    // The literal is split before "c" because a hex escape takes in all hex digits that follow, so
    // "\x01c" would be one character. The same holds for the "a" after "\x02" below. The lone
    // surrogate D800 is half of a pair and no character by itself.
    bad.amm("s", QString("a\bb\x01" "c") + QChar(0xD800) + "d");
    bad.amm("n\x02" "ame", 1);
    HSharedPtr badBack = CHIntent::toHIntent(bad.toXml(false));
    ASSERT_TRUE(badBack);
    bool ok = false;
    const QString r = QChar(0xFFFD);
    EXPECT_EQ(badBack->gs("s", ok), "a" + r + "b" + r + "c" + r + "d");
    // Member names are cleaned like values, so the member must be looked up under its changed
    // name; the original name is not found after reading.
    EXPECT_EQ(badBack->gll("n" + r + "ame", ok), 1);
    // The plain writer has to keep carriage returns as well, so the same object is checked once
    // more through the other form and reader.
    HSharedPtr crPlain = CHIntent::toHIntentFromNormalXML(cr.toXml(true));
    ASSERT_TRUE(crPlain);
    EXPECT_EQ(crPlain->gs("s", ok), QString("a\rb\r\n"));
}
