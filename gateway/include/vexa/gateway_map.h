// The gateway's Modbus register map: the one table every register of the map
// is defined in, and the block layout around it.
//
// Kept apart from the server so that the image fill, the write checks, the
// documentation test and any host that wants to decode the map all read the
// same table. A field's offset is looked up by name at compile time
// (gwField), so a name that is not in the table does not compile.
//
// Wire conventions: every register is a 16-bit word; a 32-bit or 64-bit value
// takes consecutive registers, HIGH word first, and a float is the IEEE 754
// single-precision bit pattern split the same way (high word first, the
// order libmodbus calls ABCD).
#ifndef VEXA_GATEWAY_GATEWAY_MAP_H
#define VEXA_GATEWAY_GATEWAY_MAP_H

#include <stdint.h>

#include <string_view>

#include <vexa/ECatMain.h>
#include <vexa/ccu.h>
#include <vexa/gateway_counters.h>
#include <vexa/station_state.h>

// Raised whenever a register is added, moved or changes its meaning; a
// register once published keeps its address and meaning within a version.
constexpr uint16_t GW_MAP_VERSION = 5;

enum GatewayBlock {
    GW_BLOCK_STATION = 0, // input registers: one block at GW_STATION_BASE
    GW_BLOCK_EAU, // input registers: one block per EAU, station-file order
    GW_BLOCK_CCU, // input registers: one block per CCU, station-file order
    GW_BLOCK_PCS, // inside a CCU block: one sub-block per PCS
    GW_BLOCK_CONTROL, // holding registers: the gateway's own control block
    GW_BLOCK_SETPOINT, // holding registers: one block per CCU, two words per PCS
    GW_BLOCK_DISPATCH, // input registers: the station's set-point state, totals and ratings
    GW_BLOCK_STORAGE, // input registers: the station's storage, energy counters, picture time, state bits
    GW_BLOCK_GRID, // input registers: the control step's task, functions, measurements, responses, wave test
    GW_BLOCK_FUNCTIONS, // holding registers: the control step's runtime enables and wave test command
    GW_BLOCKS
};

enum GatewayType {
    GW_U16 = 0,
    GW_I16,
    GW_U32,
    GW_U64,
    GW_F32,
    GW_I32,
};

enum GatewayAccess {
    GW_RO = 0,
    GW_RW,
};

struct GatewayField {
    int block; // GatewayBlock
    uint16_t offset; // within the block (the station and control blocks: the address)
    uint16_t words; // registers the value takes
    int type; // GatewayType
    int access; // GatewayAccess
    const char* name;
    const char* meaning; // units and scaling, as the documentation gives them
};

// --- block layout -------------------------------------------------------------

// Input registers (function 4).
constexpr uint16_t GW_STATION_BASE = 0;
constexpr uint16_t GW_STATION_SIZE = 32;
constexpr uint16_t GW_DISPATCH_BASE = 40;
constexpr uint16_t GW_DISPATCH_SIZE = 32;
constexpr uint16_t GW_STORAGE_BASE = 72;
constexpr uint16_t GW_STORAGE_SIZE = 28;
constexpr uint16_t GW_EAU_BASE = 100;
constexpr uint16_t GW_EAU_STRIDE = 32;
constexpr uint16_t GW_EAU_BLOCKS = ECAT_EAU_MAX; // 16
constexpr uint16_t GW_GRID_BASE = 612; // right after the EAU blocks
constexpr uint16_t GW_GRID_SIZE = 32;
constexpr uint16_t GW_CCU_BASE = 1000;
constexpr uint16_t GW_CCU_STRIDE = 48;
constexpr uint16_t GW_CCU_BLOCKS = ECAT_CCU_MAX; // 64
constexpr uint16_t GW_PCS_OFFSET = 8; // first PCS sub-block in a CCU block
constexpr uint16_t GW_PCS_STRIDE = 10;
constexpr uint16_t GW_INPUT_REGISTERS = GW_CCU_BASE + GW_CCU_STRIDE * GW_CCU_BLOCKS; // 4072

static_assert(GW_STATION_BASE + GW_STATION_SIZE <= GW_DISPATCH_BASE, "station block before the dispatch block");
static_assert(GW_DISPATCH_BASE + GW_DISPATCH_SIZE <= GW_STORAGE_BASE, "dispatch block before the storage block");
static_assert(GW_STORAGE_BASE + GW_STORAGE_SIZE <= GW_EAU_BASE, "storage block before the EAU blocks");
static_assert(GW_EAU_BASE + GW_EAU_STRIDE * GW_EAU_BLOCKS <= GW_GRID_BASE, "EAU blocks before the grid block");
static_assert(GW_GRID_BASE + GW_GRID_SIZE <= GW_CCU_BASE, "grid block before the CCU blocks");
static_assert(GW_PCS_OFFSET + GW_PCS_STRIDE * CCU_PCS_NUMBER <= GW_CCU_STRIDE, "four PCS in a CCU block");
static_assert(GW_INPUT_REGISTERS == 4072, "input register count");

