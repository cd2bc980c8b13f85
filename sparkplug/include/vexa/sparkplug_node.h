// A Sparkplug B (3.0) edge node over MQTT, on libmosquitto.
//
// The process is the edge node GROUP/NODE; each field device it fronts is a
// Sparkplug device of it. Set up once: the options, the node's own metrics,
// the devices with theirs; then start(). From then on the caller only sets
// values and says which devices are present: every setter copies into the
// node's memory under a short lock and returns at once. All MQTT I/O - the
// connection, births, data, deaths, commands, the primary host's STATE and
// the store-and-forward backlog - runs on the node's own thread.
//
// Topics (spBv1.0 namespace):
//   spBv1.0/GROUP/NBIRTH/NODE           every node metric, bdSeq, Node Control/*
//   spBv1.0/GROUP/NDATA/NODE            node metrics that changed
//   spBv1.0/GROUP/NDEATH/NODE           the connection's will: bdSeq only
//   spBv1.0/GROUP/NCMD/NODE             Node Control/Rebirth, writes of node metrics
//   spBv1.0/GROUP/DBIRTH/NODE/DEVICE    every metric of a device that is present
//   spBv1.0/GROUP/DDATA/NODE/DEVICE     its metrics that changed
//   spBv1.0/GROUP/DDEATH/NODE/DEVICE    the device left
//   spBv1.0/GROUP/DCMD/NODE/DEVICE      writes of its metrics
//   spBv1.0/STATE/HOST                  the primary host's state, followed when named
//
// docs/sparkplug.md describes the lifecycle, the store and the commands.
#ifndef VEXA_SPARKPLUG_SPARKPLUG_NODE_H
#define VEXA_SPARKPLUG_SPARKPLUG_NODE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/command_value.h>
#include <vexa/outside_text.h>
#include <vexa/sparkplug_metrics.h>

struct mosquitto;
struct mosquitto_message;

// A command: a write of a writable metric, from an NCMD (para_device -1) or a
// DCMD, with its value as it arrived (nothing narrowed: command_value.h is
// the check). The handler answers 1 to accept, or -1 to refuse, with the
// reason in para_why (left empty: "refused"); an accepted value is not
// applied by the node: the caller sets it when it has taken effect. Runs on
// the node's thread: it must return promptly and not call back into the
// node's setup functions (the setters are fine).
struct SparkplugCommandHandler {
    int (*command)(void* ctx, int para_device, int para_metric, const CommandValue* para_value, char* para_why,
        size_t para_why_size);
    void* ctx;
};

// One line of what the node does (connected, lost, refused...), without a
// newline. Runs on the node's thread. Null: the lines go nowhere.
struct SparkplugLogSink {
    void (*line)(void* ctx, const char* para_text);
    void* ctx;
};

struct SparkplugOptions {
    // mqtt://host[:port] (1883) or mqtts://host[:port] (8883); [::1] for
    // IPv6. Several, comma-separated: the brokers tried in turn (primary
    // first, then the backups), one at a time; a failure, a lost session or
    // the primary host going offline moves to the next.
    std::string url;
    std::string group; // Sparkplug group id
    std::string node; // edge node id
    std::string clientId; // empty: "vexa-GROUP-NODE"
    std::string username; // empty: none
    std::string passwordFile; // first line is the password; empty: none
    std::string caFile; // mqtts: the CA of the broker; empty: the system's (/etc/ssl/certs)
    std::string certFile; // mqtts: client certificate and key, both or neither
    std::string keyFile;
    int keepaliveSeconds = 30; // the broker sends the will after 1.5 times this of silence
    std::string primaryHost; // the primary host application's id; empty: none followed
    uint32_t maxIntervalMs = 0; // a metric is reported at least this often; 0: only on change
    uint32_t tickMs = 100; // how often the values are scanned for changes
    // Historical records kept while the node cannot publish; 0: sized by
    // the device count, SPARKPLUG_STORE_PER_DEVICE for each device and as
    // many for the node.
    size_t storeCapacity = 0;
    // Reconnection waits: full jitter, a uniform draw from 0 to a cap that
    // doubles from backoffMinMs up to backoffMaxMs after every round of
    // failed attempts, so that a fleet that lost its broker does not come
    // back all at once.
    uint32_t backoffMinMs = 250;
    uint32_t backoffMaxMs = 30000;
    // While waiting, the broker's port is tried (a TCP connect, closed at
    // once) every probeMs; once it answers, the wait is cut to a uniform
    // draw within reconnectSpreadMs: soon after the broker is back, and
    // spread over that window. probeMs 0: no probing.
    uint32_t probeMs = 1000;
    uint32_t reconnectSpreadMs = 3000;
    bool commandsEnabled = false; // false: every command write is refused
    SparkplugCommandHandler commands { nullptr, nullptr };
    SparkplugLogSink log { nullptr, nullptr };
};

