// The HTTP server on libmicrohttpd, driven by the server's own thread (epoll,
// suspend/resume: an event stream with nothing to send is parked instead of
// polled, and a client that does not read only fills its own socket). Every
// libmicrohttpd callback runs on that thread, and so does the keeping of the
// connection table between its rounds: nothing there needs a lock.

#include <vexa/clocks.h>
#include <vexa/http_server.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "http_parts.h"

// Serves a list of routes over HTTP with libmicrohttpd, each route being either a handler that
// fills one reply or an event ring streamed to its clients. Control enters through the
// HttpServerAccess callbacks: accept checks the allow list, handle picks the route, and read feeds
// a stream from its ring. Publishers on other threads meet the daemon at the ring's mutexes, where
// a stream with nothing to send is listed, suspended and later resumed. Routes have to be added
// before start(), since handle walks the list without a lock. stop() resumes parked streams before
// it ends the daemon.
const char* const HTTP_CONTENT_SECURITY_POLICY
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

namespace {

constexpr size_t STREAM_FILL_BYTES = 16 * 1024; // formatted ahead per stream, at most about this
constexpr size_t STREAM_BLOCK_BYTES = 16 * 1024; // what libmicrohttpd asks for at a time
constexpr int32_t SERVE_ROUND_MS = 100; // the deadlines are kept to about this

// Called from queue(), through which each response passes, so error pages and event streams carry
// these headers as well.
void addSecurityHeaders(MHD_Response* response)
{
    MHD_add_response_header(response, "Content-Security-Policy", HTTP_CONTENT_SECURITY_POLICY);
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
}

} // namespace

// --- the server -------------------------------------------------------------------

// One connection of the table.
struct HttpServer::Conn {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    int family = 0;
    uint8_t address[16] = {};
    bool reserved = false; // on a reserved slot: reserved routes only, then closed
    bool closing = false; // shut down by the table, not yet gone
    bool keptAlive = false; // a request before this one
    bool requestLine = false; // the current request's line is in
    bool badTarget = false; // the current request's target broke the rules
    size_t targetSize = 0; // its length as sent
    enum State { WAITING, ACTIVE, STREAM } state = WAITING;
    int64_t sinceNs = 0; // waiting since: the connection, the last answer, or the request line
};

struct HttpServer::Stream {
    HttpServer* server;
    HttpEventRing* ring;
    MHD_Connection* connection;
    uint64_t next; // the last id sent
    std::string pending; // formatted, not yet handed to libmicrohttpd
    size_t sent = 0; // of pending
    int64_t endNs = 0; // the monotonic time it is ended at its next read; 0: never
};

namespace {

} // namespace

struct HttpServerAccess {
    // Closes a connection from the table: its socket shut down, so that
    // libmicrohttpd sees the end on its next round and closes it (the
    // descriptor stays its own to close).
    static void shut(HttpServer::Conn* c)
    {
        c->closing = true;
        shutdown(c->fd, SHUT_RDWR);
    }

    static bool older(const HttpServer::Conn* a, const HttpServer::Conn* b) { return !b || a->sinceNs < b->sinceNs; }

