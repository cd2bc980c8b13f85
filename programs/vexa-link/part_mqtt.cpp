// The station as a Sparkplug B edge node (--mqtt URL, the sparkplug library):
// the part's plumbing. The vexa-link process is the edge node GROUP/NODE;
// the metrics, the devices (one per EAU and CCU of the station file) and the
// values each snapshot gives them are the library's station mapping
// (station_sparkplug.h). A snapshot consumer (every cycle boundary it can
// get, at most 10 a second, and the final one) hands it the snapshot; the
// node's setters copy under a short lock and return, and all MQTT I/O runs
// on the node's own thread.
//
// With --mqtt-commands a DCMD of "PCS n/Active Power Set" or "PCS n/Reactive
// Power Set", and an NCMD of "Station/Enable", "Station/Dispatch Mode",
// "Station/Active Power Set" or "Station/Reactive Power Set" (with
// --control also "Control/FFR Enable", "Control/FVR Enable", "Control/FPU
// Enable" and "Control/Wave Test"), becomes a SetPointRequest (source "mqtt") from the part's pool (set_point_pool.h),
// submitted to the supervisor: the one set-point path the gateway and the
// command line use. Every value is checked as it arrived, in its own type,
// before anything narrows it (command_value.h): a UInt64 2^64-100 is not
// -100, an Int64 2^32+60 not 60, NaN not 0. Every request is then judged at
// once by the one acceptance rule (set_point_rule.h) against the picture of
// the last snapshot, as the gateway does, and again where it is applied. A
// station set point carries the half written, P or Q, alone: the other stays
// as whoever set it last left it. The outcome, applied or refused with the
// reason, is "Commands/Last Result"; a refusal at once is also the library's
// "Node Control/Last Command Refused", with the reason, and an event. A
// request the supervisor completed is an event, applied or not, like the
// other sources' set points. The metric names, types and deadbands are in
// docs/sparkplug.md.
//
// The session is an output under the one rule (output_health.h, name "mqtt",
// lost in records): failing while the broker cannot be reached or from when
// a session is lost until the next one, with the records that did not fit in
// the store (and, once the node has stopped, those it still held) lost.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "link_program.h"
#include <vexa/command_value.h>
#include <vexa/converter_name.h>
#include <vexa/outside_text.h>
#include <vexa/set_point_pool.h>
#include <vexa/set_point_rule.h>
#include <vexa/sparkplug_node.h>
#include <vexa/station_sparkplug.h>

namespace {

// Set-point requests in flight from the fleet at once.
constexpr int MQTT_SLOTS = 4;

struct MqttPart {
    LinkProgram* prog = nullptr;
    SparkplugNode node;
    SparkplugOptions options;
    StationSparkplug station; // the metrics and devices, and their values from each snapshot
    std::string nodeId;

    // The commands: the station as the last snapshot gave it, which they
    // are judged by at once, and the pool of requests lent to the supervisor.
    std::mutex pictureMutex;
    SetPointPicture picture;
    SetPointPool* pool = nullptr;
    uint32_t sequence = 0;
    // The outcomes' lines and events, at most so many a second.
    LineLimit resultLines { SPARKPLUG_LINES_PER_SECOND };

    // The session's health, from the node's counters at every look.
    std::mutex sessionMutex;
    OutputStatus session;
    uint64_t failuresSeen = 0; // the node's connectFailures at the last look
    bool stopped = false; // the node stopped: what its store holds is never sent
};

void tellSuppressedResults(MqttPart* m, bool para_final);

void consume(void* ctx, const LinkSnapshot& s)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    tellSuppressedResults(m, s.final);
    const sECatData* data = m->prog->data;
    {
        // First: a command that follows what this snapshot's metrics tell
        // is judged by the same snapshot.
        std::lock_guard<std::mutex> lock(m->pictureMutex);
        setPointPictureFill(
            s, nullptr, data->cfg.pcs_rated_active_power, data->cfg.pcs_rated_reactive_power, &m->picture);
    }
    m->station.set(m->node, s);
}

// --- commands ------------------------------------------------------------------------

