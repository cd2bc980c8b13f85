// The HTTP server on libmicrohttpd, driven by the server's own thread (epoll,
// suspend/resume: an event stream with nothing to send is parked instead of
// polled, and a client that does not read only fills its own socket). Every
// libmicrohttpd callback runs on that thread, and so does the keeping of the
// connection table between its rounds: nothing there needs a lock.

#include <vexa/http_server.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <crypt.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

const char* const HTTP_CONTENT_SECURITY_POLICY
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

namespace {

constexpr size_t STREAM_FILL_BYTES = 16 * 1024; // formatted ahead per stream, at most about this
constexpr size_t STREAM_BLOCK_BYTES = 16 * 1024; // what libmicrohttpd asks for at a time
constexpr int32_t SERVE_ROUND_MS = 100; // the deadlines are kept to about this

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
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

// The address of a sockaddr, an IPv4-mapped IPv6 one as IPv4.
bool clientAddress(const void* sockaddr, int* family, const uint8_t** bytes)
{
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    if (sa->sa_family == AF_INET) {
        *family = AF_INET;
        *bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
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
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            out->append("\ndata: ");
        } else {
            out->push_back(c);
        }
    }
    out->append("\n\n");
}

// --- the parsing rules (RFC 9112, RFC 9110) ---

// A field name is a token: no whitespace (none before the colon either), no
// control byte.
bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

// A field value: visible bytes, spaces and tabs, obs-text; no other control.
bool isFieldValue(std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The request target as sent: no control byte or space, and its path, once
// percent-decoded, no control byte either (a %00 would cut it short) and no
// '%' not followed by two hex digits.
bool isTarget(std::string_view target)
{
    if (target.empty())
        return false;
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    const std::string_view path = target.substr(0, target.find('?'));
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%')
            continue;
        const int hi = i + 2 < path.size() ? hexDigit(path[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(path[i + 2]) : -1;
        if (lo < 0)
            return false;
        const int c = hi * 16 + lo;
        if (c < 0x20 || c == 0x7f)
            return false;
        i += 2;
    }
    return true;
}

// What the header fields say, gathered over all of them.
struct HeaderCheck {
    size_t bytes = 0; // the fields as "name:value" CR LF, without whitespace around the values
    size_t fields = 0;
    unsigned host = 0;
    unsigned contentLength = 0;
    bool transferEncoding = false;
    bool bad = false;
};

MHD_Result checkField(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    auto* h = static_cast<HeaderCheck*>(cls);
    const std::string_view k(key, keySize);
    const std::string_view v(value ? value : "", value ? valueSize : 0);
    // A NUL inside cuts the C string libmicrohttpd hands on: its length and
    // the size it parsed then differ.
    if (!isToken(k) || strlen(key) != keySize || !isFieldValue(v) || (value && strlen(value) != valueSize)) {
        h->bad = true;
        return MHD_NO;
    }
    h->bytes += keySize + 1 + valueSize + 2;
    ++h->fields;
    if (strcasecmp(key, "Host") == 0)
        ++h->host;
    else if (strcasecmp(key, "Content-Length") == 0) {
        ++h->contentLength;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            h->bad = true;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0)
        h->transferEncoding = true;
    return MHD_YES;
}

// Whether the header is one a server can read one way only: every field
// well formed, at most one Content-Length and not beside Transfer-Encoding
// (RFC 9112 section 6.3), exactly one Host in HTTP/1.1 and at most one
// before (section 3.2).
//
// And every byte of it accounted for: libmicrohttpd ends a string at a NUL
// and drops what follows up to the line's end, so the header's size as
// received is checked against what was parsed: the request line with single
// spaces, each field with at most one byte of whitespace around its value
// (": ", what clients send), lines ended by CR LF. What is left over was
// hidden behind a NUL.
bool headerIsStrict(MHD_Connection* connection, std::string_view method, size_t targetSize, std::string_view version)
{
    HeaderCheck h;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, checkField, &h);
    if (h.bad || h.contentLength > 1 || (h.contentLength && h.transferEncoding) || h.host > 1)
        return false;
    if (version == MHD_HTTP_VERSION_1_1 && h.host != 1)
        return false;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info)
        return false;
    const size_t parsed = method.size() + 1 + targetSize + 1 + version.size() + 2 + h.bytes + 2;
    return info->header_size >= parsed && info->header_size - parsed <= h.fields;
}

