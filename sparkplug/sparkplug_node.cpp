// The Sparkplug B edge node: setup and the caller's setters (the node's
// thread, its births, data and commands are sparkplug_session.cpp,
// sparkplug_births.cpp, sparkplug_data.cpp and sparkplug_commands.cpp).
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

namespace {

// Accepts the run of scalar types from INT8 to TEXT, which the value setters and the encoder have
// a case for. Arrays, data sets and templates are numbered above TEXT and are refused when the
// metrics are declared.
bool validType(uint32_t para_type)
{
    return para_type >= SPARKPLUG_INT8 && para_type <= SPARKPLUG_TEXT;
}

// A Sparkplug id: no MQTT wildcard, no topic separator, not empty.
bool validId(const std::string& para_id)
{
    return !para_id.empty() && para_id.find_first_of("/+#") == std::string::npos;
}

// One broker URL: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).
int parseBrokerUrl(
    const std::string& url, std::string& para_host, int& para_port, bool& para_tls, std::string& para_error)
{
    std::string rest;
    // rfind with position 0 can match only at the start, so this is a prefix test. The scheme sets
    // the default port, which stays unless the URL names its own.
    if (url.rfind("mqtt://", 0) == 0) {
        para_tls = false;
        para_port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        para_tls = true;
        para_port = 8883;
        rest = url.substr(8);
    } else {
        para_error = "sparkplug: the broker URL \"" + url + "\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return -1;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string portText;
    bool hasPort = false;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            para_error = "sparkplug: the broker URL \"" + url + "\" has an unclosed [";
            return -1;
        }
        para_host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                para_error = "sparkplug: the broker URL \"" + url + "\" has text after the ]";
                return -1;
            }
            portText = rest.substr(close + 2);
            hasPort = true;
        }
    } else {
        // Without brackets the first colon ends the host; when there is none, substr with npos
        // takes the whole rest.
        const size_t colon = rest.find(':');
        para_host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    // One closing slash was dropped above, so a slash still here means a path. An @ would mean a
    // user name in the URL; the user name and the password file have options of their own.
    if (para_host.empty() || para_host.find_first_of("/@") != std::string::npos) {
        para_error = "sparkplug: the broker URL \"" + url + "\" names no host";
        return -1;
    }
    if (hasPort) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old error must be
        // wiped first. The test on end refuses text after the digits, such as 1883x.
        errno = 0;
        const long p = strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535) {
            para_error = "sparkplug: the broker URL \"" + url + "\" has a bad port";
            return -1;
        }
        para_port = static_cast<int>(p);
    }
    return 1;
}

} // namespace

SparkplugNode::SparkplugNode() = default;

SparkplugNode::~SparkplugNode()
{
    // A std::thread destroyed while still joinable ends the program, so the node's thread is
    // joined here if the caller did not stop it.
    stop();
}

void SparkplugNode::logLine(const char* para_fmt, ...)
{
    // Without a log callback the text is not even formatted. With one, a line longer than 511
    // characters is cut by vsnprintf.
    if (options_.log.line == nullptr)
        return;
    char text[512];
    va_list ap;
    va_start(ap, para_fmt);
    vsnprintf(text, sizeof text, para_fmt, ap);
    va_end(ap);
    options_.log.line(options_.log.ctx, text);
}

