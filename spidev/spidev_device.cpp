// The spidev stand-in's device: settings, messages, the status file.
#include <vexa/clocks.h>
#include <vexa/spidev_device.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// Answers the requests made on a SPI device node: setting ioctls change or report one stored
// settings record, while messages, reads and writes are clocked to a far end through a function
// table. A message is checked as a whole first, then its transfers run in order, their bytes moved
// between the caller's memory and two member buffers. Refusals go through one function that counts
// them and forms the negative errno. A changed setting rewrites the status file if one has been
// set. With wire timing on, a successful request returns no earlier than its computed hold time,
// unless a stop cuts the hold short.
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kNsPerMicrosecond = 1000;
constexpr int kBitsPerByte = 8;

// The time `len` bytes take on the wire at `hz`, at most kSpidevMaxWireNs.
// Unsigned 64 bits: with len within the buffer (4096) and hz from 1 the
// product stays below 2^45.
uint64_t wireNs(uint32_t len, uint32_t hz)
{
    // Multiplies before dividing to keep sub-second precision: 1024 bytes at 20 MHz give 409600
    // ns. A zero clock counts as 1 Hz, which avoids a division by zero and ends at the cap.
    const uint64_t ns = static_cast<uint64_t>(len) * kBitsPerByte * kNsPerSecond / (hz ? hz : 1);
    return ns < kSpidevMaxWireNs ? ns : kSpidevMaxWireNs;
}

uint64_t delayNs(uint16_t usecs)
{
    // The field can carry 65535 us; that is cut to 10000 us, so the result is at most 10000000 ns.
    const uint32_t us = usecs < kSpidevMaxDelayUs ? usecs : kSpidevMaxDelayUs;
    return static_cast<uint64_t>(us) * kNsPerMicrosecond;
}

// Caller memory, moved whole or not at all.
bool copyFromCaller(pid_t pid, uint64_t addr, void* to, size_t len)
{
    iovec local = { to, len };
    iovec remote = { reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len };
    // The call may move fewer bytes than asked when part of the range is unmapped, so a short
    // count is a failure too.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool copyToCaller(pid_t pid, uint64_t addr, const void* from, size_t len)
{
    // iovec has no const form; the local side is merely read here, so the cast does not lead to a
    // write through it.
    iovec local = { const_cast<void*>(from), len };
    iovec remote = { reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), len };
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

} // namespace

// The peer and its context are kept as pointers, so both must outlive the device. The start
// settings are stored as given; the range checks are in ioctl().
SpidevDevice::SpidevDevice(const SpiPeer* para_far, void* para_ctx, const SpidevSettings& para_start)
    : far_(para_far)
    , farCtx_(para_ctx)
    , settings_(para_start)
{
    memset(tx_, 0, sizeof tx_);
    memset(rx_, 0, sizeof rx_);
}

int SpidevDevice::fail(int para_errno)
{
    // Returning through here keeps the error count and last errno in the status file in step with
    // what callers were told.
    counters_.errors++;
    counters_.lastErrno = para_errno;
    return -para_errno;
}

void SpidevDevice::opened()
{
    counters_.opens++;
}

void SpidevDevice::settingsChanged()
{
    // Runs after the new value is stored, so the file shows it. A failed write does not fail the
    // ioctl; its reason stays in statusError_.
    if (!statusPath_.empty()) {
        writeStatus("running");
    }
}

int SpidevDevice::ioctl(unsigned para_cmd, void* para_data, pid_t para_caller)
{
    using namespace spidev;
    counters_.ioctls++;
    // A message command encodes its length, so it cannot be a single case label: a size field of
    // 64 means two transfers. It is therefore decoded before the switch.
    const int n = messageTransfers(para_cmd);
    if (n >= 0) {
        return message(n, static_cast<const Transfer*>(para_data), para_caller);
    }
    uint8_t* b8 = static_cast<uint8_t*>(para_data);
    uint32_t w32 = 0;
    switch (para_cmd) {
    case kRdMode:
        *b8 = static_cast<uint8_t>(settings_.mode);
        return 0;
    case kRdMode32:
        memcpy(para_data, &settings_.mode, sizeof settings_.mode);
        return 0;
    case kRdLsbFirst:
        *b8 = (settings_.mode & kModeLsbFirst) ? 1 : 0;
        return 0;
    case kRdBitsPerWord:
        *b8 = settings_.bitsPerWord;
        return 0;
    case kRdMaxSpeedHz:
        memcpy(para_data, &settings_.maxSpeedHz, sizeof settings_.maxSpeedHz);
        return 0;
    case kWrMode:
        // The 8-bit form changes the low byte only.
        settings_.mode = (settings_.mode & ~0xFFu) | *b8;
        settingsChanged();
        return 0;
    case kWrMode32:
        memcpy(&w32, para_data, sizeof w32);
        // A bit above the low eight, such as 0x100, refuses the request before the stored mode is
        // touched.
        if (w32 & ~kModeSupported) {
            return fail(EINVAL);
        }
        settings_.mode = w32;
        settingsChanged();
        return 0;
    case kWrLsbFirst:
        // Bit order has no field of its own but is bit 0x08 of the mode word: mode 0x01 becomes
        // 0x09 with a non-zero flag. A later mode write without that bit therefore returns the
        // device to MSB first.
        settings_.mode = *b8 ? (settings_.mode | kModeLsbFirst) : (settings_.mode & ~kModeLsbFirst);
        settingsChanged();
        return 0;
    case kWrBitsPerWord:
        if (*b8 > 32) {
            return fail(EINVAL);
        }
        settings_.bitsPerWord = *b8 ? *b8 : 8; // 0 means 8
        settingsChanged();
        return 0;
    case kWrMaxSpeedHz:
        memcpy(&w32, para_data, sizeof w32);
        if (w32 < kSpidevMinSpeedHz) {
            return fail(EINVAL);
        }
        settings_.maxSpeedHz = w32;
        settingsChanged();
        return 0;
    default:
        // The labels compare whole commands, so a known setting number with another size or
        // direction ends here too.
        return fail(ENOTTY);
    }
}

