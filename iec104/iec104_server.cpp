// The IEC 60870-5-104 controlled station's socket layer and application
// layer (see iec104_server.h): one thread, one poll loop over the listening
// sockets, the connections and an eventfd the application's calls wake.
//
// What the thread owns alone: sockets, sessions, groups and their buffers.
// What the application shares with it, under one mutex: the point values,
// the events and completions it queued, and the published counters.
#include <vexa/iec104_server.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vexa::iec104 {

namespace {

int64_t monoMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wallMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An allowed network: IPv6, IPv4 as IPv4-mapped.
struct Network {
    uint8_t addr[16] = {};
    int prefix = 128;
};

void mapV4(const in_addr& para_v4, uint8_t* para_out)
{
    memset(para_out, 0, 10);
    para_out[10] = para_out[11] = 0xFF;
    memcpy(para_out + 12, &para_v4, 4);
}

int parseNetwork(const std::string& para_text, Network* para_out)
{
    std::string addr = para_text;
    int prefix = -1;
    const size_t slash = para_text.find('/');
    if (slash != std::string::npos) {
        addr = para_text.substr(0, slash);
        const std::string p = para_text.substr(slash + 1);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        prefix = atoi(p.c_str());
    }
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        if (prefix > 32)
            return -1;
        mapV4(v4, para_out->addr);
        para_out->prefix = prefix < 0 ? 128 : 96 + prefix;
        return 1;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (prefix > 128)
            return -1;
        memcpy(para_out->addr, &v6, 16);
        para_out->prefix = prefix < 0 ? 128 : prefix;
        return 1;
    }
    return -1;
}

bool networkMatches(const Network& para_n, const uint8_t* para_addr)
{
    int bits = para_n.prefix;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((para_n.addr[i] & mask) != (para_addr[i] & mask))
            return false;
    }
    return true;
}

bool anyMatches(const std::vector<Network>& para_list, const uint8_t* para_addr)
{
    for (const Network& n : para_list)
        if (networkMatches(n, para_addr))
            return true;
    return false;
}

int parseListen(
    const std::string& para_text, uint16_t para_defaultPort, sockaddr_storage* para_out, socklen_t* para_len)
{
    std::string host = para_text;
    std::string port;
    if (!para_text.empty() && para_text[0] == '[') {
        const size_t close = para_text.find(']');
        if (close == std::string::npos)
            return -1;
        host = para_text.substr(1, close - 1);
        if (close + 1 < para_text.size()) {
            if (para_text[close + 1] != ':')
                return -1;
            port = para_text.substr(close + 2);
        }
    } else if (std::count(para_text.begin(), para_text.end(), ':') == 1) {
        const size_t colon = para_text.find(':');
        host = para_text.substr(0, colon);
        port = para_text.substr(colon + 1);
    }
    long p = para_defaultPort;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        p = atol(port.c_str());
        if (p > 65535)
            return -1;
    }
    memset(para_out, 0, sizeof *para_out);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(para_out);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(para_out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        *para_len = sizeof *v4;
        return 1;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        *para_len = sizeof *v6;
        return 1;
    }
    return -1;
}

// One event of a group's buffer: an information object ready for the wire.
struct Event {
    uint8_t type = 0;
    uint8_t cause = COT_SPONTANEOUS;
    InfoObject object;
};

struct Selection {
    uint32_t ioa = 0;
    uint8_t type = 0;
    int64_t deadlineMs = 0;
};

struct Group {
    std::vector<Network> clients;
    std::deque<Event> buffer; // the front ones sent on the active connection, the rest waiting
    size_t inFlight = 0; // events of the buffer's front carried by unacknowledged I-frames
    int active = -1; // connection slot
    uint32_t lastActive = 0; // its number
    GroupCounters counters;
};

