#include "benchroot.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "sysroot.h"

CBenchRoot::CBenchRoot(bool onMemory)
{
    if (!CSysRoot::seamsCompiledIn()) {
        std::fprintf(stderr, "benchmarks need a build with -DKAV_TEST_SEAMS=ON: without the seam they would "
                             "reach the host's own paths\n");
        return;
    }
    std::error_code ec;
    std::string base;
    if (onMemory && std::filesystem::is_directory("/dev/shm", ec))
        base = "/dev/shm";
    else if (const char* t = getenv("TMPDIR"); t && *t)
        base = t;
    else
        base = "/tmp";
    std::string templ = base + "/kavbench-XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("benchmark root");
        return;
    }
    m_path = templ;
    for (const char* sub : {"/tmp", "/home"}) {
        if (mkdir((m_path + sub).c_str(), 0700) != 0) {
            std::perror("benchmark root");
            return;
        }
    }
    const std::string home = m_path + "/home";
    setenv("KAV_SYSROOT", m_path.c_str(), 1);
    setenv("TMPDIR", tempDir().c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("GNUPGHOME", home.c_str(), 1);
    // On stderr, so that stdout stays the benchmark's report; the short pass
    // checks that this folder is gone when the program ends.
    std::fprintf(stderr, "benchmark root: %s\n", m_path.c_str());
    m_ready = true;
}

CBenchRoot::~CBenchRoot()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    if (ec)
        std::fprintf(stderr, "benchmark root %s not removed: %s\n", m_path.c_str(), ec.message().c_str());
}

int kavRunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark ended by an exception: %s\n", e.what());
        benchmark::Shutdown();
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
