// Saving records and reading them back by row id: the object store against
// hand-written prepared-statement SQLite doing the same rows in the same
// transactions (one per top-level record, as the object store commits them).
#include <benchmark/benchmark.h>

#include "benchroot.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"

#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kFlatRows = 10000;
constexpr int kTrees = 1000;
constexpr int kLeaves = 3;

class CBenchFlat : public CHIntentInheritor
{
public:
    CBenchFlat()
    {
        setName("CBenchFlat");
        amm("name", QString());
        amm("value", 0LL);
        amm("score", 0.0);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CBenchFlat(*this); }
    CHIntent* instance() override { return new CBenchFlat(); }
};

class CBenchLeaf : public CHIntentInheritor
{
public:
    CBenchLeaf()
    {
        setName("CBenchLeaf");
        amm("label", QString());
        amm("n", 0LL);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CBenchLeaf(*this); }
    CHIntent* instance() override { return new CBenchLeaf(); }
};

class CBenchTree : public CHIntentInheritor
{
public:
    CBenchTree()
    {
        setName("CBenchTree");
        amm("title", QString());
        amm("parts", HIntentList(), false);
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CBenchTree(*this); }
    CHIntent* instance() override { return new CBenchTree(); }
};

CRegisterHelper<CBenchFlat> regFlat("CBenchFlat");
CRegisterHelper<CBenchLeaf> regLeaf("CBenchLeaf");
CRegisterHelper<CBenchTree> regTree("CBenchTree");

// One database for the whole run, on a memory file system when there is
// one (the program's seam root is put there), so the benchmark measures the
// code rather than the disk.
struct Database {
    std::unique_ptr<QTemporaryDir> dir;
    QString file;
    Database()
    {
        dir.reset(new QTemporaryDir(QDir::tempPath() + "/kavbench-XXXXXX"));
        CGlobal::g_engineTmpDir.setPath(dir->path());
        if (CGlobal::setDatabase())
            std::abort();
        file = QDir(dir->path()).absoluteFilePath("2_4_0_0/kav.pdb");
    }
};

Database& db()
{
    static Database d;
    return d;
}

struct Raw {
    sqlite3* handle = nullptr;
    Raw() { sqlite3_open_v2(db().file.toUtf8().constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr); }
    ~Raw() { sqlite3_close(handle); }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK)
            std::abort();
        return st;
    }
    void exec(const char* sql) { sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
    static void run(sqlite3_stmt* st)
    {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
    }
};

void clearTables()
{
    Raw raw;
    raw.exec("DELETE FROM CBenchFlat; DELETE FROM CBenchTree; DELETE FROM CBenchLeaf; DELETE FROM "
             "CBenchTree_polymorphic; DELETE FROM CBenchLeaf_polymorphic;");
}

QByteArray stamp()
{
    return QByteArray("Jan-01-2024 10:00:00:000 am");
}

