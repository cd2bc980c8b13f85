// The station as an IEC 60870-5-104 controlled station (--iec104 ADDR[,ADDR],
// the iec104 library): the grid operator's dispatch centre reads it,
// commands it and gets its events. The listen addresses are networks A and
// B, the ports the station file's vexa<u>_<a|b>_104_port of --unit (or
// --iec104-port). The points are the map of iec104_map.h
// (docs/iec104-map.md). A snapshot consumer (every cycle boundary it can
// get) sets every point's value and quality from the station picture and
// queues, through the picture's change detection (change_detect.h), the
// spontaneous ones; all protocol work runs on the server's own thread.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iec104_map.h"
#include "link_program.h"
#include <vexa/change_detect.h>
#include <vexa/command_value.h>
#include <vexa/journal_stream.h>
#include <vexa/set_point_pool.h>
#include <vexa/set_point_rule.h>

namespace {

namespace iec = vexa::iec104;

struct Iec104Part {
    LinkProgram* prog = nullptr;
    Iec104Map map;
    std::unique_ptr<iec::Server> server;
    std::vector<std::string> listen; // as the server takes them, with their ports

    // The consumer's: what each point last reported, for change detection.
    std::vector<double> reported;
    std::vector<uint8_t> reportedQuality;
    std::vector<uint64_t> reportedMs;
    std::vector<size_t> due; // made once, the spontaneous ones of a snapshot
    std::vector<double> values; // made once, this snapshot's, handed over at once
    std::vector<uint8_t> quality;
    std::vector<int64_t> tags;
    bool seen = false; // a snapshot was taken in
    uint64_t downResets = 0;

    // The commands: by IOA; the station as the last snapshot gave it, which
    // they are judged by at once; the requests lent to the supervisor.
    std::map<uint32_t, size_t> commandOf;
    uint64_t clockSyncsSeen = 0; // the counters' clockSyncs told so far
    std::mutex pictureMutex;
    SetPointPicture picture;
    SetPointPool* pool = nullptr;
};

constexpr int IEC104_SLOTS = 16; // commands in flight at once

// The 104 port of the unit and network the station file names.
int stationPort(const sIPConfig& para_ip, int para_unit, int para_network)
{
    if (para_unit == 0) {
        return para_network == 0 ? para_ip.vexa0_a_104_port : para_ip.vexa0_b_104_port;
    }
    return para_network == 0 ? para_ip.vexa1_a_104_port : para_ip.vexa1_b_104_port;
}

// The unit's 16-bit address setting for a network: the last two octets of
// its IPv4 address there (high octet first: 0x0A0B is x.x.10.11).
int stationAddressSetting(const sIPConfig& para_ip, int para_unit, int para_network)
{
    if (para_unit == 0) {
        return para_network == 0 ? para_ip.vexa0_a_ip_address : para_ip.vexa0_b_ip_address;
    }
    return para_network == 0 ? para_ip.vexa1_a_ip_address : para_ip.vexa1_b_ip_address;
}

// --iec104-check-address: each listen address is one of the host's, IPv4,
// with its last two octets the unit's setting for its network.
int checkAddresses(const LinkOptions& para_opt, const sIPConfig& para_ip, std::string* para_error)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) {
        *para_error = std::string("--iec104-check-address: the host's addresses: ") + strerror(errno);
        return -1;
    }
    int result = 1;
    for (size_t n = 0; n < para_opt.iec104Listen.size() && result > 0; n++) {
        const std::string& a = para_opt.iec104Listen[n];
        const int net = static_cast<int>(n);
        const int setting = stationAddressSetting(para_ip, para_opt.iec104Unit, net);
        char want[32];
        snprintf(want, sizeof want, "x.x.%d.%d", setting >> 8, setting & 0xFF);
        in_addr v4;
        if (inet_pton(AF_INET, a.c_str(), &v4) != 1) {
            *para_error = "--iec104-check-address: " + a + " is not an IPv4 address (the station file's setting is "
                + want + ")";
            result = -1;
            break;
        }
        const uint32_t host = ntohl(v4.s_addr);
        if (static_cast<int>(host & 0xFFFF) != setting) {
            *para_error = "--iec104-check-address: " + a + " is not unit " + std::to_string(para_opt.iec104Unit)
                + "'s address on network " + (net == 0 ? "A" : "B") + " (the station file's setting "
                + std::to_string(setting) + ": " + want + ")";
            result = -1;
            break;
        }
    }
    // Then, each the settings name, whether the host has it.
    for (size_t n = 0; n < para_opt.iec104Listen.size() && result > 0; n++) {
        const std::string& a = para_opt.iec104Listen[n];
        in_addr v4;
        inet_pton(AF_INET, a.c_str(), &v4);
        bool found = false;
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET
                && reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr) {
                found = true;
            }
        }
        if (!found) {
            *para_error = "--iec104-check-address: " + a + " is not an address of this host";
            result = -1;
        }
    }
    freeifaddrs(list);
    return result;
}

