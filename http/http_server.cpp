// The HTTP server on libmicrohttpd: one internal polling thread (epoll) with
// suspend/resume, so an event stream with nothing to send is parked instead
// of polled, and a client that does not read only fills its own socket.

#include <vexa/http_server.h>

#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

bool parsePort(std::string_view text, int* port)
{
    int value = -1;
    // from_chars stops at the first character that is no digit, so the end has to be compared:
    // "80x" is refused. port is written only on success.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

// The address of a sockaddr, an IPv4-mapped IPv6 one as IPv4.
bool clientAddress(const void* sockaddr, int* family, const uint8_t** bytes)
{
    // bytes will point into the caller's sockaddr, not at a copy, so it is valid only as long as
    // that is.
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    if (sa->sa_family == AF_INET) {
        *family = AF_INET;
        *bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        // A dual-stack socket reports IPv4 clients in this form, with the IPv4 address in the last
        // 4 of the 16 bytes; unwrapping it lets an IPv4 network in the allow list match them.
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
            *family = AF_INET;
            *bytes = reinterpret_cast<const uint8_t*>(in6) + 12;
        } else {
            *family = AF_INET6;
            *bytes = reinterpret_cast<const uint8_t*>(in6);
        }
        return true;
    }
    return false;
}

bool inNetwork(const HttpNetwork& net, int family, const uint8_t* bytes)
{
    if (net.family != family)
        return false;
    int bits = net.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        // Both sides are masked, so host bits in the configured address do not matter. A /20
        // compares bytes 0 and 1 whole and byte 2 with mask 0xf0; a /0 compares nothing and
        // matches its whole family.
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((bytes[i] & mask) != (net.address[i] & mask))
            return false;
    }
    return true;
}

// An event name as the stream sends it: [A-Za-z0-9_.-], others '_'.
void assignName(std::string* out, std::string_view name)
{
    if (name.empty())
        name = "message";
    out->assign(name);
    for (char& c : *out) {
        // A line break left in the name would end the event field and have the rest read as
        // another field.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == '-';
        if (!ok)
            c = '_';
    }
}

void appendNumber(std::string* out, uint64_t value)
{
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out->append(buf, end);
}

// "data:" lines: every CR, LF or CR LF of the text starts another one.
void appendData(std::string* out, std::string_view data)
{
    out->append("data: ");
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            // CR LF is one break, not two: "a\r\nb" becomes "data: a" and "data: b" without an
            // empty data line between them.
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            out->append("\ndata: ");
        } else {
            out->push_back(c);
        }
    }
    out->append("\n\n");
}

} // namespace

// --- the allow list and the listen address -----------------------------------------

int httpParseNetwork(std::string_view text, HttpNetwork* out, std::string* error)
{
    HttpNetwork net;
    std::string_view addr = text;
    int prefix = -1;
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        const std::string_view p = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0) {
            *error = "bad prefix length in \"" + std::string(text) + "\"";
            return -1;
        }
    }
    const std::string a(addr);
    if (inet_pton(AF_INET, a.c_str(), net.address) == 1) {
        net.family = AF_INET;
    } else if (inet_pton(AF_INET6, a.c_str(), net.address) == 1) {
        net.family = AF_INET6;
    } else {
        *error = "not an IPv4 or IPv6 address: \"" + a + "\"";
        return -1;
    }
    const int max = net.family == AF_INET ? 32 : 128;
    if (prefix > max) {
        *error = "prefix length over " + std::to_string(max) + " in \"" + std::string(text) + "\"";
        return -1;
    }
    // No slash left prefix at -1, which now means a single host: 32 or 128 bits. out is written
    // only once everything has been checked.
    net.prefix = prefix < 0 ? max : prefix;
    *out = net;
    return 1;
}

// An empty list refuses everyone, as does an address family other than IPv4 or IPv6; start()
// therefore fills an empty list with the loopback networks.
bool httpAllowed(const std::vector<HttpNetwork>& allow, const void* sockaddr)
{
    int family = 0;
    const uint8_t* bytes = nullptr;
    if (!clientAddress(sockaddr, &family, &bytes))
        return false;
    for (const HttpNetwork& net : allow) {
        if (inNetwork(net, family, bytes))
            return true;
    }
    return false;
}

