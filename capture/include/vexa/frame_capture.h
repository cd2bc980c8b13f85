// Frame capture: every link frame the engine writes and every frame it reads,
// recorded to a classic pcap file for Wireshark and tshark.
//
// The capture is a peer at the SpiPeer seam that wraps another peer (the
// simulated co-processor, the spidev transport, a test): each transfer goes
// to the inner peer unchanged, and a copy of the frame goes into a ring that
// was allocated when the capture was opened. A writer thread of its own drains
// the ring to the file, so the link cycle never allocates and never waits for
// the disk; when the writer falls behind, frames are dropped and counted.
// The engine knows nothing of it: the verdict on a received frame comes from
// the engine's verdict hook (see captureAttach).
//
// The file: classic pcap, written in host byte order (the magic number tells
// readers which), microsecond time stamps, link type LINKTYPE_USER0 (147).
// Each packet is our capture header (below) followed by the frame bytes as
// they crossed the wire, normally all 1024 of them.
#ifndef VEXA_CAPTURE_FRAME_CAPTURE_H
#define VEXA_CAPTURE_FRAME_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/SpiPeer.h>
#include <vexa/TransmitWire.h>
#include <vexa/capture_counters.h>

class Transmit;

// --- the pcap file -------------------------------------------------------------

constexpr uint32_t CAPTURE_PCAP_MAGIC = 0xA1B2C3D4; // microsecond time stamps
constexpr uint16_t CAPTURE_PCAP_VERSION_MAJOR = 2;
constexpr uint16_t CAPTURE_PCAP_VERSION_MINOR = 4;
constexpr uint32_t CAPTURE_LINKTYPE_USER0 = 147;
constexpr int CAPTURE_PCAP_FILE_HEADER_SIZE = 24;
constexpr int CAPTURE_PCAP_RECORD_HEADER_SIZE = 16; // seconds, microseconds, captured, original length

// --- our capture header, before the frame bytes ----------------------------------
//
// Every multi-byte field is big-endian, as on the link itself.
//
//   offset  size  content
//      0      1   header version, CAPTURE_HEADER_VERSION
//      1      1   header length in bytes, CAPTURE_HEADER_SIZE
//      2      1   direction: 0 written to the co-processor, 1 read from it,
//                 2 what the engine decoded after a data phase: no frame,
//                 the record of <vexa/capture_decoded.h> in its place, the
//                 sequence number the last frame's; 3 where the capture
//                 came from, first in each file (<vexa/capture_provenance.h>)
//      3      1   exchange: 0 control, 1 management, 2 data, 0xFF unknown
//      4      1   verdict: 0 sent, 1 accepted, 2 refused, 3 unsettled
//      5      1   check that refused the frame: 0 head, 1 frame number,
//                 2 heartbeat, 3 length, 4 CRC; 0xFF when not refused
//      6      1   flags: bit 0 the transfer failed, bit 1 shorter than a frame,
//                 bit 2 the first record of a window of a cut after the
//                 first (the records before it were left out, not lost)
//      7      1   0
//      8      8   number of the link cycle in progress (0 before the first)
//     16      4   sequence number of the frame within the capture, from 0;
//                 a gap is frames dropped (decoded-values records take none),
//                 unless the record after it starts a window of a cut
//     20    len   the frame bytes
constexpr int CAPTURE_HDR_VERSION_OFFSET = 0;
constexpr int CAPTURE_HDR_LENGTH_OFFSET = 1;
constexpr int CAPTURE_HDR_DIRECTION_OFFSET = 2;
constexpr int CAPTURE_HDR_EXCHANGE_OFFSET = 3;
constexpr int CAPTURE_HDR_VERDICT_OFFSET = 4;
constexpr int CAPTURE_HDR_CHECK_OFFSET = 5;
constexpr int CAPTURE_HDR_FLAGS_OFFSET = 6;
constexpr int CAPTURE_HDR_RESERVED_OFFSET = 7;
constexpr int CAPTURE_HDR_CYCLE_OFFSET = 8;
constexpr int CAPTURE_HDR_CYCLE_SIZE = 8;
constexpr int CAPTURE_HDR_SEQUENCE_OFFSET = CAPTURE_HDR_CYCLE_OFFSET + CAPTURE_HDR_CYCLE_SIZE; // 16
constexpr int CAPTURE_HDR_SEQUENCE_SIZE = 4;
constexpr int CAPTURE_HEADER_SIZE = CAPTURE_HDR_SEQUENCE_OFFSET + CAPTURE_HDR_SEQUENCE_SIZE; // 20
constexpr uint8_t CAPTURE_HEADER_VERSION = 1;
// Longest packet: our header and one whole frame.
constexpr int CAPTURE_SNAPLEN = CAPTURE_HEADER_SIZE + SPI_FRAME_LENGTH; // 1044

