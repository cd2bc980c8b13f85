// The metric model of a Sparkplug B edge node: a fixed list of metric
// definitions per device (and one for the node itself), the values the caller
// sets, and the report-by-exception decision of what goes into the next
// NDATA/DDATA.
//
// A metric's value is held twice: the current value the caller set, and the
// value last reported to the broker. A metric is reported when the two differ
// beyond the metric's deadband, or when its last report is older than the
// node's maximum interval. Births report every metric and reset the reported
// value to the current one.
//
// Nothing here allocates once the set is built; a string value is copied into
// the metric's own fixed buffer (SPARKPLUG_STRING_MAX bytes, longer strings
// are cut at a character boundary).
#ifndef VEXA_SPARKPLUG_SPARKPLUG_METRICS_H
#define VEXA_SPARKPLUG_SPARKPLUG_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <vexa/change_detect.h>

// Sparkplug B 3.0 data types (the payload's DataType enumeration) that a
// metric of ours may have.
enum SparkplugDataType : uint32_t {
    SPARKPLUG_INT8 = 1,
    SPARKPLUG_INT16 = 2,
    SPARKPLUG_INT32 = 3,
    SPARKPLUG_INT64 = 4,
    SPARKPLUG_UINT8 = 5,
    SPARKPLUG_UINT16 = 6,
    SPARKPLUG_UINT32 = 7,
    SPARKPLUG_UINT64 = 8,
    SPARKPLUG_FLOAT = 9,
    SPARKPLUG_DOUBLE = 10,
    SPARKPLUG_BOOLEAN = 11,
    SPARKPLUG_STRING = 12,
    SPARKPLUG_DATETIME = 13, // milliseconds since the epoch, UTC
    SPARKPLUG_TEXT = 14,
};

// How far a numeric value must move from the last reported one before it is
// reported again: the host's change detection (change_detect.h), whose
// ChangeDeadband these are. Booleans and strings report every change.
enum SparkplugDeadbandKind {
    SPARKPLUG_DEADBAND_NONE = CHANGE_DEADBAND_NONE, // any change
    SPARKPLUG_DEADBAND_ABSOLUTE = CHANGE_DEADBAND_ABSOLUTE, // |new - reported| > deadband
    SPARKPLUG_DEADBAND_PERCENT = CHANGE_DEADBAND_PERCENT, // |new - reported| > deadband % of |reported|
};

// Whether a metric's changes are kept while the node cannot publish, and sent
// afterwards marked historical (alarms, events, state changes). Plain
// measurements are not: their current value goes out in the next birth.
enum SparkplugHistory {
    SPARKPLUG_HISTORY_NONE = 0,
    SPARKPLUG_HISTORY_STORE = 1,
};

struct SparkplugMetricDef {
    const char* name; // "Voltage/L1", "Node Control/Rebirth": '/' separates folders
    uint32_t datatype; // SparkplugDataType
    const char* units; // engineering units, the "engUnit" property of the birth; null for none
    SparkplugDeadbandKind deadbandKind;
    double deadband;
    SparkplugHistory history;
    bool writable; // a DCMD/NCMD write of it is handed to the command handler
    // Reported at least this often (ms), when shorter than the node's
    // maximum interval; 0: the node's.
    uint32_t maxIntervalMs = 0;
    // The configured PCS address of the converter the metric is a value of
    // (<pcs address="1022">), the birth's "pcsAddress" property (UInt16):
    // an attribute beside the converter's name, which the metric's folder
    // ("PCS 2/") and its device ("CCU-102") give. -1: none.
    int32_t pcsAddress = -1;
};

// The birth's metric property naming the configured PCS address.
constexpr const char* SPARKPLUG_PCS_ADDRESS_KEY = "pcsAddress";

constexpr size_t SPARKPLUG_STRING_MAX = 128; // bytes of a string value, with the terminating 0

struct SparkplugValue {
    bool isNull;
    double d; // FLOAT, DOUBLE
    int64_t i; // the integer types, DATETIME (UINT64 stored as its bit pattern)
    bool b; // BOOLEAN
    char s[SPARKPLUG_STRING_MAX]; // STRING, TEXT
    // The value is the last known, not a current one (its node's data is
    // stale): sent with the "Quality" property SPARKPLUG_QUALITY_STALE. A
    // change of it is reported like a change of the value.
    bool stale;
};

// The "Quality" metric property (Int32) a stale value carries: the OPC
// convention Sparkplug B consumers read, 500 stale (192 would be good, which
// a metric without the property is).
constexpr const char* SPARKPLUG_QUALITY_KEY = "Quality";
constexpr int32_t SPARKPLUG_QUALITY_STALE = 500;

// The definition's change rule, for the host's change detection.
ChangeRule sparkplugChangeRule(const SparkplugMetricDef& para_def);

// Does `now` differ from `reported` enough to be reported, for this
// definition? Null, stale, booleans and strings: any change; numbers: the
// change detection's deadband (changeBeyondDeadband).
bool sparkplugBeyondDeadband(
    const SparkplugMetricDef& para_def, const SparkplugValue& para_reported, const SparkplugValue& para_now);

// Values from the caller's types, converted to the metric's type.
void sparkplugValueSetDouble(const SparkplugMetricDef& para_def, SparkplugValue& para_value, double para_v);
void sparkplugValueSetInt(const SparkplugMetricDef& para_def, SparkplugValue& para_value, int64_t para_v);
void sparkplugValueSetString(SparkplugValue& para_value, const char* para_s);

// One device's (or the node's) metrics: definitions, current and reported
// values, the time of each metric's last report, and its alias.
class SparkplugMetricSet {
public:
    // Copies the definitions (their strings must outlive the set); the
    // aliases are firstAlias, firstAlias + 1, ...
    void init(const SparkplugMetricDef* para_defs, size_t para_count, uint64_t para_first_alias);

    size_t count() const { return defs_.size(); }
    const SparkplugMetricDef& def(size_t para_index) const { return defs_[para_index]; }
    uint64_t alias(size_t para_index) const { return firstAlias_ + para_index; }
    const SparkplugValue& current(size_t para_index) const { return current_[para_index]; }
    SparkplugValue& current(size_t para_index) { return current_[para_index]; }
    uint64_t changedAt(size_t para_index) const { return changedAt_[para_index]; }

    // The index of the metric with that name or alias, or -1.
    int find(const char* para_name) const;
    int findAlias(uint64_t para_alias) const;

    // Marks the current value as set at `para_ms` (the metric's timestamp).
    void touch(size_t para_index, uint64_t para_ms) { changedAt_[para_index] = para_ms; }

    // Should the metric go into the next data message at time para_ms?
    // para_max_interval_ms 0: no maximum interval.
    bool due(size_t para_index, uint64_t para_ms, uint32_t para_max_interval_ms) const;
    // Has the maximum interval passed since its last report? (0: never.)
    bool stale(size_t para_index, uint64_t para_ms, uint32_t para_max_interval_ms) const
    {
        return para_max_interval_ms != 0 && para_ms - reportedAt_[para_index] >= para_max_interval_ms;
    }
    // The metric was reported (in a birth or a data message) at para_ms.
    void reported(size_t para_index, uint64_t para_ms);
    // Every metric reported (a birth).
    void reportedAll(uint64_t para_ms);

private:
    std::vector<SparkplugMetricDef> defs_;
    std::vector<SparkplugValue> current_;
    std::vector<SparkplugValue> reported_;
    std::vector<uint64_t> reportedAt_;
    std::vector<uint64_t> changedAt_;
    uint64_t firstAlias_ = 0;
};

#endif
