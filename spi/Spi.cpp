// Spi: the frame buffers and the two transports behind them.
#include "Spi.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The spidev transport: one SPI_IOC_MESSAGE per transfer, so chip select
// stays asserted for the whole frame, as the co-processor expects.
int spidevTransfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
{
    Spi* spi = static_cast<Spi*>(ctx);
    if (spi->spi_fd < 0) {
        return -1;
    }
    struct spi_ioc_transfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx); // 0: the kernel clocks zeros out
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx); // 0: the kernel discards what comes in
    xfer.len = static_cast<uint32_t>(len);
    xfer.speed_hz = static_cast<uint32_t>(spi->max_speed);
    xfer.bits_per_word = static_cast<uint8_t>(spi->nbits);
    return ioctl(spi->spi_fd, SPI_IOC_MESSAGE(1), &xfer);
}

const SpiPeer kSpidev = {"spidev", spidevTransfer};

int clampLength(int len)
{
    if (len < 0) {
        return 0;
    }
    return len > SPI_FRAME_LENGTH ? SPI_FRAME_LENGTH : len;
}

void dump(const char* title, const unsigned char* buffer, int len)
{
    printf("%s (%d bytes)\n", title, len);
    for (int i = 0; i < len; i++) {
        printf("%02x%c", buffer[i], (i % 16 == 15 || i == len - 1) ? '\n' : ' ');
    }
}

} // namespace

Spi::Spi(char* para_device, int para_mode, int para_speed, int para_bits, int para_first)
    : spi_fd(-1), mode(para_mode), max_speed(para_speed), nbits(para_bits), first(para_first), ret(0),
      peer(&kSpidev), peer_ctx(this)
{
    pthread_mutex_init(&spi_mutex, nullptr);
    memset(tx_buffer, 0, sizeof tx_buffer);
    memset(rx_buffer, 0, sizeof rx_buffer);
    error_text[0] = '\0';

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
            spi_fd = fd;
            return;
        }
    }
    const int err = errno;
    if (fd >= 0) {
        close(fd);
    }
    ret = -1;
    snprintf(error_text, sizeof error_text, "SPI device %s: cannot %s: %s", device, step, strerror(err));
}

Spi::Spi(const SpiPeer* para_peer, void* para_ctx)
    : spi_fd(-1), mode(0), max_speed(0), nbits(8), first(0), ret(0), peer(para_peer), peer_ctx(para_ctx)
{
    pthread_mutex_init(&spi_mutex, nullptr);
    memset(tx_buffer, 0, sizeof tx_buffer);
    memset(rx_buffer, 0, sizeof rx_buffer);
    error_text[0] = '\0';
    if (!para_peer || !para_peer->transfer) {
        ret = -1;
        peer = nullptr;
        snprintf(error_text, sizeof error_text, "SPI peer: no transfer function given");
    }
}

Spi::~Spi()
{
    if (spi_fd >= 0) {
        close(spi_fd);
    }
}

int Spi::isOpen()
{
    return ret == 0 ? 1 : 0;
}

const char* Spi::lastError()
{
    return error_text;
}

void Spi::spiMutexLock()
{
    pthread_mutex_lock(&spi_mutex);
}

void Spi::spiMutexUnlock()
{
    pthread_mutex_unlock(&spi_mutex);
}

uint8_t* Spi::getTxBuffer()
{
    return tx_buffer;
}

int Spi::getTxLength()
{
    return SPI_FRAME_LENGTH;
}

uint8_t* Spi::getRxBuffer()
{
    return rx_buffer;
}

int Spi::getRxLength()
{
    return SPI_FRAME_LENGTH;
}

int Spi::transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    if (!peer || ret != 0) {
        return -1;
    }
    return peer->transfer(peer_ctx, para_tx, para_rx, para_len);
}

int Spi::singleWriteSpi(unsigned char* para_tx, int para_len)
{
    return transfer(para_tx, nullptr, clampLength(para_len));
}

int Spi::singleReadSpi(unsigned char* para_rx, int para_len)
{
    // A transfer that fails must not leave half a frame: the caller cleared the
    // buffer, and a buffer that stays all zero is rejected at its head check.
    return transfer(nullptr, para_rx, clampLength(para_len));
}

int Spi::writeSpi(unsigned char* para_tx, int para_len)
{
    const int len = clampLength(para_len);
    if (para_tx != tx_buffer) {
        memcpy(tx_buffer, para_tx, static_cast<size_t>(len));
    }
    return transfer(tx_buffer, nullptr, len);
}

int Spi::readSpi(unsigned char* para_rx, int para_len)
{
    const int len = clampLength(para_len);
    memset(rx_buffer, 0, sizeof rx_buffer);
    const int n = transfer(nullptr, rx_buffer, len);
    if (para_rx != rx_buffer) {
        memcpy(para_rx, rx_buffer, static_cast<size_t>(len));
    }
    return n;
}

int Spi::readWriteSpi(unsigned char* para_tx, unsigned char* para_rx, int para_len)
{
    return transfer(para_tx, para_rx, clampLength(para_len));
}

void Spi::printTxBuffer()
{
    printTxBuffer(tx_buffer, SPI_FRAME_LENGTH);
}

void Spi::printTxBuffer(unsigned char* para_buffer, int para_len)
{
    dump("SPI tx", para_buffer, clampLength(para_len));
}

void Spi::printRxBuffer()
{
    printRxBuffer(rx_buffer, SPI_FRAME_LENGTH);
}

void Spi::printRxBuffer(unsigned char* para_buffer, int para_len)
{
    dump("SPI rx", para_buffer, clampLength(para_len));
}
