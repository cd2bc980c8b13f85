// The control step (control.h; the rules in docs/grid-functions.md).
#include <vexa/control.h>

#include <math.h>
#include <string.h>

#include <vexa/eau_frequency.h>
#include <vexa/uint.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr double kSqrt3 = 1.7320508075688772;
// Plausible measurements: 45-55 Hz for a 50 Hz station, the rated voltage +-30 %.
constexpr double kFrequencyPlausible = 0.1;
constexpr double kVoltagePlausible = 0.3;
// The safe stop's ramp, the step's lateness and its budget.
constexpr int64_t kSafeRampNs = kNsPerSecond;
constexpr int64_t kLateNs = 20 * 1000000;
constexpr int64_t kStepBudgetNs = 200 * 1000;
// The bound on a list walk of the station tree (a list never holds more).
constexpr int kListMax = CONTROL_CCU_MAX;

constexpr uint16_t kFaults = CONTROL_ALARM_STALE | CONTROL_ALARM_IMPLAUSIBLE | CONTROL_ALARM_OVERRUN;

int64_t secondsNs(double para_s)
{
    if (!(para_s > 0)) {
        return 0;
    }
    return static_cast<int64_t>(para_s * static_cast<double>(kNsPerSecond) + 0.5);
}

int eauIndexOf(const sECatData* para_data, uint16_t para_bus_address)
{
    for (int i = 0; i < para_data->eauIndex && i < CONTROL_EAU_MAX; i++) {
        if (para_data->eauArray[i] && para_data->eauArray[i]->address == para_bus_address) {
            return i;
        }
    }
    return CONTROL_NONE;
}

int ccuIndexOf(const sECatData* para_data, const sCCU* para_ccu)
{
    for (int j = 0; j < para_data->ccuIndex && j < CONTROL_CCU_MAX; j++) {
        if (para_data->ccuArray[j] == para_ccu) {
            return j;
        }
    }
    return CONTROL_NONE;
}

void waveSteps(ControlCurve* para_c, double para_start, double para_end, double para_step, double para_step_s,
    double para_timeout_s)
{
    para_c->waveStart = para_start;
    para_c->waveEnd = para_end;
    const double span = para_end - para_start;
    const double step = fabs(para_step);
    int n = 1;
    if (step > 0 && span != 0) {
        // The settings are single-precision floats (49.9 and 50.1 are 0.1999970
        // apart): a thousandth of a step absorbs their rounding.
        n = static_cast<int>(floor(fabs(span) / step + 1e-3)) + 1;
    }
    para_c->waveStep = span < 0 ? -step : step;
    para_c->waveSteps = n > CONTROL_WAVE_STEPS_MAX ? CONTROL_WAVE_STEPS_MAX : n;
    para_c->waveStepNs = secondsNs(para_step_s);
    para_c->waveTimeoutNs = secondsNs(para_timeout_s);
}

int16_t clamp16(int64_t para_v, int64_t para_lo, int64_t para_hi)
{
    if (para_hi < para_lo) {
        para_hi = para_lo;
    }
    const int64_t v = para_v < para_lo ? para_lo : para_v > para_hi ? para_hi : para_v;
    return static_cast<int16_t>(v);
}

// The base as the limit rule lets it stand.
int16_t baseActive(const ControlPcsIn& para_p)
{
    return para_p.inService ? clamp16(para_p.baseActive, para_p.activeMin, para_p.activeMax) : 0;
}

int16_t baseReactive(const ControlPcsIn& para_p)
{
    return para_p.inService ? clamp16(para_p.baseReactive, -para_p.reactiveMax, para_p.reactiveMax) : 0;
}

int64_t room(const ControlPcsIn& para_p, bool para_reactive, bool para_negative)
{
    if (!para_p.inService || !para_p.available) {
        return 0;
    }
    int64_t r;
    if (para_reactive) {
        const int64_t b = baseReactive(para_p);
        r = para_negative ? b + para_p.reactiveMax : para_p.reactiveMax - b;
    } else {
        const int64_t b = baseActive(para_p);
        r = para_negative ? b - para_p.activeMin : para_p.activeMax - b;
    }
    return r < 0 ? 0 : r;
}

