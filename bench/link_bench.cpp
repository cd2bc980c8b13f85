// vexa-link benchmark: the program's own cycle period p99 (from its final
// summary) with and without what the host adds around the link — the Modbus
// TCP gateway with 8 clients polling as fast as they can, and the frame
// capture — each pair run side by side, alternating, in the same run.
//
// Kept apart from the Google Benchmark programs: it runs the real program as
// a child and prints ratios of medians.
//
//   link_bench VEXA_LINK STATION.xml [SECONDS_PER_RUN [RUNS [OPTION...]]]
//   (default 3 s, 5 runs; the options go to every run, e.g. --rt-priority 50)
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

#include <vexa/gateway_map.h>

namespace {

constexpr int kClients = 8;
// What a polling EMS reads: one CCU block and a little more.
constexpr int kReadAddress = GW_CCU_BASE;
constexpr int kReadCount = 100;

struct Child {
    pid_t pid = -1;
    int err = -1; // its standard error, read end
    std::string text;
};

Child spawn(const std::vector<std::string>& para_args)
{
    Child c;
    int fds[2];
    if (pipe(fds) != 0) {
        perror("link_bench: pipe");
        exit(1);
    }
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : para_args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    c.err = fds[0];
    return c;
}

// Reads the child's standard error until it holds para_text (true) or ends.
bool readUntil(Child* para_c, const char* para_text)
{
    char buf[4096];
    while (para_c->text.find(para_text) == std::string::npos) {
        const ssize_t n = read(para_c->err, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        para_c->text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Waits for the child's end; its standard error whole. The p99 of its final
// summary in ms (-1 when there is none).
double finish(Child* para_c)
{
    readUntil(para_c, "\x01"); // to the end
    close(para_c->err);
    int st = 0;
    waitpid(para_c->pid, &st, 0);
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
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> requests{0};
    std::vector<std::thread> threads;

    void start(const std::string& para_address, int para_port)
    {
        for (int i = 0; i < kClients; i++) {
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
                while (!stop.load(std::memory_order_relaxed) &&
                       modbus_read_input_registers(ctx, kReadAddress, kReadCount, regs) == kReadCount) {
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
    if (argc < 3) {
        fprintf(stderr, "usage: link_bench VEXA_LINK STATION.xml [SECONDS_PER_RUN [RUNS [OPTION...]]]\n");
        return 2;
    }
    const std::string program = argv[1];
    const std::string station = argv[2];
    const std::string seconds = argc > 3 ? argv[3] : "3";
    const int runs = argc > 4 ? atoi(argv[4]) : 5;
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/link-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("link_bench: mkdtemp");
        return 1;
    }
    const std::string capture = std::string(dir) + "/run.pcap";
    std::vector<std::string> base = {program, "--simulate", "--seconds", seconds, "--diagnostics", "/dev/null"};
    std::string extra;
    for (int i = 5; i < argc; i++) {
        base.push_back(argv[i]);
        extra += std::string(" ") + argv[i];
    }

    std::vector<double> plain, gateway, captured;
    unsigned long long requests = 0;
    for (int r = 0; r < runs; r++) {
        std::vector<std::string> a = base;
        a.push_back(station);
        Child c = spawn(a);
        plain.push_back(finish(&c));

        a = base;
        a.insert(a.end(), {"--modbus", "127.0.0.1:0", station});
        c = spawn(a);
        if (!readUntil(&c, "modbus: serving ") || !readUntil(&c, "unit ")) {
            fprintf(stderr, "link_bench: the gateway did not start:\n%s", c.text.c_str());
            return 1;
        }
        const size_t at = c.text.find("modbus: serving ") + strlen("modbus: serving ");
        const std::string where = c.text.substr(at, c.text.find(',', at) - at);
        const size_t colon = where.rfind(':');
        Pollers p;
        p.start(where.substr(0, colon), atoi(where.c_str() + colon + 1));
        gateway.push_back(finish(&c));
        p.join();
        requests += p.requests.load();

        a = base;
        a.insert(a.end(), {"--capture", capture, station});
        c = spawn(a);
        captured.push_back(finish(&c));
        unlink(capture.c_str());
    }
    rmdir(dir);

    const double p = median(plain), g = median(gateway), k = median(captured);
    printf("vexa-link%s over the simulator (%s), %d runs of %s s each, cycle period p99 (ms), median of the runs\n",
           extra.c_str(), station.c_str(), runs, seconds.c_str());
    printf("  plain                          %7.3f\n", p);
    printf("  --modbus, %d clients polling    %7.3f   x %.3f   (%.0f requests/s)\n", kClients, g, g / p,
           static_cast<double>(requests) / (runs * atof(seconds.c_str())));
    printf("  --capture                      %7.3f   x %.3f\n", k, k / p);
    return 0;
}
