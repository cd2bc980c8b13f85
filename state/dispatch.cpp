// The station's dispatch rule and totals.
#include <vexa/dispatch.h>

#include <vexa/status_bits.h>

namespace {

// The PCS status word's "disabled" bit.
constexpr uint16_t PCS_STATUS_DISABLED = 1u << 5;

// The room in the asked direction as a magnitude: an activeMin of -100 gives 100 for a negative
// total. Reactive power has one limit for both signs, and a PCS that is not available gets 0 and
// so no share.
int32_t headroom(const DispatchPcs& para_p, bool para_reactive, bool para_negative)
{
    if (!para_p.available) {
        return 0;
    }
    if (para_reactive) {
        return para_p.limit.reactiveMax;
    }
    return para_negative ? -static_cast<int32_t>(para_p.limit.activeMin) : para_p.limit.activeMax;
}

} // namespace

DispatchPcs dispatchPcs(const sCCU& para_ccu, int para_pcs, bool para_current, int para_rated_kw, int para_rated_kvar)
{
    DispatchPcs p;
    const sPCSAI& ai = para_ccu.recvFromAi.pcs[para_pcs];
    p.inService = para_ccu.cfg.pcs_enable[para_pcs] != 0;
    p.current = para_current;
    p.limit = setPointLimit(ai, para_rated_kw, para_rated_kvar);
    p.active = ai.active_power;
    p.reactive = ai.reactive_power;
    // The severity and the disabled bit are tested separately, so a PCS without a fault is still
    // left out while it is disabled.
    p.available = p.inService && p.current && pcsStatusSeverity(ai.status) < STATUS_FAULT
        && (ai.status & PCS_STATUS_DISABLED) == 0;
    return p;
}

// Sums the measured power of each PCS in service with current data, even a faulted one, because it
// is part of what the station does; the limits count only where the PCS is available.
void dispatchTotals(const DispatchPcs* para_pcs, int para_count, StationTotals* para_out)
{
    StationTotals t;
    for (int i = 0; i < para_count; i++) {
        const DispatchPcs& p = para_pcs[i];
        if (!p.inService) {
            continue;
        }
        t.pcsInService++;
        if (p.current) {
            t.measuredActive += p.active;
            t.measuredReactive += p.reactive;
        }
        if (p.available) {
            t.pcsAvailable++;
            t.availableDischarge += p.limit.activeMax;
            t.availableCharge += -static_cast<int32_t>(p.limit.activeMin);
            t.availableReactive += p.limit.reactiveMax;
        }
    }
    *para_out = t;
}

// Shares the total in proportion to headroom and returns what was really given. With room for 70
// on each of three PCS, 100 gives 33 each and the unit left goes to the first: 34, 33, 33. A total
// of 300 gives 70 each and returns 210.
int32_t dispatchShare(
    int32_t para_total, bool para_reactive, const DispatchPcs* para_pcs, int para_count, int16_t* para_out)
{
    const bool negative = para_total < 0;
    // Widened before the sign is turned, as the lowest int32_t has no positive counterpart in 32
    // bits.
    const int64_t want = negative ? -static_cast<int64_t>(para_total) : para_total;
    int64_t room = 0;
    for (int i = 0; i < para_count; i++) {
        room += headroom(para_pcs[i], para_reactive, negative);
    }
    int64_t given = 0;
    for (int i = 0; i < para_count; i++) {
        const int64_t h = headroom(para_pcs[i], para_reactive, negative);
        // No room at all must not reach the division, and the product of total and headroom needs
        // the 64 bits.
        const int64_t share = room == 0 ? 0 : want >= room ? h : want * h / room;
        para_out[i] = static_cast<int16_t>(negative ? -share : share);
        given += share;
    }
    // What rounding down left: one each to the first PCS with room.
    for (int i = 0; i < para_count && given < want && want < room; i++) {
        const int64_t h = headroom(para_pcs[i], para_reactive, negative);
        const int64_t now = negative ? -static_cast<int64_t>(para_out[i]) : para_out[i];
        // One pass is enough: when want is below room, each PCS with headroom was rounded to less
        // than its limit, and rounding lost less than one unit on each.
        if (now < h) {
            para_out[i] = static_cast<int16_t>(negative ? -(now + 1) : now + 1);
            given++;
        }
    }
    return static_cast<int32_t>(negative ? -given : given);
}
