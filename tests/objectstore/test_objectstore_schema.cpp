// The database file and the table schema, checked through SQLite itself.
#include "records.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace objtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

int fileMode(const QString& path)
{
    struct stat st;
    return ::stat(path.toUtf8().constData(), &st) == 0 ? (st.st_mode & 07777) : -1;
}

// "name type notnull pk" per column, sorted (the column order is not fixed).
QStringList columnsOf(const QString& file, const QString& table)
{
    QStringList out = rawColumn(file, QString("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk "
                                              "FROM pragma_table_info('%1')")
                                          .arg(table));
    out.sort();
    return out;
}

QString indexColumns(const QString& file, const QString& index)
{
    return rawColumn(file, QString("SELECT name FROM pragma_index_info('%1') ORDER BY seqno").arg(index))
        .join(",");
}

} // namespace

TEST_F(ObjectStoreTest, FirstStartCreatesFileTablesAndIndexes)
{
    const QString folder = QFileInfo(dbFile()).absolutePath();
    EXPECT_EQ(QFileInfo(folder).fileName(), "2_4_0_0");
    EXPECT_EQ(fileMode(folder), 0700);
    EXPECT_EQ(fileMode(dbFile()), 0600);
    EXPECT_EQ(rawScalar(dbFile(), "PRAGMA journal_mode"), "delete");

    // The keyed class: exactly its members' columns, the key NOT NULL, and the
    // unique key index.
    EXPECT_EQ(columnsOf(dbFile(), "CTestKeyed"),
              (QStringList{"attachable_id_h_LONGLONG INTEGER 0 0", "attachable_type_h_STRING TEXT 0 0",
                           "count_h_LONGLONG INTEGER 0 0", "created_at_h_STRING TEXT 0 0",
                           "h_id_h_LONGLONG INTEGER 0 1", "keyname_h_STRING TEXT 1 0",
                           "update_at_h_STRING TEXT 0 0"}));
    EXPECT_EQ(rawScalar(dbFile(), "SELECT \"unique\" FROM pragma_index_list('CTestKeyed') WHERE name = "
                                  "'CTestKeyed_index'"),
              "1");
    EXPECT_EQ(indexColumns(dbFile(), "CTestKeyed_index"), "keyname_h_STRING");
    EXPECT_NE(rawScalar(dbFile(), "SELECT sql FROM sqlite_master WHERE name = 'CTestKeyed'")
                  .indexOf("AUTOINCREMENT"),
              -1);

    // Every kind word and column type.
    EXPECT_EQ(columnsOf(dbFile(), "CTestAll"),
              (QStringList{"attachable_id_h_LONGLONG INTEGER 0 0", "attachable_type_h_STRING TEXT 0 0",
                           "bits_h_BOOLLIST TEXT 0 0", "created_at_h_STRING TEXT 0 0",
                           "flag_h_BOOL VARCHAR(6) 0 0", "h_id_h_LONGLONG INTEGER 0 1",
                           "ints_h_INTLIST TEXT 0 0", "many_h_HINTENTLIST TEXT 0 0",
                           "n_h_LONGLONG INTEGER 0 0", "one_h_HINTENT TEXT 0 0",
                           "other_h_HINTENTLIST TEXT 0 0", "real_h_DOUBLE DOUBLE 0 0",
                           "reals_h_DOUBLELIST TEXT 0 0", "text_h_STRING TEXT 0 0",
                           "update_at_h_STRING TEXT 0 0", "words_h_STRINGLIST TEXT 0 0"}));

    // The link table and its three indexes, for every persisted class; the key
    // index only where there are keys.
    for (const QString cls : {"CTestKeyed", "CTestAll", "CTestPart", "CTestOther", "CTestNames"}) {
        const QString links = cls + "_polymorphic";
        EXPECT_EQ(columnsOf(dbFile(), links),
                  (QStringList{"child_id INTEGER 1 0", "child_name TEXT 1 0", "child_type TEXT 1 0",
                               "h_id INTEGER 0 1", "parent_id INTEGER 1 0"}))
            << cls.toStdString();
        EXPECT_EQ(indexColumns(dbFile(), cls + "_index_ONE"), "parent_id,child_name");
        EXPECT_EQ(indexColumns(dbFile(), cls + "_index_TWO"), "parent_id");
        EXPECT_EQ(indexColumns(dbFile(), cls + "_index_THREE"), "parent_id,child_id,child_type");
        EXPECT_EQ(rawScalar(dbFile(), QString("SELECT count(*) FROM sqlite_master WHERE name = '%1_index'").arg(cls)),
                  cls == "CTestKeyed" ? "1" : "0");
    }
    const QStringList tables = CHIntent::getTableList();
    for (const QString t : {"CTestKeyed", "CTestKeyed_polymorphic", "sqlite_sequence"})
        EXPECT_TRUE(tables.contains(t)) << t.toStdString();
}

