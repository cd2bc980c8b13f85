// What the frame capture counts: a plain record, apart from the capture so
// that the state layer's snapshot carries it without the capture's library.
#ifndef VEXA_UTIL_CAPTURE_COUNTERS_H
#define VEXA_UTIL_CAPTURE_COUNTERS_H

#include <stdint.h>

struct CaptureCounters {
    uint64_t frames; // frames offered to the capture
    uint64_t written; // frames written to the file(s) as whole records
    uint64_t dropped; // frames dropped because the ring was full
    uint64_t lost; // frames lost to a failed write (see captureError); not those
                   // of files the rolling set deleted to make room
    uint64_t unsettled; // replies written with the verdict "unsettled"
    uint64_t files; // files begun (rolling mode: deleted ones included)
    // A write refused does not end the capture: the frames that reach the
    // writer meanwhile are lost (counted), and it tries again after a
    // backoff (0.1 s doubling to 2 s): a rolling set with a new file, one
    // file where its last whole record ended. failing is 1 from a refused
    // write to the next one that goes through; failures counts the stretches.
    uint64_t failing;
    uint64_t failures;
    int64_t failingSinceNs; // wall clock of the stretch's start (or the last one's end)
    // Records of what the engine decoded (capture_decoded.h), one or more
    // after each data phase; they are no frames and none of the counts above.
    uint64_t decoded; // offered to the ring
    uint64_t decodedDropped; // of them, dropped because the ring was full
};

#endif