int httpParseListen(std::string_view text, std::string* address, int* port, std::string* error)
{
    std::string_view addr;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "expected [IPv6]:PORT, not \"" + std::string(text) + "\"";
            return -1;
        }
        // "[::1]:8080" has its closing bracket at index 4, so the address is the 3 characters from
        // index 1 and the port starts at index 6.
        addr = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the last group.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            *error = "expected ADDR:PORT (an IPv6 address in brackets), not \"" + std::string(text) + "\"";
            return -1;
        }
        addr = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    uint8_t scratch[16];
    const std::string a(addr);
    const int family = addr.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, a.c_str(), scratch) != 1) {
        *error = "not an IP address: \"" + a + "\"";
        return -1;
    }
    // The last check that can fail, and parsePort writes only on success, so an error leaves both
    // port and address as they were.
    if (!parsePort(portText, port)) {
        *error = "port not in 0..65535: \"" + std::string(portText) + "\"";
        return -1;
    }
    *address = a;
    return 1;
}

// --- published text ---------------------------------------------------------------

void HttpText::publish(std::string_view text)
{
    // Copied before the lock is taken; and because next is declared before the lock, it is
    // destroyed after it, so a last reference to the old text is also freed outside the mutex.
    auto next = std::make_shared<const std::string>(text);
    std::lock_guard lock(mutex_);
    text_.swap(next);
    // the old text is let go here, or by the last response still sending it
}

std::shared_ptr<const std::string> HttpText::snapshot() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

// The reply shares the text instead of copying it, so a publish during sending does not disturb
// it. context must stay a valid HttpTextRoute while the route is served.
void httpServeText(void* context, const HttpRequest&, HttpReply& reply)
{
    const auto* route = static_cast<const HttpTextRoute*>(context);
    reply.shared = route->text->snapshot();
    if (!reply.shared) {
        reply.status = 503;
        reply.body = "not published yet\n";
        return;
    }
    reply.contentType = route->contentType;
}

// --- the event ring -----------------------------------------------------------------

HttpEventRing::HttpEventRing(size_t capacity)
    : entries_(capacity == 0 ? 1 : capacity)
{
}

uint64_t HttpEventRing::publish(std::string_view name, std::string_view data)
{
    // Held to the end, because wake_ is used after mutex_ is released: a second publisher would
    // otherwise swap the list during the loop. The order is publishMutex_ first, then mutex_, as
    // in stop(); turning it round in one place could deadlock.
    std::lock_guard publisher(publishMutex_);
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++last_;
        // Ids start at 1, so id n lives in slot (n - 1) % capacity: with 4 slots, id 5 overwrites
        // id 1.
        Entry& e = entries_[(id - 1) % entries_.size()];
        e.id = id;
        assignName(&e.name, name);
        e.data.assign(data);
        // The swap takes the parked connections and leaves waiting_ an empty vector with storage
        // from earlier rounds, so each parked stream is resumed once per suspend.
        wake_.clear();
        wake_.swap(waiting_);
    }
    // Every connection in wake_ is suspended and stays so until resumed here:
    // it cannot close in between.
    for (MHD_Connection* c : wake_)
        MHD_resume_connection(c);
    wakeups_.fetch_add(wake_.size(), std::memory_order_relaxed);
    return id;
}

uint64_t HttpEventRing::lastId() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

size_t HttpEventRing::size() const
{
    std::lock_guard lock(mutex_);
    // Ids run without gaps from 1, so last_ is also the number published until the ring is full.
    return last_ < entries_.size() ? last_ : entries_.size();
}

