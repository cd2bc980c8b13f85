// The diagnostics writer (diagnostics_writer.h): the ring that stdout's
// writes are copied into, and the thread that empties it into the file.
#include "diagnostics_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

struct Writer {
    std::mutex m;
    std::condition_variable filled;  // the writer waits for bytes
    std::condition_variable emptied; // writing threads and finish() wait for room
    char* ring = nullptr;
    // Running byte counts: put into the ring, taken out and written. The
    // ring holds [taken, put); positions are counts modulo its size.
    unsigned long long put = 0;
    unsigned long long taken = 0;
    int fd = -1;
    const char* path = nullptr;
    bool refused = false; // a write failed; said once
    bool started = false;
};

Writer gWriter;

constexpr size_t kWriterStackBytes = size_t{256} << 10;

// stdout's writes: copied into the ring, waiting for room when it is full.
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
    return static_cast<ssize_t>(para_size);
}

// Writes one stretch of the ring to the file, whole unless the file refuses.
void writeOut(Writer& w, const char* para_at, size_t para_n)
{
    while (para_n > 0) {
        const ssize_t n = write(w.fd, para_at, para_n);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!w.refused) {
                w.refused = true;
                fprintf(stderr, "vexa-link: --diagnostics %s: write: %s; the frame report is incomplete\n", w.path,
                        n < 0 ? strerror(errno) : "nothing written");
            }
            return;
        }
        para_at += n;
        para_n -= static_cast<size_t>(n);
    }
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
        writeOut(w, w.ring + at, n);
        lock.lock();
        w.taken += n;
        w.emptied.notify_all();
    }
    return nullptr;
}

} // namespace

int diagnosticsWriterStart(const char* para_path)
{
    Writer& w = gWriter;
    if (w.started) {
        errno = EBUSY;
        return -1;
    }
    const int fd = open(para_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    w.ring = static_cast<char*>(malloc(DIAGNOSTICS_RING_BYTES));
    cookie_io_functions_t io;
    memset(&io, 0, sizeof io);
    io.write = cookieWrite;
    FILE* stream = w.ring ? fopencookie(nullptr, "w", io) : nullptr;
    if (!stream) {
        const int err = w.ring ? errno : ENOMEM;
        free(w.ring);
        w.ring = nullptr;
        close(fd);
        errno = err;
        return -1;
    }
    // Touched once now, so that no page of the ring is first faulted in by
    // the cycle (and --lock-memory locks it whole).
    memset(w.ring, 0, DIAGNOSTICS_RING_BYTES);
    w.fd = fd;
    w.path = para_path;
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
        close(fd);
        w.fd = -1;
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
    atexit(diagnosticsWriterFinish);
    return 1;
}

void diagnosticsWriterFinish()
{
    Writer& w = gWriter;
    fflush(stdout);
    if (!w.started) {
        return;
    }
    std::unique_lock<std::mutex> lock(w.m);
    w.emptied.wait(lock, [&] { return w.taken == w.put; });
}
