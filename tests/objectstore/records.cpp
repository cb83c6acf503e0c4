#include "records.h"

#include <QDir>

static CRegisterHelper<CTestKeyed> regKeyed("CTestKeyed");
static CRegisterHelper<CTestPart> regPart("CTestPart");
static CRegisterHelper<CTestOther> regOther("CTestOther");
static CRegisterHelper<CTestAll> regAll("CTestAll");
static CRegisterHelper<CTestNames> regNames("CTestNames");

namespace objtest {

namespace {
int traceStatement(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT)
        static_cast<QStringList*>(context)->append(
            QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))));
    return 0;
}
} // namespace

void Trace::attachToPool()
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> c = pool->popDBConnection();
    sqlite3_trace_v2(c->getDatabaseHandle(), SQLITE_TRACE_STMT, traceStatement, &sql);
    traced = c;
    pool->pushDBConnection(c, false);
    sql.clear();
}

Trace::~Trace()
{
    if (QSharedPointer<CDBConnection> c = traced.toStrongRef())
        sqlite3_trace_v2(c->getDatabaseHandle(), 0, nullptr, nullptr);
}

QStringList Trace::statements() const
{
    QStringList out;
    for (const QString& s : sql)
        if (s != "PRAGMA shrink_memory")
            out << s;
    return out;
}

QStringList rawColumn(const QString& file, const QString& sql)
{
    QStringList out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out << (t ? QString::fromUtf8(reinterpret_cast<const char*>(t)) : QString("<null>"));
        }
    else
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql.toStdString();
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

QString rawScalar(const QString& file, const QString& sql)
{
    return rawColumn(file, sql).value(0);
}

void rawExec(const QString& file, const QString& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql.toStdString();
    sqlite3_free(err);
    sqlite3_close(db);
}

void ObjectStoreTest::SetUp()
{
    ASSERT_TRUE(CGlobal::setTempDir(QString()));
    testing::internal::CaptureStdout();
    const bool failed = CGlobal::setDatabase();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed) << printed;
    ASSERT_EQ(printed, "");
}

QString ObjectStoreTest::dbFile() const
{
    return QDir(CGlobal::g_engineTmpDir.absolutePath()).absoluteFilePath("2_4_0_0/kav.pdb");
}

HSharedPtr part(const QString& label)
{
    HSharedPtr p(new CTestPart());
    p->amm("label", label);
    return p;
}

} // namespace objtest
