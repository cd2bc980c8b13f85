// The simulator-driven link cycle: the engine and the simulated co-processor
// behind Spi, the pauses taken out, the engine's printout sent to /dev/null;
// the full station also on a scripted grid (full:2).
// Also the simulator's own share: one management exchange and one data phase
// answered from raw frames, without the engine; and what the supervisor does
// with a snapshot: the copy it makes while it holds the link, and link
// health's station state worked out from that copy afterwards.
#include <benchmark/benchmark.h>

#include "quiet_stdout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/event_log.h>
#include <vexa/link_health.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/snapshot.h>

namespace {

void noPause(void*, int) { }

struct Rig {
    ECatMain station;
    std::unique_ptr<SimCoprocessor> sim;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;
    bool ok = false;

    // para_section: a <simulation> section read on top of the station's
    // nodes, from a copy of the file made for it.
    explicit Rig(const char* file, const std::string& para_section = "")
    {
        const std::string path = std::string(VEXA_SOURCE_DIR) + "/config/" + file;
        if (station.loadConfig(path.c_str()) < 0) {
            return;
        }
        SimConfig cfg;
        simConfigFromStation(station.getData(), &cfg);
        if (!para_section.empty()) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            std::string body = text.str();
            body.insert(body.rfind("</station>"), para_section);
            char name[] = "/tmp/sim-bench-XXXXXX";
            const int fd = mkstemp(name);
            const bool written = fd >= 0 && write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
            if (fd >= 0) {
                close(fd);
            }
            std::string error;
            const int loaded = written ? simLoadSection(name, &cfg, &error) : -1;
            unlink(name);
            if (loaded < 0) {
                fprintf(stderr, "sim_bench: %s\n", error.c_str());
                return;
            }
        }
        sim = std::make_unique<SimCoprocessor>(cfg);
        spi = std::make_unique<Spi>(&SimCoprocessor::peer, sim.get());
        link = std::make_unique<Transmit>(spi.get(), &station);
        link->setTestStep(0);
        link->pauseHook = noPause;
        link->dataInit();
        ok = true;
    }
};

// 0: station.xml; 1: the full station; 2: the full station on a scripted
// grid (every PCC its own, steps, ramps and the Great Britain trace, noise,
// loads and DI changes), as the cost of the grid scripts.
Rig& rig(int full)
{
    static Rig small("station.xml");
    static Rig big("full-station.xml");
    static const std::string trace = std::string(VEXA_SOURCE_DIR) + "/config/traces/gb-2019-08-09.csv";
    static Rig scripted("full-station.xml",
        "<simulation>\n"
        "  <grid pcc=\"1\" f-noise=\"0.005\"><frequency at=\"0\" trace=\""
            + trace
            + "\"/></grid>\n"
              "  <grid pcc=\"2\"><frequency at=\"0.1\" step=\"49.8\"/><voltage at=\"0\" ramp-to=\"1.05\" "
              "rate=\"0.01\"/></grid>\n"
              "  <grid pcc=\"3\" scr=\"10\"><frequency at=\"30\" trace=\""
            + trace
            + "\"/></grid>\n"
              "  <grid><frequency at=\"0\" ramp-to=\"49.5\" rate=\"0.001\"/></grid>\n"
              "  <load eau=\"1\" kw=\"500\" kvar=\"100\"/><load eau=\"5\" at=\"1\" kw=\"900\"/>\n"
              "  <di eau=\"1\" input=\"1\" at=\"0.5\" pulse-ms=\"200\"/>\n"
              "</simulation>\n");
    return full == 2 ? scripted : full ? big : small;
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
BENCHMARK(BM_SimulatedCycle)->Arg(0)->Arg(1)->Arg(2)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_SimulatorExchange)->Arg(0)->Arg(1)->Arg(2)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

// The copy the supervisor makes under the link: the records, the node table
// looked up for each of them, the statistics. Its time is added to the
// period of every cycle that follows a snapshot.
void BM_SnapshotCopy(benchmark::State& state)
{
    Rig& r = rig(static_cast<int>(state.range(0)));
    if (!r.ok) {
        state.SkipWithError("station file refused");
        return;
    }
    {
        QuietStdout quiet;
        r.link->transmitCycle(); // a node table and data in the records
    }
    auto snap = std::make_unique<LinkSnapshot>();
    for (auto _ : state) {
        takeLinkSnapshot(r.link.get(), &r.station, snap.get());
        benchmark::DoNotOptimize(snap->eau[0].listed);
    }
    if (snap->health.present || !snap->ccu[0].listed) {
        state.SkipWithError("the copy lists no node");
    }
}
BENCHMARK(BM_SnapshotCopy)->Arg(0)->Arg(1)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

// Link health on that copy, a cycle later each time with every node's data
// fresh, as in a steady run: the supervisor does it once the link is let go.
void BM_LinkHealth(benchmark::State& state)
{
    Rig& r = rig(static_cast<int>(state.range(0)));
    if (!r.ok) {
        state.SkipWithError("station file refused");
        return;
    }
    {
        QuietStdout quiet;
        r.link->transmitCycle();
    }
    auto snap = std::make_unique<LinkSnapshot>();
    takeLinkSnapshot(r.link.get(), &r.station, snap.get());
    EventLog events; // kept in memory: no consumer writes them out
    LinkHealthConfig cfg;
    cfg.events = &events;
    LinkHealth health(cfg);
    for (auto _ : state) {
        snap->cycles++;
        snap->stats.cycles = snap->cycles;
        snap->stats.lastDataCycle = snap->cycles;
        snap->monotonicNs += 2000000;
        health.fill(snap.get());
        benchmark::DoNotOptimize(snap->health.nodesPresent);
    }
    if (snap->health.nodesPresent == 0) {
        state.SkipWithError("no node present");
    }
}
BENCHMARK(BM_LinkHealth)->Arg(0)->Arg(1)->ArgNames({ "full" })->Unit(benchmark::kMicrosecond);

} // namespace
