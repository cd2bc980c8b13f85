// The diagnostics writer (diagnostics_writer.h): the ring that the engine's
// report is copied into, and the thread that empties it into fd 1.
#include "diagnostics_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include <vexa/write_whole.h>

namespace {

constexpr size_t kWriterStackBytes = size_t { 256 } << 10;
// The writer is woken once this much waits in the ring; less is written when
// its own wait runs out. Each wake-up costs the cycle a system call and the
// two threads the ring's cache lines, so it is not done for every report.
constexpr size_t kWakeBytes = DIAGNOSTICS_RING_BYTES / 8;
static_assert(kWakeBytes > 0 && kWakeBytes < DIAGNOSTICS_RING_BYTES);
// The writer's longest sleep with bytes waiting: how far a `tail -f` of the
// file can lag behind the link.
constexpr auto kWriterNap = std::chrono::milliseconds(20);

} // namespace

void DiagnosticsWriter::sink(void* para_ctx, const char* para_bytes, size_t para_len)
{
    DiagnosticsWriter* w = static_cast<DiagnosticsWriter*>(para_ctx);
    if (w->closed_.load(std::memory_order_relaxed)) {
        // Only the thread that holds the link writes here: no race on the count.
        w->dropped_.store(w->dropped_.load(std::memory_order_relaxed) + para_len, std::memory_order_relaxed);
        return;
    }
    w->take(para_bytes, para_len);
}

void DiagnosticsWriter::wakeWriter()
{
    std::lock_guard<std::mutex> lock(m_);
    filled_.notify_one();
}

void DiagnosticsWriter::take(const char* para_bytes, size_t para_len)
{
    size_t done = 0;
    // Writing threads take turns as they take the link: `put_` moves by
    // read-modify-writes, so that the writer's acquire of the latest count
    // also orders every earlier thread's bytes before its read.
    unsigned long long put = put_.load(std::memory_order_acquire);
    if (switchWanted_.load(std::memory_order_acquire) && switchAt_.load(std::memory_order_relaxed) == kNoSwitch) {
        // Between two calls, so between two reports: the reopened file
        // begins here.
        switchAt_.store(put, std::memory_order_seq_cst);
    }
    while (done < para_len) {
        size_t room = DIAGNOSTICS_RING_BYTES - static_cast<size_t>(put - taken_.load(std::memory_order_acquire));
        if (room == 0) {
            // Full: the writer is behind. Wait for it; nothing is dropped.
            std::unique_lock<std::mutex> lock(m_);
            roomWaiters_.fetch_add(1);
            filled_.notify_one();
            emptied_.wait(lock, [&] { return put - taken_.load() < DIAGNOSTICS_RING_BYTES; });
            roomWaiters_.fetch_sub(1);
            continue;
        }
        const size_t at = static_cast<size_t>(put % DIAGNOSTICS_RING_BYTES);
        size_t n = para_len - done;
        if (n > room) {
            n = room;
        }
        if (n > DIAGNOSTICS_RING_BYTES - at) {
            n = DIAGNOSTICS_RING_BYTES - at; // up to the end; the rest from the start
        }
        memcpy(ring_ + at, para_bytes + done, n);
        put += n;
        done += n;
        put_.fetch_add(n, std::memory_order_seq_cst);
        if (writerAsleep_.load() && put - taken_.load(std::memory_order_acquire) >= kWakeBytes) {
            wakeWriter();
        }
    }
}

