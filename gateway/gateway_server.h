// The gateway server's own declarations, shared by its files: the MBAP and
// PDU layout, the client record and the server's state (ModbusGateway::Impl).
// modbus_gateway.cpp starts, stops and runs the poll loop;
// gateway_connections.cpp admits, reads and closes clients;
// gateway_requests.cpp answers one request; gateway_writes.cpp turns writes
// into set-point requests and keeps the watchdog; gateway_identification.cpp
// answers FC43 / MEI 14.
#ifndef VEXA_GATEWAY_SERVER_H
#define VEXA_GATEWAY_SERVER_H

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <vexa/modbus_gateway.h>

namespace gwserver {

// MBAP header: transaction id (2), protocol id (2, always 0), length (2: the
// bytes that follow it, unit id included), unit id (1).
constexpr int MBAP_TID_OFFSET = 0;
constexpr int MBAP_PROTOCOL_OFFSET = 2;
constexpr int MBAP_LENGTH_OFFSET = 4;
constexpr int MBAP_UNIT_OFFSET = 6;
constexpr int MBAP_SIZE = 7;
constexpr int MBAP_LENGTH_COUNTED_FROM = MBAP_UNIT_OFFSET; // the length field counts from the unit id
// PDU: function code, then its fields.
constexpr int PDU_FUNCTION_OFFSET = MBAP_SIZE; // 7
constexpr int PDU_ADDRESS_OFFSET = MBAP_SIZE + 1; // 8
constexpr int PDU_QUANTITY_OFFSET = MBAP_SIZE + 3; // 10: quantity, or fn 6's value
constexpr int PDU_BYTE_COUNT_OFFSET = MBAP_SIZE + 5; // 12: fn 16
constexpr int PDU_VALUES_OFFSET = MBAP_SIZE + 6; // 13: fn 16
constexpr int ADU_MAX = MODBUS_TCP_MAX_ADU_LENGTH; // 260
constexpr int MBAP_LENGTH_MIN = 2; // unit id + function code
constexpr int MBAP_LENGTH_MAX = ADU_MAX - MBAP_LENGTH_COUNTED_FROM; // 254
// Read and single-write requests: unit, function, two 16-bit fields.
constexpr int FIXED_REQUEST_LENGTH = 6;
constexpr int WRITE_MULTIPLE_HEAD = 7; // unit, function, address, quantity, byte count

static_assert(MBAP_TID_OFFSET == 0 && PDU_VALUES_OFFSET == 13, "MBAP and PDU layout");
static_assert(ADU_MAX == 260, "the largest Modbus TCP request");
static_assert(MBAP_LENGTH_MAX == 254, "MBAP length bound");

constexpr int FN_READ_COILS = 0x01; // the discrete inputs again: none writable
constexpr int FN_READ_DISCRETE = 0x02;
constexpr int FN_READ_HOLDING = 0x03;
constexpr int FN_READ_INPUT = 0x04;
constexpr int FN_WRITE_SINGLE = 0x06;
constexpr int FN_WRITE_MULTIPLE = 0x10;
constexpr int FN_ENCAPSULATED = 0x2B; // MEI transport
constexpr int FN_EXCEPTION_BIT = 0x80; // a reply's function code with this bit: an exception
// Unit ids answered besides the configured one: 255, which the Modbus TCP
// implementation guide has a master use for a server addressed by its IP
// address, and 0, the serial line's broadcast (see docs/gateway.md).
constexpr int UNIT_TCP_DIRECT = 0xFF;
constexpr int UNIT_BROADCAST = 0x00;

// FC43 / MEI type 14, read device identification.
constexpr int MEI_READ_DEVICE_ID = 0x0E;
constexpr int DEVID_REQUEST_LENGTH = 5; // unit, 0x2B, 0x0E, read device id code, object id
constexpr int DEVID_BASIC = 1; // stream access, objects 0x00..0x02
constexpr int DEVID_REGULAR = 2; // stream access, objects 0x00..0x06
constexpr int DEVID_ONE = 4; // individual access, one object
constexpr int DEVID_LAST_BASIC = 0x02;
constexpr int DEVID_LAST_REGULAR = 0x06;
// Regular identification, stream and individual access.
constexpr int DEVID_CONFORMITY = 0x82;
constexpr int DEVID_MORE_FOLLOWS = 0xFF;
constexpr int PDU_MAX = ADU_MAX - MBAP_SIZE; // 253
constexpr int DEVID_HEAD = 7; // 0x2B 0x0E code conformity more next count
constexpr int DEVID_OBJECT_MAX = PDU_MAX - DEVID_HEAD - 2; // 244: one object alone in a reply
static_assert(DEVID_OBJECT_MAX == 244, "the longest device identification object");

constexpr int FN_WRITE_READ = 0x17;

// Connections accepted in one turn of the poll loop (acceptAll).
constexpr int ACCEPTS_PER_TURN = 8;

// Function 23 (read/write multiple registers): read address, read quantity,
// write address, write quantity, byte count, the values.
constexpr int RW_READ_ADDRESS_OFFSET = MBAP_SIZE + 1; // 8
constexpr int RW_READ_QUANTITY_OFFSET = MBAP_SIZE + 3; // 10
constexpr int RW_WRITE_ADDRESS_OFFSET = MBAP_SIZE + 5; // 12
constexpr int RW_WRITE_QUANTITY_OFFSET = MBAP_SIZE + 7; // 14
constexpr int RW_BYTE_COUNT_OFFSET = MBAP_SIZE + 9; // 16
constexpr int RW_VALUES_OFFSET = MBAP_SIZE + 10; // 17
constexpr int RW_HEAD = 11; // unit, function, the four fields, byte count
constexpr int RW_READ_MAX = 125; // Modbus: 1..125 to read, 1..121 to write
constexpr int RW_WRITE_MAX = 121;
static_assert(RW_VALUES_OFFSET == MBAP_LENGTH_COUNTED_FROM + RW_HEAD, "function 23 layout");

constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
// A fallback that could not be queued is tried again this often.
constexpr int FALLBACK_RETRY_MS = 10;

inline int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

struct Client {
    int fd = -1;
    uint8_t peer[16] = {}; // IPv6, an IPv4 peer mapped
    bool mayWrite = false;
    int length = 0; // bytes buffered
    int64_t lastNs = 0; // connected, or the last whole request: what the idle time-out and eviction go by
    int64_t firstByteNs = 0; // the first byte of the request being received (while length > 0)
    int64_t connectedNs = 0; // accepted at: the longest-connected keep their slots
    int64_t requestNs = -1; // its last whole request; -1: none yet
    int slot = -1; // its write slot (WriteSlot), from its first write taken; -1: none yet
    // The acknowledgement of this client's last write request (control
    // registers GW_REG_REQUEST_ID.., docs/modbus-map.md "Acknowledgement"),
    // and its count of write requests, the number of the last.
    uint16_t ack[GW_ACK_WORDS] = {};
    uint16_t writeRequests = 0;
    uint8_t buf[ADU_MAX];
};

// A client's latest-value slot: the holding registers it has written and
// the command path has not yet been handed, each the value of its newest
// write (a newer write replaces an older one's value, register by register),
// and the one request of it in flight. A slot outlives its connection until
// what it holds has been handed on: the master was told "taken".
struct WriteSlot {
    int owner = -1; // the client (index in clients) it is for; -1: its client is gone
    bool pending = false; // registers written, not yet in a request
    uint16_t value[GW_HOLDING_REGISTERS] = {};
    bool written[GW_HOLDING_REGISTERS] = {};
    uint32_t inFlight = 0; // the sequence of its request the sink has and has not completed; 0: none
    // The owner's write requests (Client::writeRequests) whose registers
    // came last into what is pending, and into the request in flight: a
    // refusal after the master was told "taken" is its acknowledgement
    // while that is still the client's last request.
    uint16_t pendingRequest = 0;
    uint16_t inFlightRequest = 0;
    uint8_t peer[16] = {};

