// A small program serving a Prometheus exposition through the HTTP library,
// for the test that lets a real Prometheus server scrape it:
//   metrics_serve PORT_FILE VALUE
// listens on 127.0.0.1 on a port the system chooses, writes that port to
// PORT_FILE, and serves /metrics with vexa_test_value VALUE and a histogram
// until SIGTERM.

#include <vexa/http_server.h>
#include <vexa/prom_text.h>
#include <vexa/textfile_writer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: metrics_serve PORT_FILE VALUE\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    PromText t;
    t.family("vexa_test_value", PROM_GAUGE, "The value given on the command line.");
    t.sample({ { "source", "metrics_serve" } }, std::strtod(argv[2], nullptr));
    t.family("vexa_test_cycle_period_seconds", PROM_HISTOGRAM, "A fixed histogram.");
    const PromBucket b[] = { { 0.001, 10 }, { 0.002, 90 }, { 0.004, 100 } };
    t.histogram({}, b, 0.2, 100);
    if (t.errors()) {
        std::fprintf(stderr, "metrics_serve: %s\n", t.error().c_str());
        return 1;
    }
    HttpText text;
    text.publish(t.text());
    HttpTextRoute route { &text, "text/plain; version=0.0.4; charset=utf-8" };
    HttpServer server;
    server.route("/metrics", HttpHandler { httpServeText, &route }, true);
    std::string error;
    if (server.start(HttpConfig {}, &error) != 1) {
        std::fprintf(stderr, "metrics_serve: %s\n", error.c_str());
        return 1;
    }
    TextfileWriter port(argv[1]);
    if (port.write(std::to_string(server.port()) + "\n") != 1) {
        std::fprintf(stderr, "metrics_serve: %s\n", port.error().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
