// The watch on the engine's frame report: where it is written (standard
// output's stream, or the diagnostics writer that writes the --diagnostics
// file put on fd 1) is checked for a write error at every check, as a
// snapshot consumer on the supervisor thread, and once more when the link
// stops. Apart from the wiring because it
// is the one place that knows what a lost report means for the run.
//
// A write error is reported once on standard error, with its reason. Then,
// by default, the run is stopped at the next cycle boundary and vexa-link
// ends with status 1; with --diagnostics-errors=ignore the report goes to
// /dev/null from there on and the link keeps running.
#ifndef VEXA_LINK_REPORT_WATCH_H
#define VEXA_LINK_REPORT_WATCH_H

#include <atomic>

#include <vexa/supervisor.h>

#include "diagnostics_writer.h"

struct ReportWatch {
    const char* streamName = "standard output"; // as the message names it
    bool ignoreErrors = false; // --diagnostics-errors=ignore
    Supervisor* supervisor = nullptr; // stopped on an error unless ignored
    // The writer that writes the report, when one was started: its refusals
    // are the report's write errors. Null: standard output's error flag.
    const DiagnosticsWriter* writer = nullptr;
    std::atomic<bool> failed { false }; // a write error was seen (and reported)
};

// Asks the writer for a refused write, or without one flushes standard
// output and looks at its error flag; the first error is reported and acted
// on as above. 1: no error so far, -1: an error was seen.
// Any thread; the engine's own writes may run at the same time.
int reportWatchCheck(ReportWatch* para_watch);

// The consumer that runs the check every para_seconds and at the stop.
SnapshotConsumer reportWatchConsumer(ReportWatch* para_watch, double para_seconds);

#endif
