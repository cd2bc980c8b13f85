// The simulator-driven link cycle: the engine and the simulated co-processor
// behind Spi, the pauses taken out, the engine's printout sent to /dev/null.
// Also the simulator's own share: one management exchange and one data phase
// answered from raw frames, without the engine.
#include <benchmark/benchmark.h>

#include "quiet_stdout.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/sim_coprocessor.h>

namespace {

void noPause(void*, int) { }

struct Rig {
    ECatMain station;
    std::unique_ptr<SimCoprocessor> sim;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;
    bool ok = false;

    explicit Rig(const char* file)
    {
        const std::string path = std::string(VEXA_SOURCE_DIR) + "/config/" + file;
        if (station.loadConfig(path.c_str()) < 0) {
            return;
        }
        SimConfig cfg;
        simConfigFromStation(station.getData(), &cfg);
        sim = std::make_unique<SimCoprocessor>(cfg);
        spi = std::make_unique<Spi>(&SimCoprocessor::peer, sim.get());
        link = std::make_unique<Transmit>(spi.get(), &station);
        link->setTestStep(0);
        link->pauseHook = noPause;
        link->dataInit();
        ok = true;
    }
};

Rig& rig(int full)
{
    static Rig small("station.xml");
    static Rig big("full-station.xml");
    return full ? big : small;
}

// One whole cycle (management exchange, data phase, printouts) per iteration.
void BM_SimulatedCycle(benchmark::State& state)
{
    Rig& r = rig(static_cast<int>(state.range(0)));
    if (!r.ok) {
        state.SkipWithError("station file refused");
        return;
    }
    {
        QuietStdout quiet;
        for (auto _ : state) {
            r.link->transmitCycle();
        }
    }
    if (r.link->stats.framesAccepted[STAT_DATA] == 0) {
        state.SkipWithError("no data frame accepted");
    }
    state.counters["nodes"] = r.station.getData()->eauIndex + r.station.getData()->ccuIndex;
}
BENCHMARK(BM_SimulatedCycle)->Arg(0)->Arg(1)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

// The simulator alone: a management request and reply, then the data phase
// (every outgoing block written, every reply read), as raw frames.
void BM_SimulatorExchange(benchmark::State& state)
{
    Rig& r = rig(static_cast<int>(state.range(0)));
    if (!r.ok) {
        state.SkipWithError("station file refused");
        return;
    }
    uint8_t mgmt[1024];
    uint8_t data[1024];
    uint8_t rx[1024];
    // Requests as the engine builds them, taken from a first real cycle.
    r.link->sendManagementFrame();
    memcpy(mgmt, r.spi->getTxBuffer(), sizeof mgmt);
    r.sim->transfer(nullptr, rx, 1024);
    r.link->sendDataFrame(0, 0xFF);
    memcpy(data, r.spi->getTxBuffer(), sizeof data);
    r.sim->transfer(nullptr, rx, 1024);
    SimStats s = r.sim->stats();
    const uint64_t before = s.replies[SIM_REPLY_DATA];
    for (auto _ : state) {
        r.sim->transfer(mgmt, nullptr, 1024);
        r.sim->transfer(nullptr, rx, 1024);
        r.sim->transfer(data, nullptr, 1024);
        // Replies until the phase has no more (an all-zero read).
        for (int k = 0; k < SIM_IMAGE_BLOCKS; k++) {
            r.sim->transfer(nullptr, rx, 1024);
            if (rx[0] == 0) {
                break;
            }
        }
        benchmark::DoNotOptimize(rx[8]);
    }
    s = r.sim->stats();
    state.counters["data replies/it"] = benchmark::Counter(
        static_cast<double>(s.replies[SIM_REPLY_DATA] - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SimulatorExchange)->Arg(0)->Arg(1)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

} // namespace