void onEvent(void* para_ctx, const iec::ServerEvent& para_e)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    EventLog* events = p->prog->service->eventLog();
    const bool bad = para_e.kind == iec::ServerEventKind::ProtocolError || para_e.kind == iec::ServerEventKind::Refused;
    char group[24] = "";
    if (para_e.group >= 0) {
        snprintf(group, sizeof group, " group %d", para_e.group + 1);
    }
    events->raiseQuiet(eventNow(), p->prog->link->cycleRunning(), bad ? EVENT_WARNING : EVENT_INFO, "iec104", "iec104",
        "iec104: %s: connection %u from %s%s%s%s", iec::serverEventName(para_e.kind), para_e.connection, para_e.client,
        group, para_e.reason[0] ? ": " : "", para_e.reason);
}

// Every boundary it can get: the values, and the spontaneous ones.
void consume(void* para_ctx, const LinkSnapshot& para_s)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    const sECatData& data = *p->prog->data;
    {
        // First: a command that follows what this snapshot's values tell is
        // judged by the same snapshot.
        std::lock_guard<std::mutex> lock(p->pictureMutex);
        setPointPictureFill(
            para_s, nullptr, data.cfg.pcs_rated_active_power, data.cfg.pcs_rated_reactive_power, &p->picture);
    }
    StationPicture scratch;
    const StationPicture& pic = stationPicture(para_s, &scratch);
    const uint64_t nowMs
        = static_cast<uint64_t>(para_s.wall.tv_sec) * 1000 + static_cast<uint64_t>(para_s.wall.tv_nsec / 1000000);
    const ChangeRules& rules = p->prog->opt.iec104ChangeRules;
    p->due.clear();
    for (size_t i = 0; i < p->map.points.size(); i++) {
        const Iec104Point& pt = p->map.points[i];
        uint8_t quality = 0;
        int64_t tagMs = 0;
        const double v = iec104Value(pt, para_s, pic, data, &quality, &tagMs);
        p->values[i] = v;
        p->quality[i] = quality;
        p->tags[i] = tagMs;
        bool changed = false;
        if (p->seen) {
            if (quality != p->reportedQuality[i]) {
                changed = true;
            } else if (pt.kind == iec::PointKind::MeasuredFloat) {
                changed = changeDue(rules.of(pt.valueKind), p->reported[i], v, p->reportedMs[i], nowMs);
            } else {
                changed = v != p->reported[i];
            }
        }
        if (changed) {
            p->due.push_back(i);
        }
        if (!p->seen || changed) {
            p->reported[i] = v;
            p->reportedQuality[i] = quality;
            p->reportedMs[i] = nowMs;
        }
    }
    p->server->setValues(
        p->values.data(), p->quality.data(), p->tags.data(), p->values.size(), p->due.data(), p->due.size());
    if (p->seen && para_s.health.downResets > p->downResets) {
        p->server->endOfInitialisation(iec::kCoiRemoteReset);
    }
    p->downResets = para_s.health.downResets;
    p->seen = true;
}

// --- commands --------------------------------------------------------------------

// The command in words, for the events.
void commandText(const Iec104Command& para_c, const iec::CommandRequest& para_r, char* para_out, size_t para_size)
{
    snprintf(para_out, para_size, "%s %s %g (IOA %u, %s)", iec::commandModeName(para_r.mode), para_c.name.c_str(),
        static_cast<double>(para_r.value), para_r.ioa, para_r.client);
}

