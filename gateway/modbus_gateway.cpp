// The gateway's server thread: one poll loop over the listening socket and
// every client, MBAP framing of our own, libmodbus for the replies.
//
// Why we frame the requests ourselves: modbus_receive reads one request from
// one socket and blocks (or times out) until it is whole, so a client that
// sends half a request would hold every other client up. Here each client
// has its own buffer; a request is handed to modbus_reply only once all the
// bytes its MBAP header announces are in, and a client is closed (alone) when
// its header is malformed, when it is silent for its idle time-out, or when it
// stops taking its replies.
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
constexpr int PDU_FUNCTION_OFFSET = MBAP_SIZE;      // 7
constexpr int PDU_ADDRESS_OFFSET = MBAP_SIZE + 1;   // 8
constexpr int PDU_QUANTITY_OFFSET = MBAP_SIZE + 3;  // 10: quantity, or fn 6's value
constexpr int PDU_BYTE_COUNT_OFFSET = MBAP_SIZE + 5; // 12: fn 16
constexpr int PDU_VALUES_OFFSET = MBAP_SIZE + 6;    // 13: fn 16
constexpr int ADU_MAX = MODBUS_TCP_MAX_ADU_LENGTH;  // 260
constexpr int MBAP_LENGTH_MIN = 2;                   // unit id + function code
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

bool allowed(const std::vector<GatewayAllow>& para_list, uint32_t para_peer)
{
    if (para_list.empty()) {
        return true;
    }
    for (const GatewayAllow& a : para_list) {
        if ((para_peer & a.mask) == a.network) {
            return true;
        }
    }
    return false;
}

struct Client {
    int fd = -1;
    uint32_t peer = 0; // host order
    bool mayWrite = false;
    int length = 0;    // bytes buffered
    int64_t lastNs = 0;
    uint8_t buf[ADU_MAX];
};

} // namespace

struct ModbusGateway::Impl {
    GatewayConfig cfg;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    int listenFd = -1;
    int wakeFd = -1;
    int port = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Published image: written by publish(), copied out by the server.
    std::mutex imageMutex;
    GatewayImage* published = nullptr;
    uint32_t publishedSeq = 0; // under imageMutex
    std::atomic<uint32_t> seqHint{0};
    uint32_t takenSeq = 0;
    // The server's own copy of what a write is checked against.
    SetPointLimit limit[GW_PCS_MAX];
    int32_t availableCharge = 0, availableDischarge = 0, availableReactive = 0;
    int ccuCount = 0;

    std::vector<Client> clients;
    std::vector<pollfd> pfd;
    std::vector<int> pfdClient;

    // Writes and the watchdog (server thread only).
    uint32_t writeSeq = 0;
    bool written[GW_PCS_MAX] = {}; // set points a master has written: the lapse sets them to 0
    int watchdog = GW_WATCHDOG_IDLE;
    int64_t deadlineNs = 0;
    int64_t watchdogNs = 0;
    bool fallbackPending = false;
    bool busyRaised = false;

    // Counters.
    std::atomic<uint32_t> nClients{0};
    std::atomic<uint64_t> connections{0}, refused{0}, requests{0}, exceptions{0}, writesAccepted{0},
        writesRejected{0}, writesLinkDown{0}, protocolErrors{0}, idleClosed{0}, lapses{0};
    std::atomic<uint32_t> watchdogMs{0};
    std::atomic<int> watchdogState{GW_WATCHDOG_IDLE}, stationEnable{0};
    std::atomic<int64_t> watchdogDeadlineNs{0}; // deadlineNs, for counters() on other threads
    std::atomic<double> rps{0};
    int64_t windowStartNs = 0;
    uint64_t windowRequests = 0;

