// The gateway's register image and its write queue: what a snapshot consumer
// and the supervisor call, apart from the server thread's code.
#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/modbus_gateway.h>

#include "der_view.h"
#include "station_figures.h"

// Divisor the map's floats are scaled with: kV, kW and kvar.

void gwPutU32(uint16_t* para_regs, uint32_t para_value)
{
    // The high word goes first: 0x00012345 is stored as 0x0001, 0x2345. gwGetU32 reads the same
    // order and gwPutF32 and putI32 write through here, so a change of order has to be made in
    // both directions at once.
    para_regs[0] = static_cast<uint16_t>(para_value >> 16);
    para_regs[1] = static_cast<uint16_t>(para_value & 0xFFFF);
}

// The most significant word goes first, as in gwPutU32. The shifts are 48, 32, 16 and 0, and the
// cast keeps the low 16 bits of each result.
void gwPutU64(uint16_t* para_regs, uint64_t para_value)
{
    for (int i = 0; i < 4; i++) {
        para_regs[i] = static_cast<uint16_t>(para_value >> (48 - 16 * i));
    }
}

// Stores the bit pattern of the float, not its rounded value, so a NaN reaches the master as a
// NaN. The image relies on this to mark values that are not available.
void gwPutF32(uint16_t* para_regs, float para_value)
{
    uint32_t bits;
    static_assert(sizeof bits == sizeof para_value, "a float is 32 bits");
    // Copying the bytes avoids reading a float through an integer pointer, which the aliasing
    // rules do not allow.
    memcpy(&bits, &para_value, sizeof bits);
    gwPutU32(para_regs, bits);
}

// The inverse of gwPutU32. The cast comes before the shift because a uint16_t promotes to int,
// where shifting 0x8000 or more left by 16 does not fit a signed 32-bit value.
uint32_t gwGetU32(const uint16_t* para_regs)
{
    return (static_cast<uint32_t>(para_regs[0]) << 16) | para_regs[1];
}

