// The Modbus TCP gateway on the supervisor: the image fill from snapshots,
// the write sink into the supervisor's queue, the counters into the snapshot.
#include "gateway_link.h"

#include <stdarg.h>
#include <string.h>

#include <vexa/journal_stream.h>

namespace {

static_assert(GW_PCS_MAX <= WRITE_REQUEST_MAX, "one gateway request fits one supervisor request");
static_assert(ECAT_EAU_MAX <= GW_EAU_BLOCKS && ECAT_CCU_MAX <= GW_CCU_BLOCKS, "every record has a block");

// Writes refused are told at most this often, with the count since the last line.
constexpr double REFUSED_LINE_SECONDS = 1.0;

} // namespace

GatewayLink::GatewayLink(ECatMain* para_station)
    : slots_(new WriteRequest[GATEWAY_LINK_SLOTS]), image_(new GatewayImage())
{
    const sECatData* data = para_station->getData();
    ratings_.pcsRatedKw = data->cfg.pcs_rated_active_power;
    ratings_.pcsRatedKvar = data->cfg.pcs_rated_reactive_power;
    memset(image_, 0, sizeof *image_);
    for (int i = 0; i < GATEWAY_LINK_SLOTS; i++) {
        slots_[i].done = writeDone;
        slots_[i].context = this;
    }
}

GatewayLink::~GatewayLink()
{
    stop();
    delete[] slots_;
    delete image_;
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
    cfg.sink.submit = submitWrite;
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
        events_->raise(eventNow(), link_ ? link_->cycleRunning() : 0, para_severity, "gateway", "gateway", "%s", buf);
        return;
    }
    journalPriority(eventPriority(para_severity));
    fprintf(log_ ? log_ : stderr, "vexa-link: %s\n", buf);
    fflush(log_ ? log_ : stderr);
}

// --- writes: the gateway's server thread hands them to the supervisor --------

int GatewayLink::submitWrite(void* para_ctx, const GatewayWrite* para_write)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    if (para_write->count < 1 || para_write->count > WRITE_REQUEST_MAX || !self->sup_) {
        return -1;
    }
    WriteRequest* req = nullptr;
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(self->slotMutex_);
        for (int i = 0; i < GATEWAY_LINK_SLOTS; i++) {
            if (!self->slotBusy_[i]) {
                slot = i;
                self->slotBusy_[i] = true;
                break;
            }
        }
    }
    if (slot < 0) {
        return -1; // every slot waits for a boundary: the master gets "busy"
    }
    req = &self->slots_[slot];
    self->slotSequence_[slot] = para_write->sequence;
    req->count = para_write->count;
    for (int i = 0; i < para_write->count; i++) {
        const GatewaySetPoint& g = para_write->item[i];
        SetPointWrite& w = req->writes[i];
        w.ccu = g.ccu;
        w.pcs = g.pcs;
        w.fields = ((g.apply & GW_APPLY_ACTIVE) ? unsigned(SET_ACTIVE) : 0u) | ((g.apply & GW_APPLY_REACTIVE) ? unsigned(SET_REACTIVE) : 0u);
        w.active = g.active;
        w.reactive = g.reactive;
    }
    if (self->sup_->submit(req) < 0) {
        std::lock_guard<std::mutex> lock(self->slotMutex_);
        self->slotBusy_[slot] = false;
        return -1;
    }
    return 1;
}

// On the supervisor thread, once the request is applied or refused.
void GatewayLink::writeDone(void* para_ctx, WriteRequest* para_req)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    const int slot = static_cast<int>(para_req - self->slots_);
    if (para_req->result.load() < 0) {
        if (para_req->badIndex >= 0 && para_req->badIndex < para_req->count) {
            const SetPointWrite& w = para_req->writes[para_req->badIndex];
            self->log(EVENT_WARNING, "modbus: write request %u not applied: CCU %d PCS %d refused by the supervisor",
                      self->slotSequence_[slot], w.ccu, w.pcs);
        } else {
            self->log(EVENT_WARNING, "modbus: write request %u not applied: the link stopped", self->slotSequence_[slot]);
        }
    }
    std::lock_guard<std::mutex> lock(self->slotMutex_);
    self->slotBusy_[slot] = false;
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
    self->gateway_.counters(&para_snap->gateway.counters);
    para_snap->gateway.present = true;
}

// --- the image, from a snapshot (supervisor thread, outside the link) --------

void GatewayLink::consume(void* para_ctx, const LinkSnapshot& para_snap)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    const LinkSnapshot& s = para_snap;
    if (gatewayImageFill(s, self->ratings_, self->image_) > 0 && self->started_) {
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
