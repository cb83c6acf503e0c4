// The stored controller credentials over the real object-store database and
// the host's crypto library, against a controller whose security state wants
// a session: save, load in a fresh adapter, key reuse and renewal, a record
// write failing mid-save, a replaced key file, removal and the drop of a pair
// whose key file has gone.
#include "rest_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "cryptointerfacelinux.h"
#include "dbconnectionpool.h"
#include "risinterface.h"
#include "stagecommandexecutor.h"
#include "cryptotestsupport.h"
#include "sysroot.h"

using resttest::RestTest;

namespace {

struct Stored
{
    bool found = false;
    QString passphrase, username, password;
    long long providertype = -1;
};

class CredentialsTest : public RestTest
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(cryptotest::loadRealLibrary()); }

    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(root.mkdir(QStringLiteral("/dev")));
        ASSERT_EQ(symlink("/dev/urandom", root.path(QStringLiteral("/dev/urandom")).toLocal8Bit().constData()), 0);
        ASSERT_FALSE(CGlobal::setDatabase());
        // A controller in a higher security mode: nothing without a session.
        keloemu::ControllerInfo info = emu->info();
        info.securityState = 4;
        emu->setInfo(info);
        service().setAccount("admin", "pw");
        service().setAccount("operator", "second");
    }

    QString keyFile() { return adapter().keyFilePath(); }
    QByteArray keyText() { return kavtest::readFile(keyFile()); }

    static Stored stored()
    {
        Stored s;
        bool ok = false;
        HSharedPtr r = CHIntent::findOne(QStringLiteral("CKAVKeloDetails"), ok, QStringLiteral("keloname"),
                                         QStringLiteral("localkelo"));
        if (!r)
            return s;
        s.found = true;
        s.passphrase = r->gs(QStringLiteral("passphrase"), ok);
        s.username = r->gs(QStringLiteral("username"), ok);
        s.password = r->gs(QStringLiteral("password"), ok);
        s.providertype = r->gll(QStringLiteral("providertype"), ok);
        return s;
    }

    // A fresh adapter (as a new process has) that reads the stored pair.
    std::pair<QString, QString> readInFreshAdapter(bool* reachable = nullptr)
    {
        CRISAdapter fresh(QString(), false, true);
        fresh.readKeloCredentials();
        std::pair<QString, QString> pair;
        fresh.getKeloCredentials(pair.first, pair.second);
        if (reachable)
            *reachable = fresh.isKELOAccessible();
        return pair;
    }

    // Every record update fails from now on, as a full or broken disk would.
    void failRecordWrites()
    {
        const QByteArray db = QFile::encodeName(QFileInfo(keyFile()).dir().filePath(QStringLiteral("kav.pdb")));
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.constData(), &handle), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(handle,
                                    "CREATE TRIGGER no_update BEFORE UPDATE ON \"CKAVKeloDetails\" "
                                    "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;",
                                    nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(handle);
    }
};

TEST_F(CredentialsTest, SavedPairIsReadByAFreshAdapterAndLogsIn)
{
    bool reachable = true;
    EXPECT_EQ(readInFreshAdapter(&reachable), std::make_pair(QString(), QString()));
    EXPECT_FALSE(reachable) << "no session without credentials";

    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    const Stored s = stored();
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.username, QStringLiteral("admin"));
    EXPECT_FALSE(s.password.isEmpty());
    EXPECT_NE(s.password, QStringLiteral("pw"));
    EXPECT_EQ(s.passphrase.size(), 64);
    EXPECT_EQ(s.providertype, 0);
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(keyFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(keyText().size(), 64);
    EXPECT_FALSE(QFile::exists(keyFile() + QStringLiteral(".new")));
    // The saving adapter holds the pair and its client uses it.
    EXPECT_TRUE(adapter().isKELOAccessible());
    // No key text and no password in any log line.
    EXPECT_FALSE(log->text().contains(QString::fromLatin1(keyText())));
    EXPECT_FALSE(log->text().contains(s.passphrase));

    EXPECT_EQ(readInFreshAdapter(&reachable), std::make_pair(QStringLiteral("admin"), QStringLiteral("pw")));
    EXPECT_TRUE(reachable);
}

