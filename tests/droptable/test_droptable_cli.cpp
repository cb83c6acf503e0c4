// The built table-drop program as a child process: command line -> output,
// exit status and the database file afterwards.
#include <gtest/gtest.h>

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// rc stays -1 unless the program ended normally, so a crashed or stuck run cannot match the 0 or 1
// the tests expect. out holds standard output alone; standard error is not collected.
struct Result {
    int rc = -1;
    QString out;
};

// Runs the program once and blocks until it ends. Entries in env are NAME=value texts laid over
// the test process's own environment, so a variable not named there is inherited.
Result runUtility(const QStringList& args, const QString& cwd, const QStringList& env = QStringList())
{
    QProcess process;
    process.setProgram(QStringLiteral(DROPTABLE_PROGRAM));
    process.setArguments(args);
    process.setWorkingDirectory(cwd);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Cuts at the first '=', so a value may hold more of them: A=b=c sets A to b=c.
    for (const QString& kv : env)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    process.setProcessEnvironment(e);
    process.start();
    Result r;
    // Also false when the program could not be started, so that case ends here too, with rc still
    // -1. The second wait collects the killed child before the QProcess object goes away.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the utility did not end";
        return r;
    }
    r.rc = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    return r;
}

// --- raw SQLite access, as another program would have it -------------------

// A virtual table whose module only this test process knows: to the utility
// its DROP TABLE fails with "no such module".
struct NoCursor {
    // SQLite handles a cursor through a pointer to its base struct, so base has to come first. No
    // position is added because the table has no rows.
    sqlite3_vtab_cursor base;
};
// Serves as both xCreate and xConnect, since nothing is stored that would set a new table apart
// from a reopened one. SQLite takes the columns from the declared text and ignores the table name
// x in it.
int vtCreate(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**)
{
    const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(v)");
    if (rc != SQLITE_OK)
        return rc;
    *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
    // SQLite fills in these fields after the call. zErrMsg has to start as null, because SQLite
    // frees what it finds there.
    std::memset(*out, 0, sizeof(sqlite3_vtab));
    return SQLITE_OK;
}
// Serves both xDisconnect and xDestroy: with no stored data to delete, dropping the table frees
// the same single allocation as closing the connection.
int vtFree(sqlite3_vtab* table)
{
    sqlite3_free(table);
    return SQLITE_OK;
}
int vtBestIndex(sqlite3_vtab*, sqlite3_index_info*) { return SQLITE_OK; }
int vtOpen(sqlite3_vtab*, sqlite3_vtab_cursor** cursor)
{
    *cursor = static_cast<sqlite3_vtab_cursor*>(sqlite3_malloc(sizeof(NoCursor)));
    std::memset(*cursor, 0, sizeof(NoCursor));
    return SQLITE_OK;
}
int vtClose(sqlite3_vtab_cursor* cursor)
{
    sqlite3_free(cursor);
    return SQLITE_OK;
}
int vtFilter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**) { return SQLITE_OK; }
int vtNext(sqlite3_vtab_cursor*) { return SQLITE_OK; }
// Reports the end at once, so a scan of the table yields no rows.
int vtEof(sqlite3_vtab_cursor*) { return 1; }
int vtColumn(sqlite3_vtab_cursor*, sqlite3_context*, int) { return SQLITE_OK; }
int vtRowid(sqlite3_vtab_cursor*, sqlite3_int64* rowid)
{
    *rowid = 0;
    return SQLITE_OK;
}
// Zeroing first leaves the callbacks not set below as null. Without xUpdate, SQLite treats the
// table as read-only.
sqlite3_module makeModule()
{
    sqlite3_module m;
    std::memset(&m, 0, sizeof m);
    m.xCreate = vtCreate;
    m.xConnect = vtCreate;
    m.xBestIndex = vtBestIndex;
    m.xDisconnect = vtFree;
    m.xDestroy = vtFree;
    m.xOpen = vtOpen;
    m.xClose = vtClose;
    m.xFilter = vtFilter;
    m.xNext = vtNext;
    m.xEof = vtEof;
    m.xColumn = vtColumn;
    m.xRowid = vtRowid;
    return m;
}
// SQLite keeps the pointer and does not copy the struct, so the module must outlive the
// connections opened in exec().
const sqlite3_module kTestModule = makeModule();

