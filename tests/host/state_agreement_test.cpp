// One station state, told the same way by every output. A scripted run of
// the real supervisor, link health and event log over the simulated
// co-processor (EAU 2 leaves and returns, PCS 1032 trips and clears, the data
// replies go silent long enough for the link to go down); at every snapshot
// the view, the status document, the Modbus image, systemd's STATUS= line
// (as ServiceNotify sends it, to a socket of the test's own), the Prometheus
// exposition, the web page's /api/status (served over HTTP by a server of
// the test's own, as the page reads it) and the Sparkplug B metrics (the
// values the station mapping sets on a node, read back from it) are
// formatted from that one snapshot, and the event log, replayed up to the
// snapshot's cycle, must tell the same link state, nodes present, stale
// nodes and alarms. An output that tells less (the image, Prometheus and
// Sparkplug carry alarm counts, STATUS= no stale nodes) is compared on what
// it tells. The node is started but has no broker to reach (a port bound on
// loopback that does not listen): what it would publish is its values, and
// the publishing itself is tests/sparkplug's, against mosquitto.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/http_server.h>
#include <vexa/link_rates.h>
#include <vexa/link_service.h>
#include <vexa/modbus_gateway.h>
#include <vexa/prom_text.h>
#include <vexa/service_notify.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/sparkplug_node.h>
#include <vexa/station_metrics.h>
#include <vexa/station_sparkplug.h>
#include <vexa/station_view.h>
#include <vexa/status_bits.h>
#include <vexa/status_file.h>
#include <vexa/supervisor.h>

#include "scratch.h"