// Holding registers (functions 3, 6, 16).
constexpr uint16_t GW_CONTROL_BASE = 0;
constexpr uint16_t GW_CONTROL_SIZE = 16;
// Control registers 11..15 are the acknowledgement (a write may cover them,
// so that one function 16 runs from the watchdog through the set points).
constexpr uint16_t GW_SETPOINT_BASE = 16;
constexpr uint16_t GW_SETPOINT_STRIDE = 2 * CCU_PCS_NUMBER; // 8: active, reactive per PCS
constexpr uint16_t GW_SETPOINT_BLOCKS = ECAT_CCU_MAX;
constexpr uint16_t GW_SETPOINT_END = GW_SETPOINT_BASE + GW_SETPOINT_STRIDE * GW_SETPOINT_BLOCKS; // 528
constexpr uint16_t GW_FUNCTIONS_BASE = GW_SETPOINT_END; // right after the set points
constexpr uint16_t GW_FUNCTIONS_SIZE = 8;
constexpr uint16_t GW_HOLDING_REGISTERS = GW_FUNCTIONS_BASE + GW_FUNCTIONS_SIZE; // 536
constexpr int GW_PCS_MAX = ECAT_CCU_MAX * CCU_PCS_NUMBER; // 256

static_assert(GW_CONTROL_BASE + GW_CONTROL_SIZE <= GW_SETPOINT_BASE, "control block before the set points");
static_assert(GW_SETPOINT_END <= GW_FUNCTIONS_BASE, "set points before the functions block");
static_assert(GW_HOLDING_REGISTERS == 536, "holding register count");

// Further function-3 ranges, each on only where the operator places it, never
// overlapping the holding registers above or each other (checked when the
// server starts):
//  - the SunSpec view (der_view.h): GW_SUNSPEC_REGISTERS registers at a
//    base, 40000 by default (SunSpec clients look at 40000, 50000 and 0;
//    0 overlaps the control block and is refused);
//  - the mirror of the input registers: all GW_INPUT_REGISTERS of them, read
//    with function 3 at an offset (10000 suggested), for drivers that read
//    function 3 only.
constexpr int GW_SUNSPEC_BASE_DEFAULT = 40000;
constexpr uint16_t GW_SUNSPEC_REGISTERS = 419; // "SunS", models 1, 701, 702, 704, 713, 802, the end model
constexpr int GW_FC3_MIRROR_SUGGESTED = 10000;
static_assert(GW_SUNSPEC_BASE_DEFAULT >= GW_HOLDING_REGISTERS, "the default SunSpec base clears the holding registers");
static_assert(GW_FC3_MIRROR_SUGGESTED >= GW_HOLDING_REGISTERS
        && GW_FC3_MIRROR_SUGGESTED + GW_INPUT_REGISTERS <= GW_SUNSPEC_BASE_DEFAULT,
    "the suggested mirror lies between the holding registers and the SunSpec view");

// The link_state register carries the host's LinkState as it is numbered
// (station_state.h): 0 starting, 1 up, 2 degraded, 3 down, 4 stopped.
static_assert(LINK_STARTING == 0 && LINK_UP == 1 && LINK_DEGRADED == 2 && LINK_DOWN == 3 && LINK_STOPPED == 4,
    "the link_state register's values are published");

// The watchdog state register's values: GatewayWatchdogState
// (gateway_counters.h, with the counters that carry it).

// The watchdog period a master may write, ms.
constexpr uint32_t GW_WATCHDOG_MS_MIN = 10;
constexpr uint32_t GW_WATCHDOG_MS_MAX = 86400000;

// --- the table ----------------------------------------------------------------

