// The Modbus TCP gateway of the station, for the plant's energy-management
// system: the register image a snapshot consumer fills, the write sink that
// carries set-point requests to the supervisor, and the server itself (one
// thread, one poll loop, up to N clients).
//
// The gateway never takes the link. Whoever holds the link (the supervisor)
// calls gatewayImageFill from its copies of the records and publish()es the
// image; the server thread serves reads from the last published image. A
// write a master sends is checked here (map, read-only area) and made, all
// its registers together, into one SetPointRequest, judged at once by the
// one acceptance rule (set_point_rule.h) against the picture of the last
// image, and put into the master's own latest-value slot, which the server
// fills into a request the write sink lends (one of each master in flight,
// the masters in turn: see GatewayWriteSink); the supervisor judges it again
// by the same rule at the cycle boundary and applies it between two cycles.
// The master's reply goes out as soon as the write is in its slot: it means
// "taken for a coming cycle boundary", and the readback registers show when
// the PCS has it.
#ifndef VEXA_GATEWAY_MODBUS_GATEWAY_H
#define VEXA_GATEWAY_MODBUS_GATEWAY_H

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
#include <vexa/set_point_rule.h>
#include <vexa/snapshot.h>

// --- the image ------------------------------------------------------------------

// The station's ratings, from its file: the PCS write limits are their
// percentages of the PCS ones; the SunSpec view's capacity model carries the
// station's, and its AC measurement is the sum over the PCC meters.
struct GatewayRatings {
    int pcsRatedKw = 0; // the station's pcs_rated_active_power
    int pcsRatedKvar = 0; // the station's pcs_rated_reactive_power
    int stationRatedKw = 0; // rated_active_power
    int stationRatedKvar = 0; // rated_reactive_power
    int ratedVolts = 0; // the voltage response's rated_voltage (V)
    // The station file's ffr / fvr enable settings: with the control step
    // running, model 702's control modes name frequency-watt / volt-var.
    bool ffrEnabled = false;
    bool fvrEnabled = false;
    // The EAUs (bit i: eauArray index i) of the PCCs' lists, each measuring
    // its feeder: the station's meters. None: the SunSpec view's station AC
    // is the dispatch's measured total.
    uint32_t pccMeters = 0;
};

struct GatewayImage {
    uint16_t input[GW_INPUT_REGISTERS];
    uint16_t sunspec[GW_SUNSPEC_REGISTERS]; // the SunSpec view, from its base (der_view.h)
    uint8_t discrete[GW_DISCRETE_INPUTS]; // functions 2 and 1: kGatewayDiscrete, one byte a bit
    // What a master's write is judged by at once (the acceptance rule): the
    // snapshot's link state, node quality, PCS limits and station totals.
    SetPointPicture picture;
    int eauCount;
    int ccuCount;
};

// Fills every input register and the picture of para_out from a snapshot: its
// records, and the station's state as link health put it there (link state,
// node quality, nodes present and stale, alarms) — formatted, never derived
// again, and the supervisor's set-point state, totals and ratings (the
// dispatch block). Entries beyond the counts read 65535 in their address and
// 0 elsewhere; a stale node's scaled floats are NaN (its raw words are the
// last it sent). The gateway's own registers (watchdog state and period,
// clients, rejected writes, image sequence) are the server's and left 0.
// The SunSpec view is filled too (der_view.h), its serial number and
// device address left to the server. 1, or -1 when a count is outside
// 0..16 / 0..64 (the image is then all empty). Allocates nothing.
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
// null when every request is in flight. Called on the server thread;
// neither may block for long.
//
// Fair writes: a master's accepted write goes first into that master's own
// latest-value slot (a newer write replaces an older one's registers), and
// the gateway hands each master's slot on as one request, in turn, with at
// most one request of each master in flight: a master that floods costs
// only itself, and no master can take the requests another needs. The sink
// tells the gateway when a request is completed (ModbusGateway::completed,
// any thread); until then that master's next writes wait in its slot.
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

