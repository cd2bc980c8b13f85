// The control step's time per cycle for the full station (config/full-station.xml:
// 16 EAUs, 64 CCUs, 256 PCS): what the engine's unpack hook runs, the inputs
// taken from the records, the step and its outputs written back, with ffr and
// fvr both acting (every PCS takes a share of both), against its budget of 20 us.
#include <benchmark/benchmark.h>

#include "control_kit.h"

namespace {

ckit::Station& acting()
{
    static ckit::Station s;
    static bool once = [] {
        s.main->getData()->cfg.fpu.enable = true;
        const char* why = nullptr;
        controlConfigBuild(s.main->getData(), &s.cfg, &why);
        s.frequency(49.9);
        s.voltage(10150);
        s.steps(3);
        return s.ffr().state == CONTROL_ACTING && s.fvr().state == CONTROL_ACTING;
    }();
    if (!once) {
        std::fprintf(stderr, "control_bench: the functions did not act\n");
    }
    return s;
}

// The hook's whole work: record -> inputs, the step, outputs -> record.
void BM_ControlCycle(benchmark::State& state)
{
    ckit::Station& s = acting();
    static ControlInputs scratch;
    sECatData* data = s.main->getData();
    for (auto _ : state) {
        controlInputsFromRecord(s.cfg, data, &scratch);
        s.in.nowNs += ckit::kCycleNs;
        s.in.cycle++;
        controlStep(s.cfg, &s.state, s.in, &s.out);
        controlApply(s.cfg, s.out, data);
        benchmark::DoNotOptimize(data->ccuArray[63]->sendToAo);
    }
    state.counters["ffr_kW"] = s.ffr().response;
}
BENCHMARK(BM_ControlCycle)->Unit(benchmark::kMicrosecond);

// The step alone.
void BM_ControlStep(benchmark::State& state)
{
    ckit::Station& s = acting();
    for (auto _ : state) {
        s.in.nowNs += ckit::kCycleNs;
        s.in.cycle++;
        controlStep(s.cfg, &s.state, s.in, &s.out);
        benchmark::DoNotOptimize(s.out.pcs[255]);
    }
}
BENCHMARK(BM_ControlStep)->Unit(benchmark::kMicrosecond);

} // namespace
