// The IEC 60870-5-104 server's thread: its poll loop, the connections it
// accepts or refuses, each one's session fed and drained (the APCI state
// machine, t0 on a client that takes no data), and the redundancy groups'
// active connection (STARTDT, STOPDT, the switchover).
#include "iec104_server_parts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace vexa::iec104 {

// Calls the handler directly on the calling thread, so a slow handler holds up the connections
// too. A null reason is passed on as an empty string.
void Server::Impl::notify(ServerEventKind para_kind, const Connection& para_c, const char* para_reason)
{
    if (!eventHandler)
        return;
    ServerEvent e;
    e.kind = para_kind;
    e.connection = para_c.id;
    e.group = para_c.group;
    e.client = para_c.client;
    e.reason = para_reason ? para_reason : "";
    eventHandler(eventContext, e);
}

// Each round takes the application's inputs, polls, serves what is ready, then serves all open
// connections once more and publishes the counters. slotOf runs parallel to pfd and tells what
// each entry is: -1 the wake descriptor, -2 a listener, otherwise a connection slot.
void Server::Impl::run()
{
    std::vector<pollfd> pfd;
    std::vector<int> slotOf;
    while (!stopping) {
        drainInputs();
        const int64_t now = clockMonotonicMs();
        pfd.clear();
        slotOf.clear();
        pfd.push_back({ wakeFd, POLLIN, 0 });
        slotOf.push_back(-1);
        for (int fd : listenFds) {
            pfd.push_back({ fd, POLLIN, 0 });
            slotOf.push_back(-2);
        }
        // Sleeps one second at most, less if a session timer, a selection or a blocked send is due
        // earlier. With now at 5000 and a selection ending at 5300 the timeout is 300.
        int64_t deadline = now + 1000;
        for (size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            if (c.fd < 0)
                continue;
            short events = POLLIN;
            if (c.session.outputSize() > 0) {
                // Asked for only while output is waiting; an idle socket is nearly always writable
                // and poll would return at once each time.
                events |= POLLOUT;
                deadline = std::min(deadline, c.blockedSinceMs + static_cast<int64_t>(config.session.t0Ms));
            }
            deadline = std::min(deadline, c.session.nextDeadline());
            for (const Selection& s : c.selections)
                deadline = std::min(deadline, s.deadlineMs);
            pfd.push_back({ c.fd, events, 0 });
            slotOf.push_back(static_cast<int>(i));
        }
        const int timeout = deadline <= now ? 0 : static_cast<int>(deadline - now);
        const int r = poll(pfd.data(), static_cast<nfds_t>(pfd.size()), timeout);
        // An interrupted poll carries on with the timers and inputs; another error leaves the
        // loop, and the connections are closed below.
        if (r < 0 && errno != EINTR)
            break;
        const int64_t after = clockMonotonicMs();
        for (size_t i = 0; i < pfd.size(); ++i) {
            if (slotOf[i] == -1) {
                if (pfd[i].revents & POLLIN) {
                    uint64_t v;
                    // Reads until nothing is left, so several wakes count as one. wakeFd has to be
                    // non-blocking, or the last read would stall the thread.
                    while (read(wakeFd, &v, sizeof v) > 0) { }
                }
            } else if (slotOf[i] == -2) {
                if (pfd[i].revents & POLLIN)
                    accept(static_cast<int>(i - 1));
            } else {
                const size_t slot = static_cast<size_t>(slotOf[i]);
                // The connection may have been closed since poll returned. Hang-up and error count
                // as readable, so that recv reports the actual cause.
                if (conns[slot].fd >= 0)
                    serviceConnection(slot, (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0, after);
            }
        }
        // Inputs that arrived during poll go out in this same round: they are taken here and the
        // pass below pumps and writes all open connections. It also gives connections just
        // accepted their first service.
        drainInputs();
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd >= 0)
                serviceConnection(i, false, clockMonotonicMs());
        publish();
    }
    for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i].fd >= 0)
            closeConnection(i, "server stopped");
    publish();
}

