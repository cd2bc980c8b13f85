// Start-up and lookup costs of the registry: loading the largest station the
// tables hold, and the lookups the link makes for every node on every cycle.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <vexa/ECatMain.h>
#include <vexa/uint.h>

namespace {

const char* fullStation()
{
    return VEXA_SOURCE_DIR "/config/full-station.xml";
}

ECatMain& loaded()
{
    static ECatMain station;
    static bool once = [] { return station.loadConfig(fullStation()) == 1; }();
    if (!once) {
        std::fprintf(stderr, "cannot load %s\n", fullStation());
    }
    return station;
}

void BM_LoadFullStation(benchmark::State& state)
{
    static ECatMain station;
    for (auto _ : state) {
        benchmark::DoNotOptimize(station.loadConfig(fullStation()));
    }
}
// Each accepted load keeps its records for the life of the process, so keep
// the number of loads bounded.
BENCHMARK(BM_LoadFullStation)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Every node of a full station looked up once, as packing does each cycle.
void BM_LookupAllNodes(benchmark::State& state)
{
    ECatMain& station = loaded();
    sECatData* data = station.getData();
    for (auto _ : state) {
        for (int i = 0; i < data->eauIndex; i++) {
            benchmark::DoNotOptimize(station.getEAUByAddress(data->eauArray[i]->address));
        }
        for (int i = 0; i < data->ccuIndex; i++) {
            benchmark::DoNotOptimize(station.getCCUByAddress(data->ccuArray[i]->cfg.address));
        }
    }
    state.SetItemsProcessed(state.iterations() * (data->eauIndex + data->ccuIndex));
}
BENCHMARK(BM_LookupAllNodes);

void BM_ScaleEauReadings(benchmark::State& state)
{
    Unit unit(100, 200);
    uint16_t word = 0;
    for (auto _ : state) {
        word = static_cast<uint16_t>(word + 7);
        benchmark::DoNotOptimize(unit.getVoltage(word, 1000.0f));
        benchmark::DoNotOptimize(unit.getFrequency(word));
        benchmark::DoNotOptimize(unit.getPower(static_cast<int16_t>(word), 1000.0f, true));
    }
}
BENCHMARK(BM_ScaleEauReadings);

} // namespace
