// vexa-link: runs the station link, against the simulated bus co-processor
// (default) or a real one on a spidev device, and supervises it.
//
// This file is the start-up order only: the options (options.h), the
// station, then the parts (link_program.h), each step of every part at its
// point: the far end of the wire and the capture around it before the Spi is
// made, the engine, the extras and hooks before the supervisor (supervisor.h,
// the one thread that takes the link), its consumers and the set points, the
// files and the process settings, the cycle thread, the threads that must
// inherit its blocked signals, the run, and at the stop, while the link is
// held, the parts' stop and finish. The engine's frame report and error lines
// go to standard output (or, with --diagnostics, to a file put on fd 1 before
// the link starts); the station view and this program's own messages go to
// standard error, the status document to --status FILE.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "link_program.h"
#include <vexa/device_failure.h>
#include <vexa/journal_stream.h>
#include <vexa/stderr_queue.h>
#include <vexa/vexa_version.h>

namespace {

// The supervisor's settings from the options; the parts add their extras and hooks.
void supervisorSettings(LinkProgram& para_prog)
{
    const LinkOptions& opt = para_prog.opt;
    SupervisorConfig& sc = para_prog.config;
    sc.link = para_prog.link;
    sc.station = &para_prog.station;
    sc.stopAfterCycles = opt.cycles > 0 ? static_cast<uint64_t>(opt.cycles) : 0;
    sc.stopAfterSeconds = opt.seconds;
    if (opt.reset) {
        sc.resetMode = opt.reset == 1 ? DeviceReset : ECATReset;
        sc.resetAfterCycles = static_cast<uint64_t>(opt.resetAfter);
    }
    if (opt.stallTimeout > 0) {
        sc.stallSeconds = opt.stallTimeout;
    }
    sc.stationEnable = para_prog.stationEnabled ? 1 : 0;
}

// The station-enable policy, decided here once: a source a master may write
// through that waits for the master's enable (a gateway that takes writes)
// holds every PCS at 0, --set-point's included, until the master writes the
// station enable 1; with none, no master could, and the station is enabled
// from the start.
bool stationEnabledAtStart(const LinkOptions& para_opt)
{
    return !gatewayWritable(para_opt);
}

// A refusal before the link runs: its line, and the process ends as usual
// (exit: what main holds stays where it is, and nothing of it is torn down).
[[noreturn]] void refuse(const std::string& para_reason, int para_status = 1)
{
    if (!para_reason.empty()) {
        fprintf(stderr, "vexa-link: %s\n", para_reason.c_str());
    }
    stderrQueueFinish();
    exit(para_status);
}

// The one way out once the cycle thread exists. It never stops, and may be
// stuck in a transfer holding the link: the process ends without it, with
// nothing destroyed under it.
[[noreturn]] void leave(int para_status, const std::string& para_line)
{
    restoreViewTerminal(); // _exit runs no atexit: the view's keys left the terminal in cbreak
    fputs(para_line.c_str(), stderr);
    fflush(stderr);
    stderrQueueFinish();
    _exit(para_status);
}

// Before anything opens a descriptor: 0, 1 and 2 made valid, so that no
// descriptor of the program's own (the supervisor's signalfd, a file) is
// given one of them and then replaced (--diagnostics dup2's its file onto
// fd 1). A closed one gets /dev/null, opened, never replaced; which were
// closed is returned (bit fd): a report on a standard output that was closed
// is lost, not written. SIGPIPE is ignored: a pipe whose reader went away is
// a write error (EPIPE) of the output that wrote to it, told and counted as
// any other.
int standardDescriptors()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        closed |= 1 << fd;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) {
            _exit(1); // not even /dev/null: nothing could be told
        }
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return closed;
}

} // namespace