    // A new client: a slot in the table, another's that waits given up for
    // it, a reserved slot, or none (closed at once).
    static MHD_Result accept(void* cls, const struct sockaddr* addr, socklen_t)
    {
        auto* self = static_cast<HttpServer*>(cls);
        int family = 0;
        const uint8_t* bytes = nullptr;
        if (!httpAllowed(self->config_.allow, addr) || !clientAddress(addr, &family, &bytes)) {
            self->refused_.fetch_add(1, std::memory_order_relaxed);
            return MHD_NO;
        }
        const size_t size = family == AF_INET ? 4 : 16;
        unsigned general = 0, reserved = 0, mine = 0;
        HttpServer::Conn *oldest = nullptr, *oldestMine = nullptr, *oldestReserved = nullptr;
        for (HttpServer::Conn* c : self->conns_) {
            if (c->closing)
                continue;
            const bool waiting = c->state == HttpServer::Conn::WAITING;
            if (c->reserved) {
                ++reserved;
                if (waiting && older(c, oldestReserved))
                    oldestReserved = c;
                continue;
            }
            ++general;
            const bool same = c->family == family && memcmp(c->address, bytes, size) == 0;
            mine += same;
            if (waiting && older(c, oldest))
                oldest = c;
            if (waiting && same && older(c, oldestMine))
                oldestMine = c;
        }
        const HttpConfig& k = self->config_;
        const unsigned perClient = k.maxPerClient ? std::min(k.maxPerClient, k.maxConnections) : k.maxConnections;
        HttpServer::Conn* victim = nullptr;
        bool onReserved = false;
        if (mine >= perClient || general >= k.maxConnections) {
            // Over its own cap: one of its own gives way; the table full: the
            // longest waiting of all.
            victim = mine >= perClient ? oldestMine : oldest;
            onReserved = victim == nullptr;
        }
        if (onReserved && reserved >= k.reservedSlots) {
            victim = k.reservedSlots ? oldestReserved : nullptr;
            if (!victim) {
                self->full_.fetch_add(1, std::memory_order_relaxed);
                return MHD_NO;
            }
        }
        if (victim) {
            self->gaveWay_.fetch_add(1, std::memory_order_relaxed);
            shut(victim);
        }
        self->pendingFamily_ = family;
        memcpy(self->pendingAddress_, bytes, size);
        self->pendingReserved_ = onReserved;
        return MHD_YES;
    }

    static HttpServer::Conn* conn(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<HttpServer::Conn*>(info->socket_context) : nullptr;
    }

    // The request line is in: the rest of the header within the deadline
    // (a connection kept alive has been waiting idle until now); the target
    // checked as sent, before libmicrohttpd decodes it.
    static void* requestLine(void*, const char* uri, MHD_Connection* connection)
    {
        if (HttpServer::Conn* c = conn(connection)) {
            c->requestLine = true;
            if (c->keptAlive)
                c->sinceNs = clockMonotonicNs();
            c->badTarget = !isTarget(uri);
            c->targetSize = strlen(uri);
        }
        return nullptr;
    }