// Message kinds, as counted.
enum SparkplugMessageKind {
    SPARKPLUG_NBIRTH = 0,
    SPARKPLUG_NDATA,
    SPARKPLUG_NDEATH, // published by the node itself (primary host offline, stop); the will is the broker's
    SPARKPLUG_DBIRTH,
    SPARKPLUG_DDATA,
    SPARKPLUG_DDEATH,
    SPARKPLUG_MESSAGE_KINDS,
};

struct SparkplugCounters {
    uint64_t sent[SPARKPLUG_MESSAGE_KINDS]; // messages handed to the broker, by kind
    uint64_t bytesSent; // payload bytes of those
    uint64_t connects; // sessions established (the first one included)
    uint64_t connectFailures; // connection attempts that failed, and sessions lost
    uint64_t stored; // historical records kept while unable to publish
    uint64_t storeDropped; // records lost: they did not fit in the store, or went with a lost connection
    uint64_t storeAbsent; // records of a device that left before they were sent (its DDEATH tells; no loss)
    uint64_t historicalSent; // stored records sent after the reconnection
    uint64_t commandsAccepted;
    uint64_t commandsRefused;
    uint64_t rebirths; // births for Node Control/Rebirth commands
    uint64_t rebirthsLimited; // rebirth commands folded into the next birth (at most one a second)
    uint64_t linesSuppressed; // per-command lines not told (at most SPARKPLUG_LINES_PER_SECOND)
    uint64_t badMessages; // commands or STATE messages that did not decode
    uint64_t bdSeq; // of the current (or last) session
    bool connected;
    bool hostOnline; // true when no primary host is followed
    bool born; // NBIRTH sent in this session
    uint64_t storeQueued; // records in the store now, not yet sent (never, once stopped)
    char lastFailure[160]; // the last connection refused or session lost: "HOST:PORT: why"
};

// The node's own metrics that the node keeps itself, before the caller's.
constexpr const char* SPARKPLUG_METRIC_BDSEQ = "bdSeq";
constexpr const char* SPARKPLUG_METRIC_REBIRTH = "Node Control/Rebirth";
constexpr const char* SPARKPLUG_METRIC_LAST_REFUSED = "Node Control/Last Command Refused";
constexpr const char* SPARKPLUG_METRIC_REFUSED_COUNT = "Node Control/Commands Refused";
constexpr const char* SPARKPLUG_METRIC_STORE_DROPPED = "Node Control/Store Dropped";
constexpr const char* SPARKPLUG_METRIC_REBIRTHS_LIMITED = "Node Control/Rebirths Limited";

// Records of the store for each device (and the node), when the capacity
// is left to the node: some 30 events of every device of a station, at
// about 180 bytes a record (2 MB for a station of 80 devices).
constexpr size_t SPARKPLUG_STORE_PER_DEVICE = 128;

// Births for Node Control/Rebirth at most this often; a rebirth asked for
// sooner is folded into one birth when the interval is over, and counted.
constexpr uint32_t SPARKPLUG_REBIRTH_INTERVAL_MS = 1000;
// Lines told per refused command metric, at most this many a second; the
// rest are counted and told in one line.
constexpr int SPARKPLUG_LINES_PER_SECOND = 10;

class SparkplugNode {
public:
    SparkplugNode();
    ~SparkplugNode(); // stops
    SparkplugNode(const SparkplugNode&) = delete;
    SparkplugNode& operator=(const SparkplugNode&) = delete;

    // --- setup, before start() ------------------------------------------------------
    // Checks the options (URL, ids, files): 1, or -1 with a line in para_error.
    int configure(const SparkplugOptions& para_options, std::string& para_error);
    // The node's own metrics. 1 or -1 (bad definition, after start()).
    int setNodeMetrics(const SparkplugMetricDef* para_defs, size_t para_count);
    // A device and its metrics: its index (0, 1, ...) or -1. Absent until setDeviceOnline.
    int addDevice(const char* para_name, const SparkplugMetricDef* para_defs, size_t para_count);

    // Starts the node's thread, which connects (and reconnects) by itself. 1 or -1.
    int start(std::string& para_error);
    // Sends what changed since the last tick and NDEATH when connected,
    // disconnects, joins the thread.
    void stop();

    // --- from the caller, at any time: copy and return -------------------------------
    // para_device -1 is the node itself. A bad index is ignored (returns -1).
    // para_stale: the value is the last known, not current (sent with the
    // stale quality property).
    int setDouble(int para_device, size_t para_metric, double para_v, bool para_stale = false);
    int setInt(int para_device, size_t para_metric, int64_t para_v, bool para_stale = false);
    int setBool(int para_device, size_t para_metric, bool para_v);
    int setString(int para_device, size_t para_metric, const char* para_s);
    int setNull(int para_device, size_t para_metric);
    // A device is present (DBIRTH once the node is born) or gone (DDEATH).
    int setDeviceOnline(int para_device, bool para_online);

    // What a metric holds now, as the next message would carry it (the
    // values the caller set, read back). The index of the metric of that
    // name, counted as the setters count it, or -1.
    int metricIndex(int para_device, const char* para_name) const;
    // 1 with the value in para_out, or -1 for a bad index.
    int value(int para_device, size_t para_metric, SparkplugValue* para_out) const;