constexpr GatewayField kGatewayMap[] = {
    // Station block, input registers.
    { GW_BLOCK_STATION, 0, 1, GW_U16, GW_RO, "map_version", "version of this register map" },
    { GW_BLOCK_STATION, 1, 1, GW_U16, GW_RO, "link_state", "0 starting, 1 up, 2 degraded, 3 down, 4 stopped" },
    { GW_BLOCK_STATION, 2, 4, GW_U64, GW_RO, "cycles", "link cycles completed" },
    { GW_BLOCK_STATION, 6, 2, GW_U32, GW_RO, "period_p50_us", "cycle period, median, us (0: not measured yet)" },
    { GW_BLOCK_STATION, 8, 2, GW_U32, GW_RO, "period_p99_us", "cycle period, 99th percentile, us" },
    { GW_BLOCK_STATION, 10, 1, GW_U16, GW_RO, "nodes_present", "EAU and CCU records listed with current data" },
    { GW_BLOCK_STATION, 11, 2, GW_U32, GW_RO, "events", "events logged by the host" },
    { GW_BLOCK_STATION, 13, 1, GW_U16, GW_RO, "eau_count", "EAU blocks in use" },
    { GW_BLOCK_STATION, 14, 1, GW_U16, GW_RO, "ccu_count", "CCU blocks in use" },
    { GW_BLOCK_STATION, 15, 1, GW_U16, GW_RO, "pt_ratio", "PT ratio the floats are scaled with" },
    { GW_BLOCK_STATION, 16, 1, GW_U16, GW_RO, "ct_ratio", "CT ratio the floats are scaled with" },
    { GW_BLOCK_STATION, 17, 1, GW_U16, GW_RO, "watchdog_state", "0 idle, 1 armed, 2 lapsed (station held disabled)" },
    { GW_BLOCK_STATION, 18, 1, GW_U16, GW_RO, "station_enable",
        "the station enable in force: 1 set points sent, 0 every PCS at 0" },
    { GW_BLOCK_STATION, 19, 1, GW_U16, GW_RO, "clients", "Modbus clients connected" },
    { GW_BLOCK_STATION, 20, 2, GW_U32, GW_RO, "rejected_writes", "write requests refused" },
    { GW_BLOCK_STATION, 22, 2, GW_U32, GW_RO, "image_sequence", "images published; advances with every new picture" },
    { GW_BLOCK_STATION, 24, 1, GW_U16, GW_RO, "eau_base", "first register of EAU block 0" },
    { GW_BLOCK_STATION, 25, 1, GW_U16, GW_RO, "eau_stride", "registers per EAU block" },
    { GW_BLOCK_STATION, 26, 1, GW_U16, GW_RO, "ccu_base", "first register of CCU block 0" },
    { GW_BLOCK_STATION, 27, 1, GW_U16, GW_RO, "ccu_stride", "registers per CCU block" },
    { GW_BLOCK_STATION, 28, 1, GW_U16, GW_RO, "nodes_stale", "EAU and CCU records without current data" },
    { GW_BLOCK_STATION, 29, 1, GW_U16, GW_RO, "alarms", "alarms active now" },
    { GW_BLOCK_STATION, 30, 1, GW_U16, GW_RO, "alarm_severity", "worst alarm: 0 none or info, 1 warning, 2 error" },
    { GW_BLOCK_STATION, 31, 1, GW_U16, GW_RO, "dispatch_base", "first register of the dispatch block" },

    // Dispatch block, input registers.
    { GW_BLOCK_DISPATCH, 0, 1, GW_U16, GW_RO, "dispatch_mode",
        "in force: 0 per-PCS set points, 1 the station set point" },
    { GW_BLOCK_DISPATCH, 1, 1, GW_U16, GW_RO, "pcs_in_service", "PCS slots the station file puts in service" },
    { GW_BLOCK_DISPATCH, 2, 1, GW_U16, GW_RO, "pcs_available", "of them: current data, no fault, not disabled" },
    { GW_BLOCK_DISPATCH, 3, 1, GW_U16, GW_RO, "dispatch_limited",
        "1: station mode, and the share is short of the set point" },
    { GW_BLOCK_DISPATCH, 4, 2, GW_I32, GW_RO, "station_active_set", "the station active set point, kW" },
    { GW_BLOCK_DISPATCH, 6, 2, GW_I32, GW_RO, "station_reactive_set", "the station reactive set point, kvar" },
    { GW_BLOCK_DISPATCH, 8, 2, GW_I32, GW_RO, "shared_active", "what the share sends the PCS in all, kW" },
    { GW_BLOCK_DISPATCH, 10, 2, GW_I32, GW_RO, "shared_reactive", "what the share sends the PCS in all, kvar" },
    { GW_BLOCK_DISPATCH, 12, 2, GW_I32, GW_RO, "measured_active",
        "measured active power of the PCS in service with current data, kW" },
    { GW_BLOCK_DISPATCH, 14, 2, GW_I32, GW_RO, "measured_reactive", "measured reactive power, likewise, kvar" },
    { GW_BLOCK_DISPATCH, 16, 2, GW_I32, GW_RO, "available_discharge", "what the available PCS can discharge now, kW" },
    { GW_BLOCK_DISPATCH, 18, 2, GW_I32, GW_RO, "available_charge", "what they can charge now, kW (a positive number)" },
    { GW_BLOCK_DISPATCH, 20, 2, GW_I32, GW_RO, "available_reactive", "what they can give, either sign, kvar" },
    { GW_BLOCK_DISPATCH, 22, 1, GW_U16, GW_RO, "rated_active_power", "the station's rating, kW (station file)" },
    { GW_BLOCK_DISPATCH, 23, 1, GW_U16, GW_RO, "rated_reactive_power", "the station's rating, kvar" },
    { GW_BLOCK_DISPATCH, 24, 1, GW_U16, GW_RO, "pcs_rated_active_power",
        "every PCS's rating, kW: the limits are percent of it" },
    { GW_BLOCK_DISPATCH, 25, 1, GW_U16, GW_RO, "pcs_rated_reactive_power", "every PCS's rating, kvar" },
    { GW_BLOCK_DISPATCH, 26, 2, GW_U32, GW_RO, "watchdog_ms", "the watchdog period, ms" },
    { GW_BLOCK_DISPATCH, 28, 1, GW_U16, GW_RO, "ramp_active", "the ramp limit in force, kW/s (0: none)" },
    { GW_BLOCK_DISPATCH, 29, 1, GW_U16, GW_RO, "ramp_reactive", "the ramp limit in force, kvar/s (0: none)" },
    { GW_BLOCK_DISPATCH, 30, 1, GW_U16, GW_RO, "ramping",
        "1: the share is on its way to the station set point at the ramp limit" },

    // Storage block, input registers (GW_STORAGE_BASE). The battery's
    // figures where the run has a battery model, else their "unknown".
    { GW_BLOCK_STORAGE, 0, 1, GW_U16, GW_RO, "storage_source",
        "where soc..energy_to_charge_wh come from: 0 nowhere (unknown), 1 the simulator's plant" },
    { GW_BLOCK_STORAGE, 1, 1, GW_U16, GW_RO, "soc", "state of charge, 0.1 % (65535: unknown)" },
    { GW_BLOCK_STORAGE, 2, 1, GW_U16, GW_RO, "soh", "state of health, 0.1 % (65535: unknown)" },
    { GW_BLOCK_STORAGE, 3, 2, GW_U32, GW_RO, "energy_rated_wh",
        "energy held at full charge, Wh (4294967295: unknown)" },
    { GW_BLOCK_STORAGE, 5, 2, GW_U32, GW_RO, "energy_to_discharge_wh",
        "available to discharge: down to where the discharge limit reaches 0, Wh" },
    { GW_BLOCK_STORAGE, 7, 2, GW_U32, GW_RO, "energy_to_charge_wh",
        "available to charge: up to where the charge limit reaches 0, Wh" },
    { GW_BLOCK_STORAGE, 9, 4, GW_U64, GW_RO, "charged_wh",
        "energy charged since start: measured_active integrated over the time between pictures, Wh" },
    { GW_BLOCK_STORAGE, 13, 4, GW_U64, GW_RO, "discharged_wh", "energy discharged since start, likewise, Wh" },
    { GW_BLOCK_STORAGE, 17, 4, GW_U64, GW_RO, "picture_utc_ms", "the picture's wall-clock time, ms since 1970 UTC" },
    { GW_BLOCK_STORAGE, 21, 1, GW_U16, GW_RO, "clock_sync",
        "the system clock: 0 synchronised, 1 not (adjtimex STA_UNSYNC), 2 unknown" },
    { GW_BLOCK_STORAGE, 22, 1, GW_U16, GW_RO, "status_bits",
        "the discrete inputs 0..15 as one word (bit n: discrete input n)" },

    // Grid block, input registers (GW_GRID_BASE): the control step
    // (vexa-link --control). Without it control_present reads 0, the codes
    // 65535, the floats NaN and the rest 0.
    { GW_BLOCK_GRID, 0, 1, GW_U16, GW_RO, "control_present",
        "1: the control step runs; 0: none (the codes read 65535, the floats NaN)" },
    { GW_BLOCK_GRID, 1, 1, GW_U16, GW_RO, "task_status", "0 none, 1 ems, 2 ffr, 3 fvr, 4 fpu, 5 exit" },
    { GW_BLOCK_GRID, 2, 1, GW_U16, GW_RO, "remote", "the remote/local switch: 1 remote, 0 local" },
    { GW_BLOCK_GRID, 3, 1, GW_U16, GW_RO, "station_control", "the station-control switch: 1 on, 0 off" },
    { GW_BLOCK_GRID, 4, 1, GW_U16, GW_RO, "ffr_state", "0 off, 1 armed, 2 acting, 3 held, 4 testing, 5 blocked" },
    { GW_BLOCK_GRID, 5, 1, GW_U16, GW_RO, "fvr_state", "as ffr_state" },
    { GW_BLOCK_GRID, 6, 1, GW_U16, GW_RO, "fpu_state", "as ffr_state" },
    { GW_BLOCK_GRID, 7, 1, GW_U16, GW_RO, "runtime_enables",
        "the runtime enables in force: bit 0 ffr, 1 fvr, 2 fpu, 3 station control" },
    { GW_BLOCK_GRID, 8, 1, GW_U16, GW_RO, "ffr_alarms", "stale 1, implausible 2, overrun 4, binding 8, limited 16" },
    { GW_BLOCK_GRID, 9, 1, GW_U16, GW_RO, "fvr_alarms", "as ffr_alarms" },
    { GW_BLOCK_GRID, 10, 1, GW_U16, GW_RO, "fpu_alarms", "as ffr_alarms" },
    { GW_BLOCK_GRID, 12, 2, GW_F32, GW_RO, "ffr_frequency_hz", "the frequency ffr uses, Hz (NaN: none, or stale)" },
    { GW_BLOCK_GRID, 14, 2, GW_F32, GW_RO, "fvr_voltage_v",
        "the voltage fvr uses, V line to line (NaN: none, or stale)" },
    { GW_BLOCK_GRID, 16, 2, GW_F32, GW_RO, "ffr_response_kw", "ffr's response in force, before the PCS limits, kW" },
    { GW_BLOCK_GRID, 18, 2, GW_F32, GW_RO, "ffr_delivered_kw", "of it, what the PCS limits let through, kW" },
    { GW_BLOCK_GRID, 20, 2, GW_F32, GW_RO, "fvr_response_kvar", "fvr's response in force, kvar" },
    { GW_BLOCK_GRID, 22, 2, GW_F32, GW_RO, "fvr_delivered_kvar", "of it, what the PCS limits let through, kvar" },
    { GW_BLOCK_GRID, 24, 1, GW_U16, GW_RO, "wave_state",
        "0 no test since start, 1 running, 2 done, 3 timeout, 4 stopped, 5 link down, 6 disabled" },
    { GW_BLOCK_GRID, 25, 1, GW_U16, GW_RO, "wave_function", "the test's function: 0 ffr, 1 fvr (65535: none yet)" },
    { GW_BLOCK_GRID, 26, 1, GW_U16, GW_RO, "wave_step", "the step running or last run, from 1 (0: none)" },
    { GW_BLOCK_GRID, 27, 1, GW_U16, GW_RO, "wave_steps", "the test's steps" },
    { GW_BLOCK_GRID, 28, 2, GW_F32, GW_RO, "wave_value",
        "that step's simulated frequency (Hz) or voltage (V) (NaN: none)" },

    // EAU block, input registers.
    { GW_BLOCK_EAU, 0, 1, GW_U16, GW_RO, "address", "bus address; 65535: no EAU in this block" },
    { GW_BLOCK_EAU, 1, 1, GW_U16, GW_RO, "present", "1: listed in the node table with current data (quality 0)" },
    { GW_BLOCK_EAU, 2, 2, GW_U32, GW_RO, "age_cycles", "cycles since the data was last exchanged (4294967295: never)" },
    { GW_BLOCK_EAU, 4, 1, GW_U16, GW_RO, "node_status", "node status word (from the node table)" },
    { GW_BLOCK_EAU, 13, 1, GW_U16, GW_RO, "quality",
        "0 fresh, 1 not listed, 2 never had data, 3 data old, 4 link down" },
    { GW_BLOCK_EAU, 5, 1, GW_U16, GW_RO, "eau_status",
        "EAU status word (bit 0 power, 1 connect error, 2 self-test, ...)" },
    { GW_BLOCK_EAU, 6, 1, GW_I16, GW_RO, "active_power_raw", "raw word" },
    { GW_BLOCK_EAU, 7, 1, GW_I16, GW_RO, "reactive_power_raw", "raw word" },
    { GW_BLOCK_EAU, 8, 1, GW_U16, GW_RO, "frequency_raw", "raw word" },
    { GW_BLOCK_EAU, 9, 1, GW_U16, GW_RO, "transient_voltage_raw", "raw word" },
    { GW_BLOCK_EAU, 10, 1, GW_U16, GW_RO, "voltage_a_raw", "raw word" },
    { GW_BLOCK_EAU, 11, 1, GW_U16, GW_RO, "voltage_b_raw", "raw word" },
    { GW_BLOCK_EAU, 12, 1, GW_U16, GW_RO, "voltage_c_raw", "raw word" },
    { GW_BLOCK_EAU, 14, 2, GW_F32, GW_RO, "active_power_kw", "getPower(word, 1000, true), kW" },
    { GW_BLOCK_EAU, 16, 2, GW_F32, GW_RO, "reactive_power_kvar", "getPower(word, 1000, true), kvar" },
    { GW_BLOCK_EAU, 18, 2, GW_F32, GW_RO, "frequency_hz", "2 x getFrequency(word), Hz" },
    { GW_BLOCK_EAU, 20, 2, GW_F32, GW_RO, "transient_voltage_kv", "getVoltage(word, 1000), kV" },
    { GW_BLOCK_EAU, 22, 2, GW_F32, GW_RO, "voltage_a_kv", "getVoltage(word, 1000), kV" },
    { GW_BLOCK_EAU, 24, 2, GW_F32, GW_RO, "voltage_b_kv", "getVoltage(word, 1000), kV" },
    { GW_BLOCK_EAU, 26, 2, GW_F32, GW_RO, "voltage_c_kv", "getVoltage(word, 1000), kV" },
    { GW_BLOCK_EAU, 28, 2, GW_U32, GW_RO, "age_ms", "ms since the data was last exchanged (4294967295: never)" },

    // CCU block, input registers.
    { GW_BLOCK_CCU, 0, 1, GW_U16, GW_RO, "address", "bus address; 65535: no CCU in this block" },
    { GW_BLOCK_CCU, 1, 1, GW_U16, GW_RO, "present", "1: listed in the node table with current data (quality 0)" },
    { GW_BLOCK_CCU, 2, 2, GW_U32, GW_RO, "age_cycles", "cycles since the data was last exchanged (4294967295: never)" },
    { GW_BLOCK_CCU, 4, 1, GW_U16, GW_RO, "node_status", "node status word (from the node table)" },
    { GW_BLOCK_CCU, 5, 1, GW_U16, GW_RO, "quality",
        "0 fresh, 1 not listed, 2 never had data, 3 data old, 4 link down" },
    { GW_BLOCK_CCU, 6, 2, GW_U32, GW_RO, "age_ms", "ms since the data was last exchanged (4294967295: never)" },

    // PCS sub-block k of a CCU block, at GW_PCS_OFFSET + k * GW_PCS_STRIDE.
    { GW_BLOCK_PCS, 0, 1, GW_I16, GW_RO, "active_power", "measured active power, record units (kW)" },
    { GW_BLOCK_PCS, 1, 1, GW_I16, GW_RO, "reactive_power", "measured reactive power, record units (kvar)" },
    { GW_BLOCK_PCS, 2, 1, GW_U16, GW_RO, "status", "PCS status word" },
    { GW_BLOCK_PCS, 3, 1, GW_U16, GW_RO, "max_charge", "charge limit, percent of the PCS rating" },
    { GW_BLOCK_PCS, 4, 1, GW_U16, GW_RO, "max_discharge", "discharge limit, percent of the PCS rating" },
    { GW_BLOCK_PCS, 5, 1, GW_I16, GW_RO, "set_active", "active set point being sent (kW)" },
    { GW_BLOCK_PCS, 6, 1, GW_I16, GW_RO, "set_reactive", "reactive set point being sent (kvar)" },
    { GW_BLOCK_PCS, 7, 1, GW_I16, GW_RO, "readback_active", "active set point as the node returned it (kW)" },
    { GW_BLOCK_PCS, 8, 1, GW_I16, GW_RO, "readback_reactive", "reactive set point as the node returned it (kvar)" },

    // Control block, holding registers.
    { GW_BLOCK_CONTROL, 0, 1, GW_U16, GW_RW, "watchdog", "write at least every watchdog_ms; any value" },
    { GW_BLOCK_CONTROL, 1, 1, GW_U16, GW_RW, "station_enable", "1: send the set points; 0: every PCS at 0" },
    { GW_BLOCK_CONTROL, 2, 2, GW_U32, GW_RW, "watchdog_ms", "the watchdog period, ms, 10..86400000" },
    { GW_BLOCK_CONTROL, 4, 1, GW_U16, GW_RW, "dispatch_mode", "0 per-PCS set points, 1 the station set point" },
    { GW_BLOCK_CONTROL, 5, 2, GW_I32, GW_RW, "station_active", "station active set point, kW (positive: discharge)" },
    { GW_BLOCK_CONTROL, 7, 2, GW_I32, GW_RW, "station_reactive", "station reactive set point, kvar" },
    { GW_BLOCK_CONTROL, 9, 1, GW_U16, GW_RW, "ramp_active",
        "ramp limit of the station active set point, kW/s (0: none, a step)" },
    { GW_BLOCK_CONTROL, 10, 1, GW_U16, GW_RW, "ramp_reactive", "ramp limit of the station reactive set point, kvar/s" },
    // The acknowledgement: each client reads its own (its last write request).
    { GW_BLOCK_CONTROL, 11, 1, GW_U16, GW_RW, "request_id",
        "the master's own number for the request it writes with it; reads the last one this client wrote" },
    { GW_BLOCK_CONTROL, 12, 1, GW_U16, GW_RO, "ack_sequence",
        "this client's last write request: its request_id, or without one its count of write requests" },
    { GW_BLOCK_CONTROL, 13, 1, GW_U16, GW_RO, "ack_status", "0 no write request yet, 1 accepted, 2 refused" },
    { GW_BLOCK_CONTROL, 14, 1, GW_U16, GW_RO, "ack_exception", "the Modbus exception it was refused with, 0 accepted" },
    { GW_BLOCK_CONTROL, 15, 1, GW_U16, GW_RO, "ack_reason",
        "why the acceptance rule refused it: 0 it did not, else the rule's reason (docs)" },

    // Set-point block of CCU j, holding registers, two words per PCS.
    { GW_BLOCK_SETPOINT, 0, 1, GW_I16, GW_RW, "pcs0_active", "PCS 0 active set point (kW)" },
    { GW_BLOCK_SETPOINT, 1, 1, GW_I16, GW_RW, "pcs0_reactive", "PCS 0 reactive set point (kvar)" },
    { GW_BLOCK_SETPOINT, 2, 1, GW_I16, GW_RW, "pcs1_active", "PCS 1 active set point (kW)" },
    { GW_BLOCK_SETPOINT, 3, 1, GW_I16, GW_RW, "pcs1_reactive", "PCS 1 reactive set point (kvar)" },
    { GW_BLOCK_SETPOINT, 4, 1, GW_I16, GW_RW, "pcs2_active", "PCS 2 active set point (kW)" },
    { GW_BLOCK_SETPOINT, 5, 1, GW_I16, GW_RW, "pcs2_reactive", "PCS 2 reactive set point (kvar)" },
    { GW_BLOCK_SETPOINT, 6, 1, GW_I16, GW_RW, "pcs3_active", "PCS 3 active set point (kW)" },
    { GW_BLOCK_SETPOINT, 7, 1, GW_I16, GW_RW, "pcs3_reactive", "PCS 3 reactive set point (kvar)" },

    // Functions block, holding registers (GW_FUNCTIONS_BASE): commands of the
    // control step, through the one command path (vexa-link --control).
    { GW_BLOCK_FUNCTIONS, 0, 1, GW_U16, GW_RW, "ffr_enable", "ffr's runtime enable: 1 on, 0 off" },
    { GW_BLOCK_FUNCTIONS, 1, 1, GW_U16, GW_RW, "fvr_enable", "fvr's runtime enable: 1 on, 0 off" },
    { GW_BLOCK_FUNCTIONS, 2, 1, GW_U16, GW_RW, "fpu_enable", "fpu's runtime enable: 1 on, 0 off" },
    { GW_BLOCK_FUNCTIONS, 3, 1, GW_U16, GW_RW, "station_control_enable",
        "station control's runtime enable: 1 on, 0 off" },
    { GW_BLOCK_FUNCTIONS, 4, 1, GW_U16, GW_RW, "wave_command",
        "1 start the ffr wave test, 2 start the fvr one, 3 stop the test running" },
};

