// The station's Sparkplug B metrics (station_sparkplug.h): their definitions
// and the values each snapshot gives them.
#include <math.h>
#include <stdio.h>

#include <vexa/gateway_counters.h>
#include <vexa/set_point.h>
#include <vexa/sparkplug_node.h>
#include <vexa/station_picture.h>
#include <vexa/station_sparkplug.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/vexa_version.h>

namespace {

// Reported at the maximum interval only, never by exception: ages and
// counters that move every cycle.
constexpr double EVERY_INTERVAL = HUGE_VAL;

// A name's place is the number of its check: setNode() puts the sum over rejected[x][k] into
// metric N_REFUSED_HEAD + k, so this order must follow the checks' numbering.
const char* const kRefusedNames[STAT_CHECKS] = { "Link/Refused/Head", "Link/Refused/Frame Number",
    "Link/Refused/Heartbeat", "Link/Refused/Length", "Link/Refused/CRC" };

// An EAU device's metrics: the measurements, the status word and its named
// bits (kEauStatusBits' order), then the quality.
enum EauMetric {
    // Each number is a place in the list eauDefs() builds, and setEau() writes by it. A
    // measurement added here needs its definition at the same place there, or every later metric
    // gets its neighbour's value.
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
// Offsets from a slot's first metric (CcuDevice::slotBase), in the order ccuDefs() appends them.
// P_BITS is 9, so an enabled converter takes 9 + kPcsStatusBitCount metrics and a disabled one
// takes only P_STATE.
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

// The maximum interval and the PCS address have no parameter here; measured() and ccuDefs() set
// them on the finished definition.
SparkplugMetricDef def(const char* name, uint32_t type, const char* units,
    SparkplugDeadbandKind kind = SPARKPLUG_DEADBAND_NONE, double deadband = 0,
    SparkplugHistory history = SPARKPLUG_HISTORY_NONE, bool writable = false)
{
    return SparkplugMetricDef { name, type, units, kind, deadband, history, writable };
}

// A state change or an alarm: every change, each kept whole while the broker
// cannot be reached and sent afterwards, historical.
SparkplugMetricDef state(const char* name, uint32_t type)
{
    return def(name, type, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_STORE);
}

// A value that follows from the states (a count, a status word whose bits
// are states of their own, a code for a state): any change, but only its
// newest value matters, and the next birth carries that (with the time it
// was set), so it is not stored.
SparkplugMetricDef derived(const char* name, uint32_t type)
{
    return def(name, type, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE);
}

// A measurement of the station picture, reported by its kind's change rule.
SparkplugMetricDef measured(const char* name, const char* units, const ChangeRule& rule)
{
    // The cast carries the number over unchanged, so the change rules and Sparkplug must number
    // their deadband kinds alike.
    SparkplugMetricDef d
        = def(name, SPARKPLUG_DOUBLE, units, static_cast<SparkplugDeadbandKind>(rule.deadband), rule.band);
    d.maxIntervalMs = rule.maxIntervalMs;
    return d;
}

// Writes three neighbouring metrics, quality, stale and age, from `at` on. Both eauDefs() and
// ccuDefs() have to keep these three together and in this order.
void setQuality(SparkplugNode& n, int dev, size_t at, const LinkSnapshot& s, NodeStale why, bool stale, int64_t ageMs)
{
    // Without the link's health in the snapshot, the reason and age are not used, and the three
    // metrics are left untouched.
    if (!s.health.present) {
        return;
    }
    n.setString(dev, at, nodeStaleName(why));
    n.setBool(dev, at + 1, stale);
    // The marker for "never" is not a length of time, so the age goes out as null instead of as a
    // number of milliseconds.
    if (ageMs == SNAPSHOT_AGE_MS_NEVER) {
        n.setNull(dev, at + 2);
    } else {
        n.setInt(dev, at + 2, ageMs);
    }
}

// Builds the one line shown as the newest alarm. An EAU with address 3 is called "EAU-3", the same
// name define() gives its device, so the text can be matched to the device.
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
        converterName(a.address, a.pcs, who, sizeof who);
        break;
    }
    // snprintf cuts a text that is too long to `size` and still ends it with a zero. The cast
    // makes the cycle number fit %llu whatever the width of its own type.
    snprintf(buf, size, "%s %s %s since cycle %llu", eventSeverityName(a.severity), alarmWhatName(a.what), who,
        static_cast<unsigned long long>(a.sinceCycle));
}

} // namespace

