// The SunSpec view's contents: what the station fills, and the type's "not
// implemented" value for every point it cannot.
#include <math.h>
#include <string.h>

#include <vexa/eau_frequency.h>
#include <vexa/set_point.h>
#include <vexa/vexa_version.h>

#include "sunspec_view.h"

namespace {

// The common model's fixed texts.
constexpr const char* SS_MANUFACTURER = "VEXA Fieldbus Developers";
constexpr const char* SS_MODEL = "vexa-link";
constexpr uint16_t SS_AC_THREE_PHASE = 2; // 701 ACType: THREE_PHASE

// A string point: the text's bytes two to a register, first byte high, the
// rest 0 (a text longer than the point is cut).
void putString(uint16_t* para_view, uint16_t para_model, std::string_view para_name, const char* para_text)
{
    // The point table gives both the place and the size, so the text can never run into the next
    // point.
    const SunSpecPoint& p = ssPoint(para_model, para_name);
    uint16_t* r = para_view + ssModelStart(para_model) + p.offset;
    // A text that fills the point has no terminating 0; a reader must stop at the point's size.
    const size_t n = strnlen(para_text, 2u * p.size);
    // Runs over the whole point, not just the text, so a shorter text leaves nothing of a longer
    // one behind.
    for (int w = 0; w < p.size; w++) {
        const size_t i = 2u * static_cast<size_t>(w);
        const uint16_t hi = i < n ? static_cast<uint8_t>(para_text[i]) : 0;
        const uint16_t lo = i + 1 < n ? static_cast<uint8_t>(para_text[i + 1]) : 0;
        r[w] = static_cast<uint16_t>((hi << 8) | lo);
    }
}

void put16(uint16_t* para_view, uint16_t para_model, std::string_view para_name, uint16_t para_value)
{
    para_view[ssRegister(para_model, para_name)] = para_value;
}

void put32(uint16_t* para_view, uint16_t para_model, std::string_view para_name, uint32_t para_value)
{
    gwPutU32(para_view + ssRegister(para_model, para_name), para_value);
}

// A measured or rated value in the point's units, scaled by 10^-sf and
// rounded, held within the type's range without its not-implemented value.
double scaled(double para_value, int para_sf)
{
    // Halves round up, towards plus infinity: 1234500 W at scale 3 is 1234.5 and gives 1235, while
    // -2.5 gives -2.
    return floor(para_value / pow(10.0, para_sf) + 0.5);
}

uint16_t toInt16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    // Stops at -32767 because -32768 is 0x8000, which a client reads as not implemented.
    const double c = v > 32767 ? 32767 : v < -32767 ? -32767 : v;
    return static_cast<uint16_t>(static_cast<int16_t>(c));
}

uint16_t toUint16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    // The top is 65534 since 0xFFFF means not implemented; a negative value becomes 0 rather than
    // wrapping to a large one.
    return static_cast<uint16_t>(v > 65534 ? 65534 : v < 0 ? 0 : v);
}

uint32_t toUint32(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    // 0xFFFFFFFF is kept free in the same way, so the largest value is one below it.
    return static_cast<uint32_t>(v > 4294967294.0 ? 4294967294.0 : v < 0 ? 0 : v);
}

// Finds the smallest power of ten that brings the value within the limit, which keeps the most
// resolution. A value that is 0 or negative gives para_none, and the search ends at 10 even if the
// value still does not fit.
int smallestScale(double para_value, double para_limit, int para_none)
{
    if (!(para_value > 0)) {
        return para_none;
    }
    int sf = 0;
    while (para_value / pow(10.0, sf) > para_limit && sf < 10) {
        sf++;
    }
    return sf;
}

} // namespace