// Runs a batch of statements on a connection of its own, creating the file if needed. The module
// is registered before the SQL runs, because a registration belongs to one connection and the last
// statement of kFixture needs it. A failing ASSERT leaves this function, not the calling test.
void exec(const QString& file, const QString& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_create_module(db, "kavtestvt", &kTestModule, nullptr);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql.toStdString();
    sqlite3_free(err);
    sqlite3_close(db);
}

// Gives one string per result row, the columns joined by '|', with NULL shown as <null> to set it
// apart from empty text. The file is opened read-only, so looking at it cannot create it. A query
// that does not compile fails the test; a file that cannot be opened gives an empty list.
QStringList column(const QString& file, const QString& sql)
{
    QStringList out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                row << (t ? QString::fromUtf8(reinterpret_cast<const char*>(t)) : QStringLiteral("<null>"));
            }
            out << row.join('|');
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql.toStdString();
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

QStringList tables(const QString& file)
{
    return column(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

// Two object-store classes with link tables, one without, names that need
// quoting, and a class whose link table this process alone can drop.
const char* const kFixture =
    "CREATE TABLE T(a TEXT, b TEXT, c INTEGER);"
    "INSERT INTO T VALUES('a1','b1',1),('a2','b2',2);"
    "CREATE TABLE T_polymorphic(h_id INTEGER PRIMARY KEY, parent_id INTEGER);"
    "INSERT INTO T_polymorphic VALUES(1, 1);"
    "CREATE TABLE U(a TEXT);"
    "INSERT INTO U VALUES('u1');"
    "CREATE TABLE \"my \"\"q\"(v TEXT);"
    "CREATE TABLE \"my \"\"q_polymorphic\"(v TEXT);"
    "CREATE TABLE \"sp ace\"(\"a b\" TEXT, c TEXT);"
    "INSERT INTO \"sp ace\" VALUES('x','y');"
    "CREATE TABLE L(v TEXT);"
    "INSERT INTO L VALUES('kept');"
    "CREATE VIRTUAL TABLE L_polymorphic USING kavtestvt;";

// Must match the order tables() returns: by byte value, capitals before small letters, so "my"
// follows "U". The virtual table is listed too, as sqlite_master gives it the type 'table'. A
// table added to kFixture belongs here as well.
const QStringList kAllTables{"L", "L_polymorphic", "T", "T_polymorphic", "U", "my \"q", "my \"q_polymorphic",
                             "sp ace"};

QStringList without(QStringList list, const QStringList& gone)
{
    for (const QString& g : gone)
        list.removeAll(g);
    return list;
}

// Every fragment appears, in this order, in the text.
void expectInOrder(const QString& text, const QStringList& fragments)
{
    int at = 0;
    // Each search starts where the last match ended, so two fragments cannot share text. After a
    // miss the position stays put and the remaining fragments are still looked for.
    for (const QString& f : fragments) {
        const int found = text.indexOf(f, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << f.toStdString() << "\nin:\n" << text.toStdString();
        if (found >= 0)
            at = found + f.size();
    }
}

const QString kSuccess = QStringLiteral("All the tables are dropped successfully.\n\n");
const QString kFailure = QStringLiteral("Error during dropping one or more tables.\n\n");

} // namespace

// A file name without a table is still too few: the run prints the usage text and ends with 1
// before touching the file.
TEST(DropTableProgram, TooFewArguments)
{
    QTemporaryDir dir;
    const QString usage = QStringLiteral(
        "\nThe number of arguments passed is not sufficient.\n\n"
        "Usage1: %1 <DB_File> <TableName> [<TableName> ...]\n"
        "Usage2: %1 <DB_File> <TableName>:<Column1>,<Column2>,<ColumnN> "
        "[<TableName>:<Column1>,<Column2>,<ColumnN> ...]\n\n")
                              .arg(DROPTABLE_PROGRAM);
    for (const QStringList& args : {QStringList(), QStringList{"only.db"}}) {
        const Result r = runUtility(args, dir.path());
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, usage);
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("only.db"))) << "no file is opened";
    }
}

