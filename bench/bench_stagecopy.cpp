// A stage's copy of a packages tree against what the same work costs with
// the system's tools, both measured in this run over the same tree:
//   StageCopy/Baseline  "cp -r" of the tree, then one "sha512sum" over the copy;
//   StageCopy/Stage     the stage's component download into a staging
//                       directory, the same "sha512sum" over it (standing in
//                       for the component check), then the one flush of the
//                       staged tree the stage makes before it writes "Staged".
// The short pass prints Stage's ratio to Baseline; the aim is at most 1.15.
// Packages of 5 MiB; KAV_BENCH_STAGE_PACKAGES sets their number (24 by
// default, brief enough for the short pass; 200 is a 1 GiB baseline).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <exception>

#include "benchroot.h"
#include "global.h"
#include "risadapter.h"
#include "risinterface.h"
#include "stagecommandexecutor.h"

namespace {

const qint64 kPackageSize = 5 << 20;

int packageCount()
{
    const char* value = std::getenv("KAV_BENCH_STAGE_PACKAGES");
    const int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : 24;
}

// The packages tree and the two destinations, inside the program's seam root.
class Tree
{
public:
    Tree()
    {
        if (!m_dir.isValid())
            return;
        packages = m_dir.path() + QStringLiteral("/packages");
        target = m_dir.path() + QStringLiteral("/target");
        if (!QDir().mkpath(packages))
            return;
        // Distinct content per package, so no layer can share blocks.
        QByteArray block(kPackageSize, '\0');
        for (int i = 0; i < packageCount(); ++i) {
            for (qint64 at = 0; at < block.size(); at += 4096)
                block[static_cast<int>(at)] = static_cast<char>(i + at / 4096);
            const QString name = QStringLiteral("pkg%1.rpm").arg(i, 3, 10, QLatin1Char('0'));
            QFile f(packages + QLatin1Char('/') + name);
            if (!f.open(QIODevice::WriteOnly) || f.write(block) != block.size())
                return;
            bytes += block.size();
        }
        m_ready = true;
    }
    bool ready() const { return m_ready; }
    // No target yet (cp -r makes it), or an empty private one (the stage's).
    bool clearTarget(bool make) const
    {
        QDir(target).removeRecursively();
        return !make
               || (QDir().mkdir(target)
                   && QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner));
    }
    // sha512sum over every file of the copy, one process.
    bool hashTarget() const
    {
        QStringList files;
        for (const QString& name : QDir(target).entryList(QDir::Files, QDir::Name))
            files << target + QLatin1Char('/') + name;
        return run(QStringLiteral("sha512sum"), files);
    }
    static bool run(const QString& program, const QStringList& args)
    {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(program, args);
        return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QString packages;
    QString target;
    qint64 bytes = 0;

private:
    QTemporaryDir m_dir;
    bool m_ready = false;
};

void BM_Baseline(benchmark::State& state)
{
    Tree tree;
    if (!tree.ready()) {
        state.SkipWithError("tree");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        tree.clearTarget(false);
        state.ResumeTiming();
        if (!Tree::run(QStringLiteral("cp"), {QStringLiteral("-r"), tree.packages, tree.target}) || !tree.hashTarget()) {
            state.SkipWithError("cp -r or sha512sum failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * tree.bytes);
    tree.clearTarget(false);
}
BENCHMARK(BM_Baseline)->Name("StageCopy/Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stage(benchmark::State& state)
{
    Tree tree;
    if (!tree.ready()) {
        state.SkipWithError("tree");
        return;
    }
    CRISAdapter adapter(QString(), false, true);
    CRISInterface view(adapter, false);
    CStageCommandExecutor stage(false, true, adapter, view, nullptr, nullptr, false, false);
    CGlobal::g_timer.start();
    // As the stage command runs its copies.
    const bool flushEach = CGlobal::g_flushEachCopy;
    CGlobal::g_flushEachCopy = false;
    for (auto _ : state) {
        state.PauseTiming();
        tree.clearTarget(true);
        state.ResumeTiming();
        HIntentList records;
        QStringList given;
        bool nothing = false;
        int rc = RC_Failure;
        try {
            rc = stage.downloadComponents(tree.packages, tree.target, records, given, false, true, nothing);
        } catch (const std::exception& e) {
            // A failed copy writes the request status, and no controller answers here.
            state.SkipWithError(e.what());
            break;
        }
        // The check reads the staged tree, then the flush comes right before
        // "Staged" is written, as in the stage.
        if (rc != RC_Success || !tree.hashTarget() || !CGlobal::flushTree(tree.target)) {
            state.SkipWithError("stage copy, flush or sha512sum failed");
            break;
        }
    }
    CGlobal::g_flushEachCopy = flushEach;
    state.SetBytesProcessed(state.iterations() * tree.bytes);
    tree.clearTarget(false);
}
BENCHMARK(BM_Stage)->Name("StageCopy/Stage")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

KAV_BENCHMARK_MAIN(false)