    bool idle() const { return owner < 0 && !pending && inFlight == 0; }
};

// A completion the sink reported (ModbusGateway::completed), for the server
// thread to take: which request, its result, and why it was refused.
struct Completion {
    uint32_t sequence = 0;
    int result = 0;
    int refusal = 0; // SET_REFUSED_*
    char why[120] = {};
};

// What the gateway last saw of the masters, for the lapse's event.
struct Sighting {
    int64_t atNs = -1; // -1: never
    uint8_t peer[16] = {};
    char what[160] = {};
};

} // namespace gwserver

using gwserver::Client;

struct ModbusGateway::Impl {
    GatewayConfig cfg;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    // Function 3 beyond the holding registers: the SunSpec view (its own
    // registers, copied from each image) and the mirror of the input
    // registers (no registers of its own: it points at map's).
    modbus_mapping_t* sunspecMap = nullptr;
    modbus_mapping_t mirrorMap = {};
    int listenFd = -1;
    int wakeFd = -1;
    int port = -1;
    std::thread thread;
    std::atomic<bool> stopping { false };

    // Published image: written by publish(), copied out by the server.
    // Three images, handed round by pointer so that a picture is copied
    // once, by the fill: the producer fills images[filling], publish()
    // swaps it with images[ready] (under imageMutex), and the server, before
    // a request, swaps images[ready] with images[serving] when a newer one
    // is there and serves images[serving] in place: libmodbus's input
    // register table, the FC3 mirror and the SunSpec view point into it.
    std::mutex imageMutex;
    GatewayImage* images[3] = { nullptr, nullptr, nullptr };
    int filling = 0; // the producer's
    int ready = 1; // under imageMutex
    int serving = 2; // the server thread's
    uint16_t* ownInput = nullptr; // libmodbus's own tables, given back before they are freed
    uint16_t* ownSunspec = nullptr;
    uint32_t publishedSeq = 0; // under imageMutex
    std::atomic<uint32_t> seqHint { 0 };
    uint32_t takenSeq = 0;
    // What a write is judged by: the picture of the image being served.
    const SetPointPicture* picture = nullptr;
    int ccuCount = 0;