// One outcome's line: an event when the program has an event log (a
// refusal, of warning), else a line on standard error; at most
// SPARKPLUG_LINES_PER_SECOND a second, the rest counted and told.
void tellResult(MqttPart* m, bool para_refused, const char* para_text)
{
    uint64_t before = 0;
    if (!m->resultLines.admit(outsideTextNowNs(), &before)) {
        return;
    }
    EventLog* events = m->prog->service ? m->prog->service->eventLog() : nullptr;
    const uint64_t cycle = m->prog->link ? m->prog->link->cycleRunning() : 0;
    if (before > 0) {
        if (events) {
            events->raise(eventNow(), cycle, EVENT_INFO, "mqtt", "mqtt",
                "mqtt: %llu more command outcomes not told (at most %d a second)",
                static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
        } else {
            fprintf(stderr, "vexa-link: mqtt: %llu more command outcomes not told (at most %d a second)\n",
                static_cast<unsigned long long>(before), SPARKPLUG_LINES_PER_SECOND);
        }
    }
    if (para_refused && events) {
        events->raise(eventNow(), cycle, EVENT_WARNING, "mqtt", "mqtt", "mqtt: %s", para_text);
    } else {
        fprintf(stderr, "vexa-link: mqtt: %s\n", para_text);
    }
}

// The outcomes not told, once their second is over (or at the stop).
void tellSuppressedResults(MqttPart* m, bool para_final)
{
    const uint64_t n = m->resultLines.takeSuppressed(outsideTextNowNs(), para_final);
    if (n == 0) {
        return;
    }
    EventLog* events = m->prog->service ? m->prog->service->eventLog() : nullptr;
    if (events) {
        events->raise(eventNow(), m->prog->link ? m->prog->link->cycleRunning() : 0, EVENT_INFO, "mqtt", "mqtt",
            "mqtt: %llu more command outcomes not told (at most %d a second)", static_cast<unsigned long long>(n),
            SPARKPLUG_LINES_PER_SECOND);
    } else {
        fprintf(stderr, "vexa-link: mqtt: %llu more command outcomes not told (at most %d a second)\n",
            static_cast<unsigned long long>(n), SPARKPLUG_LINES_PER_SECOND);
    }
}

void lastResult(MqttPart* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lastResult(MqttPart* m, const char* fmt, ...)
{
    char text[SPARKPLUG_STRING_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    m->station.setCommandResult(m->node, text);
    tellResult(m, strncmp(text, "refused", 7) == 0, text);
}

// A value refused as it arrived: told as the outcome, and the reason back
// to the node for "Node Control/Last Command Refused". -1.
int refuseValue(MqttPart* m, const char* para_what, const CommandValue& para_value, CommandRefusal para_refusal,
    const CommandTarget& para_target, char* para_why, size_t para_why_size)
{
    char value[64];
    commandValueText(para_value, value, sizeof value);
    char why[96];
    commandRefusalText(para_refusal, para_target, why, sizeof why);
    lastResult(m, "refused: %s %s: %s", para_what, value, why);
    snprintf(para_why, para_why_size, "%s", why);
    return -1;
}

// Supervisor thread: the request is completed.
// What a request of ours asks for: "CCU-103 PCS 2 active 50", "station
// enable 0", "station mode station", "station active 300", "station
// reactive -20", "ffr enable 1", "wave test stop".
void requestText(const MqttPart* m, const SetPointRequest& req, char* buf, size_t size)
{
    if (req.count > 0) {
        const SetPoint& p = req.points[0];
        const bool active = p.fields == SET_ACTIVE;
        char name[CONVERTER_NAME_MAX];
        converterName(m->station.ccuAddress(p.ccu), p.pcs, name, sizeof name);
        snprintf(buf, size, "%s %s %d", name, active ? "active" : "reactive", active ? p.active : p.reactive);
    } else if (req.controls & SET_CONTROL_WAVE) {
        snprintf(buf, size, "wave test %s",
            req.wave == SET_WAVE_START_FFR       ? "ffr"
                : req.wave == SET_WAVE_START_FVR ? "fvr"
                                                 : "stop");
    } else if (req.controls & SET_CONTROL_FUNCTIONS) {
        snprintf(buf, size, "%s enable %d",
            req.functionMask == SET_FUNCTION_FFR       ? "ffr"
                : req.functionMask == SET_FUNCTION_FVR ? "fvr"
                                                       : "fpu",
            req.functionEnable ? 1 : 0);
    } else if (req.controls & SET_CONTROL_ENABLE) {
        snprintf(buf, size, "station enable %d", req.enable);
    } else if (req.controls & SET_CONTROL_MODE) {
        snprintf(buf, size, "station mode %s", dispatchModeName(req.mode));
    } else if (req.controls & SET_CONTROL_STATION_P) {
        snprintf(buf, size, "station active %ld", static_cast<long>(req.stationActive));
    } else {
        snprintf(buf, size, "station reactive %ld", static_cast<long>(req.stationReactive));
    }
}

// Why the acceptance rule refused a request of ours at once: a PCS's in the
// words of its metrics ("outside -250..100", its limits not known), the
// rest as the supervisor would say it.
void refusalText(const SetPointRequest& req, char* buf, size_t size)
{
    const SetPointLimit& l = req.badLimit;
    switch (req.refusal) {
    case SET_REFUSED_STALE:
        snprintf(buf, size, "its limits are not known (no current data)");
        break;
    case SET_REFUSED_ACTIVE:
        snprintf(buf, size, "outside %d..%d", l.activeMin, l.activeMax);
        break;
    case SET_REFUSED_REACTIVE:
        snprintf(buf, size, "outside %d..%d", -l.reactiveMax, l.reactiveMax);
        break;
    default:
        setPointRefusalText(req, buf, size);
        break;
    }
}

// Supervisor thread: a completed request's outcome, as "Commands/Last
// Result" and as an event (which is also its line on standard error when
// the events go there).
void requestEvent(MqttPart* m, const SetPointRequest& req, const char* what)
{
    char text[SPARKPLUG_STRING_MAX];
    EventLog* events = m->prog->service->eventLog();
    if (req.result.load() == 1) {
        snprintf(text, sizeof text, "applied: %s after cycle %llu", what,
            static_cast<unsigned long long>(req.appliedAfterCycle));
        events->raise(
            eventNow(), req.appliedAfterCycle, EVENT_INFO, "mqtt", "mqtt", "mqtt: command %u %s", req.sequence, text);
    } else {
        char why[160];
        setPointRefusalText(req, why, sizeof why);
        // Cut at a string metric's bound; the event has the whole text.
        snprintf(text, sizeof text, "%s", (std::string("refused: ") + what + ": " + why).c_str());
        events->raise(eventNow(), m->prog->link->cycleRunning(), EVENT_WARNING, "mqtt", "mqtt",
            "mqtt: command %u not applied: %s: %s", req.sequence, what, why);
    }
    m->station.setCommandResult(m->node, text);
}

// Supervisor thread: the request is completed.
void requestDone(void* ctx, SetPointRequest* req)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    char what[80];
    requestText(m, *req, what, sizeof what);
    requestEvent(m, *req, what);
}

// A request from the pool filled by para_fill, judged at once by the
// acceptance rule against the last snapshot's picture, submitted; -1 (with
// the line told) when the rule refuses it, none is free, or the
// supervisor's queue is full.
template <typename Fill> int submitRequest(MqttPart* m, char* para_why, size_t para_why_size, Fill para_fill)
{
    SetPointRequest* req = m->pool->acquire(SET_FROM_MQTT);
    SetPointRequest probe;
    SetPointRequest& r = req ? *req : probe;
    r.source = SET_FROM_MQTT;
    r.count = 0;
    r.controls = 0;
    para_fill(r);
    char what[80];
    requestText(m, r, what, sizeof what);
    int refused = SET_REFUSED_NONE;
    {
        std::lock_guard<std::mutex> lock(m->pictureMutex);
        refused = setPointAccept(m->picture, &r);
    }
    if (refused != SET_REFUSED_NONE) {
        if (req) {
            m->pool->release(req);
        }
        char why[160];
        refusalText(r, why, sizeof why);
        lastResult(m, "refused: %s: %s", what, why);
        snprintf(para_why, para_why_size, "%s", why);
        return -1;
    }
    if (!req) {
        lastResult(m, "refused: %s: %d commands are waiting already", what, MQTT_SLOTS);
        snprintf(para_why, para_why_size, "%d commands are waiting already", MQTT_SLOTS);
        return -1;
    }
    req->sequence = ++m->sequence;
    if (m->pool->submit(req) < 0) {
        lastResult(m, "refused: %s: the supervisor's queue is full", what);
        snprintf(para_why, para_why_size, "the supervisor's queue is full");
        return -1;
    }
    return 1;
}

// The node's thread: an NCMD write of a control-step metric: a runtime
// enable, or a wave test's start ("ffr", "fvr") or stop ("stop").
int controlCommand(MqttPart* m, int metric, const CommandValue& value, char* para_why, size_t para_why_size)
{
    const int k = m->station.controlMetric(metric);
    if (k == StationSparkplug::K_FFR_ENABLE || k == StationSparkplug::K_FVR_ENABLE
        || k == StationSparkplug::K_FPU_ENABLE) {
        static const char* const names[] = { "ffr enable", "fvr enable", "fpu enable" };
        static const uint8_t bits[] = { SET_FUNCTION_FFR, SET_FUNCTION_FVR, SET_FUNCTION_FPU };
        const int f = k - StationSparkplug::K_FFR_ENABLE;
        const CommandTarget t = commandEnable();
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, names[f], value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_FUNCTIONS;
            r.functionMask = bits[f];
            r.functionEnable = c.value ? bits[f] : 0;
        });
    }
    if (k == StationSparkplug::K_WAVE) {
        static const char* const names[] = { "ffr", "fvr", "stop" };
        const CommandTarget t = commandChoice(names, 3);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "wave test", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_WAVE;
            r.wave = static_cast<int>(c.value) + SET_WAVE_START_FFR;
        });
    }
    return -1; // not writable
}