struct Connection {
    int fd = -1;
    uint32_t id = 0;
    int listen = 0;
    int group = -1;
    uint8_t addr[16] = {};
    char client[INET6_ADDRSTRLEN] = {};
    bool mayCommand = false;
    Session session;
    uint64_t ackedSeen = 0;
    std::deque<uint32_t> inFlight; // per unacknowledged I-frame, the group events it carries
    std::deque<std::vector<uint8_t>> responses;
    std::vector<std::vector<uint8_t>> received; // ASDUs of the last receive()
    bool interrogating = false;
    uint8_t qoi = 0;
    size_t cursor = 0;
    std::vector<uint8_t> interrogationCommand; // the C_IC_NA_1 as received, for ACT_TERM
    std::vector<Selection> selections;
    std::vector<uint32_t> expired; // IOAs whose select timed out, until their next command
    int64_t blockedSinceMs = -1;
    uint64_t countedIn[3] = {};
    uint64_t countedOut[3] = {};
};

struct PointValue {
    float value = 0;
    uint8_t quality = kQualityIv; // nothing set yet
    int64_t unixMs = 0;
};

struct Pending {
    uint32_t connection = 0;
    std::vector<uint8_t> command;
};

constexpr size_t kMaxResponses = 256;
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxSelections = 16;

} // namespace

struct Server::Impl {
    ServerConfig config;
    std::vector<Network> allow;
    std::vector<Network> commandAllow;
    std::vector<int> listenFds;
    std::vector<uint16_t> ports;
    std::vector<Group> groups;
    std::vector<Connection> conns; // slots, fd -1 free
    int groupCap = 1; // places per group
    uint32_t nextConnection = 1;
    uint32_t nextCommand = 1;
    std::map<uint32_t, Pending> pending;
    CommandHandler commandHandler = nullptr;
    void* commandContext = nullptr;
    EventHandler eventHandler = nullptr;
    void* eventContext = nullptr;
    ServerCounters counters; // the thread's
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping { false };
    bool running = false;

    // Shared with the application.
    mutable std::mutex mutex;
    std::vector<PointValue> values;
    std::vector<Event> queuedEvents;
    std::vector<uint32_t> completions;
    ServerCounters published;

    ~Impl();
    void wake();
    void run();
    void accept(int para_listen);
    void refuse(int para_fd, const char* para_client, const char* para_reason);
    void closeConnection(size_t para_slot, const char* para_reason);
    void serviceConnection(size_t para_slot, bool para_readable, int64_t para_now);
    void afterSession(size_t para_slot, int64_t para_now);
    void handleAsdu(size_t para_slot, const std::vector<uint8_t>& para_asdu, int64_t para_now);
    void handleCommand(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu, int64_t para_now);
    void handleInterrogation(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu);
    void handleClockSync(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_asdu);
    void respond(size_t para_slot, const std::vector<uint8_t>& para_raw, uint8_t para_cause, bool para_negative);
    void queueResponse(size_t para_slot, std::vector<uint8_t> para_asdu);
    void pump(size_t para_slot, int64_t para_now);
    bool nextInterrogationAsdu(Connection& para_c, AsduWriter* para_w);
    void sendAsdu(size_t para_slot, const uint8_t* para_data, size_t para_size, uint32_t para_events, int64_t para_now);
    void drainInputs();
    void pushEvent(Group& para_g, const Event& para_e);
    void activate(size_t para_slot);
    void deactivate(size_t para_slot);
    void notify(ServerEventKind para_kind, const Connection& para_c, const char* para_reason);
    void publish();
};

