// The empty node tables of a bus reset, from the management replies.
#include <vexa/bus_watch.h>

#include <time.h>

#include <vexa/TransmitWire.h>

namespace {

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void BusWatch::join(Transmit* para_link)
{
    // A second join, or a null link, does nothing, so sub_ is handed over at most once.
    if (joined_ || !para_link) {
        return;
    }
    sub_.hook = verdict;
    sub_.context = this;
    transmitVerdictJoin(para_link, &sub_);
    joined_ = true;
}

void BusWatch::verdict(void* para_ctx, const TransmitVerdict* para_verdict)
{
    const TransmitVerdict& v = *para_verdict;
    // Other exchanges, refused replies and frames too short for a payload neither open, prolong
    // nor end an empty stretch.
    if (v.exchange != STAT_MANAGEMENT || !v.accepted || v.length < FRAME_PAYLOAD_OFFSET) {
        return;
    }
    // L counts the two length words and the entries (TransmitManagement.cpp).
    const int length = (v.frame[FRAME_LENGTH_OFFSET] << 8) | v.frame[FRAME_LENGTH_OFFSET + 1];
    const int entries = length < 2 ? 0 : (length - 2) / MANAGE_NODE_SIZE;
    static_cast<BusWatch*>(para_ctx)->management(v.cycle, entries, monotonicNs());
}

// Turns the entry counts into stretches. With 5 entries in cycle 10, none in 11 to 13 and 5 again
// in 14, the stretch is kept as first cycle 11, last 13, and the time from reply 11 to reply 14.
void BusWatch::management(uint64_t para_cycle, int para_entries, int64_t para_ns)
{
    if (para_entries > 0) {
        if (emptySince_) {
            total_.fetch_add(1, std::memory_order_relaxed);
            if (endedCount_ < BUS_WATCH_KEPT) {
                ended_[endedCount_++] = { emptySince_, emptyLast_, para_ns - emptySinceNs_ };
            } else {
                // With ended_ full the stretch loses its details, but total_ has already counted
                // it.
                uncounted_++;
            }
            emptySince_ = 0;
        }
        hadEntries_ = true;
        return;
    }
    if (!hadEntries_) {
        return; // a table not yet scanned at the start is no reset
    }
    if (!emptySince_) {
        emptySince_ = para_cycle;
        emptySinceNs_ = para_ns;
    }
    emptyLast_ = para_cycle;
}

// Hands over the oldest stretches and empties the store. Those beyond para_max are dropped and
// added to the uncounted: 5 kept, room for 3 and 1 uncounted before return 3 and report 3
// uncounted.
int BusWatch::take(BusReset* para_out, int para_max, uint64_t* para_uncounted)
{
    int n = endedCount_ < para_max ? endedCount_ : para_max;
    for (int i = 0; i < n; i++) {
        para_out[i] = ended_[i];
    }
    *para_uncounted = uncounted_ + static_cast<uint64_t>(endedCount_ - n);
    endedCount_ = 0;
    uncounted_ = 0;
    return n;
}

bool BusWatch::emptyNow(uint64_t* para_since) const
{
    *para_since = emptySince_;
    return emptySince_ != 0;
}
