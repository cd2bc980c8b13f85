// The station's control step: frequency response (ffr), voltage response
// (fvr), the digitally started emergency power support (fpu), the wave tests,
// the switches, the task and the station's status words, computed once per
// link cycle from the measurements just unpacked.
//
// Plain records and functions. controlConfigBuild runs once at start-up; the
// per-cycle calls (controlInputsFromRecord, controlStep, controlApply) allocate
// nothing, do no I/O and take a time bounded by the station's size. They run
// on the thread that holds the link (the engine's unpack hook); the wave-test
// calls come from the command path, which holds the link too.
//
// The formulas, the DI rule, the priorities and the safe behaviours are
// described in docs/grid-functions.md.
#ifndef VEXA_CONTROL_CONTROL_H
#define VEXA_CONTROL_CONTROL_H

#include <stdint.h>

#include <vexa/ECatMain.h>

constexpr int CONTROL_EAU_MAX = ECAT_EAU_MAX; // 16
constexpr int CONTROL_CCU_MAX = ECAT_CCU_MAX; // 64
constexpr int CONTROL_PCS_MAX = ECAT_CCU_MAX * CCU_PCS_NUMBER; // 256: PCS j * 4 + k is CCU j's PCS k
constexpr int CONTROL_WAVE_STEPS_MAX = 64; // steps a wave test report keeps
constexpr int CONTROL_NONE = -1; // "no such EAU / PCC"

// How old a node's values are, as the command path's freshness tells it.
enum ControlFreshness : uint8_t {
    CONTROL_NEVER = 0, // no data reply has carried the node yet
    CONTROL_STALE = 1, // the last one is older than the staleness bound
    CONTROL_FRESH = 2, // carried by this cycle's data replies
};

enum ControlFunction : uint8_t { CONTROL_FFR = 0, CONTROL_FVR = 1, CONTROL_FPU = 2 };
constexpr int CONTROL_FUNCTIONS = 3;

// A function's state, as every output shows it.
enum ControlFunctionState : uint8_t {
    CONTROL_OFF = 0, // not enabled (setting, switch, runtime enable or station control)
    CONTROL_ARMED = 1, // enabled, measurement usable, no response
    CONTROL_ACTING = 2, // response in force
    CONTROL_HELD = 3, // back inside the return band: still in force for hold_time
    CONTROL_TESTING = 4, // a wave test feeds the function
    CONTROL_BLOCKED = 5, // measurement unusable or the step overran: response ramps to the base
};

// Alarm bits of a function (ControlFunctionOut::alarms).
enum ControlAlarm : uint16_t {
    CONTROL_ALARM_STALE = 1u << 0, // bound EAU stale or never heard from
    CONTROL_ALARM_IMPLAUSIBLE = 1u << 1, // raw word 0 / 0xFFFF, or value outside its plausible range
    CONTROL_ALARM_OVERRUN = 1u << 2, // the step came late or took too long
    CONTROL_ALARM_BINDING = 1u << 3, // the bound EAU / PCC is not in the station file
    CONTROL_ALARM_LIMITED = 1u << 4, // the PCS limits took part of the response
};

// Why a wave test ended (ControlWaveReport::end).
enum ControlWaveEnd : uint8_t {
    CONTROL_WAVE_RUNNING = 0,
    CONTROL_WAVE_DONE = 1, // the last step ran its time
    CONTROL_WAVE_TIMEOUT = 2, // simulate_timeout_time elapsed first
    CONTROL_WAVE_STOPPED = 3, // controlWaveStop
    CONTROL_WAVE_LINK_DOWN = 4, // the link went down
    CONTROL_WAVE_DISABLED = 5, // the function was switched off
};

// --- configuration, built once ------------------------------------------------------

// One response curve (ffr in Hz and kW, fvr in V and kvar).
typedef struct __CONTROL_CURVE__ {
    bool configured; // the block's enable setting
    double rated; // rated_frequency (Hz) / rated_voltage (V)
    double deadBand; // frequency_frozen_zone / voltage_frozen_zone
    double returnBand; // deadBand - return difference (never below 0)
    double gainPerUnit; // kW per Hz (ffr); kvar per V (fvr): ratio * rated power / unit
    double limit; // power_limit_ratio * rated power (kW / kvar)
    int64_t holdNs; // hold_time
    int debounceCycles; // frequency_offset_difference (fvr: the same setting)
    int eau; // index into the station's eauArray of the bound EAU, or CONTROL_NONE
    double plausibleLow; // outside [low, high] the value is implausible
    double plausibleHigh;
    // Wave test.
    double waveStart;
    double waveEnd;
    double waveStep; // signed: towards waveEnd
    int waveSteps; // steps from waveStart to waveEnd, at most CONTROL_WAVE_STEPS_MAX
    int64_t waveStepNs;
    int64_t waveTimeoutNs;
} ControlCurve;

