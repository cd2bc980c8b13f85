// A small HTTP/1.1 server on libmicrohttpd for what the host shows over HTTP:
// the Prometheus exposition at /metrics, the web page, its JSON status and
// its server-sent events.
//
// The server's own thread drives libmicrohttpd (epoll, suspend/resume) and,
// between its rounds, keeps the connection table: a cap per client address,
// a deadline for the whole request header, the waiting connections closed
// oldest first when a new client needs a slot, and a few slots kept for the
// routes marked reserved (/metrics), so that a scrape is answered when the
// table is full of slow or idle clients or event streams. Requests are
// parsed strictly (RFC 9112): what is ambiguous is refused with 400 and the
// connection closed.
//
// A route's handler runs on that thread and answers from text the producer
// published (HttpText: a copy swapped in under a mutex), and the event stream
// reads a bounded ring (HttpEventRing) the producer appends to. The producer
// never waits for a client: a slow client, a client that never reads, or many
// of them cost it one short lock and, per stream that was idle, one wake-up.
#ifndef VEXA_HTTP_HTTP_SERVER_H
#define VEXA_HTTP_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

// --- the allow list -------------------------------------------------------------

// One network of the allow list: IPv4 or IPv6, "ADDR" (a single host) or
// "ADDR/PREFIX". An IPv4 client seen on a dual-stack socket as ::ffff:a.b.c.d
// is matched as the IPv4 address a.b.c.d.
struct HttpNetwork {
    int family = 0; // AF_INET or AF_INET6
    uint8_t address[16] = {}; // network byte order, the first 4 for IPv4
    int prefix = 0; // 0..32 or 0..128
};
// 1, or -1 with a reason in *error.
int httpParseNetwork(std::string_view text, HttpNetwork* out, std::string* error);
// Whether the address (struct sockaddr_in / sockaddr_in6) lies in one of them.
bool httpAllowed(const std::vector<HttpNetwork>& allow, const void* sockaddr);
// "ADDR:PORT": IPv4 "127.0.0.1:9100", IPv6 in brackets "[::1]:9100"; port
// 0..65535, 0 lets the system choose. 1, or -1 with a reason in *error.
int httpParseListen(std::string_view text, std::string* address, int* port, std::string* error);

// --- what the producer publishes ------------------------------------------------

// A text served by a route, replaced whole by the producer. publish() copies
// the text into a new buffer and swaps it in under a mutex that a reader
// holds only to copy the pointer; a response in flight keeps the buffer it
// started with.
class HttpText {
public:
    void publish(std::string_view text);
    std::shared_ptr<const std::string> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_;
};

// --- basic authentication ---------------------------------------------------------
// Who may read a route under HTTP basic authentication (RFC 7617): the users
// of a password file, one "USER:HASH" a line (blank lines and lines starting
// with '#' skipped), HASH a crypt(3) hash: bcrypt ("$2y$", "$2b$", "$2a$":
// `htpasswd -nB USER` writes it, as Prometheus' own web configuration takes
// it) or SHA-crypt ("$5$", "$6$": `mkpasswd -m sha-512`). A password is never
// given on a command line. A verified USER:PASSWORD is remembered (one pair
// per user) so that a scrape each second does not pay bcrypt's cost each time.
class HttpBasicAuth {
public:
    // Reads the file; 1, or -1 with a reason naming the line in *error.
    int load(const char* path, std::string* error);
    int parse(std::string_view text, std::string* error); // the file's text
    size_t users() const { return users_.size(); }
    // Whether the pair is one of the file's. Any thread (a mutex).
    bool check(std::string_view user, std::string_view password) const;

private:
    struct User {
        std::string name;
        std::string hash;
        mutable std::string verified; // the password that last matched
    };
    std::vector<User> users_;
    mutable std::mutex mutex_;
};

// --- routes ----------------------------------------------------------------------

struct HttpRequest {
    std::string_view path;
    std::string_view method; // "GET" or "HEAD"
};

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    // The body: `shared` when set (served without a copy), `body` otherwise.
    std::shared_ptr<const std::string> shared;
    std::string body;
};

