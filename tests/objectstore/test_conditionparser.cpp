// The condition parser: normalised tokens for good conditions, the exact
// message (and an empty result) for bad ones.
#include <gtest/gtest.h>

#include "conditionparser.h"
#include "testsupport.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct Case {
    const char* input;
    const char* output;  // normalised form, empty on error
    const char* message; // printed line without its line feed, empty when none
};

const Case kCases[] = {
    // Operators, written as typed.
    {"a<>b", "a|$|<>|$|b", ""},
    {"a<=b", "a|$|<=|$|b", ""},
    {"a<b", "a|$|<|$|b", ""},
    {"a>=b", "a|$|>=|$|b", ""},
    {"a>b", "a|$|>|$|b", ""},
    {"a=b", "a|$|=|$|b", ""},
    {"a==b", "a|$|==|$|b", ""},
    {"a!=b", "a|$|!=|$|b", ""},
    {"x LIKE {ab%}", "x|$|LIKE|$|\"ab%\"", ""},
    {"x like {ab%}", "x|$|like|$|\"ab%\"", ""},
    {"x LiKe{ab%}", "x|$|LiKe|$|\"ab%\"", ""},
    {"a!b", "", "Error parsing operator at "},
    {"x lime {a}", "", "Error parsing operator at x l"},
    {"a b", "", "Error parsing operator at a"},
    // Identifiers: letters, digits, point and underscore.
    {"Foo.h_id = Bar.foo_id2", "Foo.h_id|$|=|$|Bar.foo_id2", ""},
    {"={x}", "", "Error parsing ident at ={x}"},
    {"", "", "Error parsing ident at "},
    {"a=", "", "Error parsing ident/value at a"},
    // Values: spaces become %20, a tab stays, braces are required in pairs.
    {"a={x  y}", "a|$|=|$|\"x%20%20y\"", ""},
    {"a={x\ty}", "a|$|=|$|\"x\ty\"", ""},
    {"a={}", "", "Error parsing ident/value at a="},
    {"a={abc", "", "Error parsing ident/value at a={ab"},
    {"a={a{b}", "", "Error parsing ident/value at a={"},
    {"name={x'; DROP TABLE t;--}", "name|$|=|$|\"x';%20DROP%20TABLE%20t;--\"", ""},
    {"a={q\"|$|z}", "a|$|=|$|\"q\"|$|z\"", ""},
    // Joining words in capitals, single blanks whatever the spacing.
    {"a=1 and b=2", "a|$|=|$|1 AND b|$|=|$|2", ""},
    {"a=1   Or\tb=2", "a|$|=|$|1 OR b|$|=|$|2", ""},
    {"  a = 1  ", "a|$|=|$|1", ""},
    {"a=1 and(b=2)", "", "Error parsing, expecting a space at a=1 an"},
    {"a=1 andb=2", "", "Error parsing, expecting a space at a=1 an"},
    {"a={x}and b=2", "", "Error parsing, expecting a space at a={x}an"},
    {"a=1 an", "", "Error parsing string operator at a=1 a"},
    {"a=1 b=2", "", "Error parsing string operator at a=1"},
    {"a=1 or", "", "Error parsing, expecting a space at a=1 o"},
    // Parentheses.
    {"(name = {abc def} and id>5)", "( name|$|=|$|\"abc%20def\" AND id|$|>|$|5 )", ""},
    {"((a=1) or b = {x})", "( ( a|$|=|$|1 ) OR b|$|=|$|\"x\" )", ""},
    {"a=1 OR (b=2 AND c=3)", "a|$|=|$|1 OR ( b|$|=|$|2 AND c|$|=|$|3 )", ""},
    {"( a=1 ) and ( b=2 )", "( a|$|=|$|1 ) AND ( b|$|=|$|2 )", ""},
    {"(a=1", "", "Error parsing, expecting a ) at (a="},
    {"a=1)", "", "Error parsing, additional parenthese  a=1"},
    {"(a=1))", "", "Error parsing, additional parenthese  (a=1)"},
};

} // namespace

TEST(ConditionParser, CaseTable)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.input);
        CConditionParser parser(QString::fromUtf8(c.input));
        CaptureStdout();
        const QString out = parser.start();
        const std::string printed = GetCapturedStdout();
        EXPECT_EQ(out.toStdString(), c.output);
        EXPECT_EQ(printed, *c.message ? std::string(c.message) + "\n" : std::string());
        if (*c.message) {
            EXPECT_TRUE(parser.values().isEmpty());
        }
    }
}

TEST(ConditionParser, ValuesAreKeptAsTypedAndTheParserCanBeRunAgain)
{
    CConditionParser parser(QStringLiteral("a = {50%20off} and (b={p q} or c=d)"));
    const QString first = parser.start();
    EXPECT_EQ(first, "a|$|=|$|\"50%20off\" AND ( b|$|=|$|\"p%20q\" OR c|$|=|$|d )");
    EXPECT_EQ(parser.values(), (QStringList{"50%20off", "p q"}));
    // A second run starts over rather than appending.
    EXPECT_EQ(parser.start(), first);
    EXPECT_EQ(parser.values().size(), 2);

    CConditionParser empty;
    CaptureStdout();
    EXPECT_EQ(empty.start(), "");
    EXPECT_EQ(GetCapturedStdout(), "Error parsing ident at \n");
}

TEST(ConditionParser, ReadingPrimitives)
{
    CConditionParser parser(QStringLiteral(" ab "));
    EXPECT_EQ(parser.lookAhead(1), QChar('a'));
    EXPECT_EQ(parser.readNext(), QChar('a'));
    EXPECT_EQ(parser.current(), QChar('a'));
    EXPECT_EQ(parser.lookAhead(1), QChar('b'));
    EXPECT_EQ(parser.lookAhead(2), QChar());
    EXPECT_EQ(parser.readNext(), QChar('b'));
    // At the end: NUL, without moving.
    EXPECT_EQ(parser.readNext(), QChar());
    EXPECT_EQ(parser.current(), QChar('b'));
}

TEST(ConditionParser, MessagesAreWrittenAsLatin1)
{
    CConditionParser parser(QString::fromUtf8("\xc3\xa9=1"));
    CaptureStdout();
    EXPECT_EQ(parser.start(), "");
    EXPECT_EQ(GetCapturedStdout(), "Error parsing ident at \xe9=1\n");

    CConditionParser later(QString::fromUtf8("a={\xc3\xa9} x"));
    CaptureStdout();
    EXPECT_EQ(later.start(), "");
    EXPECT_EQ(GetCapturedStdout(), "Error parsing string operator at a={\xe9}\n");
}
