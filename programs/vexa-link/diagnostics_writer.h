// The diagnostics writer: standard output's stream handed to a thread of its
// own that writes it to file descriptor 1, so that the file system's time
// stays off the link's cycle. Apart from the program's wiring because it is a
// small object with a thread, a bounded buffer and a drain.
//
// Why: a full station's cycle prints some 700 to 850 KB of frame report.
// Written to a file by the cycle thread itself, that costs some 300 us of
// every 3.5 ms cycle, and a stall of the file system lands in a pause.
// Copied into memory it costs a tenth of that.
//
// How: start() makes `stdout` a stream of its own whose every write is
// copied into a ring of DIAGNOSTICS_RING_BYTES; the writer thread takes what
// is in the ring and writes it to fd 1 (the diagnostics file the program put
// there, opened again there on SIGHUP). The engine's report and its error
// lines reach the one stream as before, so nothing is reordered. The bytes
// pass without a lock (one writing thread, one writer); the writer is woken
// once an eighth of the ring waits and otherwise wakes every 20 ms, so the
// cycle makes a system call for it every few reports, not for each. When the
// ring is full the writing thread (the cycle) waits for the writer: nothing
// is dropped. finish() flushes the stream and returns once every byte has
// been written.
//
// A write fd 1 refuses (a full disk) is handed back to the stream: while fd
// 1 refuses, the stream's writes fail with that errno, so that whoever
// watches stdout's error flag (vexa-link's report watch) sees it as it would
// see a failed write to the file itself.
#ifndef VEXA_HOST_DIAGNOSTICS_WRITER_H
#define VEXA_HOST_DIAGNOSTICS_WRITER_H

#include <stddef.h>

// Room for more than two cycles of a full station's report.
constexpr size_t DIAGNOSTICS_RING_BYTES = size_t{2} << 20;
// Longest wait of finish() for the writer (a descriptor that blocks for good
// must not keep the program from ending).
constexpr int DIAGNOSTICS_DRAIN_SECONDS = 10;

// Puts the writer behind stdout, writing to fd 1. Before the link starts,
// once per process. 1 on success; -1 with errno set when the stream or the
// thread cannot be made (stdout is then left as it was).
int diagnosticsWriterStart();

// Flushes stdout (unless another thread holds it) and waits until the writer
// has written every byte handed to it, at most DIAGNOSTICS_DRAIN_SECONDS. A
// write refused meanwhile is handed back to the stream's error flag. 1, or -1
// when the bound ran out. Without start() only the flush.
int diagnosticsWriterFinish();

#endif
