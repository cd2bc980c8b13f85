// The frame capture on vexa-link: open around the peer, counters into the
// snapshot, close with a line of counts.
#include "capture_link.h"

namespace {

// Runs through the fill pointer that captureLinkExtra sets, so para_ctx must be the FrameCapture
// stored beside it as context; the cast has no check.
void fillCapture(void* para_ctx, LinkSnapshot* para_snap)
{
    captureCounters(static_cast<FrameCapture*>(para_ctx), &para_snap->capture.counters);
    para_snap->capture.present = true;
}

} // namespace

FrameCapture* captureLinkOpen(const char* para_path, int para_ring_seconds, int para_segment_seconds,
    bool para_lock_memory, const SpiPeer* para_inner, void* para_inner_ctx, const std::vector<uint8_t>& para_provenance,
    std::string* para_error)
{
    CaptureSettings cs = {};
    cs.path = para_path;
    cs.ringSeconds = para_ring_seconds;
    cs.segmentSeconds = para_segment_seconds;
    cs.slots = para_lock_memory ? CAPTURE_LINK_LOCKED_SLOTS : 0;
    cs.provenance = para_provenance.data();
    cs.provenanceLength = static_cast<int>(para_provenance.size());
    char err[512];
    FrameCapture* cap = captureOpen(&cs, para_inner, para_inner_ctx, err, sizeof err);
    if (!cap) {
        *para_error = err;
    }
    return cap;
}

SnapshotExtra captureLinkExtra(FrameCapture* para_capture)
{
    SnapshotExtra e;
    e.fill = fillCapture;
    e.context = para_capture;
    return e;
}

int captureLinkClose(FrameCapture* para_capture, const char* para_path, FILE* para_out)
{
    // The handle is still used after this call, for the counters and the error text, so the counts
    // printed are those that stand once closing has ended.
    const int ok = captureClose(para_capture);
    CaptureCounters c;
    captureCounters(para_capture, &c);
    // The casts match %llu whatever the counters' own integer type. One file prints "1 file",
    // while 0 or 2 print "0 files" and "2 files".
    fprintf(para_out,
        "vexa-link: capture %s: %llu frames, %llu written, %llu dropped, %llu lost, %llu unsettled, %llu file%s\n",
        para_path, (unsigned long long)c.frames, (unsigned long long)c.written, (unsigned long long)c.dropped,
        (unsigned long long)c.lost, (unsigned long long)c.unsettled, (unsigned long long)c.files,
        c.files == 1 ? "" : "s");
    if (ok < 0) {
        fprintf(para_out, "vexa-link: %s\n", captureError(para_capture));
    }
    return ok;
}
