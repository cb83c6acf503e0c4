// Cost of mapping a host path through the seam, against a plain string copy.
#include <benchmark/benchmark.h>

#include "benchroot.h"
#include "sysroot.h"

static void BM_PlainCopy(benchmark::State& state)
{
    const std::string p = "/var/tmp/kav/stagingdirectory";
    for (auto _ : state) {
        std::string c = p;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PlainCopy)->Name("SeamMap/Baseline");

static void BM_SeamMap(benchmark::State& state)
{
    const std::string p = "/var/tmp/kav/stagingdirectory";
    for (auto _ : state) {
        std::string c = CSysRoot::map(p);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_SeamMap)->Name("SeamMap/Map");

KAV_BENCHMARK_MAIN(false)
