// The control step's state as a snapshot carries it (vexa-link's control
// part fills it under the link, from what the step published in the cycle
// before) and the station picture passes on to every output: the task, each
// function's state, f and U, ΔP and ΔQ, the switches, the step's cost, the
// host clock and the wave test's report. Plain values only: the outputs
// format it without the control library (docs/grid-functions.md, the names;
// docs/status-json.md, the "control" object).
#ifndef VEXA_STATE_SNAPSHOT_CONTROL_H
#define VEXA_STATE_SNAPSHOT_CONTROL_H

#include <stdint.h>

constexpr int SNAPSHOT_CONTROL_FUNCTIONS = 3; // ffr, fvr, fpu
constexpr int SNAPSHOT_WAVE_STEPS_MAX = 64;

struct SnapshotControlFunction {
    const char* name = ""; // "ffr", "fvr", "fpu"
    const char* state = "off"; // off, armed, acting, held, testing, blocked
    int stateCode = 0; // the same as a number (docs/grid-functions.md)
    bool configured = false; // the block's enable setting
    bool runtime = true; // the command path's runtime enable
    uint16_t alarms = 0; // stale 1, implausible 2, overrun 4, binding 8, limited 16
    uint32_t alarmsRaised = 0;
    double value = 0; // f (Hz) / U (V) used; NaN when none
    double deviation = 0; // value - rated
    double response = 0; // ΔP (kW) / ΔQ (kvar) in force, before the PCS limits
    double delivered = 0; // of it, what the limits let through
};

struct SnapshotWaveStep {
    double simulated = 0; // Hz / V
    double commanded = 0; // ΔP / ΔQ at the step's end
    double measuredActive = 0; // the bound EAU's P, kW, mean over the step
    double measuredReactive = 0; // its Q, kvar
    uint32_t samples = 0;
};

struct SnapshotWave {
    bool any = false; // a test has run (or runs) since start
    const char* function = ""; // "ffr" / "fvr"
    const char* end = ""; // running, done, timeout, stopped, link down, disabled
    int endCode = 0; // the same as a number: 0 running .. 5 disabled (docs/modbus-map.md, wave_state - 1)
    bool active = false;
    int steps = 0;
    int plannedSteps = 0;
    uint64_t startCycle = 0;
    SnapshotWaveStep step[SNAPSHOT_WAVE_STEPS_MAX];
};

struct SnapshotControl {
    bool present = false; // the control step runs (vexa-link --control)
    const char* task = "none"; // none, ems, ffr, fvr, fpu, exit
    int taskCode = 0;
    bool remote = true; // the remote/local switch (or the setting when not wired)
    bool ccs = true; // station control
    bool ccsRuntime = true; // station control's runtime enable from the command path
    bool linkUp = false; // as the step saw it
    uint16_t enableWord = 0; // the station record's enable, sys_enable, sys_status
    uint16_t sysEnableWord = 0;
    uint16_t sysStatusWord = 0;
    int32_t totalActive = 0; // t_pcs_active_power: measured, kW
    int32_t totalReactive = 0;
    int32_t totalActiveCmd = 0; // what is packed
    int32_t totalReactiveCmd = 0;
    SnapshotControlFunction fn[SNAPSHOT_CONTROL_FUNCTIONS];
    // The step's cost in the cycle thread.
    uint64_t steps = 0; // steps run
    int64_t lastStepNs = 0;
    int64_t maxStepNs = 0;
    int64_t meanStepNs = 0;
    uint64_t overruns = 0; // steps longer than the budget, or later than the late bound after the one before
    int64_t budgetNs = 0;
    // The host clock (adjtimex): synchronised by NTP / PTP, its error bound.
    bool clockKnown = false;
    bool clockSynced = false;
    int64_t clockMaxErrorUs = 0;
    bool clockAlarm = false; // unsynchronised and the alarm is on
    uint64_t rtcMs = 0; // what the EAUs' rtc_ms_conut carries
    // ffr's curve, for a plot of ΔP against f: the rated frequency, the dead
    // band (Hz), the gain (kW per Hz beyond the band), the limit (kW).
    double ffrRated = 50;
    double ffrDeadBand = 0;
    double ffrGain = 0;
    double ffrLimit = 0;
    SnapshotWave wave;
};

#endif