namespace {

const std::string kStation = std::string(VEXA_SOURCE_DIR) + "/tests/host/fixtures/outage-station.xml";
constexpr uint64_t kCycles = 600;

// What one output tells of the state. A node is "eau 2" or "ccu 103"; an
// alarm "<subject> <address>[ pcs <k>] <what>".
struct Told {
    std::string state;
    long present = -1;
    std::set<std::string> stale;
    std::set<std::string> alarms;
    size_t alarmCount = 0;
    bool operator==(const Told&) const = default;
};

std::string nodeName(bool eau, unsigned address)
{
    return std::string(eau ? "eau " : "ccu ") + std::to_string(address);
}

std::string alarmName(const std::string& subject, unsigned address, int pcs, const std::string& what)
{
    if (subject == "link") {
        return "link " + what;
    }
    return subject + " " + std::to_string(address) + (pcs >= 0 ? " pcs " + std::to_string(pcs) : "") + " " + what;
}

// --- the view ------------------------------------------------------------------

Told fromView(const std::string& view, const LinkSnapshot& s)
{
    Told t;
    std::istringstream in(view);
    std::string section;
    for (std::string l; std::getline(in, l);) {
        char word[32];
        unsigned a = 0, b = 0, c = 0;
        if (l.rfind("EAU    addr", 0) == 0 || l.rfind("CCU    addr", 0) == 0) {
            section = l.substr(0, 3);
        } else if (l.rfind("LINK ", 0) == 0) {
            section.clear();
        } else if (l.rfind("STATE    ", 0) == 0 && sscanf(l.c_str(), "STATE %31s", word) == 1) {
            t.state = word;
        } else if (sscanf(l.c_str(), "NODES present %u listed %u stale %u alarms %u", &a, &b, &c, &c) == 4) {
            t.present = a;
        } else if (l.rfind("ALARM    ", 0) == 0) {
            // "pcs CCU-103 PCS 2 pcs-fault 0x0010 warning since cycle 90", "eau EAU 2 node-gone ...",
            // "link link-down error ..."
            std::istringstream w(l.substr(9));
            std::string subject, what, tok, kind;
            unsigned address = 0;
            int pcs = -1;
            w >> subject;
            if (subject == "pcs") {
                // The converter's name: CCU-ADDRESS PCS SLOT, the slot from 1.
                w >> kind >> tok >> pcs;
                sscanf(kind.c_str(), "CCU-%u", &address);
                pcs -= 1;
            } else if (subject != "link") {
                w >> kind >> address;
            }
            w >> what;
            t.alarms.insert(alarmName(subject, address, pcs, what));
            t.alarmCount++;
        } else if (!section.empty() && l.find("stale: ") != std::string::npos && sscanf(l.c_str() + 3, "%u", &a) == 1) {
            t.stale.insert(nodeName(section == "EAU", a));
        }
    }
    (void)s;
    return t;
}

// --- the status document -----------------------------------------------------------

Told fromStatus(const std::string& text)
{
    using nlohmann::json;
    const json doc = json::parse(text);
    Told t;
    const json& link = doc["link"];
    t.state = link["state"];
    t.present = link["nodesPresent"];
    for (const char* kind : { "eau", "ccu" }) {
        for (const json& n : doc[kind]) {
            if (n["stale"].get<bool>()) {
                t.stale.insert(nodeName(std::string(kind) == "eau", n["address"]));
            }
        }
    }
    for (const json& a : link["alarms"]) {
        t.alarms.insert(alarmName(a["subject"], a["address"].is_null() ? 0 : a["address"].get<unsigned>(),
            a.contains("pcs") ? a["pcs"].get<int>() : -1, a["what"]));
        t.alarmCount++;
    }
    return t;
}

// --- the Modbus image ----------------------------------------------------------------

// The image carries the alarms' count and worst severity, not their list: the
// list is taken from the other outputs' and only the count compared.
Told fromImage(const GatewayImage& img, const std::set<std::string>& alarms)
{
    Told t;
    const uint16_t* in = img.input;
    t.state = linkStateName(static_cast<LinkState>(in[gwStationRegister("link_state")]));
    t.present = in[gwStationRegister("nodes_present")];
    for (int i = 0; i < img.eauCount; i++) {
        if (in[gwEauRegister(i, "present")] == 0) {
            t.stale.insert(nodeName(true, in[gwEauRegister(i, "address")]));
        }
    }
    for (int j = 0; j < img.ccuCount; j++) {
        if (in[gwCcuRegister(j, "present")] == 0) {
            t.stale.insert(nodeName(false, in[gwCcuRegister(j, "address")]));
        }
    }
    t.alarmCount = in[gwStationRegister("alarms")];
    t.alarms = alarms;
    return t;
}

// --- systemd's STATUS= ------------------------------------------------------------

// "STATUS=link up; 11 of 12 nodes present; 2 alarms active, the first: node-gone"
// or "...; no alarm": the state, the nodes present and the alarms' count.
// The stale nodes and the alarm list are not in the line: taken from the
// status document's.
Told fromNotify(const std::string& line, const Told& status)
{
    Told t;
    char state[16];
    unsigned present = 0, of = 0, alarms = 0;
    int used = 0;
    if (sscanf(line.c_str(), "STATUS=link %15[a-z]; %u of %u nodes present; %n", state, &present, &of, &used) != 3) {
        t.state = "unreadable: " + line;
        return t;
    }
    t.state = state;
    t.present = present;
    const std::string rest = line.substr(static_cast<size_t>(used));
    if (rest != "no alarm" && sscanf(rest.c_str(), "%u alarm", &alarms) != 1) {
        t.state = "unreadable: " + line;
    }
    t.alarmCount = alarms;
    t.stale = status.stale;
    t.alarms = status.alarms;
    return t;
}

// A datagram socket of the test's own as $NOTIFY_SOCKET, and ServiceNotify
// sending to it.
struct NotifySocket {
    int fd = -1;
    std::string last; // the last STATUS= line sent: what systemd shows
    explicit NotifySocket(const std::string& para_path)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", para_path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "bind " << para_path << ": " << strerror(errno);
        }
        setenv("NOTIFY_SOCKET", para_path.c_str(), 1);
        unsetenv("WATCHDOG_USEC");
    }
    ~NotifySocket() { close(fd); }
    // Every datagram sent so far; keeps the last STATUS= line.
    void drain()
    {
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            const std::string msg(buf, static_cast<size_t>(n));
            if (msg.rfind("STATUS=", 0) == 0) {
                last = msg;
            }
        }
    }
};