// Where one DI-bound signal comes from: the EAU's di_1 or di_2.
typedef struct __CONTROL_DI__ {
    uint16_t address; // the DI address of the station file; 0: not wired
    int eau; // eauArray index, or CONTROL_NONE (not wired, or no EAU of that bus address)
    int bit; // 1: di_1, 2: di_2
} ControlDi;

enum ControlSignal : uint8_t {
    CONTROL_DI_REMOTE = 0,
    CONTROL_DI_CCS = 1,
    CONTROL_DI_FFR = 2,
    CONTROL_DI_FVR = 3,
    CONTROL_DI_FPU = 4,
    CONTROL_DI_START_1 = 5,
    CONTROL_DI_START_2 = 6,
};
constexpr int CONTROL_SIGNALS = 7;

typedef struct __CONTROL_CONFIG__ {
    ControlCurve ffr;
    ControlCurve fvr;
    // fpu
    bool fpuConfigured;
    bool fpuBothSignals; // start_signal_mode 2: both wired signals; otherwise either
    uint16_t fpuSignalMask; // bit 0: start signal 1 wired, bit 1: start signal 2
    int64_t fpuHoldNs;
    ControlDi di[CONTROL_SIGNALS];
    int fvrPcc; // pccArray index of fvr_pcc_number, or CONTROL_NONE
    int eauCount; // eauIndex
    int ccuCount; // ccuIndex
    int pcsCount; // ccuCount * 4
    int pcsPcc[CONTROL_PCS_MAX]; // the pccArray index each PCS sits under, or CONTROL_NONE
    int ptRatio;
    int ctRatio;
    int pcsRatedKw; // pcs_rated_active_power
    int pcsRatedKvar; // pcs_rated_reactive_power
    // The safe stop: a response whose measurement fails falls to zero at
    // limit / safeRampNs (the whole limit in that time).
    int64_t safeRampNs;
    int64_t lateNs; // a step later than this after the last one overran
    int64_t stepBudgetNs; // a step that took longer than this overran
} ControlConfig;

// Builds the configuration from the loaded station record. Returns 1, or -1
// with the reason in para_error (a binding that names no EAU / PCC is not a
// failure: the function then stays off with CONTROL_ALARM_BINDING).
int controlConfigBuild(const sECatData* para_data, ControlConfig* para_cfg, const char** para_error);

// The DI rule: DI address a >= 1 is input di_1 (a odd) or di_2 (a even) of
// the EAU whose bus address is (a + 1) / 2; 0 is not wired.
void controlDiOf(uint16_t para_address, uint16_t* para_eau_bus_address, int* para_bit);

// --- per cycle -----------------------------------------------------------------

// One PCS's side of the limit rule, in kW / kvar, and its base set point.
typedef struct __CONTROL_PCS_IN__ {
    int16_t baseActive; // from the command path
    int16_t baseReactive;
    int16_t activeMin; // -(max_chargable_power % of the PCS rating)
    int16_t activeMax; // max_dischargable_power % of the PCS rating
    int16_t reactiveMax; // the PCS's rated reactive power (symmetric)
    int16_t measuredActive;
    int16_t measuredReactive;
    uint8_t inService; // pcs_enable: 0 takes the PCS out (set points 0)
    uint8_t available; // in service, current and not faulted: may take a share
    uint8_t connected; // its CCU's data is fresh
} ControlPcsIn;

typedef struct __CONTROL_INPUTS__ {
    uint64_t cycle; // the link cycle (TransmitUnpacked::cycle)
    int64_t nowNs; // monotonic clock
    int64_t lastStepNs; // how long the previous step took, measured by the caller; 0: unknown
    uint64_t utcMs; // the controller's UTC time, for the EAUs' rtc_ms_conut
    sEAUAI eau[CONTROL_EAU_MAX]; // raw words as unpacked (eauArray order)
    ControlFreshness eauFresh[CONTROL_EAU_MAX];
    ControlFreshness ccuFresh[CONTROL_CCU_MAX];
    ControlPcsIn pcs[CONTROL_PCS_MAX];
    uint8_t linkUp; // the management exchange succeeds
    uint8_t baseInForce; // the command path has a task (EMS) in force
    uint8_t remoteSetting; // remote (1) / local (0) when no switch is wired
    uint8_t ccsRuntime; // station control enabled by command
    uint8_t runtime[CONTROL_FUNCTIONS]; // ffr / fvr / fpu enabled by command
    uint8_t isHost; // this unit is the host (vexa_is_host)
    uint8_t shuttingDown; // the program is ending: T_EXIT
} ControlInputs;

// One function's state for the snapshot.
typedef struct __CONTROL_FUNCTION_OUT__ {
    ControlFunctionState state;
    uint16_t alarms; // ControlAlarm bits in force this cycle
    uint32_t alarmsRaised; // alarms that came up since start (counts rising edges)
    double value; // f (Hz) / U (V) the function used; NaN when none
    double deviation; // value - rated
    double response; // ΔP (kW) / ΔQ (kvar) in force, before the PCS limits
    double delivered; // of it, what the limits let through (kW / kvar)
} ControlFunctionOut;