constexpr int GW_MAP_FIELDS = static_cast<int>(sizeof(kGatewayMap) / sizeof(kGatewayMap[0]));

// The table entry of a field; not found does not compile when used in a
// constant expression.
constexpr const GatewayField& gwField(int para_block, std::string_view para_name)
{
    for (const GatewayField& f : kGatewayMap) {
        if (f.block == para_block && para_name == f.name) {
            return f;
        }
    }
    throw "no such field in the register map";
}

constexpr uint16_t gwOffset(int para_block, std::string_view para_name)
{
    return gwField(para_block, para_name).offset;
}

// Words a value of the type takes.
constexpr uint16_t gwTypeWords(int para_type)
{
    return para_type == GW_U64 ? 4 : (para_type == GW_U32 || para_type == GW_F32 || para_type == GW_I32) ? 2 : 1;
}

// Every field fits its block and says as many words as its type takes.
constexpr bool gwMapConsistent()
{
    for (const GatewayField& f : kGatewayMap) {
        if (f.words != gwTypeWords(f.type)) {
            return false;
        }
        const int size = f.block == GW_BLOCK_STATION ? GW_STATION_SIZE
            : f.block == GW_BLOCK_EAU                ? GW_EAU_STRIDE
            : f.block == GW_BLOCK_CCU                ? GW_PCS_OFFSET
            : f.block == GW_BLOCK_PCS                ? GW_PCS_STRIDE
            : f.block == GW_BLOCK_CONTROL            ? GW_CONTROL_SIZE
            : f.block == GW_BLOCK_DISPATCH           ? GW_DISPATCH_SIZE
            : f.block == GW_BLOCK_STORAGE            ? GW_STORAGE_SIZE
            : f.block == GW_BLOCK_GRID               ? GW_GRID_SIZE
            : f.block == GW_BLOCK_FUNCTIONS          ? GW_FUNCTIONS_SIZE
                                                     : GW_SETPOINT_STRIDE;
        if (f.offset + f.words > size) {
            return false;
        }
        // No two fields of a block overlap.
        for (const GatewayField& g : kGatewayMap) {
            if (&g != &f && g.block == f.block && g.offset < f.offset + f.words && f.offset < g.offset + g.words) {
                return false;
            }
        }
    }
    return true;
}
static_assert(gwMapConsistent(), "register map: a field overflows its block, overlaps another or miscounts its words");

