// The diagnostics writer: the engine's report handed to a thread of its own
// that writes it to file descriptor 1, so that the file system's time stays
// off the link's cycle. Apart from the program's wiring because it is a small
// object with a thread, a bounded buffer and a drain.
//
// Why: a full station's cycle prints some 700 to 850 KB of frame report.
// Written to a file by the cycle thread itself, that costs some 300 us of
// every 3.5 ms cycle, and a stall of the file system lands in a pause.
// Copied into memory it costs a tenth of that.
//
// How: start() makes the writer the engine's report sink (Transmit::
// reportSink, the writer itself its context): every report and every error
// line the engine writes is copied into a ring of DIAGNOSTICS_RING_BYTES, in
// the order written, and the writer thread takes what is in the ring and
// writes it to fd 1 (the diagnostics file the program put there, opened
// again there on SIGHUP). The bytes pass without a lock (one writing thread
// at a time, the one that holds the link; one writer); the writer is woken
// once an eighth of the ring waits and otherwise wakes every 20 ms, so the
// cycle makes a system call for it every few reports, not for each. When the
// ring is full the writing thread (the cycle) waits for the writer: nothing
// is dropped. finish() returns once every byte has been written.
//
// SIGHUP's reopen (logrotate renamed the file) does not swap fd 1 under the
// writer: the new file's descriptor is handed over (handOver), the next call
// of the sink marks where its bytes begin, and the writer puts the new file
// on fd 1 once it has written everything before that mark. The engine hands
// over one report per call (docs/api/Transmit_reportSink.md), so every file
// of a rotation begins at a report's start (or an error line's) and no byte
// is lost or doubled. With no call of the sink after the reopen, the switch
// waits; finish() makes it.
//
// A write fd 1 refuses (a full disk) is kept: refused() gives its errno from
// then on, so that vexa-link's report watch sees it as it would see a failed
// write to the file itself. The writer goes on writing what comes after.
#ifndef VEXA_LINK_DIAGNOSTICS_WRITER_H
#define VEXA_LINK_DIAGNOSTICS_WRITER_H

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <vexa/Transmit.h>

// Room for more than two cycles of a full station's report.
constexpr size_t DIAGNOSTICS_RING_BYTES = size_t { 2 } << 20;
// Longest wait of finish() for the writer (a descriptor that blocks for good
// must not keep the program from ending).
constexpr int DIAGNOSTICS_DRAIN_SECONDS = 10;

class DiagnosticsWriter {
public:
    DiagnosticsWriter() = default;
    DiagnosticsWriter(const DiagnosticsWriter&) = delete;
    DiagnosticsWriter& operator=(const DiagnosticsWriter&) = delete;

    // Allocates the ring, starts the writer thread and makes the writer
    // para_link's report sink. Before the link starts, once. 1 on success;
    // -1 with errno set when the ring or the thread cannot be made (the link
    // is then left as it was).
    int start(Transmit* para_link);

    // Waits until the writer has written every byte handed to it, at most
    // DIAGNOSTICS_DRAIN_SECONDS, and flushes stdout (unless another thread
    // holds it). 1, or -1 when the bound ran out. Without start() only the
    // flush.
    int finish();

    // From now on the report is dropped, not written (--diagnostics-seconds:
    // a full report only for the first seconds of a run). Any thread.
    void close() { closed_.store(true, std::memory_order_relaxed); }
    bool closed() const { return closed_.load(std::memory_order_relaxed); }
    // Bytes dropped since close().
    unsigned long long dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The errno of the first write fd 1 refused; 0 while none was. Any thread.
    int refused() const { return refusedErrno_.load(std::memory_order_acquire); }

    // The report sink: the bytes copied into the ring, waiting for room when
    // it is full. Called by the engine on the thread that holds the link.
    static void sink(void* para_ctx, const char* para_bytes, size_t para_len);

    // A reopened diagnostics file: para_fd goes on fd 1 between two calls of
    // the sink, and is closed there (a later one replaces one still waiting).
    // The supervisor's thread (DiagnosticsLog's hand-over).
    static void handOver(void* para_ctx, int para_fd);

private:
    void switchFile();
    static void* writerMain(void* para_self);
    void take(const char* para_bytes, size_t para_len);
    void wakeWriter();

    // One writing thread at a time (the engine writes only while it holds
    // the link) and one writer: a ring of one producer at a time and one
    // consumer. The bytes pass without a lock: the producer publishes `put_`
    // after copying, the writer publishes `taken_` after writing, each with
    // release, read by the other with acquire. The mutex and the two
    // condition variables are only for sleeping: a thread that is about to
    // sleep says so in its flag, then checks the other's count again; the
    // other, after publishing its count, looks at the flag (both
    // sequentially consistent, so at least one of them sees the other) and
    // wakes it under the mutex.
    std::mutex m_;
    std::condition_variable filled_; // the writer waits for bytes
    std::condition_variable emptied_; // the writing thread and finish() wait for room
    char* ring_ = nullptr;
    // Running byte counts: put into the ring, taken out and written. The
    // ring holds [taken, put); positions are counts modulo its size.
    std::atomic<unsigned long long> put_ { 0 };
    std::atomic<unsigned long long> taken_ { 0 };
    std::atomic<bool> writerAsleep_ { false };
    std::atomic<int> roomWaiters_ { 0 }; // the writing thread or finish(), waiting for the writer
    std::atomic<int> refusedErrno_ { 0 }; // the first write fd 1 refused; 0: none
    bool started_ = false;
    std::atomic<bool> closed_ { false };
    std::atomic<unsigned long long> dropped_ { 0 };
    // The reopened file's hand-over: the fd waiting (under hm_), whether one
    // waits, and the byte count at which it goes on fd 1 (set by the sink
    // at the start of a call, before its bytes are published; kNoSwitch: none).
    static constexpr unsigned long long kNoSwitch = ~0ull;
    std::mutex hm_;
    int pendingFd_ = -1;
    std::atomic<bool> switchWanted_ { false };
    std::atomic<unsigned long long> switchAt_ { kNoSwitch };
};

#endif