// No slot is taken. A temporary Connection carries the client's text to the event; its id stays 0
// and its group -1.
void Server::Impl::refuse(int para_fd, const char* para_client, const char* para_reason)
{
    close(para_fd);
    ++counters.connectionsRefused;
    Connection c;
    snprintf(c.client, sizeof c.client, "%s", para_client);
    notify(ServerEventKind::Refused, c, para_reason);
}

void Server::Impl::accept(int para_listen)
{
    // At most 16 per call, so a burst of clients cannot keep the others waiting. What is left
    // keeps the listener readable for the next poll.
    for (int n = 0; n < 16; ++n) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        // Non-blocking, because serviceConnection reads and writes until EAGAIN; a blocking socket
        // would stop the whole thread.
        const int fd = accept4(listenFds[static_cast<size_t>(para_listen)], reinterpret_cast<sockaddr*>(&sa), &len,
            SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uint8_t addr[16];
        char client[INET6_ADDRSTRLEN] = "?";
        if (sa.ss_family == AF_INET) {
            const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
            mapV4(v4->sin_addr, addr);
            inet_ntop(AF_INET, &v4->sin_addr, client, sizeof client);
        } else {
            const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
            memcpy(addr, &v6->sin6_addr, 16);
            inet_ntop(AF_INET6, &v6->sin6_addr, client, sizeof client);
        }
        if (!anyMatches(allow, addr)) {
            refuse(fd, client, "not in the allow list");
            continue;
        }
        // Without configured groups each listen address is its own group, so the listener's index
        // serves as the group's. With groups, the first one whose networks contain the client
        // wins, and their order matters where networks overlap.
        int group = para_listen;
        if (!config.groups.empty()) {
            group = -1;
            for (size_t g = 0; g < groups.size() && group < 0; ++g)
                if (anyMatches(groups[g].clients, addr))
                    group = static_cast<int>(g);
            if (group < 0) {
                refuse(fd, client, "in no redundancy group");
                continue;
            }
        }
        // One pass finds the first free slot and counts the open connections from the same
        // address. The addresses compare bytewise because IPv4 was mapped above.
        int same = 0;
        int freeSlot = -1;
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].fd < 0) {
                if (freeSlot < 0)
                    freeSlot = static_cast<int>(i);
            } else if (memcmp(conns[i].addr, addr, 16) == 0) {
                ++same;
            }
        }
        if (groups[static_cast<size_t>(group)].counters.connections >= static_cast<uint32_t>(groupCap)) {
            refuse(fd, client, "connections of this group at their cap");
            continue;
        }
        if (same >= config.maxConnectionsPerAddress) {
            refuse(fd, client, "connections from this address at their cap");
            continue;
        }
        if (freeSlot < 0) {
            refuse(fd, client, "connections at their cap");
            continue;
        }
        const int one = 1;
        // Sends small frames at once instead of letting TCP gather them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The slot may still hold the last client's state, so what the session and handlers rely
        // on is reset here; a new per-connection field usually needs a line here too. qoi, cursor
        // and interrogationCommand are left, as handleInterrogation sets them before they are
        // used.
        Connection& c = conns[static_cast<size_t>(freeSlot)];
        c.fd = fd;
        c.id = nextConnection++;
        c.listen = para_listen;
        c.group = group;
        memcpy(c.addr, addr, 16);
        snprintf(c.client, sizeof c.client, "%s", client);
        c.mayCommand = commandAllow.empty() || anyMatches(commandAllow, addr);
        c.session.reset(clockMonotonicMs());
        c.ackedSeen = 0;
        c.inFlight.clear();
        c.responses.clear();
        c.received.clear();
        c.interrogating = false;
        c.selections.clear();
        c.expired.clear();
        c.blockedSinceMs = -1;
        // afterSession adds the growth over these, so they start from zero together with the new
        // session.
        memset(c.countedIn, 0, sizeof c.countedIn);
        memset(c.countedOut, 0, sizeof c.countedOut);
        ++counters.connectionsAccepted;
        ++groups[static_cast<size_t>(group)].counters.connections;
        notify(ServerEventKind::Connected, c, "");
    }
}

