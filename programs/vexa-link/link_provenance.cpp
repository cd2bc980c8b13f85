// The run's provenance from the options and the station the program loaded.
#include "link_provenance.h"

#include <stdio.h>

#include <vexa/network.h>
#include <vexa/sha256.h>
#include <vexa/vexa_version.h>

namespace {

// Gives one rule back as option text, with a leading space so that linkProvenance can append
// several in a row. A rule on control and data at rate 0.01 ends in "=0.01@control,data". %g keeps
// six significant digits.
std::string faultText(const SimFaultRule& para_f)
{
    char b[96];
    snprintf(b, sizeof b, " --fault %s=%g", simFaultName(para_f.kind), para_f.rate);
    std::string s = b;
    if (para_f.on != SIM_ON_ANY) {
        const char* names[] = { "control", "management", "data" };
        const unsigned bits[] = { SIM_ON_CONTROL, SIM_ON_MANAGEMENT, SIM_ON_DATA };
        char sep = '@';
        for (int i = 0; i < 3; i++) {
            if (para_f.on & bits[i]) {
                s += sep;
                s += names[i];
                sep = ',';
            }
        }
    }
    // The cycles are only marked as present, their numbers are not in the text.
    if (!para_f.cycles.empty()) {
        s += " (scripted cycles)";
    }
    return s;
}

} // namespace

// Fills a local record and copies it out at the end, so *para_out is untouched when the station
// file cannot be hashed. para_prog.data must already be set, since the node table is read from it.
int linkProvenance(const LinkProgram& para_prog, CaptureProvenance* para_out, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    CaptureProvenance p;
    p.station = opt.station;
    if (sha256File(opt.station, p.stationSha256, para_error) < 0) {
        return -1;
    }
    const sECatData* d = para_prog.data;
    for (int i = 0; i < d->eauIndex; i++) {
        p.nodes.push_back(CaptureProvenanceNode { d->eauArray[i]->address, NODE_TYPE_EAU });
    }
    for (int i = 0; i < d->ccuIndex; i++) {
        p.nodes.push_back(CaptureProvenanceNode { d->ccuArray[i]->cfg.address, NODE_TYPE_CCU });
    }
    p.nodeCount = static_cast<int>(p.nodes.size());
    // Taken from the program's value, what the engine runs, and not from the option.
    p.testStep = para_prog.testStep != 0;
    p.program = "vexa-link";
    p.version = VEXA_VERSION;
    p.commit = VEXA_COMMIT;
    if (opt.setPointGiven) {
        p.setPoint = "--set-point " + std::to_string(opt.setActive) + "," + std::to_string(opt.setReactive);
    }
    if (opt.control) {
        // A controlWave of -1 (none) adds no wave text.
        char b[160];
        snprintf(b, sizeof b, "--control --control-enable ffr=%d,fvr=%d,fpu=%d,ccs=%d --control-remote %d%s",
            opt.controlRuntime[0], opt.controlRuntime[1], opt.controlRuntime[2], opt.controlCcs, opt.controlRemote,
            opt.controlWave == 0       ? " --control-wave ffr"
                : opt.controlWave == 1 ? " --control-wave fvr"
                                       : "");
        p.control = b;
    }
    // A replay goes before a device, and the simulator is what remains. Seed and faults are
    // recorded for the simulator only.
    if (opt.replay) {
        p.farEnd = std::string("--replay ") + opt.replay;
    } else if (opt.device) {
        p.farEnd = std::string("--device ") + opt.device;
    } else {
        p.farEnd = "--simulate";
        if (opt.seedGiven) {
            p.farEnd += " --seed " + std::to_string(opt.seed);
        }
        for (const SimFaultRule& f : opt.faults) {
            p.farEnd += faultText(f);
        }
    }
    *para_out = p;
    return 1;
}
