// The IEC 60870-5-104 controlled station's socket layer and application
// layer (see iec104_server.h): one thread, one poll loop over the listening
// sockets, the connections and an eventfd the application's calls wake.
// Here: the names, the configuration's checks and the bound sockets, the
// application's calls, and the counters it reads. The thread's loop and the
// connections are iec104_server_connections.cpp, the ASDUs a client sends
// iec104_server_asdus.cpp, what goes out to it iec104_server_sending.cpp.
#include "iec104_server_parts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace vexa::iec104 {

const char* commandModeName(CommandMode para_mode)
{
    // Without a default case a compiler can warn when an enumerator is added and not named here;
    // the "?" below is for a value outside the enumeration.
    switch (para_mode) {
    case CommandMode::Select:
        return "select";
    case CommandMode::ExecuteSelected:
        return "execute-selected";
    case CommandMode::ExecuteDirect:
        return "execute";
    }
    return "?";
}

const char* serverEventName(ServerEventKind para_kind)
{
    switch (para_kind) {
    case ServerEventKind::Connected:
        return "connected";
    case ServerEventKind::Refused:
        return "refused";
    case ServerEventKind::Disconnected:
        return "disconnected";
    case ServerEventKind::Started:
        return "startdt";
    case ServerEventKind::Stopped:
        return "stopdt";
    case ServerEventKind::Switchover:
        return "switchover";
    case ServerEventKind::ProtocolError:
        return "protocol-error";
    }
    return "?";
}

const char* refusalName(size_t para_refusal)
{
    // Indexed by the refusal's number, so the order must follow the enumeration. A name too few
    // would compile and leave a null pointer at the end.
    static const char* const names[REFUSAL_COUNT]
        = { "unknown-type", "unknown-cause", "unknown-common-address", "unknown-ioa", "link-down", "out-of-limits",
              "local", "not-allowed", "refused", "time-tag", "not-selected", "busy", "bad-qualifier", "malformed" };
    return para_refusal < REFUSAL_COUNT ? names[para_refusal] : "?";
}

// Also runs when create() gives up halfway, so it closes whatever has been opened by then. After a
// run the thread must have been joined first, which ~Server() sees to through stop().
Server::Impl::~Impl()
{
    for (int fd : listenFds)
        close(fd);
    for (Connection& c : conns)
        if (c.fd >= 0)
            close(c.fd);
    if (wakeFd >= 0)
        close(wakeFd);
}