// Formats events after *next into out, moves *next along and tells whether anything was added. The
// caller must hold mutex_, which this does not take itself.
bool HttpEventRing::fill(uint64_t* next, std::string* out, size_t maxBytes) const
{
    const size_t before = out->size();
    const uint64_t cap = entries_.size();
    // With 4 slots and last_ at 10, ids 7 to 10 are held. A client at 6 simply goes on with 7; one
    // at 3 gets a gap with missed 3 (ids 4, 5 and 6) and resume 7.
    const uint64_t oldest = last_ > cap ? last_ - cap + 1 : 1;
    if (*next > last_ || (*next + 1 < oldest && last_ > 0)) {
        // Fell out of the ring, or an id this ring never issued (a restarted
        // producer): say so, then everything still held.
        const uint64_t missed = *next > last_ ? 0 : oldest - (*next + 1);
        out->append("event: gap\ndata: {\"missed\":");
        appendNumber(out, missed);
        out->append(",\"resume\":");
        appendNumber(out, oldest);
        out->append("}\n\n");
        *next = oldest - 1;
    }
    // The limit is tested before an event, not within it, so an event is never split here and the
    // last one may run past maxBytes. What is left follows on the next call.
    while (*next < last_ && out->size() - before < maxBytes) {
        const Entry& e = entries_[*next % cap];
        out->append("id: ");
        appendNumber(out, e.id);
        out->append("\nevent: ");
        out->append(e.name);
        out->push_back('\n');
        appendData(out, e.data);
        ++*next;
    }
    return out->size() != before;
}

// --- the server -------------------------------------------------------------------

struct HttpServer::Stream {
    // Created by stream() and deleted by freeStream(). Only the daemon's thread touches it, so
    // pending and sent need no lock.
    HttpServer* server;
    HttpEventRing* ring;
    MHD_Connection* connection;
    uint64_t next; // the last id sent
    std::string pending; // formatted, not yet handed to libmicrohttpd
    size_t sent = 0; // of pending
};

// Static callbacks in the form libmicrohttpd's C interface takes; cls brings back the HttpServer,
// Stream or string pointer that was registered with each.
struct HttpServerAccess {
    static MHD_Result accept(void* cls, const struct sockaddr* addr, socklen_t)
    {
        auto* self = static_cast<HttpServer*>(cls);
        if (httpAllowed(self->config_.allow, addr))
            return MHD_YES;
        self->refused_.fetch_add(1, std::memory_order_relaxed);
        return MHD_NO;
    }

    static void notify(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<HttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->clients_.fetch_add(1, std::memory_order_relaxed);
            // A fixed send buffer: what a client that does not read can hold
            // in the kernel, instead of the megabytes autotuning grows to.
            const int size = static_cast<int>(self->config_.sendBuffer);
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (size > 0 && info)
                setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED)
            self->clients_.fetch_sub(1, std::memory_order_relaxed);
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

