// The two clocks, in nanoseconds: CLOCK_MONOTONIC for intervals, deadlines
// and rates; CLOCK_REALTIME for the time a record or a message carries.
// Inline (a vDSO call, no system call): cheap enough for the link cycle.
// The milliseconds are the protocols' (IEC 104's timers and time tags).
#ifndef VEXA_UTIL_CLOCKS_H
#define VEXA_UTIL_CLOCKS_H

#include <stdint.h>
#include <time.h>

inline int64_t clockMonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t clockRealtimeNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t clockMonotonicMs()
{
    return clockMonotonicNs() / 1000000;
}

inline int64_t clockRealtimeMs()
{
    return clockRealtimeNs() / 1000000;
}

#endif
