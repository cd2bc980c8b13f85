// What the simulated co-processor counts: requests, replies, silent reads,
// faults injected, resets. A plain record, copied out under its mutex.
#ifndef VEXA_SIM_STATS_H
#define VEXA_SIM_STATS_H

#include <stdint.h>

#include <vexa/sim_faults.h>

// The plant's battery, over every PCS: the energy it holds at full charge
// (capacity_hours x pcs rated power each), the energy-weighted state of
// charge, and the energy each PCS charged and discharged, integrated over
// plant time (cycle_ms per cycle). The model does not age: health 100 %.
struct SimStorage {
    bool present = false; // a plant with at least one PCS
    double capacityKwh = 0;
    double socPercent = 0;
    double sohPercent = 100;
    double chargedKwh = 0;
    double dischargedKwh = 0;
    double emptyPercent = 0; // where the plant's discharge limit reaches 0
    double fullPercent = 100; // and its charge limit
};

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
    SimStorage storage; // the plant's battery, as of the last cycle
};

#endif
