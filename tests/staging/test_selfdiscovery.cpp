// The self-discovery list of a bundle's baseline database, reconciled with
// the packages folder: the key conditions, unknown packages, names that
// differ in letter case, the failure answers, and the database file left as
// the bundle brought it while the process-wide pool stays where it was.
#include "componentsfixture.h"

#include <QRegExp>

#include "dbconnectionpool.h"

using stagingtest::BaselineRow;
using stagingtest::ComponentsTest;

namespace {

// Checks the package list that getSelfDiscoveryComponentList() builds from two sources, a bundle's
// SQLite database and the packages folder. A test writes the database at db, puts files in the
// folder with packagesHold(), and calls the method, which returns false on success and true on
// failure. Packages selected by their keys come first, then folder packages the database does not
// know. What went wrong is read from the log, compared without white space.
class SelfDiscoveryTest : public ComponentsTest
{
protected:
    void SetUp() override
    {
        // The base has to run first. Below it just the database's folder is made; the file is left
        // to the test, since a missing database is a case of its own.
        ComponentsTest::SetUp();
        db = staging + QStringLiteral("/db/BaselineDB.pdb");
        ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/db")));
    }
    void packagesHold(const QStringList& names)
    {
        for (const QString& n : names)
            ASSERT_TRUE(put(packages, n));
    }
    // The log and a text without white space: the logger wraps long lines.
    QString flatLog() const { return bare(log.text()); }
    // Has to be applied to the expected text as well as to the log: "Unable to" becomes "Unableto"
    // on both sides.
    static QString bare(QString text) { return text.remove(QRegExp(QStringLiteral("\\s"))); }
    QString db;
};

TEST_F(SelfDiscoveryTest, KeysSelectPackagesAndTheFolderDecidesWhatStays)
{
    // A key selects its package if it contains ":sd:", or if it contains "firmware" and one of the
    // known names right after a colon. "x/firmware/y:QLOGIC:z" passes, "driver:QLOGIC" lacks the
    // firmware part and "firmwareQLOGIC" lacks the colon. One fitting key is enough, as two.rpm
    // shows. sd.txt has a fitting key but the wrong ending, and the two "gone" files are not in
    // the folder.
    const QList<BaselineRow> rows = {
        {"sd.rpm", {QStringLiteral("\\a\\b:sd:key")}},
        {"ql.scexe", {QStringLiteral("x/firmware/y:QLOGIC:z")}},
        {"bc.rpm", {QStringLiteral("firmware:broadcom")}, },
        {"two.rpm", {QStringLiteral("other"), QStringLiteral("firmware:sactrl")}},
        {"plain.rpm", {QStringLiteral("software:driver")}},
        {"nofw.rpm", {QStringLiteral("driver:QLOGIC")}},
        {"nocolon.rpm", {QStringLiteral("firmwareQLOGIC")}},
        {"sd.txt", {QStringLiteral(":sd:")}},
        {"gone1.rpm", {QStringLiteral(":sd:")}},
        {"gone2.scexe", {QStringLiteral(":sd:")}},
        {"Mixed.rpm", {QStringLiteral(":sd:")}},
        {"nokey.rpm", {}},
    };
    ASSERT_TRUE(stagingtest::makeBaselineDb(db, rows));
    ::chmod(QFile::encodeName(db).constData(), 0644);
    // plain, nofw, nocolon and nokey are known to the database without being selected, so they are
    // left out altogether. mixed.rpm is not the database's Mixed.rpm: names are compared with
    // letter case and it counts as unknown. The ending is not, so unknown.SCEXE is taken and
    // readme.txt is not.
    packagesHold({"sd.rpm", "ql.scexe", "bc.rpm", "two.rpm", "plain.rpm", "nofw.rpm", "nocolon.rpm", "nokey.rpm",
                  "mixed.rpm", "unknown.SCEXE", "zz.rpm", "readme.txt"});
    // A folder with a package's ending must not be listed.
    ASSERT_TRUE(QDir().mkpath(packages + QStringLiteral("/folder.rpm")));
    const QByteArray before = kavtest::readFile(db);

    const QString poolFile = root.path(QStringLiteral("/var/tmp/kav/agent.pdb"));
    // The pool is shared by the whole process, so it gets a known file name here to show below
    // that reading the bundle's database did not redirect it.
    CDBConnectionPool::getInstance()->setFileName(poolFile);
    QStringList list;
    EXPECT_FALSE(stage().getSelfDiscoveryComponentList(list, db, packages));

    // Self-discovery answers first (the query's order), then the unknown ones in folder order.
    ASSERT_EQ(list.size(), 7) << list.join(QLatin1Char(',')).toStdString();
    // The query sets no order, so these four are sorted before the comparison; the three unknown
    // ones are compared as they come.
    QStringList found = list.mid(0, 4);
    found.sort();
    EXPECT_EQ(found, (QStringList {"bc.rpm", "ql.scexe", "sd.rpm", "two.rpm"}));
    EXPECT_EQ(list.mid(4), (QStringList {"mixed.rpm", "unknown.SCEXE", "zz.rpm"}));

    EXPECT_EQ(CDBConnectionPool::getInstance()->getFileName(), poolFile);
    EXPECT_EQ(kavtest::readFile(db), before);
    EXPECT_EQ(stagingtest::modeOf(db), 0644) << "the bundle's file is not made ours";
    // No journal or other side file may be left next to the database.
    EXPECT_EQ(QDir(staging + QStringLiteral("/db")).entryList(QDir::Files), QStringList {"BaselineDB.pdb"});
}

TEST_F(SelfDiscoveryTest, ViewsOfTheBundleDatabaseAreNotRun)
{
    ASSERT_TRUE(stagingtest::makeBaselineDb(db, {{"sd.rpm", {QStringLiteral(":sd:")}}}));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &h), SQLITE_OK);
    // The view offers the same columns and a row for sd.rpm, so it would give an answer if it were
    // queried. The call must fail instead.
    ASSERT_EQ(sqlite3_exec(h, "DROP TABLE CComponent; CREATE VIEW CComponent AS SELECT 1 AS h_id_h_LONGLONG, "
                              "'sd.rpm' AS component_file_name_h_STRING;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    packagesHold({"sd.rpm"});
    QStringList list;
    EXPECT_TRUE(stage().getSelfDiscoveryComponentList(list, db, packages));
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(SelfDiscoveryTest, FailuresAnswerTrue)
{
    packagesHold({"sd.rpm", "other.rpm"});
    struct Case { const char* what; int kind; const char* logged; };
    // SQLite reads a file's header at the first statement and not when opening it, so the file of
    // 4096 letters passes the connection and fails at the query. In the third case the plain query
    // finds its table and the joined one lacks CSWKey.
    const Case cases[] = {
        {"no file", 0, "Unable to connect to Database."},
        {"no database", 1, "Unable to execute the statement: select DISTINCT component_file_name_h_STRING FROM "
                           "CComponent where component_file_name_h_STRING like \"%.rpm\" OR "
                           "component_file_name_h_STRING like \"%.scexe\""},
        {"no key table", 2, "Unable to execute the statement: select DISTINCT [CComponent].component_file_name_h_STRING "
                            "FROM CComponent,CSWKey where [CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(db);
        if (c.kind == 1) {
            ASSERT_TRUE(put(staging, QStringLiteral("db/BaselineDB.pdb"), QByteArray(4096, 'n')));
        }
        if (c.kind == 2) {
            ASSERT_TRUE(stagingtest::makeBaselineDb(db, {{"sd.rpm", {}}}, false));
        }
        log.clear();
        QStringList list;
        EXPECT_TRUE(stage().getSelfDiscoveryComponentList(list, db, packages));
        // Neither file of the folder may turn up as "unknown" when the database could not be read.
        EXPECT_TRUE(list.isEmpty()) << list.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(flatLog().contains(bare(QLatin1String(c.logged)))) << log.text().toStdString();
        // SQLite creates a missing file on a plain open, so the absence of one has to be checked.
        EXPECT_FALSE(c.kind == 0 && QFile::exists(db)) << "a missing database is not created";
    }
}

TEST_F(SelfDiscoveryTest, QueryTextNamesEveryKey)
{
    QFile::remove(db);
    // A file that is no database makes the statement fail, and the log then shows its full text.
    ASSERT_TRUE(put(staging, QStringLiteral("db/BaselineDB.pdb"), QByteArray(4096, 'n')));
    QStringList list;
    stage().getSelfDiscoveryComponentList(list, db, packages);
    QString keys;
    // The order is part of the expected text. Each name must follow a colon directly: ":INTEL_NIC"
    // does not fit "%:NIC%" and so needs its own entry. In the pattern just %1 and %2 are place
    // markers, so the result reads "%:QLOGIC%"; the first entry goes without OR.
    for (const char* key : {"QLOGIC", "EMULEX", "BROCADE", "NIC", "INTEL_NIC", "NETXEN_NIC", "TAPE", "SEP", "BPM",
                            "broadcom", "sashba", "lom", "legacy", "sactrl"})
        keys += QStringLiteral("%1[CSWKey].sw_key_expected_path_h_STRING like \"%:%2%\"")
                    .arg(keys.isEmpty() ? QString() : QStringLiteral("OR "), QLatin1String(key));
    const QString query = QStringLiteral(
        "select DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey where "
        "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG AND ([CComponent].component_file_name_h_STRING "
        "like \"%.rpm\" OR [CComponent].component_file_name_h_STRING like \"%.scexe\") AND "
        "([CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\" OR ([CSWKey].sw_key_expected_path_h_STRING like "
        "\"%firmware%\" AND (%1)))").arg(keys);
    EXPECT_TRUE(flatLog().contains(QStringLiteral("Unabletoexecutethestatement:") + bare(query)))
        << log.text().toStdString();
}

} // namespace
