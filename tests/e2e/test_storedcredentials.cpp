// The built kav and the stored controller credentials: the set command
// stores a pair once the controller answers with it, the service's next tick
// logs in with it and no session outlives either run; a pair the controller
// refuses a session is not stored, even where reads need none; clearing the
// pair is refused while a request is busy and removes the row and the key
// file otherwise; and the database migration carries a stored pair of the
// earlier version into this one.
#include "kavhost.h"

#include <QFileInfo>
#include <QJsonArray>

#include <sqlite3.h>
#include <unistd.h>

namespace {

using e2e::KavHost;
using e2e::RunResult;

const QByteArray kRecords = R"({
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": false},
  "settings": {"RequestStatus": "Idle", "EnableKeloQueuedUpdates": false, "UriBaseline": "None", "MessageID": ""}
})";

// The emulator as a program under the host's root, for one test.
class EmulatorProgram
{
public:
    explicit EmulatorProgram(KavHost& host, const QByteArray& state) : m_host(host)
    {
        host.root().writeFile(QStringLiteral("/controller/state.json"), state);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KAV_EMULATOR),
                        {QStringLiteral("--root"), host.root().root(), QStringLiteral("--state"),
                         host.root().path(QStringLiteral("/controller/state.json")), QStringLiteral("--redfish-log"),
                         requestLog(), QStringLiteral("--redfish-agent"), host.agentFile(),
                         QStringLiteral("--redfish-records"), host.recordsFile()});
        m_started = m_process.waitForStarted(kavtest::kStartBoundMs)
            && e2e::waitFor([&] { return m_process.waitForReadyRead(10) && m_process.readAll().contains("ready"); },
                            kavtest::kEventBoundMs);
        if (m_started)
            host.adoptEmulator(m_process.processId());
    }
    ~EmulatorProgram()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    bool started() const { return m_started; }
    QString requestLog() const { return m_host.root().path(QStringLiteral("/controller/redfish.log")); }

    // The Redfish requests served, one JSON object each.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> out;
        for (const QByteArray& line : kavtest::readFile(requestLog()).split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
    // Sessions made minus sessions deleted.
    int liveSessions() const
    {
        int live = 0;
        for (const QJsonObject& r : requests()) {
            const bool sessions = r.value(QStringLiteral("uri")).toString().contains(QLatin1String("Sessions"),
                                                                                     Qt::CaseInsensitive);
            if (sessions && r.value(QStringLiteral("method")).toString() == QLatin1String("POST")
                && r.value(QStringLiteral("status")).toInt() == 201)
                ++live;
            if (sessions && r.value(QStringLiteral("method")).toString() == QLatin1String("DELETE")
                && r.value(QStringLiteral("status")).toInt() == 200)
                --live;
        }
        return live;
    }
    QStringList loginsBy() const
    {
        QStringList users;
        for (const QJsonObject& r : requests())
            if (r.value(QStringLiteral("method")).toString() == QLatin1String("POST")
                && r.value(QStringLiteral("status")).toInt() == 201)
                users << r.value(QStringLiteral("body")).toObject().value(QStringLiteral("UserName")).toString();
        return users;
    }

private:
    KavHost& m_host;
    QProcess m_process;
    bool m_started = false;
};

void randomDevice(const KavHost& host)
{
    host.root().mkdir(QStringLiteral("/dev"));
    ASSERT_EQ(symlink("/dev/urandom", host.root().path(QStringLiteral("/dev/urandom")).toLocal8Bit().constData()), 0);
}

// High Security: the controller serves nothing without a session; the
// channel's own login takes the same account.
const QByteArray kHighSecurity = R"({"controller": {"securityState": 4},
    "security": {"accounts": [{"user": "admin", "password": "Adm-77pw", "privileges": 31}]},
    "redfish": {"accounts": {"admin": "Adm-77pw"}}})";

// The host's random device and records; the channel's first exchange with a
// fresh emulator needs more than the shortest waits.
void prepare(KavHost& host)
{
    ASSERT_TRUE(host.cryptoOk());
    randomDevice(host);
    host.seedRecords(kRecords);
    host.env().insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
}