// Checks the options in turn and stops at the first that fails, with its reason in para_error.
// Returns 1 when all were taken and -1 otherwise; a started node is refused, since its thread
// works from these fields.
int SparkplugNode::configure(const SparkplugOptions& para_options, std::string& para_error)
{
    if (started_) {
        para_error = "sparkplug: the node is already started";
        return -1;
    }
    endpoints_.clear();
    size_t from = 0;
    for (;;) {
        const size_t comma = para_options.url.find(',', from);
        const std::string one
            = para_options.url.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        Endpoint e { "", 0, false };
        if (parseBrokerUrl(one, e.host, e.port, e.tls, para_error) != 1)
            return -1;
        endpoints_.push_back(e);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    endpoint_ = 0;
    host_ = endpoints_[0].host;
    port_ = endpoints_[0].port;
    tls_ = false; // here: whether any of them is mqtts://
    for (const Endpoint& e : endpoints_)
        tls_ = tls_ || e.tls;
    if (!validId(para_options.group) || !validId(para_options.node)) {
        para_error = "sparkplug: the group and node ids must be non-empty and hold no '/', '+' or '#'";
        return -1;
    }
    if (!para_options.primaryHost.empty() && !validId(para_options.primaryHost)) {
        para_error = "sparkplug: the primary host id must hold no '/', '+' or '#'";
        return -1;
    }
    // The two empty() results differ exactly when one file of the pair is given without the other.
    if (para_options.certFile.empty() != para_options.keyFile.empty()) {
        para_error = "sparkplug: a client certificate needs its key, and a key its certificate";
        return -1;
    }
    if (!tls_ && (!para_options.caFile.empty() || !para_options.certFile.empty())) {
        para_error = "sparkplug: CA, certificate and key files need an mqtts:// URL";
        return -1;
    }
    tls_ = endpoints_[0].tls;
    if (para_options.keepaliveSeconds < 5 || para_options.keepaliveSeconds > 65535) {
        para_error = "sparkplug: the keepalive must be 5 to 65535 seconds";
        return -1;
    }
    // The tick is tested apart from the backoff. With the minimum above 0 and the maximum not
    // below it, the maximum needs no zero test of its own.
    if (para_options.tickMs == 0 || para_options.backoffMinMs == 0
        || para_options.backoffMaxMs < para_options.backoffMinMs) {
        para_error = "sparkplug: the tick and the backoff must be positive (minimum <= maximum)";
        return -1;
    }
    password_.clear();
    if (!para_options.passwordFile.empty()) {
        std::ifstream in(para_options.passwordFile);
        if (!in) {
            para_error
                = "sparkplug: cannot read the password file \"" + para_options.passwordFile + "\": " + strerror(errno);
            return -1;
        }
        // Only the first line is the password. getline drops the newline, and the carriage return
        // of a file with CRLF line ends is dropped after it, as it would otherwise count as part
        // of the password.
        std::getline(in, password_);
        if (!password_.empty() && password_.back() == '\r')
            password_.pop_back();
        if (para_options.username.empty()) {
            para_error = "sparkplug: a password file needs a user name";
            return -1;
        }
    }
    // The files are tried now so that a wrong path is reported by configure() with its name, not
    // later by a failed connection.
    for (const std::string* f : { &para_options.caFile, &para_options.certFile, &para_options.keyFile }) {
        if (!f->empty() && access(f->c_str(), R_OK) != 0) {
            para_error = "sparkplug: cannot read \"" + *f + "\": " + strerror(errno);
            return -1;
        }
    }
    // The options are taken only once every check has passed; start() reads an empty
    // options_.group as a node not yet configured.
    options_ = para_options;
    // Group plant and node edge give the client id vexa-plant-edge. A broker drops the older of
    // two sessions with the same client id, so the ids must differ between nodes.
    if (options_.clientId.empty())
        options_.clientId = "vexa-" + options_.group + "-" + options_.node;
    return 1;
}

// Puts the node's built-in metrics first and the caller's after them, in one set whose aliases
// start at 0. The set is built aside, so a refused definition leaves the earlier one as it was.
int SparkplugNode::setNodeMetrics(const SparkplugMetricDef* para_defs, size_t para_count)
{
    if (started_)
        return -1;
    std::vector<SparkplugMetricDef> all(BUILTIN_DEFS, BUILTIN_DEFS + BUILTIN_COUNT);
    for (size_t i = 0; i < para_count; ++i) {
        if (para_defs[i].name == nullptr || !validType(para_defs[i].datatype))
            return -1;
        // The search covers the built-in metrics too, so a caller cannot declare a second metric
        // under one of their names.
        for (const SparkplugMetricDef& d : all)
            if (strcmp(d.name, para_defs[i].name) == 0)
                return -1;
        all.push_back(para_defs[i]);
    }
    nodeMetrics_.init(all.data(), all.size(), 0);
    userNodeBase_ = BUILTIN_COUNT;
    return 1;
}

// Returns the device's index, which the caller passes to the setters from then on; -1 is both the
// error result and, in the setters, the number of the node itself.
int SparkplugNode::addDevice(const char* para_name, const SparkplugMetricDef* para_defs, size_t para_count)
{
    if (started_ || para_name == nullptr || !validId(para_name))
        return -1;
    for (const Device& d : devices_)
        if (d.name == para_name)
            return -1;
    for (size_t i = 0; i < para_count; ++i) {
        if (para_defs[i].name == nullptr || !validType(para_defs[i].datatype))
            return -1;
        for (size_t j = 0; j < i; ++j)
            if (strcmp(para_defs[i].name, para_defs[j].name) == 0)
                return -1;
    }
    devices_.emplace_back();
    devices_.back().name = para_name;
    // The definitions are copied but their name and unit pointers are not followed, so those
    // strings must outlive the node. The device's metric set is made in start(), when its first
    // alias is known.
    devices_.back().defs.assign(para_defs, para_defs + para_count);
    return static_cast<int>(devices_.size() - 1);
}

int SparkplugNode::start(std::string& para_error)
{
    if (started_) {
        para_error = "sparkplug: the node is already started";
        return -1;
    }
    if (options_.group.empty()) {
        para_error = "sparkplug: configure the node before starting it";
        return -1;
    }
    // A caller without node metrics of its own still needs the built-in ones, which the lines
    // below index.
    if (nodeMetrics_.count() == 0)
        setNodeMetrics(nullptr, 0);
    // Aliases: unique across the node and all its devices, node metrics first.
    uint64_t alias = nodeMetrics_.count();
    // With 8 node metrics and devices of 5 and 3 metrics, the node has aliases 0 to 7, the first
    // device 8 to 12 and the second 13 to 15.
    for (Device& d : devices_) {
        d.metrics.init(d.defs.data(), d.defs.size(), alias);
        alias += d.defs.size();
    }
    // A set starts out all null. These built-in metrics are given real first values, so that they
    // do not go out as null; bdSeq is not set here.
    nodeMetrics_.current(BUILTIN_REBIRTH).isNull = false;
    nodeMetrics_.current(BUILTIN_REBIRTH).b = false;
    sparkplugValueSetString(nodeMetrics_.current(BUILTIN_LAST_REFUSED), "");
    nodeMetrics_.current(BUILTIN_REFUSED_COUNT).isNull = false;
    nodeMetrics_.current(BUILTIN_STORE_DROPPED).isNull = false;
    nodeMetrics_.current(BUILTIN_REBIRTHS_LIMITED).isNull = false;
    // The ring's size is fixed here for the whole run. The default adds one share for the node
    // itself, so four devices give five shares.
    const size_t capacity
        = options_.storeCapacity != 0 ? options_.storeCapacity : SPARKPLUG_STORE_PER_DEVICE * (devices_.size() + 1);
    store_.assign(capacity, StoreRecord {});
    storeHead_ = 0;
    storeCount_ = 0;
    counters_ = SparkplugCounters {};
    // With no primary host configured there is no host to wait for, so it counts as online from
    // the start.
    counters_.hostOnline = options_.primaryHost.empty();
    mosquitto_lib_init();
    // Cleared before the thread exists; left set by an earlier stop(), it would end the new
    // thread's first wait at once.
    stop_ = false;
    try {
        thread_ = std::thread(&SparkplugNode::threadMain, this);
    } catch (const std::exception& e) {
        para_error = std::string("sparkplug: cannot start the node's thread: ") + e.what();
        return -1;
    }
    started_ = true;
    return 1;
}

void SparkplugNode::stop()
{
    // Makes a second stop(), or the destructor's after the caller's, do nothing.
    if (!started_)
        return;
    {
        // stop_ is set under the mutex waitStop() holds while it tests its condition. Without it
        // the change could fall between that test and the wait, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
    // The library is cleaned up only after the join, when the node's thread can no longer call
    // into it.
    thread_.join();
    started_ = false;
    mosquitto_lib_cleanup();
}

bool SparkplugNode::waitStop(uint32_t para_ms)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    // Returns true as soon as stop() is called, even if that was before the wait began, and false
    // when the time has run out. The condition also filters out spurious wake-ups.
    return stopCv_.wait_for(lock, std::chrono::milliseconds(para_ms), [this] { return stop_.load(); });
}

std::string SparkplugNode::topic(const char* para_kind, int para_device) const
{
    // For group plant, node edge and device pump a DDATA topic is spBv1.0/plant/DDATA/edge/pump;
    // with device -1 the last part is left out.
    std::string t = std::string(NAMESPACE) + "/" + options_.group + "/" + para_kind + "/" + options_.node;
    if (para_device >= 0)
        t += "/" + devices_[static_cast<size_t>(para_device)].name;
    return t;
}

SparkplugCounters SparkplugNode::counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    SparkplugCounters c = counters_;
    // The queue length is filled in on the copy alone, from the ring's own count, so there is no
    // second counter to keep in step.
    c.storeQueued = storeCount_;
    return c;
}

