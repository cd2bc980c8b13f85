// Set-point latency through the gateway: vexa-link over the simulator with
// --modbus on loopback; a master enables the station, then, WRITES times, writes
// a new active set point to every PCS (one function 16 request per CCU: the
// active and reactive set points of its four PCS) and polls the CCU blocks
// until every PCS's readback_active shows it. The latency is counted in the
// map's own cycle counter (station block `cycles`): from the picture the
// write follows at once (the master waits for a new `image_sequence`, then
// writes) to the first picture in which every readback shows it (a poll whose
// reads of the CCU blocks lie between two reads of the same `image_sequence`),
// and in milliseconds.
//
// What it takes: the request queued and applied at the next cycle boundary,
// carried to each CCU, returned in the node's reply, and then the next
// picture of the map, which the gateway takes at most 20 times a second. The
// picture interval, in cycles, is measured over the same run
// (`image_sequence` against `cycles`): the readback in the first picture after
// the write is a latency of one interval.
//
// To the wire. vexa-link runs with the control step (--control: the
// cycle's unpack hook writes the latest bases every cycle) and a frame
// capture (--capture); after the run the capture is read (the replay's
// reader) and, for each write, the first cycle whose data requests carry the
// new set point of every PCS (each CCU's four active / reactive words, big
// endian, in a request) is found: the latency from the write (the master's
// wall clock before its first function 16; the capture's stamps are the same
// clock) to that cycle's first data request, in cycles (from the cycle in
// progress at the write) and in milliseconds. That is what the picture
// interval no longer gates.
//
//   setpoint_bench VEXA_LINK STATION.xml [WRITES]   (default 50)
// Prints "set point to readback, N writes, C CCUs: p50 A cycles, p99 B
// cycles, max M cycles; p50 X ms, p99 Y ms; picture every I cycles; period
// p50 P ms" and "set point to the wire, N writes, C CCUs: p50 A cycles, p99
// B cycles, max M cycles; p50 X ms, p99 Y ms".
#include <errno.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_child.h"
#include "wire_setpoint.h"
#include <vexa/frame_capture.h>
#include <vexa/frame_replay.h>
#include <vexa/gateway_map.h>

namespace {

constexpr int kPcsPerCcu = GW_SETPOINT_STRIDE / 2;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* para_what, LinkChild* para_c)
{
    fprintf(stderr, "setpoint_bench: %s: %s\n", para_what, modbus_strerror(errno));
    if (para_c->pid > 0) {
        kill(para_c->pid, SIGTERM);
        waitLink(para_c);
        fprintf(stderr, "%s", para_c->text.c_str());
    }
    exit(1);
}

// `cycles` and `image_sequence` of one picture (one read of the station block).
void readPicture(modbus_t* para_m, LinkChild* para_c, uint64_t* para_cycles, uint32_t* para_sequence)
{
    const int n = gwStationRegister("image_sequence") + 2;
    uint16_t r[64];
    if (n > 64 || modbus_read_input_registers(para_m, GW_STATION_BASE, n, r) != n) {
        fail("read the station block", para_c);
    }
    const uint16_t* c = r + gwStationRegister("cycles");
    *para_cycles = (static_cast<uint64_t>(c[0]) << 48) | (static_cast<uint64_t>(c[1]) << 32)
        | (static_cast<uint64_t>(c[2]) << 16) | c[3];
    const uint16_t* s = r + gwStationRegister("image_sequence");
    *para_sequence = (static_cast<uint32_t>(s[0]) << 16) | s[1];
}