    std::vector<Client> clients;
    std::vector<pollfd> pfd;
    std::vector<int> pfdClient;

    // Writes and the watchdog (server thread only).
    uint32_t writeSeq = 0;
    SetPointRequest scratch; // a write's request, judged before one is taken from the sink
    bool written[GW_PCS_MAX] = {}; // set points a master has written: the lapse sets them to 0
    int watchdog = GW_WATCHDOG_IDLE;
    int64_t deadlineNs = 0;
    int64_t watchdogNs = 0;
    bool fallbackPending = false;
    bool busyRaised = false;
    uint32_t fallbackInFlight = 0; // the lapse's request the sink has not completed; 0: none
    // Fair writes: a slot per client that has written (twice the table, so a
    // closed client's slot can drain while a new one writes), handed on in
    // turn from rrNext, each at most one request in flight.
    std::vector<gwserver::WriteSlot> slots;
    int rrNext = 0;
    // Completions from the sink's thread (under doneMutex), taken by the loop.
    std::mutex doneMutex;
    std::vector<gwserver::Completion> done;
    int doneCount = 0;
    gwserver::Sighting lastKick, lastRefusal;

    // Counters.
    std::atomic<uint32_t> nClients { 0 };
    std::atomic<uint64_t> connections { 0 }, refused { 0 }, requests { 0 }, exceptions { 0 }, writesAccepted { 0 },
        writesRejected { 0 }, writesLinkDown { 0 }, protocolErrors { 0 }, idleClosed { 0 }, deadlineClosed { 0 },
        evicted { 0 }, lapses { 0 };
    std::atomic<uint32_t> watchdogMs { 0 };
    int reserved = 0; // slots kept for hosts that may write, or for the longest-connected (gatewayReservedSlots)
    int perAddress = 0; // slots one client address may hold (gatewayClientsPerAddress)
    int64_t idleNs = 0;
    int64_t requestNs = 0;
    // The device identification objects 0x00..0x06, cut to what one reply holds.
    std::string deviceId[gwserver::DEVID_LAST_REGULAR + 1];
    std::atomic<int> watchdogState { GW_WATCHDOG_IDLE }, stationEnable { 0 };
    std::atomic<int64_t> watchdogDeadlineNs { 0 }; // deadlineNs, for counters() on other threads
    std::atomic<double> rps { 0 };
    int64_t windowStartNs = 0;
    uint64_t windowRequests = 0;

    void run();
    int timeoutMs(int64_t para_now);
    void acceptAll(int64_t para_now);
    void readClient(Client& para_c, int64_t para_now);
    void closeClient(Client& para_c);
    bool handle(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    bool exception(const uint8_t* para_req, int para_code);
    bool sendReply(const uint8_t* para_req, const uint8_t* para_pdu, int para_pdu_size);
    bool deviceIdentification(const uint8_t* para_req, int para_length);
    Client* admit(bool para_may_write, const uint8_t* para_peer, int64_t para_now);
    int writeSlot(Client& para_c);
    void pump();
    void takeCompletions();
    void sight(gwserver::Sighting* para_s, const uint8_t* para_peer, int64_t para_now, const char* para_fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void kick(const Client& para_c, int64_t para_now);
    bool write(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    bool writeRead(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    int applyWrite(Client& para_c, int para_addr, int para_count, const uint16_t* para_words, const bool* para_mask,
        int64_t para_now);
    int applyBytes(Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int64_t para_now);
    bool inSunspec(int para_addr) const;
    modbus_mapping_t* readArea(int para_addr, int para_count);
    bool reject(const uint8_t* para_req, int para_code);
    void acknowledge(Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int para_code);
    void settle(const gwserver::WriteSlot& para_s, uint16_t para_request, int para_refusal);
    int lastReason = SET_REFUSED_NONE; // the acceptance rule's answer to the write being handled (applyWrite)
    void refreshImage();
    void serveImage();
    void overlay();
    void checkWatchdog(int64_t para_now);
    void setWatchdog(int para_state);
    void raise(int para_kind, const char* para_text);
    int submit(SetPointRequest* para_req, int para_source);
};

#endif