// Discrete inputs (functions 2, and 1 reads the same bits as coils, none of
// them writable): the station's state, one bit each; also the storage
// block's status_bits word.
enum GatewayDiscrete {
    STATION_BIT_ALARM = 0,
    STATION_BIT_WARNING,
    STATION_BIT_ERROR,
    STATION_BIT_LINK_NOT_UP,
    STATION_BIT_DISABLED,
    STATION_BIT_LIMITED,
    STATION_BIT_NODES_STALE,
    STATION_BIT_EMPTY,
    STATION_BIT_FULL,
    STATION_BIT_CLOCK_UNSYNC,
    STATION_BITS
};
struct GatewayDiscreteInput {
    int bit;
    const char* name;
    const char* meaning;
};
constexpr GatewayDiscreteInput kGatewayDiscrete[] = {
    { STATION_BIT_ALARM, "alarm", "an alarm is active" },
    { STATION_BIT_WARNING, "alarm_warning", "the worst active alarm is a warning or worse" },
    { STATION_BIT_ERROR, "alarm_error", "the worst active alarm is an error" },
    { STATION_BIT_LINK_NOT_UP, "link_not_up", "the link is starting, down or stopped" },
    { STATION_BIT_DISABLED, "station_disabled", "the station enable in force is 0" },
    { STATION_BIT_LIMITED, "dispatch_limited", "station mode: the share is short of the set point" },
    { STATION_BIT_NODES_STALE, "nodes_stale", "an EAU or CCU without current data" },
    { STATION_BIT_EMPTY, "battery_empty", "the battery at or below where its discharge limit reaches 0" },
    { STATION_BIT_FULL, "battery_full", "at or above where its charge limit reaches 0" },
    { STATION_BIT_CLOCK_UNSYNC, "clock_unsynchronised", "the system clock not synchronised, or not known" },
};
constexpr uint16_t GW_DISCRETE_INPUTS = 16; // served: 0..15, those beyond STATION_BITS read 0
static_assert(sizeof kGatewayDiscrete / sizeof kGatewayDiscrete[0] == STATION_BITS, "every discrete input named");
static_assert(STATION_BITS <= GW_DISCRETE_INPUTS, "the discrete inputs fit status_bits");

