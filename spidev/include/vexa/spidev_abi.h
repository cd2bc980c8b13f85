// The user-space interface of a Linux spidev node, as far as a driver uses it:
// the ioctl command numbers and the transfer record of a message.
//
// Kept apart because it is the contract with unmodified callers: every number
// here is what the kernel's spidev ABI fixes (ioctl type 'k', one command
// number per setting, direction and size encoded in the command with the
// <linux/ioctl.h> macros), and the transfer record is laid out byte for byte as
// callers fill it in. Our own definitions, so that the stand-in does not
// depend on the kernel's header being the one a caller was built against.
#ifndef VEXA_SPIDEV_SPIDEV_ABI_H
#define VEXA_SPIDEV_SPIDEV_ABI_H

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

namespace spidev {

constexpr unsigned kIocType = 'k';

// Setting numbers; each has a read (_IOR) and a write (_IOW) command.
constexpr unsigned kNrMessage = 0;
constexpr unsigned kNrMode = 1; // 8-bit mode word
constexpr unsigned kNrLsbFirst = 2; // 8-bit flag
constexpr unsigned kNrBitsPerWord = 3; // 8-bit
constexpr unsigned kNrMaxSpeedHz = 4; // 32-bit, Hz
constexpr unsigned kNrMode32 = 5; // 32-bit mode word

// Mode word bits.
constexpr uint32_t kModeCpha = 0x01;
constexpr uint32_t kModeCpol = 0x02;
constexpr uint32_t kModeCsHigh = 0x04;
constexpr uint32_t kModeLsbFirst = 0x08;
constexpr uint32_t kMode3Wire = 0x10;
constexpr uint32_t kModeLoop = 0x20;
constexpr uint32_t kModeNoCs = 0x40;
constexpr uint32_t kModeReady = 0x80;
// The mode bits the stand-in accepts: the eight of the 8-bit mode word.
constexpr uint32_t kModeSupported = 0xFF;

// One transfer of a message. Buffers are addresses in the caller's memory,
// 0 for none (tx: zeros are clocked out; rx: what comes in is dropped).
struct Transfer {
    uint64_t txBuf;
    uint64_t rxBuf;
    uint32_t len;
    uint32_t speedHz; // 0: the device's max speed
    uint16_t delayUsecs; // after the transfer, before chip select changes
    uint8_t bitsPerWord; // 0: the device's
    uint8_t csChange;
    uint8_t txNbits;
    uint8_t rxNbits;
    uint8_t wordDelayUsecs;
    uint8_t pad;
};
constexpr size_t kTransferSize = 32;
static_assert(sizeof(Transfer) == kTransferSize, "transfer record is 32 bytes on every ABI");
static_assert(offsetof(Transfer, txBuf) == 0);
static_assert(offsetof(Transfer, rxBuf) == 8);
static_assert(offsetof(Transfer, len) == 16);
static_assert(offsetof(Transfer, speedHz) == 20);
static_assert(offsetof(Transfer, delayUsecs) == 24);
static_assert(offsetof(Transfer, bitsPerWord) == 26);
static_assert(offsetof(Transfer, csChange) == 27);
static_assert(offsetof(Transfer, txNbits) == 28);
static_assert(offsetof(Transfer, rxNbits) == 29);
static_assert(offsetof(Transfer, wordDelayUsecs) == 30);

// The command field holds 14 bits of size: the most transfers one message
// can carry.
constexpr unsigned kSizeBits = _IOC_SIZEBITS;
constexpr unsigned kMaxTransfers = ((1u << kSizeBits) - 1) / kTransferSize;

constexpr unsigned rd(unsigned nr, unsigned size)
{
    return _IOC(_IOC_READ, kIocType, nr, size);
}
constexpr unsigned wr(unsigned nr, unsigned size)
{
    return _IOC(_IOC_WRITE, kIocType, nr, size);
}

constexpr unsigned kRdMode = rd(kNrMode, 1);
constexpr unsigned kWrMode = wr(kNrMode, 1);
constexpr unsigned kRdLsbFirst = rd(kNrLsbFirst, 1);
constexpr unsigned kWrLsbFirst = wr(kNrLsbFirst, 1);
constexpr unsigned kRdBitsPerWord = rd(kNrBitsPerWord, 1);
constexpr unsigned kWrBitsPerWord = wr(kNrBitsPerWord, 1);
constexpr unsigned kRdMaxSpeedHz = rd(kNrMaxSpeedHz, 4);
constexpr unsigned kWrMaxSpeedHz = wr(kNrMaxSpeedHz, 4);
constexpr unsigned kRdMode32 = rd(kNrMode32, 4);
constexpr unsigned kWrMode32 = wr(kNrMode32, 4);

// The command of a message of n transfers (n >= 1, n <= kMaxTransfers).
constexpr unsigned message(unsigned n)
{
    return wr(kNrMessage, n * static_cast<unsigned>(kTransferSize));
}

// Transfers in a message command, or -1 when the command is no message.
constexpr int messageTransfers(unsigned cmd)
{
    if (_IOC_TYPE(cmd) != kIocType || _IOC_NR(cmd) != kNrMessage || _IOC_DIR(cmd) != _IOC_WRITE
        || _IOC_SIZE(cmd) % kTransferSize != 0) {
        return -1;
    }
    return static_cast<int>(_IOC_SIZE(cmd) / kTransferSize);
}

// Largest sum of transfer lengths in one message (the driver's buffer).
constexpr uint32_t kBufferSize = 4096;

} // namespace spidev

#endif
