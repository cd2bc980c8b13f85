// The control socket (control_socket.h) and its requests: vexa-linkctl's
// side in vexa-link. A consumer keeps a copy of the latest snapshot (twice a
// second); the socket's thread answers from it, and hands a reset to the
// supervisor and a dump to link health, waiting for them within a bound.
// The protocol is in docs/vexa-linkctl.md.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_program.h"
#include <vexa/control_socket.h>
#include <vexa/event_log.h>
#include <vexa/link_rates.h>
#include <vexa/status_file.h>

namespace {

using nlohmann::json;

// The copy's interval, and how long a reset or a dump is waited for.
constexpr double CONTROL_SNAPSHOT_SECONDS = 0.5;
// The failure texts of resetAnswer and dumpAnswer say 3 s in words, so they change together with
// this.
constexpr double CONTROL_WAIT_SECONDS = 3.0;

// What the snapshot consumer and the socket's thread share. keepSnapshot writes latest, rates and
// have under m; handle copies them out under m and builds its answer from the copy. controlAttach
// fills prog and both snapshots and opens the socket, and must come before controlStart, which
// lets requests in.
struct ControlPart {
    std::string path;
    ControlSocket socket;
    LinkProgram* prog = nullptr;
    std::mutex m;
    std::unique_ptr<LinkSnapshot> latest; // under m
    LinkRateTracker tracker; // under m
    LinkRates rates; // under m, with latest
    // latest is allocated before it holds anything, so a non-null pointer does not mean there is a
    // snapshot; this flag does.
    bool have = false; // under m
    std::unique_ptr<LinkSnapshot> reading; // the socket's thread's own copy
};

// The monotonic clock, so that setting the wall clock can neither stretch nor cut short a wait.
double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void keepSnapshot(void* para_ctx, const LinkSnapshot& para_snap)
{
    ControlPart& c = *static_cast<ControlPart*>(para_ctx);
    // The snapshot and its rates change under one lock, so a status answer never pairs the rates
    // of one snapshot with the counts of another.
    std::lock_guard<std::mutex> lock(c.m);
    *c.latest = para_snap;
    c.rates = c.tracker.update(para_snap);
    c.have = true;
}

std::string utc(const timespec& para_wall)
{
    char t[40];
    formatUtcMillis(para_wall, t, sizeof t);
    return t;
}

json failure(const std::string& para_why)
{
    return json { { "ok", false }, { "error", para_why } };
}

const char* modeWord(ControlMode para_mode)
{
    return para_mode == DeviceReset ? "DeviceReset" : para_mode == ECATReset ? "ECATReset" : "ErrorRetain";
}

// Lists the EAU nodes first and then the CCU nodes, in the snapshot's order. Both go through the
// same lambda, so their entries have the same keys.
json nodesAnswer(const LinkSnapshot& s)
{
    json nodes = json::array();
    auto one = [&](const char* kind, uint16_t address, bool listed, NodeStale why, uint64_t age, int64_t ageMs) {
        json n { { "kind", kind }, { "address", address }, { "listed", listed }, { "state", nodeStaleName(why) } };
        // The marks for a node never heard become null, so that a client cannot take them for a
        // very large age.
        n["age_cycles"] = age == SNAPSHOT_AGE_NEVER ? json(nullptr) : json(age);
        n["age_ms"] = ageMs == SNAPSHOT_AGE_MS_NEVER ? json(nullptr) : json(ageMs);
        nodes.push_back(n);
    };
    for (int i = 0; i < s.eauCount; i++) {
        one("EAU", s.eau[i].address, s.eau[i].listed, s.eau[i].why, s.eau[i].ageCycles, s.eau[i].ageMs);
    }
    for (int j = 0; j < s.ccuCount; j++) {
        one("CCU", s.ccu[j].address, s.ccu[j].listed, s.ccu[j].why, s.ccu[j].ageCycles, s.ccu[j].ageMs);
    }
    return json { { "ok", true }, { "cycle", s.cycles }, { "link", linkStateName(s.health.state) },
        { "present", s.health.nodesPresent }, { "nodes", nodes } };
}

json sourcesAnswer(const LinkSnapshot& s)
{
    json out = json::array();
    for (int i = 0; i < SET_SOURCES; i++) {
        const SetPointSourceLast& l = s.setPoints.sources[i];
        json e { { "source", setPointSourceName(i) }, { "seen", l.seen } };
        // A source that has not written yet gets only its name and seen false; the other fields
        // would have no meaning.
        if (l.seen) {
            e["sequence"] = l.sequence;
            e["result"] = l.result > 0 ? "applied" : "refused";
            e["after_cycle"] = l.afterCycle;
            e["time"] = utc(l.wall);
            e["points"] = l.points;
            e["controls"] = l.controls;
            if (l.result < 0) {
                e["why"] = l.why;
            }
        }
        out.push_back(e);
    }
    return json { { "ok", true }, { "enable", s.setPoints.enable }, { "mode", dispatchModeName(s.setPoints.mode) },
        { "last_source",
            s.setPoints.lastSource >= 0 ? json(setPointSourceName(s.setPoints.lastSource)) : json(nullptr) },
        { "sources", out } };
}

json resetAnswer(ControlPart& c, const std::string& what, const ControlPeer& peer)
{
    // ErrorRetain doubles as the mark for an unknown word, so reset without an argument, or with
    // any word but device or bus, ends in the failure below and nothing is sent.
    const ControlMode mode = what == "device" ? DeviceReset : what == "bus" ? ECATReset : ErrorRetain;
    if (mode == ErrorRetain) {
        return failure("reset: expected device or bus");
    }
    // Names who asked, by the peer's uid and pid; snprintf cuts the text to RESET_SOURCE_MAX.
    char source[RESET_SOURCE_MAX];
    snprintf(source, sizeof source, "the control socket (uid %u, pid %d)", static_cast<unsigned>(peer.uid),
        static_cast<int>(peer.pid));
    Supervisor* sup = c.prog->supervisor;
    // The supervisor carries out the reset, not this thread. The ticket ties the later resetDone
    // to this request; 0 means that it was not taken.
    const uint64_t ticket = sup->requestReset(mode, source);
    if (!ticket) {
        return failure("reset: another reset is waiting for its boundary, or the link is stopping");
    }
    ResetOutcome r;
    const double until = monotonicSeconds() + CONTROL_WAIT_SECONDS;
    // The outcome is asked for before the time is looked at, so a reset that ends during the last
    // pause is still reported as done.
    while (!sup->resetDone(ticket, &r)) {
        if (sup->stopped() || monotonicSeconds() > until) {
            return failure("reset: not carried out within 3 s (the link is stopping, or has not cycled yet)");
        }
        // 2000000 ns are 2 ms, so a full wait of 3 s asks at most about 1500 times.
        struct timespec pause = { 0, 2000000 };
        nanosleep(&pause, nullptr);
    }
    // Here ok says that the reset was carried out, not that the device agreed: a client has to
    // read accepted and reply for that.
    return json { { "ok", true }, { "reset", what }, { "sent", modeWord(mode) }, { "after_cycle", r.afterCycle },
        { "accepted", r.accepted }, { "reply", modeWord(r.reply) } };
}

// Asks link health for a dump and waits for it as resetAnswer does for a reset, giving up when the
// supervisor has stopped or the time is over.
json dumpAnswer(ControlPart& c)
{
    LinkHealth* health = c.prog->service->health();
    const uint64_t ticket = health->askDump();
    int result = 0;
    const double until = monotonicSeconds() + CONTROL_WAIT_SECONDS;
    while (!health->dumpDone(ticket, &result)) {
        if (c.prog->supervisor->stopped() || monotonicSeconds() > until) {
            return failure("dump: not done within 3 s (the link is stopping)");
        }
        struct timespec pause = { 0, 2000000 };
        nanosleep(&pause, nullptr);
    }
    // -2 marks a link without a ring. Of the other results, only one above 0 counts as written.
    if (result == -2) {
        return failure("dump: no flight recorder (vexa-link runs without --diagnostics-ring)");
    }
    DiagnosticsLog* d = c.prog->service->diagnostics();
    return json { { "ok", true }, { "dump", result > 0 ? "written" : "nothing kept since the last dump" },
        { "dumps", d->dumps() }, { "skipped", d->skipped() }, { "bytes", d->dumpedBytes() },
        { "budget_mb_per_hour", d->budgetMegabytes() } };
}

// Without a level it changes nothing and only tells the level in force and the count of suppressed
// events.
json verbosityAnswer(ControlPart& c, const std::string& level)
{
    EventLog* log = c.prog->service->eventLog();
    if (!level.empty()) {
        EventSeverity least = EVENT_INFO;
        if (level == "info") {
            least = EVENT_INFO;
        } else if (level == "warning") {
            least = EVENT_WARNING;
        } else if (level == "error") {
            least = EVENT_ERROR;
        } else {
            return failure("verbosity " + level + ": expected info, warning or error");
        }
        // Asking for the level already set raises no event.
        if (least != log->minSeverity()) {
            uint64_t cycle = 0;
            {
                // The lock is held just long enough to read the cycle number and is free again
                // before the event is raised. Before the first snapshot the cycle is told as 0.
                std::lock_guard<std::mutex> lock(c.m);
                cycle = c.have ? c.latest->cycles : 0;
            }
            // Told before the change, so that it is written whatever the level.
            log->raiseQuiet(eventNow(), cycle, EVENT_WARNING, "control", "events",
                "events: only %s and worse from now on (asked through the control socket)", eventSeverityName(least));
        }
        log->setMinSeverity(least);
    }
    return json { { "ok", true }, { "verbosity", eventSeverityName(log->minSeverity()) },
        { "suppressed", log->suppressed() } };
}

// Answers one request line: splits it into words, picks the function for the first and writes its
// JSON as text. A refused request gets an answer too, with ok false and the reason.
void handle(void* para_ctx, const std::string& para_request, const ControlPeer& para_peer, std::string* para_answer)
{
    ControlPart& c = *static_cast<ControlPart*>(para_ctx);
    std::istringstream in(para_request);
    std::vector<std::string> words;
    // Reading by words skips any run of blanks, so "reset   bus" gives two words. A blank line
    // gives none, and its empty name falls through to the unknown request.
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    const std::string what = words.empty() ? "" : words[0];
    const std::string arg = words.size() > 1 ? words[1] : "";
    json a;
    // Tested before the names, so that "reset bus now" is refused before anything is sent.
    if (words.size() > 2) {
        a = failure("one request and at most one argument a line");
    } else if (what == "reset") {
        a = resetAnswer(c, arg, para_peer);
    } else if (what == "dump") {
        a = dumpAnswer(c);
    } else if (what == "verbosity") {
        a = verbosityAnswer(c, arg);
    } else if (what == "nodes" || what == "status" || what == "sources") {
        bool have = false;
        LinkRates rates;
        {
            // Only the copying is done under the lock; the JSON is built afterwards from reading,
            // so a long answer does not hold up keepSnapshot.
            std::lock_guard<std::mutex> lock(c.m);
            have = c.have;
            if (have) {
                *c.reading = *c.latest;
                rates = c.rates;
            }
        }
        if (!have) {
            a = failure(what + ": no snapshot yet (the link has just started)");
        } else if (what == "nodes") {
            a = nodesAnswer(*c.reading);
        } else if (what == "sources") {
            a = sourcesAnswer(*c.reading);
        } else {
            // The status document comes as text and is parsed again, so that it nests in the
            // answer as an object and not as one quoted string.
            a = json { { "ok", true },
                { "status", json::parse(formatStatusDocument(*c.reading, rates, c.prog->opt.station)) },
                { "device_resets_asked", c.reading->setPoints.deviceResetsAsked },
                { "bus_resets_asked", c.reading->setPoints.busResetsAsked },
                { "bus_resets_seen", c.prog->service->health()->busResets() } };
        }
    } else {
        a = failure("unknown request \"" + what
            + "\": expected nodes, status, sources, reset device|bus, dump or "
              "verbosity [info|warning|error]");
    }
    *para_answer = a.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The default path: in the runtime directory systemd made for the unit
// (RuntimeDirectory=), named after the instance's station file.
std::string defaultPath(const LinkOptions& para_opt)
{
    const char* dir = getenv("RUNTIME_DIRECTORY");
    // An empty path means no default socket; controlPart then leaves the part idle.
    if (!dir || !*dir || !para_opt.station) {
        return "";
    }
    std::string first(dir);
    first = first.substr(0, first.find(':')); // a list of directories: the first
    std::string name(para_opt.station);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    // Only a name longer than the ending loses it, so a file called just ".xml" keeps its name.
    // With the directories "/run/a:/run/b" and the station "conf/north.xml" the path becomes
    // "/run/a/north.sock".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
        name.resize(name.size() - 4);
    }
    return first + "/" + name + ".sock";
}

int controlAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    ControlPart& c = *static_cast<ControlPart*>(para_ctx);
    c.prog = &para_prog;
    // Both snapshots must exist before the consumer is added, since keepSnapshot writes through
    // latest without a test.
    c.latest = std::make_unique<LinkSnapshot>();
    c.reading = std::make_unique<LinkSnapshot>();
    if (c.socket.open(c.path) < 0) {
        *para_error = "--control-socket " + c.path + ": " + c.socket.lastError();
        return -1;
    }
    SnapshotConsumer k;
    k.name = "control";
    k.consume = keepSnapshot;
    k.context = &c;
    // Answers about nodes, sources and status can thus be about half a second old.
    k.everySeconds = CONTROL_SNAPSHOT_SECONDS;
    k.atStop = false;
    if (para_prog.supervisor->addConsumer(k) < 0) {
        *para_error = "--control-socket: no room for its consumer";
        return -1;
    }
    return 1;
}

