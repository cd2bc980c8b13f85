// The gateway's server thread: one poll loop over the listening socket and
// every client, MBAP framing of our own, libmodbus for the replies.
//
// Why we frame the requests ourselves: modbus_receive reads one request from
// one socket and blocks (or times out) until it is whole, so a client that
// sends half a request would hold every other client up. Here each client
// has its own buffer; a request is handed to modbus_reply only once all the
// bytes its MBAP header announces are in, and a client is closed (alone) when
// its header is malformed, when a request it began is not whole within the
// request deadline, when it sends no whole request for its idle time-out (a
// byte now and then does not count), when it stops taking its replies, or
// when the table is full and it is the idlest of those a new client may push
// out. No client can hold a slot, or the loop, for longer than those bounds.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vexa/modbus_gateway.h>
#include <vexa/vexa_version.h>

#include "sunspec_view.h"

namespace {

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

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool allowed(const std::vector<GatewayAllow>& para_list, const uint8_t* para_peer)
{
    if (para_list.empty()) {
        return true;
    }
    for (const GatewayAllow& a : para_list) {
        if (gatewayAllowMatches(a, para_peer)) {
            return true;
        }
    }
    return false;
}

// A peer's address as 16 bytes, an IPv4 one mapped (::ffff:a.b.c.d).
void peerAddress(const sockaddr_storage& para_sa, uint8_t* para_out)
{
    memset(para_out, 0, 16);
    if (para_sa.ss_family == AF_INET6) {
        memcpy(para_out, &reinterpret_cast<const sockaddr_in6&>(para_sa).sin6_addr, 16);
    } else {
        para_out[10] = 0xFF;
        para_out[11] = 0xFF;
        memcpy(para_out + 12, &reinterpret_cast<const sockaddr_in&>(para_sa).sin_addr, 4);
    }
}

struct Client {
    int fd = -1;
    uint8_t peer[16] = {}; // IPv6, an IPv4 peer mapped
    bool mayWrite = false;
    int length = 0; // bytes buffered
    int64_t lastNs = 0; // connected, or the last whole request: what the idle time-out and eviction go by
    int64_t firstByteNs = 0; // the first byte of the request being received (while length > 0)
    uint8_t buf[ADU_MAX];
};

} // namespace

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

    // Counters.
    std::atomic<uint32_t> nClients { 0 };
    std::atomic<uint64_t> connections { 0 }, refused { 0 }, requests { 0 }, exceptions { 0 }, writesAccepted { 0 },
        writesRejected { 0 }, writesLinkDown { 0 }, protocolErrors { 0 }, idleClosed { 0 }, deadlineClosed { 0 },
        evicted { 0 }, lapses { 0 };
    std::atomic<uint32_t> watchdogMs { 0 };
    int reserved = 0; // slots kept for hosts that may write (gatewayReservedSlots)
    int64_t idleNs = 0;
    int64_t requestNs = 0;
    // The device identification objects 0x00..0x06, cut to what one reply holds.
    std::string deviceId[DEVID_LAST_REGULAR + 1];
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
    Client* admit(bool para_may_write);
    bool write(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    bool writeRead(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    int applyWrite(Client& para_c, int para_addr, int para_count, const uint16_t* para_words, const bool* para_mask,
        int64_t para_now);
    int applyBytes(Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int64_t para_now);
    bool inSunspec(int para_addr) const;
    modbus_mapping_t* readArea(int para_addr, int para_count);
    bool reject(const uint8_t* para_req, int para_code);
    void refreshImage();
    void serveImage();
    void overlay();
    void checkWatchdog(int64_t para_now);
    void setWatchdog(int para_state);
    void raise(int para_kind, const char* para_text);
    int submit(SetPointRequest* para_req, int para_source);
};

int gatewayReservedSlots(const GatewayConfig& para_cfg)
{
    if (para_cfg.readOnly || para_cfg.allowWrite.empty() || para_cfg.maxClients < 2) {
        return 0;
    }
    const int quarter = para_cfg.maxClients / 4;
    return quarter < 1 ? 1 : quarter;
}

ModbusGateway::ModbusGateway()
    : impl_(nullptr)
{
}

ModbusGateway::~ModbusGateway()
{
    stop();
}

const char* ModbusGateway::error() const
{
    return error_.c_str();
}

int ModbusGateway::port() const
{
    return impl_ ? impl_->port : -1;
}

int ModbusGateway::start(const GatewayConfig& para_cfg)
{
    if (impl_) {
        error_ = "the gateway is already running";
        return -1;
    }
    const GatewayConfig& c = para_cfg;
    sockaddr_storage listenAt = {};
    socklen_t listenLen = 0;
    {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&listenAt);
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&listenAt);
        if (inet_pton(AF_INET, c.address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(c.port));
            listenLen = sizeof *v4;
        } else if (inet_pton(AF_INET6, c.address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(c.port));
            listenLen = sizeof *v6;
        } else {
            error_ = "no IPv4 or IPv6 address to listen on ('" + c.address + "')";
            return -1;
        }
    }
    if (c.port < 0 || c.port > 65535) {
        error_ = "the port must be 0..65535";
        return -1;
    }
    if (c.maxClients < 1 || c.maxClients > 1024) {
        error_ = "the client limit must be 1..1024";
        return -1;
    }
    if (c.unitId < 0 || c.unitId > 255) {
        error_ = "the unit id must be 0..255";
        return -1;
    }
    if (c.idleTimeoutMs < 1) {
        error_ = "the idle time-out must be at least 1 ms";
        return -1;
    }
    if (c.requestTimeoutMs < 1) {
        error_ = "the request deadline must be at least 1 ms";
        return -1;
    }
    if (!(c.watchdogSeconds > 0) || c.watchdogSeconds > 86400) {
        error_ = "the watchdog period must be above 0 and at most 86400 s";
        return -1;
    }
    // The function-3 address plan: holding registers, SunSpec view, mirror,
    // none overlapping another.
    const int holdEnd = GW_HOLDING_REGISTERS;
    const int ssEnd = c.sunspecBase + GW_SUNSPEC_REGISTERS;
    const int mirEnd = c.fc3Mirror + GW_INPUT_REGISTERS;
    if (c.sunspecBase < -1 || ssEnd > 65536) {
        error_ = "the SunSpec base must be 0.." + std::to_string(65536 - GW_SUNSPEC_REGISTERS);
        return -1;
    }
    if (c.fc3Mirror < -1 || mirEnd > 65536) {
        error_ = "the function 3 mirror offset must be 0.." + std::to_string(65536 - GW_INPUT_REGISTERS);
        return -1;
    }
    if (c.sunspecBase >= 0 && c.sunspecBase < holdEnd) {
        error_ = "the SunSpec view at " + std::to_string(c.sunspecBase) + ".." + std::to_string(ssEnd - 1)
            + " overlaps the holding registers 0.." + std::to_string(holdEnd - 1) + " (40000 or 50000 do not)";
        return -1;
    }
    if (c.fc3Mirror >= 0 && c.fc3Mirror < holdEnd) {
        error_ = "the function 3 mirror at " + std::to_string(c.fc3Mirror) + ".." + std::to_string(mirEnd - 1)
            + " overlaps the holding registers 0.." + std::to_string(holdEnd - 1);
        return -1;
    }
    if (c.fc3Mirror >= 0 && c.sunspecBase >= 0 && c.fc3Mirror < ssEnd && c.sunspecBase < mirEnd) {
        error_ = "the function 3 mirror at " + std::to_string(c.fc3Mirror) + ".." + std::to_string(mirEnd - 1)
            + " overlaps the SunSpec view at " + std::to_string(c.sunspecBase) + ".." + std::to_string(ssEnd - 1);
        return -1;
    }
    if (!c.readOnly && (!c.sink.acquire || !c.sink.submit)) {
        error_ = "no write sink (or run read-only)";
        return -1;
    }

    // We listen ourselves: libmodbus's modbus_tcp_listen is IPv4 only, and
    // modbus_tcp_pi_listen leaves IPV6_V6ONLY to the system. Its context is
    // used for the replies alone (modbus_set_socket).
    const int fd = socket(listenAt.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenAt.ss_family == AF_INET6) {
        // "::" takes IPv4 masters too (as ::ffff:a.b.c.d), whatever the system's default.
        const int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&listenAt), listenLen) < 0 || listen(fd, c.maxClients) < 0) {
        const std::string what = listenAt.ss_family == AF_INET6 ? "[" + c.address + "]" : c.address;
        error_ = "listen on " + what + ":" + std::to_string(c.port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    Impl* g = new Impl();
    g->cfg = c;
    g->listenFd = fd;
    g->watchdogNs = static_cast<int64_t>(llround(c.watchdogSeconds * 1e3)) * NS_PER_MS;
    g->watchdogMs.store(static_cast<uint32_t>(g->watchdogNs / NS_PER_MS));
    g->idleNs = static_cast<int64_t>(c.idleTimeoutMs) * NS_PER_MS;
    g->requestNs = static_cast<int64_t>(c.requestTimeoutMs) * NS_PER_MS;
    g->reserved = gatewayReservedSlots(c);
    g->ctx = modbus_new_tcp(nullptr, MODBUS_TCP_DEFAULT_PORT);
    if (!g->ctx) {
        error_ = std::string("modbus_new_tcp: ") + modbus_strerror(errno);
        close(fd);
        delete g;
        return -1;
    }
    g->map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, GW_HOLDING_REGISTERS, 0, GW_INPUT_REGISTERS);
    if (!g->map) {
        error_ = std::string("modbus_mapping_new_start_address: ") + modbus_strerror(errno);
        modbus_free(g->ctx);
        close(fd);
        delete g;
        return -1;
    }
    if (c.sunspecBase >= 0) {
        g->sunspecMap = modbus_mapping_new_start_address(
            0, 0, 0, 0, static_cast<unsigned>(c.sunspecBase), GW_SUNSPEC_REGISTERS, 0, 0);
        if (!g->sunspecMap) {
            error_ = std::string("modbus_mapping_new_start_address: ") + modbus_strerror(errno);
            modbus_mapping_free(g->map);
            modbus_free(g->ctx);
            close(fd);
            delete g;
            return -1;
        }
    }
    g->mirrorMap.start_input_registers = 0;
    g->mirrorMap.start_registers = c.fc3Mirror;
    g->mirrorMap.nb_registers = c.fc3Mirror >= 0 ? GW_INPUT_REGISTERS : 0;
    g->mirrorMap.tab_registers = g->map->tab_input_registers;
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    getsockname(g->listenFd, reinterpret_cast<sockaddr*>(&bound), &blen);
    g->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    const GatewayIdentity& id = c.identity;
#ifdef VEXA_COMMIT
    const std::string version = VEXA_VERSION " (" VEXA_COMMIT ")";
#else
    const std::string version = VEXA_VERSION; // the build names no commit
#endif
    const std::string objects[DEVID_LAST_REGULAR + 1] = {
        id.vendorName,
        id.productCode,
        id.revision.empty() ? version : id.revision,
        id.vendorUrl,
        id.productName,
        id.modelName.empty() ? "map version " + std::to_string(GW_MAP_VERSION) : id.modelName,
        id.userApplicationName,
    };
    for (int k = 0; k <= DEVID_LAST_REGULAR; k++) {
        g->deviceId[k] = objects[k].substr(0, DEVID_OBJECT_MAX);
    }
    g->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (GatewayImage*& img : g->images) {
        img = new GatewayImage();
        gatewayImageEmpty(img);
    }
    g->ownInput = g->map->tab_input_registers;
    g->ownSunspec = g->sunspecMap ? g->sunspecMap->tab_registers : nullptr;
    g->serveImage();
    gwPutU32(g->map->tab_registers + GW_REG_WATCHDOG_MS, g->watchdogMs.load());
    g->clients.resize(static_cast<size_t>(c.maxClients));
    g->pfd.resize(static_cast<size_t>(c.maxClients) + 2);
    g->pfdClient.resize(static_cast<size_t>(c.maxClients) + 2);
    g->windowStartNs = monoNs();
    g->overlay();
    impl_ = g;
    g->thread = std::thread([g] { g->run(); });
    return 1;
}

