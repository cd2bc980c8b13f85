// The spidev stand-in's device: the settings a caller makes through the
// ioctls, and the transfers of a message carried to the far end of the wire.
//
// Apart from the FUSE glue so that what a spidev node does can be read (and
// changed) without the file system around it. The far end is a SpiPeer, the
// same table of function pointers the Spi class takes, so anything that can
// stand behind a Spi in process can stand behind the device node too.
#ifndef VEXA_SPIDEV_SPIDEV_DEVICE_H
#define VEXA_SPIDEV_SPIDEV_DEVICE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include <vexa/SpiPeer.h>
#include <vexa/spidev_abi.h>

// The slowest clock the device accepts, for a message's transfers and for
// SPI_IOC_WR_MAX_SPEED_HZ: below it EINVAL. 3 kHz is the floor the Allwinner
// SPI controllers' drivers set (the Broadcom one of a Raspberry Pi stops at
// about 3.8 kHz); a controller refuses a transfer below its minimum with
// EINVAL, and none of the common ones goes lower.
constexpr uint32_t kSpidevMinSpeedHz = 3000;
// The bounds of --wire-time: a transfer is held for its bits' time on the
// wire, at most kSpidevMaxWireNs, plus its delay_usecs, at most
// kSpidevMaxDelayUs; a whole message for at most kSpidevMaxMessageNs. A
// 1024-byte frame takes 8.2 ms at 1 MHz and 82 ms at 100 kHz, under the
// transfer bound; 4096 bytes at the 3 kHz floor would take 11 s, and 511
// transfers with the largest delay 33 s, in which every other caller waits.
constexpr uint64_t kSpidevMaxWireNs = 100000000; // 100 ms
constexpr uint32_t kSpidevMaxDelayUs = 10000; // 10 ms
constexpr uint64_t kSpidevMaxMessageNs = 1000000000; // 1 s

struct SpidevSettings {
    uint32_t mode = 0; // mode word, LSB-first bit included
    uint8_t bitsPerWord = 8;
    uint32_t maxSpeedHz = 1000000;
};

struct SpidevCounters {
    uint64_t opens = 0;
    uint64_t ioctls = 0;
    uint64_t messages = 0; // SPI_IOC_MESSAGE requests carried out
    uint64_t transfers = 0; // transfers in them
    uint64_t bytes = 0; // bytes clocked
    uint64_t reads = 0; // read() and write() calls, half duplex
    uint64_t writes = 0;
    uint64_t errors = 0; // requests refused, any errno
    int lastErrno = 0;
};

class SpidevDevice {
public:
    SpidevDevice(const SpiPeer* para_far, void* para_ctx, const SpidevSettings& para_start);

    // Hold each message for the time its bits take on the wire at its clock
    // (len x 8 / speed, plus each transfer's delay), within the bounds above.
    bool wireTime = false;
    // A descriptor that becomes readable when the server is to stop (its
    // signalfd), or -1: a hold in progress ends at once when it does.
    int stopFd = -1;

    // One ioctl. `data` is the argument as FUSE decoded it from the command:
    // _IOC_SIZE(cmd) bytes, the caller's for a write command, ours to fill
    // for a read one. `caller`: the calling thread, whose buffers a message
    // names. The result for the caller (>= 0), or -errno.
    int ioctl(unsigned para_cmd, void* para_data, pid_t para_caller);
    // read() and write() on the node: one half-duplex transfer each.
    int read(uint8_t* para_buf, size_t para_len);
    int write(const uint8_t* para_buf, size_t para_len);
    void opened();

    SpidevSettings settings() const { return settings_; }
    SpidevCounters counters() const { return counters_; }

    // The status file: rewritten (whole, by rename) whenever a setting
    // changes and by writeStatus(). `extra` lines are appended.
    void setStatusFile(const std::string& para_path, const std::string& para_name);
    // 1, or -1 with the reason in statusError(); no temporary file is left
    // behind either way.
    int writeStatus(const std::string& para_state, const std::string& para_extra = "");
    const std::string& statusError() const { return statusError_; }
    // One line for people: "mode 0, 8 bits per word, 1000000 Hz, MSB first".
    std::string describe() const;

private:
    int message(int para_n, const spidev::Transfer* para_xfers, pid_t para_caller);
    // read() and write(): one half-duplex transfer, counted in *para_count.
    int halfDuplex(const uint8_t* para_tx, uint8_t* para_rx, size_t para_len, uint64_t* para_count);
    int fail(int para_errno);
    void settingsChanged();
    void hold(int64_t para_start_ns, uint64_t para_ns) const;

    const SpiPeer* far_;
    void* farCtx_;
    SpidevSettings settings_;
    SpidevCounters counters_;
    std::string statusPath_;
    std::string name_;
    std::string statusError_;
    bool permissionSaid_ = false;
    uint8_t tx_[spidev::kBufferSize];
    uint8_t rx_[spidev::kBufferSize];
};

#endif
