// The limit rule: each PCS's limits from its record, the base it lets stand,
// and a total shared over the PCS in proportion to the room each has.
#include "control_parts.h"

namespace control_parts {

int16_t clamp16(int64_t para_v, int64_t para_lo, int64_t para_hi)
{
    // Crossed bounds collapse onto the lower one, so clamp16(0, 10, 5) gives 10. The bounds must
    // themselves fit int16_t for the cast to keep the value.
    if (para_hi < para_lo) {
        para_hi = para_lo;
    }
    const int64_t v = para_v < para_lo ? para_lo : para_v > para_hi ? para_hi : para_v;
    return static_cast<int16_t>(v);
}

// The base as the limit rule lets it stand.
int16_t baseActive(const ControlPcsIn& para_p)
{
    return para_p.inService ? clamp16(para_p.baseActive, para_p.activeMin, para_p.activeMax) : 0;
}

int16_t baseReactive(const ControlPcsIn& para_p)
{
    return para_p.inService ? clamp16(para_p.baseReactive, -para_p.reactiveMax, para_p.reactiveMax) : 0;
}

} // namespace control_parts

using namespace control_parts;

namespace {

// Room runs from the clamped base to the limit in the total's direction: a base of 30 within -100
// to 100 has 70 upwards and 130 downwards.
int64_t room(const ControlPcsIn& para_p, bool para_reactive, bool para_negative)
{
    if (!para_p.inService || !para_p.available) {
        return 0;
    }
    int64_t r;
    if (para_reactive) {
        const int64_t b = baseReactive(para_p);
        r = para_negative ? b + para_p.reactiveMax : para_p.reactiveMax - b;
    } else {
        const int64_t b = baseActive(para_p);
        r = para_negative ? b - para_p.activeMin : para_p.activeMax - b;
    }
    return r < 0 ? 0 : r;
}

} // namespace

void controlPcsLimit(uint8_t para_max_charge_pct, uint8_t para_max_discharge_pct, int para_rated_kw,
    int para_rated_kvar, int16_t* para_active_min, int16_t* para_active_max, int16_t* para_reactive_max)
{
    // 95 % of 125 kW is 11875 / 100, cut to 118, and -118 for charging: integer division truncates
    // towards zero, so rounding never widens a limit.
    const int64_t kw = para_rated_kw < 0 ? 0 : para_rated_kw;
    *para_active_min = clamp16(-(static_cast<int64_t>(para_max_charge_pct) * kw) / 100, INT16_MIN, INT16_MAX);
    *para_active_max = clamp16((static_cast<int64_t>(para_max_discharge_pct) * kw) / 100, INT16_MIN, INT16_MAX);
    *para_reactive_max = clamp16(para_rated_kvar < 0 ? 0 : para_rated_kvar, INT16_MIN, INT16_MAX);
}

int32_t controlShare(int32_t para_total, bool para_reactive, const ControlPcsIn* para_pcs, const uint8_t* para_use,
    int para_count, int16_t* para_out)
{
    const bool negative = para_total < 0;
    const int64_t want = negative ? -static_cast<int64_t>(para_total) : para_total;
    int64_t total_room = 0;
    for (int i = 0; i < para_count; i++) {
        total_room += para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
    }
    int64_t given = 0;
    for (int i = 0; i < para_count; i++) {
        const int64_t h = para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
        // With rooms 100, 50 and 50 and a total of 101 the shares are 50, 25 and 25, cut down from
        // 50.5 and 25.25. A total room of 0 is tested first to avoid dividing by zero.
        const int64_t share = total_room == 0 ? 0 : want >= total_room ? h : want * h / total_room;
        para_out[i] = static_cast<int16_t>(negative ? -share : share);
        given += share;
    }
    // One pass is enough: each cut loses less than one unit, and with want below total_room every
    // PCS with room still has at least one unit free. In the example the missing unit makes the
    // first share 51.
    for (int i = 0; i < para_count && given < want && want < total_room; i++) {
        const int64_t h = para_use[i] ? room(para_pcs[i], para_reactive, negative) : 0;
        const int64_t now = negative ? -static_cast<int64_t>(para_out[i]) : para_out[i];
        if (now < h) {
            para_out[i] = static_cast<int16_t>(negative ? -(now + 1) : now + 1);
            given++;
        }
    }
    return static_cast<int32_t>(negative ? -given : given);
}
