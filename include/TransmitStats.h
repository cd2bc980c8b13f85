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
    // Transfers the driver failed (-1 from singleWriteSpi / singleReadSpi),
    // by the exchange they belong to: a request's write or a reply's read. A
    // failed read also counts as a reply refused at the head check, since it
    // leaves the cleared, all-zero buffer.
    uint64_t transferErrors[STAT_FRAME_KINDS];
    int32_t lastTransferErrno;                            // errno of the last failed transfer; 0: none yet
    uint32_t transferErrorRun;                            // failed transfers in a row; 0 after one that went through
    uint64_t lastDataCycle;                               // cycle whose data reply was last accepted, 0: none
} TransmitStats;

#endif