// Requests reach handle only from here on, when controlAttach has set prog and the snapshots it
// reads.
int controlStart(void* para_ctx, LinkProgram&, std::string* para_error)
{
    ControlPart& c = *static_cast<ControlPart*>(para_ctx);
    if (c.socket.start(handle, &c) < 0) {
        *para_error = "--control-socket " + c.path + ": " + c.socket.lastError();
        return -1;
    }
    return 1;
}

int controlStop(void* para_ctx, LinkProgram&, std::string*)
{
    static_cast<ControlPart*>(para_ctx)->socket.stop();
    return 1;
}

} // namespace

LinkPart controlPart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "control socket";
    const LinkOptions& opt = para_prog.opt;
    // --no-control-socket wins over a given path, and a given path over the default one.
    const std::string path = opt.noControlSocket ? "" : opt.controlSocket ? opt.controlSocket : defaultPath(opt);
    // Without a path the part keeps its name but gets no context and no functions.
    if (!path.empty()) {
        ControlPart* c = new ControlPart;
        c->path = path;
        p.ctx = c;
        // Dumps, verbosity and the count of bus resets all go through the program's service, so it
        // has to be there first.
        p.needs[0] = "service";
        p.attach = controlAttach;
        p.start = controlStart;
        p.stop = controlStop;
        // The same function as for stop, so anything added to controlStop must suit both calls.
        p.abandon = controlStop;
    }
    return p;
}