// Does nothing on a free slot. The slot is deactivated first, while its group still points to it,
// and the event comes last, when fd is already -1. The id and group stay readable until the slot
// is reused.
void Server::Impl::closeConnection(size_t para_slot, const char* para_reason)
{
    Connection& c = conns[para_slot];
    if (c.fd < 0)
        return;
    deactivate(para_slot);
    close(c.fd);
    c.fd = -1;
    ++counters.connectionsClosed;
    --groups[static_cast<size_t>(c.group)].counters.connections;
    // Nobody is left to receive these commands' ACT_TERM.
    for (auto it = pending.begin(); it != pending.end();)
        it = it->second.connection == c.id ? pending.erase(it) : std::next(it);
    notify(ServerEventKind::Disconnected, c, para_reason);
}

// The group's active connection stops being it: its unacknowledged events
// go back to waiting (sent again on the next started connection).
void Server::Impl::deactivate(size_t para_slot)
{
    Connection& c = conns[para_slot];
    Group& g = groups[static_cast<size_t>(c.group)];
    // A standby connection that stops or closes must not disturb the group's active one.
    if (g.active == static_cast<int>(para_slot)) {
        g.active = -1;
        g.inFlight = 0;
    }
    // The entries are set to zero but kept: a late acknowledgement still has to remove one entry
    // per I-frame, yet must take no events from the buffer, since those now wait to be sent again.
    for (uint32_t& n : c.inFlight)
        n = 0;
    c.responses.clear();
    c.interrogating = false;
}

// Makes this slot the group's active connection; a repeated STARTDT on it changes nothing. The
// reason text also marks a switchover: it stays empty for the group's first start and when the
// same connection starts again.
void Server::Impl::activate(size_t para_slot)
{
    Connection& c = conns[para_slot];
    Group& g = groups[static_cast<size_t>(c.group)];
    if (g.active == static_cast<int>(para_slot))
        return;
    char reason[96] = "";
    if (g.active >= 0) {
        // STARTDT on another connection of the group: the old one is stopped.
        Connection& old = conns[static_cast<size_t>(g.active)];
        snprintf(reason, sizeof reason, "from connection %u (%s), stopped", old.id, old.client);
        old.session.forceStop();
        deactivate(static_cast<size_t>(g.active));
    } else if (g.lastActive != 0 && g.lastActive != c.id) {
        snprintf(reason, sizeof reason, "from connection %u", g.lastActive);
    }
    g.active = static_cast<int>(para_slot);
    g.inFlight = 0;
    if (reason[0]) {
        ++g.counters.switchovers;
        notify(ServerEventKind::Switchover, c, reason);
    }
    g.lastActive = c.id;
}

// The order is read, timers, expired selections, session results, new data, write. afterSession
// may close the connection, so fd is tested after each call before the connection is used further.
void Server::Impl::serviceConnection(size_t para_slot, bool para_readable, int64_t para_now)
{
    Connection& c = conns[para_slot];
    if (para_readable) {
        uint8_t buf[4096];
        // At most 8 reads of 4096 bytes, 32768 in all, so one busy client cannot hold the thread.
        // A short read means the socket is most likely empty and saves a further call.
        for (int n = 0; n < 8; ++n) {
            const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got == 0) {
                closeConnection(para_slot, "closed by the client");
                return;
            }
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                closeConnection(para_slot, strerror(errno));
                return;
            }
            c.session.receive(buf, static_cast<size_t>(got), para_now);
            // Handled after each receive, as c.received holds the ASDUs of the last one.
            afterSession(para_slot, para_now);
            if (c.fd < 0)
                return;
            if (static_cast<size_t>(got) < sizeof buf)
                break;
        }
    }
    c.session.tick(para_now);
    for (auto it = c.selections.begin(); it != c.selections.end();) {
        // Expires at the deadline itself, which is the moment poll was told to wake for. The IOA
        // is remembered so that a late execute is refused and not taken for a direct one.
        if (para_now >= it->deadlineMs) {
            if (c.expired.size() < kMaxSelections)
                c.expired.push_back(it->ioa);
            it = c.selections.erase(it);
        } else {
            ++it;
        }
    }
    // The tick may have ended the session, even when nothing was read.
    afterSession(para_slot, para_now);
    if (c.fd < 0)
        return;
    pump(para_slot, para_now);
    // Write what the session holds.
    while (c.session.outputSize() > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t sent = ::send(c.fd, c.session.output(), c.session.outputSize(), MSG_NOSIGNAL);
        if (sent > 0) {
            c.session.consume(static_cast<size_t>(sent));
            c.blockedSinceMs = -1;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Time counts from the first refused write, and progress resets it above. Blocked at
            // 10000 with t0 at 30000 ms, the connection is closed at 40000 or soon after.
            if (c.blockedSinceMs < 0)
                c.blockedSinceMs = para_now;
            else if (para_now - c.blockedSinceMs >= static_cast<int64_t>(config.session.t0Ms)) {
                closeConnection(para_slot, "the client takes no data (t0)");
                return;
            }
            break;
        }
        closeConnection(para_slot, sent < 0 ? strerror(errno) : "send failed");
        return;
    }
}

