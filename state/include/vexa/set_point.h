// Set points: the one record every source of them fills (a Modbus master
// through the gateway, the gateway's watchdog and station enable, the
// command line, a Sparkplug B command over MQTT, and whatever comes later),
// the request that carries them to the supervisor, and the one rule of a
// PCS's limits.
//
// A request is applied by the supervisor at one cycle boundary, under the
// link, as a whole or not at all: every set point in it is checked against
// the limits its PCS reports in the CCU record at that moment
// (setPointLimit), and one that is outside them, or names a CCU or a PCS the
// station does not have, refuses the request. The gateway checks a master's
// values against its last picture with the same rule, so as to answer
// exception 3 at once; the supervisor's check is the one that counts.
//
// A request lives with its submitter (the gateway's pool, the program's one
// for the command line) from submit() until the supervisor completes it;
// nothing here allocates.
#ifndef VEXA_STATE_SET_POINT_H
#define VEXA_STATE_SET_POINT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vexa/ECatMain.h>
#include <vexa/ccu.h>
#include <vexa/pcs.h>

// Which values of a set point are written.
enum SetPointField {
    SET_ACTIVE = 1, // sendToAo.pcs[pcs].active_power_settings
    SET_REACTIVE = 2, // sendToAo.pcs[pcs].reactive_power_settings
};

// One PCS's set points, in the record's own units (kW and kvar words).
struct SetPoint {
    int ccu = 0; // index in the station's CCU records (ccuArray order)
    int pcs = 0; // 0 .. CCU_PCS_NUMBER - 1
    unsigned fields = SET_ACTIVE | SET_REACTIVE;
    int16_t active = 0;
    int16_t reactive = 0;
};

// Where a request comes from.
enum SetPointSource {
    SET_FROM_COMMAND_LINE = 0, // vexa-link --set-point
    SET_FROM_MASTER, // a Modbus master wrote set points
    SET_FROM_ENABLE, // a master wrote the station enable (and perhaps set points with it)
    SET_FROM_FALLBACK, // the gateway's watchdog lapsed: the station disabled, the master's set points 0
    SET_FROM_MQTT, // a Sparkplug B DCMD (vexa-link --mqtt --mqtt-commands)
    SET_FROM_IEC104, // an IEC 60870-5-104 command (vexa-link --iec104)
    SET_SOURCES
};

// Which set points are in force while the station is enabled.
enum DispatchMode {
    DISPATCH_PER_PCS = 0, // each PCS at its own set point (SetPoint)
    DISPATCH_STATION = 1, // one station P/Q shared across the available PCS (dispatch.h)
};

// What a request changes besides per-PCS set points.
enum SetPointControl {
    SET_CONTROL_ENABLE = 1, // SetPointRequest::enable
    SET_CONTROL_MODE = 2, // SetPointRequest::mode
    // The station set point's two halves, each on its own: a request carries
    // only the half its source set, and the other stays as the set-point
    // state holds it (whoever set it last).
    SET_CONTROL_STATION_P = 4, // SetPointRequest::stationActive
    SET_CONTROL_STATION_Q = 8, // SetPointRequest::stationReactive
    SET_CONTROL_STATION = SET_CONTROL_STATION_P | SET_CONTROL_STATION_Q, // both
    SET_CONTROL_RAMP = 16, // SetPointRequest::rampActive and rampReactive, together
    // The control step's commands (vexa-link --control): the runtime
    // enables of its functions and station control, and a wave test's start
    // or stop. Applied by the control step's command sink, under the link.
    SET_CONTROL_FUNCTIONS = 32, // SetPointRequest::functionMask / functionEnable
    SET_CONTROL_WAVE = 64, // SetPointRequest::wave
};

// SetPointRequest::functionMask bits: which runtime enables the request sets.
enum SetPointFunction { SET_FUNCTION_FFR = 1, SET_FUNCTION_FVR = 2, SET_FUNCTION_FPU = 4, SET_FUNCTION_CCS = 8 };
// SetPointRequest::wave.
enum SetPointWave { SET_WAVE_START_FFR = 1, SET_WAVE_START_FVR = 2, SET_WAVE_STOP = 3 };

// The most a ramp rate may be, kW/s or kvar/s (0: no ramp, a step).
constexpr int32_t SET_RAMP_MAX = 1000000;

// "command line", "modbus master", "modbus enable", "modbus watchdog", "mqtt".
const char* setPointSourceName(int para_source);

// Why a request was not applied.
enum SetPointRefusal {
    SET_REFUSED_NONE = 0,
    SET_REFUSED_NO_CCU, // the CCU index is not one of the station's
    SET_REFUSED_NO_PCS, // the PCS index is not 0..3
    SET_REFUSED_FIELDS, // no field, or one this record does not know
    SET_REFUSED_ACTIVE, // the active value is outside the PCS's limits
    SET_REFUSED_REACTIVE, // the reactive value is outside them
    SET_REFUSED_STOPPED, // the supervisor stopped before a boundary took it
    SET_REFUSED_STATION_ACTIVE, // the station P is outside what the available PCS can take
    SET_REFUSED_STATION_REACTIVE, // the station Q likewise
    SET_REFUSED_CONTROL, // an enable other than 0/1, or a mode the station does not know
    SET_REFUSED_LINK, // set points while the link carries no data
    SET_REFUSED_STALE, // a PCS set point while its CCU's data is not current
    SET_REFUSED_LOCAL, // a remote source while the station's remote/local switch is at local
    SET_REFUSED_NO_CONTROL, // a control-step command, and the control step does not run
    SET_REFUSED_WAVE, // the control step refused the wave test's start or stop (SetPointRequest::why)
};

