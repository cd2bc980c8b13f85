// The frame report's write-error watch (report_watch.h).
#include "report_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

void consume(void* para_ctx, const LinkSnapshot&)
{
    reportWatchCheck(static_cast<ReportWatch*>(para_ctx));
}

} // namespace

int reportWatchCheck(ReportWatch* w)
{
    if (w->failed.load()) {
        return -1;
    }
    int reason = 0;
    if (w->writer) {
        reason = w->writer->refused();
        if (reason == 0) {
            return 1;
        }
    } else {
        errno = 0;
        const int flushed = fflush(stdout);
        reason = flushed != 0 ? errno : 0;
        if (flushed == 0 && !ferror(stdout)) {
            return 1;
        }
    }
    if (reason == 0) {
        // The failed write was the engine's, on its own thread, and took its
        // errno with it: write one byte again to learn why.
        clearerr(stdout);
        errno = 0;
        if (fputc('\n', stdout) == EOF || fflush(stdout) != 0) {
            reason = errno;
        }
    }
    w->failed.store(true);
    fprintf(stderr, "vexa-link: %s: write error on the frame report: %s; %s\n", w->streamName,
        reason != 0 ? strerror(reason) : "error flag set",
        w->ignoreErrors ? "the link keeps running without it (--diagnostics-errors=ignore)"
                        : "stopping (--diagnostics-errors=ignore keeps the link running without it)");
    if (w->ignoreErrors) {
        // From here on the report goes nowhere, and fails no more.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        clearerr(stdout);
    } else if (w->supervisor) {
        w->supervisor->requestStop();
    }
    return -1;
}

SnapshotConsumer reportWatchConsumer(ReportWatch* para_watch, double para_seconds)
{
    SnapshotConsumer c;
    c.name = "report watch";
    c.consume = consume;
    c.context = para_watch;
    c.everySeconds = para_seconds;
    c.atStop = true;
    return c;
}