const char* commandModeName(CommandMode para_mode)
{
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
    static const char* const names[REFUSAL_COUNT]
        = { "unknown-type", "unknown-cause", "unknown-common-address", "unknown-ioa", "link-down", "out-of-limits",
              "local", "not-allowed", "refused", "time-tag", "not-selected", "busy", "bad-qualifier", "malformed" };
    return para_refusal < REFUSAL_COUNT ? names[para_refusal] : "?";
}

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
    const size_t groupCount = para_config.groups.empty() ? para_config.listen.size() : para_config.groups.size();
    if (groupCount > kMaxGroups)
        return fail("IEC 104: at most " + std::to_string(kMaxGroups) + " redundancy groups");
    std::map<uint32_t, size_t> ioas;
    for (size_t i = 0; i < para_config.points.size(); ++i) {
        const uint32_t ioa = para_config.points[i].ioa;
        if (ioa == 0 || ioa > kMaxIoa)
            return fail(
                "IEC 104: point " + std::to_string(i) + ": IOA " + std::to_string(ioa) + " outside 1..16777215");
        if (!ioas.emplace(ioa, i).second)
            return fail("IEC 104: IOA " + std::to_string(ioa) + " twice in the point table");
    }

    auto impl = std::make_unique<Impl>();
    impl->config = para_config;
    auto networks = [&](const std::vector<std::string>& para_list, std::vector<Network>* para_out) {
        for (const std::string& s : para_list) {
            Network n;
            if (parseNetwork(s, &n) < 0) {
                reason = s.c_str();
                return -1;
            }
            para_out->push_back(n);
        }
        return 1;
    };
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
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
        impl->ports.push_back(ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    }
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0)
        return fail("IEC 104: eventfd: " + std::string(strerror(errno)));
    impl->counters.groupCount = static_cast<uint32_t>(groupCount);
    impl->groupCap = para_config.maxConnectionsPerGroup > 0
        ? para_config.maxConnectionsPerGroup
        : std::max(1, para_config.maxConnections / static_cast<int>(groupCount));
    impl->published = impl->counters;
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> para_impl)
    : impl_(std::move(para_impl))
{
}

Server::~Server()
{
    stop();
}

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

namespace {
Event eventOf(const PointDef& para_def, const PointValue& para_v);
} // namespace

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
    if (para_dueCount > 0)
        impl_->wake();
    return result;
}

namespace {

Event eventOf(const PointDef& para_def, const PointValue& para_v)
{
    Event e;
    e.cause = COT_SPONTANEOUS;
    e.object.ioa = para_def.ioa;
    e.object.quality = para_v.quality;
    e.object.hasTime = true;
    e.object.time = cp56FromUnixMs(para_v.unixMs);
    switch (para_def.kind) {
    case PointKind::MeasuredFloat:
        e.type = M_ME_TF_1;
        e.object.value = para_v.value;
        break;
    case PointKind::SinglePoint:
        e.type = M_SP_TB_1;
        e.object.state = para_v.value != 0 ? 1 : 0;
        break;
    case PointKind::DoublePoint:
        e.type = M_DP_TB_1;
        e.object.state = static_cast<uint8_t>(static_cast<int>(para_v.value) & 0x03);
        break;
    }
    return e;
}

} // namespace

int Server::spontaneous(size_t para_index)
{
    return spontaneous(&para_index, 1);
}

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

void Server::completeCommand(uint32_t para_id)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->completions.push_back(para_id);
    }
    impl_->wake();
}

ServerCounters Server::counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->published;
}

void Server::Impl::wake()
{
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // Full only after 2^64 - 1 wake-ups nobody read; the loop looks at the queues anyway.
    }
}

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