    void run();
    int timeoutMs(int64_t para_now);
    void acceptAll(int64_t para_now);
    void readClient(Client& para_c, int64_t para_now);
    void closeClient(Client& para_c);
    bool handle(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    bool exception(const uint8_t* para_req, int para_code);
    bool write(Client& para_c, const uint8_t* para_req, int para_size, int64_t para_now);
    bool reject(const uint8_t* para_req, int para_code);
    void refreshImage();
    void overlay();
    void checkWatchdog(int64_t para_now);
    void setWatchdog(int para_state);
    void raise(int para_kind, const char* para_text);
    int submit(SetPointRequest* para_req, int para_source);
};

ModbusGateway::ModbusGateway() : impl_(nullptr) {}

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
    in_addr a;
    if (c.address.empty() || inet_pton(AF_INET, c.address.c_str(), &a) != 1) {
        error_ = "no IPv4 address to listen on ('" + c.address + "')";
        return -1;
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
    if (!(c.watchdogSeconds > 0) || c.watchdogSeconds > 86400) {
        error_ = "the watchdog period must be above 0 and at most 86400 s";
        return -1;
    }
    if (!c.readOnly && (!c.sink.acquire || !c.sink.submit)) {
        error_ = "no write sink (or run read-only)";
        return -1;
    }

    Impl* g = new Impl();
    g->cfg = c;
    g->watchdogNs = static_cast<int64_t>(llround(c.watchdogSeconds * 1e3)) * NS_PER_MS;
    g->watchdogMs.store(static_cast<uint32_t>(g->watchdogNs / NS_PER_MS));
    g->ctx = modbus_new_tcp(c.address.c_str(), c.port);
    if (!g->ctx) {
        error_ = std::string("modbus_new_tcp: ") + modbus_strerror(errno);
        delete g;
        return -1;
    }
    g->map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, GW_HOLDING_REGISTERS, 0, GW_INPUT_REGISTERS);
    if (!g->map) {
        error_ = std::string("modbus_mapping_new_start_address: ") + modbus_strerror(errno);
        modbus_free(g->ctx);
        delete g;
        return -1;
    }
    g->listenFd = modbus_tcp_listen(g->ctx, c.maxClients);
    if (g->listenFd < 0) {
        error_ = "listen on " + c.address + ":" + std::to_string(c.port) + ": " + modbus_strerror(errno);
        modbus_mapping_free(g->map);
        modbus_free(g->ctx);
        delete g;
        return -1;
    }
    fcntl(g->listenFd, F_SETFD, FD_CLOEXEC);
    fcntl(g->listenFd, F_SETFL, fcntl(g->listenFd, F_GETFL) | O_NONBLOCK);
    sockaddr_in bound;
    socklen_t blen = sizeof bound;
    getsockname(g->listenFd, reinterpret_cast<sockaddr*>(&bound), &blen);
    g->port = ntohs(bound.sin_port);
    g->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g->published = new GatewayImage();
    gatewayImageEmpty(g->published);
    memcpy(g->map->tab_input_registers, g->published->input, sizeof g->published->input);
    memset(g->limit, 0, sizeof g->limit);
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
    modbus_mapping_free(g->map);
    modbus_free(g->ctx);
    delete g->published;
    delete g;
    impl_ = nullptr;
}

