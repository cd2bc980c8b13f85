// The simulated grid and plant: each PCS's lag and ramp limit, an EAU's sum
// of its PCSs and its load, the bus voltage against reactive power, the
// scripted frequency and voltage (steps, ramps, traces, the shipped traces),
// the scripted digital inputs, the seeded noise, and the script's errors.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <vexa/sim_coprocessor.h>

#include "sim_frames.h"

using namespace simtest;

namespace {

// EAUs 1.. (on the PCCs given, -1 none), then CCUs 101.. each measured by
// the EAU given; no noise, and with `still` a default grid without swing.
SimConfig plantNetwork(const std::vector<int>& eauPcc, const std::vector<int>& ccuEau, bool still = true)
{
    SimConfig cfg;
    cfg.noise = 0;
    for (size_t i = 0; i < eauPcc.size(); i++) {
        SimNodeConfig s;
        s.address = static_cast<uint16_t>(1 + i);
        s.type = SIM_TYPE_EAU;
        s.aoLength = 8;
        s.aiLength = 16;
        s.pccAddress = eauPcc[i];
        cfg.nodes.push_back(s);
    }
    for (size_t j = 0; j < ccuEau.size(); j++) {
        SimNodeConfig s;
        s.address = static_cast<uint16_t>(101 + j);
        s.type = SIM_TYPE_CCU;
        s.aoLength = 16;
        s.aiLength = 32;
        s.eauIndex = ccuEau[j];
        cfg.nodes.push_back(s);
    }
    if (still) {
        SimGridConfig g;
        g.swing = 0;
        cfg.grids.push_back(g);
    }
    return cfg;
}

Frame management(SimCoprocessor& sim)
{
    return exchange(sim, request(0x02, 0xFF, 0, 0));
}

struct TempFile {
    std::string path;
    TempFile(const std::string& text, const char* suffix = ".xml")
    {
        char name[] = "/tmp/sim-grid-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        path = std::string(name) + suffix;
        rename(name, path.c_str());
    }
    ~TempFile() { unlink(path.c_str()); }
};

std::string station(const std::string& simulation)
{
    return "<?xml version=\"1.0\"?>\n<station>\n  <ccs/>\n" + simulation + "</station>\n";
}

// The network's configuration with a <simulation> section read into it.
SimConfig withSection(SimConfig cfg, const std::string& section)
{
    TempFile f(station(section));
    std::string error;
    EXPECT_EQ(simLoadSection(f.path.c_str(), &cfg, &error), 1) << error;
    return cfg;
}

const double kNominalPhase = 100 * 100.0 / std::sqrt(3.0); // PT 100, 100 V line to line

} // namespace

