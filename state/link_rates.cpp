// Rates between two snapshots (see link_rates.h).
#include <vexa/link_rates.h>

namespace {

// Turns running link counters into rates per second. LinkRateTracker::update() holds the counters
// and the time of the last snapshot it used, divides the growth since then by the elapsed time,
// and then makes the new snapshot its base. The helpers first fold the counters by frame kind and
// check into totals.
uint64_t sum(const uint64_t (&counts)[STAT_FRAME_KINDS])
{
    uint64_t n = 0;
    for (uint64_t c : counts) {
        n += c;
    }
    return n;
}

// The caller must pass a time above zero. From 1000 to 1500 in 2 s gives 250.
double perSecond(uint64_t now, uint64_t before, double seconds)
{
    // Counters only grow; a smaller one (a tracker fed another link) is 0.
    return now >= before ? static_cast<double>(now - before) / seconds : 0.0;
}

} // namespace

uint64_t rejectedByCheck(const TransmitStats& s, int check)
{
    uint64_t n = 0;
    for (int k = 0; k < STAT_FRAME_KINDS; k++) {
        n += s.rejected[k][check];
    }
    return n;
}

uint64_t rejectedTotal(const TransmitStats& s)
{
    uint64_t n = 0;
    for (int c = 0; c < STAT_CHECKS; c++) {
        n += rejectedByCheck(s, c);
    }
    return n;
}

const LinkRates& LinkRateTracker::update(const LinkSnapshot& snap)
{
    const double seconds = snap.elapsedSeconds - (have_ ? at_ : 0.0);
    // The base is left alone, so short intervals add up until they are long enough.
    if (seconds < LINK_RATES_MIN_SECONDS && rates_.valid) {
        return rates_; // and the interval goes on from the snapshot before
    }
    // Guards the divisions below; a first snapshot at zero elapsed time leaves the rates not
    // valid.
    if (seconds <= 0) {
        return rates_;
    }
    const TransmitStats& now = snap.stats;
    rates_.valid = true;
    rates_.seconds = seconds;
    rates_.cycles = perSecond(now.cycles, before_.cycles, seconds);
    rates_.framesSent = perSecond(sum(now.framesSent), sum(before_.framesSent), seconds);
    rates_.framesAccepted = perSecond(sum(now.framesAccepted), sum(before_.framesAccepted), seconds);
    rates_.rejected = perSecond(rejectedTotal(now), rejectedTotal(before_), seconds);
    for (int c = 0; c < STAT_CHECKS; c++) {
        rates_.rejectedByCheck[c] = perSecond(rejectedByCheck(now, c), rejectedByCheck(before_, c), seconds);
    }
    rates_.gatewayRequests = perSecond(snap.gateway.counters.requests, gatewayBefore_, seconds);
    gatewayBefore_ = snap.gateway.counters.requests;
    have_ = true;
    at_ = snap.elapsedSeconds;
    before_ = now;
    return rates_;
}
