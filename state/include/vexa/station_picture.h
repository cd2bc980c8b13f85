// The station picture: what every output shows of the station, worked out
// once per snapshot by the state layer (link health, beside the station
// state it computes) and only formatted by the outputs — the view, the status
// document, the Modbus image and its SunSpec view, Prometheus, Sparkplug, the
// web page's /api/status and the service notifications.
//
// It holds, for the snapshot it is part of:
//   - the link's state and whether the link carries data (up or degraded);
//   - each node's quality, one rule (fresh, stale and why, never had data),
//     with each EAU value scaled to engineering units once, and the cycle and
//     wall time it last changed;
//   - each status word's worst severity, named from one table;
//   - the alarm headline: the counts by severity, the worst, the number of
//     faults, and the alarms newest first (of those seen at the same cycle,
//     the more severe first, then in the order found);
//   - the cycle's floor.
// docs/architecture.md ("One station state") and docs/status-json.md
// describe it; the latter's table says how each protocol marks a value that
// is not fresh.
//
// A snapshot that no link health filled (a test's own, a program without the
// state layer) has none: stationPicture() then works one out from the copy
// without any history (never a "changed" time), by the same rule.
#ifndef VEXA_STATE_STATION_PICTURE_H
#define VEXA_STATE_STATION_PICTURE_H

#include <stdint.h>
#include <time.h>

#include <vexa/ECatMain.h>
#include <vexa/snapshot_control.h>
#include <vexa/station_state.h>
#include <vexa/status_bits.h>

struct LinkSnapshot;

// The link carries data: set points are taken, the service is ready, a run
// ended well.
bool linkCarriesData(LinkState para_state);

// "info", "warning", "fault": a status word's severity, as every output
// names it.
const char* statusSeverityName(StatusSeverity para_severity);

// The quality of a value.
enum ValueQuality : uint8_t {
    QUALITY_FRESH = 0, // current
    QUALITY_STALE = 1, // had data, not current now (why says so)
    QUALITY_NEVER = 2, // never had data
};

// "fresh", "stale", "never".
const char* valueQualityName(ValueQuality para_quality);

// The kinds of value, for change detection (change_detect.h) and units.
enum ValueKind : uint8_t {
    VALUE_VOLTAGE = 0, // kV
    VALUE_FREQUENCY = 1, // Hz
    VALUE_POWER = 2, // kW, kvar
    VALUE_KINDS = 3,
};

// A node's quality: the one staleness rule. With link health: its
// stale/why; without: fresh while the node table lists the node.
struct PictureQuality {
    bool stale = true;
    ValueQuality quality = QUALITY_NEVER;
    NodeStale why = NODE_NEVER_DATA;
};

// An EAU's values in the station's engineering units (primary kV, Hz, kW,
// kvar through the PT/CT ratios; the frequency word counts 1 mHz).
enum EauValueIndex : uint8_t {
    EAU_VOLTAGE_A = 0,
    EAU_VOLTAGE_B,
    EAU_VOLTAGE_C,
    EAU_VOLTAGE_TRANSIENT,
    EAU_FREQUENCY,
    EAU_ACTIVE_POWER,
    EAU_REACTIVE_POWER,
    EAU_VALUES,
};

// The kind of each EAU value.
ValueKind eauValueKind(int para_index);

struct PictureValue {
    double value = 0; // the scaled value, current or last known (see quality)
    uint64_t changedCycle = 0; // the snapshot's cycle that saw it change, 0: not seen
    timespec changedWall = { 0, 0 };
};

struct PictureEau {
    PictureQuality quality;
    PictureValue value[EAU_VALUES];
    StatusSeverity severity = STATUS_INFO; // the EAU status word's worst
};

struct PictureCcu {
    PictureQuality quality;
    StatusSeverity pcsSeverity[CCU_PCS_NUMBER] = { STATUS_INFO, STATUS_INFO, STATUS_INFO, STATUS_INFO };
};

// The alarms' headline.
struct PictureAlarms {
    int count[3] = { 0, 0, 0 }; // active now by EventSeverity (info, warning, error)
    uint64_t total = 0; // active now, those beyond SNAPSHOT_ALARMS_MAX too
    int worst = 0; // the worst EventSeverity active (0 with none)
    int faulted = 0; // PCS and EAU faults among them
    int newest = -1; // index into health.alarms of order[0], -1: none
    int order[SNAPSHOT_ALARMS_MAX] = {}; // health.alarms newest first, alarmCount of them
};

struct StationPicture {
    bool present = false; // filled for this snapshot
    bool health = false; // the station state was there (link health)
    LinkState state = LINK_STARTING;
    bool carriesData = false; // linkCarriesData(state); without health, a data reply was accepted once
    double floorMs = 0; // the cycle's floor (snapshotFloorMs)
    PictureAlarms alarms;
    PictureEau eau[ECAT_EAU_MAX];
    PictureCcu ccu[ECAT_CCU_MAX];
    // The control step (present false without it), as the snapshot carries it.
    SnapshotControl control;
};

// What the state layer keeps from one snapshot to the next: the values last
// seen, to tell when each changed. Fixed size, made at start.
struct PictureHistory {
    bool seen[ECAT_EAU_MAX] = {};
    uint16_t address[ECAT_EAU_MAX] = {};
    PictureValue last[ECAT_EAU_MAX][EAU_VALUES];
};

// Works the picture out from the snapshot's copy (its station state, if any)
// into para_snap->picture; para_history (may be null) carries the change
// times. Allocates nothing.
void stationPictureFill(LinkSnapshot* para_snap, PictureHistory* para_history);

// The snapshot's picture, or, when nothing filled one, one worked out into
// para_scratch.
const StationPicture& stationPicture(const LinkSnapshot& para_snap, StationPicture* para_scratch);

#endif
