// The gateway's clients: who is admitted to the table (and who is closed to
// make room), reading and framing their requests, closing them.
#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "der_view.h"
#include "gateway_server.h"

using namespace gwserver;

namespace {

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

} // namespace

// A slot for a new client, or null when it may have none (it is closed):
// - a client that made a whole request in the last GW_RECENT_REQUEST_MS is
//   never closed for it, so a connect storm cannot push out a master that
//   is polling;
// - an address that holds perAddress slots already gets no more: the
//   newcomer can only take the place of one of that address's own;
// - with a write list, `reserved` slots are kept for the hosts on it: a host
//   that may not write takes a free slot only while the others hold fewer
//   than the rest, and past that closes one of them, never a writer;
//   without one, the `reserved` clients connected longest are kept;
// - otherwise a free slot, else the connection that has gone longest
//   without a whole request is closed for it (what the Modbus TCP
//   implementation guide advises for a full connection table).
Client* ModbusGateway::Impl::admit(bool para_may_write, const uint8_t* para_peer, int64_t para_now)
{
    const bool writersKept = !cfg.readOnly && !cfg.allowWrite.empty();
    int readers = 0;
    int fromPeer = 0;
    Client* spare = nullptr;
    for (Client& c : clients) {
        if (c.fd < 0) {
            spare = spare ? spare : &c;
            continue;
        }
        readers += c.mayWrite ? 0 : 1;
        fromPeer += memcmp(c.peer, para_peer, sizeof c.peer) == 0 ? 1 : 0;
    }
    const bool peerFull = fromPeer >= perAddress;
    const bool readersFull = writersKept && !para_may_write && readers >= static_cast<int>(clients.size()) - reserved;
    if (spare && !readersFull && !peerFull) {
        return spare;
    }
    // Among the longest-connected `reserved` (ties: the first in the table).
    const auto kept = [&](const Client& para_c) {
        if (writersKept) {
            return false;
        }
        int older = 0;
        for (const Client& o : clients) {
            if (o.fd >= 0 && &o != &para_c
                && (o.connectedNs < para_c.connectedNs || (o.connectedNs == para_c.connectedNs && &o < &para_c))) {
                older++;
            }
        }
        return older < reserved;
    };
    const int64_t recentNs = static_cast<int64_t>(GW_RECENT_REQUEST_MS) * NS_PER_MS;
    Client* idlest = nullptr;
    for (Client& c : clients) {
        if (c.fd < 0 || (c.requestNs >= 0 && para_now - c.requestNs < recentNs) || (readersFull && c.mayWrite)
            || (peerFull && memcmp(c.peer, para_peer, sizeof c.peer) != 0)) {
            continue;
        }
        if ((!idlest || c.lastNs < idlest->lastNs) && !kept(c)) {
            idlest = &c;
        }
    }
    if (!idlest) {
        return nullptr; // every one it could replace is busy, or kept
    }
    evicted++;
    closeClient(*idlest);
    return idlest;
}

// At most ACCEPTS_PER_TURN connections a turn of the loop: a connect storm
// (hosts connecting and closing, or refused ones connecting again at once)
// would otherwise keep accept() from ever running dry, and the clients
// already served from having their requests read. The rest wait in the
// listen backlog for the next turn.
void ModbusGateway::Impl::acceptAll(int64_t para_now)
{
    for (int turn = 0; turn < ACCEPTS_PER_TURN; turn++) {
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
        Client* slot = admit(mayWrite, addr, para_now);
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
        slot->connectedNs = para_now;
        slot->requestNs = -1;
        slot->slot = -1;
        memset(slot->ack, 0, sizeof slot->ack);
        slot->writeRequests = 0;
        connections++;
        nClients++;
    }
}

void ModbusGateway::Impl::closeClient(Client& para_c)
{
    close(para_c.fd);
    para_c.fd = -1;
    para_c.length = 0;
    if (para_c.slot >= 0) {
        slots[static_cast<size_t>(para_c.slot)].owner = -1; // what it holds still goes on
        para_c.slot = -1;
    }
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
        para_c.requestNs = para_now;
        if (!handle(para_c, para_c.buf, size, para_now)) {
            closeClient(para_c); // the reply could not be sent: the client does not take it
            return;
        }
        memmove(para_c.buf, para_c.buf + size, static_cast<size_t>(para_c.length - size));
        para_c.length -= size;
        para_c.firstByteNs = para_now; // bytes of the next one came with this read
    }
}
