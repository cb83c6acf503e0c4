// The "-migratedb" run, end to end: an installation under a temporary root with
// earlier versions' databases (real SQLite files built here), the migration
// run as its own process from the installation's program folder, and the
// agent's database read back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

#include <sqlite3.h>

#include "global.h"
#include "migrationsequence.h"
#include "testsupport.h"

namespace {

const char* kOldColumns =
    "h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG INTEGER, "
    "attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT, keloname_h_STRING TEXT, "
    "passphrase_h_STRING TEXT, username_h_STRING TEXT, password_h_STRING TEXT, providertype_h_LONGLONG INTEGER";

struct Row
{
    QString username;
    QString password;
    qlonglong providertype;
};

bool exec(const QString& file, const QStringList& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const QString& s : sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, s.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << s.toStdString() << ": " << (err ? err : "?");
            sqlite3_free(err);
            ok = false;
        }
    }
    sqlite3_close(db);
    return ok;
}

QList<QStringList> query(const QString& file, const QString& sql)
{
    QList<QStringList> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList r;
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                r << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            rows << r;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

QString quoted(const QString& s)
{
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// One installation: the program in <prefix>/bin, version folders in <prefix>,
// the engine working directory at /var/tmp/kav of the root.
class Installation
{
public:
    explicit Installation(const QString& prefix = QStringLiteral("/opt/kav")) : m_prefix(prefix)
    {
        root.mkdir(QStringLiteral("/var/tmp/kav"), 0700);
        root.mkdir(m_prefix + QStringLiteral("/bin"));
        m_program = root.path(m_prefix + QStringLiteral("/bin/kav"));
        EXPECT_TRUE(QFile::copy(QStringLiteral(KAV_MIGRATION_RUNNER), m_program));
    }

    QString base(const QString& name = QString()) const { return root.path(m_prefix + QLatin1Char('/') + name); }
    QString target() const { return root.path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb")); }

    // An earlier version's database; rows are inserted as that version wrote them.
    void oldDatabase(const QString& folder, const QList<Row>& rows, const QString& extraColumns = QString(),
                     bool withTable = true)
    {
        QDir().mkpath(base(folder));
        QStringList sql;
        if (withTable) {
            sql << QStringLiteral("CREATE TABLE CKAVKeloDetails (%1%2)").arg(QLatin1String(kOldColumns), extraColumns)
                << QStringLiteral("CREATE TABLE CKAVKeloDetails_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                  "parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT NULL,"
                                  "child_name TEXT NOT NULL)");
            int id = 40;
            for (const Row& r : rows) {
                sql << QStringLiteral("INSERT INTO CKAVKeloDetails (h_id_h_LONGLONG, attachable_id_h_LONGLONG, "
                                      "attachable_type_h_STRING, created_at_h_STRING, update_at_h_STRING, "
                                      "keloname_h_STRING, passphrase_h_STRING, username_h_STRING, password_h_STRING, "
                                      "providertype_h_LONGLONG) VALUES (%1, 7, 'Parent', 'Jan-01-2020 01:00:00:000 am', "
                                      "'Jan-01-2020 01:00:00:000 am', 'localkelo', 'phrase-%1', %2, %3, %4)")
                           .arg(id)
                           .arg(quoted(r.username), quoted(r.password))
                           .arg(r.providertype);
                // A link row the earlier version left: no child is carried.
                sql << QStringLiteral("INSERT INTO CKAVKeloDetails_polymorphic (parent_id, child_id, child_type, "
                                      "child_name) VALUES (%1, 1, 'CSomeChild', 'extra')")
                           .arg(id);
                id += 3;
            }
        } else {
            sql << QStringLiteral("CREATE TABLE Unrelated (x TEXT)");
        }
        ASSERT_TRUE(exec(base(folder) + QStringLiteral("/kav.pdb"), sql));
    }

    struct Run
    {
        int exitCode = -1;
        int result = -1;
        QString log;
        QString out;
    };

    Run run()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KAV_SYSROOT"), root.root());
        p.setProcessEnvironment(env);
        p.start(m_program, {QStringLiteral("-migratedb")});
        EXPECT_TRUE(p.waitForFinished(30000));
        Run r;
        r.exitCode = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("result=(\\d+)\nlog=([^\n]*)")).match(r.out);
        if (m.hasMatch()) {
            r.result = m.captured(1).toInt();
            r.log = QString::fromUtf8(kavtest::readFile(m.captured(2)));
        }
        return r;
    }

    QList<QStringList> targetRows() const
    {
        return query(target(), QStringLiteral("SELECT username_h_STRING, password_h_STRING, providertype_h_LONGLONG, "
                                              "attachable_id_h_LONGLONG, attachable_type_h_STRING, created_at_h_STRING, "
                                              "update_at_h_STRING, h_id_h_LONGLONG, passphrase_h_STRING, keloname_h_STRING "
                                              "FROM CKAVKeloDetails ORDER BY h_id_h_LONGLONG"));
    }

    kavtest::TempRoot root;

private:
    QString m_prefix;
    QString m_program;
};

QStringList usernames(const QList<QStringList>& rows)
{
    QStringList u;
    for (const QStringList& r : rows)
        u << r.value(0);
    return u;
}

} // namespace

