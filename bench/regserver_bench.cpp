// regserver against the plain libmodbus receive-and-reply loop: the time per
// FC3 read (one request, one reply, over one connection) with regserver's
// printout going to /dev/null and to a regular file, each paired with the
// reference measured in the same run. Both servers run as child processes on
// loopback addresses of their own; the client is libmodbus in this process.
//
// Usage: regserver_bench REGSERVER PLAIN_SERVER [READS]
// Prints one table: measure, regserver time, reference time, ratio
// (reference time / regserver time, so 1.0 is as fast as the plain loop and
// more is better), and each server's CPU time per request (user + system,
// from /proc): the round trip is mostly the kernel's wake-ups on a busy
// machine, the CPU time is the server's own work.
#include <modbus.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const int kPort = 1502;
const int kRounds = 5; // pairs of runs; the median pair's figures are shown

// A server process of ours, stopped by its pid when the object goes.
struct Server {
    pid_t pid = -1;
    std::string address;

    Server(const std::vector<std::string>& argv, const std::string& addr, const char* out)
        : address(addr)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            env.emplace_back(*e);
        }
        env.push_back("REGSERVER_ADDRESS=" + addr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // Connects, retrying until the server listens (bounded: ~5 s).
    modbus_t* connect() const
    {
        for (int attempt = 0; attempt < 500; attempt++) {
            modbus_t* ctx = modbus_new_tcp(address.c_str(), kPort);
            if (ctx != nullptr && modbus_connect(ctx) == 0) {
                return ctx;
            }
            modbus_free(ctx);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
};

// CPU time (user + system) the process has used so far, in µs.
double cpuMicros(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields 14 and 15 (utime, stime) in clock ticks, after the ")" of the name.
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0;
    unsigned long stime = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Mean time of one FC3 read of `count` registers over `reads` requests, in µs;
// -1 when a read fails.
double timeReads(modbus_t* ctx, int count, int reads)
{
    uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; i++) {
        if (modbus_read_registers(ctx, 30000, count, regs) != count) {
            fprintf(stderr, "regserver_bench: read failed: %s\n", modbus_strerror(errno));
            return -1; // the caller stops, and its servers with it
        }
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / reads;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: regserver_bench REGSERVER PLAIN_SERVER [READS]\n");
        return 1;
    }
    const int reads = argc > 3 ? atoi(argv[3]) : 20000;
    setvbuf(stdout, nullptr, _IOLBF, 0); // each row as it is measured
    char dir[] = "/tmp/regserver-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("regserver_bench: mkdtemp");
        return 1;
    }
    const std::string file = std::string(dir) + "/printout";

    struct Row {
        const char* name;
        const char* out;
        int count;
    } rows[] = {
        { "FC3 read, 1 register, stdout to /dev/null", "/dev/null", 1 },
        { "FC3 read, 25 registers, stdout to /dev/null", "/dev/null", 25 },
        { "FC3 read, 1 register, stdout to a file", file.c_str(), 1 },
        { "FC3 read, 25 registers, stdout to a file", file.c_str(), 25 },
    };
    printf("%-46s %12s %12s %7s   %s\n", "measure (per request)", "regserver", "reference", "ratio",
        "server CPU per request: regserver / reference");
    bool ok = true;
    for (const Row& r : rows) {
        Server reference({ argv[2], "127.0.91.1" }, "127.0.91.1", "/dev/null");
        Server project({ argv[1] }, "127.0.91.2", r.out);
        modbus_t* ref = reference.connect();
        modbus_t* proj = project.connect();
        if (ref == nullptr || proj == nullptr) {
            fprintf(stderr, "regserver_bench: cannot reach the servers on 127.0.91.1/2:1502\n");
            return 1;
        }
        auto measure = [&](modbus_t* ctx, int n) { return timeReads(ctx, r.count, n); };
        measure(ref, reads / 10); // warm up both
        measure(proj, reads / 10);
        std::vector<std::pair<double, double>> pairs; // (project, reference), taken in turn
        double projCpu = 0;
        double refCpu = 0;
        for (int k = 0; k < kRounds; k++) {
            const double c0 = cpuMicros(project.pid);
            const double p = measure(proj, reads);
            const double c1 = cpuMicros(project.pid);
            const double c2 = cpuMicros(reference.pid);
            const double q = measure(ref, reads);
            const double c3 = cpuMicros(reference.pid);
            if (p < 0 || q < 0) {
                return 1;
            }
            projCpu += c1 - c0;
            refCpu += c3 - c2;
            pairs.emplace_back(p, q);
        }
        std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second / a.first < b.second / b.first; });
        const auto [p, q] = pairs[pairs.size() / 2];
        const double n = static_cast<double>(reads) * kRounds;
        printf("%-46s %9.2f us %9.2f us %6.2fx   %5.2f us / %5.2f us\n", r.name, p, q, q / p, projCpu / n, refCpu / n);
        ok = ok && p > 0;
        modbus_close(ref);
        modbus_free(ref);
        modbus_close(proj);
        modbus_free(proj);
        unlink(file.c_str());
    }
    rmdir(dir);
    return ok ? 0 : 1;
}