void* DiagnosticsWriter::writerMain(void* para_self)
{
    DiagnosticsWriter& w = *static_cast<DiagnosticsWriter*>(para_self);
    unsigned long long taken = 0; // only this thread writes it
    for (;;) {
        if (w.switchAt_.load(std::memory_order_acquire) == taken) {
            w.switchFile(); // everything before the mark is in the old file
        }
        unsigned long long put = w.put_.load(std::memory_order_acquire);
        // put first, then the mark: bytes past a mark are published after it.
        const unsigned long long mark = w.switchAt_.load(std::memory_order_acquire);
        if (mark != kNoSwitch && put > mark) {
            put = mark;
        }
        if (put == taken || (put - taken < kWakeBytes && w.roomWaiters_.load() == 0)) {
            // Little or nothing to write: sleep until there is a wake-up's
            // worth, someone waits for room, or the nap is over.
            std::unique_lock<std::mutex> lock(w.m_);
            w.writerAsleep_.store(true);
            w.filled_.wait_for(
                lock, kWriterNap, [&] { return w.put_.load() - taken >= kWakeBytes || w.roomWaiters_.load() > 0; });
            w.writerAsleep_.store(false);
            put = w.put_.load(std::memory_order_acquire);
            const unsigned long long later = w.switchAt_.load(std::memory_order_acquire);
            if (later != kNoSwitch && put > later) {
                put = later;
            }
            if (put == taken) {
                continue;
            }
        }
        // The stretch from `taken` up to `put` or the ring's end; the writing
        // thread only ever adds behind it.
        const size_t at = static_cast<size_t>(taken % DIAGNOSTICS_RING_BYTES);
        size_t n = static_cast<size_t>(put - taken);
        if (n > DIAGNOSTICS_RING_BYTES - at) {
            n = DIAGNOSTICS_RING_BYTES - at;
        }
        const int refused = writeWhole(STDOUT_FILENO, w.ring_ + at, n);
        if (refused != 0) {
            int none = 0;
            w.refusedErrno_.compare_exchange_strong(none, refused, std::memory_order_acq_rel);
        }
        taken += n;
        w.taken_.store(taken, std::memory_order_seq_cst);
        if (w.roomWaiters_.load() > 0) {
            std::lock_guard<std::mutex> lock(w.m_);
            w.emptied_.notify_all();
        }
    }
    return nullptr;
}

void DiagnosticsWriter::handOver(void* para_ctx, int para_fd)
{
    DiagnosticsWriter& w = *static_cast<DiagnosticsWriter*>(para_ctx);
    std::lock_guard<std::mutex> lock(w.hm_);
    if (w.pendingFd_ >= 0) {
        ::close(w.pendingFd_); // renamed again before it took a byte: the newest file wins
    }
    w.pendingFd_ = para_fd;
    w.switchWanted_.store(true, std::memory_order_release);
}

void DiagnosticsWriter::switchFile()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(hm_);
        fd = pendingFd_;
        pendingFd_ = -1;
        switchWanted_.store(false, std::memory_order_release);
    }
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO); // fails only on a bad fd: the old file stays
        ::close(fd);
    }
    switchAt_.store(kNoSwitch, std::memory_order_release);
}

int DiagnosticsWriter::start(Transmit* para_link)
{
    if (started_) {
        errno = EBUSY;
        return -1;
    }
    ring_ = static_cast<char*>(malloc(DIAGNOSTICS_RING_BYTES));
    if (!ring_) {
        errno = ENOMEM;
        return -1;
    }
    // Touched once now, so that no page of the ring is first faulted in by
    // the cycle (and --lock-memory locks it whole).
    memset(ring_, 0, DIAGNOSTICS_RING_BYTES);
    // A small stack of its own: --lock-memory locks every page mapped.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWriterStackBytes);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, writerMain, this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        free(ring_);
        ring_ = nullptr;
        errno = err;
        return -1;
    }
    pthread_detach(thread);
    // What the program printed to stdout before goes out ahead of the report.
    fflush(stdout);
    para_link->reportSink = sink;
    para_link->reportContext = this;
    started_ = true;
    return 1;
}

int DiagnosticsWriter::finish()
{
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    if (!started_) {
        return 1;
    }
    std::unique_lock<std::mutex> lock(m_);
    roomWaiters_.fetch_add(1); // the writer writes what is left without its nap
    filled_.notify_one();
    const bool drained = emptied_.wait_for(
        lock, std::chrono::seconds(DIAGNOSTICS_DRAIN_SECONDS), [&] { return taken_.load() == put_.load(); });
    roomWaiters_.fetch_sub(1);
    lock.unlock();
    if (drained) {
        switchFile(); // a reopen the sink was not called after
    }
    return drained ? 1 : -1;
}