TEST(MigrationChoice, CandidateFoldersVersionsAndTheVersionFile)
{
    kavtest::TempRoot root;
    CGlobal::g_engineTmpDir = QDir(root.path(QStringLiteral("/var/tmp/kav")));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav")));
    CMigrationSequence m;

    // Folders: only whole-pattern names that hold the file, in name order.
    for (const char* f : {"2_3_0_0", "2_10_0_0", "02_3_0_0", "2_3_0", "x_3_0_0", "2_3_0_0_old", "2_2_0_0"})
        ASSERT_TRUE(root.writeFile(QStringLiteral("/opt/%1/kav.pdb").arg(QLatin1String(f)), "x"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/opt/2_9_9_9")));
    EXPECT_EQ(m.getDirectoryList(QDir(root.path(QStringLiteral("/opt"))), QStringLiteral("kav.pdb")),
              (QStringList {QStringLiteral("02_3_0_0"), QStringLiteral("2_10_0_0"), QStringLiteral("2_2_0_0"),
                            QStringLiteral("2_3_0_0")}));

    struct Pick { QStringList names; const char* versionFile; const char* source; };
    const Pick picks[] = {
        {{"2_9_9_9", "2_10_0_0"}, nullptr, "2_10_0_0"},          // numbers, not texts
        {{"02_3_0_0", "2_3_0_0"}, nullptr, "02_3_0_0"},          // equal: the first
        {{"2_3_0_0", "2_3_5_0"}, "2.3.0.0", "2_3_0_0"},          // the version file decides
        {{"2_3_0_0", "2_3_5_0"}, "2.3.0.0\n", "2_3_5_0"},        // only an exact match
        {{"2_3_0_0", "2_3_5_0"}, "", "2_3_5_0"},
        {{"2_3_0_0", "2_3_5_0"}, "9.9.9.9", "2_3_5_0"},
        {{"0_0_0_0"}, nullptr, ""},
    };
    for (const Pick& p : picks) {
        QFile::remove(root.path(QStringLiteral("/var/tmp/kav/kavversion.txt")));
        if (p.versionFile) {
            ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/kavversion.txt"), p.versionFile));
        }
        EXPECT_EQ(m.getCorrectVersionDBFile(p.names), QString::fromLatin1(p.source)) << p.names.join(',').toStdString();
    }

    struct Rule { const char* source; bool allowed; };
    const Rule rules[] = {{"2.4.0.9", false}, {"2.4.0.0", false}, {"2.5.0.0", false}, {"3.0.0.0", false},
                          {"2.3.9.9", true},  {"1.99.0.0", true}, {"2.x.0.0", true}, {"2.4.x.0", false}};
    for (const Rule& r : rules)
        EXPECT_EQ(m.migrationAllowed(QStringLiteral("2.4.0.0"), QString::fromLatin1(r.source)), r.allowed) << r.source;
}

TEST(Migration, NothingToMigrateCreatesNoDatabase)
{
    struct Case { const char* what; const char* folder; bool withFile; const char* line; };
    const Case cases[] = {
        {"no folder", nullptr, false, "No previous version of KAV detected to migrate, migration is not needed."},
        {"folder without a database", "2_3_0_0", false,
         "No previous version of KAV detected to migrate, migration is not needed."},
        {"name off the pattern", "2_3_0", true, "No previous version of KAV detected to migrate, migration is not needed."},
        {"not an earlier version", "2_4_0_9", true, "Migration not allowed from 2.4.0.9 to 2.4.0.0."},
        {"a later version", "2_5_0_0", true, "Migration not allowed from 2.5.0.0 to 2.4.0.0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        if (c.folder && c.withFile)
            inst.oldDatabase(QString::fromLatin1(c.folder), {{QStringLiteral("admin"), QStringLiteral("x"), 0}});
        else if (c.folder)
            QDir().mkpath(inst.base(QString::fromLatin1(c.folder)));
        const Installation::Run r = inst.run();
        EXPECT_EQ(r.exitCode, 1) << "the mode always ends with 1";
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.log.contains(QLatin1String(c.line))) << r.log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(inst.target()));
        if (c.folder) {
            EXPECT_TRUE(QFileInfo::exists(inst.base(QString::fromLatin1(c.folder))));
        }
    }
}

TEST(Migration, CarriesEveryRecordIntoTheAgentsDatabaseAndRenamesTheOldFolders)
{
    Installation inst;
    const QList<Row> rows = {
        {QStringLiteral("admin"), QStringLiteral("c2VjcmV0'; DROP TABLE x; --"), 0},
        {QStringLiteral("op\xc3\xa9rateur"), QStringLiteral("pw2"), 4294967297LL},
        {QStringLiteral("third"), QString(), -5},
    };
    inst.oldDatabase(QStringLiteral("2_3_0_0"), rows, QStringLiteral(", extra_h_HINTENT TEXT, flag_h_bool VARCHAR(6)"));
    inst.oldDatabase(QStringLiteral("2_2_0_0"), {{QStringLiteral("older"), QStringLiteral("x"), 0}});

    Installation::Run r = inst.run();
    EXPECT_EQ(r.result, 0) << r.out.toStdString();
    EXPECT_TRUE(r.log.contains(QLatin1String("Migration will be done from 2.3.0.0 to 2.4.0.0"))) << r.log.toStdString();
    EXPECT_EQ(r.log.count(QLatin1String("Successfully transfered and saved data for CKAVKeloDetails")), 3);

    const QList<QStringList> got = inst.targetRows();
    ASSERT_EQ(got.size(), 3);
    QSet<QString> ids;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i][0], rows[i].username);
        EXPECT_EQ(got[i][1], rows[i].password);
        EXPECT_EQ(got[i][2].toLongLong(), rows[i].providertype) << "64-bit values arrive whole";
        EXPECT_EQ(got[i][3], QStringLiteral("-1"));
        EXPECT_EQ(got[i][4], QString());
        EXPECT_FALSE(got[i][5].isEmpty());
        EXPECT_EQ(got[i][5], got[i][6]);
        EXPECT_NE(got[i][5], QStringLiteral("Jan-01-2020 01:00:00:000 am")) << "stamped at the migration";
        EXPECT_EQ(got[i][8], QStringLiteral("phrase-%1").arg(40 + 3 * i)) << "values copied as stored";
        EXPECT_EQ(got[i][9], QStringLiteral("localkelo"));
        ids.insert(got[i][7]);
    }
    EXPECT_EQ(ids.size(), 3);
    EXPECT_FALSE(ids.contains(QStringLiteral("40"))) << "no id of the old database is carried";
    EXPECT_TRUE(query(inst.target(), QStringLiteral("SELECT * FROM CKAVKeloDetails_polymorphic")).isEmpty())
        << "children of the old rows are not carried";

    // Every candidate folder is marked as done.
    EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0_old"))));
    EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_2_0_0_old"))));
    EXPECT_FALSE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0"))));

    // A second run finds nothing and writes nothing.
    r = inst.run();
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.log.contains(QLatin1String("No previous version of KAV detected to migrate")));
    EXPECT_EQ(inst.targetRows().size(), 3);
}

