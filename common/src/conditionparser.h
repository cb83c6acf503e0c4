#pragma once
// Checks a search condition (comparisons of members joined by and/or, with
// parentheses) and rewrites it into a tokenised text: single blanks between
// tokens, joining words in capitals, "|$|" between the three parts of each
// comparison, values between double quotes with every space written "%20".
// The parser builds no SQL and resolves no names. A syntax error is printed on
// standard output and gives an empty result; no exception leaves start().
#include <QString>
#include <QStringList>

#include <exception>

class CParserException : public std::exception
{
public:
    explicit CParserException(QString message) : m_message(std::move(message)) {}
    ~CParserException() override = default;
    // The message is read from here, not through what().
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(QString condition);
    virtual ~CConditionParser() = default;

    // The tokenised text, or an empty string after a syntax error.
    QString start();

    // The values of the braced right-hand sides as typed, in order of
    // appearance (filled by start()). The tokenised text writes a space as
    // "%20", so a value that itself holds "%20" is only exact here.
    QStringList values() const { return m_values; }

    QChar readNext();
    QChar current() const;
    QChar lookAhead(int distance) const;

    bool SPACE();
    bool LPARENTHSES();
    bool RPARENTHSES();
    bool condition();
    bool lhs();
    bool ident();
    bool operatar();
    bool LT();
    bool GT();
    bool EQ();
    bool LTE();
    bool GTE();
    bool NEQ();
    bool LIKE();
    bool rhs();
    bool value();
    bool LFLOWERB();
    bool RFLOWERB();
    bool stringOperator();

private:
    static bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }
    static bool isIdentChar(QChar c);
    [[noreturn]] void fail(const char* text) const;
    void parse();

    int m_position = -1;
    int m_depth = 0;
    QString m_output;
    QString m_condition;
    QStringList m_values;
};
