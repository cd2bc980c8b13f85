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
//
// This file: starting and stopping the server, the image hand-over, the
// counters, and the poll loop (gateway_server.h names the others).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vexa/vexa_version.h>

#include "der_view.h"
#include "gateway_server.h"

using namespace gwserver;

int gatewayReservedSlots(const GatewayConfig& para_cfg)
{
    if (para_cfg.maxClients < 2) {
        return 0;
    }
    const int quarter = para_cfg.maxClients / 4;
    return quarter < 1 ? 1 : quarter;
}

int gatewayClientsPerAddress(const GatewayConfig& para_cfg)
{
    if (para_cfg.clientsPerAddress > 0) {
        return para_cfg.clientsPerAddress;
    }
    const int half = para_cfg.maxClients / 2;
    return half < 1 ? 1 : half;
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
    if (c.clientsPerAddress < 0 || c.clientsPerAddress > c.maxClients) {
        error_ = "the clients per address must be 1.." + std::to_string(c.maxClients) + " (the client limit)";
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
    g->perAddress = gatewayClientsPerAddress(c);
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
    // The discrete inputs (and coils, the same bits) are the image's: no
    // table of libmodbus's own.
    g->map->nb_bits = GW_DISCRETE_INPUTS;
    g->map->nb_input_bits = GW_DISCRETE_INPUTS;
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
    g->slots.resize(c.readOnly ? 0 : 2 * static_cast<size_t>(c.maxClients));
    g->done.resize(g->slots.size() + 1); // a completion per request in flight: each slot's, the lapse's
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
    {
        std::lock_guard<std::mutex> live(live_); // no completion is being told now, none will be
        impl_ = nullptr;
    }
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
    g->map->tab_bits = nullptr;
    g->map->tab_input_bits = nullptr;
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
    bool waiting = fallbackPending;
    for (const WriteSlot& s : slots) {
        waiting = waiting || (s.pending && s.inFlight == 0);
    }
    if (waiting) {
        // The sink had no request for it, or could not take one: try again soon.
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
        pump();
        if (now - windowStartNs >= NS_PER_S) {
            const uint64_t total = requests.load();
            rps.store(static_cast<double>(total - windowRequests) * 1e9 / static_cast<double>(now - windowStartNs));
            windowRequests = total;
            windowStartNs = now;
        }
    }
}