TEST_F(ObjectStoreTest, SecondStartOnlyReadsTheTableDescriptions)
{
    Trace trace;
    trace.attachToPool();
    CaptureStdout();
    CHIntent::initializeDataBase();
    EXPECT_EQ(GetCapturedStdout(), "");
    // No transaction: the descriptions are read without the write lock.
    QStringList expected;
    for (const QString& s : trace.statements())
        if (s.startsWith("pragma table_info"))
            expected << s;
    EXPECT_EQ(expected.size(), 5); // five persisted classes
    EXPECT_EQ(trace.statements(), expected);
}

TEST_F(ObjectStoreTest, NamesThatAreNoPlainIdentifiersAreRefused)
{
    struct Case {
        const char* cls;
        const char* member;
    } cases[] = {
        {"Bad\"Name", "v"},
        {"Robert; DROP TABLE CTestKeyed", "v"},
        {"Spaced Name", "v"},
        {"Split_h_Name", "v"},
        {"GoodClass", "v\"); DROP TABLE CTestKeyed; --"},
        {"GoodClass", "x_h"},
    };
    for (const Case& k : cases) {
        CTestBadName object(k.cls, k.member);
        CaptureStdout();
        EXPECT_FALSE(object.createTable()) << k.cls << " / " << k.member;
        const std::string printed = GetCapturedStdout();
        EXPECT_NE(printed.find("not a plain identifier"), std::string::npos) << printed;
    }
    // Nothing was created or dropped.
    EXPECT_EQ(rawColumn(dbFile(), "SELECT name FROM sqlite_master WHERE name NOT GLOB 'CTest*' AND name != "
                                  "'sqlite_sequence'"),
              QStringList());
    EXPECT_EQ(rawScalar(dbFile(), "SELECT count(*) FROM sqlite_master WHERE name = 'CTestKeyed'"), "1");
}

TEST_F(ObjectStoreTest, DropTablesDropsWhatExistsAndReportsTheRest)
{
    CaptureStdout();
    EXPECT_FALSE(CHIntent::dropTables({"CTestOther", "NoSuchTable"}));
    const std::string printed = GetCapturedStdout();
    EXPECT_NE(printed.find("NoSuchTable Error 1 :: no such table: NoSuchTable"), std::string::npos) << printed;
    const QStringList tables = CHIntent::getTableList();
    EXPECT_FALSE(tables.contains("CTestOther"));
    EXPECT_TRUE(tables.contains("CTestOther_polymorphic")); // link tables only when named
    EXPECT_TRUE(CHIntent::dropTables({}));
}

TEST(ObjectStoreSetUp, FolderThatCannotBeMadeFailsWithItsMessage)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(CGlobal::setTempDir(QString()));
    // A file where the folder should go.
    QFile blocker(QDir(CGlobal::g_engineTmpDir.absolutePath()).absoluteFilePath("2_4_0_0"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CaptureStdout();
    EXPECT_TRUE(CGlobal::setDatabase());
    const std::string printed = GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to the create the database version folder 2_4_0_0 in directory "
                           + CGlobal::g_engineTmpDir.absolutePath().toStdString()),
              std::string::npos)
        << printed;
    EXPECT_EQ(CDBConnectionPool::getInstance()->getFileName(), QString());

    // An engine directory that does not exist: nothing is made anywhere.
    CGlobal::g_engineTmpDir.setPath(root.path("/no/such/dir"));
    CaptureStdout();
    EXPECT_TRUE(CGlobal::setDatabase());
    GetCapturedStdout();
    EXPECT_FALSE(QFileInfo::exists(root.path("/no")));
}

