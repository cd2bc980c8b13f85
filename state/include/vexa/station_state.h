// The station's state as the host tells it: the link's state with its reason
// and since when, each node's quality, each PCS's status decoded and the
// alarms active now. One vocabulary, named and numbered here once; link
// health computes it at every snapshot (from the copy) and every output (the
// view, the status document, the events, the Modbus image, the service
// notifications) only formats it. docs/status-json.md describes it for a
// reader of any of them.
#ifndef VEXA_STATE_STATION_STATE_H
#define VEXA_STATE_STATION_STATE_H

#include <stdint.h>
#include <time.h>

#include <vexa/converter_name.h>
#include <vexa/status_bits.h>

// How much an event or an alarm matters; the event log's severities.
enum EventSeverity {
    EVENT_INFO = 0,
    EVENT_WARNING,
    EVENT_ERROR,
};

// "info", "warning", "error".
const char* eventSeverityName(EventSeverity para_severity);

// The link's state. The numbers are published (the Modbus map's link_state
// register): 1 keeps meaning a healthy link, a value once given keeps it.
enum LinkState : uint8_t {
    LINK_STARTING = 0, // no data reply accepted yet, and not yet long enough to call it down
    LINK_UP = 1, // data replies accepted, none refused within the recent window
    LINK_DEGRADED = 2, // data still arrives, but replies were refused within the window
    LINK_DOWN = 3, // no data reply accepted for the configured cycles
    LINK_STOPPED = 4, // the supervisor holds the link for good (the final snapshot)
};
constexpr int LINK_STATES = 5;

// "starting", "up", "degraded", "down", "stopped".
const char* linkStateName(LinkState para_state);

// Age of a node's data when it has never had any: in cycles, and in
// milliseconds.
constexpr uint64_t SNAPSHOT_AGE_NEVER = UINT64_MAX;
constexpr int64_t SNAPSHOT_AGE_MS_NEVER = -1;

// Why a node's values are not current; NODE_FRESH when they are.
enum NodeStale : uint8_t {
    NODE_FRESH = 0, // listed, with data of the last downAfterCycles cycles
    NODE_NOT_LISTED = 1, // the node table the link last took does not list it
    NODE_NEVER_DATA = 2, // listed, but no data reply has carried it yet
    NODE_DATA_OLD = 3, // listed, its data older than downAfterCycles cycles
    NODE_LINK_DOWN = 4, // the link is down (or stopped): nothing is current
};
constexpr int NODE_STALE_KINDS = 5;

// "fresh", "not-listed", "never-had-data", "data-old", "link-down".
const char* nodeStaleName(NodeStale para_why);

// What an alarm is about.
enum AlarmSubject : uint8_t {
    ALARM_LINK = 0, // the link itself
    ALARM_EAU = 1, // an EAU, by address
    ALARM_CCU = 2, // a CCU, by address
    ALARM_PCS = 3, // a PCS of a CCU, by the CCU's address and the slot
};

// What is wrong.
enum AlarmWhat : uint8_t {
    ALARM_LINK_DOWN = 0, // no data reply accepted for the configured cycles
    ALARM_NODE_GONE = 1, // a node of the station that the node table does not list
    ALARM_NODE_STALE = 2, // listed, but its data is old
    ALARM_PCS_FAULT = 3, // fault bits in the PCS status word
    ALARM_EAU_FAULT = 4, // fault bits in the EAU status word
    ALARM_CLOCK_UNSYNCED = 5, // the host clock is not synchronised (the control step's time)
    ALARM_CONTROL = 6, // a grid function stopped safely: pcs is the function (0 ffr, 1 fvr), bits its alarms
};

// "link", "eau", "ccu", "pcs".
const char* alarmSubjectName(AlarmSubject para_subject);
// "link-down", "node-gone", "node-stale", "pcs-fault", "eau-fault",
// "clock-unsynced", "control".
const char* alarmWhatName(AlarmWhat para_what);

struct Alarm {
    EventSeverity severity = EVENT_WARNING;
    AlarmSubject subject = ALARM_LINK;
    AlarmWhat what = ALARM_LINK_DOWN;
    uint16_t address = 0; // the node's (0 for the link)
    int8_t pcs = -1; // the slot for ALARM_PCS, else -1
    uint16_t bits = 0; // the status word's fault bits, for the faults
    uint64_t sinceCycle = 0; // the snapshot's cycle the alarm was first seen at
    timespec sinceWall = { 0, 0 };
};

// Alarms active at once: more than a station of 16 EAUs and 64 CCUs raises
// in practice; beyond it they are counted in alarmsDropped.
constexpr int SNAPSHOT_ALARMS_MAX = 64;

#endif
