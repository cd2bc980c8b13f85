// Loads a station through the installed libraries and runs one management
// exchange against a peer that answers nothing: the link must reject the
// silent reply and the station must hold what the file said.
#include <cstdio>
#include <cstring>

#include <ECatMain.h>
#include <Spi.h>
#include <Transmit.h>
#include <uint.h>

namespace {
int silent(void*, const uint8_t*, uint8_t*, int para_len)
{
    return para_len; // a read leaves the cleared buffer as it is
}
const SpiPeer kSilent = {"silent", silent};
ECatMain gStation;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || gStation.loadConfig(argv[1]) != 1) {
        std::fprintf(stderr, "consumer: cannot load the station\n");
        return 1;
    }
    static Spi spi(&kSilent, nullptr);
    static Transmit link(&spi, &gStation);
    link.dataInit();
    link.autoManagementFrame();
    Unit unit(gStation.getData()->cfg.pt_signal_ratio, gStation.getData()->cfg.ct_signal_ratio);
    std::fprintf(stderr, "consumer: %d EAU %d CCU, rejected %llu, 50000 -> %.1f V\n", gStation.getData()->eauIndex,
                 gStation.getData()->ccuIndex,
                 static_cast<unsigned long long>(link.stats.rejected[STAT_MANAGEMENT][STAT_HEAD]),
                 unit.getVoltage(50000, 1.0f));
    return link.stats.rejected[STAT_MANAGEMENT][STAT_HEAD] == 1 && gStation.getData()->ccuIndex > 0 ? 0 : 1;
}
