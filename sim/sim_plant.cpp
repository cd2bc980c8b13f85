// The plant's model: PCS limits and lag, the grid's swing, the EAUs' sums,
// and the words each node reports.
#include <vexa/sim_plant.h>

#include <string.h>

#include <algorithm>
#include <cmath>

namespace {

const double kTwoPi = 6.283185307179586;
// Nominal secondary voltage of the voltage transformers: 100 V line to line.
const double kSecondaryPhaseVolts = 100.0 / 1.7320508075688772;
const double kNominalHz = 50.0;
// The battery gives nothing below this state of charge, and takes nothing above the other.
const double kSocEmpty = 5.0;
const double kSocFull = 98.0;

double ramp(double x, double x0, double x1)
{
    // 0 at x0, 1 at x1, linear between (x0 may be above x1).
    const double t = (x - x0) / (x1 - x0);
    return std::clamp(t, 0.0, 1.0);
}

} // namespace

uint16_t simVoltageWord(double para_volts, int para_pt)
{
    const double pt = para_pt > 0 ? para_pt : 1;
    const double w = std::round(para_volts / (pt * 0.002));
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

uint16_t simFrequencyWord(double para_hz)
{
    const double w = std::round(para_hz * 1000.0);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

int16_t simPowerWord(double para_kw, int para_pt, int para_ct)
{
    double ratio = static_cast<double>(para_pt) * static_cast<double>(para_ct);
    if (ratio <= 0) {
        ratio = 1;
    }
    const double w = std::round(para_kw * 1000.0 / (0.05 * ratio));
    return static_cast<int16_t>(std::clamp(w, -32768.0, 32767.0));
}

SimPlant::SimPlant(const SimConfig& para_cfg)
    : cfg_(para_cfg)
    , rng_(para_cfg.seed ^ 0x9E3779B97F4A7C15ull)
{
    nodes_.reserve(cfg_.nodes.size());
    for (const SimNodeConfig& c : cfg_.nodes) {
        SimPlantNode n;
        n.type = c.type;
        n.eauIndex = c.eauIndex;
        memcpy(n.pcsEnable, c.pcsEnable, sizeof n.pcsEnable);
        memset(&n.eauAi, 0, sizeof n.eauAi);
        memset(&n.ccuAi, 0, sizeof n.ccuAi);
        nodes_.push_back(n);
    }
    reset(false);
}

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

double SimPlant::noise(double para_amplitude)
{
    if (para_amplitude <= 0 || cfg_.noise <= 0) {
        return 0;
    }
    const double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
    return (2 * u - 1) * para_amplitude * cfg_.noise;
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

void SimPlant::reset(bool para_self_test)
{
    time_ = 0;
    for (SimPlantNode& n : nodes_) {
        n.eau.rtc = 0;
        for (SimPcsState& p : n.pcs) {
            const double charged = p.chargedKwh;
            const double discharged = p.dischargedKwh;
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
            const double v = cfg_.ptRatio * kSecondaryPhaseVolts;
            for (double& phase : n.eau.voltage) {
                phase = v;
            }
            n.eau.frequency = kNominalHz;
            n.eau.activeKw = cfg_.loadKw;
            n.eau.reactiveKvar = cfg_.loadKvar;
        }
        updateWords(n, para_self_test);
    }
}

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

void SimPlant::step(bool para_self_test)
{
    const double dt = cfg_.cycleSeconds;
    time_ += dt;
    const double alpha = 1.0 - std::exp(-dt / cfg_.lagSeconds);
    const double energyKwh = cfg_.capacityHours * (cfg_.pcsRatedKw > 0 ? cfg_.pcsRatedKw : 1.0);

    for (SimPlantNode& n : nodes_) {
        if (n.type != SIM_TYPE_CCU) {
            continue;
        }
        updateLimits(n);
        applySetPoints(n);
        for (SimPcsState& p : n.pcs) {
            p.activeKw += (p.appliedActive - p.activeKw) * alpha;
            p.reactiveKvar += (p.appliedReactive - p.reactiveKvar) * alpha;
            const double kwh = p.activeKw * dt / 3600.0;
            (kwh > 0 ? p.dischargedKwh : p.chargedKwh) += kwh > 0 ? kwh : -kwh;
            p.socPercent -= kwh / energyKwh * 100.0;
            p.socPercent = std::clamp(p.socPercent, 0.0, 100.0);
        }
    }

    // One grid: a slow swing of a few tens of millihertz around 50 Hz.
    const double f
        = kNominalHz + 0.04 * std::sin(kTwoPi * time_ / 40.0) + 0.01 * std::sin(kTwoPi * time_ / 7.3) + noise(0.002);
    for (size_t i = 0; i < nodes_.size(); i++) {
        SimPlantNode& e = nodes_[i];
        if (e.type != SIM_TYPE_EAU) {
            continue;
        }
        double p = cfg_.loadKw;
        double q = cfg_.loadKvar;
        int pcsCount = 0;
        for (const SimPlantNode& c : nodes_) {
            if (c.type != SIM_TYPE_CCU || c.eauIndex != static_cast<int>(i)) {
                continue;
            }
            for (const SimPcsState& s : c.pcs) {
                p += s.activeKw;
                q += s.reactiveKvar;
                pcsCount++;
            }
        }
        const double base = std::max(1000.0, pcsCount * cfg_.pcsRatedKw);
        e.eau.activeKw = p + noise(0.5);
        e.eau.reactiveKvar = q + noise(0.5);
        e.eau.frequency = f;
        // Each phase swings by a few tenths of a percent on its own, and the
        // station's reactive power lifts (or pulls down) all three.
        const double nominal = cfg_.ptRatio * kSecondaryPhaseVolts;
        for (int k = 0; k < 3; k++) {
            const double swing = 0.004 * std::sin(kTwoPi * time_ / 31.0 + 2.1 * k + static_cast<double>(i));
            e.eau.voltage[k] = nominal * (1.0 + swing + 0.02 * q / base) + noise(nominal * 0.0005);
        }
    }
    for (SimPlantNode& n : nodes_) {
        updateWords(n, para_self_test);
    }
}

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
        w.status.value = 0;
        w.status.Bits.power_state = 1;
        w.status.Bits.self_test = para_self_test ? 1 : 0;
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
            if (p.activeKw < -0.5) {
                status |= SIM_PCS_CHARGING;
            } else if (p.activeKw > 0.5) {
                status |= SIM_PCS_DISCHARGING;
            }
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
