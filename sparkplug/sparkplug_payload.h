// Encoding of Sparkplug B payloads and decoding of commands, over the
// protobuf-c code generated from sparkplug_b.proto.
#ifndef VEXA_SPARKPLUG_PAYLOAD_H
#define VEXA_SPARKPLUG_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <vexa/sparkplug_metrics.h>

// One metric of a payload being built.
struct SparkplugOutMetric {
    const SparkplugMetricDef* def;
    uint64_t alias;
    uint64_t timestamp;
    const SparkplugValue* value;
    bool withName; // births name every metric; data messages use the alias alone
    bool withProperties; // births carry the units
    bool historical;
};

// The payload bytes; para_seq < 0 leaves seq out (NDEATH).
std::vector<uint8_t> sparkplugEncode(
    uint64_t para_timestamp, int para_seq, const SparkplugOutMetric* para_metrics, size_t para_count);

// One metric of a received command: its name (null when sent by alias alone),
// its alias (has_alias false: none), its datatype (0: not given) and value.
struct SparkplugInMetric {
    const char* name;
    bool hasAlias;
    uint64_t alias;
    uint32_t datatype;
    bool hasValue;
    double d;
    int64_t i;
    bool b;
    const char* s;
    uint32_t valueKind; // 1 int, 2 long, 3 float, 4 double, 5 boolean, 6 string, 0 none
};

// Calls para_fn for every metric of a payload: 1, or -1 when the bytes are
// not a payload.
int sparkplugDecodeMetrics(const uint8_t* para_data, size_t para_size,
    void (*para_fn)(void* ctx, const SparkplugInMetric& para_metric), void* para_ctx);

// The value of a command metric converted to a metric definition's type: 1,
// or -1 when the types do not fit (a string for a number, no value).
int sparkplugCommandValue(
    const SparkplugMetricDef& para_def, const SparkplugInMetric& para_in, SparkplugValue& para_out);

#endif
