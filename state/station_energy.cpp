// The station's energy counters and the clock's synchronisation state.
#include <vexa/station_energy.h>

#include <stdlib.h>
#include <string.h>
#include <sys/timex.h>

namespace {

// The test seam's state: 0 none (the kernel), else the ClockSync it stands for + 1.
int seamOnce()
{
    const char* v = getenv("VEXA_TEST_CLOCK");
    if (v == nullptr) {
        return 0;
    }
    if (strcmp(v, "synchronised") == 0) {
        return CLOCK_SYNCHRONISED + 1;
    }
    if (strcmp(v, "unsynchronised") == 0) {
        return CLOCK_UNSYNCHRONISED + 1;
    }
    if (strcmp(v, "unknown") == 0) {
        return CLOCK_SYNC_UNKNOWN + 1;
    }
    return 0;
}

} // namespace

ClockReading clockReadNow()
{
    static const int seam = seamOnce();
    ClockReading r;
    if (seam != 0) {
        const int sync = seam - 1;
        r.known = sync != CLOCK_SYNC_UNKNOWN;
        r.synced = sync == CLOCK_SYNCHRONISED;
        r.maxErrorUs = sync == CLOCK_UNSYNCHRONISED ? 16000000 : 0; // the kernel's bound when not disciplined
        return r;
    }
    timex t = {};
    t.modes = 0; // read only
    const int state = adjtimex(&t);
    r.known = state != -1;
    r.synced = state != -1 && state != TIME_ERROR && !(t.status & STA_UNSYNC);
    r.maxErrorUs = state != -1 ? t.maxerror : 0;
    return r;
}

ClockSync clockSyncNow()
{
    const ClockReading r = clockReadNow();
    if (!r.known) {
        return CLOCK_SYNC_UNKNOWN;
    }
    return r.synced ? CLOCK_SYNCHRONISED : CLOCK_UNSYNCHRONISED;
}

void StationEnergy::add(int64_t para_ns, double para_kw)
{
    if (lastNs_ >= 0 && para_ns > lastNs_) {
        const double hours = static_cast<double>(para_ns - lastNs_) / 3.6e12;
        const double a = lastKw_;
        const double b = para_kw;
        // The areas above and below zero; a crossing splits the step where
        // the straight line between the two powers meets zero.
        double above = 0;
        double below = 0;
        if ((a >= 0) == (b >= 0)) {
            (a >= 0 ? above : below) = (a + b) / 2 * hours;
        } else {
            const double t = a / (a - b); // fraction of the step before the crossing
            const double first = a / 2 * t * hours;
            const double second = b / 2 * (1 - t) * hours;
            (a >= 0 ? above : below) += first;
            (b >= 0 ? above : below) += second;
        }
        discharged_ += above;
        charged_ -= below;
    }
    if (para_ns >= lastNs_) {
        lastNs_ = para_ns;
        lastKw_ = para_kw;
    }
}

void StationEnergy::update(LinkSnapshot* para_snap)
{
    if (para_snap->setPoints.present) {
        add(para_snap->monotonicNs, para_snap->setPoints.totals.measuredActive);
    }
    SnapshotEnergy& e = para_snap->energy;
    e.present = para_snap->setPoints.present;
    e.chargedKwh = charged_;
    e.dischargedKwh = discharged_;
    e.clock = clockSyncNow();
}
