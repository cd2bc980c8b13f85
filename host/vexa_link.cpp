// vexa-link: runs the station link, against the simulated bus co-processor
// (default) or a real one on a spidev device, and supervises it.
//
// Start-up order: ECatMain, loadConfig, Spi, Transmit, run. The engine's frame
// report and error lines go to standard output (or, with --diagnostics, to a
// file put on fd 1 before the link starts); the station view and this
// program's own messages go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ECatMain.h"
#include "SimCoprocessor.h"
#include "Spi.h"
#include "Transmit.h"
#include "station_view.h"

namespace {

const char* const kUsage =
    "Usage: vexa-link [OPTIONS] STATION.xml\n"
    "Runs the station link of STATION.xml against the simulated bus co-processor,\n"
    "or against a real one with --device, and shows the station.\n"
    "\n"
    "Run length (without either: until SIGINT or SIGTERM):\n"
    "  --cycles N            stop after N link cycles: right after cycle N, or, on a\n"
    "                        machine too loaded to ask for the link in time, at a\n"
    "                        later cycle boundary (the summary gives the count)\n"
    "  --seconds S           stop after S seconds (decimals allowed)\n"
    "\n"
    "Output:\n"
    "  --summary S           print the station view on standard error every S seconds\n"
    "                        and at the end\n"
    "  --diagnostics FILE    send the link's frame report and error lines to FILE\n"
    "                        (truncated) instead of standard output\n"
    "\n"
    "Link:\n"
    "  --device PATH         drive a real co-processor on this spidev device\n"
    "                        (e.g. /dev/spidev1.0); default: the simulator\n"
    "  --spi-mode N          SPI mode 0..3 (default 0; needs --device)\n"
    "  --spi-speed HZ        SPI clock in Hz (default 1000000; needs --device)\n"
    "  --spi-bits N          bits per word (default 8; needs --device)\n"
    "  --test-step           run the link's test step, which overwrites the first\n"
    "                        CCU's address and set points every cycle (default with\n"
    "                        the simulator)\n"
    "  --no-test-step        do not (default with --device)\n"
    "  --reset device|ecat   send a device or EtherCAT reset once, and report the\n"
    "                        reply's mode\n"
    "  --reset-after N       ... after cycle N (default 100; needs --reset), or a\n"
    "                        later one as with --cycles; the report gives the cycle\n"
    "  --set-point P,Q       write the set points P and Q (raw words: kW and kvar\n"
    "                        with the simulator) to every PCS of every CCU once,\n"
    "                        before the link starts\n"
    "  --rt-priority N       run the link at SCHED_FIFO priority N (1..99)\n"
    "  --lock-memory         lock all memory (mlockall) before the link starts\n"
    "\n"
    "Simulator (not with --device):\n"
    "  --seed N              seed of the simulator's faults and noise (overrides the\n"
    "                        station file's)\n"
    "  --fault KIND=RATE[@REPLIES]\n"
    "                        inject a fault into that share (0..1) of the replies;\n"
    "                        KIND: no-reply crc crc-swap heartbeat head type length\n"
    "                        frame-number other-type; REPLIES: management, data,\n"
    "                        control or any, joined with ',' (default any); repeatable\n"
    "\n"
    "  -h, --help            show this text and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 on a run-time error (station file,\n"
    "device, permissions, a link that never cycles), 2 on a usage error.\n";

struct Options {
    const char* station = nullptr;
    const char* device = nullptr;
    int spiMode = 0;
    int spiSpeed = 1000000;
    int spiBits = 8;
    bool spiGiven = false;
    long long cycles = -1;
    double seconds = -1;
    double summary = -1;
    const char* diagnostics = nullptr;
    int testStep = -1; // -1: the default for the transport
    int reset = 0;     // 0 none, 1 device, 2 EtherCAT
    long long resetAfter = -1;
    int rtPriority = 0;
    bool lockMemory = false;
    bool setPointGiven = false;
    int setActive = 0;
    int setReactive = 0;
    bool seedGiven = false;
    uint64_t seed = 0;
    std::vector<SimFaultRule> faults;
};

int usage(const std::string& message)
{
    fprintf(stderr, "vexa-link: %s (see vexa-link --help)\n", message.c_str());
    return 2;
}

bool parseInt(const char* text, long long lo, long long hi, long long* out)
{
    if (!text || !*text) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

bool parseReal(const char* text, double lo, double hi, double* out)
{
    if (!text || !*text) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) {
        return false;
    }
    *out = v;
    return true;
}

bool parseFault(const char* text, SimFaultRule* out)
{
    const std::string s(text);
    const size_t eq = s.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const size_t at = s.find('@', eq);
    const std::string kind = s.substr(0, eq);
    const std::string rate = s.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1);
    SimFaultRule f;
    f.kind = simFaultByName(kind.c_str());
    if (f.kind < 0 || !parseReal(rate.c_str(), 0, 1, &f.rate)) {
        return false;
    }
    f.on = SIM_ON_ANY;
    if (at != std::string::npos) {
        unsigned on = 0;
        std::string list = s.substr(at + 1) + ",";
        size_t start = 0;
        for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
            const std::string w = list.substr(start, comma - start);
            if (w == "management") {
                on |= SIM_ON_MANAGEMENT;
            } else if (w == "data") {
                on |= SIM_ON_DATA;
            } else if (w == "control") {
                on |= SIM_ON_CONTROL;
            } else if (w == "any") {
                on |= SIM_ON_ANY;
            } else {
                return false;
            }
        }
        f.on = on;
    }
    f.on &= simFaultApplies(f.kind);
    if (f.on == 0) {
        return false;
    }
    *out = f;
    return true;
}