static_assert(CAPTURE_HDR_RESERVED_OFFSET + 1 == CAPTURE_HDR_CYCLE_OFFSET, "capture header layout");
static_assert(CAPTURE_HEADER_SIZE == 20, "capture header is 20 bytes");
static_assert(CAPTURE_SNAPLEN == 1044, "a packet is the capture header and one 1024-byte frame");

enum CaptureDirection {
    CAPTURE_TO_PEER = 0, // a write transfer: a request
    CAPTURE_FROM_PEER = 1, // a read transfer: a reply
};

// The exchange, numbered as the engine's statistics number frame kinds
// (STAT_CONTROL, STAT_MANAGEMENT, STAT_DATA).
constexpr uint8_t CAPTURE_EXCHANGE_CONTROL = 0;
constexpr uint8_t CAPTURE_EXCHANGE_MANAGEMENT = 1;
constexpr uint8_t CAPTURE_EXCHANGE_DATA = 2;
constexpr uint8_t CAPTURE_EXCHANGE_UNKNOWN = 0xFF;

// The exchange a frame belongs to, by its type byte: what the capture
// records and the replay reads back.
inline uint8_t captureExchangeOf(const uint8_t* para_frame, int para_len)
{
    if (para_len <= FRAME_TYPE_OFFSET) {
        return CAPTURE_EXCHANGE_UNKNOWN;
    }
    switch (para_frame[FRAME_TYPE_OFFSET]) {
    case FRAME_TYPE_CONTROL:
        return CAPTURE_EXCHANGE_CONTROL;
    case FRAME_TYPE_MANAGEMENT:
        return CAPTURE_EXCHANGE_MANAGEMENT;
    case FRAME_TYPE_DATA:
        return CAPTURE_EXCHANGE_DATA;
    default:
        return CAPTURE_EXCHANGE_UNKNOWN;
    }
}

enum CaptureVerdict {
    CAPTURE_SENT = 0, // a request: the engine has no verdict on it
    CAPTURE_ACCEPTED = 1, // a reply that passed every check
    CAPTURE_REFUSED = 2, // a reply refused; the check byte says by which check
    CAPTURE_UNSETTLED = 3, // a reply the engine did not judge (no engine attached, a read it did not parse)
};

// The refusing check, numbered as the engine's statistics number them
// (STAT_HEAD .. STAT_CRC).
constexpr uint8_t CAPTURE_CHECK_HEAD = 0;
constexpr uint8_t CAPTURE_CHECK_FRAME_NUMBER = 1;
constexpr uint8_t CAPTURE_CHECK_HEARTBEAT = 2;
constexpr uint8_t CAPTURE_CHECK_LENGTH = 3;
constexpr uint8_t CAPTURE_CHECK_CRC = 4;
constexpr uint8_t CAPTURE_CHECK_NONE = 0xFF;

