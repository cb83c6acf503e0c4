// CHIntent: the JSON form. The writer builds compact text itself; the reader
// parses with jsoncpp's classic reader (comments allowed, any root value,
// text after the first complete value ignored).
#include "hintent.h"
#include "hintent_text.h"
#include "storeprofile.h"

#include <json/json.h>

#include <cmath>
#include <exception>

namespace {

// This spelling works in both directions: the writer puts it out bare as JSON null, and outside
// the utility the reader stores it as the string value of a null member, which the writer then
// turns back into null.
const QString kNull = QStringLiteral("null");

// Characters from 0x20 up pass through raw, apart from the quote and the backslash, so non-ASCII
// text stays readable in the output.
bool needsEscape(ushort c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// Appends text with the JSON escapes: backslash, quote, \n \r \t \b \f, and
// \u00XX for the other control characters, which JSON does not allow raw.
void appendEscaped(QString& out, const QString& text)
{
    const QChar* p = text.constData();
    const int n = text.size();
    int run = 0; // start of the pending unescaped run
    for (int i = 0; i < n; ++i) {
        const ushort c = p[i].unicode();
        if (!needsEscape(c))
            continue;
        // The pending run has to go out before the escape to keep the order. For a"b the quote at
        // index 1 flushes "a", run becomes 2, the escape follows, and the final append adds "b".
        out.append(p + run, i - run);
        run = i + 1;
        switch (c) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char u[] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
            out += QLatin1String(u, 6);
            break;
        }
        }
    }
    // Adds the tail after the last escape. Text without special characters is copied here in one
    // piece.
    out.append(p + run, n - run);
}

void appendQuoted(QString& out, const QString& text)
{
    out += QLatin1Char('"');
    appendEscaped(out, text);
    out += QLatin1Char('"');
}

// Doubles keep a fraction or exponent so they read back as doubles ("3.0",
// not "3"); JSON has no non-finite numbers, so those are written as null.
void appendJsonDouble(QString& out, double d)
{
    if (!std::isfinite(d)) {
        out += kNull;
        return;
    }
    // The scan below must look at this number alone; a '.' or 'e' earlier in the shared output
    // would otherwise suppress the suffix.
    const int start = out.size();
    hintent_text::appendDouble(out, d);
    for (int i = start; i < out.size(); ++i) {
        const ushort c = out.at(i).unicode();
        if (c == '.' || c == 'e')
            return;
    }
    // Reached when the digits look like an integer: 3 becomes 3.0. A form such as 1e+20 has
    // returned above, since 1e+20.0 would not be a JSON number.
    out += QLatin1String(".0");
}

QString fromUtf8(const char* b, const char* e)
{
    return QString::fromUtf8(b, static_cast<int>(e - b));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
// The classic reader is laxer: it reads a lone "-" as 0, a value the text never
// held, and accepts forms such as "1.", "-.5" and "01" that JSON does not.
bool wellFormedNumber(const char* p, const char* end)
{
    if (p < end && *p == '-')
        ++p;
    if (p == end || !isDigit(*p))
        return false;
    // A leading zero must stand alone before the fraction or exponent: "0" and "0.5" pass, "01" is
    // refused.
    if (*p++ == '0' && p < end && isDigit(*p))
        return false;
    while (p < end && isDigit(*p))
        ++p;
    if (p < end && *p == '.') {
        // Stepping over the dot first means "1." arrives at the end here and is refused, because a
        // digit has to follow.
        if (++p == end || !isDigit(*p))
            return false;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        // The sign is optional but the digits after it are not, so both "1e" and "1e+" fail the
        // next test.
        if (++p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !isDigit(*p))
            return false;
        while (p < end && isDigit(*p))
            ++p;
    }
    // Success needs the whole range consumed; a leftover character makes the number malformed.
    return p == end;
}

// The token the reader took for this number, as it stands in the text.
bool numberTokenOk(const Json::Value& v, const QByteArray* source)
{
    // A tree handed over by a caller comes without its text, so there is nothing to compare its
    // numbers with.
    if (!source)
        return true;
    // The offsets are byte positions in the buffer that was parsed, so source must be that same
    // UTF-8 buffer, not the original QString.
    const ptrdiff_t from = v.getOffsetStart();
    const ptrdiff_t to = v.getOffsetLimit();
    if (from < 0 || to < from || to > source->size())
        return false;
    return wellFormedNumber(source->constData() + from, source->constData() + to);
}

} // namespace

// Escapes the special characters rather than dropping them, and adds no surrounding quotes: a"b
// becomes a\"b.
QString CHIntent::removeJSONSpecialCharacters(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    appendEscaped(out, text);
    return out;
}

