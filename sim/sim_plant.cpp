// The plant's model: PCS limits, lag and ramp, the grid scripts and swing at
// each bus, the EAUs' sums, loads and inputs, and the words each node reports.
#include <vexa/sim_plant.h>

#include <string.h>

#include <algorithm>
#include <cmath>

namespace {

const double kTwoPi = 6.283185307179586;
// Nominal secondary voltage of the voltage transformers: 100 V line to line.
const double kSecondaryPhaseVolts = 100.0 / 1.7320508075688772;
// The battery gives nothing below this state of charge, and takes nothing above the other.
const double kSocEmpty = 5.0;
// Shared by updateLimits, which tapers towards this bound, and storage, which reports it, so a
// change here moves both together.
const double kSocFull = 98.0;

// The two ends must differ, since their difference is the divisor. With the charge taper's ends of
// 98 and 90, a state of charge of 94 gives (94 - 98) / (90 - 98) = 0.5.
double ramp(double x, double x0, double x1)
{
    // 0 at x0, 1 at x1, linear between (x0 may be above x1).
    const double t = (x - x0) / (x1 - x0);
    return std::clamp(t, 0.0, 1.0);
}

} // namespace

// One count is 2 mV on the transformer's secondary side, so the word for nominal voltage is the
// same at any positive ratio: 5773.5 V at ratio 100 is 57.735 V secondary, about 28868 counts. The
// clamp comes before the cast because converting an out-of-range double to an integer is
// undefined.
uint16_t simVoltageWord(double para_volts, int para_pt)
{
    const double pt = para_pt > 0 ? para_pt : 1;
    const double w = std::round(para_volts / (pt * 0.002));
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

// One count is 1 mHz: 50 Hz becomes 50000, and anything above 65.535 Hz stays at the top of the
// word.
uint16_t simFrequencyWord(double para_hz)
{
    const double w = std::round(para_hz * 1000.0);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

// One count is 0.05 W on the secondary side. With ratios 100 and 100 a count is 500 W, so 1000 kW
// becomes 2000, and the word saturates near 16384 kW.
int16_t simPowerWord(double para_kw, int para_pt, int para_ct)
{
    // Multiplied as doubles, so that two large ratios cannot overflow an int.
    double ratio = static_cast<double>(para_pt) * static_cast<double>(para_ct);
    if (ratio <= 0) {
        ratio = 1;
    }
    const double w = std::round(para_kw * 1000.0 / (0.05 * ratio));
    return static_cast<int16_t>(std::clamp(w, -32768.0, 32767.0));
}

// The order of the passes matters: nodes and buses first, then rated power per bus, then the grid
// state, and reset() last because it reads all of these. The buses keep pointers into cfg_.grids,
// so that vector must not change while the plant is in use.
SimPlant::SimPlant(const SimConfig& para_cfg)
    : cfg_(para_cfg)
    , rng_(para_cfg.seed ^ 0x9E3779B97F4A7C15ull)
{
    // Static because a bus may keep pointing at it after the constructor has returned.
    static const SimGridConfig kPlainGrid;
    const SimGridConfig* fallback = &kPlainGrid;
    // A grid with a negative pcc serves the buses that have no grid of their own; if several are
    // configured, the last one wins.
    for (const SimGridConfig& g : cfg_.grids) {
        if (g.pcc < 0) {
            fallback = &g;
        }
    }
    nodes_.reserve(cfg_.nodes.size());
    for (const SimNodeConfig& c : cfg_.nodes) {
        SimPlantNode n;
        n.type = c.type;
        n.eauIndex = c.eauIndex;
        memcpy(n.pcsEnable, c.pcsEnable, sizeof n.pcsEnable);
        memset(&n.eauAi, 0, sizeof n.eauAi);
        memset(&n.ccuAi, 0, sizeof n.ccuAi);
        n.eau.loadKw = cfg_.loadKw;
        n.eau.loadKvar = cfg_.loadKvar;
        if (c.type == SIM_TYPE_EAU) {
            // The EAUs of one PCC share its bus; an EAU of no PCC is a bus of its own.
            for (size_t b = 0; b < buses_.size() && c.pccAddress >= 0; b++) {
                if (buses_[b].pcc == c.pccAddress) {
                    n.bus = static_cast<int>(b);
                }
            }
            if (n.bus < 0) {
                Bus bus;
                bus.grid = fallback;
                for (const SimGridConfig& g : cfg_.grids) {
                    if (g.pcc >= 0 && g.pcc == c.pccAddress) {
                        bus.grid = &g;
                    }
                }
                bus.pcc = c.pccAddress;
                // The bus is held by index, not by pointer, since buses_ may move its elements as
                // it grows.
                n.bus = static_cast<int>(buses_.size());
                buses_.push_back(bus);
            }
        }
        nodes_.push_back(n);
    }
    // Each bus's short-circuit power, from the PCSs' rated power behind it.
    for (Bus& b : buses_) {
        b.ratedKw = 0;
    }
    // A separate pass, because a CCU may stand before its EAU in the table and the EAU's bus must
    // be known by then. The rated power counts every PCS of the CCU, enabled or not.
    for (const SimPlantNode& n : nodes_) {
        if (n.type == SIM_TYPE_CCU && n.eauIndex >= 0 && static_cast<size_t>(n.eauIndex) < nodes_.size()
            && nodes_[static_cast<size_t>(n.eauIndex)].type == SIM_TYPE_EAU) {
            buses_[static_cast<size_t>(nodes_[static_cast<size_t>(n.eauIndex)].bus)].ratedKw
                += SIM_PCS_PER_CCU * cfg_.pcsRatedKw;
        }
    }
    for (Bus& b : buses_) {
        const SimGridConfig& g = *b.grid;
        // An explicit short-circuit power wins; otherwise it is the ratio times the rated power,
        // taken as at least 1000 kW. With scr 10, a bus with 400 kW behind it gets 10000 kVA and
        // one with 2500 kW gets 25000 kVA. The floor keeps a bus without PCSs from getting zero,
        // by which step() would divide.
        b.state.sscKva = g.sscKva > 0 ? g.sscKva : g.scr * std::max(1000.0, b.ratedKw);
        // A negative setting means a default scaled by the general noise level. An explicit one is
        // taken as it is, which is why step() passes these to uniform() and not to noise(), which
        // would scale them again.
        b.frequencyNoise = g.frequencyNoise >= 0 ? g.frequencyNoise : 0.002 * cfg_.noise;
        b.voltageNoise = g.voltageNoise >= 0 ? g.voltageNoise : 0.0005 * cfg_.noise;
        // The order must match the indices SIM_GRID_FREQUENCY and SIM_GRID_VOLTAGE, with which
        // runScripts picks the scripts.
        const double start[SIM_GRID_QUANTITIES] = { g.frequency, g.voltage };
        for (int q = 0; q < SIM_GRID_QUANTITIES; q++) {
            b.script[q].commands = &g.script[q];
            b.script[q].start = start[q];
        }
        // Set before any script has run, because reset() below derives the EAUs' first readings
        // from it.
        b.state.frequency = g.frequency;
        b.state.voltage = g.voltage;
        b.frequency = g.frequency;
    }
    // The nodes the load and DI changes name, looked up once.
    for (const SimLoadChange& l : cfg_.loads) {
        // Runs parallel to cfg_.loads: entry k is the node of load change k, and runScripts
        // indexes both with nextLoad_.
        eauOf_.push_back(indexOfEau(l.eau));
    }
    for (const SimDiChange& d : cfg_.dis) {
        diOf_.push_back(indexOfEau(d.eau));
    }
    sumKw_.assign(nodes_.size(), 0.0);
    sumKvar_.assign(nodes_.size(), 0.0);
    reset(false);
}

// Returns a position in the node table, the first match if an address occurs twice. The
// constructor must have filled nodes_ before calling it, as its size is the "none" value that
// runScripts tests for.
size_t SimPlant::indexOfEau(uint16_t para_address) const
{
    for (size_t i = 0; i < cfg_.nodes.size(); i++) {
        if (cfg_.nodes[i].type == SIM_TYPE_EAU && cfg_.nodes[i].address == para_address) {
            return i;
        }
    }
    return nodes_.size(); // none: the change is skipped
}

// Both arrays must hold SIM_PCS_PER_CCU values and the index must be valid. The set points are
// applied at once, against the limits last computed, so the AO readback shows the result without
// waiting for the next step().
void SimPlant::takeSetPoints(size_t para_index, const int16_t* para_active, const int16_t* para_reactive)
{
    SimPlantNode& n = nodes_[para_index];
    for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
        n.pcs[j].setActive = para_active[j];
        n.pcs[j].setReactive = para_reactive[j];
    }
    applySetPoints(n);
}

void SimPlant::takeClock(size_t para_index, uint64_t para_rtc)
{
    nodes_[para_index].eau.rtc = para_rtc;
}

// Inputs count from 1; any other input or a bad node index is ignored. The words are rebuilt at
// once so the change shows before the next step(), and the self-test bit is handed back in because
// updateWords clears the status first.
void SimPlant::setDi(size_t para_index, int para_input, bool para_value)
{
    if (para_index < nodes_.size() && (para_input == 1 || para_input == 2)) {
        nodes_[para_index].eau.di[para_input - 1] = para_value;
        updateWords(nodes_[para_index], nodes_[para_index].eauAi.status.Bits.self_test != 0);
    }
}

// Null for a bad index and for a node without a bus. The pointer leads into the plant's own state,
// so what it shows changes with each step().
const SimGridState* SimPlant::grid(size_t para_index) const
{
    if (para_index >= nodes_.size() || nodes_[para_index].bus < 0) {
        return nullptr;
    }
    return &buses_[static_cast<size_t>(nodes_[para_index].bus)].state;
}

// The value of one command at para_time, from para_start (the value when it
// took over); a trace walks on from *para_cursor, since time only goes on.
double SimPlant::evaluate(const SimGridCommand& para_c, double para_start, size_t* para_cursor, double para_time)
{
    switch (para_c.kind) {
    case SIM_GRID_RAMP: {
        const double span = para_c.value - para_start;
        const double moved = para_c.rate * std::max(0.0, para_time - para_c.at);
        // Also covers a ramp whose target equals its start. Otherwise, from 50 to 49 at 0.5 per
        // second starting at second 10, second 11 gives 49.5 and from second 12 on the target
        // holds.
        if (moved >= std::fabs(span)) {
            return para_c.value;
        }
        return para_start + (span > 0 ? moved : -moved);
    }
    case SIM_GRID_TRACE: {
        const std::vector<SimTracePoint>& pts = para_c.trace;
        const double tau = para_time - para_c.at;
        size_t k = *para_cursor;
        // The trace needs at least one point, in time order. With points sharing a time the walk
        // stops at the last of them, so the two points interpolated between below differ in time
        // and the division is sound.
        while (k + 1 < pts.size() && pts[k + 1].t <= tau) {
            k++;
        }
        *para_cursor = k;
        if (tau <= pts[k].t || k + 1 == pts.size()) {
            return pts[k].v; // before the first point, or after the last
        }
        const double w = (tau - pts[k].t) / (pts[k + 1].t - pts[k].t);
        return pts[k].v + (pts[k + 1].v - pts[k].v) * w;
    }
    default:
        return para_c.value;
    }
}

// para_s.next counts the commands begun, so the one in force is next - 1. Commands must be sorted
// by time, and the times asked for must not go back, since neither next nor the cursor is rewound.
double SimPlant::valueAt(Script& para_s, double para_time)
{
    const std::vector<SimGridCommand>& cmds = *para_s.commands;
    // A small allowance, so that at="1" is reached at cycle 500 of 2 ms.
    const double t = para_time + 1e-9;
    while (para_s.next < cmds.size() && cmds[para_s.next].at <= t) {
        if (para_s.next > 0) {
            // The outgoing command is evaluated at the moment its successor begins, not at the
            // current time, so the successor starts from where it had got to: a ramp from 50 to 49
            // cut short halfway hands on 49.5. The cursor still belongs to the outgoing trace here
            // and is cleared afterwards.
            para_s.start = evaluate(cmds[para_s.next - 1], para_s.start, &para_s.cursor, cmds[para_s.next].at);
        }
        para_s.cursor = 0;
        para_s.next++;
    }
    if (para_s.next == 0) {
        return para_s.start;
    }
    return evaluate(cmds[para_s.next - 1], para_s.start, &para_s.cursor, para_time);
}

// Each list must be in time order, as a change not yet due holds back those behind it. Several
// changes due in one cycle are all taken, in order. The reported words are left alone, because
// step() rebuilds them at its end.
void SimPlant::runScripts()
{
    const double t = clock_ + 1e-9;
    for (; nextLoad_ < cfg_.loads.size() && cfg_.loads[nextLoad_].at <= t; nextLoad_++) {
        const SimLoadChange& l = cfg_.loads[nextLoad_];
        if (eauOf_[nextLoad_] < nodes_.size()) {
            SimEauState& e = nodes_[eauOf_[nextLoad_]].eau;
            // NaN marks a quantity the change does not mention, so active and reactive load can be
            // changed separately.
            e.loadKw = std::isnan(l.kw) ? e.loadKw : l.kw;
            e.loadKvar = std::isnan(l.kvar) ? e.loadKvar : l.kvar;
        }
    }
    for (; nextDi_ < cfg_.dis.size() && cfg_.dis[nextDi_].at <= t; nextDi_++) {
        const SimDiChange& d = cfg_.dis[nextDi_];
        if (diOf_[nextDi_] < nodes_.size()) {
            nodes_[diOf_[nextDi_]].eau.di[d.input - 1] = d.value;
        }
    }
    for (Bus& b : buses_) {
        b.state.frequency = valueAt(b.script[SIM_GRID_FREQUENCY], clock_);
        b.state.voltage = valueAt(b.script[SIM_GRID_VOLTAGE], clock_);
    }
}

double SimPlant::uniform(double para_amplitude)
{
    if (para_amplitude <= 0) {
        return 0;
    }
    // The top 53 bits of the draw, as many as a double holds exactly, divided by 2^53 give a value
    // from 0 up to but not including 1; the next line stretches it to -amplitude up to +amplitude.
    const double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
    return (2 * u - 1) * para_amplitude;
}

double SimPlant::noise(double para_amplitude)
{
    return cfg_.noise <= 0 ? 0 : uniform(para_amplitude * cfg_.noise);
}

void SimPlant::updateLimits(SimPlantNode& para_node)
{
    for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
        SimPcsState& p = para_node.pcs[j];
        const bool off = p.fault || !para_node.pcsEnable[j];
        // The battery gives its full power between 20 % and 90 % state of
        // charge and tapers to nothing towards empty (5 %) and full (98 %).
        const double dis = off ? 0 : 100.0 * ramp(p.socPercent, kSocEmpty, 20.0);
        const double chg = off ? 0 : 100.0 * ramp(p.socPercent, kSocFull, 90.0);
        p.maxDischarge = static_cast<uint8_t>(std::lround(dis));
        p.maxCharge = static_cast<uint8_t>(std::lround(chg));
    }
}