namespace {

// One row of the point documentation that ssSource looks up by model and name. The text only
// describes; the values come from the put calls, so a change to those needs its row here changed
// by hand.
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
    { 701, "W", "the PCC's EAU: active power, W" },
    { 701, "Var", "the PCC's EAU: reactive power, var" },
    { 701, "LNV", "the mean of VL1, VL2, VL3" },
    { 701, "Hz", "the PCC's EAU: frequency, mHz" },
    { 701, "VL1", "the PCC's EAU: phase A voltage, V" },
    { 701, "VL2", "the PCC's EAU: phase B voltage, V" },
    { 701, "VL3", "the PCC's EAU: phase C voltage, V" },
    { 701, "V_SF", "from rated_voltage: twice it fits a uint16" },
    { 701, "Hz_SF", "-3" },
    { 701, "W_SF", "from the ratings: twice the larger fits an int16" },
    { 701, "Var_SF", "as W_SF" },
    { 702, "WMaxRtg", "rated_active_power" },
    { 702, "VarMaxInjRtg", "rated_reactive_power" },
    { 702, "VarMaxAbsRtg", "rated_reactive_power" },
    { 702, "VNomRtg", "the voltage response's rated_voltage" },
    { 702, "WMax", "rated_active_power (read-only here)" },
    { 702, "VarMaxInj", "rated_reactive_power (read-only here)" },
    { 702, "VarMaxAbs", "rated_reactive_power (read-only here)" },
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
};

// These two modes serve both ways: sunspecViewFill shows them and sunspecControlWrite accepts
// nothing else, so a client can write back the mode it read.
constexpr uint16_t SS_W_MODE_WATTS = 1;
constexpr uint16_t SS_VAR_MODE_VARS = 4;

// A writable point of model 704: where it lies in the view, how many registers it takes, and the
// rule sunspecControlWrite applies to it.
struct Control {
    const char* name;
    uint16_t reg; // from the base
    uint16_t size;
    int kind;
};

// Takes the register and size from the point table, so a control cannot drift from the place where
// the view shows the same point.
#define SS_CONTROL(name, kind)                                                                                         \
    {                                                                                                                  \
        name, ssRegister(704, name), ssPoint(704, name).size, kind                                                     \
    }
// This table alone decides what is writable: the scale factors and the WSetRvrtRem and
// VarSetRvrtRem timers are not in it, so a write touching them is refused. Its order also decides
// which exception a request with several errors gets, as the first failing control ends the check.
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
};
#undef SS_CONTROL

// para_reg is a native register address and must lie in the control block, since it indexes the
// arrays after the base is taken off.
void setNative(SsControlWrite* para_out, uint16_t para_reg, uint16_t para_value)
{
    para_out->value[para_reg - GW_CONTROL_BASE] = para_value;
    // The flag tells a written 0 from a register the request did not touch.
    para_out->written[para_reg - GW_CONTROL_BASE] = true;
}

// The high word goes to the lower register, the same order in which sunspecControlWrite reads a
// two-register point.
void setNative32(SsControlWrite* para_out, uint16_t para_reg, uint32_t para_value)
{
    setNative(para_out, para_reg, static_cast<uint16_t>(para_value >> 16));
    setNative(para_out, static_cast<uint16_t>(para_reg + 1), static_cast<uint16_t>(para_value & 0xFFFF));
}

// Rounds up so that a timer still running never reads 0: 1 ns gives 1 s and 1.5 s gives 2 s.
// Nothing left, or a time already past, gives 0.
uint32_t secondsUp(int64_t para_ns)
{
    return para_ns > 0 ? static_cast<uint32_t>((para_ns + 999999999) / 1000000000) : 0;
}

} // namespace

// True for the writable points listed in kControls, which all belong to model 704; the same name
// in another model gives false.
bool ssControl(uint16_t para_model, const char* para_name)
{
    for (const Control& c : kControls) {
        if (para_model == 704 && strcmp(c.name, para_name) == 0) {
            return true;
        }
    }
    return false;
}

