// Latency of one 1024-byte full-duplex transfer through a spidev node, as the
// link's driver makes it (one SPI_IOC_MESSAGE(1)): median, p99 and max over
// N transfers. A plain program, not a Google Benchmark, because the tail is
// the figure wanted and the node is given on the command line (normally the
// vexa-spidev stand-in; see spidev_bench.sh).
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kFrame = 1024;
constexpr int kWarmUp = 200;

double nowUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: spidev_latency NODE [TRANSFERS [SPEED_HZ]]\n");
        return 2;
    }
    const int n = argc > 2 ? atoi(argv[2]) : 20000;
    const uint32_t speed = argc > 3 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)) : 10000000;
    if (n < 1) {
        fprintf(stderr, "spidev_latency: TRANSFERS must be at least 1\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        perror("SPI_IOC_WR_MAX_SPEED_HZ");
        return 1;
    }
    static uint8_t tx[kFrame], rx[kFrame];
    spi_ioc_transfer x;
    memset(&x, 0, sizeof x);
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = kFrame;
    std::vector<double> us(static_cast<size_t>(n));
    for (int i = -kWarmUp; i < n; i++) {
        const double t0 = nowUs();
        if (ioctl(fd, SPI_IOC_MESSAGE(1), &x) != kFrame) {
            perror("SPI_IOC_MESSAGE(1)");
            return 1;
        }
        if (i >= 0) {
            us[static_cast<size_t>(i)] = nowUs() - t0;
        }
    }
    close(fd);
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<size_t>(q * (n - 1))]; };
    printf("transfer %d B: median %.1f us, p99 %.1f us, max %.1f us (%d transfers)\n", kFrame, at(0.5), at(0.99),
        us.back(), n);
    return 0;
}