// Positive power discharges, negative charges. At 500 kW rated and a discharge limit of 33 %, a
// set point of 400 is applied as 165. The set point itself is kept, so the applied value rises
// again when the limits do. Reactive power is held to its rating whatever the state of charge.
void SimPlant::applySetPoints(SimPlantNode& para_node)
{
    // What the PCS applies: its set point held to its limits (a faulted or
    // disabled PCS applies nothing). This is also what its AO readback shows.
    for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
        SimPcsState& p = para_node.pcs[j];
        const bool off = p.fault || !para_node.pcsEnable[j];
        const double maxDis = std::floor(p.maxDischarge * cfg_.pcsRatedKw / 100.0);
        const double maxChg = std::floor(p.maxCharge * cfg_.pcsRatedKw / 100.0);
        const double maxQ = off ? 0 : std::floor(cfg_.pcsRatedKvar);
        p.appliedActive = off ? 0 : static_cast<int16_t>(std::clamp<double>(p.setActive, -maxChg, maxDis));
        p.appliedReactive = static_cast<int16_t>(std::clamp<double>(p.setReactive, -maxQ, maxQ));
    }
}

// Restarts time_, which drives the swing, but not clock_ or steps_, so the scripts carry on where
// they were. Loads and digital inputs also survive.
void SimPlant::reset(bool para_self_test)
{
    time_ = 0;
    for (SimPlantNode& n : nodes_) {
        n.eau.rtc = 0;
        for (SimPcsState& p : n.pcs) {
            const double charged = p.chargedKwh;
            const double discharged = p.dischargedKwh;
            // Overwrites the whole state, fault and set points included, so the energy counters
            // have to be saved before and put back after.
            p = SimPcsState();
            p.socPercent = cfg_.socPercent;
            p.chargedKwh = charged; // energy counters count on over a device reset
            p.dischargedKwh = discharged;
        }
        if (n.type == SIM_TYPE_CCU) {
            updateLimits(n);
            applySetPoints(n);
        }
    }
    for (SimPlantNode& n : nodes_) {
        if (n.type == SIM_TYPE_EAU) {
            const Bus& b = buses_[static_cast<size_t>(n.bus)];
            const double v = cfg_.ptRatio * kSecondaryPhaseVolts * b.state.voltage;
            for (double& phase : n.eau.voltage) {
                phase = v;
            }
            n.eau.frequency = b.state.frequency;
            // Until the next step() an EAU shows its load alone, without any PCS power or noise.
            n.eau.activeKw = n.eau.loadKw;
            n.eau.reactiveKvar = n.eau.loadKvar;
        }
        updateWords(n, para_self_test);
    }
}

