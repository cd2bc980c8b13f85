// The frame capture on vexa-link: opening it around the far end of the wire
// before the Spi is made, its counters into every snapshot, and closing it at
// the stop with one line of counts.
//
// Apart from the wiring so that vexa_link.cpp keeps to start-up order, and
// the view needs only the snapshot's capture block.
#ifndef VEXA_LINK_CAPTURE_LINK_H
#define VEXA_LINK_CAPTURE_LINK_H

#include <stdio.h>

#include <string>
#include <vector>

#include <vexa/SpiPeer.h>
#include <vexa/frame_capture.h>
#include <vexa/supervisor.h>

// Ring slots with --lock-memory: about 1.1 MB locked instead of 4.4 MB (half
// a second of frames at full speed), so that the ring, the engine and the
// thread stacks fit a common 8 MB RLIMIT_MEMLOCK.
constexpr int CAPTURE_LINK_LOCKED_SLOTS = 1024;

// Opens a capture of path around para_inner: one file, or with a window of
// para_ring_seconds a rolling set of files of para_segment_seconds each (0:
// the capture's default), each file beginning with the provenance record
// para_provenance (capture_provenance.h; empty: none). Null with the reason
// in *para_error ("capture FILE: why").
FrameCapture* captureLinkOpen(const char* para_path, int para_ring_seconds, int para_segment_seconds,
    bool para_lock_memory, const SpiPeer* para_inner, void* para_inner_ctx, const std::vector<uint8_t>& para_provenance,
    std::string* para_error);

// For SupervisorConfig::extra[]: captureCounters into snapshot.capture.
SnapshotExtra captureLinkExtra(FrameCapture* para_capture);

// At the stop, holding the link: settles the last reply, writes out the ring
// and closes the file(s); then one line to para_out,
// "vexa-link: capture FILE: F frames, W written, D dropped, L lost, U unsettled, N files", and the
// write error's line when there was one. 1, or -1 when a write failed.
int captureLinkClose(FrameCapture* para_capture, const char* para_path, FILE* para_out);

#endif
