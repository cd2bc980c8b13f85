// regserver against a plain libmodbus receive-and-reply loop: the time of one
// FC3 read (1 and 25 holding registers) over one connection, regserver's
// printout going to /dev/null or to a file, the reference serving the same
// map from a thread of this program. A plain program rather than a Google
// Benchmark one: each figure is a ratio of two servers measured side by
// side, in alternating rounds, each with a process or thread of its own.
//
//   regserver_bench REGSERVER [REQUESTS] [OUTPUT_FILE]
//
// REQUESTS (default 20000) reads per round, three rounds of each server;
// OUTPUT_FILE (default /tmp/regserver-bench.out) takes regserver's printout
// for the file rows and is removed afterwards. regserver listens on the
// fixed port 1502 at REGSERVER_ADDRESS (default 127.0.0.1); the reference on
// port 1503 of the same address. Prints one line per case:
//   regserver <sink> <registers> <regserver ns/read> <reference ns/read>
#include <modbus.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRegserverPort = 1502;
constexpr int kReferencePort = 1503;
constexpr int kHoldingStart = 30000;
constexpr int kHoldingCount = 25;
constexpr int kInputStart = 40000;
constexpr int kInputCount = 135;
constexpr int kRounds = 3;
// Bound of the wait for a server to take connections: attempts, 1 ms apart.
constexpr int kConnectAttempts = 5000;

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The reference: accept one client, then receive and reply until it leaves.
void referenceServer(const char* para_address, int para_listen)
{
    modbus_t* ctx = modbus_new_tcp(para_address, kReferencePort);
    modbus_mapping_t* map =
        modbus_mapping_new_start_address(0, 0, 0, 0, kHoldingStart, kHoldingCount, kInputStart, kInputCount);
    for (int i = 0; i < kHoldingCount; i++) {
        map->tab_registers[i] = static_cast<uint16_t>(i);
    }
    int s = para_listen;
    if (modbus_tcp_accept(ctx, &s) >= 0) {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(ctx, query);
            if (n < 0) {
                break;
            }
            modbus_reply(ctx, query, n, map);
        }
    }
    modbus_close(ctx);
    modbus_mapping_free(map);
    modbus_free(ctx);
}

modbus_t* connectTo(const char* para_address, int para_port)
{
    for (int i = 0; i < kConnectAttempts; i++) {
        modbus_t* ctx = modbus_new_tcp(para_address, para_port);
        if (modbus_connect(ctx) == 0) {
            return ctx;
        }
        modbus_free(ctx);
        const timespec gap = {0, 1000000};
        nanosleep(&gap, nullptr);
    }
    return nullptr;
}

// ns per read over para_requests reads of para_count registers; -1 on error.
double timeReads(modbus_t* para_ctx, int para_requests, int para_count)
{
    uint16_t regs[kHoldingCount];
    const int64_t start = nowNs();
    for (int i = 0; i < para_requests; i++) {
        if (modbus_read_registers(para_ctx, kHoldingStart, para_count, regs) != para_count) {
            fprintf(stderr, "regserver_bench: read: %s\n", modbus_strerror(errno));
            return -1;
        }
    }
    return static_cast<double>(nowNs() - start) / para_requests;
}

pid_t startRegserver(const char* para_program, const char* para_sink)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(para_sink, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(127);
        }
        execl(para_program, para_program, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: regserver_bench REGSERVER [REQUESTS] [OUTPUT_FILE]\n");
        return 2;
    }
    const char* program = argv[1];
    const int requests = argc > 2 ? atoi(argv[2]) : 20000;
    const std::string file = argc > 3 ? argv[3] : "/tmp/regserver-bench.out";
    const char* address = getenv("REGSERVER_ADDRESS") ? getenv("REGSERVER_ADDRESS") : "127.0.0.1";
    signal(SIGPIPE, SIG_IGN);

    const char* sinks[] = {"/dev/null", file.c_str()};
    const char* sink_names[] = {"devnull", "file"};
    int status = 0;
    for (int k = 0; k < 2; k++) {
        for (int count : {1, kHoldingCount}) {
            std::vector<double> project;
            std::vector<double> reference;
            for (int round = 0; round < kRounds; round++) {
                // The reference first, then regserver, in every round.
                modbus_t* listen_ctx = modbus_new_tcp(address, kReferencePort);
                const int s = modbus_tcp_listen(listen_ctx, 1);
                if (s < 0) {
                    fprintf(stderr, "regserver_bench: reference listen: %s\n", modbus_strerror(errno));
                    return 1;
                }
                std::thread server(referenceServer, address, s);
                modbus_t* ref = connectTo(address, kReferencePort);
                const double r = ref ? timeReads(ref, requests, count) : -1;
                if (ref) {
                    modbus_close(ref);
                    modbus_free(ref);
                }
                server.join();
                close(s);
                modbus_free(listen_ctx);

                const pid_t pid = startRegserver(program, sinks[k]);
                modbus_t* reg = connectTo(address, kRegserverPort);
                const double p = reg ? timeReads(reg, requests, count) : -1;
                if (reg) {
                    modbus_close(reg);
                    modbus_free(reg);
                }
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
                if (r < 0 || p < 0) {
                    fprintf(stderr, "regserver_bench: %s, %d registers: no figure\n", sink_names[k], count);
                    status = 1;
                    break;
                }
                reference.push_back(r);
                project.push_back(p);
            }
            if (!project.empty()) {
                printf("regserver %s %d %.0f %.0f\n", sink_names[k], count, median(project), median(reference));
                fflush(stdout);
            }
        }
    }
    unlink(file.c_str());
    return status;
}
