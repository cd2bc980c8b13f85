// The control step (control.h; the rules in docs/grid-functions.md): each
// cycle's ffr and fvr curves, fpu, the switches and the station's status
// words. The configuration from the station record is control_config.cpp,
// the limit rule's shares control_shares.cpp, the wave tests control_wave.cpp.
#include <math.h>
#include <string.h>

#include <vexa/eau_frequency.h>
#include <vexa/uint.h>

#include "control_parts.h"

using namespace control_parts;

namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// Only these three bits block a curve. LIMITED is left out because a response cut by the limits
// stays in force, and BINDING is left out because controlStep adds STALE to it before calling
// curveStep.
constexpr uint16_t kFaults = CONTROL_ALARM_STALE | CONTROL_ALARM_IMPLAUSIBLE | CONTROL_ALARM_OVERRUN;

// The response of a curve to a deviation: nothing inside the dead band,
// beyond it from the band's edge, opposite to the deviation, within the limit.
double curveResponse(const ControlCurve& para_c, double para_deviation)
{
    // With a dead band of 0.03, a gain of 1000 and a limit of 500, a deviation of -0.05 gives 1000
    // * 0.02 = +20, and one of +0.60 gives 570, cut to 500 and returned as -500.
    const double a = fabs(para_deviation);
    if (a <= para_c.deadBand) {
        return 0;
    }
    double r = para_c.gainPerUnit * (a - para_c.deadBand);
    if (r > para_c.limit) {
        r = para_c.limit;
    }
    return para_deviation > 0 ? -r : r;
}

// One cycle of ffr or fvr. para_faults: the alarms that make the value
// unusable this cycle (kFaults bits).
void curveStep(const ControlCurve& para_c, ControlCurveState* para_s, int64_t para_ramp_ns, bool para_enabled,
    uint16_t para_faults, double para_value, int64_t para_now, int64_t para_dt)
{
    ControlCurveState& s = *para_s;
    // Switching a function off drops its response to zero in the same cycle. Only a fault, below,
    // lets it fall along the ramp.
    if (!para_enabled) {
        s.state = CONTROL_OFF;
        s.beyond = 0;
        s.response = 0;
        return;
    }
    // This test must come before the deviation is formed: measure leaves the value NaN for a
    // stale, unbound or unreadable input, and a NaN would pass through the curve into the set
    // points.
    if (para_faults & kFaults) {
        // The safe stop: no new response; the one in force falls to zero at
        // the limit per ramp time.
        s.state = CONTROL_BLOCKED;
        s.beyond = 0;
        // With a limit of 500, a ramp of 1 s and 100 ms since the last step, fall is 50, so a
        // response of 120 goes to 70, 20 and then 0. A ramp time of zero makes fall the whole
        // response, which ends at once.
        const double fall
            = para_ramp_ns > 0 ? para_c.limit * static_cast<double>(para_dt) / para_ramp_ns : fabs(s.response);
        if (fabs(s.response) <= fall) {
            s.response = 0;
        } else {
            s.response += s.response > 0 ? -fall : fall;
        }
        return;
    }
    const double deviation = para_value - para_c.rated;
    const double a = fabs(deviation);
    switch (s.state) {
    // The response keeps following the curve while acting. Coming back to the return band only
    // starts the hold, with the time noted so that the next case can measure it.
    case CONTROL_ACTING:
        s.response = curveResponse(para_c, deviation);
        if (a <= para_c.returnBand) {
            s.state = CONTROL_HELD;
            s.heldSinceNs = para_now;
        }
        break;
    // The hold ends only after holdNs without leaving the dead band. The count is cleared on the
    // way to ARMED, so the next excursion has to pass the full debounce again.
    case CONTROL_HELD:
        s.response = curveResponse(para_c, deviation);
        if (a > para_c.deadBand) {
            s.state = CONTROL_ACTING; // back out during the hold: no debounce
        } else if (para_now - s.heldSinceNs >= para_c.holdNs) {
            s.state = CONTROL_ARMED;
            s.beyond = 0;
            s.response = 0;
        }
        break;
    // A curve coming out of BLOCKED starts here with its count at zero, and whatever was left of
    // its ramp is dropped to zero until the debounce has passed.
    default: // off, armed, blocked: the debounce decides
        s.state = CONTROL_ARMED;
        if (a > para_c.deadBand) {
            s.beyond++;
            // The comparison is strict: with debounceCycles 3 the curve acts on the fourth
            // successive cycle beyond the dead band, with 0 on the first. One cycle back inside
            // starts the count again.
            if (s.beyond > para_c.debounceCycles) {
                s.state = CONTROL_ACTING;
                s.response = curveResponse(para_c, deviation);
                break;
            }
        } else {
            s.beyond = 0;
        }
        s.response = 0;
        break;
    }
}