// A route's handler: fills the reply; runs on the server's thread.
struct HttpHandler {
    void (*handle)(void* context, const HttpRequest& request, HttpReply& reply) = nullptr;
    void* context = nullptr;
};

// The handler for a route that serves an HttpText with a content type: the
// context is an HttpTextRoute that outlives the server. Before the first
// publish it answers 503 "not published yet".
struct HttpTextRoute {
    const HttpText* text = nullptr;
    const char* contentType = "text/plain; charset=utf-8";
};
void httpServeText(void* context, const HttpRequest& request, HttpReply& reply);

// --- server-sent events ------------------------------------------------------------

// A bounded ring of events for a text/event-stream route, of one server. Ids count from 1 and
// are never reused. A stream sends every event after the one its client last
// saw (the request's Last-Event-ID header; none: only events published from
// then on). When that event has already fallen out of the ring the stream
// first sends one event named "gap" without an id, whose data is
// {"missed":N,"resume":ID} (N events lost, ID the oldest still held), and goes
// on from the oldest held; a browser that reconnects after a gap resumes from
// the last real id it saw. A Last-Event-ID that is not a plain decimal number
// of 64 bits is ignored: the stream starts with a gap event
// {"missed":LAST,"resume":LAST+1} (its position is unknown: every event so
// far counts as missed) and goes on with the events published from then on.
class HttpEventRing {
public:
    explicit HttpEventRing(size_t capacity = 1024);

    // Appends an event (name: [A-Za-z0-9_.-], others become '_'; data: any
    // text, a line break starts another "data:" line). Returns its id. The
    // buffers of the entry it replaces are reused: after the ring has filled
    // once, events no longer than the ones before allocate nothing.
    uint64_t publish(std::string_view name, std::string_view data);

    uint64_t lastId() const;
    size_t capacity() const { return entries_.size(); }
    size_t size() const;
    // Streams woken by publish() (each one idle and waiting before it).
    uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

private:
    friend class HttpServer;
    friend struct HttpServerAccess;
    struct Entry {
        uint64_t id = 0;
        std::string name;
        std::string data;
    };
    // Formats the events after *next into out, up to about maxBytes; a gap
    // event first when *next fell out. Returns whether anything was added.
    bool fill(uint64_t* next, std::string* out, size_t maxBytes) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t last_ = 0;
    std::vector<MHD_Connection*> waiting_; // idle streams, suspended, woken by the next publish
    bool stopping_ = false;
    std::mutex publishMutex_; // one publisher at a time: wake_ is its scratch
    std::vector<MHD_Connection*> wake_;
    std::atomic<uint64_t> wakeups_ { 0 };
};

// --- the server -------------------------------------------------------------------

// The headers every response carries: no framing, no script or style but the
// server's own, no sniffing of content types, nothing cached.
extern const char* const HTTP_CONTENT_SECURITY_POLICY;

struct HttpConfig {
    std::string address = "127.0.0.1"; // IPv4 or IPv6 (no brackets); "::" takes IPv4 too
    int port = 0; // 0: any free port, see HttpServer::port
    // Who may connect. Empty: loopback only (127.0.0.0/8 and ::1).
    std::vector<HttpNetwork> allow;
    // The connection table. A new client past maxConnections, or past
    // maxPerClient from its address, takes the slot of the connection that
    // has waited longest for a request (idle on keep-alive, or its header
    // not complete), of its own address first when over its cap; with none
    // to close it gets one of reservedSlots, where only reserved routes are
    // served (others get 503) and every answer closes the connection; with
    // those full too, the one there that has waited longest gives way, and
    // with none waiting the client is closed at once.
    unsigned maxConnections = 32;
    unsigned maxPerClient = 16; // at most maxConnections
    unsigned reservedSlots = 2;
    unsigned maxStreams = 16; // event streams at once; further ones get 503
    // The whole request header within this, from the connection (its first
    // request) or from the request line (the next ones on keep-alive); past
    // it the connection is closed. 0: no deadline.
    unsigned headerSeconds = 5;
    unsigned timeoutSeconds = 30; // a connection idle this long is closed (an idle stream is not)
    // > 0: an event stream open this long is ended at its next read (the next
    // event after that time), so that the client reconnects with its
    // Last-Event-ID and resumes: no connection lives for ever through the
    // proxies between. 0: a stream lasts as long as its client.
    unsigned streamSeconds = 0;
    // Each connection's socket send buffer (SO_SNDBUF; the kernel doubles
    // it), so that a client that never reads pins this much, not the
    // megabytes TCP autotuning would give it. 0: the system's.
    unsigned sendBuffer = 128 * 1024;
    // TLS (libmicrohttpd on GnuTLS): the certificate chain and its private
    // key, PEM text. Both empty: plain HTTP.
    std::string tlsCert;
    std::string tlsKey;
};

