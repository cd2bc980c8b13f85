// vexa-link: runs the station link, against the simulated bus co-processor
// (default) or a real one on a spidev device, and supervises it.
//
// This file is the wiring only: options (options.h), the station, the far
// end of the wire, the engine, then the supervisor (supervisor.h), the one
// thread that takes the link, with the station view (station_view.h) and the
// status document (status_file.h) as its consumers; with --capture a frame
// capture wraps the far end before the Spi is made (capture_link.h), with
// --modbus a Modbus TCP gateway reads the snapshots and hands its writes to
// the supervisor (gateway_link.h). Start-up order:
// ECatMain, loadConfig, Spi, Transmit, run. The engine's frame report and
// error lines go to standard output (or, with --diagnostics, to a file put on
// fd 1 before the link starts, written there by the diagnostics writer's
// thread); the station view and this program's own
// messages go to standard error, the status document to --status FILE.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <vexa/ECatMain.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/Spi.h>
#include <vexa/SpidevPeer.h>
#include <vexa/Transmit.h>
#include "capture_link.h"
#include <vexa/device_failure.h>
#include "diagnostics_writer.h"
#include <vexa/link_service.h>
#if VEXA_LINK_GATEWAY
#include "gateway_link.h"
#endif
#include "options.h"
#include "report_watch.h"
#include "set_point_option.h"
#include <vexa/station_view.h>
#include <vexa/status_file.h>
#include <vexa/supervisor.h>
#include <vexa/vexa_version.h>

namespace {

static_assert(SIM_FAULT_KINDS <= SNAPSHOT_SIM_FAULTS_MAX, "the snapshot holds every fault kind's count");
static_assert(SIM_REPLY_KINDS == SNAPSHOT_SIM_REPLY_KINDS, "the snapshot holds every reply kind's count");

// Everything that lives until the process ends (the cycle thread never stops).
ECatMain gStation;
Spi* gSpi = nullptr;
Transmit* gLink = nullptr;
SimCoprocessor* gSim = nullptr;
FrameCapture* gCapture = nullptr;
#if VEXA_LINK_GATEWAY
GatewayLink* gGateway = nullptr;
#endif

// The status document's interval without --summary.
constexpr double STATUS_DEFAULT_SECONDS = 1.0;

// The simulator's counters, into every snapshot (under the link).
void fillSimulator(void* para_ctx, LinkSnapshot* para_snap)
{
    SimCoprocessor* sim = static_cast<SimCoprocessor*>(para_ctx);
    const SimStats st = sim->stats();
    SnapshotSimulator& s = para_snap->sim;
    s.present = true;
    s.cycles = st.cycles;
    for (int k = 0; k < SIM_REPLY_KINDS; k++) {
        s.requests[k] = st.requests[k];
        s.replies[k] = st.replies[k];
    }
    s.badRequests = st.badRequests;
    s.silentReads = st.silentReads;
    s.busResets = st.busResets;
    s.deviceResets = st.deviceResets;
    s.faultKinds = SIM_FAULT_KINDS;
    for (int k = 0; k < SIM_FAULT_KINDS; k++) {
        s.faultNames[k] = simFaultName(k);
        s.faults[k] = st.faults[k];
    }
}

// An event line through the view, which keeps it on its screen on a terminal.
void eventToView(void* para_ctx, const char* para_line)
{
    static_cast<StationView*>(para_ctx)->message(para_line);
}

} // namespace