// Reads one switch or start contact. An unwired signal (address 0) yields para_unwired. A wired
// one whose EAU is not fresh yields its last known value, or 0 if it has none or para_fresh_only
// is set. para_cut is only ever set here, never cleared, so one flag can collect the result of
// several calls.
uint8_t signalOf(const ControlConfig& para_cfg, ControlState* para_s, const ControlInputs& para_in, int para_signal,
    uint8_t para_unwired, bool para_fresh_only, bool* para_cut)
{
    const ControlDi& d = para_cfg.di[para_signal];
    if (d.address == 0) {
        return para_unwired;
    }
    // Wired, but with no EAU bound to it: the signal reads as off and counts as cut, unlike an
    // unwired one, which takes its default.
    if (d.eau == CONTROL_NONE) {
        *para_cut = true;
        return 0;
    }
    if (para_in.eauFresh[d.eau] == CONTROL_FRESH) {
        const uEAUStatus st = para_in.eau[d.eau].status;
        const uint8_t v = d.bit == 1 ? st.Bits.di_1 : st.Bits.di_2;
        para_s->di[para_signal] = v;
        para_s->diKnown[para_signal] = 1;
        return v;
    }
    *para_cut = true;
    if (para_fresh_only || !para_s->diKnown[para_signal]) {
        return 0;
    }
    return para_s->di[para_signal];
}

// The bound EAU's value for ffr (Hz) or fvr (V), and the faults that make it unusable.
uint16_t measure(const ControlConfig& para_cfg, const ControlCurve& para_c, bool para_voltage,
    const ControlInputs& para_in, double* para_value)
{
    *para_value = NAN;
    if (para_c.eau == CONTROL_NONE) {
        return CONTROL_ALARM_BINDING;
    }
    if (para_in.eauFresh[para_c.eau] != CONTROL_FRESH) {
        return CONTROL_ALARM_STALE;
    }
    const sEAUAI& a = para_in.eau[para_c.eau];
    Unit unit(para_cfg.ptRatio, para_cfg.ctRatio);
    double v;
    if (para_voltage) {
        const uint16_t w[3] = { a.effective_voltage_a, a.effective_voltage_b, a.effective_voltage_c };
        double sum = 0;
        for (uint16_t word : w) {
            // One unusable phase refuses the whole voltage, since a mean over the remaining phases
            // would look like a real deviation.
            if (word == 0 || word == 0xFFFF) {
                return CONTROL_ALARM_IMPLAUSIBLE;
            }
            sum += unit.getVoltage(word, 1.0f);
        }
        if (a.status.Bits.a_pt_err || a.status.Bits.b_pt_err || a.status.Bits.c_pt_err) {
            return CONTROL_ALARM_IMPLAUSIBLE;
        }
        // Three phases of 230 V give 1.732 * 690 / 3, about 398.4 V, so rated and the plausible
        // limits of fvr must be line-to-line values too.
        v = kSqrt3 * sum / 3.0; // line to line from the three phase RMS values
    } else {
        if (a.frequency == 0 || a.frequency == 0xFFFF) {
            return CONTROL_ALARM_IMPLAUSIBLE;
        }
        v = eauFrequencyHz(unit, a.frequency);
    }
    *para_value = v;
    // The value has already been handed out at this point, so a reading outside the plausible
    // range still appears in the outputs beside its alarm. Both limits themselves are accepted.
    if (v < para_c.plausibleLow || v > para_c.plausibleHigh) {
        return CONTROL_ALARM_IMPLAUSIBLE;
    }
    return 0;
}

