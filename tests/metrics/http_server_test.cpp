// The HTTP server against real clients: curl for ordinary requests, raw
// sockets for event streams (a client that resumes, a client that never
// reads). Every server here listens on loopback on a port the system chooses.

#include <vexa/http_server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// curl's output (the headers with -D -, then the body), and its exit status.
std::string curl(const std::string& args, int* status = nullptr)
{
    const std::string cmd = "curl -sS --max-time 10 " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int s = p ? pclose(p) : -1;
    if (status)
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

std::string url(const HttpServer& s, const char* path)
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

HttpNetwork network(const char* text)
{
    HttpNetwork n;
    std::string error;
    EXPECT_EQ(httpParseNetwork(text, &n, &error), 1) << text << ": " << error;
    return n;
}

// A plain TCP client: connect to 127.0.0.1:port, send the request.
int connectTo(int port, const std::string& request, int receiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
    while (got->find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got->append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string streamRequest(const char* lastEventId = nullptr)
{
    std::string r = "GET /events HTTP/1.1\r\nHost: vexa\r\nAccept: text/event-stream\r\n";
    if (lastEventId)
        r += std::string("Last-Event-ID: ") + lastEventId + "\r\n";
    return r + "\r\n";
}

template <typename Pred> bool pollFor(Pred pred)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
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
        int port = -1;
        ASSERT_EQ(httpParseListen(c.text, &address, &port, &error), 1) << c.text << ": " << error;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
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
    EXPECT_NE(out.find("HTTP/1.1 503"), std::string::npos) << out;
    text.publish("vexa_up 1\n");
    out = curl("-D - " + url(server, "/metrics?x=1"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos) << out;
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

TEST(HttpServerStart, APortTakenIsOneClearError)
{
    HttpServer first;
    std::string error;
    ASSERT_EQ(first.start(HttpConfig {}, &error), 1) << error;
    HttpServer second;
    HttpConfig config;
    config.port = first.port();
    EXPECT_EQ(second.start(config, &error), -1);
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << error;
}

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
    ASSERT_TRUE(pollFor([&] { return server.counters().streams == 1; }));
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
    ASSERT_TRUE(pollFor([&] { return server.counters().streams == 1; }));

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
    ASSERT_TRUE(pollFor([&] {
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
    const int second = connectTo(server.port(), streamRequest());
    std::string refused;
    EXPECT_TRUE(readUntil(second, &refused, "503")) << refused;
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