TEST_F(CredentialsTest, KeysAreReusedByAFreshAdapterAndRenewedByTheSameOne)
{
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    const QByteArray firstKey = keyText();
    const Stored first = stored();

    // A second save in the same adapter makes new keys and re-encrypts.
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    const Stored second = stored();
    EXPECT_NE(keyText(), firstKey);
    EXPECT_NE(second.passphrase, first.passphrase);
    EXPECT_NE(second.password, first.password);
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("admin"), QStringLiteral("pw")));

    // A fresh adapter loads the stored keys and replaces only the pair.
    const QByteArray keptKey = keyText();
    {
        CRISAdapter fresh(QString(), false, true);
        ASSERT_EQ(fresh.saveKeloCredentials(QStringLiteral("operator"), QStringLiteral("second")), RC_NoError);
    }
    EXPECT_EQ(keyText(), keptKey);
    EXPECT_EQ(stored().passphrase, second.passphrase);
    EXPECT_EQ(stored().username, QStringLiteral("operator"));
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("operator"), QStringLiteral("second")));

    // An empty user name is not written; in memory it is empty.
    {
        CRISAdapter fresh(QString(), false, true);
        ASSERT_EQ(fresh.saveKeloCredentials(QString(), QStringLiteral("third")), RC_NoError);
        QString user, password;
        fresh.getKeloCredentials(user, password);
        EXPECT_EQ(user, QString());
        EXPECT_EQ(password, QStringLiteral("third"));
    }
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("operator"), QStringLiteral("third")));
    EXPECT_EQ(stored().providertype, 0);
}

TEST_F(CredentialsTest, KeyFileWithoutARecordGetsNewKeys)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(keyFile()).path()));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"), QByteArray(64, 'a')));
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    EXPECT_NE(keyText(), QByteArray(64, 'a'));
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("admin"), QStringLiteral("pw")));
}

TEST_F(CredentialsTest, FailedRecordWriteKeepsTheStoredPair)
{
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    const QByteArray key = keyText();
    const Stored before = stored();
    failRecordWrites();
    log->clear();
    // The same adapter would make new keys; a fresh one would reuse them.
    EXPECT_NE(adapter().saveKeloCredentials(QStringLiteral("operator"), QStringLiteral("second")), RC_NoError);
    {
        CRISAdapter fresh(QString(), false, true);
        EXPECT_NE(fresh.saveKeloCredentials(QStringLiteral("operator"), QStringLiteral("second")), RC_NoError);
    }
    EXPECT_EQ(log->count(QStringLiteral("Failed to update Kelo credentials to DB")), 2);
    EXPECT_EQ(keyText(), key);
    EXPECT_FALSE(QFile::exists(keyFile() + QStringLiteral(".new")));
    const Stored after = stored();
    EXPECT_EQ(after.passphrase, before.passphrase);
    EXPECT_EQ(after.password, before.password);
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("admin"), QStringLiteral("pw")));
    // The saving adapter keeps the pair it held.
    QString user, password;
    adapter().getKeloCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("admin"));
    EXPECT_EQ(password, QStringLiteral("pw"));
}