void ModbusGateway::stop()
{
    Impl* g = impl_;
    if (!g) {
        return;
    }
    g->stopping.store(true);
    const uint64_t one = 1;
    if (write(g->wakeFd, &one, sizeof one) < 0) {
        // The eventfd cannot be full; the loop also looks at the flag after every wake-up.
    }
    g->thread.join();
    for (Client& c : g->clients) {
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
    close(g->listenFd);
    close(g->wakeFd);
    if (g->sunspecMap) {
        g->sunspecMap->tab_registers = g->ownSunspec;
        modbus_mapping_free(g->sunspecMap);
    }
    g->map->tab_input_registers = g->ownInput;
    modbus_mapping_free(g->map);
    modbus_free(g->ctx);
    for (GatewayImage* img : g->images) {
        delete img;
    }
    delete g;
    impl_ = nullptr;
}

GatewayImage* ModbusGateway::image()
{
    return impl_ ? impl_->images[impl_->filling] : nullptr;
}

void ModbusGateway::publish()
{
    Impl* g = impl_;
    if (!g) {
        return;
    }
    std::lock_guard<std::mutex> lock(g->imageMutex);
    const int filled = g->filling;
    g->filling = g->ready;
    g->ready = filled;
    g->publishedSeq++;
    g->seqHint.store(g->publishedSeq, std::memory_order_release);
}

void ModbusGateway::publish(const GatewayImage& para_image)
{
    GatewayImage* img = image();
    if (!img) {
        return;
    }
    memcpy(img, &para_image, sizeof para_image);
    publish();
}

void ModbusGateway::counters(GatewayCounters* para_out) const
{
    GatewayCounters& o = *para_out;
    o = GatewayCounters();
    const Impl* g = impl_;
    if (!g) {
        return;
    }
    o.clients = g->nClients.load();
    o.connections = g->connections.load();
    o.refused = g->refused.load();
    o.requests = g->requests.load();
    o.requestsPerSecond = g->rps.load();
    o.exceptions = g->exceptions.load();
    o.writesAccepted = g->writesAccepted.load();
    o.writesRejected = g->writesRejected.load();
    o.writesLinkDown = g->writesLinkDown.load();
    o.watchdogMs = g->watchdogMs.load();
    o.protocolErrors = g->protocolErrors.load();
    o.idleClosed = g->idleClosed.load();
    o.deadlineClosed = g->deadlineClosed.load();
    o.evicted = g->evicted.load();
    o.watchdogState = g->watchdogState.load();
    o.watchdogLapses = g->lapses.load();
    if (o.watchdogState == GW_WATCHDOG_ARMED) {
        const int64_t left = g->watchdogDeadlineNs.load() - monoNs();
        o.watchdogSecondsLeft = left > 0 ? static_cast<double>(left) / 1e9 : 0;
    }
    o.stationEnable = g->stationEnable.load();
}

// --- the loop -------------------------------------------------------------------

int ModbusGateway::Impl::timeoutMs(int64_t para_now)
{
    int64_t next = windowStartNs + NS_PER_S; // the requests/s window
    for (const Client& c : clients) {
        if (c.fd >= 0) {
            int64_t t = c.lastNs + idleNs;
            if (c.length > 0 && c.firstByteNs + requestNs < t) {
                t = c.firstByteNs + requestNs;
            }
            next = t < next ? t : next;
        }
    }
    if (watchdog == GW_WATCHDOG_ARMED && deadlineNs < next) {
        next = deadlineNs;
    }
    if (fallbackPending) {
        const int64_t t = para_now + FALLBACK_RETRY_MS * NS_PER_MS;
        next = t < next ? t : next;
    }
    const int64_t ms = (next - para_now + NS_PER_MS - 1) / NS_PER_MS;
    return ms < 0 ? 0 : ms > 1000 ? 1000 : static_cast<int>(ms);
}

void ModbusGateway::Impl::run()
{
    while (!stopping.load()) {
        int n = 0;
        pfd[n] = { wakeFd, POLLIN, 0 };
        pfdClient[n++] = -1;
        pfd[n] = { listenFd, POLLIN, 0 };
        pfdClient[n++] = -1;
        for (size_t i = 0; i < clients.size(); i++) {
            if (clients[i].fd >= 0) {
                pfd[n] = { clients[i].fd, POLLIN, 0 };
                pfdClient[n++] = static_cast<int>(i);
            }
        }
        const int r = poll(pfd.data(), static_cast<nfds_t>(n), timeoutMs(monoNs()));
        if (r < 0 && errno != EINTR) {
            // Out of kernel memory, say: wait a little rather than spin, and try again.
            const timespec pause = { 0, FALLBACK_RETRY_MS * NS_PER_MS };
            nanosleep(&pause, nullptr);
            continue;
        }
        const int64_t now = monoNs();
        if (pfd[0].revents) {
            uint64_t v;
            while (read(wakeFd, &v, sizeof v) > 0) { }
        }
        if (stopping.load()) {
            break;
        }
        if (pfd[1].revents & POLLIN) {
            acceptAll(now);
        }
        for (int i = 2; i < n; i++) {
            if (pfd[i].revents) {
                Client& c = clients[static_cast<size_t>(pfdClient[i])];
                if (c.fd == pfd[i].fd) {
                    readClient(c, now);
                }
            }
        }
        for (Client& c : clients) {
            if (c.fd < 0) {
                continue;
            }
            if (c.length > 0 && now - c.firstByteNs >= requestNs) {
                deadlineClosed++; // a request begun and not finished in time: half of it is nothing
                closeClient(c);
            } else if (now - c.lastNs >= idleNs) {
                idleClosed++;
                closeClient(c);
            }
        }
        checkWatchdog(now);
        if (now - windowStartNs >= NS_PER_S) {
            const uint64_t total = requests.load();
            rps.store(static_cast<double>(total - windowRequests) * 1e9 / static_cast<double>(now - windowStartNs));
            windowRequests = total;
            windowStartNs = now;
        }
    }
}

// A slot for a new client. A free one, unless the only free ones are kept
// for hosts that may write and this one may not; otherwise the connection
// that has gone longest without a whole request is closed for it (what the
// Modbus TCP implementation guide advises for a full connection table): among
// the readers when they hold every slot not kept, else among all.
Client* ModbusGateway::Impl::admit(bool para_may_write)
{
    int readers = 0;
    Client* spare = nullptr;
    for (Client& c : clients) {
        if (c.fd < 0) {
            spare = spare ? spare : &c;
        } else if (!c.mayWrite) {
            readers++;
        }
    }
    const bool readersFull = !para_may_write && readers >= static_cast<int>(clients.size()) - reserved;
    if (spare && !readersFull) {
        return spare;
    }
    Client* idlest = nullptr;
    for (Client& c : clients) {
        if (c.fd >= 0 && !(readersFull && c.mayWrite) && (!idlest || c.lastNs < idlest->lastNs)) {
            idlest = &c;
        }
    }
    if (!idlest) {
        return nullptr; // cannot be: the readers hold a slot at least when they are full
    }
    evicted++;
    closeClient(*idlest);
    return idlest;
}

void ModbusGateway::Impl::acceptAll(int64_t para_now)
{
    for (;;) {
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN: all taken; anything else: the client is gone already
        }
        uint8_t addr[16];
        peerAddress(peer, addr);
        if (!allowed(cfg.allow, addr)) {
            refused++;
            close(fd);
            continue;
        }
        const bool mayWrite = !cfg.readOnly && allowed(cfg.allowWrite, addr);
        Client* slot = admit(mayWrite);
        if (!slot) {
            refused++;
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // replies go out at once
        slot->fd = fd;
        memcpy(slot->peer, addr, sizeof addr);
        slot->mayWrite = mayWrite;
        slot->length = 0;
        slot->lastNs = para_now;
        connections++;
        nClients++;
    }
}

void ModbusGateway::Impl::closeClient(Client& para_c)
{
    close(para_c.fd);
    para_c.fd = -1;
    para_c.length = 0;
    nClients--;
}

void ModbusGateway::Impl::readClient(Client& para_c, int64_t para_now)
{
    const ssize_t r = recv(para_c.fd, para_c.buf + para_c.length, static_cast<size_t>(ADU_MAX - para_c.length), 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeClient(para_c); // gone, possibly in the middle of a request: nothing of it is acted on
        return;
    }
    if (r < 0) {
        return;
    }
    if (para_c.length == 0) {
        para_c.firstByteNs = para_now; // a request begins: its deadline runs from here
    }
    para_c.length += static_cast<int>(r);
    // Every whole request in the buffer, in order.
    while (para_c.length >= MBAP_SIZE) {
        const uint16_t protocol = be16(para_c.buf + MBAP_PROTOCOL_OFFSET);
        const int length = be16(para_c.buf + MBAP_LENGTH_OFFSET);
        if (protocol != 0 || length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
            // Not Modbus TCP, or a header that cannot be framed: the stream is lost.
            protocolErrors++;
            closeClient(para_c);
            return;
        }
        const int size = MBAP_LENGTH_COUNTED_FROM + length;
        if (para_c.length < size) {
            return; // the rest comes later, or the request deadline ends it
        }
        // A whole request: only this keeps a client from its idle time-out.
        para_c.lastNs = para_now;
        if (!handle(para_c, para_c.buf, size, para_now)) {
            closeClient(para_c); // the reply could not be sent: the client does not take it
            return;
        }
        memmove(para_c.buf, para_c.buf + size, static_cast<size_t>(para_c.length - size));
        para_c.length -= size;
        para_c.firstByteNs = para_now; // bytes of the next one came with this read
    }
}

// --- one request ------------------------------------------------------------------

void ModbusGateway::Impl::refreshImage()
{
    if (seqHint.load(std::memory_order_acquire) == takenSeq) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(imageMutex);
        const int newer = ready;
        ready = serving;
        serving = newer;
        takenSeq = publishedSeq;
    }
    serveImage();
}

