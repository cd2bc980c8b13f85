// The SunSpec view's contents: what the station fills, and the type's "not
// implemented" value for every point it cannot.
#include <math.h>
#include <string.h>

#include <vexa/eau_frequency.h>
#include <vexa/set_point.h>
#include <vexa/vexa_version.h>

#include "der_view.h"
#include "station_figures.h"

namespace {

// The common model's fixed texts.
constexpr const char* SS_MANUFACTURER = "VEXA Fieldbus Developers";
constexpr const char* SS_MODEL = "vexa-link";
constexpr uint16_t SS_AC_THREE_PHASE = 2; // 701 ACType: THREE_PHASE

// A string point: the text's bytes two to a register, first byte high, the
// rest 0 (a text longer than the point is cut).
void putString(uint16_t* para_view, uint16_t para_model, std::string_view para_name, const char* para_text)
{
    // The point's size bounds both sides: at most 2 * size bytes are read from the text, and size
    // registers are written. With three registers, "abc" becomes 0x6162, 0x6300, 0x0000, so the
    // padding also clears what a longer text left there before.
    const SunSpecPoint& p = ssPoint(para_model, para_name);
    uint16_t* r = para_view + ssModelStart(para_model) + p.offset;
    // strnlen stops at the point's width, so a text that fills the point is stored without a
    // terminating 0 and a longer one is not read past the cut.
    const size_t n = strnlen(para_text, 2u * p.size);
    for (int w = 0; w < p.size; w++) {
        const size_t i = 2u * static_cast<size_t>(w);
        // The cast to uint8_t comes before the shift because char may be signed: a byte above 0x7F
        // would otherwise widen to a negative number and spoil the other half of the register.
        const uint16_t hi = i < n ? static_cast<uint8_t>(para_text[i]) : 0;
        const uint16_t lo = i + 1 < n ? static_cast<uint8_t>(para_text[i + 1]) : 0;
        r[w] = static_cast<uint16_t>((hi << 8) | lo);
    }
}

// Writes one register as given. Scaling, clamping and the sign's bit pattern are the caller's
// work, through toInt16 or toUint16 for measured values.
void put16(uint16_t* para_view, uint16_t para_model, std::string_view para_name, uint16_t para_value)
{
    para_view[ssRegister(para_model, para_name)] = para_value;
}

// For points two registers long. Used on a 16-bit point it would also overwrite the register of
// the point that follows.
void put32(uint16_t* para_view, uint16_t para_model, std::string_view para_name, uint32_t para_value)
{
    gwPutU32(para_view + ssRegister(para_model, para_name), para_value);
}

// A measured or rated value in the point's units, scaled by 10^-sf and
// rounded, held within the type's range without its not-implemented value.
double scaled(double para_value, int para_sf)
{
    // Adding 0.5 and taking the floor rounds halves upwards, so 2.5 gives 3 and -2.5 gives -2. A
    // negative scale factor multiplies: 50.02 at -3 becomes 50020, while 123456 at 1 becomes
    // 12346.
    return floor(para_value / pow(10.0, para_sf) + 0.5);
}

// The range is symmetric because -32768 is 0x8000, the int16 "not implemented" value. A reading of
// -40000 at scale 0 is held at -32767 (0x8001), which a master still takes as a number.
uint16_t toInt16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    const double c = v > 32767 ? 32767 : v < -32767 ? -32767 : v;
    // The value goes through int16_t first: converting a negative double straight to an unsigned
    // type is undefined in C++, while int16_t to uint16_t keeps the two's complement bits.
    return static_cast<uint16_t>(static_cast<int16_t>(c));
}

// Stops at 65534, since 65535 (0xFFFF) would read as "not implemented". Negative values become 0,
// as the type has no sign.
uint16_t toUint16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    return static_cast<uint16_t>(v > 65534 ? 65534 : v < 0 ? 0 : v);
}

// The 32-bit counterpart of toUint16: the cap is one below 0xFFFFFFFF, which means "not
// implemented" for this type.
uint32_t toUint32(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    return static_cast<uint32_t>(v > 4294967294.0 ? 4294967294.0 : v < 0 ? 0 : v);
}

// Takes four registers from the point's start, so it fits 64-bit points alone.
void put64(uint16_t* para_view, uint16_t para_model, std::string_view para_name, uint64_t para_value)
{
    gwPutU64(para_view + ssRegister(para_model, para_name), para_value);
}

// Rounds to whole watt-hours, so 1.2346 kWh gives 1235. Zero and negative energy both give 0,
// which also keeps a negative double away from the unsigned conversion.
uint64_t wattHours(double para_kwh)
{
    const double wh = floor(para_kwh * 1000.0 + 0.5);
    return wh > 0 ? static_cast<uint64_t>(wh) : 0;
}

// 701 St, InvSt, ConnSt and Alrm; 802 LocRemCtl, Typ, State, ChaSt, Evt1.
constexpr uint16_t SS_ST_OFF = 0;
constexpr uint16_t SS_ST_ON = 1;
constexpr uint16_t SS_INV_OFF = 0;
constexpr uint16_t SS_INV_STARTING = 2;
constexpr uint16_t SS_INV_RUNNING = 3;
constexpr uint16_t SS_INV_THROTTLED = 4;
constexpr uint16_t SS_INV_FAULT = 6;
constexpr uint16_t SS_INV_STANDBY = 7;
constexpr uint16_t SS_CONN_DISCONNECTED = 0;
constexpr uint16_t SS_CONN_CONNECTED = 1;
constexpr uint32_t SS_ALRM_MANUFACTURER = 1u << 16;
// 702 CtrlModes' bits.
constexpr uint32_t SS_MODE_FIXED_W = 1u << 1;
constexpr uint32_t SS_MODE_FIXED_VAR = 1u << 2;
constexpr uint32_t SS_MODE_VOLT_VAR = 1u << 4;
constexpr uint32_t SS_MODE_FREQ_WATT = 1u << 5;
constexpr uint16_t SS_BAT_REMOTE = 0;
constexpr uint16_t SS_BAT_TYPE_UNKNOWN = 0;
constexpr uint16_t SS_BAT_DISCONNECTED = 1;
constexpr uint16_t SS_BAT_INITIALIZING = 2;
constexpr uint16_t SS_BAT_CONNECTED = 3;
constexpr uint16_t SS_BAT_STANDBY = 4;
constexpr uint16_t SS_BAT_FAULT = 99;
constexpr uint16_t SS_CHA_EMPTY = 2;
constexpr uint16_t SS_CHA_DISCHARGING = 3;
constexpr uint16_t SS_CHA_CHARGING = 4;
constexpr uint16_t SS_CHA_FULL = 5;
constexpr uint16_t SS_CHA_HOLDING = 6;
constexpr uint32_t SS_EVT1_COMMUNICATION = 1u << 0;
constexpr uint32_t SS_EVT1_OTHER_ALARM = 1u << 25;
constexpr uint32_t SS_EVT1_OTHER_WARNING = 1u << 26;

