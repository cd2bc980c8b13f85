// The Sparkplug B edge node's data messages: the metrics that changed
// beyond their deadband or passed their maximum interval, and the stored
// records sent, marked historical, once the node publishes again.
#include <vexa/sparkplug_node.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "sparkplug_node_parts.h"
#include "sparkplug_payload.h"

using namespace sparkplug_node_parts;

void SparkplugNode::data(int para_device, uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out)
{
    SparkplugMetricSet& set = *metricsOf(para_device);
    std::vector<SparkplugOutMetric> ms;
    std::vector<size_t> sent;
    for (size_t i = 0; i < set.count(); ++i) {
        // Stored metrics travel as records (drainStore), every change of
        // them; here only when the maximum interval asks for them again.
        const bool due = set.def(i).history == SPARKPLUG_HISTORY_STORE ? set.stale(i, para_mono, options_.maxIntervalMs)
                                                                       : set.due(i, para_mono, options_.maxIntervalMs);
        if (!due)
            continue;
        ms.push_back({ &set.def(i), set.alias(i), stampOf(set, i, para_now), &set.current(i), false, false, false });
        sent.push_back(i);
    }
    if (ms.empty())
        return;
    const int seq = static_cast<int>(nextSeq());
    const bool node = para_device == -1;
    para_out.push_back({ topic(node ? "NDATA" : "DDATA", para_device),
        sparkplugEncode(para_now, seq, ms.data(), ms.size()), 0, node ? SPARKPLUG_NDATA : SPARKPLUG_DDATA });
    for (size_t i : sent)
        set.reported(i, para_mono);
}

void SparkplugNode::drainStore(uint64_t para_mono, std::vector<Outgoing>& para_out)
{
    const uint64_t mono = para_mono;
    // Called with mutex_ held, once the node is born: the records oldest
    // first, consecutive ones of the same device in one message.
    const uint64_t now = wallMs();
    uint64_t historical = 0;
    uint64_t absent = 0;
    while (storeCount_ > 0) {
        const int device = store_[storeHead_].device;
        std::vector<SparkplugOutMetric> ms;
        while (storeCount_ > 0 && store_[storeHead_].device == device && ms.size() < HISTORY_BATCH) {
            const StoreRecord& r = store_[storeHead_];
            SparkplugMetricSet& set = *metricsOf(r.device);
            if (r.device == -1 || devices_[static_cast<size_t>(r.device)].born) {
                ms.push_back(
                    { &set.def(r.metric), set.alias(r.metric), r.timestamp, &r.value, false, false, r.historical });
                set.reported(r.metric, mono);
                if (r.historical)
                    ++historical;
            } else {
                ++absent;
            }
            storeHead_ = (storeHead_ + 1) % store_.size();
            --storeCount_;
        }
        if (ms.empty())
            continue;
        // The payload is encoded here, before the ring's slots are reused.
        const int seq = static_cast<int>(nextSeq());
        const bool node = device == -1;
        para_out.push_back({ topic(node ? "NDATA" : "DDATA", device), sparkplugEncode(now, seq, ms.data(), ms.size()),
            0, node ? SPARKPLUG_NDATA : SPARKPLUG_DDATA, ms.size() });
    }
    counters_.historicalSent += historical;
    if (historical > 0)
        logLine("sparkplug: %llu stored records sent, marked historical", static_cast<unsigned long long>(historical));
    // A device that left has no session to carry its records: its DDEATH
    // says it went, its next DBIRTH what it is then. Routine, and no loss
    // of the store's: counted apart from Store Dropped.
    if (absent > 0) {
        counters_.storeAbsent += absent;
        logLine("sparkplug: %llu stored records of devices no longer present not sent (their DDEATH tells)",
            static_cast<unsigned long long>(absent));
    }
}
