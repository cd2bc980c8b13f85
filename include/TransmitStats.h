// The link statistics: the counters a host reads to see how the link fares.
// Apart from Transmit.h because it is a plain record of its own that hosts,
// views and benchmarks read without caring how the engine fills it.
#ifndef VEXA_TRANSMIT_STATS_H
#define VEXA_TRANSMIT_STATS_H

#include <stdint.h>

// Frame kinds, the first index of the counters.
enum StatFrame {
    STAT_CONTROL = 0,
    STAT_MANAGEMENT = 1,
    STAT_DATA = 2,
};
constexpr int STAT_FRAME_KINDS = 3;

// The check a reply failed, the second index of `rejected`.
enum StatCheck {
    STAT_HEAD = 0,          // head bytes and frame type
    STAT_FRAME_NUMBER = 1,  // data replies only
    STAT_HEARTBEAT = 2,     // heartbeat equal to another_heart
    STAT_LENGTH = 3,        // control and data replies
    STAT_CRC = 4,
};
constexpr int STAT_CHECKS = 5;

// Cycle-period histogram: bin i counts periods in [i, i+1) x 100 us; the last
// bin also takes everything longer (open-ended).
constexpr int STAT_HISTOGRAM_BINS = 64;
constexpr int64_t STAT_HISTOGRAM_BIN_NS = 100000;

// Written by the engine under transmit_mutex; a host reads it under the same
// mutex. Plain counters, nothing allocated.
typedef struct __TRANSMIT_STATS__ {
    uint64_t cycles;                                      // cycles completed
    uint64_t framesSent[STAT_FRAME_KINDS];                // requests written to the SPI
    uint64_t framesRead[STAT_FRAME_KINDS];                // replies read: accepted + every rejected
    uint64_t framesAccepted[STAT_FRAME_KINDS];            // replies that passed every check
    uint64_t rejected[STAT_FRAME_KINDS][STAT_CHECKS];     // replies refused, by failed check
    uint64_t periods;                                     // periods measured (cycles - 1)
    int64_t lastPeriodNs;                                 // start of one cycle to start of the next
    int64_t minPeriodNs;                                  // 0 until a period is measured
    int64_t maxPeriodNs;
    int64_t lastBusyNs;                                   // last cycle's time outside the pauses
    uint64_t periodHistogram[STAT_HISTOGRAM_BINS];
} TransmitStats;

#endif
