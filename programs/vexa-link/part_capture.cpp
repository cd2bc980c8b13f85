// The frame capture (--capture): a peer around the far end's, made before the
// Spi so that every frame passes it, each file beginning with where the run
// came from (link_provenance.h); its counters into every snapshot; at the
// stop, while the link is held, its last reply and its ring written out and a
// line of counts, and a capture that could not be written fails the run.
#include <stdio.h>

#include <string>

#include "capture_link.h"
#include "link_program.h"
#include "link_provenance.h"

namespace {

struct CapturePart {
    FrameCapture* capture = nullptr;
    LinkSnapshot closed; // the final snapshot with the counts after the close
};

int captureWire(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    CapturePart* c = static_cast<CapturePart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    CaptureProvenance provenance;
    if (linkProvenance(para_prog, &provenance, para_error) < 0) {
        return -1;
    }
    c->capture = captureLinkOpen(opt.capture, opt.captureRing, opt.captureSegment, opt.lockMemory, para_prog.peer,
        para_prog.peerContext, captureProvenanceEncode(provenance), para_error);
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

// The capture's health for the outputs' board, from its own counters.
void captureStatus(void* para_ctx, OutputStatus* para_out)
{
    FrameCapture* cap = static_cast<FrameCapture*>(para_ctx);
    CaptureCounters c;
    captureCounters(cap, &c);
    OutputStatus& o = *para_out;
    snprintf(o.name, sizeof o.name, "capture");
    o.lostUnit = "frames";
    o.state = c.failing ? OUTPUT_FAILING : OUTPUT_OK;
    snprintf(o.firstError, sizeof o.firstError, "%s", captureError(cap));
    o.failures = c.failures;
    o.failedWrites = c.failures;
    o.lost = c.lost;
    o.since.tv_sec = static_cast<time_t>(c.failingSinceNs / 1000000000);
    o.since.tv_nsec = static_cast<long>(c.failingSinceNs % 1000000000);
}

int captureAttachBoard(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    OutputSource s;
    s.status = captureStatus;
    s.context = static_cast<CapturePart*>(para_ctx)->capture;
    para_prog.service->outputs()->add(s);
    return 1;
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
    p.needs[0] = "far end"; // the peer it wraps
    if (para_prog.opt.capture) {
        p.ctx = new CapturePart;
        p.wire = captureWire;
        p.configure = captureConfigure;
        p.attach = captureAttachBoard;
        p.stop = captureStop;
    }
    return p;
}
