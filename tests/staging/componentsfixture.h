#pragma once
// Fixture of the component suites: the staging fixture with a packages folder
// of the test's making, the staging clock stopped, and baseline databases and
// report records made at test time.
#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>
#include <sys/stat.h>

#include "stagingfixture.h"

namespace stagingtest {

inline int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A baseline database of the object-store layout: components with the
// expected paths of their software keys (one key row per path).
struct BaselineRow
{
    const char* file;
    QStringList keyPaths;
};

inline bool makeBaselineDb(const QString& path, const QList<BaselineRow>& rows, bool withKeys = true)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER PRIMARY KEY, "
                           "component_file_name_h_STRING TEXT, component_name_h_STRING TEXT);",
                           nullptr, nullptr, nullptr)
        == SQLITE_OK;
    if (withKeys)
        ok = ok
            && sqlite3_exec(db,
                            "CREATE TABLE CSWKey (h_id_h_LONGLONG INTEGER PRIMARY KEY, attachable_id_h_LONGLONG "
                            "INTEGER, sw_key_expected_path_h_STRING TEXT);",
                            nullptr, nullptr, nullptr)
                == SQLITE_OK;
    long long id = 0;
    for (const BaselineRow& row : rows) {
        ++id;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO CComponent VALUES (?, ?, 'name')", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_text(st, 2, row.file, -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        if (!withKeys)
            continue;
        for (const QString& key : row.keyPaths) {
            sqlite3_prepare_v2(db, "INSERT INTO CSWKey (attachable_id_h_LONGLONG, sw_key_expected_path_h_STRING) "
                                   "VALUES (?, ?)",
                               -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, id);
            const QByteArray k = key.toUtf8();
            sqlite3_bind_text(st, 2, k.constData(), -1, SQLITE_TRANSIENT);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return ok;
}

// Component records as the combined report reader gives them.
inline HIntentList reportRecords(const QStringList& files, const QString& name = QString())
{
    HIntentList out;
    for (const QString& f : files) {
        HSharedPtr r(new CHIntent());
        r->amm(QStringLiteral("filename"), f);
        r->amm(QStringLiteral("name"), name);
        out << r;
    }
    return out;
}

class ComponentsTest : public StagingTest
{
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("KAV_TIME_SCALE", "0.001", 1);
        seedRecords();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/media/bundle/packages")));
        packages = root.path(QStringLiteral("/media/bundle/packages"));
        CGlobal::g_timer.invalidate();
    }
    void TearDown() override
    {
        StagingTest::TearDown();
        unsetenv("KAV_TIME_SCALE");
        unsetenv("KAV_STAGING_CLOCK_OFFSET_MS");
    }

    void seedRecords(const QByteArray& settingsExtra = QByteArray(), bool selfUpdate = true)
    {
        seed(settingsExtra, selfUpdate ? QByteArray(", \"IsSelfUpdate\": true") : QByteArray(", \"IsSelfUpdate\": false"));
    }

    bool put(const QString& dir, const QString& rel, const QByteArray& content = "x") const
    {
        const QString path = dir + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }
    // A file of the given size holding no data blocks.
    bool sparse(const QString& path, qint64 size) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(size);
    }

    QString packages;
};

} // namespace stagingtest