// --- Prometheus -------------------------------------------------------------------

// The exposition's samples: vexa_link_state{state="..."} 1 for the state,
// vexa_node_stale 1 for a stale node and 0 for a present one, and
// vexa_alarms_active by severity summed for the alarms' count. The alarm
// list is not in it: taken from the status document's.
Told fromPrometheus(const std::string& text, const Told& status)
{
    Told t;
    t.present = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        char word[32], kind[8];
        unsigned address = 0;
        double value = 0;
        if (sscanf(l.c_str(), "vexa_link_state{state=\"%31[a-z]\"} %lf", word, &value) == 2) {
            if (value == 1) {
                t.state = word;
            }
        } else if (sscanf(l.c_str(), "vexa_node_stale{kind=\"%7[a-z]\",address=\"%u\"} %lf", kind, &address, &value)
            == 3) {
            if (value == 1) {
                t.stale.insert(nodeName(std::string(kind) == "eau", address));
            } else {
                t.present++;
            }
        } else if (sscanf(l.c_str(), "vexa_alarms_active{severity=\"%31[a-z]\"} %lf", word, &value) == 2) {
            t.alarmCount += static_cast<size_t>(value);
        }
    }
    t.alarms = status.alarms;
    return t;
}

// --- Sparkplug B ------------------------------------------------------------------

// The node's values as the mapping set them: "Link/State", "Link/Nodes
// Present", each device's "Stale" and the alarm counts by severity. The
// alarm list is not in them (only the newest): taken from the status
// document's. A metric never set is null: told as "" or -1.
Told fromSparkplug(const SparkplugNode& n, const StationSparkplug& map, const LinkSnapshot& s, const Told& status)
{
    auto get = [&](int device, const char* name, SparkplugValue* v) {
        const int at = n.metricIndex(device, name);
        EXPECT_GE(at, 0) << name;
        return at >= 0 && n.value(device, static_cast<size_t>(at), v) == 1 && !v->isNull;
    };
    Told t;
    SparkplugValue v;
    if (get(-1, "Link/State", &v)) {
        t.state = v.s;
    }
    if (get(-1, "Link/Nodes Present", &v)) {
        t.present = static_cast<long>(v.i);
    }
    for (int i = 0; i < map.eauCount(); i++) {
        if (get(map.eauDevice(i), "Stale", &v) && v.b) {
            t.stale.insert(nodeName(true, s.eau[i].address));
        }
    }
    for (int j = 0; j < map.ccuCount(); j++) {
        if (get(map.ccuDevice(j), "Stale", &v) && v.b) {
            t.stale.insert(nodeName(false, s.ccu[j].address));
        }
    }
    for (const char* severity : { "Alarms/Error", "Alarms/Warning", "Alarms/Info" }) {
        if (get(-1, severity, &v)) {
            t.alarmCount += static_cast<size_t>(v.i);
        }
    }
    t.alarms = status.alarms;
    return t;
}

// A port on loopback that is bound and does not listen: a connection to it
// is refused at once.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    RefusingPort()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "bind: " << strerror(errno);
        }
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
};

// --- the web page's /api/status -----------------------------------------------------

// GET para_path from the server on loopback; the body, or "" on a failure.
std::string httpGet(int para_port, const char* para_path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(para_port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval bound { 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req
            = std::string("GET ") + para_path + " HTTP/1.1\r\nHost: vexa\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const size_t body = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos
        || got.find("Transfer-Encoding: chunked") < body) {
        ADD_FAILURE() << "GET " << para_path << ": " << got.substr(0, 200);
        return "";
    }
    return got.substr(body + 4);
}

// --- the events, replayed ------------------------------------------------------------

struct Event {
    uint64_t cycle;
    std::string text;
};

std::vector<Event> readEvents(const std::string& path)
{
    std::vector<Event> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        // "2026-12-22T05:12:38.123Z 1234 warning text"
        std::istringstream w(l);
        std::string when, severity;
        Event e;
        w >> when >> e.cycle >> severity;
        std::getline(w, e.text);
        e.text.erase(0, e.text.find_first_not_of(' '));
        out.push_back(e);
    }
    return out;
}