// The response of a curve to a deviation: nothing inside the dead band,
// beyond it from the band's edge, opposite to the deviation, within the limit.
double curveResponse(const ControlCurve& para_c, double para_deviation)
{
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
    if (!para_enabled) {
        s.state = CONTROL_OFF;
        s.beyond = 0;
        s.response = 0;
        return;
    }
    if (para_faults & kFaults) {
        // The safe stop: no new response; the one in force falls to zero at
        // the limit per ramp time.
        s.state = CONTROL_BLOCKED;
        s.beyond = 0;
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
    case CONTROL_ACTING:
        s.response = curveResponse(para_c, deviation);
        if (a <= para_c.returnBand) {
            s.state = CONTROL_HELD;
            s.heldSinceNs = para_now;
        }
        break;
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
    default: // off, armed, blocked: the debounce decides
        s.state = CONTROL_ARMED;
        if (a > para_c.deadBand) {
            s.beyond++;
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

uint8_t signalOf(const ControlConfig& para_cfg, ControlState* para_s, const ControlInputs& para_in, int para_signal,
    uint8_t para_unwired, bool para_fresh_only, bool* para_cut)
{
    const ControlDi& d = para_cfg.di[para_signal];
    if (d.address == 0) {
        return para_unwired;
    }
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
            if (word == 0 || word == 0xFFFF) {
                return CONTROL_ALARM_IMPLAUSIBLE;
            }
            sum += unit.getVoltage(word, 1.0f);
        }
        if (a.status.Bits.a_pt_err || a.status.Bits.b_pt_err || a.status.Bits.c_pt_err) {
            return CONTROL_ALARM_IMPLAUSIBLE;
        }
        v = kSqrt3 * sum / 3.0; // line to line from the three phase RMS values
    } else {
        if (a.frequency == 0 || a.frequency == 0xFFFF) {
            return CONTROL_ALARM_IMPLAUSIBLE;
        }
        v = eauFrequencyHz(unit, a.frequency);
    }
    *para_value = v;
    if (v < para_c.plausibleLow || v > para_c.plausibleHigh) {
        return CONTROL_ALARM_IMPLAUSIBLE;
    }
    return 0;
}

void raise(ControlCurveState* para_s, uint16_t para_now)
{
    const uint16_t rising = static_cast<uint16_t>(para_now & ~para_s->alarms);
    para_s->alarmsRaised += static_cast<uint32_t>(__builtin_popcount(rising));
    para_s->alarms = para_now;
}

void waveAdvance(const ControlCurve& para_c, ControlWaveReport* para_w, const ControlInputs& para_in, bool para_enabled)
{
    ControlWaveReport& w = *para_w;
    const int64_t elapsed = para_in.nowNs - w.startNs;
    ControlWaveEnd end = CONTROL_WAVE_RUNNING;
    if (!para_in.linkUp) {
        end = CONTROL_WAVE_LINK_DOWN;
    } else if (!para_enabled) {
        end = CONTROL_WAVE_DISABLED;
    } else if (para_c.waveTimeoutNs > 0 && elapsed >= para_c.waveTimeoutNs) {
        end = CONTROL_WAVE_TIMEOUT;
    } else {
        const int64_t idx = para_c.waveStepNs > 0 ? elapsed / para_c.waveStepNs : w.plannedSteps;
        if (idx >= w.plannedSteps) {
            end = CONTROL_WAVE_DONE;
        } else if (idx + 1 > w.steps) {
            w.steps = static_cast<int>(idx + 1);
            ControlWaveStep& st = w.step[w.steps - 1];
            memset(&st, 0, sizeof st);
            st.simulated = para_c.waveStart + static_cast<double>(idx) * para_c.waveStep;
        }
    }
    if (end != CONTROL_WAVE_RUNNING) {
        w.end = end;
        w.active = 0;
    }
}

void waveRecord(const ControlConfig& para_cfg, const ControlCurve& para_c, ControlWaveReport* para_w,
    const ControlInputs& para_in, double para_commanded)
{
    ControlWaveStep& st = para_w->step[para_w->steps - 1];
    st.commanded = para_commanded;
    if (para_c.eau == CONTROL_NONE || para_in.eauFresh[para_c.eau] != CONTROL_FRESH) {
        return;
    }
    Unit unit(para_cfg.ptRatio, para_cfg.ctRatio);
    const sEAUAI& a = para_in.eau[para_c.eau];
    const double p = unit.getPower(a.active_power, 1000.0f, true);
    const double q = unit.getPower(a.reactive_power, 1000.0f, true);
    st.samples++;
    st.measuredActive += (p - st.measuredActive) / st.samples;
    st.measuredReactive += (q - st.measuredReactive) / st.samples;
}

} // namespace