// The order of the tests is the priority of the states. A station that is starting with its link
// not yet up and an error alarm active reads STARTING, and a link that is down hides the alarm and
// the enable state. Moving a test changes what a master sees when several conditions hold at once.
uint16_t invState(const StationStatus& para_st)
{
    if (para_st.starting) {
        return SS_INV_STARTING;
    }
    if (para_st.linkNotUp) {
        return SS_INV_OFF;
    }
    // Level 2 and above counts as a fault. A warning (level 1) leaves the state to the tests below
    // and shows up in the alarm points instead.
    if (para_st.worstAlarm >= 2) {
        return SS_INV_FAULT;
    }
    if (!para_st.on) {
        return SS_INV_STANDBY;
    }
    return para_st.limited ? SS_INV_THROTTLED : SS_INV_RUNNING;
}

// Keeps the same priority as invState, so 701 and 802 agree on starting, link and fault. They part
// at the end: here it is the connected flag that decides, not enable or the share limit.
uint16_t batteryState(const StationStatus& para_st)
{
    if (para_st.starting) {
        return SS_BAT_INITIALIZING;
    }
    if (para_st.linkNotUp) {
        return SS_BAT_DISCONNECTED;
    }
    if (para_st.worstAlarm >= 2) {
        return SS_BAT_FAULT;
    }
    return para_st.connected ? SS_BAT_CONNECTED : SS_BAT_STANDBY;
}

// Charging or discharging by the measured active power's sign (1 kW and
// more), else empty, full or holding by the state of charge.
uint16_t chargeState(const StationStorage& para_sto, const LinkSnapshot& para_snap)
{
    // Without set points in the snapshot the power counts as 0, so the state of charge decides.
    // The figure is in whole kW and positive means discharging.
    const int32_t kw = para_snap.setPoints.present ? para_snap.setPoints.totals.measuredActive : 0;
    if (kw > 0) {
        return SS_CHA_DISCHARGING;
    }
    if (kw < 0) {
        return SS_CHA_CHARGING;
    }
    // Empty is tested before full, so it wins if the two limits ever meet.
    if (para_sto.socPercent <= para_sto.emptyPercent) {
        return SS_CHA_EMPTY;
    }
    return para_sto.socPercent >= para_sto.fullPercent ? SS_CHA_FULL : SS_CHA_HOLDING;
}

// Finds the smallest exponent from 0 up at which the value divided by 10^sf is within the limit.
// For 5,000,000 against 32767, exponents 0 to 2 leave at least 50,000, so the answer is 3, which
// leaves 5,000. The smallest one is wanted because each further step loses a decimal digit of
// resolution.
int smallestScale(double para_value, double para_limit, int para_none)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative values;
    // the caller chooses the scale for these cases.
    if (!(para_value > 0)) {
        return para_none;
    }
    int sf = 0;
    // The loop ends at 10, the largest scale factor SunSpec allows, even if the value still does
    // not fit. The clamps in toInt16 and toUint16 then hold the result in range.
    while (para_value / pow(10.0, sf) > para_limit && sf < 10) {
        sf++;
    }
    return sf;
}

} // namespace