// The state the events tell at a cycle: the last link change, the nodes that
// left and have not returned, each status word's last value.
Told fromEvents(const std::vector<Event>& events, uint64_t cycle, const LinkSnapshot& s)
{
    std::string state = "starting";
    std::set<std::string> gone;
    std::map<std::string, unsigned> word; // "pcs 103 pcs 1" / "eau 2" -> the last word
    for (const Event& e : events) {
        if (e.cycle > cycle) {
            break;
        }
        char kind[8];
        unsigned address = 0, value = 0;
        int pcs = 0;
        char what[16];
        if (sscanf(e.text.c_str(), "link %15[a-z]:", what) == 1) {
            state = what;
        } else if (e.text.rfind("stop: ", 0) == 0) {
            state = "stopped";
        } else if (sscanf(e.text.c_str(), "node %7s %u", kind, &address) == 2) {
            const std::string n = nodeName(std::string(kind) == "EAU", address);
            if (e.text.find("returned to the bus") != std::string::npos) {
                gone.erase(n);
            } else if (e.text.find("left the bus") != std::string::npos
                || e.text.find("is not on the bus") != std::string::npos) {
                gone.insert(n);
            }
        } else if (sscanf(e.text.c_str(), "pcs CCU-%u PCS %d status 0x%x", &address, &pcs, &value) == 3) {
            // The converter's name counts its slot from 1.
            word["pcs " + std::to_string(address) + " pcs " + std::to_string(pcs - 1)] = value;
        } else if (sscanf(e.text.c_str(), "eau %u status 0x%x", &address, &value) == 2) {
            word["eau " + std::to_string(address)] = value;
        }
    }
    Told t;
    t.state = state;
    const std::string running = state == "stopped" ? linkStateName(s.health.stoppedFrom) : state;
    // Starting or down: nothing is current; otherwise the nodes gone are stale.
    uint64_t all = 0;
    for (int i = 0; i < s.eauCount; i++, all++) {
        const std::string n = nodeName(true, s.eau[i].address);
        if (running == "starting" || running == "down" || gone.count(n)) {
            t.stale.insert(n);
        }
    }
    for (int j = 0; j < s.ccuCount; j++, all++) {
        const std::string n = nodeName(false, s.ccu[j].address);
        if (running == "starting" || running == "down" || gone.count(n)) {
            t.stale.insert(n);
        }
    }
    t.present = static_cast<long>(all - t.stale.size());
    if (running == "down") {
        t.alarms.insert("link link-down");
    }
    for (const std::string& n : gone) {
        t.alarms.insert(n + " node-gone");
    }
    static const uint16_t pcsFaults = statusFaultMask(kPcsStatusBits, kPcsStatusBitCount);
    static const uint16_t eauFaults = statusFaultMask(kEauStatusBits, kEauStatusBitCount);
    for (const auto& [who, value] : word) {
        const bool pcs = who.rfind("pcs ", 0) == 0;
        if (value & (pcs ? pcsFaults : eauFaults)) {
            t.alarms.insert(who + (pcs ? " pcs-fault" : " eau-fault"));
        }
    }
    t.alarmCount = t.alarms.size();
    return t;
}

std::string show(const Told& t)
{
    std::string out = "state " + t.state + ", present " + std::to_string(t.present) + ", stale {";
    for (const std::string& n : t.stale) {
        out += " " + n;
    }
    out += " }, alarms " + std::to_string(t.alarmCount) + " {";
    for (const std::string& a : t.alarms) {
        out += " " + a;
    }
    return out + " }";
}

