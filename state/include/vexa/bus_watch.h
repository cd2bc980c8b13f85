// Bus resets as the node table shows them. After an EtherCAT reset the
// co-processor answers the management request with an empty table (L = 2,
// no entry) until the bus is scanned again, a few cycles; link health looks
// at the link only at snapshots (up to 100 a second, every five cycles or
// so), so a reset shorter than that would leave no trace. The watch is a
// subscriber of the engine's verdict hook (transmitVerdictJoin): it reads
// the length word of every accepted management reply, on the cycle thread,
// and keeps each stretch of empty tables that followed a table with entries
// — its first and last cycle and its length in time. Link health takes the
// stretches that ended under the link (the hook runs holding it too), and
// raises one event each.
//
// Nothing is allocated; a stretch beyond BUS_WATCH_KEPT between two takes is
// only counted.
#ifndef VEXA_HOST_BUS_WATCH_H
#define VEXA_HOST_BUS_WATCH_H

#include <stdint.h>

#include <atomic>

#include <vexa/Transmit.h>

constexpr int BUS_WATCH_KEPT = 8;

// One stretch of empty node tables: cycles first..last listed nothing.
struct BusReset {
    uint64_t firstCycle = 0;
    uint64_t lastCycle = 0;
    int64_t nanoseconds = 0; // from the first empty reply to the first with entries again
};

class BusWatch {
public:
    BusWatch() = default;
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Before the link runs.
    void join(Transmit* para_link);
    bool joined() const { return joined_; }

    // Under the link: the stretches ended since the last take (up to
    // para_max, oldest first) and how many more were only counted.
    int take(BusReset* para_out, int para_max, uint64_t* para_uncounted);
    // Under the link: whether the table is empty now after having had
    // entries, and since which cycle.
    bool emptyNow(uint64_t* para_since) const;
    uint64_t total() const { return total_.load(std::memory_order_relaxed); } // any thread

    // The hook's work, apart for a test: one accepted management reply of
    // cycle para_cycle listing para_entries entries, seen at para_ns.
    void management(uint64_t para_cycle, int para_entries, int64_t para_ns);

private:
    static void verdict(void* para_ctx, const TransmitVerdict* para_verdict);

    TransmitVerdictSubscriber sub_ {};
    bool joined_ = false;
    bool hadEntries_ = false;
    uint64_t emptySince_ = 0; // 0: not empty
    uint64_t emptyLast_ = 0;
    int64_t emptySinceNs_ = 0;
    BusReset ended_[BUS_WATCH_KEPT];
    int endedCount_ = 0;
    uint64_t uncounted_ = 0;
    std::atomic<uint64_t> total_ { 0 };
};

#endif
