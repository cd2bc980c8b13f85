// The Sparkplug B edge node: setup, the caller's setters, and the node's
// thread, which owns the libmosquitto client and every byte of MQTT I/O.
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

#include "sparkplug_payload.h"

namespace {

constexpr const char* NAMESPACE = "spBv1.0";
constexpr int CONNACK_TIMEOUT_MS = 5000;
constexpr size_t HISTORY_BATCH = 64; // stored records per data message

uint64_t wallMs()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t monoMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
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

const SparkplugMetricDef BUILTIN_DEFS[BUILTIN_COUNT] = {
    { SPARKPLUG_METRIC_BDSEQ, SPARKPLUG_UINT64, nullptr, SPARKPLUG_DEADBAND_NONE, 0, SPARKPLUG_HISTORY_NONE, false },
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

bool validType(uint32_t para_type)
{
    return para_type >= SPARKPLUG_INT8 && para_type <= SPARKPLUG_TEXT;
}

// A Sparkplug id: no MQTT wildcard, no topic separator, not empty.
bool validId(const std::string& para_id)
{
    return !para_id.empty() && para_id.find_first_of("/+#") == std::string::npos;
}

} // namespace

struct SparkplugNode::Outgoing {
    std::string topic;
    std::vector<uint8_t> payload;
    int qos;
    SparkplugMessageKind kind;
    size_t records = 0; // stored records it carries
};

SparkplugNode::SparkplugNode() = default;

SparkplugNode::~SparkplugNode()
{
    stop();
}

void SparkplugNode::logLine(const char* para_fmt, ...)
{
    if (options_.log.line == nullptr)
        return;
    char text[512];
    va_list ap;
    va_start(ap, para_fmt);
    vsnprintf(text, sizeof text, para_fmt, ap);
    va_end(ap);
    options_.log.line(options_.log.ctx, text);
}

int SparkplugNode::configure(const SparkplugOptions& para_options, std::string& para_error)
{
    if (started_) {
        para_error = "sparkplug: the node is already started";
        return -1;
    }
    const std::string& url = para_options.url;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        tls_ = false;
        port_ = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        tls_ = true;
        port_ = 8883;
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
        host_ = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                para_error = "sparkplug: the broker URL \"" + url + "\" has text after the ]";
                return -1;
            }
            portText = rest.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t colon = rest.find(':');
        host_ = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host_.empty() || host_.find_first_of("/@") != std::string::npos) {
        para_error = "sparkplug: the broker URL \"" + url + "\" names no host";
        return -1;
    }
    if (hasPort) {
        char* end = nullptr;
        errno = 0;
        const long p = strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535) {
            para_error = "sparkplug: the broker URL \"" + url + "\" has a bad port";
            return -1;
        }
        port_ = static_cast<int>(p);
    }
    if (!validId(para_options.group) || !validId(para_options.node)) {
        para_error = "sparkplug: the group and node ids must be non-empty and hold no '/', '+' or '#'";
        return -1;
    }
    if (!para_options.primaryHost.empty() && !validId(para_options.primaryHost)) {
        para_error = "sparkplug: the primary host id must hold no '/', '+' or '#'";
        return -1;
    }
    if (para_options.certFile.empty() != para_options.keyFile.empty()) {
        para_error = "sparkplug: a client certificate needs its key, and a key its certificate";
        return -1;
    }
    if (!tls_ && (!para_options.caFile.empty() || !para_options.certFile.empty())) {
        para_error = "sparkplug: CA, certificate and key files need an mqtts:// URL";
        return -1;
    }
    if (para_options.keepaliveSeconds < 5 || para_options.keepaliveSeconds > 65535) {
        para_error = "sparkplug: the keepalive must be 5 to 65535 seconds";
        return -1;
    }
    if (para_options.tickMs == 0 || para_options.storeCapacity == 0 || para_options.backoffMinMs == 0
        || para_options.backoffMaxMs < para_options.backoffMinMs) {
        para_error = "sparkplug: the tick, the store capacity and the backoff must be positive (minimum <= maximum)";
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
        std::getline(in, password_);
        if (!password_.empty() && password_.back() == '\r')
            password_.pop_back();
        if (para_options.username.empty()) {
            para_error = "sparkplug: a password file needs a user name";
            return -1;
        }
    }
    for (const std::string* f : { &para_options.caFile, &para_options.certFile, &para_options.keyFile }) {
        if (!f->empty() && access(f->c_str(), R_OK) != 0) {
            para_error = "sparkplug: cannot read \"" + *f + "\": " + strerror(errno);
            return -1;
        }
    }
    options_ = para_options;
    if (options_.clientId.empty())
        options_.clientId = "vexa-" + options_.group + "-" + options_.node;
    return 1;
}