QString CHIntent::toJsonFromHIntent() const
{
    return generateJson();
}

QString CHIntent::generateJson() const
{
    QString out;
    writeJson(out);
    return out;
}

// Appends to out without clearing it, so nested objects write straight into their parent's text.
void CHIntent::writeJson(QString& out) const
{
    out += QLatin1Char('{');
    // Default members are skipped, so the position in the map cannot decide about the comma; this
    // flag tracks whether a member has really been written.
    bool first = true;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        if (isDefaultMember(it.key()))
            continue;
        if (!first)
            out += QLatin1Char(',');
        first = false;
        // The name is escaped like a value: a quote in it can neither break
        // the text nor add members.
        appendQuoted(out, it.key());
        out += QLatin1Char(':');
        const QVariant& v = it.value();
        // The pointer casts below read the variant's storage directly, without conversion. Each is
        // valid only if kindOf reports exactly the type that is stored, so a new kind needs
        // matching changes in both places.
        switch (kindOf(v)) {
        case K_Bool:
            out += v.toBool() ? QLatin1String("true") : QLatin1String("false");
            break;
        case K_LongLong:
            hintent_text::appendInt(out, v.toLongLong());
            break;
        case K_Double:
            appendJsonDouble(out, v.toDouble());
            break;
        case K_String: {
            const QString* s = static_cast<const QString*>(v.constData());
            // The agent writes the text null as JSON null; the utility keeps
            // every string a string.
            if (!CStoreProfile::utility() && s->compare(kNull, Qt::CaseInsensitive) == 0)
                out += kNull;
            else
                appendQuoted(out, *s);
            break;
        }
        case K_StringList: {
            const QStringList* l = static_cast<const QStringList*>(v.constData());
            out += QLatin1Char('[');
            for (int i = 0; i < l->size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                // List elements are quoted without the null test used for single strings, so the
                // text null inside a list stays a string.
                appendQuoted(out, l->at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        case K_IntList: {
            const IntList* l = static_cast<const IntList*>(v.constData());
            out += QLatin1Char('[');
            for (int i = 0; i < l->size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                hintent_text::appendInt(out, l->at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        case K_DoubleList: {
            const DoubleList* l = static_cast<const DoubleList*>(v.constData());
            out += QLatin1Char('[');
            for (int i = 0; i < l->size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                // A non-finite element is written as null and so keeps its place in the array.
                appendJsonDouble(out, l->at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        // Written as real JSON booleans, though fromJsonValue reads such an array back as a list
        // of the strings true and false.
        case K_BoolList: {
            const BoolList* l = static_cast<const BoolList*>(v.constData());
            out += QLatin1Char('[');
            for (int i = 0; i < l->size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                out += l->at(i) ? QLatin1String("true") : QLatin1String("false");
            }
            out += QLatin1Char(']');
            break;
        }
        case K_HIntent: {
            const HSharedPtr* c = static_cast<const HSharedPtr*>(v.constData());
            // The name and colon are already written, so an empty pointer still needs a value
            // after them to keep the text valid.
            if (*c)
                (*c)->writeJson(out);
            else
                out += kNull;
            break;
        }
        case K_HIntentList: {
            const HIntentList* l = static_cast<const HIntentList*>(v.constData());
            out += QLatin1Char('[');
            for (int i = 0; i < l->size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                if (l->at(i))
                    l->at(i)->writeJson(out);
                else
                    out += kNull;
            }
            out += QLatin1Char(']');
            break;
        }
        default:
            out += kNull;
            break;
        }
    }
    out += QLatin1Char('}');
}

HSharedPtr CHIntent::toHIntentFromJson(const QString& text)
{
    if (text.isEmpty())
        return HSharedPtr();
    // Must outlive the call to fromJsonValue, which looks up number tokens in it by offset.
    const QByteArray utf8 = text.toUtf8();
    Json::Value root;
    try {
        // The classic reader with its default features; it refuses nesting
        // deeper than its stack limit by throwing, which is caught here.
        Json::Reader reader;
        // The last argument turns off the collecting of comments; they are still accepted in the
        // text.
        if (!reader.parse(utf8.constData(), utf8.constData() + utf8.size(), root, false))
            return HSharedPtr();
    } catch (const std::exception&) {
        return HSharedPtr();
    }
    // An array, a single value and {} all end here, so the caller gets the same null pointer for
    // them as for text that does not parse.
    if (!root.isObject() || root.empty())
        return HSharedPtr();
    bool bad = false;
    HSharedPtr obj = fromJsonValue(root, QStringLiteral("anonymous"), 0, bad, &utf8);
    // A refusal anywhere in the tree discards the whole result, so no partly read object gets out.
    return bad ? HSharedPtr() : obj;
}

// Differs from the text form in three ways: the caller chooses the class name, number spelling is
// not checked, and an empty object is accepted. A value that is neither null nor an object gives
// the factory's object with no members added.
HSharedPtr CHIntent::toHIntentFromJsonObject(const Json::Value& value, const QString& className)
{
    bool bad = false;
    HSharedPtr obj;
    try {
        obj = fromJsonValue(value, className, 0, bad, nullptr);
    } catch (const std::exception&) {
        return HSharedPtr();
    }
    return bad ? HSharedPtr() : obj;
}

HSharedPtr CHIntent::fromJsonValue(const Json::Value& value, const QString& className, int depth, bool& bad,
                                   const QByteArray* source)
{
    // A null pointer with bad still false means "no object here"; callers drop the entry and go
    // on. Refusal is signalled through bad alone.
    if (value.isNull())
        return HSharedPtr();
    // The root has depth 0, so an object at depth MaxReadDepth is still read and the next level
    // down refuses everything. This also bounds the recursion for trees that did not come through
    // the text reader.
    if (depth > MaxReadDepth) {
        bad = true;
        return HSharedPtr();
    }
    HSharedPtr obj(factory(className, true));
    if (!obj || !value.isObject())
        return obj;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const char* nameEnd = nullptr;
        const char* nameBegin = it.memberName(&nameEnd);
        const QString name = nameBegin ? fromUtf8(nameBegin, nameEnd) : QString();
        if (name.isEmpty())
            continue;
        const Json::Value& m = *it;
        // Checked before the switch so that a malformed number is not stored first. Numbers inside
        // arrays do not come this way; the array case refuses them itself.
        if (m.isNumeric() && !numberTokenOk(m, source)) {
            bad = true;
            return HSharedPtr();
        }
        switch (m.type()) {
        case Json::nullValue:
            // The utility makes no member of a null value.
            if (!CStoreProfile::utility())
                obj->addModifyMember(name, kNull);
            break;
        case Json::booleanValue:
            obj->addModifyMember(name, m.asBool());
            break;
        case Json::intValue:
            obj->addModifyMember(name, static_cast<long long>(m.asInt64()));
            break;
        case Json::uintValue:
            // Above the signed 64-bit range: only a double can hold it.
            if (m.isInt64())
                obj->addModifyMember(name, static_cast<long long>(m.asInt64()));
            else
                obj->addModifyMember(name, m.asDouble());
            break;
        case Json::realValue:
            obj->addModifyMember(name, m.asDouble());
            break;
        case Json::stringValue: {
            const char* b = nullptr;
            const char* e = nullptr;
            m.getString(&b, &e);
            obj->addModifyMember(name, b ? fromUtf8(b, e) : QLatin1String(""));
            break;
        }
        case Json::objectValue: {
            // The member name serves as the child's class name, so the factory picks the class
            // from the key in the text.
            HSharedPtr child = fromJsonValue(m, name, depth + 1, bad, source);
            // Test bad before child, since a null child on its own only means that the member is
            // left out.
            if (bad)
                return HSharedPtr();
            if (child)
                obj->adoptChild(name, child);
            break;
        }
        case Json::arrayValue: {
            HIntentList objects;
            QStringList strings;
            for (Json::ArrayIndex i = 0; i < m.size(); ++i) {
                const Json::Value& e = m[i];
                switch (e.type()) {
                // Nulls are dropped and later elements move up: ["a",null,"b"] becomes a list of
                // two.
                case Json::nullValue:
                    break;
                case Json::objectValue: {
                    // Each object in the array takes its class from the array's member name, not
                    // from anything inside the element.
                    HSharedPtr child = fromJsonValue(e, name, depth + 1, bad, source);
                    if (bad)
                        return HSharedPtr();
                    if (child)
                        objects.append(child);
                    break;
                }
                case Json::stringValue: {
                    const char* b = nullptr;
                    const char* en = nullptr;
                    e.getString(&b, &en);
                    strings.append(b ? fromUtf8(b, en) : QLatin1String(""));
                    break;
                }
                case Json::booleanValue:
                    strings.append(e.asBool() ? QStringLiteral("true") : QStringLiteral("false"));
                    break;
                default:
                    // A number or an array inside an array has no member
                    // kind: the whole text is refused.
                    bad = true;
                    return HSharedPtr();
                }
            }
            // A member holds one kind of list, so the larger group wins and the other is
            // discarded; a tie goes to the strings. Two objects and one string give an object
            // list, one of each gives a string list, and an empty array becomes an empty string
            // list.
            if (objects.size() > strings.size())
                obj->adoptChildList(name, objects);
            else
                obj->addModifyMember(name, strings);
            break;
        }
        }
    }
    return obj;
}