TEST(Migration, FailureHalfWayLeavesNothingAndTheRerunWritesEachRecordOnce)
{
    Installation inst;
    inst.oldDatabase(QStringLiteral("2_3_0_0"), {{QStringLiteral("first"), QStringLiteral("a"), 1},
                                                  {QStringLiteral("refused"), QStringLiteral("b"), 2},
                                                  {QStringLiteral("third"), QStringLiteral("c"), 3}});
    // The agent's database as an earlier start of this version left it, with
    // a trigger that refuses the second record.
    ASSERT_TRUE(inst.root.mkdir(QStringLiteral("/var/tmp/kav/2_4_0_0"), 0700));
    ASSERT_TRUE(exec(inst.target(),
                     {QStringLiteral("CREATE TABLE CKAVKeloDetails (%1)").arg(QLatin1String(kOldColumns)),
                      QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON CKAVKeloDetails WHEN "
                                     "NEW.username_h_STRING = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END")}));

    Installation::Run r = inst.run();
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.log.contains(QLatin1String("ERROR :: to save data for CKAVKeloDetails"))) << r.log.toStdString();
    EXPECT_TRUE(r.log.contains(QLatin1String("Error While migrating database")));
    EXPECT_TRUE(inst.targetRows().isEmpty()) << "all or nothing: the first record is rolled back too";
    EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0")))) << "the folder keeps its name";

    ASSERT_TRUE(exec(inst.target(), {QStringLiteral("DROP TRIGGER refuse")}));
    r = inst.run();
    EXPECT_EQ(r.result, 0) << r.out.toStdString();
    EXPECT_EQ(usernames(inst.targetRows()),
              (QStringList {QStringLiteral("first"), QStringLiteral("refused"), QStringLiteral("third")}));
    EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0_old"))));
}