// The control registers a master may write (every one the table names).
constexpr uint16_t GW_REG_WATCHDOG = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "watchdog");
constexpr uint16_t GW_REG_ENABLE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "station_enable");
constexpr uint16_t GW_REG_WATCHDOG_MS = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "watchdog_ms");
constexpr uint16_t GW_REG_MODE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "dispatch_mode");
constexpr uint16_t GW_REG_STATION_ACTIVE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "station_active");
constexpr uint16_t GW_REG_STATION_REACTIVE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "station_reactive");
constexpr uint16_t GW_REG_RAMP_ACTIVE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "ramp_active");
constexpr uint16_t GW_REG_RAMP_REACTIVE = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "ramp_reactive");
constexpr uint16_t GW_CONTROL_RESERVED = GW_REG_RAMP_REACTIVE + 1; // 11: the controls end here
// The acknowledgement, from here to the set points: per client (the server
// puts the reading client's in before each reply); a write may cover it,
// request_id is the master's own, the rest take nothing.
constexpr uint16_t GW_REG_REQUEST_ID = GW_CONTROL_BASE + gwOffset(GW_BLOCK_CONTROL, "request_id");
constexpr int GW_ACK_WORDS = GW_SETPOINT_BASE - GW_REG_REQUEST_ID; // 5
enum GatewayAckStatus {
    GW_ACK_NONE = 0,
    GW_ACK_ACCEPTED = 1, // taken for the next cycle boundary
    GW_ACK_REFUSED = 2,
};
static_assert(
    GW_REG_REQUEST_ID == GW_CONTROL_RESERVED && GW_ACK_WORDS == 5, "the acknowledgement ends the control block");

