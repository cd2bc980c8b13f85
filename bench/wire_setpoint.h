// A set point to the wire, read from vexa-link's frame capture: shared by
// the set-point benchmarks of each command path (Modbus, Sparkplug B).
//
// Each write is the same active set point to every PCS of every CCU (0
// reactive), a new value each time; its latency is from the writer's wall
// clock before it sent the write (the capture's stamps are the same clock)
// to the first cycle whose data requests carry the new set point of every
// PCS (each CCU's four active / reactive words, big endian, in a request),
// in cycles (from the cycle in progress at the write) and in milliseconds
// (to that cycle's first data request).
#ifndef VEXA_BENCH_WIRE_SETPOINT_H
#define VEXA_BENCH_WIRE_SETPOINT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vexa/frame_capture.h>
#include <vexa/frame_replay.h>

struct WireWrite {
    int64_t wallNs; // before the write was sent
    int16_t kw;
};

// How many times a data request carries a CCU block of four PCS at para_kw
// active, 0 reactive (big-endian words).
inline int blocksCarried(const ReplayRecord& para_r, int16_t para_kw)
{
    uint8_t pattern[16];
    for (int k = 0; k < 4; k++) {
        pattern[4 * k] = static_cast<uint8_t>(static_cast<uint16_t>(para_kw) >> 8);
        pattern[4 * k + 1] = static_cast<uint8_t>(para_kw & 0xFF);
        pattern[4 * k + 2] = 0;
        pattern[4 * k + 3] = 0;
    }
    int n = 0;
    for (int i = 0; i + 16 <= para_r.length; i++) {
        if (memcmp(para_r.frame + i, pattern, 16) == 0) {
            n++;
            i += 15;
        }
    }
    return n;
}

// Each write's latency to the wire, from the capture: cycles and ms.
inline void wireLatency(const char* para_capture, const std::vector<WireWrite>& para_writes, int para_ccus,
    std::vector<double>* para_cycles, std::vector<double>* para_ms)
{
    std::string error;
    ReplayCapture* cap = replayLoad(para_capture, &error);
    if (!cap) {
        fprintf(stderr, "bench: %s\n", error.c_str());
        exit(1);
    }
    const size_t n = replayRecordCount(cap);
    size_t at = 0;
    for (const WireWrite& w : para_writes) {
        uint64_t atWrite = 0; // the cycle in progress at the write
        while (at < n && replayRecordAt(cap, at)->stampNs <= w.wallNs) {
            atWrite = replayRecordAt(cap, at)->cycle;
            at++;
        }
        uint64_t cycle = 0;
        int carried = 0;
        int64_t firstStamp = 0;
        for (size_t i = at; i < n; i++) {
            const ReplayRecord& r = *replayRecordAt(cap, i);
            if (r.direction != CAPTURE_TO_PEER || r.exchange != CAPTURE_EXCHANGE_DATA) {
                continue;
            }
            if (r.cycle != cycle) {
                cycle = r.cycle;
                carried = 0;
                firstStamp = r.stampNs;
            }
            carried += blocksCarried(r, w.kw);
            if (carried >= para_ccus) {
                para_cycles->push_back(static_cast<double>(cycle - atWrite));
                para_ms->push_back(static_cast<double>(firstStamp - w.wallNs) / 1e6);
                break;
            }
        }
    }
    replayCaptureFree(cap);
}

inline double percentile(std::vector<double> para_v, double para_q)
{
    std::sort(para_v.begin(), para_v.end());
    const size_t i = static_cast<size_t>(para_q * static_cast<double>(para_v.size() - 1) + 0.5);
    return para_v[std::min(i, para_v.size() - 1)];
}

// The station file para_path with its remote/local switch (DI 1, EAU 1's
// di_1) closed in the simulated plant from the start, into a new file made
// from the mkstemp template para_out. False (the reason told) when it
// cannot be read or written, or already has a <simulation> block.
inline bool writeRemoteStation(const char* para_path, char* para_out)
{
    std::string text;
    FILE* in = fopen(para_path, "r");
    if (!in) {
        perror(para_path);
        return false;
    }
    char buf[4096];
    size_t got = 0;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        text.append(buf, got);
    }
    fclose(in);
    const size_t end = text.rfind("</station>");
    if (end == std::string::npos || text.find("<simulation") != std::string::npos) {
        fprintf(stderr, "bench: %s: a station file without a <simulation> block expected\n", para_path);
        return false;
    }
    text.insert(end, "  <simulation><di eau=\"1\" input=\"1\" at=\"0\" value=\"1\"/></simulation>\n");
    const int fd = mkstemp(para_out);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) {
        perror("bench: the station file");
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

#endif
