// The plant behind the simulated network, as a type of its own: the grid at
// each PCC's bus (scripted frequency and voltage, the voltage moved by the
// bus's reactive power), each EAU's load and digital inputs, the four PCSs
// behind each CCU (lag and ramp limit), and the raw words the nodes report. The co-processor (the network and its
// frames) owns one and feeds it the set points and clock values the link delivers; the plant knows nothing of frames.
//
// Time advances by cycleSeconds per step (one management request), so a run
// is reproducible whatever the host's timing. Sign convention: positive
// active power is discharge (export to the grid), negative is charge.
#ifndef VEXA_SIM_SIM_PLANT_H
#define VEXA_SIM_SIM_PLANT_H

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

#include <vexa/ccu.h>
#include <vexa/eau.h>
#include <vexa/sim_config.h>
#include <vexa/sim_stats.h>

// --- plant state, as a test or a host may look at it ----------------------------
struct SimPcsState {
    double activeKw = 0, reactiveKvar = 0; // measured output (positive: discharge)
    int16_t setActive = 0, setReactive = 0; // set point as received (words)
    int16_t appliedActive = 0, appliedReactive = 0; // set point the PCS applied (clamped)
    double socPercent = 0;
    double chargedKwh = 0, dischargedKwh = 0; // since the start, plant time (a reset keeps them)
    uint8_t maxCharge = 0, maxDischarge = 0; // limits, percent of rated power
    uint16_t status = 0;
    bool fault = false;
};

struct SimEauState {
    double voltage[3] = { 0, 0, 0 }; // phase voltages, primary side, V
    double frequency = 0; // Hz
    double activeKw = 0, reactiveKvar = 0; // its PCSs' sum plus its load
    double loadKw = 0, loadKvar = 0; // the local load now
    bool di[2] = { false, false }; // digital inputs 1 and 2 (status bits di_1, di_2)
    uint64_t rtc = 0; // the clock value last written to the node
};

// The grid at one bus (a PCC, or an EAU of no PCC): the scripted values now.
struct SimGridState {
    double frequency = 0; // Hz, script only (before swing and noise)
    double voltage = 0; // per unit, script only
    double reactiveKvar = 0; // the bus's reactive power, the sum of its EAUs'
    double sscKva = 0; // short-circuit power the voltage moves against
};

// PCS status word bits.
constexpr uint16_t SIM_PCS_RUNNING = 1u << 0;
constexpr uint16_t SIM_PCS_CHARGING = 1u << 1;
constexpr uint16_t SIM_PCS_DISCHARGING = 1u << 2;
constexpr uint16_t SIM_PCS_LIMITED = 1u << 3;
constexpr uint16_t SIM_PCS_FAULT = 1u << 4;
constexpr uint16_t SIM_PCS_DISABLED = 1u << 5;

// The node words are the secondary-side quantities the scaling undoes:
//   voltage  word = V_primary / (PT * 0.002)        (2 mV secondary per count)
//   power    word = P_primary / (0.05 * PT * CT)     (0.05 W secondary per count)
//   frequency word = f * 1000                        (1 mHz per count)
uint16_t simVoltageWord(double para_volts, int para_pt);
uint16_t simFrequencyWord(double para_hz);
int16_t simPowerWord(double para_kw, int para_pt, int para_ct);

// One node's share of the plant (EAU or CCU; other types have none).
struct SimPlantNode {
    uint16_t type = SIM_TYPE_CCU;
    int eauIndex = -1;
    int bus = -1; // EAU: its grid bus
    uint8_t pcsEnable[SIM_PCS_PER_CCU] = { 1, 1, 1, 1 };
    SimPcsState pcs[SIM_PCS_PER_CCU];
    SimEauState eau;
    sEAUAI eauAi; // the words the node reports now, host order
    sCCUAI ccuAi;
};

class SimPlant {
public:
    // One plant node per configured node, in the same order; starts as after
    // a device reset. para_cfg's figures are taken as they are (the
    // co-processor holds them to sane values first) and read where they are:
    // para_cfg must outlive the plant and stay unchanged.
    explicit SimPlant(const SimConfig& para_cfg);

    // A device reset: time 0, set points and clocks cleared, PCS powers zero,
    // states of charge back to the start value. para_self_test: the EAUs
    // report their self-test bit.
    void reset(bool para_self_test);
    // One cycle of plant time.
    void step(bool para_self_test);

    // The set points the link delivered to CCU node para_index, applied at
    // once within the PCS limits (what the readback shows).
    void takeSetPoints(size_t para_index, const int16_t* para_active, const int16_t* para_reactive);
    // The clock value the link delivered to EAU node para_index.
    void takeClock(size_t para_index, uint64_t para_rtc);
    // A digital input of EAU node para_index (1 or 2) set from outside; a
    // scripted change later on overrides it.
    void setDi(size_t para_index, int para_input, bool para_value);

    // Plant time since the simulator started (a device reset does not set it
    // back): what the grid, load and DI scripts are keyed to.
    double clock() const { return clock_; }
    // The grid bus of EAU node para_index now; null for a node of another type.
    const SimGridState* grid(size_t para_index) const;

    // The battery over every PCS (sim_stats.h SimStorage).
    SimStorage storage() const;

    SimPlantNode& node(size_t para_index) { return nodes_[para_index]; }
    const SimPlantNode& node(size_t para_index) const { return nodes_[para_index]; }
    size_t size() const { return nodes_.size(); }

private:
    // One scripted quantity of a bus: the command in force and where it started.
    struct Script {
        const std::vector<SimGridCommand>* commands = nullptr;
        size_t next = 0; // the first command not yet in force
        double start = 0; // value when the command in force took over
        size_t cursor = 0; // trace: the point at or before the last time asked
    };
    struct Bus {
        const SimGridConfig* grid = nullptr;
        int pcc = -1; // its PCC's address, -1: an EAU of no PCC
        Script script[SIM_GRID_QUANTITIES];
        double ratedKw = 0; // the PCSs' rated power behind it
        double frequencyNoise = 0, voltageNoise = 0;
        double frequency = 0; // measured this step (swing and noise in)
        SimGridState state;
    };

    void updateWords(SimPlantNode& para_node, bool para_self_test);
    void applySetPoints(SimPlantNode& para_node);
    void updateLimits(SimPlantNode& para_node);
    void runScripts();
    size_t indexOfEau(uint16_t para_address) const;
    static double evaluate(const SimGridCommand& para_c, double para_start, size_t* para_cursor, double para_time);
    static double valueAt(Script& para_script, double para_time);
    double uniform(double para_amplitude); // +- para_amplitude, seeded
    double noise(double para_amplitude); // the same, times the section's noise

    const SimConfig& cfg_; // the figures; its node list is not used after construction
    std::vector<SimPlantNode> nodes_;
    std::vector<Bus> buses_;
    std::vector<size_t> eauOf_; // node index of each EAU address in cfg_.loads / cfg_.dis, same order
    std::vector<size_t> diOf_;
    size_t nextLoad_ = 0, nextDi_ = 0;
    std::vector<double> sumKw_, sumKvar_; // each EAU's load and PCSs this step
    uint64_t steps_ = 0;
    std::mt19937_64 rng_;
    double time_ = 0; // plant time since the last device reset, s (the swing)
    double clock_ = 0; // plant time since the start, s (the scripts)
};

#endif
