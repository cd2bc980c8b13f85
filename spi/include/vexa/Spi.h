// SPI link to the bus co-processor.
//
// A Spi owns the two 1024-byte frame buffers the link engine builds and parses
// frames in. Underneath it is a peer (SpiPeer.h), a const table of function
// pointers plus a context, so no virtual functions are needed to swap the far
// end: the Linux spidev device (SpidevPeer.h, the real wire), the simulated
// co-processor, a test, or a peer that wraps one of those.
#ifndef VEXA_SPI_SPI_H
#define VEXA_SPI_SPI_H

#include <pthread.h>
#include <stdint.h>

#include <vexa/SpiPeer.h>
#include <vexa/SpidevPeer.h>

class Spi {
public:
    // Opens a spidev device (spidevOpen, kSpidevPeer): para_mode 0..3,
    // para_speed in Hz, para_bits per word, para_first non-zero for least
    // significant bit first. On failure isOpen() is 0 and lastError() says
    // which device and why; transfers then deliver nothing, so every received
    // frame reads all zero. A node that does not answer its open and
    // settings within SPIDEV_OPEN_SECONDS (5 s) is a failure too.
    Spi(char* para_device, int para_mode, int para_speed, int para_bits, int para_first);
    // Puts `para_peer` at the other end of the wire. The peer and its context
    // must outlive the Spi.
    Spi(const SpiPeer* para_peer, void* para_ctx);
    ~Spi();

    int isOpen();
    const char* lastError();
    // The peer in use and its context (for the device constructor,
    // kSpidevPeer and a SpidevContext), so that a host can see or wrap what
    // the link runs on. Null peer when construction refused it.
    const SpiPeer* transport();
    void* transportContext();

    void spiMutexLock();
    void spiMutexUnlock();

    uint8_t* getTxBuffer();
    int getTxLength();
    uint8_t* getRxBuffer();
    int getRxLength();

    // One transfer each: the whole frame out, or one whole frame in.
    int singleWriteSpi(unsigned char* para_tx, int para_len);
    int singleReadSpi(unsigned char* para_rx, int para_len);

    // Buffered forms: write/read through the object's own buffers, or a
    // full-duplex exchange of the caller's buffers. Lengths are clamped to the
    // frame length.
    int writeSpi(unsigned char* para_tx, int para_len);
    int readSpi(unsigned char* para_rx, int para_len);
    int readWriteSpi(unsigned char* para_tx, unsigned char* para_rx, int para_len);

    // Hex dumps on standard output, 16 bytes a line.
    void printTxBuffer();
    void printTxBuffer(unsigned char* para_buffer, int para_len);
    void printRxBuffer();
    void printRxBuffer(unsigned char* para_buffer, int para_len);

    int spi_fd;
    int mode;
    int max_speed;
    int nbits;
    int first;
    int ret;
    pthread_mutex_t spi_mutex;
    uint8_t tx_buffer[SPI_FRAME_LENGTH];
    uint8_t rx_buffer[SPI_FRAME_LENGTH];

private:
    int transfer(const uint8_t* para_tx, uint8_t* para_rx, int para_len);

    const SpiPeer* peer;
    void* peer_ctx;
    SpidevContext spidev; // the device constructor's transport
    char error_text[SPIDEV_ERROR_SIZE];
};

#endif