int SparkplugNode::setNodeMetrics(const SparkplugMetricDef* para_defs, size_t para_count)
{
    if (started_)
        return -1;
    std::vector<SparkplugMetricDef> all(BUILTIN_DEFS, BUILTIN_DEFS + BUILTIN_COUNT);
    for (size_t i = 0; i < para_count; ++i) {
        if (para_defs[i].name == nullptr || !validType(para_defs[i].datatype))
            return -1;
        for (const SparkplugMetricDef& d : all)
            if (strcmp(d.name, para_defs[i].name) == 0)
                return -1;
        all.push_back(para_defs[i]);
    }
    nodeMetrics_.init(all.data(), all.size(), 0);
    userNodeBase_ = BUILTIN_COUNT;
    return 1;
}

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
    if (nodeMetrics_.count() == 0)
        setNodeMetrics(nullptr, 0);
    // Aliases: unique across the node and all its devices, node metrics first.
    uint64_t alias = nodeMetrics_.count();
    for (Device& d : devices_) {
        d.metrics.init(d.defs.data(), d.defs.size(), alias);
        alias += d.defs.size();
    }
    nodeMetrics_.current(BUILTIN_REBIRTH).isNull = false;
    nodeMetrics_.current(BUILTIN_REBIRTH).b = false;
    sparkplugValueSetString(nodeMetrics_.current(BUILTIN_LAST_REFUSED), "");
    nodeMetrics_.current(BUILTIN_REFUSED_COUNT).isNull = false;
    nodeMetrics_.current(BUILTIN_STORE_DROPPED).isNull = false;
    nodeMetrics_.current(BUILTIN_REBIRTHS_LIMITED).isNull = false;
    store_.assign(options_.storeCapacity, StoreRecord {});
    storeHead_ = 0;
    storeCount_ = 0;
    counters_ = SparkplugCounters {};
    counters_.hostOnline = options_.primaryHost.empty();
    mosquitto_lib_init();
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
    if (!started_)
        return;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
    thread_.join();
    started_ = false;
    mosquitto_lib_cleanup();
}

bool SparkplugNode::waitStop(uint32_t para_ms)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(para_ms), [this] { return stop_.load(); });
}

std::string SparkplugNode::topic(const char* para_kind, int para_device) const
{
    std::string t = std::string(NAMESPACE) + "/" + options_.group + "/" + para_kind + "/" + options_.node;
    if (para_device >= 0)
        t += "/" + devices_[static_cast<size_t>(para_device)].name;
    return t;
}

SparkplugCounters SparkplugNode::counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    SparkplugCounters c = counters_;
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
    if (!started_)
        return -1;
    SparkplugMetricSet* set = metricsOf(para_device);
    // The node's own metrics are the node's: the caller's start after them.
    const size_t index = para_device == -1 ? para_metric + userNodeBase_ : para_metric;
    if (set == nullptr || index >= set->count())
        return -1;
    const uint64_t now = wallMs();
    std::lock_guard<std::mutex> lock(mutex_);
    SparkplugValue& v = set->current(index);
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
    if (storeCount_ == store_.size()) {
        ++counters_.storeDropped;
        SparkplugValue& dropped = nodeMetrics_.current(BUILTIN_STORE_DROPPED);
        dropped.i = static_cast<int64_t>(counters_.storeDropped);
        nodeMetrics_.touch(BUILTIN_STORE_DROPPED, para_ms);
        return;
    }
    StoreRecord& r = store_[(storeHead_ + storeCount_) % store_.size()];
    r.device = para_device;
    r.metric = static_cast<uint32_t>(para_metric);
    r.timestamp = para_ms;
    r.historical = historical;
    SparkplugMetricSet* set = metricsOf(para_device);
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
    devices_[static_cast<size_t>(para_device)].online = para_online;
    return 1;
}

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
    std::lock_guard<std::mutex> lock(mutex_);
    *para_out = set->current(index);
    return 1;
}