int main(int argc, char** argv)
{
    const int closedAtStart = standardDescriptors();
    // The program's context, and the parts, live until the process ends: from
    // the station on, main leaves only through refuse() or leave().
    // On the journal, every line of standard error with its priority.
    journalStreamInstall();
    LinkProgram prog;
    const LinkOptions& opt = prog.opt;
    // The options: the program's own table and every part's.
    std::vector<const LinkOptionTable*> tables { &kProgramOptions };
    for (int i = 0; i < kLinkPartCount; i++) {
        if (kLinkParts[i].options) {
            tables.push_back(kLinkParts[i].options);
        }
    }
    bool help = false;
    const int bad = parseLinkOptions(argc, argv, tables.data(), static_cast<int>(tables.size()), &prog.opt, &help);
    if (bad) {
        return bad;
    }
    if (help) {
        fputs(linkUsageText(tables.data(), static_cast<int>(tables.size())).c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        printf("%s\n", VEXA_VERSION_LINE("vexa-link"));
        return 0;
    }
    prog.simulated = opt.device == nullptr; // --simulate, or --replay alone
    prog.stdoutClosed = (closedAtStart & (1 << STDOUT_FILENO)) != 0;
    prog.testStep = opt.testStep ? 1 : 0;

    // 1. The station. The reader says itself what it refused, and why.
    if (prog.station.loadConfig(opt.station) < 0) {
        refuse("");
    }
    prog.data = prog.station.getData();
    if (prog.data->eauIndex == 0 && prog.data->ccuIndex == 0) {
        refuse(std::string(opt.station) + ": the station has no EAU and no CCU: nothing to link");
    }

    prog.stationEnabled = stationEnabledAtStart(opt);

    // The parts (link_parts.cpp), in the order their needs give.
    const int n = kLinkPartCount;
    std::vector<LinkPart> list;
    for (int i = 0; i < n; i++) {
        list.push_back(kLinkParts[i].make(prog));
    }
    LinkPart* parts = list.data();
    std::vector<int> orderList(static_cast<size_t>(n));
    int* order = orderList.data();
    std::string error;
    if (orderLinkParts(parts, n, order, &error) < 0) {
        refuse(error);
    }

    // 2. The far end of the wire, and the capture around its peer.
    if (runPartStep(parts, order, n, &LinkPart::wire, prog, &error) < 0) {
        refuse(error, prog.refuseStatus);
    }
    if (!prog.spi) {
        prog.spi = new Spi(prog.peer, prog.peerContext);
    }
    // 3. The link engine: about half a megabyte, on the heap. It paces
    // itself with its own 500 us sleep.
    prog.link = new Transmit(prog.spi, &prog.station);
    prog.link->setTestStep(prog.testStep);
    prog.view = new StationView(stderr, viewIsTerminal(stderr));
    // From here on standard error never blocks the supervisor (stderr_queue.h).
    if (stderrQueueStart() < 0) {
        refuse(std::string("standard error: cannot put its queue in place: ") + strerror(errno));
    }

    // 4. The supervisor, before the cycle thread exists: it blocks SIGINT,
    // SIGTERM and SIGHUP, which that thread then inherits.
    supervisorSettings(prog);
    if (runPartStep(parts, order, n, &LinkPart::configure, prog, &error) < 0) {
        refuse(error);
    }
    prog.supervisor = new Supervisor(prog.config);
    if (!prog.supervisor->ok()) {
        refuse(prog.supervisor->lastError());
    }
    if (runPartStep(parts, order, n, &LinkPart::attach, prog, &error) < 0
        || runPartStep(parts, order, n, &LinkPart::open, prog, &error) < 0) {
        refuse(error);
    }
    // The start line names the build, so that a log tells which one ran.
    char started[480];
    snprintf(started, sizeof started, "%s: %d EAU, %d CCU; %s; test step %s; %s", opt.station, prog.data->eauIndex,
        prog.data->ccuIndex, prog.farEnd.c_str(), prog.testStep ? "on" : "off", VEXA_VERSION_LINE("vexa-link"));
    journalDefault(JOURNAL_INFO); // the station view from here on
    journalPriority(JOURNAL_NOTICE);
    fprintf(stderr, "vexa-link: %s\n", started);
    prog.service->started(started);

    // 5. Go.
    prog.link->run();
    if (runPartStep(parts, order, n, &LinkPart::start, prog, &error) < 0) {
        fflush(stdout);
        leave(1, "vexa-link: " + error + "\n");
    }
    prog.why = prog.supervisor->run();
    if (prog.why == STOP_NO_CYCLE || prog.why == STOP_STALLED) {
        // The cycle thread may be stuck in a transfer, holding the link: no
        // part's stop, the process ends without it, after what the parts can
        // write out without the link (the report's writer flushes stdout
        // when it is free: a stuck cycle may hold its lock).
        runPartStepBack(parts, order, n, &LinkPart::abandon, prog);
        char line[160];
        snprintf(line, sizeof line, "vexa-link: the link has not completed a cycle in %.0f s (see the link's output)\n",
            prog.config.firstCycleSeconds);
        const LinkAnswer& replayed = prog.answers[LINK_ANSWER_REPLAY]; // a replay's summary, told by its abandon
        if (prog.why == STOP_STALLED && replayed.given) {
            leave(replayed.status,
                stallLine(prog.link->cycleRunning(), prog.config.stallSeconds) + "vexa-link: " + replayed.why
                    + " (exit status " + std::to_string(replayed.status) + ")\n");
        }
        leave(1, prog.why == STOP_NO_CYCLE ? line : stallLine(prog.link->cycleRunning(), prog.config.stallSeconds));
    }

    // Stopped: the supervisor holds the link between two cycles and keeps it;
    // the cycle thread never runs another cycle, and the process ends here.
    prog.final = &prog.supervisor->lastSnapshot();
    const int stopped = runPartStepBack(parts, order, n, &LinkPart::stop, prog);
    const bool failed = runPartStepBack(parts, order, n, &LinkPart::finish, prog) < 0 || stopped < 0;
    const LinkSnapshot& snap = *prog.final;
    char headline[512];
    if (prog.why == STOP_DEVICE_GONE) {
        std::string line = deviceGoneLine(prog.simulated ? "(simulated)" : opt.device, snap);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        snprintf(headline, sizeof headline, "%s", line.c_str());
    } else {
        snprintf(headline, sizeof headline, "vexa-link: %s after %llu cycles in %.2f s", supervisorStopName(prog.why),
            (unsigned long long)snap.stats.cycles, snap.elapsedSeconds);
    }
    journalPriority(prog.why == STOP_DEVICE_GONE ? JOURNAL_ERROR : JOURNAL_NOTICE);
    prog.view->showFinal(snap, headline, opt.summary > 0);
    // The exit status: 1 for a device gone or a part that failed the run (a
    // report lost, a capture not written), each told already; otherwise
    // whether the link was up at the end.
    if (prog.why == STOP_DEVICE_GONE || failed) {
        leave(1, "");
    }
    std::string why;
    const int status = linkExitStatus(prog, &why);
    leave(status, status != 0 ? "vexa-link: " + why + " (exit status " + std::to_string(status) + ")\n" : "");
}