void controlDiOf(uint16_t para_address, uint16_t* para_eau_bus_address, int* para_bit)
{
    if (para_address == 0) {
        *para_eau_bus_address = 0;
        *para_bit = 0;
        return;
    }
    *para_eau_bus_address = static_cast<uint16_t>((para_address + 1) / 2);
    *para_bit = (para_address % 2) == 1 ? 1 : 2;
}

int controlConfigBuild(const sECatData* para_data, ControlConfig* para_cfg, const char** para_error)
{
    if (!para_data || !para_cfg) {
        if (para_error) {
            *para_error = "control: no station record";
        }
        return -1;
    }
    const sCCSConfig& s = para_data->cfg;
    ControlConfig& c = *para_cfg;
    memset(&c, 0, sizeof c);
    c.eauCount = para_data->eauIndex < CONTROL_EAU_MAX ? para_data->eauIndex : CONTROL_EAU_MAX;
    c.ccuCount = para_data->ccuIndex < CONTROL_CCU_MAX ? para_data->ccuIndex : CONTROL_CCU_MAX;
    c.pcsCount = c.ccuCount * CCU_PCS_NUMBER;
    c.ptRatio = s.pt_signal_ratio;
    c.ctRatio = s.ct_signal_ratio;
    c.pcsRatedKw = s.pcs_rated_active_power;
    c.pcsRatedKvar = s.pcs_rated_reactive_power;
    c.safeRampNs = kSafeRampNs;
    c.lateNs = kLateNs;
    c.stepBudgetNs = kStepBudgetNs;

    // ffr: kW per Hz beyond the band, on the EAU of bus address ffr_bind_eau.
    ControlCurve& f = c.ffr;
    f.configured = s.ffr.enable;
    f.rated = s.ffr.rated_frequency;
    f.deadBand = fabs(s.ffr.frequency_frozen_zone);
    f.returnBand = f.deadBand - fabs(s.ffr.frequency_return_difference);
    f.returnBand = f.returnBand < 0 ? 0 : f.returnBand;
    f.gainPerUnit = fabs(static_cast<double>(s.ffr.power_regulate_ratio)) * s.rated_active_power;
    f.limit = fabs(static_cast<double>(s.ffr.power_limit_ratio)) * s.rated_active_power;
    f.holdNs = secondsNs(s.ffr.hold_time);
    f.debounceCycles = s.ffr.frequency_offset_difference;
    f.eau = eauIndexOf(para_data, s.ffr_bind_eau);
    f.plausibleLow = f.rated * (1 - kFrequencyPlausible);
    f.plausibleHigh = f.rated * (1 + kFrequencyPlausible);
    waveSteps(&f, s.ffr.wavetest_start_frequency, s.ffr.wavetest_end_frequency, s.ffr.wavetest_step_frequency,
        s.ffr.wavetest_step_time, s.ffr.simulate_timeout_time);

    // fvr: kvar per V beyond the band (ratio x rated kvar per 1 % of the rated
    // voltage), at PCC fvr_pcc_number, on that PCC's bound EAU.
    c.fvrPcc = CONTROL_NONE;
    const sPCC* pcc = nullptr;
    for (int p = 0; p < para_data->pccIndex && p < ECAT_PCC_MAX; p++) {
        if (para_data->pccArray[p] && para_data->pccArray[p]->cfg.address == s.fvr_pcc_number) {
            c.fvrPcc = p;
            pcc = para_data->pccArray[p];
            break;
        }
    }
    ControlCurve& v = c.fvr;
    v.configured = s.fvr.enable;
    v.rated = s.fvr.rated_voltage;
    v.deadBand = s.fvr.voltage_frozen_zone;
    v.returnBand = v.deadBand - s.fvr.voltage_return_difference;
    v.returnBand = v.returnBand < 0 ? 0 : v.returnBand;
    double ratio = s.fvr.power_regulate_ratio;
    double rated_kvar = s.rated_reactive_power;
    if (pcc) {
        if (pcc->cfg.fvr_power_regulate_ratio != 0) {
            ratio = pcc->cfg.fvr_power_regulate_ratio;
        }
        if (pcc->cfg.rated_reactive_power > 0) {
            rated_kvar = pcc->cfg.rated_reactive_power;
        }
    }
    const double one_percent = 0.01 * v.rated;
    v.gainPerUnit = one_percent > 0 ? fabs(ratio) * rated_kvar / one_percent : 0;
    v.limit = fabs(static_cast<double>(s.fvr.power_limit_ratio)) * rated_kvar;
    v.holdNs = secondsNs(s.fvr.hold_time);
    v.debounceCycles = s.ffr.frequency_offset_difference;
    v.eau = pcc ? eauIndexOf(para_data, pcc->cfg.bind_eau) : CONTROL_NONE;
    v.plausibleLow = v.rated * (1 - kVoltagePlausible);
    v.plausibleHigh = v.rated * (1 + kVoltagePlausible);
    waveSteps(&v, s.fvr.wavetest_start_voltage, s.fvr.wavetest_end_voltage, s.fvr.wavetest_step_voltage,
        s.fvr.wavetest_step_time, s.fvr.simulate_timeout_time);

    c.fpuConfigured = s.fpu.enable;
    c.fpuBothSignals = s.fpu.start_signal_mode == 2;
    c.fpuSignalMask = para_data->fpu_signal_mask & 0x3;
    c.fpuHoldNs = secondsNs(s.fpu.hold_time);

    const uint16_t addresses[CONTROL_SIGNALS] = { s.signal.remote_local_switch_related_di_address,
        s.signal.ccs_enable_switch_related_di_address, s.signal.ffr_enable_switch_related_di_address,
        s.signal.fvr_enable_switch_related_di_address, s.signal.fpu_enable_switch_related_di_address,
        s.signal.fpu_start_signal_1_related_di_address, s.signal.fpu_start_signal_2_related_di_address };
    for (int i = 0; i < CONTROL_SIGNALS; i++) {
        ControlDi& d = c.di[i];
        d.address = addresses[i];
        uint16_t bus = 0;
        controlDiOf(d.address, &bus, &d.bit);
        d.eau = d.address == 0 ? CONTROL_NONE : eauIndexOf(para_data, bus);
    }

    // Each PCS's PCC, from the station tree: PCC -> its EAUs -> their CCUs.
    for (int i = 0; i < CONTROL_PCS_MAX; i++) {
        c.pcsPcc[i] = CONTROL_NONE;
    }
    for (int p = 0; p < para_data->pccIndex && p < ECAT_PCC_MAX; p++) {
        const sPCC* node = para_data->pccArray[p];
        const sEAU* e = node ? node->eauHead : nullptr;
        for (int ne = 0; e && ne < kListMax; ne++, e = e->next) {
            const sCCU* u = e->ccu_head;
            for (int nu = 0; u && nu < kListMax; nu++, u = u->next) {
                const int j = ccuIndexOf(para_data, u);
                for (int k = 0; j != CONTROL_NONE && k < CCU_PCS_NUMBER; k++) {
                    c.pcsPcc[j * CCU_PCS_NUMBER + k] = p;
                }
            }
        }
    }
    return 1;
}

