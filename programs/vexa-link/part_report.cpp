// The engine's frame report: its stream watched for write errors (at least
// once a second, at every view when that is more often, and at the stop), and
// with --diagnostics and no flight recorder the diagnostics writer, which
// takes the file's writes off the cycle. A report lost fails the run unless
// --diagnostics-errors=ignore. Standard output closed when the program
// started, with no --diagnostics, leaves the report nowhere to go: the output
// "report" is failing from the start and the report lost (an output's loss,
// told at the end, exit status 1).
#include <errno.h>
#include <string.h>

#include <string>

#include "diagnostics_writer.h"
#include "link_program.h"
#include "report_watch.h"

namespace {

struct ReportPart {
    ReportWatch watch;
    DiagnosticsWriter writer; // started with --diagnostics alone
    std::string stream; // the watch's name for it
    double seconds = 0; // --diagnostics-seconds (0: the whole run)
    EventLog* events = nullptr;
    OutputHealth nowhere; // standard output closed at the start, no --diagnostics
};

// --diagnostics-seconds: once the run is that old, the report is dropped, and
// an event says so (the supervisor's thread, at its snapshots).
void reportTimeUp(void* para_ctx, const LinkSnapshot& para_snap)
{
    ReportPart* r = static_cast<ReportPart*>(para_ctx);
    if (para_snap.final || r->writer.closed() || para_snap.elapsedSeconds < r->seconds) {
        return;
    }
    r->writer.close();
    r->events->raise(para_snap.wall, para_snap.cycles, EVENT_INFO, "report", "report",
        "report: %s written for the first %g s (--diagnostics-seconds); the frame report is dropped "
        "from here on",
        r->stream.c_str(), r->seconds);
}

int reportAttach(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    ReportPart* r = static_cast<ReportPart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    if (opt.diagnostics) {
        r->stream = std::string("--diagnostics ") + opt.diagnostics;
        r->watch.streamName = r->stream.c_str();
    }
    r->watch.ignoreErrors = opt.diagnosticsErrorsIgnore;
    if (para_prog.stdoutClosed && !opt.diagnostics) {
        // fd 1 is /dev/null (vexa_link.cpp): every write goes through and
        // nothing is kept. The run's one report is lost, unless ignored.
        r->nowhere.setName("report", "reports");
        r->nowhere.setRetrySeconds(0);
        r->nowhere.failed(EBADF, "standard output (closed at the start; --diagnostics FILE keeps the report)");
        if (!opt.diagnosticsErrorsIgnore) {
            r->nowhere.lose(1);
        }
        para_prog.service->outputs()->add(&r->nowhere);
    }
    r->watch.supervisor = para_prog.supervisor;
    para_prog.supervisor->addConsumer(
        reportWatchConsumer(&r->watch, opt.summary > 0 && opt.summary < 1 ? opt.summary : 1.0));
    if (opt.diagnosticsSeconds > 0) {
        r->seconds = opt.diagnosticsSeconds;
        r->events = para_prog.service->eventLog();
        SnapshotConsumer c;
        c.name = "report time";
        c.consume = reportTimeUp;
        c.context = r;
        c.everySeconds = 0.2;
        if (para_prog.supervisor->addConsumer(c) < 0) {
            *para_error = "--diagnostics-seconds: no room for one more consumer of the link";
            return -1;
        }
    }
    return 1;
}

// The file's writes off the cycle: the writer is the report's sink, with a
// thread of its own (not with the flight recorder, which keeps the report in
// memory), started once the file is on fd 1 and before the process takes a
// real-time priority.
int reportOpen(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    ReportPart* r = static_cast<ReportPart*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    if (opt.diagnostics && opt.diagnosticsRing == 0) {
        if (r->writer.start(para_prog.link) < 0) {
            const int err = errno;
            *para_error
                = std::string("--diagnostics ") + opt.diagnostics + ": cannot start its writer: " + strerror(err);
            return -1;
        }
        r->watch.writer = &r->writer;
        DiagnosticsHandOver h;
        h.handOver = DiagnosticsWriter::handOver;
        h.context = &r->writer;
        para_prog.service->diagnostics()->setHandOver(h);
    }
    return 1;
}

// The cycle thread never cycled or is stuck holding the link: the writer
// drained all the same (it flushes stdout when it is free, writer or not).
int reportAbandon(void* para_ctx, LinkProgram&, std::string*)
{
    static_cast<ReportPart*>(para_ctx)->writer.finish();
    return 1;
}

int reportFinish(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    ReportPart* r = static_cast<ReportPart*>(para_ctx);
    r->writer.finish(); // every byte of the report in the file before the check
    if (r->writer.closed() && r->events) {
        r->events->raise(para_prog.final->wall, para_prog.final->cycles, EVENT_INFO, "report", "report",
            "report: %llu bytes of frame report dropped after the first %g s (--diagnostics-seconds)",
            r->writer.dropped(), r->seconds);
    }
    const bool lost = reportWatchCheck(&r->watch) < 0 && !r->watch.ignoreErrors;
    return lost ? -1 : 1; // the watch has told it
}

} // namespace

LinkPart reportPart(LinkProgram&)
{
    LinkPart p;
    p.name = "report";
    p.needs[0] = "service"; // its events, the diagnostics file on fd 1
    p.provides[0] = "normal threads"; // the writer's, at the open
    p.ctx = new ReportPart;
    p.attach = reportAttach;
    p.open = reportOpen;
    p.finish = reportFinish;
    p.abandon = reportAbandon;
    return p;
}
