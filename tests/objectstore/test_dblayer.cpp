// The database layer on real SQLite files: statements, the pool, the busy
// wait against another process, backups.
#include <gtest/gtest.h>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

QString dbPath(const kavtest::TempRoot& root, const char* name = "/t.pdb")
{
    return root.root() + name;
}

// Runs SQL through a separate plain SQLite handle (as another program would).
void rawExec(const QString& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

QString rawScalar(const QString& file, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_stmt* st = nullptr;
    QString result;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

int fileMode(const QString& path)
{
    struct stat st;
    if (::stat(path.toUtf8().constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A second process that holds a write lock on the file for holdMs and
// then commits; returns its pid once the lock is held.
pid_t holdLock(const QString& file, const char* begin, int holdMs)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const QByteArray path = file.toUtf8();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sqlite3* db = nullptr;
        if (sqlite3_open(path.constData(), &db) != SQLITE_OK
            || sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(db, "INSERT INTO t(v) VALUES('other');", nullptr, nullptr, nullptr)
                   != SQLITE_OK)
            _exit(2);
        char c = 'x';
        if (write(fds[1], &c, 1) != 1)
            _exit(3);
        usleep(static_cast<useconds_t>(holdMs) * 1000);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    close(fds[1]);
    char c = 0;
    const bool ready = read(fds[0], &c, 1) == 1;
    close(fds[0]);
    return ready ? pid : -1;
}

} // namespace

TEST(DBConnection, NeverOpenedConnectionRefusesStatements)
{
    CaptureStdout();
    {
        CDBConnection connection;
        EXPECT_FALSE(connection.initDB()); // no file name
        EXPECT_FALSE(connection.isIntialized());
        EXPECT_EQ(connection.createStatement("SELECT 1"), nullptr);
    }
    // Once from createStatement, once from the memory shrink of the destructor.
    EXPECT_EQ(GetCapturedStdout(),
              "ERROR :: Database not yet initializedERROR :: Database not yet initialized");
}

TEST(DBConnection, OpensOwnerOnlyOnceAndKeepsFirstHandle)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    const mode_t old = umask(0);
    CDBConnection connection(file);
    ASSERT_TRUE(connection.initDB());
    umask(old);
    sqlite3* first = connection.getDatabaseHandle();
    EXPECT_FALSE(connection.initDB());
    EXPECT_EQ(connection.getDatabaseHandle(), first);
    EXPECT_EQ(fileMode(file), 0600);

    // A file that somebody widened is narrowed again at open.
    ASSERT_TRUE(connection.cleanUpDB());
    ::chmod(file.toUtf8().constData(), 0666);
    ASSERT_TRUE(connection.initDB());
    EXPECT_EQ(fileMode(file), 0600);
}

TEST(DBStatement, RowsStepsAndTypedColumns)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    rawExec(file, "CREATE TABLE t(i INTEGER, d DOUBLE, s TEXT, b BLOB);"
                  "INSERT INTO t VALUES(1, 1.5, 'one', x'00ff');"
                  "INSERT INTO t VALUES(2, 2.5, NULL, NULL);"
                  "INSERT INTO t VALUES(3, 3.5, 'drei €', x'');");
    CDBConnection c(file);
    ASSERT_TRUE(c.initDB());

    // No rows.
    CDBStatement* st = c.createStatement("SELECT s FROM t WHERE i > 99");
    ASSERT_TRUE(st->execute());
    bool ok = true;
    EXPECT_EQ(st->getText(0, ok), QString());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(st->nextRow());
    EXPECT_TRUE(c.deleteStatement(&st));
    EXPECT_EQ(st, nullptr);

    // Three rows, typed access, NULL text, blobs, end of rows.
    st = c.createStatement("SELECT i, d, s, b FROM t ORDER BY i");
    ASSERT_TRUE(st->execute());
    EXPECT_EQ(st->numColumns(), 4);
    EXPECT_EQ(st->columnName(2), "s");
    EXPECT_EQ(st->columnType(0), SQLITE_INTEGER);
    EXPECT_EQ(st->columnType(9), 0);
    EXPECT_EQ(st->getInt(0, ok), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(st->getBLOB(3, ok), QByteArray("\x00\xff", 2));
    ASSERT_TRUE(st->nextRow());
    EXPECT_EQ(st->columnType(2), SQLITE_NULL);
    EXPECT_EQ(st->getText(2, ok), QString(""));
    EXPECT_TRUE(ok);
    EXPECT_DOUBLE_EQ(st->getDouble(1, ok), 2.5);
    ASSERT_TRUE(st->nextRow());
    EXPECT_EQ(st->getText(2, ok), QString::fromUtf8("drei €"));
    EXPECT_EQ(st->getInt64(0, ok), 3);
    EXPECT_FALSE(st->nextRow());
    EXPECT_EQ(st->getStatus(), SQLITE_DONE);
    EXPECT_EQ(st->getInt(0, ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(st->nextRow());

    // A statement runs once.
    CaptureStdout();
    EXPECT_FALSE(st->execute());
    EXPECT_EQ(GetCapturedStdout().rfind("Error while executing the statement  101 :: ", 0), 0u);
    c.deleteStatement(&st);
}

TEST(DBStatement, BindingRefusalsAndOnlyFirstStatementRuns)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    rawExec(file, "CREATE TABLE t(v TEXT, n INTEGER);");
    CDBConnection c(file);
    ASSERT_TRUE(c.initDB());

    struct Case {
        const char* what;
        int position;
        int status;
    } cases[] = {{"position 0", 0, SQLITE_RANGE}, {"past the end", 3, SQLITE_RANGE}};
    for (const Case& k : cases) {
        CDBStatement* st = c.createStatement("INSERT INTO t(v, n) VALUES(?1, ?2)");
        EXPECT_FALSE(st->bindText(k.position, "x", -1)) << k.what;
        EXPECT_EQ(st->getStatus(), k.status) << k.what;
        EXPECT_FALSE(st->bindInt(1, 5)) << k.what; // refused after a failed bind
        CaptureStdout();
        EXPECT_FALSE(st->execute()) << k.what;
        GetCapturedStdout();
        c.deleteStatement(&st);
    }

    // Named lookup, then a good insert; the second statement of the text is ignored.
    CDBStatement* st = c.createStatement("INSERT INTO t(v, n) VALUES(:v, :n); DROP TABLE t;");
    EXPECT_EQ(st->bindParameterIndex(":n"), 2);
    EXPECT_EQ(st->bindParameterIndex(":missing"), 0);
    const QByteArray quote = "it's; DROP TABLE t; --";
    ASSERT_TRUE(st->bindText(1, quote.constData(), quote.size()));
    ASSERT_TRUE(st->bindInt64(2, 1LL << 40));
    ASSERT_TRUE(st->execute());
    c.deleteStatement(&st);
    EXPECT_EQ(rawScalar(file, "SELECT v FROM t"), QString::fromUtf8(quote));
    EXPECT_EQ(rawScalar(file, "SELECT n FROM t"), QString::number(1LL << 40));

    // A statement that fails to prepare is still returned and fails to run.
    st = c.createStatement("SELEC nonsense");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->getStatus(), SQLITE_ERROR);
    CaptureStdout();
    EXPECT_FALSE(st->execute());
    EXPECT_NE(GetCapturedStdout().find("Error while executing the statement  1 :: "), std::string::npos);
}

TEST(DBStatement, BusyWaitAgainstAnotherProcess)
{
    // A reserved lock blocks our write step; an exclusive one already blocks
    // the schema read of a fresh connection's prepare.
    for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        kavtest::TempRoot root;
        const QString file = dbPath(root);
        rawExec(file, "CREATE TABLE t(v TEXT);");
        const pid_t other = holdLock(file, begin, 400);
        ASSERT_GT(other, 0) << begin;

        CDBConnection c(file);
        ASSERT_TRUE(c.initDB());
        QElapsedTimer timer;
        timer.start();
        CDBStatement* st = c.createStatement("INSERT INTO t(v) VALUES('mine')");
        EXPECT_TRUE(st->execute()) << begin;
        EXPECT_GE(timer.elapsed(), 250) << begin; // it had to wait for the other writer
        c.deleteStatement(&st);
        int status = 0;
        waitpid(other, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(rawScalar(file, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY rowid)"),
                  "other,mine")
            << begin;
    }
}

TEST(DBStatement, BusyWaitIsBounded)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    rawExec(file, "CREATE TABLE t(v TEXT);");
    setenv("KAV_TIME_SCALE", "0.002", 1); // the bound becomes a fraction of a second
    const pid_t other = holdLock(file, "BEGIN IMMEDIATE", 20000);
    ASSERT_GT(other, 0);

    CDBConnection c(file);
    ASSERT_TRUE(c.initDB());
    QElapsedTimer timer;
    timer.start();
    CDBStatement* st = c.createStatement("INSERT INTO t(v) VALUES('mine')");
    CaptureStdout();
    EXPECT_FALSE(st->execute());
    const std::string printed = GetCapturedStdout();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_GE(timer.elapsed(), CDBStatement::busyLimitMs());
    EXPECT_EQ(st->getStatus(), SQLITE_BUSY);
    EXPECT_NE(printed.find("giving up"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Error while executing the statement  5 :: "), std::string::npos);
    c.deleteStatement(&st);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(DBConnection, BackupIsCompleteAndOwnerOnly)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    rawExec(file, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a'); INSERT INTO t VALUES('b');");
    CDBConnection c(file);
    ASSERT_TRUE(c.initDB());
    EXPECT_EQ(c.backupDB(""), 1);

    const mode_t old = umask(022);
    const QString fresh = root.root() + "/fresh.bak";
    const QString widened = root.root() + "/widened.bak";
    QFile w(widened);
    ASSERT_TRUE(w.open(QIODevice::WriteOnly));
    w.close();
    ::chmod(widened.toUtf8().constData(), 0644);
    for (const QString& target : {fresh, widened}) {
        EXPECT_EQ(c.backupDB(target), SQLITE_OK) << target.toStdString();
        EXPECT_EQ(fileMode(target), 0600) << target.toStdString();
        EXPECT_EQ(rawScalar(target, "SELECT group_concat(v, ',') FROM t"), "a,b");
    }
    umask(old);
}

TEST(DBConnectionPool, OrderDiscardAndTransactionGuard)
{
    kavtest::TempRoot root;
    const QString file = dbPath(root);
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    pool->setFileName(file);
    ASSERT_TRUE(pool->isInitialized());
    EXPECT_EQ(pool->idleCount(), 0); // the set-up connection is not kept

    QSharedPointer<CDBConnection> a = pool->popDBConnection();
    QSharedPointer<CDBConnection> b = pool->popDBConnection();
    ASSERT_TRUE(a->isIntialized());
    EXPECT_NE(a.data(), b.data());
    pool->pushDBConnection(a, true);
    EXPECT_EQ(pool->idleCount(), 0);
    pool->pushDBConnection(a, false);
    pool->pushDBConnection(b, false);
    EXPECT_EQ(pool->popDBConnection().data(), a.data());
    EXPECT_EQ(pool->popDBConnection().data(), b.data());

    // A connection given back inside a transaction is closed, not pooled, and
    // nothing of its transaction survives.
    CDBStatement* st = a->createStatement("CREATE TABLE t(v TEXT)");
    ASSERT_TRUE(st->execute());
    a->deleteStatement(&st);
    for (const char* sql : {"BEGIN", "INSERT INTO t VALUES('half')"}) {
        st = a->createStatement(sql);
        ASSERT_TRUE(st->execute());
        a->deleteStatement(&st);
    }
    CaptureStdout();
    pool->pushDBConnection(a, false);
    EXPECT_NE(GetCapturedStdout().find("inside a transaction"), std::string::npos);
    EXPECT_EQ(pool->idleCount(), 0);
    a.reset();
    EXPECT_EQ(rawScalar(file, "SELECT count(*) FROM t"), "0");

    pool->reset();
    EXPECT_EQ(pool->getFileName(), QString());
    EXPECT_FALSE(pool->isInitialized());
}

TEST(DBConnectionPool, SetUpRunsOnIdleConnectionAndSwitchesJournalMode)
{
    kavtest::TempRoot root;
    const QString x = dbPath(root, "/x.pdb");
    const QString y = dbPath(root, "/y.pdb");
    rawExec(x, "PRAGMA journal_mode = WAL; CREATE TABLE t(v TEXT);");
    ASSERT_EQ(rawScalar(x, "PRAGMA journal_mode"), "wal");

    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    pool->setFileName(x);
    ASSERT_TRUE(pool->isInitialized());
    EXPECT_EQ(rawScalar(x, "PRAGMA journal_mode"), "delete");

    pool->pushDBConnection(pool->popDBConnection(), false);
    ASSERT_EQ(pool->idleCount(), 1);
    pool->setFileName(y); // runs on the idle connection to x, which then closes
    EXPECT_EQ(pool->idleCount(), 0);
    QSharedPointer<CDBConnection> next = pool->popDBConnection();
    EXPECT_EQ(next->getFileName(), y);
    EXPECT_TRUE(QFile::exists(y));

    // A file that cannot be opened: the set-up fails with its line.
    CaptureStdout();
    pool->setFileName(root.root() + "/missing/dir/z.pdb");
    const std::string printed = GetCapturedStdout();
    EXPECT_FALSE(pool->isInitialized());
    EXPECT_NE(printed.find("Failed to enable WAL journal mode\n"), std::string::npos);
}

// A file switch on one thread while others ask whether the pool is set up and
// take and give back connections (a thread sanitizer build reports any
// unguarded access).
TEST(DBConnectionPool, SwitchWhileOtherThreadsUseThePool)
{
    kavtest::TempRoot root;
    const QString files[] = {dbPath(root, "/a.pdb"), dbPath(root, "/b.pdb")};
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    pool->setFileName(files[0]);
    std::atomic<bool> done{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!done) {
                (void)pool->isInitialized();
                pool->pushDBConnection(pool->popDBConnection(), false);
            }
        });
    }
    for (int i = 0; i < 20; ++i)
        pool->setFileName(files[i % 2]);
    done = true;
    for (std::thread& t : users)
        t.join();
    EXPECT_TRUE(pool->isInitialized());
    EXPECT_EQ(pool->getFileName(), files[1]);
    pool->reset();
}
