// The simulated co-processor as the far end of the spidev stand-in.
//
// The only place the stand-in builds the simulator: from the station file (its
// nodes and its <simulation> section) and the command line's seed, faults and
// test step, by the same helper as the in-process peer of vexa-link, so both
// ends of a comparison see the same plant.
#ifndef VEXA_SPIDEV_SIM_FAR_END_H
#define VEXA_SPIDEV_SIM_FAR_END_H

#include <string>

#include <vexa/SpiPeer.h>
#include <vexa/sim_config.h>

struct SimFarEndOptions {
    const char* station = nullptr;
    SimRunOptions run; // seed, faults, test step
};

struct SimFarEnd;

// Loads the station and builds the simulator. Null with one line in
// *para_error when the station file or its <simulation> section is refused.
SimFarEnd* simFarEndOpen(const SimFarEndOptions& para_opt, std::string* para_error);
void simFarEndClose(SimFarEnd* para_end);
const SpiPeer* simFarEndPeer(SimFarEnd* para_end);
void* simFarEndContext(SimFarEnd* para_end);
// Status-file lines: the simulator's cycles, replies and injected faults.
std::string simFarEndStatus(SimFarEnd* para_end);
// "4 EAU, 8 CCU" for the start line.
std::string simFarEndDescribe(SimFarEnd* para_end);

#endif
