// The simulated co-processor as the far end of the spidev stand-in.
#include "SimFarEnd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ECatMain.h"
#include "SimCoprocessor.h"

// Owns the simulator together with the station it was configured from. sim stays null until
// simFarEndOpen has succeeded, so deleting a half-built object is harmless.
struct SimFarEnd {
    ECatMain station;
    SimCoprocessor* sim = nullptr;
    int eau = 0;
    int ccu = 0;
    ~SimFarEnd() { delete sim; }
};

namespace {

// Accepts a number from 0 to 1 that fills the whole string, so "0.5x" and "" fail. The output is
// written only on success.
bool parseRate(const std::string& s, double* out)
{
    char* end = nullptr;
    const double v = strtod(s.c_str(), &end);
    // The negated range test also refuses "nan", which would pass a check written as v < 0 || v >
    // 1.
    if (s.empty() || *end != '\0' || !(v >= 0 && v <= 1)) {
        return false;
    }
    *out = v;
    return true;
}

// KIND=RATE[@REPLIES], REPLIES a ',' list of management, data, control, any.
bool parseFault(const std::string& s, SimFaultRule* out)
{
    const size_t eq = s.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const size_t at = s.find('@', eq);
    SimFaultRule f;
    f.kind = simFaultByName(s.substr(0, eq).c_str());
    // For "crc=0.01@data", eq is 3 and at is 8, so the rate is the 4 characters "0.01". Without
    // '@' it runs to the end.
    if (f.kind < 0 || !parseRate(s.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1), &f.rate)) {
        return false;
    }
    f.on = SIM_ON_ANY;
    if (at != std::string::npos) {
        unsigned on = 0;
        // The added comma ends the last word like the others. An empty list, as in "crc=0.01@",
        // yields one empty word and is refused.
        const std::string list = s.substr(at + 1) + ",";
        size_t start = 0;
        for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
            const std::string w = list.substr(start, comma - start);
            if (w == "management") {
                on |= SIM_ON_MANAGEMENT;
            } else if (w == "data") {
                on |= SIM_ON_DATA;
            } else if (w == "control") {
                on |= SIM_ON_CONTROL;
            } else if (w == "any") {
                on |= SIM_ON_ANY;
            } else {
                return false;
            }
        }
        f.on = on;
    }
    // Reply kinds this fault cannot act on are dropped silently; the rule is refused only when
    // none remain.
    f.on &= simFaultApplies(f.kind);
    if (f.on == 0) {
        return false;
    }
    *out = f;
    return true;
}

} // namespace

// An empty result means the text is valid; the parsed rule itself is discarded.
std::string simFarEndCheckFault(const std::string& para_text)
{
    SimFaultRule f;
    return parseFault(para_text, &f) ? "" : "expected KIND=RATE[@REPLIES], e.g. crc=0.01@data";
}

// Settings are layered: the station first, then the file's simulator section, then the options, so
// later ones win. Each failure deletes the partial object, sets para_error and returns null.
SimFarEnd* simFarEndOpen(const SimFarEndOptions& para_opt, std::string* para_error)
{
    SimFarEnd* e = new SimFarEnd();
    // Cleared before loadConfig, so fields that call leaves alone read as zero.
    memset(&e->station.mData, 0, sizeof e->station.mData);
    // The reader says itself on standard error what it refused.
    if (e->station.loadConfig(para_opt.station) < 0) {
        *para_error = std::string(para_opt.station) + ": station file refused";
        delete e;
        return nullptr;
    }
    sECatData* data = e->station.getData();
    SimConfig cfg;
    if (simConfigFromStation(data, &cfg) < 0) {
        *para_error = std::string(para_opt.station) + ": the station has no EAU and no CCU: nothing to simulate";
        delete e;
        return nullptr;
    }
    if (simLoadSection(para_opt.station, &cfg, para_error) < 0) {
        delete e;
        return nullptr;
    }
    // A separate flag is needed because 0 may be a seed given on purpose.
    if (para_opt.seedGiven) {
        cfg.seed = para_opt.seed;
    }
    for (const std::string& text : para_opt.faults) {
        SimFaultRule f;
        if (!parseFault(text, &f)) {
            *para_error = "--fault " + text + ": " + simFarEndCheckFault(text);
            delete e;
            return nullptr;
        }
        // Adds to the rules cfg already holds instead of replacing them.
        cfg.faults.push_back(f);
    }
    if (para_opt.testStep) {
        // The link's test step moves the first CCU record to this address.
        simMoveFirstCcu(&cfg, SIM_TEST_STEP_ADDRESS);
    }
    e->eau = data->eauIndex;
    e->ccu = data->ccuIndex;
    // Created last, once cfg is complete.
    e->sim = new SimCoprocessor(cfg);
    return e;
}

// The context from simFarEndContext dies here, so anything still transferring through it must be
// stopped first. Null is allowed.
void simFarEndClose(SimFarEnd* para_end)
{
    delete para_end;
}

// One function table serves every simulator; the context tells them apart.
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
    // All lines come from this one result, so the figures belong together.
    const SimStats s = para_end->sim->stats();
    char line[256];
    std::string out;
    snprintf(line, sizeof line, "sim-cycles %llu\nsim-bad-requests %llu\nsim-silent-reads %llu\n",
             (unsigned long long)s.cycles, (unsigned long long)s.badRequests, (unsigned long long)s.silentReads);
    out += line;
    // Must follow the index order of s.replies. If SIM_REPLY_KINDS grows, add a name here, or the
    // new entry is a null pointer passed to %s.
    static const char* const kKinds[SIM_REPLY_KINDS] = {"control", "management", "data"};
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
    // Reads like "2 EAU, 1 CCU", with the counts saved at open.
    return std::to_string(para_end->eau) + " EAU, " + std::to_string(para_end->ccu) + " CCU";
}
