// The station as one distributed energy resource in a SunSpec view: "SunS",
// then models 1 (common), 701 (DERMeasureAC), 702 (DERCapacity), 704
// (DERCtlAC), 713 (DERStorageCapacity) and 802 (battery) one after another, each its ID, its length L and its points,
// then the end model (ID 0xFFFF, L 0). Served through function 3 at a base
// the operator chooses (40000 by default).
//
// The layout is the SunSpec Alliance's: kSunSpecPoints (sunspec_models.h) is
// generated at build time from the model definitions in gateway/der_models/, and
// every offset here is looked up in it by model and point name at compile
// time, so a name that is not in the definitions does not compile.
#ifndef VEXA_GATEWAY_DER_VIEW_H
#define VEXA_GATEWAY_DER_VIEW_H

#include <stdint.h>

#include <string_view>

#include <vexa/modbus_gateway.h>

#include "sunspec_models.h"

// "SunS": the two registers at the base a SunSpec client looks for.
constexpr uint16_t SS_MARKER_HIGH = 0x5375;
constexpr uint16_t SS_MARKER_LOW = 0x6E53;
constexpr uint16_t SS_MARKER_WORDS = 2;
constexpr uint16_t SS_END_ID = 0xFFFF;
constexpr uint16_t SS_HEADER_WORDS = 2; // a model's ID and L

// Register of a model's ID, counted from the base.
constexpr uint16_t ssModelStart(uint16_t para_model)
{
    uint16_t at = SS_MARKER_WORDS;
    for (const SunSpecModel& m : kSunSpecModels) {
        if (m.id == para_model) {
            return at;
        }
        at = static_cast<uint16_t>(at + SS_HEADER_WORDS + m.length);
    }
    if (para_model == SS_END_ID) {
        return at;
    }
    throw "no such model in the SunSpec view";
}

// Registers of the whole view, the end model included.
constexpr uint16_t SS_VIEW_REGISTERS = ssModelStart(SS_END_ID) + SS_HEADER_WORDS;
static_assert(SS_VIEW_REGISTERS == GW_SUNSPEC_REGISTERS, "the map's SunSpec size is the models' length");

constexpr const SunSpecPoint& ssPoint(uint16_t para_model, std::string_view para_name)
{
    for (const SunSpecPoint& p : kSunSpecPoints) {
        if (p.model == para_model && para_name == p.name) {
            return p;
        }
    }
    throw "no such point in the SunSpec models";
}

// Register of a point, counted from the base.
constexpr uint16_t ssRegister(uint16_t para_model, std::string_view para_name)
{
    return static_cast<uint16_t>(ssModelStart(para_model) + ssPoint(para_model, para_name).offset);
}

// Every point fits its model, follows the one before it, and the chain's
// lengths add up: what a client walking from the base finds.
constexpr bool ssLayoutConsistent()
{
    for (const SunSpecModel& m : kSunSpecModels) {
        uint16_t next = 0;
        for (const SunSpecPoint& p : kSunSpecPoints) {
            if (p.model != m.id) {
                continue;
            }
            if (p.offset != next) {
                return false;
            }
            next = static_cast<uint16_t>(p.offset + p.size);
        }
        if (next != SS_HEADER_WORDS + m.length) {
            return false;
        }
    }
    return true;
}
static_assert(ssLayoutConsistent(), "SunSpec models: a gap, an overlap or a wrong L");
static_assert(ssModelStart(1) == 2 && ssPoint(1, "ID").offset == 0 && ssPoint(1, "L").offset == 1,
    "model 1 directly after the marker");

// The value a SunSpec client reads as "not implemented", word w of a point.
uint16_t ssNotImplemented(int para_type, int para_word);