// The node's thread: an NCMD write of the station's enable, mode or set point.
int stationCommand(MqttPart* m, int metric, const CommandValue& value, char* para_why, size_t para_why_size)
{
    switch (metric) {
    case StationSparkplug::N_ST_ENABLE: {
        const CommandTarget t = commandEnable();
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "station enable", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_ENABLE;
            r.enable = static_cast<int>(c.value);
        });
    }
    case StationSparkplug::N_ST_MODE: {
        const int modes[] = { DISPATCH_PER_PCS, DISPATCH_STATION };
        const char* const names[] = { dispatchModeName(modes[0]), dispatchModeName(modes[1]) };
        const CommandTarget t = commandChoice(names, 2);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, "station mode", value, c.refusal, t, para_why, para_why_size);
        }
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = SET_CONTROL_MODE;
            r.mode = modes[c.value];
        });
    }
    case StationSparkplug::N_ST_ACTIVE_SET:
    case StationSparkplug::N_ST_REACTIVE_SET: {
        const bool active = metric == StationSparkplug::N_ST_ACTIVE_SET;
        const char* what = active ? "station active" : "station reactive";
        // The station set point is an int32 (kW, kvar); what the available
        // PCS can take is the acceptance rule's.
        const CommandTarget t = commandInteger(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
        const CommandCheck c = commandValueCheck(value, t);
        if (c.refusal != COMMAND_ACCEPTED) {
            return refuseValue(m, what, value, c.refusal, t, para_why, para_why_size);
        }
        {
            std::lock_guard<std::mutex> lock(m->pictureMutex);
            if (m->picture.mode != DISPATCH_STATION) {
                lastResult(
                    m, "refused: %s %lld: the dispatch mode is not station", what, static_cast<long long>(c.value));
                snprintf(para_why, para_why_size, "the dispatch mode is not station");
                return -1;
            }
        }
        // The half written alone: the other is not this command's.
        const int32_t v = static_cast<int32_t>(c.value); // within int32: checked above
        return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
            r.controls = active ? SET_CONTROL_STATION_P : SET_CONTROL_STATION_Q;
            (active ? r.stationActive : r.stationReactive) = v;
        });
    }
    default:
        return controlCommand(m, metric, value, para_why, para_why_size);
    }
}

