// The station as a Sparkplug B edge node (--mqtt URL, the sparkplug library):
// the vexa-link process is the edge node GROUP/NODE, each EAU and CCU of the
// station file a device ("EAU-1", "CCU-101": the addresses as the file
// writes them). A snapshot consumer (every cycle boundary it can get, at most
// 10 a second, and the final one) formats the one station state into the
// node's metrics; the node's setters copy under a short lock and return, and
// all MQTT I/O runs on the node's own thread. A device is present while the
// node table lists it (quality other than not-listed): DDEATH when it
// leaves, DBIRTH when it returns.
//
// With --mqtt-commands a DCMD of "PCS n/Active Power Set" or "PCS n/Reactive
// Power Set", and an NCMD of "Station/Enable", "Station/Dispatch Mode",
// "Station/Active Power Set" or "Station/Reactive Power Set", becomes a
// SetPointRequest (source "mqtt") from the part's pool (set_point_pool.h),
// submitted to the supervisor: the one set-point path the gateway and the
// command line use. Every value is checked as it arrived, in its own type,
// before anything narrows it (command_value.h): a UInt64 2^64-100 is not
// -100, an Int64 2^32+60 not 60, NaN not 0. Every request is then judged at
// once by the one acceptance rule (set_point_rule.h) against the picture of
// the last snapshot, as the gateway does, and again where it is applied. A
// station set point carries the half written, P or Q, alone: the other stays
// as whoever set it last left it. The outcome, applied or refused with the
// reason, is "Commands/Last Result"; a refusal at once is also the library's
// "Node Control/Last Command Refused", with the reason, and an event. A
// request the supervisor completed is an event, applied or not, like the
// other sources' set points. The metric names, types and deadbands are in
// docs/sparkplug.md.
//
// The session is an output under the one rule (output_health.h, name "mqtt",
// lost in records): failing while the broker cannot be reached or from when
// a session is lost until the next one, with the records that did not fit in
// the store (and, once the node has stopped, those it still held) lost.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "link_program.h"
#include <vexa/command_value.h>
#include <vexa/outside_text.h>
#include <vexa/set_point_pool.h>
#include <vexa/set_point_rule.h>
#include <vexa/sparkplug_node.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/vexa_version.h>

namespace {

// Reported at the maximum interval only, never by exception: ages and
// counters that move every cycle.
constexpr double EVERY_INTERVAL = HUGE_VAL;

// Set-point requests in flight from the fleet at once.
constexpr int MQTT_SLOTS = 4;

// The node's own metrics, in this order (the gateway's two only with --modbus).
enum NodeMetric {
    N_LINK_STATE = 0,
    N_LINK_STATE_CODE,
    N_LINK_REASON,
    N_CYCLES,
    N_PERIOD_P50,
    N_PERIOD_P99,
    N_NODES_LISTED,
    N_NODES_PRESENT,
    N_NODES_STALE,
    N_ALARMS_ERROR,
    N_ALARMS_WARNING,
    N_ALARMS_INFO,
    N_ALARM_NEWEST,
    N_REFUSED_HEAD, // ... one per check, STAT_HEAD .. STAT_CRC
    N_COMMAND_RESULT = N_REFUSED_HEAD + STAT_CHECKS,
    N_VERSION,
    N_COMMIT,
    N_ST_ENABLE, // the supervisor's set-point state and the station's totals
    N_ST_MODE,
    N_ST_ACTIVE_SET,
    N_ST_REACTIVE_SET,
    N_ST_ACTIVE,
    N_ST_REACTIVE,
    N_ST_DISCHARGE,
    N_ST_CHARGE,
    N_GW_CLIENTS,
    N_GW_WATCHDOG,
    N_METRICS,
};

// The control step's node metrics (with --control), after the others; their
// first is MqttPart::controlBase. The enables and the wave test are writable
// with --mqtt-commands.
enum ControlMetric {
    K_TASK = 0,
    K_REMOTE,
    K_FFR_STATE,
    K_FVR_STATE,
    K_FPU_STATE,
    K_FREQUENCY,
    K_VOLTAGE,
    K_DELTA_P,
    K_DELTA_Q,
    K_FFR_ENABLE, // writable
    K_FVR_ENABLE,
    K_FPU_ENABLE,
    K_WAVE, // writable: "ffr", "fvr" start, "stop"; reads "none", "ffr", "fvr"
    K_METRICS,
};

const char* const kRefusedNames[STAT_CHECKS] = { "Link/Refused/Head", "Link/Refused/Frame Number",
    "Link/Refused/Heartbeat", "Link/Refused/Length", "Link/Refused/CRC" };

// An EAU device's metrics: the measurements, the status word and its named
// bits (kEauStatusBits' order), then the quality.
enum EauMetric {
    E_UA = 0,
    E_UB,
    E_UC,
    E_UT,
    E_FREQUENCY,
    E_ACTIVE,
    E_REACTIVE,
    E_STATUS,
    E_BITS, // ... kEauStatusBitCount of them
};
// After the bits: E_BITS + kEauStatusBitCount + these.
enum EauTail { E_SEVERITY = 0, E_QUALITY, E_STALE, E_AGE, E_TAIL };

// A CCU device's metrics: its quality, then a block per PCS slot that has a
// converter; an enabled one has the whole block.
enum CcuMetric { C_QUALITY = 0, C_STALE, C_AGE, C_HEAD };
enum PcsMetric {
    P_STATE = 0, // "enabled" or "disabled"
    P_ACTIVE,
    P_REACTIVE,
    P_ACTIVE_SET,
    P_REACTIVE_SET,
    P_CHARGE_LIMIT,
    P_DISCHARGE_LIMIT,
    P_STATUS,
    P_SEVERITY,
    P_BITS, // ... kPcsStatusBitCount of them
};

struct EauDevice {
    int device = -1;
};

struct CcuDevice {
    int device = -1;
    uint16_t address = 0; // as the station file gives it
    int slotBase[CCU_PCS_NUMBER] = { -1, -1, -1, -1 }; // first metric of the slot's block, -1: none
    bool slotEnabled[CCU_PCS_NUMBER] = {};
};

struct MqttPart {
    LinkProgram* prog = nullptr;
    SparkplugNode node;
    SparkplugOptions options;
    std::deque<std::string> names; // the metric names the definitions point at
    std::vector<SparkplugMetricDef> nodeDefs;
    int nodeCount = 0;
    int controlBase = -1; // the first ControlMetric, -1 without --control
    EauDevice eau[ECAT_EAU_MAX];
    CcuDevice ccu[ECAT_CCU_MAX];
    int eauCount = 0;
    int ccuCount = 0;
    std::string nodeId;

