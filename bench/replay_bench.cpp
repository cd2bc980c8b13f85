// replay_bench STATION CAPTURE [ROUNDS]: the replay's rate in process against
// a plain read of the same file.
//   replayed: each round a fresh replay of the capture (read once) to the
//     engine, cycle by cycle on this thread, its pauses skipped and its report
//     discarded: the engine's checks and unpacking, and the replay's matching
//     and comparing, per frame;
//   plain read: each round the file read whole with read() and its pcap
//     records stepped through, per frame.
// Prints "replay FRAMES frames: replayed R frames/s (P us), plain read F
// frames/s (Q us), ratio P/Q".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_replay.h>

namespace {

void discard(void*, const char*, size_t) { }

double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One plain read of the file: its records counted.
size_t plainRead(const char* para_path, std::vector<uint8_t>* para_buf)
{
    const int fd = open(para_path, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, para_buf->data() + got, para_buf->size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    size_t records = 0;
    for (size_t at = 24; at + 16 <= got; records++) {
        uint32_t kept;
        memcpy(&kept, para_buf->data() + at + 8, sizeof kept);
        at += 16 + kept;
    }
    return records;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: replay_bench STATION CAPTURE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? atoi(argv[3]) : 20;
    static ECatMain station;
    if (station.loadConfig(argv[1]) < 0) {
        return 1;
    }
    std::string error;
    ReplayCapture* capture = replayLoad(argv[2], &error);
    if (!capture) {
        fprintf(stderr, "replay_bench: %s\n", error.c_str());
        return 2;
    }
    const size_t frames = replayRecordCount(capture);
    const uint64_t cycles = replayCycleCount(capture);
    ReplaySettings rs;
    rs.boundaryWaitMs = 0;
    Spi* spi = new Spi(&replaySpiPeer, nullptr);
    Transmit* link = new Transmit(spi, &station);
    link->reportSink = discard;

    double replayed = 1e9;
    double plain = 1e9;
    std::vector<uint8_t> buffer(replayRecordAt(capture, frames - 1)->offset + 2 * 1060);
    for (int round = 0; round < rounds; round++) {
        FrameReplay* replay = replayOpen(capture, rs, &error);
        delete spi;
        spi = new Spi(&replaySpiPeer, replay);
        link->spi = spi;
        link->verdictHook = nullptr; // the last round's replay is gone: its hooks with it
        link->unpackHook = nullptr;
        replayAttach(replay, link);
        link->dataInit();
        const double t0 = nowSeconds();
        for (uint64_t k = 0; k < cycles; k++) {
            link->transmitCycle();
        }
        const double t1 = nowSeconds();
        ReplayCounters c;
        replayCounters(replay, &c);
        if (c.verdictDifferences != 0) {
            fprintf(stderr, "replay_bench: %llu verdicts differ\n", (unsigned long long)c.verdictDifferences);
            return 1;
        }
        replayFree(replay);
        const double t2 = nowSeconds();
        const size_t read = plainRead(argv[2], &buffer);
        const double t3 = nowSeconds();
        // The plain read counts the record of where the capture came from too.
        if (read != frames + (replayProvenance(capture) ? 1 : 0)) {
            fprintf(stderr, "replay_bench: the plain read found %zu records of %zu\n", read, frames);
            return 1;
        }
        replayed = t1 - t0 < replayed ? t1 - t0 : replayed; // the best round of each
        plain = t3 - t2 < plain ? t3 - t2 : plain;
    }
    const double f = static_cast<double>(frames);
    printf("replay %zu frames: replayed %.0f frames/s (%.3f us), plain read %.0f frames/s (%.3f us), ratio %.1f\n",
        frames, f / replayed, replayed / f * 1e6, f / plain, plain / f * 1e6, replayed / plain);
    return 0;
}
