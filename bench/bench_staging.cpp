// The component download copying 100 packages of 1 MiB from a packages
// folder into the staging directory, against a plain loop of QFile::copy
// over the same files, both into an emptied staging directory each time.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <exception>
#include <memory>

#include "benchroot.h"
#include "global.h"
#include "risadapter.h"
#include "risinterface.h"
#include "stagecommandexecutor.h"

namespace {

const int kFiles = 100;
const qint64 kFileSize = 1 << 20;

// The packages and the staging directory in the program's seam root, named
// by their mapped paths (the seam leaves a path already inside it alone).
class Bundle
{
public:
    Bundle()
    {
        if (!m_dir.isValid())
            return;
        m_root = m_dir.path();
        packages = m_root + QStringLiteral("/packages");
        staging = m_root + QStringLiteral("/staging");
        if (!QDir().mkpath(packages))
            return;
        const QByteArray block(kFileSize, 'p');
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("pkg%1.rpm").arg(i, 3, 10, QLatin1Char('0'));
            QFile f(packages + QLatin1Char('/') + name);
            if (!f.open(QIODevice::WriteOnly) || f.write(block) != block.size())
                return;
            names << name;
        }
        m_ready = true;
    }
    bool ready() const { return m_ready; }
    // A fresh, private staging directory.
    bool emptyStaging() const
    {
        QDir(staging).removeRecursively();
        return QDir().mkdir(staging) && QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                            | QFileDevice::ExeOwner);
    }

    QString packages;
    QString staging;
    QStringList names;

private:
    QTemporaryDir m_dir;
    QString m_root;
    bool m_ready = false;
};

void BM_Baseline(benchmark::State& state)
{
    Bundle bundle;
    if (!bundle.ready()) {
        state.SkipWithError("bundle");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        bundle.emptyStaging();
        state.ResumeTiming();
        for (const QString& name : bundle.names) {
            if (!QFile::copy(bundle.packages + QLatin1Char('/') + name, bundle.staging + QLatin1Char('/') + name)) {
                state.SkipWithError("copy failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}
BENCHMARK(BM_Baseline)->Name("Staging/Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadComponents(benchmark::State& state)
{
    Bundle bundle;
    if (!bundle.ready()) {
        state.SkipWithError("bundle");
        return;
    }
    CRISAdapter adapter(QString(), false, true);
    CRISInterface view(adapter, false);
    CStageCommandExecutor stage(false, true, adapter, view, nullptr, nullptr, false, false);
    CGlobal::g_timer.start();
    for (auto _ : state) {
        state.PauseTiming();
        bundle.emptyStaging();
        state.ResumeTiming();
        HIntentList records;
        QStringList given;
        bool nothing = false;
        int rc = RC_Failure;
        try {
            rc = stage.downloadComponents(bundle.packages, bundle.staging, records, given, false, true, nothing);
        } catch (const std::exception& e) {
            // A failed copy writes the request status, and no controller answers here.
            state.SkipWithError(e.what());
            return;
        }
        if (rc != RC_Success) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}
BENCHMARK(BM_DownloadComponents)->Name("Staging/DownloadComponents")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

KAV_BENCHMARK_MAIN(false)
