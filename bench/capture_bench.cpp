// Cycle period with the frame capture on against off: the engine over the
// simulated co-processor with its real 500 us pauses, the same cycles run
// in turn on a link without capture and on one whose Spi goes through the
// capture peer, rounds alternating so that drift in the machine hits both
// alike. Prints p50 / p99 / max of the period for each and their ratio,
// then the same with the pauses taken out (the capture's own cost per cycle).
//
//   capture_bench [ROUNDS [CYCLES_PER_ROUND]]     (defaults 6 and 500)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quiet_stdout.h"

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_capture.h>
#include <vexa/sim_coprocessor.h>

namespace {

// The benchmark builds two independent rigs from the same station file, each with its own
// simulator and engine, differing only in whether a capture sits between Spi and simulator. Each
// run appends nanosecond periods to a vector picked by rig and by pause mode, and the vectors are
// reduced to percentiles only after both rigs are gone. The rigs live in an inner block of main
// with standard output silenced, so whatever must outlast them, the periods and the capture's
// counters, is declared outside it.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void noPause(void*, int) { }

// Members are declared in dependency order: they are destroyed in reverse, so link goes before the
// spi it points to, and spi before sim.
struct Rig {
    ECatMain station;
    std::unique_ptr<SimCoprocessor> sim;
    FrameCapture* capture = nullptr;
    std::unique_ptr<Spi> spi;
    std::unique_ptr<Transmit> link;

    Rig(const std::string& stationFile, const char* capturePath)
    {
        if (station.loadConfig(stationFile.c_str()) < 0) {
            exit(1);
        }
        SimConfig cfg;
        simConfigFromStation(station.getData(), &cfg);
        sim = std::make_unique<SimCoprocessor>(cfg);
        if (capturePath) {
            CaptureSettings s = {};
            s.path = capturePath;
            char error[512];
            // The capture takes the simulator's peer function and context, and the Spi below is
            // given the capture's own pair instead, which puts it in the path of every exchange.
            capture = captureOpen(&s, &SimCoprocessor::peer, sim.get(), error, sizeof error);
            if (!capture) {
                fprintf(stderr, "capture_bench: %s\n", error);
                exit(1);
            }
            spi = std::make_unique<Spi>(&captureSpiPeer, capture);
        } else {
            spi = std::make_unique<Spi>(&SimCoprocessor::peer, sim.get());
        }
        link = std::make_unique<Transmit>(spi.get(), &station);
        link->setTestStep(0);
        link->dataInit();
        // Attaching has to wait until here because the link is built on the Spi, which is itself
        // built on the capture.
        if (capture) {
            captureAttach(capture, link.get());
        }
    }
    ~Rig() { captureFree(capture); }

    // Periods of `cycles` consecutive cycles, start to start, appended.
    void run(int cycles, bool pauses, std::vector<int64_t>* periods)
    {
        // Set on each run because the hook stays on the link; null leaves the engine's own pauses
        // in place.
        link->pauseHook = pauses ? nullptr : noPause;
        int64_t previous = nowNs();
        for (int i = 0; i < cycles; i++) {
            link->transmitCycle();
            const int64_t t = nowNs();
            periods->push_back(t - previous);
            // One clock reading ends this period and starts the next, so no time is lost between
            // them; the push_back above counts towards the following period.
            previous = t;
        }
    }
};

// Takes a copy because it sorts, and needs at least one sample. With 3000 samples, f = 0.50 picks
// index 1500, while f = 1.0 gives 3000, which is clamped to 2999, the maximum.
double percentileUs(std::vector<int64_t> v, double f)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(f * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

void report(const char* what, const std::vector<int64_t>& off, const std::vector<int64_t>& on)
{
    const double p50off = percentileUs(off, 0.50), p50on = percentileUs(on, 0.50);
    const double p99off = percentileUs(off, 0.99), p99on = percentileUs(on, 0.99);
    const double maxoff = percentileUs(off, 1.0), maxon = percentileUs(on, 1.0);
    printf("%-22s %8s %10s %10s %10s\n", what, "cycles", "p50 us", "p99 us", "max us");
    printf("%-22s %8zu %10.1f %10.1f %10.1f\n", "  capture off", off.size(), p50off, p99off, maxoff);
    printf("%-22s %8zu %10.1f %10.1f %10.1f\n", "  capture on", on.size(), p50on, p99on, maxon);
    printf("%-22s %8s %10.3f %10.3f %10.3f\n", "  on / off", "", p50on / p50off, p99on / p99off, maxon / maxoff);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 6;
    const int perRound = argc > 2 ? atoi(argv[2]) : 500;
    const std::string station = std::string(VEXA_SOURCE_DIR) + "/config/full-station.xml";
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/vexa-capture-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("capture_bench: mkdtemp");
        return 1;
    }
    const std::string file = std::string(dir) + "/bench.pcap";

    std::vector<int64_t> off, on, offFast, onFast;
    CaptureCounters counters = {};
    {
        // Declared before the rigs so it is destroyed after them; standard output is back before
        // the tables are printed.
        QuietStdout quiet;
        Rig plain(station, nullptr);
        Rig captured(station, file.c_str());
        plain.run(20, true, &off); // warm-up
        captured.run(20, true, &on);
        off.clear();
        on.clear();
        for (int r = 0; r < rounds; r++) {
            plain.run(perRound, true, &off);
            captured.run(perRound, true, &on);
        }
        for (int r = 0; r < rounds; r++) {
            plain.run(perRound, false, &offFast);
            captured.run(perRound, false, &onFast);
        }
        captureClose(captured.capture);
        // Must be read before the block ends, when the rig's destructor frees the capture.
        captureCounters(captured.capture, &counters);
    }
    // The file goes first because rmdir only removes an empty directory.
    unlink(file.c_str());
    rmdir(dir);

    printf("full station (16 EAU, 64 CCU: 2 request and 4 reply blocks a cycle), %d rounds of %d cycles\n", rounds,
        perRound);
    report("with 500 us pauses", off, on);
    report("pauses taken out", offFast, onFast);
    printf("capture: %llu frames, %llu written, %llu dropped\n", (unsigned long long)counters.frames,
        (unsigned long long)counters.written, (unsigned long long)counters.dropped);
    return 0;
}