// A connection refused or a session lost, for the caller's output health.
void SparkplugNode::noteFailure(const char* para_why)
{
    snprintf(counters_.lastFailure, sizeof counters_.lastFailure, "%s:%d: %s", host_.c_str(), port_, para_why);
}

// --- the caller's side -------------------------------------------------------------------

SparkplugMetricSet* SparkplugNode::metricsOf(int para_device)
{
    if (para_device == -1)
        return &nodeMetrics_;
    if (para_device < 0 || static_cast<size_t>(para_device) >= devices_.size())
        return nullptr;
    return &devices_[static_cast<size_t>(para_device)].metrics;
}

int SparkplugNode::setValue(int para_device, size_t para_metric, const Setter& para_set)
{
    // The setters work only on a started node, as start() fills the device sets and would wipe
    // anything written to them before.
    if (!started_)
        return -1;
    // A bad device number gives null here and is refused below. There are six built-in metrics, so
    // the caller's node metric 0 is index 6 in the set.
    SparkplugMetricSet* set = metricsOf(para_device);
    // The node's own metrics are the node's: the caller's start after them.
    const size_t index = para_device == -1 ? para_metric + userNodeBase_ : para_metric;
    if (set == nullptr || index >= set->count())
        return -1;
    const uint64_t now = wallMs();
    std::lock_guard<std::mutex> lock(mutex_);
    SparkplugValue& v = set->current(index);
    // A copy, since v is a reference and is overwritten below; the history test needs the value as
    // it was.
    SparkplugValue before = v;
    const SparkplugMetricDef& def = set->def(index);
    const bool text = def.datatype == SPARKPLUG_STRING || def.datatype == SPARKPLUG_TEXT;
    if (para_set.kind != Setter::NUL && (para_set.kind == Setter::STRING) != text)
        return -1; // a string for a number, or a number for a string
    switch (para_set.kind) {
    case Setter::DOUBLE:
        sparkplugValueSetDouble(def, v, para_set.d);
        break;
    case Setter::INT:
        sparkplugValueSetInt(def, v, para_set.i);
        break;
    case Setter::BOOL:
        sparkplugValueSetInt(def, v, para_set.b ? 1 : 0);
        break;
    case Setter::STRING:
        sparkplugValueSetString(v, para_set.s);
        break;
    case Setter::NUL:
        // Only the flag changes; the old number stays behind it and is ignored while the value is
        // null.
        v.isNull = true;
        break;
    }
    v.stale = para_set.stale;
    set->touch(index, now);
    // A stored metric's every change is a record of its own, so that an alarm
    // raised and cleared between two scans still shows both; while the node
    // cannot publish the records are kept and sent later, marked historical.
    // A metric's first value before its node's or device's first birth is no
    // change to keep: that birth carries it (a large station's first values,
    // some 1,600 of them, would overflow the store at every start).
    const bool everBorn = para_device == -1 ? nodeEverBorn_ : devices_[static_cast<size_t>(para_device)].everBorn;
    if (def.history == SPARKPLUG_HISTORY_STORE && (!before.isNull || everBorn)
        && sparkplugBeyondDeadband(def, before, v))
        storeRecord(para_device, index, now);
    return 1;
}