namespace {

// A row describes where a point's value comes from; it does not produce the value. The text is
// found by ssSource, so a change to what sunspecViewFill puts in a point needs its row here
// changed by hand.
struct Source {
    uint16_t model;
    const char* name;
    const char* text;
};

// Every point sunspecViewEmpty, sunspecViewIdentity and sunspecViewFill put a
// value in, besides each model's ID and L.
constexpr Source kSources[] = {
    { 1, "Mn", "\"VEXA Fieldbus Developers\"" },
    { 1, "Md", "\"vexa-link\"" },
    { 1, "Opt", "\"map N\": the register map's version" },
    { 1, "Vr", "version+commit, as much as 16 characters hold" },
    { 1, "SN", "the station file's name without directory and .xml" },
    { 1, "DA", "the unit id served (read-only here)" },
    { 701, "ACType", "2, three phase" },
    { 701, "St", "1 ON while the link is up (or degraded) and the station enabled, else 0 OFF" },
    { 701, "InvSt",
        "2 starting, 0 link down or stopped, 6 an error alarm, 7 disabled, 4 share limited, else 3 running" },
    { 701, "ConnSt", "1 while on with a PCS available, else 0" },
    { 701, "Alrm", "bit 16 MANUFACTURER_ALRM while an alarm is active (the native alarms register)" },
    { 701, "W", "the station: the sum over the PCC meters, or without a meter the dispatch's measured_active; W" },
    { 701, "VA", "the station: sqrt(W^2 + Var^2), VA" },
    { 701, "Var", "as W: the PCC meters' sum, or measured_reactive; var" },
    { 701, "PF", "W / VA, signed as W; not implemented at VA 0" },
    { 701, "A", "VA / (3 x LNV), per phase; with the PCC meters only" },
    { 701, "LNV", "the mean of VL1, VL2, VL3" },
    { 701, "Hz", "the first PCC meter: frequency, mHz" },
    { 701, "VL1", "the PCC meters' mean phase A voltage, V" },
    { 701, "VL2", "the PCC meters' mean phase B voltage, V" },
    { 701, "VL3", "the PCC meters' mean phase C voltage, V" },
    { 701, "TotWhInj", "discharged_wh: the host's integration of measured_active, Wh" },
    { 701, "TotWhAbs", "charged_wh, likewise, Wh" },
    { 701, "A_SF", "from the ratings: twice the rated current fits an int16" },
    { 701, "PF_SF", "-3" },
    { 701, "VA_SF", "as W_SF" },
    { 701, "TotWh_SF", "0: Wh" },
    { 701, "V_SF", "from rated_voltage: twice it fits a uint16" },
    { 701, "Hz_SF", "-3" },
    { 701, "W_SF", "from the ratings: twice the larger fits an int16" },
    { 701, "Var_SF", "as W_SF" },
    { 702, "WMaxRtg", "rated_active_power" },
    { 702, "VarMaxInjRtg", "rated_reactive_power" },
    { 702, "VarMaxAbsRtg", "rated_reactive_power" },
    { 702, "WChaRteMaxRtg", "rated_active_power: the station charges at its rating" },
    { 702, "WDisChaRteMaxRtg", "rated_active_power: and discharges at it" },
    { 702, "VNomRtg", "the voltage response's rated_voltage" },
    { 702, "CtrlModes",
        "bit 1 FIXED_W, 2 FIXED_VAR (the station set point); with the control step, 5 FREQ_WATT where ffr is "
        "enabled (the station file), 4 VOLT_VAR where fvr is" },
    { 702, "WMax", "rated_active_power (read-only here)" },
    { 702, "VarMaxInj", "rated_reactive_power (read-only here)" },
    { 702, "VarMaxAbs", "rated_reactive_power (read-only here)" },
    { 702, "WChaRteMax", "rated_active_power (read-only here)" },
    { 702, "WDisChaRteMax", "rated_active_power (read-only here)" },
    { 702, "VNom", "rated_voltage (read-only here)" },
    { 702, "W_SF", "as 701 W_SF" },
    { 702, "Var_SF", "as 701 W_SF" },
    { 702, "V_SF", "as 701 V_SF, when there is a rated_voltage" },
    { 704, "WSetEna", "1 while the station is enabled with the station set point in force (dispatch_mode 1)" },
    { 704, "WSetMod", "1, WATTS: the only mode" },
    { 704, "WSet", "the station active set point (station_active_set)" },
    { 704, "WSetRvrt", "0: the watchdog's safe value, the only one" },
    { 704, "WSetEnaRvrt", "0: a lapse disables the station" },
    { 704, "WSetRvrtTms", "the watchdog period (watchdog_ms), s, rounded up" },
    { 704, "WSetRvrtRem", "the watchdog's time left, s, rounded up; 0 unless armed" },
    { 704, "VarSetEna", "as WSetEna: one station set point, P and Q" },
    { 704, "VarSetMod", "4, VARS: the only mode" },
    { 704, "VarSet", "the station reactive set point (station_reactive_set)" },
    { 704, "VarSetRvrt", "0: the watchdog's safe value, the only one" },
    { 704, "VarSetEnaRvrt", "0: a lapse disables the station" },
    { 704, "VarSetRvrtTms", "as WSetRvrtTms: the one watchdog period" },
    { 704, "VarSetRvrtRem", "as WSetRvrtRem" },
    { 704, "WSet_SF", "3: 1 kW, the station set point's unit" },
    { 704, "VarSet_SF", "3: 1 kvar" },
    { 704, "WRmp", "ramp_active as percent of rated_active_power per second, rounded (0: no ramp)" },
    { 704, "WRmpRef", "1 W_MAX: WRmp is percent of WMaxRtg" },
    { 704, "VarRmp", "ramp_reactive as percent of rated_reactive_power per second, rounded" },
    { 713, "WHRtg", "the battery model's capacity (energy_rated_wh)" },
    { 713, "WHAvail", "energy_to_discharge_wh" },
    { 713, "SoC", "the battery model's state of charge (soc)" },
    { 713, "SoH", "the battery model's state of health (soh)" },
    { 713, "Sta", "the worst alarm: 0 OK, 1 WARNING, 2 ERROR" },
    { 713, "WH_SF", "from the capacity: twice it fits a uint16" },
    { 713, "Pct_SF", "-1: 0.1 %" },
    { 802, "WHRtg", "as 713 WHRtg" },
    { 802, "WChaRteMax", "rated_active_power" },
    { 802, "WDisChaRteMax", "rated_active_power" },
    { 802, "SoCMax", "where the charge limit reaches 0" },
    { 802, "SoCMin", "where the discharge limit reaches 0" },
    { 802, "SoC", "as 713 SoC" },
    { 802, "DoD", "100 % - SoC" },
    { 802, "SoH", "as 713 SoH" },
    { 802, "ChaSt", "3 discharging, 4 charging (measured_active), else 2 empty, 5 full, 6 holding" },
    { 802, "LocRemCtl", "0 REMOTE" },
    { 802, "AlmRst", "0 (read-only here)" },
    { 802, "Typ", "0 not applicable / unknown" },
    { 802, "State", "2 initializing, 1 link not up, 99 an error alarm, 3 connected (as 701 ConnSt), else 4 standby" },
    { 802, "Evt1", "bit 0 the link not up, bit 25 an error alarm, bit 26 a warning" },
    { 802, "Evt2", "0" },
    { 802, "EvtVnd1", "0" },
    { 802, "EvtVnd2", "0" },
    { 802, "W", "measured_active, W" },
    { 802, "WHRtg_SF", "as 713 WH_SF" },
    { 802, "WChaDisChaMax_SF", "as 701 W_SF" },
    { 802, "SoC_SF", "-1" },
    { 802, "DoD_SF", "-1" },
    { 802, "SoH_SF", "-1" },
    { 802, "W_SF", "as 701 W_SF" },
};

// What each of 704's writable points sets.
enum ControlKind {
    CTL_ENABLE, // station_enable, and dispatch_mode 1 with an enable of 1
    CTL_MODE_W, // WATTS (1) only
    CTL_MODE_VAR, // VARS (4) only
    CTL_ACTIVE, // station_active
    CTL_REACTIVE, // station_reactive
    CTL_REVERT, // 0 only: what the watchdog reverts to
    CTL_TIMER, // watchdog_ms, from seconds
    CTL_RAMP_W, // ramp_active, from percent of WMaxRtg per second
    CTL_RAMP_VAR, // ramp_reactive, from percent of VarMaxInjRtg per second
};

constexpr uint16_t SS_W_MODE_WATTS = 1;
constexpr uint16_t SS_RAMP_REF_W_MAX = 1; // 704 WRmpRef: percent of the maximum active power
constexpr uint16_t SS_VAR_MODE_VARS = 4;

// One writable point of model 704. The register counts from the start of the view, as the offsets
// in sunspecControlWrite do, and the kind is a ControlKind that selects the case there.
struct Control {
    const char* name;
    uint16_t reg; // from the base
    uint16_t size;
    int kind;
};

// Register and size are looked up from the point's name, so a row cannot disagree with the model
// tables. As kControls is constexpr, the lookups are done at compile time.
#define SS_CONTROL(name, kind)                                                                                         \
    {                                                                                                                  \
        name, ssRegister(704, name), ssPoint(704, name).size, kind                                                     \
    }
// This table decides what a master may change: ssControl, inControl, sunspecControlWrite and
// sunspecControlStore all go by it. A new row also needs a kind that the switch in
// sunspecControlWrite handles, or writes to it are refused. Points of 704 missing from it, such as
// the scale factors, are accepted only when written back unchanged or as not implemented.
constexpr Control kControls[] = {
    SS_CONTROL("WSetEna", CTL_ENABLE),
    SS_CONTROL("WSetMod", CTL_MODE_W),
    SS_CONTROL("WSet", CTL_ACTIVE),
    SS_CONTROL("WSetRvrt", CTL_REVERT),
    SS_CONTROL("WSetEnaRvrt", CTL_REVERT),
    SS_CONTROL("WSetRvrtTms", CTL_TIMER),
    SS_CONTROL("VarSetEna", CTL_ENABLE),
    SS_CONTROL("VarSetMod", CTL_MODE_VAR),
    SS_CONTROL("VarSet", CTL_REACTIVE),
    SS_CONTROL("VarSetRvrt", CTL_REVERT),
    SS_CONTROL("VarSetEnaRvrt", CTL_REVERT),
    SS_CONTROL("VarSetRvrtTms", CTL_TIMER),
    SS_CONTROL("WRmp", CTL_RAMP_W),
    SS_CONTROL("VarRmp", CTL_RAMP_VAR),
};
#undef SS_CONTROL

// The register must lie in the gateway's control block: the index is its distance from
// GW_CONTROL_BASE and is not checked here.
void setNative(SsControlWrite* para_out, uint16_t para_reg, uint16_t para_value)
{
    para_out->value[para_reg - GW_CONTROL_BASE] = para_value;
    // The flag tells a written 0 from a register the master left alone, which the value by itself
    // cannot show.
    para_out->written[para_reg - GW_CONTROL_BASE] = true;
}

// The high word goes to the lower register, the same order in which sunspecControlWrite puts
// together a two-register control.
void setNative32(SsControlWrite* para_out, uint16_t para_reg, uint32_t para_value)
{
    setNative(para_out, para_reg, static_cast<uint16_t>(para_value >> 16));
    setNative(para_out, static_cast<uint16_t>(para_reg + 1), static_cast<uint16_t>(para_value & 0xFFFF));
}

// A 702 rating in W or var from the view (its scale factor applied); 0 when
// it reads not implemented.
double viewRating(const uint16_t* para_view, std::string_view para_point, std::string_view para_sf)
{
    // Undoes the scaling of sunspecViewFill: a register of 2500 with a scale factor of 3 gives
    // 2,500,000 W.
    const uint16_t w = para_view[ssRegister(702, para_point)];
    const int16_t sf = static_cast<int16_t>(para_view[ssRegister(702, para_sf)]);
    // Both registers are checked, as either can be absent: 0xFFFF marks a missing uint16 rating
    // and INT16_MIN (0x8000) a missing scale factor. Without the check the markers would be
    // computed with as if they were numbers.
    if (w == 0xFFFF || sf == INT16_MIN) {
        return 0;
    }
    return w * pow(10.0, sf);
}

// Rounds up so that a timer still running does not read 0: 1 ns left gives 1 s and 1.5 s gives 2
// s. Zero or negative time, a timer that has run out, gives 0.
uint32_t secondsUp(int64_t para_ns)
{
    return para_ns > 0 ? static_cast<uint32_t>((para_ns + 999999999) / 1000000000) : 0;
}

} // namespace