TEST(StoredCredentials, SetStoresThePairAndTheNextTickLogsInWithIt)
{
    KavHost host;
    prepare(host);
    EmulatorProgram emulator(host, kHighSecurity);
    ASSERT_TRUE(emulator.started());
    const QString keyFile = host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"));

    RunResult wrong = host.run({QStringLiteral("-set"), QStringLiteral("kelousername=admin"),
                                QStringLiteral("kelopassword=not-it")},
                               20000);
    ASSERT_TRUE(wrong.finished);
    EXPECT_TRUE(wrong.out.contains("Kelo cannot be accessed with the username and password supplied."))
        << wrong.out.constData();
    EXPECT_FALSE(QFileInfo::exists(keyFile));

    RunResult set = host.run({QStringLiteral("-set"), QStringLiteral("kelousername=admin"),
                              QStringLiteral("kelopassword=Adm-77pw")},
                             20000);
    ASSERT_TRUE(set.finished);
    EXPECT_TRUE(set.out.contains("Successfully saved Kelo credentials. Use the command kav -clearkelocreds to clear "
                                 "stored Kelo credentials."))
        << set.out.constData();
    EXPECT_TRUE(QFileInfo::exists(keyFile));
    EXPECT_EQ(emulator.loginsBy(), (QStringList{QStringLiteral("admin")}));
    EXPECT_EQ(emulator.liveSessions(), 0);

    // The service's tick reads the stored pair and logs in with it.
    QProcess service;
    service.setProcessEnvironment(host.env());
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(KAV_PROGRAM), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(kavtest::kStartBoundMs));
    EXPECT_TRUE(e2e::waitFor([&] { return emulator.loginsBy().size() == 2; }, kavtest::kEventBoundMs));
    EXPECT_TRUE(e2e::waitFor([&] { return QFileInfo::exists(host.pidFile()); }, kavtest::kEventBoundMs));
    ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
    EXPECT_TRUE(service.waitForFinished(kavtest::kEventBoundMs));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_EQ(emulator.loginsBy(), (QStringList{QStringLiteral("admin"), QStringLiteral("admin")}));
    EXPECT_EQ(emulator.liveSessions(), 0) << "the service's session ends with it";
    EXPECT_TRUE(host.logs().contains("In CRedfishLib(), retCode of login is 0"));
    EXPECT_FALSE(host.logs().contains("Adm-77pw"));
    EXPECT_FALSE(kavtest::readFile(emulator.requestLog()).contains("Adm-77pw"));
}

// The rows of the stored credentials in this version's database.
int credentialRows(const KavHost& host)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb")).toUtf8().constData(), &db,
                        SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* st = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM \"CKAVKeloDetails\"", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        rows = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

TEST(StoredCredentials, ClearingIsRefusedWhileBusyAndLeavesNothingBehindOtherwise)
{
    KavHost host;
    prepare(host);
    EmulatorProgram emulator(host, kHighSecurity);
    ASSERT_TRUE(emulator.started());
    const QString keyFile = host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"));
    const RunResult set = host.run({QStringLiteral("-set"), QStringLiteral("kelousername=admin"),
                                    QStringLiteral("kelopassword=Adm-77pw")},
                                   20000);
    ASSERT_TRUE(set.out.contains("Successfully saved Kelo credentials.")) << set.out.constData();
    ASSERT_EQ(credentialRows(host), 1);

    for (const char* busy : {"Staging", "installing", "Activating"}) {
        SCOPED_TRACE(busy);
        QByteArray records = kRecords;
        host.seedRecords(records.replace("\"Idle\"", QByteArray("\"") + busy + "\""));
        const int logins = emulator.loginsBy().size();
        const RunResult refused = host.run({QStringLiteral("-clearkelocreds")}, 20000);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(refused.out.contains(QByteArray("Current deploy status is ") + busy
                                         + ". Kelo credentials cannot be cleared in this state"))
            << refused.out.constData();
        EXPECT_EQ(credentialRows(host), 1);
        EXPECT_TRUE(QFileInfo::exists(keyFile));
        // The pair still works: the run logged in with it.
        EXPECT_EQ(emulator.loginsBy().size(), logins + 1);
        EXPECT_EQ(emulator.loginsBy().last(), QStringLiteral("admin"));
    }

    QByteArray staged = kRecords;
    host.seedRecords(staged.replace("\"Idle\"", "\"Staged\""));
    const RunResult cleared = host.run({QStringLiteral("-clearkelocreds")}, 20000);
    EXPECT_EQ(cleared.exitCode, 0) << cleared.out.constData();
    EXPECT_TRUE(cleared.out.contains("Removed Kelo credentials from database.")) << cleared.out.constData();
    EXPECT_EQ(credentialRows(host), 0);
    EXPECT_FALSE(QFileInfo::exists(keyFile));
    EXPECT_EQ(emulator.liveSessions(), 0);

    // Without the pair a High Security controller serves no record: the next
    // run ends with the diagnosis before anything is removed.
    const RunResult again = host.run({QStringLiteral("-clearkelocreds")}, 20000);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.out.contains("KAV needs credentials to communicate with Kelo")) << again.out.constData();
}

