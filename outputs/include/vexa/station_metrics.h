// The station as Prometheus metrics: one snapshot formatted into the text
// exposition format (PromText), for the /metrics endpoint and for
// node_exporter's textfile collector. It only formats the snapshot, the
// station state link health computed in it included; docs/fleet.md lists the
// metrics and their labels.
//
// Named by Prometheus' conventions: units in the name (seconds, watts, vars),
// counters ending in _total, an enumeration as one series per value with the
// value 1 for the current one, labels only of bounded sets (node addresses
// come from the station file). A node's measurements carry quality="fresh"
// while current and keep their last value with quality="stale" once not
// (the view's one staleness rule), so that a series, and an alert on it,
// lasts through an outage; a node that never had data has none.
#ifndef VEXA_OUTPUTS_STATION_METRICS_H
#define VEXA_OUTPUTS_STATION_METRICS_H

#include <string>

#include <vexa/prom_text.h>
#include <vexa/snapshot.h>

// What the snapshot does not hold.
struct StationMetricsInfo {
    double processStartSeconds = 0; // the process' start, Unix time
    std::string site; // vexa_station_info's labels
    std::string station;
};

// The cycle period histogram's bucket bounds (ns): each one an upper edge of
// a bin of the link's own histogram (TransmitStats.h), so the cumulative
// counts are exact. Every bin edge (1/64 octave, at most 1.6 % wide) from
// 2^20 ns (1.05 ms) to 2^23 ns (8.39 ms), where the cycle's floor (2 ms for
// the example station, 3.5 ms for the full one) and its percentiles lie, so that histogram_quantile() is within a bin
// of the status document's p50 and p99; quarter octaves up to 2^25 ns (33.6 ms), octaves around them.
constexpr int STATION_PERIOD_BUCKETS = 3 + 192 + 8 + 5;
extern const int64_t* const kStationPeriodBucketNs;

// Clears para_out and formats the snapshot into it. Once the buffer has grown
// to a station's size, a call allocates nothing. 1, or -1 when the builder
// refused a name (a fault of this code: para_out->error() tells it).
int formatStationMetrics(const LinkSnapshot& para_snap, const StationMetricsInfo& para_info, PromText* para_out);

#endif
