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
// SetPointRequest (source "mqtt") submitted to the supervisor, the one
// set-point path the gateway and the command line use: a PCS set point
// checked at once against the PCS limits of the last snapshot (as the
// gateway does, to answer at once), and every request again where it is
// applied. The
// outcome, applied or refused with the reason, is "Commands/Last Result";
// a refusal at once is also the library's "Node Control/Last Command
// Refused". A request the supervisor completed is an event, applied or not,
// like the other sources' set points. The metric names, types and deadbands
// are in docs/sparkplug.md.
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
#include <vexa/eau_frequency.h>
#include <vexa/sparkplug_node.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/uint.h>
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

const char* const kSeverityNames[] = { "info", "warning", "fault" };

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
    EauDevice eau[ECAT_EAU_MAX];
    CcuDevice ccu[ECAT_CCU_MAX];
    int eauCount = 0;
    int ccuCount = 0;
    std::string nodeId;

    // The commands: the PCS limits as the last snapshot gave them, and the
    // pool of requests lent to the supervisor.
    std::mutex limitMutex;
    bool limitKnown[ECAT_CCU_MAX][CCU_PCS_NUMBER] = {};
    SetPointLimit limit[ECAT_CCU_MAX][CCU_PCS_NUMBER] = {};
    std::mutex slotMutex;
    SetPointRequest* slots = nullptr;
    bool slotBusy[MQTT_SLOTS] = {};
    uint32_t sequence = 0;
    // The station's set-point state as the last snapshot gave it (or as a
    // command submitted since changed it): a write of the station P keeps
    // its Q, and the other way round.
    bool stationKnown = false;
    int stationMode = DISPATCH_PER_PCS;
    int32_t stationActive = 0;
    int32_t stationReactive = 0;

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

void defineNode(MqttPart* m, bool gateway, bool writable)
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
    m->nodeCount = static_cast<int>(d.size());
}

std::vector<SparkplugMetricDef> eauDefs(MqttPart* m)
{
    std::vector<SparkplugMetricDef> d;
    const SparkplugDeadbandKind pct = SPARKPLUG_DEADBAND_PERCENT;
    d.push_back(def("Voltage/A", SPARKPLUG_DOUBLE, "kV", pct, 0.2));
    d.push_back(def("Voltage/B", SPARKPLUG_DOUBLE, "kV", pct, 0.2));
    d.push_back(def("Voltage/C", SPARKPLUG_DOUBLE, "kV", pct, 0.2));
    d.push_back(def("Voltage/Transient", SPARKPLUG_DOUBLE, "kV", pct, 0.2));
    d.push_back(def("Frequency", SPARKPLUG_DOUBLE, "Hz", SPARKPLUG_DEADBAND_ABSOLUTE, 0.005));
    d.push_back(def("Active Power", SPARKPLUG_DOUBLE, "kW", pct, 0.5));
    d.push_back(def("Reactive Power", SPARKPLUG_DOUBLE, "kvar", pct, 0.5));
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
        int count[3] = { 0, 0, 0 };
        const Alarm* newest = nullptr;
        for (int k = 0; k < h.alarmCount; k++) {
            const Alarm& a = h.alarms[k];
            count[a.severity]++;
            if (!newest || a.sinceCycle >= newest->sinceCycle) {
                newest = &a;
            }
        }
        n.setInt(me, N_ALARMS_ERROR, count[EVENT_ERROR]);
        n.setInt(me, N_ALARMS_WARNING, count[EVENT_WARNING]);
        n.setInt(me, N_ALARMS_INFO, count[EVENT_INFO]);
        char text[SPARKPLUG_STRING_MAX] = "";
        if (newest) {
            alarmText(*newest, text, sizeof text);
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
        std::lock_guard<std::mutex> lock(m->limitMutex);
        m->stationKnown = true;
        m->stationMode = p.mode;
        m->stationActive = p.stationActive;
        m->stationReactive = p.stationReactive;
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

void setEau(MqttPart* m, const LinkSnapshot& s, int i, Unit& unit)
{
    const SnapshotEau& e = s.eau[i];
    const int dev = m->eau[i].device;
    SparkplugNode& n = m->node;
    const sEAUAI& a = e.record.recvFromAi;
    // The view's scaling: primary kV and kW through the station's PT/CT.
    n.setDouble(dev, E_UA, unit.getVoltage(a.effective_voltage_a, 1000));
    n.setDouble(dev, E_UB, unit.getVoltage(a.effective_voltage_b, 1000));
    n.setDouble(dev, E_UC, unit.getVoltage(a.effective_voltage_c, 1000));
    n.setDouble(dev, E_UT, unit.getVoltage(a.transient_voltage, 1000));
    n.setDouble(dev, E_FREQUENCY, eauFrequencyHz(unit, a.frequency));
    n.setDouble(dev, E_ACTIVE, unit.getPower(a.active_power, 1000, true));
    n.setDouble(dev, E_REACTIVE, unit.getPower(a.reactive_power, 1000, true));
    const uint16_t word = a.status.value;
    n.setInt(dev, E_STATUS, word);
    for (int b = 0; b < kEauStatusBitCount; b++) {
        n.setBool(dev, E_BITS + b, (word >> kEauStatusBits[b].bit) & 1u);
    }
    const size_t tail = E_BITS + kEauStatusBitCount;
    n.setString(dev, tail + E_SEVERITY, kSeverityNames[eauStatusSeverity(word)]);
    setQuality(m, dev, tail + E_QUALITY, s, e.why, e.stale, e.ageMs);
    n.setDeviceOnline(dev, s.health.present ? e.why != NODE_NOT_LISTED : e.listed);
}

void setCcu(MqttPart* m, const LinkSnapshot& s, int j, int ratedKw, int ratedKvar)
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
        n.setInt(d.device, base + P_ACTIVE, ai.active_power);
        n.setInt(d.device, base + P_REACTIVE, ai.reactive_power);
        n.setInt(d.device, base + P_ACTIVE_SET, sp.active_power_settings);
        n.setInt(d.device, base + P_REACTIVE_SET, sp.reactive_power_settings);
        n.setInt(d.device, base + P_CHARGE_LIMIT, ai.max_chargable_power);
        n.setInt(d.device, base + P_DISCHARGE_LIMIT, ai.max_dischargable_power);
        n.setInt(d.device, base + P_STATUS, ai.status);
        n.setString(d.device, base + P_SEVERITY, kSeverityNames[c.pcsSeverity[k]]);
        for (int b = 0; b < kPcsStatusBitCount; b++) {
            n.setBool(d.device, base + P_BITS + b, (ai.status >> kPcsStatusBits[b].bit) & 1u);
        }
        std::lock_guard<std::mutex> lock(m->limitMutex);
        m->limit[j][k] = setPointLimit(ai, ratedKw, ratedKvar);
        m->limitKnown[j][k] = !c.stale;
    }
    n.setDeviceOnline(d.device, s.health.present ? c.why != NODE_NOT_LISTED : c.listed);
}

