// Link health: the station's state (station_state.h) — the link's state,
// each node's quality, each PCS's status decoded and the alarms active now —
// derived from the engine's statistics and the node table at every snapshot,
// with an event for every change of it an operator should know of; and from
// it, once the link is let go, the station picture every output reads
// (station_picture.h).
//
// An extra of the supervisor: fill() runs under the link right after the
// snapshot's copy (the supervisor acts on the state in the same hold: the
// dispatch, a reset or the stop it asks for; a flight-recorder dump must be
// written there too), fills
// snapshot.health and each node's quality, raises events into the event log
// from the transitions of that same state, and lets the flight recorder write
// out its cycles when the link goes down or a node reports a fault (a change
// into "down", a fault bit raised in a PCS's or an EAU's status word), not
// on a refused reply; and at once when the control socket asks. It sees the link
// only at snapshots: the events log's consumer asks for one at every cycle
// boundary it can get, up to 100 a second, so a change is seen within a few
// cycles and its cycle number is that of the snapshot that saw it.
//
// The states:
//   starting  no data reply accepted yet;
//   up        a data reply accepted within the last downAfterCycles cycles,
//             at least minNodes of the station's nodes present (listed with
//             data of the last downAfterCycles cycles; --min-nodes), and no
//             reply refused within the last degradedWindowCycles;
//   degraded  data still arrives, but replies were refused within the window;
//   down      no data reply accepted for downAfterCycles cycles (also when
//             none ever was, once that many cycles have run), or fewer than
//             minNodes nodes present for that long;
//   stopped   the final snapshot: the supervisor holds the link for good
//             (health.stoppedFrom keeps the state it stopped in).
// A node's age is the cycles since its record last took an accepted data
// reply while the node table listed it; a node the table no longer lists, or
// whose data is older than downAfterCycles, is stale, and so is every node
// while the link is down. An alarm is active while its cause is: the link
// down, a node of the station gone from the node table (once the link has
// had the cycles to list it), a listed node with old data, fault bits in a
// PCS's or an EAU's last status word.
//
// Bringing the link back is decided here too, from the same state, and told
// in health.ask for the supervisor to carry out under the link: a device
// reset once the link has been down for downResetSeconds (then at most once
// per that time), and the stop once it has not been up for downExitSeconds
// in a row (STOP_LINK_DOWN, exit status 3). Each is an event.
//
// A bus reset (the node table empty for a few cycles, bus_watch.h) is an
// event of its own with its length, however short, even between two
// snapshots.
#ifndef VEXA_STATE_LINK_HEALTH_H
#define VEXA_STATE_LINK_HEALTH_H

#include <stdint.h>

#include <atomic>

#include <vexa/bus_watch.h>
#include <vexa/diagnostics_log.h>
#include <vexa/event_log.h>
#include <vexa/snapshot.h>
#include <vexa/station_picture.h>
#include <vexa/supervisor.h>

// 50 ms of cycles at the link's 2 ms floor, rounded down (a cycle is
// a little longer than its floor).
constexpr uint64_t HEALTH_DOWN_AFTER_DEFAULT = 20;
// About a second of cycles.
constexpr uint64_t HEALTH_DEGRADED_WINDOW_DEFAULT = 500;
constexpr double HEALTH_REJECTION_SUMMARY_SECONDS = 1.0;
// Slow cycles: the first is told at once, then at most one warning in this
// many seconds, with the count since the last.
constexpr double HEALTH_SLOW_CYCLE_SECONDS = 10.0;

struct LinkHealthConfig {
    uint64_t downAfterCycles = HEALTH_DOWN_AFTER_DEFAULT;
    uint64_t degradedWindowCycles = HEALTH_DEGRADED_WINDOW_DEFAULT;
    double rejectionSummarySeconds = HEALTH_REJECTION_SUMMARY_SECONDS;
    // While the link is down (or has never come up): a device reset after
    // this many seconds, and again at most this often (0: none).
    double downResetSeconds = 0;
    // The link not up for this many seconds in a row: the run is to end with
    // exit status 3 (0: never).
    double downExitSeconds = 0;
    // --slow-cycle: a cycle period longer than this many times the cycle's
    // floor (the link's pauses, TRANSMIT_PAUSE_US each) is a slow cycle; 0 off.
    double slowCycleFactor = 0;
    double slowCycleSeconds = HEALTH_SLOW_CYCLE_SECONDS;
    // The station's nodes that must be present for the link to be up
    // (--min-nodes; never more than the station has).
    uint64_t minNodes = 1;
    EventLog* events = nullptr; // required
    DiagnosticsLog* recorder = nullptr; // optional: dumped on a change into down or a node's fault
};

class LinkHealth {
public:
    explicit LinkHealth(const LinkHealthConfig& para_config);

    // The extra: fill() under the link, after the copy.
    SnapshotExtra extra();
    void fill(LinkSnapshot* para_snap);
    // The extra's derive, once the link is let go: the station picture
    // (station_picture.h) from the copy and the state fill() computed.
    void picture(LinkSnapshot* para_snap);

    // At the stop, with the final snapshot: the last rejection summary.
    void finish(const LinkSnapshot& para_snap);

    // The supervisor's reset hook: an event for the reset and its reply.
    ResetReport resetReport();

    // Why the link is not up, for the last line of a run ("" when it is).
    // From the final snapshot.
    void whyNotUp(const LinkSnapshot& para_snap, char* para_out, int para_size) const;

