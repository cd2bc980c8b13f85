// An EMS among hostile masters: vexa-link over the simulator with --modbus on
// loopback, and two rows.
//
//  flood: an EMS writes one function 16 at 10 Hz (the watchdog, the station
//    enable, its period and PCS (0, 0)'s set points), 100 times, while 8
//    writers each pipeline function 16s of their own set points, 32 at a
//    time, as fast as the gateway answers. Counted: the EMS's writes refused
//    (any exception), and the watchdog's lapses (the event lines).
//  storm: an EMS reads the station block at 10 Hz, 100 times, while 16
//    masters poll flat out (each reconnects when closed) and one more host
//    connects and closes as fast as it can. Counted: the EMS's reads failed.
//
// Each master binds an address of its own in 127.0.0.0/8 (one address holds
// at most half the table).
//
//   ems_bench VEXA_LINK STATION.xml [flood|storm]   (default both)
// Prints "ems_bench: flood: refused R of 100, lapses L, flood writes W" and
// "ems_bench: storm: failed F of 100, poller reads P, storm connects S".
#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_child.h"
#include <vexa/gateway_map.h>

namespace {

constexpr int kEmsRounds = 100;
constexpr double kEmsPeriod = 0.1; // 10 Hz
constexpr int kFlooders = 8;
constexpr int kPipelined = 32;
constexpr int kPollers = 16;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepUntil(double para_t)
{
    const double d = para_t - now();
    if (d > 0) {
        const timespec ts
            = { static_cast<time_t>(d), static_cast<long>((d - static_cast<double>(static_cast<time_t>(d))) * 1e9) };
        nanosleep(&ts, nullptr);
    }
}

// A TCP connection from para_source to the gateway; -1 when refused.
int connectFrom(const char* para_source, int para_port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, para_source, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(para_port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const timeval tv = { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A libmodbus master on a connection of its own from para_source.
modbus_t* master(const char* para_source, int para_port)
{
    const int fd = connectFrom(para_source, para_port);
    if (fd < 0) {
        return nullptr;
    }
    modbus_t* m = modbus_new_tcp("127.0.0.1", para_port);
    modbus_set_slave(m, 1);
    modbus_set_response_timeout(m, 1, 0);
    modbus_set_socket(m, fd);
    return m;
}

void drop(modbus_t* para_m)
{
    if (para_m) {
        close(modbus_get_socket(para_m));
        modbus_free(para_m);
    }
}

// Pipelined function 16s of one PCS's set points, until para_stop.
void flood(int para_port, int para_k, const std::atomic<bool>* para_stop, std::atomic<uint64_t>* para_sent)
{
    char source[32];
    snprintf(source, sizeof source, "127.0.60.%d", 10 + para_k);
    const uint16_t reg = gwSetPointRegister(1 + para_k % 7, 0, false);
    uint16_t tid = 0;
    while (!*para_stop) {
        const int fd = connectFrom(source, para_port);
        if (fd < 0) {
            continue;
        }
        uint8_t batch[kPipelined * 17];
        while (!*para_stop) {
            for (int i = 0; i < kPipelined; i++) {
                uint8_t* f = batch + 17 * i;
                const uint16_t t = tid++;
                const uint8_t frame[17] = { static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 11, 1, 0x10,
                    static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), 0, 2, 4, 0,
                    static_cast<uint8_t>(t & 0x3F), 0, 0 };
                memcpy(f, frame, sizeof frame);
            }
            if (send(fd, batch, sizeof batch, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof batch)) {
                break;
            }
            // The replies: MBAP headers and what they announce.
            uint8_t buf[4096];
            int have = 0, replies = 0;
            while (replies < kPipelined) {
                const ssize_t n = recv(fd, buf + have, sizeof buf - static_cast<size_t>(have), 0);
                if (n <= 0) {
                    break;
                }
                have += static_cast<int>(n);
                int at = 0;
                while (have - at >= 6 && have - at >= 6 + ((buf[at + 4] << 8) | buf[at + 5])) {
                    at += 6 + ((buf[at + 4] << 8) | buf[at + 5]);
                    replies++;
                }
                memmove(buf, buf + at, static_cast<size_t>(have - at));
                have -= at;
            }
            if (replies < kPipelined) {
                break;
            }
            *para_sent += kPipelined;
        }
        close(fd);
    }
}

int countOf(const std::string& para_text, const char* para_what)
{
    int n = 0;
    for (size_t at = para_text.find(para_what); at != std::string::npos; at = para_text.find(para_what, at + 1)) {
        n++;
    }
    return n;
}

LinkChild start(const char* para_link, const char* para_station, std::vector<std::string> para_extra, int* para_port)
{
    std::vector<std::string> a = { para_link, "--simulate", "--diagnostics", "/dev/null", "--modbus", "127.0.0.1:0" };
    a.insert(a.end(), para_extra.begin(), para_extra.end());
    a.push_back(para_station);
    LinkChild c = spawnLink(a);
    std::string address;
    if (!servingAt(&c, &address, para_port)) {
        fprintf(stderr, "ems_bench: vexa-link did not serve:\n%s", c.text.c_str());
        exit(1);
    }
    return c;
}

void finish(LinkChild* para_c)
{
    kill(para_c->pid, SIGTERM);
    waitLink(para_c);
}

// Until the picture has every node (the station block's `nodes_present`).
void waitRunning(modbus_t* para_m)
{
    const double end = now() + 30;
    uint16_t r[32];
    const int nodes = gwStationRegister("nodes_present");
    while (now() < end) {
        if (modbus_read_input_registers(para_m, GW_STATION_BASE, nodes + 1, r) == nodes + 1 && r[nodes] > 0
            && r[gwStationRegister("link_state")] == 1) {
            return;
        }
        usleep(20000);
    }
    fprintf(stderr, "ems_bench: the station never came up\n");
    exit(1);
}

void floodRow(const char* para_link, const char* para_station)
{
    int port = 0;
    LinkChild c = start(para_link, para_station, { "--modbus-clients", "12", "--modbus-watchdog", "1" }, &port);
    modbus_t* ems = master("127.0.60.1", port);
    if (!ems) {
        fprintf(stderr, "ems_bench: the EMS could not connect\n");
        exit(1);
    }
    waitRunning(ems);
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> sent { 0 };
    std::vector<std::thread> threads;
    for (int k = 0; k < kFlooders; k++) {
        threads.emplace_back(flood, port, k, &stop, &sent);
    }
    while (sent < static_cast<uint64_t>(kFlooders * kPipelined)) {
        usleep(1000);
    }
    int refused = 0;
    const double t0 = now();
    for (int n = 0; n < kEmsRounds; n++) {
        // watchdog, enable 1, period 1000 ms, mode 0, station P and Q 0, reserved, PCS (0, 0) P and Q
        uint16_t w[GW_SETPOINT_BASE + 2] = {};
        w[GW_REG_WATCHDOG] = static_cast<uint16_t>(n);
        w[GW_REG_ENABLE] = 1;
        w[GW_REG_WATCHDOG_MS + 1] = 1000;
        w[GW_SETPOINT_BASE] = static_cast<uint16_t>(n % 50);
        if (modbus_write_registers(ems, 0, GW_SETPOINT_BASE + 2, w) != GW_SETPOINT_BASE + 2) {
            refused++;
        }
        sleepUntil(t0 + (n + 1) * kEmsPeriod);
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    drop(ems);
    finish(&c);
    printf("ems_bench: flood: refused %d of %d, lapses %d, flood writes %llu\n", refused, kEmsRounds,
        countOf(c.text, "modbus watchdog lapsed"), static_cast<unsigned long long>(sent.load()));
}

void stormRow(const char* para_link, const char* para_station)
{
    int port = 0;
    LinkChild c = start(para_link, para_station, {}, &port);
    modbus_t* ems = master("127.0.61.1", port);
    if (!ems) {
        fprintf(stderr, "ems_bench: the EMS could not connect\n");
        exit(1);
    }
    waitRunning(ems);
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> reads { 0 }, connects { 0 };
    std::vector<std::thread> threads;
    for (int k = 0; k < kPollers; k++) {
        threads.emplace_back([&, k] {
            char source[32];
            snprintf(source, sizeof source, "127.0.61.%d", 10 + k);
            uint16_t r[125];
            while (!stop) {
                modbus_t* m = master(source, port);
                while (m && !stop && modbus_read_input_registers(m, GW_CCU_BASE, 125, r) == 125) {
                    reads++;
                }
                drop(m);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            const int fd = connectFrom("127.0.61.99", port);
            if (fd >= 0) {
                close(fd);
                connects++;
            }
        }
    });
    int failed = 0;
    const double t0 = now();
    uint16_t r[32];
    for (int n = 0; n < kEmsRounds; n++) {
        if (modbus_read_input_registers(ems, GW_STATION_BASE, 28, r) != 28) {
            if (failed++ == 0) {
                fprintf(stderr, "ems_bench: storm: the EMS's read %d at %.3f s: %s\n", n, now() - t0,
                    modbus_strerror(errno));
            }
        }
        sleepUntil(t0 + (n + 1) * kEmsPeriod);
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    drop(ems);
    finish(&c);
    if (failed > 0 && getenv("EMS_BENCH_VERBOSE")) {
        fprintf(stderr, "%s", c.text.c_str());
    }
    printf("ems_bench: storm: failed %d of %d, poller reads %llu, storm connects %llu\n", failed, kEmsRounds,
        static_cast<unsigned long long>(reads.load()), static_cast<unsigned long long>(connects.load()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: ems_bench VEXA_LINK STATION.xml [flood|storm]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string which = argc > 3 ? argv[3] : "";
    if (which.empty() || which == "flood") {
        floodRow(argv[1], argv[2]);
    }
    if (which.empty() || which == "storm") {
        stormRow(argv[1], argv[2]);
    }
    return 0;
}
