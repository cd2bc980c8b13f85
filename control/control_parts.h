// What the control step's files share (control.h): the limit rule's
// clamps (control_shares.cpp) and the wave test's cycle (control_wave.cpp),
// both called by the step (control.cpp).
#ifndef VEXA_CONTROL_CONTROL_PARTS_H
#define VEXA_CONTROL_CONTROL_PARTS_H

#include <stdint.h>

#include <vexa/control.h>

namespace control_parts {

int16_t clamp16(int64_t para_v, int64_t para_lo, int64_t para_hi);
// The base as the limit rule lets it stand.
int16_t baseActive(const ControlPcsIn& para_p);
int16_t baseReactive(const ControlPcsIn& para_p);

void waveAdvance(
    const ControlCurve& para_c, ControlWaveReport* para_w, const ControlInputs& para_in, bool para_enabled);
void waveRecord(const ControlConfig& para_cfg, const ControlCurve& para_c, ControlWaveReport* para_w,
    const ControlInputs& para_in, double para_commanded);

} // namespace control_parts

#endif