    // Bus resets seen at every management reply: joined to the link's
    // verdict hook before it runs.
    void watchBus(Transmit* para_link) { bus_.join(para_link); }
    uint64_t busResets() const { return bus_.total(); }

    // Any thread: a flight-recorder dump at the next snapshot, under the
    // link (the control socket's). The ticket to wait on with dumpDone().
    uint64_t askDump();
    // Whether the dump of para_ticket is done, and its result then: 1
    // written, 0 nothing kept to write, -1 the write failed, -2 no recorder.
    bool dumpDone(uint64_t para_ticket, int* para_result) const;

private:
    enum Presence : uint8_t { NODE_UNSEEN = 0, NODE_LISTED, NODE_ABSENT };
    // When an alarm began: the snapshot's cycle and wall clock.
    struct Since {
        uint64_t cycle = 0;
        timespec wall = { 0, 0 };
    };
    struct Node {
        uint64_t freshCycle = 0; // the last cycle its record took accepted data, 0: never
        int64_t freshNs = 0; // the monotonic time of the snapshot that saw it
        Presence presence = NODE_UNSEEN;
        bool statusKnown[4] = { false, false, false, false };
        uint16_t status[4] = { 0, 0, 0, 0 };
        Since gone; // presence NODE_ABSENT since
        Since old; // listed with old data since (cycle 0: not)
        Since fault[4]; // fault bits in the status word since (cycle 0: none)
    };

    void changeState(const LinkSnapshot& para_snap, LinkState para_to, const char* para_why);
    uint64_t presentForUp(const LinkSnapshot& para_snap) const;
    void busResets(const LinkSnapshot& para_snap);
    void record(const LinkSnapshot& para_snap);
    void recorderDue(const LinkSnapshot& para_snap, EventSeverity para_severity, const char* para_text);
    void nodes(LinkSnapshot* para_snap);
    void alarms(LinkSnapshot* para_snap);
    void control(LinkSnapshot* para_snap);
    void alarm(LinkSnapshot* para_snap, EventSeverity para_sev, AlarmSubject para_subject, AlarmWhat para_what,
        uint16_t para_address, int para_pcs, uint16_t para_bits, const Since& para_since);
    void strangers(const LinkSnapshot& para_snap);
    void statusWord(const LinkSnapshot& para_snap, const char* para_kind, uint16_t para_address, int para_pcs,
        bool* para_known, uint16_t* para_old, uint16_t para_now);
    void rejections(const LinkSnapshot& para_snap, bool para_final);
    HealthAsk recovery(LinkSnapshot& para_snap);
    void slowCycles(const LinkSnapshot& para_snap, bool para_final);

    LinkHealthConfig cfg_;
    LinkState state_ = LINK_STARTING;
    const char* reason_ = "no data reply accepted yet";
    LinkState stoppedFrom_ = LINK_STARTING;
    uint64_t sinceCycle_ = 0;
    timespec sinceWall_ = { 0, 0 };
    uint64_t lastRejectCycle_ = 0;
    uint64_t rejectedSeen_ = 0;
    bool everUp_ = false;
    Since clockSince_; // the clock alarm since (cycle 0: none)
    Since controlSince_[3]; // each function's stopping alarm since
    bool controlActing_[3] = { false, false, false }; // in force at the last snapshot (events)
    int64_t notUpSinceNs_ = -1; // monotonic: the link not up since (-1: up)
    int64_t lastResetNs_ = -1; // the last device reset asked for
    uint64_t downResets_ = 0;
    bool exitAsked_ = false;
    bool shortOfNodes_ = false; // down (or starting) for want of present nodes
    char shortWhy_[120] = { 0 }; // then: how many, for the last line
    double exitAfter_ = 0; // the seconds not up when the stop was asked

    Node eau_[ECAT_EAU_MAX];
    Node ccu_[ECAT_CCU_MAX];
    // Listed entries the station has no record for, as last seen.
    NetNode strangers_[NET_NODE_MAX];
    int strangerCount_ = 0;

    // The rejection summary's interval.
    int64_t intervalStartNs_ = -1;
    uint64_t intervalStartCycle_ = 0;
    uint64_t intervalRejected_[STAT_FRAME_KINDS][STAT_CHECKS] = {};

    // Slow cycles, from the engine's period histogram: its counts at the last
    // snapshot, the longest period then, and the slow cycles not told yet.
    uint64_t seenHistogram_[STAT_HISTOGRAM_BINS] = {};
    int64_t seenMaxPeriodNs_ = 0;
    uint64_t slowPending_ = 0;
    int64_t slowLongestNs_ = 0;
    uint64_t slowFromCycle_ = 0; // the stretch not told: its first cycle
    uint64_t slowSeenCycle_ = 0; // the last snapshot's cycle
    int64_t slowToldNs_ = -1; // monotonic: the last warning, -1 none yet
    uint64_t slowTotal_ = 0;

    // The station picture's change times, kept from snapshot to snapshot.
    PictureHistory history_;

    BusWatch bus_;
    // The flight recorder: a dump due at this fill, and why.
    bool dumpDue_ = false;
    char dumpWhy_[EVENT_LINE_MAX] = { 0 };
    std::atomic<uint64_t> dumpAsked_ { 0 }; // tickets given
    std::atomic<uint64_t> dumpServed_ { 0 }; // the last ticket done ...
    std::atomic<int> dumpResult_ { 0 }; // ... and its result
};

#endif