// Points the tables libmodbus answers from, and the picture writes are
// judged by, at the image being served.
void ModbusGateway::Impl::serveImage()
{
    GatewayImage* img = images[serving];
    map->tab_input_registers = img->input;
    mirrorMap.tab_registers = img->input;
    if (sunspecMap) {
        sunspecMap->tab_registers = img->sunspec;
        sunspecViewIdentity(img->sunspec, cfg.sunspecSerial.c_str(), cfg.unitId);
    }
    picture = &img->picture;
    ccuCount = img->ccuCount;
}

// The input registers that the gateway itself owns, in the station and the
// dispatch blocks. Written here only, before every reply, so a change between
// requests (a write, a watchdog lapse) shows in the next one.
void ModbusGateway::Impl::overlay()
{
    uint16_t* st = map->tab_input_registers + GW_STATION_BASE;
    st[gwOffset(GW_BLOCK_STATION, "watchdog_state")] = static_cast<uint16_t>(watchdog);
    gwPutU32(map->tab_input_registers + gwDispatchRegister("watchdog_ms"), watchdogMs.load());
    st[gwOffset(GW_BLOCK_STATION, "clients")] = static_cast<uint16_t>(nClients.load());
    const uint64_t rejected = writesRejected.load();
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "rejected_writes"), static_cast<uint32_t>(rejected));
    gwPutU32(st + gwOffset(GW_BLOCK_STATION, "image_sequence"), takenSeq);
    if (sunspecMap) {
        const int64_t left = watchdog == GW_WATCHDOG_ARMED ? deadlineNs - monoNs() : 0;
        sunspecViewWatchdog(sunspecMap->tab_registers, watchdogMs.load(), left);
    }
}

