// Finding one record by an indexed member among 10,000 stored ones: the
// object store's findOne (a pooled connection, the id query, the reload of
// the record) against a hand-written SELECT prepared once, bound and stepped
// per lookup, reading the row into a data object.
#include <benchmark/benchmark.h>

#include "benchroot.h"
#include "global.h"
#include "hintent.h"

#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRows = 10000;

class CBenchKeyed : public CHIntentInheritor
{
public:
    CBenchKeyed()
    {
        setName("CBenchKeyed");
        amm("keyname", QString());
        amm("value", 0LL);
        amm("score", 0.0);
        amm("note", QString());
        enableActiveRecord();
        addPrimaryKey("keyname"); // the unique index the lookups use
    }
    CHIntent* clone() override { return new CBenchKeyed(*this); }
    CHIntent* instance() override { return new CBenchKeyed(); }
};

CRegisterHelper<CBenchKeyed> regKeyed("CBenchKeyed");

// One database for the whole run, on a memory file system when there is
// one (the program's seam root is put there), filled once with kRows records.
struct Database {
    std::unique_ptr<QTemporaryDir> dir;
    QString file;
    std::vector<QString> keys;
    std::vector<QByteArray> rawKeys;
    Database()
    {
        dir.reset(new QTemporaryDir(QDir::tempPath() + "/kavbench-XXXXXX"));
        CGlobal::g_engineTmpDir.setPath(dir->path());
        if (CGlobal::setDatabase())
            std::abort();
        file = QDir(dir->path()).absoluteFilePath("2_4_0_0/kav.pdb");
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(file.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            std::abort();
        const char* fill =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
            "INSERT INTO CBenchKeyed (keyname_h_STRING, value_h_LONGLONG, score_h_DOUBLE, note_h_STRING, "
            "attachable_id_h_LONGLONG, attachable_type_h_STRING, created_at_h_STRING, update_at_h_STRING) "
            "SELECT 'key' || i, i, i * 0.5, 'note of ' || i, -1, '', 'Jan-01-2024 10:00:00:000 am', "
            "'Jan-01-2024 10:00:00:000 am' FROM n";
        if (sqlite3_exec(h, fill, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(h);
        // Lookups walk the keys in a scattered order.
        for (int i = 0; i < kRows; ++i) {
            const int n = 1 + static_cast<int>((static_cast<long long>(i) * 7919) % kRows);
            keys.push_back(QStringLiteral("key%1").arg(n));
            rawKeys.push_back(keys.back().toUtf8());
        }
    }
};

Database& db()
{
    static Database d;
    return d;
}

void BM_FindOneBaseline(benchmark::State& state)
{
    Database& d = db();
    sqlite3* h = nullptr;
    sqlite3_open_v2(d.file.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT * FROM CBenchKeyed WHERE keyname_h_STRING = ?1 ORDER BY h_id_h_LONGLONG "
                           "ASC LIMIT 1",
                           -1, &st, nullptr)
        != SQLITE_OK)
        std::abort();
    size_t i = 0;
    for (auto _ : state) {
        const QByteArray& key = d.rawKeys[i++ % d.rawKeys.size()];
        sqlite3_bind_text(st, 1, key.constData(), key.size(), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW)
            std::abort();
        HSharedPtr o(new CBenchKeyed());
        o->amm("h_id", static_cast<long long>(sqlite3_column_int64(st, 0)));
        for (int c = 1; c < sqlite3_column_count(st); ++c) {
            const QString column = QString::fromUtf8(sqlite3_column_name(st, c));
            const QString member = column.section(QStringLiteral("_h_"), 0, 0);
            switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER:
                o->amm(member, static_cast<long long>(sqlite3_column_int64(st, c)));
                break;
            case SQLITE_FLOAT:
                o->amm(member, sqlite3_column_double(st, c));
                break;
            default:
                o->amm(member, QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                 sqlite3_column_bytes(st, c)));
            }
        }
        benchmark::DoNotOptimize(o);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
}
BENCHMARK(BM_FindOneBaseline)->Name("FindOne/Baseline")->Unit(benchmark::kMicrosecond);

void BM_FindOneHIntent(benchmark::State& state)
{
    Database& d = db();
    size_t i = 0;
    for (auto _ : state) {
        bool ok = false;
        HSharedPtr o = CHIntent::findOne(QStringLiteral("CBenchKeyed"), ok, QStringLiteral("keyname"),
                                         d.keys[i++ % d.keys.size()]);
        if (!o)
            std::abort();
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK(BM_FindOneHIntent)->Name("FindOne/HIntent")->Unit(benchmark::kMicrosecond);

} // namespace

KAV_BENCHMARK_MAIN(true)
