// The far end of the SPI wire as a const function table plus a context: the
// seam every transport sits behind (the spidev device, the simulated
// co-processor, a test, a peer that wraps another one). Apart from Spi.h so
// that a transport can be written without the Spi class.
#ifndef VEXA_SPI_SPIPEER_H
#define VEXA_SPI_SPIPEER_H

#include <stdint.h>

#define SPI_FRAME_LENGTH 1024

// One full-duplex transfer of `len` bytes. `tx` null: the controller clocks
// zeros out (a read). `rx` null: what comes back is discarded (a write).
// Returns the number of bytes transferred, or -1 with errno saying why.
typedef int (*SpiTransferFn)(void* ctx, const uint8_t* tx, uint8_t* rx, int len);

struct SpiPeer {
    const char* name;
    SpiTransferFn transfer;
};

#endif