int SpidevDevice::message(int para_n, const spidev::Transfer* para_xfers, pid_t para_caller)
{
    using namespace spidev;
    // Taken before the checks and copies, so the time they and the far end use counts towards the
    // hold instead of adding to it.
    const int64_t start = wireTime ? clockMonotonicNs() : 0;
    // Check the whole message before any bit goes out, as the driver does:
    // the lengths against its buffer first (EMSGSIZE), then each transfer's
    // word size and clock (EINVAL). Summed in 64 bits: 511 lengths of
    // 0xFFFFFFFF cannot wrap it.
    uint64_t total = 0;
    for (int i = 0; i < para_n; i++) {
        total += para_xfers[i].len;
    }
    // This bound also protects tx_ and rx_: with the sum at most 4096, no single length can
    // overrun them or the int casts below.
    if (total > kBufferSize) {
        return fail(EMSGSIZE);
    }
    uint64_t onWire = 0;
    for (int i = 0; i < para_n; i++) {
        const Transfer& x = para_xfers[i];
        const uint32_t hz = x.speedHz ? x.speedHz : settings_.maxSpeedHz;
        if (x.bitsPerWord > 32 || hz < kSpidevMinSpeedHz) {
            return fail(EINVAL);
        }
        // Two 1024-byte transfers at 1 MHz with 100 us delay each add up to 2 x (8192000 + 100000)
        // = 16584000 ns.
        onWire += wireNs(x.len, hz) + delayNs(x.delayUsecs);
    }
    for (int i = 0; i < para_n; i++) {
        const Transfer& x = para_xfers[i];
        // Copied just before its own transfer, not up front, so a transfer can send bytes that an
        // earlier one in the same message received into the caller's memory.
        if (x.txBuf && !copyFromCaller(para_caller, x.txBuf, tx_, x.len)) {
            // Missing permission and a vanished caller keep their own errno; other copy failures
            // are reported as a bad address.
            const int err = errno == EPERM || errno == ESRCH ? errno : EFAULT;
            if (err == EPERM && !permissionSaid_) {
                permissionSaid_ = true;
                fprintf(stderr,
                    "vexa-spidev: cannot read the caller's buffers (pid %d): %s "
                    "(run as root or with CAP_SYS_PTRACE)\n",
                    static_cast<int>(para_caller), strerror(err));
            }
            return fail(err);
        }
        const int got
            = far_->transfer(farCtx_, x.txBuf ? tx_ : nullptr, x.rxBuf ? rx_ : nullptr, static_cast<int>(x.len));
        if (got < 0) {
            // Earlier transfers of the message have already gone out and stay counted, but the
            // message itself is not.
            return fail(EIO);
        }
        if (x.rxBuf && !copyToCaller(para_caller, x.rxBuf, rx_, x.len)) {
            return fail(errno == EPERM || errno == ESRCH ? errno : EFAULT);
        }
        counters_.transfers++;
        counters_.bytes += x.len;
    }
    counters_.messages++;
    if (wireTime) {
        hold(start, onWire < kSpidevMaxMessageNs ? onWire : kSpidevMaxMessageNs);
    }
    return static_cast<int>(total);
}

// Waits until para_ns after para_start_ns, or until stopFd is readable: a
// stop signal that comes during a hold is not kept waiting for it. The
// descriptor is only watched; the server's loop reads it. ppoll, for the
// wait's nanoseconds: a 1024-byte frame at 20 MHz is held 0.41 ms.
void SpidevDevice::hold(int64_t para_start_ns, uint64_t para_ns) const
{
    const int64_t until = para_start_ns + static_cast<int64_t>(para_ns);
    pollfd p = { stopFd, POLLIN, 0 };
    // The remaining time is worked out afresh each round, so an interrupted or early wait resumes
    // for the rest, and a deadline already passed means no wait.
    for (int64_t left = until - clockMonotonicNs(); left > 0; left = until - clockMonotonicNs()) {
        const timespec t = { static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000) };
        // Without a stop descriptor the set is empty and ppoll is a plain sleep.
        if (ppoll(&p, stopFd >= 0 ? 1 : 0, &t, nullptr) > 0 && (p.revents & POLLIN)) {
            return;
        }
    }
}

