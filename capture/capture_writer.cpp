// Frame capture: the writer thread, which drains the ring into the pcap
// file(s): one file, or a rolling set of segments with the oldest deleted;
// a refused write is retried with a backoff and never ends the capture.
#include <vexa/clocks.h>
#include <vexa/frame_capture.h>
#include <vexa/write_whole.h>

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

#include "capture_ring.h"

using namespace capture_ring;

namespace {

void setError(FrameCapture* para_c, const char* para_name, const char* para_what, int para_errno)
{
    if (para_c->hasError.load(std::memory_order_relaxed)) {
        return;
    }
    snprintf(para_c->error, sizeof para_c->error, "capture %s: %s: %s", para_name, para_what, strerror(para_errno));
    para_c->hasError.store(true, std::memory_order_release);
}

// write() until all is out (writeWhole); -1 with errno on failure, else the bytes.
ssize_t writeFully(int para_fd, const uint8_t* para_data, size_t para_len)
{
    const int failed = writeWhole(para_fd, reinterpret_cast<const char*>(para_data), para_len);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return static_cast<ssize_t>(para_len);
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

// A refused write: the stretch begins (or goes on, the backoff doubled).
void markFailed(FrameCapture* para_c)
{
    const int64_t now = clockMonotonicNs();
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
    if (clockMonotonicNs() < para_c->retryAtNs) {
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
                para_c->provenanceStampNs = stamp;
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

} // namespace

namespace capture_ring {

void rollingName(const FrameCapture* para_c, uint64_t para_index, char* para_out)
{
    snprintf(
        para_out, kFileNameMax, "%s.%04llu.pcap", para_c->stem.c_str(), static_cast<unsigned long long>(para_index));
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
    // Where the capture came from, first in every file of it.
    uint8_t start[CAPTURE_PCAP_FILE_HEADER_SIZE + kRecordMax];
    memcpy(start, header, sizeof header);
    const size_t provenance = provenanceRecord(para_c, start + sizeof header);
    if (writeFully(fd, start, sizeof header + provenance) < 0) {
        const int err = errno;
        close(fd);
        unlink(para_name); // no empty file left for a retry that failed
        errno = err;
        return -1;
    }
    para_c->fd = fd;
    para_c->fileBytes = static_cast<off_t>(sizeof header + provenance);
    snprintf(para_c->fileName, sizeof para_c->fileName, "%s", para_name);
    para_c->files.fetch_add(1, std::memory_order_relaxed);
    return 1;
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

} // namespace capture_ring
