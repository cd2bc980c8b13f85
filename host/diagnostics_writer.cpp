// The diagnostics writer (diagnostics_writer.h): the ring that stdout's
// writes are copied into, and the thread that empties it into fd 1.
#include "diagnostics_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr size_t kWriterStackBytes = size_t{256} << 10;

struct Writer {
    std::mutex m;
    std::condition_variable filled;  // the writer waits for bytes
    std::condition_variable emptied; // writing threads and finish() wait for room
    char* ring = nullptr;
    // Running byte counts: put into the ring, taken out and written. The
    // ring holds [taken, put); positions are counts modulo its size.
    unsigned long long put = 0;
    unsigned long long taken = 0;
    int refusedErrno = 0; // the writer's last write to fd 1 was refused; 0: it went through
    bool started = false;
};

Writer gWriter;

// stdout's writes: copied into the ring, waiting for room when it is full.
// While fd 1 refuses the writer's writes, every call fails with that errno
// as well (its bytes still go to the ring, so the writer tries again and the
// state ends once fd 1 takes them).
ssize_t cookieWrite(void*, const char* para_buf, size_t para_size)
{
    Writer& w = gWriter;
    std::unique_lock<std::mutex> lock(w.m);
    size_t done = 0;
    while (done < para_size) {
        w.emptied.wait(lock, [&] { return w.put - w.taken < DIAGNOSTICS_RING_BYTES; });
        const size_t room = DIAGNOSTICS_RING_BYTES - static_cast<size_t>(w.put - w.taken);
        const size_t at = static_cast<size_t>(w.put % DIAGNOSTICS_RING_BYTES);
        size_t n = para_size - done;
        if (n > room) {
            n = room;
        }
        if (n > DIAGNOSTICS_RING_BYTES - at) {
            n = DIAGNOSTICS_RING_BYTES - at; // up to the end; the rest from the start
        }
        memcpy(w.ring + at, para_buf + done, n);
        w.put += n;
        done += n;
        w.filled.notify_one();
    }
    if (w.refusedErrno != 0) {
        errno = w.refusedErrno;
        return -1;
    }
    return static_cast<ssize_t>(para_size);
}

// Writes one stretch of the ring to fd 1, whole unless it is refused; the
// errno of a refusal, else 0.
int writeOut(const char* para_at, size_t para_n)
{
    while (para_n > 0) {
        const ssize_t n = write(STDOUT_FILENO, para_at, para_n);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        para_at += n;
        para_n -= static_cast<size_t>(n);
    }
    return 0;
}

void* writerThread(void*)
{
    Writer& w = gWriter;
    for (;;) {
        std::unique_lock<std::mutex> lock(w.m);
        w.filled.wait(lock, [&] { return w.put != w.taken; });
        // The stretch from `taken` up to `put` or the ring's end, written
        // without the lock: the writing threads only ever add behind it.
        const size_t at = static_cast<size_t>(w.taken % DIAGNOSTICS_RING_BYTES);
        size_t n = static_cast<size_t>(w.put - w.taken);
        if (n > DIAGNOSTICS_RING_BYTES - at) {
            n = DIAGNOSTICS_RING_BYTES - at;
        }
        lock.unlock();
        const int refused = writeOut(w.ring + at, n);
        lock.lock();
        w.refusedErrno = refused;
        w.taken += n;
        w.emptied.notify_all();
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
        if (!w.emptied.wait_for(lock, std::chrono::seconds(DIAGNOSTICS_DRAIN_SECONDS),
                                [&] { return w.taken == w.put; })) {
            return -1;
        }
        refused = w.refusedErrno;
    }
    if (refused != 0 && ftrylockfile(stdout) == 0) {
        // The refusal goes to the stream's error flag: a write that fails.
        fputc_unlocked('\n', stdout);
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    return 1;
}