typedef struct __CONTROL_WAVE_STEP__ {
    double simulated; // the step's frequency (Hz) / voltage (V)
    double commanded; // ΔP / ΔQ in force at the step's end
    double measuredActive; // the bound EAU's P (kW), mean over the step
    double measuredReactive; // its Q (kvar)
    uint32_t samples; // fresh measurements in the mean
} ControlWaveStep;

typedef struct __CONTROL_WAVE_REPORT__ {
    ControlFunction function;
    ControlWaveEnd end;
    uint8_t active; // 1 while running
    int steps; // steps done or in progress
    int plannedSteps;
    int64_t startNs;
    uint64_t startCycle;
    ControlWaveStep step[CONTROL_WAVE_STEPS_MAX];
} ControlWaveReport;

typedef struct __CONTROL_OUTPUTS__ {
    sPCSAO pcs[CONTROL_PCS_MAX]; // set points to pack (CCU j's PCS k at j * 4 + k)
    eTaskStatus task;
    uVEXAEnable enable; // the switches as read (1: remote / enabled)
    uSysEnable sysEnable;
    uSysStatus sysStatus;
    int32_t totalActive; // t_pcs_active_power: measured, kW
    int32_t totalReactive;
    int32_t totalActiveCmd; // t_pcs_active_power_cmd: what is packed, kW
    int32_t totalReactiveCmd;
    ControlFunctionOut fn[CONTROL_FUNCTIONS];
    uint64_t rtcMs; // for every EAU's sendToAo.rtc_ms_conut
} ControlOutputs;

// What the step carries from one cycle to the next.
typedef struct __CONTROL_CURVE_STATE__ {
    ControlFunctionState state;
    int beyond; // consecutive cycles beyond the dead band
    int64_t heldSinceNs;
    double response; // ΔP / ΔQ in force
    uint16_t alarms;
    uint32_t alarmsRaised;
} ControlCurveState;

typedef struct __CONTROL_STATE__ {
    ControlCurveState curve[2]; // ffr, fvr
    ControlFunctionState fpuState;
    int64_t fpuSinceNs;
    uint8_t fpuStartBefore; // the start condition in the last cycle (edge)
    uint8_t fpuPulse;
    uint8_t di[CONTROL_SIGNALS]; // last known DI values (kept while the EAU is stale)
    uint8_t diKnown[CONTROL_SIGNALS];
    int64_t lastNowNs; // 0: no step yet
    uint8_t linkUp; // as the last step saw it
    ControlWaveReport wave;
    uint8_t waveRequest; // 1: start at the next step; 2: stop
    ControlFunction waveFunction;
} ControlState;

// Clears the state: every function off, no wave test.
void controlStateInit(ControlState* para_state);

// The step: reads the inputs, advances the functions and writes every output.
void controlStep(
    const ControlConfig& para_cfg, ControlState* para_state, const ControlInputs& para_in, ControlOutputs* para_out);

// Fills the inputs the station record holds: the EAUs' raw words, each PCS's
// limits by the command path's rule (the charge / discharge percentages of
// the PCS rating, the rated reactive power), measured powers and pcs_enable.
// Leaves the freshness, the base set points, available / connected and the
// command path's switches to the caller.
void controlInputsFromRecord(const ControlConfig& para_cfg, const sECatData* para_data, ControlInputs* para_in);

// Writes the outputs into the station record: every CCU's set points, every
// EAU's rtc_ms_conut, enable, sys_enable, sys_status, task_status, t_pcs_*.
void controlApply(const ControlConfig& para_cfg, const ControlOutputs& para_out, sECatData* para_data);

// The command path's wave-test calls. Start: 1, or -1 with the reason
// (link not up, function off or not configured, a test already running).
// The test begins at the next step. Stop: 1, or -1 when none runs.
int controlWaveStart(
    const ControlConfig& para_cfg, ControlState* para_state, ControlFunction para_function, const char** para_error);
int controlWaveStop(ControlState* para_state, const char** para_error);

// The one limit rule for one PCS, as the command path applies it: the
// percentages of the rating, the rated reactive power either way.
void controlPcsLimit(uint8_t para_max_charge_pct, uint8_t para_max_discharge_pct, int para_rated_kw,
    int para_rated_kvar, int16_t* para_active_min, int16_t* para_active_max, int16_t* para_reactive_max);

// Shares a station ΔP (para_reactive false) or ΔQ over the available PCS
// (para_use: 1 for those that may take part), in proportion to each one's
// room from its base to its limit in that direction; what rounding leaves,
// one unit each to the first with room. Writes each PCS's share; returns the
// total given (at most the room there is).
int32_t controlShare(int32_t para_total, bool para_reactive, const ControlPcsIn* para_pcs, const uint8_t* para_use,
    int para_count, int16_t* para_out);

const char* controlStateName(ControlFunctionState para_state);
const char* controlTaskName(eTaskStatus para_task);

#endif