    // A request is over (answered, or its connection gone): waiting again.
    static void completed(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
    {
        if (HttpServer::Conn* c = conn(connection)) {
            c->state = HttpServer::Conn::WAITING;
            c->keptAlive = true;
            c->requestLine = false;
            c->badTarget = false;
            c->sinceNs = clockMonotonicNs();
        }
    }

    static void notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<HttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->clients_.fetch_add(1, std::memory_order_relaxed);
            auto* c = new HttpServer::Conn;
            c->connection = connection;
            c->family = self->pendingFamily_;
            memcpy(c->address, self->pendingAddress_, sizeof c->address);
            c->reserved = self->pendingReserved_;
            c->sinceNs = clockMonotonicNs();
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = info ? info->connect_fd : -1;
            self->conns_.push_back(c);
            *socketContext = c;
            // A fixed send buffer: what a client that does not read can hold
            // in the kernel, instead of the megabytes autotuning grows to.
            const int size = static_cast<int>(self->config_.sendBuffer);
            if (size > 0 && c->fd >= 0)
                setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->clients_.fetch_sub(1, std::memory_order_relaxed);
            auto* c = static_cast<HttpServer::Conn*>(*socketContext);
            auto& v = self->conns_;
            v.erase(std::remove(v.begin(), v.end(), c), v.end());
            delete c;
            *socketContext = nullptr;
        }
    }

    // libmicrohttpd's messages: kept while starting (the reason a start
    // failed), dropped afterwards: a client's malformed request is its own
    // affair, and the counters tell the rest.
    static void log(void* cls, const char* fmt, va_list ap)
    {
        auto* self = static_cast<HttpServer*>(cls);
        std::lock_guard lock(self->logMutex_);
        if (!self->logging_)
            return;
        char buf[256];
        vsnprintf(buf, sizeof buf, fmt, ap);
        self->log_ = buf;
        while (!self->log_.empty() && (self->log_.back() == '\n' || self->log_.back() == '\r'))
            self->log_.pop_back();
    }

    static void freeString(void* cls) { delete static_cast<std::string*>(cls); }
    static void freeShared(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

    static MHD_Result queue(HttpServer* self, MHD_Connection* connection, unsigned status, MHD_Response* response)
    {
        addSecurityHeaders(response);
        const MHD_Result r = MHD_queue_response(connection, status, response);
        // Gives up only this function's reference: the daemon keeps the response until it is sent,
        // then runs its free callback. After a failed queueing the callback runs here.
        MHD_destroy_response(response);
        self->requests_.fetch_add(1, std::memory_order_relaxed);
        return r;
    }

    // close: the connection ends with this answer ("Connection: close"),
    // whatever the client asked for.
    static MHD_Result plain(
        HttpServer* self, MHD_Connection* connection, unsigned status, const char* body, bool close = false)
    {
        MHD_Response* response
            = MHD_create_response_from_buffer(strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
        if (close)
            MHD_add_response_header(response, "Connection", "close");
        if (status == 405)
            MHD_add_response_header(response, "Allow", "GET, HEAD");
        return queue(self, connection, status, response);
    }

    static ssize_t read(void* cls, uint64_t, char* buf, size_t max)
    {
        auto* s = static_cast<HttpServer::Stream*>(cls);
        if (s->sent == s->pending.size()) {
            s->pending.clear();
            s->sent = 0;
            std::lock_guard lock(s->ring->mutex_);
            if (s->ring->stopping_ || (s->endNs && clockMonotonicNs() >= s->endNs))
                return MHD_CONTENT_READER_END_OF_STREAM;
            if (!s->ring->fill(&s->next, &s->pending, STREAM_FILL_BYTES)) {
                // Nothing new: park until the next publish resumes it. Suspended
                // under the ring's lock, so that resume always follows suspend.
                s->ring->waiting_.push_back(s->connection);
                MHD_suspend_connection(s->connection);
                return 0;
            }
        }
        const size_t n = std::min(max, s->pending.size() - s->sent);
        memcpy(buf, s->pending.data() + s->sent, n);
        s->sent += n;
        s->server->bytes_.fetch_add(n, std::memory_order_relaxed);
        return static_cast<ssize_t>(n);
    }

    static void freeStream(void* cls)
    {
        auto* s = static_cast<HttpServer::Stream*>(cls);
        s->server->streams_.fetch_sub(1, std::memory_order_relaxed);
        delete s;
    }

    static MHD_Result stream(
        HttpServer* self, MHD_Connection* connection, HttpServer::Conn* c, HttpEventRing* ring, size_t backlog)
    {
        if (self->streams_.load(std::memory_order_relaxed) >= self->config_.maxStreams) {
            self->busy_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 503, "too many event streams\n", true);
        }
        // Without a Last-Event-ID: the backlog's last events held, then what comes.
        const uint64_t lastId = ring->lastId();
        const uint64_t held = std::min<uint64_t>(backlog, ring->size());
        auto* s = new HttpServer::Stream { self, ring, connection, lastId - held, {}, 0, 0 };
        if (self->config_.streamSeconds)
            s->endNs = clockMonotonicNs() + static_cast<int64_t>(self->config_.streamSeconds) * 1000000000;
        s->pending.reserve(STREAM_FILL_BYTES + 1024);
        // The first block: the reconnection delay, so that the client sees the
        // headers at once even when nothing is published for a while.
        s->pending = "retry: 2000\n\n";
        const char* last = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID");
        if (last) {
            uint64_t id = 0;
            if (parseEventId(last, &id)) {
                s->next = id;
            } else {
                // Not an id this server issues: where the client was is not
                // known. Every event so far counts as missed, and the stream
                // goes on from the next one.
                s->next = lastId;
                s->pending.append("event: gap\ndata: {\"missed\":");
                appendNumber(&s->pending, lastId);
                s->pending.append(",\"resume\":");
                appendNumber(&s->pending, lastId + 1);
                s->pending.append("}\n\n");
            }
        }
        MHD_Response* response
            = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK_BYTES, read, s, freeStream);
        if (!response) {
            delete s;
            return MHD_NO;
        }
        self->streams_.fetch_add(1, std::memory_order_relaxed);
        if (c)
            c->state = HttpServer::Conn::STREAM; // not waiting, however long it lasts
        MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
        MHD_add_response_header(response, "X-Accel-Buffering", "no");
        return queue(self, connection, 200, response);
    }

    static bool authorized(MHD_Connection* connection, const HttpBasicAuth& auth)
    {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(connection, &password);
        const bool ok = user && password && auth.check(user, password);
        if (password) {
            // Not left in freed memory.
            volatile char* p = password;
            while (*p)
                *p++ = 0;
            MHD_free(password);
        }
        if (user)
            MHD_free(user);
        return ok;
    }

    // 401 with the Basic challenge (RFC 7617), the body discarded.
    static MHD_Result challenge(HttpServer* self, MHD_Connection* connection, bool close)
    {
        static const char body[] = "unauthorized\n";
        MHD_Response* response
            = MHD_create_response_from_buffer(sizeof body - 1, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
        MHD_add_response_header(response, "WWW-Authenticate", "Basic realm=\"vexa-link\", charset=\"UTF-8\"");
        if (close)
            MHD_add_response_header(response, "Connection", "close");
        return queue(self, connection, 401, response);
    }

    static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
        const char* version, const char*, size_t*, void** req_cls)
    {
        static int headersSeen;
        auto* self = static_cast<HttpServer*>(cls);
        HttpServer::Conn* c = conn(connection);
        if (*req_cls == nullptr) {
            // The header is in: no deadline now; the parsing rules, and what
            // a reserved slot may be used for, before anything else.
            if (c)
                c->state = HttpServer::Conn::ACTIVE;
            if (!c || c->badTarget || !c->requestLine || !isToken(method)
                || !headerIsStrict(connection, method, c->targetSize, version)) {
                self->badRequest_.fetch_add(1, std::memory_order_relaxed);
                return plain(self, connection, 400, "bad request\n", true);
            }
        }
        const bool reserved = c && c->reserved;
        const std::string_view m(method);
        const std::string_view path(url);
        const HttpServer::Route* route = nullptr;
        for (const auto& r : self->routes_) {
            if (r.path == path) {
                route = &r;
                break;
            }
        }
        // A path or method refused is answered as soon as the headers are in,
        // the rest of the request (a body) discarded and the connection closed.
        if (reserved && (!route || !route->reserved)) {
            self->busy_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 503, "busy\n", true);
        }
        if (!route) {
            self->notFound_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 404, "not found\n", reserved);
        }
        if (route->auth && !authorized(connection, *route->auth)) {
            self->unauthorized_.fetch_add(1, std::memory_order_relaxed);
            return challenge(self, connection, reserved);
        }
        if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
            self->badMethod_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 405, "method not allowed\n", reserved);
        }
        if (*req_cls == nullptr) {
            // First call, the headers only: answer on the next, the request complete.
            *req_cls = &headersSeen;
            return MHD_YES;
        }
        if (route->ring)
            return stream(self, connection, c, route->ring, route->backlog);

        HttpReply reply;
        route->handler.handle(route->handler.context, HttpRequest { path, m }, reply);
        MHD_Response* response = nullptr;
        size_t size = 0;
        if (reply.shared) {
            auto* keep = new std::shared_ptr<const std::string>(std::move(reply.shared));
            size = (*keep)->size();
            response = MHD_create_response_from_buffer_with_free_callback_cls(
                size, const_cast<char*>((*keep)->data()), freeShared, keep);
            if (!response)
                delete keep;
        } else {
            auto* keep = new std::string(std::move(reply.body));
            size = keep->size();
            response = MHD_create_response_from_buffer_with_free_callback_cls(size, keep->data(), freeString, keep);
            if (!response)
                delete keep;
        }
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
        if (reply.status == 503 || reserved)
            MHD_add_response_header(response, "Connection", "close");
        if (m == MHD_HTTP_METHOD_GET)
            self->bytes_.fetch_add(size, std::memory_order_relaxed);
        return queue(self, connection, reply.status, response);
    }
};

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::route(std::string path, HttpHandler handler, bool reserved, const HttpBasicAuth* auth)
{
    routes_.push_back(Route { std::move(path), handler, nullptr, 0, reserved, auth });
}

