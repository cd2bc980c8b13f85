// vexa-link benchmark: the program's own cycle period p99 (from its final
// summary) with and without what the host adds around the link — the Modbus
// TCP gateway with N clients polling as fast as they can (8 by default), and
// the frame capture — each pair run side by side, alternating, in the same
// run.
//
// Kept apart from the Google Benchmark programs: it runs the real program as
// a child and prints ratios of medians.
//
//   link_bench [--clients N] [--no-capture] VEXA_LINK STATION.xml
//              [SECONDS_PER_RUN [RUNS [OPTION...]]]
//   (default 3 s, 5 runs; the options go to every run, e.g. --rt-priority 50
//   or --status FILE; the gateway's runs get --modbus-clients N)
#include <errno.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_child.h"
#include <vexa/gateway_map.h>

namespace {

// What a polling EMS reads: one CCU block and a little more.
constexpr int kReadAddress = GW_CCU_BASE;
constexpr int kReadCount = 100;

// Waits for the child's end; its standard error whole. The p99 of its final
// summary in ms (-1 when there is none).
double finish(LinkChild* para_c)
{
    const int st = waitLink(para_c);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "link_bench: vexa-link failed:\n%s", para_c->text.c_str());
        exit(1);
    }
    const size_t head = para_c->text.find("LINK     cycles");
    const size_t row = head == std::string::npos ? head : para_c->text.find('\n', head);
    unsigned long long cycles = 0;
    double p50 = 0, p99 = 0;
    if (row == std::string::npos || sscanf(para_c->text.c_str() + row + 1, "%llu %lf %lf", &cycles, &p50, &p99) != 3) {
        fprintf(stderr, "link_bench: no summary in:\n%s", para_c->text.c_str());
        exit(1);
    }
    return p99;
}

// Clients polling the gateway as fast as it answers until the program ends.
struct Pollers {
    std::atomic<bool> stop { false };
    std::atomic<unsigned long long> requests { 0 };
    std::vector<std::thread> threads;

    void start(const std::string& para_address, int para_port, int para_clients)
    {
        for (int i = 0; i < para_clients; i++) {
            threads.emplace_back([this, para_address, para_port] {
                modbus_t* ctx = modbus_new_tcp(para_address.c_str(), para_port);
                modbus_set_slave(ctx, 1);
                if (modbus_connect(ctx) != 0) {
                    fprintf(stderr, "link_bench: connect: %s\n", modbus_strerror(errno));
                    modbus_free(ctx);
                    return;
                }
                uint16_t regs[kReadCount];
                unsigned long long n = 0;
                while (!stop.load(std::memory_order_relaxed)
                    && modbus_read_input_registers(ctx, kReadAddress, kReadCount, regs) == kReadCount) {
                    n++;
                }
                requests += n;
                modbus_close(ctx);
                modbus_free(ctx);
            });
        }
    }
    void join()
    {
        stop = true;
        for (std::thread& t : threads) {
            t.join();
        }
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Leading options: --clients N (masters polling, default 8), --no-capture.
    int clients = 8;
    bool withCapture = true;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--clients") == 0 && first + 1 < argc) {
            clients = atoi(argv[++first]);
        } else if (strcmp(argv[first], "--no-capture") == 0) {
            withCapture = false;
        } else {
            break;
        }
    }
    if (argc - first < 2 || clients < 1 || clients > 256) {
        fprintf(stderr,
            "usage: link_bench [--clients N] [--no-capture] VEXA_LINK STATION.xml "
            "[SECONDS_PER_RUN [RUNS [OPTION...]]]\n");
        return 2;
    }
    const std::string program = argv[first];
    const std::string station = argv[first + 1];
    const std::string seconds = argc > first + 2 ? argv[first + 2] : "3";
    const int runs = argc > first + 3 ? atoi(argv[first + 3]) : 5;
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/link-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("link_bench: mkdtemp");
        return 1;
    }
    const std::string capture = std::string(dir) + "/run.pcap";
    std::vector<std::string> base = { program, "--simulate", "--seconds", seconds, "--diagnostics", "/dev/null" };
    std::string extra;
    for (int i = first + 4; i < argc; i++) {
        base.push_back(argv[i]);
        extra += std::string(" ") + argv[i];
    }

    std::vector<double> plain, gateway, captured;
    unsigned long long requests = 0;
    for (int r = 0; r < runs; r++) {
        std::vector<std::string> a = base;
        a.push_back(station);
        LinkChild c = spawnLink(a);
        plain.push_back(finish(&c));

        // Every master a slot of its own: none is closed to admit another.
        a = base;
        a.insert(a.end(),
            { "--modbus", "127.0.0.1:0", "--modbus-clients", std::to_string(clients), "--modbus-clients-per-address",
                std::to_string(clients), station });
        c = spawnLink(a);
        std::string address;
        int port = 0;
        if (!servingAt(&c, &address, &port)) {
            fprintf(stderr, "link_bench: the gateway did not start:\n%s", c.text.c_str());
            return 1;
        }
        Pollers p;
        p.start(address, port, clients);
        gateway.push_back(finish(&c));
        p.join();
        requests += p.requests.load();

        if (withCapture) {
            a = base;
            a.insert(a.end(), { "--capture", capture, station });
            c = spawnLink(a);
            captured.push_back(finish(&c));
            unlink(capture.c_str());
        }
    }
    rmdir(dir);

    const double p = median(plain), g = median(gateway);
    printf("vexa-link%s over the simulator (%s), %d runs of %s s each, cycle period p99 (ms), median of the runs\n",
        extra.c_str(), station.c_str(), runs, seconds.c_str());
    printf("  plain                          %7.3f\n", p);
    printf("  --modbus, %d clients polling %*s%7.3f   x %.3f   (%.0f requests/s)\n", clients, clients < 10 ? 3 : 2, "",
        g, g / p, static_cast<double>(requests) / (runs * atof(seconds.c_str())));
    if (withCapture) {
        const double k = median(captured);
        printf("  --capture                      %7.3f   x %.3f\n", k, k / p);
    }
    return 0;
}
