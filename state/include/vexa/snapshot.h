// LinkSnapshot: one consistent copy of what the host's consumers look at —
// the station data record's node records and node table, the engine's
// statistics, the cycle count and the times — taken by the supervisor between
// two cycles while it holds the link, and then read by every consumer without
// it. Kept apart from the supervisor so that a consumer (the view, an event
// log, a status writer, a gateway) needs only this header and the records';
// the station's state (link health's) and each component's counters (the
// simulator's, a capture's, a gateway's) come as optional blocks filled in by
// their extras.
#ifndef VEXA_STATE_SNAPSHOT_H
#define VEXA_STATE_SNAPSHOT_H

#include <stdint.h>
#include <time.h>

#include <vexa/ECatMain.h>
#include <vexa/Transmit.h>
#include <vexa/capture_counters.h>
#include <vexa/gateway_counters.h>
#include <vexa/output_health.h>
#include <vexa/set_point.h>
#include <vexa/sim_stats.h>
#include <vexa/station_picture.h>
#include <vexa/station_state.h>

// An EAU record as copied, with what the view and a gateway key on.
struct SnapshotEau {
    uint16_t address; // bus address the record answers to
    bool listed; // in the node table the link last took, as an EAU
    sEAU record; // a copy: its pointers are not to be followed
    uint16_t nodeStatus = 0; // its status word in that node table (0 when not listed)
    // The node's quality, filled by link health: cycles and milliseconds
    // since the record last took an accepted data reply (SNAPSHOT_AGE_NEVER /
    // SNAPSHOT_AGE_MS_NEVER: never), whether its values are current and why
    // not. The outputs read it through the station picture (its severities
    // too).
    uint64_t ageCycles = SNAPSHOT_AGE_NEVER;
    int64_t ageMs = SNAPSHOT_AGE_MS_NEVER;
    bool stale = true;
    NodeStale why = NODE_NEVER_DATA;
};

struct SnapshotCcu {
    uint16_t address; // cfg.address, as the record holds it now
    bool listed; // in the node table the link last took, as a CCU
    sCCU record; // a copy: its pointers are not to be followed
    uint16_t nodeStatus = 0; // as SnapshotEau
    uint64_t ageCycles = SNAPSHOT_AGE_NEVER;
    int64_t ageMs = SNAPSHOT_AGE_MS_NEVER;
    bool stale = true;
    NodeStale why = NODE_NEVER_DATA;
};

// What link health asks the supervisor to do at the boundary of this
// snapshot, decided once from the state (--down-reset, --down-exit).
enum HealthAsk : uint8_t {
    HEALTH_ASK_NONE = 0,
    HEALTH_ASK_RESET = 1, // send a device reset through the control exchange, under the link
    HEALTH_ASK_EXIT = 2, // stop: the link has not been up for the bound (exit status 3)
};

// The station's state, filled by link health (present false without it).
struct SnapshotHealth {
    bool present = false;
    LinkState state = LINK_STARTING;
    const char* reason = ""; // why, a static text ("no data reply accepted for 20 cycles")
    LinkState stoppedFrom = LINK_STARTING; // with LINK_STOPPED: the state the link was in at the stop
    uint64_t sinceCycle = 0; // the cycle the state was entered at
    timespec sinceWall = { 0, 0 }; // and when
    uint64_t downAfterCycles = 0; // data older than this is stale
    uint64_t events = 0; // events raised since start
    uint64_t nodesListed = 0; // station nodes the node table lists
    uint64_t nodesPresent = 0; // station nodes listed with current data
    uint64_t nodesStale = 0; // station nodes without current data
    int alarmCount = 0; // active now, in the order found
    uint64_t alarmsDropped = 0; // active but beyond SNAPSHOT_ALARMS_MAX
    Alarm alarms[SNAPSHOT_ALARMS_MAX];
    double notUpSeconds = 0; // seconds in a row the link has not been up (0 while up)
    uint64_t downResets = 0; // device resets asked for while down, since start
    HealthAsk ask = HEALTH_ASK_NONE;
};

// A component's counters, each its own record copied whole by its extra.
struct SnapshotSimulator {
    bool present = false;
    SimStats stats;
};

struct SnapshotCapture {
    bool present = false;
    CaptureCounters counters = {};
};

// The station's totals, over its PCS (dispatch.h computes them).
struct StationTotals {
    int pcsInService = 0; // the slots the CCUs' pcs_enable put in service
    int pcsAvailable = 0; // of them: CCU data current, no fault bit, not disabled
    int32_t measuredActive = 0; // kW: the sum of the measured active power of the PCS in service with current data
    int32_t measuredReactive = 0; // kvar, likewise
    int32_t availableDischarge = 0; // kW the available PCS can discharge now (their limits)
    int32_t availableCharge = 0; // kW they can charge now (a positive number)
    int32_t availableReactive = 0; // kvar they can give, either sign (their ratings)
};

// The last request of one set-point source, as the supervisor completed it.
struct SetPointSourceLast {
    bool seen = false; // a request of this source has been completed
    uint32_t sequence = 0; // the source's own numbering
    int result = 0; // 1 applied, -1 refused
    uint64_t afterCycle = 0; // the boundary it was applied or refused at
    timespec wall = { 0, 0 }; // when
    int points = 0; // per-PCS set points in it
    unsigned controls = 0; // SetPointControl bits
    int refusal = SET_REFUSED_NONE;
    char why[80] = { 0 }; // setPointRefusalText, when refused
};