// The acceptance rule's refusal as the server answers it: the link or the
// data it needs not there, the value outside limits, or refused.
iec::CommandResult resultOf(int para_refusal)
{
    switch (para_refusal) {
    case SET_REFUSED_LINK:
    case SET_REFUSED_STALE:
        return iec::CommandResult::LinkDown;
    case SET_REFUSED_ACTIVE:
    case SET_REFUSED_REACTIVE:
    case SET_REFUSED_STATION_ACTIVE:
    case SET_REFUSED_STATION_REACTIVE:
        return iec::CommandResult::OutOfLimits;
    case SET_REFUSED_LOCAL:
        return iec::CommandResult::Local; // the remote/local switch at local
    default:
        return iec::CommandResult::Refused;
    }
}

// Supervisor thread: the request completed; ACT_TERM once applied.
void requestDone(void* para_ctx, SetPointRequest* para_req)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    EventLog* events = p->prog->service->eventLog();
    if (para_req->result.load() == 1) {
        p->server->completeCommand(para_req->sequence);
        events->raise(eventNow(), para_req->appliedAfterCycle, EVENT_INFO, "iec104", "iec104",
            "iec104: command %u applied after cycle %llu", para_req->sequence,
            static_cast<unsigned long long>(para_req->appliedAfterCycle));
    } else {
        // No ACT_TERM: the standard has no negative termination; the event tells.
        char why[160];
        setPointRefusalText(*para_req, why, sizeof why);
        events->raise(eventNow(), p->prog->link->cycleRunning(), EVENT_WARNING, "iec104", "iec104",
            "iec104: command %u not applied: %s", para_req->sequence, why);
    }
}

