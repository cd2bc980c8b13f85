// Frame replay: a capture taken with the frame capture (<vexa/frame_capture.h>)
// played back to the link engine, which judges every reply again.
//
// The replay is a peer at the SpiPeer seam, like the simulated co-processor:
// it answers each request of the engine with the next captured reply of the
// same exchange, in capture order, and compares, frame by frame,
//   - the engine's verdict on each replayed reply (its verdict hook) with the
//     verdict recorded in the capture: a difference fails the replay;
//   - the engine's requests with the captured ones: a difference (another set
//     point, another node table) is reported, and fails the replay only when
//     the settings say strict (the default).
// With an inner peer (the spidev device, behind which the stand-in serves the
// same capture) the replay follows instead of serving: the transfers go to the
// inner peer, and what it answers is compared with the captured reply too.
//
// Alignment. The capture is read as units: a cycle begins with its
// management request, a control exchange is a unit of its own. A management
// or control request of the engine is matched with the next captured request
// of its exchange; a data request with the next captured data request of the
// same cycle; a read with the captured reply that follows. What the engine
// skips, or asks for beyond the capture, is a difference of its own.
//
// The replay paces the engine through its pause hook: the pauses are skipped
// (or, at the capture's own timing, each transfer waits for its record's time
// stamp), never the checks. At a cycle boundary where the capture needs the
// host (a control exchange recorded there, or the capture's end) the last
// pause of the cycle waits, bounded, until a thread asks for the link, so
// that the reset or the stop falls at the same boundary as in the capture.
//
// Nothing in the transfers allocates: the capture is read whole at load, and
// the differences go into a list sized at open; their lines are written
// afterwards (replayWriteDifferences).
#ifndef VEXA_REPLAY_FRAME_REPLAY_H
#define VEXA_REPLAY_FRAME_REPLAY_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include <vexa/SpiPeer.h>

class Transmit;
struct CaptureProvenance;

// --- the capture as read --------------------------------------------------------

// One record of the capture, its fields as the capture header gives them.
struct ReplayRecord {
    uint64_t offset; // of its pcap record header in the file
    uint32_t number; // 1, 2, ... in file order (as Wireshark numbers them)
    int64_t stampNs; // the pcap time stamp
    uint8_t direction; // CAPTURE_TO_PEER or CAPTURE_FROM_PEER
    uint8_t exchange; // CAPTURE_EXCHANGE_...
    uint8_t verdict; // CaptureVerdict
    uint8_t check; // CAPTURE_CHECK_...
    uint8_t flags; // CAPTURE_FLAG_...
    uint64_t cycle; // link cycle in progress
    uint32_t sequence; // frame sequence number in the capture
    const uint8_t* frame;
    int length; // frame bytes kept in the record
};

struct ReplayCapture;

// Reads a capture whole and checks it. Null when it cannot be replayed, with
// one line in *para_error saying which and where: "FILE: not a frame capture
// (...)", "FILE: link type N at offset 20, not the link's (147)", "FILE:
// record K at offset O: capture header version V (this replay reads 1)",
// "FILE: truncated: record K at offset O ...", "FILE: not a frame capture:
// pcap version M.N at offset 4 (this replay reads 2.4)", and a capture a
// replay would compare nothing of: "FILE: nothing to compare: ..." (no frame,
// no reply with a recorded verdict after its request, or, for one that does
// not begin with the run, no accepted management reply to start from). A
// program ends with status 2 on it.
ReplayCapture* replayLoad(const char* para_path, std::string* para_error);
void replayCaptureFree(ReplayCapture* para_capture);

size_t replayRecordCount(const ReplayCapture* para_capture);
// 1 when the capture records what the engine decoded each cycle
// (capture_decoded.h); 0 for a capture taken before it did, which replays
// comparing verdicts and requests only.
int replayHasDecoded(const ReplayCapture* para_capture);
const ReplayRecord* replayRecordAt(const ReplayCapture* para_capture, size_t para_index);
// Where the capture came from (<vexa/capture_provenance.h>), null for a
// capture taken before captures recorded it. Its record is not among the
// records above.
const CaptureProvenance* replayProvenance(const ReplayCapture* para_capture);
// What differs between where the capture came from and the run about to
// replay it, in what changes the traffic: the station file (by its SHA-256;
// with the node tables when they differ), the test step, the set points of
// the command line, the control step. "" when nothing does (or the capture
// does not say); otherwise one line: "replay FILE: recorded with station
// full-station.xml (sha256 ab12cd34…), not station.xml (sha256 …)", the
// differences joined by "; ". The far end (the simulator's faults) is not
// compared: the replay answers with the captured replies.
std::string replayProvenanceMismatch(const ReplayCapture* para_capture, const CaptureProvenance& para_now);
// Link cycles the capture covers (the number of management requests in it).
uint64_t replayCycleCount(const ReplayCapture* para_capture);
// The capture's number of the replaying engine's cycle para_engine_cycle
// (numbered from 1, as the engine numbers its cycles): the cycle its
// para_engine_cycle-th management request was recorded in; 0 for 0, counted
// on past the capture's end. A capture from the run's start numbers its
// cycles as the engine does; a file of a rolling set or a cut does not.
uint64_t replayCaptureCycle(const ReplayCapture* para_capture, uint64_t para_engine_cycle);
// The first control exchange of the capture: 1 with the cycle (numbered as
// the replaying engine numbers its cycles, from 1) after which it comes and
// the command byte of its request; 0 when the capture has none.
int replayFirstControl(const ReplayCapture* para_capture, uint64_t* para_after_cycle, int* para_command);