TEST(ObjectStoreSetUp, RegistersTheDatabaseLog)
{
    kavtest::TempRoot root;
    CGlobal::setAppSettings("kav");
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    ASSERT_FALSE(CGlobal::setDatabase());
    EXPECT_TRUE(QFileInfo::exists(QDir(CGlobal::g_engineTmpDir.absolutePath()).absoluteFilePath("database.log")));
    CGlobal::unInitializeKAVLogger();
}

namespace {

// The same class name in two program versions.
class CTestGrowV1 : public CHIntentInheritor
{
public:
    CTestGrowV1()
    {
        setName("CTestGrow");
        amm("keyname", QString());
        amm("kindchange", QString());
        enableActiveRecord();
        addPrimaryKey("keyname");
    }
    CHIntent* clone() override { return new CTestGrowV1(*this); }
    CHIntent* instance() override { return new CTestGrowV1(); }
};

class CTestGrowV2 : public CTestGrowV1
{
public:
    CTestGrowV2()
    {
        amm("extra", 1.5);
        amm("code", 7LL);
        removeMember("kindchange");
        amm("kindchange", 3LL);
        addPrimaryKey("code");
    }
    CHIntent* clone() override { return new CTestGrowV2(*this); }
    CHIntent* instance() override { return new CTestGrowV2(); }
};

} // namespace

TEST(ObjectStoreSetUp, ClassThatGainedMembersBetweenTwoRuns)
{
    kavtest::TempRoot root;
    // First run, in a process of its own, with the old shape of the class.
    const pid_t first = fork();
    if (first == 0) {
        CRegisterHelper<CTestGrowV1> reg("CTestGrow");
        if (!CGlobal::setTempDir(QString()) || CGlobal::setDatabase())
            _exit(2);
        for (const char* key : {"a", "b"}) {
            CTestGrowV1 row;
            row.amm("keyname", QString(key));
            if (row.save(-1, QString()) <= 0)
                _exit(3);
        }
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(kavtest::reapChild(first, &status)) << "the first run ends";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Second run with the new shape.
    CRegisterHelper<CTestGrowV2> reg("CTestGrow");
    ASSERT_TRUE(CGlobal::setTempDir(QString()));
    CaptureStdout();
    ASSERT_FALSE(CGlobal::setDatabase());
    const std::string printed = GetCapturedStdout();
    // The changed kind is reported once and nothing else fails.
    EXPECT_EQ(printed, "Error CTestGrow data mismatch for variable kindchange got STRING type from table\n");

    const QString file = QDir(CGlobal::g_engineTmpDir.absolutePath()).absoluteFilePath("2_4_0_0/kav.pdb");
    const QStringList columns = columnsOf(file, "CTestGrow");
    EXPECT_TRUE(columns.contains("extra_h_DOUBLE DOUBLE 0 0")) << columns.join("; ").toStdString();
    EXPECT_TRUE(columns.contains("code_h_LONGLONG INTEGER 1 0")) << columns.join("; ").toStdString();
    EXPECT_TRUE(columns.contains("kindchange_h_STRING TEXT 0 0"));
    EXPECT_FALSE(columns.join(" ").contains("kindchange_h_LONGLONG"));
    EXPECT_EQ(indexColumns(file, "CTestGrow_index"), "code_h_LONGLONG,keyname_h_STRING");

    // Old rows read the default 0 in the new columns.
    CTestGrowV2 old;
    old.amm("h_id", 1);
    EXPECT_EQ(old.update(false), 1);
    bool ok = false;
    EXPECT_EQ(old.gd("extra", ok), 0.0);
    EXPECT_EQ(old.gll("code", ok), 0);
    EXPECT_EQ(old.gs("keyname", ok), "a");

    // A third run with the same shape changes nothing more.
    CaptureStdout();
    ASSERT_FALSE(CGlobal::setDatabase());
    GetCapturedStdout();
    EXPECT_EQ(columnsOf(file, "CTestGrow"), columns);
}