    SparkplugCounters counters() const;

    // Topic of a message kind for the node (para_device -1) or a device.
    std::string topic(const char* para_kind, int para_device) const;

private:
    struct Device {
        std::string name;
        std::vector<SparkplugMetricDef> defs;
        SparkplugMetricSet metrics;
        bool online = false; // as the caller said
        bool born = false; // DBIRTH sent in this session
        bool everBorn = false; // in any session: its metrics' first values went out in one
    };
    struct StoreRecord {
        int device;
        uint32_t metric;
        uint64_t timestamp;
        bool historical; // kept while the node could not publish
        SparkplugValue value;
    };
    struct Outgoing; // a message encoded under the lock, published after it
    struct Setter {
        enum Kind { DOUBLE, INT, BOOL, STRING, NUL } kind;
        double d;
        int64_t i;
        bool b;
        const char* s;
        bool stale;
    };

    int setValue(int para_device, size_t para_metric, const Setter& para_set);
    SparkplugMetricSet* metricsOf(int para_device);
    void storeRecord(int para_device, size_t para_metric, uint64_t para_ms);
    void logLine(const char* para_fmt, ...) __attribute__((format(printf, 2, 3)));
    bool waitStop(uint32_t para_ms);

    void threadMain();
    bool connectOnce();
    bool waitReconnect(uint32_t para_ms);
    bool probe() const;
    uint32_t draw(uint32_t para_max);
    void session();
    std::vector<uint8_t> deathPayload();
    void tick();
    void births(uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out);
    void deviceBirth(int para_device, uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out);
    void deviceDeath(int para_device, uint64_t para_now, std::vector<Outgoing>& para_out);
    void data(int para_device, uint64_t para_now, uint64_t para_mono, std::vector<Outgoing>& para_out);
    void drainStore(uint64_t para_mono, std::vector<Outgoing>& para_out);
    static uint64_t stampOf(const SparkplugMetricSet& para_set, size_t para_index, uint64_t para_now);
    bool publish(const std::string& para_topic, const std::vector<uint8_t>& para_payload, int para_qos,
        SparkplugMessageKind para_kind);
    uint64_t nextSeq();
    void onMessage(const mosquitto_message* para_message);
    void onCommand(int para_device, const uint8_t* para_data, size_t para_size);
    void onState(const char* para_data, size_t para_size);
    void refuse(int para_device, const char* para_metric, const char* para_why);
    void rebirthAsked();
    void tellSuppressed(bool para_final);
    void noteFailure(const char* para_why); // with mutex_ held

    static void onConnectCb(mosquitto*, void*, int);
    static void onDisconnectCb(mosquitto*, void*, int);
    static void onMessageCb(mosquitto*, void*, const mosquitto_message*);
    static void onLogCb(mosquitto*, void*, int, const char*);

    SparkplugOptions options_;
    struct Endpoint {
        std::string host;
        int port;
        bool tls;
    };
    std::vector<Endpoint> endpoints_; // the brokers, in turn
    size_t endpoint_ = 0; // the one tried now
    std::string host_; // endpoints_[endpoint_]'s
    int port_ = 0;
    bool tls_ = false;
    uint64_t rng_ = 0; // the jitter's (xorshift64*)
    std::string tlsWhy_; // the TLS failure of the attempt, from OpenSSL
    std::string password_;

    // Fixed once started: definitions, aliases, the ring's size.
    SparkplugMetricSet nodeMetrics_; // the node's own (bdSeq, Node Control/*), then the caller's
    size_t userNodeBase_ = 0; // index of the caller's first node metric
    std::vector<Device> devices_;
    bool started_ = false;

    // Guarded by mutex_: values, devices' presence and births, the store, the
    // counters, whether the node is publishing.
    mutable std::mutex mutex_;
    std::vector<StoreRecord> store_;
    size_t storeHead_ = 0;
    size_t storeCount_ = 0;
    SparkplugCounters counters_ {};
    bool publishing_ = false; // born, and the primary host (if any) online
    uint64_t droppedLogged_ = 0;
    bool nodeEverBorn_ = false; // an NBIRTH was made, in any session
    uint64_t seq_ = 0;

    std::atomic<bool> stop_ { false };
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    std::thread thread_;

    // The node's thread only.
    mosquitto* mosq_ = nullptr;
    bool sessionUp_ = false;
    bool connackSeen_ = false;
    int connackRc_ = 0;
    bool hostOnline_ = true;
    bool hostWentOffline_ = false;
    bool rebirthWanted_ = false;
    bool rebirthPending_ = false; // asked for within the interval: a birth when it is over
    uint64_t lastBirthMs_ = 0; // monotonic, of the last NBIRTH
    LineLimit refusedLines_ { SPARKPLUG_LINES_PER_SECOND };
    bool born_ = false;
    uint64_t lastStateTimestamp_ = 0;
    uint64_t bdSeq_ = 0;
    uint64_t nextBdSeq_ = 0;
};

#endif