// Owns the names put together at run time, since a definition holds only a pointer. Those pointers
// are still in use while later calls add names, so names_ must be a container whose push_back
// leaves its elements where they are; a std::vector would move them.
const char* StationSparkplug::keep(const std::string& para_name)
{
    names_.push_back(para_name);
    return names_.back().c_str();
}

// A metric's number is its place in nodeDefs_, so the order of the appends must match the N_ and
// K_ constants that setNode() writes by. The optional blocks come last and leave the fixed numbers
// alone. It appends without clearing, so it is meant to run once per object.
void StationSparkplug::defineNode(bool para_gateway, bool para_writable, bool para_control)
{
    std::vector<SparkplugMetricDef>& d = nodeDefs_;
    d.push_back(state("Link/State", SPARKPLUG_STRING));
    // The number follows from the name above it, so only the name is stored while the broker is
    // away.
    d.push_back(derived("Link/State Code", SPARKPLUG_UINT8));
    d.push_back(state("Link/Reason", SPARKPLUG_STRING));
    // No difference exceeds an infinite band, so the count goes out at the maximum interval and
    // not each time it grows.
    d.push_back(def("Link/Cycles", SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    // The percentiles come from the link's histogram, whose bins step by a
    // fifth or so: a move by half is news, a bin's step is not.
    d.push_back(def("Link/Cycle Period p50", SPARKPLUG_DOUBLE, "ms", SPARKPLUG_DEADBAND_PERCENT, 50));
    d.push_back(def("Link/Cycle Period p99", SPARKPLUG_DOUBLE, "ms", SPARKPLUG_DEADBAND_PERCENT, 50));
    d.push_back(derived("Link/Nodes Listed", SPARKPLUG_UINT32));
    d.push_back(derived("Link/Nodes Present", SPARKPLUG_UINT32));
    d.push_back(derived("Link/Nodes Stale", SPARKPLUG_UINT32));
    d.push_back(derived("Alarms/Error", SPARKPLUG_UINT32));
    d.push_back(derived("Alarms/Warning", SPARKPLUG_UINT32));
    d.push_back(derived("Alarms/Info", SPARKPLUG_UINT32));
    d.push_back(state("Alarms/Newest", SPARKPLUG_STRING));
    for (int k = 0; k < STAT_CHECKS; k++) {
        // Unlike the cycle count these have no band: a refused frame is a change worth reporting.
        d.push_back(def(kRefusedNames[k], SPARKPLUG_UINT64, nullptr));
    }
    d.push_back(state("Commands/Last Result", SPARKPLUG_STRING));
    d.push_back(def("Properties/Version", SPARKPLUG_STRING, nullptr));
    d.push_back(def("Properties/Commit", SPARKPLUG_STRING, nullptr));
    const SparkplugDeadbandKind abs = SPARKPLUG_DEADBAND_ABSOLUTE;
    const SparkplugHistory store = SPARKPLUG_HISTORY_STORE;
    // Writability changes only a flag. The set points are defined either way, so the metric
    // numbers are the same for a read-only station.
    const bool w = para_writable;
    d.push_back(def("Station/Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
    d.push_back(def("Station/Dispatch Mode", SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
    // The values are whole numbers, so a band of 0.5 passes a step of 1 and holds back only an
    // unchanged value.
    d.push_back(def("Station/Active Power Set", SPARKPLUG_INT32, "kW", abs, 0.5, store, w));
    d.push_back(def("Station/Reactive Power Set", SPARKPLUG_INT32, "kvar", abs, 0.5, store, w));
    d.push_back(def("Station/Active Power", SPARKPLUG_INT32, "kW", abs, 0.5));
    d.push_back(def("Station/Reactive Power", SPARKPLUG_INT32, "kvar", abs, 0.5));
    d.push_back(def("Station/Available Discharge", SPARKPLUG_INT32, "kW", abs, 0.5));
    d.push_back(def("Station/Available Charge", SPARKPLUG_INT32, "kW", abs, 0.5));
    if (para_gateway) {
        d.push_back(def("Gateway/Clients", SPARKPLUG_UINT32, nullptr));
        d.push_back(state("Gateway/Watchdog", SPARKPLUG_STRING));
    }
    if (para_control) {
        // Taken before the block's first append, because the block starts two numbers later when
        // the gateway metrics are there. Without control it keeps its negative start value, which
        // setNode() and controlMetric() take to mean that there is no block.
        controlBase_ = static_cast<int>(d.size());
        d.push_back(state("Control/Task", SPARKPLUG_STRING));
        d.push_back(state("Control/Remote", SPARKPLUG_BOOLEAN));
        d.push_back(state("Control/FFR State", SPARKPLUG_STRING));
        d.push_back(state("Control/FVR State", SPARKPLUG_STRING));
        d.push_back(state("Control/FPU State", SPARKPLUG_STRING));
        d.push_back(def("Control/Frequency", SPARKPLUG_DOUBLE, "Hz", abs, 0.001));
        d.push_back(def("Control/Voltage", SPARKPLUG_DOUBLE, "V", abs, 1));
        d.push_back(def("Control/Delta P", SPARKPLUG_DOUBLE, "kW", abs, 0.5));
        d.push_back(def("Control/Delta Q", SPARKPLUG_DOUBLE, "kvar", abs, 0.5));
        // In the control block only the three enables and the wave test follow para_writable; the
        // task, states and measured values stay read-only.
        d.push_back(def("Control/FFR Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
        d.push_back(def("Control/FVR Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
        d.push_back(def("Control/FPU Enable", SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
        d.push_back(def("Control/Wave Test", SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, store, w));
    }
    nodeCount_ = static_cast<int>(d.size());
}

// The list does not depend on the single EAU, so define() builds it once and hands it to each of
// them. Its order is that of EauMetric, then the status bits, then EauTail.
std::vector<SparkplugMetricDef> StationSparkplug::eauDefs(const ChangeRules& para_rules)
{
    std::vector<SparkplugMetricDef> d;
    // Indexed by the picture's value number k; the table in setEau() turns the same k into the
    // metric's number, so the two must agree.
    static const char* const names[EAU_VALUES]
        = { "Voltage/A", "Voltage/B", "Voltage/C", "Voltage/Transient", "Frequency", "Active Power", "Reactive Power" };
    // Indexed by ValueKind, so the order here is that of its numbering.
    static const char* const units[VALUE_KINDS] = { "kV", "Hz", "kW" };
    for (int k = 0; k < EAU_VALUES; k++) {
        const ValueKind kind = eauValueKind(k);
        // Reactive power takes its kind's change rule like the others, but the unit cannot come
        // from the kind and is replaced by kvar.
        d.push_back(measured(names[k], k == EAU_REACTIVE_POWER ? "kvar" : units[kind], para_rules.of(kind)));
    }
    d.push_back(derived("Status", SPARKPLUG_UINT16));
    for (int b = 0; b < kEauStatusBitCount; b++) {
        // Bit b lands at E_BITS + b, where setEau() looks for it, because both loops walk
        // kEauStatusBits in the same order.
        d.push_back(state(keep(std::string("Status/") + kEauStatusBits[b].name), SPARKPLUG_BOOLEAN));
    }
    d.push_back(state("Severity", SPARKPLUG_STRING));
    d.push_back(state("Quality", SPARKPLUG_STRING));
    d.push_back(derived("Stale", SPARKPLUG_BOOLEAN));
    d.push_back(def("Age", SPARKPLUG_INT64, "ms", SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    return d;
}

// Unlike the EAUs, each CCU gets a list of its own, as its length depends on which slots have a
// converter. While building it, this notes in para_dev where each slot's block starts, which
// setCcu() and pcsSetPoint() rely on.
std::vector<SparkplugMetricDef> StationSparkplug::ccuDefs(const sCCU& para_ccu, CcuDevice* para_dev, bool para_writable)
{
    std::vector<SparkplugMetricDef> d;
    d.push_back(state("Quality", SPARKPLUG_STRING));
    d.push_back(derived("Stale", SPARKPLUG_BOOLEAN));
    d.push_back(def("Age", SPARKPLUG_INT64, "ms", SPARKPLUG_DEADBAND_ABSOLUTE, EVERY_INTERVAL));
    const SparkplugDeadbandKind abs = SPARKPLUG_DEADBAND_ABSOLUTE;
    const SparkplugHistory none = SPARKPLUG_HISTORY_NONE;
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        const PcsSlotState st = pcsSlotState(para_ccu, k);
        // An empty slot gets no metrics and its slotBase is not touched. It has to be negative
        // beforehand, since that is how the readers know to skip the slot.
        if (st == PCS_SLOT_EMPTY) {
            continue;
        }
        // Slots count from 0 in the code and from 1 in the names: k = 0 becomes "PCS 1/".
        const std::string p = "PCS " + std::to_string(k + 1) + "/";
        const size_t first = d.size();
        // The first block starts at C_HEAD, which is 3. If slot 0 is disabled it takes number 3
        // alone and slot 1 starts at 4; if it is enabled, slot 1 starts at 12 +
        // kPcsStatusBitCount.
        para_dev->slotBase[k] = static_cast<int>(first);
        para_dev->slotEnabled[k] = st == PCS_SLOT_ENABLED;
        // Each of the converter's metrics carries its configured address.
        const auto addressed = [&] {
            // Covers what has been appended since `first`, so it must run after the block is
            // complete. That is why both ways out of the slot call it.
            for (size_t i = first; i < d.size(); i++) {
                d[i].pcsAddress = para_ccu.cfg.pcs_address[k];
            }
        };
        d.push_back(state(keep(p + "State"), SPARKPLUG_STRING));
        if (st != PCS_SLOT_ENABLED) {
            addressed();
            continue;
        }
        // The converters' words count whole kW, kvar and percent: any whole step.
        d.push_back(def(keep(p + "Active Power"), SPARKPLUG_INT32, "kW", abs, 0.5));
        d.push_back(def(keep(p + "Reactive Power"), SPARKPLUG_INT32, "kvar", abs, 0.5));
        // These two are what pcsSetPoint() recognises when a command names a metric. Unlike the
        // station's set points they are not stored while the broker is away.
        d.push_back(def(keep(p + "Active Power Set"), SPARKPLUG_INT32, "kW", abs, 0.5, none, para_writable));
        d.push_back(def(keep(p + "Reactive Power Set"), SPARKPLUG_INT32, "kvar", abs, 0.5, none, para_writable));
        d.push_back(def(keep(p + "Charge Limit"), SPARKPLUG_UINT8, "%", abs, 0.5));
        d.push_back(def(keep(p + "Discharge Limit"), SPARKPLUG_UINT8, "%", abs, 0.5));
        d.push_back(derived(keep(p + "Status"), SPARKPLUG_UINT16));
        d.push_back(state(keep(p + "Severity"), SPARKPLUG_STRING));
        for (int b = 0; b < kPcsStatusBitCount; b++) {
            d.push_back(state(keep(p + "Status/" + kPcsStatusBits[b].name), SPARKPLUG_BOOLEAN));
        }
        addressed();
    }
    return d;
}

// Registers the node's metrics first, then the EAUs, then the CCUs, and must succeed before set()
// is used. It stops at the first refusal with -1 and a text in para_error; what was registered
// before that stays registered.
int StationSparkplug::define(SparkplugNode& para_node, const sECatData& para_data,
    const StationSparkplugSetup& para_setup, std::string* para_error)
{
    defineNode(para_setup.gateway, para_setup.writable, para_setup.control);
    if (para_node.setNodeMetrics(nodeDefs_.data(), nodeDefs_.size()) < 0) {
        *para_error = "the node's metrics were refused";
        return -1;
    }
    const std::vector<SparkplugMetricDef> eau = eauDefs(para_setup.rules);
    // eau_[i] and the snapshot's eau[i] are paired by index alone, so both must keep the order of
    // eauArray. The same holds for the CCUs below.
    eauCount_ = para_data.eauIndex;
    for (int i = 0; i < eauCount_; i++) {
        const std::string name = "EAU-" + std::to_string(para_data.eauArray[i]->cfg.address);
        eau_[i].device = para_node.addDevice(keep(name), eau.data(), eau.size());
        if (eau_[i].device < 0) {
            *para_error = "device " + name + " was refused";
            return -1;
        }
    }
    ccuCount_ = para_data.ccuIndex;
    for (int j = 0; j < ccuCount_; j++) {
        const sCCU& c = *para_data.ccuArray[j];
        CcuDevice& d = ccu_[j];
        d.address = c.cfg.address;
        // Fills d's slot table as well as returning the list, so the blocks' places are known
        // before the device has its number.
        const std::vector<SparkplugMetricDef> defs = ccuDefs(c, &d, para_setup.writable);
        const std::string name = "CCU-" + std::to_string(d.address);
        d.device = para_node.addDevice(keep(name), defs.data(), defs.size());
        if (d.device < 0) {
            *para_error = "device " + name + " was refused";
            return -1;
        }
    }
    return 1;
}

// The way back from a device number to the CCU's index, or -1 for any other device. After a
// successful define() device numbers are 0 or more, so the node's own -1 matches no CCU.
int StationSparkplug::ccuOfDevice(int para_device) const
{
    for (int j = 0; j < ccuCount_; j++) {
        if (ccu_[j].device == para_device) {
            return j;
        }
    }
    return -1;
}

// Turns a node metric's number into its K_ number, or -1 outside the control block. With a base of
// 31, metric 33 gives 2 and metric 30 gives -1.
int StationSparkplug::controlMetric(int para_metric) const
{
    // The test for a negative base has to come first: with a base of -1, metric 0 would otherwise
    // pass the range check and come out as control metric 1.
    if (controlBase_ < 0 || para_metric < controlBase_ || para_metric >= controlBase_ + K_METRICS) {
        return -1;
    }
    return para_metric - controlBase_;
}

// Finds the converter slot, counted from 0, whose set point a CCU metric is. *para_active tells
// active from reactive power and is written only when a slot is found.
int StationSparkplug::pcsSetPoint(int para_j, int para_metric, bool* para_active) const
{
    const CcuDevice& d = ccu_[para_j];
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        // A disabled slot has one metric, so its offsets reach into the next block. With slot 0
        // disabled at 3 and slot 1 at 4, 3 + P_ACTIVE_SET is 6, which is slot 1's reactive power
        // and no set point.
        if (d.slotBase[k] >= 0 && d.slotEnabled[k]
            && (para_metric == d.slotBase[k] + P_ACTIVE_SET || para_metric == d.slotBase[k] + P_REACTIVE_SET)) {
            *para_active = para_metric == d.slotBase[k] + P_ACTIVE_SET;
            return k;
        }
    }
    return -1;
}

// --- the snapshot into the metrics -------------------------------------------------

void StationSparkplug::setNode(SparkplugNode& n, const LinkSnapshot& s, const StationPicture& pic) const
{
    // Device number -1 stands for the node itself.
    const int me = -1;
    const SnapshotHealth& h = s.health;
    // A part that the snapshot lacks is skipped, not written as zero, so its metrics keep what
    // they last had. The sections below follow the same rule.
    if (h.present) {
        n.setString(me, N_LINK_STATE, linkStateName(h.state));
        n.setInt(me, N_LINK_STATE_CODE, h.state);
        n.setString(me, N_LINK_REASON, h.reason ? h.reason : "");
        n.setInt(me, N_NODES_LISTED, static_cast<int64_t>(h.nodesListed));
        n.setInt(me, N_NODES_PRESENT, static_cast<int64_t>(h.nodesPresent));
        n.setInt(me, N_NODES_STALE, static_cast<int64_t>(h.nodesStale));
        // The picture's headline: its counts and its newest alarm.
        const PictureAlarms& a = pic.alarms;
        n.setInt(me, N_ALARMS_ERROR, a.count[EVENT_ERROR]);
        n.setInt(me, N_ALARMS_WARNING, a.count[EVENT_WARNING]);
        n.setInt(me, N_ALARMS_INFO, a.count[EVENT_INFO]);
        char text[SPARKPLUG_STRING_MAX] = "";
        if (a.newest >= 0) {
            // `newest` is an index into the health's alarms and negative when there is none. The
            // text then stays empty, which clears the previous alarm from the metric.
            alarmText(h.alarms[a.newest], text, sizeof text);
        }
        n.setString(me, N_ALARM_NEWEST, text);
    }
    n.setInt(me, N_CYCLES, static_cast<int64_t>(s.stats.cycles));
    // Before the first measured period there is no percentile, and a 0 ms would read as a real
    // one.
    if (s.stats.periods > 0 && s.p50Ns >= 0) {
        // Nanoseconds to milliseconds: 20000000 becomes 20.
        n.setDouble(me, N_PERIOD_P50, static_cast<double>(s.p50Ns) / 1e6);
        n.setDouble(me, N_PERIOD_P99, static_cast<double>(s.p99Ns) / 1e6);
    }
    // The statistics count refusals per frame kind and check, while the metric is per check: 2 in
    // one kind and 3 in another give 5.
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
    // Both are needed: the block must have been defined, or the sums below would hit unrelated
    // node metrics, and the snapshot must carry control data.
    if (controlBase_ >= 0 && pic.control.present) {
        const SnapshotControl& c = pic.control;
        const int b = controlBase_;
        n.setString(me, b + K_TASK, c.task);
        n.setBool(me, b + K_REMOTE, c.remote);
        // The functions are held by place: fn[0] is FFR with frequency and delta P, fn[1] is FVR
        // with voltage and delta Q, fn[2] is FPU.
        n.setString(me, b + K_FFR_STATE, c.fn[0].state);
        n.setString(me, b + K_FVR_STATE, c.fn[1].state);
        n.setString(me, b + K_FPU_STATE, c.fn[2].state);
        // NaN or infinity is not sent; the metric is simply not written this time. The voltage is
        // treated alike.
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
    if (s.gateway.present && nodeCount_ > N_GW_CLIENTS) {
        const GatewayCounters& g = s.gateway.counters;
        n.setInt(me, N_GW_CLIENTS, g.clients);
        // Any watchdog state other than lapsed or armed reads "idle".
        n.setString(me, N_GW_WATCHDOG,
            g.watchdogState == GW_WATCHDOG_LAPSED      ? "lapsed"
                : g.watchdogState == GW_WATCHDOG_ARMED ? "armed"
                                                       : "idle");
    }
}

void StationSparkplug::setEau(SparkplugNode& n, const LinkSnapshot& s, int i, const StationPicture& pic) const
{
    const SnapshotEau& e = s.eau[i];
    const int dev = eau_[i].device;
    const sEAUAI& a = e.record.recvFromAi;
    // The picture's values; a value that is not fresh goes with the stale
    // quality property (the one stale rule's Sparkplug form).
    const PictureEau& pe = pic.eau[i];
    // The picture's verdict marks the measurements, while the Stale metric further down takes the
    // snapshot's own flag.
    const bool stale = pe.quality.stale;
    static const size_t metric[EAU_VALUES] = { E_UA, E_UB, E_UC, E_UT, E_FREQUENCY, E_ACTIVE, E_REACTIVE };
    for (int k = 0; k < EAU_VALUES; k++) {
        // An old value is still written, with the flag telling the reader that it is not fresh.
        n.setDouble(dev, metric[k], pe.value[k].value, stale);
    }
    const uint16_t word = a.status.value;
    n.setInt(dev, E_STATUS, word);
    for (int b = 0; b < kEauStatusBitCount; b++) {
        // Shifts the named bit down to place 0: a word of 5 gives true for bits 0 and 2 and false
        // for bit 1.
        n.setBool(dev, E_BITS + b, (word >> kEauStatusBits[b].bit) & 1u);
    }
    // The tail's place depends on the number of named bits: with 6 of them it starts at 14, so the
    // severity is 14, the quality 15, the stale flag 16 and the age 17.
    const size_t tail = E_BITS + kEauStatusBitCount;
    n.setString(dev, tail + E_SEVERITY, statusSeverityName(pe.severity));
    setQuality(n, dev, tail + E_QUALITY, s, e.why, e.stale, e.ageMs);
    // With health data, a device is offline only when it is not listed; one that is listed but
    // stale stays online with its values marked. Without health data the plain listed flag
    // decides.
    n.setDeviceOnline(dev, s.health.present ? e.why != NODE_NOT_LISTED : e.listed);
}

void StationSparkplug::setCcu(SparkplugNode& n, const LinkSnapshot& s, int j, const StationPicture& pic) const
{
    const SnapshotCcu& c = s.ccu[j];
    const CcuDevice& d = ccu_[j];
    setQuality(n, d.device, C_QUALITY, s, c.why, c.stale, c.ageMs);
    for (int k = 0; k < CCU_PCS_NUMBER; k++) {
        const int base = d.slotBase[k];
        if (base < 0) {
            continue;
        }
        // The state is read afresh from each snapshot, but which metrics exist was settled in
        // define(). A slot that was disabled then shows only its state, even if it is enabled
        // later.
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
        // Set points come from what is sent to the CCU, not from what it reports, so they carry no
        // stale flag.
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

// Every metric written here comes from one snapshot, so the values belong together. The loops stop
// at the smaller of the snapshot's and the defined count, as a device beyond either has no data or
// no number.
void StationSparkplug::set(SparkplugNode& para_node, const LinkSnapshot& para_snap) const
{
    StationPicture scratch;
    // The picture returned may lie in `scratch`, so `scratch` has to live until the last use of
    // `pic`.
    const StationPicture& pic = stationPicture(para_snap, &scratch);
    setNode(para_node, para_snap, pic);
    for (int i = 0; i < para_snap.eauCount && i < eauCount_; i++) {
        setEau(para_node, para_snap, i, pic);
    }
    for (int j = 0; j < para_snap.ccuCount && j < ccuCount_; j++) {
        setCcu(para_node, para_snap, j, pic);
    }
}

// The version and commit are in no snapshot and set() does not write them, so this has to be
// called as well, after define().
void StationSparkplug::setConstants(SparkplugNode& para_node) const
{
    para_node.setString(-1, N_VERSION, VEXA_VERSION);
    para_node.setString(-1, N_COMMIT, VEXA_COMMIT);
}

// The result of a command comes from the caller, not from a snapshot. The metric is defined as a
// state, so successive results are stored while the broker is away.
void StationSparkplug::setCommandResult(SparkplugNode& para_node, const char* para_text) const
{
    para_node.setString(-1, N_COMMAND_RESULT, para_text);
}