// The server's thread: a command of the map, checked as it arrived (a short
// float, command_value.h), then by the one acceptance rule against the last
// snapshot's picture; a select stops there, an execute goes to the
// supervisor and its ACT_TERM comes when it is applied.
iec::CommandResult onCommand(void* para_ctx, const iec::CommandRequest& para_r)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    const auto it = p->commandOf.find(para_r.ioa);
    if (it == p->commandOf.end()) {
        return iec::CommandResult::UnknownIoa;
    }
    const Iec104Command& c = p->map.commands[it->second];
    const bool setPointType = para_r.type == iec::C_SE_NC_1 || para_r.type == iec::C_SE_TC_1;
    if (setPointType != c.setPoint) {
        return iec::CommandResult::UnknownIoa; // no such object of this type
    }
    if (!para_r.mayCommand) {
        return iec::CommandResult::NotAllowed;
    }
    char what[160];
    commandText(c, para_r, what, sizeof what);
    EventLog* events = p->prog->service->eventLog();
    auto refuse = [&](iec::CommandResult para_result, const char* para_why) {
        events->raise(eventNow(), p->prog->link->cycleRunning(), EVENT_WARNING, "iec104", "iec104",
            "iec104: refused: %s: %s", what, para_why);
        return para_result;
    };
    CommandValue value;
    value.kind = COMMAND_VALUE_FLOAT;
    value.d = static_cast<double>(para_r.value);
    SetPointRequest r;
    r.source = SET_FROM_IEC104;
    r.count = 0;
    r.controls = 0;
    CommandTarget target;
    switch (c.target) {
    case IEC_CMD_STATION_P:
    case IEC_CMD_STATION_Q:
        target = commandInteger(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
        break;
    case IEC_CMD_PCS_P:
    case IEC_CMD_PCS_Q:
        target = commandInteger(INT16_MIN, INT16_MAX, INT16_MIN, INT16_MAX);
        break;
    default:
        target = commandEnable();
        break;
    }
    const CommandCheck check = commandValueCheck(value, target);
    if (check.refusal != COMMAND_ACCEPTED) {
        char why[96];
        commandRefusalText(check.refusal, target, why, sizeof why);
        return refuse(iec::CommandResult::OutOfLimits, why);
    }
    switch (c.target) {
    case IEC_CMD_STATION_P:
    case IEC_CMD_STATION_Q: {
        std::lock_guard<std::mutex> lock(p->pictureMutex);
        if (p->picture.mode != DISPATCH_STATION) {
            return refuse(iec::CommandResult::Refused, "the dispatch mode is not station");
        }
        const bool active = c.target == IEC_CMD_STATION_P;
        r.controls = active ? SET_CONTROL_STATION_P : SET_CONTROL_STATION_Q;
        (active ? r.stationActive : r.stationReactive) = static_cast<int32_t>(check.value);
        break;
    }
    case IEC_CMD_PCS_P:
    case IEC_CMD_PCS_Q: {
        const bool active = c.target == IEC_CMD_PCS_P;
        SetPoint& sp = r.points[0];
        sp.ccu = c.node;
        sp.pcs = c.index;
        sp.fields = active ? SET_ACTIVE : SET_REACTIVE;
        sp.active = static_cast<int16_t>(active ? check.value : 0);
        sp.reactive = static_cast<int16_t>(active ? 0 : check.value);
        r.count = 1;
        break;
    }
    case IEC_CMD_STATION_ENABLE:
        r.controls = SET_CONTROL_ENABLE;
        r.enable = static_cast<int>(check.value);
        break;
    case IEC_CMD_MODE_STATION:
        r.controls = SET_CONTROL_MODE;
        r.mode = check.value ? DISPATCH_STATION : DISPATCH_PER_PCS;
        break;
    case IEC_CMD_FUNCTION_ENABLE:
        // The control step's runtime enable (its command sink, under the link).
        r.controls = SET_CONTROL_FUNCTIONS;
        r.functionMask = static_cast<uint8_t>(c.index);
        r.functionEnable = static_cast<uint8_t>(check.value ? c.index : 0);
        break;
    case IEC_CMD_WAVE:
        // 1 starts the function's wave test, 0 stops the one running.
        r.controls = SET_CONTROL_WAVE;
        r.wave = check.value ? c.index : SET_WAVE_STOP;
        break;
    }
    int refused = SET_REFUSED_NONE;
    {
        std::lock_guard<std::mutex> lock(p->pictureMutex);
        refused = setPointAccept(p->picture, &r);
    }
    if (refused != SET_REFUSED_NONE) {
        char why[160];
        setPointRefusalText(r, why, sizeof why);
        return refuse(resultOf(refused), why);
    }
    if (para_r.mode == iec::CommandMode::Select) {
        return iec::CommandResult::Accept; // selected: nothing done yet
    }
    SetPointRequest* req = p->pool->acquire(SET_FROM_IEC104);
    if (!req) {
        return refuse(iec::CommandResult::Refused, "every request slot is in flight");
    }
    req->count = r.count;
    req->points[0] = r.points[0];
    req->controls = r.controls;
    req->enable = r.enable;
    req->mode = r.mode;
    req->stationActive = r.stationActive;
    req->stationReactive = r.stationReactive;
    req->functionMask = r.functionMask;
    req->functionEnable = r.functionEnable;
    req->wave = r.wave;
    req->sequence = para_r.id;
    if (p->pool->submit(req) < 0) {
        return refuse(iec::CommandResult::Refused, "the supervisor's queue is full");
    }
    events->raise(eventNow(), p->prog->link->cycleRunning(), EVENT_INFO, "iec104", "iec104", "iec104: command %u: %s",
        para_r.id, what);
    return iec::CommandResult::AcceptPending;
}

