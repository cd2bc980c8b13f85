// The link cycle's period on a spidev node, timed by its own clock: the
// engine (station, Spi on the node, Transmit) runs N cycles with its real
// 500 us pauses, as the cycle thread does, and every period is kept, so the
// tail is exact, a check on the link's own histogram (within 1.6 %). Used by
// spidev_bench.sh against the vexa-spidev stand-in.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <vexa/ECatMain.h>
#include <vexa/Spi.h>
#include <vexa/Transmit.h>

namespace {

double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: spidev_cycle NODE SPEED_HZ CYCLES STATION.xml\n");
        return 2;
    }
    const int speed = atoi(argv[2]);
    const int cycles = atoi(argv[3]);
    if (speed < 1 || cycles < 2) {
        fprintf(stderr, "spidev_cycle: SPEED_HZ must be at least 1 and CYCLES at least 2\n");
        return 2;
    }
    ECatMain* station = new ECatMain();
    if (station->loadConfig(argv[4]) < 0) {
        return 1;
    }
    Spi* spi = new Spi(argv[1], 0, speed, 8, 0);
    if (!spi->isOpen()) {
        fprintf(stderr, "spidev_cycle: %s\n", spi->lastError());
        return 1;
    }
    Transmit* link = new Transmit(spi, station);
    link->setTestStep(0);
    link->dataInit();
    // The engine's frame report is not part of the figure.
    fflush(stdout);
    if (!freopen("/dev/null", "w", stdout)) {
        return 1;
    }
    std::vector<double> period(static_cast<size_t>(cycles - 1));
    double last = nowMs();
    for (int i = 0; i < cycles; i++) {
        link->transmitCycle();
        const double t = nowMs();
        if (i > 0) {
            period[static_cast<size_t>(i - 1)] = t - last;
        }
        last = t;
    }
    std::sort(period.begin(), period.end());
    const auto at = [&](double q) { return period[static_cast<size_t>(q * (period.size() - 1))]; };
    double sum = 0;
    for (double p : period) {
        sum += p;
    }
    fprintf(stderr, "%d %.2f %.2f %.2f %.2f\n", cycles, at(0.5), at(0.99), sum / period.size(), period.back());
    return 0;
}