// The supervisor's set-point state (set_point.h SetPointState) and the
// station's dispatch, as the supervisor holds them at the snapshot.
struct SnapshotSetPoints {
    bool present = false; // a supervisor took the snapshot
    int enable = 1; // the station enable: 0 every PCS at 0
    int mode = 0; // DispatchMode in force: 0 per PCS, 1 station
    int32_t stationActive = 0; // the station set point asked for, kW / kvar
    int32_t stationReactive = 0;
    int32_t sharedActive = 0; // what the last share gave the available PCS in all (station mode)
    int32_t sharedReactive = 0;
    int32_t rampActive = 0; // the ramp limits, kW/s and kvar/s (0: none)
    int32_t rampReactive = 0;
    bool ramping = false; // the share is on its way to the set point at a ramp limit
    bool limited = false; // station mode, enabled: the share is short of where the ramp has it (a PCS left)
    int lastSource = -1; // SetPointSource of the last request applied, -1: none
    SetPointSourceLast sources[SET_SOURCES]; // each source's last request
    // Resets asked for through the control socket, carried out (Supervisor::requestReset).
    uint64_t deviceResetsAsked = 0;
    uint64_t busResetsAsked = 0;
    uint64_t applied = 0; // requests applied
    uint64_t refused = 0; // requests refused
    StationTotals totals;
    // The station file's ratings.
    int ratedActive = 0; // rated_active_power, kW
    int ratedReactive = 0; // rated_reactive_power, kvar
    int pcsRatedActive = 0; // pcs_rated_active_power, kW, every PCS
    int pcsRatedReactive = 0; // pcs_rated_reactive_power, kvar
};

// The counters of a component the host has no record for (the Sparkplug
// node's, whose library the host does not link), as named values: its
// extra fills it, the outputs show it as it is, in its order. The names are
// static texts.
constexpr int COUNTER_BLOCK_VALUES_MAX = 32;

struct SnapshotCounterBlock {
    bool present = false;
    int count = 0;
    const char* name[COUNTER_BLOCK_VALUES_MAX] = {};
    uint64_t value[COUNTER_BLOCK_VALUES_MAX] = {};

    // Appends one value (beyond COUNTER_BLOCK_VALUES_MAX: dropped).
    void add(const char* para_name, uint64_t para_value)
    {
        if (count < COUNTER_BLOCK_VALUES_MAX) {
            name[count] = para_name;
            value[count] = para_value;
            count++;
        }
    }
};

// The system clock the snapshot's wall time comes from (station_energy.h).
enum ClockSync : uint8_t {
    CLOCK_SYNCHRONISED = 0,
    CLOCK_UNSYNCHRONISED = 1, // adjtimex: STA_UNSYNC
    CLOCK_SYNC_UNKNOWN = 2,
};
// The station's energy as the host counts it (station_energy.h): the PCS
// measured active power integrated over time, and the clock's state.
struct SnapshotEnergy {
    bool present = false;
    double chargedKwh = 0;
    double dischargedKwh = 0;
    ClockSync clock = CLOCK_SYNC_UNKNOWN;
};
struct SnapshotGateway {
    bool present = false;
    GatewayCounters counters;
};

struct LinkSnapshot {
    // When: the monotonic clock (ns), the wall clock, and the seconds since
    // the supervisor started.
    int64_t monotonicNs = 0;
    timespec wall = { 0, 0 };
    double elapsedSeconds = 0;
    uint64_t sequence = 0; // snapshots taken before this one
    bool final = false; // the last one, taken at the stop

    uint64_t cycles = 0; // cycles completed (stats.cycles)
    TransmitStats stats; // the engine's statistics, copied
    // Cycle period percentiles, -1 before a period; set by
    // snapshotPercentiles once the link is let go, after the extras: not for their fill or derive.
    int64_t p50Ns = -1;
    int64_t p99Ns = -1;
    // The percentile fell in the histogram's open-ended bin (from
    // STAT_HISTOGRAM_OPEN_NS on): its value is the longest period seen.
    bool p50Open = false;
    bool p99Open = false;
    int dataPasses = 1; // frame-loop passes of the last data phase
    uint16_t anotherHeart = 0; // the co-processor's heartbeat as accepted

    ManageFrame manage; // the last accepted management reply, node table included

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
    // The Sparkplug B edge node's counters (present with --mqtt).
    SnapshotCounterBlock sparkplug;
    // The IEC 60870-5-104 server's counters (vexa-link --iec104), in the
    // order docs/status-json.md lists them.
    SnapshotCounterBlock iec104;
    // Each output's health (the output board's extra; present false without it).
    SnapshotOutputs outputs;
    SnapshotSetPoints setPoints;
    // The control step's state (vexa-link --control; present false without it).
    SnapshotControl control;
    // What the outputs show, worked out once from all of the above by the
    // state layer (station_picture.h; present false until it is).
    StationPicture picture;
    SnapshotEnergy energy;
};

// Copies the link's and the station's state into para_out (sim untouched),
// all but the percentiles. The caller holds the link (transmitMutexLock);
// nothing is allocated.
void takeLinkSnapshot(Transmit* para_link, ECatMain* para_station, LinkSnapshot* para_out);

// The cycle period percentiles (p50Ns, p99Ns and their open flags) from the
// snapshot's own stats, as the link gives them: after takeLinkSnapshot,
// without the link, before the consumers.
void snapshotPercentiles(LinkSnapshot* para_snap);

// The shortest cycle period the link's pauses allow (ms): the cycle sleeps
// 500 us four times with one data pass, and once more for every further pass.
double snapshotFloorMs(const LinkSnapshot& para_snap);
// The same, in nanoseconds.
int64_t snapshotFloorNs(const LinkSnapshot& para_snap);

#endif
