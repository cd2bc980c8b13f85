// What the node's source files share (sparkplug_node.cpp: setup and the
// caller's side; sparkplug_session.cpp: the node's thread, the connection
// and the session; sparkplug_births.cpp; sparkplug_data.cpp: data messages
// and the store; sparkplug_commands.cpp: commands and the primary host's
// STATE): the namespace, the clocks, the node's own metrics, a message on
// its way out. Private to the library.
#ifndef VEXA_SPARKPLUG_SPARKPLUG_NODE_PARTS_H
#define VEXA_SPARKPLUG_SPARKPLUG_NODE_PARTS_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include <vexa/clocks.h>
#include <vexa/sparkplug_node.h>

namespace sparkplug_node_parts {

inline constexpr const char* NAMESPACE = "spBv1.0";
inline constexpr int CONNACK_TIMEOUT_MS = 5000;
inline constexpr size_t HISTORY_BATCH = 64; // stored records per data message

inline uint64_t wallMs()
{
    return static_cast<uint64_t>(clockRealtimeNs()) / 1000000u;
}

inline uint64_t monoMs()
{
    return static_cast<uint64_t>(clockMonotonicNs()) / 1000000u;
}

// The node's own metrics, ahead of the caller's node metrics.
enum BuiltIn : size_t {
    BUILTIN_BDSEQ = 0,
    BUILTIN_REBIRTH,
    BUILTIN_LAST_REFUSED,
    BUILTIN_REFUSED_COUNT,
    BUILTIN_STORE_DROPPED,
    BUILTIN_REBIRTHS_LIMITED,
    BUILTIN_COUNT,
};

inline const SparkplugMetricDef BUILTIN_DEFS[BUILTIN_COUNT] = {
    { SPARKPLUG_METRIC_BDSEQ, SPARKPLUG_INT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
    { SPARKPLUG_METRIC_REBIRTH, SPARKPLUG_BOOLEAN, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, true },
    { SPARKPLUG_METRIC_LAST_REFUSED, SPARKPLUG_STRING, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE,
        false },
    { SPARKPLUG_METRIC_REFUSED_COUNT, SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE,
        false },
    { SPARKPLUG_METRIC_STORE_DROPPED, SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE,
        false },
    { SPARKPLUG_METRIC_REBIRTHS_LIMITED, SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE,
        false },
};

} // namespace sparkplug_node_parts

struct SparkplugNode::Outgoing {
    std::string topic;
    std::vector<uint8_t> payload;
    int qos;
    SparkplugMessageKind kind;
    size_t records = 0; // stored records it carries
};

#endif
