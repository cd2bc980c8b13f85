// The diagnostics writer: standard output handed to a thread of its own that
// writes it to a file, so that the file system's time stays off the link's
// cycle. Apart from the program's wiring because it is a small object with a
// thread, a bounded buffer and a drain, which the tests drive on their own.
//
// Why: a full station's cycle prints about 850 KB of frame report. Written
// to a file by the cycle thread itself, that costs some 300 us of every
// 3.5 ms cycle, and a stall of the file system lands in a pause. Copied into
// memory it costs a tenth of that.
//
// How: start() opens the file and makes `stdout` a stream of its own whose
// every write is copied into a ring of DIAGNOSTICS_RING_BYTES; the writer
// thread takes what is in the ring and writes it to the file. The engine's
// report and its error lines reach the one stream as before, so nothing is
// reordered. When the ring is full the writing thread (the cycle) waits for
// the writer: nothing is dropped. finish() flushes the stream and returns
// once every byte is in the file; it is also run at exit().
//
// A write the file refuses (a full disk) is said once on standard error with
// the file's name; what follows is written on as far as the file takes it.
#ifndef VEXA_HOST_DIAGNOSTICS_WRITER_H
#define VEXA_HOST_DIAGNOSTICS_WRITER_H

#include <stddef.h>

// Room for more than two cycles of a full station's report.
constexpr size_t DIAGNOSTICS_RING_BYTES = size_t{2} << 20;

// Opens para_path (created, truncated) and puts the writer behind stdout.
// 1 on success; -1 with errno set when the file cannot be opened or the
// stream or the thread cannot be made (stdout is then left as it was).
// Once per process.
int diagnosticsWriterStart(const char* para_path);

// Flushes stdout and waits until the writer has written every byte handed
// to it. Safe to call more than once; without start() only the flush.
void diagnosticsWriterFinish();

#endif
