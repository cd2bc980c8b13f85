// The diagnostics writer (diagnostics_writer.h): the ring that stdout's
// writes are copied into, and the thread that empties it into fd 1.
#include "diagnostics_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <vexa/write_whole.h>

namespace {

constexpr size_t kWriterStackBytes = size_t{256} << 10;
// The writer is woken once this much waits in the ring; less is written when
// its own wait runs out. Each wake-up costs the cycle a system call and the
// two threads the ring's cache lines, so it is not done for every report.
constexpr size_t kWakeBytes = DIAGNOSTICS_RING_BYTES / 8;
static_assert(kWakeBytes > 0 && kWakeBytes < DIAGNOSTICS_RING_BYTES);
// The writer's longest sleep with bytes waiting: how far a `tail -f` of the
// file can lag behind the link.
constexpr auto kWriterNap = std::chrono::milliseconds(20);

// One writing thread at a time (stdout's stream lock is held around every
// call of cookieWrite) and one writer: a ring of one producer at a time and
// one consumer. The bytes pass without a lock: the producer publishes `put`
// after copying, the writer publishes `taken` after writing, each with
// release, read by the other with acquire. The mutex and the two condition
// variables are only for sleeping: a thread that is about to sleep says so
// in its flag, then checks the other's count again; the other, after
// publishing its count, looks at the flag (both sequentially consistent, so
// at least one of them sees the other) and wakes it under the mutex.
struct Writer {
    std::mutex m;
    std::condition_variable filled;  // the writer waits for bytes
    std::condition_variable emptied; // the writing thread and finish() wait for room
    char* ring = nullptr;
    // Running byte counts: put into the ring, taken out and written. The
    // ring holds [taken, put); positions are counts modulo its size.
    std::atomic<unsigned long long> put{0};
    std::atomic<unsigned long long> taken{0};
    std::atomic<bool> writerAsleep{false};
    std::atomic<int> roomWaiters{0}; // the writing thread or finish(), waiting for the writer
    std::atomic<int> refusedErrno{0}; // the writer's last write to fd 1 was refused; 0: it went through
    bool started = false;
};

Writer gWriter;

void wakeWriter(Writer& w)
{
    std::lock_guard<std::mutex> lock(w.m);
    w.filled.notify_one();
}

// stdout's writes: copied into the ring, waiting for room when it is full.
// While fd 1 refuses the writer's writes, every call fails with that errno
// as well (its bytes still go to the ring, so the writer tries again and the
// state ends once fd 1 takes them).
ssize_t cookieWrite(void*, const char* para_buf, size_t para_size)
{
    Writer& w = gWriter;
    size_t done = 0;
    // Writing threads take turns under stdout's stream lock, which the
    // sanitizers do not see: `put` moves by read-modify-writes, so that the
    // writer's acquire of the latest count also orders every earlier
    // thread's bytes before its read.
    unsigned long long put = w.put.load(std::memory_order_acquire);
    while (done < para_size) {
        size_t room = DIAGNOSTICS_RING_BYTES - static_cast<size_t>(put - w.taken.load(std::memory_order_acquire));
        if (room == 0) {
            // Full: the writer is behind. Wait for it; nothing is dropped.
            std::unique_lock<std::mutex> lock(w.m);
            w.roomWaiters.fetch_add(1);
            w.filled.notify_one();
            w.emptied.wait(lock, [&] { return put - w.taken.load() < DIAGNOSTICS_RING_BYTES; });
            w.roomWaiters.fetch_sub(1);
            continue;
        }
        const size_t at = static_cast<size_t>(put % DIAGNOSTICS_RING_BYTES);
        size_t n = para_size - done;
        if (n > room) {
            n = room;
        }
        if (n > DIAGNOSTICS_RING_BYTES - at) {
            n = DIAGNOSTICS_RING_BYTES - at; // up to the end; the rest from the start
        }
        memcpy(w.ring + at, para_buf + done, n);
        put += n;
        done += n;
        w.put.fetch_add(n, std::memory_order_seq_cst);
        if (w.writerAsleep.load() && put - w.taken.load(std::memory_order_acquire) >= kWakeBytes) {
            wakeWriter(w);
        }
    }
    const int refused = w.refusedErrno.load(std::memory_order_relaxed);
    if (refused != 0) {
        errno = refused;
        return -1;
    }
    return static_cast<ssize_t>(para_size);
}

void* writerThread(void*)
{
    Writer& w = gWriter;
    unsigned long long taken = 0; // only this thread writes it
    for (;;) {
        unsigned long long put = w.put.load(std::memory_order_acquire);
        if (put == taken || (put - taken < kWakeBytes && w.roomWaiters.load() == 0)) {
            // Little or nothing to write: sleep until there is a wake-up's
            // worth, someone waits for room, or the nap is over.
            std::unique_lock<std::mutex> lock(w.m);
            w.writerAsleep.store(true);
            w.filled.wait_for(lock, kWriterNap, [&] {
                return w.put.load() - taken >= kWakeBytes || w.roomWaiters.load() > 0;
            });
            w.writerAsleep.store(false);
            put = w.put.load(std::memory_order_acquire);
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
        const int refused = writeWhole(STDOUT_FILENO, w.ring + at, n);
        w.refusedErrno.store(refused, std::memory_order_relaxed);
        taken += n;
        w.taken.store(taken, std::memory_order_seq_cst);
        if (w.roomWaiters.load() > 0) {
            std::lock_guard<std::mutex> lock(w.m);
            w.emptied.notify_all();
        }
    }
    return nullptr;
}

} // namespace

int diagnosticsWriterStart()
{
    Writer& w = gWriter;
    if (w.started) {
        errno = EBUSY;
        return -1;
    }
    w.ring = static_cast<char*>(malloc(DIAGNOSTICS_RING_BYTES));
    if (!w.ring) {
        errno = ENOMEM;
        return -1;
    }
    cookie_io_functions_t io;
    memset(&io, 0, sizeof io);
    io.write = cookieWrite;
    FILE* stream = fopencookie(nullptr, "w", io);
    if (!stream) {
        const int err = errno;
        free(w.ring);
        w.ring = nullptr;
        errno = err;
        return -1;
    }
    // Touched once now, so that no page of the ring is first faulted in by
    // the cycle (and --lock-memory locks it whole).
    memset(w.ring, 0, DIAGNOSTICS_RING_BYTES);
    // A small stack of its own: --lock-memory locks every page mapped.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWriterStackBytes);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, writerThread, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        fclose(stream);
        free(w.ring);
        w.ring = nullptr;
        errno = err;
        return -1;
    }
    pthread_detach(thread);
    // Fully buffered like a file: the engine's lines gather in the stream's
    // buffer, its reports pass through in one write each.
    setvbuf(stream, nullptr, _IOFBF, BUFSIZ);
    fflush(stdout);
    stdout = stream;
    w.started = true;
    return 1;
}

int diagnosticsWriterFinish()
{
    Writer& w = gWriter;
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    if (!w.started) {
        return 1;
    }
    int refused = 0;
    {
        std::unique_lock<std::mutex> lock(w.m);
        w.roomWaiters.fetch_add(1); // the writer writes what is left without its nap
        w.filled.notify_one();
        const bool drained = w.emptied.wait_for(lock, std::chrono::seconds(DIAGNOSTICS_DRAIN_SECONDS),
                                                [&] { return w.taken.load() == w.put.load(); });
        w.roomWaiters.fetch_sub(1);
        if (!drained) {
            return -1;
        }
        refused = w.refusedErrno.load();
    }
    if (refused != 0 && ftrylockfile(stdout) == 0) {
        // The refusal goes to the stream's error flag: a write that fails.
        fputc_unlocked('\n', stdout);
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    return 1;
}