constexpr uint8_t CAPTURE_FLAG_TRANSFER_FAILED = 0x01;
constexpr uint8_t CAPTURE_FLAG_SHORT = 0x02;
// Set by the replay's cut writer, never by the capture: a cut that keeps
// several stretches of a capture (the cycles around each difference, a range
// of cycles, the cycles around each refusal) marks the first record of each
// stretch after the first, so that the replay starts that window afresh (its
// heartbeats re-based, its first accepted management reply awaited) and the
// dissector tells the jump in sequence numbers there from frames lost.
constexpr uint8_t CAPTURE_FLAG_WINDOW = 0x04;

// --- settings and counters ------------------------------------------------------

// Ring slots when the settings give none: about 4.4 MB, two seconds of a
// simulated link at full speed.
constexpr int CAPTURE_DEFAULT_SLOTS = 4096;
// Time one file of a rolling capture covers when the settings give none.
constexpr int CAPTURE_DEFAULT_SEGMENT_SECONDS = 60;

// Wall-clock time in nanoseconds since the epoch; the stamp of each frame.
typedef int64_t (*CaptureClockFn)(void* ctx);

struct CaptureSettings {
    // The file. In rolling mode the base of the set: "run.pcap" (or "run")
    // gives run.0001.pcap, run.0002.pcap, ...
    const char* path;
    // 0: one file. Otherwise a rolling set that keeps at least the last
    // ringMinutes of frames: a new file every segmentSeconds, the oldest
    // deleted so that ringMinutes * 60 / segmentSeconds files (rounded up)
    // are kept besides the one being written. The files that fall out of the
    // window are deleted before the next file is begun; on a disk without
    // room (ENOSPC, EDQUOT) the set gives up its oldest files first, never
    // the newest, and a file that cannot be begun takes no number.
    int ringMinutes;
    int segmentSeconds; // 0: CAPTURE_DEFAULT_SEGMENT_SECONDS
    int slots; // ring slots, 0: CAPTURE_DEFAULT_SLOTS
    CaptureClockFn clock; // null: CLOCK_REALTIME
    void* clockContext;
    // Added to the window of ringMinutes (a rolling set also with ringMinutes
    // 0): a window shorter than a minute, as for a test.
    int ringSeconds;
    // The provenance record's payload (capture_provenance.h), written first
    // in each file; null: none. Copied at open.
    const uint8_t* provenance;
    int provenanceLength;
};

// CaptureCounters: capture_counters.h.

struct FrameCapture;

// The peer to hand to Spi(const SpiPeer*, void*), with the FrameCapture as
// the context. Transfers must be serialised by the caller, as the engine's
// link mutex serialises them.
extern const SpiPeer captureSpiPeer;

// Opens the capture: creates the (first) file and writes its header, fills
// the ring, starts the writer thread. `para_inner` / `para_inner_ctx` is the
// peer the transfers go to. Null on failure, with one line in para_error
// ("capture FILE: why").
FrameCapture* captureOpen(const CaptureSettings* para_settings, const SpiPeer* para_inner, void* para_inner_ctx,
    char* para_error, size_t para_error_size);

// Gives the capture the engine whose verdicts it records, or null for none
// (every reply then "unsettled"); call it before the engine runs. It takes
// the engine's verdict hook as one of its subscribers (transmitVerdictJoin) and
// reads para_link->cycleRunning() inside the transfers, that is on the
// thread that holds the link.
void captureAttach(FrameCapture* para_capture, Transmit* para_link);

// The counters, readable from any thread at any time.
void captureCounters(FrameCapture* para_capture, CaptureCounters* para_out);

// The first write failure ("capture FILE: why"), or "" when none; it stays
// after the capture has come back (the run has lost frames).
const char* captureError(FrameCapture* para_capture);

// Settles the verdict on the last reply, writes every frame still in the
// ring (waiting for the writer to get it out), stops the writer and closes
// the file. Call it while holding the link
// (transmitMutexLock) or once the engine no longer runs; transfers after it
// go to the inner peer unrecorded. 1, or -1 when a write failed.
int captureClose(FrameCapture* para_capture);

// Frees a closed capture (closing it first if need be).
void captureFree(FrameCapture* para_capture);

#endif