// Translates a write to the view into native control registers and returns 0 or a Modbus exception
// code. It only fills para_out and sends nothing on. After an exception para_out may hold the
// controls handled before the failing one, so the caller must drop it as a whole.
int sunspecControlWrite(int para_offset, int para_count, const uint16_t* para_words, SsControlWrite* para_out)
{
    memset(para_out, 0, sizeof *para_out);
    const int first = para_offset;
    const int end = para_offset + para_count;
    // An empty request, or one reaching past the view, is an address error; para_words is not read
    // before this check.
    if (first < 0 || para_count < 1 || end > SS_VIEW_REGISTERS) {
        return SS_EXCEPTION_ADDRESS;
    }
    // Every register a control's, every control whole.
    for (int r = first; r < end; r++) {
        // Checked for every register before any value is looked at, so a request that runs across
        // a read-only point is refused whole instead of being applied in part.
        bool found = false;
        for (const Control& c : kControls) {
            found = found || (r >= c.reg && r < c.reg + c.size);
        }
        if (!found) {
            return SS_EXCEPTION_ADDRESS;
        }
    }
    // -1 means not written yet. The W and var sides each have an enable and a timer, but the
    // station has one of each, so these remember the first value seen for comparison with the
    // second.
    int enable = -1;
    int64_t periodMs = -1;
    for (const Control& c : kControls) {
        // A control has at most two registers, so its first and last are enough to tell whether
        // the request covers it wholly, partly or not at all.
        const bool head = c.reg >= first && c.reg < end;
        const bool tail = c.reg + c.size - 1 >= first && c.reg + c.size - 1 < end;
        if (!head && !tail) {
            continue;
        }
        // A request starting at the second register of WSet has its tail but not its head. Taking
        // it would join a new low word to an unknown high word.
        if (head != tail) {
            return SS_EXCEPTION_ADDRESS;
        }
        // para_words starts at the request's first register, not at the view's, hence the
        // difference.
        const uint16_t* w = para_words + (c.reg - first);
        // High word first: 0x0001 and 0x86A0 make 100000.
        const uint32_t v = c.size == 2 ? (static_cast<uint32_t>(w[0]) << 16) | w[1] : w[0];
        switch (c.kind) {
        case CTL_ENABLE:
            // WSetEna and VarSetEna may come together only with the same value; 1 for one and 0
            // for the other is refused, as P and Q cannot be enabled apart.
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
            // The 32 bits pass through unchanged, so a negative set point keeps its sign: -500 kW
            // arrives as 0xFFFF 0xFE0C and leaves the same. No range is checked here.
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
            // The product needs 64 bits: 5000000 s is 5000000000 ms, more than a uint32 holds. It
            // is held at the maximum, because wrapping round could turn a huge period into a
            // short, plausible one.
            const int64_t held = ms > UINT32_MAX ? UINT32_MAX : ms;
            // Compares the periods after the cap, so WSetRvrtTms and VarSetRvrtTms agree if both
            // are too large, even when the seconds differ.
            if (periodMs >= 0 && periodMs != held) {
                return SS_EXCEPTION_VALUE;
            }
            periodMs = held;
            setNative32(para_out, GW_REG_WATCHDOG_MS, static_cast<uint32_t>(held));
            break;
        }
        default:
            return SS_EXCEPTION_ADDRESS;
        }
    }
    // Done after the loop, when both enables are known to agree.
    if (enable >= 0) {
        setNative(para_out, GW_REG_ENABLE, static_cast<uint16_t>(enable));
        if (enable == 1) {
            // Enabling through this view also selects the station set point, the one WSet and
            // VarSet write. A disable leaves the mode register unwritten.
            setNative(para_out, GW_REG_MODE, DISPATCH_STATION);
        }
    }
    return 0;
}

// Puts the one watchdog's period and time left into both the W and the var timers, in whole
// seconds.
void sunspecViewWatchdog(uint16_t* para_view, uint32_t para_period_ms, int64_t para_left_ns)
{
    // A period of 1500 ms shows as 2 s, so a client that writes back what it read sets 2000 ms.
    const uint32_t period = secondsUp(static_cast<int64_t>(para_period_ms) * 1000000);
    const uint32_t left = secondsUp(para_left_ns);
    put32(para_view, 704, "WSetRvrtTms", period);
    put32(para_view, 704, "VarSetRvrtTms", period);
    put32(para_view, 704, "WSetRvrtRem", left);
    put32(para_view, 704, "VarSetRvrtRem", left);
}

// Returns the description of a point's source, or an empty text for a point without a row; the
// result is never null and must not be freed.
const char* ssSource(uint16_t para_model, const char* para_name)
{
    for (const Source& s : kSources) {
        if (s.model == para_model && strcmp(s.name, para_name) == 0) {
            return s.text;
        }
    }
    return "";
}

