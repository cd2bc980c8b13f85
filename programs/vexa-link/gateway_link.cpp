// The Modbus TCP gateway on the supervisor: the image fill from snapshots,
// the write sink's pool of set-point requests for the supervisor, the
// counters into the snapshot.
#include "gateway_link.h"

#include <stdarg.h>
#include <string.h>

#include <vexa/journal_stream.h>

namespace {

static_assert(GW_PCS_MAX <= SET_POINT_REQUEST_MAX, "every PCS of the map fits one request");
static_assert(ECAT_EAU_MAX <= GW_EAU_BLOCKS && ECAT_CCU_MAX <= GW_CCU_BLOCKS, "every record has a block");

// Writes refused are told at most this often, with the count since the last line.
constexpr double REFUSED_LINE_SECONDS = 1.0;

} // namespace

GatewayLink::GatewayLink(ECatMain* para_station)
    : pool_(GATEWAY_LINK_SLOTS, requestDone, this)
{
    const sECatData* data = para_station->getData();
    ratings_.pcsRatedKw = data->cfg.pcs_rated_active_power;
    ratings_.pcsRatedKvar = data->cfg.pcs_rated_reactive_power;
    ratings_.stationRatedKw = data->cfg.rated_active_power;
    ratings_.stationRatedKvar = data->cfg.rated_reactive_power;
    ratings_.ratedVolts = data->cfg.fvr.rated_voltage;
    ratings_.ffrEnabled = data->cfg.ffr.enable;
    ratings_.fvrEnabled = data->cfg.fvr.enable;
    // The SunSpec view's station measurement: the meters of the points of
    // common coupling, every EAU of a PCC's list (each measures its own
    // feeder's CCUs), each once.
    for (int k = 0; k < data->pccIndex; k++) {
        for (const sEAU* e = data->pccArray[k] ? data->pccArray[k]->eauHead : nullptr; e; e = e->next) {
            for (int i = 0; i < data->eauIndex && i < ECAT_EAU_MAX; i++) {
                if (data->eauArray[i] == e) {
                    ratings_.pccMeters |= 1u << i;
                }
            }
        }
    }
}

GatewayLink::~GatewayLink()
{
    stop();
}

SnapshotExtra GatewayLink::extra()
{
    SnapshotExtra e;
    e.fill = fillCounters;
    e.derive = deriveEnergy;
    e.context = this;
    return e;
}

SnapshotConsumer GatewayLink::consumer()
{
    SnapshotConsumer c;
    c.name = "modbus";
    c.consume = consume;
    c.context = this;
    c.everyCycles = 1; // a new picture at every boundary it can get ...
    c.minSeconds = 0.05; // ... up to 20 a second
    c.atStop = true; // and the last one, link state "stopped"
    return c;
}

int GatewayLink::start(const GatewayLinkSettings& para_s, Supervisor* para_sup, std::string* para_error)
{
    pool_.bind(para_sup);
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
    char buf[512];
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

SetPointRequest* GatewayLink::acquireRequest(void* para_ctx)
{
    // Null when every request waits for a boundary: the master gets "busy".
    return static_cast<GatewayLink*>(para_ctx)->pool_.acquire(SET_FROM_MASTER);
}

int GatewayLink::submitRequest(void* para_ctx, SetPointRequest* para_req)
{
    return static_cast<GatewayLink*>(para_ctx)->pool_.submit(para_req);
}

// On the supervisor thread, once the request is applied or refused.
void GatewayLink::requestDone(void* para_ctx, SetPointRequest* para_req)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    self->gateway_.completed(*para_req); // that master's next request may go
    if (para_req->result.load() < 0) {
        char why[160];
        setPointRefusalText(*para_req, why, sizeof why);
        self->log(EVENT_WARNING, "modbus: write request %u (%s) not applied: %s", para_req->sequence,
            setPointSourceName(para_req->source), why);
    }
}

void GatewayLink::raiseEvent(void* para_ctx, int para_kind, const char* para_text)
{
    // A lapse leaves the plant at its safe state, but the EMS has gone quiet.
    static_cast<GatewayLink*>(para_ctx)->log(
        para_kind == GW_EVENT_WATCHDOG_RECOVERED ? EVENT_INFO : EVENT_WARNING, "%s", para_text);
}

// --- the counters, into every snapshot (under the link: atomics only) --------

void GatewayLink::fillCounters(void* para_ctx, LinkSnapshot* para_snap)
{
    const GatewayLink* self = static_cast<const GatewayLink*>(para_ctx);
    self->gateway_.counters(&para_snap->gateway.counters);
    para_snap->gateway.present = true;
}

// The energy counters and the clock, after the set-point state is in the
// snapshot (supervisor thread, outside the link).
void GatewayLink::deriveEnergy(void* para_ctx, LinkSnapshot* para_snap)
{
    static_cast<GatewayLink*>(para_ctx)->energy_.update(para_snap);
}

// --- the image, from a snapshot (supervisor thread, outside the link) --------

void GatewayLink::consume(void* para_ctx, const LinkSnapshot& para_snap)
{
    GatewayLink* self = static_cast<GatewayLink*>(para_ctx);
    const LinkSnapshot& s = para_snap;
    // Filled straight into the gateway's next image: the one copy between
    // the snapshot and the registers a master reads.
    GatewayImage* image = self->started_ ? self->gateway_.image() : nullptr;
    if (image && gatewayImageFill(s, self->ratings_, image) > 0) {
        self->gateway_.publish();
    }

    // Writes refused since the last line: one line, at most every second.
    GatewayCounters c;
    self->gateway_.counters(&c);
    if (c.writesRejected > self->rejectedLogged_
        && (s.final || self->rejectedLoggedAt_ < 0
            || s.elapsedSeconds - self->rejectedLoggedAt_ >= REFUSED_LINE_SECONDS)) {
        self->log(EVENT_INFO, "modbus: %llu write request%s refused (%llu since start)",
            (unsigned long long)(c.writesRejected - self->rejectedLogged_),
            c.writesRejected - self->rejectedLogged_ == 1 ? "" : "s", (unsigned long long)c.writesRejected);
        self->rejectedLogged_ = c.writesRejected;
        self->rejectedLoggedAt_ = s.elapsedSeconds;
    }
}
