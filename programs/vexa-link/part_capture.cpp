// The frame capture (--capture): a peer around the far end's, made before the
// Spi so that every frame passes it; its counters into every snapshot; at the
// stop, while the link is held, its last reply and its ring written out and a
// line of counts, and a capture that could not be written fails the run.
#include <string>

#include "capture_link.h"
#include "link_program.h"

namespace {

struct CapturePart {
    FrameCapture* capture = nullptr;
    LinkSnapshot closed; // the final snapshot with the counts after the close
};

int captureWire(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    CapturePart* c = static_cast<CapturePart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    c->capture = captureLinkOpen(opt.capture, opt.captureRing, opt.lockMemory, para_prog.peer, para_prog.peerContext,
                                 para_error);
    if (!c->capture) {
        return -1;
    }
    para_prog.peer = &captureSpiPeer;
    para_prog.peerContext = c->capture;
    return 1;
}

int captureConfigure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    CapturePart* c = static_cast<CapturePart*>(para_ctx);
    captureAttach(c->capture, para_prog.link); // its verdicts come from the engine's verdict hook
    return addSnapshotExtra(&para_prog.config, captureLinkExtra(c->capture), para_error);
}

int captureStop(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    CapturePart* c = static_cast<CapturePart*>(para_ctx);
    const int written = captureLinkClose(c->capture, para_prog.opt.capture, stderr);
    // The summary shows the capture's counts as they are after the close.
    c->closed = *para_prog.final;
    const SnapshotExtra e = captureLinkExtra(c->capture);
    e.fill(e.context, &c->closed);
    para_prog.final = &c->closed;
    return written; // its lines told already
}

} // namespace

LinkPart capturePart(LinkProgram& para_prog)
{
    LinkPart p;
    p.name = "capture";
    if (para_prog.opt.capture) {
        p.ctx = new CapturePart;
        p.wire = captureWire;
        p.configure = captureConfigure;
        p.stop = captureStop;
    }
    return p;
}
