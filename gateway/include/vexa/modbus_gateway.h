// The Modbus TCP gateway of the station, for the plant's energy-management
// system: the register image a snapshot consumer fills, the write sink the
// supervisor drains, and the server itself (one thread, one poll loop, up to
// N clients).
//
// The gateway never takes the link. Whoever holds the link (the supervisor)
// calls gatewayImageFill from its copies of the records and publish()es the
// image; the server thread serves reads from the last published image. A
// write a master sends is checked here (map, read-only area, the PCS limits of
// the last image) and handed, all its registers together, to the write sink;
// the supervisor applies it between two cycles. The master's reply goes out
// as soon as the sink has accepted the request: it means "queued for the next
// cycle boundary", and the readback registers show when the PCS has it.
#ifndef VEXA_MODBUS_GATEWAY_H
#define VEXA_MODBUS_GATEWAY_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/gateway_map.h>

// --- the image ------------------------------------------------------------------

// What a snapshot consumer hands to the fill: plain inputs, no link object.
// Arrays are in station-file order (eauArray / ccuArray order).
struct GatewayStationInput {
    const sEAU* eau = nullptr;          // eauCount copies of the EAU records
    int eauCount = 0;
    const sCCU* ccu = nullptr;          // ccuCount copies of the CCU records
    int ccuCount = 0;
    const bool* eauPresent = nullptr;   // listed in the node table the link last took (null: none)
    const bool* ccuPresent = nullptr;
    const uint32_t* eauAge = nullptr;   // cycles since last exchanged (null: 0)
    const uint32_t* ccuAge = nullptr;
    const uint16_t* eauNodeStatus = nullptr; // node-table status word (null: the record's status)
    const uint16_t* ccuNodeStatus = nullptr;
    int linkState = GW_LINK_STARTING;   // GatewayLinkState
    uint64_t cycles = 0;
    int64_t p50Ns = -1;                 // -1: not measured yet
    int64_t p99Ns = -1;
    uint32_t events = 0;
    int ptRatio = 1;                    // the station's pt_signal_ratio
    int ctRatio = 1;                    // the station's ct_signal_ratio
    int pcsRatedKw = 0;                 // the station's pcs_rated_active_power
    int pcsRatedKvar = 0;               // the station's pcs_rated_reactive_power
};

// A PCS's set-point limits, from its reported percentages and the ratings.
struct GatewayPcsLimit {
    int16_t activeMin;   // -(charge limit), kW
    int16_t activeMax;   // discharge limit, kW
    int16_t reactiveMax; // rated reactive power, kvar (both signs)
};

struct GatewayImage {
    uint16_t input[GW_INPUT_REGISTERS];
    GatewayPcsLimit limit[GW_PCS_MAX]; // ccu * CCU_PCS_NUMBER + pcs
    int eauCount;
    int ccuCount;
};

// Fills every input register and limit of para_out from para_in (entries
// beyond the counts read 65535 in their address and 0 elsewhere). The
// station block's gateway registers (watchdog, enable, clients, rejected
// writes, image sequence) are the server's own and left 0. 1, or -1 when a
// count is outside 0..16 / 0..64 (the image is then all empty).
int gatewayImageFill(const GatewayStationInput* para_in, GatewayImage* para_out);

// Float and wide values as the map carries them: high word first.
void gwPutU32(uint16_t* para_regs, uint32_t para_value);
void gwPutU64(uint16_t* para_regs, uint64_t para_value);
void gwPutF32(uint16_t* para_regs, float para_value);
uint32_t gwGetU32(const uint16_t* para_regs);
float gwGetF32(const uint16_t* para_regs);

// --- the write sink -------------------------------------------------------------

// Why a request was made.
enum GatewayWriteReason {
    GW_WRITE_MASTER = 0,   // a master wrote set points
    GW_WRITE_ENABLE = 1,   // the station enable changed: every gateway PCS at its new value
    GW_WRITE_FALLBACK = 2, // the watchdog lapsed: every gateway PCS to 0
};

struct GatewaySetPoint {
    uint16_t ccu;         // index in the station's CCU list (ccuArray order)
    uint8_t pcs;          // 0..3
    uint8_t apply;        // GW_APPLY_ACTIVE | GW_APPLY_REACTIVE: which values to write
    int16_t active;       // kW, as the record holds it
    int16_t reactive;     // kvar
};
constexpr uint8_t GW_APPLY_ACTIVE = 1;
constexpr uint8_t GW_APPLY_REACTIVE = 2;

// One request: every set point in it is applied in the same cycle boundary.
struct GatewayWrite {
    uint32_t sequence;    // 1, 2, ... per gateway
    int reason;           // GatewayWriteReason
    int count;
    GatewaySetPoint item[GW_PCS_MAX];
};