// The node's thread: a DCMD write of a PCS set point.
int command(void* ctx, int device, int metric, const CommandValue* value, char* para_why, size_t para_why_size)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    if (device == -1) {
        return stationCommand(m, metric, *value, para_why, para_why_size);
    }
    const int j = m->station.ccuOfDevice(device);
    if (j < 0) {
        return -1; // only set points are writable
    }
    bool active = false;
    const int slot = m->station.pcsSetPoint(j, metric, &active);
    if (slot < 0) {
        return -1;
    }
    char what[48];
    char name[CONVERTER_NAME_MAX];
    converterName(m->station.ccuAddress(j), slot, name, sizeof name);
    snprintf(what, sizeof what, "%s %s", name, active ? "active" : "reactive");
    // The converter's word is an int16: the value first in its own type;
    // its data current and the value within its limits are the acceptance
    // rule's, in submitRequest.
    const CommandTarget t = commandInteger(INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX);
    const CommandCheck c = commandValueCheck(*value, t);
    if (c.refusal != COMMAND_ACCEPTED) {
        return refuseValue(m, what, *value, c.refusal, t, para_why, para_why_size);
    }
    SetPoint p;
    p.ccu = j;
    p.pcs = slot;
    p.fields = active ? SET_ACTIVE : SET_REACTIVE;
    p.active = static_cast<int16_t>(active ? c.value : 0); // within int16: checked above
    p.reactive = static_cast<int16_t>(active ? 0 : c.value);
    return submitRequest(m, para_why, para_why_size, [&](SetPointRequest& r) {
        r.count = 1;
        r.points[0] = p;
    });
}

