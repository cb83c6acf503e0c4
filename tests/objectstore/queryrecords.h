#pragma once
// Record classes of the query, removal and join suites (on top of records.h).
#include "records.h"

#include "dbstatement.h"

#include <string>

// The stored-credentials record's shape: found by "keloname" = "localkelo".
class CKAVKeloDetails : public CHIntentInheritor
{
public:
    CKAVKeloDetails() : CHIntentInheritor(QStringLiteral("CKAVKeloDetails"))
    {
        amm("keloname", QString("localkelo"));
        amm("passphrase", QString());
        amm("username", QString());
        amm("password", QString());
        amm("providertype", 0LL);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CKAVKeloDetails(*this); }
    CHIntent* instance() override { return new CKAVKeloDetails(); }
};

// Two text members and a number, for conditions comparing columns.
class CQueryPair : public CHIntentInheritor
{
public:
    CQueryPair() : CHIntentInheritor(QStringLiteral("CQueryPair"))
    {
        amm("a", QString());
        amm("b", QString());
        amm("n", 0LL);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CQueryPair(*this); }
    CHIntent* instance() override { return new CQueryPair(); }
};

// Join classes: Foo holds children, Bar points at Foo, Baz only filters.
class CJoinFoo : public CHIntentInheritor
{
public:
    CJoinFoo() : CHIntentInheritor(QStringLiteral("CJoinFoo"))
    {
        amm("name", QString());
        amm("parts", HIntentList(), false);
        CTestPart part;
        amm("one", &part, false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CJoinFoo(*this); }
    CHIntent* instance() override { return new CJoinFoo(); }
};

class CJoinBar : public CHIntentInheritor
{
public:
    CJoinBar() : CHIntentInheritor(QStringLiteral("CJoinBar"))
    {
        amm("fooId", 0LL);
        amm("title", QString());
        amm("name", QString());
        amm("score", 0.0);
        amm("tags", QStringList());
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CJoinBar(*this); }
    CHIntent* instance() override { return new CJoinBar(); }
};

class CJoinBaz : public CHIntentInheritor
{
public:
    CJoinBaz() : CHIntentInheritor(QStringLiteral("CJoinBaz"))
    {
        amm("flag", false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CJoinBaz(*this); }
    CHIntent* instance() override { return new CJoinBaz(); }
};

// Registered but not persisted.
class CJoinPlain : public CHIntentInheritor
{
public:
    CJoinPlain() : CHIntentInheritor(QStringLiteral("CJoinPlain")) { amm("x", QString()); }
    CHIntent* clone() override { return new CJoinPlain(*this); }
    CHIntent* instance() override { return new CJoinPlain(); }
};

namespace objtest {

inline std::string str(const QString& s)
{
    return s.toStdString();
}

// The value of one text member of each object, in list order.
QStringList texts(const HIntentList& list, const QString& member);
// Row count of a table, read through a separate handle.
int rows(const QString& file, const QString& table);

} // namespace objtest