// Once the link is let go: the server's counters as the snapshot's iec104
// block (docs/status-json.md), and a clock synchronisation's offset told.
void deriveCounters(void* para_ctx, LinkSnapshot* para_snap)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    if (!p->server) {
        return;
    }
    const iec::ServerCounters c = p->server->counters();
    SnapshotCounterBlock& b = para_snap->iec104;
    b.present = true;
    b.count = 0;
    uint64_t active = 0, unackedSent = 0, unackedReceived = 0, blocked = 0, buffered = 0, switchovers = 0;
    for (uint32_t g = 0; g < c.groupCount && g < iec::kMaxGroups; g++) {
        const iec::GroupCounters& gc = c.groups[g];
        active += gc.activeConnection != 0;
        unackedSent += gc.unackedSent;
        unackedReceived += gc.unackedReceived;
        blocked += gc.blocked;
        buffered += gc.buffered;
        switchovers += gc.switchovers;
    }
    uint64_t timeTagged = 0, plain = 0;
    for (size_t k = 0; k < iec::kKnownTypeCount; k++) {
        const uint8_t t = iec::kKnownTypes[k];
        if (t == iec::M_SP_TB_1 || t == iec::M_DP_TB_1 || t == iec::M_ME_TF_1) {
            timeTagged += c.asduOut[k];
        } else if (t == iec::M_SP_NA_1 || t == iec::M_DP_NA_1 || t == iec::M_ME_NC_1) {
            plain += c.asduOut[k];
        }
    }
    uint64_t unknown = 0, commands = 0, errors = 0;
    for (size_t k = 0; k < iec::REFUSAL_COUNT; k++) {
        if (k <= iec::REFUSAL_UNKNOWN_IOA) {
            unknown += c.refusals[k];
        } else if (k != iec::REFUSAL_BUSY && k != iec::REFUSAL_BAD_QUALIFIER && k != iec::REFUSAL_MALFORMED) {
            commands += c.refusals[k];
        }
    }
    for (uint64_t e : c.protocolErrors) {
        errors += e;
    }
    b.add("connectionsOpen", c.connectionsOpen);
    b.add("connectionsAccepted", c.connectionsAccepted);
    b.add("connectionsRefused", c.connectionsRefused);
    b.add("connectionsClosed", c.connectionsClosed);
    b.add("groups", c.groupCount);
    b.add("groupsActive", active);
    b.add("activeConnectionA", c.groupCount > 0 ? c.groups[0].activeConnection : 0);
    b.add("activeConnectionB", c.groupCount > 1 ? c.groups[1].activeConnection : 0);
    b.add("unackedSent", unackedSent);
    b.add("unackedReceived", unackedReceived);
    b.add("blocked", blocked);
    b.add("iFramesIn", c.framesIn[0]);
    b.add("iFramesOut", c.framesOut[0]);
    b.add("sFramesIn", c.framesIn[1]);
    b.add("sFramesOut", c.framesOut[1]);
    b.add("uFramesIn", c.framesIn[2]);
    b.add("uFramesOut", c.framesOut[2]);
    b.add("spontaneousOut", timeTagged);
    b.add("interrogationOut", plain);
    b.add("interrogations", c.interrogations);
    b.add("commandsAccepted", c.commandsAccepted);
    b.add("refusedUnknown", unknown);
    b.add("refusedCommands", commands);
    b.add("protocolErrors", errors);
    b.add("eventsQueued", c.eventsQueued);
    b.add("eventsDropped", c.eventsDropped);
    b.add("eventsBuffered", buffered);
    b.add("switchovers", switchovers);
    b.add("clockSyncs", c.clockSyncs);
    if (c.clockSyncs > p->clockSyncsSeen) {
        // Recorded, never applied: chrony or PTP own the host clock.
        p->clockSyncsSeen = c.clockSyncs;
        p->prog->service->eventLog()->raiseQuiet(eventNow(), para_snap->cycles, EVENT_INFO, "iec104", "iec104",
            "iec104: clock synchronisation: the client's time minus ours %lld ms (the host clock is not set)",
            static_cast<long long>(c.lastClockOffsetMs));
    }
}

iec::ServerConfig serverConfig(Iec104Part* p, const LinkOptions& o)
{
    iec::ServerConfig c;
    c.listen = p->listen;
    c.commonAddress = static_cast<uint16_t>(o.iec104Ca);
    c.session.k = static_cast<uint16_t>(o.iec104K);
    c.session.w = static_cast<uint16_t>(o.iec104W);
    c.session.t0Ms = static_cast<uint32_t>(o.iec104T[0]) * 1000;
    c.session.t1Ms = static_cast<uint32_t>(o.iec104T[1]) * 1000;
    c.session.t2Ms = static_cast<uint32_t>(o.iec104T[2]) * 1000;
    c.session.t3Ms = static_cast<uint32_t>(o.iec104T[3]) * 1000;
    c.allow = o.iec104Allow;
    c.commandAllow = o.iec104CommandAllow;
    c.groups = o.iec104Groups;
    c.eventBuffer = static_cast<size_t>(o.iec104Buffer);
    c.selectTimeoutMs = static_cast<uint32_t>(o.iec104SelectTimeoutMs);
    c.maxCommandAgeMs = static_cast<uint32_t>(o.iec104CommandAgeMs);
    for (const Iec104Point& pt : p->map.points) {
        iec::PointDef d;
        d.ioa = pt.ioa;
        d.kind = pt.kind;
        d.groups = pt.groups;
        c.points.push_back(d);
    }
    return c;
}