void Server::Impl::run()
{
    std::vector<pollfd> pfd;
    std::vector<int> slotOf;
    while (!stopping) {
        drainInputs();
        const int64_t now = monoMs();
        pfd.clear();
        slotOf.clear();
        pfd.push_back({ wakeFd, POLLIN, 0 });
        slotOf.push_back(-1);
        for (int fd : listenFds) {
            pfd.push_back({ fd, POLLIN, 0 });
            slotOf.push_back(-2);
        }
        int64_t deadline = now + 1000;
        for (size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            if (c.fd < 0)
                continue;
            short events = POLLIN;
            if (c.session.outputSize() > 0) {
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
        if (r < 0 && errno != EINTR)
            break;
        const int64_t after = monoMs();
        for (size_t i = 0; i < pfd.size(); ++i) {
            if (slotOf[i] == -1) {
                if (pfd[i].revents & POLLIN) {
                    uint64_t v;
                    while (read(wakeFd, &v, sizeof v) > 0) { }
                }
            } else if (slotOf[i] == -2) {
                if (pfd[i].revents & POLLIN)
                    accept(static_cast<int>(i - 1));
            } else {
                const size_t slot = static_cast<size_t>(slotOf[i]);
                if (conns[slot].fd >= 0)
                    serviceConnection(slot, (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0, after);
            }
        }
        drainInputs();
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd >= 0)
                serviceConnection(i, false, monoMs());
        publish();
    }
    for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i].fd >= 0)
            closeConnection(i, "server stopped");
    publish();
}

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
    for (int n = 0; n < 16; ++n) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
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
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection& c = conns[static_cast<size_t>(freeSlot)];
        c.fd = fd;
        c.id = nextConnection++;
        c.listen = para_listen;
        c.group = group;
        memcpy(c.addr, addr, 16);
        snprintf(c.client, sizeof c.client, "%s", client);
        c.mayCommand = commandAllow.empty() || anyMatches(commandAllow, addr);
        c.session.reset(monoMs());
        c.ackedSeen = 0;
        c.inFlight.clear();
        c.responses.clear();
        c.received.clear();
        c.interrogating = false;
        c.selections.clear();
        c.expired.clear();
        c.blockedSinceMs = -1;
        memset(c.countedIn, 0, sizeof c.countedIn);
        memset(c.countedOut, 0, sizeof c.countedOut);
        ++counters.connectionsAccepted;
        ++groups[static_cast<size_t>(group)].counters.connections;
        notify(ServerEventKind::Connected, c, "");
    }
}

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
    if (g.active == static_cast<int>(para_slot)) {
        g.active = -1;
        g.inFlight = 0;
    }
    for (uint32_t& n : c.inFlight)
        n = 0;
    c.responses.clear();
    c.interrogating = false;
}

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