struct HttpCounters {
    uint64_t requests = 0; // answered, any status
    uint64_t refused = 0; // connections closed at once by the allow list
    uint64_t notFound = 0; // 404
    uint64_t badMethod = 0; // 405
    uint64_t badRequest = 0; // 400: refused by the parsing rules
    uint64_t busy = 0; // 503 on a reserved slot, or too many event streams
    uint64_t unauthorized = 0; // 401: no credentials, or wrong ones
    uint64_t headerTimeouts = 0; // closed: the header not complete in time
    uint64_t gaveWay = 0; // closed while waiting, for a new client
    uint64_t full = 0; // new connections closed at once: no slot at all
    uint64_t clients = 0; // connected now
    uint64_t streams = 0; // event streams open now
    uint64_t bytes = 0; // body bytes handed to libmicrohttpd (event streams included)
};

class HttpServer {
public:
    HttpServer() = default;
    ~HttpServer(); // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before start(): the routes, by exact path (the query string is ignored).
    // A reserved route (the Prometheus exposition) is served on the reserved
    // slots too. With para_auth (outliving the server), a request without
    // credentials it accepts is answered 401 with a Basic challenge.
    void route(std::string path, HttpHandler handler, bool reserved = false, const HttpBasicAuth* para_auth = nullptr);
    // para_backlog: a stream without Last-Event-ID first sends up to this
    // many of the events the ring holds (a page shows the recent ones).
    void eventStream(std::string path, HttpEventRing* ring, size_t para_backlog = 0);

    // Listens and serves on the server's own thread. 1, or -1 with a reason
    // in *error (the address, the port taken, libmicrohttpd refusing, a
    // thread not started).
    int start(const HttpConfig& config, std::string* error);
    // Closes every connection and joins the thread. Any thread but the server's.
    void stop();
    int port() const { return port_; }
    HttpCounters counters() const;

private:
    struct Route {
        std::string path;
        HttpHandler handler;
        HttpEventRing* ring = nullptr;
        size_t backlog = 0;
        bool reserved = false;
        const HttpBasicAuth* auth = nullptr;
    };
    struct Stream;
    struct Conn;
    void serve();
    void keepTable();
    friend struct HttpServerAccess;

    std::vector<Route> routes_;
    HttpConfig config_;
    MHD_Daemon* daemon_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_ { false };
    // The connection table: the server's thread alone touches it.
    std::vector<Conn*> conns_;
    int pendingFamily_ = 0; // the address and the slot kind just admitted,
    uint8_t pendingAddress_[16] = {}; // for the connection started next
    bool pendingReserved_ = false;
    int port_ = -1;
    std::mutex logMutex_;
    bool logging_ = false;
    std::string log_;
    std::atomic<uint64_t> requests_ { 0 }, refused_ { 0 }, notFound_ { 0 }, badMethod_ { 0 };
    std::atomic<uint64_t> badRequest_ { 0 }, busy_ { 0 }, headerTimeouts_ { 0 }, gaveWay_ { 0 }, full_ { 0 };
    std::atomic<uint64_t> clients_ { 0 }, streams_ { 0 }, bytes_ { 0 }, unauthorized_ { 0 };
};

#endif
