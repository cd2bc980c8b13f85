// Encoding of Sparkplug B payloads and decoding of commands, over the
// protobuf-c code generated from sparkplug_b.proto.
#ifndef VEXA_SPARKPLUG_SPARKPLUG_PAYLOAD_H
#define VEXA_SPARKPLUG_SPARKPLUG_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <vexa/command_value.h>
#include <vexa/sparkplug_metrics.h>

// An alias that is not sent: Sparkplug 3.0 gives Node Control/Rebirth none,
// so that a host can always send it by name.
constexpr uint64_t SPARKPLUG_NO_ALIAS = UINT64_MAX;

// One metric of a payload being built.
struct SparkplugOutMetric {
    const SparkplugMetricDef* def;
    uint64_t alias; // SPARKPLUG_NO_ALIAS: none
    uint64_t timestamp;
    const SparkplugValue* value;
    bool withName; // births (and NDEATH) name and type every metric; data messages use the alias alone
    bool withProperties; // births carry the units
    bool historical;
};

// The payload bytes; para_seq < 0 leaves seq out (NDEATH).
std::vector<uint8_t> sparkplugEncode(
    uint64_t para_timestamp, int para_seq, const SparkplugOutMetric* para_metrics, size_t para_count);

// One metric of a received command: its name (null when sent by alias alone),
// its alias (has_alias false: none), its datatype (0: not given) and value.
// A string field's bytes are also given as they came, with their length
// (nameBytes, sBytes: into the payload, valid during the call): a protobuf
// string may hold a NUL, where the decoded C string ends.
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
    uint64_t raw; // int and long: the field as it came (int_value zero-extended)
    const char* nameBytes;
    size_t nameLength;
    const char* sBytes;
    size_t sLength;
};

// Calls para_fn for every metric of a payload: 1, or -1 when the bytes are
// not a payload.
int sparkplugDecodeMetrics(const uint8_t* para_data, size_t para_size,
    void (*para_fn)(void* ctx, const SparkplugInMetric& para_metric), void* para_ctx);

// The value of a command metric as it arrived, nothing narrowed: the
// integer fields by the datatype the metric declares (Int8..Int64 signed,
// the rest unsigned; an Int8/Int16/UInt8/UInt16 whose bit pattern in
// int_value is none of its type's, or a datatype the field cannot carry, is
// malformed), a float or a double as it came, a bool, a string with its
// length. para_out->s points into para_in's bytes.
void sparkplugArrivedValue(const SparkplugInMetric& para_in, CommandValue* para_out);

// Whether a value of that kind can be written to a metric of para_def's
// datatype at all: a string for a String or Text, a number or a bool for
// the others. The command handler checks the rest.
bool sparkplugValueKindFits(const SparkplugMetricDef& para_def, const CommandValue& para_value);

#endif