// The write check (modbus_gateway.cpp) takes the control registers below
// GW_CONTROL_RESERVED as writable and those from it as the acknowledgement:
// the table names every one of the former, all GW_RW.
constexpr bool gwControlWritableAsChecked()
{
    int named = 0;
    for (const GatewayField& f : kGatewayMap) {
        if (f.block == GW_BLOCK_CONTROL && GW_CONTROL_BASE + f.offset < GW_CONTROL_RESERVED) {
            if (f.access != GW_RW || GW_CONTROL_BASE + f.offset + f.words > GW_CONTROL_RESERVED) {
                return false;
            }
            named += f.words;
        }
    }
    return named == GW_CONTROL_RESERVED - GW_CONTROL_BASE;
}
static_assert(
    gwControlWritableAsChecked(), "register map: the writable control registers differ from the write check's");

// The holding register of a PCS's active (para_reactive false) or reactive set point.
constexpr uint16_t gwSetPointRegister(int para_ccu, int para_pcs, bool para_reactive)
{
    return static_cast<uint16_t>(
        GW_SETPOINT_BASE + para_ccu * GW_SETPOINT_STRIDE + para_pcs * 2 + (para_reactive ? 1 : 0));
}
static_assert(gwSetPointRegister(0, 1, true) == GW_SETPOINT_BASE + gwOffset(GW_BLOCK_SETPOINT, "pcs1_reactive"),
    "set-point layout follows the table");