// Each PCS counts, also a disabled or faulted one. At 2 hours and 500 kW rated a PCS holds 1000
// kWh; two of them at 40 % and 60 % hold 1000 of 2000 kWh, reported as 50 %.
SimStorage SimPlant::storage() const
{
    SimStorage s;
    const double perPcs = cfg_.capacityHours * (cfg_.pcsRatedKw > 0 ? cfg_.pcsRatedKw : 1.0);
    double held = 0;
    for (const SimPlantNode& n : nodes_) {
        if (n.type != SIM_TYPE_CCU) {
            continue;
        }
        for (const SimPcsState& p : n.pcs) {
            s.present = true;
            s.capacityKwh += perPcs;
            held += p.socPercent / 100.0 * perPcs;
            s.chargedKwh += p.chargedKwh;
            s.dischargedKwh += p.dischargedKwh;
        }
    }
    s.socPercent = s.capacityKwh > 0 ? 100.0 * held / s.capacityKwh : 0;
    s.emptyPercent = kSocEmpty;
    s.fullPercent = kSocFull;
    return s;
}

// One cycle, in dependency order: scripts, then the PCSs, whose power goes into the EAUs' sums,
// then the buses, then the EAU readings, and last the words built from all of it.
void SimPlant::step(bool para_self_test)
{
    const double dt = cfg_.cycleSeconds;
    time_ += dt;
    steps_++;
    // Multiplied out rather than added up, so that rounding errors do not pile up and shift the
    // scripts' times over a long run.
    clock_ = static_cast<double>(steps_) * dt;
    runScripts();
    // The PCS's output follows its applied set point with a first-order lag
    // (none: at once), its rate of change held to the ramp limit.
    const double alpha = cfg_.lagSeconds > 0 ? 1.0 - std::exp(-dt / cfg_.lagSeconds) : 1.0;
    // HUGE_VAL makes the clamp below let every change through, which is how no ramp limit is
    // expressed.
    const double rampKw = cfg_.rampPerSecond > 0 ? cfg_.rampPerSecond * cfg_.pcsRatedKw * dt : HUGE_VAL;
    const double rampKvar = cfg_.rampPerSecond > 0 ? cfg_.rampPerSecond * cfg_.pcsRatedKvar * dt : HUGE_VAL;
    const double energyKwh = cfg_.capacityHours * (cfg_.pcsRatedKw > 0 ? cfg_.pcsRatedKw : 1.0);

    // Each EAU measures its load plus the PCSs behind its CCUs.
    for (size_t i = 0; i < nodes_.size(); i++) {
        // Taken after runScripts, so a load change due in this cycle already counts.
        sumKw_[i] = nodes_[i].eau.loadKw;
        sumKvar_[i] = nodes_[i].eau.loadKvar;
    }
    for (SimPlantNode& n : nodes_) {
        if (n.type != SIM_TYPE_CCU) {
            continue;
        }
        updateLimits(n);
        applySetPoints(n);
        // A CCU without a valid EAU still runs and drains its batteries, but its power appears in
        // no measurement.
        const bool measured = n.eauIndex >= 0 && static_cast<size_t>(n.eauIndex) < nodes_.size();
        for (SimPcsState& p : n.pcs) {
            // With 2 ms cycles and a lag of 0.1 s alpha is about 0.0198, so a step from 0 to 500
            // kW would move 9.9 kW in the first cycle. A ramp limit of 1 per second at 500 kW
            // rated allows 1 kW per cycle and cuts it to that.
            p.activeKw += std::clamp((p.appliedActive - p.activeKw) * alpha, -rampKw, rampKw);
            p.reactiveKvar += std::clamp((p.appliedReactive - p.reactiveKvar) * alpha, -rampKvar, rampKvar);
            // Kilowatts times seconds over 3600: 500 kW for 2 ms is about 0.00028 kWh.
            const double kwh = p.activeKw * dt / 3600.0;
            (kwh > 0 ? p.dischargedKwh : p.chargedKwh) += kwh > 0 ? kwh : -kwh;
            p.socPercent -= kwh / energyKwh * 100.0;
            // The output lags behind its limits, so power may still flow for a while after a limit
            // has reached zero and could carry the charge past either end.
            p.socPercent = std::clamp(p.socPercent, 0.0, 100.0);
            if (measured) {
                sumKw_[static_cast<size_t>(n.eauIndex)] += p.activeKw;
                sumKvar_[static_cast<size_t>(n.eauIndex)] += p.reactiveKvar;
            }
        }
    }

    // Each bus: the scripted frequency with the slow swing of a few tens of
    // millihertz and its noise; the reactive power of all its EAUs.
    for (Bus& b : buses_) {
        const double swing = b.grid->swing;
        // Written to b.frequency and not to the state, which keeps the plain scripted value. With
        // swing 1 the two sines together reach at most 0.05 Hz.
        b.frequency = b.state.frequency
            + swing * (0.04 * std::sin(kTwoPi * time_ / 40.0) + 0.01 * std::sin(kTwoPi * time_ / 7.3))
            + uniform(b.frequencyNoise);
        b.state.reactiveKvar = 0;
    }
    // All EAUs are summed before any voltage is worked out, because EAUs sharing a bus must see
    // the same lift.
    for (size_t i = 0; i < nodes_.size(); i++) {
        if (nodes_[i].type == SIM_TYPE_EAU) {
            buses_[static_cast<size_t>(nodes_[i].bus)].state.reactiveKvar += sumKvar_[i];
        }
    }
    const double nominal = cfg_.ptRatio * kSecondaryPhaseVolts;
    for (size_t i = 0; i < nodes_.size(); i++) {
        SimPlantNode& e = nodes_[i];
        if (e.type != SIM_TYPE_EAU) {
            continue;
        }
        const Bus& b = buses_[static_cast<size_t>(e.bus)];
        e.eau.activeKw = sumKw_[i] + noise(0.5);
        e.eau.reactiveKvar = sumKvar_[i] + noise(0.5);
        e.eau.frequency = b.frequency;
        // The bus voltage as scripted, lifted (or pulled down) by the bus's
        // reactive power against its short-circuit power, dU/U = Q / S_sc;
        // each phase swings by a few tenths of a percent on its own.
        const double lift = b.state.reactiveKvar / b.state.sscKva;
        for (int k = 0; k < 3; k++) {
            // The 2.1 rad per phase, about a third of a turn, keeps the phases from swinging
            // together, and the node index does the same for different EAUs.
            const double swing
                = b.grid->swing * 0.004 * std::sin(kTwoPi * time_ / 31.0 + 2.1 * k + static_cast<double>(i));
            e.eau.voltage[k] = nominal * (b.state.voltage + swing + lift) + uniform(nominal * b.voltageNoise);
        }
    }
    for (SimPlantNode& n : nodes_) {
        updateWords(n, para_self_test);
    }
}

