// The plant behind the simulated network: the grid as each EAU measures it,
// and the four PCSs behind each CCU.
//
// Time advances by cfg.cycleSeconds per cycle (one management request), so a
// run is reproducible whatever the host's timing. Sign convention: positive
// active power is discharge (export to the grid), negative is charge.
#include <string.h>

#include <algorithm>
#include <cmath>

#include "SimCoprocessor.h"

namespace {

const double kTwoPi = 6.283185307179586;
// Nominal secondary voltage of the voltage transformers: 100 V line to line.
const double kSecondaryPhaseVolts = 100.0 / 1.7320508075688772;
const double kNominalHz = 50.0;

double ramp(double x, double x0, double x1)
{
    // 0 at x0, 1 at x1, linear between (x0 may be above x1).
    const double t = (x - x0) / (x1 - x0);
    return std::clamp(t, 0.0, 1.0);
}

} // namespace

double SimCoprocessor::noise(double para_amplitude)
{
    if (para_amplitude <= 0 || cfg_.noise <= 0) {
        return 0;
    }
    const double u = static_cast<double>(plantRng_() >> 11) * (1.0 / 9007199254740992.0);
    return (2 * u - 1) * para_amplitude * cfg_.noise;
}

void SimCoprocessor::updateLimits(Node& para_node)
{
    for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
        SimPcsState& p = para_node.pcs[j];
        const bool off = p.fault || !para_node.conf.pcsEnable[j];
        // The battery gives its full power between 20 % and 90 % state of
        // charge and tapers to nothing towards empty (5 %) and full (98 %).
        const double dis = off ? 0 : 100.0 * ramp(p.socPercent, 5.0, 20.0);
        const double chg = off ? 0 : 100.0 * ramp(p.socPercent, 98.0, 90.0);
        p.maxDischarge = static_cast<uint8_t>(std::lround(dis));
        p.maxCharge = static_cast<uint8_t>(std::lround(chg));
    }
}

void SimCoprocessor::applySetPoints(Node& para_node)
{
    // What the PCS applies: its set point held to its limits (a faulted or
    // disabled PCS applies nothing). This is also what its AO readback shows.
    for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
        SimPcsState& p = para_node.pcs[j];
        const bool off = p.fault || !para_node.conf.pcsEnable[j];
        const double maxDis = std::floor(p.maxDischarge * cfg_.pcsRatedKw / 100.0);
        const double maxChg = std::floor(p.maxCharge * cfg_.pcsRatedKw / 100.0);
        const double maxQ = off ? 0 : std::floor(cfg_.pcsRatedKvar);
        p.appliedActive = off ? 0 : static_cast<int16_t>(std::clamp<double>(p.setActive, -maxChg, maxDis));
        p.appliedReactive = static_cast<int16_t>(std::clamp<double>(p.setReactive, -maxQ, maxQ));
    }
}

void SimCoprocessor::plantReset()
{
    time_ = 0;
    for (Node& n : nodes_) {
        memset(n.ao, 0, sizeof n.ao);
        n.eau.rtc = 0;
        for (SimPcsState& p : n.pcs) {
            p = SimPcsState();
            p.socPercent = cfg_.socPercent;
        }
        if (n.conf.type == SIM_TYPE_CCU) {
            updateLimits(n);
            applySetPoints(n);
        }
    }
    for (Node& n : nodes_) {
        if (n.conf.type == SIM_TYPE_EAU) {
            const double v = cfg_.ptRatio * kSecondaryPhaseVolts;
            for (double& phase : n.eau.voltage) {
                phase = v;
            }
            n.eau.frequency = kNominalHz;
            n.eau.activeKw = cfg_.loadKw;
            n.eau.reactiveKvar = cfg_.loadKvar;
        }
        updateWords(n);
    }
}

void SimCoprocessor::plantStep()
{
    const double dt = cfg_.cycleSeconds;
    time_ += dt;
    const double alpha = 1.0 - std::exp(-dt / cfg_.lagSeconds);
    const double energyKwh = cfg_.capacityHours * (cfg_.pcsRatedKw > 0 ? cfg_.pcsRatedKw : 1.0);

    for (Node& n : nodes_) {
        if (n.conf.type != SIM_TYPE_CCU) {
            continue;
        }
        updateLimits(n);
        applySetPoints(n);
        for (SimPcsState& p : n.pcs) {
            p.activeKw += (p.appliedActive - p.activeKw) * alpha;
            p.reactiveKvar += (p.appliedReactive - p.reactiveKvar) * alpha;
            p.socPercent -= p.activeKw * dt / 3600.0 / energyKwh * 100.0;
            p.socPercent = std::clamp(p.socPercent, 0.0, 100.0);
        }
    }

    // One grid: a slow swing of a few tens of millihertz around 50 Hz.
    const double f = kNominalHz + 0.04 * std::sin(kTwoPi * time_ / 40.0) + 0.01 * std::sin(kTwoPi * time_ / 7.3) +
                     noise(0.002);
    for (size_t i = 0; i < nodes_.size(); i++) {
        Node& e = nodes_[i];
        if (e.conf.type != SIM_TYPE_EAU) {
            continue;
        }
        double p = cfg_.loadKw;
        double q = cfg_.loadKvar;
        int pcsCount = 0;
        for (const Node& c : nodes_) {
            if (c.conf.type != SIM_TYPE_CCU || c.conf.eauIndex != static_cast<int>(i)) {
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
    for (Node& n : nodes_) {
        updateWords(n);
    }
}

void SimCoprocessor::updateWords(Node& para_node)
{
    if (para_node.conf.type == SIM_TYPE_EAU) {
        const SimEauState& s = para_node.eau;
        sEAUAI& w = para_node.eauAi;
        w.active_power = powerWord(s.activeKw, cfg_.ptRatio, cfg_.ctRatio);
        w.reactive_power = powerWord(s.reactiveKvar, cfg_.ptRatio, cfg_.ctRatio);
        w.frequency = frequencyWord(s.frequency);
        w.effective_voltage_a = voltageWord(s.voltage[0], cfg_.ptRatio);
        w.effective_voltage_b = voltageWord(s.voltage[1], cfg_.ptRatio);
        w.effective_voltage_c = voltageWord(s.voltage[2], cfg_.ptRatio);
        // The transient value is the fast mean of the three phases: it jitters
        // more than the effective values.
        const double mean = (s.voltage[0] + s.voltage[1] + s.voltage[2]) / 3.0;
        w.transient_voltage = voltageWord(mean + noise(mean * 0.002), cfg_.ptRatio);
        w.status.value = 0;
        w.status.Bits.power_state = 1;
        w.status.Bits.self_test = selfTestLeft_ > 0 ? 1 : 0;
    } else if (para_node.conf.type == SIM_TYPE_CCU) {
        for (int j = 0; j < SIM_PCS_PER_CCU; j++) {
            const SimPcsState& p = para_node.pcs[j];
            sPCSAI& w = para_node.ccuAi.pcs[j];
            const bool off = p.fault || !para_node.conf.pcsEnable[j];
            w.active_power = static_cast<int16_t>(std::clamp(std::round(p.activeKw + noise(0.2)), -32768.0, 32767.0));
            w.reactive_power =
                static_cast<int16_t>(std::clamp(std::round(p.reactiveKvar + noise(0.2)), -32768.0, 32767.0));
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
            if (!para_node.conf.pcsEnable[j]) {
                status |= SIM_PCS_DISABLED;
            }
            para_node.pcs[j].status = status;
            w.status = status;
            w.max_chargable_power = p.maxCharge;
            w.max_dischargable_power = p.maxDischarge;
        }
    }
}