void controlStateInit(ControlState* para_state)
{
    memset(para_state, 0, sizeof *para_state);
    para_state->wave.end = CONTROL_WAVE_RUNNING;
}

void controlPcsLimit(uint8_t para_max_charge_pct, uint8_t para_max_discharge_pct, int para_rated_kw,
    int para_rated_kvar, int16_t* para_active_min, int16_t* para_active_max, int16_t* para_reactive_max)
{
    const int64_t kw = para_rated_kw < 0 ? 0 : para_rated_kw;
    *para_active_min = clamp16(-(static_cast<int64_t>(para_max_charge_pct) * kw) / 100, INT16_MIN, INT16_MAX);
    *para_active_max = clamp16((static_cast<int64_t>(para_max_discharge_pct) * kw) / 100, INT16_MIN, INT16_MAX);
    *para_reactive_max = clamp16(para_rated_kvar < 0 ? 0 : para_rated_kvar, INT16_MIN, INT16_MAX);
}

int32_t controlShare(int32_t para_total, bool para_reactive, const ControlPcsIn* para_pcs, const uint8_t* para_use,
    int para_count, int16_t* para_out)
{
    const bool negative = para_total < 0;
    const int64_t want = negative ? -static_cast<int64_t>(para_total) : para_total;
    int64_t total_room = 0;
    for (int i = 0; i < para_count; i++) {
        total_room += para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
    }
    int64_t given = 0;
    for (int i = 0; i < para_count; i++) {
        const int64_t h = para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
        const int64_t share = total_room == 0 ? 0 : want >= total_room ? h : want * h / total_room;
        para_out[i] = static_cast<int16_t>(negative ? -share : share);
        given += share;
    }
    for (int i = 0; i < para_count && given < want && want < total_room; i++) {
        const int64_t h = para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
        const int64_t now = negative ? -static_cast<int64_t>(para_out[i]) : para_out[i];
        if (now < h) {
            para_out[i] = static_cast<int16_t>(negative ? -(now + 1) : now + 1);
            given++;
        }
    }
    return static_cast<int32_t>(negative ? -given : given);
}