    // body is not copied (MHD_RESPMEM_PERSISTENT), so it must outlive the response; the callers
    // pass string literals.
    static MHD_Result plain(HttpServer* self, MHD_Connection* connection, unsigned status, const char* body)
    {
        MHD_Response* response
            = MHD_create_response_from_buffer(strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
        if (status == 405)
            MHD_add_response_header(response, "Allow", "GET, HEAD");
        return queue(self, connection, status, response);
    }

    static ssize_t read(void* cls, uint64_t, char* buf, size_t max)
    {
        auto* s = static_cast<HttpServer::Stream*>(cls);
        // New events are formatted only when the previous block is fully handed over. The ring's
        // lock covers just this part, so publishers do not wait for the copying below.
        if (s->sent == s->pending.size()) {
            s->pending.clear();
            s->sent = 0;
            std::lock_guard lock(s->ring->mutex_);
            if (s->ring->stopping_)
                return MHD_CONTENT_READER_END_OF_STREAM;
            if (!s->ring->fill(&s->next, &s->pending, STREAM_FILL_BYTES)) {
                // Nothing new: park until the next publish resumes it. Suspended
                // under the ring's lock, so that resume always follows suspend.
                s->ring->waiting_.push_back(s->connection);
                MHD_suspend_connection(s->connection);
                // Zero means no data for now, not the end; the daemon asks again once the
                // connection is resumed.
                return 0;
            }
        }
        // With 20000 bytes pending and max 16384, one call hands over 16384 and the next the
        // remaining 3616.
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

    static MHD_Result stream(HttpServer* self, MHD_Connection* connection, HttpEventRing* ring)
    {
        if (self->streams_.load(std::memory_order_relaxed) >= self->config_.maxStreams)
            return plain(self, connection, 503, "too many event streams\n");
        // A new client starts at the newest id and gets only what is published from now on.
        auto* s = new HttpServer::Stream { self, ring, connection, ring->lastId(), {}, 0 };
        // A reconnecting client names the last event it got and resumes after it; a value that is
        // not wholly a number is ignored. An id outside the ring is handled in fill() with a gap
        // event.
        const char* last = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID");
        if (last) {
            uint64_t id = 0;
            const char* end = last + strlen(last);
            auto [p, ec] = std::from_chars(last, end, id);
            if (ec == std::errc() && p == end)
                s->next = id;
        }
        s->pending.reserve(STREAM_FILL_BYTES + 1024);
        // The first block: the reconnection delay, so that the client sees the
        // headers at once even when nothing is published for a while.
        s->pending = "retry: 2000\n\n";
        MHD_Response* response
            = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK_BYTES, read, s, freeStream);
        if (!response) {
            // No response owns s yet, so freeStream() will not run for it.
            delete s;
            return MHD_NO;
        }
        // Counted before queueing, since a failed queueing already runs freeStream(), which counts
        // down.
        self->streams_.fetch_add(1, std::memory_order_relaxed);
        MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
        MHD_add_response_header(response, "X-Accel-Buffering", "no");
        return queue(self, connection, 200, response);
    }

    static MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
        const char*, size_t*, void** req_cls)
    {
        // Only its address matters, as a non-null mark in req_cls; the value is never read.
        static int headersSeen;
        auto* self = static_cast<HttpServer*>(cls);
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
        if (!route) {
            self->notFound_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 404, "not found\n");
        }
        if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
            self->badMethod_.fetch_add(1, std::memory_order_relaxed);
            return plain(self, connection, 405, "method not allowed\n");
        }
        if (*req_cls == nullptr) {
            // First call, the headers only: answer on the next, the request complete.
            *req_cls = &headersSeen;
            return MHD_YES;
        }
        if (route->ring)
            return stream(self, connection, route->ring);

        HttpReply reply;
        route->handler.handle(route->handler.context, HttpRequest { path, m }, reply);
        MHD_Response* response = nullptr;
        size_t size = 0;
        if (reply.shared) {
            // The response is sent after this call returns, so a reference on the heap keeps the
            // text alive until freeShared() drops it.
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
        // HEAD gets the headers alone, so its body size is not counted.
        if (m == MHD_HTTP_METHOD_GET)
            self->bytes_.fetch_add(size, std::memory_order_relaxed);
        return queue(self, connection, reply.status, response);
    }
};

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::route(std::string path, HttpHandler handler)
{
    routes_.push_back(Route { std::move(path), handler, nullptr });
}

// The ring is not owned and must outlive the serving; a non-null ring is what makes handle()
// stream instead of calling the handler.
void HttpServer::eventStream(std::string path, HttpEventRing* ring)
{
    routes_.push_back(Route { std::move(path), HttpHandler {}, ring });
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
    // Checked before the cast to 16 bits below, which would turn 65536 into 0.
    if (config_.port < 0 || config_.port > 65535) {
        *error = "port not in 0..65535: " + std::to_string(config_.port);
        return -1;
    }

    sockaddr_storage addr {};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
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
    // stop() leaves stopping_ set, and a stream would end at once after a restart without this
    // reset. The reserve spares read() an allocation while it holds the ring's lock.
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
    // Callbacks may run before this returns, so config_, the rings and the log are set up first.
    // The port argument is 0 because the socket address carries the port.
    daemon_ = MHD_start_daemon(flags, 0, HttpServerAccess::accept, this, HttpServerAccess::handle, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(config_.maxConnections), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(config_.timeoutSeconds), MHD_OPTION_NOTIFY_CONNECTION, HttpServerAccess::notify, this,
        MHD_OPTION_EXTERNAL_LOGGER, HttpServerAccess::log, this, MHD_OPTION_END);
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
    // Port 0 lets the system choose, so the bound port is asked for.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : config_.port;
    return 1;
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
            // Set under the lock that read() holds while it tests the flag and parks, so no stream
            // can park after waiting_ has been taken.
            r.ring->stopping_ = true;
            r.ring->wake_.clear();
            r.ring->wake_.swap(r.ring->waiting_);
        }
        for (MHD_Connection* c : r.ring->wake_)
            MHD_resume_connection(c);
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    port_ = -1;
}

// Each counter is read on its own, so the set is not one moment's picture: bytes may already
// include a reply whose request is not yet counted.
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
    return c;
}
