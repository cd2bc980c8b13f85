// The Modbus TCP gateway on the supervisor: how vexa-link serves the live
// station to an energy-management system without the gateway ever taking the
// link.
//
// Three hooks, all plain function pointers and a context:
//  - a snapshot consumer (every completed cycle, at most 20 a second, and the
//    final one) fills the gateway's register image from the snapshot (its
//    records and the station's state as link health tells it) and publishes it;
//  - the gateway's write sink lends the gateway a SetPointRequest from its
//    pool (set_point_pool.h, the one every source uses), which it fills with a master's checked set points and controls
//    (the station enable, the dispatch mode, the station set point, or the
//    watchdog's lapse: the station disabled), and
//    submits it to the supervisor, which checks it against the PCS limits of
//    that moment and applies all of its set points at one cycle boundary;
//  - a snapshot extra copies the gateway's counters, whole, into snapshot.gateway,
//    for the view and whatever else reads the snapshot, and counts the
//    station's charged and discharged energy into snapshot.energy.
// The gateway's events (watchdog lapsed / the station enabled again, a lapse
// whose request had to wait, writes refused) become one line each on standard error.
//
// Apart from the wiring so that vexa_link.cpp stays start-up order only, and
// a test can drive the same code over a supervisor of its own.
#ifndef VEXA_LINK_GATEWAY_LINK_H
#define VEXA_LINK_GATEWAY_LINK_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/event_log.h>
#include <vexa/modbus_gateway.h>
#include <vexa/set_point_pool.h>
#include <vexa/station_energy.h>
#include <vexa/supervisor.h>

struct GatewayLinkSettings {
    GatewayConfig server; // where and whom to serve; its sink and events are set by start()
    FILE* log = nullptr; // event lines without an event log; null: standard error
    EventLog* events = nullptr; // the event log, when there is one: the lines go there
    const Transmit* link = nullptr; // for the cycle an event is told at
};

// Requests in flight to the supervisor at once: one per slot of its queue.
constexpr int GATEWAY_LINK_SLOTS = WRITE_QUEUE_MAX;

class GatewayLink {
public:
    // Reads the station's PCS ratings (the write limits); everything the
    // link cycle and the consumer use is allocated here, once.
    explicit GatewayLink(ECatMain* para_station);
    ~GatewayLink();
    GatewayLink(const GatewayLink&) = delete;
    GatewayLink& operator=(const GatewayLink&) = delete;

    // For SupervisorConfig::extra[], before the supervisor is made.
    SnapshotExtra extra();
    // For Supervisor::addConsumer, before it runs.
    SnapshotConsumer consumer();

    // Starts the server; writes go to para_sup. Call it after the Supervisor
    // exists (its thread inherits the blocked SIGINT / SIGTERM). 1, or -1
    // with the reason in *para_error.
    int start(const GatewayLinkSettings& para_settings, Supervisor* para_sup, std::string* para_error);
    // The port listened on (after start).
    int port() const;
    // Ends the server thread and closes its sockets. Idempotent.
    void stop();

    void counters(GatewayCounters* para_out) const;

private:
    static SetPointRequest* acquireRequest(void* para_ctx);
    static int submitRequest(void* para_ctx, SetPointRequest* para_req);
    static void requestDone(void* para_ctx, SetPointRequest* para_req);
    static void raiseEvent(void* para_ctx, int para_kind, const char* para_text);
    static void fillCounters(void* para_ctx, LinkSnapshot* para_snap);
    static void deriveEnergy(void* para_ctx, LinkSnapshot* para_snap);
    static void consume(void* para_ctx, const LinkSnapshot& para_snap);

    void log(EventSeverity para_severity, const char* para_fmt, ...) __attribute__((format(printf, 3, 4)));

    ModbusGateway gateway_;
    bool started_ = false;
    FILE* log_ = nullptr;
    EventLog* events_ = nullptr;
    const Transmit* link_ = nullptr;
    GatewayRatings ratings_;
    StationEnergy energy_; // the charged and discharged counters (station_energy.h)

    // Set-point requests: lent to the gateway's thread from acquire to
    // submit, owned by the supervisor from submit to done.
    SetPointPool pool_;

    // The consumer's own, reused every snapshot.
    uint64_t rejectedLogged_ = 0;
    double rejectedLoggedAt_ = -1;
};

#endif