int controlWaveStart(
    const ControlConfig& para_cfg, ControlState* para_state, ControlFunction para_function, const char** para_error)
{
    const char* why = nullptr;
    const ControlCurve* c = para_function == CONTROL_FFR ? &para_cfg.ffr
        : para_function == CONTROL_FVR                   ? &para_cfg.fvr
                                                         : nullptr;
    if (!c) {
        why = "wave test: only ffr and fvr have one";
    } else if (!para_state->linkUp) {
        why = "wave test: the link is not up";
    } else if (!c->configured) {
        why = "wave test: the function is not enabled in the station file";
    } else if (para_state->curve[para_function].state == CONTROL_OFF) {
        why = "wave test: the function is switched off";
    } else if (para_state->wave.active || para_state->waveRequest == 1) {
        why = "wave test: one is already running";
    } else if (c->waveStepNs <= 0) {
        why = "wave test: wavetest_step_time is 0";
    }
    if (why) {
        if (para_error) {
            *para_error = why;
        }
        return -1;
    }
    para_state->waveRequest = 1;
    para_state->waveFunction = para_function;
    return 1;
}

int controlWaveStop(ControlState* para_state, const char** para_error)
{
    if (!para_state->wave.active && para_state->waveRequest != 1) {
        if (para_error) {
            *para_error = "wave test: none is running";
        }
        return -1;
    }
    para_state->waveRequest = 2;
    return 1;
}