// What the consumer keeps of each snapshot.
struct Seen {
    uint64_t cycle;
    Told view, status, image, prometheus, web, sparkplug;
    bool notified = false; // a STATUS= line has been sent (none before link health's first state)
    Told notify;
    LinkSnapshot* snap; // for the event replay's station
};

struct Recorder {
    std::vector<Seen> seen;
    LinkRateTracker rates;
    GatewayRatings ratings;
    GatewayImage* image = new GatewayImage();
    NotifySocket* notifySocket = nullptr;
    ServiceNotify* notify = nullptr;
    PromText prom;
    HttpText webStatus;
    HttpTextRoute webRoute;
    HttpServer web;
    SparkplugNode sparkplug;
    StationSparkplug mapping;
};

void record(void* para_ctx, const LinkSnapshot& para_snap)
{
    Recorder* r = static_cast<Recorder*>(para_ctx);
    const LinkRates& rates = r->rates.update(para_snap);
    Seen s;
    s.cycle = para_snap.cycles;
    s.view = fromView(formatStationView(para_snap, &rates), para_snap);
    const std::string status = formatStatusDocument(para_snap, rates, "outage-station");
    s.status = fromStatus(status);
    gatewayImageFill(para_snap, r->ratings, r->image);
    s.image = fromImage(*r->image, s.status.alarms);
    r->notify->consume(para_snap);
    r->notifySocket->drain();
    s.notified = !r->notifySocket->last.empty();
    s.notify = fromNotify(r->notifySocket->last, s.status);
    EXPECT_EQ(formatStationMetrics(para_snap, StationMetricsInfo(), &r->prom), 1) << r->prom.error();
    s.prometheus = fromPrometheus(r->prom.text(), s.status);
    // The web part publishes the status document as the page's /api/status;
    // here at every snapshot, read back over HTTP before the next.
    r->webStatus.publish(status);
    const std::string served = httpGet(r->web.port(), "/api/status");
    s.web = served.empty() ? Told {} : fromStatus(served);
    r->mapping.set(r->sparkplug, para_snap);
    s.sparkplug = fromSparkplug(r->sparkplug, r->mapping, para_snap, s.status);
    s.snap = new LinkSnapshot(para_snap);
    r->seen.push_back(s);
}

// fd 1 set aside while the engine prints its report there.
struct QuietFd1 {
    int saved = dup(1);
    QuietFd1()
    {
        fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    ~QuietFd1()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

} // namespace

TEST(StationState, EveryOutputTellsTheSame)
{
    static Scratch* dir = new Scratch("state"); // lives as long as the cycle thread
    const std::string events = dir->path("events.log");

    // All of it lives until the process ends (the cycle thread never stops),
    // and is reachable from here.
    static ECatMain* station = new ECatMain();
    ASSERT_EQ(station->loadConfig(kStation.c_str()), 1);
    SimConfig cfg;
    std::string error;
    ASSERT_EQ(simConfigForRun(station->getData(), kStation.c_str(), SimRunOptions(), &cfg, &error), 1) << error;
    static SimCoprocessor* sim = new SimCoprocessor(cfg);
    static Spi* spi = new Spi(&SimCoprocessor::peer, sim);
    static Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);

