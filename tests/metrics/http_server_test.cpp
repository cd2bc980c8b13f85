// The HTTP server against real clients: curl for ordinary requests, raw
// sockets for event streams (a client that resumes, a client that never
// reads). Every server here listens on loopback on a port the system chooses.

#include <vexa/http_server.h>

#include "eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// curl's output (the headers with -D -, then the body), and its exit status.
std::string curl(const std::string& args, int* status = nullptr)
{
    // -sS hides the progress meter but keeps error messages, and 2>&1 puts them into the returned
    // text, where a failing expectation prints them. The time limit keeps a server that does not
    // answer from hanging the test.
    const std::string cmd = "curl -sS --max-time 10 " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives a wait status, not an exit code. If popen failed, or the shell did not exit
    // normally, the caller gets -1.
    const int s = p ? pclose(p) : -1;
    if (status)
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// Call it after start(): with port 0 the real port is known only once the server listens.
std::string url(const HttpServer& s, const char* path)
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

HttpNetwork network(const char* text)
{
    HttpNetwork n;
    std::string error;
    // EXPECT, not ASSERT, because ASSERT can be used only in functions that return void. After a
    // failure the network is still returned and the test goes on.
    EXPECT_EQ(httpParseNetwork(text, &n, &error), 1) << text << ": " << error;
    return n;
}

// A plain TCP client: connect to 127.0.0.1:port (from the loopback address
// `source`, when given), send the request.
int connectTo(int port, const std::string& request, int receiveBuffer = 0, const char* source = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
        sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads into *got until it holds `needle` or 10 s have passed.
bool readUntil(int fd, std::string* got, const std::string& needle)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The text already in *got is searched first, so calls can be chained on one string and a
    // needle that came with an earlier read is found without waiting. Reading may run past the
    // needle.
    while (got->find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p { fd, POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The server closed the connection or it failed: the needle can no longer arrive, so do
        // not wait out the ten seconds.
        if (n <= 0)
            return false;
        got->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads until the server closes the connection or 5 s have passed; *closed:
// whether it did.
std::string readToEnd(int fd, bool* closed)
{
    std::string got;
    *closed = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!*closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p { fd, POLLIN, 0 };
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            *closed = true;
        else
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// With nullptr the Last-Event-ID header is left out, which is how a first-time client asks. The
// empty line at the end completes the request.
std::string streamRequest(const char* lastEventId = nullptr)
{
    std::string r = "GET /events HTTP/1.1\r\nHost: vexa\r\nAccept: text/event-stream\r\n";
    if (lastEventId)
        r += std::string("Last-Event-ID: ") + lastEventId + "\r\n";
    return r + "\r\n";
}

TEST(HttpAllow, NetworksAndAddresses)
{
    const struct {
        const char* network;
        const char* address;
        bool allowed;
    } cases[] = {
        { "127.0.0.1", "127.0.0.1", true }, { "127.0.0.1/32", "127.0.0.2", false },
        { "10.1.0.0/16", "10.1.255.7", true }, { "10.1.0.0/16", "10.2.0.1", false }, { "0.0.0.0/0", "192.0.2.1", true },
        { "192.168.4.0/22", "::ffff:192.168.7.1", true }, // an IPv4 client on a dual-stack socket
        { "192.168.4.0/22", "::ffff:192.168.8.1", false }, { "::1", "::1", true },
        { "2001:db8::/33", "2001:db8:7fff::1", true }, { "2001:db8::/33", "2001:db8:8000::1", false },
        { "::/0", "127.0.0.1", false }, // IPv6 networks do not take IPv4 clients
    };
    for (const auto& c : cases) {
        sockaddr_storage ss {};
        if (strchr(c.address, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
            in4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &in4->sin_addr), 1);
        }
        EXPECT_EQ(httpAllowed({ network(c.network) }, &ss), c.allowed) << c.network << " " << c.address;
    }
    HttpNetwork n;
    std::string error;
    // Prefixes one past the limit, an empty and a non-numeric prefix, a host name and an address
    // of three parts: all must be refused, not rounded or looked up.
    for (const char* bad : { "", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "localhost", "1.2.3" })
        EXPECT_EQ(httpParseNetwork(bad, &n, &error), -1) << bad;
}

TEST(HttpAllow, ListenAddresses)
{
    const struct {
        const char* text;
        const char* address;
        int port;
    } good[] = { { "127.0.0.1:9100", "127.0.0.1", 9100 }, { "[::1]:0", "::1", 0 },
        { "0.0.0.0:65535", "0.0.0.0", 65535 }, { "[::]:80", "::", 80 } };
    for (const auto& c : good) {
        std::string address, error;
        // Starts at -1 so that the case with port 0 proves the port was really stored.
        int port = -1;
        ASSERT_EQ(httpParseListen(c.text, &address, &port, &error), 1) << c.text << ": " << error;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
    // Among these, ::1:80 is refused because without brackets the port cannot be told from the
    // address, and 65536 is one past the highest port. Each refusal must also leave a message.
    for (const char* bad : { "127.0.0.1", "127.0.0.1:65536", "::1:80", "[::1]80", "host:80", ":80", "1.2.3.4:-1" }) {
        std::string address, error;
        int port = -1;
        EXPECT_EQ(httpParseListen(bad, &address, &port, &error), -1) << bad;
        EXPECT_FALSE(error.empty());
    }
}

struct TextServer : ::testing::Test {
    HttpText text;
    HttpTextRoute route { &text, "text/plain; version=0.0.4; charset=utf-8" };
    HttpServer server;
    void start(HttpConfig config = {})
    {
        server.route("/metrics", HttpHandler { httpServeText, &route }, true);
        std::string error;
        ASSERT_EQ(server.start(config, &error), 1) << error;
        ASSERT_GT(server.port(), 0);
    }
};

TEST_F(TextServer, ServesWhatWasPublishedWithTheSecurityHeaders)
{
    start();
    int status = 0;
    std::string out = curl("-D - " + url(server, "/metrics"), &status);
    // Nothing has been published yet, so the route exists but has no text to give. curl exits with
    // 0 on an HTTP error status, which is why the answer itself is searched.
    EXPECT_NE(out.find("HTTP/1.1 503"), std::string::npos) << out;
    text.publish("vexa_up 1\n");
    // The query string must not keep the path from matching /metrics.
    out = curl("-D - " + url(server, "/metrics?x=1"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos) << out;
    // The published text is 10 characters long, line break included, so the last 10 of the output
    // must be the body unchanged.
    EXPECT_EQ(out.substr(out.size() - 10), "vexa_up 1\n");

    // Every answer, the refusals too, carries the same headers.
    const struct {
        const char* args;
        const char* status;
    } cases[] = {
        { "-D - -o /dev/null /metrics", "HTTP/1.1 200" },
        { "-D - -o /dev/null -I /metrics", "HTTP/1.1 200" },
        { "-D - -o /dev/null /nowhere", "HTTP/1.1 404" },
        { "-D - -o /dev/null -X POST -d a=1 /metrics", "HTTP/1.1 405" },
        { "-D - -o /dev/null -X DELETE /metrics", "HTTP/1.1 405" },
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        // The last " /" is the one before the path; the first may belong to /dev/null. For "-D -
        // -o /dev/null /metrics" the options up to that space are kept and /metrics becomes the
        // full URL.
        const size_t slash = args.rfind(" /");
        args = args.substr(0, slash + 1) + url(server, args.substr(slash + 1).c_str());
        out = curl(args);
        EXPECT_NE(out.find(c.status), std::string::npos) << c.args << "\n" << out;
        for (const char* h : { "Content-Security-Policy: default-src 'none';", "frame-ancestors 'none'",
                 "X-Frame-Options: DENY", "X-Content-Type-Options: nosniff", "Cache-Control: no-store" }) {
            EXPECT_NE(out.find(h), std::string::npos) << c.args << ": no " << h << "\n" << out;
        }
        if (std::string(c.status).ends_with("405")) {
            EXPECT_NE(out.find("Allow: GET, HEAD"), std::string::npos) << out;
        }
    }
    const HttpCounters k = server.counters();
    // Two requests before the table and five in it. POST and DELETE are the two bad methods,
    // /nowhere the one not found. The byte count must cover at least the two GET answers that
    // carried the 10-byte text; HEAD sends no body.
    EXPECT_EQ(k.requests, 7u);
    EXPECT_EQ(k.notFound, 1u);
    EXPECT_EQ(k.badMethod, 2u);
    EXPECT_GE(k.bytes, 20u);
}

TEST_F(TextServer, RefusesAClientOutsideTheAllowList)
{
    HttpConfig config;
    config.allow = { network("127.0.0.1/32") };
    start(config);
    text.publish("vexa_up 1\n");
    int status = 0;
    std::string out = curl("--interface 127.0.0.2 " + url(server, "/metrics"), &status);
    // curl would exit with 0 for an answer with an error status, so a failure here means that the
    // client got no HTTP answer at all.
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.find("vexa_up"), std::string::npos) << out;
    EXPECT_EQ(server.counters().refused, 1u);
    out = curl("--interface 127.0.0.1 " + url(server, "/metrics"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "vexa_up 1\n");
    EXPECT_EQ(server.counters().refused, 1u);
}

TEST_F(TextServer, DefaultAllowListIsLoopbackAlsoOverIPv6)
{
    HttpConfig config;
    config.address = "::1";
    server.route("/metrics", HttpHandler { httpServeText, &route }, true);
    std::string error;
    if (server.start(config, &error) != 1)
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    text.publish("vexa_up 1\n");
    int status = 0;
    const std::string out = curl("-g http://[::1]:" + std::to_string(server.port()) + "/metrics", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "vexa_up 1\n");
}

// RFC 9112's rules, as a raw client sends them. What is ambiguous or carries
// a control byte is 400 and the connection closed; the good requests ask to
// close themselves, so that a close seen after a 400 is the server's own.
TEST_F(TextServer, ParsesStrictlyAndClosesOnABadRequest)
{
    start();
    text.publish("vexa_up 1\n");
    const std::string host = "Host: vexa\r\n";
    const std::string close = "Connection: close\r\n\r\n";
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        { "GET /metrics HTTP/1.1\r\n" + host + close, "200" },
        { "GET /metrics HTTP/1.0\r\n\r\n", "200" }, // no Host needed before HTTP/1.1
        { "GET /met%72ics?a=%00 HTTP/1.1\r\n" + host + close, "200" }, // the query is not the path
        { "GET /metrics HTTP/1.1\r\n" + host + "X-Tab: a\tb\r\nContent-Length: 0\r\n" + close, "200" },
        { "GET /metrics HTTP/1.1\r\n" + close, "400" }, // no Host
        { "GET /metrics HTTP/1.1\r\n" + host + host + close, "400" },
        { "GET /metrics HTTP/1.1\r\nHost : vexa\r\n" + close, "400" }, // whitespace before the colon
        { "GET /metrics HTTP/1.1\r\n" + host + "X-A\t: b\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 5\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: -1\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n", 10) + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + std::string("X\0A: b\r\n", 8) + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n" + close, "400" },
        { "GET /metrics HTTP/1.1\r\n" + host + "X-A: a\x7fz\r\n" + close, "400" },
        { std::string("GET /metrics\0 HTTP/1.1\r\n", 24) + host + close, "400" },
        { "GET /metrics\x01 HTTP/1.1\r\n" + host + close, "400" },
        { "GET /metrics%00.html HTTP/1.1\r\n" + host + close, "400" }, // would cut the path to /metrics
        { "GET /metrics%0a HTTP/1.1\r\n" + host + close, "400" },
        { "GET /metrics%7F HTTP/1.1\r\n" + host + close, "400" },
        { "GET /metrics%zz HTTP/1.1\r\n" + host + close, "400" },
        { "GET /metrics% HTTP/1.1\r\n" + host + close, "400" },
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char ch : c.request)
            shown += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? "\\x" + std::to_string(ch)
                                                                           : std::string(1, ch);
        const int fd = connectTo(server.port(), c.request);
        ASSERT_GE(fd, 0);
        bool closed = false;
        const std::string got = readToEnd(fd, &closed);
        ::close(fd);
        EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << shown << "\n" << got;
        EXPECT_TRUE(closed) << shown << "\n" << got;
        if (std::string(c.status) == "400") {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << shown << "\n" << got;
            EXPECT_EQ(got.find("vexa_up"), std::string::npos) << shown << "\n" << got;
        }
    }
}

// A header not complete within headerSeconds is closed, however steadily
// its bytes trickle in; so is a client that sends nothing at all.
TEST_F(TextServer, AHeaderNotCompleteInTimeIsClosed)
{
    HttpConfig config;
    config.headerSeconds = 1;
    start(config);
    text.publish("vexa_up 1\n");
    const auto begin = Clock::now();
    const int slow = connectTo(server.port(), "GET /metrics HTTP/1.1\r\nHost: vexa\r\nX-Slow: ");
    const int silent = connectTo(server.port(), "");
    ASSERT_GE(slow, 0);
    ASSERT_GE(silent, 0);
    bool closed = false;
    while (!closed && Clock::now() - begin < std::chrono::seconds(5)) {
        ASSERT_EQ(send(slow, "a", 1, MSG_NOSIGNAL), 1) << "closed without a read";
        pollfd p { slow, POLLIN, 0 };
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            closed = recv(slow, buf, sizeof buf, 0) <= 0;
        }
    }
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    readToEnd(silent, &closed);
    EXPECT_TRUE(closed);
    close(slow);
    close(silent);
    EXPECT_EQ(server.counters().headerTimeouts, 2u);
    EXPECT_EQ(curl(url(server, "/metrics")), "vexa_up 1\n");
}

// The table full of connections waiting for a request: a new client takes
// the slot of the one that has waited longest; the newer ones stay.
TEST_F(TextServer, WaitingConnectionsGiveWayOldestFirst)
{
    HttpConfig config;
    config.maxConnections = 4;
    start(config);
    text.publish("vexa_up 1\n");
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connectTo(server.port(), ""));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(eventually([&] { return server.counters().clients == idle.size(); }));
    }
    // Kept alive after a request of its own: waiting too, and newest.
    const int kept = connectTo(server.port(), "GET /metrics HTTP/1.1\r\nHost: vexa\r\n\r\n");
    std::string got;
    ASSERT_TRUE(readUntil(kept, &got, "vexa_up 1\n")) << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(curl(url(server, "/metrics")), "vexa_up 1\n");
    bool closed = false;
    readToEnd(idle[0], &closed);
    EXPECT_TRUE(closed) << "the oldest gave way";
    readToEnd(idle[1], &closed);
    EXPECT_TRUE(closed) << "the next oldest, for the keep-alive one";
    pollfd p { idle[3], POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a newer one was closed";
    EXPECT_EQ(server.counters().gaveWay, 2u);
    for (int fd : idle)
        close(fd);
    close(kept);
}

// Over its cap, with nothing of its own waiting to give way, a client gets a
// reserved slot: /metrics is served there and closes, the rest is 503 and
// closes. Another address is not held back.
TEST_F(TextServer, OverItsCapAClientIsServedMetricsOnAReservedSlot)
{
    HttpEventRing ring { 4 };
    server.eventStream("/events", &ring);
    HttpConfig config;
    config.maxPerClient = 2;
    config.reservedSlots = 1;
    start(config);
    text.publish("vexa_up 1\n");
    int streams[2];
    for (int& fd : streams) {
        fd = connectTo(server.port(), streamRequest(), 0, "127.0.0.2");
        std::string got;
        ASSERT_TRUE(readUntil(fd, &got, "retry:")) << got;
    }
    const struct {
        const char* path;
        const char* status;
    } cases[] = { { "/metrics", "HTTP/1.1 200" }, { "/events", "HTTP/1.1 503" }, { "/nowhere", "HTTP/1.1 503" } };
    for (const auto& c : cases) {
        const int fd = connectTo(
            server.port(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: vexa\r\n\r\n", 0, "127.0.0.2");
        bool closed = false;
        const std::string got = readToEnd(fd, &closed);
        close(fd);
        EXPECT_EQ(got.substr(0, 12), c.status) << c.path << "\n" << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.path << "\n" << got;
        EXPECT_TRUE(closed) << c.path;
    }
    const int other = connectTo(server.port(), streamRequest(), 0, "127.0.0.3");
    std::string got;
    EXPECT_TRUE(readUntil(other, &got, "retry:")) << got;
    EXPECT_EQ(server.counters().busy, 2u);
    close(other);
    for (int fd : streams)
        close(fd);
    server.stop(); // before the ring goes
}

// The figure: 64 event streams held open (and 64 more refused, each 503
// closing its connection), then 200 clients that send their header a byte a
// second and 300 that send nothing, each reconnecting when closed, from 51
// loopback addresses (127.0.0.1, the scraper's own, among them). /metrics,
// asked every 2 s for 10 s, is answered within 2 s every time.
TEST_F(TextServer, MetricsAnsweredUnderSlowAndIdleClients)
{
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 1400)
        GTEST_SKIP() << "not enough descriptors: " << files.rlim_cur;
    HttpEventRing ring { 64 };
    server.eventStream("/events", &ring);
    HttpConfig config; // as vexa-link serves --web and --metrics
    config.maxConnections = 128;
    config.maxStreams = 64;
    start(config);
    text.publish("vexa_up 1\n");

    auto source = [](int i) { return "127.0.0." + std::to_string(1 + i % 51); };
    std::vector<int> streams;
    unsigned refusedStreams = 0;
    for (int i = 0; i < 128; ++i) {
        const int fd = connectTo(server.port(), streamRequest(), 0, source(i + 1).c_str());
        ASSERT_GE(fd, 0);
        std::string got;
        ASSERT_TRUE(readUntil(fd, &got, "\r\n\r\n")) << i << ": " << got;
        if (got.starts_with("HTTP/1.1 503")) {
            bool closed = false;
            readToEnd(fd, &closed);
            EXPECT_TRUE(closed) << "a 503 left open";
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
            ++refusedStreams;
            close(fd);
        } else {
            streams.push_back(fd);
        }
    }
    EXPECT_EQ(streams.size(), 64u);
    EXPECT_EQ(refusedStreams, 64u);

    // The slow and the idle clients, on a thread of their own, for as long as
    // the scraping goes on (and never past 30 s).
    std::atomic<bool> done { false };
    std::atomic<unsigned> reconnects { 0 };
    std::thread attack([&] {
        constexpr int SLOW = 200, IDLE = 300;
        std::vector<int> fds(SLOW + IDLE, -1);
        const std::string partial = "GET /metrics HTTP/1.1\r\nHost: vexa\r\nX-Slow: ";
        const auto end = Clock::now() + std::chrono::seconds(30);
        for (int round = 0; !done.load() && Clock::now() < end; ++round) {
            std::vector<pollfd> ps;
            for (int fd : fds)
                ps.push_back(pollfd { fd, POLLIN, 0 });
            poll(ps.data(), ps.size(), 100);
            for (size_t i = 0; i < fds.size(); ++i) {
                char buf[512];
                if (fds[i] >= 0 && (ps[i].revents & (POLLIN | POLLHUP | POLLERR))
                    && recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) {
                    close(fds[i]);
                    fds[i] = -1;
                }
                const bool slow = i < SLOW;
                if (fds[i] >= 0 && slow && round % 10 == 0 && send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0 && round % 3 == 0) {
                    fds[i] = connectTo(server.port(), slow ? partial : "", 0, source(static_cast<int>(i)).c_str());
                    reconnects.fetch_add(1);
                }
            }
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    });
    // The table full: some waiting connection has given way, or a client
    // found no slot at all.
    EXPECT_TRUE(eventually([&] {
        const HttpCounters k = server.counters();
        return k.gaveWay + k.full > 200;
    }));
    const auto begin = Clock::now();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(2 * i)); // the scrape interval
        int status = 0;
        const std::string out
            = curl("-o /dev/null -w '%{http_code} %{time_total}' --max-time 2 " + url(server, "/metrics"), &status);
        EXPECT_EQ(status, 0) << "scrape " << i << ": " << out;
        EXPECT_TRUE(out.starts_with("200 ")) << "scrape " << i << ": " << out;
        printf("scrape %d: %s s\n", i, out.c_str() + std::min<size_t>(4, out.size()));
    }
    done.store(true);
    attack.join();
    const HttpCounters k = server.counters();
    printf("reconnects %u, gave way %llu, header timeouts %llu, no slot %llu\n", reconnects.load(),
        static_cast<unsigned long long>(k.gaveWay), static_cast<unsigned long long>(k.headerTimeouts),
        static_cast<unsigned long long>(k.full));
    for (int fd : streams)
        close(fd);
    server.stop(); // before the ring goes
}

TEST(HttpServerStart, APortTakenIsOneClearError)
{
    HttpServer first;
    std::string error;
    ASSERT_EQ(first.start(HttpConfig {}, &error), 1) << error;
    HttpServer second;
    HttpConfig config;
    // The first server holds this port for the whole test, so the second start must fail, and its
    // message must name the address and port.
    config.port = first.port();
    EXPECT_EQ(second.start(config, &error), -1);
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << error;
}

// A ring of four events, small enough for a test to overrun. It is declared before the server that
// points to it, so it outlives the server.
struct StreamServer : ::testing::Test {
    HttpEventRing ring { 4 };
    HttpServer server;
    void SetUp() override
    {
        server.eventStream("/events", &ring);
        HttpConfig config;
        std::string error;
        ASSERT_EQ(server.start(config, &error), 1) << error;
    }
};

TEST_F(StreamServer, ResumesAfterLastEventIdWithoutAGap)
{
    for (int i = 1; i <= 3; ++i)
        ring.publish("state", "{\"n\":" + std::to_string(i) + "}");
    const int fd = connectTo(server.port(), streamRequest("1"));
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(readUntil(fd, &got, "id: 3\n")) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
    EXPECT_EQ(got.find("id: 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("id: 2\nevent: state\ndata: {\"n\":2}\n\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("event: gap"), std::string::npos) << got;
    // Idle now: the next event wakes it. A line break in the data is another data line.
    ASSERT_TRUE(eventually([&] { return server.counters().streams == 1; }));
    ring.publish("alarm text", "first\nsecond");
    ASSERT_TRUE(readUntil(fd, &got, "id: 4\n")) << got;
    ASSERT_TRUE(readUntil(fd, &got, "data: second\n\n")) << got;
    EXPECT_NE(got.find("id: 4\nevent: alarm_text\ndata: first\ndata: second\n\n"), std::string::npos) << got;
    close(fd);
}

TEST_F(StreamServer, WithoutLastEventIdOnlyNewEvents)
{
    ring.publish("state", "old");
    const int fd = connectTo(server.port(), streamRequest());
    std::string got;
    // The retry line shows that the stream is set up. Publishing before that could make "new" one
    // of the events that came before the client, which it would not be sent.
    ASSERT_TRUE(readUntil(fd, &got, "retry: 2000\n\n")) << got;
    ring.publish("state", "new");
    ASSERT_TRUE(readUntil(fd, &got, "id: 2\n")) << got;
    EXPECT_EQ(got.find("old"), std::string::npos) << got;
    close(fd);
}

TEST_F(StreamServer, AnIdOutOfTheRingGetsAGapEventThenTheOldest)
{
    for (int i = 1; i <= 10; ++i)
        ring.publish("state", std::to_string(i)); // the ring holds 7..10
    // With 7 the oldest event held, a client at 3 missed 4, 5 and 6, and a client at 0 missed 1 to
    // 6. The id 99 is beyond the last one, 10, so no number can be given and missed is 0.
    const struct {
        const char* lastEventId;
        const char* gap;
    } cases[] = {
        { "3", "event: gap\ndata: {\"missed\":3,\"resume\":7}\n\n" },
        { "0", "event: gap\ndata: {\"missed\":6,\"resume\":7}\n\n" },
        { "99", "event: gap\ndata: {\"missed\":0,\"resume\":7}\n\n" }, // a restarted producer's ids
    };
    for (const auto& c : cases) {
        const int fd = connectTo(server.port(), streamRequest(c.lastEventId));
        std::string got;
        ASSERT_TRUE(readUntil(fd, &got, "id: 10\n")) << got;
        const size_t gap = got.find(c.gap);
        EXPECT_NE(gap, std::string::npos) << c.lastEventId << "\n" << got;
        EXPECT_LT(gap, got.find("id: 7\nevent: state\ndata: 7\n\n")) << got;
        EXPECT_EQ(got.find("id: 6\n"), std::string::npos) << got;
        close(fd);
    }
}

// A Last-Event-ID that is not a plain decimal number of 64 bits is ignored:
// the gap event first (every event so far missed), then only what comes.
TEST_F(StreamServer, AnUnparsableLastEventIdStartsWithAGap)
{
    for (int i = 1; i <= 10; ++i)
        ring.publish("state", std::to_string(i));
    for (const char* id : { "-1", "abc", "18446744073709551616", "+5", "5x", "0x5" }) {
        const int fd = connectTo(server.port(), streamRequest(id));
        std::string got;
        ASSERT_TRUE(readUntil(fd, &got, "retry: 2000\n\nevent: gap\ndata: {\"missed\":10,\"resume\":11}\n\n"))
            << id << "\n"
            << got;
        close(fd);
        EXPECT_EQ(got.find("id: "), std::string::npos) << id << "\n" << got;
    }
    const int fd = connectTo(server.port(), streamRequest("abc"));
    std::string got;
    ASSERT_TRUE(readUntil(fd, &got, "event: gap")) << got;
    ring.publish("state", "11");
    ASSERT_TRUE(readUntil(fd, &got, "id: 11\n")) << got;
    EXPECT_EQ(got.find("id: 10\n"), std::string::npos) << got;
    close(fd);
}

TEST(HttpStream, AClientThatNeverReadsCostsThePublisherNothing)
{
    HttpEventRing ring(64);
    HttpServer server;
    server.eventStream("/events", &ring);
    HttpConfig config;
    config.sendBuffer = 16 * 1024;
    std::string error;
    ASSERT_EQ(server.start(config, &error), 1) << error;

    // Connected, its request sent, never read from; a small receive window.
    const int stalled = connectTo(server.port(), streamRequest(), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(eventually([&] { return server.counters().streams == 1; }));

    // 10,000 events of 500 bytes: far more than the sockets hold, so the
    // stream falls behind and stays so (it always has something to send).
    const std::string data(500, 'd');
    for (int i = 0; i < 10000; ++i)
        ring.publish("state", data);
    // A reading client is served meanwhile.
    const int reader = connectTo(server.port(), streamRequest("9995"));
    std::string got;
    EXPECT_TRUE(readUntil(reader, &got, "id: 10000\n")) << got.size();

    // The reader goes; its stream, parked, is closed at the next publish.
    close(reader);
    ASSERT_TRUE(eventually([&] {
        ring.publish("state", data);
        return server.counters().streams == 1;
    }));

    // Now 10,000 more. A stream is woken only when it was parked, having
    // sent everything; the stalled one, its sockets full, always has
    // something left and is not parked, so the publisher wakes no one for it
    // (at most a ring or two, should its sockets not have filled yet). What
    // the server took on for it stays within its sockets and one block,
    // however much is published; the ring does not grow.
    const uint64_t before = ring.wakeups();
    const uint64_t first = ring.lastId() + 1;
    for (int i = 0; i < 10000; ++i)
        ring.publish("state", data);
    EXPECT_EQ(ring.lastId(), first + 9999);
    EXPECT_LE(ring.wakeups() - before, 2u);
    EXPECT_EQ(ring.size(), 64u);
    EXPECT_LT(server.counters().bytes, 512u * 1024); // of 10 MB published

    // When it does read at last, it learns what it missed, then gets the
    // oldest the ring holds.
    std::string late;
    const std::string last = "id: " + std::to_string(ring.lastId()) + "\n";
    const std::string oldest = "id: " + std::to_string(ring.lastId() - 63) + "\n";
    ASSERT_TRUE(readUntil(stalled, &late, last)) << late.size();
    const size_t gap = late.find("event: gap\n");
    EXPECT_NE(gap, std::string::npos);
    EXPECT_LT(gap, late.find(oldest));
    close(stalled);
}

TEST(HttpStream, TooManyStreamsGet503)
{
    HttpEventRing ring(4);
    HttpServer server;
    server.eventStream("/events", &ring);
    HttpConfig config;
    config.maxStreams = 1;
    std::string error;
    ASSERT_EQ(server.start(config, &error), 1) << error;
    const int first = connectTo(server.port(), streamRequest());
    std::string got;
    ASSERT_TRUE(readUntil(first, &got, "retry:")) << got;
    // Refused, and the connection closed, though the client would keep it.
    const int second = connectTo(server.port(), streamRequest());
    bool closed = false;
    const std::string refused = readToEnd(second, &closed);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
    EXPECT_TRUE(closed) << refused;
    close(first);
    close(second);
}

} // namespace

TEST(HttpStream, ABacklogStartsAFreshStreamWithTheLastEventsHeld)
{
    HttpEventRing ring { 4 };
    HttpServer server;
    server.eventStream("/events", &ring, 2);
    std::string error;
    ASSERT_EQ(server.start(HttpConfig {}, &error), 1) << error;
    for (int i = 1; i <= 3; ++i)
        ring.publish("event", std::to_string(i));
    const int fd = connectTo(server.port(), streamRequest());
    std::string got;
    ASSERT_TRUE(readUntil(fd, &got, "id: 3\n")) << got;
    EXPECT_EQ(got.find("id: 1\n"), std::string::npos) << got;
    EXPECT_LT(got.find("id: 2\nevent: event\ndata: 2\n\n"), got.find("id: 3\n")) << got;
    close(fd);
}

// A stream older than streamSeconds ends with the next event, unsent; the
// client that resumes from the last id it saw gets that event first.
TEST(HttpStream, AStreamPastItsTimeEndsAndResumesWithoutAGap)
{
    HttpEventRing ring { 64 };
    HttpServer server;
    server.eventStream("/events", &ring);
    HttpConfig config;
    config.streamSeconds = 1;
    std::string error;
    ASSERT_EQ(server.start(config, &error), 1) << error;
    const int fd = connectTo(server.port(), streamRequest());
    std::string got;
    ASSERT_TRUE(readUntil(fd, &got, "retry: 2000\n\n")) << got;
    // An event every 50 ms until the server ends the stream: the chunked
    // body's last chunk (the connection itself may stay open). Bounded.
    const std::string last = "\r\n0\r\n\r\n";
    bool ended = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ended && Clock::now() < deadline && ring.lastId() < 60) {
        ring.publish("event", std::to_string(ring.lastId() + 1));
        pollfd p { fd, POLLIN, 0 };
        while (poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        ended = got.find(last) != std::string::npos;
    }
    close(fd);
    ASSERT_TRUE(ended) << got;
    // The last id the client saw, and the stream that resumes from it.
    const size_t at = got.rfind("id: ");
    ASSERT_NE(at, std::string::npos) << got;
    const uint64_t seen = std::stoull(got.substr(at + 4));
    ASSERT_LT(seen, ring.lastId()) << "the event that ended it was not sent";
    const std::string next = "id: " + std::to_string(seen + 1) + "\n";
    const int again = connectTo(server.port(), streamRequest(std::to_string(seen).c_str()));
    std::string resumed;
    ASSERT_TRUE(readUntil(again, &resumed, next)) << resumed;
    EXPECT_EQ(resumed.find("event: gap"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("id: " + std::to_string(seen) + "\n"), std::string::npos) << resumed;
    close(again);
}
