// How a value is written where the log or the console shows it: control
// characters become escapes, everything else stays as it is.
#include <gtest/gtest.h>

#include "logtext.h"

namespace {

using logtext::LineFeeds;

TEST(LogText, ControlCharactersAreEscapedAndAllElseStays)
{
    struct Case
    {
        const char* what;
        QByteArray in; // UTF-8
        LineFeeds lineFeeds;
        QByteArray out;
    };
    const Case cases[] = {
        {"an empty text", "", LineFeeds::Escaped, ""},
        {"plain text", "Bundle 1.2", LineFeeds::Escaped, "Bundle 1.2"},
        {"a line feed", "a\nb", LineFeeds::Escaped, "a\\nb"},
        {"a carriage return", "a\rb", LineFeeds::Escaped, "a\\rb"},
        {"a terminal escape sequence", "\x1b[2Jred", LineFeeds::Escaped, "\\x1b[2Jred"},
        {"a bell", "ring\a", LineFeeds::Escaped, "ring\\x07"},
        {"a delete", "x\x7fy", LineFeeds::Escaped, "x\\x7fy"},
        {"a nul", QByteArray("a\0b", 3), LineFeeds::Escaped, "a\\x00b"},
        {"the last control character", "\x1f", LineFeeds::Escaped, "\\x1f"},
        {"a tab stays", "a\tb", LineFeeds::Escaped, "a\tb"},
        {"characters above 0x7f stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", LineFeeds::Escaped,
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a control character above 0x7f stays", "a\xc2\x85" "b", LineFeeds::Escaped, "a\xc2\x85" "b"},
        {"a forged log line", "ok\r\n[ERROR] x", LineFeeds::Escaped, "ok\\r\\n[ERROR] x"},
        {"only the closing line feeds are the text's own", "one\ntwo\n\n", LineFeeds::KeptAtEnd, "one\\ntwo\n\n"},
        {"closing line feeds keep no other control", "a\rb\n", LineFeeds::KeptAtEnd, "a\\rb\n"},
        {"all line feeds are the text's own", "one\ntwo\r\n", LineFeeds::Kept, "one\ntwo\\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString in = QString::fromUtf8(c.in.constData(), c.in.size());
        EXPECT_EQ(logtext::escapeControls(in, c.lineFeeds).toUtf8(), c.out);
        if (c.lineFeeds == LineFeeds::Escaped) {
            EXPECT_EQ(logtext::shown(in).toUtf8(), c.out);
        }
    }
}

} // namespace
