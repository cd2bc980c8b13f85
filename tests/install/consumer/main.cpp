// Loads a station through the installed libraries and runs one management
// exchange against a peer that answers nothing: the link must reject the
// silent reply and the station must hold what the file said. Then one more
// through the installed simulator, recorded by the installed frame capture:
// the reply is accepted and both frames are in the file.
#include <cstdio>
#include <cstring>
#include <string>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>
#include <vexa/frame_capture.h>
#include <vexa/sim_coprocessor.h>
#include <vexa/uint.h>

namespace {
int silent(void*, const uint8_t*, uint8_t*, int para_len)
{
    return para_len; // a read leaves the cleared buffer as it is
}
const SpiPeer kSilent = { "silent", silent };
ECatMain gStation;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || gStation.loadConfig(argv[1]) != 1) {
        std::fprintf(stderr, "consumer: usage: consumer STATION.xml CAPTURE.pcap\n");
        return 1;
    }
    static Spi spi(&kSilent, nullptr);
    static Transmit link(&spi, &gStation);
    link.dataInit();
    link.autoManagementFrame();
    Unit unit(gStation.getData()->cfg.pt_signal_ratio, gStation.getData()->cfg.ct_signal_ratio);
    std::fprintf(stderr, "consumer: %d EAU %d CCU, rejected %llu, 50000 -> %.1f V\n", gStation.getData()->eauIndex,
        gStation.getData()->ccuIndex, static_cast<unsigned long long>(link.stats.rejected[STAT_MANAGEMENT][STAT_HEAD]),
        unit.getVoltage(50000, 1.0f));
    if (link.stats.rejected[STAT_MANAGEMENT][STAT_HEAD] != 1 || gStation.getData()->ccuIndex <= 0) {
        return 1;
    }

    static SimConfig cfg;
    if (simConfigFromStation(gStation.getData(), &cfg) != 1) {
        std::fprintf(stderr, "consumer: no simulator for the station\n");
        return 1;
    }
    static SimCoprocessor sim(cfg);
    CaptureSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.path = argv[2];
    char error[512];
    FrameCapture* cap = captureOpen(&settings, &SimCoprocessor::peer, &sim, error, sizeof error);
    if (!cap) {
        std::fprintf(stderr, "consumer: %s\n", error);
        return 1;
    }
    static Spi simSpi(&captureSpiPeer, cap);
    static Transmit simLink(&simSpi, &gStation);
    captureAttach(cap, &simLink);
    simLink.dataInit();
    simLink.autoManagementFrame();
    const int closed = captureClose(cap);
    CaptureCounters c;
    captureCounters(cap, &c);
    captureFree(cap);
    std::fprintf(stderr, "consumer: simulator accepted %llu, captured %llu of %llu frames\n",
        static_cast<unsigned long long>(simLink.stats.framesAccepted[STAT_MANAGEMENT]),
        static_cast<unsigned long long>(c.written), static_cast<unsigned long long>(c.frames));
    return closed == 1 && simLink.stats.framesAccepted[STAT_MANAGEMENT] == 1 && c.written == 2 ? 0 : 1;
}
