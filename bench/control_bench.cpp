// The control step's time per cycle for the full station (config/full-station.xml:
// 16 EAUs, 64 CCUs, 256 PCS): what the engine's unpack hook runs, the inputs
// taken from the records, the step and its outputs written back, with ffr and
// fvr both acting (every PCS takes a share of both), against its budget of 20 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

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

// Accuracy: the commanded ΔP at 20 frequencies across the curve (49.45 to
// 50.40 Hz: over-limit, the slope, the dead band, the slope above) against
// the formula, −power_regulate_ratio × rated_active_power × Δf_eff within
// ± power_limit_ratio × rated_active_power; the station's packed set points
// (t_pcs_active_power_cmd, the bases 0) against it too. The counters are
// the largest errors in kW (the set points' unit: one step is 1 kW).
void BM_ControlAccuracy(benchmark::State& state)
{
    double worstResponse = 0;
    double worstPacked = 0;
    for (auto _ : state) {
        ckit::Station s;
        const sCCSConfig& c = s.main->getData()->cfg;
        const double gain = c.ffr.power_regulate_ratio * c.rated_active_power;
        const double limit = c.ffr.power_limit_ratio * c.rated_active_power;
        const double band = c.ffr.frequency_frozen_zone;
        for (int k = 0; k < 20; k++) {
            const double f = 49.45 + 0.05 * k;
            s.frequency(f);
            s.steps(c.ffr.frequency_offset_difference + 3);
            const double df = f - c.ffr.rated_frequency;
            const double eff = std::fabs(df) > band ? std::fabs(df) - band : 0;
            double want = -(df < 0 ? -1 : 1) * gain * eff;
            want = want > limit ? limit : want < -limit ? -limit : want;
            worstResponse = std::max(worstResponse, std::fabs(s.ffr().response - want));
            worstPacked = std::max(worstPacked, std::fabs(static_cast<double>(s.out.totalActiveCmd) - want));
        }
    }
    state.counters["max_error_response_kW"] = worstResponse;
    state.counters["max_error_packed_kW"] = worstPacked;
}
BENCHMARK(BM_ControlAccuracy)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
