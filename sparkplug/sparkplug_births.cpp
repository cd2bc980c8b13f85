// The Sparkplug B edge node's births and deaths: NBIRTH with every node
// metric, DBIRTH for each device present, DDEATH for one that left.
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

// Queues a full birth in para_out: the NBIRTH first, then a DBIRTH from deviceBirth for each
// device that is online. Nothing is sent here. Each message takes its sequence number as it is
// queued, so para_out has to go out in the order it was filled. A later departure is queued by
// deviceDeath, which draws on the same sequence.
void SparkplugNode::births(uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out)
{
    // Called with mutex_ held. NBIRTH starts the sequence again at 0.
    nodeEverBorn_ = true;
    seq_ = 0;
    lastBirthMs_ = para_mono;
    nodeMetrics_.current(BUILTIN_BDSEQ).isNull = false;
    // Under Sparkplug B a host pairs this number with the one in the NDEATH of the same
    // connection, so that it can tell an old death from a current one.
    nodeMetrics_.current(BUILTIN_BDSEQ).i = static_cast<int64_t>(bdSeq_);
    nodeMetrics_.current(BUILTIN_REBIRTH).b = false;
    // The entries point into nodeMetrics_ and copy no values, so the encoding below must finish
    // before a value changes.
    std::vector<SparkplugOutMetric> ms;
    for (size_t i = 0; i < nodeMetrics_.count(); ++i)
        ms.push_back({ &nodeMetrics_.def(i), i == BUILTIN_REBIRTH ? SPARKPLUG_NO_ALIAS : nodeMetrics_.alias(i),
            stampOf(nodeMetrics_, i, para_now), &nodeMetrics_.current(i), true, true, false });
    const int seq = static_cast<int>(nextSeq());
    para_out.push_back(
        { topic("NBIRTH", -1), sparkplugEncode(para_now, seq, ms.data(), ms.size()), 0, SPARKPLUG_NBIRTH });
    nodeMetrics_.reportedAll(para_mono);
    // Only the records lost since the last such line are told: with 7 dropped and 5 already
    // logged, the line says 2 and droppedLogged_ becomes 7.
    if (counters_.storeDropped > droppedLogged_) {
        logLine("sparkplug: %llu records did not fit in the store (capacity %zu) and are lost",
            static_cast<unsigned long long>(counters_.storeDropped - droppedLogged_), store_.size());
        droppedLogged_ = counters_.storeDropped;
    }
    for (size_t k = 0; k < devices_.size(); ++k) {
        // An NBIRTH voids the earlier device births, so a device that is offline stays unborn
        // until a DBIRTH of its own.
        devices_[k].born = false;
        if (devices_[k].online)
            deviceBirth(static_cast<int>(k), para_now, para_mono, para_out);
    }
}

// A changedAt of 0 means no change time is known; the metric then carries the time of the birth.
uint64_t SparkplugNode::stampOf(const SparkplugMetricSet& para_set, size_t para_index, uint64_t para_now)
{
    const uint64_t t = para_set.changedAt(para_index);
    return t != 0 ? t : para_now;
}

void SparkplugNode::deviceBirth(int para_device, uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out)
{
    Device& d = devices_[static_cast<size_t>(para_device)];
    std::vector<SparkplugOutMetric> ms;
    for (size_t i = 0; i < d.metrics.count(); ++i)
        ms.push_back({ &d.metrics.def(i), d.metrics.alias(i), stampOf(d.metrics, i, para_now), &d.metrics.current(i),
            true, true, false });
    const int seq = static_cast<int>(nextSeq());
    para_out.push_back(
        { topic("DBIRTH", para_device), sparkplugEncode(para_now, seq, ms.data(), ms.size()), 0, SPARKPLUG_DBIRTH });
    d.metrics.reportedAll(para_mono);
    d.born = true;
    d.everBorn = true;
}

// The DDEATH carries no metrics, only its time and sequence number. everBorn stays set, and the
// device's metric values are left as they are.
void SparkplugNode::deviceDeath(int para_device, uint64_t para_now, std::vector<Outgoing>& para_out)
{
    Device& d = devices_[static_cast<size_t>(para_device)];
    const int seq = static_cast<int>(nextSeq());
    para_out.push_back(
        { topic("DDEATH", para_device), sparkplugEncode(para_now, seq, nullptr, 0), 0, SPARKPLUG_DDEATH });
    d.born = false;
}
