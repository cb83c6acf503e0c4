// The search-condition checker and normaliser used by the object store's
// condition queries and joins.
#include "conditionparser.h"

#include <cstdio>

namespace {

const QString kSeparator = QStringLiteral("|$|");

bool sameLetter(QChar c, char lower)
{
    return c.unicode() == static_cast<ushort>(lower) || c.unicode() == static_cast<ushort>(lower - 'a' + 'A');
}

} // namespace

CConditionParser::CConditionParser() = default;

CConditionParser::CConditionParser(QString condition) : m_condition(condition.trimmed()) {}

bool CConditionParser::isIdentChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_';
}

void CConditionParser::fail(const char* text) const
{
    // The text read so far, without the last character read; the whole text
    // when nothing has been read (left() of a negative count).
    throw CParserException(QLatin1String(text) + m_condition.left(m_position));
}

QString CConditionParser::start()
{
    m_position = -1;
    m_depth = 0;
    m_output.clear();
    m_values.clear();
    try {
        parse();
    } catch (const CParserException& e) {
        QByteArray line = e.message().toLatin1();
        line += '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
        m_output.clear();
        m_values.clear();
        return QString();
    }
    return m_output;
}

void CConditionParser::parse()
{
    for (;;) {
        for (;;) {
            const QChar c = lookAhead(1);
            if (m_position + 1 < m_condition.size() && isBlank(c))
                SPACE();
            else if (c == QLatin1Char('('))
                LPARENTHSES();
            else
                break;
        }
        condition();
        bool endedWithBlank = false;
        for (;;) {
            const QChar c = lookAhead(1);
            if (c == QLatin1Char(')')) {
                RPARENTHSES();
                endedWithBlank = false;
            } else if (m_position + 1 < m_condition.size() && isBlank(c)) {
                SPACE();
                endedWithBlank = true;
            } else {
                break;
            }
        }
        if (endedWithBlank)
            m_output += QLatin1Char(' ');
        if (m_position + 1 >= m_condition.size()) {
            if (m_depth > 0)
                fail("Error parsing, expecting a ) at ");
            return;
        }
        stringOperator();
        if (!endedWithBlank || m_position + 1 >= m_condition.size() || !isBlank(lookAhead(1)))
            fail("Error parsing, expecting a space at ");
        SPACE();
        m_output += QLatin1Char(' ');
    }
}

QChar CConditionParser::readNext()
{
    if (m_position + 1 >= m_condition.size())
        return QChar();
    ++m_position;
    return m_condition.at(m_position);
}

QChar CConditionParser::current() const
{
    if (m_position < 0 || m_position >= m_condition.size())
        return QChar();
    return m_condition.at(m_position);
}

QChar CConditionParser::lookAhead(int distance) const
{
    const long long at = static_cast<long long>(m_position) + distance;
    if (at < 0 || at >= m_condition.size())
        return QChar();
    return m_condition.at(static_cast<int>(at));
}

bool CConditionParser::SPACE()
{
    bool consumed = false;
    while (m_position + 1 < m_condition.size() && isBlank(lookAhead(1))) {
        readNext();
        consumed = true;
    }
    return consumed;
}