void Server::Impl::serviceConnection(size_t para_slot, bool para_readable, int64_t para_now)
{
    Connection& c = conns[para_slot];
    if (para_readable) {
        uint8_t buf[4096];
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
            afterSession(para_slot, para_now);
            if (c.fd < 0)
                return;
            if (static_cast<size_t>(got) < sizeof buf)
                break;
        }
    }
    c.session.tick(para_now);
    for (auto it = c.selections.begin(); it != c.selections.end();) {
        if (para_now >= it->deadlineMs) {
            if (c.expired.size() < kMaxSelections)
                c.expired.push_back(it->ioa);
            it = c.selections.erase(it);
        } else {
            ++it;
        }
    }
    afterSession(para_slot, para_now);
    if (c.fd < 0)
        return;
    pump(para_slot, para_now);
    // Write what the session holds.
    while (c.session.outputSize() > 0) {
        const ssize_t sent = ::send(c.fd, c.session.output(), c.session.outputSize(), MSG_NOSIGNAL);
        if (sent > 0) {
            c.session.consume(static_cast<size_t>(sent));
            c.blockedSinceMs = -1;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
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

void Server::Impl::afterSession(size_t para_slot, int64_t para_now)
{
    Connection& c = conns[para_slot];
    // Frame counts, as they grew.
    const SessionFrameCounts& fc = c.session.frameCounts();
    for (int i = 0; i < 3; ++i) {
        counters.framesIn[i] += fc.in[i] - c.countedIn[i];
        counters.framesOut[i] += fc.out[i] - c.countedOut[i];
        c.countedIn[i] = fc.in[i];
        c.countedOut[i] = fc.out[i];
    }
    // Acknowledged I-frames: their events leave the group's buffer.
    Group& g = groups[static_cast<size_t>(c.group)];
    while (c.ackedSeen < c.session.ackedIFrames() && !c.inFlight.empty()) {
        const uint32_t n = c.inFlight.front();
        c.inFlight.pop_front();
        ++c.ackedSeen;
        if (n > 0 && g.active == static_cast<int>(para_slot)) {
            for (uint32_t i = 0; i < n && !g.buffer.empty(); ++i)
                g.buffer.pop_front();
            g.inFlight -= std::min<size_t>(g.inFlight, n);
            g.counters.eventsSent += n;
        }
    }
    const uint32_t ev = c.session.takeEvents();
    if (ev & kSessionStarted) {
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
    c.received.clear();
    if (c.session.state() == SessionState::Closed) {
        const CloseReason r = c.session.closeReason();
        ++counters.protocolErrors[static_cast<size_t>(r)];
        notify(ServerEventKind::ProtocolError, c, closeReasonName(r));
        closeConnection(para_slot, closeReasonName(r));
    }
}

void Server::Impl::queueResponse(size_t para_slot, std::vector<uint8_t> para_asdu)
{
    Connection& c = conns[para_slot];
    if (c.responses.size() >= kMaxResponses)
        return; // a client flooding us with requests it does not wait for
    c.responses.push_back(std::move(para_asdu));
}

// The ASDU as received, with the cause (and P/N) replaced.
void Server::Impl::respond(
    size_t para_slot, const std::vector<uint8_t>& para_raw, uint8_t para_cause, bool para_negative)
{
    std::vector<uint8_t> a(para_raw.begin(), para_raw.begin() + std::min(para_raw.size(), kMaxAsduSize));
    a[2] = static_cast<uint8_t>((a[2] & 0x80) | (para_cause & 0x3F) | (para_negative ? 0x40 : 0));
    queueResponse(para_slot, std::move(a));
}

void Server::Impl::handleAsdu(size_t para_slot, const std::vector<uint8_t>& para_raw, int64_t para_now)
{
    AsduHeader h;
    const AsduStatus hs = decodeAsduHeader(para_raw.data(), para_raw.size(), &h);
    if (hs == AsduStatus::TooShort) {
        ++counters.refusals[REFUSAL_MALFORMED];
        return;
    }
    ++counters.asduIn[knownTypeIndex(h.type)];
    const bool controlType = h.type == C_SC_NA_1 || h.type == C_SE_NC_1 || h.type == C_SC_TA_1 || h.type == C_SE_TC_1
        || h.type == C_IC_NA_1 || h.type == C_CS_NA_1;
    if (!controlType) {
        ++counters.refusals[REFUSAL_UNKNOWN_TYPE];
        respond(para_slot, para_raw, COT_UNKNOWN_TYPE, true);
        return;
    }
    static thread_local Asdu asdu;
    if (decodeAsdu(para_raw.data(), para_raw.size(), &asdu) != AsduStatus::Ok || asdu.count != 1) {
        ++counters.refusals[REFUSAL_MALFORMED];
        return;
    }
    const bool broadcastOk = h.type == C_IC_NA_1 || h.type == C_CS_NA_1;
    if (h.commonAddress != config.commonAddress && !(broadcastOk && h.commonAddress == kBroadcastCommonAddress)) {
        ++counters.refusals[REFUSAL_UNKNOWN_COMMON_ADDRESS];
        respond(para_slot, para_raw, COT_UNKNOWN_COMMON_ADDRESS, true);
        return;
    }
    const bool causeOk = h.cause == COT_ACTIVATION || (h.cause == COT_DEACTIVATION && h.type != C_CS_NA_1);
    if (!causeOk) {
        ++counters.refusals[REFUSAL_UNKNOWN_CAUSE];
        respond(para_slot, para_raw, COT_UNKNOWN_CAUSE, true);
        return;
    }
    if (h.type == C_IC_NA_1)
        handleInterrogation(para_slot, para_raw, asdu);
    else if (h.type == C_CS_NA_1)
        handleClockSync(para_slot, para_raw, asdu);
    else
        handleCommand(para_slot, para_raw, asdu, para_now);
}

void Server::Impl::handleInterrogation(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a)
{
    Connection& c = conns[para_slot];
    const InfoObject& o = para_a.objects[0];
    if (o.ioa != 0) {
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    }
    if (para_a.header.cause == COT_DEACTIVATION) {
        respond(para_slot, para_raw, COT_DEACTIVATION_CON, !c.interrogating);
        c.interrogating = false;
        return;
    }
    if (o.state < kQoiStation || o.state > kQoiGroupLast) {
        ++counters.refusals[REFUSAL_BAD_QUALIFIER];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    if (c.interrogating) {
        ++counters.refusals[REFUSAL_BUSY];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    ++counters.interrogations;
    respond(para_slot, para_raw, COT_ACTIVATION_CON, false);
    c.interrogating = true;
    c.qoi = o.state;
    c.cursor = 0;
    c.interrogationCommand = para_raw;
    // The reply's common address is ours, also to a broadcast.
    c.interrogationCommand[4] = static_cast<uint8_t>(config.commonAddress & 0xFF);
    c.interrogationCommand[5] = static_cast<uint8_t>(config.commonAddress >> 8);
}

void Server::Impl::handleClockSync(size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a)
{
    const InfoObject& o = para_a.objects[0];
    if (o.ioa != 0) {
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    }
    const int64_t now = wallMs();
    const int64_t theirs = cp56ToUnixMs(o.time);
    AsduHeader h = para_a.header;
    h.commonAddress = config.commonAddress;
    h.cause = COT_ACTIVATION_CON;
    h.negative = theirs < 0 || o.time.invalid;
    InfoObject reply;
    reply.ioa = 0;
    reply.time = cp56FromUnixMs(now);
    uint8_t buf[kMaxAsduSize];
    const size_t n = encodeAsdu(h, reply, buf, sizeof buf);
    queueResponse(para_slot, std::vector<uint8_t>(buf, buf + n));
    if (!h.negative) {
        ++counters.clockSyncs;
        counters.lastClockOffsetMs = theirs - now;
    } else {
        ++counters.refusals[REFUSAL_TIME_TAG];
    }
}

void Server::Impl::handleCommand(
    size_t para_slot, const std::vector<uint8_t>& para_raw, const Asdu& para_a, int64_t para_now)
{
    Connection& c = conns[para_slot];
    const InfoObject& o = para_a.objects[0];
    const uint8_t type = para_a.header.type;
    auto findSelection = [&c, &o]() {
        for (size_t i = 0; i < c.selections.size(); ++i)
            if (c.selections[i].ioa == o.ioa)
                return static_cast<int>(i);
        return -1;
    };
    auto takeExpired = [&c, &o]() {
        for (size_t i = 0; i < c.expired.size(); ++i)
            if (c.expired[i] == o.ioa) {
                c.expired.erase(c.expired.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        return false;
    };
    if (para_a.header.cause == COT_DEACTIVATION) {
        // Deactivation cancels a selection.
        const int s = findSelection();
        if (s >= 0)
            c.selections.erase(c.selections.begin() + s);
        respond(para_slot, para_raw, COT_DEACTIVATION_CON, s < 0);
        return;
    }
    CommandRequest req;
    req.ioa = o.ioa;
    req.type = type;
    req.value = (type == C_SE_NC_1 || type == C_SE_TC_1) ? o.value : static_cast<float>(o.state);
    req.qualifier = o.qualifier;
    req.client = c.client;
    req.group = c.group;
    req.mayCommand = c.mayCommand;
    if (o.hasTime) {
        req.hasTime = true;
        req.timeUnixMs = cp56ToUnixMs(o.time);
        const int64_t age = wallMs() - req.timeUnixMs;
        if (req.timeUnixMs < 0 || o.time.invalid
            || (config.maxCommandAgeMs > 0 && age > static_cast<int64_t>(config.maxCommandAgeMs))) {
            ++counters.refusals[REFUSAL_TIME_TAG];
            respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
            return;
        }
    }
    const int sel = findSelection();
    const bool expired = takeExpired();
    if (o.select) {
        req.mode = CommandMode::Select;
    } else if (sel >= 0 && c.selections[static_cast<size_t>(sel)].type == type) {
        req.mode = CommandMode::ExecuteSelected;
    } else if (expired || sel >= 0 || config.requireSelect) {
        if (sel >= 0)
            c.selections.erase(c.selections.begin() + sel);
        ++counters.refusals[REFUSAL_NOT_SELECTED];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    } else {
        req.mode = CommandMode::ExecuteDirect;
    }
    req.id = nextCommand++;
    CommandResult result = commandHandler ? commandHandler(commandContext, req) : CommandResult::Refused;
    if (c.fd < 0)
        return;
    if (!req.mayCommand && (result == CommandResult::Accept || result == CommandResult::AcceptPending))
        result = CommandResult::NotAllowed;
    const int sel2 = findSelection();
    if (req.mode != CommandMode::Select && sel2 >= 0)
        c.selections.erase(c.selections.begin() + sel2);
    switch (result) {
    case CommandResult::Accept:
    case CommandResult::AcceptPending:
        break;
    case CommandResult::UnknownIoa:
        ++counters.refusals[REFUSAL_UNKNOWN_IOA];
        respond(para_slot, para_raw, COT_UNKNOWN_IOA, true);
        return;
    default: {
        static const uint8_t kinds[] = { 0, 0, 0, REFUSAL_LINK_DOWN, REFUSAL_OUT_OF_LIMITS, REFUSAL_LOCAL,
            REFUSAL_NOT_ALLOWED, REFUSAL_REFUSED };
        ++counters.refusals[kinds[static_cast<size_t>(result)]];
        respond(para_slot, para_raw, COT_ACTIVATION_CON, true);
        return;
    }
    }
    ++counters.commandsAccepted;
    respond(para_slot, para_raw, COT_ACTIVATION_CON, false);
    if (req.mode == CommandMode::Select) {
        const int s = findSelection();
        Selection selection { o.ioa, type, para_now + static_cast<int64_t>(config.selectTimeoutMs) };
        if (s >= 0)
            c.selections[static_cast<size_t>(s)] = selection;
        else if (c.selections.size() < kMaxSelections)
            c.selections.push_back(selection);
        return;
    }
    if (result == CommandResult::Accept) {
        respond(para_slot, para_raw, COT_ACTIVATION_TERM, false);
        return;
    }
    if (pending.size() >= kMaxPending)
        pending.erase(pending.begin());
    pending[req.id] = Pending { c.id, para_raw };
}

void Server::Impl::pushEvent(Group& para_g, const Event& para_e)
{
    ++para_g.counters.eventsQueued;
    ++counters.eventsQueued;
    if (para_g.buffer.size() >= config.eventBuffer) {
        // Full: the oldest not yet sent goes (the ones in flight are owed their acknowledgement).
        ++para_g.counters.eventsDropped;
        ++counters.eventsDropped;
        if (para_g.inFlight < para_g.buffer.size())
            para_g.buffer.erase(para_g.buffer.begin() + static_cast<std::ptrdiff_t>(para_g.inFlight));
        else
            return;
    }
    para_g.buffer.push_back(para_e);
}

void Server::Impl::drainInputs()
{
    std::vector<Event> events;
    std::vector<uint32_t> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.swap(queuedEvents);
        done.swap(completions);
    }
    for (const Event& e : events)
        for (Group& g : groups)
            pushEvent(g, e);
    for (uint32_t id : done) {
        auto it = pending.find(id);
        if (it == pending.end())
            continue;
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd >= 0 && conns[i].id == it->second.connection)
                respond(i, it->second.command, COT_ACTIVATION_TERM, false);
        pending.erase(it);
    }
}

bool Server::Impl::nextInterrogationAsdu(Connection& para_c, AsduWriter* para_w)
{
    const std::vector<PointDef>& points = config.points;
    auto member = [&para_c](const PointDef& p) {
        return para_c.qoi == kQoiStation || (p.groups & (1u << (para_c.qoi - kQoiGroupFirst))) != 0;
    };
    while (para_c.cursor < points.size() && !member(points[para_c.cursor]))
        ++para_c.cursor;
    if (para_c.cursor >= points.size())
        return false;
    const PointKind kind = points[para_c.cursor].kind;
    AsduHeader h;
    h.type = kind == PointKind::MeasuredFloat ? M_ME_NC_1 : kind == PointKind::SinglePoint ? M_SP_NA_1 : M_DP_NA_1;
    h.cause = para_c.qoi;
    h.commonAddress = config.commonAddress;
    para_w->begin(h);
    std::lock_guard<std::mutex> lock(mutex);
    while (para_c.cursor < points.size() && para_w->fits()) {
        const PointDef& p = points[para_c.cursor];
        if (member(p)) {
            if (p.kind != kind)
                break;
            const Event e = eventOf(p, values[para_c.cursor]);
            InfoObject o = e.object;
            o.hasTime = false;
            para_w->add(o);
        }
        ++para_c.cursor;
    }
    return true;
}

void Server::Impl::sendAsdu(
    size_t para_slot, const uint8_t* para_data, size_t para_size, uint32_t para_events, int64_t para_now)
{
    Connection& c = conns[para_slot];
    if (c.session.send(para_data, para_size, para_now) < 0)
        return;
    c.inFlight.push_back(para_events);
    ++counters.asduOut[knownTypeIndex(para_data[0])];
}

void Server::Impl::pump(size_t para_slot, int64_t para_now)
{
    Connection& c = conns[para_slot];
    Group& g = groups[static_cast<size_t>(c.group)];
    while (c.session.canSend()) {
        if (!c.responses.empty()) {
            const std::vector<uint8_t> a = std::move(c.responses.front());
            c.responses.pop_front();
            sendAsdu(para_slot, a.data(), a.size(), 0, para_now);
            continue;
        }
        if (g.active == static_cast<int>(para_slot) && g.buffer.size() > g.inFlight) {
            const Event& first = g.buffer[g.inFlight];
            AsduHeader h;
            h.type = first.type;
            h.cause = first.cause;
            h.commonAddress = config.commonAddress;
            AsduWriter w;
            w.begin(h);
            size_t n = 0;
            while (g.inFlight + n < g.buffer.size() && w.fits()) {
                const Event& e = g.buffer[g.inFlight + n];
                if (e.type != first.type || e.cause != first.cause)
                    break;
                w.add(e.object);
                ++n;
            }
            g.inFlight += n;
            sendAsdu(para_slot, w.data(), w.size(), static_cast<uint32_t>(n), para_now);
            continue;
        }
        if (c.interrogating) {
            AsduWriter w;
            if (nextInterrogationAsdu(c, &w)) {
                sendAsdu(para_slot, w.data(), w.size(), 0, para_now);
            } else {
                c.interrogating = false;
                respond(para_slot, c.interrogationCommand, COT_ACTIVATION_TERM, false);
            }
            continue;
        }
        break;
    }
}

void Server::Impl::publish()
{
    for (size_t i = 0; i < groups.size(); ++i) {
        Group& g = groups[i];
        GroupCounters& gc = g.counters;
        gc.buffered = static_cast<uint32_t>(g.buffer.size());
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
            gc.blocked = gc.unackedSent >= config.session.k;
        }
        counters.groups[i] = gc;
    }
    uint32_t open = 0;
    for (const Connection& c : conns)
        open += c.fd >= 0;
    counters.connectionsOpen = open;
    std::lock_guard<std::mutex> lock(mutex);
    published = counters;
}

} // namespace vexa::iec104