    // The commands: the station as the last snapshot gave it, which they
    // are judged by at once, and the pool of requests lent to the supervisor.
    std::mutex pictureMutex;
    SetPointPicture picture;
    SetPointPool* pool = nullptr;
    uint32_t sequence = 0;
    // The outcomes' lines and events, at most so many a second.
    LineLimit resultLines { SPARKPLUG_LINES_PER_SECOND };

    // The session's health, from the node's counters at every look.
    std::mutex sessionMutex;
    OutputStatus session;
    uint64_t failuresSeen = 0; // the node's connectFailures at the last look
    bool stopped = false; // the node stopped: what its store holds is never sent
};

const char* keep(MqttPart* m, const std::string& s)
{
    m->names.push_back(s);
    return m->names.back().c_str();
}

SparkplugMetricDef def(const char* name, uint32_t type, const char* units,
    SparkplugDeadbandKind kind = SPARKPLUG_DEADBAND_NONE, double deadband = 0,
    SparkplugHistory history = SPARKPLUG_HISTORY_NONE, bool writable = false)
{
    return SparkplugMetricDef { name, type, units, kind, deadband, history, writable };
}

// A state change: any change, kept while the broker cannot be reached.
SparkplugMetricDef state(const char* name, uint32_t type)
{
    return def(name, type, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_STORE);
}

// The station's name: the station file's name, without its folder and .xml.
std::string stationName(const char* path)
{
    std::string name(path ? path : "");
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot) == ".xml") {
        name = name.substr(0, dot);
    }
    return name;
}