// The build, which never changes.
void setConstants(MqttPart* m)
{
    m->node.setString(-1, N_VERSION, VEXA_VERSION);
    m->node.setString(-1, N_COMMIT, VEXA_COMMIT);
}

void consume(void* ctx, const LinkSnapshot& s)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    setNodeMetrics(m, s);
    Unit unit(s.ptRatio, s.ctRatio);
    for (int i = 0; i < s.eauCount && i < m->eauCount; i++) {
        setEau(m, s, i, unit);
    }
    const sECatData* data = m->prog->data;
    for (int j = 0; j < s.ccuCount && j < m->ccuCount; j++) {
        setCcu(m, s, j, data->cfg.pcs_rated_active_power, data->cfg.pcs_rated_reactive_power);
    }
}

// --- commands ------------------------------------------------------------------------

void lastResult(MqttPart* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lastResult(MqttPart* m, const char* fmt, ...)
{
    char text[SPARKPLUG_STRING_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    m->node.setString(-1, N_COMMAND_RESULT, text);
    fprintf(stderr, "vexa-link: mqtt: %s\n", text);
}

// Supervisor thread: the request is completed.
// What a request of ours asks for: "CCU-103 PCS 2 active 50", "station
// enable 0", "station mode station", "station active 300 reactive 0".
void requestText(const MqttPart* m, const SetPointRequest& req, char* buf, size_t size)
{
    if (req.count > 0) {
        const SetPoint& p = req.points[0];
        const bool active = p.fields == SET_ACTIVE;
        snprintf(buf, size, "CCU-%u PCS %d %s %d", m->ccu[p.ccu].address, p.pcs + 1, active ? "active" : "reactive",
            active ? p.active : p.reactive);
    } else if (req.controls & SET_CONTROL_ENABLE) {
        snprintf(buf, size, "station enable %d", req.enable);
    } else if (req.controls & SET_CONTROL_MODE) {
        snprintf(buf, size, "station mode %s", dispatchModeName(req.mode));
    } else {
        snprintf(buf, size, "station active %ld reactive %ld", static_cast<long>(req.stationActive),
            static_cast<long>(req.stationReactive));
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
    std::lock_guard<std::mutex> lock(m->slotMutex);
    m->slotBusy[req - m->slots] = false;
}

// A request from the pool filled by para_fill, submitted; -1 (with the line
// told) when none is free or the supervisor's queue is full.
template <typename Fill> int submitRequest(MqttPart* m, Fill para_fill)
{
    SetPointRequest* req = nullptr;
    {
        std::lock_guard<std::mutex> lock(m->slotMutex);
        for (int k = 0; k < MQTT_SLOTS && !req; k++) {
            if (!m->slotBusy[k]) {
                m->slotBusy[k] = true;
                req = &m->slots[k];
            }
        }
    }
    SetPointRequest probe;
    SetPointRequest& r = req ? *req : probe;
    r.source = SET_FROM_MQTT;
    r.count = 0;
    r.controls = 0;
    para_fill(r);
    char what[80];
    requestText(m, r, what, sizeof what);
    if (!req) {
        lastResult(m, "refused: %s: %d commands are waiting already", what, MQTT_SLOTS);
        return -1;
    }
    req->sequence = ++m->sequence;
    req->result = 0;
    req->refusal = SET_REFUSED_NONE;
    req->badIndex = -1;
    req->done = requestDone;
    req->context = m;
    if (m->prog->supervisor->submit(req) < 0) {
        {
            std::lock_guard<std::mutex> lock(m->slotMutex);
            m->slotBusy[req - m->slots] = false;
        }
        lastResult(m, "refused: %s: the supervisor's queue is full", what);
        return -1;
    }
    return 1;
}

// The node's thread: an NCMD write of the station's enable, mode or set point.
int stationCommand(MqttPart* m, int metric, const SparkplugValue* value)
{
    switch (metric) {
    case N_ST_ENABLE:
        return submitRequest(m, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_ENABLE;
            r.enable = value->b ? 1 : 0;
        });
    case N_ST_MODE: {
        int mode = -1;
        for (int k : { DISPATCH_PER_PCS, DISPATCH_STATION }) {
            if (strcmp(value->s, dispatchModeName(k)) == 0) {
                mode = k;
            }
        }
        if (mode < 0) {
            lastResult(m, "refused: station mode \"%s\": per-pcs or station", value->s);
            return -1;
        }
        return submitRequest(m, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_MODE;
            r.mode = mode;
        });
    }
    case N_ST_ACTIVE_SET:
    case N_ST_REACTIVE_SET: {
        const bool active = metric == N_ST_ACTIVE_SET;
        const char* what = active ? "active" : "reactive";
        int32_t p = 0, q = 0;
        {
            std::lock_guard<std::mutex> lock(m->limitMutex);
            if (!m->stationKnown || m->stationMode != DISPATCH_STATION) {
                lastResult(m, "refused: station %s %lld: the dispatch mode is not station", what,
                    static_cast<long long>(value->i));
                return -1;
            }
            if (value->i < INT32_MIN || value->i > INT32_MAX) {
                lastResult(m, "refused: station %s %lld: out of range", what, static_cast<long long>(value->i));
                return -1;
            }
            (active ? m->stationActive : m->stationReactive) = static_cast<int32_t>(value->i);
            p = m->stationActive;
            q = m->stationReactive;
        }
        return submitRequest(m, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_STATION;
            r.stationActive = p;
            r.stationReactive = q;
        });
    }
    default:
        return -1; // not writable
    }
}

