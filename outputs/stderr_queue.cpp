// Standard error's queue (stderr_queue.h).
#include <vexa/stderr_queue.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <vexa/write_whole.h>

namespace {

OutputHealth g_health;
int g_original = -1; // the standard error we were given
int g_readEnd = -1;
std::atomic<bool> g_started { false };
std::atomic<bool> g_done { false };

void* forwarder(void*)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char buf[16384];
    for (;;) {
        const ssize_t n = read(g_readEnd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            g_done.store(true); // the write end closed and everything forwarded
            return nullptr;
        }
        const int refused = writeWhole(g_original, buf, static_cast<size_t>(n));
        if (refused) {
            g_health.failed(refused, "standard error");
            g_health.lose(static_cast<uint64_t>(n));
        } else {
            g_health.succeeded();
        }
    }
}

void statusOf(void*, OutputStatus* para_out)
{
    // A write into the full pipe set the stream's error flag.
    if (g_started.load() && ferror(stderr)) {
        clearerr(stderr);
        g_health.failed(EAGAIN, "standard error (queue full)");
        g_health.lose(1);
    }
    g_health.status(para_out);
}

} // namespace

int stderrQueueStart()
{
    g_health.setName("stderr", "bytes");
    if (g_started.load() || isatty(STDERR_FILENO)) {
        return 1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, STDERR_QUEUE_BYTES); // best effort: the default 64 kB otherwise
    g_original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_original < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return -1;
    }
    fflush(stderr);
    fcntl(fds[1], F_SETFL, O_NONBLOCK); // our own pipe: nothing else shares it
    g_readEnd = fds[0];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t { 128 } << 10);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, forwarder, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        close(fds[0]);
        close(fds[1]);
        close(g_original);
        errno = err;
        return -1;
    }
    pthread_detach(thread);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    g_started.store(true);
    return 1;
}

void stderrQueueFinish()
{
    if (!g_started.exchange(false)) {
        return;
    }
    fflush(stderr);
    // The original back under fd 2 closes the queue's write end: the
    // forwarder writes out what is queued, reads the end and says so.
    dup2(g_original, STDERR_FILENO);
    timespec nap = { 0, 2000000 };
    for (int i = 0; i < static_cast<int>(STDERR_DRAIN_SECONDS / 0.002) && !g_done.load(); i++) {
        nanosleep(&nap, nullptr);
    }
}

OutputSource stderrQueueSource()
{
    OutputSource s;
    s.status = statusOf;
    return s;
}