void defineNode(MqttPart* m, bool gateway, bool writable, bool control)
{
    std::vector<SparkplugMetricDef>& d = m->nodeDefs;
    d.push_back(state("Link/State", SPARKPLUG_STRING));
    d.push_back(state("Link/State Code", SPARKPLUG_UINT8));
    d.push_back(state("Link/Reason", SPARKPLUG_STRING));
    d.push_back(def("Link/Cycles", SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    // The percentiles come from the link's histogram, whose bins step by a
    // fifth or so: a move by half is news, a bin's step is not.
    d.push_back(def("Link/Cycle Period p50", SPARKPLUG_DOUBLE, "ms", SPARKPLUG_DEADBAND_PERCENT, 50));
    d.push_back(def("Link/Cycle Period p99", SPARKPLUG_DOUBLE, "ms", SPARKPLUG_DEADBAND_PERCENT, 50));
    d.push_back(state("Link/Nodes Listed", SPARKPLUG_UINT32));
    d.push_back(state("Link/Nodes Present", SPARKPLUG_UINT32));
    d.push_back(state("Link/Nodes Stale", SPARKPLUG_UINT32));
    d.push_back(state("Alarms/Error", SPARKPLUG_UINT32));
    d.push_back(state("Alarms/Warning", SPARKPLUG_UINT32));
    d.push_back(state("Alarms/Info", SPARKPLUG_UINT32));
    d.push_back(state("Alarms/Newest", SPARKPLUG_STRING));
    for (int k = 0; k < STAT_CHECKS; k++) {
        d.push_back(def(kRefusedNames[k], SPARKPLUG_UINT64, nullptr));
    }
    d.push_back(state("Commands/Last Result", SPARKPLUG_STRING));
    d.push_back(def("Properties/Version", SPARKPLUG_STRING, nullptr));
    d.push_back(def("Properties/Commit", SPARKPLUG_STRING, nullptr));
    const SparkplugDeadbandKind abs = SPARKPLUG_DEADBAND_ABSOLUTE;
    const SparkplugHistory store = SPARKPLUG_HISTORY_STORE;
    d.push_back(def("Station/Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
    d.push_back(def("Station/Dispatch Mode", SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
    d.push_back(def("Station/Active Power Set", SPARKPLUG_INT32, "kW", abs, 0.5, store, writable));
    d.push_back(def("Station/Reactive Power Set", SPARKPLUG_INT32, "kvar", abs, 0.5, store, writable));
    d.push_back(def("Station/Active Power", SPARKPLUG_INT32, "kW", abs, 0.5));
    d.push_back(def("Station/Reactive Power", SPARKPLUG_INT32, "kvar", abs, 0.5));
    d.push_back(def("Station/Available Discharge", SPARKPLUG_INT32, "kW", abs, 0.5));
    d.push_back(def("Station/Available Charge", SPARKPLUG_INT32, "kW", abs, 0.5));
    if (gateway) {
        d.push_back(def("Gateway/Clients", SPARKPLUG_UINT32, nullptr));
        d.push_back(state("Gateway/Watchdog", SPARKPLUG_STRING));
    }
    if (control) {
        m->controlBase = static_cast<int>(d.size());
        d.push_back(state("Control/Task", SPARKPLUG_STRING));
        d.push_back(state("Control/Remote", SPARKPLUG_BOOLEAN));
        d.push_back(state("Control/FFR State", SPARKPLUG_STRING));
        d.push_back(state("Control/FVR State", SPARKPLUG_STRING));
        d.push_back(state("Control/FPU State", SPARKPLUG_STRING));
        d.push_back(def("Control/Frequency", SPARKPLUG_DOUBLE, "Hz", abs, 0.001));
        d.push_back(def("Control/Voltage", SPARKPLUG_DOUBLE, "V", abs, 1));
        d.push_back(def("Control/Delta P", SPARKPLUG_DOUBLE, "kW", abs, 0.5));
        d.push_back(def("Control/Delta Q", SPARKPLUG_DOUBLE, "kvar", abs, 0.5));
        d.push_back(def("Control/FFR Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
        d.push_back(def("Control/FVR Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
        d.push_back(def("Control/FPU Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
        d.push_back(def("Control/Wave Test", SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, writable));
    }
    m->nodeCount = static_cast<int>(d.size());
}

// A measurement of the station picture, reported by its kind's change rule.
SparkplugMetricDef measured(const char* name, const char* units, const ChangeRule& rule)
{
    SparkplugMetricDef d
        = def(name, SPARKPLUG_DOUBLE, units, static_cast<SparkplugDeadbandKind>(rule.deadband), rule.band);
    d.maxIntervalMs = rule.maxIntervalMs;
    return d;
}

std::vector<SparkplugMetricDef> eauDefs(MqttPart* m, const ChangeRules& rules)
{
    std::vector<SparkplugMetricDef> d;
    static const char* const names[EAU_VALUES]
        = { "Voltage/A", "Voltage/B", "Voltage/C", "Voltage/Transient", "Frequency", "Active Power", "Reactive Power" };
    static const char* const units[VALUE_KINDS] = { "kV", "Hz", "kW" };
    for (int k = 0; k < EAU_VALUES; k++) {
        const ValueKind kind = eauValueKind(k);
        d.push_back(measured(names[k], k == EAU_REACTIVE_POWER ? "kvar" : units[kind], rules.of(kind)));
    }
    d.push_back(state("Status", SPARKPLUG_UINT16));
    for (int b = 0; b < kEauStatusBitCount; b++) {
        d.push_back(state(keep(m, std::string("Status/") + kEauStatusBits[b].name), SPARKPLUG_BOOLEAN));
    }
    d.push_back(state("Severity", SPARKPLUG_STRING));
    d.push_back(state("Quality", SPARKPLUG_STRING));
    d.push_back(state("Stale", SPARKPLUG_BOOLEAN));
    d.push_back(def("Age", SPARKPLUG_INT64, "ms", SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    return d;
}

std::vector<SparkplugMetricDef> ccuDefs(MqttPart* m, const sCCU& c, CcuDevice* dev, bool writable)
{
    std::vector<SparkplugMetricDef> d;
    d.push_back(state("Quality", SPARKPLUG_STRING));
    d.push_back(state("Stale", SPARKPLUG_BOOLEAN));
    d.push_back(def("Age", SPARKPLUG_INT64, "ms", SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    const SparkplugDeadbandKind abs = SPARKPLUG_DEADBAND_ABSOLUTE;
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        const PcsSlotState st = pcsSlotState(c, k);
        if (st == PCS_SLOT_EMPTY) {
            continue;
        }
        const std::string p = "PCS " + std::to_string(k + 1) + "/";
        dev->slotBase[k] = static_cast<int>(d.size());
        dev->slotEnabled[k] = st == PCS_SLOT_ENABLED;
        d.push_back(state(keep(m, p + "State"), SPARKPLUG_STRING));
        if (st != PCS_SLOT_ENABLED) {
            continue;
        }
        // The converters' words count whole kW, kvar and percent: any whole step.
        d.push_back(def(keep(m, p + "Active Power"), SPARKPLUG_INT32, "kW", abs, 0.5));
        d.push_back(def(keep(m, p + "Reactive Power"), SPARKPLUG_INT32, "kvar", abs, 0.5));
        d.push_back(
            def(keep(m, p + "Active Power Set"), SPARKPLUG_INT32, "kW", abs, 0.5, SPARKPLUG_HISTORY_NONE, writable));
        d.push_back(def(
            keep(m, p + "Reactive Power Set"), SPARKPLUG_INT32, "kvar", abs, 0.5, SPARKPLUG_HISTORY_NONE, writable));
        d.push_back(def(keep(m, p + "Charge Limit"), SPARKPLUG_UINT8, "%", abs, 0.5));
        d.push_back(def(keep(m, p + "Discharge Limit"), SPARKPLUG_UINT8, "%", abs, 0.5));
        d.push_back(state(keep(m, p + "Status"), SPARKPLUG_UINT16));
        d.push_back(state(keep(m, p + "Severity"), SPARKPLUG_STRING));
        for (int b = 0; b < kPcsStatusBitCount; b++) {
            d.push_back(state(keep(m, p + "Status/" + kPcsStatusBits[b].name), SPARKPLUG_BOOLEAN));
        }
    }
    return d;
}

// --- the snapshot into the metrics -------------------------------------------------

void setQuality(MqttPart* m, int dev, size_t at, const LinkSnapshot& s, NodeStale why, bool stale, int64_t ageMs)
{
    SparkplugNode& n = m->node;
    if (!s.health.present) {
        return;
    }
    n.setString(dev, at, nodeStaleName(why));
    n.setBool(dev, at + 1, stale);
    if (ageMs == SNAPSHOT_AGE_MS_NEVER) {
        n.setNull(dev, at + 2);
    } else {
        n.setInt(dev, at + 2, ageMs);
    }
}

void alarmText(const Alarm& a, char* buf, size_t size)
{
    char who[48];
    switch (a.subject) {
    case ALARM_LINK:
        snprintf(who, sizeof who, "link");
        break;
    case ALARM_EAU:
        snprintf(who, sizeof who, "EAU-%u", a.address);
        break;
    case ALARM_CCU:
        snprintf(who, sizeof who, "CCU-%u", a.address);
        break;
    case ALARM_PCS:
        snprintf(who, sizeof who, "CCU-%u PCS %d", a.address, a.pcs + 1);
        break;
    }
    snprintf(buf, size, "%s %s %s since cycle %llu", eventSeverityName(a.severity), alarmWhatName(a.what), who,
        static_cast<unsigned long long>(a.sinceCycle));
}

void setNodeMetrics(MqttPart* m, const LinkSnapshot& s)
{
    SparkplugNode& n = m->node;
    const int me = -1;
    const SnapshotHealth& h = s.health;
    if (h.present) {
        n.setString(me, N_LINK_STATE, linkStateName(h.state));
        n.setInt(me, N_LINK_STATE_CODE, h.state);
        n.setString(me, N_LINK_REASON, h.reason ? h.reason : "");
        n.setInt(me, N_NODES_LISTED, static_cast<int64_t>(h.nodesListed));
        n.setInt(me, N_NODES_PRESENT, static_cast<int64_t>(h.nodesPresent));
        n.setInt(me, N_NODES_STALE, static_cast<int64_t>(h.nodesStale));
        // The picture's headline: its counts and its newest alarm.
        StationPicture scratch;
        const PictureAlarms& a = stationPicture(s, &scratch).alarms;
        n.setInt(me, N_ALARMS_ERROR, a.count[EVENT_ERROR]);
        n.setInt(me, N_ALARMS_WARNING, a.count[EVENT_WARNING]);
        n.setInt(me, N_ALARMS_INFO, a.count[EVENT_INFO]);
        char text[SPARKPLUG_STRING_MAX] = "";
        if (a.newest >= 0) {
            alarmText(h.alarms[a.newest], text, sizeof text);
        }
        n.setString(me, N_ALARM_NEWEST, text);
    }
    n.setInt(me, N_CYCLES, static_cast<int64_t>(s.stats.cycles));
    if (s.stats.periods > 0 && s.p50Ns >= 0) {
        n.setDouble(me, N_PERIOD_P50, static_cast<double>(s.p50Ns) / 1e6);
        n.setDouble(me, N_PERIOD_P99, static_cast<double>(s.p99Ns) / 1e6);
    }
    for (int k = 0; k < STAT_CHECKS; k++) {
        uint64_t sum = 0;
        for (int x = 0; x < STAT_FRAME_KINDS; x++) {
            sum += s.stats.rejected[x][k];
        }
        n.setInt(me, N_REFUSED_HEAD + k, static_cast<int64_t>(sum));
    }
    if (s.setPoints.present) {
        const SnapshotSetPoints& p = s.setPoints;
        n.setBool(me, N_ST_ENABLE, p.enable != 0);
        n.setString(me, N_ST_MODE, dispatchModeName(p.mode));
        n.setInt(me, N_ST_ACTIVE_SET, p.stationActive);
        n.setInt(me, N_ST_REACTIVE_SET, p.stationReactive);
        n.setInt(me, N_ST_ACTIVE, p.totals.measuredActive);
        n.setInt(me, N_ST_REACTIVE, p.totals.measuredReactive);
        n.setInt(me, N_ST_DISCHARGE, p.totals.availableDischarge);
        n.setInt(me, N_ST_CHARGE, p.totals.availableCharge);
    }
    if (m->controlBase >= 0 && s.control.present) {
        StationPicture scratch;
        const SnapshotControl& c = stationPicture(s, &scratch).control;
        const int b = m->controlBase;
        n.setString(me, b + K_TASK, c.task);
        n.setBool(me, b + K_REMOTE, c.remote);
        n.setString(me, b + K_FFR_STATE, c.fn[0].state);
        n.setString(me, b + K_FVR_STATE, c.fn[1].state);
        n.setString(me, b + K_FPU_STATE, c.fn[2].state);
        if (std::isfinite(c.fn[0].value)) {
            n.setDouble(me, b + K_FREQUENCY, c.fn[0].value);
        }
        if (std::isfinite(c.fn[1].value)) {
            n.setDouble(me, b + K_VOLTAGE, c.fn[1].value);
        }
        n.setDouble(me, b + K_DELTA_P, c.fn[0].delivered);
        n.setDouble(me, b + K_DELTA_Q, c.fn[1].delivered);
        n.setBool(me, b + K_FFR_ENABLE, c.fn[0].runtime);
        n.setBool(me, b + K_FVR_ENABLE, c.fn[1].runtime);
        n.setBool(me, b + K_FPU_ENABLE, c.fn[2].runtime);
        n.setString(me, b + K_WAVE, c.wave.active ? c.wave.function : "none");
    }
    if (s.gateway.present && m->nodeCount > N_GW_CLIENTS) {
        const GatewayCounters& g = s.gateway.counters;
        n.setInt(me, N_GW_CLIENTS, g.clients);
        n.setString(me, N_GW_WATCHDOG,
            g.watchdogState == GW_WATCHDOG_LAPSED      ? "lapsed"
                : g.watchdogState == GW_WATCHDOG_ARMED ? "armed"
                                                       : "idle");
    }
}

void setEau(MqttPart* m, const LinkSnapshot& s, int i, const StationPicture& pic)
{
    const SnapshotEau& e = s.eau[i];
    const int dev = m->eau[i].device;
    SparkplugNode& n = m->node;
    const sEAUAI& a = e.record.recvFromAi;
    // The picture's values; a value that is not fresh goes with the stale
    // quality property (the one stale rule's Sparkplug form).
    const PictureEau& pe = pic.eau[i];
    const bool stale = pe.quality.stale;
    static const size_t metric[EAU_VALUES] = { E_UA, E_UB, E_UC, E_UT, E_FREQUENCY, E_ACTIVE, E_REACTIVE };
    for (int k = 0; k < EAU_VALUES; k++) {
        n.setDouble(dev, metric[k], pe.value[k].value, stale);
    }
    const uint16_t word = a.status.value;
    n.setInt(dev, E_STATUS, word);
    for (int b = 0; b < kEauStatusBitCount; b++) {
        n.setBool(dev, E_BITS + b, (word >> kEauStatusBits[b].bit) & 1u);
    }
    const size_t tail = E_BITS + kEauStatusBitCount;
    n.setString(dev, tail + E_SEVERITY, statusSeverityName(pe.severity));
    setQuality(m, dev, tail + E_QUALITY, s, e.why, e.stale, e.ageMs);
    n.setDeviceOnline(dev, s.health.present ? e.why != NODE_NOT_LISTED : e.listed);
}

void setCcu(MqttPart* m, const LinkSnapshot& s, const StationPicture& pic, int j)
{
    const SnapshotCcu& c = s.ccu[j];
    const CcuDevice& d = m->ccu[j];
    SparkplugNode& n = m->node;
    setQuality(m, d.device, C_QUALITY, s, c.why, c.stale, c.ageMs);
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        const int base = d.slotBase[k];
        if (base < 0) {
            continue;
        }
        n.setString(d.device, base + P_STATE, pcsSlotStateName(pcsSlotState(c.record, k)));
        if (!d.slotEnabled[k]) {
            continue;
        }
        const sPCSAI& ai = c.record.recvFromAi.pcs[k];
        const sPCSAO& sp = c.record.sendToAo.pcs[k];
        // What the PCS reports, stale with its CCU's data.
        const bool stale = pic.ccu[j].quality.stale;
        n.setInt(d.device, base + P_ACTIVE, ai.active_power, stale);
        n.setInt(d.device, base + P_REACTIVE, ai.reactive_power, stale);
        n.setInt(d.device, base + P_ACTIVE_SET, sp.active_power_settings);
        n.setInt(d.device, base + P_REACTIVE_SET, sp.reactive_power_settings);
        n.setInt(d.device, base + P_CHARGE_LIMIT, ai.max_chargable_power, stale);
        n.setInt(d.device, base + P_DISCHARGE_LIMIT, ai.max_dischargable_power, stale);
        n.setInt(d.device, base + P_STATUS, ai.status, stale);
        n.setString(d.device, base + P_SEVERITY, statusSeverityName(pic.ccu[j].pcsSeverity[k]));
        for (int b = 0; b < kPcsStatusBitCount; b++) {
            n.setBool(d.device, base + P_BITS + b, (ai.status >> kPcsStatusBits[b].bit) & 1u);
        }
    }
    n.setDeviceOnline(d.device, s.health.present ? c.why != NODE_NOT_LISTED : c.listed);
}

// The build, which never changes.
void setConstants(MqttPart* m)
{
    m->node.setString(-1, N_VERSION, VEXA_VERSION);
    m->node.setString(-1, N_COMMIT, VEXA_COMMIT);
}

void tellSuppressedResults(MqttPart* m, bool para_final);

void consume(void* ctx, const LinkSnapshot& s)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    tellSuppressedResults(m, s.final);
    const sECatData* data = m->prog->data;
    {
        // First: a command that follows what this snapshot's metrics tell
        // is judged by the same snapshot.
        std::lock_guard<std::mutex> lock(m->pictureMutex);
        setPointPictureFill(
            s, nullptr, data->cfg.pcs_rated_active_power, data->cfg.pcs_rated_reactive_power, &m->picture);
    }
    setNodeMetrics(m, s);
    StationPicture scratch;
    const StationPicture& pic = stationPicture(s, &scratch);
    for (int i = 0; i < s.eauCount && i < m->eauCount; i++) {
        setEau(m, s, i, pic);
    }
    for (int j = 0; j < s.ccuCount && j < m->ccuCount; j++) {
        setCcu(m, s, pic, j);
    }
}

// --- commands ------------------------------------------------------------------------

// One outcome's line: an event when the program has an event log (a
// refusal, of warning), else a line on standard error; at most
// SPARKPLUG_LINES_PER_SECOND a second, the rest counted and told.
void tellResult(MqttPart* m, bool para_refused, const char* para_text)
{
    uint64_t before = 0;
    if (!m->resultLines.admit(outsideTextNowNs(), &before)) {
        return;
    }
    EventLog* events = m->prog->service ? m->prog->service->eventLog() : nullptr;
    const uint64_t cycle = m->prog->link ? m->prog->link->cycleRunning() : 0;
    if (before > 0) {
        if (events) {
            events->raise(eventNow(), cycle, EVENT_INFO, "mqtt", "mqtt",
                "mqtt: %llu more command outcomes not told (at most %d a second)",
                static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
        } else {
            fprintf(stderr, "vexa-link: mqtt: %llu more command outcomes not told (at most %d a second)\n",
                static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
        }
    }
    if (para_refused && events) {
        events->raise(eventNow(), cycle, EVENT_WARNING, "mqtt", "mqtt", "mqtt: %s", para_text);
    } else {
        fprintf(stderr, "vexa-link: mqtt: %s\n", para_text);
    }
}

// The outcomes not told, once their second is over (or at the stop).
void tellSuppressedResults(MqttPart* m, bool para_final)
{
    const uint64_t n = m->resultLines.takeSuppressed(outsideTextNowNs(), para_final);
    if (n == 0) {
        return;
    }
    EventLog* events = m->prog->service ? m->prog->service->eventLog() : nullptr;
    if (events) {
        events->raise(eventNow(), m->prog->link ? m->prog->link->cycleRunning() : 0, EVENT_INFO, "mqtt", "mqtt",
            "mqtt: %llu more command outcomes not told (at most %d a second)", static_cast<unsigned long long>(n),
            SPARKPLUG_LINES_PER_SECOND);
    } else {
        fprintf(stderr, "vexa-link: mqtt: %llu more command outcomes not told (at most %d a second)\n",
            static_cast<unsigned long long>(n), SPARKPLUG_LINES_PER_SECOND);
    }
}

void lastResult(MqttPart* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lastResult(MqttPart* m, const char* fmt, ...)
{
    char text[SPARKPLUG_STRING_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    m->node.setString(-1, N_COMMAND_RESULT, text);
    tellResult(m, strncmp(text, "refused", 7) == 0, text);
}

// A value refused as it arrived: told as the outcome, and the reason back
// to the node for "Node Control/Last Command Refused". -1.
int refuseValue(MqttPart* m, const char* para_what, const CommandValue& para_value, CommandRefusal para_refusal,
    const CommandTarget& para_target, char* para_why, size_t para_why_size)
{
    char value[64];
    commandValueText(para_value, value, sizeof value);
    char why[96];
    commandRefusalText(para_refusal, para_target, why, sizeof why);
    lastResult(m, "refused: %s %s: %s", para_what, value, why);
    snprintf(para_why, para_why_size, "%s", why);
    return -1;
}

// Supervisor thread: the request is completed.
// What a request of ours asks for: "CCU-103 PCS 2 active 50", "station
// enable 0", "station mode station", "station active 300", "station
// reactive -20".
void requestText(const MqttPart* m, const SetPointRequest& req, char* buf, size_t size)
{
    if (req.count > 0) {
        const SetPoint& p = req.points[0];
        const bool active = p.fields == SET_ACTIVE;
        snprintf(buf, size, "CCU-%u PCS %d %s %d", m->ccu[p.ccu].address, p.pcs + 1, active ? "active" : "reactive",
            active ? p.active : p.reactive);
    } else if (req.controls & SET_CONTROL_WAVE) {
        snprintf(buf, size, "wave test %s",
            req.wave == SET_WAVE_START_FFR       ? "ffr"
                : req.wave == SET_WAVE_START_FVR ? "fvr"
                                                 : "stop");
    } else if (req.controls & SET_CONTROL_FUNCTIONS) {
        snprintf(buf, size, "%s enable %d",
            req.functionMask == SET_FUNCTION_FFR       ? "ffr"
                : req.functionMask == SET_FUNCTION_FVR ? "fvr"
                                                       : "fpu",
            req.functionEnable ? 1 : 0);
    } else if (req.controls & SET_CONTROL_ENABLE) {
        snprintf(buf, size, "station enable %d", req.enable);
    } else if (req.controls & SET_CONTROL_MODE) {
        snprintf(buf, size, "station mode %s", dispatchModeName(req.mode));
    } else if (req.controls & SET_CONTROL_STATION_P) {
        snprintf(buf, size, "station active %ld", static_cast<long>(req.stationActive));
    } else {
        snprintf(buf, size, "station reactive %ld", static_cast<long>(req.stationReactive));
    }
}

// Why the acceptance rule refused a request of ours at once: a PCS's in the
// words of its metrics ("outside -250..100", its limits not known), the
// rest as the supervisor would say it.
void refusalText(const SetPointRequest& req, char* buf, size_t size)
{
    const SetPointLimit& l = req.badLimit;
    switch (req.refusal) {
    case SET_REFUSED_STALE:
        snprintf(buf, size, "its limits are not known (no current data)");
        break;
    case SET_REFUSED_ACTIVE:
        snprintf(buf, size, "outside %d..%d", l.activeMin, l.activeMax);
        break;
    case SET_REFUSED_REACTIVE:
        snprintf(buf, size, "outside %d..%d", -l.reactiveMax, l.reactiveMax);
        break;
    default:
        setPointRefusalText(req, buf, size);
        break;
    }
}

// Supervisor thread: a completed request's outcome, as "Commands/Last
// Result" and as an event (which is also its line on standard error when
// the events go there).
void requestEvent(MqttPart* m, const SetPointRequest& req, const char* what)
{
    char text[SPARKPLUG_STRING_MAX];
    EventLog* events = m->prog->service->eventLog();
    if (req.result.load() == 1) {
        snprintf(text, sizeof text, "applied: %s after cycle %llu", what,
            static_cast<unsigned long long>(req.appliedAfterCycle));
        events->raise(
            eventNow(), req.appliedAfterCycle, EVENT_INFO, "mqtt", "mqtt", "mqtt: command %u %s", req.sequence, text);
    } else {
        char why[160];
        setPointRefusalText(req, why, sizeof why);
        // Cut at a string metric's bound; the event has the whole text.
        snprintf(text, sizeof text, "%s", (std::string("refused: ") + what + ": " + why).c_str());
        events->raise(eventNow(), m->prog->link->cycleRunning(), EVENT_WARNING, "mqtt", "mqtt",
            "mqtt: command %u not applied: %s: %s", req.sequence, what, why);
    }
    m->node.setString(-1, N_COMMAND_RESULT, text);
}

// Supervisor thread: the request is completed.
void requestDone(void* ctx, SetPointRequest* req)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    char what[80];
    requestText(m, *req, what, sizeof what);
    requestEvent(m, *req, what);
}

// A request from the pool filled by para_fill, judged at once by the
// acceptance rule against the last snapshot's picture, submitted; -1 (with
// the line told) when the rule refuses it, none is free, or the
// supervisor's queue is full.
template <typename Fill> int submitRequest(MqttPart* m, char* para_why, size_t para_why_size, Fill para_fill)
{
    SetPointRequest* req = m->pool->acquire(SET_FROM_MQTT);
    SetPointRequest probe;
    SetPointRequest& r = req ? *req : probe;
    r.source = SET_FROM_MQTT;
    r.count = 0;
    r.controls = 0;
    para_fill(r);
    char what[80];
    requestText(m, r, what, sizeof what);
    int refused = SET_REFUSED_NONE;
    {
        std::lock_guard<std::mutex> lock(m->pictureMutex);
        refused = setPointAccept(m->picture, &r);
    }
    if (refused != SET_REFUSED_NONE) {
        if (req) {
            m->pool->release(req);
        }
        char why[160];
        refusalText(r, why, sizeof why);
        lastResult(m, "refused: %s: %s", what, why);
        snprintf(para_why, para_why_size, "%s", why);
        return -1;
    }
    if (!req) {
        lastResult(m, "refused: %s: %d commands are waiting already", what, MQTT_SLOTS);
        snprintf(para_why, para_why_size, "%d commands are waiting already", MQTT_SLOTS);
        return -1;
    }
    req->sequence = ++m->sequence;
    if (m->pool->submit(req) < 0) {
        lastResult(m, "refused: %s: the supervisor's queue is full", what);
        snprintf(para_why, para_why_size, "the supervisor's queue is full");
        return -1;
    }
    return 1;
}

// The node's thread: an NCMD write of a control-step metric: a runtime
// enable, or a wave test's start ("ffr", "fvr") or stop ("stop").
int controlCommand(MqttPart* m, int metric, const CommandValue& value, char* para_why, size_t para_why_size)
{
    const int k = m->controlBase < 0 ? -1 : metric - m->controlBase;
    if (k == K_FFR_ENABLE || k == K_FVR_ENABLE || k == K_FPU_ENABLE) {
        static const char* const names[] = { "ffr enable", "fvr enable", "fpu enable" };
        static const uint8_t bits[] = { SET_FUNCTION_FFR, SET_FUNCTION_FVR, SET_FUNCTION_FPU };
        const int f = k - K_FFR_ENABLE;
        const CommandTarget t = commandEnable();
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, names[f], value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_FUNCTIONS;
            r.functionMask = bits[f];
            r.functionEnable = c.value ? bits[f] : 0;
        });
    }
    if (k == K_WAVE) {
        static const char* const names[] = { "ffr", "fvr", "stop" };
        const CommandTarget t = commandChoice(names, 3);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "wave test", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_WAVE;
            r.wave = static_cast<int>(c.value) + SET_WAVE_START_FFR;
        });
    }
    return -1; // not writable
}

// The node's thread: an NCMD write of the station's enable, mode or set point.
int stationCommand(MqttPart* m, int metric, const CommandValue& value, char* para_why, size_t para_why_size)
{
    switch (metric) {
    case N_ST_ENABLE: {
        const CommandTarget t = commandEnable();
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "station enable", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_ENABLE;
            r.enable = static_cast<int>(c.value);
        });
    }
    case N_ST_MODE: {
        const int modes[] = { DISPATCH_PER_PCS, DISPATCH_STATION };
        const char* const names[] = { dispatchModeName(modes[0]), dispatchModeName(modes[1]) };
        const CommandTarget t = commandChoice(names, 2);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "station mode", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_MODE;
            r.mode = modes[c.value];
        });
    }
    case N_ST_ACTIVE_SET:
    case N_ST_REACTIVE_SET: {
        const bool active = metric == N_ST_ACTIVE_SET;
        const char* what = active ? "station active" : "station reactive";
        // The station set point is an int32 (kW, kvar); what the available
        // PCS can take is the acceptance rule's.
        const CommandTarget t = commandInteger(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, what, value, c.refusal, t, para_why, para_why_size);
        }
        {
            std::lock_guard<std::mutex> lock(m->pictureMutex);
            if (m->picture.mode != DISPATCH_STATION) {
                lastResult(
                    m, "refused: %s %lld: the dispatch mode is not station", what, static_cast<long long>(c.value));
                snprintf(para_why, para_why_size, "the dispatch mode is not station");
                return -1;
            }
        }
        // The half written alone: the other is not this command's.
        const int32_t v = static_cast<int32_t>(c.value); // within int32: checked above
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = active ? SET_CONTROL_STATION_P : SET_CONTROL_STATION_Q;
            (active ? r.stationActive : r.stationReactive) = v;
        });
    }
    default:
        return controlCommand(m, metric, value, para_why, para_why_size);
    }
}

// The node's thread: a DCMD write of a PCS set point.
int command(void* ctx, int device, int metric, const CommandValue* value, char* para_why, size_t para_why_size)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    if (device == -1) {
        return stationCommand(m, metric, *value, para_why, para_why_size);
    }
    int j = -1;
    for (int k = 0; k < m->ccuCount; k++) {
        if (m->ccu[k].device == device) {
            j = k;
        }
    }
    if (j < 0) {
        return -1; // only set points are writable
    }
    const CcuDevice& d = m->ccu[j];
    int slot = -1;
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        if (d.slotBase[k] >= 0 && d.slotEnabled[k]
            && (metric == d.slotBase[k] + P_ACTIVE_SET || metric == d.slotBase[k] + P_REACTIVE_SET)) {
            slot = k;
        }
    }
    if (slot < 0) {
        return -1;
    }
    const bool active = metric == d.slotBase[slot] + P_ACTIVE_SET;
    char what[48];
    snprintf(what, sizeof what, "CCU-%u PCS %d %s", d.address, slot + 1, active ? "active" : "reactive");
    // The converter's word is an int16: the value first in its own type;
    // its data current and the value within its limits are the acceptance
    // rule's, in submitRequest.
    const CommandTarget t = commandInteger(INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX);
    const CommandCheck c = commandValueCheck(*value, t);
    if (c.refusal != COMMAND_ACCEPTED) {
        return refuseValue(m, what, *value, c.refusal, t, para_why, para_why_size);
    }
    SetPoint p;
    p.ccu = j;
    p.pcs = slot;
    p.fields = active ? SET_ACTIVE : SET_REACTIVE;
    p.active = static_cast<int16_t>(active ? c.value : 0); // within int16: checked above
    p.reactive = static_cast<int16_t>(active ? 0 : c.value);
    return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
        r.count = 1;
        r.points[0] = p;
    });
}

void logLine(void*, const char* text)
{
    fprintf(stderr, "vexa-link: %s\n", text);
}

// --- the session as an output ----------------------------------------------------------

// For the outputs' board, at every snapshot: a new failed connection or lost
// session starts a failing stretch (or, while failing, is a retry); a
// session established ends it. A stretch that began and ended between two
// looks is counted all the same.
void sessionStatus(void* ctx, OutputStatus* out)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    const SparkplugCounters c = m->node.counters();
    std::lock_guard<std::mutex> lock(m->sessionMutex);
    OutputStatus& s = m->session;
    if (c.connectFailures > m->failuresSeen) {
        if (s.state == OUTPUT_OK) {
            s.state = OUTPUT_FAILING;
            s.failures++;
            snprintf(s.firstError, sizeof s.firstError, "%s", c.lastFailure);
            clock_gettime(CLOCK_REALTIME, &s.since);
        } else {
            s.retries += c.connectFailures - m->failuresSeen;
        }
        m->failuresSeen = c.connectFailures;
    }
    if (s.state == OUTPUT_FAILING && c.connected) {
        s.state = OUTPUT_OK;
        clock_gettime(CLOCK_REALTIME, &s.since);
    }
    s.failedWrites = c.connectFailures;
    // A device's records dropped at its DDEATH are told by the death, not lost.
    s.lost = c.storeDropped - c.storeAbsent + (m->stopped ? c.storeQueued : 0);
    *out = s;
}