// A PCS's set-point limits, in kW and kvar: what it reports it can take now
// (charge and discharge limits, percent of its rating) times the station
// file's ratings. 0 is always within them.
struct SetPointLimit {
    int16_t activeMin; // -(charge limit)
    int16_t activeMax; // discharge limit
    int16_t reactiveMax; // the rated reactive power, either sign
};

SetPointLimit setPointLimit(const sPCSAI& para_ai, int para_rated_kw, int para_rated_kvar);
// SET_REFUSED_NONE when the fields asked for are within the limits, else
// SET_REFUSED_ACTIVE or SET_REFUSED_REACTIVE.
int setPointCheck(const SetPointLimit& para_limit, const SetPoint& para_point);

// Every PCS of a full station, so that a gateway's fallback to 0 or the
// command line's values reach them all at the same cycle boundary.
constexpr int SET_POINT_REQUEST_MAX = ECAT_CCU_MAX * CCU_PCS_NUMBER; // 256

struct SetPointRequest {
    int source = SET_FROM_MASTER; // SetPointSource
    uint32_t sequence = 0; // the source's own numbering, for its lines
    int count = 0;
    SetPoint points[SET_POINT_REQUEST_MAX];
    // SetPointControl bits: the station-wide values the request sets too. A
    // request holds set points, controls, or both.
    unsigned controls = 0;
    int enable = 0; // SET_CONTROL_ENABLE: 1 the sources' set points, 0 every PCS at 0
    int mode = DISPATCH_PER_PCS; // SET_CONTROL_MODE: DispatchMode
    int32_t stationActive = 0; // SET_CONTROL_STATION_P: kW, positive discharge
    int32_t stationReactive = 0; // SET_CONTROL_STATION_Q: kvar
    int32_t rampActive = 0; // SET_CONTROL_RAMP: kW/s the station P moves at, 0 a step
    int32_t rampReactive = 0; // kvar/s, likewise Q
    uint8_t functionMask = 0; // SET_CONTROL_FUNCTIONS: SetPointFunction bits set ...
    uint8_t functionEnable = 0; // ... to these values (the same bits)
    int wave = 0; // SET_CONTROL_WAVE: SetPointWave
    // With SET_FROM_FALLBACK: the points are the master's, reset to 0 (no
    // limit check: 0 is always within them) and the station set point too.

    // Set by the supervisor. result: 0 while pending, 1 applied, -1 refused
    // or never applied.
    std::atomic<int> result { 0 };
    uint64_t appliedAfterCycle = 0; // the boundary it was applied (or refused) at
    int badIndex = -1; // the first set point refused
    int refusal = SET_REFUSED_NONE; // why
    SetPointLimit badLimit = { 0, 0, 0 }; // that PCS's limits at the time
    int32_t badMin = 0, badMax = 0; // the station's range, for a station set point refused
    const char* why = ""; // SET_REFUSED_WAVE: the control step's reason (a static text)
    // Optional: told on the supervisor thread once the request is completed.
    void (*done)(void* para_ctx, SetPointRequest* para_req) = nullptr;
    void* context = nullptr;
};

// The supervisor's set-point state: the one truth of what every source
// asked for, and of the enable and the mode that decide what is sent. The
// records' set points (sendToAo) are computed from it at the boundary a
// request is applied at, and again at every snapshot while the station set
// point is in force (dispatch.h).
struct SetPointState {
    int enable = 1; // 0: every PCS in service, and every PCS a source set, at 0
    int mode = DISPATCH_PER_PCS; // DispatchMode
    int32_t stationActive = 0; // the station set point, kW / kvar
    int32_t stationReactive = 0;
    // The ramp limits (kW/s, kvar/s; 0 none): in station mode, enabled, the
    // share follows the station set point at most this fast, moved at each
    // cycle boundary by the time since the last; a disable, the per-PCS mode
    // and a watchdog lapse are not ramped (the share is 0 at once), and the
    // ramp starts again from the PCS's measured total.
    int32_t rampActive = 0;
    int32_t rampReactive = 0;
    int lastSource = -1; // the source of the last request applied (-1: none yet)
    uint64_t applied = 0; // requests applied
    uint64_t refused = 0; // requests refused
    // Each PCS's own set point, as its source last set it (ccu * CCU_PCS_NUMBER + pcs).
    bool requested[SET_POINT_REQUEST_MAX] = {};
    int16_t active[SET_POINT_REQUEST_MAX] = {};
    int16_t reactive[SET_POINT_REQUEST_MAX] = {};
};

// "per-pcs", "station".
const char* dispatchModeName(int para_mode);

// The command line's request: the same values for every PCS the station file
// puts in service (its CCU's pcs_enable), in every CCU. The number of set
// points.
int setPointEveryPcs(const sECatData* para_data, int16_t para_active, int16_t para_reactive, SetPointRequest* para_req);

// Why a completed request was not applied, in a few words: "CCU 2 PCS 1:
// active 300 outside -250..250", "the link stopped", ... (empty when it was).
void setPointRefusalText(const SetPointRequest& para_req, char* para_buf, size_t para_size);

// The same words, naming the refused converter by its one name ("CCU-102
// PCS 2: active 300 kW outside its limits -250..250", converter_name.h)
// where it is one of para_data's; a point that names no converter of the
// station (a CCU or PCS index out of range) keeps the indexes.
void setPointRefusalNamed(
    const SetPointRequest& para_req, const sECatData* para_data, char* para_buf, size_t para_size);

#endif
