// The simulated co-processor as the far end of the spidev stand-in.
#include "sim_far_end.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vexa/ECatMain.h>
#include <vexa/sim_coprocessor.h>

// Ties a loaded station and the simulator built from it into one handle. Opening fills it, the
// peer and context calls give a device the functions and the object they work on, and the status
// and describe calls turn its counts into text. The handle owns the simulator, so the context
// pointer is good only until close.
struct SimFarEnd {
    ECatMain station;
    SimCoprocessor* sim = nullptr;
    int eau = 0;
    int ccu = 0;
    ~SimFarEnd() { delete sim; }
};

SimFarEnd* simFarEndOpen(const SimFarEndOptions& para_opt, std::string* para_error)
{
    SimFarEnd* e = new SimFarEnd();
    // Cleared before the load, so that a field the reader does not set reads as zero.
    memset(&e->station.mData, 0, sizeof e->station.mData);
    // The reader says itself on standard error what it refused.
    if (e->station.loadConfig(para_opt.station) < 0) {
        *para_error = std::string(para_opt.station) + ": station file refused";
        delete e;
        return nullptr;
    }
    sECatData* data = e->station.getData();
    SimConfig cfg;
    if (simConfigForRun(data, para_opt.station, para_opt.run, &cfg, para_error) < 0) {
        // The simulator is not built yet; the destructor then deletes a null pointer, which does
        // nothing.
        delete e;
        return nullptr;
    }
    e->eau = data->eauIndex;
    e->ccu = data->ccuIndex;
    e->sim = new SimCoprocessor(cfg);
    return e;
}

void simFarEndClose(SimFarEnd* para_end)
{
    delete para_end;
}

// The peer is one static object shared by all handles; the context is what tells one simulator
// from another.
const SpiPeer* simFarEndPeer(SimFarEnd*)
{
    return &SimCoprocessor::peer;
}

void* simFarEndContext(SimFarEnd* para_end)
{
    return para_end->sim;
}

std::string simFarEndStatus(SimFarEnd* para_end)
{
    const SimStats s = para_end->sim->stats();
    char line[256];
    std::string out;
    snprintf(line, sizeof line, "sim-cycles %llu\nsim-bad-requests %llu\nsim-silent-reads %llu\n",
        (unsigned long long)s.cycles, (unsigned long long)s.badRequests, (unsigned long long)s.silentReads);
    out += line;
    // Names and counters are paired by index, so this order must follow the numbering of the reply
    // kinds.
    static const char* const kKinds[SIM_REPLY_KINDS] = { "control", "management", "data" };
    for (int k = 0; k < SIM_REPLY_KINDS; k++) {
        snprintf(line, sizeof line, "sim-replies-%s %llu\n", kKinds[k], (unsigned long long)s.replies[k]);
        out += line;
    }
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        snprintf(line, sizeof line, "sim-fault-%s %llu\n", simFaultName(k), (unsigned long long)s.faults[k]);
        out += line;
    }
    return out;
}

std::string simFarEndDescribe(SimFarEnd* para_end)
{
    return std::to_string(para_end->eau) + " EAU, " + std::to_string(para_end->ccu) + " CCU";
}