void HttpServer::eventStream(std::string path, HttpEventRing* ring, size_t backlog)
{
    routes_.push_back(Route { std::move(path), HttpHandler {}, ring, backlog });
}

int HttpServer::start(const HttpConfig& config, std::string* error)
{
    if (daemon_) {
        *error = "already serving";
        return -1;
    }
    config_ = config;
    if (config_.allow.empty()) {
        HttpNetwork net;
        std::string ignored;
        httpParseNetwork("127.0.0.0/8", &net, &ignored);
        config_.allow.push_back(net);
        httpParseNetwork("::1", &net, &ignored);
        config_.allow.push_back(net);
    }
    if (config_.port < 0 || config_.port > 65535) {
        *error = "port not in 0..65535: " + std::to_string(config_.port);
        return -1;
    }

    sockaddr_storage addr {};
    // No internal thread: the server's own runs libmicrohttpd and keeps the table.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (config_.address.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(config_.port));
        if (inet_pton(AF_INET6, config_.address.c_str(), &in6->sin6_addr) != 1) {
            *error = "not an IPv6 address: \"" + config_.address + "\"";
            return -1;
        }
        // "::" takes IPv4 clients too (seen as ::ffff:a.b.c.d); a single IPv6
        // address only IPv6 ones.
        flags |= IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(config_.port));
        if (inet_pton(AF_INET, config_.address.c_str(), &in4->sin_addr) != 1) {
            *error = "not an IPv4 address: \"" + config_.address + "\"";
            return -1;
        }
    }
    for (Route& r : routes_) {
        if (r.ring) {
            std::lock_guard lock(r.ring->mutex_);
            r.ring->stopping_ = false;
            r.ring->waiting_.reserve(config_.maxStreams);
        }
    }

    {
        std::lock_guard lock(logMutex_);
        logging_ = true;
        log_.clear();
    }
    // libmicrohttpd's own limit is the table's with room for the connections
    // the table has shut down and libmicrohttpd not yet closed.
    const unsigned table = config_.maxConnections + config_.reservedSlots;
    const bool tls = !config_.tlsCert.empty() || !config_.tlsKey.empty();
    if (tls) {
        if (config_.tlsCert.empty() || config_.tlsKey.empty()) {
            *error = "TLS needs both a certificate and its key";
            return -1;
        }
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = "this libmicrohttpd was built without TLS";
            return -1;
        }
        flags |= MHD_USE_TLS;
    }
    // The TLS options last, so that without TLS the list ends before them.
    daemon_ = MHD_start_daemon(flags, 0, HttpServerAccess::accept, this, HttpServerAccess::handle, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, 2 * table + 16,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(config_.timeoutSeconds), MHD_OPTION_NOTIFY_CONNECTION,
        HttpServerAccess::notify, this, MHD_OPTION_NOTIFY_COMPLETED, HttpServerAccess::completed, this,
        MHD_OPTION_URI_LOG_CALLBACK, HttpServerAccess::requestLine, this, MHD_OPTION_EXTERNAL_LOGGER,
        HttpServerAccess::log, this, tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, config_.tlsCert.c_str(),
        MHD_OPTION_HTTPS_MEM_KEY, config_.tlsKey.c_str(), MHD_OPTION_END);
    std::string logged;
    {
        std::lock_guard lock(logMutex_);
        logging_ = false;
        logged.swap(log_);
    }
    if (!daemon_) {
        const bool v6 = config_.address.find(':') != std::string::npos;
        *error = "cannot listen on " + (v6 ? "[" + config_.address + "]" : config_.address) + ":"
            + std::to_string(config_.port) + (logged.empty() ? "" : ": " + logged);
        return -1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : config_.port;
    stopping_.store(false);
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        port_ = -1;
        *error = std::string("cannot start the server's thread: ") + e.what();
        return -1;
    }
    return 1;
}

