// The station's energy as the host counts it, and the clock the pictures are
// stamped with: a snapshot extra's derive (after the set-point state is in
// the snapshot, outside the link), so every consumer of the snapshot reads
// the same counters.
//
// Charged and discharged energy: the measured active power of the PCS in
// service with current data (the dispatch totals, kW, positive discharge)
// integrated over the time between two snapshots by the trapezoid rule, the
// two signs apart (a step that crosses zero is split at the crossing). A
// snapshot without a supervisor's set-point state adds nothing. The
// counters start at 0 with the program.
//
// The clock: adjtimex(2) read-only, STA_UNSYNC says the kernel does not hold
// the system clock synchronised (no NTP or PTP discipline); a failed call is
// "unknown".
//
// A test seam: VEXA_TEST_CLOCK=synchronised|unsynchronised|unknown in the
// environment stands in for adjtimex's answer (read once, at the first
// reading), so that a test of the clock alarm does not depend on the state
// of the machine it runs on. Any other value, or none, reads the kernel.
#ifndef VEXA_HOST_STATION_ENERGY_H
#define VEXA_HOST_STATION_ENERGY_H

#include <stdint.h>

#include <vexa/snapshot.h>

// One reading of the system clock's discipline (adjtimex, modes 0): known
// (the call answered), synchronised, and the kernel's maximum error bound.
struct ClockReading {
    bool known = false;
    bool synced = false;
    int64_t maxErrorUs = 0;
};

// adjtimex read-only, or the test seam above. Never blocks, allocates nothing.
ClockReading clockReadNow();

// The system clock's synchronisation, from clockReadNow().
ClockSync clockSyncNow();

class StationEnergy {
public:
    // Adds the step since the last snapshot and fills para_snap->energy.
    // Allocates nothing.
    void update(LinkSnapshot* para_snap);

    // The integration alone: power para_kw at para_ns (monotonic).
    void add(int64_t para_ns, double para_kw);
    double chargedKwh() const { return charged_; }
    double dischargedKwh() const { return discharged_; }

private:
    int64_t lastNs_ = -1;
    double lastKw_ = 0;
    double charged_ = 0;
    double discharged_ = 0;
};

#endif
