#pragma once
// Record classes and helpers shared by the object-store suites. Each suite
// runs every test case in a fresh process with its own database file.
#include <gtest/gtest.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "testsupport.h"

#include <QStringList>

#include <sqlite3.h>

// Five default members, one string primary key and a counter.
class CTestKeyed : public CHIntentInheritor
{
public:
    CTestKeyed()
    {
        setName("CTestKeyed");
        amm("keyname", QString());
        amm("count", 0);
        enableActiveRecord();
        addPrimaryKey("keyname");
    }
    CHIntent* clone() override { return new CTestKeyed(*this); }
    CHIntent* instance() override { return new CTestKeyed(); }
};

// A child record.
class CTestPart : public CHIntentInheritor
{
public:
    CTestPart()
    {
        setName("CTestPart");
        amm("label", QString());
        amm("sub", HIntentList(), false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestPart(*this); }
    CHIntent* instance() override { return new CTestPart(); }
};

// A second child record class (row ids overlap with CTestPart's).
class CTestOther : public CHIntentInheritor
{
public:
    CTestOther()
    {
        setName("CTestOther");
        amm("note", QString());
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestOther(*this); }
    CHIntent* instance() override { return new CTestOther(); }
};

// A parent with every member kind: one child object and one child list.
class CTestAll : public CHIntentInheritor
{
public:
    CTestAll()
    {
        setName("CTestAll");
        amm("n", 0LL);
        amm("flag", false);
        amm("real", 0.0);
        amm("text", QString());
        amm("words", QStringList());
        amm("ints", IntList());
        amm("reals", DoubleList());
        amm("bits", BoolList());
        CTestPart part;
        amm("one", &part, false);
        amm("many", HIntentList(), false);
        amm("other", HIntentList(), false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestAll(*this); }
    CHIntent* instance() override { return new CTestAll(); }
};

// Names that a named-parameter scheme would mix up, and a member named "id".
class CTestNames : public CHIntentInheritor
{
public:
    CTestNames()
    {
        setName("CTestNames");
        amm("a_b", QString());
        amm("ab", QString());
        amm("x.y", QString());
        amm("m@n", QString());
        amm("id", 0);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestNames(*this); }
    CHIntent* instance() override { return new CTestNames(); }
};

// A persisted class whose name or member name is not a plain identifier.
class CTestBadName : public CHIntentInheritor
{
public:
    explicit CTestBadName(const QString& name = "Bad\"Name", const QString& member = "v")
    {
        setName(name);
        amm(member, QString());
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CTestBadName(*this); }
    CHIntent* instance() override { return new CTestBadName(getName()); }
};

namespace objtest {

// Statements seen on a traced connection (their SQL text as prepared).
struct Trace {
    QStringList sql;
    QWeakPointer<CDBConnection> traced;
    ~Trace();
    // Installs the trace on the next connection the pool hands out.
    void attachToPool();
    // The statements seen, without the pool's memory shrink.
    QStringList statements() const;
    void clear() { sql.clear(); }
};

// Reads through a separate SQLite handle, as another program would.
QStringList rawColumn(const QString& file, const QString& sql);
QString rawScalar(const QString& file, const QString& sql);
void rawExec(const QString& file, const QString& sql);

// A set-up database in a fresh root.
class ObjectStoreTest : public ::testing::Test
{
protected:
    void SetUp() override;
    QString dbFile() const;
    kavtest::TempRoot root;
};

HSharedPtr part(const QString& label);

} // namespace objtest