TEST(Migration, OldDatabaseWithoutRecords)
{
    struct Case { const char* what; bool withTable; bool tableMissingLine; };
    const Case cases[] = {{"no credentials table", false, true}, {"empty credentials table", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        inst.oldDatabase(QStringLiteral("2_3_0_0"), {}, QString(), c.withTable);
        const Installation::Run r = inst.run();
        EXPECT_EQ(r.result, 0) << r.out.toStdString();
        EXPECT_EQ(r.log.contains(QLatin1String("ERROR :: Table CKAVKeloDetails does not exist.")), c.tableMissingLine)
            << r.log.toStdString();
        EXPECT_TRUE(QFileInfo::exists(inst.target())) << "the agent's database is set up";
        EXPECT_TRUE(inst.targetRows().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0_old"))));
    }
}

TEST(Migration, ProgramInsideTheEngineDirectoryKeepsTheAgentsOwnFolder)
{
    // The program lives under the engine working directory, so the agent's
    // own version folder lies beside the earlier ones.
    Installation inst(QStringLiteral("/var/tmp/kav"));
    inst.oldDatabase(QStringLiteral("2_3_0_0"), {{QStringLiteral("old-admin"), QStringLiteral("x"), 0}});
    ASSERT_TRUE(inst.root.mkdir(QStringLiteral("/var/tmp/kav/2_4_0_0"), 0700));
    ASSERT_TRUE(exec(inst.target(),
                     {QStringLiteral("CREATE TABLE CKAVKeloDetails (%1)").arg(QLatin1String(kOldColumns)),
                      QStringLiteral("INSERT INTO CKAVKeloDetails (username_h_STRING) VALUES ('kept')")}));
    ASSERT_TRUE(inst.root.writeFile(QStringLiteral("/var/tmp/kav/kavversion.txt"), "2.3.0.0"));

    Installation::Run r = inst.run();
    EXPECT_EQ(r.result, 0) << r.out.toStdString();
    EXPECT_TRUE(r.log.contains(QLatin1String("Found a DB file in 2_4_0_0 directory.")));
    EXPECT_EQ(usernames(inst.targetRows()), (QStringList {QStringLiteral("kept"), QStringLiteral("old-admin")}));
    EXPECT_TRUE(QFileInfo::exists(inst.base(QStringLiteral("2_3_0_0_old"))));
    EXPECT_TRUE(QFileInfo::exists(inst.target())) << "the folder of the agent's database is not renamed";

    // Next run: the agent's own folder is the only candidate.
    QFile::remove(inst.root.path(QStringLiteral("/var/tmp/kav/kavversion.txt")));
    r = inst.run();
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.log.contains(QLatin1String("Migration not allowed from 2.4.0.0 to 2.4.0.0."))) << r.log.toStdString();
    EXPECT_EQ(inst.targetRows().size(), 2);
}