void SparkplugNode::storeRecord(int para_device, size_t para_metric, uint64_t para_ms)
{
    // Called with mutex_ held.
    const bool historical = !publishing_;
    // When the ring is full the new record is given up and the oldest are kept. The loss shows in
    // the counters and in a node metric, touched so that its timestamp is that of the loss.
    if (storeCount_ == store_.size()) {
        ++counters_.storeDropped;
        SparkplugValue& dropped = nodeMetrics_.current(BUILTIN_STORE_DROPPED);
        dropped.i = static_cast<int64_t>(counters_.storeDropped);
        nodeMetrics_.touch(BUILTIN_STORE_DROPPED, para_ms);
        return;
    }
    // The free slot after the newest record, wrapping round: with 4 slots, head 3 and 2 records
    // held, the next goes to (3 + 2) % 4 = 1.
    StoreRecord& r = store_[(storeHead_ + storeCount_) % store_.size()];
    r.device = para_device;
    r.metric = static_cast<uint32_t>(para_metric);
    r.timestamp = para_ms;
    r.historical = historical;
    SparkplugMetricSet* set = metricsOf(para_device);
    // Taken from the current value, so setValue() must have written it first. drainStore() later
    // sends this copy, whatever the metric has become by then.
    r.value = set->current(para_metric);
    ++storeCount_;
    if (historical)
        ++counters_.stored;
}