// Every point not implemented, the chain's IDs and lengths, the common
// model's manufacturer, model, options and version (with the commit), the
// capacity's and controls' explicit scale factors. Allocates nothing.
void sunspecViewEmpty(uint16_t* para_view);
// The view of a snapshot: the station's AC figures (station_figures.h: the
// PCC meters' sum or the dispatch's total, not implemented while not
// current), its state, energy and storage, and the ratings. Begins with
// sunspecViewEmpty. Allocates nothing.
void sunspecViewFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, uint16_t* para_view);
// The server's own points of the common model: the serial number and the
// device address (the unit id served).
void sunspecViewIdentity(uint16_t* para_view, const char* para_serial, int para_unit);

// What the station puts in a point, for the documentation: "" when the
// point reads not implemented.
const char* ssSource(uint16_t para_model, const char* para_name);

// The scale factors: fixed by the ratings, so the same at every picture.
// Powers: the smallest power of ten that keeps twice the larger rating
// (W or var) within an int16; 3 (1 kW) without a rating.
int ssPowerScale(int para_rated_kw, int para_rated_kvar);
// Voltages: the smallest that keeps twice the rated voltage within a uint16.
int ssVoltageScale(int para_rated_volts);
constexpr int SS_HZ_SCALE = -3; // the EAU's frequency word counts 1 mHz
constexpr int SS_PF_SCALE = -3; // power factor, 0.001
constexpr int SS_PCT_SCALE = -1; // states of charge and health, 0.1 %
// Phase current: the smallest that keeps twice the rated apparent power over
// three phases at the rated voltage (taken as the phase voltage, so a
// line-to-line rating still fits) within an int16; 0 without a voltage.
int ssCurrentScale(int para_rated_kw, int para_rated_kvar, int para_rated_volts);
// Energy: the smallest that keeps twice the capacity (Wh) within a uint16;
// 3 (1 kWh) without one.
int ssEnergyScale(double para_capacity_kwh);
// 704's set points: the station set point counts 1 kW / 1 kvar, and WSet and
// VarSet are int32, which hold any rating in kW.
constexpr int SS_SET_SCALE = 3;

// 704's controls, the points a master may write: each onto the gateway's
// control block (docs/gateway.md "SunSpec controls"), so that a SunSpec
// write goes through the same checks and the same one set-point request as
// a write of the native registers.
constexpr int SS_EXCEPTION_ADDRESS = 2; // Modbus: illegal data address
constexpr int SS_EXCEPTION_VALUE = 3; // illegal data value
struct SsControlWrite {
    uint16_t value[GW_CONTROL_RESERVED]; // the control block's registers, from GW_CONTROL_BASE
    bool written[GW_CONTROL_RESERVED]; // those the SunSpec write sets
};
// The native registers of a write of para_count registers at para_offset
// from the base: 0, or the Modbus exception: 2 when a register is neither a
// control's nor one of a 704 point that carries its value in para_view (the
// view being served: its read-back) or its not-implemented value, when no
// control is written, or when only some registers of a point are written; 3 when a value is
// one the station cannot take (a percent mode, a revert value other than 0,
// two enables or two revert timers that disagree). So one function 16 from
// WSetEna through VarSet that writes back what it read sets P and Q in one
// request. Allocates nothing.
int sunspecControlWrite(
    int para_offset, int para_count, const uint16_t* para_words, const uint16_t* para_view, SsControlWrite* para_out);
// After an accepted write: the controls' registers of it into para_view (the
// view served), so that function 23's read sees its own write; the other
// points keep what the station has in them.
void sunspecControlStore(int para_offset, int para_count, const uint16_t* para_words, uint16_t* para_view);
// 1 when the point is one of 704's writable controls.
bool ssControl(uint16_t para_model, const char* para_name);
// The gateway's own points of 704: the revert timers (the watchdog period,
// in whole seconds rounded up) and the time left of them (0 unless the
// watchdog is armed).
void sunspecViewWatchdog(uint16_t* para_view, uint32_t para_period_ms, int64_t para_left_ns);

#endif