// --- the steps -----------------------------------------------------------------------

// The options checked, the metrics and devices defined, the consumer added:
// everything but the connection, which waits for the start step.
int mqttAttach(void* ctx, LinkProgram& prog, std::string* error)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    const LinkOptions& opt = prog.opt;
    m->prog = &prog;
    SparkplugOptions& o = m->options;
    o.url = opt.mqtt;
    o.group = opt.mqttGroup;
    m->nodeId = opt.mqttNode.empty() ? stationName(opt.station) : opt.mqttNode;
    o.node = m->nodeId;
    o.username = opt.mqttUser;
    o.passwordFile = opt.mqttPasswordFile;
    o.caFile = opt.mqttCa;
    o.certFile = opt.mqttCert;
    o.keyFile = opt.mqttKey;
    o.primaryHost = opt.mqttPrimaryHost;
    o.maxIntervalMs = static_cast<uint32_t>(opt.mqttMaxInterval * 1000 + 0.5);
    o.storeCapacity = static_cast<size_t>(opt.mqttStore);
    o.commandsEnabled = opt.mqttCommands;
    o.commands = SparkplugCommandHandler { command, m };
    o.log = SparkplugLogSink { logLine, nullptr };
    std::string why;
    if (m->node.configure(o, why) < 0) {
        *error = std::string("--mqtt ") + opt.mqtt + ": " + why;
        return -1;
    }
    defineNode(m, opt.modbus != nullptr, opt.mqttCommands, opt.control);
    m->node.setNodeMetrics(m->nodeDefs.data(), m->nodeDefs.size());
    const sECatData* data = prog.data;
    const std::vector<SparkplugMetricDef> eau = eauDefs(m, opt.changeRules);
    m->eauCount = data->eauIndex;
    for (int i = 0; i < m->eauCount; i++) {
        const std::string name = "EAU-" + std::to_string(data->eauArray[i]->cfg.address);
        m->eau[i].device = m->node.addDevice(keep(m, name), eau.data(), eau.size());
    }
    m->ccuCount = data->ccuIndex;
    for (int j = 0; j < m->ccuCount; j++) {
        const sCCU& c = *data->ccuArray[j];
        CcuDevice& d = m->ccu[j];
        d.address = c.cfg.address;
        const std::vector<SparkplugMetricDef> defs = ccuDefs(m, c, &d, opt.mqttCommands);
        d.device = m->node.addDevice(keep(m, "CCU-" + std::to_string(d.address)), defs.data(), defs.size());
    }
    m->pool = new SetPointPool(MQTT_SLOTS, requestDone, m);
    m->pool->bind(prog.supervisor);
    snprintf(m->session.name, sizeof m->session.name, "mqtt");
    m->session.lostUnit = "records";
    m->session.retrySeconds = static_cast<int>(o.backoffMaxMs / 1000);
    OutputSource source;
    source.status = sessionStatus;
    source.context = m;
    if (prog.service->outputs()->add(source) < 0) {
        *error = "--mqtt: no room for another output";
        return -1;
    }
    SnapshotConsumer c;
    c.name = "mqtt";
    c.consume = consume;
    c.context = m;
    c.everyCycles = 1; // every boundary it can get ...
    c.minSeconds = 0.1; // ... up to 10 a second
    c.atStop = true; // and the last one, link state "stopped"
    if (prog.supervisor->addConsumer(c) < 0) {
        *error = "--mqtt: the supervisor takes no more snapshot consumers";
        return -1;
    }
    return 1;
}

