// The far end of the wire: the simulated co-processor, built from the same
// station file, the spidev device, or the replay of a capture (--replay),
// which answers from the capture itself or, with --device, follows the
// device (vexa-spidev --replay serving the same capture). With --capture the
// capture wraps the far end's peer (part_capture.cpp): the device is then
// opened here as a spidev context, as the device constructor of the Spi
// would open it.
//
// A replay runs the capture's cycles and stops: the supervisor's cycle mark
// at the capture's last cycle, its reset mark at the capture's first control
// exchange, and the replay's pause hook holds those boundaries until the
// supervisor has come for the link. At the stop it tells every difference
// (as lines or JSON objects, at most --replay-max-lines of them) and their
// summary, a line of counts and the cut, and gives the run's exit status.
// With --replay-first the replay ends at its first difference: it asks the
// supervisor for the stop, and the cut is taken around that one.
#include <stdio.h>

#include <string>

#include "link_program.h"
#include "link_provenance.h"
#include "replay_cut_option.h"
#include <vexa/SpidevPeer.h>
#include <vexa/frame_replay.h>
#include <vexa/replay_report.h>
#include <vexa/sim_coprocessor.h>

namespace {

// --replay-first without --replay-cut: the cycles kept each way of the
// difference in its cut.
constexpr long long kFirstCutCycles = 2;

struct FarEnd {
    SimCoprocessor* sim = nullptr;
    SpidevContext dev; // the device under a capture or a replay
    ReplayCapture* capture = nullptr;
    FrameReplay* replay = nullptr;
    LinkProgram* prog = nullptr; // for the stop at the first difference
};

// --replay-first: the replay has ended, from the thread that holds the link;
// the supervisor stops at the next boundary.
void replayEnded(void* para_ctx)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (f->prog && f->prog->supervisor) {
        f->prog->supervisor->requestStop();
    }
}

int openDevicePeer(FarEnd* para_f, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    if (spidevOpen(&para_f->dev, opt.device, opt.spiMode, opt.spiSpeed, opt.spiBits, 0) != 1) {
        *para_error = para_f->dev.error;
        return -1;
    }
    para_prog.peer = &kSpidevPeer;
    para_prog.peerContext = &para_f->dev;
    return 1;
}

// A capture taken with another station, node table, test step or options
// that change the traffic is refused (status 2) in one line, unless
// --replay-force, which replays it with the line as a note. A capture that
// does not say where it came from replays with a note after the counts.
int checkProvenance(const ReplayCapture* para_capture, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    if (!replayProvenance(para_capture)) {
        return 1; // told as a note with the counts (writeSummary)
    }
    CaptureProvenance now;
    if (linkProvenance(para_prog, &now, para_error) < 0) {
        return -1;
    }
    const std::string differs = replayProvenanceMismatch(para_capture, now);
    if (differs.empty()) {
        return 1;
    }
    if (opt.replayForce) {
        fprintf(stderr, "vexa-link: %s (--replay-force: replayed all the same)\n", differs.c_str());
        return 1;
    }
    *para_error = differs + " (--replay-force replays it all the same)";
    para_prog.refuseStatus = 2;
    return -1;
}

int replayWire(FarEnd* para_f, LinkProgram& para_prog, std::string* para_error)
{
    const LinkOptions& opt = para_prog.opt;
    para_f->capture = replayLoad(opt.replay, para_error);
    if (!para_f->capture || replayCutCheck(opt, para_f->capture, para_error) < 0) {
        para_prog.refuseStatus = 2;
        return -1;
    }
    if (checkProvenance(para_f->capture, para_prog, para_error) < 0) {
        return -1;
    }
    ReplaySettings rs;
    rs.speed = opt.replaySpeed;
    rs.strict = true; // a request that differs fails the replay (--replay-strict says so, the default)
    rs.stopAtFirst = opt.replayFirst;
    rs.ended = replayEnded;
    rs.endedContext = para_f;
    para_f->prog = &para_prog;
    // Every cycle's end held until the supervisor comes (farEndConfigure: it
    // comes at every boundary), so that its events see every cycle.
    rs.holdEveryCycle = true;
    para_prog.farEnd = std::string("replay of ") + opt.replay;
    if (!para_prog.simulated) {
        if (openDevicePeer(para_f, para_prog, para_error) < 0) {
            return -1;
        }
        rs.inner = para_prog.peer;
        rs.innerContext = para_prog.peerContext;
        para_prog.farEnd = std::string("device ") + opt.device + ", " + para_prog.farEnd;
    }
    para_f->replay = replayOpen(para_f->capture, rs, para_error);
    if (!para_f->replay) {
        return -1;
    }
    para_prog.peer = &replaySpiPeer;
    para_prog.peerContext = para_f->replay;
    return 1;
}

