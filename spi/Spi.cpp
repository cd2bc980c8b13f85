// Spi: the frame buffers, the transfers through the peer behind them, and the
// dumps. The spidev transport itself is in SpidevPeer.cpp.
#include <vexa/Spi.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// Keeps every length within the fixed frame buffers: -5 becomes 0, 2000 becomes 1024.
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
        // The line ends after each 16th byte and after the last, so 20 bytes print as lines of 16
        // and 4.
        printf("%02x%c", buffer[i], (i % 16 == 15 || i == len - 1) ? '\n' : ' ');
    }
}

} // namespace

// A failed open does not throw: ret becomes -1, which makes isOpen() return 0 and transfer()
// refuse. The peer stays set, so transport() still names it.
Spi::Spi(char* para_device, int para_mode, int para_speed, int para_bits, int para_first)
    : spi_fd(-1)
    , mode(para_mode)
    , max_speed(para_speed)
    , nbits(para_bits)
    , first(para_first)
    , ret(0)
    , peer(&kSpidevPeer)
    , peer_ctx(&spidev)
{
    pthread_mutex_init(&spi_mutex, nullptr);
    memset(tx_buffer, 0, sizeof tx_buffer);
    memset(rx_buffer, 0, sizeof rx_buffer);
    error_text[0] = '\0';
    if (spidevOpen(&spidev, para_device, para_mode, para_speed, para_bits, para_first) == 1) {
        // A copy for outside readers; the descriptor belongs to spidev and is closed through it.
        spi_fd = spidev.fd;
        return;
    }
    ret = -1;
    // Both arrays are SPIDEV_ERROR_SIZE long, so the whole text fits with its terminator.
    memcpy(error_text, spidev.error, sizeof error_text);
}

Spi::Spi(const SpiPeer* para_peer, void* para_ctx)
    : spi_fd(-1)
    , mode(0)
    , max_speed(0)
    , nbits(8)
    , first(0)
    , ret(0)
    , peer(para_peer)
    , peer_ctx(para_ctx)
{
    // Marks the unused spidev context as closed; otherwise the destructor would close whatever
    // descriptor number happened to be there.
    spidev.fd = -1;
    spidev.error[0] = '\0';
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

// Closes only a device this object opened; a peer and context passed in stay the caller's.
Spi::~Spi()
{
    spidevClose(&spidev);
}

// Reports how construction went. Transfers do not update ret, so a link that fails later still
// reads as open.
int Spi::isOpen()
{
    return ret == 0 ? 1 : 0;
}

const char* Spi::lastError()
{
    return error_text;
}

const SpiPeer* Spi::transport()
{
    return peer;
}

void* Spi::transportContext()
{
    return peer_ctx;
}

// No method here takes the lock itself. Callers hold it around a whole sequence of filling,
// transferring and parsing, and must not lock twice on one thread.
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

// Every read and write ends here. A refused link returns before touching para_rx, so the receive
// buffer keeps what it held.
int Spi::transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    if (!peer || ret != 0) {
        errno = EBADF;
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
    // A frame built in place through getTxBuffer() needs no copy, and memcpy must not be given
    // overlapping ranges.
    if (para_tx != tx_buffer) {
        memcpy(tx_buffer, para_tx, static_cast<size_t>(len));
    }
    return transfer(tx_buffer, nullptr, len);
}

int Spi::readSpi(unsigned char* para_rx, int para_len)
{
    const int len = clampLength(para_len);
    // Clears the full frame, even for a short read, so no bytes of the previous one remain.
    memset(rx_buffer, 0, sizeof rx_buffer);
    const int n = transfer(nullptr, rx_buffer, len);
    if (para_rx != rx_buffer) {
        // Copied whatever n says: after a refused transfer the caller gets zeros, not an old
        // frame.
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
