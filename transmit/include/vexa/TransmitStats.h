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

// Cycle-period histogram, log-linear (every octave of periods split into
// equal sub-bins, in the manner of HDR histograms): fixed bins from 8.192 us
// to 34.4 s, each at most 1/64 (1.6 %) of its lower edge wide.
//   bin 0                      periods below 2^13 ns (8.192 us)
//   bin 1 + 64 (e - 13) + s    octave [2^e, 2^(e+1)) ns, e = 13 .. 34, its
//                              sub-bin s = 0 .. 63 of width 2^(e - 6) ns
//   bin STAT_HISTOGRAM_BINS-1  from 2^35 ns (34.4 s) on, open-ended
// statPeriodBin and statBinUpperNs map between periods and bins.
constexpr int STAT_HISTOGRAM_SUB_BITS = 6;                                   // 64 sub-bins an octave
constexpr int STAT_HISTOGRAM_SUB_BINS = 1 << STAT_HISTOGRAM_SUB_BITS;
constexpr int STAT_HISTOGRAM_LOW_OCTAVE = 13;                                // 2^13 ns = 8.192 us
constexpr int STAT_HISTOGRAM_OCTAVES = 22;                                   // up to 2^35 ns = 34.4 s
constexpr int STAT_HISTOGRAM_BINS = 1 + STAT_HISTOGRAM_OCTAVES * STAT_HISTOGRAM_SUB_BINS + 1; // 1410
constexpr int64_t STAT_HISTOGRAM_OPEN_NS = int64_t{1} << (STAT_HISTOGRAM_LOW_OCTAVE + STAT_HISTOGRAM_OCTAVES);

static_assert(STAT_HISTOGRAM_LOW_OCTAVE > STAT_HISTOGRAM_SUB_BITS, "sub-bins at least 2 ns wide");
static_assert((int64_t{1} << STAT_HISTOGRAM_LOW_OCTAVE) <= 10000, "closed bins from 10 us down");
static_assert(STAT_HISTOGRAM_OPEN_NS >= int64_t{10000000000}, "closed bins up to 10 s and beyond");
static_assert(STAT_HISTOGRAM_SUB_BINS * 2 >= 100, "a bin is at most 2 % of its lower edge wide");

// The bin that counts a period (ns); a negative period counts in bin 0.
inline int statPeriodBin(int64_t para_ns)
{
    if (para_ns < (int64_t{1} << STAT_HISTOGRAM_LOW_OCTAVE)) {
        return 0;
    }
    if (para_ns >= STAT_HISTOGRAM_OPEN_NS) {
        return STAT_HISTOGRAM_BINS - 1;
    }
    const int octave = 63 - __builtin_clzll(static_cast<unsigned long long>(para_ns));
    const int sub = static_cast<int>(para_ns >> (octave - STAT_HISTOGRAM_SUB_BITS)) - STAT_HISTOGRAM_SUB_BINS;
    return 1 + (octave - STAT_HISTOGRAM_LOW_OCTAVE) * STAT_HISTOGRAM_SUB_BINS + sub;
}

// The first period (ns) above a closed bin: its upper edge, exclusive. The
// open-ended last bin has none; STAT_HISTOGRAM_OPEN_NS is returned for it.
inline int64_t statBinUpperNs(int para_bin)
{
    if (para_bin <= 0) {
        return int64_t{1} << STAT_HISTOGRAM_LOW_OCTAVE;
    }
    if (para_bin >= STAT_HISTOGRAM_BINS - 1) {
        return STAT_HISTOGRAM_OPEN_NS;
    }
    const int octave = STAT_HISTOGRAM_LOW_OCTAVE + (para_bin - 1) / STAT_HISTOGRAM_SUB_BINS;
    const int64_t sub = (para_bin - 1) % STAT_HISTOGRAM_SUB_BINS;
    return (STAT_HISTOGRAM_SUB_BINS + sub + 1) << (octave - STAT_HISTOGRAM_SUB_BITS);
}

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

// The cycle period (ns) at or below which para_fraction (0..1) of the periods
// in para_stats lie (see Transmit::periodPercentileNs), -1 before a period;
// into *para_open when given, 1 when it falls in the open-ended last bin, so
// that the value is the longest period seen, else 0. A plain read of the
// record: a copy of it gives what the link's own stats give.
int64_t statPeriodPercentileNs(const TransmitStats& para_stats, double para_fraction, int* para_open);

#endif