// The node's counters into the snapshot, once the link is let go (they are
// the node's thread's, behind its own lock).
void deriveCounters(void* ctx, LinkSnapshot* snap)
{
    const SparkplugCounters c = static_cast<MqttPart*>(ctx)->node.counters();
    SnapshotCounterBlock& b = snap->sparkplug;
    b.present = true;
    b.count = 0;
    static const char* const sent[SPARKPLUG_MESSAGE_KINDS]
        = { "sentNbirth", "sentNdata", "sentNdeath", "sentDbirth", "sentDdata", "sentDdeath" };
    for (int k = 0; k < SPARKPLUG_MESSAGE_KINDS; k++) {
        b.add(sent[k], c.sent[k]);
    }
    b.add("bytesSent", c.bytesSent);
    b.add("connects", c.connects);
    b.add("connectFailures", c.connectFailures);
    b.add("stored", c.stored);
    b.add("storeDropped", c.storeDropped);
    b.add("historicalSent", c.historicalSent);
    b.add("commandsAccepted", c.commandsAccepted);
    b.add("commandsRefused", c.commandsRefused);
    b.add("rebirths", c.rebirths);
    b.add("badMessages", c.badMessages);
    b.add("bdSeq", c.bdSeq);
    b.add("connected", c.connected ? 1 : 0);
    b.add("hostOnline", c.hostOnline ? 1 : 0);
    b.add("born", c.born ? 1 : 0);
}