// --- the node's thread -----------------------------------------------------------------

void SparkplugNode::onConnectCb(mosquitto*, void* para_self, int para_rc)
{
    SparkplugNode* self = static_cast<SparkplugNode*>(para_self);
    self->connackSeen_ = true;
    self->connackRc_ = para_rc;
}

void SparkplugNode::onDisconnectCb(mosquitto*, void* para_self, int)
{
    static_cast<SparkplugNode*>(para_self)->sessionUp_ = false;
}

void SparkplugNode::onMessageCb(mosquitto*, void* para_self, const mosquitto_message* para_message)
{
    static_cast<SparkplugNode*>(para_self)->onMessage(para_message);
}

void SparkplugNode::threadMain()
{
    uint32_t backoff = options_.backoffMinMs;
    while (!stop_) {
        if (connectOnce()) {
            backoff = options_.backoffMinMs;
            session();
            if (stop_)
                break;
            if (hostWentOffline_) {
                // The primary host went away: start over at once, and wait
                // for it to come back before the next birth.
                hostWentOffline_ = false;
                continue;
            }
        }
        if (waitStop(backoff))
            break;
        backoff = std::min(backoff * 2, options_.backoffMaxMs);
    }
    tellSuppressed(true);
}

bool SparkplugNode::connectOnce()
{
    mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        logLine("sparkplug: cannot create the MQTT client: %s", strerror(errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, onDisconnectCb);
    mosquitto_message_callback_set(mosq_, onMessageCb);
    int rc = MOSQ_ERR_SUCCESS;
    if (!options_.username.empty())
        rc = mosquitto_username_pw_set(
            mosq_, options_.username.c_str(), options_.passwordFile.empty() ? nullptr : password_.c_str());
    if (rc == MOSQ_ERR_SUCCESS && tls_)
        rc = mosquitto_tls_set(mosq_, options_.caFile.empty() ? nullptr : options_.caFile.c_str(),
            options_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
            options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
            options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(), nullptr);
    // The will: this session's NDEATH, with the bdSeq its NBIRTH will carry.
    bdSeq_ = nextBdSeq_;
    nextBdSeq_ = (nextBdSeq_ + 1) % 256;
    std::vector<uint8_t> will = deathPayload();
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(
            mosq_, topic("NDEATH", -1).c_str(), static_cast<int>(will.size()), will.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        logLine("sparkplug: cannot set up the MQTT client: %s", mosquitto_strerror(rc));
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.bdSeq = bdSeq_;
    }
    connackSeen_ = false;
    connackRc_ = 0;
    // Asynchronous: the TCP connect and the TLS handshake go on in the loop
    // below, so that stop() never waits for an unreachable broker.
    rc = mosquitto_connect_async(mosq_, host_.c_str(), port_, options_.keepaliveSeconds);
    const uint64_t deadline = monoMs() + CONNACK_TIMEOUT_MS;
    while (rc == MOSQ_ERR_SUCCESS && !connackSeen_ && !stop_ && monoMs() < deadline)
        rc = mosquitto_loop(mosq_, 50, 1);
    if (rc != MOSQ_ERR_SUCCESS || !connackSeen_ || connackRc_ != 0) {
        const char* why = connackSeen_ && connackRc_ != 0 ? mosquitto_connack_string(connackRc_)
            : rc == MOSQ_ERR_ERRNO                        ? strerror(errno)
            : rc != MOSQ_ERR_SUCCESS                      ? mosquitto_strerror(rc)
                                                          : "no answer from the broker";
        if (!stop_)
            logLine("sparkplug: cannot connect to %s:%d: %s", host_.c_str(), port_, why);
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.connectFailures;
        noteFailure(why);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    sessionUp_ = true;
    mosquitto_subscribe(mosq_, nullptr, topic("NCMD", -1).c_str(), 1);
    mosquitto_subscribe(mosq_, nullptr, (topic("DCMD", -1) + "/+").c_str(), 1);
    hostOnline_ = options_.primaryHost.empty();
    lastStateTimestamp_ = 0;
    if (!options_.primaryHost.empty())
        mosquitto_subscribe(mosq_, nullptr, (std::string(NAMESPACE) + "/STATE/" + options_.primaryHost).c_str(), 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.connects;
        counters_.connected = true;
        counters_.hostOnline = hostOnline_;
    }
    logLine("sparkplug: connected to %s:%d as %s/%s (bdSeq %llu)", host_.c_str(), port_, options_.group.c_str(),
        options_.node.c_str(), static_cast<unsigned long long>(bdSeq_));
    return true;
}

std::vector<uint8_t> SparkplugNode::deathPayload()
{
    SparkplugValue bd {};
    bd.i = static_cast<int64_t>(bdSeq_);
    SparkplugOutMetric m { &BUILTIN_DEFS[BUILTIN_BDSEQ], 0, wallMs(), &bd, true, false, false };
    return sparkplugEncode(wallMs(), -1, &m, 1);
}

void SparkplugNode::session()
{
    born_ = false;
    rebirthWanted_ = false;
    rebirthPending_ = false; // the session's own birth answers it
    while (!stop_ && sessionUp_) {
        const int rc = mosquitto_loop(mosq_, static_cast<int>(options_.tickMs), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            sessionUp_ = false;
            break;
        }
        if (hostWentOffline_) {
            logLine("sparkplug: the primary host %s is offline: NDEATH, reconnecting", options_.primaryHost.c_str());
            break;
        }
        tick();
    }
    const bool lost = !sessionUp_;
    if (sessionUp_) {
        // Leaving on purpose (stop, primary host offline): on a stop the
        // values set last go out first (a program's final state); then an
        // NDEATH of our own; the clean disconnect discards the will.
        if (stop_ && !hostWentOffline_)
            tick();
        std::vector<uint8_t> death = deathPayload();
        publish(topic("NDEATH", -1), death, 1, SPARKPLUG_NDEATH);
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_want_write(mosq_); ++i)
            mosquitto_loop(mosq_, 10, 1);
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    sessionUp_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    publishing_ = false;
    // Records queued live but not sent before the session ended go out
    // after the next birth, late: historical.
    for (size_t k = 0; k < storeCount_; ++k) {
        StoreRecord& r = store_[(storeHead_ + k) % store_.size()];
        if (!r.historical) {
            r.historical = true;
            ++counters_.stored;
        }
    }
    for (Device& d : devices_)
        d.born = false;
    counters_.connected = false;
    counters_.born = false;
    if (lost) {
        ++counters_.connectFailures;
        noteFailure("the connection was lost");
        if (!stop_)
            logLine("sparkplug: the connection to %s:%d was lost", host_.c_str(), port_);
    }
}

uint64_t SparkplugNode::nextSeq()
{
    const uint64_t s = seq_;
    seq_ = (seq_ + 1) % 256;
    return s;
}

bool SparkplugNode::publish(const std::string& para_topic, const std::vector<uint8_t>& para_payload, int para_qos,
    SparkplugMessageKind para_kind)
{
    const int rc = mosquitto_publish(mosq_, nullptr, para_topic.c_str(), static_cast<int>(para_payload.size()),
        para_payload.data(), para_qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        logLine("sparkplug: cannot publish %s: %s", para_topic.c_str(), mosquitto_strerror(rc));
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.sent[para_kind];
    counters_.bytesSent += para_payload.size();
    return true;
}

void SparkplugNode::tick()
{
    tellSuppressed(false);
    if (!hostOnline_)
        return; // hold everything (stored records keep) until the primary host is back
    const uint64_t now = wallMs();
    const uint64_t mono = monoMs();
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rebirthPending_ && born_ && mono - lastBirthMs_ >= SPARKPLUG_REBIRTH_INTERVAL_MS) {
            rebirthPending_ = false;
            rebirthWanted_ = true;
            ++counters_.rebirths;
        }
        if (!born_ || rebirthWanted_) {
            births(now, mono, out);
            born_ = true;
            rebirthWanted_ = false;
            publishing_ = true;
            counters_.born = true;
        } else {
            for (size_t k = 0; k < devices_.size(); ++k) {
                Device& d = devices_[k];
                if (d.online && !d.born)
                    deviceBirth(static_cast<int>(k), now, mono, out);
                else if (!d.online && d.born)
                    deviceDeath(static_cast<int>(k), now, out);
            }
        }
        drainStore(mono, out);
        data(-1, now, mono, out);
        for (size_t k = 0; k < devices_.size(); ++k)
            if (devices_[k].born)
                data(static_cast<int>(k), now, mono, out);
    }
    for (size_t k = 0; k < out.size(); ++k) {
        if (publish(out[k].topic, out[k].payload, out[k].qos, out[k].kind))
            continue;
        // The session is going: the births come again in the next one, but
        // stored records taken from the ring for these messages are lost.
        uint64_t lost = 0;
        for (size_t j = k; j < out.size(); ++j)
            lost += out[j].records;
        if (lost > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            counters_.storeDropped += lost;
            droppedLogged_ += lost;
            nodeMetrics_.current(BUILTIN_STORE_DROPPED).i = static_cast<int64_t>(counters_.storeDropped);
            nodeMetrics_.touch(BUILTIN_STORE_DROPPED, now);
            logLine("sparkplug: %llu stored records lost with the connection", static_cast<unsigned long long>(lost));
        }
        break;
    }
}

void SparkplugNode::births(uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out)
{
    // Called with mutex_ held. NBIRTH starts the sequence again at 0.
    nodeEverBorn_ = true;
    seq_ = 0;
    lastBirthMs_ = para_mono;
    nodeMetrics_.current(BUILTIN_BDSEQ).isNull = false;
    nodeMetrics_.current(BUILTIN_BDSEQ).i = static_cast<int64_t>(bdSeq_);
    nodeMetrics_.current(BUILTIN_REBIRTH).b = false;
    std::vector<SparkplugOutMetric> ms;
    for (size_t i = 0; i < nodeMetrics_.count(); ++i)
        ms.push_back({ &nodeMetrics_.def(i), nodeMetrics_.alias(i), stampOf(nodeMetrics_, i, para_now),
            &nodeMetrics_.current(i), true, true, false });
    const int seq = static_cast<int>(nextSeq());
    para_out.push_back(
        { topic("NBIRTH", -1), sparkplugEncode(para_now, seq, ms.data(), ms.size()), 0, SPARKPLUG_NBIRTH });
    nodeMetrics_.reportedAll(para_mono);
    if (counters_.storeDropped > droppedLogged_) {
        logLine("sparkplug: %llu records did not fit in the store (capacity %zu) and are lost",
            static_cast<unsigned long long>(counters_.storeDropped - droppedLogged_), store_.size());
        droppedLogged_ = counters_.storeDropped;
    }
    for (size_t k = 0; k < devices_.size(); ++k) {
        devices_[k].born = false;
        if (devices_[k].online)
            deviceBirth(static_cast<int>(k), para_now, para_mono, para_out);
    }
}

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

void SparkplugNode::deviceDeath(int para_device, uint64_t para_now, std::vector<Outgoing>& para_out)
{
    Device& d = devices_[static_cast<size_t>(para_device)];
    const int seq = static_cast<int>(nextSeq());
    para_out.push_back(
        { topic("DDEATH", para_device), sparkplugEncode(para_now, seq, nullptr, 0), 0, SPARKPLUG_DDEATH });
    d.born = false;
}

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
    if (absent > 0) {
        counters_.storeDropped += absent;
        counters_.storeAbsent += absent;
        droppedLogged_ += absent;
        nodeMetrics_.current(BUILTIN_STORE_DROPPED).i = static_cast<int64_t>(counters_.storeDropped);
        nodeMetrics_.touch(BUILTIN_STORE_DROPPED, now);
        logLine("sparkplug: %llu stored records of devices no longer present dropped",
            static_cast<unsigned long long>(absent));
    }
}

