// The Sparkplug B edge node's commands (NCMD, DCMD: Node Control/Rebirth
// and the writable metrics, handed to the caller's handler) and the primary
// host's STATE.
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

// --- commands and the primary host's STATE ---------------------------------------------

void SparkplugNode::onMessage(const mosquitto_message* para_message)
{
    // Sorts an arrived message by its exact topic: the primary host's STATE, the node's NCMD, then
    // a DCMD for one of the devices. A topic that is none of these is dropped without a count or a
    // line.
    const std::string t = para_message->topic;
    const uint8_t* data = static_cast<const uint8_t*>(para_message->payload);
    const size_t size = static_cast<size_t>(para_message->payloadlen);
    if (!options_.primaryHost.empty() && t == std::string(NAMESPACE) + "/STATE/" + options_.primaryHost) {
        onState(reinterpret_cast<const char*>(data), size);
        return;
    }
    const std::string ncmd = topic("NCMD", -1);
    if (t == ncmd) {
        onCommand(-1, data, size);
        return;
    }
    // The slash belongs to the prefix, so what follows it is the device's whole name, to be
    // compared exactly with those in devices_.
    const std::string dcmd = topic("DCMD", -1) + "/";
    if (t.rfind(dcmd, 0) == 0) {
        const std::string name = t.substr(dcmd.size());
        for (size_t k = 0; k < devices_.size(); ++k)
            if (devices_[k].name == name) {
                onCommand(static_cast<int>(k), data, size);
                return;
            }
        // There is no device index to refuse for, so the refusal goes under the node's name, with
        // the unknown device name as its metric text.
        refuse(-1, escapedText(name).c_str(), "no such device");
    }
}

namespace {

// What one payload decoded to. The three vectors run in parallel: names[k] and strings[k] belong
// to metrics[k], whose own text pointers must not be used once decoding is over.
struct CommandWalk {
    SparkplugNode* node;
    int device;
    std::vector<SparkplugInMetric> metrics;
    std::vector<std::string> names; // the decoded strings die with the payload
    std::vector<std::string> strings;
};

// Called by the decoder for each metric. It pushes one entry to every vector, an empty string
// where there is no text, because a skipped push would shift all later indexes.
void collect(void* para_ctx, const SparkplugInMetric& para_metric)
{
    CommandWalk& w = *static_cast<CommandWalk*>(para_ctx);
    w.metrics.push_back(para_metric);
    // The bytes as they came, a NUL among them included.
    const SparkplugInMetric& m = para_metric;
    w.names.push_back(m.nameBytes != nullptr ? std::string(m.nameBytes, m.nameLength)
            : m.name != nullptr              ? std::string(m.name)
                                             : std::string());
    w.strings.push_back(m.sBytes != nullptr ? std::string(m.sBytes, m.sLength)
            : m.s != nullptr                ? std::string(m.s)
                                            : std::string());
}

} // namespace