// Returns null on failure, with the reason in para_error unless that is null. The configuration is
// checked before any socket is opened. On success the sockets are already listening, so the kernel
// can queue connections before start() is called.
std::unique_ptr<Server> Server::create(const ServerConfig& para_config, std::string* para_error)
{
    auto fail = [para_error](const std::string& para_reason) {
        if (para_error)
            *para_error = para_reason;
        return std::unique_ptr<Server>();
    };
    const char* reason = nullptr;
    if (checkSessionConfig(para_config.session, &reason) < 0)
        return fail(std::string("IEC 104: ") + reason);
    if (para_config.listen.empty())
        return fail("IEC 104: no listen address");
    if (para_config.commonAddress == 0 || para_config.commonAddress == kBroadcastCommonAddress)
        return fail("IEC 104: the common address must be 1..65534");
    if (para_config.eventBuffer == 0 || para_config.maxConnections < 1 || para_config.maxConnectionsPerAddress < 1
        || para_config.maxConnectionsPerGroup < 0)
        return fail("IEC 104: the event buffer and the connection caps must be at least 1");
    // Without configured groups, each listen address gets a redundancy group of its own.
    const size_t groupCount = para_config.groups.empty() ? para_config.listen.size() : para_config.groups.size();
    if (groupCount > kMaxGroups)
        return fail("IEC 104: at most " + std::to_string(kMaxGroups) + " redundancy groups");
    std::map<uint32_t, size_t> ioas;
    for (size_t i = 0; i < para_config.points.size(); ++i) {
        const uint32_t ioa = para_config.points[i].ioa;
        if (ioa == 0 || ioa > kMaxIoa)
            return fail(
                "IEC 104: point " + std::to_string(i) + ": IOA " + std::to_string(ioa) + " outside 1..16777215");
        // emplace() does not replace an existing key, so its second member is false when the
        // address has been seen before.
        if (!ioas.emplace(ioa, i).second)
            return fail("IEC 104: IOA " + std::to_string(ioa) + " twice in the point table");
    }

    auto impl = std::make_unique<Impl>();
    impl->config = para_config;
    auto networks = [&](const std::vector<std::string>& para_list, std::vector<Network>* para_out) {
        for (const std::string& s : para_list) {
            Network n;
            if (parseNetwork(s, &n) < 0) {
                // Points into a string of the caller's configuration, which outlives this call;
                // the callers of the lambda build their message from it.
                reason = s.c_str();
                return -1;
            }
            para_out->push_back(n);
        }
        return 1;
    };
    // An empty allow list is replaced by the two loopback entries, whereas an empty commandAllow
    // stays empty.
    if (para_config.allow.empty()) {
        impl->allow.resize(2);
        parseNetwork("127.0.0.0/8", &impl->allow[0]);
        parseNetwork("::1", &impl->allow[1]);
    } else if (networks(para_config.allow, &impl->allow) < 0) {
        return fail(std::string("IEC 104: not an address or network: ") + reason);
    }
    if (networks(para_config.commandAllow, &impl->commandAllow) < 0)
        return fail(std::string("IEC 104: not an address or network: ") + reason);
    impl->groups.resize(groupCount);
    for (size_t g = 0; g < para_config.groups.size(); ++g)
        if (networks(para_config.groups[g], &impl->groups[g].clients) < 0)
            return fail(std::string("IEC 104: group ") + std::to_string(g) + ": not an address or network: " + reason);
    impl->values.resize(para_config.points.size());
    impl->conns.resize(static_cast<size_t>(para_config.maxConnections));
    for (Connection& c : impl->conns) {
        // The session has to be assigned before its sink is set, because the assignment replaces
        // the whole object.
        c.session = Session(para_config.session);
        // The slots never move: each session hands its ASDUs to its own slot.
        c.session.setSink(
            [](void* para_context, const uint8_t* para_asdu, size_t para_size) {
                static_cast<Connection*>(para_context)->received.emplace_back(para_asdu, para_asdu + para_size);
            },
            &c);
    }

    for (const std::string& l : para_config.listen) {
        sockaddr_storage sa;
        socklen_t len = 0;
        if (parseListen(l, para_config.port, &sa, &len) < 0)
            return fail("IEC 104: not a listen address: " + l);
        const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail("IEC 104: socket: " + std::string(strerror(errno)));
        // Handed over at once, so that every failure further down closes it through the destructor
        // of Impl.
        impl->listenFds.push_back(fd);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (sa.ss_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0)
            return fail("IEC 104: cannot listen on " + l + ": " + strerror(errno));
        if (listen(fd, 16) < 0)
            return fail("IEC 104: listen on " + l + ": " + strerror(errno));
        sockaddr_storage bound;
        socklen_t blen = sizeof bound;
        // Asks the kernel for the port really bound, which differs from the configured one when
        // that is 0. boundPort() returns these in the order of the listen addresses.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
        impl->ports.push_back(ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    }
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0)
        return fail("IEC 104: eventfd: " + std::string(strerror(errno)));
    impl->counters.groupCount = static_cast<uint32_t>(groupCount);
    // Without a configured cap the connections are shared out evenly, rounded down but at least
    // one: 10 connections over 4 groups give 2 each, and 2 over 3 groups give 1.
    impl->groupCap = para_config.maxConnectionsPerGroup > 0
        ? para_config.maxConnectionsPerGroup
        : std::max(1, para_config.maxConnections / static_cast<int>(groupCount));
    // Gives counters() the number of groups even before the thread has published anything.
    impl->published = impl->counters;
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> para_impl)
    : impl_(std::move(para_impl))
{
}

// The thread uses what impl_ owns, so it has to be joined before the members are destroyed.
Server::~Server()
{
    stop();
}

// Stored without taking the mutex. When set before start(), the values are visible to the thread,
// since its creation orders them.
void Server::setCommandHandler(CommandHandler para_handler, void* para_context)
{
    impl_->commandHandler = para_handler;
    impl_->commandContext = para_context;
}

void Server::setEventHandler(EventHandler para_handler, void* para_context)
{
    impl_->eventHandler = para_handler;
    impl_->eventContext = para_context;
}

// Fails if already running. After stop() it can be called again, which is why stopping is reset
// here, before the thread exists. The end of initialisation is queued first, so it is waiting when
// the loop begins.
int Server::start(std::string* para_error)
{
    if (impl_->running) {
        if (para_error)
            *para_error = "IEC 104: already started";
        return -1;
    }
    endOfInitialisation(kCoiLocalPowerOn);
    impl_->stopping = false;
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->run(); });
    return 1;
}

// Does nothing if not running, so the destructor can call it after an explicit stop(). The flag is
// set before the wake-up; the other way round the loop could wake, find nothing to do and sleep
// again while join() waits.
void Server::stop()
{
    if (!impl_->running)
        return;
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
    impl_->running = false;
}

uint16_t Server::boundPort(size_t para_i) const
{
    return para_i < impl_->ports.size() ? impl_->ports[para_i] : 0;
}
size_t Server::pointCount() const
{
    return impl_->config.points.size();
}