// The functions block's registers: the runtime enables, one a register in
// the order of their bits (ffr, fvr, fpu, station control), and the wave
// test's command; the block's registers from GW_FUNCTIONS_NAMED on are
// unnamed (a write of one gets exception 2).
constexpr uint16_t GW_REG_FFR_ENABLE = GW_FUNCTIONS_BASE + gwOffset(GW_BLOCK_FUNCTIONS, "ffr_enable");
constexpr uint16_t GW_REG_WAVE_COMMAND = GW_FUNCTIONS_BASE + gwOffset(GW_BLOCK_FUNCTIONS, "wave_command");
constexpr int GW_RUNTIME_ENABLES = 4;
constexpr uint16_t GW_FUNCTIONS_NAMED = GW_REG_WAVE_COMMAND + 1;
static_assert(GW_FUNCTIONS_BASE + gwOffset(GW_BLOCK_FUNCTIONS, "station_control_enable")
            == GW_REG_FFR_ENABLE + GW_RUNTIME_ENABLES - 1
        && GW_REG_WAVE_COMMAND == GW_REG_FFR_ENABLE + GW_RUNTIME_ENABLES,
    "the runtime enables in their bits' order, then the wave command");

// First input register of a block.
constexpr uint16_t gwEauRegister(int para_eau, std::string_view para_name)
{
    return static_cast<uint16_t>(GW_EAU_BASE + para_eau * GW_EAU_STRIDE + gwOffset(GW_BLOCK_EAU, para_name));
}
constexpr uint16_t gwCcuRegister(int para_ccu, std::string_view para_name)
{
    return static_cast<uint16_t>(GW_CCU_BASE + para_ccu * GW_CCU_STRIDE + gwOffset(GW_BLOCK_CCU, para_name));
}
constexpr uint16_t gwPcsRegister(int para_ccu, int para_pcs, std::string_view para_name)
{
    return static_cast<uint16_t>(GW_CCU_BASE + para_ccu * GW_CCU_STRIDE + GW_PCS_OFFSET + para_pcs * GW_PCS_STRIDE
        + gwOffset(GW_BLOCK_PCS, para_name));
}
constexpr uint16_t gwDispatchRegister(std::string_view para_name)
{
    return static_cast<uint16_t>(GW_DISPATCH_BASE + gwOffset(GW_BLOCK_DISPATCH, para_name));
}
constexpr uint16_t gwStorageRegister(std::string_view para_name)
{
    return static_cast<uint16_t>(GW_STORAGE_BASE + gwOffset(GW_BLOCK_STORAGE, para_name));
}
constexpr uint16_t gwGridRegister(std::string_view para_name)
{
    return static_cast<uint16_t>(GW_GRID_BASE + gwOffset(GW_BLOCK_GRID, para_name));
}
constexpr uint16_t gwStationRegister(std::string_view para_name)
{
    return static_cast<uint16_t>(GW_STATION_BASE + gwOffset(GW_BLOCK_STATION, para_name));
}

#endif
