// The spidev transport (SpidevPeer.h): opening and configuring the device, and
// one SPI_IOC_MESSAGE per transfer, so chip select stays asserted for the
// whole frame, as the co-processor expects.
#include <vexa/SpidevPeer.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int spidevTransfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
{
    const SpidevContext* dev = static_cast<const SpidevContext*>(ctx);
    if (!dev || dev->fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct spi_ioc_transfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx); // 0: the kernel clocks zeros out
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx); // 0: the kernel discards what comes in
    xfer.len = static_cast<uint32_t>(len);
    xfer.speed_hz = static_cast<uint32_t>(dev->speedHz);
    xfer.bits_per_word = static_cast<uint8_t>(dev->bits);
    return ioctl(dev->fd, SPI_IOC_MESSAGE(1), &xfer);
}

} // namespace

const SpiPeer kSpidevPeer = {"spidev", spidevTransfer};

int spidevOpen(SpidevContext* para_ctx, const char* para_device, int para_mode, int para_speed, int para_bits,
               int para_first)
{
    para_ctx->fd = -1;
    para_ctx->mode = para_mode;
    para_ctx->speedHz = para_speed;
    para_ctx->bits = para_bits;
    para_ctx->lsbFirst = para_first;
    para_ctx->error[0] = '\0';

    const char* device = para_device ? para_device : "(null)";
    const char* step = "open";
    int fd = para_device ? open(para_device, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (!para_device) {
            errno = EINVAL;
        }
    } else {
        uint8_t m = static_cast<uint8_t>(para_mode & 3);
        uint8_t lsb = para_first ? 1 : 0;
        uint8_t bits = static_cast<uint8_t>(para_bits);
        uint32_t speed = static_cast<uint32_t>(para_speed);
        // Each setting is written for both directions the driver keeps.
        if (para_mode < 0 || para_mode > 3) {
            step = "set SPI mode";
            errno = EINVAL;
        } else if (ioctl(fd, SPI_IOC_WR_MODE, &m) < 0 || ioctl(fd, SPI_IOC_RD_MODE, &m) < 0) {
            step = "set SPI mode";
        } else if (ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb) < 0 || ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
            step = "set bit order";
        } else if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
                   ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
            step = "set bits per word";
        } else if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0 ||
                   ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
            step = "set clock speed";
        } else {
            para_ctx->fd = fd;
            return 1;
        }
    }
    const int err = errno;
    if (fd >= 0) {
        close(fd);
    }
    snprintf(para_ctx->error, sizeof para_ctx->error, "SPI device %s: cannot %s: %s", device, step, strerror(err));
    errno = err;
    return -1;
}

void spidevClose(SpidevContext* para_ctx)
{
    if (para_ctx->fd >= 0) {
        close(para_ctx->fd);
        para_ctx->fd = -1;
    }
}
