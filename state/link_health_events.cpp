// Link health: the events of what the link met since the last snapshot:
// strangers on the bus, rejections, slow cycles, bus resets.
#include <vexa/link_health.h>

#include <stdio.h>
#include <string.h>

namespace {

// Compares each new link snapshot with what earlier calls remembered and raises events for nodes
// the station does not list, refused frames, slow cycles and bus resets. The first three methods
// keep their own marks in the object, such as counter copies and start cycles, and move them
// forward once the snapshot has been used, so snapshots must arrive in order. The counters in a
// snapshot are running totals, and only their growth is told. Refusals and slow cycles are
// gathered over an interval, which a final call closes early. Resets come ready made from bus_.
const char* const kFrameNames[STAT_FRAME_KINDS] = { "control", "management", "data" };
// The position is the check's index in the rejected counters, so a new or moved check must change
// here too. A name left out would be a null pointer handed to a %s.
const char* const kCheckNames[STAT_CHECKS] = { "head", "frame-number", "heartbeat", "length", "crc" };

} // namespace

// Tells a stranger once for as long as it stays in the node table. The list of strangers is
// replaced at the end of each pass, so one that leaves and comes back is told again.
void LinkHealth::strangers(const LinkSnapshot& para_snap)
{
    const LinkSnapshot& s = para_snap;
    // Without an accepted management frame there is no received table to compare, and the
    // remembered strangers stay as they are.
    if (s.stats.framesAccepted[STAT_MANAGEMENT] == 0) {
        return;
    }
    NetNode now[NET_NODE_MAX];
    int n = 0;
    for (int k = 0; k < NET_NODE_MAX; k++) {
        const NetNode& e = s.manage.netNode[k];
        if (e.nodeAddress == NODE_ADDRESS_EMPTY) {
            continue;
        }
        bool known = false;
        // The type decides which list is searched: an address configured as a CCU but listed as an
        // EAU is a stranger, and so is a node of any other type.
        if (e.nodeType == NODE_TYPE_EAU) {
            for (int i = 0; i < s.eauCount && !known; i++) {
                known = s.eau[i].address == e.nodeAddress;
            }
        } else if (e.nodeType == NODE_TYPE_CCU) {
            for (int j = 0; j < s.ccuCount && !known; j++) {
                known = s.ccu[j].address == e.nodeAddress;
            }
        }
        if (known) {
            continue;
        }
        bool seen = false;
        for (int m = 0; m < strangerCount_ && !seen; m++) {
            // Address and type must both match, so a stranger that keeps its address but changes
            // its type is told again.
            seen = strangers_[m].nodeAddress == e.nodeAddress && strangers_[m].nodeType == e.nodeType;
        }
        if (!seen) {
            const char* what = e.nodeType == NODE_TYPE_EAU ? "an EAU"
                : e.nodeType == NODE_TYPE_CCU              ? "a CCU"
                                                           : "a node of another type";
            char subject[EVENT_SUBJECT_MAX];
            snprintf(subject, sizeof subject, "node %u", e.nodeAddress);
            EventFields f;
            f.nodeAt(e.nodeType == NODE_TYPE_EAU  ? "EAU"
                    : e.nodeType == NODE_TYPE_CCU ? "CCU"
                                                  : nullptr,
                e.nodeAddress);
            f.figure("type", e.nodeType);
            cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_WARNING, "node", subject,
                "node %u type 0x%04x listed, %s the station does not know (skipped by the link)", e.nodeAddress,
                e.nodeType, what);
        }
        // Kept whether or not it was told now, as the next pass needs the full list. At most one
        // entry is added per table slot, so n stays within NET_NODE_MAX.
        now[n++] = e;
    }
    memcpy(strangers_, now, sizeof(NetNode) * static_cast<size_t>(n));
    strangerCount_ = n;
}

// Until the interval is due, the call returns before it touches the counter copies, so the
// differences go on growing and nothing is dropped.
void LinkHealth::rejections(const LinkSnapshot& para_snap, bool para_final)
{
    const LinkSnapshot& s = para_snap;
    // A negative start means no interval has begun. The first one is reckoned back to the start of
    // the elapsed time: at 50 s on the clock with 3 s elapsed it begins at 47 s, cycle 0.
    if (intervalStartNs_ < 0) {
        intervalStartNs_ = s.monotonicNs - static_cast<int64_t>(s.elapsedSeconds * 1e9);
        intervalStartCycle_ = 0;
    }
    const double seconds = static_cast<double>(s.monotonicNs - intervalStartNs_) / 1e9;
    if (!para_final && seconds < cfg_.rejectionSummarySeconds) {
        return;
    }
    char text[EVENT_TEXT_MAX];
    int n = 0;
    uint64_t total = 0;
    for (int f = 0; f < STAT_FRAME_KINDS; f++) {
        for (int c = 0; c < STAT_CHECKS; c++) {
            const uint64_t d = s.stats.rejected[f][c] - intervalRejected_[f][c];
            intervalRejected_[f][c] = s.stats.rejected[f][c];
            if (d == 0) {
                continue;
            }
            total += d;
            // snprintf returns the length it wanted, so n can pass the buffer's size once the text
            // is cut. This test then stops further writes, while total still counts every refusal.
            if (n < (int)sizeof text) {
                const int w = snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%s %s %llu", n ? ", " : "",
                    kFrameNames[f], kCheckNames[c], (unsigned long long)d);
                n += w > 0 ? w : 0;
            }
        }
    }
    // An interval without refusals raises no event, but the marks below still move, so the next
    // summary does not stretch back over it.
    if (total) {
        EventFields f;
        f.figure("refused", static_cast<double>(total)).figure("seconds", seconds);
        // The start mark is the last cycle already covered: after a summary up to cycle 200, the
        // next one begins at 201.
        const uint64_t first = cfg_.events->cycleOf(intervalStartCycle_ + 1);
        f.figure("first_cycle", static_cast<double>(first));
        cfg_.events->raiseWith(f, s.wall, s.cycles, EVENT_INFO, "rejections", "link",
            "rejections: %llu in %.2f s, cycles %llu to %llu: %s", (unsigned long long)total, seconds,
            (unsigned long long)first, (unsigned long long)cfg_.events->cycleOf(s.cycles), text);
    }
    intervalStartNs_ = s.monotonicNs;
    intervalStartCycle_ = s.cycles;
}

