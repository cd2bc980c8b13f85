// The control step's configuration from the station record (its ffr, fvr,
// fpu and switch settings, each PCS's PCC), the inputs read from the record
// and the outputs written into it each cycle, and the names of the states.
#include <math.h>
#include <string.h>

#include <vexa/control.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// Plausible measurements: 45-55 Hz for a 50 Hz station, the rated voltage +-30 %.
constexpr double kFrequencyPlausible = 0.1;
constexpr double kVoltagePlausible = 0.3;
// The safe stop's ramp, the step's lateness and its budget.
constexpr int64_t kSafeRampNs = kNsPerSecond;
constexpr int64_t kLateNs = 20 * 1000000;
constexpr int64_t kStepBudgetNs = 200 * 1000;
// The bound on a list walk of the station tree (a list never holds more).
constexpr int kListMax = CONTROL_CCU_MAX;

// The test is written as !(x > 0) so that NaN, like a zero or negative setting, gives 0. The wave
// test reads 0 as no timeout in waveTimeoutNs and as a reason to refuse the start in waveStepNs.
// Adding 0.5 rounds to the nearest nanosecond.
int64_t secondsNs(double para_s)
{
    if (!(para_s > 0)) {
        return 0;
    }
    return static_cast<int64_t>(para_s * static_cast<double>(kNsPerSecond) + 0.5);
}

// Null slots are skipped and the first of two equal addresses wins. CONTROL_NONE tells the caller
// that the binding names no EAU.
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
    // Compares pointers, not addresses, so a CCU of the PCC tree is found only if the tree links
    // the same object that ccuArray holds.
    for (int j = 0; j < para_data->ccuIndex && j < CONTROL_CCU_MAX; j++) {
        if (para_data->ccuArray[j] == para_ccu) {
            return j;
        }
    }
    return CONTROL_NONE;
}

// Counts the steps with both ends included, hence the + 1: 49.9 to 50.1 Hz by 0.05 is a span of
// 0.199997, or 3.99994 steps, which the added thousandth lifts past 4, so n is 5. A zero step or
// span leaves one step, held at waveStart.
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
    // The direction comes from the span and the sign of the setting is dropped, so waveAdvance can
    // add idx * waveStep whichever end is higher.
    para_c->waveStep = span < 0 ? -step : step;
    para_c->waveSteps = n > CONTROL_WAVE_STEPS_MAX ? CONTROL_WAVE_STEPS_MAX : n;
    para_c->waveStepNs = secondsNs(para_step_s);
    para_c->waveTimeoutNs = secondsNs(para_timeout_s);
}

} // namespace

// Addresses pair up per EAU: 5 gives 6 / 2 = 3 and di_1, 6 gives 7 / 2 = 3 and di_2. The sum is
// computed as int, so address 65535 does not wrap and gives 32768.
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
    // The counts are cut to the array sizes here because controlInputsFromRecord and controlApply
    // index with them without a further bound.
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
    // Hysteresis: a dead band of 0.05 Hz with a return difference of 0.02 Hz gives a return band
    // of 0.03 Hz, and a difference larger than the dead band is cut to 0.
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
    // The setting holds the PCC's address, not its index, so the array is searched. Without a
    // match pcc stays null and the station-wide ratio and rated power apply.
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
    // A PCC's own settings replace the station's: any non-zero ratio, a rated power only above 0.
    // This must come before the gain and the limit, which both use rated_kvar.
    if (pcc) {
        if (pcc->cfg.fvr_power_regulate_ratio != 0) {
            ratio = pcc->cfg.fvr_power_regulate_ratio;
        }
        if (pcc->cfg.rated_reactive_power > 0) {
            rated_kvar = pcc->cfg.rated_reactive_power;
        }
    }
    // With ratio 2, 1000 kvar and 400 V, one percent is 4 V and the gain is 2 * 1000 / 4 = 500
    // kvar per V. A rated voltage of 0 would divide by zero, so the gain is 0 then.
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

    // The order must follow ControlSignal, since position i here becomes the index into di that
    // those names stand for.
    const uint16_t addresses[CONTROL_SIGNALS] = { s.signal.remote_local_switch_related_di_address,
        s.signal.ccs_enable_switch_related_di_address, s.signal.ffr_enable_switch_related_di_address,
        s.signal.fvr_enable_switch_related_di_address, s.signal.fpu_enable_switch_related_di_address,
        s.signal.fpu_start_signal_1_related_di_address, s.signal.fpu_start_signal_2_related_di_address };
    for (int i = 0; i < CONTROL_SIGNALS; i++) {
        ControlDi& d = c.di[i];
        d.address = addresses[i];
        uint16_t bus = 0;
        controlDiOf(d.address, &bus, &d.bit);
        // Address 0 is settled before the lookup, as the bus address 0 from controlDiOf could
        // otherwise match an EAU whose address is 0.
        d.eau = d.address == 0 ? CONTROL_NONE : eauIndexOf(para_data, bus);
    }

    // Each PCS's PCC, from the station tree: PCC -> its EAUs -> their CCUs.
    for (int i = 0; i < CONTROL_PCS_MAX; i++) {
        // The memset left 0 here, which is a valid PCC index, so every entry becomes CONTROL_NONE
        // before the tree fills in those it reaches.
        c.pcsPcc[i] = CONTROL_NONE;
    }
    for (int p = 0; p < para_data->pccIndex && p < ECAT_PCC_MAX; p++) {
        const sPCC* node = para_data->pccArray[p];
        const sEAU* e = node ? node->eauHead : nullptr;
        // The counter ends the walk even if the list is linked into a loop.
        for (int ne = 0; e && ne < kListMax; ne++, e = e->next) {
            const sCCU* u = e->ccu_head;
            for (int nu = 0; u && nu < kListMax; nu++, u = u->next) {
                const int j = ccuIndexOf(para_data, u);
                // A CCU that ccuArray does not hold is skipped, as -1 would give a negative index.
                // CCU 3 under PCC 1 fills entries 12 to 15 with 1.
                for (int k = 0; j != CONTROL_NONE && k < CCU_PCS_NUMBER; k++) {
                    c.pcsPcc[j * CCU_PCS_NUMBER + k] = p;
                }
            }
        }
    }
    return 1;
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
            // Worked out anew on each call because the percentages are received values that can
            // change, while the ratings come from the configuration.
            controlPcsLimit(ai.max_chargable_power, ai.max_dischargable_power, para_cfg.pcsRatedKw,
                para_cfg.pcsRatedKvar, &p.activeMin, &p.activeMax, &p.reactiveMax);
            p.measuredActive = ai.active_power;
            p.measuredReactive = ai.reactive_power;
            p.inService = c->cfg.pcs_enable[k] != 0;
        }
    }
}

// Belongs after controlStep has filled para_out. The PCS index is formed as in
// controlInputsFromRecord, which keeps each set point with the PCS its limits came from.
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
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new state has no name here.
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