// What the set command has stored: the key file and the credentials row, as
// text, to tell that nothing changed.
std::string storedCredentials(const KavHost& host)
{
    QByteArray stored = kavtest::readFile(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes")));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb")).toUtf8().constData(), &db,
                        SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT passphrase_h_STRING, username_h_STRING, password_h_STRING FROM "
                               "\"CKAVKeloDetails\"",
                               -1, &st, nullptr)
            == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < 3; ++c)
                    stored += QByteArray("|") + reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return stored.toStdString();
}

// A controller that serves the agent's anonymous channel and reads without a
// session still refuses a session to a pair it does not know: such a pair is
// never stored, and one stored before stays as it was and in use.
TEST(StoredCredentials, PairRefusedAtLoginIsNotStoredWhereReadsNeedNoSession)
{
    KavHost host;
    prepare(host);
    EmulatorProgram emulator(host, R"({"controller": {"securityState": 3},
        "security": {"allowAnonymous": true, "accounts": [{"user": "admin", "password": "Adm-77pw", "privileges": 31}]},
        "redfish": {"accounts": {"admin": "Adm-77pw"}}})");
    ASSERT_TRUE(emulator.started());
    const QString keyFile = host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav_aes"));
    // Standard input at its end: the prompt for the password takes an empty one.
    const auto set = [&](const QStringList& pair) {
        return host.runProgram(QStringLiteral("/bin/sh"),
                               QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" </dev/null"),
                                           QStringLiteral(KAV_PROGRAM), QStringLiteral("-set")}
                                   + pair);
    };
    const struct
    {
        const char* what;
        QStringList pair;
    } refused[] = {
        {"no password given, none typed", {QStringLiteral("kelousername=admin")}},
        {"a wrong password", {QStringLiteral("kelousername=admin"), QStringLiteral("kelopassword=Wrong-51pw")}},
    };
    const auto refuse = [&](const char* stored) {
        for (const auto& r : refused) {
            SCOPED_TRACE(std::string(stored) + ": " + r.what);
            const std::string before = storedCredentials(host);
            const RunResult run = set(r.pair);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 1) << run.out.constData();
            EXPECT_TRUE(run.out.contains("Kelo cannot be accessed with the username and password supplied."))
                << run.out.constData();
            EXPECT_FALSE(run.out.contains("Successfully saved")) << run.out.constData();
            EXPECT_EQ(storedCredentials(host), before);
        }
    };

    refuse("nothing stored");
    EXPECT_FALSE(QFileInfo::exists(keyFile));
    EXPECT_EQ(storedCredentials(host), std::string());

    const RunResult good = set({QStringLiteral("kelousername=admin"), QStringLiteral("kelopassword=Adm-77pw")});
    ASSERT_TRUE(good.finished);
    EXPECT_EQ(good.exitCode, 0) << good.out.constData();
    EXPECT_TRUE(good.out.contains("Successfully saved Kelo credentials. Use the command kav -clearkelocreds to clear "
                                  "stored Kelo credentials."))
        << good.out.constData();
    ASSERT_TRUE(QFileInfo::exists(keyFile));
    ASSERT_EQ(credentialRows(host), 1);

    refuse("a good pair stored");
    // The next command logs in with the stored pair.
    const int logins = emulator.loginsBy().size();
    const RunResult status = host.run({QStringLiteral("-status")});
    ASSERT_TRUE(status.finished);
    EXPECT_EQ(emulator.loginsBy().mid(logins), (QStringList{QStringLiteral("admin")})) << status.out.constData();
    EXPECT_EQ(emulator.liveSessions(), 0);
    for (const QByteArray& secret : {QByteArray("Adm-77pw"), QByteArray("Wrong-51pw")}) {
        EXPECT_FALSE(host.logs().contains(secret)) << secret.constData();
        EXPECT_FALSE(kavtest::readFile(emulator.requestLog()).contains(secret)) << secret.constData();
    }
}