// The output follows the applied set point with the lag, never faster than
// the ramp limit; lag 0 and no ramp take the set point at once.
TEST(SimPcs, LagAndRampShapeTheOutput)
{
    struct Case {
        const char* what;
        double lagSeconds, rampPerSecond; // ramp: rated powers a second
        int16_t from, to; // kW
        int steps; // of 10 ms
        double want;
    };
    const double a = 1 - std::exp(-0.01 / 0.2); // one 10 ms step of a 200 ms lag
    const Case cases[] = {
        { "at once", 0, 0, 0, 200, 1, 200 },
        { "ramp alone: 100 %/s of 250 kW, 2.5 kW a step", 0, 1.0, 0, 200, 40, 100 },
        { "ramp alone reaches the set point and stays", 0, 1.0, 0, 200, 100, 200 },
        { "lag alone", 0.2, 0, 0, 200, 1, 200 * a },
        { "lag within the ramp (the default 500 %/s)", 0.2, 5.0, 0, 200, 1, 200 * a },
        { "charge to discharge: the ramp holds the lag's first step to 12.5 kW", 0.2, 5.0, -250, 250, 1, -250 + 12.5 },
        { "and after the ramp lets go, the lag", 0.2, 5.0, -250, 250, 400, 250 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig cfg = plantNetwork({ -1 }, { 0 });
        cfg.cycleSeconds = 0.01;
        cfg.lagSeconds = 0;
        cfg.rampPerSecond = 0;
        SimPlant plant(cfg);
        const int16_t q[4] = { 0, 0, 0, 0 };
        const int16_t from[4] = { c.from, 0, 0, 0 };
        plant.takeSetPoints(1, from, q);
        plant.step(false); // settled at `from` at once
        ASSERT_DOUBLE_EQ(plant.node(1).pcs[0].activeKw, c.from);
        cfg.lagSeconds = c.lagSeconds; // the plant reads its figures where they are
        cfg.rampPerSecond = c.rampPerSecond;
        const int16_t to[4] = { c.to, 0, 0, 0 };
        plant.takeSetPoints(1, to, q);
        for (int k = 0; k < c.steps; k++) {
            plant.step(false);
        }
        EXPECT_NEAR(plant.node(1).pcs[0].activeKw, c.want, 0.01);
        EXPECT_EQ(plant.node(1).pcs[0].appliedActive, c.to); // the readback shows the set point at once
    }
    // The defaults: a 200 ms lag, 500 %/s.
    const SimConfig plain;
    EXPECT_DOUBLE_EQ(plain.lagSeconds, 0.2);
    EXPECT_DOUBLE_EQ(plain.rampPerSecond, 5.0);
}

// The EAU measures the sum of the PCSs behind its CCUs plus its own load,
// scripted per EAU in time; the other EAU keeps the section's load.
TEST(SimPlant, EauMeasuresItsPcsPlusItsLoad)
{
    SimConfig cfg = withSection(plantNetwork({ 1, 1 }, { 0, 0, 1 }),
        "<simulation cycle-ms=\"10\" lag-ms=\"0\" ramp=\"0\" load-kw=\"5\" load-kvar=\"-3\">\n"
        "  <load eau=\"1\" at=\"0.5\" kw=\"300\" kvar=\"40\"/>\n"
        "  <load eau=\"1\" at=\"1\" kw=\"-100\"/>\n"
        "</simulation>\n");
    SimCoprocessor sim(cfg);
    ASSERT_EQ(sim.cycle(), 0u);
    // Through the frames: CCU 101 and 102 under EAU 1, CCU 103 under EAU 2.
    std::vector<uint8_t> block(16, 0); // the EAUs' clocks
    const int16_t sp[3][8]
        = { { 10, 1, 20, 2, 30, 3, 40, 4 }, { -50, 0, 0, 0, 0, 0, 0, 0 }, { 7, 7, 0, 0, 0, 0, 0, 0 } };
    for (const auto& ccu : sp) {
        for (int16_t v : ccu) {
            block.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
            block.push_back(static_cast<uint8_t>(v));
        }
    }
    management(sim);
    const Frame f
        = request(0x03, 0xFF, 0, static_cast<uint16_t>(block.size()), block.data(), static_cast<int>(block.size()));
    sim.transfer(f.b, nullptr, 1024);
    struct Want {
        int cycle;
        double p1, q1, p2, q2;
    };
    const Want wants[] = {
        { 2, 100 - 50 + 5, 10 - 3, 7 + 5, 7 - 3 },
        { 50, 100 - 50 + 300, 10 + 40, 7 + 5, 7 - 3 },
        { 100, 100 - 50 - 100, 10 + 40, 7 + 5, 7 - 3 },
    };
    for (const Want& w : wants) {
        while (sim.cycle() < static_cast<uint64_t>(w.cycle)) {
            management(sim);
        }
        SCOPED_TRACE(w.cycle);
        SimEauState e1, e2;
        sim.eauState(1, &e1);
        sim.eauState(2, &e2);
        EXPECT_DOUBLE_EQ(e1.activeKw, w.p1);
        EXPECT_DOUBLE_EQ(e1.reactiveKvar, w.q1);
        EXPECT_DOUBLE_EQ(e2.activeKw, w.p2);
        EXPECT_DOUBLE_EQ(e2.reactiveKvar, w.q2);
        // And the words say so, at 1 kW a count (PT 100, CT 200).
        sEAUAI words;
        sim.eauWords(1, &words);
        EXPECT_EQ(words.active_power, static_cast<int16_t>(w.p1));
    }
}

// dU/U = Q / S_sc at each PCC's bus: every EAU of the PCC moves with the
// reactive power of them all; S_sc is scr times the rated power of the PCSs
// behind the PCC, or ssc-mva itself.
TEST(SimGrid, VoltageMovesWithReactivePowerAgainstTheShortCircuitPower)
{
    // EAUs 1, 2 on PCC 1 (CCUs 101, 102), EAU 3 on PCC 2 (no CCU), EAU 4 on no PCC.
    SimConfig cfg = withSection(plantNetwork({ 1, 1, 2, -1 }, { 0, 1 }),
        "<simulation cycle-ms=\"10\" lag-ms=\"0\" ramp=\"0\">\n"
        "  <grid pcc=\"1\" swing=\"0\" scr=\"10\"/>\n"
        "  <grid pcc=\"2\" swing=\"0\" ssc-mva=\"5\" voltage=\"1.01\"/>\n"
        "  <load eau=\"3\" kvar=\"-250\"/>\n"
        "</simulation>\n");
    SimPlant plant(cfg);
    const int16_t p[4] = { 0, 0, 0, 0 };
    const int16_t q[4] = { 100, 100, 100, 100 };
    plant.takeSetPoints(4, p, q); // CCU 101: 400 kvar at EAU 1
    plant.step(false);
    plant.step(false);
    // PCC 1: 2 CCUs x 4 x 250 kW = 2 MW, S_sc = 20 MVA, 400 kvar: +2 %.
    const SimGridState* g = plant.grid(0);
    ASSERT_NE(g, nullptr);
    EXPECT_DOUBLE_EQ(g->sscKva, 20000);
    EXPECT_DOUBLE_EQ(g->reactiveKvar, 400);
    for (size_t eau : { 0u, 1u }) {
        for (double v : plant.node(eau).eau.voltage) {
            EXPECT_NEAR(v, kNominalPhase * 1.02, 1e-6) << eau;
        }
    }
    // PCC 2: 1.01 pu pulled down by its load's -250 kvar against 5 MVA: -5 %.
    EXPECT_DOUBLE_EQ(plant.grid(2)->sscKva, 5000);
    EXPECT_NEAR(plant.node(2).eau.voltage[0], kNominalPhase * (1.01 - 0.05), 1e-6);
    // An EAU of no PCC is a bus of its own, on the default grid (scr 50, at least 1 MW).
    EXPECT_DOUBLE_EQ(plant.grid(3)->sscKva, 50000);
    EXPECT_NEAR(plant.node(3).eau.voltage[1], kNominalPhase, 1e-6);
    EXPECT_EQ(plant.grid(4), nullptr); // a CCU has no bus
}

// Steps, ramps and traces, one after the other: each takes over from the
// value the one before had reached; the PCCs' grids apart.
TEST(SimGrid, ScriptedStepsRampsAndTracesAtGivenTimes)
{
    TempFile trace("# a header and a comment first\ntime,value\n0,49.9\n1, 49.7\n1,49.5\n3,49.5\r\n", ".csv");
    const std::string name = trace.path.substr(trace.path.rfind('/') + 1); // beside the station file
    SimConfig cfg = withSection(plantNetwork({ 1, 2 }, {}),
        "<simulation cycle-ms=\"100\">\n"
        "  <grid pcc=\"1\" swing=\"0\" f-noise=\"0\" u-noise=\"0\">\n"
        "    <frequency at=\"1\" step=\"49.8\"/>\n"
        "    <frequency at=\"2\" ramp-to=\"50.3\" rate=\"0.5\"/>\n"
        "    <frequency at=\"2.4\" ramp-to=\"49.8\" rate=\"1\"/>\n"
        "    <frequency at=\"5\" trace=\""
            + name
            + "\"/>\n"
              "    <voltage at=\"1.5\" step=\"1.05\"/>\n"
              "    <voltage at=\"3\" ramp-to=\"0.95\" rate=\"0.01\"/>\n"
              "  </grid>\n"
              "</simulation>\n");
    SimPlant plant(cfg);
    struct Want {
        double t, hz, pu;
    };
    const Want wants[] = {
        { 0.9, 50.0, 1.0 },
        { 1.0, 49.8, 1.0 },
        { 1.5, 49.8, 1.05 },
        { 2.2, 49.9, 1.05 }, // up at 0.5 Hz/s
        { 2.4, 50.0, 1.05 }, // cut short at 50.0 by the next ramp
        { 2.6, 49.8, 1.05 }, // down at 1 Hz/s, reached
        { 4.0, 49.8, 1.04 },
        { 5.0, 49.9, 1.03 }, // the trace: its first point
        { 5.5, 49.8, 1.025 },
        { 6.0, 49.5, 1.02 }, // the jump at 1 s
        { 9.0, 49.5, 0.99 }, // after the end: its last value
        { 20.0, 49.5, 0.95 },
    };
    for (const Want& w : wants) {
        while (plant.clock() < w.t - 1e-6) {
            plant.step(false);
        }
        SCOPED_TRACE(w.t);
        EXPECT_NEAR(plant.grid(0)->frequency, w.hz, 1e-9);
        EXPECT_NEAR(plant.node(0).eau.frequency, w.hz, 1e-9);
        EXPECT_EQ(plant.node(0).eauAi.frequency, static_cast<uint16_t>(std::lround(w.hz * 1000)));
        EXPECT_NEAR(plant.grid(0)->voltage, w.pu, 1e-9);
        EXPECT_NEAR(plant.node(0).eau.voltage[2], kNominalPhase * w.pu, 1e-6);
        // PCC 2 has no grid of its own: the section's default here is the plain one.
        EXPECT_DOUBLE_EQ(plant.grid(1)->frequency, 50.0);
    }
}

// The shipped traces, at the times their figures are given for.
TEST(SimGrid, ShippedTracesPlayTheirFigures)
{
    struct Want {
        double t, hz;
    };
    struct Case {
        const char* file;
        std::vector<Want> wants;
    };
    const Case cases[] = {
        { "step-0.2hz.csv", { { 4.9, 50.0 }, { 5.0, 49.8 }, { 34.9, 49.8 }, { 35.0, 50.0 }, { 100, 50.0 } } },
        { "ramp-0.5hz-per-s.csv", { { 5.0, 50.0 }, { 6.0, 49.5 }, { 7.0, 49.0 }, { 28.0, 49.5 }, { 40, 50.0 } } },
        { "gb-2019-08-09.csv",
            { { 0.0, 50.0 }, { 15.0, 49.1 }, { 45.0, 49.2 }, { 57.5, 49.2 }, { 75.9, 48.8 }, { 281.5, 50.0 },
                { 300.0, 50.0 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SimConfig cfg = withSection(plantNetwork({ 1 }, {}, false),
            std::string("<simulation cycle-ms=\"100\"><grid swing=\"0\" f-noise=\"0\">")
                + "<frequency at=\"0\" trace=\"" + VEXA_SOURCE_DIR + "/config/traces/" + c.file
                + "\"/></grid></simulation>\n");
        ASSERT_EQ(cfg.grids.size(), 1u);
        SimPlant plant(cfg);
        for (const Want& w : c.wants) {
            while (plant.clock() < w.t - 1e-6) {
                plant.step(false);
            }
            EXPECT_NEAR(plant.node(0).eau.frequency, w.hz, 0.0005) << w.t;
        }
    }
}

// di_1 and di_2 of the status word: set at a time, pulsed, and set from
// outside; the other EAU's stay clear.
TEST(SimDi, ScriptSetsAndPulsesTheStatusBits)
{
    SimConfig cfg = withSection(plantNetwork({ -1, -1 }, {}),
        "<simulation cycle-ms=\"10\">\n"
        "  <di eau=\"1\" input=\"1\" at=\"0.1\"/>\n"
        "  <di eau=\"1\" input=\"2\" at=\"0.2\" pulse-ms=\"50\"/>\n"
        "  <di eau=\"1\" input=\"1\" at=\"0.4\" value=\"0\"/>\n"
        "</simulation>\n");
    SimCoprocessor sim(cfg);
    struct Want {
        int cycle;
        unsigned bits; // di_1 bit 10, di_2 bit 11
    };
    const Want wants[] = { { 9, 0x0001 }, { 10, 0x0401 }, { 19, 0x0401 }, { 20, 0x0C01 }, { 24, 0x0C01 },
        { 25, 0x0401 }, { 39, 0x0401 }, { 40, 0x0001 } };
    for (const Want& w : wants) {
        while (sim.cycle() < static_cast<uint64_t>(w.cycle)) {
            management(sim);
        }
        sEAUAI words;
        sim.eauWords(1, &words);
        EXPECT_EQ(words.status.value, w.bits) << w.cycle;
        sim.eauWords(2, &words);
        EXPECT_EQ(words.status.value, 0x0001u) << w.cycle;
    }
    EXPECT_EQ(sim.setDi(2, 2, true), 1);
    EXPECT_EQ(sim.setDi(2, 3, true), -1);
    EXPECT_EQ(sim.setDi(101, 1, true), -1);
    management(sim);
    sEAUAI words;
    sim.eauWords(2, &words);
    EXPECT_EQ(words.status.Bits.di_2, 1);
    SimEauState e;
    sim.eauState(2, &e);
    EXPECT_TRUE(e.di[1]);
}

// The same seed gives the same grid, noise and all; another seed another.
TEST(SimGrid, NoiseRepeatsBySeed)
{
    auto run = [](uint64_t seed) {
        SimConfig cfg = withSection(plantNetwork({ 1, 2 }, { 0 }),
            "<simulation noise=\"1\"><grid pcc=\"1\" f-noise=\"0.02\" u-noise=\"0.01\"/></simulation>\n");
        cfg.seed = seed;
        SimCoprocessor sim(cfg);
        std::vector<uint16_t> words;
        for (int i = 0; i < 200; i++) {
            management(sim);
            for (uint16_t eau : { 1, 2 }) {
                sEAUAI w;
                sim.eauWords(eau, &w);
                words.insert(words.end(),
                    { w.frequency, w.effective_voltage_a, w.transient_voltage, static_cast<uint16_t>(w.active_power) });
            }
        }
        return words;
    };
    const std::vector<uint16_t> a = run(7);
    EXPECT_EQ(a, run(7));
    EXPECT_NE(a, run(8));
    // The noise is there: the frequency words of EAU 1 are not all one.
    std::vector<uint16_t> hz;
    for (size_t k = 0; k < a.size(); k += 8) {
        hz.push_back(a[k]);
    }
    EXPECT_GT(*std::max_element(hz.begin(), hz.end()) - *std::min_element(hz.begin(), hz.end()), 10);
}

TEST(SimSection, GridLoadAndDiAreRefusedWithFileAndLine)
{
    TempFile bad("time,value\n0,50\n2,49.9\n1,49.8\n", ".csv");
    TempFile wild("0,50\n1,80\n", ".csv");
    TempFile text("0,50\nhello\n", ".csv");
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        { "<grid colour=\"red\"/>", "<grid>: unknown attribute colour" },
        { "<grid pcc=\"9\"/>", "pcc 9 has no EAU on the simulated network" },
        { "<grid/><grid/>", "only one <grid> without pcc" },
        { "<grid pcc=\"1\"/><grid pcc=\"1\"/>", "pcc 1 already has a <grid>" },
        { "<grid scr=\"0\"/>", "scr=\"0\" must be a number from" },
        { "<grid><power at=\"1\" step=\"1\"/></grid>", "<power>: unknown element (expected frequency or voltage)" },
        { "<grid><frequency step=\"49\"/></grid>", "<frequency>: attribute at is missing" },
        { "<grid><frequency at=\"1\"/></grid>", "expected exactly one of step, ramp-to or trace" },
        { "<grid><frequency at=\"1\" step=\"49\" ramp-to=\"48\"/></grid>", "expected exactly one" },
        { "<grid><frequency at=\"1\" ramp-to=\"49\"/></grid>", "attribute rate is missing" },
        { "<grid><frequency at=\"1\" step=\"49\" rate=\"1\"/></grid>", "attribute rate belongs to ramp-to" },
        { "<grid><frequency at=\"1\" ramp-to=\"49\" rate=\"0\"/></grid>", "rate=\"0\" must be a number from" },
        { "<grid><voltage at=\"1\" step=\"3\"/></grid>", "step=\"3\" must be a number from 0 to 2" },
        { "<grid><frequency at=\"-1\" step=\"49\"/></grid>", "at=\"-1\" must be a number from 0" },
        { "<grid><frequency at=\"0\" trace=\"/nonexistent.csv\"/></grid>", "trace=\"/nonexistent.csv\": cannot open" },
        { "<grid><frequency at=\"0\" trace=\"" + bad.path + "\"/></grid>", "line 4: time goes back" },
        { "<grid><frequency at=\"0\" trace=\"" + wild.path + "\"/></grid>", "line 2: value 80 is not from 0 to 65" },
        { "<grid><frequency at=\"0\" trace=\"" + text.path + "\"/></grid>", "line 2: \"hello\": expected TIME,VALUE" },
        { "<load kw=\"5\"/>", "<load>: attribute eau is missing" },
        { "<load eau=\"101\" kw=\"5\"/>", "eau 101 is not an EAU on the simulated network" },
        { "<load eau=\"1\" at=\"3\"/>", "a load needs kw or kvar" },
        { "<di eau=\"1\" at=\"1\"/>", "<di>: attribute input is missing" },
        { "<di eau=\"1\" input=\"3\" at=\"1\"/>", "input=\"3\" is out of range 1..2" },
        { "<di eau=\"1\" input=\"1\"/>", "attribute at is missing" },
        { "<di eau=\"1\" input=\"1\" at=\"1\" pulse-ms=\"0\"/>", "pulse-ms=\"0\" must be a number from" },
        { "<simulation lag-ms=\"-1\"/>", "lag-ms=\"-1\" must be a number from 0" },
        { "<simulation ramp=\"x\"/>", "ramp=\"x\" must be a number from 0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const bool whole = c.body.rfind("<simulation", 0) == 0;
        TempFile f(station(whole ? "\n  " + c.body + "\n" : "\n  <simulation>" + c.body + "</simulation>\n"));
        SimConfig cfg = plantNetwork({ 1 }, { 0 }, false);
        std::string error;
        EXPECT_EQ(simLoadSection(f.path.c_str(), &cfg, &error), -1);
        EXPECT_NE(error.find(f.path + ":5: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(cfg.grids.empty()); // unchanged
        EXPECT_TRUE(cfg.loads.empty());
    }
}