// Counts alarms as they appear, not the cycles they last: going from STALE to STALE and LIMITED
// adds one, and staying there adds none. Call it once per cycle with the complete set of alarms.
void raise(ControlCurveState* para_s, uint16_t para_now)
{
    const uint16_t rising = static_cast<uint16_t>(para_now & ~para_s->alarms);
    para_s->alarmsRaised += static_cast<uint32_t>(__builtin_popcount(rising));
    para_s->alarms = para_now;
}

} // namespace

// Must run before the first controlStep. The zeroed lastNowNs marks that no step has been taken,
// and the zeroed diKnown makes wired switches read 0 until their EAU has been fresh once.
void controlStateInit(ControlState* para_state)
{
    memset(para_state, 0, sizeof *para_state);
    para_state->wave.end = CONTROL_WAVE_RUNNING;
}

// Runs one cycle in a fixed order: the switches decide what is enabled, the wave test may reset a
// curve before it is stepped, the curve responses are shared over the PCS units, and only then are
// the alarms complete enough to be counted and the status words filled.
void controlStep(
    const ControlConfig& para_cfg, ControlState* para_state, const ControlInputs& para_in, ControlOutputs* para_out)
{
    ControlState& st = *para_state;
    ControlOutputs& out = *para_out;
    // The first step has no predecessor, so dt is 0 and it cannot count as late. It can still be
    // an overrun through lastStepNs.
    const int64_t dt = st.lastNowNs == 0 ? 0 : para_in.nowNs - st.lastNowNs;
    const bool overran = (st.lastNowNs != 0 && dt > para_cfg.lateNs) || para_in.lastStepNs > para_cfg.stepBudgetNs;
    st.lastNowNs = para_in.nowNs;
    st.linkUp = para_in.linkUp ? 1 : 0;

    // --- the switches -------------------------------------------------------
    bool cut = false;
    // An unwired remote switch takes the remote setting, the unwired enable switches count as on
    // so that the runtime flags decide alone, and unwired start contacts count as off. The start
    // contacts are read fresh only, so a remembered closed contact cannot stand in for a start.
    const uint8_t remote
        = signalOf(para_cfg, &st, para_in, CONTROL_DI_REMOTE, para_in.remoteSetting ? 1 : 0, false, &cut);
    const uint8_t ccs_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_CCS, 1, false, &cut);
    const uint8_t ffr_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FFR, 1, false, &cut);
    const uint8_t fvr_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FVR, 1, false, &cut);
    const uint8_t fpu_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FPU, 1, false, &cut);
    const uint8_t start_1 = signalOf(para_cfg, &st, para_in, CONTROL_DI_START_1, 0, true, &cut);
    const uint8_t start_2 = signalOf(para_cfg, &st, para_in, CONTROL_DI_START_2, 0, true, &cut);
    // Shutdown clears this and with it all three enables, so the curve responses and fpu end in
    // the same cycle.
    const bool ccs = ccs_switch && para_in.ccsRuntime && !para_in.shuttingDown;
    const bool enabled[CONTROL_FUNCTIONS] = {
        ccs && para_cfg.ffr.configured && ffr_switch && para_in.runtime[CONTROL_FFR],
        ccs && para_cfg.fvr.configured && fvr_switch && para_in.runtime[CONTROL_FVR],
        ccs && para_cfg.fpuConfigured && fpu_switch && para_in.runtime[CONTROL_FPU],
    };

    // --- the wave test's requests and steps ---------------------------------------
    ControlWaveReport& w = st.wave;
    // Request 2 stops a test and request 1 starts one. Either is cleared once handled, and a stop
    // with no test running changes nothing else.
    if (st.waveRequest == 2) {
        if (w.active) {
            w.active = 0;
            w.end = CONTROL_WAVE_STOPPED;
            st.curve[w.function].response = 0;
            st.curve[w.function].state = CONTROL_ARMED;
            st.curve[w.function].beyond = 0;
        }
        st.waveRequest = 0;
    } else if (st.waveRequest == 1) {
        const ControlCurve& c = st.waveFunction == CONTROL_FFR ? para_cfg.ffr : para_cfg.fvr;
        memset(&w, 0, sizeof w);
        w.function = st.waveFunction;
        w.active = 1;
        w.end = CONTROL_WAVE_RUNNING;
        w.plannedSteps = c.waveSteps;
        w.startNs = para_in.nowNs;
        w.startCycle = para_in.cycle;
        // steps counts the steps begun, so the current one is step[steps - 1]. It has to be at
        // least 1 while a test is active.
        w.steps = 1;
        w.step[0].simulated = c.waveStart;
        st.curve[w.function].state = CONTROL_ARMED;
        st.curve[w.function].beyond = 0;
        st.curve[w.function].response = 0;
        st.waveRequest = 0;
    }
    if (w.active) {
        waveAdvance(w.function == CONTROL_FFR ? para_cfg.ffr : para_cfg.fvr, &w, para_in, enabled[w.function]);
        if (!w.active) {
            // The test ended in waveAdvance. A curve left ACTING on the simulated value would
            // carry on with the measured one without a debounce, and this same cycle already
            // measures again.
            st.curve[w.function].state = CONTROL_ARMED;
            st.curve[w.function].beyond = 0;
            st.curve[w.function].response = 0;
        }
    }

    // --- ffr and fvr -------------------------------------------------------------
    const ControlCurve* curves[2] = { &para_cfg.ffr, &para_cfg.fvr };
    uint16_t now_alarms[2] = { 0, 0 };
    for (int f = 0; f < 2; f++) {
        const ControlCurve& c = *curves[f];
        ControlCurveState& cs = st.curve[f];
        ControlFunctionOut& fo = out.fn[f];
        const bool testing = w.active && w.function == f;
        double value = NAN;
        uint16_t alarms = 0;
        // During a test the real input is not measured, so a stale or implausible EAU does not
        // block the curve, but an overrun still does.
        if (testing) {
            value = w.step[w.steps - 1].simulated;
        } else {
            alarms = measure(para_cfg, c, f == CONTROL_FVR, para_in, &value);
        }
        if (overran) {
            alarms |= CONTROL_ALARM_OVERRUN;
        }
        // A function that is not enabled reports no measuring faults. Only a missing binding stays
        // visible, and only if the function is configured.
        if (!enabled[f]) {
            alarms = static_cast<uint16_t>(c.configured ? alarms & CONTROL_ALARM_BINDING : 0);
        }
        // faults drives the curve and alarms is what gets reported. Keeping them apart lets a
        // missing binding block the curve without showing up as STALE.
        uint16_t faults = alarms;
        if (alarms & CONTROL_ALARM_BINDING) {
            faults |= CONTROL_ALARM_STALE; // nothing to measure: never a response
        }
        curveStep(c, &cs, para_cfg.safeRampNs, enabled[f], faults, value, para_in.nowNs, dt);
        if (testing) {
            waveRecord(para_cfg, c, &w, para_in, cs.response);
        }
        now_alarms[f] = alarms; // LIMITED added after the share
        fo.state = testing && enabled[f] ? CONTROL_TESTING : cs.state;
        fo.value = value;
        fo.deviation = isnan(value) ? NAN : value - c.rated;
        fo.response = cs.response;
        fo.delivered = 0;
    }

    // --- fpu -------------------------------------------------------------------
    const bool wired_1 = para_cfg.fpuSignalMask & 1;
    // With both contacts wired, fpuBothSignals chooses between both and either. With one wired
    // that one decides, whatever the option says, and with none fpu never starts.
    const bool wired_2 = para_cfg.fpuSignalMask & 2;
    bool start = false;
    if (wired_1 && wired_2) {
        start = para_cfg.fpuBothSignals ? (start_1 && start_2) : (start_1 || start_2);
    } else if (wired_1) {
        start = start_1;
    } else if (wired_2) {
        start = start_2;
    }
    st.fpuPulse = 0;
    if (!enabled[CONTROL_FPU]) {
        st.fpuState = CONTROL_OFF;
    } else {
        if (st.fpuState == CONTROL_OFF) {
            st.fpuState = CONTROL_ARMED;
        }
        // Only a rising edge starts fpu, and only from ARMED. A contact that stays closed past the
        // hold does not start it again, and a new closure while acting does not extend it.
        if (st.fpuState == CONTROL_ARMED && start && !st.fpuStartBefore) {
            st.fpuState = CONTROL_ACTING;
            st.fpuSinceNs = para_in.nowNs;
            st.fpuPulse = 1;
        } else if (st.fpuState == CONTROL_ACTING && para_in.nowNs - st.fpuSinceNs >= para_cfg.fpuHoldNs) {
            st.fpuState = CONTROL_ARMED;
        }
    }
    // Updated even while fpu is disabled, so a contact already closed when fpu is enabled is not
    // taken for a new start.
    st.fpuStartBefore = start ? 1 : 0;
    const bool fpu_acting = st.fpuState == CONTROL_ACTING;

    // --- set points: base, the responses shared out, the limit rule -----------------
    const int n = para_cfg.pcsCount;
    // The arrays hold CONTROL_PCS_MAX entries and are indexed up to pcsCount, which must not
    // exceed that.
    uint8_t use_all[CONTROL_PCS_MAX];
    uint8_t use_pcc[CONTROL_PCS_MAX];
    int16_t share_p[CONTROL_PCS_MAX];
    int16_t share_q[CONTROL_PCS_MAX];
    int64_t base_p_sum = 0;
    int64_t full_p_sum = 0;
    for (int i = 0; i < n; i++) {
        const ControlPcsIn& p = para_in.pcs[i];
        use_all[i] = p.inService && p.available;
        // fvr may be confined to the units at one PCC. Units elsewhere get no share of it, while
        // ffr draws on every usable unit.
        use_pcc[i] = use_all[i] && (para_cfg.fvrPcc == CONTROL_NONE || para_cfg.pcsPcc[i] == para_cfg.fvrPcc);
        base_p_sum += baseActive(p);
        full_p_sum += use_all[i] ? p.activeMax : baseActive(p);
    }
    // While fpu acts, the usable units go to their maximum anyway, so ffr asks for no active
    // power. The reactive response of fvr goes on beside it.
    const int32_t want_p = fpu_acting ? 0 : static_cast<int32_t>(lround(st.curve[CONTROL_FFR].response));
    const int32_t want_q = static_cast<int32_t>(lround(st.curve[CONTROL_FVR].response));
    const int32_t given_p = controlShare(want_p, false, para_in.pcs, use_all, n, share_p);
    const int32_t given_q = controlShare(want_q, true, para_in.pcs, use_pcc, n, share_q);
    out.fn[CONTROL_FFR].delivered = given_p;
    out.fn[CONTROL_FVR].delivered = given_q;
    // A want of 500 of which the units can take only 420 raises LIMITED. This is known only after
    // sharing, so it is added here and not in the curve loop.
    if (given_p != want_p) {
        now_alarms[CONTROL_FFR] |= CONTROL_ALARM_LIMITED;
    }
    if (given_q != want_q) {
        now_alarms[CONTROL_FVR] |= CONTROL_ALARM_LIMITED;
    }
    int64_t cmd_p = 0;
    int64_t cmd_q = 0;
    int64_t meas_p = 0;
    int64_t meas_q = 0;
    bool pcs_error = false;
    for (int i = 0; i < n; i++) {
        const ControlPcsIn& p = para_in.pcs[i];
        sPCSAO& o = out.pcs[i];
        if (fpu_acting && use_all[i]) {
            o.active_power_settings = p.activeMax; // the full available discharge
        } else {
            o.active_power_settings = clamp16(baseActive(p) + share_p[i], p.activeMin, p.activeMax);
        }
        o.reactive_power_settings = clamp16(baseReactive(p) + share_q[i], -p.reactiveMax, p.reactiveMax);
        // The skip also keeps a unit that is out of service from the totals and from pcs_error.
        if (!p.inService) {
            o.active_power_settings = 0;
            o.reactive_power_settings = 0;
            continue;
        }
        cmd_p += o.active_power_settings;
        cmd_q += o.reactive_power_settings;
        if (p.connected) {
            meas_p += p.measuredActive;
            meas_q += p.measuredReactive;
        } else {
            pcs_error = true;
        }
    }
    // Clears the slots beyond the configured units, so that the caller's structure holds no set
    // points from earlier use.
    for (int i = n; i < CONTROL_PCS_MAX; i++) {
        out.pcs[i].active_power_settings = 0;
        out.pcs[i].reactive_power_settings = 0;
    }
    ControlFunctionOut& fpu = out.fn[CONTROL_FPU];
    fpu.state = st.fpuState;
    fpu.value = NAN;
    fpu.deviation = NAN;
    // Two usable units with a maximum of 500 and bases of 100 and -50 give 1000 - 50 = 950. A unit
    // that is not usable adds its base to both sums and so nothing here.
    fpu.response = fpu_acting ? static_cast<double>(full_p_sum - base_p_sum) : 0;
    fpu.delivered = fpu.response;
    fpu.alarms = 0;
    fpu.alarmsRaised = 0;
    // Raised only now that LIMITED is known. Raising before the sharing as well would make a
    // lasting LIMITED fall and rise, and count, in every cycle.
    for (int f = 0; f < 2; f++) {
        raise(&st.curve[f], now_alarms[f]);
        out.fn[f].alarms = st.curve[f].alarms;
        out.fn[f].alarmsRaised = st.curve[f].alarmsRaised;
    }

    // --- the task ------------------------------------------------------------------
    const bool ffr_in_force = st.curve[CONTROL_FFR].state == CONTROL_ACTING
        || st.curve[CONTROL_FFR].state == CONTROL_HELD || out.fn[CONTROL_FFR].state == CONTROL_TESTING;
    const bool fvr_in_force = st.curve[CONTROL_FVR].state == CONTROL_ACTING
        || st.curve[CONTROL_FVR].state == CONTROL_HELD || out.fn[CONTROL_FVR].state == CONTROL_TESTING;
    // The first match wins, so with ffr and fvr both in force the task names ffr although both
    // responses are in the set points. A blocked curve is not in force, even while its response is
    // still ramping down.
    if (para_in.shuttingDown) {
        out.task = T_EXIT;
    } else if (fpu_acting) {
        out.task = T_FPU;
    } else if (ffr_in_force) {
        out.task = T_FFR;
    } else if (fvr_in_force) {
        out.task = T_FVR;
    } else if (para_in.baseInForce) {
        out.task = T_EMS;
    } else {
        out.task = T_NONE;
    }

    // --- the station's words ---------------------------------------------------------
    out.enable.value = 0;
    out.enable.sub.remote = remote;
    out.enable.sub.ccs = ccs_switch;
    out.enable.sub.ffr = ffr_switch;
    out.enable.sub.fvr = fvr_switch;
    out.enable.sub.fpu = fpu_switch;

    uSysEnable& e = out.sysEnable;
    e.value = 0;
    // The _enable bits say configured and switched on at run time. The _is_enable bits also need
    // the wired switches and no shutdown.
    e.Bits.fpu_enable = para_cfg.fpuConfigured && para_in.runtime[CONTROL_FPU];
    e.Bits.fpu_is_enable = enabled[CONTROL_FPU];
    e.Bits.fpu_is_double_signal = para_cfg.fpuBothSignals;
    e.Bits.fpu_command_pulse = st.fpuPulse;
    e.Bits.fpu_is_action = fpu_acting;
    e.Bits.ffr_enable = para_cfg.ffr.configured && para_in.runtime[CONTROL_FFR];
    e.Bits.ffr_is_enable = enabled[CONTROL_FFR];
    e.Bits.ffr_is_action = ffr_in_force;
    e.Bits.ffr_test_enable = enabled[CONTROL_FFR] && para_in.linkUp;
    const bool ffr_test = w.active && w.function == CONTROL_FFR;
    e.Bits.ffr_test_analog_frequency = ffr_test;
    e.Bits.ffr_test_start = ffr_test;
    // A simulated frequency below rated stands for added load, one above it for load taken off:
    // with 50 Hz rated, 49.8 sets load_add and 50.2 sets load_dec. At exactly 50 neither is set.
    e.Bits.ffr_test_load_add = ffr_test && w.step[w.steps - 1].simulated < para_cfg.ffr.rated;
    e.Bits.ffr_test_load_dec = ffr_test && w.step[w.steps - 1].simulated > para_cfg.ffr.rated;

    bool eau_error = false;
    for (int i = 0; i < para_cfg.eauCount; i++) {
        eau_error = eau_error || para_in.eauFresh[i] != CONTROL_FRESH;
    }
    bool ccu_error = false;
    for (int j = 0; j < para_cfg.ccuCount; j++) {
        ccu_error = ccu_error || para_in.ccuFresh[j] != CONTROL_FRESH;
    }
    bool fn_error = false;
    bool fn_warn = false;
    for (int f = 0; f < 2; f++) {
        // Faults that leave a function without a usable value count as errors. An overrun or a
        // limited response is only a warning.
        fn_error = fn_error
            || (out.fn[f].alarms & (CONTROL_ALARM_STALE | CONTROL_ALARM_IMPLAUSIBLE | CONTROL_ALARM_BINDING));
        fn_warn = fn_warn || (out.fn[f].alarms & (CONTROL_ALARM_OVERRUN | CONTROL_ALARM_LIMITED));
    }
    uSysStatus& ss = out.sysStatus;
    ss.value = 0;
    ss.Bits.ecm_connect_error = !para_in.linkUp;
    ss.Bits.eau_connect_error = eau_error;
    ss.Bits.ccu_connect_error = ccu_error;
    ss.Bits.pcs_connect_error = pcs_error;
    ss.Bits.vexa_hard_enable = ccs_switch;
    ss.Bits.vexa_is_host = para_in.isHost ? 1 : 0;
    ss.Bits.ccs_enable = ccs;
    ss.Bits.ccs_is_ready = ccs && para_in.linkUp && !eau_error && !ccu_error;
    // cut has its own bit and does not enter the total error, so a switch wired to no bound EAU
    // shows here alone.
    ss.Bits.eau_di_cut = cut;
    ss.Bits.vexa_total_error = !para_in.linkUp || eau_error || ccu_error || pcs_error || fn_error;
    ss.Bits.vexa_total_warn = fn_warn;

    // A unit in service but not connected counts in the command totals and not in the measured
    // ones, so the two differ while pcs_connect_error is set.
    out.totalActive = static_cast<int32_t>(meas_p);
    out.totalReactive = static_cast<int32_t>(meas_q);
    out.totalActiveCmd = static_cast<int32_t>(cmd_p);
    out.totalReactiveCmd = static_cast<int32_t>(cmd_q);
    out.rtcMs = para_in.utcMs;
}
