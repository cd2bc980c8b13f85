// The SunSpec view's contents: what the station fills, and the type's "not
// implemented" value for every point it cannot.
#include <math.h>
#include <string.h>

#include <vexa/eau_frequency.h>
#include <vexa/uint.h>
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
    const SunSpecPoint& p = ssPoint(para_model, para_name);
    uint16_t* r = para_view + ssModelStart(para_model) + p.offset;
    const size_t n = strnlen(para_text, 2u * p.size);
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
    return floor(para_value / pow(10.0, para_sf) + 0.5);
}

uint16_t toInt16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    const double c = v > 32767 ? 32767 : v < -32767 ? -32767 : v;
    return static_cast<uint16_t>(static_cast<int16_t>(c));
}

uint16_t toUint16(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    return static_cast<uint16_t>(v > 65534 ? 65534 : v < 0 ? 0 : v);
}

uint32_t toUint32(double para_value, int para_sf)
{
    const double v = scaled(para_value, para_sf);
    return static_cast<uint32_t>(v > 4294967294.0 ? 4294967294.0 : v < 0 ? 0 : v);
}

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
    { 704, "WSet_SF", "as 701 W_SF" },
    { 704, "VarSet_SF", "as 701 W_SF" },
};

} // namespace

const char* ssSource(uint16_t para_model, const char* para_name)
{
    for (const Source& s : kSources) {
        if (s.model == para_model && strcmp(s.name, para_name) == 0) {
            return s.text;
        }
    }
    return "";
}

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
    case SS_ACC32:
    case SS_ACC64:
    case SS_STRING:
        return 0x0000;
    default: // uint16, uint32, uint64, enum16, bitfield16, bitfield32
        return 0xFFFF;
    }
}

int ssPowerScale(int para_rated_kw, int para_rated_kvar)
{
    const int larger = para_rated_kw > para_rated_kvar ? para_rated_kw : para_rated_kvar;
    return smallestScale(2.0 * 1000.0 * larger, 32767, 3);
}

int ssVoltageScale(int para_rated_volts)
{
    return smallestScale(2.0 * para_rated_volts, 65534, 0);
}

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
        para_view[ssModelStart(m.id)] = m.id;
        para_view[ssModelStart(m.id) + 1] = m.length;
    }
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

void sunspecViewIdentity(uint16_t* para_view, const char* para_serial, int para_unit)
{
    putString(para_view, 1, "SN", para_serial ? para_serial : "");
    put16(para_view, 1, "DA", static_cast<uint16_t>(para_unit));
}

void sunspecViewFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, uint16_t* para_view)
{
    sunspecViewEmpty(para_view);
    const GatewayRatings& r = para_ratings;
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
    if (r.pccEau >= 0 && r.pccEau < s.eauCount && r.pccEau < ECAT_EAU_MAX && !s.eau[r.pccEau].stale) {
        const sEAUAI& a = s.eau[r.pccEau].record.recvFromAi;
        Unit unit(s.ptRatio, s.ctRatio);
        const double kw = unit.getPower(a.active_power, 1000.0f, true);
        const double kvar = unit.getPower(a.reactive_power, 1000.0f, true);
        const double va = unit.getVoltage(a.effective_voltage_a, 1000.0f);
        const double vb = unit.getVoltage(a.effective_voltage_b, 1000.0f);
        const double vc = unit.getVoltage(a.effective_voltage_c, 1000.0f);
        put16(para_view, 701, "W", toInt16(kw * 1000.0, wsf));
        put16(para_view, 701, "Var", toInt16(kvar * 1000.0, wsf));
        put16(para_view, 701, "VL1", toUint16(va * 1000.0, vsf));
        put16(para_view, 701, "VL2", toUint16(vb * 1000.0, vsf));
        put16(para_view, 701, "VL3", toUint16(vc * 1000.0, vsf));
        put16(para_view, 701, "LNV", toUint16((va + vb + vc) * 1000.0 / 3.0, vsf));
        put32(para_view, 701, "Hz", toUint32(eauFrequencyHz(unit, a.frequency), SS_HZ_SCALE));
    }

    // 702: the station file's ratings, and the settings equal to them (the
    // station has no separate setting of its own; they are not writable).
    put16(para_view, 702, "W_SF", wsfWord);
    put16(para_view, 702, "Var_SF", wsfWord);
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

    // 704: the scale factors of the set points; the controls themselves are
    // not implemented until the station has one P/Q set point to map them on.
    put16(para_view, 704, "WSet_SF", wsfWord);
    put16(para_view, 704, "VarSet_SF", wsfWord);
}
