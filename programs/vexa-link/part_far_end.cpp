// The far end of the wire: the simulated co-processor, built from the same
// station file, or the spidev device. With --capture the capture wraps the
// far end's peer (part_capture.cpp): the device is then opened here as a
// spidev context, as the device constructor of the Spi would open it.
#include <string>

#include <vexa/sim_coprocessor.h>
#include <vexa/SpidevPeer.h>
#include "link_program.h"

namespace {

struct FarEnd {
    SimCoprocessor* sim = nullptr;
    SpidevContext dev; // the device under a capture
};

int farEndWire(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    if (para_prog.simulated) {
        SimConfig cfg;
        if (simConfigForRun(para_prog.data, opt.station,
                            SimRunOptions{opt.seedGiven, opt.seed, opt.faults, para_prog.testStep != 0}, &cfg,
                            para_error) < 0) {
            return -1;
        }
        f->sim = new SimCoprocessor(cfg);
        para_prog.peer = &SimCoprocessor::peer;
        para_prog.peerContext = f->sim;
        return 1;
    }
    if (!opt.capture) {
        para_prog.spi = new Spi(const_cast<char*>(opt.device), opt.spiMode, opt.spiSpeed, opt.spiBits, 0);
        if (!para_prog.spi->isOpen()) {
            *para_error = para_prog.spi->lastError();
            return -1;
        }
        return 1;
    }
    if (spidevOpen(&f->dev, opt.device, opt.spiMode, opt.spiSpeed, opt.spiBits, 0) != 1) {
        *para_error = f->dev.error;
        return -1;
    }
    para_prog.peer = &kSpidevPeer;
    para_prog.peerContext = &f->dev;
    return 1;
}

// The simulator's counters, into every snapshot (under the link).
void fillSimulator(void* para_ctx, LinkSnapshot* para_snap)
{
    SimCoprocessor* sim = static_cast<SimCoprocessor*>(para_ctx);
    para_snap->sim.present = true;
    para_snap->sim.stats = sim->stats();
}

int farEndConfigure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (f->sim && addSnapshotExtra(&para_prog.config, SnapshotExtra{fillSimulator, f->sim}, para_error) < 0) {
        return -1;
    }
    return 1;
}

} // namespace

LinkPart farEndPart(LinkProgram&)
{
    LinkPart p;
    p.name = "far end";
    p.ctx = new FarEnd;
    p.wire = farEndWire;
    p.configure = farEndConfigure;
    return p;
}