int farEndWire(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    const LinkOptions& opt = para_prog.opt;
    if (opt.replay) {
        return replayWire(f, para_prog, para_error);
    }
    if (para_prog.simulated) {
        SimConfig cfg;
        if (simConfigForRun(para_prog.data, opt.station,
                SimRunOptions { opt.seedGiven, opt.seed, opt.faults, para_prog.testStep != 0 }, &cfg, para_error)
            < 0) {
            return -1;
        }
        f->sim = new SimCoprocessor(cfg);
        para_prog.peer = &SimCoprocessor::peer;
        para_prog.peerContext = f->sim;
        para_prog.farEnd = "simulated co-processor";
        return 1;
    }
    para_prog.farEnd = std::string("device ") + opt.device;
    if (!opt.capture) {
        para_prog.spi = new Spi(const_cast<char*>(opt.device), opt.spiMode, opt.spiSpeed, opt.spiBits, 0);
        if (!para_prog.spi->isOpen()) {
            *para_error = para_prog.spi->lastError();
            return -1;
        }
        return 1;
    }
    return openDevicePeer(f, para_prog, para_error);
}

// The simulator's counters, into every snapshot (under the link).
void fillSimulator(void* para_ctx, LinkSnapshot* para_snap)
{
    SimCoprocessor* sim = static_cast<SimCoprocessor*>(para_ctx);
    para_snap->sim.present = true;
    para_snap->sim.stats = sim->stats();
}

int farEndConfigure(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (f->sim && addSnapshotExtra(&para_prog.config, SnapshotExtra { fillSimulator, f->sim }, para_error) < 0) {
        return -1;
    }
    if (f->replay) {
        // The run is the capture's cycles (or fewer, with --cycles), and its
        // first reset after the cycle it followed.
        SupervisorConfig& sc = para_prog.config;
        sc.everyBoundary = true;
        const uint64_t cycles = replayCycleCount(f->capture);
        if (sc.stopAfterCycles == 0 || sc.stopAfterCycles > cycles) {
            sc.stopAfterCycles = cycles > 0 ? cycles : 1;
        }
        uint64_t after = 0;
        int command = 0;
        if (replayFirstControl(f->capture, &after, &command) && after > 0
            && (command == DeviceReset || command == ECATReset)) {
            sc.resetMode = static_cast<ControlMode>(command);
            sc.resetAfterCycles = after;
        }
    }
    return 1;
}

// The replay and a capture both subscribe to the engine's verdict hook, each
// joining it the same way (transmitVerdictJoin): in whichever step and order.
int farEndAttach(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (f->replay) {
        replayAttach(f->replay, para_prog.link);
        // The events in the capture's cycles: a node that left in cycle 1002
        // of the recorded run is told at 1002 whatever cycle the engine,
        // counting from 1, had reached.
        para_prog.service->eventLog()->setCycleMap(
            [](const void* para_capture, uint64_t para_cycle) {
                return replayCaptureCycle(static_cast<const ReplayCapture*>(para_capture), para_cycle);
            },
            f->capture);
    }
    return 1;
}

// The differences (as --replay-format and --replay-max-lines say) and the
// line of counts, of para_done cycles run.
void writeSummary(FarEnd* para_f, const LinkOptions& para_opt, unsigned long long para_done, ReplayCounters* para_c)
{
    ReplayReportSettings report;
    report.format = para_opt.replayJson ? REPLAY_REPORT_JSON : REPLAY_REPORT_TEXT;
    if (para_opt.replayMaxLines >= 0) {
        report.maxLines = static_cast<uint64_t>(para_opt.replayMaxLines);
    }
    replayWriteReport(para_f->replay, stderr, "vexa-link: ", report);
    ReplayCounters& c = *para_c;
    replayCounters(para_f->replay, &c);
    const unsigned long long cycles = static_cast<unsigned long long>(replayCycleCount(para_f->capture));
    fprintf(stderr,
        "vexa-link: replay %s: %llu of %llu cycles, %llu requests and %llu replies replayed, %llu verdicts "
        "compared (%llu not: unsettled or before the first accepted management reply), %llu differ, "
        "%llu requests differ, %llu cycles' decoded values compared, %llu differ%s\n",
        para_opt.replay, para_done < cycles ? para_done : cycles, cycles, (unsigned long long)c.requests,
        (unsigned long long)c.replies, (unsigned long long)c.compared, (unsigned long long)c.notCompared,
        (unsigned long long)c.verdictDifferences, (unsigned long long)c.requestDifferences,
        (unsigned long long)c.valuesCompared, (unsigned long long)c.valueDifferences,
        c.stoppedAtFirst ? "; stopped at the first difference"
            : c.usedUp   ? ""
                         : "; stopped before the capture's end");
    if (!replayHasDecoded(para_f->capture)) {
        fprintf(stderr,
            "vexa-link: replay %s: note: the capture records no decoded values (taken by an older vexa-link): "
            "verdicts and requests compared only\n",
            para_opt.replay);
    }
    if (!replayProvenance(para_f->capture)) {
        fprintf(stderr,
            "vexa-link: replay %s: note: the capture does not say where it came from (taken by an older "
            "vexa-link): its station, node table and test step not checked\n",
            para_opt.replay);
    }
}

