// The unsigned-component check over twenty listed 8 MiB components (each on two
// identical lines of the compiled-in list), against one sha512sum run over the
// same files. Target: at most 1.5 times the baseline.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "benchroot.h"
#include "global.h"
#include "securityutilitylinux.h"

namespace {

constexpr int kComponents = 20;
constexpr int kSize = 8 * 1024 * 1024;

// The staging directory with the components whose digests the test trust
// data lists, and the list copied beside them as component verification does.
struct Staging
{
    QTemporaryDir dir;
    QStringList names;

    Staging()
    {
        for (int i = 0; i < kComponents; ++i) {
            const QString n = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
            const QByteArray line = "kav bench component " + n.toLatin1() + '\n';
            QByteArray data;
            data.reserve(kSize + line.size());
            while (data.size() < kSize)
                data += line;
            data.truncate(kSize);
            const QString name = QStringLiteral("bench_component_") + n + QStringLiteral(".scexe");
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::WriteOnly))
                f.write(data);
            names << name;
        }
        QFile::copy(QStringLiteral(":/zrxUnsignedComponents.sha512"), dir.filePath(QStringLiteral("zrxUnsignedComponents.sha512")));
    }
};

Staging& staging()
{
    static Staging s;
    return s;
}

void BM_Sha512sum(benchmark::State& state)
{
    Staging& s = staging();
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(s.dir.path());
        p.start(QStringLiteral("sha512sum"), s.names);
        p.waitForFinished(-1);
        benchmark::DoNotOptimize(p.readAllStandardOutput());
    }
}
BENCHMARK(BM_Sha512sum)->Name("UnsignedComponents/Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyUnsignedComponents(benchmark::State& state)
{
    Staging& s = staging();
    CSecurityUtilityLinux sec;
    // Sets the staging directory and proves the whole set once.
    if (sec.verifyComponents(s.dir.path()) != 0) {
        state.SkipWithError("the benchmark's components are not verified");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(sec.verifyUnsignedComponents(s.names));
}
BENCHMARK(BM_VerifyUnsignedComponents)->Name("UnsignedComponents/Verify")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Component verification imports the accepted keys when they are missing:
    // into the rpm database under the root's HOME, never the real one.
    CBenchRoot root;
    if (!root.ready())
        return 2;
    QCoreApplication app(argc, argv);
    CGlobal::g_tmpDir.setPath(QString::fromStdString(root.tempDir()));
    return kavRunBenchmarks(argc, argv);
}