int SparkplugNode::setDouble(int para_device, size_t para_metric, double para_v, bool para_stale)
{
    Setter s {};
    s.kind = Setter::DOUBLE;
    s.d = para_v;
    s.stale = para_stale;
    return setValue(para_device, para_metric, s);
}

int SparkplugNode::setInt(int para_device, size_t para_metric, int64_t para_v, bool para_stale)
{
    Setter s {};
    s.kind = Setter::INT;
    s.i = para_v;
    s.stale = para_stale;
    return setValue(para_device, para_metric, s);
}

int SparkplugNode::setBool(int para_device, size_t para_metric, bool para_v)
{
    Setter s {};
    s.kind = Setter::BOOL;
    s.b = para_v;
    return setValue(para_device, para_metric, s);
}

int SparkplugNode::setString(int para_device, size_t para_metric, const char* para_s)
{
    // Refused rather than read as a null value; setNull() is the call for that.
    if (para_s == nullptr)
        return -1;
    Setter s {};
    s.kind = Setter::STRING;
    s.s = para_s;
    return setValue(para_device, para_metric, s);
}

int SparkplugNode::setNull(int para_device, size_t para_metric)
{
    Setter s {};
    s.kind = Setter::NUL;
    return setValue(para_device, para_metric, s);
}

int SparkplugNode::setDeviceOnline(int para_device, bool para_online)
{
    if (!started_ || para_device < 0 || static_cast<size_t>(para_device) >= devices_.size())
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the flag is written; no message goes out from this call.
    devices_[static_cast<size_t>(para_device)].online = para_online;
    return 1;
}

// The reverse of the offset in setValue(): the result can be handed straight to the setters. The
// node's built-in metrics are answered with -1, as if they did not exist. A device's names are
// found only after start() has filled its set.
int SparkplugNode::metricIndex(int para_device, const char* para_name) const
{
    const SparkplugMetricSet* set = const_cast<SparkplugNode*>(this)->metricsOf(para_device);
    const int index = set ? set->find(para_name) : -1;
    if (index < 0 || (para_device == -1 && static_cast<size_t>(index) < userNodeBase_)) {
        return -1;
    }
    return para_device == -1 ? index - static_cast<int>(userNodeBase_) : index;
}

int SparkplugNode::value(int para_device, size_t para_metric, SparkplugValue* para_out) const
{
    const SparkplugMetricSet* set = const_cast<SparkplugNode*>(this)->metricsOf(para_device);
    const size_t index = para_device == -1 ? para_metric + userNodeBase_ : para_metric;
    if (set == nullptr || index >= set->count()) {
        return -1;
    }
    // The lock keeps the copy whole while a setter on another thread writes the same value.
    std::lock_guard<std::mutex> lock(mutex_);
    *para_out = set->current(index);
    return 1;
}