// 0: go on; otherwise the exit status.
int parseOptions(int argc, char** argv, Options* o, bool* help)
{
    enum {
        OPT_CYCLES = 256, OPT_SECONDS, OPT_SUMMARY, OPT_DIAGNOSTICS, OPT_DEVICE, OPT_SPI_MODE, OPT_SPI_SPEED,
        OPT_SPI_BITS, OPT_TEST_STEP, OPT_NO_TEST_STEP, OPT_RESET, OPT_RESET_AFTER, OPT_RT, OPT_LOCK, OPT_SEED,
        OPT_FAULT, OPT_SET_POINT,
    };
    static const struct option longs[] = {
        {"cycles", required_argument, nullptr, OPT_CYCLES},
        {"seconds", required_argument, nullptr, OPT_SECONDS},
        {"summary", required_argument, nullptr, OPT_SUMMARY},
        {"diagnostics", required_argument, nullptr, OPT_DIAGNOSTICS},
        {"device", required_argument, nullptr, OPT_DEVICE},
        {"spi-mode", required_argument, nullptr, OPT_SPI_MODE},
        {"spi-speed", required_argument, nullptr, OPT_SPI_SPEED},
        {"spi-bits", required_argument, nullptr, OPT_SPI_BITS},
        {"test-step", no_argument, nullptr, OPT_TEST_STEP},
        {"no-test-step", no_argument, nullptr, OPT_NO_TEST_STEP},
        {"reset", required_argument, nullptr, OPT_RESET},
        {"reset-after", required_argument, nullptr, OPT_RESET_AFTER},
        {"rt-priority", required_argument, nullptr, OPT_RT},
        {"lock-memory", no_argument, nullptr, OPT_LOCK},
        {"seed", required_argument, nullptr, OPT_SEED},
        {"fault", required_argument, nullptr, OPT_FAULT},
        {"set-point", required_argument, nullptr, OPT_SET_POINT},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    long long v = 0;
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'h':
            *help = true;
            return 0;
        case OPT_CYCLES:
            if (!parseInt(optarg, 1, (1ll << 62), &o->cycles)) {
                return usage("--cycles " + arg + ": expected a whole number from 1");
            }
            break;
        case OPT_SECONDS:
            if (!parseReal(optarg, 0.001, 1e9, &o->seconds)) {
                return usage("--seconds " + arg + ": expected a number of seconds above 0");
            }
            break;
        case OPT_SUMMARY:
            if (!parseReal(optarg, 0.01, 1e6, &o->summary)) {
                return usage("--summary " + arg + ": expected an interval in seconds, at least 0.01");
            }
            break;
        case OPT_DIAGNOSTICS:
            o->diagnostics = optarg;
            break;
        case OPT_DEVICE:
            o->device = optarg;
            break;
        case OPT_SPI_MODE:
            if (!parseInt(optarg, 0, 3, &v)) {
                return usage("--spi-mode " + arg + ": expected 0, 1, 2 or 3");
            }
            o->spiMode = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_SPI_SPEED:
            if (!parseInt(optarg, 1, 1000000000, &v)) {
                return usage("--spi-speed " + arg + ": expected a clock in Hz");
            }
            o->spiSpeed = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_SPI_BITS:
            if (!parseInt(optarg, 1, 32, &v)) {
                return usage("--spi-bits " + arg + ": expected 1..32");
            }
            o->spiBits = static_cast<int>(v);
            o->spiGiven = true;
            break;
        case OPT_TEST_STEP:
            o->testStep = 1;
            break;
        case OPT_NO_TEST_STEP:
            o->testStep = 0;
            break;
        case OPT_RESET:
            if (arg == "device") {
                o->reset = 1;
            } else if (arg == "ecat") {
                o->reset = 2;
            } else {
                return usage("--reset " + arg + ": expected device or ecat");
            }
            break;
        case OPT_RESET_AFTER:
            if (!parseInt(optarg, 1, (1ll << 62), &o->resetAfter)) {
                return usage("--reset-after " + arg + ": expected a cycle number from 1");
            }
            break;
        case OPT_RT:
            if (!parseInt(optarg, 1, 99, &v)) {
                return usage("--rt-priority " + arg + ": expected 1..99");
            }
            o->rtPriority = static_cast<int>(v);
            break;
        case OPT_LOCK:
            o->lockMemory = true;
            break;
        case OPT_SEED:
            if (!parseInt(optarg, 0, INT64_MAX, &v)) {
                return usage("--seed " + arg + ": expected a whole number from 0");
            }
            o->seed = static_cast<uint64_t>(v);
            o->seedGiven = true;
            break;
        case OPT_FAULT: {
            SimFaultRule f;
            if (!parseFault(optarg, &f)) {
                return usage("--fault " + arg + ": expected KIND=RATE[@REPLIES], e.g. crc=0.01@data");
            }
            o->faults.push_back(f);
            break;
        }
        case OPT_SET_POINT: {
            const size_t comma = arg.find(',');
            long long p = 0, q = 0;
            if (comma == std::string::npos || !parseInt(arg.substr(0, comma).c_str(), -32768, 32767, &p) ||
                !parseInt(arg.substr(comma + 1).c_str(), -32768, 32767, &q)) {
                return usage("--set-point " + arg + ": expected P,Q, two whole numbers -32768..32767");
            }
            o->setPointGiven = true;
            o->setActive = static_cast<int>(p);
            o->setReactive = static_cast<int>(q);
            break;
        }
        case ':':
            return usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return usage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) {
        return usage("no station file given");
    }
    if (optind + 1 < argc) {
        return usage(std::string("one station file only (") + argv[optind + 1] + " is one too many)");
    }
    o->station = argv[optind];
    if (o->resetAfter >= 0 && !o->reset) {
        return usage("--reset-after needs --reset");
    }
    if (o->device && (o->seedGiven || !o->faults.empty())) {
        return usage("--seed and --fault are for the simulator, not with --device");
    }
    if (!o->device && o->spiGiven) {
        return usage("--spi-mode, --spi-speed and --spi-bits need --device");
    }
    if (o->resetAfter < 0) {
        o->resetAfter = 100;
    }
    return 0;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A link that has not finished its first cycle by then is not running.
const double kFirstCycleSeconds = 5.0;

// Everything that lives until the process ends (the cycle thread never stops).
ECatMain gStation;
Spi* gSpi = nullptr;
Transmit* gLink = nullptr;
SimCoprocessor* gSim = nullptr;

// --- taking the link between two cycles -----------------------------------------
//
// transmitMutexLock() hands this thread the link at the next cycle boundary:
// asked while cycle N runs, it gets the link right after cycle N. For the
// marks (--cycles, --reset-after) this thread must therefore know, without
// taking the link, which cycle is running: the pause hook publishes it.

// The cycle in progress as last seen at a pause: 0 before the first cycle,
// n + 1 while cycle n + 1 runs (n cycles done).
std::atomic<uint64_t> gCycleRunning{0};

// Every pause of the link: the engine's own 500 us sleep, and the number of
// the cycle in progress published. Runs on the cycle thread, which holds the
// link, so reading the count is safe.
void pauseHook(void* para_ctx, int para_us)
{
    const Transmit* link = static_cast<const Transmit*>(para_ctx);
    gCycleRunning.store(link->stats.cycles + 1, std::memory_order_relaxed);
    usleep(static_cast<useconds_t>(para_us));
}

const char* modeName(int para_mode)
{
    switch (para_mode) {
    case ErrorRetain:
        return "ErrorRetain";
    case DeviceReset:
        return "DeviceReset";
    case ECATReset:
        return "ECATReset";
    default:
        return "OtherRetain";
    }
}

// Copies the view under the mutex (held by the caller), between two cycles.
void snapshot(double para_elapsed, StationSnapshot* para_snap)
{
    takeSnapshot(gLink, &gStation, para_elapsed, para_snap);
    if (gSim) {
        para_snap->simulated = true;
        para_snap->sim = gSim->stats();
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    bool help = false;
    const int bad = parseOptions(argc, argv, &opt, &help);
    if (bad) {
        return bad;
    }
    if (help) {
        fputs(kUsage, stdout);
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
        simConfigFromStation(data, &cfg);
        std::string error;
        if (simLoadSection(opt.station, &cfg, &error) < 0) {
            fprintf(stderr, "vexa-link: %s\n", error.c_str());
            return 1;
        }
        if (opt.seedGiven) {
            cfg.seed = opt.seed;
        }
        for (const SimFaultRule& f : opt.faults) {
            cfg.faults.push_back(f);
        }
        if (testStep) {
            // The test step gives the first CCU record bus address 233 every
            // cycle; the simulated CCU answers there, so the pattern reaches it
            // and the node table still matches the registry.
            simMoveFirstCcu(&cfg, SIM_TEST_STEP_ADDRESS);
        }
        gSim = new SimCoprocessor(cfg);
        spi = new Spi(&SimCoprocessor::peer, gSim);
    } else {
        spi = new Spi(const_cast<char*>(opt.device), opt.spiMode, opt.spiSpeed, opt.spiBits, 0);
        if (!spi->isOpen()) {
            fprintf(stderr, "vexa-link: %s\n", spi->lastError());
            return 1;
        }
    }

    // 3. The link engine: about half a megabyte, on the heap.
    gLink = new Transmit(spi, &gStation);
    gLink->setTestStep(testStep);
    gLink->pauseHook = pauseHook;
    gLink->pauseContext = gLink;
    if (opt.setPointGiven) {
        // Before run(): nothing else touches the records yet.
        for (int j = 0; j < data->ccuIndex && j < ECAT_CCU_MAX; j++) {
            for (sPCSAO& pcs : data->ccuArray[j]->sendToAo.pcs) {
                pcs.active_power_settings = static_cast<int16_t>(opt.setActive);
                pcs.reactive_power_settings = static_cast<int16_t>(opt.setReactive);
            }
        }
    }

    // The engine writes to fd 1: put the diagnostics file there first.
    if (opt.diagnostics) {
        fflush(stdout);
        const int fd = open(opt.diagnostics, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "vexa-link: --diagnostics %s: %s\n", opt.diagnostics, strerror(errno));
            return 1;
        }
        if (dup2(fd, STDOUT_FILENO) < 0) {
            fprintf(stderr, "vexa-link: --diagnostics %s: %s\n", opt.diagnostics, strerror(errno));
            return 1;
        }
        close(fd);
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

    // SIGINT and SIGTERM are taken here, synchronously: blocked in every
    // thread (the cycle thread inherits the mask), waited for below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    fprintf(stderr, "vexa-link: %s: %d EAU, %d CCU; %s%s; test step %s\n", opt.station, data->eauIndex, data->ccuIndex,
            simulated ? "simulated co-processor" : "device ", simulated ? "" : opt.device, testStep ? "on" : "off");

    // 4. Go. The marks: stop after cycle stopAt, reset after cycle resetAt
    // (0: none).
    const uint64_t stopAt = opt.cycles > 0 ? static_cast<uint64_t>(opt.cycles) : 0;
    uint64_t resetAt = opt.reset ? static_cast<uint64_t>(opt.resetAfter) : 0;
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
    const double start = now();
    gLink->run();
    if (opt.rtPriority > 0) {
        // Only the cycle thread runs in real time; the supervisor goes back.
        sched_param sp;
        memset(&sp, 0, sizeof sp);
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }

    StationSnapshot* snap = new StationSnapshot();
    double nextSummary = opt.summary > 0 ? start + opt.summary : 0;
    const char* why = "stopped";
    for (;;) {
        const double t = now();
        const uint64_t running = gCycleRunning.load(std::memory_order_relaxed);
        uint64_t mark = stopAt;
        if (resetAt && (!mark || resetAt < mark)) {
            mark = resetAt;
        }
        if (running < 2 && t - start >= kFirstCycleSeconds) {
            // The cycle thread could not start (the engine has said why on
            // its output), or the first cycle hangs in the driver.
            fflush(stdout);
            fprintf(stderr, "vexa-link: the link has not completed a cycle in %.0f s (see the link's output)\n",
                    kFirstCycleSeconds);
            _exit(1);
        }
        if (opt.seconds > 0 && t - start >= opt.seconds) {
            why = "time is up";
            gLink->transmitMutexLock();
            snapshot(now() - start, snap);
            break;
        }
        const bool viewDue = nextSummary > 0 && t >= nextSummary;
        if (viewDue || (mark && running >= mark)) {
            // Cycle `mark` (or, should this thread have come late, a later
            // one) is running, or a view is due: the link comes at the end of
            // the running cycle. The marks are looked at whenever the link is
            // held, so that a view taken right after the mark's cycle does
            // not let it pass.
            gLink->transmitMutexLock();
            const uint64_t done = gLink->stats.cycles;
            if (stopAt && done >= stopAt) {
                why = "cycles done";
                snapshot(now() - start, snap);
                break; // keeps the link
            }
            const ControlMode mode = opt.reset == 1 ? DeviceReset : ECATReset;
            const bool resetDue = resetAt && done >= resetAt;
            bool accepted = false;
            int reply = ErrorRetain;
            if (resetDue) {
                const uint64_t before = gLink->stats.framesAccepted[STAT_CONTROL];
                gLink->autoControlFrame(mode);
                accepted = gLink->stats.framesAccepted[STAT_CONTROL] > before;
                reply = gLink->recvFromControlFrame.controlMode;
                resetAt = 0;
            }
            if (viewDue) {
                snapshot(t - start, snap);
            }
            gLink->transmitMutexUnLock();
            if (resetDue && accepted) {
                fprintf(stderr, "vexa-link: %s sent after cycle %llu; reply mode %s\n", modeName(mode),
                        (unsigned long long)done, modeName(reply));
            } else if (resetDue) {
                fprintf(stderr, "vexa-link: %s sent after cycle %llu; the reply was refused (see the diagnostics)\n",
                        modeName(mode), (unsigned long long)done);
            }
            if (viewDue) {
                const std::string text = formatStationView(*snap);
                fputs(text.c_str(), stderr);
                fputc('\n', stderr);
                while (nextSummary <= t) {
                    nextSummary += opt.summary;
                }
            }
        }
        // Wait for a stop signal, a few milliseconds at a time; near a mark,
        // a tenth of a millisecond, so as to ask for the link while the
        // mark's cycle runs (a cycle takes at least 2 ms).
        timespec wait = {0, mark && running + 1 >= mark ? 100000 : 2000000};
        siginfo_t info;
        const int sig = sigtimedwait(&stopSignals, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            why = sig == SIGINT ? "SIGINT" : "SIGTERM";
            gLink->transmitMutexLock();
            snapshot(now() - start, snap);
            break;
        }
    }

    // Stopped: this thread holds the link between two cycles and keeps it;
    // the cycle thread never runs another cycle, and the process ends here.
    fflush(stdout);
    const std::string text = opt.summary > 0 ? formatStationView(*snap) : formatLinkHealth(*snap);
    fprintf(stderr, "vexa-link: %s after %llu cycles in %.2f s\n%s", why, (unsigned long long)snap->stats.cycles,
            snap->elapsedSeconds, text.c_str());
    fflush(stderr);
    _exit(0);
}