// The node's thread: a DCMD write of a PCS set point.
int command(void* ctx, int device, int metric, const SparkplugValue* value)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    if (device == -1) {
        return stationCommand(m, metric, value);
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
    const char* what = active ? "active" : "reactive";
    const long long v = value->i;
    SetPoint p;
    p.ccu = j;
    p.pcs = slot;
    p.fields = active ? SET_ACTIVE : SET_REACTIVE;
    if (v < INT16_MIN || v > INT16_MAX) {
        lastResult(m, "refused: CCU-%u PCS %d %s %lld: outside -32768..32767", d.address, slot + 1, what, v);
        return -1;
    }
    p.active = static_cast<int16_t>(active ? v : 0);
    p.reactive = static_cast<int16_t>(active ? 0 : v);
    {
        std::lock_guard<std::mutex> lock(m->limitMutex);
        if (!m->limitKnown[j][slot]) {
            lastResult(m, "refused: CCU-%u PCS %d %s %lld: its limits are not known (no current data)", d.address,
                slot + 1, what, v);
            return -1;
        }
        const SetPointLimit lim = m->limit[j][slot];
        if (setPointCheck(lim, p) != SET_REFUSED_NONE) {
            lastResult(m, "refused: CCU-%u PCS %d %s %lld: outside %d..%d", d.address, slot + 1, what, v,
                active ? lim.activeMin : -lim.reactiveMax, active ? lim.activeMax : lim.reactiveMax);
            return -1;
        }
    }
    return submitRequest(m, [&](SetPointRequest& r) {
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
    defineNode(m, opt.modbus != nullptr, opt.mqttCommands);
    m->node.setNodeMetrics(m->nodeDefs.data(), m->nodeDefs.size());
    const sECatData* data = prog.data;
    const std::vector<SparkplugMetricDef> eau = eauDefs(m);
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
    m->slots = new SetPointRequest[MQTT_SLOTS];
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
        p.attach = mqttAttach;
        p.start = mqttStart;
        p.stop = mqttStop;
    }
    return p;
}