TEST_F(CredentialsTest, ReplacedKeyFile)
{
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    dropAdapter();
    // The key of another store: it imports, but the password no longer decrypts.
    CCryptoInterfaceLinux other;
    ASSERT_EQ(other.generateKey(CCryptoInterface::PASS_PHRASE), 0);
    ASSERT_EQ(other.generateKey(CCryptoInterface::AES_KEY), 0);
    QString foreign;
    ASSERT_EQ(other.exportKey(CCryptoInterface::AES_KEY, foreign, true), 0);
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"), foreign.toLatin1()));
    bool reachable = true;
    const auto pair = readInFreshAdapter(&reachable);
    EXPECT_EQ(pair.first, QStringLiteral("admin"));
    EXPECT_NE(pair.second, QStringLiteral("pw"));
    EXPECT_FALSE(reachable);
    // Text that is no protected key at all: the load fails and sets nothing.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"), "not a key"));
    CRISAdapter fresh(QString(), false, true);
    EXPECT_EQ(fresh.readKeloCredentials(), RC_Failure);
    QString user, password;
    fresh.getKeloCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
}

TEST_F(CredentialsTest, RemovalAndTheDropOfAPairWhoseKeyFileHasGone)
{
    EXPECT_EQ(adapter().readKeloCredentials(), RC_NoError) << "nothing stored, nothing held";
    EXPECT_EQ(adapter().removeKeloCredentials(), RC_Failure);
    EXPECT_TRUE(log->has(QStringLiteral("DB does not contain Kelo credentails, doing nothing")));

    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    dropAdapter();
    // A service's adapter holds the pair; another process removes it.
    ASSERT_EQ(adapter().readKeloCredentials(), RC_NoError);
    EXPECT_TRUE(adapter().isKELOAccessible());
    EXPECT_EQ(adapter().readKeloCredentials(), RC_Failure) << "keys held: nothing is read again";
    {
        CRISAdapter other(QString(), false, true);
        EXPECT_EQ(other.removeKeloCredentials(), RC_NoError);
    }
    EXPECT_FALSE(QFile::exists(keyFile()));
    EXPECT_FALSE(stored().found);
    // The next read drops the pair and the client; its session ends.
    EXPECT_EQ(adapter().readKeloCredentials(), RC_NoError);
    EXPECT_EQ(service().liveSessions(), 0u);
    QString user, password;
    adapter().getKeloCredentials(user, password);
    EXPECT_TRUE(user.isEmpty() && password.isEmpty());
    EXPECT_FALSE(adapter().isKELOAccessible());
    // A key file whose record is gone is kept by a removal that finds nothing.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"), "x"));
    EXPECT_EQ(adapter().removeKeloCredentials(), RC_Failure);
    EXPECT_TRUE(QFile::exists(keyFile()));
}

} // namespace

// A stage's self-discovery lookup reads the bundle's baseline database; the
// stored pair is read from the agent's own database afterwards as before.
TEST_F(CredentialsTest, StoredPairOutlivesABaselineDatabaseLookup)
{
    ASSERT_EQ(adapter().saveKeloCredentials(QStringLiteral("admin"), QStringLiteral("pw")), RC_NoError);
    const QString own = CDBConnectionPool::getInstance()->getFileName();

    const QString dir = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory/db"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString baseline = dir + QStringLiteral("/BaselineDB.pdb");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(baseline).constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER, component_file_name_h_STRING TEXT);"
                           "CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, sw_key_expected_path_h_STRING TEXT);"
                           "INSERT INTO CComponent VALUES (1, 'sd.rpm'); INSERT INTO CSWKey VALUES (1, ':sd:');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const QString packages = root.path(QStringLiteral("/media/bundle/packages"));
    ASSERT_TRUE(QDir().mkpath(packages));
    ASSERT_TRUE(cryptotest::writeAll(packages + QStringLiteral("/sd.rpm"), "rpm"));

    CRISInterface view(adapter(), false);
    CStageCommandExecutor stage(false, true, adapter(), view, nullptr, nullptr, false, false);
    QStringList list;
    ASSERT_FALSE(stage.getSelfDiscoveryComponentList(list, baseline, packages));
    EXPECT_EQ(list, QStringList {"sd.rpm"});

    EXPECT_EQ(CDBConnectionPool::getInstance()->getFileName(), own);
    EXPECT_EQ(readInFreshAdapter(), std::make_pair(QStringLiteral("admin"), QStringLiteral("pw")));
}