// Where accepted requests go. submit returns 1 when the request is taken (it
// must copy it: the pointer is valid during the call only), -1 when it cannot
// be taken now (the master gets exception 6, server busy, and nothing
// changes). Called on the server thread; must not block for long.
struct GatewayWriteSink {
    int (*submit)(void* para_ctx, const GatewayWrite* para_write) = nullptr;
    void* context = nullptr;
};

// Events the gateway raises (the host logs them).
enum GatewayEventKind {
    GW_EVENT_WATCHDOG_LAPSED = 0,
    GW_EVENT_WATCHDOG_RECOVERED = 1,
    GW_EVENT_FALLBACK_BUSY = 2, // the fallback could not be queued yet; retried
};
struct GatewayEventSink {
    void (*raise)(void* para_ctx, int para_kind, const char* para_text) = nullptr;
    void* context = nullptr;
};

// A bounded queue of requests for the supervisor: submit from the server
// thread (through gatewayQueueSink), pop on the thread that holds the link.
// Allocated once; push and pop copy and never allocate.
constexpr int GW_QUEUE_DEPTH = 16;
class GatewayWriteQueue {
public:
    GatewayWriteQueue();
    int push(const GatewayWrite* para_write); // 1, or -1 when full
    int pop(GatewayWrite* para_out);          // 1, or -1 when empty
    int size();

private:
    std::mutex mutex_;
    GatewayWrite ring_[GW_QUEUE_DEPTH];
    int head_;
    int count_;
};
GatewayWriteSink gatewayQueueSink(GatewayWriteQueue* para_queue);

// Writes a request's set points into the records' sendToAo: call with the
// link held. Entries naming a CCU at or beyond para_ccu_count are skipped.
// Returns the number of PCS written.
int gatewayApplyWrite(const GatewayWrite* para_write, sCCU* const* para_ccu, int para_ccu_count);

// --- the server -----------------------------------------------------------------

// One entry of an allow list: an IPv6 network, IPv4 ones held as IPv4-mapped
// addresses (::ffff:a.b.c.d, their prefix counted from there: 96 + the IPv4
// prefix), so one test serves peers of either family.
struct GatewayAllow {
    uint8_t network[16]; // the leading prefix bits count; the rest are 0
    int prefix;          // 0..128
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
    std::string vendorName = "vexa-fieldbus";                // 0x00
    std::string productCode = "vexa-link";                   // 0x01
    std::string revision;                                    // 0x02; empty: the build's version
    std::string vendorUrl;                                   // 0x03
    std::string productName = "VEXA station Modbus gateway"; // 0x04
    std::string modelName;                                   // 0x05; empty: "map version N"
    std::string userApplicationName;                         // 0x06: the station's name
};

struct GatewayConfig {
    std::string address;            // IPv4 or IPv6 address to listen on: no default
    int port = -1;                  // 0..65535 (0: any free port, see ModbusGateway::port)
    int maxClients = 8;             // clients served at once; a further one closes the idlest
    int unitId = 1;                 // answered besides 0 and 255; another unit gets exception 11
    int idleTimeoutMs = 60000;      // a client without a whole request this long is closed
    int requestTimeoutMs = 2000;    // a request not whole this long after its first byte: closed
    double watchdogSeconds = 10.0;  // > 0
    bool readOnly = false;          // no master may write
    std::vector<GatewayAllow> allow;      // who may connect (empty: anyone)
    std::vector<GatewayAllow> allowWrite; // who of them may write (empty: all of them); when
                                          // given, a quarter of maxClients (at least 1) is kept
                                          // for them, see gatewayReservedSlots
    GatewayIdentity identity;
    GatewayWriteSink sink;
    GatewayEventSink events;
};

// For the view and the status document; read from any thread.
struct GatewayCounters {
    uint32_t clients = 0;               // connected now
    uint64_t connections = 0;           // accepted and served
    uint64_t refused = 0;               // closed at once: not on the allow list
    uint64_t requests = 0;              // complete requests answered
    double requestsPerSecond = 0;       // over the last whole second
    uint64_t exceptions = 0;            // exception replies sent
    uint64_t writesAccepted = 0;
    uint64_t writesRejected = 0;        // refused: map, read-only, limits, permission, busy
    uint64_t protocolErrors = 0;        // clients closed for a malformed frame
    uint64_t idleClosed = 0;            // clients closed: no whole request for the idle time-out
    uint64_t deadlineClosed = 0;        // clients closed: a request not whole within its deadline
    uint64_t evicted = 0;               // clients closed, idlest first, to admit a new one
    int watchdogState = GW_WATCHDOG_IDLE;
    uint64_t watchdogLapses = 0;
    double watchdogSecondsLeft = 0;     // until the fallback, while armed (0 otherwise)
    int stationEnable = 0;
};

// Slots of the client table kept for hosts that may write when an allow-write
// list is given: a quarter of para_max_clients, at least 1, and never every
// slot (0 with a single slot, or without a list, or read-only).
int gatewayReservedSlots(const GatewayConfig& para_cfg);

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