int64_t wallNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: setpoint_bench VEXA_LINK STATION.xml [WRITES]\n");
        return 2;
    }
    const int writes = argc > 3 ? atoi(argv[3]) : 50;
    if (writes < 1) {
        fprintf(stderr, "usage: setpoint_bench VEXA_LINK STATION.xml [WRITES]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char capture[] = "/tmp/setpoint_bench.XXXXXX";
    const int capFd = mkstemp(capture);
    if (capFd < 0) {
        perror("setpoint_bench: mkstemp");
        return 1;
    }
    close(capFd);
    // The station in remote: its remote/local switch (DI 1, EAU 1's di_1)
    // closed in the simulated plant from the start.
    char station[] = "/tmp/setpoint_bench_station.XXXXXX";
    if (!writeRemoteStation(argv[2], station)) {
        return 2;
    }
    // Long enough for any number of writes; ended by SIGTERM once they are done.
    LinkChild c = spawnLink({ argv[1], "--simulate", "--seconds", "600", "--diagnostics", "/dev/null", "--modbus",
        "127.0.0.1:0", "--control", "--capture", capture, station });
    std::string address;
    int port = 0;
    if (!servingAt(&c, &address, &port)) {
        waitLink(&c);
        fprintf(stderr, "setpoint_bench: the gateway did not start:\n%s", c.text.c_str());
        return 1;
    }
    modbus_t* m = modbus_new_tcp(address.c_str(), port);
    modbus_set_slave(m, 1);
    modbus_set_response_timeout(m, 2, 0);
    if (modbus_connect(m) != 0) {
        fail("connect", &c);
    }

    // The link up and the station's CCUs in the picture, within 10 s.
    int ccus = 0;
    for (const double until = now() + 10;;) {
        uint16_t state = 0, count = 0;
        if (modbus_read_input_registers(m, gwStationRegister("link_state"), 1, &state) != 1
            || modbus_read_input_registers(m, gwStationRegister("ccu_count"), 1, &count) != 1) {
            fail("read the station block", &c);
        }
        if (state == 1 && count > 0) {
            ccus = count;
            break;
        }
        if (now() > until) {
            errno = ETIMEDOUT;
            fail("the link did not come up", &c);
        }
        const timespec pause = { 0, 10000000 };
        nanosleep(&pause, nullptr);
    }
    if (modbus_write_register(m, GW_REG_ENABLE, 1) != 1) {
        fail("write station_enable", &c);
    }

    std::vector<double> cycles, ms;
    std::vector<WireWrite> wire;
    std::vector<uint16_t> block(GW_CCU_STRIDE);
    uint64_t firstCycles = 0, lastCycles = 0;
    uint32_t firstSequence = 0, lastSequence = 0;
    readPicture(m, &c, &firstCycles, &firstSequence);
    for (int w = 0; w < writes; w++) {
        // 10..59 kW, a new value every time: within any PCS's limits of 25 % or more
        // of a 250 kW rating.
        const int16_t kw = static_cast<int16_t>(10 + w % 50);
        uint16_t regs[GW_SETPOINT_STRIDE];
        for (int k = 0; k < kPcsPerCcu; k++) {
            regs[2 * k] = static_cast<uint16_t>(kw);
            regs[2 * k + 1] = 0;
        }
        // The watchdog kept fed, before the clock starts.
        if (modbus_write_register(m, GW_REG_WATCHDOG, static_cast<uint16_t>(w)) != 1) {
            fail("write the watchdog", &c);
        }
        // A new picture, then the write at once.
        uint64_t c0 = 0;
        uint32_t s0 = 0, seen = 0;
        readPicture(m, &c, &c0, &seen);
        for (const double until = now() + 2; readPicture(m, &c, &c0, &s0), s0 == seen;) {
            if (now() > until) {
                errno = ETIMEDOUT;
                fail("no new picture within 2 s", &c);
            }
        }
        const double t0 = now();
        wire.push_back(WireWrite { wallNs(), kw });
        for (int j = 0; j < ccus; j++) {
            if (modbus_write_registers(m, gwSetPointRegister(j, 0, false), GW_SETPOINT_STRIDE, regs)
                != GW_SETPOINT_STRIDE) {
                fail("write set points (function 16)", &c);
            }
        }
        uint64_t c1 = 0;
        for (const double until = t0 + 5;;) {
            uint64_t after = 0;
            uint32_t s1 = 0, s2 = 0;
            readPicture(m, &c, &c1, &s1);
            bool all = true;
            for (int j = 0; j < ccus && all; j++) {
                if (modbus_read_input_registers(m, gwCcuRegister(j, "address"), GW_CCU_STRIDE, block.data())
                    != GW_CCU_STRIDE) {
                    fail("read a CCU block", &c);
                }
                for (int k = 0; k < kPcsPerCcu; k++) {
                    const int at = gwPcsRegister(j, k, "readback_active") - gwCcuRegister(j, "address");
                    all = all && static_cast<int16_t>(block[static_cast<size_t>(at)]) == kw;
                }
            }
            readPicture(m, &c, &after, &s2);
            if (all && s1 == s2) {
                break;
            }
            if (now() > until) {
                errno = ETIMEDOUT;
                fail("readback did not show the set point within 5 s", &c);
            }
        }
        const double t1 = now();
        cycles.push_back(static_cast<double>(c1 - c0));
        ms.push_back((t1 - t0) * 1e3);
    }
    readPicture(m, &c, &lastCycles, &lastSequence);
    const double picture = lastSequence > firstSequence
        ? static_cast<double>(lastCycles - firstCycles) / static_cast<double>(lastSequence - firstSequence)
        : 0;
    uint16_t p50us[2];
    if (modbus_read_input_registers(m, gwStationRegister("period_p50_us"), 2, p50us) != 2) {
        fail("read period_p50_us", &c);
    }
    modbus_close(m);
    modbus_free(m);
    kill(c.pid, SIGTERM);
    const int st = waitLink(&c);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "setpoint_bench: vexa-link failed:\n%s", c.text.c_str());
        return 1;
    }
    std::vector<double> wireCycles, wireMs;
    wireLatency(capture, wire, ccus, &wireCycles, &wireMs);
    unlink(capture);
    unlink(station);
    if (wireCycles.size() != wire.size()) {
        fprintf(stderr, "setpoint_bench: %zu of %zu writes found on the wire\n", wireCycles.size(), wire.size());
        return 1;
    }
    const double periodMs = static_cast<double>((static_cast<uint32_t>(p50us[0]) << 16) | p50us[1]) / 1e3;
    printf("set point to readback, %d writes, %d CCUs: p50 %.0f cycles, p99 %.0f cycles, max %.0f cycles; "
           "p50 %.2f ms, p99 %.2f ms; picture every %.1f cycles; period p50 %.3f ms\n",
        writes, ccus, percentile(cycles, 0.5), percentile(cycles, 0.99),
        *std::max_element(cycles.begin(), cycles.end()), percentile(ms, 0.5), percentile(ms, 0.99), picture, periodMs);
    printf("set point to the wire, %d writes, %d CCUs: p50 %.0f cycles, p99 %.0f cycles, max %.0f cycles; "
           "p50 %.2f ms, p99 %.2f ms\n",
        writes, ccus, percentile(wireCycles, 0.5), percentile(wireCycles, 0.99),
        *std::max_element(wireCycles.begin(), wireCycles.end()), percentile(wireMs, 0.5), percentile(wireMs, 0.99));
    return 0;
}