// One entry of an allow list: an IPv6 network, IPv4 ones held as IPv4-mapped
// addresses (::ffff:a.b.c.d, their prefix counted from there: 96 + the IPv4
// prefix), so one test serves peers of either family.
struct GatewayAllow {
    uint8_t network[16]; // the leading prefix bits count; the rest are 0
    int prefix; // 0..128
};
// "ADDR", "ADDR/PREFIX" (IPv4, or IPv6 such as fd00::/8 or [::1]), or "any"
// (every host, ::/0). 1, or -1 with a reason in *para_error.
int gatewayParseAllow(const char* para_text, GatewayAllow* para_out, std::string* para_error);
// Whether an address (16 bytes, IPv4 mapped) is in the entry's network.
bool gatewayAllowMatches(const GatewayAllow& para_allow, const uint8_t* para_addr16);
// "ADDR:PORT", "[ADDR6]:PORT" (port 0..65535; 0 lets the system choose), or
// the address alone ("ADDR", "ADDR6", "[ADDR6]"): then *para_port is -1, for
// the caller to fill in. *para_addr is the address without brackets. 1 or -1.
int gatewayParseListen(const char* para_text, std::string* para_addr, int* para_port, std::string* para_error);
// Whether an IPv4 or IPv6 address text is a loopback address (127.0.0.0/8,
// ::1, ::ffff:127.0.0.0/104).
bool gatewayIsLoopback(const std::string& para_addr);

// What FC43 / MEI 14 (read device identification) answers: the basic objects
// 0x00..0x02 and the regular ones 0x03..0x06. Each is cut at 244 bytes, the
// most one reply can carry.
struct GatewayIdentity {
    std::string vendorName = "vexa-fieldbus"; // 0x00
    std::string productCode = "vexa-link"; // 0x01
    std::string revision; // 0x02; empty: the build's version
    std::string vendorUrl; // 0x03
    std::string productName = "VEXA station Modbus gateway"; // 0x04
    std::string modelName; // 0x05; empty: "map version N"
    std::string userApplicationName; // 0x06: the station's name
};

struct GatewayConfig {
    std::string address; // IPv4 or IPv6 address to listen on: no default
    int port = -1; // 0..65535 (0: any free port, see ModbusGateway::port)
    int maxClients = 8; // clients served at once; a further one closes the idlest it may
    int clientsPerAddress = 0; // slots one client address may hold; 0: half of maxClients (at least 1)
    int unitId = 1; // answered besides 0 and 255; another unit gets exception 11
    int idleTimeoutMs = 60000; // a client without a whole request this long is closed
    int requestTimeoutMs = 2000; // a request not whole this long after its first byte: closed
    double watchdogSeconds = 10.0; // the period a master finds, 0.01..86400 (a master may write another)
    bool readOnly = false; // no master may write
    int sunspecBase = GW_SUNSPEC_BASE_DEFAULT; // function 3 address of "SunS"; -1: no SunSpec view
    std::string sunspecSerial; // the common model's serial number (SN)
    int fc3Mirror = -1; // function 3 address of input register 0; -1: no mirror
    std::vector<GatewayAllow> allow; // who may connect (empty: anyone)
    std::vector<GatewayAllow> allowWrite; // who of them may write (empty: all of them); when
                                          // given, a quarter of maxClients (at least 1) is kept
                                          // for them, else for the longest-connected clients
                                          // (gatewayReservedSlots)
    GatewayIdentity identity;
    GatewayWriteSink sink;
    GatewayEventSink events;
};

// Slots of the client table kept: with an allow-write list (and not
// read-only) for the hosts on it, else for the clients connected longest. A
// quarter of maxClients, at least 1, and never every slot (0 with a single
// slot).
int gatewayReservedSlots(const GatewayConfig& para_cfg);
// The slots one client address may hold: clientsPerAddress, or half of
// maxClients (at least 1) when it is 0.
int gatewayClientsPerAddress(const GatewayConfig& para_cfg);
// A client that made a whole request this recently is never closed to admit
// another.
constexpr int GW_RECENT_REQUEST_MS = 1000;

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

    // The image to fill next (after start; null before): the producer's own
    // until publish(). Fill it in place — gatewayImageFill(snap, ratings,
    // gw.image()) — and publish(): the picture is copied once, by the fill.
    GatewayImage* image();
    // Hands the filled image to the server thread by a pointer swap under a
    // mutex; the server takes the newest before its next request and serves
    // it in place, so a reader never sees half an image.
    void publish();
    // The same for an image filled elsewhere: copied into image(), then
    // published.
    void publish(const GatewayImage& para_image);
    void counters(GatewayCounters* para_out) const;
    // The sink's word that a request the gateway submitted is completed
    // (applied or refused), from any thread: that master's next request may
    // go. Ignored when the gateway is stopped.
    void completed(const SetPointRequest& para_req);

    struct Impl;

private:
    Impl* impl_;
    std::mutex live_; // completed() against stop()
    std::string error_;
};

#endif