// Turns the model's state into the words nodeSections puts on the wire. Noise is drawn here for
// some of them, so each call gives slightly different words for the same state and moves the
// random sequence on.
void SimPlant::updateWords(SimPlantNode& para_node, bool para_self_test)
{
    if (para_node.type == SIM_TYPE_EAU) {
        const SimEauState& s = para_node.eau;
        sEAUAI& w = para_node.eauAi;
        w.active_power = simPowerWord(s.activeKw, cfg_.ptRatio, cfg_.ctRatio);
        w.reactive_power = simPowerWord(s.reactiveKvar, cfg_.ptRatio, cfg_.ctRatio);
        w.frequency = simFrequencyWord(s.frequency);
        w.effective_voltage_a = simVoltageWord(s.voltage[0], cfg_.ptRatio);
        w.effective_voltage_b = simVoltageWord(s.voltage[1], cfg_.ptRatio);
        w.effective_voltage_c = simVoltageWord(s.voltage[2], cfg_.ptRatio);
        // The transient value is the fast mean of the three phases: it jitters
        // more than the effective values.
        const double mean = (s.voltage[0] + s.voltage[1] + s.voltage[2]) / 3.0;
        w.transient_voltage = simVoltageWord(mean + noise(mean * 0.002), cfg_.ptRatio);
        // Cleared first so that no bit outlives its cause; every bit to be reported must be set
        // again below.
        w.status.value = 0;
        w.status.Bits.power_state = 1;
        w.status.Bits.self_test = para_self_test ? 1 : 0;
        w.status.Bits.di_1 = s.di[0] ? 1 : 0;
        w.status.Bits.di_2 = s.di[1] ? 1 : 0;
    } else if (para_node.type == SIM_TYPE_CCU) {
        for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
            const SimPcsState& p = para_node.pcs[j];
            sPCSAI& w = para_node.ccuAi.pcs[j];
            const bool off = p.fault || !para_node.pcsEnable[j];
            w.active_power = static_cast<int16_t>(std::clamp(std::round(p.activeKw + noise(0.2)), -32768.0, 32767.0));
            w.reactive_power
                = static_cast<int16_t>(std::clamp(std::round(p.reactiveKvar + noise(0.2)), -32768.0, 32767.0));
            uint16_t status = 0;
            if (!off) {
                status |= SIM_PCS_RUNNING;
            }
            // Judged by the actual output, without the reporting noise. A PCS just disabled can
            // therefore show charging or discharging without running while its output dies away;
            // within 0.5 kW of zero it shows neither.
            if (p.activeKw < -0.5) {
                status |= SIM_PCS_CHARGING;
            } else if (p.activeKw > 0.5) {
                status |= SIM_PCS_DISCHARGING;
            }
            // Also set for a faulted or disabled PCS with a nonzero set point, since what it
            // applies is then zero.
            if (p.appliedActive != p.setActive || p.appliedReactive != p.setReactive) {
                status |= SIM_PCS_LIMITED;
            }
            if (p.fault) {
                status |= SIM_PCS_FAULT;
            }
            if (!para_node.pcsEnable[j]) {
                status |= SIM_PCS_DISABLED;
            }
            para_node.pcs[j].status = status;
            w.status = status;
            w.max_chargable_power = p.maxCharge;
            w.max_dischargable_power = p.maxDischarge;
        }
    }
}
