// The wave tests of ffr and fvr: started and stopped by the caller, each
// cycle's simulated value and the measured response recorded by the step.
#include <string.h>

#include <vexa/uint.h>

#include "control_parts.h"

namespace control_parts {

// The order of the tests decides which reason is reported when several hold: link, enable,
// timeout, then the last step.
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
        // The step follows from elapsed time, not from a count of cycles: with 2 s steps, 5 s
        // gives idx 2, the third value. A step time of 0 yields plannedSteps and so ends the test
        // instead of dividing by zero.
        const int64_t idx = para_c.waveStepNs > 0 ? elapsed / para_c.waveStepNs : w.plannedSteps;
        if (idx >= w.plannedSteps) {
            end = CONTROL_WAVE_DONE;
        } else if (idx + 1 > w.steps) {
            w.steps = static_cast<int>(idx + 1);
            ControlWaveStep& st = w.step[w.steps - 1];
            memset(&st, 0, sizeof st);
            // Multiplied from the start rather than added up, so rounding does not build up: 49.9
            // + 2 * 0.05 = 50.0.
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
    // Needs steps of at least 1, so waveAdvance must have opened a step first.
    ControlWaveStep& st = para_w->step[para_w->steps - 1];
    // Written before the freshness test and overwritten on each call, so the step's last value
    // stays even when the EAU gives no fresh sample.
    st.commanded = para_commanded;
    if (para_c.eau == CONTROL_NONE || para_in.eauFresh[para_c.eau] != CONTROL_FRESH) {
        return;
    }
    Unit unit(para_cfg.ptRatio, para_cfg.ctRatio);
    const sEAUAI& a = para_in.eau[para_c.eau];
    const double p = unit.getPower(a.active_power, 1000.0f, true);
    const double q = unit.getPower(a.reactive_power, 1000.0f, true);
    // Running mean, with the count raised first as it is the divisor: 10 then 14 gives 10 + (14 -
    // 10) / 2 = 12.
    st.samples++;
    st.measuredActive += (p - st.measuredActive) / st.samples;
    st.measuredReactive += (q - st.measuredReactive) / st.samples;
}

} // namespace control_parts

int controlWaveStart(
    const ControlConfig& para_cfg, ControlState* para_state, ControlFunction para_function, const char** para_error)
{
    const char* why = nullptr;
    const ControlCurve* c = para_function == CONTROL_FFR ? &para_cfg.ffr
        : para_function == CONTROL_FVR                   ? &para_cfg.fvr
                                                         : nullptr;
    // Tested first because curve has entries for ffr and fvr only; the later index with
    // para_function relies on it.
    if (!c) {
        why = "wave test: only ffr and fvr have one";
    } else if (!para_state->linkUp) {
        why = "wave test: the link is not up";
    } else if (!c->configured) {
        why = "wave test: the function is not enabled in the station file";
    } else if (para_state->curve[para_function].state == CONTROL_OFF) {
        why = "wave test: the function is switched off";
    } else if (para_state->wave.active || para_state->waveRequest == 1) {
        // A start still waiting for the next step counts as running.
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
    // Also replaces a start that is still waiting, as one field holds the request.
    para_state->waveRequest = 2;
    return 1;
}