// The inverse of gwPutF32: the two registers are joined as an integer first, then its bits are
// copied into the float unchanged.
float gwGetF32(const uint16_t* para_regs)
{
    const uint32_t bits = gwGetU32(para_regs);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

namespace {

// Whole microseconds, the remainder dropped: 1999 ns gives 1. Zero and negative times give 0, and
// a time too long for the register stays at 4294967295 (about 71.6 minutes) instead of wrapping.
uint32_t microseconds(int64_t para_ns)
{
    if (para_ns <= 0) {
        return 0;
    }
    const int64_t us = para_ns / 1000;
    return us > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// Saturates because a plain cast would wrap: an age of 4294967296 cycles would read 0, as if the
// node had just been heard.
uint32_t clampAge(uint64_t para_age)
{
    return para_age > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(para_age);
}

// Never (SNAPSHOT_AGE_MS_NEVER) and anything beyond the register: 4294967295.
uint32_t clampAgeMs(int64_t para_ms)
{
    return para_ms < 0 || para_ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(para_ms);
}

// Two's complement over two registers, high word first: -1 is 0xFFFF, 0xFFFF and -2 is 0xFFFF,
// 0xFFFE. A master has to read the pair as one signed 32-bit value.
void putI32(uint16_t* para_regs, int32_t para_value)
{
    gwPutU32(para_regs, static_cast<uint32_t>(para_value));
}

// Limits instead of wrapping: -5 gives 0 and 70000 gives 65535, where a bare cast would turn 70000
// into 4464.
uint16_t u16(int para_v)
{
    return static_cast<uint16_t>(para_v < 0 ? 0 : para_v > 65535 ? 65535 : para_v);
}

// Rounds to the nearest watt-hour: 1.25 kWh gives 1250. The upper limit is 4294967294, one below
// the UINT32_MAX that gatewayImageEmpty writes for "unknown", so that a very large energy is not
// mistaken for a missing one. Negative energies give 0.
uint32_t wattHours32(double para_kwh)
{
    const double wh = floor(para_kwh * 1000.0 + 0.5);
    return wh <= 0 ? 0 : wh >= 4294967294.0 ? 4294967294u : static_cast<uint32_t>(wh);
}

// Same rounding as wattHours32, for the 64-bit counters. A negative result gives 0, and so does a
// NaN, since the comparison with 0 is then false.
uint64_t wattHours64(double para_kwh)
{
    const double wh = floor(para_kwh * 1000.0 + 0.5);
    return wh > 0 ? static_cast<uint64_t>(wh) : 0;
}

// Percent to tenths, rounded: 57.34 gives 573. The range is held to 0..1000, which keeps a real
// percentage apart from the 0xFFFF that stands for unknown.
uint16_t tenths(double para_percent)
{
    const double v = floor(para_percent * 10.0 + 0.5);
    return static_cast<uint16_t>(v < 0 ? 0 : v > 1000 ? 1000 : v);
}

// The storage block and the discrete inputs (station_figures.h).
void fillStorage(const LinkSnapshot& para_snap, GatewayImage* para_out)
{
    uint16_t* so = para_out->input + GW_STORAGE_BASE;
    const StationStorage sto = stationStorage(para_snap);
    // Without a battery these registers keep what gatewayImageEmpty left in them: storage_source
    // 0, soc and soh 0xFFFF, the three energies UINT32_MAX. That is why the image has to be
    // emptied before this runs.
    if (sto.battery) {
        so[gwOffset(GW_BLOCK_STORAGE, "storage_source")] = 1;
        so[gwOffset(GW_BLOCK_STORAGE, "soc")] = tenths(sto.socPercent);
        so[gwOffset(GW_BLOCK_STORAGE, "soh")] = tenths(sto.sohPercent);
        gwPutU32(so + gwOffset(GW_BLOCK_STORAGE, "energy_rated_wh"), wattHours32(sto.capacityKwh));
        gwPutU32(so + gwOffset(GW_BLOCK_STORAGE, "energy_to_discharge_wh"), wattHours32(sto.toDischargeKwh));
        gwPutU32(so + gwOffset(GW_BLOCK_STORAGE, "energy_to_charge_wh"), wattHours32(sto.toChargeKwh));
    }
    // The two energy counters are written with or without a battery, unlike the fields above.
    gwPutU64(so + gwOffset(GW_BLOCK_STORAGE, "charged_wh"), wattHours64(sto.chargedKwh));
    gwPutU64(so + gwOffset(GW_BLOCK_STORAGE, "discharged_wh"), wattHours64(sto.dischargedKwh));
    const timespec& w = para_snap.wall;
    // The seconds are widened before the multiplication so that a narrower time_t cannot overflow.
    // 1700000000 s and 250000000 ns give 1700000000250. A time before 1970 is written as 0.
    const int64_t ms = static_cast<int64_t>(w.tv_sec) * 1000 + w.tv_nsec / 1000000;
    gwPutU64(so + gwOffset(GW_BLOCK_STORAGE, "picture_utc_ms"), ms > 0 ? static_cast<uint64_t>(ms) : 0);
    so[gwOffset(GW_BLOCK_STORAGE, "clock_sync")] = static_cast<uint16_t>(para_snap.energy.clock);
    // One word feeds both the status_bits register and the discrete inputs, so the two cannot
    // disagree within an image. Discrete input b is bit b: a word of 5 sets inputs 0 and 2.
    const uint16_t bits = stationBits(para_snap);
    so[gwOffset(GW_BLOCK_STORAGE, "status_bits")] = bits;
    for (int b = 0; b < GW_DISCRETE_INPUTS; b++) {
        para_out->discrete[b] = static_cast<uint8_t>((bits >> b) & 1);
    }
}

// The grid block: not available (no control step) until a snapshot has it.
void gridEmpty(uint16_t* para_g)
{
    // Codes for which 0 is a real value get 0xFFFF instead. Fields named in neither list, such as
    // control_present, the alarms and wave_state, are not touched here and keep the zero from the
    // memset in gatewayImageEmpty.
    for (const char* n :
        { "task_status", "remote", "station_control", "ffr_state", "fvr_state", "fpu_state", "wave_function" }) {
        para_g[gwOffset(GW_BLOCK_GRID, n)] = 0xFFFF;
    }
    // These are floats, so NaN rather than 0xFFFF marks them as not available; 0 kW would be a
    // believable reading.
    for (const char* n : { "ffr_frequency_hz", "fvr_voltage_v", "ffr_response_kw", "ffr_delivered_kw",
             "fvr_response_kvar", "fvr_delivered_kvar", "wave_value" }) {
        gwPutF32(para_g + gwOffset(GW_BLOCK_GRID, n), NAN);
    }
}

// The control step's state as the snapshot carries it. A measurement the
// step has not (a stale or never-heard bound EAU, a function off) is NaN,
// the one stale rule; the responses and codes are the host's own state.
void fillGrid(const SnapshotControl& para_c, uint16_t* para_g)
{
    const SnapshotControl& c = para_c;
    uint16_t* g = para_g;
    // Leaves the block as gridEmpty made it, with control_present at 0, so a master can tell a
    // missing control step from one that reports zeros.
    if (!c.present) {
        return;
    }
    const auto at = [](const char* para_name) { return gwOffset(GW_BLOCK_GRID, para_name); };
    // Alarms of 0x0002 let the value through, 0x0003 turns it into NaN. An infinite value also
    // becomes NaN.
    const auto value = [](double para_v, uint16_t para_alarms) {
        return isfinite(para_v) && !(para_alarms & 1u) ? static_cast<float>(para_v) : NAN; // alarm bit 0: stale
    };
    g[at("control_present")] = 1;
    g[at("task_status")] = u16(c.taskCode);
    g[at("remote")] = c.remote ? 1 : 0;
    g[at("station_control")] = c.ccs ? 1 : 0;
    // Both name lists follow the order of c.fn: index 0 is ffr, 1 is fvr, 2 is fpu. The loop takes
    // its names by that index, and ffr and fvr below are picked by it too, so the three orders
    // must change together.
    const char* const states[] = { "ffr_state", "fvr_state", "fpu_state" };
    const char* const alarms[] = { "ffr_alarms", "fvr_alarms", "fpu_alarms" };
    // Bits 0 to 2 are the functions in the order of c.fn, and bit 3 is ccsRuntime. With ffr, fpu
    // and ccs enabled the word is 1 + 4 + 8 = 13. A fourth function would collide with bit 3.
    uint16_t runtime = 0;
    for (int f = 0; f < SNAPSHOT_CONTROL_FUNCTIONS; f++) {
        g[at(states[f])] = u16(c.fn[f].stateCode);
        g[at(alarms[f])] = c.fn[f].alarms;
        runtime = static_cast<uint16_t>(runtime | (c.fn[f].runtime ? 1u << f : 0u));
    }
    runtime = static_cast<uint16_t>(runtime | (c.ccsRuntime ? 1u << 3 : 0u));
    g[at("runtime_enables")] = runtime;
    const SnapshotControlFunction& ffr = c.fn[0];
    const SnapshotControlFunction& fvr = c.fn[1];
    gwPutF32(g + at("ffr_frequency_hz"), value(ffr.value, ffr.alarms));
    gwPutF32(g + at("fvr_voltage_v"), value(fvr.value, fvr.alarms));
    gwPutF32(g + at("ffr_response_kw"), static_cast<float>(ffr.response));
    gwPutF32(g + at("ffr_delivered_kw"), static_cast<float>(ffr.delivered));
    gwPutF32(g + at("fvr_response_kvar"), static_cast<float>(fvr.response));
    gwPutF32(g + at("fvr_delivered_kvar"), static_cast<float>(fvr.delivered));
    const SnapshotWave& w = c.wave;
    // With no wave, wave_state and the step counts stay 0, wave_function stays 0xFFFF and
    // wave_value stays NaN.
    if (w.any) {
        // 0 is left for "no wave" and 1 means active, so an ended wave reads its endCode plus one:
        // endCode 2 gives 3.
        g[at("wave_state")] = u16(w.active ? 1 : w.endCode + 1);
        g[at("wave_function")] = strcmp(w.function, "fvr") == 0 ? 1 : 0;
        g[at("wave_step")] = u16(w.steps);
        g[at("wave_steps")] = u16(w.plannedSteps);
        // w.steps is a count, so the latest step is at steps - 1. The test keeps that index inside
        // the array; with no step yet, or a count beyond the array, wave_value stays NaN.
        if (w.steps > 0 && w.steps <= SNAPSHOT_WAVE_STEPS_MAX) {
            gwPutF32(g + at("wave_value"), static_cast<float>(w.step[w.steps - 1].simulated));
        }
    }
}

} // namespace

void gatewayImageEmpty(GatewayImage* para_out)
{
    // The zeroing comes first because all that follows overwrites parts of it with "unknown" marks
    // and layout constants.
    memset(para_out->input, 0, sizeof para_out->input);
    para_out->picture = SetPointPicture(); // nothing known: no set point taken
    // Every block gets the empty address, not just those in use. gatewayImageFill then overwrites
    // the first eauCount and ccuCount of them, so blocks past the counts still read as empty.
    for (int i = 0; i < GW_EAU_BLOCKS; i++) {
        para_out->input[gwEauRegister(i, "address")] = NODE_ADDRESS_EMPTY;
    }
    for (int j = 0; j < GW_CCU_BLOCKS; j++) {
        para_out->input[gwCcuRegister(j, "address")] = NODE_ADDRESS_EMPTY;
    }
    uint16_t* st = para_out->input + GW_STATION_BASE;
    // These describe the map and not the station, so they are present even in an empty image. A
    // master can find EAU block i at eau_base + i * eau_stride without having the numbers built
    // in.
    st[gwOffset(GW_BLOCK_STATION, "map_version")] = GW_MAP_VERSION;
    st[gwOffset(GW_BLOCK_STATION, "eau_base")] = GW_EAU_BASE;
    st[gwOffset(GW_BLOCK_STATION, "eau_stride")] = GW_EAU_STRIDE;
    st[gwOffset(GW_BLOCK_STATION, "ccu_base")] = GW_CCU_BASE;
    st[gwOffset(GW_BLOCK_STATION, "ccu_stride")] = GW_CCU_STRIDE;
    st[gwOffset(GW_BLOCK_STATION, "dispatch_base")] = GW_DISPATCH_BASE;
    // Storage: unknown until a picture says otherwise.
    uint16_t* so = para_out->input + GW_STORAGE_BASE;
    // 0xFFFF is outside the 0..1000 that tenths produces, and UINT32_MAX below is one above the
    // limit of wattHours32.
    for (const char* n : { "soc", "soh" }) {
        so[gwOffset(GW_BLOCK_STORAGE, n)] = 0xFFFF;
    }
    for (const char* n : { "energy_rated_wh", "energy_to_discharge_wh", "energy_to_charge_wh" }) {
        gwPutU32(so + gwOffset(GW_BLOCK_STORAGE, n), UINT32_MAX);
    }
    so[gwOffset(GW_BLOCK_STORAGE, "clock_sync")] = CLOCK_SYNC_UNKNOWN;
    gridEmpty(para_out->input + GW_GRID_BASE);
    memset(para_out->discrete, 0, sizeof para_out->discrete);
    sunspecViewEmpty(para_out->sunspec);
    para_out->eauCount = 0;
    para_out->ccuCount = 0;
}

// Returns 1 for a filled image and -1 when a node count does not fit the map. The image is emptied
// before the counts are checked, so after -1 it holds a valid empty image and nothing from an
// earlier snapshot.
int gatewayImageFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, GatewayImage* para_out)
{
    gatewayImageEmpty(para_out);
    const LinkSnapshot& s = para_snap;
    // The counts bound the loops below, which index both the snapshot's arrays and the register
    // blocks, so they have to be checked before anything uses them.
    if (s.eauCount < 0 || s.eauCount > GW_EAU_BLOCKS || s.ccuCount < 0 || s.ccuCount > GW_CCU_BLOCKS) {
        return -1;
    }
    const SnapshotHealth& h = s.health;
    para_out->eauCount = s.eauCount;
    para_out->ccuCount = s.ccuCount;
    sunspecViewFill(s, para_ratings, para_out->sunspec);
    // pic may refer to scratch, so scratch has to stay in scope for as long as pic is read, which
    // is until the end of the CCU loop.
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);

    uint16_t* st = para_out->input + GW_STATION_BASE;
    st[gwOffset(GW_BLOCK_STATION, "link_state")] = static_cast<uint16_t>(h.state);
    gwPutU64(st + gwOffset(GW_BLOCK_STATION, "cycles"), s.cycles);
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "period_p50_us"), microseconds(s.p50Ns));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "period_p99_us"), microseconds(s.p99Ns));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "events"), static_cast<uint32_t>(h.events));
    st[gwOffset(GW_BLOCK_STATION, "nodes_present")] = static_cast<uint16_t>(h.nodesPresent);
    st[gwOffset(GW_BLOCK_STATION, "nodes_stale")] = static_cast<uint16_t>(h.nodesStale);
    st[gwOffset(GW_BLOCK_STATION, "alarms")] = static_cast<uint16_t>(pic.alarms.total);
    st[gwOffset(GW_BLOCK_STATION, "alarm_severity")] = static_cast<uint16_t>(pic.alarms.worst);
    st[gwOffset(GW_BLOCK_STATION, "eau_count")] = static_cast<uint16_t>(s.eauCount);
    st[gwOffset(GW_BLOCK_STATION, "ccu_count")] = static_cast<uint16_t>(s.ccuCount);
    st[gwOffset(GW_BLOCK_STATION, "pt_ratio")] = static_cast<uint16_t>(s.ptRatio);
    st[gwOffset(GW_BLOCK_STATION, "ct_ratio")] = static_cast<uint16_t>(s.ctRatio);

    // The supervisor's set-point state and the station's dispatch.
    const SnapshotSetPoints& sp = s.setPoints;
    // Without set-point state the dispatch block and station_enable keep their zeros from
    // gatewayImageEmpty.
    if (sp.present) {
        uint16_t* dp = para_out->input + GW_DISPATCH_BASE;
        st[gwOffset(GW_BLOCK_STATION, "station_enable")] = static_cast<uint16_t>(sp.enable);
        dp[gwOffset(GW_BLOCK_DISPATCH, "dispatch_mode")] = static_cast<uint16_t>(sp.mode);
        dp[gwOffset(GW_BLOCK_DISPATCH, "pcs_in_service")] = u16(sp.totals.pcsInService);
        dp[gwOffset(GW_BLOCK_DISPATCH, "pcs_available")] = u16(sp.totals.pcsAvailable);
        dp[gwOffset(GW_BLOCK_DISPATCH, "dispatch_limited")] = sp.limited ? 1 : 0;
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "station_active_set"), sp.stationActive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "station_reactive_set"), sp.stationReactive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "shared_active"), sp.sharedActive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "shared_reactive"), sp.sharedReactive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "measured_active"), sp.totals.measuredActive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "measured_reactive"), sp.totals.measuredReactive);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "available_discharge"), sp.totals.availableDischarge);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "available_charge"), sp.totals.availableCharge);
        putI32(dp + gwOffset(GW_BLOCK_DISPATCH, "available_reactive"), sp.totals.availableReactive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "rated_active_power")] = u16(sp.ratedActive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "rated_reactive_power")] = u16(sp.ratedReactive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "pcs_rated_active_power")] = u16(sp.pcsRatedActive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "pcs_rated_reactive_power")] = u16(sp.pcsRatedReactive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "ramp_active")] = u16(sp.rampActive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "ramp_reactive")] = u16(sp.rampReactive);
        dp[gwOffset(GW_BLOCK_DISPATCH, "ramping")] = sp.ramping ? 1 : 0;
    }

    fillStorage(s, para_out);
    fillGrid(s.control, para_out->input + GW_GRID_BASE);

    for (int i = 0; i < s.eauCount; i++) {
        const SnapshotEau& n = s.eau[i];
        const sEAU& e = n.record;
        sEAUAI a = e.recvFromAi;
        uint16_t* b = para_out->input + GW_EAU_BASE + i * GW_EAU_STRIDE;
        b[gwOffset(GW_BLOCK_EAU, "address")] = n.address;
        // "present" follows staleness: a node that is in the snapshot but stale has its address
        // and ages filled in and reads 0 here, with the reason in "quality".
        b[gwOffset(GW_BLOCK_EAU, "present")] = pic.eau[i].quality.stale ? 0 : 1;
        b[gwOffset(GW_BLOCK_EAU, "quality")] = static_cast<uint16_t>(pic.eau[i].quality.why);
        gwPutU32(b + gwOffset(GW_BLOCK_EAU, "age_cycles"), clampAge(n.ageCycles));
        gwPutU32(b + gwOffset(GW_BLOCK_EAU, "age_ms"), clampAgeMs(n.ageMs));
        b[gwOffset(GW_BLOCK_EAU, "node_status")] = n.nodeStatus;
        b[gwOffset(GW_BLOCK_EAU, "eau_status")] = a.status.value;
        // The cast keeps the bits of a signed value: -100 is stored as 65436 (0xFF9C), and the
        // master reads it back as signed. The raw registers are written even when the EAU is
        // stale; the scaled floats below are not.
        b[gwOffset(GW_BLOCK_EAU, "active_power_raw")] = static_cast<uint16_t>(a.active_power);
        b[gwOffset(GW_BLOCK_EAU, "reactive_power_raw")] = static_cast<uint16_t>(a.reactive_power);
        b[gwOffset(GW_BLOCK_EAU, "frequency_raw")] = a.frequency;
        b[gwOffset(GW_BLOCK_EAU, "transient_voltage_raw")] = a.transient_voltage;
        b[gwOffset(GW_BLOCK_EAU, "voltage_a_raw")] = a.effective_voltage_a;
        b[gwOffset(GW_BLOCK_EAU, "voltage_b_raw")] = a.effective_voltage_b;
        b[gwOffset(GW_BLOCK_EAU, "voltage_c_raw")] = a.effective_voltage_c;
        // A value that is not fresh is NaN: the one stale rule's Modbus form.
        const PictureEau& pe = pic.eau[i];
        // Staleness is judged for the whole EAU, so its seven floats turn to NaN together.
        auto value = [&](int k) { return pe.quality.stale ? NAN : static_cast<float>(pe.value[k].value); };
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "active_power_kw"), value(EAU_ACTIVE_POWER));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "reactive_power_kvar"), value(EAU_REACTIVE_POWER));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "frequency_hz"), value(EAU_FREQUENCY));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "transient_voltage_kv"), value(EAU_VOLTAGE_TRANSIENT));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_a_kv"), value(EAU_VOLTAGE_A));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_b_kv"), value(EAU_VOLTAGE_B));
        gwPutF32(b + gwOffset(GW_BLOCK_EAU, "voltage_c_kv"), value(EAU_VOLTAGE_C));
    }

    for (int j = 0; j < s.ccuCount; j++) {
        const SnapshotCcu& n = s.ccu[j];
        const sCCU& c = n.record;
        uint16_t* b = para_out->input + GW_CCU_BASE + j * GW_CCU_STRIDE;
        b[gwOffset(GW_BLOCK_CCU, "address")] = n.address;
        b[gwOffset(GW_BLOCK_CCU, "present")] = pic.ccu[j].quality.stale ? 0 : 1;
        b[gwOffset(GW_BLOCK_CCU, "quality")] = static_cast<uint16_t>(pic.ccu[j].quality.why);
        gwPutU32(b + gwOffset(GW_BLOCK_CCU, "age_cycles"), clampAge(n.ageCycles));
        gwPutU32(b + gwOffset(GW_BLOCK_CCU, "age_ms"), clampAgeMs(n.ageMs));
        b[gwOffset(GW_BLOCK_CCU, "node_status")] = n.nodeStatus;
        for (int k = 0; k < CCU_PCS_NUMBER; k++) {
            const sPCSAI& ai = c.recvFromAi.pcs[k];
            // PCS blocks lie inside their CCU's block, so GW_PCS_OFFSET counts from b and not from
            // the start of the input registers.
            uint16_t* p = b + GW_PCS_OFFSET + k * GW_PCS_STRIDE;
            p[gwOffset(GW_BLOCK_PCS, "active_power")] = static_cast<uint16_t>(ai.active_power);
            p[gwOffset(GW_BLOCK_PCS, "reactive_power")] = static_cast<uint16_t>(ai.reactive_power);
            p[gwOffset(GW_BLOCK_PCS, "status")] = ai.status;
            p[gwOffset(GW_BLOCK_PCS, "max_charge")] = ai.max_chargable_power;
            p[gwOffset(GW_BLOCK_PCS, "max_discharge")] = ai.max_dischargable_power;
            // The set values come from what is sent to the CCU and the readbacks from what it
            // returns, so a master can compare the two to see whether a set point has arrived.
            p[gwOffset(GW_BLOCK_PCS, "set_active")] = static_cast<uint16_t>(c.sendToAo.pcs[k].active_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "set_reactive")]
                = static_cast<uint16_t>(c.sendToAo.pcs[k].reactive_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "readback_active")]
                = static_cast<uint16_t>(c.recvFromAo.pcs[k].active_power_settings);
            p[gwOffset(GW_BLOCK_PCS, "readback_reactive")]
                = static_cast<uint16_t>(c.recvFromAo.pcs[k].reactive_power_settings);
        }
    }
    // What a master's write is judged by at once; the supervisor judges it
    // again, by the same rule, when it applies it.
    setPointPictureFill(s, nullptr, para_ratings.pcsRatedKw, para_ratings.pcsRatedKvar, &para_out->picture);
    return 1;
}
