// The Linux spidev transport as an SpiPeer: a context record that holds the
// device's descriptor and settings, the function that opens and configures the
// device, and the peer whose transfer is one SPI_IOC_MESSAGE. Apart from Spi
// so that another peer can wrap it (a capture of the frames), and a stand-in
// device node exercises the same code a plant runs.
//
// The Spi device constructor uses it. A host that wants to wrap it builds the
// context itself and constructs Spi on its own peer:
//
//   static SpidevContext dev;
//   if (spidevOpen(&dev, "/dev/spidev0.0", 0, 10000000, 8, 0) != 1) { puts(dev.error); exit(1); }
//   static MyCapture cap{&kSpidevPeer, &dev};      // calls kSpidevPeer.transfer(&dev, ...)
//   static Spi spi(&kMyCapturePeer, &cap);
#ifndef VEXA_SPI_SPIDEVPEER_H
#define VEXA_SPI_SPIDEVPEER_H

#include <vexa/SpiPeer.h>

constexpr int SPIDEV_ERROR_SIZE = 256;

typedef struct __SPIDEV_CONTEXT__ {
    int fd; // -1 while not open
    int mode; // SPI mode 0..3
    int speedHz; // clock of every transfer
    int bits; // bits per word
    int lsbFirst; // non-zero: least significant bit first
    char error[SPIDEV_ERROR_SIZE]; // "" or "SPI device <path>: cannot <step>: <errno text>"
} SpidevContext;

// How long opening and configuring a device may take, in seconds: the bound
// the host program gives the link's first cycle. A driver answers at once; a
// node whose server does not answer (a FUSE stand-in that is stopped) would
// otherwise hold the caller in open() for ever.
constexpr double SPIDEV_OPEN_SECONDS = 5.0;

// Opens para_device and sets mode, bit order, word size and clock, each for
// both directions the driver keeps. 1 on success; -1 with para_ctx->error
// filled and the descriptor closed (fd -1) when a step fails. The steps run
// on a helper thread; when they have not ended within para_bound_seconds the
// result is -1 ("SPI device <path>: cannot open: no answer within 5 s") and
// the thread is left to close what it opened, whenever the node answers.
int spidevOpen(SpidevContext* para_ctx, const char* para_device, int para_mode, int para_speed, int para_bits,
    int para_first, double para_bound_seconds = SPIDEV_OPEN_SECONDS);
// Closes the descriptor, if open.
void spidevClose(SpidevContext* para_ctx);

// ctx: a SpidevContext. A transfer on a context that is not open returns -1
// with errno EBADF; a failed ioctl returns -1 with its errno.
extern const SpiPeer kSpidevPeer;

#endif
