// replay_run STATION CAPTURE [--no-test-step]: a capture replayed to the link
// engine this program is linked with, cycle by cycle on this thread (no
// supervisor), the capture's first reset sent after the cycle it followed.
// Built with the engine as shipped, with a test build of the engine whose
// data CRC check is left out (VEXA_TEST_RELAXED_DATA_CRC), and with each of
// the engine-break table's builds (VEXA_TEST_BREAK_*, CMakeLists.txt), to
// show that a replay catches an engine that judges or decodes otherwise.
// Prints the differences and one line of counts; exit status as vexa-link
// --replay gives it (0 same verdicts, 1 a verdict differs, 2 not replayable).
#include <stdio.h>
#include <string.h>

#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_replay.h>

namespace {

void discard(void*, const char*, size_t) { }

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--no-test-step") != 0)) {
        fprintf(stderr, "usage: replay_run STATION CAPTURE [--no-test-step]\n");
        return 2;
    }
    static ECatMain station;
    if (station.loadConfig(argv[1]) < 0) {
        return 1;
    }
    std::string error;
    // Kept for the whole run, as a host program keeps its link's parts.
    static ReplayCapture* capture = replayLoad(argv[2], &error);
    if (!capture) {
        fprintf(stderr, "replay_run: %s\n", error.c_str());
        return 2;
    }
    ReplaySettings rs;
    rs.boundaryWaitMs = 0; // no host thread comes for the link: this one sends the reset
    static FrameReplay* replay = replayOpen(capture, rs, &error);
    if (!replay) {
        fprintf(stderr, "replay_run: %s\n", error.c_str());
        return 1;
    }
    static Spi spi(&replaySpiPeer, replay);
    static Transmit* link = new Transmit(&spi, &station);
    link->reportSink = discard;
    link->setTestStep(argc == 4 ? 0 : 1);
    replayAttach(replay, link);
    uint64_t resetAfter = 0;
    int command = 0;
    const bool reset = replayFirstControl(capture, &resetAfter, &command) == 1;
    link->dataInit();
    const uint64_t cycles = replayCycleCount(capture);
    for (uint64_t k = 1; k <= cycles; k++) {
        link->transmitCycle();
        if (reset && k == resetAfter) {
            link->autoControlFrame(static_cast<ControlMode>(command));
        }
    }
    replayWriteDifferences(replay, stderr, "replay_run: ");
    ReplayCounters c;
    replayCounters(replay, &c);
    printf("replay_run: %llu cycles, %llu replies, %llu compared, %llu differ, %llu requests differ, %llu cycles' "
           "values compared, %llu differ\n",
        (unsigned long long)cycles, (unsigned long long)c.replies, (unsigned long long)c.compared,
        (unsigned long long)c.verdictDifferences, (unsigned long long)c.requestDifferences,
        (unsigned long long)c.valuesCompared, (unsigned long long)c.valueDifferences);
    return replayStatus(replay);
}
