// The station as Prometheus metrics: one snapshot formatted into the text
// exposition format (PromText), for the /metrics endpoint and for
// node_exporter's textfile collector. It only formats the snapshot, the
// station state link health computed in it included; docs/fleet.md lists the
// metrics and their labels.
//
// Named by Prometheus' conventions: units in the name (seconds, watts, vars),
// counters ending in _total, an enumeration as one series per value with the
// value 1 for the current one, labels only of bounded sets (node addresses
// come from the station file). The values of a node whose data is not current
// (the view's "stale") are left out rather than shown old.
#ifndef VEXA_OUTPUTS_STATION_METRICS_H
#define VEXA_OUTPUTS_STATION_METRICS_H

#include <vexa/prom_text.h>
#include <vexa/snapshot.h>

// What the snapshot does not hold.
struct StationMetricsInfo {
    double processStartSeconds = 0; // the process' start, Unix time
};

// The cycle period histogram's bucket bounds (ns): each one an upper edge of
// a bin of the link's own histogram (TransmitStats.h), so the cumulative
// counts are exact. Quarter octaves from 2^20 ns (1.05 ms) to 2^25 ns
// (33.6 ms), octaves around them.
constexpr int STATION_PERIOD_BUCKETS = 29;
extern const int64_t kStationPeriodBucketNs[STATION_PERIOD_BUCKETS];

// Clears para_out and formats the snapshot into it. Once the buffer has grown
// to a station's size, a call allocates nothing. 1, or -1 when the builder
// refused a name (a fault of this code: para_out->error() tells it).
int formatStationMetrics(const LinkSnapshot& para_snap, const StationMetricsInfo& para_info, PromText* para_out);

#endif
