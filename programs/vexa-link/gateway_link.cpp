// The Modbus TCP gateway on the supervisor: the image fill from snapshots,
// the write sink's pool of set-point requests for the supervisor, the
// counters into the snapshot.
#include "gateway_link.h"

#include <stdarg.h>
#include <string.h>

namespace {

static_assert(GW_PCS_MAX <= SET_POINT_REQUEST_MAX, "every PCS of the map fits one request");
static_assert(ECAT_EAU_MAX <= GW_EAU_BLOCKS && ECAT_CCU_MAX <= GW_CCU_BLOCKS, "every record has a block");

// Writes refused are told at most this often, with the count since the last line.
constexpr double REFUSED_LINE_SECONDS = 1.0;

uint32_t clampAge(uint64_t para_age)
{
    return para_age > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(para_age);
}

// The node-table status of a record, if the table lists it with that type.
bool nodeStatus(const ManageFrame& para_m, uint16_t para_address, uint16_t para_type, uint16_t* para_status)
{
    const int n = para_m.nodeNumber < NET_NODE_MAX ? para_m.nodeNumber : NET_NODE_MAX;
    for (int i = 0; i < n; i++) {
        const NetNode& e = para_m.netNode[i];
        if (e.nodeAddress == para_address && e.nodeType == para_type) {
            *para_status = e.nodeStatus;
            return true;
        }
    }
    return false;
}

} // namespace

GatewayLink::GatewayLink(ECatMain* para_station)
    : slots_(new SetPointRequest[GATEWAY_LINK_SLOTS]), image_(new GatewayImage()), eau_(new sEAU[ECAT_EAU_MAX]),
      ccu_(new sCCU[ECAT_CCU_MAX])
{
    const sECatData* data = para_station->getData();
    pcsRatedKw_ = data->cfg.pcs_rated_active_power;
    pcsRatedKvar_ = data->cfg.pcs_rated_reactive_power;
    memset(image_, 0, sizeof *image_);
    for (int i = 0; i < GATEWAY_LINK_SLOTS; i++) {
        slots_[i].done = requestDone;
        slots_[i].context = this;
    }
}

GatewayLink::~GatewayLink()
{
    stop();
    delete[] slots_;
    delete image_;
    delete[] eau_;
    delete[] ccu_;
}

SnapshotExtra GatewayLink::extra()
{
    SnapshotExtra e;
    e.fill = fillCounters;
    e.context = this;
    return e;
}

SnapshotConsumer GatewayLink::consumer()
{
    SnapshotConsumer c;
    c.name = "modbus";
    c.consume = consume;
    c.context = this;
    c.everyCycles = 1;    // a new picture at every boundary it can get ...
    c.minSeconds = 0.05;  // ... up to 20 a second
    c.atStop = true;      // and the last one, link state "stopped"
    return c;
}

int GatewayLink::start(const GatewayLinkSettings& para_s, Supervisor* para_sup, std::string* para_error)
{
    sup_ = para_sup;
    log_ = para_s.log ? para_s.log : stderr;
    events_ = para_s.events;
    link_ = para_s.link;
    GatewayConfig cfg = para_s.server;
    cfg.sink.acquire = acquireRequest;
    cfg.sink.submit = submitRequest;
    cfg.sink.context = this;
    cfg.events.raise = raiseEvent;
    cfg.events.context = this;
    if (gateway_.start(cfg) < 0) {
        *para_error = gateway_.error();
        return -1;
    }
    started_ = true;
    return 1;
}

int GatewayLink::port() const
{
    return gateway_.port();
}

void GatewayLink::stop()
{
    if (started_) {
        gateway_.stop();
        started_ = false;
    }
}

void GatewayLink::counters(GatewayCounters* para_out) const
{
    gateway_.counters(para_out);
}

void GatewayLink::log(EventSeverity para_severity, const char* para_fmt, ...)
{
    char buf[320];
    va_list ap;
    va_start(ap, para_fmt);
    vsnprintf(buf, sizeof buf, para_fmt, ap);
    va_end(ap);
    if (events_) {
        // Raised from the server thread or the supervisor's; the log writes
        // it out on the supervisor thread, in order with the link's events.
        events_->raise(eventNow(), link_ ? link_->cycleRunning() : 0, para_severity, "%s", buf);
        return;
    }
    fprintf(log_ ? log_ : stderr, "vexa-link: %s\n", buf);
    fflush(log_ ? log_ : stderr);
}

// --- writes: the gateway's server thread hands them to the supervisor --------

SetPointRequest* GatewayLink::acquireRequest(void* para_ctx)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    std::lock_guard<std::mutex> lock(self->slotMutex_);
    for (int i = 0; i < GATEWAY_LINK_SLOTS; i++) {
        if (!self->slotBusy_[i]) {
            self->slotBusy_[i] = true;
            return &self->slots_[i];
        }
    }
    return nullptr; // every request waits for a boundary: the master gets "busy"
}

void GatewayLink::release(SetPointRequest* para_req)
{
    std::lock_guard<std::mutex> lock(slotMutex_);
    slotBusy_[para_req - slots_] = false;
}

int GatewayLink::submitRequest(void* para_ctx, SetPointRequest* para_req)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    if (!self->sup_ || self->sup_->submit(para_req) < 0) {
        self->release(para_req);
        return -1;
    }
    return 1;
}