// Before the supervisor is made: the extra that copies the node's counters.
int mqttConfigure(void* ctx, LinkProgram& prog, std::string* error)
{
    SnapshotExtra e;
    e.derive = deriveCounters;
    e.context = ctx;
    return addSnapshotExtra(&prog.config, e, error);
}

// After the supervisor blocked SIGINT / SIGTERM: the node's thread inherits it.
int mqttStart(void* ctx, LinkProgram& prog, std::string* error)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    std::string why;
    if (m->node.start(why) < 0) {
        *error = std::string("--mqtt ") + prog.opt.mqtt + ": " + why;
        return -1;
    }
    // The node takes values once started: these at once, well before the
    // broker's answer lets the NBIRTH go out.
    setConstants(m);
    fprintf(stderr, "vexa-link: mqtt: edge node spBv1.0/%s/%s at %s, %d EAU and %d CCU devices, commands %s\n",
        m->options.group.c_str(), m->nodeId.c_str(), prog.opt.mqtt, m->eauCount, m->ccuCount,
        prog.opt.mqttCommands ? "on" : "off");
    return 1;
}

// The final snapshot's values go out, then the NDEATH; what the store
// still holds then (the broker away) is lost.
int mqttStop(void* ctx, LinkProgram&, std::string*)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    m->node.stop();
    tellSuppressedResults(m, true);
    std::lock_guard<std::mutex> lock(m->sessionMutex);
    m->stopped = true;
    return 1;
}

} // namespace

LinkPart mqttPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "mqtt";
    if (para_prog.opt.mqtt) {
        p.ctx = new MqttPart;
        p.configure = mqttConfigure;
        p.attach = mqttAttach;
        p.start = mqttStart;
        p.stop = mqttStop;
    }
    return p;
}