// --- the replaying peer -------------------------------------------------------------

struct ReplaySettings {
    int speed = 0; // 0: as fast as the engine runs; 1: at the capture's own timing
    bool strict = true; // a request that differs fails the replay (false: reported only)
    // Follow mode: the peer the transfers go to (the spidev device). Null:
    // the replay serves the captured replies itself.
    const SpiPeer* inner = nullptr;
    void* innerContext = nullptr;
    // Called once, from the thread that holds the link, when the capture's
    // last cycle has been served (its last reply read): the host asks for the
    // stop there.
    void (*usedUp)(void* para_ctx) = nullptr;
    void* usedUpContext = nullptr;
    // The bound of the wait at a boundary that needs the host (see above).
    int boundaryWaitMs = 5000;
    // The replay ends at the first difference that fails it: that one is
    // kept, nothing after it is compared, and the engine is served nothing
    // more (as past the capture's end). ended is called then, once, from the
    // thread that holds the link: the host asks for the stop there.
    bool stopAtFirst = false;
    void (*ended)(void* para_ctx) = nullptr;
    void* endedContext = nullptr;
    // Hold every cycle's end, not only those that need the host, until a
    // thread asks for the link (bounded as above): a host that looks at
    // every boundary (its events) sees every cycle whatever the speed.
    bool holdEveryCycle = false;
};

struct ReplayCounters {
    uint64_t requests; // requests the engine wrote
    uint64_t replies; // captured replies served (or followed)
    uint64_t compared; // verdicts compared with the recorded ones
    uint64_t notCompared; // replies recorded unsettled, or read before the lead-in ended
    uint64_t verdictDifferences; // verdicts (or replies, or frames the capture lost) that differ: the replay fails
    uint64_t requestDifferences; // requests that differ: reported, a failure when strict
    uint64_t boundaryTimeouts; // boundaries at which no thread came for the link in time
    uint64_t valuesCompared; // cycles whose decoded values were compared with the recorded ones
    uint64_t valueDifferences; // of them, cycles whose values differ: the replay fails
    bool usedUp; // every captured cycle served
    bool stoppedAtFirst; // stopAtFirst: ended at the first difference
};

struct FrameReplay;

// The peer to hand to Spi(const SpiPeer*, void*), with the FrameReplay as
// the context; serialised by the engine's link mutex, as every peer.
extern const SpiPeer replaySpiPeer;

// A replay of para_capture (which must outlive it). Null with the reason.
FrameReplay* replayOpen(
    const ReplayCapture* para_capture, const ReplaySettings& para_settings, std::string* para_error);
void replayFree(FrameReplay* para_replay);

// Gives the replay the engine it judges: joins its verdict hook as one of its
// subscribers (transmitVerdictJoin, beside a capture's), takes its pause
// hook, and takes its unpack hook (calling whoever had it after itself), to
// compare what the engine decoded. Before
// the engine runs. Without it (the stand-in's side), only requests are compared.
void replayAttach(FrameReplay* para_replay, Transmit* para_link);

// Abandons the replay from another thread, when the link has stalled (at
// --replay-speed 1, a transfer waiting over a gap in the capture's time
// stamps; a device that does not answer): a transfer waiting at the
// capture's timing returns at once, and from then on the replay takes no
// part: the next transfer never returns, so the cycle stays where it stalled
// until the process ends (the run is over). 1 once no thread is inside the replay,
// within para_bound_ms, with the capture's gap the transfer in progress was
// waiting over in *para_gap_ns (0: it was not waiting) and that record's
// cycle: the counters and differences may then be read. -1 when a thread
// still is (a transfer of the inner peer that has not returned).
int replayAbandon(FrameReplay* para_replay, int para_bound_ms, int64_t* para_gap_ns, uint64_t* para_cycle);

// Readable once the engine no longer runs (or holding the link), or once abandoned.
void replayCounters(const FrameReplay* para_replay, ReplayCounters* para_out);

// One line per difference, in the order they were found, each after
// para_prefix: "replay: cycle C, sequence S, data reply: recorded accepted,
// now refused: CRC [frame F, 2027-01-03T22:10:04.123456Z]" (the record's file
// number, as tshark numbers it, and its capture time). The differences beyond
// the list's room are counted, and said in one line; then, when there are
// differences, the summary table (replay_report.h, which has the other forms).
void replayWriteDifferences(const FrameReplay* para_replay, FILE* para_out, const char* para_prefix);

// The replay's outcome as an exit status: 1 when a verdict or a cycle's
// decoded values differed (or a request, when strict); otherwise 0 when at least one verdict was compared,
// 2 when none was (nothing was shown).
int replayStatus(const FrameReplay* para_replay);

// Writes the records of the cycles around each difference (para_cycles
// before and after it, from a cycle whose management reply was accepted, so
// that the cut replays on its own) to para_path in the capture's own format.
// 1 with the number of records written in *para_records, or -1 with the
// reason ("FILE: cannot write: why").
int replayWriteCut(const FrameReplay* para_replay, int para_cycles, const char* para_path, uint64_t* para_records,
    std::string* para_error);

// The cut's default name, beside the input: run.pcap gives run.cut.pcap.
std::string replayCutName(const char* para_input);

#endif
