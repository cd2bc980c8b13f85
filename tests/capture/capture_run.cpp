// A capture of a running link, stopped by a signal: the simulated
// co-processor behind the capture peer, the engine's own cycle thread with its
// real pauses. SIGINT or SIGTERM takes the link, closes the capture and prints
// its counters on standard error; the tests also end it with SIGKILL.
//
//   capture_run STATION OUT.pcap [RING_MINUTES SEGMENT_SECONDS]
//
// The station file's <simulation> section, if any, sets up the simulator
// (faults among others). The engine's frame report goes to /dev/null.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_capture.h>
#include <vexa/sim_coprocessor.h>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: capture_run STATION OUT.pcap [RING_MINUTES SEGMENT_SECONDS]\n");
        return 2;
    }
    if (!freopen("/dev/null", "w", stdout)) {
        fprintf(stderr, "capture_run: /dev/null: %s\n", strerror(errno));
        return 1;
    }
    static ECatMain station;
    if (station.loadConfig(argv[1]) < 0) {
        return 1;
    }
    SimConfig cfg;
    simConfigFromStation(station.getData(), &cfg);
    std::string error;
    if (simLoadSection(argv[1], &cfg, &error) < 0) {
        fprintf(stderr, "capture_run: %s\n", error.c_str());
        return 1;
    }
    static SimCoprocessor* sim = new SimCoprocessor(cfg);

    CaptureSettings settings = {};
    settings.path = argv[2];
    if (argc == 5) {
        settings.ringMinutes = atoi(argv[3]);
        settings.segmentSeconds = atoi(argv[4]);
    }
    char text[512];
    FrameCapture* capture = captureOpen(&settings, &SimCoprocessor::peer, sim, text, sizeof text);
    if (!capture) {
        fprintf(stderr, "capture_run: %s\n", text);
        return 1;
    }
    Spi* spi = new Spi(&captureSpiPeer, capture);
    Transmit* link = new Transmit(spi, &station);
    link->setTestStep(0);
    captureAttach(capture, link);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    link->run();
    int sig = 0;
    sigwait(&stop, &sig);

    // Between two cycles, the link held for good: the last reply is settled.
    link->transmitMutexLock();
    const int closed = captureClose(capture);
    CaptureCounters c;
    captureCounters(capture, &c);
    fprintf(stderr, "capture_run: %s: frames %llu written %llu dropped %llu lost %llu unsettled %llu files %llu\n",
        sig == SIGINT ? "SIGINT" : "SIGTERM", (unsigned long long)c.frames, (unsigned long long)c.written,
        (unsigned long long)c.dropped, (unsigned long long)c.lost, (unsigned long long)c.unsettled,
        (unsigned long long)c.files);
    if (closed < 0) {
        fprintf(stderr, "capture_run: %s\n", captureError(capture));
    }
    fflush(stderr);
    _exit(closed < 0 ? 1 : 0);
}
