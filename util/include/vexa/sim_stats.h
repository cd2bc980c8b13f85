// What the simulated co-processor counts: requests, replies, silent reads,
// faults injected, resets. A plain record, copied out under its mutex, with
// the reply and fault kinds that size it (their names and rules are the
// simulator's, sim_faults.h): apart from the simulator so that the state
// layer's snapshot carries it without the simulator's library.
#ifndef VEXA_UTIL_SIM_STATS_H
#define VEXA_UTIL_SIM_STATS_H

#include <stdint.h>

// The reply kinds a request and a fault are counted by.
enum SimReplyKind {
    SIM_REPLY_CONTROL = 0,
    SIM_REPLY_MANAGEMENT = 1,
    SIM_REPLY_DATA = 2,
};
constexpr int SIM_REPLY_KINDS = 3;

// What a faulty reply looks like. Each one is refused by a different check of
// the engine (in parentheses).
enum SimFaultKind {
    SIM_FAULT_NO_REPLY = 0, // the read returns all zero (head)
    SIM_FAULT_CRC, // CRC does not match the frame (CRC)
    SIM_FAULT_CRC_SWAP, // the two CRC bytes in the wrong order (CRC)
    SIM_FAULT_HEARTBEAT, // heartbeat of the last good reply again (heartbeat)
    SIM_FAULT_HEAD, // first head byte wrong (head)
    SIM_FAULT_TYPE, // the request's type echoed, not the reply's (head)
    SIM_FAULT_LENGTH, // wrong length field; data and control only (length)
    SIM_FAULT_FRAME_NUMBER, // block index past the last one; data only (frame number)
    SIM_FAULT_OTHER_TYPE, // a well-formed reply of another kind (head)
    SIM_FAULT_KINDS
};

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