// On the supervisor thread, once the request is applied or refused.
void GatewayLink::requestDone(void* para_ctx, SetPointRequest* para_req)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    if (para_req->result.load() < 0) {
        char why[160];
        setPointRefusalText(*para_req, why, sizeof why);
        self->log(EVENT_WARNING, "modbus: write request %u (%s) not applied: %s", para_req->sequence,
                  setPointSourceName(para_req->source), why);
    }
    self->release(para_req);
}

void GatewayLink::raiseEvent(void* para_ctx, int para_kind, const char* para_text)
{
    // A lapse leaves the plant at its safe state, but the EMS has gone quiet.
    static_cast<GatewayLink*>(para_ctx)->log(para_kind == GW_EVENT_WATCHDOG_RECOVERED ? EVENT_INFO : EVENT_WARNING, "%s",
                                             para_text);
}

// --- the counters, into every snapshot (under the link: atomics only) --------

void GatewayLink::fillCounters(void* para_ctx, LinkSnapshot* para_snap)
{
    const GatewayLink* self = static_cast<const GatewayLink*>(para_ctx);
    GatewayCounters c;
    self->gateway_.counters(&c);
    SnapshotGateway& g = para_snap->gateway;
    g.present = true;
    g.clients = static_cast<int>(c.clients);
    g.requests = c.requests;
    g.rejectedWrites = c.writesRejected;
    g.watchdogLapsed = c.watchdogState == GW_WATCHDOG_FALLBACK;
    g.watchdogArmed = c.watchdogState == GW_WATCHDOG_ARMED;
    g.watchdogSecondsLeft = c.watchdogSecondsLeft;
    g.watchdogLapses = c.watchdogLapses;
    g.requestsPerSecond = c.requestsPerSecond;
    g.refusedClients = c.refused;
}

// --- the image, from a snapshot (supervisor thread, outside the link) --------

void GatewayLink::consume(void* para_ctx, const LinkSnapshot& para_snap)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    const LinkSnapshot& s = para_snap;
    const int eauCount = s.eauCount < ECAT_EAU_MAX ? s.eauCount : ECAT_EAU_MAX;
    const int ccuCount = s.ccuCount < ECAT_CCU_MAX ? s.ccuCount : ECAT_CCU_MAX;
    for (int i = 0; i < eauCount; i++) {
        const SnapshotEau& e = s.eau[i];
        self->eau_[i] = e.record;
        self->eauPresent_[i] = e.listed;
        if (!nodeStatus(s.manage, e.address, NODE_TYPE_EAU, &self->eauStatus_[i])) {
            self->eauStatus_[i] = 0;
        }
        // With the link-health extra the snapshot knows each node's age;
        // without it, the age counts from the last snapshot that listed it.
        self->eauSeen_[i] = e.listed ? s.cycles : self->eauSeen_[i];
        self->eauAge_[i] = clampAge(s.health.present ? e.ageCycles : s.cycles - self->eauSeen_[i]);
    }
    for (int j = 0; j < ccuCount; j++) {
        const SnapshotCcu& c = s.ccu[j];
        self->ccu_[j] = c.record;
        self->ccuPresent_[j] = c.listed;
        if (!nodeStatus(s.manage, c.address, NODE_TYPE_CCU, &self->ccuStatus_[j])) {
            self->ccuStatus_[j] = 0;
        }
        self->ccuSeen_[j] = c.listed ? s.cycles : self->ccuSeen_[j];
        self->ccuAge_[j] = clampAge(s.health.present ? c.ageCycles : s.cycles - self->ccuSeen_[j]);
    }
    GatewayStationInput in;
    in.eau = self->eau_;
    in.eauCount = eauCount;
    in.ccu = self->ccu_;
    in.ccuCount = ccuCount;
    in.eauPresent = self->eauPresent_;
    in.ccuPresent = self->ccuPresent_;
    in.eauAge = self->eauAge_;
    in.ccuAge = self->ccuAge_;
    in.eauNodeStatus = self->eauStatus_;
    in.ccuNodeStatus = self->ccuStatus_;
    in.linkState = s.final            ? GW_LINK_STOPPED
                   : s.cycles == 0    ? GW_LINK_STARTING
                   : s.cycles == self->lastCycles_ ? GW_LINK_STALLED
                                                   : GW_LINK_RUNNING;
    in.cycles = s.cycles;
    in.p50Ns = s.p50Ns;
    in.p99Ns = s.p99Ns;
    in.events = static_cast<uint32_t>(s.health.present ? s.health.events : 0);
    in.ptRatio = s.ptRatio;
    in.ctRatio = s.ctRatio;
    in.pcsRatedKw = self->pcsRatedKw_;
    in.pcsRatedKvar = self->pcsRatedKvar_;
    self->lastCycles_ = s.cycles;
    if (gatewayImageFill(&in, self->image_) > 0 && self->started_) {
        self->gateway_.publish(*self->image_);
    }

    // Writes refused since the last line: one line, at most every second.
    GatewayCounters c;
    self->gateway_.counters(&c);
    if (c.writesRejected > self->rejectedLogged_ &&
        (s.final || self->rejectedLoggedAt_ < 0 || s.elapsedSeconds - self->rejectedLoggedAt_ >= REFUSED_LINE_SECONDS)) {
        self->log(EVENT_INFO, "modbus: %llu write request%s refused (%llu since start)",
                  (unsigned long long)(c.writesRejected - self->rejectedLogged_),
                  c.writesRejected - self->rejectedLogged_ == 1 ? "" : "s", (unsigned long long)c.writesRejected);
        self->rejectedLogged_ = c.writesRejected;
        self->rejectedLoggedAt_ = s.elapsedSeconds;
    }
}
