// The simulated network's configuration: its nodes, scripted events, faults
// and plant figures, built from the station's own records and the optional
// <simulation> section of the station file (sim_config.cpp).
#ifndef VEXA_SIM_SIM_CONFIG_H
#define VEXA_SIM_SIM_CONFIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/sim_faults.h>
#include <vexa/sim_wire.h>

struct SimNodeConfig {
    uint16_t address = 0;
    uint16_t type = SIM_TYPE_CCU;
    int aoLength = 0; // bytes of output process data the node takes
    int aiLength = 0; // bytes of input process data the node gives
    int eauIndex = -1; // CCU: index (in nodes) of the EAU that measures it
    uint8_t pcsEnable[SIM_PCS_PER_CCU] = { 1, 1, 1, 1 };
    bool present = true; // on the bus from the start
    bool firstCcu = false; // came from the first CCU record of the station
    int pccAddress = -1; // EAU: address of the PCC whose EAU list holds it, -1 none
};

enum SimEventAction {
    SIM_EVENT_LEAVE = 0, // the node drops off the bus
    SIM_EVENT_RETURN, // it comes back
    SIM_EVENT_PCS_FAULT, // a PCS trips: power to zero, fault bit set
    SIM_EVENT_PCS_CLEAR, // the PCS fault clears
    SIM_EVENT_BUS_RESET, // as if an EtherCAT reset had been commanded
    SIM_EVENT_DEVICE_RESET, // as if a device reset had been commanded
};

struct SimEvent {
    uint64_t cycle = 0;
    int action = SIM_EVENT_LEAVE;
    uint16_t address = 0;
    int pcs = 0;
};

// --- the grid ------------------------------------------------------------------------
// One point of a trace file: seconds from the trace's start, and the value.
struct SimTracePoint {
    double t = 0;
    double v = 0;
};

enum SimGridQuantity {
    SIM_GRID_FREQUENCY = 0, // Hz
    SIM_GRID_VOLTAGE = 1, // per unit of the nominal (PT x 100 V / sqrt 3 a phase)
    SIM_GRID_QUANTITIES = 2,
};

enum SimGridCommandKind {
    SIM_GRID_STEP = 0, // the value jumps to `value`
    SIM_GRID_RAMP, // from the value it has, towards `value` at `rate` a second
    SIM_GRID_TRACE, // the trace's value at (time - at), its ends held
};

// One scripted change of a grid quantity, from plant time `at` on, until the
// next one takes over.
struct SimGridCommand {
    double at = 0; // plant time, s, since the simulator started
    int kind = SIM_GRID_STEP;
    double value = 0; // step: the new value; ramp: its target
    double rate = 0; // ramp: units a second, above 0
    std::vector<SimTracePoint> trace; // trace: the file's points, times non-decreasing
};

// The grid behind one PCC (or, with pcc -1, behind every EAU whose PCC has no
// <grid> of its own, and every EAU of no PCC).
struct SimGridConfig {
    int pcc = -1; // PCC address, -1: the default grid
    double frequency = 50.0; // Hz at the start
    double voltage = 1.0; // per unit at the start
    double swing = 1.0; // scale of the slow swing (f +-0.04 Hz over 40 s, +-0.01 Hz over 7.3 s; U +-0.4 %)
    double frequencyNoise = -1; // Hz, uniform +-; below 0: 0.002 x the section's noise
    double voltageNoise = -1; // per unit, uniform +- a phase; below 0: 0.0005 x the section's noise
    double scr = 50; // short-circuit ratio: S_sc = scr x the rated power of the PCSs behind the PCC
    double sscKva = 0; // above 0: S_sc itself, kVA (in place of scr)
    std::vector<SimGridCommand> script[SIM_GRID_QUANTITIES]; // in time order
};

// A change of an EAU's local load, or of one of its digital inputs, at plant time `at`.
struct SimLoadChange {
    uint16_t eau = 0;
    double at = 0;
    double kw = 0;
    double kvar = 0;
};

struct SimDiChange {
    uint16_t eau = 0;
    int input = 1; // 1: di_1, 2: di_2
    double at = 0;
    bool value = true;
};

struct SimConfig {
    uint64_t seed = 1;
    double cycleSeconds = 0.002; // plant time per cycle (one management request)
    int busResetCycles = 3; // cycles the node table stays empty after a bus reset
    int deviceResetCycles = 3; // cycles the EAUs report self-test after a device reset
    // Station figures the plant scales its words with.
    int ptRatio = 100;
    int ctRatio = 200;
    double pcsRatedKw = 250.0;
    double pcsRatedKvar = 125.0;
    double lagSeconds = 0.2; // PCS first-order lag, 0: the set point at once
    double rampPerSecond = 5.0; // PCS ramp limit, rated powers a second, 0: none
    double loadKw = 0.0; // local load seen by every EAU
    double loadKvar = 0.0;
    double socPercent = 60.0; // state of charge every PCS starts with
    double capacityHours = 2.0; // energy at rated power
    double noise = 1.0; // measurement noise, 0 for none
    std::vector<SimNodeConfig> nodes; // node-table order
    std::vector<SimEvent> events;
    std::vector<SimFaultRule> faults;
    std::vector<SimGridConfig> grids; // at most one default and one a PCC
    std::vector<SimLoadChange> loads; // in time order
    std::vector<SimDiChange> dis; // in time order (a pulse is two changes)
};

// The nodes the station expects, in node-table order: every EAU record of
// the station (eauArray order) followed by every CCU record (ccuArray order),
// each with its bus address and aoLength / aiLength; a CCU is measured by the
// EAU whose CCU list holds it. Also takes the PT/CT ratios and the PCS ratings
// from the station settings. Replaces cfg->nodes. 1, or -1 when the station
// holds no node at all.
int simConfigFromStation(const sECatData* para_data, SimConfig* para_cfg);

// Moves the node that came from the station's first CCU record to the address
// the engine's test step gives that record, so the test pattern reaches a
// node. 1, or -1 when there is no such node.
int simMoveFirstCcu(SimConfig* para_cfg, uint16_t para_address);

// Reads the optional top-level <simulation> section of a station file (see
// docs/simulator.md). Absent: 1 and nothing changes. Any fault: -1 with a
// one-line message "FILE:LINE: ..." in *para_error, and *para_cfg unchanged.
int simLoadSection(const char* para_path, SimConfig* para_cfg, std::string* para_error);

// What a program's command line adds to the station's simulation.
struct SimRunOptions {
    bool seedGiven = false;
    uint64_t seed = 0; // overrides the section's seed when given
    std::vector<SimFaultRule> faults; // after the section's
    bool testStep = false; // the link runs its test step
};

// The simulator's configuration for a run against a station: its nodes
// (simConfigFromStation), the file's <simulation> section (simLoadSection),
// then the command line's seed and faults and, with the test step, the first
// CCU moved to the step's address (simMoveFirstCcu). 1, or -1 with one line in
// *para_error: "FILE: the station has no EAU and no CCU: nothing to simulate"
// or the section's own message.
int simConfigForRun(const sECatData* para_data, const char* para_path, const SimRunOptions& para_run,
    SimConfig* para_cfg, std::string* para_error);

#endif