// --- commands and the primary host's STATE ---------------------------------------------

void SparkplugNode::onMessage(const mosquitto_message* para_message)
{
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
    const std::string dcmd = topic("DCMD", -1) + "/";
    if (t.rfind(dcmd, 0) == 0) {
        const std::string name = t.substr(dcmd.size());
        for (size_t k = 0; k < devices_.size(); ++k)
            if (devices_[k].name == name) {
                onCommand(static_cast<int>(k), data, size);
                return;
            }
        refuse(-1, escapedText(name).c_str(), "no such device");
    }
}

namespace {

struct CommandWalk {
    SparkplugNode* node;
    int device;
    std::vector<SparkplugInMetric> metrics;
    std::vector<std::string> names; // the decoded strings die with the payload
    std::vector<std::string> strings;
};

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
        SparkplugInMetric in = w.metrics[k];
        const std::string& name = w.names[k];
        in.name = name.empty() ? nullptr : name.c_str();
        in.nameBytes = name.data();
        in.nameLength = name.size();
        in.s = w.strings[k].c_str();
        in.sBytes = w.strings[k].data();
        in.sLength = w.strings[k].size();
        // A name with a NUL inside is none of ours (its C string would be).
        const bool wholeName = name.find('\0') == std::string::npos;
        int index = in.name != nullptr && wholeName ? set.find(in.name) : -1;
        if (index < 0 && in.hasAlias)
            index = set.findAlias(in.alias);
        // The broker's text is escaped wherever it is told (outside_text.h).
        char label[160];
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
        if (!sparkplugValueKindFits(def, value)) {
            refuse(para_device, label, "wrong type of value");
            continue;
        }
        const int metric = para_device == -1 ? index - static_cast<int>(userNodeBase_) : index;
        char why[SPARKPLUG_STRING_MAX] = "";
        if (options_.commands.command(options_.commands.ctx, para_device, metric, &value, why, sizeof why) != 1) {
            refuse(para_device, label, why[0] != '\0' ? why : "refused");
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.commandsAccepted;
    }
}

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