    LinkServiceOptions so;
    so.events = events.c_str();
    static LinkService* service = new LinkService(so);
    ASSERT_EQ(service->open(), 1) << service->lastError();
    SupervisorConfig sc;
    sc.link = link;
    sc.station = station;
    sc.stopAfterCycles = kCycles;
    ASSERT_EQ(service->configure(&sc), 1) << service->lastError();
    static Supervisor* sup = new Supervisor(sc);
    ASSERT_TRUE(sup->ok()) << sup->lastError();
    service->addConsumers(sup);
    static Recorder* rec = new Recorder();
    rec->notifySocket = new NotifySocket(dir->path("notify"));
    rec->notify = new ServiceNotify();
    ASSERT_TRUE(rec->notify->active());
    rec->webRoute.text = &rec->webStatus;
    rec->webRoute.contentType = "application/json";
    rec->web.route("/api/status", HttpHandler { httpServeText, &rec->webRoute });
    std::string webError;
    ASSERT_EQ(rec->web.start(HttpConfig(), &webError), 1) << webError;
    RefusingPort noBroker;
    SparkplugOptions so2;
    so2.url = "mqtt://127.0.0.1:" + std::to_string(noBroker.port);
    so2.group = "agreement";
    so2.node = "outage-station";
    ASSERT_EQ(rec->sparkplug.configure(so2, error), 1) << error;
    StationSparkplugSetup setup;
    setup.gateway = true;
    ASSERT_EQ(rec->mapping.define(rec->sparkplug, *station->getData(), setup, &error), 1) << error;
    ASSERT_EQ(rec->sparkplug.start(error), 1) << error;
    rec->ratings.pcsRatedKw = station->getData()->cfg.pcs_rated_active_power;
    rec->ratings.pcsRatedKvar = station->getData()->cfg.pcs_rated_reactive_power;
    SnapshotConsumer c;
    c.name = "agreement";
    c.consume = record;
    c.context = rec;
    c.everyCycles = 1;
    c.atStop = true;
    ASSERT_EQ(sup->addConsumer(c), 1);

    SupervisorStop why;
    {
        QuietFd1 quiet;
        link->run();
        why = sup->run();
    }
    ASSERT_EQ(why, STOP_CYCLES);
    ASSERT_FALSE(rec->seen.empty());
    rec->sparkplug.stop();
    char whyNot[200];
    service->finish(*rec->seen.back().snap, "cycles", whyNot, sizeof whyNot);
    const std::vector<Event> told = readEvents(events);

    std::set<std::string> statesSeen;
    std::set<std::string> alarmsSeen;
    size_t notified = 0;
    for (const Seen& s : rec->seen) {
        const Told fromLog = fromEvents(told, s.cycle, *s.snap);
        SCOPED_TRACE("cycle " + std::to_string(s.cycle) + (s.snap->final ? " (final)" : ""));
        EXPECT_EQ(s.view, s.status) << "view   " << show(s.view) << "\nstatus " << show(s.status);
        EXPECT_EQ(s.image, s.status) << "modbus " << show(s.image) << "\nstatus " << show(s.status);
        EXPECT_EQ(fromLog, s.status) << "events " << show(fromLog) << "\nstatus " << show(s.status);
        EXPECT_EQ(s.prometheus, s.status) << "prometheus " << show(s.prometheus) << "\nstatus " << show(s.status);
        EXPECT_EQ(s.web, s.status) << "web    " << show(s.web) << "\nstatus " << show(s.status);
        EXPECT_EQ(s.sparkplug, s.status) << "sparkplug " << show(s.sparkplug) << "\nstatus " << show(s.status);
        // STATUS= tells the running state; the stop is told by STOPPING=1.
        if (s.notified && !s.snap->final) {
            EXPECT_EQ(s.notify, s.status) << "notify " << show(s.notify) << "\nstatus " << show(s.status);
            notified++;
        }
        statesSeen.insert(s.status.state);
        alarmsSeen.insert(s.status.alarms.begin(), s.status.alarms.end());
    }
    // The run did what it was scripted to: the link went down and came back,
    // the node left, the PCS tripped, and the last snapshot is the stop.
    for (const char* st : { "up", "down", "stopped" }) {
        EXPECT_EQ(statesSeen.count(st), 1u) << st;
    }
    for (const char* a : { "link link-down", "eau 2 node-gone", "pcs 103 pcs 1 pcs-fault" }) {
        EXPECT_EQ(alarmsSeen.count(a), 1u) << a;
    }
    EXPECT_TRUE(rec->seen.back().snap->final);
    EXPECT_GT(notified, rec->seen.size() / 2) << "STATUS= was compared at too few snapshots";
    EXPECT_TRUE(rec->seen.back().status.alarms.empty()) << show(rec->seen.back().status);
}
