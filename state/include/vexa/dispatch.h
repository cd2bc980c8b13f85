// Station dispatch: which PCS can take a share of a station set point, the
// station's totals, and the rule that shares one P or Q across them.
//
// A PCS is available when its slot is in service (its CCU's pcs_enable), its
// CCU's data is current (not stale in the station state of the last
// snapshot), and its status word has no fault bit and not the disabled bit.
// A station set point is shared across the available PCS in proportion to
// each one's headroom in the direction asked: its discharge limit for a
// positive P, its charge limit for a negative P, its rated reactive power
// for Q. Every available PCS so runs at the same fraction of its limit. The
// kW (kvar) that rounding down leaves go one each to the first available PCS
// in station-file order that has room. A set point beyond what the
// available PCS can take puts each at its limit, the share short of it.
//
// The supervisor runs it under the link, from the records at that moment;
// nothing here allocates.
#ifndef VEXA_STATE_DISPATCH_H
#define VEXA_STATE_DISPATCH_H

#include <stdint.h>

#include <vexa/set_point.h>
#include <vexa/snapshot.h>

struct DispatchPcs {
    bool inService = false;
    bool current = false; // its CCU's data is current
    bool available = false; // inService, current, no fault, not disabled
    SetPointLimit limit = { 0, 0, 0 };
    int16_t active = 0; // measured, kW
    int16_t reactive = 0; // measured, kvar
};

// One PCS of a CCU record: para_current from the station state (the CCU not
// stale), the rest from the record.
DispatchPcs dispatchPcs(const sCCU& para_ccu, int para_pcs, bool para_current, int para_rated_kw, int para_rated_kvar);

// The totals over para_count PCS.
void dispatchTotals(const DispatchPcs* para_pcs, int para_count, StationTotals* para_out);

// Shares para_total (kW, or kvar with para_reactive) across the available PCS
// by the rule above, into para_out (0 for every PCS not available). Returns
// the sum given out: para_total, or less in magnitude when the available PCS
// cannot take it all.
int32_t dispatchShare(
    int32_t para_total, bool para_reactive, const DispatchPcs* para_pcs, int para_count, int16_t* para_out);

#endif
