// The local database as the built kav sets it up: several processes that
// start together on a fresh host, and a database whose tables cannot be made.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <memory>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kavhost.h"

namespace {

using e2e::KavHost;

QString databaseFile(const KavHost& host)
{
    return host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb"));
}

// The names in the database's schema, read with SQLite itself.
QStringList schemaNames(const QString& file)
{
    QStringList names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master ORDER BY name", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return names;
}

void expectAgentTables(const QString& file)
{
    const QStringList names = schemaNames(file);
    for (const char* name : {"CKAVKeloDetails", "CKAVKeloDetails_polymorphic", "CKAVKeloDetails_index_ONE",
                             "CKAVKeloDetails_index_TWO", "CKAVKeloDetails_index_THREE"})
        EXPECT_TRUE(names.contains(QLatin1String(name))) << name << " in " << names.join(' ').toStdString();
}

// Another process holding the database's write lock (a transaction begun
// for writing) until it is let go or holdMs have passed; counted from the
// first open of the file by another process when fromOtherOpen is set, so a
// command that starts slowly on a loaded machine still meets the lock.
class WriteLockHolder
{
public:
    WriteLockHolder(const QString& file, int holdMs, bool fromOtherOpen = false)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        const QByteArray path = file.toUtf8();
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            // Beginning a write on a fresh file makes its first page: without
            // the sync its COMMIT lets go at once, not when a loaded disk is
            // done.
            if (sqlite3_open(path.constData(), &db) != SQLITE_OK
                || sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK
                || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(2);
            // Watched before the lock is reported held: no open is missed.
            const int opens = fromOtherOpen ? inotify_init1(IN_CLOEXEC) : -1;
            if (fromOtherOpen && (opens < 0 || inotify_add_watch(opens, path.constData(), IN_OPEN) < 0))
                _exit(4);
            const char c = 'x';
            if (write(ready[1], &c, 1) != 1)
                _exit(3);
            struct pollfd p[2] = {{release[0], POLLIN, 0}, {opens, POLLIN, 0}};
            // Let go at once when let go or when no open came in the bound.
            const bool opened = !fromOtherOpen
                || (poll(p, 2, kavtest::kEventBoundMs) > 0 && !(p[0].revents & (POLLIN | POLLHUP)));
            if (opened)
                poll(p, 1, holdMs);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char c = 0;
        m_held = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~WriteLockHolder()
    {
        if (m_release >= 0)
            close(m_release);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool held() const { return m_held; }
    // The holder has not let go (nor ended) yet.
    bool stillHolding() const { return m_held && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

} // namespace

// Before, each process began its table set-up reading under a shared lock and
// then waited for the other's write lock: the pair waited out the busy limit,
// one gave up without its tables, and both still exited 0.
TEST(LocalDatabase, ProcessesStartedTogetherOnAFreshHostAllFindTheTables)
{
    const int rounds = 5;
    const int together = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        // The busy limit is 12 s at this scale: a pair that waits for each
        // other shows as a run far longer than the few seconds allowed here.
        host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
        std::vector<std::unique_ptr<QProcess>> runs;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < together; ++i) {
            runs.emplace_back(new QProcess);
            runs.back()->setProcessEnvironment(host.env());
            runs.back()->setProcessChannelMode(QProcess::MergedChannels);
            runs.back()->start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("-version")});
        }
        for (auto& run : runs) {
            const bool finished = run->waitForStarted(5000) && run->waitForFinished(qMax<qint64>(1, 6000 - timer.elapsed()));
            if (!finished) {
                run->kill();
                run->waitForFinished(2000);
            }
            const QByteArray out = run->readAll();
            EXPECT_TRUE(finished) << "still running after " << timer.elapsed() << " ms";
            EXPECT_EQ(run->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(run->exitCode(), 0) << out.constData();
            EXPECT_FALSE(out.contains("Error creating table")) << out.constData();
            EXPECT_FALSE(out.contains("giving up")) << out.constData();
        }
        expectAgentTables(databaseFile(host));
        if (HasFailure())
            return;
    }
}

// Beside another process's write transaction on a database whose tables are
// made, a command only reads the tables' descriptions: it runs at once and
// says nothing about the database. Before, the set-up took the write lock to
// read them, waited out the busy limit and failed every command.
TEST(LocalDatabase, CommandsBesideAWriterOfTheMadeTablesRunAtOnce)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    QProcess emulator;
    ASSERT_TRUE(host.startEmulator(emulator)); // time scale 0.1: the busy limit is 12 s
    const e2e::EmulatorStops stops {emulator};
    const e2e::RunResult made = host.run({QStringLiteral("-version")});
    ASSERT_TRUE(made.finished);
    ASSERT_EQ(made.exitCode, 0) << made.out.constData();
    const QString file = databaseFile(host);
    expectAgentTables(file);