// Gives one register of a type's not-implemented value; para_word counts from the point's first
// register, so a caller builds a wide point word by word.
uint16_t ssNotImplemented(int para_type, int para_word)
{
    switch (para_type) {
    case SS_INT16:
    case SS_SUNSSF:
    case SS_PAD:
        return 0x8000;
    case SS_INT32:
        // Only the high word carries the mark: together the two make 0x80000000, the most negative
        // int32.
        return para_word == 0 ? 0x8000 : 0x0000;
    case SS_FLOAT32:
        return para_word == 0 ? 0x7FC0 : 0x0000; // NaN
    case SS_ACC32:
    case SS_ACC64:
    case SS_STRING:
        // Accumulators and strings have 0 as their mark, so an unfilled counter cannot be told
        // from one that stands at 0.
        return 0x0000;
    default: // uint16, uint32, uint64, enum16, bitfield16, bitfield32
        // The same for each word, so a uint32 or uint64 becomes all ones whatever its width.
        return 0xFFFF;
    }
}

// One scale serves W and var, so the larger rating decides. With 5000 kW, twice that is 10000000
// W: scale 2 leaves 100000, too much for an int16, and scale 3 leaves 10000. Without ratings it is
// 3, which is whole kW.
int ssPowerScale(int para_rated_kw, int para_rated_kvar)
{
    const int larger = para_rated_kw > para_rated_kvar ? para_rated_kw : para_rated_kvar;
    return smallestScale(2.0 * 1000.0 * larger, 32767, 3);
}

int ssVoltageScale(int para_rated_volts)
{
    // A rating of 690 V doubles to 1380 and needs no scaling; 35000 V doubles to 70000 and takes
    // scale 1, steps of 10 V. No rating gives 0.
    return smallestScale(2.0 * para_rated_volts, 65534, 0);
}

// Resets the whole view: every listed point to its type's mark first, then the model headers and
// fixed texts over it. The order matters, since the point loop would wipe anything written
// earlier.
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
    for (const SunSpecModel& m : kSunSpecModels) {
        // Clients find their way from model to model by these two registers, the id and the
        // length, so they must be right even when no point has a value.
        para_view[ssModelStart(m.id)] = m.id;
        para_view[ssModelStart(m.id) + 1] = m.length;
    }
    // The end model with length 0 tells a client walking the chain to stop.
    para_view[ssModelStart(SS_END_ID)] = SS_END_ID;
    para_view[ssModelStart(SS_END_ID) + 1] = 0;

    putString(para_view, 1, "Mn", SS_MANUFACTURER);
    putString(para_view, 1, "Md", SS_MODEL);
    char text[40];
    snprintf(text, sizeof text, "map %u", static_cast<unsigned>(GW_MAP_VERSION));
    putString(para_view, 1, "Opt", text);
    // Vr is 16 characters: the version, and as much of the commit as fits.
    snprintf(text, sizeof text, "%s+%s", VEXA_VERSION, VEXA_COMMIT);
    // putString cuts the text at the point's size, so a long commit loses its end and the version
    // in front stays.
    putString(para_view, 1, "Vr", text);
    putString(para_view, 1, "SN", "");
}

// Sets the two points that depend on the configuration and not on a snapshot. sunspecViewFill
// resets the view, so this has to be called again after each fill.
void sunspecViewIdentity(uint16_t* para_view, const char* para_serial, int para_unit)
{
    putString(para_view, 1, "SN", para_serial ? para_serial : "");
    put16(para_view, 1, "DA", static_cast<uint16_t>(para_unit));
}