void ModbusGateway::publish(const GatewayImage& para_image)
{
    Impl* g = impl_;
    if (!g) {
        return;
    }
    std::lock_guard<std::mutex> lock(g->imageMutex);
    memcpy(g->published, &para_image, sizeof para_image);
    g->publishedSeq++;
    g->seqHint.store(g->publishedSeq, std::memory_order_release);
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
            const int64_t t = c.lastNs + static_cast<int64_t>(cfg.idleTimeoutMs) * NS_PER_MS;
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
        pfd[n] = {wakeFd, POLLIN, 0};
        pfdClient[n++] = -1;
        pfd[n] = {listenFd, POLLIN, 0};
        pfdClient[n++] = -1;
        for (size_t i = 0; i < clients.size(); i++) {
            if (clients[i].fd >= 0) {
                pfd[n] = {clients[i].fd, POLLIN, 0};
                pfdClient[n++] = static_cast<int>(i);
            }
        }
        const int r = poll(pfd.data(), static_cast<nfds_t>(n), timeoutMs(monoNs()));
        if (r < 0 && errno != EINTR) {
            // Out of kernel memory, say: wait a little rather than spin, and try again.
            const timespec pause = {0, FALLBACK_RETRY_MS * NS_PER_MS};
            nanosleep(&pause, nullptr);
            continue;
        }
        const int64_t now = monoNs();
        if (pfd[0].revents) {
            uint64_t v;
            while (read(wakeFd, &v, sizeof v) > 0) {
            }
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
            if (c.fd >= 0 && now - c.lastNs >= static_cast<int64_t>(cfg.idleTimeoutMs) * NS_PER_MS) {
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

void ModbusGateway::Impl::acceptAll(int64_t para_now)
{
    for (;;) {
        sockaddr_in peer;
        socklen_t plen = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN: all taken; anything else: the client is gone already
        }
        const uint32_t addr = ntohl(peer.sin_addr.s_addr);
        Client* slot = nullptr;
        for (Client& c : clients) {
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        }
        if (!slot || !allowed(cfg.allow, addr)) {
            refused++;
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // replies go out at once
        slot->fd = fd;
        slot->peer = addr;
        slot->mayWrite = !cfg.readOnly && allowed(cfg.allowWrite, addr);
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
    para_c.length += static_cast<int>(r);
    para_c.lastNs = para_now;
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
            return; // the rest comes later, or the idle time-out ends it
        }
        if (!handle(para_c, para_c.buf, size, para_now)) {
            closeClient(para_c); // the reply could not be sent: the client does not take it
            return;
        }
        memmove(para_c.buf, para_c.buf + size, static_cast<size_t>(para_c.length - size));
        para_c.length -= size;
    }
}

// --- one request ------------------------------------------------------------------

void ModbusGateway::Impl::refreshImage()
{
    if (seqHint.load(std::memory_order_acquire) == takenSeq) {
        return;
    }
    std::lock_guard<std::mutex> lock(imageMutex);
    memcpy(map->tab_input_registers, published->input, sizeof published->input);
    memcpy(limit, published->limit, sizeof limit);
    availableCharge = published->availableCharge;
    availableDischarge = published->availableDischarge;
    availableReactive = published->availableReactive;
    ccuCount = published->ccuCount;
    takenSeq = publishedSeq;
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
}

bool ModbusGateway::Impl::exception(const uint8_t* para_req, int para_code)
{
    exceptions++;
    return modbus_reply_exception(ctx, para_req, static_cast<unsigned>(para_code)) >= 0;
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
    if (unit != cfg.unitId) {
        return exception(para_req, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    if (fn != FN_READ_HOLDING && fn != FN_READ_INPUT && fn != FN_WRITE_SINGLE && fn != FN_WRITE_MULTIPLE) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    if (fn == FN_WRITE_MULTIPLE ? length < WRITE_MULTIPLE_HEAD : length != FIXED_REQUEST_LENGTH) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (fn == FN_WRITE_SINGLE || fn == FN_WRITE_MULTIPLE) {
        return write(para_c, para_req, para_size, para_now);
    }
    const int addr = be16(para_req + PDU_ADDRESS_OFFSET);
    const int count = be16(para_req + PDU_QUANTITY_OFFSET);
    const int size = fn == FN_READ_INPUT ? GW_INPUT_REGISTERS : GW_HOLDING_REGISTERS;
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (addr + count > size) {
        return exception(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    return modbus_reply(ctx, para_req, para_size, map) >= 0;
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

namespace {

// The 32-bit control registers: written whole or not at all.
constexpr uint16_t kWideControls[] = {GW_REG_WATCHDOG_MS, GW_REG_STATION_ACTIVE, GW_REG_STATION_REACTIVE};

// Link states in which set points are taken: the link carries data.
bool linkCarries(uint16_t para_state)
{
    return para_state == LINK_UP || para_state == LINK_DEGRADED;
}

} // namespace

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
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * count ||
            para_size != PDU_VALUES_OFFSET + bytes) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    if (!para_c.mayWrite) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    if (addr + count > GW_HOLDING_REGISTERS) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (fallbackPending) {
        return reject(para_req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    }
    const auto in = [&](int para_r) { return para_r >= addr && para_r < addr + count; };
    // A register's value after this write: the request's, or the register's own.
    const auto word = [&](int para_r) -> uint16_t {
        return in(para_r) ? be16(values + 2 * (para_r - addr)) : map->tab_registers[para_r];
    };
    const auto wide = [&](int para_r) -> uint32_t { return (static_cast<uint32_t>(word(para_r)) << 16) | word(para_r + 1); };
    const bool station = in(GW_REG_STATION_ACTIVE) || in(GW_REG_STATION_ACTIVE + 1) || in(GW_REG_STATION_REACTIVE) ||
                         in(GW_REG_STATION_REACTIVE + 1);
    const bool perPcs = addr + count > GW_SETPOINT_BASE;
    // Set points need a link that carries data: the station state in the
    // picture says whether it does. The enable, the mode and the watchdog
    // are the EMS's intent and are taken before.
    const uint16_t linkState = map->tab_input_registers[gwStationRegister("link_state")];
    if ((station || perPcs) && !linkCarries(linkState)) {
        writesLinkDown++;
        return reject(para_req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    // The map first (exception 2 for a register outside what may be
    // written, or half of a 32-bit value), then the values (exception 3):
    // nothing is applied unless every register of the request is good.
    for (int i = 0; i < count; i++) {
        const int r = addr + i;
        if (r >= GW_SETPOINT_BASE && (r - GW_SETPOINT_BASE) / GW_SETPOINT_STRIDE >= ccuCount) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
    }
    for (const uint16_t r : kWideControls) {
        if (in(r) != in(r + 1)) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
    }
    for (int i = 0; i < count; i++) {
        const int r = addr + i;
        const uint16_t v = be16(values + 2 * i);
        if ((r == GW_REG_ENABLE || r == GW_REG_MODE) && v > 1) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        if (r >= GW_CONTROL_RESERVED && r < GW_SETPOINT_BASE && v != 0) {
            return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE); // reserved: 0 only
        }
        if (r >= GW_SETPOINT_BASE) {
            const int rel = r - GW_SETPOINT_BASE;
            SetPoint p;
            p.fields = rel % 2 == 1 ? SET_REACTIVE : SET_ACTIVE;
            p.active = static_cast<int16_t>(v);
            p.reactive = static_cast<int16_t>(v);
            if (setPointCheck(limit[rel / 2], p) != SET_REFUSED_NONE) {
                return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            }
        }
    }
    const uint32_t periodMs = wide(GW_REG_WATCHDOG_MS);
    if (in(GW_REG_WATCHDOG_MS) && (periodMs < GW_WATCHDOG_MS_MIN || periodMs > GW_WATCHDOG_MS_MAX)) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const int32_t stationP = static_cast<int32_t>(wide(GW_REG_STATION_ACTIVE));
    const int32_t stationQ = static_cast<int32_t>(wide(GW_REG_STATION_REACTIVE));
    if (station && (stationP < -availableCharge || stationP > availableDischarge || stationQ < -availableReactive ||
                    stationQ > availableReactive)) {
        return reject(para_req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }

    // The request for the supervisor: the set points as written, and the
    // enable, the mode and the station set point when the write has them;
    // the supervisor's set-point state decides what each PCS is sent.
    const bool enableWritten = in(GW_REG_ENABLE);
    bool touched[GW_PCS_MAX] = {};
    if (perPcs || station || enableWritten || in(GW_REG_MODE)) {
        SetPointRequest* w = cfg.sink.acquire(cfg.sink.context);
        if (!w) {
            return reject(para_req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
        }
        w->count = 0;
        w->controls = 0;
        for (int i = 0; i < count; i++) {
            const int r = addr + i;
            if (r >= GW_SETPOINT_BASE) {
                const int rel = r - GW_SETPOINT_BASE;
                const int16_t v = static_cast<int16_t>(be16(values + 2 * i));
                touched[rel / 2] = true;
                if (rel % 2 == 0) {
                    addPoint(w, rel / 2, SET_ACTIVE, v, 0);
                } else {
                    addPoint(w, rel / 2, SET_REACTIVE, 0, v);
                }
            }
        }
        if (enableWritten) {
            w->controls |= SET_CONTROL_ENABLE;
            w->enable = word(GW_REG_ENABLE);
        }
        if (in(GW_REG_MODE)) {
            w->controls |= SET_CONTROL_MODE;
            w->mode = word(GW_REG_MODE);
        }
        if (station) {
            w->controls |= SET_CONTROL_STATION;
            w->stationActive = stationP;
            w->stationReactive = stationQ;
        }
        if (submit(w, enableWritten ? SET_FROM_ENABLE : SET_FROM_MASTER) < 0) {
            return reject(para_req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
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
    if (watchdog == GW_WATCHDOG_IDLE || (watchdog == GW_WATCHDOG_ARMED && restart) ||
        (watchdog == GW_WATCHDOG_LAPSED && enableWritten && word(GW_REG_ENABLE) == 1)) {
        if (watchdog == GW_WATCHDOG_LAPSED) {
            raise(GW_EVENT_WATCHDOG_RECOVERED, "modbus watchdog: the station enabled again, the watchdog armed");
        }
        deadlineNs = para_now + watchdogNs;
        watchdogDeadlineNs.store(deadlineNs);
        setWatchdog(GW_WATCHDOG_ARMED);
    }
    writesAccepted++;
    return modbus_reply(ctx, para_req, para_size, map) >= 0;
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
