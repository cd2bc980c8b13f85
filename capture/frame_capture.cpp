// Frame capture: the recording peer, its ring and the writer thread that
// drains the ring into the pcap file(s).
//
// Two sides meet at the ring:
//   - the producer is whoever calls the transfers: the engine's cycle thread,
//     or a host thread that holds the link for a control exchange. The
//     engine's link mutex serialises them, so the ring has one producer at a
//     time and the mutex's hand-over orders their writes. The producer only
//     copies into slots that were allocated and touched at open.
//   - the consumer is the writer thread, which owns the file descriptor and
//     is the only one to block on the disk.
// head (next slot to fill) is published by the producer, tail (next slot to
// write) by the writer; a slot between tail and head is the writer's.
//
// A reply's verdict is known only after the engine has parsed it, which is
// after the read transfer has returned. So a reply stays in its slot,
// unpublished, until the engine's verdict hook names its exchange and, when
// refused, the check (captureAttach sets the hook). A reply still waiting at
// the next transfer or at captureClose (no engine attached, a read the
// engine did not judge) is written "unsettled", never a guess.
#include <vexa/frame_capture.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <vexa/Transmit.h>
#include <vexa/capture_decoded.h>

static_assert(STAT_CONTROL == CAPTURE_EXCHANGE_CONTROL && STAT_MANAGEMENT == CAPTURE_EXCHANGE_MANAGEMENT
        && STAT_DATA == CAPTURE_EXCHANGE_DATA,
    "the capture numbers exchanges as the engine's statistics do");
static_assert(STAT_HEAD == CAPTURE_CHECK_HEAD && STAT_FRAME_NUMBER == CAPTURE_CHECK_FRAME_NUMBER
        && STAT_HEARTBEAT == CAPTURE_CHECK_HEARTBEAT && STAT_LENGTH == CAPTURE_CHECK_LENGTH
        && STAT_CRC == CAPTURE_CHECK_CRC,
    "the capture numbers checks as the engine's statistics do");
static_assert(FRAME_TYPE_OFFSET < SPI_FRAME_LENGTH, "the frame type lies inside a frame");

namespace {

constexpr int kRecordMax = CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_SNAPLEN; // 1060
static_assert(kRecordMax == 1060, "a record is the pcap record header and one packet");

// How long the writer sleeps when the ring is empty, and how many records it
// hands to one writev. The producer never wakes it: a wake-up would be a
// system call in the cycle.
constexpr long kWriterIdleNs = 2000000;
constexpr int kWriterBatch = 64;
constexpr size_t kWriterStack = 256 * 1024;
constexpr int kFileNameMax = 4096 + 32;

struct Slot {
    int64_t stampNs;
    uint32_t size;
    bool frame; // a frame, counted as one; else a decoded-values record
    uint8_t bytes[kRecordMax];
};

void putBig64(uint8_t* para_at, uint64_t para_value)
{
    for (int i = 7; i >= 0; i--) {
        para_at[i] = static_cast<uint8_t>(para_value & 0xFF);
        para_value >>= 8;
    }
}

void putBig32(uint8_t* para_at, uint32_t para_value)
{
    para_at[0] = static_cast<uint8_t>(para_value >> 24);
    para_at[1] = static_cast<uint8_t>(para_value >> 16);
    para_at[2] = static_cast<uint8_t>(para_value >> 8);
    para_at[3] = static_cast<uint8_t>(para_value);
}

// The pcap headers are in host order; the magic number tells the reader.
void putHost32(uint8_t* para_at, uint32_t para_value)
{
    memcpy(para_at, &para_value, sizeof para_value);
}

void putHost16(uint8_t* para_at, uint16_t para_value)
{
    memcpy(para_at, &para_value, sizeof para_value);
}

int64_t realtimeNs(void*)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint8_t exchangeOfRequest(const uint8_t* para_frame, int para_len)
{
    if (para_len <= FRAME_TYPE_OFFSET) {
        return CAPTURE_EXCHANGE_UNKNOWN;
    }
    switch (para_frame[FRAME_TYPE_OFFSET]) {
    case FRAME_TYPE_CONTROL:
        return CAPTURE_EXCHANGE_CONTROL;
    case FRAME_TYPE_MANAGEMENT:
        return CAPTURE_EXCHANGE_MANAGEMENT;
    case FRAME_TYPE_DATA:
        return CAPTURE_EXCHANGE_DATA;
    default:
        return CAPTURE_EXCHANGE_UNKNOWN;
    }
}

} // namespace