// Acknowledgements come before the start and stop events: a stop zeroes the in-flight counts, and
// events already acknowledged would then be sent again.
void Server::Impl::afterSession(size_t para_slot, int64_t para_now)
{
    Connection& c = conns[para_slot];
    // Frame counts, as they grew.
    const SessionFrameCounts& fc = c.session.frameCounts();
    for (int i = 0; i < 3; ++i) {
        // The session counts for its whole life, the server for all connections: with 12 frames
        // now and 9 counted before, 3 are added.
        counters.framesIn[i] += fc.in[i] - c.countedIn[i];
        counters.framesOut[i] += fc.out[i] - c.countedOut[i];
        c.countedIn[i] = fc.in[i];
        c.countedOut[i] = fc.out[i];
    }
    // Acknowledged I-frames: their events leave the group's buffer.
    Group& g = groups[static_cast<size_t>(c.group)];
    // Each entry is one I-frame and the number of group events it carried, 0 for a frame without
    // them. With frames of 3, 0 and 2 events and two acknowledged, 3 events leave the buffer and 2
    // stay in flight.
    while (c.ackedSeen < c.session.ackedIFrames() && !c.inFlight.empty()) {
        const uint32_t n = c.inFlight.front();
        c.inFlight.pop_front();
        ++c.ackedSeen;
        if (n > 0 && g.active == static_cast<int>(para_slot)) {
            for (uint32_t i = 0; i < n && !g.buffer.empty(); ++i)
                g.buffer.pop_front();
            // The minimum keeps the unsigned count from wrapping below zero.
            g.inFlight -= std::min<size_t>(g.inFlight, n);
            g.counters.eventsSent += n;
        }
    }
    const uint32_t ev = c.session.takeEvents();
    if (ev & kSessionStarted) {
        // Reported before activate(), so the application sees Started ahead of a Switchover.
        notify(ServerEventKind::Started, c, "");
        activate(para_slot);
    }
    if (ev & kSessionStopped) {
        deactivate(para_slot);
        notify(ServerEventKind::Stopped, c, "");
    }
    for (const std::vector<uint8_t>& a : c.received) {
        handleAsdu(para_slot, a, para_now);
        if (c.fd < 0)
            return;
    }
    // serviceConnection calls this again after the tick; ASDUs left here would be carried out
    // twice.
    c.received.clear();
    // Checked last, so what arrived ahead of the error is still handled. The application gets
    // ProtocolError and then Disconnected, both with the same reason.
    if (c.session.state() == SessionState::Closed) {
        const CloseReason r = c.session.closeReason();
        ++counters.protocolErrors[static_cast<size_t>(r)];
        notify(ServerEventKind::ProtocolError, c, closeReasonName(r));
        closeConnection(para_slot, closeReasonName(r));
    }
}

} // namespace vexa::iec104