// One reply: the request's MBAP header (transaction and unit id as asked)
// with the PDU's length, then the PDU, in one send that must take it whole.
bool ModbusGateway::Impl::sendReply(const uint8_t* para_req, const uint8_t* para_pdu, int para_pdu_size)
{
    uint8_t rsp[ADU_MAX];
    memcpy(rsp, para_req, MBAP_LENGTH_OFFSET);
    const int length = 1 + para_pdu_size; // the unit id and the PDU
    rsp[MBAP_LENGTH_OFFSET] = static_cast<uint8_t>(length >> 8);
    rsp[MBAP_LENGTH_OFFSET + 1] = static_cast<uint8_t>(length);
    rsp[MBAP_UNIT_OFFSET] = para_req[MBAP_UNIT_OFFSET];
    memcpy(rsp + MBAP_SIZE, para_pdu, static_cast<size_t>(para_pdu_size));
    const ssize_t n = MBAP_SIZE + para_pdu_size;
    return send(modbus_get_socket(ctx), rsp, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

// The request's function code with bit 7 set, then the exception code. A
// function code of 0x80 or more has that bit already: it is answered as it
// came (libmodbus's modbus_reply_exception adds 0x80 in a byte and would turn
// 0x84 into 0x04, a normal FC4 reply to the master).
bool ModbusGateway::Impl::exception(const uint8_t* para_req, int para_code)
{
    exceptions++;
    const uint8_t pdu[2]
        = { static_cast<uint8_t>(para_req[PDU_FUNCTION_OFFSET] | FN_EXCEPTION_BIT), static_cast<uint8_t>(para_code) };
    return sendReply(para_req, pdu, sizeof pdu);
}

// FC43 / MEI 14: read device identification, conformity level 0x82 (regular
// objects, stream and individual access). Stream access (codes 1, 2) gives
// the category's objects from the one asked for (from 0x00 when it is not in
// the category), as many as one reply holds: "more follows" 0xFF and the next
// object id when some are left, for the master to ask again from there.
// Code 4 gives the one object asked for. Code 3 (extended) is not served.
bool ModbusGateway::Impl::deviceIdentification(const uint8_t* para_req, int para_length)
{
    if (para_req[PDU_FUNCTION_OFFSET + 1] != MEI_READ_DEVICE_ID) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION); // CANopen and the rest
    }
    if (para_length != DEVID_REQUEST_LENGTH) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const int code = para_req[PDU_FUNCTION_OFFSET + 2];
    int first = para_req[PDU_FUNCTION_OFFSET + 3];
    int last = 0;
    if (code == DEVID_ONE) {
        if (first > DEVID_LAST_REGULAR) {
            return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        last = first;
    } else if (code == DEVID_BASIC || code == DEVID_REGULAR) {
        last = code == DEVID_BASIC ? DEVID_LAST_BASIC : DEVID_LAST_REGULAR;
        first = first > last ? 0 : first;
    } else {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    uint8_t pdu[PDU_MAX];
    pdu[0] = FN_ENCAPSULATED;
    pdu[1] = MEI_READ_DEVICE_ID;
    pdu[2] = static_cast<uint8_t>(code);
    pdu[3] = DEVID_CONFORMITY;
    pdu[4] = 0; // more follows
    pdu[5] = 0; // next object id
    int size = DEVID_HEAD;
    int count = 0;
    for (int k = first; k <= last; k++) {
        const std::string& v = deviceId[k];
        const int need = 2 + static_cast<int>(v.size());
        if (size + need > PDU_MAX) {
            pdu[4] = DEVID_MORE_FOLLOWS;
            pdu[5] = static_cast<uint8_t>(k);
            break;
        }
        pdu[size] = static_cast<uint8_t>(k);
        pdu[size + 1] = static_cast<uint8_t>(v.size());
        memcpy(pdu + size + 2, v.data(), v.size());
        size += need;
        count++;
    }
    pdu[6] = static_cast<uint8_t>(count);
    return sendReply(para_req, pdu, size);
}

bool ModbusGateway::Impl::reject(const uint8_t* para_req, int para_code)
{
    writesRejected++;
    return exception(para_req, para_code);
}

bool ModbusGateway::Impl::handle(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    requests++;
    refreshImage();
    overlay();
    modbus_set_socket(ctx, para_c.fd);
    const int unit = para_req[MBAP_UNIT_OFFSET];
    const int fn = para_req[PDU_FUNCTION_OFFSET];
    const int length = para_size - MBAP_LENGTH_COUNTED_FROM;
    if (unit != cfg.unitId && unit != UNIT_TCP_DIRECT && unit != UNIT_BROADCAST) {
        return exception(para_req, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    if (fn == FN_ENCAPSULATED) {
        return deviceIdentification(para_req, length);
    }
    if (fn != FN_READ_HOLDING && fn != FN_READ_INPUT && fn != FN_WRITE_SINGLE && fn != FN_WRITE_MULTIPLE
        && fn != FN_WRITE_READ) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    const bool short_ = fn == FN_WRITE_MULTIPLE ? length < WRITE_MULTIPLE_HEAD
        : fn == FN_WRITE_READ                   ? length < RW_HEAD
                                                : length != FIXED_REQUEST_LENGTH;
    if (short_) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (fn == FN_WRITE_SINGLE || fn == FN_WRITE_MULTIPLE) {
        return write(para_c, para_req, para_size, para_now);
    }
    if (fn == FN_WRITE_READ) {
        return writeRead(para_c, para_req, para_size, para_now);
    }
    const int addr = be16(para_req + PDU_ADDRESS_OFFSET);
    const int count = be16(para_req + PDU_QUANTITY_OFFSET);
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (fn == FN_READ_INPUT) {
        if (addr + count > GW_INPUT_REGISTERS) {
            return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        return modbus_reply(ctx, para_req, para_size, map) >= 0;
    }
    modbus_mapping_t* area = readArea(addr, count);
    if (!area) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    return modbus_reply(ctx, para_req, para_size, area) >= 0;
}

// Function 3's areas: a read lies whole in one of them or gets exception 2.
modbus_mapping_t* ModbusGateway::Impl::readArea(int para_addr, int para_count)
{
    modbus_mapping_t* areas[] = { map, sunspecMap, &mirrorMap };
    for (modbus_mapping_t* a : areas) {
        if (a && a->nb_registers > 0 && para_addr >= a->start_registers
            && para_addr + para_count <= a->start_registers + a->nb_registers) {
            return a;
        }
    }
    return nullptr;
}

namespace {

// A request's set points, one per PCS: a second register of the same PCS
// joins the first.
void addPoint(SetPointRequest* para_req, int para_pcs_index, unsigned para_fields, int16_t para_p, int16_t para_q)
{
    SetPoint* it = nullptr;
    for (int i = 0; i < para_req->count && !it; i++) {
        SetPoint& p = para_req->points[i];
        if (p.ccu * CCU_PCS_NUMBER + p.pcs == para_pcs_index) {
            it = &p;
        }
    }
    if (!it) {
        it = &para_req->points[para_req->count++];
        it->ccu = para_pcs_index / CCU_PCS_NUMBER;
        it->pcs = para_pcs_index % CCU_PCS_NUMBER;
        it->fields = 0;
        it->active = 0;
        it->reactive = 0;
    }
    it->fields |= para_fields;
    if (para_fields & SET_ACTIVE) {
        it->active = para_p;
    }
    if (para_fields & SET_REACTIVE) {
        it->reactive = para_q;
    }
}

} // namespace

// Hands a filled request to the sink: 1 taken, -1 not (the sink has it back).
int ModbusGateway::Impl::submit(SetPointRequest* para_req, int para_source)
{
    para_req->source = para_source;
    para_req->sequence = writeSeq + 1;
    if (cfg.sink.submit(cfg.sink.context, para_req) < 0) {
        return -1;
    }
    writeSeq++;
    return 1;
}

bool ModbusGateway::Impl::write(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    const int fn = para_req[PDU_FUNCTION_OFFSET];
    const int addr = be16(para_req + PDU_ADDRESS_OFFSET);
    int count = 1;
    const uint8_t* values = para_req + PDU_QUANTITY_OFFSET;
    if (fn == FN_WRITE_MULTIPLE) {
        count = be16(para_req + PDU_QUANTITY_OFFSET);
        const int bytes = para_req[PDU_BYTE_COUNT_OFFSET];
        values = para_req + PDU_VALUES_OFFSET;
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * count
            || para_size != PDU_VALUES_OFFSET + bytes) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    const int code = applyBytes(para_c, addr, count, values, para_now);
    if (code != 0) {
        return reject(para_req, code);
    }
    if (inSunspec(addr)) {
        // Function 6's echo and function 16's address and quantity: the
        // request's first five PDU bytes either way.
        return sendReply(para_req, para_req + PDU_FUNCTION_OFFSET, 5);
    }
    return modbus_reply(ctx, para_req, para_size, map) >= 0;
}

// Function 23: the write first, then the read, as Modbus orders them; the
// write through the same checks and the same one request as function 16, and
// nothing written unless the read can be answered too.
bool ModbusGateway::Impl::writeRead(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now)
{
    const int raddr = be16(para_req + RW_READ_ADDRESS_OFFSET);
    const int rcount = be16(para_req + RW_READ_QUANTITY_OFFSET);
    const int waddr = be16(para_req + RW_WRITE_ADDRESS_OFFSET);
    const int wcount = be16(para_req + RW_WRITE_QUANTITY_OFFSET);
    const int bytes = para_req[RW_BYTE_COUNT_OFFSET];
    if (rcount < 1 || rcount > RW_READ_MAX || wcount < 1 || wcount > RW_WRITE_MAX || bytes != 2 * wcount
        || para_size != RW_VALUES_OFFSET + bytes) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (!readArea(raddr, rcount)) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    const uint8_t* values = para_req + RW_VALUES_OFFSET;
    const int code = applyBytes(para_c, waddr, wcount, values, para_now);
    if (code != 0) {
        return reject(para_req, code);
    }
    // Accepted: the registers take the values (function 16's reply does
    // this in libmodbus; a SunSpec write has set its native registers), the
    // gateway's own registers are brought up to date, and the read sees all
    // of it.
    for (int i = 0; i < wcount && !inSunspec(waddr); i++) {
        map->tab_registers[waddr + i] = be16(values + 2 * i);
    }
    overlay();
    const modbus_mapping_t* area = readArea(raddr, rcount);
    uint8_t rsp[MBAP_SIZE + 2 + 2 * RW_READ_MAX];
    const int pdu = 2 + 2 * rcount; // function, byte count, the registers
    memcpy(rsp, para_req, MBAP_UNIT_OFFSET + 1); // transaction id, protocol, unit (the length below)
    rsp[MBAP_LENGTH_OFFSET] = static_cast<uint8_t>((pdu + 1) >> 8);
    rsp[MBAP_LENGTH_OFFSET + 1] = static_cast<uint8_t>((pdu + 1) & 0xFF);
    rsp[PDU_FUNCTION_OFFSET] = FN_WRITE_READ;
    rsp[PDU_FUNCTION_OFFSET + 1] = static_cast<uint8_t>(2 * rcount);
    for (int i = 0; i < rcount; i++) {
        const uint16_t v = area->tab_registers[raddr - area->start_registers + i];
        rsp[PDU_FUNCTION_OFFSET + 2 + 2 * i] = static_cast<uint8_t>(v >> 8);
        rsp[PDU_FUNCTION_OFFSET + 3 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
    }
    const ssize_t n = MBAP_SIZE + pdu;
    return send(para_c.fd, rsp, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

namespace {

// The 32-bit control registers: written whole or not at all.
constexpr uint16_t kWideControls[] = { GW_REG_WATCHDOG_MS, GW_REG_STATION_ACTIVE, GW_REG_STATION_REACTIVE };

// The exception for a refusal of the acceptance rule: the station in local, the link or the PCS's
// data not there, 4 (server failure); a set point for a CCU the map has no
// block in use for, 2; a value outside what the station takes, 3.
int refusalException(int para_refusal)
{
    switch (para_refusal) {
    case SET_REFUSED_LINK:
    case SET_REFUSED_STALE:
    case SET_REFUSED_LOCAL: // the station is in local: not this master's to command
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case SET_REFUSED_NO_CCU:
    case SET_REFUSED_NO_PCS:
    case SET_REFUSED_FIELDS:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    default:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
}

} // namespace

bool ModbusGateway::Impl::inSunspec(int para_addr) const
{
    return sunspecMap && para_addr >= sunspecMap->start_registers
        && para_addr < sunspecMap->start_registers + sunspecMap->nb_registers;
}

// A write as it came (big-endian values): to the holding registers, or to
// the SunSpec view's controls, which are put on the control block's
// registers (sunspecControlWrite) and go through the same checks; those
// registers then take their values, as a native write's do.
int ModbusGateway::Impl::applyBytes(
    Client& para_c, int para_addr, int para_count, const uint8_t* para_values, int64_t para_now)
{
    uint16_t words[MODBUS_MAX_WRITE_REGISTERS];
    if (para_count < 1 || para_count > MODBUS_MAX_WRITE_REGISTERS) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    for (int i = 0; i < para_count; i++) {
        words[i] = be16(para_values + 2 * i);
    }
    if (!inSunspec(para_addr)) {
        return applyWrite(para_c, para_addr, para_count, words, nullptr, para_now);
    }
    if (!para_c.mayWrite) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    SsControlWrite native;
    const int code = sunspecControlWrite(para_addr - sunspecMap->start_registers, para_count, words, &native);
    if (code != 0) {
        return code;
    }
    const int accepted = applyWrite(
        para_c, GW_CONTROL_BASE, GW_CONTROL_RESERVED - GW_CONTROL_BASE, native.value, native.written, para_now);
    if (accepted != 0) {
        return accepted;
    }
    for (int i = 0; i < GW_CONTROL_RESERVED - GW_CONTROL_BASE; i++) {
        if (native.written[i]) {
            map->tab_registers[GW_CONTROL_BASE + i] = native.value[i];
        }
    }
    return 0;
}

// The checks of a write of para_count registers from para_addr (those of
// para_mask, when there is one) and, when all pass, its set-point request: 0
// when accepted (the caller stores the values and replies), else the
// exception code, with nothing changed.
int ModbusGateway::Impl::applyWrite(
    Client& para_c, int para_addr, int para_count, const uint16_t* para_words, const bool* para_mask, int64_t para_now)
{
    const int addr = para_addr;
    const int count = para_count;
    const auto taken = [&](int para_i) { return !para_mask || para_mask[para_i]; };
    if (!para_c.mayWrite) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    if (addr + count > GW_HOLDING_REGISTERS) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    }
    if (fallbackPending) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    }
    const auto in = [&](int para_r) { return para_r >= addr && para_r < addr + count && taken(para_r - addr); };
    // A register's value after this write: the request's, or the register's own.
    const auto word
        = [&](int para_r) -> uint16_t { return in(para_r) ? para_words[para_r - addr] : map->tab_registers[para_r]; };
    const auto wide
        = [&](int para_r) -> uint32_t { return (static_cast<uint32_t>(word(para_r)) << 16) | word(para_r + 1); };
    // Half of a 32-bit value is outside what may be written (exception 2).
    for (const uint16_t r : kWideControls) {
        if (in(r) != in(r + 1)) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
    }
    // The request this write makes: the set points as written, and the
    // enable, the mode and each half of the station set point the write
    // has (a half not written is not sent: whoever set it last keeps it);
    // the supervisor's set-point state decides what each PCS is sent.
    const bool enableWritten = in(GW_REG_ENABLE);
    const bool stationP = in(GW_REG_STATION_ACTIVE);
    const bool stationQ = in(GW_REG_STATION_REACTIVE);
    bool touched[GW_PCS_MAX] = {};
    const auto fill = [&](SetPointRequest* para_w) {
        para_w->source = enableWritten ? SET_FROM_ENABLE : SET_FROM_MASTER;
        para_w->count = 0;
        para_w->controls = 0;
        for (int i = 0; i < count; i++) {
            const int r = addr + i;
            if (r >= GW_SETPOINT_BASE && taken(i)) {
                const int rel = r - GW_SETPOINT_BASE;
                const int16_t v = static_cast<int16_t>(para_words[i]);
                touched[rel / 2] = true;
                if (rel % 2 == 0) {
                    addPoint(para_w, rel / 2, SET_ACTIVE, v, 0);
                } else {
                    addPoint(para_w, rel / 2, SET_REACTIVE, 0, v);
                }
            }
        }
        if (enableWritten) {
            para_w->controls |= SET_CONTROL_ENABLE;
            para_w->enable = word(GW_REG_ENABLE);
        }
        if (in(GW_REG_MODE)) {
            para_w->controls |= SET_CONTROL_MODE;
            para_w->mode = word(GW_REG_MODE);
        }
        if (stationP) {
            para_w->controls |= SET_CONTROL_STATION_P;
            para_w->stationActive = static_cast<int32_t>(wide(GW_REG_STATION_ACTIVE));
        }
        if (stationQ) {
            para_w->controls |= SET_CONTROL_STATION_Q;
            para_w->stationReactive = static_cast<int32_t>(wide(GW_REG_STATION_REACTIVE));
        }
    };
    const bool request = addr + count > GW_SETPOINT_BASE || stationP || stationQ || enableWritten || in(GW_REG_MODE);
    // The acceptance rule, at once, against the picture of the last image:
    // set points need a link that carries data and PCS with current data
    // (exception 4; the enable, the mode and the watchdog are the EMS's
    // intent and are taken before), a CCU the map has (2), values within
    // the limits and the station's range (3). Nothing is applied unless
    // every register of the request is good.
    if (request) {
        fill(&scratch);
        const int why = setPointAccept(*picture, &scratch);
        if (why != SET_REFUSED_NONE) {
            if (why == SET_REFUSED_LINK) {
                writesLinkDown++;
            }
            return refusalException(why);
        }
    }
    // The gateway's own registers (exception 3).
    for (int i = 0; i < count; i++) {
        const int r = addr + i;
        if (taken(i) && r >= GW_CONTROL_RESERVED && r < GW_SETPOINT_BASE && para_words[i] != 0) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE; // reserved: 0 only
        }
    }
    const uint32_t periodMs = wide(GW_REG_WATCHDOG_MS);
    if (in(GW_REG_WATCHDOG_MS) && (periodMs < GW_WATCHDOG_MS_MIN || periodMs > GW_WATCHDOG_MS_MAX)) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    if (request) {
        SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
        if (!w) {
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
        }
        fill(w);
        if (submit(w, w->source) < 0) {
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
        }
    }

    // Accepted: the registers take the values and the master gets its echo.
    for (int k = 0; k < GW_PCS_MAX; k++) {
        written[k] = written[k] || touched[k];
    }
    if (enableWritten) {
        stationEnable.store(word(GW_REG_ENABLE));
    }
    if (in(GW_REG_WATCHDOG_MS)) {
        watchdogNs = static_cast<int64_t>(periodMs) * NS_PER_MS;
        watchdogMs.store(periodMs);
    }
    // The watchdog (docs/gateway.md): the first accepted write arms it; a
    // write of the watchdog register (or of its period) restarts the period;
    // after a lapse only the station enable written 1 arms it again.
    const bool restart = in(GW_REG_WATCHDOG) || in(GW_REG_WATCHDOG_MS);
    if (watchdog == GW_WATCHDOG_IDLE || (watchdog == GW_WATCHDOG_ARMED && restart)
        || (watchdog == GW_WATCHDOG_LAPSED && enableWritten && word(GW_REG_ENABLE) == 1)) {
        if (watchdog == GW_WATCHDOG_LAPSED) {
            raise(GW_EVENT_WATCHDOG_RECOVERED, "modbus watchdog: the station enabled again, the watchdog armed");
        }
        deadlineNs = para_now + watchdogNs;
        watchdogDeadlineNs.store(deadlineNs);
        setWatchdog(GW_WATCHDOG_ARMED);
    }
    writesAccepted++;
    return 0;
}

// --- the watchdog -----------------------------------------------------------------

void ModbusGateway::Impl::setWatchdog(int para_state)
{
    watchdog = para_state;
    watchdogState.store(para_state);
}

void ModbusGateway::Impl::raise(int para_kind, const char* para_text)
{
    if (cfg.events.raise) {
        cfg.events.raise(cfg.events.context, para_kind, para_text);
    }
}

void ModbusGateway::Impl::checkWatchdog(int64_t para_now)
{
    if (!(watchdog == GW_WATCHDOG_ARMED && para_now >= deadlineNs) && !fallbackPending) {
        return;
    }
    if (!fallbackPending) {
        // Lapsed: the registers show the safe state at once: the station
        // disabled, the master's set points and the station set point 0.
        for (int r = GW_SETPOINT_BASE; r < GW_HOLDING_REGISTERS; r++) {
            map->tab_registers[r] = 0;
        }
        for (int r = GW_REG_STATION_ACTIVE; r < GW_REG_STATION_REACTIVE + 2; r++) {
            map->tab_registers[r] = 0;
        }
        map->tab_registers[GW_REG_ENABLE] = 0;
        stationEnable.store(0);
        setWatchdog(GW_WATCHDOG_LAPSED);
        lapses++;
        fallbackPending = true;
        busyRaised = false;
    }
    int points = 0;
    SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
    if (w) {
        w->count = 0;
        for (int k = 0; k < GW_PCS_MAX; k++) {
            if (written[k]) {
                addPoint(w, k, SET_ACTIVE | SET_REACTIVE, 0, 0);
                points++;
            }
        }
        w->controls = SET_CONTROL_ENABLE | SET_CONTROL_STATION;
        w->enable = 0;
        w->stationActive = 0;
        w->stationReactive = 0;
    }
    if (!w || submit(w, SET_FROM_FALLBACK) < 0) {
        if (!busyRaised) {
            raise(GW_EVENT_FALLBACK_BUSY, "modbus watchdog: the station's disable cannot be queued yet; retrying");
            busyRaised = true;
        }
        return;
    }
    fallbackPending = false;
    char text[200];
    snprintf(text, sizeof text,
        "modbus watchdog lapsed: no write of register %d for %u ms; the station disabled, %d set points back to 0",
        GW_REG_WATCHDOG, static_cast<unsigned>(watchdogNs / NS_PER_MS), points);
    raise(GW_EVENT_WATCHDOG_LAPSED, text);
}