struct FrameCapture {
    TransmitVerdictSubscriber verdicts = {}; // ours, joined to the engine's verdict hook
    // Settings, fixed at open.
    std::string stem; // rolling: the name without ".pcap"
    std::string single; // one file: its name
    bool rolling = false;
    int64_t segmentNs = 0;
    uint64_t keepFiles = 0; // rolling: files kept, the one being written included
    CaptureClockFn clock = realtimeNs;
    void* clockContext = nullptr;
    const SpiPeer* inner = nullptr;
    void* innerContext = nullptr;

    // The ring.
    Slot* slots = nullptr;
    uint64_t slotCount = 0;
    std::atomic<uint64_t> head { 0 };
    std::atomic<uint64_t> tail { 0 };

    // Producer side, touched only by the thread that holds the link.
    const Transmit* link = nullptr;
    ECatMain* station = nullptr; // the engine's station record: its decoded values
    TransmitUnpackHook nextUnpack = nullptr; // whoever had the unpack hook before us
    void* nextUnpackContext = nullptr;
    // The decoded values of the last cycle recorded and of this one, and
    // the cycles since the last key (capture_decoded.h); touched at open.
    uint8_t decodedBefore[CAPTURE_DECODED_IMAGE_SIZE] = {};
    uint8_t decodedNow[CAPTURE_DECODED_IMAGE_SIZE] = {};
    uint64_t decodedSinceKey = 0;
    bool decodedKnown = false;
    int64_t lastStampNs = 0; // of the last transfer
    bool pending = false; // slots[head] holds a reply awaiting its verdict
    uint32_t sequence = 0;
    std::atomic<bool> closed { false };

    // Writer side.
    pthread_t writer {};
    bool writerStarted = false;
    std::atomic<bool> stop { false };
    int fd = -1;
    // Rolling: the files of the set on disk are firstOnDisk..fileIndex, with
    // no gap: a number is taken only by a file that was created, and files
    // go from the oldest end only.
    uint64_t fileIndex = 0; // number of the file being written (or the last created)
    uint64_t firstOnDisk = 0;
    int64_t segmentStartNs = -1; // rolling: stamp of its first record, -1 none yet
    off_t fileBytes = 0;
    bool writeFailed = false;
    int64_t retryAtNs = 0; // while failed: the next try (monotonic)
    int64_t backoffNs = 0;
    char fileName[kFileNameMax] = {};
    char error[kFileNameMax + 128] = {};
    std::atomic<bool> hasError { false };

    std::atomic<uint64_t> frames { 0 }, written { 0 }, dropped { 0 }, lost { 0 }, unsettled { 0 }, files { 0 };
    std::atomic<uint64_t> failing { 0 }, failures { 0 };
    std::atomic<int64_t> failingSinceNs { 0 };
    std::atomic<uint64_t> decoded { 0 }, decodedDropped { 0 };
};

