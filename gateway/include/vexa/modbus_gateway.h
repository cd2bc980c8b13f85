// The Modbus TCP gateway of the station, for the plant's energy-management
// system: the register image a snapshot consumer fills, the write sink that
// carries set-point requests to the supervisor, and the server itself (one
// thread, one poll loop, up to N clients).
//
// The gateway never takes the link. Whoever holds the link (the supervisor)
// calls gatewayImageFill from its copies of the records and publish()es the
// image; the server thread serves reads from the last published image. A
// write a master sends is checked here (map, read-only area, and the PCS
// limits of the last image, by the rule of set_point.h) and filled, all its
// registers together, into one SetPointRequest the write sink lends; the
// supervisor checks it again against the limits of that moment and applies
// it between two cycles. The master's reply goes out as soon as the sink has
// taken the request: it means "queued for the next cycle boundary", and the
// readback registers show when the PCS has it.
#ifndef VEXA_MODBUS_GATEWAY_H
#define VEXA_MODBUS_GATEWAY_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/gateway_counters.h>
#include <vexa/gateway_map.h>
#include <vexa/set_point.h>
#include <vexa/snapshot.h>

// --- the image ------------------------------------------------------------------

// The station's PCS ratings, from its file: the write limits are their
// percentages of them.
struct GatewayRatings {
    int pcsRatedKw = 0;   // the station's pcs_rated_active_power
    int pcsRatedKvar = 0; // the station's pcs_rated_reactive_power
};

struct GatewayImage {
    uint16_t input[GW_INPUT_REGISTERS];
    SetPointLimit limit[GW_PCS_MAX]; // ccu * CCU_PCS_NUMBER + pcs: setPointLimit of the picture
    // What a station set point is checked against: the available PCS' range.
    int32_t availableCharge;
    int32_t availableDischarge;
    int32_t availableReactive;
    int eauCount;
    int ccuCount;
};

// Fills every input register and limit of para_out from a snapshot: its
// records, and the station's state as link health put it there (link state,
// node quality, nodes present and stale, alarms) — formatted, never derived
// again, and the supervisor's set-point state, totals and ratings (the
// dispatch block). Entries beyond the counts read 65535 in their address and
// 0 elsewhere; a stale node's scaled floats are NaN (its raw words are the
// last it sent). The gateway's own registers (watchdog state and period,
// clients, rejected writes, image sequence) are the server's and left 0. 1, or -1 when a count is outside 0..16 / 0..64 (the image is then all
// empty). Allocates nothing.
int gatewayImageFill(const LinkSnapshot& para_snap, const GatewayRatings& para_ratings, GatewayImage* para_out);
// Every block empty: what the server serves before the first image.
void gatewayImageEmpty(GatewayImage* para_out);

// Float and wide values as the map carries them: high word first.
void gwPutU32(uint16_t* para_regs, uint32_t para_value);
void gwPutU64(uint16_t* para_regs, uint64_t para_value);
void gwPutF32(uint16_t* para_regs, float para_value);
uint32_t gwGetU32(const uint16_t* para_regs);
float gwGetF32(const uint16_t* para_regs);

// --- the write sink -------------------------------------------------------------

// Where a master's set points go: the sink lends a request (acquire), the
// gateway fills it (source SET_FROM_MASTER, SET_FROM_ENABLE or
// SET_FROM_FALLBACK, its own sequence number, the set points and the
// controls: enable, dispatch mode, station set point) and hands it
// back with submit, which returns 1 when the request is taken, -1 when it
// cannot be now (the request goes back to the sink unused). acquire returns
// null when every request is in flight. Either way the master gets exception
// 6, server busy, and nothing changes. Called on the server thread; neither
// may block for long.
struct GatewayWriteSink {
    SetPointRequest* (*acquire)(void* para_ctx) = nullptr;
    int (*submit)(void* para_ctx, SetPointRequest* para_req) = nullptr;
    void* context = nullptr;
};

// Events the gateway raises (the host logs them).
enum GatewayEventKind {
    GW_EVENT_WATCHDOG_LAPSED = 0,
    GW_EVENT_WATCHDOG_RECOVERED = 1,
    GW_EVENT_FALLBACK_BUSY = 2, // the lapse's request could not be queued yet; retried
};
struct GatewayEventSink {
    void (*raise)(void* para_ctx, int para_kind, const char* para_text) = nullptr;
    void* context = nullptr;
};

// --- the server -----------------------------------------------------------------

struct GatewayAllow {
    uint32_t network; // host order
    uint32_t mask;
};
// "ADDR" or "ADDR/PREFIX" (IPv4). 1, or -1 with a reason in *para_error.
int gatewayParseAllow(const char* para_text, GatewayAllow* para_out, std::string* para_error);
// "ADDR:PORT" (IPv4, port 0..65535; 0 lets the system choose). 1 or -1.
int gatewayParseListen(const char* para_text, std::string* para_addr, int* para_port, std::string* para_error);

struct GatewayConfig {
    std::string address;            // IPv4 address to listen on: no default
    int port = -1;                  // 0..65535 (0: any free port, see ModbusGateway::port)
    int maxClients = 8;             // clients served at once; further ones are closed at once
    int unitId = 1;                 // requests for another unit get exception 11
    int idleTimeoutMs = 60000;      // a client silent this long is closed
    double watchdogSeconds = 10.0;  // the period a master finds, 0.01..86400 (a master may write another)
    bool readOnly = false;          // no master may write
    std::vector<GatewayAllow> allow;      // who may connect (empty: anyone)
    std::vector<GatewayAllow> allowWrite; // who of them may write (empty: all of them)
    GatewayWriteSink sink;
    GatewayEventSink events;
};


class ModbusGateway {
public:
    ModbusGateway();
    ~ModbusGateway(); // stops the server

    // Opens the listening socket and starts the server thread. 1, or -1 with
    // the reason in error(); nothing is left open on -1.
    int start(const GatewayConfig& para_cfg);
    // Ends the server thread and closes every socket. Idempotent.
    void stop();
    const char* error() const;
    // The port actually listened on (after start).
    int port() const;

    // Hands a new image to the server thread: copied under a mutex the server
    // holds only to copy it back out, so a reader never sees half an image.
    void publish(const GatewayImage& para_image);
    void counters(GatewayCounters* para_out) const;

    struct Impl;

private:
    Impl* impl_;
    std::string error_;
};

#endif