bool CConditionParser::LPARENTHSES()
{
    if (lookAhead(1) != QLatin1Char('('))
        return false;
    readNext();
    m_output += QStringLiteral("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::RPARENTHSES()
{
    if (lookAhead(1) != QLatin1Char(')'))
        return false;
    readNext();
    m_output += QStringLiteral(" )");
    --m_depth;
    if (m_depth < 0)
        fail("Error parsing, additional parenthese  ");
    return true;
}

bool CConditionParser::condition()
{
    SPACE();
    lhs();
    SPACE();
    m_output += kSeparator;
    operatar();
    m_output += kSeparator;
    SPACE();
    rhs();
    return true;
}

bool CConditionParser::lhs()
{
    if (!ident())
        fail("Error parsing ident at ");
    return true;
}

bool CConditionParser::ident()
{
    bool consumed = false;
    while (m_position + 1 < m_condition.size() && isIdentChar(lookAhead(1))) {
        m_output += readNext();
        consumed = true;
    }
    return consumed;
}

bool CConditionParser::operatar()
{
    if (LTE() || NEQ() || LT() || GTE() || GT() || EQ() || LIKE())
        return true;
    fail("Error parsing operator at ");
}

bool CConditionParser::LT()
{
    if (lookAhead(1) != QLatin1Char('<') || lookAhead(2) == QLatin1Char('=') || lookAhead(2) == QLatin1Char('>'))
        return false;
    readNext();
    m_output += QLatin1Char('<');
    return true;
}

bool CConditionParser::GT()
{
    if (lookAhead(1) != QLatin1Char('>') || lookAhead(2) == QLatin1Char('='))
        return false;
    readNext();
    m_output += QLatin1Char('>');
    return true;
}

bool CConditionParser::EQ()
{
    if (lookAhead(1) != QLatin1Char('='))
        return false;
    readNext();
    m_output += QLatin1Char('=');
    if (lookAhead(1) == QLatin1Char('=')) {
        readNext();
        m_output += QLatin1Char('=');
    }
    return true;
}

bool CConditionParser::LTE()
{
    if (lookAhead(1) != QLatin1Char('<') || lookAhead(2) != QLatin1Char('='))
        return false;
    readNext();
    readNext();
    m_output += QStringLiteral("<=");
    return true;
}

bool CConditionParser::GTE()
{
    if (lookAhead(1) != QLatin1Char('>') || lookAhead(2) != QLatin1Char('='))
        return false;
    readNext();
    readNext();
    m_output += QStringLiteral(">=");
    return true;
}

bool CConditionParser::NEQ()
{
    const QChar first = lookAhead(1);
    const QChar second = lookAhead(2);
    if (!((first == QLatin1Char('<') && second == QLatin1Char('>'))
          || (first == QLatin1Char('!') && second == QLatin1Char('='))))
        return false;
    readNext();
    readNext();
    m_output += first;
    m_output += second;
    return true;
}

bool CConditionParser::LIKE()
{
    static const char word[] = "like";
    if (!sameLetter(lookAhead(1), word[0]))
        return false;
    QString typed;
    for (int i = 0; i < 4; ++i) {
        if (!sameLetter(lookAhead(1), word[i]))
            fail("Error parsing operator at ");
        typed += readNext();
    }
    m_output += typed;
    return true;
}

bool CConditionParser::rhs()
{
    if (lookAhead(1) == QLatin1Char('{'))
        return value();
    if (ident())
        return true;
    fail("Error parsing ident/value at ");
}

bool CConditionParser::value()
{
    LFLOWERB();
    QString raw;
    while (m_position + 1 < m_condition.size()) {
        const QChar c = lookAhead(1);
        if (c == QLatin1Char('{') || c == QLatin1Char('}'))
            break;
        readNext();
        raw += c;
        if (c == QLatin1Char(' '))
            m_output += QStringLiteral("%20");
        else
            m_output += c;
    }
    if (raw.isEmpty() || lookAhead(1) != QLatin1Char('}'))
        fail("Error parsing ident/value at ");
    RFLOWERB();
    m_values << raw;
    return true;
}

bool CConditionParser::LFLOWERB()
{
    if (lookAhead(1) != QLatin1Char('{'))
        return false;
    readNext();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::RFLOWERB()
{
    if (lookAhead(1) != QLatin1Char('}'))
        return false;
    readNext();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::stringOperator()
{
    const QChar c = lookAhead(1);
    const char* word = nullptr;
    if (sameLetter(c, 'a'))
        word = "and";
    else if (sameLetter(c, 'o'))
        word = "or";
    else
        fail("Error parsing string operator at ");
    for (const char* p = word; *p; ++p) {
        if (!sameLetter(lookAhead(1), *p))
            fail("Error parsing string operator at ");
        readNext();
    }
    m_output += QString::fromLatin1(word).toUpper();
    return true;
}
