#pragma once
// Every benchmark program runs in a seam root of its own: a fresh temporary
// folder that KAV_SYSROOT, TMPDIR, HOME and GNUPGHOME point into, removed when
// the run ends. Host paths the code under test reaches ("/var/tmp/kav", the
// channel's device nodes, the rpm and gpg databases) and every temporary file
// a benchmark makes then stay inside it. Needs a build with the seam compiled
// in; without it the program refuses to run rather than touch the host.
#include <string>

class CBenchRoot
{
public:
    // onMemory: put the root on /dev/shm when there is one (small data sets
    // whose benchmark should measure the code rather than the disk).
    explicit CBenchRoot(bool onMemory = false);
    ~CBenchRoot();
    CBenchRoot(const CBenchRoot&) = delete;
    CBenchRoot& operator=(const CBenchRoot&) = delete;

    bool ready() const { return m_ready; }
    const std::string& path() const { return m_path; }
    // The root's own temporary folder (TMPDIR while the root lives).
    std::string tempDir() const { return m_path + "/tmp"; }

private:
    std::string m_path;
    bool m_ready = false;
};

// Initialises Google Benchmark, runs the selected benchmarks and shuts it
// down; an exception a benchmark lets escape ends the run with status 1
// instead of aborting past the root's removal.
int kavRunBenchmarks(int argc, char** argv);

// The main() of a benchmark program that needs nothing else set up.
#define KAV_BENCHMARK_MAIN(onMemory)                                                                                   \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        CBenchRoot root(onMemory);                                                                                     \
        return root.ready() ? kavRunBenchmarks(argc, argv) : 2;                                                        \
    }