// The lookup is by name within model 704 alone; for any other model the answer is false whatever
// the name.
bool ssControl(uint16_t para_model, const char* para_name)
{
    for (const Control& c : kControls) {
        if (para_model == 704 && strcmp(c.name, para_name) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Covers the whole span of a control, so the second register of a 32-bit point counts too. Whether
// both halves are in the write is checked later, in sunspecControlWrite.
bool inControl(int para_reg)
{
    for (const Control& c : kControls) {
        if (para_reg >= c.reg && para_reg < c.reg + c.size) {
            return true;
        }
    }
    return false;
}

// A 704 point that is not a control, whole in the write, carrying what the
// view has in it or its not-implemented value (a revert timer's time left:
// any value).
bool writtenBack(
    const SunSpecPoint& para_p, int para_first, int para_end, const uint16_t* para_words, const uint16_t* para_view)
{
    // The position in the view, which indexes para_view directly; para_words starts at para_first,
    // so the same register is at - para_first there.
    const int at = ssModelStart(704) + para_p.offset;
    // A point only partly inside the write cannot be compared. This test also keeps the loop below
    // from reading outside para_words.
    if (at < para_first || at + para_p.size > para_end) {
        return false;
    }
    // The revert timers' time left counts down between the master's read
    // and its write: read-only, whatever the write carries is not taken.
    const std::string_view name = para_p.name;
    // The length test comes first because size() - 7 would wrap on a shorter name. Without this
    // exemption a master that read 10 s left and wrote the block back a second later, when the
    // view holds 9, would be refused.
    if (!para_p.writable && name.size() > 7 && name.substr(name.size() - 7) == "RvrtRem") {
        return true;
    }
    // The two conditions are kept apart across the point's words: it must match the view in each
    // word or be not implemented in each word. A mixture of the two is refused.
    bool asRead = true;
    bool absent = true;
    for (int w = 0; w < para_p.size; w++) {
        const uint16_t v = para_words[at - para_first + w];
        asRead = asRead && v == para_view[at + w];
        absent = absent && v == ssNotImplemented(para_p.type, w);
    }
    return asRead || absent;
}

} // namespace

// Turns a write on the SunSpec view into values for the native control registers, or returns a
// Modbus exception code. The first pass checks that each register may be written, the second
// converts the controls. Nothing is applied here and the view is not changed. Use para_out only
// when the result is 0: a refusal during the second pass can leave some of its entries already
// filled.
int sunspecControlWrite(
    int para_offset, int para_count, const uint16_t* para_words, const uint16_t* para_view, SsControlWrite* para_out)
{
    // Clears the written flags, so that a control missing from this write is not taken as set to
    // 0.
    memset(para_out, 0, sizeof *para_out);
    const int first = para_offset;
    const int end = para_offset + para_count;
    if (first < 0 || para_count < 1 || end > SS_VIEW_REGISTERS) {
        return SS_EXCEPTION_ADDRESS;
    }
    // Every register a control's, or of a 704 point written back as it is;
    // every control whole; at least one control.
    bool anyControl = false;
    // Lets a master write a whole stretch of the model in one request, read-only points included,
    // as long as those carry what they had. One changed read-only register, or a register outside
    // model 704, refuses the entire write.
    for (int r = first; r < end; r++) {
        if (inControl(r)) {
            anyControl = true;
            continue;
        }
        bool back = false;
        for (const SunSpecPoint& p : kSunSpecPoints) {
            const int at = ssModelStart(p.model) + p.offset;
            if (p.model == 704 && r >= at && r < at + p.size) {
                // The verdict is for the whole point, so a two-register point is judged twice with
                // the same result.
                back = writtenBack(p, first, end, para_words, para_view);
                break;
            }
        }
        if (!back) {
            return SS_EXCEPTION_ADDRESS;
        }
    }
    // A write made up of unchanged read-only points alone would have no effect, so it is refused
    // rather than answered as a success.
    if (!anyControl) {
        return SS_EXCEPTION_ADDRESS;
    }
    // -1 stands for "not seen yet" in both variables. They outlive one turn of the loop because
    // the active and reactive points share one enable and one watchdog, and have to agree when
    // both are written.
    int enable = -1;
    int64_t periodMs = -1;
    for (const Control& c : kControls) {
        // Head and tail tell whether the control's first and last registers are in the write. For
        // a one-register control they are the same test; when they differ, a 32-bit value has been
        // cut in half, and taking it would combine a new word with an unknown one.
        const bool head = c.reg >= first && c.reg < end;
        const bool tail = c.reg + c.size - 1 >= first && c.reg + c.size - 1 < end;
        if (!head && !tail) {
            continue;
        }
        if (head != tail) {
            return SS_EXCEPTION_ADDRESS;
        }
        const uint16_t* w = para_words + (c.reg - first);
        const uint32_t v = c.size == 2 ? (static_cast<uint32_t>(w[0]) << 16) | w[1] : w[0];
        switch (c.kind) {
        case CTL_ENABLE:
            // Only 0 and 1 are valid, and WSetEna and VarSetEna must carry the same value if both
            // are present: 1 in one and 0 in the other is refused, since the station has a single
            // enable. Either of them alone is enough.
            if (v > 1 || (enable >= 0 && static_cast<uint32_t>(enable) != v)) {
                return SS_EXCEPTION_VALUE;
            }
            enable = static_cast<int>(v);
            break;
        case CTL_MODE_W:
        case CTL_MODE_VAR:
            if (v != (c.kind == CTL_MODE_W ? SS_W_MODE_WATTS : SS_VAR_MODE_VARS)) {
                return SS_EXCEPTION_VALUE; // the percent modes: the station takes W and var
            }
            break;
        case CTL_ACTIVE:
            // The 32 bits pass through unchanged, which keeps the sign: -500 arrives as 0xFFFFFE0C
            // and goes out as 0xFFFF and 0xFE0C.
            setNative32(para_out, GW_REG_STATION_ACTIVE, v); // SS_SET_SCALE: WSet counts kW
            break;
        case CTL_REACTIVE:
            setNative32(para_out, GW_REG_STATION_REACTIVE, v);
            break;
        case CTL_REVERT:
            if (v != 0) {
                return SS_EXCEPTION_VALUE; // the watchdog reverts to 0, station disabled
            }
            break;
        case CTL_TIMER: {
            // Seconds to the watchdog's milliseconds; the control block's own
            // check takes the period's range.
            const int64_t ms = static_cast<int64_t>(v) * 1000;
            // Held at the 32-bit maximum instead of being cut to its low bits: 4,294,968 s is
            // 4,294,968,000 ms, which would wrap round to a period of 704 ms.
            const int64_t held = ms > UINT32_MAX ? UINT32_MAX : ms;
            // Both revert timers stand for the one watchdog, so two different periods in the same
            // write contradict each other.
            if (periodMs >= 0 && periodMs != held) {
                return SS_EXCEPTION_VALUE;
            }
            periodMs = held;
            setNative32(para_out, GW_REG_WATCHDOG_MS, static_cast<uint32_t>(held));
            break;
        }
        case CTL_RAMP_W:
        case CTL_RAMP_VAR: {
            // Percent of the rating per second to kW/s (kvar/s): the rating
            // as 702 has it in the view.
            const double rated = c.kind == CTL_RAMP_W ? viewRating(para_view, "WMaxRtg", "W_SF")
                                                      : viewRating(para_view, "VarMaxInjRtg", "Var_SF");
            // Percent times watts, divided by 100 for the percentage and by 1000 for kilowatts: 10
            // with a rating of 2,500,000 W gives 250 kW/s, rounded to a whole number.
            const double perSecond = floor(v * rated / 100.0 / 1000.0 + 0.5);
            // A percentage means nothing without a rating, which viewRating reports as 0. The
            // upper bound is what the 16-bit native register can hold.
            if (!(rated > 0) || perSecond > 65535) {
                return SS_EXCEPTION_VALUE;
            }
            setNative(para_out, c.kind == CTL_RAMP_W ? GW_REG_RAMP_ACTIVE : GW_REG_RAMP_REACTIVE,
                static_cast<uint16_t>(perSecond));
            break;
        }
        default:
            return SS_EXCEPTION_ADDRESS;
        }
    }
    // Done after the loop, when the two enable points are known to agree. Enabling also selects
    // the station set-point mode, because WSetEna reads 1 only in that mode; disabling leaves the
    // mode register unwritten.
    if (enable >= 0) {
        setNative(para_out, GW_REG_ENABLE, static_cast<uint16_t>(enable));
        if (enable == 1) {
            setNative(para_out, GW_REG_MODE, DISPATCH_STATION);
        }
    }
    return 0;
}

// Copies the master's raw words into the view, so that reading it straight after a write shows
// what was written. Read-only registers in the same write are skipped. The words last until
// sunspecViewFill builds the view again from a snapshot.
void sunspecControlStore(int para_offset, int para_count, const uint16_t* para_words, uint16_t* para_view)
{
    for (int i = 0; i < para_count; i++) {
        const int r = para_offset + i;
        // The range is tested for each register, so a write that reaches past the view stores just
        // the part inside it.
        if (r >= 0 && r < SS_VIEW_REGISTERS && inControl(r)) {
            para_view[r] = para_words[i];
        }
    }
}

// Call it after sunspecViewFill, which begins by resetting every point and does not fill these
// four. One watchdog feeds both the active and the reactive timers.
void sunspecViewWatchdog(uint16_t* para_view, uint32_t para_period_ms, int64_t para_left_ns)
{
    // The factor takes milliseconds to nanoseconds. It is applied in 64 bits, as a period of 5000
    // ms already overflows 32.
    const uint32_t period = secondsUp(static_cast<int64_t>(para_period_ms) * 1000000);
    const uint32_t left = secondsUp(para_left_ns);
    put32(para_view, 704, "WSetRvrtTms", period);
    put32(para_view, 704, "VarSetRvrtTms", period);
    put32(para_view, 704, "WSetRvrtRem", left);
    put32(para_view, 704, "VarSetRvrtRem", left);
}

// Returns an empty text rather than null for a point without a row, so the result can be printed
// directly.
const char* ssSource(uint16_t para_model, const char* para_name)
{
    for (const Source& s : kSources) {
        if (s.model == para_model && strcmp(s.name, para_name) == 0) {
            return s.text;
        }
    }
    return "";
}

// para_word is the register's position within the point. It matters for the signed 32-bit and
// float types, whose marker has its bits in the first word and 0 in the second.
uint16_t ssNotImplemented(int para_type, int para_word)
{
    switch (para_type) {
    case SS_INT16:
    case SS_SUNSSF:
    case SS_PAD:
        return 0x8000;
    case SS_INT32:
        return para_word == 0 ? 0x8000 : 0x0000;
    case SS_FLOAT32:
        return para_word == 0 ? 0x7FC0 : 0x0000; // NaN
    // Accumulators and strings have 0 as their "not implemented" value, so such a point cannot be
    // told from a counter at zero or a blank text.
    case SS_ACC32:
    case SS_ACC64:
    case SS_STRING:
        return 0x0000;
    default: // uint16, uint32, uint64, enum16, bitfield16, bitfield32
        return 0xFFFF;
    }
}

// W, Var and VA share one scale, taken from the larger rating and doubled to leave room for
// overload. 100 kW doubled is 200,000 W, which needs scale 1 to fit an int16. With no rating it is
// 3, so the registers count kilowatts.
int ssPowerScale(int para_rated_kw, int para_rated_kvar)
{
    const int larger = para_rated_kw > para_rated_kvar ? para_rated_kw : para_rated_kvar;
    return smallestScale(2.0 * 1000.0 * larger, 32767, 3);
}

// The limit is that of an unsigned register: 690 V doubled is 1380 and stays at scale 0, while
// 40,000 V doubled needs scale 1.
int ssVoltageScale(int para_rated_volts)
{
    return smallestScale(2.0 * para_rated_volts, 65534, 0);
}

int ssCurrentScale(int para_rated_kw, int para_rated_kvar, int para_rated_volts)
{
    // Guards the division below; without a rated voltage no rated current can be worked out.
    if (para_rated_volts <= 0) {
        return 0;
    }
    const double kva = sqrt(
        static_cast<double>(para_rated_kw) * para_rated_kw + static_cast<double>(para_rated_kvar) * para_rated_kvar);
    // Apparent power over three times the voltage is the current per phase, so the rated voltage
    // is taken as phase to neutral. With 3000 kW, 4000 kvar and 400 V the rating is 5000 kVA,
    // twice its current is about 8333 A, and the scale is 0.
    return smallestScale(2.0 * kva * 1000.0 / (3.0 * para_rated_volts), 32767, 0);
}

// 200 kWh doubled is 400,000 Wh, and one step down to 40,000 fits an unsigned register, so the
// scale is 1. Without a capacity it is 3, counting in kWh.
int ssEnergyScale(double para_capacity_kwh)
{
    return smallestScale(2.0 * para_capacity_kwh * 1000.0, 65534, 3);
}

// Gives the view its fixed frame and marks the points as not implemented, so that whatever a later
// step does not fill reads as absent, not as a real 0.
void sunspecViewEmpty(uint16_t* para_view)
{
    para_view[0] = SS_MARKER_HIGH;
    para_view[1] = SS_MARKER_LOW;
    for (const SunSpecPoint& p : kSunSpecPoints) {
        uint16_t* r = para_view + ssModelStart(p.model) + p.offset;
        for (int w = 0; w < p.size; w++) {
            r[w] = ssNotImplemented(p.type, w);
        }
    }
    // The headers are written after the point loop, so a marker put there by it cannot remain in
    // an ID or length. A master steps from model to model by these lengths, so a wrong one hides
    // the models behind it.
    for (const SunSpecModel& m : kSunSpecModels) {
        para_view[ssModelStart(m.id)] = m.id;
        para_view[ssModelStart(m.id) + 1] = m.length;
    }
    // The end model with length 0 stops a master's walk through the models.
    para_view[ssModelStart(SS_END_ID)] = SS_END_ID;
    para_view[ssModelStart(SS_END_ID) + 1] = 0;

    putString(para_view, 1, "Mn", SS_MANUFACTURER);
    putString(para_view, 1, "Md", SS_MODEL);
    char text[40];
    snprintf(text, sizeof text, "map %u", static_cast<unsigned>(GW_MAP_VERSION));
    putString(para_view, 1, "Opt", text);
    // Vr is 16 characters: the version, and as much of the commit as fits.
    snprintf(text, sizeof text, "%s+%s", VEXA_VERSION, VEXA_COMMIT);
    putString(para_view, 1, "Vr", text);
    putString(para_view, 1, "SN", "");
}

// Has to run again after each sunspecViewEmpty or sunspecViewFill, since both reset SN and DA. A
// null serial is written as a blank text.
void sunspecViewIdentity(uint16_t* para_view, const char* para_serial, int para_unit)
{
    putString(para_view, 1, "SN", para_serial ? para_serial : "");
    put16(para_view, 1, "DA", static_cast<uint16_t>(para_unit));
}

// Builds the whole view anew from one snapshot, so nothing of an earlier one stays behind. Parts
// the snapshot lacks keep their not-implemented values. Identity and watchdog times are not filled
// here: sunspecViewIdentity and sunspecViewWatchdog have to follow.
void sunspecViewFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, uint16_t* para_view)
{
    sunspecViewEmpty(para_view);
    const GatewayRatings& r = para_ratings;
    // The same exponent must be used for the scale-factor point and for the values under it. It
    // serves models 701, 702 and 802 alike, so a value scaled with anything else would be off by
    // powers of ten.
    const int wsf = ssPowerScale(r.stationRatedKw, r.stationRatedKvar);
    const int vsf = ssVoltageScale(r.ratedVolts);
    const uint16_t wsfWord = static_cast<uint16_t>(static_cast<int16_t>(wsf));
    const uint16_t vsfWord = static_cast<uint16_t>(static_cast<int16_t>(vsf));

    // 701: the station as one resource (station_figures.h): the sum over
    // the PCC meters, or the dispatch's measured total where no meter
    // covers it; its apparent power, power factor and phase current follow
    // from those. Energy: the host's counters. State and alarms: the
    // station's state.
    const LinkSnapshot& s = para_snap;
    put16(para_view, 701, "ACType", SS_AC_THREE_PHASE);
    put16(para_view, 701, "W_SF", wsfWord);
    put16(para_view, 701, "VA_SF", wsfWord);
    put16(para_view, 701, "Var_SF", wsfWord);
    put16(para_view, 701, "PF_SF", static_cast<uint16_t>(static_cast<int16_t>(SS_PF_SCALE)));
    put16(para_view, 701, "V_SF", vsfWord);
    put16(para_view, 701, "Hz_SF", static_cast<uint16_t>(static_cast<int16_t>(SS_HZ_SCALE)));
    put16(para_view, 701, "TotWh_SF", 0);
    const int asf = ssCurrentScale(r.stationRatedKw, r.stationRatedKvar, r.ratedVolts);
    put16(para_view, 701, "A_SF", static_cast<uint16_t>(static_cast<int16_t>(asf)));
    const StationAc ac = stationAc(s, r);
    // Without a source for the power the points stay not implemented, as a 0 would claim a
    // measured standstill. Power factor and current have flags of their own and can be absent
    // while the power is shown.
    if (ac.source != STATION_AC_NONE) {
        put16(para_view, 701, "W", toInt16(ac.kw * 1000.0, wsf));
        put16(para_view, 701, "Var", toInt16(ac.kvar * 1000.0, wsf));
        put16(para_view, 701, "VA", toInt16(ac.kva * 1000.0, wsf));
        if (ac.pfKnown) {
            put16(para_view, 701, "PF", toInt16(ac.pf, SS_PF_SCALE));
        }
        if (ac.ampsKnown) {
            put16(para_view, 701, "A", toInt16(ac.amps, asf));
        }
    }
    // Separate from the power above: power taken from the dispatch's total can be shown while
    // voltages and frequency stay absent.
    if (ac.voltsKnown) {
        put16(para_view, 701, "VL1", toUint16(ac.volts[0], vsf));
        put16(para_view, 701, "VL2", toUint16(ac.volts[1], vsf));
        put16(para_view, 701, "VL3", toUint16(ac.volts[2], vsf));
        // Averages the unrounded voltages, so the result can differ in the last digit from the
        // mean of the three registers above.
        put16(para_view, 701, "LNV", toUint16((ac.volts[0] + ac.volts[1] + ac.volts[2]) / 3.0, vsf));
        put32(para_view, 701, "Hz", toUint32(ac.hz, SS_HZ_SCALE));
    }
    const StationStorage sto = stationStorage(s);
    if (sto.counted) {
        put64(para_view, 701, "TotWhInj", wattHours(sto.dischargedKwh));
        put64(para_view, 701, "TotWhAbs", wattHours(sto.chargedKwh));
    }
    const StationStatus st = stationStatus(s);
    // Without health data these points stay not implemented, instead of reporting a station that
    // is off.
    if (s.health.present) {
        put16(para_view, 701, "St", st.on ? SS_ST_ON : SS_ST_OFF);
        put16(para_view, 701, "InvSt", invState(st));
        put16(para_view, 701, "ConnSt", st.connected ? SS_CONN_CONNECTED : SS_CONN_DISCONNECTED);
        put32(para_view, 701, "Alrm", st.alarms ? SS_ALRM_MANUFACTURER : 0);
    }

    // 702: the station file's ratings, and the settings equal to them (the
    // station has no separate setting of its own; they are not writable).
    put16(para_view, 702, "W_SF", wsfWord);
    put16(para_view, 702, "Var_SF", wsfWord);
    // With no rated power these points stay not implemented. viewRating then returns 0 and
    // sunspecControlWrite refuses a write to WRmp.
    if (r.stationRatedKw > 0) {
        const uint16_t w = toUint16(r.stationRatedKw * 1000.0, wsf);
        put16(para_view, 702, "WMaxRtg", w);
        put16(para_view, 702, "WMax", w);
        for (const char* n : { "WChaRteMaxRtg", "WDisChaRteMaxRtg", "WChaRteMax", "WDisChaRteMax" }) {
            put16(para_view, 702, n, w);
        }
    }
    // The control modes the station has: its set point, P and Q, always;
    // ffr's P(f) and fvr's Q(U) where the station file enables them and the
    // control step runs them.
    uint32_t modes = SS_MODE_FIXED_W | SS_MODE_FIXED_VAR;
    if (s.control.present) {
        modes |= (r.ffrEnabled ? SS_MODE_FREQ_WATT : 0u) | (r.fvrEnabled ? SS_MODE_VOLT_VAR : 0u);
    }
    put32(para_view, 702, "CtrlModes", modes);
    if (r.stationRatedKvar > 0) {
        const uint16_t q = toUint16(r.stationRatedKvar * 1000.0, wsf);
        put16(para_view, 702, "VarMaxInjRtg", q);
        put16(para_view, 702, "VarMaxAbsRtg", q);
        put16(para_view, 702, "VarMaxInj", q);
        put16(para_view, 702, "VarMaxAbs", q);
    }
    if (r.ratedVolts > 0) {
        // Written only along with the voltages it scales, unlike V_SF in 701, which is set in each
        // fill.
        put16(para_view, 702, "V_SF", vsfWord);
        put16(para_view, 702, "VNomRtg", toUint16(r.ratedVolts, vsf));
        put16(para_view, 702, "VNom", toUint16(r.ratedVolts, vsf));
    }

    // 704: the supervisor's set-point state, as the dispatch block shows
    // it; the revert timers are the gateway's (sunspecViewWatchdog).
    const uint16_t setSf = static_cast<uint16_t>(static_cast<int16_t>(SS_SET_SCALE));
    put16(para_view, 704, "WSet_SF", setSf);
    put16(para_view, 704, "VarSet_SF", setSf);
    const SnapshotSetPoints& sp = s.setPoints;
    if (sp.present) {
        // An enabled station in another dispatch mode reads 0, because the station set point is
        // then not the one in force.
        const uint16_t ena = sp.enable == 1 && sp.mode == DISPATCH_STATION ? 1 : 0;
        put16(para_view, 704, "WSetEna", ena);
        put16(para_view, 704, "VarSetEna", ena);
        put16(para_view, 704, "WSetMod", SS_W_MODE_WATTS);
        put16(para_view, 704, "VarSetMod", SS_VAR_MODE_VARS);
        put32(para_view, 704, "WSet", static_cast<uint32_t>(sp.stationActive));
        put32(para_view, 704, "VarSet", static_cast<uint32_t>(sp.stationReactive));
        for (const char* n : { "WSetRvrt", "VarSetRvrt" }) {
            put32(para_view, 704, n, 0);
        }
        put16(para_view, 704, "WSetEnaRvrt", 0);
        put16(para_view, 704, "VarSetEnaRvrt", 0);
        // The ramp limits as percent of the rating per second, rounded.
        put16(para_view, 704, "WRmpRef", SS_RAMP_REF_W_MAX);
        if (r.stationRatedKw > 0) {
            // The reverse of the conversion in sunspecControlWrite, in whole percent: 250 kW/s on
            // a 2500 kW station reads 10. 260 kW/s also reads 10, so the register does not show
            // the exact native limit.
            put16(para_view, 704, "WRmp", toUint16(100.0 * sp.rampActive / r.stationRatedKw, 0));
        }
        if (r.stationRatedKvar > 0) {
            put16(para_view, 704, "VarRmp", toUint16(100.0 * sp.rampReactive / r.stationRatedKvar, 0));
        }
    }

    // 713 and 802: the storage. The battery's figures where the run has a
    // battery model (the simulator's plant), the state from the station's.
    const int whsf = ssEnergyScale(sto.battery ? sto.capacityKwh : 0);
    const uint16_t whsfWord = static_cast<uint16_t>(static_cast<int16_t>(whsf));
    const uint16_t pctWord = static_cast<uint16_t>(static_cast<int16_t>(SS_PCT_SCALE));
    put16(para_view, 713, "WH_SF", whsfWord);
    put16(para_view, 713, "Pct_SF", pctWord);
    // The alarm level goes in unchanged, as its numbers match those of Sta: 0, 1 and 2.
    put16(para_view, 713, "Sta", static_cast<uint16_t>(st.worstAlarm));
    put16(para_view, 802, "WHRtg_SF", whsfWord);
    put16(para_view, 802, "WChaDisChaMax_SF", wsfWord);
    put16(para_view, 802, "SoC_SF", pctWord);
    put16(para_view, 802, "DoD_SF", pctWord);
    put16(para_view, 802, "SoH_SF", pctWord);
    put16(para_view, 802, "W_SF", wsfWord);
    put16(para_view, 802, "LocRemCtl", SS_BAT_REMOTE);
    put16(para_view, 802, "Typ", SS_BAT_TYPE_UNKNOWN);
    put16(para_view, 802, "AlmRst", 0);
    put16(para_view, 802, "State", batteryState(st));
    uint32_t evt = 0;
    // The link bit can stand beside an alarm bit, but the error and warning bits exclude each
    // other, since both come from the one worst level.
    evt |= st.linkNotUp ? SS_EVT1_COMMUNICATION : 0u;
    evt |= st.worstAlarm >= 2 ? SS_EVT1_OTHER_ALARM : 0u;
    evt |= st.worstAlarm == 1 ? SS_EVT1_OTHER_WARNING : 0u;
    put32(para_view, 802, "Evt1", evt);
    put32(para_view, 802, "Evt2", 0);
    put32(para_view, 802, "EvtVnd1", 0);
    put32(para_view, 802, "EvtVnd2", 0);
    if (r.stationRatedKw > 0) {
        put16(para_view, 802, "WChaRteMax", toUint16(r.stationRatedKw * 1000.0, wsf));
        put16(para_view, 802, "WDisChaRteMax", toUint16(r.stationRatedKw * 1000.0, wsf));
    }
    // Taken from the dispatch's measured total even where 701 W comes from the meters, so the two
    // can differ.
    if (ac.source != STATION_AC_NONE && s.setPoints.present) {
        put16(para_view, 802, "W", toInt16(s.setPoints.totals.measuredActive * 1000.0, wsf));
    }
    // Without a battery model the energy and charge points stay not implemented. ChaSt is set in
    // here too, because chargeState falls back on the state of charge when no power flows.
    if (sto.battery) {
        const uint16_t wh = toUint16(sto.capacityKwh * 1000.0, whsf);
        put16(para_view, 713, "WHRtg", wh);
        put16(para_view, 713, "WHAvail", toUint16(sto.toDischargeKwh * 1000.0, whsf));
        put16(para_view, 713, "SoC", toUint16(sto.socPercent, SS_PCT_SCALE));
        put16(para_view, 713, "SoH", toUint16(sto.sohPercent, SS_PCT_SCALE));
        put16(para_view, 802, "WHRtg", wh);
        put16(para_view, 802, "SoC", toUint16(sto.socPercent, SS_PCT_SCALE));
        // The depth of discharge is the rest up to 100 %: a state of charge of 80 % gives 20 %.
        put16(para_view, 802, "DoD", toUint16(100.0 - sto.socPercent, SS_PCT_SCALE));
        put16(para_view, 802, "SoH", toUint16(sto.sohPercent, SS_PCT_SCALE));
        put16(para_view, 802, "SoCMax", toUint16(sto.fullPercent, SS_PCT_SCALE));
        put16(para_view, 802, "SoCMin", toUint16(sto.emptyPercent, SS_PCT_SCALE));
        put16(para_view, 802, "ChaSt", chargeState(sto, s));
    }
}
