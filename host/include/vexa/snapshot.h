// LinkSnapshot: one consistent copy of what the host's consumers look at —
// the station data record's node records and node table, the engine's
// statistics, the cycle count and the times — taken by the supervisor between
// two cycles while it holds the link, and then read by every consumer without
// it. Kept apart from the supervisor so that a consumer (the view, an event
// log, a status writer, a gateway) needs only this header and the records';
// it knows nothing of the simulator, whose counters come as an optional
// block filled in by the program's wiring.
#ifndef VEXA_HOST_SNAPSHOT_H
#define VEXA_HOST_SNAPSHOT_H

#include <stdint.h>
#include <time.h>

#include <vexa/ECatMain.h>
#include <vexa/Transmit.h>

// Room for the simulator's counters (its fault catalogue and reply kinds);
// the wiring asserts that the simulator's own counts fit.
constexpr int SNAPSHOT_SIM_FAULTS_MAX = 16;
constexpr int SNAPSHOT_SIM_REPLY_KINDS = 3; // control, management, data

// Age of a node's data in cycles when it has never had any.
constexpr uint64_t SNAPSHOT_AGE_NEVER = UINT64_MAX;

// An EAU record as copied, with what the view and a gateway key on.
struct SnapshotEau {
    uint16_t address;  // bus address the record answers to
    bool listed;       // in the node table the link last took, as an EAU
    sEAU record;       // a copy: its pointers are not to be followed
    // Filled by the link-health extra: cycles since the record last took an
    // accepted data reply (SNAPSHOT_AGE_NEVER: never), and whether that is
    // too old for its values to count as current.
    uint64_t ageCycles = SNAPSHOT_AGE_NEVER;
    bool stale = true;
};

struct SnapshotCcu {
    uint16_t address;  // cfg.address, as the record holds it now
    bool listed;       // in the node table the link last took, as a CCU
    sCCU record;       // a copy: its pointers are not to be followed
    uint64_t ageCycles = SNAPSHOT_AGE_NEVER; // as SnapshotEau
    bool stale = true;
};

// The link's state as the host derives it from the statistics.
enum LinkState {
    LINK_STARTING = 0, // no accepted data reply yet
    LINK_UP,
    LINK_DEGRADED,     // replies refused within the recent window
    LINK_DOWN,         // no accepted data reply for the configured cycles
};

// Filled by the link-health extra (present false without one).
struct SnapshotHealth {
    bool present = false;
    LinkState state = LINK_STARTING;
    uint64_t sinceCycle = 0;      // the cycle the state was entered at
    timespec sinceWall = {0, 0};  // and when
    uint64_t events = 0;          // events raised since start
    uint64_t nodesPresent = 0;    // station nodes listed with current data
};

// Filled by a Modbus gateway's extra (present false without one).
struct SnapshotGateway {
    bool present = false;
    int clients = 0;              // connected now
    uint64_t requests = 0;        // served since start
    uint64_t rejectedWrites = 0;  // writes refused (exceptions 2/3, allow list, read-only)
    bool watchdogLapsed = false;  // set points fell back to 0 and wait for the next write
    double watchdogSecondsLeft = 0; // until the fallback, while armed
    bool watchdogArmed = false;   // a master has written and keeps the watchdog alive
    uint64_t watchdogLapses = 0;  // fallbacks since start
    double requestsPerSecond = 0; // over the last whole second
    uint64_t refusedClients = 0;  // connections closed at once: not on the allow list
};

// Filled by a frame capture's extra (present false without one).
struct SnapshotCapture {
    bool present = false;
    uint64_t frames = 0;   // offered to the capture
    uint64_t written = 0;  // written to the file(s)
    uint64_t dropped = 0;  // dropped: the writer fell behind
    uint64_t lost = 0;     // lost to a failed write
};

// The simulated co-processor's counters, when the far end is the simulator.
struct SnapshotSimulator {
    bool present = false;
    uint64_t cycles = 0;                               // management requests seen
    uint64_t requests[SNAPSHOT_SIM_REPLY_KINDS] = {};  // well-formed requests by kind
    uint64_t badRequests = 0;
    uint64_t replies[SNAPSHOT_SIM_REPLY_KINDS] = {};
    uint64_t silentReads = 0;
    uint64_t busResets = 0;
    uint64_t deviceResets = 0;
    int faultKinds = 0;                                // entries used below
    const char* faultNames[SNAPSHOT_SIM_FAULTS_MAX] = {}; // static strings
    uint64_t faults[SNAPSHOT_SIM_FAULTS_MAX] = {};     // injected, by kind
};

struct LinkSnapshot {
    // When: the monotonic clock (ns), the wall clock, and the seconds since
    // the supervisor started.
    int64_t monotonicNs = 0;
    timespec wall = {0, 0};
    double elapsedSeconds = 0;
    uint64_t sequence = 0;    // snapshots taken before this one
    bool final = false;       // the last one, taken at the stop

    uint64_t cycles = 0;      // cycles completed (stats.cycles)
    TransmitStats stats;      // the engine's statistics, copied
    // Cycle period percentiles, -1 before a period; set by
    // snapshotPercentiles once the link is let go, so not for an extra's fill.
    int64_t p50Ns = -1;
    int64_t p99Ns = -1;
    // The percentile fell in the histogram's open-ended bin (from
    // STAT_HISTOGRAM_OPEN_NS on): its value is the longest period seen.
    bool p50Open = false;
    bool p99Open = false;
    int dataPasses = 1;       // frame-loop passes of the last data phase
    uint16_t anotherHeart = 0; // the co-processor's heartbeat as accepted

    ManageFrame manage;       // the last accepted management reply, node table included

    // The station: PT/CT ratios for scaling, and every node record.
    int ptRatio = 0;
    int ctRatio = 0;
    int eauCount = 0;
    int ccuCount = 0;
    SnapshotEau eau[ECAT_EAU_MAX];
    SnapshotCcu ccu[ECAT_CCU_MAX];

    SnapshotSimulator sim;
    SnapshotHealth health;
    SnapshotGateway gateway;
    SnapshotCapture capture;
};

// Copies the link's and the station's state into para_out (sim untouched),
// all but the percentiles. The caller holds the link (transmitMutexLock);
// nothing is allocated.
void takeLinkSnapshot(Transmit* para_link, ECatMain* para_station, LinkSnapshot* para_out);

// The cycle period percentiles (p50Ns, p99Ns and their open flags) from the
// snapshot's own stats, as the link gives them: after takeLinkSnapshot,
// without the link, before the consumers.
void snapshotPercentiles(LinkSnapshot* para_snap);

#endif