int main(int argc, char** argv)
{
    LinkOptions opt;
    bool help = false;
    const int bad = parseLinkOptions(argc, argv, &opt, &help);
    if (bad) {
        return bad;
    }
    if (help) {
        fputs(linkUsageText(), stdout);
        return 0;
    }
    if (opt.version) {
        printf("vexa-link %s\n", VEXA_VERSION);
        return 0;
    }
    const bool simulated = opt.device == nullptr;
    const int testStep = opt.testStep >= 0 ? opt.testStep : (simulated ? 1 : 0);

    // 1. The station. The reader says itself what it refused, and why.
    if (gStation.loadConfig(opt.station) < 0) {
        return 1;
    }
    sECatData* data = gStation.getData();
    if (data->eauIndex == 0 && data->ccuIndex == 0) {
        fprintf(stderr, "vexa-link: %s: the station has no EAU and no CCU: nothing to link\n", opt.station);
        return 1;
    }

    // 2. The far end of the wire: the simulator, built from the same file.
    Spi*& spi = gSpi;
    if (simulated) {
        SimConfig cfg;
        std::string error;
        if (simConfigForRun(data, opt.station, SimRunOptions{opt.seedGiven, opt.seed, opt.faults, testStep != 0}, &cfg,
                            &error) < 0) {
            fprintf(stderr, "vexa-link: %s\n", error.c_str());
            return 1;
        }
        gSim = new SimCoprocessor(cfg);
        if (!opt.capture) {
            spi = new Spi(&SimCoprocessor::peer, gSim);
        }
    } else if (!opt.capture) {
        spi = new Spi(const_cast<char*>(opt.device), opt.spiMode, opt.spiSpeed, opt.spiBits, 0);
        if (!spi->isOpen()) {
            fprintf(stderr, "vexa-link: %s\n", spi->lastError());
            return 1;
        }
    }
    if (opt.capture) {
        // The capture is a peer around the far end: the simulator's, or the
        // spidev transport opened here as the device constructor would.
        const SpiPeer* inner = &SimCoprocessor::peer;
        void* innerCtx = gSim;
        if (!simulated) {
            static SpidevContext dev;
            if (spidevOpen(&dev, opt.device, opt.spiMode, opt.spiSpeed, opt.spiBits, 0) != 1) {
                fprintf(stderr, "vexa-link: %s\n", dev.error);
                return 1;
            }
            inner = &kSpidevPeer;
            innerCtx = &dev;
        }
        std::string error;
        gCapture = captureLinkOpen(opt.capture, opt.captureRing, opt.lockMemory, inner, innerCtx, &error);
        if (!gCapture) {
            fprintf(stderr, "vexa-link: %s\n", error.c_str());
            return 1;
        }
        spi = new Spi(&captureSpiPeer, gCapture);
    }

    // 3. The link engine: about half a megabyte, on the heap. It paces
    // itself with its own 500 us sleep.
    gLink = new Transmit(spi, &gStation);
    gLink->setTestStep(testStep);
    if (gCapture) {
        captureAttach(gCapture, gLink); // its verdicts come from the engine's counters
    }

    // The service around the link: events, logs, health, notifications.
    LinkServiceOptions so;
    so.events = opt.events;
    so.diagnostics = opt.diagnostics;
    so.ringCycles = static_cast<uint64_t>(opt.diagnosticsRing);
    so.downAfterCycles = static_cast<uint64_t>(opt.downAfter);
    static LinkService service(so);

    // The view is also where this program's own lines go while it runs.
    static StationView view(stderr, viewIsTerminal(stderr));
    service.setEventLineSink(eventToView, &view);

    // 4. The supervisor, before the cycle thread exists: it blocks SIGINT,
    // SIGTERM and SIGHUP, which that thread then inherits.
    SupervisorConfig sc;
    sc.link = gLink;
    sc.station = &gStation;
    sc.stopAfterCycles = opt.cycles > 0 ? static_cast<uint64_t>(opt.cycles) : 0;
    sc.stopAfterSeconds = opt.seconds;
    if (opt.reset) {
        sc.resetMode = opt.reset == 1 ? DeviceReset : ECATReset;
        sc.resetAfterCycles = static_cast<uint64_t>(opt.resetAfter);
    }
    if (opt.stallTimeout > 0) {
        sc.stallSeconds = opt.stallTimeout;
    }
    int extras = 0;
    if (gSim) {
        sc.extra[extras].fill = fillSimulator;
        sc.extra[extras++].context = gSim;
    }
#if VEXA_LINK_GATEWAY
    if (opt.modbus) {
        gGateway = new GatewayLink(&gStation);
        sc.extra[extras++] = gGateway->extra();
    }
#endif
    if (gCapture) {
        sc.extra[extras++] = captureLinkExtra(gCapture);
    }
    if (service.configure(&sc) < 0) {
        fprintf(stderr, "vexa-link: %s\n", service.lastError());
        return 1;
    }
    static Supervisor supervisor(sc);
    if (!supervisor.ok()) {
        fprintf(stderr, "vexa-link: %s\n", supervisor.lastError());
        return 1;
    }
    service.addConsumers(&supervisor);
    // The view (redrawn on a terminal, appended otherwise) and the status
    // document, at the same interval so that they show the same figures.
    if (opt.summary > 0) {
        supervisor.addConsumer(view.consumer(opt.summary));
    }
    static StatusFile* statusFile = nullptr;
    if (opt.statusFile) {
        statusFile = new StatusFile(opt.statusFile, opt.station);
        if (statusFile->check() < 0) {
            fprintf(stderr, "vexa-link: --status %s: cannot write beside it: %s\n", opt.statusFile,
                    statusFile->lastError().c_str());
            return 1;
        }
        supervisor.addConsumer(statusFile->consumer(opt.summary > 0 ? opt.summary : STATUS_DEFAULT_SECONDS));
    }
    // The frame report's stream is checked for write errors at least once a
    // second (at every view when that is more often) and at the stop.
    static ReportWatch reportWatch;
    static std::string reportStream;
    if (opt.diagnostics) {
        reportStream = std::string("--diagnostics ") + opt.diagnostics;
        reportWatch.streamName = reportStream.c_str();
    }
    reportWatch.ignoreErrors = opt.diagnosticsErrorsIgnore;
    reportWatch.supervisor = &supervisor;
    supervisor.addConsumer(reportWatchConsumer(&reportWatch, opt.summary > 0 && opt.summary < 1 ? opt.summary : 1.0));
#if VEXA_LINK_GATEWAY
    if (gGateway) {
        supervisor.addConsumer(gGateway->consumer());
    }
#endif
    // --set-point: one request, applied at the first cycle boundary.
    static SetPointOption setPoint;
    setPoint.active = opt.setActive;
    setPoint.reactive = opt.setReactive;
    setPoint.line = eventToView;
    setPoint.lineContext = &view;
    if (opt.setPointGiven && setPointOptionSubmit(&setPoint, &supervisor, data) < 0) {
        return 1;
    }

    // The engine writes to fd 1: the diagnostics file goes there first.
    if (service.open() < 0) {
        fprintf(stderr, "vexa-link: %s\n", service.lastError());
        return 1;
    }
    // The file's writes off the cycle: a thread of their own behind stdout
    // (not with the flight recorder, which keeps the report in memory).
    if (opt.diagnostics && opt.diagnosticsRing == 0 && diagnosticsWriterStart() < 0) {
        fprintf(stderr, "vexa-link: --diagnostics %s: cannot start its writer: %s\n", opt.diagnostics,
                strerror(errno));
        return 1;
    }
    if (opt.lockMemory && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        fprintf(stderr, "vexa-link: --lock-memory: mlockall: %s%s\n", strerror(errno),
                errno == EPERM || errno == ENOMEM ? " (needs CAP_IPC_LOCK or a higher RLIMIT_MEMLOCK)" : "");
        return 1;
    }
    if (opt.rtPriority > 0) {
        // Set on this thread before run(): the cycle thread inherits it.
        sched_param sp;
        memset(&sp, 0, sizeof sp);
        sp.sched_priority = opt.rtPriority;
        const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        if (err != 0) {
            fprintf(stderr, "vexa-link: --rt-priority %d: cannot set SCHED_FIFO: %s%s\n", opt.rtPriority,
                    strerror(err), err == EPERM ? " (needs root, CAP_SYS_NICE or an RLIMIT_RTPRIO)" : "");
            return 1;
        }
    }

    fprintf(stderr, "vexa-link: %s: %d EAU, %d CCU; %s%s; test step %s\n", opt.station, data->eauIndex, data->ccuIndex,
            simulated ? "simulated co-processor" : "device ", simulated ? "" : opt.device, testStep ? "on" : "off");

    // 5. Go.
    if (opt.lockMemory) {
        // Every page of a thread's stack is locked too: give the cycle thread
        // (created with default attributes) 1 MB instead of the usual 8 MB,
        // which a default RLIMIT_MEMLOCK of 8 MB could not hold.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1 << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    if (service.startRecorder(gLink) < 0) {
        fprintf(stderr, "vexa-link: %s\n", service.lastError());
        return 1;
    }
    gLink->run();
    if (opt.rtPriority > 0) {
        // Only the cycle thread runs in real time; the supervisor goes back.
        sched_param sp;
        memset(&sp, 0, sizeof sp);
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }
#if VEXA_LINK_GATEWAY
    if (gGateway) {
        // Started here, after the supervisor blocked SIGINT / SIGTERM and with
        // normal scheduling: its thread inherits both.
        GatewayLinkSettings gs;
        gs.server.address = opt.modbusAddress;
        gs.server.port = opt.modbusPort;
        gs.server.maxClients = opt.modbusClients;
        gs.server.watchdogSeconds = opt.modbusWatchdog;
        gs.server.unitId = opt.modbusUnit;
        gs.server.idleTimeoutMs = static_cast<int>(opt.modbusIdle * 1000);
        gs.server.readOnly = opt.modbusReadOnly;
        gs.server.allow = opt.modbusAllow;
        gs.server.allowWrite = opt.modbusAllowWrite;
        gs.events = service.eventLog();
        gs.link = gLink;
        std::string error;
        if (gGateway->start(gs, &supervisor, &error) < 0) {
            fflush(stdout);
            fprintf(stderr, "vexa-link: --modbus %s: %s\n", opt.modbus, error.c_str());
            _exit(1);
        }
        fprintf(stderr, "vexa-link: modbus: serving %s:%d, unit %d, up to %d clients, watchdog %g s%s\n",
                opt.modbusAddress.c_str(), gGateway->port(), opt.modbusUnit, opt.modbusClients, opt.modbusWatchdog,
                opt.modbusReadOnly ? ", read-only" : "");
    }
#endif
    const SupervisorStop why = supervisor.run();
    if (why == STOP_NO_CYCLE || why == STOP_STALLED) {
        // The cycle thread may be stuck in a transfer, holding the link: the
        // process ends without it.
        diagnosticsWriterFinish(); // flushes stdout when it is free, writer or not
        if (why == STOP_NO_CYCLE) {
            fprintf(stderr, "vexa-link: the link has not completed a cycle in %.0f s (see the link's output)\n",
                    sc.firstCycleSeconds);
        } else {
            fputs(stallLine(gLink->cycleRunning(), sc.stallSeconds).c_str(), stderr);
        }
        _exit(1);
    }

    // Stopped: the supervisor holds the link between two cycles and keeps it;
    // the cycle thread never runs another cycle, and the process ends here.
    // The exit status says whether the link was up at the end.
    const LinkSnapshot& last = supervisor.lastSnapshot();
#if VEXA_LINK_GATEWAY
    if (gGateway) {
        gGateway->stop();
    }
#endif
    // The capture's last reply and its ring are written out now, while the
    // link is held; a capture that could not be written fails the run.
    const int captured = gCapture ? captureLinkClose(gCapture, opt.capture, stderr) : 1;
    // The summary shows the capture's counts as they are after the close.
    LinkSnapshot* closed = gCapture ? new LinkSnapshot(last) : nullptr;
    if (closed) {
        SnapshotExtra e = captureLinkExtra(gCapture);
        e.fill(e.context, closed);
    }
    const LinkSnapshot& snap = closed ? *closed : last;
    diagnosticsWriterFinish(); // every byte of the report in the file before the check
    const bool reportLost = reportWatchCheck(&reportWatch) < 0 && !reportWatch.ignoreErrors;
    char down[200];
    const int status = service.finish(snap, supervisorStopName(why), down, sizeof down);
    char headline[512];
    if (why == STOP_DEVICE_GONE) {
        std::string line = deviceGoneLine(simulated ? "(simulated)" : opt.device, snap);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        snprintf(headline, sizeof headline, "%s", line.c_str());
    } else {
        snprintf(headline, sizeof headline, "vexa-link: %s after %llu cycles in %.2f s", supervisorStopName(why),
                 (unsigned long long)snap.stats.cycles, snap.elapsedSeconds);
    }
    view.showFinal(snap, headline, opt.summary > 0);
    if (why == STOP_DEVICE_GONE) {
        fflush(stderr);
        _exit(1);
    }
    if (reportLost || captured < 0) {
        fflush(stderr);
        _exit(1);
    }
    if (status != 0) {
        fprintf(stderr, "vexa-link: %s (exit status %d)\n", down, status);
    }
    fflush(stderr);
    _exit(status);
}
