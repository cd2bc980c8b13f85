// The link's rates over the last interval: cycles, frames and rejections per
// second between two snapshots. Apart from the view so that the view and the
// status document, each with a tracker of its own fed the same snapshots,
// give the same figures.
#ifndef VEXA_STATE_LINK_RATES_H
#define VEXA_STATE_LINK_RATES_H

#include <vexa/TransmitStats.h>
#include <vexa/snapshot.h>

struct LinkRates {
    bool valid = false; // false before a snapshot
    double seconds = 0; // the interval the rates are over
    double cycles = 0; // per second, all of them
    double framesSent = 0; // requests, all kinds
    double framesAccepted = 0;
    double rejected = 0; // replies refused, all checks
    double rejectedByCheck[STAT_CHECKS] = {};
    double gatewayRequests = 0; // requests a gateway served, with its block
};

// Intervals shorter than this (the stop right after a refresh) keep the rates
// of the interval before: a few cycles are no rate.
constexpr double LINK_RATES_MIN_SECONDS = 0.05;

class LinkRateTracker {
public:
    // The rates from the snapshot before (the first: from the start) to
    // this one.
    const LinkRates& update(const LinkSnapshot& para_snap);
    const LinkRates& last() const { return rates_; }

private:
    bool have_ = false;
    double at_ = 0; // elapsedSeconds of the snapshot before
    TransmitStats before_ = {};
    uint64_t gatewayBefore_ = 0;
    LinkRates rates_;
};

// Replies refused, over every kind and check (and by check over the kinds).
uint64_t rejectedTotal(const TransmitStats& para_stats);
uint64_t rejectedByCheck(const TransmitStats& para_stats, int para_check);

#endif
