// A GET through the REST adapter (cross-process lock, retry loop, message-id
// check, JSON parse into a record) against the bridge's own GET of the same
// resource, both over the channel to the in-process controller emulator.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "benchroot.h"
#include "emu_plugins.h"
#include "emu_redfish.h"
#include "global.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "redfishlib.h"
#include "risadapter.h"

namespace {

const char* const kResource = "/redfish/v1/Managers/1/";

// The emulator listening in the program's seam root, the channel handshake off.
class Controller
{
public:
    Controller()
    {
        keloemu::Emulator::Options opt;
        opt.nodes = {0};
        m_emu = std::make_unique<keloemu::Emulator>(opt);
        if (!m_emu->start(&m_error))
            return;
        KnalInitialize(nullptr);
        KnalDisableSecurity();
        m_ready = CGlobal::setTempDir(QString());
    }
    ~Controller()
    {
        if (m_emu) {
            KnalTerminate();
            m_emu->stop();
        }
    }
    bool ready() const { return m_ready; }

private:
    std::string m_error;
    std::unique_ptr<keloemu::Emulator> m_emu;
    bool m_ready = false;
};

void BM_Baseline(benchmark::State& state)
{
    Controller controller;
    if (!controller.ready()) {
        state.SkipWithError("emulator");
        return;
    }
    CRedfishLib lib(QString(), QString(), true);
    QByteArray response;
    for (auto _ : state) {
        if (lib.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(kResource), QString(), response, 0)
            != RC_NoError) {
            state.SkipWithError("GET failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_Baseline)->Name("RestGet/Baseline")->UseRealTime();

void BM_FuncRISGet(benchmark::State& state)
{
    Controller controller;
    if (!controller.ready()) {
        state.SkipWithError("emulator");
        return;
    }
    CRISAdapter adapter(QString(), false, true);
    for (auto _ : state) {
        HSharedPtr record;
        if (adapter.funcRISGet(QLatin1String(kResource), record) != RC_NoError) {
            state.SkipWithError("GET failed");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_FuncRISGet)->Name("RestGet/FuncRISGet")->UseRealTime();

} // namespace

KAV_BENCHMARK_MAIN(false)
