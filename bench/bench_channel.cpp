// A status-query round trip through the channel library and the controller
// emulator, against a bare write/read round trip over a SOCK_SEQPACKET pair;
// and the heap allocations the library makes per exchange (counted on the
// calling thread only, so the emulator's own work is not charged to it).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "benchroot.h"
#include "kelo_emulator.h"
#include "knal.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n)
{
    if (t_counting)
        ++t_allocations;
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t c, size_t n)
{
    if (t_counting)
        ++t_allocations;
    return __libc_calloc(c, n);
}

extern "C" void* realloc(void* p, size_t n)
{
    if (t_counting)
        ++t_allocations;
    return __libc_realloc(p, n);
}

static void BM_Baseline(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread peer([fd = sv[1]] {
        uint8_t in[4096];
        uint8_t out[100] = {};
        for (;;) {
            ssize_t n = read(fd, in, sizeof in);
            if (n <= 0)
                return;
            memcpy(out, in, 8);
            out[0] = sizeof out;
            if (write(fd, out, sizeof out) < 0)
                return;
        }
    });
    uint8_t req[8] = {8, 0, 1, 0, 2, 0, 0, 0};
    uint8_t reply[100];
    for (auto _ : state) {
        if (write(sv[0], req, sizeof req) != sizeof req || read(sv[0], reply, sizeof reply) <= 0) {
            state.SkipWithError("io");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    close(sv[0]);
    peer.join();
    close(sv[1]);
}
BENCHMARK(BM_Baseline)->Name("ChannelRoundTrip/Baseline")->UseRealTime();

static void BM_StatusQuery(benchmark::State& state)
{
    // The emulator's device nodes go under the program's seam root.
    keloemu::Emulator::Options opt;
    opt.nodes = {0};
    keloemu::Emulator emu(opt);
    std::string error;
    if (!emu.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    KnalInitialize(nullptr);
    HCHANNEL c = nullptr;
    KnalCreate(&c);
    KNALHDR req = {8, 0, 0x0002, 0, 0};
    uint8_t reply[100];
    KNAL::Channel::UpdateSequenceNumber(&req);
    if (KnalPacketExchange(c, &req, reply, sizeof reply) != KNAL_OK) {
        state.SkipWithError("first exchange failed");
    } else {
        long exchanges = 0;
        t_allocations = 0;
        t_counting = true;
        for (auto _ : state) {
            KNAL::Channel::UpdateSequenceNumber(&req);
            if (KnalPacketExchange(c, &req, reply, sizeof reply) != KNAL_OK) {
                t_counting = false;
                state.SkipWithError("exchange failed");
                break;
            }
            ++exchanges;
        }
        t_counting = false;
        state.counters["allocs_per_exchange"] =
            exchanges ? static_cast<double>(t_allocations) / static_cast<double>(exchanges) : 0.0;
    }
    KnalClose(c);
    KnalTerminate();
    emu.stop();
}
BENCHMARK(BM_StatusQuery)->Name("ChannelRoundTrip/StatusQuery")->UseRealTime();

KAV_BENCHMARK_MAIN(false)