    WriteLockHolder writer(file, 120000);
    ASSERT_TRUE(writer.held());
    const struct
    {
        const char* command;
        const char* shows;
    } commands[] = {
        {"-version", " version 2.4.0.0"},
        {"-status", "Staging Directory"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.command);
        QElapsedTimer took;
        took.start();
        // Well under the busy limit, with room for a slow machine.
        const e2e::RunResult r = host.run({QLatin1String(c.command)}, 8000);
        EXPECT_TRUE(r.finished) << "still running after " << took.elapsed() << " ms: " << r.out.constData();
        EXPECT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_TRUE(r.out.contains(c.shows)) << r.out.constData();
        for (const char* line : {"giving up", "busy", "Error creating table", "Failed to create the tables"})
            EXPECT_FALSE(r.out.contains(line)) << line << " in " << r.out.constData();
    }
    EXPECT_TRUE(writer.stillHolding()) << "the write transaction lasted through the commands";
}

// A database whose tables cannot be made fails the command with a message;
// another writer that lets go within the busy limit is only waited for, and
// one that holds a fresh database past the limit is named busy.
TEST(LocalDatabase, TablesThatCannotBeMadeFailTheCommand)
{
    enum Fixture { LockHeldPastTheLimit, LockLetGoSoon, NotADatabase };
    const struct
    {
        const char* what;
        Fixture fixture;
        int exitCode;
        bool busy;
    } cases[] = {
        {"another writer holds the lock past the busy limit", LockHeldPastTheLimit, 1, true},
        {"another writer lets go within the busy limit", LockLetGoSoon, 0, false},
        {"the file is no database", NotADatabase, 1, false},
    };
    const QByteArray garbage(4096, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        // The busy limit is 1.2 s at the harness's scale.
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav/2_4_0_0"), 0700));
        const QString file = databaseFile(host);
        std::unique_ptr<WriteLockHolder> holder;
        if (c.fixture == NotADatabase) {
            ASSERT_TRUE(host.root().writeFile(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb"), garbage));
        } else {
            // Let go 300 ms after the command opened the file, well within
            // the limit, or held on past it.
            holder.reset(c.fixture == LockLetGoSoon ? new WriteLockHolder(file, 300, true)
                                                    : new WriteLockHolder(file, 20000));
            ASSERT_TRUE(holder->held());
        }

        const e2e::RunResult r = host.run({QStringLiteral("-version")}, 15000);
        holder.reset();
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.constData();
        const QByteArray failed = "Failed to create the tables of the local database " + file.toUtf8();
        const QByteArray busy = "The local database " + file.toUtf8()
            + " is still busy in another process, please retry later.";
        const QByteArray version = " version 2.4.0.0";
        if (c.exitCode == 0) {
            EXPECT_TRUE(r.out.contains(version)) << r.out.constData();
            EXPECT_FALSE(r.out.contains(failed)) << r.out.constData();
            expectAgentTables(file);
        } else {
            const QByteArray named = c.busy ? busy : failed;
            EXPECT_EQ(r.out.contains("Error creating table for class CKAVKeloDetails"), !c.busy) << r.out.constData();
            EXPECT_TRUE(r.out.contains(named)) << r.out.constData();
            EXPECT_FALSE(r.out.contains(c.busy ? failed : busy)) << r.out.constData();
            EXPECT_FALSE(r.out.contains(version)) << "the command does not run: " << r.out.constData();
            // The log cuts a long message into lines of a fixed width.
            EXPECT_TRUE(host.logs().replace('\n', QByteArray()).contains(named)) << host.logs().constData();
        }
        if (c.fixture == NotADatabase) {
            EXPECT_EQ(kavtest::readFile(file), garbage) << "a file that is no database is left as it was";
        }
    }
}