namespace {

void rollingName(const FrameCapture* para_c, uint64_t para_index, char* para_out)
{
    snprintf(
        para_out, kFileNameMax, "%s.%04llu.pcap", para_c->stem.c_str(), static_cast<unsigned long long>(para_index));
}

void setError(FrameCapture* para_c, const char* para_name, const char* para_what, int para_errno)
{
    if (para_c->hasError.load(std::memory_order_relaxed)) {
        return;
    }
    snprintf(para_c->error, sizeof para_c->error, "capture %s: %s: %s", para_name, para_what, strerror(para_errno));
    para_c->hasError.store(true, std::memory_order_release);
}

// write() until all is out; -1 with errno on failure, else the bytes.
ssize_t writeFully(int para_fd, const uint8_t* para_data, size_t para_len)
{
    size_t done = 0;
    while (done < para_len) {
        const ssize_t n = write(para_fd, para_data + done, para_len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Creates a file and writes the pcap file header: 1, or -1 (errno set).
int beginFile(FrameCapture* para_c, const char* para_name)
{
    const int fd = open(para_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    uint8_t header[CAPTURE_PCAP_FILE_HEADER_SIZE];
    putHost32(header + 0, CAPTURE_PCAP_MAGIC);
    putHost16(header + 4, CAPTURE_PCAP_VERSION_MAJOR);
    putHost16(header + 6, CAPTURE_PCAP_VERSION_MINOR);
    putHost32(header + 8, 0); // time zone: UTC
    putHost32(header + 12, 0); // accuracy of the stamps
    putHost32(header + 16, CAPTURE_SNAPLEN);
    putHost32(header + 20, CAPTURE_LINKTYPE_USER0);
    if (writeFully(fd, header, sizeof header) < 0) {
        const int err = errno;
        close(fd);
        unlink(para_name); // no empty file left for a retry that failed
        errno = err;
        return -1;
    }
    para_c->fd = fd;
    para_c->fileBytes = CAPTURE_PCAP_FILE_HEADER_SIZE;
    snprintf(para_c->fileName, sizeof para_c->fileName, "%s", para_name);
    para_c->files.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A disk that has no room, or a quota that has none: the rolling set makes
// room for itself.
bool noRoom(int para_errno)
{
    return para_errno == ENOSPC || para_errno == EDQUOT;
}

// Rolling: deletes the oldest file of the set, never the newest (the one
// being written, or the last one created). false when there is none.
bool deleteOldest(FrameCapture* para_c)
{
    if (para_c->firstOnDisk >= para_c->fileIndex) {
        return false;
    }
    char old[kFileNameMax];
    rollingName(para_c, para_c->firstOnDisk, old);
    unlink(old); // gone already (by hand) is as good
    para_c->firstOnDisk++;
    return true;
}

// Rolling: closes the file being written and begins the next. The files
// that fall out of the window go first, so that the new one has their room;
// a disk without room gives up the oldest files left, one by one, until the
// new one can be begun. A file that cannot be begun takes no number: the
// next try is for the same one.
int nextFile(FrameCapture* para_c)
{
    if (para_c->fd >= 0) {
        close(para_c->fd);
        para_c->fd = -1;
    }
    const uint64_t next = para_c->fileIndex + 1;
    while (para_c->firstOnDisk + para_c->keepFiles <= next && deleteOldest(para_c)) { }
    char name[kFileNameMax];
    rollingName(para_c, next, name);
    for (;;) {
        if (beginFile(para_c, name) == 1) {
            para_c->fileIndex = next;
            return 1;
        }
        const int err = errno;
        if (!noRoom(err) || !deleteOldest(para_c)) {
            setError(para_c, name, "cannot create", err);
            errno = err;
            return -1;
        }
    }
}

constexpr int64_t kRetryFirstNs = 100000000; // 0.1 s
constexpr int64_t kRetryMaxNs = 2000000000; // 2 s

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A refused write: the stretch begins (or goes on, the backoff doubled).
void markFailed(FrameCapture* para_c)
{
    const int64_t now = monotonicNs();
    if (!para_c->writeFailed) {
        para_c->writeFailed = true;
        para_c->backoffNs = kRetryFirstNs;
        para_c->failures.fetch_add(1, std::memory_order_relaxed);
        para_c->failing.store(1, std::memory_order_relaxed);
        para_c->failingSinceNs.store(realtimeNs(nullptr), std::memory_order_relaxed);
    } else {
        para_c->backoffNs = para_c->backoffNs * 2 < kRetryMaxNs ? para_c->backoffNs * 2 : kRetryMaxNs;
    }
    para_c->retryAtNs = now + para_c->backoffNs;
}

// While failed: whether to try again now. A rolling set begins a new file
// for it (the one that failed may be cut short anywhere), one file goes on
// where its last whole record ended.
bool retryNow(FrameCapture* para_c)
{
    if (monotonicNs() < para_c->retryAtNs) {
        return false;
    }
    if (para_c->rolling || para_c->fd < 0) {
        if (para_c->rolling && nextFile(para_c) < 0) {
            markFailed(para_c);
            return false;
        }
        if (para_c->fd < 0) {
            markFailed(para_c);
            return false;
        }
        para_c->segmentStartNs = -1;
    } else if (lseek(para_c->fd, para_c->fileBytes, SEEK_SET) < 0) {
        // A pipe: the stream goes on where it is.
    }
    return true;
}

// The frames among records [from, from + count) of the ring: the counters
// count frames, not the decoded-values records between them.
uint64_t framesIn(const FrameCapture* para_c, uint64_t para_from, int para_count)
{
    uint64_t n = 0;
    for (int i = 0; i < para_count; i++) {
        n += para_c->slots[(para_from + static_cast<uint64_t>(i)) % para_c->slotCount].frame ? 1 : 0;
    }
    return n;
}

// Writes records [from, from + count) of the ring in one writev: 1 when all
// went out. Otherwise -1 with errno, the file cut back to the last whole
// record and their number in *para_kept.
int writeBatch(FrameCapture* para_c, uint64_t para_from, int para_count, int* para_kept)
{
    iovec iov[kWriterBatch];
    size_t total = 0;
    for (int i = 0; i < para_count; i++) {
        Slot& s = para_c->slots[(para_from + static_cast<uint64_t>(i)) % para_c->slotCount];
        iov[i].iov_base = s.bytes;
        iov[i].iov_len = s.size;
        total += s.size;
    }
    size_t done = 0;
    int first = 0;
    while (done < total) {
        const ssize_t n = writev(para_c->fd, iov + first, para_count - first);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<size_t>(n);
        // Step over what went out; a record written in part is resumed.
        size_t left = static_cast<size_t>(n);
        while (first < para_count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < para_count && left > 0) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
        if (n == 0) {
            errno = EIO;
            break;
        }
    }
    if (done == total) {
        para_c->fileBytes += static_cast<off_t>(total);
        para_c->written.fetch_add(framesIn(para_c, para_from, para_count), std::memory_order_relaxed);
        *para_kept = para_count;
        return 1;
    }
    // Keep the whole records that made it.
    const int err = errno;
    size_t whole = 0;
    int kept = 0;
    for (int i = 0; i < para_count; i++) {
        const uint32_t size = para_c->slots[(para_from + static_cast<uint64_t>(i)) % para_c->slotCount].size;
        if (whole + size > done) {
            break;
        }
        whole += size;
        kept++;
    }
    if (whole < done) {
        if (ftruncate(para_c->fd, para_c->fileBytes + static_cast<off_t>(whole)) != 0) {
            // A pipe cannot be cut back; its reader sees the stream end.
        }
    }
    para_c->fileBytes += static_cast<off_t>(whole);
    para_c->written.fetch_add(framesIn(para_c, para_from, kept), std::memory_order_relaxed);
    *para_kept = kept;
    errno = err;
    return -1;
}

// Writes records [from, from + count) of the ring. A rolling set on a disk
// without room gives up its oldest files, one at a time, and writes on; what
// still cannot be written is lost (counted) and the stretch of failure
// begins.
void writeRun(FrameCapture* para_c, uint64_t para_from, int para_count)
{
    if (para_count == 0) {
        return;
    }
    if ((para_c->writeFailed && !retryNow(para_c)) || para_c->fd < 0) {
        para_c->lost.fetch_add(framesIn(para_c, para_from, para_count), std::memory_order_relaxed);
        return;
    }
    int done = 0;
    for (;;) {
        int kept = 0;
        if (writeBatch(para_c, para_from + static_cast<uint64_t>(done), para_count - done, &kept) == 1) {
            if (para_c->writeFailed) {
                para_c->writeFailed = false;
                para_c->failing.store(0, std::memory_order_relaxed);
                para_c->failingSinceNs.store(realtimeNs(nullptr), std::memory_order_relaxed);
            }
            return;
        }
        const int err = errno;
        done += kept;
        if (para_c->rolling && noRoom(err) && deleteOldest(para_c)) {
            continue;
        }
        para_c->lost.fetch_add(
            framesIn(para_c, para_from + static_cast<uint64_t>(done), para_count - done), std::memory_order_relaxed);
        markFailed(para_c);
        setError(para_c, para_c->fileName, "cannot write", err);
        return;
    }
}

// Writes `count` records from `from`, starting a new file of a rolling set
// wherever a record's stamp leaves the segment of the file being written.
void writeRecords(FrameCapture* para_c, uint64_t para_from, int para_count)
{
    uint64_t runStart = para_from;
    int run = 0;
    for (int i = 0; i < para_count; i++) {
        const uint64_t pos = para_from + static_cast<uint64_t>(i);
        if (para_c->rolling && !para_c->writeFailed) {
            const int64_t stamp = para_c->slots[pos % para_c->slotCount].stampNs;
            if (para_c->segmentStartNs < 0) {
                para_c->segmentStartNs = stamp;
            } else if (stamp - para_c->segmentStartNs >= para_c->segmentNs) {
                writeRun(para_c, runStart, run);
                runStart = pos;
                run = 0;
                if (nextFile(para_c) < 0) {
                    markFailed(para_c);
                }
                para_c->segmentStartNs = stamp;
            }
        }
        run++;
    }
    writeRun(para_c, runStart, run);
}

void* writerMain(void* para_arg)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_arg);
    // Signals are for the host's threads; a pipe whose reader went away gives
    // EPIPE here instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    for (;;) {
        const uint64_t tail = c->tail.load(std::memory_order_relaxed);
        uint64_t head = c->head.load(std::memory_order_acquire);
        if (head == tail) {
            if (c->stop.load(std::memory_order_acquire)) {
                head = c->head.load(std::memory_order_acquire);
                if (head == tail) {
                    break;
                }
            } else {
                timespec idle = { 0, kWriterIdleNs };
                nanosleep(&idle, nullptr);
                continue;
            }
        }
        const uint64_t ready = head - tail;
        const int count = ready > static_cast<uint64_t>(kWriterBatch) ? kWriterBatch : static_cast<int>(ready);
        writeRecords(c, tail, count);
        c->tail.store(tail + static_cast<uint64_t>(count), std::memory_order_release);
    }
    if (c->fd >= 0) {
        if (close(c->fd) != 0 && !c->writeFailed) {
            setError(c, c->fileName, "cannot close", errno);
            c->writeFailed = true;
        }
        c->fd = -1;
    }
    return nullptr;
}

// --- producer side ---------------------------------------------------------------

// The next free slot for one frame, or null (dropped) when the writer has
// not freed one. Counts the frame and gives it its sequence number.
Slot* reserve(FrameCapture* para_c, uint32_t* para_sequence)
{
    para_c->frames.fetch_add(1, std::memory_order_relaxed);
    *para_sequence = para_c->sequence++;
    const uint64_t head = para_c->head.load(std::memory_order_relaxed);
    if (head - para_c->tail.load(std::memory_order_acquire) >= para_c->slotCount) {
        para_c->dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    Slot* s = &para_c->slots[head % para_c->slotCount];
    s->frame = true;
    return s;
}

// A slot for a decoded-values record: no frame, so it takes no sequence
// number of its own (it carries the last frame's) and is not counted as one;
// one the writer has no room for is counted in decodedDropped.
Slot* reserveDecoded(FrameCapture* para_c, uint32_t* para_sequence)
{
    *para_sequence = para_c->sequence > 0 ? para_c->sequence - 1 : 0;
    const uint64_t head = para_c->head.load(std::memory_order_relaxed);
    if (head - para_c->tail.load(std::memory_order_acquire) >= para_c->slotCount) {
        para_c->decodedDropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    Slot* s = &para_c->slots[head % para_c->slotCount];
    s->frame = false;
    return s;
}

void publish(FrameCapture* para_c)
{
    para_c->head.store(para_c->head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void fill(FrameCapture* para_c, Slot* para_s, int64_t para_stamp, uint32_t para_sequence, uint8_t para_direction,
    uint8_t para_exchange, uint8_t para_verdict, uint8_t para_flags, const uint8_t* para_frame, int para_len)
{
    const int len = para_len < 0 ? 0 : para_len;
    const int kept = len > SPI_FRAME_LENGTH ? SPI_FRAME_LENGTH : len;
    const int64_t micros = para_stamp / 1000;
    uint8_t* rec = para_s->bytes;
    putHost32(rec + 0, static_cast<uint32_t>(micros / 1000000));
    putHost32(rec + 4, static_cast<uint32_t>(micros % 1000000));
    putHost32(rec + 8, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + kept));
    putHost32(rec + 12, static_cast<uint32_t>(CAPTURE_HEADER_SIZE + len));
    uint8_t* h = rec + CAPTURE_PCAP_RECORD_HEADER_SIZE;
    h[CAPTURE_HDR_VERSION_OFFSET] = CAPTURE_HEADER_VERSION;
    h[CAPTURE_HDR_LENGTH_OFFSET] = CAPTURE_HEADER_SIZE;
    h[CAPTURE_HDR_DIRECTION_OFFSET] = para_direction;
    h[CAPTURE_HDR_EXCHANGE_OFFSET] = para_exchange;
    h[CAPTURE_HDR_VERDICT_OFFSET] = para_verdict;
    h[CAPTURE_HDR_CHECK_OFFSET] = CAPTURE_CHECK_NONE;
    h[CAPTURE_HDR_FLAGS_OFFSET] = static_cast<uint8_t>(para_flags | (len < SPI_FRAME_LENGTH ? CAPTURE_FLAG_SHORT : 0));
    h[CAPTURE_HDR_RESERVED_OFFSET] = 0;
    putBig64(h + CAPTURE_HDR_CYCLE_OFFSET, para_c->link ? para_c->link->cycleRunning() : 0);
    putBig32(h + CAPTURE_HDR_SEQUENCE_OFFSET, para_sequence);
    if (kept > 0) {
        memcpy(h + CAPTURE_HEADER_SIZE, para_frame, static_cast<size_t>(kept));
    }
    para_s->stampNs = para_stamp;
    para_s->size = static_cast<uint32_t>(CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HEADER_SIZE + kept);
}

// The reply waiting in slots[head] gets its verdict and goes to the writer.
void settle(FrameCapture* para_c, uint8_t para_exchange, uint8_t para_verdict, uint8_t para_check)
{
    if (!para_c->pending) {
        return;
    }
    para_c->pending = false;
    Slot& s = para_c->slots[para_c->head.load(std::memory_order_relaxed) % para_c->slotCount];
    uint8_t* h = s.bytes + CAPTURE_PCAP_RECORD_HEADER_SIZE;
    h[CAPTURE_HDR_EXCHANGE_OFFSET] = para_exchange;
    h[CAPTURE_HDR_VERDICT_OFFSET] = para_verdict;
    h[CAPTURE_HDR_CHECK_OFFSET] = para_check;
    publish(para_c);
}

// A reply the engine never judged: written as such.
void settleUnjudged(FrameCapture* para_c)
{
    if (para_c->pending) {
        para_c->unsettled.fetch_add(1, std::memory_order_relaxed);
        settle(para_c, CAPTURE_EXCHANGE_UNKNOWN, CAPTURE_UNSETTLED, CAPTURE_CHECK_NONE);
    }
}

// The engine's verdict hook: called on the thread that holds the link, after
// the read transfer of the reply it judges and before the next transfer.
void captureVerdict(void* para_ctx, const TransmitVerdict* para_v)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (c->closed.load(std::memory_order_relaxed)) {
        return;
    }
    if (para_v->accepted) {
        settle(c, static_cast<uint8_t>(para_v->exchange), CAPTURE_ACCEPTED, CAPTURE_CHECK_NONE);
    } else {
        settle(c, static_cast<uint8_t>(para_v->exchange), CAPTURE_REFUSED, static_cast<uint8_t>(para_v->check));
    }
}

// One part of a cycle's decoded values (capture_decoded.h) into the ring.
void writeDecodedPart(FrameCapture* para_c, int64_t para_stamp, uint8_t para_flags, uint8_t para_part,
    const uint8_t* para_entries, int para_count, uint64_t para_digest)
{
    uint32_t sequence = 0;
    Slot* s = reserveDecoded(para_c, &sequence);
    if (!s) {
        return;
    }
    para_c->decoded.fetch_add(1, std::memory_order_relaxed);
    uint8_t payload[CAPTURE_DECODED_HEAD_SIZE + CAPTURE_DECODED_SLOTS_PER_RECORD * CAPTURE_DECODED_ENTRY_SIZE];
    payload[0] = CAPTURE_DECODED_FORMAT;
    payload[1] = para_flags;
    payload[2] = para_part;
    payload[3] = static_cast<uint8_t>(para_count);
    putBig64(payload + 4, para_digest);
    const int len = CAPTURE_DECODED_HEAD_SIZE + para_count * CAPTURE_DECODED_ENTRY_SIZE;
    memcpy(payload + CAPTURE_DECODED_HEAD_SIZE, para_entries, static_cast<size_t>(len - CAPTURE_DECODED_HEAD_SIZE));
    fill(para_c, s, para_stamp, sequence, CAPTURE_DECODED, CAPTURE_EXCHANGE_DATA, CAPTURE_SENT, 0, payload, len);
    // Not a frame: no "shorter than a frame" flag.
    s->bytes[CAPTURE_PCAP_RECORD_HEADER_SIZE + CAPTURE_HDR_FLAGS_OFFSET] = 0;
    publish(para_c);
}

// The engine's unpack hook: after the data phase's unpacking, the cycle's
// decoded values go into the capture, the slots that changed (all of them in
// a key cycle) in parts of at most 17, each with the cycle's digest.
void captureUnpacked(void* para_ctx, const TransmitUnpacked* para_u)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (!c->closed.load(std::memory_order_relaxed)) {
        settleUnjudged(c);
        captureDecodedImage(c->station, c->decodedNow);
        const uint64_t digest = captureDecodedDigest(c->decodedNow);
        const bool key = !c->decodedKnown || c->decodedSinceKey >= CAPTURE_DECODED_KEY_CYCLES;
        if (key) {
            memset(c->decodedBefore, 0, sizeof c->decodedBefore);
            c->decodedSinceKey = 0;
            c->decodedKnown = true;
        }
        c->decodedSinceKey++;
        const int64_t stamp = c->lastStampNs; // the last frame's: no clock read of its own
        uint8_t entries[CAPTURE_DECODED_SLOTS_PER_RECORD * CAPTURE_DECODED_ENTRY_SIZE];
        int count = 0;
        uint8_t part = 0;
        for (int i = 0; i < NET_NODE_MAX; i++) {
            const uint8_t* now = c->decodedNow + i * CAPTURE_DECODED_SLOT_SIZE;
            if (memcmp(now, c->decodedBefore + i * CAPTURE_DECODED_SLOT_SIZE, CAPTURE_DECODED_SLOT_SIZE) == 0) {
                continue;
            }
            if (count == CAPTURE_DECODED_SLOTS_PER_RECORD) {
                writeDecodedPart(
                    c, stamp, key && part == 0 ? CAPTURE_DECODED_FLAG_KEY : 0, part, entries, count, digest);
                part++;
                count = 0;
            }
            uint8_t* e = entries + count * CAPTURE_DECODED_ENTRY_SIZE;
            e[0] = static_cast<uint8_t>(i);
            memcpy(e + 1, now, CAPTURE_DECODED_SLOT_SIZE);
            count++;
        }
        writeDecodedPart(c, stamp,
            static_cast<uint8_t>((key && part == 0 ? CAPTURE_DECODED_FLAG_KEY : 0) | CAPTURE_DECODED_FLAG_LAST), part,
            entries, count, digest);
        memcpy(c->decodedBefore, c->decodedNow, sizeof c->decodedBefore);
    }
    if (c->nextUnpack) {
        c->nextUnpack(c->nextUnpackContext, para_u);
    }
}

int captureTransfer(void* para_ctx, const uint8_t* para_tx, uint8_t* para_rx, int para_len)
{
    FrameCapture* c = static_cast<FrameCapture*>(para_ctx);
    if (c->closed.load(std::memory_order_relaxed)) {
        return c->inner->transfer(c->innerContext, para_tx, para_rx, para_len);
    }
    const int64_t stamp = c->clock(c->clockContext);
    c->lastStampNs = stamp;
    const int result = c->inner->transfer(c->innerContext, para_tx, para_rx, para_len);
    settleUnjudged(c);
    const uint8_t flags = result < 0 ? CAPTURE_FLAG_TRANSFER_FAILED : 0;
    uint32_t sequence = 0;
    if (para_tx) {
        Slot* s = reserve(c, &sequence);
        if (s) {
            fill(c, s, stamp, sequence, CAPTURE_TO_PEER, exchangeOfRequest(para_tx, para_len), CAPTURE_SENT, flags,
                para_tx, para_len);
            publish(c);
        }
    }
    if (para_rx) {
        Slot* s = reserve(c, &sequence);
        if (s) {
            fill(c, s, stamp, sequence, CAPTURE_FROM_PEER, CAPTURE_EXCHANGE_UNKNOWN, CAPTURE_UNSETTLED, flags, para_rx,
                para_len);
            c->pending = true;
        }
    }
    return result;
}

// Rolling: the files a previous run left under the same name, so that the
// set on disk is this run's alone: STEM.<digits>.pcap, at least four digits.
void removeOldSet(const std::string& para_stem)
{
    const size_t slash = para_stem.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : para_stem.substr(0, slash));
    const std::string base = (slash == std::string::npos ? para_stem : para_stem.substr(slash + 1)) + ".";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < base.size() + 4 + 5 || name.compare(0, base.size(), base) != 0
            || name.compare(name.size() - 5, 5, ".pcap") != 0) {
            continue;
        }
        const std::string digits = name.substr(base.size(), name.size() - base.size() - 5);
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

} // namespace

const SpiPeer captureSpiPeer = { "capture", captureTransfer };

FrameCapture* captureOpen(const CaptureSettings* para_settings, const SpiPeer* para_inner, void* para_inner_ctx,
    char* para_error, size_t para_error_size)
{
    auto fail = [&](const std::string& para_text) -> FrameCapture* {
        if (para_error && para_error_size > 0) {
            snprintf(para_error, para_error_size, "%s", para_text.c_str());
        }
        return nullptr;
    };
    if (!para_settings || !para_settings->path || !para_settings->path[0]) {
        return fail("capture: no file given");
    }
    const std::string path = para_settings->path;
    if (!para_inner || !para_inner->transfer) {
        return fail("capture " + path + ": no peer to wrap");
    }
    if (para_settings->ringMinutes < 0) {
        return fail("capture " + path + ": ring minutes must be 0 or more");
    }
    if (para_settings->segmentSeconds < 0) {
        return fail("capture " + path + ": segment seconds must be 0 or more");
    }
    if (para_settings->slots < 0) {
        return fail("capture " + path + ": ring slots must be 0 or more");
    }
    if (para_settings->ringSeconds < 0) {
        return fail("capture " + path + ": ring seconds must be 0 or more");
    }

    FrameCapture* c = new FrameCapture();
    c->inner = para_inner;
    c->innerContext = para_inner_ctx;
    if (para_settings->clock) {
        c->clock = para_settings->clock;
        c->clockContext = para_settings->clockContext;
    }
    c->slotCount = static_cast<uint64_t>(para_settings->slots > 0 ? para_settings->slots : CAPTURE_DEFAULT_SLOTS);
    const int64_t window = static_cast<int64_t>(para_settings->ringMinutes) * 60 + para_settings->ringSeconds;
    c->rolling = window > 0;
    if (c->rolling) {
        const int64_t segment
            = para_settings->segmentSeconds > 0 ? para_settings->segmentSeconds : CAPTURE_DEFAULT_SEGMENT_SECONDS;
        c->segmentNs = segment * 1000000000;
        c->keepFiles = static_cast<uint64_t>((window + segment - 1) / segment) + 1;
        c->stem = path;
        if (c->stem.size() > 5 && c->stem.compare(c->stem.size() - 5, 5, ".pcap") == 0) {
            c->stem.resize(c->stem.size() - 5);
        }
    } else {
        c->single = path;
    }

    // Every slot touched now, so the cycle never faults a page in.
    c->slots = static_cast<Slot*>(malloc(sizeof(Slot) * c->slotCount));
    if (!c->slots) {
        delete c;
        return fail("capture " + path + ": cannot allocate the ring");
    }
    memset(c->slots, 0, sizeof(Slot) * c->slotCount);

    if (c->rolling) {
        removeOldSet(c->stem);
        c->fileIndex = 1;
        c->firstOnDisk = 1;
        char name[kFileNameMax];
        rollingName(c, c->fileIndex, name);
        if (beginFile(c, name) < 0) {
            const int err = errno;
            free(c->slots);
            delete c;
            return fail("capture " + std::string(name) + ": cannot create: " + strerror(err));
        }
    } else if (beginFile(c, c->single.c_str()) < 0) {
        const int err = errno;
        free(c->slots);
        delete c;
        return fail("capture " + path + ": cannot create: " + strerror(err));
    }

    // The writer never runs in real time, whatever the opening thread does.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWriterStack);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param sp;
    memset(&sp, 0, sizeof sp);
    pthread_attr_setschedparam(&attr, &sp);
    const int err = pthread_create(&c->writer, &attr, writerMain, c);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        close(c->fd);
        free(c->slots);
        delete c;
        return fail("capture " + path + ": cannot start the writer: " + strerror(err));
    }
    c->writerStarted = true;
    return c;
}

void captureAttach(FrameCapture* para_capture, Transmit* para_link)
{
    para_capture->link = para_link;
    if (para_link) {
        para_capture->verdicts.hook = captureVerdict;
        para_capture->verdicts.context = para_capture;
        transmitVerdictJoin(para_link, &para_capture->verdicts);
        // The decoded values after each data phase, before whoever had the
        // unpack hook (the control step) changes anything.
        para_capture->station = para_link->eCatMain;
        para_capture->nextUnpack = para_link->unpackHook;
        para_capture->nextUnpackContext = para_link->unpackContext;
        para_link->unpackHook = captureUnpacked;
        para_link->unpackContext = para_capture;
    }
}

void captureCounters(FrameCapture* para_capture, CaptureCounters* para_out)
{
    para_out->frames = para_capture->frames.load(std::memory_order_relaxed);
    para_out->written = para_capture->written.load(std::memory_order_relaxed);
    para_out->dropped = para_capture->dropped.load(std::memory_order_relaxed);
    para_out->lost = para_capture->lost.load(std::memory_order_relaxed);
    para_out->unsettled = para_capture->unsettled.load(std::memory_order_relaxed);
    para_out->files = para_capture->files.load(std::memory_order_relaxed);
    para_out->failing = para_capture->failing.load(std::memory_order_relaxed);
    para_out->failures = para_capture->failures.load(std::memory_order_relaxed);
    para_out->failingSinceNs = para_capture->failingSinceNs.load(std::memory_order_relaxed);
    para_out->decoded = para_capture->decoded.load(std::memory_order_relaxed);
    para_out->decodedDropped = para_capture->decodedDropped.load(std::memory_order_relaxed);
}

const char* captureError(FrameCapture* para_capture)
{
    return para_capture->hasError.load(std::memory_order_acquire) ? para_capture->error : "";
}

int captureClose(FrameCapture* para_capture)
{
    FrameCapture* c = para_capture;
    if (!c->closed.load(std::memory_order_relaxed)) {
        settleUnjudged(c);
        c->closed.store(true, std::memory_order_relaxed);
        c->stop.store(true, std::memory_order_release);
        if (c->writerStarted) {
            pthread_join(c->writer, nullptr);
            c->writerStarted = false;
        }
    }
    return c->hasError.load(std::memory_order_acquire) ? -1 : 1;
}

void captureFree(FrameCapture* para_capture)
{
    if (!para_capture) {
        return;
    }
    captureClose(para_capture);
    free(para_capture->slots);
    delete para_capture;
}