void logLine(void*, const char* text)
{
    fprintf(stderr, "vexa-link: %s\n", text);
}

// --- the session as an output ----------------------------------------------------------

// For the outputs' board, at every snapshot: a new failed connection or lost
// session starts a failing stretch (or, while failing, is a retry); a
// session established ends it. A stretch that began and ended between two
// looks is counted all the same.
void sessionStatus(void* ctx, OutputStatus* out)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    const SparkplugCounters c = m->node.counters();
    std::lock_guard<std::mutex> lock(m->sessionMutex);
    OutputStatus& s = m->session;
    if (c.connectFailures > m->failuresSeen) {
        if (s.state == OUTPUT_OK) {
            s.state = OUTPUT_FAILING;
            s.failures++;
            snprintf(s.firstError, sizeof s.firstError, "%s", c.lastFailure);
            clock_gettime(CLOCK_REALTIME, &s.since);
        } else {
            s.retries += c.connectFailures - m->failuresSeen;
        }
        m->failuresSeen = c.connectFailures;
    }
    if (s.state == OUTPUT_FAILING && c.connected) {
        s.state = OUTPUT_OK;
        clock_gettime(CLOCK_REALTIME, &s.since);
    }
    s.failedWrites = c.connectFailures;
    // A device's records dropped at its DDEATH are told by the death, not lost.
    s.lost = c.storeDropped + (m->stopped ? c.storeQueued : 0);
    *out = s;
}

// --- the steps -----------------------------------------------------------------------

// The options checked, the metrics and devices defined, the consumer added:
// everything but the connection, which waits for the start step.
int mqttAttach(void* ctx, LinkProgram& prog, std::string* error)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    const LinkOptions& opt = prog.opt;
    m->prog = &prog;
    SparkplugOptions& o = m->options;
    o.url = opt.mqttUrls;
    o.keepaliveSeconds = opt.mqttKeepalive;
    o.group = opt.mqttGroup;
    m->nodeId = opt.mqttNode.empty() ? stationName(opt.station) : opt.mqttNode;
    o.node = m->nodeId;
    o.username = opt.mqttUser;
    o.passwordFile = opt.mqttPasswordFile;
    o.caFile = opt.mqttCa;
    o.certFile = opt.mqttCert;
    o.keyFile = opt.mqttKey;
    o.primaryHost = opt.mqttPrimaryHost;
    o.maxIntervalMs = static_cast<uint32_t>(opt.mqttMaxInterval * 1000 + 0.5);
    o.storeCapacity = static_cast<size_t>(opt.mqttStore);
    o.commandsEnabled = opt.mqttCommands;
    o.commands = SparkplugCommandHandler { command, m };
    o.log = SparkplugLogSink { logLine, nullptr };
    std::string why;
    if (m->node.configure(o, why) < 0) {
        *error = std::string("--mqtt ") + opt.mqttUrls + ": " + why;
        return -1;
    }
    StationSparkplugSetup setup;
    setup.gateway = opt.modbus != nullptr;
    setup.writable = opt.mqttCommands;
    setup.control = opt.control;
    setup.rules = opt.changeRules;
    if (m->station.define(m->node, *prog.data, setup, &why) < 0) {
        *error = std::string("--mqtt: ") + why;
        return -1;
    }
    m->pool = new SetPointPool(MQTT_SLOTS, requestDone, m);
    m->pool->bind(prog.supervisor);
    snprintf(m->session.name, sizeof m->session.name, "mqtt");
    m->session.lostUnit = "records";
    m->session.retrySeconds = static_cast<int>(o.backoffMaxMs / 1000);
    OutputSource source;
    source.status = sessionStatus;
    source.context = m;
    if (prog.service->outputs()->add(source) < 0) {
        *error = "--mqtt: no room for another output";
        return -1;
    }
    SnapshotConsumer c;
    c.name = "mqtt";
    c.consume = consume;
    c.context = m;
    c.everyCycles = 1; // every boundary it can get ...
    c.minSeconds = 0.1; // ... up to 10 a second
    c.atStop = true; // and the last one, link state "stopped"
    if (prog.supervisor->addConsumer(c) < 0) {
        *error = "--mqtt: the supervisor takes no more snapshot consumers";
        return -1;
    }
    return 1;
}