TEST(DropTableProgram, CommandLinesAndTheFileAfterwards)
{
    struct Case {
        const char* what;
        QStringList args; // "{db}" stands for the database file
        int rc;
        QStringList printed; // in this order; the closing line is checked apart
        QStringList gone;    // tables dropped
        QStringList rows;    // "table|sql" checks: the query's rows afterwards, joined with ";"
    };
    // The form is table, '|', query, '=', expected rows. The loop cuts at the first '|' and then
    // at the first '=', so this one runs SELECT a,b,c FROM T ORDER BY c and wants a1|b1|1;a2|b2|2.
    // The query itself may therefore hold no '='. The leading table name is a label the check does
    // not use.
    const QString tRows = "T|SELECT a,b,c FROM T ORDER BY c=a1|b1|1;a2|b2|2";
    const QString uRows = "U|SELECT a FROM U=u1";
    // Without a colon in the arguments, T also takes T_polymorphic with it. With a colon in one of
    // them, a bare T or T: drops T alone and the link table keeps its row. Named columns become
    // empty text and not NULL: quote() prints '' for the one and NULL for the other. In column
    // mode the first failure ends the run and earlier changes stay; in plain mode later tables are
    // still dropped, as U is after X.
    const Case cases[] = {
        {"option alone: no table to drop", {"--debuglogdir", "{db}"}, 0, {}, {}, {tRows}},
        {"option in mixed case", {"--DebugLogDir", "{db}", "T"}, 0, {}, {"T", "T_polymorphic"}, {}},
        {"option with text attached is the file, which does not exist", {"--debuglogdir=x", "{db}", "T"}, 1,
         {"The database file --debuglogdir=x does not exist.\n"}, {}, {tRows}},
        {"name in another letter case", {"{db}", "t"}, 0, {}, {"T", "T_polymorphic"}, {}},
        {"same name twice", {"{db}", "T", "T"}, 1, {"Unable to find the table T for dropping\n"},
         {"T", "T_polymorphic"}, {}},
        {"name twice in another case", {"{db}", "t", "t"}, 1,
         {"no such table: t", "t Error 1 :: no such table: t\n", "Failed to drop the table : t \n"},
         {"T", "T_polymorphic"}, {}},
        {"link table before its table", {"{db}", "T_polymorphic", "T"}, 0, {}, {"T", "T_polymorphic"}, {}},
        {"link table after its table", {"{db}", "T", "T_polymorphic"}, 1,
         {"Unable to find the table T_polymorphic for dropping\n"}, {"T", "T_polymorphic"}, {}},
        {"no link table", {"{db}", "U"}, 0, {}, {"U"}, {}},
        {"missing table among others", {"{db}", "X", "U"}, 1, {"Unable to find the table X for dropping\n"},
         {"U"}, {}},
        {"failing link-table drop keeps the table", {"{db}", "L", "U"}, 1,
         {"no such module: kavtestvt", "Failed to drop the table : L_polymorphic \n"}, {"U"},
         {"L|SELECT v FROM L=kept"}},
        {"names holding a quote or a blank", {"{db}", "my \"q", "sp ace"}, 0, {},
         {"my \"q", "my \"q_polymorphic", "sp ace"}, {}},
        {"column mode: bare table and a column", {"{db}", "T", "U:a"}, 0, {}, {"T"},
         {"U|SELECT quote(a) FROM U=''", "T_polymorphic|SELECT count(*) FROM T_polymorphic=1"}},
        {"column mode: T:", {"{db}", "T:"}, 0, {}, {"T"}, {}},
        {"column mode: T:,,", {"{db}", "T:,,"}, 0, {}, {"T"}, {}},
        {"column mode: two columns", {"{db}", "T:b,a"}, 0, {}, {},
         {"T|SELECT quote(a),quote(b),c FROM T ORDER BY c=''|''|1;''|''|2"}},
        {"column mode: T:a,A blanks a only", {"{db}", "T:a,A"}, 0, {}, {},
         {"T|SELECT quote(a),b FROM T ORDER BY c=''|b1;''|b2"}},
        {"column mode: a column named in another letter case is none of the table's", {"{db}", "T:A,B"}, 1,
         {"Error while executing the statement", "Failed to reset column or drop the table : T \n"}, {}, {tRows}},
        {"column mode: no such columns stops the run", {"{db}", "T:x,y", "U:a"}, 1,
         {"Error while executing the statement", "Failed to reset column or drop the table : T \n"}, {},
         {tRows, uRows}},
        {"column mode: :a", {"{db}", ":a"}, 1, {"Table name is not provided in the commandline\n"}, {}, {tRows}},
        {"column mode: T:a:b", {"{db}", "T:a:b"}, 1, {"Table name is not provided in the commandline\n"}, {},
         {tRows}},
        {"column mode: X:a", {"{db}", "X:a"}, 1, {"X table is not present in the DB\n"}, {}, {}},
        {"column mode: entries before a failure stay changed", {"{db}", "U:a", "X:a", "T:a"}, 1,
         {"X table is not present in the DB\n"}, {}, {"U|SELECT quote(a) FROM U=''", tRows}},
        {"column mode: names holding a quote or a blank", {"{db}", "sp ace:a b", "my \"q:"}, 0, {},
         {"my \"q"}, {"sp ace|SELECT quote(\"a b\"),c FROM \"sp ace\"=''|y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory and database for each case keep the drops of one out of the next.
        QTemporaryDir dir;
        const QString db = dir.filePath("agent.pdb");
        exec(db, kFixture);
        QStringList args;
        for (const QString& a : c.args)
            args << QString(a).replace("{db}", db);
        const Result r = runUtility(args, dir.path());
        EXPECT_EQ(r.rc, c.rc);
        QStringList printed;
        for (const QString& p : c.printed)
            printed << QString(p).replace("{db}", db);
        expectInOrder(r.out, printed);
        EXPECT_TRUE(r.out.endsWith(c.rc == 0 ? kSuccess : kFailure)) << r.out.toStdString();
        // endsWith above would accept extra text before the closing line; a clean run must print
        // none.
        if (c.printed.isEmpty() && c.rc == 0) {
            EXPECT_EQ(r.out, kSuccess);
        }
        EXPECT_EQ(tables(db), without(kAllTables, c.gone));
        for (const QString& check : c.rows) {
            const QString sql = check.section('|', 1).section('=', 0, 0);
            const QString want = check.section('=', 1);
            EXPECT_EQ(column(db, sql).join(';'), want) << sql.toStdString();
        }
        // SQLite records WAL mode in the database file itself, so a later connection can tell
        // whether the utility opened it. exec() leaves the file in the default mode, delete.
        if (c.args.first() == "--debuglogdir=x") {
            // That word named the file: none is made in the working directory.
            EXPECT_FALSE(QFileInfo::exists(dir.filePath("--debuglogdir=x")));
            EXPECT_EQ(column(db, "PRAGMA journal_mode"), QStringList{"delete"}) << "the fixture was not opened";
        } else {
            EXPECT_EQ(column(db, "PRAGMA journal_mode"), QStringList{"wal"}) << "the file stays in WAL mode";
        }
    }
}

// A database file that is not there is said so, in both modes, and nothing
// is made in its place (nor through a link that points nowhere).
TEST(DropTableProgram, MissingFileIsSaidAndNeverCreated)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("new.pdb");
    const QString target = dir.filePath("target.pdb");
    const QString link = dir.filePath("link.pdb");
    // The link leads to a file that does not exist. Opening it with creation allowed would make
    // target and not link, which is why the loop watches for target too.
    ASSERT_TRUE(QFile::link(target, link));
    for (const QStringList& args : {QStringList{db, "T"}, QStringList{db, "T:a"}, QStringList{"--debuglogdir", db, "T"},
                                    QStringList{link, "T"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = runUtility(args, dir.path());
        EXPECT_EQ(r.rc, 1);
        // The file name is the last argument but one in all four lists: index 0 in {db, "T"},
        // index 1 after "--debuglogdir". A link is reported under the name given, not its
        // target's.
        EXPECT_EQ(r.out, "The database file " + args.at(args.size() - 2) + " does not exist.\n\n" + kFailure);
        EXPECT_FALSE(QFileInfo::exists(db));
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_FALSE(QFileInfo::exists(db + "-wal"));
    }
}

TEST(DropTableProgram, FileHeldByAnotherWriterEndsTheRunInBoundedTime)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("held.pdb");
    exec(db, kFixture);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.toUtf8().constData(), &holder), SQLITE_OK);
    // The fixture is not in WAL mode, so this lock shuts out readers as well as writers until the
    // ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    QElapsedTimer timer;
    timer.start();
    // The busy wait of each statement (two minutes) at 1/200.
    const Result r = runUtility({db, "T"}, dir.path(), {"KAV_TIME_SCALE=0.005"});
    const qint64 took = timer.elapsed();
    // The lock has to go before tables() reads the file, which would otherwise find it locked and
    // report a failure.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.out.contains("Database still busy")) << r.out.toStdString();
    // One scaled wait is 120 s * 0.005 = 0.6 s, so the bound allows many waits in a row yet stays
    // below a single unscaled one.
    EXPECT_LT(took, 30000);
    EXPECT_EQ(tables(db), kAllTables) << "nothing was dropped";
}
