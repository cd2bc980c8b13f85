// Standard error that never holds the program: vexa-link's view, its lines
// and the events without --events all go to fd 2, which may be a pipe
// nobody reads or a journal that stalls. stderrQueueStart() puts a pipe of
// our own under fd 2 (its write end non-blocking, its room raised to
// STDERR_QUEUE_BYTES where the kernel allows) and a thread that forwards
// what arrives to the original standard error, blocking there if it must.
// A write that finds the pipe full fails at once (EAGAIN): the line is lost,
// and counted in the output's health (name "stderr") the next time the board
// looks. A terminal is left as it is (the view redraws it; a terminal that
// is not read is an operator's own).
#ifndef VEXA_OUTPUTS_STDERR_QUEUE_H
#define VEXA_OUTPUTS_STDERR_QUEUE_H

#include <vexa/output_health.h>

constexpr int STDERR_QUEUE_BYTES = 1 << 20;
constexpr double STDERR_DRAIN_SECONDS = 2.0;

// 1 started (or fd 2 is a terminal: nothing to do), -1 with errno.
int stderrQueueStart();
// At the end: waits at most STDERR_DRAIN_SECONDS for the forwarder to write
// out what is queued. Any number of times; nothing without a start.
void stderrQueueFinish();
// The source of the output board's "stderr" record.
OutputSource stderrQueueSource();

#endif