int farEndStop(void* para_ctx, LinkProgram& para_prog, std::string* para_error)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (!f->replay) {
        return 1;
    }
    const LinkOptions& opt = para_prog.opt;
    ReplayCounters c;
    writeSummary(f, opt, static_cast<unsigned long long>(para_prog.final->stats.cycles), &c);
    if (c.boundaryTimeouts > 0) {
        fprintf(stderr, "vexa-link: replay %s: %llu cycle boundaries passed before the supervisor came\n", opt.replay,
            (unsigned long long)c.boundaryTimeouts);
    }
    const int taken = replayCutWrite(opt, f->capture, para_error);
    if (taken != 0 || (opt.replayCut < 0 && !opt.replayFirst)) {
        return taken < 0 ? -1 : 1;
    }
    const long long around = opt.replayCut >= 0 ? opt.replayCut : kFirstCutCycles;
    const std::string cut = opt.replayCutFile ? opt.replayCutFile : replayCutName(opt.replay);
    if (c.verdictDifferences + c.requestDifferences + c.valueDifferences == 0) {
        fprintf(stderr, "vexa-link: replay cut: no difference, %s not written\n", cut.c_str());
        return 1;
    }
    uint64_t records = 0;
    if (replayWriteCut(f->replay, static_cast<int>(around), cut.c_str(), &records, para_error) < 0) {
        return -1;
    }
    fprintf(stderr, "vexa-link: replay cut: %llu frames around the %s (%lld cycles each way) in %s\n",
        (unsigned long long)records, c.stoppedAtFirst ? "first difference" : "differences", around, cut.c_str());
    return 1;
}

// The link stalled (at --replay-speed 1, a cycle held over a gap of the
// capture's time stamps as long as the stall timeout; a device that does not
// answer): the replay is abandoned where it is, its differences and counts
// told, and the run ends with its own status, REPLAY_EXIT_STALLED.
int farEndAbandon(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (!f->replay || para_prog.why != STOP_STALLED) {
        return 1;
    }
    const LinkOptions& opt = para_prog.opt;
    LinkAnswer& a = para_prog.answers[LINK_ANSWER_REPLAY];
    a.given = true;
    a.status = REPLAY_EXIT_STALLED;
    const uint64_t running = para_prog.link->cycleRunning(); // the cycle that did not end
    int64_t gapNs = 0;
    uint64_t cycle = 0;
    if (replayAbandon(f->replay, 1000, &gapNs, &cycle) < 0) {
        snprintf(a.why, sizeof a.why,
            "replay %s: stalled in a transfer of the device that has not returned: no summary", opt.replay);
        return 1;
    }
    ReplayCounters c;
    writeSummary(f, opt, static_cast<unsigned long long>(running > 0 ? running - 1 : 0), &c);
    if (gapNs > 0) {
        snprintf(a.why, sizeof a.why,
            "replay %s: stalled at --replay-speed 1 over a gap of %.1f s in the capture's time stamps (at its cycle "
            "%llu)",
            opt.replay, static_cast<double>(gapNs) / 1e9, (unsigned long long)cycle);
    } else {
        snprintf(a.why, sizeof a.why, "replay %s: stalled", opt.replay);
    }
    return 1;
}

// A replay's outcome: the program takes it for the run's exit status,
// whatever the link's state at the end (linkExitStatus).
int farEndFinish(void* para_ctx, LinkProgram& para_prog, std::string*)
{
    FarEnd* f = static_cast<FarEnd*>(para_ctx);
    if (!f->replay) {
        return 1;
    }
    LinkAnswer& a = para_prog.answers[LINK_ANSWER_REPLAY];
    a.given = true;
    a.status = replayStatus(f->replay);
    ReplayCounters c;
    replayCounters(f->replay, &c);
    if (a.status == 2) {
        snprintf(a.why, sizeof a.why,
            "replay %s: nothing compared: the run ended before any reply with a recorded verdict (%llu not compared)",
            para_prog.opt.replay, (unsigned long long)c.notCompared);
    } else if (a.status != 0) {
        snprintf(a.why, sizeof a.why, "replay %s: %llu verdicts, %llu cycles' decoded values and %llu requests differ",
            para_prog.opt.replay, (unsigned long long)c.verdictDifferences, (unsigned long long)c.valueDifferences,
            (unsigned long long)c.requestDifferences);
    }
    return 1;
}

} // namespace

LinkPart farEndPart(LinkProgram&)
{
    LinkPart p;
    p.name = "far end";
    p.provides[0] = "far end"; // the peer the Spi is made on
    p.ctx = new FarEnd;
    p.wire = farEndWire;
    p.configure = farEndConfigure;
    p.attach = farEndAttach;
    p.stop = farEndStop;
    p.finish = farEndFinish;
    p.abandon = farEndAbandon;
    return p;
}