// Decodes the whole payload first, then takes its metrics one by one. A refused metric is skipped
// by itself: those before it stay applied and those after it are still tried. mutex_ is held only
// around the counters, since refuse() and rebirthAsked() lock it themselves and would deadlock if
// it were already held; the caller's handler also runs without it.
void SparkplugNode::onCommand(int para_device, const uint8_t* para_data, size_t para_size)
{
    CommandWalk w { this, para_device, {}, {}, {} };
    if (sparkplugDecodeMetrics(para_data, para_size, collect, &w) != 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.badMessages;
        }
        uint64_t before = 0;
        if (refusedLines_.admit(outsideTextNowNs(), &before)) {
            if (before > 0)
                logLine("sparkplug: %llu more command lines not told (at most %d a second)",
                    static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
            logLine("sparkplug: a command for %s is not a Sparkplug B payload (%zu bytes)",
                para_device == -1 ? options_.node.c_str() : devices_[static_cast<size_t>(para_device)].name.c_str(),
                para_size);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.linesSuppressed;
        }
        return;
    }
    SparkplugMetricSet& set = *metricsOf(para_device);
    for (size_t k = 0; k < w.metrics.size(); ++k) {
        // A copy of the decoded metric whose text pointers are set to the strings kept in w, which
        // live until this method returns.
        SparkplugInMetric in = w.metrics[k];
        const std::string& name = w.names[k];
        // An empty name counts as no name, which leaves the alias to find the metric.
        in.name = name.empty() ? nullptr : name.c_str();
        in.nameBytes = name.data();
        in.nameLength = name.size();
        in.s = w.strings[k].c_str();
        in.sBytes = w.strings[k].data();
        in.sLength = w.strings[k].size();
        // A name with a NUL inside is none of ours (its C string would be).
        const bool wholeName = name.find('\0') == std::string::npos;
        int index = in.name != nullptr && wholeName ? set.find(in.name) : -1;
        // Node Control/Rebirth has no alias in the NBIRTH: by name only.
        if (index < 0 && in.hasAlias) {
            // The alias is tried also when a name was given but not found. The Rebirth metric is
            // excluded here, so an alias can't trigger a birth.
            index = set.findAlias(in.alias);
            if (para_device == -1 && index == static_cast<int>(BUILTIN_REBIRTH))
                index = -1;
        }
        // The broker's text is escaped wherever it is told (outside_text.h).
        char label[160];
        // A metric that was found is told by its defined name even if the command gave only an
        // alias; one with neither a match nor a name reads like "alias 12".
        if (index >= 0)
            snprintf(label, sizeof label, "%s", set.def(static_cast<size_t>(index)).name);
        else if (in.name != nullptr)
            escapeOutsideText(name.data(), name.size(), label, sizeof label);
        else
            snprintf(label, sizeof label, "alias %llu", static_cast<unsigned long long>(in.alias));
        if (index < 0) {
            refuse(para_device, label, "no such metric");
            continue;
        }
        if (para_device == -1 && static_cast<size_t>(index) == BUILTIN_REBIRTH) {
            // Node Control/Rebirth: every birth again, whatever the command setting.
            if (in.hasValue && (in.valueKind == 5 ? in.b : in.i != 0))
                rebirthAsked();
            continue;
        }
        const SparkplugMetricDef& def = set.def(static_cast<size_t>(index));
        // Node metrics below userNodeBase_ are the node's built-in ones and are refused here even
        // if their definition says writable.
        if (!def.writable || (para_device == -1 && static_cast<size_t>(index) < userNodeBase_)) {
            refuse(para_device, label, "not writable");
            continue;
        }
        if (!options_.commandsEnabled || options_.commands.command == nullptr) {
            refuse(para_device, label, "commands are off");
            continue;
        }
        CommandValue value;
        sparkplugArrivedValue(in, &value);
        // The type is checked before the handler is called, so the handler only gets values that
        // fit the metric's definition.
        if (!sparkplugValueKindFits(def, value)) {
            refuse(para_device, label, "wrong type of value");
            continue;
        }
        // The handler counts node metrics from the first one after the built-ins: were
        // userNodeBase_ 8, index 10 would reach it as metric 2. Device metrics have no such
        // offset.
        const int metric = para_device == -1 ? index - static_cast<int>(userNodeBase_) : index;
        // Starts empty, so that a handler which refuses without a reason is told as "refused".
        char why[SPARKPLUG_STRING_MAX] = "";
        if (options_.commands.command(options_.commands.ctx, para_device, metric, &value, why, sizeof why) != 1) {
            refuse(para_device, label, why[0] != '\0' ? why : "refused");
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.commandsAccepted;
    }
}

// Records one refusal in the log, the counters and two node metrics. A refusal for a device also
// lands in the node's metrics, with the device's name in front of the text. The caller must not
// hold mutex_, which is taken here after the logging.
void SparkplugNode::refuse(int para_device, const char* para_metric, const char* para_why)
{
    // Longer than the metric holds: the metric cuts it at a character boundary.
    char text[2 * SPARKPLUG_STRING_MAX];
    const char* who
        = para_device == -1 ? options_.node.c_str() : devices_[static_cast<size_t>(para_device)].name.c_str();
    snprintf(text, sizeof text, "%s %s: %s", who, para_metric, para_why);
    // One line per refused metric, at most so many a second: a payload of
    // 100,000 bad metrics is some lines and a count.
    uint64_t before = 0;
    const bool told = refusedLines_.admit(outsideTextNowNs(), &before);
    if (told) {
        if (before > 0)
            logLine("sparkplug: %llu more command lines not told (at most %d a second)",
                static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
        logLine("sparkplug: command refused: %s", text);
    }
    // From here on it runs for every refusal: the log limit holds back lines, not the count or the
    // last refused text.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.commandsRefused;
    if (!told)
        ++counters_.linesSuppressed;
    const uint64_t now = wallMs();
    sparkplugValueSetString(nodeMetrics_.current(BUILTIN_LAST_REFUSED), text);
    nodeMetrics_.touch(BUILTIN_LAST_REFUSED, now);
    SparkplugValue& count = nodeMetrics_.current(BUILTIN_REFUSED_COUNT);
    count.i = static_cast<int64_t>(counters_.commandsRefused);
    nodeMetrics_.touch(BUILTIN_REFUSED_COUNT, now);
}

// Only sets flags; the birth itself is made elsewhere, and births() sets the lastBirthMs_ that the
// interval is measured from.
void SparkplugNode::rebirthAsked()
{
    // Node Control/Rebirth, whatever the command setting: a birth at once,
    // unless one went out less than SPARKPLUG_REBIRTH_INTERVAL_MS ago; then
    // one birth when the interval is over, for every rebirth asked meanwhile.
    const uint64_t mono = monoMs();
    std::lock_guard<std::mutex> lock(mutex_);
    // A request that can't be met at once counts as limited. Before the first birth nothing is
    // kept of it, and with a birth already wanted that one serves it too; otherwise it is left
    // pending, so ten requests inside the interval lead to one birth.
    if (!born_ || rebirthWanted_ || rebirthPending_ || mono - lastBirthMs_ < SPARKPLUG_REBIRTH_INTERVAL_MS) {
        if (born_ && !rebirthWanted_)
            rebirthPending_ = true;
        ++counters_.rebirthsLimited;
        nodeMetrics_.current(BUILTIN_REBIRTHS_LIMITED).i = static_cast<int64_t>(counters_.rebirthsLimited);
        nodeMetrics_.touch(BUILTIN_REBIRTHS_LIMITED, wallMs());
        return;
    }
    rebirthWanted_ = true;
    ++counters_.rebirths;
    logLine("sparkplug: rebirth asked for by the host");
}

// Tells how many lines were held back when no later admitted line has told it; a count of 0 logs
// nothing.
void SparkplugNode::tellSuppressed(bool para_final)
{
    const uint64_t n = refusedLines_.takeSuppressed(outsideTextNowNs(), para_final);
    if (n > 0)
        logLine("sparkplug: %llu more command lines not told (at most %d a second)", static_cast<unsigned long long>(n),
            SPARKPLUG_LINES_PER_SECOND);
}

// Takes the primary host's state, acting on changes: going offline is flagged once, and a repeated
// offline message doesn't flag it again.
void SparkplugNode::onState(const char* para_data, size_t para_size)
{
    // Sparkplug 3.0: {"online": bool, "timestamp": ms}, retained. A STATE
    // older than the one already seen is stale and ignored.
    nlohmann::json j = nlohmann::json::parse(para_data, para_data + para_size, nullptr, false);
    // Parsing is called with exceptions off, so malformed text comes back as a discarded value and
    // is counted as a bad message here instead of throwing.
    if (j.is_discarded() || !j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.badMessages;
        logLine("sparkplug: the STATE of %s is not {\"online\":bool,\"timestamp\":ms}", options_.primaryHost.c_str());
        return;
    }
    // 0 stands for no usable timestamp, which a negative or fractional number also gives; such a
    // STATE skips the age check.
    uint64_t ts = 0;
    if (j.contains("timestamp") && j["timestamp"].is_number_unsigned())
        ts = j["timestamp"].get<uint64_t>();
    // An equal timestamp passes: after 1000, a STATE of 900 is ignored while another of 1000 is
    // taken.
    if (ts != 0 && ts < lastStateTimestamp_)
        return;
    lastStateTimestamp_ = ts;
    const bool online = j["online"].get<bool>();
    if (online && !hostOnline_)
        logLine("sparkplug: the primary host %s is online", options_.primaryHost.c_str());
    if (!online && hostOnline_ && born_)
        hostWentOffline_ = true;
    // Set only after both comparisons above, which need the previous state to see a change.
    hostOnline_ = online;
    std::lock_guard<std::mutex> lock(mutex_);
    // Offline stops publishing at once; online doesn't start it here, it only records the state.
    counters_.hostOnline = online;
    if (!online)
        publishing_ = false;
}