void SparkplugNode::rebirthAsked()
{
    // Node Control/Rebirth, whatever the command setting: a birth at once,
    // unless one went out less than SPARKPLUG_REBIRTH_INTERVAL_MS ago; then
    // one birth when the interval is over, for every rebirth asked meanwhile.
    const uint64_t mono = monoMs();
    std::lock_guard<std::mutex> lock(mutex_);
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

void SparkplugNode::tellSuppressed(bool para_final)
{
    const uint64_t n = refusedLines_.takeSuppressed(outsideTextNowNs(), para_final);
    if (n > 0)
        logLine("sparkplug: %llu more command lines not told (at most %d a second)", static_cast<unsigned long long>(n),
            SPARKPLUG_LINES_PER_SECOND);
}

void SparkplugNode::onState(const char* para_data, size_t para_size)
{
    // Sparkplug 3.0: {"online": bool, "timestamp": ms}, retained. A STATE
    // older than the one already seen is stale and ignored.
    nlohmann::json j = nlohmann::json::parse(para_data, para_data + para_size, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.badMessages;
        logLine("sparkplug: the STATE of %s is not {\"online\":bool,\"timestamp\":ms}", options_.primaryHost.c_str());
        return;
    }
    uint64_t ts = 0;
    if (j.contains("timestamp") && j["timestamp"].is_number_unsigned())
        ts = j["timestamp"].get<uint64_t>();
    if (ts != 0 && ts < lastStateTimestamp_)
        return;
    lastStateTimestamp_ = ts;
    const bool online = j["online"].get<bool>();
    if (online && !hostOnline_)
        logLine("sparkplug: the primary host %s is online", options_.primaryHost.c_str());
    if (!online && hostOnline_ && born_)
        hostWentOffline_ = true;
    hostOnline_ = online;
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.hostOnline = online;
    if (!online)
        publishing_ = false;
}
