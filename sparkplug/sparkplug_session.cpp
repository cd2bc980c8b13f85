// The Sparkplug B edge node's thread: the libmosquitto client, the
// connection and its retries, the session (births once connected, a tick
// that sends what changed, the NDEATH at the stop) and publishing.
#include <vexa/sparkplug_node.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sparkplug_node_parts.h"
#include "sparkplug_payload.h"

using namespace sparkplug_node_parts;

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

// libmosquitto tells an OpenSSL failure only in its log ("OpenSSL
// Error[0]: error:...") and then frees the connection's SSL: the first such
// line, and the certificate check that failed (the verify result, while the
// SSL is still there), make the reason of the attempt.
void SparkplugNode::onLogCb(mosquitto* para_mosq, void* para_self, int para_level, const char* para_text)
{
    SparkplugNode* self = static_cast<SparkplugNode*>(para_self);
    if ((para_level & MOSQ_LOG_ERR) == 0 || strncmp(para_text, "OpenSSL Error", 13) != 0 || !self->tlsWhy_.empty())
        return;
    const char* what = strstr(para_text, ": ");
    std::string why = what != nullptr ? what + 2 : para_text;
    SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(para_mosq));
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            why = std::string("the broker's certificate: ") + X509_verify_cert_error_string(verify) + " (" + why + ")";
    }
    self->tlsWhy_ = "TLS: " + why;
}

// A uniform draw from 0 to para_max (xorshift64*, seeded per node).
uint32_t SparkplugNode::draw(uint32_t para_max)
{
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    const uint64_t r = rng_ * 2685821657736338717ull;
    return para_max == 0 ? 0 : static_cast<uint32_t>((r >> 11) % (static_cast<uint64_t>(para_max) + 1));
}

// Does the broker to be tried next accept a TCP connection? Closed at once,
// within 250 ms.
bool SparkplugNode::probe() const
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(port_);
    if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0)
        return false;
    bool up = false;
    for (addrinfo* a = res; a != nullptr && !up; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            up = true;
        } else if (errno == EINPROGRESS) {
            pollfd p { fd, POLLOUT, 0 };
            int err = 0;
            socklen_t len = sizeof err;
            up = poll(&p, 1, 250) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        close(fd);
    }
    freeaddrinfo(res);
    return up;
}

// Waits para_ms before the next attempt, probing the broker meanwhile:
// once it answers, the wait is cut to a draw within the spread. True: stop.
bool SparkplugNode::waitReconnect(uint32_t para_ms)
{
    uint64_t end = monoMs() + para_ms;
    bool cut = false;
    for (uint64_t now = monoMs(); now < end; now = monoMs()) {
        const uint64_t left = end - now;
        const uint32_t step
            = static_cast<uint32_t>(options_.probeMs == 0 || cut ? left : std::min<uint64_t>(left, options_.probeMs));
        if (waitStop(step))
            return true;
        if (!cut && options_.probeMs != 0 && end > monoMs() + options_.reconnectSpreadMs && probe()) {
            const uint32_t in = draw(options_.reconnectSpreadMs);
            logLine("sparkplug: %s:%d answers again: connecting in %u ms", host_.c_str(), port_, in);
            end = monoMs() + in;
            cut = true;
        }
    }
    return false;
}

void SparkplugNode::threadMain()
{
    rng_ = static_cast<uint64_t>(clockRealtimeNs()) ^ (static_cast<uint64_t>(getpid()) << 32)
        ^ reinterpret_cast<uintptr_t>(this);
    if (rng_ == 0)
        rng_ = 1;
    uint32_t cap = options_.backoffMinMs;
    size_t failedInRound = 0;
    auto next = [this] {
        endpoint_ = (endpoint_ + 1) % endpoints_.size();
        host_ = endpoints_[endpoint_].host;
        port_ = endpoints_[endpoint_].port;
        tls_ = endpoints_[endpoint_].tls;
    };
    while (!stop_) {
        if (connectOnce()) {
            cap = options_.backoffMinMs;
            failedInRound = 0;
            session();
            if (stop_)
                break;
            if (hostWentOffline_) {
                // The primary host went away: start over at once (on the
                // next broker, when there are several: the host may be
                // on another), and wait for it to come back before the
                // next birth.
                hostWentOffline_ = false;
                if (endpoints_.size() > 1)
                    next();
                continue;
            }
            // The session was lost: the next broker, after a short draw
            // (a fleet that lost the same broker does not come back at once).
            if (endpoints_.size() > 1)
                next();
        } else {
            // The next broker at once, until each was tried in this round.
            next();
            if (++failedInRound < endpoints_.size())
                continue;
            failedInRound = 0;
        }
        const uint32_t wait = draw(cap);
        cap = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(cap) * 2, options_.backoffMaxMs));
        if (waitReconnect(wait))
            break;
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
    mosquitto_log_callback_set(mosq_, onLogCb);
    tlsWhy_.clear();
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
    // The number moves on only once a CONNECT carrying it has gone out (a
    // refused TCP connect or a failed TLS handshake sent none).
    bdSeq_ = nextBdSeq_;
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
    bool connectSent = false;
    while (rc == MOSQ_ERR_SUCCESS && !connackSeen_ && !stop_ && monoMs() < deadline) {
        rc = mosquitto_loop(mosq_, 50, 1);
        // The CONNECT packet is queued at once and written when the socket
        // (and TLS) is up: nothing left to write on an open socket is the
        // CONNECT sent.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && !mosquitto_want_write(mosq_))
            connectSent = true;
    }
    if (connectSent || connackSeen_)
        nextBdSeq_ = (bdSeq_ + 1) % 256;
    if (rc != MOSQ_ERR_SUCCESS || !connackSeen_ || connackRc_ != 0) {
        const char* why = connackSeen_ && connackRc_ != 0 ? mosquitto_connack_string(connackRc_)
            : !tlsWhy_.empty()                            ? tlsWhy_.c_str()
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