// Before the supervisor is made: the map, the server made and bound (its
// sockets checked now), and the extra that copies its counters into every
// snapshot.
int iec104Configure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    const LinkOptions& o = para_prog.opt;
    p->prog = &para_prog;
    const sIPConfig& ip = para_prog.data->cfg.ip;
    if (o.iec104CheckAddress && checkAddresses(o, ip, para_error) < 0) {
        return -1;
    }
    for (size_t n = 0; n < o.iec104Listen.size(); n++) {
        const std::string& a = o.iec104Listen[n];
        const int port = o.iec104Port >= 0 ? o.iec104Port : stationPort(ip, o.iec104Unit, static_cast<int>(n));
        if (port == 0 && o.iec104Port < 0) {
            *para_error = std::string("--iec104 ") + o.iec104 + ": the station file names no port for unit "
                + std::to_string(o.iec104Unit) + " on network " + (n == 0 ? "A" : "B") + " (vexa"
                + std::to_string(o.iec104Unit) + (n == 0 ? "_a" : "_b") + "_104_port; see --iec104-port)";
            return -1;
        }
        const bool v6 = a.find(':') != std::string::npos;
        p->listen.push_back((v6 ? "[" + a + "]" : a) + ":" + std::to_string(port));
    }
    p->map = iec104Map(*para_prog.data);
    const size_t n = p->map.points.size();
    p->reported.assign(n, 0);
    p->reportedQuality.assign(n, 0);
    p->reportedMs.assign(n, 0);
    p->due.reserve(n);
    p->values.assign(n, 0);
    p->quality.assign(n, 0);
    p->tags.assign(n, 0);
    std::string why;
    p->server = iec::Server::create(serverConfig(p, o), &why);
    if (!p->server) {
        *para_error = std::string("--iec104 ") + o.iec104 + ": " + why;
        return -1;
    }
    p->server->setEventHandler(onEvent, p);
    p->server->setCommandHandler(onCommand, p);
    for (size_t i = 0; i < p->map.commands.size(); i++) {
        p->commandOf[p->map.commands[i].ioa] = i;
    }
    SnapshotExtra e;
    e.derive = deriveCounters;
    e.context = para_ctx;
    return addSnapshotExtra(&para_prog.config, e, para_error);
}

// The supervisor exists: the requests' pool bound to it, the consumer added.
int iec104Attach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    p->pool = new SetPointPool(IEC104_SLOTS, requestDone, p);
    p->pool->bind(para_prog.supervisor);
    SnapshotConsumer c;
    c.name = "iec104";
    c.consume = consume;
    c.context = p;
    c.everyCycles = 1; // every boundary it can get
    c.atStop = true;
    if (para_prog.supervisor->addConsumer(c) < 0) {
        *para_error = "--iec104: the supervisor takes no more snapshot consumers";
        return -1;
    }
    return 1;
}

// After the supervisor blocked SIGINT / SIGTERM: the server's thread inherits it.
int iec104Start(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    std::string why;
    if (p->server->start(&why) < 0) {
        *para_error = std::string("--iec104 ") + para_prog.opt.iec104 + ": " + why;
        return -1;
    }
    std::string where;
    for (size_t i = 0; i < p->listen.size(); i++) {
        const std::string& a = para_prog.opt.iec104Listen[i];
        const bool v6 = a.find(':') != std::string::npos;
        where += (i ? ", " : "") + (v6 ? "[" + a + "]" : a) + ":" + std::to_string(p->server->boundPort(i));
    }
    journalPriority(JOURNAL_NOTICE);
    fprintf(stderr, "vexa-link: iec104: serving %s, common address %d, %zu points, %zu commands, unit %d\n",
        where.c_str(), para_prog.opt.iec104Ca, p->map.points.size(), p->map.commands.size(), para_prog.opt.iec104Unit);
    return 1;
}

int iec104Stop(void* para_ctx, LinkProgram&, std::string*)
{
    Iec104Part* p = static_cast<Iec104Part*>(para_ctx);
    if (p->server) {
        p->server->stop();
    }
    return 1;
}

} // namespace

LinkPart iec104Part(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "iec104";
    if (para_prog.opt.iec104) {
        p.ctx = new Iec104Part;
        p.configure = iec104Configure;
        p.attach = iec104Attach;
        p.start = iec104Start;
        p.stop = iec104Stop;
    }
    return p;
}
