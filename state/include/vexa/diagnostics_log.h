// Where the engine's frame report goes: standard output, a diagnostics file
// (opened for appending, so that logrotate's copytruncate leaves no hole, and
// opened again by its name on SIGHUP), or a flight recorder that keeps only
// the reports of the last N cycles and writes them out when something goes
// wrong. The engine's bytes are the same in every case; only where they land
// changes.
//
// The flight recorder: the recorder becomes the link's report sink
// (Transmit::reportSink, the recorder its context), which copies every report
// and error line into a byte ring, tagged with the link's cycleRunning(), so
// every byte belongs to the cycle that printed it. dump() runs on the supervisor thread while it
// holds the link (no cycle writes meanwhile) and writes the kept cycles to
// file descriptor 1 (the diagnostics file, or the real standard output),
// each under a marker line with its cycle number.
//
// Sizing: a cycle's report depends on the station (about 25 kB for
// config/station.xml, 700 kB for config/full-station.xml). The recorder
// counts the bytes of the first cycles, and at the first dump-point after
// them (under the link, on the supervisor thread) allocates room for twice
// the largest cycle seen, times N. Until then it keeps nothing; a cycle too
// large for the room left pushes the oldest ones out, and a dump says which
// cycles it has.
//
// The budget: the dumps link health asks for are bounded in bytes an hour
// (--diagnostics-budget, RECORDER_BUDGET_MB_DEFAULT), a bucket that fills
// at the budget's rate and holds an hour's worth: a dump that does not fit
// what the bucket holds is not written (its cycles are forgotten, counted
// in skipped(), and link health tells it by an event). A dump asked for by
// hand (the control socket) is always written, and its bytes count.
#ifndef VEXA_STATE_DIAGNOSTICS_LOG_H
#define VEXA_STATE_DIAGNOSTICS_LOG_H

#include <stdint.h>

#include <atomic>
#include <stdio.h>

#include <vexa/Transmit.h>
#include <vexa/output_health.h>

// How many cycles the recorder measures before it sizes its ring.
constexpr uint64_t RECORDER_MEASURE_CYCLES = 3;
// A cycle's report per node of the station, at most: the full station
// (config/full-station.xml, 80 nodes) prints some 683 kB a cycle, about
// 8,540 B a node; config/station.xml (12 nodes) 25.5 kB, 2,120 B a node.
constexpr uint64_t RECORDER_REPORT_BYTES_PER_NODE = 8600;
// The most the ring may take: 1 GiB, and never more than a quarter of the
// machine's physical memory.
constexpr uint64_t RECORDER_MEMORY_MAX = uint64_t { 1 } << 30;
// The dumps' budget, MB (10^6 bytes) an hour.
constexpr double RECORDER_BUDGET_MB_DEFAULT = 50;

// The recorder's memory limit on this machine (RECORDER_MEMORY_MAX or a
// quarter of physical memory, the smaller).
uint64_t recorderMemoryLimit();
// The ring's size for para_cycles cycles of para_cycle_bytes each, as
// prepare() sizes it.
uint64_t recorderRingBytes(uint64_t para_cycles, uint64_t para_cycle_bytes);

// Who puts a reopened file on fd 1 when the report is written by a thread
// of its own (vexa-link's diagnostics writer): handOver takes the new file's
// descriptor, and closes it once it is in place.
struct DiagnosticsHandOver {
    void (*handOver)(void* para_ctx, int para_fd) = nullptr;
    void* context = nullptr;
};

class DiagnosticsLog {
public:
    DiagnosticsLog() = default;
    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    // Points file descriptor 1 at para_path, opened for appending (null:
    // leaves it). Before the link starts. 1, or -1 with lastError().
    int open(const char* para_path);
    // SIGHUP: opens the file again by its name and puts it on fd 1, or
    // hands it to the hand-over when one is set. 1 or -1 (the old one stays).
    int reopen();
    // Before the run: reopened files go to para_hand_over from then on.
    void setHandOver(const DiagnosticsHandOver& para_hand_over) { handOver_ = para_hand_over; }

    // Makes the recorder of the last para_cycles cycles para_link's report
    // sink. Before the link starts. 1, or -1 when the ring would not fit
    // the memory limit for a station of para_nodes nodes (at
    // RECORDER_REPORT_BYTES_PER_NODE each; 0: not checked): the reason, with
    // the most cycles that fit, in lastError().
    int startRecorder(Transmit* para_link, uint64_t para_cycles, uint64_t para_nodes = 0);
    bool recording() const { return cycles_ > 0; }

    // Under the link, supervisor thread. Sizes the ring once enough cycles are
    // measured (the one allocation); 1 when it is ready.
    int prepare();
    // Under the link: writes the kept cycles up to para_last (the cycles
    // completed), under a header naming para_why, then forgets them, so the
    // next dump starts where this one ended. 1 written; 0 over the budget
    // (with para_budgeted), not written; -1 when nothing is kept or the
    // write failed. *para_bytes: the dump's size.
    int dump(uint64_t para_last, const char* para_why, bool para_budgeted = false, uint64_t* para_bytes = nullptr);

    // The budget, MB an hour (0: none); before the run.
    void setBudget(double para_mb_per_hour);
    double budgetMegabytes() const { return budgetMb_; }
    // Any thread.
    uint64_t dumps() const { return dumps_.load(); }
    uint64_t skipped() const { return skipped_.load(); }
    uint64_t dumpedBytes() const { return dumpedBytes_.load(); }

    const char* lastError() const { return error_; }
    // The reopens' and the dumps' health (name "diagnostics", lost in dumps).
    OutputHealth* health() { return &health_; }

    // The report sink: the bytes counted or kept for the cycle in progress.
    static void sink(void* para_ctx, const char* para_bytes, size_t para_len);

private:
    struct Span {
        uint64_t cycle;
        uint64_t start; // total bytes written before the cycle's first
    };
    void take(const char* para_data, size_t para_size);
    int writeAll(const char* para_data, size_t para_size);
    OutputHealth health_;
    DiagnosticsHandOver handOver_;

    const char* path_ = nullptr;
    char error_[200] = { 0 };

    Transmit* link_ = nullptr;
    uint64_t cycles_ = 0; // cycles kept; 0: no recorder
    // Measuring: the bytes of the cycle in progress and the most of any.
    uint64_t measureCycle_ = 0;
    uint64_t measureBytes_ = 0;
    uint64_t measureMax_ = 0;
    // The ring, once sized.
    char* ring_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t written_ = 0; // bytes taken in all
    Span* spans_ = nullptr; // cycles_ + 1 entries, a ring of the last cycles
    uint64_t spanCount_ = 0; // spans taken in all
    uint64_t spanFirst_ = 0; // the oldest span not yet dumped or forgotten

    double budgetMb_ = RECORDER_BUDGET_MB_DEFAULT;
    double bucket_ = -1; // bytes the budget allows now; -1: full, not yet started
    int64_t bucketNs_ = 0; // monotonic: when bucket_ was last brought up to date
    std::atomic<uint64_t> dumps_ { 0 };
    std::atomic<uint64_t> skipped_ { 0 };
    std::atomic<uint64_t> dumpedBytes_ { 0 };
};

#endif