int exec(const QString& file, const QStringList& statements)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK)
        return 1;
    int rc = SQLITE_OK;
    for (const QString& s : statements)
        if ((rc = sqlite3_exec(db, s.toUtf8().constData(), nullptr, nullptr, nullptr)) != SQLITE_OK)
            break;
    sqlite3_close(db);
    return rc;
}

TEST(StoredCredentials, MigrationCarriesTheStoredPairIntoThisVersion)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    // An installation: the program with the earlier version's folder beside it.
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/opt/kav/bin")));
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/opt/kav/2_3_0_0")));
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    const QString program = host.root().path(QStringLiteral("/opt/kav/bin/kav"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_PROGRAM), program));
    ASSERT_EQ(exec(host.root().path(QStringLiteral("/opt/kav/2_3_0_0/kav.pdb")),
                   {QStringLiteral("CREATE TABLE CKAVKeloDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
                                   "created_at_h_STRING TEXT, update_at_h_STRING TEXT, keloname_h_STRING TEXT, "
                                   "passphrase_h_STRING TEXT, username_h_STRING TEXT, password_h_STRING TEXT, "
                                   "providertype_h_LONGLONG INTEGER)"),
                    QStringLiteral("CREATE TABLE CKAVKeloDetails_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "parent_id INTEGER NOT NULL, child_id INTEGER NOT NULL, child_type TEXT NOT NULL, "
                                   "child_name TEXT NOT NULL)"),
                    QStringLiteral("INSERT INTO CKAVKeloDetails (h_id_h_LONGLONG, attachable_id_h_LONGLONG, "
                                   "attachable_type_h_STRING, created_at_h_STRING, update_at_h_STRING, "
                                   "keloname_h_STRING, passphrase_h_STRING, username_h_STRING, password_h_STRING, "
                                   "providertype_h_LONGLONG) VALUES (3, -1, '', 'Jan-01-2020 01:00:00:000 am', "
                                   "'Jan-01-2020 01:00:00:000 am', 'localkelo', 'phrase', 'admin', 'c1pher', 0)")}),
              SQLITE_OK);

    QProcess p;
    p.setProcessEnvironment(host.env());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, {QStringLiteral("-migratedb")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QByteArray logs = host.logs();
    EXPECT_FALSE(logs.contains("does not exist")) << logs.constData();
    EXPECT_TRUE(logs.contains("Successfully transfered and saved data for CKAVKeloDetails")) << logs.constData();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(host.root().path(QStringLiteral("/var/tmp/kav/2_4_0_0/kav.pdb")).toUtf8().constData(), &db),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT keloname_h_STRING, passphrase_h_STRING, username_h_STRING, password_h_STRING "
                                 "FROM \"CKAVKeloDetails\"",
                                 -1, &st, nullptr),
              SQLITE_OK);
    QStringList row;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < 4; ++c)
            row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(row, (QStringList{QStringLiteral("localkelo"), QStringLiteral("phrase"), QStringLiteral("admin"),
                                QStringLiteral("c1pher")}));
}

} // namespace