void controlStep(
    const ControlConfig& para_cfg, ControlState* para_state, const ControlInputs& para_in, ControlOutputs* para_out)
{
    ControlState& st = *para_state;
    ControlOutputs& out = *para_out;
    const int64_t dt = st.lastNowNs == 0 ? 0 : para_in.nowNs - st.lastNowNs;
    const bool overran = (st.lastNowNs != 0 && dt > para_cfg.lateNs) || para_in.lastStepNs > para_cfg.stepBudgetNs;
    st.lastNowNs = para_in.nowNs;
    st.linkUp = para_in.linkUp ? 1 : 0;

    // --- the switches -------------------------------------------------------
    bool cut = false;
    const uint8_t remote
        = signalOf(para_cfg, &st, para_in, CONTROL_DI_REMOTE, para_in.remoteSetting ? 1 : 0, false, &cut);
    const uint8_t ccs_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_CCS, 1, false, &cut);
    const uint8_t ffr_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FFR, 1, false, &cut);
    const uint8_t fvr_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FVR, 1, false, &cut);
    const uint8_t fpu_switch = signalOf(para_cfg, &st, para_in, CONTROL_DI_FPU, 1, false, &cut);
    const uint8_t start_1 = signalOf(para_cfg, &st, para_in, CONTROL_DI_START_1, 0, true, &cut);
    const uint8_t start_2 = signalOf(para_cfg, &st, para_in, CONTROL_DI_START_2, 0, true, &cut);
    const bool ccs = ccs_switch && para_in.ccsRuntime && !para_in.shuttingDown;
    const bool enabled[CONTROL_FUNCTIONS] = {
        ccs && para_cfg.ffr.configured && ffr_switch && para_in.runtime[CONTROL_FFR],
        ccs && para_cfg.fvr.configured && fvr_switch && para_in.runtime[CONTROL_FVR],
        ccs && para_cfg.fpuConfigured && fpu_switch && para_in.runtime[CONTROL_FPU],
    };

    // --- the wave test's requests and steps ---------------------------------------
    ControlWaveReport& w = st.wave;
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
        if (testing) {
            value = w.step[w.steps - 1].simulated;
        } else {
            alarms = measure(para_cfg, c, f == CONTROL_FVR, para_in, &value);
        }
        if (overran) {
            alarms |= CONTROL_ALARM_OVERRUN;
        }
        if (!enabled[f]) {
            alarms = static_cast<uint16_t>(c.configured ? alarms & CONTROL_ALARM_BINDING : 0);
        }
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
        if (st.fpuState == CONTROL_ARMED && start && !st.fpuStartBefore) {
            st.fpuState = CONTROL_ACTING;
            st.fpuSinceNs = para_in.nowNs;
            st.fpuPulse = 1;
        } else if (st.fpuState == CONTROL_ACTING && para_in.nowNs - st.fpuSinceNs >= para_cfg.fpuHoldNs) {
            st.fpuState = CONTROL_ARMED;
        }
    }
    st.fpuStartBefore = start ? 1 : 0;
    const bool fpu_acting = st.fpuState == CONTROL_ACTING;

    // --- set points: base, the responses shared out, the limit rule -----------------
    const int n = para_cfg.pcsCount;
    uint8_t use_all[CONTROL_PCS_MAX];
    uint8_t use_pcc[CONTROL_PCS_MAX];
    int16_t share_p[CONTROL_PCS_MAX];
    int16_t share_q[CONTROL_PCS_MAX];
    int64_t base_p_sum = 0;
    int64_t full_p_sum = 0;
    for (int i = 0; i < n; i++) {
        const ControlPcsIn& p = para_in.pcs[i];
        use_all[i] = p.inService && p.available;
        use_pcc[i] = use_all[i] && (para_cfg.fvrPcc == CONTROL_NONE || para_cfg.pcsPcc[i] == para_cfg.fvrPcc);
        base_p_sum += baseActive(p);
        full_p_sum += use_all[i] ? p.activeMax : baseActive(p);
    }
    const int32_t want_p = fpu_acting ? 0 : static_cast<int32_t>(lround(st.curve[CONTROL_FFR].response));
    const int32_t want_q = static_cast<int32_t>(lround(st.curve[CONTROL_FVR].response));
    const int32_t given_p = controlShare(want_p, false, para_in.pcs, use_all, n, share_p);
    const int32_t given_q = controlShare(want_q, true, para_in.pcs, use_pcc, n, share_q);
    out.fn[CONTROL_FFR].delivered = given_p;
    out.fn[CONTROL_FVR].delivered = given_q;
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
    for (int i = n; i < CONTROL_PCS_MAX; i++) {
        out.pcs[i].active_power_settings = 0;
        out.pcs[i].reactive_power_settings = 0;
    }
    ControlFunctionOut& fpu = out.fn[CONTROL_FPU];
    fpu.state = st.fpuState;
    fpu.value = NAN;
    fpu.deviation = NAN;
    fpu.response = fpu_acting ? static_cast<double>(full_p_sum - base_p_sum) : 0;
    fpu.delivered = fpu.response;
    fpu.alarms = 0;
    fpu.alarmsRaised = 0;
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
    ss.Bits.eau_di_cut = cut;
    ss.Bits.vexa_total_error = !para_in.linkUp || eau_error || ccu_error || pcs_error || fn_error;
    ss.Bits.vexa_total_warn = fn_warn;

    out.totalActive = static_cast<int32_t>(meas_p);
    out.totalReactive = static_cast<int32_t>(meas_q);
    out.totalActiveCmd = static_cast<int32_t>(cmd_p);
    out.totalReactiveCmd = static_cast<int32_t>(cmd_q);
    out.rtcMs = para_in.utcMs;
}

