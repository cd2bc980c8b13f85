// What the simulated co-processor counts: requests, replies, silent reads,
// faults injected, resets. A plain record, copied out under its mutex.
#ifndef VEXA_SIM_STATS_H
#define VEXA_SIM_STATS_H

#include <stdint.h>

#include <vexa/sim_faults.h>

struct SimStats {
    uint64_t cycles = 0; // management requests seen
    uint64_t requests[SIM_REPLY_KINDS] = {}; // well-formed requests, by kind
    uint64_t badRequests = 0; // writes refused (head, type or CRC)
    uint64_t replies[SIM_REPLY_KINDS] = {}; // reads answered with a frame, faulty ones included
    uint64_t silentReads = 0; // reads with nothing prepared (all zero)
    uint64_t faults[SIM_FAULT_KINDS] = {}; // faults injected, by kind
    uint64_t faultsOn[SIM_REPLY_KINDS][SIM_FAULT_KINDS] = {}; // the same, by the reply they hit
    uint64_t busResets = 0;
    uint64_t deviceResets = 0;
};

#endif