// The node's counters into the snapshot, once the link is let go (they are
// the node's thread's, behind its own lock).
void deriveCounters(void* ctx, LinkSnapshot* snap)
{
    const SparkplugCounters c = static_cast<MqttPart*>(ctx)->node.counters();
    SnapshotCounterBlock& b = snap->sparkplug;
    b.present = true;
    b.count = 0;
    static const char* const sent[SPARKPLUG_MESSAGE_KINDS]
        = { "sentNbirth", "sentNdata", "sentNdeath", "sentDbirth", "sentDdata", "sentDdeath" };
    for (int k = 0; k < SPARKPLUG_MESSAGE_KINDS; k++) {
        b.add(sent[k], c.sent[k]);
    }
    b.add("bytesSent", c.bytesSent);
    b.add("connects", c.connects);
    b.add("connectFailures", c.connectFailures);
    b.add("stored", c.stored);
    b.add("storeDropped", c.storeDropped);
    b.add("historicalSent", c.historicalSent);
    b.add("storeQueued", c.storeQueued);
    b.add("commandsAccepted", c.commandsAccepted);
    b.add("commandsRefused", c.commandsRefused);
    b.add("rebirths", c.rebirths);
    b.add("badMessages", c.badMessages);
    b.add("bdSeq", c.bdSeq);
    b.add("connected", c.connected ? 1 : 0);
    b.add("hostOnline", c.hostOnline ? 1 : 0);
    b.add("born", c.born ? 1 : 0);
}

// Before the supervisor is made: the extra that copies the node's counters.
int mqttConfigure(void* ctx, LinkProgram& prog, std::string* error)
{
    SnapshotExtra e;
    e.derive = deriveCounters;
    e.context = ctx;
    return addSnapshotExtra(&prog.config, e, error);
}

// After the supervisor blocked SIGINT / SIGTERM: the node's thread inherits it.
int mqttStart(void* ctx, LinkProgram& prog, std::string* error)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    std::string why;
    if (m->node.start(why) < 0) {
        *error = std::string("--mqtt ") + prog.opt.mqttUrls + ": " + why;
        return -1;
    }
    // The node takes values once started: these at once, well before the
    // broker's answer lets the NBIRTH go out.
    m->station.setConstants(m->node);
    fprintf(stderr, "vexa-link: mqtt: edge node spBv1.0/%s/%s at %s, %d EAU and %d CCU devices, commands %s\n",
        m->options.group.c_str(), m->nodeId.c_str(), prog.opt.mqttUrls.c_str(), m->station.eauCount(),
        m->station.ccuCount(), prog.opt.mqttCommands ? "on" : "off");
    return 1;
}

// The final snapshot's values go out, then the NDEATH; what the store
// still holds then (the broker away) is lost.
int mqttStop(void* ctx, LinkProgram&, std::string*)
{
    MqttPart* m = static_cast<MqttPart*>(ctx);
    m->node.stop();
    tellSuppressedResults(m, true);
    std::lock_guard<std::mutex> lock(m->sessionMutex);
    m->stopped = true;
    return 1;
}

} // namespace

LinkPart mqttPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "mqtt";
    if (para_prog.opt.mqtt) {
        p.ctx = new MqttPart;
        p.configure = mqttConfigure;
        p.attach = mqttAttach;
        p.start = mqttStart;
        p.stop = mqttStop;
    }
    return p;
}