// Only stores the value, narrowed to float; nothing is queued and the thread is not woken. Use
// spontaneous() or the due list of setValues() to have a change reported.
int Server::setValue(size_t para_index, double para_value, uint8_t para_quality, int64_t para_unixMs)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (para_index >= impl_->values.size())
        return -1;
    PointValue& v = impl_->values[para_index];
    v.value = static_cast<float>(para_value);
    v.quality = para_quality & kQualityMask;
    v.unixMs = para_unixMs;
    return 1;
}

// Stores the values and queues the events under one lock, so each event carries the value just
// stored and no other thread sees half an update. Too many values or a due index outside the table
// give -1, but everything that fits is still done. The due indices count in the whole point table
// and may lie beyond para_count.
int Server::setValues(const double* para_values, const uint8_t* para_quality, const int64_t* para_unixMs,
    size_t para_count, const size_t* para_due, size_t para_dueCount)
{
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (para_count > impl_->values.size()) {
            para_count = impl_->values.size();
            result = -1;
        }
        for (size_t i = 0; i < para_count; ++i) {
            PointValue& v = impl_->values[i];
            v.value = static_cast<float>(para_values[i]);
            v.quality = para_quality[i] & kQualityMask;
            v.unixMs = para_unixMs[i];
        }
        for (size_t i = 0; i < para_dueCount; ++i) {
            if (para_due[i] >= impl_->values.size()) {
                result = -1;
                continue;
            }
            impl_->queuedEvents.push_back(eventOf(impl_->config.points[para_due[i]], impl_->values[para_due[i]]));
        }
    }
    // Woken after the lock is released, so that the thread does not run straight into a mutex
    // still held here.
    if (para_dueCount > 0)
        impl_->wake();
    return result;
}

int Server::spontaneous(size_t para_index)
{
    return spontaneous(&para_index, 1);
}

// Each event is built from the value stored at this moment, so a later setValue() does not change
// what is already queued. An index outside the table is skipped and turns the result into -1,
// while the others are still queued.
int Server::spontaneous(const size_t* para_indices, size_t para_count)
{
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (size_t i = 0; i < para_count; ++i) {
            if (para_indices[i] >= impl_->values.size()) {
                result = -1;
                continue;
            }
            impl_->queuedEvents.push_back(
                eventOf(impl_->config.points[para_indices[i]], impl_->values[para_indices[i]]));
        }
    }
    impl_->wake();
    return result;
}

void Server::endOfInitialisation(uint8_t para_coi)
{
    Event e;
    e.type = M_EI_NA_1;
    e.cause = COT_INITIALISED;
    e.object.ioa = 0;
    e.object.state = para_coi;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->queuedEvents.push_back(e);
    }
    impl_->wake();
}

// Only hands the id to the thread through the queue, so it can be called from any thread and
// returns without waiting for the command to be finished off.
void Server::completeCommand(uint32_t para_id)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->completions.push_back(para_id);
    }
    impl_->wake();
}

// Returns a copy of the last snapshot made by publish(), not the live counters, so the numbers are
// as old as that call.
ServerCounters Server::counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->published;
}

// Adds 1 to the eventfd's counter, so several calls before the thread reads it merge into one
// wake-up. What there is to do must therefore be in the queues, and be put there before this call.
void Server::Impl::wake()
{
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // Full only after 2^64 - 1 wake-ups nobody read; the loop looks at the queues anyway.
    }
}

void Server::Impl::publish()
{
    for (size_t i = 0; i < groups.size(); ++i) {
        Group& g = groups[i];
        // A reference to the group's own counters: the fields set here are refreshed, the others
        // keep their values, and the whole is then copied into the snapshot.
        GroupCounters& gc = g.counters;
        gc.buffered = static_cast<uint32_t>(g.buffer.size());
        // Cleared first, so that a group with no active connection does not go on showing the
        // figures of its last one.
        gc.activeConnection = 0;
        gc.activeClient[0] = 0;
        gc.unackedSent = gc.unackedReceived = 0;
        gc.blocked = false;
        if (g.active >= 0) {
            const Connection& c = conns[static_cast<size_t>(g.active)];
            gc.activeConnection = c.id;
            snprintf(gc.activeClient, sizeof gc.activeClient, "%s", c.client);
            gc.unackedSent = c.session.unackedSent();
            gc.unackedReceived = c.session.unackedReceived();
            // The send window is full: with k = 12 the group counts as blocked at 12
            // unacknowledged frames, not at 11.
            gc.blocked = gc.unackedSent >= config.session.k;
        }
        counters.groups[i] = gc;
    }
    uint32_t open = 0;
    for (const Connection& c : conns)
        open += c.fd >= 0;
    counters.connectionsOpen = open;
    // The lock is taken only for the copy, so callers of counters() do not wait while the figures
    // are gathered.
    std::lock_guard<std::mutex> lock(mutex);
    published = counters;
}

} // namespace vexa::iec104