void controlInputsFromRecord(const ControlConfig& para_cfg, const sECatData* para_data, ControlInputs* para_in)
{
    for (int i = 0; i < para_cfg.eauCount; i++) {
        para_in->eau[i] = para_data->eauArray[i]->recvFromAi;
    }
    for (int j = 0; j < para_cfg.ccuCount; j++) {
        const sCCU* c = para_data->ccuArray[j];
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            ControlPcsIn& p = para_in->pcs[j * CCU_PCS_NUMBER + k];
            const sPCSAI& ai = c->recvFromAi.pcs[k];
            controlPcsLimit(ai.max_chargable_power, ai.max_dischargable_power, para_cfg.pcsRatedKw,
                para_cfg.pcsRatedKvar, &p.activeMin, &p.activeMax, &p.reactiveMax);
            p.measuredActive = ai.active_power;
            p.measuredReactive = ai.reactive_power;
            p.inService = c->cfg.pcs_enable[k] != 0;
        }
    }
}

void controlApply(const ControlConfig& para_cfg, const ControlOutputs& para_out, sECatData* para_data)
{
    for (int j = 0; j < para_cfg.ccuCount; j++) {
        sCCU* c = para_data->ccuArray[j];
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            c->sendToAo.pcs[k] = para_out.pcs[j * CCU_PCS_NUMBER + k];
        }
    }
    for (int i = 0; i < para_cfg.eauCount; i++) {
        para_data->eauArray[i]->sendToAo.rtc_ms_conut = para_out.rtcMs;
    }
    para_data->enable = para_out.enable;
    para_data->sys_enable = para_out.sysEnable;
    para_data->sys_status = para_out.sysStatus;
    para_data->task_status = para_out.task;
    para_data->t_pcs_active_power = para_out.totalActive;
    para_data->t_pcs_reactive_power = para_out.totalReactive;
    para_data->t_pcs_active_power_cmd = para_out.totalActiveCmd;
    para_data->t_pcs_reactive_power_cmd = para_out.totalReactiveCmd;
}

const char* controlStateName(ControlFunctionState para_state)
{
    switch (para_state) {
    case CONTROL_OFF:
        return "off";
    case CONTROL_ARMED:
        return "armed";
    case CONTROL_ACTING:
        return "acting";
    case CONTROL_HELD:
        return "held";
    case CONTROL_TESTING:
        return "testing";
    case CONTROL_BLOCKED:
        return "blocked";
    }
    return "?";
}

const char* controlTaskName(eTaskStatus para_task)
{
    switch (para_task) {
    case T_NONE:
        return "none";
    case T_EMS:
        return "ems";
    case T_FFR:
        return "ffr";
    case T_FVR:
        return "fvr";
    case T_FPU:
        return "fpu";
    case T_EXIT:
        return "exit";
    }
    return "?";
}