// Periods longer than the factor times the cycle's floor, counted from the
// bins of the engine's histogram that lie wholly above that length (to the
// histogram's 1.6 %), since the last snapshot; the longest is the maximum
// when it grew, else the upper edge of the highest bin that grew.
void LinkHealth::slowCycles(const LinkSnapshot& para_snap, bool para_final)
{
    if (cfg_.slowCycleFactor <= 0) {
        return;
    }
    const TransmitStats& st = para_snap.stats;
    const int64_t floorNs = snapshotFloorNs(para_snap);
    // With a factor of 1.5 and a floor of 2 ms, periods above 3 ms are slow.
    const int64_t limitNs = static_cast<int64_t>(cfg_.slowCycleFactor * static_cast<double>(floorNs));
    uint64_t slow = 0;
    int64_t longest = 0;
    // The bin that holds the limit may also hold shorter periods, so counting starts one bin
    // higher.
    for (int b = statPeriodBin(limitNs) + 1; b < STAT_HISTOGRAM_BINS; b++) {
        const uint64_t grew = st.periodHistogram[b] - seenHistogram_[b];
        if (grew) {
            slow += grew;
            // The bins are walked upward, so the last one that grew leaves its edge here.
            longest = statBinUpperNs(b);
        }
    }
    memcpy(seenHistogram_, st.periodHistogram, sizeof seenHistogram_);
    // The exact maximum can replace the bin's edge only if it grew now; an old maximum belongs to
    // a period counted earlier.
    if (st.maxPeriodNs > seenMaxPeriodNs_) {
        seenMaxPeriodNs_ = st.maxPeriodNs;
        if (slow) {
            longest = st.maxPeriodNs;
        }
    }
    if (slow) {
        // Only the first slow cycle of a pending batch sets its start; later snapshots add to the
        // same batch until it is told.
        if (slowPending_ == 0) {
            // A cycle's period is counted once the next cycle begins: the
            // last snapshot's cycle may be among them.
            slowFromCycle_ = slowSeenCycle_ ? slowSeenCycle_ : 1;
        }
        slowPending_ += slow;
        slowTotal_ += slow;
        slowLongestNs_ = longest > slowLongestNs_ ? longest : slowLongestNs_;
    }
    // Moves at every snapshot, slow or not, and only after the start above has used the previous
    // value.
    slowSeenCycle_ = para_snap.cycles;
    // A negative time means nothing was told yet, so the first slow cycle is told at once and
    // later ones wait out slowCycleSeconds.
    const bool due
        = slowToldNs_ < 0 || static_cast<double>(para_snap.monotonicNs - slowToldNs_) / 1e9 >= cfg_.slowCycleSeconds;
    if (slowPending_ == 0 || (!due && !para_final)) {
        return;
    }
    cfg_.events->raise(para_snap.wall, para_snap.cycles, EVENT_WARNING, "slow-cycle", "link",
        "slow cycles: %llu longer than %.2f ms (%.1f x the %.2f ms floor) seen in cycles %llu to %llu, "
        "the longest %.2f ms; %llu in all",
        (unsigned long long)slowPending_, static_cast<double>(limitNs) / 1e6, cfg_.slowCycleFactor,
        static_cast<double>(floorNs) / 1e6, (unsigned long long)cfg_.events->cycleOf(slowFromCycle_),
        (unsigned long long)cfg_.events->cycleOf(para_snap.cycles), static_cast<double>(slowLongestNs_) / 1e6,
        (unsigned long long)slowTotal_);
    slowToldNs_ = para_snap.monotonicNs;
    slowPending_ = 0;
    slowLongestNs_ = 0;
}

// The bus resets that ended since the last snapshot, one event each.
void LinkHealth::busResets(const LinkSnapshot& para_snap)
{
    BusReset ended[BUS_WATCH_KEPT];
    uint64_t more = 0;
    const int n = bus_.take(ended, BUS_WATCH_KEPT, &more);
    for (int i = 0; i < n; i++) {
        const BusReset& r = ended[i];
        // Both ends count: a reset from cycle 10 to 12 lasted 3 cycles.
        const uint64_t cycles = r.lastCycle - r.firstCycle + 1;
        const double ms = static_cast<double>(r.nanoseconds) / 1e6;
        EventFields f;
        f.states("empty", "listed");
        f.figure("cycles", static_cast<double>(cycles)).figure("ms", ms);
        f.figure("first_cycle", static_cast<double>(r.firstCycle));
        cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, EVENT_WARNING, "bus-reset", "link",
            "bus reset: the node table was empty for %llu cycles (%.1f ms), cycles %llu to %llu",
            (unsigned long long)cycles, ms, (unsigned long long)r.firstCycle, (unsigned long long)r.lastCycle);
    }
    // Resets beyond the BUS_WATCH_KEPT entries are known by number only and share one event.
    if (more) {
        EventFields f;
        f.figure("resets", static_cast<double>(more));
        cfg_.events->raiseWith(f, para_snap.wall, para_snap.cycles, EVENT_WARNING, "bus-reset", "link",
            "bus resets: %llu more between two snapshots", (unsigned long long)more);
    }
}