// Rebuilds the view from one snapshot and the ratings. Whatever is absent or stale is simply not
// written and keeps the mark sunspecViewEmpty gave it, so no old value survives from the previous
// fill. The identity and the revert timers must be written afterwards.
void sunspecViewFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, uint16_t* para_view)
{
    sunspecViewEmpty(para_view);
    const GatewayRatings& r = para_ratings;
    // Both scales come from the ratings, not the measurements, so they stay the same from fill to
    // fill while the ratings do.
    const int wsf = ssPowerScale(r.stationRatedKw, r.stationRatedKvar);
    const int vsf = ssVoltageScale(r.ratedVolts);
    const uint16_t wsfWord = static_cast<uint16_t>(static_cast<int16_t>(wsf));
    const uint16_t vsfWord = static_cast<uint16_t>(static_cast<int16_t>(vsf));

    // 701: the EAU at the point of connection, as it measures: total active
    // and reactive power, the three phase voltages (and their mean), the
    // frequency. It measures no current, apparent power, power factor,
    // energy or temperature: those stay not implemented.
    put16(para_view, 701, "ACType", SS_AC_THREE_PHASE);
    put16(para_view, 701, "W_SF", wsfWord);
    put16(para_view, 701, "Var_SF", wsfWord);
    put16(para_view, 701, "V_SF", vsfWord);
    put16(para_view, 701, "Hz_SF", static_cast<uint16_t>(static_cast<int16_t>(SS_HZ_SCALE)));
    const LinkSnapshot& s = para_snap;
    StationPicture scratch;
    // The picture may refer to scratch, so scratch has to stay in scope for as long as pic is
    // read.
    const StationPicture& pic = stationPicture(s, &scratch);
    // The index is checked against the configuration, the snapshot's count and the array's size
    // before the quality is read. If any of these fails, the measured points of 701 stay not
    // implemented, though its scale factors are already set.
    if (r.pccEau >= 0 && r.pccEau < s.eauCount && r.pccEau < ECAT_EAU_MAX && !pic.eau[r.pccEau].quality.stale) {
        const PictureValue* v = pic.eau[r.pccEau].value;
        const double kw = v[EAU_ACTIVE_POWER].value;
        const double kvar = v[EAU_REACTIVE_POWER].value;
        const double va = v[EAU_VOLTAGE_A].value;
        const double vb = v[EAU_VOLTAGE_B].value;
        const double vc = v[EAU_VOLTAGE_C].value;
        // The picture has kW and the point counts W times 10^wsf: 1250 kW at scale 3 is written as
        // 1250, at scale 2 as 12500.
        put16(para_view, 701, "W", toInt16(kw * 1000.0, wsf));
        put16(para_view, 701, "Var", toInt16(kvar * 1000.0, wsf));
        put16(para_view, 701, "VL1", toUint16(va * 1000.0, vsf));
        put16(para_view, 701, "VL2", toUint16(vb * 1000.0, vsf));
        put16(para_view, 701, "VL3", toUint16(vc * 1000.0, vsf));
        // Averaged before rounding, so it can differ by one from the mean of the three rounded
        // values.
        put16(para_view, 701, "LNV", toUint16((va + vb + vc) * 1000.0 / 3.0, vsf));
        put32(para_view, 701, "Hz", toUint32(v[EAU_FREQUENCY].value, SS_HZ_SCALE));
    }

    // 702: the station file's ratings, and the settings equal to them (the
    // station has no separate setting of its own; they are not writable).
    put16(para_view, 702, "W_SF", wsfWord);
    put16(para_view, 702, "Var_SF", wsfWord);
    // A rating of 0 means it is not known, and the points keep their mark instead of claiming a
    // station of 0 W.
    if (r.stationRatedKw > 0) {
        const uint16_t w = toUint16(r.stationRatedKw * 1000.0, wsf);
        put16(para_view, 702, "WMaxRtg", w);
        put16(para_view, 702, "WMax", w);
    }
    if (r.stationRatedKvar > 0) {
        const uint16_t q = toUint16(r.stationRatedKvar * 1000.0, wsf);
        put16(para_view, 702, "VarMaxInjRtg", q);
        put16(para_view, 702, "VarMaxAbsRtg", q);
        put16(para_view, 702, "VarMaxInj", q);
        put16(para_view, 702, "VarMaxAbs", q);
    }
    if (r.ratedVolts > 0) {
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
        // The view shows enabled only while the station set point is the one in force. A station
        // enabled in another dispatch mode reads 0 here, as WSet is not what it follows.
        const uint16_t ena = sp.enable == 1 && sp.mode == DISPATCH_STATION ? 1 : 0;
        put16(para_view, 704, "WSetEna", ena);
        put16(para_view, 704, "VarSetEna", ena);
        put16(para_view, 704, "WSetMod", SS_W_MODE_WATTS);
        put16(para_view, 704, "VarSetMod", SS_VAR_MODE_VARS);
        put32(para_view, 704, "WSet", static_cast<uint32_t>(sp.stationActive));
        put32(para_view, 704, "VarSet", static_cast<uint32_t>(sp.stationReactive));
        // These zeros are the only values sunspecControlWrite accepts for the same points, so
        // reading the block and writing it back is not refused on their account.
        for (const char* n : { "WSetRvrt", "VarSetRvrt" }) {
            put32(para_view, 704, n, 0);
        }
        put16(para_view, 704, "WSetEnaRvrt", 0);
        put16(para_view, 704, "VarSetEnaRvrt", 0);
    }
}