int SpidevDevice::read(uint8_t* para_buf, size_t para_len)
{
    return halfDuplex(nullptr, para_buf, para_len, &counters_.reads);
}

int SpidevDevice::write(const uint8_t* para_buf, size_t para_len)
{
    return halfDuplex(para_buf, nullptr, para_len, &counters_.writes);
}

int SpidevDevice::halfDuplex(const uint8_t* para_tx, uint8_t* para_rx, size_t para_len, uint64_t* para_count)
{
    // The caller's buffer goes straight to the peer, without tx_ or rx_; the limit matches a
    // message's and keeps the length casts lossless.
    if (para_len > spidev::kBufferSize) {
        return fail(EMSGSIZE);
    }
    const int64_t start = wireTime ? clockMonotonicNs() : 0;
    const int n = far_->transfer(farCtx_, para_tx, para_rx, static_cast<int>(para_len));
    if (n < 0) {
        return fail(EIO);
    }
    (*para_count)++;
    counters_.bytes += para_len;
    if (wireTime) {
        // One transfer without a delay is capped at 100 ms by wireNs, so the message bound is not
        // needed here.
        hold(start, wireNs(static_cast<uint32_t>(para_len), settings_.maxSpeedHz));
    }
    return static_cast<int>(para_len);
}

void SpidevDevice::setStatusFile(const std::string& para_path, const std::string& para_name)
{
    // Nothing is written yet; the first write comes with a setting change or a writeStatus() call.
    // An empty path turns the file off.
    statusPath_ = para_path;
    name_ = para_name;
}

std::string SpidevDevice::describe() const
{
    char line[160];
    // The mask leaves the clock polarity and phase bits: mode word 0x0B reads as mode 3, LSB
    // first.
    snprintf(line, sizeof line, "mode %u, %u bits per word, %u Hz, %s first", settings_.mode & 3u,
        static_cast<unsigned>(settings_.bitsPerWord), settings_.maxSpeedHz,
        (settings_.mode & spidev::kModeLsbFirst) ? "LSB" : "MSB");
    return line;
}

int SpidevDevice::writeStatus(const std::string& para_state, const std::string& para_extra)
{
    if (statusPath_.empty()) {
        return 1;
    }
    char text[1024];
    snprintf(text, sizeof text,
        "state %s\n"
        "device %s\n"
        "mode %u\n"
        "mode-word 0x%02x\n"
        "lsb-first %u\n"
        "bits-per-word %u\n"
        "max-speed-hz %u\n"
        "wire-time %s\n"
        "opens %llu\n"
        "messages %llu\n"
        "transfers %llu\n"
        "bytes %llu\n"
        "errors %llu\n"
        "last-errno %d\n",
        para_state.c_str(), name_.c_str(), settings_.mode & 3u, settings_.mode,
        (settings_.mode & spidev::kModeLsbFirst) ? 1u : 0u, static_cast<unsigned>(settings_.bitsPerWord),
        settings_.maxSpeedHz, wireTime ? "on" : "off", (unsigned long long)counters_.opens,
        (unsigned long long)counters_.messages, (unsigned long long)counters_.transfers,
        (unsigned long long)counters_.bytes, (unsigned long long)counters_.errors, counters_.lastErrno);
    // A temporary file of our own beside the document (mkstemp: a new name,
    // never an existing file or node), renamed over it when whole, removed
    // on any failure.
    const size_t slash = statusPath_.rfind('/');
    // The directory keeps its slash: "/run/a/status" gives "/run/a/.status.XXXXXX". Sharing the
    // directory keeps both names on one file system, which rename() requires.
    const std::string dir = slash == std::string::npos ? "" : statusPath_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? statusPath_ : statusPath_.substr(slash + 1);
    std::string tmp = dir + "." + base + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        statusError_ = tmp + ": " + strerror(errno);
        return -1;
    }
    const std::string body = std::string(text) + para_extra;
    // mkostemp creates the file readable by its owner alone; this opens it to other readers
    // whatever the umask.
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < body.size();) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that moves nothing becomes EIO, otherwise the loop could spin without
            // progress.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A close can report a late write error, so it counts, but it does not replace an earlier one.
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    std::string where = tmp;
    if (err == 0 && rename(tmp.c_str(), statusPath_.c_str()) != 0) {
        err = errno;
        where = statusPath_;
    }
    if (err != 0) {
        // The errno was saved in err beforehand, so unlink cannot change the reason reported.
        unlink(tmp.c_str());
        statusError_ = where + ": " + strerror(err);
        return -1;
    }
    statusError_.clear();
    return 1;
}