// The server's thread: libmicrohttpd's rounds (woken by the sockets, a
// resumed stream, or at the latest after SERVE_ROUND_MS), the table kept
// between them.
void HttpServer::serve()
{
    while (!stopping_.load()) {
        MHD_run_wait(daemon_, SERVE_ROUND_MS);
        keepTable();
    }
    // A last round: the streams stop() resumed end before the daemon stops.
    MHD_run_wait(daemon_, 0);
}

// The deadlines: a header not complete in headerSeconds, a connection idle
// on keep-alive for timeoutSeconds (libmicrohttpd's own timeout too, but a
// byte now and then resets that one).
void HttpServer::keepTable()
{
    const int64_t now = clockMonotonicNs();
    for (Conn* c : conns_) {
        if (c->closing || c->state != Conn::WAITING)
            continue;
        const bool idle = c->keptAlive && !c->requestLine;
        const unsigned limit = idle ? config_.timeoutSeconds : config_.headerSeconds;
        if (limit && now - c->sinceNs >= static_cast<int64_t>(limit) * 1000000000) {
            if (!idle)
                headerTimeouts_.fetch_add(1, std::memory_order_relaxed);
            HttpServerAccess::shut(c);
        }
    }
}

void HttpServer::stop()
{
    if (!daemon_)
        return;
    // Every parked stream is resumed, and ends at its next read, before the
    // daemon stops (libmicrohttpd must not stop with suspended connections).
    for (Route& r : routes_) {
        if (!r.ring)
            continue;
        std::lock_guard publisher(r.ring->publishMutex_);
        {
            std::lock_guard lock(r.ring->mutex_);
            r.ring->stopping_ = true;
            r.ring->wake_.clear();
            r.ring->wake_.swap(r.ring->waiting_);
        }
        for (MHD_Connection* c : r.ring->wake_)
            MHD_resume_connection(c);
    }
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    port_ = -1;
}

HttpCounters HttpServer::counters() const
{
    HttpCounters c;
    c.requests = requests_.load(std::memory_order_relaxed);
    c.refused = refused_.load(std::memory_order_relaxed);
    c.notFound = notFound_.load(std::memory_order_relaxed);
    c.badMethod = badMethod_.load(std::memory_order_relaxed);
    c.clients = clients_.load(std::memory_order_relaxed);
    c.streams = streams_.load(std::memory_order_relaxed);
    c.bytes = bytes_.load(std::memory_order_relaxed);
    c.badRequest = badRequest_.load(std::memory_order_relaxed);
    c.busy = busy_.load(std::memory_order_relaxed);
    c.unauthorized = unauthorized_.load(std::memory_order_relaxed);
    c.headerTimeouts = headerTimeouts_.load(std::memory_order_relaxed);
    c.gaveWay = gaveWay_.load(std::memory_order_relaxed);
    c.full = full_.load(std::memory_order_relaxed);
    return c;
}
