// SPI link to the bus co-processor.
//
// A Spi owns the two 1024-byte frame buffers the link engine builds and parses
// frames in. Underneath it is one of two transports, chosen at construction:
//   - a Linux spidev device (the real wire), or
//   - a peer that stands at the other end of the wire: a simulated co-processor
//     or a test. The peer is a const table of function pointers plus a context,
//     so no virtual functions are needed to swap the far end.
#ifndef VEXA_SPI_H
#define VEXA_SPI_H

#include <pthread.h>
#include <stdint.h>

#define SPI_FRAME_LENGTH 1024

// One full-duplex transfer of `len` bytes. `tx` null: the controller clocks
// zeros out (a read). `rx` null: what comes back is discarded (a write).
// Returns the number of bytes transferred, or -1.
typedef int (*SpiTransferFn)(void* ctx, const uint8_t* tx, uint8_t* rx, int len);

struct SpiPeer {
    const char* name;
    SpiTransferFn transfer;
};

class Spi {
public:
    // Opens a spidev device: para_mode 0..3, para_speed in Hz, para_bits per
    // word, para_first non-zero for least significant bit first. On failure
    // isOpen() is 0 and lastError() says which device and why; transfers then
    // deliver nothing, so every received frame reads all zero.
    Spi(char* para_device, int para_mode, int para_speed, int para_bits, int para_first);
    // Puts `para_peer` at the other end of the wire. The peer and its context
    // must outlive the Spi.
    Spi(const SpiPeer* para_peer, void* para_ctx);
    ~Spi();

    int isOpen();
    const char* lastError();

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
    char error_text[256];
};

#endif