void BM_FlatBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        clearTables();
        state.ResumeTiming();
        Raw raw;
        sqlite3_stmt* begin = raw.prepare("BEGIN");
        sqlite3_stmt* commit = raw.prepare("COMMIT");
        sqlite3_stmt* insert = raw.prepare(
            "INSERT INTO CBenchFlat (attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
            "update_at_h_STRING,name_h_STRING,value_h_LONGLONG,score_h_DOUBLE) VALUES(?1,?2,?3,?4,?5,?6,?7)");
        std::vector<sqlite3_int64> ids;
        ids.reserve(kFlatRows);
        const QByteArray at = stamp();
        for (int i = 0; i < kFlatRows; ++i) {
            const QByteArray name = QByteArray("record-") + QByteArray::number(i);
            Raw::run(begin);
            sqlite3_bind_int64(insert, 1, -1);
            sqlite3_bind_text(insert, 2, "", 0, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, at.constData(), at.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, at.constData(), at.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, name.constData(), name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 6, i);
            sqlite3_bind_double(insert, 7, i * 0.5);
            Raw::run(insert);
            ids.push_back(sqlite3_last_insert_rowid(raw.handle));
            Raw::run(commit);
        }
        sqlite3_stmt* select = raw.prepare("SELECT * FROM CBenchFlat WHERE h_id_h_LONGLONG = ?1");
        long long sum = 0;
        for (sqlite3_int64 id : ids) {
            sqlite3_bind_int64(select, 1, id);
            if (sqlite3_step(select) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(select); ++c) {
                    const QString name = QString::fromUtf8(sqlite3_column_name(select, c));
                    sum += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, c))).size()
                           + name.size();
                }
            sqlite3_reset(select);
        }
        benchmark::DoNotOptimize(sum);
        for (sqlite3_stmt* st : {begin, commit, insert, select})
            sqlite3_finalize(st);
    }
    state.SetItemsProcessed(state.iterations() * kFlatRows);
}
BENCHMARK(BM_FlatBaseline)->Name("SaveFlat/Baseline")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FlatHIntent(benchmark::State& state)
{
    db();
    for (auto _ : state) {
        state.PauseTiming();
        clearTables();
        state.ResumeTiming();
        std::vector<int> ids;
        ids.reserve(kFlatRows);
        for (int i = 0; i < kFlatRows; ++i) {
            CBenchFlat record;
            record.amm("name", QString("record-%1").arg(i));
            record.amm("value", static_cast<long long>(i));
            record.amm("score", i * 0.5);
            ids.push_back(record.save(-1, QString()));
        }
        long long sum = 0;
        for (int id : ids) {
            CBenchFlat record;
            record.amm("h_id", id);
            sum += record.update(false);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kFlatRows);
}
BENCHMARK(BM_FlatHIntent)->Name("SaveFlat/HIntent")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TreeBaseline(benchmark::State& state)
{
    db();
    for (auto _ : state) {
        state.PauseTiming();
        clearTables();
        state.ResumeTiming();
        Raw raw;
        sqlite3_stmt* begin = raw.prepare("BEGIN");
        sqlite3_stmt* commit = raw.prepare("COMMIT");
        sqlite3_stmt* parent = raw.prepare(
            "INSERT INTO CBenchTree (attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
            "update_at_h_STRING,title_h_STRING,parts_h_HINTENTLIST) VALUES(?1,?2,?3,?4,?5,?6)");
        sqlite3_stmt* leaf = raw.prepare(
            "INSERT INTO CBenchLeaf (attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
            "update_at_h_STRING,label_h_STRING,n_h_LONGLONG) VALUES(?1,?2,?3,?4,?5,?6)");
        sqlite3_stmt* link = raw.prepare("INSERT INTO CBenchTree_polymorphic (parent_id,child_id,child_type,"
                                         "child_name) VALUES(?1,?2,?3,?4)");
        const QByteArray at = stamp();
        std::vector<sqlite3_int64> ids;
        for (int t = 0; t < kTrees; ++t) {
            const QByteArray title = QByteArray("tree-") + QByteArray::number(t);
            Raw::run(begin);
            sqlite3_bind_int64(parent, 1, -1);
            sqlite3_bind_text(parent, 2, "", 0, SQLITE_TRANSIENT);
            sqlite3_bind_text(parent, 3, at.constData(), at.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(parent, 4, at.constData(), at.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(parent, 5, title.constData(), title.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(parent, 6, "CBenchLeaf", -1, SQLITE_TRANSIENT);
            Raw::run(parent);
            const sqlite3_int64 pid = sqlite3_last_insert_rowid(raw.handle);
            ids.push_back(pid);
            for (int l = 0; l < kLeaves; ++l) {
                const QByteArray label = QByteArray("leaf-") + QByteArray::number(l);
                sqlite3_bind_int64(leaf, 1, pid);
                sqlite3_bind_text(leaf, 2, "CBenchTree", -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(leaf, 3, at.constData(), at.size(), SQLITE_TRANSIENT);
                sqlite3_bind_text(leaf, 4, at.constData(), at.size(), SQLITE_TRANSIENT);
                sqlite3_bind_text(leaf, 5, label.constData(), label.size(), SQLITE_TRANSIENT);
                sqlite3_bind_int64(leaf, 6, l);
                Raw::run(leaf);
                const sqlite3_int64 cid = sqlite3_last_insert_rowid(raw.handle);
                sqlite3_bind_int64(link, 1, pid);
                sqlite3_bind_int64(link, 2, cid);
                sqlite3_bind_text(link, 3, "CBenchLeaf", -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(link, 4, "parts", -1, SQLITE_TRANSIENT);
                Raw::run(link);
            }
            Raw::run(commit);
        }
        sqlite3_stmt* selParent = raw.prepare("SELECT * FROM CBenchTree WHERE h_id_h_LONGLONG = ?1");
        sqlite3_stmt* selLinks = raw.prepare(
            "SELECT child_id, child_type, child_name FROM CBenchTree_polymorphic WHERE parent_id = ?1 ORDER BY h_id");
        sqlite3_stmt* selLeaf = raw.prepare("SELECT * FROM CBenchLeaf WHERE h_id_h_LONGLONG = ?1");
        long long sum = 0;
        auto readRow = [&](sqlite3_stmt* st) {
            if (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    sum += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c))).size()
                           + QString::fromUtf8(sqlite3_column_name(st, c)).size();
            sqlite3_reset(st);
        };
        for (sqlite3_int64 id : ids) {
            sqlite3_bind_int64(selParent, 1, id);
            readRow(selParent);
            sqlite3_bind_int64(selLinks, 1, id);
            std::vector<sqlite3_int64> children;
            while (sqlite3_step(selLinks) == SQLITE_ROW)
                children.push_back(sqlite3_column_int64(selLinks, 0));
            sqlite3_reset(selLinks);
            for (sqlite3_int64 cid : children) {
                sqlite3_bind_int64(selLeaf, 1, cid);
                readRow(selLeaf);
            }
        }
        benchmark::DoNotOptimize(sum);
        for (sqlite3_stmt* st : {begin, commit, parent, leaf, link, selParent, selLinks, selLeaf})
            sqlite3_finalize(st);
    }
    state.SetItemsProcessed(state.iterations() * kTrees);
}
BENCHMARK(BM_TreeBaseline)->Name("SaveTree/Baseline")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TreeHIntent(benchmark::State& state)
{
    db();
    for (auto _ : state) {
        state.PauseTiming();
        clearTables();
        state.ResumeTiming();
        std::vector<int> ids;
        for (int t = 0; t < kTrees; ++t) {
            CBenchTree tree;
            tree.amm("title", QString("tree-%1").arg(t));
            HIntentList parts;
            for (int l = 0; l < kLeaves; ++l) {
                HSharedPtr leaf(new CBenchLeaf());
                leaf->amm("label", QString("leaf-%1").arg(l));
                leaf->amm("n", static_cast<long long>(l));
                parts << leaf;
            }
            tree.amm("parts", parts, true);
            ids.push_back(tree.save(-1, QString()));
        }
        long long sum = 0;
        for (int id : ids) {
            CBenchTree tree;
            tree.amm("h_id", id);
            sum += tree.update(false) + tree.lcount("parts");
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTrees);
}
BENCHMARK(BM_TreeHIntent)->Name("SaveTree/HIntent")->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    CBenchRoot root(true);
    if (!root.ready())
        return 2;
    db(); // set up before any benchmark runs
    std::fflush(stdout);
    return kavRunBenchmarks(argc, argv);
}