// A Last-Event-ID as the stream takes it: a plain decimal number of 64 bits.
bool parseEventId(const char* text, uint64_t* id)
{
    const char* end = text + strlen(text);
    if (text == end || *text < '0' || *text > '9')
        return false;
    auto [p, ec] = std::from_chars(text, end, *id);
    return ec == std::errc() && p == end;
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
    net.prefix = prefix < 0 ? max : prefix;
    *out = net;
    return 1;
}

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
        addr = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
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
    std::lock_guard publisher(publishMutex_);
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++last_;
        Entry& e = entries_[(id - 1) % entries_.size()];
        e.id = id;
        assignName(&e.name, name);
        e.data.assign(data);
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
    return last_ < entries_.size() ? last_ : entries_.size();
}

bool HttpEventRing::fill(uint64_t* next, std::string* out, size_t maxBytes) const
{
    const size_t before = out->size();
    const uint64_t cap = entries_.size();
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

int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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
                c->sinceNs = monotonicNs();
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
            c->sinceNs = monotonicNs();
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
            c->sinceNs = monotonicNs();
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
            if (s->ring->stopping_ || (s->endNs && monotonicNs() >= s->endNs))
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
            s->endNs = monotonicNs() + static_cast<int64_t>(self->config_.streamSeconds) * 1000000000;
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
    const int64_t now = monotonicNs();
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

// --- basic authentication ---------------------------------------------------------

int HttpBasicAuth::load(const char* path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    if (parse(text.str(), error) < 0) {
        *error = std::string(path) + ": " + *error;
        return -1;
    }
    return 1;
}

int HttpBasicAuth::parse(std::string_view text, std::string* error)
{
    std::vector<User> users;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        number++;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            *error = where + "expected USER:HASH";
            return -1;
        }
        const std::string_view hash = line.substr(colon + 1);
        static const char* const kinds[] = { "$2y$", "$2b$", "$2a$", "$5$", "$6$" };
        bool known = false;
        for (const char* k : kinds)
            known = known || hash.substr(0, strlen(k)) == k;
        if (!known) {
            *error = where
                + "the hash is not bcrypt ($2y$, $2b$) or SHA-crypt ($5$, $6$): a password in clear "
                  "or an old hash is refused";
            return -1;
        }
        // crypt(3) must know it: hashed with itself as the setting, a hash
        // it cannot read gives "*" or an error.
        crypt_data data {};
        const std::string h(hash);
        const char* out = crypt_r("", h.c_str(), &data);
        if (!out || out[0] == '*') {
            *error = where + "a hash crypt(3) cannot read";
            return -1;
        }
        for (const User& u : users) {
            if (u.name == line.substr(0, colon)) {
                *error = where + "user \"" + u.name + "\" given twice";
                return -1;
            }
        }
        users.push_back(User { std::string(line.substr(0, colon)), h, {} });
    }
    if (users.empty()) {
        *error = "no user";
        return -1;
    }
    std::lock_guard lock(mutex_);
    users_ = std::move(users);
    return 1;
}

namespace {

// Compared in time independent of where the two differ.
bool sameText(std::string_view a, std::string_view b)
{
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

bool HttpBasicAuth::check(std::string_view user, std::string_view password) const
{
    std::lock_guard lock(mutex_);
    for (const User& u : users_) {
        if (u.name != user)
            continue;
        if (!u.verified.empty() && sameText(u.verified, password))
            return true;
        crypt_data data {};
        const std::string pw(password);
        const char* out = crypt_r(pw.c_str(), u.hash.c_str(), &data);
        const bool ok = out && out[0] != '*' && sameText(out, u.hash);
        if (ok)
            u.verified = pw;
        return ok;
    }
    return false;
}
